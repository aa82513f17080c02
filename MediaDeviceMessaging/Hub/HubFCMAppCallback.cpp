/*
 * Forwards push callbacks synchronously on the caller's thread to the hub, which must outlive this
 * object.
 */
#include "Hub/HubFCMAppCallback.h"

#include "Hub/MessagingProtocolManagement.h"

void CHubFCMAppCallback::FCM_MessageFromDevice(const std::string& appName, const std::string& token,
                                               const void* data, int length)
{
    // The buffer is passed on uncopied, with its length.
    m_hub.FCM_MessageFromDevice(appName, token, data, length);
}

void CHubFCMAppCallback::FCM_DeviceUnreachable(const std::string& appName, const std::string& token)
{
    m_hub.FCM_DeviceUnreachable(appName, token);
}

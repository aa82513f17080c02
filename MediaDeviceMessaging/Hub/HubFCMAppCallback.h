#pragma once

// The hub as the listener of its push clients: upstream traffic goes on to the hub's push glue.
// Kept apart so that the hub's own header does not depend on the push client's.

#include "Push/FCMXMPPClient.h"

class CMessagingProtocolManagement;

class CHubFCMAppCallback final : public IFCMAppCallback
{
public:
    explicit CHubFCMAppCallback(CMessagingProtocolManagement& hub) : m_hub(hub) {}

    void FCM_MessageFromDevice(const std::string& appName, const std::string& token, const void* data,
                               int length) override;
    void FCM_DeviceUnreachable(const std::string& appName, const std::string& token) override;

private:
    CMessagingProtocolManagement& m_hub;
};

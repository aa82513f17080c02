// The hub: the device check of packets, and the record at the lowest severity of packet
// handlers that are not served.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"

void CMessagingProtocolManagement::LogPendingPacketHandler(const wchar_t* text)
{
    if (LoggerTakes(IBaseLogger::SEV_UNDEFINED))
        CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_UNDEFINED, text);
}

CCaptureDeviceChannel* CMessagingProtocolManagement::VerifyContextForDevice(int device,
                                                                           CMessagingConnnectionContext* context,
                                                                           CStickyScope& scope)
{
    // In-process capture devices are not served yet: every device is a registered one.
    if (!m_pcdcmDeviceChannels || !context)
        return nullptr;
    // An empty scope takes the look-up's reference itself, which spares a second one; a
    // scope that holds something keeps it unless the device is verified.
    CStickyScope held;
    CStickyScope& into = scope.m_p ? held : scope;
    CCaptureDeviceChannel* channel = m_pcdcmDeviceChannels->FindDevice(device, into);
    if (!channel || !channel->IsDeviceContext(context))
    {
        into.Assign(nullptr);
        return nullptr;
    }
    scope.Assign(channel);
    return channel;
}

bool CMessagingProtocolManagement::VerifyContextForDevice(int device, CMessagingConnnectionContext* context)
{
    CStickyScope scope;
    return VerifyContextForDevice(device, context, scope) != nullptr;
}

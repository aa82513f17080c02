// The hub's session control by maintenance messages: the opening handshake of a connection,
// file transfer requests, access levels, server switching, extra connections, embedded
// binary packets and notices; the messages of the hub's own side of the handshake.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Wire/MaintenanceMessage.h"

void CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnnectionContext& context,
                                                            SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleMaintenanceMessage", context, channel);
}

void CMessagingProtocolManagement::ProceedWithConnectionParametersReady(CMessagingConnnectionContext*)
{
    LogPendingPacketHandler(L"Connection parameters are not followed up yet");
}

bool CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnnectionContext*, const SMaintenanceMessage&,
                                                            bool)
{
    return false;
}

bool CMessagingProtocolManagement::SendLocalAddresses(CMessagingConnnectionContext*)
{
    return false;
}

void CMessagingProtocolManagement::BuildInitialFeatureMessages(CStringsVector&, CMessagingConnnectionContext*) {}

bool CMessagingProtocolManagement::SendInitialFeatureMessages(CMessagingConnnectionContext*)
{
    return false;
}

void CMessagingProtocolManagement::BuildMixedConnectionMessages(CStringsVector&, CMessagingConnnectionContext*) {}

void CMessagingProtocolManagement::BuildNodeAttributesMessage(std::string& text, CMessagingConnnectionContext*)
{
    text.clear();
}

void CMessagingProtocolManagement::SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnnectionContext&,
                                                                                   bool)
{
}

void CMessagingProtocolManagement::EnqueueDeviceIDsForContextMonitors(CMessagingConnnectionContext*) {}

int CMessagingProtocolManagement::ParseMonitorsChain(const std::wstring&, unsigned int** identifiers)
{
    if (identifiers)
        *identifiers = nullptr;
    return 0;
}

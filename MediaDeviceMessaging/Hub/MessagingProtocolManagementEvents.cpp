// The hub's handling of device events and of the small device packets (positions, signal,
// battery and the like): which device records they change, who is told and which access a
// remote monitor needs to receive them.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceEvent.h"

namespace
{

// A kept packet that nobody takes goes back when its holder lets it go.
void LetGo(SBinaryPacketFields* packet, bool release)
{
    if (packet && release)
        packet->ReturnPacket();
}

} // namespace

void CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnnectionContext& context,
                                                            SConnectionChannelContext* channel)
{
    LogPendingMessageHandler(L"HandleCaptureDeviceEvent", context, channel);
}

void CMessagingProtocolManagement::ApplyCaptureDeviceEvent(SCaptureDeviceEvent&)
{
    // Device events are not applied yet.
}

void CMessagingProtocolManagement::DistributeDeviceLocation(SLocationPacket&, SBinaryPacketFields* packet, bool release)
{
    LetGo(packet, release);
}

void CMessagingProtocolManagement::DistributeDeviceSignalQuality(SBinaryPacketFields* packet, bool release)
{
    LetGo(packet, release);
}

void CMessagingProtocolManagement::DistributeDeviceGPSSatellitesCount(int, int, SBinaryPacketFields* packet,
                                                                      bool release)
{
    LetGo(packet, release);
}

void CMessagingProtocolManagement::DistributeDeviceBatteryStatusReport(SBatteryStatusReport&,
                                                                       SBinaryPacketFields* packet, bool release)
{
    LetGo(packet, release);
}

void CMessagingProtocolManagement::DistributeDevicePacketToRemoteMonitors(int, SBinaryPacketFields* packet,
                                                                          EDeviceFeature, bool release)
{
    LetGo(packet, release);
}

void CMessagingProtocolManagement::DistributeDeviceWifiStatus(SWifiStatusPacket&, SBinaryPacketFields* packet,
                                                              bool release)
{
    LetGo(packet, release);
}

void CMessagingProtocolManagement::DistributeMissingDeviceLocation(int, SBinaryPacketFields* packet, bool release)
{
    LetGo(packet, release);
}

void CMessagingProtocolManagement::DistributeVisualMotionSensing(SVisualMotionSensing&, SBinaryPacketFields* packet,
                                                                 bool release)
{
    LetGo(packet, release);
}

void CMessagingProtocolManagement::DistributeDeviceEvent(SCaptureDeviceEvent& event)
{
    ApplyCaptureDeviceEvent(event);
}

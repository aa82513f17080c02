// The hub: the device, monitor and transfer operations that the packet dispatch hands packets
// to. The device and monitor registries, media distribution, transfers and tracker handling
// are served by later work; until then each operation does the least that is safe: a packet
// it was given to keep goes back to the pool, and a record at the lowest severity names what
// is not served.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Wire/TrackerPacketFields.h"

namespace
{

// A kept packet that nobody takes goes back when its holder lets it go.
void LetGo(SBinaryPacketFields* packet, bool release)
{
    if (packet && release)
        packet->ReturnPacket();
}

} // namespace

void CMessagingProtocolManagement::LogPendingPacketHandler(const wchar_t* text)
{
    if (LoggerTakes(IBaseLogger::SEV_UNDEFINED))
        CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_UNDEFINED, text);
}

void CMessagingProtocolManagement::ProceedWithConnectionParametersReady(CMessagingConnnectionContext*)
{
    LogPendingPacketHandler(L"Connection parameters are not followed up yet");
}

CCaptureDeviceChannel* CMessagingProtocolManagement::VerifyContextForDevice(int device,
                                                                           CMessagingConnnectionContext* context,
                                                                           CStickyScope& scope)
{
    // In-process capture devices are not served yet: every device is a registered one.
    if (!m_pcdcmDeviceChannels || !context)
        return nullptr;
    CStickyScope held;
    CCaptureDeviceChannel* channel = m_pcdcmDeviceChannels->FindDevice(device, held);
    if (!channel || !channel->IsDeviceContext(context))
        return nullptr;
    scope.Assign(channel);
    return channel;
}

bool CMessagingProtocolManagement::VerifyContextForDevice(int device, CMessagingConnnectionContext* context)
{
    CStickyScope scope;
    return VerifyContextForDevice(device, context, scope) != nullptr;
}

void CMessagingProtocolManagement::DistributeMonitorMessage(SMonitorMessage&, int)
{
    LogPendingPacketHandler(L"Monitor messages are not distributed yet");
}

void CMessagingProtocolManagement::HandleBinaryMediaPacket(CMessagingConnnectionContext*, SBinaryPacketFields&, bool&)
{
    LogPendingPacketHandler(L"Device media packets are not distributed yet");
}

void CMessagingProtocolManagement::SendPlaybackPacket(SPlaybackMediaPacket&, SBinaryPacketFields&, bool&)
{
    LogPendingPacketHandler(L"Playback packets are not forwarded yet");
}

void CMessagingProtocolManagement::SendPlaybackLocation(SLocationPlaybackPacket&, SBinaryPacketFields&, bool&)
{
    LogPendingPacketHandler(L"Playback locations are not forwarded yet");
}

bool CMessagingProtocolManagement::DistributeMediaToDevice(SMediaPacket&, SBinaryPacketFields*)
{
    LogPendingPacketHandler(L"Media to devices is not forwarded yet");
    return false;
}

void CMessagingProtocolManagement::SendDevicePacketToMonitor(SBinaryPacketFields&, bool&)
{
    LogPendingPacketHandler(L"Device packets to monitors are not forwarded yet");
}

bool CMessagingProtocolManagement::SendPacketToDevice(SBinaryPacketFields*)
{
    LogPendingPacketHandler(L"Packets to devices are not forwarded yet");
    return false;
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

void CMessagingProtocolManagement::HandleTrackerPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*,
                                                       int, CMessagingConnnectionContext*, STrackerPacketFields&)
{
    LogPendingPacketHandler(L"GPS tracker packets are not served yet");
}

void CMessagingProtocolManagement::HandleFileBlocksReceivedPacket(SBinaryPacketFields&, CMessagingConnnectionContext*)
{
    LogPendingPacketHandler(L"File block acknowledgements are not served yet");
}

void CMessagingProtocolManagement::HandleDownloadPacket(CMessagingConnnectionContext*, SBinaryPacketFields&, bool&)
{
    // No download agents exist yet: no transfer identifier finds one.
    LogPendingPacketHandler(L"File downloads are not served yet");
}

void CMessagingProtocolManagement::ResendMissingPackets(IScheduler*, void* packet, int, bool& reschedule)
{
    reschedule = false;
    // Media streams do not keep packets for resending yet: the report goes back to the pool.
    if (packet)
        static_cast<SBinaryPacketFields*>(packet)->ReturnPacket();
}

void CMessagingProtocolManagement::AbortResendMissingPackets(IScheduler*, void* packet, int)
{
    if (packet)
        static_cast<SBinaryPacketFields*>(packet)->ReturnPacket();
}

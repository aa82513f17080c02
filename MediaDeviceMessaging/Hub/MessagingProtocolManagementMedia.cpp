// The hub's media distribution: live device media to the media stream and from there to the
// monitors, in-process handlers and guest viewers; media and packets from monitors to
// devices; packets along monitors chains; stream headers; missing-packet resends and the
// media loss measures.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/MemBlockPtr.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamSource.h"
#include "Streaming/StreamTarget.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MissingPacketsReport.h"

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

void CMessagingProtocolManagement::DistributeSequentiallyRequestedDeviceMedia(CMediaStream*, const SMediaPacket&,
                                                                             CStreamTargetsVector&)
{
}

bool CMessagingProtocolManagement::DistributeVUZRemoteDeviceMedia(const SMediaPacket&, SBinaryPacketFields*,
                                                                  const CStreamTargetsVector&, int)
{
    return false;
}

bool CMessagingProtocolManagement::SendDevicePacketToMonitor(CMonitorChannel*, SBinaryPacketFields*)
{
    return false;
}

bool CMessagingProtocolManagement::IsMonitorAvailableForPackets(unsigned int*, unsigned int)
{
    return false;
}

void CMessagingProtocolManagement::DistributeGuestDeviceMedia(const SMediaPacket&, CMediaStream*,
                                                              const CStreamTargetsVector&)
{
}

void CMessagingProtocolManagement::SendStreamHeadersToTarget(const SStreamSource&, const SStreamTarget&) {}

int CMessagingProtocolManagement::RequestMP4StreamHeader(const SStreamSource&, EMediaStreamDestination,
                                                         CMemBlockPtr&, bool&)
{
    return 0;
}

void CMessagingProtocolManagement::StopStreaming(const SStreamSource&) {}

bool CMessagingProtocolManagement::StopUnnecessaryMediaTrafficRecording(const SStreamSource&)
{
    return false;
}

int CMessagingProtocolManagement::GetCodec(const SStreamSource&)
{
    return 0;
}

void CMessagingProtocolManagement::ResendMissingStreamPackets(CMessagingConnnectionContext*,
                                                              const SMissingPacketsReport&)
{
}

void CMessagingProtocolManagement::HandleMediaPackesLoss(int lostPackets, bool first, bool second, bool third)
{
    m_iLostMediaPackets += lostPackets;
    if (first)
        ++m_iLossEvents[0];
    if (second)
        ++m_iLossEvents[1];
    if (third)
        ++m_iLossEvents[2];
}

void CMessagingProtocolManagement::GetMediaPacketLossStatistics(int& lostPackets, int& first, int& second,
                                                                int& third)
{
    lostPackets = m_iLostMediaPackets.load();
    first = m_iLossEvents[0].load();
    second = m_iLossEvents[1].load();
    third = m_iLossEvents[2].load();
}

void CMessagingProtocolManagement::GetVideoResendStats(const CCaptureDeviceStatus&, unsigned int&, unsigned int&,
                                                       unsigned int&, bool)
{
}

int CMessagingProtocolManagement::EstimatePacketRate(const SStreamSource&)
{
    return 0;
}

// The hub's media distribution: live device media to the media stream and from there to the
// monitors, in-process handlers and guest viewers; media and packets from monitors to
// devices; packets along monitors chains; stream headers; missing-packet resends and the
// media loss measures.
//
// No lock of the hub is held while a packet is handed to a connection: the monitor channels
// map and the channels hand out referenced objects, and each send completes the packet once.

#include "Hub/MessagingProtocolManagement.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/ReservedPacketsMap.h"
#include "Network/ConnectionsSet.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "Streaming/MediaStream.h"
#include "Connections/StreamSource.h"
#include "Connections/StreamTarget.h"
#include "Streaming/StreamTargetsVector.h"
#include "Streaming/StreamingMap.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/LocationPlaybackPacket.h"
#include "Wire/MediaPacket.h"
#include "Wire/MissingPacketsReport.h"
#include "Wire/MonitorMessage.h"
#include "Wire/PlaybackMediaPacket.h"

namespace
{

// Each lock taken in this file passes this value as its wait, and none checks afterwards whether
// the lock was obtained, so the code behind them counts on a wait without a time limit.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// The result a send that cannot happen is completed with.
const int SEND_NOT_POSSIBLE = -1;
// The fewest packets per second a serial port stream is sized for.
const int MIN_SERIAL_PACKET_RATE = 10;

// Reduces a media record to the three values that identify its stream: device, channel type and
// channel index. Two packets that agree in these belong to the same stream, whatever their time or
// packet index.
SStreamSource SourceOf(const SMediaPacket& media)
{
    SStreamSource source;
    source.m_iDeviceID = media.m_iDeviceID;
    source.m_esctChannelType = media.m_sctChannelType;
    source.m_iChannelIndex = media.m_iChannelIndex;
    return source;
}

// The status is written under the packet's own lock because ResendKeptMediaPacket reads and
// changes it under that lock while deciding whether a kept packet may go out again.
void SetPoolStatus(SBinaryPacketFields* packet, EBinaryPacketStatus status)
{
    CMutexProtection lock(packet->m_meExclusion, WAIT_FOREVER);
    packet->m_bpsStatus = status;
}

// A packet that no transport will take: one pending send completed at once, which finishes
// it as its status says.
void FinishUnsent(SBinaryPacketFields* packet, int result)
{
    // Storing 1 replaces whatever count was there, so this is only for a packet that no transport
    // holds. The completion on the next line then uses up that single pending send.
    packet->m_iPendingTransports = 1;
    packet->HandleTransportDone(nullptr, 0, result);
}

} // namespace

// ---- Device media ----

namespace
{
// Whom a record about a bad media packet is counted against: the sending connection's
// address, or the device.
std::string MediaPacketSource(CMessagingConnnectionContext* context, int device)
{
    std::string source;
    if (context)
        context->GetAnyRemoteAddress(source);
    // With no context, or a context that yields no address, the text falls back to the device:
    // device 12 gives "device 12".
    return source.empty() ? "device " + std::to_string(device) : source;
}
} // namespace

// Checks that the connection may speak for the device, parses the packet, finds its stream, takes
// a private copy, updates the stream and then sends to the remote monitors. On the early returns
// release keeps the value the caller gave it, so the packet stays the caller's. Once it is set to
// false, this method and the sends it starts must finish the packet.
void CMessagingProtocolManagement::HandleBinaryMediaPacket(CMessagingConnnectionContext* context,
                                                           SBinaryPacketFields& packet, bool& release)
{
    CFunctionSwitch fs("MPM::HBMP");
    int device = static_cast<int>(packet.m_uiDeviceID);
    CStickyScope deviceScope;
    // The scope is declared beside the pointer it guards and must live as long as the channel is
    // used. The stream below is held by its own scope in the same way.
    CCaptureDeviceChannel* channel = VerifyContextForDevice(device, context, deviceScope);
    if (!channel)
    {
        // A misbehaving sender can produce bad packets at media rate, so TakesPeerRecord decides
        // per source whether this one is recorded. The count it hands back goes into the record,
        // which thereby tells of the ones left out.
        unsigned int suppressed = 0;
        if (TakesPeerRecord(IBaseLogger::SEV_WARNING, MediaPacketSource(context, device), suppressed))
        {
            CXMLLogMessage record(L"Invalid channel for media packet");
            record.AddParameter(L"Device ID", device);
            AddSuppressedParameter(record, suppressed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    SMediaPacket media;
    if (!packet.GetMediaPacket(media))
    {
        unsigned int suppressed = 0;
        if (TakesPeerRecord(IBaseLogger::SEV_WARNING, MediaPacketSource(context, device), suppressed))
        {
            CXMLLogMessage record(L"Invalid media packet");
            record.AddParameter(L"Device ID", device);
            AddSuppressedParameter(record, suppressed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    // Done before the stream lookup, so the device's channel gets the time of a valid packet even
    // when no stream exists for it.
    channel->SetTimestamp(media.m_ullTimestamp);
    CStickyScope streamScope;
    CMediaStream* stream = m_psmStreaming ? m_psmStreaming->GetMediaStream(SourceOf(media), streamScope) : nullptr;
    if (!stream)
    {
        unsigned int suppressed = 0;
        if (TakesPeerRecord(IBaseLogger::SEV_WARNING, MediaPacketSource(context, device), suppressed))
        {
            CXMLLogMessage record(L"No media stream for packet");
            record.AddParameter(L"Device ID", device);
            AddSuppressedParameter(record, suppressed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    // Kept beyond the receive buffer: the payload is copied into the packet's own block.
    if (!packet.MakeInternalBufferPacket() || !packet.GetMediaPacket(media))
        return;
    // From here the caller no longer releases the packet. Each path below has to end either in
    // sends that complete it or in FinishUnsent; a return without one of them would leave it
    // pending for good.
    release = false;
    // "Send Res." before the stream enters the packet in the reserved map, so that neither
    // an allocation nor an eviction there takes it for a free packet while it is relayed; an
    // eviction meanwhile turns it into "Send Once", which stays.
    SetPoolStatus(&packet, BPS_SEND_RESERVE);
    // The targets come out of the same lock of the stream as the update.
    CStreamTargetsVector targets;
    if (!stream->Update(media, &packet, context, &targets))
        SetPoolStatus(&packet, BPS_SEND_ONCE);

    int local = 0;
    int remote = 0;
    int guest = 0;
    // Only the remote count decides what happens next. A true result from
    // DistributeVUZRemoteDeviceMedia means its completions are already accounted for, so finishing
    // the packet here as well would complete it twice. A false result means no send was started
    // and the packet still needs its one completion.
    targets.CountTargets(local, remote, guest);
    // Local handlers and guests were served by the stream in sequence.
    if (remote == 0 || !DistributeVUZRemoteDeviceMedia(media, &packet, targets, remote))
        FinishUnsent(&packet, 0);
}

// Serves the local handlers and the guest viewers for one packet. Remote monitors are counted but
// left alone, because HandleBinaryMediaPacket sends to them itself. The local handlers get a
// single call however many local targets there are; it is the handlers' collection that receives
// the media.
void CMessagingProtocolManagement::DistributeSequentiallyRequestedDeviceMedia(CMediaStream* stream,
                                                                             const SMediaPacket& media,
                                                                             CStreamTargetsVector& targets)
{
    int local = 0;
    int remote = 0;
    int guest = 0;
    targets.CountTargets(local, remote, guest);
    if (local > 0 && m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->HandleMediaPacket(media);
    if (guest > 0)
        DistributeGuestDeviceMedia(media, stream, targets);
}

// Sends one packet to several monitors, sharing its bytes among them by means of a pending count.
// False means that nothing was touched and the caller must finish the packet. True means that
// count completions have happened or will happen, so the caller must not finish it.
bool CMessagingProtocolManagement::DistributeVUZRemoteDeviceMedia(const SMediaPacket&, SBinaryPacketFields* packet,
                                                                  const CStreamTargetsVector& targets, int count)
{
    CFunctionSwitch fs("MPM::DVRDM");
    if (m_bShuttingDown.load() || !packet || count <= 0)
        return false;
    // Set before the first hand-over, since a send may complete on another thread before the loop
    // gets to the next target.
    packet->m_bSending = true;
    // Every send below completes once; the count is in place before the first can.
    packet->m_iPendingTransports = count;
    int started = 0;
    for (const SStreamTarget& target : targets.Targets())
    {
        // The second test keeps the number of started sends within the announced count. One send
        // more would bring a completion that the pending count does not include.
        if (target.m_iKind != SStreamTarget::KIND_MONITOR || started == count)
            continue;
        CStickyScope channelScope;
        CMonitorChannel* channel = FindMonitorChannel(target.m_uiIdentifier, channelScope);
        if (!channel)
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Missing monitor channel");
                record.AddParameter(L"Monitor-ID", target.m_uiIdentifier);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            continue;
        }
        // Counted before the send and whatever it returns, because the channel completes the
        // packet for a dropped send too. Example: with a count of 3 and one monitor missing,
        // started ends at 2 and the loop after this one completes the remaining 1. Without that
        // the count would never reach zero.
        ++started;
        SendDevicePacketToMonitor(channel, packet);
    }
    // The sends that did not start are counted as done.
    for (; started < count; ++started)
        packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0);
    return true;
}

// For a null channel or packet nothing is completed, so callers that have already set a pending
// count must rule out a null channel first, as both callers in this file do.
bool CMessagingProtocolManagement::SendDevicePacketToMonitor(CMonitorChannel* channel, SBinaryPacketFields* packet)
{
    if (!channel || !packet)
        return false;
    // The channel completes the packet for this monitor whether it sends or drops it. The
    // in-process capture-device handlers that hear of failures do not exist yet.
    return channel->SendDevicePacketToMonitor(packet);
}

// ---- Packets along monitors chains ----

void CMessagingProtocolManagement::SendDevicePacketToMonitor(SBinaryPacketFields& packet, bool& release)
{
    CFunctionSwitch fs("MPM::SDPTM");
    // The list is the path still to travel, with the next hop in front. An empty list gives no
    // destination, and the packet stays with the caller because release is not changed.
    if (packet.m_vMonitorIDs.empty())
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
            CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING,
                                     L"Empty monitors list for device binary packet.");
        return;
    }
    // Takes this hop off the path. With the list 7, 12 the 7 is removed and the packet goes to
    // monitor channel 7 carrying only 12. With the list 12 alone nothing remains, so 12 is served
    // by the monitor handlers in this process.
    unsigned int identifier = packet.m_vMonitorIDs.front();
    packet.m_vMonitorIDs.erase(packet.m_vMonitorIDs.begin());
    if (packet.m_vMonitorIDs.empty())
    {
        if (m_pmhvMonitorHandlers)
            m_pmhvMonitorHandlers->PassPacketToMonitor(static_cast<int>(identifier), packet);
        return;
    }
    CStickyScope channelScope;
    CMonitorChannel* channel = FindMonitorChannel(identifier, channelScope);
    if (!channel)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Failed to find monitor channel for device binary packet to monitor.");
            record.AddParameter(L"Type", static_cast<int>(packet.m_bptPacketType));
            record.AddParameter(L"Monitor-ID", identifier);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    // The bytes are built again from the fields after the list was shortened. The next hop would
    // otherwise read its own identifier in front and not the one that follows it.
    if (!packet.CreatePacketFromItems())
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Failed to create device packet for monitor.");
            record.AddParameter(L"Type", static_cast<int>(packet.m_bptPacketType));
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    SendOnceToMonitor(channel, packet, release);
}

// Passes a playback packet one hop along its chain. A chain of one entry ends here and goes to the
// in-process handlers; a longer one is rebuilt without its first entry and sent to that entry's
// channel. release becomes false only when the packet is handed to the channel, so on the other
// paths the caller still has to release it.
void CMessagingProtocolManagement::SendPlaybackPacket(SPlaybackMediaPacket& media, SBinaryPacketFields& packet,
                                                      bool& release)
{
    CFunctionSwitch fs("MPM::SPP");
    release = true;
    if (media.m_iNumMonitors <= 0 || !media.m_puiMonitorIDs)
        return;
    if (media.m_iNumMonitors == 1)
    {
        if (m_pmhvMonitorHandlers)
            m_pmhvMonitorHandlers->SendPlaybackPacket(media, media.m_puiMonitorIDs[0]);
        return;
    }
    CStickyScope channelScope;
    CMonitorChannel* channel = FindMonitorChannel(media.m_puiMonitorIDs[0], channelScope);
    CStickyScope contextScope;
    // The context is fetched only as a test that the monitor has a connection, before the payload
    // is copied and the packet rebuilt. The send itself goes through the channel.
    if (!channel || !channel->GetConnectionContext(contextScope))
        return;
    // The record points into the packet: the shortened chain is copied out first.
    std::vector<unsigned int> chain(media.m_puiMonitorIDs + 1, media.m_puiMonitorIDs + media.m_iNumMonitors);
    // A shallow copy: its chain pointer, and its payload pointer if there is a payload, are
    // redirected to the local vectors. Those must stay alive until AllocatePlaybackMediaPacket has
    // written the new bytes.
    SPlaybackMediaPacket forward = media;
    forward.m_iNumMonitors = static_cast<int>(chain.size());
    forward.m_puiMonitorIDs = chain.data();
    // The payload may lie in the very block that the rebuild replaces, so it is copied out as the
    // chain was.
    std::vector<unsigned char> payload;
    if (forward.m_pPayload && forward.m_iPayloadLength > 0)
    {
        const unsigned char* bytes = static_cast<const unsigned char*>(forward.m_pPayload);
        payload.assign(bytes, bytes + forward.m_iPayloadLength);
        forward.m_pPayload = payload.data();
    }
    // The payload travels inside the rebuilt bytes, which then own it.
    packet.m_bPayloadInside = true;
    if (!packet.AllocatePlaybackMediaPacket(forward))
        return;
    // The payload is the tail of the rebuilt bytes, so its start is the end less its length. For a
    // packet of 1000 bytes with a payload of 900 the pointer is set to offset 100. The old pointer
    // would still refer to where the payload lay before the rebuild.
    if (packet.m_iPayloadLength > 0)
        packet.m_pPayloadPtr = packet.m_pPacketPtr + packet.m_iPacketLength - packet.m_iPayloadLength;
    SendOnceToMonitor(channel, packet, release);
}

// Follows the same hop rule as SendPlaybackPacket: one entry is served in this process, more
// entries are forwarded without the first. Only the chain has to be copied out before the packet
// is rebuilt. There is no separate test for a connection, so a channel without one is left to deal
// with the send itself.
void CMessagingProtocolManagement::SendPlaybackLocation(SLocationPlaybackPacket& location,
                                                        SBinaryPacketFields& packet, bool& release)
{
    CFunctionSwitch fs("MPM::SPL");
    release = true;
    if (location.m_iNumMonitors <= 0 || !location.m_puiMonitorIDs)
        return;
    if (location.m_iNumMonitors == 1)
    {
        if (m_pmhvMonitorHandlers)
            m_pmhvMonitorHandlers->SendPlaybackLocationPacket(location, location.m_puiMonitorIDs[0]);
        return;
    }
    CStickyScope channelScope;
    CMonitorChannel* channel = FindMonitorChannel(location.m_puiMonitorIDs[0], channelScope);
    if (!channel)
        return;
    std::vector<unsigned int> chain(location.m_puiMonitorIDs + 1, location.m_puiMonitorIDs + location.m_iNumMonitors);
    SLocationPlaybackPacket forward = location;
    forward.m_iNumMonitors = static_cast<int>(chain.size());
    forward.m_puiMonitorIDs = chain.data();
    if (!packet.AllocateLocationPlaybackPacket(forward))
        return;
    SendOnceToMonitor(channel, packet, release);
}

// Answers for the next hop only. A chain of one entry ends in this process and needs no
// connection, so it is available without a lookup; for a longer one, chain[0] must have a channel
// that can take datagrams. Hops further along are not examined. The chain must hold at least count
// entries.
bool CMessagingProtocolManagement::IsMonitorAvailableForPackets(unsigned int* chain, unsigned int count)
{
    if (!chain || count == 0)
        return false;
    if (count == 1)
        return true;
    CStickyScope channelScope;
    CMonitorChannel* channel = FindMonitorChannel(chain[0], channelScope);
    return channel && channel->IsAvailableForDeviceDatagrams();
}

// ---- Monitors to devices ----

bool CMessagingProtocolManagement::DistributeMediaToDevice(SMediaPacket& media, SBinaryPacketFields* packet)
{
    CFunctionSwitch fs("MPM::DMTD");
    // False is returned only here, with no packet to complete. True says that the packet was taken
    // over, not that it was delivered: the outcome reaches the packet through HandleTransportDone,
    // with SEND_NOT_POSSIBLE when there is no connection to the device.
    if (!packet)
        return false;
    // The count and the status must be in place before the hand-over, because the completion works
    // from both and may come before the send call returns.
    packet->m_iPendingTransports = 1;
    SetPoolStatus(packet, BPS_SEND_ONCE);
    // No in-process capture devices exist: the device is a registered remote one or none.
    CStickyScope deviceScope;
    CCaptureDeviceChannel* device = FindDevice(media.m_iDeviceID, deviceScope);
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = device ? device->GetMostAvailableContext(contextScope) : nullptr;
    if (!context || !context->SendPacketWithHandler(packet, packet, false))
    {
        // A refused send completed the packet already; otherwise it is completed here.
        if (!context)
            packet->HandleTransportDone(nullptr, 0, SEND_NOT_POSSIBLE);
    }
    return true;
}

// Sends a packet that may exist only as fields: without bytes it is built first. On false no
// pending send was set up, so the caller still has to dispose of the packet. On true its
// completion has happened or is to come from the connection.
bool CMessagingProtocolManagement::SendPacketToDevice(SBinaryPacketFields* packet)
{
    CFunctionSwitch fs("MPM::SPTD");
    if (!packet)
        return false;
    if (!packet->m_pPacketPtr || packet->m_iPacketLength <= 0)
    {
        if (!packet->CreatePacketFromItems())
            return false;
    }
    packet->m_iPendingTransports = 1;
    SetPoolStatus(packet, BPS_SEND_ONCE);
    CStickyScope deviceScope;
    CCaptureDeviceChannel* device = FindDevice(static_cast<int>(packet->m_uiDeviceID), deviceScope);
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = device ? device->GetMostAvailableContext(contextScope) : nullptr;
    // Without a connection nobody else would complete the packet, so the single pending send is
    // completed here. With one, the result of the send is not needed, as a refused send has
    // completed the packet too.
    if (!context)
        packet->HandleTransportDone(nullptr, 0, SEND_NOT_POSSIBLE);
    else
        context->SendPacketWithHandler(packet, packet, false);
    return true;
}

// ---- Stream services ----

void CMessagingProtocolManagement::SendStreamHeadersToTarget(const SStreamSource& source, const SStreamTarget& target)
{
    // Only monitors get the header as a message of its own; for other kinds of target the call
    // does nothing.
    if (target.m_iKind != SStreamTarget::KIND_MONITOR || !m_psmStreaming || !m_pmcmMonitorChannels)
        return;
    CStickyScope streamScope;
    CMediaStream* stream = m_psmStreaming->GetMediaStream(source, streamScope);
    CStickyScope channelScope;
    // The monitor is looked up only if the stream exists, so the one test of the channel below
    // covers both.
    CMonitorChannel* channel = stream ? m_pmcmMonitorChannels->FindMonitorChannel(target.m_uiIdentifier, channelScope)
                                      : nullptr;
    if (!channel)
        return;
    // A copy: the stream's own buffer changes with the stream's next header.
    CMemBlockPtr header;
    int size = stream->GetMP4StreamHeader(EMSD_BROADCAST, header);
    if (size <= 0 || !header.GetData())
        return;
    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_SET_MP4_STREAM_HEADER;
    message.m_iDeviceID = source.m_iDeviceID;
    message.m_sctMediaType = source.m_esctChannelType;
    message.m_iIndex = source.m_iChannelIndex;
    // The message borrows the header's memory and does not own it, so header has to outlive the
    // use of the message below.
    message.m_pExtraData = header.GetData();
    message.m_iExtraDataSize = size;
    std::string text;
    CMemBlockPtr block;
    const char* data = nullptr;
    int length = 0;
    if (PrepareMessage(&message, text, block, &data, &length))
        channel->SendMessageToMonitor(data, length, 4);
}

// Returns the size of the header and writes a record when the answer changes. available is the
// caller's memory of the last recorded answer for this header: while a header stays missing,
// repeated requests add no further records, and the record for its return comes once it is found.
int CMessagingProtocolManagement::RequestMP4StreamHeader(const SStreamSource& source,
                                                         EMediaStreamDestination destination, CMemBlockPtr& header,
                                                         bool& available)
{
    int size = m_psmStreaming ? m_psmStreaming->GetMP4StreamHeader(source, destination, header) : 0;
    bool found = size > 0;
    if (found == available || !LoggerTakes(IBaseLogger::SEV_WARNING))
        return size;
    CXMLLogMessage record(found ? L"Found missing requested MP4 stream header" : L"Missing requested MP4 stream header");
    record.AddParameter(L"Device", source.m_iDeviceID);
    record.AddParameter(L"Channel-Type", static_cast<int>(source.m_esctChannelType));
    record.AddParameter(L"Channel-Index", source.m_iChannelIndex);
    record.AddParameter(L"Stream-Dest", static_cast<int>(destination));
    // For a missing header the record also tells whether the device has a status and whether the
    // channel is enabled, which separates a channel that is switched off from one that should have
    // delivered. Without a status the channel is reported as not enabled.
    if (!found)
    {
        CCaptureDeviceStatus status;
        bool hasStatus = GetDeviceStatus(source.m_iDeviceID, status);
        record.AddParameter(L"Has Status", hasStatus);
        if (source.m_esctChannelType == SCT_VIDEO_STREAM)
            record.AddParameter(L"Channel enabled", hasStatus && status.IsVideoChannelEnabled(source.m_iChannelIndex));
        else if (source.m_esctChannelType == SCT_AUDIO_STREAM)
            record.AddParameter(L"Channel enabled", hasStatus && status.IsAudioChannelEnabled(source.m_iChannelIndex));
    }
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    available = found;
    return size;
}

// Only sends the command to the device; the hub's own stream object and its targets are not
// changed here.
void CMessagingProtocolManagement::StopStreaming(const SStreamSource& source)
{
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_STOP_STREAMING;
    command.m_iDeviceID = source.m_iDeviceID;
    command.m_sctMediaType = source.m_esctChannelType;
    command.m_iIndex = source.m_iChannelIndex;
    SendCommandToDevice(command, false);
}

// Ends a recording when the recorder is the stream's last consumer. If the stream has exactly one
// target, and that is the local one with the recorders' identifier, the traffic flows for the
// recording alone. One more viewer of any kind makes the target count 2 and leaves the recording
// running. True comes only from StopRecording itself.
bool CMessagingProtocolManagement::StopUnnecessaryMediaTrafficRecording(const SStreamSource& source)
{
    CStickyScope streamScope;
    CMediaStream* stream = m_psmStreaming ? m_psmStreaming->GetMediaStream(source, streamScope) : nullptr;
    if (!stream)
        return false;
    CStreamTargetsVector targets;
    stream->GetStreamTargets(targets);
    if (targets.Size() != 1)
        return false;
    const SStreamTarget& only = targets.Targets().front();
    if (only.m_iKind != SStreamTarget::KIND_LOCAL ||
        only.m_uiIdentifier != static_cast<unsigned int>(m_iRecordersMonitorID))
        return false;
    // The index was stored by SetupMediaTrafficRecording; a negative one means that there is no
    // recording to stop.
    int recording = stream->GetRecordingIndex();
    // The member is read once into a local, so the test and the call below work with the same
    // pointer.
    CMediaRecordersCollection* recorders = m_pmrcRecorders;
    if (recording < 0 || !recorders)
        return false;
    return recorders->StopRecording(recording, true, CMediaRecordersCollection::REASON_MEDIA_TRAFFIC);
}

void CMessagingProtocolManagement::SetupMediaTrafficRecording(const SStreamSource& source, CMediaStream& stream)
{
    CMediaRecordersCollection* recorders = m_pmrcRecorders;
    if (!recorders)
        return;
    SCaptureDeviceCommand command;
    command.m_ectType = SCaptureDeviceCommand::CT_START_RECORDING;
    command.m_iDeviceID = source.m_iDeviceID;
    // Exactly one of the two channels is set and the other is -1. Video channel 2 gives video 2
    // and audio -1. A stream of another type gives -1 for both and gets no recorder.
    command.m_iVideoChannel = source.m_esctChannelType == SCT_VIDEO_STREAM ? source.m_iChannelIndex : -1;
    command.m_iAudioChannel = source.m_esctChannelType == SCT_AUDIO_STREAM ? source.m_iChannelIndex : -1;
    if (command.m_iVideoChannel < 0 && command.m_iAudioChannel < 0)
        return;
    // The index is stored in the stream so that StopUnnecessaryMediaTrafficRecording can find this
    // recording later.
    stream.SetRecordingIndex(recorders->SetupRecorder(command, CMediaRecordersCollection::REASON_MEDIA_TRAFFIC));
}

// Gives 0 both for streams that are neither video nor audio and for devices without a status, so a
// caller cannot tell these cases apart.
int CMessagingProtocolManagement::GetCodec(const SStreamSource& source)
{
    if (source.m_esctChannelType != SCT_VIDEO_STREAM && source.m_esctChannelType != SCT_AUDIO_STREAM)
        return 0;
    CCaptureDeviceStatus status;
    if (!GetDeviceStatus(source.m_iDeviceID, status))
        return 0;
    return static_cast<int>(source.m_esctChannelType == SCT_VIDEO_STREAM ? status.GetVideoCodec(source.m_iChannelIndex)
                                                                 : status.GetAudioCodec(source.m_iChannelIndex));
}

// ---- Missing-packet resend ----

void CMessagingProtocolManagement::TimeToResendMissingPackets(IScheduler*, void* packet, int id, bool& reschedule)
{
    CFunctionSwitch fs("MPM::TTRMP");
    // The task runs once; a connection that still misses packets has to send another report.
    // packet is the received report and id the index of the connection it came from.
    reschedule = false;
    SBinaryPacketFields* reportPacket = static_cast<SBinaryPacketFields*>(packet);
    if (!reportPacket)
        return;
    if (!m_bShuttingDown.load())
    {
        CStickyScope contextScope;
        CMessagingConnnectionContext* context =
            m_pcsConnections
                ? dynamic_cast<CMessagingConnnectionContext*>(m_pcsConnections->FindContextByIndex(id, contextScope))
                : nullptr;
        if (context)
        {
            CStickyScope preferredScope;
            // The report names the connection by index, but the answer goes out on the connection
            // that this context prefers, which may be a different one. The resend allowance is
            // then counted against the preferred one.
            CMessagingConnnectionContext* preferred = context->GetPreferredConnectionContext(preferredScope);
            SMissingPacketsReport report;
            if (preferred && reportPacket->GetMissingPacketsReport(report))
                ResendMissingStreamPackets(preferred, report);
        }
        else if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Context not found for packets resending");
            record.AddParameter(L"index", id);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
    }
    // Reached on shutdown, for a missing connection and for an unreadable report as well, so the
    // report packet is given back on each path after the null test.
    reportPacket->ReturnPacket();
}

// The counterpart for a task that will not run: it gives back the report packet and resends
// nothing.
void CMessagingProtocolManagement::AbortResendMissingPackets(IScheduler*, void* packet, int)
{
    if (packet)
        static_cast<SBinaryPacketFields*>(packet)->ReturnPacket();
}

void CMessagingProtocolManagement::ResendMissingStreamPackets(CMessagingConnnectionContext* context,
                                                              const SMissingPacketsReport& report)
{
    CFunctionSwitch fs("MPM::RMSP");
    if (!context || !m_psmStreaming || report.m_uiMissingCount == 0)
        return;
    SStreamSource source;
    source.m_iDeviceID = static_cast<int>(report.m_uiDeviceID);
    source.m_esctChannelType = static_cast<ESourceChannelType>(report.m_uiChannelType);
    source.m_iChannelIndex = static_cast<int>(report.m_uiChannelIndex);
    CStickyScope streamScope;
    CMediaStream* stream = m_psmStreaming->GetMediaStream(source, streamScope);
    if (!stream)
        return;
    // One monitor cannot keep the sending thread busy: its resends of a second are bounded.
    // A request is answered with its newest packets, as many as the stream resends at once
    // and the allowance leaves.
    unsigned int wanted = std::min(report.m_uiMissingCount, CMediaStream::MAX_RESENT_PER_REQUEST);
    // The allowance is taken before the sends and the unused part is returned after them. Two
    // requests handled at the same time therefore cannot both spend the same remainder.
    int allowed = TakeResendAllowance(context->GetIndex(), static_cast<int>(wanted));
    if (allowed <= 0)
        return;
    // Skips the oldest missing packets when fewer are allowed than asked for. With first index
    // 100, 50 missing and 20 allowed, the start is 100 + 30 = 130 and packets 130 to 149 are
    // tried.
    unsigned int first = report.m_uiFirstMissingIndex + (report.m_uiMissingCount - static_cast<unsigned int>(allowed));
    int sent = stream->SendStoredPackets(first, static_cast<unsigned int>(allowed), context);
    // Packets that were not sent do not count against this second: 20 allowed and 15 sent gives 5
    // back.
    ReturnResendAllowance(context->GetIndex(), allowed - sent);
    if (sent > 0 && LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Resending missing packets");
        record.AddParameter(L"Device ID", source.m_iDeviceID);
        record.AddParameter(L"ChType", static_cast<int>(source.m_esctChannelType));
        record.AddParameter(L"ChIndex", source.m_iChannelIndex);
        record.AddParameter(L"Start", report.m_uiFirstMissingIndex);
        record.AddParameter(L"Items", report.m_uiMissingCount);
        record.AddParameter(L"Sent", sent);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

// Sends a packet from the reserved map once more on one connection. The work has two halves: under
// the pool lock and then the packet's lock it finds the packet and claims a pending send, and with
// both released it sends. The claimed send is what keeps the packet from being finished or reused
// in between. False before the claim leaves the packet as it was.
bool CMessagingProtocolManagement::ResendKeptMediaPacket(const SMediaPacket& media,
                                                         CMessagingConnnectionContext* context)
{
    if (!context || m_bShuttingDown.load())
        return false;
    SMediaPacketTimeID id;
    if (!GetMediaPacketTimeID(media, id))
        return false;
    SBinaryPacketFields* packet = nullptr;
    {
        // The reserved map decides whether the packet is still kept; while its entry is there
        // and its status is "Send Res." or "Reserved" its bytes are that packet's.
        CMutexProtection lock(m_mePoolExclusion, WAIT_FOREVER);
        if (!m_prpmReservedPackets)
            return false;
        CReservedPacketsMap::iterator entry = m_prpmReservedPackets->find(id);
        if (entry == m_prpmReservedPackets->end())
            return false;
        SBinaryPacketFields* kept = entry->second;
        CMutexProtection packetLock(kept->m_meExclusion, WAIT_FOREVER);
        // The time key alone is not enough: the device and packet index must match too, and there
        // must be bytes, or a different packet would go out in answer to the request.
        if (kept->m_uiDeviceID != static_cast<unsigned int>(media.m_iDeviceID) ||
            kept->m_uiPacketIndex != media.m_uiPacketIndex || !kept->m_pPacketPtr || kept->m_iPacketLength <= 0)
            return false;
        // Read once here; each change below is a compare and exchange against this value, because
        // completions lower the count without taking the locks held here.
        int state = kept->m_iPendingTransports.load();
        if (kept->m_bpsStatus == BPS_RESERVED)
        {
            // Sent and idle: one more send, kept again afterwards.
            if (state != 0 || !kept->m_iPendingTransports.compare_exchange_strong(state, 1))
                return false;
            // The status has to leave "Reserved" while the claim is held under the lock. The
            // completion then acts on "Send Res." and puts the packet back among the kept ones.
            kept->m_bpsStatus = BPS_SEND_RESERVE;
        }
        else if (kept->m_bpsStatus == BPS_SEND_RESERVE)
        {
            // Still with other transports: one more joins them, unless the last is finishing.
            for (;;)
            {
                // Count and flags share one atomic value. A count of zero or a set flag means the
                // last completion is under way or the packet is being taken back, and a send that
                // joined now would use bytes about to go.
                if ((state & SBinaryPacketFields::PENDING_COUNT_MASK) == 0 ||
                    (state & (SBinaryPacketFields::PENDING_COMPLETING | SBinaryPacketFields::PENDING_RECLAIMED)))
                    return false;
                // Adding 1 touches the count only: with two transports pending it goes from 2 to
                // 3, and the packet lasts until this send is done as well. If another thread
                // changed the value first, state is reloaded and both tests run again.
                if (kept->m_iPendingTransports.compare_exchange_weak(state, state + 1))
                    break;
            }
        }
        else
            return false;
        kept->m_bSending = true;
        packet = kept;
    }
    // The send happens with no lock held; the connection completes the packet once.
    if (!context->IsAvailableForDeviceDatagrams())
    {
        // The send was already claimed, so giving up still has to complete it. Otherwise the count
        // would stay raised and the packet would never become idle.
        packet->HandleTransportDone(packet->m_pPacketPtr, 0, CMonitorChannel::PACKET_DROPPED_RESULT);
        return false;
    }
    return context->SendPacketWithHandler(packet, packet, false);
}

// Numbers the seconds by which resends are limited. The raw value is divided by 1,000,000,000, so
// 2,500,000,000 falls in second 2. If a clock function has been set, it is used in place of the
// timer.
long long CMessagingProtocolManagement::CurrentResendSecond() const
{
    CPreciseTimer::PFN_RawClock clock = m_pfnResendClock.load();
    unsigned long long raw = clock ? clock() : CPreciseTimer::GetCurrentRawTime();
    return static_cast<long long>(raw / 1000000000ULL);
}

// Grants up to wanted resends to one connection from its budget for the current second, and
// returns how many it may send, possibly 0. The budget is a fixed window: it starts afresh when
// the second changes, so nothing unused carries over. What is granted counts as used at once.
int CMessagingProtocolManagement::TakeResendAllowance(int contextIndex, int wanted)
{
    if (wanted <= 0)
        return 0;
    long long second = CurrentResendSecond();
    bool warn = false;
    int allowed;
    {
        CMutexProtection lock(m_meResendAllowance, WAIT_FOREVER);
        // Keeps the map from growing with each connection ever seen. Entries of the current second
        // stay even above 256, since dropping one would hand its connection a fresh budget.
        if (m_mapResendAllowance.size() > 256)
        {
            // Connections that asked nothing this second are forgotten.
            for (std::map<int, SResendAllowance>::iterator entry = m_mapResendAllowance.begin();
                 entry != m_mapResendAllowance.end();)
                entry = entry->second.m_llSecond != second ? m_mapResendAllowance.erase(entry) : std::next(entry);
        }
        SResendAllowance& allowance = m_mapResendAllowance[contextIndex];
        if (allowance.m_llSecond != second)
        {
            allowance.m_llSecond = second;
            allowance.m_iUsed = 0;
            allowance.m_bWarned = false;
        }
        // If 10 are left in this second and 25 are wanted, 10 are granted; the next request gets
        // 0. m_iUsed therefore never passes the limit, and the difference never turns negative.
        allowed = std::min(wanted, MAX_RESENT_PACKETS_PER_SECOND - allowance.m_iUsed);
        allowance.m_iUsed += allowed;
        if (allowed < wanted && !allowance.m_bWarned)
        {
            // One warning per connection and second. It is only noted here and written after the
            // lock is released, so that logging does not hold up other connections.
            allowance.m_bWarned = true;
            warn = true;
        }
    }
    if (warn && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Missing packets resend limit reached");
        record.AddParameter(L"index", contextIndex);
        record.AddParameter(L"Limit", MAX_RESENT_PACKETS_PER_SECOND);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return allowed;
}

// Undoes the part of a grant that was not sent. A grant from an earlier second is not credited,
// because the next TakeResendAllowance starts that connection at zero anyway, and a credit now
// would belong to the wrong window.
void CMessagingProtocolManagement::ReturnResendAllowance(int contextIndex, int unused)
{
    if (unused <= 0)
        return;
    CMutexProtection lock(m_meResendAllowance, WAIT_FOREVER);
    std::map<int, SResendAllowance>::iterator entry = m_mapResendAllowance.find(contextIndex);
    if (entry != m_mapResendAllowance.end() && entry->second.m_llSecond == CurrentResendSecond())
        entry->second.m_iUsed = std::max(0, entry->second.m_iUsed - unused);
}

// ---- Media loss measures ----

void CMessagingProtocolManagement::HandleMediaPackesLoss(int lostPackets, bool first, bool second, bool third)
{
    // The three flags are independent: one call may raise several of the event counters, or none,
    // while the lost packets are added in any case.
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
    // The four values are read one after another, not as one snapshot, so a loss reported
    // meanwhile may show in some of them and not yet in the others.
    lostPackets = m_iLostMediaPackets.load();
    first = m_iLossEvents[0].load();
    second = m_iLossEvents[1].load();
    third = m_iLossEvents[2].load();
}

// Adds the resend figures of a device's streaming video channels to a, b and c. The sums are not
// cleared here, so the caller sets the start values and can add up several devices. Channels
// without a stream are passed over.
void CMessagingProtocolManagement::GetVideoResendStats(const CCaptureDeviceStatus& status, unsigned int& a,
                                                       unsigned int& b, unsigned int& c, bool adapt)
{
    if (!m_psmStreaming)
        return;
    for (size_t index = 0; index < status.m_vVideoChannels.size(); ++index)
    {
        if (!status.IsVideoChannelStreaming(static_cast<int>(index)))
            continue;
        SStreamSource source;
        source.m_iDeviceID = status.m_iDeviceID;
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        source.m_iChannelIndex = static_cast<int>(index);
        CStickyScope streamScope;
        CMediaStream* stream = m_psmStreaming->GetMediaStream(source, streamScope);
        if (!stream)
            continue;
        CStreamTargetsVector targets;
        stream->GetStreamTargets(targets);
        int local = 0;
        int remote = 0;
        int guest = 0;
        targets.CountTargets(local, remote, guest);
        // Resends concern only targets reached over a connection, so a stream with local targets
        // alone adds nothing to the sums. With adapt set it is still asked for its figures,
        // because the flag is handed on to the stream; the results are then dropped.
        bool counted = remote + guest > 0;
        if (!counted && !adapt)
            continue;
        unsigned int x = 0;
        unsigned int y = 0;
        unsigned int z = 0;
        stream->GetResendingStats(x, y, z, adapt);
        if (counted)
        {
            a += x;
            b += y;
            c += z;
        }
    }
}

// Estimates packets per second from the device's status, by a different rule for each type of
// stream. 0 means that no estimate is possible: the device has no status or the type is not
// handled.
int CMessagingProtocolManagement::EstimatePacketRate(const SStreamSource& source)
{
    CCaptureDeviceStatus status;
    if (!GetDeviceStatus(source.m_iDeviceID, status))
        return 0;
    int index = source.m_iChannelIndex;
    switch (source.m_esctChannelType)
    {
    case SCT_VIDEO_STREAM:
        // The shift by 13 divides by 8192. At 30 frames and a bit rate of 2,000,000 the result is
        // 30 + 244 = 274. The frame rate is added so that a stream of small frames still counts at
        // least one packet for each frame.
        return status.GetVideoFrameRate(index, EMSD_BROADCAST) + (status.GetVideoBitrate(index, EMSD_BROADCAST) >> 13);
    case SCT_AUDIO_STREAM:
        // One packet for each 1024 samples, rounded down: 48000 gives 46, and a rate below 1024
        // gives 0.
        return status.GetAudioChannelSampleRate(index) >> 10;
    case SCT_SERIAL_PORT_STREAM:
    {
        // Also keeps the division below from dividing by zero.
        if (status.m_iMaxPacketSize <= 0)
            return MIN_SERIAL_PACKET_RATE;
        // Baud rate over the bits of a full packet, computed in 64 bits so that eight times the
        // packet size cannot overflow. With packets of 1000 bytes, 115200 baud gives 14, while
        // 9600 gives 1 and is raised to the minimum of 10.
        long long rate = static_cast<long long>(status.GetSerialPortBaudRate(index)) /
                         (8LL * static_cast<long long>(status.m_iMaxPacketSize));
        return static_cast<int>(std::max<long long>(rate, MIN_SERIAL_PACKET_RATE));
    }
    default:
        return 0;
    }
}

// Tolerates a hub without a monitor channels map by answering null, just as for an unknown
// identifier, so callers need only one test. The scope must outlive the use of the channel.
CMonitorChannel* CMessagingProtocolManagement::FindMonitorChannel(unsigned int id, CStickyScope& scope)
{
    return m_pmcmMonitorChannels ? m_pmcmMonitorChannels->FindMonitorChannel(id, scope) : nullptr;
}

// The common last step of the forwarding methods: one packet, one monitor, one completion. The
// channel must not be null, since the send would then return without completing the packet.
void CMessagingProtocolManagement::SendOnceToMonitor(CMonitorChannel* channel, SBinaryPacketFields& packet,
                                                     bool& release)
{
    packet.m_bSending = true;
    packet.m_iPendingTransports = 1;
    SetPoolStatus(&packet, BPS_SEND_ONCE);
    // The packet now belongs to the send. It may be completed before the call below returns, so
    // neither this method nor its caller should release it or rely on it afterwards.
    release = false;
    SendDevicePacketToMonitor(channel, &packet);
}

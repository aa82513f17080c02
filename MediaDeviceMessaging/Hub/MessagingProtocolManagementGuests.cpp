// Guest viewers of live device streams: stream identifiers, guest channels and the SDP of
// their tracks.

#include "Hub/MessagingProtocolManagement.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/GuestBatchLease.h"
#include "Network/ConnectionInterfaces.h"
#include "Network/DatagramBatch.h"
#include "Network/SocketRef.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextFormat.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Security/DEREncoding.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Streaming/MediaStream.h"
#include "Connections/StreamSource.h"
#include "Streaming/StreamTargetsVector.h"
#include "Wire/MediaPacket.h"
#include "Wire/H264NalUnits.h"
#include "Wire/RTMPPacket.h"

namespace
{

// Reads the value of a part that runs up to the next '_' or the end: its length must be
// 1..limit; digits at its start count, anything after them is ignored.
bool ReadPartValue(const char* text, int length, int& position, int limit, long& value)
{
    int start = position;
    while (position < length && text[position] != '_')
        ++position;
    int size = position - start;
    if (size < 1 || size > limit)
        return false;
    value = 0;
    for (int i = start; i < position && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return true;
}

bool StartsWith(const char* text, int length, int position, const char* prefix)
{
    int size = static_cast<int>(std::strlen(prefix));
    return length - position >= size && std::memcmp(text + position, prefix, size) == 0;
}

const int AUDIO_PAYLOAD_TYPE = 96;
const int VIDEO_PAYLOAD_TYPE = 97;
const int AUDIO_TRACK = 1;
const int VIDEO_TRACK = 2;

void LogDeviceWarning(IXMLLogger* logger, const wchar_t* text, int device, const wchar_t* name, int value)
{
    if (!logger || logger->GetLowestLoggerServerity() > IBaseLogger::SEV_WARNING)
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Device ID", device);
    if (name)
        record.AddParameter(name, value);
    record.Send(logger, IBaseLogger::SEV_WARNING);
}

} // namespace

bool CMessagingProtocolManagement::ParseStringStreamIdentifier(const char* text, int length,
                                                               SStreamStringParameters& out)
{
    if (length == 0)
        return true;
    if (!text || length < 0)
        return false;
    int position = 0;
    while (position < length)
    {
        long value = 0;
        if (StartsWith(text, length, position, "device_"))
        {
            position += 7;
            if (!ReadPartValue(text, length, position, 10, value))
                return false;
            out.m_iDeviceID = static_cast<int>(value);
        }
        else if (StartsWith(text, length, position, "camera_"))
        {
            position += 7;
            if (!ReadPartValue(text, length, position, 9, value))
                return false;
            out.m_iVideoChannelIndex = static_cast<int>(value) - 1;
        }
        else if (StartsWith(text, length, position, "mic_"))
        {
            position += 4;
            if (!ReadPartValue(text, length, position, 9, value))
                return false;
            out.m_iAudioChannelIndex = static_cast<int>(value) - 1;
        }
        else if (StartsWith(text, length, position, "no_"))
        {
            position += 3;
            int start = position;
            while (position < length && text[position] != '_')
                ++position;
            if (position - start < 9 || std::memcmp(text + start, "multicast", 9) != 0)
                return false;
            out.m_bMulticastAllowed = false;
        }
        else if (StartsWith(text, length, position, "tcp") || StartsWith(text, length, position, "udp"))
        {
            bool tcp = text[position] == 't';
            position += 3;
            if (position < length && text[position] != '_')
                return false;
            out.m_eTransport = tcp ? ETLP_TCP : ETLP_UDP;
        }
        else
            return false;
        if (position < length)
            ++position; // the '_' that ended the part
    }
    return true;
}

// ---- Guest channels ----

int CMessagingProtocolManagement::AttachGuestMonitor(CMessagingConnnectionContext& context,
                                                     const std::string& identifier, CGuestMonitorChannel** out,
                                                     CStickyScope& scope)
{
    CFunctionSwitch fs("MPM::AGM");
    if (out)
        *out = nullptr;
    SStreamStringParameters parameters;
    if (!ParseStringStreamIdentifier(identifier.c_str(), static_cast<int>(identifier.size()), parameters) ||
        parameters.m_iDeviceID <= 0 || (parameters.m_iVideoChannelIndex < 0 && parameters.m_iAudioChannelIndex < 0))
        return 1;
    if (!context.IsDeviceAccessSufficient(parameters.m_iDeviceID, EDAL_LEVEL_PASSIVE))
        return 2;
    CCaptureDeviceConfiguration configuration;
    if (!GetDeviceConfig(parameters.m_iDeviceID, configuration) ||
        parameters.m_iVideoChannelIndex >= configuration.m_iNumVideoChannels ||
        parameters.m_iAudioChannelIndex >= configuration.m_iNumAudioChannels || !m_pgmcmGuestChannels)
        return 1;

    CGuestMonitorChannel* channel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
    scope.Assign(channel);
    channel->m_iDeviceID = parameters.m_iDeviceID;
    channel->m_iVideoChannelIndex = parameters.m_iVideoChannelIndex;
    channel->m_iAudioChannelIndex = parameters.m_iAudioChannelIndex;
    channel->m_bMulticastAllowed = parameters.m_bMulticastAllowed;
    channel->SetTransportLayerProtocol(parameters.m_eTransport);
    channel->m_pxlLogger = m_pxlLogger;

    context.SetGuestMonitorChannelID(AddGuestMonitorChannel(channel));
    context.SetGuestStreaming(false);
    context.SetReliableSendingBuffer(channel->GetReliableSendingBuffer());
    channel->SetConnectionContext(&context);
    channel->m_sIdentifier = identifier;
    ++channel->m_iUseCount;
    if (out)
        *out = channel;
    return 0;
}

unsigned int CMessagingProtocolManagement::AddGuestMonitorChannel(CGuestMonitorChannel* channel)
{
    if (!channel || !m_pgmcmGuestChannels)
        return 0;
    channel->m_iGuestState = CGuestMonitorChannel::EGS_ATTACHED;
    CCaptureDeviceStatus status;
    if (GetDeviceStatus(channel->m_iDeviceID, status))
    {
        if (channel->m_iVideoChannelIndex >= 0)
        {
            int rate = status.GetVideoFrameRate(channel->m_iVideoChannelIndex, EMSD_BROADCAST);
            if (rate <= 0)
                LogDeviceWarning(m_pxlLogger, L"Invalid video frame rate when adding guest monitor channel",
                                 channel->m_iDeviceID, L"Frame rate", rate);
            channel->SetVideoFrameRate(rate);
        }
        if (channel->m_iAudioChannelIndex >= 0)
        {
            int rate = status.GetAudioChannelSampleRate(channel->m_iAudioChannelIndex);
            if (rate <= 0)
                LogDeviceWarning(m_pxlLogger, L"Invalid audio sample rate when adding guest monitor channel",
                                 channel->m_iDeviceID, L"Sample rate", rate);
            channel->SetAudioSampleRate(rate);
        }
    }
    else
        LogDeviceWarning(m_pxlLogger, L"No device status when adding guest monitor channel", channel->m_iDeviceID,
                         nullptr, 0);
    return m_pgmcmGuestChannels->AddChannel(channel);
}

// ---- SDP ----

bool CMessagingProtocolManagement::AddGuestSDPHeader(CGuestMonitorChannel* channel, std::string& sdp)
{
    if (!channel)
        return false;
    CStickyScope scope;
    CMessagingConnnectionContext* context = channel->GetConnectionContext(scope);
    if (!context)
        return false;
    std::string url = context->GetHTTPRequestURL();
    std::string control = url.empty() || !mu::IsPrintableText(url) ? std::string() : "a=control:" + url + "\r\n";
    sdp = mu::Format("v=0\r\no=- %d %d IN IP4 %s\r\ns=VUZ\r\nt=0 0\r\na=range:npt=now-\r\n"
                     "a=isma-compliance:2,2.0,2\r\n%s",
                     static_cast<int>(channel->GetIdentifier()), GetVUZVersionNumber(), context->GetLocalAddress().c_str(),
                     control.c_str());
    return true;
}

namespace
{

// The message stream an RTMP guest plays on.
unsigned int RTMPMessageStream(const CGuestMonitorChannel* channel)
{
    return channel->m_iRTMPMessageStreamID > 0 ? static_cast<unsigned int>(channel->m_iRTMPMessageStreamID) : 1u;
}

// An RTMP message of the whole message: the header, then the body in pieces of the chunk
// size, each later piece behind its one-byte continuation header.
std::string ChunkRTMPMessage(const unsigned char* header, int headerLength, const std::string& body,
                             unsigned int chunkSize, unsigned char chunkStream)
{
    std::string message(reinterpret_cast<const char*>(header), static_cast<size_t>(headerLength));
    if (chunkSize == 0)
        chunkSize = 128;
    const char continuation = static_cast<char>(0xC0 | (chunkStream & 0x3F));
    for (size_t done = 0; done < body.size(); done += chunkSize)
    {
        if (done > 0)
            message.push_back(continuation);
        message.append(body, done, std::min(static_cast<size_t>(chunkSize), body.size() - done));
    }
    return message;
}

// The AAC or AVC sequence header of an RTMP or HTTP-FLV guest, straight to its connection.
bool SendGuestSequenceHeader(CGuestMonitorChannel* channel, bool video, unsigned timestamp, const unsigned char* header,
                             int size)
{
    CStickyScope scope;
    CMessagingConnnectionContext* context = channel->GetConnectionContext(scope);
    if (!context || !header || size < 1)
        return false;
    unsigned int dataSize = static_cast<unsigned int>(size + (video ? 5 : 2));
    const unsigned char body[5] = {static_cast<unsigned char>(video ? 0x17 : 0xAF), 0, 0, 0, 0};
    std::string first;
    unsigned char start[16];
    int startLength = 0;
    bool rtmp = channel->GetStreamFormat() == CGuestMonitorChannel::EMSF_RTMP;
    if (rtmp)
    {
        SRTMPPacket packet(static_cast<unsigned char>(video ? 4 : 5), timestamp, dataSize, video ? 9u : 8u,
                           RTMPMessageStream(channel));
        startLength = packet.WriteHeader(start);
    }
    else
    {
        start[0] = static_cast<unsigned char>(video ? 9 : 8);
        start[1] = static_cast<unsigned char>(dataSize >> 16);
        start[2] = static_cast<unsigned char>(dataSize >> 8);
        start[3] = static_cast<unsigned char>(dataSize);
        start[4] = static_cast<unsigned char>(timestamp >> 16);
        start[5] = static_cast<unsigned char>(timestamp >> 8);
        start[6] = static_cast<unsigned char>(timestamp);
        start[7] = static_cast<unsigned char>(timestamp >> 24);
        start[8] = start[9] = start[10] = 0;
        startLength = 11;
    }
    first.append(reinterpret_cast<const char*>(start), static_cast<size_t>(startLength));
    first.append(reinterpret_cast<const char*>(body), video ? 5u : 2u);
    std::string rest(reinterpret_cast<const char*>(header), static_cast<size_t>(size));
    if (!rtmp)
    {
        unsigned int previous = dataSize + 11;
        const char tail[4] = {static_cast<char>(previous >> 24), static_cast<char>(previous >> 16),
                              static_cast<char>(previous >> 8), static_cast<char>(previous)};
        rest.append(tail, 4);
    }
    // One write of the whole message: a refused one leaves the connection no header whose
    // payload does not follow.
    std::string message;
    if (rtmp)
        message = ChunkRTMPMessage(start, startLength, first.substr(static_cast<size_t>(startLength)) + rest,
                                   context->GetRTMPOutChunkSize(), static_cast<unsigned char>(video ? 4 : 5));
    else
        message = first + rest;
    if (!context->SendMessage(message.data(), static_cast<int>(message.size()), nullptr))
        return false;
    channel->SetLastMediaDataLength(size + (video ? 5 : 2));
    return true;
}

} // namespace

bool CMessagingProtocolManagement::SendGuestMP4AudioHeader(CGuestMonitorChannel* channel, unsigned timestamp,
                                                           std::string& sdp)
{
    CFunctionSwitch fs("MPM::SGMAH");
    if (!channel)
        return false;
    if (channel->m_iAudioChannelIndex < 0)
        return true;
    SStreamSource source;
    source.m_iDeviceID = channel->m_iDeviceID;
    source.m_esctChannelType = SCT_AUDIO_STREAM;
    source.m_iChannelIndex = channel->m_iAudioChannelIndex;
    // G.711 and PCM in FLV have no sequence header.
    if (channel->GetStreamFormat() != CGuestMonitorChannel::EMSF_RTSP && channel->m_ucFLVAudioFlags != 0xAF)
        return true;
    CMemBlockPtr header;
    int size = GetGuestStreamHeader(source, header);
    if (size < 1)
        return false;
    if (channel->GetStreamFormat() != CGuestMonitorChannel::EMSF_RTSP)
        return SendGuestSequenceHeader(channel, false, timestamp, header.GetData(), size);
    CCaptureDeviceStatus status;
    if (!GetDeviceStatus(channel->m_iDeviceID, status))
        return false;
    CStickyScope scope;
    CMessagingConnnectionContext* context = channel->GetConnectionContext(scope);
    if (!context || !m_pgmcmGuestChannels)
        return false;
    std::string remote = context->GetReliableRemoteAddress();
    // The number of the section's "m=" line; the RTP socket of the track is bound at SETUP.
    int port = m_pgmcmGuestChannels->GetUDPPort();
    const unsigned char* bytes = static_cast<const unsigned char*>(header.GetData());
    std::string config = size >= 2 ? mu::Format("%02X%02X", bytes[0], bytes[1]) : mu::Format("%02X", bytes[0]);
    sdp += mu::Format("m=audio %d RTP/AVP %d\r\nc=IN IP4 %s\r\nb=AS:%d\r\na=rtpmap:%d mpeg4-generic/%d/%d\r\n"
                      "a=fmtp:%d profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
                      "config=%s\r\na=mpeg4-esid:101\r\na=control:trackID=%d\r\n",
                      port, AUDIO_PAYLOAD_TYPE, remote.c_str(), status.GetAudioBitrate(channel->m_iAudioChannelIndex) / 1000,
                      AUDIO_PAYLOAD_TYPE, channel->GetAudioRTPFrequency(),
                      status.GetNumberOfAudioSubChannels(channel->m_iAudioChannelIndex), AUDIO_PAYLOAD_TYPE,
                      config.c_str(), AUDIO_TRACK);
    channel->SetLastMediaDataLength(size + 2);
    return true;
}

bool CMessagingProtocolManagement::SendGuestMP4VideoHeader(CGuestMonitorChannel* channel, unsigned timestamp,
                                                           std::string& sdp)
{
    CFunctionSwitch fs("MPM::SGMVH");
    if (!channel)
        return false;
    if (channel->m_iVideoChannelIndex < 0)
        return true;
    SStreamSource source;
    source.m_iDeviceID = channel->m_iDeviceID;
    source.m_esctChannelType = SCT_VIDEO_STREAM;
    source.m_iChannelIndex = channel->m_iVideoChannelIndex;
    CMemBlockPtr header;
    int size = GetGuestStreamHeader(source, header);
    if (size >= 1 && channel->GetStreamFormat() != CGuestMonitorChannel::EMSF_RTSP)
        return SendGuestSequenceHeader(channel, true, timestamp, header.GetData(), size);
    // An AVC configuration record with one SPS and one PPS, each length inside the record.
    const unsigned char* bytes = static_cast<const unsigned char*>(header.GetData());
    if (size < 8 || !bytes)
        return false;
    int spsLength = (bytes[6] << 8) | bytes[7];
    int ppsAt = 8 + spsLength;
    if (ppsAt + 3 > size)
        return false;
    int ppsLength = (bytes[ppsAt + 1] << 8) | bytes[ppsAt + 2];
    if (ppsAt + 3 + ppsLength > size)
        return false;
    CCaptureDeviceStatus status;
    if (!GetDeviceStatus(channel->m_iDeviceID, status))
        return false;
    CStickyScope scope;
    CMessagingConnnectionContext* context = channel->GetConnectionContext(scope);
    if (!context || !m_pgmcmGuestChannels)
        return false;
    std::string remote = context->GetReliableRemoteAddress();
    // The number of the section's "m=" line; the RTP socket of the track is bound at SETUP.
    int port = m_pgmcmGuestChannels->GetUDPPort();
    int index = channel->m_iVideoChannelIndex;
    int width = 0;
    int height = 0;
    status.GetVideoImageSize(index, EMSD_BROADCAST, width, height);
    std::string profile = mu::Format("%02X%02X%02X", bytes[1], bytes[2], bytes[3]);
    std::string sps = mu::Base64Encode(bytes + 8, static_cast<size_t>(spsLength));
    std::string pps = mu::Base64Encode(bytes + ppsAt + 3, static_cast<size_t>(ppsLength));
    sdp += mu::Format("m=video %d RTP/AVP %d\r\nc=IN IP4 %s\r\nb=AS:%d\r\na=framerate:%d\r\na=rtpmap:%d H264/%d\r\n"
                      "a=fmtp:%d packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s\r\n"
                      "a=mpeg4-esid:201\r\na=cliprect:0,0,%d,%d\r\na=framesize:%d %d-%d\r\na=control:trackID=%d\r\n",
                      port, VIDEO_PAYLOAD_TYPE, remote.c_str(), status.GetVideoBitrate(index, EMSD_BROADCAST) / 1000,
                      status.GetVideoRequestedFrameRate(index, EMSD_BROADCAST), VIDEO_PAYLOAD_TYPE,
                      channel->GetVideoRTPFrequency(), VIDEO_PAYLOAD_TYPE, profile.c_str(), sps.c_str(), pps.c_str(),
                      height, width, VIDEO_PAYLOAD_TYPE, width, height, VIDEO_TRACK);
    channel->SetLastMediaDataLength(size + 5);
    return true;
}

// ---- Guest media framing ----

namespace
{

const unsigned int FLAG_FIRST = 1;
const unsigned int FLAG_LAST = 2;
const unsigned int FLAG_KEY = 8;
const unsigned int FLAG_PARAMETER_SETS = 0x10;
// The largest RTP payload of one packet: larger NAL units go as FU-A fragments, on UDP and
// interleaved TCP alike.
const int MAX_RTP_PAYLOAD = 1400;
const int RTP_HEADER_SIZE = 12;
const int MAX_SENDING_FAILURES = 3;
const int MAX_PENDING_FAILURES = 3;

void PutBE16(unsigned char* out, unsigned int value)
{
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

void PutBE24(unsigned char* out, unsigned int value)
{
    out[0] = static_cast<unsigned char>(value >> 16);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value);
}

void PutBE32(unsigned char* out, unsigned int value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    PutBE24(out + 1, value);
}

// Writes the pieces as one block into the guest's sending ring. A full ring is counted; at
// the third failure in a row it is emptied (the media it held for this guest are lost, its
// answers stay) and the block is tried once more. An answer does not wait for the third.
bool WriteToSendingBuffer(CGuestMonitorChannel* channel, const char* data, int size, const wchar_t* failureText,
                          ESourceChannelType type, bool answer = false)
{
    bool written = channel->WriteSendingBlock(data, size, answer);
    if (!written)
    {
        channel->FlushSendingBuffer();
        written = channel->WriteSendingBlock(data, size, answer);
    }
    if (!written)
    {
        ++channel->m_iSendingAllocationFailures;
        if (LoggerWants(channel->m_pxlLogger, IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(failureText);
            record.AddParameter(L"Channel Type", static_cast<int>(type));
            record.AddParameter(L"Output", L"Sending Buffer");
            record.AddParameter(L"Sending allocation errors", channel->m_iSendingAllocationFailures);
            record.AddParameter(L"Available write size", channel->SendingBuffer()->GetAvailableSizeToWrite());
            record.AddParameter(L"Packet size", size);
            record.Send(channel->m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        if (!answer && channel->m_iSendingAllocationFailures < MAX_SENDING_FAILURES)
            return false;
        // What waits for this guest alone is dropped; the connection keeps its framing.
        channel->DropQueuedSendingBlocks();
        if (!channel->WriteSendingBlock(data, size, answer))
            return false;
    }
    channel->m_iSendingAllocationFailures = 0;
    return true;
}

bool WriteToSendingBuffer(CGuestMonitorChannel* channel, const std::string& bytes, const wchar_t* failureText,
                          ESourceChannelType type, bool answer = false)
{
    return WriteToSendingBuffer(channel, bytes.data(), static_cast<int>(bytes.size()), failureText, type, answer);
}

// The RTP packets of one device packet as every guest in step with the stream gets them, built
// once for all of them: each packet's header without its sequence number, and its body (the
// prefix and the payload) in the bodies the batch's datagrams point into. The guest state they
// were built from and the state they leave.
struct SRTPPlan
{
    struct SPacket
    {
        unsigned char m_aHeader[12];
        size_t m_uiBody;
        int m_iBodyLength;
    };
    bool m_bBuilt = false;
    int m_iFrequency = 0;
    bool m_bUnitOpen = false;
    unsigned char m_ucNalHeader = 0;
    bool m_bUnitOpenAfter = false;
    unsigned char m_ucNalHeaderAfter = 0;
    std::vector<SPacket> m_vPackets;
    std::string* m_pBodies = nullptr;
};

// The RTP packets of one track of an RTSP guest; with a plan, the packets go into it instead
// (no sequence number is taken).
class CRTPWriter
{
public:
    CRTPWriter(CGuestMonitorChannel* channel, ESourceChannelType type, const SMediaPacket& media, IPacketsSender* sender,
               SRTPPlan* plan = nullptr)
        : m_pChannel(channel), m_eType(type), m_pSender(sender), m_pPlan(plan)
    {
        bool video = type == SCT_VIDEO_STREAM || type == SCT_PLAYBACK_VIDEO_STREAM;
        m_iTrack = video ? 0 : 1;
        m_ucPayloadType = static_cast<unsigned char>(video ? VIDEO_PAYLOAD_TYPE : AUDIO_PAYLOAD_TYPE);
        double ticks = static_cast<double>(media.m_ullTimestamp) * channel->GetRTPFrequency(type) * 0.000001;
        m_uiTimestamp = static_cast<unsigned int>(static_cast<unsigned long long>(ticks));
        m_uiSSRC = static_cast<unsigned int>(media.m_iDeviceID);
    }

    // One RTP packet of the prefix bytes and the payload.
    bool Send(const unsigned char* prefix, int prefixLength, const unsigned char* payload, int length, bool marker)
    {
        if (m_pPlan)
        {
            SRTPPlan::SPacket packet;
            unsigned char* out = packet.m_aHeader;
            out[0] = 0x80;
            out[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | m_ucPayloadType);
            PutBE16(out + 2, 0);
            PutBE32(out + 4, m_uiTimestamp);
            PutBE32(out + 8, m_uiSSRC);
            std::string& bodies = *m_pPlan->m_pBodies;
            packet.m_uiBody = bodies.size();
            packet.m_iBodyLength = prefixLength + length;
            bodies.append(reinterpret_cast<const char*>(prefix), static_cast<size_t>(prefixLength));
            bodies.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
            m_pPlan->m_vPackets.push_back(packet);
            return true;
        }
        std::string packet;
        bool tcp = !m_pSender;
        packet.resize(static_cast<size_t>((tcp ? 4 : 0) + RTP_HEADER_SIZE + prefixLength + length));
        unsigned char* out = reinterpret_cast<unsigned char*>(&packet[0]);
        if (tcp)
        {
            out[0] = '$';
            out[1] = static_cast<unsigned char>(m_pChannel->GetInterleaveIndex(m_eType));
            PutBE16(out + 2, static_cast<unsigned int>(RTP_HEADER_SIZE + prefixLength + length));
            out += 4;
        }
        out[0] = 0x80;
        out[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | m_ucPayloadType);
        PutBE16(out + 2, m_pChannel->m_ausRTPSequence[m_iTrack]++);
        PutBE32(out + 4, m_uiTimestamp);
        PutBE32(out + 8, m_uiSSRC);
        if (prefixLength > 0)
            std::memcpy(out + RTP_HEADER_SIZE, prefix, static_cast<size_t>(prefixLength));
        if (length > 0)
            std::memcpy(out + RTP_HEADER_SIZE + prefixLength, payload, static_cast<size_t>(length));
        if (tcp)
            return WriteToSendingBuffer(m_pChannel, packet, L"Cannot write RTP TCP block", m_eType);
        return m_pSender->Send(packet.data(), static_cast<int>(packet.size()), nullptr, nullptr) > 0;
    }

    // A piece of a NAL unit: the whole unit (start and end) as one packet when it fits, else
    // FU-A fragments; start marks the piece that begins the unit (its header byte is given
    // apart from the data), end the piece that ends it.
    bool SendNal(unsigned char header, const unsigned char* data, int length, bool start, bool end, bool marker)
    {
        if (start && end && length + 1 <= MAX_RTP_PAYLOAD)
            return Send(&header, 1, data, length, marker);
        int offset = 0;
        do
        {
            int piece = std::min(length - offset, MAX_RTP_PAYLOAD - 2);
            bool first = start && offset == 0;
            bool last = end && offset + piece == length;
            unsigned char fu[2] = {static_cast<unsigned char>((header & 0xE0) | 28),
                                   static_cast<unsigned char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (header & 0x1F))};
            // The rest of a unit that lost a fragment is of no use to the player.
            if (!Send(fu, 2, data + offset, piece, last && marker))
                return false;
            offset += piece;
        } while (offset < length);
        return true;
    }

    // An AAC frame without its ADTS header.
    bool SendAAC(const unsigned char* data, int length)
    {
        unsigned char au[4] = {0x00, 0x10, 0, 0};
        PutBE16(au + 2, static_cast<unsigned int>(length) << 3);
        return Send(au, 4, data, length, true);
    }

private:
    CGuestMonitorChannel* m_pChannel;
    ESourceChannelType m_eType;
    IPacketsSender* m_pSender;
    SRTPPlan* m_pPlan;
    int m_iTrack;
    unsigned char m_ucPayloadType;
    unsigned int m_uiTimestamp;
    unsigned int m_uiSSRC;
};

// The NAL units of a decoder configuration record's one SPS and one PPS.
bool ReadParameterSets(const CMemBlockPtr& record, int size, const unsigned char*& sps, int& spsLength,
                       const unsigned char*& pps, int& ppsLength)
{
    const unsigned char* bytes = record.GetData();
    if (!bytes || size < 8)
        return false;
    spsLength = (bytes[6] << 8) | bytes[7];
    int ppsAt = 8 + spsLength;
    if (spsLength < 1 || ppsAt + 3 > size)
        return false;
    ppsLength = (bytes[ppsAt + 1] << 8) | bytes[ppsAt + 2];
    if (ppsLength < 1 || ppsAt + 3 + ppsLength > size)
        return false;
    sps = bytes + 8;
    pps = bytes + ppsAt + 3;
    return true;
}

// The SPS and PPS of the guest's video stream, from the header the guest distribution last
// copied (kept in the record); false when there is none.
struct SParameterSets
{
    CMemBlockPtr m_record;
    const unsigned char* m_pSPS = nullptr;
    int m_iSPSLength = 0;
    const unsigned char* m_pPPS = nullptr;
    int m_iPPSLength = 0;
};

bool GuestParameterSets(CMessagingProtocolManagement& hub, int device, const CGuestMonitorChannel* channel,
                        SParameterSets& sets)
{
    SStreamSource source;
    source.m_iDeviceID = device;
    source.m_esctChannelType = SCT_VIDEO_STREAM;
    source.m_iChannelIndex = channel->m_iVideoChannelIndex;
    int size = hub.GetGuestStreamHeader(source, sets.m_record);
    return ReadParameterSets(sets.m_record, size, sets.m_pSPS, sets.m_iSPSLength, sets.m_pPPS, sets.m_iPPSLength);
}

bool IsVideo(ESourceChannelType type)
{
    return type == SCT_VIDEO_STREAM || type == SCT_PLAYBACK_VIDEO_STREAM;
}

bool IsAudio(ESourceChannelType type)
{
    return type == SCT_AUDIO_STREAM || type == SCT_PLAYBACK_AUDIO_STREAM;
}

const unsigned long WAIT_FOREVER_MS = 0xFFFFFFFFUL;

// The offset of the next 00 00 01 at or after from, or -1 (the RTP over UDP path scans each
// device packet as it comes, pieces of units included).
int FindStartCode(const unsigned char* data, int length, int from)
{
    for (int i = from; i + 2 < length; ++i)
    {
        if (data[i + 2] > 1)
        {
            i += 2;
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            return i;
    }
    return -1;
}

// One NAL unit of a device unit, where it lies in the unit's bytes.
struct SNalUnit
{
    const unsigned char* m_pData;
    int m_iLength;
    int Type() const { return m_iLength > 0 ? (m_pData[0] & 0x1F) : 0; }
};

// The NAL units of a device unit, split as the recording writers split them.
std::vector<SNalUnit> SplitNalUnits(const unsigned char* data, int length)
{
    std::vector<SNalUnit> units;
    for (const mu::SNalUnit& unit : mu::SplitH264NalUnits(data, length))
        units.push_back({data + unit.m_iOffset, unit.m_iLength});
    return units;
}

bool IsPictureUnit(int type)
{
    return type >= 1 && type <= 5;
}

bool IsParameterSetUnit(int type)
{
    return type == 7 || type == 8;
}

// What one video unit (one device unit, which may hold several NAL units) means to a guest.
struct SVideoUnitContent
{
    std::vector<SNalUnit> m_vUnits;
    bool m_bPicture = false;  // a slice of a picture
    bool m_bKeyPicture = false; // an IDR slice
    bool m_bOnlyParameterSets = true;
    // The units an FLV tag carries (slices and SEI), each with its 4-byte length.
    std::string m_sLengthPrefixed;

    void Read(const unsigned char* data, int length)
    {
        m_vUnits = SplitNalUnits(data, length);
        for (const SNalUnit& unit : m_vUnits)
        {
            int type = unit.Type();
            m_bPicture = m_bPicture || IsPictureUnit(type);
            m_bKeyPicture = m_bKeyPicture || type == 5;
            if (!IsParameterSetUnit(type))
                m_bOnlyParameterSets = false;
            if (IsPictureUnit(type) || type == 6)
            {
                unsigned char size[4];
                PutBE32(size, static_cast<unsigned int>(unit.m_iLength));
                m_sLengthPrefixed.append(reinterpret_cast<const char*>(size), 4);
                m_sLengthPrefixed.append(reinterpret_cast<const char*>(unit.m_pData), static_cast<size_t>(unit.m_iLength));
            }
        }
        if (m_vUnits.empty())
            m_bOnlyParameterSets = false;
    }
};

// RTP over UDP: the pieces of one device packet, FU-A for a unit that goes on in the next
// packet. The NAL header byte and whether a unit is open carry the unit under way from packet
// to packet.
void CutVideoPacket(CRTPWriter& rtp, const unsigned char* data, int length, bool first, bool last,
                    unsigned char& nalHeader, bool& unitOpen)
{
    int at = 0;
    bool open = false;
    if (first)
    {
        int code = FindStartCode(data, length, 0);
        if (code < 0 || code > 1)
            return;
        at = code + 3;
        if (at >= length)
            return;
        nalHeader = data[at];
        ++at;
        open = true;
    }
    else if (!unitOpen)
        return; // the unit's start was lost
    else
        open = true;
    bool starts = first;
    for (;;)
    {
        int next = FindStartCode(data, length, at);
        int end = next < 0 ? length : next;
        int pieceEnd = end;
        while (next >= 0 && pieceEnd > at && data[pieceEnd - 1] == 0)
            --pieceEnd;
        unsigned char header = nalHeader;
        bool ends = next >= 0 || last;
        int nalType = header & 0x1F;
        if (open && !IsParameterSetUnit(nalType))
            rtp.SendNal(header, data + at, pieceEnd - at, starts, ends, ends && next < 0 && IsPictureUnit(nalType));
        if (next < 0)
            break;
        at = next + 3;
        if (at >= length)
        {
            // The next unit's header byte is in the next packet: its start is lost.
            open = false;
            break;
        }
        nalHeader = data[at];
        ++at;
        starts = true;
        open = true;
    }
    unitOpen = open && !last;
}

// RTP for an RTSP guest: per device packet over UDP, per whole unit interleaved over TCP.
// Video starts at a key frame, with the stream's SPS and PPS sent in band before it; the
// parameter sets inside device units are not sent again.
void FrameRTSPGuestMedia(CMessagingProtocolManagement& hub, CGuestMonitorChannel* channel, const SMediaPacket& media,
                         const unsigned char* unit, int unitLength, bool complete, const SVideoUnitContent& content)
{
    ESourceChannelType type = media.m_sctChannelType;
    bool video = IsVideo(type);
    bool tcp = channel->GetTransportLayerProtocol() == ETLP_TCP;
    CStickyScope senderScope;
    IPacketsSender* sender = nullptr;
    if (!tcp)
    {
        sender = channel->GetPacketsSenderForChannel(type, senderScope);
        if (!sender)
        {
            if (LoggerWants(channel->m_pxlLogger, IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Missing guest monitor packets sender");
                record.AddParameter(L"Monitor ID", static_cast<int>(channel->GetIdentifier()));
                record.Send(channel->m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            return;
        }
    }
    CRTPWriter rtp(channel, type, media, sender);
    if (!video)
    {
        if (complete && unitLength > 7)
            rtp.SendAAC(unit + 7, unitLength - 7);
        return;
    }
    const unsigned char* data = static_cast<const unsigned char*>(media.m_pPayload);
    int length = media.m_iPayloadLength;
    bool first = (media.m_uiFlags & FLAG_FIRST) != 0;
    bool last = (media.m_uiFlags & FLAG_LAST) != 0;
    // The units of this packet (UDP) or of the whole unit (TCP).
    SVideoUnitContent packetContent;
    if (!tcp && !(first && last))
        packetContent.Read(data, length);
    const SVideoUnitContent& here = tcp || (first && last) ? content : packetContent;
    if (!channel->m_bKeyFrameSent)
    {
        bool key = (media.m_uiFlags & FLAG_KEY) || here.m_bKeyPicture;
        if (!key || !(tcp ? complete : first))
            return;
        SParameterSets sets;
        if (!GuestParameterSets(hub, media.m_iDeviceID, channel, sets))
            return;
        bool sent = rtp.SendNal(sets.m_pSPS[0], sets.m_pSPS + 1, sets.m_iSPSLength - 1, true, true, false) &&
                    rtp.SendNal(sets.m_pPPS[0], sets.m_pPPS + 1, sets.m_iPPSLength - 1, true, true, false);
        if (tcp && !sent)
            return;
        channel->m_bKeyFrameSent = true;
    }
    if (tcp)
    {
        if (!complete)
            return;
        // Each NAL unit of the device unit as its own RTP payload; the marker ends a picture.
        const SNalUnit* lastSent = nullptr;
        for (const SNalUnit& nal : content.m_vUnits)
            if (!IsParameterSetUnit(nal.Type()) && nal.m_iLength > 0)
                lastSent = &nal;
        for (const SNalUnit& nal : content.m_vUnits)
        {
            if (IsParameterSetUnit(nal.Type()))
                continue;
            bool marker = &nal == lastSent && IsPictureUnit(nal.Type());
            // A unit the guest's ring could not take breaks its pictures: its video starts
            // again at the next key frame.
            if (!rtp.SendNal(nal.m_pData[0], nal.m_pData + 1, nal.m_iLength - 1, true, true, marker))
            {
                channel->m_bKeyFrameSent = false;
                return;
            }
        }
        return;
    }
    CutVideoPacket(rtp, data, length, first, last, channel->m_ucVideoNalHeader, channel->m_bVideoUnitOpen);
}

// Builds the RTP packets of the device packet from the guest's state into the plan, the bodies
// into the given room; the stream's parameter sets go first when given (the guest's video
// starts here).
void BuildRTPPlan(SRTPPlan& plan, CGuestMonitorChannel* channel, const SMediaPacket& media, const unsigned char* unit,
                  int unitLength, bool complete, std::string& bodies, const unsigned char* sps = nullptr,
                  int spsLength = 0, const unsigned char* pps = nullptr, int ppsLength = 0)
{
    ESourceChannelType type = media.m_sctChannelType;
    plan.m_bBuilt = true;
    plan.m_iFrequency = channel->GetRTPFrequency(type);
    plan.m_bUnitOpen = channel->m_bVideoUnitOpen;
    plan.m_ucNalHeader = channel->m_ucVideoNalHeader;
    plan.m_bUnitOpenAfter = plan.m_bUnitOpen;
    plan.m_ucNalHeaderAfter = plan.m_ucNalHeader;
    plan.m_pBodies = &bodies;
    CRTPWriter rtp(channel, type, media, nullptr, &plan);
    if (!IsVideo(type))
    {
        if (complete && unitLength > 7)
            rtp.SendAAC(unit + 7, unitLength - 7);
        return;
    }
    if (sps && pps)
    {
        rtp.SendNal(sps[0], sps + 1, spsLength - 1, true, true, false);
        rtp.SendNal(pps[0], pps + 1, ppsLength - 1, true, true, false);
    }
    CutVideoPacket(rtp, static_cast<const unsigned char*>(media.m_pPayload), media.m_iPayloadLength,
                   (media.m_uiFlags & FLAG_FIRST) != 0, (media.m_uiFlags & FLAG_LAST) != 0, plan.m_ucNalHeaderAfter,
                   plan.m_bUnitOpenAfter);
}

// RTP over UDP for a guest whose track has a known destination: its packets go into the batch
// with its own sequence numbers, so that all its datagrams leave through the batch in order.
// The packets of the guests in step with the stream (their video started, their clock and unit
// state alike) are built once, at the first of them (plan); a guest out of step, or whose video
// starts at this packet, gets packets of its own. Video starts at a key frame, with the
// stream's SPS and PPS sent in band before it. False when the guest's RTP does not go through
// the batch (TCP, a destination not known): it gets its own packets.
bool BatchRTSPGuestMedia(CMessagingProtocolManagement& hub, CGuestMonitorChannel* channel, const SMediaPacket& media,
                         const unsigned char* unit, int unitLength, bool complete, const SVideoUnitContent& content,
                         SRTPPlan& plan, CGuestBatchLease& lease)
{
    ESourceChannelType type = media.m_sctChannelType;
    bool video = IsVideo(type);
    int track = video ? 0 : 1;
    CSocketRef* socket = nullptr;
    sockaddr_in target;
    if (channel->GetTransportLayerProtocol() == ETLP_TCP || !channel->GetTrackDestination(track, socket, target))
        return false;
    SRTPPlan own;
    const SRTPPlan* used = &plan;
    if (video && !channel->m_bKeyFrameSent)
    {
        bool first = (media.m_uiFlags & FLAG_FIRST) != 0;
        if (!first)
            return true;
        bool key = (media.m_uiFlags & FLAG_KEY) != 0;
        if (!key && (media.m_uiFlags & FLAG_LAST))
            key = content.m_bKeyPicture;
        else if (!key)
        {
            SVideoUnitContent packetContent;
            packetContent.Read(static_cast<const unsigned char*>(media.m_pPayload), media.m_iPayloadLength);
            key = packetContent.m_bKeyPicture;
        }
        if (!key)
            return true;
        SParameterSets sets;
        if (!GuestParameterSets(hub, media.m_iDeviceID, channel, sets))
            return true;
        BuildRTPPlan(own, channel, media, unit, unitLength, complete, lease.NewBodies(), sets.m_pSPS,
                     sets.m_iSPSLength, sets.m_pPPS, sets.m_iPPSLength);
        used = &own;
        channel->m_bKeyFrameSent = true;
    }
    else if (!plan.m_bBuilt)
        BuildRTPPlan(plan, channel, media, unit, unitLength, complete, lease.NewBodies());
    else if (plan.m_iFrequency != channel->GetRTPFrequency(type) ||
             (video && (plan.m_bUnitOpen != channel->m_bVideoUnitOpen || plan.m_ucNalHeader != channel->m_ucVideoNalHeader)))
    {
        BuildRTPPlan(own, channel, media, unit, unitLength, complete, lease.NewBodies());
        used = &own;
    }
    const char* bodies = used->m_pBodies ? used->m_pBodies->data() : nullptr;
    CDatagramBatch& batch = lease.Batch();
    for (const SRTPPlan::SPacket& packet : used->m_vPackets)
    {
        unsigned char header[RTP_HEADER_SIZE];
        std::memcpy(header, packet.m_aHeader, sizeof(header));
        PutBE16(header + 2, channel->m_ausRTPSequence[track]++);
        batch.Add(socket, target, header, RTP_HEADER_SIZE, bodies + packet.m_uiBody, packet.m_iBodyLength);
    }
    if (video)
    {
        channel->m_bVideoUnitOpen = used->m_bUnitOpenAfter;
        channel->m_ucVideoNalHeader = used->m_ucNalHeaderAfter;
    }
    return true;
}

// The body of an RTMP message or an FLV tag: the tag body (its first bytes, then the payload
// pieces), for RTMP cut into chunks behind their one-byte headers, for FLV followed by the
// previous tag size. The data size is the tag body's.
std::shared_ptr<const std::string> WrapTagBody(bool rtmp, unsigned int chunkSize, unsigned char chunkStream,
                                               const unsigned char* first, int firstLength, const std::string& held,
                                               const unsigned char* payload, int payloadLength, unsigned int& dataSize)
{
    std::string tagBody(reinterpret_cast<const char*>(first), static_cast<size_t>(firstLength));
    tagBody += held;
    tagBody.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(payloadLength));
    dataSize = static_cast<unsigned int>(tagBody.size());
    if (rtmp)
        return std::make_shared<const std::string>(ChunkRTMPMessage(nullptr, 0, tagBody, chunkSize, chunkStream));
    unsigned char previous[4];
    PutBE32(previous, dataSize + 11);
    tagBody.append(reinterpret_cast<const char*>(previous), 4);
    return std::make_shared<const std::string>(std::move(tagBody));
}

// The message bodies of one unit, each built once for all the guests that get the same bytes:
// by container (RTMP by the guest's chunk size, or FLV) and by the tag body's first byte.
class CSharedTagBodies
{
public:
    std::shared_ptr<const std::string> Find(bool rtmp, unsigned int chunkSize, unsigned char first,
                                            unsigned int& dataSize) const
    {
        for (const SEntry& entry : m_vEntries)
            if (entry.m_bRTMP == rtmp && (!rtmp || entry.m_uiChunkSize == chunkSize) && entry.m_ucFirst == first)
            {
                dataSize = entry.m_uiDataSize;
                return entry.m_spBody;
            }
        return nullptr;
    }
    void Add(bool rtmp, unsigned int chunkSize, unsigned char first, unsigned int dataSize,
             const std::shared_ptr<const std::string>& body)
    {
        m_vEntries.push_back(SEntry{rtmp, chunkSize, first, dataSize, body});
    }

private:
    struct SEntry
    {
        bool m_bRTMP;
        unsigned int m_uiChunkSize;
        unsigned char m_ucFirst;
        unsigned int m_uiDataSize;
        std::shared_ptr<const std::string> m_spBody;
    };
    std::vector<SEntry> m_vEntries;
};

// A video message that did not reach the guest breaks its pictures until the next key
// picture (HTTP-FLV: until the next parameter sets as well).
void LoseVideo(CGuestMonitorChannel* channel)
{
    channel->m_bKeyFrameSent = false;
    if (channel->GetStreamFormat() != CGuestMonitorChannel::EMSF_RTMP)
        channel->m_bParameterSetsSeen = false;
}

// Queues a message for the guest's connection. A full queue is counted; at the third failure
// in a row it is emptied (whole messages: the guest's stream stays framed) and the message is
// tried once more, unless it is a picture that no longer follows a key picture.
bool QueueGuestMessage(CGuestMonitorChannel* channel, CMessagingConnnectionContext* context,
                       SGuestMediaMessage& message, const wchar_t* failureText)
{
    int size = message.Size();
    bool video = IsVideo(message.m_eType);
    bool key = video && message.m_spBody && !message.m_spBody->empty() && (*message.m_spBody)[0] == 0x17;
    // A picture that waited while pictures before it were lost would not decode.
    if (video && !key && !channel->m_bKeyFrameSent)
        return false;
    bool queued = channel->QueueOutgoingMessage(std::move(message));
    if (!queued)
    {
        channel->FlushOutgoingMessages(context);
        queued = channel->QueueOutgoingMessage(std::move(message));
    }
    if (!queued)
    {
        ++channel->m_iSendingAllocationFailures;
        if (LoggerWants(channel->m_pxlLogger, IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(failureText);
            record.AddParameter(L"Channel Type", static_cast<int>(message.m_eType));
            record.AddParameter(L"Output", L"Sending Buffer");
            record.AddParameter(L"Sending allocation errors", channel->m_iSendingAllocationFailures);
            record.AddParameter(L"Available write size", CGuestMonitorChannel::BUFFER_SIZE - channel->GetOutgoingBytes());
            record.AddParameter(L"Packet size", size);
            record.Send(channel->m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        if (channel->m_iSendingAllocationFailures < MAX_SENDING_FAILURES)
            return false;
        // What waits for this guest alone is dropped; pictures after dropped ones wait for
        // the next key picture.
        if (channel->DropOutgoingMessages())
            LoseVideo(channel);
        if ((video && !key) || !channel->QueueOutgoingMessage(std::move(message)))
            return false;
    }
    channel->m_iSendingAllocationFailures = 0;
    return true;
}

// An RTMP message or an FLV tag of one whole unit for a TCP guest, held back when the guest
// has both media until the other medium catches up, so that they reach it in time order. A
// video tag carries whole pictures as length-prefixed NAL units: an SEI waits for the slices
// of its picture, the parameter sets travel in the sequence header, and the guest's video
// begins at a key picture. The body is shared with the other guests (bodies); the guest's own
// head carries its message stream and its times. Every message goes whole to the guest's
// connection or not at all.
void FrameFLVGuestMedia(CGuestMonitorChannel* channel, CMessagingConnnectionContext* context, CMediaStream* stream,
                        const SMediaPacket& media, const unsigned char* unit, int unitLength, bool key,
                        const SVideoUnitContent& content, CSharedTagBodies& bodies)
{
    ESourceChannelType type = media.m_sctChannelType;
    bool video = IsVideo(type);
    bool rtmp = channel->GetStreamFormat() == CGuestMonitorChannel::EMSF_RTMP;
    if (!stream->HaveParameterSetsBeenSeen() || (!rtmp && video && !channel->m_bParameterSetsSeen))
        return;
    unsigned char first[5];
    bool aac = channel->m_ucFLVAudioFlags == 0xAF;
    int firstLength = video ? 5 : aac ? 2 : 1;
    const unsigned char* payload = nullptr;
    int payloadLength = 0;
    if (video)
    {
        // Units without a picture wait for it; a picture before the first key picture is of
        // no use to the player.
        const size_t MAX_HELD = 65536;
        if (!content.m_bPicture)
        {
            if (channel->m_sHeldVideoUnits.size() + content.m_sLengthPrefixed.size() <= MAX_HELD)
                channel->m_sHeldVideoUnits += content.m_sLengthPrefixed;
            return;
        }
        if (!channel->m_bKeyFrameSent && !content.m_bKeyPicture && !(media.m_uiFlags & FLAG_KEY))
        {
            channel->m_sHeldVideoUnits.clear();
            return;
        }
        payload = reinterpret_cast<const unsigned char*>(content.m_sLengthPrefixed.data());
        payloadLength = static_cast<int>(content.m_sLengthPrefixed.size());
        key = key || content.m_bKeyPicture;
        first[0] = key ? 0x17 : 0x27;
        first[1] = 1;
        first[2] = first[3] = first[4] = 0;
    }
    else if (aac)
    {
        // One ADTS frame: the raw frame behind its 7-byte header.
        if (unitLength <= 7)
            return;
        payload = unit + 7;
        payloadLength = unitLength - 7;
        first[0] = 0xAF;
        first[1] = 0x01;
    }
    else
    {
        // G.711 or PCM: the samples as they came.
        payload = unit;
        payloadLength = unitLength;
        first[0] = channel->m_ucFLVAudioFlags;
    }
    unsigned char chunkStream = static_cast<unsigned char>(video ? 4 : 5);
    unsigned int chunkSize = rtmp ? context->GetRTMPOutChunkSize() : 0;
    unsigned int dataSize = 0;
    SGuestMediaMessage message;
    message.m_eType = type;
    message.m_ullTime = media.m_ullTimestamp;
    if (video && !channel->m_sHeldVideoUnits.empty())
    {
        // The guest's own units go before the picture's: a body of its own.
        message.m_spBody = WrapTagBody(rtmp, chunkSize, chunkStream, first, firstLength, channel->m_sHeldVideoUnits,
                                       payload, payloadLength, dataSize);
        channel->m_sHeldVideoUnits.clear();
    }
    else
    {
        message.m_spBody = bodies.Find(rtmp, chunkSize, first[0], dataSize);
        if (!message.m_spBody)
        {
            message.m_spBody = WrapTagBody(rtmp, chunkSize, chunkStream, first, firstLength, std::string(), payload,
                                           payloadLength, dataSize);
            bodies.Add(rtmp, chunkSize, first[0], dataSize, message.m_spBody);
        }
    }
    unsigned int mediaTime = static_cast<unsigned int>((media.m_ullTimestamp - channel->m_ullReferenceTime) / 1000ULL);
    if (rtmp)
    {
        // Every message carries the guest's absolute media time: deltas between rounded
        // milliseconds would drift, and a message dropped on the way would shift all later ones.
        SRTMPPacket packet(chunkStream, mediaTime, dataSize, video ? 9u : 8u, RTMPMessageStream(channel));
        message.m_iHeadLength = packet.WriteHeader(message.m_aucHead);
    }
    else
    {
        unsigned char* header = message.m_aucHead;
        header[0] = static_cast<unsigned char>(video ? 9 : 8);
        PutBE24(header + 1, dataSize);
        PutBE24(header + 4, mediaTime & 0xFFFFFF);
        header[7] = static_cast<unsigned char>(mediaTime >> 24);
        header[8] = header[9] = header[10] = 0;
        message.m_iHeadLength = 11;
    }
    auto lost = [&]() {
        if (video)
            LoseVideo(channel);
    };
    auto started = [&]() {
        if (video)
            channel->m_bKeyFrameSent = true;
    };
    if (!channel->ArePendingPacketsUsed())
    {
        if (rtmp && channel->GetOutgoingMessageCount() == 0)
        {
            // The head and every chunk of the message in one write: the connection takes
            // all of it or none, so that a refused message never leaves the player a header
            // whose payload does not follow.
            SSendPiece pieces[2] = {{message.m_aucHead, message.m_iHeadLength},
                                    {message.m_spBody->data(), static_cast<int>(message.m_spBody->size())}};
            if (context->SendGathered(pieces, 2, channel->DistributionConnection(context)))
                started();
            else
            {
                if (LoggerWants(channel->m_pxlLogger, IBaseLogger::SEV_WARNING))
                    CXMLLogMessage(L"Failed to send RTMP packet.").Send(channel->m_pxlLogger, IBaseLogger::SEV_WARNING);
                lost();
            }
            return;
        }
        if (QueueGuestMessage(channel, context, message, L"Cannot write FLV tag block"))
            started();
        else
            lost();
        return;
    }

    // Both media on one connection: the older medium waits until the other catches up, so
    // that the connection receives them in time order.
    const SGuestMediaMessage* pending = channel->FrontPendingMessage();
    bool direct = false;
    if (pending && pending->m_eType != type)
    {
        while (pending && pending->m_ullTime <= media.m_ullTimestamp)
        {
            // A message that cannot be queued is lost.
            SGuestMediaMessage waiting = channel->TakePendingMessage();
            bool waitingVideo = IsVideo(waiting.m_eType);
            if (!QueueGuestMessage(channel, context, waiting, L"Cannot move pending block to send buffer") &&
                waitingVideo)
                LoseVideo(channel);
            pending = channel->FrontPendingMessage();
        }
        direct = pending != nullptr;
    }
    if (direct)
    {
        if (QueueGuestMessage(channel, context, message, L"Cannot write FLV tag block"))
            started();
        else
            lost();
        return;
    }
    if (!channel->HoldPendingMessage(std::move(message)))
    {
        if (++channel->m_iPendingAllocationFailures <= MAX_PENDING_FAILURES)
        {
            lost();
            return;
        }
        // After the third failure in a row what waits is given up; pictures after dropped
        // ones wait for the next key picture.
        if (channel->DropPendingMessages())
            LoseVideo(channel);
        if ((video && !key) || !channel->HoldPendingMessage(std::move(message)))
        {
            lost();
            return;
        }
    }
    channel->m_iPendingAllocationFailures = 0;
    started();
}

} // namespace

bool CMessagingProtocolManagement::WriteGuestRTSPAnswer(CGuestMonitorChannel* channel, const std::string& answer)
{
    return WriteToSendingBuffer(channel, answer, L"Cannot write RTSP reply block", SCT_UNDEFINED, true);
}

int CMessagingProtocolManagement::GetGuestStreamHeader(const SStreamSource& source, CMemBlockPtr& header)
{
    CMutexProtection lock(m_meGuestStreamHeaders, WAIT_FOREVER_MS);
    auto found = m_mapGuestStreamHeaders.find(source);
    if (found == m_mapGuestStreamHeaders.end() || found->second.empty() ||
        !header.AssignData(found->second.data(), static_cast<unsigned int>(found->second.size())))
        return 0;
    return static_cast<int>(found->second.size());
}

void CMessagingProtocolManagement::KeepGuestStreamHeader(CMediaStream* stream, const SMediaPacket& media)
{
    SStreamSource source;
    source.m_iDeviceID = media.m_iDeviceID;
    source.m_esctChannelType = media.m_sctChannelType;
    source.m_iChannelIndex = media.m_iChannelIndex;
    {
        CMutexProtection lock(m_meGuestStreamHeaders, WAIT_FOREVER_MS);
        auto found = m_mapGuestStreamHeaders.find(source);
        if (found != m_mapGuestStreamHeaders.end() && !found->second.empty() &&
            !(media.m_uiFlags & FLAG_PARAMETER_SETS))
            return;
    }
    // Called from the stream's hand-over (its mutex held by this thread) or from outside it; no
    // other lock is held here.
    CMemBlockPtr header;
    int size = stream->GetMP4StreamHeader(EMSD_BROADCAST, header);
    std::string copy;
    if (size > 0 && header.GetData())
        copy.assign(reinterpret_cast<const char*>(header.GetData()), static_cast<size_t>(size));
    CMutexProtection lock(m_meGuestStreamHeaders, WAIT_FOREVER_MS);
    m_mapGuestStreamHeaders[source] = copy;
}

void CMessagingProtocolManagement::DistributeGuestDeviceMedia(const SMediaPacket& media, CMediaStream* stream,
                                                              const CStreamTargetsVector& targets)
{
    CFunctionSwitch fs("MPM::DGDM");
    ESourceChannelType type = media.m_sctChannelType;
    bool video = IsVideo(type);
    if ((!video && !IsAudio(type)) || !stream || !m_pgmcmGuestChannels || !media.m_pPayload ||
        media.m_iPayloadLength <= 0)
        return;
    const unsigned char* data = static_cast<const unsigned char*>(media.m_pPayload);
    int length = media.m_iPayloadLength;
    bool first = (media.m_uiFlags & FLAG_FIRST) != 0;
    bool last = (media.m_uiFlags & FLAG_LAST) != 0;

    // The whole unit: the packet itself, or what the stitcher completes with it.
    CMemBlockPtr stitched;
    const unsigned char* unit = nullptr;
    int unitLength = 0;
    bool complete = first && last;
    if (complete)
    {
        unit = data;
        unitLength = length;
    }
    else if (stream->StitchMediaPacket(media, stitched))
    {
        complete = true;
        unit = stitched.GetData();
        unitLength = static_cast<int>(stitched.GetSize());
    }
    unsigned long long lastComplete = 0;
    bool hasLastComplete = stream->GetLastCompletePacketTimestamp(lastComplete);
    int payloadStart = video ? 4 : 7;
    // Audio as it came (G.711 and PCM samples) and, for AAC, capped at the first ADTS frame.
    int rawLength = unitLength;
    if (!video && complete && unitLength >= 7)
    {
        int frame = ((unit[3] & 3) << 11) | (unit[4] << 3) | (unit[5] >> 5);
        if (frame >= 7 && frame < unitLength)
            unitLength = frame;
    }
    bool parameterSets = video && (media.m_uiFlags & FLAG_PARAMETER_SETS) && (complete ? unitLength : length) > 4;
    if (parameterSets)
        stream->SetParameterSetsSeen(true);
    if (!video)
        stream->SetParameterSetsSeen(true);
    bool key = (media.m_uiFlags & FLAG_KEY) || !hasLastComplete;
    int track = video ? 0 : 1;
    // The NAL units of a whole video unit: a device may put several in one packet.
    SVideoUnitContent content;
    if (video && complete)
        content.Read(unit, unitLength);
    KeepGuestStreamHeader(stream, media);
    // The RTMP and FLV bodies of a complete unit, made once for all its guests.
    CSharedTagBodies bodies;
    // RTP over UDP: built once for the guests in step with the stream, sent in batches when
    // the pass ends, or, within a hold, when the unit ends (the bodies stay with the batch).
    SRTPPlan plan;
    CGuestBatchLease lease;

    // The guests come with their channels in the stream's list, which holds them for the whole
    // pass even when a guest leaves meanwhile; targets from elsewhere are looked up one by one.
    const CGuestTargetChannels* guests = targets.GuestChannels();
    size_t count = guests ? guests->Entries().size() : targets.size();
    for (size_t index = 0; index < count; ++index)
    {
        CStickyScope channelScope;
        CGuestMonitorChannel* channel = nullptr;
        if (guests)
        {
            // Thousands of guests do not stay in the cache between packets: the next ones'
            // state is fetched while this one is served.
            const std::vector<CGuestTargetChannels::SEntry>& entries = guests->Entries();
            if (index + 2 < count && entries[index + 2].m_pChannel)
                entries[index + 2].m_pChannel->PrefetchDistributionState();
            const CGuestTargetChannels::SEntry& entry = guests->Entries()[index];
            channel = entry.m_pChannel ? entry.m_pChannel
                                       : m_pgmcmGuestChannels->FindChannel(entry.m_uiIdentifier, channelScope);
        }
        else if (targets[index].m_iKind == SStreamTarget::KIND_GUEST)
            channel = m_pgmcmGuestChannels->FindChannel(targets[index].m_uiIdentifier, channelScope);
        if (!channel || channel->IsRemoved() || !channel->HasConnectionContext())
            continue;
        // The part of a unit that brings no parameter sets changes nothing for a player of whole
        // units: its turn is not taken.
        if (!complete && !parameterSets && channel->TakesWholeUnitsOnly())
            continue;
        // Contexts the guest let go while this pass held its lock are released after the turn.
        struct SAfterTurn
        {
            CGuestMonitorChannel* m_pChannel;
            ~SAfterTurn() { m_pChannel->ReleaseRetiredContexts(); }
        } afterTurn{channel};
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);

        // The unit under way on this track, known only when its start came without a gap.
        bool gap = channel->m_abPacketIndexKnown[track] &&
                   media.m_uiPacketIndex != channel->m_auiLastPacketIndex[track] + 1;
        if (gap)
            channel->m_ausRTPSequence[track] = static_cast<unsigned short>(
                channel->m_ausRTPSequence[track] + (media.m_uiPacketIndex - channel->m_auiLastPacketIndex[track] - 1));
        channel->m_auiLastPacketIndex[track] = media.m_uiPacketIndex;
        channel->m_abPacketIndexKnown[track] = true;
        if (complete)
        {
            channel->m_aullLastCompleteTime[track] = media.m_ullTimestamp;
            channel->m_abLastCompleteKnown[track] = true;
        }
        if (video)
        {
            if (first && length > 4)
            {
                channel->m_ucVideoNalHeader = data[4];
                channel->m_bVideoUnitOpen = true;
            }
            else if (gap)
                channel->m_bVideoUnitOpen = false;
        }
        if (parameterSets)
            channel->m_bParameterSetsSeen = true;

        CGuestMonitorChannel::EMediaStreamFormat format = channel->GetStreamFormat();
        if (format == CGuestMonitorChannel::EMSF_RTMP || format == CGuestMonitorChannel::EMSF_HTTP_FLV)
        {
            if (!complete || channel->m_iGuestState != CGuestMonitorChannel::EGS_PLAYING)
                continue;
        }
        else if (format != CGuestMonitorChannel::EMSF_RTSP)
            continue;
        // RTSP media go without the connection once the DESCRIBE answer went out (RTP over
        // TCP through the guest's ring). The channel's reference keeps its context for the turn.
        CMessagingConnnectionContext* context = nullptr;
        if (format != CGuestMonitorChannel::EMSF_RTSP || !channel->m_bSDPSent)
        {
            context = channel->DistributionContext();
            if (!context)
                continue;
        }

        // Preliminaries: the DESCRIBE answer with the SDP, or the play start, the metadata
        // and the sequence headers.
        if (format == CGuestMonitorChannel::EMSF_RTMP && !m_rpRtmpPlay.SendRTMPPlayStart(*context, channel, media))
            continue;
        std::string sdp;
        if (format == CGuestMonitorChannel::EMSF_RTSP && !channel->m_bSDPSent)
        {
            if (!AddGuestSDPHeader(channel, sdp))
                continue;
            channel->m_bAudioHeaderSent = false;
            channel->m_bVideoHeaderSent = false;
            channel->m_bReferenceTimeSet = false;
        }
        if (channel->m_iAudioChannelIndex >= 0 && !channel->m_bAudioHeaderSent)
        {
            if (!SendGuestMP4AudioHeader(channel, 0, sdp))
                continue;
            channel->m_bAudioHeaderSent = true;
        }
        if (channel->m_iVideoChannelIndex >= 0 && !channel->m_bVideoHeaderSent)
        {
            if (!SendGuestMP4VideoHeader(channel, 0, sdp))
                continue;
            channel->m_bVideoHeaderSent = true;
        }
        if (format == CGuestMonitorChannel::EMSF_RTSP && !sdp.empty())
        {
            context->SendRTSPContent("RTSP/1.0 200 OK", "application/sdp", sdp.data(), static_cast<int>(sdp.size()));
            channel->m_bSDPSent = true;
        }
        if (channel->m_iGuestState != CGuestMonitorChannel::EGS_PLAYING)
            continue;
        if (!channel->m_bReferenceTimeSet)
        {
            channel->StartTimer();
            channel->SetReferenceTimestamp(media.m_ullTimestamp);
        }
        // Parameter sets alone are not media; units that carry a picture with them are.
        if (video && complete && content.m_bOnlyParameterSets)
            continue;
        if (media.m_ullTimestamp < channel->m_ullReferenceTime)
        {
            if (LoggerWants(m_pxlLogger, IBaseLogger::SEV_WARNING))
            {
                char reference[24];
                char time[24];
                std::snprintf(reference, sizeof(reference), "%llX", channel->m_ullReferenceTime);
                std::snprintf(time, sizeof(time), "%llX", media.m_ullTimestamp);
                CXMLLogMessage record(L"Packet timestamp before reference timestamp");
                record.AddParameter(L"Reference timestamp", reference);
                record.AddParameter(L"Packet timestamp", time);
                record.AddParameter(L"Channel Type", static_cast<int>(type));
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            continue;
        }
        bool rawAudio = !video && format != CGuestMonitorChannel::EMSF_RTSP && channel->m_ucFLVAudioFlags != 0xAF;
        if (format == CGuestMonitorChannel::EMSF_RTSP)
        {
            if (!BatchRTSPGuestMedia(*this, channel, media, unit, unitLength, complete, content, plan, lease))
                FrameRTSPGuestMedia(*this, channel, media, unit, unitLength, complete, content);
        }
        else
        {
            FrameFLVGuestMedia(channel, context, stream, media, unit, rawAudio ? rawLength : unitLength, key, content,
                               bodies);
            // What the guest has queued goes in one gathered write (more only past its pieces),
            // audio with the picture that follows it.
            for (int n = 0; n < 2 && channel->AreOutgoingMessagesDue(media.m_ullTimestamp) &&
                            channel->FlushOutgoingMessages(context);
                 ++n)
            {
            }
        }
        // A block that wraps around the ring's end goes in two pieces.
        for (int n = 0; format == CGuestMonitorChannel::EMSF_RTSP && n < 2 && channel->MayHaveQueuedSendingBlocks() &&
                        channel->FlushSendingBuffer();
             ++n)
        {
        }
        int tagBody = video ? 9 : 2;
        if (complete)
            channel->SetLastMediaDataLength(rawAudio ? 1 + rawLength : tagBody + unitLength - payloadStart);
    }
    lease.Finish(last || complete, media.m_iDeviceID, m_pxlLogger);
    if (complete)
        stream->SetLastCompletePacketTimestamp(media.m_ullTimestamp);
}

// ---- Guest channels: connection side ----

void CMessagingProtocolManagement::StartStopStreamingGuestMonitor(CMessagingConnnectionContext& context,
                                                                  CGuestMonitorChannel* channel, bool start)
{
    if (!channel)
        return;
    // Each connection counts once in the channel's streaming count.
    if (start == context.IsGuestStreaming())
        return;
    context.SetGuestStreaming(start);
    channel->m_iStreamingCount += start ? 1 : -1;
    SCaptureDeviceCommand command;
    command.m_ectType = start ? SCaptureDeviceCommand::CT_START_STREAMING : SCaptureDeviceCommand::CT_STOP_STREAMING;
    command.m_iDeviceID = channel->m_iDeviceID;
    command.m_wsMonitorsChain = std::to_wstring(context.GetGuestMonitorChannelID());
    if (channel->m_iVideoChannelIndex >= 0)
    {
        command.m_sctMediaType = SCT_VIDEO_STREAM;
        command.m_iIndex = channel->m_iVideoChannelIndex;
        SendCommandToDevice(command, &context, true);
    }
    if (channel->m_iAudioChannelIndex >= 0)
    {
        command.m_sctMediaType = SCT_AUDIO_STREAM;
        command.m_iIndex = channel->m_iAudioChannelIndex;
        SendCommandToDevice(command, &context, true);
    }
}

void CMessagingProtocolManagement::FlushGuestMonitorSendingBuffer(CMessagingConnnectionContext& context)
{
    unsigned int id = context.GetGuestMonitorChannelID();
    CStickyScope scope;
    CGuestMonitorChannel* channel = id && m_pgmcmGuestChannels ? m_pgmcmGuestChannels->FindChannel(id, scope) : nullptr;
    if (!channel)
        return;
    {
        // The media messages of an RTMP or HTTP-FLV guest.
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
        for (int n = 0; n < 4 && channel->FlushOutgoingMessages(&context); ++n)
        {
        }
    }
    channel->ReleaseRetiredContexts();
    // One contiguous block a call: the queued bytes may wrap around the ring's end.
    for (int n = 0; n < 4 && channel->FlushSendingBuffer(); ++n)
    {
    }
}

void CMessagingProtocolManagement::ReleaseGuestMonitorOfConnection(CMessagingConnnectionContext& context)
{
    CFunctionSwitch fs("MPM::RGMOC");
    unsigned int id = context.GetGuestMonitorChannelID();
    if (id == 0)
        return;
    {
        CStickyScope scope;
        CGuestMonitorChannel* channel = m_pgmcmGuestChannels ? m_pgmcmGuestChannels->FindChannel(id, scope) : nullptr;
        if (channel)
            channel->ReleaseConnectionContext(&context);
    }
    if (m_pgmcmGuestChannels)
        m_pgmcmGuestChannels->RemoveChannel(id);
    DisconnectStreamTarget(SStreamTarget::KIND_GUEST, id);
    context.SetGuestMonitorChannelID(0);
    context.SetGuestStreaming(false);
    context.SetReliableSendingBuffer(nullptr);
}

void CMessagingProtocolManagement::EndHTTPFLVGuestsOfDevice(int device)
{
    CFunctionSwitch fs("MPM::EHFGOD");
    if (!m_pgmcmGuestChannels)
        return;
    for (unsigned int id : m_pgmcmGuestChannels->GetDeviceChannels(device))
    {
        CStickyScope contextScope;
        CMessagingConnnectionContext* context = nullptr;
        {
            CStickyScope scope;
            CGuestMonitorChannel* channel = m_pgmcmGuestChannels->FindChannel(id, scope);
            if (!channel || channel->GetStreamFormat() != CGuestMonitorChannel::EMSF_HTTP_FLV)
                continue;
            context = channel->GetConnectionContext(contextScope);
        }
        // The answer said it ends with its connection: without its guest, the connection's
        // end goes on once the output has drained.
        if (context && context->GetGuestMonitorChannelID() == id)
            ReleaseGuestMonitorOfConnection(*context);
    }
}

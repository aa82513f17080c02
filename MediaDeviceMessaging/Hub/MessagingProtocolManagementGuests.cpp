// Guest viewers of live device streams: stream identifiers, guest channels and the SDP of
// their tracks.

#include "Hub/MessagingProtocolManagement.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Network/ConnectionInterfaces.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/StateReport.h"
#include "Security/DEREncoding.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Streaming/StreamSource.h"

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

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    int size = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    if (size > 0)
    {
        text.resize(static_cast<size_t>(size) + 1);
        std::vsnprintf(&text[0], text.size(), format, copy);
        text.resize(static_cast<size_t>(size));
    }
    va_end(copy);
    return text;
}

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
    std::string control = url.empty() ? std::string() : "a=control:" + url + "\r\n";
    sdp = Format("v=0\r\no=- %d %d IN IP4 %s\r\ns=VUZ\r\nt=0 0\r\na=range:npt=now-\r\n"
                 "a=isma-compliance:2,2.0,2\r\n%s",
                 static_cast<int>(channel->GetIdentifier()), GetVUZVersionNumber(), context->GetLocalAddress().c_str(),
                 control.c_str());
    return true;
}

namespace
{

// A datagram sender for one RTP track, aimed at the guest's address and port until SETUP
// names the player's port.
bool InstallTrackSender(CMessagingConnnectionContext* context, CGuestMonitorChannel* channel, bool video, int port,
                        const std::string& remote)
{
    INetworkConnectionsProvider* provider = context->GetNetworkProvider();
    IPacketsSender* sender = provider ? provider->CreatePacketsSender() : nullptr;
    if (!sender)
        return false;
    CStickyScope scope(sender); // created without a reference
    sender->SetTarget(remote.c_str(), true, false, port);
    if (video)
        channel->SetTargetVideoPacketsSender(sender);
    else
        channel->SetTargetAudioPacketsSender(sender);
    return true;
}

} // namespace

bool CMessagingProtocolManagement::SendGuestMP4AudioHeader(CGuestMonitorChannel* channel, unsigned,
                                                           std::string& sdp)
{
    CFunctionSwitch fs("MPM::SGMAH");
    if (!channel)
        return false;
    if (channel->m_iAudioChannelIndex < 0)
        return true;
    if (channel->GetStreamFormat() != CGuestMonitorChannel::EMSF_RTSP)
        return false; // sequence headers of the other formats are sent by the framing
    SStreamSource source;
    source.m_iDeviceID = channel->m_iDeviceID;
    source.m_esctChannelType = SCT_AUDIO_STREAM;
    source.m_iChannelIndex = channel->m_iAudioChannelIndex;
    CMemBlockPtr header;
    bool available = false;
    int size = RequestMP4StreamHeader(source, EMSD_BROADCAST, header, available);
    if (size < 1)
        return false;
    CCaptureDeviceStatus status;
    if (!GetDeviceStatus(channel->m_iDeviceID, status))
        return false;
    CStickyScope scope;
    CMessagingConnnectionContext* context = channel->GetConnectionContext(scope);
    if (!context || !m_pgmcmGuestChannels)
        return false;
    std::string remote = context->GetReliableRemoteAddress();
    int port = m_pgmcmGuestChannels->GetUDPPort();
    if (!InstallTrackSender(context, channel, false, port, remote))
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(header.GetData());
    std::string config = size >= 2 ? Format("%02X%02X", bytes[0], bytes[1]) : Format("%02X", bytes[0]);
    sdp += Format("m=audio %d RTP/AVP %d\r\nc=IN IP4 %s\r\nb=AS:%d\r\na=rtpmap:%d mpeg4-generic/%d/%d\r\n"
                  "a=fmtp:%d profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
                  "config=%s\r\na=mpeg4-esid:101\r\na=control:trackID=%d\r\n",
                  port, AUDIO_PAYLOAD_TYPE, remote.c_str(), status.GetAudioBitrate(channel->m_iAudioChannelIndex) / 1000,
                  AUDIO_PAYLOAD_TYPE, channel->GetAudioRTPFrequency(),
                  status.GetNumberOfAudioSubChannels(channel->m_iAudioChannelIndex), AUDIO_PAYLOAD_TYPE,
                  config.c_str(), AUDIO_TRACK);
    channel->SetLastMediaDataLength(size + 2);
    return true;
}

bool CMessagingProtocolManagement::SendGuestMP4VideoHeader(CGuestMonitorChannel* channel, unsigned,
                                                           std::string& sdp)
{
    CFunctionSwitch fs("MPM::SGMVH");
    if (!channel)
        return false;
    if (channel->m_iVideoChannelIndex < 0)
        return true;
    if (channel->GetStreamFormat() != CGuestMonitorChannel::EMSF_RTSP)
        return false;
    SStreamSource source;
    source.m_iDeviceID = channel->m_iDeviceID;
    source.m_esctChannelType = SCT_VIDEO_STREAM;
    source.m_iChannelIndex = channel->m_iVideoChannelIndex;
    CMemBlockPtr header;
    bool available = false;
    int size = RequestMP4StreamHeader(source, EMSD_BROADCAST, header, available);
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
    int port = m_pgmcmGuestChannels->GetUDPPort();
    if (!InstallTrackSender(context, channel, true, port, remote))
        return false;
    int index = channel->m_iVideoChannelIndex;
    int width = 0;
    int height = 0;
    status.GetVideoImageSize(index, EMSD_BROADCAST, width, height);
    std::string profile = Format("%02X%02X%02X", bytes[1], bytes[2], bytes[3]);
    std::string sps = mu::Base64Encode(bytes + 8, static_cast<size_t>(spsLength));
    std::string pps = mu::Base64Encode(bytes + ppsAt + 3, static_cast<size_t>(ppsLength));
    sdp += Format("m=video %d RTP/AVP %d\r\nc=IN IP4 %s\r\nb=AS:%d\r\na=framerate:%d\r\na=rtpmap:%d H264/%d\r\n"
                  "a=fmtp:%d packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s\r\n"
                  "a=mpeg4-esid:201\r\na=cliprect:0,0,%d,%d\r\na=framesize:%d %d-%d\r\na=control:trackID=%d\r\n",
                  port, VIDEO_PAYLOAD_TYPE, remote.c_str(), status.GetVideoBitrate(index, EMSD_BROADCAST) / 1000,
                  status.GetVideoRequestedFrameRate(index, EMSD_BROADCAST), VIDEO_PAYLOAD_TYPE,
                  channel->GetVideoRTPFrequency(), VIDEO_PAYLOAD_TYPE, profile.c_str(), sps.c_str(), pps.c_str(),
                  height, width, VIDEO_PAYLOAD_TYPE, width, height, VIDEO_TRACK);
    channel->SetLastMediaDataLength(size + 5);
    return true;
}

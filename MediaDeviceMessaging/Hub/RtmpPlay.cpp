// The play side of the RTMP server: the messages an RTMP connection reads, the commands
// players send, the guest channel they attach and start, and the stream metadata sent before
// the first media.

#include "Hub/RtmpPlay.h"

#include "Hub/HttpFlvStreams.h"
#include "Hub/IProtocolLog.h"
#include "Hub/MessagingProtocolManagement.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/IConnectedDeviceStatus.h"
#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/CharacterEncodings.h"
#include "Security/DEREncoding.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Connections/StreamSource.h"
#include "Streaming/IGuestSessions.h"
#include "Wire/MediaChannelAttributes.h"
#include "Wire/MediaPacket.h"
#include "Wire/RTMPPacket.h"
#include "Wire/RTMPPropertiesVector.h"
#include "Wire/RTMPValuesVector.h"

namespace
{

// The code below does not ask a CMutexProtection whether it got its lock, so a finite wait here
// would need such a check at each place a distribution lock is taken.
const unsigned long WAIT_FOREVER_MS = 0xFFFFFFFFUL;

// Message types from players.
const unsigned int MT_ACKNOWLEDGEMENT = 3;
const unsigned int MT_USER_CONTROL = 4;
const unsigned int MT_WINDOW_ACK_SIZE = 5;
const unsigned int MT_AMF0_COMMAND = 20;

// The chunk size the server writes in once a player plays.
const unsigned int PLAY_CHUNK_SIZE = 1048576;
// The message stream every createStream hands out.
const unsigned int PLAY_STREAM = 1;
// The serialised metadata, at most: room for both tracks with real parameter sets (a
// thousand bytes do not hold them, and a guest whose metadata never fits gets no media).
const int METADATA_BUFFER = 4096;
// A full RTMP chunk header: 1 basic byte, 3 of timestamp, 3 of length, 1 of message type and 4 of
// message stream. The basic part is one byte because the chunk streams used for the metadata, 4
// and 5, are below 64.
const int METADATA_HEADER = 12;
const unsigned char METADATA_VIDEO_CHUNK_STREAM = 4;
const unsigned char METADATA_AUDIO_CHUNK_STREAM = 5;
const unsigned int MT_AMF0_DATA = 18;
// The origin's session number, as in the SDP.
const int ORIGIN_SESSION_VERSION = 100990977;

// Sends a record with the connection's parameters if the logger takes that severity; the level is
// tested before the record is built, so a suppressed message costs little. Without a name the
// value is ignored.
void LogRTMP(IXMLLogger* logger, CMessagingConnnectionContext& context, const wchar_t* text,
             IBaseLogger::Severity severity, const wchar_t* name = nullptr, const std::string& value = std::string())
{
    if (!logger || logger->GetLowestLoggerServerity() > severity)
        return;
    CXMLLogMessage record(text);
    context.AppendMinimalConnectionParameters(record);
    if (name)
        record.AddParameter(name, value.c_str());
    record.Send(logger, severity);
}

// Two upper-case digits per byte, high half first: the bytes 0x64 0x00 0x1F give "64001F". The
// caller must have checked that count bytes are there.
std::string Hex(const unsigned char* bytes, int count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < count; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The SPS and PPS of an AVC decoder configuration record in Base64, joined by ","; empty
// when the record is cut short.
std::string ParameterSetsBase64(const unsigned char* record, int size)
{
    std::vector<std::string> sets;
    // Byte 5 holds the SPS count, after the version, the three profile and level bytes and the NAL
    // length size. With one SPS of 10 bytes its length is at 6, its data at 8, the PPS count at 18
    // and the first PPS length at 19.
    int at = 5;
    for (int group = 0; group < 2; ++group)
    {
        if (at >= size)
            return std::string();
        // The SPS count shares its byte with three reserved bits, so 0xE1 means one set; the PPS
        // count has the whole byte.
        int count = group == 0 ? (record[at] & 0x1F) : record[at];
        ++at;
        for (int i = 0; i < count; ++i)
        {
            if (at + 2 > size)
                return std::string();
            int length = (record[at] << 8) | record[at + 1];
            at += 2;
            // The length comes from the record itself, so it is compared with what is left before
            // the bytes are read: with 20 bytes and at on 18, a length of 3 ends the parse. A
            // length equal to the rest is accepted.
            if (length > size - at)
                return std::string();
            sets.push_back(mu::Base64Encode(record + at, static_cast<size_t>(length)));
            at += length;
        }
    }
    std::string text;
    for (const std::string& set : sets)
        text += (text.empty() ? "" : ",") + set;
    return text;
}

// Looks the codec up in the shared table; a row without a name is passed over, so the result is
// usable text even for a codec the table does not name.
std::string CodecName(EMediaCodec codec)
{
    for (const SMediaCodecEnum& row : g_MediaCodecEnums)
        if (row.m_eValue == codec && row.m_szName)
            return mu::WideStringToNarrow(row.m_szName);
    return "Undefined";
}

// Builds the one-element list a track's "sampledescription" holds. Nothing deletes the two objects
// here: the caller puts the list into the metadata tree, which is released from its root with
// Free.
CRTMPValuesVector* OneSampleDescription(const char* type)
{
    CRTMPPropertiesVector* sample = new CRTMPPropertiesVector();
    sample->SetValue("sampletype", SRTMPValue(type));
    CRTMPValuesVector* list = new CRTMPValuesVector();
    list->emplace_back(sample);
    return list;
}

} // namespace

// The message type picks the handler, and its result is passed on unchanged. Acknowledgements and
// user control messages are accepted without their content being read.
bool CRtmpPlay::HandleRTMPPacket(CMessagingConnnectionContext& context, SRTMPPacket& message)
{
    switch (message.m_rppParams.m_uiMessageType)
    {
    case MT_AMF0_COMMAND:
        LogRTMP(m_log.GetLogger(), context, L"RTMP Invoke", IBaseLogger::SEV_UNDEFINED);
        return HandleRTMPInvoke(context, message);
    case MT_WINDOW_ACK_SIZE:
        return context.InvokeBWDone(message.m_rppParams.m_uiStreamID);
    case MT_ACKNOWLEDGEMENT:
    case MT_USER_CONTROL:
        return true;
    default:
        return false;
    }
}

// Decodes the payload into values and acts on the first, the command name; the second is the
// transaction number. Once Read has run, each way out has to pass through values.Free().
bool CRtmpPlay::HandleRTMPInvoke(CMessagingConnnectionContext& context, SRTMPPacket& message)
{
    const unsigned char* payload = message.GetPayload();
    unsigned int length = message.GetPayloadLength();
    if (!payload || length == 0)
        return false;
    CRTMPValuesVector values;
    // The value that failed is the last one read; those before it stand.
    if (values.Read(payload, 0, length) < 0 && !values.empty())
    {
        // After pop_back the value is out of reach of the values.Free() calls below, so what it
        // holds is released first.
        values.back().Free();
        values.pop_back();
    }
    // A pointer, not a copy, so the name must not be used after values.Free(). A command cut short
    // later on is still served if its name and transaction were read: a play that fails at its
    // fourth value keeps three and is then refused for lack of a stream name.
    const std::string* command = values.empty() ? nullptr : values[0].GetString();
    if (!command || values.size() < 2)
    {
        values.Free();
        return false;
    }
    double transaction = values[1].GetNumber(0);
    unsigned int stream = message.m_rppParams.m_uiStreamID;
    bool result = true;
    if (*command == "connect")
    {
        LogRTMP(m_log.GetLogger(), context, L"RTMP connect", IBaseLogger::SEV_STATUS);
        // The window, the bandwidth and the stream clearing go ahead of the success reply, after
        // which the player carries on with its next command. The results of these sends do not
        // change what the handler returns.
        context.SendWindowAcknowledgementSize();
        context.SendPeerBandwidth();
        context.SendRTMPClearStream(0);
        context.SendRTMPConnectionSuccess(stream);
    }
    else if (*command == "createStream")
    {
        LogRTMP(m_log.GetLogger(), context, L"RTMP create stream", IBaseLogger::SEV_STATUS);
        // The transaction number goes back with the reply so that the player can match it to its
        // request. The player then sends play on the message stream handed out here.
        context.SendRTMPCreateStreamReply(stream, transaction, PLAY_STREAM);
    }
    else if (*command == "FCSubscribe" || *command == "play" || *command == "pause" ||
             *command == "deleteStream" || *command == "closeStream")
        result = HandleRTMPPlayCommand(context, *command, values, stream);
    else if (*command == "getStreamLength")
    {
        LogRTMP(m_log.GetLogger(), context, L"RTMP get stream length", IBaseLogger::SEV_STATUS);
        context.SendRTMPEmptyReply(stream, transaction);
    }
    else
    {
        // The name is the player's: bounded per peer and cut to a short text.
        std::string address;
        context.GetAnyRemoteAddress(address);
        unsigned int suppressed = 0;
        // Decides only about the log record; suppressed receives the number of records held back,
        // which the next one written reports. The empty reply below is sent either way, so the
        // player is not left waiting for its transaction.
        if (m_log.TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        {
            CXMLLogMessage record(L"RTMP unknown command");
            context.AppendMinimalConnectionParameters(record);
            record.AddParameter(L"Command", CLogRateLimiter::PeerText(*command).c_str());
            CMessagingProtocolManagement::AddSuppressedParameter(record, suppressed);
            record.Send(m_log.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        context.SendRTMPEmptyReply(stream, transaction);
    }
    // The common release for the branches above: command, and the stream name
    // HandleRTMPPlayCommand takes from the values, are no longer in use here.
    values.Free();
    return result;
}

// FCSubscribe attaches a channel, play attaches one if needed and starts it, and the other three
// act on the channel the connection already has. The connection's channel identifier is what links
// one command to the next.
bool CRtmpPlay::HandleRTMPPlayCommand(CMessagingConnnectionContext& context, const std::string& command,
                                      const CRTMPValuesVector& values, unsigned int stream)
{
    CFunctionSwitch fs("MPM::HRPC");
    CGuestMonitorChannelsMap* channels = m_guests.GetGuestMonitorChannelsMap();
    // The stream name follows the command name, the transaction number and the command object,
    // hence index 3 and at least four values. It is needed by FCSubscribe and play alone.
    const std::string* name = values.size() >= 4 ? values[3].GetString() : nullptr;
    if (command == "FCSubscribe" || command == "play")
    {
        bool play = command == "play";
        LogRTMP(m_log.GetLogger(), context, play ? L"RTMP play" : L"RTMP FC subscribe", IBaseLogger::SEV_STATUS);
        if (play)
            context.SendSetRTMPMaxChunkSize(PLAY_CHUNK_SIZE);
        if (!name)
            return false;
        // Filled together with channel by FindChannel or AttachGuestMonitor; it has to live as
        // long as the pointer is used, so it is declared outside both branches.
        CStickyScope scope;
        CGuestMonitorChannel* channel = nullptr;
        // Zero means that the connection has no guest channel yet. With one attached, the name in
        // a later play does not select another stream: the channel found by its identifier is
        // played.
        unsigned int id = context.GetGuestMonitorChannelID();
        if (id != 0)
        {
            // FCSubscribe attached it, or an earlier play did.
            channel = channels ? channels->FindChannel(id, scope) : nullptr;
            if (!channel)
                return false;
        }
        else
        {
            // No user identification comes with RTMP: the connection's own access level decides.
            int result = m_guests.AttachGuestMonitor(context, *name, &channel, scope);
            if (result != 0 || !channel)
            {
                LogRTMP(m_log.GetLogger(), context, L"RTMP stream not available", IBaseLogger::SEV_WARNING, L"Stream",
                        *name);
                return false;
            }
            {
                // Format and carrier are set under the distribution lock and before the channel is
                // started, so that the first packet handed to this guest already meets an RTMP
                // channel over TCP.
                CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
                channel->SetStreamFormat(CGuestMonitorChannel::EMSF_RTMP);
                channel->SetTransportLayerProtocol(ETLP_TCP);
            }
            if (!m_flv.PrepareFLVGuestAudio(context, channel))
            {
                // The player learns why and the connection ends once that has left.
                context.InvokeRTMPStatus(*name, stream, "NetStream.Play.Failed",
                                         "The stream's audio cannot be carried over RTMP.");
                m_guests.ReleaseGuestMonitorOfConnection(context);
                context.DisconnectGracefully();
                return false;
            }
        }
        // FCSubscribe ends here with the channel attached but not started; the play that follows
        // finds it through the connection's identifier and goes on below.
        if (!play)
            return context.InvokeFCSubscribe(*name, stream);

        // A first play takes the connection's index as client ID; a further one keeps the ID
        // already set.
        if (context.GetRTMPClientID() == 0)
            context.SetRTMPClientID(context.GetIndex());
        // Copied under the lock so that the status below can be sent without holding it. The
        // message stream stored with it is the one SendRTMPPlayStart later addresses.
        std::string identifier;
        {
            CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
            channel->m_iRTMPMessageStreamID = static_cast<int>(stream);
            identifier = channel->m_sIdentifier;
        }
        // Sent before the state is set to playing below, so that the reset reaches the player
        // ahead of the play start and media of a newly attached channel.
        context.SendRTMPClearStream(PLAY_STREAM);
        context.InvokePlayResetStatus(identifier, stream);
        {
            // The distribution sends the play start, the metadata and the sequence headers
            // with the first complete unit from now on.
            CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
            // Clearing these makes a repeated play on the same channel start from the beginning,
            // with the play start, metadata and headers sent anew.
            channel->m_bPlayStartSent = false;
            channel->m_bMetadataSent = false;
            channel->m_bAudioHeaderSent = false;
            channel->m_bVideoHeaderSent = false;
            // A player's decoder starts at a key frame.
            channel->m_bKeyFrameSent = false;
            // Units held back from before this play must not come out ahead of the key frame the
            // player is to start with.
            channel->m_sHeldVideoUnits.clear();
            channel->m_iGuestState = CGuestMonitorChannel::EGS_PLAYING;
        }
        // Called once the flags and the state are in place and the lock is let go; started
        // earlier, the distribution could meet the flags of a previous play.
        m_guests.StartStopStreamingGuestMonitor(context, channel, true);
        return true;
    }

    bool pause = command == "pause";
    LogRTMP(m_log.GetLogger(), context,
            pause ? L"RTMP pause" : command == "deleteStream" ? L"RTMP delete stream" : L"RTMP close stream",
            IBaseLogger::SEV_STATUS);
    unsigned int id = context.GetGuestMonitorChannelID();
    CStickyScope scope;
    // An identifier of 0, no channels map or a channel that is gone all end as null, and the
    // command is refused.
    CGuestMonitorChannel* channel = id && channels ? channels->FindChannel(id, scope) : nullptr;
    if (!channel)
        return false;
    // Stays false for deleteStream and closeStream: they stop the streaming but do not release the
    // channel here.
    bool start = false;
    if (pause)
    {
        // Every pause toggles; its flag is not read.
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
        // A playing guest becomes attached and is stopped; one in another state becomes playing
        // and is started. Unlike play, this leaves the sent flags alone, so the play start and
        // metadata already sent are not repeated.
        start = channel->m_iGuestState != CGuestMonitorChannel::EGS_PLAYING;
        channel->m_iGuestState = start ? CGuestMonitorChannel::EGS_PLAYING : CGuestMonitorChannel::EGS_ATTACHED;
    }
    m_guests.StartStopStreamingGuestMonitor(context, channel, start);
    return true;
}

// Two flags on the channel record how far the start has come, so it can be called again for each
// packet: when the metadata fails, the next call skips the play start messages and tries the
// metadata alone.
bool CRtmpPlay::SendRTMPPlayStart(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel,
                                  const SMediaPacket& media)
{
    if (!channel)
        return false;
    // The stream stored by the play command; a value of 0 or less falls back to the one
    // createStream hands out.
    unsigned int stream = channel->m_iRTMPMessageStreamID > 0 ? static_cast<unsigned int>(channel->m_iRTMPMessageStreamID)
                                                              : PLAY_STREAM;
    if (!channel->m_bPlayStartSent)
    {
        context.InvokePlayStartStatus(channel->m_sIdentifier, static_cast<long long>(media.m_ullTimestamp), stream);
        context.NotifySampleAccess(stream);
        context.InvokeRTMPDataStart(stream);
        context.SendRTMPControlReady(PLAY_STREAM);
        channel->m_bPlayStartSent = true;
    }
    if (!channel->m_bMetadataSent)
    {
        if (!SendRTMPChannelMetaData(context, channel, stream))
            return false;
        // Set only after the message was accepted, which is what makes the next packet try again
        // after a failure.
        channel->m_bMetadataSent = true;
    }
    return true;
}

// Collects the device status, track attributes and stream headers first, and builds the value tree
// once they are complete. The message is then serialised behind room for its header and sent in
// one piece.
bool CRtmpPlay::SendRTMPChannelMetaData(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel,
                                        unsigned streamId)
{
    CFunctionSwitch fs("MPM::SRCMD");
    if (!channel)
        return false;
    CCaptureDeviceStatus status;
    if (!m_devices.GetDeviceStatus(channel->m_iDeviceID, status))
        return false;
    // A negative index means that the guest has no such track; the track is then left out of the
    // checks and of the metadata.
    bool video = channel->m_iVideoChannelIndex >= 0;
    bool audio = channel->m_iAudioChannelIndex >= 0;
    SVideoChannelAttributes videoAttributes;
    SAudioChannelAttributes audioAttributes;
    CMemBlockPtr videoHeader;
    CMemBlockPtr audioHeader;
    int videoHeaderSize = 0;
    int audioHeaderSize = 0;
    if (video)
    {
        SStreamSource source;
        source.m_iDeviceID = channel->m_iDeviceID;
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        source.m_iChannelIndex = channel->m_iVideoChannelIndex;
        // The header is the AVC configuration record the parameter sets are taken from below.
        // Until it is known the metadata waits, rather than describing a video without them.
        videoHeaderSize = m_guests.GetGuestStreamHeader(source, videoHeader);
        if (!status.GetVideoChannelAttributes(channel->m_iVideoChannelIndex, EMSD_BROADCAST, videoAttributes) ||
            videoHeaderSize < 1)
            return false;
    }
    if (audio)
    {
        SStreamSource source;
        source.m_iDeviceID = channel->m_iDeviceID;
        source.m_esctChannelType = SCT_AUDIO_STREAM;
        source.m_iChannelIndex = channel->m_iAudioChannelIndex;
        // Audio other than AAC passes with a size of 0 and simply gets no "config" property below.
        audioHeaderSize = m_guests.GetGuestStreamHeader(source, audioHeader);
        // Only AAC has a configuration to wait for.
        if (!status.GetAudioChannelAttributes(channel->m_iAudioChannelIndex, audioAttributes) ||
            (audioHeaderSize < 1 && channel->m_ucFLVAudioFlags == 0xAF))
            return false;
    }
    if (!video && !audio)
        return false;

    // From here on the tree owns objects made with new, and there is no return before
    // values.Free(). A new early exit belongs above this line or has to free the tree.
    CRTMPValuesVector values;
    values.emplace_back("onMetaData");
    CRTMPPropertiesVector* meta = new CRTMPPropertiesVector();
    meta->SetValue("title", SRTMPValue(mu::WideStringToNarrow(video ? videoAttributes.m_wsName : audioAttributes.m_wsName)));
    std::time_t now = std::time(nullptr);
    std::tm local{};
    mu::SecondsToLocalFields(now, local);
    char created[64];
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 are printed as "2000/01". The text
    // ends with a line feed.
    std::snprintf(created, sizeof(created), "%04d/%02d/%02d %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    meta->SetValue("creationdate", SRTMPValue(created));
    if (audio)
    {
        meta->SetValue("audiochannels", SRTMPValue(audioAttributes.m_iNumberOfChannels));
        meta->SetValue("audiosamplerate", SRTMPValue(audioAttributes.m_iSampleRate));
        meta->SetValue("audiocodecid", SRTMPValue(audioAttributes.m_emcCodec == EMC_AAC_AUDIO ? "mp4a" : ""));
        // Whole kilobits: 64000 becomes 64, and a remainder below 1000 is dropped.
        meta->SetValue("audiodatarate", SRTMPValue(audioAttributes.m_iBitrate / 1000));
    }
    if (video)
    {
        meta->SetValue("videodevice", SRTMPValue(mu::WideStringToNarrow(status.m_wsDeviceName)));
        meta->SetValue("framerate", SRTMPValue(videoAttributes.m_iFrameRate));
        meta->SetValue("width", SRTMPValue(videoAttributes.m_visImageSize.m_iWidth));
        meta->SetValue("height", SRTMPValue(videoAttributes.m_visImageSize.m_iHeight));
        meta->SetValue("videocodecid", SRTMPValue(videoAttributes.m_emcCodec == EMC_H264_VIDEO
                                                      ? std::string("avc1")
                                                      : CodecName(videoAttributes.m_emcCodec)));
        meta->SetValue("videodatarate", SRTMPValue(videoAttributes.m_iBitrate / 1000));
    }
    CRTMPValuesVector* tracks = new CRTMPValuesVector();
    if (audio)
    {
        CRTMPPropertiesVector* track = new CRTMPPropertiesVector();
        track->SetValue("timescale", SRTMPValue(channel->GetAudioRTPFrequency()));
        track->SetValue("language", SRTMPValue("eng"));
        track->SetValue("sampledescription", SRTMPValue(OneSampleDescription("mpeg4-generic")));
        track->SetValue("type", SRTMPValue("audio"));
        // Two bytes are an AAC-LC configuration: 0x12 0x10 is announced as "1210". The size check
        // guards the read in Hex.
        if (audioHeaderSize >= 2 && channel->m_ucFLVAudioFlags == 0xAF)
        {
            track->SetValue("config", SRTMPValue(Hex(audioHeader.GetData(), 2)));
            char description[160];
            std::snprintf(description, sizeof(description),
                          "{AACFrame: codec:AAC, channels:%d, frequency:%d, samplesPerFrame:1024, objectType:LC}",
                          audioAttributes.m_iNumberOfChannels, audioAttributes.m_iSampleRate);
            track->SetValue("description", SRTMPValue(description));
        }
        tracks->emplace_back(track);
    }
    if (video)
    {
        CRTMPPropertiesVector* track = new CRTMPPropertiesVector();
        track->SetValue("language", SRTMPValue("eng"));
        track->SetValue("sampledescription", SRTMPValue(OneSampleDescription("H264")));
        track->SetValue("type", SRTMPValue("video"));
        // A record of 7 bytes or fewer has no room for parameter sets. The check also covers the
        // read of bytes 1 to 3, the profile, its constraints and the level.
        if (videoHeaderSize > 7)
        {
            const unsigned char* record = videoHeader.GetData();
            track->SetValue("profile-level-id", SRTMPValue(Hex(record + 1, 3)));
            track->SetValue("sprop-parameter-sets", SRTMPValue(ParameterSetsBase64(record, videoHeaderSize)));
            int width = videoAttributes.m_visImageSize.m_iWidth;
            int height = videoAttributes.m_visImageSize.m_iHeight;
            char description[200];
            std::snprintf(description, sizeof(description),
                          "{H264CodecConfigInfo: codec:H264, profile:High, level:3.1 frameSize:%dx%d, "
                          "displaySize:%dx%d}",
                          width, height, width, height);
            track->SetValue("description", SRTMPValue(description));
        }
        tracks->emplace_back(track);
    }
    meta->SetValue("trackinfo", SRTMPValue(tracks));
    // The same session fields an SDP would carry, as properties; the origin uses the guest
    // channel's identifier as its session ID.
    CRTMPPropertiesVector* session = new CRTMPPropertiesVector();
    session->SetValue("name", SRTMPValue("VUZ"));
    char origin[128];
    std::snprintf(origin, sizeof(origin), "- %d %d IN IP4 %s", static_cast<int>(channel->GetIdentifier()),
                  ORIGIN_SESSION_VERSION, context.GetLocalAddress().c_str());
    session->SetValue("origin", SRTMPValue(origin));
    session->SetValue("timing", SRTMPValue("0 0"));
    session->SetValue("protocolversion", SRTMPValue("0"));
    CRTMPPropertiesVector* attributes = new CRTMPPropertiesVector();
    attributes->SetValue("isma-compliance", SRTMPValue("2,2.0,2"));
    attributes->SetValue("range", SRTMPValue("npt=now-"));
    session->SetValue("attributes", SRTMPValue(attributes));
    meta->SetValue("rtpsessioninfo", SRTMPValue(session));
    values.emplace_back(meta);

    unsigned char message[METADATA_HEADER + METADATA_BUFFER];
    // The body goes behind the 12 header bytes because the header carries its length, known only
    // now. It is limited to 4096 - 12 = 4084 bytes, well under the chunk size announced at play,
    // so one chunk header is enough for the message.
    int length = values.Write(message + METADATA_HEADER, 0, METADATA_BUFFER - METADATA_HEADER);
    // Ahead of the length check, so that the tree is released on failure too.
    values.Free();
    if (length < 0)
        return false;
    SRTMPPacket packet(video ? METADATA_VIDEO_CHUNK_STREAM : METADATA_AUDIO_CHUNK_STREAM, 0,
                       static_cast<unsigned int>(length), MT_AMF0_DATA, streamId);
    packet.WriteHeader(message);
    return context.SendMessage(message, METADATA_HEADER + length, nullptr);
}

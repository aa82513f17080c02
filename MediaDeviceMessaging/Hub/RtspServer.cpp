// The RTSP server of guest players: the requests the connection context reads and hands
// over, one handler per method, the Transport of a track and the RTP-Info of a play.

#include "Hub/RtspServer.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Connections/ConnectionLifetimeHub.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/INodeConnectionNotification.h"
#include "Hub/IProtocolLog.h"
#include "Hub/IUserAuthentication.h"
#include "Network/ConnectionInterfaces.h"
#include "Network/DatagramSender.h"
#include "Network/SocketRef.h"
#include "Registry/IConnectedDeviceStatus.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextFormat.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Streaming/IGuestSessions.h"

namespace
{

const unsigned long WAIT_FOREVER_MS = 0xFFFFFFFFUL;

// Named in a SETUP answer when there is no UDP port pair to name: for a track carried over TCP, or
// a refused one without a pair. The answer then reads server_port=12655-12656.
const int RTSP_SERVER_RTP_PORT = 12655;
const char NOT_FOUND[] = "Not Found";

void LogGuestWarning(IXMLLogger* logger, const wchar_t* text)
{
    if (LoggerWants(logger, IBaseLogger::SEV_WARNING))
        CXMLLogMessage(text).Send(logger, IBaseLogger::SEV_WARNING);
}

// The path of a request target: from the first "/" after the host of a full URL.
std::string RequestPath(const char* url)
{
    std::string text = url ? url : "";
    size_t scheme = text.find("://");
    if (scheme == std::string::npos)
        return text;
    size_t slash = text.find('/', scheme + 3);
    return slash == std::string::npos ? std::string("/") : text.substr(slash);
}

// The first run of digits after the key, or an empty text.
std::string DigitsAfter(const std::string& text, const char* key)
{
    // The first occurrence of the key counts, and the digits end at the first other character:
    // "client_port=5000-5001" gives "5000". A key followed by something else gives an empty text,
    // like a missing key.
    size_t at = text.find(key);
    if (at == std::string::npos)
        return std::string();
    at += std::strlen(key);
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return text.substr(at, end - at);
}

} // namespace

// Lists the methods a player may use; the CSeq of the request is repeated so that the player can
// match the answer.
bool CRtspServer::HandleRTSPOptionsQuery(CMessagingConnnectionContext& context, const char*)
{
    CountGuestRTSPRequest(context);
    std::string reply = mu::Format("RTSP/1.0 200 OK\r\nCSeq: %d\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, "
                                   "GET_PARAMETER\r\n\r\n",
                                   context.GetRTSPSequenceNumber());
    return SendGuestRTSPReply(context, reply);
}

// Chooses the way of an answer by whether the connection has a guest channel: without one it is
// sent directly, with one it joins the channel's outgoing data so that it cannot land inside an
// interleaved media frame.
bool CRtspServer::SendGuestRTSPReply(CMessagingConnnectionContext& context, const std::string& reply)
{
    unsigned int id = context.GetGuestMonitorChannelID();
    CStickyScope scope;
    CGuestMonitorChannel* channel = id && GuestChannels() ? GuestChannels()->FindChannel(id, scope) : nullptr;
    if (!channel)
        return context.SendMessage(reply.data(), static_cast<int>(reply.size()), nullptr);
    // Behind the media already queued for the guest, written as the media are: the
    // connection may hold the start of an interleaved frame.
    bool queued = false;
    {
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
        queued = m_guests.WriteGuestRTSPAnswer(channel, reply);
    }
    // The answer was only queued under the lock; the flush pushes it out once the lock is free, so
    // the distribution is not held up by the sending.
    channel->FlushSendingBuffer();
    return queued;
}

// The request handlers call this first. The count reaches 1 once per connection, so the monitors
// are told of a guest's connection with its first request and not again.
void CRtspServer::CountGuestRTSPRequest(CMessagingConnnectionContext& context)
{
    if (context.CountRTSPRequest() == 1)
        m_nodes.SendNodeConnectionNotificationToMonitorHandlers(context, true);
}

// Takes the stream identifier from the path, attaches a new guest channel and starts it, but
// writes no answer on success. Later SETUP, PLAY and TEARDOWN requests find this channel through
// the connection.
bool CRtspServer::HandleRTSPDescribeQuery(CMessagingConnnectionContext& context, const char* url)
{
    CFunctionSwitch fs("MPM::HRDQ");
    CountGuestRTSPRequest(context);
    std::string path = RequestPath(url);
    // The whole path is lowered, so the prefix and extension match in any case and the identifier
    // is handed on in lower case.
    for (char& c : path)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Has to come before the attach, whose result 2 asks for user authentication: credentials sent
    // with this request must be known by then.
    m_authentication.CheckForUserAuthenticationHeader(context, "DESCRIBE");
    const std::string prefix = "/stream/";
    // The search starts one character past the prefix, so an identifier has at least one. In
    // "/stream/ab.sdp" the prefix is 8 long, the search from 9 finds the dot at 10, and the
    // identifier is "ab". What follows must be exactly ".sdp", so a further slash or dot is
    // answered with 404.
    size_t end = path.size() > prefix.size() ? path.find_first_of("/.", prefix.size() + 1) : std::string::npos;
    if (path.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos || path.substr(end) != ".sdp")
        return context.SendRTSPError(404, NOT_FOUND);
    std::string identifier = path.substr(prefix.size(), end - prefix.size());
    // A further DESCRIBE on the connection replaces its guest channel.
    m_guests.ReleaseGuestMonitorOfConnection(context);
    CStickyScope scope;
    CGuestMonitorChannel* channel = nullptr;
    int result = m_guests.AttachGuestMonitor(context, identifier, &channel, scope);
    // The user has to be authenticated first, so the player is asked for credentials instead of
    // being told that the stream does not exist.
    if (result == 2)
        return m_authentication.ScheduleRequestUserAuthenticationFromHttpClient(context);
    if (result != 0 || !channel)
        return context.SendRTSPError(404, NOT_FOUND);
    {
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
        channel->SetStreamFormat(CGuestMonitorChannel::EMSF_RTSP);
    }
    CCaptureDeviceStatus status;
    // The channel's tracks must exist in the device's present status. The casts to int matter: an
    // index of -1, a track the guest does not have, passes as smaller than the size, while
    // compared as unsigned it would look huge and be refused.
    if (!m_devices.GetDeviceStatus(channel->m_iDeviceID, status) ||
        channel->m_iVideoChannelIndex >= static_cast<int>(status.m_vVideoChannels.size()) ||
        channel->m_iAudioChannelIndex >= static_cast<int>(status.m_vAudioChannels.size()))
        return context.SendRTSPError(404, NOT_FOUND);
    {
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
        // Attached, not playing: the streaming started below serves to build the answer, and PLAY
        // later changes the state.
        channel->m_iGuestState = CGuestMonitorChannel::EGS_ATTACHED;
    }
    // The answer, with the SDP, goes with the first media packet it can be built from.
    m_guests.StartStopStreamingGuestMonitor(context, channel, true);
    return true;
}

namespace
{

bool IsMulticastAddress(const std::string& address)
{
    in_addr parsed;
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return false;
    // The address is in network order; after ntohl the top byte is its first number, and 224 to
    // 239 is the IPv4 multicast range. Host names and IPv6 addresses have already failed the
    // parse.
    unsigned int first = ntohl(parsed.s_addr) >> 24;
    return first >= 224 && first <= 239;
}

// The guests of one stream's track that reach the server on one local address share a port
// pair: their RTP leaves from one socket, in batches.
std::string SharedTrackPortsKey(const std::string& local, CGuestMonitorChannel* channel, int track)
{
    // The track not concerned is written as -1, so guests who differ only there still share. With
    // device 7, video 3 and audio 0, track 1 gives "<local>/7/-1/0/1" and track 2
    // "<local>/7/3/-1/2".
    return mu::Format("%s/%d/%d/%d/%d", local.c_str(), channel->m_iDeviceID,
                      track == 1 ? -1 : channel->m_iVideoChannelIndex, track == 2 ? -1 : channel->m_iAudioChannelIndex,
                      track);
}

// Gives the track (1 audio, 2 video, another number both) an RTP and RTCP socket pair of the
// range and installs it in place of the track's earlier pair: one that the track's other guests
// share when share is set (unicast), else one of its own. False when the range has no pair left.
bool ReserveTrackPorts(CGuestMonitorChannelsMap* map, CMessagingConnnectionContext& context,
                       CGuestMonitorChannel* channel, int track, bool share)
{
    if (!map)
        return false;
    // A track set up again keeps its pair.
    int held = track == 1 ? channel->m_iAudioLocalPort
                          : track == 2 ? channel->m_iVideoLocalPort
                                       : (channel->m_iAudioLocalPort == channel->m_iVideoLocalPort ? channel->m_iVideoLocalPort : 0);
    // For a number meaning both tracks, held is set only if audio and video already use the same
    // port; with two different ports it is 0 and a common pair is reserved below.
    if (held > 0)
        return true;
    INetworkConnectionsProvider* provider = context.GetNetworkProvider();
    std::string local = context.GetLocalAddress();
    unsigned int id = channel->GetIdentifier();
    CStickyScope rtpScope;
    CStickyScope rtcpScope;
    IPacketsSender* rtp = nullptr;
    IPacketsSender* rtcp = nullptr;
    // Declared outside the branch because the socket is read again further down; it stays empty
    // when the track gets a pair of its own.
    CStickyScope rtpSocket;
    int port = 0;
    if (share)
    {
        CStickyScope rtcpSocket;
        // The map proposes ports until the callback accepts one; RTP takes the candidate and RTCP
        // the port above it, so both must bind. Guests with the same key get the same sockets,
        // while each has its own senders made on them below.
        port = map->ShareUDPPortPair(
            id, SharedTrackPortsKey(local, channel, track),
            [&](int candidate, CSocketRef*& first, CSocketRef*& second) {
                // The RTP socket lends the threads that send its batches sockets on its port.
                first = CDatagramSender::BindSocket(local.c_str(), candidate, true);
                second = first ? CDatagramSender::BindSocket(local.c_str(), candidate + 1) : nullptr;
                return first && second;
            },
            rtpSocket, rtcpSocket);
        if (port == 0)
            return false;
        rtp = CDatagramSender::CreateOnSocket(provider, local.c_str(), port, static_cast<CSocketRef*>(rtpSocket.m_p));
        rtpScope.Assign(rtp);
        rtcp = CDatagramSender::CreateOnSocket(provider, local.c_str(), port + 1,
                                               static_cast<CSocketRef*>(rtcpSocket.m_p));
        rtcpScope.Assign(rtcp);
        if (!rtp || !rtcp)
        {
            // The guest already counts as a user of the pair, so it has to leave it again, or the
            // port would stay taken for a track that was not set up.
            map->LeaveUDPPortPair(port, id);
            return false;
        }
    }
    else
    {
        // The pair belongs to this guest alone. Inside the callback the local scopes drop a first
        // sender whose RTCP partner cannot be bound; on success the outer scopes hold both until
        // the channel has been given them.
        port = map->ReserveUDPPortPair(id, [&](int candidate) {
            IPacketsSender* first = CDatagramSender::CreateBound(provider, local.c_str(), candidate);
            CStickyScope firstScope(first);
            IPacketsSender* second = first ? CDatagramSender::CreateBound(provider, local.c_str(), candidate + 1) : nullptr;
            CStickyScope secondScope(second);
            if (!first || !second)
                return false;
            rtp = first;
            rtcp = second;
            rtpScope.Assign(first);
            rtcpScope.Assign(second);
            return true;
        });
        if (port == 0)
            return false;
    }
    CSocketRef* batched = static_cast<CSocketRef*>(rtpSocket.m_p);
    if (track != 2)
    {
        // Reached with an old pair only when both tracks are set up together. With audio on 5000,
        // video on 5002 and a new pair at 5004, 5000 is left here and 5002 in the video part. An
        // audio port equal to the video port is not left here, since the video part does that.
        if (channel->m_iAudioLocalPort > 0 && channel->m_iAudioLocalPort != channel->m_iVideoLocalPort)
            map->LeaveUDPPortPair(channel->m_iAudioLocalPort, id);
        channel->m_iAudioLocalPort = port;
        channel->SetTargetAudioPacketsSender(rtp);
        channel->SetAudioControlPacketsSender(rtcp);
        // The socket index is not the track ID: audio is track 1 and index 1, but video is track 2
        // and index 0. Without a shared pair the socket is null.
        channel->SetTrackSocket(1, batched);
    }
    if (track != 1)
    {
        if (channel->m_iVideoLocalPort > 0 && channel->m_iVideoLocalPort != port)
            map->LeaveUDPPortPair(channel->m_iVideoLocalPort, id);
        channel->m_iVideoLocalPort = port;
        channel->SetTargetVideoPacketsSender(rtp);
        channel->SetTargetControlPacketsSender(rtcp);
        channel->SetTrackSocket(0, batched);
    }
    return true;
}

} // namespace

// Works out the carrier, checks the destination, reserves ports and stores the player's ports or
// interleave channel in the guest channel. Returns the RTSP status code and fills reason. The
// caller holds the guest's distribution lock.
int CRtspServer::ApplyRTSPTrackParams(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel, int track,
                                      const std::string& transport, std::string& reason)
{
    bool multicast = transport.find("multicast") != std::string::npos;
    CXMLLogMessage record(L"RTSP Channel Setup");
    record.AddParameter(L"track ID", track);
    record.AddParameter(L"Transport", transport.c_str());
    record.AddParameter(L"Multicast", multicast);
    int code = 200;
    reason = "OK";
    // The 11 characters of "RTP/AVP/TCP" must open the header. Other texts, such as plain
    // "RTP/AVP", are treated as UDP.
    bool tcp = transport.size() > 10 && transport.compare(0, 11, "RTP/AVP/TCP") == 0;
    std::string destination;
    size_t at = transport.find("destination=");
    if (at != std::string::npos)
    {
        // Skips the 12 characters of "destination="; the value runs to the next semicolon or to
        // the end of the header.
        at += 12;
        size_t end = transport.find(';', at);
        destination = transport.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    std::string remote = context.GetReliableRemoteAddress();
    // The order of the tests matters: ports are reserved last, so a request refused for its
    // multicast or its destination takes no pair from the range.
    if (multicast && !channel->m_bMulticastAllowed)
    {
        code = 461;
        reason = "Unsupported Transport";
    }
    else if (!tcp && !destination.empty() && destination != remote && !(multicast && IsMulticastAddress(destination)))
    {
        // The media go to the player that asked for them, never to a third host it names.
        code = 461;
        reason = "Unsupported Transport";
        record.AddParameter(L"Refused destination", destination.c_str());
    }
    else if (!tcp && !ReserveTrackPorts(GuestChannels(), context, channel, track, !multicast))
    {
        code = 453;
        reason = "Not Enough Bandwidth";
    }
    else
    {
        // Unicast requests name their ports with client_port=, multicast ones with port=. Only the
        // first port of a range is read.
        std::string port = transport.find("client_port=") != std::string::npos ? DigitsAfter(transport, "client_port=")
                                                                               : DigitsAfter(transport, "port=");
        // At most five digits, which keeps atoi within an int. The player's own address is the
        // target unless an accepted destination was given.
        if (!port.empty() && port.size() < 6)
        {
            int number = std::atoi(port.c_str());
            std::string target = destination.empty() ? remote : destination;
            record.AddParameter(L"UDP Port", number);
            if (track != 2)
                channel->SetTargetAudioPort(target.c_str(), number, multicast);
            if (track != 1)
                channel->SetTargetVideoPort(target.c_str(), number, multicast);
        }
        if (tcp)
        {
            channel->SetTransportLayerProtocol(ETLP_TCP);
            record.AddParameter(L"Carrier", L"TCP");
            // "interleaved=0-1" gives 0, the channel of the track's RTP. Without the parameter the
            // number the channel already has stays in force.
            std::string interleave = DigitsAfter(transport, "interleaved=");
            if (!interleave.empty() && interleave.size() < 4)
            {
                int index = std::atoi(interleave.c_str());
                record.AddParameter(L"Interleave index", index);
                if (track == 1)
                    channel->m_iAudioInterleaveChannel = index;
                else if (track == 2)
                    channel->m_iVideoInterleaveChannel = index;
            }
        }
        else
            channel->SetTransportLayerProtocol(ETLP_UDP);
    }
    // Refused setups are recorded here too, since the branches above all lead to this line.
    if (LoggerWants(m_log.GetLogger(), IBaseLogger::SEV_STATUS))
        record.Send(m_log.GetLogger(), IBaseLogger::SEV_STATUS);
    return code;
}

// Finds the channel that DESCRIBE attached, decides which track is meant and lets
// ApplyRTSPTrackParams do the work. A refusal from there is sent in the same form of answer, with
// its code and reason.
bool CRtspServer::HandleRTSPSetupQuery(CMessagingConnnectionContext& context, const char* url, const char* transport)
{
    CFunctionSwitch fs("MPM::HRSQ");
    CountGuestRTSPRequest(context);
    unsigned int id = context.GetGuestMonitorChannelID();
    CStickyScope scope;
    CGuestMonitorChannel* channel = id && GuestChannels() ? GuestChannels()->FindChannel(id, scope) : nullptr;
    if (!channel)
    {
        LogGuestWarning(m_log.GetLogger(),
                        id ? L"No guest monitor for RTSP setup" : L"No guest monitor ID for RTSP setup");
        return context.SendRTSPError(454, "Session Not Found");
    }
    std::string path = RequestPath(url);
    int track = 0;
    // "trackID=2" is read from 8 characters on and gives 2. 1 is audio and 2 is video, as in the
    // URLs PLAY announces; another number is taken as both tracks.
    size_t at = path.find("trackID=");
    if (at != std::string::npos)
        track = std::atoi(path.c_str() + at + 8);
    else if (path.find("audio") != std::string::npos)
        track = 1;
    else if (path.find("video") != std::string::npos)
        track = 2;
    else
    {
        LogGuestWarning(m_log.GetLogger(), L"RTSP cannot decide which track to setup");
        bool video = channel->m_iVideoChannelIndex >= 0;
        bool audio = channel->m_iAudioChannelIndex >= 0;
        // Equal means that the guest has both tracks or neither, so the request cannot be settled;
        // with exactly one, that one is meant.
        if (video == audio)
            return context.SendRTSPError(400, "Bad Request");
        track = video ? 2 : 1;
    }
    std::string text = transport ? transport : "";
    std::string reason;
    int code = 0;
    {
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
        code = ApplyRTSPTrackParams(context, channel, track, text, reason);
    }
    // A UDP track names the port pair its RTP leaves from.
    int serverPort = RTSP_SERVER_RTP_PORT;
    if (code == 200 && channel->GetTransportLayerProtocol() != ETLP_TCP)
    {
        // For a number meaning both tracks the video port will do, as the two then share one pair.
        int local = track == 1 ? channel->m_iAudioLocalPort : channel->m_iVideoLocalPort;
        if (local > 0)
            serverPort = local;
    }
    // The player's Transport text is repeated with the server's ports added. The session number is
    // the guest channel's identifier, the same one PLAY answers with.
    std::string reply = mu::Format("RTSP/1.0 %d %s\r\nCSeq: %d\r\nSession: %d;timeout=60\r\nTransport: %s;server_port=%d-%d\r\n\r\n",
                                   code, reason.c_str(), context.GetRTSPSequenceNumber(), static_cast<int>(id), text.c_str(),
                                   serverPort, serverPort + 1);
    return SendGuestRTSPReply(context, reply);
}

bool CRtspServer::AppendRTSPPlaybackTrackInformation(CGuestMonitorChannel* channel, ESourceChannelType type,
                                                     std::string& header)
{
    // The guest's own numbering (per track, on both carriers) gives the next sequence number;
    // the caller holds the guest's distribution lock.
    bool video = type == SCT_VIDEO_STREAM || type == SCT_PLAYBACK_VIDEO_STREAM;
    // Index 0 is video and 1 is audio in the channel's arrays, unlike the track numbers in the
    // URLs.
    int track = video ? 0 : 1;
    // Before a first complete unit there is no time to announce; the header is left as it is, and
    // the track stands in it with its URL alone.
    if (!channel || !channel->m_abLastCompleteKnown[track])
        return false;
    // Microseconds times the clock rate: 2000000 at 90000 Hz gives 180000 ticks.
    double ticks = static_cast<double>(channel->m_aullLastCompleteTime[track]) * channel->GetRTPFrequency(type) * 0.000001;
    // The step through 64 bits makes a large value wrap as RTP timestamps do: 4500000000 ticks
    // become 205032704. Converting such a double straight to 32 bits is undefined in C++.
    unsigned int rtptime = static_cast<unsigned int>(static_cast<unsigned long long>(ticks));
    header += mu::Format(";seq=%u;rtptime=%u", static_cast<unsigned int>(channel->m_ausRTPSequence[track]), rtptime);
    return true;
}

bool CRtspServer::HandleRTSPPlayQuery(CMessagingConnnectionContext& context, const char*)
{
    CFunctionSwitch fs("MPM::HRPQ");
    CountGuestRTSPRequest(context);
    unsigned int id = context.GetGuestMonitorChannelID();
    CStickyScope scope;
    CGuestMonitorChannel* channel = id && GuestChannels() ? GuestChannels()->FindChannel(id, scope) : nullptr;
    if (!channel)
    {
        LogGuestWarning(m_log.GetLogger(),
                        id ? L"No guest monitor for RTSP play" : L"No guest monitor ID for RTSP play");
        return context.SendRTSPError(454, "Session Not Found");
    }
    std::string extra;
    std::string url = context.GetHTTPRequestURL();
    bool queued = false;
    {
        // The distribution reads and numbers the channel's packets under this lock: the
        // announced sequence numbers are those of the first packets played.
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
        // The URL is copied into a header line, so one with unprintable characters, or an empty
        // one, leaves the RTP-Info out; the play itself goes on.
        if ((channel->m_iVideoChannelIndex >= 0 || channel->m_iAudioChannelIndex >= 0) && !url.empty() &&
            mu::IsPrintableText(url))
        {
            // The control URL of the tracks is the DESCRIBE URL: the PLAY URL may be the session's.
            extra = "RTP-Info: ";
            bool video = channel->m_iVideoChannelIndex >= 0;
            if (video)
            {
                extra += "url=" + url + "/trackID=2";
                AppendRTSPPlaybackTrackInformation(channel, SCT_VIDEO_STREAM, extra);
            }
            if (channel->m_iAudioChannelIndex >= 0)
            {
                // The comma separates the two tracks and is needed only after a video entry. With
                // both, the line reads url=U/trackID=2;seq=10;rtptime=180000,url=U/trackID=1 and
                // so on.
                extra += std::string(video ? "," : "") + "url=" + url + "/trackID=1";
                AppendRTSPPlaybackTrackInformation(channel, SCT_AUDIO_STREAM, extra);
            }
            extra += "\r\n";
        }
        // The answer goes before the first media packet played.
        std::string reply = mu::Format("RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\n", context.GetRTSPSequenceNumber(),
                                       static_cast<int>(id)) +
                            extra + "\r\n";
        queued = m_guests.WriteGuestRTSPAnswer(channel, reply);
        // DESCRIBE has already started the streaming, so the change of state is enough here. It
        // shares the lock with the answer: released in between, the numbers just announced could
        // be out of date.
        channel->m_iGuestState = CGuestMonitorChannel::EGS_PLAYING;
    }
    channel->FlushSendingBuffer();
    return queued;
}

// Answers with an empty body whatever was asked; players commonly send this request to keep a
// session alive.
bool CRtspServer::HandleRTSPGetParameterQuery(CMessagingConnnectionContext& context, const char*)
{
    CountGuestRTSPRequest(context);
    return SendGuestRTSPReply(context, mu::Format("RTSP/1.0 200 OK\r\nCSeq: %d\r\nContent-Type: text/parameters\r\n"
                                                  "Content-Length: 0\r\n\r\n",
                                                  context.GetRTSPSequenceNumber()));
}

// Accepts the request without reading its parameters. The Session line is left out when the
// connection has no guest channel.
bool CRtspServer::HandleRTSPSetParameterQuery(CMessagingConnnectionContext& context, const char*)
{
    CountGuestRTSPRequest(context);
    unsigned int id = context.GetGuestMonitorChannelID();
    std::string session = id ? mu::Format("Session: %d\r\n", static_cast<int>(id)) : std::string();
    return SendGuestRTSPReply(context, mu::Format("RTSP/1.0 200 OK\r\nCSeq: %d\r\n%s\r\n", context.GetRTSPSequenceNumber(),
                                                  session.c_str()));
}

// Ends the guest's session and is answered even when there is no channel left to end.
bool CRtspServer::HandleRTSPTearDownQuery(CMessagingConnnectionContext& context, const char*)
{
    CFunctionSwitch fs("MPM::HRTDQ");
    CountGuestRTSPRequest(context);
    unsigned int id = context.GetGuestMonitorChannelID();
    if (LoggerWants(m_log.GetLogger(), IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Received RTSP Tear Down");
        record.AddParameter(L"Monitor ID", static_cast<int>(id));
        record.Send(m_log.GetLogger(), IBaseLogger::SEV_WARNING);
    }
    CStickyScope scope;
    CGuestMonitorChannel* channel = id && GuestChannels() ? GuestChannels()->FindChannel(id, scope) : nullptr;
    if (channel)
    {
        {
            // Taking the guest out of play under the lock waits for a distribution turn in
            // progress. The block ends before the termination below, which must not run with the
            // lock of the channel it releases.
            CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
            channel->m_iGuestState = CGuestMonitorChannel::EGS_ATTACHED;
        }
        // Also releases the channel and its RTP ports and clears the connection's identifier.
        m_connections.HandleMonitorsConnectionTermination(context);
    }
    // Sent directly on the connection: the channel whose outgoing data SendGuestRTSPReply would
    // use has been released by now.
    return context.SendRTSPReply("");
}

// Can be null, so the handlers test it before looking a channel up, and ReserveTrackPorts tests
// the map it is given.
CGuestMonitorChannelsMap* CRtspServer::GuestChannels() const
{
    return m_guests.GetGuestMonitorChannelsMap();
}

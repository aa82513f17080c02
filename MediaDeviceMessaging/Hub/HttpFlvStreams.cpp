// Live device streams for browsers below "/stream/": the player pages (a video element that
// mpegts.js, served by the user area as "/user/mpegts.js", feeds with the HTTP-FLV stream; the
// RTMP page also names the RTMP address) and the endless HTTP-FLV file itself.

#include "Hub/HttpFlvStreams.h"

#include "Connections/AccessHub.h"
#include "Hub/IProtocolLog.h"
#include "Hub/IUserAuthentication.h"
#include "Hub/MessagingProtocolManagement.h"

#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Data/XMLEscapes.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Recording/FLVFileFormatWriter.h"
#include "Registry/IConnectedDeviceStatus.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SecretText.h"
#include "Runtime/StateReport.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/IGuestSessions.h"
#include "Wire/MediaChannelAttributes.h"
#include "Wire/MonitorIdentification.h"

namespace
{

// Serves a live device stream to a browser in two steps: first a page with a script player, then
// the HTTP-FLV byte stream that the script asks for. HandleHTTPStreamRequests chooses by the path.
// The page is built from the identifier, the access rule and the device status and attaches no
// guest. The stream attaches a guest channel to the connection, gives it its format and audio
// flags, sends the response head and the FLV header, and marks the guest as playing after that,
// because FLV tags may only follow the header. Format, audio flags and playing state are written
// under the channel's distribution lock.
const unsigned long WAIT_FOREVER_MS = 0xFFFFFFFFUL;
// Lower case, like the extensions compared below: the GET route hands the path over already
// lowered, so "/Stream/12_0.FLV" arrives as "/stream/12_0.flv". A prefix or extension with a
// capital letter in it would match nothing on that way.
const std::string STREAM_PREFIX = "/stream/";
const std::string RTMP_PAGE_PREFIX = "/stream/rtmp/";

// HTTP/1.1 with a body that ends when the connection closes.
const char FLV_RESPONSE_HEAD[] = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n"
                                 "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                                 "Pragma: no-cache\r\nConnection: close\r\n\r\n";

std::wstring FromUTF8(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return wide;
}

// Page text: UTF-8, escaped so that no value becomes markup.
std::string HtmlText(const std::wstring& text)
{
    // The conversion comes first because the escaping works in place on the narrow text, which is
    // also the encoding the page declares.
    std::string narrow = mu::WideStringToNarrow(text);
    mu::EscapeXML(narrow);
    return narrow;
}

// A stream identifier is letters, digits and underscores; anything else could leave the
// script string it is written into.
bool IsPlainIdentifier(const std::string& identifier)
{
    if (identifier.empty())
        return false;
    // Explicit ranges instead of isalnum, so the result does not depend on the locale and the
    // bytes of non-ASCII letters are refused. "12_0" passes; "12'0" does not.
    for (unsigned char c : identifier)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// The heading of a channel: its name, or its number when the name is empty or the status
// does not know the channel.
std::string ChannelHeading(const std::wstring* name, int index)
{
    // The name may be null: callers leave it so when the status has fewer channels than the
    // identifier asks for.
    if (name && !name->empty())
        return HtmlText(*name);
    // Indexes count from 0 and headings from 1, so channel 0 without a name is shown as "1".
    return std::to_string(index + 1);
}

// The first byte of an FLV audio tag body for the channel's audio, 0 when FLV cannot carry it.
// A device that names no codec sends AAC.
unsigned char FLVAudioFlags(const SAudioChannelAttributes& audio)
{
    // FLV has a single bit for mono or stereo, so more than two channels cannot be described. The
    // test stands before the switch and therefore holds for AAC too.
    if (audio.m_iNumberOfChannels > 2)
        return 0;
    int rate = audio.m_iSampleRate;
    switch (audio.m_emcCodec)
    {
    case EMC_UNDEFINED:
    case EMC_AAC_AUDIO:
        // Format 10 (AAC) in the high four bits, then 44 kHz, 16 bit and stereo. FLV wants these
        // fixed values for AAC whatever the real rate is; players take that from the AAC
        // configuration.
        return 0xAF;
    // Only a positive rate other than 8000 is refused here: 16000 gives 0, while a rate of 0 goes
    // on to the tag prefix.
    case EMC_PCMA_AUDIO:
    case EMC_PCMU_AUDIO:
        // FLV knows G.711 at 8 kHz only.
        if (rate > 0 && rate != 8000)
            return 0;
        break;
    case EMC_PCM_AUDIO:
        // These are the four rates that FLV has codes for, 5512 being its 5.5 kHz. Unlike G.711
        // above, a rate of 0 is refused here, as is 16000, and the sample size must be 1 or 2.
        if ((rate != 5512 && rate != 11025 && rate != 22050 && rate != 44100) ||
            (audio.m_iChannelSampleSize != 1 && audio.m_iChannelSampleSize != 2))
            return 0;
        break;
    default:
        return 0;
    }
    // Only G.711 and linear PCM that passed the checks above get here; AAC and unknown codecs have
    // already returned.
    return CFLVFileFormatWriter::GetAudioTagPrefix(audio.m_emcCodec, rate, audio.m_iNumberOfChannels,
                                                   audio.m_iChannelSampleSize);
}

} // namespace

bool CHttpFlvStreams::PrepareFLVGuestAudio(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel)
{
    // A guest without audio has nothing to prepare, which counts as success; a negative index
    // means that no audio was asked for.
    if (!channel || channel->m_iAudioChannelIndex < 0)
        return true;
    CCaptureDeviceStatus status;
    SAudioChannelAttributes audio;
    // The AAC flags stay when the device status or the channel's attributes cannot be read:
    // missing knowledge does not refuse the stream, only audio known to be unfit does.
    unsigned char flags = 0xAF;
    if (m_devices.GetDeviceStatus(channel->m_iDeviceID, status) &&
        status.GetAudioChannelAttributes(channel->m_iAudioChannelIndex, audio))
        flags = FLVAudioFlags(audio);
    if (flags == 0)
    {
        IXMLLogger* logger = m_log.GetLogger();
        // The level is tested before the record is built, so a logger that does not take warnings
        // costs nothing more.
        if (logger && logger->GetLowestLoggerServerity() <= IBaseLogger::SEV_WARNING)
        {
            CXMLLogMessage record(L"Audio cannot be carried in FLV");
            context.AppendMinimalConnectionParameters(record);
            record.AddParameter(L"Device ID", channel->m_iDeviceID);
            record.AddParameter(L"Codec", static_cast<int>(audio.m_emcCodec));
            record.AddParameter(L"Sample rate", audio.m_iSampleRate);
            record.AddParameter(L"Channels", audio.m_iNumberOfChannels);
            record.Send(logger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // The status was read and any refusal logged before this point, so the distribution lock is
    // held for the one assignment only.
    CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
    channel->m_ucFLVAudioFlags = flags;
    return true;
}

const char* CHttpFlvStreams::GetStreamsListPageName(bool identifiedUser)
{
    // No leading slash: SendStreamPage writes "/" in front of the name. Both names are rows of the
    // hub's GET table.
    return identifiedUser ? "user_menu" : "videostreams.html";
}

bool CHttpFlvStreams::HandleHTTPStreamRequests(CMessagingConnnectionContext& context, const std::string& path,
                                               const std::string& query, bool withBody)
{
    CFunctionSwitch fs("MPM::HHSR");
    if (path.compare(0, STREAM_PREFIX.size(), STREAM_PREFIX) != 0)
        return false;
    // Tested before the general form, which would cut "/stream/rtmp/12_0" at the slash after
    // "rtmp", take "rtmp" for the identifier and refuse the rest as an extension.
    if (path.size() > RTMP_PAGE_PREFIX.size() && path.compare(0, RTMP_PAGE_PREFIX.size(), RTMP_PAGE_PREFIX) == 0)
    {
        // The identifier ends at the first slash or dot, or with the path. In
        // "/stream/rtmp/12_0.html" the prefix has 13 characters and the dot is at 17, so four
        // characters, "12_0", are taken; what follows is ignored.
        size_t end = path.find_first_of("/.", RTMP_PAGE_PREFIX.size());
        std::string identifier = path.substr(RTMP_PAGE_PREFIX.size(),
                                             end == std::string::npos ? std::string::npos : end - RTMP_PAGE_PREFIX.size());
        return SendStreamPage(context, identifier, true, withBody);
    }
    // For "/stream/12_0.flv" the dot is at 12 and the prefix has 8 characters: the identifier is
    // "12_0" and the extension ".flv". An end at 8, as in "/stream/.flv", means an empty
    // identifier and is refused.
    size_t end = path.find_first_of("/.", STREAM_PREFIX.size());
    if (end == std::string::npos || end <= STREAM_PREFIX.size())
        return false;
    std::string identifier = path.substr(STREAM_PREFIX.size(), end - STREAM_PREFIX.size());
    std::string extension = path.substr(end);
    if (extension == ".html")
        return SendStreamPage(context, identifier, false, withBody);
    if (extension != ".flv")
        return false;

    // Players that cannot send an Authorization header name the user in "up": user,password.
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    std::string up;
    if (parameters.GetParam("up", up))
    {
        // The search starts at the second character, so a user name is never empty because of a
        // leading comma. Only the first comma found divides: "ann,a,b" is user "ann" with password
        // "a,b". Without a comma the whole text is the name.
        size_t comma = up.find(',', 1);
        CMonitorIdentification identification;
        if (comma == std::string::npos)
            identification.m_wsUserName = FromUTF8(up);
        else
        {
            identification.m_wsUserName = FromUTF8(up.substr(0, comma));
            std::string password = up.substr(comma + 1);
            identification.m_wsPassword = FromUTF8(password);
            mu::WipeText(password);
        }
        mu::WipeText(up);
        bool accepted = m_authentication.HandleMonitorIdentification(context, identification, false);
        // Wiped before the result is looked at, so that the refusal below does not skip it.
        mu::WipeText(identification.m_wsPassword);
        // Refused credentials end the request; it does not go on as a user the connection may
        // already have.
        if (!accepted)
            return false;
    }

    // Passed to the attach call together with the pointer, and kept to the end of the method, for
    // as long as the channel is used here.
    CStickyScope scope;
    CGuestMonitorChannel* channel = nullptr;
    // A further request on the connection replaces its guest channel.
    m_guests.ReleaseGuestMonitorOfConnection(context);
    // 0 with a channel is success, 2 asks the client to authenticate, and everything else ends as
    // "not served".
    int result = m_guests.AttachGuestMonitor(context, identifier, &channel, scope);
    if (result == 2)
        return m_authentication.ScheduleRequestUserAuthenticationFromHttpClient(context);
    // Every way out before the stream plays lets the guest go: a guest left on the connection
    // would hold its output and its end.
    auto release = [&]() { m_guests.ReleaseGuestMonitorOfConnection(context); };
    if (result != 0 || !channel)
    {
        release();
        return false;
    }
    {
        // The block ends the lock before PrepareFLVGuestAudio takes it again.
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
        channel->SetStreamFormat(CGuestMonitorChannel::EMSF_HTTP_FLV);
        channel->SetTransportLayerProtocol(ETLP_TCP);
    }
    CCaptureDeviceStatus status;
    // An index of -1 passes, since that medium was not asked for; the sizes are cast to int
    // because an unsigned comparison would turn -1 into a huge number and refuse it. With one
    // video channel, index 0 passes and 1 does not.
    if (!m_devices.GetDeviceStatus(channel->m_iDeviceID, status) ||
        channel->m_iVideoChannelIndex >= static_cast<int>(status.m_vVideoChannels.size()) ||
        channel->m_iAudioChannelIndex >= static_cast<int>(status.m_vAudioChannels.size()))
    {
        release();
        return false;
    }
    // Has to come before the response head: once "200 OK" is out, the 415 can no longer be sent.
    if (!PrepareFLVGuestAudio(context, channel))
    {
        release();
        context.SendHTTPError(415, "Unsupported Media Type");
        return true;
    }
    // The size is reduced by one to leave out the terminating zero. A failed send still returns
    // true, because the request was taken and a 404 must not follow a half-sent answer.
    if (!context.SendMessage(FLV_RESPONSE_HEAD, static_cast<int>(sizeof(FLV_RESPONSE_HEAD) - 1), nullptr))
    {
        release();
        return true;
    }
    // Tested this late so that a HEAD request has gone through the same checks as a GET and gets
    // the same status.
    if (!withBody)
    {
        // The head alone is the whole answer: no stream holds the connection after it.
        release();
        return true;
    }
    // In an FLV header bit 0 announces video and bit 2 audio: both give 5, video alone 1, audio
    // alone 4.
    unsigned char flags = static_cast<unsigned char>((channel->m_iVideoChannelIndex >= 0 ? 1 : 0) |
                                                     (channel->m_iAudioChannelIndex >= 0 ? 4 : 0));
    // Nine bytes of FLV header (signature, version 1, flags, and the header's length 9 as a
    // big-endian number), then four zero bytes: the size of the tag before the first one, which
    // does not exist.
    const unsigned char header[13] = {'F', 'L', 'V', 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
    if (!context.SendMessage(header, static_cast<int>(sizeof(header)), nullptr))
    {
        release();
        return true;
    }
    {
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER_MS);
        channel->m_iGuestState = CGuestMonitorChannel::EGS_PLAYING;
    }
    // Called after the state is set and the lock released. From here on the guest stays on the
    // connection, so no release follows.
    m_guests.StartStopStreamingGuestMonitor(context, channel, true);
    return true;
}

bool CHttpFlvStreams::SendStreamPage(CMessagingConnnectionContext& context, const std::string& identifier,
                                     bool rtmpPlayer, bool withBody)
{
    CFunctionSwitch fs("MPM::SSP");
    CMessagingProtocolManagement::SStreamStringParameters parameters;
    // The order matters: the identifier is written unescaped into the page further down, so its
    // characters are checked first, and the parsed numbers are read only after parsing succeeded.
    // A device number above 0 and at least one channel are required.
    if (!IsPlainIdentifier(identifier) ||
        !CMessagingProtocolManagement::ParseStringStreamIdentifier(identifier.c_str(), static_cast<int>(identifier.size()), parameters) ||
        parameters.m_iDeviceID <= 0 || (parameters.m_iVideoChannelIndex < 0 && parameters.m_iAudioChannelIndex < 0))
        return context.SendHTMLTextError("Invalid parameters", withBody);
    // Comes before the status is read, so the device's name and picture size do not get into the
    // answer to someone without access.
    if (!m_access.IsDeviceAccessSufficient(parameters.m_iDeviceID, &context, EDAL_LEVEL_PASSIVE))
        return context.SendHTMLTextError("Access Denied", withBody);
    const char* listPage = GetStreamsListPageName(context.HasRemoteIdentification());
    CCaptureDeviceStatus status;
    if (!m_devices.GetDeviceStatus(parameters.m_iDeviceID, status))
        return context.SendHTMLTextError("Device not found", withBody);

    bool video = parameters.m_iVideoChannelIndex >= 0;
    bool audio = parameters.m_iAudioChannelIndex >= 0;
    // These sizes stay for a stream without video and when the status gives no positive width and
    // height. Both are replaced together, so a known width is never paired with the default
    // height.
    int width = 320;
    int height = 240;
    // The names point into the local status object, which outlives the building of the page.
    const std::wstring* videoName = nullptr;
    const std::wstring* audioName = nullptr;
    if (video)
    {
        SVideoChannelAttributes attributes;
        if (status.GetVideoChannelAttributes(parameters.m_iVideoChannelIndex, EMSD_BROADCAST, attributes) &&
            attributes.m_visImageSize.m_iWidth > 0 && attributes.m_visImageSize.m_iHeight > 0)
        {
            width = attributes.m_visImageSize.m_iWidth;
            height = attributes.m_visImageSize.m_iHeight;
        }
        // The page, unlike the stream, does not refuse an index beyond the device's channels: the
        // name stays null and the heading shows the number.
        if (parameters.m_iVideoChannelIndex < static_cast<int>(status.m_vVideoChannels.size()))
            videoName = &status.m_vVideoChannels[static_cast<size_t>(parameters.m_iVideoChannelIndex)].m_wsName;
    }
    if (audio && parameters.m_iAudioChannelIndex < static_cast<int>(status.m_vAudioChannels.size()))
        audioName = &status.m_vAudioChannels[static_cast<size_t>(parameters.m_iAudioChannelIndex)].m_wsName;

    std::string device = HtmlText(status.m_wsDeviceName);
    std::string page = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>";
    page += device;
    page += "</title><script src=\"/user/mpegts.js\" type=\"text/javascript\"></script></head><body><P><H1>";
    page += device;
    page += "</H1>";
    page += "<a href='/";
    page += listPage;
    page += "'>Devices List</a><br/><br/><button type='button' onclick='window.location.reload();'>Refresh</button>"
            "<br/><br/>";
    if (video)
        page += "<H2>Video Channel: " + ChannelHeading(videoName, parameters.m_iVideoChannelIndex) + "</H2>";
    if (audio)
        page += "<H2>Audio Channel: " + ChannelHeading(audioName, parameters.m_iAudioChannelIndex) + "</H2>";
    if (rtmpPlayer)
    {
        // Browsers play no RTMP: the page plays the same stream over HTTP-FLV and names the
        // RTMP address for the players that speak it.
        std::string address = context.GetLocalAddress();
        // Address and port are the local end of this very connection, so the page names the
        // endpoint on which the request came in.
        mu::EscapeXML(address);
        page += "<p>RTMP: <code id=\"RtmpAddress\">rtmp://" + address + ":" +
                std::to_string(context.GetLocalTCPPort()) + "/live/" + identifier + "</code></p>";
    }
    // The player's requests carry the browser's own credentials (its session cookie or
    // Authorization header): no user name or password is written into the page.
    page += "<video id=\"VideoObject\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
            "\" controls autoplay muted playsinline></video>\r\n<p id=\"PlayerState\"></p>\r\n"
            "<script type=\"text/javascript\">\r\n(function () {\r\n"
            "  var video = document.getElementById('VideoObject');\r\n"
            "  var state = document.getElementById('PlayerState');\r\n"
            "  if (typeof mpegts === 'undefined' || !mpegts.getFeatureList().mseLivePlayback) {\r\n"
            "    state.textContent = 'This browser cannot play the stream (no Media Source Extensions).';\r\n"
            "    return;\r\n  }\r\n"
            "  var player = mpegts.createPlayer({type: 'flv', isLive: true, hasVideo: ";
    // Both values follow the same rule as the flags byte of the FLV header: a medium is announced
    // when its index is 0 or more.
    page += video ? "true" : "false";
    page += ", hasAudio: ";
    page += audio ? "true" : "false";
    // Scheme and host are taken from the page's own location, so the stream is fetched the way the
    // browser reached the page. The request comes back to HandleHTTPStreamRequests with the ".flv"
    // extension.
    page += ",\r\n    url: location.protocol + '//' + location.host + '/stream/" + identifier +
            ".flv'},\r\n    {enableStashBuffer: false, liveBufferLatencyChasing: true});\r\n"
            "  player.on(mpegts.Events.ERROR, function (type, detail) {\r\n"
            "    state.textContent = 'The stream stopped: ' + type + ' (' + detail + ')';\r\n  });\r\n"
            "  player.attachMediaElement(video);\r\n  player.load();\r\n"
            "  var started = player.play();\r\n"
            "  if (started && started.catch)\r\n"
            "    started.catch(function () { state.textContent = 'Press play to start the stream.'; });\r\n"
            "})();\r\n</script>\r\n</body>\r\n</html>\r\n";
    return context.SendHTTPContent("text/html", false, page.data(), static_cast<int>(page.size()), withBody);
}

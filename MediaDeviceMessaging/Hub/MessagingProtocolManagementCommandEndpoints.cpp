// The HTTP command endpoints: a script or another system moves a camera, sets an output port,
// has a device send a text message, or starts and stops a recording, with plain requests.
//
// Browsers replay remembered Basic and Digest credentials and cookies on requests that pages
// of other sites make: a GET must carry the session's request token, and a POST that a page of
// another site sent (its Origin or Referer names another host) is refused.

#include "Hub/MessagingProtocolManagement.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Sticky.h"
#include "Data/LogRateLimiter.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/StateReport.h"
#include "Runtime/URLCoding.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{

typedef SCaptureDeviceCommand SCDC;

const char BAD_REQUEST[] = "Bad Request";

bool EqualsIgnoringCase(const std::string& a, const char* b)
{
    size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i)
    {
        // The cast keeps bytes above 127 from reaching std::tolower as negative numbers, for which
        // its behaviour is undefined.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A plain-text answer whose body may differ from the status text; for HEAD the head only.
bool SendAnswer(CMessagingConnnectionContext& context, int code, const char* status, const char* body,
                const char* extraHeaders = "", bool withBody = true)
{
    // The line end belongs to the body and counts in Content-Length: "Device not found" is 16
    // characters, so the header says 18. A HEAD answer states the same length though the text is
    // left off.
    std::string text = std::string(body) + "\r\n";
    // extraHeaders is pasted in as it stands, so it must bring its own line end, as the "Allow:
    // POST" caller does.
    char head[256];
    int length = std::snprintf(head, sizeof(head), "HTTP/1.1 %d %s\r\n%sContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n",
                               code, status, extraHeaders, static_cast<int>(text.size()));
    // snprintf returns the length the whole head would need, so 256 or more means it was cut
    // short; nothing is sent then and the caller gets false.
    if (length <= 0 || length >= static_cast<int>(sizeof(head)))
        return false;
    std::string reply(head, static_cast<size_t>(length));
    if (withBody)
        reply += text;
    return context.SendMessage(reply.data(), static_cast<int>(reply.size()), nullptr);
}

bool SendOK(CMessagingConnnectionContext& context)
{
    return context.SendHTTPError(200, "OK");
}

bool SendBadRequest(CMessagingConnnectionContext& context)
{
    return context.SendHTTPError(400, BAD_REQUEST);
}

// The command could not be passed on (device gone, its queue full, shutting down).
bool SendNotPassedOn(CMessagingConnnectionContext& context)
{
    return SendAnswer(context, 503, "Service Unavailable", "Command not passed on to the device");
}

// The request comes from no page at all (a script), or from a page of this server.
bool IsSameOrigin(CMessagingConnnectionContext& context)
{
    const char* origin = context.GetHTTPOrigin();
    const char* referer = context.GetHTTPReferer();
    // Origin decides when it is there; an empty or missing one falls back to Referer.
    const char* source = origin && *origin ? origin : referer && *referer ? referer : nullptr;
    if (!source)
        return true;
    const char* host = context.GetHTTPQueryHost();
    std::string authority = mu::GetURLAuthority(source);
    return host && *host && !authority.empty() && EqualsIgnoringCase(authority, host);
}

// A refused request is a Warning, bounded per address (a peer sends them at its own pace).
void LogRefusedRequest(CMessagingProtocolManagement& hub, CMessagingConnnectionContext& context, const wchar_t* text,
                       const std::string& path)
{
    std::string address;
    context.GetAnyRemoteAddress(address);
    unsigned int suppressed = 0;
    // Asked before anything is built, so a suppressed record costs no formatting. The count it
    // fills in goes into the record that does get through.
    if (!hub.TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        return;
    CXMLLogMessage record(text);
    std::wstring query;
    std::string shown = CLogRateLimiter::PeerText(mu::HideTargetSecrets(path));
    mu::ConvertString(shown.data(), static_cast<int>(shown.size()), query);
    record.AddParameter(L"Query", query.c_str());
    context.AppendMinimalConnectionParameters(record);
    CMessagingProtocolManagement::AddSuppressedParameter(record, suppressed);
    record.Send(hub.GetLogger(), IBaseLogger::SEV_WARNING);
}

// True when the connection has a monitor channel that gives a non-empty user name;
// HandleCommandEndpoint uses it to tell a first, empty Digest post from one by a known user.
bool HasIdentifiedUser(CMessagingConnnectionContext& context)
{
    CStickyScope scope;
    CMonitorChannel* monitor = context.GetMonitorChannel(scope);
    std::wstring user;
    return monitor && monitor->GetAnyUserName(user) && !user.empty();
}

} // namespace

// Picks the handler by exact path, then checks in a fixed order: the token for a GET, the origin
// for a POST, the empty first post, and last the handler with its own access check. The ptz path
// sits under /commands/, the others under /command/.
bool CMessagingProtocolManagement::HandleCommandEndpoint(CMessagingConnnectionContext& context,
                                                         const std::string& path, const CURLParamsMap& parameters,
                                                         bool post, bool withBody)
{
    CFunctionSwitch fs("MPM::HCE");
    bool (CMessagingProtocolManagement::*handler)(CMessagingConnnectionContext&, const CURLParamsMap&) = nullptr;
    if (path == "/commands/ptz")
        handler = &CMessagingProtocolManagement::HandlePtzCommand;
    else if (path == "/command/setportvalue")
        handler = &CMessagingProtocolManagement::HandleSetPortValueCommand;
    else if (path == "/command/sms")
        handler = &CMessagingProtocolManagement::HandleSMSCommand;
    else if (path == "/command/record" && post)
        handler = &CMessagingProtocolManagement::HandleRecordPost;
    // Nothing has been sent yet, so false leaves the request to the caller. A GET of
    // /command/record ends here too, since that path counts as a command for a POST alone.
    if (!handler)
        return false;
    // HEAD comes with post and withBody both false and is refused even with a valid token; the 405
    // then goes out without its body.
    if (!post && (!withBody || !IsClientStreamTokenValid(context, parameters)))
    {
        LogRefusedRequest(*this, context, L"Command request without POST or the session token refused", path);
        return SendAnswer(context, 405, "Method Not Allowed", "Method Not Allowed", "Allow: POST\r\n", withBody);
    }
    if (post && !IsSameOrigin(context))
    {
        LogRefusedRequest(*this, context, L"Command request from another site refused", path);
        return SendAnswer(context, 403, "Forbidden", "Request from another site refused");
    }
    // Digest clients (curl --digest) post an empty body first to be challenged.
    std::string given;
    parameters.ToString(given);
    // Without this an empty post would reach the handler, read device_id as 0 and end in a 400
    // instead of a challenge. A post with parameters goes on to the handler, whose access check
    // asks for credentials itself.
    if (post && given.empty() && !HasIdentifiedUser(context))
        return ScheduleRequestUserAuthenticationFromHttpClient(context);
    return (this->*handler)(context, parameters);
}

bool CMessagingProtocolManagement::HandlePtzCommand(CMessagingConnnectionContext& context,
                                                    const CURLParamsMap& parameters)
{
    CFunctionSwitch fs("MPM::HPC");
    // The defaults lie outside the accepted ranges, so a missing parameter fails the same test as
    // a bad one. Index 0 is valid, device 0 is not.
    int device = parameters.GetParamInt("device_id", 0);
    int index = parameters.GetParamInt("index", -1);
    if (device <= 0 || index < 0)
        return SendBadRequest(context);
    std::string operation;
    parameters.GetParam("operation", operation);
    bool zoom = EqualsIgnoringCase(operation, "zoom");
    // An unknown operation is checked against the access level of a move and gets its 400 further
    // on, so a caller without rights is asked to log in first.
    SCDC::ECommandType type = zoom ? SCDC::CT_ZOOM_CAMERA : SCDC::CT_MOVE_CAMERA;
    if (!context.IsDeviceAccessSufficient(device, SCDC::GetRequiredAccessLevelForCommand(type)))
        return ScheduleRequestUserAuthenticationFromHttpClient(context);

    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = device;
    command.m_iIndex = index;
    // A plain request names no monitor, so the chain is "0"; a monitor's own message gets its
    // channel id put at the start in HandleCaptureDeviceCommandMessage.
    command.m_wsMonitorsChain = L"0";
    command.m_iTimeInMilliseconds = parameters.GetParamInt("time", 0);
    if (command.m_iTimeInMilliseconds <= 0)
        return SendBadRequest(context);
    if (zoom)
    {
        std::string direction;
        parameters.GetParam("direction", direction);
        // Unlike the operation, the direction must match in case: "zoom" and "ZOOM" are equal, but
        // "In" gives a 400.
        if (direction == "in")
            command.m_ezdZoomDirection = SCDC::ZD_IN;
        else if (direction == "out")
            command.m_ezdZoomDirection = SCDC::ZD_OUT;
        else
            return SendBadRequest(context);
    }
    else if (EqualsIgnoringCase(operation, "move"))
    {
        command.m_iAngle = parameters.GetParamInt("angle", -1);
        command.m_iCameraSpeed = parameters.GetParamInt("speed", 0);
        // Angle 0 is accepted, speed 0 is not: angle=0 with speed=5 passes, while angle=90 without
        // a speed reads as 90 and 0 and is refused.
        if (command.m_iAngle < 0 || command.m_iCameraSpeed <= 0)
            return SendBadRequest(context);
    }
    else
        return SendBadRequest(context);
    // False covers, among others, a hub that is shutting down, a permission refusal and a device
    // without a connection; they share the same 503.
    if (!SendCommandToDevice(command, &context, true))
        return SendNotPassedOn(context);
    return SendOK(context);
}

bool CMessagingProtocolManagement::HandleSetPortValueCommand(CMessagingConnnectionContext& context,
                                                             const CURLParamsMap& parameters)
{
    CFunctionSwitch fs("MPM::HSPVC");
    int device = parameters.GetParamInt("device_id", 0);
    int index = parameters.GetParamInt("index", -1);
    int value = parameters.GetParamInt("value", -1);
    if (device <= 0 || index < 0 || (value != 0 && value != 1))
        return SendBadRequest(context);
    if (!context.IsDeviceAccessSufficient(device, SCDC::GetRequiredAccessLevelForCommand(SCDC::CT_SET_PORT_VALUE)))
        return ScheduleRequestUserAuthenticationFromHttpClient(context);
    SCaptureDeviceCommand command;
    command.m_ectType = SCDC::CT_SET_PORT_VALUE;
    command.m_iDeviceID = device;
    command.m_iIndex = index;
    command.m_iValue = value;
    command.m_wsMonitorsChain = L"0";
    if (!SendCommandToDevice(command, &context, true))
        return SendNotPassedOn(context);
    return SendOK(context);
}

bool CMessagingProtocolManagement::HandleSMSCommand(CMessagingConnnectionContext& context,
                                                    const CURLParamsMap& parameters)
{
    CFunctionSwitch fs("MPM::HSC");
    int device = parameters.GetParamInt("device_id", 0);
    std::string phone;
    std::string message;
    parameters.GetParam("phone_number", phone);
    parameters.GetParam("message", message);
    SCaptureDeviceCommand command;
    // Both conversions share this pointer. The || chain stops at the first fault, so the second
    // conversion starts only while it is still null.
    const char* invalid = nullptr;
    // A negative result or a marked invalid spot fails the request, so text with broken characters
    // is refused whole. This comes before the access check: bad input gets a 400 without a login
    // prompt.
    if (device <= 0 || phone.empty() || message.empty() ||
        mu::ConvertString(phone.data(), static_cast<int>(phone.size()), command.m_wsPhoneNumber, &invalid) < 0 ||
        invalid ||
        mu::ConvertString(message.data(), static_cast<int>(message.size()), command.m_wsText, &invalid) < 0 ||
        invalid)
        return SendBadRequest(context);
    if (!context.IsDeviceAccessSufficient(device, SCDC::GetRequiredAccessLevelForCommand(SCDC::CT_SEND_SMS)))
        return ScheduleRequestUserAuthenticationFromHttpClient(context);
    command.m_ectType = SCDC::CT_SEND_SMS;
    command.m_iDeviceID = device;
    command.m_wsMonitorsChain = L"0";
    if (!SendCommandToDevice(command, &context, true))
        return SendNotPassedOn(context);
    return SendOK(context);
}

bool CMessagingProtocolManagement::HandleRecordPost(CMessagingConnnectionContext& context,
                                                    const CURLParamsMap& parameters)
{
    CFunctionSwitch fs("MPM::HRP");
    int device = parameters.GetParamInt("device_id", 0);
    int video = parameters.GetParamInt("video_ch", -1);
    int audio = parameters.GetParamInt("audio_ch", -1);
    // Any negative number becomes -1, the one value that stands for no channel below: video_ch=0
    // alone gives video 0 and audio -1, a recording of video by itself.
    if (video < 0)
        video = -1;
    if (audio < 0)
        audio = -1;
    if (device <= 0 || (video < 0 && audio < 0))
        return SendBadRequest(context);
    std::string action;
    parameters.GetParam("action", action);
    // An action other than "stop" takes the access level of a start; an unknown one is refused at
    // the end.
    SCDC::ECommandType type = action == "stop" ? SCDC::CT_STOP_RECORDING : SCDC::CT_START_RECORDING;
    if (!context.IsDeviceAccessSufficient(device, SCDC::GetRequiredAccessLevelForCommand(type)))
        return ScheduleRequestUserAuthenticationFromHttpClient(context);

    std::string target;
    parameters.GetParam("target", target);
    SCaptureDeviceCommand command;
    if (target == "server")
        command.m_emrMachineRole = SCDC::MR_LOCAL;
    else if (target == "device")
        command.m_emrMachineRole = SCDC::MR_DEVICE;
    else
        return SendBadRequest(context);
    // MR_LOCAL makes FilterCaptureDeviceStreamingMessages keep the command in the server.
    // MR_DEVICE goes out to the device, unless that device belongs to a local handler.
    bool onServer = command.m_emrMachineRole == SCDC::MR_LOCAL;
    command.m_iDeviceID = device;
    command.m_ectType = type;

    if (action == "start")
    {
        CCaptureDeviceStatus status;
        if (!GetDeviceStatus(device, status))
            return SendAnswer(context, 404, "Not Found", "Device not found");
        if (onServer)
        {
            // The server's recorders take a pair when at least one of its channels is on.
            bool videoOn = video >= 0 && status.IsVideoChannelEnabled(video);
            // One enabled channel is enough: with video 0 on and audio 2 off the start goes ahead,
            // and both numbers are still put into the command.
            bool audioOn = audio >= 0 && status.IsAudioChannelEnabled(audio);
            if (!videoOn && !audioOn)
                return SendAnswer(context, 409, "Conflict", "No enabled channel to record");
            if (!GetLocalRecorderConfigPtr())
                return SendAnswer(context, 503, "Service Unavailable", "The server does not record");
        }
        command.m_iVideoChannel = video;
        command.m_iAudioChannel = audio;
    }
    else if (action == "stop")
    {
        // A stop names the recording, not the channels: the lookup turns the channel pair into a
        // recording index for the chosen target, and a negative one is answered as not found.
        int local = -1;
        int server = -1;
        int onDevice = -1;
        if (!GetMediaRecordingStatus(device, video, audio, true, local, server, onDevice))
            return SendAnswer(context, 404, "Not Found", "Device not found");
        command.m_iIndex = onServer ? local : onDevice;
        if (command.m_iIndex < 0)
            return SendAnswer(context, 404, "Not Found", "Recording not found");
    }
    else
        return SendBadRequest(context);
    if (!SendCommandToDevice(command, &context, true))
        return SendNotPassedOn(context);
    // The server's own recorders carry it out; the device's recorder answers the device's way.
    if (onServer)
        return SendOK(context);
    return SendAnswer(context, 202, "Accepted", "Accepted");
}

/*
 * Answers ONVIF media requests about profiles over SOAP. A handler reads its tokens from the
 * operation element, works on the device's configuration set inside a short lock scope and carries
 * the outcome out in local flags, which then choose between the reply and a fault. Handlers that
 * describe a profile or a stream first copy the device's configuration and status from the hub;
 * deleting a profile or changing its tokens needs no such copy. The requests that attach or detach
 * a configuration share one method, steered by a pointer to the token field. Encoder settings
 * reach the device when a client asks for the stream address, not when they are attached.
 */
#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include <string>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/WebServerExtContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "ONVIFWebExtension/DeviceMediaConfigurations.h"
#include "Runtime/CharacterEncodings.h"
#include "Wire/CaptureDeviceCommand.h"

// The media profiles of a device (list, read, create, delete, put configurations in and take
// them out) and its stream address, which first brings the device's encoders in line with the
// profile's encoder configurations. A profile names a configuration by its token; the model
// (DeviceMediaConfigurations.h) is read and changed under the media lock, and every answer is
// written and every device command sent after the lock is let go.

namespace
{
// A device has at most this many profiles.
const size_t MAX_MEDIA_PROFILES = 10;
// The longest stream address handed out.
const size_t MAX_STREAM_URI_LENGTH = 255;

// The device's configuration and status from the hub; false when the device is away.
bool CopyProfileDeviceRecords(CONVIFWebExtension& front, int device, CCaptureDeviceConfiguration& config,
                              CCaptureDeviceStatus& status)
{
    // The hub pointer is used within the life of hubScope, so both reads happen before the
    // function returns. The chain stops at the first failure: on false, config may be filled while
    // status is not, and callers use neither.
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = front.GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    return hub && CONVIFWebExtension::ReadDeviceConfig(hub, device, config) && hub->GetDeviceStatus(device, status);
}

// Whether the set holds a configuration under token in the map that the profile field names.
bool SetHasConfiguration(const SDeviceMediaConfigurations& set, std::wstring SMediaProfile::*field,
                         const std::wstring& token)
{
    // Pointers to members can be compared for equality, so the field that will receive the token
    // also selects the map to search. Sources and outputs are maps from token to channel, hence
    // count; encoders and decoders hold records, hence Find.
    if (field == &SMediaProfile::m_wstrVideoSourceToken)
        return set.m_mapVideoSourceChannels.count(token) != 0;
    if (field == &SMediaProfile::m_wstrAudioSourceToken)
        return set.m_mapAudioSourceChannels.count(token) != 0;
    if (field == &SMediaProfile::m_wstrAudioOutputToken)
        return set.m_mapAudioOutputChannels.count(token) != 0;
    if (field == &SMediaProfile::m_wstrVideoEncoderToken)
        return set.m_mapVideoEncoders.Find(token) != nullptr;
    if (field == &SMediaProfile::m_wstrAudioEncoderToken)
        return set.m_mapAudioEncoders.Find(token) != nullptr;
    // Whatever field was not matched above ends here, which today is the audio decoder token. A
    // new token field in SMediaProfile needs its own test above, or its tokens would be looked up
    // among the decoders.
    return set.m_mapAudioDecoders.Find(token) != nullptr;
}

// A command to the broadcast encoder of a video channel.
SCaptureDeviceCommand VideoEncoderCommand(SCaptureDeviceCommand::ECommandType type, int device, int channel)
{
    // Fills in the addressing shared by the video commands. The caller still has to set the one
    // value, or the width and height, that belongs to the command type.
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_sctMediaType = SCT_VIDEO_STREAM;
    command.m_iIndex = channel;
    command.m_emsdMediaStreamDestination = EMSD_BROADCAST;
    command.m_iDeviceID = device;
    return command;
}

// A reply context with the default prefixes and its envelope in document.
SSoapXMLContext NewProfilesReply(IXMLLogger* logger, CEasyXML& document)
{
    // The reply's nodes point into the caller's document, so callers declare the document first
    // and keep it until the answer is written.
    SSoapXMLContext reply(nullptr, logger);
    reply.SetDefault(true);
    reply.Create(document);
    return reply;
}

// Appends an element in the media service's namespace, used for the response elements and their
// direct children. The name is joined straight to the prefix, so the prefix has to bring its own
// colon.
CEasyXMLNode MediaElement(const SSoapXMLContext& reply, CEasyXMLNode parent, const wchar_t* name)
{
    return parent.AppendChild(reply.m_wstrMediPrefix + name, reply.m_wstrMediURI.c_str());
}

// Does the same in the namespace of the common ONVIF types, which holds the content of a profile
// or of a stream address.
CEasyXMLNode SchemaElement(const SSoapXMLContext& reply, CEasyXMLNode parent, const wchar_t* name)
{
    return parent.AppendChild(reply.m_wstrSchPrefix + name, reply.m_wstrSchURI.c_str());
}

// The text of a child of the request's operation element, read by namespace: the operation's
// own, whatever prefix the client gave it. False when the child is missing.
bool ProfileRequestText(const SSoapXMLContext& request, const wchar_t* name, std::wstring& text)
{
    // Cleared first, so a missing child leaves empty text and not what the caller had there
    // before. Several handlers ignore the result and go on with the empty token.
    text.clear();
    CEasyXMLNode child = request.m_xnRequest.GetChildByName(std::wstring(name), request.m_wstrOperationNS);
    if (!child.IsValid())
        return false;
    // An element that is present but empty still gives true; telling the two cases apart is what
    // the return value is for.
    child.GetTextValue(text);
    return true;
}

// The channel a source token is bound to; -1 for an empty or unbound token.
int ProfileBoundChannel(const std::map<std::wstring, int>& channels, const std::wstring& token)
{
    // An empty token is the state of a profile field with nothing attached. Channel 0 is a real
    // channel, so callers test for >= 0 and not for a nonzero value.
    if (token.empty())
        return -1;
    auto found = channels.find(token);
    return found == channels.end() ? -1 : found->second;
}

// Characters a host of a URL may carry (a name, an IPv4 address, a bracketed IPv6 address,
// a port).
bool IsStreamHostText(const std::string& host)
{
    // An empty host is refused here, so GetStreamHost needs no test of its own for a request
    // without one.
    if (host.empty())
        return false;
    for (char c : host)
    {
        // This checks characters, not form. Text such as "cam/x" or "user@cam" fails at the slash
        // or the at sign, so the host cannot add a path or a user part to the address built from
        // it.
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == ':' || c == '[' || c == ']';
        if (!allowed)
            return false;
    }
    return true;
}

// Whether the host text names a port: after the closing bracket of an IPv6 address, or
// anywhere in any other host.
bool StreamHostHasPort(const std::string& host)
{
    if (!host.empty() && host[0] == '[')
    {
        // The colons inside the brackets belong to the address, so just the character after the
        // bracket counts. In "[a:b]:80" the bracket is at 4 and position 5 is a colon: true.
        // "[a:b]" has size 5, so 4 + 1 < 5 fails: false.
        size_t close = host.find(']');
        return close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':';
    }
    return host.find(':') != std::string::npos;
}
} // namespace

// ---- Faults ----

bool CONVIFWebExtension::SendMediaFaultResponse(IWebServerExtContext* context, bool receiver, const wchar_t* subcode,
                                               const wchar_t* detail, const wchar_t* reason)
{
    // Builds a fault with two nested subcodes. With receiver false, InvalidArgVal and NoProfile,
    // the code is Sender, the outer subcode ter:InvalidArgVal and the inner one ter:NoProfile,
    // sent with status 400. With receiver true the code is Receiver and the status 500, so the
    // SOAP code and the HTTP status stay in step.
    CEasyXML document;
    SSoapXMLContext reply = NewProfilesReply(m_pxlLogger, document);
    const std::wstring& env = reply.m_wstrEnvPrefix;
    const wchar_t* envURI = reply.m_wstrEnvURI.c_str();
    CEasyXMLNode fault = reply.m_xnBody.AppendChild(env + L"Fault", envURI);
    CEasyXMLNode code = fault.AppendChild(env + L"Code", envURI);
    code.AppendChild(env + L"Value", envURI).SetTextValue(env + (receiver ? L"Receiver" : L"Sender"));
    CEasyXMLNode outer = code.AppendChild(env + L"Subcode", envURI);
    CEasyXMLNode value = outer.AppendChild(env + L"Value", envURI);
    // The prefix ter appears in the text of the element and not in its name, so it has to be
    // declared explicitly for a client to resolve the value.
    value.SetNamespacePrefix(L"ter", SSoapXMLContext::TER_URI);
    value.SetTextValue(std::wstring(L"ter:") + subcode);
    CEasyXMLNode inner = outer.AppendChild(env + L"Subcode", envURI).AppendChild(env + L"Value", envURI);
    // Declared again because the outer Value is not an ancestor of this one, so its declaration is
    // not in scope here.
    inner.SetNamespacePrefix(L"ter", SSoapXMLContext::TER_URI);
    inner.SetTextValue(std::wstring(L"ter:") + detail);
    CEasyXMLNode text = fault.AppendChild(env + L"Reason", envURI).AppendChild(env + L"Text", envURI);
    text.SetAttributeValue(L"xml:lang", nullptr, L"en-US");
    text.SetTextValue(reason);

    std::string body;
    document.GetXML(body);
    // Inserted before the size is taken below, so the length passed on covers the declaration too.
    body.insert(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    return receiver ? mu::WriteHttpContent(500, "Internal Server Error", "application/soap+xml; charset=utf-8", false,
                                           body.data(), static_cast<int>(body.size()), context)
                    : mu::WriteHttpContent(400, "Bad Request", "application/soap+xml; charset=utf-8", false,
                                           body.data(), static_cast<int>(body.size()), context);
}

// Answers a profile token that the device's set does not hold. It is a Sender fault, since the
// same request would fail again until the client names another token; the log record keeps the
// operation and the token to trace it.
bool CONVIFWebExtension::SendNoProfileResponse(IWebServerExtContext* context, int device,
                                               const SSoapXMLContext& request, const std::wstring& token)
{
    // Asked first so that no record is put together when the logger would not take a warning.
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"ONVIF media profile not found");
        record.AddParameter(L"ID", device);
        record.AddParameter(L"Name", request.m_wstrOperation);
        record.AddParameter(L"Token", token);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return SendMediaFaultResponse(context, false, L"InvalidArgVal", L"NoProfile",
                                  L"The requested profile token ProfileToken does not exist");
}

// Answers when the hub could not supply the device's configuration and status. It is a Receiver
// fault: the request itself may be in order and can succeed once the device has reported.
bool CONVIFWebExtension::SendNoMediaResponse(IWebServerExtContext* context, int device)
{
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"ONVIF media of a device without records");
        record.AddParameter(L"ID", device);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return SendMediaFaultResponse(context, true, L"Action", L"NoSource",
                                  L"The device has not reported its media configuration");
}

// ---- Profiles ----

void CONVIFWebExtension::AddProfileXML(CEasyXMLNode& profile, const std::wstring& token, SMediaProfile* record,
                                       SDeviceMediaConfigurations* set, const SSoapXMLContext& response,
                                       CCaptureDeviceConfiguration& config, CCaptureDeviceStatus& status)
{
    // Writes one profile into an element the caller has already created. Both record and set point
    // into the shared model, so the caller must hold the media lock for the whole call.
    profile.SetAttributeValue(L"token", nullptr, token);
    profile.SetAttributeValue(L"fixed", nullptr, record->m_bFixed ? L"true" : L"false");
    // The stored prefix ends with a colon so that names can be joined to it, but a declaration
    // wants it bare: "tt:" becomes "tt". The test for empty comes first because back() on an empty
    // string is undefined.
    std::wstring schPrefix = response.m_wstrSchPrefix;
    if (!schPrefix.empty() && schPrefix.back() == L':')
        schPrefix.pop_back();
    profile.SetNamespacePrefix(schPrefix, response.m_wstrSchURI);
    SchemaElement(response, profile, L"Name").SetTextValue(record->m_wstrName);

    // All tokens are resolved before anything is written. One that is empty or no longer bound
    // gives -1 or null, and its block is then left out without failing the whole profile.
    int videoSource = ProfileBoundChannel(set->m_mapVideoSourceChannels, record->m_wstrVideoSourceToken);
    int audioSource = ProfileBoundChannel(set->m_mapAudioSourceChannels, record->m_wstrAudioSourceToken);
    int audioOutput = ProfileBoundChannel(set->m_mapAudioOutputChannels, record->m_wstrAudioOutputToken);
    SVideoEncoderConfiguration* videoEncoder = set->m_mapVideoEncoders.Find(record->m_wstrVideoEncoderToken);
    SAudioEncoderConfiguration* audioEncoder = set->m_mapAudioEncoders.Find(record->m_wstrAudioEncoderToken);
    SAudioEncoderConfiguration* audioDecoder = set->m_mapAudioDecoders.Find(record->m_wstrAudioDecoderToken);

    // The blocks from here on follow the element order that the ONVIF schema sets for a profile:
    // sources, encoders, PTZ, extension. Keep that order when adding one, since a strict client
    // parser may depend on it.
    if (videoSource >= 0)
    {
        CEasyXMLNode element = SchemaElement(response, profile, L"VideoSourceConfiguration");
        AddVideoSourceConfigurationParameters(element, videoSource, record->m_wstrVideoSourceToken, response, status);
    }
    if (audioSource >= 0)
    {
        CEasyXMLNode element = profile.AppendChild(L"AudioSourceConfiguration", nullptr);
        AddAudioSourceConfigurationParameters(element, audioSource, record->m_wstrAudioSourceToken, response, status);
    }
    if (videoEncoder)
    {
        CEasyXMLNode element = profile.AppendChild(L"VideoEncoderConfiguration", nullptr);
        AddVideoEncoderConfigurationParameters(element, record->m_wstrVideoEncoderToken, videoEncoder, response,
                                               config);
    }
    if (audioEncoder)
    {
        CEasyXMLNode element = profile.AppendChild(L"AudioEncoderConfiguration", nullptr);
        AddAudioEncoderConfigurationParameters(element, record->m_wstrAudioEncoderToken, audioEncoder, response,
                                               config);
    }
    // The PTZ configuration of the engine that serves the profile's camera, so that clients
    // that look for it in the profile offer the controls.
    const int engine = videoSource >= 0 ? config.FindCameraControlForVideoChannel(videoSource) : -1;
    // Engine 0 is valid; a negative number covers both a profile without a video source and a
    // camera without an engine.
    if (engine >= 0)
    {
        CEasyXMLNode element = profile.AppendChild(L"PTZConfiguration", nullptr);
        // An empty prefix makes the schema namespace the default one for this element, so names
        // below it can go without a prefix.
        element.SetNamespacePrefix(L"", response.m_wstrSchURI);
        AddPtzConfigurationParameters(element, engine, status);
    }
    // Written even when it stays empty. Audio output and audio decoder belong inside it and not
    // beside the other configurations.
    CEasyXMLNode extension = SchemaElement(response, profile, L"Extension");
    if (audioOutput >= 0)
    {
        CEasyXMLNode element = extension.AppendChild(L"AudioOutputConfiguration", nullptr);
        AddAudioOutputConfigurationParameters(element, audioOutput, record->m_wstrAudioOutputToken, response, status);
    }
    if (audioDecoder)
    {
        CEasyXMLNode element = extension.AppendChild(L"AudioDecoderConfiguration", nullptr);
        AddAudioDecoderConfigurationParameters(element, record->m_wstrAudioDecoderToken, audioDecoder, response,
                                               config);
    }
}

bool CONVIFWebExtension::ProcessGetProfilesRequest(IWebServerExtContext* context, int device)
{
    CEasyXML document;
    SSoapXMLContext reply = NewProfilesReply(m_pxlLogger, document);
    CEasyXMLNode response = MediaElement(reply, reply.m_xnBody, L"GetProfilesResponse");
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    // On failure the reply begun above is dropped, and the fault is built in a document of its
    // own.
    if (!CopyProfileDeviceRecords(*this, device, config, status))
        return SendNoMediaResponse(context, device);
    {
        // The set and its profiles belong to the shared model, so the pointers are used just
        // inside this scope. An empty map gives a response without Profiles elements, not a fault.
        CMediaConfigurationsLock lock(*this);
        SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
        for (CMediaProfilesMap::const_iterator it = set->m_mapProfiles.begin(); it != set->m_mapProfiles.end(); ++it)
        {
            CEasyXMLNode profile = MediaElement(reply, response, L"Profiles");
            AddProfileXML(profile, it->first, it->second, set, reply, config, status);
        }
    }
    // By now the document holds all it needs from the model, so a client that reads slowly does
    // not keep other requests waiting for the media lock.
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetProfileRequest(IWebServerExtContext* context, int device,
                                                  const SSoapXMLContext& request)
{
    std::wstring token;
    // The result is not needed: a request without the element leaves the token empty and takes the
    // same path as a token that is looked up and not found.
    ProfileRequestText(request, L"ProfileToken", token);
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    // The hub is read before the media lock is taken, which keeps the time under the lock down to
    // work on the model.
    if (!CopyProfileDeviceRecords(*this, device, config, status))
        return SendNoMediaResponse(context, device);

    CEasyXML document;
    SSoapXMLContext reply = NewProfilesReply(m_pxlLogger, document);
    CEasyXMLNode response = MediaElement(reply, reply.m_xnBody, L"GetProfileResponse");
    bool found = false;
    {
        CMediaConfigurationsLock lock(*this);
        SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
        if (SMediaProfile* profile = set->m_mapProfiles.Find(token))
        {
            // The flag carries the result out of the scope. The profile pointer must not be used
            // after it, since another request may then remove the profile.
            found = true;
            CEasyXMLNode element = MediaElement(reply, response, L"Profile");
            AddProfileXML(element, token, profile, set, reply, config, status);
        }
    }
    if (!found)
        return SendNoProfileResponse(context, device, request, token);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessCreateProfileRequest(IWebServerExtContext* context, int device,
                                                     const SSoapXMLContext& request)
{
    std::wstring name;
    std::wstring token;
    ProfileRequestText(request, L"Name", name);
    // The token is optional: without one, a new token is made below.
    ProfileRequestText(request, L"Token", token);
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (!CopyProfileDeviceRecords(*this, device, config, status))
        return SendNoMediaResponse(context, device);

    CEasyXML document;
    SSoapXMLContext reply = NewProfilesReply(m_pxlLogger, document);
    CEasyXMLNode response = MediaElement(reply, reply.m_xnBody, L"CreateProfileResponse");
    bool full = false;
    {
        CMediaConfigurationsLock lock(*this);
        SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
        // A profile under the token is replaced, so a full device can still have one replaced;
        // only a new one is held to the limit, checked before anything goes.
        const bool replacing = !token.empty() && set->m_mapProfiles.Find(token) != nullptr;
        // This runs after replacing has been settled, so a generated token counts as a new profile
        // and is held to the limit.
        if (token.empty())
            set->m_mapProfiles.CreateNewToken(token);
        // With 10 profiles stored, a new token gives full. A token already in use does not: Remove
        // takes the count to 9 and Set brings it back to 10.
        full = !replacing && set->m_mapProfiles.size() >= MAX_MEDIA_PROFILES;
        if (!full)
        {
            if (replacing)
                set->m_mapProfiles.Remove(token);
            // A replacement starts afresh; the configuration tokens of the profile removed above
            // are not carried over.
            SMediaProfile* profile = new SMediaProfile();
            profile->m_wstrName = name;
            profile->m_bFixed = false;
            // From here on the map holds the pointer. It is used once more for the reply, still
            // under the lock, as another request could remove the profile right after.
            set->m_mapProfiles.Set(token, profile);
            CEasyXMLNode element = MediaElement(reply, response, L"Profile");
            AddProfileXML(element, token, profile, set, reply, config, status);
        }
    }
    // Nothing was changed in this case, so the client can delete a profile and send the same
    // request again.
    if (full)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"ONVIF media profiles are full");
            record.AddParameter(L"ID", device);
            record.AddParameter(L"Count", static_cast<int>(MAX_MEDIA_PROFILES));
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return SendMediaFaultResponse(context, true, L"Action", L"MaxNVTProfiles",
                                      L"The maximum number of supported profiles has been reached");
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessDeleteProfileRequest(IWebServerExtContext* context, int device,
                                                     const SSoapXMLContext& request)
{
    // The device's records are not read here, so a profile can be deleted while the device is
    // away.
    std::wstring token;
    ProfileRequestText(request, L"ProfileToken", token);
    bool removed = false;
    {
        CMediaConfigurationsLock lock(*this);
        // Remove itself reports whether the token was there, so looking up and removing are one
        // step under the lock.
        removed = GetDeviceMediaConfigurations(device, true)->m_mapProfiles.Remove(token);
    }
    if (!removed)
        return SendNoProfileResponse(context, device, request, token);
    CEasyXML document;
    SSoapXMLContext reply = NewProfilesReply(m_pxlLogger, document);
    MediaElement(reply, reply.m_xnBody, L"DeleteProfileResponse");
    return mu::WriteSoapReply(document, context);
}

// Stores or clears one configuration token of a profile, for the wrappers below. The field selects
// the kind of configuration and add the direction. Nothing is sent to the device from here.
bool CONVIFWebExtension::ProcessProfileConfigurationRequest(IWebServerExtContext* context, int device,
                                                            const SSoapXMLContext& request,
                                                            std::wstring SMediaProfile::*field, bool add)
{
    std::wstring profileToken;
    std::wstring configurationToken;
    ProfileRequestText(request, L"ProfileToken", profileToken);
    // The configuration token is read for an add; a removal needs just the profile, because it has
    // one slot for each kind of configuration.
    bool named = add && ProfileRequestText(request, L"ConfigurationToken", configurationToken);
    bool found = false;
    // Starts as true so that it turns false in one case alone: the profile exists and the
    // configuration it should receive does not.
    bool known = true;
    {
        CMediaConfigurationsLock lock(*this);
        SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
        SMediaProfile* profile = set->m_mapProfiles.Find(profileToken);
        found = profile != nullptr;
        // Clearing does not ask whether something was attached, so a repeated removal succeeds as
        // well.
        if (profile && !add)
            (profile->*field).clear();
        else if (profile && named)
        {
            // Check and assignment share one lock scope, so the configuration cannot disappear
            // between them. On success the new token replaces the one the field held; on failure
            // the old one stays.
            known = SetHasConfiguration(*set, field, configurationToken);
            if (known)
                profile->*field = configurationToken;
        }
    }
    // The profile is judged first. If it is missing, the configuration was never looked up and
    // known says nothing about it.
    if (!found)
        return SendNoProfileResponse(context, device, request, profileToken);
    if (!known)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"ONVIF media configuration not found");
            record.AddParameter(L"ID", device);
            record.AddParameter(L"Name", request.m_wstrOperation);
            record.AddParameter(L"Token", configurationToken);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return SendMediaFaultResponse(context, false, L"InvalidArgVal", L"NoConfig",
                                      L"The requested configuration indicated with ConfigurationToken does not exist");
    }
    CEasyXML document;
    SSoapXMLContext reply = NewProfilesReply(m_pxlLogger, document);
    // The name of the response comes from the operation, for example AddVideoSourceConfiguration
    // gives AddVideoSourceConfigurationResponse, which lets one method answer for all the
    // wrappers. The temporary string lives until the call has ended, so its c_str() is valid
    // there.
    MediaElement(reply, reply.m_xnBody, (request.m_wstrOperation + L"Response").c_str());
    return mu::WriteSoapReply(document, context);
}

// This wrapper and those below differ just in the token field and the direction they pass on. The
// field must match the operation, since it also decides in which map the token is looked up.
bool CONVIFWebExtension::ProcessAddVideoSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                                   const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrVideoSourceToken, true);
}

// Without its video source a profile also loses the PTZ block in its description, because the
// engine is found through the video channel.
bool CONVIFWebExtension::ProcessRemoveVideoSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                                      const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrVideoSourceToken, false);
}

// Attaching an encoder stores its token; its size and rates go to the device with the next request
// for the profile's stream address.
bool CONVIFWebExtension::ProcessAddVideoEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                    const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrVideoEncoderToken, true);
}

// Afterwards a request for the stream address sends no video settings. The address itself stays
// the same, since the camera in it comes from the video source.
bool CONVIFWebExtension::ProcessRemoveVideoEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                       const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrVideoEncoderToken, false);
}

// The token has to be a key of the map of audio source channels. The bound channel later becomes
// the microphone number in the stream address.
bool CONVIFWebExtension::ProcessAddAudioSoureConfigurationRequest(IWebServerExtContext* context, int device,
                                                                  const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrAudioSourceToken, true);
}

// A profile left with neither an audio nor a video source gets a fault when its stream address is
// asked for.
bool CONVIFWebExtension::ProcessRemoveAudioSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                                      const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrAudioSourceToken, false);
}

// The settings of this encoder are sent just when the profile has an audio source too, as that
// source supplies the channel.
bool CONVIFWebExtension::ProcessAddAudioEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                    const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrAudioEncoderToken, true);
}

bool CONVIFWebExtension::ProcessRemoveAudioEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                       const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrAudioEncoderToken, false);
}

// An attached output is described in the profile's Extension element and plays no part in the
// stream address.
bool CONVIFWebExtension::ProcessAddAudioOutputConfigurationRequest(IWebServerExtContext* context, int device,
                                                                   const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrAudioOutputToken, true);
}

bool CONVIFWebExtension::ProcessRemoveAudioOutputConfigurationRequest(IWebServerExtContext* context, int device,
                                                                      const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrAudioOutputToken, false);
}

// Decoder tokens are the case that SetHasConfiguration reaches when no other field matches.
bool CONVIFWebExtension::ProcessAddAudioDecoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                    const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrAudioDecoderToken, true);
}

bool CONVIFWebExtension::ProcessRemoveAudioDecoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                       const SSoapXMLContext& request)
{
    return ProcessProfileConfigurationRequest(context, device, request, &SMediaProfile::m_wstrAudioDecoderToken, false);
}

// ---- Stream address ----

bool CONVIFWebExtension::CreateStreamURI(int device, const std::string& host, int video, int audio, std::string& uri)
{
    // Channels count from 0 in the model and from 1 in the address: device 7 with video 0 and
    // audio 1 gives the path /stream/device_7_camera_1_mic_2.sdp. A channel of -1 leaves its part
    // out.
    uri = "rtsp://" + host;
    // A port that the host already names is kept; adding a second one would make the address
    // invalid.
    if (!StreamHostHasPort(host))
        uri += ":" + std::to_string(MESSAGING_PORT);
    uri += "/stream/device_" + std::to_string(device);
    if (video >= 0)
        uri += "_camera_" + std::to_string(video + 1);
    if (audio >= 0)
        uri += "_mic_" + std::to_string(audio + 1);
    uri += ".sdp";
    // The length is checked on the finished text. On false, uri still holds the overlong address,
    // and the caller must not hand it out.
    return uri.size() <= MAX_STREAM_URI_LENGTH;
}

void CONVIFWebExtension::GetStreamHost(IWebServerExtContext* context, std::string& host)
{
    // A missing context or host ends up as empty text, which the check below refuses, so the
    // server's own address is used.
    const char* given = context ? context->GetHost() : nullptr;
    host = given ? given : "";
    // The address must lead back to this server: a host text that no URL can carry, or one
    // too long for the address, is replaced by the server's own address.
    if (IsStreamHostText(host) && host.size() <= MAX_STREAM_URI_LENGTH / 2)
        return;
    // The limit for the client's host is 255 / 2 = 127 characters. One of 127 is kept, leaving 128
    // for scheme, port and path; one of 128 is replaced here.
    std::wstring local;
    // If no local address can be had either, the loopback address is used, which works just for a
    // client on the same machine.
    if (GetLocalAddress(local))
        mu::ConvertString(local.c_str(), static_cast<int>(local.size()), host);
    else
        host = "127.0.0.1";
}

bool CONVIFWebExtension::ProcessGetStreamUriRequest(IWebServerExtContext* context, int device,
                                                    const SSoapXMLContext& request)
{
    std::wstring token;
    ProfileRequestText(request, L"ProfileToken", token);
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    if (!CopyProfileDeviceRecords(*this, device, config, status))
        return SendNoMediaResponse(context, device);

    // What the profile holds, copied under the lock.
    int video = -1;
    // As with video, -1 stands for no source, or for one whose token is not bound to a channel.
    int audio = -1;
    bool found = false;
    bool hasVideoEncoder = false;
    bool hasAudioEncoder = false;
    SVideoEncoderConfiguration videoEncoder;
    SAudioEncoderConfiguration audioEncoder;
    {
        CMediaConfigurationsLock lock(*this);
        SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
        SMediaProfile* profile = set->m_mapProfiles.Find(token);
        if (profile)
        {
            found = true;
            video = ProfileBoundChannel(set->m_mapVideoSourceChannels, profile->m_wstrVideoSourceToken);
            audio = ProfileBoundChannel(set->m_mapAudioSourceChannels, profile->m_wstrAudioSourceToken);
            // The values are copied one by one because the record may change or go once the lock
            // is released. A further setting that the command methods should send has to be copied
            // here as well.
            if (SVideoEncoderConfiguration* e = set->m_mapVideoEncoders.Find(profile->m_wstrVideoEncoderToken))
            {
                hasVideoEncoder = true;
                videoEncoder.m_iWidth = e->m_iWidth;
                videoEncoder.m_iHeight = e->m_iHeight;
                videoEncoder.m_iBitrate = e->m_iBitrate;
                videoEncoder.m_iFrameRate = e->m_iFrameRate;
            }
            if (SAudioEncoderConfiguration* e = set->m_mapAudioEncoders.Find(profile->m_wstrAudioEncoderToken))
            {
                hasAudioEncoder = true;
                audioEncoder.m_iBitrate = e->m_iBitrate;
                audioEncoder.m_iSampleRate = e->m_iSampleRate;
            }
        }
    }
    if (!found)
        return SendNoProfileResponse(context, device, request, token);
    // The RTSP server serves a device's camera or microphone that its configuration declares;
    // a profile without either has no stream.
    bool videoServed = video >= 0 && video < config.m_iNumVideoChannels;
    // Channel numbers start at 0, so with one declared microphone channel 0 passes and channel 1
    // does not.
    bool audioServed = audio >= 0 && audio < config.m_iNumAudioChannels;
    // Each attached source must be served, not just one of them: a valid camera with an undeclared
    // microphone is refused, since the address would name both. The last part catches a profile in
    // which both are -1.
    if ((video >= 0 && !videoServed) || (audio >= 0 && !audioServed) || (!videoServed && !audioServed))
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"ONVIF media profile has no stream");
            record.AddParameter(L"ID", device);
            record.AddParameter(L"Token", token);
            record.AddParameter(L"Video", video);
            record.AddParameter(L"Audio", audio);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return SendMediaFaultResponse(context, true, L"Action", L"IncompleteConfiguration",
                                      L"The profile has no video or audio source that the device streams");
    }

    // The video method returns by itself when the channel is -1. The audio method has no such
    // test, so it is made here before the call.
    if (hasVideoEncoder)
        SendVideoEncoderCommands(device, video, videoEncoder, status);
    if (hasAudioEncoder && audio >= 0)
        SendAudioEncoderCommands(device, audio, audioEncoder, config, status);

    std::string host;
    GetStreamHost(context, host);
    std::string uri;
    // The encoder commands have already gone out at this point; a fault here does not take them
    // back.
    if (!CreateStreamURI(device, host, video, audio, uri))
        return SendMediaFaultResponse(context, true, L"Action", L"NoSource", L"The stream address is too long");
    CEasyXML document;
    SSoapXMLContext reply = NewProfilesReply(m_pxlLogger, document);
    CEasyXMLNode response = MediaElement(reply, reply.m_xnBody, L"GetStreamUriResponse");
    CEasyXMLNode mediaUri = MediaElement(reply, response, L"MediaUri");
    SchemaElement(reply, mediaUri, L"Uri").SetTextValue(uri);
    // The address holds as long as the server serves the device; PT0S: no time limit.
    SchemaElement(reply, mediaUri, L"InvalidAfterConnect").SetTextValue(L"false");
    SchemaElement(reply, mediaUri, L"InvalidAfterReboot").SetTextValue(L"false");
    SchemaElement(reply, mediaUri, L"Timeout").SetTextValue(L"PT0S");
    return mu::WriteSoapReply(document, context);
}

// Compares the encoder configuration with the status and sends a command just for what differs, so
// a client that asks again for the same address does not set everything anew. Bit rate, frame rate
// and image size are decided separately, each with its own command.
void CONVIFWebExtension::SendVideoEncoderCommands(int device, int channel, const SVideoEncoderConfiguration& encoder,
                                                  const CCaptureDeviceStatus& status)
{
    // A profile can hold an encoder without a video source; there is then no channel to address.
    if (channel < 0)
        return;
    int width = 0;
    int height = 0;
    // With the size unknown, 0 by 0 differs from any size the configuration sets, so the size is
    // sent.
    if (!status.GetVideoImageSize(channel, EMSD_BROADCAST, width, height))
        width = height = 0;
    // The rates the device was last asked for; a device that reports none runs at its
    // current ones.
    int requestedBitrate = status.GetVideoRequestedBitrate(channel, EMSD_BROADCAST);
    if (requestedBitrate <= 0)
        requestedBitrate = status.GetVideoBitrate(channel, EMSD_BROADCAST);
    int requestedFrameRate = status.GetVideoRequestedFrameRate(channel, EMSD_BROADCAST);
    if (requestedFrameRate <= 0)
        requestedFrameRate = status.GetVideoFrameRate(channel, EMSD_BROADCAST);
    // The configuration counts in thousands of bits per second and the device in bits: 2000
    // becomes 2000000. Widening before the multiplication keeps the product from overflowing an
    // int.
    long long bitrate = static_cast<long long>(encoder.m_iBitrate) * 1000;
    // A value the configuration leaves at 0 is no setting: it is not sent.
    if (encoder.m_iBitrate > 0 && bitrate != requestedBitrate)
    {
        SCaptureDeviceCommand command = VideoEncoderCommand(SCaptureDeviceCommand::CT_SET_BIT_RATE, device, channel);
        command.m_iBitrate = static_cast<int>(bitrate);
        SendCommandToDevice(command, true);
    }
    // Frame rates use the same unit on both sides, so they are compared and sent unscaled.
    if (encoder.m_iFrameRate > 0 && encoder.m_iFrameRate != requestedFrameRate)
    {
        SCaptureDeviceCommand command = VideoEncoderCommand(SCaptureDeviceCommand::CT_SET_FRAME_RATE, device, channel);
        command.m_iFrameRate = encoder.m_iFrameRate;
        SendCommandToDevice(command, true);
    }
    // One command carries both dimensions, so both must be set, and a difference in one sends the
    // pair: 1280 by 720 against a current 1280 by 960 sends 1280 and 720.
    if (encoder.m_iWidth > 0 && encoder.m_iHeight > 0 && (encoder.m_iWidth != width || encoder.m_iHeight != height))
    {
        SCaptureDeviceCommand command = VideoEncoderCommand(SCaptureDeviceCommand::CT_SET_IMAGE_SIZE, device, channel);
        command.m_iWidth = encoder.m_iWidth;
        command.m_iHeight = encoder.m_iHeight;
        SendCommandToDevice(command, true);
    }
}

// The audio counterpart, which compares with the current rates of the channel and not with
// requested ones. The caller must pass a channel of 0 or more.
void CONVIFWebExtension::SendAudioEncoderCommands(int device, int channel, const SAudioEncoderConfiguration& encoder,
                                                  const CCaptureDeviceConfiguration& config,
                                                  const CCaptureDeviceStatus& status)
{
    // Same units as for video: a configured 64 is compared and sent as 64000.
    long long bitrate = static_cast<long long>(encoder.m_iBitrate) * 1000;
    if (encoder.m_iBitrate > 0 && bitrate != status.GetAudioBitrate(channel))
    {
        SCaptureDeviceCommand command;
        command.m_ectType = SCaptureDeviceCommand::CT_SET_BIT_RATE;
        command.m_sctMediaType = SCT_AUDIO_STREAM;
        command.m_iIndex = channel;
        command.m_emsdMediaStreamDestination = EMSD_BROADCAST;
        command.m_iDeviceID = device;
        command.m_iBitrate = static_cast<int>(bitrate);
        SendCommandToDevice(command, true);
    }
    if (encoder.m_iSampleRate > 0)
    {
        // The configuration holds the sample rate in thousands, which can be too coarse for the
        // real one. If 44 is looked up as 44000 and the device's closest rate is 44100, then 44100
        // is compared and sent; comparing 44000 would find a difference at each request.
        int rate = config.GetClosestAudioSampleRate(encoder.m_iSampleRate * 1000);
        // A result of 0 or less means there is no rate to set, and the device keeps its present
        // one.
        if (rate > 0 && rate != status.GetAudioChannelSampleRate(channel))
        {
            // Unlike the bit rate command, this one sets no stream destination: the status it is
            // compared with gives the sample rate by channel alone.
            SCaptureDeviceCommand command;
            command.m_ectType = SCaptureDeviceCommand::CT_SET_SAMPLE_RATE;
            command.m_sctMediaType = SCT_AUDIO_STREAM;
            command.m_iIndex = channel;
            command.m_iDeviceID = device;
            command.m_iSampleRate = rate;
            SendCommandToDevice(command, true);
        }
    }
}

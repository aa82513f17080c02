/*
 * Answers the ONVIF media requests that list, fetch and change source, output, encoder and decoder
 * configurations, and turns a profile token into a camera control index. The shared state is one
 * set of maps per device, reached through GetDeviceMediaConfigurations while a
 * CMediaConfigurationsLock is held. Each request handler copies what it needs out of the set, or
 * merges a change into it, inside that lock scope, and writes its SOAP reply after the scope has
 * ended. Tables of member pointers, SChannelKind and SAudioKind, let one routine serve several
 * kinds of configuration.
 */
#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include <cstring>
#include <utility>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/WebServerExtContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/TextConversions.h"

// The media model kept for each device (its sets of profiles and configurations) and the
// media service's configuration requests that read and change it. Reading a configuration
// makes the device's set as changing one does: a device lists what its channels give whatever
// a client asks first.

namespace
{
// Given to the media lock as its wait. The users of CMediaConfigurationsLock go straight on to the
// maps without asking whether the lock was obtained, so a wait that could run out would need a
// check at each of them.
const unsigned long MEDIA_LOCK_FOREVER = 0xFFFFFFFFUL;
const int BROADCAST = 0;

// A reply context with the default prefixes and its envelope in document.
SSoapXMLContext NewReply(IXMLLogger* logger, CEasyXML& document)
{
    // The envelope is built inside the caller's document, and that document is what WriteSoapReply
    // sends later. The document therefore has to be declared before the context and live until the
    // reply is written.
    SSoapXMLContext reply(nullptr, logger);
    reply.SetDefault(true);
    reply.Create(document);
    return reply;
}

std::wstring Decimal(int value)
{
    std::wstring text;
    mu::IntToString(value, text);
    return text;
}

// A prefixed child in the namespace uri.
CEasyXMLNode Prefixed(CEasyXMLNode& parent, const std::wstring& prefix, const wchar_t* name, const std::wstring& uri)
{
    // The prefix is joined to the name as it stands, so it must already end in its colon or be
    // empty.
    return parent.AppendChild(prefix + name, uri.c_str());
}

// An unprefixed child in the default namespace in force at parent.
CEasyXMLNode Plain(CEasyXMLNode& parent, const wchar_t* name)
{
    // With no namespace given, the child depends on the default one declared further up. The
    // encoder, decoder and audio channel writers set that default on the configuration element
    // before they add a plain child.
    return parent.AppendChild(name, nullptr);
}

CEasyXMLNode PlainText(CEasyXMLNode& parent, const wchar_t* name, const std::wstring& text)
{
    CEasyXMLNode node = Plain(parent, name);
    node.SetTextValue(text);
    return node;
}

// The response element of a service the request named: prefix "par:" declared on it.
CEasyXMLNode ServiceResponse(SSoapXMLContext& reply, const wchar_t* name, const std::wstring& serviceURI)
{
    // A copy, because the colon is cut off below for the declaration, while the context's own
    // prefix must keep it: ProcessGetChannelConfigurationRequest joins it to further element
    // names. With "par:" the element is named "par:" plus name, and the prefix declared on it is
    // "par".
    std::wstring prefix = reply.m_wstrResponsePrefix;
    CEasyXMLNode element = reply.m_xnBody.AppendChild(prefix + name, serviceURI.c_str());
    if (!prefix.empty() && prefix.back() == L':')
        prefix.pop_back();
    element.SetNamespacePrefix(prefix, serviceURI);
    return element;
}

// The multicast settings an encoder configuration must carry (no group is preset: a player
// asks for multicast in its RTSP SETUP) and the RTSP session timeout, 60 seconds.
void AddMulticastAndTimeout(CEasyXMLNode& element)
{
    // These are plain children, so the default namespace must already be set on element. Both
    // encoder writers call this last because the ONVIF schema puts Multicast and SessionTimeout,
    // in this order, after the encoding settings.
    CEasyXMLNode multicast = Plain(element, L"Multicast");
    CEasyXMLNode address = Plain(multicast, L"Address");
    PlainText(address, L"Type", L"IPv4");
    PlainText(address, L"IPv4Address", L"0.0.0.0");
    PlainText(multicast, L"Port", L"0");
    PlainText(multicast, L"TTL", L"1");
    PlainText(multicast, L"AutoStart", L"false");
    PlainText(element, L"SessionTimeout", L"PT60S");
}

// Children of a request: by local name in the request's service namespace, or in the ONVIF
// schema namespace (the one the request declared, else the usual one).
CEasyXMLNode ServiceChild(const SSoapXMLContext& request, CEasyXMLNode parent, const wchar_t* name)
{
    // Used for what belongs to the operation itself, such as ConfigurationToken or Configuration.
    // The fields inside a Configuration are types of the ONVIF schema and are looked up with
    // SchemaChild instead.
    return parent.GetChildByName(std::wstring(name), request.m_wstrOperationNS);
}

CEasyXMLNode SchemaChild(const SSoapXMLContext& request, CEasyXMLNode parent, const wchar_t* name)
{
    // A request that declared no schema namespace leaves m_wstrSchURI empty, and a search with it
    // would not look in the schema's namespace, hence the fallback to SCH_URI.
    const std::wstring uri = request.m_wstrSchURI.empty() ? std::wstring(SSoapXMLContext::SCH_URI) : request.m_wstrSchURI;
    return parent.GetChildByName(std::wstring(name), uri);
}

// The text of an element that is present.
bool PresentText(CEasyXMLNode node, std::wstring& text)
{
    // The text is cleared first, so an absent element leaves it empty. The result tells absent
    // from empty: an element with no text still gives true, and a Set request with an empty Name
    // therefore changes the name to an empty one.
    text.clear();
    if (!node.IsValid())
        return false;
    node.GetTextValue(text);
    return true;
}

// A number of a present element (0 when its text is not a number).
bool PresentNumber(CEasyXMLNode node, int& value)
{
    // An absent element leaves value untouched and gives false, so callers can keep the stored
    // setting. A text that is no number counts as present with 0, which CheckVideoEncoder then
    // refuses for a frame rate or a bitrate.
    std::wstring text;
    if (!PresentText(node, text))
        return false;
    value = mu::StringToInt(text);
    return true;
}

// Decimal digits, perhaps between blanks.
bool IsDecimal(const std::wstring& text)
{
    // Both ends are found first so that only outer blanks are skipped: " 12 " passes, while "1 2"
    // fails in the loop because the blank lies between the digits. An empty or blank text has no
    // first character and is refused before the loop uses the positions.
    size_t begin = text.find_first_not_of(L" \t\r\n");
    size_t end = text.find_last_not_of(L" \t\r\n");
    if (begin == std::wstring::npos)
        return false;
    for (size_t i = begin; i <= end; i++)
    {
        if (text[i] < L'0' || text[i] > L'9')
            return false;
    }
    // Allows at most nine digits, since end is the last digit's own position: for "123456789" the
    // difference is 8. The largest such number, 999999999, fits a 32-bit int, so a value that
    // passes cannot have overflowed in the conversion.
    return end - begin < 9;
}

// The answer when the device's configuration or status cannot be read. It is a complete HTTP reply
// with no SOAP body, and the zero Content-Length tells the client not to wait for one.
bool WriteBadRequest(IWebServerExtContext* context)
{
    static const char TEXT[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    return context->Write(TEXT, static_cast<int>(std::strlen(TEXT)));
}

// A copy of the entries of an owned map, taken under the media lock.
template <class T, class Map>
std::vector<std::pair<std::wstring, T>> CopyEntries(const Map& map)
{
    // The records themselves are copied, not the pointers to them. The reply is written after the
    // lock is released, when another request may already have replaced a stored record.
    std::vector<std::pair<std::wstring, T>> copies;
    for (const auto& entry : map)
        copies.emplace_back(entry.first, *entry.second);
    return copies;
}
} // namespace

// ---- Media configuration model ----

CONVIFWebExtension::CMediaConfigurationsLock::CMediaConfigurationsLock(const CONVIFWebExtension& front)
    : m_mpLock(front.m_meMediaConfigurations, MEDIA_LOCK_FOREVER)
{
}

// The caller must hold a CMediaConfigurationsLock, as this method takes none itself although it
// may insert into the map and rewrite the set. The pointer stays owned by the map and is to be
// used only while that lock is held.
SDeviceMediaConfigurations* CONVIFWebExtension::GetDeviceMediaConfigurations(int device, bool create)
{
    std::map<int, std::unique_ptr<SDeviceMediaConfigurations>>& sets = *m_pDevIDtoMediaConfigurations;
    std::map<int, std::unique_ptr<SDeviceMediaConfigurations>>::iterator it = sets.find(device);
    if (it == sets.end())
    {
        // With create false, a device that has no set yet gives null and the hub is not asked. The
        // callers here pass true, so a first request makes the set whichever operation it carries.
        if (!create)
            return nullptr;
        // The new set is stored before it is filled. If the device's records cannot be read below,
        // the set stays in the map empty, and lookups of tokens in it simply find nothing until a
        // later call can update it.
        it = sets.emplace(device, std::unique_ptr<SDeviceMediaConfigurations>(new SDeviceMediaConfigurations())).first;
    }
    SDeviceMediaConfigurations* set = it->second.get();
    // The refresh happens on every call for a known device, not just when the set is made, so a
    // change in the device's channels reaches the model with the next request that looks at it.
    // The hub is asked while the media lock is held.
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    // Without both records (the device is away) the set stays as it is.
    if (hub && ReadDeviceConfig(hub, device, config) && hub->GetDeviceStatus(device, status))
        set->UpdateFromDevice(config, status);
    return set;
}

// Follows a chain of lookups: profile token to video source token, that token to a channel, and
// the channel to a camera control of config. The result is -1 when the profile is unknown, has no
// video source, or names a source that no longer has a channel.
int CONVIFWebExtension::GetCameraEngineIndexForMediaProfileToken(const CCaptureDeviceConfiguration& config,
                                                                 const std::wstring& profileToken)
{
    int channel = -1;
    {
        // The lock covers only the walk through the model. The channel is copied out as a plain
        // number, since profile and the iterator must not be used once the lock is gone.
        CMediaConfigurationsLock lock(*this);
        SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(config.m_iDeviceID, true);
        const SMediaProfile* profile = set ? set->m_mapProfiles.Find(profileToken) : nullptr;
        if (!profile || profile->m_wstrVideoSourceToken.empty())
            return -1;
        std::map<std::wstring, int>::const_iterator it = set->m_mapVideoSourceChannels.find(profile->m_wstrVideoSourceToken);
        if (it == set->m_mapVideoSourceChannels.end())
            return -1;
        channel = it->second;
    }
    // Works on the caller's own configuration copy, so the media lock is not needed here. Config
    // should belong to the same device as the set, which is why the set was looked up by its
    // m_iDeviceID.
    return config.FindCameraControlForVideoChannel(channel);
}

// ---- Media configurations: writers ----

void CONVIFWebExtension::AddVideoSourceConfigurationParameters(CEasyXMLNode& element, int channel,
                                                               const std::wstring& token,
                                                               const SSoapXMLContext& response,
                                                               CCaptureDeviceStatus& status)
{
    // The token is an attribute, while the settings are child elements. The ONVIF schema fixes the
    // order of the children (Name, UseCount, SourceToken, Bounds), so a new one has to go in its
    // proper place rather than at the end.
    element.SetAttributeValue(L"token", nullptr, token);
    std::wstring name;
    // Channels count from 0 in the model and in SourceToken, but from 1 in the name made up for an
    // unnamed one: channel 0 becomes "Camera 1" with the source token "0".
    status.GetVideoChannelName(channel, name);
    if (name.empty())
        name = L"Camera " + Decimal(channel + 1);
    const std::wstring& sch = response.m_wstrSchPrefix;
    const std::wstring& uri = response.m_wstrSchURI;
    // Unlike the audio writers, this one puts the schema prefix on each child and leaves the
    // default namespace of element alone, so Plain and PlainText are not to be used here without
    // declaring one first.
    Prefixed(element, sch, L"Name", uri).SetTextValue(name);
    Prefixed(element, sch, L"UseCount", uri).SetTextValue(1);
    Prefixed(element, sch, L"SourceToken", uri).SetTextValue(Decimal(channel));
    CEasyXMLNode bounds = Prefixed(element, sch, L"Bounds", uri);
    int width = 0;
    int height = 0;
    // The four attributes are required: an image size not known yet is 0 by 0.
    if (!status.GetVideoImageSize(channel, BROADCAST, width, height))
        width = height = 0;
    bounds.SetAttributeValue(L"x", nullptr, 0);
    bounds.SetAttributeValue(L"y", nullptr, 0);
    bounds.SetAttributeValue(L"width", nullptr, width);
    bounds.SetAttributeValue(L"height", nullptr, height);
}

void CONVIFWebExtension::AddAudioSourceConfigurationParameters(CEasyXMLNode& element, int channel,
                                                               const std::wstring& token,
                                                               const SSoapXMLContext& response,
                                                               CCaptureDeviceStatus& status)
{
    // Makes the schema namespace the default inside element, which is what the unprefixed children
    // below rely on. Without this line they would fall into whatever default is in force further
    // up.
    element.SetNamespacePrefix(L"", response.m_wstrSchURI);
    element.SetAttributeValue(L"token", nullptr, token);
    std::wstring name;
    status.GetAudioChannelName(channel, name);
    // The device's own channel name is preferred. An unnamed channel gets a number counted from 1,
    // so channel 1 is shown as "Mic 2" while its SourceToken stays "1".
    PlainText(element, L"Name", name.empty() ? L"Mic " + Decimal(channel + 1) : name);
    PlainText(element, L"UseCount", L"1");
    PlainText(element, L"SourceToken", Decimal(channel));
}

void CONVIFWebExtension::AddAudioOutputConfigurationParameters(CEasyXMLNode& element, int channel,
                                                               const std::wstring& token,
                                                               const SSoapXMLContext& response,
                                                               CCaptureDeviceStatus& status)
{
    element.SetNamespacePrefix(L"", response.m_wstrSchURI);
    element.SetAttributeValue(L"token", nullptr, token);
    std::wstring name;
    status.GetAudioOutChannelName(channel, name);
    PlainText(element, L"Name", name.empty() ? L"Headphone " + Decimal(channel + 1) : name);
    PlainText(element, L"UseCount", L"1");
    // The child is called OutputToken here, not SourceToken. It is the same name that AUDIO_OUTPUT
    // gives for a Set, so a client can send back the element it has read.
    PlainText(element, L"OutputToken", Decimal(channel));
    PlainText(element, L"OutputLevel", L"100");
}

void CONVIFWebExtension::AddVideoEncoderConfigurationParameters(CEasyXMLNode& element, const std::wstring& token,
                                                                SVideoEncoderConfiguration* record,
                                                                const SSoapXMLContext& response,
                                                                CCaptureDeviceConfiguration& config)
{
    element.SetNamespacePrefix(L"", response.m_wstrSchURI);
    element.SetAttributeValue(L"token", nullptr, token);
    PlainText(element, L"Name", record->m_wstrName);
    PlainText(element, L"UseCount", L"1");
    // The encoding comes from the device's default video codec, not from the record.
    // ProcessSetVideoEncoderConfigurationRequest does not read an Encoding, so a client cannot
    // switch the codec through this model.
    PlainText(element, L"Encoding", VideoEncodingName(config.m_emcDefaultVideoCodec));
    CEasyXMLNode resolution = Plain(element, L"Resolution");
    PlainText(resolution, L"Width", Decimal(record->m_iWidth));
    PlainText(resolution, L"Height", Decimal(record->m_iHeight));
    PlainText(element, L"Quality", L"1.0");
    CEasyXMLNode rateControl = Plain(element, L"RateControl");
    PlainText(rateControl, L"FrameRateLimit", Decimal(record->m_iFrameRate));
    PlainText(rateControl, L"EncodingInterval", L"1");
    // The record keeps kbit/s, the unit ONVIF uses for BitrateLimit, so no conversion is made
    // here. The device's own limits are in bit/s and are divided by 1000 in CheckVideoEncoder.
    PlainText(rateControl, L"BitrateLimit", Decimal(record->m_iBitrate));
    AddMulticastAndTimeout(element);
}

void CONVIFWebExtension::AddAudioEncoderConfigurationParameters(CEasyXMLNode& element, const std::wstring& token,
                                                                SAudioEncoderConfiguration* record,
                                                                const SSoapXMLContext& response,
                                                                CCaptureDeviceConfiguration& config)
{
    element.SetNamespacePrefix(L"", response.m_wstrSchURI);
    element.SetAttributeValue(L"token", nullptr, token);
    PlainText(element, L"Name", record->m_wstrName);
    PlainText(element, L"UseCount", L"1");
    // As with video, the codec is that of the device, and the record supplies just the name,
    // bitrate and sample rate.
    PlainText(element, L"Encoding", AudioEncodingName(config.m_emcDefaultAudioCodec));
    PlainText(element, L"Bitrate", Decimal(record->m_iBitrate));
    // Sample rates are kept and sent in whole kHz, as the ONVIF schema has it. A device rate of
    // 44100 Hz is therefore matched by 44, see CheckAudioEncoder.
    PlainText(element, L"SampleRate", Decimal(record->m_iSampleRate));
    AddMulticastAndTimeout(element);
}

// A decoder configuration has only a name and a use count to show. The parameters match those of
// the encoder writer, the unused configuration included, so that both fit PFN_AudioWriter and can
// stand in an SAudioKind.
void CONVIFWebExtension::AddAudioDecoderConfigurationParameters(CEasyXMLNode& element, const std::wstring& token,
                                                                SAudioEncoderConfiguration* record,
                                                                const SSoapXMLContext& response,
                                                                CCaptureDeviceConfiguration&)
{
    element.SetNamespacePrefix(L"", response.m_wstrSchURI);
    element.SetAttributeValue(L"token", nullptr, token);
    PlainText(element, L"Name", record->m_wstrName);
    PlainText(element, L"UseCount", L"1");
}

// ---- Media configurations: the kinds ----

namespace
{
// The writers of all three channel kinds share this signature, so the list and Get routines can
// call them through the kind without knowing which one it is.
typedef void (CONVIFWebExtension::*PFN_ChannelWriter)(CEasyXMLNode&, int, const std::wstring&, const SSoapXMLContext&,
                                                      CCaptureDeviceStatus&);

// A source or output kind: a token bound to a channel of the device.
struct SChannelKind
{
    // The kinds are filled by position, so a field added or moved here has to be added or moved in
    // each of the three tables below as well.
    const wchar_t* m_wszGetResponse;
    const wchar_t* m_wszSetResponse;
    const wchar_t* m_wszListResponse;
    // The request element naming a channel for a Get, and the one binding it for a Set.
    const wchar_t* m_wszGetChannelElement;
    // This is an element of the ONVIF schema inside the Configuration, whereas the one above is a
    // direct child of the request in the service's namespace. The two are therefore looked up with
    // SchemaChild and ServiceChild.
    const wchar_t* m_wszSetChannelElement;
    // Two maps hold the same bindings in both directions, token to channel here and channel to
    // token below. Code that binds a token must write both, or a Get by token and a Get by channel
    // would disagree.
    std::map<std::wstring, int> SDeviceMediaConfigurations::*m_pChannels;
    std::map<int, std::wstring> SDeviceMediaConfigurations::*m_pTokens;
    // The device's channel count for this kind. A Set accepts channels from 0 up to one less than
    // this count.
    int CCaptureDeviceConfiguration::*m_pCount;
    PFN_ChannelWriter m_pfnWriter;
    // Put into the text of a refusal, for example "The device has no video channel 7".
    const wchar_t* m_wszDescription;
};

// The list response is null because ProcessGetVideoSourceConfigurationsRequest builds that name
// from the operation. Code that handles all kinds alike must not use m_wszListResponse without
// regard to this.
const SChannelKind VIDEO_SOURCE = {L"GetVideoSourceConfigurationResponse",
                                   L"SetVideoSourceConfigurationResponse",
                                   nullptr,
                                   L"VideoSourceToken",
                                   L"SourceToken",
                                   &SDeviceMediaConfigurations::m_mapVideoSourceChannels,
                                   &SDeviceMediaConfigurations::m_mapVideoSourceTokens,
                                   &CCaptureDeviceConfiguration::m_iNumVideoChannels,
                                   &CONVIFWebExtension::AddVideoSourceConfigurationParameters,
                                   L"video channel"};
const SChannelKind AUDIO_SOURCE = {L"GetAudioSourceConfigurationResponse",
                                   L"SetAudioSourceConfigurationResponse",
                                   L"GetAudioSourceConfigurationsResponse",
                                   L"AudioSourceToken",
                                   L"SourceToken",
                                   &SDeviceMediaConfigurations::m_mapAudioSourceChannels,
                                   &SDeviceMediaConfigurations::m_mapAudioSourceTokens,
                                   &CCaptureDeviceConfiguration::m_iNumAudioChannels,
                                   &CONVIFWebExtension::AddAudioSourceConfigurationParameters,
                                   L"audio channel"};
const SChannelKind AUDIO_OUTPUT = {L"GetAudioOutputConfigurationResponse",
                                   L"SetAudioOutputConfigurationResponse",
                                   L"GetAudioOutputConfigurationsResponse",
                                   L"AudioOutputToken",
                                   L"OutputToken",
                                   &SDeviceMediaConfigurations::m_mapAudioOutputChannels,
                                   &SDeviceMediaConfigurations::m_mapAudioOutputTokens,
                                   &CCaptureDeviceConfiguration::m_iNumAudioOutChannels,
                                   &CONVIFWebExtension::AddAudioOutputConfigurationParameters,
                                   L"audio output channel"};

// The bindings of a kind in token order, copied under the media lock.
std::vector<std::pair<std::wstring, int>> CopyBindings(const SDeviceMediaConfigurations* set, const SChannelKind& kind)
{
    std::vector<std::pair<std::wstring, int>> bindings;
    // A null set gives an empty list, which the callers turn into a response without
    // Configurations elements.
    if (set)
        bindings.assign((set->*kind.m_pChannels).begin(), (set->*kind.m_pChannels).end());
    return bindings;
}
} // namespace

// ---- Media configurations: lists ----

namespace
{
// The lists of sources and outputs share their steps; the video source list names its
// response after the operation.
bool ListChannels(CONVIFWebExtension* front, IXMLLogger* logger, IWebServerExtContext* context, const SChannelKind& kind, const std::wstring& responseName,
                  std::vector<std::pair<std::wstring, int>> bindings, CCaptureDeviceStatus& status)
{
    // Works on copied bindings and a status the caller has read, so it runs without the media
    // lock. The bindings come from a map sorted by token, which gives the client the same order as
    // long as the tokens do not change.
    CEasyXML document;
    SSoapXMLContext reply = NewReply(logger, document);
    CEasyXMLNode response = Prefixed(reply.m_xnBody, reply.m_wstrMediPrefix, responseName.c_str(), reply.m_wstrMediURI);
    for (const auto& binding : bindings)
    {
        CEasyXMLNode element = Prefixed(response, reply.m_wstrMediPrefix, L"Configurations", reply.m_wstrMediURI);
        (front->*kind.m_pfnWriter)(element, binding.second, binding.first, reply, status);
    }
    return mu::WriteSoapReply(document, context);
}
} // namespace

bool CONVIFWebExtension::ProcessGetVideoSourceConfigurationsRequest(IWebServerExtContext* context, int device,
                                                                    const std::wstring& operation)
{
    // The status supplies the channel names and image sizes the writer needs. It is read first, so
    // a device that cannot give it is answered with a 400 before the model is looked at.
    CCaptureDeviceStatus status;
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    if (!hub || !hub->GetDeviceStatus(device, status))
        return WriteBadRequest(context);
    std::vector<std::pair<std::wstring, int>> bindings;
    {
        // The braces end the lock before the reply is written, so a slow client does not hold up
        // other requests that need the model.
        CMediaConfigurationsLock lock(*this);
        bindings = CopyBindings(GetDeviceMediaConfigurations(device, true), VIDEO_SOURCE);
    }
    // The response is named after the operation the request used: "GetVideoSourceConfigurations"
    // gives "GetVideoSourceConfigurationsResponse". Another operation name passed to this handler
    // gets a response of its own name with the same content.
    return ListChannels(this, m_pxlLogger, context, VIDEO_SOURCE, operation + L"Response", bindings, status);
}

bool CONVIFWebExtension::ProcessGetAudioSourceConfigurationsRequest(IWebServerExtContext* context, int device)
{
    CCaptureDeviceStatus status;
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    if (!hub || !hub->GetDeviceStatus(device, status))
        return WriteBadRequest(context);
    // Declared outside the lock scope so that the copied bindings outlive it. The same pattern is
    // used for the outputs below.
    std::vector<std::pair<std::wstring, int>> bindings;
    {
        CMediaConfigurationsLock lock(*this);
        bindings = CopyBindings(GetDeviceMediaConfigurations(device, true), AUDIO_SOURCE);
    }
    return ListChannels(this, m_pxlLogger, context, AUDIO_SOURCE, AUDIO_SOURCE.m_wszListResponse, bindings,
                        status);
}

bool CONVIFWebExtension::ProcessGetAudioOutputConfigurationsRequest(IWebServerExtContext* context, int device)
{
    CCaptureDeviceStatus status;
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    // A list request for a device without a status ends in a plain 400, while a Get of one
    // configuration in the same state returns an empty response element.
    if (!hub || !hub->GetDeviceStatus(device, status))
        return WriteBadRequest(context);
    std::vector<std::pair<std::wstring, int>> bindings;
    {
        CMediaConfigurationsLock lock(*this);
        bindings = CopyBindings(GetDeviceMediaConfigurations(device, true), AUDIO_OUTPUT);
    }
    return ListChannels(this, m_pxlLogger, context, AUDIO_OUTPUT, AUDIO_OUTPUT.m_wszListResponse, bindings,
                        status);
}

// One routine for the video encoder, audio encoder and audio decoder lists. The compiler takes the
// map type from the member pointer and the record type from the writer, so a call only has to name
// the map, the response and a writer that fit together.
template <class TRecord, class TMap>
bool CONVIFWebExtension::WriteCodecConfigurationsList(
    IWebServerExtContext* context, int device, TMap SDeviceMediaConfigurations::*map, const wchar_t* responseName,
    void (CONVIFWebExtension::*writer)(CEasyXMLNode&, const std::wstring&, TRecord*, const SSoapXMLContext&,
                                       CCaptureDeviceConfiguration&))
{
    // The encoder writers need the configuration for the codec names. It is read before the lock
    // is taken, and a failure ends the request before the set is made or refreshed.
    CCaptureDeviceConfiguration config;
    if (!GetDeviceConfig(device, config))
        return WriteBadRequest(context);
    std::vector<std::pair<std::wstring, TRecord>> records;
    {
        CMediaConfigurationsLock lock(*this);
        if (SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true))
            records = CopyEntries<TRecord>(set->*map);
    }
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response = Prefixed(reply.m_xnBody, reply.m_wstrMediPrefix, responseName, reply.m_wstrMediURI);
    // Each writer gets a pointer to the local copy of the record, so it can take its time, and
    // nothing it might change would reach the model.
    for (auto& record : records)
    {
        CEasyXMLNode element = Prefixed(response, reply.m_wstrMediPrefix, L"Configurations", reply.m_wstrMediURI);
        (this->*writer)(element, record.first, &record.second, reply, config);
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetVideoEncoderConfigurationsRequest(IWebServerExtContext* context, int device)
{
    return WriteCodecConfigurationsList(context, device, &SDeviceMediaConfigurations::m_mapVideoEncoders,
                                        L"GetVideoEncoderConfigurationsResponse",
                                        &CONVIFWebExtension::AddVideoEncoderConfigurationParameters);
}

namespace
{
// Encoders and decoders use the same record type, which is why one signature and one map type
// serve both.
typedef void (CONVIFWebExtension::*PFN_AudioWriter)(CEasyXMLNode&, const std::wstring&, SAudioEncoderConfiguration*,
                                                    const SSoapXMLContext&, CCaptureDeviceConfiguration&);

// An audio encoder or decoder kind.
struct SAudioKind
{
    const wchar_t* m_wszListResponse;
    const wchar_t* m_wszGetResponse;
    const wchar_t* m_wszSetResponse;
    CAudioEncoderConfigsMap SDeviceMediaConfigurations::*m_pMap;
    PFN_AudioWriter m_pfnWriter;
    // Tells whether a Set reads Bitrate and SampleRate. For a decoder both are ignored, and the
    // name is the one thing a client can change.
    bool m_bEncoder;
};

const SAudioKind AUDIO_ENCODER = {L"GetAudioEncoderConfigurationsResponse",
                                  L"GetAudioEncoderConfigurationResponse",
                                  L"SetAudioEncoderConfigurationResponse",
                                  &SDeviceMediaConfigurations::m_mapAudioEncoders,
                                  &CONVIFWebExtension::AddAudioEncoderConfigurationParameters,
                                  true};
const SAudioKind AUDIO_DECODER = {L"GetAudioDecoderConfigurationsResponse",
                                  L"GetAudioDecoderConfigurationResponse",
                                  L"SetAudioDecoderConfigurationResponse",
                                  &SDeviceMediaConfigurations::m_mapAudioDecoders,
                                  &CONVIFWebExtension::AddAudioDecoderConfigurationParameters,
                                  false};
} // namespace

bool CONVIFWebExtension::ProcessGetAudioEncoderConfigurationsRequest(IWebServerExtContext* context, int device)
{
    return WriteCodecConfigurationsList(context, device, AUDIO_ENCODER.m_pMap, AUDIO_ENCODER.m_wszListResponse,
                                        AUDIO_ENCODER.m_pfnWriter);
}

bool CONVIFWebExtension::ProcessGetAudioDecoderConfigurationsRequest(IWebServerExtContext* context, int device)
{
    return WriteCodecConfigurationsList(context, device, AUDIO_DECODER.m_pMap, AUDIO_DECODER.m_wszListResponse,
                                        AUDIO_DECODER.m_pfnWriter);
}

// ---- Media configurations: single configurations ----

bool CONVIFWebExtension::ProcessGetVideoEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                    const SSoapXMLContext& request)
{
    // The response element is made before the lookup. A missing or unknown token, or a device
    // whose configuration cannot be read, leaves it without a Configuration child, and the reply
    // is still sent as a normal one rather than a fault.
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response =
        Prefixed(reply.m_xnBody, reply.m_wstrMediPrefix, L"GetVideoEncoderConfigurationResponse", reply.m_wstrMediURI);
    std::wstring token;
    SVideoEncoderConfiguration record;
    bool found = false;
    if (PresentText(ServiceChild(request, request.m_xnRequest, L"ConfigurationToken"), token))
    {
        // The stored record may be replaced by a Set as soon as the lock is released, so it is
        // copied here, and found carries the outcome out of the scope.
        CMediaConfigurationsLock lock(*this);
        SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
        if (const SVideoEncoderConfiguration* stored = set ? set->m_mapVideoEncoders.Find(token) : nullptr)
        {
            record = *stored;
            found = true;
        }
    }
    CCaptureDeviceConfiguration config;
    // The configuration is read only when there is a record to write, as its sole use is the codec
    // name in the writer.
    if (found && GetDeviceConfig(device, config))
    {
        CEasyXMLNode element = Prefixed(response, reply.m_wstrMediPrefix, L"Configuration", reply.m_wstrMediURI);
        AddVideoEncoderConfigurationParameters(element, token, &record, reply, config);
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetAudioEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                    const SSoapXMLContext& request)
{
    // The last argument picks the table, false for encoders and true for decoders.
    return ProcessGetAudioConfigurationRequest(context, device, request, false);
}

bool CONVIFWebExtension::ProcessGetAudioDecoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                    const SSoapXMLContext& request)
{
    return ProcessGetAudioConfigurationRequest(context, device, request, true);
}

bool CONVIFWebExtension::ProcessGetAudioConfigurationRequest(IWebServerExtContext* context, int device,
                                                             const SSoapXMLContext& request, bool decoder)
{
    // From here on the kind supplies the response name, the map and the writer, so the steps are
    // those of the video encoder Get with the differences kept in the table. A token is searched
    // only in the map of its own kind: an encoder's token is not found by a decoder request.
    const SAudioKind& kind = decoder ? AUDIO_DECODER : AUDIO_ENCODER;
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response = Prefixed(reply.m_xnBody, reply.m_wstrMediPrefix, kind.m_wszGetResponse, reply.m_wstrMediURI);
    std::wstring token;
    SAudioEncoderConfiguration record;
    bool found = false;
    if (PresentText(ServiceChild(request, request.m_xnRequest, L"ConfigurationToken"), token))
    {
        CMediaConfigurationsLock lock(*this);
        SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
        if (const SAudioEncoderConfiguration* stored = set ? (set->*kind.m_pMap).Find(token) : nullptr)
        {
            record = *stored;
            found = true;
        }
    }
    CCaptureDeviceConfiguration config;
    if (found && GetDeviceConfig(device, config))
    {
        CEasyXMLNode element = Prefixed(response, reply.m_wstrMediPrefix, L"Configuration", reply.m_wstrMediURI);
        (this->*kind.m_pfnWriter)(element, token, &record, reply, config);
    }
    return mu::WriteSoapReply(document, context);
}

namespace
{
// SChannelKind is local to this source file, so the class methods pass a plain index and turn it
// into a table here. The wrappers use 0, 1 and 2; a value other than 0 or 1 gives the audio output
// table.
const SChannelKind& ChannelKind(int kind)
{
    return kind == 0 ? VIDEO_SOURCE : kind == 1 ? AUDIO_SOURCE : AUDIO_OUTPUT;
}
} // namespace

bool CONVIFWebExtension::ProcessGetVideoSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                                   const SSoapXMLContext& request,
                                                                   const std::wstring& serviceURI)
{
    // The service URI is passed on because the request may have named its service by a namespace
    // of its own, and the reply has to use the same one.
    return ProcessGetChannelConfigurationRequest(context, device, request, serviceURI, 0);
}

bool CONVIFWebExtension::ProcessGetAudioSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                                   const SSoapXMLContext& request,
                                                                   const std::wstring& serviceURI)
{
    return ProcessGetChannelConfigurationRequest(context, device, request, serviceURI, 1);
}

bool CONVIFWebExtension::ProcessGetAudioOutputConfigurationRequest(IWebServerExtContext* context, int device,
                                                                   const SSoapXMLContext& request,
                                                                   const std::wstring& serviceURI)
{
    return ProcessGetChannelConfigurationRequest(context, device, request, serviceURI, 2);
}

bool CONVIFWebExtension::ProcessGetChannelConfigurationRequest(IWebServerExtContext* context, int device,
                                                               const SSoapXMLContext& request,
                                                               const std::wstring& serviceURI, int kindIndex)
{
    const SChannelKind& kind = ChannelKind(kindIndex);
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    // As with the encoders, the response exists before the lookup, so a request that matches
    // nothing is answered with an empty element.
    CEasyXMLNode response = ServiceResponse(reply, kind.m_wszGetResponse, serviceURI);

    std::wstring token;
    std::wstring channelText;
    // A request can name a configuration by its token or by its channel. The two are looked up
    // independently, the token first, and what they find is collected in matches in that order.
    const bool byToken = PresentText(ServiceChild(request, request.m_xnRequest, L"ConfigurationToken"), token);
    const bool byChannel = PresentText(ServiceChild(request, request.m_xnRequest, kind.m_wszGetChannelElement), channelText);
    // (channel, token) of each configuration the request names.
    std::vector<std::pair<int, std::wstring>> matches;
    bool haveSet = false;
    {
        CMediaConfigurationsLock lock(*this);
        if (SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true))
        {
            haveSet = true;
            const std::map<std::wstring, int>& channels = set->*kind.m_pChannels;
            const std::map<int, std::wstring>& tokens = set->*kind.m_pTokens;
            // Without a ConfigurationToken the search is skipped by starting at end(), so an empty
            // token text is not looked up by mistake.
            std::map<std::wstring, int>::const_iterator bound = byToken ? channels.find(token) : channels.end();
            if (bound != channels.end())
                matches.emplace_back(bound->second, bound->first);
            if (byChannel)
            {
                // The channel number is the key of the reverse map, as the source and output
                // tokens the writers send are just the channel in decimal. SourceToken "1" in a
                // list reply thus leads back here to channel 1.
                std::map<int, std::wstring>::const_iterator named = tokens.find(mu::StringToInt(channelText));
                if (named != tokens.end())
                    matches.emplace_back(named->first, named->second);
            }
        }
    }
    CCaptureDeviceStatus status;
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    // The status is read after the media lock is released, and only if there is a set. Without it
    // the writers have no names or sizes, so no Configuration is added.
    if (haveSet && hub && hub->GetDeviceStatus(device, status))
    {
        for (const auto& match : matches)
        {
            // The child takes the response's prefix and the service URI, not the media prefix the
            // list replies use, so that it is in the same namespace as its parent.
            CEasyXMLNode element = response.AppendChild(reply.m_wstrResponsePrefix + L"Configuration", serviceURI.c_str());
            (this->*kind.m_pfnWriter)(element, match.first, match.second, reply, status);
        }
    }
    return mu::WriteSoapReply(document, context);
}

// ---- Media configurations: changes ----

namespace
{
// The largest rate in kbit/s whose bit/s fit the int of a device command.
const int MAX_KBIT_PER_SECOND = 2147483;

// Why the values are refused; empty when the device can take them.
std::wstring CheckVideoEncoder(const CCaptureDeviceConfiguration& config, const SVideoEncoderConfiguration& record,
                               bool resolution, bool frameRate, bool bitrate)
{
    // Only settings the request carried are checked, so a stored value that no longer suits the
    // device does not block a change to something else. A device that lists no image sizes takes
    // any positive width and height; otherwise the pair must be one of its sizes.
    if (resolution)
    {
        bool fits = config.m_vImageSizes.empty() ? record.m_iWidth > 0 && record.m_iHeight > 0
                                                 : config.GetImageSizeIndex(record.m_iWidth, record.m_iHeight) >= 0;
        if (!fits)
            return L"The resolution " + Decimal(record.m_iWidth) + L"x" + Decimal(record.m_iHeight) +
                   L" is not one of the device's image sizes";
    }
    if (frameRate && (record.m_iFrameRate < 1 ||
                      (config.m_iMaxVideoFrameRate > 0 && record.m_iFrameRate > config.m_iMaxVideoFrameRate)))
        return L"The frame rate limit " + Decimal(record.m_iFrameRate) + L" is outside 1 to " +
               Decimal(config.m_iMaxVideoFrameRate);
    // Without a device maximum, what a device command can carry (bit/s in an int).
    const int maxBitrate = config.m_iMaxVideoBitrate > 0 ? config.m_iMaxVideoBitrate / 1000 : MAX_KBIT_PER_SECOND;
    // The device's maximum is in bit/s and the record in kbit/s. A device limit of 4096000 allows
    // up to 4096, so 5000 is refused with the range 1 to 4096 in the text.
    if (bitrate && (record.m_iBitrate < 1 || record.m_iBitrate > maxBitrate))
        return L"The bitrate limit " + Decimal(record.m_iBitrate) + L" kbit/s is outside 1 to " + Decimal(maxBitrate);
    return std::wstring();
}

std::wstring CheckAudioEncoder(const CCaptureDeviceConfiguration& config, const SAudioEncoderConfiguration& record,
                               bool bitrate, bool sampleRate)
{
    // The device's minimum is trusted only when it also gives a maximum; without one the range is
    // 1 to what an int of bit/s can hold. Limits of 8000 and 320000 bit/s allow 8 to 320 kbit/s.
    const int minBitrate = config.m_iMaxAudioBitrate > 0 ? config.m_iMinAudioBitrate / 1000 : 1;
    const int maxBitrate = config.m_iMaxAudioBitrate > 0 ? config.m_iMaxAudioBitrate / 1000 : MAX_KBIT_PER_SECOND;
    if (bitrate && (record.m_iBitrate < minBitrate || record.m_iBitrate > maxBitrate))
        return L"The bitrate " + Decimal(record.m_iBitrate) + L" kbit/s is outside " + Decimal(minBitrate) + L" to " +
               Decimal(maxBitrate);
    if (sampleRate)
    {
        std::vector<int> rates;
        config.GetAudioSampleRates(rates);
        bool listed = false;
        // The device lists Hz and the record holds kHz, so the rates are compared after a division
        // that drops the remainder: 44100 matches 44 and 22050 matches 22. An empty list refuses
        // each rate a client asks for.
        for (int rate : rates)
            listed = listed || rate / 1000 == record.m_iSampleRate;
        if (!listed)
            return L"The sample rate " + Decimal(record.m_iSampleRate) + L" kHz is not one of the device's";
    }
    return std::wstring();
}
} // namespace

void CONVIFWebExtension::LogRefusedMediaChange(int device, const SSoapXMLContext& request, const std::wstring& reason)
{
    // The level is asked first, which avoids building a message that the logger would drop.
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(L"ONVIF configuration change refused");
    record.AddParameter(L"ID", device);
    record.AddParameter(L"Name", request.m_wstrOperation);
    record.AddParameter(L"Reason", reason);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// The token goes to the log only. The client gets the NoConfig fault with a fixed text, as ONVIF
// names this error for a token that does not exist.
bool CONVIFWebExtension::SendNoConfigResponse(IWebServerExtContext* context, int device,
                                              const SSoapXMLContext& request, const std::wstring& token)
{
    LogRefusedMediaChange(device, request, L"No configuration has the token " + token);
    return SendMediaFaultResponse(context, false, L"InvalidArgVal", L"NoConfig",
                                  L"The requested configuration indicated with ConfigurationToken does not exist");
}

bool CONVIFWebExtension::SendInvalidArgumentResponse(IWebServerExtContext* context, const std::wstring& reason)
{
    // Builds a SOAP 1.2 fault by hand: the code Sender, below it the subcode InvalidArgVal, and
    // within that ConfigModify. The nesting matters, as ONVIF clients read the general error from
    // the outer subcode and the precise one from the inner.
    SSoapXMLContext reply(nullptr, m_pxlLogger);
    reply.SetDefault(true);
    CEasyXML document;
    reply.Create(document);
    const std::wstring& env = reply.m_wstrEnvPrefix;
    // Points into the string held by reply, so it is valid only while reply exists and its URI is
    // left unchanged.
    const wchar_t* envURI = reply.m_wstrEnvURI.c_str();
    CEasyXMLNode fault = reply.m_xnBody.AppendChild(env + L"Fault", envURI);
    CEasyXMLNode code = fault.AppendChild(env + L"Code", envURI);
    // The value is a qualified name written as text, so it needs the envelope's own prefix in
    // front of Sender, not a fixed one.
    code.AppendChild(env + L"Value", envURI).SetTextValue(env + L"Sender");
    CEasyXMLNode subcode = code.AppendChild(env + L"Subcode", envURI);
    CEasyXMLNode value = subcode.AppendChild(env + L"Value", envURI);
    // The prefix "ter" appears only in the text of the value, where the XML writer cannot see that
    // it is used. It must be declared explicitly, here and on the inner value, or the name could
    // not be resolved by the client.
    value.SetNamespacePrefix(L"ter", SSoapXMLContext::TER_URI);
    value.SetTextValue(L"ter:InvalidArgVal");
    CEasyXMLNode detail = subcode.AppendChild(env + L"Subcode", envURI).AppendChild(env + L"Value", envURI);
    detail.SetNamespacePrefix(L"ter", SSoapXMLContext::TER_URI);
    detail.SetTextValue(L"ter:ConfigModify");
    CEasyXMLNode text = fault.AppendChild(env + L"Reason", envURI).AppendChild(env + L"Text", envURI);
    // SOAP 1.2 requires a language on each Text of a Reason.
    text.SetAttributeValue(L"xml:lang", nullptr, L"en-US");
    text.SetTextValue(reason);
    std::string body;
    document.GetXML(body);
    // The declaration is inserted before the size is taken below, so the length passed on covers
    // it.
    body.insert(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    return mu::WriteHttpContent(400, "Bad Request", "application/soap+xml; charset=utf-8", false, body.data(),
                                static_cast<int>(body.size()), context);
}

bool CONVIFWebExtension::ProcessSetVideoEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                    const SSoapXMLContext& request)
{
    // A request without a Configuration, or with one that has no token, skips the whole block and
    // gets the plain response with nothing changed.
    CEasyXMLNode configuration = ServiceChild(request, request.m_xnRequest, L"Configuration");
    std::wstring token;
    if (configuration.IsValid() && configuration.GetAttributeValue(L"token", token))
    {
        std::wstring name;
        // The has flags record which settings the client sent. They decide both what is merged
        // into the stored record and what is checked, so a setting left out keeps its value.
        const bool hasName = PresentText(SchemaChild(request, configuration, L"Name"), name);
        CEasyXMLNode resolution = SchemaChild(request, configuration, L"Resolution");
        CEasyXMLNode rateControl = SchemaChild(request, configuration, L"RateControl");
        int width = 0, height = 0, frameRate = 0, bitrate = 0;
        const bool hasWidth = PresentNumber(SchemaChild(request, resolution, L"Width"), width);
        const bool hasHeight = PresentNumber(SchemaChild(request, resolution, L"Height"), height);
        const bool hasFrameRate = PresentNumber(SchemaChild(request, rateControl, L"FrameRateLimit"), frameRate);
        const bool hasBitrate = PresentNumber(SchemaChild(request, rateControl, L"BitrateLimit"), bitrate);

        // Read before the media lock is taken, because the checks need the device's limits. If it
        // cannot be read, the request ends here with the model untouched.
        CCaptureDeviceConfiguration config;
        if (!GetDeviceConfig(device, config))
            return WriteBadRequest(context);
        // The outcome is carried out of the lock scope in these two variables, so that logging and
        // replying are done with the lock released.
        std::wstring refusal;
        bool unknown = false;
        {
            CMediaConfigurationsLock lock(*this);
            SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
            // The change is made on a copy and stored only as a whole. With 1920x1080 stored and
            // just a Width of 1280 sent, the pair checked is 1280x1080, and if that is refused the
            // stored record still says 1920x1080.
            SVideoEncoderConfiguration record;
            const SVideoEncoderConfiguration* stored = set->m_mapVideoEncoders.Find(token);
            // A Set changes existing configurations and does not create them. For an unknown token
            // the merge below runs on an empty record that is then dropped.
            unknown = stored == nullptr;
            if (stored)
                record = *stored;
            if (hasWidth)
                record.m_iWidth = width;
            if (hasHeight)
                record.m_iHeight = height;
            if (hasName)
                record.m_wstrName = name;
            if (hasFrameRate)
                record.m_iFrameRate = frameRate;
            if (hasBitrate)
                record.m_iBitrate = bitrate;
            if (!unknown)
                refusal = CheckVideoEncoder(config, record, hasWidth || hasHeight, hasFrameRate, hasBitrate);
            // The accepted record goes into the model under its old token. This method sends no
            // command to the device.
            if (!unknown && refusal.empty())
                set->m_mapVideoEncoders.SetCopy(token, record);
        }
        // The unknown token is answered before the refusal is looked at; the values were not
        // checked in that case, so refusal is empty.
        if (unknown)
            return SendNoConfigResponse(context, device, request, token);
        if (!refusal.empty())
        {
            LogRefusedMediaChange(device, request, refusal);
            return SendInvalidArgumentResponse(context, refusal);
        }
    }
    // Reached after a change was stored or when the request named no configuration. The response
    // element carries no content.
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    Prefixed(reply.m_xnBody, reply.m_wstrMediPrefix, L"SetVideoEncoderConfigurationResponse", reply.m_wstrMediURI);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessSetAudioEncoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                    const SSoapXMLContext& request)
{
    return ProcessSetAudioConfigurationRequest(context, device, request, false);
}

bool CONVIFWebExtension::ProcessSetAudioDecoderConfigurationRequest(IWebServerExtContext* context, int device,
                                                                    const SSoapXMLContext& request)
{
    return ProcessSetAudioConfigurationRequest(context, device, request, true);
}

bool CONVIFWebExtension::ProcessSetAudioConfigurationRequest(IWebServerExtContext* context, int device,
                                                             const SSoapXMLContext& request, bool decoder)
{
    // The same merge, check and store steps as for the video encoder, with the map and the
    // response name taken from the kind.
    const SAudioKind& kind = decoder ? AUDIO_DECODER : AUDIO_ENCODER;
    CEasyXMLNode configuration = ServiceChild(request, request.m_xnRequest, L"Configuration");
    std::wstring token;
    if (configuration.IsValid() && configuration.GetAttributeValue(L"token", token))
    {
        std::wstring name;
        const bool hasName = PresentText(SchemaChild(request, configuration, L"Name"), name);
        int bitrate = 0, sampleRate = 0;
        // For a decoder the flag is false without the element being read, so the later merge and
        // check pass over the bitrate. The sample rate is handled in the same way.
        const bool hasBitrate = kind.m_bEncoder && PresentNumber(SchemaChild(request, configuration, L"Bitrate"), bitrate);
        const bool hasSampleRate =
            kind.m_bEncoder && PresentNumber(SchemaChild(request, configuration, L"SampleRate"), sampleRate);

        CCaptureDeviceConfiguration config;
        if (!GetDeviceConfig(device, config))
            return WriteBadRequest(context);
        std::wstring refusal;
        bool unknown = false;
        {
            CMediaConfigurationsLock lock(*this);
            SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
            // A reference into the shared set, to be used only inside this lock scope.
            CAudioEncoderConfigsMap& map = set->*kind.m_pMap;
            SAudioEncoderConfiguration record;
            const SAudioEncoderConfiguration* stored = map.Find(token);
            unknown = stored == nullptr;
            if (stored)
                record = *stored;
            if (hasName)
                record.m_wstrName = name;
            if (hasBitrate)
                record.m_iBitrate = bitrate;
            if (hasSampleRate)
                record.m_iSampleRate = sampleRate;
            // With both flags false, as for a decoder, this refuses nothing, so a decoder's new
            // name is accepted as sent.
            if (!unknown)
                refusal = CheckAudioEncoder(config, record, hasBitrate, hasSampleRate);
            if (!unknown && refusal.empty())
                map.SetCopy(token, record);
        }
        if (unknown)
            return SendNoConfigResponse(context, device, request, token);
        if (!refusal.empty())
        {
            LogRefusedMediaChange(device, request, refusal);
            return SendInvalidArgumentResponse(context, refusal);
        }
    }
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    Prefixed(reply.m_xnBody, reply.m_wstrMediPrefix, kind.m_wszSetResponse, reply.m_wstrMediURI);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessSetVideoSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                                   const SSoapXMLContext& request,
                                                                   const std::wstring& serviceURI)
{
    // The index must be the one the matching Get uses, as it selects the maps the binding is
    // written to.
    return ProcessSetChannelConfigurationRequest(context, device, request, serviceURI, 0);
}

bool CONVIFWebExtension::ProcessSetAudioSourceConfigurationRequest(IWebServerExtContext* context, int device,
                                                                   const SSoapXMLContext& request,
                                                                   const std::wstring& serviceURI)
{
    return ProcessSetChannelConfigurationRequest(context, device, request, serviceURI, 1);
}

bool CONVIFWebExtension::ProcessSetAudioOutputConfigurationRequest(IWebServerExtContext* context, int device,
                                                                   const SSoapXMLContext& request,
                                                                   const std::wstring& serviceURI)
{
    return ProcessSetChannelConfigurationRequest(context, device, request, serviceURI, 2);
}

bool CONVIFWebExtension::ProcessSetChannelConfigurationRequest(IWebServerExtContext* context, int device,
                                                               const SSoapXMLContext& request,
                                                               const std::wstring& serviceURI, int kindIndex)
{
    const SChannelKind& kind = ChannelKind(kindIndex);
    CEasyXMLNode configuration = ServiceChild(request, request.m_xnRequest, L"Configuration");
    std::wstring token;
    std::wstring channelText;
    // All three parts are needed for a change: the Configuration, its token and the element naming
    // the channel. If one is absent, nothing is changed and the plain response is sent. Other
    // settings in the element, such as Name or Bounds, are not read.
    if (configuration.IsValid() && configuration.GetAttributeValue(L"token", token) &&
        PresentText(SchemaChild(request, configuration, kind.m_wszSetChannelElement), channelText))
    {
        const int channel = mu::StringToInt(channelText);
        CCaptureDeviceConfiguration config;
        if (!GetDeviceConfig(device, config))
            return WriteBadRequest(context);
        // Taken from the device's current configuration rather than from the model, so a binding
        // is checked against the channels the device reports now.
        const int count = config.*kind.m_pCount;
        // The text is tested as well as the number, because a text that is no number converts to 0
        // and would otherwise bind the token to the first channel. With four channels "3" is
        // accepted, while "4", "-1" and "abc" are refused.
        if (!IsDecimal(channelText) || channel < 0 || channel >= count)
        {
            // Quotes the text as the client sent it, not the converted number, which for "abc"
            // would be a misleading 0.
            std::wstring refusal = L"The device has no " + std::wstring(kind.m_wszDescription) + L" " + channelText;
            LogRefusedMediaChange(device, request, refusal);
            return SendInvalidArgumentResponse(context, refusal);
        }
        bool unknown = false;
        {
            CMediaConfigurationsLock lock(*this);
            SDeviceMediaConfigurations* set = GetDeviceMediaConfigurations(device, true);
            std::map<std::wstring, int>& channels = set->*kind.m_pChannels;
            auto bound = channels.find(token);
            // Only a token already in the map can be bound to another channel. The test comes
            // before the assignment because indexing the map with an unknown token would add it.
            unknown = bound == channels.end();
            if (!unknown)
            {
                // Both directions are written under the same lock, so a Get by this token and a
                // Get by this channel lead to the new binding.
                channels[token] = channel;
                (set->*kind.m_pTokens)[channel] = token;
            }
        }
        if (unknown)
            return SendNoConfigResponse(context, device, request, token);
    }
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    // Uses the service URI of the request, as the Get does, so the client finds the response in
    // the namespace it addressed.
    ServiceResponse(reply, kind.m_wszSetResponse, serviceURI);
    return mu::WriteSoapReply(document, context);
}

/*
 * Answers ONVIF SOAP requests posted to per-device URLs and keeps the registry of devices
 * announced by WS-Discovery. A request runs from Post through XML parsing and the credential check
 * in ProcessWebRequest to a handler picked from a constant table by namespace and name; what fails
 * on the way ends in a SOAP fault or a Digest challenge. Devices enter through AddDevice and leave
 * through HandleDeviceDisconnection, which send Hello and Bye when public access allows it. The
 * registry and the socket pointers share one lock, and a second one, taken first, keeps
 * announcements in order. The network provider must be set before Start.
 */
#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/HttpAuthorization.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WebServerExtContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/NetworkInterfaces.h"
#include "Registry/CaptureDeviceHandler.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Runtime/SHA1Hash.h"
#include "Runtime/TextConversions.h"

// The decimal device identifier follows directly, as in /onvif/device_7. It has to stay an array,
// because ParseDeviceURL takes its length with sizeof, and CreateDeviceURL spells the same path
// itself, so the two must change together.
const char CONVIFWebExtension::URL_PREFIX[] = "/onvif/device_";
// The multicast group of WS-Discovery over IPv4. Start both listens on it and aims the sender at
// it.
const char CONVIFWebExtension::DISCOVERY_ADDRESS[] = "239.255.255.250";

namespace
{
const unsigned long LOCK_FOREVER = 0xFFFFFFFFUL;
const wchar_t NOT_AUTHORIZED_REASON[] = L"The action requested requires authorization and the sender is not authorized";

// The services an operation is served under, by the namespace of its element.
enum EService : unsigned
{
    // Each service is a bit of its own, so that one table entry can be served under several
    // namespaces.
    SERVICE_DEVICE = 1,
    SERVICE_MEDIA = 2,
    SERVICE_PTZ = 4,
    SERVICE_DEVICEIO = 8
};

// Maps the namespace of an operation's element to its service bit. An unknown namespace gives 0,
// which matches no entry's mask.
unsigned ServiceOf(const std::wstring& uri)
{
    if (SSoapXMLContext::IsDeviceURI(uri))
        return SERVICE_DEVICE;
    if (SSoapXMLContext::IsMediaURI(uri))
        return SERVICE_MEDIA;
    if (SSoapXMLContext::IsPTZURI(uri))
        return SERVICE_PTZ;
    if (SSoapXMLContext::IsDevIOURI(uri))
        return SERVICE_DEVICEIO;
    return 0;
}

// A plain function pointer: the lambdas of the table capture nothing and so convert to it. The
// front comes in as an argument, and the handler's result becomes the result of ProcessWebRequest.
typedef bool (*PFN_Handler)(CONVIFWebExtension* front, IWebServerExtContext* context, int device,
                            const SSoapXMLContext& request);

// One row of the dispatch table. The same name may stand in several rows as long as their service
// masks do not overlap; where they did, the earlier row would win.
struct SOperationEntry
{
    // Served above this access level.
    EDeviceAccessLevel m_edalAbove;
    // A mask of EService bits: SERVICE_DEVICE | SERVICE_DEVICEIO is 1 | 8 = 9, which matches a
    // request under either namespace.
    unsigned m_uServices;
    // Compared with the element's local name exactly, upper and lower case included.
    const wchar_t* m_wszName;
    PFN_Handler m_pfnHandler;
};

// The operations in dispatch order: the read-only ones above "Searchable" first.
const SOperationEntry OPERATIONS[] = {
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICE, L"GetScopes",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetScopesRequest(c, d);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICE, L"GetServices",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetServicesRequest(c, d, r);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICE, L"GetCapabilities",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetDeviceCapsRequest(c, d, r);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICE, L"GetServiceCapabilities",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         // GetServiceCapabilities has four rows, one for each service. The name alone does not
         // decide; the namespace selects the handler.
         return f->ProcessGetDeviceServiceCapsRequest(c, d);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICE, L"GetDeviceInformation",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetDeviceInformationRequest(c, d);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICE, L"GetNetworkInterfaces",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetNetworkInterfacesRequest(c, d);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICE, L"GetDNS",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetDNSRequest(c, d);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICE, L"GetHostname",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int, const SSoapXMLContext&) {
         // The handler is not told the device, so its answer cannot depend on which device's URL
         // was asked. The same holds for GetDiscoveryMode.
         return f->ProcessGetHostnameRequest(c);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICE, L"GetDiscoveryMode",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int, const SSoapXMLContext&) {
         return f->ProcessGetDiscoveryModeRequest(c);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_MEDIA, L"GetServiceCapabilities",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetMediaServiceCapsRequest(c, d);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_DEVICEIO, L"GetServiceCapabilities",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetIOServiceCapsRequest(c, d);
     }},
    {EDAL_LEVEL_SEARCHABLE, SERVICE_PTZ, L"GetServiceCapabilities",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetPTZServiceCapsRequest(c, d);
     }},
    // Device IO, above "Active"; the handlers answer in the namespace the request used.
    {EDAL_LEVEL_ACTIVE, SERVICE_DEVICE | SERVICE_DEVICEIO, L"GetRelayOutputs",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         // The operation's own namespace decides the one of the answer, because this row serves
         // two services. A client that asked through device IO would not find a reply element
         // under the device namespace.
         return f->ProcessGetRelayOutputsRequest(c, d, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_DEVICE | SERVICE_DEVICEIO, L"SetRelayOutputState",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessSetRelayOutputState(c, d, r, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_DEVICEIO | SERVICE_MEDIA, L"GetVideoSources",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         // Reached through device IO or media; the mask is 8 | 2 = 10, and the handler learns from
         // the passed namespace which of them was used.
         return f->ProcessGetVideoSourcesRequest(c, d, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_DEVICEIO | SERVICE_MEDIA, L"GetAudioSources",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetAudioSourcesRequest(c, d, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_DEVICEIO | SERVICE_MEDIA, L"GetAudioOutputs",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetAudioOutputsRequest(c, d, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_DEVICEIO, L"GetDigitalInputs",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetDigitalInputsRequest(c, d);
     }},
    // Media configurations, above "Active".
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA | SERVICE_DEVICEIO, L"SetVideoSourceConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         // The Set and Get rows for the source and output configurations are shared by media and
         // device IO, so each passes the answer namespace on. The encoder and decoder rows below
         // are media only and do without it.
         return f->ProcessSetVideoSourceConfigurationRequest(c, d, r, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA | SERVICE_DEVICEIO, L"GetVideoSourceConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetVideoSourceConfigurationRequest(c, d, r, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA | SERVICE_DEVICEIO, L"SetAudioSourceConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessSetAudioSourceConfigurationRequest(c, d, r, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA | SERVICE_DEVICEIO, L"GetAudioSourceConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetAudioSourceConfigurationRequest(c, d, r, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA | SERVICE_DEVICEIO, L"SetAudioOutputConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessSetAudioOutputConfigurationRequest(c, d, r, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA | SERVICE_DEVICEIO, L"GetAudioOutputConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetAudioOutputConfigurationRequest(c, d, r, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS));
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetVideoSourceConfigurations",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         // The operation's name goes along because the next row shares this handler: it is what
         // tells the plain list from the compatible one.
         return f->ProcessGetVideoSourceConfigurationsRequest(c, d, r.m_wstrOperation);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetCompatibleVideoSourceConfigurations",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetVideoSourceConfigurationsRequest(c, d, r.m_wstrOperation);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetVideoEncoderConfigurations",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetVideoEncoderConfigurationsRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"SetVideoEncoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessSetVideoEncoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetVideoEncoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetVideoEncoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioSourceConfigurations",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetAudioSourceConfigurationsRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioEncoderConfigurations",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetAudioEncoderConfigurationsRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"SetAudioEncoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessSetAudioEncoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioEncoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetAudioEncoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioOutputConfigurations",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetAudioOutputConfigurationsRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioDecoderConfigurations",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetAudioDecoderConfigurationsRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"SetAudioDecoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessSetAudioDecoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioDecoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetAudioDecoderConfigurationRequest(c, d, r);
     }},
    // Media configuration options; the source options also through device IO.
    {EDAL_LEVEL_ACTIVE, SERVICE_DEVICEIO, L"GetVideoSourceConfigurationOptions",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         // The options of the video and audio sources have two rows each, since the reply differs
         // by service in the name of an element as well as in its namespace. Under media that name
         // is simply "Options".
         return f->ProcessGetVideoSourceConfigurationOptionsRequest(c, d, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS),
                                                                    L"VideoSourceConfigurationOptions");
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_DEVICEIO, L"GetAudioSourceConfigurationOptions",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetAudioSourceConfigurationOptionsRequest(c, d, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS), L"AudioSourceOptions");
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetVideoSourceConfigurationOptions",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         // The media twin of the device IO row above. Their masks share no bit, so the order of
         // the two does not matter.
         return f->ProcessGetVideoSourceConfigurationOptionsRequest(c, d, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS), L"Options");
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioSourceConfigurationOptions",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetAudioSourceConfigurationOptionsRequest(c, d, SSoapXMLContext::AnswerURI(r.m_wstrOperationNS), L"Options");
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetVideoEncoderConfigurationOptions",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetVideoEncoderConfigurationOptionsRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioEncoderConfigurationOptions",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetAudioEncoderConfigurationOptionsRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioOutputConfigurationOptions",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetAudioOutputConfigurationOptionsRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetAudioDecoderConfigurationOptions",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetAudioDecoderConfigurationOptionsRequest(c, d);
     }},
    // Media profiles and the stream address.
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetProfiles",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         // The list needs nothing from the request beyond the device, while GetProfile below also
         // gets the request, as it has to be told which profile is meant.
         return f->ProcessGetProfilesRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetProfile",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetProfileRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"CreateProfile",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessCreateProfileRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"DeleteProfile",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessDeleteProfileRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"AddVideoEncoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessAddVideoEncoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"RemoveVideoEncoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessRemoveVideoEncoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"AddVideoSourceConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessAddVideoSourceConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"RemoveVideoSourceConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessRemoveVideoSourceConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"AddAudioEncoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessAddAudioEncoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"RemoveAudioEncoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessRemoveAudioEncoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"AddAudioSourceConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessAddAudioSoureConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"RemoveAudioSourceConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessRemoveAudioSourceConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"AddAudioOutputConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessAddAudioOutputConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"RemoveAudioOutputConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessRemoveAudioOutputConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"AddAudioDecoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessAddAudioDecoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"RemoveAudioDecoderConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessRemoveAudioDecoderConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_MEDIA, L"GetStreamUri",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetStreamUriRequest(c, d, r);
     }},
    // PTZ, above "Active".
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"GetNodes",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         // These names are generic, such as GetNodes or GetConfiguration, and mean PTZ only
         // through the service bit. A request with the same name under another namespace does not
         // match here.
         return f->ProcessGetPTZNodesRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"GetNode",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetPTZNodeRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"GetConfigurations",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext&) {
         return f->ProcessGetPTZConfigurationsRequest(c, d);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"GetConfiguration",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetPTZConfigurationRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"GetConfigurationOptions",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetPTZConfigurationOptionsRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"GetCompatibleConfigurations",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetPTZCompatibleConfigurationsRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"SendAuxiliaryCommand",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessSendPTZAuxiliaryCommandRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"GetPresets",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGetPTZPresetsRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"SetPreset",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessSetPTZPresetRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"GotoPreset",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGoToPresetRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"GotoHomePosition",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessGoToHomePositionRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"SetHomePosition",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessSetHomePositionRequest(c, d, r);
     }},
    {EDAL_LEVEL_ACTIVE, SERVICE_PTZ, L"ContinuousMove",
     [](CONVIFWebExtension* f, IWebServerExtContext* c, int d, const SSoapXMLContext& r) {
         return f->ProcessContinuousMoveRequest(c, d, r);
     }},
};

// Finds the row for a request by a linear search in table order, or null when either the namespace
// or the name is unknown. The caller treats null as an unsupported operation, but only after its
// access check.
const SOperationEntry* FindOperation(const SSoapXMLContext& request)
{
    unsigned service = ServiceOf(request.m_wstrOperationNS);
    // With no service bit, no mask could match, so the search is skipped.
    if (!service)
        return nullptr;
    for (const SOperationEntry& entry : OPERATIONS)
    {
        if ((entry.m_uServices & service) && request.m_wstrOperation == entry.m_wszName)
            return &entry;
    }
    return nullptr;
}

// Answered before any access check: a client learns the device's clock from it before it
// can make a WS-Security digest whose creation time the front accepts.
bool IsPreAuthenticationOperation(const SSoapXMLContext& request)
{
    // The namespace is tested as well as the name, so the same name under another service gets no
    // exemption. This operation has no row in the table and is answered solely through this test.
    return ServiceOf(request.m_wstrOperationNS) == SERVICE_DEVICE && request.m_wstrOperation == L"GetSystemDateAndTime";
}

// The text of a SOAP 1.2 fault document: code Sender or Receiver, the subcode value
// subcodePrefix + subcode with its prefix declared for subcodeNamespace, and the reason.
void FaultText(SSoapXMLContext& reply, const std::wstring& subcode, const std::wstring& subcodePrefix,
               const std::wstring& subcodeNamespace, const wchar_t* reason, bool receiver, std::string& body)
{
    // The document is built in memory and serialized once, replacing what body held. Create makes
    // the envelope, and the fault is then hung under its body node.
    CEasyXML document;
    reply.Create(document);
    // The prefix carries its own colon, as it is put straight before local names to form the
    // qualified ones.
    const std::wstring& env = reply.m_wstrEnvPrefix;
    const wchar_t* envURI = reply.m_wstrEnvURI.c_str();
    CEasyXMLNode fault = reply.m_xnBody.AppendChild(env + L"Fault", envURI);
    CEasyXMLNode code = fault.AppendChild(env + L"Code", envURI);
    // The value is itself a qualified name, so it needs the envelope's prefix just as an element
    // does.
    code.AppendChild(env + L"Value", envURI).SetTextValue(env + (receiver ? L"Receiver" : L"Sender"));
    CEasyXMLNode subcodeValue = code.AppendChild(env + L"Subcode", envURI).AppendChild(env + L"Value", envURI);
    std::wstring prefix = subcodePrefix;
    // The prefix arrives as it is used in text, such as "ter:", but a namespace declaration takes
    // it without the colon. Here "ter:" becomes "ter", while the text below keeps the full
    // "ter:NotAuthorized".
    if (!prefix.empty() && prefix.back() == L':')
        prefix.pop_back();
    // The prefix occurs only inside text, where no element name would bring its declaration along.
    // Without this call a reader could not resolve the subcode.
    subcodeValue.SetNamespacePrefix(prefix, subcodeNamespace);
    subcodeValue.SetTextValue(subcodePrefix + subcode);
    CEasyXMLNode text = fault.AppendChild(env + L"Reason", envURI).AppendChild(env + L"Text", envURI);
    // SOAP 1.2 requires a language on each reason text.
    text.SetAttributeValue(L"xml:lang", nullptr, L"en-US");
    text.SetTextValue(reason ? reason : L"");
    document.GetXML(body);
    // An XML declaration is valid only at the very start of a document, hence the insertion at 0.
    body.insert(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
}

bool WriteFixedReply(IWebServerExtContext* context, const char* text)
{
    // The text is a complete HTTP message ending in a zero byte, which is not sent.
    return context->Write(text, static_cast<int>(std::strlen(text)));
}

// Closes a counted object and clears the caller's pointer. Disconnect comes first, because Release
// may give up the last reference, after which the object must not be touched. A null pointer is
// left as it is, so it can be called for a socket that was not opened.
template <class T>
void DisconnectAndRelease(T*& object)
{
    if (!object)
        return;
    object->Disconnect();
    object->Release();
    object = nullptr;
}
} // namespace

// Opens no sockets: listener and sender stay null until Start. The hardware address is settled
// here once, because each message identifier made later is built from it.
CONVIFWebExtension::CONVIFWebExtension()
    : m_pncpProvider(nullptr), m_pxlLogger(nullptr), m_pprDiscoveryListener(nullptr), m_ppsDiscoverySender(nullptr),
      m_pDevIDtoUUID(new CDevIDtoUUID()), m_abMACAddress{},
      m_spWaitingAnswers(std::make_shared<std::atomic<int>>(0)), m_bQueueFullLogged(false)
{
    // An address of six zero bytes counts as none, even when the call reports success.
    static const unsigned char NO_ADDRESS[6] = {};
    if (!mu::GetMacAddress(m_abMACAddress) || std::memcmp(m_abMACAddress, NO_ADDRESS, sizeof(NO_ADDRESS)) == 0)
    {
        // No hardware address: a random node with the multicast bit set, which no network
        // card carries, so message identifiers stay unique to this process.
        mu::GetSecretBytes(m_abMACAddress, sizeof(m_abMACAddress));
        // Sets the lowest bit of the first byte and keeps the rest: 0x4A becomes 0x4B, and 0x4B
        // stays.
        m_abMACAddress[0] |= 0x01;
    }
}

// The order matters: the listener was given this object as its packet parser, so it is
// disconnected while the logger and the registry still exist.
CONVIFWebExtension::~CONVIFWebExtension()
{
    Stop();
    SetXMLLogger(nullptr);
    delete m_pDevIDtoUUID;
}

// Takes a reference of its own on the new logger before dropping the old one. With the same logger
// passed twice, the reverse order could release the last reference and then store a dead pointer.
// Null removes the logger.
void CONVIFWebExtension::SetXMLLogger(IXMLLogger* logger)
{
    if (logger)
        logger->AddRef();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    m_pxlLogger = logger;
}

// Asked before a log record is built, so that its parameters are not gathered for nothing. False
// without a logger, which also spares callers a null check of their own.
bool CONVIFWebExtension::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

// ---- Discovery sockets ----

bool CONVIFWebExtension::Start()
{
    // Without a provider nothing is changed: sockets of an earlier Start are left open, since this
    // test comes before Stop.
    if (!m_pncpProvider)
    {
        CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Missing network provider for ONVIF!");
        return false;
    }
    // A repeated Start replaces the earlier sockets instead of leaking them.
    Stop();
    // The group is joined on the interfaces of the provider's list: it must be read first.
    if (INetworkInterfaces* interfaces = m_pncpProvider->GetNetworkInterfaces())
        interfaces->Update();
    int port = DISCOVERY_PORT;
    // This object is passed as the parser, so incoming packets are handed to it. The cast selects
    // the base class the provider expects.
    IPacketsReceiver* listener =
        m_pncpProvider->AcceptPackets(nullptr, DISCOVERY_ADDRESS, &port, true, static_cast<IPacketParser*>(this));
    if (!listener)
    {
        CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_WARNING,
                                       L"Failed to listen to ONVIF discovery packets!");
        return false;
    }
    // The reference held by the member, given back by DisconnectAndRelease in Stop. The sender
    // gets one in the same way.
    listener->AddRef();
    IPacketsSender* sender = listener->CreatePacketsSender();
    if (sender)
    {
        sender->AddRef();
        // Multicast messages go to the same group and port the listener serves.
        sender->SetTarget(DISCOVERY_ADDRESS, false, true, DISCOVERY_PORT);
    }
    {
        // Both pointers change under one hold of the lock, so nobody who takes it sees a new
        // listener beside an old sender.
        CMutexProtection lock(m_meRegistry, LOCK_FOREVER);
        m_pprDiscoveryListener = listener;
        m_ppsDiscoverySender = sender;
    }
    // The listener is already stored at this point. It stays open although the result is false,
    // until Stop or the next Start closes it.
    if (!sender)
    {
        CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Failed to create ONVIF packets sender!");
        return false;
    }
    return true;
}

void CONVIFWebExtension::Stop()
{
    // The pointers are moved into locals under the lock and closed after it is released, so
    // Disconnect and Release do not run with the registry locked. A second Stop finds nulls and
    // does nothing.
    IPacketsReceiver* listener;
    IPacketsSender* sender;
    {
        CMutexProtection lock(m_meRegistry, LOCK_FOREVER);
        listener = m_pprDiscoveryListener;
        sender = m_ppsDiscoverySender;
        m_pprDiscoveryListener = nullptr;
        m_ppsDiscoverySender = nullptr;
    }
    // The sender was created from the listener, so it is closed first.
    DisconnectAndRelease(sender);
    DisconnectAndRelease(listener);
}

// ---- HTTP entry ----

bool CONVIFWebExtension::ParseDeviceURL(const char* url, int& device)
{
    // sizeof counts the closing zero byte, so 15 - 1 = 14 characters are compared.
    const size_t prefixLength = sizeof(URL_PREFIX) - 1;
    if (!url || std::strncmp(url, URL_PREFIX, prefixLength) != 0)
        return false;
    // Reading stops at the first character that is no digit: /onvif/device_12/media gives 12, and
    // a URL with no digits after the prefix gives 0.
    long value = std::strtol(url + prefixLength, nullptr, 10);
    // Out of the identifier range: no device has it.
    device = value > 0x7FFFFFFFL || value < -0x7FFFFFFFL ? 0 : static_cast<int>(value);
    // True says only that the prefix matched. The identifier may still be 0 or negative, which Get
    // and Post refuse themselves.
    return true;
}

// ONVIF operations come by POST, so a GET for a known device is told which method to use. False
// means that the URL is not this front's or that the device is unknown, and nothing has been
// written.
bool CONVIFWebExtension::Get(IWebServerExtContext* context, const char* url, bool)
{
    int device = 0;
    if (!context || !ParseDeviceURL(url, device))
        return false;
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    CStickyScope deviceScope;
    // The identifier is tested before the lookup, so 0, the mark for an out-of-range number, does
    // not reach the hub.
    if (!hub || device <= 0 || !hub->FindDevice(device, deviceScope))
        return false;
    // The empty reply states a length of zero, so a client on a kept connection does not wait for
    // a body.
    return WriteFixedReply(context, "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\n\r\n");
}

// Returns true once the URL names a known device, whatever becomes of the request: the faults are
// replies too, and the result of writing them is not passed on.
bool CONVIFWebExtension::Post(IWebServerExtContext* context, const char* url, const void* body, int length)
{
    int device = 0;
    if (!context || !ParseDeviceURL(url, device))
        return false;
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    CStickyScope deviceScope;
    if (!hub || device <= 0 || !hub->FindDevice(device, deviceScope))
        return false;
    // HTTP clients that answer Digest challenges (curl) ask for one with an empty POST first.
    const char* authorization = context->GetAuthorization();
    // Only an empty request without an Authorization header is challenged here. One that is empty
    // but brings the header goes on and gets the reply for a body that is not XML.
    if ((!body || length <= 0) && (!authorization || !*authorization))
    {
        SendAuthenticationChallenge(context);
        return true;
    }
    CEasyXML request;
    // The empty cases are tested first, so the parser gets only a real buffer with a positive
    // length.
    if (!body || length <= 0 || !request.LoadFromText(static_cast<const char*>(body), length).IsValid())
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"ONVIF request is not XML");
            record.AddParameter(L"ID", device);
            record.AddParameter(L"Length", length);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        // False stands for text that is not well-formed XML. XML that is no SOAP envelope is
        // sorted out later, in ProcessWebRequest.
        SendNotSoapResponse(context, false);
        return true;
    }
    // The URL goes along as received, because an HTTP Digest response is computed over the request
    // target.
    ProcessWebRequest(context, device, request, url);
    return true;
}

// Looks the connection up by its context identifier. The result is an empty string when the hub,
// the context or the connection is not there, so callers must expect an unknown address.
std::string CONVIFWebExtension::GetRemoteAddress(IWebServerExtContext* context, CMessagingProtocolManagement* hub)
{
    std::string address;
    CStickyScope scope;
    if (hub && context)
        if (CMessagingConnnectionContext* connection = hub->GetContextByIndex(context->GetContextID(), scope))
            connection->GetAnyRemoteAddress(address);
    return address;
}

// Settles who is calling, then what level that gives. A WS-Security token in the envelope comes
// before the HTTP header: a token that failed is final, even if a good Authorization header came
// with it. The outcome goes to credentials, so the caller can tell a failed login from a missing
// one where both give the same level.
EDeviceAccessLevel CONVIFWebExtension::GetCallerAccessLevel(IWebServerExtContext* context, int device,
                                                            const char* target, SSoapXMLContext& request,
                                                            CMessagingProtocolManagement* hub,
                                                            ECallerCredentials& credentials)
{
    credentials = CC_NONE;
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    const char* authorization = context->GetAuthorization();
    // Already set when the envelope was read, so the HTTP header is not looked at in this case.
    if (request.m_bUserAccepted)
        credentials = CC_ACCEPTED;
    else if (request.m_bHasUsernameToken)
        credentials = CC_TOKEN_FAILED;
    else if (authorization && *authorization)
    {
        std::wstring user;
        // Stands in when the caller passes no target: for device 7 it is /onvif/device_7. The
        // Digest check needs the path that the client hashed.
        std::string canonical = std::string(URL_PREFIX) + std::to_string(device);
        if (request.AcceptUser(authorization, "POST", context->GetHost(), target ? target : canonical.c_str(), user))
        {
            // Stored in the request so that the level lookup below and the later log records name
            // this user, as they would for one from a token.
            request.m_wstrUser = user;
            request.m_bUserAccepted = true;
            credentials = CC_ACCEPTED;
        }
        else
            credentials = CC_HTTP_FAILED;
    }
    // credentials is set by now, so a failed login is still reported as such when there are no
    // tables to consult.
    if (!tables)
        return EDAL_LEVEL_UNDEFINED;
    switch (credentials)
    {
    case CC_ACCEPTED: return tables->GetUserDeviceAccessLevel(request.m_wstrUser, device);
    // A caller without credentials gets the device's public level, provided that users who are not
    // listed are allowed at all.
    case CC_NONE:
        return tables->AreUnlistedUsersAllowed() ? tables->GetPublicDeviceAccessLevel(device) : EDAL_LEVEL_FORBIDDEN;
    // Failed credentials do not fall back to the public level, so a wrong password can give less
    // than no password.
    default: return EDAL_LEVEL_FORBIDDEN;
    }
}

// Takes a parsed document through the stages in a fixed order: envelope, the one operation open to
// everybody, credentials, access level, dispatch. Each stage that fails writes its own reply and
// ends the work, so exactly one reply is attempted for a request.
bool CONVIFWebExtension::ProcessWebRequest(IWebServerExtContext* context, int device, CEasyXML& document,
                                           const char* target)
{
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    SSoapXMLContext request(hub, m_pxlLogger);
    // The nonce memory belongs to the front and so spans requests. It and the remote address are
    // set before FromXML, so that they are in place when the envelope and its token are read.
    request.SetNonceMemory(&m_wnmNonces);
    request.SetRemoteAddress(GetRemoteAddress(context, hub));
    // The text was XML, or Post would have stopped it; what is missing is a SOAP envelope.
    if (!request.FromXML(document))
        return SendNotSoapResponse(context, true);

    if (IsPreAuthenticationOperation(request))
        return ProcessGetSystemDateAndTimeRequest(context);

    ECallerCredentials credentials = CC_NONE;
    EDeviceAccessLevel level = GetCallerAccessLevel(context, device, target, request, hub, credentials);
    // Credentials that failed get the authentication fault whatever the operation: the caller
    // is not taken for anyone.
    if (credentials == CC_TOKEN_FAILED)
        return SendAuthenticationErrorResponse(context);
    // A failed HTTP login is challenged again, which gives the client a new chance to answer. A
    // failed token gets a fault instead, because an HTTP challenge would not help a client that
    // signs in the envelope.
    if (credentials == CC_HTTP_FAILED)
        return SendAuthenticationChallenge(context);
    // Requests with failed credentials have already left, so this record covers only accepted and
    // anonymous callers.
    if (LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"ONVIF Request");
        record.AddParameter(L"Name", request.m_wstrOperation);
        record.AddParameter(L"URI", request.m_wstrOperationNS);
        request.AppendStateToLog(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }

    // Looked up before the access check because the required level is in the row. That it may be
    // null is not told to the caller until access has been granted.
    const SOperationEntry* operation = FindOperation(request);
    // The comparisons include equality, since rows name the level to be exceeded: a caller at
    // exactly EDAL_LEVEL_ACTIVE is refused GetProfiles. The first test is a floor for each
    // operation, and an unknown operation is held to the stricter "Active".
    bool refused = level <= EDAL_LEVEL_SEARCHABLE || (operation ? level <= operation->m_edalAbove
                                                                 : level <= EDAL_LEVEL_ACTIVE);
    if (refused)
    {
        // The level is logged as a number, which shows how far the caller was from the one
        // required.
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Missing permission for ONVIF request");
            record.AddParameter(L"Name", request.m_wstrOperation);
            record.AddParameter(L"Level", static_cast<int>(level));
            request.AppendStateToLog(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        // Without credentials the caller is asked for them; with accepted ones the level is
        // what is missing.
        return credentials == CC_NONE ? SendAuthenticationChallenge(context) : SendNotAuthorizedResponse(context);
    }
    // Only callers above "Active" get here without a row, so others cannot probe which operations
    // exist.
    if (!operation)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Missing implementation for request");
            record.AddParameter(L"Name", request.m_wstrOperation);
            record.AddParameter(L"URI", request.m_wstrOperationNS);
            request.AppendStateToLog(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return SendUnsupportedActionResponse(context, request);
    }
    return operation->m_pfnHandler(this, context, device, request);
}

// ---- Generic replies ----

bool CONVIFWebExtension::SendErrorResponse(IWebServerExtContext* context, SSoapXMLContext& reply,
                                           const std::wstring& subcode, const std::wstring& subcodePrefix,
                                           const std::wstring& subcodeNamespace, const wchar_t* reason, bool receiver)
{
    // FaultText fills the body; its size in bytes, not characters, is what the HTTP reply must
    // state.
    std::string body;
    FaultText(reply, subcode, subcodePrefix, subcodeNamespace, reason, receiver, body);
    // The SOAP 1.2 HTTP binding: a sender's fault is a 400, any other a 500.
    return receiver ? mu::WriteHttpContent(500, "Internal Server Error", "application/soap+xml; charset=utf-8", false,
                                           body.data(), static_cast<int>(body.size()), context)
                    : mu::WriteHttpContent(400, "Bad Request", "application/soap+xml; charset=utf-8", false,
                                           body.data(), static_cast<int>(body.size()), context);
}

// For a WS-Security token that was not accepted. The subcode belongs to the security namespace, so
// prefix and URI come from the reply context once SetDefault has run, and not from the ONVIF error
// namespace used by the other faults.
bool CONVIFWebExtension::SendAuthenticationErrorResponse(IWebServerExtContext* context)
{
    SSoapXMLContext reply(nullptr, m_pxlLogger);
    reply.SetDefault(true);
    return SendErrorResponse(context, reply, L"FailedAuthentication", reply.m_wstrWssePrefix, reply.m_wstrWsseURI,
                             L"The security token could not be authenticated or authorized");
}

// For callers who are known but whose level is too low. It also serves as the way out when a
// challenge cannot be written.
bool CONVIFWebExtension::SendNotAuthorizedResponse(IWebServerExtContext* context)
{
    SSoapXMLContext reply(nullptr, m_pxlLogger);
    reply.SetDefault(true);
    return SendErrorResponse(context, reply, L"NotAuthorized", L"ter:", SSoapXMLContext::TER_URI,
                             NOT_AUTHORIZED_REASON);
}

// Sends a 401 whose header asks for Digest and whose body is a SOAP fault, so that both HTTP
// clients and SOAP clients find a reason they understand.
bool CONVIFWebExtension::SendAuthenticationChallenge(IWebServerExtContext* context)
{
    char challenge[256];
    // The realm is derived from the host the client used.
    std::string realm = mu::MakeAuthenticationRealm(context->GetHost());
    // If no challenge line results, a 401 would lack the header it must carry, so the plain fault
    // is sent instead.
    if (mu::PrintAuthReqLine(challenge, sizeof(challenge), EHAT_DIGEST, realm.c_str()) <= 0)
        return SendNotAuthorizedResponse(context);
    SSoapXMLContext reply(nullptr, m_pxlLogger);
    reply.SetDefault(true);
    std::string body;
    FaultText(reply, L"NotAuthorized", L"ter:", SSoapXMLContext::TER_URI, NOT_AUTHORIZED_REASON, false, body);
    // Put together by hand, as this reply needs a WWW-Authenticate header beside its content.
    std::string answer = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ";
    answer += challenge;
    answer += "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
    // Header and body leave in a single write, with the length stated for the body alone.
    return context->Write(answer.data(), static_cast<int>(answer.size()));
}

// The last argument makes this a receiver's fault and therefore a 500: the request was in order,
// and it is this side that lacks the operation.
bool CONVIFWebExtension::SendUnsupportedActionResponse(IWebServerExtContext* context, const SSoapXMLContext&)
{
    SSoapXMLContext reply(nullptr, m_pxlLogger);
    reply.SetDefault(true);
    return SendErrorResponse(context, reply, L"ActionNotSupported", L"ter:", SSoapXMLContext::TER_URI,
                             L"Optional Action Not Implemented", true);
}

// Separates two failures: text that does not parse as XML, reported by Post, and XML that is not
// the expected envelope, reported by ProcessWebRequest.
bool CONVIFWebExtension::SendNotSoapResponse(IWebServerExtContext* context, bool wellFormed)
{
    SSoapXMLContext reply(nullptr, m_pxlLogger);
    reply.SetDefault(true);
    if (!wellFormed)
        return SendErrorResponse(context, reply, L"WellFormed", L"ter:", SSoapXMLContext::TER_URI,
                                 L"XML Well-formed violation occurred");
    return SendErrorResponse(context, reply, L"TagMismatch", L"ter:", SSoapXMLContext::TER_URI,
                             L"The request is not a SOAP 1.2 envelope with a body");
}

// ---- Device registry ----

void CONVIFWebExtension::AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration& config)
{
    AddDevice(config);
}

// Local devices bring a handler instead of a configuration. One that is null or has no
// configuration is ignored, and the rest share the path of remote devices.
void CONVIFWebExtension::AcceptLocalDevice(ICaptureDeviceHandler* handler)
{
    if (!handler)
        return;
    if (const CCaptureDeviceConfiguration* config = handler->GetDeviceConfig())
        AddDevice(*config);
}

void CONVIFWebExtension::AddDevice(const CCaptureDeviceConfiguration& config)
{
    // Registers a device once. A repeated configuration for a registered identifier returns early,
    // so it causes no second Hello and does not change the stored UUID.
    const int device = config.m_iDeviceID;
    std::wstring uuid;
    // A registration and its Hello go out in the order of the registry's changes.
    CMutexProtection announcing(m_meAnnouncements, LOCK_FOREVER);
    {
        // The registry lock is taken inside the announcement lock, in the same order as in
        // HandleDeviceDisconnection. Taking them the other way round anywhere could deadlock.
        CMutexProtection lock(m_meRegistry, LOCK_FOREVER);
        if (m_pDevIDtoUUID->Find(device, uuid))
            return;
        // A device without a hardware ID is left out of the registry, so a later configuration
        // that has one can still register it.
        if (!config.m_wsHardwareID.empty())
        {
            MakeEndpointUUID(device, config.m_wsHardwareID, uuid);
            m_pDevIDtoUUID->Set(device, uuid);
        }
    }
    // The same condition again, now outside the registry lock, so that writing the log does not
    // hold up lookups.
    if (config.m_wsHardwareID.empty())
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Missing device hardware unique ID");
            record.AddParameter(L"ID", device);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    // The device is registered in either case; public access decides only whether it is announced.
    // The Hello goes out with the registry lock free but the announcement lock held, so a Bye for
    // the same device cannot overtake it.
    if (tables && tables->IsPublicDeviceAccessSufficient(device, EDAL_LEVEL_PASSIVE))
        SendHello(config, uuid);
}

// Removes a device and sends its Bye, unless the hub shows that the device is back under the same
// identity. The end of an old connection may be reported after the new one has been set up, and
// removing the device then would hide one that is working.
void CONVIFWebExtension::HandleDeviceDisconnection(int device)
{
    std::wstring uuid;
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    CMutexProtection announcing(m_meAnnouncements, LOCK_FOREVER);
    // The end of a connection the device has already replaced: it stays registered.
    CCaptureDeviceConfiguration current;
    // No configuration, or one without a hardware ID, gives nothing to compare, so the device is
    // treated as gone.
    if (hub && hub->GetDeviceConfig(device, current) && !current.m_wsHardwareID.empty())
    {
        std::wstring fresh;
        // Works as a comparison because the UUID depends only on the identifier and the hardware
        // ID. If device 5 returns with the same hardware, the result equals the stored one and the
        // entry stays; with other hardware it differs and the old entry goes.
        MakeEndpointUUID(device, current.m_wsHardwareID, fresh);
        CMutexProtection lock(m_meRegistry, LOCK_FOREVER);
        if (m_pDevIDtoUUID->Find(device, uuid) && uuid == fresh)
            return;
    }
    {
        CMutexProtection lock(m_meRegistry, LOCK_FOREVER);
        // Read again under this hold of the lock, since the entry may have been skipped or changed
        // before. A device that was not registered, for example for lack of a hardware ID, ends
        // here without a Bye.
        if (!m_pDevIDtoUUID->Find(device, uuid))
            return;
        m_pDevIDtoUUID->Remove(device);
    }
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    // The Bye carries the UUID copied before the entry was removed, which is the one clients know
    // the device by.
    if (tables && tables->IsPublicDeviceAccessSufficient(device, EDAL_LEVEL_AWARE))
        SendBye(device, uuid);
}

bool CONVIFWebExtension::FindDeviceUUID(int device, std::wstring& uuid) const
{
    // The UUID is copied out under the lock, so the caller holds nothing that a later removal
    // could invalidate. False when the device is not registered.
    CMutexProtection lock(m_meRegistry, LOCK_FOREVER);
    return m_pDevIDtoUUID->Find(device, uuid);
}

int CONVIFWebExtension::GetNumRegisteredDevices() const
{
    // The count is a snapshot and may be out of date as soon as the lock is released.
    CMutexProtection lock(m_meRegistry, LOCK_FOREVER);
    return m_pDevIDtoUUID->GetCount();
}

// Gives the same UUID for the same identifier and hardware ID each time, so clients recognize a
// device after a restart and HandleDeviceDisconnection can compare. Changing the namespace bytes
// or the layout of the name would give the devices new identities.
void CONVIFWebExtension::MakeEndpointUUID(int device, const std::wstring& hardwareID, std::wstring& uuid)
{
    // A name-based UUID (version 5) in the front's own namespace.
    static const unsigned char NAMESPACE[16] = {0x6f, 0x1c, 0x2a, 0x4e, 0x9b, 0x0d, 0x4c, 0x3e,
                                                0x8a, 0x57, 0x2d, 0x9e, 0x4b, 0x1f, 0x0c, 0x73};
    std::string name;
    mu::ConvertString(hardwareID.data(), static_cast<int>(hardwareID.size()), name);
    // The identifier keeps devices with equal hardware IDs apart. The slash keeps the parts from
    // running together: 1 with "2X" gives "1/2X", and 12 with "X" gives "12/X", where plain
    // joining would give "12X" for both.
    name = std::to_string(device) + "/" + name;
    // Built by length and not as a C string, because the namespace is raw bytes with no closing
    // zero.
    std::string input(reinterpret_cast<const char*>(NAMESPACE), sizeof(NAMESPACE));
    input += name;
    unsigned char digest[20];
    // SHA-1 yields 20 bytes, of which the UUID uses the first 16.
    mu::GetSha1Hash(input.data(), static_cast<unsigned int>(input.size()), digest);
    // Writes the version 5 into the upper half of byte 6 and keeps the lower half: 0xA7 becomes
    // 0x57.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    // Sets the top two bits of byte 8 to binary 10, the standard UUID variant: 0xE3 becomes 0x23
    // and then 0xA3.
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    static const char HEX[] = "0123456789abcdef";
    uuid = L"urn:uuid:";
    for (int i = 0; i < 16; ++i)
    {
        // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        // With the nine characters of the prefix the result is 45 long.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            uuid += L'-';
        // The upper half of the byte comes first, so 0x5A is written as "5a".
        uuid += static_cast<wchar_t>(HEX[digest[i] >> 4]);
        uuid += static_cast<wchar_t>(HEX[digest[i] & 0x0F]);
    }
}

// Identifies a message, not a device: it is made from the hardware address settled in the
// constructor, and its prefix is "uuid:", where endpoints have "urn:uuid:".
void CONVIFWebExtension::CreateMessageUUID(std::wstring& id)
{
    std::wstring uuid;
    mu::CreateUUID(m_abMACAddress, uuid);
    id = L"uuid:" + uuid;
}

// Picks the first Ethernet interface, in list order, that has an address. When there is none, the
// result is false and the caller's string is left untouched.
bool CONVIFWebExtension::GetLocalAddress(std::wstring& address)
{
    INetworkInterfaces* interfaces = m_pncpProvider ? m_pncpProvider->GetNetworkInterfaces() : nullptr;
    if (!interfaces)
    {
        CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"No network interfaces for local address");
        return false;
    }
    int count = interfaces->GetNumInterfaces();
    for (int i = 0; i < count; i++)
    {
        if (interfaces->GetType(i) != ENIT_ETHERNET)
            continue;
        const char* text = interfaces->GetAddress(i);
        // An interface may be listed without an address; the search then goes on to the next one.
        if (!text || !*text)
            continue;
        std::string copy(text);
        mu::ConvertString(copy.data(), static_cast<int>(copy.size()), address);
        return true;
    }
    CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"No local ethernet address found");
    return false;
}

// Builds the URL that ParseDeviceURL takes apart again, so a client sent here comes back with the
// same identifier.
void CONVIFWebExtension::CreateDeviceURL(int device, const std::wstring& host, std::wstring& url)
{
    url = L"http://" + host;
    // A colon means that the host already names a port, so "cam.local:81" is kept, while a bare
    // "cam.local" gets MESSAGING_PORT.
    if (host.find(L':') == std::wstring::npos)
        url += L":" + std::to_wstring(MESSAGING_PORT);
    url += L"/onvif/device_" + std::to_wstring(device);
}

// For hosts taken from HTTP headers, which are narrow text. It converts and leaves the port rule
// to the wide overload.
void CONVIFWebExtension::CreateDeviceURL(int device, const std::string& host, std::wstring& url)
{
    std::wstring wide;
    mu::ConvertString(host.data(), static_cast<int>(host.size()), wide);
    CreateDeviceURL(device, wide, url);
}

// For callers that have no hub at hand. It returns false when there is no hub or the hub does not
// know the device.
bool CONVIFWebExtension::GetDeviceConfig(int device, CCaptureDeviceConfiguration& config)
{
    CStickyScope hubScope;
    CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope);
    return hub && ReadDeviceConfig(hub, device, config);
}

// Channel counts come from the device and later bound lists, so they are brought into the range 0
// to MAX_CHANNELS: -1 becomes 0, and MAX_CHANNELS + 5 becomes MAX_CHANNELS. Reading a
// configuration by way of the hub directly would skip this.
bool CONVIFWebExtension::ReadDeviceConfig(CMessagingProtocolManagement* hub, int device,
                                          CCaptureDeviceConfiguration& config)
{
    if (!hub || !hub->GetDeviceConfig(device, config))
        return false;
    // Counts a device reports are held to what the front can list.
    for (int* count : {&config.m_iNumVideoChannels, &config.m_iNumAudioChannels, &config.m_iNumAudioOutChannels})
        *count = std::max(0, std::min(*count, MAX_CHANNELS));
    return true;
}

// Repeats the host the client itself used, so the URL in the answer is one that the client can
// reach, even where the server's own address would be of no use to it.
void CONVIFWebExtension::GetRequestDeviceURL(IWebServerExtContext* context, int device, std::wstring& url)
{
    const char* host = context ? context->GetHost() : nullptr;
    std::string text;
    if (host)
        text = host;
    // A missing host and an empty one are treated alike.
    if (text.empty())
    {
        // A request without Host: the server's own address.
        std::wstring local;
        if (GetLocalAddress(local))
        {
            // The local address is wide text already, so it goes straight to the wide overload,
            // which adds the port.
            CreateDeviceURL(device, local, url);
            return;
        }
        // The last resort when no Ethernet address is found either; such a URL works only on this
        // machine.
        text = "127.0.0.1";
    }
    CreateDeviceURL(device, text, url);
}

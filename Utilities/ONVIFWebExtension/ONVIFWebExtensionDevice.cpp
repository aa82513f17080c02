#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/WebServerExtContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Network/NetworkInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/TextConversions.h"

// The read-only answers of the device management service, and the service capabilities that
// GetServices and GetServiceCapabilities share. Every answer uses the default prefixes.

namespace
{
const wchar_t* const TRUE_TEXT = L"true";
const wchar_t* const FALSE_TEXT = L"false";

// A reply context with the default prefixes and its envelope in document.
SSoapXMLContext NewReply(IXMLLogger* logger, CEasyXML& document)
{
    SSoapXMLContext reply(nullptr, logger);
    reply.SetDefault(true);
    reply.Create(document);
    return reply;
}

// An unprefixed child in the default namespace in force at parent.
CEasyXMLNode Child(CEasyXMLNode& parent, const wchar_t* name)
{
    return parent.AppendChild(name, nullptr);
}

void ChildText(CEasyXMLNode& parent, const wchar_t* name, const std::wstring& text)
{
    Child(parent, name).SetTextValue(text);
}

void ChildText(CEasyXMLNode& parent, const wchar_t* name, const wchar_t* text)
{
    Child(parent, name).SetTextValue(text);
}

void ChildNumber(CEasyXMLNode& parent, const wchar_t* name, int value)
{
    Child(parent, name).SetTextValue(std::to_wstring(value));
}

void Attribute(CEasyXMLNode& node, const wchar_t* name, const wchar_t* value)
{
    node.SetAttributeValue(name, nullptr, value);
}

void Attribute(CEasyXMLNode& node, const wchar_t* name, int value)
{
    node.SetAttributeValue(name, nullptr, std::to_wstring(value));
}

// An unprefixed element whose default namespace is uri.
CEasyXMLNode DefaultNamespaceChild(CEasyXMLNode& parent, const wchar_t* name, const std::wstring& uri)
{
    CEasyXMLNode node = parent.AppendChild(name, nullptr);
    node.SetNamespacePrefix(L"", uri);
    return node;
}

CEasyXMLNode Prefixed(CEasyXMLNode& parent, const std::wstring& prefix, const wchar_t* name, const std::wstring& uri)
{
    return parent.AppendChild(prefix + name, uri.c_str());
}

const wchar_t* const SECURITY_FALSE_NAMES[] = {L"TLS1.1",   L"TLS1.2",        L"OnboardKeyGeneration",
                                              L"AccessPolicyConfig", L"X.509Token", L"SAMLToken",
                                              L"KerberosToken",      L"RELToken"};

// Prefix length of a dotted mask (contiguous ones counted from the top).
int PrefixLength(const char* mask)
{
    unsigned parts[4] = {};
    if (!mask || std::sscanf(mask, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
        return 32;
    unsigned long value = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    int length = 0;
    for (unsigned long bit = 0x80000000UL; bit && (value & bit); bit >>= 1)
        length++;
    return length;
}
} // namespace

bool CONVIFWebExtension::ProcessGetDeviceInformationRequest(IWebServerExtContext* context, int device)
{
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response = DefaultNamespaceChild(reply.m_xnBody, L"GetDeviceInformationResponse", reply.m_wstrDevURI);
    CCaptureDeviceConfiguration config;
    if (GetDeviceConfig(device, config))
    {
        ChildText(response, L"Manufacturer", L"Quorlith");
        ChildText(response, L"Model", config.m_wsDeviceModel);
        ChildText(response, L"FirmwareVersion", config.m_wsSoftwareVersion);
        ChildText(response, L"SerialNumber", std::to_wstring(device));
        ChildText(response, L"HardwareId", config.m_wsHardwareID);
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetDeviceCapsRequest(IWebServerExtContext* context, int device,
                                                     const SSoapXMLContext&)
{
    CCaptureDeviceConfiguration config;
    int inputs = 0;
    int outputs = 0;
    bool ptz = false;
    if (GetDeviceConfig(device, config))
    {
        inputs = static_cast<int>(config.m_vInputPorts.size());
        outputs = static_cast<int>(config.m_vOutputPorts.size());
        ptz = !config.m_vPtzEngines.empty();
    }
    std::wstring url;
    GetRequestDeviceURL(context, device, url);

    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response = Prefixed(reply.m_xnBody, reply.m_wstrDevPrefix, L"GetCapabilitiesResponse", reply.m_wstrDevURI);
    CEasyXMLNode caps = Prefixed(response, reply.m_wstrDevPrefix, L"Capabilities", reply.m_wstrDevURI);
    caps.SetNamespacePrefix(L"", reply.m_wstrSchURI);

    CEasyXMLNode deviceCaps = Child(caps, L"Device");
    ChildText(deviceCaps, L"XAddr", url);
    Child(deviceCaps, L"Network");
    CEasyXMLNode system = Child(deviceCaps, L"System");
    AddCommonSystemCapElements(system);
    CEasyXMLNode versions = Child(system, L"SupportedVersions");
    ChildNumber(versions, L"Major", 2);
    ChildNumber(versions, L"Minor", 10);
    CEasyXMLNode io = Child(deviceCaps, L"IO");
    ChildNumber(io, L"InputConnectors", inputs);
    ChildNumber(io, L"RelayOutputs", outputs);
    CEasyXMLNode security = Child(deviceCaps, L"Security");
    AddCommonSecurityCapElements(security);

    CEasyXMLNode media = Child(caps, L"Media");
    ChildText(media, L"XAddr", url);
    CEasyXMLNode streaming = Child(media, L"StreamingCapabilities");
    // As the media service says: RTSP players may ask for multicast.
    ChildText(streaming, L"RTPMulticast", TRUE_TEXT);
    ChildText(streaming, L"RTP_TCP", FALSE_TEXT);
    ChildText(streaming, L"RTP_RTSP_TCP", TRUE_TEXT);
    CEasyXMLNode extension = Child(media, L"Extension");
    CEasyXMLNode profiles = Child(extension, L"ProfileCapabilities");
    ChildNumber(profiles, L"MaximumNumberOfProfiles", 10);

    // Only a device with a PTZ engine offers the PTZ service.
    if (ptz)
    {
        CEasyXMLNode ptzCaps = Child(caps, L"PTZ");
        ChildText(ptzCaps, L"XAddr", url);
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetServicesRequest(IWebServerExtContext* context, int device,
                                                   const SSoapXMLContext& request)
{
    bool withCapabilities = false;
    std::wstring text;
    // Read by namespace: the operation's own, whatever prefix the client gave it.
    if (request.m_xnRequest.GetChildByName(std::wstring(L"IncludeCapability"), request.m_wstrOperationNS)
            .GetTextValue(text))
        withCapabilities = mu::StringToBool(text);
    std::wstring url;
    GetRequestDeviceURL(context, device, url);

    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    const std::wstring& dev = reply.m_wstrDevPrefix;
    CEasyXMLNode response = Prefixed(reply.m_xnBody, dev, L"GetServicesResponse", reply.m_wstrDevURI);
    const std::wstring* namespaces[] = {&reply.m_wstrDevURI, &reply.m_wstrMediURI, &reply.m_wstrDioURI,
                                        &reply.m_wstrPtzURI};
    CCaptureDeviceConfiguration config;
    // Only a device with a PTZ engine offers the PTZ service.
    const int services = GetDeviceConfig(device, config) && !config.m_vPtzEngines.empty() ? 4 : 3;
    for (int i = 0; i < services; i++)
    {
        CEasyXMLNode service = Prefixed(response, dev, L"Service", reply.m_wstrDevURI);
        Prefixed(service, dev, L"Namespace", reply.m_wstrDevURI).SetTextValue(*namespaces[i]);
        Prefixed(service, dev, L"XAddr", reply.m_wstrDevURI).SetTextValue(url);
        if (withCapabilities)
        {
            CEasyXMLNode caps = Prefixed(service, dev, L"Capabilities", reply.m_wstrDevURI);
            switch (i)
            {
            case 0:
                AddDevMgmtServiceCaps(reply, device, caps);
                break;
            case 1:
                AddMediaServiceCaps(reply, caps);
                break;
            case 2:
                AddIOServiceCaps(reply, device, caps);
                break;
            default:
                AddPtzServiceCaps(reply, caps);
                break;
            }
        }
        AddVersion(reply, service);
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetDeviceServiceCapsRequest(IWebServerExtContext* context, int device)
{
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response =
        Prefixed(reply.m_xnBody, reply.m_wstrDevPrefix, L"GetServiceCapabilitiesResponse", reply.m_wstrDevURI);
    AddDevMgmtServiceCaps(reply, device, response);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetMediaServiceCapsRequest(IWebServerExtContext* context, int)
{
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response =
        Prefixed(reply.m_xnBody, reply.m_wstrMediPrefix, L"GetServiceCapabilitiesResponse", reply.m_wstrMediURI);
    AddMediaServiceCaps(reply, response);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetIOServiceCapsRequest(IWebServerExtContext* context, int device)
{
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response =
        Prefixed(reply.m_xnBody, reply.m_wstrDioPrefix, L"GetServiceCapabilitiesResponse", reply.m_wstrDioURI);
    AddIOServiceCaps(reply, device, response);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetPTZServiceCapsRequest(IWebServerExtContext* context, int)
{
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response =
        Prefixed(reply.m_xnBody, reply.m_wstrPtzPrefix, L"GetServiceCapabilitiesResponse", reply.m_wstrPtzURI);
    AddPtzServiceCaps(reply, response);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetScopesRequest(IWebServerExtContext* context, int)
{
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response = Prefixed(reply.m_xnBody, reply.m_wstrDevPrefix, L"GetScopesResponse", reply.m_wstrDevURI);
    CEasyXMLNode scopes = Prefixed(response, reply.m_wstrDevPrefix, L"Scopes", reply.m_wstrDevURI);
    Prefixed(scopes, reply.m_wstrSchPrefix, L"ScopeDef", reply.m_wstrSchURI).SetTextValue(L"Fixed");
    Prefixed(scopes, reply.m_wstrSchPrefix, L"ScopeItem", reply.m_wstrSchURI)
        .SetTextValue(L"onvif://www.onvif.org/type/Network_Video_Transmitter");
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetHostnameRequest(IWebServerExtContext* context)
{
    std::wstring host;
    if (const char* text = context ? context->GetHost() : nullptr)
        mu::ConvertString(text, static_cast<int>(std::strlen(text)), host);
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response = Prefixed(reply.m_xnBody, reply.m_wstrDevPrefix, L"GetHostnameResponse", reply.m_wstrDevURI);
    CEasyXMLNode information = Prefixed(response, reply.m_wstrDevPrefix, L"HostnameInformation", reply.m_wstrDevURI);
    information.SetNamespacePrefix(L"", reply.m_wstrSchURI);
    ChildText(information, L"FromDHCP", FALSE_TEXT);
    ChildText(information, L"Name", host);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetDNSRequest(IWebServerExtContext* context, int)
{
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response = Prefixed(reply.m_xnBody, reply.m_wstrDevPrefix, L"GetDNSResponse", reply.m_wstrDevURI);
    CEasyXMLNode information = Prefixed(response, reply.m_wstrDevPrefix, L"DNSInformation", reply.m_wstrDevURI);
    information.SetNamespacePrefix(L"", reply.m_wstrSchURI);
    ChildText(information, L"FromDHCP", TRUE_TEXT);
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetNetworkInterfacesRequest(IWebServerExtContext* context, int)
{
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response =
        Prefixed(reply.m_xnBody, reply.m_wstrDevPrefix, L"GetNetworkInterfacesResponse", reply.m_wstrDevURI);
    // The server's IPv4 interfaces but loopback, by name, each with its address.
    INetworkInterfaces* interfaces = m_pncpProvider ? m_pncpProvider->GetNetworkInterfaces() : nullptr;
    int count = interfaces ? interfaces->GetNumInterfaces() : 0;
    for (int i = 0; i < count; i++)
    {
        const wchar_t* name = interfaces->GetName(i);
        const char* address = interfaces->GetAddress(i);
        if (!name || !*name || !address || !*address || interfaces->GetType(i) == ENIT_LOCALHOST)
            continue;
        std::wstring nameText(name);
        std::string addressText(address);
        int prefixLength = PrefixLength(interfaces->GetMask(i));
        std::wstring wideAddress;
        mu::ConvertString(addressText.data(), static_cast<int>(addressText.size()), wideAddress);

        CEasyXMLNode entry = Prefixed(response, reply.m_wstrDevPrefix, L"NetworkInterfaces", reply.m_wstrDevURI);
        entry.SetAttributeValue(L"token", nullptr, nameText);
        entry.SetNamespacePrefix(L"", reply.m_wstrSchURI);
        ChildText(entry, L"Enabled", TRUE_TEXT);
        CEasyXMLNode info = Child(entry, L"Info");
        ChildText(info, L"Name", nameText);
        CEasyXMLNode ipv4 = Child(entry, L"IPv4");
        ChildText(ipv4, L"Enabled", TRUE_TEXT);
        CEasyXMLNode config = Child(ipv4, L"Config");
        CEasyXMLNode manual = Child(config, L"Manual");
        ChildText(manual, L"Address", wideAddress);
        ChildNumber(manual, L"PrefixLength", prefixLength);
        ChildText(config, L"DHCP", FALSE_TEXT);
    }
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetDiscoveryModeRequest(IWebServerExtContext* context)
{
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response =
        Prefixed(reply.m_xnBody, reply.m_wstrDevPrefix, L"GetDiscoveryModeResponse", reply.m_wstrDevURI);
    Prefixed(response, reply.m_wstrDevPrefix, L"DiscoveryMode", reply.m_wstrDevURI).SetTextValue(L"Discoverable");
    return mu::WriteSoapReply(document, context);
}

bool CONVIFWebExtension::ProcessGetSystemDateAndTimeRequest(IWebServerExtContext* context)
{
    mu::STimeComponents now;
    mu::GetTimeComponents(static_cast<unsigned long long>(mu::GetCurrentUTCTime()), now);
    CEasyXML document;
    SSoapXMLContext reply = NewReply(m_pxlLogger, document);
    CEasyXMLNode response =
        Prefixed(reply.m_xnBody, reply.m_wstrDevPrefix, L"GetSystemDateAndTimeResponse", reply.m_wstrDevURI);
    CEasyXMLNode value = Prefixed(response, reply.m_wstrDevPrefix, L"SystemDateAndTime", reply.m_wstrDevURI);
    value.SetNamespacePrefix(L"", reply.m_wstrSchURI);
    ChildText(value, L"DateTimeType", L"Manual");
    ChildText(value, L"DaylightSavings", FALSE_TEXT);
    CEasyXMLNode zone = Child(value, L"TimeZone");
    ChildText(zone, L"TZ", L"UTC0");
    CEasyXMLNode utc = Child(value, L"UTCDateTime");
    CEasyXMLNode time = Child(utc, L"Time");
    ChildNumber(time, L"Hour", now.m_iHour);
    ChildNumber(time, L"Minute", now.m_iMinute);
    ChildNumber(time, L"Second", now.m_iSecond);
    CEasyXMLNode date = Child(utc, L"Date");
    ChildNumber(date, L"Year", now.m_iYear);
    ChildNumber(date, L"Month", now.m_iMonth);
    ChildNumber(date, L"Day", now.m_iDay);
    return mu::WriteSoapReply(document, context);
}

// ---- Service capabilities ----

void CONVIFWebExtension::AddDevMgmtServiceCaps(const SSoapXMLContext& context, int, CEasyXMLNode& parent)
{
    CEasyXMLNode caps = DefaultNamespaceChild(parent, L"Capabilities", context.m_wstrDevURI);
    CEasyXMLNode network = Child(caps, L"Network");
    AddCommonNetworkCaps(network);
    CEasyXMLNode security = Child(caps, L"Security");
    AddCommonSecurityCaps(security);
    CEasyXMLNode system = Child(caps, L"System");
    AddCommonSystemCaps(system);
    CEasyXMLNode misc = Child(caps, L"Misc");
    Attribute(misc, L"AuxiliaryCommands", L"");
}

void CONVIFWebExtension::AddMediaServiceCaps(const SSoapXMLContext& context, CEasyXMLNode& parent)
{
    CEasyXMLNode caps = DefaultNamespaceChild(parent, L"Capabilities", context.m_wstrMediURI);
    CEasyXMLNode profiles = Child(caps, L"ProfileCapabilities");
    Attribute(profiles, L"MaximumNumberOfProfiles", 10);
    CEasyXMLNode streaming = Child(caps, L"StreamingCapabilities");
    Attribute(streaming, L"RTPMulticast", TRUE_TEXT);
    Attribute(streaming, L"RTP_TCP", FALSE_TEXT);
    Attribute(streaming, L"RTP_RTSP_TCP", TRUE_TEXT);
    Attribute(streaming, L"NonAggregateControl", TRUE_TEXT);
    Attribute(streaming, L"NoRTSPStreaming", FALSE_TEXT);
}

void CONVIFWebExtension::AddIOServiceCaps(const SSoapXMLContext& context, int device, CEasyXMLNode& parent)
{
    CCaptureDeviceConfiguration config;
    int video = 0, audio = 0, audioOut = 0, relays = 0, inputs = 0;
    if (GetDeviceConfig(device, config))
    {
        video = config.m_iNumVideoChannels;
        audio = config.m_iNumAudioChannels;
        audioOut = config.m_iNumAudioOutChannels;
        relays = static_cast<int>(config.m_vOutputPorts.size());
        inputs = static_cast<int>(config.m_vInputPorts.size());
    }
    CEasyXMLNode caps = DefaultNamespaceChild(parent, L"Capabilities", context.m_wstrDioURI);
    Attribute(caps, L"VideoSources", video);
    Attribute(caps, L"VideoOutputs", 0);
    Attribute(caps, L"AudioSources", audio);
    Attribute(caps, L"AudioOutputs", audioOut);
    Attribute(caps, L"RelayOutputs", relays);
    Attribute(caps, L"SerialPorts", 0);
    Attribute(caps, L"DigitalInputs", inputs);
}

void CONVIFWebExtension::AddPtzServiceCaps(const SSoapXMLContext& context, CEasyXMLNode parent)
{
    CEasyXMLNode caps = DefaultNamespaceChild(parent, L"Capabilities", context.m_wstrPtzURI);
    Attribute(caps, L"EFlip", FALSE_TEXT);
    Attribute(caps, L"Reverse", FALSE_TEXT);
    Attribute(caps, L"GetCompatibleConfigurations", TRUE_TEXT);
    Attribute(caps, L"MoveStatus", FALSE_TEXT);
    Attribute(caps, L"StatusPosition", FALSE_TEXT);
}

void CONVIFWebExtension::AddCommonNetworkCaps(CEasyXMLNode& node)
{
    const wchar_t* const names[] = {L"IPFilter",          L"ZeroConfiguration",   L"IPVersion6",
                                    L"DynDNS",            L"Dot11Configuration",  L"Dot1XConfigurations",
                                    L"HostnameFromDHCP"};
    for (const wchar_t* name : names)
        Attribute(node, name, FALSE_TEXT);
    Attribute(node, L"NTP", 0);
    Attribute(node, L"DHCPv6", FALSE_TEXT);
}

void CONVIFWebExtension::AddCommonSystemCaps(CEasyXMLNode& node)
{
    Attribute(node, L"DiscoveryResolve", FALSE_TEXT);
    Attribute(node, L"DiscoveryBye", TRUE_TEXT);
    const wchar_t* const names[] = {L"RemoteDiscovery",        L"SystemBackup",        L"SystemLogging",
                                    L"FirmwareUpgrade",        L"HttpFirmwareUpgrade", L"HttpSystemBackup",
                                    L"HttpSystemLogging",      L"HttpSupportInformation",
                                    L"StorageConfiguration"};
    for (const wchar_t* name : names)
        Attribute(node, name, FALSE_TEXT);
}

void CONVIFWebExtension::AddCommonSecurityCaps(CEasyXMLNode& node)
{
    for (const wchar_t* name : SECURITY_FALSE_NAMES)
        Attribute(node, name, FALSE_TEXT);
    Attribute(node, L"TLS1.0", TRUE_TEXT);
    Attribute(node, L"DefaultAccessPolicy", FALSE_TEXT);
    Attribute(node, L"Dot1X", FALSE_TEXT);
    Attribute(node, L"RemoteUserHandling", FALSE_TEXT);
    Attribute(node, L"UsernameToken", TRUE_TEXT);
    Attribute(node, L"HttpDigest", TRUE_TEXT);
}

void CONVIFWebExtension::AddCommonSystemCapElements(CEasyXMLNode& node)
{
    ChildText(node, L"DiscoveryResolve", FALSE_TEXT);
    ChildText(node, L"DiscoveryBye", TRUE_TEXT);
    const wchar_t* const names[] = {L"RemoteDiscovery", L"SystemBackup", L"SystemLogging", L"FirmwareUpgrade"};
    for (const wchar_t* name : names)
        ChildText(node, name, FALSE_TEXT);
}

void CONVIFWebExtension::AddCommonSecurityCapElements(CEasyXMLNode& node)
{
    for (const wchar_t* name : SECURITY_FALSE_NAMES)
        ChildText(node, name, FALSE_TEXT);
    CEasyXMLNode extension = Child(node, L"Extension");
    ChildText(extension, L"TLS1.0", TRUE_TEXT);
}

void CONVIFWebExtension::AddVersion(const SSoapXMLContext& context, CEasyXMLNode& service)
{
    CEasyXMLNode version = Prefixed(service, context.m_wstrDevPrefix, L"Version", context.m_wstrDevURI);
    Prefixed(version, context.m_wstrSchPrefix, L"Major", context.m_wstrSchURI).SetTextValue(std::wstring(L"6"));
    Prefixed(version, context.m_wstrSchPrefix, L"Minor", context.m_wstrSchURI).SetTextValue(std::wstring(L"5"));
}

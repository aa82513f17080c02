#include "ONVIFWebExtension/ONVIFWebExtension.h"

// Device management service: not answered yet.

bool CONVIFWebExtension::ProcessGetDeviceInformationRequest(IWebServerExtContext*, int)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetDeviceCapsRequest(IWebServerExtContext*, int, const SSoapXMLContext&)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetServicesRequest(IWebServerExtContext*, int, const SSoapXMLContext&)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetDeviceServiceCapsRequest(IWebServerExtContext*, int)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetMediaServiceCapsRequest(IWebServerExtContext*, int)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetIOServiceCapsRequest(IWebServerExtContext*, int)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetPTZServiceCapsRequest(IWebServerExtContext*, int)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetScopesRequest(IWebServerExtContext*, int)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetHostnameRequest(IWebServerExtContext*)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetDNSRequest(IWebServerExtContext*, int)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetNetworkInterfacesRequest(IWebServerExtContext*, int)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetDiscoveryModeRequest(IWebServerExtContext*)
{
    return false;
}

bool CONVIFWebExtension::ProcessGetSystemDateAndTimeRequest(IWebServerExtContext*)
{
    return false;
}

void CONVIFWebExtension::AddDevMgmtServiceCaps(const SSoapXMLContext&, int, CEasyXMLNode&) {}
void CONVIFWebExtension::AddMediaServiceCaps(const SSoapXMLContext&, CEasyXMLNode&) {}
void CONVIFWebExtension::AddIOServiceCaps(const SSoapXMLContext&, int, CEasyXMLNode&) {}
void CONVIFWebExtension::AddPtzServiceCaps(const SSoapXMLContext&, CEasyXMLNode) {}
void CONVIFWebExtension::AddCommonNetworkCaps(CEasyXMLNode&) {}
void CONVIFWebExtension::AddCommonSystemCaps(CEasyXMLNode&) {}
void CONVIFWebExtension::AddCommonSecurityCaps(CEasyXMLNode&) {}
void CONVIFWebExtension::AddCommonSystemCapElements(CEasyXMLNode&) {}
void CONVIFWebExtension::AddCommonSecurityCapElements(CEasyXMLNode&) {}
void CONVIFWebExtension::AddVersion(const SSoapXMLContext&, CEasyXMLNode&) {}

// The hub's HTTP and RTSP entry: what the request reader of a connection hands over. The
// HTTP routes are a CHttpRoutes.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/HttpRoutes.h"
#include "Hub/IAdministratorCheck.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/DeviceLocationMap.h"

// Hands the HTTP requests of a connection to the route object in m_upHttpRoutes and returns its
// bool unchanged, so the routing and the pages are decided there. That pointer is used without a
// test and must be set before the first request comes in. The device summaries, the device
// locations and the administrator check are answered here instead, from the hub's own registries
// and members. The routes get the caller's context by reference, so whatever they do to it is seen
// by the connection that asked.
bool CMessagingProtocolManagement::HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url,
                                                      bool withBody)
{
    return m_upHttpRoutes->HandleHttpGetQuery(context, url, withBody);
}

bool CMessagingProtocolManagement::HandleHttpPost(CMessagingConnnectionContext& context, const char* url,
                                                  const void* body, int length)
{
    return m_upHttpRoutes->HandleHttpPost(context, url, body, length);
}

bool CMessagingProtocolManagement::AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url,
                                                          int length)
{
    return m_upHttpRoutes->AcceptLargePostContent(context, url, length);
}

bool CMessagingProtocolManagement::SendUserLoginPage(CMessagingConnnectionContext& context,
                                                     const CURLParamsMap& parameters)
{
    // The routes take a third argument that this signature lacks; it is read from the context's
    // current request, so the call is meaningful only while that request is being handled.
    return m_upHttpRoutes->SendUserLoginPage(context, parameters, context.IsHTTPDataRequest());
}

bool CMessagingProtocolManagement::HandleUserLoginPostData(CMessagingConnnectionContext& context,
                                                           const CURLParamsMap& parameters)
{
    return m_upHttpRoutes->HandleUserLoginPostData(context, parameters);
}

bool CMessagingProtocolManagement::SendUserLogoutPage(CMessagingConnnectionContext& context,
                                                      const CURLParamsMap& parameters)
{
    // As for the login page, the third argument comes from the context's current request and not
    // from the caller.
    return m_upHttpRoutes->SendUserLogoutPage(context, parameters, context.IsHTTPDataRequest());
}

bool CMessagingProtocolManagement::SendUserDeviceMenuPage(CMessagingConnnectionContext& context, bool loginRequired,
                                                          bool withBody)
{
    return m_upHttpRoutes->SendUserDeviceMenuPage(context, loginRequired, withBody);
}

bool CMessagingProtocolManagement::SendHTTPIcon(CMessagingConnnectionContext& context, bool withBody)
{
    return m_upHttpRoutes->SendHTTPIcon(context, withBody);
}

bool CMessagingProtocolManagement::SendGoogleMapLocationPage(CMessagingConnnectionContext& context,
                                                             const std::string& query, bool withBody)
{
    return m_upHttpRoutes->SendGoogleMapLocationPage(context, query, withBody);
}

bool CMessagingProtocolManagement::SendBinaryPacketsPoolDumpHTML(CMessagingConnnectionContext& context,
                                                                 bool withBody)
{
    return m_upHttpRoutes->SendBinaryPacketsPoolDumpHTML(context, withBody);
}

// Fills one summary from two sources, first the hub's local devices and then the registered device
// channels. Both get the same context and the same permission tables, so the two parts are built
// for one and the same requester. Without a channels map the summary holds the local devices
// alone.
void CMessagingProtocolManagement::AddDevicesSummary(CMessagingConnnectionContext& context,
                                                     SDevicesSummaryMessage& summary)
{
    CAccessPermissionTables* tables = GetAccessPermissionTables();
    m_cdhvLocalDevices.AddDevicesSummary(summary, &context, tables);
    if (m_pcdcmDeviceChannels)
        m_pcdcmDeviceChannels->AddDevicesSummary(summary, &context, tables);
}

// Leaves the parent node untouched when there is no locations map. Otherwise the map writes below
// it, given the requesting context and the permission tables.
void CMessagingProtocolManagement::AddDeviceLocations(CMessagingConnnectionContext& context, CEasyXMLNode& parent)
{
    if (m_pdlmDeviceLocations)
        m_pdlmDeviceLocations->ToXML(this, &context, GetAccessPermissionTables(), parent);
}

// Answers from the request's cookies alone. The check object is read once into a local, so the
// test and the call use the same pointer; with no check object set the answer is false, and nobody
// counts as administrator.
bool CMessagingProtocolManagement::IsAdministratorRequest(CMessagingConnnectionContext& context)
{
    IAdministratorCheck* check = m_pacAdministratorCheck;
    return check && check->IsAdministratorRequest(context.GetCookies());
}

// Returns a copy, so the caller's string stays valid if the member changes later.
std::string CMessagingProtocolManagement::GetMapScriptAddress() { return m_sMapScriptAddress; }

void CMessagingProtocolManagement::HandleSocialNetwork1WebReply(CMessagingConnnectionContext&, const char*, int,
                                                                const SSocialNetwork1ConnectionParams*)
{
}

void CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnnectionContext&, int, const char*)
{
}

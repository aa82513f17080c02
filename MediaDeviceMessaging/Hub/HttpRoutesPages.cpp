// The hub's web front: its own pages (user login and logout, device menu, map, queries, small
// built-in files).

#include "Hub/HttpRoutes.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/EasyXML.h"
#include "Data/XMLEscapes.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/HubBuiltInFiles.h"
#include "Hub/IHttpPages.h"
#include "Hub/IUserAuthentication.h"
#include "Hub/IUserRegistries.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/BasicStringsMap.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"
#include "Runtime/URLCoding.h"
#include "Runtime/Sticky.h"
#include "Wire/DevicesSummaryMessage.h"
#include "Wire/LocationPacket.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// SendUserPage sends its pages as text/html with no charset in the header, so this tag is what
// tells the browser to read the bytes as UTF-8.
const char UTF8_META[] = "<meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
const int THREAD_STACKS_BUFFER = 4096;
// 262,144 bytes; SendBinaryPacketsPoolDumpHTML takes them from the heap through a vector, not from
// the thread's stack.
const int PACKETS_POOL_DUMP_BUFFER = 256 * 1024;
// The size counts the terminating zero, so a reply has at most 203 characters. The template's
// fixed text takes 89 of them, which leaves 114 for the escaped address and the port together. A
// longer template means a larger buffer.
const int SERVER_IDENTIFICATION_BUFFER = 204;

const char CROSS_DOMAIN_POLICY[] =
    "<?xml version=\"1.0\" ?>\r\n"
    "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
    "<cross-domain-policy>\r\n"
    "  <allow-access-from domain=\"*\" secure=\"false\" />\r\n"
    "  <site-control permitted-cross-domain-policies=\"all\" />\r\n"
    "  <allow-http-request-headers-from domain=\"*\" headers=\"*\" secure=\"false\"/>\r\n"
    "</cross-domain-policy>\r\n";

// A printf format: the text address fills %s and the integer port fills %d, in that order.
// RouteServerIdentification has to pass its arguments to match.
const char SERVER_IDENTIFICATION[] =
    "<fcs>\r\n<Company>Quorlith Ltd</Company>\r\n<Team>Zededer Server</Team>\r\n<ip>%s:%d</ip>\r\n</fcs>\r\n";

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), narrow);
    return narrow;
}

// EscapeXML works in place, so the text is copied first and the caller's string stays as it was.
// Call it once for a value: a second pass would escape the ampersands made by the first.
std::string Escaped(const std::string& text)
{
    std::string escaped(text);
    mu::EscapeXML(escaped);
    return escaped;
}

// Wide text is narrowed first and then escaped, so names and titles from the registries can go
// straight into the narrow page text.
std::string Escaped(const std::wstring& text) { return Escaped(Narrow(text)); }

// A page target on this server: one "/" first, never "//" or "/\" (another host to a browser),
// no control characters; anything else becomes empty (the page reloads itself).
std::string LocalTarget(const std::string& target)
{
    // The size test comes before target[1] is read, so a lone "/" is accepted without looking past
    // its end. "/user_menu" passes; "user_menu", "//host/x" and an empty text are turned down.
    if (target.empty() || target[0] != '/' || (target.size() > 1 && (target[1] == '/' || target[1] == '\\')))
        return std::string();
    // Browsers drop tabs and line breaks inside an address, so "/", tab, "/host" would be read as
    // "//host" although its second character passed the test above. The cast matters where char is
    // signed: without it the bytes of non-ASCII UTF-8 text are negative, count as below 0x20, and
    // a valid path would be refused.
    for (char c : target)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::string();
    }
    return target;
}

// Sends a finished page by way of the connection's own header writer. For HEAD the page is still
// built in full and handed over with withBody false. A false result means that the page was too
// long or that the connection reported a failure.
bool SendPage(CMessagingConnnectionContext& context, const char* type, bool cacheable, const std::string& page,
              bool withBody)
{
    // The connection takes the length as an int, so the size is checked before the cast; a larger
    // value would not survive it.
    if (page.size() > static_cast<size_t>(INT_MAX))
        return false;
    return context.SendHTTPContent(type, cacheable, page.data(), static_cast<int>(page.size()), withBody);
}

// A page of the user's own (login, logout, device menu): never cached, framed by no other page.
bool SendUserPage(CMessagingConnnectionContext& context, const std::string& page, bool withBody)
{
    // Half of INT_MAX leaves room for the header lines, so that header and page lengths added
    // together still fit an int.
    if (page.size() > static_cast<size_t>(INT_MAX / 2))
        return false;
    // Content-Length is the size of the page even when the body is left out, as a HEAD reply
    // describes what GET would send. NO_FRAMING_LINES has to end with its own line break, because
    // the "\r\n" after it is the blank line that closes the header.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                       "\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n" +
                       IWebServerExtContext::NO_FRAMING_LINES + "\r\n";
    // A body length of 0 is what makes this a header-only reply; the page pointer is passed either
    // way.
    return context.SendHTTPReply(head.data(), static_cast<int>(head.size()), page.data(),
                                 withBody ? static_cast<int>(page.size()) : 0);
}

// The user name (without the password: the browser keeps its session by the cookie or the
// Authorization header, never by a password in a link) of the channel's significant identity.
bool GetUserLinkParameters(CMonitorChannel* channel, std::string& parameters)
{
    // Gives false for no channel, no significant identification or an empty user name, and then
    // leaves the parameters untouched. Callers depend on this: the device menu asks for a login,
    // and the map page leaves its polling address without a query.
    CMonitorIdentification identification;
    if (!channel || !channel->GetSignificantMonitorIdentification(identification) ||
        identification.m_wsUserName.empty())
        return false;
    bool made = identification.GetDefaultURLParams(parameters, false);
    std::fill(identification.m_wsPassword.begin(), identification.m_wsPassword.end(), L'\0');
    return made;
}

// The map page. %DEVICE% is the device number, %POLL% the polling address, %LIST% the list page,
// %MAPSCRIPT% the map script's address. Without the map script the page lists the positions.
const char MAP_PAGE[] = R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">
<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="en" lang="en">
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
<meta name="viewport" content="initial-scale=1.0, user-scalable=no"/>
<title>Device Locations</title>
<style type="text/css">
html, body { height: 100%; margin: 0; padding: 0; }
#list { height: 24px; padding: 4px; }
#map_canvas { position: absolute; top: 32px; bottom: 0; left: 0; right: 0; }
</style>
<script type="text/javascript" src="%MAPSCRIPT%"></script>
<script type="text/javascript">
var iSessionDeviceID = %DEVICE%;
var sPollAddress = "%POLL%";
var map = null;
var vDevices = {};
var iShown = 0;
function attributeOf(node, name) {
  var value = node.getAttribute("vuz:" + name);
  if (value === null && node.getAttributeNS)
    value = node.getAttributeNS("*", name);
  if (value === null) {
    for (var i = 0; i < node.attributes.length; i++) {
      var attribute = node.attributes[i];
      if ((attribute.localName || attribute.name) === name)
        return attribute.value;
    }
  }
  return value;
}
function childByName(node, name) {
  if (!node)
    return null;
  for (var child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === 1 && (child.nodeName === "vuz:" + name || child.localName === name))
      return child;
  }
  return null;
}
function hasMaps() {
  return typeof google !== "undefined" && google.maps;
}
function showText(device) {
  var row = document.getElementById("device_" + device.id);
  if (!row) {
    row = document.createElement("div");
    row.id = "device_" + device.id;
    row.className = "device";
    document.getElementById("map_canvas").appendChild(row);
  }
  row.textContent = device.name + ": " + device.latitude + ", " + device.longitude;
}
function showLocation(id, name, latitude, longitude) {
  var device = vDevices[id];
  if (!device) {
    device = { id: id, name: name, latitude: latitude, longitude: longitude, marker: null };
    vDevices[id] = device;
    iShown++;
  }
  device.name = name;
  device.latitude = latitude;
  device.longitude = longitude;
  if (!hasMaps()) {
    showText(device);
    return;
  }
  var position = new google.maps.LatLng(latitude, longitude);
  if (!map) {
    map = new google.maps.Map(document.getElementById("map_canvas"),
                              { zoom: 13, center: position, mapTypeId: google.maps.MapTypeId.ROADMAP });
  }
  if (device.marker) {
    device.marker.setPosition(position);
    if (iShown === 1)
      map.setCenter(position);
  } else {
    device.marker = new google.maps.Marker({ position: position, map: map, title: name });
    if (iShown === 1)
      map.setCenter(position);
  }
}
function readLocations(xml) {
  if (!xml) {
    alert("XML is null!");
    return;
  }
  var message = childByName(xml, "Message");
  if (!message) {
    alert("No message tag!");
    return;
  }
  var summary = childByName(message, "LocationsSummary");
  if (!summary) {
    alert("No summary tag!");
    return;
  }
  var locations = childByName(summary, "DeviceLocations");
  if (!locations) {
    alert("No locations node!");
    return;
  }
  for (var node = locations.firstChild; node; node = node.nextSibling) {
    if (node.nodeType !== 1 || (node.nodeName !== "vuz:DeviceLocation" && node.localName !== "DeviceLocation"))
      continue;
    var id = parseInt(attributeOf(node, "DeviceID"), 10);
    if (iSessionDeviceID > 0 && id !== iSessionDeviceID)
      continue;
    showLocation(id, attributeOf(node, "Name"), parseFloat(attributeOf(node, "Latitude")),
                 parseFloat(attributeOf(node, "Longitude")));
  }
}
function poll() {
  var request;
  try {
    request = new XMLHttpRequest();
  } catch (e) {
    alert("No XML Http object!");
    return;
  }
  request.onreadystatechange = function () {
    if (request.readyState !== 4)
      return;
    if (request.status === 200)
      readLocations(request.responseXML);
    setTimeout(poll, 1000);
  };
  request.open("GET", sPollAddress, true);
  request.send(null);
}
window.onload = poll;
</script>
</head>
<body>
<div id="list"><a href="%LIST%">Devices List</a></div>
<div id="map_canvas"></div>
</body>
</html>
)";

// Replaces the first occurrence and leaves the text alone when the name is not found. That is
// enough for MAP_PAGE, where each placeholder stands once; a placeholder used twice would need a
// loop here.
void Replace(std::string& text, const char* name, const std::string& value)
{
    size_t at = text.find(name);
    if (at != std::string::npos)
        text.replace(at, std::strlen(name), value);
}
} // namespace

// The form carries the redirect target along in a hidden field, so it comes back in the POST
// together with the user name and password. The field names "redirect", "username" and "password"
// are therefore a contract with the code that reads the posted form. The action is a relative
// address, resolved by the browser against the address of this page.
bool CHttpRoutes::SendUserLoginPage(CMessagingConnnectionContext& context, const CURLParamsMap& parameters,
                                    bool withBody)
{
    std::string redirect;
    parameters.GetParam("redirect", redirect);
    // The title is escaped here once and then used as it is in both the title element and the
    // heading.
    std::string title = Escaped(m_pages.GetShortTitle()) + " User Login";
    std::string page = std::string("<html><head>") + UTF8_META + "<title>" + title +
                       "</title><style>#login { position: absolute; left: 50%; top: 50%; width: 300px; height: "
                       "100px; margin-left: -150px; margin-top: -100px; }</style></head><body><div id='login'><h1>" +
                       title +
                       "</h1><form name='input' action='userlogin' method='post'><input type='hidden' "
                       "name='redirect' value='" +
                       Escaped(redirect) +
                       "'/><table><tr><td>User:</td><td><input type='text' name='username'/></td></tr>"
                       "<tr><td>Password:</td><td><input type='password' name='password'/></td></tr></table>"
                       "<input type='submit' value='Login'/></form></div></body></html>";
    return SendUserPage(context, page, withBody);
}

// The steps depend on their order: the user's name is read while the monitor channel is still
// there, then the monitors' connection is ended, then the session cookie is expired on the server,
// and last the reply removes the cookie from the browser. Without a channel or a cookie the
// matching step is skipped and the goodbye page is still sent.
bool CHttpRoutes::SendUserLogoutPage(CMessagingConnnectionContext& context, const CURLParamsMap& parameters,
                                     bool withBody)
{
    std::string redirect;
    parameters.GetParam("redirect", redirect);
    std::wstring user;
    // Remembers that there was a channel, because the pointer itself is used only inside the
    // sticky scope below. The termination call runs after that scope has closed.
    bool monitoring;
    {
        CStickyScope scope;
        CMonitorChannel* channel = context.GetMonitorChannel(scope);
        monitoring = channel != nullptr;
        if (channel)
            channel->GetAnyUserName(user);
    }
    if (monitoring)
        m_pages.HandleMonitorsConnectionTermination(context);
    // A request may have no Cookie header, so both null and empty are passed over. Of the cookies
    // in the header only "usid" matters; with "lang=en; usid=abc" it is "abc" that expires.
    const char* header = context.GetCookies();
    if (header && *header)
    {
        CBasicStringsMap cookies;
        cookies.FromCookieHeader(header, static_cast<int>(std::strlen(header)));
        std::string usid;
        CUserSessionCookiesMap* sessions = m_registries.GetUserSessionCookies();
        if (sessions && cookies.GetParam("usid", usid) && !usid.empty())
            sessions->ExpireCookie(usid);
    }
    // The browser moves on after one second. LocalTarget has to see the raw text and Escaped comes
    // second, since escaping first would change the characters that the target is judged by.
    std::string page = std::string("<html><head>") + UTF8_META +
                       "<title>User Logout</title><meta http-equiv='refresh' content='1;url=" +
                       Escaped(LocalTarget(redirect)) +
                       "'/><style>h1 { text-align: center; }</style></head><body><h1>Goodbye " + Escaped(user) +
                       "</h1></body></html>";
    // The header is written out here instead of through SendUserPage because it needs the
    // additional Set-Cookie line, which also carries the blank line that ends the header.
    // Max-Age=0 makes the browser drop the cookie. A browser matches cookies by name, domain and
    // path, so Path=/ must agree with the path under which "usid" was set.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                        std::to_string(page.size()) +
                        "\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n" +
                        IWebServerExtContext::NO_FRAMING_LINES +
                        "Set-Cookie: usid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax\r\n\r\n";
    // Header and page travel as one message. For HEAD the page is not appended, while
    // Content-Length keeps its size.
    if (withBody)
        reply += page;
    return context.SendMessage(reply.data(), static_cast<int>(reply.size()), nullptr);
}

// Serves both the public menu (loginRequired false) and the user's menu. The first part decides
// who is asking and may end the request early with a logout page or a request for credentials; the
// second part lists the devices with the links that this connection may open.
bool CHttpRoutes::SendUserDeviceMenuPage(CMessagingConnnectionContext& context, bool loginRequired, bool withBody)
{
    std::wstring longTitle = m_pages.GetLongName();
    std::string title = longTitle.empty() ? std::string("VUZ") : Escaped(longTitle);
    std::string page = std::string("<html><head>") + UTF8_META + "<title>" + title +
                       " Video Streams</title></head><body><h1><u>" + title + " Devices</u></h1>";
    // Stays empty for the public menu. For a logged-in user it holds the link parameters, which
    // are added to the links further down.
    std::string parameters;
    {
        // The channel pointer is used only within this block. What the rest of the page needs from
        // it is copied into the page text and the parameters before the scope closes.
        CStickyScope scope;
        CMonitorChannel* channel = context.GetMonitorChannel(scope);
        // The order of the branches matters. Logout is tested before the missing channel, so a
        // logout request without a channel still gets the logout page; the other way round it
        // would be answered with a new request for credentials.
        if (!loginRequired)
        {
            page += "<p>You are not logged in.</p><input type='button' value='Login' "
                    "onclick=\"window.location.href='user_menu'\"/>";
        }
        else if (context.IsHTTPLogoutRequest() || (channel && channel->IsLoggedOut()))
        {
            // False credentials replace the ones the browser remembers.
            const char* host = context.GetHTTPQueryHost();
            std::string target = "http://logout:zarquen@" + std::string(host && *host ? host : "localhost") +
                                 "/videostreams.html";
            std::string logout = std::string("<html><head>") + UTF8_META +
                                 "<title>Logout</title><meta http-equiv='refresh' content='2;url=" +
                                 Escaped(target) + "'/></head><body><h1>Logout successful!</h1></body></html>";
            return SendUserPage(context, logout, withBody);
        }
        else if (!channel)
        {
            // No page is sent here. True tells the caller that the request is taken care of, so
            // that it does not go on to look for another answer; the same holds for the branch
            // below.
            m_authentication.ScheduleRequestUserAuthenticationFromHttpClient(context);
            return true;
        }
        else
        {
            // A channel without a usable user name is treated like no channel at all: the menu's
            // links could not name the user, so credentials are asked for.
            if (!GetUserLinkParameters(channel, parameters))
            {
                m_authentication.ScheduleRequestUserAuthenticationFromHttpClient(context);
                return true;
            }
            std::string loggedIn;
            channel->GetUsersLoggedInText(loggedIn);
            std::string password = Narrow(m_registries.GetLogoutPassword());
            // The password becomes part of an address, where characters such as "@" or "/" would
            // split it in the wrong place, hence the URL encoding.
            mu::EncodeURL(password);
            page += "<p>" + Escaped(loggedIn) +
                    "</p><input type='button' value='Logout' onclick=\"var a = window.location.href; var s = "
                    "a.indexOf('//'); window.location.href = a.substring(0, s + 2) + 'logout:" +
                    password + "@' + a.substring(s + 2);\"/>";
        }
    }
    page += "<input type='button' value='Refresh' onclick='window.location.reload()'/>";
    SDevicesSummaryMessage summary;
    m_pages.AddDevicesSummary(context, summary);
    if (summary.m_vDevices.empty())
        page += "<p>No devices found.</p>";
    else
    {
        // The stream links have no query of their own and start one with "?", while the map and
        // client stream links already have device_id and go on with "&". With P as parameters the
        // links end in ".html?P" and "device_id=7&P"; with none, both suffixes are empty and no
        // stray separator is left.
        std::string streamParameters = parameters.empty() ? std::string() : "?" + parameters;
        std::string linkParameters = parameters.empty() ? std::string() : "&" + parameters;
        page += "<ul>";
        for (const SDevicesSummaryMessage::SSingleDeviceSummary& device : summary.m_vDevices)
        {
            std::string id = std::to_string(device.m_iDeviceID);
            page += "<li>" + Escaped(device.m_wsName) + "<ul>";
            CCaptureDeviceStatus status;
            // A device can be in the summary without having a status. Its cameras are then still
            // listed, but without the links that add a microphone.
            bool known = m_pages.GetDeviceStatus(device.m_iDeviceID, status);
            // The menu offers only what the user's level for the device opens.
            bool media = context.IsDeviceAccessSufficient(device.m_iDeviceID, EDAL_LEVEL_PASSIVE);
            for (const SDevicesSummaryMessage::SMediaChannelSummary& video : device.m_vVideoChannels)
            {
                // Leaves only the camera loop. The location and client stream entries below have
                // access tests of their own.
                if (!media)
                    break;
                // Indexes count from 0, while links and default names count from 1: index 0 of
                // device 12 becomes "/stream/device_12_camera_1.html" and, when it has no name,
                // "Camera 1".
                int camera = video.m_iIndex + 1;
                std::string name =
                    video.m_wsName.empty() ? "Camera " + std::to_string(camera) : Escaped(video.m_wsName);
                std::string stream = "/stream/device_" + id + "_camera_" + std::to_string(camera);
                page += "<li><a href='" + stream + ".html" + streamParameters + "'>" + name + "</a></li>";
                // A negative index means that no audio channel goes with this camera; an unknown
                // device status is given the same value so that one test covers both.
                int audio = known ? status.GetVideoAttachedAudioChannelIndex(video.m_iIndex) : -1;
                if (audio >= 0 && status.IsAudioChannelEnabled(audio))
                {
                    // The microphone number is also one above its index: camera index 0 with audio
                    // index 2 gives "/stream/device_12_camera_1_mic_3.html", shown as "Mic 3" if
                    // the channel has no name.
                    std::wstring micName;
                    status.GetAudioChannelName(audio, micName);
                    std::string mic = micName.empty() ? "Mic " + std::to_string(audio + 1) : Escaped(micName);
                    page += "<li><a href='" + stream + "_mic_" + std::to_string(audio + 1) + ".html" +
                            streamParameters + "'>" + name + " + " + mic + "</a></li>";
                }
            }
            // The position itself is not shown here; the call only tells whether there is one to
            // put on the map. The access test stands first, so the location is not looked up for a
            // user who may not see it.
            SLocationPacket location;
            if (context.IsDeviceAccessSufficient(device.m_iDeviceID, EDAL_LEVEL_LOCATION_AWARE) &&
                m_pages.GetDeviceLocation(device.m_iDeviceID, location))
                page += "<li><a href='map?device_id=" + id + linkParameters + "'>Location</a></li>";
            if (context.IsDeviceAccessSufficient(device.m_iDeviceID, EDAL_LEVEL_ADMINISTRATIVE))
                page += "<li><a href='client_streams?device_id=" + id + linkParameters + "'>Client Streams</a></li>";
            page += "</ul></li>";
        }
        page += "</ul>";
    }
    page += "</body></html>";
    return SendUserPage(context, page, withBody);
}

// Fills the map template for one device or for all of them. The page holds no positions itself:
// its script fetches them from the polling address and asks again one second after each request
// has finished, so its requests do not overlap.
bool CHttpRoutes::SendGoogleMapLocationPage(CMessagingConnnectionContext& context, const std::string& query,
                                            bool withBody)
{
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    // The script filters by device only when the number is above 0. With device_id=7 it skips the
    // other devices; the default of -1 shows every location in the answer.
    int device = parameters.GetParamInt("device_id", -1);
    std::string poll = "/queries/getdevicelocations";
    bool identified;
    {
        CStickyScope scope;
        CMonitorChannel* channel = context.GetMonitorChannel(scope);
        std::string user;
        if (GetUserLinkParameters(channel, user))
            poll += "?" + user;
        // Taken out of the scope as a plain flag, since the channel is not used after it. It picks
        // the target of the list link: the user's menu for an identified user, else the public
        // page.
        identified = channel && context.HasRemoteIdentification();
    }
    // MAP_PAGE is constant and shared by all requests, so the placeholders are filled in a copy.
    std::string page = MAP_PAGE;
    Replace(page, "%MAPSCRIPT%", Escaped(m_pages.GetMapScriptAddress()));
    Replace(page, "%DEVICE%", std::to_string(device));
    Replace(page, "%POLL%", poll);
    Replace(page, "%LIST%", identified ? "user_menu" : "videostreams.html");
    return SendPage(context, "text/html", true, page, withBody);
}

// Gives the same summary that the device menu is built from, as an XML message. It is marked as
// not cacheable because devices come and go between queries.
bool CHttpRoutes::SendDevicesSummary(CMessagingConnnectionContext& context, bool withBody)
{
    SDevicesSummaryMessage summary;
    m_pages.AddDevicesSummary(context, summary);
    std::string text;
    mu::CreateXMLMessageString(summary, text);
    return SendPage(context, "text/xml", false, text, withBody);
}

// The locations are added below the message's root node and the document is turned into text
// afterwards, so anything to be sent has to be added before GetXML. The script in MAP_PAGE finds
// positions by the chain Message, LocationsSummary, DeviceLocations, DeviceLocation; a renamed
// element has to be changed on both sides.
bool CHttpRoutes::SendDeviceLocations(CMessagingConnnectionContext& context, bool withBody)
{
    CEasyXML document;
    CEasyXMLNode root = mu::CreateXMLMessage(document);
    m_pages.AddDeviceLocations(context, root);
    std::string text;
    document.GetXML(text);
    return SendPage(context, "text/xml", false, text, withBody);
}

bool CHttpRoutes::SendThreadStacks(CMessagingConnnectionContext& context, bool withBody)
{
    std::vector<char> buffer(THREAD_STACKS_BUFFER, '\0');
    int length = WriteThreadsStateReport(buffer.data(), static_cast<int>(buffer.size()));
    if (length < 0)
        length = 0;
    // The length sent is that of the text up to its first zero byte, and never more than the
    // buffer. As the buffer starts zero-filled, a report that wrote nothing gives an empty page.
    length = static_cast<int>(strnlen(buffer.data(), buffer.size()));
    return context.SendHTTPContent("text/plain", false, buffer.data(), length, withBody);
}

bool CHttpRoutes::SendBinaryPacketsPoolDumpHTML(CMessagingConnnectionContext& context, bool withBody)
{
    std::vector<char> buffer(PACKETS_POOL_DUMP_BUFFER, '\0');
    int length = m_pages.WriteBinaryPacketsPoolDumpHTML(buffer.data(), static_cast<int>(buffer.size()));
    // A dump of no length counts as a failure and is answered with 500, not with an empty page.
    // Otherwise the returned value is the number of bytes sent, so it must not exceed the buffer.
    if (length <= 0)
        return SendError(context, 500, "Internal Server Error", withBody);
    return context.SendHTTPContent("text/html", false, buffer.data(), length, withBody);
}

bool CHttpRoutes::SendHTTPIcon(CMessagingConnnectionContext& context, bool withBody)
{
    const SBuiltInFile* icon = FindBuiltInFile("/favicon.ico");
    // A row may exist without data, when the build has no such file, so the data pointer is tested
    // as well as the row. Either case is answered with 404.
    if (!icon || !icon->m_pData)
        return SendError(context, 404, "Not Found", withBody);
    return context.SendHTTPContent(icon->m_szContentType, true, icon->m_pData, icon->m_iLength, withBody);
}

bool CHttpRoutes::RouteCrossDomain(CMessagingConnnectionContext& context, const std::string&, const std::string&,
                                   bool withBody)
{
    // The array's size includes the terminating zero, which must not go out with the XML, hence
    // the minus one.
    context.SendHTTPContent("text/xml", true, CROSS_DOMAIN_POLICY, static_cast<int>(sizeof(CROSS_DOMAIN_POLICY) - 1),
                            withBody);
    // True means that the route has dealt with the request, whatever became of the sending, so no
    // further route is tried.
    return true;
}

bool CHttpRoutes::RouteServerIdentification(CMessagingConnnectionContext& context, const std::string&,
                                            const std::string&, bool withBody)
{
    char text[SERVER_IDENTIFICATION_BUFFER];
    // Escaping can lengthen the address, so it is done before the text is measured against the
    // buffer.
    std::string address = Escaped(context.GetLocalAddress());
    int length = std::snprintf(text, sizeof(text), SERVER_IDENTIFICATION, address.c_str(), context.GetLocalTCPPort());
    // When the text does not fit, snprintf returns the length it would have needed, not what it
    // wrote. For a result of 230 the buffer holds 203 characters and a zero, and strnlen brings
    // the length back to 203; sending 230 would read past the end of the buffer.
    if (length <= 0 || length >= static_cast<int>(sizeof(text)))
        length = static_cast<int>(strnlen(text, sizeof(text)));
    context.SendHTTPContent("text/xml", true, text, length, withBody);
    return true;
}

// The caller passes the path already lower-cased and without a query, because the comparison is
// exact: "/Images/Back.gif" would not be found. The returned row lives in a static table, so it
// stays valid and is not to be freed. A row is returned even when its data pointer is null, which
// callers have to check before sending.
const CHttpRoutes::SBuiltInFile* CHttpRoutes::FindBuiltInFile(const std::string& lowerPath)
{
    static const SBuiltInFile s_vFiles[] = {
        {"/favicon.ico", "image/vnd.microsoft.icon", hubfiles::FAVICON_ICO, hubfiles::FAVICON_ICO_SIZE},
        {"/images/back.gif", "image/gif", hubfiles::BACK_GIF, hubfiles::BACK_GIF_SIZE},
        {"/images/folder.gif", "image/gif", hubfiles::FOLDER_GIF, hubfiles::FOLDER_GIF_SIZE},
        {"/images/film.png", "image/png", hubfiles::FILM_PNG, hubfiles::FILM_PNG_SIZE},
        {"/images/text.jpg", "image/jpg", hubfiles::TEXT_JPG, hubfiles::TEXT_JPG_SIZE},
        {"/images/hand_point.png", "image/png", hubfiles::HAND_POINT_PNG, hubfiles::HAND_POINT_PNG_SIZE},
        {"/images/tape.png", "image/png", hubfiles::TAPE_PNG, hubfiles::TAPE_PNG_SIZE},
        {"/images/xml.jpg", "image/jpg", hubfiles::XML_JPG, hubfiles::XML_JPG_SIZE},
    };
    for (const SBuiltInFile& file : s_vFiles)
    {
        if (lowerPath == file.m_szPath)
            return &file;
    }
    return nullptr;
}

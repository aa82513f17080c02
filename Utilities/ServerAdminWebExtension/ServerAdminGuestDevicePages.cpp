/*
 * Manages the registrations that tie a tracker's hardware ID to a device ID, a name and a location
 * flag. The list page also offers to add the last tracker that came without a registration; its
 * button opens the edit form with the hardware ID filled in. Applying the form checks the fields,
 * then that no other device holds the device ID, and only then stores and saves. Removal takes two
 * steps under one address: the GET shows a confirmation form, whose POST removes the registration
 * and saves. All the pages work on the extension's guest device map and return false without
 * writing a reply when there is none.
 */
#include "ServerAdminWebExtension/ServerAdminGuestDevicePages.h"

#include <string>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Data/HTMLEscapes.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Registry/CaptureDeviceInformationExchange.h"
#include "Registry/IDeviceInformationManagement.h"
#include "Hub/IUnregisteredTrackers.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/GuestDevicesMap.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"

namespace
{

// The head element is left open for the page to add its title and close it.
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
const int ROWS_PER_PAGE = 20;
const char LIST_PAGE[] = "non-VUZ-devices";
const char EDIT_PAGE[] = "edit_non_vuz_device";
// Used by the list for its remove links and by the confirmation form as its action, so one address
// has to serve both the GET and the POST.
const char REMOVE_PAGE[] = "delete_non_vuz_device";
const char DELETE_FAILED[] = "Failed to delete non-VUZ device entry!";
const char DEVICE_ID_TAKEN[] = "Invalid device ID - another device already has this ID!";

// The hardware ID as a "guid" parameter of a page's address, inside a quoted script string in
// a quoted attribute.
std::string GuidTarget(const std::string& hardwareID)
{
    // The inner escape is applied first because the browser undoes them from the outside in: the
    // HTML attribute, then the script string, then the address. In another order a quote or an
    // ampersand in the hardware ID could end the string or start a new parameter.
    return mu::HTMLText(mu::JavaScriptString(std::string(EDIT_PAGE) + "?guid=" + mu::URLComponent(hardwareID)));
}

// The hidden field carries the session's request token; the edit form and the removal form both
// contain it.
std::string TokenField(CServerAdminSessionContext* session)
{
    return "<input type='hidden' name='token' value='" +
           mu::HTMLText(CServerAdminWebExtension::GetRequestToken(session)) + "'/>";
}

CURLParamsMap FormOf(const void* body, int length)
{
    // A null or empty body leaves the form empty, so the callers' checks for missing fields answer
    // it.
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    return form;
}

// The hardware ID of the last tracker that came unregistered and still is; empty otherwise.
std::string UnregisteredTracker(CServerAdminWebExtension* extension, CGuestDevicesMap* guests)
{
    // Stays empty when there is no hub, which then counts as no tracker waiting.
    std::string hardwareID;
    {
        CStickyScope scope;
        if (IUnregisteredTrackers* hub = extension->GetMessagingProtocol<IUnregisteredTrackers>(scope))
            hardwareID = hub->GetLastUnconfiguredTrackerID();
    }
    SGuestDeviceInformation registration;
    // The hub's answer may be out of date: the tracker can have been registered since, and then no
    // button should offer it again. The registration found is not used.
    if (hardwareID.empty() || guests->FindDevice(hardwareID, registration))
        return std::string();
    return hardwareID;
}

// Whether a device the server knows (connected, or kept in the device information cache) has
// the device ID and is not the tracker of this hardware ID: its configuration names another
// hardware ID.
bool IsAnotherKnownDevice(CServerAdminWebExtension* extension, int device, const std::string& hardwareID)
{
    CCaptureDeviceConfiguration configuration;
    bool known = false;
    // The cache is asked alone if the extension has one; the hub is the fallback when there is no
    // cache, not when the cache does not know the device.
    if (CCaptureDeviceInformationExchange* cache = extension->GetDeviceInformationExchange())
        known = cache->GetLastDeviceConfig(device, configuration);
    else
    {
        CStickyScope scope;
        if (IDeviceInformationManagement* hub = extension->GetMessagingProtocol<IDeviceInformationManagement>(scope))
            known = hub->GetLastDeviceConfig(device, configuration);
    }
    // A device ID the server has no configuration for cannot clash here; SetDeviceWithOwnID still
    // compares it with the other registrations.
    if (!known)
        return false;
    std::wstring tracker;
    // The configuration keeps the hardware ID as wide text, so the form's bytes are converted
    // before the comparison.
    mu::ConvertString(hardwareID.data(), static_cast<int>(hardwareID.size()), tracker);
    // If device 12 is known with hardware ID "A1", registering "B2" as 12 is a clash, while
    // registering "A1" as 12 again is not, so a tracker's own registration can still be edited.
    return configuration.m_wsHardwareID != tracker;
}

} // namespace

bool NonVUZDevicesList(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                       IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    CGuestDevicesMap* guests = extension->GetGuestDevices();
    if (!guests)
        return false;
    std::string html = std::string(HTML_HEAD) +
                       "<title>Non-VUZ Devices</title><meta http-equiv='refresh' content='50'/></head><body>"
                       "<h1>Non-VUZ Devices</h1><a href='main_menu'>Main Menu</a><br/>";
    std::string unregistered = UnregisteredTracker(extension, guests);
    // The hardware ID appears twice with different escaping: inside the script's address and as
    // the button's visible text.
    if (!unregistered.empty())
        html += "<br/><button type='button' onclick='window.location=\"" + GuidTarget(unregistered) + "\";'>Add " +
                mu::HTMLText(unregistered) + "</button><br/><br/>";
    int first = 0;
    int last = 0;
    // Sets first and last, the range of rows for the table, so it has to come before AddHTMLTable.
    mu::AddHTMLPagingBlock(html, parameters, LIST_PAGE, ROWS_PER_PAGE, guests->GetNumDevices(), first, last);
    guests->AddHTMLTable(html, EDIT_PAGE, REMOVE_PAGE, first, last);
    html += "<br/><br/><button type='button' onclick='window.location=\"" + std::string(EDIT_PAGE) +
            "\"'>Add Device</button></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// Shows one form for three cases: no "guid" gives blank fields, an unregistered "guid" fills in
// only the hardware ID, and a registered one fills in the stored values.
bool EditNonVUZDeviceEntry(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                           IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    CGuestDevicesMap* guests = extension->GetGuestDevices();
    if (!guests)
        return false;
    std::string hardwareID;
    bool given = parameters.GetParam("guid", hardwareID);
    SGuestDeviceInformation registration;
    // The registration's fields are read below only when this is true; otherwise they hold nothing
    // found in the map.
    bool registered = given && guests->FindDevice(hardwareID, registration);
    std::string html = std::string(HTML_HEAD) +
                       "<title>Edit Non-VUZ Device Details</title></head><body><h1>Edit Device Details</h1>"
                       "<form name='input' action='set_non_vuz_device' method='post'>" +
                       TokenField(session) +
                       "<table><tr><td>Unique ID:</td><td><input type='text' name='guid' value='" +
                       mu::HTMLText(hardwareID) +
                       "'/></td></tr><tr><td>Device ID:</td><td><input type='text' name='devid' value='" +
                       (registered ? std::to_string(registration.m_iDeviceID) : std::string()) +
                       "'/></td></tr><tr><td>Device Name:</td><td><input type='text' name='devname' value='" +
                       (registered ? mu::HTMLText(registration.m_wstrName) : std::string()) +
                       "'/></td></tr><tr><td>Location:</td><td><input type='checkbox' name='location'" +
                       (registered && registration.m_bLocation ? " checked" : "") +
                       "/></td></tr></table><input type='submit' value='Apply'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// Checks and stores the posted registration. Nothing is changed until the fields have passed their
// tests, and the settings are saved only after the map has accepted the entry.
bool SetNonVUZDevice(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                     const std::string&, const CURLParamsMap&, const void* body, int length)
{
    CGuestDevicesMap* guests = extension->GetGuestDevices();
    if (!guests)
        return false;
    CURLParamsMap form = FormOf(body, length);
    std::string hardwareID;
    std::string name;
    std::string location;
    // The results of GetParam are not needed: a missing field leaves its string empty, and the
    // tests below treat both alike.
    form.GetParam("guid", hardwareID);
    form.GetParam("devname", name);
    form.GetParam("location", location);
    SGuestDeviceInformation registration;
    // A missing device ID becomes -1 and is refused like 0 or a negative one.
    registration.m_iDeviceID = form.GetParamInt("devid", -1);
    if (registration.m_iDeviceID < 1)
        return WriteHTMLTextError(context, "Invalid device ID - must be a positive number!");
    if (hardwareID.empty())
        return WriteHTMLTextError(context, "Invalid device hardware unique ID, cannot be empty!");
    if (name.empty())
        return WriteHTMLTextError(context, "Invalid device name, cannot be empty!");
    mu::ConvertString(name.data(), static_cast<int>(name.size()), registration.m_wstrName);
    // A checkbox without a value attribute is sent as "on" when ticked and not sent at all when
    // clear, so a missing field means false.
    registration.m_bLocation = location == "on";
    // A tracker given the device ID of another device would send its positions as that device.
    std::string holder;
    // Known devices are checked first, because SetDeviceWithOwnID stores the entry in the same
    // call if no other registration has the device ID. When it refuses, it names the other
    // registration in holder.
    if (IsAnotherKnownDevice(extension, registration.m_iDeviceID, hardwareID))
        holder = "known device";
    else if (!guests->SetDeviceWithOwnID(hardwareID, registration, holder))
        holder = "registration " + holder;
    // Empty only if both checks passed; the fixed words put into it above make a refusal visible
    // even if the map gave no name.
    if (!holder.empty())
    {
        // The log entry says who holds the device ID; the page gives only the general message.
        extension->LogRefusedGuestRegistration(hardwareID, registration.m_iDeviceID, holder);
        return WriteHTMLTextError(context, DEVICE_ID_TAKEN);
    }
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, "Settings could not be saved");
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

// The GET form: asks for confirmation, showing the stored device ID and name so that the right
// tracker can be recognized.
bool DeleteNonVUZDeviceEntry(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                             IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    CGuestDevicesMap* guests = extension->GetGuestDevices();
    if (!guests)
        return false;
    std::string hardwareID;
    SGuestDeviceInformation registration;
    // FindDevice also fills the registration shown below, so an unknown hardware ID ends here with
    // the error page.
    if (!parameters.GetParam("guid", hardwareID) || !guests->FindDevice(hardwareID, registration))
        return WriteHTMLTextError(context, DELETE_FAILED);
    // A link alone changes nothing: the removal is this form's POST.
    std::string html = std::string(HTML_HEAD) +
                       "<title>Remove Non-VUZ Device</title></head><body><h1>Remove Non-VUZ Device</h1>"
                       "<a href='" +
                       LIST_PAGE + "'>Non-VUZ Devices</a><br/><br/>Remove the registration of " +
                       mu::HTMLText(hardwareID) + " (device " + std::to_string(registration.m_iDeviceID) + ", " +
                       mu::HTMLText(registration.m_wstrName) + ")?<br/><form name='input' action='" + REMOVE_PAGE +
                       "' method='post'>" + TokenField(session) + "<input type='hidden' name='guid' value='" +
                       mu::HTMLText(hardwareID) + "'/><input type='submit' value='Remove'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// The POST form, sent by the confirmation page: removes the registration and saves.
bool DeleteNonVUZDeviceEntry(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                             IWebServerExtContext* context, const std::string&, const CURLParamsMap&, const void* body,
                             int length)
{
    CGuestDevicesMap* guests = extension->GetGuestDevices();
    if (!guests)
        return false;
    std::string hardwareID;
    // The registration may have been removed since the confirmation was shown; RemoveDevice then
    // fails, and the error is returned without saving.
    if (!FormOf(body, length).GetParam("guid", hardwareID) || !guests->RemoveDevice(hardwareID))
        return WriteHTMLTextError(context, DELETE_FAILED);
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, "Settings could not be saved");
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

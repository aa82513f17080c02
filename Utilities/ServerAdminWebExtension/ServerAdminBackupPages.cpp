/*
 * Lists the devices set up for automatic backup, offers a form for one of them, and applies what
 * the form or a removal sends. The list and the form are built fresh on each request from the map
 * of backup entries that the extension holds; the form also asks the hub which devices are
 * connected. Storing and removing both change that map first, then save the settings, and redirect
 * to the list only when the save succeeded. Storing goes one step further and passes the device's
 * present status to its entry, which has to come after the entry's new values are set.
 */
#include "ServerAdminWebExtension/ServerAdminBackupPages.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Data/HTMLEscapes.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Hub/IDeviceBackupServices.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/BackupDeviceEntry.h"
#include "ServerAdminWebExtension/BackupDevicesMap.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "Wire/MessagingEnumerations.h"

namespace
{

// The head element is left open: a page adds its title, and a refresh tag if it wants one, and
// closes it.
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
const int ROWS_PER_PAGE = 20;
// The page addresses are relative and serve as link targets, paging links and redirect targets, so
// they must match the names under which the pages are routed.
const char LIST_PAGE[] = "device_backup_settings";
const char EDIT_PAGE[] = "edit_device_backup";
const char REMOVE_PAGE[] = "cancel_device_backup";

// The label goes in as HTML, so callers escape device and interface names before they pass them.
std::string Option(int value, const std::string& labelHTML, bool selected)
{
    return "<option value='" + std::to_string(value) + "'" + (selected ? " selected='true'" : "") + ">" + labelHTML +
           "</option>";
}

std::string Row(const char* head, const std::string& valueHTML)
{
    return std::string("<tr><th>") + head + "</th><td>" + valueHTML + "</td></tr>";
}

// The form's body parameters (a URL-encoded form).
CURLParamsMap FormOf(const void* body, int length)
{
    // With a null or empty body the form stays empty, and the caller's check for a missing
    // parameter answers the request.
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    return form;
}

} // namespace

bool DeviceBackupSettings(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                          IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    CBackupDevicesMap* backups = extension->GetDeviceBackupSettings();
    int total = backups->GetNumDevices();
    // The delay follows the rows one page can show, not the whole list: 45 devices give 20 / 2 + 3
    // = 13 seconds, an empty list gives 3.
    int refresh = std::min(total, ROWS_PER_PAGE) / 2 + 3;
    std::string html = std::string(HTML_HEAD) + "<title>Device Backup Settings</title><meta http-equiv='refresh' content='" +
                       std::to_string(refresh) +
                       "'/></head><body><h1>Device Backup Settings</h1><a href='main_menu'>Main Menu</a><br/>";
    int first = 0;
    int last = 0;
    // Sets first and last from the request's parameters and the total, so it has to run before the
    // table, which is given that range.
    mu::AddHTMLPagingBlock(html, parameters, LIST_PAGE, ROWS_PER_PAGE, total, first, last);
    backups->AddHTMLTable(html, EDIT_PAGE, REMOVE_PAGE, first, last,
                          CServerAdminWebExtension::GetRequestToken(session));
    html += "<br/><button type='button' onclick='window.location=\"" + std::string(EDIT_PAGE) +
            "\"'>Add Device</button></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// Shows the form for the device in "devid", or for a new entry when the parameter is missing. The
// choices come from the connected devices, and the preselected values from the stored entry if
// there is one.
bool EditDeviceBackup(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    // -1 stands for no device given; then no entry is looked up and no device is preselected.
    int device = parameters.GetParamInt("devid", -1);
    std::vector<SConnectedDeviceEntry> connected;
    {
        CStickyScope scope;
        if (IDeviceBackupServices* hub = extension->GetMessagingProtocol<IDeviceBackupServices>(scope))
        {
            int count = hub->GetAllConnectedDevices(nullptr, 0);
            if (count > 0)
            {
                connected.resize(static_cast<size_t>(count));
                // Devices may disconnect between the two calls, so the second call's result sets
                // the final size and no blank rows are left at the end.
                connected.resize(static_cast<size_t>(hub->GetAllConnectedDevices(connected.data(), count)));
            }
        }
    }
    // The entry is read until the form is finished, so its scope belongs to the whole function,
    // while the hub's scope above ends with its block.
    CStickyScope entryScope;
    CBackupDeviceEntry* entry =
        device >= 0 ? extension->GetDeviceBackupSettings()->GetDeviceEntry(device, entryScope) : nullptr;

    std::string html = std::string(HTML_HEAD) +
                       "<title>Edit Device Backup Settings</title></head><body><h1>Edit Device Backup Settings</h1>"
                       "<a href='main_menu'>Main Menu</a> <a href='" +
                       LIST_PAGE + "'>Devices Backup Table</a><br/>";
    // Without connected devices there is nothing to choose from, unless the request names a
    // device; that one can be edited while it is offline.
    if (connected.empty() && device < 1)
    {
        html += "No online devices were found.<br/></body></html>";
        return WriteHTMLPage(context, 200, "OK", html);
    }
    std::string devices;
    bool listed = false;
    for (const SConnectedDeviceEntry& row : connected)
    {
        int id = static_cast<int>(row.m_uiDeviceID);
        // Remembers whether the requested device is among the connected ones, so that it is not
        // offered twice.
        listed = listed || id == device;
        devices += Option(id, mu::HTMLText(row.m_wsDeviceName), id == device);
    }
    // An offline device gets its own option, already selected; without it the form would preselect
    // some other device and Apply would change that one's entry. The stored name is used, or for
    // example "Device 12" if there is none.
    if (device >= 0 && !listed)
    {
        std::wstring name = entry ? entry->GetDeviceName() : std::wstring();
        if (name.empty())
            name = L"Device " + std::to_wstring(device);
        devices += Option(device, mu::HTMLText(name), true);
    }
    // A new entry is proposed as enabled, which agrees with the default of 1 used when the form is
    // stored.
    bool enable = entry ? entry->IsEnabled() : true;
    std::string enables = Option(0, "No", !enable) + Option(1, "Yes", enable);
    std::string interfaces;
    // Without an entry no interface type is marked, and the browser then preselects the first of
    // the list.
    for (const auto& row : g_NetworkInterfaceTypeEnums)
        interfaces += Option(static_cast<int>(row.m_eValue), mu::HTMLText(std::wstring(row.m_szName)),
                             entry && entry->GetInterfaceType() == row.m_eValue);
    bool newer = entry && entry->IsNewerFilesFirst();
    std::string orders = Option(0, "Older files first", !newer) + Option(1, "Newer files first", newer);

    html += "<form name='input' action='set_device_backup_attributes' method='post'>"
            "<input type='hidden' name='token' value='" +
            mu::HTMLText(CServerAdminWebExtension::GetRequestToken(session)) + "'/><table>" +
            Row("Device:", "<select name='devid'>" + devices + "</select>") +
            Row("Enable:", "<select name='ena'>" + enables + "</select>") +
            Row("Interface type:", "<select name='iface'>" + interfaces + "</select>") +
            Row("Order", "<select name='download_order'>" + orders + "</select>") +
            "</table><input type='submit' value='Apply'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// Creates or updates the entry of the posted device. The identifier is checked before the map is
// touched, because GetOrAddDeviceEntry would add an entry for it.
bool SetDeviceBackupAttributes(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                               IWebServerExtContext* context, const std::string&, const CURLParamsMap&,
                               const void* body, int length)
{
    CURLParamsMap form = FormOf(body, length);
    std::string text;
    if (!form.GetParam("devid", text))
        return WriteHTMLTextError(context, "Missing device identifier");
    int device = form.GetParamInt("devid", 0);
    if (device < 1)
        return WriteHTMLTextError(context, "Invalid device identifier");
    CStickyScope scope;
    CBackupDeviceEntry* entry = extension->GetDeviceBackupSettings()->GetOrAddDeviceEntry(device, scope);
    // A name the entry already has is kept; only an empty one is filled, from the last name known
    // for the device, so that the list can show it while the device is offline.
    if (entry->GetDeviceName().empty())
    {
        std::wstring name;
        if (extension->GetLastDeviceName(device, name))
            entry->SetDeviceName(name);
    }
    entry->SetInterfaceType(static_cast<ENetworkInterfaceType>(form.GetParamInt("iface", 0)));
    // The numbers are the option values of the form: 0 for older files first, 1 for newer files
    // first.
    entry->SetNewerFilesFirst(form.GetParamInt("download_order", 0) != 0);
    entry->SetEnable(form.GetParamInt("ena", 1) != 0);
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, "Settings could not be saved");
    // The device's present connection starts or stops the backup at once.
    CCaptureDeviceStatusExtension status;
    // Stays false when there is no hub or the hub has no status for the device; the entry is then
    // stored without being given a status.
    bool known = false;
    {
        CStickyScope hubScope;
        if (IDeviceBackupServices* hub = extension->GetMessagingProtocol<IDeviceBackupServices>(hubScope))
            known = hub->GetDeviceStatusExtension(device, status);
    }
    // Runs after the hub's scope has ended, working on the copied status alone.
    if (known)
        entry->ProcessStatusExtension(status);
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

// Removes the entry of the device in "devid" and saves. Without the parameter nothing is removed
// or saved; an identifier that has no entry is not reported as an error.
bool CancelDeviceBackup(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                        IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    std::string text;
    if (!parameters.GetParam("devid", text))
        return WriteHTMLTextError(context, "Missing device identifier");
    extension->GetDeviceBackupSettings()->RemoveDevice(parameters.GetParamInt("devid", 0));
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, "Settings could not be saved");
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

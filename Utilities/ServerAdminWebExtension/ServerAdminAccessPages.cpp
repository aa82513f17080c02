/*
 * Serves the administration pages for the access permission tables: passwords of users and
 * devices, levels of devices, users and user-device pairs, and a search over them and the
 * connected parties. List rows have buttons that open an edit form or post a deletion; a form
 * posts to a setter, which checks the fields, changes the table, saves the settings and redirects.
 * The tables are fetched from the extension for each request. A list position travels as dispfrom
 * and comes back as from. Forms send the session's token, but these handlers do not read it;
 * m_bChangesState of the route entry declares that need.
 */
#include "ServerAdminWebExtension/ServerAdminAccessPages.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Data/HTMLEscapes.h"
#include "Data/SyncXML.h"
#include "Hub/IAdministrationStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/ConnectedUserEntry.h"
#include "Runtime/DeviceIDsSet.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/ServerAdminConnectedPages.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"

namespace
{

// Ends inside the open head element, so that Head can add the title and close it. The character
// set is declared because names of users and devices may go beyond ASCII.
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
// Rows on one list page. AddDisplayFrom and the paging block in BeginList have to use the same
// number, or the list opened after an addition would not end with the new row.
const int PAGE_SIZE = 20;
const char NOT_SAVED[] = "Settings could not be saved";

// The text goes into the help table as it stands, so it has to be valid HTML already. The level's
// name is not stored here but looked up by LevelName.
struct SLevelDescription
{
    EDeviceAccessLevel m_eLevel;
    const char* m_pszText;
};

// The order is the one in which the selections and the help table show the levels. A level missing
// here is not offered in the selections and has an empty description.
const SLevelDescription LEVEL_DESCRIPTIONS[] = {
    {EDAL_LEVEL_UNDEFINED, "No level of its own: the next rule decides (not allowed in a row)."},
    {EDAL_LEVEL_FORBIDDEN, "Nothing: the device is hidden."},
    {EDAL_LEVEL_SEARCHABLE, "The device is found by a search, but not listed."},
    {EDAL_LEVEL_AWARE, "The device is listed with its status and events."},
    {EDAL_LEVEL_LOCATION_AWARE, "As Aware, and also its positions (the monitor page, the map, the locations query)."},
    {EDAL_LEVEL_PASSIVE, "Also live media, geofences, playback and download of recordings."},
    {EDAL_LEVEL_ACTIVE, "Also operating the device: ports, camera moves, recording, files sent to it."},
    {EDAL_LEVEL_ADVANCED, "Also the encoding of its channels: bit rate, frame rate, image size."},
    {EDAL_LEVEL_ADMINISTRATIVE, "Everything, including its names, settings and restarts."},
};

// Requests and pages carry narrow text while the tables take wide names, so a name from a
// parameter passes through here before it is looked up or stored.
std::wstring Wide(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return wide;
}

// The flag tells an absent parameter from one that was sent empty. It is overwritten by each call,
// so a caller that uses one variable for several parameters has to test it before it reads the
// next.
std::string Param(const CURLParamsMap& parameters, const char* name, bool& present)
{
    std::string value;
    present = parameters.GetParam(name, value);
    return value;
}

// A number of a request: base 10, 0 when the text does not begin with one.
int Number(const std::string& text)
{
    // A text such as abc becomes 0, which the setters refuse as a device identifier because they
    // accept only 1 and up.
    return mu::StringToInt(text);
}

// The form of a POST body (URL-encoded).
CURLParamsMap Form(const void* body, int length)
{
    CURLParamsMap form;
    // Without a body the form stays without fields, and a setter that requires a field then
    // answers with its message for the missing one.
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    return form;
}

// The level's name; empty for a value outside the table.
std::string LevelName(EDeviceAccessLevel level)
{
    // A row without a name is passed over, since a wide string must not be built from a null
    // pointer.
    for (const auto& row : g_DeviceAccessLevelEnumeration)
        if (row.m_eValue == level && row.m_szName)
        {
            std::string name;
            std::wstring wide(row.m_szName);
            mu::ConvertString(wide.data(), static_cast<int>(wide.size()), name);
            return name;
        }
    return std::string();
}

// Exact, case-sensitive.
bool LevelFromName(const std::string& name, EDeviceAccessLevel& level)
{
    std::wstring wide = Wide(name);
    // The empty test comes first, so that a level field left blank counts as no level. Callers use
    // the level only after a true result.
    return !wide.empty() && GetEnumFromString(g_DeviceAccessLevelEnumeration, wide.c_str(), level);
}

// Leaves the body open for WritePage to close. Title and heading go in unescaped, so they have to
// be fixed texts as in the calls here; text from a request must not come in this way.
std::string Head(const char* title, const char* heading, bool mainMenu)
{
    std::string html = std::string(HTML_HEAD) + "<title>" + title + "</title></head><body><h1>" + heading + "</h1>";
    if (mainMenu)
        html += "<a href='main_menu'>Main Menu</a><br/><br/>";
    return html;
}

// Closes what Head opened. It appends to the caller's string, so a page passes through here once,
// after everything else has been added.
bool WritePage(IWebServerExtContext* context, std::string& html)
{
    html += "</body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// A button that opens the page at the URL (relative to the site).
std::string LinkButton(const char* label, const std::string& url)
{
    // The URL is escaped from the inside out, first as a JavaScript string and then as HTML,
    // because the browser undoes the attribute's escapes before it runs the script. In the other
    // order a quote in the URL would end the script string early. The label is fixed text.
    return "<button type='button' onclick='window.location=\"" + mu::HTMLText(mu::JavaScriptString(url)) + "\"'>" +
           label + "</button>";
}

// The value is escaped here for the quoted attribute, so callers pass it raw and must not escape
// it themselves.
std::string Hidden(const char* name, const std::string& value)
{
    return std::string("<input type='hidden' name='") + name + "' value='" + mu::HTMLText(value) + "'/>";
}

// The forms that change something carry this field; the search form, which only reads, goes
// without it.
std::string TokenField(CServerAdminSessionContext* session)
{
    return Hidden("token", CServerAdminWebExtension::GetRequestToken(session));
}

// The Delete button: a form posting the fields and the session's token to the action.
std::string DeleteButton(CServerAdminSessionContext* session, const char* action,
                         const std::vector<std::pair<const char*, std::string>>& fields)
{
    // A form with the post method sends the fields and the token in the body and not in the URL.
    // Inline display keeps the button on the line of its table cell.
    std::string html = std::string("<form method='post' action='") + action + "' style='display: inline; margin: 0'>";
    for (const auto& field : fields)
        html += Hidden(field.first, field.second);
    return html + TokenField(session) + "<input type='submit' value='Delete'/></form>";
}

// Takes finished HTML, since buttons and forms are wrapped here as well as text. Names have to be
// escaped by the caller.
std::string Cell(const std::string& html, bool red = false)
{
    return std::string(red ? "<td style='color:red;'>" : "<td>") + html + "</td>";
}

// Opens the table and writes its head only; whoever appends the rows also closes the table.
std::string HeaderRow(const std::vector<const char*>& columns)
{
    std::string html = "<table border='1'><tr>";
    for (const char* column : columns)
        html += std::string("<th>") + column + "</th>";
    return html + "</tr>";
}

// The result is already escaped for use in a cell, and an unknown name gives an empty cell.
// DeviceOptions asks for the raw name instead, because Selection does its own escaping.
std::string DeviceName(CServerAdminWebExtension* extension, int device)
{
    std::wstring name;
    if (!extension->GetLastDeviceName(device, name))
        return std::string();
    return mu::HTMLText(name);
}

// The first row of a list page whose last page ends with a new row.
int AddDisplayFrom(int rows)
{
    // With 19 rows the result is 0, and the added row completes the first page. With 45 rows it is
    // 45 - 19 = 26, so the page runs from row 26 to row 45, counted from 0, and row 45 is the new
    // one.
    return rows < PAGE_SIZE ? 0 : rows - (PAGE_SIZE - 1);
}

// "?from=<n>" of a list page to return to, when the request names one.
std::string ReturnFrom(const CURLParamsMap& parameters)
{
    // The position is called dispfrom on the edit and delete requests but from on the list page.
    // Passing it through Number lets only digits and a sign into the redirect URL, whatever text
    // was sent.
    bool present;
    std::string from = Param(parameters, "dispfrom", present);
    return present ? "?from=" + std::to_string(Number(from)) : std::string();
}

bool SaveAndReturn(CServerAdminWebExtension* extension, IWebServerExtContext* context, const std::string& url)
{
    // Callers change the table in memory before this runs, so the error page speaks of the
    // settings file alone; nothing here takes the change back.
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, NOT_SAVED);
    return WriteHTMLRedirectCode(context, 0, url);
}

// A selection that copies its choice into the form's field; options {value, text}, the one
// with the selected value chosen. Values and texts are escaped here.
std::string Selection(const char* field, const char* first, const std::vector<std::pair<std::string, std::string>>& options,
                      const std::string& selected)
{
    // The select element has no name, so the browser does not submit it; the value arrives through
    // the form's input called field, which has to exist. Since onchange runs only on a change,
    // that input has to start with the value shown as selected if an untouched form is to send it.
    // With field devid, picking device 17 writes 17 into the devid input.
    std::string html = std::string("<select onchange='this.form.elements[\"") + field + "\"].value=this.value'>";
    if (first)
        html += std::string("<option value=''>") + first + "</option>";
    // The comparison is made before escaping, so selected is passed raw. When nothing matches, no
    // option is marked and the browser shows the first one, which is the prompt if there is one.
    for (const auto& option : options)
        html += "<option value='" + mu::HTMLText(option.first) + "'" + (option.first == selected ? " selected" : "") +
                ">" + mu::HTMLText(option.second) + "</option>";
    return html + "</select>";
}

// There is no prompt here, so a level is shown from the start. The name serves as value and as
// text, and LevelFromName turns it back into a level when the form is posted.
std::string LevelSelection(const char* field, EDeviceAccessLevel selected)
{
    std::vector<std::pair<std::string, std::string>> options;
    for (const auto& row : LEVEL_DESCRIPTIONS)
        options.emplace_back(LevelName(row.m_eLevel), LevelName(row.m_eLevel));
    return Selection(field, nullptr, options, LevelName(selected));
}

// Names stay unescaped, because Selection escapes them. The loop ends at the first row that cannot
// be read, so a table that became shorter after the count was taken gives a shorter list.
std::vector<std::pair<std::string, std::string>> UserOptions(CAccessPermissionTables* tables)
{
    std::vector<std::pair<std::string, std::string>> options;
    int rows = tables->GetNumUserEntries();
    for (int i = 0; i < rows; ++i)
    {
        std::wstring name;
        if (!tables->GetUserEntry(i, name))
            break;
        std::string text;
        mu::ConvertString(name.data(), static_cast<int>(name.size()), text);
        options.emplace_back(text, text);
    }
    return options;
}

// Device 17 with the name Gate gives "[17] Gate"; without a name only the number in brackets and a
// blank remain.
std::string DeviceOptionText(int device, const std::wstring& name)
{
    std::string text;
    mu::ConvertString(name.data(), static_cast<int>(name.size()), text);
    return "[" + std::to_string(device) + "] " + text;
}

std::vector<std::pair<std::string, std::string>> DeviceOptions(CServerAdminWebExtension* extension,
                                                                CAccessPermissionTables* tables)
{
    std::vector<std::pair<std::string, std::string>> options;
    int rows = tables->GetNumDeviceEntries();
    for (int i = 0; i < rows; ++i)
    {
        int device;
        if (!tables->GetDeviceEntry(i, device))
            break;
        std::wstring name;
        // The result is not looked at: a device without a known name stays in the list with its
        // number alone, so that it can still be given a level.
        extension->GetLastDeviceName(device, name);
        options.emplace_back(std::to_string(device), DeviceOptionText(device, name));
    }
    return options;
}

// The connected devices (all, or those of the set) in ascending identifier, copied once.
std::vector<SConnectedDeviceEntry> CopyConnectedDevices(IAdministrationStatus* status, const CDeviceIDsSet* devices)
{
    std::vector<SConnectedDeviceEntry> rows;
    if (!status)
        return rows;
    // The first call passes no buffer and only asks for the count; the second fills a buffer of
    // that size. A null set means all connected devices, which is not the same as an empty set.
    int count = devices ? status->GetConnectedDevices(*devices, nullptr, 0) : status->GetAllConnectedDevices(nullptr, 0);
    if (count <= 0)
        return rows;
    rows.resize(static_cast<size_t>(count));
    int filled = devices ? status->GetConnectedDevices(*devices, rows.data(), count)
                         : status->GetAllConnectedDevices(rows.data(), count);
    // The second result may differ from the first, so it is kept between 0 and count. With a count
    // of 5, a result of 7 keeps five rows, 3 keeps three and -1 keeps none.
    rows.resize(static_cast<size_t>(std::min(std::max(filled, 0), count)));
    // A stable sort leaves entries with the same identifier in the order in which the status gave
    // them.
    std::stable_sort(rows.begin(), rows.end(), [](const SConnectedDeviceEntry& a, const SConnectedDeviceEntry& b) {
        return a.m_uiDeviceID < b.m_uiDeviceID;
    });
    return rows;
}

void AppendLevelDescriptions(std::string& html)
{
    html += "<h3>Access levels</h3><table border='1'><tr><th>Level</th><th>Allows</th></tr>";
    for (const auto& row : LEVEL_DESCRIPTIONS)
        html += "<tr><td>" + LevelName(row.m_eLevel) + "</td><td>" + row.m_pszText + "</td></tr>";
    html += "</table>";
}

// ---- Rows shared by the list pages and the search (first < 0: no "dispfrom") ----

std::string WithFrom(const std::string& url, int first)
{
    // A URL that has a query gets an ampersand: edit_user?name=ann with 20 becomes
    // edit_user?name=ann&dispfrom=20. Position 0, the first list page, still counts as given; only
    // a negative number leaves the parameter out.
    return first < 0 ? url : url + (url.find('?') == std::string::npos ? "?" : "&") + "dispfrom=" + std::to_string(first);
}

// The name is written in three ways for its three places: as HTML in the cell, URL-encoded in the
// edit link, and raw in the field list, which Hidden escapes. This table's rows are addressed by
// name, not by index.
void AppendUserRow(std::string& html, CServerAdminSessionContext* session, const std::wstring& name, int first)
{
    std::vector<std::pair<const char*, std::string>> fields;
    std::string text;
    mu::ConvertString(name.data(), static_cast<int>(name.size()), text);
    fields.emplace_back("name", text);
    if (first >= 0)
        fields.emplace_back("dispfrom", std::to_string(first));
    html += "<tr>" + Cell(mu::HTMLText(name)) +
            Cell(LinkButton("Edit", WithFrom("edit_user?name=" + mu::URLComponent(name), first))) +
            Cell(DeleteButton(session, "delete_user", fields)) + "</tr>";
}

// Rows of device passwords are addressed by the identifier. Neither button carries a list
// position, so an edit or a deletion returns to the plain devices page.
void AppendDeviceRow(std::string& html, CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                     int device)
{
    std::string id = std::to_string(device);
    html += "<tr>" + Cell(id) + Cell(DeviceName(extension, device)) +
            Cell(LinkButton("Edit", "edit_device?devid=" + id)) +
            Cell(DeleteButton(session, "delete_device", {{"devid", id}})) + "</tr>";
}

// The buttons name the row by its index, so the index passed in has to be the table's own and not
// the row's place on the page or among the search hits.
void AppendPublicLevelRow(std::string& html, CServerAdminWebExtension* extension,
                          CServerAdminSessionContext* session, int index, int device, EDeviceAccessLevel level)
{
    std::string row = std::to_string(index);
    html += "<tr>" + Cell(std::to_string(device)) + Cell(DeviceName(extension, device)) + Cell(LevelName(level)) +
            Cell(LinkButton("Edit", "edit_def_device_access?index=" + row)) +
            Cell(DeleteButton(session, "delete_def_device_access", {{"index", row}})) + "</tr>";
}

// The user name is shown but not sent: the index alone identifies the row, and the edit page reads
// the name back from the table.
void AppendUserDefaultRow(std::string& html, CServerAdminSessionContext* session, int index, const std::wstring& name,
                          EDeviceAccessLevel level)
{
    std::string row = std::to_string(index);
    html += "<tr>" + Cell(mu::HTMLText(name)) + Cell(LevelName(level)) +
            Cell(LinkButton("Edit", "edit_def_user_access?index=" + row)) +
            Cell(DeleteButton(session, "delete_def_user_access", {{"index", row}})) + "</tr>";
}

// The user is red without a password row, the device likewise.
void AppendUserDeviceRow(std::string& html, CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                         CAccessPermissionTables* tables, int index, const std::wstring& name, int device,
                         EDeviceAccessLevel level, int first)
{
    // Index 23 on a page that begins with row 20 gives the link
    // edit_user_device_access?index=23&dispfrom=20. The delete form carries the same two values as
    // hidden fields.
    std::string row = std::to_string(index);
    std::vector<std::pair<const char*, std::string>> fields{{"index", row}};
    if (first >= 0)
        fields.emplace_back("dispfrom", std::to_string(first));
    // The Find calls give a negative number when there is no such row. A level row whose user or
    // device has no password row is still listed and can be edited or deleted.
    html += "<tr>" + Cell(mu::HTMLText(name), tables->FindUserEntry(name) < 0) +
            Cell(std::to_string(device), tables->FindDeviceEntry(device) < 0) + Cell(DeviceName(extension, device)) +
            Cell(LevelName(level)) +
            Cell(LinkButton("Edit", WithFrom("edit_user_device_access?index=" + row, first))) +
            Cell(DeleteButton(session, "del_user_device_access", fields)) + "</tr>";
}

// Headings have to match, in number and order, the cells of the row functions: AppendUserRow
// writes three for the three here, AppendUserDeviceRow six for USER_DEVICE_COLUMNS. The list page
// and the search section of a table share them.
const std::vector<const char*> USER_COLUMNS = {"User Name", "Edit", "Delete"};
const std::vector<const char*> DEVICE_COLUMNS = {"Device ID", "Device Name", "Edit", "Delete"};
const std::vector<const char*> PUBLIC_LEVEL_COLUMNS = {"Device ID", "Device Name", "Default User Permission", "Edit",
                                                       "Delete"};
const std::vector<const char*> USER_DEFAULT_COLUMNS = {"User Name", "Default User Permission", "Edit", "Delete"};
const std::vector<const char*> USER_DEVICE_COLUMNS = {"User Name", "Device ID", "Device Name", "User Permission",
                                                      "Edit", "Delete"};

// The frame of a list page: heading, Main Menu, the Add button, then either the empty text or
// the paging block and the table's head; first and last give the rows of the page.
bool BeginList(std::string& html, const char* title, const char* addUrl, const std::string& addFrom, int rows,
               const char* emptyText, const CURLParamsMap& parameters, const char* pageUrl,
               const std::vector<const char*>& columns, int& first, int& last)
{
    html = Head(title, title, true);
    // Written before the row count is looked at, so that an empty table can get its first row.
    html += LinkButton("Add", addUrl + addFrom) + "<br/>";
    // On false no table is open and first and last are left as they were, so the caller only
    // finishes the page. On true the caller appends the rows and closes the table.
    if (rows <= 0)
    {
        html += std::string("<p>") + emptyText + "</p>";
        return false;
    }
    // Sets first and last for the caller's loop, which runs from first up to but not including
    // last.
    mu::AddHTMLPagingBlock(html, parameters, pageUrl, PAGE_SIZE, rows, first, last);
    html += HeaderRow(columns);
    return true;
}

// The flag is set only when the tables are absent: the error page has then been sent, and the
// handler returns the flag as its own result. When a pointer comes back, the flag keeps its
// initial value and the handler goes on.
CAccessPermissionTables* TablesOrError(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                                       bool& written)
{
    CAccessPermissionTables* tables = extension->GetAccessPermissionTablesPtr();
    if (!tables)
        written = WriteHTMLTextError(context, "Access tables are not available");
    return tables;
}

// ---- Deletions, from the query or from a posted form ----

bool DeleteUserPage(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                    const CURLParamsMap& parameters)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    bool present;
    std::string name = Param(parameters, "name", present);
    if (!present)
        return WriteHTMLTextError(context, "Missing user name");
    // When no row has the name, the error page is the whole reply and the settings file is not
    // written.
    if (!tables->RemoveUserEntryByName(Wide(name)))
        return WriteHTMLTextError(context, "User not found");
    return SaveAndReturn(extension, context, "users" + ReturnFrom(parameters));
}

// Works as DeleteUserPage does, with the identifier as key, and returns to the list without a
// position, since the device rows send none.
bool DeleteDevicePage(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                      const CURLParamsMap& parameters)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    bool present;
    std::string device = Param(parameters, "devid", present);
    if (!present)
        return WriteHTMLTextError(context, "Missing device identifier");
    if (!tables->RemoveDeviceEntryByID(Number(device)))
        return WriteHTMLTextError(context, "Failed to find device entry");
    return SaveAndReturn(extension, context, "devices");
}

// Removes the row of the "index" parameter with the table's remover.
template <class TRemove>
bool DeleteRowPage(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                   const CURLParamsMap& parameters, TRemove remove, const char* failure, const std::string& back)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    bool present;
    std::string index = Param(parameters, "index", present);
    if (!present)
        return WriteHTMLTextError(context, "Missing entry index");
    // The remover is passed in so that the parameter checks, the error pages and the saving are
    // written once for the three tables addressed by index. It returns false for a row it could
    // not remove, and failure is then the text of the page.
    if (!remove(tables, Number(index)))
        return WriteHTMLTextError(context, failure);
    return SaveAndReturn(extension, context, back);
}

// Both overloads of DeleteDefaultDeviceAccess end here, one with the query's parameters and the
// other with the posted form. The lambda only picks the table's remover.
bool DeletePublicLevelPage(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                           const CURLParamsMap& parameters)
{
    return DeleteRowPage(
        extension, context, parameters,
        [](CAccessPermissionTables* t, int i) { return t->RemoveDefaultDeviceAccessPermissionEntry(i); },
        "Failed to remove entry", "default_device_access");
}

bool DeleteUserDefaultPage(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                           const CURLParamsMap& parameters)
{
    return DeleteRowPage(
        extension, context, parameters,
        [](CAccessPermissionTables* t, int i) { return t->RemoveDefaultUserAccessPermissionEntry(i); },
        "Failed to remove entry", "default_user_access");
}

// Unlike the other two tables addressed by index, this one goes back to the list page the deletion
// came from: dispfrom 20 gives user_device_access?from=20.
bool DeleteUserDevicePage(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                          const CURLParamsMap& parameters)
{
    return DeleteRowPage(
        extension, context, parameters,
        [](CAccessPermissionTables* t, int i) { return t->RemoveUserDeviceAccessPermissionEntry(i); },
        "Failed to remove user device access entry", "user_device_access" + ReturnFrom(parameters));
}

} // namespace

// The pointer leads to a constant text that lasts for the whole run, so the caller must not free
// it. A level outside the table gives an empty text, never null.
const char* GetDeviceAccessLevelDescription(EDeviceAccessLevel level)
{
    for (const auto& row : LEVEL_DESCRIPTIONS)
        if (row.m_eLevel == level)
            return row.m_pszText;
    return "";
}

void AppendAccessTablesWarning(CServerAdminWebExtension* extension, std::string& html)
{
    CAccessPermissionTables* tables = extension->GetAccessPermissionTablesPtr();
    // The page stays as it was when the tables are absent or do not admit everyone as
    // administrator, so callers can call this without a test of their own.
    if (!tables || !tables->AdmitsAnyUserAsAdministrator())
        return;
    html += "<p id='access-warning' style='color: red'>Warning: any user name and password is admitted, with "
            "administrative rights on every device that no row covers. Add the users, then lower the "
            "<a href='default_user_device_access_form'>Default Access</a> or stop admitting unlisted users.</p>";
}

// ---- Table-wide settings ----

bool DefaultUserDeviceAccessForm(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                                 IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    std::string html = Head("Set Default User Device Access", "Set Default User Device Access", true);
    // The selection shows the current default level, but the hidden field beside it starts empty,
    // whereas the forms for single rows start it with the row's level.
    html += "<form method='post' action='set_default_user_device_access'>" + Hidden("def_user_dev_access_level", "") +
            TokenField(session) + "<table><tr><td>Default Device Access Level:</td><td>" +
            LevelSelection("def_user_dev_access_level", tables->GetDefaultAccessLevel()) +
            "</td></tr><tr><td>Allow Unlisted Users</td><td><input type='checkbox' name='allow_unlisted_users'" +
            (tables->AreUnlistedUsersAllowed() ? " checked" : "") +
            "/></td></tr><tr><td>Allow Unlisted Devices</td><td><input type='checkbox' "
            "name='allow_unlisted_devices'" +
            (tables->AreUnlistedDevicesAllowed() ? " checked" : "") +
            "/></td></tr></table><input type='submit' value='Apply'/></form>";
    AppendLevelDescriptions(html);
    return WritePage(context, html);
}

bool SetDefaultUserDeviceAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                                IWebServerExtContext* context, const std::string&, const CURLParamsMap&,
                                const void* body, int length)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    CURLParamsMap form = Form(body, length);
    bool present;
    EDeviceAccessLevel level;
    std::string name = Param(form, "def_user_dev_access_level", present);
    // Only a chosen level changes it: the field is empty until the selection changes.
    if (present && LevelFromName(name, level))
        tables->SetDefaultAccessLevel(level);
    // A browser sends a checked box that has no value of its own as "on" and leaves an unchecked
    // one out, so an absent field means off. A post without either field switches both permissions
    // off.
    tables->AllowUnlistedUsers(Param(form, "allow_unlisted_users", present) == "on");
    tables->AllowUnlistedDevices(Param(form, "allow_unlisted_devices", present) == "on");
    return SaveAndReturn(extension, context, "main_menu");
}

// ---- Users ----

bool Users(CServerAdminWebExtension* extension, CServerAdminSessionContext* session, IWebServerExtContext* context,
           const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    int rows = tables->GetNumUserEntries();
    std::string html;
    int first = 0;
    int last = 0;
    // The Add link carries the position at which the new row will be seen. With 45 users it is
    // edit_user?dispfrom=26; the form hands 26 on to SetUser, which returns to users?from=26.
    if (BeginList(html, "Users", "edit_user", "?dispfrom=" + std::to_string(AddDisplayFrom(rows)), rows,
                  "No user entries found.", parameters, "users", USER_COLUMNS, first, last))
    {
        for (int i = first; i < last; ++i)
        {
            std::wstring name;
            // Leaving the loop instead of failing still closes the table and sends the rows
            // gathered so far.
            if (!tables->GetUserEntry(i, name))
                break;
            // The page's first row is passed, not i, so that the buttons lead back to this same
            // page.
            AppendUserRow(html, session, name, first);
        }
        html += "</table>";
    }
    return WritePage(context, html);
}

bool EditUser(CServerAdminWebExtension* extension, CServerAdminSessionContext* session, IWebServerExtContext* context,
              const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    bool named;
    std::string name = Param(parameters, "name", named);
    bool fromGiven;
    std::string from = Param(parameters, "dispfrom", fromGiven);
    bool keepsClear = false;
    if (named)
    {
        std::wstring clear;
        // The box is ticked when the user has a row and its password can be read back, which is
        // how a kept clear text shows. Only the answer is wanted; the password does not go into
        // the page.
        keepsClear = tables->FindUserEntry(Wide(name)) >= 0 && tables->GetUserPassword(Wide(name), clear);
        // The copy has served its purpose with the test above, so its characters are overwritten
        // with zeros before the string is released.
        clear.assign(clear.size(), L'\0');
    }
    std::string html = Head("Edit User Details", "Edit User Details", false);
    // One form serves new and existing users. The password fields come up blank and SetUser
    // refuses an empty password, so even changing the clear-text box alone needs the password
    // typed again. Without a dispfrom, as on a link from the search, the form sends 0.
    html += "<form method='post' action='set_user'>" + Hidden("dispfrom", std::to_string(fromGiven ? Number(from) : 0)) +
            TokenField(session) + "<table><tr><td>User name:</td><td><input type='text' name='username' value='" +
            mu::HTMLText(name) +
            "'/></td></tr><tr><td>New password:</td><td><input type='password' name='newpass1' "
            "autocomplete='new-password'/></td></tr><tr><td>Retype new password:</td><td><input type='password' "
            "name='newpass2' autocomplete='new-password'/></td></tr><tr><td>Keep clear text</td><td><input "
            "type='checkbox' name='save_text'" +
            (keepsClear ? " checked" : "") + "/></td></tr></table><input type='submit' value='Apply'/></form>";
    return WritePage(context, html);
}

bool SetUser(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
             const std::string&, const CURLParamsMap&, const void* body, int length)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    CURLParamsMap form = Form(body, length);
    bool present;
    std::wstring name = Wide(Param(form, "username", present));
    if (!present)
        return WriteHTMLTextError(context, "Missing username");
    bool first;
    bool second;
    // Kept as it was sent, because the UTF-8 check below has to see the original bytes and not the
    // converted password.
    const std::string given = Param(form, "newpass1", first);
    std::wstring password = Wide(given);
    std::wstring again = Wide(Param(form, "newpass2", second));
    if (!first || !second)
        return WriteHTMLTextError(context, "Missing new password");
    if (!mu::IsWholeUTF8Text(given))
        return WriteHTMLTextError(context, "New password may hold only UTF-8 text");
    // Trimming comes before the comparison and the empty tests: a blank before one password and
    // after the other does not make them differ, and a name or password of blanks alone counts as
    // empty. The stored values are the trimmed ones.
    mu::TrimSideWhiteSpaces(name);
    mu::TrimSideWhiteSpaces(password);
    mu::TrimSideWhiteSpaces(again);
    if (password != again)
        return WriteHTMLTextError(context, "New passwords do not match");
    if (name.empty())
        return WriteHTMLTextError(context, "Use name may not be empty");
    if (password.empty())
        return WriteHTMLTextError(context, "New password may not be empty");
    bool keepClear = Param(form, "save_text", present) == "on";
    // The name is the key, so posting another name than the one the form came up with addresses
    // another row. A negative result means failure.
    if (tables->SetUserEntryByName(name, password, keepClear) < 0)
        return WriteHTMLTextError(context, "Failed to set user entry");
    return SaveAndReturn(extension, context, "users" + ReturnFrom(form));
}

// Two overloads share the name. This one has the signature of PFN_GetRequestHandler and reads the
// query; the other has that of PFN_PostRequestHandler and reads the body. The pointer type of a
// route entry decides which of them is meant.
bool DeleteUser(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                const std::string&, const CURLParamsMap& parameters, bool)
{
    return DeleteUserPage(extension, context, parameters);
}

// Parses the body so that both ways end in DeleteUserPage; parameters of the query are ignored
// here.
bool DeleteUser(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                const std::string&, const CURLParamsMap&, const void* body, int length)
{
    return DeleteUserPage(extension, context, Form(body, length));
}

// ---- Device passwords ----

bool Devices(CServerAdminWebExtension* extension, CServerAdminSessionContext* session, IWebServerExtContext* context,
             const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    int rows = tables->GetNumDeviceEntries();
    std::string html;
    int first = 0;
    int last = 0;
    // The Add link has no position here, so a new device returns to the plain list, unlike a new
    // user.
    if (BeginList(html, "Devices", "edit_device", "", rows, "No device entries found.", parameters, "devices",
                  DEVICE_COLUMNS, first, last))
    {
        for (int i = first; i < last; ++i)
        {
            int device;
            if (!tables->GetDeviceEntry(i, device))
                break;
            AppendDeviceRow(html, extension, session, device);
        }
        html += "</table>";
    }
    return WritePage(context, html);
}

bool EditDevice(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    bool present;
    std::string device = Param(parameters, "devid", present);
    std::string html = Head("Edit Device Details", "Edit Device Details", false);
    // The identifier is a visible text input, so a device that is not connected can be typed in.
    // The selection further down only writes its choice into this input.
    html += "<form method='post' action='set_device'>" + TokenField(session) +
            "<table><tr><td>Device ID:</td><td><input type='text' name='devid' value='" + mu::HTMLText(device) +
            "'/>";
    // The connected devices without a password row (or the one asked for) to choose from.
    std::vector<std::pair<std::string, std::string>> online;
    for (const SConnectedDeviceEntry& row : CopyConnectedDevices(extension->GetAdministrationStatus(), nullptr))
    {
        int id = static_cast<int>(row.m_uiDeviceID);
        // The flag is tested first because the text means nothing without it. A connected device
        // that already has a password row is left out unless it is the one being edited.
        if ((present && id == Number(device)) || tables->FindDeviceEntry(id) < 0)
            online.emplace_back(std::to_string(id), DeviceOptionText(id, row.m_wsDeviceName));
    }
    // Without a device to offer there is no selection. It starts on its prompt even when an
    // identifier was given, so the input keeps its value until something is picked.
    if (!online.empty())
        html += " " + Selection("devid", "Select Online Device", online, "");
    html += "</td></tr><tr><td>New password:</td><td><input type='password' name='newpass1' "
            "autocomplete='new-password'/></td></tr><tr><td>Retype new password:</td><td><input type='password' "
            "name='newpass2' autocomplete='new-password'/></td></tr></table><input type='submit' "
            "value='Apply'/></form>";
    return WritePage(context, html);
}

bool SetDevice(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
               const std::string&, const CURLParamsMap&, const void* body, int length)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    CURLParamsMap form = Form(body, length);
    bool present;
    std::string device = Param(form, "devid", present);
    if (!present)
        return WriteHTMLTextError(context, "Missing device identifier");
    bool first;
    bool second;
    std::wstring password = Wide(Param(form, "newpass1", first));
    std::wstring again = Wide(Param(form, "newpass2", second));
    if (!first || !second)
        return WriteHTMLTextError(context, "Missing new password");
    // Trimmed before the comparison, as in SetUser, so that blanks at the ends do not count as a
    // difference.
    mu::TrimSideWhiteSpaces(password);
    mu::TrimSideWhiteSpaces(again);
    if (password != again)
        return WriteHTMLTextError(context, "New passwords do not match");
    int id = Number(device);
    // A text that is not a number gives 0 and ends here together with 0 itself and negative
    // numbers, before the table is touched.
    if (id <= 0)
        return WriteHTMLTextError(context, "Invalid device identifier");
    if (tables->SetDeviceEntryByID(id, password) < 0)
        return WriteHTMLTextError(context, "Failed to set device entry");
    return SaveAndReturn(extension, context, "devices");
}

bool DeleteDevice(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                  const std::string&, const CURLParamsMap& parameters, bool)
{
    return DeleteDevicePage(extension, context, parameters);
}

bool DeleteDevice(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                  const std::string&, const CURLParamsMap&, const void* body, int length)
{
    return DeleteDevicePage(extension, context, Form(body, length));
}

// ---- Device public levels ----

bool DefaultDeviceAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                         IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    int rows = tables->GetNumDefaultDeviceAccessPermissionEntries();
    std::string html;
    int first = 0;
    int last = 0;
    if (BeginList(html, "Default Devices Access", "edit_def_device_access", "", rows,
                  "No default device access entries found.", parameters, "default_device_access",
                  PUBLIC_LEVEL_COLUMNS, first, last))
    {
        for (int i = first; i < last; ++i)
        {
            int device;
            EDeviceAccessLevel level;
            if (!tables->GetDefaultDeviceAccessPermissionEntry(i, device, level))
                break;
            // The loop counter runs over positions in the table and not on the page, so it can
            // serve as the index in the buttons.
            AppendPublicLevelRow(html, extension, session, i, device, level);
        }
        html += "</table>";
    }
    // Stands outside the block above, so the levels are explained even when the list is empty.
    AppendLevelDescriptions(html);
    return WritePage(context, html);
}

bool EditDefaultDeviceAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                             IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    bool indexed;
    std::string index = Param(parameters, "index", indexed);
    // These values describe a new row; they remain when the request names no index.
    int device = 0;
    EDeviceAccessLevel level = EDAL_LEVEL_UNDEFINED;
    // An index that leads to no row ends with an error page, so the form below never shows a row
    // that was asked for but not found.
    if (indexed && !tables->GetDefaultDeviceAccessPermissionEntry(Number(index), device, level))
        return WriteHTMLTextError(context, "Failed to find default device access entry");
    std::string html = Head("Set Default Device Access", "Set Default User Device Access", true);
    // For an existing row the hidden fields repeat what is stored, so Apply without a change
    // writes the same row again. For a new row the hidden level is the undefined one, which the
    // setter refuses, so a level has to be picked first.
    html += "<form method='post' action='set_default_device_access_level'>" +
            Hidden("def_user_access_level", LevelName(level)) + Hidden("index", indexed ? index : "") +
            Hidden("devid", indexed ? std::to_string(device) : "") + TokenField(session) +
            "<table><tr><td>Device ID</td><td>" +
            Selection("devid", "Select Device", DeviceOptions(extension, tables), indexed ? std::to_string(device) : "") +
            "</td></tr><tr><td>Default Device Access Level:</td><td>" + LevelSelection("def_user_access_level", level) +
            "</td></tr></table><input type='submit' value='Apply'/></form>";
    AppendLevelDescriptions(html);
    return WritePage(context, html);
}

bool SetDefaultDeviceAccessLevel(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                                 IWebServerExtContext* context, const std::string&, const CURLParamsMap&,
                                 const void* body, int length)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    CURLParamsMap form = Form(body, length);
    bool present;
    std::string device = Param(form, "devid", present);
    if (!present)
        return WriteHTMLTextError(context, "Missing device identifier");
    int id = Number(device);
    // The prompt of the device selection has an empty value, which Number turns into 0, so a form
    // on which no device was chosen ends here.
    if (id <= 0)
        return WriteHTMLTextError(context, "Invalid device identifier");
    std::string name = Param(form, "def_user_access_level", present);
    if (!present)
        return WriteHTMLTextError(context, "Missing user access level");
    EDeviceAccessLevel level;
    // The undefined level is tested apart from unknown names because it is a member of the
    // enumeration, yet may not stand in a row. It arrives when nothing was picked for a new row.
    if (!LevelFromName(name, level) || level == EDAL_LEVEL_UNDEFINED)
        return WriteHTMLTextError(context, "Invalid user access level");
    std::string index = Param(form, "index", present);
    // The form sends index in either case, empty for a new row, so the text has to be tested and
    // not only its presence. Setting a row reports with a bool, while adding gives a number that
    // is negative on failure; the comparison with 0 belongs to the second call alone.
    bool set = present && !index.empty() ? tables->SetDefaultDeviceAccessPermissionEntry(Number(index), id, level)
                                         : tables->AddDefaultDeviceAccessPermissionEntry(id, level) >= 0;
    if (!set)
        return WriteHTMLTextError(context, "Failed to set default device access entry");
    return SaveAndReturn(extension, context, "default_device_access");
}

bool DeleteDefaultDeviceAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                               IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters,
                               bool)
{
    return DeletePublicLevelPage(extension, context, parameters);
}

// The posted form is what the Delete button sends; the index in it is the table position that the
// list or the search wrote into the button's form.
bool DeleteDefaultDeviceAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                               IWebServerExtContext* context, const std::string&, const CURLParamsMap&,
                               const void* body, int length)
{
    return DeletePublicLevelPage(extension, context, Form(body, length));
}

// ---- User default levels ----

bool DefaultUserAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                       IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    int rows = tables->GetNumDefaultUserAccessPermissionEntries();
    std::string html;
    int first = 0;
    int last = 0;
    // Paged like the user list, but neither the Add link nor the row buttons carry a position, so
    // a change returns to the plain list.
    if (BeginList(html, "Default User Access", "edit_def_user_access", "", rows,
                  "No default user access entries found.", parameters, "default_user_access", USER_DEFAULT_COLUMNS,
                  first, last))
    {
        for (int i = first; i < last; ++i)
        {
            std::wstring name;
            EDeviceAccessLevel level;
            if (!tables->GetDefaultUserAccessPermissionEntry(i, name, level))
                break;
            AppendUserDefaultRow(html, session, i, name, level);
        }
        html += "</table>";
    }
    AppendLevelDescriptions(html);
    return WritePage(context, html);
}

bool EditDefaultUserAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                           IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    bool indexed;
    std::string index = Param(parameters, "index", indexed);
    std::wstring user;
    EDeviceAccessLevel level = EDAL_LEVEL_UNDEFINED;
    if (indexed && !tables->GetDefaultUserAccessPermissionEntry(Number(index), user, level))
        return WriteHTMLTextError(context, "Failed to find default user access entry");
    std::string name;
    // Converted once, because the hidden field, the options and the comparison in Selection all
    // work on narrow text. For a new row the name is empty and the selection shows its prompt.
    mu::ConvertString(user.data(), static_cast<int>(user.size()), name);
    std::string html = Head("Set Default User Access", "Set Default User Device Access", true);
    // If the user of the row is no longer in the user table, no option matches and the prompt is
    // shown. The hidden username still holds the stored name, so Apply keeps it unless another
    // user is picked.
    html += "<form method='post' action='set_default_user_access_level'>" +
            Hidden("def_user_access_level", LevelName(level)) + Hidden("index", indexed ? index : "") +
            Hidden("username", name) + TokenField(session) + "<table><tr><td>User Name:</td><td>" +
            Selection("username", "Select User", UserOptions(tables), name) +
            "</td></tr><tr><td>Default Device Access Level:</td><td>" + LevelSelection("def_user_access_level", level) +
            "</td></tr></table><input type='submit' value='Apply'/></form>";
    AppendLevelDescriptions(html);
    return WritePage(context, html);
}

bool SetDefaultUserAccessLevel(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                               IWebServerExtContext* context, const std::string&, const CURLParamsMap&,
                               const void* body, int length)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    CURLParamsMap form = Form(body, length);
    bool present;
    std::wstring name = Wide(Param(form, "username", present));
    if (!present)
        return WriteHTMLTextError(context, "Missing user name");
    std::string levelName = Param(form, "def_user_access_level", present);
    if (!present)
        return WriteHTMLTextError(context, "Missing user access level");
    // SetUser trims the names it stores, so the blanks are dropped here as well to let the two
    // names match.
    mu::TrimSideWhiteSpaces(name);
    EDeviceAccessLevel level;
    if (!LevelFromName(levelName, level) || level == EDAL_LEVEL_UNDEFINED)
        return WriteHTMLTextError(context, "Invalid user access level");
    std::string index = Param(form, "index", present);
    // With index 4 the row at position 4 gets this name and level; with an empty index a row is
    // added.
    bool set = present && !index.empty() ? tables->SetDefaultUserAccessPermissionEntry(Number(index), name, level)
                                         : tables->AddDefaultUserAccessPermissionEntry(name, level) >= 0;
    if (!set)
        return WriteHTMLTextError(context, "Failed to set default user access entry");
    return SaveAndReturn(extension, context, "default_user_access");
}

// Serves the deletion by query; its counterpart below does the same for a posted form, and both
// share DeleteUserDefaultPage.
bool DeleteDefaultUserAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                             IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    return DeleteUserDefaultPage(extension, context, parameters);
}

bool DeleteDefaultUserAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                             IWebServerExtContext* context, const std::string&, const CURLParamsMap&,
                             const void* body, int length)
{
    return DeleteUserDefaultPage(extension, context, Form(body, length));
}

// ---- User-device levels ----

bool UserDeviceAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    int rows = tables->GetNumUserDeviceAccessPermissionEntries();
    std::string html;
    int first = 0;
    int last = 0;
    // The Add link carries a position, as on the user list: with 7 rows it is dispfrom=0, with 30
    // rows it is 30 - 19, so dispfrom=11.
    if (BeginList(html, "User Devices Access", "edit_user_device_access",
                  "?dispfrom=" + std::to_string(AddDisplayFrom(rows)), rows, "No user device access entries found.",
                  parameters, "user_device_access", USER_DEVICE_COLUMNS, first, last))
    {
        for (int i = first; i < last; ++i)
        {
            std::wstring name;
            int device;
            EDeviceAccessLevel level;
            // A row that cannot be read is passed over and the loop goes on, so the rows after it
            // are still listed.
            if (!tables->GetUserDeviceAccessPermissionEntry(i, name, device, level))
                continue;
            AppendUserDeviceRow(html, extension, session, tables, i, name, device, level, first);
        }
        html += "</table>";
    }
    AppendLevelDescriptions(html);
    return WritePage(context, html);
}

bool EditUserDeviceAccess(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                          IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    bool indexed;
    std::string index = Param(parameters, "index", indexed);
    std::wstring user;
    int device = 0;
    EDeviceAccessLevel level = EDAL_LEVEL_UNDEFINED;
    if (indexed && !tables->GetUserDeviceAccessPermissionEntry(Number(index), user, device, level))
        return WriteHTMLTextError(context, "User device access entry not found");
    std::string name;
    mu::ConvertString(user.data(), static_cast<int>(user.size()), name);
    bool fromGiven;
    std::string from = Param(parameters, "dispfrom", fromGiven);
    // Used for the hidden field and for the choice of the selected option. It stays empty for a
    // new row, so that the prompt is shown and not a device 0.
    std::string deviceText = indexed ? std::to_string(device) : std::string();
    std::string html = Head("Set User Device Access", "Set User Device Access", true);
    // The position goes into the form only when the request had one, so after an edit that began
    // in the search results the setter returns to user_device_access without a position.
    html += "<form method='post' action='set_user_device_access_level'>" +
            Hidden("user_access_level", LevelName(level)) +
            (fromGiven ? Hidden("dispfrom", std::to_string(Number(from))) : std::string()) +
            Hidden("index", indexed ? index : "") + Hidden("username", name) + Hidden("devid", deviceText) +
            TokenField(session) + "<table><tr><td>User Name:</td><td>" +
            Selection("username", "Select User", UserOptions(tables), name) + "</td></tr><tr><td>Device ID:</td><td>" +
            Selection("devid", "Select Device", DeviceOptions(extension, tables), deviceText) +
            "</td></tr><tr><td>Default Device Access Level:</td><td>" + LevelSelection("user_access_level", level) +
            "</td></tr></table><input type='submit' value='Apply'/></form>";
    AppendLevelDescriptions(html);
    return WritePage(context, html);
}

bool SetUserDeviceAccessLevel(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                              IWebServerExtContext* context, const std::string&, const CURLParamsMap&,
                              const void* body, int length)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    CURLParamsMap form = Form(body, length);
    bool present;
    std::wstring name = Wide(Param(form, "username", present));
    if (!present)
        return WriteHTMLTextError(context, "Missing user name");
    // The name is trimmed before the empty test, so blanks alone are refused just as the empty
    // value of the prompt is.
    mu::TrimSideWhiteSpaces(name);
    if (name.empty())
        return WriteHTMLTextError(context, "Empty user name");
    std::string device = Param(form, "devid", present);
    if (!present)
        return WriteHTMLTextError(context, "Missing device identifier");
    int id = Number(device);
    if (id < 1)
        return WriteHTMLTextError(context, "Invalid device identifier");
    std::string levelName = Param(form, "user_access_level", present);
    if (!present)
        return WriteHTMLTextError(context, "Missing user access level");
    EDeviceAccessLevel level;
    // The comparison may come only after LevelFromName has accepted the name, since the variable
    // has no value before that.
    if (!LevelFromName(levelName, level) || level == EDAL_LEVEL_UNDEFINED)
        return WriteHTMLTextError(context, "Invalid user access level");
    std::string index = Param(form, "index", present);
    // With an index, the name, device and level of that row are all sent to the table, so an edit
    // can move the row to another user or device.
    bool set = present && !index.empty() ? tables->SetUserDeviceAccessPermissionEntry(Number(index), name, id, level)
                                         : tables->AddUserDeviceAccessPermissionEntry(name, id, level) >= 0;
    if (!set)
        return WriteHTMLTextError(context, "Failed to set user device access entry");
    // The position is taken from the posted form, where the edit page put it, since this handler
    // does not look at the query.
    return SaveAndReturn(extension, context, "user_device_access" + ReturnFrom(form));
}

bool DeleteUserDeviceAccessEntry(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                                 IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters,
                                 bool)
{
    return DeleteUserDevicePage(extension, context, parameters);
}

// The Delete buttons post to this variant; a dispfrom among the posted fields decides which page
// of the list follows.
bool DeleteUserDeviceAccessEntry(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                                 IWebServerExtContext* context, const std::string&, const CURLParamsMap&,
                                 const void* body, int length)
{
    return DeleteUserDevicePage(extension, context, Form(body, length));
}

// ---- Search ----

bool Search(CServerAdminWebExtension* extension, CServerAdminSessionContext* session, IWebServerExtContext* context,
            const std::string&, const CURLParamsMap& parameters, bool)
{
    bool written = false;
    CAccessPermissionTables* tables = TablesOrError(extension, context, written);
    if (!tables)
        return written;
    bool present;
    std::string sent = Param(parameters, "text", present);
    std::wstring text = Wide(sent);
    // Tested before trimming: a missing or empty text is an error, while a text of blanks gets a
    // results page saying that nothing was found.
    if (text.empty())
        return WriteHTMLTextError(context, "Missing text to search");
    std::string html = Head("Search Results", "Search Results", false);
    // The form uses the get method because a search changes nothing, and it comes up with the text
    // as it was sent, blanks included.
    html += "<div style='text-align: center'><form action='search' method='get'><input type='text' name='text' "
            "value='" +
            mu::HTMLText(sent) +
            "'/> <input type='submit' value='Search'/></form></div><a href='main_menu'>Main Menu</a><br/>";
    mu::TrimSideWhiteSpaces(text);
    bool found = false;
    if (!text.empty())
    {
        CDeviceIDsSet devices;
        // Runs before the table search because its set is used twice: FindEntries gets it along
        // with the text, and the connected devices are chosen from it further down.
        extension->SearchDevices(text, devices);
        CAccessPermissionTables::CIndexesSet users, devicePasswords, publicLevels, userDefaults, userDevices;
        // Fills a set of row indexes for each of the five tables. The loops below read each row by
        // its index and leave out one that can no longer be read.
        tables->FindEntries(text, devices, users, devicePasswords, publicLevels, userDefaults, userDevices);
        // Leaves out a table without hits, heading included, and otherwise notes in found that the
        // page has something to show. It works by reference on html and found of this function.
        auto section = [&](const char* title, const std::vector<const char*>& columns, const std::string& rows) {
            if (rows.empty())
                return;
            found = true;
            html += std::string("<h2>") + title + "</h2>" + HeaderRow(columns) + rows + "</table><br/>";
        };
        std::string rows;
        for (int i : users)
        {
            std::wstring name;
            // The -1 leaves dispfrom out, as a hit has no list page to go back to; a deletion from
            // here ends on the plain users list.
            if (tables->GetUserEntry(i, name))
                AppendUserRow(rows, session, name, -1);
        }
        section("Users", USER_COLUMNS, rows);
        // One string gathers the rows of every table in turn. Without this the next section would
        // begin with the rows of the last one.
        rows.clear();
        for (int i : devicePasswords)
        {
            int device;
            if (tables->GetDeviceEntry(i, device))
                AppendDeviceRow(rows, extension, session, device);
        }
        section("Devices", DEVICE_COLUMNS, rows);
        rows.clear();
        for (int i : publicLevels)
        {
            int device;
            EDeviceAccessLevel level;
            // The index comes from the table and not from the order of the hits, so the buttons
            // act on the right row although the rows between are not shown.
            if (tables->GetDefaultDeviceAccessPermissionEntry(i, device, level))
                AppendPublicLevelRow(rows, extension, session, i, device, level);
        }
        section("Default Device Access", PUBLIC_LEVEL_COLUMNS, rows);
        rows.clear();
        for (int i : userDefaults)
        {
            std::wstring name;
            EDeviceAccessLevel level;
            if (tables->GetDefaultUserAccessPermissionEntry(i, name, level))
                AppendUserDefaultRow(rows, session, i, name, level);
        }
        section("Default User Access", USER_DEFAULT_COLUMNS, rows);
        rows.clear();
        for (int i : userDevices)
        {
            std::wstring name;
            int device;
            EDeviceAccessLevel level;
            // Passes the tables as well, so that a user or device without a password row is marked
            // here as on the list page.
            if (tables->GetUserDeviceAccessPermissionEntry(i, name, device, level))
                AppendUserDeviceRow(rows, extension, session, tables, i, name, device, level, -1);
        }
        section("User Device Access", USER_DEVICE_COLUMNS, rows);

        IAdministrationStatus* status = extension->GetAdministrationStatus();
        std::vector<SConnectedDeviceEntry> connected;
        // With no device found the status is not asked. The address of the set is passed because a
        // null pointer would bring every connected device.
        if (!devices.empty())
            connected = CopyConnectedDevices(status, &devices);
        if (!connected.empty())
        {
            found = true;
            html += "<h2>Connected Devices</h2>" + ConnectedDevicesTableHead();
            for (const SConnectedDeviceEntry& row : connected)
            {
                html += "<tr>";
                // The cells come from the same source as the table head, so the columns agree;
                // only the row tags are written here.
                AppendConnectedDeviceCells(status, row, html);
                html += "</tr>";
            }
            html += "</table><br/>";
        }
        // Connected users are searched by the text itself, not by the set of devices. The first
        // call only counts; without a status the count is 0 and the section is left out.
        int count = status ? status->SearchConnectedUsers(text, nullptr, 0) : 0;
        // A negative count is raised to 0 first, since converted to an unsigned size it would
        // become a huge number.
        std::vector<SConnectedUserEntry> people(static_cast<size_t>(std::max(count, 0)));
        if (count > 0)
        {
            int filled = status->SearchConnectedUsers(text, people.data(), count);
            // Drops the entries the second call did not fill, so that no blank rows are shown when
            // fewer users match than were counted.
            people.resize(static_cast<size_t>(std::min(std::max(filled, 0), count)));
        }
        if (!people.empty())
        {
            found = true;
            html += "<h2>Connected Users</h2>" + ConnectedUsersTableHead();
            for (const SConnectedUserEntry& row : people)
            {
                html += "<tr>";
                AppendConnectedUserCells(row, html);
                html += "</tr>";
            }
            html += "</table><br/>";
        }
    }
    // After a text of blanks the search was skipped and found is still false, so the second
    // wording is used.
    html += std::string("<p>") + (found ? "End of search results for text: " : "No results were found for text: ") +
            mu::HTMLText(sent) + "</p>";
    return WritePage(context, html);
}

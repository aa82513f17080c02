/*
 * Builds the web pages on which an administrator or a user lists, edits and removes the sleep
 * schedules of devices, and handles the forms those pages post. A GET handler assembles its HTML
 * in a string from the sleep map and the hub's data; a POST handler reads the form, checks the
 * device and permission, changes the entry and redirects to the list. The edit form and
 * SetDeviceSleepAction share field names, action numbers and units in minutes, so a change to one
 * needs the same change in the other. Each page has an overload taking a user name, which does the
 * work, and one taking a session, which calls it with an empty name to mean the administrator.
 */
#include "ServerAdminWebExtension/ServerAdminSleepPages.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Data/HTMLEscapes.h"
#include "Hub/IAdministrationStatus.h"
#include "Hub/IUserRegistries.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SleepableDevicesMap.h"

namespace
{

const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
const int ROWS_PER_PAGE = 20;
const char LIST_PAGE[] = "sleep_management";
const char EDIT_PAGE[] = "edit_device_sleep";
const char REMOVE_PAGE[] = "cancel_device_sleep";
const char EDIT_TITLE[] = "Edit Device Sleep Action";

// The controls of the form's action rows, each enabled only while its action type is chosen.
struct SSleepControlBoxEntry
{
    // The action type that enables this control; choosing a different type disables it.
    int m_iActionType;
    // Must equal the id attribute that EditDeviceSleep gives the control. The script calls
    // getElementById with it, and an id not found there would stop the script before the remaining
    // controls are set.
    const char* m_pszControlID;
};

const SSleepControlBoxEntry s_vscbeSleepControls[] = {
    {SMAT_REPEATING, "repeat_value"}, {SMAT_REPEATING, "repeat_unit"},   {SMAT_DAILY, "repeat_hour"},
    {SMAT_DAILY, "repeat_minute"},    {SMAT_TEMPORARY, "until_year"},    {SMAT_TEMPORARY, "until_month"},
    {SMAT_TEMPORARY, "until_day"},    {SMAT_TEMPORARY, "until_hour"},    {SMAT_TEMPORARY, "until_minute"},
};

// Ordered from the smallest factor to the largest, because GetMultiplicationFields searches from
// the end for the largest fitting unit. The form posts the factor itself as repeat_unit, so
// SetDeviceSleepAction gets minutes by plain multiplication, without this table.
const STimeUnitsEntry s_vtueSleepingTimeUnits[] = {
    {1, "minutes"},
    {60, "hours"},
    {1440, "days"},
    {10080, "weeks"},
};
const int NUM_TIME_UNITS = static_cast<int>(sizeof(s_vtueSleepingTimeUnits) / sizeof(s_vtueSleepingTimeUnits[0]));
// Index of "days" in s_vtueSleepingTimeUnits; it has to follow if rows are inserted before that
// one.
const int DAYS_UNIT = 2;

std::string Utf8(const std::wstring& text)
{
    return mu::WideStringToNarrow(text);
}

// Puts both texts into the markup unchanged, so a caller must escape them first. Device names go
// through mu::HTMLText, while the numbers and fixed labels need no escaping.
std::string Option(const std::string& value, const std::string& labelHTML, bool selected)
{
    return "<option value='" + value + "'" + (selected ? " selected='true'" : "") + ">" + labelHTML + "</option>";
}

std::string TwoDigits(int value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%02d", value);
    return text;
}

// The options first, first + step, ... up to last; the selected one as given.
std::string NumberOptions(int first, int last, int step, int selected, bool twoDigits)
{
    // The step must be above zero or the loop would not end. A selected value that is not among
    // the steps marks no option, and a browser then preselects the first one; this is why minutes
    // are passed through RoundedMinute before they get here.
    std::string options;
    for (int value = first; value <= last; value += step)
    {
        std::string text = twoDigits ? TwoDigits(value) : std::to_string(value);
        options += Option(text, text, value == selected);
    }
    return options;
}

// The option of the 5-minute steps within two minutes of the minute (58 and 59 are "00").
int RoundedMinute(int minute)
{
    // Adding 2 before the integer division rounds to the nearest step: 32 gives 34 / 5 = 6 and so
    // 30, while 33 gives 35 / 5 = 7 and so 35. The modulo turns step 12, reached from 58 on, into
    // 0, since the list ends at 55.
    return ((minute + 2) / 5) % 12 * 5;
}

std::string TokenField(const std::string& token)
{
    return "<input type='hidden' name='token' value='" + mu::HTMLText(token) + "'/>";
}

std::string Disabled(bool enabled)
{
    return enabled ? "" : " disabled='true'";
}

CURLParamsMap FormOf(const void* body, int length)
{
    // A null or empty body yields an empty map, so the handlers need no separate check: their test
    // for a missing "devid" answers such a request.
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    return form;
}

// The "devid" parameter as a base-10 number; -1 when absent.
int DeviceParameter(const CURLParamsMap& parameters)
{
    std::string text;
    if (!parameters.GetParam("devid", text))
        return -1;
    // Text without leading digits gives 0 and "12abc" gives 12, as strtoll stops at the first
    // character that does not fit. Values beyond the int range are clamped to its ends rather than
    // cut to their low bits, which could turn a huge number into the id of another device.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// The user may operate the device ("Active" access or higher); the administrator (no user)
// every device.
bool MayOperate(CServerAdminWebExtension* extension, const std::wstring& user, int device)
{
    // An empty name stands for the administrator, so code acting for a real user must pass a
    // non-empty name.
    if (user.empty())
        return true;
    CStickyScope scope;
    IUserRegistries* hub = extension->GetMessagingProtocol<IUserRegistries>(scope);
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    // Without the hub or its permission tables the answer is no, so a named user is refused while
    // they are unavailable.
    return tables && tables->IsUserDeviceAccessSufficient(user, device, EDAL_LEVEL_ACTIVE);
}

std::vector<SConnectedDeviceEntry> ConnectedDevices(CServerAdminWebExtension* extension)
{
    std::vector<SConnectedDeviceEntry> connected;
    CStickyScope scope;
    IAdministrationStatus* hub = extension->GetMessagingProtocol<IAdministrationStatus>(scope);
    if (!hub)
        return connected;
    // The first call, with no buffer, asks for the number of devices; the second fills a buffer of
    // that size. The set may shrink between the two calls, so the vector is cut to the number
    // filled, and a negative result leaves it empty.
    int count = hub->GetAllConnectedDevices(nullptr, 0);
    if (count > 0)
    {
        connected.resize(static_cast<size_t>(count));
        int filled = hub->GetAllConnectedDevices(connected.data(), count);
        connected.resize(static_cast<size_t>(filled < 0 ? 0 : filled));
    }
    return connected;
}

// The error page of a refused request, logged.
bool Refuse(CServerAdminWebExtension* extension, const std::wstring& user, IWebServerExtContext* context,
            const char* message)
{
    // Returns the result of writing the error page, so a handler can log, answer and leave with a
    // single return statement.
    extension->LogRefusedSleepRequest(context, user, message);
    return WriteHTMLTextError(context, message);
}

std::string EditPageStart()
{
    // Opens the body without closing it. The caller appends its content and the closing tags,
    // which lets the form and the "No devices" page share the same start.
    return std::string(HTML_HEAD) + "<title>" + EDIT_TITLE + "</title></head><body><h1>" + EDIT_TITLE +
           "</h1><a href='main_menu'>Main Menu</a> <a href='" + LIST_PAGE + "'>Sleep Management</a><br/>";
}

std::string ActionRow(int type, bool checked, const std::string& name, const std::string& controls)
{
    std::string script;
    // The script goes into an onclick attribute in single quotes, so it must contain none itself;
    // AppendDisabledSleepControlsEvents writes the control ids in double quotes for that reason.
    AppendDisabledSleepControlsEvents(type, script);
    return "<tr><td><input type='radio' name='sleep_action' value='" + std::to_string(type) + "' onclick='" +
           script + "'" + (checked ? " checked" : "") + "/></td><td>" + name + "</td><td>" + controls + "</td></tr>";
}

} // namespace

void AppendDisabledSleepControlsEvents(int actionType, std::string& script)
{
    // Writes a statement for every control in the table, not just those of the chosen type, so the
    // result does not depend on which row was selected before. For SMAT_DAILY the two daily
    // controls get disabled=false and the other seven true; a type without controls, such as
    // SMAT_INDEFINITE, disables them all.
    for (const SSleepControlBoxEntry& control : s_vscbeSleepControls)
    {
        char text[128];
        // The statement must fit in 128 characters with its id, as snprintf would cut a longer one
        // and leave broken script.
        std::snprintf(text, sizeof(text), "document.getElementById(\"%s\").disabled=%s; ", control.m_pszControlID,
                      control.m_iActionType == actionType ? "false" : "true");
        script += text;
    }
}

void GetMultiplicationFields(int minutes, const STimeUnitsEntry* units, int numUnits, int& unitIndex, int& count)
{
    // Takes the largest unit that divides the minutes without a remainder, so no precision is
    // lost: 2880 is not a multiple of 10080 but is 2 * 1440, giving 2 days, while 90 falls through
    // to 90 minutes. If no unit divides evenly, both outputs keep the caller's values, so the
    // caller must set them beforehand.
    for (int index = numUnits - 1; index >= 0; --index)
    {
        int factor = units[index].m_iMinutesFactor;
        if (factor > 0 && minutes % factor == 0)
        {
            unitIndex = index;
            count = minutes / factor;
            return;
        }
    }
}

bool SleepManagementDevices(CServerAdminWebExtension* extension, const std::wstring& user,
                            IWebServerExtContext* context, const CURLParamsMap& parameters, bool)
{
    CSleepableDevicesMap* sleep = extension->GetSleepManagement();
    std::string html = std::string(HTML_HEAD) +
                       "<title>Devices Sleep Management</title><meta http-equiv='refresh' content='50'/></head>"
                       "<body><h1>Devices Sleep Management</h1><a href='main_menu'>Main Menu</a><br/>";
    // The paging block and the table share this row range, so the rows shown agree with the page
    // links above them.
    int first = 0;
    int last = 0;
    mu::AddHTMLPagingBlock(html, parameters, LIST_PAGE, ROWS_PER_PAGE, sleep->GetNumDevices(), first, last);
    {
        // Two scopes are needed because both interfaces are in use during the same AddHTMLTable
        // call. The enclosing block ends them before the finished page is written to the client.
        CStickyScope hubScope;
        CStickyScope tablesScope;
        IAdministrationStatus* hub = extension->GetMessagingProtocol<IAdministrationStatus>(hubScope);
        IUserRegistries* registries = extension->GetMessagingProtocol<IUserRegistries>(tablesScope);
        sleep->AddHTMLTable(html, user, EDIT_PAGE, REMOVE_PAGE, hub,
                            registries ? registries->GetAccessPermissionTables() : nullptr, first, last);
    }
    html += "<br/><button type='button' onclick='window.location=\"" + std::string(EDIT_PAGE) +
            "\"'>Add Device</button></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool EditDeviceSleep(CServerAdminWebExtension* extension, const std::wstring& user, const std::string& token,
                     IWebServerExtContext* context, const CURLParamsMap& parameters, bool)
{
    // -1 means that no device was named, as when the "Add Device" button opens the page; the form
    // then starts with a new entry's values.
    int device = DeviceParameter(parameters);
    // A device the user may not operate: its schedule is not shown, as it could not be saved.
    if (device != -1 && !MayOperate(extension, user, device))
        return Refuse(extension, user, context, "Invalid user permission");
    CSleepableDevicesMap* sleep = extension->GetSleepManagement();
    CStaticStickyImpl<SSleepManagementEntry> entry;
    bool hasEntry = device >= 0 && sleep->GetEntry(device, entry);
    std::vector<SConnectedDeviceEntry> connected = ConnectedDevices(extension);
    // Used in two places: here when nothing is connected and no device was asked for, and further
    // down when none of the connected devices may be offered.
    const std::string empty = EditPageStart() + "No devices that support sleeping were found.<br/></body></html>";
    if (connected.empty() && device < 1)
        return WriteHTMLPage(context, 200, "OK", empty);

    std::string devices;
    bool listed = false;
    int options = 0;
    for (const SConnectedDeviceEntry& row : connected)
    {
        int id = static_cast<int>(row.m_uiDeviceID);
        // Offers only devices that can sleep and that this user may operate, so the list does not
        // reveal the names of others.
        if (!row.m_bCanSleep || !MayOperate(extension, user, id))
            continue;
        listed = listed || id == device;
        devices += Option(std::to_string(id), mu::HTMLText(row.m_wsDeviceName), id == device);
        ++options;
    }
    // The requested device may be offline or absent from the sleepable ones, yet its schedule must
    // stay editable. It is added here by its stored name, or as for example "Device 7" without
    // one, and the listed flag prevents a second option for a device already offered.
    if (device >= 0 && !listed && MayOperate(extension, user, device))
    {
        std::wstring name = hasEntry ? entry.m_wstrName : std::wstring();
        if (name.empty())
            name = L"Device " + std::to_wstring(device);
        devices += Option(std::to_string(device), mu::HTMLText(name), true);
        ++options;
    }
    if (options == 0 && device < 1)
        return WriteHTMLPage(context, 200, "OK", empty);

    const SSleepManagementEntry& shown = entry; // a new entry's values without one
    ESleepManagementActionType type = shown.m_eActionType;
    mu::STimeComponents now;
    sleep->GetCurrentLocalTime(now);

    EDeviceOperationLimit limit = hasEntry ? shown.m_eOperationLimit : EDOL_COMPLETE_SHUTDOWN;
    // The values "2" and "3" come back as op_limit, which SetDeviceSleepAction casts to
    // EDeviceOperationLimit, so they have to match the enumerators they are compared with here.
    std::string limits = Option("2", "Complete Shutdown", limit == EDOL_COMPLETE_SHUTDOWN) +
                         Option("3", "Wireless Modems Disabled", limit == EDOL_WIRELESS_MODEMS_DISABLED);

    // "1 days" is the suggestion shown in the repeat row while another action type is active.
    int unitIndex = DAYS_UNIT;
    int count = 1;
    if (type == SMAT_REPEATING)
    {
        // Zero is divisible by every factor, so GetMultiplicationFields would present it as 0
        // weeks; it is shown as 0 minutes instead.
        if (shown.m_iMinutes == 0)
        {
            unitIndex = 0;
            count = 0;
        }
        else
            GetMultiplicationFields(shown.m_iMinutes, s_vtueSleepingTimeUnits, NUM_TIME_UNITS, unitIndex, count);
    }
    std::string units;
    for (int index = 0; index < NUM_TIME_UNITS; ++index)
        units += Option(std::to_string(s_vtueSleepingTimeUnits[index].m_iMinutesFactor),
                        s_vtueSleepingTimeUnits[index].m_pszName, index == unitIndex);
    bool repeating = type == SMAT_REPEATING;
    std::string repeat = "<input type='text' name='repeat_value' id='repeat_value' value='" + std::to_string(count) +
                         "'" + Disabled(repeating) + "/> <select name='repeat_unit' id='repeat_unit'" +
                         Disabled(repeating) + ">" + units + "</select>";

    // A daily entry stores its time as minutes since midnight: 435 gives hour 7 and minute 15. For
    // the other types m_iMinutes is not a time of day, so the current time is suggested.
    int dayMinutes = type == SMAT_DAILY ? shown.m_iMinutes : now.GetNumDayMinutes();
    int hour = dayMinutes / 60;
    int minute = RoundedMinute(dayMinutes % 60);
    bool daily = type == SMAT_DAILY;
    std::string daySelects = "<select name='repeat_hour' id='repeat_hour'" + Disabled(daily) + ">" +
                             NumberOptions(0, 23, 1, hour, true) +
                             "</select> : <select name='repeat_minute' id='repeat_minute'" + Disabled(daily) + ">" +
                             NumberOptions(0, 55, 5, minute, true) + "</select>";

    // Starts from the current time, so the row has sensible suggestions for the types that store
    // no end time.
    mu::STimeComponents until = now;
    if (type == SMAT_TEMPORARY)
        SSleepManagementEntry::ParseTime(shown.m_wstrTime, until);
    bool temporary = type == SMAT_TEMPORARY;
    // Gives each list the same name and id, the id being what the onclick script looks up. All
    // five lists of the row start enabled or disabled together.
    auto select = [&](const char* name, const std::string& options) {
        return "<td><select name='" + std::string(name) + "' id='" + name + "'" + Disabled(temporary) + ">" +
               options + "</select></td>";
    };
    std::string untilTable =
        "<table><tr><th>Year</th><th>Month</th><th>Day</th><th>Hour</th><th>Minute</th></tr><tr>" +
        select("until_year", NumberOptions(until.m_iYear, until.m_iYear + 3, 1, until.m_iYear, false)) +
        select("until_month", NumberOptions(1, 12, 1, until.m_iMonth, false)) +
        select("until_day", NumberOptions(1, 31, 1, until.m_iDay, false)) +
        select("until_hour", NumberOptions(0, 23, 1, until.m_iHour, false)) +
        select("until_minute", NumberOptions(0, 55, 5, RoundedMinute(until.m_iMinute), false)) + "</tr></table>";

    // A new entry starts with both boxes ticked. For a stored one, the tolerance counts as set
    // only above 0, whereas a port limit of 0 is a real setting and only a negative value means no
    // limit.
    bool validate = !hasEntry || shown.m_iMaxWakeupMinutes > 0;
    bool limitPort = !hasEntry || shown.m_iPortWakeupMinutes >= 0;
    std::string html =
        EditPageStart() + "<form name='input' action='set_device_sleep_action' method='post'>" + TokenField(token) +
        "<table><tr><td>Device:</td><td><select name='devid'>" + devices +
        "</select></td></tr><tr><td>Operation Limit:</td><td><select name='op_limit'>" + limits +
        "</select></td></tr></table><table>" +
        ActionRow(SMAT_UNDEFINED, type == SMAT_UNDEFINED, "wake up", "normal operation") +
        ActionRow(SMAT_REPEATING, repeating, "wake up every", repeat) +
        ActionRow(SMAT_DAILY, daily, "wake up daily at", daySelects) +
        ActionRow(SMAT_TEMPORARY, temporary, "wake up at", untilTable) +
        ActionRow(SMAT_INDEFINITE, type == SMAT_INDEFINITE, "indefinite sleep", "wake up by external trigger only") +
        "</table><input type='checkbox' name='validate_wakeup'" + (validate ? " checked" : "") +
        "/> Validate wakeup within <input type='text' name='validate_wakeup_minutes' value='" +
        (shown.m_iMaxWakeupMinutes > 0 ? std::to_string(shown.m_iMaxWakeupMinutes) : std::string()) +
        "'/> minutes.<br/><input type='checkbox' name='limit_port_wakeup'" + (limitPort ? " checked" : "") +
        "/> Limit port wakeup: <input type='text' name='port_wakeup_minutes' value='" +
        (shown.m_iPortWakeupMinutes >= 0 ? std::to_string(shown.m_iPortWakeupMinutes) : std::string()) +
        "'/> minutes.<br/><input type='submit' value='Apply'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool SetDeviceSleepAction(CServerAdminWebExtension* extension, const std::wstring& user,
                          IWebServerExtContext* context, const void* body, int length)
{
    CURLParamsMap form = FormOf(body, length);
    std::string text;
    if (!form.GetParam("devid", text))
        return Refuse(extension, user, context, "Missing device identifier");
    if (!form.GetParam("sleep_action", text))
        return Refuse(extension, user, context, "Missing sleep action");
    // Presence was tested separately above, so a missing field and an unusable number get
    // different messages.
    int device = form.GetParamInt("devid", 0);
    if (device < 1)
        return Refuse(extension, user, context, "Invalid device identifier");
    // Checked before the entry is loaded or changed, so a refused user has no effect on the
    // schedule.
    if (!MayOperate(extension, user, device))
        return Refuse(extension, user, context, "Invalid user permission");

    std::string on;
    // A browser sends a ticked checkbox without a value attribute as "on" and leaves out an
    // unticked one. An unticked box therefore stores -1, which the edit page shows as unticked
    // again.
    int portWakeup = form.GetParam("limit_port_wakeup", on) && on == "on" ? form.GetParamInt("port_wakeup_minutes", 0)
                                                                          : -1;
    int tolerance = form.GetParam("validate_wakeup", on) && on == "on" ? form.GetParamInt("validate_wakeup_minutes", -1)
                                                                       : -1;
    int limit = form.GetParamInt("op_limit", 0);

    CStaticStickyImpl<SSleepManagementEntry> entry;
    CSleepableDevicesMap* sleep = extension->GetSleepManagement();
    // Loads the stored entry first so that whatever the form does not carry, such as the name, is
    // kept. A new or nameless entry gets the last known name of the device.
    sleep->GetEntry(device, entry);
    if (entry.m_wstrName.empty())
        extension->GetLastDeviceName(device, entry.m_wstrName);

    int action = form.GetParamInt("sleep_action", -1);
    // Tested before the cast, so the switch below only meets values from SMAT_UNDEFINED to
    // SMAT_INDEFINITE.
    if (action < SMAT_UNDEFINED || action > SMAT_INDEFINITE)
        return Refuse(extension, user, context, "Invalid sleep action");
    entry.m_eActionType = static_cast<ESleepManagementActionType>(action);
    mu::STimeComponents now;
    sleep->GetCurrentLocalTime(now);
    // Only the fields of the chosen action are read. Browsers do not submit disabled controls, so
    // those of the other rows are normally absent from the form.
    switch (entry.m_eActionType)
    {
    case SMAT_REPEATING:
    {
        if (!form.GetParam("repeat_value", text))
            return Refuse(extension, user, context, "Missing repeat value");
        if (!form.GetParam("repeat_unit", text))
            return Refuse(extension, user, context, "Missing repeat unit");
        int unit = form.GetParamInt("repeat_unit", 0);
        int value = form.GetParamInt("repeat_value", 0);
        if (unit < 1)
            return Refuse(extension, user, context, "Invalid repeat unit");
        // A period past the largest number of minutes is refused, not wrapped around.
        if (value < 1 || static_cast<long long>(unit) * value > INT_MAX)
            return Refuse(extension, user, context, "Invalid repeat value");
        // The product fits in an int because the check above computed it as long long. With weeks,
        // 213044 * 10080 = 2147483520 is accepted, while 213045 would pass INT_MAX and is refused.
        entry.m_iMinutes = unit * value;
        break;
    }
    case SMAT_DAILY:
    {
        if (!form.GetParam("repeat_hour", text))
            return Refuse(extension, user, context, "Missing hour");
        if (!form.GetParam("repeat_minute", text))
            return Refuse(extension, user, context, "Missing minute");
        int hour = form.GetParamInt("repeat_hour", -1);
        int minute = form.GetParamInt("repeat_minute", -1);
        if (hour < 0 || hour > 23)
            return Refuse(extension, user, context, "Invalid hour");
        if (minute < 0 || minute > 59)
            return Refuse(extension, user, context, "Invalid minute");
        // Minutes since midnight, the form that EditDeviceSleep splits again: 7:15 becomes 435.
        // Any minute up to 59 is accepted, although the page offers steps of five.
        entry.m_iMinutes = hour * 60 + minute;
        break;
    }
    case SMAT_TEMPORARY:
    {
        mu::STimeComponents until;
        // A missing field becomes -1, which each of the range checks below refuses, so no separate
        // presence tests are needed.
        until.m_iYear = form.GetParamInt("until_year", -1);
        until.m_iMonth = form.GetParamInt("until_month", -1);
        until.m_iDay = form.GetParamInt("until_day", -1);
        until.m_iHour = form.GetParamInt("until_hour", -1);
        until.m_iMinute = form.GetParamInt("until_minute", -1);
        // The form has no field for seconds, so the chosen time means the start of that minute.
        until.m_iSecond = 0;
        if (until.m_iYear < now.m_iYear)
            return Refuse(extension, user, context, "Invalid year");
        if (until.m_iMonth < 1 || until.m_iMonth > 12)
            return Refuse(extension, user, context, "Invalid month");
        if (until.m_iDay < 1 || until.m_iDay > 31)
            return Refuse(extension, user, context, "Invalid day");
        if (until.m_iHour < 0 || until.m_iHour > 23)
            return Refuse(extension, user, context, "Invalid hour");
        if (until.m_iMinute < 0 || until.m_iMinute > 59)
            return Refuse(extension, user, context, "Invalid minute");
        if (until < now)
            return Refuse(extension, user, context, "Time is in the past");
        SSleepManagementEntry::FormatTime(until, entry.m_wstrTime);
        break;
    }
    default:
        // Waking up and indefinite sleep have no fields of their own; the minutes and time loaded
        // with the entry stay as they were.
        break;
    }
    // Saving the form restarts the shutdown count, even when the schedule itself is unchanged.
    entry.m_iNumShutdowns = 0;
    entry.m_iPortWakeupMinutes = portWakeup;
    entry.m_iMaxWakeupMinutes = tolerance;
    entry.m_eOperationLimit = static_cast<EDeviceOperationLimit>(limit);
    std::wstring problem;
    // The extension may still reject the entry and explain why in problem. That text goes to the
    // client directly rather than through Refuse, so this function logs no refused request for it.
    if (!extension->HandleSleepManagementEntryChange(device, entry, &problem))
        return WriteHTMLTextError(context, Utf8(problem).c_str());
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

bool CancelDeviceSleep(CServerAdminWebExtension* extension, const std::wstring& user, const std::string& token,
                       IWebServerExtContext* context, const CURLParamsMap& parameters, bool)
{
    std::string text;
    if (!parameters.GetParam("devid", text))
        return Refuse(extension, user, context, "Missing device identifier");
    int device = parameters.GetParamInt("devid", 0);
    if (!MayOperate(extension, user, device))
        return Refuse(extension, user, context, "Invalid user permission");
    CStaticStickyImpl<SSleepManagementEntry> entry;
    std::wstring name;
    // The name only makes the question clearer; a device without an entry still gets the page,
    // with its number alone.
    if (extension->GetSleepManagement()->GetEntry(device, entry))
        name = entry.m_wstrName;
    std::string id = std::to_string(device);
    // A link alone changes nothing: the removal is this form's POST.
    std::string html = std::string(HTML_HEAD) +
                       "<title>Cancel Device Sleep</title></head><body><h1>Cancel Device Sleep</h1>"
                       "<a href='main_menu'>Main Menu</a> <a href='" +
                       LIST_PAGE + "'>Sleep Management</a><br/><br/>Remove the sleep action of device " + id +
                       (name.empty() ? std::string() : " (" + mu::HTMLText(name) + ")") +
                       "?<br/><form name='input' action='" + REMOVE_PAGE + "' method='post'>" + TokenField(token) +
                       "<input type='hidden' name='devid' value='" + id +
                       "'/><input type='submit' value='Remove'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool CancelDeviceSleep(CServerAdminWebExtension* extension, const std::wstring& user, IWebServerExtContext* context,
                       const void* body, int length)
{
    // The permission is tested again here because this POST can arrive without the confirmation
    // page having been opened.
    CURLParamsMap form = FormOf(body, length);
    std::string text;
    if (!form.GetParam("devid", text))
        return Refuse(extension, user, context, "Missing device identifier");
    int device = form.GetParamInt("devid", 0);
    if (!MayOperate(extension, user, device))
        return Refuse(extension, user, context, "Invalid user permission");
    // The removal precedes the save so that SaveSettings runs on the changed map. If the save
    // fails, the client gets an error page instead of the redirect to the list.
    extension->GetSleepManagement()->RemoveSleepManagementForDevice(device);
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, "Settings could not be saved");
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

bool SleepManagementDevices(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                            IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters,
                            bool withBody)
{
    // The wstring argument selects the overload that does the work, and being empty it makes
    // MayOperate accept every device.
    return SleepManagementDevices(extension, std::wstring(), context, parameters, withBody);
}

bool EditDeviceSleep(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                     IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters,
                     bool withBody)
{
    // The token belongs to the session, so it is fetched here and handed on for the hidden field
    // of the form.
    return EditDeviceSleep(extension, std::wstring(), CServerAdminWebExtension::GetRequestToken(session), context,
                           parameters, withBody);
}

bool CancelDeviceSleep(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                       IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters,
                       bool withBody)
{
    return CancelDeviceSleep(extension, std::wstring(), CServerAdminWebExtension::GetRequestToken(session), context,
                             parameters, withBody);
}

bool CancelDeviceSleep(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                       IWebServerExtContext* context, const std::string&, const CURLParamsMap&, const void* body,
                       int length)
{
    // A posted request carries its fields in the body, so the URL parameters are left unused.
    return CancelDeviceSleep(extension, std::wstring(), context, body, length);
}

bool SetDeviceSleepAction(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                          IWebServerExtContext* context, const std::string&, const CURLParamsMap&, const void* body,
                          int length)
{
    return SetDeviceSleepAction(extension, std::wstring(), context, body, length);
}

/*
 * Keeps one reference-counted sleep entry per device ID and serves it to the settings file, to
 * device code and to an HTML page. FromXML fills the map and ToXML writes it back; in between,
 * entries are handed out as copies or changed in place under the mutex. Methods that need the
 * present moment call GetCurrentTime before they lock, because it takes the same mutex itself.
 * Work that reaches the scheduler, the hub or the permission tables runs on a snapshot copied
 * under the mutex.
 */
#include "ServerAdminWebExtension/SleepableDevicesMap.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Data/HTMLEscapes.h"
#include "Data/XMLBinding.h"
#include "Hub/IAdministrationStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/Clock.h"
#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const wchar_t ACTION_NAME[] = L"vuz:SleepManagementAction";
const wchar_t DEVICE_ID_NAME[] = L"vuz:DeviceID";
typedef AutoDeleteThreadObjectImpl<SSleepManagementEntry> CCountedSleepEntry;

// The reference taken here belongs to the map slot that stores the pointer; ReleaseAllLocked or
// RemoveSleepManagementForDevice gives it back.
SSleepManagementEntry* NewEntry()
{
    SSleepManagementEntry* entry = new CCountedSleepEntry();
    entry->AddRef();
    return entry;
}
// The attribute's text must be a whole decimal integer.
bool ReadDeviceID(CEasyXMLNode& node, int& device)
{
    std::wstring text;
    // Eleven characters is the length of "-2147483648", the longest text an int needs, so the
    // limit keeps std::stoll below from overflowing.
    if (!node.GetAttributeValue(DEVICE_ID_NAME, text) || text.empty() || text.size() > 11)
        return false;
    size_t digits = text[0] == L'-' ? 1 : 0;
    if (digits == text.size() || text.find_first_not_of(L"0123456789", digits) != std::wstring::npos)
        return false;
    long long value = std::stoll(text);
    // Eleven digits can still exceed an int: "99999999999" passes the tests above and is refused
    // here rather than cut to a wrong device ID.
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    device = static_cast<int>(value);
    return true;
}

// A button that moves the browser to the URL.
std::string LinkButton(const std::string& url, const char* caption)
{
    // The URL is escaped for the script string first and for HTML second, the reverse of the order
    // in which a browser undoes them. The caption goes in as it is, so it has to be HTML already.
    return "<button type='button' onclick='window.location=\"" + mu::HTMLText(mu::JavaScriptString(url)) + "\"'>" +
           caption + "</button>";
}

std::string Cell(const std::string& html)
{
    return "<td>" + html + "</td>";
}

} // namespace

CSleepableDevicesMap::CSleepableDevicesMap() : m_pClock(nullptr)
{
}

CSleepableDevicesMap::~CSleepableDevicesMap()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    ReleaseAllLocked();
}

void CSleepableDevicesMap::SetClock(IClock* clock)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pClock = clock;
}

void CSleepableDevicesMap::GetCurrentLocalTime(mu::STimeComponents& now)
{
    IClock* clock;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        clock = m_pClock;
    }
    mu::GetLocalTimeComponents(static_cast<unsigned long long>(clock ? clock->GetUTCTime() : mu::GetCurrentUTCTime()),
                               now);
}

long long CSleepableDevicesMap::GetCurrentTime()
{
    IClock* clock;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        clock = m_pClock;
    }
    return clock ? clock->GetUTCTime() : mu::GetCurrentUTCTime();
}

// The caller holds the mutex. Between the releases and the clear the map holds pointers that may
// be dead, so both belong in one locked stretch.
void CSleepableDevicesMap::ReleaseAllLocked()
{
    for (auto& entry : m_mapEntries)
        entry.second->Release();
    m_mapEntries.clear();
}

void CSleepableDevicesMap::ToXML(CEasyXMLNode& node)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    node.RemoveChildrenByName(ACTION_NAME);
    for (auto& entry : m_mapEntries)
    {
        CEasyXMLNode child = node.AppendChild(ACTION_NAME, g_wszProductNamespaceURI);
        int device = entry.first;
        SyncAttribute(child, DEVICE_ID_NAME, true, device);
        entry.second->SyncXML(child, true);
    }
}

void CSleepableDevicesMap::FromXML(CEasyXMLNode& node)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The old entries go even when the node has no matching child, which leaves the map empty. The
    // mutex is held to the end, so no reader meets a half-loaded map.
    ReleaseAllLocked();
    std::wstring name;
    for (CEasyXMLNode child = node.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        int device = 0;
        if (!child.GetName(name) || name != ACTION_NAME || !ReadDeviceID(child, device))
            continue;
        // Tested before NewEntry: storing over an occupied slot would lose the map's reference to
        // the first entry.
        if (m_mapEntries.count(device))
            continue;
        SSleepManagementEntry* entry = NewEntry();
        entry->SyncXML(child, false);
        // Stored as read: a type-3 time that has passed stays until one of the validating methods
        // touches the entry.
        m_mapEntries[device] = entry;
    }
}

int CSleepableDevicesMap::GetNumDevices()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mapEntries.size());
}

void CSleepableDevicesMap::Clear()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    ReleaseAllLocked();
}

SSleepManagementEntry* CSleepableDevicesMap::GetSleepingStateForDevice(int iDeviceID, CStickyScope& scope)
{
    long long now = GetCurrentTime();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapEntries.find(iDeviceID);
    if (found == m_mapEntries.end())
        return nullptr;
    found->second->ValidateFutureTime(now);
    // The scope gets its reference while the mutex is held; otherwise a removal on another thread
    // could free the entry before the caller has it.
    scope.Assign(found->second);
    return found->second;
}

bool CSleepableDevicesMap::GetEntry(int iDeviceID, SSleepManagementEntry& copy)
{
    long long now = GetCurrentTime();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapEntries.find(iDeviceID);
    if (found == m_mapEntries.end())
        return false;
    // Validation changes the stored entry and not just the copy, so an expired type-3 action is
    // type 0 for later readers and for the next save too.
    found->second->ValidateFutureTime(now);
    copy = *found->second;
    return true;
}

bool CSleepableDevicesMap::UpdateEntry(int iDeviceID, const std::function<void(SSleepManagementEntry&)>& change)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapEntries.find(iDeviceID);
    if (found == m_mapEntries.end())
        return false;
    change(*found->second);
    return true;
}

void CSleepableDevicesMap::RemoveSleepManagementForDevice(int iDeviceID)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapEntries.find(iDeviceID);
    if (found == m_mapEntries.end())
        return;
    found->second->Release();
    m_mapEntries.erase(found);
}

void CSleepableDevicesMap::ManageSleepForDevice(int iDeviceID, const SSleepManagementEntry& entry)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // For an unknown device operator[] makes a null slot, and held refers to that slot, so
    // assigning it puts the new entry into the map. For a known device the fields are copied into
    // the same object, and pointers handed out earlier stay current.
    SSleepManagementEntry*& held = m_mapEntries[iDeviceID];
    if (!held)
        held = NewEntry();
    *held = entry;
}

void CSleepableDevicesMap::SetActionForDevice(int iDeviceID, const SSleepManagementEntry& action)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    SSleepManagementEntry*& held = m_mapEntries[iDeviceID];
    if (!held)
    {
        held = NewEntry();
        *held = action;
        return;
    }
    // Copied item by item, because a hook may have recorded a disconnection after the action was
    // read; assigning the whole action would bring back the older last seen time and battery
    // level.
    held->m_eActionType = action.m_eActionType;
    held->m_eOperationLimit = action.m_eOperationLimit;
    held->m_iMinutes = action.m_iMinutes;
    held->m_wstrTime = action.m_wstrTime;
    held->m_iNumShutdowns = action.m_iNumShutdowns;
    held->m_iPortWakeupMinutes = action.m_iPortWakeupMinutes;
    held->m_iMaxWakeupMinutes = action.m_iMaxWakeupMinutes;
    held->m_bLate = action.m_bLate;
    if (held->m_wstrName.empty())
        held->m_wstrName = action.m_wstrName;
}

void CSleepableDevicesMap::ValidateFutureTimes()
{
    long long now = GetCurrentTime();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (auto& entry : m_mapEntries)
        entry.second->ValidateFutureTime(now);
}

void CSleepableDevicesMap::ScheduleWakeupTests(IScheduler* scheduler, PFN_ScheduledTimeArrived callback,
                                               void* context)
{
    if (!scheduler)
        return;
    long long now = GetCurrentTime();
    // The scheduler is called with the map unlocked: a task it runs at once may use the map.
    std::vector<std::pair<int, CStaticStickyImpl<SSleepManagementEntry>>> entries;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto& entry : m_mapEntries)
            entries.emplace_back(entry.first, *entry.second);
    }
    for (auto& entry : entries)
        entry.second.ScheduleWakeupTest(entry.first, scheduler, callback, context, now);
}

void CSleepableDevicesMap::GetDeviceIDs(std::vector<int>& devices)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    devices.clear();
    for (auto& entry : m_mapEntries)
        devices.push_back(entry.first);
}

void CSleepableDevicesMap::AddHTMLTable(std::string& html, const std::wstring& user, const char* changePage,
                                        const char* removePage, IAdministrationStatus* hub,
                                        CAccessPermissionTables* tables, int first, int last)
{
    std::vector<std::pair<int, CStaticStickyImpl<SSleepManagementEntry>>> entries;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto& entry : m_mapEntries)
            entries.emplace_back(entry.first, *entry.second);
    }
    int visible = 0;
    bool written = false;
    for (auto& item : entries)
    {
        int device = item.first;
        const SSleepManagementEntry& entry = item.second;
        // A named user without permission tables sees no device at all.
        if (!user.empty() && !(tables && tables->IsUserDeviceAccessSufficient(user, device, EDAL_LEVEL_ACTIVE)))
            continue;
        // Hidden devices take no number, so pages stay full. With devices 3, 5, 8 and 9 and 5
        // hidden, the others get 0, 1 and 2; first 1 and last 3 then write rows for 8 and 9.
        int number = visible++;
        if (number < first)
            continue;
        if (number >= last)
            break;
        // The heading waits for the first row, so a page past the end or a user without devices
        // gets the message at the bottom instead of an empty table.
        if (!written)
            html += "<table border=1><tr><th>Device ID</th><th>Name</th><th>Wake Up</th><th>Port Wakeup</th>"
                    "<th>Max Wakeup</th><th>Shutdowns</th><th>Last Seen</th><th>Battery Power</th>"
                    "<th>Change</th><th>Remove</th></tr>";
        written = true;
        std::string id = std::to_string(device);
        std::wstring name;
        // The name falls back in steps: the hub's, then the stored one, then "Device 12". The last
        // step also covers a hub that knows the device but gives an empty name.
        bool connected = hub && hub->GetDeviceName(device, name);
        if (!connected)
            name = entry.m_wstrName;
        if (name.empty())
            name = L"Device " + std::to_wstring(device);
        std::string action, portWakeup, maxWakeup;
        entry.GetDisplayedAction(action);
        entry.GetDisplayedPortWakeupTime(portWakeup);
        entry.GetDisplayedMaxWakeupTime(maxWakeup);
        std::string seen = connected ? std::string("Online") : mu::HTMLText(entry.m_wstrLastSeenTime);
        if (entry.m_bLate)
            seen = "<span style='color:red'>" + seen + "</span>";
        std::string battery;
        // A negative level means none was reported and leaves the cell empty; 0.85 shows as "85%".
        if (entry.m_dPartialBatteryPower >= 0)
        {
            char text[64];
            std::snprintf(text, sizeof(text), "%g%%", entry.m_dPartialBatteryPower * 100);
            battery = text;
        }
        html += "<tr>" + Cell(id) + Cell(mu::HTMLText(name)) + Cell(mu::HTMLText(action)) +
                Cell(mu::HTMLText(portWakeup)) + Cell(mu::HTMLText(maxWakeup)) + "<td align='right'>" +
                std::to_string(entry.m_iNumShutdowns) + "</td>" + Cell(seen) + Cell(battery) +
                Cell(LinkButton(std::string(changePage) + "?devid=" + id, "Change")) +
                Cell(LinkButton(std::string(removePage) + "?devid=" + id, "Remove")) + "</tr>";
    }
    html += written ? "</table>" : "No devices were found in the sleep management module.<br/>";
}

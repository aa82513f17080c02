#pragma once

// The sleep actions of devices by device ID, kept in the settings file under
// "vuz:SleepManagementActions". The map holds one reference per entry. Its mutex guards the map
// and the fields of its entries: the entries are read as copies and changed through the map, so
// that a page, a device hook and a scheduled task never meet half way. Nothing outside the map
// is called while the mutex is held.

#include <functional>
#include <map>
#include <string>

#include "Data/EasyXML.h"
#include "Runtime/MutualExclusion.h"
#include "ServerAdminWebExtension/SleepManagementEntry.h"

class CAccessPermissionTables;
class IAdministrationStatus;
class IClock;

class CSleepableDevicesMap
{
public:
    CSleepableDevicesMap();
    ~CSleepableDevicesMap();

    CSleepableDevicesMap(const CSleepableDevicesMap&) = delete;
    CSleepableDevicesMap& operator=(const CSleepableDevicesMap&) = delete;

    // The clock whose wall time, as local time, is "now" for the entries (the system's when
    // null); not counted, it outlives the map.
    void SetClock(IClock* clock);
    void GetCurrentLocalTime(mu::STimeComponents& now);
    // The clock's wall time in Unix seconds.
    long long GetCurrentTime();

    // Replaces the node's "vuz:SleepManagementAction" children by one per entry, in device-ID
    // order.
    void ToXML(CEasyXMLNode& node);
    // Replaces the entries by the node's "vuz:SleepManagementAction" children that have an
    // integer "vuz:DeviceID"; a repeated device ID keeps the first.
    void FromXML(CEasyXMLNode& node);
    int GetNumDevices();
    void Clear();

    // The device's entry after ValidateFutureTime, with a reference in the scope; null when
    // none. Its fields are read with GetEntry and changed with UpdateEntry.
    SSleepManagementEntry* GetSleepingStateForDevice(int iDeviceID, CStickyScope& scope);
    // A copy of the device's entry after ValidateFutureTime; false when it has none.
    bool GetEntry(int iDeviceID, SSleepManagementEntry& copy);
    // Runs change on the device's entry under the mutex (it must call nothing outside the
    // entry); false, nothing run, when the device has none.
    bool UpdateEntry(int iDeviceID, const std::function<void(SSleepManagementEntry&)>& change);
    void RemoveSleepManagementForDevice(int iDeviceID);
    // Copies the entry in, creating the device's entry when it has none.
    void ManageSleepForDevice(int iDeviceID, const SSleepManagementEntry& entry);
    // A new action from a page: the action's own items (type, minutes, time, limit, shutdown
    // count, port wake-up, tolerance, late flag) go into the device's entry, created when it has
    // none; what the device's hooks keep (last seen, battery, the two unsaved flags) stays as the
    // entry has it now, and the name is taken only when the entry has none.
    void SetActionForDevice(int iDeviceID, const SSleepManagementEntry& action);
    void ValidateFutureTimes();
    // The wake-up test of every entry that needs one; nothing without a scheduler.
    void ScheduleWakeupTests(IScheduler* scheduler, PFN_ScheduledTimeArrived callback, void* context);
    // The device IDs of the entries, in order.
    void GetDeviceIDs(std::vector<int>& devices);

    // Appends the entries' table for the user (empty: every entry; else the devices the tables
    // give the user "Active" access to), rows first .. last - 1 of the visible entries in
    // device-ID order, with "Change" and "Remove" buttons to the two pages ("?devid=" and the
    // ID). A connected device (the hub knows its name) shows its present name and "Online".
    // The hub and the tables are asked with the map unlocked.
    void AddHTMLTable(std::string& html, const std::wstring& user, const char* changePage, const char* removePage,
                      IAdministrationStatus* hub, CAccessPermissionTables* tables, int first, int last);

private:
    typedef std::map<int, SSleepManagementEntry*> EntriesMap;
    void ReleaseAllLocked();

    CMutualExclusion m_meExclusion;
    EntriesMap m_mapEntries;
    IClock* m_pClock;
};

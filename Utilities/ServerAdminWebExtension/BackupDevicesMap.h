#pragma once

// The devices whose recordings are backed up automatically, by device ID, kept in the
// settings file under "vuz:DeviceBackupSettings". The map holds one reference per entry and
// hands each lookup one more through the caller's scope, with the monitor and the complete
// handler copied into the entry. The map's mutex guards the map only: entries are stopped
// after it is released.

#include <map>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

class CBackupDeviceEntry;
class CMonitorBehaviorBase;
class IDeviceBackupCompleteHandler;

class CBackupDevicesMap
{
public:
    CBackupDevicesMap();
    ~CBackupDevicesMap();
    CBackupDevicesMap(const CBackupDevicesMap&) = delete;
    CBackupDevicesMap& operator=(const CBackupDevicesMap&) = delete;

    // Not counted; copied into an entry at every lookup.
    void SetMonitor(CMonitorBehaviorBase* monitor);
    void SetCompleteHandler(IDeviceBackupCompleteHandler* handler);

    // Replaces the node's "vuz:BackupDeviceEntry" children by one per entry, in device-ID order.
    void ToXML(CEasyXMLNode& node);
    // Stops and drops every entry, then reads every "vuz:BackupDeviceEntry" child with a
    // device ID above 0; a repeated device ID keeps the first.
    void FromXML(CEasyXMLNode& node);
    int GetNumDevices();
    // Stops and drops every entry.
    void Clear();
    // Stops every entry (at shutdown); the entries stay.
    void DeactivateAll();
    // The device's entry held by the scope, or null.
    CBackupDeviceEntry* GetDeviceEntry(int iDeviceID, CStickyScope& scope);
    // The same, made first when the device has none.
    CBackupDeviceEntry* GetOrAddDeviceEntry(int iDeviceID, CStickyScope& scope);
    // Erases the device's entry and stops it; false when there was none.
    bool RemoveDevice(int iDeviceID);
    // The entries' table for the rows first .. last - 1 (device-ID order), with a "Change"
    // and a "Remove" button per row going to the pages given with "?devid=" and the ID; the
    // remove link carries the request token when one is given.
    void AddHTMLTable(std::string& html, const char* changePage, const char* removePage, int first, int last,
                      const std::string& token = std::string());

private:
    void Attach(CBackupDeviceEntry* entry);
    // Stops and releases the entries taken out of the map.
    static void DeactivateAndRelease(std::vector<CBackupDeviceEntry*>& entries);

    CMutualExclusion m_meExclusion;
    std::map<int, CBackupDeviceEntry*> m_mapDevices;
    CMonitorBehaviorBase* m_pMonitor;
    IDeviceBackupCompleteHandler* m_pCompleteHandler;
};

#pragma once

// The device information cache: an in-process monitor that remembers the last configuration,
// status and geofences of every device it hears about and answers for a device whether it is
// connected or not. Look-ups ask the live source (the hub) first, then the memory, then the
// device's files "Config.xml", "Status.xml" and "Fences.xml" in a folder per device under the
// devices root. An offline device's records stay in memory until 60 seconds after its
// disconnection or its last successful status, name or configuration look-up; then they are
// written (when the hub delivered them since the last write) and dropped.
//
// Locks: the map's mutex, then an entry's mutex; reference counts last. The files hold
// passwords: they are created 0600 and replaced whole (written under a temporary name, then
// renamed).

#include <map>
#include <string>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/HasLastDeviceStatus.h"
#include "DeviceModel/GeoFences.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

class IScheduler;
class CDeviceRemovalLink;

enum EDataCacheState : int
{
    EDCS_NONE = 0,    // nothing cached
    EDCS_UNSAVED = 1, // cached and not yet written
    EDCS_SAVED = 2    // cached and the same as the file
};

// The records of one device. Every operation holds the entry's mutex for its whole run, file
// reading and writing included.
class CDeviceInformationEntry : public ISticky
{
public:
    CDeviceInformationEntry();

    void SetConfig(const CCaptureDeviceConfiguration& configuration, EDataCacheState state);
    void SetStatus(const CCaptureDeviceStatus& status, EDataCacheState state);
    void SetFences(const SGeoFences& fences, EDataCacheState state);
    bool GetConfig(CCaptureDeviceConfiguration& configuration);
    bool GetStatus(CCaptureDeviceStatus& status);
    bool GetFences(SGeoFences& fences);
    bool GetName(std::wstring& name);
    bool GetZoneName(int zone, std::wstring& name);
    // Whether a record was delivered and not yet written.
    bool HasUnsavedRecords();
    // Writes every unsaved record; false when one of them could not be written.
    bool SaveUnsaved(int device, const std::wstring& root);

    // Load the record's file first when nothing is cached.
    bool GetORLoadConfig(int device, CCaptureDeviceConfiguration& configuration, const std::wstring& root);
    bool GetORLoadStatus(int device, CCaptureDeviceStatus& status, const std::wstring& root);
    bool GetORLoadFences(int device, SGeoFences& fences, const std::wstring& root);
    bool GetORLoadName(int device, const std::wstring& root, std::wstring& name);
    bool GetORLoadZoneName(int device, int zone, const std::wstring& root, std::wstring& name);

    // Read the file; success sets the state to saved.
    bool LoadConfig(int device, const std::wstring& root);
    bool LoadStatus(int device, const std::wstring& root);
    bool LoadFences(int device, const std::wstring& root);
    // Write an unsaved record into the device's folder; success sets the state to saved.
    bool SaveConfig(int device, const std::wstring& root);
    bool SaveStatus(int device, const std::wstring& root);
    bool SaveFences(int device, const std::wstring& root);

    // The device's folder: root, a separator unless root is empty or ends in one, the device.
    static std::wstring GetDeviceFolder(int device, const std::wstring& root);

protected:
    ~CDeviceInformationEntry() = default;

private:
    bool LoadConfigLocked(int device, const std::wstring& root);
    bool LoadStatusLocked(int device, const std::wstring& root);
    bool LoadFencesLocked(int device, const std::wstring& root);

    CMutualExclusion m_meLock;
    EDataCacheState m_edcsConfigState;
    EDataCacheState m_edcsStatusState;
    EDataCacheState m_edcsFencesState;
    CCaptureDeviceConfiguration m_cdcConfiguration;
    CCaptureDeviceStatus m_cdsStatus;
    SGeoFences m_gfFences;
};

// The entries by device, one reference held on each.
class CDeviceInformationMap
{
public:
    CDeviceInformationMap();
    ~CDeviceInformationMap();

    CDeviceInformationMap(const CDeviceInformationMap&) = delete;
    CDeviceInformationMap& operator=(const CDeviceInformationMap&) = delete;

    // The entry (the scope holds a reference) or null.
    CDeviceInformationEntry* FindEntry(int device, CStickyScope& scope);
    CDeviceInformationEntry* FindOrAddDeviceEntry(int device, CStickyScope& scope);

    void HandleNewDeviceConfig(const CCaptureDeviceConfiguration& configuration);
    void HandleNewDeviceStatus(const CCaptureDeviceStatus& status);
    void HandleNewDeviceFences(int device, const SGeoFences& fences);

    // From memory only; nothing is added.
    bool GetLastConfig(int device, CCaptureDeviceConfiguration& configuration);
    bool GetLastStatus(int device, CCaptureDeviceStatus& status);
    bool GetLastFences(int device, SGeoFences& fences);
    bool GetLastName(int device, std::wstring& name);
    bool GetLastZoneName(int device, int zone, std::wstring& name);

    // From memory, else from the device's file. A device without an entry gets one only when
    // its file was read: look-ups of devices that have no files leave nothing behind.
    bool GetORLoadLastConfig(int device, CCaptureDeviceConfiguration& configuration, const std::wstring& root);
    bool GetORLoadLastStatus(int device, CCaptureDeviceStatus& status, const std::wstring& root);
    bool GetORLoadLastFences(int device, SGeoFences& fences, const std::wstring& root);
    bool GetORLoadLastName(int device, const std::wstring& root, std::wstring& name);
    bool GetORLoadZoneName(int device, int zone, const std::wstring& root, std::wstring& name);

    // Drops the entry unwritten.
    void Remove(int device);
    // Drops the entry after writing what is unsaved (written outside the map's lock, while the
    // entry is still found, so that a look-up meanwhile does not read the file being replaced).
    void SaveAndRemove(int device, const std::wstring& root);
    // Writes what is unsaved of every entry, in device order, and empties the map.
    void SaveAndRemoveAll(const std::wstring& root);
    void RemoveAll();

    int GetNumEntries();

private:
    // Finds the entry, or loads a new one with load and inserts it when that succeeds.
    template <class TLoad>
    CDeviceInformationEntry* FindOrLoadEntry(int device, CStickyScope& scope, TLoad load);
    // With the map's lock held; no reference for the caller.
    CDeviceInformationEntry* FindOrAddUnprotected(int device);

    CMutualExclusion m_meLock;
    std::map<int, CDeviceInformationEntry*> m_mEntries;
};

// The hub (the base's hub reference) is the live source of records of connected devices and
// gives the scheduler that the storage thread polls. Made as
// AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>.
class CCaptureDeviceInformationExchange : public CMonitorBehaviorBase, public IHasLastDeviceStatus
{
public:
    CCaptureDeviceInformationExchange();

    CCaptureDeviceInformationExchange(const CCaptureDeviceInformationExchange&) = delete;
    CCaptureDeviceInformationExchange& operator=(const CCaptureDeviceInformationExchange&) = delete;

    // Takes the hub's local storage scheduler for removals (holding a reference on it); an
    // empty folder means no files. Called once, before the cache is registered.
    void SetDevicesRootDir(const std::wstring& folder);

    // Monitor handler slots.
    void AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration& configuration) override;
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override;
    void HandleDeviceDisconnection(int device) override;
    void HandleDeviceGeoFences(int device, const SGeoFences& fences) override;

    // IHasLastDeviceStatus.
    bool GetLastDeviceStatus(int device, CCaptureDeviceStatus& status) override;
    bool GetLastDeviceName(int device, std::wstring& name) override;
    bool GetLastDeviceGeoFences(int device, SGeoFences& fences) override;
    bool GetLastDeviceZoneName(int device, int zone, std::wstring& name) override;
    bool GetLastDeviceConfig(int device, CCaptureDeviceConfiguration& configuration);

    // Moves the device's removal to 60 seconds from now (without a removal scheduler: nothing).
    void RescheduleDeviceRemove(int device);
    // The removal task: RemoveDevice on the cache given as context, once.
    static void TimeToRemoveDevice(IScheduler* scheduler, void* context, int device, bool& reschedule);
    // Whether a removal of the device is queued.
    bool IsDeviceRemovePending(int device);
    void RemoveDevice(int device);
    // Cancels every pending removal, then writes and drops every entry (with a root folder).
    void SaveAndRemoveAll();

    // Microseconds from a disconnection or a look-up to the removal.
    static const long long REMOVAL_DELAY = 60000000LL;

    // For inspection: entries in memory.
    int GetNumCachedDevices() { return m_pdimMap->GetNumEntries(); }

protected:
    // Waits for a removal that is running, cancels the pending ones and writes every entry
    // (with a root folder).
    ~CCaptureDeviceInformationExchange() override;

private:
    void CancelPendingRemovals();

    std::wstring m_wsDevicesRoot;
    bool m_bRootSet;
    CDeviceInformationMap* m_pdimMap;
    IScheduler* m_pschRemovalScheduler;
    // The task object of this cache's removals: it outlives the cache while removals are
    // queued, and a removal runs only while the cache is there.
    CDeviceRemovalLink* m_pRemovalLink;
};

#pragma once

// The hub's registry of logged-in monitor connections: monitor channel identifier to
// channel, each entry holding one reference, under one lock. It assigns the identifiers and
// decides which monitors receive a device's XML messages, packets and introduction.
// Lock order: the map's lock, then a monitor channel's lock, then connection-context locks.
// Messages and packets are sent after the lock is released, to a referenced snapshot.

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "Runtime/IndexedMap.h"
#include <vector>

#include "Runtime/MutualExclusion.h"
#include "Runtime/SeededHash.h"
#include "Wire/MessagingEnumerations.h"

class CAccessPermissionTables;
class CCaptureDeviceChannel;
class IDeviceCommandSender;
class CMonitorChannel;
class CMonitorChannelsVector;
class CStickyScope;
struct SBinaryPacketFields;
struct SConnectedUserEntry;
struct SUserDeviceCallEntry;

class CMonitorChannelsMap
{
public:
    // The tables are borrowed: the hub owns them.
    explicit CMonitorChannelsMap(CAccessPermissionTables* tables);
    virtual ~CMonitorChannelsMap();

    CMonitorChannelsMap(const CMonitorChannelsMap&) = delete;
    CMonitorChannelsMap& operator=(const CMonitorChannelsMap&) = delete;

    // The next identifier (the last one plus 1) is given to the channel, which the map
    // references; returns it.
    unsigned int AcceptNewMonitorChannel(CMonitorChannel* channel);
    // The channel held by the scope; null with the scope unchanged when not found.
    CMonitorChannel* FindMonitorChannel(unsigned int id, CStickyScope& scope);
    // Hangs up the monitor's calls, drops it, unbinds its context; false when not found.
    bool LoseMonitorChannel(IDeviceCommandSender* hub, unsigned int id);
    void LoseAllMonitors();
    int GetNumMonitors();
    // The monitors the function selects (asked under the map's lock), referenced into
    // selected.
    void CollectMonitorChannels(const std::function<bool(CMonitorChannel&)>& select,
                                CMonitorChannelsVector& selected);
    // Whether a monitor may see the device (level "Aware"), from the index by device.
    bool HasAwareMonitors(int deviceID);

    // ---- Fan-out ----

    // The number of monitors whose send succeeded. For a message about a device only the
    // monitors that may see it (level "Aware") are looked at, through an index by device that
    // is built again after any change of the monitors, their users or the access tables.
    int SendMessageToMonitors(const char* text, int length, CCaptureDeviceChannel* device, unsigned sendFlags);
    // A message about a device that is not connected: the monitors that may see it (level
    // "Aware") and take device information; the number whose send succeeded.
    int SendAbsentDeviceMessageToMonitors(int deviceID, const char* text, int length, unsigned sendFlags);
    // The number of recipients.
    int SendDevicePacketToMonitors(SBinaryPacketFields* packet, CCaptureDeviceChannel* device,
                                   EDeviceFeature feature);
    // The monitors that would receive the device's packet of that feature, referenced into
    // recipients; returns the number of monitors in the map at that moment (one view).
    int CollectDevicePacketRecipients(CCaptureDeviceChannel* device, EDeviceFeature feature,
                                      CMonitorChannelsVector& recipients);
    // The number of monitors on which the device was queued for its introduction.
    int SendCompleteDeviceToMonitors(CCaptureDeviceChannel* device);

    // ---- Queries ----

    int GetConnectedUsers(SConnectedUserEntry* entries, int maxEntries);
    int SearchConnectedUsers(const std::wstring& searchText, SConnectedUserEntry* entries, int maxEntries);
    int GetUserDeviceCalls(SUserDeviceCallEntry* entries, int maxEntries);
    // The calls from position first on (the order of the count above), at most maxEntries;
    // none when first is negative or past the end.
    int GetUserDeviceCalls(int first, SUserDeviceCallEntry* entries, int maxEntries);
    // The rows of the monitors numbered first (from 0, in monitor identifier order) on, at
    // most maxEntries; total gets the number of monitors. Returns the rows filled.
    int GetConnectedUsersPage(int first, SConnectedUserEntry* entries, int maxEntries, int& total);

private:
    typedef CIndexedMap<unsigned int, CMonitorChannel*> TChannels;

    // Under the lock: the monitors that may see the device, in identifier order, from the
    // index when it is current.
    const std::vector<CMonitorChannel*>& GetAwareMonitorsLocked(int deviceID);

    TChannels m_mChannels;
    // The index by device and what it was built from: the tables' generation, the monitors'
    // access changes and the map's own membership changes when it was filled.
    std::unordered_map<int, std::vector<CMonitorChannel*>, CSeededHash> m_mapAwareByDevice;
    unsigned long long m_ullIndexTables;
    unsigned long long m_ullIndexMonitors;
    unsigned long long m_ullMembershipChanges;
    unsigned int m_uiLastID;
    CMutualExclusion m_meExclusion;
    CAccessPermissionTables* m_paptTables;
};

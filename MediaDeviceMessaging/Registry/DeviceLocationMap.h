#pragma once

// The latest position fix of every device that ever sent one, by device identifier. Entries
// live until the map goes: a device that disconnects keeps its last fix.
//
// Fix flags (SLocationPacket): 0x1 height valid; 0x2 a device flag without meaning here beyond
// choosing the timed packet form; 0x4 the timestamp is the device's own (otherwise the map
// stamps the arrival time on the monotonic clock); 0x8 latitude and longitude valid; 0x10
// global time valid (86,400 or more: seconds since 1970 UTC, less: a time of day); 0x100 the
// only fix seen for the device (set by the map's answers and the hub's location path).

#include <map>

#include "Runtime/MutualExclusion.h"
#include "Wire/LocationPacket.h"

struct SDifferentialLocationInfo
{
    SLocationPacket m_lpLocation;
    int m_iFixes = 0;
};

class CAccessPermissionTables;
class CEasyXMLNode;
class CMessagingConnnectionContext;
class IConnectedDeviceStatus;

class CDeviceLocationMap
{
public:
    CDeviceLocationMap();
    ~CDeviceLocationMap();

    CDeviceLocationMap(const CDeviceLocationMap&) = delete;
    CDeviceLocationMap& operator=(const CDeviceLocationMap&) = delete;

    // Stores the fix; isNew tells whether the device had no entry.
    void SetDeviceLocation(const SLocationPacket& location, bool& isNew);
    // The device's stored fix (with the first-fix flag while it is the only one); false when
    // the device has none.
    bool FindDeviceLocation(int device, SLocationPacket& location);
    // Appends "vuz:LocationsSummary" with one "vuz:DeviceLocation" per connected device that
    // the asking connection (or, without one, the public) may see at the passive level. The
    // hub's status look-up and the access checks run under the map's lock.
    void ToXML(IConnectedDeviceStatus* hub, CMessagingConnnectionContext* context,
               CAccessPermissionTables* tables, CEasyXMLNode& parent);
    void RemoveAllEntries();

private:
    // The stored fix with the first-fix flag while it is the only one; false without a fix.
    static bool GetLastLocation(const SDifferentialLocationInfo& entry, SLocationPacket& location);

    std::map<int, SDifferentialLocationInfo> m_mEntries;
    CMutualExclusion m_meExclusion;
};

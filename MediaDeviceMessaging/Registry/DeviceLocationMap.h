#pragma once

// The latest position fix of every device that ever sent one, by device identifier. Entries
// live until the map goes: a device that disconnects keeps its last fix.

#include <map>

#include "Runtime/MutualExclusion.h"
#include "Wire/LocationPacket.h"

struct SDifferentialLocationInfo
{
    SLocationPacket m_lpLocation;
    int m_iFixes = 0;
};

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
    void RemoveAllEntries();

private:
    std::map<int, SDifferentialLocationInfo> m_mEntries;
    CMutualExclusion m_meExclusion;
};

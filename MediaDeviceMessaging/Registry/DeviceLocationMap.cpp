#include "Registry/DeviceLocationMap.h"

#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CDeviceLocationMap::CDeviceLocationMap() {}

CDeviceLocationMap::~CDeviceLocationMap()
{
    RemoveAllEntries();
}

void CDeviceLocationMap::SetDeviceLocation(const SLocationPacket& location, bool& isNew)
{
    int device = static_cast<int>(location.m_uiDeviceID);
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    std::map<int, SDifferentialLocationInfo>::iterator found = m_mEntries.find(device);
    isNew = found == m_mEntries.end();
    SDifferentialLocationInfo& entry = isNew ? m_mEntries[device] : found->second;
    ++entry.m_iFixes;
    entry.m_lpLocation = location;
    // Without the device's own timestamp the fix is stamped with its arrival.
    if (!(location.m_uiFlags & SLocationPacket::LF_DEVICE_TIMESTAMP))
        entry.m_lpLocation.m_ullTimestamp = mu::GetTimestamp();
}

bool CDeviceLocationMap::FindDeviceLocation(int device, SLocationPacket& location)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    std::map<int, SDifferentialLocationInfo>::const_iterator found = m_mEntries.find(device);
    if (found == m_mEntries.end() || found->second.m_iFixes <= 0)
        return false;
    location = found->second.m_lpLocation;
    if (found->second.m_iFixes == 1)
        location.m_uiFlags |= SLocationPacket::LF_FIRST_FIX;
    return true;
}

void CDeviceLocationMap::RemoveAllEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_mEntries.clear();
}

#include "Registry/DeviceLocationMap.h"

#include "Runtime/MutexProtection.h"

CDeviceLocationMap::CDeviceLocationMap() {}

CDeviceLocationMap::~CDeviceLocationMap()
{
    RemoveAllEntries();
}

void CDeviceLocationMap::SetDeviceLocation(const SLocationPacket&, bool& isNew)
{
    isNew = false;
}

bool CDeviceLocationMap::FindDeviceLocation(int, SLocationPacket&)
{
    return false;
}

void CDeviceLocationMap::RemoveAllEntries()
{
    CMutexProtection lock(m_meExclusion, 0xFFFFFFFFUL);
    m_mEntries.clear();
}

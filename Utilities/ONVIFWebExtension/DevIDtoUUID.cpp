/*
 * Find leaves uuid untouched on a miss, and Set relies on emplace, which does not overwrite an
 * entry already there.
 */
#include "ONVIFWebExtension/DevIDtoUUID.h"

bool CDevIDtoUUID::Find(int device, std::wstring& uuid) const
{
    auto found = m_mUUIDs.find(device);
    if (found == m_mUUIDs.end())
        return false;
    uuid = found->second;
    return true;
}

bool CDevIDtoUUID::Set(int device, const std::wstring& uuid)
{
    return m_mUUIDs.emplace(device, uuid).second;
}

bool CDevIDtoUUID::Remove(int device)
{
    return m_mUUIDs.erase(device) != 0;
}

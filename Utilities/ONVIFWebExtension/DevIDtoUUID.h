#pragma once

// Device identifier to endpoint UUID text, ordered by identifier. Not guarded: the owner
// holds its lock around every call.

#include <map>
#include <string>

class CDevIDtoUUID
{
public:
    // True and the UUID when the device is registered.
    bool Find(int device, std::wstring& uuid) const;
    // Inserts; a device already present keeps its first UUID. True when inserted.
    bool Set(int device, const std::wstring& uuid);
    // False when the device was not registered.
    bool Remove(int device);
    int GetCount() const { return static_cast<int>(m_mUUIDs.size()); }
    const std::map<int, std::wstring>& GetEntries() const { return m_mUUIDs; }

private:
    std::map<int, std::wstring> m_mUUIDs;
};

#pragma once

// The table of push applications, in registration order. Filled at start-up, never shrinks;
// not locked (its owner guards it).

#include <string>
#include <vector>

#include "Push/FCMAppServerParamsEntry.h"

class CFCMAppServerParams
{
public:
    // Appends; a name registered before is not checked for.
    void RegisterAppServerEntry(const std::string& name, long long senderId, const std::string& key);
    // The first entry of exactly that name (case-sensitive); false when none.
    bool FindAppServerParams(const std::string& name, long long& senderId, std::string& key) const;
    int GetNumEntries() const { return static_cast<int>(m_vEntries.size()); }
    // Overwrites the keys before the table goes.
    void Clear();

private:
    std::vector<SFCMAppServerParamsEntry> m_vEntries;
};

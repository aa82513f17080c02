#pragma once

#include <set>

#include "Network/NetworkAddressChangesListener.h"
#include "Runtime/MutualExclusion.h"

class CChangeListenersVec;

// The registered listeners of one address list, each at most once and holding a reference.
class CChangeListenersSet
{
public:
    CChangeListenersSet() = default;
    ~CChangeListenersSet();

    CChangeListenersSet(const CChangeListenersSet&) = delete;
    CChangeListenersSet& operator=(const CChangeListenersSet&) = delete;

    // A listener already there is not added again (and no reference is taken).
    void Add(INetworkAddressChangesListener* listener);
    // True when it was a member; its reference passes to the caller.
    bool Remove(INetworkAddressChangesListener* listener);
    // Every member into vec, which takes its own references.
    void ToVec(CChangeListenersVec& vec);
    void ReleaseAll();

private:
    std::set<INetworkAddressChangesListener*> m_setListeners;
    CMutualExclusion m_meExclusion;
};

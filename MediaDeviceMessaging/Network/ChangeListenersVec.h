#pragma once

#include <vector>

#include "Runtime/PredictedAllocator.h"
#include "Network/NetworkAddressChangesListener.h"
#include "Runtime/MutualExclusion.h"

// A snapshot of change listeners, each holding a reference, walked without the lock of the
// list it came from.
class CChangeListenersVec
{
public:
    typedef std::vector<INetworkAddressChangesListener*, PredictedAllocator<INetworkAddressChangesListener*, 3>>
        TListeners;

    CChangeListenersVec() = default;
    ~CChangeListenersVec();

    CChangeListenersVec(const CChangeListenersVec&) = delete;
    CChangeListenersVec& operator=(const CChangeListenersVec&) = delete;

    void Reserve(size_t count);
    void Add(INetworkAddressChangesListener* listener);
    void DisconnectAll();
    void ReleaseAll();
    // A copy of the members (no references of their own) to walk without the lock.
    void Members(TListeners& members);

private:
    TListeners m_vListeners;
    CMutualExclusion m_meExclusion;
};

/*
 * Registers listeners under a mutex, holding one reference for each. ToVec hands out a snapshot
 * that can be used without this lock; it locks the set first and then the vector, so code holding
 * the vector's lock must not enter the set.
 */
#include "Network/ChangeListenersSet.h"

#include "Network/ChangeListenersVec.h"
#include "Runtime/MutexProtection.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CChangeListenersSet::~CChangeListenersSet()
{
    ReleaseAll();
}

void CChangeListenersSet::Add(INetworkAddressChangesListener* listener)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!listener || m_setListeners.count(listener))
        return;
    listener->AddRef();
    m_setListeners.insert(listener);
}

bool CChangeListenersSet::Remove(INetworkAddressChangesListener* listener)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_setListeners.erase(listener) != 0;
}

void CChangeListenersSet::ToVec(CChangeListenersVec& vec)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    vec.Reserve(m_setListeners.size());
    for (INetworkAddressChangesListener* listener : m_setListeners)
        vec.Add(listener);
}

void CChangeListenersSet::ReleaseAll()
{
    std::set<INetworkAddressChangesListener*> members;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Emptying the set under the lock lets Release, which may destroy a listener, run after
        // the lock is gone.
        members.swap(m_setListeners);
    }
    for (INetworkAddressChangesListener* listener : members)
        listener->Release();
}

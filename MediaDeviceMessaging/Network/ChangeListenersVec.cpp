/*
 * Holds a snapshot of listeners that can be called outside the lock. Entries are not checked for
 * duplicates: each Add takes a reference, and ReleaseAll gives back one per entry.
 */
#include "Network/ChangeListenersVec.h"

#include "Runtime/MutexProtection.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CChangeListenersVec::~CChangeListenersVec()
{
    ReleaseAll();
}

void CChangeListenersVec::Reserve(size_t count)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_vListeners.reserve(count);
}

void CChangeListenersVec::Add(INetworkAddressChangesListener* listener)
{
    if (!listener)
        return;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    listener->AddRef();
    m_vListeners.push_back(listener);
}

void CChangeListenersVec::Members(TListeners& members)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Copies bare pointers without references, so they are good only while this vector keeps its
    // own.
    members.insert(members.end(), m_vListeners.begin(), m_vListeners.end());
}

void CChangeListenersVec::DisconnectAll()
{
    // The listeners are called with no lock held; the references of this vector keep them.
    TListeners members;
    Members(members);
    // The entries stay in the vector; ReleaseAll gives up their references.
    for (INetworkAddressChangesListener* listener : members)
        listener->Disconnect();
}

void CChangeListenersVec::ReleaseAll()
{
    TListeners members;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        members.insert(members.end(), m_vListeners.begin(), m_vListeners.end());
        // Clearing under the lock ensures that a second ReleaseAll finds nothing to release again.
        m_vListeners.clear();
    }
    for (INetworkAddressChangesListener* listener : members)
        listener->Release();
}

/*
 * Ties a connection to one counted context object and decides how long the pair lives. FindOrAdd
 * makes entries on demand; the remove methods unhook them under the mutex and release them after
 * it is let go. A context object holds a reference on its connection, so a key stays a valid
 * pointer while its entry is in the map, and the connection object cannot go before the entry
 * does.
 */
#include "Connections/WebContextsMap.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WebServerExtContextImpl.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Sticky.h"

#include <new>
#include <vector>

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CWebContextsMap::~CWebContextsMap()
{
    RemoveAll();
}

CWebServerExtContextImpl* CWebContextsMap::FindOrAdd(CMessagingConnnectionContext* connection, CStickyScope* scope)
{
    if (!connection)
        return nullptr;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Indexing inserts a null slot for a new connection, which is filled below through this
    // reference.
    CWebServerExtContextImpl*& entry = m_mapContexts[connection];
    if (!entry)
    {
        entry = new (std::nothrow) AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>(connection);
        if (!entry)
        {
            // The null slot must not stay: the remove methods call Release on entries without a
            // null check.
            m_mapContexts.erase(connection);
            return nullptr;
        }
        entry->AddRef();
    }
    // Assigned under the mutex, so that a concurrent Remove cannot drop the last reference between
    // look-up and counting.
    if (scope)
        scope->Assign(entry);
    return entry;
}

CWebServerExtContextImpl* CWebContextsMap::Find(CMessagingConnnectionContext* connection, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapContexts.find(connection);
    if (found == m_mapContexts.end())
        return nullptr;
    scope.Assign(found->second);
    return found->second;
}

void CWebContextsMap::Remove(CMessagingConnnectionContext* connection)
{
    CWebServerExtContextImpl* context = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mapContexts.find(connection);
        if (found == m_mapContexts.end())
            return;
        context = found->second;
        m_mapContexts.erase(found);
    }
    // Outside the mutex: the last reference may take the connection with it.
    context->Release();
}

int CWebContextsMap::RemoveEnded()
{
    std::vector<CWebServerExtContextImpl*> ended;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto entry = m_mapContexts.begin(); entry != m_mapContexts.end();)
        {
            if (entry->first->IsAlive())
                ++entry;
            else
            {
                ended.push_back(entry->second);
                // erase gives the next entry, so only live entries need the increment.
                entry = m_mapContexts.erase(entry);
            }
        }
    }
    for (CWebServerExtContextImpl* context : ended)
        context->Release();
    return int(ended.size());
}

void CWebContextsMap::RemoveAll()
{
    std::map<CMessagingConnnectionContext*, CWebServerExtContextImpl*> entries;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Empties the map in one step; an entry added by another thread during the releases below
        // goes into the member and stays.
        entries.swap(m_mapContexts);
    }
    for (auto& entry : entries)
        entry.second->Release();
}

int CWebContextsMap::GetCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return int(m_mapContexts.size());
}

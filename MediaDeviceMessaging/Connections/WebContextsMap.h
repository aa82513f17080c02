#pragma once

#include <map>

#include "Runtime/MutualExclusion.h"

class CMessagingConnnectionContext;
class CStickyScope;
class CWebServerExtContextImpl;

// One context object per connection, keyed by the connection's address. The map holds one
// reference on each context object; the mutex guards look-ups, insertions and removals.
class CWebContextsMap
{
public:
    CWebContextsMap() = default;
    // Lets go of the context objects still held.
    ~CWebContextsMap();

    CWebContextsMap(const CWebContextsMap&) = delete;
    CWebContextsMap& operator=(const CWebContextsMap&) = delete;

    // The connection's context object, made on first use. The pointer is borrowed unless a
    // scope is given, which then holds a reference.
    CWebServerExtContextImpl* FindOrAdd(CMessagingConnnectionContext* connection, CStickyScope* scope = nullptr);
    // The connection's context object with a reference held by the scope; null when none.
    CWebServerExtContextImpl* Find(CMessagingConnnectionContext* connection, CStickyScope& scope);
    // Forgets the connection and drops the map's reference on its context object.
    void Remove(CMessagingConnnectionContext* connection);
    // Drops the entries of connections that have ended; the number dropped.
    int RemoveEnded();
    // Drops every entry.
    void RemoveAll();
    int GetCount();

private:
    CMutualExclusion m_meExclusion;
    std::map<CMessagingConnnectionContext*, CWebServerExtContextImpl*> m_mapContexts;
};

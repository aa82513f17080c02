#pragma once

#include <set>

#include "Connections/WebContextsMap.h"

class CMessagingConnnectionContext;
class IWebServerExtension;

// The registered web extensions and the context objects of the connections they serve. The
// hub owns one set. Extensions are registered before the first connection is served and
// never removed, so the set of them is read without a lock.
//
// A request goes first to the extension that answered the connection's last request, then
// to every extension in address order until one answers; the one that answered is remembered
// and also hears the connection's write-space events.
class CWebServerExtensionsSet
{
public:
    CWebServerExtensionsSet() = default;

    CWebServerExtensionsSet(const CWebServerExtensionsSet&) = delete;
    CWebServerExtensionsSet& operator=(const CWebServerExtensionsSet&) = delete;

    // Registering the same extension twice keeps one entry.
    void RegisterExtension(IWebServerExtension* extension);
    int GetExtensionsCount() const { return int(m_setExtensions.size()); }

    // Dispatch, under the connection's conversation lock: true when an extension answered.
    bool Get(CMessagingConnnectionContext* connection, const char* url, bool withBody);
    bool Post(CMessagingConnnectionContext* connection, const char* url, const void* body, int length);
    bool AcceptLargePostContent(CMessagingConnnectionContext* connection, const char* url, int length);
    // A write-space event of the connection, to the remembered extension; nothing without one.
    void ContinueWriteReliableBuffer(CMessagingConnnectionContext* connection);
    // A connection ended: its context object is let go.
    void ClientDisconnected(CMessagingConnnectionContext* connection);
    // Lets go of the context objects of connections that ended without a word to the set
    // (ended by this server, then dropped by the connections set); the once-a-second work.
    int ReleaseEndedContexts() { return m_wcmContexts.RemoveEnded(); }
    // Lets go of every context object (the hub's shutdown).
    void ReleaseAllContexts() { m_wcmContexts.RemoveAll(); }

    CWebContextsMap& GetContextsMap() { return m_wcmContexts; }

private:
    template <class TOffer>
    bool Dispatch(CMessagingConnnectionContext* connection, TOffer offer);

    std::set<IWebServerExtension*> m_setExtensions;
    CWebContextsMap m_wcmContexts;
};

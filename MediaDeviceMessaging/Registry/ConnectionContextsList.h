#pragma once

// The connection contexts through which one device is reachable, oldest first; the first is
// the device's default context. Each entry holds one reference. Every operation holds the
// list's lock for its whole walk.

#include <string>
#include <vector>

#include "Runtime/MutualExclusion.h"

class CMessagingConnnectionContext;
class CPeriodicSummary;
class CStickyScope;

class CConnectionContextsList
{
public:
    CConnectionContextsList() = default;
    ~CConnectionContextsList();

    CConnectionContextsList(const CConnectionContextsList&) = delete;
    CConnectionContextsList& operator=(const CConnectionContextsList&) = delete;

    // Takes a reference and appends; a null context is ignored.
    void AddContext(CMessagingConnnectionContext* context);
    // False for null.
    bool FindContext(CMessagingConnnectionContext* context);
    // Removes the context and releases its reference; true only when it was the first one.
    bool RemoveContext(CMessagingConnnectionContext* context);
    // The first context held by the scope; null with the scope untouched when empty.
    CMessagingConnnectionContext* GetDefault(CStickyScope& scope);
    // The context with the shortest write queue (then the smallest interface priority; the
    // earlier on a full tie), held by the scope; null and an emptied scope when empty.
    CMessagingConnnectionContext* GetMostAvailable(CStickyScope& scope);
    int GetSize();
    // Reset, then the sum of every context's summary.
    void GetReceivedSummary(CPeriodicSummary& summary);
    void GetSentSummary(CPeriodicSummary& summary);
    void ReleaseAll();
    // Every context takes the title.
    void SetTitle(const std::wstring& title);

    // Calls visit(context) for each context in order, under the lock.
    template <class TVisit>
    void ForEach(TVisit visit)
    {
        m_meExclusion.Lock(0xFFFFFFFFUL);
        for (CMessagingConnnectionContext* context : m_vContexts)
            visit(context);
        m_meExclusion.Unlock();
    }

private:
    CMutualExclusion m_meExclusion;
    std::vector<CMessagingConnnectionContext*> m_vContexts;
};

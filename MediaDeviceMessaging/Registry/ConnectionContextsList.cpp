/*
 * Holds a device's connection contexts in the order they were added, behind one mutex, and hands
 * them out by age or by load. A reference taken in AddContext stays with the stored pointer until
 * RemoveContext or ReleaseAll gives it back. GetDefault and GetMostAvailable put the chosen
 * context into the caller's scope before the lock is dropped, so a removal on another thread
 * cannot free it in between. The traffic sums and the title are plain walks over the same vector.
 */
#include "Registry/ConnectionContextsList.h"

#include <algorithm>

#include "Connections/MessagingConnnectionContext.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/PeriodicSummary.h"
#include "Runtime/Sticky.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
}

CConnectionContextsList::~CConnectionContextsList()
{
    ReleaseAll();
}

void CConnectionContextsList::AddContext(CMessagingConnnectionContext* context)
{
    if (!context)
        return;
    // The reference comes before the pointer is visible in the vector; otherwise a removal on
    // another thread could release one not yet taken. Duplicates are not filtered: a context added
    // twice needs two removals.
    context->AddRef();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_vContexts.push_back(context);
}

bool CConnectionContextsList::FindContext(CMessagingConnnectionContext* context)
{
    if (!context)
        return false;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return std::find(m_vContexts.begin(), m_vContexts.end(), context) != m_vContexts.end();
}

bool CConnectionContextsList::RemoveContext(CMessagingConnnectionContext* context)
{
    if (!context)
        return false;
    bool wasDefault;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = std::find(m_vContexts.begin(), m_vContexts.end(), context);
        if (found == m_vContexts.end())
            return false;
        // Read before the erase, which invalidates the iterator. With A, B, C stored, removing A
        // gives true and B becomes the default; removing B gives false.
        wasDefault = found == m_vContexts.begin();
        m_vContexts.erase(found);
    }
    // A last reference goes with no lock of the list held.
    context->Release();
    return wasDefault;
}

CMessagingConnnectionContext* CConnectionContextsList::GetDefault(CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_vContexts.empty())
        return nullptr;
    CMessagingConnnectionContext* context = m_vContexts.front();
    scope.Assign(context);
    return context;
}

CMessagingConnnectionContext* CConnectionContextsList::GetMostAvailable(CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CMessagingConnnectionContext* best = nullptr;
    int bestLength = 0;
    int bestPriority = 0;
    for (CMessagingConnnectionContext* context : m_vContexts)
    {
        int length = context->GetCurrentWriteQueueLength();
        int priority = context->GetPriority();
        // Strict comparisons keep the earlier context on a tie. For (length, priority) of (3,1),
        // (2,5), (2,4), (2,4), the second beats the first, the third beats the second and the
        // fourth changes nothing.
        if (!best || length < bestLength || (length == bestLength && priority < bestPriority))
        {
            best = context;
            bestLength = length;
            bestPriority = priority;
        }
    }
    scope.Assign(best);
    return best;
}

int CConnectionContextsList::GetSize()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_vContexts.size());
}

void CConnectionContextsList::GetReceivedSummary(CPeriodicSummary& summary)
{
    summary.Reset();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (CMessagingConnnectionContext* context : m_vContexts)
        summary += *context->GetReceivedSummary();
}

void CConnectionContextsList::GetSentSummary(CPeriodicSummary& summary)
{
    summary.Reset();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (CMessagingConnnectionContext* context : m_vContexts)
        summary += *context->GetSentSummary();
}

void CConnectionContextsList::ReleaseAll()
{
    std::vector<CMessagingConnnectionContext*> contexts;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // The swap empties the list in one step, so the releases below run without the lock and
        // two concurrent calls cannot release the same reference twice.
        contexts.swap(m_vContexts);
    }
    for (CMessagingConnnectionContext* context : contexts)
        context->Release();
}

void CConnectionContextsList::SetTitle(const std::wstring& title)
{
    ForEach([&title](CMessagingConnnectionContext* context) { context->SetTitle(title); });
}

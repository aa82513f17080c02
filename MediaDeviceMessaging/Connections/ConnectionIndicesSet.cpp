/*
 * Remembers paths by index instead of by pointer, so a path that has gone is simply not found when
 * Disconnect looks it up.
 */
#include "Connections/ConnectionIndicesSet.h"

#include "Network/ConnectionsSet.h"

void CConnectionIndicesSet::AddConnection(IMessagingConnectionContext* context)
{
    if (context)
        m_setIndices.insert(context->GetIndex());
}

bool CConnectionIndicesSet::Find(IMessagingConnectionContext* context) const
{
    return context && m_setIndices.count(context->GetIndex()) != 0;
}

int CConnectionIndicesSet::RemoveConnection(IMessagingConnectionContext* context)
{
    return context && m_setIndices.erase(context->GetIndex()) != 0 ? 1 : 0;
}

void CConnectionIndicesSet::Disconnect(CConnectionsSet* set)
{
    std::set<int> indices;
    // Emptied before the loop, so a path's Disconnect that calls back here cannot upset the
    // iteration; the indices go even when set is null.
    indices.swap(m_setIndices);
    if (!set)
        return;
    for (int index : indices)
    {
        CStickyScope scope;
        IMessagingConnectionContext* context = set->FindContextByIndex(index, scope);
        if (context)
            context->Disconnect();
    }
}

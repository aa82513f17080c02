#pragma once

#include <set>

class CConnectionsSet;
class IMessagingConnectionContext;

// The connection indices (given by the connections set) of the connected paths of one
// automatic connection.
class CConnectionIndicesSet
{
public:
    void AddConnection(IMessagingConnectionContext* context);
    bool Find(IMessagingConnectionContext* context) const;
    // 1 when the index was there and is removed, else 0.
    int RemoveConnection(IMessagingConnectionContext* context);
    // Every path that still exists in the set is told Disconnect; then the indices go.
    void Disconnect(CConnectionsSet* set);
    bool IsEmpty() const { return m_setIndices.empty(); }
    int GetCount() const { return static_cast<int>(m_setIndices.size()); }
    void Swap(CConnectionIndicesSet& other) { m_setIndices.swap(other.m_setIndices); }

private:
    std::set<int> m_setIndices;
};

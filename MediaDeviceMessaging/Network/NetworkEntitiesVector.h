#pragma once

#include <vector>

#include "Runtime/PredictedAllocator.h"

class CNetworkRelatedEntities;

// A snapshot of the providers' entities, each element holding a reference.
class CNetworkEntitiesVector
{
public:
    typedef std::vector<CNetworkRelatedEntities*, PredictedAllocator<CNetworkRelatedEntities*, 3>> TEntities;

    CNetworkEntitiesVector() = default;
    ~CNetworkEntitiesVector();

    CNetworkEntitiesVector(const CNetworkEntitiesVector&) = delete;
    CNetworkEntitiesVector& operator=(const CNetworkEntitiesVector&) = delete;

    void Add(CNetworkRelatedEntities* entities);
    // The number of entities whose test reported a change.
    int TestNetworkChanges();
    void DisconnectEverything();
    void RemoveAll();
    const TEntities& Entities() const { return m_vEntities; }

private:
    TEntities m_vEntities;
};

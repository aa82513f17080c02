/*
 * Holds counted pointers to entities so that they can be walked without their owner's lock; Add
 * takes a reference and RemoveAll gives it back.
 */
#include "Network/NetworkEntitiesVector.h"

#include "Network/NetworkRelatedEntities.h"

CNetworkEntitiesVector::~CNetworkEntitiesVector()
{
    RemoveAll();
}

void CNetworkEntitiesVector::Add(CNetworkRelatedEntities* entities)
{
    entities->AddRef();
    m_vEntities.push_back(entities);
}

int CNetworkEntitiesVector::TestNetworkChanges()
{
    int changed = 0;
    for (CNetworkRelatedEntities* entities : m_vEntities)
        if (entities->TestNetworkChanges())
            ++changed;
    return changed;
}

void CNetworkEntitiesVector::DisconnectEverything()
{
    for (CNetworkRelatedEntities* entities : m_vEntities)
        entities->DisconnectEverything();
}

void CNetworkEntitiesVector::RemoveAll()
{
    for (CNetworkRelatedEntities* entities : m_vEntities)
        entities->Release();
    // Dropping the released pointers keeps a second RemoveAll, such as the destructor's, from
    // releasing them again.
    m_vEntities.clear();
}

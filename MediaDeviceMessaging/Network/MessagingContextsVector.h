#pragma once

#include <vector>

#include "Runtime/PredictedAllocator.h"

class CConnectionsSet;
class IMessagingConnectionContext;
class INetworkConnectionsProvider;

// A snapshot of the connections set: each element holds a reference, so work that may take
// long or call back into the set runs on it without the set's mutex. Up to five contexts
// need no heap memory.
class CMessagingContextsVector
{
public:
    typedef std::vector<IMessagingConnectionContext*, PredictedAllocator<IMessagingConnectionContext*, 5>> TContexts;

    // Every member of the set but except (null: all).
    CMessagingContextsVector(CConnectionsSet* set, IMessagingConnectionContext* except);
    ~CMessagingContextsVector();

    CMessagingContextsVector(const CMessagingContextsVector&) = delete;
    CMessagingContextsVector& operator=(const CMessagingContextsVector&) = delete;

    void Reserve(size_t count) { m_vContexts.reserve(count); }
    // Takes a reference.
    void Insert(IMessagingConnectionContext* context);
    void ReleaseAll();

    // The work of the set's operations of the same names; removals go through the set.
    int OneSecondPassed(int& connectedCount);
    int DisconnectByPriority(INetworkConnectionsProvider* provider, int priority, const char* remoteAddress, int port,
                             int datagramPort);
    int DisconnectByLocalAddress(INetworkConnectionsProvider* provider, const char* localAddress);
    int DisconnectIfServer(bool serverSide);
    void DisconnectAll();

    const TContexts& Contexts() const { return m_vContexts; }

private:
    TContexts m_vContexts;
    CConnectionsSet* m_pcsSet;
};

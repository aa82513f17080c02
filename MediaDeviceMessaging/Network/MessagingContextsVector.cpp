/*
 * Works through a referenced copy of the connections set, so that ticking and disconnecting
 * contexts can change the set without disturbing the loop. The constructor has the set fill the
 * copy, the operations pick contexts from it and hand each removal back to the set, and the
 * destructor drops the references. A context removed from the set meanwhile stays alive until this
 * copy lets go of it.
 */
#include "Network/MessagingContextsVector.h"

#include <cstring>

#include "Network/MessagingConnectionContext.h"
#include "Network/ConnectionsSet.h"
#include "Runtime/StateReport.h"

// A null set leaves the copy empty; the operations below that remove contexts need a set.
CMessagingContextsVector::CMessagingContextsVector(CConnectionsSet* set, IMessagingConnectionContext* except)
    : m_pcsSet(set)
{
    if (m_pcsSet)
        m_pcsSet->ToVector(*this, except);
}

CMessagingContextsVector::~CMessagingContextsVector()
{
    ReleaseAll();
}

void CMessagingContextsVector::Insert(IMessagingConnectionContext* context)
{
    // This reference is paired with the Release in ReleaseAll. Null is not accepted and duplicates
    // are not filtered out.
    context->AddRef();
    m_vContexts.push_back(context);
}

void CMessagingContextsVector::ReleaseAll()
{
    // A context whose last reference this is goes now, with no mutex of the set held.
    TContexts contexts;
    contexts.reserve(m_vContexts.size());
    contexts.insert(contexts.end(), m_vContexts.begin(), m_vContexts.end());
    // Emptied before the first Release, so a second ReleaseAll, such as the destructor's, finds
    // nothing to release again.
    m_vContexts.clear();
    for (IMessagingConnectionContext* context : contexts)
        context->Release();
}

// Returns 2 when at least one context was removed, else 1. With one context up, one ended and
// inactive, and one ended but still active, connectedCount is 1 and the result is 2.
int CMessagingContextsVector::OneSecondPassed(int& connectedCount)
{
    CFunctionSwitch fs("MCV::OSP");
    int result = 1;
    connectedCount = 0;
    for (IMessagingConnectionContext* context : m_vContexts)
    {
        if (context->OneSecondPassed() != 0)
        {
            // One that ended but is still active is left for a later second.
            if (!context->IsActive())
            {
                m_pcsSet->ReleaseConnectionContext(context);
                result = 2;
            }
        }
        else if (context->IsReportedUp())
        {
            ++connectedCount;
        }
    }
    return result;
}

int CMessagingContextsVector::DisconnectByPriority(INetworkConnectionsProvider* provider, int priority,
                                                  const char* remoteAddress, int port, int datagramPort)
{
    CFunctionSwitch fs("MCV::DBP");
    int count = 0;
    for (IMessagingConnectionContext* context : m_vContexts)
    {
        // With priority 2, contexts of priority 2 and 3 are candidates, while 1 and the -1 of a
        // context without priority are kept. The cheap comparison runs before the address check.
        if (context->GetPriority() >= priority &&
            context->VerifyContext(provider, nullptr, nullptr, remoteAddress, port, datagramPort))
        {
            m_pcsSet->Disconnect(context);
            ++count;
        }
    }
    return count;
}

int CMessagingContextsVector::DisconnectByLocalAddress(INetworkConnectionsProvider* provider,
                                                      const char* localAddress)
{
    CFunctionSwitch fs("MCV::DBLA");
    int count = 0;
    const char* wanted = localAddress ? localAddress : "";
    for (IMessagingConnectionContext* context : m_vContexts)
    {
        // A null localAddress was turned into empty text above, so it selects the provider's
        // contexts whose local address is unknown.
        if (context->GetNetworkProvider() == provider && context->GetLocalAddress() == wanted)
        {
            m_pcsSet->Disconnect(context);
            ++count;
        }
    }
    return count;
}

int CMessagingContextsVector::DisconnectIfServer(bool serverSide)
{
    CFunctionSwitch fs("MCV::DIS");
    int count = 0;
    for (IMessagingConnectionContext* context : m_vContexts)
    {
        if (context->IsServerSide() == serverSide)
        {
            m_pcsSet->Disconnect(context);
            ++count;
        }
    }
    return count;
}

void CMessagingContextsVector::DisconnectAll()
{
    CFunctionSwitch fs("MCV::DA");
    for (IMessagingConnectionContext* context : m_vContexts)
        m_pcsSet->Disconnect(context);
}

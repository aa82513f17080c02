/*
 * Keeps the clients as owned raw pointers in a plain vector and searches it linearly. FindOrAdd is
 * the way in and keeps provider, interface name and local address unique; FindAndRemove is the way
 * out and passes ownership to the caller, while clients still here at the end are deleted by the
 * destructor.
 */
#include "Registry/ETInterfacesVector.h"

#include <algorithm>

#include "Registry/ETInterface.h"

CETInterfacesVector::~CETInterfacesVector()
{
    for (CETInterface* client : m_vClients)
        delete client;
}

CETInterface* CETInterfacesVector::Find(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                        const char* localAddress) const
{
    for (CETInterface* client : m_vClients)
        if (client->Matches(provider, interfaceName, localAddress))
            return client;
    return nullptr;
}

CETInterface* CETInterfacesVector::FindOrAdd(CEarthTime* owner, INetworkConnectionsProvider* provider,
                                             const wchar_t* interfaceName, const char* localAddress)
{
    CETInterface* client = Find(provider, interfaceName, localAddress);
    if (client)
        return client;
    client = new CETInterface(owner, provider, interfaceName, localAddress);
    m_vClients.push_back(client);
    return client;
}

CETInterface* CETInterfacesVector::FindByReceiver(IPacketsReceiver* receiver) const
{
    for (CETInterface* client : m_vClients)
        if (client->HasReceiver(receiver))
            return client;
    return nullptr;
}

// Compares pointers without following them, so it can be asked about a client that has already
// been taken out.
bool CETInterfacesVector::Contains(const CETInterface* client) const
{
    return std::find(m_vClients.begin(), m_vClients.end(), client) != m_vClients.end();
}

void CETInterfacesVector::FindAndRemove(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                        const char* localAddress, std::vector<CETInterface*>& removed)
{
    for (auto it = m_vClients.begin(); it != m_vClients.end();)
    {
        // The pointer is handed over before erase, which invalidates the iterator and returns the
        // next one; that is why only the other branch steps forward.
        if ((*it)->Matches(provider, interfaceName, localAddress))
        {
            (*it)->Disconnect();
            removed.push_back(*it);
            it = m_vClients.erase(it);
        }
        else
            ++it;
    }
}

void CETInterfacesVector::ResendTimeQueries()
{
    for (CETInterface* client : m_vClients)
        client->StartTimeQuery();
}

// The clients stay in the vector, and a later StartTimeQuery builds their network objects again.
void CETInterfacesVector::Disconnect()
{
    for (CETInterface* client : m_vClients)
        client->Disconnect();
}

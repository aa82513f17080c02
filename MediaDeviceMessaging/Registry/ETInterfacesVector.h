#pragma once

// The SNTP clients of a CEarthTime, one per local address, in the order they came; the
// vector owns them. No lock of its own: the CEarthTime's client mutex guards it.

#include <vector>

class CETInterface;
class CEarthTime;
class INetworkConnectionsProvider;
class IPacketsReceiver;

class CETInterfacesVector
{
public:
    CETInterfacesVector() = default;
    ~CETInterfacesVector();

    CETInterfacesVector(const CETInterfacesVector&) = delete;
    CETInterfacesVector& operator=(const CETInterfacesVector&) = delete;

    CETInterface* Find(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                       const char* localAddress) const;
    CETInterface* FindOrAdd(CEarthTime* owner, INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                            const char* localAddress);
    // The client whose listener received a datagram, or null.
    CETInterface* FindByReceiver(IPacketsReceiver* receiver) const;
    bool Contains(const CETInterface* client) const;
    // Takes every matching client out of the vector (disconnected) and hands it over.
    void FindAndRemove(INetworkConnectionsProvider* provider, const wchar_t* interfaceName, const char* localAddress,
                       std::vector<CETInterface*>& removed);
    void ResendTimeQueries();
    void Disconnect();
    int GetCount() const { return static_cast<int>(m_vClients.size()); }
    CETInterface* Get(int index) const { return m_vClients[index]; }

private:
    std::vector<CETInterface*> m_vClients;
};

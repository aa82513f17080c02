// Connection context: the datagram sender of a datagram peer, its aim and the lookup of the
// peer's name.

#include "Connections/MessagingConnnectionContext.h"

#include <arpa/inet.h>

#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionsHub.h"
#include "Network/HostAddressResolution.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Wire/BiPacketStream.h"

namespace
{

// Keeps the datagram sender of a connection context and aims it at the peer. InitPacketsSender
// creates the sender if there is none, looks the peer's name up when no numeric address is known,
// and sets the target; an answer that comes in through HandleAddressResolved fills the address and
// aims the sender as well. The first address stored wins on both paths. Names and addresses are
// shared under m_meConnection, the sender pointer under m_mePacketsSender and the lookup object
// under m_meResolution.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Lookup kind of the packet peer's name.
const int RESOLUTION_SERVICE_TYPE = 2;

} // namespace

// Holds only while no packet stream exists, so the answer turns false once HasPacketStream reports
// one, whatever the format and the channel kind.
bool CMessagingConnnectionContext::ExpectsDatagramPath()
{
    // Read once, so that both comparisons judge the same value.
    const EConnectionFormat format = m_cfConnectionFormat;
    return (format == ECF_VUZ_XML || format == ECF_VUZ_BINARY_ZLIB) && m_iChannelKind.load() == CK_TCP_AND_UDP &&
           !HasPacketStream();
}

// The two results differ: false means that no sender could be made, while true with targetSet
// false means that the sender exists but SetTarget did not succeed.
bool CMessagingConnnectionContext::InitPacketsSender(bool& targetSet)
{
    CFunctionSwitch fs("MCC::IPS");
    targetSet = false;
    std::wstring interfaceName;
    std::string localAddress;
    {
        // Copied in a block of its own, so that m_meConnection is let go before m_mePacketsSender
        // is taken and the two are not nested here.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        interfaceName = m_wsInterfaceName;
        localAddress = m_sLocalAddress;
    }
    CStickyScope senderScope;
    IPacketsSender* sender;
    {
        CMutexProtection lock(m_mePacketsSender, WAIT_FOREVER);
        if (!m_pipsPacketsSender)
        {
            CStickyScope hubScope;
            IConnectionsHub* hub = GetHub(hubScope);
            IPacketsSender* made =
                hub ? hub->CreatePacketsSender(m_pncpProvider.load(), interfaceName.empty() ? nullptr : interfaceName.c_str(),
                                               localAddress.c_str())
                    : nullptr;
            if (!made)
                return false;
            // This reference belongs to the member; DisconnectPacketsSender gives it back.
            made->AddRef();
            m_pipsPacketsSender = made;
            WakeTick();
            // A port number that is already set is kept; only 0 takes the port of the new sender.
            if (m_iLocalUDPPort == 0)
                m_iLocalUDPPort = made->GetLocalPortNumber();
        }
        sender = m_pipsPacketsSender;
        senderScope.Assign(sender);
    }

    std::string name;
    std::string numeric;
    int port = m_iPacketRemotePort.load();
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        name = m_sPacketRemoteName;
        numeric = m_sPacketRemoteAddress;
    }
    // A known numeric address skips the lookup altogether.
    if (numeric.empty() && !name.empty())
    {
        CStickyScope resolutionScope;
        CHostAddressResolution* resolution = GetHostAddressResolution(resolutionScope);
        in_addr address{};
        if (resolution)
        {
            resolution->SetServiceType(RESOLUTION_SERVICE_TYPE);
            if (resolution->Resolve(name.c_str(), port, &address, this))
            {
                char text[INET_ADDRSTRLEN] = {0};
                if (inet_ntop(AF_INET, &address, text, sizeof(text)))
                {
                    bool filled = false;
                    {
                        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
                        // A late answer may have filled it meanwhile: the first one stays.
                        if (m_sPacketRemoteAddress.empty())
                        {
                            m_sPacketRemoteAddress = text;
                            filled = true;
                        }
                        // Read back under the same lock, so that the sender is aimed at the
                        // address that was kept, even if another thread stored it first.
                        numeric = m_sPacketRemoteAddress;
                    }
                    // Told after the lock is released, and only by the thread that stored the
                    // address.
                    if (filled)
                        RemoteAddressesChanged();
                }
            }
        }
    }
    // Without a numeric address the name itself is passed on, and without either an empty text.
    targetSet = sender->SetTarget(numeric.empty() ? name.c_str() : numeric.c_str(), false, false, port);
    m_iDatagramIdleSeconds = 0;
    return true;
}

// Creates the lookup object at first use with the interface and local address of that moment;
// later changes of them do not reach it. Without a provider it returns null and stores nothing, so
// a later call tries again.
CHostAddressResolution* CMessagingConnnectionContext::GetHostAddressResolution(CStickyScope& scope)
{
    std::wstring interfaceName;
    std::string localAddress;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        interfaceName = m_wsInterfaceName;
        localAddress = m_sLocalAddress;
    }
    CMutexProtection lock(m_meResolution, WAIT_FOREVER);
    if (!m_pharResolution)
    {
        INetworkConnectionsProvider* provider = m_pncpProvider.load();
        if (!provider)
            return nullptr;
        CHostAddressResolution* resolution = new AutoDeleteThreadObjectImpl<CHostAddressResolution>(
            provider, localAddress.empty() ? nullptr : localAddress.c_str(),
            interfaceName.empty() ? nullptr : interfaceName.c_str());
        resolution->AddRef();
        m_pharResolution = resolution;
    }
    scope.Assign(m_pharResolution);
    return m_pharResolution;
}

// The scope is assigned under the lock, so DisconnectPacketsSender cannot detach the sender
// between the read and the assignment. Null when there is none.
IPacketsSender* CMessagingConnnectionContext::GetPacketsSender(CStickyScope& scope)
{
    CMutexProtection lock(m_mePacketsSender, WAIT_FOREVER);
    scope.Assign(m_pipsPacketsSender);
    return m_pipsPacketsSender;
}

// Detaches the pointer under the lock and disconnects outside it. A second call finds null and
// does nothing.
void CMessagingConnnectionContext::DisconnectPacketsSender()
{
    IPacketsSender* sender;
    {
        CMutexProtection lock(m_mePacketsSender, WAIT_FOREVER);
        sender = m_pipsPacketsSender;
        m_pipsPacketsSender = nullptr;
    }
    if (!sender)
        return;
    sender->Disconnect();
    sender->Release();
}

std::string CMessagingConnnectionContext::GetPacketRemoteAddress()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_sPacketRemoteAddress;
}

// One answer can serve both addresses: every transport but UDP fills the reliable one, every
// transport but TCP the packet one. Each is filled only while empty, and the packet address only
// if a sender already exists.
void CMessagingConnnectionContext::HandleAddressResolved(const char* text, in_addr*)
{
    CFunctionSwitch fs("MCC::HAR");
    if (!text || !*text || !m_bAlive.load())
        return;
    std::string localAddress;
    std::string original;
    std::string resolved;
    bool changed = false;
    ETransportLayerProtocol transport = m_etlpTransport;
    if (transport != ETLP_UDP)
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        if (m_sReliableRemoteAddress.empty())
        {
            m_sReliableRemoteAddress = text;
            // With an address newly known the count of reconnections starts afresh.
            m_iReconnectAttempts = 0;
            original = m_sReliableRemoteName;
            resolved = text;
            changed = true;
        }
    }
    if (transport != ETLP_TCP)
    {
        CStickyScope senderScope;
        IPacketsSender* sender = GetPacketsSender(senderScope);
        bool aim = false;
        if (sender)
        {
            CMutexProtection lock(m_meConnection, WAIT_FOREVER);
            if (m_sPacketRemoteAddress.empty())
            {
                m_sPacketRemoteAddress = text;
                original = m_sPacketRemoteName;
                resolved = text;
                aim = true;
                changed = true;
            }
        }
        if (aim)
        {
            sender->SetTarget(text, false, false, m_iPacketRemotePort.load());
            // Looked up without SetPacketStream, which would drop the legacy message ring.
            CStickyScope streamScope;
            CBiPacketStream* stream;
            {
                CMutexProtection lock(m_meConnection, WAIT_FOREVER);
                stream = m_pbpsPacketStream;
                streamScope.Assign(stream);
            }
            CStickyScope hubScope;
            IConnectionsHub* hub = GetHub(hubScope);
            // An existing stream is connected to the address; without one, only a pure UDP context
            // starts its conversation here.
            if (stream)
            {
                if (hub)
                    stream->Connect(text, false, m_iPacketRemotePort.load(), hub);
            }
            else if (transport == ETLP_UDP)
                ScheduleStartClientConversation();
        }
    }
    if (changed)
        RemoteAddressesChanged();
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        localAddress = m_sLocalAddress;
    }
    CXMLLogMessage record(L"Target address resolved");
    if (!localAddress.empty())
        record.AddParameter(L"Local Address", localAddress.c_str());
    record.AddParameter(L"Original Address", original.c_str());
    record.AddParameter(L"Resolved Address", resolved.c_str());
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

/*
 * Runs the SNTP exchange of one local address, one query at a time. StartTimeQuery clears the
 * previous exchange and resolves the server's name; once the address is known, at once or later
 * through the owner, SendTimeQuery opens the listener and sender if they are not there yet and
 * sends the query. The answer does not come back to this class: the listener is opened with the
 * owner as its parser, and the owner checks the datagram against the address, port and transmit
 * timestamp kept here.
 */
#include "Registry/ETInterface.h"

#include <arpa/inet.h>

#include <cstring>

#include "Network/HostAddressResolution.h"
#include "Registry/EarthTime.h"
#include "Runtime/BytePacking.h"
#include "Runtime/Randomizer.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"

namespace
{

// Lookup kind of the time client's resolver.
const int RESOLVER_SERVICE_TYPE = 2;
// Leap indicator 0, version 4, mode 3 (client).
const unsigned char CLIENT_QUERY_FIRST_BYTE = 0x23;
const int TRANSMIT_TIMESTAMP_OFFSET = 40;

// Nulls the pointer after the release, so a second call does nothing and the creation tests in
// StartTimeQuery and SendTimeQuery build a new object after a disconnect.
template <class T>
void DisconnectAndRelease(T*& object)
{
    if (!object)
        return;
    object->Disconnect();
    object->Release();
    object = nullptr;
}

const char* NullWhenEmpty(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

CETInterface::CETInterface(CEarthTime* owner, INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                           const char* localAddress)
    : m_petOwner(owner),
      m_pncpProvider(provider),
      m_wsInterfaceName(interfaceName ? interfaceName : L""),
      m_sLocalAddress(localAddress ? localAddress : ""),
      m_iServerPort(CEarthTime::NTP_PORT),
      m_pharResolver(nullptr),
      m_pprReceiver(nullptr),
      m_ppsSender(nullptr),
      m_iListenerPort(0),
      m_bQuerySent(false),
      m_bAnswered(false),
      m_bDone(false),
      m_ullTransmitTimestamp(0)
{
}

CETInterface::~CETInterface()
{
    Disconnect();
}

// Null and empty texts count as equal, because the constructor stores null as an empty string.
bool CETInterface::Matches(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                           const char* localAddress) const
{
    return provider == m_pncpProvider && m_wsInterfaceName == (interfaceName ? interfaceName : L"") &&
           m_sLocalAddress == (localAddress ? localAddress : "");
}

void CETInterface::StartTimeQuery()
{
    CFunctionSwitch fs("ETI::STQ");
    if (!m_pncpProvider)
        return;
    if (!m_pharResolver)
    {
        m_pharResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>(
            m_pncpProvider, NullWhenEmpty(m_sLocalAddress),
            m_wsInterfaceName.empty() ? nullptr : m_wsInterfaceName.c_str());
        m_pharResolver->AddRef();
        m_pharResolver->SetServiceType(RESOLVER_SERVICE_TYPE);
    }
    // With the sent flag down, a late answer to the previous query is refused until SendTimeQuery
    // has sent a new one.
    m_bQuerySent = false;
    m_bAnswered = false;
    m_bDone = false;
    m_ullTransmitTimestamp = 0;
    m_sServerAddress.clear();
    m_ptRoundTrip.StartTimer();
    in_addr address{};
    // If no address is there at once, the query waits for HandleAddressResolved, after which the
    // owner stores the address and calls SendTimeQuery itself.
    if (m_pharResolver->Resolve(m_sServerHost.c_str(), m_iServerPort, &address, this))
    {
        char text[INET_ADDRSTRLEN] = "";
        if (inet_ntop(AF_INET, &address, text, sizeof(text)))
            m_sServerAddress = text;
        SendTimeQuery();
    }
}

bool CETInterface::SendTimeQuery()
{
    CFunctionSwitch fs("ETI::STQ2");
    if (!m_pncpProvider || m_sServerAddress.empty())
        return false;
    // The listener comes before the sender because the sender is created from it. Both stay open
    // for later queries until Disconnect.
    if (!m_pprReceiver)
    {
        m_iListenerPort = 0;
        m_pprReceiver = m_pncpProvider->AcceptPackets(
            m_wsInterfaceName.empty() ? nullptr : m_wsInterfaceName.c_str(), NullWhenEmpty(m_sLocalAddress),
            &m_iListenerPort, false, m_petOwner);
        if (!m_pprReceiver)
            return false;
        m_pprReceiver->AddRef();
    }
    if (!m_ppsSender)
    {
        m_ppsSender = m_pprReceiver->CreatePacketsSender();
        if (!m_ppsSender)
            return false;
        m_ppsSender->AddRef();
    }
    m_ppsSender->SetTarget(m_sServerAddress.c_str(), true, false, m_iServerPort);

    unsigned char query[CEarthTime::PACKET_SIZE];
    std::memset(query, 0, sizeof(query));
    query[0] = CLIENT_QUERY_FIRST_BYTE;
    // A random transmit timestamp: the answer must echo it as its originate timestamp.
    unsigned long long transmit = 0;
    // Zero is drawn again, since StartTimeQuery uses it for "no query sent yet".
    while (transmit == 0)
    {
        if (!mu::GetSecureRandomBytes(&transmit, sizeof(transmit)))
            return false;
    }
    mu::IntToEightBytesBE(transmit, query + TRANSMIT_TIMESTAMP_OFFSET);
    m_ullTransmitTimestamp = transmit;
    m_bAnswered = false;
    m_bDone = false;
    // Restarted here so that the time spent on resolving the name does not count as part of the
    // round trip.
    m_ptRoundTrip.StartTimer();
    m_bQuerySent = m_ppsSender->Send(query, sizeof(query), nullptr, nullptr) > 0;
    return m_bQuerySent;
}

void CETInterface::Disconnect()
{
    DisconnectAndRelease(m_ppsSender);
    DisconnectAndRelease(m_pprReceiver);
    DisconnectAndRelease(m_pharResolver);
    m_bQuerySent = false;
}

// Touches no field, because the owner's mutex is not yet taken here; the owner takes it and calls
// back into SetResolvedAddress and SendTimeQuery.
void CETInterface::HandleAddressResolved(const char* text, in_addr*)
{
    if (m_petOwner)
        m_petOwner->HandleClientAddressResolved(this, text);
}

// Addresses are compared as text, so the sender must be written in the same form as the stored
// server address. After SetDone a repeated answer fails here too.
bool CETInterface::IsAwaitingAnswerFrom(const char* address, int port) const
{
    return m_bQuerySent && !m_bDone && address && port == m_iServerPort && m_sServerAddress == address;
}

unsigned long long CETInterface::StopRoundTrip()
{
    m_ptRoundTrip.StopTimer();
    return m_ptRoundTrip.GetTime();
}

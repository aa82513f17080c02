// Hands arbitrary datagrams to the SNTP client as answers to its query. The client asks a
// dotted server address through an in-memory provider whose sender keeps the query, so the
// random transmit timestamp of each query is known. The first input byte chooses whether the
// answer's originate timestamp (bytes 24-31) is replaced by the query's transmit timestamp
// (bit 0), whether it comes from another port (bit 1) or another address (bit 2); the rest
// is the datagram. A synchronisation is taken only from a server-mode answer of 48 bytes or
// more, from the server asked, echoing the query, from a server that has the time (no alarm
// leap indicator, a stratum, a transmit timestamp); it is then the exact mean of the answer's
// receive and transmit timestamps, and the global time is the transmit timestamp's seconds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Registry/EarthTime.h"
#include "Registry/GlobalTimeProbe.h"
#include "Registry/TimestampSyncProbe.h"
#include "Runtime/Sticky.h"
#include "Support/NullLogger.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

const char SERVER[] = "127.0.0.1";
const int ORIGINATE = 24;
const int RECEIVE = 32;
const int TRANSMIT = 40;

unsigned long long ReadBE64(const unsigned char* bytes)
{
    unsigned long long value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

void WriteBE64(unsigned char* bytes, unsigned long long value)
{
    for (int i = 7; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<unsigned char>(value);
}

// Keeps the last query sent.
class CQuerySender : public IPacketsSender
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    int Send(const void* data, int length, IDataTransportHandler*, ITrailingBuffersProvider*) override
    {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        m_vQuery.assign(bytes, bytes + length);
        return length;
    }
    const char* GetPreciseRemoteAddress() override { return SERVER; }
    int GetLocalPortNumber() override { return 40123; }
    bool IsReadyToSend() override { return true; }

    std::vector<unsigned char> m_vQuery;
};

class CQueryReceiver : public IPacketsReceiver
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void Disconnect() override {}
    IPacketsSender* CreatePacketsSender() override { return &m_sender; }
    int GetPortNumber() override { return 40123; }
    const char* GetListenAddress() override { return ""; }
    const wchar_t* GetInterfaceName() override { return L""; }

    CQuerySender m_sender;
};

class CMemoryProvider : public INetworkConnectionsProvider
{
public:
    IInternetConnection* CreateConnectionObject() override { return nullptr; }
    IConnectionsListener* AcceptConnections(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* AcceptPackets(const wchar_t*, const char*, int* port, bool, IPacketParser*) override
    {
        if (port)
            *port = m_receiver.GetPortNumber();
        return &m_receiver;
    }
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    void SetTextLogger(ITextLogger*) override {}
    int ReconnectNetwork() override { return 0; }
    bool IsNetworkActive() override { return true; }
    int GetExternalBufferingRequirements() override { return 0; }
    int UpdateLocalIPAddresses() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
    void GetDNSAddresses(const wchar_t*, const char*, CStringsVector&) override {}
    int GetInterfaceType() override { return 0; }

    CQueryReceiver m_receiver;
};

class CProbes : public ITimestampSyncProbe, public IGlobalTimeProbe
{
public:
    void HandleTimestampSync(unsigned long long ntpTime, unsigned long long) override
    {
        ++m_iSyncs;
        m_ullNTP = ntpTime;
    }
    void HandleGlobalTime(long long unixSeconds) override
    {
        ++m_iGlobal;
        m_llUnix = unixSeconds;
    }
    int m_iSyncs = 0;
    unsigned long long m_ullNTP = 0;
    int m_iGlobal = 0;
    long long m_llUnix = 0;
};

struct SFixture
{
    SFixture()
        : m_logger(IBaseLogger::SEV_UNDEFINED), m_pTime(new AutoDeleteThreadObjectImpl<CEarthTime>(&m_probes, &m_probes))
    {
        m_pTime->AddRef();
        m_pTime->SetXMLLogger(&m_logger);
        m_pTime->SetServerHost(SERVER);
        m_pTime->HandleNewNetworkAddress(&m_provider, L"", ENIT_UNKNOWN, 0, "");
    }
    testsupport::CNullLogger m_logger;
    CMemoryProvider m_provider;
    CProbes m_probes;
    CEarthTime* m_pTime;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t control = data[0];
    // A fresh query with a new transmit timestamp for every answer.
    fixture.m_pTime->ResendTimeQueries();
    const std::vector<unsigned char>& query = fixture.m_provider.m_receiver.m_sender.m_vQuery;
    Check(query.size() == static_cast<size_t>(CEarthTime::PACKET_SIZE));
    const unsigned long long transmit = ReadBE64(query.data() + TRANSMIT);
    Check(query[0] == 0x23 && transmit != 0);

    std::vector<unsigned char> datagram(data + 1, data + size);
    if ((control & 1) != 0 && datagram.size() >= ORIGINATE + 8)
        WriteBE64(datagram.data() + ORIGINATE, transmit);
    const int port = (control & 2) != 0 ? 1123 : CEarthTime::NTP_PORT;
    const char* sender = (control & 4) != 0 ? "127.0.0.2" : SERVER;
    const bool genuine = datagram.size() >= static_cast<size_t>(CEarthTime::PACKET_SIZE) && (datagram[0] & 7) == 4 &&
                         port == CEarthTime::NTP_PORT && (control & 4) == 0 &&
                         ReadBE64(datagram.data() + ORIGINATE) == transmit && (datagram[0] >> 6) != 3 &&
                         datagram[1] != 0 && ReadBE64(datagram.data() + TRANSMIT) != 0;

    const int syncs = fixture.m_probes.m_iSyncs;
    const int globals = fixture.m_probes.m_iGlobal;
    fixture.m_pTime->ProcessPacket(&fixture.m_provider.m_receiver, &fixture.m_provider, sender, port,
                                   datagram.empty() ? nullptr : datagram.data(), static_cast<int>(datagram.size()),
                                   nullptr);
    Check(fixture.m_probes.m_iSyncs == syncs + (genuine ? 1 : 0));
    Check(fixture.m_probes.m_iGlobal == globals + (genuine ? 1 : 0));
    if (genuine)
    {
        const unsigned long long receive = ReadBE64(datagram.data() + RECEIVE);
        const unsigned long long sent = ReadBE64(datagram.data() + TRANSMIT);
        Check(fixture.m_probes.m_ullNTP == CEarthTime::GetNTPMean(receive, sent));
        Check(fixture.m_probes.m_llUnix == CEarthTime::NTPSecondsToUnixTime(static_cast<unsigned int>(sent >> 32)));
        unsigned long long ntp = 0;
        unsigned long long local = 0;
        Check(fixture.m_pTime->GetSynchronization(ntp, local) && ntp == fixture.m_probes.m_ullNTP);
    }
    // The same answer again is a replay of one already taken or still a wrong one.
    fixture.m_pTime->ProcessPacket(&fixture.m_provider.m_receiver, &fixture.m_provider, sender, port,
                                   datagram.empty() ? nullptr : datagram.data(), static_cast<int>(datagram.size()),
                                   nullptr);
    Check(fixture.m_probes.m_iSyncs == syncs + (genuine ? 1 : 0));
    return 0;
}

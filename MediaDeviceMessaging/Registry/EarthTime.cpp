/*
 * Turns the answers of the time server into one stored pair of NTP time and local timestamp. A new
 * local address gets a client that queries at once while no result exists; ResendTimeQueries
 * starts all clients over. Answers arrive in ProcessPacket, which finds the client by its
 * listener, checks the datagram under m_meClients, and then stores the result, logs and tells the
 * probes with that mutex released. The result has a mutex of its own, m_meResult, and the two are
 * not held together here.
 */
#include "Registry/EarthTime.h"

#include <cstdio>

#include "Data/XMLLogMessage.h"
#include "Registry/ETInterface.h"
#include "Registry/GlobalTimeProbe.h"
#include "Registry/TimestampSyncProbe.h"
#include "Runtime/BytePacking.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/Clocks.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const int MODE_SERVER = 4;
const int LEAP_ALARM = 3;
const int ORIGINATE_OFFSET = 24;
const int RECEIVE_OFFSET = 32;
const int TRANSMIT_OFFSET = 40;

std::string SecondsText(double seconds)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", seconds);
    return text;
}

// Divides by 2^32, the number of fraction units in a second: a difference of 0x80000000 gives 0.5.
// The argument is signed, so a negative difference stays negative.
double NTPToSeconds(long long ntpDifference)
{
    return static_cast<double>(ntpDifference) / 4294967296.0;
}

} // namespace

const char CEarthTime::DEFAULT_SERVER_HOST[] = "pool.ntp.org";

CEarthTime::CEarthTime(ITimestampSyncProbe* timestampProbe, IGlobalTimeProbe* globalTimeProbe)
    : m_sServerHost(DEFAULT_SERVER_HOST),
      m_iServerPort(NTP_PORT),
      m_bAnswerSeen(false),
      m_pxlLogger(nullptr),
      m_ptspTimestampProbe(timestampProbe),
      m_pgtpGlobalTimeProbe(globalTimeProbe),
      m_bSynchronized(false),
      m_ullNTPTime(0),
      m_ullLocalTimestamp(0)
{
}

// The clients are disconnected first, then the retired ones are deleted here; those still in
// m_etivInterfaces are deleted by its own destructor after this body.
CEarthTime::~CEarthTime()
{
    Disconnect();
    for (CETInterface* client : m_vRetired)
        delete client;
    if (m_pxlLogger)
        m_pxlLogger->Release();
}

void CEarthTime::SetXMLLogger(IXMLLogger* logger)
{
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    if (logger == m_pxlLogger)
        return;
    // The new logger is counted before the old one is released, and the same logger set twice has
    // already returned above, so the count stays balanced.
    if (logger)
        logger->AddRef();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    m_pxlLogger = logger;
}

void CEarthTime::SetServerHost(const std::string& host)
{
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    m_sServerHost = host;
    // Only stores the name in the clients; a query already under way goes on with the old address
    // until the next StartTimeQuery.
    for (int i = 0; i < m_etivInterfaces.GetCount(); ++i)
        m_etivInterfaces.Get(i)->SetServerHost(host);
}

std::string CEarthTime::GetServerHost()
{
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    return m_sServerHost;
}

void CEarthTime::SetServerPort(int port)
{
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    m_iServerPort = port;
    for (int i = 0; i < m_etivInterfaces.GetCount(); ++i)
        m_etivInterfaces.Get(i)->SetServerPort(port);
}

void CEarthTime::HandleNewNetworkAddress(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                         ENetworkInterfaceType, int, const char* localAddress)
{
    CFunctionSwitch fs("ET::HNNA");
    // Read in a block of its own so that m_meResult is released before m_meClients is taken.
    bool synchronized;
    {
        CMutexProtection lock(m_meResult, WAIT_FOREVER);
        synchronized = m_bSynchronized;
    }
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    CETInterface* client = m_etivInterfaces.FindOrAdd(this, provider, interfaceName, localAddress);
    client->SetServerHost(m_sServerHost);
    client->SetServerPort(m_iServerPort);
    // After the first result new addresses wait for the hourly resend.
    if (!synchronized)
        client->StartTimeQuery();
}

void CEarthTime::HandleNetworkAddressLoss(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                          ENetworkInterfaceType, int, const char* localAddress)
{
    CFunctionSwitch fs("ET::HNAL");
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    // Removed clients go to m_vRetired instead of being deleted, so a resolver that answers late
    // still finds a live object; HandleClientAddressResolved then turns it away.
    m_etivInterfaces.FindAndRemove(provider, interfaceName, localAddress, m_vRetired);
}

void CEarthTime::Disconnect()
{
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    m_etivInterfaces.Disconnect();
}

void CEarthTime::ResendTimeQueries()
{
    CFunctionSwitch fs("ET::RTQ");
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    m_etivInterfaces.ResendTimeQueries();
}

void CEarthTime::HandleClientAddressResolved(CETInterface* client, const char* address)
{
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    // A retired client fails Contains. A client that is done has its time already and must not
    // send again for a repeated resolver answer; StartTimeQuery clears that state.
    if (!m_etivInterfaces.Contains(client) || client->IsDone())
        return;
    client->SetResolvedAddress(address);
    client->SendTimeQuery();
}

// Works in two steps: under m_meClients it judges the datagram and copies what it needs into
// locals, then it acts on the copies without the mutex, so that loggers and probes do not run
// under it. A refusal leaves the client waiting, so a proper answer can still follow. The packet,
// if there is one, is returned on every path.
void CEarthTime::ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider*, const char* senderAddress,
                               int senderPort, const void* data, int length, IReturnablePacket* packet)
{
    CFunctionSwitch fs("ET::PP");
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const wchar_t* refusal = nullptr;
    bool found = false;
    unsigned long long receiveTime = 0;
    unsigned long long transmitTime = 0;
    unsigned long long roundTrip = 0;
    std::string serverAddress;
    IXMLLogger* logger = nullptr;
    ITimestampSyncProbe* timestampProbe = nullptr;
    IGlobalTimeProbe* globalTimeProbe = nullptr;
    {
        CMutexProtection lock(m_meClients, WAIT_FOREVER);
        // Set before the checks, so a refused datagram or one from an unknown listener counts as
        // well.
        m_bAnswerSeen = true;
        CETInterface* client = m_etivInterfaces.FindByReceiver(receiver);
        if (client)
        {
            found = true;
            client->SetAnswered();
            // The length test must come first: the later tests read up to the transmit timestamp,
            // which fills bytes 40 to 47 of the 48. The low three bits of the first byte are the
            // mode and the top two the leap indicator, so 0x24 is mode 4 with leap indicator 0.
            if (!bytes || length < PACKET_SIZE)
                refusal = L"Short answer";
            else if ((bytes[0] & 0x07) != MODE_SERVER)
                refusal = L"Not a server answer";
            else if (!client->IsAwaitingAnswerFrom(senderAddress, senderPort))
                refusal = L"Unexpected sender";
            else if (mu::EightBytesToIntBE(bytes + ORIGINATE_OFFSET) != client->GetTransmitTimestamp())
                refusal = L"Wrong originate timestamp";
            // A server that says it has no time (alarm leap indicator, stratum 0 "kiss of
            // death") or sends no transmit timestamp gives nothing to set the time from.
            else if ((bytes[0] >> 6) == LEAP_ALARM || bytes[1] == 0 || mu::EightBytesToIntBE(bytes + TRANSMIT_OFFSET) == 0)
                refusal = L"Unsynchronized server";
            else
            {
                receiveTime = mu::EightBytesToIntBE(bytes + RECEIVE_OFFSET);
                transmitTime = mu::EightBytesToIntBE(bytes + TRANSMIT_OFFSET);
                roundTrip = client->StopRoundTrip();
                serverAddress = client->GetServerAddress();
                // From here on a duplicate of this answer is refused as "Unexpected sender",
                // because IsAwaitingAnswerFrom is false for a client that is done.
                client->SetDone();
                logger = m_pxlLogger;
                // Own reference, since SetXMLLogger may release the member once the mutex is free.
                // When an answer is refused this local stays null and LogRejectedAnswer takes its
                // own reference.
                if (logger)
                    logger->AddRef();
                timestampProbe = m_ptspTimestampProbe;
                globalTimeProbe = m_pgtpGlobalTimeProbe;
            }
        }
        else if (m_pxlLogger)
        {
            logger = m_pxlLogger;
            logger->AddRef();
        }
    }
    if (!found)
    {
        if (logger && logger->GetLowestLoggerServerity() <= IBaseLogger::SEV_WARNING)
            CXMLLogMessage::SendText(logger, IBaseLogger::SEV_WARNING, L"Cannot find ET interface");
    }
    else if (refusal)
        LogRejectedAnswer(refusal, senderAddress, senderPort);
    else
    {
        // The middle of the server's handling time is paired with the middle of the round trip on
        // the local clock. This takes both directions to be equally long: with a round trip of
        // 40,000 microseconds the local timestamp is now minus 20,000.
        unsigned long long serverTime = GetNTPMean(receiveTime, transmitTime);
        unsigned long long localTimestamp = mu::GetTimestamp() - roundTrip / 2;
        SetSynchronization(serverTime, localTimestamp);
        // The high 32 bits are the whole seconds; the fraction is dropped, so the global time
        // probe and the log get whole seconds, while the synchronisation keeps full precision.
        long long unixTime = NTPSecondsToUnixTime(static_cast<unsigned int>(transmitTime >> 32));
        if (logger && logger->GetLowestLoggerServerity() <= IBaseLogger::SEV_WARNING)
        {
            mu::STimeComponents time;
            time.FromStandardTimeValue(unixTime);
            std::string timeText;
            mu::GetTimeComponentsAsString(time, timeText);
            CXMLLogMessage record(L"Earth time");
            record.AddParameter(L"Server-Address", serverAddress.c_str());
            record.AddParameter(L"Global-Time", timeText.c_str());
            record.AddParameter(L"Transaction-Time", SecondsText(roundTrip / 1000000.0).c_str());
            // The unsigned difference is cast to signed, so a transmit time before the receive
            // time shows as a small negative number and not as a huge one.
            record.AddParameter(L"Server-rcv2snd-Time",
                                SecondsText(NTPToSeconds(static_cast<long long>(transmitTime - receiveTime))).c_str());
            record.Send(logger, IBaseLogger::SEV_WARNING);
        }
        if (globalTimeProbe)
            globalTimeProbe->HandleGlobalTime(unixTime);
        if (timestampProbe)
            timestampProbe->HandleTimestampSync(serverTime, localTimestamp);
    }
    if (logger)
        logger->Release();
    if (packet)
        packet->ReturnPacket();
}

IReturnablePacket* CEarthTime::AllocatePacketBuffer(void**, int*)
{
    return nullptr;
}

// The caller must hold m_meClients, as the logger pointer is read without locking. Without a
// logger the answer is false.
bool CEarthTime::LoggerTakes(int severity)
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

void CEarthTime::LogRejectedAnswer(const wchar_t* reason, const char* senderAddress, int senderPort)
{
    // Called without m_meClients, which it takes just long enough to test and count the logger;
    // the record is then built and sent outside the mutex.
    IXMLLogger* logger;
    {
        CMutexProtection lock(m_meClients, WAIT_FOREVER);
        if (!LoggerTakes(IBaseLogger::SEV_WARNING))
            return;
        logger = m_pxlLogger;
        logger->AddRef();
    }
    CXMLLogMessage record(L"Time answer dropped");
    record.AddParameter(L"Reason", reason);
    record.AddParameter(L"Sender-Address", senderAddress ? senderAddress : "");
    record.AddParameter(L"Sender-Port", senderPort);
    record.Send(logger, IBaseLogger::SEV_WARNING);
    logger->Release();
}

// Both values and the flag change under one lock, so GetSynchronization cannot pair a new NTP time
// with an old local timestamp. A later answer replaces the earlier one.
void CEarthTime::SetSynchronization(unsigned long long ntpTime, unsigned long long localTimestamp)
{
    CMutexProtection lock(m_meResult, WAIT_FOREVER);
    m_ullNTPTime = ntpTime;
    m_ullLocalTimestamp = localTimestamp;
    m_bSynchronized = true;
}

bool CEarthTime::GetSynchronization(unsigned long long& ntpTime, unsigned long long& localTimestamp)
{
    CMutexProtection lock(m_meResult, WAIT_FOREVER);
    if (!m_bSynchronized)
        return false;
    ntpTime = m_ullNTPTime;
    localTimestamp = m_ullLocalTimestamp;
    return true;
}

bool CEarthTime::IsAnswerSeen()
{
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    return m_bAnswerSeen;
}

int CEarthTime::GetNumInterfaces()
{
    CMutexProtection lock(m_meClients, WAIT_FOREVER);
    return m_etivInterfaces.GetCount();
}

// Works on the magnitude and puts the sign back at the end, which gives the rounding toward zero.
// The negation is done in unsigned arithmetic, because the lowest signed value has no positive
// counterpart.
long long CEarthTime::GetNTPTimeDiffInMicroseconds(long long ntpDifference)
{
    bool negative = ntpDifference < 0;
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(ntpDifference) : static_cast<unsigned long long>(ntpDifference);
    unsigned long long seconds = magnitude >> 32;
    unsigned long long fraction = magnitude & 0xFFFFFFFFULL;
    // The fraction is below 2^32 and a million below 2^20, so the product stays under 2^52 and
    // cannot overflow. For a difference of -0x80000000 the seconds are 0 and the fraction gives
    // 500,000, so the result is -500,000.
    unsigned long long micro = seconds * 1000000ULL + ((fraction * 1000000ULL) >> 32);
    return negative ? -static_cast<long long>(micro) : static_cast<long long>(micro);
}

// Halving first loses half a unit for each odd value, and the last term gives back the whole unit
// lost when both are odd: 3 and 5 give 1 + 2 + 1 = 4. With one odd value the mean is rounded down:
// 3 and 4 give 1 + 2 + 0 = 3.
unsigned long long CEarthTime::GetNTPMean(unsigned long long a, unsigned long long b)
{
    // Without the carry out of a + b.
    return (a >> 1) + (b >> 1) + (a & b & 1ULL);
}

// A clear top bit is read as the era after the 32-bit wrap, so 2^32 is added before the offset is
// taken off: 0 becomes 4,294,967,296 - 2,208,988,800 = 2,085,978,496, in 2036. With the top bit
// set nothing is added, and 0x80000000 gives -61,505,152, in 1968. The sum is done in 64 bits, so
// neither case overflows.
long long CEarthTime::NTPSecondsToUnixTime(unsigned int ntpSeconds)
{
    long long seconds = ntpSeconds;
    if ((ntpSeconds & 0x80000000U) == 0)
        seconds += 0x100000000LL;
    return seconds - NTP_UNIX_OFFSET;
}

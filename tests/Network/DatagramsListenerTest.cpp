/*
 * Checks a UDP listener over real sockets: peers send numbered or marked payloads, small parser
 * doubles record what reaches them, and the tests compare the two. A datagram's path is a buffer
 * from the parser, ReadInput, ProcessInputObject, ProcessPacket and ReturnPacket, and counting the
 * returns shows lost or doubly released buffers. Some tests make the two listener calls
 * themselves, which fixes what each read takes; others register the listener with the fixture's
 * traffic listener and let input threads do it, so the parsers guard their records with a mutex.
 * Parsers are declared before the listener, so that they outlive it. The multicast tests build
 * their own network namespace.
 */
#include "Network/DatagramsListener.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "Network/DatagramAttributesPool.h"
#include "Network/DeferredDatagrams.h"
#include "Support/DatagramTestSupport.h"
#include "Support/ProcessKeepingLogger.h"
#include "Support/ReservedPort.h"
#include "NetworkNamespace.h"

using namespace datagram_test;
using testsupport::CProcessKeepingLogger;

namespace
{

// A receive buffer of the parser's pool; counts how often it came back.
class CTestPacket : public IReturnablePacket
{
public:
    explicit CTestPacket(int size) : m_vBuffer(static_cast<size_t>(size)) {}
    // Returning only counts; the memory stays with the parser. A second return therefore shows up
    // as a count of 2 instead of damaging the heap.
    void ReturnPacket() override { ++m_iReturns; }

    // Sized once in the constructor and never resized, so the pointer given to the listener stays
    // valid as long as the packet.
    std::vector<unsigned char> m_vBuffer;
    // Atomic because the listener also returns buffers itself, for an empty datagram for instance,
    // and does not hold the parser's mutex then.
    std::atomic<int> m_iReturns{0};
};

// What one ProcessPacket call was given. Address and bytes are copied, since the originals need
// not outlive the call.
struct SParsedDatagram
{
    std::string m_sAddress;
    int m_iPort;
    std::string m_sBytes;
    // Kept to tell a parser buffer from none (null). The packet has already been returned when a
    // test looks at it.
    IReturnablePacket* m_prpPacket;
    INetworkConnectionsProvider* m_pncpProvider;
    std::thread::id m_tidThread;
};

// Hands out buffers of a fixed size (or none) and keeps every datagram it is given.
class CRecordingParser : public IPacketParser
{
public:
    // With supplyBuffers false AllocatePacketBuffer returns null, which makes the listener receive
    // into a buffer of its own; bufferSize is then unused.
    explicit CRecordingParser(int bufferSize = 1600, bool supplyBuffers = true)
        : m_iBufferSize(bufferSize), m_bSupplyBuffers(supplyBuffers)
    {
    }

    // The size goes both ways: on entry it holds what the listener offers, on return the capacity
    // of the supplied buffer. When null is returned, buffer and size are left as they came in.
    IReturnablePacket* AllocatePacketBuffer(void** buffer, int* size) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Must be read before the size is overwritten below.
        m_iOfferedSize = *size;
        if (!m_bSupplyBuffers)
            return nullptr;
        // Every call makes a new packet and none is reused, so exactly one return per packet is
        // the right count. The vector holds pointers, so packets keep their address when it grows.
        m_vPackets.emplace_back(new CTestPacket(m_iBufferSize));
        *buffer = m_vPackets.back()->m_vBuffer.data();
        *size = m_iBufferSize;
        return m_vPackets.back().get();
    }

    void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider* provider, const char* address, int port,
                       const void* data, int length, IReturnablePacket* packet) override
    {
        // The lock covers both the record and the return of the packet. A test that sees n
        // datagrams through Count therefore also finds the buffers of those n returned.
        std::lock_guard<std::mutex> guard(m_mutex);
        // The bytes are copied before the packet goes back, and by length, as a datagram has no
        // terminating zero.
        m_vDatagrams.push_back({address, port, std::string(static_cast<const char*>(data), length), packet, provider,
                                std::this_thread::get_id()});
        // The packet is null when the listener used its own buffer; there is nothing to return
        // then.
        if (packet != nullptr)
            packet->ReturnPacket();
    }

    // Gives a copy, so a caller can walk the result without the lock while input threads go on
    // adding.
    std::vector<SParsedDatagram> Datagrams()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vDatagrams;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vDatagrams.size();
    }
    // Every buffer handed out came back exactly once.
    bool AllReturnedOnce()
    {
        // A packet still held by the listener has a count of 0 and gives false, so call this once
        // processing has ended. With no packets handed out the result is true, which proves
        // nothing by itself.
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& packet : m_vPackets)
            if (packet->m_iReturns != 1)
                return false;
        return true;
    }
    // Counts allocations, not deliveries: a buffer whose datagram was empty or dropped is
    // included.
    size_t PacketsHandedOut()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vPackets.size();
    }
    int OfferedSize()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iOfferedSize;
    }

private:
    std::mutex m_mutex;
    int m_iBufferSize;
    bool m_bSupplyBuffers;
    int m_iOfferedSize = 0;
    // Owns the packets until the parser is destroyed, so a late ReturnPacket still finds its
    // object.
    std::vector<std::unique_ptr<CTestPacket>> m_vPackets;
    std::vector<SParsedDatagram> m_vDatagrams;
};

// Waits until the socket holds a datagram, so that ReadInput finds it.
bool WaitReadable(int socket, int milliseconds = 3000)
{
    // poll gives the number of ready descriptors, here at most 1. A timeout (0) and a failure (-1)
    // both yield false.
    pollfd entry{socket, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1;
}

// The devices of the calling thread's network namespace that joined the group (the kernel's
// hexadecimal form, e.g. FAFFFFEF for 239.255.255.250).
std::vector<std::string> DevicesJoined(const std::string& group)
{
    // The path goes through thread-self because a network namespace belongs to a thread; /proc/net
    // would show the one of the process's main thread.
    std::ifstream table("/proc/thread-self/net/igmp");
    std::string device;
    std::vector<std::string> joined;
    std::string line;
    while (std::getline(table, line))
    {
        // Device lines start with the index, group lines with tabs.
        std::istringstream words(line);
        // On a device line the first word is the index and the next the name, which is remembered.
        // On a group line, such as one starting with tabs and FAFFFFEF, the first word is the
        // group, and it belongs to the device remembered last.
        std::string first;
        words >> first;
        if (!line.empty() && line[0] != '\t')
            words >> device;
        else if (first == group)
            joined.push_back(device);
    }
    // Sorted so that callers can compare with a fixed list, whatever order the kernel lists the
    // devices in.
    std::sort(joined.begin(), joined.end());
    return joined;
}

// Keeps, per sender port, the numbers of its datagrams in the order they were processed and the
// receivers (sockets) they came through; answers each sender's first datagram through the
// receiver it came in on. Processing takes a little while, so that datagrams of one socket
// handled by two threads at once would overtake each other.
class COrderParser : public IPacketParser
{
public:
    IReturnablePacket* AllocatePacketBuffer(void** buffer, int* size) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // 64 bytes are ample for the decimal numbers the tests send.
        m_vPackets.emplace_back(new CTestPacket(64));
        *buffer = m_vPackets.back()->m_vBuffer.data();
        *size = 64;
        return m_vPackets.back().get();
    }

    void ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider*, const char* address, int port,
                       const void* data, int length, IReturnablePacket* packet) override
    {
        // The payload must be a decimal number, as std::stoi throws on anything else. The string
        // is built with the length because the data has no terminating zero.
        int number = std::stoi(std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
        bool first = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Creates the entry on a sender's first datagram. The key is the port alone, so two
            // senders with the same port on different addresses would share an entry.
            SSender& sender = m_mapSenders[port];
            // Decided under the lock and before the number is added, so exactly one datagram per
            // sender port counts as the first, even with several threads.
            first = sender.m_vNumbers.empty();
            sender.m_vNumbers.push_back(number);
            sender.m_setReceivers.insert(receiver);
            // Raised under the same lock as the record, so Count() == n means that n numbers are
            // stored. The answer and the return of the buffer may still be pending at that moment.
            ++m_iCount;
        }
        if (first)
        {
            // Sent outside the lock, so that a send does not hold up the other input threads.
            CHeld<IPacketsSender> answer(receiver->CreatePacketsSender());
            answer->SetTarget(address, false, false, port);
            answer->Send("answer", 6, nullptr, nullptr);
        }
        // Also outside the lock, or the mutex would keep the threads from overlapping. If one
        // thread held datagrams 0 and 1 and another 2 and 3 of the same sender, the pause would
        // let them be recorded as 0, 2, 1, 3.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (packet != nullptr)
            packet->ReturnPacket();
    }

    struct SSender
    {
        std::vector<int> m_vNumbers;
        // One entry means that all the sender's datagrams came through the same socket. The
        // pointers serve for comparison; tests do not call through them.
        std::set<IPacketsReceiver*> m_setReceivers;
    };
    // A copy of the whole map, for use after the lock is released.
    std::map<int, SSender> Senders()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_mapSenders;
    }
    int Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iCount;
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<CTestPacket>> m_vPackets;
    std::map<int, SSender> m_mapSenders;
    int m_iCount = 0;
};

// Answers every datagram with its bytes through the socket it came in on, and notes whether
// the thread's batch of datagrams was open while it did.
class CAnsweringParser : public IPacketParser
{
public:
    IReturnablePacket* AllocatePacketBuffer(void** buffer, int* size) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vPackets.emplace_back(new CTestPacket(64));
        *buffer = m_vPackets.back()->m_vBuffer.data();
        *size = 64;
        return m_vPackets.back().get();
    }

    void ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider*, const char* address, int port,
                       const void* data, int length, IReturnablePacket* packet) override
    {
        CHeld<IPacketsSender> answer(receiver->CreatePacketsSender());
        answer->SetTarget(address, false, false, port);
        // Send has to report the full length even though the bytes may only be queued in the
        // thread's batch at this point.
        EXPECT_EQ(length, answer->Send(data, length, nullptr, nullptr));
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++m_iCount;
            // IsOpen is asked on the thread that processes the datagram, since each thread has its
            // own batch.
            if (!CDeferredDatagrams::IsOpen())
                ++m_iOutsideBatch;
        }
        // Happens after the count was raised, so Count() can reach the total shortly before the
        // last buffer is back. Stop the input threads before asking AllReturnedOnce.
        if (packet != nullptr)
            packet->ReturnPacket();
    }

    int Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iCount;
    }
    // Datagrams processed while no batch was open on their thread; the tests expect 0.
    int OutsideBatch()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iOutsideBatch;
    }
    // As in CRecordingParser, meaningful only once no thread is processing any more.
    bool AllReturnedOnce()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& packet : m_vPackets)
            if (packet->m_iReturns != 1)
                return false;
        return true;
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<CTestPacket>> m_vPackets;
    int m_iCount = 0;
    int m_iOutsideBatch = 0;
};

// Gives each test its own traffic listener and provider, so no registered socket is carried over
// from one test to the next.
class DatagramsListenerTest : public ::testing::Test
{
protected:
    DatagramsListenerTest() : m_tpProvider(&m_stlTraffic) {}

    // A started listener on 127.0.0.1 with the parser, not yet referenced.
    CDatagramsListener* Start(IPacketParser* parser, CSocketTrafficListener* traffic = nullptr, int port = 0)
    {
        // Provider and parser are set before the start, because datagrams can arrive as soon as
        // the socket is bound. With traffic null no input thread learns of the listener, and the
        // test has to call ReadInput and ProcessInputObject itself.
        CDatagramsListener* listener = new AutoDeleteThreadObjectImpl<CDatagramsListener>();
        listener->SetProvider(&m_tpProvider, traffic);
        listener->SetParser(parser);
        // An EXPECT because a fatal assertion cannot be used in a function that returns a value.
        // After a failed start the closed listener is still returned.
        EXPECT_TRUE(listener->StartListener(nullptr, "127.0.0.1", port, true, false));
        return listener;
    }

    // Declared before the provider, whose constructor takes its address, so it is also destroyed
    // after it.
    CSocketTrafficListener m_stlTraffic;
    CTestProvider m_tpProvider;
};

// A pool of 5 must give five different records and then null. The last part checks that freed
// records come back in reverse order.
TEST(DatagramAttributesPoolTest, HandsOutEachRecordOnceAndReusesTheLastFreedFirst)
{
    CDatagramAttributesPool pool(5);
    std::vector<SInPacketAttributes*> records;
    for (int i = 0; i < 5; ++i)
    {
        records.push_back(pool.Allocate());
        ASSERT_NE(nullptr, records.back());
    }
    EXPECT_EQ(nullptr, pool.Allocate());
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j)
            EXPECT_NE(records[i], records[j]);

    // Freed 1 then 3, so 3 is handed out first and then 1. The null after that shows that two
    // frees made exactly two records available.
    pool.Free(records[1]);
    pool.Free(records[3]);
    EXPECT_EQ(records[3], pool.Allocate());
    EXPECT_EQ(records[1], pool.Allocate());
    EXPECT_EQ(nullptr, pool.Allocate());
}

// Wrong frees must leave the free list as it was, or one record could be handed to two users.
TEST(DatagramAttributesPoolTest, IgnoresForeignAndRepeatedFrees)
{
    CDatagramAttributesPool pool(2);
    SInPacketAttributes* first = pool.Allocate();
    SInPacketAttributes foreign{};
    // Neither a record from outside the pool nor null may enter the list.
    pool.Free(&foreign);
    pool.Free(nullptr);
    pool.Free(first);
    pool.Free(first);  // a second free must not put the record on the list twice
    // One record was never taken and one was freed, so two allocations succeed and the third gives
    // null. Had the repeated free been accepted, the third would have found a record too.
    EXPECT_EQ(first, pool.Allocate());
    EXPECT_NE(nullptr, pool.Allocate());
    EXPECT_EQ(nullptr, pool.Allocate());
}

// Label "threads": DatagramsListenerTest.*
TEST_F(DatagramsListenerTest, PortZeroTakesTheSystemsPort)
{
    CRecordingParser parser;
    CHeldListener listener(Start(&parser));
    // The listener was started with port 0, so this must be the port the system assigned, not the
    // one asked for.
    int port = listener->GetPortNumber();
    EXPECT_GT(port, 0);
    EXPECT_STREQ("127.0.0.1", listener->GetListenAddress());
    // Without a named interface the name is an empty string, not null.
    EXPECT_STREQ(L"", listener->GetInterfaceName());
    EXPECT_EQ(ISocketTrafficHandler::SEF_INPUT, listener->GetEventFlags());

    // Asks the kernel for the bound port, independently of what the listener reports. sin_port is
    // in network byte order, hence ntohs.
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    ASSERT_EQ(0, getsockname(listener->GetSocket(), reinterpret_cast<sockaddr*>(&bound), &size));
    EXPECT_EQ(port, ntohs(bound.sin_port));
}

TEST_F(DatagramsListenerTest, StartFailuresAreLoggedAndLeaveTheListenerClosed)
{
    // Created before the failing starts, so that it catches their log lines.
    CProcessKeepingLogger logger;
    // Holds a port, so that the first case finds it in use.
    CUdpSocket taken;
    ASSERT_TRUE(taken.IsBound());

    struct SCase
    {
        const char* m_pszAddress;
        int m_iPort;
    } cases[] = {{"127.0.0.1", taken.GetPort()}, {"not.an.address", 0}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszAddress);
        CHeldListener listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
        // No provider or parser is set: these starts fail before a datagram could be received.
        EXPECT_FALSE(listener->StartListener(nullptr, c.m_pszAddress, c.m_iPort, true, false));
        EXPECT_EQ(-1, listener->GetSocket());
        // Reading from a closed listener must give null instead of touching descriptor -1.
        EXPECT_EQ(nullptr, listener->ReadInput());
    }
    std::vector<std::string> lines = logger.Lines();
    // One line per failed start, in the order of the cases. 98 and 22 are Linux's EADDRINUSE and
    // EINVAL; the unusable address is also reported as a failed bind.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Failed to bind a UDP server socket: socket error 98 = Address already in use", lines[0]);
    EXPECT_EQ("Failed to bind a UDP server socket: socket error 22 = Invalid argument", lines[1]);
}

TEST_F(DatagramsListenerTest, DatagramsReachTheParserThroughTheInputThreads)
{
    CRecordingParser parser;
    CHeldListener listener(Start(&parser, &m_stlTraffic));
    CInputThreads threads(&m_stlTraffic);
    CUdpSocket peer;
    // The length is 9 for "datagram " plus one or two digits: 10 bytes for i = 7, 11 for i = 12.
    // The terminating zero is not sent.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(peer.SendTo(("datagram " + std::to_string(i)).c_str(), 9 + (i > 9 ? 2 : 1), "127.0.0.1",
                                listener->GetPortNumber()));
    ASSERT_TRUE(WaitFor([&] { return parser.Count() == 20; }));
    // The threads are stopped before the checks, so that nothing is still being processed.
    threads.Stop();

    std::vector<SParsedDatagram> datagrams = parser.Datagrams();
    std::vector<std::string> payloads;
    for (const SParsedDatagram& d : datagrams)
    {
        EXPECT_EQ("127.0.0.1", d.m_sAddress);
        EXPECT_EQ(peer.GetPort(), d.m_iPort);
        EXPECT_NE(nullptr, d.m_prpPacket);
        EXPECT_EQ(&m_tpProvider, d.m_pncpProvider);
        payloads.push_back(d.m_sBytes);
    }
    // The order of arrival is not checked here. Sorting is what binary_search needs, and 20
    // datagrams among which all 20 texts are found leave no room for a duplicate.
    std::sort(payloads.begin(), payloads.end());
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(std::binary_search(payloads.begin(), payloads.end(), "datagram " + std::to_string(i))) << i;
    // The size the listener offers before the parser replaces it with its own 1600.
    EXPECT_EQ(4096, parser.OfferedSize());
    EXPECT_TRUE(parser.AllReturnedOnce());

    // Closing resets both the socket and the port to -1.
    listener->Disconnect();
    EXPECT_EQ(-1, listener->GetSocket());
    EXPECT_EQ(-1, listener->GetPortNumber());
}

TEST_F(DatagramsListenerTest, SixthDatagramIsProcessedByTheReadingThread)
{
    CRecordingParser parser;
    CHeldListener listener(Start(&parser));
    CUdpSocket peer;
    std::vector<void*> records;
    // Waiting and reading after each send makes every ReadInput take one datagram and so occupy
    // one record. Sent all at once, the five could be taken by a single read.
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(peer.SendTo(std::to_string(i).c_str(), 1, "127.0.0.1", listener->GetPortNumber()));
        ASSERT_TRUE(WaitReadable(listener->GetSocket()));
        records.push_back(listener->ReadInput());
        ASSERT_NE(nullptr, records.back());
    }
    // Reading alone must not call the parser; that is left to ProcessInputObject.
    EXPECT_EQ(0u, parser.Count());

    ASSERT_TRUE(peer.SendTo("5", 1, "127.0.0.1", listener->GetPortNumber()));
    ASSERT_TRUE(WaitReadable(listener->GetSocket()));
    // With all five records held there is none for this datagram, so ReadInput processes it itself
    // and returns null.
    EXPECT_EQ(nullptr, listener->ReadInput());
    ASSERT_EQ(1u, parser.Count());
    EXPECT_EQ("5", parser.Datagrams()[0].m_sBytes);
    EXPECT_NE(nullptr, parser.Datagrams()[0].m_prpPacket);  // the parser's own buffer, pool exhausted

    for (void* record : records)
        listener->ProcessInputObject(record);
    std::vector<SParsedDatagram> datagrams = parser.Datagrams();
    // Datagram 5 overtook the held ones and is at index 0, so datagram i is found at i + 1.
    ASSERT_EQ(6u, datagrams.size());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(std::to_string(i), datagrams[i + 1].m_sBytes);
    EXPECT_TRUE(parser.AllReturnedOnce());

    // The records are free again.
    ASSERT_TRUE(peer.SendTo("6", 1, "127.0.0.1", listener->GetPortNumber()));
    ASSERT_TRUE(WaitReadable(listener->GetSocket()));
    // Not null, so processing gave the records back to the pool.
    void* record = listener->ReadInput();
    EXPECT_NE(nullptr, record);
    listener->ProcessInputObject(record);
    // Null is accepted and does nothing: the count below is 6 + 1. This is why tests can pass
    // ReadInput's result on unchecked.
    listener->ProcessInputObject(nullptr);
    EXPECT_EQ(7u, parser.Count());
}

TEST_F(DatagramsListenerTest, BurstLargerThanOneDrainArrivesWholeAndInOrder)
{
    CRecordingParser parser;
    CHeldListener listener(Start(&parser));
    CUdpSocket peer;
    const size_t drain = CDatagramsListener::DRAIN_LIMIT;
    // Two full drains and a remainder, so three wake-ups are needed. With a limit of 16 this would
    // be 37 datagrams and counts of 16, 32 and 37.
    const size_t total = 2 * drain + 5;
    for (size_t i = 0; i < total; ++i)
    {
        std::string text = std::to_string(i);
        ASSERT_TRUE(peer.SendTo(text.data(), text.size(), "127.0.0.1", listener->GetPortNumber()));
    }
    // Each wake-up takes at most one drain, handed over as one object.
    std::vector<size_t> counts;
    // The bound of 10 rounds ends the loop if datagrams are lost or processing makes no progress.
    while (parser.Count() < total && counts.size() < 10)
    {
        ASSERT_TRUE(WaitReadable(listener->GetSocket()));
        void* object = listener->ReadInput();
        ASSERT_NE(nullptr, object);
        // The count is still that of the previous round, as the read itself delivers nothing.
        EXPECT_EQ(counts.empty() ? 0u : counts.back(), parser.Count());
        listener->ProcessInputObject(object);
        counts.push_back(parser.Count());
    }
    // Running totals after each wake-up: the first two took exactly the limit, the third the rest.
    EXPECT_EQ((std::vector<size_t>{drain, 2 * drain, total}), counts);
    std::vector<SParsedDatagram> datagrams = parser.Datagrams();
    ASSERT_EQ(total, datagrams.size());
    // One sender and one reading thread, so the order must be exact across the drains too.
    for (size_t i = 0; i < total; ++i)
    {
        EXPECT_EQ(std::to_string(i), datagrams[i].m_sBytes);
        EXPECT_EQ(peer.GetPort(), datagrams[i].m_iPort);
    }
    EXPECT_TRUE(parser.AllReturnedOnce());

    // The records of every chain are free again: five chains can be held at once.
    std::vector<void*> held;
    // Each read holds one object with a single datagram. If a chain above had kept a record, one
    // of these reads would find the pool empty and return null.
    for (int i = 0; i < CDatagramsListener::NUM_DATAGRAM_RECORDS; ++i)
    {
        ASSERT_TRUE(peer.SendTo("h", 1, "127.0.0.1", listener->GetPortNumber()));
        ASSERT_TRUE(WaitReadable(listener->GetSocket()));
        held.push_back(listener->ReadInput());
        EXPECT_NE(nullptr, held.back());
    }
    for (void* object : held)
        listener->ProcessInputObject(object);
    EXPECT_EQ(total + held.size(), parser.Count());
    EXPECT_TRUE(parser.AllReturnedOnce());
}

TEST_F(DatagramsListenerTest, BurstThroughInputThreadsIsDeliveredOnce)
{
    CRecordingParser parser;
    CHeldListener listener(Start(&parser, &m_stlTraffic));
    CUdpSocket peer;
    const int total = 300;
    // All 300 are sent before an input thread exists, so the socket's receive buffer has to hold
    // them until then.
    for (int i = 0; i < total; ++i)
    {
        std::string text = std::to_string(i);
        ASSERT_TRUE(peer.SendTo(text.data(), text.size(), "127.0.0.1", listener->GetPortNumber()));
    }
    CInputThreads threads(&m_stlTraffic, 4);
    EXPECT_TRUE(WaitFor([&] { return parser.Count() == static_cast<size_t>(total); }));
    threads.Stop();
    std::vector<std::string> payloads;
    for (const SParsedDatagram& d : parser.Datagrams())
        payloads.push_back(d.m_sBytes);
    std::sort(payloads.begin(), payloads.end());
    // In a sorted list equal texts are neighbours, so finding no such pair means that nothing was
    // delivered twice. With the size of 300 this also means that nothing is missing.
    EXPECT_EQ(payloads.end(), std::adjacent_find(payloads.begin(), payloads.end()));
    EXPECT_EQ(static_cast<size_t>(total), payloads.size());
    EXPECT_TRUE(parser.AllReturnedOnce());
    listener->Disconnect();
}

// The answers to one wake-up's datagrams are sent together when the wake-up's processing
// ends, by one system call, in the order of the datagrams, from the listening port; with
// several sockets on the port too.
TEST_F(DatagramsListenerTest, AWakeUpsAnswersLeaveTogetherInOrderFromThePort)
{
    const int total = 20;
    std::vector<std::string> sent;
    for (int i = 0; i < total; ++i)
        sent.push_back("d" + std::to_string(i));
    // Collects answers until there are as many as were sent or Receive fails, so a missing answer
    // shows as a shorter list. Each must come from the listening port.
    auto answers = [&](CUdpSocket& peer, int port) {
        std::vector<std::string> texts;
        std::vector<unsigned char> data;
        sockaddr_in from{};
        while (texts.size() < sent.size() && peer.Receive(data, from))
        {
            texts.emplace_back(data.begin(), data.end());
            EXPECT_EQ(port, ntohs(from.sin_port));
        }
        return texts;
    };
    {
        SCOPED_TRACE("one socket, read by the test");
        CAnsweringParser parser;
        CHeldListener listener(Start(&parser));
        CUdpSocket peer;
        for (const std::string& text : sent)
            ASSERT_TRUE(peer.SendTo(text.data(), text.size(), "127.0.0.1", listener->GetPortNumber()));
        ASSERT_TRUE(WaitReadable(listener->GetSocket()));
        // The counter belongs to this thread and may not start at 0, so the difference is
        // compared.
        long long calls = CDeferredDatagrams::GetThreadSendCalls();
        // One read has to take all 20 datagrams, so the drain limit must not be smaller than the
        // total.
        listener->ProcessInputObject(listener->ReadInput());
        EXPECT_EQ(total, parser.Count());
        // 20 answers, but one more send call than before.
        EXPECT_EQ(calls + 1, CDeferredDatagrams::GetThreadSendCalls());
        EXPECT_EQ(sent, answers(peer, listener->GetPortNumber()));
        EXPECT_EQ(0, parser.OutsideBatch());
        EXPECT_TRUE(parser.AllReturnedOnce());
    }
    {
        SCOPED_TRACE("two sockets on the port, read by an input thread");
        testsupport::CReservedPort reserved;
        ASSERT_NE(0, reserved.Port());
        CAnsweringParser parser;
        CHeldListener listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
        listener->SetProvider(&m_tpProvider, &m_stlTraffic);
        listener->SetParser(&parser);
        // The socket count has to be set before the start, which opens the sockets.
        listener->SetSocketCount(2);
        ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", reserved.Port(), true, false));
        // A single peer has one source port, so its datagrams all reach the same one of the two
        // sockets, and their order can be checked.
        CUdpSocket peer;
        for (const std::string& text : sent)
            ASSERT_TRUE(peer.SendTo(text.data(), text.size(), "127.0.0.1", reserved.Port()));
        // Started after the sends, so the datagrams are already queued when the thread first
        // polls.
        CInputThreads threads(&m_stlTraffic, 1);
        EXPECT_EQ(sent, answers(peer, reserved.Port()));
        EXPECT_TRUE(WaitFor([&] { return parser.Count() == total; }));
        // Waits out the processing, since the parser returns the last buffer after raising its
        // count.
        threads.Stop();
        EXPECT_EQ(0, parser.OutsideBatch());
        listener->Disconnect();
        EXPECT_TRUE(parser.AllReturnedOnce());
    }
}

TEST_F(DatagramsListenerTest, SenderAddressTextIsTheDottedForm)
{
    // Senders on several loopback addresses, interleaved within one drain.
    const char* addresses[] = {"127.0.0.1", "127.0.0.10", "127.9.99.100", "127.0.0.1", "127.255.255.254",
                               "127.100.0.200", "127.100.0.200", "127.1.20.3"};
    CRecordingParser parser;
    CHeldListener listener(Start(&parser));
    std::vector<std::unique_ptr<CUdpSocket>> peers;
    for (const char* address : addresses)
    {
        // The peers stay open until the end, so each keeps a port of its own for the comparison
        // below.
        peers.emplace_back(new CUdpSocket(address));
        ASSERT_TRUE(peers.back()->IsBound()) << address;
        ASSERT_TRUE(peers.back()->SendTo("a", 1, "127.0.0.1", listener->GetPortNumber()));
    }
    ASSERT_TRUE(WaitReadable(listener->GetSocket()));
    listener->ProcessInputObject(listener->ReadInput());
    std::vector<SParsedDatagram> datagrams = parser.Datagrams();
    ASSERT_EQ(peers.size(), datagrams.size());
    // All eight came in by one read and in the order sent, so the indexes match.
    for (size_t i = 0; i < peers.size(); ++i)
    {
        EXPECT_EQ(addresses[i], datagrams[i].m_sAddress);
        EXPECT_EQ(peers[i]->GetPort(), datagrams[i].m_iPort);
    }
}

TEST_F(DatagramsListenerTest, SocketBuffersAreSizedForAPacketStreamWindow)
{
    // The kernel grants at most its limit and reports twice what it was asked.
    struct SCase
    {
        int m_iOption;
        const char* m_pszLimit;
    } cases[] = {{SO_RCVBUF, "/proc/sys/net/core/rmem_max"}, {SO_SNDBUF, "/proc/sys/net/core/wmem_max"}};
    CRecordingParser parser;
    CHeldListener listener(Start(&parser));
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszLimit);
        long limit = 0;
        // The limit is read from the running system, as it differs between machines.
        std::ifstream(c.m_pszLimit) >> limit;
        ASSERT_GT(limit, 0);
        int granted = 0;
        socklen_t length = sizeof(granted);
        ASSERT_EQ(0, getsockopt(listener->GetSocket(), SOL_SOCKET, c.m_iOption, &granted, &length));
        // With a limit of 212992 and a larger request, the kernel grants 212992 and reports
        // 425984. A smaller request is reported as twice the request.
        EXPECT_GE(granted, 2 * std::min<long>(CDatagramsListener::SOCKET_BUFFER_BYTES, limit));
    }
}

TEST_F(DatagramsListenerTest, EmptyDatagramNeverReachesTheParserAndItsBufferReturns)
{
    CRecordingParser parser;
    CHeldListener listener(Start(&parser));
    CUdpSocket peer;
    // A UDP datagram without payload is valid and makes the socket readable, so the listener does
    // have to consume it.
    ASSERT_TRUE(peer.SendTo("", 0, "127.0.0.1", listener->GetPortNumber()));
    ASSERT_TRUE(WaitReadable(listener->GetSocket()));
    listener->ProcessInputObject(listener->ReadInput());
    EXPECT_EQ(0u, parser.Count());
    // Shows that a buffer was really handed out; otherwise the check below would hold without
    // testing anything.
    EXPECT_LE(1u, parser.PacketsHandedOut());
    EXPECT_TRUE(parser.AllReturnedOnce());
}

TEST_F(DatagramsListenerTest, ReadInputNeverWaitsOnItsBlockingSocket)
{
    CRecordingParser parser;
    CHeldListener listener(Start(&parser));
    // The descriptor itself is in blocking mode, so not waiting has to come from the way ReadInput
    // reads.
    int flags = fcntl(listener->GetSocket(), F_GETFL, 0);
    EXPECT_EQ(0, flags & O_NONBLOCK);

    // A readiness that another reader already consumed: nothing is there any more.
    auto reading = std::async(std::launch::async, [&]() {
        // Nothing was sent, so a waiting read would hang. It runs on another thread so that the
        // test can time it.
        listener->ProcessInputObject(listener->ReadInput());
        return true;
    });
    bool returned = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned)
    {
        // Without this datagram a stuck reader would never end, and waiting for the future would
        // hang the whole test run.
        CUdpSocket peer;  // free the stuck reader before failing
        peer.SendTo("x", 1, "127.0.0.1", listener->GetPortNumber());
    }
    EXPECT_TRUE(returned);
    reading.wait();
    EXPECT_EQ(0u, parser.Count());
    EXPECT_TRUE(parser.AllReturnedOnce());
}

TEST_F(DatagramsListenerTest, DatagramLargerThanTheBufferIsDroppedWithALogLine)
{
    CProcessKeepingLogger logger;
    struct SCase
    {
        bool m_bParserBuffers;
        int m_iBufferSize;
        // The largest payload that fits: the parser's 1600 bytes, or the listener's own 4096 when
        // the parser supplies no buffer.
        size_t m_uiFits;
        const char* m_pszLine;
    } cases[] = {
        {true, 1600, 1600, "Dropped a UDP datagram of 1601 bytes from 127.0.0.1:%d: larger than the 1600-byte receive buffer"},
        {false, 0, 4096, "Dropped a UDP datagram of 4097 bytes from 127.0.0.1:%d: larger than the 4096-byte receive buffer"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_uiFits);
        CRecordingParser parser(c.m_iBufferSize, c.m_bParserBuffers);
        CHeldListener listener(Start(&parser));
        CUdpSocket peer;
        std::string fits(c.m_uiFits, 'a');
        // One byte too many, 1601 or 4097, the size the log line must name. It is sent first, so
        // the fitting datagram also shows that the listener goes on receiving after a drop.
        std::string larger(c.m_uiFits + 1, 'b');
        ASSERT_TRUE(peer.SendTo(larger.data(), larger.size(), "127.0.0.1", listener->GetPortNumber()));
        ASSERT_TRUE(WaitReadable(listener->GetSocket()));
        listener->ProcessInputObject(listener->ReadInput());
        ASSERT_TRUE(peer.SendTo(fits.data(), fits.size(), "127.0.0.1", listener->GetPortNumber()));
        ASSERT_TRUE(WaitReadable(listener->GetSocket()));
        listener->ProcessInputObject(listener->ReadInput());

        // One delivery from two datagrams: the larger one is dropped whole, not passed on cut
        // short.
        ASSERT_EQ(1u, parser.Count());
        EXPECT_EQ(fits, parser.Datagrams()[0].m_sBytes);
        EXPECT_TRUE(parser.AllReturnedOnce());
        char line[200];
        // The sender's port is known only at run time and is filled in for %d.
        snprintf(line, sizeof(line), c.m_pszLine, peer.GetPort());
        EXPECT_TRUE(logger.Has(line)) << line;
    }
}

TEST_F(DatagramsListenerTest, WithoutParserBuffersTheBytesAreOnlyValidDuringTheCall)
{
    CRecordingParser parser(0, false);
    CHeldListener listener(Start(&parser));
    CUdpSocket peer;
    ASSERT_TRUE(peer.SendTo("hello", 5, "127.0.0.1", listener->GetPortNumber()));
    ASSERT_TRUE(WaitReadable(listener->GetSocket()));
    // The bytes lie in the listener's own buffer, which the next read needs again. They are
    // therefore processed at once by the reading thread, and nothing is left to hand over.
    EXPECT_EQ(nullptr, listener->ReadInput());
    ASSERT_EQ(1u, parser.Count());
    EXPECT_EQ("hello", parser.Datagrams()[0].m_sBytes);
    // A null packet tells the parser that there is nothing to return and that it must copy what it
    // wants to keep.
    EXPECT_EQ(nullptr, parser.Datagrams()[0].m_prpPacket);
}

TEST_F(DatagramsListenerTest, RecordQueuedWhenTheListenerClosesGivesItsBufferBack)
{
    CRecordingParser parser;
    CHeldListener listener(Start(&parser));
    CUdpSocket peer;
    ASSERT_TRUE(peer.SendTo("late", 4, "127.0.0.1", listener->GetPortNumber()));
    ASSERT_TRUE(WaitReadable(listener->GetSocket()));
    // Stands for an object that an input thread has read but not yet processed when the listener
    // closes.
    void* record = listener->ReadInput();
    ASSERT_NE(nullptr, record);
    listener->Disconnect();
    // The call is still needed after the close: it skips the parser but returns the buffer.
    listener->ProcessInputObject(record);
    EXPECT_EQ(0u, parser.Count());
    EXPECT_TRUE(parser.AllReturnedOnce());
}

TEST_F(DatagramsListenerTest, SenderKeepsTheListeningPortAfterTheListenerCloses)
{
    CRecordingParser parser;
    CHeldListener listener(Start(&parser));
    int port = listener->GetPortNumber();
    // Noted now, because GetSocket gives -1 after the Disconnect.
    int descriptor = listener->GetSocket();
    // The sender uses the listener's own socket, so it has the same local port and keeps the
    // descriptor open beyond the listener.
    CHeld<IPacketsSender> sender(listener->CreatePacketsSender());
    EXPECT_EQ(port, sender->GetLocalPortNumber());

    CUdpSocket peer;
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, peer.GetPort()));
    EXPECT_TRUE(sender->IsReadyToSend());
    listener->Disconnect();
    EXPECT_EQ(5, sender->Send("reply", 5, nullptr, nullptr));

    std::vector<unsigned char> data;
    sockaddr_in from{};
    ASSERT_TRUE(peer.Receive(data, from));
    EXPECT_EQ("reply", std::string(data.begin(), data.end()));
    EXPECT_EQ(port, ntohs(from.sin_port));
    // F_GETFD fails with -1 on a closed descriptor, so this probes whether it is still open.
    EXPECT_NE(-1, fcntl(descriptor, F_GETFD));

    // The last holder closes the descriptor.
    sender->Disconnect();
    // Nothing in the test opens a descriptor between the Disconnect and this probe, so the freed
    // number cannot have been taken by another one.
    EXPECT_EQ(-1, fcntl(descriptor, F_GETFD));
    EXPECT_FALSE(sender->IsReadyToSend());
}

TEST_F(DatagramsListenerTest, SocketErrorRestartsOnTheSamePortAndStaysPolled)
{
    CProcessKeepingLogger logger;
    CRecordingParser parser;
    CHeldListener listener(Start(&parser, &m_stlTraffic));
    int port = listener->GetPortNumber();
    int descriptor = listener->GetSocket();

    // Called directly, in place of a real socket error reported by the poll.
    listener->HandleError();
    // The start asked for port 0, so the restart has to bind the port actually assigned. Asking
    // for 0 again would give another one.
    EXPECT_EQ(port, listener->GetPortNumber());
    EXPECT_NE(-1, listener->GetSocket());
    std::vector<std::string> lines = logger.Lines();
    ASSERT_EQ(2u, lines.size());
    // Names the descriptor from before the restart.
    EXPECT_EQ("Socket " + std::to_string(descriptor) + " error", lines[0]);
    EXPECT_EQ("Socket restart listening result: Success", lines[1]);

    CInputThreads threads(&m_stlTraffic);
    CUdpSocket peer;
    ASSERT_TRUE(peer.SendTo("again", 5, "127.0.0.1", port));
    // The threads were started after the restart, so the arrival shows that the new socket is
    // registered for polling.
    EXPECT_TRUE(WaitFor([&] { return parser.Count() == 1; }));
    threads.Stop();

    // Closed: no longer polled, and an error on a closed listener does nothing.
    listener->Disconnect();
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlTraffic.Wait(0));
    listener->HandleError();
    // Still the two lines from before: the second HandleError neither logged nor restarted.
    EXPECT_EQ(2u, logger.Lines().size());
}

TEST_F(DatagramsListenerTest, ReopensOnItsPortAtOnceWhileInputThreadsPoll)
{
    testsupport::CReservedPort reserved;
    ASSERT_NE(0, reserved.Port());
    CRecordingParser parser;
    // Started before the listener, so that every close below can meet a poll in progress.
    CInputThreads threads(&m_stlTraffic, 4);
    CHeldListener listener(Start(&parser, &m_stlTraffic, reserved.Port()));
    ASSERT_EQ(reserved.Port(), listener->GetPortNumber());

    // A socket closed while an input thread polls it must not stay bound.
    for (int i = 0; i < 300; ++i)
    {
        listener->Disconnect();
        // Provider and parser are set again before every start.
        listener->SetProvider(&m_tpProvider, &m_stlTraffic);
        listener->SetParser(&parser);
        // If a polling thread kept the closed socket open a moment longer, the port would still be
        // taken and this start would fail.
        ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", reserved.Port(), true, false)) << "reopen " << i;
    }

    CUdpSocket peer;
    // After 300 reopenings the last socket must still be polled and deliver.
    ASSERT_TRUE(peer.SendTo("still", 5, "127.0.0.1", reserved.Port()));
    EXPECT_TRUE(WaitFor([&] { return parser.Count() == 1; }));
    threads.Stop();
    listener->Disconnect();
}

// Several sockets on one port, each polled on its own by four input threads: every sender is
// served, each through one socket, its datagrams processed in the order sent; answers made
// through the receiving socket leave from the shared port; the senders are spread over the
// sockets.
TEST_F(DatagramsListenerTest, SharedPortSocketsKeepEachSendersDatagramsInOrder)
{
    testsupport::CReservedPort reserved;
    ASSERT_NE(0, reserved.Port());
    COrderParser parser;
    CHeldListener listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
    listener->SetProvider(&m_tpProvider, &m_stlTraffic);
    listener->SetParser(&parser);
    listener->SetSocketCount(4);
    ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", reserved.Port(), true, false));
    EXPECT_EQ(4, listener->GetSocketCount());
    CInputThreads threads(&m_stlTraffic, 4);

    // 16 senders with 150 datagrams each make 2400 in all.
    const int senders = 16, each = 150;
    std::vector<std::unique_ptr<CUdpSocket>> peers;
    for (int i = 0; i < senders; ++i)
        peers.emplace_back(new CUdpSocket());
    // The senders take turns, so the datagrams of different senders mix in the sockets' queues.
    for (int n = 0; n < each; ++n)
        for (auto& peer : peers)
        {
            std::string text = std::to_string(n);
            ASSERT_TRUE(peer->SendTo(text.data(), text.size(), "127.0.0.1", reserved.Port()));
        }
    ASSERT_TRUE(WaitFor([&] { return parser.Count() == senders * each; }, 20000)) << parser.Count();
    threads.Stop();

    // The numbers 0 to 149 in order, expected of every sender.
    std::vector<int> sent(each);
    for (int n = 0; n < each; ++n)
        sent[n] = n;
    std::set<IPacketsReceiver*> used;
    std::map<int, COrderParser::SSender> served = parser.Senders();
    ASSERT_EQ(static_cast<size_t>(senders), served.size());
    for (auto& peer : peers)
    {
        SCOPED_TRACE(peer->GetPort());
        // served is a local copy. A port missing from it would get an empty entry here and fail
        // the next check.
        const COrderParser::SSender& sender = served[peer->GetPort()];
        EXPECT_EQ(sent, sender.m_vNumbers);
        // Fatal, because the next line reads the first element of the set.
        ASSERT_EQ(1u, sender.m_setReceivers.size());
        used.insert(*sender.m_setReceivers.begin());
        std::vector<unsigned char> data;
        sockaddr_in from{};
        ASSERT_TRUE(peer->Receive(data, from));
        EXPECT_EQ("answer", std::string(data.begin(), data.end()));
        EXPECT_EQ(reserved.Port(), ntohs(from.sin_port));
    }
    // The kernel picks the socket by a hash of the addresses and ports, so use of all four is not
    // certain. With an even spread, all 16 senders meeting on one socket has a chance of about one
    // in a billion.
    EXPECT_GE(used.size(), 2u);

    listener->Disconnect();
    EXPECT_EQ(0, listener->GetSocketCount());
}

// A peer whose datagrams come from a new source port (a rebinding on its way) may reach
// another socket of the port: it is served there, and its new datagrams keep their order.
TEST_F(DatagramsListenerTest, SenderMovingToAnotherSocketOfThePortIsServedThere)
{
    testsupport::CReservedPort reserved;
    ASSERT_NE(0, reserved.Port());
    COrderParser parser;
    CHeldListener listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
    listener->SetProvider(&m_tpProvider, &m_stlTraffic);
    listener->SetParser(&parser);
    listener->SetSocketCount(2);
    ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", reserved.Port(), true, false));
    ASSERT_EQ(2, listener->GetSocketCount());
    CInputThreads threads(&m_stlTraffic, 2);

    // Sends the numbers from up to but not including to. A failed assertion leaves just the
    // lambda, and the missing datagrams then show in the wait for the count.
    auto send = [&](CUdpSocket& peer, int from, int to) {
        for (int n = from; n < to; ++n)
        {
            std::string text = std::to_string(n);
            ASSERT_TRUE(peer.SendTo(text.data(), text.size(), "127.0.0.1", reserved.Port()));
        }
    };
    CUdpSocket before;
    send(before, 0, 50);
    ASSERT_TRUE(WaitFor([&] { return parser.Count() == 50; }));
    IPacketsReceiver* first = *parser.Senders()[before.GetPort()].m_setReceivers.begin();
    // New source ports until one lands on the other socket.
    std::vector<std::unique_ptr<CUdpSocket>> tried;
    IPacketsReceiver* moved = first;
    // With two sockets about every second port should land on the other one, so 64 attempts are
    // far more than needed.
    for (int attempt = 0; attempt < 64 && moved == first; ++attempt)
    {
        tried.emplace_back(new CUdpSocket());
        // Taken before sending. The previous wait has seen all earlier datagrams, so the count
        // rises by exactly these 50.
        int expected = parser.Count() + 50;
        send(*tried.back(), 50, 100);
        ASSERT_TRUE(WaitFor([&] { return parser.Count() == expected; }));
        moved = *parser.Senders()[tried.back()->GetPort()].m_setReceivers.begin();
    }
    ASSERT_NE(first, moved);
    threads.Stop();
    std::vector<int> numbers = parser.Senders()[tried.back()->GetPort()].m_vNumbers;
    // The map is keyed by source port, so the entry of the new port holds its own 50 numbers, 50
    // to 99, and none of the earlier peer's.
    ASSERT_EQ(50u, numbers.size());
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(50 + i, numbers[i]);
    listener->Disconnect();
}

// Closing a listener of several sockets while input threads read a flood from many senders:
// every buffer handed out comes back once, and every socket of the port is closed, so that
// the port can be bound again without SO_REUSEPORT.
TEST_F(DatagramsListenerTest, SharedPortClosesEverySocketWithDatagramsInFlight)
{
    testsupport::CReservedPort reserved;
    ASSERT_NE(0, reserved.Port());
    CRecordingParser parser;
    CInputThreads threads(&m_stlTraffic, 4);
    CHeldListener listener(new AutoDeleteThreadObjectImpl<CDatagramsListener>());
    listener->SetProvider(&m_tpProvider, &m_stlTraffic);
    listener->SetParser(&parser);
    listener->SetSocketCount(4);
    ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", reserved.Port(), true, false));

    std::atomic<bool> stop{false};
    // The flood sends from eight source ports to spread over the sockets. Results of SendTo are
    // ignored, as it keeps sending while the listener closes.
    std::thread flood([&] {
        std::vector<std::unique_ptr<CUdpSocket>> peers;
        for (int i = 0; i < 8; ++i)
            peers.emplace_back(new CUdpSocket());
        while (!stop.load())
            for (auto& peer : peers)
                peer->SendTo("flood", 5, "127.0.0.1", reserved.Port());
    });
    // Makes sure that the input threads are busy before the close.
    ASSERT_TRUE(WaitFor([&] { return parser.Count() > 200; }));
    // Closed while the flood is still running, so that reads and processing are under way at that
    // moment.
    listener->Disconnect();
    stop = true;
    flood.join();
    EXPECT_EQ(0, listener->GetSocketCount());
    // An input thread may still hold an object it read before the close, and its buffer is
    // returned only when that object is processed. The counts are checked after that.
    ASSERT_TRUE(threads.WaitForWholeCycles());
    threads.Stop();
    EXPECT_TRUE(parser.AllReturnedOnce());

    CUdpSocket plain("127.0.0.1", reserved.Port());
    EXPECT_TRUE(plain.IsBound());
}

TEST_F(DatagramsListenerTest, MulticastListenerJoinsTheGroupOnLoopbackEthernetAndWireless)
{
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.Ip("link set lo up"));
    // A veth pair serves as the network card. Both ends are set up below, since v0 has no carrier
    // while its peer is down.
    ASSERT_TRUE(ns.Ip("link add v0 type veth peer name v1"));
    ASSERT_TRUE(ns.Ip("addr add 10.9.9.1/24 brd 10.9.9.255 dev v0"));
    ASSERT_TRUE(ns.Ip("link set v0 up"));
    ASSERT_TRUE(ns.Ip("link set v1 up"));
    m_tpProvider.m_bHasInterfaces = true;
    // The provider is given this list as its interfaces. v1 is marked cellular here although it is
    // the other end of the veth pair, so its type is what must keep it out of the group.
    m_tpProvider.m_fiInterfaces.m_vEntries = {{L"lo", "127.0.0.1", "", ENIT_LOCALHOST},
                                              {L"v0", "10.9.9.1", "10.9.9.255", ENIT_ETHERNET},
                                              {L"v1", "10.9.8.1", "10.9.8.255", ENIT_CELLULAR}};
    CRecordingParser parser;
    // Started outside the namespace, which works because a socket stays in the namespace it was
    // created in, whichever thread polls it.
    CInputThreads threads(&m_stlTraffic);
    bool entered = ns.RunInside([&]() {
        CHeld<IPacketsReceiver> receiver(
            m_tpProvider.AcceptPackets(nullptr, "239.255.255.250", nullptr, true, &parser));
        ASSERT_NE(nullptr, receiver.Get());
        CDatagramsListener* listener = static_cast<CDatagramsListener*>(receiver.Get());
        int port = listener->GetPortNumber();
        sockaddr_in bound{};
        socklen_t size = sizeof(bound);
        ASSERT_EQ(0, getsockname(listener->GetSocket(), reinterpret_cast<sockaddr*>(&bound), &size));
        // The socket is bound to all addresses, while the listener reports the group as its
        // address.
        EXPECT_EQ(htonl(INADDR_ANY), bound.sin_addr.s_addr);
        EXPECT_STREQ("239.255.255.250", listener->GetListenAddress());

        // The group is joined on lo and v0, not on the cellular v1.
        std::vector<std::string> joined = DevicesJoined("FAFFFFEF");
        EXPECT_EQ((std::vector<std::string>{"lo", "v0"}), joined);

        // A datagram sent to the group through each joined interface arrives.
        for (const char* through : {"127.0.0.1", "10.9.9.1"})
        {
            CUdpSocket peer(through);
            in_addr interfaceAddress{};
            inet_pton(AF_INET, through, &interfaceAddress);
            // Picks the interface the multicast datagram leaves through, which routing would
            // otherwise decide.
            setsockopt(peer.GetSocket(), IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress));
            // The payload is the address of the interface, so the parser's record shows which way
            // each datagram came.
            EXPECT_TRUE(peer.SendTo(through, strlen(through), "239.255.255.250", port));
        }
        // Waits before the Disconnect, which would discard datagrams not yet processed.
        EXPECT_TRUE(WaitFor([&] { return parser.Count() == 2; }));
        receiver->Disconnect();
    });
    // Needed because the checks in the lambda would be skipped unnoticed if it never ran.
    EXPECT_TRUE(entered);
    threads.Stop();
    std::vector<std::string> payloads;
    for (const SParsedDatagram& d : parser.Datagrams())
        payloads.push_back(d.m_sBytes);
    std::sort(payloads.begin(), payloads.end());
    // Sorted as text: "10." comes before "127" because '0' is less than '2'.
    EXPECT_EQ((std::vector<std::string>{"10.9.9.1", "127.0.0.1"}), payloads);
}

TEST_F(DatagramsListenerTest, NamedInterfaceJoinsOnlyThere)
{
    CTestNetworkNamespace ns;
    SKIP_WITHOUT_NAMESPACE(ns);
    ASSERT_TRUE(ns.Ip("link set lo up"));
    ASSERT_TRUE(ns.Ip("link add v0 type veth peer name v1"));
    ASSERT_TRUE(ns.Ip("addr add 10.9.9.1/24 dev v0"));
    ASSERT_TRUE(ns.Ip("link set v0 up"));
    ASSERT_TRUE(ns.Ip("link set v1 up"));
    CProcessKeepingLogger logger;
    m_tpProvider.m_bHasInterfaces = true;
    // lo is offered too, so its absence from the joined devices below comes from naming v0.
    m_tpProvider.m_fiInterfaces.m_vEntries = {{L"lo", "127.0.0.1", "", ENIT_LOCALHOST},
                                              {L"v0", "10.9.9.1", "10.9.9.255", ENIT_ETHERNET}};
    CRecordingParser parser;
    bool entered = ns.RunInside([&]() {
        CHeld<IPacketsReceiver> receiver(m_tpProvider.AcceptPackets(L"v0", "239.1.2.3", nullptr, true, &parser));
        ASSERT_NE(nullptr, receiver.Get());
        EXPECT_STREQ(L"v0", receiver->GetInterfaceName());
        EXPECT_EQ((std::vector<std::string>{"v0"}), DevicesJoined("030201EF"));
        // Joining on the named interface must not log anything, such as a complaint about the one
        // left out.
        EXPECT_TRUE(logger.Lines().empty());
        receiver->Disconnect();
    });
    EXPECT_TRUE(entered);
}

} // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Sticky.h"
#include "Wire/BinaryPacketsPool.h"
#include "Support/KeepingLogger.h"

namespace
{
std::string TextDump(CBinaryPacketsPool& pool, int size = 4096)
{
    std::vector<char> buffer(static_cast<size_t>(size), '#');
    int length = pool.DumpAll(buffer.data(), size);
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(buffer.data()));
    return std::string(buffer.data(), static_cast<size_t>(length));
}
} // namespace

// Label "threads": BinaryPacketsPool.*
TEST(BinaryPacketsPool, TakeAndReturnKeepCounts)
{
    CBinaryPacketsPool pool(3);
    EXPECT_EQ(3, pool.GetNumPackets());
    SBinaryPacketFields* a = pool.GetAvailable();
    SBinaryPacketFields* b = pool.GetAvailable();
    SBinaryPacketFields* c = pool.GetAvailable();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(3u, std::set<SBinaryPacketFields*>({a, b, c}).size());
    EXPECT_EQ(nullptr, pool.GetAvailable());
    EXPECT_EQ(3, pool.GetPeakPacketsUsed());
    EXPECT_EQ(0, pool.GetNumAvailablePackets());

    b->ReturnPacket(); // through the record's own interface
    EXPECT_EQ(2, pool.GetNumUsedPackets());
    EXPECT_EQ(3, pool.GetPeakPacketsUsed());
    pool.ReturnPacket(b); // a second return changes no count
    EXPECT_EQ(2, pool.GetNumUsedPackets());
    EXPECT_EQ(b, pool.GetAvailable()); // the head of the free list
    EXPECT_EQ(nullptr, pool.GetAvailable());

    // A record of no pool, or of another pool, is only reset.
    SBinaryPacketFields foreign;
    foreign.m_bpsStatus = BPS_LOCK;
    pool.ReturnPacket(&foreign);
    EXPECT_EQ(BPS_AVAIL, foreign.m_bpsStatus);
    EXPECT_EQ(3, pool.GetNumUsedPackets());
    foreign.ReturnPacket(); // no pool: nothing
}

TEST(BinaryPacketsPool, RecordsUseTheirOwnStorage)
{
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* a = pool.GetAvailable();
    SBinaryPacketFields* b = pool.GetAvailable();
    EXPECT_EQ(static_cast<unsigned>(CBinaryPacketsPool::PACKET_STORAGE_SIZE), a->m_mbpBuffer.GetSize());
    EXPECT_EQ(a->m_mbpBuffer.GetData() + CBinaryPacketsPool::PACKET_STORAGE_SIZE, b->m_mbpBuffer.GetData());
    unsigned char* storage = a->m_mbpBuffer.GetData();
    a->m_bptPacketType = SBinaryPacketFields::BPT_KEEP_ALIVE;
    ASSERT_TRUE(a->CreatePacketFromItems());
    EXPECT_EQ(reinterpret_cast<char*>(storage), a->m_pPacketPtr);
    // A packet above 1600 bytes grows into memory of its own.
    std::vector<char> payload(2000, 'p');
    a->m_bptPacketType = SBinaryPacketFields::BPT_VIDEO;
    a->m_pPayloadPtr = payload.data();
    a->m_iPayloadLength = 2000;
    ASSERT_TRUE(a->CreatePacketFromItems());
    EXPECT_NE(storage, a->m_mbpBuffer.GetData());
    EXPECT_EQ(2033, a->m_iPacketLength);
}

TEST(BinaryPacketsPool, MultipleTakesAreAllOrNothing)
{
    CBinaryPacketsPool pool(4);
    SBinaryPacketFields* held = pool.GetAvailable();
    SBinaryPacketFields* out[5] = {};
    EXPECT_EQ(3, pool.GetMultipleAvailable(2, 5, out));
    EXPECT_EQ(4, pool.GetNumUsedPackets());
    for (int i = 0; i < 3; ++i)
        pool.ReturnPacket(out[i]);

    pool.ReturnPacket(held);
    held = pool.GetAvailable();
    SBinaryPacketFields* others[2] = {pool.GetAvailable(), pool.GetAvailable()};
    ASSERT_TRUE(others[0] && others[1]);
    EXPECT_EQ(0, pool.GetMultipleAvailable(2, 5, out)); // only one free
    EXPECT_EQ(3, pool.GetNumUsedPackets());
    EXPECT_EQ(1, pool.GetMultipleAvailable(0, 2, out)); // the last one, then nothing
    EXPECT_EQ(0, pool.GetMultipleAvailable(1, 2, out));
    EXPECT_EQ(0, pool.GetMultipleAvailable(1, 2, nullptr));
}

TEST(BinaryPacketsPool, ResizeWaitsForTheLastRecord)
{
    CBinaryPacketsPool pool(5);
    SBinaryPacketFields* a = pool.GetAvailable();
    SBinaryPacketFields* b = pool.GetAvailable();
    pool.SetNumPackets(10);
    EXPECT_EQ(5, pool.GetNumPackets());
    EXPECT_EQ(3, pool.GetNumAvailablePackets());
    pool.ReturnPacket(a);
    EXPECT_EQ(5, pool.GetNumPackets());
    pool.ReturnPacket(b);
    EXPECT_EQ(10, pool.GetNumPackets());
    EXPECT_EQ(10, pool.GetNumAvailablePackets());
    EXPECT_EQ(0, pool.GetPeakPacketsUsed());

    // Without records in use the change is immediate; bounds are kept.
    pool.SetNumPackets(2);
    EXPECT_EQ(2, pool.GetNumPackets());
    pool.SetNumPackets(-5);
    EXPECT_EQ(0, pool.GetNumPackets());
    EXPECT_EQ(nullptr, pool.GetAvailable());
    pool.SetNumPackets(3);
    SBinaryPacketFields* c = pool.GetAvailable();
    ASSERT_NE(nullptr, c);
    EXPECT_FALSE(pool.ReallocatePacketsBuffer()); // a record is in use
    pool.ReturnPacket(c);
    EXPECT_TRUE(pool.ReallocatePacketsBuffer());
}

TEST(BinaryPacketsPool, EmptyPool)
{
    CBinaryPacketsPool pool(0);
    EXPECT_EQ(nullptr, pool.GetAvailable());
    EXPECT_EQ(0, pool.GetNumPackets());
    EXPECT_EQ("Used: 0; Available: 0\r\n\r\nAvail: 0\r\nLock: 0\r\nSend Res.: 0\r\nSend Once: 0\r\nReserved: 0\r\n",
              TextDump(pool));
}

TEST(BinaryPacketsPool, SendCompletionsReturnSendOnceRecords)
{
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* packet = pool.GetAvailable();
    packet->m_bptPacketType = SBinaryPacketFields::BPT_VIDEO;
    packet->m_bPayloadInside = false;
    packet->m_iPayloadLength = 44;
    packet->m_bpsStatus = BPS_SEND_ONCE;
    packet->m_bSending = true;
    packet->m_iPendingTransports = 2;
    EXPECT_FALSE(packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0));
    EXPECT_EQ(1, pool.GetNumUsedPackets());
    EXPECT_TRUE(packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0));
    EXPECT_EQ(0, pool.GetNumUsedPackets());
    EXPECT_EQ(BPS_AVAIL, packet->m_bpsStatus);
    EXPECT_TRUE(packet->m_bPayloadInside);
    EXPECT_EQ(0, packet->m_iPayloadLength);
    EXPECT_EQ(0, packet->m_iPendingTransports.load());

    // A kept record becomes "Reserved" and stays out of the free list.
    packet = pool.GetAvailable();
    packet->m_bpsStatus = BPS_SEND_RESERVE;
    packet->m_iPendingTransports = 1;
    EXPECT_TRUE(packet->HandleTransportDone(nullptr, 0, 0));
    EXPECT_EQ(BPS_RESERVED, packet->m_bpsStatus);
    EXPECT_EQ(1, pool.GetNumUsedPackets());
}

TEST(BinaryPacketsPool, ReclaimedRecordIsNotHandedOutWhileATransportHoldsIt)
{
    CBinaryPacketsPool pool(1);
    SBinaryPacketFields* packet = pool.GetAvailable();
    packet->m_bpsStatus = BPS_SEND_RESERVE;
    packet->m_bSending = true;
    packet->m_iPendingTransports = 2;
    EXPECT_EQ(0, pool.ReturnAllMissingPackets()); // its holder has not given it back
    pool.ReturnPacket(packet);
    EXPECT_EQ(1, pool.ReturnAllMissingPackets());
    EXPECT_EQ(nullptr, pool.GetAvailable()); // still held by two transports
    EXPECT_FALSE(packet->HandleTransportDone(nullptr, 0, 0));
    EXPECT_EQ(nullptr, pool.GetAvailable());
    EXPECT_TRUE(packet->HandleTransportDone(nullptr, 0, 0)); // the last one brings it back
    EXPECT_EQ(0, pool.GetNumUsedPackets());
    SBinaryPacketFields* locked = pool.GetAvailable();
    EXPECT_EQ(packet, locked);
    EXPECT_EQ(BPS_AVAIL, locked->m_bpsStatus);
    EXPECT_EQ(0, locked->m_iPendingTransports.load());
    // A late, unexpected completion does not give the new holder's record away.
    EXPECT_FALSE(locked->HandleTransportDone(nullptr, 0, 0));
    EXPECT_EQ(1, pool.GetNumUsedPackets());
}

namespace
{
// A sender that keeps its record and sends it again as soon as a completion lets it go (as a
// resend window does); from within the handler here, the narrowest case of another thread
// doing so before the completion has returned.
struct SResendingSender : public IDataTransportHandler
{
    explicit SResendingSender(SBinaryPacketFields* packet) : m_pPacket(packet) {}
    bool HandleTransportDone(const void*, int, int) override
    {
        if (++m_iCompletions == 1)
        {
            CMutexProtection protection(m_pPacket->m_meExclusion, 0xFFFFFFFFUL);
            m_pPacket->m_bSending = true;
            m_pPacket->m_bpsStatus = BPS_SEND_RESERVE;
            m_pPacket->m_iPendingTransports = 1;
        }
        return true;
    }
    // Gives the record back as a resend window does: a record in flight goes back with its
    // completion, any other at once.
    void GiveBack()
    {
        bool sending;
        {
            CMutexProtection protection(m_pPacket->m_meExclusion, 0xFFFFFFFFUL);
            sending = m_pPacket->m_bpsStatus == BPS_SEND_RESERVE;
            if (sending)
                m_pPacket->m_bpsStatus = BPS_SEND_ONCE;
        }
        if (!sending)
            m_pPacket->ReturnPacket();
    }
    SBinaryPacketFields* m_pPacket;
    int m_iCompletions = 0;
};
} // namespace

// The completion that lets the sender go must leave the new send's status alone: else the
// sender takes the record for idle and gives it back while it is in flight, and the new
// send's completion, which the sender waits for (it holds a reference for it), never comes.
TEST(BinaryPacketsPool, ARecordSentAgainWhileItsCompletionEndsStaysInFlight)
{
    CBinaryPacketsPool pool(1);
    SBinaryPacketFields* packet = pool.GetAvailable();
    ASSERT_NE(nullptr, packet);
    SResendingSender sender(packet);
    packet->m_pCompletionHandler = &sender;
    packet->m_bSending = true;
    packet->m_bpsStatus = BPS_SEND_RESERVE;
    packet->m_iPendingTransports = 1;

    EXPECT_TRUE(packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0));
    EXPECT_EQ(1, sender.m_iCompletions);
    EXPECT_EQ(BPS_SEND_RESERVE, packet->m_bpsStatus);
    EXPECT_EQ(1, packet->m_iPendingTransports.load());

    sender.GiveBack();
    EXPECT_EQ(1, pool.GetNumUsedPackets());
    EXPECT_TRUE(packet->HandleTransportDone(packet->m_pPacketPtr, 0, 0));
    EXPECT_EQ(2, sender.m_iCompletions);
    EXPECT_EQ(0, pool.GetNumUsedPackets());
    EXPECT_EQ(0, packet->m_iPendingTransports.load());
}

// A record is taken back only once its holder has given it back: a locked record, a kept one
// and one whose status was never set all stay with their holders, and none is handed out.
TEST(BinaryPacketsPool, ReclaimAllLeavesHeldRecordsWithTheirHolders)
{
    CBinaryPacketsPool pool(4);
    SBinaryPacketFields* a = pool.GetAvailable();
    SBinaryPacketFields* b = pool.GetAvailable();
    SBinaryPacketFields* c = pool.GetAvailable();
    a->m_bpsStatus = BPS_LOCK;
    b->m_bpsStatus = BPS_RESERVED;
    a->m_uiDeviceID = 1;
    b->m_uiDeviceID = 2;
    c->m_uiDeviceID = 3;
    EXPECT_EQ(0, pool.ReturnAllMissingPackets());
    EXPECT_EQ(3, pool.GetNumUsedPackets());
    SBinaryPacketFields* d = pool.GetAvailable();
    EXPECT_TRUE(d != a && d != b && d != c);
    EXPECT_EQ(nullptr, pool.GetAvailable());
    EXPECT_EQ(BPS_LOCK, a->m_bpsStatus);
    EXPECT_EQ(BPS_RESERVED, b->m_bpsStatus);
    EXPECT_EQ(1u, a->m_uiDeviceID);
    EXPECT_EQ(2u, b->m_uiDeviceID);
    for (SBinaryPacketFields* packet : {a, b, c, d})
        pool.ReturnPacket(packet);
    EXPECT_EQ(0, pool.GetNumUsedPackets());
}

// Workers take records and hand each to two transports: their own completion and one of
// two transport threads; a third thread keeps reclaiming. No record may be handed out while
// its holder or a transport still holds it, and none may be lost.
TEST(BinaryPacketsPool, ConcurrentTakesCompletionsAndReclaims)
{
    CBinaryPacketsPool pool(16);
    std::mutex queueLock;
    std::condition_variable queueSignal;
    std::deque<std::pair<SBinaryPacketFields*, unsigned int>> queue;
    std::atomic<unsigned int> nextHolder(1);
    std::atomic<bool> workersDone(false);
    std::atomic<int> failures(0);

    std::vector<std::thread> transports;
    for (int t = 0; t < 2; ++t)
    {
        transports.emplace_back([&]() {
            for (;;)
            {
                std::unique_lock<std::mutex> lock(queueLock);
                queueSignal.wait(lock, [&]() { return !queue.empty() || workersDone.load(); });
                if (queue.empty())
                    return;
                std::pair<SBinaryPacketFields*, unsigned int> item = queue.front();
                queue.pop_front();
                lock.unlock();
                // The holder's mark is still there: nobody took the record meanwhile.
                if (item.first->m_uiDeviceID != item.second)
                    ++failures;
                item.first->HandleTransportDone(nullptr, 0, 0);
            }
        });
    }
    std::thread reclaimer([&]() {
        while (!workersDone.load())
        {
            pool.ReturnAllMissingPackets();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
    {
        workers.emplace_back([&]() {
            for (int i = 0; i < 3000; ++i)
            {
                SBinaryPacketFields* packet = pool.GetAvailable();
                if (!packet)
                {
                    std::this_thread::yield();
                    continue;
                }
                if (packet->m_bpsStatus != BPS_AVAIL || packet->m_iPendingTransports.load() != 0)
                    ++failures;
                unsigned int holder = nextHolder++;
                packet->m_uiDeviceID = holder;
                packet->m_iPendingTransports = 2;
                packet->m_bpsStatus = i % 2 ? BPS_SEND_ONCE : BPS_SEND_RESERVE;
                {
                    std::lock_guard<std::mutex> lock(queueLock);
                    queue.emplace_back(packet, holder);
                }
                queueSignal.notify_one();
                packet->HandleTransportDone(nullptr, 0, 0);
                // The worker keeps a "Send Res." record and gives it back now: at once when
                // the transport is done, else with the transport's completion.
                if (i % 2 == 0)
                    pool.ReturnPacket(packet);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    {
        std::lock_guard<std::mutex> lock(queueLock);
        workersDone = true;
    }
    queueSignal.notify_all();
    for (std::thread& transport : transports)
        transport.join();
    reclaimer.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, pool.GetNumUsedPackets());
}

TEST(BinaryPacketsPool, TextDump)
{
    CBinaryPacketsPool pool(2);
    EXPECT_EQ("Used: 0; Available: 2\r\n"
              "Packet #0: type=0 status=Avail size=0 device=0\r\n"
              "Packet #1: type=0 status=Avail size=0 device=0\r\n"
              "\r\n"
              "Avail: 2\r\nLock: 0\r\nSend Res.: 0\r\nSend Once: 0\r\nReserved: 0\r\n",
              TextDump(pool));

    SBinaryPacketFields* packet = pool.GetAvailable();
    packet->m_bpsStatus = BPS_LOCK;
    packet->AllocateMissingLocationPacket(77);
    std::string full = TextDump(pool);
    EXPECT_NE(std::string::npos, full.find("Packet #0: type=43 status=Lock size=9 device=77\r\n"));
    EXPECT_NE(std::string::npos, full.find("Avail: 1\r\nLock: 1\r\n"));

    // A buffer that ends inside the second packet line: the lines that fit, the empty line,
    // and no status count.
    std::string cut = TextDump(pool, 80);
    EXPECT_EQ("Used: 1; Available: 1\r\nPacket #0: type=43 status=Lock size=9 device=77\r\n\r\n", cut);
    EXPECT_EQ("", TextDump(pool, 10));
}

TEST(BinaryPacketsPool, HtmlDump)
{
    CBinaryPacketsPool pool(1);
    char buffer[1024];
    int length = pool.DumpHTML(buffer, sizeof(buffer));
    std::string expected = "Used: 0; Available: 1<br/><table border='1'><tr><th>index</th><th>Type</th>"
                           "<th>Status</th><th>Size</th><th>Device</th></tr>"
                           "<tr><td>0</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr>"
                           "</table><br/>";
    EXPECT_EQ(expected, std::string(buffer, static_cast<size_t>(length)));
    // Too small for the heading: the rows start at the beginning of the buffer.
    char small[80];
    length = pool.DumpHTML(small, sizeof(small));
    EXPECT_EQ("<tr><td>0</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr></table><br/>",
              std::string(small, static_cast<size_t>(length)));
}

TEST(BinaryPacketsPool, XmlLogDump)
{
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* packet = pool.GetAvailable();
    packet->m_bptPacketType = SBinaryPacketFields::BPT_DATAGRAM;
    packet->m_bpsStatus = BPS_SEND_ONCE;

    testsupport::CKeepingLogger logger(IBaseLogger::SEV_WARNING);
    pool.DumpAll(&logger);
    ASSERT_EQ(2u, logger.Records().size());
    EXPECT_EQ(IBaseLogger::SEV_WARNING, logger.SeverityOf(0));
    const std::wstring first = logger.XML()[0];
    EXPECT_NE(std::wstring::npos, first.find(L"vuz:Text=\"Pool Packet\""));
    size_t index = first.find(L"vuz:Name=\"Index\" vuz:Value=\"0\"");
    size_t type = first.find(L"vuz:Name=\"Type\" vuz:Value=\"59\"");
    size_t status = first.find(L"vuz:Name=\"Status\" vuz:Value=\"Send Once\"");
    EXPECT_NE(std::wstring::npos, index);
    EXPECT_NE(std::wstring::npos, type);
    EXPECT_NE(std::wstring::npos, status);
    EXPECT_TRUE(index < type && type < status);
    EXPECT_NE(std::wstring::npos, logger.XML()[1].find(L"vuz:Value=\"Avail\""));

    // A logger that wants errors only, no logger, and an empty pool: nothing.
    testsupport::CKeepingLogger errorsOnly(IBaseLogger::SEV_ERROR);
    pool.DumpAll(&errorsOnly);
    EXPECT_TRUE(errorsOnly.Records().empty());
    pool.DumpAll(static_cast<IXMLLogger*>(nullptr));
    CBinaryPacketsPool empty(0);
    testsupport::CKeepingLogger all(IBaseLogger::SEV_UNDEFINED);
    empty.DumpAll(&all);
    EXPECT_TRUE(all.Records().empty());
}

/*
 * Drives a real hub, with its schedulers, threads and ports, and checks what can be seen from
 * outside: return values, log records, sockets and the thread a task ran on. A fixture builds the
 * logger and the hub for each test and releases them afterwards, so a test starts from a hub with
 * no threads running. The tests start threads or a server, hand the schedulers small tasks that
 * write into a shared record, and wait for the result. Threads and ports finish their work
 * asynchronously, so such results are polled for with a time limit instead of being read once.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Data/LogRecorder.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/NetworkInterfaces.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"

#include "Support/WaitUntil.h"

namespace
{

using testsupport::WaitUntil;

// Port and address are put in network byte order here, so callers pass plain host numbers. Port 0
// asks the system to choose when the address is used for a bind.
sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket of the test's own bound to 127.0.0.1 (port 0: one the system picks); -1 when the
// port is taken.
int BindLoopback(int type, int port)
{
    // No address or port reuse option is set, so the bind fails while another socket holds the
    // port. CanBind depends on this to tell whether a listener has really closed.
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Reads back the port the system assigned after a bind to port 0. If the query fails, the zeroed
// address makes the result 0.
int PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A port of that type that nothing uses at the moment.
int FreePort(int type)
{
    // The socket is closed before the number is returned, because the server under test has to
    // bind the port itself. The result is 0 when no socket could be bound.
    int fd = BindLoopback(type, 0);
    int port = fd >= 0 ? PortOf(fd) : 0;
    if (fd >= 0)
        close(fd);
    return port;
}

// Whether the test can bind the port on 127.0.0.1 without sharing it.
bool CanBind(int type, int port)
{
    int fd = BindLoopback(type, port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The connect blocks until it succeeds or is refused, and the connection is dropped at once. It
// needs a listening socket on the port, so a refusal shows that the server has stopped listening.
bool Connects(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// Which thread ran a task.
struct STaskRecord
{
    // The fields are atomic because a scheduler's thread writes them while the test's thread polls
    // them.
    std::atomic<bool> m_bRan{false};
    std::atomic<bool> m_bAborted{false};
    std::atomic<pthread_t> m_thread{0};
};

void RecordRun(IScheduler*, void* context, int, bool&)
{
    STaskRecord* record = static_cast<STaskRecord*>(context);
    // The thread is stored before the flag, so a test that sees m_bRan set also reads the right
    // thread.
    record->m_thread = pthread_self();
    record->m_bRan = true;
}

// Takes the same context pointer as RecordRun, so one record shows whether its task ran or was
// dropped.
void RecordAbort(IScheduler*, void* context, int)
{
    static_cast<STaskRecord*>(context)->m_bAborted = true;
}

// The hub and the recorder are held by pointer with one reference each, taken in SetUp and given
// back in TearDown. A test that counts the hub's references relies on that single one.
class MessagingProtocolManagement : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_provider.SetSocketTrafficListener(&m_listener);
        m_provider.GetNetworkInterfaces()->Update();
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        m_pRecorder->AddRef();
        m_pRecorder->SetLowestLogSeverity(IBaseLogger::SEV_UNDEFINED);
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        // A failure here leaves SetUp early, but TearDown still runs, so both pointers must
        // already be set by this point.
        ASSERT_TRUE(m_pHub->InitializeResources());
        m_pHub->SetLogger(m_pRecorder);
    }

    void TearDown() override
    {
        // Resources go before the reference, so the threads are stopped while the hub still
        // exists. This also runs after a test that released the hub itself, so a repeated call has
        // to be accepted. The recorder is released after the hub that logs to it.
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pRecorder->Release();
        // The provider is a member that lives longer than the listener, so it must drop its
        // pointer before the listener is destroyed.
        m_provider.SetSocketTrafficListener(nullptr);
    }

    // Every record logged so far, one per line, as the debug log writes them.
    std::string Records()
    {
        std::wstring text;
        int count = m_pRecorder->GetNumberOfMessages();
        for (int i = 0; i < count; ++i)
        {
            unsigned long long time;
            CEasyXML record;
            // A record that can't be fetched is skipped, so the text holds what could be read.
            if (m_pRecorder->GetLogMessage(i, 0, time, record))
            {
                CEasyXMLNode root = record.GetRoot();
                CLogRecorder::CollectTextMessage(root, text, L"\n");
            }
        }
        std::string utf8;
        // The collected text is wide; it is converted to UTF-8 so that tests can search it with
        // narrow strings.
        mu::ConvertString(text.data(), static_cast<int>(text.size()), utf8);
        return utf8;
    }

    bool RunsOnOtherThread(IScheduler* scheduler)
    {
        STaskRecord record;
        scheduler->Schedule(0, "test task", nullptr, &RecordRun, &RecordAbort, &record, 0);
        bool ran = WaitUntil([&]() { return record.m_bRan.load(); });
        // The record is a local variable. If the wait timed out, a task still queued would keep a
        // pointer to it after the return, so the task is removed first.
        scheduler->RemoveTask(nullptr, &RecordRun, &record, 0);
        // The threads are compared only if the task ran; otherwise m_thread still holds its
        // initial 0.
        return ran && !pthread_equal(record.m_thread.load(), pthread_self());
    }

    // The provider outlives the listener (connections it holds unregister as they go).
    CSocketConnectionsProvider m_provider;
    CSocketTrafficListener m_listener;
    CLogRecorder* m_pRecorder = nullptr;
    CMessagingProtocolManagement* m_pHub = nullptr;
};

} // namespace

// Label "threads": MessagingProtocolManagement.*
TEST_F(MessagingProtocolManagement, SendingWorkGoesToTheMainSchedulerUntilTheSendingThreadRuns)
{
    // Starting from 7 proves that the call itself writes -1 when there is no sending thread. The
    // overload with an index then returns null, while the one without falls back to the main
    // scheduler.
    int index = 7;
    EXPECT_EQ(nullptr, m_pHub->GetSendingScheduler(index));
    EXPECT_EQ(-1, index);
    EXPECT_EQ(m_pHub->GetScheduler(), m_pHub->GetSendingScheduler());

    ASSERT_TRUE(m_pHub->CreateSendingContextThread());
    IScheduler* sending = m_pHub->GetSendingScheduler(index);
    ASSERT_NE(nullptr, sending);
    EXPECT_EQ(0, index);
    EXPECT_NE(m_pHub->GetScheduler(), sending);
    EXPECT_EQ(sending, m_pHub->GetSendingScheduler());
    // A second call succeeds but keeps the existing scheduler, so pointers obtained earlier stay
    // current.
    EXPECT_TRUE(m_pHub->CreateSendingContextThread());
    EXPECT_EQ(sending, m_pHub->GetSendingScheduler());
    EXPECT_TRUE(RunsOnOtherThread(sending));
}

TEST_F(MessagingProtocolManagement, StorageWorkGoesToTheMainSchedulerUntilTheStorageThreadRuns)
{
    EXPECT_EQ(m_pHub->GetScheduler(), m_pHub->GetLocalStorageScheduler());
    // Commands count as enqueued only once the storage thread has its own scheduler; the same
    // check is made again after the start.
    EXPECT_FALSE(m_pHub->AreLocalStorageCommandsEnqueued());

    ASSERT_TRUE(m_pHub->StartStorageThread());
    IScheduler* storage = m_pHub->GetLocalStorageScheduler();
    EXPECT_NE(m_pHub->GetScheduler(), storage);
    EXPECT_TRUE(m_pHub->AreLocalStorageCommandsEnqueued());
    EXPECT_TRUE(RunsOnOtherThread(storage));
    EXPECT_TRUE(m_pHub->StartStorageThread());
    EXPECT_EQ(storage, m_pHub->GetLocalStorageScheduler());
}

TEST_F(MessagingProtocolManagement, InputThreadsRunTheMainSchedulerUntilStopped)
{
    // Each input thread holds a reference to the main scheduler while it runs.
    IScheduler* main = m_pHub->GetScheduler();
    // AddRef returns the count including the reference just taken, so one is subtracted: with 3
    // holders it returns 4 and the result is 3.
    auto references = [main]() {
        int count = main->AddRef();
        main->Release();
        return count - 1;
    };
    // The baseline is taken before any input thread starts; the count returning to it later shows
    // that the threads have gone.
    const int idle = references();
    EXPECT_EQ(0, m_pHub->StartInputThreads(&m_listener, 0));
    // The minimum follows the number of input threads but doesn't fall below 1: 0 threads give 1,
    // 2 threads give 2, and stopping them gives 1 again.
    EXPECT_EQ(1, m_pHub->GetMinimalReservedPacketsNumber());
    EXPECT_EQ(2, m_pHub->StartInputThreads(&m_listener, 2));
    EXPECT_EQ(2, m_pHub->GetMinimalReservedPacketsNumber());
    EXPECT_TRUE(RunsOnOtherThread(m_pHub->GetScheduler()));

    m_pHub->StopInputThreads();
    EXPECT_EQ(1, m_pHub->GetMinimalReservedPacketsNumber());
    // Every thread leaves within one wait of 100 ms; then nothing polls the scheduler.
    ASSERT_TRUE(WaitUntil([&]() { return references() == idle; }, 2000));
    // This task stays queued with no thread to run it. The restart below must then run this same
    // task, which shows that stopping the input threads doesn't discard pending work.
    STaskRecord record;
    m_pHub->GetScheduler()->Schedule(0, "test task", nullptr, &RecordRun, &RecordAbort, &record, 0);
    EXPECT_FALSE(record.m_bRan.load());

    // Started again (as a change of their number does), they keep the listener they had.
    EXPECT_EQ(1, m_pHub->StartInputThreads(nullptr, 1));
    EXPECT_TRUE(WaitUntil([&]() { return record.m_bRan.load(); }));
}

TEST_F(MessagingProtocolManagement, TheInputThreadsIdleTimeIsKeptEverySecond)
{
    // Nothing to poll: the threads wait on their own event, which counts as idle time.
    ASSERT_EQ(1, m_pHub->StartInputThreads(&m_listener, 1));
    // The time limit is longer than the one-second measuring period, so at least one measurement
    // can finish before the wait gives up.
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetLastInputThreadsWaitTime() > 0; }, 5000));
    // At most the second it was measured over (raw nanoseconds), with room for a late tick.
    EXPECT_LT(m_pHub->GetLastInputThreadsWaitTime(), 3000000000ULL);
}

TEST_F(MessagingProtocolManagement, ReleaseStopsTheThreadsAndAbortsEveryPendingTask)
{
    ASSERT_TRUE(m_pHub->StartStorageThread());
    ASSERT_TRUE(m_pHub->CreateSendingContextThread());
    ASSERT_EQ(1, m_pHub->StartInputThreads(&m_listener, 1));
    STaskRecord onMain;
    STaskRecord onStorage;
    // The long delay keeps both tasks pending until the release, so RecordAbort is what has to end
    // them.
    m_pHub->GetScheduler()->Schedule(60000000, "test task", nullptr, &RecordRun, &RecordAbort, &onMain, 0);
    m_pHub->GetLocalStorageScheduler()->Schedule(60000000, "test task", nullptr, &RecordRun, &RecordAbort, &onStorage,
                                                 0);

    m_pHub->ReleaseAllResources();
    EXPECT_TRUE(m_pHub->IsShuttingDown());
    EXPECT_TRUE(onMain.m_bAborted.load());
    EXPECT_TRUE(onStorage.m_bAborted.load());
    EXPECT_FALSE(onMain.m_bRan.load());
    EXPECT_EQ(1, m_pHub->GetMinimalReservedPacketsNumber());
    // Starts at a valid index, although the check is on the pointer: after the release the sending
    // scheduler is gone again.
    int index = 0;
    EXPECT_EQ(nullptr, m_pHub->GetSendingScheduler(index));
    // The threads left before the release went on: none was still running.
    EXPECT_EQ(std::string::npos, Records().find("Threads still running")) << Records();
    // Nothing the threads left behind holds the hub: it goes with the test's own reference,
    // on this thread.
    const int references = m_pHub->AddRef();
    // The temporary reference is given back before the check. The expected 2 is the fixture's
    // reference plus this one; a higher number would mean that something still holds the hub.
    m_pHub->Release();
    EXPECT_EQ(2, references);

    // Releasing again must be harmless, as TearDown calls it once more after this test.
    m_pHub->ReleaseAllResources();
    EXPECT_TRUE(m_pHub->IsShuttingDown());
}

TEST_F(MessagingProtocolManagement, TheServerPortsAcceptConnectionsAndEndRefusedOnes)
{
    int tcpPort = FreePort(SOCK_STREAM);
    int udpPort = FreePort(SOCK_DGRAM);
    ASSERT_TRUE(m_pHub->StartServer(&m_provider, "127.0.0.1", tcpPort, udpPort)) << Records();
    EXPECT_EQ(tcpPort, m_pHub->GetTCPPort());
    EXPECT_EQ(udpPort, m_pHub->GetUDPPort());
    ASSERT_EQ(1, m_pHub->StartInputThreads(&m_listener, 1));
    std::string records = Records();
    EXPECT_NE(std::string::npos, records.find("Start UDP Listener Port number=\"" + std::to_string(udpPort) +
                                              "\" Result=\"True\"")) << records;
    EXPECT_NE(std::string::npos, records.find("Start TCP Server Port number=\"" + std::to_string(tcpPort) +
                                              "\" Result=\"True\"")) << records;

    // A datagram is dropped.
    int udp = BindLoopback(SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in target = Loopback(udpPort);
    // The returned 3 is the number of bytes handed to the system; it says nothing about what the
    // hub does with them.
    ASSERT_EQ(3, sendto(udp, "VUZ", 3, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)));
    close(udp);

    // A connection is accepted; a plain conversation that the settings refuse is ended by
    // the server.
    m_pHub->AllowInsecureConnections(false);
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    target = Loopback(tcpPort);
    ASSERT_EQ(0, connect(tcp, reinterpret_cast<sockaddr*>(&target), sizeof(target)));
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    ASSERT_EQ(1, send(tcp, "<", 1, MSG_NOSIGNAL));
    // Polling first limits the wait to 5 seconds; a bare recv would block for good if the server
    // kept the connection open.
    pollfd ready{tcp, POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 5000));
    char byte;
    // 0 is an orderly close and -1 a reset, and both count as ended. A result of 1 would mean that
    // the server had answered with data.
    EXPECT_LE(recv(tcp, &byte, 1, 0), 0);
    close(tcp);

    // Both ports close (a socket an input thread is serving closes once it is done with it).
    m_pHub->DisconnectEverything();
    EXPECT_TRUE(WaitUntil([&]() { return !Connects(tcpPort); }));
    // UDP has no connection to be refused, so the closed port is recognised by binding it
    // exclusively.
    EXPECT_TRUE(WaitUntil([&]() { return CanBind(SOCK_DGRAM, udpPort); }));
}

TEST_F(MessagingProtocolManagement, ABusyTCPPortLeavesNoListenerOpen)
{
    // The test's own listening socket occupies the TCP port, so the server's TCP start must fail
    // while its UDP port is free.
    int busy = BindLoopback(SOCK_STREAM, 0);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(0, listen(busy, 1));
    int tcpPort = PortOf(busy);
    int udpPort = FreePort(SOCK_DGRAM);

    EXPECT_FALSE(m_pHub->StartServer(&m_provider, "127.0.0.1", tcpPort, udpPort));
    close(busy);
    // A failed start leaves the TCP port reported as 0, not as the number that was asked for.
    EXPECT_EQ(0, m_pHub->GetTCPPort());
    std::string records = Records();
    EXPECT_NE(std::string::npos, records.find("Start UDP Listener Port number=\"" + std::to_string(udpPort) +
                                              "\" Result=\"True\"")) << records;
    EXPECT_NE(std::string::npos, records.find("Start TCP Server Port number=\"" + std::to_string(tcpPort) +
                                              "\" Result=\"False\"")) << records;
    // The UDP listener was closed again: the port can be bound without sharing.
    EXPECT_TRUE(WaitUntil([&]() { return CanBind(SOCK_DGRAM, udpPort); }));
}

TEST_F(MessagingProtocolManagement, TheShortTitleTakesTheFirstLetterOfEachWord)
{
    struct SCase
    {
        const wchar_t* m_wszLongName;
        const wchar_t* m_wszShortTitle;
    };
    // A single word is kept whole, several words give their initials, and an empty name stays
    // empty. The last case has 13 words but yields 11 letters, a to k, which shows the length
    // limit.
    const SCase cases[] = {
        {L"Zededer", L"Zededer"},
        {L"Video Unit Zone", L"VUZ"},
        {L"", L""},
        {L"a b c d e f g h i j k l m", L"abcdefghijk"},
    };
    for (const SCase& c : cases)
    {
        m_pHub->SetProgramEnvironment(EZELAPPT_CONSOLE_APPLICATION, L"VUZ Server", c.m_wszLongName, EHWSWPT_LINUX_x86,
                                      CMessagingProtocolManagement::GetVUZVersionNumber());
        EXPECT_EQ(std::wstring(c.m_wszShortTitle), m_pHub->GetShortTitle()) << c.m_wszLongName;
    }
    EXPECT_EQ(0x06050001, m_pHub->GetVersionNumber());
    EXPECT_EQ(L"VUZ Server", m_pHub->GetProgramName());
}

TEST_F(MessagingProtocolManagement, TheConnectionPoolStaysBelowTheBinaryPool)
{
    EXPECT_EQ(2048, m_pHub->GetCurrentBinaryPacketsPoolSize());
    // The smaller size sets the bound for the cases below: 299 is the largest request that is
    // kept.
    m_pHub->SetBinaryPacketsPoolSize(300);
    EXPECT_EQ(300, m_pHub->GetCurrentBinaryPacketsPoolSize());
    struct SCase
    {
        int m_iRequested;
        int m_iResult;
    };
    // With a binary pool of 300, the requests 1 and 299 are kept, while 0, negative values and
    // anything from 300 up give 512.
    const SCase cases[] = {{300, 512}, {1000, 512}, {0, 512}, {-5, 512}, {299, 299}, {1, 1}};
    for (const SCase& c : cases)
    {
        // The setter returns the request unchanged even when another size is used, so the
        // effective size has to be read from the getter.
        EXPECT_EQ(c.m_iRequested, m_pHub->SetConnectionPacketsPoolSize(c.m_iRequested));
        EXPECT_EQ(c.m_iResult, m_pHub->GetConnectionPacketsPoolSize()) << c.m_iRequested;
    }
}

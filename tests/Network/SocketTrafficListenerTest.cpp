#include "Network/SocketTrafficListener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Runtime/BlockedThreadProbe.h"
#include "Runtime/LoggerInterfaces.h"
#include "Support/KeepingLogger.h"

namespace
{

// A one-shot gate between threads.
class CLatch
{
public:
    void Open()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }
    void WaitOpen()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_cv.wait(guard, [this] { return m_bOpen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

// The order of calls seen by a test, shared by its handlers.
class CCallLog
{
public:
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vEntries.push_back(entry);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> entries;
        entries.swap(m_vEntries);
        return entries;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_vEntries;
};

class CTestHandler : public ISocketTrafficHandler
{
public:
    CTestHandler(const std::string& name, int socket, int flags, CCallLog* log)
        : m_sName(name), m_iSocket(socket), m_iFlags(flags), m_pclLog(log)
    {
    }

    int GetEventFlags() override
    {
        if (m_fnOnFlags)
            m_fnOnFlags();
        return m_iFlags.load();
    }
    int GetSocket() override { return m_iSocket; }

    void* ReadInput() override
    {
        EnterService();
        Record("read");
        ++m_iReads;
        if (m_bDrain)
            Drain();
        if (m_fnOnRead)
            m_fnOnRead();
        LeaveService();
        return const_cast<int*>(&m_iSocket);
    }
    void ProcessInputObject(void* object) override
    {
        if (object != &m_iSocket)
            m_bWrongObject = true;
        Record("process");
        if (m_fnOnProcess)
            m_fnOnProcess();
    }
    bool ReportsEventFlagChanges() override { return m_bReports; }
    void HandleOutput() override
    {
        EnterService();
        Record("output");
        ++m_iOutputs;
        if (m_fnOnOutput)
            m_fnOnOutput();
        LeaveService();
    }
    void HandleError() override
    {
        EnterService();
        Record("error");
        ++m_iErrors;
        if (m_fnOnError)
            m_fnOnError();
        LeaveService();
    }

    void Drain()
    {
        char buffer[4096];
        ssize_t got;
        while ((got = recv(m_iSocket, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
            m_llBytes += got;
    }

    const std::string m_sName;
    const int m_iSocket;
    std::atomic<int> m_iFlags;
    CCallLog* m_pclLog;
    bool m_bDrain = true;
    bool m_bReports = false;   // read when the handler is added
    std::function<void()> m_fnOnFlags, m_fnOnRead, m_fnOnProcess, m_fnOnOutput, m_fnOnError;
    std::atomic<int> m_iReads{0}, m_iOutputs{0}, m_iErrors{0};
    std::atomic<long long> m_llBytes{0};
    std::atomic<bool> m_bOverlap{false};      // two services ran at once
    std::atomic<bool> m_bWrongObject{false};  // ProcessInputObject got another object
    bool* m_pbDestroyed = nullptr;

protected:
    ~CTestHandler()
    {
        if (m_pbDestroyed)
            *m_pbDestroyed = true;
    }

private:
    void Record(const char* what)
    {
        if (m_pclLog)
            m_pclLog->Add(m_sName + "." + what);
    }
    void EnterService()
    {
        if (m_iInService.fetch_add(1) != 0)
            m_bOverlap = true;
    }
    void LeaveService() { m_iInService.fetch_sub(1); }

    std::atomic<int> m_iInService{0};
};

typedef AutoDeleteThreadObjectImpl<CTestHandler> CCountedHandler;

CCountedHandler* NewHandler(const std::string& name, int socket, int flags, CCallLog* log = nullptr)
{
    CCountedHandler* handler = new CCountedHandler(name, socket, flags, log);
    handler->AddRef();
    return handler;
}

// The reference count without changing it.
int CountOf(ISticky* object)
{
    object->AddRef();
    return object->Release();
}

struct SSocketPair
{
    int m_aiFd[2] = {-1, -1};

    SSocketPair()
    {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, m_aiFd));
    }
    ~SSocketPair() { Close(); }
    void Close()
    {
        for (int& fd : m_aiFd)
            if (fd >= 0)
            {
                close(fd);
                fd = -1;
            }
    }
    void ClosePeer()
    {
        close(m_aiFd[1]);
        m_aiFd[1] = -1;
    }
    int Local() const { return m_aiFd[0]; }
    void Send(const char* text = "x") const { ASSERT_GT(send(m_aiFd[1], text, strlen(text), MSG_NOSIGNAL), 0); }
};

class SocketTrafficListenerTest : public ::testing::Test
{
protected:
    ~SocketTrafficListenerTest() override
    {
        for (CCountedHandler* handler : m_vHandlers)
        {
            m_stlListener.RemoveHandler(handler);
            handler->Release();
        }
    }

    // A handler registered for the test's lifetime.
    CCountedHandler* Register(const std::string& name, int socket, int flags)
    {
        CCountedHandler* handler = NewHandler(name, socket, flags, &m_clLog);
        m_stlListener.AddHandler(handler);
        m_vHandlers.push_back(handler);
        return handler;
    }

    CSocketTrafficListener m_stlListener;
    CCallLog m_clLog;
    std::vector<CCountedHandler*> m_vHandlers;
};

const unsigned LONG_WAIT = 60000;  // never reached when the listener works

// Label "threads": SocketTrafficListenerTest.*
TEST_F(SocketTrafficListenerTest, EmptyListenerHasNothingToPoll)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(LONG_WAIT));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(SocketTrafficListenerTest, UninterestedHandlersAreNotPolled)
{
    // A readable socket whose handler wants nothing: polling it with no events would block.
    SSocketPair pair;
    pair.Send();
    CCountedHandler* handler = Register("a", pair.Local(), ISocketTrafficHandler::SEF_NONE);
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ(0, handler->m_iReads.load());

    // The change of flags takes effect in the next cycle.
    handler->m_iFlags = ISocketTrafficHandler::SEF_INPUT;
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ(1, handler->m_iReads.load());
}

TEST_F(SocketTrafficListenerTest, TimeoutLeavesTheSocketPollable)
{
    SSocketPair pair;
    CCountedHandler* handler = Register("a", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(10));
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(0));
    pair.Send();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ(1, handler->m_iReads.load());
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(0));
}

TEST_F(SocketTrafficListenerTest, ZeroWaitWhileAnotherThreadHoldsTheLockReturnsAtOnce)
{
    SSocketPair pair;
    CLatch insideLock, release;
    CCountedHandler* handler = Register("a", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    // GetEventFlags runs under the listener's lock; the first call holds it.
    std::atomic<bool> first{true};
    handler->m_fnOnFlags = [&] {
        if (!first.exchange(false))
            return;
        insideLock.Open();
        release.WaitOpen();
    };
    int otherResult = 0;
    std::thread other([&] { otherResult = m_stlListener.Wait(0); });
    insideLock.WaitOpen();
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(0));
    release.Open();
    other.join();
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, otherResult);
}

TEST_F(SocketTrafficListenerTest, SecondHandlerForTheSameDescriptorIsIgnored)
{
    SSocketPair pair;
    CCountedHandler* first = Register("first", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    CCountedHandler* second = NewHandler("second", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    m_stlListener.AddHandler(second);
    EXPECT_EQ(1, CountOf(second));
    pair.Send();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ(1, first->m_iReads.load());
    EXPECT_EQ(0, second->m_iReads.load());
    second->Release();
}

TEST_F(SocketTrafficListenerTest, RegistrationHoldsOneReferenceUntilRemoved)
{
    SSocketPair pair;
    bool destroyed = false;
    CCountedHandler* handler = NewHandler("a", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    handler->m_pbDestroyed = &destroyed;
    m_stlListener.AddHandler(handler);
    EXPECT_EQ(2, CountOf(handler));
    m_stlListener.RemoveHandler(handler);
    EXPECT_EQ(1, CountOf(handler));
    m_stlListener.RemoveHandler(handler);  // not registered: nothing happens
    EXPECT_EQ(1, CountOf(handler));

    // A listener destroyed with handlers registered releases them.
    {
        CSocketTrafficListener listener;
        listener.AddHandler(handler);
        EXPECT_EQ(2, CountOf(handler));
    }
    EXPECT_EQ(1, CountOf(handler));
    handler->Release();
    EXPECT_TRUE(destroyed);
}

// Which services one cycle gives a socket in a given state.
struct SEventCase
{
    const char* m_pszName;
    int m_iFlags;
    bool m_bSendData;
    bool m_bClosePeer;
    std::vector<std::string> m_vExpected;
};

class SocketEventTest : public SocketTrafficListenerTest, public ::testing::WithParamInterface<SEventCase>
{
};

TEST_P(SocketEventTest, ServesTheReportedEvents)
{
    const SEventCase& c = GetParam();
    SSocketPair pair;
    if (c.m_bSendData)
        pair.Send("data");
    if (c.m_bClosePeer)
        pair.ClosePeer();
    CCountedHandler* handler = Register("s", pair.Local(), c.m_iFlags);
    handler->m_bDrain = false;
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ(c.m_vExpected, m_clLog.Take());
    EXPECT_FALSE(handler->m_bWrongObject.load());
}

INSTANTIATE_TEST_SUITE_P(
    Events, SocketEventTest,
    ::testing::Values(
        SEventCase{"Readable", ISocketTrafficHandler::SEF_INPUT, true, false, {"s.read", "s.process"}},
        SEventCase{"Writable", ISocketTrafficHandler::SEF_OUTPUT, false, false, {"s.output"}},
        SEventCase{"ReadableAndWritable", ISocketTrafficHandler::SEF_INPUT | ISocketTrafficHandler::SEF_OUTPUT, true,
                   false, {"s.read", "s.process", "s.output"}},
        SEventCase{"DataThenHangUp", ISocketTrafficHandler::SEF_INPUT, true, true,
                   {"s.read", "s.process", "s.error"}},
        // A hang-up is reported even when only output is asked for.
        SEventCase{"HangUpWhileWaitingForOutput", ISocketTrafficHandler::SEF_OUTPUT, false, true,
                   {"s.error", "s.output"}}),
    [](const ::testing::TestParamInfo<SEventCase>& info) { return std::string(info.param.m_pszName); });

TEST_F(SocketTrafficListenerTest, InvalidDescriptorIsServedAsError)
{
    // A descriptor number that is not open.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    CCountedHandler* handler = Register("bad", fd, ISocketTrafficHandler::SEF_INPUT);
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ(std::vector<std::string>{"bad.error"}, m_clLog.Take());
    EXPECT_EQ(1, handler->m_iErrors.load());
}

TEST_F(SocketTrafficListenerTest, GroupsAreServedInputsThenErrorsThenOutputs)
{
    SSocketPair writer, reader, hungUp;
    reader.Send();
    hungUp.ClosePeer();
    Register("w", writer.Local(), ISocketTrafficHandler::SEF_OUTPUT);
    const int errorsOnly = 4;  // neither input nor output: only hang-ups and errors are reported
    Register("h", hungUp.Local(), errorsOnly);
    Register("r", reader.Local(), ISocketTrafficHandler::SEF_INPUT);
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ((std::vector<std::string>{"r.read", "r.process", "h.error", "w.output"}), m_clLog.Take());
}

TEST_F(SocketTrafficListenerTest, LeastRecentlyServedSocketGoesFirst)
{
    SSocketPair pairA, pairB;
    Register("a", pairA.Local(), ISocketTrafficHandler::SEF_INPUT);
    Register("b", pairB.Local(), ISocketTrafficHandler::SEF_INPUT);
    // Each step makes some sockets ready and runs one cycle; the socket served less
    // recently must be served first.
    struct SStep
    {
        bool m_bA, m_bB;
        std::vector<std::string> m_vOrder;
    } steps[] = {
        {true, false, {"a.read", "a.process"}},
        {true, true, {"b.read", "b.process", "a.read", "a.process"}},
        {false, true, {"b.read", "b.process"}},
        {true, true, {"a.read", "a.process", "b.read", "b.process"}},
        {true, false, {"a.read", "a.process"}},
        {false, true, {"b.read", "b.process"}},
        {true, false, {"a.read", "a.process"}},
        {true, true, {"b.read", "b.process", "a.read", "a.process"}},
    };
    int index = 0;
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(index++);
        if (step.m_bA)
            pairA.Send();
        if (step.m_bB)
            pairB.Send();
        EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
        EXPECT_EQ(step.m_vOrder, m_clLog.Take());
    }
}

TEST_F(SocketTrafficListenerTest, BusySocketDoesNotStarveOthers)
{
    // Socket 0 is ready in every cycle; each other socket becomes ready once. Whenever
    // another socket is ready together with the busy one, it goes first, because the busy
    // one was served in the previous cycle.
    const int count = 6;
    std::vector<SSocketPair> pairs(count);
    for (int i = 0; i < count; ++i)
        Register(std::to_string(i), pairs[i].Local(), ISocketTrafficHandler::SEF_INPUT);
    for (int round = 0; round < 3; ++round)
        for (int i = 1; i < count; ++i)
        {
            SCOPED_TRACE(i);
            pairs[0].Send();
            pairs[i].Send();
            EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
            std::vector<std::string> order = m_clLog.Take();
            if (round == 0 && i == 1)
                continue;  // both never served before: either order
            std::string other = std::to_string(i);
            EXPECT_EQ((std::vector<std::string>{other + ".read", other + ".process", "0.read", "0.process"}), order);
        }
}

TEST_F(SocketTrafficListenerTest, ManySocketsBeyondTheStackEntries)
{
    // 124 to 127 registered sockets cross the point where poll entries move off the stack.
    for (int total : {124, 125, 126, 127, 300})
    {
        SCOPED_TRACE(total);
        CSocketTrafficListener listener;
        std::vector<SSocketPair> pairs(total);
        std::vector<CCountedHandler*> handlers;
        for (int i = 0; i < total; ++i)
        {
            handlers.push_back(NewHandler(std::to_string(i), pairs[i].Local(), ISocketTrafficHandler::SEF_INPUT));
            listener.AddHandler(handlers.back());
        }
        // The first and the last socket (by descriptor) are ready.
        pairs.front().Send();
        pairs.back().Send();
        EXPECT_EQ(ISocketTrafficListener::WR_SERVED, listener.Wait(LONG_WAIT));
        int served = 0;
        for (int i = 0; i < total; ++i)
            served += handlers[i]->m_iReads.load();
        EXPECT_EQ(2, served);
        EXPECT_EQ(1, handlers.front()->m_iReads.load());
        EXPECT_EQ(1, handlers.back()->m_iReads.load());
        EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, listener.Wait(0));
        for (CCountedHandler* handler : handlers)
        {
            listener.RemoveHandler(handler);
            handler->Release();
        }
    }
}

TEST_F(SocketTrafficListenerTest, HandlersMayRegisterAndUnregisterDuringService)
{
    SSocketPair pairA, pairB, pairC;
    bool destroyedA = false;
    CCountedHandler* a = NewHandler("a", pairA.Local(), ISocketTrafficHandler::SEF_INPUT, &m_clLog);
    a->m_pbDestroyed = &destroyedA;
    m_stlListener.AddHandler(a);
    CCountedHandler* b = Register("b", pairB.Local(), ISocketTrafficHandler::SEF_INPUT);
    CCountedHandler* c = NewHandler("c", pairC.Local(), ISocketTrafficHandler::SEF_INPUT, &m_clLog);

    // a, while being read, removes itself and b and registers c; its own last reference
    // outside the listener is dropped too. The cycle's lists keep a and b alive: both are
    // still served in this cycle.
    a->m_fnOnRead = [&] {
        m_stlListener.RemoveHandler(a);
        m_stlListener.RemoveHandler(b);
        m_stlListener.AddHandler(c);
        a->Release();
    };
    a->m_fnOnProcess = [&] { EXPECT_FALSE(destroyedA); };
    pairA.Send();
    pairB.Send();
    pairC.Send();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    std::vector<std::string> calls = m_clLog.Take();
    EXPECT_TRUE(destroyedA);
    // a first (b was registered later with the same served index, either order is allowed).
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(2, std::count(calls.begin(), calls.end(), "a.read") + std::count(calls.begin(), calls.end(), "a.process"));
    EXPECT_EQ(1, b->m_iReads.load());
    EXPECT_EQ(1, CountOf(b));  // only the test's reference is left

    // Later events of a removed handler are not delivered; the new one is served.
    pairB.Send();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ((std::vector<std::string>{"c.read", "c.process"}), m_clLog.Take());
    EXPECT_EQ(1, b->m_iReads.load());

    // An error handler that re-registers itself is polled again in the next cycle.
    c->m_fnOnError = [&] {
        m_stlListener.RemoveHandler(c);
        m_stlListener.AddHandler(c);
    };
    c->m_bDrain = false;
    pairC.Send();
    pairC.ClosePeer();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ((std::vector<std::string>{"c.read", "c.process", "c.error"}), m_clLog.Take());
    c->m_fnOnError = nullptr;
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ((std::vector<std::string>{"c.read", "c.process", "c.error"}), m_clLog.Take());
    m_stlListener.RemoveHandler(c);
    c->Release();
}

TEST_F(SocketTrafficListenerTest, UnregisterWhileAnotherThreadIsInsidePoll)
{
    SSocketPair pair;
    bool destroyed = false;
    CLatch flagsAsked;
    CCountedHandler* handler = NewHandler("a", pair.Local(), ISocketTrafficHandler::SEF_INPUT, &m_clLog);
    handler->m_pbDestroyed = &destroyed;
    handler->m_fnOnFlags = [&] { flagsAsked.Open(); };
    m_stlListener.AddHandler(handler);

    int result = 0;
    std::thread poller([&] { result = m_stlListener.Wait(LONG_WAIT); });
    flagsAsked.WaitOpen();
    // The lock is free once the poller is in (or about to enter) poll.
    m_stlListener.RemoveHandler(handler);
    handler->Release();
    EXPECT_TRUE(destroyed);
    // Wake the poller: the ready socket has no record any more and nothing is called.
    pair.Send();
    poller.join();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, result);
    EXPECT_TRUE(m_clLog.Take().empty());
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(0));
}

TEST_F(SocketTrafficListenerTest, ReplacedDescriptorDoesNotReceiveTheOldSocketsEvents)
{
    // A handler is removed while another thread polls its socket, and a new handler is
    // registered under the same descriptor number before that poll returns. The poll's
    // events belong to the old registration and must not reach the new handler.
    SSocketPair pair;
    CLatch flagsAsked;
    CCountedHandler* oldHandler = NewHandler("old", pair.Local(), ISocketTrafficHandler::SEF_INPUT, &m_clLog);
    oldHandler->m_fnOnFlags = [&] { flagsAsked.Open(); };
    m_stlListener.AddHandler(oldHandler);
    int result = 0;
    std::thread poller([&] { result = m_stlListener.Wait(LONG_WAIT); });
    flagsAsked.WaitOpen();
    m_stlListener.RemoveHandler(oldHandler);
    CCountedHandler* newHandler = Register("new", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    newHandler->m_bDrain = false;
    pair.Send();
    poller.join();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, result);
    EXPECT_TRUE(m_clLog.Take().empty());
    // The new registration is served from its own poll.
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ((std::vector<std::string>{"new.read", "new.process"}), m_clLog.Take());
    oldHandler->Release();
}

TEST_F(SocketTrafficListenerTest, SocketBeingServedIsNotPolledByOtherThreads)
{
    SSocketPair busy, other;
    CLatch inRead, finishRead;
    CCountedHandler* a = Register("a", busy.Local(), ISocketTrafficHandler::SEF_INPUT);
    a->m_bDrain = false;  // stays readable
    a->m_fnOnRead = [&] {
        if (a->m_iReads.load() != 1)
            return;
        inRead.Open();
        finishRead.WaitOpen();
    };
    busy.Send();
    int result = 0;
    std::thread server([&] { result = m_stlListener.Wait(LONG_WAIT); });
    inRead.WaitOpen();
    // a is being served: the only socket is busy, so there is nothing to poll.
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, m_stlListener.Wait(LONG_WAIT));
    // A second socket is polled and served meanwhile.
    CCountedHandler* b = Register("b", other.Local(), ISocketTrafficHandler::SEF_INPUT);
    other.Send();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ(1, b->m_iReads.load());
    EXPECT_EQ(1, a->m_iReads.load());
    finishRead.Open();
    server.join();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, result);
    // Once served, a is polled again (its byte is still unread).
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ(2, a->m_iReads.load());
}

TEST_F(SocketTrafficListenerTest, ProcessInputObjectMayOverlapAnotherThreadsService)
{
    // Once ReadInput returned, the socket is released for polling before ProcessInputObject.
    SSocketPair pair;
    CLatch inProcess, finishProcess;
    CCountedHandler* a = Register("a", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    a->m_fnOnProcess = [&] {
        if (a->m_iReads.load() == 1)
        {
            inProcess.Open();
            finishProcess.WaitOpen();
        }
    };
    pair.Send();
    std::thread server([&] { m_stlListener.Wait(LONG_WAIT); });
    inProcess.WaitOpen();
    pair.Send();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ(2, a->m_iReads.load());
    finishProcess.Open();
    server.join();
}

TEST_F(SocketTrafficListenerTest, SeveralInputThreadsShareTheSockets)
{
    // Stable handlers are never re-registered: their services must never overlap, and
    // their one output event (output interest is dropped when served) comes exactly once.
    // Churning handlers remove and re-add themselves from inside their service now and
    // then. No byte may be left unread.
    const int stable = 20, churning = 20, threads = 4, messages = 200;
    const int sockets = stable + churning;
    std::vector<SSocketPair> pairs(sockets);
    std::vector<CCountedHandler*> handlers;
    std::atomic<int> reRegistrations{0};
    for (int i = 0; i < sockets; ++i)
    {
        bool churns = i >= stable;
        CCountedHandler* handler =
            Register(std::to_string(i), pairs[i].Local(),
                     churns ? ISocketTrafficHandler::SEF_INPUT
                            : ISocketTrafficHandler::SEF_INPUT | ISocketTrafficHandler::SEF_OUTPUT);
        handler->m_pclLog = nullptr;
        handlers.push_back(handler);
        if (churns)
            // On the first read and every seventh after it: a fast machine may read all of a
            // socket's bytes in a read or two.
            handler->m_fnOnRead = [this, handler, &reRegistrations] {
                if (handler->m_iReads.load() % 7 == 1)
                {
                    m_stlListener.RemoveHandler(handler);
                    m_stlListener.AddHandler(handler);
                    ++reRegistrations;
                }
            };
        else
            handler->m_fnOnOutput = [handler] { handler->m_iFlags = ISocketTrafficHandler::SEF_INPUT; };
    }

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> inputThreads;
    for (int t = 0; t < threads; ++t)
        inputThreads.emplace_back([&] {
            while (!stop.load())
            {
                int result = m_stlListener.Wait(20);
                if (result == ISocketTrafficListener::WR_SERVED)
                    ++served;
                else if (result == ISocketTrafficListener::WR_NOTHING_TO_POLL)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

    const char payload[] = "0123456789";
    const long long total = static_cast<long long>(sockets) * messages * (sizeof(payload) - 1);
    for (int m = 0; m < messages; ++m)
        for (int i = 0; i < sockets; ++i)
            pairs[i].Send(payload);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    long long sum = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        sum = 0;
        for (CCountedHandler* handler : handlers)
            sum += handler->m_llBytes.load();
        if (sum == total)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (std::thread& thread : inputThreads)
        thread.join();

    EXPECT_EQ(total, sum);
    EXPECT_GT(served.load(), 0);
    EXPECT_GT(reRegistrations.load(), 0);
    for (int i = 0; i < sockets; ++i)
    {
        SCOPED_TRACE(i);
        if (i < stable)
        {
            EXPECT_FALSE(handlers[i]->m_bOverlap.load());
            EXPECT_EQ(1, handlers[i]->m_iOutputs.load());
        }
        EXPECT_EQ(2, CountOf(handlers[i]));  // the test's and the listener's
    }
}

TEST_F(SocketTrafficListenerTest, PollFailureIsLoggedAndSocketsArePolledAgain)
{
    testsupport::CKeepingLogger logger;
    ITextLogger* previous = g_ptlTextLogger;
    g_ptlTextLogger = &logger;

    // poll refuses more entries than the open-files limit; descriptors that are not open
    // are reported invalid once poll accepts them.
    const int count = 40;
    int base = open("/dev/null", O_RDONLY);
    ASSERT_GE(base, 0);
    close(base);
    base += 5000;
    for (int i = 0; i < count; ++i)
        Register(std::to_string(i), base + i, ISocketTrafficHandler::SEF_INPUT);

    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit lowered = saved;
    lowered.rlim_cur = count / 2;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    int failed = m_stlListener.Wait(0);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    g_ptlTextLogger = previous;

    EXPECT_EQ(ISocketTrafficListener::WR_POLL_FAILED, failed);
    ASSERT_EQ(1u, logger.Lines().size());
    EXPECT_EQ("Failed to poll: socket error 22 = Invalid argument", logger.Lines()[0]);

    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(0));
    for (CCountedHandler* handler : m_vHandlers)
        EXPECT_EQ(1, handler->m_iErrors.load());
}

TEST_F(SocketTrafficListenerTest, RawWaitTimeIsCollectedAndReset)
{
    SSocketPair pair;
    Register("a", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    m_stlListener.GetAndResetRawWaitTime();
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(20));
    EXPECT_GT(m_stlListener.GetAndResetRawWaitTime(), 0u);
    EXPECT_EQ(0u, m_stlListener.GetAndResetRawWaitTime());
    // No poll, no time.
    CSocketTrafficListener empty;
    EXPECT_EQ(ISocketTrafficListener::WR_NOTHING_TO_POLL, empty.Wait(20));
    EXPECT_EQ(0u, empty.GetAndResetRawWaitTime());
}

TEST_F(SocketTrafficListenerTest, ManySocketsReadyAtOnceAreEachServedOnce)
{
    // All sockets become ready before one wait, beside one socket that stays ready. More
    // sockets than one wait takes: the later cycles serve the rest, none twice, and the busy
    // socket at most once per cycle.
    const int maxPerWait = CSocketHandlersMap::MAX_EVENTS;
    for (int total : {1, maxPerWait - 1, maxPerWait, maxPerWait + 1, 5 * maxPerWait + 3})
    {
        SCOPED_TRACE(total);
        CSocketTrafficListener listener;
        SSocketPair busyPair;
        CCountedHandler* busy = NewHandler("busy", busyPair.Local(), ISocketTrafficHandler::SEF_INPUT);
        busy->m_bDrain = false;
        listener.AddHandler(busy);
        std::vector<SSocketPair> pairs(total);
        std::vector<CCountedHandler*> handlers;
        for (int i = 0; i < total; ++i)
        {
            handlers.push_back(NewHandler(std::to_string(i), pairs[i].Local(), ISocketTrafficHandler::SEF_INPUT));
            listener.AddHandler(handlers.back());
        }
        busyPair.Send();
        for (SSocketPair& pair : pairs)
            pair.Send();

        const int enough = (total + 1 + maxPerWait - 1) / maxPerWait + 2;
        int cycles = 0;
        auto servedOthers = [&] {
            int served = 0;
            for (CCountedHandler* handler : handlers)
                served += handler->m_iReads.load() > 0 ? 1 : 0;
            return served;
        };
        while (servedOthers() < total && cycles < enough)
        {
            EXPECT_EQ(ISocketTrafficListener::WR_SERVED, listener.Wait(LONG_WAIT));
            ++cycles;
        }
        EXPECT_EQ(total, servedOthers());
        for (CCountedHandler* handler : handlers)
            EXPECT_EQ(1, handler->m_iReads.load()) << handler->m_sName;
        EXPECT_GE(cycles, busy->m_iReads.load());
        EXPECT_LE(cycles, enough);

        for (CCountedHandler* handler : handlers)
        {
            listener.RemoveHandler(handler);
            handler->Release();
        }
        listener.RemoveHandler(busy);
        busy->Release();
    }
}

TEST_F(SocketTrafficListenerTest, RemovedSocketWithPendingInputIsNeverServed)
{
    // The removed socket stays open and readable. Whether or not a thread was waiting when
    // it was removed, it is not served, its handler goes with its last reference, and it
    // does not keep waking the waits that follow.
    for (bool threadWaiting : {false, true})
    {
        SCOPED_TRACE(threadWaiting);
        CSocketTrafficListener listener;
        SSocketPair quiet, removed;
        CCallLog log;
        CCountedHandler* stays = NewHandler("stays", quiet.Local(), ISocketTrafficHandler::SEF_INPUT, &log);
        listener.AddHandler(stays);
        bool destroyed = false;
        CLatch flagsAsked;
        CCountedHandler* leaving = NewHandler("leaving", removed.Local(), ISocketTrafficHandler::SEF_INPUT, &log);
        leaving->m_pbDestroyed = &destroyed;
        leaving->m_fnOnFlags = [&] { flagsAsked.Open(); };
        listener.AddHandler(leaving);

        std::thread poller;
        int result = 0;
        if (threadWaiting)
        {
            poller = std::thread([&] { result = listener.Wait(LONG_WAIT); });
            flagsAsked.WaitOpen();
        }
        else
        {
            EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, listener.Wait(0));
            // Input pending when it is removed (with a thread waiting, that thread could
            // serve it first).
            removed.Send();
        }
        listener.RemoveHandler(leaving);
        leaving->Release();
        EXPECT_TRUE(destroyed);
        removed.Send();
        if (threadWaiting)
        {
            poller.join();
            EXPECT_EQ(ISocketTrafficListener::WR_SERVED, result);
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, listener.Wait(0)) << i;
        EXPECT_TRUE(log.Take().empty());

        // The remaining socket is served as before.
        quiet.Send();
        EXPECT_EQ(ISocketTrafficListener::WR_SERVED, listener.Wait(LONG_WAIT));
        EXPECT_EQ((std::vector<std::string>{"stays.read", "stays.process"}), log.Take());
        listener.RemoveHandler(stays);
        stays->Release();
    }
}

TEST_F(SocketTrafficListenerTest, FlagsChangedOutsideAServiceAreNoticed)
{
    // A handler starts wanting output while nothing of it is being served: small and large
    // sets alike serve the output soon after.
    for (int total : {2, 300})
    {
        SCOPED_TRACE(total);
        CSocketTrafficListener listener;
        std::vector<SSocketPair> pairs(total);
        std::vector<CCountedHandler*> handlers;
        for (int i = 0; i < total; ++i)
        {
            handlers.push_back(NewHandler(std::to_string(i), pairs[i].Local(), ISocketTrafficHandler::SEF_INPUT));
            listener.AddHandler(handlers.back());
        }
        EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, listener.Wait(0));
        CCountedHandler* changing = handlers[total / 2];
        changing->m_fnOnOutput = [changing] { changing->m_iFlags = ISocketTrafficHandler::SEF_INPUT; };
        changing->m_iFlags = ISocketTrafficHandler::SEF_INPUT | ISocketTrafficHandler::SEF_OUTPUT;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (changing->m_iOutputs.load() == 0 && std::chrono::steady_clock::now() < deadline)
            listener.Wait(10);
        EXPECT_EQ(1, changing->m_iOutputs.load());
        // Output interest dropped by the service: no further output events.
        for (int i = 0; i < 3; ++i)
            listener.Wait(0);
        EXPECT_EQ(1, changing->m_iOutputs.load());
        int reads = 0;
        for (CCountedHandler* handler : handlers)
        {
            reads += handler->m_iReads.load();
            listener.RemoveHandler(handler);
            handler->Release();
        }
        EXPECT_EQ(0, reads);
    }
}

} // namespace

namespace
{

TEST_F(SocketTrafficListenerTest, UpdatedFlagsWakeAThreadAlreadyWaiting)
{
    SSocketPair pair;
    CCountedHandler* handler = Register("h", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    handler->m_fnOnOutput = [handler] { handler->m_iFlags = ISocketTrafficHandler::SEF_INPUT; };
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(0));
    std::atomic<int> result{0};
    auto started = std::chrono::steady_clock::now();
    std::atomic<long> waiterId{0};
    std::thread waiter([&] {
        waiterId = CurrentThreadId();
        result = m_stlListener.Wait(LONG_WAIT);
    });
    // The thread sits inside its wait on input only.
    EXPECT_TRUE(WaitUntilBlocked(waiterId));
    handler->m_iFlags = ISocketTrafficHandler::SEF_INPUT | ISocketTrafficHandler::SEF_OUTPUT;
    m_stlListener.UpdateEventFlags(handler);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, result.load());
    EXPECT_EQ(1, handler->m_iOutputs.load());
    EXPECT_EQ((std::vector<std::string>{"h.output"}), m_clLog.Take());
}

TEST_F(SocketTrafficListenerTest, NoticedFlagsAreAskedByTheNextCycleOfALargeSet)
{
    // In a set too large for a pass over every record in each cycle, a handler that gives
    // notice of its change is served by the very next cycles; a notice of a handler never
    // registered changes nothing.
    const int total = 300;
    std::vector<SSocketPair> pairs(total);
    std::vector<CCountedHandler*> handlers;
    for (int i = 0; i < total; ++i)
        handlers.push_back(Register(std::to_string(i), pairs[i].Local(), ISocketTrafficHandler::SEF_INPUT));
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(0));
    CCountedHandler* changing = handlers[total / 3];
    changing->m_fnOnOutput = [changing] { changing->m_iFlags = ISocketTrafficHandler::SEF_INPUT; };
    changing->m_iFlags = ISocketTrafficHandler::SEF_INPUT | ISocketTrafficHandler::SEF_OUTPUT;
    SSocketPair unknownPair;
    CCountedHandler* unknown = NewHandler("unknown", unknownPair.Local(), ISocketTrafficHandler::SEF_OUTPUT, &m_clLog);
    m_stlListener.NoteEventFlagsChanged(unknown);
    m_stlListener.NoteEventFlagsChanged(changing);
    m_stlListener.NoteEventFlagsChanged(nullptr);
    for (int i = 0; i < 2 && changing->m_iOutputs.load() == 0; ++i)
        m_stlListener.Wait(0);
    EXPECT_EQ(1, changing->m_iOutputs.load());
    EXPECT_EQ(0, unknown->m_iOutputs.load());
    unknown->Release();
}

// The pass over idle records asks only the handlers that do not report their changes: a
// silent change of a handler that does waits for its notice; one of a handler that does not is
// found by the pass (in a small set, the pass of every cycle).
TEST_F(SocketTrafficListenerTest, ThePassOverIdleRecordsLeavesOutHandlersThatReportTheirChanges)
{
    struct SCase
    {
        bool m_bReports;
        int m_iOutputsBeforeNotice;
    };
    const SCase cases[] = {{false, 1}, {true, 0}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_bReports);
        SSocketPair pair;
        CCountedHandler* handler = NewHandler("h", pair.Local(), ISocketTrafficHandler::SEF_INPUT, &m_clLog);
        handler->m_bReports = c.m_bReports;
        m_stlListener.AddHandler(handler);
        m_vHandlers.push_back(handler);
        EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(0));
        handler->m_fnOnOutput = [handler] { handler->m_iFlags = ISocketTrafficHandler::SEF_INPUT; };
        handler->m_iFlags = ISocketTrafficHandler::SEF_INPUT | ISocketTrafficHandler::SEF_OUTPUT;
        for (int i = 0; i < 3; ++i)
            m_stlListener.Wait(0);
        EXPECT_EQ(c.m_iOutputsBeforeNotice, handler->m_iOutputs.load());
        m_stlListener.NoteEventFlagsChanged(handler);
        for (int i = 0; i < 3 && handler->m_iOutputs.load() == 0; ++i)
            m_stlListener.Wait(0);
        EXPECT_EQ(1, handler->m_iOutputs.load());
        m_stlListener.RemoveHandler(handler);
    }
}

TEST_F(SocketTrafficListenerTest, UpdateEventFlagsIgnoresHandlersNotRegistered)
{
    SSocketPair pair;
    ASSERT_NE(nullptr, Register("registered", pair.Local(), ISocketTrafficHandler::SEF_INPUT));
    // Another handler of the same descriptor, and one of a descriptor never registered.
    CCountedHandler* other = NewHandler("other", pair.Local(), ISocketTrafficHandler::SEF_OUTPUT, &m_clLog);
    SSocketPair unknownPair;
    CCountedHandler* unknown = NewHandler("unknown", unknownPair.Local(), ISocketTrafficHandler::SEF_OUTPUT, &m_clLog);
    m_stlListener.UpdateEventFlags(other);
    m_stlListener.UpdateEventFlags(unknown);
    m_stlListener.UpdateEventFlags(nullptr);
    EXPECT_EQ(ISocketTrafficListener::WR_TIMEOUT, m_stlListener.Wait(0));
    EXPECT_TRUE(m_clLog.Take().empty());
    pair.Send();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ((std::vector<std::string>{"registered.read", "registered.process"}), m_clLog.Take());
    other->Release();
    unknown->Release();
}

TEST_F(SocketTrafficListenerTest, UpdateDuringAServiceIsAppliedWhenTheServiceEnds)
{
    // The service's own wish to write, announced while it runs, is served in the next cycle
    // and not by a second thread while the first still serves the socket.
    SSocketPair pair;
    CCountedHandler* handler = Register("h", pair.Local(), ISocketTrafficHandler::SEF_INPUT);
    handler->m_fnOnRead = [&] {
        handler->m_iFlags = ISocketTrafficHandler::SEF_INPUT | ISocketTrafficHandler::SEF_OUTPUT;
        m_stlListener.UpdateEventFlags(handler);
    };
    handler->m_fnOnOutput = [handler] { handler->m_iFlags = ISocketTrafficHandler::SEF_INPUT; };
    pair.Send();
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ((std::vector<std::string>{"h.read", "h.process"}), m_clLog.Take());
    EXPECT_EQ(ISocketTrafficListener::WR_SERVED, m_stlListener.Wait(LONG_WAIT));
    EXPECT_EQ((std::vector<std::string>{"h.output"}), m_clLog.Take());
    EXPECT_FALSE(handler->m_bOverlap.load());
}

} // namespace

// A thread's batch of datagrams: kept until the outermost batch closes, then sent in order with
// one call per socket; end handlers run first and their datagrams join the batch; overflow
// sends what was kept; a datagram the kernel refuses leaves the rest going; a batch belongs to
// its thread.
// Label "threads": DeferredDatagrams.ABatchBelongsToItsThread

#include "Network/DeferredDatagrams.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Network/SocketRef.h"
#include "Runtime/Sticky.h"
#include "Support/DatagramTestSupport.h"

using datagram_test::CHeld;
using datagram_test::CUdpSocket;

namespace
{

// Not yet referenced.
CSocketRef* NewSocket()
{
    return new AutoDeleteThreadObjectImpl<CSocketRef>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
}

sockaddr_in Target(const CUdpSocket& receiver)
{
    return CUdpSocket::MakeAddress("127.0.0.1", receiver.GetPort());
}

bool AddText(CSocketRef* socket, const sockaddr_in& target, const std::string& text)
{
    return CDeferredDatagrams::Add(socket, target, text.data(), static_cast<int>(text.size()));
}

// Every datagram waiting at the receiver, as text.
std::vector<std::string> Received(CUdpSocket& receiver, int wait = 1000)
{
    std::vector<std::string> texts;
    for (std::string text = receiver.ReceiveText(wait); !text.empty(); text = receiver.ReceiveText(100))
        texts.push_back(text);
    return texts;
}

// Sends one datagram when the batch ends and records when it ran.
class CEndHandler : public CDeferredDatagrams::IEndHandler
{
public:
    CEndHandler(CSocketRef* socket, sockaddr_in target, std::string text, std::vector<std::string>& log)
        : m_psrSocket(socket), m_saTarget(target), m_sText(std::move(text)), m_vLog(log)
    {
    }
    void HandleBatchEnd() override
    {
        m_vLog.push_back(m_sText);
        EXPECT_TRUE(AddText(m_psrSocket, m_saTarget, m_sText));
        if (m_pNext != nullptr)
        {
            EXPECT_TRUE(CDeferredDatagrams::AddEndHandler(m_pNext));
        }
    }

    CDeferredDatagrams::IEndHandler* m_pNext = nullptr;

private:
    CSocketRef* m_psrSocket;
    sockaddr_in m_saTarget;
    std::string m_sText;
    std::vector<std::string>& m_vLog;
};

} // namespace

TEST(DeferredDatagrams, KeptUntilTheOutermostBatchClosesThenSentInOrderByOneCallPerSocket)
{
    CHeld<CSocketRef> first(NewSocket()), second(NewSocket());
    CUdpSocket a, b;
    EXPECT_FALSE(CDeferredDatagrams::IsOpen());
    EXPECT_FALSE(AddText(first.Get(), Target(a), "no batch"));
    long long calls = CDeferredDatagrams::GetThreadSendCalls();
    {
        CDeferredDatagrams outer;
        {
            CDeferredDatagrams inner;
            EXPECT_TRUE(CDeferredDatagrams::IsOpen());
            for (int i = 0; i < 5; ++i)
            {
                EXPECT_TRUE(AddText(first.Get(), Target(a), "a" + std::to_string(i)));
                EXPECT_TRUE(AddText(second.Get(), Target(b), "b" + std::to_string(i)));
            }
            EXPECT_TRUE(AddText(first.Get(), Target(b), "b5"));
        }
        // The inner batch is part of the outer one.
        EXPECT_TRUE(CDeferredDatagrams::IsOpen());
        EXPECT_TRUE(a.ReceivesNothing(100));
        EXPECT_TRUE(b.ReceivesNothing(10));
    }
    EXPECT_FALSE(CDeferredDatagrams::IsOpen());
    EXPECT_EQ(calls + 2, CDeferredDatagrams::GetThreadSendCalls());
    EXPECT_EQ((std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}), Received(a));
    std::vector<std::string> atB = Received(b);
    // Each socket's datagrams in the order they were kept.
    std::vector<std::string> fromSecond, fromFirst;
    for (const std::string& text : atB)
        (text == "b5" ? fromFirst : fromSecond).push_back(text);
    EXPECT_EQ((std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}), fromSecond);
    EXPECT_EQ((std::vector<std::string>{"b5"}), fromFirst);
}

TEST(DeferredDatagrams, EndHandlersRunOnceInOrderBeforeTheDatagramsLeaveAndTheirDatagramsJoin)
{
    CHeld<CSocketRef> socket(NewSocket());
    CUdpSocket receiver;
    std::vector<std::string> log;
    CHeld<CEndHandler> first(new AutoDeleteThreadObjectImpl<CEndHandler>(socket.Get(), Target(receiver), "h1", log));
    CHeld<CEndHandler> second(new AutoDeleteThreadObjectImpl<CEndHandler>(socket.Get(), Target(receiver), "h2", log));
    CHeld<CEndHandler> added(new AutoDeleteThreadObjectImpl<CEndHandler>(socket.Get(), Target(receiver), "h3", log));
    first->m_pNext = added.Get();
    EXPECT_FALSE(CDeferredDatagrams::AddEndHandler(first.Get()));
    long long calls = CDeferredDatagrams::GetThreadSendCalls();
    {
        CDeferredDatagrams batch;
        EXPECT_TRUE(AddText(socket.Get(), Target(receiver), "d1"));
        EXPECT_TRUE(CDeferredDatagrams::AddEndHandler(first.Get()));
        EXPECT_TRUE(CDeferredDatagrams::AddEndHandler(second.Get()));
        EXPECT_TRUE(AddText(socket.Get(), Target(receiver), "d2"));
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ((std::vector<std::string>{"h1", "h2", "h3"}), log);
    EXPECT_EQ(calls + 1, CDeferredDatagrams::GetThreadSendCalls());
    EXPECT_EQ((std::vector<std::string>{"d1", "d2", "h1", "h2", "h3"}), Received(receiver));
    // The batch let go of every reference it took.
    EXPECT_EQ(2, first->AddRef());
    first->Release();
    EXPECT_EQ(2, added->AddRef());
    added->Release();
    // The next batch starts empty.
    {
        CDeferredDatagrams batch;
    }
    EXPECT_EQ(3u, log.size());
}

TEST(DeferredDatagrams, BeyondItsRoomTheBatchSendsWhatItKeptFirst)
{
    CHeld<CSocketRef> socket(NewSocket());
    CUdpSocket receiver;
    const int count = CDeferredDatagrams::MAX_DATAGRAMS + 6;
    std::string large(CDeferredDatagrams::MAX_BYTES - 100, 'L');
    std::vector<std::string> expected;
    long long calls = CDeferredDatagrams::GetThreadSendCalls();
    {
        CDeferredDatagrams batch;
        for (int i = 0; i < count; ++i)
        {
            expected.push_back(std::to_string(i));
            ASSERT_TRUE(AddText(socket.Get(), Target(receiver), expected.back()));
        }
        // By count: the first MAX_DATAGRAMS left when the next one came.
        EXPECT_EQ(calls + 1, CDeferredDatagrams::GetThreadSendCalls());
        // By bytes: a datagram that does not fit sends the others first; one larger than the
        // room is not kept.
        ASSERT_TRUE(AddText(socket.Get(), Target(receiver), large.substr(0, 1000)));
        ASSERT_TRUE(AddText(socket.Get(), Target(receiver), large));
        EXPECT_EQ(calls + 2, CDeferredDatagrams::GetThreadSendCalls());
        EXPECT_FALSE(AddText(socket.Get(), Target(receiver), std::string(CDeferredDatagrams::MAX_BYTES + 1, 'X')));
    }
    EXPECT_EQ(calls + 3, CDeferredDatagrams::GetThreadSendCalls());
    expected.push_back(large.substr(0, 1000));
    expected.push_back(large);
    EXPECT_EQ(expected, Received(receiver));
}

TEST(DeferredDatagrams, ADatagramTheKernelRefusesLeavesTheOthersGoingAndIsCounted)
{
    CHeld<CSocketRef> socket(NewSocket());
    CUdpSocket receiver;
    // Without SO_BROADCAST the kernel refuses the broadcast address.
    sockaddr_in refused = CUdpSocket::MakeAddress("255.255.255.255", receiver.GetPort());
    long long failures = CDeferredDatagrams::GetThreadFailures();
    {
        CDeferredDatagrams batch;
        EXPECT_TRUE(AddText(socket.Get(), Target(receiver), "before"));
        EXPECT_TRUE(AddText(socket.Get(), refused, "refused"));
        EXPECT_TRUE(AddText(socket.Get(), Target(receiver), "after"));
    }
    EXPECT_EQ(failures + 1, CDeferredDatagrams::GetThreadFailures());
    EXPECT_EQ((std::vector<std::string>{"before", "after"}), Received(receiver));
}

TEST(DeferredDatagrams, ABatchBelongsToItsThread)
{
    CHeld<CSocketRef> socket(NewSocket());
    CUdpSocket receiver;
    CDeferredDatagrams batch;
    ASSERT_TRUE(AddText(socket.Get(), Target(receiver), "kept"));
    bool open = true, added = true;
    std::thread other([&] {
        open = CDeferredDatagrams::IsOpen();
        added = AddText(socket.Get(), Target(receiver), "other");
    });
    other.join();
    EXPECT_FALSE(open);
    EXPECT_FALSE(added);
    EXPECT_TRUE(receiver.ReceivesNothing(100));
}

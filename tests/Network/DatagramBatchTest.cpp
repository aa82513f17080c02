// A batch of datagrams: each socket's datagrams in the order they were added, calls of at most
// the kernel's limit, a call that takes only part of what it was given, an interrupted call
// and a refused datagram, a large batch sent by several threads; and the bytes a receiver gets.
// Label "threads": DatagramBatch.ALargeBatchIsSharedAmongThreadsWithEachTargetsDatagramsInOrder
// Label "threads": DatagramBatch.ThreadsOfALargeBatchSendThroughSocketsOfTheirOwnOnItsPort

#include "Network/DatagramBatch.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Network/DatagramSender.h"
#include "Network/SocketRef.h"
#include "Runtime/Sticky.h"
#include "Support/DatagramTestSupport.h"

namespace
{

// A stand-in for sendmmsg that follows a script, one step a call: a number takes that many
// datagrams from the front (at most what it was given), INTERRUPT and REFUSE fail the call.
const int INTERRUPT = -1;
const int REFUSE = -2;
std::vector<int> g_vScript;
size_t g_uiStep = 0;
struct SDelivered
{
    int m_iSocket;
    int m_iPort;
    std::string m_sBytes;
};
std::vector<SDelivered> g_vDelivered;
std::vector<unsigned int> g_vCallSizes;

int ScriptedSend(int socket, mmsghdr* messages, unsigned int count)
{
    g_vCallSizes.push_back(count);
    int step = g_uiStep < g_vScript.size() ? g_vScript[g_uiStep++] : 1 << 30;
    if (step == INTERRUPT || step == REFUSE)
    {
        errno = step == INTERRUPT ? EINTR : ECONNREFUSED;
        return -1;
    }
    unsigned int taken = std::min(count, static_cast<unsigned int>(step));
    for (unsigned int n = 0; n < taken; ++n)
    {
        std::string bytes;
        for (size_t v = 0; v < messages[n].msg_hdr.msg_iovlen; ++v)
            bytes.append(static_cast<const char*>(messages[n].msg_hdr.msg_iov[v].iov_base),
                         messages[n].msg_hdr.msg_iov[v].iov_len);
        const sockaddr_in* target = static_cast<const sockaddr_in*>(messages[n].msg_hdr.msg_name);
        g_vDelivered.push_back({socket, ntohs(target->sin_port), bytes});
    }
    return static_cast<int>(taken);
}

CSocketRef* NewSocket()
{
    CSocketRef* socket = new AutoDeleteThreadObjectImpl<CSocketRef>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    socket->AddRef();
    return socket;
}

sockaddr_in Target(int port)
{
    return datagram_test::CUdpSocket::MakeAddress("127.0.0.1", port);
}

} // namespace

TEST(DatagramBatch, EachSocketsDatagramsGoInOrderWhateverEachCallTakes)
{
    struct SCase
    {
        const char* m_pszName;
        std::vector<int> m_vScript; // for the first socket's calls; the second's take all
        int m_iRefusedIndex;        // the first socket's datagram passed over, or -1
        std::vector<unsigned int> m_vCallSizes;
    };
    // Five datagrams on the first socket, two on the second, added interleaved.
    const SCase cases[] = {
        {"every call takes all", {}, -1, {5, 2}},
        {"a call takes part: the rest follows", {3}, -1, {5, 2, 2}},
        {"an interrupted call is made again", {INTERRUPT, 1}, -1, {5, 5, 4, 2}},
        {"a refused datagram is passed over", {2, REFUSE}, 2, {5, 3, 2, 2}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        g_vScript = c.m_vScript;
        g_uiStep = 0;
        g_vDelivered.clear();
        g_vCallSizes.clear();
        CSocketRef* first = NewSocket();
        CSocketRef* second = NewSocket();
        CDatagramBatch batch(&ScriptedSend);
        const std::string body = "-shared body";
        std::vector<std::string> expectedFirst, expectedSecond;
        for (int n = 0; n < 5; ++n)
        {
            std::string header = "h" + std::to_string(n);
            ASSERT_TRUE(batch.Add(first, Target(7000 + n), header.data(), int(header.size()), body.data(), int(body.size())));
            if (n != c.m_iRefusedIndex)
                expectedFirst.push_back(header + body);
            if (n < 2)
            {
                std::string other = "s" + std::to_string(n);
                ASSERT_TRUE(batch.Add(second, Target(8000 + n), other.data(), int(other.size()), body.data(), int(body.size())));
                expectedSecond.push_back(other + body);
            }
        }
        EXPECT_EQ(7, batch.GetCount());
        int sent = batch.Flush();
        EXPECT_EQ(0, batch.GetCount());
        EXPECT_EQ(int(expectedFirst.size() + expectedSecond.size()), sent);
        EXPECT_EQ(c.m_iRefusedIndex >= 0 ? 1 : 0, batch.GetFailures());
        EXPECT_EQ(c.m_vCallSizes, g_vCallSizes);
        std::vector<std::string> gotFirst, gotSecond;
        for (const SDelivered& d : g_vDelivered)
        {
            // The first socket's datagrams all come before the second's.
            if (d.m_iSocket == first->GetSocket())
            {
                EXPECT_TRUE(gotSecond.empty());
                EXPECT_EQ(7000 + int(gotFirst.size() + (c.m_iRefusedIndex >= 0 && int(gotFirst.size()) >= c.m_iRefusedIndex)),
                          d.m_iPort);
                gotFirst.push_back(d.m_sBytes);
            }
            else
            {
                EXPECT_EQ(second->GetSocket(), d.m_iSocket);
                gotSecond.push_back(d.m_sBytes);
            }
        }
        EXPECT_EQ(expectedFirst, gotFirst);
        EXPECT_EQ(expectedSecond, gotSecond);
        // The batch let go of both sockets.
        EXPECT_EQ(2, first->AddRef());
        first->Release();
        EXPECT_EQ(2, second->AddRef());
        second->Release();
        first->Release();
        second->Release();
    }
}

TEST(DatagramBatch, ALargeBatchGoesInCallsOfAtMostTheKernelsLimit)
{
    g_vScript.clear();
    g_uiStep = 0;
    g_vDelivered.clear();
    g_vCallSizes.clear();
    CSocketRef* socket = NewSocket();
    CDatagramBatch batch(&ScriptedSend);
    unsigned char header[CDatagramBatch::MAX_HEADER + 1] = {};
    EXPECT_FALSE(batch.Add(socket, Target(7000), header, CDatagramBatch::MAX_HEADER + 1, nullptr, 0));
    EXPECT_FALSE(batch.Add(nullptr, Target(7000), header, 1, nullptr, 0));
    const unsigned int total = 2 * CDatagramBatch::MAX_PER_CALL + 5;
    for (unsigned int n = 0; n < total; ++n)
        ASSERT_TRUE(batch.Add(socket, Target(7000), header, 1, "x", 1));
    EXPECT_EQ(int(total), batch.Flush());
    EXPECT_EQ((std::vector<unsigned int>{CDatagramBatch::MAX_PER_CALL, CDatagramBatch::MAX_PER_CALL, 5}), g_vCallSizes);
    socket->Release();
}

namespace
{

// A stand-in for sendmmsg that several threads may call: it keeps, per target port, the
// headers in the order they went, and the threads that sent.
std::mutex g_mxShared;
std::map<int, std::vector<std::string>> g_mapByPort;
std::set<std::thread::id> g_setThreads;
std::map<int, std::set<std::thread::id>> g_mapPortThreads;

int SharedSend(int, mmsghdr* messages, unsigned int count)
{
    std::lock_guard<std::mutex> lock(g_mxShared);
    g_setThreads.insert(std::this_thread::get_id());
    for (unsigned int n = 0; n < count; ++n)
    {
        const sockaddr_in* target = static_cast<const sockaddr_in*>(messages[n].msg_hdr.msg_name);
        const iovec& header = messages[n].msg_hdr.msg_iov[0];
        g_mapByPort[ntohs(target->sin_port)].push_back(std::string(static_cast<const char*>(header.iov_base), header.iov_len));
        g_mapPortThreads[ntohs(target->sin_port)].insert(std::this_thread::get_id());
    }
    return static_cast<int>(count);
}

std::mutex g_mxDescriptors;
std::set<int> g_setDescriptors;

// sendmmsg itself, noting the descriptors it was given.
int NotedSend(int socket, mmsghdr* messages, unsigned int count)
{
    {
        std::lock_guard<std::mutex> lock(g_mxDescriptors);
        g_setDescriptors.insert(socket);
    }
    return sendmmsg(socket, messages, count, MSG_NOSIGNAL);
}

int LocalPort(int socket)
{
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    return getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) == 0 ? ntohs(local.sin_port) : -1;
}

} // namespace

TEST(DatagramBatch, ALargeBatchIsSharedAmongThreadsWithEachTargetsDatagramsInOrder)
{
    g_mapByPort.clear();
    g_setThreads.clear();
    g_mapPortThreads.clear();
    CSocketRef* socket = NewSocket();
    CDatagramBatch batch(&SharedSend);
    batch.SetSendingThreads(4);
    // Each target gets one to three datagrams in a row, so that a run's end may fall anywhere.
    const int TARGETS = 1500;
    int total = 0;
    for (int target = 0; target < TARGETS; ++target)
        for (int n = 0; n <= target % 3; ++n, ++total)
        {
            std::string header = std::to_string(n);
            ASSERT_TRUE(batch.Add(socket, Target(10000 + target), header.data(), int(header.size()), "b", 1));
        }
    EXPECT_EQ(total, batch.Flush());
    EXPECT_EQ(0, batch.GetFailures());
    // Four runs: the caller sends the first, the kept threads take the others as they come
    // free, so on a busy machine one of them may take two.
    EXPECT_GE(g_setThreads.size(), 2u);
    EXPECT_LE(g_setThreads.size(), 4u);
    ASSERT_EQ(size_t(TARGETS), g_mapByPort.size());
    for (int target = 0; target < TARGETS; ++target)
    {
        std::vector<std::string> expected;
        for (int n = 0; n <= target % 3; ++n)
            expected.push_back(std::to_string(n));
        ASSERT_EQ(expected, g_mapByPort[10000 + target]) << target;
        // One thread sent all of a target's datagrams.
        ASSERT_EQ(1u, g_mapPortThreads[10000 + target].size()) << target;
    }
    // A batch below the threads' share goes from the caller alone.
    g_setThreads.clear();
    for (unsigned int n = 0; n < CDatagramBatch::MIN_PER_THREAD; ++n)
        batch.Add(socket, Target(9000), "x", 1, "b", 1);
    batch.Flush();
    EXPECT_EQ((std::set<std::thread::id>{std::this_thread::get_id()}), g_setThreads);
    socket->Release();
}

TEST(DatagramBatch, ReceiversGetTheirHeaderBeforeTheSharedBody)
{
    datagram_test::CUdpSocket one;
    datagram_test::CUdpSocket two;
    ASSERT_TRUE(one.IsBound());
    ASSERT_TRUE(two.IsBound());
    CSocketRef* socket = NewSocket();
    CDatagramBatch batch;
    const std::string body(1300, 'b');
    ASSERT_TRUE(batch.Add(socket, Target(one.GetPort()), "A1", 2, body.data(), int(body.size())));
    ASSERT_TRUE(batch.Add(socket, Target(two.GetPort()), "B1", 2, body.data(), int(body.size())));
    ASSERT_TRUE(batch.Add(socket, Target(one.GetPort()), "A2", 2, body.data(), int(body.size())));
    EXPECT_EQ(3, batch.Flush());
    EXPECT_EQ(1, batch.GetCalls());
    socket->Release();
    std::vector<unsigned char> datagram;
    sockaddr_in from{};
    for (const char* expected : {"A1", "A2"})
    {
        ASSERT_TRUE(one.Receive(datagram, from));
        EXPECT_EQ(expected + body, std::string(datagram.begin(), datagram.end()));
    }
    ASSERT_TRUE(two.Receive(datagram, from));
    EXPECT_EQ("B1" + body, std::string(datagram.begin(), datagram.end()));
}

TEST(DatagramBatch, ThreadsOfALargeBatchSendThroughSocketsOfTheirOwnOnItsPort)
{
    // A free port for the lending socket.
    int port = 0;
    {
        datagram_test::CUdpSocket probe;
        ASSERT_TRUE(probe.IsBound());
        port = probe.GetPort();
    }
    CSocketRef* socket = CDatagramSender::BindSocket("127.0.0.1", port, true);
    ASSERT_NE(nullptr, socket);
    const int RECEIVERS = 8;
    const int EACH = 150;
    std::vector<std::unique_ptr<datagram_test::CUdpSocket>> receivers;
    for (int r = 0; r < RECEIVERS; ++r)
    {
        receivers.emplace_back(new datagram_test::CUdpSocket());
        ASSERT_TRUE(receivers.back()->IsBound());
    }
    g_setDescriptors.clear();
    CDatagramBatch batch(&NotedSend);
    batch.SetSendingThreads(4);
    const std::string body(200, 'b');
    for (int r = 0; r < RECEIVERS; ++r)
        for (int n = 0; n < EACH; ++n)
        {
            std::string header = std::to_string(n);
            ASSERT_TRUE(batch.Add(socket, Target(receivers[size_t(r)]->GetPort()), header.data(), int(header.size()),
                                  body.data(), int(body.size())));
        }
    EXPECT_EQ(RECEIVERS * EACH, batch.Flush());
    EXPECT_EQ(0, batch.GetFailures());
    // Four runs, four sockets, all on the lending socket's port.
    EXPECT_EQ(4u, g_setDescriptors.size());
    EXPECT_EQ(1u, g_setDescriptors.count(socket->GetSocket()));
    for (int descriptor : g_setDescriptors)
        EXPECT_EQ(port, LocalPort(descriptor)) << descriptor;
    // Every receiver gets its datagrams in order, from that port.
    std::vector<unsigned char> datagram;
    for (int r = 0; r < RECEIVERS; ++r)
        for (int n = 0; n < EACH; ++n)
        {
            sockaddr_in from{};
            ASSERT_TRUE(receivers[size_t(r)]->Receive(datagram, from)) << r << " " << n;
            ASSERT_EQ(std::to_string(n) + body, std::string(datagram.begin(), datagram.end())) << r;
            ASSERT_EQ(port, ntohs(from.sin_port)) << r << " " << n;
        }
    // The next batch's threads keep the same sockets.
    std::set<int> first = g_setDescriptors;
    g_setDescriptors.clear();
    for (int r = 0; r < RECEIVERS; ++r)
        for (int n = 0; n < EACH; ++n)
            batch.Add(socket, Target(receivers[size_t(r)]->GetPort()), "x", 1, body.data(), int(body.size()));
    EXPECT_EQ(RECEIVERS * EACH, batch.Flush());
    EXPECT_EQ(first, g_setDescriptors);
    socket->Release();
}

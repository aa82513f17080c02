// A batch of datagrams: each socket's datagrams in the order they were added, calls of at most
// the kernel's limit, a call that takes only part of what it was given, an interrupted call
// and a refused datagram; and the bytes a receiver gets.

#include "Network/DatagramBatch.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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

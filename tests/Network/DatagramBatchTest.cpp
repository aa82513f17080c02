// A batch of datagrams: each socket's datagrams in the order they were added, calls of at most
// the kernel's limit, a call that takes only part of what it was given, an interrupted call
// and a refused datagram, a large batch sent by several threads; and the bytes a receiver gets.
// Label "threads": DatagramBatch.ALargeBatchIsSharedAmongThreadsWithEachTargetsDatagramsInOrder
// Label "threads": DatagramBatch.ThreadsOfALargeBatchSendThroughSocketsOfTheirOwnOnItsPort
// Runs of a target's datagrams in one message the kernel cuts (UDP_SEGMENT) reach each receiver
// as sending them one by one does, and the fallback where the kernel will not cut them.

#include "Network/DatagramBatch.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// ---- Runs cut by the kernel ----

namespace
{

// What one message carried: its datagrams and its bytes.
struct SMessageNote
{
    size_t m_uiDatagrams;
    size_t m_uiBytes;
    bool m_bCut;
};
std::mutex g_mxNotes;
std::vector<SMessageNote> g_vNotes;

void NoteMessages(const mmsghdr* messages, int count)
{
    std::lock_guard<std::mutex> lock(g_mxNotes);
    for (int n = 0; n < count; ++n)
    {
        const msghdr& header = messages[n].msg_hdr;
        size_t bytes = 0;
        for (size_t v = 0; v < header.msg_iovlen; ++v)
            bytes += header.msg_iov[v].iov_len;
        g_vNotes.push_back({header.msg_iovlen / 2, bytes, header.msg_controllen > 0});
    }
}

// sendmmsg itself, noting the messages it sent.
int NotingSend(int socket, mmsghdr* messages, unsigned int count)
{
    int sent = sendmmsg(socket, messages, count, MSG_NOSIGNAL);
    if (sent > 0)
        NoteMessages(messages, sent);
    return sent;
}

// A kernel that will not cut runs: a message to be cut fails with g_iRefusal when it comes
// first in a call (only one to g_iRefusedPort, where that is set), the messages before it go.
int g_iRefusal = EIO;
int g_iRefusedPort = 0;
int RefusingSend(int socket, mmsghdr* messages, unsigned int count)
{
    unsigned int usable = 0;
    while (usable < count &&
           !(messages[usable].msg_hdr.msg_controllen > 0 &&
             (g_iRefusedPort == 0 ||
              ntohs(static_cast<const sockaddr_in*>(messages[usable].msg_hdr.msg_name)->sin_port) == g_iRefusedPort)))
        ++usable;
    if (usable == 0)
    {
        errno = g_iRefusal;
        return -1;
    }
    return NotingSend(socket, messages, usable);
}

// A UDP socket on 127.0.0.1 with room for what a case sends it.
std::unique_ptr<datagram_test::CUdpSocket> NewReceiver()
{
    std::unique_ptr<datagram_test::CUdpSocket> receiver(new datagram_test::CUdpSocket());
    int room = 4 << 20;
    setsockopt(receiver->GetSocket(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    return receiver;
}

// One datagram of a case: the sending socket, the receiver and the datagram's size (a header
// of 4 bytes numbering it, the rest of a body all datagrams share; 0 is an empty datagram).
struct SPlanned
{
    int m_iSocket;
    int m_iReceiver;
    int m_iSize;
};

// What each receiver got, per sending port, in the order it came.
typedef std::map<int, std::map<int, std::vector<std::string>>> TReceived;

// Waits for the datagrams each receiver is due (condition-bound), then takes what else came.
TReceived Collect(std::vector<std::unique_ptr<datagram_test::CUdpSocket>>& receivers, const std::vector<int>& due)
{
    TReceived received;
    std::vector<unsigned char> datagram;
    for (size_t r = 0; r < receivers.size(); ++r)
    {
        for (int n = 0; n < due[r]; ++n)
        {
            sockaddr_in from{};
            if (!receivers[r]->Receive(datagram, from, 5000))
                break;
            received[int(r)][ntohs(from.sin_port)].push_back(std::string(datagram.begin(), datagram.end()));
        }
        sockaddr_in from{};
        while (receivers[r]->Receive(datagram, from, 0))
            received[int(r)][ntohs(from.sin_port)].push_back(std::string(datagram.begin(), datagram.end()));
    }
    return received;
}

// Where two receptions differ first (the receiver, the sending port, the datagram's place and
// the beginnings of both), or an empty text.
std::string FirstDifference(const TReceived& expected, const TReceived& got)
{
    auto begins = [](const std::vector<std::string>& list, size_t n) {
        return n < list.size() ? "\"" + list[n].substr(0, 8) + "\" (" + std::to_string(list[n].size()) + " bytes)"
                               : std::string("nothing");
    };
    std::map<int, std::map<int, bool>> keys;
    for (const TReceived* side : {&expected, &got})
        for (const auto& receiver : *side)
            for (const auto& source : receiver.second)
                keys[receiver.first][source.first] = true;
    const std::vector<std::string> none;
    for (const auto& receiver : keys)
        for (const auto& source : receiver.second)
        {
            auto pick = [&](const TReceived& side) -> const std::vector<std::string>& {
                auto r = side.find(receiver.first);
                if (r == side.end())
                    return none;
                auto list = r->second.find(source.first);
                return list == r->second.end() ? none : list->second;
            };
            const std::vector<std::string>& a = pick(expected);
            const std::vector<std::string>& b = pick(got);
            for (size_t n = 0; n < std::max(a.size(), b.size()); ++n)
                if (n >= a.size() || n >= b.size() || a[n] != b[n])
                    return "receiver " + std::to_string(receiver.first) + " from port " + std::to_string(source.first) +
                           ", datagram " + std::to_string(n) + ": expected " + begins(a, n) + ", got " + begins(b, n);
        }
    return std::string();
}

// The header of a planned datagram.
std::string Numbered(size_t n)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%04u", unsigned(n % 10000));
    return text;
}

// A UDP socket on 127.0.0.1 that sends.
CSocketRef* NewSendingSocket()
{
    int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    sockaddr_in local = Target(0);
    if (descriptor == -1 || bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
    {
        if (descriptor != -1)
            close(descriptor);
        return nullptr;
    }
    CSocketRef* socket = new AutoDeleteThreadObjectImpl<CSocketRef>(descriptor);
    socket->AddRef();
    return socket;
}

int LocalPortOf(CSocketRef* socket)
{
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    getsockname(socket->GetSocket(), reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// Adds the planned datagrams to the batch.
void AddPlanned(CDatagramBatch& batch, const std::vector<SPlanned>& planned, CSocketRef* const* sockets,
                std::vector<std::unique_ptr<datagram_test::CUdpSocket>>& receivers, const std::string& body)
{
    for (size_t n = 0; n < planned.size(); ++n)
    {
        const SPlanned& p = planned[n];
        std::string header = p.m_iSize > 0 ? Numbered(n) : std::string();
        int bodyLength = p.m_iSize > 0 ? p.m_iSize - 4 : 0;
        ASSERT_TRUE(batch.Add(sockets[p.m_iSocket], Target(receivers[size_t(p.m_iReceiver)]->GetPort()), header.data(),
                              int(header.size()), body.data(), bodyLength));
    }
}

} // namespace

// The same datagrams sent with one sendto each, by a batch without segmentation and by one with:
// every receiver gets the same bytes from each sending port in the same order, and the runs
// go in messages the kernel cuts, of at most 64 datagrams and 64 KiB.
// Label "threads": DatagramBatch.RunsCutByTheKernelReachEachReceiverAsSeparateSends
TEST(DatagramBatch, RunsCutByTheKernelReachEachReceiverAsSeparateSends)
{
    auto run = [](int socket, int receiver, int count, int size) {
        return std::vector<SPlanned>(size_t(count), SPlanned{socket, receiver, size});
    };
    auto join = [](std::vector<std::vector<SPlanned>> parts) {
        std::vector<SPlanned> all;
        for (const std::vector<SPlanned>& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    std::vector<SPlanned> interleaved;
    for (int n = 0; n < 5; ++n)
        interleaved.push_back({0, n % 2, 800});
    std::vector<SPlanned> twoSockets;
    for (int n = 0; n < 6; ++n)
        twoSockets.push_back({n % 2, 0, 600});
    twoSockets.push_back({1, 1, 600});
    twoSockets.push_back({1, 1, 600});
    // Enough for four threads: each takes whole targets.
    std::vector<SPlanned> threaded;
    for (int n = 0; n < 12; ++n)
        for (int r = 0; r < 100; ++r)
            threaded.push_back({0, r, 200});
    struct SCase
    {
        const char* m_pszName;
        std::vector<SPlanned> m_vPlanned;
        int m_iReceivers;
        int m_iThreads;
        // The datagrams of each message with segmentation, in sending order (sorted when threads send).
        std::vector<size_t> m_vMessages;
    };
    const SCase cases[] = {
        {"several targets, a run of equal sizes each",
         join({run(0, 0, 5, 1000), run(0, 1, 5, 1000), run(0, 2, 5, 1000)}), 3, 1, {5, 5, 5}},
        {"a shorter last datagram ends the run", join({run(0, 0, 4, 1000), run(0, 0, 1, 300), run(0, 0, 2, 1000)}), 1,
         1, {5, 2}},
        {"a run longer than 64 datagrams", run(0, 0, 150, 100), 1, 1, {64, 64, 22}},
        {"a run as long as 64 KiB", run(0, 0, 60, 1400), 1, 1, {46, 14}},
        {"a larger datagram starts a run", join({run(0, 0, 2, 500), run(0, 0, 3, 700)}), 1, 1, {2, 3}},
        {"an empty datagram goes alone", join({run(0, 0, 2, 100), run(0, 0, 1, 0), run(0, 0, 2, 100)}), 1, 1,
         {2, 1, 2}},
        {"interleaved targets go target by target", interleaved, 2, 1, {3, 2}},
        {"two sockets", twoSockets, 2, 1, {3, 3, 2}},
        {"threads take whole targets", threaded, 100, 4, std::vector<size_t>(100, 12)},
    };
    std::string pattern;
    for (int i = 0; i < 1400; ++i)
        pattern.push_back(char('a' + i % 26));
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CSocketRef* sockets[2] = {NewSendingSocket(), NewSendingSocket()};
        ASSERT_NE(nullptr, sockets[0]);
        ASSERT_NE(nullptr, sockets[1]);
        std::vector<std::unique_ptr<datagram_test::CUdpSocket>> receivers;
        for (int r = 0; r < c.m_iReceivers; ++r)
        {
            receivers.push_back(NewReceiver());
            ASSERT_TRUE(receivers.back()->IsBound());
        }
        std::vector<int> due(size_t(c.m_iReceivers), 0);
        for (const SPlanned& p : c.m_vPlanned)
            ++due[size_t(p.m_iReceiver)];

        // One sendto a datagram, in the order they were planned.
        for (size_t n = 0; n < c.m_vPlanned.size(); ++n)
        {
            const SPlanned& p = c.m_vPlanned[n];
            std::string datagram = p.m_iSize > 0 ? Numbered(n) + pattern.substr(0, size_t(p.m_iSize - 4)) : std::string();
            sockaddr_in target = Target(receivers[size_t(p.m_iReceiver)]->GetPort());
            ASSERT_EQ(ssize_t(datagram.size()), sendto(sockets[p.m_iSocket]->GetSocket(), datagram.data(), datagram.size(),
                                                       0, reinterpret_cast<sockaddr*>(&target), sizeof(target)));
        }
        TReceived expected = Collect(receivers, due);
        size_t expectedCount = 0;
        for (auto& receiver : expected)
            for (auto& source : receiver.second)
                expectedCount += source.second.size();
        ASSERT_EQ(c.m_vPlanned.size(), expectedCount);

        for (bool segmentation : {false, true})
        {
            SCOPED_TRACE(segmentation ? "segmentation" : "one datagram a message");
            g_vNotes.clear();
            CDatagramBatch batch(&NotingSend, segmentation);
            batch.SetSendingThreads(c.m_iThreads);
            AddPlanned(batch, c.m_vPlanned, sockets, receivers, pattern);
            EXPECT_EQ(int(c.m_vPlanned.size()), batch.Flush());
            EXPECT_EQ(0, batch.GetFailures());
            EXPECT_EQ("", FirstDifference(expected, Collect(receivers, due)));
            std::vector<size_t> datagrams;
            for (const SMessageNote& note : g_vNotes)
            {
                datagrams.push_back(note.m_uiDatagrams);
                EXPECT_EQ(note.m_uiDatagrams > 1, note.m_bCut);
                EXPECT_LE(note.m_uiDatagrams, size_t(CDatagramBatch::MAX_SEGMENTS));
                EXPECT_LE(note.m_uiBytes, CDatagramBatch::MAX_SEGMENTED_BYTES);
            }
            if (!segmentation)
                EXPECT_EQ(std::vector<size_t>(c.m_vPlanned.size(), 1), datagrams);
            else
            {
                if (c.m_iThreads > 1)
                    std::sort(datagrams.begin(), datagrams.end());
                EXPECT_EQ(c.m_vMessages, datagrams);
            }
        }
        // Every datagram came from the socket it was planned on.
        for (auto& receiver : expected)
            for (auto& source : receiver.second)
                EXPECT_TRUE(source.first == LocalPortOf(sockets[0]) || source.first == LocalPortOf(sockets[1]));
        sockets[0]->Release();
        sockets[1]->Release();
    }
}

// A kernel that refuses to cut a run: its datagrams and the rest of the call go one a message,
// none lost or sent twice, and the socket's later batches are not cut. Another error passes
// over the run's datagrams as refused ones, which are counted.
TEST(DatagramBatch, ARunTheKernelWillNotCutGoesOneDatagramAMessage)
{
    struct SCase
    {
        const char* m_pszName;
        int m_iError;
        bool m_bOnlySecond; // only the run to the second receiver is refused
        bool m_bResent;
        long long m_llFailures;
    };
    const SCase cases[] = {
        {"EIO", EIO, false, true, 0},
        {"EINVAL", EINVAL, false, true, 0},
        {"ENOPROTOOPT", ENOPROTOOPT, false, true, 0},
        {"a refusal after a run that went", EIO, true, true, 0},
        {"ENOBUFS: the runs are lost, the single datagram goes", ENOBUFS, false, false, 7},
    };
    std::string pattern;
    for (int i = 0; i < 500; ++i)
        pattern.push_back(char('a' + i % 26));
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CSocketRef* socket = NewSendingSocket();
        ASSERT_NE(nullptr, socket);
        CSocketRef* sockets[1] = {socket};
        std::vector<std::unique_ptr<datagram_test::CUdpSocket>> receivers;
        for (int r = 0; r < 3; ++r)
            receivers.push_back(NewReceiver());
        // Three datagrams to the first receiver and four to the second, interleaved, one to the third.
        std::vector<SPlanned> planned;
        for (int n = 0; n < 7; ++n)
            planned.push_back({0, n < 6 ? n % 2 : 1, 500});
        planned.push_back({0, 2, 500});
        g_iRefusal = c.m_iError;
        g_iRefusedPort = c.m_bOnlySecond ? receivers[1]->GetPort() : 0;
        CDatagramBatch batch(&RefusingSend, true);
        for (int round = 0; round < 2; ++round)
        {
            SCOPED_TRACE(round == 0 ? "first batch" : "next batch");
            g_vNotes.clear();
            AddPlanned(batch, planned, sockets, receivers, pattern);
            long long failures = batch.GetFailures();
            int sent = batch.Flush();
            bool remembered = c.m_bResent && round == 1;
            long long lost = remembered ? 0 : c.m_llFailures;
            EXPECT_EQ(lost, batch.GetFailures() - failures);
            EXPECT_EQ(int(planned.size()) - int(lost), sent);
            std::vector<std::vector<std::string>> wanted(3);
            for (size_t n = 0; n < planned.size(); ++n)
                if (c.m_bResent || planned[n].m_iReceiver == 2)
                    wanted[size_t(planned[n].m_iReceiver)].push_back(Numbered(n) + pattern.substr(0, 496));
            TReceived received = Collect(receivers, {int(wanted[0].size()), int(wanted[1].size()), int(wanted[2].size())});
            for (int r = 0; r < 3; ++r)
                EXPECT_EQ(wanted[size_t(r)], received[r][LocalPortOf(socket)]) << r;
            size_t cut = 0;
            for (const SMessageNote& note : g_vNotes)
                cut += note.m_bCut ? 1 : 0;
            // A run that went before the refusal was cut; after one the socket's runs are not.
            EXPECT_EQ(c.m_bOnlySecond && round == 0 ? 1u : 0u, cut);
        }
        socket->Release();
    }
    g_iRefusedPort = 0;
}

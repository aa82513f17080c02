// The sockets a UDP socket lends its sending threads: bound to its own address and port,
// one per thread, kept; a socket that cannot lend any gives itself.

#include "Network/SocketRef.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "Network/DatagramSender.h"
#include "Runtime/Sticky.h"
#include "Support/DatagramTestSupport.h"

namespace
{

sockaddr_in LocalAddress(int socket)
{
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size);
    return local;
}

int FreePort()
{
    datagram_test::CUdpSocket probe;
    return probe.IsBound() ? probe.GetPort() : 0;
}

} // namespace

TEST(SocketRef, SendingSocketsAreTheThreadsOwnOnTheSamePortOrTheSocketItself)
{
    struct SCase
    {
        const char* m_pszName;
        bool m_bLending;   // bound with SO_REUSEPORT
        bool m_bOwn;       // threads past the first get sockets of their own
    };
    const SCase cases[] = {
        {"a socket bound for lending", true, true},
        {"a plain socket", false, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        int port = FreePort();
        ASSERT_NE(0, port);
        CSocketRef* socket = CDatagramSender::BindSocket("127.0.0.1", port, c.m_bLending);
        ASSERT_NE(nullptr, socket);
        EXPECT_EQ(socket->GetSocket(), socket->GetSendingSocket(0));
        std::set<int> descriptors;
        for (int thread = 1; thread <= 3; ++thread)
        {
            int descriptor = socket->GetSendingSocket(thread);
            EXPECT_EQ(descriptor, socket->GetSendingSocket(thread)) << thread;
            EXPECT_EQ(c.m_bOwn, descriptor != socket->GetSocket()) << thread;
            sockaddr_in local = LocalAddress(descriptor);
            EXPECT_EQ(port, ntohs(local.sin_port)) << thread;
            EXPECT_EQ(htonl(INADDR_LOOPBACK), local.sin_addr.s_addr) << thread;
            descriptors.insert(descriptor);
        }
        EXPECT_EQ(c.m_bOwn ? 3u : 1u, descriptors.size());
        socket->Release();
        // The lent sockets go with it: the port is free again.
        datagram_test::CUdpSocket again("127.0.0.1", port);
        EXPECT_TRUE(again.IsBound());
    }
}

TEST(SocketRef, ASocketWithoutDescriptorLendsNothing)
{
    CSocketRef* socket = new AutoDeleteThreadObjectImpl<CSocketRef>(-1);
    socket->AddRef();
    EXPECT_EQ(-1, socket->GetSendingSocket(0));
    EXPECT_EQ(-1, socket->GetSendingSocket(2));
    socket->Release();
}

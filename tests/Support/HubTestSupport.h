#pragma once

// A test fixture with a hub that has its resources, a socket connections provider with its
// traffic listener, and a logger that keeps every record; a TCP client of the test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "Hub/MessagingProtocolManagement.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"
#include "Support/ReservedPort.h"

namespace hubtest
{

class CHubTest : public ::testing::Test
{
protected:
    explicit CHubTest(IBaseLogger::Severity lowest = IBaseLogger::SEV_UNDEFINED) : m_logger(lowest) {}

    void SetUp() override
    {
        m_provider.SetSocketTrafficListener(&m_listener);
        m_provider.GetNetworkInterfaces()->Update();
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        ASSERT_TRUE(m_pHub->InitializeResources());
        m_pHub->SetLogger(&m_logger);
    }

    void TearDown() override
    {
        if (m_pHub)
        {
            m_pHub->DisconnectEverything();
            m_pHub->ReleaseAllResources();
            m_pHub->Release();
            m_pHub = nullptr;
        }
        m_provider.SetSocketTrafficListener(nullptr);
    }

    // The provider outlives the listener: connections the listener still holds unregister
    // from the provider as they go.
    CSocketConnectionsProvider m_provider;
    CSocketTrafficListener m_listener;
    testsupport::CKeepingLogger m_logger;
    CMessagingProtocolManagement* m_pHub = nullptr;
};

// The hub of CHubTest serving TCP and UDP ports of its own on 127.0.0.1 with input threads.
class CServingHubTest : public CHubTest
{
protected:
    explicit CServingHubTest(int inputThreads = 2) : m_iInputThreads(inputThreads) {}

    void SetUp() override
    {
        CHubTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_pHub->StartServer(&m_provider, "127.0.0.1", m_tcpPort.Port(), m_udpPort.Port()));
        ASSERT_EQ(m_iInputThreads, m_pHub->StartInputThreads(&m_listener, m_iInputThreads));
    }

    testsupport::CReservedPort m_tcpPort;
    testsupport::CReservedPort m_udpPort;

private:
    int m_iInputThreads;
};

// A TCP client socket of the test's own towards a port on 127.0.0.1.
class CClient
{
public:
    explicit CClient(int port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~CClient() { Close(); }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    bool Connected() const { return m_bConnected; }
    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    // Ends with a reset instead of an orderly close.
    void Reset()
    {
        linger option{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
        Close();
    }
    // The server closed its side: a read gives end of input or an error, within the limit.
    bool SeesEnd(int milliseconds = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 50) == 1)
            {
                ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    return true;
            }
        }
        return false;
    }

protected:
    int Fd() const { return m_fd; }

private:
    int m_fd;
    bool m_bConnected = false;
};

} // namespace hubtest

// Keep-alive HTTP over real TCP to the hub: each reply goes as a head and then a body, and the
// body must not wait for the client's delayed acknowledgement of the head (about 40 ms a
// reply on Linux when small writes are held back).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Support/HubTestSupport.h"

namespace
{

class CHttpClient : public hubtest::CClient
{
public:
    using hubtest::CClient::CClient;

    // One whole reply (head and Content-Length body); empty on a timeout or an end.
    std::string ReadReply()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline)
        {
            size_t end = m_sInput.find("\r\n\r\n");
            if (end != std::string::npos)
            {
                size_t length = m_sInput.find("Content-Length: ");
                size_t body = length < end ? size_t(std::strtoul(m_sInput.c_str() + length + 16, nullptr, 10)) : 0;
                if (m_sInput.size() >= end + 4 + body)
                {
                    std::string reply = m_sInput.substr(0, end + 4 + body);
                    m_sInput.erase(0, reply.size());
                    return reply;
                }
            }
            pollfd ready{Fd(), POLLIN, 0};
            if (poll(&ready, 1, 50) != 1)
                continue;
            ssize_t n = recv(Fd(), buffer, sizeof(buffer), 0);
            if (n <= 0)
                return std::string();
            m_sInput.append(buffer, size_t(n));
        }
        return std::string();
    }

private:
    std::string m_sInput;
};

class HttpKeepAliveTcp : public hubtest::CServingHubTest
{
protected:
    HttpKeepAliveTcp() : hubtest::CServingHubTest(1) {}
};

} // namespace

// Label "threads": HttpKeepAliveTcp.*
TEST_F(HttpKeepAliveTcp, RepliesOnOneConnectionDoNotWaitForDelayedAcknowledgements)
{
    const int REQUESTS = 40;
    CHttpClient client(m_tcpPort.Port());
    ASSERT_TRUE(client.Connected());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < REQUESTS; ++i)
    {
        ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        std::string reply = client.ReadReply();
        ASSERT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << "request " << i << ": " << reply;
        ASSERT_NE(std::string::npos, reply.find("</html>")) << "request " << i;
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Held-back bodies take 40 ms each once the connection leaves its quick acknowledgements:
    // well over a second for the whole run. Answered at once, it takes a few milliseconds.
    EXPECT_LT(elapsed, 600) << "milliseconds for " << REQUESTS << " requests";
}

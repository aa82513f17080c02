#pragma once

// A small HTTP client of the administration site for the load generators: it logs in with the
// administrator's password, keeps the "sid" cookie and fetches pages on one kept connection
// (a new one when the server closed it), timing each answer. Its socket is made inside the
// server's network namespace; the calls themselves may run on any one thread.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace loadbench
{

class CAdminSiteClient
{
public:
    struct SAnswer
    {
        int m_iStatus = 0;          // 0: no whole answer (refused, closed or timed out)
        std::string m_sHead;
        std::string m_sBody;
        double m_dMilliseconds = 0; // from the request's send to the whole answer (or the failure)
        bool m_bReconnected = false;
        std::string m_sFailure;     // why there is no whole answer
    };

    CAdminSiteClient(const std::string& space, int port, int timeoutSeconds = 30)
        : m_sSpace(space), m_iPort(port), m_iTimeoutSeconds(timeoutSeconds)
    {
    }
    ~CAdminSiteClient() { Disconnect(); }
    CAdminSiteClient(const CAdminSiteClient&) = delete;
    CAdminSiteClient& operator=(const CAdminSiteClient&) = delete;

    // POST /admin/login; true when the site took the password (a redirect to the main menu
    // and a "sid" cookie).
    bool LogIn(const std::string& password)
    {
        SAnswer answer = Exchange("POST", "/admin/login", "password=" + password);
        size_t at = answer.m_sHead.find("Set-Cookie: sid=");
        if (answer.m_iStatus != 200 || at == std::string::npos ||
            answer.m_sBody.find("url=main_menu") == std::string::npos)
            return false;
        at += std::strlen("Set-Cookie: ");
        m_sCookie = answer.m_sHead.substr(at, answer.m_sHead.find_first_of(";\r", at) - at);
        return true;
    }

    // GET /admin/<page> (the page with its query) with the session's cookie.
    SAnswer Get(const std::string& page) { return Exchange("GET", "/admin/" + page, std::string()); }
    // GET of a path of the server's own ("/debug/binarypacketspool") with the session's cookie.
    SAnswer GetPath(const std::string& path) { return Exchange("GET", path, std::string()); }

    void Disconnect()
    {
        if (m_iFd >= 0)
            close(m_iFd);
        m_iFd = -1;
    }

private:
    using Clock = std::chrono::steady_clock;

    // A socket connected to the server from inside its namespace; -1 on failure.
    int Connect()
    {
        int fd = -1;
        std::thread inside([&]() {
            int space = open(("/var/run/netns/" + m_sSpace).c_str(), O_RDONLY | O_CLOEXEC);
            if (space < 0)
                return;
            bool entered = setns(space, CLONE_NEWNET) == 0;
            close(space);
            if (!entered)
                return;
            int made = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (made < 0)
                return;
            timeval timeout{m_iTimeoutSeconds, 0};
            setsockopt(made, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            setsockopt(made, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
            int on = 1;
            setsockopt(made, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(m_iPort));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(made, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            {
                close(made);
                return;
            }
            fd = made;
        });
        inside.join();
        return fd;
    }

    std::string Request(const char* method, const std::string& target, const std::string& body) const
    {
        std::string request = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(m_iPort) + "\r\nConnection: keep-alive\r\n";
        if (!m_sCookie.empty())
            request += "Cookie: " + m_sCookie + "\r\n";
        if (std::strcmp(method, "POST") == 0)
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
        return request + "\r\n" + body;
    }

    // One request and its whole answer; a kept connection that the server had closed is made
    // again once.
    SAnswer Exchange(const char* method, const std::string& target, const std::string& body)
    {
        SAnswer answer;
        std::string request = Request(method, target, body);
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            answer = SAnswer();
            bool fresh = m_iFd < 0;
            if (fresh)
            {
                m_iFd = Connect();
                answer.m_bReconnected = attempt > 0 || m_bConnectedBefore;
                m_bConnectedBefore = true;
            }
            Clock::time_point sent = Clock::now();
            if (m_iFd < 0)
            {
                answer.m_sFailure = "connect failed";
                return answer;
            }
            bool received = false;
            if (SendAll(request))
                received = ReadAnswer(answer);
            else
                answer.m_sFailure = "send failed";
            answer.m_dMilliseconds = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            if (received)
            {
                if (answer.m_sHead.find("Connection: close") != std::string::npos)
                    Disconnect();
                return answer;
            }
            Disconnect();
            // Nothing at all on a kept connection: the server had closed it; once more.
            if (fresh || !answer.m_sHead.empty() || !answer.m_sBody.empty())
                return answer;
        }
        return answer;
    }

    bool SendAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            ssize_t sent = send(m_iFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // The head, then a body of its Content-Length.
    bool ReadAnswer(SAnswer& answer)
    {
        std::string input;
        char buffer[65536];
        size_t end = std::string::npos;
        size_t length = 0;
        for (;;)
        {
            if (end == std::string::npos && (end = input.find("\r\n\r\n")) != std::string::npos)
            {
                answer.m_sHead = input.substr(0, end + 4);
                size_t at = answer.m_sHead.find("Content-Length:");
                if (at == std::string::npos)
                {
                    answer.m_sFailure = "no Content-Length";
                    return false;
                }
                length = std::strtoul(answer.m_sHead.c_str() + at + 15, nullptr, 10);
            }
            if (end != std::string::npos && input.size() >= end + 4 + length)
            {
                answer.m_sBody = input.substr(end + 4, length);
                answer.m_iStatus = std::atoi(answer.m_sHead.c_str() + answer.m_sHead.find(' ') + 1);
                return true;
            }
            ssize_t got = recv(m_iFd, buffer, sizeof(buffer), 0);
            if (got <= 0)
            {
                if (end != std::string::npos)
                    answer.m_sBody = input.substr(end + 4);
                answer.m_sFailure = got == 0 ? "closed by the server" : "timed out";
                if (end != std::string::npos)
                    answer.m_sFailure += " after " + std::to_string(input.size() - end - 4) + " of " +
                                         std::to_string(length) + " body bytes";
                return false;
            }
            input.append(buffer, static_cast<size_t>(got));
        }
    }

    std::string m_sSpace;
    int m_iPort;
    int m_iTimeoutSeconds;
    int m_iFd = -1;
    bool m_bConnectedBefore = false;
    std::string m_sCookie;
};

} // namespace loadbench

/*
 * Runs a TLS session over real sockets, against a peer in this process or in another program.
 * CListener and ConnectLoopback produce descriptors; a CSocketSession takes one over, wraps it as
 * the session's inner connection and puts a second reader on top, from which Pump and ReadAtLeast
 * collect the application bytes. CChildProcess stands apart: text goes in through Write, and its
 * output is gathered while WaitFor looks for an expected text. Waits for input take a time in
 * milliseconds and report a timeout by their result, not by an exception.
 */
#pragma once

// A TLS session over a real loopback TCP socket, and child processes of the real peers
// (openssl, gnutls) with their standard input and output on pipes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Network/BufferedConnectionReader.h"
#include "Network/ConnectionInterfaces.h"
#include "Runtime/Sticky.h"
#include "Security/StdSecureSession.h"

namespace tlstest
{

// An accepted or connected socket as the session's inner connection. Send waits until the
// bytes are with the kernel; Receive never waits.
class CSocketConnection : public IInternetConnection
{
public:
    // Takes ownership of the descriptor. A negative one gives a connection that is closed from the
    // start, on which Send and Receive return 0.
    explicit CSocketConnection(int fd) : m_iFd(fd), m_bOpen(fd >= 0), m_bPeerClosed(false)
    {
        int one = 1;
        // With Nagle's algorithm off, small records leave at once instead of waiting for the peer
        // to acknowledge earlier ones.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    virtual ~CSocketConnection()
    {
        // The descriptor is closed here and not in Disconnect, so its number cannot be reused for
        // another file while something still polls or reads this connection.
        if (m_iFd >= 0)
            ::close(m_iFd);
    }
    int GetSocket() const { return m_iFd; }
    bool PeerClosed() const { return m_bPeerClosed; }

    void Disconnect() override
    {
        // The exchange lets just one caller do the shutdown, however many threads disconnect. A
        // send or poll blocked on the socket wakes up as a result.
        if (m_bOpen.exchange(false))
            ::shutdown(m_iFd, SHUT_RDWR);
    }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        if (!m_bOpen || length <= 0)
            return 0;
        const char* p = static_cast<const char*>(data);
        int done = 0;
        while (done < length)
        {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // would end the whole test process. The kernel may accept only part of the data, so
            // done moves on by n and the rest is offered again.
            ssize_t n = ::send(m_iFd, p + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<int>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else if (n < 0 && errno == EAGAIN)
            {
                // The 100 ms limits one wait, not the whole Send. After a Disconnect the next send
                // fails with an error other than EAGAIN, which ends the loop.
                pollfd pfd{m_iFd, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
            }
            else
                return 0;
        }
        // The handler is called before Send returns, on the caller's thread, and only when the
        // full length was accepted.
        if (handler)
            handler->HandleTransportDone(data, length, length);
        return length;
    }
    int Receive(void* buffer, int size) override
    {
        if (!m_bOpen || size <= 0)
            return 0;
        ssize_t n = ::recv(m_iFd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
        // Since size is above 0 here, a result of 0 can only mean the end of the stream. The
        // caller gets 0 for "nothing yet" as well; PeerClosed tells the two apart.
        if (n == 0)
            m_bPeerClosed = true;
        return n > 0 ? static_cast<int>(n) : 0;
    }
    EConnectionStatus GetConnectionStatus() override { return m_bOpen ? CS_CONNECTION_OPEN : CS_CONNECTION_CLOSED; }
    EReconnectResult Reconnect() override { return RR_NOT_POSSIBLE; }
    EReadQueueStatus GetReadQueueStatus() override
    {
        return GetAvailableReadQueueLength() > 0 ? ERQS_NOT_EMPTY : ERQS_EMPTY;
    }
    int GetAvailableReadQueueLength() override
    {
        int n = 0;
        if (!m_bOpen || ::ioctl(m_iFd, FIONREAD, &n) != 0)
            return 0;
        return n;
    }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    long long GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() const override { return "127.0.0.1"; }
    int GetLocalPort() const override { return 0; }
    void SetLocalAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    // Dials nothing: the socket was connected before it came here, so this only reports whether it
    // is still open.
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return m_bOpen; }
    bool HasTimePassedSincePeerNotification(long long) override { return false; }

private:
    int m_iFd;
    std::atomic<bool> m_bOpen;
    std::atomic<bool> m_bPeerClosed;
};

// A session on a socket, wired as its owner would wire it.
class CSocketSession
{
public:
    CSocketSession(int fd, bool server, IXMLLogger* logger = nullptr, const char* host = nullptr)
    {
        m_pConnection = new AutoDeleteThreadObjectImpl<CSocketConnection>(fd);
        m_pConnection->AddRef();
        m_pSession = new AutoDeleteThreadObjectImpl<CStdSecureSession>();
        m_pSession->AddRef();
        m_pSession->m_bServerRole = server;
        if (logger)
            m_pSession->SetLogger(logger);
        if (host)
            m_pSession->SetPeerHostName(host);
        // Two readers of 131072 bytes each: this one carries the encrypted bytes from the socket
        // to the session, the next one the decrypted bytes from the session to Pump. Only the
        // second is deleted by this class.
        m_pSession->SetInternalConnection(m_pConnection, new CBufferedConnectionReader(m_pConnection, 1 << 17));
        m_pReader = new CBufferedConnectionReader(m_pSession, 1 << 17);
        m_pReader->SetAutoDisconnect(true);
    }
    ~CSocketSession()
    {
        // The reader was built on the session, and the session on the connection, so they are let
        // go from the top down.
        delete m_pReader;
        m_pSession->Release();
        m_pConnection->Release();
    }
    CStdSecureSession& Session() { return *m_pSession; }
    CSocketConnection& Connection() { return *m_pConnection; }

    // Waits up to the time for the socket, then takes every application byte ready.
    std::string Pump(int milliseconds)
    {
        // The result of poll does not decide whether to read: the loop below runs after a timeout
        // too, so bytes already held above the socket are still delivered.
        pollfd pfd{m_pConnection->GetSocket(), POLLIN, 0};
        ::poll(&pfd, 1, milliseconds);
        std::string out;
        char buffer[65536];
        for (;;)
        {
            int n = m_pReader->Read(buffer, sizeof(buffer), false);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        // A socket that polls readable with nothing queued may be at its end, or the session may
        // just have consumed a record that carried no application data. The peek separates them:
        // recv gives 0 at the end and -1 when the socket is merely empty. When data came out in
        // this call, the end is left for a later one to notice.
        if ((pfd.revents & POLLIN) && m_pConnection->GetAvailableReadQueueLength() == 0 && out.empty())
        {
            char probe;
            if (::recv(m_pConnection->GetSocket(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                m_bEnded = true;
        }
        return out;
    }
    // Reads until the text holds `wanted` bytes or the time is up.
    std::string ReadAtLeast(size_t wanted, int milliseconds)
    {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        // Slices of 20 ms keep the deadline and the end of the stream checked. The result can be
        // longer than wanted, or shorter when time ran out or the peer closed.
        while (got.size() < wanted && std::chrono::steady_clock::now() < deadline && !m_bEnded)
            got += Pump(20);
        return got;
    }
    bool Ended() const { return m_bEnded; }

private:
    AutoDeleteThreadObjectImpl<CSocketConnection>* m_pConnection;
    AutoDeleteThreadObjectImpl<CStdSecureSession>* m_pSession;
    CBufferedConnectionReader* m_pReader;
    bool m_bEnded = false;
};

// A listening socket on 127.0.0.1 with a port of the system's choice.
class CListener
{
public:
    CListener()
    {
        m_iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_iFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_iFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_iFd, 64);
        // The address was bound with port 0, so the real number is known only after asking the
        // socket. Clients can connect from here on, before Accept is called, and wait in the
        // backlog.
        socklen_t len = sizeof(a);
        ::getsockname(m_iFd, reinterpret_cast<sockaddr*>(&a), &len);
        m_iPort = ntohs(a.sin_port);
    }
    ~CListener() { ::close(m_iFd); }
    int Port() const { return m_iPort; }
    // An accepted connection within the time, or -1.
    int Accept(int milliseconds)
    {
        pollfd pfd{m_iFd, POLLIN, 0};
        if (::poll(&pfd, 1, milliseconds) <= 0)
            return -1;
        return ::accept4(m_iFd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_iFd;
    int m_iPort;
};

// Connects to 127.0.0.1:port, retrying while nothing listens yet; -1 after the time.
inline int ConnectLoopback(int port, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Each attempt uses a fresh socket, because the state of one whose connect failed is not
        // dependable for another try.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// A peer program with its standard input and output (and error, merged) on pipes.
class CChildProcess
{
public:
    explicit CChildProcess(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        // Close-on-exec keeps these ends out of the started programs; the copies made by dup2 lack
        // the flag and survive. Without it a child would hold the write end of its own input, and
        // CloseInput would never give it an end of file.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_iPid = ::fork();
        if (m_iPid == 0)
        {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            // execvp needs an array ended by a null pointer, with the program name first, so argv
            // must not be empty. If the program cannot be started the child leaves with 127
            // through _exit, which skips the exit handlers and stdio buffers copied from the
            // parent.
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed its copy of the output's write end, so a read reports the end once
        // the child's side is gone.
        m_iIn = in[1];
        m_iOut = out[0];
    }
    ~CChildProcess()
    {
        // End of input comes first, then SIGTERM; waitpid collects the child so that no zombie
        // remains, and waits as long as the program takes to exit.
        CloseInput();
        if (m_iPid > 0)
        {
            ::kill(m_iPid, SIGTERM);
            int status;
            ::waitpid(m_iPid, &status, 0);
        }
        if (m_iOut >= 0)
            ::close(m_iOut);
    }
    void Write(const std::string& text)
    {
        if (m_iIn >= 0 && ::write(m_iIn, text.data(), text.size()) < 0)
            CloseInput();
    }
    void CloseInput()
    {
        if (m_iIn >= 0)
            ::close(m_iIn);
        m_iIn = -1;
    }
    // Output so far plus what arrives until it contains the text or the time is up.
    bool WaitFor(const std::string& text, int milliseconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        // The search covers everything since the start, so a text that arrived during an earlier
        // call matches at once, and one split across two reads is still found.
        while (m_sOutput.find(text) == std::string::npos)
        {
            // Computed anew each round: with 1000 ms allowed and 300 ms gone, poll gets 700.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                return false;
            pollfd pfd{m_iOut, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
                return false;
            char buffer[4096];
            ssize_t n = ::read(m_iOut, buffer, sizeof(buffer));
            if (n <= 0)
                return m_sOutput.find(text) != std::string::npos;
            m_sOutput.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // Grows only inside WaitFor; what the program prints in between stays in the pipe until the
    // next call reads it.
    const std::string& Output() const { return m_sOutput; }

private:
    pid_t m_iPid = -1;
    int m_iIn = -1;
    int m_iOut = -1;
    std::string m_sOutput;
};

} // namespace tlstest

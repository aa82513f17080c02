#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "Network/ConnectionInterfaces.h"

namespace tlstest
{

// An in-memory connection. What is sent goes to the peer's input (when there is a peer)
// and is kept in m_sSent; arriving bytes become readable as far as the visible limit lets.
class CMemoryConnection : public IInternetConnection, public IHalfClosable
{
public:
    CMemoryConnection() : m_pPeer(nullptr), m_uVisible(static_cast<size_t>(-1)), m_bOpen(true), m_iDisconnects(0),
                          m_iReconnects(0), m_iRefuseSends(0), m_bOutputShut(false) {}
    virtual ~CMemoryConnection() = default;

    void SetPeer(CMemoryConnection* peer) { m_pPeer = peer; }
    void Deliver(const std::string& bytes)
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_sInput += bytes;
    }
    // Only the first `count` bytes of the input so far (and not yet read) may be read.
    void SetVisible(size_t count)
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_uVisible = count;
    }
    std::string TakeSent()
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        std::string s;
        s.swap(m_sSent);
        return s;
    }
    std::string Sent()
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_sSent;
    }
    void RefuseNextSends(int count) { m_iRefuseSends = count; }
    // Back to the state of a new connection, peer kept.
    void Clear()
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_sInput.clear();
        m_uTaken = 0;
        m_sSent.clear();
        m_uVisible = static_cast<size_t>(-1);
        m_uRead = 0;
        m_bOpen = true;
        m_iDisconnects = 0;
        m_iReconnects = 0;
        m_iRefuseSends = 0;
        m_bOutputShut = false;
    }
    // The sending side ends at once: nothing is ever queued here.
    bool ShutdownOutput() override
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (!m_bOpen)
            return false;
        m_bOutputShut = true;
        return true;
    }
    bool IsOutputShut()
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_bOutputShut;
    }

    void Disconnect() override
    {
        m_bOpen = false;
        ++m_iDisconnects;
    }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        // The send lock keeps the order of the bytes; the peer's input is locked only with
        // this connection's own state released, so two threads sending both ways cannot
        // hold each other's lock.
        std::lock_guard<std::recursive_mutex> order(m_sendMutex);
        std::string bytes;
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            if (!m_bOpen || m_bOutputShut || length <= 0)
                return 0;
            if (m_iRefuseSends > 0)
            {
                --m_iRefuseSends;
                return 0;
            }
            bytes.assign(static_cast<const char*>(data), static_cast<size_t>(length));
            m_sSent += bytes;
        }
        if (m_pPeer)
            m_pPeer->Deliver(bytes);
        if (handler)
            handler->HandleTransportDone(data, length, length);
        return length;
    }
    int Receive(void* buffer, int size) override
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        size_t n = std::min<size_t>({static_cast<size_t>(size), m_sInput.size() - m_uTaken, m_uVisible - m_uRead});
        std::memcpy(buffer, m_sInput.data() + m_uTaken, n);
        // What was read is dropped only once all of it is: small reads do not move the rest.
        m_uTaken += n;
        if (m_uTaken == m_sInput.size())
        {
            m_sInput.clear();
            m_uTaken = 0;
        }
        m_uRead += n;
        return static_cast<int>(n);
    }
    EConnectionStatus GetConnectionStatus() override { return m_bOpen ? CS_CONNECTION_OPEN : CS_CONNECTION_CLOSED; }
    EReconnectResult Reconnect() override
    {
        ++m_iReconnects;
        return RR_SUCCESS;
    }
    EReadQueueStatus GetReadQueueStatus() override
    {
        return GetAvailableReadQueueLength() > 0 ? ERQS_NOT_EMPTY : ERQS_EMPTY;
    }
    int GetAvailableReadQueueLength() override
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return static_cast<int>(std::min(m_sInput.size() - m_uTaken, m_uVisible - m_uRead));
    }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    long long GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() const override { return "127.0.0.1"; }
    int GetLocalPort() const override { return 1; }
    void SetLocalAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return true; }
    bool HasTimePassedSincePeerNotification(long long) override { return false; }

    int Disconnects() const { return m_iDisconnects; }
    int Reconnects() const { return m_iReconnects; }
    // Every block is reported at once here; the requests are only counted.
    void RequestWriteReport() override { ++m_iWriteReportRequests; }
    int WriteReportRequests() const { return m_iWriteReportRequests; }

private:
    std::recursive_mutex m_sendMutex;
    std::recursive_mutex m_mutex;
    CMemoryConnection* m_pPeer;
    std::string m_sInput;
    size_t m_uTaken = 0;  // bytes at the front of m_sInput already read
    std::string m_sSent;
    size_t m_uVisible;
    size_t m_uRead = 0;
    bool m_bOpen;
    int m_iDisconnects;
    int m_iReconnects;
    int m_iRefuseSends;
    bool m_bOutputShut;
    std::atomic<int> m_iWriteReportRequests{0};
};

} // namespace tlstest

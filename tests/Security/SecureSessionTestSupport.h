#pragma once

// In-memory peers for the own secure session tests: a handler that records what a session
// writes and reports, and a pair of sessions wired to each other.

#include <deque>
#include <string>
#include <vector>

#include "Runtime/Sticky.h"
#include "Security/SecureSession.h"

namespace securetest
{

// Exposes the protected steps that tests drive directly.
class CTestSession : public SecureSession
{
public:
    using SecureSession::SetXKey;
};

typedef AutoDeleteThreadObjectImpl<CTestSession> CTestSessionImpl;

// Holds one reference on a new session for the life of the scope.
class CSessionHolder
{
public:
    CSessionHolder() : m_pSession(new CTestSessionImpl()) { m_pSession->AddRef(); }
    ~CSessionHolder() { m_pSession->Release(); }
    CSessionHolder(const CSessionHolder&) = delete;
    CSessionHolder& operator=(const CSessionHolder&) = delete;
    CTestSession* operator->() const { return m_pSession; }
    CTestSession* Get() const { return m_pSession; }

    // The current reference count (taken and given back).
    int References() const
    {
        int count = m_pSession->AddRef();
        m_pSession->Release();
        return count - 1;
    }

private:
    CTestSessionImpl* m_pSession;
};

struct SWritten
{
    std::string m_sBytes;
    bool m_bHandshake;
};

// Records everything; completes each taken packet at once unless told to hold completions or
// to refuse packets.
class CRecordingHandler : public ISecureSessionHandler
{
public:
    int WriteEncryptedBuffer(const void* data, unsigned int length, IDataTransportHandler* handler,
                             bool handshake) override
    {
        if (m_bRefuse)
            return 0;
        m_vWritten.push_back({std::string(static_cast<const char*>(data), length), handshake});
        m_dqUnsent.push_back(m_vWritten.back().m_sBytes);
        if (m_bHoldCompletions)
            m_vHeld.push_back(handler);
        else
            handler->HandleTransportDone(data, static_cast<int>(length), 0);
        return static_cast<int>(length);
    }
    void WriteDecryptedBuffer(const void* data, unsigned int length) override
    {
        m_vDecrypted.push_back(std::string(static_cast<const char*>(data), length));
    }
    void SecureSessionReportMessage(const wchar_t* text) override { m_vMessages.push_back(text); }
    void SecureSessionReportError(const wchar_t* text) override { m_vErrors.push_back(text); }

    void CompleteHeld()
    {
        std::vector<IDataTransportHandler*> held;
        held.swap(m_vHeld);
        for (IDataTransportHandler* handler : held)
            handler->HandleTransportDone(nullptr, 0, 0);
    }

    bool m_bRefuse = false;
    bool m_bHoldCompletions = false;
    std::vector<SWritten> m_vWritten;
    std::deque<std::string> m_dqUnsent;   // written and not yet given to the peer
    std::vector<std::string> m_vDecrypted;
    std::vector<std::wstring> m_vMessages;
    std::vector<std::wstring> m_vErrors;
    std::vector<IDataTransportHandler*> m_vHeld;
};

// A client and a server session joined through recording handlers.
class CSessionPair
{
public:
    CSessionPair()
    {
        m_shClient->SetHandler(&m_rhClient);
        m_shServer->SetHandler(&m_rhServer);
    }
    ~CSessionPair()
    {
        m_shClient->SetHandler(nullptr);
        m_shServer->SetHandler(nullptr);
    }

    // Hands every packet written so far to the other side until nothing moves.
    void Pump()
    {
        while (!m_rhClient.m_dqUnsent.empty() || !m_rhServer.m_dqUnsent.empty())
        {
            Move(m_rhClient, m_shServer.Get());
            Move(m_rhServer, m_shClient.Get());
        }
    }

    // Client sends a first block and both sides run the handshake to its end.
    void Establish(const std::string& first = "hello")
    {
        m_shClient->SendSecurePacket(first.data(), static_cast<unsigned int>(first.size()), nullptr);
        Pump();
    }

    static void Move(CRecordingHandler& from, SecureSession* to)
    {
        while (!from.m_dqUnsent.empty())
        {
            std::string packet = from.m_dqUnsent.front();
            from.m_dqUnsent.pop_front();
            to->ReceiveSecurePacket(packet.data(), static_cast<unsigned int>(packet.size()));
        }
    }

    CSessionHolder m_shClient;
    CSessionHolder m_shServer;
    CRecordingHandler m_rhClient;
    CRecordingHandler m_rhServer;
};

// A packet of the own secure session with the given type and payload.
inline std::string MakePacket(int type, const std::string& payload, int version = 1)
{
    std::string packet(16, '\0');
    unsigned int length = static_cast<unsigned int>(payload.size() + 17);
    packet[0] = static_cast<char>(0xCE);
    packet[1] = static_cast<char>(0xED);
    packet[2] = static_cast<char>(version);
    packet[3] = static_cast<char>(length >> 24);
    packet[4] = static_cast<char>(length >> 16);
    packet[5] = static_cast<char>(length >> 8);
    packet[6] = static_cast<char>(length);
    packet[14] = static_cast<char>(type >> 8);
    packet[15] = static_cast<char>(type);
    return packet + payload + std::string(1, '\0');
}

inline unsigned int Field(const std::string& packet, size_t offset, size_t width)
{
    unsigned int value = 0;
    for (size_t i = 0; i < width; ++i)
        value = (value << 8) | static_cast<unsigned char>(packet[offset + i]);
    return value;
}

} // namespace securetest

#pragma once

// A connection wrapped in the own secure session. To its user it is a plain connection of
// decoded bytes; underneath it reads whole packets from the wrapped connection through that
// connection's buffered reader, hands them to its session, and writes the packets the session
// builds to the wrapped connection. Reads never wait: a packet that arrived in part stays in
// the fetch buffer until the rest comes. Packets are processed only when the user asks for
// the read status, the available length or data.
//
// Created as AutoDeleteThreadObjectImpl<CSecureInternetConnection>. The session's protocol is
// obfuscation, not protection (see SecureSession).

#include <atomic>
#include <cstdint>

#include "Runtime/LoggerInterfaces.h"
#include "Network/BufferedConnectionReader.h"
#include "Network/ConnectionInterfaces.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutualExclusion.h"
#include "Security/SecureSession.h"
#include "Security/SecureSessionHandler.h"

class CSecureInternetConnection : public IInternetConnection, public ISecureSessionHandler
{
public:
    enum
    {
        BUFFER_SIZE = 131072,
        HEADER_SIZE = 8
    };

    CSecureInternetConnection();

    CSecureInternetConnection(const CSecureInternetConnection&) = delete;
    CSecureInternetConnection& operator=(const CSecureInternetConnection&) = delete;

    // The wrapped connection and the reader over it; neither is owned.
    void SetWrappedConnection(IInternetConnection* connection, CBufferedConnectionReader* reader);
    // Not owned; may be null. Also the session's logger.
    void SetLogger(IXMLLogger* logger);
    // A new handshake: the session reset, buffers emptied, the error state left.
    void Reset();

    // IDisconnectable, ILink
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;

    // IConnection. Send: the block's length when the session took it (sent, or stored until
    // the handshake ends; the handler then hears of it at once with result 0), 0 when the
    // handshake is not finished and no more blocks can be stored (try again later), -1 in the
    // error state, when the session refused the block, or when the wrapped connection did not
    // take the packet.
    int Send(const void* data, int length, IDataTransportHandler* handler) override;
    int Receive(void* buffer, int size) override;
    EConnectionStatus GetConnectionStatus() override;
    EReconnectResult Reconnect() override;
    EReadQueueStatus GetReadQueueStatus() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    long long GetOutputQueueDelayTime() override;

    // IInternetConnection
    const char* GetLocalAddress() const override;
    int GetLocalPort() const override;
    void SetLocalAddress(const char* address) override;
    void SetInterfaceName(const wchar_t* name) override;
    bool Connect(const char* host, bool allowResolution, int port, IConnectionProtocolManagement* receiver) override;
    bool HasTimePassedSincePeerNotification(long long microseconds) override;

    // ISecureSessionHandler
    int WriteEncryptedBuffer(const void* data, unsigned int length, IDataTransportHandler* handler,
                             bool handshake) override;
    void WriteDecryptedBuffer(const void* data, unsigned int length) override;
    void SecureSessionReportMessage(const wchar_t* text) override;
    void SecureSessionReportError(const wchar_t* text) override;

    bool IsInErrorState() const { return m_bError.load(); }

protected:
    virtual ~CSecureInternetConnection();

    // True when a whole packet is in the fetch buffer.
    bool FetchEncodedPacket();
    // Hands the next whole packet, if any, to the session; false when none was processed.
    bool ProcessNextSecurePacket();

private:
    // Processes packets until decoded bytes are waiting or no whole packet is there, so that
    // a content packet that came right behind a handshake packet is not left unread.
    void ProcessPackets();
    // Under the lock: a Reset on another thread (Disconnect, Reconnect) clears both counts.
    std::uint32_t Undelivered();

    CBufferedConnectionReader* m_pbcrInnerReader;
    CMemBlockPtr m_mbpDecrypted;
    CMemBlockPtr m_mbpFetch;
    std::uint32_t m_uiDecryptedLength;
    std::uint32_t m_uiReadPosition;
    std::uint32_t m_uiFetchedCount;
    std::uint32_t m_uiExpectedCount;
    int m_iLastWriteResult;
    IInternetConnection* m_piicPlainConnection;
    SecureSession* m_pssSession;
    std::atomic<bool> m_bError;
    IXMLLogger* m_pxlLogger;
    CMutualExclusion m_meExclusion;
};

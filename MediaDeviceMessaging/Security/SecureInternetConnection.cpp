/*
 * Turns a packet stream on a wrapped connection into a plain byte stream and back. On the way in,
 * FetchEncodedPacket gathers one packet, ProcessNextSecurePacket gives it to the session, and the
 * session delivers decoded bytes through WriteDecryptedBuffer for Receive to copy out. On the way
 * out, Send passes a block to the session, whose packets reach the wrapped connection through
 * WriteEncryptedBuffer. The mutex guards the session calls and the decoded counts, and the error
 * flag stops traffic until Reset clears it. SetWrappedConnection must come before any traffic.
 */
#include "Security/SecureInternetConnection.h"

#include <cstring>

#include "Data/XMLLogMessage.h"
#include "Runtime/BytePacking.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Security/SecurePacket.h"

namespace
{
const unsigned long kWaitForever = 0xFFFFFFFFUL;
}

CSecureInternetConnection::CSecureInternetConnection()
    : m_pbcrInnerReader(nullptr),
      m_mbpDecrypted(BUFFER_SIZE),
      m_mbpFetch(BUFFER_SIZE),
      m_uiDecryptedLength(0),
      m_uiReadPosition(0),
      m_uiFetchedCount(0),
      m_uiExpectedCount(HEADER_SIZE),
      m_iLastWriteResult(0),
      m_piicPlainConnection(nullptr),
      m_pssSession(new AutoDeleteThreadObjectImpl<SecureSession>()),
      m_bError(false),
      m_pxlLogger(nullptr)
{
    // The session is reference counted; this reference is given back in the destructor, and the
    // session may live on until its last packet completes.
    m_pssSession->AddRef();
    m_pssSession->SetHandler(this);
}

CSecureInternetConnection::~CSecureInternetConnection()
{
    // Completions of packets still on their way only release the session from now on.
    m_pssSession->SetHandler(nullptr);
    // The logger is not owned, so a session that outlives this object must not keep the pointer.
    m_pssSession->SetLogger(nullptr);
    m_pssSession->Release();
}

void CSecureInternetConnection::SetWrappedConnection(IInternetConnection* connection,
                                                     CBufferedConnectionReader* reader)
{
    m_piicPlainConnection = connection;
    m_pbcrInnerReader = reader;
}

void CSecureInternetConnection::SetLogger(IXMLLogger* logger)
{
    m_pxlLogger = logger;
    m_pssSession->SetLogger(logger);
}

void CSecureInternetConnection::Reset()
{
    // Session and counts are cleared under one lock, because a half-fetched packet or undelivered
    // bytes of the old session mean nothing to the new handshake. The expected count may be 0
    // here, as FetchEncodedPacket sets it to HEADER_SIZE whenever nothing has been fetched.
    CMutexProtection lock(m_meExclusion, kWaitForever);
    m_pssSession->Reset();
    m_uiDecryptedLength = 0;
    m_uiReadPosition = 0;
    m_uiFetchedCount = 0;
    m_uiExpectedCount = 0;
    m_iLastWriteResult = 0;
    m_bError = false;
}

// Works in two stages that share the loop: first the 8 bytes that contain the length field, then
// the rest of the packet. For a 10-byte payload the length is 27, so 8 bytes are read, the
// expected count becomes 27 and 19 more follow. When bytes run short it returns false and keeps
// both counts, so the next call resumes at the same place.
bool CSecureInternetConnection::FetchEncodedPacket()
{
    CFunctionSwitch fs("SIC::FEP");
    if (m_bError.load() || m_pbcrInnerReader == nullptr || m_mbpFetch.GetData() == nullptr)
        return false;
    if (m_uiFetchedCount == 0)
        m_uiExpectedCount = HEADER_SIZE;
    unsigned char* fetch = m_mbpFetch.GetData();
    while (m_uiFetchedCount < m_uiExpectedCount)
    {
        if (m_pbcrInnerReader->GetReadQueueStatus() != IConnection::ERQS_NOT_EMPTY)
            return false;
        int got = m_pbcrInnerReader->Read(fetch + m_uiFetchedCount,
                                          static_cast<int>(m_uiExpectedCount - m_uiFetchedCount), false);
        if (got < 0)
        {
            SecureSessionReportError(L"Fetch failed");
            return false;
        }
        m_uiFetchedCount += static_cast<std::uint32_t>(got);
        if (m_uiFetchedCount < m_uiExpectedCount)
            return false;
        // True once per packet: an accepted length is at least 17, so a completed packet cannot
        // end at 8 bytes again.
        if (m_uiFetchedCount == HEADER_SIZE)
        {
            std::uint32_t length = mu::FourBytesToIntBE(fetch + SecurePacket::OFFSET_LENGTH);
            // The length is the peer's own figure and bounds all further writes into the fetch
            // buffer; a packet of exactly BUFFER_SIZE still fits.
            if (length > BUFFER_SIZE)
            {
                SecureSessionReportError(L"Fetch buffer overflow");
                return false;
            }
            if (length < SecurePacket::OVERHEAD)
            {
                SecureSessionReportError(L"Fetch buffer underflow");
                return false;
            }
            m_uiExpectedCount = length;
        }
    }
    return true;
}

bool CSecureInternetConnection::ProcessNextSecurePacket()
{
    // A newly decoded packet replaces the decrypted buffer, so none is processed while earlier
    // bytes wait for Receive.
    if (Undelivered() > 0 || !FetchEncodedPacket())
        return false;
    CMutexProtection lock(m_meExclusion, kWaitForever);
    m_pssSession->ReceiveSecurePacket(m_mbpFetch.GetData(), m_uiFetchedCount);
    // The packet is used up; a count of 0 makes the next fetch begin with a header.
    m_uiFetchedCount = 0;
    return true;
}

void CSecureInternetConnection::ProcessPackets()
{
    while (Undelivered() == 0 && ProcessNextSecurePacket())
    {
    }
}

IConnection::EReadQueueStatus CSecureInternetConnection::GetReadQueueStatus()
{
    if (m_bError.load())
        return ERQS_ERROR;
    ProcessPackets();
    if (Undelivered() > 0)
        return ERQS_NOT_EMPTY;
    // Processing may have set the error just now, so the test at entry is not enough.
    if (m_bError.load())
        return ERQS_ERROR;
    if (m_pbcrInnerReader == nullptr)
        return ERQS_ERROR;
    EReadQueueStatus status = m_pbcrInnerReader->GetReadQueueStatus();
    // Encoded bytes waiting are not readable bytes yet.
    return status == ERQS_NOT_EMPTY ? ERQS_EMPTY : status;
}

int CSecureInternetConnection::GetAvailableReadQueueLength()
{
    if (m_bError.load())
        return 0;
    if (Undelivered() > 0)
        return static_cast<int>(Undelivered());
    // With no encoded bytes waiting, no further packet can be completed, so processing is skipped.
    if (m_pbcrInnerReader == nullptr || m_pbcrInnerReader->GetAvailableReadQueueLength() == 0)
        return 0;
    ProcessPackets();
    return static_cast<int>(Undelivered());
}

std::uint32_t CSecureInternetConnection::Undelivered()
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    return m_uiDecryptedLength - m_uiReadPosition;
}

int CSecureInternetConnection::Receive(void* buffer, int size)
{
    CFunctionSwitch fs("SIC::Receive");
    ProcessPackets();
    CMutexProtection lock(m_meExclusion, kWaitForever);
    std::uint32_t undelivered = m_uiDecryptedLength - m_uiReadPosition;
    if (undelivered == 0 || size <= 0 || buffer == nullptr)
        return 0;
    // Copies what is there, up to the caller's size. With 100 decoded bytes and a size of 60, this
    // call returns 60 and the next returns 40, after which both counts go back to 0 and another
    // packet can be processed.
    std::uint32_t count = undelivered < static_cast<std::uint32_t>(size) ? undelivered : static_cast<std::uint32_t>(size);
    std::memcpy(buffer, m_mbpDecrypted.GetData() + m_uiReadPosition, count);
    m_uiReadPosition += count;
    if (m_uiReadPosition >= m_uiDecryptedLength)
    {
        m_uiDecryptedLength = 0;
        m_uiReadPosition = 0;
    }
    return static_cast<int>(count);
}

int CSecureInternetConnection::Send(const void* data, int length, IDataTransportHandler* handler)
{
    CFunctionSwitch fs("SIC::Send");
    if (m_bError.load() || length < 0 || (data == nullptr && length > 0))
        return -1;
    CMutexProtection lock(m_meExclusion, kWaitForever);
    // WriteEncryptedBuffer records the outcome of a packet write here. Clearing it first keeps an
    // old failure from spoiling this block, and a block that is only stored leaves it at 0, which
    // counts as accepted.
    m_iLastWriteResult = 0;
    SecureSession::ESendResult sent = m_pssSession->SendSecurePacket(data, static_cast<unsigned int>(length), nullptr);
    int result = -1;
    if (sent == SecureSession::SSR_NO_ROOM)
        result = 0;
    else if (sent == SecureSession::SSR_ACCEPTED && m_iLastWriteResult >= 0)
        result = length;
    // Released first so that the handler's code does not run under this lock.
    lock.Unlock();
    // The bytes are in a packet or a stored block now.
    if (result == length && handler != nullptr)
        handler->HandleTransportDone(data, length, 0);
    return result;
}

int CSecureInternetConnection::WriteEncryptedBuffer(const void* data, unsigned int length,
                                                    IDataTransportHandler* handler, bool handshake)
{
    int taken = m_piicPlainConnection != nullptr
                    ? m_piicPlainConnection->Send(data, static_cast<int>(length), handler)
                    : 0;
    // A packet taken in part counts as failed: if 40 of 57 bytes are taken, -1 is recorded for
    // Send while 40 is returned to the session.
    m_iLastWriteResult = taken == static_cast<int>(length) ? taken : -1;
    // A handshake packet or a block stored during the handshake that cannot go leaves the
    // session stuck or loses data reported as sent: the connection is broken.
    if (m_iLastWriteResult < 0 && handshake)
        SecureSessionReportError(L"Secure handshake packet not written");
    return taken;
}

// Replaces the buffer content instead of appending, which relies on ProcessNextSecurePacket
// holding packets back until the earlier bytes are read. Length 0 leaves nothing to deliver.
void CSecureInternetConnection::WriteDecryptedBuffer(const void* data, unsigned int length)
{
    if (length > m_mbpDecrypted.GetSize())
    {
        SecureSessionReportError(L"Decrypted buffer overflow");
        return;
    }
    if (length > 0)
        std::memcpy(m_mbpDecrypted.GetData(), data, length);
    m_uiDecryptedLength = length;
    m_uiReadPosition = 0;
}

void CSecureInternetConnection::SecureSessionReportMessage(const wchar_t* text)
{
    CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_STATUS, text);
}

void CSecureInternetConnection::SecureSessionReportError(const wchar_t* text)
{
    // Stays set until Reset. Meanwhile Send answers -1, the read status is an error and no packet
    // is fetched. The flag is atomic because those methods test it without the lock.
    m_bError = true;
    CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_ERROR, text);
}

void CSecureInternetConnection::Disconnect()
{
    Reset();
    if (m_piicPlainConnection != nullptr)
        m_piicPlainConnection->Disconnect();
}

// Without a wrapped connection, this and the other forwarding methods below answer with a neutral
// value, such as 0, a closed status or an empty text.
int CSecureInternetConnection::GetCurrentWriteQueueLength()
{
    return m_piicPlainConnection != nullptr ? m_piicPlainConnection->GetCurrentWriteQueueLength() : 0;
}

IConnection::EConnectionStatus CSecureInternetConnection::GetConnectionStatus()
{
    return m_piicPlainConnection != nullptr ? m_piicPlainConnection->GetConnectionStatus() : CS_CONNECTION_CLOSED;
}

IConnection::EReconnectResult CSecureInternetConnection::Reconnect()
{
    Reset();
    return m_piicPlainConnection != nullptr ? m_piicPlainConnection->Reconnect() : RR_NOT_POSSIBLE;
}

int CSecureInternetConnection::GetAvailableWriteQueueLength()
{
    if (m_bError.load() || m_piicPlainConnection == nullptr)
        return 0;
    CMutexProtection lock(m_meExclusion, kWaitForever);
    // Blocks stored during the handshake must go out first, so no room is reported while any
    // remain and the caller holds back new data.
    if (m_pssSession->GetStoredPacketsCount() > 0)
        return 0;
    lock.Unlock();
    return m_piicPlainConnection->GetAvailableWriteQueueLength();
}

int CSecureInternetConnection::GetMaxWriteQueueLength()
{
    return m_piicPlainConnection != nullptr ? m_piicPlainConnection->GetMaxWriteQueueLength() : 0;
}

long long CSecureInternetConnection::GetOutputQueueDelayTime()
{
    return m_piicPlainConnection != nullptr ? m_piicPlainConnection->GetOutputQueueDelayTime() : 0;
}

const char* CSecureInternetConnection::GetLocalAddress() const
{
    return m_piicPlainConnection != nullptr ? m_piicPlainConnection->GetLocalAddress() : "";
}

int CSecureInternetConnection::GetLocalPort() const
{
    return m_piicPlainConnection != nullptr ? m_piicPlainConnection->GetLocalPort() : 0;
}

void CSecureInternetConnection::SetLocalAddress(const char* address)
{
    if (m_piicPlainConnection != nullptr)
        m_piicPlainConnection->SetLocalAddress(address);
}

void CSecureInternetConnection::SetInterfaceName(const wchar_t* name)
{
    if (m_piicPlainConnection != nullptr)
        m_piicPlainConnection->SetInterfaceName(name);
}

bool CSecureInternetConnection::Connect(const char* host, bool allowResolution, int port,
                                        IConnectionProtocolManagement* receiver)
{
    // Comes before the wrapped connection starts, so that the new peer meets a fresh handshake and
    // no bytes or error of the previous connection carry over.
    Reset();
    return m_piicPlainConnection != nullptr && m_piicPlainConnection->Connect(host, allowResolution, port, receiver);
}

bool CSecureInternetConnection::HasTimePassedSincePeerNotification(long long microseconds)
{
    return m_piicPlainConnection != nullptr && m_piicPlainConnection->HasTimePassedSincePeerNotification(microseconds);
}

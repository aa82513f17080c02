/*
 * Turns the inner connection's byte stream into typed records and back, protecting them once keys
 * are in force. Read is a state machine that keeps partial headers and bodies between calls, then
 * decrypts, checks and dispatches each whole record; application data gathers in a plaintext
 * buffer that Receive empties. Outgoing data is split into records, and each gets a MAC and
 * padding before it is encrypted. Cipher state and sequence numbers advance record by record in
 * each direction, so order matters throughout. m_meSession guards the move from queued to direct
 * sending, and m_meWrite keeps writers apart.
 */
#include "Security/StdSecureSession.h"

#include <cstring>

#include "Runtime/LoggerInterfaces.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Security/StdSecureSessionInternals.h"
#include "Security/TLSRecordMAC.h"

// The record layer of CStdSecureSession: the connection operations, the record reader and
// the record writer.

using namespace mu::stdsecuresession;

// ---- Connection operations ----

void CStdSecureSession::Disconnect()
{
    Log(IBaseLogger::SEV_WARNING, L"Disconnecting secure session.");
    SendCloseNotify();
    if (m_piicInnerConnection)
        m_piicInnerConnection->Disconnect();
}

int CStdSecureSession::GetCurrentWriteQueueLength()
{
    return m_piicInnerConnection ? m_piicInnerConnection->GetCurrentWriteQueueLength() : 0;
}

int CStdSecureSession::Send(const void* data, int length, IDataTransportHandler* handler)
{
    CMutexProtection lock(m_meSession, WAIT_FOREVER);
    // Until the handshake is done, data is only queued in m_mbpPendingOutput and CompleteHandshake
    // sends it later, without the handler. The lock keeps that switch from falling between the
    // state test and the write to the queue.
    switch (m_iSessionState)
    {
    case SS_IDLE:
        if (!m_bServerRole)
        {
            // Leaving SS_IDLE here means that only the first Send of a client starts the
            // handshake, even one of length 0; later ones just queue.
            m_iSessionState = SS_HANDSHAKING;
            SendClientHello();
        }
        return length > 0 ? m_mbpPendingOutput.Write(data, length) : 0;
    case SS_HANDSHAKING:
        return length > 0 ? m_mbpPendingOutput.Write(data, length) : 0;
    case SS_ESTABLISHED:
        return EncodeAndSendContent(TLS_CT_APPLICATION_DATA, length, data, handler) ? length : 0;
    default:
        return 0;
    }
}

int CStdSecureSession::Receive(void* buffer, int size)
{
    // Done before size is looked at, so a call with no room in its buffer still moves handshake
    // and alert records along.
    if (m_iPlaintextWaiting == 0)
        Read();
    if (size <= 0 || m_iPlaintextWaiting == 0)
        return 0;
    int n = size < m_iPlaintextWaiting ? size : m_iPlaintextWaiting;
    std::memcpy(buffer, m_mbpPlaintextInput.GetData() + m_iPlaintextOffset, static_cast<size_t>(n));
    m_iPlaintextOffset += n;
    m_iPlaintextWaiting -= n;
    if (m_iPlaintextWaiting == 0)
        m_iPlaintextOffset = 0;
    return n;
}

IConnection::EConnectionStatus CStdSecureSession::GetConnectionStatus()
{
    if (!m_bConnectionUsable || !m_piicInnerConnection)
        return CS_CONNECTION_CLOSED;
    return m_piicInnerConnection->GetConnectionStatus();
}

IConnection::EReconnectResult CStdSecureSession::Reconnect()
{
    Reset();
    return m_piicInnerConnection ? m_piicInnerConnection->Reconnect() : RR_NOT_POSSIBLE;
}

IConnection::EReadQueueStatus CStdSecureSession::GetReadQueueStatus()
{
    if (m_iPlaintextWaiting > 0)
        return ERQS_NOT_EMPTY;
    if (!m_pbcrInnerReader)
        return ERQS_ERROR;
    // Bytes waiting in the inner reader may be a handshake record, an alert or just part of a
    // record. They are consumed until plaintext comes out or the inner reader no longer reports
    // data. A Read that takes nothing although data was reported means the reader cannot go on,
    // and counting that as an error also ends the loop.
    for (;;)
    {
        EReadQueueStatus status = m_pbcrInnerReader->GetReadQueueStatus();
        if (status != ERQS_NOT_EMPTY)
            return status;
        if (Read() == 0)
            return ERQS_ERROR;
        if (m_iPlaintextWaiting > 0)
            return ERQS_NOT_EMPTY;
    }
}

int CStdSecureSession::GetAvailableReadQueueLength()
{
    if (m_iPlaintextWaiting == 0)
        Read();
    return m_iPlaintextWaiting;
}

int CStdSecureSession::GetAvailableWriteQueueLength()
{
    if (!m_bHandshakeComplete || !m_piicInnerConnection)
        return 0;
    int available = m_piicInnerConnection->GetAvailableWriteQueueLength();
    if (available <= 0)
        return available;
    // Keeps back 21 bytes for the MAC and the padding length byte: 1000 becomes 979, and 21 or
    // less becomes 0.
    available -= MAC_SIZE + 1;
    return available > 0 ? available : 0;
}

int CStdSecureSession::GetMaxWriteQueueLength()
{
    return m_piicInnerConnection ? m_piicInnerConnection->GetMaxWriteQueueLength() : 0;
}

long long CStdSecureSession::GetOutputQueueDelayTime()
{
    return m_piicInnerConnection ? m_piicInnerConnection->GetOutputQueueDelayTime() : 0;
}

const char* CStdSecureSession::GetLocalAddress() const
{
    return m_piicInnerConnection->GetLocalAddress();
}

int CStdSecureSession::GetLocalPort() const
{
    return m_piicInnerConnection->GetLocalPort();
}

void CStdSecureSession::SetLocalAddress(const char* address)
{
    m_piicInnerConnection->SetLocalAddress(address);
}

void CStdSecureSession::SetInterfaceName(const wchar_t* name)
{
    m_piicInnerConnection->SetInterfaceName(name);
}

bool CStdSecureSession::Connect(const char* host, bool allowResolution, int port,
                                IConnectionProtocolManagement* receiver)
{
    Reset();
    SetPeerHostName(host);
    return m_piicInnerConnection ? m_piicInnerConnection->Connect(host, allowResolution, port, receiver) : false;
}

bool CStdSecureSession::HasTimePassedSincePeerNotification(long long microseconds)
{
    return m_piicInnerConnection->HasTimePassedSincePeerNotification(microseconds);
}

// ---- Record reader ----

namespace
{
// Room for `size` bytes. The block grows without keeping the bytes it held, which each record
// overwrites; false, and the block empty, when there is no memory.
bool MakeRoom(CMemBlockPtr& block, unsigned int size)
{
    return block.GetSize() >= size || block.Create(size);
}
} // namespace

int CStdSecureSession::Read()
{
    // Counts bytes taken from the inner reader, not plaintext. A handshake record therefore counts
    // as progress, which GetReadQueueStatus relies on.
    int taken = 0;
    if (!m_pbcrInnerReader)
        return 0;
    // Each step reads what the reader holds or the connection has, and a read of nothing ends
    // the loop: the connection is asked how much it has only when the reader holds nothing.
    for (;;)
    {
        if (m_iReaderState == RS_STOPPED)
            return taken;
        if (m_iReaderState == RS_HEADER)
        {
            // A header may arrive in pieces. If 3 bytes come first, m_iRecordProgress stays at 3,
            // even across calls, and the next read asks for the other 2 at offset 3.
            int n = m_pbcrInnerReader->Read(m_ucRecordHeader + m_iRecordProgress,
                                            RECORD_HEADER_SIZE - m_iRecordProgress, false);
            if (n <= 0)
                break;
            taken += n;
            m_iRecordProgress += n;
            if (m_iRecordProgress < RECORD_HEADER_SIZE)
            {
                if (WillLog(IBaseLogger::SEV_STATUS))
                {
                    CXMLLogMessage record(L"Secure static record partial read");
                    record.AddParameter(L"Read-Size", m_iRecordProgress);
                    record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
                }
                continue;
            }
            m_ucContentType = m_ucRecordHeader[0];
            m_ucVersionMajor = m_ucRecordHeader[1];
            m_ucVersionMinor = m_ucRecordHeader[2];
            // The length is big-endian: bytes 0x01 and 0x2C give 300. Two bytes cannot exceed
            // 65535, which bounds the buffer a peer can make this side allocate.
            m_usRecordLength = static_cast<std::uint16_t>((m_ucRecordHeader[3] << 8) | m_ucRecordHeader[4]);
            if (!MakeRoom(m_mbpRecordBody, m_usRecordLength))
            {
                m_iSessionState = SS_FAILED;
                Log(IBaseLogger::SEV_ERROR, L"No memory for a TLS record");
                m_iReaderState = RS_STOPPED;
                m_iRecordProgress = 0;
                break;
            }
            // The same counter serves header and body, so it has to return to 0 before the body is
            // read.
            m_iRecordProgress = 0;
            m_iReaderState = RS_BODY;
            // A record of length 0 is complete now: handled below without waiting for input.
        }
        if (m_iReaderState != RS_BODY)
            continue;
        if (m_iRecordProgress < m_usRecordLength)
        {
            int n = m_pbcrInnerReader->Read(m_mbpRecordBody.GetData() + m_iRecordProgress,
                                            m_usRecordLength - m_iRecordProgress, false);
            if (n <= 0)
                break;
            taken += n;
            m_iRecordProgress += n;
            if (m_iRecordProgress < m_usRecordLength)
                continue;
        }
        // Handlers see a record only through this pointer and length. For a plain record they
        // refer to the body as received; DecryptCompleteTLSRecord redirects them to the decrypted
        // content with MAC and padding cut off.
        m_pucCurrentRecord = m_mbpRecordBody.GetData();
        m_iCurrentRecordLength = m_usRecordLength;
        if (m_bPeerCipherChanged && !DecryptCompleteTLSRecord())
        {
            m_iSessionState = SS_FAILED;
            Log(IBaseLogger::SEV_ERROR, L"Failed to decrypt TLS record");
            m_iReaderState = RS_STOPPED;
            m_iRecordProgress = 0;
            m_pucCurrentRecord = m_ucRecordHeader;
            m_iCurrentRecordLength = 0;
            break;
        }
        bool handled = HandleCompleteTLSRecord();
        if (handled)
            m_iReaderState = RS_HEADER;
        else
        {
            m_iReaderState = RS_STOPPED;
            m_iSessionState = SS_FAILED;
        }
        // Pointed away from the body and decryption buffers, which may be reallocated for the next
        // record, so no stale pointer is left between records.
        m_pucCurrentRecord = m_ucRecordHeader;
        m_iCurrentRecordLength = 0;
        m_iRecordProgress = 0;
        if (!handled)
            break;
    }
    return taken;
}

bool CStdSecureSession::HandleCompleteTLSRecord()
{
    switch (m_ucContentType)
    {
    case TLS_CT_CHANGE_CIPHER_SPEC:
        // The result is true even when the change is refused for lack of keys. Later records are
        // then still read as plain, and the application data case below turns them away.
        HandleChangeCipherSpecRecord();
        return true;
    case TLS_CT_ALERT:
        // After decryption this is the content length, so the test holds for plain and protected
        // alerts alike. An alert split over records, or two in one record, is refused.
        if (m_iCurrentRecordLength != 2)
        {
            if (WillLog(IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage record(L"Invalid alert record length");
                record.AddParameter(L"Length", m_iCurrentRecordLength);
                record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
            }
            SendAlert(TLS_AL_FATAL, TLS_AD_UNEXPECTED_MESSAGE);
            return false;
        }
        HandleAlertRecord();
        return true;
    case TLS_CT_HANDSHAKE:
        return HandleHandshakeRecord();
    case TLS_CT_APPLICATION_DATA:
        // Only protected records of a finished handshake carry application data.
        if (!m_bHandshakeComplete || !m_bPeerCipherChanged)
        {
            Log(IBaseLogger::SEV_ERROR, L"Application data before the handshake completed");
            SendAlert(TLS_AL_FATAL, TLS_AD_UNEXPECTED_MESSAGE);
            return false;
        }
        HandleApplicationRecord();
        return true;
    default:
        if (WillLog(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Unknown TLS content type");
            record.AddParameter(L"Type", static_cast<int>(m_ucContentType));
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        SendAlert(TLS_AL_FATAL, TLS_AD_UNEXPECTED_MESSAGE);
        return false;
    }
}

void CStdSecureSession::HandleChangeCipherSpecRecord()
{
    // Received records are decrypted from here on: only with keys in place.
    if (m_bPreMasterSecretPresent && m_pbeReadEncoder && m_iKeyBlockLength > 0)
    {
        m_bPeerCipherChanged = true;
        Log(IBaseLogger::SEV_STATUS, L"Peer Changing Cipher");
    }
    else
        Log(IBaseLogger::SEV_ERROR, L"Peer changing cipher without pre-master-secret");
}

void CStdSecureSession::HandleApplicationRecord()
{
    const int length = m_iCurrentRecordLength;
    if (length <= 0)
        return;
    // New data goes behind what is still waiting, as one Read may deliver several records. From an
    // empty buffer, a record of 100 bytes needs 100; one of 50 after it lands at offset 100 and
    // needs 150.
    const unsigned int end = static_cast<unsigned int>(m_iPlaintextOffset + m_iPlaintextWaiting + length);
    unsigned char* data = m_mbpPlaintextInput.ResizeIfNeeded(end);
    if (!data)
        return;
    std::memcpy(data + m_iPlaintextOffset + m_iPlaintextWaiting, m_pucCurrentRecord, static_cast<size_t>(length));
    m_iPlaintextWaiting += length;
}

void CStdSecureSession::HandleAlertRecord()
{
    // The dispatch lets through records of exactly two bytes only.
    const int level = m_pucCurrentRecord[0];
    const int description = m_pucCurrentRecord[1];
    if (WillLog(IBaseLogger::SEV_ERROR))
    {
        CXMLLogMessage record(L"Received alert");
        record.AddParameter(L"Type", level);
        record.AddParameter(L"Description", description);
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
    // A close notify is answered with this side's own, and the flag in SendCloseNotify stops the
    // two sides from answering each other without end. Other warnings are only logged.
    if (level == TLS_AL_FATAL)
        HandleConnectionFatalError();
    else if (description == TLS_AD_CLOSE_NOTIFY)
        SendCloseNotify();
}

namespace
{
// 0xFF..FF when a < b, else 0, without a branch.
inline unsigned int LessMask(unsigned int a, unsigned int b)
{
    // Relies on unsigned wraparound and holds while both values are below 2^31, as record lengths
    // are. For 3 and 5 the difference is 0xFFFFFFFE, whose top bit gives 0xFFFFFFFF; for 5 and 3
    // it is 2, which gives 0.
    return 0u - ((a - b) >> 31 & 1u);
}

// SHA-1 compression runs of a message of the given length (its padding included).
inline int SHA1Blocks(int length)
{
    // Padding adds one marker byte and an 8-byte length. So 55 bytes still fit one block, 63 / 64
    // + 1 = 1, while 56 need two, 64 / 64 + 1 = 2.
    return (length + 8) / 64 + 1;
}
} // namespace

bool CStdSecureSession::DecryptCompleteTLSRecord()
{
    const int length = m_iCurrentRecordLength;
    const int block = m_iBlockSize;
    // The smallest protected record is whole blocks holding the MAC and the padding length;
    // anything shorter or not a whole number of blocks is refused before a byte is used.
    const int minimum = block > 0 ? ((MAC_SIZE + 1 + block - 1) / block) * block : 0;
    // For 16-byte blocks the minimum is 32, for 8-byte blocks 24. The block test must come first,
    // as it guards the division in the last one. What passes has at least 21 bytes, so maxContent
    // below cannot wrap.
    if (block <= 0 || !m_pbeReadEncoder || length < minimum || length % block != 0)
    {
        if (WillLog(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Invalid encryption data length");
            record.AddParameter(L"Data-Length", length);
            record.AddParameter(L"Cipher-Block-Size", block);
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        SendAlert(TLS_AL_FATAL, TLS_AD_DECRYPTION_FAILED);
        return false;
    }
    if (!MakeRoom(m_mbpDecryptedRecord, static_cast<unsigned int>(length)))
        return false;
    unsigned char* plain = m_mbpDecryptedRecord.GetData();
    // On the read encoder, Encode turns the received ciphertext into plaintext.
    m_pbeReadEncoder->Encode(m_pucCurrentRecord, plain, length);

    // Padding and MAC are checked the same way whatever the padding holds, so that neither
    // the alert nor the time tells a bad padding from a bad MAC. A bad padding is taken as
    // none, the MAC is computed over the longest content, and one alert answers both.
    const unsigned int maxContent = static_cast<unsigned int>(length - MAC_SIZE - 1);
    // The last byte gives the padding length. A record of 32 bytes has room for at most 11 content
    // bytes, so a value of 6 passes and leaves 5, while 12 or more clears the mask.
    const unsigned int padding = plain[length - 1];
    unsigned int good = LessMask(padding, maxContent + 1);  // padding <= maxContent
    if (m_ucMinorVersion == 0)
        good &= LessMask(padding, static_cast<unsigned int>(block));  // SSL 3.0: less than a block
    else
    {
        // TLS 1.0: every padding byte holds the padding length. All possible positions are
        // looked at; those beyond the padding do not count.
        const unsigned int span = maxContent < 256 ? maxContent : 255;
        // The number of rounds depends on the record length alone, which is visible on the wire
        // anyway, and not on the padding. At i = maxContent the index is 20, so the scan stays
        // inside the record.
        for (unsigned int i = 1; i <= span; ++i)
        {
            // With a padding of 3, i = 3 gives LessMask(2, 3), all ones, and the byte counts; i =
            // 4 gives LessMask(3, 3), which is 0. A single wrong byte inside the padding clears
            // good for the rest of the check.
            const unsigned int inPadding = LessMask(i - 1, padding);  // i <= padding
            good &= ~(inPadding & (0u - static_cast<unsigned int>(plain[length - 1 - i] != padding)));
        }
    }
    // When good is 0 the padding counts as 0 and content equals maxContent. The MAC then sits
    // directly before the last byte, so the comparison below stays in bounds even for a bad
    // record.
    const int content = static_cast<int>(maxContent - (padding & good));
    std::uint8_t mac[MAC_SIZE];
    CalculateRecordMAC(false, m_ullReceiveSequence, m_ucContentType, plain, content, mac);
    // Hash the blocks the longest content would have needed, so the time does not depend on
    // the padding length.
    {
        // Bytes hashed ahead of the content: in SSL 3.0 the secret, 40 pad bytes and 11 of
        // sequence, type and length; in TLS one HMAC key block and 13 bytes that also include the
        // version. For a TLS record of 256 bytes with padding 200, maxContent is 235 and content
        // 35, so 6 blocks against 2 give 4 extra rounds.
        const int header = m_ucMinorVersion == 0 ? MAC_SIZE + 40 + 11 : 64 + 13;
        int extra = SHA1Blocks(header + static_cast<int>(maxContent)) - SHA1Blocks(header + content);
        std::uint8_t dummy[64];
        std::memset(dummy, 0, sizeof(dummy));
        sha1_ctx sc;
        sha1_init(&sc);
        for (; extra > 0; --extra)
            sha1_update(&sc, sizeof(dummy), dummy);
    }
    const bool macGood = mu::RecordMACsEqual(mac, plain + content);
    // A plain & is used so that both results are always evaluated; && would skip the second test
    // after a bad MAC.
    if (!(macGood & (good != 0)))
    {
        if (WillLog(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Invalid record hash value");
            record.AddParameter(L"Seq-Num", static_cast<long long>(m_ullReceiveSequence));
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        SendAlert(TLS_AL_FATAL, TLS_AD_BAD_RECORD_MAC);
        return false;
    }
    // The number is not sent, each side counts for itself, so a lost, repeated or reordered record
    // fails its MAC check. It moves on only after a record has been accepted.
    ++m_ullReceiveSequence;
    m_pucCurrentRecord = plain;
    m_iCurrentRecordLength = content;
    return true;
}

void CStdSecureSession::CalculateRecordMAC(bool outgoing, std::uint64_t sequence, int type, const void* data,
                                           int length, std::uint8_t* mac)
{
    // SSL 3.0 has its own MAC construction and takes the raw secret, while TLS uses the prepared
    // HMAC contexts. Reading and writing have separate work contexts because the reader does not
    // hold m_meWrite while a record is being written.
    if (m_ucMinorVersion == 0)
    {
        // The own direction uses the server's secret in a server, the client's in a client.
        bool serverSecret = outgoing == m_bServerRole;
        const std::uint8_t* secret =
            m_mbpKeyBlock.GetData() + (serverSecret ? m_iServerMACSecret : m_iClientMACSecret);
        mu::CalculateRecordMACSSL(secret, sequence, static_cast<std::uint8_t>(type), data, length, mac);
    }
    else
        mu::CalculateRecordMACTLS(outgoing ? m_hcWriteMAC : m_hcReadMAC, outgoing ? m_hcMACWork : m_hcReadMACWork,
                                  sequence, static_cast<std::uint8_t>(type), m_ucMinorVersion, data, length, mac);
}

// ---- Record writer ----

bool CStdSecureSession::EncodeAndSendRecord(int type, int length, const void* data, IDataTransportHandler* handler)
{
    const int block = m_iBlockSize;
    if (block <= 0 || !m_pbeWriteEncoder || length < 0)
        return false;
    // Fills up to a whole block, the length byte not counted. With 16-byte blocks and 5 bytes of
    // data, 26 % 16 = 10 gives a padding of 6 and 32 bytes in all; with 11 bytes of data the sum
    // is already 32 and the outer % turns 16 into 0.
    const int padding = (block - (length + MAC_SIZE + 1) % block) % block;
    const int padded = length + MAC_SIZE + 1 + padding;
    if (padded > MAX_RECORD_LENGTH)
        return false;

    unsigned char* plain = m_mbpWorkBuffer.ResizeIfNeeded(static_cast<unsigned int>(padded));
    unsigned char* record = m_mbpRecordOutput.ResizeIfNeeded(static_cast<unsigned int>(padded + RECORD_HEADER_SIZE));
    if (!plain || !record)
        return false;
    record[0] = static_cast<unsigned char>(type);
    record[1] = 3;
    record[2] = m_ucMinorVersion;
    record[3] = static_cast<unsigned char>(padded >> 8);
    record[4] = static_cast<unsigned char>(padded & 0xFF);
    if (length > 0)
        std::memcpy(plain, data, static_cast<size_t>(length));
    // The MAC covers the unencrypted data and the sequence number before it is raised, so it must
    // be made before the padding and the encryption.
    CalculateRecordMAC(true, m_ullSendSequence, type, data, length, plain + length);
    // Writes one byte more than the padding, the last being the length byte, all with the same
    // value. A padding of 6 after 5 bytes of data puts seven sixes at 25 to 31.
    std::memset(plain + length + MAC_SIZE, padding, static_cast<size_t>(padding + 1));

    // Encoding moves the IV on, so it is saved here in case the record cannot be sent.
    m_mbpSavedIV.AssignData(m_pbeWriteEncoder->GetIV(), static_cast<unsigned int>(m_iIVSize));
    m_pbeWriteEncoder->Encode(plain, record + RECORD_HEADER_SIZE, padded);
    ++m_ullSendSequence;

    const int total = padded + RECORD_HEADER_SIZE;
    int sent = m_piicInnerConnection ? m_piicInnerConnection->Send(record, total, handler) : 0;
    if (sent == total)
    {
        m_bSendFailureNotReported = true;
        return true;
    }
    // Only the first of a run of failures is logged; a successful send arms the message again.
    if (m_bSendFailureNotReported && WillLog(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage log(L"Failed to send encrypted record");
        log.AddParameter(L"Size", total);
        log.AddParameter(L"Sequence", static_cast<long long>(m_ullSendSequence));
        log.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    m_bSendFailureNotReported = false;
    // The record counts as not sent, so sequence number and IV both go back. Otherwise the next
    // record would not match the state the peer has, and its MAC check would fail there.
    --m_ullSendSequence;
    if (m_mbpSavedIV.GetData())
        std::memcpy(m_pbeWriteEncoder->GetIV(), m_mbpSavedIV.GetData(), static_cast<size_t>(m_iIVSize));
    return false;
}

bool CStdSecureSession::EncodeAndSendContent(int type, int length, const void* data, IDataTransportHandler* handler)
{
    // Held across all pieces, so another writer's record cannot come between them, and because the
    // buffers, IV and sequence number are shared. Send and CompleteHandshake take m_meSession
    // before this lock; taking them the other way round could deadlock.
    CMutexProtection write(m_meWrite, WAIT_FOREVER);
    if (!m_bPreMasterSecretPresent)
        return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (length > 0)
    {
        // 40000 bytes go out as records of 16384, 16384 and 7232. The handler is passed with the
        // last one only, so it is not tied to a part of the data.
        int n = length < MAX_RECORD_PLAINTEXT ? length : MAX_RECORD_PLAINTEXT;
        if (!EncodeAndSendRecord(type, n, p, n == length ? handler : nullptr))
            return false;
        p += n;
        length -= n;
    }
    return true;
}

bool CStdSecureSession::SendPlainRecord(const std::uint8_t* record, int length)
{
    CMutexProtection write(m_meWrite, WAIT_FOREVER);
    if (!m_piicInnerConnection)
        return false;
    return m_piicInnerConnection->Send(record, length, nullptr) == length;
}

void CStdSecureSession::CompleteHandshake()
{
    // State change and flush happen under the lock that Send takes, so queued data goes out ahead
    // of anything sent after the handshake.
    CMutexProtection lock(m_meSession, WAIT_FOREVER);
    m_bHandshakeComplete = true;
    m_iSessionState = SS_ESTABLISHED;
    SendPendingOutput();
}

void CStdSecureSession::SendPendingOutput()
{
    unsigned int pending = m_mbpPendingOutput.GetPos();
    if (pending > 0)
        EncodeAndSendContent(TLS_CT_APPLICATION_DATA, static_cast<int>(pending), m_mbpPendingOutput.GetData(),
                             nullptr);
    m_mbpPendingOutput.Clear();
}

void CStdSecureSession::SendAlert(ETLSAlertLevelType level, ETLSDescriptionType description)
{
    // Once this side has changed its cipher, the peer expects protected records and could not read
    // a plain alert. Before that no write keys are in force, so the alert goes out as a hand-built
    // record: 5 header bytes with length 2, then level and description.
    const bool cipherChanged = m_bOwnCipherChanged;
    if (cipherChanged)
    {
        const std::uint8_t body[2] = {static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(description)};
        EncodeAndSendContent(TLS_CT_ALERT, 2, body, nullptr);
    }
    else
    {
        const std::uint8_t record[7] = {TLS_CT_ALERT, 3, m_ucMinorVersion, 0, 2, static_cast<std::uint8_t>(level),
                                        static_cast<std::uint8_t>(description)};
        SendPlainRecord(record, sizeof(record));
    }
    if (WillLog(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage log(L"Sent Alert");
        log.AddParameter(L"Level", static_cast<int>(level));
        log.AddParameter(L"Description", static_cast<int>(description));
        log.AddParameter(L"Local-cipher-changed", cipherChanged);
        log.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    // Comes last because it may disconnect or reset the session, and the alert has to be on its
    // way before that.
    if (level == TLS_AL_FATAL)
        HandleConnectionFatalError();
}

void CStdSecureSession::SendCloseNotify()
{
    // The exchange stands last so that the flag is set only when an alert can really go out. Being
    // atomic, it lets just one of several concurrent callers through.
    if (m_iSessionState != SS_ESTABLISHED || !m_bConnectionUsable || !m_piicInnerConnection ||
        m_bCloseNotifySent.exchange(true))
        return;
    SendAlert(TLS_AL_WARNING, TLS_AD_CLOSE_NOTIFY);
}

void CStdSecureSession::HandleConnectionFatalError()
{
    // Cleared first, so that the Disconnect below does not send a close notify after a fatal
    // error. This also stops SendAlert and Disconnect from calling each other again, and
    // GetConnectionStatus reports the connection as closed.
    m_bConnectionUsable = false;
    if (m_bServerRole)
        Disconnect();
    else
        Reconnect();
}

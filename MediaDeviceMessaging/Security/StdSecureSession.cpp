#include "Security/StdSecureSession.h"

#include <cstdio>
#include <cstring>

#include "Data/LoggerInterfaces.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Security/TLSKeyDerivation.h"
#include "Security/TLSRecordMAC.h"

namespace
{
constexpr int RECORD_HEADER_SIZE = 5;
constexpr int MAC_SIZE = 20;
constexpr int MAX_RECORD_PLAINTEXT = 16384;
constexpr int MAX_RECORD_LENGTH = 65535;

// The process-wide certificate and private key texts (base64 of DER, one line). The
// built-in pair is supplied with the handshake; the administration settings replace it.
const char* s_pszRSACertB64 = nullptr;
const char* s_pszRSAPrivB64 = nullptr;
} // namespace

void SetServerCertificate(const char* base64)
{
    s_pszRSACertB64 = base64;
}

void SetServerPrivateKey(const char* base64)
{
    s_pszRSAPrivB64 = base64;
}

const CStdSecureSession::SCipherSuite CStdSecureSession::s_CipherSuites[3] = {
    {0x0035, 3}, {0x002F, 2}, {0x000A, 1}};
const char* const CStdSecureSession::s_vszCipherNames[4] = {"Undefined", "3DES", "AES-128", "AES-256"};

CStdSecureSession::CStdSecureSession()
    : m_bServerRole(false), m_piicInnerConnection(nullptr), m_pbcrInnerReader(nullptr), m_pxlLogger(nullptr),
      m_prRandomizer(CRandomizer::GetInterface()), m_ucMinorVersion(0), m_iSessionState(SS_IDLE),
      m_iReaderState(RS_HEADER), m_ucContentType(0), m_ucVersionMajor(0), m_ucVersionMinor(0),
      m_usRecordLength(0), m_iRecordProgress(0), m_pucCurrentRecord(m_ucRecordHeader), m_iCurrentRecordLength(0),
      m_iKeyBlockLength(0), m_iClientMACSecret(0), m_iServerMACSecret(0), m_pbcCipher(nullptr),
      m_pbeWriteEncoder(nullptr), m_pbeReadEncoder(nullptr), m_iBlockSize(0), m_iKeySize(0), m_iIVSize(0),
      m_iCipherSuite(-1), m_iCipherKind(0), m_ullSendSequence(0), m_ullReceiveSequence(0), m_bSuiteAgreed(false),
      m_bConnectionUsable(true), m_bPreMasterSecretPresent(false), m_bOwnCipherChanged(false),
      m_bPeerCipherChanged(false), m_bHandshakeComplete(false), m_bSendFailureNotReported(true),
      m_iPlaintextWaiting(0), m_iPlaintextOffset(0)
{
    std::memset(m_ucRecordHeader, 0, sizeof(m_ucRecordHeader));
    std::memset(m_ucRandoms, 0, sizeof(m_ucRandoms));
    std::memset(m_ucMasterSecret, 0, sizeof(m_ucMasterSecret));
    std::memset(m_ucClientVerifyData, 0, sizeof(m_ucClientVerifyData));
    std::memset(m_ucServerVerifyData, 0, sizeof(m_ucServerVerifyData));
    md5_init(&m_mcHandshakeMD5);
    sha1_init(&m_scHandshakeSHA1);
    m_hcWriteMAC.Init(&nettle_sha1);
    m_hcReadMAC.Init(&nettle_sha1);
    m_hcMACWork.Init(&nettle_sha1);
    Reset();
}

CStdSecureSession::~CStdSecureSession()
{
    delete m_pbcrInnerReader;
    m_pbcrInnerReader = nullptr;
    if (m_piicInnerConnection)
        m_piicInnerConnection->Release();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    delete m_pbeWriteEncoder;
    delete m_pbeReadEncoder;
    delete m_pbcCipher;
}

void CStdSecureSession::SetInternalConnection(IInternetConnection* connection, CBufferedConnectionReader* reader)
{
    if (connection != m_piicInnerConnection)
    {
        if (connection)
            connection->AddRef();
        if (m_piicInnerConnection)
            m_piicInnerConnection->Release();
        m_piicInnerConnection = connection;
    }
    if (reader != m_pbcrInnerReader)
    {
        delete m_pbcrInnerReader;
        m_pbcrInnerReader = reader;
    }
}

void CStdSecureSession::SetLogger(IXMLLogger* logger)
{
    if (logger == m_pxlLogger)
        return;
    if (logger)
        logger->AddRef();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    m_pxlLogger = logger;
}

bool CStdSecureSession::WillLog(int severity) const
{
    return m_pxlLogger && static_cast<int>(m_pxlLogger->GetLowestLoggerServerity()) <= severity;
}

void CStdSecureSession::Log(int severity, const wchar_t* text)
{
    if (WillLog(severity))
        CXMLLogMessage::SendText(m_pxlLogger, static_cast<IBaseLogger::Severity>(severity), text);
}

void CStdSecureSession::Reset()
{
    CMutexProtection lock(m_meSession, static_cast<unsigned long>(-1));
    m_iCipherSuite = -1;
    m_iCipherKind = 0;
    m_ucMinorVersion = 0;
    m_ullSendSequence = 0;
    m_ullReceiveSequence = 0;
    m_bSuiteAgreed = false;
    m_bPreMasterSecretPresent = false;
    m_bOwnCipherChanged = false;
    m_bPeerCipherChanged = false;
    m_bHandshakeComplete = false;
    m_bConnectionUsable = true;
    m_bSendFailureNotReported = true;
    m_iSessionState = SS_IDLE;
    m_iReaderState = RS_HEADER;
    m_iRecordProgress = 0;
    std::memset(m_ucMasterSecret, 0, sizeof(m_ucMasterSecret));
    std::memset(m_ucClientVerifyData, 0, sizeof(m_ucClientVerifyData));
    std::memset(m_ucServerVerifyData, 0, sizeof(m_ucServerVerifyData));
    m_iBlockSize = 0;
    m_iKeySize = 0;
    m_iIVSize = 0;
    m_iKeyBlockLength = 0;
    m_iPlaintextWaiting = 0;
    m_iPlaintextOffset = 0;
    md5_init(&m_mcHandshakeMD5);
    sha1_init(&m_scHandshakeSHA1);
    m_pucCurrentRecord = m_ucRecordHeader;
    m_iCurrentRecordLength = 0;
    m_mbpPlaintextInput.Clear();
    m_mbpPendingOutput.Clear();
    if (m_pbcrInnerReader)
        m_pbcrInnerReader->Reset();
    delete m_pbeWriteEncoder;
    m_pbeWriteEncoder = nullptr;
    delete m_pbeReadEncoder;
    m_pbeReadEncoder = nullptr;
    delete m_pbcCipher;
    m_pbcCipher = nullptr;
}

void CStdSecureSession::GetConnectionTypeDescription(std::string& text)
{
    if (!m_bHandshakeComplete)
    {
        text = "SSL Handshake";
        return;
    }
    char buffer[51];
    int kind = m_iCipherKind >= 0 && m_iCipherKind < 4 ? m_iCipherKind : 0;
    if (m_ucMinorVersion == 0)
        std::snprintf(buffer, sizeof(buffer), "%s.%d with %s", "SSL 3", 0, s_vszCipherNames[kind]);
    else
        std::snprintf(buffer, sizeof(buffer), "%s.%d with %s", "TLS 1", m_ucMinorVersion - 1,
                      s_vszCipherNames[kind]);
    text = buffer;
}

// ---- Connection operations ----

void CStdSecureSession::Disconnect()
{
    Log(IBaseLogger::SEV_WARNING, L"Disconnecting secure session.");
    if (m_piicInnerConnection)
        m_piicInnerConnection->Disconnect();
}

int CStdSecureSession::GetCurrentWriteQueueLength()
{
    return m_piicInnerConnection ? m_piicInnerConnection->GetCurrentWriteQueueLength() : 0;
}

int CStdSecureSession::Send(const void* data, int length, IDataTransportHandler* handler)
{
    CMutexProtection lock(m_meSession, static_cast<unsigned long>(-1));
    switch (m_iSessionState)
    {
    case SS_IDLE:
        if (!m_bServerRole)
        {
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
    return m_piicInnerConnection ? m_piicInnerConnection->Connect(host, allowResolution, port, receiver) : false;
}

bool CStdSecureSession::HasTimePassedSincePeerNotification(long long microseconds)
{
    return m_piicInnerConnection->HasTimePassedSincePeerNotification(microseconds);
}

// ---- Record reader ----

int CStdSecureSession::Read()
{
    int taken = 0;
    if (!m_pbcrInnerReader)
        return 0;
    while (m_pbcrInnerReader->GetAvailableReadQueueLength() > 0)
    {
        if (m_iReaderState == RS_STOPPED)
            return taken;
        if (m_iReaderState == RS_HEADER)
        {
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
            m_usRecordLength = static_cast<std::uint16_t>((m_ucRecordHeader[3] << 8) | m_ucRecordHeader[4]);
            m_mbpRecordBody.ResizeIfNeeded(m_usRecordLength);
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
        HandleChangeCipherSpecRecord();
        return true;
    case TLS_CT_ALERT:
        HandleAlertRecord();
        return true;
    case TLS_CT_HANDSHAKE:
        return HandleHandshakeRecord();
    case TLS_CT_APPLICATION_DATA:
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
    if (m_bPreMasterSecretPresent)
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
    const unsigned int end = static_cast<unsigned int>(m_iPlaintextOffset + m_iPlaintextWaiting + length);
    unsigned char* data = m_mbpPlaintextInput.ResizeIfNeeded(end);
    if (!data)
        return;
    std::memcpy(data + m_iPlaintextOffset + m_iPlaintextWaiting, m_pucCurrentRecord, static_cast<size_t>(length));
    m_iPlaintextWaiting += length;
}

void CStdSecureSession::HandleAlertRecord()
{
    // A record shorter than the two bytes reads as level 0, description 0.
    int level = m_iCurrentRecordLength > 0 ? m_pucCurrentRecord[0] : 0;
    int description = m_iCurrentRecordLength > 1 ? m_pucCurrentRecord[1] : 0;
    if (WillLog(IBaseLogger::SEV_ERROR))
    {
        CXMLLogMessage record(L"Received alert");
        record.AddParameter(L"Type", level);
        record.AddParameter(L"Description", description);
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
    if (level == TLS_AL_FATAL)
        HandleConnectionFatalError();
}

bool CStdSecureSession::DecryptCompleteTLSRecord()
{
    const int length = m_iCurrentRecordLength;
    const int block = m_iBlockSize;
    // An empty record cannot hold its MAC and padding length; it is refused like a length
    // that is not a whole number of blocks.
    if (block <= 0 || !m_pbeReadEncoder || length == 0 || length % block != 0)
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
    unsigned char* plain = m_mbpDecryptedRecord.ResizeIfNeeded(static_cast<unsigned int>(length));
    if (!plain)
        return false;
    m_pbeReadEncoder->Encode(m_pucCurrentRecord, plain, length);
    const int padding = plain[length - 1];
    if (padding >= length - MAC_SIZE)
    {
        if (WillLog(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Invalid encryption padding length");
            record.AddParameter(L"Padding-length", padding);
            record.AddParameter(L"Data-Length", length);
            record.AddParameter(L"Remaining-Length", length - MAC_SIZE - 1);
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        SendAlert(TLS_AL_FATAL, TLS_AD_DECRYPTION_FAILED);
        return false;
    }
    const int content = length - padding - MAC_SIZE - 1;
    std::uint8_t mac[MAC_SIZE];
    CalculateRecordMAC(false, m_ullReceiveSequence, m_ucContentType, plain, content, mac);
    if (!mu::RecordMACsEqual(mac, plain + content))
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
    ++m_ullReceiveSequence;
    m_pucCurrentRecord = plain;
    m_iCurrentRecordLength = content;
    return true;
}

void CStdSecureSession::CalculateRecordMAC(bool outgoing, std::uint64_t sequence, int type, const void* data,
                                           int length, std::uint8_t* mac)
{
    if (m_ucMinorVersion == 0)
    {
        // The own direction uses the server's secret in a server, the client's in a client.
        bool serverSecret = outgoing == m_bServerRole;
        const std::uint8_t* secret =
            m_mbpKeyBlock.GetData() + (serverSecret ? m_iServerMACSecret : m_iClientMACSecret);
        mu::CalculateRecordMACSSL(secret, sequence, static_cast<std::uint8_t>(type), data, length, mac);
    }
    else
        mu::CalculateRecordMACTLS(outgoing ? m_hcWriteMAC : m_hcReadMAC, m_hcMACWork, sequence,
                                  static_cast<std::uint8_t>(type), m_ucMinorVersion, data, length, mac);
}

// ---- Record writer ----

bool CStdSecureSession::EncodeAndSendRecord(int type, int length, const void* data, IDataTransportHandler* handler)
{
    const int block = m_iBlockSize;
    if (block <= 0 || !m_pbeWriteEncoder || length < 0)
        return false;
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
    CalculateRecordMAC(true, m_ullSendSequence, type, data, length, plain + length);
    std::memset(plain + length + MAC_SIZE, padding, static_cast<size_t>(padding + 1));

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
    if (m_bSendFailureNotReported && WillLog(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage log(L"Failed to send encrypted record");
        log.AddParameter(L"Size", total);
        log.AddParameter(L"Sequence", static_cast<long long>(m_ullSendSequence));
        log.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    m_bSendFailureNotReported = false;
    --m_ullSendSequence;
    if (m_mbpSavedIV.GetData())
        std::memcpy(m_pbeWriteEncoder->GetIV(), m_mbpSavedIV.GetData(), static_cast<size_t>(m_iIVSize));
    return false;
}

bool CStdSecureSession::EncodeAndSendContent(int type, int length, const void* data, IDataTransportHandler* handler)
{
    if (!m_bPreMasterSecretPresent)
        return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (length > 0)
    {
        int n = length < MAX_RECORD_PLAINTEXT ? length : MAX_RECORD_PLAINTEXT;
        if (!EncodeAndSendRecord(type, n, p, n == length ? handler : nullptr))
            return false;
        p += n;
        length -= n;
    }
    return true;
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
    const bool cipherChanged = m_bOwnCipherChanged;
    if (cipherChanged)
    {
        const std::uint8_t body[2] = {static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(description)};
        EncodeAndSendContent(TLS_CT_ALERT, 2, body, nullptr);
    }
    else if (m_piicInnerConnection)
    {
        const std::uint8_t record[7] = {TLS_CT_ALERT, 3, m_ucMinorVersion, 0, 2, static_cast<std::uint8_t>(level),
                                        static_cast<std::uint8_t>(description)};
        m_piicInnerConnection->Send(record, sizeof(record), nullptr);
    }
    if (WillLog(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage log(L"Sent Alert");
        log.AddParameter(L"Level", static_cast<int>(level));
        log.AddParameter(L"Description", static_cast<int>(description));
        log.AddParameter(L"Local-cipher-changed", cipherChanged);
        log.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    if (level == TLS_AL_FATAL)
        HandleConnectionFatalError();
}

void CStdSecureSession::HandleConnectionFatalError()
{
    m_bConnectionUsable = false;
    if (m_bServerRole)
        Disconnect();
    else
        Reconnect();
}

// ---- Key derivation ----

void CStdSecureSession::CalculateMasterSecret()
{
    if (m_ucMinorVersion == 0)
        CalculateMasterSecretSSL();
    else
        CalculateMasterSecretTLS();
}

void CStdSecureSession::CalculateMasterSecretSSL()
{
    // Any other length leaves the master secret zero and the Finished check fails.
    mu::CalculateMasterSecretSSL(m_mbpPreMasterSecret.GetData(), static_cast<int>(m_mbpPreMasterSecret.GetSize()),
                                 m_ucRandoms, m_ucMasterSecret);
}

void CStdSecureSession::CalculateMasterSecretTLS()
{
    mu::CalculateMasterSecretTLS(m_mbpPreMasterSecret.GetData(), static_cast<int>(m_mbpPreMasterSecret.GetSize()),
                                 m_ucRandoms, m_ucMasterSecret);
}

void CStdSecureSession::CalculateKeyBlock()
{
    m_iKeyBlockLength = mu::GetKeyBlockLength(m_iKeySize, m_iIVSize);
    if (!m_mbpKeyBlock.ResizeIfNeeded(static_cast<unsigned int>(m_iKeyBlockLength)))
    {
        m_iKeyBlockLength = 0;
        return;
    }
    if (m_ucMinorVersion == 0)
        CalculateKeyBlockSSL();
    else
        CalculateKeyBlockTLS();
}

void CStdSecureSession::CalculateKeyBlockSSL()
{
    mu::CalculateKeyBlockSSL(m_ucMasterSecret, m_ucRandoms, m_mbpKeyBlock.GetData(), m_iKeyBlockLength);
}

void CStdSecureSession::CalculateKeyBlockTLS()
{
    mu::CalculateKeyBlockTLS(m_ucMasterSecret, m_ucRandoms, m_mbpKeyBlock.GetData(), m_iKeyBlockLength);
}

bool CStdSecureSession::SetKeysFromKeyBlock()
{
    if (!m_pbeWriteEncoder || !m_pbeReadEncoder || m_iKeyBlockLength < mu::GetKeyBlockLength(m_iKeySize, m_iIVSize))
        return false;
    const mu::SKeyBlockOffsets o = mu::GetKeyBlockOffsets(m_iKeySize, m_iIVSize);
    const std::uint8_t* kb = m_mbpKeyBlock.GetData();
    m_iClientMACSecret = o.m_iClientMACSecret;
    m_iServerMACSecret = o.m_iServerMACSecret;
    const int own = m_bServerRole ? m_iServerMACSecret : m_iClientMACSecret;
    const int peer = m_bServerRole ? m_iClientMACSecret : m_iServerMACSecret;
    m_hcWriteMAC.SetKey(mu::TLS_MAC_SECRET_SIZE, kb + own);
    m_hcReadMAC.SetKey(mu::TLS_MAC_SECRET_SIZE, kb + peer);
    if (m_bServerRole)
    {
        m_pbeWriteEncoder->Init(kb + o.m_iServerKey, kb + o.m_iServerIV);
        m_pbeReadEncoder->Init(kb + o.m_iClientKey, kb + o.m_iClientIV);
    }
    else
    {
        m_pbeWriteEncoder->Init(kb + o.m_iClientKey, kb + o.m_iClientIV);
        m_pbeReadEncoder->Init(kb + o.m_iServerKey, kb + o.m_iServerIV);
    }
    return true;
}

void CStdSecureSession::CalculateVerifyHandshakeData()
{
    if (m_ucMinorVersion == 0)
        CalculateVerifyHandshakeDataSSL();
    else
        CalculateVerifyHandshakeDataTLS();
}

void CStdSecureSession::CalculateVerifyHandshakeDataSSL()
{
    mu::CalculateVerifyHandshakeDataSSL(m_ucMasterSecret, m_mcHandshakeMD5, m_scHandshakeSHA1, m_ucClientVerifyData,
                                        m_ucServerVerifyData);
}

void CStdSecureSession::CalculateVerifyHandshakeDataTLS()
{
    mu::CalculateVerifyHandshakeDataTLS(m_ucMasterSecret, m_mcHandshakeMD5, m_scHandshakeSHA1, m_ucClientVerifyData,
                                        m_ucServerVerifyData);
}

void CStdSecureSession::PRF(const void* secret, int secretLength, const char* label, const void* seed,
                            int seedLength, void* out, int outLength)
{
    // Only SSL 3.0 and TLS 1.0 are negotiated; later versions have no function here.
    if (m_ucMinorVersion < 3)
        PRF11(secret, secretLength, label, seed, seedLength, out, outLength);
}

void CStdSecureSession::PRF11(const void* secret, int secretLength, const char* label, const void* seed,
                              int seedLength, void* out, int outLength)
{
    mu::PRF11(secret, secretLength, label, seed, seedLength, out, outLength);
}

void CStdSecureSession::PHash11(const void* secret, int secretLength, const std::uint8_t* seed, int seedLength,
                                std::uint8_t* out, int outLength, const nettle_hash* hash)
{
    mu::PHash11(secret, secretLength, seed, seedLength, out, outLength, hash);
}

void CStdSecureSession::PRFSSL(const void* secret, int secretLength, bool clientRandomFirst, void* out,
                               int outLength)
{
    mu::PRFSSL(secret, secretLength, m_ucRandoms, clientRandomFirst, out, outLength);
}

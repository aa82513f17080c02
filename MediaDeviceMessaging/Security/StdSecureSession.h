#pragma once

// An SSL 3.0 / TLS 1.0 session that is itself a byte-stream connection: records travel over
// an inner connection, application bytes come in and go out in plain form. Server or client
// role; RSA key exchange with the suites 0x0035, 0x002F and 0x000A.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include "Network/BufferedConnectionReader.h"
#include "Network/ConnectionInterfaces.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutualExclusion.h"
#include "Security/BlockCipher.h"
#include "Security/HashContext.h"

class IXMLLogger;
class CTLSServerCredentials;
struct nettle_hash;
struct rsa_public_key;

// Replace the process-wide server certificate and private key (base64 of their DER forms,
// one line; the key in PKCS #1 or PKCS #8 form). The texts are copied. Once both are set and
// belong together they are the pair that new server sessions present.
void SetServerCertificate(const char* base64);
void SetServerPrivateKey(const char* base64);

class CStdSecureSession : public IInternetConnection
{
public:
    enum ETLSContentType
    {
        TLS_CT_CHANGE_CIPHER_SPEC = 20,
        TLS_CT_ALERT = 21,
        TLS_CT_HANDSHAKE = 22,
        TLS_CT_APPLICATION_DATA = 23
    };

    enum ETLSAlertLevelType
    {
        TLS_AL_WARNING = 1,
        TLS_AL_FATAL = 2
    };

    enum ETLSDescriptionType
    {
        TLS_AD_CLOSE_NOTIFY = 0,
        TLS_AD_UNEXPECTED_MESSAGE = 10,
        TLS_AD_BAD_RECORD_MAC = 20,
        TLS_AD_DECRYPTION_FAILED = 21,
        TLS_AD_RECORD_OVERFLOW = 22,
        TLS_AD_DECOMPRESSION_FAILURE = 30,
        TLS_AD_HANDSHAKE_FAILURE = 40,
        TLS_AD_NO_CERTIFICATE = 41,
        TLS_AD_BAD_CERTIFICATE = 42,
        TLS_AD_UNSUPPORTED_CERTIFICATE = 43,
        TLS_AD_CERTIFICATE_REVOKED = 44,
        TLS_AD_CERTIFICATE_EXPIRED = 45,
        TLS_AD_CERTIFICATE_UNKNOWN = 46,
        TLS_AD_ILLEGAL_PARAMETER = 47,
        TLS_AD_UNKNOWN_CA = 48,
        TLS_AD_ACCESS_DENIED = 49,
        TLS_AD_DECODE_ERROR = 50,
        TLS_AD_DECRYPT_ERROR = 51,
        TLS_AD_EXPORT_RESTRICTION = 60,
        TLS_AD_PROTOCOL_VERSION = 70,
        TLS_AD_INSUFFICIENT_SECURITY = 71,
        TLS_AD_INTERNAL_ERROR = 80,
        TLS_AD_USER_CANCELED = 90,
        TLS_AD_NO_RENEGOTIATION = 100
    };

    enum ESessionState
    {
        SS_IDLE = 0,
        SS_HANDSHAKING = 1,
        SS_ESTABLISHED = 2,
        SS_FAILED = 3
    };

    enum EReaderState
    {
        RS_HEADER = 0,
        RS_BODY = 1,
        RS_STOPPED = 2
    };

    struct SCipherSuite
    {
        std::uint16_t m_usCode;
        int m_iCipherKind;  // 0 none, 1 3DES, 2 AES-128, 3 AES-256
    };
    static const SCipherSuite s_CipherSuites[3];
    static const char* const s_vszCipherNames[4];

    CStdSecureSession();
    virtual ~CStdSecureSession();

    CStdSecureSession(const CStdSecureSession&) = delete;
    CStdSecureSession& operator=(const CStdSecureSession&) = delete;

    // Takes a reference on the connection; the reader is owned from now on.
    void SetInternalConnection(IInternetConnection* connection, CBufferedConnectionReader* reader);
    void SetLogger(IXMLLogger* logger);
    void Reset();
    // The name the server's certificate must carry (client role); Connect sets it too.
    void SetPeerHostName(const char* host);
    // "SSL Handshake" until the handshake is complete, then e.g. "TLS 1.0 with AES-256".
    void GetConnectionTypeDescription(std::string& text);

    // IConnection and IInternetConnection
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* data, int length, IDataTransportHandler* handler) override;
    int Receive(void* buffer, int size) override;
    EConnectionStatus GetConnectionStatus() override;
    EReconnectResult Reconnect() override;
    EReadQueueStatus GetReadQueueStatus() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    long long GetOutputQueueDelayTime() override;
    const char* GetLocalAddress() const override;
    int GetLocalPort() const override;
    void SetLocalAddress(const char* address) override;
    void SetInterfaceName(const wchar_t* name) override;
    bool Connect(const char* host, bool allowResolution, int port, IConnectionProtocolManagement* receiver) override;
    bool HasTimePassedSincePeerNotification(long long microseconds) override;

    // Written by the owner: true for an accepted connection.
    bool m_bServerRole;

protected:
    // Record layer.
    int Read();
    bool HandleCompleteTLSRecord();
    bool DecryptCompleteTLSRecord();
    void HandleApplicationRecord();
    void HandleAlertRecord();
    void HandleChangeCipherSpecRecord();
    bool EncodeAndSendRecord(int type, int length, const void* data, IDataTransportHandler* handler);
    bool EncodeAndSendContent(int type, int length, const void* data, IDataTransportHandler* handler);
    void SendAlert(ETLSAlertLevelType level, ETLSDescriptionType description);
    // A warning close_notify, once per session and only on an established one that is still
    // usable: before the session closes its transport, and in answer to the peer's own.
    void SendCloseNotify();
    void HandleConnectionFatalError();
    // The 20-byte MAC of a record in this session's version.
    void CalculateRecordMAC(bool outgoing, std::uint64_t sequence, int type, const void* data, int length,
                            std::uint8_t* mac);
    // Sends a record unprotected (before our own ChangeCipherSpec).
    bool SendPlainRecord(const std::uint8_t* record, int length);
    // Reset without taking the session mutex (the fatal-error path inside the reader).
    void ResetState();
    // Marks the handshake complete and sends what Send kept back.
    void CompleteHandshake();
    void SendPendingOutput();
    bool WillLog(int severity) const;
    void Log(int severity, const wchar_t* text);

    // Handshake.
    bool HandleHandshakeRecord();
    // Sends one handshake message. record has room for a record header and a handshake
    // header in front of the body of bodyLength bytes that the caller wrote; the headers are
    // put there, and the message goes into the handshake hash unless addToHash is false.
    bool SendHandshakeMessage(std::uint8_t* record, int type, int bodyLength, bool addToHash = true);
    void SendClientHello();
    void SendServerHello();
    void SendCertificate();
    void SendServerHelloDone();
    // Client: the answer to a certificate request, sent just before the key exchange.
    void SendEmptyClientCertificate();
    bool SendClientKeyExchange();
    void ChangeCipher();
    bool FinishHandshake(bool addToHash);
    void HandleClientHello(std::uint8_t* body, int length);
    void HandleServerHello(std::uint8_t* body, int length);
    void HandleCertificate(std::uint8_t* body, int length);
    bool HandleClientKeyExchange(std::uint8_t* body, int length);
    // The chain the server sent, checked against the trusted authorities and the host name.
    bool VerifyServerCertificates();
    bool HandleFinishedHandshakeMessage(std::uint8_t* body, int length);
    static int FindSupportedCipherSuite(std::uint16_t code);
    bool CreateCipher();
    void CreatePreMasterSecret();
    static bool FindPublicKey(const std::uint8_t* der, unsigned length, rsa_public_key* key);
    void UpdateHandshakeHash(const std::uint8_t* data, int length);
    void LogInputHandshakeMessage(int type, int size);

    // Key derivation.
    void CalculateMasterSecret();
    void CalculateKeyBlock();
    bool SetKeysFromKeyBlock();
    void CalculateVerifyHandshakeData();
    void PRF(const void* secret, int secretLength, const char* label, const void* seed, int seedLength, void* out,
             int outLength);
    static void PRF11(const void* secret, int secretLength, const char* label, const void* seed, int seedLength,
                      void* out, int outLength);
    static void PHash11(const void* secret, int secretLength, const std::uint8_t* seed, int seedLength,
                        std::uint8_t* out, int outLength, const nettle_hash* hash);
    void PRFSSL(const void* secret, int secretLength, bool clientRandomFirst, void* out, int outLength);
    void CalculateMasterSecretSSL();
    void CalculateMasterSecretTLS();
    void CalculateKeyBlockSSL();
    void CalculateKeyBlockTLS();
    void CalculateVerifyHandshakeDataSSL();
    void CalculateVerifyHandshakeDataTLS();

    IInternetConnection* m_piicInnerConnection;
    CBufferedConnectionReader* m_pbcrInnerReader;
    IXMLLogger* m_pxlLogger;
    CMutualExclusion m_meSession;
    // Held for every record written, from Send and from the reading path: the write encoder,
    // the saved IV and the send sequence number are shared. Taken after m_meSession.
    CMutualExclusion m_meWrite;

    md5_ctx m_mcHandshakeMD5;
    sha1_ctx m_scHandshakeSHA1;
    // Keyed once per key change; each record's MAC starts from a copy in the work context of
    // its direction (the writing one under m_meWrite, the reading one on the reading thread).
    SHashContext m_hcWriteMAC;
    SHashContext m_hcReadMAC;
    SHashContext m_hcMACWork;
    SHashContext m_hcReadMACWork;

    std::uint8_t m_ucMinorVersion;
    // Changed by Send under m_meSession and by the reading path; read by both.
    std::atomic<int> m_iSessionState;
    int m_iReaderState;

    std::uint8_t m_ucRecordHeader[5];
    std::uint8_t m_ucContentType;
    std::uint8_t m_ucVersionMajor;
    std::uint8_t m_ucVersionMinor;
    std::uint16_t m_usRecordLength;
    int m_iRecordProgress;
    CMemBlockPtr m_mbpRecordBody;
    CMemBlockPtr m_mbpDecryptedRecord;
    std::uint8_t* m_pucCurrentRecord;
    int m_iCurrentRecordLength;

    std::uint8_t m_ucRandoms[64];  // client random, then server random
    std::uint8_t m_ucOfferedVersion[2];  // the client hello's version: the pre-master secret repeats it
    bool m_bClientHelloDone;   // server: a client hello was taken; client: ours was sent
    bool m_bServerHelloDone;   // client: a usable server hello arrived
    bool m_bCertificateRequested;  // client: the server asked for a certificate
    // Server: the client signalled secure renegotiation (empty renegotiation_info extension or
    // the SCSV suite); the server hello then carries an empty renegotiation_info of its own.
    bool m_bSecureRenegotiation;
    std::atomic<bool> m_bCloseNotifySent;
    std::shared_ptr<const CTLSServerCredentials> m_spCredentials;  // server: the pair of this handshake
    std::vector<std::vector<std::uint8_t>> m_vServerCertificates;   // client: the chain received
    std::string m_sPeerHostName;
    CMemBlockPtr m_mbpPreMasterSecret;
    std::uint8_t m_ucMasterSecret[48];
    CMemBlockPtr m_mbpKeyBlock;
    int m_iKeyBlockLength;
    int m_iClientMACSecret;  // offsets into the key block
    int m_iServerMACSecret;
    std::uint8_t m_ucClientVerifyData[36];
    std::uint8_t m_ucServerVerifyData[36];

    IBlockCipher* m_pbcCipher;
    IBlockEncoder* m_pbeWriteEncoder;
    IBlockEncoder* m_pbeReadEncoder;
    int m_iBlockSize;
    int m_iKeySize;
    int m_iIVSize;
    CMemBlockPtr m_mbpSavedIV;
    int m_iCipherSuite;
    int m_iCipherKind;

    std::uint64_t m_ullSendSequence;
    std::uint64_t m_ullReceiveSequence;

    bool m_bSuiteAgreed;
    std::atomic<bool> m_bConnectionUsable;  // also read by Disconnect on any thread
    bool m_bPreMasterSecretPresent;
    bool m_bOwnCipherChanged;
    bool m_bPeerCipherChanged;
    bool m_bHandshakeComplete;
    bool m_bSendFailureNotReported;

    CMemBlockPtr m_mbpPlaintextInput;
    int m_iPlaintextWaiting;
    int m_iPlaintextOffset;
    CMemBlockPtr m_mbpPendingOutput;
    CMemBlockPtr m_mbpWorkBuffer;    // plaintext, MAC and padding of the record being built
    CMemBlockPtr m_mbpRecordOutput;  // the protected record being sent
};

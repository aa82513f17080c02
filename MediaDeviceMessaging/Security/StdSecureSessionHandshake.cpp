/*
 * HandleHandshakeRecord drives the handshake: it splits a decoded record into messages, checks
 * each against the role and the progress flags, then runs the handler that fits or sends a fatal
 * alert. A server answers a client hello with its hello, certificate and hello done, and derives
 * the keys when the client key exchange arrives. A client starts with SendClientHello, gathers the
 * server's hello and certificates, and does the rest of its sending when the hello done comes in.
 * Handlers report mostly through shared members such as m_bSuiteAgreed and
 * m_bPreMasterSecretPresent. The running MD5 and SHA-1 hashes take in messages of both directions,
 * so the moment at which verify data is calculated decides whether a Finished message matches.
 */
#include "Security/StdSecureSession.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <nettle/asn1.h>
#include <nettle/bignum.h>
#include <nettle/memops.h>
#include <nettle/rsa.h>

#include "Runtime/LoggerInterfaces.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/BytePacking.h"
#include "Runtime/MutexProtection.h"
#include "Security/AESCipher.h"
#include "Security/C3DESCipher.h"
#include "Security/CertificateVerifier.h"
#include "Security/StdSecureSessionInternals.h"
#include "Security/TLSKeyDerivation.h"
#include "Security/TLSServerCredentials.h"

// The handshake of CStdSecureSession: the messages it sends and those it takes, in the
// server role and in the client role, with RSA key exchange.

using namespace mu::stdsecuresession;

namespace
{
// The values are the type bytes on the wire. A type that has no case in HandleHandshakeRecord,
// such as a server key exchange, which RSA key exchange does not use, falls to the default there
// and is answered with unexpected_message.
enum EHandshakeType
{
    HT_HELLO_REQUEST = 0,
    HT_CLIENT_HELLO = 1,
    HT_SERVER_HELLO = 2,
    HT_CERTIFICATE = 11,
    HT_SERVER_KEY_EXCHANGE = 12,
    HT_CERTIFICATE_REQUEST = 13,
    HT_SERVER_HELLO_DONE = 14,
    HT_CERTIFICATE_VERIFY = 15,
    HT_CLIENT_KEY_EXCHANGE = 16,
    HT_FINISHED = 20
};

// The handshake header: the message type, then the length of the body in three bytes.
constexpr int HANDSHAKE_HEADER_SIZE = 4;
constexpr int HANDSHAKE_LENGTH = 1;
// A handshake message sent in a record of its own: the record header, the handshake header,
// then the body.
constexpr int HANDSHAKE_MESSAGE = RECORD_HEADER_SIZE;
// The senders write their body at this offset of a buffer and leave the nine bytes before it free;
// SendHandshakeMessage fills those in, so a message is built without being moved.
constexpr int HANDSHAKE_BODY = HANDSHAKE_MESSAGE + HANDSHAKE_HEADER_SIZE;

// Hello bodies: the version (major, minor), the random, the session id after its length
// byte, then the cipher suites and compression methods: a client offers lists of them, each
// after its length, and may add extensions after theirs; a server names one of each.
constexpr int HELLO_VERSION = 0;
constexpr int HELLO_RANDOM = 2;
// With a random of 32 bytes the length byte of the session id is at offset 34 and the id itself
// begins at 35, in both kinds of hello.
constexpr int HELLO_SESSION_ID_LENGTH = HELLO_RANDOM + mu::TLS_RANDOM_SIZE;
constexpr int HELLO_SESSION_ID = HELLO_SESSION_ID_LENGTH + 1;
constexpr int MAX_SESSION_ID_SIZE = 32;
constexpr int SUITES_LENGTH_SIZE = 2;
constexpr int SUITE_CODE_SIZE = 2;
constexpr int EXTENSIONS_LENGTH_SIZE = 2;
// The hellos this session sends: a random session id of its own size, never resumed; a
// client offers every suite of the table and the null compression only.
constexpr int OWN_SESSION_ID_SIZE = 4;
// The bound of the array is declared in the class, so the count and the hello sizes derived from
// it follow when a suite is added to the table.
constexpr int SUITE_COUNT =
    static_cast<int>(sizeof(CStdSecureSession::s_CipherSuites) / sizeof(CStdSecureSession::s_CipherSuites[0]));
constexpr int CLIENT_HELLO_SUITES_LENGTH = HELLO_SESSION_ID + OWN_SESSION_ID_SIZE;
constexpr int CLIENT_HELLO_SUITES = CLIENT_HELLO_SUITES_LENGTH + SUITES_LENGTH_SIZE;
constexpr int CLIENT_HELLO_COMPRESSIONS = CLIENT_HELLO_SUITES + SUITE_COUNT * SUITE_CODE_SIZE;
// With three suites: the list's length is at 39, the suites at 41, the compression count at 47,
// and the body is 49 bytes long.
constexpr int CLIENT_HELLO_SIZE = CLIENT_HELLO_COMPRESSIONS + 2;  // the count, 1, and the null method
constexpr int SERVER_HELLO_SUITE = HELLO_SESSION_ID + OWN_SESSION_ID_SIZE;
constexpr int SERVER_HELLO_COMPRESSION = SERVER_HELLO_SUITE + SUITE_CODE_SIZE;
// The suite is at 39 and the compression method at 41, which makes 42 bytes before any extension.
constexpr int SERVER_HELLO_SIZE = SERVER_HELLO_COMPRESSION + 1;
// Secure renegotiation (RFC 5746): the extension's type, and the suite that stands for an
// empty extension in a client's list.
constexpr int RENEGOTIATION_INFO = 0xFF01;
constexpr int EMPTY_RENEGOTIATION_INFO_SCSV = 0x00FF;
constexpr int EXTENSION_HEADER_SIZE = 4;  // type, then the length of the data
// An empty renegotiation_info in a server hello: the extensions' length, the type, the data's
// length (1) and the empty renegotiated_connection (its length byte, 0).
constexpr int SERVER_HELLO_RENEGOTIATION_SIZE = EXTENSIONS_LENGTH_SIZE + EXTENSION_HEADER_SIZE + 1;
constexpr std::uint8_t NULL_COMPRESSION = 0;
// The version a client of this session offers: 3.1, TLS 1.0.
constexpr std::uint8_t OFFERED_MINOR = 1;
// The randoms of a handshake (m_ucRandoms): the client's, then the server's.
constexpr int CLIENT_RANDOM = 0;
constexpr int SERVER_RANDOM = mu::TLS_RANDOM_SIZE;

// Certificate bodies: the length of the list, then each certificate after its own length.
constexpr int CERTIFICATE_LENGTH_SIZE = 3;

// Client key exchange bodies: in TLS the length of the encrypted pre-master secret comes
// first; SSL 3.0 sends the encrypted secret alone.
constexpr int EXCHANGE_LENGTH_SIZE = 2;
constexpr int PRE_MASTER_SIZE = 48;

// The one byte of a ChangeCipherSpec record.
constexpr std::uint8_t CHANGE_CIPHER_SPEC = 1;

// The nesting of a certificate is chosen by the peer, so the recursive key search needs a limit of
// its own to keep the stack bounded.
constexpr int MAX_DER_DEPTH = 16;

// The length counts the body without these four bytes: a client hello of 49 bytes gets 01 00 00
// 31.
void PutHandshakeHeader(std::uint8_t* p, int type, int length)
{
    p[0] = static_cast<std::uint8_t>(type);
    mu::IntToThreeBytesBE(length, p + HANDSHAKE_LENGTH);
}

// The length leaves out the five bytes of the header itself. A client hello message of 4 + 49 = 53
// bytes offered as version 3.1 gets 16 03 01 00 35.
void PutRecordHeader(std::uint8_t* p, int type, std::uint8_t minor, int length)
{
    p[0] = static_cast<std::uint8_t>(type);
    p[1] = 3;
    p[2] = minor;
    mu::IntToTwoBytesBE(static_cast<unsigned int>(length), p + 3);
}

// Fills a plain buffer from the same generator that is handed to the RSA functions; that one takes
// its arguments in the order nettle expects, context first and destination last.
void SecureBytes(void* buffer, size_t length)
{
    mu::SecureRandomForNettle(nullptr, length, static_cast<std::uint8_t*>(buffer));
}

// Depth-first search for the key announced by an rsaEncryption identifier.
bool FindKeyAtLevel(asn1_der_iterator& i, asn1_iterator_result r, rsa_public_key* key, int depth)
{
    // True only while the element just passed was a sequence that began with the RSA identifier.
    // In a certificate the key is the bit string directly after that sequence, so the flag has to
    // survive exactly one step to the next sibling.
    bool announced = false;
    // Both the end of the data and a decoding error leave the loop, so damaged DER is reported
    // like a certificate without a key.
    while (r == ASN1_ITERATOR_PRIMITIVE || r == ASN1_ITERATOR_CONSTRUCTED)
    {
        if (r == ASN1_ITERATOR_CONSTRUCTED)
        {
            asn1_der_iterator inner;
            asn1_iterator_result ir = asn1_der_decode_constructed(&i, &inner);
            if (depth < MAX_DER_DEPTH)
            {
                // The search works on a copy because it moves its iterator; inner must still stand
                // on the first element for the identifier check below.
                asn1_der_iterator search = inner;
                if (FindKeyAtLevel(search, ir, key, depth + 1))
                    return true;
            }
            static const std::uint8_t rsaEncryption[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
            // Any other constructed element clears the flag again. A bit string that follows a
            // different algorithm identifier, such as the certificate's signature, is therefore
            // not taken for a key.
            announced = ir == ASN1_ITERATOR_PRIMITIVE && inner.type == ASN1_IDENTIFIER && inner.length == 9 &&
                        std::memcmp(inner.data, rsaEncryption, 9) == 0;
        }
        else
        {
            // The first content byte of a bit string counts its unused bits. It must be 0 for a
            // key made of whole bytes, and it is skipped before the rest is parsed as DER of its
            // own.
            if (announced && i.type == ASN1_BITSTRING && i.length >= 1 && i.data[0] == 0)
            {
                asn1_der_iterator k;
                // The 4096 is the largest modulus, in bits, that nettle accepts here. A larger key
                // is refused and the search goes on.
                if (asn1_der_iterator_first(&k, i.length - 1, i.data + 1) == ASN1_ITERATOR_CONSTRUCTED &&
                    rsa_public_key_from_der_iterator(key, 4096, &k))
                    return true;
            }
            announced = false;
        }
        r = asn1_der_iterator_next(&i);
    }
    return false;
}
} // namespace

// Returns the index in the table, or -1 for an unknown code. The index doubles as a rank:
// HandleClientHello prefers the lowest one.
int CStdSecureSession::FindSupportedCipherSuite(std::uint16_t code)
{
    for (int i = 0; i < SUITE_COUNT; ++i)
        if (s_CipherSuites[i].m_usCode == code)
            return i;
    return -1;
}

// Replaces the cipher objects by those for m_iCipherKind and records their sizes. No key is set
// yet; that happens in SetKeysFromKeyBlock once the secrets exist. Both hello handlers store the
// result in m_bSuiteAgreed, so a false here ends in a handshake_failure alert.
bool CStdSecureSession::CreateCipher()
{
    // The encoders were made by the cipher object and go before it. Each pointer is cleared at
    // once, so leaving through the default case keeps no pointer to a deleted object.
    delete m_pbeWriteEncoder;
    m_pbeWriteEncoder = nullptr;
    delete m_pbeReadEncoder;
    m_pbeReadEncoder = nullptr;
    delete m_pbcCipher;
    m_pbcCipher = nullptr;
    switch (m_iCipherKind)
    {
    case 1:
        m_pbcCipher = new C3DESCipher();
        break;
    case 2:
        m_pbcCipher = new CAESCipher(16);
        break;
    case 3:
        m_pbcCipher = new CAESCipher(32);
        break;
    default:
        return false;
    }
    m_iBlockSize = m_pbcCipher->GetBlockSize();
    m_iKeySize = m_pbcCipher->GetKeySize();
    m_iIVSize = m_pbcCipher->GetIVSize();
    m_pbeWriteEncoder = m_pbcCipher->CreateEncoder();
    m_pbeReadEncoder = m_pbcCipher->CreateDecoder();
    m_mbpSavedIV.ResizeIfNeeded(static_cast<unsigned int>(m_iIVSize));
    return true;
}

// Feeds both hashes whatever the version, since SSL 3.0 and TLS 1.0 each build their Finished data
// from the pair. The data must start at a handshake header: record headers, alerts and
// ChangeCipherSpec records do not belong in it.
void CStdSecureSession::UpdateHandshakeHash(const std::uint8_t* data, int length)
{
    if (length <= 0)
        return;
    md5_update(&m_mcHandshakeMD5, static_cast<size_t>(length), data);
    sha1_update(&m_scHandshakeSHA1, static_cast<size_t>(length), data);
}

void CStdSecureSession::LogInputHandshakeMessage(int type, int size)
{
    if (WillLog(IBaseLogger::SEV_UNDEFINED))
    {
        CXMLLogMessage record(L"Handshake Message Arrived");
        record.AddParameter(L"Type", type);
        record.AddParameter(L"Size", size);
        record.Send(m_pxlLogger, IBaseLogger::SEV_UNDEFINED);
    }
}

// Returns false after sending a fatal alert, in which case the remaining messages of the record
// are dropped. One record may carry several messages, for example a server's hello, certificate
// and hello done, and the loop then handles them in turn.
bool CStdSecureSession::HandleHandshakeRecord()
{
    const std::uint8_t* record = m_pucCurrentRecord;
    const int length = m_iCurrentRecordLength;
    // The whole record is hashed before any message in it is handled. The replies sent below are
    // thus hashed after the message they answer, and a Finished message is already in the hash
    // when its handler runs, so it must be compared with verify data calculated earlier.
    UpdateHandshakeHash(record, length);
    int position = 0;
    while (length - position >= HANDSHAKE_HEADER_SIZE)
    {
        const int type = record[position];
        const int size = mu::ThreeBytesToIntBE(record + position + HANDSHAKE_LENGTH, false);
        // The size comes from the peer and is compared with what is left of the record before a
        // handler sees it, so each handler may rely on length bytes being present at body.
        if (size > length - position - HANDSHAKE_HEADER_SIZE)
            break;  // continues in a later record: not taken
        std::uint8_t* body = const_cast<std::uint8_t*>(record) + position + HANDSHAKE_HEADER_SIZE;
        position += HANDSHAKE_HEADER_SIZE + size;

        // No case below answers with close_notify, so its value can stand for success.
        ETLSDescriptionType alert = TLS_AD_CLOSE_NOTIFY;  // none
        bool failSession = false;
        switch (type)
        {
        case HT_CLIENT_HELLO:
            if (m_bServerRole && m_iSessionState == SS_ESTABLISHED)
            {
                // The session never renegotiates: the hello is declined and the session goes on.
                Log(IBaseLogger::SEV_WARNING, L"Renegotiation refused");
                // alert stays unset here, so this warning neither fails the session nor stops the
                // loop.
                SendAlert(TLS_AL_WARNING, TLS_AD_NO_RENEGOTIATION);
                break;
            }
            // A hello is taken once and only from the idle state. A second one during the
            // handshake would replace the randoms and the cipher that the first one settled.
            if (!m_bServerRole || m_bClientHelloDone || m_iSessionState != SS_IDLE)
            {
                alert = TLS_AD_UNEXPECTED_MESSAGE;
                break;
            }
            m_iSessionState = SS_HANDSHAKING;
            m_bClientHelloDone = true;
            // The pair is fetched once and held for this handshake. If the process-wide
            // certificate is replaced meanwhile, the client key exchange is still decrypted with
            // the key that belongs to the certificate already sent.
            m_spCredentials = CTLSServerCredentials::GetCurrent();
            HandleClientHello(body, size);
            if (!m_spCredentials)
            {
                Log(IBaseLogger::SEV_ERROR, L"No server certificate configured");
                alert = TLS_AD_HANDSHAKE_FAILURE;
            }
            else if (!m_bSuiteAgreed)
                alert = TLS_AD_HANDSHAKE_FAILURE;
            else
            {
                // The protocol prescribes this order, and each message enters the handshake hash
                // as it is sent, so changing the order would also change the verify data of both
                // sides.
                SendServerHello();
                SendCertificate();
                SendServerHelloDone();
            }
            break;
        case HT_CLIENT_KEY_EXCHANGE:
            if (!m_bServerRole || m_bPreMasterSecretPresent)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else if (!m_bSuiteAgreed || !m_spCredentials)
                alert = TLS_AD_HANDSHAKE_FAILURE;
            else if (!HandleClientKeyExchange(body, size))
                alert = TLS_AD_DECRYPT_ERROR;
            else
            {
                // Each step feeds the next: the pre-master secret gives the master secret, that
                // gives the key block, and the key block gives the keys. The verify data is taken
                // now because the hash ends with the client key exchange, which is just what the
                // client's Finished covers.
                CalculateMasterSecret();
                CalculateKeyBlock();
                if (!SetKeysFromKeyBlock())
                    alert = TLS_AD_HANDSHAKE_FAILURE;
                else
                    CalculateVerifyHandshakeData();
            }
            break;
        // A server hello counts only after our own hello and only once. m_bServerHelloDone is set
        // after a suite was agreed, and the certificate and certificate request cases depend on
        // it.
        case HT_SERVER_HELLO:
            if (m_bServerRole || !m_bClientHelloDone || m_bServerHelloDone)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else
            {
                HandleServerHello(body, size);
                if (!m_bSuiteAgreed)
                    alert = TLS_AD_HANDSHAKE_FAILURE;
                else
                    m_bServerHelloDone = true;
            }
            break;
        // Certificates are taken until the pre-master secret exists. After that the key exchange
        // has used the chain, and a new one would no longer be the one that was verified.
        case HT_CERTIFICATE:
            if (m_bServerRole || !m_bServerHelloDone || m_bPreMasterSecretPresent)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else
                HandleCertificate(body, size);
            break;
        case HT_CERTIFICATE_REQUEST:
            // A client has no certificate of its own to prove: it answers after the server
            // hello done with an empty list (never with the server's certificate, which it
            // could not back with a certificate verify).
            if (m_bServerRole)
                alert = TLS_AD_UNEXPECTED_MESSAGE;  // only a server asks for certificates
            else if (!m_bServerHelloDone || m_bPreMasterSecretPresent)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else
                m_bCertificateRequested = true;
            break;
        case HT_SERVER_HELLO_DONE:
            if (m_bServerRole || !m_bClientHelloDone || m_bPreMasterSecretPresent)
            {
                alert = TLS_AD_UNEXPECTED_MESSAGE;
                break;
            }
            Log(IBaseLogger::SEV_STATUS, L"Received Server Hello Done");
            // The checks run before anything secret is made: the pre-master secret is created and
            // encrypted only for a key whose certificate chain passed verification.
            if (!m_bSuiteAgreed || !m_bServerHelloDone)
                alert = TLS_AD_HANDSHAKE_FAILURE;  // no cipher: nothing could be protected
            else if (m_vServerCertificates.empty())
                alert = TLS_AD_NO_CERTIFICATE;
            else if (!VerifyServerCertificates())
                alert = TLS_AD_BAD_CERTIFICATE;
            else
            {
                if (m_bCertificateRequested)
                    SendEmptyClientCertificate();
                CreatePreMasterSecret();
                if (!SendClientKeyExchange())
                    alert = TLS_AD_BAD_CERTIFICATE;
                else
                {
                    CalculateMasterSecret();
                    CalculateKeyBlock();
                    if (!SetKeysFromKeyBlock())
                        alert = TLS_AD_HANDSHAKE_FAILURE;
                    else
                    {
                        // The verify data is calculated twice on purpose. The first result covers
                        // the messages up to our key exchange and is sent in our Finished.
                        // FinishHandshake(true) adds that Finished to the hash, and the second
                        // result is what the server's Finished must contain. Dropping either call,
                        // or the true, makes one side's check fail.
                        ChangeCipher();
                        CalculateVerifyHandshakeData();
                        FinishHandshake(true);
                        CalculateVerifyHandshakeData();
                    }
                }
            }
            failSession = alert != TLS_AD_CLOSE_NOTIFY;
            break;
        case HT_FINISHED:
            // Only protected, only once, only after the keys were agreed.
            if (!m_bPeerCipherChanged || m_bHandshakeComplete)
                alert = TLS_AD_UNEXPECTED_MESSAGE;
            else if (!HandleFinishedHandshakeMessage(body, size))
            {
                m_iSessionState = SS_FAILED;
                alert = TLS_AD_DECRYPT_ERROR;
            }
            else if (m_bServerRole)
            {
                // The client's Finished was hashed at the top of this method, so recalculating now
                // gives the server's verify data over one message more than the data just checked.
                // Our own Finished stays out of the hash because no later message depends on it.
                ChangeCipher();
                CalculateVerifyHandshakeData();
                FinishHandshake(false);
                CompleteHandshake();
            }
            else
                CompleteHandshake();
            break;
        default:
            LogInputHandshakeMessage(type, size);
            alert = TLS_AD_UNEXPECTED_MESSAGE;
            break;
        }
        // One exit for every refusal. Only the hello done case asks for SS_FAILED through
        // failSession; the Finished case sets that state itself.
        if (alert != TLS_AD_CLOSE_NOTIFY)
        {
            if (failSession)
                m_iSessionState = SS_FAILED;
            SendAlert(TLS_AL_FATAL, alert);
            return false;  // the rest of the record is not taken
        }
    }
    return true;
}

// Reads the hello front to back and settles version, client random and suite. It returns nothing:
// m_bSuiteAgreed is cleared first and set only by a successful CreateCipher, so every early return
// makes the caller answer with handshake_failure.
void CStdSecureSession::HandleClientHello(std::uint8_t* body, int length)
{
    m_bSuiteAgreed = false;
    if (length < 2)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    const int major = body[HELLO_VERSION];
    const int minor = body[HELLO_VERSION + 1];
    if (major <= 2)
    {
        if (WillLog(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Client hello incompatible version");
            record.AddParameter(L"Client-Major", major);
            record.AddParameter(L"Client-Minor", minor);
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        return;
    }
    // Every field is checked against the message before it is read.
    int p = HELLO_RANDOM;
    // Version, random and the session id's length byte: with a random of 32 bytes at least 35
    // bytes must be there.
    if (length < p + mu::TLS_RANDOM_SIZE + 1)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    // The version is kept exactly as offered, even when a lower one is used, because the client
    // repeats it inside the pre-master secret and HandleClientKeyExchange compares the two.
    m_ucOfferedVersion[0] = static_cast<std::uint8_t>(major);
    m_ucOfferedVersion[1] = static_cast<std::uint8_t>(minor);
    // Only 3.0 selects SSL 3.0; everything higher is answered with TLS 1.0. A client offering 3.3
    // gets minor version 1 here while m_ucOfferedVersion keeps 3 and 3.
    m_ucMinorVersion = major == 3 && minor == 0 ? 0 : 1;
    std::memcpy(m_ucRandoms + CLIENT_RANDOM, body + p, mu::TLS_RANDOM_SIZE);
    p += mu::TLS_RANDOM_SIZE;
    const int sessionIdLength = body[p++];
    // The two extra bytes are the length of the suite list, which is read next.
    if (sessionIdLength > MAX_SESSION_ID_SIZE || length < p + sessionIdLength + SUITES_LENGTH_SIZE)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    p += sessionIdLength;
    const int suitesLength = mu::TwoBytesToIntBE(body + p);
    p += SUITES_LENGTH_SIZE;
    // Suites are two bytes each, so an odd length cannot be a list of them. The extra byte is the
    // compression count after the list.
    if ((suitesLength & 1) || length < p + suitesLength + 1)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    int chosen = -1;
    bool secureRenegotiation = false;
    for (int i = 0; i < suitesLength; i += SUITE_CODE_SIZE)
    {
        const int code = mu::TwoBytesToIntBE(body + p + i);
        if (code == EMPTY_RENEGOTIATION_INFO_SCSV)
            secureRenegotiation = true;
        const int index = FindSupportedCipherSuite(static_cast<std::uint16_t>(code));
        // The table's order decides, not the client's: if the client lists the suites with index 2
        // and then 0, index 0 is chosen.
        if (index >= 0 && (chosen < 0 || index < chosen))
            chosen = index;
    }
    p += suitesLength;
    const int compressionCount = body[p++];
    if (length < p + compressionCount)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    p += compressionCount;
    // A hello may end after the compression methods. If anything follows, it must hold at least
    // the two length bytes and as many bytes as they announce.
    if (length > p && (length < p + EXTENSIONS_LENGTH_SIZE ||
                       length < p + EXTENSIONS_LENGTH_SIZE + mu::TwoBytesToIntBE(body + p)))
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
        return;
    }
    if (length > p)
    {
        // The extensions: only renegotiation_info is read. On a first handshake it must be
        // empty; anything else is a client that believes it renegotiates.
        const int end = p + EXTENSIONS_LENGTH_SIZE + mu::TwoBytesToIntBE(body + p);
        int e = p + EXTENSIONS_LENGTH_SIZE;
        // The walk stays inside the announced extension block. Each size is checked against the
        // rest of the block before the data is looked at, and extensions of other types are
        // stepped over.
        while (end - e >= EXTENSION_HEADER_SIZE)
        {
            const int type = mu::TwoBytesToIntBE(body + e);
            const int size = mu::TwoBytesToIntBE(body + e + 2);
            e += EXTENSION_HEADER_SIZE;
            if (size > end - e)
            {
                Log(IBaseLogger::SEV_ERROR, L"Malformed Client Hello");
                return;
            }
            if (type == RENEGOTIATION_INFO)
            {
                // An empty renegotiation_info is a single byte, the length 0 of the connection
                // data inside it.
                if (size != 1 || body[e] != 0)
                {
                    Log(IBaseLogger::SEV_ERROR, L"Client Hello: renegotiation info not empty");
                    return;
                }
                secureRenegotiation = true;
            }
            e += size;
        }
    }
    if (chosen < 0)
    {
        Log(IBaseLogger::SEV_ERROR, L"Client Hello: Failed to find cipher");
        return;
    }
    // Stored only after the whole hello was accepted. SendServerHello reads it to decide whether
    // to add its own extension.
    m_bSecureRenegotiation = secureRenegotiation;
    m_iCipherSuite = chosen;
    m_iCipherKind = s_CipherSuites[chosen].m_iCipherKind;
    m_bSuiteAgreed = CreateCipher();
    if (WillLog(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Received Client Hello");
        record.AddParameter(L"Client-Minor", minor);
        record.AddParameter(L"Protocol-Minor", static_cast<int>(m_ucMinorVersion));
        record.AddParameter(L"Selected-Suite", static_cast<int>(s_CipherSuites[chosen].m_usCode));
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

// Adds the headers, the hashing and the choice between plain and protected sending to a body the
// caller has written at HANDSHAKE_BODY. The hash gets the handshake header and body but not the
// record header. The result is that of the send.
bool CStdSecureSession::SendHandshakeMessage(std::uint8_t* record, int type, int bodyLength, bool addToHash)
{
    std::uint8_t* message = record + HANDSHAKE_MESSAGE;
    const int length = HANDSHAKE_HEADER_SIZE + bodyLength;
    PutHandshakeHeader(message, type, bodyLength);
    if (addToHash)
        UpdateHandshakeHash(message, length);
    // Finished is the one message sent after our ChangeCipherSpec; every other one goes in a
    // plain record of its own.
    if (type == HT_FINISHED)
        return EncodeAndSendContent(TLS_CT_HANDSHAKE, length, message, nullptr);
    // The client hello goes before any version is agreed: its record names the one offered.
    const std::uint8_t minor = type == HT_CLIENT_HELLO ? m_ucOfferedVersion[1] : m_ucMinorVersion;
    PutRecordHeader(record, TLS_CT_HANDSHAKE, minor, length);
    return SendPlainRecord(record, RECORD_HEADER_SIZE + length);
}

// Writes a hello of fixed size and keeps what later steps need: the client random for the key
// derivation and the offered version for the pre-master secret.
void CStdSecureSession::SendClientHello()
{
    std::uint8_t record[HANDSHAKE_BODY + CLIENT_HELLO_SIZE];
    std::uint8_t* body = record + HANDSHAKE_BODY;
    m_ucOfferedVersion[0] = 3;
    m_ucOfferedVersion[1] = OFFERED_MINOR;
    body[HELLO_VERSION] = m_ucOfferedVersion[0];
    body[HELLO_VERSION + 1] = m_ucOfferedVersion[1];
    SecureBytes(m_ucRandoms + CLIENT_RANDOM, mu::TLS_RANDOM_SIZE);
    std::memcpy(body + HELLO_RANDOM, m_ucRandoms + CLIENT_RANDOM, mu::TLS_RANDOM_SIZE);
    body[HELLO_SESSION_ID_LENGTH] = OWN_SESSION_ID_SIZE;
    SecureBytes(body + HELLO_SESSION_ID, OWN_SESSION_ID_SIZE);
    mu::IntToTwoBytesBE(SUITE_COUNT * SUITE_CODE_SIZE, body + CLIENT_HELLO_SUITES_LENGTH);
    for (int i = 0; i < SUITE_COUNT; ++i)
        mu::IntToTwoBytesBE(s_CipherSuites[i].m_usCode, body + CLIENT_HELLO_SUITES + SUITE_CODE_SIZE * i);
    body[CLIENT_HELLO_COMPRESSIONS] = 1;
    body[CLIENT_HELLO_COMPRESSIONS + 1] = NULL_COMPRESSION;
    // Set before the message leaves, because HandleHandshakeRecord refuses a server hello as
    // unexpected while this is false.
    m_bClientHelloDone = true;
    SendHandshakeMessage(record, HT_CLIENT_HELLO, CLIENT_HELLO_SIZE);
    Log(IBaseLogger::SEV_UNDEFINED, L"Sent Client Hello Message");
}

// Needs the results of HandleClientHello: the suite index, the minor version and the renegotiation
// flag. The server random made here completes m_ucRandoms, from which the keys are later derived.
void CStdSecureSession::SendServerHello()
{
    // The buffer has room for the longer form, 42 + 7 = 49 body bytes; size below says how many of
    // them are sent.
    std::uint8_t record[HANDSHAKE_BODY + SERVER_HELLO_SIZE + SERVER_HELLO_RENEGOTIATION_SIZE];
    std::uint8_t* body = record + HANDSHAKE_BODY;
    body[HELLO_VERSION] = 3;
    body[HELLO_VERSION + 1] = m_ucMinorVersion;
    SecureBytes(m_ucRandoms + SERVER_RANDOM, mu::TLS_RANDOM_SIZE);
    std::memcpy(body + HELLO_RANDOM, m_ucRandoms + SERVER_RANDOM, mu::TLS_RANDOM_SIZE);
    body[HELLO_SESSION_ID_LENGTH] = OWN_SESSION_ID_SIZE;
    SecureBytes(body + HELLO_SESSION_ID, OWN_SESSION_ID_SIZE);
    mu::IntToTwoBytesBE(s_CipherSuites[m_iCipherSuite].m_usCode, body + SERVER_HELLO_SUITE);
    body[SERVER_HELLO_COMPRESSION] = NULL_COMPRESSION;
    int size = SERVER_HELLO_SIZE;
    if (m_bSecureRenegotiation)
    {
        std::uint8_t* extensions = body + SERVER_HELLO_SIZE;
        // The extension block is 5 bytes long: two for the type, two for the data's length and one
        // byte of data. With its own two length bytes in front it adds 7 to the hello.
        mu::IntToTwoBytesBE(EXTENSION_HEADER_SIZE + 1, extensions);
        mu::IntToTwoBytesBE(RENEGOTIATION_INFO, extensions + EXTENSIONS_LENGTH_SIZE);
        mu::IntToTwoBytesBE(1, extensions + EXTENSIONS_LENGTH_SIZE + 2);
        extensions[EXTENSIONS_LENGTH_SIZE + EXTENSION_HEADER_SIZE] = 0;
        size += SERVER_HELLO_RENEGOTIATION_SIZE;
    }
    SendHandshakeMessage(record, HT_SERVER_HELLO, size);
    Log(IBaseLogger::SEV_UNDEFINED, L"Sent Server Hello Message");
}

// Sends a list with the one certificate of the server's pair. The local shared pointer keeps the
// credentials alive while der refers into them.
void CStdSecureSession::SendCertificate()
{
    std::shared_ptr<const CTLSServerCredentials> credentials =
        m_spCredentials ? m_spCredentials : CTLSServerCredentials::GetCurrent();
    static const std::vector<std::uint8_t> none;
    const std::vector<std::uint8_t>& der = credentials ? credentials->GetCertificate() : none;
    const int n = static_cast<int>(der.size());
    // An empty list when there is no certificate; never a record beyond the limit.
    const int listLength =
        n > 0 && HANDSHAKE_HEADER_SIZE + 2 * CERTIFICATE_LENGTH_SIZE + n <= MAX_RECORD_PLAINTEXT
            ? CERTIFICATE_LENGTH_SIZE + n
            : 0;
    const int bodyLength = CERTIFICATE_LENGTH_SIZE + listLength;
    std::vector<std::uint8_t> record(static_cast<size_t>(HANDSHAKE_BODY + bodyLength));
    std::uint8_t* body = record.data() + HANDSHAKE_BODY;
    mu::IntToThreeBytesBE(listLength, body);
    if (listLength > 0)
    {
        mu::IntToThreeBytesBE(n, body + CERTIFICATE_LENGTH_SIZE);
        std::memcpy(body + 2 * CERTIFICATE_LENGTH_SIZE, der.data(), der.size());
    }
    SendHandshakeMessage(record.data(), HT_CERTIFICATE, bodyLength);
    Log(IBaseLogger::SEV_STATUS, L"Sent Certificate Message");
}

void CStdSecureSession::SendEmptyClientCertificate()
{
    if (m_ucMinorVersion == 0)
    {
        // SSL 3.0 says "no certificate" with a warning alert instead.
        const std::uint8_t record[7] = {TLS_CT_ALERT, 3, 0, 0, 2, TLS_AL_WARNING, TLS_AD_NO_CERTIFICATE};
        // An alert is not a handshake message, so it goes out directly and leaves the handshake
        // hash alone. It can go plain because our ChangeCipherSpec follows later.
        SendPlainRecord(record, sizeof(record));
        return;
    }
    std::uint8_t record[HANDSHAKE_BODY + CERTIFICATE_LENGTH_SIZE];
    mu::IntToThreeBytesBE(0, record + HANDSHAKE_BODY);  // the list's length
    // In TLS the empty list is a real handshake message of three zero bytes and is hashed like the
    // others; the server counts it in its own hash too.
    SendHandshakeMessage(record, HT_CERTIFICATE, CERTIFICATE_LENGTH_SIZE);
    Log(IBaseLogger::SEV_STATUS, L"Sent Certificate Message");
}

void CStdSecureSession::SendServerHelloDone()
{
    std::uint8_t record[HANDSHAKE_BODY];
    SendHandshakeMessage(record, HT_SERVER_HELLO_DONE, 0);
    Log(IBaseLogger::SEV_UNDEFINED, L"Sent Server Hello Done Message");
}

// Recovers the pre-master secret with the key of this handshake's credentials, which the caller
// has checked to be present. False means only that no memory was available; a bad message still
// gives true, with a random secret in place.
bool CStdSecureSession::HandleClientKeyExchange(std::uint8_t* body, int length)
{
    const rsa_public_key& pub = m_spCredentials->GetPublicKey();
    const rsa_private_key& priv = m_spCredentials->GetPrivateKey();
    const int k = static_cast<int>(pub.size);
    const std::uint8_t* cipher = body;
    int cipherLength = length;
    bool wellFormed = true;
    if (m_ucMinorVersion != 0)
    {
        // With a 2048-bit key the body has 258 bytes and the prefix says 256. A body of one byte
        // gives -1 on both sides and passes this comparison; the check against the key size below
        // then marks it as malformed.
        const int prefixed = length >= EXCHANGE_LENGTH_SIZE ? mu::TwoBytesToIntBE(body) : -1;
        if (prefixed != length - EXCHANGE_LENGTH_SIZE)
        {
            if (WillLog(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Invalid cipher length");
                record.AddParameter(L"Cipher-length", prefixed);
                record.AddParameter(L"Total-length", length);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            wellFormed = false;
        }
        cipher = body + EXCHANGE_LENGTH_SIZE;
        cipherLength = length - EXCHANGE_LENGTH_SIZE;
    }
    // An RSA ciphertext is as long as the modulus, so leading zero bytes must have been sent. SSL
    // 3.0 bodies have no prefix and are measured here for the first time.
    if (wellFormed && cipherLength != k)
    {
        if (WillLog(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Invalid cipher length");
            record.AddParameter(L"Cipher-length", cipherLength);
            record.AddParameter(L"Key-length", k);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        wellFormed = false;
    }
    // Whatever fails from here on - padding, length, version bytes - the handshake goes on
    // with a random secret and fails at the Finished check: no early answer tells the
    // peer which part was wrong.
    std::uint8_t* secret = m_mbpPreMasterSecret.Resize(PRE_MASTER_SIZE);
    if (!secret)
        return false;
    // The random secret is put in place before decryption, so the outcome of the decryption
    // decides only whether it gets overwritten.
    SecureBytes(secret, PRE_MASTER_SIZE);
    if (wellFormed)
    {
        std::uint8_t decrypted[PRE_MASTER_SIZE];
        // The version bytes are compared below even when decryption failed, so they need a defined
        // value.
        std::memset(decrypted, 0, sizeof(decrypted));
        mpz_t c;
        mpz_init(c);
        nettle_mpz_set_str_256_u(c, static_cast<size_t>(cipherLength), cipher);
        int ok = rsa_sec_decrypt(&pub, &priv, nullptr, mu::SecureRandomForNettle, PRE_MASTER_SIZE, decrypted, c);
        mpz_clear(c);
        const unsigned int versionDiff =
            static_cast<unsigned int>(decrypted[0] ^ m_ucOfferedVersion[0]) |
            static_cast<unsigned int>(decrypted[1] ^ m_ucOfferedVersion[1]);
        // Gives 1 for equal versions and 0 otherwise without a branch. A difference of 0 has a
        // clear top bit, and 0 ^ 1 is 1; a difference of 1 is or-ed with its negation 0xFFFFFFFF,
        // the top bit is set, and 1 ^ 1 is 0.
        const int versionOk = static_cast<int>(((versionDiff | (0u - versionDiff)) >> 31) ^ 1u);
        // Copies under a condition without branching on it, so neither the padding result nor the
        // version result shows as a different path through the code.
        cnd_memcpy(ok & versionOk, secret, decrypted, PRE_MASTER_SIZE);
        // Writing through a volatile pointer keeps the compiler from dropping stores to an array
        // that is about to go out of scope.
        volatile std::uint8_t* wipe = decrypted;
        for (int i = 0; i < PRE_MASTER_SIZE; ++i)
            wipe[i] = 0;
    }
    m_bPreMasterSecretPresent = true;
    Log(IBaseLogger::SEV_STATUS, L"Client Key Exchange Accepted");
    return true;
}

// Compares the peer's Finished with the verify data calculated before that message was hashed. A
// server expects the client's data and a client the server's.
bool CStdSecureSession::HandleFinishedHandshakeMessage(std::uint8_t* body, int length)
{
    const int expectedLength = m_ucMinorVersion == 0 ? mu::SSL_VERIFY_DATA_SIZE : mu::TLS_VERIFY_DATA_SIZE;
    const std::uint8_t* expected = m_bServerRole ? m_ucClientVerifyData : m_ucServerVerifyData;
    // The length is tested first, so the comparison does not read past the body. memeql_sec takes
    // the same time wherever the first difference lies.
    if (length == expectedLength && memeql_sec(body, expected, static_cast<size_t>(expectedLength)))
    {
        Log(IBaseLogger::SEV_STATUS, L"Finished Handshake Verified");
        return true;
    }
    Log(IBaseLogger::SEV_ERROR, L"Failed to verify finished message");
    return false;
}

// Takes over the server's choice of version, suite and random. As with the client hello, failure
// shows only in m_bSuiteAgreed staying false. Bytes after the compression method are not read.
void CStdSecureSession::HandleServerHello(std::uint8_t* body, int length)
{
    m_bSuiteAgreed = false;
    // The session id, then a suite and a compression method.
    if (length < HELLO_SESSION_ID ||
        length < HELLO_SESSION_ID + body[HELLO_SESSION_ID_LENGTH] + SUITE_CODE_SIZE + 1 ||
        body[HELLO_SESSION_ID_LENGTH] > MAX_SESSION_ID_SIZE)
    {
        Log(IBaseLogger::SEV_ERROR, L"Malformed Server Hello");
        return;
    }
    const int major = body[HELLO_VERSION];
    const int minor = body[HELLO_VERSION + 1];
    std::memcpy(m_ucRandoms + SERVER_RANDOM, body + HELLO_RANDOM, mu::TLS_RANDOM_SIZE);
    const int p = HELLO_SESSION_ID + body[HELLO_SESSION_ID_LENGTH];
    const std::uint16_t code = static_cast<std::uint16_t>(mu::TwoBytesToIntBE(body + p));
    const int compression = body[p + SUITE_CODE_SIZE];
    m_iCipherSuite = FindSupportedCipherSuite(code);
    // Only the versions offered: SSL 3.0 and TLS 1.0.
    if (m_iCipherSuite < 0 || compression != 0 || major != 3 || minor > 1)
    {
        if (WillLog(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Invalid server cipher and/or compression method");
            record.AddParameter(L"Cipher0", static_cast<int>(code >> 8));
            record.AddParameter(L"Cipher1", static_cast<int>(code & 0xFF));
            record.AddParameter(L"Compression-Method", compression);
            record.AddParameter(L"Server-Major", major);
            record.AddParameter(L"Server-Minor", minor);
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        return;
    }
    // From here on the server's version governs the session: it selects the form of the key
    // exchange body, the size of the verify data and the version in our record headers.
    m_ucMinorVersion = static_cast<std::uint8_t>(minor);
    m_iCipherKind = s_CipherSuites[m_iCipherSuite].m_iCipherKind;
    m_bSuiteAgreed = CreateCipher();
    if (WillLog(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Received Server Hello");
        record.AddParameter(L"Client-Minor", minor);
        record.AddParameter(L"Protocol-Minor", static_cast<int>(m_ucMinorVersion));
        record.AddParameter(L"Suite-Code", static_cast<int>(code));
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

// Collects the certificates in the order sent; the first is the one whose key
// SendClientKeyExchange uses. A malformed message raises no alert here: if no chain was stored
// before, the hello done case finds it empty and answers with no_certificate.
void CStdSecureSession::HandleCertificate(std::uint8_t* body, int length)
{
    if (length < CERTIFICATE_LENGTH_SIZE)
        return;
    const int listLength = mu::ThreeBytesToIntBE(body, false);
    if (listLength > length - CERTIFICATE_LENGTH_SIZE)
        return;  // a list running past the message is ignored
    std::vector<std::vector<std::uint8_t>> chain;
    int p = CERTIFICATE_LENGTH_SIZE;
    const int end = CERTIFICATE_LENGTH_SIZE + listLength;
    // For a list of 1003 bytes holding one certificate of 1000, p starts at 3 and end is 1006; the
    // certificate just fits and p ends at 1006. An entry that runs past the list stops the walk,
    // and those before it are kept.
    while (end - p >= CERTIFICATE_LENGTH_SIZE)
    {
        const int n = mu::ThreeBytesToIntBE(body + p, false);
        if (n > end - p - CERTIFICATE_LENGTH_SIZE)
            break;
        const std::uint8_t* der = body + p + CERTIFICATE_LENGTH_SIZE;
        chain.emplace_back(der, der + n);
        p += CERTIFICATE_LENGTH_SIZE + n;
    }
    if (!chain.empty())
        m_vServerCertificates = std::move(chain);
    if (WillLog(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Received Certificates");
        record.AddParameter(L"count", static_cast<int>(m_vServerCertificates.size()));
        record.AddParameter(L"total-size", listLength);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

// Uses the current time for the validity check. The reason for a refusal goes to the log only; the
// caller sends the peer a plain bad_certificate.
bool CStdSecureSession::VerifyServerCertificates()
{
    std::string error;
    if (CCertificateVerifier::Get().Verify(m_vServerCertificates, m_sPeerHostName,
                                           static_cast<long long>(std::time(nullptr)), error))
        return true;
    if (WillLog(IBaseLogger::SEV_ERROR))
    {
        CXMLLogMessage record(L"Server certificate not trusted");
        record.AddParameter(L"Reason", error.c_str());
        record.AddParameter(L"Host", m_sPeerHostName.c_str());
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
    return false;
}

void CStdSecureSession::CreatePreMasterSecret()
{
    std::uint8_t* secret = m_mbpPreMasterSecret.Resize(PRE_MASTER_SIZE);
    // The present flag is then not set, and SendClientKeyExchange turns that into a failure, so no
    // handshake goes on without a secret.
    if (!secret)
        return;
    // The version offered in the client hello (always 3.1 in this session's own hello).
    secret[0] = m_ucOfferedVersion[0];
    secret[1] = m_ucOfferedVersion[1];
    SecureBytes(secret + 2, PRE_MASTER_SIZE - 2);
    m_bPreMasterSecretPresent = true;
}

// Expects a key already initialised by the caller, who also clears it. It only locates an RSA key
// and judges nothing about the certificate; that is the part of VerifyServerCertificates.
bool CStdSecureSession::FindPublicKey(const std::uint8_t* der, unsigned length, rsa_public_key* key)
{
    asn1_der_iterator i;
    asn1_iterator_result r = asn1_der_iterator_first(&i, length, der);
    return FindKeyAtLevel(i, r, key, 0);
}

// Encrypts the pre-master secret for the first certificate of the chain, which the caller has
// checked not to be empty. It returns false when there is no RSA key to use, when encryption fails
// or when sending fails.
bool CStdSecureSession::SendClientKeyExchange()
{
    rsa_public_key key;
    rsa_public_key_init(&key);
    const std::vector<std::uint8_t>& certificate = m_vServerCertificates.front();
    if (!FindPublicKey(certificate.data(), static_cast<unsigned>(certificate.size()), &key))
    {
        rsa_public_key_clear(&key);
        Log(IBaseLogger::SEV_WARNING, L"Failed to find server public key in certificate");
        return false;
    }
    const int k = static_cast<int>(key.size);
    // A first test for keys too short to hold the secret. The padding needs some more room, and
    // rsa_encrypt refuses a key that lacks it.
    bool ok = k > PRE_MASTER_SIZE + 3 && m_bPreMasterSecretPresent;
    std::vector<std::uint8_t> record;
    int bodyLength = 0;
    if (ok)
    {
        // With a 2048-bit key k is 256, so the body is 258 bytes in TLS and 256 in SSL 3.0, where
        // the length is left out.
        const int prefix = m_ucMinorVersion != 0 ? EXCHANGE_LENGTH_SIZE : 0;
        bodyLength = k + prefix;
        record.assign(static_cast<size_t>(HANDSHAKE_BODY + bodyLength), 0);
        if (prefix)
            mu::IntToTwoBytesBE(static_cast<unsigned int>(k), record.data() + HANDSHAKE_BODY);
        mpz_t c;
        mpz_init(c);
        // PKCS #1 v1.5 padding with non-zero random bytes from the secure generator.
        ok = rsa_encrypt(&key, nullptr, mu::SecureRandomForNettle, PRE_MASTER_SIZE, m_mbpPreMasterSecret.GetData(),
                         c) != 0;
        // The encrypted number can be shorter than the modulus. Writing it at the full width keeps
        // the leading zeros, without which the length would not match the key's size at the other
        // end.
        if (ok)  // k bytes, zeros first
            nettle_mpz_get_str_256(static_cast<size_t>(k), record.data() + HANDSHAKE_BODY + prefix, c);
        mpz_clear(c);
    }
    rsa_public_key_clear(&key);
    if (!ok)
        return false;
    ok = SendHandshakeMessage(record.data(), HT_CLIENT_KEY_EXCHANGE, bodyLength);
    Log(IBaseLogger::SEV_UNDEFINED, L"Sent Client Key Exchange Message");
    return ok;
}

// Announces the new keys and switches to them. A second call sends nothing. The record is not a
// handshake message and so stays out of the handshake hash.
void CStdSecureSession::ChangeCipher()
{
    // The lock covers both the record and the flag, so a record written by another thread comes
    // either before the announcement or after the switch, never in between.
    CMutexProtection write(m_meWrite, WAIT_FOREVER);
    if (m_bOwnCipherChanged)
        return;
    std::uint8_t record[RECORD_HEADER_SIZE + 1];
    PutRecordHeader(record, TLS_CT_CHANGE_CIPHER_SPEC, m_ucMinorVersion, 1);
    record[RECORD_HEADER_SIZE] = CHANGE_CIPHER_SPEC;
    if (m_piicInnerConnection)
        m_piicInnerConnection->Send(record, sizeof(record), nullptr);
    // Set after the send because the announcement itself must go out plain; the Finished message
    // that follows is the first to use the new keys.
    m_bOwnCipherChanged = true;
    // Released before logging, so a slow logger does not hold up other writers.
    write.Unlock();
    Log(IBaseLogger::SEV_STATUS, L"Sent Change Cipher Message");
}

// Sends our verify data as it stands, so CalculateVerifyHandshakeData has to run just before, and
// ChangeCipher before the message goes out. A client passes true because the server's Finished
// covers this message too.
bool CStdSecureSession::FinishHandshake(bool addToHash)
{
    const int v = m_ucMinorVersion == 0 ? mu::SSL_VERIFY_DATA_SIZE : mu::TLS_VERIFY_DATA_SIZE;
    // Sized for the larger form, the 36 bytes of SSL 3.0; TLS 1.0 uses the first 12 and v limits
    // what is copied and sent.
    std::uint8_t record[HANDSHAKE_BODY + mu::SSL_VERIFY_DATA_SIZE];
    std::memcpy(record + HANDSHAKE_BODY, m_bServerRole ? m_ucServerVerifyData : m_ucClientVerifyData,
                static_cast<size_t>(v));
    const bool ok = SendHandshakeMessage(record, HT_FINISHED, v, addToHash);
    Log(IBaseLogger::SEV_STATUS, L"Sent Handshake Finish Message");
    return ok;
}

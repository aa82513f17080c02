/*
 * Loads, creates and shares the RSA certificate and key a TLS server presents. EnsureCurrent
 * drives the start: it reads the PEM pair from the data folder, or has Generate build one and
 * stores it, then passes the text through FromPEM and FromDER and publishes the result with
 * SetCurrent. GetCurrent hands out that shared object, which is const once published. A mutex
 * guards the shared pointer, and failures are reported through an error text or the logger.
 */
#include "Security/TLSServerCredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nettle/bignum.h>
#include <nettle/sha1.h>

#include "Runtime/LoggerInterfaces.h"
#include "Data/XMLLogMessage.h"
#include "Runtime/Randomizer.h"
#include "Security/DEREncoding.h"
#include "Security/X509Certificate.h"

namespace mu
{
// Has the form of nettle's random callback, which returns nothing and so cannot report a failure.
// Generate also calls it directly for the serial number.
void SecureRandomForNettle(void*, size_t length, std::uint8_t* destination)
{
    if (!GetSecureRandomBytes(destination, length))
        std::abort();  // never go on with predictable key material
}
} // namespace mu

namespace
{
const char* const CERTIFICATE_FILE = "TLSCertificate.pem";
const char* const KEY_FILE = "TLSPrivateKey.pem";
// Upper bound handed to nettle when a key is parsed; a larger modulus is refused.
const unsigned MAX_KEY_BITS = 16384;

// Guards the pointer below, not the object it refers to, which readers use without a lock.
std::mutex g_mCurrent;
std::shared_ptr<const CTLSServerCredentials> g_spCurrent;

// Big-endian bytes of a non-negative number, at least one byte long so that zero still has an
// encoding.
std::vector<std::uint8_t> MpzBytes(const mpz_t value)
{
    size_t n = nettle_mpz_sizeinbase_256_u(value);
    std::vector<std::uint8_t> out(n ? n : 1, 0);
    nettle_mpz_get_str_256(out.size(), out.data(), value);
    return out;
}

void AppendMpz(std::vector<std::uint8_t>& out, const mpz_t value)
{
    std::vector<std::uint8_t> bytes = MpzBytes(value);
    mu::DERAppendUnsigned(out, bytes.data(), bytes.size());
}

// The RSAPrivateKey inside a PKCS #8 wrapper, or the bytes unchanged.
std::vector<std::uint8_t> UnwrapPKCS8(const std::vector<std::uint8_t>& der)
{
    using namespace mu;
    CDERReader top(der.data(), der.size());
    SDERElement seq, version, alg, key, oid;
    if (!top.Expect(DER_SEQUENCE, seq))
        return der;
    CDERReader r(seq);
    // A bare RSAPrivateKey also starts with a SEQUENCE and an INTEGER, but its next element is the
    // modulus, another INTEGER. The test for the algorithm SEQUENCE therefore tells the two forms
    // apart.
    if (!r.Expect(DER_INTEGER, version) || !r.Expect(DER_SEQUENCE, alg) || !r.Expect(DER_OCTET_STRING, key))
        return der;
    CDERReader ar(alg);
    // This OID is rsaEncryption. A wrapped key of another algorithm is returned unchanged, which
    // leaves its rejection to the RSA parser in FromDER.
    if (!ar.Expect(DER_OID, oid) || !DEROIDEquals(oid, "1.2.840.113549.1.1.1"))
        return der;
    return std::vector<std::uint8_t>(key.m_pucContents, key.m_pucContents + key.m_uContentsLength);
}

// False means the file could not be opened. An empty file gives true with an empty text.
bool ReadFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Creates the file with mode 0600 (never over an existing one) and writes the text whole.
bool WritePrivateFile(const std::string& path, const std::string& text)
{
    // O_EXCL makes the call fail if the name exists, and the mode applies from creation, so there
    // is no moment with wider access. O_CLOEXEC keeps the descriptor out of programs started by
    // exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    // write may take less than asked, so the loop goes on from where it stopped. An interrupted
    // call is repeated; any other failure removes the partial file.
    while (done < text.size())
    {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    // close stands before the && so that it runs even when fsync failed. Either failure removes
    // the file.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

// Does nothing without a logger or when the logger's threshold lies above the severity, so callers
// need no check of their own.
void LogText(IXMLLogger* logger, IBaseLogger::Severity severity, const wchar_t* text, const std::string& detail)
{
    if (!logger || logger->GetLowestLoggerServerity() > severity)
        return;
    CXMLLogMessage record(text);
    if (!detail.empty())
        record.AddParameter(L"Detail", detail.c_str());
    record.Send(logger, severity);
}
} // namespace

// Nettle's key structures must be initialised before they are parsed into or cleared. Doing it
// here lets FromDER return at any step and leave the release to the destructor.
CTLSServerCredentials::CTLSServerCredentials() : m_bSelfSigned(false)
{
    rsa_public_key_init(&m_rpkPublic);
    rsa_private_key_init(&m_rpkPrivate);
}

CTLSServerCredentials::~CTLSServerCredentials()
{
    rsa_public_key_clear(&m_rpkPublic);
    rsa_private_key_clear(&m_rpkPrivate);
}

// Returns credentials only when the certificate and key parse, match and are long enough;
// otherwise null with the reason in error. On success error keeps its old content.
std::shared_ptr<const CTLSServerCredentials> CTLSServerCredentials::FromDER(
    const std::vector<std::uint8_t>& certificate, const std::vector<std::uint8_t>& key, std::string& error)
{
    CX509Certificate cert;
    if (certificate.empty() || !cert.Parse(certificate.data(), certificate.size()))
    {
        error = "certificate does not parse or holds no RSA key";
        return nullptr;
    }
    auto credentials = std::make_shared<CTLSServerCredentials>();
    std::vector<std::uint8_t> pkcs1 = UnwrapPKCS8(key);
    if (pkcs1.empty() || !rsa_keypair_from_der(&credentials->m_rpkPublic, &credentials->m_rpkPrivate, MAX_KEY_BITS,
                                               pkcs1.size(), pkcs1.data()))
    {
        error = "private key does not parse";
        return nullptr;
    }
    // Modulus and exponent must both agree, as a peer encrypts to the certificate's key and the
    // server decrypts with this one.
    if (mpz_cmp(credentials->m_rpkPublic.n, cert.GetPublicKey().n) != 0 ||
        mpz_cmp(credentials->m_rpkPublic.e, cert.GetPublicKey().e) != 0)
    {
        error = "private key does not belong to the certificate";
        return nullptr;
    }
    // The pre-master secret needs room for its 48 bytes and eleven bytes of padding.
    if (credentials->m_rpkPublic.size < 48 + 11)
    {
        // The size counts bytes: a 512-bit modulus has 64 and passes, a 464-bit one has 58 and
        // ends here.
        error = "key too short";
        return nullptr;
    }
    credentials->m_vCertificate = certificate;
    // Equal names alone do not prove self-signing, since another key could have signed, so the
    // signature is checked too. The key used is known by now to equal the certificate's own.
    credentials->m_bSelfSigned =
        cert.GetSubject() == cert.GetIssuer() && cert.IsSignedBy(credentials->m_rpkPublic);
    return credentials;
}

// Accepts both PEM labels for a key, the PKCS #1 one first; FromDER removes the PKCS #8 wrapper.
// The first certificate and first key are used, and further blocks such as a chain are ignored.
std::shared_ptr<const CTLSServerCredentials> CTLSServerCredentials::FromPEM(const std::string& certificate,
                                                                            const std::string& key,
                                                                            std::string& error)
{
    auto certs = mu::PEMDecodeAll(certificate, "CERTIFICATE");
    auto keys = mu::PEMDecodeAll(key, "RSA PRIVATE KEY");
    if (keys.empty())
        keys = mu::PEMDecodeAll(key, "PRIVATE KEY");
    if (certs.empty() || keys.empty())
    {
        error = certs.empty() ? "no certificate in the text" : "no private key in the text";
        return nullptr;
    }
    return FromDER(certs[0], keys[0], error);
}

// The returned copy shares ownership, so a connection can keep its credentials after SetCurrent
// has replaced them. It is null until something has been set.
std::shared_ptr<const CTLSServerCredentials> CTLSServerCredentials::GetCurrent()
{
    std::lock_guard<std::mutex> guard(g_mCurrent);
    return g_spCurrent;
}

// Passing null clears the current credentials, after which EnsureCurrent loads them from the
// folder again.
void CTLSServerCredentials::SetCurrent(std::shared_ptr<const CTLSServerCredentials> credentials)
{
    std::lock_guard<std::mutex> guard(g_mCurrent);
    g_spCurrent = std::move(credentials);
}

// Builds a self-signed X.509 certificate and its PKCS #1 key. DER puts the length before the
// contents, so every structure is assembled from the inside out. The two texts count only when the
// result is true.
bool CTLSServerCredentials::Generate(unsigned bits, const char* commonName, int validDays,
                                     std::string& certificatePEM, std::string& keyPEM)
{
    using namespace mu;
    rsa_public_key pub;
    rsa_private_key priv;
    rsa_public_key_init(&pub);
    rsa_private_key_init(&priv);
    // Must precede the generation: the last argument 0 tells nettle to use the exponent already in
    // pub.
    mpz_set_ui(pub.e, 65537);
    bool ok = rsa_generate_keypair(&pub, &priv, nullptr, SecureRandomForNettle, nullptr, nullptr, bits, 0) != 0;
    if (ok)
    {
        // The name nests as SEQUENCE, SET, SEQUENCE, with the common name OID and its string
        // innermost.
        std::vector<std::uint8_t> name, rdn, attr, cnValue;
        std::vector<std::uint8_t> cn;
        DERAppendOID(cn, "2.5.4.3");
        DERAppend(cn, DER_UTF8_STRING, reinterpret_cast<const std::uint8_t*>(commonName), std::strlen(commonName));
        DERAppend(attr, DER_SEQUENCE, cn);
        DERAppend(rdn, DER_SET, attr);
        DERAppend(name, DER_SEQUENCE, rdn);

        // SHA-1 with RSA. The same bytes go inside the signed part and after it, because X.509
        // requires the two to agree.
        std::vector<std::uint8_t> sigAlgContents, sigAlg;
        DERAppendOID(sigAlgContents, "1.2.840.113549.1.1.5");
        DERAppend(sigAlgContents, DER_NULL, nullptr, 0);
        DERAppend(sigAlg, DER_SEQUENCE, sigAlgContents);

        std::vector<std::uint8_t> tbs, version, versionInt, serial(16), validity, spki;
        // Versions count from zero, so 2 means version 3, the one that allows extensions.
        const std::uint8_t two = 2;
        DERAppend(versionInt, DER_INTEGER, &two, 1);
        DERAppend(version, DER_CONTEXT_0, versionInt);
        SecureRandomForNettle(nullptr, serial.size(), serial.data());
        // Clearing the top bit keeps the number positive, and setting the next one keeps the first
        // byte from being zero, so the serial stays 16 bytes long: 9A becomes 5A.
        serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x40);
        const long long now = static_cast<long long>(std::time(nullptr));
        std::vector<std::uint8_t> times;
        // Validity starts an hour back, so a peer whose clock runs slightly slow does not see a
        // certificate from the future.
        DERAppendTime(times, now - 3600);
        // The LL constant makes the product 64 bits wide; a 32-bit one would overflow from 24856
        // days on.
        DERAppendTime(times, now + 86400LL * validDays);
        DERAppend(validity, DER_SEQUENCE, times);

        // The leading 0 of bitString is the count of unused bits that a BIT STRING starts with.
        std::vector<std::uint8_t> keyAlgContents, keyAlg, rsaKeyContents, rsaKey, bitString{0};
        DERAppendOID(keyAlgContents, "1.2.840.113549.1.1.1");
        DERAppend(keyAlgContents, DER_NULL, nullptr, 0);
        DERAppend(keyAlg, DER_SEQUENCE, keyAlgContents);
        AppendMpz(rsaKeyContents, pub.n);
        AppendMpz(rsaKeyContents, pub.e);
        DERAppend(rsaKey, DER_SEQUENCE, rsaKeyContents);
        bitString.insert(bitString.end(), rsaKey.begin(), rsaKey.end());
        std::vector<std::uint8_t> spkiContents = keyAlg;
        DERAppend(spkiContents, DER_BIT_STRING, bitString);
        DERAppend(spki, DER_SEQUENCE, spkiContents);

        // Basic constraints: an authority, so that peers may trust the certificate itself.
        std::vector<std::uint8_t> bcValue, bcSeq, bcExt, bcExtContents, exts, extsWrapped;
        // DER encodes true as FF. The first use marks the authority, the second marks the
        // extension as critical.
        const std::uint8_t yes = 0xFF;
        DERAppend(bcSeq, DER_BOOLEAN, &yes, 1);
        DERAppend(bcValue, DER_SEQUENCE, bcSeq);
        DERAppendOID(bcExtContents, "2.5.29.19");
        DERAppend(bcExtContents, DER_BOOLEAN, &yes, 1);
        DERAppend(bcExtContents, DER_OCTET_STRING, bcValue);
        DERAppend(bcExt, DER_SEQUENCE, bcExtContents);
        DERAppend(exts, DER_SEQUENCE, bcExt);
        DERAppend(extsWrapped, DER_CONTEXT_3, exts);

        // X.509 fixes this order. The same name is inserted as issuer and as subject, which the
        // self-signed test in FromDER looks for.
        std::vector<std::uint8_t> tbsContents = version;
        DERAppendUnsigned(tbsContents, serial.data(), serial.size());
        tbsContents.insert(tbsContents.end(), sigAlg.begin(), sigAlg.end());
        tbsContents.insert(tbsContents.end(), name.begin(), name.end());
        tbsContents.insert(tbsContents.end(), validity.begin(), validity.end());
        tbsContents.insert(tbsContents.end(), name.begin(), name.end());
        tbsContents.insert(tbsContents.end(), spki.begin(), spki.end());
        tbsContents.insert(tbsContents.end(), extsWrapped.begin(), extsWrapped.end());
        DERAppend(tbs, DER_SEQUENCE, tbsContents);

        // The hash covers the complete encoded element, header included, so tbs must go into the
        // certificate byte for byte.
        sha1_ctx hash;
        sha1_init(&hash);
        sha1_update(&hash, tbs.size(), tbs.data());
        mpz_t signature;
        mpz_init(signature);
        ok = rsa_sha1_sign_tr(&pub, &priv, nullptr, SecureRandomForNettle, &hash, signature) != 0;
        // Byte 0 is again the unused-bit count. The signature fills the full modulus size behind
        // it, with leading zeros if the number is shorter.
        std::vector<std::uint8_t> sigBits(pub.size + 1, 0);
        nettle_mpz_get_str_256(pub.size, sigBits.data() + 1, signature);
        mpz_clear(signature);

        std::vector<std::uint8_t> certContents = tbs, cert;
        certContents.insert(certContents.end(), sigAlg.begin(), sigAlg.end());
        DERAppend(certContents, DER_BIT_STRING, sigBits);
        DERAppend(cert, DER_SEQUENCE, certContents);

        // RSAPrivateKey order: version 0, modulus, both exponents, the primes, then the CRT
        // values. Nettle's a, b and c are d mod (p - 1), d mod (q - 1) and the inverse of q mod p.
        std::vector<std::uint8_t> keyContents, keyDER;
        const std::uint8_t zero = 0;
        DERAppend(keyContents, DER_INTEGER, &zero, 1);
        AppendMpz(keyContents, pub.n);
        AppendMpz(keyContents, pub.e);
        AppendMpz(keyContents, priv.d);
        AppendMpz(keyContents, priv.p);
        AppendMpz(keyContents, priv.q);
        AppendMpz(keyContents, priv.a);
        AppendMpz(keyContents, priv.b);
        AppendMpz(keyContents, priv.c);
        DERAppend(keyDER, DER_SEQUENCE, keyContents);

        certificatePEM = PEMEncode(cert, "CERTIFICATE");
        keyPEM = PEMEncode(keyDER, "RSA PRIVATE KEY");
        // Volatile writes, as these buffers are not read again. The caller still holds the key in
        // keyPEM.
        volatile std::uint8_t* wipe = keyDER.data();
        for (size_t i = 0; i < keyDER.size(); ++i)
            wipe[i] = 0;
        volatile std::uint8_t* wipe2 = keyContents.data();
        for (size_t i = 0; i < keyContents.size(); ++i)
            wipe2[i] = 0;
    }
    rsa_public_key_clear(&pub);
    rsa_private_key_clear(&priv);
    return ok;
}

// Returns true at once when credentials are set, without looking at the folder. Otherwise true
// means a pair was loaded or generated and is now current.
bool CTLSServerCredentials::EnsureCurrent(const std::string& dataFolder, unsigned bits, IXMLLogger* logger)
{
    if (GetCurrent())
        return true;
    std::string folder = dataFolder;
    // An empty folder stays empty, which makes both paths relative to the working directory.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    const std::string certPath = folder + CERTIFICATE_FILE;
    const std::string keyPath = folder + KEY_FILE;
    std::string certText, keyText, error;
    // Both results are needed before deciding: a pair is generated only if neither file was read,
    // and one file alone is an error, so a new key is not put beside an old certificate.
    const bool haveCert = ReadFile(certPath, certText);
    const bool haveKey = ReadFile(keyPath, keyText);
    if (!haveCert && !haveKey)
    {
        LogText(logger, IBaseLogger::SEV_WARNING, L"No TLS certificate configured: generating a self-signed one",
                certPath);
        if (!Generate(bits, "VUZ Server", 3650, certText, keyText))
        {
            LogText(logger, IBaseLogger::SEV_ERROR, L"TLS key generation failed", std::string());
            return false;
        }
        // The key first: a certificate without its key would be useless on the next start.
        if (!WritePrivateFile(keyPath, keyText) || !WritePrivateFile(certPath, certText))
        {
            ::unlink(keyPath.c_str());
            LogText(logger, IBaseLogger::SEV_ERROR, L"Cannot store the generated TLS key pair", folder);
            return false;
        }
    }
    else if (!haveCert || !haveKey)
    {
        // The detail names the file that is missing, not the one found.
        LogText(logger, IBaseLogger::SEV_ERROR, L"TLS key pair incomplete in the data folder",
                haveCert ? keyPath : certPath);
        return false;
    }
    struct stat st;
    // The mask covers group and others: 0640 leaves 040 and is reported, 0600 leaves 0. It is a
    // warning and loading goes on.
    if (::stat(keyPath.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        LogText(logger, IBaseLogger::SEV_WARNING, L"TLS private key file is readable by others", keyPath);
    // A pair just generated passes the same checks as one read from disk.
    auto credentials = FromPEM(certText, keyText, error);
    if (!credentials)
    {
        LogText(logger, IBaseLogger::SEV_ERROR, L"TLS key pair in the data folder is unusable", error);
        return false;
    }
    if (credentials->IsSelfSigned())
        LogText(logger, IBaseLogger::SEV_WARNING, L"TLS server uses a self-signed certificate", certPath);
    SetCurrent(credentials);
    return true;
}

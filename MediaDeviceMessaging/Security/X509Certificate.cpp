/*
 * Turns a DER certificate into the fields a TLS client checks, then answers two questions from
 * them: did a given RSA key sign it, and does it name a given host. Parse must succeed first,
 * since both queries read just what it stored: IsSignedBy takes the signed bytes, the hash code
 * and the signature, MatchesHost the alternative names and the common name. Neither query looks at
 * the validity dates or the CA flag; those are for the caller to read through the getters.
 */
#include "Security/X509Certificate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <nettle/bignum.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include "Security/DEREncoding.h"

namespace
{
const char* const OID_RSA_ENCRYPTION = "1.2.840.113549.1.1.1";
const char* const OID_SHA1_RSA = "1.2.840.113549.1.1.5";
const char* const OID_SHA256_RSA = "1.2.840.113549.1.1.11";
const char* const OID_SHA384_RSA = "1.2.840.113549.1.1.12";
const char* const OID_SHA512_RSA = "1.2.840.113549.1.1.13";
const char* const OID_COMMON_NAME = "2.5.4.3";
const char* const OID_BASIC_CONSTRAINTS = "2.5.29.19";
const char* const OID_SUBJECT_ALT_NAME = "2.5.29.17";

// DigestInfo prefixes of PKCS #1 v1.5 signatures.
const std::uint8_t PREFIX_SHA1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00,
                                    0x04, 0x14};
const std::uint8_t PREFIX_SHA256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const std::uint8_t PREFIX_SHA384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const std::uint8_t PREFIX_SHA512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

std::string Lower(const std::string& s)
{
    std::string out(s);
    // The cast matters: tolower is undefined for a negative char, which a byte above 0x7F is where
    // char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Compares without regard to case, after dropping one trailing dot from the host. For
// "*.example.com" the suffix is ".example.com": "a.example.com" matches, "a.b.example.com" leaves
// ".b.example.com" and fails, and "example.com" leaves ".com" and fails.
bool NameMatches(const std::string& pattern, const std::string& host)
{
    std::string p = Lower(pattern), h = Lower(host);
    if (!h.empty() && h.back() == '.')
        h.pop_back();
    if (p.empty() || h.empty())
        return false;
    if (p.size() > 2 && p[0] == '*' && p[1] == '.')
    {
        // One whole leftmost label, and never for a name of the public suffix alone.
        const std::string suffix = p.substr(1);
        // The search starts at 1 to step over the suffix's own dot, so "*.com" finds no second dot
        // and is refused.
        if (suffix.find('.', 1) == std::string::npos)
            return false;
        size_t dot = h.find('.');
        // A dot at position 0 would mean an empty leftmost label, which the wildcard does not
        // cover.
        return dot != std::string::npos && dot > 0 && h.substr(dot) == suffix;
    }
    return p == h;
}
} // namespace

// Starts as no authority and with no path limit, the values that stay when the certificate has no
// basic constraints. The key is initialised here so that the destructor can clear it even when
// Parse fails or is not called.
CX509Certificate::CX509Certificate()
    : m_iSignatureHash(0), m_llNotBefore(0), m_llNotAfter(0), m_bCA(false), m_iPathLength(-1)
{
    rsa_public_key_init(&m_rpkKey);
}

CX509Certificate::~CX509Certificate()
{
    rsa_public_key_clear(&m_rpkKey);
}

// Walks the structure in its fixed DER order. Fields are stored as they are met, so after a false
// return some are filled and others not, and the object must not be used.
bool CX509Certificate::Parse(const std::uint8_t* der, size_t length)
{
    using namespace mu;
    m_vEncoding.assign(der, der + length);
    CDERReader top(m_vEncoding.data(), m_vEncoding.size());
    SDERElement cert, tbs, sigAlg, sigValue;
    // Bytes after the outer SEQUENCE make the input malformed.
    if (!top.Expect(DER_SEQUENCE, cert) || !top.AtEnd())
        return false;
    CDERReader certReader(cert);
    if (!certReader.Expect(DER_SEQUENCE, tbs) || !certReader.Expect(DER_SEQUENCE, sigAlg) ||
        !certReader.Expect(DER_BIT_STRING, sigValue))
        return false;
    // Tag and length are kept along with the contents, because the issuer's signature covers the
    // complete encoding and IsSignedBy hashes exactly these bytes.
    m_vSigned.assign(tbs.m_pucEncoding, tbs.m_pucEncoding + tbs.m_uEncodingLength);

    SDERElement algOID;
    CDERReader algReader(sigAlg);
    if (!algReader.Expect(DER_OID, algOID))
        return false;
    // An unknown algorithm does not fail the parse: it is stored as 0, the names and key stay
    // readable, and IsSignedBy then returns false for whatever key it is given.
    m_iSignatureHash = DEROIDEquals(algOID, OID_SHA1_RSA)     ? 1
                       : DEROIDEquals(algOID, OID_SHA256_RSA) ? 256
                       : DEROIDEquals(algOID, OID_SHA384_RSA) ? 384
                       : DEROIDEquals(algOID, OID_SHA512_RSA) ? 512
                                                              : 0;
    // The first contents byte of a BIT STRING counts unused bits and must be 0 here; at least one
    // signature byte has to follow. 257 contents bytes thus give a 256-byte signature.
    if (sigValue.m_uContentsLength < 2 || sigValue.m_pucContents[0] != 0)
        return false;
    m_vSignature.assign(sigValue.m_pucContents + 1, sigValue.m_pucContents + sigValue.m_uContentsLength);

    CDERReader tbsReader(tbs);
    SDERElement version, serial, innerAlg, issuer, validity, subject, spki, e;
    bool v3 = false;
    if (tbsReader.Optional(DER_CONTEXT_0, version))
    {
        CDERReader vr(version);
        SDERElement v;
        if (!vr.Expect(DER_INTEGER, v) || v.m_uContentsLength != 1)
            return false;
        // Versions are numbered from zero, so 2 means v3. Without the field the certificate is v1,
        // v3 stays false and no extensions are read.
        v3 = v.m_pucContents[0] == 2;
    }
    if (!tbsReader.Expect(DER_INTEGER, serial) || !tbsReader.Expect(DER_SEQUENCE, innerAlg) ||
        !tbsReader.Expect(DER_SEQUENCE, issuer) || !tbsReader.Expect(DER_SEQUENCE, validity) ||
        !tbsReader.Expect(DER_SEQUENCE, subject) || !tbsReader.Expect(DER_SEQUENCE, spki))
        return false;
    // The signature algorithm inside must be the one outside.
    if (innerAlg.m_uEncodingLength != sigAlg.m_uEncodingLength ||
        std::memcmp(innerAlg.m_pucEncoding, sigAlg.m_pucEncoding, sigAlg.m_uEncodingLength) != 0)
        return false;
    m_vIssuer.assign(issuer.m_pucEncoding, issuer.m_pucEncoding + issuer.m_uEncodingLength);
    m_vSubject.assign(subject.m_pucEncoding, subject.m_pucEncoding + subject.m_uEncodingLength);

    CDERReader validityReader(validity);
    SDERElement t1, t2;
    if (!validityReader.Next(t1) || !validityReader.Next(t2) || !DERTimeToUnix(t1, m_llNotBefore) ||
        !DERTimeToUnix(t2, m_llNotAfter))
        return false;

    // Last common name of the subject.
    CDERReader rdns(subject);
    SDERElement rdn;
    // Each match overwrites the one before, so a subject with the common names "a" and then "b"
    // ends with "b".
    while (rdns.Expect(DER_SET, rdn))
    {
        CDERReader attrs(rdn);
        SDERElement attr;
        while (attrs.Expect(DER_SEQUENCE, attr))
        {
            CDERReader ar(attr);
            SDERElement type, value;
            if (ar.Expect(DER_OID, type) && ar.Next(value) && DEROIDEquals(type, OID_COMMON_NAME))
                m_sCommonName.assign(reinterpret_cast<const char*>(value.m_pucContents), value.m_uContentsLength);
        }
    }

    // subjectPublicKeyInfo: rsaEncryption and a BIT STRING holding RSAPublicKey.
    CDERReader spkiReader(spki);
    SDERElement keyAlg, keyBits, keyOID;
    if (!spkiReader.Expect(DER_SEQUENCE, keyAlg) || !spkiReader.Expect(DER_BIT_STRING, keyBits))
        return false;
    CDERReader keyAlgReader(keyAlg);
    if (!keyAlgReader.Expect(DER_OID, keyOID) || !DEROIDEquals(keyOID, OID_RSA_ENCRYPTION))
        return false;
    if (keyBits.m_uContentsLength < 2 || keyBits.m_pucContents[0] != 0)
        return false;
    CDERReader keyReader(keyBits.m_pucContents + 1, keyBits.m_uContentsLength - 1);
    SDERElement keySeq, n;
    if (!keyReader.Expect(DER_SEQUENCE, keySeq))
        return false;
    CDERReader keyParts(keySeq);
    if (!keyParts.Expect(DER_INTEGER, n) || !keyParts.Expect(DER_INTEGER, e))
        return false;
    // Bounds the work done on a hostile or broken key. A 16384-bit modulus takes 2048 bytes plus
    // the zero byte DER puts before a set top bit, 2049 in all, and just passes.
    if (n.m_uContentsLength == 0 || n.m_uContentsLength > 2049 || e.m_uContentsLength == 0 ||
        e.m_uContentsLength > 64)
        return false;
    nettle_mpz_set_str_256_u(m_rpkKey.n, n.m_uContentsLength, n.m_pucContents);
    nettle_mpz_set_str_256_u(m_rpkKey.e, e.m_uContentsLength, e.m_pucContents);
    // Also computes the size field, the modulus length in bytes, that IsSignedBy compares with the
    // signature's length; it fails for a modulus too small for RSA use.
    if (!rsa_public_key_prepare(&m_rpkKey))
        return false;

    // Extensions.
    SDERElement extensions;
    if (v3 && tbsReader.Optional(DER_CONTEXT_3, extensions))
    {
        CDERReader outer(extensions);
        SDERElement list, ext;
        if (!outer.Expect(DER_SEQUENCE, list))
            return false;
        CDERReader exts(list);
        while (exts.Expect(DER_SEQUENCE, ext))
        {
            CDERReader er(ext);
            SDERElement id, critical, value;
            if (!er.Expect(DER_OID, id))
                return false;
            // DER leaves this flag out when it is false, so its absence is no error.
            er.Optional(DER_BOOLEAN, critical);
            if (!er.Expect(DER_OCTET_STRING, value))
                return false;
            if (DEROIDEquals(id, OID_BASIC_CONSTRAINTS))
            {
                CDERReader br(value);
                SDERElement seq, ca, limit;
                if (br.Expect(DER_SEQUENCE, seq))
                {
                    CDERReader sr(seq);
                    if (sr.Expect(DER_BOOLEAN, ca) && ca.m_uContentsLength == 1)
                        m_bCA = ca.m_pucContents[0] != 0;
                    if (sr.Expect(DER_INTEGER, limit))
                    {
                        // An INTEGER with its top bit set is negative, which no path length can
                        // be.
                        if (limit.m_uContentsLength == 0 || (limit.m_pucContents[0] & 0x80))
                            return false;
                        // Larger than any chain checked: as good as no limit.
                        m_iPathLength = 0;
                        // Big-endian: the bytes 01 02 give 1, then 258. A round starts only below
                        // 0x10000, so the result is at most 0xFFFFFF and the shift cannot overflow
                        // an int.
                        for (size_t i = 0; i < limit.m_uContentsLength && m_iPathLength < 0x10000; ++i)
                            m_iPathLength = (m_iPathLength << 8) | limit.m_pucContents[i];
                    }
                }
            }
            else if (DEROIDEquals(id, OID_SUBJECT_ALT_NAME))
            {
                CDERReader sr(value);
                SDERElement seq, name;
                if (!sr.Expect(DER_SEQUENCE, seq))
                    return false;
                CDERReader names(seq);
                while (names.Next(name))
                {
                    // Other kinds of name are skipped. Addresses are stored at whatever length
                    // they have; MatchesHost picks out the 4-byte ones.
                    if (name.m_ucTag == 0x82)  // dNSName
                        m_vDNSNames.emplace_back(reinterpret_cast<const char*>(name.m_pucContents),
                                                 name.m_uContentsLength);
                    else if (name.m_ucTag == 0x87)  // iPAddress
                        m_vIPAddresses.emplace_back(name.m_pucContents, name.m_pucContents + name.m_uContentsLength);
                }
            }
        }
    }
    else if (!v3)
        m_bCA = false;
    return true;
}

// Rebuilds the DigestInfo, prefix and then digest of the signed bytes, and has nettle check it
// against the signature. It proves only that the key signed: matching the issuer's name and its
// right to sign is left to the caller.
bool CX509Certificate::IsSignedBy(const rsa_public_key& issuerKey) const
{
    // Room for the largest case, SHA-512: 19 prefix bytes and a 64-byte digest.
    std::uint8_t info[19 + 64];
    size_t infoLength = 0;
    switch (m_iSignatureHash)
    {
    case 1:
    {
        sha1_ctx c;
        sha1_init(&c);
        sha1_update(&c, m_vSigned.size(), m_vSigned.data());
        std::memcpy(info, PREFIX_SHA1, sizeof(PREFIX_SHA1));
        sha1_digest(&c, SHA1_DIGEST_SIZE, info + sizeof(PREFIX_SHA1));
        // 15 prefix bytes and a 20-byte digest, 35 in all; the rest of the buffer stays unset, so
        // the length must go along with it.
        infoLength = sizeof(PREFIX_SHA1) + SHA1_DIGEST_SIZE;
        break;
    }
    case 256:
    {
        sha256_ctx c;
        sha256_init(&c);
        sha256_update(&c, m_vSigned.size(), m_vSigned.data());
        std::memcpy(info, PREFIX_SHA256, sizeof(PREFIX_SHA256));
        sha256_digest(&c, SHA256_DIGEST_SIZE, info + sizeof(PREFIX_SHA256));
        infoLength = sizeof(PREFIX_SHA256) + SHA256_DIGEST_SIZE;
        break;
    }
    case 384:
    {
        sha384_ctx c;
        sha384_init(&c);
        sha384_update(&c, m_vSigned.size(), m_vSigned.data());
        std::memcpy(info, PREFIX_SHA384, sizeof(PREFIX_SHA384));
        sha384_digest(&c, SHA384_DIGEST_SIZE, info + sizeof(PREFIX_SHA384));
        infoLength = sizeof(PREFIX_SHA384) + SHA384_DIGEST_SIZE;
        break;
    }
    case 512:
    {
        sha512_ctx c;
        sha512_init(&c);
        sha512_update(&c, m_vSigned.size(), m_vSigned.data());
        std::memcpy(info, PREFIX_SHA512, sizeof(PREFIX_SHA512));
        sha512_digest(&c, SHA512_DIGEST_SIZE, info + sizeof(PREFIX_SHA512));
        infoLength = sizeof(PREFIX_SHA512) + SHA512_DIGEST_SIZE;
        break;
    }
    default:
        return false;
    }
    // A PKCS #1 signature is exactly as long as the modulus: 256 bytes for a 2048-bit key.
    if (m_vSignature.size() != issuerKey.size)
        return false;
    mpz_t s;
    mpz_init(s);
    nettle_mpz_set_str_256_u(s, m_vSignature.size(), m_vSignature.data());
    // Nettle builds the full padded block expected for this DigestInfo and compares all of it, so
    // there is no padding to parse here.
    const bool ok = rsa_pkcs1_verify(&issuerKey, infoLength, info, s) != 0;
    mpz_clear(s);
    return ok;
}

// Picks one source of names and does not fall through to the next: IP entries for an IPv4 literal,
// otherwise DNS entries, and the common name only when there are no DNS entries.
bool CX509Certificate::MatchesHost(const std::string& host) const
{
    in_addr address;
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
    {
        // inet_pton yields network byte order, the order the certificate uses, so the four bytes
        // compare directly.
        for (const auto& ip : m_vIPAddresses)
            if (ip.size() == 4 && std::memcmp(ip.data(), &address, 4) == 0)
                return true;
        return false;
    }
    for (const std::string& name : m_vDNSNames)
        if (NameMatches(name, host))
            return true;
    if (!m_vDNSNames.empty())
        return false;
    // Wildcards count only in DNS entries, so a common name containing "*" matches nothing.
    return !m_sCommonName.empty() && m_sCommonName.find('*') == std::string::npos &&
           NameMatches(m_sCommonName, host);
}

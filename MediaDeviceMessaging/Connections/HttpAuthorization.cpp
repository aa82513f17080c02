/*
 * Builds the 401 challenges for HTTP and RTSP and checks the Authorization header a client sends
 * back, for Basic and Digest. A challenge runs from the two reply builders through
 * PrintAuthReqLine, which for Digest puts a newly made nonce into the line. On the way back Parse
 * splits the header into the record's fields and judges the nonce's age at that moment;
 * MatchesRequest and CheckPasswordDigest then work from those stored fields, so Parse has to come
 * first. The state shared between challenge and check is the process-wide nonce key, as the nonce
 * itself carries its issue time.
 */
#include "Connections/HttpAuthorization.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nettle/hmac.h>

#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/MD5Hash.h"
#include "Runtime/Randomizer.h"

namespace
{
const int TIME_BYTES = 8;
const int TIME_LENGTH = 2 * TIME_BYTES;
// Half of the 32 bytes HMAC-SHA-256 yields; making and checking a nonce both cut the MAC to this
// length.
const int MAC_BYTES = 16;
// 16 time digits and 32 MAC digits, 48 in all.
const int NONCE_LENGTH = TIME_LENGTH + 2 * MAC_BYTES;
const int SECRET_BYTES = 32;
const int CHALLENGE_SIZE = 1024;
// Room for the longest challenge (1023 characters) plus the status line, the CSeq number and the
// line ends around it.
const int RTSP_REPLY_SIZE = 1280;
const char UNAUTHORIZED_PAGE[] = "<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Error</title></head>"
                                 "<body><h1>401 Unauthorized.</h1></body></html>";

// The key of the nonces of this process, drawn once from the secure generator: a nonce made
// by anyone else, or by an earlier run, never checks.
const unsigned char* NonceKey()
{
    struct SKey
    {
        unsigned char m_ucBytes[SECRET_BYTES];
        SKey() { mu::GetSecretBytes(m_ucBytes, sizeof(m_ucBytes)); }
    };
    // A function-local static is built on the first call, and the language makes that happen once
    // even when threads race for it.
    static const SKey s_key;
    return s_key.m_ucBytes;
}

// The time digits of a nonce: the clock value as 8 bytes, least significant first, each as
// two upper-case hex digits.
void TimeDigits(unsigned long long issued, std::string& digits)
{
    unsigned char bytes[TIME_BYTES];
    // Shifting fixes the byte order whatever the machine's own is: 0x0102 becomes the bytes 02 01
    // 00 and so on, thus "0201000000000000".
    for (int i = 0; i < TIME_BYTES; ++i)
        bytes[i] = static_cast<unsigned char>((issued >> (8 * i)) & 0xFF);
    mu::BufferToHex(bytes, TIME_BYTES, mu::LC_UPPER, digits);
}

// The MAC digits that follow the time digits: HMAC-SHA-256 of those digits under the key.
void MacDigits(const std::string& timeDigits, std::string& digits)
{
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, SECRET_BYTES, NonceKey());
    hmac_sha256_update(&context, timeDigits.size(), reinterpret_cast<const std::uint8_t*>(timeDigits.data()));
    std::uint8_t mac[MAC_BYTES];
    hmac_sha256_digest(&context, MAC_BYTES, mac);
    mu::BufferToHex(mac, MAC_BYTES, mu::LC_UPPER, digits);
}

// The issue time of 16 time digits; a pair that is not hex reads as 0xFF.
unsigned long long NonceIssueTime(const std::string& nonce)
{
    unsigned char bytes[TIME_BYTES];
    std::memset(bytes, 0xFF, sizeof(bytes));
    mu::HexToBin(nonce.data(), TIME_LENGTH, bytes, TIME_BYTES);
    unsigned long long issued = 0;
    for (int i = 0; i < TIME_BYTES; ++i)
        issued |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
    return issued;
}

bool SameText(const std::string& a, const std::string& b);

// The nonce is one this process made, and young enough.
bool IsFreshNonce(const std::string& nonce)
{
    // The caller has to pass a nonce of NONCE_LENGTH characters: substr throws when the text is
    // shorter than the 16 digits skipped below.
    std::string time = nonce.substr(0, TIME_LENGTH);
    std::string mac;
    MacDigits(time, mac);
    // The MAC covers the digits as text, so the same time written in lower-case hex does not
    // match. The time is read only after this check, when the digits are known to be ones made
    // here.
    if (!SameText(mac, nonce.substr(TIME_LENGTH)))
        return false;
    unsigned long long issued = NonceIssueTime(time);
    unsigned long long now = mu::GetTimestamp();
    // Testing now >= issued first keeps the unsigned subtraction from wrapping to a huge age. A
    // nonce issued at 1000000 is fresh up to 300999999 and stale from 301000000.
    return now >= issued && now - issued < SHttpAuthorization::NONCE_LIFETIME;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The digits are lower case, and SameText compares exactly, so a response in upper-case hex does
// not match.
void MD5Hex(const std::string& text, std::string& hex)
{
    mu::GetMD5Hash(text.data(), static_cast<unsigned int>(text.size()), mu::LC_LOWER, hex);
}

// Equal length and bytes; the time taken does not depend on where the texts differ.
bool SameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // Each differing pair leaves bits set that later pairs cannot clear ('a' ^ 'c' is 2), so the
    // loop runs to the end instead of stopping at the first difference.
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
} // namespace

SHttpAuthorization::SHttpAuthorization() : m_ehatType(EHAT_NONE), m_bNonceFresh(false) {}

void SHttpAuthorization::Reset()
{
    m_ehatType = EHAT_NONE;
    m_bNonceFresh = false;
    m_sUserName.clear();
    m_sRealm.clear();
    m_sNonce.clear();
    m_sUri.clear();
    m_sResponse.clear();
}

// The scheme is the text before the first space and is compared with case. A value without a space
// returns before anything in the record changes.
void SHttpAuthorization::Parse(const std::string& headerValue)
{
    size_t space = headerValue.find(' ');
    if (space == std::string::npos)
        return;
    std::string scheme = headerValue.substr(0, space);
    size_t start = space + 1;
    if (scheme == "Basic")
    {
        m_ehatType = EHAT_BASIC;
        static const char REALM[] = "realm=\"";
        const size_t realmLength = sizeof(REALM) - 1;
        // The text up to and including the opening quote is 13 characters long, so a longer value
        // has at least one character after it. Base64 credentials cannot hold a quote, so they
        // never take this branch.
        if (headerValue.size() > 13 && headerValue.compare(start, realmLength, REALM) == 0)
        {
            // A Basic challenge.
            size_t valueStart = start + realmLength;
            size_t quote = headerValue.find('"', valueStart);
            if (quote != std::string::npos)
                m_sRealm = headerValue.substr(valueStart, quote - valueStart);
            else
                m_sRealm.clear();
            return;
        }
        size_t end = headerValue.find(',', start);
        if (end == std::string::npos)
            end = headerValue.size();
        unsigned length = static_cast<unsigned>(end - start);
        // Four Base64 characters give three bytes; the division rounds down and the extra 4 covers
        // a partial group and keeps the buffer non-empty for empty credentials. A length of 10
        // gives 2 * 3 + 4 = 10 bytes.
        std::vector<unsigned char> decoded(length / 4 * 3 + 4);
        unsigned decodedLength = mu::base64_decode(headerValue.data() + start, length, decoded.data(),
                                                   static_cast<unsigned>(decoded.size()));
        std::string credentials(reinterpret_cast<const char*>(decoded.data()), decodedLength);
        // The first colon divides, so a password may hold colons but a user name cannot: "ann:a:b"
        // is user "ann" with password "a:b".
        size_t colon = credentials.find(':');
        if (colon == std::string::npos)
        {
            m_sUserName.clear();
            m_sResponse.clear();
            return;
        }
        m_sUserName = credentials.substr(0, colon);
        m_sResponse = credentials.substr(colon + 1);
        return;
    }
    if (scheme != "Digest")
    {
        m_ehatType = EHAT_NONE;
        return;
    }

    m_ehatType = EHAT_DIGEST;
    // Each round reads one name=value pair and moves to the start of the next. In username="ann",
    // uri="/a" the first value ends at its closing quote, and the comma and blank after it are
    // skipped, which leaves position on the u of uri.
    size_t position = start;
    while (position < headerValue.size())
    {
        size_t mark = headerValue.find_first_of("=, ", position);
        if (mark == std::string::npos)
            return;
        if (headerValue[mark] != '=')
        {
            // A word without a value.
            position = mark + 1;
            continue;
        }
        std::string name = headerValue.substr(position, mark - position);
        size_t valueStart = mark + 1;
        if (valueStart >= headerValue.size())
            return;
        std::string value;
        size_t next;
        bool last = false;
        // A quoted value runs to the next quote, so commas, blanks and equals signs inside it, as
        // in a uri with a query, do not split it.
        if (headerValue[valueStart] == '"')
        {
            size_t quote = headerValue.find('"', valueStart + 1);
            // Without a closing quote the rest of the header is the value; it is still stored
            // below before the loop ends.
            if (quote == std::string::npos)
            {
                value = headerValue.substr(valueStart + 1);
                next = headerValue.size();
                last = true;
            }
            else
            {
                value = headerValue.substr(valueStart + 1, quote - valueStart - 1);
                next = quote + 1;
            }
        }
        else
        {
            // Unquoted values such as nc=00000001 end at a comma, a blank or the end of the
            // header.
            size_t end = headerValue.find_first_of(", ", valueStart);
            if (end == std::string::npos)
                end = headerValue.size();
            value = headerValue.substr(valueStart, end - valueStart);
            next = end;
        }

        if (name == "username")
            m_sUserName = value;
        else if (name == "realm")
            m_sRealm = value;
        else if (name == "nonce")
        {
            m_sNonce = value;
            // The length is tested first because IsFreshNonce cuts the text at fixed places.
            if (m_sNonce.size() == size_t(NONCE_LENGTH))
                m_bNonceFresh = IsFreshNonce(m_sNonce);
        }
        else if (name == "uri")
            m_sUri = value;
        else if (name == "qop")
            m_sQop = value;
        else if (name == "nc")
            m_sNc = value;
        else if (name == "cnonce")
            m_sCNonce = value;
        else if (name == "response")
            m_sResponse = value;

        if (last)
            return;
        position = headerValue.find_first_not_of(" \t\r\n,", next);
        if (position == std::string::npos)
            return;
    }
}

// Realm and uri are the ones the client sent, so a matching digest alone does not tie the answer
// to the real request; MatchesRequest compares them with the expected ones.
void SHttpAuthorization::GetPasswordDigest(const std::string& method, const std::string& pass,
                                           std::string& digest) const
{
    std::string ha1;
    std::string ha2;
    MD5Hex(m_sUserName + ":" + m_sRealm + ":" + pass, ha1);
    MD5Hex(method + ":" + m_sUri, ha2);
    if (!m_sQop.empty())
        MD5Hex(ha1 + ":" + m_sNonce + ":" + m_sNc + ":" + m_sCNonce + ":" + m_sQop + ":" + ha2, digest);
    else
        MD5Hex(ha1 + ":" + m_sNonce + ":" + ha2, digest);
}

bool SHttpAuthorization::MatchesRequest(const std::string& realm, const std::string& uri) const
{
    if (m_sRealm != realm || m_sUri != uri)
        return false;
    // The short form of RFC 2069 carries neither qop nor a client nonce nor a count.
    if (m_sQop.empty())
        return m_sCNonce.empty() && m_sNc.empty();
    if (m_sQop != "auth" || m_sCNonce.empty() || m_sNc.size() != 8)
        return false;
    // Turns true at the first digit other than 0: "00000001" passes and "00000000" does not.
    bool counted = false;
    for (char c : m_sNc)
    {
        if (!IsHexDigit(c))
            return false;
        counted = counted || c != '0';
    }
    return counted;
}

// Parse sets the fresh flag only while reading a Digest header. For a Basic header m_sResponse
// holds the clear password, which is not what this compares.
bool SHttpAuthorization::CheckPasswordDigest(const std::string& method, const std::string& pass) const
{
    if (!m_bNonceFresh)
        return false;
    std::string digest;
    GetPasswordDigest(method, pass, digest);
    return SameText(digest, m_sResponse);
}

namespace mu
{
std::string MakeAuthenticationRealm(const char* host)
{
    std::string realm = "user";
    if (!host)
        return realm;
    std::string name(host);
    size_t colon = name.find(':');
    if (colon != std::string::npos)
        name.resize(colon);
    if (name.empty())
        return realm;
    for (char c : name)
    {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
        if (!allowed)
            return realm;
    }
    return realm + "@" + name;
}

void MakeDigestNonce(unsigned long long issued, std::string& nonce)
{
    std::string mac;
    TimeDigits(issued, nonce);
    // The MAC is taken while nonce holds just the time digits, the same 16 characters IsFreshNonce
    // feeds to MacDigits; it is appended only afterwards.
    MacDigits(nonce, mac);
    nonce += mac;
}

int PrintAuthReqLine(char* buffer, int size, EHttpAuthType type, const char* realm)
{
    if (!buffer || size <= 0)
        return 0;
    if (!realm)
        realm = "";
    int length;
    if (type == EHAT_BASIC)
    {
        length = std::snprintf(buffer, size_t(size), "Basic realm=\"%s\"", realm);
    }
    else if (type == EHAT_DIGEST)
    {
        std::string nonce;
        MakeDigestNonce(mu::GetTimestamp(), nonce);
        length = std::snprintf(buffer, size_t(size), "Digest realm=\"%s\",qop=\"auth\",nonce=\"%s\"", realm,
                               nonce.c_str());
    }
    else
    {
        return 0;
    }
    // snprintf returns the length the whole text needs, so a value of size or more means it was
    // cut. The buffer is then emptied, so no half challenge with an open quote is sent.
    if (length <= 0 || length >= size)
    {
        buffer[0] = '\0';
        return 0;
    }
    return length;
}

bool RequestHttpAuthentication(const std::string& realm, EHttpAuthType type, std::string& reply)
{
    char line[CHALLENGE_SIZE];
    if (PrintAuthReqLine(line, sizeof(line), type, realm.c_str()) <= 0)
        return false;
    std::string text = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ";
    text += line;
    text += "\r\nContent-Type: text/html\r\nContent-Length: ";
    // sizeof counts the terminating NUL, which is not sent, hence the 1 taken off.
    text += std::to_string(sizeof(UNAUTHORIZED_PAGE) - 1);
    text += "\r\n\r\n";
    text += UNAUTHORIZED_PAGE;
    // The reply is put together aside and swapped in at the end, so the caller's string changes
    // only on success.
    reply.swap(text);
    return true;
}

// The request's cseq is echoed so that the client can pair the reply with it. The reply has no
// body, so the empty line ends it.
bool RequestRTSPAuthentication(int cseq, const std::string& realm, EHttpAuthType type, std::string& reply)
{
    char line[CHALLENGE_SIZE];
    if (PrintAuthReqLine(line, sizeof(line), type, realm.c_str()) <= 0)
        return false;
    char text[RTSP_REPLY_SIZE];
    static const char TEMPLATE[] = "RTSP/1.0 401 Unauthorized\r\nCSeq: %d\r\nWWW-Authenticate: %s\r\n\r\n";
    int length = std::snprintf(text, sizeof(text), TEMPLATE, cseq, line);
    if (length <= 0 || length >= int(sizeof(text)))
        return false;
    reply.assign(text, size_t(length));
    return true;
}
} // namespace mu

#include "Connections/HttpAuthorization.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/MD5Hash.h"

namespace
{
const int NONCE_BYTES = 8;
const int NONCE_LENGTH = 2 * NONCE_BYTES;
const int CHALLENGE_SIZE = 1024;
const int RTSP_REPLY_SIZE = 1280;
const char UNAUTHORIZED_PAGE[] = "<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Error</title></head>"
                                 "<body><h1>401 Unauthorized.</h1></body></html>";

// The clock value as 8 bytes, least significant first, each as two upper-case hex digits.
void MakeNonce(unsigned long long issued, std::string& nonce)
{
    unsigned char bytes[NONCE_BYTES];
    for (int i = 0; i < NONCE_BYTES; ++i)
        bytes[i] = static_cast<unsigned char>((issued >> (8 * i)) & 0xFF);
    mu::BufferToHex(bytes, NONCE_BYTES, mu::LC_UPPER, nonce);
}

// The issue time of a 16-character nonce; a pair that is not hex reads as 0xFF.
unsigned long long NonceIssueTime(const std::string& nonce)
{
    unsigned char bytes[NONCE_BYTES];
    std::memset(bytes, 0xFF, sizeof(bytes));
    mu::HexToBin(nonce.data(), NONCE_LENGTH, bytes, NONCE_BYTES);
    unsigned long long issued = 0;
    for (int i = 0; i < NONCE_BYTES; ++i)
        issued |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
    return issued;
}

void MD5Hex(const std::string& text, std::string& hex)
{
    mu::GetMD5Hash(text.data(), static_cast<unsigned int>(text.size()), mu::LC_LOWER, hex);
}

// Equal length and bytes; the time taken does not depend on where the texts differ.
bool SameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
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
        std::vector<unsigned char> decoded(length / 4 * 3 + 4);
        unsigned decodedLength = mu::base64_decode(headerValue.data() + start, length, decoded.data(),
                                                   static_cast<unsigned>(decoded.size()));
        std::string credentials(reinterpret_cast<const char*>(decoded.data()), decodedLength);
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
        if (headerValue[valueStart] == '"')
        {
            size_t quote = headerValue.find('"', valueStart + 1);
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
            if (m_sNonce.size() == size_t(NONCE_LENGTH))
            {
                unsigned long long issued = NonceIssueTime(m_sNonce);
                unsigned long long now = mu::GetTimestamp();
                m_bNonceFresh = now >= issued && now - issued < NONCE_LIFETIME;
            }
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
        MakeNonce(mu::GetTimestamp(), nonce);
        length = std::snprintf(buffer, size_t(size), "Digest realm=\"%s\",qop=\"auth\",nonce=\"%s\"", realm,
                               nonce.c_str());
    }
    else
    {
        return 0;
    }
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
    text += std::to_string(sizeof(UNAUTHORIZED_PAGE) - 1);
    text += "\r\n\r\n";
    text += UNAUTHORIZED_PAGE;
    reply.swap(text);
    return true;
}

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

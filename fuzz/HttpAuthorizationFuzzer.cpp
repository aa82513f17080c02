// Feeds peer text to the Authorization header reader: the whole input as a header value
// (Basic, Digest or another scheme), the Digest fields written back in the quoted form and read
// again, and the input cut into a user name and password sent as Basic credentials, which must
// come back exactly. The realm challenges are built with the input as the realm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Connections/HttpAuthorization.h"
#include "Runtime/CharacterEncodings.h"

namespace
{

// Aborting makes the fuzzer record the input as a crash; the message tells which rule broke.
void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "Authorization check failed: %s\n", what);
        std::abort();
    }
}

// A quote inside a field would end its quoted value early, so such a field can't be compared after
// rereading.
bool Quotable(const std::string& text) { return text.find('"') == std::string::npos; }

// Takes a header already read as Digest, whatever its spacing or quoting was, and checks that its
// fields survive a second reading. Nothing is checked if one of them contains a quote.
void CheckDigestRereads(const SHttpAuthorization& first)
{
    const std::string* fields[] = {&first.m_sUserName, &first.m_sRealm, &first.m_sNonce, &first.m_sUri,
                                   &first.m_sQop,      &first.m_sNc,    &first.m_sCNonce, &first.m_sResponse};
    for (const std::string* field : fields)
        if (!Quotable(*field))
            return;
    // All eight fields are written, also the empty ones, so an empty value must read back as
    // empty.
    std::string header = "Digest username=\"" + first.m_sUserName + "\", realm=\"" + first.m_sRealm +
                         "\", nonce=\"" + first.m_sNonce + "\", uri=\"" + first.m_sUri + "\", qop=\"" +
                         first.m_sQop + "\", nc=\"" + first.m_sNc + "\", cnonce=\"" + first.m_sCNonce +
                         "\", response=\"" + first.m_sResponse + "\"";
    SHttpAuthorization again;
    again.Parse(header);
    Check(again.m_ehatType == EHAT_DIGEST, "the quoted form is not Digest");
    Check(again.m_sUserName == first.m_sUserName && again.m_sRealm == first.m_sRealm &&
              again.m_sNonce == first.m_sNonce && again.m_sUri == first.m_sUri && again.m_sQop == first.m_sQop &&
              again.m_sNc == first.m_sNc && again.m_sCNonce == first.m_sCNonce &&
              again.m_sResponse == first.m_sResponse,
          "the quoted form reads differently");
    // Freshness is compared only for nonces of 16 characters; for other lengths the two readings
    // are allowed to differ.
    Check(again.m_bNonceFresh == first.m_bNonceFresh || first.m_sNonce.size() != 16,
          "the nonce's freshness changed");
}

// `user` must hold no colon, because the first colon ends the user name. The password may hold
// colons.
void CheckBasicCredentials(const std::string& user, const std::string& password)
{
    std::string credentials = user + ":" + password;
    // Base64 turns each started group of 3 bytes into 4 characters, and one more byte is added.
    // For "ab" and "c" the credentials "ab:c" have 4 bytes, which makes 2 groups and a buffer of
    // 9.
    std::vector<char> text(4 * ((credentials.size() + 2) / 3) + 1);
    unsigned length = mu::base64_encode(reinterpret_cast<const unsigned char*>(credentials.data()),
                                        unsigned(credentials.size()), text.data(), unsigned(text.size()));
    SHttpAuthorization authorization;
    // The returned length bounds the text, so the spare byte at the end of the buffer stays out of
    // the header.
    authorization.Parse("Basic " + std::string(text.data(), length));
    Check(authorization.m_ehatType == EHAT_BASIC, "Basic credentials are not Basic");
    // The exact comparison holds only when the reader took no realm out of the credentials.
    if (authorization.m_sRealm.empty())
    {
        Check(authorization.m_sUserName == user, "the Basic user name changed");
        Check(authorization.m_sResponse == password, "the Basic password changed");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    // Built with its length, so zero bytes in the input reach the reader.
    const std::string value(reinterpret_cast<const char*>(data), size);

    SHttpAuthorization authorization;
    authorization.Parse(value);
    // Without a space, `space` is npos and `scheme` is the whole value; that case is tested first,
    // so a bare "Basic" must give EHAT_NONE. The scheme is matched by case: "basic x" counts as
    // another scheme.
    size_t space = value.find(' ');
    const std::string scheme = value.substr(0, space);
    if (space == std::string::npos)
        Check(authorization.m_ehatType == EHAT_NONE && authorization.m_sUserName.empty() &&
                  authorization.m_sResponse.empty(),
              "a value without a space was read");
    else if (scheme == "Basic")
        Check(authorization.m_ehatType == EHAT_BASIC &&
                  authorization.m_sUserName.find(':') == std::string::npos,
              "Basic misread");
    else if (scheme == "Digest")
        Check(authorization.m_ehatType == EHAT_DIGEST, "Digest misread");
    else
        Check(authorization.m_ehatType == EHAT_NONE, "another scheme taken");
    if (authorization.m_ehatType == EHAT_DIGEST)
    {
        CheckDigestRereads(authorization);
        std::string digest;
        authorization.GetPasswordDigest("GET", "secret", digest);
        // An MD5 digest has 16 bytes, hence 32 hex digits. Only the length is checked here.
        Check(digest.size() == 32, "a digest that is not 32 hex digits");
        // The password check may succeed only with a fresh nonce, even if the response matches.
        Check(!authorization.CheckPasswordDigest("GET", "secret") || authorization.m_bNonceFresh,
              "a stale nonce was taken");
    }

    if (size > 0)
    {
        const std::string rest = value.substr(1);
        // The first byte picks the cut, from 0 to the full length, so either part may be empty.
        // With a first byte of 10 and 3 bytes left, 10 % 4 = 2 gives a user of two bytes and a
        // password of one. The + 1 also avoids a division by zero when nothing is left.
        size_t cut = data[0] % (rest.size() + 1);
        std::string user = rest.substr(0, cut);
        // With a colon in the user name the credentials would split earlier than the cut, so such
        // inputs are passed over.
        if (user.find(':') == std::string::npos)
            CheckBasicCredentials(user, rest.substr(cut));
    }

    // The challenges with the text as realm: whole lines or nothing.
    std::string realm(value.c_str());
    const EHttpAuthType types[] = {EHAT_BASIC, EHAT_DIGEST};
    for (EHttpAuthType type : types)
    {
        // The realm may be far longer than this buffer, so the printer has to cope with a line
        // that doesn't fit.
        char line[256];
        int length = mu::PrintAuthReqLine(line, sizeof(line), type, realm.c_str());
        // The length leaves out the closing zero. A result of 0 must come with an empty string, so
        // no cut-off line stays in the buffer.
        Check(length >= 0 && length < int(sizeof(line)) && size_t(length) == std::strlen(line),
              "a challenge line of another length");
        std::string reply;
        // The reply is examined only if the call reports success. The 26 characters compared
        // include the CR, so nothing may follow the status text on its line.
        if (mu::RequestHttpAuthentication(realm, type, reply))
            Check(reply.compare(0, 26, "HTTP/1.1 401 Unauthorized\r") == 0, "an HTTP challenge of another form");
        // Gives sequence numbers from -1 to 254, so a negative one and zero are tried too; empty
        // input uses 0.
        int cseq = size > 0 ? int(data[0]) - 1 : 0;
        if (mu::RequestRTSPAuthentication(cseq, realm, type, reply))
            Check(reply.compare(0, 26, "RTSP/1.0 401 Unauthorized\r") == 0, "an RTSP challenge of another form");
    }
    return 0;
}

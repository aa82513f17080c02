/*
 * Checks how an Authorization header becomes a record, how a password digest is computed and
 * compared, and what the HTTP and RTSP challenges look like byte for byte. Header text goes
 * through Parse, which fills the fields and judges the nonce's age and MAC; GetPasswordDigest,
 * CheckPasswordDigest and MatchesRequest then work from what Parse stored. The helpers supply the
 * input: nonces made for a chosen clock value or cut out of a printed challenge, and headers built
 * around them. Time comes from the real clock, so rows that expect a fresh nonce count on running
 * soon after it was made.
 */
#include "Connections/HttpAuthorization.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "Runtime/Clocks.h"

namespace
{
// Clock values count microseconds, so ages in the rows below are written as multiples of this.
const unsigned long long SECOND = 1000000ULL;

// The RFC 2617 example request.
const char RFC_USER[] = "Mufasa";
const char RFC_REALM[] = "testrealm@host.com";
// 34 characters, not the 48 of a nonce made here, so parsing it never reaches the decision about
// freshness.
const char RFC_NONCE[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char RFC_URI[] = "/dir/index.html";
const char RFC_PASSWORD[] = "Circle Of Life";
// Holds only for GET with the qop, nc and cnonce values that DigestHeader writes; changing any of
// them there makes this constant wrong.
const char RFC_RESPONSE[] = "6629fae49393a05397450978507c4ef1";
// The same request without qop, from Python's hashlib:
// md5(md5("Mufasa:testrealm@host.com:Circle Of Life") + ":" + nonce + ":" + md5("GET:/dir/index.html")).
const char RFC_SHORT_RESPONSE[] = "670fd8c2df070c60b045671b8b24ff02";

const char UNAUTHORIZED_PAGE[] = "<!DOCTYPE html><html><head><meta charset='UTF-8'/><title>Error</title></head>"
                                 "<body><h1>401 Unauthorized.</h1></body></html>";

// A nonce of this process for the clock value: its 8 bytes, least significant first, in
// upper-case hex, then the MAC.
std::string NonceOf(unsigned long long issued)
{
    std::string nonce;
    // Asking the real maker gives a matching MAC for any time, so a test can hold a nonce that is
    // genuine in all but its age.
    mu::MakeDigestNonce(issued, nonce);
    return nonce;
}

// The time digits of the clock value alone.
std::string TimeDigitsOf(unsigned long long issued)
{
    std::string digits;
    // The lowest byte goes first: 0x0102 gives "02", then "01", then six times "00", 16 digits in
    // all.
    for (int i = 0; i < 8; ++i)
    {
        // Two digits and the terminator.
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02X", unsigned((issued >> (8 * i)) & 0xFF));
        digits += pair;
    }
    return digits;
}

// Undoes TimeDigitsOf from the first 16 digits and ignores the MAC: "0201000000000000" gives
// 0x0102, which is 258. The text must be hex and long enough, since substr and stoull throw
// otherwise; callers pass what NonceIn has already checked.
unsigned long long IssueTimeOf(const std::string& nonce)
{
    unsigned long long issued = 0;
    // stoull yields an unsigned long long, so the top byte's shift by 56 bits loses nothing.
    for (int i = 0; i < 8; ++i)
        issued |= std::stoull(nonce.substr(size_t(2 * i), 2), nullptr, 16) << (8 * i);
    return issued;
}

// The 48 upper-case hex digits of the first nonce="..." in the text; empty when there is none.
std::string NonceIn(const std::string& text)
{
    // This would also match inside cnonce="...", so the helper suits challenges, which carry no
    // client nonce, rather than a client's answer.
    size_t start = text.find("nonce=\"");
    // 7 characters of name and quote, then 48 digits and the closing quote. The length is tested
    // before the quote's position is read, so a cut text gives an empty result instead of a read
    // past the end.
    if (start == std::string::npos || text.size() < start + 7 + 49 || text[start + 7 + 48] != '"')
        return std::string();
    std::string nonce = text.substr(start + 7, 48);
    // Lower-case digits give an empty result too, so the callers' size check of 48 also pins the
    // upper-case form.
    for (char c : nonce)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return std::string();
    return nonce;
}

std::string Upper(std::string text)
{
    // The cast matters because toupper is undefined for a negative char.
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Without qop, the nonce count and client nonce go as well, which leaves the short form. The
// response may be empty: tests use that to compute the right response first and then build the
// real header.
std::string DigestHeader(const std::string& nonce, const std::string& response, bool withQop = true)
{
    std::string header = std::string("Digest username=\"") + RFC_USER + "\",realm=\"" + RFC_REALM + "\",nonce=\"" +
                         nonce + "\",uri=\"" + RFC_URI + "\"";
    if (withQop)
        header += ",qop=auth,nc=00000001,cnonce=\"0a4f113b\"";
    return header + ",response=\"" + response + "\"";
}

TEST(HttpAuthorization, ParsesHeaders)
{
    struct SCase
    {
        const char* m_pszName;
        std::string m_sHeader;
        EHttpAuthType m_ehatType;
        std::string m_sUser;
        std::string m_sResponse; // the Basic password or the Digest response
        std::string m_sRealm;
        std::string m_sUri;
    };
    // The scheme must match whole and in case, so "Bas", "basic" and "Digestion" give no type,
    // while a known scheme with unusable content keeps its type and empty fields. Basic
    // credentials split at the first colon: "alice:pa:ss" is user "alice" and password "pa:ss". A
    // Digest quote runs to the next quote whatever lies between, so uri="/a, realm="b" yields the
    // value "/a, realm=" and no realm. A missing closing quote takes the rest of the text in
    // Digest, but drops the realm in Basic.
    const SCase cases[] = {
        {"Basic", "Basic YWxpY2U6cGE6c3M=", EHAT_BASIC, "alice", "pa:ss", "", ""}, // alice:pa:ss
        {"Basic up to a comma", "Basic YWxpY2U6cGE6c3M=,more", EHAT_BASIC, "alice", "pa:ss", "", ""},
        {"Basic without a colon", "Basic YWxpY2VwYXNz", EHAT_BASIC, "", "", "", ""}, // alicepass
        {"Basic, not Base64", "Basic !!!!", EHAT_BASIC, "", "", "", ""},
        {"Basic challenge", "Basic realm=\"VUZ\"", EHAT_BASIC, "", "", "VUZ", ""},
        {"Basic challenge, empty realm", "Basic realm=\"\"", EHAT_BASIC, "", "", "", ""},
        {"Basic challenge, no closing quote", "Basic realm=\"VUZ", EHAT_BASIC, "", "", "", ""},
        {"a beginning of Basic", "Bas YWxpY2U6cGE6c3M=", EHAT_NONE, "", "", "", ""},
        {"lower-case basic", "basic YWxpY2U6cGE6c3M=", EHAT_NONE, "", "", "", ""},
        {"longer than Digest", "Digestion username=\"u\"", EHAT_NONE, "", "", "", ""},
        {"Digest, quoted", DigestHeader("n", "r"), EHAT_DIGEST, RFC_USER, "r", RFC_REALM, RFC_URI},
        {"Digest, spaces and unquoted values",
         "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"n\", uri=\"/dir/index.html\", "
         "qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"r\"",
         EHAT_DIGEST, RFC_USER, "r", RFC_REALM, RFC_URI},
        {"Digest, line breaks and tabs", "Digest username=\"u\",\r\n\trealm=\"x y\" ,  uri=/a", EHAT_DIGEST, "u", "",
         "x y", "/a"},
        {"Digest, words without values and unknown names",
         "Digest junk, algorithm=MD5, username=\"u\" opaque=\"o,p\" uri=\"/\"", EHAT_DIGEST, "u", "", "", "/"},
        {"Digest, a repeated name", "Digest username=\"a\",username=\"b\"", EHAT_DIGEST, "b", "", "", ""},
        {"Digest, ',' and '=' within quotes", "Digest uri=\"/a, realm=\"b\"", EHAT_DIGEST, "", "", "", "/a, realm="},
        {"Digest, unterminated quote", "Digest username=\"u\", uri=\"/a, b", EHAT_DIGEST, "u", "", "", "/a, b"},
        {"Digest, unterminated last value", "Digest username=\"u\",response=\"abc", EHAT_DIGEST, "u", "abc", "", ""},
        {"Digest, '=' at the end", "Digest username=\"u\",realm=", EHAT_DIGEST, "u", "", "", ""},
        {"Digest, an empty quoted value", "Digest username=\"\",uri=\"/\"", EHAT_DIGEST, "", "", "", "/"},
        {"Digest, nothing after the space", "Digest ", EHAT_DIGEST, "", "", "", ""},
    };
    for (const SCase& c : cases)
    {
        SHttpAuthorization auth;
        auth.Reset();
        auth.Parse(c.m_sHeader);
        EXPECT_EQ(c.m_ehatType, auth.m_ehatType) << c.m_pszName;
        EXPECT_EQ(c.m_sUser, auth.m_sUserName) << c.m_pszName;
        EXPECT_EQ(c.m_sResponse, auth.m_sResponse) << c.m_pszName;
        EXPECT_EQ(c.m_sRealm, auth.m_sRealm) << c.m_pszName;
        EXPECT_EQ(c.m_sUri, auth.m_sUri) << c.m_pszName;
    }
}

// Both forms must fill the same fields: an unquoted value ends at the comma, or at the end of the
// text as the response does here.
TEST(HttpAuthorization, SpacedAndUnquotedDigestReadsLikeTheQuotedForm)
{
    SHttpAuthorization quoted;
    quoted.Parse(DigestHeader(RFC_NONCE, RFC_RESPONSE));
    SHttpAuthorization spaced;
    spaced.Parse(std::string("Digest username=\"Mufasa\",  realm=\"testrealm@host.com\", nonce=") + RFC_NONCE +
                 ", uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=0a4f113b, response=" + RFC_RESPONSE);
    for (SHttpAuthorization* auth : {&quoted, &spaced})
    {
        EXPECT_EQ(EHAT_DIGEST, auth->m_ehatType);
        EXPECT_EQ(RFC_USER, auth->m_sUserName);
        EXPECT_EQ(RFC_REALM, auth->m_sRealm);
        EXPECT_EQ(RFC_NONCE, auth->m_sNonce);
        EXPECT_EQ(RFC_URI, auth->m_sUri);
        EXPECT_EQ("auth", auth->m_sQop);
        EXPECT_EQ("00000001", auth->m_sNc);
        EXPECT_EQ("0a4f113b", auth->m_sCNonce);
        EXPECT_EQ(RFC_RESPONSE, auth->m_sResponse);
    }
}

// One record is parsed three times to show that "Digest" without a space and an empty header
// change nothing. The space decides: "Digest " in the table above does set the type.
TEST(HttpAuthorization, HeaderWithoutSpaceLeavesTheRecordAlone)
{
    SHttpAuthorization auth;
    auth.Parse("Basic YWxpY2U6cGE6c3M=");
    auth.Parse("Digest");
    auth.Parse("");
    EXPECT_EQ(EHAT_BASIC, auth.m_ehatType);
    EXPECT_EQ("alice", auth.m_sUserName);
    EXPECT_EQ("pa:ss", auth.m_sResponse);
}

TEST(HttpAuthorization, DigestOfTheRfcExample)
{
    SHttpAuthorization auth;
    auth.Parse(DigestHeader(RFC_NONCE, RFC_RESPONSE));
    std::string digest;
    // Computing the digest asks nothing about the nonce's age, which is why a published example
    // can be checked at all.
    auth.GetPasswordDigest("GET", RFC_PASSWORD, digest);
    EXPECT_EQ(RFC_RESPONSE, digest);
    // The RFC's nonce is not one of ours: never fresh.
    EXPECT_FALSE(auth.m_bNonceFresh);
    // The response in the record equals the digest just computed, so only the nonce can be the
    // cause of the refusal.
    EXPECT_FALSE(auth.CheckPasswordDigest("GET", RFC_PASSWORD));

    SHttpAuthorization shortForm;
    // The response "x" plays no part in the computation. Without qop the hash covers just the
    // password hash, the nonce and the method-and-URI hash.
    shortForm.Parse(DigestHeader(RFC_NONCE, "x", false));
    shortForm.GetPasswordDigest("GET", RFC_PASSWORD, digest);
    EXPECT_EQ(RFC_SHORT_RESPONSE, digest);
}

TEST(HttpAuthorization, NonceFreshness)
{
    // Read once, so each row's age is a little greater by the time it is parsed: "300 s ago" is at
    // least 300 s old, and "299 s ago" has up to a second to spare.
    const unsigned long long now = mu::GetTimestamp();
    struct SCase
    {
        const char* m_pszName;
        std::string m_sNonce;
        bool m_bFresh;
    };
    // A vector, because one row is added later. On a host up for less than 300 s the subtractions
    // wrap to a huge clock value, which lies in the future and is refused as well, so these rows
    // hold either way. In the row with another time's MAC, substr(16) skips the 16 time digits:
    // both halves are genuine but do not belong together.
    std::vector<SCase> cases = {
        {"now", NonceOf(now), true},
        {"300 s ago", NonceOf(now - 300 * SECOND), false},
        {"301 s ago", NonceOf(now - 301 * SECOND), false},
        {"10 s later", NonceOf(now + 10 * SECOND), false},
        {"not hex", std::string(48, 'Z'), false},
        {"time digits alone", TimeDigitsOf(now), false},
        {"time of now with the MAC of another time", TimeDigitsOf(now) + NonceOf(now - SECOND).substr(16), false},
        {"time of now with a made-up MAC", TimeDigitsOf(now) + std::string(32, '0'), false},
        {"lower-case hex of now", std::string(), false},
    };
    std::string lower = NonceOf(now);
    for (char& ch : lower)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // Relies on the lower-case row being last, so it has to run before the 299 s row is added.
    cases.back().m_sNonce = lower;
    // The clock counts from the host's start: 299 s back exists only later than that.
    if (now > 300 * SECOND)
        cases.push_back({"299 s ago", NonceOf(now - 299 * SECOND), true});
    for (const SCase& c : cases)
    {
        SHttpAuthorization auth;
        // A new record for each row, since a nonce that is not 48 characters long would inherit
        // the flag of the row before.
        auth.Parse("Digest nonce=\"" + c.m_sNonce + "\"");
        EXPECT_EQ(c.m_bFresh, auth.m_bNonceFresh) << c.m_pszName;
        // A later nonce of the full length decides again.
        auth.Parse("Digest nonce=\"" + NonceOf(now + 100 * SECOND) + "\"");
        // The nonce lies 100 s in the future, so rows that were fresh must turn to not fresh here.
        EXPECT_FALSE(auth.m_bNonceFresh) << c.m_pszName;
    }

    // A nonce of another length leaves the flag as it was.
    SHttpAuthorization auth;
    auth.Parse("Digest nonce=\"" + NonceOf(now) + "\"");
    ASSERT_TRUE(auth.m_bNonceFresh);
    auth.Parse("Digest nonce=\"ABC\"");
    EXPECT_TRUE(auth.m_bNonceFresh);
    EXPECT_EQ("ABC", auth.m_sNonce);
    // Needed for the next check: 49 characters do not decide freshness, so without the reset the
    // flag would still be true from the first nonce.
    auth.Reset();
    auth.Parse("Digest nonce=\"" + NonceOf(now) + "0\"");
    EXPECT_FALSE(auth.m_bNonceFresh);
}

TEST(HttpAuthorization, CheckPasswordDigest)
{
    // A nonce issued by the server now.
    char line[256];
    // Takes the nonce from a printed challenge, as a client would, instead of from the helper.
    ASSERT_GT(mu::PrintAuthReqLine(line, sizeof(line), EHAT_DIGEST, RFC_REALM), 0);
    const std::string nonce = NonceIn(line);
    ASSERT_EQ(48u, nonce.size()) << line;

    std::string full;
    std::string shortForm;
    {
        SHttpAuthorization auth;
        // The response is left empty because it is what is being computed; the digest depends on
        // the other fields.
        auth.Parse(DigestHeader(nonce, ""));
        auth.GetPasswordDigest("DESCRIBE", RFC_PASSWORD, full);
        SHttpAuthorization noQop;
        noQop.Parse(DigestHeader(nonce, "", false));
        noQop.GetPasswordDigest("DESCRIBE", RFC_PASSWORD, shortForm);
        // Were the two forms equal, the rows that give one form's response under the other's
        // header would prove nothing.
        ASSERT_NE(full, shortForm);
    }
    const std::string staleNonce = NonceOf(mu::GetTimestamp() - 300 * SECOND);

    struct SCase
    {
        const char* m_pszName;
        std::string m_sHeader;
        std::string m_sMethod;
        std::string m_sPassword;
        bool m_bAccepted;
    };
    // The response must equal the computed digest exactly, in case and in length: 31 of its 32
    // digits fail, and so does a 33rd digit added to the right 32. The method is hashed in, so an
    // answer made for DESCRIBE does not serve for GET.
    const SCase cases[] = {
        {"right", DigestHeader(nonce, full), "DESCRIBE", RFC_PASSWORD, true},
        {"upper-case response", DigestHeader(nonce, Upper(full)), "DESCRIBE", RFC_PASSWORD, false},
        {"wrong password", DigestHeader(nonce, full), "DESCRIBE", "circle of life", false},
        {"other method", DigestHeader(nonce, full), "GET", RFC_PASSWORD, false},
        {"cut response", DigestHeader(nonce, full.substr(0, 31)), "DESCRIBE", RFC_PASSWORD, false},
        {"longer response", DigestHeader(nonce, full + "0"), "DESCRIBE", RFC_PASSWORD, false},
        {"empty response", DigestHeader(nonce, ""), "DESCRIBE", RFC_PASSWORD, false},
        {"stale nonce", DigestHeader(staleNonce, full), "DESCRIBE", RFC_PASSWORD, false},
        {"no qop, short form", DigestHeader(nonce, shortForm, false), "DESCRIBE", RFC_PASSWORD, true},
        {"no qop, full form", DigestHeader(nonce, full, false), "DESCRIBE", RFC_PASSWORD, false},
    };
    for (const SCase& c : cases)
    {
        SHttpAuthorization auth;
        auth.Reset();
        auth.Parse(c.m_sHeader);
        EXPECT_EQ(c.m_bAccepted, auth.CheckPasswordDigest(c.m_sMethod, c.m_sPassword)) << c.m_pszName;
    }
}

// An answer counts only for the challenge's realm and the request's target, with qop "auth",
// a client nonce and a nonce count of 8 hex digits that is not 0, or in the short form
// without any of the three (RFC 2069 clients such as GStreamer's rtspsrc).
TEST(HttpAuthorization, MatchesRequest)
{
    // Has neither nonce nor response, and rows still match: MatchesRequest looks only at what the
    // answer was made for, and the password is CheckPasswordDigest's concern.
    const std::string base = std::string("Digest username=\"Mufasa\",realm=\"") + RFC_REALM + "\",uri=\"" + RFC_URI + "\"";
    struct SCase
    {
        const char* m_pszName;
        std::string m_sRest;
        bool m_bMatches;
    };
    // The short form counts only when all three are absent; a count or client nonce without qop is
    // refused. The count is read as hex of fixed width: "0000000a" passes, while "0000000g" and
    // the four digits "0001" do not.
    const SCase cases[] = {
        {"all", ",qop=auth,nc=00000001,cnonce=\"c\"", true},
        {"count in hex", ",qop=auth,nc=0000000a,cnonce=\"c\"", true},
        {"short form", "", true},
        {"no qop but a count", ",nc=00000001,cnonce=\"c\"", false},
        {"no qop but a client nonce", ",cnonce=\"c\"", false},
        {"other qop", ",qop=auth-int,nc=00000001,cnonce=\"c\"", false},
        {"no count", ",qop=auth,cnonce=\"c\"", false},
        {"count 0", ",qop=auth,nc=00000000,cnonce=\"c\"", false},
        {"short count", ",qop=auth,nc=0001,cnonce=\"c\"", false},
        {"count not hex", ",qop=auth,nc=0000000g,cnonce=\"c\"", false},
        {"no client nonce", ",qop=auth,nc=00000001", false},
    };
    for (const SCase& c : cases)
    {
        SHttpAuthorization auth;
        auth.Parse(base + c.m_sRest);
        EXPECT_EQ(c.m_bMatches, auth.MatchesRequest(RFC_REALM, RFC_URI)) << c.m_pszName;
    }
    SHttpAuthorization auth;
    // Starts from the first row, which matches, so each refusal below comes from the realm or
    // target alone. Keep a matching row first. The target is compared with its query, so "?x"
    // makes it another one.
    auth.Parse(base + cases[0].m_sRest);
    EXPECT_FALSE(auth.MatchesRequest("user", RFC_URI));
    EXPECT_FALSE(auth.MatchesRequest(RFC_REALM, "/dir/index.html?x"));
    EXPECT_FALSE(auth.MatchesRequest(RFC_REALM, ""));
}

TEST(HttpAuthorization, ChallengeLines)
{
    char line[1024];
    // The length leaves out the terminator: 6 for "Basic ", 6 for realm= and 6 for the quoted
    // name.
    EXPECT_EQ(18, mu::PrintAuthReqLine(line, sizeof(line), EHAT_BASIC, "user"));
    EXPECT_STREQ("Basic realm=\"user\"", line);

    // Clock readings on both sides of the call bracket the issue time, which cannot be known
    // exactly. The bounds include equality because the clock may not advance in between.
    const unsigned long long before = mu::GetTimestamp();
    int length = mu::PrintAuthReqLine(line, sizeof(line), EHAT_DIGEST, "user");
    const unsigned long long after = mu::GetTimestamp();
    std::string text(line);
    EXPECT_EQ(int(text.size()), length);
    const std::string nonce = NonceIn(text);
    ASSERT_EQ(48u, nonce.size()) << text;
    EXPECT_EQ("Digest realm=\"user\",qop=\"auth\",nonce=\"" + nonce + "\"", text);
    // The nonce starts with the clock value, least significant byte first.
    unsigned long long issued = IssueTimeOf(nonce);
    EXPECT_GE(issued, before);
    EXPECT_LE(issued, after);

    EXPECT_EQ(0, mu::PrintAuthReqLine(line, sizeof(line), EHAT_NONE, "user"));
    // A value outside the enumeration is refused like EHAT_NONE.
    EXPECT_EQ(0, mu::PrintAuthReqLine(line, sizeof(line), EHttpAuthType(3), "user"));
    // A line that does not fit is not written.
    EXPECT_EQ(0, mu::PrintAuthReqLine(line, 18, EHAT_BASIC, "user"));
    EXPECT_EQ(0, mu::PrintAuthReqLine(line, 40, EHAT_DIGEST, "user"));
}

TEST(HttpAuthorization, HttpChallengeReply)
{
    std::string reply;
    ASSERT_TRUE(mu::RequestHttpAuthentication("user", EHAT_DIGEST, reply));
    const std::string nonce = NonceIn(reply);
    ASSERT_EQ(48u, nonce.size()) << reply;
    // The nonce differs on every call, so it is cut from the reply and put into the expected text;
    // the rest is compared byte for byte.
    const std::string expected = "HTTP/1.1 401 Unauthorized\r\n"
                                 "WWW-Authenticate: Digest realm=\"user\",qop=\"auth\",nonce=\"" +
                                 nonce +
                                 "\"\r\n"
                                 "Content-Type: text/html\r\n"
                                 "Content-Length: 123\r\n\r\n" +
                                 UNAUTHORIZED_PAGE;
    EXPECT_EQ(expected, reply);
    // Ties the page to the literal Content-Length above: a changed page text needs both numbers
    // changed.
    EXPECT_EQ(123u, std::string(UNAUTHORIZED_PAGE).size());

    // The reply still holds the Digest text, so this also shows that a success replaces the string
    // and does not append.
    ASSERT_TRUE(mu::RequestHttpAuthentication("user", EHAT_BASIC, reply));
    EXPECT_EQ(std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"user\"\r\n"
                          "Content-Type: text/html\r\nContent-Length: 123\r\n\r\n") +
                  UNAUTHORIZED_PAGE,
              reply);

    // Refused requests leave the reply untouched.
    reply = "kept";
    EXPECT_FALSE(mu::RequestHttpAuthentication("user", EHAT_NONE, reply));
    // The fixed part of a Basic line is 14 characters, so this realm makes 1024 and a terminator,
    // while the 1000 characters accepted below make 1014. The limit lies between them.
    EXPECT_FALSE(mu::RequestHttpAuthentication(std::string(1010, 'r'), EHAT_BASIC, reply));
    EXPECT_EQ("kept", reply);
    EXPECT_TRUE(mu::RequestHttpAuthentication(std::string(1000, 'r'), EHAT_BASIC, reply));
}

TEST(HttpAuthorization, RtspChallengeReply)
{
    std::string reply;
    // The number is the request's CSeq, which the reply must repeat. Unlike the HTTP reply, this
    // one ends at its head, with no page and no Content-Length.
    ASSERT_TRUE(mu::RequestRTSPAuthentication(7, "user", EHAT_BASIC, reply));
    EXPECT_EQ("RTSP/1.0 401 Unauthorized\r\nCSeq: 7\r\nWWW-Authenticate: Basic realm=\"user\"\r\n\r\n", reply);

    ASSERT_TRUE(mu::RequestRTSPAuthentication(12, "cam", EHAT_DIGEST, reply));
    const std::string nonce = NonceIn(reply);
    ASSERT_EQ(48u, nonce.size()) << reply;
    EXPECT_EQ("RTSP/1.0 401 Unauthorized\r\nCSeq: 12\r\nWWW-Authenticate: Digest realm=\"cam\",qop=\"auth\",nonce=\"" +
                  nonce + "\"\r\n\r\n",
              reply);

    reply = "kept";
    EXPECT_FALSE(mu::RequestRTSPAuthentication(7, "user", EHAT_NONE, reply));
    // A Digest line adds 83 characters to the realm, so this one is longer still than the Basic
    // line refused for HTTP.
    EXPECT_FALSE(mu::RequestRTSPAuthentication(7, std::string(1010, 'r'), EHAT_DIGEST, reply));
    EXPECT_EQ("kept", reply);
}
} // namespace

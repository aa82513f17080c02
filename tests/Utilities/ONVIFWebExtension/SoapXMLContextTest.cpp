/*
 * Exercises how a SOAP request is read into an SSoapXMLContext and how its sender is accepted or
 * refused. Helpers build envelopes and credentials from raw parts, so a case can spoil exactly one
 * of them. Read parses the text and passes it to FromXML, which also checks a username token,
 * while HTTP credentials go through AcceptUser. Contexts from NewContext share the fixture's nonce
 * memory and the hub's failure limiter, so one request can affect the next and the order of steps
 * within a test matters. The last two tests need no hub: they check the date parser and the nonce
 * memory, the latter with a clock passed in as numbers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Connections/HttpAuthorization.h"
#include "Data/EasyXML.h"
#include "Hub/LoginFailureLimiter.h"
#include "Registry/AccessPermissionTables.h"
#include "ONVIFWebExtension/SoapXMLContext.h"
#include "ONVIFWebExtension/WsseNonceMemory.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/SHA1Hash.h"
#include "Support/HubTestSupport.h"

namespace
{

const char* const ENV = "http://www.w3.org/2003/05/soap-envelope";

std::string Base64(const std::string& bytes)
{
    // Base64 makes four characters of every three bytes, so this buffer holds at most 192 bytes of
    // input. The inputs here are far shorter: a 20-byte SHA-1 digest becomes 28 characters.
    char out[256] = {};
    unsigned length = mu::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<unsigned>(bytes.size()), out, sizeof(out));
    return std::string(out, length);
}

// The digest of a WS-Security username token: SHA-1 over nonce, Created and password in that
// order, then Base64. The nonce goes in as raw bytes, not in the Base64 form the token carries;
// the cases below break each of these rules once.
std::string PasswordDigest(const std::string& nonce, const std::string& created, const std::string& password)
{
    std::string all = nonce + created + password;
    unsigned char digest[20];
    mu::GetSha1Hash(all.data(), static_cast<unsigned>(all.size()), digest);
    return Base64(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
}

// Writes UTC seconds in the form a token's Created element takes, with the closing Z for UTC.
// 1709210096 becomes 2024-02-29T12:34:56Z, the pair that the date test below also uses.
std::string TimeText(long long seconds)
{
    mu::STimeComponents t;
    mu::GetTimeComponents(static_cast<unsigned long long>(seconds), t);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", t.m_iYear, t.m_iMonth, t.m_iDay, t.m_iHour,
             t.m_iMinute, t.m_iSecond);
    return text;
}

// The header argument has to bring its own s:Header element; an empty string makes a request
// without any header. The prefixes s, a, w and u are bound on the envelope, so headers and bodies
// can use them freely.
std::string Envelope(const std::string& header, const std::string& body)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"") + ENV +
           "\" xmlns:a=\"http://www.w3.org/2005/08/addressing\""
           " xmlns:w=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
           " xmlns:u=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
           header + "<s:Body>" + body + "</s:Body></s:Envelope>";
}

// Declares its namespace on itself, so the same operation fits into any envelope, whatever
// prefixes or default namespace that one uses.
const char* const DEVICE_INFO = "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";

class SoapXMLContextTest : public hubtest::CHubTest
{
protected:
    SoapXMLContextTest() : CHubTest(IBaseLogger::SEV_STATUS) {}

    void SetUp() override
    {
        CHubTest::SetUp();
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        ASSERT_NE(nullptr, tables);
        tables->AllowUnlistedUsers(false);
        tables->SetNumUserEntries(2);
        // The last argument tells whether the password itself is kept. For the second user only a
        // hash is, which is enough to check a password sent as text but not to recompute a digest
        // made from the password.
        tables->SetUserEntry(0, L"viewer", L"s3cret-pass", true);
        tables->SetUserEntry(1, L"hashed", L"other-pass", false);
    }

    // Returns false both for text that is no XML and for XML that the context refuses, so the log
    // has to tell the two apart. A fresh document each time keeps anything of an earlier request
    // out of the next.
    bool Read(const std::string& text, SSoapXMLContext& context)
    {
        m_document = CEasyXML();
        if (!m_document.LoadFromText(text.data(), static_cast<int>(text.size())).IsValid())
            return false;
        return context.FromXML(m_document);
    }

    // Every context made here points to the same m_nonces, which is what lets a second request be
    // recognised as a repeat of the first although its context is new.
    SSoapXMLContext NewContext()
    {
        SSoapXMLContext context(m_pHub, &m_logger);
        context.SetNonceMemory(&m_nonces);
        return context;
    }

    // The password is written as given, so for a digest token the caller passes the finished
    // digest. The nonce is passed raw and encoded here. An empty type leaves the Type attribute
    // out, and the two flags drop an element even when the digest was computed with it.
    static std::string Token(const std::string& user, const std::string& password, const std::string& type,
                             const std::string& nonce, const std::string& created, bool withNonce = true,
                             bool withCreated = true)
    {
        std::string token = "<s:Header><w:Security><w:UsernameToken><w:Username>" + user + "</w:Username>";
        token += "<w:Password" + (type.empty() ? std::string() : " Type=\"" + type + "\"") + ">" + password +
                 "</w:Password>";
        if (withNonce)
            token += "<w:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
                     "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
                     Base64(nonce) + "</w:Nonce>";
        if (withCreated)
            token += "<u:Created>" + created + "</u:Created>";
        return token + "</w:UsernameToken></w:Security></s:Header>";
    }

    CWsseNonceMemory m_nonces;
    CEasyXML m_document;
};

// The type decides how the password is checked. The cases below show that a missing type is
// treated as text and an unknown one is refused, even with the right password.
const std::string DIGEST_TYPE =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
const std::string TEXT_TYPE =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";

TEST_F(SoapXMLContextTest, TheClientsPrefixesAreTakenOverAndTheHeaderIsRead)
{
    SSoapXMLContext context = NewContext();
    ASSERT_TRUE(Read(Envelope("<s:Header><a:MessageID>urn:uuid:42</a:MessageID>"
                              "<a:Action>http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation</a:Action>"
                              "</s:Header>",
                              DEVICE_INFO),
                     context));
    // Prefixes are stored with their colon, ready to stand in front of a local name. The security
    // prefix is known although this header uses no security element, so its declaration on the
    // envelope is enough.
    EXPECT_EQ(L"s:", context.m_wstrEnvPrefix);
    EXPECT_EQ(L"a:", context.m_wstrWsaPrefix);
    EXPECT_EQ(L"w:", context.m_wstrWssePrefix);
    EXPECT_EQ(L"urn:uuid:42", context.m_wstrMessageID);
    EXPECT_EQ(L"http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation", context.m_wstrAction);
    EXPECT_EQ(L"GetDeviceInformation", context.m_wstrOperation);
    EXPECT_EQ(L"http://www.onvif.org/ver10/device/wsdl", context.m_wstrOperationNS);
    EXPECT_TRUE(context.m_bXMLHeader);
    // Reading and accepting are separate results: a request without a token is read in full, but
    // nobody is accepted by it.
    EXPECT_FALSE(context.m_bUserAccepted);
}

TEST_F(SoapXMLContextTest, AnEnvelopeInTheDefaultNamespaceIsReadAndARepliesContextUsesEnv)
{
    SSoapXMLContext context = NewContext();
    ASSERT_TRUE(Read(std::string("<Envelope xmlns=\"") + ENV + "\"><Header/><Body>" + DEVICE_INFO + "</Body></Envelope>",
                     context));
    // The default namespace gives an empty prefix, without a colon, and the operation is still
    // found because names are matched by namespace.
    EXPECT_EQ(L"", context.m_wstrEnvPrefix);
    EXPECT_EQ(L"GetDeviceInformation", context.m_wstrOperation);

    // The reply starts as a copy of the request's context. SetDefault(false) then has no client
    // prefix to keep for the envelope and falls back to env:, which Create has to both declare and
    // use.
    SSoapXMLContext reply(context);
    reply.SetDefault(false);
    EXPECT_EQ(L"env:", reply.m_wstrEnvPrefix);
    EXPECT_EQ(L"par:", reply.m_wstrResponsePrefix);
    CEasyXML document;
    reply.Create(document);
    std::string text;
    document.GetXML(text);
    EXPECT_NE(std::string::npos, text.find(std::string("<env:Envelope xmlns:env=\"") + ENV + "\">")) << text;
    EXPECT_NE(std::string::npos, text.find("<env:Body")) << text;
}

TEST_F(SoapXMLContextTest, AClientsNamespaceVersionIsKeptForItsReply)
{
    // Here w is bound to an addressing namespace, while the Envelope helper uses the same letter
    // for security. The message ID can be found only by going from the namespace to the prefix,
    // not the other way round.
    SSoapXMLContext context = NewContext();
    ASSERT_TRUE(Read(std::string("<e:Envelope xmlns:e=\"") + ENV +
                         "\" xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><e:Header>"
                         "<w:MessageID>m1</w:MessageID></e:Header><e:Body>" +
                         DEVICE_INFO + "</e:Body></e:Envelope>",
                     context));
    EXPECT_EQ(L"m1", context.m_wstrMessageID);
    SSoapXMLContext reply(context);
    // With false the client's own addressing prefix and namespace survive into the reply, and only
    // what the client did not declare, such as dev:, is filled in. With true, below, the client's
    // choice is overwritten by the defaults.
    reply.SetDefault(false);
    EXPECT_EQ(L"w:", reply.m_wstrWsaPrefix);
    EXPECT_EQ(L"http://schemas.xmlsoap.org/ws/2004/08/addressing", reply.m_wstrWsaURI);
    EXPECT_EQ(L"dev:", reply.m_wstrDevPrefix);
    reply.SetDefault(true);
    EXPECT_EQ(L"wsa:", reply.m_wstrWsaPrefix);
    EXPECT_EQ(SSoapXMLContext::WSA_URI, reply.m_wstrWsaURI);
}

TEST_F(SoapXMLContextTest, OnlyASoap12EnvelopeWithABodyIsARequest)
{
    // Each text departs from a readable request in one respect. A missing header alone is no
    // reason to refuse, as the next test shows, so the last case fails for its empty body, which
    // names no operation.
    const struct
    {
        const char* m_szName;
        std::string m_sText;
    } cases[] = {
        {"no namespace", std::string("<Envelope><Header/><Body>") + DEVICE_INFO + "</Body></Envelope>"},
        {"SOAP 1.1", std::string("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>") +
                         DEVICE_INFO + "</s:Body></s:Envelope>"},
        {"other root", std::string("<s:Document xmlns:s=\"") + ENV + "\"><s:Body>" + DEVICE_INFO +
                           "</s:Body></s:Document>"},
        {"no body", std::string("<s:Envelope xmlns:s=\"") + ENV + "\"><s:Header/></s:Envelope>"},
        {"body of another namespace",
         std::string("<s:Envelope xmlns:s=\"") + ENV + "\" xmlns:x=\"urn:x\"><x:Body>" + DEVICE_INFO +
             "</x:Body></s:Envelope>"},
        {"no header, empty body", std::string("<s:Envelope xmlns:s=\"") + ENV + "\"><s:Body/></s:Envelope>"},
    };
    for (const auto& c : cases)
    {
        SSoapXMLContext context = NewContext();
        EXPECT_FALSE(Read(c.m_sText, context)) << c.m_szName;
    }
    // One such record from the whole table satisfies this; it does not show that each case was
    // logged.
    EXPECT_TRUE(m_logger.Has(std::wstring(L"XML not SOAP")));
}

TEST_F(SoapXMLContextTest, TheOperationLosesATrailingRequestAndAMissingHeaderAssumesTheAction)
{
    // The suffix is cut only when something is left: GetProfilesRequest becomes GetProfiles, but
    // an element called just Request keeps its name, since cutting would leave an empty operation.
    const struct
    {
        const char* m_szElement;
        const wchar_t* m_wszOperation;
    } cases[] = {
        {"GetDeviceInformation", L"GetDeviceInformation"},
        {"GetDeviceInformationRequest", L"GetDeviceInformation"},
        {"Request", L"Request"},
        {"GetProfilesRequest", L"GetProfiles"},
    };
    for (const auto& c : cases)
    {
        SSoapXMLContext context = NewContext();
        std::string body = std::string("<m:") + c.m_szElement + " xmlns:m=\"http://www.onvif.org/ver10/media/wsdl\"/>";
        ASSERT_TRUE(Read(Envelope("", body), context)) << c.m_szElement;
        EXPECT_EQ(c.m_wszOperation, context.m_wstrOperation);
        // With no header there is no Action to read, so it is put together from the body: the
        // element's namespace, a slash and the operation after its suffix was cut.
        // GetProfilesRequest therefore gives an action that ends in /GetProfiles.
        EXPECT_EQ(std::wstring(L"http://www.onvif.org/ver10/media/wsdl/") + c.m_wszOperation, context.m_wstrAction);
    }
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Missing soap header section")));
}

TEST_F(SoapXMLContextTest, UsernameTokensAreCheckedAgainstTheUsers)
{
    // The clock is read once, so the Created text inside a digest and the one in its token cannot
    // differ by a second between two calls.
    long long now = mu::GetCurrentUTCTime();
    std::string created = TimeText(now);
    // Every digest case has its own nonce, because the contexts share one memory and a reused
    // nonce could be refused as a repeat instead of for the reason the case names. The age limit
    // is bracketed, not hit exactly: 240 seconds old is accepted, 360 seconds old or ahead is
    // refused, which leaves room for a slow run.
    const struct
    {
        const char* m_szName;
        std::string m_sHeader;
        bool m_bAccepted;
    } cases[] = {
        {"text password", Token("viewer", "s3cret-pass", TEXT_TYPE, "", "", false, false), true},
        {"text password without type", Token("viewer", "s3cret-pass", "", "", "", false, false), true},
        {"wrong text password", Token("viewer", "wrong", TEXT_TYPE, "", "", false, false), false},
        {"hashed user's text password", Token("hashed", "other-pass", TEXT_TYPE, "", "", false, false), true},
        {"unknown user", Token("nobody", "s3cret-pass", TEXT_TYPE, "", "", false, false), false},
        {"digest", Token("viewer", PasswordDigest("nonce-01", created, "s3cret-pass"), DIGEST_TYPE, "nonce-01", created),
         true},
        {"digest of a wrong password",
         Token("viewer", PasswordDigest("nonce-02", created, "wrong"), DIGEST_TYPE, "nonce-02", created), false},
        {"digest without Created",
         Token("viewer", PasswordDigest("nonce-03", created, "s3cret-pass"), DIGEST_TYPE, "nonce-03", created, true,
               false),
         false},
        {"digest without Nonce",
         Token("viewer", PasswordDigest("", created, "s3cret-pass"), DIGEST_TYPE, "", created, false, true), false},
        {"digest in another order",
         Token("viewer", PasswordDigest(created, "nonce-04", "s3cret-pass"), DIGEST_TYPE, "nonce-04", created), false},
        {"digest over the Base64 nonce",
         Token("viewer", PasswordDigest(Base64("nonce-05"), created, "s3cret-pass"), DIGEST_TYPE, "nonce-05", created),
         false},
        {"digest for a user with only a hash",
         Token("hashed", PasswordDigest("nonce-06", created, "other-pass"), DIGEST_TYPE, "nonce-06", created), false},
        {"digest created six minutes ago",
         Token("viewer", PasswordDigest("nonce-07", TimeText(now - 360), "s3cret-pass"), DIGEST_TYPE, "nonce-07",
               TimeText(now - 360)),
         false},
        {"digest created six minutes ahead",
         Token("viewer", PasswordDigest("nonce-08", TimeText(now + 360), "s3cret-pass"), DIGEST_TYPE, "nonce-08",
               TimeText(now + 360)),
         false},
        {"digest created four minutes ago",
         Token("viewer", PasswordDigest("nonce-09", TimeText(now - 240), "s3cret-pass"), DIGEST_TYPE, "nonce-09",
               TimeText(now - 240)),
         true},
        {"digest with a Created that is no time",
         Token("viewer", PasswordDigest("nonce-10", "yesterday", "s3cret-pass"), DIGEST_TYPE, "nonce-10", "yesterday"),
         false},
        {"unknown password type", Token("viewer", "s3cret-pass", "urn:other", "", "", false, false), false},
    };
    for (const auto& c : cases)
    {
        SSoapXMLContext context = NewContext();
        // A refused token does not make the request unreadable. Read succeeds for every case and
        // the token is noted as present; only m_bUserAccepted carries the verdict.
        ASSERT_TRUE(Read(Envelope(c.m_sHeader, DEVICE_INFO), context)) << c.m_szName;
        EXPECT_TRUE(context.m_bHasUsernameToken) << c.m_szName;
        EXPECT_EQ(c.m_bAccepted, context.m_bUserAccepted) << c.m_szName;
    }
    // Belongs to the digest cases that lack Created or the nonce, which cannot be recomputed at
    // all.
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Missing password digest parameters")));
    // Neither supplied nor stored passwords, nor digests, reach the log.
    std::wstring all = m_logger.AllXML();
    EXPECT_EQ(std::wstring::npos, all.find(L"s3cret-pass"));
    EXPECT_EQ(std::wstring::npos, all.find(L"other-pass"));
    std::wstring digest;
    // The first is the digest the client sent in the wrong-password case, the second the one the
    // right password would have given for the same nonce and time. Neither may be logged. Base64
    // is plain ASCII, so widening character by character is enough for the search.
    std::string wrong = PasswordDigest("nonce-02", created, "wrong");
    std::string right = PasswordDigest("nonce-02", created, "s3cret-pass");
    EXPECT_EQ(std::wstring::npos, all.find(std::wstring(wrong.begin(), wrong.end())));
    EXPECT_EQ(std::wstring::npos, all.find(std::wstring(right.begin(), right.end())));
}

TEST_F(SoapXMLContextTest, ADigestTokenIsTakenOnce)
{
    std::string created = TimeText(mu::GetCurrentUTCTime());
    // Built once and sent twice unchanged, so the second refusal can come only from the memory the
    // two contexts share.
    std::string header = Token("viewer", PasswordDigest("once", created, "s3cret-pass"), DIGEST_TYPE, "once", created);
    SSoapXMLContext first = NewContext();
    ASSERT_TRUE(Read(Envelope(header, DEVICE_INFO), first));
    EXPECT_TRUE(first.m_bUserAccepted);
    SSoapXMLContext again = NewContext();
    ASSERT_TRUE(Read(Envelope(header, DEVICE_INFO), again));
    EXPECT_FALSE(again.m_bUserAccepted);
    // The record names the token by its Created time, which the client sent in clear.
    int replay = m_logger.Find(L"User rejected with replayed password digest");
    // Stops the test when no record was found, as a negative index must not be used to fetch a
    // parameter.
    ASSERT_GE(replay, 0);
    EXPECT_EQ(std::wstring(created.begin(), created.end()), m_logger.Parameter(replay, L"Created"));

    // The same nonce with another Created time is another token (onvif-util keeps one nonce).
    std::string later = TimeText(mu::GetCurrentUTCTime() + 1);
    // The second time names the same second as the first token but is written differently:
    // 12:34:56Z becomes 12:34:56.250Z. Its acceptance shows that two tokens in the same second are
    // told apart, so the whole seconds alone do not identify a token.
    for (const std::string& time : {later, created.substr(0, created.size() - 1) + ".250Z"})
    {
        SSoapXMLContext fresh = NewContext();
        ASSERT_TRUE(Read(Envelope(Token("viewer", PasswordDigest("once", time, "s3cret-pass"), DIGEST_TYPE, "once",
                                        time),
                                  DEVICE_INFO),
                         fresh));
        EXPECT_TRUE(fresh.m_bUserAccepted) << time;
    }

    // Without a nonce memory no digest is taken.
    std::string other = Token("viewer", PasswordDigest("twice", created, "s3cret-pass"), DIGEST_TYPE, "twice", created);
    // Built directly instead of through NewContext, so it has no nonce memory. The token is
    // otherwise good and its nonce is unused, which leaves the missing memory as the reason for
    // the refusal.
    SSoapXMLContext bare(m_pHub, &m_logger);
    ASSERT_TRUE(Read(Envelope(other, DEVICE_INFO), bare));
    EXPECT_FALSE(bare.m_bUserAccepted);
}

TEST_F(SoapXMLContextTest, HttpCredentialsAreCheckedAsTheHubChecksThem)
{
    SSoapXMLContext context = NewContext();
    std::wstring user;
    // A missing and an empty Authorization header are both refused, and neither may leave a name
    // in user.
    EXPECT_FALSE(context.AcceptUser(nullptr, "POST", "127.0.0.1", "/onvif/device_7", user));
    EXPECT_FALSE(context.AcceptUser("", "POST", "127.0.0.1", "/onvif/device_7", user));
    EXPECT_TRUE(user.empty());

    std::string basic = "Basic " + Base64("viewer:s3cret-pass");
    EXPECT_TRUE(context.AcceptUser(basic.c_str(), "POST", "127.0.0.1", "/onvif/device_7", user));
    EXPECT_EQ(L"viewer", user);
    std::string badBasic = "Basic " + Base64("viewer:nope");
    EXPECT_FALSE(context.AcceptUser(badBasic.c_str(), "POST", "127.0.0.1", "/onvif/device_7", user));

    std::string nonce;
    // The server nonce comes from the program's own generator and carries the present time, as
    // AcceptUser would not take a made-up string for one.
    mu::MakeDigestNonce(mu::GetTimestamp(), nonce);
    // Computes the response from the same values it writes into the header text. A change to a
    // field has to be made in both places, or the response no longer matches and the answer is
    // refused for the wrong reason.
    auto digestHeader = [&](const std::string& password, const std::string& uri, const std::string& realm) {
        SHttpAuthorization answer;
        answer.m_ehatType = EHAT_DIGEST;
        answer.m_sUserName = "viewer";
        answer.m_sRealm = realm;
        answer.m_sNonce = nonce;
        answer.m_sUri = uri;
        answer.m_sQop = "auth";
        answer.m_sNc = "00000001";
        answer.m_sCNonce = "0a4f113b";
        std::string response;
        answer.GetPasswordDigest("POST", password, response);
        return "Digest username=\"viewer\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"";
    };
    std::string good = digestHeader("s3cret-pass", "/onvif/device_7", "user@127.0.0.1");
    // The realm names the host without a port while the request's host has one, so the port must
    // not count when the two are compared.
    EXPECT_TRUE(context.AcceptUser(good.c_str(), "POST", "127.0.0.1:12654", "/onvif/device_7", user));
    // Another request target, another host's realm or a wrong password are refused.
    EXPECT_FALSE(context.AcceptUser(good.c_str(), "POST", "127.0.0.1", "/onvif/device_8", user));
    EXPECT_FALSE(context.AcceptUser(good.c_str(), "POST", "10.0.0.1", "/onvif/device_7", user));
    std::string bad = digestHeader("wrong", "/onvif/device_7", "user@127.0.0.1");
    EXPECT_FALSE(context.AcceptUser(bad.c_str(), "POST", "127.0.0.1", "/onvif/device_7", user));
}

TEST_F(SoapXMLContextTest, AnHttpDigestAnswerIsTakenOnce)
{
    std::string nonce;
    mu::MakeDigestNonce(mu::GetTimestamp(), nonce);
    // An empty qop gives the short form, which leaves out qop, nc and cnonce, so its response
    // depends on neither a count nor a client nonce. All answers share one server nonce, and what
    // sets them apart is only what the arguments change.
    auto header = [&](const std::string& qop, const std::string& count, const std::string& cnonce) {
        SHttpAuthorization answer;
        answer.m_sUserName = "viewer";
        answer.m_sRealm = "user@127.0.0.1";
        answer.m_sNonce = nonce;
        answer.m_sUri = "/onvif/device_7";
        answer.m_sQop = qop;
        answer.m_sNc = count;
        answer.m_sCNonce = cnonce;
        std::string response;
        answer.GetPasswordDigest("POST", "s3cret-pass", response);
        std::string text = "Digest username=\"viewer\", realm=\"user@127.0.0.1\", nonce=\"" + nonce +
                           "\", uri=\"/onvif/device_7\", response=\"" + response + "\"";
        if (!qop.empty())
            text += ", qop=" + qop + ", nc=" + count + ", cnonce=\"" + cnonce + "\"";
        return text;
    };
    // The order of the rows matters, since each repeat needs the row it repeats to have been taken
    // before. Count 00000001 is accepted again with client nonce c2, so the count alone does not
    // mark an answer as used. The short form has nothing that could vary under one server nonce
    // and works once.
    const struct
    {
        const char* m_szName;
        std::string m_sHeader;
        bool m_bAccepted;
    } cases[] = {
        {"first answer", header("auth", "00000001", "c1"), true},
        {"the same answer again", header("auth", "00000001", "c1"), false},
        {"the next count", header("auth", "00000002", "c1"), true},
        {"another client nonce", header("auth", "00000001", "c2"), true},
        {"the short form", header("", "", ""), true},
        {"the short form again", header("", "", ""), false},
    };
    for (const auto& c : cases)
    {
        // Each row gets a new context, as each HTTP request would, so the memory of used answers
        // has to live in m_nonces and not in the context.
        SSoapXMLContext context = NewContext();
        context.SetRemoteAddress("10.0.0.1");
        std::wstring user;
        EXPECT_EQ(c.m_bAccepted,
                  context.AcceptUser(c.m_sHeader.c_str(), "POST", "127.0.0.1", "/onvif/device_7", user))
            << c.m_szName;
    }
    EXPECT_TRUE(m_logger.Has(std::wstring(L"User rejected with a replayed HTTP digest")));
}

TEST_F(SoapXMLContextTest, FailedTokensCountInTheHubsLoginLimitAndAHeldUserIsRefused)
{
    // The limiter belongs to the hub, so failures counted through tokens and through HTTP logins
    // meet in the same place.
    CLoginFailureLimiter* limiter = m_pHub->GetLoginFailureLimiter();
    ASSERT_NE(nullptr, limiter);
    auto created = [] { return TimeText(mu::GetCurrentUTCTime()); };
    int serial = 0;
    auto textToken = [&](const std::string& password) {
        return Token("viewer", password, TEXT_TYPE, "", "", false, false);
    };
    // Each call takes a new nonce (n1, n2 and so on) and the present time. A refusal is then due
    // to the password or the limit and never to a repeated token.
    auto digestToken = [&](const std::string& password) {
        std::string nonce = "n" + std::to_string(++serial);
        std::string time = created();
        return Token("viewer", PasswordDigest(nonce, time, password), DIGEST_TYPE, nonce, time);
    };
    // Sends one request as if from the given address and returns the verdict. The address has to
    // be set before Read, because FromXML already checks the token.
    auto accepted = [&](const std::string& header, const std::string& address) {
        SSoapXMLContext context = NewContext();
        context.SetRemoteAddress(address);
        EXPECT_TRUE(Read(Envelope(header, DEVICE_INFO), context));
        return context.m_bUserAccepted;
    };
    // The two kinds use different addresses, so the failures of the text run do not count against
    // the digest run, although both try the same user.
    const struct
    {
        const char* m_szKind;
        std::function<std::string(const std::string&)> m_fnToken;
        std::string m_sAddress;
    } kinds[] = {
        {"text", textToken, "10.0.0.1"},
        {"digest", digestToken, "10.0.0.2"},
    };
    for (const auto& kind : kinds)
    {
        // Four wrong guesses leave the right password working; five hold the user.
        for (int i = 0; i < 4; ++i)
            EXPECT_FALSE(accepted(kind.m_fnToken("guess" + std::to_string(i)), kind.m_sAddress)) << kind.m_szKind;
        // Four failures are one short of the limit. The loop after this makes five more wrong
        // tries in a row, which reach the limit by themselves, so the test holds whether or not
        // this success clears the earlier four.
        EXPECT_TRUE(accepted(kind.m_fnToken("s3cret-pass"), kind.m_sAddress)) << kind.m_szKind;
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(accepted(kind.m_fnToken("guess" + std::to_string(i)), kind.m_sAddress)) << kind.m_szKind;
        // Asks the limiter directly, with its own clock, because a refused wrong password alone
        // would not show that the user is held. The right password, tried next, must then fail
        // too.
        EXPECT_TRUE(limiter->IsBlocked(kind.m_sAddress, L"viewer", limiter->Now())) << kind.m_szKind;
        EXPECT_FALSE(accepted(kind.m_fnToken("s3cret-pass"), kind.m_sAddress)) << kind.m_szKind;
    }
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Too many failed logins")));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"User rejected after too many failed logins")));

    // A user held for failures elsewhere (an HTTP Basic login of the hub's pages) is refused
    // with the right password, however it comes; from another address it is let in.
    for (int i = 0; i < CLoginFailureLimiter::MAX_FAILURES; ++i)
        limiter->RecordFailure("10.0.0.3", L"viewer", limiter->Now());
    EXPECT_FALSE(accepted(textToken("s3cret-pass"), "10.0.0.3"));
    EXPECT_FALSE(accepted(digestToken("s3cret-pass"), "10.0.0.3"));
    // The same hold has to work for credentials in the HTTP header, which go through AcceptUser
    // and never through FromXML.
    SSoapXMLContext context = NewContext();
    context.SetRemoteAddress("10.0.0.3");
    std::wstring user;
    std::string basic = "Basic " + Base64("viewer:s3cret-pass");
    EXPECT_FALSE(context.AcceptUser(basic.c_str(), "POST", "127.0.0.1", "/onvif/device_7", user));
    EXPECT_TRUE(accepted(digestToken("s3cret-pass"), "10.0.0.4"));

    // Names sprayed from one address hold the address.
    for (int i = 0; i < CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++i)
        EXPECT_FALSE(accepted(Token("user" + std::to_string(i), "x", TEXT_TYPE, "", "", false, false), "10.0.0.5"));
    // Each sprayed name failed only once and the viewer never failed from this address, so no
    // count for a single user can explain this refusal; only the count for the address can.
    EXPECT_FALSE(accepted(textToken("s3cret-pass"), "10.0.0.5"));
    EXPECT_TRUE(accepted(textToken("s3cret-pass"), "10.0.0.6"));
}

TEST(SoapXMLContextStatic, DateTimesOfTheSchemaTypeAreRead)
{
    // Offsets are taken off to reach UTC: 13:34:56+01:00 and 10:04:56-02:30 are both 12:34:56Z. A
    // fraction is dropped, not rounded, so .789 stays in the same second, and a time without a
    // zone is read as UTC. Spaces around the text are allowed, but not one in place of the T.
    // Month 13, a dot without digits and text after the Z are refused.
    const struct
    {
        const wchar_t* m_wszText;
        bool m_bValid;
        long long m_llSeconds;
    } cases[] = {
        {L"1970-01-01T00:00:00Z", true, 0},
        {L"2024-02-29T12:34:56Z", true, 1709210096},
        {L"2024-02-29T12:34:56.789Z", true, 1709210096},
        {L"2024-02-29T13:34:56+01:00", true, 1709210096},
        {L"2024-02-29T10:04:56-02:30", true, 1709210096},
        {L" 2024-02-29T12:34:56 ", true, 1709210096},
        {L"2024-02-29 12:34:56Z", false, 0},
        {L"2024-13-01T00:00:00Z", false, 0},
        {L"2024-02-29T12:34:56.Z", false, 0},
        {L"2024-02-29T12:34:56Zjunk", false, 0},
        {L"", false, 0},
    };
    for (const auto& c : cases)
    {
        // Starts at a value no valid case expects, so the first case, whose right result is 0,
        // cannot pass without the parser having written it.
        long long seconds = -1;
        EXPECT_EQ(c.m_bValid, SSoapXMLContext::ParseDateTime(c.m_wszText, seconds)) << c.m_wszText;
        if (c.m_bValid)
        {
            EXPECT_EQ(c.m_llSeconds, seconds) << c.m_wszText;
        }
    }
}

TEST(WsseNonceMemory, ATokenIsRefusedOnlyWhenItComesAgainAndKeepsItsWholeWindow)
{
    // At most 3 tokens for a user and 5 for an address. Remember takes the user, the token's key,
    // the address, the second it expires and the present second, so the test moves time by its
    // last argument.
    CWsseNonceMemory memory(3, 5);
    EXPECT_EQ(CWsseNonceMemory::NM_TAKEN, memory.Remember(L"viewer", "t1", "10.0.0.1", 1300, 1000));
    EXPECT_EQ(CWsseNonceMemory::NM_REPLAYED, memory.Remember(L"viewer", "t1", "10.0.0.1", 1300, 1100));
    // The same user and key from another address is still a repeat; the address only serves to
    // count shares.
    EXPECT_EQ(CWsseNonceMemory::NM_REPLAYED, memory.Remember(L"viewer", "t1", "10.0.0.9", 1300, 1100));
    // Another user's token is another token, whatever its key.
    EXPECT_EQ(CWsseNonceMemory::NM_TAKEN, memory.Remember(L"other", "t1", "10.0.0.2", 1300, 1100));

    // A user that fills its share gets no more tokens; nothing of the others goes.
    EXPECT_EQ(CWsseNonceMemory::NM_TAKEN, memory.Remember(L"other", "t2", "10.0.0.2", 1300, 1100));
    EXPECT_EQ(CWsseNonceMemory::NM_TAKEN, memory.Remember(L"other", "t3", "10.0.0.2", 1300, 1100));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(CWsseNonceMemory::NM_FULL,
                  memory.Remember(L"other", "flood" + std::to_string(i), "10.0.0.2", 1300, 1100));
    // The hundred refused tokens left no trace: the count is still the three that were taken.
    EXPECT_EQ(3u, memory.GetUserCount(L"other"));
    // So does an address, whatever the users.
    EXPECT_EQ(CWsseNonceMemory::NM_TAKEN, memory.Remember(L"third", "a", "10.0.0.2", 1300, 1100));
    // The address now holds its five, three from one user and one each from two others. The next
    // user has no token at all yet and is refused all the same.
    EXPECT_EQ(CWsseNonceMemory::NM_TAKEN, memory.Remember(L"fourth", "a", "10.0.0.2", 1300, 1100));
    EXPECT_EQ(CWsseNonceMemory::NM_FULL, memory.Remember(L"fifth", "a", "10.0.0.2", 1300, 1100));
    EXPECT_EQ(5u, memory.GetAddressCount("10.0.0.2"));
    // At the very second of expiry the token is still remembered, so the window includes its end.
    // A memory that is full for others still answers correctly for this user.
    EXPECT_EQ(CWsseNonceMemory::NM_REPLAYED, memory.Remember(L"viewer", "t1", "10.0.0.1", 1300, 1300));
    // One token of the first user, three of the second and one each of the third and fourth;
    // repeats and refusals add nothing.
    EXPECT_EQ(6u, memory.GetCount());

    // After its expiry a token is forgotten, and the shares are free again.
    EXPECT_EQ(CWsseNonceMemory::NM_TAKEN, memory.Remember(L"viewer", "t1", "10.0.0.1", 1700, 1301));
    // One second past 1300 all six old tokens are gone, those of other users too, and only the one
    // just taken remains. A single call therefore clears every expired entry, not just those of
    // its own user.
    EXPECT_EQ(1u, memory.GetCount());
    EXPECT_EQ(0u, memory.GetUserCount(L"other"));
    EXPECT_EQ(0u, memory.GetAddressCount("10.0.0.2"));
    EXPECT_EQ(CWsseNonceMemory::NM_TAKEN, memory.Remember(L"other", "t2", "10.0.0.2", 1700, 1301));
}

} // namespace

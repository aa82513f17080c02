/*
 * Drives the ONVIF SOAP front end of the hub through a recording connection double and checks the
 * HTTP status, SOAP faults and response elements it writes. The fixture connects device 7 to a
 * real hub, with its permission tables and configuration, so requests pass the same login and
 * access level checks as on a running hub. Helpers build the request text, Post sends it and takes
 * the written bytes, and SAnswer splits and parses them for lookups by path. Permission tables,
 * host and authorization are state shared by all posts of one test, so a test sets them before the
 * post they should affect. Registration, UUIDs and URLs are also checked by direct calls, once
 * from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Hub/LoginFailureLimiter.h"
#include "Registry/AccessPermissionTables.h"
#include "ONVIFWebExtension/ONVIFWebExtension.h"
#include <memory>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Support/ConnectionContextSupport.h"
#include "Wire/XMLMessageEnvelope.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/SHA1Hash.h"
#include "Support/HubTestSupport.h"
#include "Utilities/ONVIFWebExtension/OnvifContextDouble.h"

namespace
{

// Kept narrow because requests are put together as narrow text; lookups need wide strings, so the
// tests widen it character by character, which works because the URI is plain ASCII.
const std::string ENV = "http://www.w3.org/2003/05/soap-envelope";
const std::wstring DEV = L"http://www.onvif.org/ver10/device/wsdl";
const std::wstring SCH = L"http://www.onvif.org/ver10/schema";

// An HTTP answer split into its status line, and its body read as XML.
struct SAnswer
{
    // Splits at the first CRLF and the first empty line. "HTTP/1.1 405 Method Not
    // Allowed\r\nAllow: POST\r\n\r\n" gives that status and an empty body. Without an empty line
    // the body is empty too, and text without any CRLF becomes the status as a whole.
    explicit SAnswer(const std::string& text)
    {
        size_t end = text.find("\r\n");
        m_sStatus = text.substr(0, end);
        size_t body = text.find("\r\n\r\n");
        m_sBody = body == std::string::npos ? std::string() : text.substr(body + 4);
        // An empty body is not handed to the parser and counts as no XML, so tests assert m_bXML
        // before they trust a lookup.
        m_bXML = !m_sBody.empty() && m_document.LoadFromText(m_sBody.data(), int(m_sBody.size())).IsValid();
    }

    // The element at the path of local names below the SOAP body, each in the namespace given.
    CEasyXMLNode Find(std::initializer_list<std::pair<const wchar_t*, std::wstring>> path) const
    {
        // The search starts at a Body in the SOAP 1.2 namespace, so an answer in another envelope
        // version finds nothing. Steps go on from a node that was not found; the tests rely on the
        // end result then being invalid.
        CEasyXMLNode node = m_document.GetRoot().GetChildByName(std::wstring(L"Body"), std::wstring(ENV.begin(), ENV.end()));
        for (const auto& step : path)
            node = node.GetChildByName(std::wstring(step.first), step.second);
        return node;
    }

    std::wstring Text(std::initializer_list<std::pair<const wchar_t*, std::wstring>> path) const
    {
        // The result of GetTextValue is ignored and text starts empty, so a missing element and an
        // empty one both read as L"". The tables use L"" in this sense for "no fault subcode".
        std::wstring text;
        Find(path).GetTextValue(text);
        return text;
    }

    std::string m_sStatus;
    std::string m_sBody;
    bool m_bXML = false;
    CEasyXML m_document;
};

std::string Envelope(const std::string& header, const std::string& body)
{
    // Header and body are inserted as raw XML without escaping, so callers must pass well-formed
    // fragments. An empty header still leaves an empty Header element.
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + ENV + "\"><s:Header>" + header + "</s:Header><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

std::string Operation(const std::string& name, const std::string& uri, const std::string& content = "")
{
    // The prefix o is bound on the operation element itself, so content may use it for child
    // elements, as the Category and IncludeCapability requests do.
    return "<o:" + name + " xmlns:o=\"" + uri + "\">" + content + "</o:" + name + ">";
}

const std::string DEVICE_NS = "http://www.onvif.org/ver10/device/wsdl";
const std::string MEDIA_NS = "http://www.onvif.org/ver10/media/wsdl";

std::string Base64(const std::string& bytes)
{
    // Base64 needs four characters for every three bytes, so 128 characters bound the input to
    // about 95 bytes. The longest input here, a 20-byte SHA-1 digest, takes 28.
    char out[128] = {};
    unsigned length = mu::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<unsigned>(bytes.size()), out, sizeof(out));
    return std::string(out, length);
}

// Builds a WS-Security UsernameToken whose password is Base64(SHA-1(nonce + created + password)).
// The time is read at each call, so a token is fresh when made. A nonce must not be reused for
// tokens that are meant to be accepted, since a repeated token is refused.
std::string DigestToken(const std::string& user, const std::string& password, const std::string& nonce)
{
    mu::STimeComponents t;
    mu::GetTimeComponents(static_cast<unsigned long long>(mu::GetCurrentUTCTime()), t);
    // A time such as 2024-03-05T07:08:09.000Z takes 24 characters, which leaves room for the
    // terminator in 32.
    char created[32];
    snprintf(created, sizeof(created), "%04d-%02d-%02dT%02d:%02d:%02d.000Z", t.m_iYear, t.m_iMonth, t.m_iDay,
             t.m_iHour, t.m_iMinute, t.m_iSecond);
    // The digest covers the raw nonce bytes and exactly the created text that is sent below. The
    // nonce itself travels as Base64, so hashing the encoded form, or formatting the time a second
    // time, would give a digest the server cannot reproduce.
    std::string all = nonce + created + password;
    unsigned char digest[20];
    mu::GetSha1Hash(all.data(), static_cast<unsigned>(all.size()), digest);
    return "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
           "<UsernameToken><Username>" + user + "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           Base64(std::string(reinterpret_cast<char*>(digest), 20)) + "</Password><Nonce>" + Base64(nonce) +
           "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" + created + "</Created></UsernameToken></Security>";
}

// Sets up one hub, one front end and one connected device for each test. GoogleTest creates a new
// fixture object per test, so changes to levels, users or the context do not reach the next one.
class ONVIFWebExtensionTest : public hubtest::CHubTest
{
protected:
    ONVIFWebExtensionTest() : CHubTest(IBaseLogger::SEV_STATUS) {}

    void SetUp() override
    {
        CHubTest::SetUp();
        m_pFront = new AutoDeleteThreadObjectImpl<CONVIFWebExtension>();
        // The fixture takes its own reference here and gives it back in TearDown, which keeps
        // m_pFront usable for direct calls throughout the test.
        m_pFront->AddRef();
        m_pFront->SetXMLLogger(&m_logger);
        m_pFront->SetNetworkProvider(&m_provider);
        m_pFront->SetMessagingProtocol(m_pHub);
        // The front end has to be a monitor handler before the device sends its configuration:
        // device 7 is registered with it through the hub, without a direct call from the fixture.
        m_pHub->RegisterMonitorHandler(m_pFront);
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        // Callers without credentials are unlisted users: they get the public level.
        tables->AllowUnlistedUsers(true);
        // The number of entries is set before the entry at an index is written; the same order
        // holds for the other tables below.
        tables->SetNumUserEntries(1);
        tables->SetUserEntry(0, L"operator", L"op-pass", true);
        tables->SetNumUserDeviceAccessPermissionEntries(1);
        tables->SetUserDeviceAccessPermissionEntry(0, L"operator", 7, EDAL_LEVEL_ADMINISTRATIVE);
        // Starting at the administrative level lets tests that are not about access post without
        // credentials. Tests about access lower it first.
        SetPublicLevel(EDAL_LEVEL_ADMINISTRATIVE);

        // Device 7 connects and sends its configuration, as a device does.
        m_config.m_iDeviceID = 7;
        m_config.m_wsHardwareID = L"ABC";
        m_config.m_wsDeviceModel = L"VX-2";
        m_config.m_wsSoftwareVersion = L"6.5.1";
        // These counts come back in the answers: the capability tests expect 2 video sources and 2
        // digital inputs, so a change here must be matched there.
        m_config.m_iNumVideoChannels = 2;
        m_config.m_iNumAudioChannels = 1;
        m_config.m_vInputPorts.resize(2);
        m_config.m_vPtzEngines.resize(1);
        std::string message;
        mu::CreateXMLMessageString(m_config, message);
        m_pDevice.reset(new contexttest::CContextHarness(m_pHub, &m_logger));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may take for
        // granted that device 7 is connected.
        ASSERT_TRUE(m_pDevice->Feed(message));
        ASSERT_TRUE(m_pHub->HasDevice(7));
    }

    void TearDown() override
    {
        // The device's connection ends first, while hub and front end still exist to handle the
        // disconnection. The fixture's reference goes last, after the base class has torn down,
        // because the hub was given this pointer in SetUp.
        m_pDevice.reset();
        m_pFront->ReleaseResources();
        CHubTest::TearDown();
        m_pFront->Release();
    }

    void SetPublicLevel(EDeviceAccessLevel level)
    {
        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        // There is a single default entry, for device 7, so each call replaces the level set
        // before. It takes effect on the next post without a reconnect.
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);
        tables->SetDefaultDeviceAccessPermissionEntry(0, 7, level);
    }

    SAnswer Post(const std::string& body, const char* url = "/onvif/device_7")
    {
        // Expects the front end to take the request, so this helper fits only URLs it handles; the
        // path test calls the front end directly. Take hands over what was written and leaves the
        // context empty for the next request.
        EXPECT_TRUE(m_pFront->Post(&m_context, url, body.data(), int(body.size()))) << url;
        return SAnswer(m_context.Take());
    }

    // Released through its reference count in TearDown, not deleted.
    CONVIFWebExtension* m_pFront = nullptr;
    CCaptureDeviceConfiguration m_config;
    std::unique_ptr<contexttest::CContextHarness> m_pDevice;
    // Host and authorization stay set from one post to the next, so a test that is done with
    // credentials has to clear or overwrite them.
    COnvifContextDouble m_context;
};

TEST_F(ONVIFWebExtensionTest, OnlyDevicePathsOfConnectedDevicesAreHandled)
{
    std::string body = Envelope("", Operation("GetDeviceInformation", DEVICE_NS));
    // The device number must be a number of a connected device, and the path is case-sensitive.
    // 99999999999 is beyond a 32-bit int; cut to 32 bits it would turn into 1215752191, so it
    // checks that an overflowing number is not taken for some device. Device 8 is a valid path,
    // but not connected.
    const struct
    {
        const char* m_szURL;
        bool m_bHandled;
    } cases[] = {
        {"/onvif/device_7", true},  {"/onvif/device_7/anything", true}, {"/onvif/device_x", false},
        {"/onvif/Device_7", false}, {"/onvif/device_8", false},         {"/onvif/device_99999999999", false},
        {"/admin", false},
    };
    for (const auto& c : cases)
    {
        // A return of false must go with no output at all, because the request is then not this
        // extension's to answer. The same holds for true and some output.
        EXPECT_EQ(c.m_bHandled, m_pFront->Post(&m_context, c.m_szURL, body.data(), int(body.size()))) << c.m_szURL;
        std::string written = m_context.Take();
        EXPECT_EQ(c.m_bHandled, !written.empty()) << c.m_szURL;
        EXPECT_EQ(c.m_bHandled, m_pFront->Get(&m_context, c.m_szURL, true)) << c.m_szURL;
        written = m_context.Take();
        if (c.m_bHandled)
        {
            EXPECT_EQ("HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\n\r\n", written);
        }
    }
    EXPECT_TRUE(m_pFront->Get(&m_context, "/onvif/device_7", false));
    // find returning 0 means the answer starts with this text; the rest is not compared here.
    EXPECT_EQ(0u, m_context.Take().find("HTTP/1.1 405 "));
}

TEST_F(ONVIFWebExtensionTest, ABodyThatIsNoSoap12EnvelopeGetsASenderFault)
{
    // Two kinds of failure are told apart: text that does not parse gets WellFormed, and XML whose
    // root is no SOAP 1.2 envelope gets TagMismatch. The cut at 60 characters falls inside the
    // envelope's namespace value (21 for the declaration, 21 up to the opening quote, 18 of the
    // URI), so not even the first tag is complete.
    const struct
    {
        const char* m_szName;
        std::string m_sBody;
        const wchar_t* m_wszSubcode;
    } cases[] = {
        {"plain text", "hello", L"ter:WellFormed"},
        {"cut XML", Envelope("", Operation("GetDeviceInformation", DEVICE_NS)).substr(0, 60), L"ter:WellFormed"},
        {"SOAP 1.1", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
                         Operation("GetDeviceInformation", DEVICE_NS) + "</s:Body></s:Envelope>",
         L"ter:TagMismatch"},
        {"other XML", "<html><body/></html>", L"ter:TagMismatch"},
    };
    for (const auto& c : cases)
    {
        SAnswer answer = Post(c.m_sBody);
        EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.m_sStatus) << c.m_szName;
        // Even a request that could not be parsed has to be answered with a well-formed SOAP
        // fault.
        ASSERT_TRUE(answer.m_bXML) << c.m_szName;
        std::wstring env(ENV.begin(), ENV.end());
        // The prefix is compared as plain text, so the answer must use env and ter literally, not
        // merely prefixes bound to the same namespaces.
        EXPECT_EQ(L"env:Sender", answer.Text({{L"Fault", env}, {L"Code", env}, {L"Value", env}})) << c.m_szName;
        EXPECT_EQ(c.m_wszSubcode,
                  answer.Text({{L"Fault", env}, {L"Code", env}, {L"Subcode", env}, {L"Value", env}}))
            << c.m_szName;
    }
}

TEST_F(ONVIFWebExtensionTest, TheAccessLevelDecidesBetweenAnswerFaultAndUnsupportedAction)
{
    const std::string events = "http://www.onvif.org/ver10/events/wsdl";
    enum EResult
    {
        ANSWERED,
        REFUSED,
        UNSUPPORTED
    };
    // The pairs show the order of checks. GetEventProperties is refused at ACTIVE but unsupported
    // at ADVANCED, so the level is checked before a missing implementation is reported, and a
    // caller below the level does not learn which it is. GetSystemDateAndTime is answered even at
    // FORBIDDEN. Operation names are case-sensitive, while a Request suffix is accepted.
    const struct
    {
        EDeviceAccessLevel m_edalLevel;
        std::string m_sBody;
        EResult m_eResult;
    } cases[] = {
        {EDAL_LEVEL_SEARCHABLE, Operation("GetServiceCapabilities", DEVICE_NS), REFUSED},
        {EDAL_LEVEL_SEARCHABLE, Operation("GetSystemDateAndTime", DEVICE_NS), ANSWERED},
        {EDAL_LEVEL_FORBIDDEN, Operation("GetSystemDateAndTime", DEVICE_NS), ANSWERED},
        {EDAL_LEVEL_AWARE, Operation("GetServiceCapabilities", DEVICE_NS), ANSWERED},
        {EDAL_LEVEL_AWARE, Operation("GetServiceCapabilities", MEDIA_NS), ANSWERED},
        {EDAL_LEVEL_ACTIVE, Operation("GetProfiles", MEDIA_NS), REFUSED},
        {EDAL_LEVEL_ACTIVE, Operation("GetEventProperties", events), REFUSED},
        {EDAL_LEVEL_ADVANCED, Operation("GetScopes", DEVICE_NS), ANSWERED},
        {EDAL_LEVEL_ADVANCED, Operation("GetEventProperties", events), UNSUPPORTED},
        {EDAL_LEVEL_ADMINISTRATIVE, Operation("SetHostname", DEVICE_NS), UNSUPPORTED},
        {EDAL_LEVEL_ADMINISTRATIVE, Operation("getscopes", DEVICE_NS), UNSUPPORTED},
        {EDAL_LEVEL_ADMINISTRATIVE, Operation("GetScopesRequest", DEVICE_NS), ANSWERED},
    };
    std::wstring env(ENV.begin(), ENV.end());
    for (const auto& c : cases)
    {
        SetPublicLevel(c.m_edalLevel);
        SAnswer answer = Post(Envelope("", c.m_sBody));
        SCOPED_TRACE(c.m_sBody + " at " + std::to_string(c.m_edalLevel));
        ASSERT_TRUE(answer.m_bXML);
        // Read for every case; for an answered one the path does not exist and this is empty.
        std::wstring subcode = answer.Text({{L"Fault", env}, {L"Code", env}, {L"Subcode", env}, {L"Value", env}});
        switch (c.m_eResult)
        {
        case ANSWERED:
            EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus);
            EXPECT_FALSE(answer.Find({{L"Fault", env}}).IsValid());
            break;
        case REFUSED:
            // Without credentials the caller is asked for them.
            EXPECT_EQ("HTTP/1.1 401 Unauthorized", answer.m_sStatus);
            EXPECT_EQ(L"ter:NotAuthorized", subcode);
            break;
        case UNSUPPORTED:
            EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.m_sStatus);
            EXPECT_EQ(L"env:Receiver", answer.Text({{L"Fault", env}, {L"Code", env}, {L"Value", env}}));
            EXPECT_EQ(L"ter:ActionNotSupported", subcode);
            break;
        }
    }
    // Checked once after the loop: the refused and the unsupported cases must each have left their
    // message at least once.
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Missing permission for ONVIF request")));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Missing implementation for request")));
}

TEST_F(ONVIFWebExtensionTest, AUsersDigestRaisesTheLevelAndAWrongPasswordDoesNot)
{
    // The public level is put low so that the accepted answers below come from the operator's own
    // administrative entry.
    SetPublicLevel(EDAL_LEVEL_SEARCHABLE);
    std::string body = Operation("GetDeviceInformation", DEVICE_NS);
    SAnswer accepted = Post(Envelope(DigestToken("operator", "op-pass", "n-1"), body));
    EXPECT_EQ("HTTP/1.1 200 OK", accepted.m_sStatus);
    // The serial number in the answer is the device ID.
    EXPECT_EQ(L"7", accepted.Text({{L"GetDeviceInformationResponse", DEV}, {L"SerialNumber", DEV}}));

    SAnswer wrong = Post(Envelope(DigestToken("operator", "bad-pass", "n-2"), body));
    // A failed token in the SOAP header gives a 400 with a fault, whereas failed HTTP credentials
    // further down give a 401.
    EXPECT_EQ("HTTP/1.1 400 Bad Request", wrong.m_sStatus);
    EXPECT_NE(std::string::npos, wrong.m_sBody.find("FailedAuthentication"));

    // The same token again is a replay.
    std::string token = DigestToken("operator", "op-pass", "n-3");
    // The nonce was not used before, so the first post succeeds and only the repetition makes the
    // second one fail.
    EXPECT_EQ("HTTP/1.1 200 OK", Post(Envelope(token, body)).m_sStatus);
    EXPECT_EQ("HTTP/1.1 400 Bad Request", Post(Envelope(token, body)).m_sStatus);

    // HTTP Basic credentials of the request.
    m_context.m_sAuthorization = "Basic " + Base64("operator:op-pass");
    EXPECT_EQ("HTTP/1.1 200 OK", Post(Envelope("", body)).m_sStatus);
    m_context.m_sAuthorization = "Basic " + Base64("operator:nope");
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", Post(Envelope("", body)).m_sStatus);
    // Looks through everything logged so far, accepted and failed logins alike: the password must
    // not appear in plain text.
    EXPECT_EQ(std::wstring::npos, m_logger.AllXML().find(L"op-pass"));
}

// Credentials decide who the caller is: none make an unlisted user, that gets the public level
// only where unlisted users are allowed and is otherwise asked for credentials; failed ones get
// the authentication fault whatever the public level; accepted ones below the operation's level
// are told they are not authorized.
TEST_F(ONVIFWebExtensionTest, MissingOrFailedCredentialsNeverGetThePublicLevel)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    // Raising the count to 2 must keep entry 0, because the operator still logs in below.
    tables->SetNumUserEntries(2);
    tables->SetUserEntry(1, L"watcher", L"w-pass", true);
    tables->SetNumUserDeviceAccessPermissionEntries(2);
    tables->SetUserDeviceAccessPermissionEntry(1, L"watcher", 7, EDAL_LEVEL_PASSIVE);
    // The public level is the highest on purpose: if failed credentials fell back to it, the case
    // would show up as a 200 instead of a fault.
    SetPublicLevel(EDAL_LEVEL_ADMINISTRATIVE);
    const std::string text = "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
                             "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>operator"
                             "</Username><Password>bad-pass</Password></UsernameToken></Security>";
    // Failures in the SOAP token give a 400, failures in the Authorization header a 401 with a
    // challenge. The watcher's login succeeds, but PASSIVE is below what GetRelayOutputs needs, so
    // the answer is a 400 without a challenge: asking again for credentials would not help. Each
    // digest token has its own nonce, so none fails as a replay.
    const struct
    {
        const char* m_szName;
        bool m_bUnlistedAllowed;
        std::string m_sHeader;
        std::string m_sAuthorization;
        const char* m_szStatus;
        const wchar_t* m_wszSubcode;
    } cases[] = {
        {"nothing, unlisted users refused", false, "", "", "HTTP/1.1 401 Unauthorized", L"ter:NotAuthorized"},
        {"nothing, unlisted users allowed", true, "", "", "HTTP/1.1 200 OK", L""},
        {"wrong text password", true, text, "", "HTTP/1.1 400 Bad Request", L"wsse:FailedAuthentication"},
        {"wrong digest", false, DigestToken("operator", "bad-pass", "a-1"), "", "HTTP/1.1 400 Bad Request",
         L"wsse:FailedAuthentication"},
        {"unknown user's digest", true, DigestToken("nobody", "op-pass", "a-2"), "", "HTTP/1.1 400 Bad Request",
         L"wsse:FailedAuthentication"},
        {"wrong Basic password", true, "", "Basic " + Base64("operator:bad-pass"), "HTTP/1.1 401 Unauthorized",
         L"ter:NotAuthorized"},
        {"wrong Digest answer", true, "",
         "Digest username=\"operator\", realm=\"user@127.0.0.1\", nonce=\"00\", uri=\"/onvif/device_7\", "
         "response=\"00\"",
         "HTTP/1.1 401 Unauthorized", L"ter:NotAuthorized"},
        // A client without a login configured sends a token without a user name.
        {"a token without a user name, unlisted users refused", false, DigestToken("", "", "a-5"), "",
         "HTTP/1.1 401 Unauthorized", L"ter:NotAuthorized"},
        {"a token without a user name, unlisted users allowed", true, DigestToken("", "", "a-6"), "",
         "HTTP/1.1 200 OK", L""},
        {"a user below the level", false, DigestToken("watcher", "w-pass", "a-3"), "", "HTTP/1.1 400 Bad Request",
         L"ter:NotAuthorized"},
        {"a user at the level", false, DigestToken("operator", "op-pass", "a-4"), "", "HTTP/1.1 200 OK", L""},
    };
    std::wstring env(ENV.begin(), ENV.end());
    for (const auto& c : cases)
    {
        tables->AllowUnlistedUsers(c.m_bUnlistedAllowed);
        // Assigned in each case, also when empty, so that the credentials of the case before do
        // not carry over.
        m_context.m_sAuthorization = c.m_sAuthorization;
        std::string body = Envelope(c.m_sHeader, Operation("GetRelayOutputs", DEVICE_NS));
        // Sent without the Post helper, because the challenge is an HTTP header and SAnswer keeps
        // only the status line and the body.
        ASSERT_TRUE(m_pFront->Post(&m_context, "/onvif/device_7", body.data(), int(body.size())));
        std::string written = m_context.Take();
        SAnswer answer(written);
        EXPECT_EQ(c.m_szStatus, answer.m_sStatus) << c.m_szName;
        ASSERT_TRUE(answer.m_bXML) << c.m_szName;
        EXPECT_EQ(c.m_wszSubcode, answer.Text({{L"Fault", env}, {L"Code", env}, {L"Subcode", env}, {L"Value", env}}))
            << c.m_szName;
        // The 401 is a challenge to log in with HTTP Digest.
        const std::string challenge = "\r\nWWW-Authenticate: Digest realm=\"user@127.0.0.1\",qop=\"auth\",nonce=\"";
        bool challenged = written.find(challenge) != std::string::npos;
        // Compares both ways: a 401 must carry the challenge, and a 200 or 400 must not. The
        // searched text ends where the nonce value begins, so that value is left open.
        EXPECT_EQ(answer.m_sStatus == "HTTP/1.1 401 Unauthorized", challenged) << c.m_szName;
    }

    // An empty POST without credentials is a client asking for the challenge (curl does so
    // before its Digest answer); with credentials it is a body that is no XML.
    m_context.m_sAuthorization.clear();
    // The last case of the table left unlisted users refused, which is the setting these two empty
    // posts run with.
    EXPECT_TRUE(m_pFront->Post(&m_context, "/onvif/device_7", "", 0));
    EXPECT_EQ(0u, m_context.Take().find("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest "));
    m_context.m_sAuthorization = "Basic " + Base64("operator:op-pass");
    EXPECT_TRUE(m_pFront->Post(&m_context, "/onvif/device_7", "", 0));
    EXPECT_EQ(0u, m_context.Take().find("HTTP/1.1 400 Bad Request"));
}

TEST_F(ONVIFWebExtensionTest, GuessedPasswordsHoldTheUserAndTheRightOneIsRefusedThen)
{
    std::string body = Operation("GetDeviceInformation", DEVICE_NS);
    // Each guess has its own nonce, so it counts as a wrong password and not as a repeated token.
    // The limit comes from the limiter's own constant, and the loop stops exactly when it is
    // reached.
    for (int i = 0; i < CLoginFailureLimiter::MAX_FAILURES; ++i)
        EXPECT_EQ("HTTP/1.1 400 Bad Request",
                  Post(Envelope(DigestToken("operator", "guess" + std::to_string(i), "g-" + std::to_string(i)), body))
                      .m_sStatus);
    // The right password gets the same fault as a wrong one while the user is held, so the answer
    // does not tell a guesser that this guess was correct.
    SAnswer held = Post(Envelope(DigestToken("operator", "op-pass", "g-right"), body));
    EXPECT_EQ("HTTP/1.1 400 Bad Request", held.m_sStatus);
    EXPECT_NE(std::string::npos, held.m_sBody.find("wsse:FailedAuthentication"));
    // The hold belongs to the user and not to the kind of login: HTTP Basic is refused as well.
    // SetUp allows unlisted users at the administrative level, so the 401 also shows that a held
    // login does not fall back to public access.
    m_context.m_sAuthorization = "Basic " + Base64("operator:op-pass");
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", Post(Envelope("", body)).m_sStatus);
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Too many failed logins")));
}

TEST_F(ONVIFWebExtensionTest, DevicesWithAHardwareIdentifierAreRegisteredOnce)
{
    std::wstring uuid;
    ASSERT_TRUE(m_pFront->FindDeviceUUID(7, uuid));
    EXPECT_EQ(L"urn:uuid:aeee7583-725a-54cd-8a7d-6871a3b9a6a7", uuid);

    // While device 7 is registered, a second configuration with another hardware identifier does
    // not change its UUID.
    CCaptureDeviceConfiguration other = m_config;
    other.m_wsHardwareID = L"DEF";
    m_pFront->AcceptCaptureDeviceConfiguration(other);
    ASSERT_TRUE(m_pFront->FindDeviceUUID(7, uuid));
    EXPECT_EQ(L"urn:uuid:aeee7583-725a-54cd-8a7d-6871a3b9a6a7", uuid);

    // A device without a hardware identifier has nothing to build a stable UUID from, so it is
    // logged and left out, and the count stays at 1.
    CCaptureDeviceConfiguration anonymous;
    anonymous.m_iDeviceID = 12;
    m_pFront->AcceptCaptureDeviceConfiguration(anonymous);
    EXPECT_FALSE(m_pFront->FindDeviceUUID(12, uuid));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Missing device hardware unique ID")));
    EXPECT_EQ(1, m_pFront->GetNumRegisteredDevices());

    // The end of a connection the device has already replaced changes nothing; the device's
    // own disconnection unregisters it.
    m_pFront->HandleDeviceDisconnection(7);
    EXPECT_TRUE(m_pFront->FindDeviceUUID(7, uuid));
    // Destroying the harness ends the device's own connection; the hub then reports the
    // disconnection and the entry goes.
    m_pDevice.reset();
    EXPECT_FALSE(m_pFront->FindDeviceUUID(7, uuid));
    // With the old entry gone, the same configuration that was ignored above is registered, now
    // with a UUID made from DEF.
    m_pFront->AcceptCaptureDeviceConfiguration(other);
    ASSERT_TRUE(m_pFront->FindDeviceUUID(7, uuid));
    EXPECT_EQ(L"urn:uuid:7a7f9481-a509-59c1-9335-c5102ba3d8e1", uuid);
}

TEST(ONVIFWebExtensionStatic, EndpointUUIDsAndDeviceURLs)
{
    // Name-based UUIDs: distinct for every device, whatever its hardware identifier looks like.
    const struct
    {
        int m_iDevice;
        const wchar_t* m_wszHardwareID;
        const wchar_t* m_wszUUID;
    } uuids[] = {
        {7, L"ABC", L"urn:uuid:aeee7583-725a-54cd-8a7d-6871a3b9a6a7"},
        {8, L"ABC", L"urn:uuid:5cb858f3-26f3-5349-bd37-05bd293ef9d9"},
        {7, L"0123456789ABCDEF0123456789abcdefFFFFFFFF", L"urn:uuid:23d2f7d7-99c9-547f-afeb-e917f9ed67a4"},
        {7, L"861234567890123", L"urn:uuid:6d28a129-2946-5f9e-893a-d5879aacdcff"},
        {9, L"\u00c4", L"urn:uuid:3e4b310d-3417-5145-9c3c-2af2620aa2a3"},
    };
    for (const auto& c : uuids)
    {
        std::wstring uuid;
        CONVIFWebExtension::MakeEndpointUUID(c.m_iDevice, c.m_wszHardwareID, uuid);
        EXPECT_EQ(c.m_wszUUID, uuid);
    }
    const struct
    {
        const char* m_szHost;
        const wchar_t* m_wszURL;
    } urls[] = {
        {"10.0.0.5", L"http://10.0.0.5:12654/onvif/device_7"},
        {"camera.example:8080", L"http://camera.example:8080/onvif/device_7"},
        {"[fe80::1]", L"http://[fe80::1]/onvif/device_7"},
    };
    for (const auto& c : urls)
    {
        std::wstring url;
        CONVIFWebExtension::CreateDeviceURL(7, std::string(c.m_szHost), url);
        EXPECT_EQ(c.m_wszURL, url);
    }
}

// Label "threads": ONVIFWebExtensionTest.TheRegistryTakesDevicesFromSeveralThreadsAtOnce
TEST_F(ONVIFWebExtensionTest, TheRegistryTakesDevicesFromSeveralThreadsAtOnce)
{
    // Atomic because four threads may set it. The workers only record a failure here, and the test
    // checks it after they have been joined.
    std::atomic<bool> failed(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
    {
        // t is captured by value because the loop goes on changing it; failed is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([this, t, &failed]() {
            for (int i = 0; i < 200; i++)
            {
                CCaptureDeviceConfiguration config;
                // Gives each thread 20 IDs of its own, 100 to 119 for the first and 3100 to 3119
                // for the last. The threads thus share the registry but not a device, and each ID
                // comes round ten times in 200 passes.
                config.m_iDeviceID = 100 + t * 1000 + i % 20;
                config.m_wsHardwareID = L"F" + std::to_wstring(config.m_iDeviceID);
                m_pFront->AcceptCaptureDeviceConfiguration(config);
                std::wstring uuid;
                // A complete value has 45 characters, 9 for "urn:uuid:" and 36 for the UUID, so a
                // string read while half written would show. Finding no entry is not counted as a
                // failure.
                if (m_pFront->FindDeviceUUID(config.m_iDeviceID, uuid) && uuid.size() != 45)
                    failed = true;
                if (i % 3 == 0)
                    m_pFront->HandleDeviceDisconnection(config.m_iDeviceID);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(failed);
    // At most 81: device 7 from SetUp and 20 IDs for each of 4 threads. More would mean that
    // repeated configurations added duplicates. It is an upper bound because some devices end up
    // disconnected.
    EXPECT_LE(m_pFront->GetNumRegisteredDevices(), 1 + 4 * 20);
}

// ---- Device management answers ----

TEST_F(ONVIFWebExtensionTest, DeviceInformationComesFromTheConfiguration)
{
    SAnswer answer = Post(Envelope("", Operation("GetDeviceInformation", DEVICE_NS)));
    ASSERT_TRUE(answer.m_bXML);
    // The XML declaration must be the very first text of the body, since XML allows nothing before
    // it.
    EXPECT_EQ(0u, answer.m_sBody.find("<?xml"));
    EXPECT_EQ(L"Quorlith", answer.Text({{L"GetDeviceInformationResponse", DEV}, {L"Manufacturer", DEV}}));
    // Model, firmware version, serial number and hardware identifier must match the fields set in
    // SetUp; the manufacturer has no such field there.
    EXPECT_EQ(L"VX-2", answer.Text({{L"GetDeviceInformationResponse", DEV}, {L"Model", DEV}}));
    EXPECT_EQ(L"6.5.1", answer.Text({{L"GetDeviceInformationResponse", DEV}, {L"FirmwareVersion", DEV}}));
    EXPECT_EQ(L"7", answer.Text({{L"GetDeviceInformationResponse", DEV}, {L"SerialNumber", DEV}}));
    EXPECT_EQ(L"ABC", answer.Text({{L"GetDeviceInformationResponse", DEV}, {L"HardwareId", DEV}}));
}

TEST_F(ONVIFWebExtensionTest, CapabilitiesHoldEveryCategoryWithTheRequestsHost)
{
    m_context.m_sHost = "192.0.2.10";
    // Asks for the Media category only, yet Device and PTZ are expected as well: the category does
    // not narrow the answer.
    SAnswer answer = Post(Envelope("", Operation("GetCapabilities", DEVICE_NS,
                                                 "<o:Category>Media</o:Category>")));
    ASSERT_TRUE(answer.m_bXML);
    // Follows names below Capabilities, which is itself in the device namespace while its
    // descendants are in the schema namespace. A wrong name reads as an empty string and fails the
    // comparison.
    auto caps = [&](std::initializer_list<const wchar_t*> names) {
        CEasyXMLNode node = answer.Find({{L"GetCapabilitiesResponse", DEV}, {L"Capabilities", DEV}});
        for (const wchar_t* name : names)
            node = node.GetChildByName(std::wstring(name), SCH);
        std::wstring text;
        node.GetTextValue(text);
        return text;
    };
    // The address is built from the request's Host, so clients are sent back to the address they
    // reached; the missing port is filled in with 12654.
    EXPECT_EQ(L"http://192.0.2.10:12654/onvif/device_7", caps({L"Device", L"XAddr"}));
    EXPECT_EQ(L"http://192.0.2.10:12654/onvif/device_7", caps({L"Media", L"XAddr"}));
    EXPECT_EQ(L"http://192.0.2.10:12654/onvif/device_7", caps({L"PTZ", L"XAddr"}));
    EXPECT_EQ(L"2", caps({L"Device", L"IO", L"InputConnectors"}));
    EXPECT_EQ(L"0", caps({L"Device", L"IO", L"RelayOutputs"}));
    EXPECT_EQ(L"2", caps({L"Device", L"System", L"SupportedVersions", L"Major"}));
    EXPECT_EQ(L"10", caps({L"Device", L"System", L"SupportedVersions", L"Minor"}));
    EXPECT_EQ(L"true", caps({L"Device", L"Security", L"Extension", L"TLS1.0"}));
    EXPECT_EQ(L"10", caps({L"Media", L"Extension", L"ProfileCapabilities", L"MaximumNumberOfProfiles"}));
}

TEST_F(ONVIFWebExtensionTest, ServicesCarryCapabilitiesOnlyWhenAskedFor)
{
    // The flag is read by namespace and local name, not by prefix, and yes counts as true. A
    // missing flag means false.
    const struct
    {
        const char* m_szContent;
        bool m_bCapabilities;
    } cases[] = {
        {"", false},
        {"<o:IncludeCapability>false</o:IncludeCapability>", false},
        {"<o:IncludeCapability>true</o:IncludeCapability>", true},
        {"<IncludeCapability xmlns=\"http://www.onvif.org/ver10/device/wsdl\">yes</IncludeCapability>", true},
        // Another namespace's element of that name is not the flag.
        {"<x:IncludeCapability xmlns:x=\"urn:other\">true</x:IncludeCapability>", false},
    };
    // The order matters: the loop below walks the siblings of the answer in step with this list.
    const std::wstring services[] = {DEV, L"http://www.onvif.org/ver10/media/wsdl",
                                     L"http://www.onvif.org/ver10/deviceIO/wsdl", L"http://www.onvif.org/ver20/ptz/wsdl"};
    for (const auto& c : cases)
    {
        SAnswer answer = Post(Envelope("", Operation("GetServices", DEVICE_NS, c.m_szContent)));
        ASSERT_TRUE(answer.m_bXML);
        CEasyXMLNode service = answer.Find({{L"GetServicesResponse", DEV}}).GetFirstChild();
        for (const std::wstring& uri : services)
        {
            SCOPED_TRACE(c.m_szContent);
            std::wstring text;
            service.GetChildByName(std::wstring(L"Namespace"), DEV).GetTextValue(text);
            EXPECT_EQ(uri, text);
            CEasyXMLNode caps = service.GetChildByName(std::wstring(L"Capabilities"), DEV);
            EXPECT_EQ(c.m_bCapabilities, caps.IsValid());
            if (caps.IsValid())
            {
                // The outer Capabilities belongs to the device namespace, the one inside it to the
                // service's own namespace.
                EXPECT_TRUE(caps.GetChildByName(std::wstring(L"Capabilities"), uri).IsValid());
            }
            CEasyXMLNode version = service.GetChildByName(std::wstring(L"Version"), DEV);
            version.GetChildByName(std::wstring(L"Major"), SCH).GetTextValue(text);
            // Major 6 and minor 5 agree with the leading parts of the software version 6.5.1 set
            // in SetUp.
            EXPECT_EQ(L"6", text);
            version.GetChildByName(std::wstring(L"Minor"), SCH).GetTextValue(text);
            EXPECT_EQ(L"5", text);
            service = service.GetNextSibling();
        }
        // After the four expected services there must be no further sibling, so an added service
        // has to be added to the list as well.
        EXPECT_FALSE(service.IsValid());
    }
}

TEST_F(ONVIFWebExtensionTest, TheFourServiceCapabilitiesAnswers)
{
    // Asked in the lower-case spelling some clients use, answered in the standard namespace.
    const std::wstring dio = L"http://www.onvif.org/ver10/deviceIO/wsdl";
    SAnswer io = Post(Envelope("", Operation("GetServiceCapabilities", "http://www.onvif.org/ver10/deviceio/wsdl")));
    // The lookup uses the spelling deviceIO although the request said deviceio. Namespaces are
    // compared exactly, so an answer that echoed the request's spelling would not be found.
    CEasyXMLNode ioCaps = io.Find({{L"GetServiceCapabilitiesResponse", dio}, {L"Capabilities", dio}});
    std::wstring value;
    EXPECT_TRUE(ioCaps.GetAttributeValue(L"DigitalInputs", value));
    EXPECT_EQ(L"2", value);
    EXPECT_TRUE(ioCaps.GetAttributeValue(L"RelayOutputs", value));
    EXPECT_EQ(L"0", value);
    EXPECT_TRUE(ioCaps.GetAttributeValue(L"VideoSources", value));
    EXPECT_EQ(L"2", value);

    SAnswer device = Post(Envelope("", Operation("GetServiceCapabilities", DEVICE_NS)));
    CEasyXMLNode security =
        device.Find({{L"GetServiceCapabilitiesResponse", DEV}, {L"Capabilities", DEV}, {L"Security", DEV}});
    EXPECT_TRUE(security.GetAttributeValue(L"UsernameToken", value));
    EXPECT_EQ(L"true", value);

    const std::wstring ptz = L"http://www.onvif.org/ver20/ptz/wsdl";
    SAnswer ptzAnswer = Post(Envelope("", Operation("GetServiceCapabilities", "http://www.onvif.org/ver20/ptz/wsdl")));
    // value still holds "true" from the check before, so the returned flag has to be tested too;
    // the comparison alone would pass for a missing attribute.
    EXPECT_TRUE(ptzAnswer.Find({{L"GetServiceCapabilitiesResponse", ptz}, {L"Capabilities", ptz}})
                    .GetAttributeValue(L"GetCompatibleConfigurations", value));
    EXPECT_EQ(L"true", value);

    const std::wstring media = L"http://www.onvif.org/ver10/media/wsdl";
    SAnswer mediaAnswer = Post(Envelope("", Operation("GetServiceCapabilities", MEDIA_NS)));
    EXPECT_TRUE(mediaAnswer
                    .Find({{L"GetServiceCapabilitiesResponse", media},
                           {L"Capabilities", media},
                           {L"StreamingCapabilities", media}})
                    .GetAttributeValue(L"RTPMulticast", value));
    EXPECT_EQ(L"true", value);
}

TEST_F(ONVIFWebExtensionTest, ScopesHostnameDNSDiscoveryModeAndTime)
{
    SAnswer scopes = Post(Envelope("", Operation("GetScopes", DEVICE_NS)));
    EXPECT_EQ(L"onvif://www.onvif.org/type/Network_Video_Transmitter",
              scopes.Text({{L"GetScopesResponse", DEV}, {L"Scopes", DEV}, {L"ScopeItem", SCH}}));
    EXPECT_EQ(L"Fixed", scopes.Text({{L"GetScopesResponse", DEV}, {L"Scopes", DEV}, {L"ScopeDef", SCH}}));

    m_context.m_sHost = "nvr.example:8080";
    SAnswer host = Post(Envelope("", Operation("GetHostname", DEVICE_NS)));
    // The host is returned as the request gave it, including the port.
    EXPECT_EQ(L"nvr.example:8080", host.Text({{L"GetHostnameResponse", DEV}, {L"HostnameInformation", DEV}, {L"Name", SCH}}));
    EXPECT_EQ(L"false",
              host.Text({{L"GetHostnameResponse", DEV}, {L"HostnameInformation", DEV}, {L"FromDHCP", SCH}}));

    SAnswer dns = Post(Envelope("", Operation("GetDNS", DEVICE_NS)));
    EXPECT_EQ(L"true", dns.Text({{L"GetDNSResponse", DEV}, {L"DNSInformation", DEV}, {L"FromDHCP", SCH}}));

    SAnswer mode = Post(Envelope("", Operation("GetDiscoveryMode", DEVICE_NS)));
    EXPECT_EQ(L"Discoverable", mode.Text({{L"GetDiscoveryModeResponse", DEV}, {L"DiscoveryMode", DEV}}));

    SAnswer interfaces = Post(Envelope("", Operation("GetNetworkInterfaces", DEVICE_NS)));
    // Only success and the presence of the response element are checked, not which interfaces are
    // listed.
    EXPECT_EQ("HTTP/1.1 200 OK", interfaces.m_sStatus);
    EXPECT_TRUE(interfaces.Find({{L"GetNetworkInterfacesResponse", DEV}}).IsValid());

    // Taken before the request, so the reported time can only be equal or slightly later.
    long long before = mu::GetCurrentUTCTime();
    SAnswer time = Post(Envelope("", Operation("GetSystemDateAndTime", DEVICE_NS)));
    auto field = [&](const wchar_t* group, const wchar_t* name) {
        // std::stoi throws on empty text, so a missing field fails the test instead of being read
        // as 0.
        return std::stoi(time.Text({{L"GetSystemDateAndTimeResponse", DEV},
                                    {L"SystemDateAndTime", DEV},
                                    {L"UTCDateTime", SCH},
                                    {group, SCH},
                                    {name, SCH}}));
    };
    mu::STimeComponents fields;
    mu::GetTimeComponents(static_cast<unsigned long long>(before), fields);
    EXPECT_EQ(fields.m_iYear, field(L"Date", L"Year"));
    EXPECT_EQ(fields.m_iMonth, field(L"Date", L"Month"));
    EXPECT_EQ(fields.m_iDay, field(L"Date", L"Day"));
    // Compared as seconds of the day, because a tick between both readings can change the minute
    // too: 12:00:59 and 12:01:00 are 43259 and 43260, only 1 apart, although minute and second
    // both differ.
    EXPECT_NEAR(fields.m_iHour * 3600 + fields.m_iMinute * 60 + fields.m_iSecond,
                field(L"Time", L"Hour") * 3600 + field(L"Time", L"Minute") * 60 + field(L"Time", L"Second"), 2);
}

} // namespace

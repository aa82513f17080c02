// The client stream pages over memory connections: the list and form of a device's media
// output streams, escaped; the commands 80, 81 and 82 they send the device; the refusals
// (device, level, request token, device offline, stream index) that send nothing.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Data/EasyXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/CharacterEncodings.h"
#include "Support/BasicCredentials.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;
typedef SCaptureDeviceCommand SCDC;

// The device whose records SetUp feeds to the hub, so it is online in every test. The literal
// device_id=5 in the request targets and expected pages has to match it.
const int DEVICE = 5;
// No connection ever feeds records for this device, yet SetUp gives admin the administrative level
// on it. Requests for it therefore pass the permission check, and their refusal can only come from
// the device being absent.
const int OFFLINE_DEVICE = 9;

// One stream's values in the argument order of SetMediaOutputStream. TwoStreams fills it by
// aggregate initialisation, so a reordered or inserted member silently shifts the values there.
struct SStream
{
    bool m_bEnable;
    std::wstring m_wsName;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    // Zero-based channel index, with -1 for no channel: the edit form shows 1 as "Camera 2" and -1
    // as "None". m_iAudio follows the same rule for microphones.
    int m_iVideo;
    int m_iAudio;
    ETransportLayerProtocol m_etlp;
};

// Builds the rules message a device would send. A stream's position in the vector becomes its
// index, and an empty vector gives a message with no streams, which ListWithoutStreams uses to
// clear the set fed by SetUp.
std::string RulesMessage(const std::vector<SStream>& streams)
{
    CCaptureDeviceRules rules;
    rules.m_iDeviceID = DEVICE;
    for (size_t i = 0; i < streams.size(); ++i)
    {
        const SStream& s = streams[i];
        rules.SetMediaOutputStream(static_cast<int>(i), s.m_bEnable, s.m_wsName, s.m_wsAddress, s.m_wsUserName,
                                   s.m_wsPassword, s.m_iVideo, s.m_iAudio, s.m_etlp);
    }
    std::string text;
    mu::CreateXMLMessageString(rules, text);
    return text;
}

// Stream 0 puts markup, a quote and an ampersand into its text fields, so that a missing escape
// shows in the page, and has a password that must not. Stream 1 is the plain opposite: disabled,
// no credentials, no channels. With two streams the valid indexes are 0 and 1, and index 2 stands
// for a new stream; many expected strings rest on that count.
std::vector<SStream> TwoStreams()
{
    return {{true, L"Push <b>'one'", L"rtmp://a.example/live?k=1&x=2", L"bob<", L"s3cr3t", 1, 0, ETLP_TCP},
            {false, L"Second", L"rtsp://b.example/", L"", L"", -1, -1, ETLP_UDP}};
}

// Joins three XML messages, configuration, status and rules, into one text that SetUp feeds in a
// single call. All three carry the same device identifier.
std::string DeviceRecords()
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    // Two video channels and one audio channel are what give the form the options "Camera 1",
    // "Camera 2" and "Microphone 1". The channel vectors of the status below are sized to the same
    // counts.
    configuration.m_iNumVideoChannels = 2;
    configuration.m_iNumAudioChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    // The name carries a tag and quotes because it is part of the title of both the list and the
    // form, where it must come out escaped.
    status.m_wsDeviceName = L"Gate <i>'7'";
    status.m_vVideoChannels.resize(2);
    status.m_vAudioChannels.resize(1);
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(configuration, configText);
    mu::CreateXMLMessageString(status, statusText);
    return configText + statusText + RulesMessage(TwoStreams());
}

// The device commands in what the device's connection was sent.
std::vector<SCaptureDeviceCommand> Commands(const std::string& sent)
{
    std::vector<SCaptureDeviceCommand> commands;
    const std::string open = "<vuz:Message";
    const std::string close = "</vuz:Message>";
    // The opening text has no closing bracket, so it also matches a tag with attributes, and it
    // does not match the end tag, where a slash follows the first bracket. Resuming one character
    // further on therefore lands on the next message.
    for (size_t at = sent.find(open); at != std::string::npos; at = sent.find(open, at + 1))
    {
        size_t end = sent.find(close, at);
        // A message without its end tag stops the scan, and the commands gathered so far are
        // returned.
        if (end == std::string::npos)
            break;
        // The length runs from the opening bracket through the whole end tag. With at 10, end 50
        // and the 14 characters of the end tag it is 50 + 14 - 10 = 54.
        std::string text = sent.substr(at, end + close.size() - at);
        CEasyXML document;
        CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
        CEasyXMLNode element = root.GetChildByName(L"vuz:CaptureDeviceCommand");
        // Messages of another kind are passed over, so an empty result means that no command was
        // sent, not that the connection was silent.
        if (!element.IsValid())
            continue;
        SCaptureDeviceCommand command;
        command.FromXML(element);
        commands.push_back(command);
    }
    return commands;
}

// Returns what follows the first blank line, which ends the HTTP head; the 4 is the length of that
// separator. An answer without a blank line gives an empty string.
std::string Body(const std::string& answer)
{
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Puts one device connection and any number of browser connections on the same hub, all in memory.
// A test feeds a request through a browser, reads the answer from that browser's connection, and
// then reads from the device's connection what the hub relayed. Feeding is synchronous: the answer
// is taken as soon as Feed returns, with no waiting.
class ClientStreamPages : public ::testing::Test
{
protected:
    ClientStreamPages() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_device(m_hub.Get(), &m_logger) {}

    void SetUp() override
    {
        // The device has to be known to the hub before any page can show it. A failed assertion
        // here ends SetUp and keeps the test body from running on a hub without the device.
        ASSERT_TRUE(m_device.Feed(DeviceRecords()));
        ASSERT_TRUE(m_hub->HasDevice(DEVICE));
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        // The cases that send no credentials expect "Not allowed", so users missing from the table
        // must not be let in.
        tables->AllowUnlistedUsers(false);
        // Each table is given its number of entries before the entries are set by index, from 0 to
        // that number less one. A further user or permission needs the count raised too.
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"admin", L"pw", true);
        tables->SetUserEntry(1, L"viewer", L"pw", true);
        tables->SetNumUserDeviceAccessPermissionEntries(3);
        tables->SetUserDeviceAccessPermissionEntry(0, L"admin", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetUserDeviceAccessPermissionEntry(1, L"admin", OFFLINE_DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
        // The viewer is a valid user with a right on the same device, but at a lower level than
        // admin. Its refusals thus test the level and not the login.
        tables->SetUserDeviceAccessPermissionEntry(2, L"viewer", DEVICE, EDAL_LEVEL_ADVANCED);
        // Drops whatever the hub sent the device while it was connecting, so that the first
        // SentToDevice of a test holds only what the test caused.
        m_device.Connection()->TakeSent();
    }

    // Makes a browser connection from the loopback address; the caller owns it. With a null user
    // no credentials are recorded for it. The password is the one SetUp gives both users.
    std::unique_ptr<CContextHarness> Browser(const wchar_t* user)
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        (*harness)->SetTCPContextParameters(m_hub.Get(), harness->Connection(), true, "127.0.0.1", "127.0.0.1",
                                            40000, false, &m_logger, nullptr, ECF_UNKNOWN, false);
        (*harness)->SetOutgoingConnectionFlags(false);
        (*harness)->SetLocalTCPContextParameters("127.0.0.1", 12654);
        // A browser sends its user's credentials with every request.
        if (user)
            m_mAuthorization[harness.get()] = httptest::BasicAuthorizationLine(mu::WideStringToNarrow(user), "pw");
        // Anything sent during the setup of the connection is discarded, so it cannot be mistaken
        // for the start of an answer.
        harness->Connection()->TakeSent();
        return harness;
    }

    // Gives the whole header line, or an empty string for a browser without credentials. Get and
    // Post insert it straight into the head, so a line has to bring its own line ending.
    std::string AuthorizationOf(const CContextHarness& browser)
    {
        auto found = m_mAuthorization.find(&browser);
        return found == m_mAuthorization.end() ? std::string() : found->second;
    }

    // Empties the connection, feeds one complete request and returns everything sent in reply,
    // head and body. Any characters the target needs encoded must already be encoded by the
    // caller.
    std::string Get(CContextHarness& browser, const std::string& target, const char* method = "GET")
    {
        browser.Connection()->TakeSent();
        // The check is an EXPECT because the fatal ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(browser.Feed(std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n" + AuthorizationOf(browser) + "\r\n"));
        return browser.Connection()->TakeSent();
    }

    // The body must already be form encoded. Its length is taken from the string itself, so the
    // request always ends where the body does.
    std::string Post(CContextHarness& browser, const std::string& target, const std::string& body)
    {
        browser.Connection()->TakeSent();
        EXPECT_TRUE(browser.Feed("POST " + target + " HTTP/1.1\r\nHost: x\r\n" + AuthorizationOf(browser) +
                                 "Content-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
        return browser.Connection()->TakeSent();
    }

    // The token of the browser's user: the one its requests carry (a request names the user).
    std::string Token(CContextHarness& browser)
    {
        // The request only serves to make the user known to the connection's context. Get has
        // already taken its answer, so nothing of it is left over for the next request of the
        // test.
        Get(browser, "/favicon.ico");
        // The hub makes the token here without any page, which lets the tests compare it with the
        // one a page carries.
        return m_hub->MakeClientStreamToken(*browser.Context());
    }

    // Taking the sent text also clears it, so each call reports only the commands since the
    // previous one. The loops over cases depend on this to count commands per case.
    std::vector<SCaptureDeviceCommand> SentToDevice() { return Commands(m_device.Connection()->TakeSent()); }

    // Members are constructed in the order of declaration: the hub uses the logger, and the device
    // connection uses both. Changing the order would hand out objects that do not exist yet.
    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CContextHarness m_device;
    // Keyed by the address of the harness that Browser returned; the value is the complete
    // authorization header line.
    std::map<const CContextHarness*, std::string> m_mAuthorization;
};

} // namespace

// The list: one escaped row per stream with its change and delete buttons, the delete links
// carrying the session's token, "Delete all", "Add stream" at the count; the title escaped.
TEST_F(ClientStreamPages, ListShowsEscapedStreamsAndTokenCarryingLinks)
{
    auto admin = Browser(L"admin");
    std::string answer = Get(*admin, "/client_streams?device_id=5");
    // A find that returns 0 means the answer starts with this text, which is stricter than merely
    // containing it.
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("Content-Type: text/html")) << answer;
    std::string page = Body(answer);
    const std::string token = Token(*admin);
    ASSERT_EQ(32u, token.size());
    // Apostrophes must be escaped as well as angle brackets, because the pages put their attribute
    // values in single quotes.
    const std::string title = "Gate &lt;i&gt;&apos;7&apos;: Client Streams";
    EXPECT_EQ(0u, page.find("<html><head><title>" + title + "</title>")) << page;
    EXPECT_NE(std::string::npos, page.find("<h1><u>" + title + "</u></h1>")) << page;
    EXPECT_NE(std::string::npos, page.find("<a href='user_menu'>Main Menu</a>")) << page;
    // The whole first row is compared as one string, so the order of the cells counts too. The
    // ampersand of the stream's address is escaped in its cell, while those in the button links
    // stand as they are. Only the delete link has the token, since opening the form changes
    // nothing.
    EXPECT_NE(std::string::npos,
              page.find("<table border='1'><tr><th>Enable</th><th>Name</th><th>Address</th><th>Change</th>"
                        "<th>Delete</th></tr><tr><td>True</td><td>Push &lt;b&gt;&apos;one&apos;</td>"
                        "<td>rtmp://a.example/live?k=1&amp;x=2</td><td><button type='button' "
                        "onclick='window.location=\"edit_client_stream?device_id=5&index=0\"'>Change</button></td>"
                        "<td><button type='button' onclick='window.location=\"delete_client_stream?device_id=5&index=0"
                        "&token=" +
                        token + "\"'>Delete</button></td></tr>"))
        << page;
    EXPECT_NE(std::string::npos, page.find("<tr><td>False</td><td>Second</td>")) << page;
    EXPECT_NE(std::string::npos, page.find("<a href='delete_all_client_streams?device_id=5&token=" + token +
                                           "'>Delete all</a>"))
        << page;
    // Index 2 is the number of streams, one past the last, which the edit page takes as a request
    // for a new stream.
    EXPECT_NE(std::string::npos,
              page.find("<p><a href='edit_client_stream?device_id=5&index=2'>Add stream</a></p></body></html>"))
        << page;
    // The page uses neither of these tags itself, so finding one would mean that a stream or
    // device name got through unescaped.
    EXPECT_EQ(std::string::npos, page.find("<b>")) << page;
    EXPECT_EQ(std::string::npos, page.find("<i>")) << page;
    EXPECT_EQ(std::string::npos, page.find("s3cr3t")) << page;

    // Paths are taken in any case; a HEAD gets the head alone.
    EXPECT_NE(std::string::npos, Get(*admin, "/Client_Streams?device_id=5").find("Client Streams</title>"));
    std::string head = Get(*admin, "/client_streams?device_id=5", "HEAD");
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ("", Body(head));
}

// Without streams: the notice, no table and no "Delete all", and "Add stream" at index 0.
TEST_F(ClientStreamPages, ListWithoutStreams)
{
    // A second rules message for the same device takes the place of the two streams that SetUp
    // fed.
    ASSERT_TRUE(m_device.Feed(RulesMessage({})));
    auto admin = Browser(L"admin");
    std::string page = Body(Get(*admin, "/client_streams?device_id=5"));
    EXPECT_NE(std::string::npos, page.find("<P>No client streams found.</P>")) << page;
    EXPECT_EQ(std::string::npos, page.find("<table")) << page;
    EXPECT_EQ(std::string::npos, page.find("Delete all")) << page;
    EXPECT_NE(std::string::npos, page.find("edit_client_stream?device_id=5&index=0'>Add stream")) << page;
}

// The form of a stream: its values escaped in the inputs and the title, the current channels
// and transport selected, the token hidden, and the password field empty.
TEST_F(ClientStreamPages, EditFormOfAStreamIsEscapedAndHidesThePassword)
{
    auto admin = Browser(L"admin");
    std::string page = Body(Get(*admin, "/edit_client_stream?device_id=5&index=0"));
    const std::string title = "Gate &lt;i&gt;&apos;7&apos;: Push &lt;b&gt;&apos;one&apos;";
    EXPECT_EQ(0u, page.find("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" +
                            title + "</title></head><body><H1><u>" + title +
                            "</u></H1><br/><form name='input' action='set_client_stream' method='post'>"))
        << page;
    EXPECT_NE(std::string::npos, page.find("<input type='hidden' name='device_id' value='5'/>")) << page;
    EXPECT_NE(std::string::npos, page.find("<input type='hidden' name='stream_index' value='0'/>")) << page;
    // The hidden inputs are what the form posts; the select boxes have no name and only write into
    // them through their scripts. The channel lists start with "None", hence selectedIndex less 1:
    // "Camera 2" is option 2 and gives 1, and "None" is option 0 and gives -1.
    EXPECT_NE(std::string::npos, page.find("id='vid_ch_index' name='vid_ch_index' value='1'/>")) << page;
    EXPECT_NE(std::string::npos, page.find("id='aud_ch_index' name='aud_ch_index' value='0'/>")) << page;
    // The transport list has no "None", so its position is used unchanged: "Any" is 0, TCP is 1
    // and UDP is 2.
    EXPECT_NE(std::string::npos, page.find("id='trans_proto' name='trans_proto' value='1'/>")) << page;
    EXPECT_NE(std::string::npos, page.find("name='token' value='" + Token(*admin) + "'/>")) << page;
    EXPECT_NE(std::string::npos, page.find("<input type='checkbox' name='enable' checked>Enable</input>")) << page;
    EXPECT_NE(std::string::npos,
              page.find("<tr><th>Name:</th><td><input type='text' name='stream_name' "
                        "value='Push &lt;b&gt;&apos;one&apos;'/></td></tr>"))
        << page;
    EXPECT_NE(std::string::npos, page.find("value='rtmp://a.example/live?k=1&amp;x=2'")) << page;
    EXPECT_NE(std::string::npos, page.find("name='stream_username' value='bob&lt;'")) << page;
    EXPECT_NE(std::string::npos,
              page.find("<tr><th>Video Channel:</th><td><select onchange='document.getElementById(\"vid_ch_index\")"
                        ".value=this.selectedIndex-1;'><option>None</option><option>Camera 1</option>"
                        "<option selected='true'>Camera 2</option></select></td></tr>"))
        << page;
    EXPECT_NE(std::string::npos,
              page.find("<option>None</option><option selected='true'>Microphone 1</option></select>"))
        << page;
    EXPECT_NE(std::string::npos,
              page.find("<tr><th>Transport</th><td><select onchange='document.getElementById(\"trans_proto\")"
                        ".value=this.selectedIndex;'><option>Any</option><option selected='true'>TCP</option>"
                        "<option>UDP</option></select>"))
        << page;
    // The field is left empty even though the stream has a password. Posting it back empty keeps
    // the stored one, as SetRelaysTheFormAsCommand80 checks, so applying the form unchanged does
    // not lose it.
    EXPECT_NE(std::string::npos,
              page.find("<tr><th>Password</th><td><input type='password' name='stream_password' value=''/></td></tr>"
                        "</table><input type='submit' value='Apply'/></form></p><br/></body></html>"))
        << page;
    EXPECT_EQ(std::string::npos, page.find("s3cr3t")) << page;
    EXPECT_EQ(std::string::npos, page.find("<b>")) << page;

    // A disabled stream without channels: no "checked", "None" selected in both.
    page = Body(Get(*admin, "/edit_client_stream?device_id=5&index=1"));
    EXPECT_NE(std::string::npos, page.find("<input type='checkbox' name='enable'>Enable</input>")) << page;
    // Counts the selected "None" options in a lambda called on the spot. Two are expected, one for
    // video and one for audio, as the transport list offers "Any" instead.
    EXPECT_EQ(2u, [&]() {
        size_t n = 0;
        for (size_t at = page.find("<option selected='true'>None</option>"); at != std::string::npos;
             at = page.find("<option selected='true'>None</option>", at + 1))
            ++n;
        return n;
    }()) << page;
}

// Index equal to the count: a new stream with the defaults.
TEST_F(ClientStreamPages, EditFormOfANewStreamHasTheDefaults)
{
    auto admin = Browser(L"admin");
    std::string page = Body(Get(*admin, "/edit_client_stream?device_id=5&index=2"));
    // The default name counts from one while the index counts from zero, so index 2 becomes
    // "Stream 3".
    EXPECT_NE(std::string::npos, page.find("<title>Gate &lt;i&gt;&apos;7&apos;: Stream 3</title>")) << page;
    EXPECT_NE(std::string::npos, page.find("name='stream_index' value='2'/>")) << page;
    EXPECT_NE(std::string::npos, page.find("name='stream_name' value='Stream 3'/>")) << page;
    EXPECT_NE(std::string::npos, page.find("name='stream_address' value='rtsp://'/>")) << page;
    EXPECT_NE(std::string::npos, page.find("name='enable' checked>")) << page;
    // A new stream starts on the first camera and the first microphone, not on "None".
    EXPECT_NE(std::string::npos, page.find("<option selected='true'>Camera 1</option>")) << page;
    EXPECT_NE(std::string::npos, page.find("<option selected='true'>Microphone 1</option>")) << page;
    EXPECT_NE(std::string::npos, page.find("<option selected='true'>Any</option>")) << page;
    EXPECT_NE(std::string::npos, page.find("name='stream_username' value=''/>")) << page;
}

// Pages that cannot be made: a text answer, nothing sent to the device.
TEST_F(ClientStreamPages, PageRefusals)
{
    // A null user stands for a browser that sends no credentials.
    struct SCase
    {
        const wchar_t* m_pszUser;
        const char* m_pszTarget;
        const char* m_pszAnswer;
    };
    // Numbers must be whole: "5x" and "1a" are refused and not read as 5 and 1. With two streams
    // index 3 is the first one refused, because 2 still means a new stream. Device 9 reaches
    // "device not found" only because admin has a right on it.
    const SCase cases[] = {
        {L"admin", "/client_streams", "Invalid device identifier"},
        {L"admin", "/client_streams?device_id=0", "Invalid device identifier"},
        {L"admin", "/client_streams?device_id=5x", "Invalid device identifier"},
        {L"admin", "/client_streams?device_id=9", "device not found"},
        {L"viewer", "/client_streams?device_id=5", "Not allowed"},
        {nullptr, "/client_streams?device_id=5", "Not allowed"},
        {L"admin", "/edit_client_stream?device_id=-5&index=0", "Invalid device identifier"},
        {L"admin", "/edit_client_stream?device_id=9&index=0", "device not found"},
        {L"viewer", "/edit_client_stream?device_id=5&index=0", "Not allowed"},
        {L"admin", "/edit_client_stream?device_id=5&index=-1", "Invalid stream index"},
        {L"admin", "/edit_client_stream?device_id=5&index=3", "Invalid stream index"},
        {L"admin", "/edit_client_stream?device_id=5&index=1a", "Invalid stream index"},
        {L"admin", "/edit_client_stream?device_id=5", "Invalid stream index"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszTarget);
        auto browser = Browser(c.m_pszUser);
        std::string answer = Get(*browser, c.m_pszTarget);
        // A refusal is still answered with status 200; the plain text type and the message are
        // what tell it from a page.
        EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_NE(std::string::npos, answer.find("Content-Type: text/plain")) << answer;
        EXPECT_EQ(c.m_pszAnswer, Body(answer));
    }
    EXPECT_TRUE(SentToDevice().empty());
}

// Changes refused before anything is sent: device, level, token (missing, another user's,
// altered), device offline, stream index of a deletion.
TEST_F(ClientStreamPages, ChangeRefusalsSendNothing)
{
    auto admin = Browser(L"admin");
    auto viewer = Browser(L"viewer");
    const std::string token = Token(*admin);
    // The viewer's own token is valid for the viewer, so the viewer's refusals below are due to
    // the level and not to the token.
    const std::string viewerToken = Token(*viewer);
    // If both users had the same token, the cases that use another user's token would prove
    // nothing.
    ASSERT_NE(token, viewerToken);
    std::string altered = token;
    // Replaces the first character with one sure to differ while keeping the length: a leading 0
    // becomes 1, and anything else becomes 0.
    altered[0] = altered[0] == '0' ? '1' : '0';
    // For a post m_sTarget holds the form body, and the path is fixed in the loop; otherwise it is
    // the path with its query.
    struct SCase
    {
        CContextHarness* m_pBrowser;
        bool m_bPost;
        std::string m_sTarget;
        const char* m_pszAnswer;
    };
    // Each case is wrong in one respect, so its message shows which check refused it. Index 2 is
    // refused here although the edit page accepts it, since there is no third stream to delete.
    // The posts have no case for a bad index because that command relays any index.
    const std::vector<SCase> cases = {
        {admin.get(), false, "/delete_client_stream?device_id=0&index=0&token=" + token, "Invalid device identifier"},
        {viewer.get(), false, "/delete_client_stream?device_id=5&index=0&token=" + viewerToken, "Not allowed"},
        {admin.get(), false, "/delete_client_stream?device_id=5&index=0", "Not allowed"},
        {admin.get(), false, "/delete_client_stream?device_id=5&index=0&token=" + viewerToken, "Not allowed"},
        {admin.get(), false, "/delete_client_stream?device_id=5&index=0&token=" + altered, "Not allowed"},
        {admin.get(), false, "/delete_client_stream?device_id=9&index=0&token=" + token, "Device offline"},
        {admin.get(), false, "/delete_client_stream?device_id=5&index=-1&token=" + token, "Invalid media stream index"},
        {admin.get(), false, "/delete_client_stream?device_id=5&index=2&token=" + token, "Invalid media stream index"},
        {admin.get(), false, "/delete_client_stream?device_id=5&token=" + token, "Invalid media stream index"},
        {admin.get(), false, "/delete_all_client_streams?device_id=x&token=" + token, "Invalid device identifier"},
        {viewer.get(), false, "/delete_all_client_streams?device_id=5&token=" + viewerToken, "Not allowed"},
        {admin.get(), false, "/delete_all_client_streams?device_id=5", "Not allowed"},
        {admin.get(), false, "/delete_all_client_streams?device_id=9&token=" + token, "Device offline"},
        {admin.get(), true, "device_id=&stream_index=0&token=" + token, "Invalid device identifier"},
        {viewer.get(), true, "device_id=5&stream_index=0&token=" + viewerToken, "Not allowed"},
        {admin.get(), true, "device_id=5&stream_index=0", "Not allowed"},
        {admin.get(), true, "device_id=5&stream_index=0&token=" + viewerToken, "Not allowed"},
        {admin.get(), true, "device_id=9&stream_index=0&token=" + token, "Device offline"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_sTarget);
        std::string answer =
            c.m_bPost ? Post(*c.m_pBrowser, "/set_client_stream", c.m_sTarget) : Get(*c.m_pBrowser, c.m_sTarget);
        EXPECT_NE(std::string::npos, answer.find("Content-Type: text/plain")) << answer;
        EXPECT_EQ(c.m_pszAnswer, Body(answer));
        // Checked inside the loop, so that a command sent by mistake is reported with the target
        // of the case that caused it.
        EXPECT_TRUE(SentToDevice().empty());
    }
}

// The posted form becomes command 80 with every field; the answer page refreshes to the list.
// An unchecked box posts no "enable"; an empty password keeps the stored one; any index is
// relayed; a number that is not one is the default.
TEST_F(ClientStreamPages, SetRelaysTheFormAsCommand80)
{
    auto admin = Browser(L"admin");
    const std::string token = Token(*admin);
    // The path is in mixed case, and the name and address are percent encoded. The command must
    // hold the decoded text: New%20%3Cname%3E arrives as "New <name>".
    std::string answer = Post(*admin, "/Set_Client_Stream",
                              "device_id=5&stream_index=0&vid_ch_index=0&aud_ch_index=-1&trans_proto=2&enable=on"
                              "&stream_name=New%20%3Cname%3E&stream_address=rtmp%3A%2F%2Fc%2Flive"
                              "&stream_username=carol&stream_password=n3w&token=" +
                                  token);
    EXPECT_EQ("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>Set Client "
              "Stream</title><meta http-equiv='refresh' content='3;url=client_streams?device_id=5'/></head><body><p>"
              "<h1>Request sent...</h1></p></body></html>",
              Body(answer));
    std::vector<SCaptureDeviceCommand> commands = SentToDevice();
    // Fatal, because the next line takes the first element and would read past an empty vector.
    ASSERT_EQ(1u, commands.size());
    const SCaptureDeviceCommand& set = commands[0];
    EXPECT_EQ(SCDC::CT_SET_MEDIA_OUTPUT_STREAM, set.m_ectType);
    EXPECT_EQ(DEVICE, set.m_iDeviceID);
    EXPECT_EQ(0, set.m_iIndex);
    EXPECT_TRUE(set.m_bEnable);
    EXPECT_EQ(L"New <name>", set.m_wsName);
    EXPECT_EQ(L"rtmp://c/live", set.m_wsAddress);
    EXPECT_EQ(L"carol", set.m_wsUserName);
    EXPECT_EQ(L"n3w", set.m_wsPassword);
    // Channel numbers pass from the form unchanged, with -1 for no audio, and the posted transport
    // 2 is UDP.
    EXPECT_EQ(0, set.m_iVideoChannel);
    EXPECT_EQ(-1, set.m_iAudioChannel);
    EXPECT_EQ(ETLP_UDP, set.m_etlpTransportProtocol);
    CStickyScope scope;
    CMonitorChannel* monitor = (*admin)->GetMonitorChannel(scope);
    ASSERT_NE(nullptr, monitor);
    // The command names the monitor channel of the browser that posted the form, its identifier in
    // decimal and nothing else in the chain.
    EXPECT_EQ(std::to_wstring(monitor->GetMonitorChannelID()), set.m_wsMonitorsChain);

    // One posted form without its token, and the command fields expected from it.
    struct SCase
    {
        std::string m_sForm;
        int m_iIndex;
        bool m_bEnable;
        const wchar_t* m_pszPassword;
        int m_iVideo;
        ETransportLayerProtocol m_etlp;
    };
    // The value "yes" for enable leaves the stream disabled; "on", which a checked box without a
    // value posts, enables it. Missing or malformed channels become -1, so "1x" is not read as 1.
    // Transport 3 and -1 lie outside 0 to 2 and become "Any". The index "abc" also becomes -1 and
    // is still relayed. Stream 1 has no stored password, so an empty one is expected there.
    const SCase cases[] = {
        // No "enable" field, an empty password for a stored stream.
        {"device_id=5&stream_index=0&vid_ch_index=1&stream_password=", 0, false, L"s3cr3t", 1, ETLP_ANY},
        {"device_id=5&stream_index=0&enable=yes", 0, false, L"s3cr3t", -1, ETLP_ANY},
        // A new stream keeps an empty password; an index beyond the streams is relayed.
        {"device_id=5&stream_index=2&enable=on", 2, true, L"", -1, ETLP_ANY},
        {"device_id=5&stream_index=7&enable=on&stream_password=p", 7, true, L"p", -1, ETLP_ANY},
        // Not numbers: the defaults; a transport out of range: "Any".
        {"device_id=5&stream_index=1&vid_ch_index=1x&trans_proto=3", 1, false, L"", -1, ETLP_ANY},
        {"device_id=5&stream_index=abc&vid_ch_index=%20&trans_proto=-1", -1, false, L"", -1, ETLP_ANY},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_sForm);
        // The same token serves every post of the test; using it once does not use it up.
        answer = Post(*admin, "/set_client_stream", c.m_sForm + "&token=" + token);
        EXPECT_NE(std::string::npos, Body(answer).find("<h1>Request sent...</h1>")) << answer;
        commands = SentToDevice();
        ASSERT_EQ(1u, commands.size());
        EXPECT_EQ(SCDC::CT_SET_MEDIA_OUTPUT_STREAM, commands[0].m_ectType);
        EXPECT_EQ(c.m_iIndex, commands[0].m_iIndex);
        EXPECT_EQ(c.m_bEnable, commands[0].m_bEnable);
        EXPECT_EQ(c.m_pszPassword, commands[0].m_wsPassword);
        EXPECT_EQ(c.m_iVideo, commands[0].m_iVideoChannel);
        EXPECT_EQ(c.m_etlp, commands[0].m_etlpTransportProtocol);
    }
}

// The deletions with the token from the list page: 81 with the index, 82 with the device.
TEST_F(ClientStreamPages, DeletionsSendCommands81And82)
{
    auto admin = Browser(L"admin");
    std::string page = Body(Get(*admin, "/client_streams?device_id=5"));
    // The link is searched for with index 1, the second stream, so that a deletion that ignored
    // the index and sent 0 would be noticed.
    size_t at = page.find("delete_client_stream?device_id=5&index=1&token=");
    ASSERT_NE(std::string::npos, at) << page;
    // The button's link stands between double quotes inside its onclick attribute, so it ends at
    // the next double quote. The "Delete all" link further down is a single-quoted href and is cut
    // at the apostrophe.
    std::string link = page.substr(at, page.find('"', at) - at);

    // Links on the page are relative, so the leading slash is added to make a request target.
    std::string answer = Get(*admin, "/" + link);
    EXPECT_NE(std::string::npos, Body(answer).find("<title>Delete Client Stream</title><meta http-equiv='refresh' "
                                                   "content='3;url=client_streams?device_id=5'/>"))
        << answer;
    std::vector<SCaptureDeviceCommand> commands = SentToDevice();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(SCDC::CT_DELETE_MEDIA_OUTPUT_STREAM, commands[0].m_ectType);
    EXPECT_EQ(DEVICE, commands[0].m_iDeviceID);
    EXPECT_EQ(1, commands[0].m_iIndex);

    // The page fetched before the first deletion is used again. Its token still holds for the same
    // user.
    at = page.find("delete_all_client_streams?device_id=5&token=");
    ASSERT_NE(std::string::npos, at) << page;
    link = page.substr(at, page.find('\'', at) - at);
    answer = Get(*admin, "/" + link);
    EXPECT_NE(std::string::npos, Body(answer).find("<title>Delete All Client Streams</title>")) << answer;
    commands = SentToDevice();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(SCDC::CT_DELETE_ALL_MEDIA_OUTPUT_STREAMS, commands[0].m_ectType);
    EXPECT_EQ(DEVICE, commands[0].m_iDeviceID);
}

// The token follows the session: the same user on another connection has the same token, a
// browser with a login cookie gets the cookie's, which ends with the cookie.
TEST_F(ClientStreamPages, TokenIsTiedToTheSession)
{
    auto first = Browser(L"admin");
    auto second = Browser(L"admin");
    EXPECT_EQ(Token(*first), Token(*second));

    std::string cookie;
    // CreateCookie writes the new cookie's value into its first argument, which the requests below
    // send as usid.
    m_hub->GetUserSessionCookies()->CreateCookie(cookie, L"admin");
    // This browser has no credentials of its own, so the cookie alone names the user.
    auto withCookie = Browser(nullptr);
    // Get sends no cookie header, so the requests are written out here in the same way: empty the
    // connection, feed, take the answer.
    auto feed = [&](const std::string& target) {
        withCookie->Connection()->TakeSent();
        EXPECT_TRUE(withCookie->Feed("GET " + target + " HTTP/1.1\r\nHost: x\r\nCookie: usid=" + cookie + "\r\n\r\n"));
        return withCookie->Connection()->TakeSent();
    };
    std::string page = Body(feed("/client_streams?device_id=5"));
    size_t at = page.find("delete_all_client_streams?device_id=5&token=");
    ASSERT_NE(std::string::npos, at) << page;
    std::string link = page.substr(at, page.find('\'', at) - at);
    // The 6 is the length of "token=", which leaves the bare token up to the end of the link.
    std::string cookieToken = link.substr(link.find("token=") + 6);
    // Both tokens belong to admin on the same hub, so a difference shows that the session counts
    // and not just the user name.
    EXPECT_NE(Token(*first), cookieToken);
    EXPECT_NE(std::string::npos, Body(feed("/" + link)).find("Request sent...")) << link;
    // The link has to work once before the cookie is ended; otherwise the refusal below could have
    // another cause.
    EXPECT_EQ(1u, SentToDevice().size());

    // Once the session has ended its token checks no more, even on the connection of its user.
    m_hub->GetUserSessionCookies()->ExpireCookie(cookie);
    EXPECT_EQ("Not allowed", Body(feed("/" + link)));
    // The target and the header are the same as in the request that worked, so the ended cookie is
    // the only change, and no second command may reach the device.
    EXPECT_TRUE(SentToDevice().empty());
}

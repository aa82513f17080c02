/*
 * Drives the web extension that relays browser requests to a device's own web pages, with a fake
 * hub and fake browser connections around it. A request enters through the bench, the extension
 * asks the hub for the device's configuration and the caller's level, and the resulting command is
 * recorded instead of sent. The device's side is played by monitor messages, whose bytes come back
 * through the hub and are collected under the connection's number. That number, 41 for the browser
 * used here, is the receive token that ties both directions together. The state between calls
 * lives in the session hung on the connection, so a request has to come before content can be
 * delivered, and sessions are released before the extension.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "Registry/IDeviceCommandSender.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"
#include "UserAreaWebExtension/DeviceInterfaceSessionContext.h"
#include "UserAreaWebExtension/DeviceInterfaceWebExtension.h"
#include "Utilities/UserAreaWebExtension/UserAreaContextDouble.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

// The one device the fake hub knows; the tests use 13 and 77 as devices it does not have or that
// were not asked.
const int DEVICE = 12;
// Comes back as the text "3" in the monitors chain of the commands, so this value and the L"3"
// literals must change together.
const int PASS_THROUGH_MONITOR = 3;
// The relay test searches the serialized commands for pieces of this text and of the next one. If
// either is changed, those searches must follow, or they would pass without checking anything.
const char COOKIE[] = "usid=5EC2E7C00C1E; sid=ADM1N";
const char AUTHORIZATION[] = "Basic YWxpY2U6c2VjcmV0";
// The header the relay is expected to add after the device's own headers. It carries its own line
// end, so expected answers append one more "\r\n" to close the header block.
const std::string CSP = "Content-Security-Policy: sandbox allow-forms allow-scripts\r\n";

// A browser's connection: the request's Range, Cookie and Authorization headers are fields.
class CBrowserContext : public CUserAreaContextDouble
{
public:
    explicit CBrowserContext(int id) : CUserAreaContextDouble(id) {}
    // Fills both outputs even when it returns false, so the result alone says whether the request
    // had a range. A count of 0 with a true result is a range without an end, as in "from byte
    // 5000000000 on".
    bool GetHTTPRange(unsigned long long& first, unsigned long long& count) override
    {
        first = m_ullFirst;
        count = m_ullCount;
        return m_bRange;
    }
    const char* GetCookies() override { return COOKIE; }
    const char* GetAuthorization() override { return AUTHORIZATION; }
    // Only recorded. True means that the reply is not finished when the request handler returns,
    // which is what a relayed request must leave behind.
    void SetReplyContinues(bool continues) override { m_bReplyContinues = continues; }

    bool m_bReplyContinues = false;
    bool m_bRange = false;
    unsigned long long m_ullFirst = 0;
    unsigned long long m_ullCount = 0;
};

// The hub: device 12 with two web interfaces ("main" for Active users, "setup" for
// administrators); the level each connection holds; what went to each connection.
class CPassThroughHub : public IDeviceCommandSender, public IDeviceInterfaceHub
{
public:
    // The order matters: URLs count interfaces from 1 while commands and sessions use the index
    // from 0, so "/12/1/" and "/12/main/" both mean index 0, and "/12/2/" and "/12/setup/" index
    // 1.
    CPassThroughHub()
    {
        m_cdcDevice.m_iDeviceID = DEVICE;
        m_cdcDevice.m_vWebInterfaces.resize(2);
        m_cdcDevice.m_vWebInterfaces[0].m_wsName = L"main";
        m_cdcDevice.m_vWebInterfaces[0].m_edalRequiredAccessLevel = EDAL_LEVEL_ACTIVE;
        m_cdcDevice.m_vWebInterfaces[1].m_wsName = L"setup";
        m_cdcDevice.m_vWebInterfaces[1].m_edalRequiredAccessLevel = EDAL_LEVEL_ADMINISTRATIVE;
    }

    // Counts without ever deleting, because the hub is a plain member of the bench and its
    // lifetime does not depend on references.
    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }
    // Keeps a copy, so a test can look at the command after the extension's call has returned. The
    // relay is expected to ask for an acknowledgement on every command.
    bool SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested) override
    {
        EXPECT_TRUE(ackRequested);
        m_vCommands.push_back(command);
        return true;
    }

    // On failure the caller's configuration is left untouched. The failure is also what makes an
    // interface name of an unknown device unresolvable, while an interface number can be parsed
    // without it.
    bool GetDeviceConfig(int device, CCaptureDeviceConfiguration& configuration) override
    {
        if (device != DEVICE || !m_bDeviceConnected)
            return false;
        configuration = m_cdcDevice;
        return true;
    }
    EConnectionAccess CheckConnectionAccess(int contextIndex, int device, EDeviceAccessLevel level) override
    {
        // A connection that has gone is reported before the level is looked at, so it gets neither
        // a command nor a challenge.
        if (m_setGone.count(contextIndex))
            return CA_GONE;
        EXPECT_EQ(DEVICE, device);
        // Relies on the access levels being declared in rising order; one level held counts for
        // all connections of the hub.
        return m_edalHeld >= level ? CA_SUFFICIENT : CA_INSUFFICIENT;
    }
    bool ScheduleUserAuthentication(int contextIndex) override
    {
        m_vChallenged.push_back(contextIndex);
        return true;
    }
    // Takes a piece whole or not at all: a refused send leaves nothing in the collected bytes,
    // which lets a test tell a refusal from a partial write.
    bool SendToConnection(int contextIndex, const void* data, int length) override
    {
        if (m_setGone.count(contextIndex) || m_bRefuseSends)
            return false;
        m_mapSent[contextIndex].append(static_cast<const char*>(data), size_t(length));
        return true;
    }
    void BeginRelayedAnswer(int contextIndex) override { m_vRelayed.push_back(contextIndex); }
    void EndOfAnswer(int contextIndex, bool endsConnection) override
    {
        m_vAnswered.push_back(contextIndex);
        // Takes the number of bytes sent so far, so a test can prove that the end was announced
        // after the last byte and not before it.
        m_vAnsweredAfter.push_back(m_mapSent[contextIndex].size());
        // Both ways of ending a connection land in the same list. A list holding 41 once therefore
        // also shows that the connection was not ended a second time.
        if (endsConnection)
            m_vEnded.push_back(contextIndex);
    }
    void EndConnection(int contextIndex) override { m_vEnded.push_back(contextIndex); }
    IXMLLogger* GetLogger() override { return &m_klLogger; }

    int m_iReferences = 0;
    bool m_bDeviceConnected = true;
    CCaptureDeviceConfiguration m_cdcDevice;
    EDeviceAccessLevel m_edalHeld = EDAL_LEVEL_ADMINISTRATIVE;
    std::set<int> m_setGone;
    bool m_bRefuseSends = false;
    std::vector<SCaptureDeviceCommand> m_vCommands;
    std::vector<int> m_vChallenged;
    std::map<int, std::string> m_mapSent;
    // Filled by EndConnection and by an EndOfAnswer that ends the connection; m_vAnswered is what
    // tells the two apart.
    std::vector<int> m_vEnded;
    std::vector<int> m_vAnswered;
    std::vector<int> m_vRelayed;
    // The bytes sent on the connection when its answer was said whole.
    std::vector<size_t> m_vAnsweredAfter;
    testsupport::CKeepingLogger m_klLogger{IBaseLogger::SEV_STATUS};
};

// Owns the hub, the extension and two connections, and wires them as the server would. A fresh
// bench gives a test empty records, so counts such as "one command" need no baseline.
class CPassThroughBench
{
public:
    CPassThroughBench() : m_pExtension(new AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension>())
    {
        // The bench holds this one reference until its destructor gives it back with Release;
        // nothing here deletes the extension directly.
        m_pExtension->AddRef();
        m_pExtension->SetMonitorIdentifier(PASS_THROUGH_MONITOR);
        // The same hub object serves as the command sender and as the source of configuration,
        // access and connections, so one place records all that the extension does.
        m_pExtension->SetMessagingProtocol(&m_hub);
        m_pExtension->SetDeviceInterfaceHub(&m_hub);
    }
    // The sessions go first, while the extension that made them still works, then its resources,
    // then the reference. The hub is a member and so outlives this body, which lets the extension
    // still call it while it shuts down.
    ~CPassThroughBench()
    {
        for (CBrowserContext* context : {&m_browser, &m_other})
        {
            // A test that released a session itself must have set the pointer to null, or the same
            // session would be released twice here.
            m_pExtension->ReleasePrivateData(context->m_pPrivateData);
            context->m_pPrivateData = nullptr;
        }
        m_pExtension->ReleaseResources();
        m_pExtension->Release();
    }

    // The result says whether the extension took the request; false lets the hub's routing go on.
    // Without a body the request is a HEAD.
    bool Get(const std::string& url, bool withBody = true) { return m_pExtension->Get(&m_browser, url.c_str(), withBody); }
    bool Post(const std::string& url, const std::string& body)
    {
        return m_pExtension->Post(&m_browser, url.c_str(), body.data(), static_cast<int>(body.size()));
    }
    // A "Web Content" message of the device with the piece attached.
    void Content(int device, int token, const std::string& piece)
    {
        SMonitorMessage message;
        message.m_emtType = SMonitorMessage::MT_WEB_CONTENT;
        message.m_iDeviceID = device;
        message.m_iReceiveToken = token;
        message.m_wsMonitorsChain = L"3";
        // The message only points at the bytes of the piece, which therefore must live until
        // HandleMonitorMessage returns. An empty piece gives a size of 0, the sign by which a
        // device ends its answer.
        message.m_pExtraData = const_cast<char*>(piece.data());
        message.m_iExtraDataSize = static_cast<int>(piece.size());
        m_pExtension->HandleMonitorMessage(message);
    }
    // Gives the collected bytes themselves, not a copy: a test may clear them, and asking for a
    // connection that got nothing creates an empty entry.
    std::string& Sent(int token) { return m_hub.m_mapSent[token]; }

    CPassThroughHub m_hub;
    CDeviceInterfaceWebExtension* m_pExtension;
    // The constructor's number is the receive token in commands and content messages, and the key
    // into the hub's records.
    CBrowserContext m_browser{41};
    CBrowserContext m_other{42};
};

// Turns the command into the XML text it travels as, so that a search covers the serialized
// message and not just the fields a test thinks of.
std::string CommandText(SCaptureDeviceCommand& command)
{
    std::string text;
    mu::CreateXMLMessageString(command, text);
    return text;
}

} // namespace

// A number is lowered by one without being compared with the device's interfaces: 2 gives index 1,
// and 0 gives -1, the same as no interface. A device number too large for an int stops at INT_MAX.
// A name needs the device's configuration, so "/13/setup/a" fails although "/99999999999/1/p"
// parses.
TEST(DeviceInterfaceWebExtension, ParsesTheDeviceTheInterfaceAndThePath)
{
    struct SParseCase
    {
        const char* m_szURL;
        bool m_bParsed;
        int m_iDevice;
        int m_iInterface;
        const char* m_szPath;
    } cases[] = {
        {"/DeviceInterface/12/1/index.html", true, 12, 0, "/index.html"},
        {"/DeviceInterface/12/2/", true, 12, 1, "/"},
        {"/DeviceInterface/12/setup/a/b?x=1", true, 12, 1, "/a/b?x=1"},
        {"/DeviceInterface/12/main//x?y=/z", true, 12, 0, "//x?y=/z"},
        // A name the device does not list, a name without a path, a name of an unknown device.
        {"/DeviceInterface/12/Setup/a", false, 0, -1, ""},
        {"/DeviceInterface/12/setup", false, 0, -1, ""},
        {"/DeviceInterface/13/setup/a", false, 0, -1, ""},
        // A number not followed by a path.
        {"/DeviceInterface/12/3", false, 0, -1, ""},
        {"/DeviceInterface/12/3x/a", false, 0, -1, ""},
        // Only the device: the path from the prefix's last "/" on, no interface.
        {"/DeviceInterface/12", true, 12, -1, "/12"},
        {"/DeviceInterface/12?a=1", true, 12, -1, "/12?a=1"},
        {"/DeviceInterface/", true, 0, -1, "/"},
        {"/DeviceInterface/0/1/p", true, 0, 0, "/p"},
        {"/DeviceInterface/99999999999/1/p", true, INT_MAX, 0, "/p"},
        {"/DeviceInterface/12/0/p", true, 12, -1, "/p"},
        // Another prefix.
        {"/deviceinterface/12/1/p", false, 0, -1, ""},
        {"/DeviceInterface12/1/p", false, 0, -1, ""},
        {"/DeviceInterfac", false, 0, -1, ""},
    };
    // One bench serves all rows, as parsing is given a URL and no connection.
    CPassThroughBench bench;
    for (const SParseCase& c : cases)
    {
        SCOPED_TRACE(c.m_szURL);
        int device = 0;
        int interfaceIndex = -1;
        std::string path;
        EXPECT_EQ(c.m_bParsed, bench.m_pExtension->ParseRequestObject(c.m_szURL, device, interfaceIndex, path));
        // For a refused URL only the result is part of the contract; the outputs are not compared,
        // and the other columns of such a row are fillers.
        if (!c.m_bParsed)
            continue;
        EXPECT_EQ(c.m_iDevice, device);
        EXPECT_EQ(c.m_iInterface, interfaceIndex);
        EXPECT_EQ(c.m_szPath, path);
    }
}

// The requests that become commands, and what each command carries: the path with its query,
// the body of a POST, HEAD as no data, the Range header. Never the browser's cookies or
// credentials.
TEST(DeviceInterfaceWebExtension, RelaysRequestsAsDeviceCommands)
{
    // The last three columns are compared for GET and HEAD only. In the "Post" row the two UTF-8
    // bytes C3 BC of the body must arrive as the single wide character 00FC.
    struct SRelayCase
    {
        const char* m_szName;
        bool m_bPost;
        bool m_bWithBody;
        const char* m_szURL;
        std::string m_sBody;
        bool m_bRange;
        unsigned long long m_ullFirst;
        unsigned long long m_ullCount;
        SCaptureDeviceCommand::ECommandType m_ectType;
        int m_iIndex;
        const wchar_t* m_wszName;
        const wchar_t* m_wszText;
        bool m_bSendData;
        long long m_llPosition;
        long long m_llSize;
    } cases[] = {
        {"Get", false, true, "/DeviceInterface/12/1/index.html?tab=2", "", false, 0, 0,
         SCaptureDeviceCommand::CT_WEB_SERVICE_GET, 0, L"/index.html?tab=2", L"", true, 0, 0},
        {"Head", false, false, "/DeviceInterface/12/setup/status", "", false, 0, 0,
         SCaptureDeviceCommand::CT_WEB_SERVICE_GET, 1, L"/status", L"", false, 0, 0},
        {"Range", false, true, "/DeviceInterface/12/1/video.mp4", "", true, 100, 100,
         SCaptureDeviceCommand::CT_WEB_SERVICE_GET, 0, L"/video.mp4", L"", true, 100, 100},
        {"OpenRange", false, true, "/DeviceInterface/12/1/video.mp4", "", true, 5000000000ULL, 0,
         SCaptureDeviceCommand::CT_WEB_SERVICE_GET, 0, L"/video.mp4", L"", true, 5000000000LL, 0},
        {"Post", true, true, "/DeviceInterface/12/2/save?now=1", "name=Gate&label=\xC3\xBC", false, 0, 0,
         SCaptureDeviceCommand::CT_WEB_SERVICE_POST, 1, L"/save?now=1", L"name=Gate&label=\u00FC", false, 0, 0},
        {"EmptyPost", true, true, "/DeviceInterface/12/main/reboot", "", false, 0, 0,
         SCaptureDeviceCommand::CT_WEB_SERVICE_POST, 0, L"/reboot", L"", false, 0, 0},
    };
    for (const SRelayCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CPassThroughBench bench;
        // The range has to be in place before the request, since the extension reads it while it
        // builds the command.
        bench.m_browser.m_bRange = c.m_bRange;
        bench.m_browser.m_ullFirst = c.m_ullFirst;
        bench.m_browser.m_ullCount = c.m_ullCount;
        bool handled = c.m_bPost ? bench.Post(c.m_szURL, c.m_sBody) : bench.Get(c.m_szURL, c.m_bWithBody);
        EXPECT_TRUE(handled);
        // No HTTP answer yet: the device writes it, and the connection waits for it.
        EXPECT_EQ("", bench.m_browser.Take());
        EXPECT_TRUE(bench.m_browser.m_bReplyContinues);
        // Stops the test when the count differs, because the next line takes the first element.
        ASSERT_EQ(1u, bench.m_hub.m_vCommands.size());
        SCaptureDeviceCommand& command = bench.m_hub.m_vCommands[0];
        EXPECT_EQ(c.m_ectType, command.m_ectType);
        EXPECT_EQ(DEVICE, command.m_iDeviceID);
        EXPECT_EQ(c.m_iIndex, command.m_iIndex);
        // The device returns this token with its pieces, and by it they find their way back to
        // this connection.
        EXPECT_EQ(41, command.m_iReceiveToken);
        EXPECT_EQ(L"3", command.m_wsMonitorsChain);
        EXPECT_EQ(std::wstring(c.m_wszName), command.m_wsName);
        EXPECT_EQ(std::wstring(c.m_wszText), command.m_wsText);
        // A POST carries its body in m_wsText; the fields below describe which part of a resource
        // a GET wants. A range of 100 bytes from 100 on becomes position 100 and size 100, an open
        // one size 0.
        if (!c.m_bPost)
        {
            EXPECT_EQ(c.m_bSendData, command.m_bSendData);
            EXPECT_EQ(c.m_llPosition, command.m_llPosition);
            EXPECT_EQ(c.m_llSize, command.m_llSize);
        }
        std::string text = CommandText(command);
        EXPECT_EQ(std::string::npos, text.find("5EC2E7C00C1E")) << text;
        EXPECT_EQ(std::string::npos, text.find("ADM1N")) << text;
        EXPECT_EQ(std::string::npos, text.find("YWxpY2U6c2VjcmV0")) << text;
        // The request has left a session on the connection. Later pieces are checked against the
        // device kept here, and later commands go to the interface kept here.
        auto* session = static_cast<CDeviceInterfaceSessionContext*>(bench.m_browser.m_pPrivateData);
        ASSERT_NE(nullptr, session);
        EXPECT_EQ(DEVICE, session->m_iDeviceID);
        EXPECT_EQ(c.m_iIndex, session->m_iInterfaceIndex);
    }
}

// The requests that send nothing: not ours (the hub's routing goes on), the fixed 404, the
// challenge, the refused body.
TEST(DeviceInterfaceWebExtension, AnswersOrPassesOnWhatItDoesNotRelay)
{
    const std::string notFound(CDeviceInterfaceWebExtension::NOT_FOUND_ANSWER);
    // Pins the length of the fixed answer, so an accidental change to its text is noticed here
    // before the rows compare against it.
    ASSERT_EQ(132u, notFound.size());
    // Three outcomes are told apart: not handled, so other handlers may try; handled with an
    // answer written at once; and handled by a challenge for a higher level. Interface number 3
    // becomes index 2, past the two the device has, and 0 becomes -1; both get the 404, as the URL
    // itself was understood.
    struct SOtherCase
    {
        const char* m_szName;
        bool m_bPost;
        const char* m_szURL;
        std::string m_sBody;
        EDeviceAccessLevel m_edalHeld;
        bool m_bGone;
        bool m_bHasSlot;
        bool m_bHandled;
        std::string m_sWritten;
        bool m_bChallenged;
    } cases[] = {
        {"OtherPrefix", false, "/user/index.html", "", EDAL_LEVEL_ADMINISTRATIVE, false, true, false, "", false},
        {"UnknownName", false, "/DeviceInterface/12/nosuch/a", "", EDAL_LEVEL_ADMINISTRATIVE, false, true, false, "",
         false},
        {"NoPathAfterNumber", false, "/DeviceInterface/12/3", "", EDAL_LEVEL_ADMINISTRATIVE, false, true, false, "",
         false},
        {"DeviceZero", false, "/DeviceInterface/0/1/p", "", EDAL_LEVEL_ADMINISTRATIVE, false, true, false, "", false},
        {"NoSlot", false, "/DeviceInterface/12/1/p", "", EDAL_LEVEL_ADMINISTRATIVE, false, false, false, "", false},
        {"ConnectionGone", false, "/DeviceInterface/12/1/p", "", EDAL_LEVEL_ADMINISTRATIVE, true, true, false, "",
         false},
        {"UnknownDevice", false, "/DeviceInterface/13/1/p", "", EDAL_LEVEL_ADMINISTRATIVE, false, true, true,
         notFound, false},
        {"DeviceOnly", false, "/DeviceInterface/12", "", EDAL_LEVEL_ADMINISTRATIVE, false, true, true, notFound,
         false},
        {"InterfaceOutOfRange", false, "/DeviceInterface/12/3/p", "", EDAL_LEVEL_ADMINISTRATIVE, false, true, true,
         notFound, false},
        {"InterfaceZero", true, "/DeviceInterface/12/0/p", "a=1", EDAL_LEVEL_ADMINISTRATIVE, false, true, true,
         notFound, false},
        {"LevelTooLow", false, "/DeviceInterface/12/setup/p", "", EDAL_LEVEL_ADVANCED, false, true, true, "", true},
        {"PostLevelTooLow", true, "/DeviceInterface/12/1/p", "a=1", EDAL_LEVEL_PASSIVE, false, true, true, "", true},
        {"BodyNotUTF8", true, "/DeviceInterface/12/1/p", "a=\xFF\xFE", EDAL_LEVEL_ADMINISTRATIVE, false, true, true,
         "HTTP/1.1 400 Bad Request", false},
        {"BodyWithNul", true, "/DeviceInterface/12/1/p", std::string("a\0b", 3), EDAL_LEVEL_ADMINISTRATIVE, false,
         true, true, "HTTP/1.1 400 Bad Request", false},
        {"PathNotUTF8", false, "/DeviceInterface/12/1/\xC3(", "", EDAL_LEVEL_ADMINISTRATIVE, false, true, true,
         "HTTP/1.1 400 Bad Request", false},
    };
    for (const SOtherCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CPassThroughBench bench;
        // "setup" needs the administrative level, so ADVANCED is too low for it, and PASSIVE is
        // too low for "main", which needs ACTIVE.
        bench.m_hub.m_edalHeld = c.m_edalHeld;
        bench.m_browser.m_bHasSlot = c.m_bHasSlot;
        // Makes the hub answer CA_GONE for the browser, which must lead to an unhandled request
        // and not to a challenge.
        if (c.m_bGone)
            bench.m_hub.m_setGone.insert(41);
        bool handled = c.m_bPost ? bench.Post(c.m_szURL, c.m_sBody) : bench.Get(c.m_szURL);
        EXPECT_EQ(c.m_bHandled, handled);
        std::string written = bench.m_browser.Take();
        // The 404 is compared whole because it is a constant. The 400 rows give just the status
        // line, so the rest of that answer may change freely.
        if (c.m_sWritten == notFound)
            EXPECT_EQ(notFound, written);
        else
            EXPECT_EQ(0u, written.compare(0, c.m_sWritten.size(), c.m_sWritten)) << written;
        // Comparing whole lists checks both who was challenged and that it happened once.
        EXPECT_EQ(c.m_bChallenged ? std::vector<int>{41} : std::vector<int>{}, bench.m_hub.m_vChallenged);
        EXPECT_TRUE(bench.m_hub.m_vCommands.empty());
        // Nothing is coming from a device, so the connection must not be left waiting for the rest
        // of a reply.
        EXPECT_FALSE(bench.m_browser.m_bReplyContinues);
    }
}

// The device's pieces reach the browser through the filter, in order; the next piece is asked
// for each time the connection has drained.
TEST(DeviceInterfaceWebExtension, PassesTheDeviceAnswerOnAndAsksForMore)
{
    CPassThroughBench bench;
    // Nothing relayed yet: no continuation, content dropped.
    bench.m_pExtension->ContinueWriteReliableBuffer(&bench.m_browser);
    bench.Content(DEVICE, 41, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(bench.m_hub.m_vCommands.empty());
    EXPECT_EQ("", bench.Sent(41));

    // Adds the first command, the GET for interface index 1; the continuations below are counted
    // from there.
    ASSERT_TRUE(bench.Get("/DeviceInterface/12/2/page"));
    // A piece that ends inside the header block is held back, and the next one asked for at
    // once: nothing written means no drained output to ask for it.
    bench.Content(DEVICE, 41, "HTTP/1.1 200 OK\r\nSet-Cookie: device=1\r\nContent-Len");
    EXPECT_EQ("", bench.Sent(41));
    // The GET and one continuation. Without the immediate one the exchange would stand still,
    // since a connection that was given no bytes never reports a drain.
    ASSERT_EQ(2u, bench.m_hub.m_vCommands.size());
    // Completes the header name split between the two pieces, "Content-Len" and "gth: 11". Five of
    // the eleven body bytes go out with the headers, so this time the drain has to ask and no
    // command is added yet.
    bench.Content(DEVICE, 41, "gth: 11\r\n\r\n01234");
    ASSERT_EQ(2u, bench.m_hub.m_vCommands.size());
    EXPECT_TRUE(bench.m_hub.m_vAnswered.empty());
    // Written output asks for the next piece when it has drained.
    bench.m_pExtension->ContinueWriteReliableBuffer(&bench.m_browser);
    ASSERT_EQ(3u, bench.m_hub.m_vCommands.size());
    // Both continuations, the immediate one and the one after the drain, must name the device,
    // interface and token of the original request.
    for (size_t i : {1u, 2u})
    {
        SCaptureDeviceCommand& next = bench.m_hub.m_vCommands[i];
        EXPECT_EQ(SCaptureDeviceCommand::CT_WEB_SERVICE_CONTINUE, next.m_ectType);
        EXPECT_EQ(DEVICE, next.m_iDeviceID);
        EXPECT_EQ(1, next.m_iIndex);
        EXPECT_EQ(41, next.m_iReceiveToken);
        EXPECT_EQ(L"3", next.m_wsMonitorsChain);
    }
    // The text form of a piece, as a device without binary blocks sends it.
    SMonitorMessage text;
    text.m_emtType = SMonitorMessage::MT_WEB_CONTENT;
    text.m_iDeviceID = DEVICE;
    text.m_iReceiveToken = 41;
    // Five characters but six bytes, as 00E9 becomes C3 A9 in UTF-8. With the five bytes already
    // sent that makes the promised 11; counting characters would leave the answer one short.
    text.m_wsText = L"5678\u00E9";
    bench.m_pExtension->HandleMonitorMessage(text);
    // The device's Set-Cookie is gone and the sandbox policy stands last among the headers.
    // Neither the split header nor the two forms of a piece leave a trace in the output.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n" + CSP + "\r\n012345678\xC3\xA9", bench.Sent(41));
    // The eleventh byte ended the answer.
    EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vAnswered);

    // Another connection of the same browser has asked nothing: its token gets nothing.
    bench.Content(DEVICE, 42, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ("", bench.Sent(42));

    // A new request on the connection starts a new answer.
    ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/next"));
    // A 304 has no body, so the header block alone is the whole answer. Its cookie is removed as
    // well, which shows that the filter starts afresh with the new request.
    bench.Content(DEVICE, 41, "HTTP/1.1 304 Not Modified\r\nSet-Cookie: x=2\r\n\r\n");
    // The first answer is still in the collected bytes, so the comparison starts where the second
    // one begins.
    EXPECT_EQ("HTTP/1.1 304 Not Modified\r\n" + CSP + "\r\n", bench.Sent(41).substr(bench.Sent(41).find("HTTP/1.1 304")));
}

// A refused request on a connection that carries an answer (the next person behind a proxy,
// without the level of the device's setup pages) turns nothing of that answer to the interface
// it was refused: the next pieces are still asked of the interface the answer comes from.
TEST(DeviceInterfaceWebExtension, ARefusedRequestLeavesTheAnswerWithItsInterface)
{
    CPassThroughBench bench;
    bench.m_hub.m_edalHeld = EDAL_LEVEL_ACTIVE;
    ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
    // Five of twenty bytes: the answer stays open, and the session still has something to ask for
    // when the refused request arrives.
    bench.Content(DEVICE, 41, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234");
    bench.m_hub.m_edalHeld = EDAL_LEVEL_FORBIDDEN;
    // True because the challenge counts as handling the request, not because anything was relayed.
    ASSERT_TRUE(bench.Get("/DeviceInterface/12/2/setup"));
    EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vChallenged);
    // Taken after the refusal, so the check below sees just the continuation, however many
    // commands came before.
    const size_t before = bench.m_hub.m_vCommands.size();
    bench.m_pExtension->ContinueWriteReliableBuffer(&bench.m_browser);
    ASSERT_EQ(before + 1, bench.m_hub.m_vCommands.size());
    const SCaptureDeviceCommand& next = bench.m_hub.m_vCommands.back();
    EXPECT_EQ(SCaptureDeviceCommand::CT_WEB_SERVICE_CONTINUE, next.m_ectType);
    // Index 1 here would mean that the refused request had overwritten the session before its
    // level was checked.
    EXPECT_EQ(0, next.m_iIndex) << "the setup interface was refused";
}

// Pieces from a device the request did not go to, or for a connection that has gone, go
// nowhere.
TEST(DeviceInterfaceWebExtension, DropsContentNobodyAskedFor)
{
    CPassThroughBench bench;
    ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
    // The token fits but the device does not: the request went to 12. A token alone must not let
    // another device write into this connection.
    bench.Content(77, 41, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil");
    EXPECT_EQ("", bench.Sent(41));
    // The mismatch leaves one record in the log, and the session is not harmed by it, as the real
    // device's answer below still passes.
    EXPECT_EQ(1, bench.m_hub.m_klLogger.Size());
    bench.Content(DEVICE, 41, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + CSP + "\r\nok", bench.Sent(41));

    // The browser went away: its session is released, later pieces are dropped.
    bench.m_pExtension->ReleasePrivateData(bench.m_browser.m_pPrivateData);
    bench.m_browser.m_pPrivateData = nullptr;
    // Empties what the first answer left, so any byte found afterwards can only come from the late
    // piece.
    bench.Sent(41).clear();
    bench.Content(DEVICE, 41, "more");
    EXPECT_EQ("", bench.Sent(41));
    // Dropping content is silent towards the connection; neither the wrong device nor the late
    // piece may end it.
    EXPECT_TRUE(bench.m_hub.m_vEnded.empty());
}

// An answer the filter refuses becomes a 502 and the end of the connection, once; the device
// is asked for nothing more. A piece the connection does not take ends it too.
TEST(DeviceInterfaceWebExtension, EndsTheConnectionOnABrokenAnswer)
{
    {
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
        // The start of the answer already has 25 characters, so with the filler the block exceeds
        // the limit by 25 and still has no blank line. It has to be refused then, not held back in
        // wait for more.
        std::string huge = "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(CDeviceAnswerFilter::MAX_HEADER_BLOCK, 'f');
        bench.Content(DEVICE, 41, huge);
        // Would complete the header block if the filter were still collecting. It must be dropped,
        // which the single entry in the list of ended connections confirms.
        bench.Content(DEVICE, 41, "\r\n\r\nbody");
        EXPECT_EQ(0u, bench.Sent(41).find("HTTP/1.1 502 Bad Gateway\r\n")) << bench.Sent(41);
        // None of the held back header block may reach the browser, or the 502 would be mixed with
        // the device's answer.
        EXPECT_EQ(std::string::npos, bench.Sent(41).find("X-Fill"));
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vEnded);
        size_t commands = bench.m_hub.m_vCommands.size();
        bench.m_pExtension->ContinueWriteReliableBuffer(&bench.m_browser);
        EXPECT_EQ(commands, bench.m_hub.m_vCommands.size());
        bool logged = false;
        // Looks through all records instead of the last one, so other log entries around the
        // refusal do not matter.
        for (const testsupport::SLogRecord& record : bench.m_hub.m_klLogger.Records())
            logged = logged || record.m_wsXML.find(L"header block too large") != std::wstring::npos;
        EXPECT_TRUE(logged);
    }
    {
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
        // Does not begin with a status line, so it is refused at the first piece and nothing of it
        // is held back.
        bench.Content(DEVICE, 41, "<html>not an answer</html>");
        EXPECT_EQ(0u, bench.Sent(41).find("HTTP/1.1 502 Bad Gateway\r\n")) << bench.Sent(41);
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vEnded);
    }
    {
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
        // From here on the connection takes no bytes, so not even a 502 could be delivered; ending
        // the connection is all that is left.
        bench.m_hub.m_bRefuseSends = true;
        bench.Content(DEVICE, 41, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nfirst");
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vEnded);
        bench.m_hub.m_bRefuseSends = false;
        // Sends work again and these three bytes would fill the length of 8, yet they are dropped:
        // after a lost piece the browser would get a body with a hole in it.
        bench.Content(DEVICE, 41, "two");
        EXPECT_EQ("", bench.Sent(41));
    }
}

// The relay tells the connection where the answer ends, once its last byte has gone: at the
// length, or, for an answer without one, when the device ends it (a piece without bytes) or
// leaves, and then the connection ends. After the end nothing is asked of the device and what
// it still sends is dropped; a protocol switch nobody asked for becomes a 502.
TEST(DeviceInterfaceWebExtension, TellsTheConnectionWhereTheRelayedAnswerEnds)
{
    // Neither a length nor another sign of where the body stops, so the end of the connection is
    // what tells the browser that it has everything.
    const std::string noLength = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nsome";
    {
        SCOPED_TRACE("a length");
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
        // The connection is told at the request itself, before the device has sent a byte.
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vRelayed);
        bench.Content(DEVICE, 41, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
        EXPECT_TRUE(bench.m_hub.m_vAnswered.empty());
        bench.Content(DEVICE, 41, "cd");
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vAnswered);
        // The size noted at the end equals all that was sent, so "cd" went out before the end was
        // announced.
        EXPECT_EQ(std::vector<size_t>{bench.Sent(41).size()}, bench.m_hub.m_vAnsweredAfter);
        // With a length the browser can see the end by itself, so the connection stays open for
        // the next request.
        EXPECT_TRUE(bench.m_hub.m_vEnded.empty());
        const size_t commands = bench.m_hub.m_vCommands.size();
        bench.m_pExtension->ContinueWriteReliableBuffer(&bench.m_browser);
        EXPECT_EQ(commands, bench.m_hub.m_vCommands.size());
        const std::string sent = bench.Sent(41);
        // A complete answer, but no request is open for it. Passing it on would make the browser
        // take it for the answer to its next request.
        bench.Content(DEVICE, 41, "HTTP/1.1 200 OK\r\n\r\nlate");
        EXPECT_EQ(sent, bench.Sent(41));
        EXPECT_TRUE(bench.m_hub.m_vEnded.empty());
    }
    {
        SCOPED_TRACE("until the device ends it");
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
        bench.Content(DEVICE, 41, noLength);
        bench.m_pExtension->ContinueWriteReliableBuffer(&bench.m_browser);
        EXPECT_EQ(SCaptureDeviceCommand::CT_WEB_SERVICE_CONTINUE, bench.m_hub.m_vCommands.back().m_ectType);
        bench.Content(DEVICE, 41, " more");
        EXPECT_TRUE(bench.m_hub.m_vAnswered.empty());
        // The piece without bytes. The answer counts as whole, and the connection ends with it
        // because no length was given.
        bench.Content(DEVICE, 41, "");
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vAnswered);
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vEnded);
        // The status line has long been sent, so a 502 now would land in the middle of the body.
        EXPECT_EQ(std::string::npos, bench.Sent(41).find("502"));
        const size_t commands = bench.m_hub.m_vCommands.size();
        bench.m_pExtension->ContinueWriteReliableBuffer(&bench.m_browser);
        EXPECT_EQ(commands, bench.m_hub.m_vCommands.size());
    }
    {
        SCOPED_TRACE("until the device leaves");
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
        bench.Content(DEVICE, 41, noLength);
        // The message names a device and no token, so the extension itself has to find the
        // sessions waiting for that device.
        SMonitorMessage gone;
        gone.m_emtType = SMonitorMessage::MT_DEVICE_DISCONNECTION;
        gone.m_iDeviceID = DEVICE;
        bench.m_pExtension->HandleMonitorMessage(gone);
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vAnswered);
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vEnded);
    }
    {
        SCOPED_TRACE("the device leaves before it answered");
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
        SMonitorMessage gone;
        gone.m_emtType = SMonitorMessage::MT_DEVICE_DISCONNECTION;
        gone.m_iDeviceID = DEVICE;
        bench.m_pExtension->HandleMonitorMessage(gone);
        // Nothing has been sent yet, so the browser can still be given a proper error instead of
        // an empty connection.
        EXPECT_EQ(0u, bench.Sent(41).find("HTTP/1.1 502 Bad Gateway\r\n")) << bench.Sent(41);
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vEnded);
        // The 502 is the relay's own, so no end of a relayed answer is announced; the connection
        // is simply ended.
        EXPECT_TRUE(bench.m_hub.m_vAnswered.empty());
    }
    {
        SCOPED_TRACE("the device leaves before it answered a HEAD");
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page", false));
        SMonitorMessage gone;
        gone.m_emtType = SMonitorMessage::MT_DEVICE_DISCONNECTION;
        gone.m_iDeviceID = DEVICE;
        bench.m_pExtension->HandleMonitorMessage(gone);
        EXPECT_EQ(0u, bench.Sent(41).find("HTTP/1.1 502 Bad Gateway\r\n")) << bench.Sent(41);
        // The first blank line is also the end of the bytes: the answer to a HEAD has headers and
        // no body, and that holds for the relay's own 502 too.
        EXPECT_EQ(bench.Sent(41).size(), bench.Sent(41).find("\r\n\r\n") + 4) << bench.Sent(41);
    }
    {
        SCOPED_TRACE("a length the device does not keep");
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
        bench.Content(DEVICE, 41, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab");
        // The device ends its answer after 2 of 9 bytes. The connection is cut without the answer
        // being called whole, so the browser can tell that the body is incomplete.
        bench.Content(DEVICE, 41, "");
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vEnded);
        EXPECT_TRUE(bench.m_hub.m_vAnswered.empty());
    }
    {
        SCOPED_TRACE("a protocol switch");
        CPassThroughBench bench;
        ASSERT_TRUE(bench.Get("/DeviceInterface/12/1/page"));
        // A switch would turn the connection into a raw channel that the filter no longer
        // understands, so nothing of this answer goes out, not even its status line.
        bench.Content(DEVICE, 41, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
        EXPECT_EQ(0u, bench.Sent(41).find("HTTP/1.1 502 Bad Gateway\r\n")) << bench.Sent(41);
        EXPECT_EQ(std::string::npos, bench.Sent(41).find("101"));
        EXPECT_EQ(std::vector<int>{41}, bench.m_hub.m_vEnded);
    }
}

// The HTTP command endpoints over memory connections: the commands that PTZ, port value, SMS
// and recording requests send a device, with their fields; the refusals (parameters, level,
// GET without the session token, POST from another site, device offline) that send nothing;
// and the recording answers that tell what really happened.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/EasyXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileTestSupport.h"
#include "Support/BasicCredentials.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MediaRecorderStatus.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;
typedef SCaptureDeviceCommand SCDC;

const int DEVICE = 5;
const int OFFLINE_DEVICE = 9;
// The device's own recorder records its camera 1 under this identifier.
const int DEVICE_RECORDING = 44;

std::string DeviceRecords()
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_iNumVideoChannels = 3;
    configuration.m_iNumAudioChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_vVideoChannels.resize(3);
    status.m_vVideoChannels[0].m_bEnabled = true;
    status.m_vVideoChannels[1].m_bEnabled = true;
    status.m_vVideoChannels[2].m_bEnabled = false;
    status.m_vAudioChannels.resize(1);
    status.m_vAudioChannels[0].m_bEnabled = true;
    SMediaRecorderStatus::SRecordingProperties own;
    own.m_iRecordingID = DEVICE_RECORDING;
    own.m_iDeviceID = DEVICE;
    own.m_iVideoChannel = 1;
    own.m_iAudioChannel = -1;
    own.m_bManual = true;
    status.m_mrsRecordingStatus.m_vRecordings.push_back(own);
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(configuration, configText);
    mu::CreateXMLMessageString(status, statusText);
    return configText + statusText;
}

// The device commands in what the device's connection was sent.
std::vector<SCaptureDeviceCommand> Commands(const std::string& sent)
{
    std::vector<SCaptureDeviceCommand> commands;
    const std::string open = "<vuz:Message";
    const std::string close = "</vuz:Message>";
    for (size_t at = sent.find(open); at != std::string::npos; at = sent.find(open, at + 1))
    {
        size_t end = sent.find(close, at);
        if (end == std::string::npos)
            break;
        std::string text = sent.substr(at, end + close.size() - at);
        CEasyXML document;
        CEasyXMLNode element =
            document.LoadFromText(text.data(), static_cast<int>(text.size())).GetChildByName(L"vuz:CaptureDeviceCommand");
        if (!element.IsValid())
            continue;
        SCaptureDeviceCommand command;
        command.FromXML(element);
        commands.push_back(command);
    }
    return commands;
}

std::string StatusLine(const std::string& answer)
{
    return answer.substr(0, answer.find("\r\n"));
}

std::string Body(const std::string& answer)
{
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

class CommandEndpoints : public ::testing::Test
{
protected:
    CommandEndpoints() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_device(m_hub.Get(), &m_logger) {}

    void SetUp() override
    {
        m_hub->GetLocalRecorderConfigPtr()->SetRootDir(m_folder.WPath());
        ASSERT_TRUE(m_device.Feed(DeviceRecords()));
        ASSERT_TRUE(m_hub->HasDevice(DEVICE));
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(false);
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"operator", L"pw", true);
        tables->SetUserEntry(1, L"viewer", L"pw", true);
        tables->SetNumUserDeviceAccessPermissionEntries(3);
        tables->SetUserDeviceAccessPermissionEntry(0, L"operator", DEVICE, EDAL_LEVEL_ACTIVE);
        tables->SetUserDeviceAccessPermissionEntry(1, L"operator", OFFLINE_DEVICE, EDAL_LEVEL_ACTIVE);
        tables->SetUserDeviceAccessPermissionEntry(2, L"viewer", DEVICE, EDAL_LEVEL_PASSIVE);
        m_device.Connection()->TakeSent();
    }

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
        harness->Connection()->TakeSent();
        return harness;
    }

    std::string AuthorizationOf(const CContextHarness& browser)
    {
        auto found = m_mAuthorization.find(&browser);
        return found == m_mAuthorization.end() ? std::string() : found->second;
    }

    std::string Get(CContextHarness& browser, const std::string& target, const char* method = "GET")
    {
        browser.Connection()->TakeSent();
        EXPECT_TRUE(browser.Feed(std::string(method) + " " + target + " HTTP/1.1\r\nHost: vuz.test\r\n" + AuthorizationOf(browser) + "\r\n"));
        return browser.Connection()->TakeSent();
    }

    std::string Post(CContextHarness& browser, const std::string& target, const std::string& body,
                     const std::string& headers = "")
    {
        browser.Connection()->TakeSent();
        EXPECT_TRUE(browser.Feed("POST " + target + " HTTP/1.1\r\nhost: vuz.test\r\n" + AuthorizationOf(browser) + headers +
                                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
        return browser.Connection()->TakeSent();
    }

    std::vector<SCaptureDeviceCommand> SentToDevice() { return Commands(m_device.Connection()->TakeSent()); }

    bool Logged(const std::string& text) { return m_logger.Has(text) || m_logger.Has(std::wstring(text.begin(), text.end())); }

    testsupport::CKeepingLogger m_logger;
    filetest::CScratchFolder m_folder;
    CHubHolder m_hub;
    CContextHarness m_device;
    std::map<const CContextHarness*, std::string> m_mAuthorization;
};

} // namespace

// Each request becomes its one command with the fields it names, the monitors chain "0", in
// the operation's letter case as given ("MOVE").
TEST_F(CommandEndpoints, RequestsBecomeTheirCommands)
{
    auto operatorBrowser = Browser(L"operator");
    struct SCase
    {
        const char* m_szTarget;
        const char* m_szBody;
        SCDC::ECommandType m_ectType;
        int m_iIndex, m_iAngle, m_iSpeed, m_iTime, m_iValue;
        SCDC::EZoomDirection m_ezdDirection;
        const wchar_t* m_wszPhone;
        const wchar_t* m_wszText;
    };
    const SCase cases[] = {
        {"/commands/ptz", "device_id=5&index=1&operation=MOVE&angle=90&speed=30&time=500", SCDC::CT_MOVE_CAMERA, 1, 90,
         30, 500, 0, SCDC::ZD_NONE, L"", L""},
        {"/Commands/PTZ", "device_id=5&index=0&operation=zoom&direction=in&time=250", SCDC::CT_ZOOM_CAMERA, 0, 0, 0,
         250, 0, SCDC::ZD_IN, L"", L""},
        {"/commands/ptz", "device_id=5&index=2&operation=Zoom&direction=out&time=%231F4", SCDC::CT_ZOOM_CAMERA, 2, 0,
         0, 500, 0, SCDC::ZD_OUT, L"", L""},
        {"/command/setportvalue", "device_id=5&index=0&value=1", SCDC::CT_SET_PORT_VALUE, 0, 0, 0, 0, 1, SCDC::ZD_NONE,
         L"", L""},
        {"/command/SetPortValue", "device_id=5&index=3&value=0", SCDC::CT_SET_PORT_VALUE, 3, 0, 0, 0, 0,
         SCDC::ZD_NONE, L"", L""},
        {"/command/sms", "device_id=5&phone_number=%2B3612345&message=Gate%20%C3%A9%20open", SCDC::CT_SEND_SMS, -1, 0,
         0, 0, 0, SCDC::ZD_NONE, L"+3612345", L"Gate \u00e9 open"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_szTarget) + " " + c.m_szBody);
        std::string answer = Post(*operatorBrowser, c.m_szTarget, c.m_szBody);
        EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(answer)) << answer;
        EXPECT_EQ("OK\r\n", Body(answer));
        std::vector<SCaptureDeviceCommand> commands = SentToDevice();
        ASSERT_EQ(1u, commands.size());
        const SCaptureDeviceCommand& command = commands[0];
        EXPECT_EQ(c.m_ectType, command.m_ectType);
        EXPECT_EQ(DEVICE, command.m_iDeviceID);
        EXPECT_EQ(L"0", command.m_wsMonitorsChain);
        if (c.m_ectType != SCDC::CT_SEND_SMS)
        {
            EXPECT_EQ(c.m_iIndex, command.m_iIndex);
        }
        if (c.m_ectType == SCDC::CT_MOVE_CAMERA)
        {
            EXPECT_EQ(c.m_iAngle, command.m_iAngle);
            EXPECT_EQ(c.m_iSpeed, command.m_iCameraSpeed);
        }
        if (c.m_ectType == SCDC::CT_MOVE_CAMERA || c.m_ectType == SCDC::CT_ZOOM_CAMERA)
        {
            EXPECT_EQ(c.m_iTime, command.m_iTimeInMilliseconds);
        }
        if (c.m_ectType == SCDC::CT_ZOOM_CAMERA)
        {
            EXPECT_EQ(c.m_ezdDirection, command.m_ezdZoomDirection);
        }
        if (c.m_ectType == SCDC::CT_SET_PORT_VALUE)
        {
            EXPECT_EQ(c.m_iValue, command.m_iValue);
        }
        EXPECT_EQ(std::wstring(c.m_wszPhone), command.m_wsPhoneNumber);
        EXPECT_EQ(std::wstring(c.m_wszText), command.m_wsText);
    }
}

// Bad parameters: 400 "Bad Request" and nothing reaches the device, whether the asker may
// control the device or not when the device or index is wrong.
TEST_F(CommandEndpoints, BadParametersAreRefusedAndSendNothing)
{
    auto operatorBrowser = Browser(L"operator");
    const char* const cases[][2] = {
        {"/command/setportvalue", "device_id=5&index=0&value=2"},
        {"/command/setportvalue", "device_id=5&index=0"},
        {"/command/setportvalue", "device_id=5&value=1"},
        {"/command/setportvalue", "device_id=0&index=0&value=1"},
        {"/commands/ptz", "device_id=5&index=0&operation=zoom&direction=IN&time=100"},
        {"/commands/ptz", "device_id=5&index=0&operation=zoom&direction=in"},
        {"/commands/ptz", "device_id=5&index=0&operation=zoom&time=100"},
        {"/commands/ptz", "device_id=5&index=0&operation=move&angle=10&time=100"},
        {"/commands/ptz", "device_id=5&index=0&operation=move&speed=10&time=100"},
        {"/commands/ptz", "device_id=5&index=0&operation=move&angle=10&speed=10&time=0"},
        {"/commands/ptz", "device_id=5&index=0&operation=tilt&angle=10&speed=10&time=100"},
        {"/commands/ptz", "device_id=5&operation=move&angle=10&speed=10&time=100"},
        {"/command/sms", "device_id=5&phone_number=123&message="},
        {"/command/sms", "device_id=5&message=hello"},
        {"/command/sms", "device_id=5&phone_number=123&message=%FF%FEbad"},
        {"/command/record", "device_id=5&target=server&action=start"},
        {"/command/record", "device_id=0&video_ch=0&target=server&action=start"},
        {"/command/record", "device_id=5&video_ch=0&target=cloud&action=start"},
        {"/command/record", "device_id=5&video_ch=0&target=server&action=pause"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c[0]) + " " + c[1]);
        std::string answer = Post(*operatorBrowser, c[0], c[1]);
        EXPECT_EQ("HTTP/1.1 400 Bad Request", StatusLine(answer)) << answer;
        EXPECT_TRUE(SentToDevice().empty());
    }
    // A bad device or channel pair is answered before the access check: a stranger hears it too.
    auto stranger = Browser(nullptr);
    EXPECT_EQ("HTTP/1.1 400 Bad Request", StatusLine(Post(*stranger, "/command/record", "device_id=5&target=server")));
    EXPECT_EQ("HTTP/1.1 400 Bad Request", StatusLine(Post(*stranger, "/commands/ptz", "device_id=5&operation=move")));
}

// A level below "Active" (or none) gets no answer now (the challenge comes a second later)
// and sends nothing; the same request of the operator goes through.
TEST_F(CommandEndpoints, TooLowALevelGetsTheChallengeAndSendsNothing)
{
    const std::string move = "device_id=5&index=0&operation=move&angle=10&speed=10&time=100";
    for (const wchar_t* user : {L"viewer", static_cast<const wchar_t*>(nullptr)})
    {
        auto browser = Browser(user);
        EXPECT_EQ("", Post(*browser, "/commands/ptz", move));
        EXPECT_EQ("", Post(*browser, "/command/sms", "device_id=5&phone_number=1&message=x"));
        EXPECT_EQ("", Post(*browser, "/command/record", "device_id=5&video_ch=0&target=device&action=start"));
        EXPECT_TRUE(SentToDevice().empty());
    }
    auto operatorBrowser = Browser(L"operator");
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(Post(*operatorBrowser, "/commands/ptz", move)));
    EXPECT_EQ(1u, SentToDevice().size());
    // An empty POST is how Digest clients ask for the challenge: a stranger gets it, not a
    // 400; an identified user's empty POST is a bad request.
    auto stranger = Browser(nullptr);
    EXPECT_EQ("", Post(*stranger, "/command/sms", ""));
    // The operation's own fields are checked after the access: a zoom without a time is the
    // stranger's challenge, the operator's 400.
    const std::string zoom = "device_id=5&index=0&operation=zoom&direction=in";
    EXPECT_EQ("", Post(*stranger, "/commands/ptz", zoom));
    EXPECT_EQ("HTTP/1.1 400 Bad Request", StatusLine(Post(*operatorBrowser, "/commands/ptz", zoom)));
    EXPECT_TRUE(SentToDevice().empty());
    EXPECT_EQ("HTTP/1.1 400 Bad Request", StatusLine(Post(*operatorBrowser, "/command/sms", "")));
}

// A GET (or HEAD) without the session's request token is answered 405 with "Allow: POST",
// logged, and sends nothing; with the token it sends the command. "/command/record" has no GET.
TEST_F(CommandEndpoints, GetNeedsTheSessionToken)
{
    auto operatorBrowser = Browser(L"operator");
    const std::string query = "/command/setportvalue?device_id=5&index=1&value=1";
    std::string answer = Get(*operatorBrowser, query);
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", StatusLine(answer)) << answer;
    EXPECT_NE(std::string::npos, answer.find("\r\nAllow: POST\r\n")) << answer;
    EXPECT_TRUE(SentToDevice().empty());
    EXPECT_TRUE(Logged("Command request without POST or the session token refused")) << mu::WideStringToNarrow(m_logger.AllXML());

    const std::string token = m_hub->MakeClientStreamToken(*operatorBrowser->Context());
    ASSERT_FALSE(token.empty());
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", StatusLine(Get(*operatorBrowser, query + "&token=0123")));
    std::string head = Get(*operatorBrowser, query + "&token=" + token, "HEAD");
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", StatusLine(head)) << head;
    EXPECT_EQ("", Body(head));
    EXPECT_TRUE(SentToDevice().empty());
    // Another session's token does not do either.
    auto viewerBrowser = Browser(L"viewer");
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed",
              StatusLine(Get(*viewerBrowser, query + "&token=" + token)));
    EXPECT_TRUE(SentToDevice().empty());

    answer = Get(*operatorBrowser, query + "&token=" + token);
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(answer)) << answer;
    std::vector<SCaptureDeviceCommand> commands = SentToDevice();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(SCDC::CT_SET_PORT_VALUE, commands[0].m_ectType);
    EXPECT_EQ(1, commands[0].m_iIndex);

    EXPECT_EQ("HTTP/1.1 404 Not Found",
              StatusLine(Get(*operatorBrowser, "/command/record?device_id=5&video_ch=0&target=server&action=start"
                                               "&token=" +
                                                   token)));
    EXPECT_TRUE(SentToDevice().empty());
}

// A POST that a page of another site made is refused; one from this server's pages, or from a
// script (neither Origin nor Referer), goes through.
TEST_F(CommandEndpoints, PostFromAnotherSiteIsRefused)
{
    auto operatorBrowser = Browser(L"operator");
    const std::string body = "device_id=5&index=0&value=1";
    for (const char* header : {"Origin: http://evil.example\r\n", "Referer: https://evil.example/page\r\n",
                               "Origin: http://vuz.test.evil.example\r\n"})
    {
        SCOPED_TRACE(header);
        std::string answer = Post(*operatorBrowser, "/command/setportvalue", body, header);
        EXPECT_EQ("HTTP/1.1 403 Forbidden", StatusLine(answer)) << answer;
        EXPECT_TRUE(SentToDevice().empty());
    }
    EXPECT_TRUE(Logged("Command request from another site refused")) << mu::WideStringToNarrow(m_logger.AllXML());
    for (const char* header : {"Origin: http://VUZ.test\r\n", "Referer: http://vuz.test/user_menu\r\n", ""})
    {
        SCOPED_TRACE(header);
        EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(Post(*operatorBrowser, "/command/setportvalue", body, header)));
        EXPECT_EQ(1u, SentToDevice().size());
    }
}

// A device that is not connected: the command cannot be passed on, and the answer says so.
TEST_F(CommandEndpoints, AnOfflineDeviceIsNotAnsweredOK)
{
    auto operatorBrowser = Browser(L"operator");
    std::string answer = Post(*operatorBrowser, "/command/setportvalue", "device_id=9&index=0&value=1");
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable", StatusLine(answer)) << answer;
    answer = Post(*operatorBrowser, "/command/record", "device_id=9&video_ch=0&target=device&action=start");
    EXPECT_EQ("HTTP/1.1 404 Not Found", StatusLine(answer)) << answer;
    EXPECT_EQ("HTTP/1.1 404 Not Found",
              StatusLine(Post(*operatorBrowser, "/command/record", "device_id=9&video_ch=0&target=server&action=stop")));
    EXPECT_TRUE(SentToDevice().empty());
}

// Recording on the server: the start makes a manual recording of the pair (200), the stop
// ends it (200), a second stop finds nothing (404) and a start of a switched-off camera is
// refused (409); none of them sends the device a recording command.
TEST_F(CommandEndpoints, RecordOnTheServerReportsTheRealOutcome)
{
    auto operatorBrowser = Browser(L"operator");
    auto recording = [&]() {
        int local = -1, server = -1, onDevice = -1;
        m_hub->GetMediaRecordingStatus(DEVICE, 0, -1, true, local, server, onDevice);
        return local;
    };
    std::string answer = Post(*operatorBrowser, "/command/record", "device_id=5&video_ch=0&target=server&action=start");
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(answer)) << answer;
    EXPECT_GE(recording(), 0);

    answer = Post(*operatorBrowser, "/command/record", "device_id=5&video_ch=0&target=server&action=stop");
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(answer)) << answer;
    EXPECT_EQ(-1, recording());

    answer = Post(*operatorBrowser, "/command/record", "device_id=5&video_ch=0&target=server&action=stop");
    EXPECT_EQ("HTTP/1.1 404 Not Found", StatusLine(answer)) << answer;
    EXPECT_EQ("Recording not found\r\n", Body(answer));

    answer = Post(*operatorBrowser, "/command/record", "device_id=5&video_ch=2&target=server&action=start");
    EXPECT_EQ("HTTP/1.1 409 Conflict", StatusLine(answer)) << answer;
    EXPECT_EQ(0, m_hub->GetNumLocalRecordings());
    for (const SCaptureDeviceCommand& command : SentToDevice())
    {
        EXPECT_NE(SCDC::CT_START_RECORDING, command.m_ectType);
        EXPECT_NE(SCDC::CT_STOP_RECORDING, command.m_ectType);
    }
}

// Recording on the device: the start and the stop of the device's own recording go to the
// device (202: its answer is not awaited), audio only is a valid pair, and a stop of a pair
// the device does not record sends nothing (404).
TEST_F(CommandEndpoints, RecordOnTheDeviceIsHandedToTheDevice)
{
    auto operatorBrowser = Browser(L"operator");
    std::string answer = Post(*operatorBrowser, "/command/record", "device_id=5&video_ch=-1&audio_ch=0&target=device&action=start");
    EXPECT_EQ("HTTP/1.1 202 Accepted", StatusLine(answer)) << answer;
    std::vector<SCaptureDeviceCommand> commands = SentToDevice();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(SCDC::CT_START_RECORDING, commands[0].m_ectType);
    EXPECT_EQ(SCDC::MR_DEVICE, commands[0].m_emrMachineRole);
    EXPECT_EQ(-1, commands[0].m_iVideoChannel);
    EXPECT_EQ(0, commands[0].m_iAudioChannel);
    EXPECT_EQ(L"", commands[0].m_wsMonitorsChain);

    answer = Post(*operatorBrowser, "/command/record", "device_id=5&video_ch=1&target=device&action=stop");
    EXPECT_EQ("HTTP/1.1 202 Accepted", StatusLine(answer)) << answer;
    commands = SentToDevice();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(SCDC::CT_STOP_RECORDING, commands[0].m_ectType);
    EXPECT_EQ(SCDC::MR_DEVICE, commands[0].m_emrMachineRole);
    EXPECT_EQ(DEVICE_RECORDING, commands[0].m_iIndex);

    answer = Post(*operatorBrowser, "/command/record", "device_id=5&video_ch=0&target=device&action=stop");
    EXPECT_EQ("HTTP/1.1 404 Not Found", StatusLine(answer)) << answer;
    EXPECT_TRUE(SentToDevice().empty());
}

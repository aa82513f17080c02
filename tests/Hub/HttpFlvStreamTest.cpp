// Live streams for browsers below "/stream/" over memory connections: the player pages,
// their error pages and escaping, and the HTTP-FLV answer with its file header.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Support/BasicCredentials.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;

const int DEVICE = 5;

std::string DeviceRecords(const std::wstring& name)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_iNumVideoChannels = 2;
    configuration.m_iNumAudioChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = name;
    status.m_vVideoChannels.resize(2);
    status.m_vVideoChannels[0].m_wsName = L"Door <b>&";
    status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iWidth = 640;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iHeight = 360;
    status.m_vVideoChannels[1].m_emcCodec = EMC_H264_VIDEO;
    status.m_vAudioChannels.resize(1);
    status.m_vAudioChannels[0].m_wsName = L"Hall";
    status.m_vAudioChannels[0].m_emcCodec = EMC_AAC_AUDIO;
    status.m_vAudioChannels[0].m_iSampleRate = 16000;
    status.m_vAudioChannels[0].m_iNumChannels = 1;
    std::string configText;
    std::string statusText;
    mu::CreateXMLMessageString(configuration, configText);
    mu::CreateXMLMessageString(status, statusText);
    return configText + statusText;
}

class HttpFlvStream : public ::testing::Test
{
protected:
    HttpFlvStream() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_device(m_hub.Get(), &m_logger) {}

    void SetUp() override
    {
        ASSERT_TRUE(m_device.Feed(DeviceRecords(L"Front <script>alert(1)</script>")));
        ASSERT_TRUE(m_hub->HasDevice(DEVICE));
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        // Requests without a user get the public level of the device.
        tables->AllowUnlistedUsers(true);
        tables->SetNumUserEntries(1);
        tables->SetUserEntry(0, L"carol", L"pa ss,word", true);
        tables->SetNumUserDeviceAccessPermissionEntries(1);
        tables->SetUserDeviceAccessPermissionEntry(0, L"carol", DEVICE, EDAL_LEVEL_PASSIVE);
        SetPublicLevel(EDAL_LEVEL_PASSIVE);
    }

    void SetPublicLevel(EDeviceAccessLevel level)
    {
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);
        tables->SetDefaultDeviceAccessPermissionEntry(0, DEVICE, level);
    }

    std::unique_ptr<CContextHarness> Browser()
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        (*harness)->SetTCPContextParameters(m_hub.Get(), harness->Connection(), true, "127.0.0.1", "127.0.0.1",
                                            40000, false, &m_logger, nullptr, ECF_UNKNOWN, false);
        (*harness)->SetOutgoingConnectionFlags(false);
        (*harness)->SetLocalTCPContextParameters("127.0.0.1", 12654);
        return harness;
    }

    // The answer to one request.
    std::string Get(CContextHarness& browser, const std::string& target, const char* method = "GET")
    {
        browser.Connection()->TakeSent();
        EXPECT_TRUE(browser.Feed(std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        return browser.Connection()->TakeSent();
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CContextHarness m_device;
};

} // namespace

// Both player pages play the stream's HTTP-FLV file in a video element through the page's
// player script; the RTMP page also names the RTMP address of the server's own address and
// port; the size is the channel's image size; audio and video as the identifier names them.
TEST_F(HttpFlvStream, PlayerPagesNameTheStreamAndTheServer)
{
    auto browser = Browser();
    std::string page = Get(*browser, "/stream/rtmp/device_5_camera_1");
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(std::string::npos, page.find("Content-Type: text/html")) << page;
    EXPECT_NE(std::string::npos, page.find("<code id=\"RtmpAddress\">rtmp://127.0.0.1:12654/live/device_5_camera_1</code>"))
        << page;
    EXPECT_NE(std::string::npos, page.find("<script src=\"/user/mpegts.js\" type=\"text/javascript\"></script>")) << page;
    EXPECT_NE(std::string::npos, page.find("<video id=\"VideoObject\" width=\"640\" height=\"360\"")) << page;
    EXPECT_NE(std::string::npos, page.find("hasVideo: true, hasAudio: false,")) << page;
    EXPECT_NE(std::string::npos, page.find("'/stream/device_5_camera_1.flv'")) << page;
    EXPECT_NE(std::string::npos, page.find("<a href='/videostreams.html'>Devices List</a>")) << page;
    EXPECT_EQ(std::string::npos, page.find(".swf")) << page;

    page = Get(*browser, "/stream/device_5_camera_1_mic_1.html");
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(std::string::npos, page.find("'/stream/device_5_camera_1_mic_1.flv'")) << page;
    EXPECT_NE(std::string::npos, page.find("hasVideo: true, hasAudio: true,")) << page;
    EXPECT_EQ(std::string::npos, page.find("RtmpAddress")) << page;
    EXPECT_NE(std::string::npos, page.find("<H2>Audio Channel: Hall</H2>")) << page;

    // No video: the default size; a video channel without a name: its number.
    page = Get(*browser, "/stream/device_5_mic_1.html");
    EXPECT_NE(std::string::npos, page.find("width=\"320\" height=\"240\"")) << page;
    EXPECT_NE(std::string::npos, page.find("hasVideo: false, hasAudio: true,")) << page;
    page = Get(*browser, "/stream/device_5_camera_2.html");
    EXPECT_NE(std::string::npos, page.find("<H2>Video Channel: 2</H2>")) << page;

    // A HEAD gets the head alone.
    page = Get(*browser, "/stream/device_5_camera_1.html", "HEAD");
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_EQ(page.size(), page.find("\r\n\r\n") + 4) << page;
}

// Every device or channel text is escaped; nothing from the status becomes markup.
TEST_F(HttpFlvStream, DeviceAndChannelNamesAreEscaped)
{
    auto browser = Browser();
    std::string page = Get(*browser, "/stream/device_5_camera_1.html");
    EXPECT_EQ(std::string::npos, page.find("<script>alert")) << page;
    EXPECT_EQ(std::string::npos, page.find("<b>")) << page;
    EXPECT_NE(std::string::npos, page.find("<title>Front &lt;script&gt;alert(1)&lt;/script&gt;</title>")) << page;
    EXPECT_NE(std::string::npos, page.find("<H2>Video Channel: Door &lt;b&gt;&amp;</H2>")) << page;
}

// Pages that cannot be made: the error page with its reason; what is no stream path: 404.
TEST_F(HttpFlvStream, ErrorPagesAndPathsThatAreNoStreams)
{
    struct SCase
    {
        const char* m_pszTarget;
        EDeviceAccessLevel m_eLevel;
        const char* m_pszAnswer;
    };
    const SCase cases[] = {
        {"/stream/rtmp/device_5", EDAL_LEVEL_PASSIVE, "Error: Invalid parameters"},
        {"/stream/device_x_camera_1.html", EDAL_LEVEL_PASSIVE, "Error: Invalid parameters"},
        {"/stream/rtmp/device_5_camera_1%22%3C", EDAL_LEVEL_PASSIVE, "Error: Invalid parameters"},
        {"/stream/device_5_camera_1.html", EDAL_LEVEL_LOCATION_AWARE, "Error: Access Denied"},
        {"/stream/device_5_camera_1.txt", EDAL_LEVEL_PASSIVE, "HTTP/1.1 404 Not Found\r\n"},
        {"/stream/.flv", EDAL_LEVEL_PASSIVE, "HTTP/1.1 404 Not Found\r\n"},
        {"/stream/device_5_camera_1", EDAL_LEVEL_PASSIVE, "HTTP/1.1 404 Not Found\r\n"},
        {"/stream/device_5_camera_3.flv", EDAL_LEVEL_PASSIVE, "HTTP/1.1 404 Not Found\r\n"},
        {"/stream/device_9_camera_1.flv", EDAL_LEVEL_PASSIVE, "HTTP/1.1 404 Not Found\r\n"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszTarget);
        SetPublicLevel(c.m_eLevel);
        auto browser = Browser();
        std::string answer = Get(*browser, c.m_pszTarget);
        EXPECT_NE(std::string::npos, answer.find(c.m_pszAnswer)) << answer;
    }
}

// The FLV answer: an HTTP/1.1 head without length, the 13-byte file header with the flags of
// the guest's media, a playing guest whose device streams were asked for; HEAD starts nothing
// and keeps no guest.
TEST_F(HttpFlvStream, FlvAnswerHeadAndFileHeaderByMedia)
{
    struct SCase
    {
        const char* m_pszIdentifier;
        unsigned char m_ucFlags;
    };
    const SCase cases[] = {{"device_5_camera_1_mic_1", 5}, {"device_5_camera_1", 1}, {"device_5_mic_1", 4}};
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n"
                             "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n"
                             "Connection: close\r\n\r\n";
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszIdentifier);
        auto browser = Browser();
        std::string answer = Get(*browser, std::string("/stream/") + c.m_pszIdentifier + ".flv");
        EXPECT_EQ(head + std::string("FLV\x01", 4) + static_cast<char>(c.m_ucFlags) +
                      std::string("\x00\x00\x00\x09\x00\x00\x00\x00", 8),
                  answer);
        CStickyScope scope;
        CGuestMonitorChannel* channel =
            m_hub->GetGuestMonitorChannelsMap()->FindChannel((*browser)->GetGuestMonitorChannelID(), scope);
        ASSERT_NE(nullptr, channel);
        EXPECT_EQ(CGuestMonitorChannel::EMSF_HTTP_FLV, channel->GetStreamFormat());
        EXPECT_EQ(CGuestMonitorChannel::EGS_PLAYING, channel->m_iGuestState);
        EXPECT_EQ(1, channel->m_iStreamingCount);
    }
    // The head alone is the whole answer: no guest is left on the connection, which ends.
    auto browser = Browser();
    EXPECT_EQ(head, Get(*browser, "/stream/device_5_camera_1.flv", "HEAD"));
    EXPECT_EQ(0u, (*browser)->GetGuestMonitorChannelID());
    EXPECT_TRUE((*browser)->IsHTTPEnding());
}

// "up" names a user and password (split at the first comma after the first character); the
// user is identified before the guest is attached, a refused one gets 404. A connection
// without the level gets no answer at once (the challenge comes later). The password is not
// logged.
TEST_F(HttpFlvStream, UpCredentialsIdentifyTheUserBeforeTheGuestIsAttached)
{
    m_hub->GetAccessPermissionTables()->AllowUnlistedUsers(false);
    struct SCase
    {
        const char* m_pszQuery;
        bool m_bServed;
    };
    const SCase cases[] = {
        {"?up=carol,pa%20ss,word", true},
        {"?up=carol,wrong", false},
        {"?up=,carol", false},
        {"?up=carol", false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszQuery);
        m_logger.Clear();
        auto browser = Browser();
        std::string answer = Get(*browser, std::string("/stream/device_5_camera_1.flv") + c.m_pszQuery);
        if (c.m_bServed)
        {
            EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n")) << answer;
            CStickyScope scope;
            CMonitorChannel* monitor = (*browser)->GetMonitorChannel(scope);
            ASSERT_NE(nullptr, monitor);
            EXPECT_TRUE(monitor->FindUserByName(L"carol"));
        }
        else
            EXPECT_EQ(0u, answer.find("HTTP/1.1 404 Not Found\r\n")) << answer;
        for (const std::wstring& record : m_logger.XML())
            EXPECT_EQ(std::wstring::npos, record.find(L"pa ss")) << record;
    }
    // Without credentials: nothing yet, the challenge is scheduled.
    auto browser = Browser();
    EXPECT_EQ("", Get(*browser, "/stream/device_5_camera_1.flv"));
    EXPECT_TRUE((*browser)->IsActive());
}

// The page of a logged-in user links to the user menu and carries no credentials.
TEST_F(HttpFlvStream, PagesOfAUserCarryNoCredentials)
{
    auto browser = Browser();
    browser->Connection()->TakeSent();
    ASSERT_TRUE(browser->Feed("GET /stream/device_5_camera_1.html HTTP/1.1\r\nHost: x\r\n" +
                              httptest::BasicAuthorizationLine("carol", "pa ss,word") + "\r\n"));
    std::string page = browser->Connection()->TakeSent();
    EXPECT_NE(std::string::npos, page.find("<a href='/user_menu'>Devices List</a>")) << page;
    EXPECT_NE(std::string::npos, page.find("'/stream/device_5_camera_1.flv'}")) << page;
    EXPECT_EQ(std::string::npos, page.find("pa ss")) << page;
    EXPECT_EQ(std::string::npos, page.find("pa%20ss")) << page;
    EXPECT_EQ(std::string::npos, page.find("up=")) << page;
}

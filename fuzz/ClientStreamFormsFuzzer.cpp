// Feeds arbitrary bytes to the hub as a browser's HTTP requests for the client stream pages:
// the list, the edit form, the deletions and the posted form that sets a stream, with their
// query and form fields from the peer. "@TOKEN@" in the input stands for the request token of
// the browser's session (32 hex digits, which a Content-Length counts), so that the forms get
// past the token check. The first input byte
// picks the browser's user (an administrator of the device, a user below that level or
// nobody identified) and the read sizes. The stored stream password never reaches the
// browser, a browser without a user sends nothing to the device, and a context that ended
// has closed its connection.
#include <cstdint>
#include <string>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

#include "FuzzHubFixture.h"

namespace
{
using fuzzsupport::Check;

const int DEVICE = 5;
const char STORED_PASSWORD[] = "s3cr3tPw";
const char TOKEN_MARK[] = "@TOKEN@";

std::string Text(IXMLAble& record)
{
    std::string text;
    mu::CreateXMLMessageString(record, text);
    return text;
}

struct SFixture : fuzzsupport::SHubFixture
{
    SFixture() : m_device(m_pHub, &m_logger)
    {
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        configuration.m_iNumVideoChannels = 2;
        configuration.m_iNumAudioChannels = 1;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_wsDeviceName = L"Gate <i>'7'";
        status.m_vVideoChannels.resize(2);
        status.m_vAudioChannels.resize(1);
        CCaptureDeviceRules rules;
        rules.m_iDeviceID = DEVICE;
        rules.SetMediaOutputStream(0, true, L"Push <b>'one'", L"rtmp://a.example/live?k=1&x=2", L"bob<",
                                   L"s3cr3tPw", 1, 0, ETLP_TCP);
        rules.SetMediaOutputStream(1, false, L"Second", L"rtsp://b.example/", L"", L"", -1, -1, ETLP_UDP);
        m_device.Feed(Text(configuration) + Text(status) + Text(rules));

        CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(false);
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"admin", L"pw", true);
        tables->SetUserEntry(1, L"viewer", L"pw", true);
        tables->SetNumUserDeviceAccessPermissionEntries(2);
        tables->SetUserDeviceAccessPermissionEntry(0, L"admin", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetUserDeviceAccessPermissionEntry(1, L"viewer", DEVICE, EDAL_LEVEL_ADVANCED);
        m_device.Connection()->TakeSent();
    }
    contexttest::CContextHarness m_device;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 1 || size > (1 << 16))
        return 0;
    const uint8_t control = data[0];
    std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    contexttest::CContextHarness browser(fixture.m_pHub, &fixture.m_logger);
    browser->SetTCPContextParameters(fixture.m_pHub, browser.Connection(), true, "127.0.0.1", "127.0.0.1", 40000,
                                     false, &fixture.m_logger, nullptr, ECF_UNKNOWN, false);
    browser->SetOutgoingConnectionFlags(false);
    browser->SetLocalTCPContextParameters("127.0.0.1", 12654);
    static const wchar_t* const USERS[] = {L"admin", L"viewer", nullptr};
    const wchar_t* user = USERS[(control & 0x03) % 3];
    if (user)
    {
        CMonitorIdentification identification;
        identification.m_wsUserName = user;
        identification.m_wsPassword = L"pw";
        fixture.m_pHub->HandleMonitorIdentification(*browser.Context(), identification, false);
    }
    const std::string token = fixture.m_pHub->MakeClientStreamToken(*browser.Context());
    for (size_t at = stream.find(TOKEN_MARK); at != std::string::npos; at = stream.find(TOKEN_MARK, at + token.size()))
        stream.replace(at, sizeof(TOKEN_MARK) - 1, token);
    browser.Connection()->TakeSent();

    std::string answers;
    size_t step = 1 + (control >> 2);
    size_t at = 0;
    bool alive = true;
    for (int read = 0; at < stream.size() && alive; ++read)
    {
        size_t length = 1 + (step * static_cast<size_t>(read + 1)) % 509;
        alive = browser.Feed(stream.substr(at, length));
        answers += browser.Connection()->TakeSent();
        at += length;
    }
    if (alive)
    {
        browser.Connection()->Disconnect();
        browser->Conversation();
        answers += browser.Connection()->TakeSent();
    }
    if (!browser->IsActive())
        Check(browser.Connection()->Disconnects() >= 1);
    Check(answers.find(STORED_PASSWORD) == std::string::npos || stream.find(STORED_PASSWORD) != std::string::npos);
    std::string toDevice = fixture.m_device.Connection()->TakeSent();
    if (!user)
        Check(toDevice.find("CaptureDeviceCommand") == std::string::npos);
    return 0;
}

// Feeds SOAP requests to the ONVIF front of a connected device: the first byte picks the
// device's public access level, the second whether the next line is the request's
// Authorization header; the rest is the POST body, read through the SOAP context (namespaces,
// WS-Addressing and WS-Security headers) and the dispatcher. Checks: every request to the
// device's path is answered with one HTTP reply of status 200, 400, 405 or 500 whose body, when
// there is one, is XML; the stored passwords never appear in a reply that the request did not
// carry them into; a refused or unknown request never gets a 200 unless it asked for the clock.
// Every input meets a front of its own.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "FuzzCheck.h"
#include "FuzzEcho.h"
#include "FuzzInput.h"
#include "Hub/LoginFailureLimiter.h"
#include "Registry/AccessPermissionTables.h"
#include "ONVIFWebExtension/ONVIFWebExtension.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"
#include "Utilities/ONVIFWebExtension/OnvifContextDouble.h"
#include "Wire/XMLMessageEnvelope.h"

using fuzzsupport::Check;

namespace
{

const wchar_t PASSWORD[] = L"fuzz-Pa55word";

// A hub with device 7 connected and two users, kept for the whole run; the front is made anew
// for every input (wired as the hub's monitor while it lives), so that nothing an input leaves
// in it (remembered nonces, media configurations and profiles, its registry, message numbers)
// meets the next, and an input does alone what it does in a run.
struct SFrontFixture
{
    SFrontFixture() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger)
    {
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        // Callers without credentials get the public level the input sets.
        tables->AllowUnlistedUsers(true);
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"operator", PASSWORD, true);
        tables->SetUserEntry(1, L"hashed", PASSWORD, false);
        tables->SetNumUserDeviceAccessPermissionEntries(1);
        tables->SetUserDeviceAccessPermissionEntry(0, L"operator", 7, EDAL_LEVEL_ADMINISTRATIVE);
        tables->SetNumDefaultDeviceAccessPermissionEntries(1);

        CCaptureDeviceConfiguration config;
        config.m_iDeviceID = 7;
        config.m_wsHardwareID = L"00A0C9F1E2D3";
        config.m_vInputPorts.resize(1);
        // Media channels for the media service: two cameras, a microphone and a speaker.
        config.m_iNumVideoChannels = 2;
        config.m_iNumAudioChannels = 1;
        config.m_iNumAudioOutChannels = 1;
        config.m_vImageSizes = {CCaptureDeviceConfiguration::SImageSize(L"VGA", 640, 480, 25),
                                CCaptureDeviceConfiguration::SImageSize(L"QVGA", 320, 240, 30)};
        config.m_iMaxVideoFrameRate = 30;
        config.m_iMaxVideoBitrate = 2000000;
        config.m_iMinAudioBitrate = 16000;
        config.m_iMaxAudioBitrate = 64000;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = 7;
        status.m_vVideoChannels.resize(2);
        status.m_vVideoChannels[0].m_wsName = L"Front";
        status.m_vVideoChannels[0].m_iAttachedAudioChannel = 0;
        status.m_vAudioChannels.resize(1);
        status.m_vAudioOutChannels.resize(1);
        // A PTZ engine for the first camera: two saved locations and one camera preset.
        config.m_iMaxNumPtzStoredLocations = 4;
        config.m_vPtzEngines.resize(1);
        config.m_vPtzEngines[0].m_iVideoChannel = 0;
        status.m_vPtzEngines.resize(1);
        status.m_vPtzEngines[0].m_wsName = L"Dome";
        status.m_vPtzEngines[0].m_vwsLocationNames = {L"Gate", L"Yard"};
        status.m_vPtzEngines[0].m_vPresets.resize(1);
        status.m_vPtzEngines[0].m_vPresets[0].m_iNumber = 3;
        status.m_vPtzEngines[0].m_vPresets[0].m_wsName = L"Wiper";
        std::string message;
        mu::CreateXMLMessageString(config, message);
        std::string statusMessage;
        mu::CreateXMLMessageString(status, statusMessage);
        m_pDevice.reset(new contexttest::CContextHarness(m_hub.Get(), &m_logger));
        Check(m_pDevice->Feed(message));
        Check(m_pDevice->Feed(statusMessage));
        // Each input starts after every login block of the ones before has ended.
        m_hub->GetLoginFailureLimiter()->SetClockSource(&LimiterClock);
    }

    static unsigned long long LimiterClock() { return s_ullLimiterClock; }
    static void NextInput() { s_ullLimiterClock += 1000ULL * (CLoginFailureLimiter::BLOCK_TIME + 1); }
    static unsigned long long s_ullLimiterClock;

    ~SFrontFixture()
    {
        m_pDevice.reset();
    }

    void StartFront()
    {
        m_pFront = new AutoDeleteThreadObjectImpl<CONVIFWebExtension>();
        m_pFront->AddRef();
        m_pFront->SetXMLLogger(&m_logger);
        m_pFront->SetMessagingProtocol(m_hub.Get());
        m_hub->RegisterMonitorHandler(m_pFront);
    }

    void EndFront()
    {
        m_hub->UnregisterMonitors();
        m_pFront->ReleaseResources();
        m_pFront->Release();
        m_pFront = nullptr;
    }

    testsupport::CNullLogger m_logger;
    contexttest::CHubHolder m_hub;
    CONVIFWebExtension* m_pFront = nullptr;
    std::unique_ptr<contexttest::CContextHarness> m_pDevice;
};

unsigned long long SFrontFixture::s_ullLimiterClock = 0;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFrontFixture fixture;
    SFrontFixture::NextInput();
    fixture.StartFront();
    fuzzsupport::CInput input(data, size);
    EDeviceAccessLevel level = static_cast<EDeviceAccessLevel>(input.Byte() % 9);
    uint8_t flags = input.Byte();
    std::string rest = input.Bytes(size);
    COnvifContextDouble context;
    if (flags & 1)
    {
        size_t end = rest.find('\n');
        context.m_sAuthorization = rest.substr(0, end).c_str();
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    }
    fixture.m_hub->GetAccessPermissionTables()->SetDefaultDeviceAccessPermissionEntry(0, 7, level);

    bool handled = fixture.m_pFront->Post(&context, "/onvif/device_7", rest.data(), static_cast<int>(rest.size()));
    Check(handled);
    const std::string reply = context.Take();
    Check(reply.compare(0, 9, "HTTP/1.1 ") == 0);
    const std::string status = reply.substr(9, 3);
    Check(status == "200" || status == "400" || status == "401" || status == "405" || status == "500");
    // A 401 is a challenge to answer with HTTP Digest.
    Check(status != "401" || Contains(reply, "\r\nWWW-Authenticate: Digest realm="));
    size_t head = reply.find("\r\n\r\n");
    Check(head != std::string::npos);
    std::string body = reply.substr(head + 4);
    if (!body.empty())
    {
        CEasyXML document;
        Check(document.LoadFromText(body.data(), static_cast<int>(body.size())).IsValid());
    }
    // A reply may echo the request's own text (its namespace URIs), never a stored password.
    const std::string all(reinterpret_cast<const char*>(data), size);
    Check(!Contains(reply, "fuzz-Pa55word") || fuzzsupport::Brought("fuzz-Pa55word", {&all}));
    // Without credentials at a level of "Searchable" or lower only the clock is answered.
    if (level <= EDAL_LEVEL_SEARCHABLE && context.m_sAuthorization.empty() && !Contains(rest, "UsernameToken"))
        Check(status != "200" || Contains(body, "GetSystemDateAndTimeResponse"));

    // A device that is not connected, and a foreign path, are not the front's.
    Check(!fixture.m_pFront->Post(&context, "/onvif/device_8", rest.data(), static_cast<int>(rest.size())));
    Check(!fixture.m_pFront->Get(&context, "/onvif/devices", true));
    Check(context.Take().empty());
    fixture.EndFront();
    return 0;
}

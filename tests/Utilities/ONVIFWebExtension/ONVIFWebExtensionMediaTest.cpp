/*
 * Tests the set of ONVIF media configurations that the web front keeps for a device: profiles,
 * encoders, decoders and source bindings. A test changes m_config or m_status and sends it to the
 * device, posts SOAP requests to the front, or does both, then checks the XML answer or looks into
 * the set itself. The set is reached through GetDeviceMediaConfigurations under a
 * CMediaConfigurationsLock, and the pointer is looked up again under a new lock rather than kept
 * between steps. Because the set outlives a request, the order of requests within a test matters:
 * an accepted change is the starting point of the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/ONVIFWebExtension/OnvifMediaFixture.h"

namespace
{
using namespace onviftest;

// Adds nothing to the fixture. Its own name gives the tests of the set itself a suite apart from
// those that work through requests, and gtest builds a fresh fixture for each test, so no set
// carries over from one to the next.
class ONVIFMediaModel : public COnvifMediaTest
{
};

// Follows one set through its life: absent, made on request, updated by a status report, and still
// there after the device has gone.
TEST_F(ONVIFMediaModel, ASetIsMadeOnlyWhenAskedToAndFollowsTheDevicesStatus)
{
    {
        // The inner block limits the lock to these lookups, so it is no longer held when
        // SendStatus runs below.
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        // The second argument decides whether a missing set is made. With false the call only
        // looks and returns null for device 7; with true it makes the set, and the later lookup
        // with false must return that same pointer, not a second set.
        EXPECT_EQ(nullptr, m_pFront->GetDeviceMediaConfigurations(7, false));
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, true);
        ASSERT_NE(nullptr, set);
        EXPECT_EQ(set, m_pFront->GetDeviceMediaConfigurations(7, false));
        ASSERT_NE(nullptr, set->m_mapProfiles.Find(L"0"));
        EXPECT_EQ(L"Front + Mic 1", set->m_mapProfiles.Find(L"0")->m_wstrName);
        // The set holds bitrates in kbit/s, while the device's status gives bit/s.
        EXPECT_EQ(512, set->m_mapVideoEncoders.Find(L"0")->m_iBitrate);
    }

    // The device renames its second camera and raises the first one's bitrate.
    m_status.m_vVideoChannels[1].m_wsName = L"Rear";
    // The fifth value is in bit/s: 1024000 / 1000 is the 1024 expected from the set below.
    m_status.m_vVideoChannels[0] = VideoStatus(L"Front", 640, 480, 25, 1024000, 0);
    SendStatus(*m_pDevice, m_status);
    {
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        // Looking up with false shows that the status report reached the set already made, since
        // this call cannot make a new one.
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, false);
        ASSERT_NE(nullptr, set);
        EXPECT_EQ(L"Rear", set->m_mapProfiles.Find(L"1")->m_wstrName);
        EXPECT_EQ(1024, set->m_mapVideoEncoders.Find(L"0")->m_iBitrate);
    }

    // Gone, the device keeps its set as it was.
    m_pDevice.reset();
    CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
    SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, false);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(2u, set->m_mapProfiles.size());
}

// Covers the opposite order to the usual one: the set is asked for first and the device reports
// later.
TEST_F(ONVIFMediaModel, ASetMadeBeforeTheDeviceReportedIsFilledOnceItHas)
{
    {
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        // No device 8 is connected at this point. Asking with true still returns a set, but an
        // empty one whose IsBuilt is false, which tells it apart from the set of a device that has
        // reported.
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(8, true);
        ASSERT_NE(nullptr, set);
        EXPECT_TRUE(set->m_mapProfiles.empty());
        EXPECT_FALSE(set->IsBuilt());
    }
    // The new device is a copy of the fixture's, with its own hardware ID. The configuration and
    // the status must both carry ID 8, the ID under which the empty set was made, or the report
    // would belong to another device.
    CCaptureDeviceConfiguration config = m_config;
    config.m_iDeviceID = 8;
    config.m_wsHardwareID = L"DEF";
    CCaptureDeviceStatus status = m_status;
    status.m_iDeviceID = 8;
    // Held in a fixture member, so the device stays connected for the rest of the test.
    m_pOther = Connect(config, &status);
    CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
    // With false no set can be made here, so the one found is the set that was empty before the
    // device connected.
    SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(8, false);
    ASSERT_NE(nullptr, set);
    EXPECT_TRUE(set->IsBuilt());
    EXPECT_EQ(2u, set->m_mapProfiles.size());
    EXPECT_EQ(1u, set->m_mapAudioDecoders.size());
}

// The lookup goes from profile to video source to channel to the engine serving that channel, and
// gives -1 when a link in that chain is missing.
TEST_F(ONVIFMediaModel, TheEngineOfAProfileIsTheOneOfItsVideoSource)
{
    CCaptureDeviceConfiguration config = m_config;
    // The engines are crossed with the cameras: engine 0 serves channel 1 and engine 1 serves
    // channel 0. A lookup that returned the channel number instead of the engine index would
    // therefore fail for both cameras.
    config.m_vPtzEngines.resize(2);
    config.m_vPtzEngines[0].m_iVideoChannel = 1;
    config.m_vPtzEngines[1].m_iVideoChannel = 0;
    // The set is made when the engine is first asked for, as after a restart.
    EXPECT_EQ(1, m_pFront->GetCameraEngineIndexForMediaProfileToken(config, L"0")) << "no set yet";
    {
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, true);
        // Two profiles that break the chain at different links: this one has no video source token
        // at all, and the next has the token X, which no video source of the set carries.
        set->m_mapProfiles.Set(L"novideo", new SMediaProfile());
        SMediaProfile* dangling = new SMediaProfile();
        dangling->m_wstrVideoSourceToken = L"X";
        set->m_mapProfiles.Set(L"dangling", dangling);
    }
    // Profile 0 uses channel 0, which engine 1 serves, and profile 1 uses channel 1, which engine
    // 0 serves. There is no profile 2, so it gives -1 just as the two broken ones do.
    const struct
    {
        const wchar_t* m_wszProfile;
        int m_iEngine;
    } cases[] = {{L"0", 1}, {L"1", 0}, {L"2", -1}, {L"novideo", -1}, {L"dangling", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.m_iEngine, m_pFront->GetCameraEngineIndexForMediaProfileToken(config, c.m_wszProfile))
            << c.m_wszProfile;
    // Drops engine 1, the one for channel 0. Engine 0 remains but serves channel 1, so profile 0
    // must get -1 and not fall back to the engine that is left. The engines come from the config
    // passed in, so nothing has to be sent to the device.
    config.m_vPtzEngines.resize(1);
    EXPECT_EQ(-1, m_pFront->GetCameraEngineIndexForMediaProfileToken(config, L"0")) << "its camera has no engine";
}


// Tests of the requests that list, read and change configurations, with helpers that build the
// request text and pick the configurations out of an answer.
class ONVIFMediaConfigurations : public COnvifMediaTest
{
protected:
    // The configuration elements of a list answer.
    std::vector<CEasyXMLNode> Listed(const SAnswer& answer, const wchar_t* response)
    {
        // Both names are looked up in the media namespace, so this helper does not fit answers of
        // the device IO service; the test of both services reads its answers itself.
        return Children(answer.Find({{response, MEDIA_NS}}), L"Configurations", MEDIA_NS);
    }

    // Posts the request and returns the whole answer, so that a caller can check the status line,
    // the XML or both. The token goes into the XML unescaped.
    SAnswer GetVideoEncoder(const std::string& token)
    {
        return Post("<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>" + token +
                    "</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>");
    }

    // Only builds the request body and sends nothing. That lets it fill table rows, be wrapped in
    // Envelope for a direct handler call, and run in several threads at once. The content is put
    // in as raw XML, so it may hold several elements, a partial one or a bad value.
    static std::string SetVideoEncoder(const std::string& token, const std::string& content)
    {
        return "<trt:SetVideoEncoderConfiguration><trt:Configuration token=\"" + token + "\">" + content +
               "</trt:Configuration><trt:ForcePersistence>true</trt:ForcePersistence>"
               "</trt:SetVideoEncoderConfiguration>";
    }

    // Makes the device's set, as a client's first GetProfiles does.
    void MakeSet()
    {
        // The lock ends with this method, so it is not held during the requests that follow. A
        // failed ASSERT leaves only MakeSet; the calling test goes on.
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        ASSERT_NE(nullptr, m_pFront->GetDeviceMediaConfigurations(7, true));
    }
};

// A list must be complete even when it is the very first request for a device, before anything
// else has made the set.
TEST_F(ONVIFMediaConfigurations, ListsNameEveryChannelWhicheverRequestComesFirst)
{
    // The counts follow the fixture's device: two cameras, one microphone and one speaker.
    // Decoders are counted with the speaker and audio encoders with the microphone.
    const struct
    {
        const char* m_szOperation;
        const wchar_t* m_wszResponse;
        size_t m_uCount;
    } lists[] = {
        {"GetVideoEncoderConfigurations", L"GetVideoEncoderConfigurationsResponse", 2},
        {"GetVideoSourceConfigurations", L"GetVideoSourceConfigurationsResponse", 2},
        {"GetCompatibleVideoSourceConfigurations", L"GetCompatibleVideoSourceConfigurationsResponse", 2},
        {"GetAudioSourceConfigurations", L"GetAudioSourceConfigurationsResponse", 1},
        {"GetAudioEncoderConfigurations", L"GetAudioEncoderConfigurationsResponse", 1},
        {"GetAudioOutputConfigurations", L"GetAudioOutputConfigurationsResponse", 1},
        {"GetAudioDecoderConfigurations", L"GetAudioDecoderConfigurationsResponse", 1},
    };
    // Each list the first request on a device of its own, then asked again.
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    // The device for row i gets the ID 10 + i, so the seven rows use 10 to 16 and stay clear of
    // the fixture's device 7.
    const int first = 10;
    const int count = int(sizeof(lists) / sizeof(lists[0]));
    // The number of entries is set before they are filled by index in the loop below. Each new
    // device gets an entry of administrative level under its own ID.
    tables->SetNumDefaultDeviceAccessPermissionEntries(count);
    // Keeps the devices connected until the test ends. All of them are connected before the first
    // request is sent.
    std::vector<std::unique_ptr<contexttest::CContextHarness>> devices;
    for (int i = 0; i < count; i++)
    {
        tables->SetDefaultDeviceAccessPermissionEntry(i, first + i, EDAL_LEVEL_ADMINISTRATIVE);
        CCaptureDeviceConfiguration config = m_config;
        config.m_iDeviceID = first + i;
        config.m_wsHardwareID = L"F" + std::to_wstring(i);
        CCaptureDeviceStatus status = m_status;
        status.m_iDeviceID = first + i;
        devices.push_back(Connect(config, &status));
    }
    for (int i = 0; i < count; i++)
    {
        const auto& list = lists[i];
        std::string op = list.m_szOperation;
        // Round 0 is the first request on this device and finds no set; round 1 finds the one that
        // round 0 left. Both must give the same list, so a set that was filled only halfway, or
        // twice, would show.
        for (int round = 0; round < 2; round++)
        {
            // One body serves all the rows. The profile token matters for the compatible list, and
            // the others must list every channel in spite of it.
            SAnswer answer = Post("<trt:" + op + "><trt:ProfileToken>0</trt:ProfileToken></trt:" + op + ">", first + i);
            EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << op;
            ASSERT_TRUE(answer.Find({{list.m_wszResponse, MEDIA_NS}}).IsValid()) << op << answer.m_sBody;
            std::vector<CEasyXMLNode> listed = Listed(answer, list.m_wszResponse);
            ASSERT_EQ(list.m_uCount, listed.size()) << op << " round " << round;
            // Here i is the position in the list: the token is the channel number as text, and the
            // channels come in rising order.
            for (size_t i = 0; i < listed.size(); i++)
                EXPECT_EQ(std::to_wstring(i), Attribute(listed[i], L"token")) << op;
        }
    }
}

TEST_F(ONVIFMediaConfigurations, ConfigurationsAreWrittenFromTheSetAndTheDevicesRecords)
{
    MakeSet();
    SAnswer video = Post("<trt:GetVideoEncoderConfigurations/>");
    // at(0) throws on an empty list, which gtest reports as a failure of this test, where an index
    // would be undefined behaviour.
    CEasyXMLNode front = Listed(video, L"GetVideoEncoderConfigurationsResponse").at(0);
    // Each row is a path of element names below the configuration and the text expected at its
    // end: RateControl, then BitrateLimit, must read 512.
    const struct
    {
        std::vector<const wchar_t*> m_vPath;
        const wchar_t* m_wszText;
    } fields[] = {
        {{L"Name"}, L"Front"},
        {{L"Encoding"}, L"H264"},
        {{L"Resolution", L"Width"}, L"640"},
        {{L"Resolution", L"Height"}, L"480"},
        {{L"Quality"}, L"1.0"},
        {{L"RateControl", L"FrameRateLimit"}, L"25"},
        {{L"RateControl", L"EncodingInterval"}, L"1"},
        {{L"RateControl", L"BitrateLimit"}, L"512"},
        {{L"Multicast", L"Address", L"Type"}, L"IPv4"},
        {{L"Multicast", L"Address", L"IPv4Address"}, L"0.0.0.0"},
        {{L"Multicast", L"Port"}, L"0"},
        {{L"Multicast", L"TTL"}, L"1"},
        {{L"Multicast", L"AutoStart"}, L"false"},
        {{L"SessionTimeout"}, L"PT60S"},
    };
    for (const auto& field : fields)
    {
        // Starts again from the configuration for each row, then goes down one level per name.
        CEasyXMLNode node = front;
        for (const wchar_t* step : field.m_vPath)
            node = node.GetChildByName(std::wstring(step), SCHEMA_NS);
        // Declared inside the loop, so text left over from the previous row cannot stand in for a
        // value that is not there.
        std::wstring text;
        node.GetTextValue(text);
        EXPECT_EQ(field.m_wszText, text) << field.m_vPath.back();
    }

    SAnswer sources = Post("<trt:GetVideoSourceConfigurations/>");
    std::vector<CEasyXMLNode> cameras = Listed(sources, L"GetVideoSourceConfigurationsResponse");
    ASSERT_EQ(2u, cameras.size());
    EXPECT_EQ(L"Front", ChildText(cameras[0], L"Name"));
    EXPECT_EQ(L"Camera 2", ChildText(cameras[1], L"Name"));
    EXPECT_EQ(L"1", ChildText(cameras[1], L"UseCount"));
    EXPECT_EQ(L"1", ChildText(cameras[1], L"SourceToken"));
    // Bounds carries its size in attributes, unlike the encoder's Resolution, which has child
    // elements, hence Attribute here and not ChildText.
    CEasyXMLNode bounds = cameras[1].GetChildByName(std::wstring(L"Bounds"), SCHEMA_NS);
    EXPECT_EQ(L"320", Attribute(bounds, L"width"));
    EXPECT_EQ(L"240", Attribute(bounds, L"height"));

    SAnswer audio = Post("<trt:GetAudioEncoderConfigurations/>");
    CEasyXMLNode mic = Listed(audio, L"GetAudioEncoderConfigurationsResponse").at(0);
    // The encoder's name is the same text as its token, while the microphone's own name, Mic 1,
    // appears on the audio source checked further down.
    EXPECT_EQ(L"0", ChildText(mic, L"Name"));
    EXPECT_EQ(L"AAC", ChildText(mic, L"Encoding"));
    EXPECT_EQ(L"32", ChildText(mic, L"Bitrate"));
    // ONVIF gives the audio bitrate in kbit/s and the sample rate in kHz.
    EXPECT_EQ(L"44", ChildText(mic, L"SampleRate"));
    SAnswer outputs = Post("<trt:GetAudioOutputConfigurations/>");
    CEasyXMLNode speaker = Listed(outputs, L"GetAudioOutputConfigurationsResponse").at(0);
    EXPECT_EQ(L"Headphone 1", ChildText(speaker, L"Name"));
    EXPECT_EQ(L"0", ChildText(speaker, L"OutputToken"));
    SAnswer inputs = Post("<trt:GetAudioSourceConfigurations/>");
    EXPECT_EQ(L"Mic 1", ChildText(Listed(inputs, L"GetAudioSourceConfigurationsResponse").at(0), L"Name"));

    // A third camera the status does not know yet: listed, with Bounds of no size.
    m_config.m_iNumVideoChannels = 3;
    std::string message;
    // Only the configuration is sent again. m_status still describes two cameras, so the two
    // reports disagree on the third.
    mu::CreateXMLMessageString(m_config, message);
    ASSERT_TRUE(m_pDevice->Feed(message));
    SAnswer changed = Post("<trt:GetVideoSourceConfigurations/>");
    std::vector<CEasyXMLNode> three = Listed(changed, L"GetVideoSourceConfigurationsResponse");
    ASSERT_EQ(3u, three.size());
    CEasyXMLNode empty = three[2].GetChildByName(std::wstring(L"Bounds"), SCHEMA_NS);
    ASSERT_TRUE(empty.IsValid());
    EXPECT_EQ(L"0", Attribute(empty, L"width"));
    EXPECT_EQ(L"0", Attribute(empty, L"height"));
}

// A change is merged into the stored configuration: what the request leaves out keeps its value.
// There is no MakeSet here, so the first request must also cope with a set that does not exist
// yet.
TEST_F(ONVIFMediaConfigurations, ASetVideoEncoderChangesOnlyWhatItCarries)
{
    EXPECT_EQ("HTTP/1.1 200 OK",
              Post(SetVideoEncoder("0", "<tt:Name>Front</tt:Name><tt:Resolution><tt:Width>320</tt:Width>"
                                        "<tt:Height>240</tt:Height></tt:Resolution>"))
                  .m_sStatus);
    SAnswer answer = GetVideoEncoder("0");
    CEasyXMLNode configuration = answer.Find({{L"GetVideoEncoderConfigurationResponse", MEDIA_NS}, {L"Configuration", MEDIA_NS}});
    ASSERT_TRUE(configuration.IsValid()) << answer.m_sBody;
    CEasyXMLNode resolution = configuration.GetChildByName(std::wstring(L"Resolution"), SCHEMA_NS);
    CEasyXMLNode rate = configuration.GetChildByName(std::wstring(L"RateControl"), SCHEMA_NS);
    EXPECT_EQ(L"320", ChildText(resolution, L"Width"));
    EXPECT_EQ(L"240", ChildText(resolution, L"Height"));
    // The request had no RateControl, so the frame rate and bitrate still have the values the
    // device reported.
    EXPECT_EQ(L"25", ChildText(rate, L"FrameRateLimit"));
    EXPECT_EQ(L"512", ChildText(rate, L"BitrateLimit"));

    // A new token makes nothing (the no-configuration fault).
    Post(SetVideoEncoder("X1", "<tt:Name>Extra</tt:Name><tt:RateControl><tt:FrameRateLimit>5</tt:FrameRateLimit>"
                               "</tt:RateControl>"));
    SAnswer all = Post("<trt:GetVideoEncoderConfigurations/>");
    std::vector<CEasyXMLNode> listed = Listed(all, L"GetVideoEncoderConfigurationsResponse");
    // Still the two cameras: the refused token X1 has left no entry behind.
    ASSERT_EQ(2u, listed.size());

    // Without a token nothing changes; an unknown token reads as an empty answer.
    EXPECT_EQ("HTTP/1.1 200 OK",
              Post("<trt:SetVideoEncoderConfiguration><trt:Configuration><tt:Name>None</tt:Name>"
                   "</trt:Configuration></trt:SetVideoEncoderConfiguration>")
                  .m_sStatus);
    // Reading and changing differ for an unknown token: a read answers 200 with a response element
    // that holds no Configuration, while a change is refused with a fault.
    SAnswer unknown = GetVideoEncoder("nothing");
    EXPECT_EQ("HTTP/1.1 200 OK", unknown.m_sStatus);
    ASSERT_TRUE(unknown.Find({{L"GetVideoEncoderConfigurationResponse", MEDIA_NS}}).IsValid());
    EXPECT_FALSE(unknown.Find({{L"GetVideoEncoderConfigurationResponse", MEDIA_NS}, {L"Configuration", MEDIA_NS}}).IsValid());
}

// A change names a configuration the device has: an unknown token is the no-configuration
// fault and adds nothing, whatever the kind.
TEST_F(ONVIFMediaConfigurations, AChangeOfAnUnknownTokenIsRefusedAndAddsNothing)
{
    MakeSet();
    // Each row pairs a change with the list in which an added entry would show. The contents are
    // otherwise acceptable, for instance source 0 exists, so the unknown token is the only reason
    // left for the refusal.
    const struct
    {
        const char* m_szOperation;
        const char* m_szContent;
        const char* m_szList;
        const wchar_t* m_wszListResponse;
    } kinds[] = {
        {"SetVideoEncoderConfiguration", "<tt:Name>x</tt:Name>", "GetVideoEncoderConfigurations",
         L"GetVideoEncoderConfigurationsResponse"},
        {"SetAudioEncoderConfiguration", "<tt:Name>x</tt:Name>", "GetAudioEncoderConfigurations",
         L"GetAudioEncoderConfigurationsResponse"},
        {"SetAudioDecoderConfiguration", "<tt:Name>x</tt:Name>", "GetAudioDecoderConfigurations",
         L"GetAudioDecoderConfigurationsResponse"},
        {"SetVideoSourceConfiguration", "<tt:SourceToken>0</tt:SourceToken>", "GetVideoSourceConfigurations",
         L"GetVideoSourceConfigurationsResponse"},
        {"SetAudioSourceConfiguration", "<tt:SourceToken>0</tt:SourceToken>", "GetAudioSourceConfigurations",
         L"GetAudioSourceConfigurationsResponse"},
        {"SetAudioOutputConfiguration", "<tt:OutputToken>0</tt:OutputToken>", "GetAudioOutputConfigurations",
         L"GetAudioOutputConfigurationsResponse"},
    };
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.m_szOperation);
        size_t before = Listed(Post(std::string("<trt:") + kind.m_szList + "/>"), kind.m_wszListResponse).size();
        // Uses a different token each time, new-0 to new-2. If refused changes did leave entries,
        // the list would grow by three and not just by one.
        for (int i = 0; i < 3; ++i)
        {
            SAnswer answer = Post(std::string("<trt:") + kind.m_szOperation + "><trt:Configuration token=\"new-" +
                                  std::to_string(i) + "\">" + kind.m_szContent + "</trt:Configuration>" +
                                  "<trt:ForcePersistence>true</trt:ForcePersistence></trt:" + kind.m_szOperation +
                                  ">");
            EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.m_sStatus) << answer.m_sBody;
            // The status line alone would not do: a value outside the device's capabilities is
            // answered with 400 as well, but with another fault code.
            EXPECT_NE(std::string::npos, answer.m_sBody.find("ter:NoConfig")) << answer.m_sBody;
        }
        EXPECT_EQ(before, Listed(Post(std::string("<trt:") + kind.m_szList + "/>"), kind.m_wszListResponse).size());
    }
}

// The channel counts a device reports are held to what the front lists.
TEST_F(ONVIFMediaConfigurations, ChannelCountsAreHeldWithinTheirBound)
{
    // A count above the bound is cut to MAX_CHANNELS and a negative one becomes 0, while 3 passes
    // unchanged. The rows run on the same device, so the list must also shrink from the bound to
    // nothing and then grow back to three.
    const struct
    {
        int m_iReported;
        size_t m_uListed;
    } counts[] = {{2000000000, CONVIFWebExtension::MAX_CHANNELS}, {-5, 0}, {3, 3}};
    for (const auto& count : counts)
    {
        SCOPED_TRACE(count.m_iReported);
        m_config.m_iNumVideoChannels = count.m_iReported;
        std::string message;
        mu::CreateXMLMessageString(m_config, message);
        // Feed must accept the message even for an absurd count: the number is held within its
        // bound, the report is not rejected.
        ASSERT_TRUE(m_pDevice->Feed(message));
        SAnswer sources = Post("<trt:GetVideoSourceConfigurations/>");
        EXPECT_EQ(count.m_uListed, Listed(sources, L"GetVideoSourceConfigurationsResponse").size());
    }
}

// A device that reports no maximum bitrate takes rates whose bit/s fit a device command, and
// no larger.
TEST_F(ONVIFMediaConfigurations, WithoutADeviceMaximumTheBitrateStaysWithinACommandsRange)
{
    // Here 0 means that the device states no maximum, not that no bitrate is allowed.
    m_config.m_iMaxVideoBitrate = 0;
    m_config.m_iMaxAudioBitrate = 0;
    std::string message;
    mu::CreateXMLMessageString(m_config, message);
    ASSERT_TRUE(m_pDevice->Feed(message));
    // Comes after the new configuration has been fed, so the set is made with the maximums already
    // absent.
    MakeSet();
    // Requests give kbit/s and the device command takes bit/s in a 32-bit int, whose largest value
    // is 2147483647. 2147483 * 1000 = 2147483000 still fits, while 2147484 * 1000 = 2147484000
    // does not. An audio rate of 96 passes here, although 72 is already too high for a device that
    // does state its maximum.
    const struct
    {
        std::string m_sRequest;
        const char* m_szStatus;
    } cases[] = {
        {SetVideoEncoder("0", "<tt:RateControl><tt:BitrateLimit>2147484</tt:BitrateLimit></tt:RateControl>"),
         "HTTP/1.1 400 Bad Request"},
        {SetVideoEncoder("0", "<tt:RateControl><tt:BitrateLimit>2147483</tt:BitrateLimit></tt:RateControl>"),
         "HTTP/1.1 200 OK"},
        {"<trt:SetAudioEncoderConfiguration><trt:Configuration token=\"0\"><tt:Bitrate>2147484</tt:Bitrate>"
         "</trt:Configuration></trt:SetAudioEncoderConfiguration>",
         "HTTP/1.1 400 Bad Request"},
        {"<trt:SetAudioEncoderConfiguration><trt:Configuration token=\"0\"><tt:Bitrate>96</tt:Bitrate>"
         "</trt:Configuration></trt:SetAudioEncoderConfiguration>",
         "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.m_szStatus, Post(c.m_sRequest).m_sStatus) << c.m_sRequest;
    // Reads the largest accepted rate back in kbit/s, to show that it was stored whole and not cut
    // or wrapped.
    EXPECT_EQ(L"2147483", GetVideoEncoder("0").Text({{L"GetVideoEncoderConfigurationResponse", MEDIA_NS},
                                                     {L"Configuration", MEDIA_NS},
                                                     {L"RateControl", SCHEMA_NS},
                                                     {L"BitrateLimit", SCHEMA_NS}}));
}

// Tries values on both sides of the device's limits. A refusal must carry the right fault, be
// logged and leave the set as it was.
TEST_F(ONVIFMediaConfigurations, ValuesOutsideTheDevicesCapabilitiesAreRefusedAndChangeNothing)
{
    MakeSet();
    const std::string resolution = "<tt:Resolution><tt:Width>%W</tt:Width><tt:Height>%H</tt:Height></tt:Resolution>";
    // The order of the rows matters, since accepted changes stay in the set. The first row makes
    // the size 320x240, so a later width of 640 alone yields 640x240, which the device does not
    // list. Had the size still been 640x480, that same request would have been accepted.
    const struct
    {
        const char* m_szName;
        std::string m_sRequest;
        // Limits are inclusive: frame rate 30 and bitrate 2000 are taken, 31 and 2001 are not.
        // Source numbers start at 0, so with two cameras source 2 is the first that does not
        // exist, and with one speaker it is output 1.
        bool m_bRefused;
    } cases[] = {
        {"listed size", SetVideoEncoder("0", "<tt:Resolution><tt:Width>320</tt:Width><tt:Height>240</tt:Height></tt:Resolution>"), false},
        {"unlisted size", SetVideoEncoder("0", "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"), true},
        {"width alone makes an unlisted size", SetVideoEncoder("0", "<tt:Resolution><tt:Width>640</tt:Width></tt:Resolution>"), true},
        {"width not a number", SetVideoEncoder("0", "<tt:Resolution><tt:Width>wide</tt:Width><tt:Height>240</tt:Height></tt:Resolution>"), true},
        {"frame rate 0", SetVideoEncoder("0", "<tt:RateControl><tt:FrameRateLimit>0</tt:FrameRateLimit></tt:RateControl>"), true},
        {"frame rate above the maximum", SetVideoEncoder("0", "<tt:RateControl><tt:FrameRateLimit>31</tt:FrameRateLimit></tt:RateControl>"), true},
        {"frame rate at the maximum", SetVideoEncoder("0", "<tt:RateControl><tt:FrameRateLimit>30</tt:FrameRateLimit></tt:RateControl>"), false},
        {"bitrate above the maximum", SetVideoEncoder("0", "<tt:RateControl><tt:BitrateLimit>2001</tt:BitrateLimit></tt:RateControl>"), true},
        {"bitrate negative", SetVideoEncoder("0", "<tt:RateControl><tt:BitrateLimit>-5</tt:BitrateLimit></tt:RateControl>"), true},
        {"bitrate at the maximum", SetVideoEncoder("0", "<tt:RateControl><tt:BitrateLimit>2000</tt:BitrateLimit></tt:RateControl>"), false},
        {"audio bitrate below", "<trt:SetAudioEncoderConfiguration><trt:Configuration token=\"0\"><tt:Bitrate>8</tt:Bitrate></trt:Configuration></trt:SetAudioEncoderConfiguration>", true},
        {"audio bitrate above", "<trt:SetAudioEncoderConfiguration><trt:Configuration token=\"0\"><tt:Bitrate>72</tt:Bitrate></trt:Configuration></trt:SetAudioEncoderConfiguration>", true},
        {"audio bitrate inside", "<trt:SetAudioEncoderConfiguration><trt:Configuration token=\"0\"><tt:Bitrate>48</tt:Bitrate></trt:Configuration></trt:SetAudioEncoderConfiguration>", false},
        {"sample rate unlisted", "<trt:SetAudioEncoderConfiguration><trt:Configuration token=\"0\"><tt:SampleRate>11</tt:SampleRate></trt:Configuration></trt:SetAudioEncoderConfiguration>", true},
        {"sample rate listed", "<trt:SetAudioEncoderConfiguration><trt:Configuration token=\"0\"><tt:SampleRate>16</tt:SampleRate></trt:Configuration></trt:SetAudioEncoderConfiguration>", false},
        {"video source of no camera", "<trt:SetVideoSourceConfiguration><trt:Configuration token=\"0\"><tt:SourceToken>2</tt:SourceToken></trt:Configuration></trt:SetVideoSourceConfiguration>", true},
        {"video source not a number", "<trt:SetVideoSourceConfiguration><trt:Configuration token=\"0\"><tt:SourceToken>abc</tt:SourceToken></trt:Configuration></trt:SetVideoSourceConfiguration>", true},
        {"audio source of no microphone", "<trt:SetAudioSourceConfiguration><trt:Configuration token=\"0\"><tt:SourceToken>-1</tt:SourceToken></trt:Configuration></trt:SetAudioSourceConfiguration>", true},
        {"audio output of no speaker", "<trt:SetAudioOutputConfiguration><trt:Configuration token=\"0\"><tt:OutputToken>1</tt:OutputToken></trt:Configuration></trt:SetAudioOutputConfiguration>", true},
        {"audio output of the speaker", "<trt:SetAudioOutputConfiguration><trt:Configuration token=\"0\"><tt:OutputToken>0</tt:OutputToken></trt:Configuration></trt:SetAudioOutputConfiguration>", false},
    };
    for (const auto& c : cases)
    {
        SDeviceMediaConfigurations before;
        // Copies of the values, not pointers into the set: the lock is released before the request
        // is posted, and a pointer would show the changed entry instead of the old one.
        SVideoEncoderConfiguration video;
        SAudioEncoderConfiguration audio;
        std::map<std::wstring, int> sources;
        {
            CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
            SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, false);
            video = *set->m_mapVideoEncoders.Find(L"0");
            audio = *set->m_mapAudioEncoders.Find(L"0");
            sources = set->m_mapVideoSourceChannels;
        }
        // Clears the log for each row, so that the refusal found below comes from this request and
        // not from an earlier row.
        m_logger.Clear();
        SAnswer answer = Post(c.m_sRequest);
        // An accepted row is checked by its status alone. The copies taken above are not compared,
        // because the set is meant to have changed.
        if (!c.m_bRefused)
        {
            EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << c.m_szName << answer.m_sBody;
            continue;
        }
        EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.m_sStatus) << c.m_szName;
        // The fault code is nested: Sender at the top, InvalidArgVal as its subcode and
        // ConfigModify as the subcode of that. Each level is read from the node of the one above.
        CEasyXMLNode code = answer.Find({{L"Fault", ENV_NS}, {L"Code", ENV_NS}});
        EXPECT_EQ(L"env:Sender", ChildText(code, L"Value", ENV_NS)) << c.m_szName;
        CEasyXMLNode subcode = code.GetChildByName(std::wstring(L"Subcode"), ENV_NS);
        EXPECT_EQ(L"ter:InvalidArgVal", ChildText(subcode, L"Value", ENV_NS)) << c.m_szName;
        EXPECT_EQ(L"ter:ConfigModify",
                  ChildText(subcode.GetChildByName(std::wstring(L"Subcode"), ENV_NS), L"Value", ENV_NS))
            << c.m_szName;
        EXPECT_TRUE(m_logger.Has(L"ONVIF configuration change refused")) << c.m_szName;
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, false);
        // Compares whole configurations by value, so a refused request that had already stored one
        // of its fields would be caught.
        EXPECT_EQ(video, *set->m_mapVideoEncoders.Find(L"0")) << c.m_szName;
        EXPECT_EQ(audio, *set->m_mapAudioEncoders.Find(L"0")) << c.m_szName;
        EXPECT_EQ(sources, set->m_mapVideoSourceChannels) << c.m_szName;
    }
}

// The media and device IO services work on the same bindings of tokens to cameras: a change made
// through one is seen through the other.
TEST_F(ONVIFMediaConfigurations, SourcesAreReadAndReboundThroughBothServices)
{
    MakeSet();
    // Token "0" bound to the second camera: both lookups now name channel 1.
    SAnswer set = Post("<tmd:SetVideoSourceConfiguration xmlns:tmd=\"http://www.onvif.org/ver10/deviceio/wsdl\">"
                       "<tmd:Configuration token=\"0\"><tt:SourceToken>1</tt:SourceToken></tmd:Configuration>"
                       "<tmd:ForcePersistence>true</tmd:ForcePersistence></tmd:SetVideoSourceConfiguration>");
    EXPECT_EQ("HTTP/1.1 200 OK", set.m_sStatus);
    // The response must be in the namespace of the service that was asked, here device IO.
    EXPECT_TRUE(set.Find({{L"SetVideoSourceConfigurationResponse", DEVICEIO_NS}}).IsValid()) << set.m_sBody;
    {
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        SDeviceMediaConfigurations* model = m_pFront->GetDeviceMediaConfigurations(7, false);
        // The two maps are not inverses after a rebinding. Token 0 now leads to channel 1, and
        // channel 1 to token 0, but the entries for token 1 and channel 0 keep their old values.
        // Both tokens thus name channel 1 and both channels name token 0.
        EXPECT_EQ((std::map<std::wstring, int>{{L"0", 1}, {L"1", 1}}), model->m_mapVideoSourceChannels);
        EXPECT_EQ((std::map<int, std::wstring>{{0, L"0"}, {1, L"0"}}), model->m_mapVideoSourceTokens);
    }

    const struct
    {
        const char* m_szService;
        std::wstring m_wsNamespace;
        std::string m_sContent;
        // The expected pairs of token and SourceToken, in order of appearance. A lookup by
        // configuration token gives the channel bound to it, so token 0 shows source 1. A lookup
        // by source gives the token of that channel together with the channel asked for, so source
        // 0 shows token 0 with source 0. A request with both gets both answers, configuration
        // token first, and the unknown token 9 gets none.
        std::vector<std::pair<std::wstring, std::wstring>> m_vTokenAndSource;
    } cases[] = {
        {"trt", MEDIA_NS, "<trt:ConfigurationToken>0</trt:ConfigurationToken>", {{L"0", L"1"}}},
        {"tmd", DEVICEIO_NS, "<tmd:ConfigurationToken>1</tmd:ConfigurationToken><tmd:VideoSourceToken>0</tmd:VideoSourceToken>",
         {{L"1", L"1"}, {L"0", L"0"}}},
        {"trt", MEDIA_NS, "<trt:VideoSourceToken>abc</trt:VideoSourceToken>", {{L"0", L"0"}}},
        {"trt", MEDIA_NS, "<trt:ConfigurationToken>9</trt:ConfigurationToken>", {}},
    };
    for (const auto& c : cases)
    {
        std::string service = c.m_szService;
        // The trt prefix needs no declaration in these requests, but tmd does, so it is added on
        // the request element.
        std::string declaration = service == "tmd" ? " xmlns:tmd=\"http://www.onvif.org/ver10/deviceio/wsdl\"" : "";
        SAnswer answer = Post("<" + service + ":GetVideoSourceConfiguration" + declaration + ">" + c.m_sContent + "</" +
                              service + ":GetVideoSourceConfiguration>");
        CEasyXMLNode response = answer.Find({{L"GetVideoSourceConfigurationResponse", c.m_wsNamespace}});
        ASSERT_TRUE(response.IsValid()) << c.m_sContent << answer.m_sBody;
        // Checked in the raw text because a lookup by namespace does not see the prefix. It is par
        // for both services.
        EXPECT_NE(std::string::npos, answer.m_sBody.find("<par:GetVideoSourceConfigurationResponse")) << answer.m_sBody;
        std::vector<CEasyXMLNode> found = Children(response, L"Configuration", c.m_wsNamespace);
        ASSERT_EQ(c.m_vTokenAndSource.size(), found.size()) << c.m_sContent;
        for (size_t i = 0; i < found.size(); i++)
        {
            EXPECT_EQ(c.m_vTokenAndSource[i].first, Attribute(found[i], L"token")) << c.m_sContent;
            EXPECT_EQ(c.m_vTokenAndSource[i].second, ChildText(found[i], L"SourceToken")) << c.m_sContent;
        }
    }

    // The audio kinds, through the device IO service.
    SAnswer mic = Post("<tmd:GetAudioSourceConfiguration xmlns:tmd=\"http://www.onvif.org/ver10/deviceio/wsdl\">"
                       "<tmd:AudioSourceToken>0</tmd:AudioSourceToken></tmd:GetAudioSourceConfiguration>");
    CEasyXMLNode input = mic.Find({{L"GetAudioSourceConfigurationResponse", DEVICEIO_NS}, {L"Configuration", DEVICEIO_NS}});
    EXPECT_EQ(L"Mic 1", ChildText(input, L"Name"));
    // The speaker is asked for through the media service, so its answer is looked up in the media
    // namespace, unlike the microphone's above.
    SAnswer speaker = Post("<trt:GetAudioOutputConfiguration><trt:ConfigurationToken>0</trt:ConfigurationToken>"
                           "</trt:GetAudioOutputConfiguration>");
    CEasyXMLNode output = speaker.Find({{L"GetAudioOutputConfigurationResponse", MEDIA_NS}, {L"Configuration", MEDIA_NS}});
    EXPECT_EQ(L"0", ChildText(output, L"OutputToken"));
}

// Changes both audio kinds and reads them back. The statuses of the changes are not looked at; a
// refused one would show in the values read afterwards.
TEST_F(ONVIFMediaConfigurations, AudioEncodersAndDecodersAreSetAndReadBack)
{
    Post("<trt:SetAudioEncoderConfiguration><trt:Configuration token=\"0\"><tt:Name>Voice</tt:Name>"
         "<tt:Bitrate>24</tt:Bitrate><tt:SampleRate>8</tt:SampleRate><tt:Encoding>G711</tt:Encoding>"
         "</trt:Configuration></trt:SetAudioEncoderConfiguration>");
    Post("<trt:SetAudioDecoderConfiguration><trt:Configuration token=\"0\"><tt:Name>Speaker</tt:Name>"
         "</trt:Configuration></trt:SetAudioDecoderConfiguration>");
    SAnswer encoder = Post("<trt:GetAudioEncoderConfiguration><trt:ConfigurationToken>0</trt:ConfigurationToken>"
                           "</trt:GetAudioEncoderConfiguration>");
    CEasyXMLNode voice = encoder.Find({{L"GetAudioEncoderConfigurationResponse", MEDIA_NS}, {L"Configuration", MEDIA_NS}});
    EXPECT_EQ(L"Voice", ChildText(voice, L"Name"));
    // Both numbers differ from the 32 and 44 that the device reported, so they can only come from
    // the request.
    EXPECT_EQ(L"24", ChildText(voice, L"Bitrate"));
    EXPECT_EQ(L"8", ChildText(voice, L"SampleRate"));
    EXPECT_EQ(L"AAC", ChildText(voice, L"Encoding")) << "the device's codec, not the request's";
    SAnswer decoder = Post("<trt:GetAudioDecoderConfiguration><trt:ConfigurationToken>0</trt:ConfigurationToken>"
                           "</trt:GetAudioDecoderConfiguration>");
    CEasyXMLNode speaker = decoder.Find({{L"GetAudioDecoderConfigurationResponse", MEDIA_NS}, {L"Configuration", MEDIA_NS}});
    EXPECT_EQ(L"Speaker", ChildText(speaker, L"Name"));
}

// With no such device there is nothing to list and no limits to check a change against, so the
// handlers answer with a bare 400 instead of a SOAP fault.
TEST_F(ONVIFMediaConfigurations, ListsAndChangesOfADeviceThatLeftAnswerBadRequest)
{
    // The complete response, compared byte for byte: an empty body with a Content-Length of 0.
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    const int gone = 99;
    // The handlers are called directly with the ID of a device that is not connected. They return
    // true although the answer is an error: the request has been dealt with and its answer is in
    // m_context. Take must be called after each one, so that the next comparison sees just its own
    // response.
    EXPECT_TRUE(m_pFront->ProcessGetVideoEncoderConfigurationsRequest(&m_context, gone));
    EXPECT_EQ(bad, m_context.Take());
    EXPECT_TRUE(m_pFront->ProcessGetVideoSourceConfigurationsRequest(&m_context, gone, L"GetVideoSourceConfigurations"));
    EXPECT_EQ(bad, m_context.Take());
    EXPECT_TRUE(m_pFront->ProcessGetAudioDecoderConfigurationsRequest(&m_context, gone));
    EXPECT_EQ(bad, m_context.Take());

    // A change cannot be checked against the device's capabilities: refused, nothing stored.
    std::string text = Envelope(SetVideoEncoder("0", "<tt:Resolution><tt:Width>320</tt:Width></tt:Resolution>"));
    // Does by hand the steps that lead to a handler: the envelope is parsed as XML, and the SOAP
    // context is then read from that document.
    CEasyXML document;
    ASSERT_TRUE(document.LoadFromText(text.data(), int(text.size())).IsValid());
    SSoapXMLContext request(m_pHub, &m_logger);
    ASSERT_TRUE(request.FromXML(document));
    EXPECT_TRUE(m_pFront->ProcessSetVideoEncoderConfigurationRequest(&m_context, gone, request));
    EXPECT_EQ(bad, m_context.Take());
    CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
    // None of the calls above, neither the lists nor the change, may have made a set for this ID.
    EXPECT_EQ(nullptr, m_pFront->GetDeviceMediaConfigurations(gone, false));
}

// Label "threads": ONVIFMediaConfigurations.ConcurrentRequestsAndStatusReportsKeepTheSetWhole
TEST_F(ONVIFMediaConfigurations, ConcurrentRequestsAndStatusReportsKeepTheSetWhole)
{
    MakeSet();
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    // Threads 1 and 3 change encoders while 0 and 2 list them, 40 requests each, and the main
    // thread sends status reports at the same time.
    for (int t = 0; t < 4; t++)
    {
        // The thread number t is captured by value because the loop goes on changing it. The
        // counter is captured by reference, which is valid because the threads are joined before
        // it goes out of scope.
        threads.emplace_back([this, t, &failures]() {
            // One context per thread, since a shared one would mix the answers of different
            // requests.
            COnvifContextDouble context;
            for (int i = 0; i < 40; i++)
            {
                std::string body;
                // Writers alternate between the two encoders but ask for the same size, so the
                // final state does not depend on which thread comes last.
                if (t % 2)
                    body = Envelope(SetVideoEncoder(i % 2 ? "0" : "1",
                                                    "<tt:Resolution><tt:Width>320</tt:Width><tt:Height>240</tt:Height>"
                                                    "</tt:Resolution>"));
                else
                    body = Envelope("<trt:GetVideoEncoderConfigurations/>");
                if (!m_pFront->Post(&context, "/onvif/device_7", body.data(), int(body.size())))
                    failures++;
                if (SAnswer(context.Take()).m_sStatus != "HTTP/1.1 200 OK")
                    failures++;
            }
        });
    }
    // Only this thread touches m_status, so it needs no lock of its own. Each report carries a new
    // name, which makes it a real change to the set while requests are running.
    for (int i = 0; i < 20; i++)
    {
        m_status.m_vVideoChannels[1].m_wsName = L"Rear " + std::to_wstring(i);
        SendStatus(*m_pDevice, m_status);
    }
    for (std::thread& thread : threads)
        thread.join();
    // Read after the join, when no thread can add to it any more. Counting in the threads and
    // checking once here keeps the gtest checks on the main thread.
    EXPECT_EQ(0, failures.load());
    CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
    SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, false);
    // The reports are sent by one thread in order, so the name from the last one, number 19, must
    // be the one that stays.
    EXPECT_EQ(L"Rear 19", set->m_mapProfiles.Find(L"1")->m_wstrName);
    EXPECT_EQ(2u, set->m_mapVideoEncoders.size());
    // The first encoder started at a width of 640, which the status reports go on giving. The
    // requested 320 must survive them, as a report that repeats an old value does not undo a
    // client's change.
    EXPECT_EQ(320, set->m_mapVideoEncoders.Find(L"0")->m_iWidth);
    EXPECT_EQ(320, set->m_mapVideoEncoders.Find(L"1")->m_iWidth);
}

} // namespace

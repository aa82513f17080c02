/*
 * Lists, creates, fills and deletes the media profiles of device 7 and asks for their stream
 * addresses, checking the parsed answers, the subcodes of faults and the commands that reach the
 * device. Tests begin with the default profiles, one per camera, and name a profile by its token,
 * which an answer gives as a wide string and a request needs as a narrow one. Commands for the
 * device collect on its connection until DeviceReceived takes them, so a test empties it just
 * before the request it wants to observe. One test changes the front's stored configurations
 * directly under their lock, and another lets several clients work at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Support/ServerFraming.h"
#include "Utilities/ONVIFWebExtension/OnvifMediaFixture.h"

namespace
{
using namespace onviftest;

class ONVIFMediaProfiles : public COnvifMediaTest
{
protected:
    // The profile elements of a GetProfiles answer.
    std::vector<CEasyXMLNode> Profiles(const SAnswer& answer)
    {
        // EXPECT and not ASSERT, which GoogleTest allows only in functions returning void. After a
        // failure the list may be short, so callers assert its size before they index it.
        EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << answer.m_sBody;
        return Children(answer.Find({{L"GetProfilesResponse", MEDIA_NS}}), L"Profiles", MEDIA_NS);
    }

    SAnswer GetProfiles() { return Post("<trt:GetProfiles/>"); }

    size_t ProfileCount()
    {
        SAnswer all = GetProfiles();
        return Profiles(all).size();
    }

    SAnswer GetProfile(const std::string& token)
    {
        return Post("<trt:GetProfile><trt:ProfileToken>" + token + "</trt:ProfileToken></trt:GetProfile>");
    }

    SAnswer CreateProfile(const std::string& name, const std::string& token = "")
    {
        // Without a token the element is left out altogether, not sent empty, and the server then
        // makes up a token of its own.
        return Post("<trt:CreateProfile><trt:Name>" + name + "</trt:Name>" +
                    (token.empty() ? "" : "<trt:Token>" + token + "</trt:Token>") + "</trt:CreateProfile>");
    }

    // The token of the profile a CreateProfile answered.
    static std::wstring CreatedToken(const SAnswer& answer)
    {
        // The test with several clients takes an empty result as the sign that no profile was
        // made.
        return Attribute(answer.Find({{L"CreateProfileResponse", MEDIA_NS}, {L"Profile", MEDIA_NS}}), L"token");
    }

    SAnswer GetStreamUri(const std::string& token)
    {
        // This request carries the full StreamSetup. Other tests here send only the profile token
        // and expect an address for that as well.
        return Post("<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
                    "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
                    token + "</trt:ProfileToken></trt:GetStreamUri>");
    }

    static std::wstring StreamUri(const SAnswer& answer)
    {
        return answer.Text({{L"GetStreamUriResponse", MEDIA_NS}, {L"MediaUri", MEDIA_NS}, {L"Uri", SCHEMA_NS}});
    }

    // The two subcode values of a fault answer: "ter:Generic ter:Specific".
    static std::wstring FaultSubcodes(const SAnswer& answer)
    {
        // The specific code is nested inside the general one, so the path leads to the first
        // Subcode and the second value is read from the Subcode within it. An unknown profile, for
        // example, gives "ter:InvalidArgVal ter:NoProfile".
        CEasyXMLNode subcode = answer.Find({{L"Fault", ENV_NS}, {L"Code", ENV_NS}, {L"Subcode", ENV_NS}});
        std::wstring outer = ChildText(subcode, L"Value", ENV_NS);
        std::wstring inner = ChildText(subcode.GetChildByName(std::wstring(L"Subcode"), ENV_NS), L"Value", ENV_NS);
        return outer + L" " + inner;
    }

    // What the hub has sent device 7 since the last call, as message text.
    std::string DeviceReceived()
    {
        // The reader takes the messages out of their frames. It is new on each call, so nothing is
        // carried over from the bytes of an earlier one.
        servertest::CFrameReader reader;
        std::string sent = m_pDevice->Connection()->TakeSent();
        reader.Add(sent.data(), sent.size());
        return reader.Text();
    }

    // The commands of a kind in the text, one "vuz:CaptureDeviceCommand" element each.
    static std::vector<std::string> Commands(const std::string& text, const std::string& type)
    {
        std::vector<std::string> found;
        // No closing bracket, because the attributes follow directly after the name.
        const std::string start = "<vuz:CaptureDeviceCommand";
        for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1))
        {
            // An element whose end tag is not found reaches to the end of the text, so it still
            // counts and shows up in a failure message.
            size_t end = text.find("</vuz:CaptureDeviceCommand>", at);
            std::string element = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // The quotes are part of the search, so the type has to match in full and not just as
            // the beginning of a longer one.
            if (element.find("vuz:Type=\"" + type + "\"") != std::string::npos)
                found.push_back(element);
        }
        return found;
    }

    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // A field of a command as the device reads it.
    static std::string Field(const std::string& name, const std::string& value)
    {
        // Both tags are part of the result, so Has finds a value only in full: a Bitrate of 48000
        // is not found in one of 480000.
        return "<vuz:" + name + ">" + value + "</vuz:" + name + ">";
    }
};

TEST_F(ONVIFMediaProfiles, TheDefaultProfilesHoldTheirChannelsConfigurations)
{
    SAnswer all = GetProfiles();
    std::vector<CEasyXMLNode> profiles = Profiles(all);
    ASSERT_EQ(2u, profiles.size());

    // The first camera with its microphone: both sources and encoders, all named "0".
    CEasyXMLNode front = profiles[0];
    EXPECT_EQ(L"0", Attribute(front, L"token"));
    EXPECT_EQ(L"true", Attribute(front, L"fixed"));
    // Names count from 1 and tokens from 0: the microphone of token "0" is "Mic 1", and the
    // profile with token "1" is "Camera 2". A camera with a name of its own, here "Front", appears
    // under that name.
    EXPECT_EQ(L"Front + Mic 1", ChildText(front, L"Name"));
    const wchar_t* const kinds[] = {L"VideoSourceConfiguration", L"AudioSourceConfiguration",
                                    L"VideoEncoderConfiguration", L"AudioEncoderConfiguration"};
    for (const wchar_t* kind : kinds)
    {
        CEasyXMLNode element = front.GetChildByName(std::wstring(kind), SCHEMA_NS);
        ASSERT_TRUE(element.IsValid()) << std::string(kind, kind + wcslen(kind));
        EXPECT_EQ(L"0", Attribute(element, L"token"));
    }
    // The extension is where an audio output or an audio decoder would stand. A default profile
    // has neither, but the element itself must be present.
    CEasyXMLNode extension = front.GetChildByName(std::wstring(L"Extension"), SCHEMA_NS);
    ASSERT_TRUE(extension.IsValid());
    EXPECT_FALSE(extension.GetFirstChild().IsValid());

    // The second camera alone; the speaker is in no default profile.
    CEasyXMLNode rear = profiles[1];
    EXPECT_EQ(L"1", Attribute(rear, L"token"));
    EXPECT_EQ(L"Camera 2", ChildText(rear, L"Name"));
    EXPECT_EQ(L"1", Attribute(rear.GetChildByName(std::wstring(L"VideoSourceConfiguration"), SCHEMA_NS), L"token"));
    EXPECT_FALSE(rear.GetChildByName(std::wstring(L"AudioSourceConfiguration"), SCHEMA_NS).IsValid());
    EXPECT_FALSE(rear.GetChildByName(std::wstring(L"AudioEncoderConfiguration"), SCHEMA_NS).IsValid());

}

TEST_F(ONVIFMediaProfiles, GetProfileAnswersAProfileAlsoAsTheFirstRequestOfAll)
{
    // No GetProfiles goes before this request, so the default profiles must be there without
    // having been listed first.
    SAnswer single = GetProfile("1");
    EXPECT_EQ("HTTP/1.1 200 OK", single.m_sStatus) << single.m_sBody;
    CEasyXMLNode profile = single.Find({{L"GetProfileResponse", MEDIA_NS}, {L"Profile", MEDIA_NS}});
    EXPECT_EQ(L"1", Attribute(profile, L"token"));
    EXPECT_EQ(L"true", Attribute(profile, L"fixed"));
    EXPECT_EQ(L"Camera 2", ChildText(profile, L"Name"));
    EXPECT_EQ(L"1", Attribute(profile.GetChildByName(std::wstring(L"VideoEncoderConfiguration"), SCHEMA_NS), L"token"));
}

TEST_F(ONVIFMediaProfiles, ACreatedProfileIsNotFixedAndEmptyAndReplacesOneOfItsToken)
{
    SAnswer created = CreateProfile("Mobile");
    EXPECT_EQ("HTTP/1.1 200 OK", created.m_sStatus) << created.m_sBody;
    std::wstring token = CreatedToken(created);
    // A position of 0 means that the token begins with this prefix. The prefix has 8 characters,
    // so the next check asks for at least one more after it.
    ASSERT_EQ(0u, token.find(L"Profile_")) << created.m_sBody;
    EXPECT_GT(token.size(), 8u);
    CEasyXMLNode profile = created.Find({{L"CreateProfileResponse", MEDIA_NS}, {L"Profile", MEDIA_NS}});
    EXPECT_EQ(L"false", Attribute(profile, L"fixed"));
    EXPECT_EQ(L"Mobile", ChildText(profile, L"Name"));
    // Name and the empty extension only.
    std::vector<std::wstring> children;
    for (CEasyXMLNode child = profile.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        std::wstring local, uri;
        child.GetName(local, uri);
        children.push_back(local);
        EXPECT_EQ(SCHEMA_NS, uri);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"Name", L"Extension"}), children);

    // Listed after the default profiles ("P" sorts after every digit).
    SAnswer all = GetProfiles();
    std::vector<CEasyXMLNode> profiles = Profiles(all);
    ASSERT_EQ(3u, profiles.size());
    EXPECT_EQ(token, Attribute(profiles[2], L"token"));
    EXPECT_EQ(L"false", Attribute(profiles[2], L"fixed"));

    // A client's profile under the token "0" replaces the default one.
    created = CreateProfile("Door", "0");
    // The token given by the client is kept as it is, and the number of profiles stays at 3
    // because the old "0" makes room for the new one.
    EXPECT_EQ(L"0", CreatedToken(created)) << created.m_sBody;
    all = GetProfiles();
    profiles = Profiles(all);
    ASSERT_EQ(3u, profiles.size());
    EXPECT_EQ(L"Door", ChildText(profiles[0], L"Name"));
    EXPECT_EQ(L"false", Attribute(profiles[0], L"fixed"));
    // The replacement starts empty: the camera of the profile it replaced is not taken over.
    EXPECT_FALSE(profiles[0].GetChildByName(std::wstring(L"VideoSourceConfiguration"), SCHEMA_NS).IsValid());
}

TEST_F(ONVIFMediaProfiles, TenProfilesAreTheMostAndAFullDeviceRefusesANewOneWithAFault)
{
    // Eight new profiles and the two default ones make 10, the limit. Each is created without a
    // token, so all of them must get different ones to be counted separately.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ("HTTP/1.1 200 OK", CreateProfile("P" + std::to_string(i)).m_sStatus);
    ASSERT_EQ(10u, ProfileCount());

    const struct
    {
        // The empty token leaves the choice to the server and "extra" is not in use, so both would
        // add an eleventh profile. "1" exists already, and replacing it keeps the number at 10.
        const char* m_szToken;
        bool m_bCreated;
    } cases[] = {
        {"", false},
        {"extra", false},
        {"1", true},
    };
    for (const auto& c : cases)
    {
        SAnswer answer = CreateProfile("Late", c.m_szToken);
        if (c.m_bCreated)
        {
            EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << c.m_szToken;
            EXPECT_EQ(L"1", CreatedToken(answer));
        }
        else
        {
            EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.m_sStatus) << c.m_szToken;
            EXPECT_EQ(L"ter:Action ter:MaxNVTProfiles", FaultSubcodes(answer)) << answer.m_sBody;
        }
        // Checked after every case: a refusal must not have removed a profile, and a replacement
        // must not have added one.
        EXPECT_EQ(10u, ProfileCount()) << c.m_szToken;
    }
    EXPECT_TRUE(m_logger.Has(L"ONVIF media profiles are full"));
}

// A device with more cameras than the limit has more default profiles: one of them can still
// be replaced, and a new one is refused without losing any.
TEST_F(ONVIFMediaProfiles, ADeviceWithMoreCamerasThanTheLimitKeepsItsProfiles)
{
    // The changed configuration goes over the existing connection of device 7, before any request
    // for profiles. Twelve cameras give the default profiles "0" to "11", two more than the limit
    // of 10.
    m_config.m_iNumVideoChannels = 12;
    std::string message;
    mu::CreateXMLMessageString(m_config, message);
    ASSERT_TRUE(m_pDevice->Feed(message));
    ASSERT_EQ(12u, ProfileCount());
    SAnswer refused = CreateProfile("Late", "extra");
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", refused.m_sStatus);
    EXPECT_EQ(12u, ProfileCount());
    // "11" is the token of the last camera's profile. Replacing it is allowed although the device
    // is above the limit, because the number of profiles does not grow.
    SAnswer replaced = CreateProfile("Late", "11");
    EXPECT_EQ("HTTP/1.1 200 OK", replaced.m_sStatus) << replaced.m_sBody;
    EXPECT_EQ(L"11", CreatedToken(replaced));
    EXPECT_EQ(12u, ProfileCount());
}

TEST_F(ONVIFMediaProfiles, ConfigurationsAreAddedToAndRemovedFromAProfile)
{
    std::string token;
    {
        std::wstring wide = CreatedToken(CreateProfile("Mixer"));
        // Narrowed character by character, which works as long as the token consists of ASCII
        // characters.
        token.assign(wide.begin(), wide.end());
    }
    const struct
    {
        const char* m_szKind;
        const wchar_t* m_wszElement;
        // The video kinds use "1", the second camera, so that a server which always took the first
        // channel would be noticed. There is one microphone and one speaker, so the audio kinds
        // can only use "0".
        const char* m_szConfiguration;
        bool m_bInExtension;
    } cases[] = {
        {"VideoSource", L"VideoSourceConfiguration", "1", false},
        {"VideoEncoder", L"VideoEncoderConfiguration", "1", false},
        {"AudioSource", L"AudioSourceConfiguration", "0", false},
        {"AudioEncoder", L"AudioEncoderConfiguration", "0", false},
        {"AudioOutput", L"AudioOutputConfiguration", "0", true},
        {"AudioDecoder", L"AudioDecoderConfiguration", "0", true},
    };
    // The token of the profile's configuration of the kind; "-" when it has none.
    auto find = [&](const auto& c) {
        // Reads the profile anew each time, so what is checked is the stored profile and not the
        // answer to the change.
        SAnswer answer = GetProfile(token);
        CEasyXMLNode profile = answer.Find({{L"GetProfileResponse", MEDIA_NS}, {L"Profile", MEDIA_NS}});
        if (c.m_bInExtension)
            profile = profile.GetChildByName(std::wstring(L"Extension"), SCHEMA_NS);
        CEasyXMLNode element = profile.GetChildByName(std::wstring(c.m_wszElement), SCHEMA_NS);
        return element.IsValid() ? Attribute(element, L"token") : std::wstring(L"-");
    };
    for (const auto& c : cases)
    {
        // The operation names are put together from the kind: "VideoSource" gives
        // AddVideoSourceConfiguration and RemoveVideoSourceConfiguration.
        const std::string add = std::string("Add") + c.m_szKind + "Configuration";
        const std::string remove = std::string("Remove") + c.m_szKind + "Configuration";
        const std::string profile = "<trt:ProfileToken>" + token + "</trt:ProfileToken>";

        SAnswer answer = Post("<trt:" + add + ">" + profile + "<trt:ConfigurationToken>" + c.m_szConfiguration +
                              "</trt:ConfigurationToken></trt:" + add + ">");
        EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << add << answer.m_sBody;
        // The widened name is a temporary that lives until the end of the statement, so the
        // pointer handed to Find holds for the whole call.
        EXPECT_TRUE(answer.Find({{(std::wstring(add.begin(), add.end()) + L"Response").c_str(), MEDIA_NS}}).IsValid())
            << answer.m_sBody;
        const std::wstring configuration(c.m_szConfiguration, c.m_szConfiguration + strlen(c.m_szConfiguration));
        EXPECT_EQ(configuration, find(c)) << add;

        // A configuration the device does not have is refused and changes nothing.
        answer = Post("<trt:" + add + ">" + profile + "<trt:ConfigurationToken>7</trt:ConfigurationToken></trt:" +
                      add + ">");
        EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.m_sStatus) << add;
        EXPECT_EQ(L"ter:InvalidArgVal ter:NoConfig", FaultSubcodes(answer)) << add;
        EXPECT_EQ(configuration, find(c)) << add;

        // Removing needs no configuration token: the operation says which kind is meant, and the
        // profile alone says where.
        answer = Post("<trt:" + remove + ">" + profile + "</trt:" + remove + ">");
        EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << remove;
        EXPECT_EQ(L"-", find(c)) << remove;

        // A profile the device does not have.
        answer = Post("<trt:" + add + "><trt:ProfileToken>none</trt:ProfileToken><trt:ConfigurationToken>0"
                      "</trt:ConfigurationToken></trt:" + add + ">");
        // Configuration "0" exists for every kind in the table, so only the profile can be the
        // reason for this fault.
        EXPECT_EQ(L"ter:InvalidArgVal ter:NoProfile", FaultSubcodes(answer)) << add;
        answer = Post("<trt:" + remove + "><trt:ProfileToken>none</trt:ProfileToken></trt:" + remove + ">");
        EXPECT_EQ(L"ter:InvalidArgVal ter:NoProfile", FaultSubcodes(answer)) << remove;
    }
    EXPECT_TRUE(m_logger.Has(L"ONVIF media configuration not found"));
    EXPECT_TRUE(m_logger.Has(L"ONVIF media profile not found"));
}

TEST_F(ONVIFMediaProfiles, ADeletedProfileIsGoneAndAskingForItIsAFault)
{
    // A default profile can be deleted although it is listed as fixed, and the listing that
    // follows must not bring it back.
    SAnswer answer = Post("<trt:DeleteProfile><trt:ProfileToken>1</trt:ProfileToken></trt:DeleteProfile>");
    EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << answer.m_sBody;
    EXPECT_TRUE(answer.Find({{L"DeleteProfileResponse", MEDIA_NS}}).IsValid());
    SAnswer all = GetProfiles();
    std::vector<CEasyXMLNode> profiles = Profiles(all);
    ASSERT_EQ(1u, profiles.size());
    EXPECT_EQ(L"0", Attribute(profiles[0], L"token"));

    // The first three name the profile just deleted, the last one names none; all must end in the
    // same fault.
    const char* const requests[] = {
        "<trt:DeleteProfile><trt:ProfileToken>1</trt:ProfileToken></trt:DeleteProfile>",
        "<trt:GetProfile><trt:ProfileToken>1</trt:ProfileToken></trt:GetProfile>",
        "<trt:GetStreamUri><trt:ProfileToken>1</trt:ProfileToken></trt:GetStreamUri>",
        "<trt:GetProfile/>",
    };
    for (const char* request : requests)
    {
        answer = Post(request);
        EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.m_sStatus) << request;
        EXPECT_EQ(L"ter:InvalidArgVal ter:NoProfile", FaultSubcodes(answer)) << request;
    }
}

TEST_F(ONVIFMediaProfiles, TheStreamAddressIsTheOneTheRtspServerServesOnTheClientsHost)
{
    // A profile of the microphone alone, and one of nothing.
    std::wstring wide = CreatedToken(CreateProfile("Mic"));
    std::string mic(wide.begin(), wide.end());
    Post("<trt:AddAudioSourceConfiguration><trt:ProfileToken>" + mic + "</trt:ProfileToken><trt:ConfigurationToken>0"
         "</trt:ConfigurationToken></trt:AddAudioSourceConfiguration>");
    wide = CreatedToken(CreateProfile("Nothing"));
    std::string nothing(wide.begin(), wide.end());

    const struct
    {
        const char* m_szHost;
        std::string m_sProfile;
        // The port is the one in the Host header, or 12654 if it has none; colons inside the
        // brackets of an IPv6 address do not count as a port. The path numbers channels from 1, so
        // profile "1" leads to camera_2, and it names only the channels the profile has.
        const char* m_szUri;
    } cases[] = {
        {"10.0.0.5", "0", "rtsp://10.0.0.5:12654/stream/device_7_camera_1_mic_1.sdp"},
        {"10.0.0.5:8080", "0", "rtsp://10.0.0.5:8080/stream/device_7_camera_1_mic_1.sdp"},
        {"camera.example", "1", "rtsp://camera.example:12654/stream/device_7_camera_2.sdp"},
        {"[fd00::5]", "1", "rtsp://[fd00::5]:12654/stream/device_7_camera_2.sdp"},
        {"[fd00::5]:554", "1", "rtsp://[fd00::5]:554/stream/device_7_camera_2.sdp"},
        {"127.0.0.1:12654", mic, "rtsp://127.0.0.1:12654/stream/device_7_mic_1.sdp"},
    };
    for (const auto& c : cases)
    {
        // The value stays in the context for later requests too, so each case has to set its own.
        m_context.m_sHost = c.m_szHost;
        SAnswer answer = GetStreamUri(c.m_sProfile);
        EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << c.m_szHost;
        EXPECT_EQ(std::wstring(c.m_szUri, c.m_szUri + strlen(c.m_szUri)), StreamUri(answer)) << c.m_szHost;
    }

    // A Host that names no host, or none at all: the server's own address.
    for (const char* host : {"", "a b/c?d", "user@10.0.0.5"})
    {
        m_context.m_sHost = host;
        std::wstring uri = StreamUri(GetStreamUri("1"));
        EXPECT_EQ(0u, uri.find(L"rtsp://")) << host;
        EXPECT_NE(std::wstring::npos, uri.find(L":12654/stream/device_7_camera_2.sdp")) << host;
        // The search starts at 7, just behind the scheme, and makes sure that none of the odd
        // characters from the Host values got into the address.
        EXPECT_EQ(std::wstring::npos, uri.find_first_of(L" @?", 7)) << host;
    }

    // The server serves no stream of a device without a camera or a microphone.
    m_context.m_sHost = "10.0.0.5";
    // A profile without a camera and a microphone exists but has no stream, so this fault differs
    // from the one for an unknown profile.
    SAnswer answer = GetStreamUri(nothing);
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.m_sStatus);
    EXPECT_EQ(L"ter:Action ter:IncompleteConfiguration", FaultSubcodes(answer)) << answer.m_sBody;

    std::string uri;
    // Called directly to check the limit on length, which the return value reports: a host of 200
    // characters still fits, one of 240 does not.
    EXPECT_TRUE(CONVIFWebExtension::CreateStreamURI(7, std::string(200, 'h'), 0, 0, uri));
    EXPECT_FALSE(CONVIFWebExtension::CreateStreamURI(7, std::string(240, 'h'), 0, 0, uri));
}

TEST_F(ONVIFMediaProfiles, TheStreamAddressSendsTheDeviceTheEncoderValuesThatDiffer)
{
    // The profile's configurations as the device reports them: nothing to send.
    EXPECT_EQ(L"rtsp://127.0.0.1:12654/stream/device_7_camera_1_mic_1.sdp", StreamUri(GetStreamUri("0")));
    // Drops all that was sent up to here, so that the next reading covers a single request.
    DeviceReceived();
    EXPECT_EQ(L"rtsp://127.0.0.1:12654/stream/device_7_camera_1_mic_1.sdp", StreamUri(GetStreamUri("0")));
    std::string received = DeviceReceived();
    EXPECT_EQ(std::string::npos, received.find("CaptureDeviceCommand")) << received;

    // A client changed the encoders of profile "0".
    {
        // The pointers below lead into the front's own configurations, so the lock has to last as
        // long as they are used. The block ends before the next request, which works on the same
        // configurations.
        CONVIFWebExtension::CMediaConfigurationsLock lock(*m_pFront);
        SDeviceMediaConfigurations* set = m_pFront->GetDeviceMediaConfigurations(7, false);
        ASSERT_NE(nullptr, set);
        SVideoEncoderConfiguration* video = set->m_mapVideoEncoders.Find(L"0");
        // Stored in kbit/s but sent in bit/s: 1000 goes out as 1000000, and the audio bitrate of
        // 48 as 48000.
        video->m_iBitrate = 1000;
        video->m_iFrameRate = 15;
        video->m_iWidth = 320;
        video->m_iHeight = 240;
        SAudioEncoderConfiguration* audio = set->m_mapAudioEncoders.Find(L"0");
        audio->m_iBitrate = 48;
        audio->m_iSampleRate = 15; // the device's nearest rate is 16000
    }
    GetStreamUri("0");
    received = DeviceReceived();

    std::vector<std::string> bitrates = Commands(received, "Set Bit Rate");
    // One command for the video and one for the audio encoder, in this order. They have the same
    // type and index, so only MediaType tells them apart.
    ASSERT_EQ(2u, bitrates.size()) << received;
    for (const std::string& command : bitrates)
    {
        EXPECT_TRUE(Has(command, "vuz:DeviceID=\"7\"")) << command;
        // Sent as the front's own command, so that the device's answer comes back to it.
        EXPECT_TRUE(Has(command, "vuz:MonitorsChain=\"" + std::to_string(m_pFront->GetMonitorIdentifier()) + "\""))
            << command;
        EXPECT_TRUE(Has(command, Field("Index", "0"))) << command;
        EXPECT_TRUE(Has(command, Field("MediaStreamDestination", "Broadcast"))) << command;
    }
    EXPECT_TRUE(Has(bitrates[0], Field("MediaType", "Video")) && Has(bitrates[0], Field("Bitrate", "1000000")))
        << bitrates[0];
    EXPECT_TRUE(Has(bitrates[1], Field("MediaType", "Audio")) && Has(bitrates[1], Field("Bitrate", "48000")))
        << bitrates[1];
    std::vector<std::string> frameRates = Commands(received, "Set Frame Rate");
    ASSERT_EQ(1u, frameRates.size()) << received;
    EXPECT_TRUE(Has(frameRates[0], Field("FrameRate", "15"))) << frameRates[0];
    std::vector<std::string> sizes = Commands(received, "Set Image Size");
    // Width and height travel together, so two changed values make a single command.
    ASSERT_EQ(1u, sizes.size()) << received;
    EXPECT_TRUE(Has(sizes[0], Field("Width", "320")) && Has(sizes[0], Field("Height", "240"))) << sizes[0];
    std::vector<std::string> sampleRates = Commands(received, "Set Sample Rate");
    ASSERT_EQ(1u, sampleRates.size()) << received;
    EXPECT_TRUE(Has(sampleRates[0], Field("SampleRate", "16000")) && Has(sampleRates[0], Field("MediaType", "Audio")))
        << sampleRates[0];

    // The device took the settings over and reports them: nothing more is sent.
    m_status.m_vVideoChannels[0] = VideoStatus(L"Front", 320, 240, 15, 1000000, 0);
    // The device reports 16000 where the client stored 15. That no further command is expected
    // shows that the stored value is compared after it was matched to the device's nearest rate;
    // otherwise the same command would go out with every request.
    m_status.m_vAudioChannels[0] = AudioStatus(L"", 16000, 48000);
    SendStatus(*m_pDevice, m_status);
    // Emptied once more, so that what the status itself caused to be sent is not taken for an
    // effect of the request.
    DeviceReceived();
    GetStreamUri("0");
    received = DeviceReceived();
    EXPECT_EQ(std::string::npos, received.find("CaptureDeviceCommand")) << received;
}

// Label "threads": ONVIFMediaProfiles.ConcurrentClientsMakeAndDropProfilesWithoutLosingAny
TEST_F(ONVIFMediaProfiles, ConcurrentClientsMakeAndDropProfilesWithoutLosingAny)
{
    // Each client makes a profile, fills it, reads everything and drops it again, while the
    // others do the same and the device reports its status.
    const int CLIENTS = 4;
    const int ROUNDS = 25;
    // One string per client, so the threads never write to the same one. They are checked after
    // the join, when no thread can change them any more.
    std::vector<std::string> failures(CLIENTS);
    auto post = [&](COnvifContextDouble& context, const std::string& body) {
        std::string envelope = Envelope(body);
        // Goes to the front directly with the caller's context; the fixture's m_context is left
        // out because the threads would have to share it.
        m_pFront->Post(&context, "/onvif/device_7", envelope.data(), int(envelope.size()));
        return SAnswer(context.Take());
    };
    std::vector<std::thread> clients;
    // The number c is captured by value because the loop goes on changing it. The rest is captured
    // by reference, which holds because all threads are joined before these variables go away.
    for (int c = 0; c < CLIENTS; c++)
        clients.emplace_back([&, c]() {
            COnvifContextDouble context;
            for (int round = 0; round < ROUNDS; round++)
            {
                // A client has one profile at a time, so four clients add at most 4 to the 2
                // default ones. That stays below the limit of 10, and no creation should be
                // refused for want of room.
                SAnswer created = post(context, "<trt:CreateProfile><trt:Name>C</trt:Name></trt:CreateProfile>");
                std::wstring wide = CreatedToken(created);
                std::string token(wide.begin(), wide.end());
                const std::string profile = "<trt:ProfileToken>" + token + "</trt:ProfileToken>";
                // The elements of a braced list are evaluated from left to right, so the four
                // requests run in the order written and the profile is deleted last.
                SAnswer answers[] = {
                    post(context, "<trt:AddVideoSourceConfiguration>" + profile + "<trt:ConfigurationToken>1"
                                  "</trt:ConfigurationToken></trt:AddVideoSourceConfiguration>"),
                    post(context, "<trt:GetProfiles/>"),
                    post(context, "<trt:GetStreamUri>" + profile + "</trt:GetStreamUri>"),
                    post(context, "<trt:DeleteProfile>" + profile + "</trt:DeleteProfile>"),
                };
                if (token.empty())
                    failures[c] += "no profile made: " + created.m_sBody + "\n";
                for (const SAnswer& answer : answers)
                    if (answer.m_sStatus != "HTTP/1.1 200 OK")
                        failures[c] += token + ": " + answer.m_sStatus + " " + answer.m_sBody + "\n";
            }
        });
    // Runs on the test's own thread while the clients are working, so status messages and profile
    // requests meet in the front.
    for (int round = 0; round < ROUNDS; round++)
        SendStatus(*m_pDevice, m_status);
    for (std::thread& client : clients)
        client.join();
    for (const std::string& failure : failures)
        EXPECT_EQ("", failure);
    // Each client deleted what it had made, so exactly the default profiles are left.
    EXPECT_EQ(2u, ProfileCount());
}

TEST_F(ONVIFMediaProfiles, ProfileRequestsNeedALevelAboveActive)
{
    const struct
    {
        EDeviceAccessLevel m_edalLevel;
        bool m_bAnswered;
    } cases[] = {
        {EDAL_LEVEL_PASSIVE, false},
        {EDAL_LEVEL_ACTIVE, false},
        {EDAL_LEVEL_ADVANCED, true},
    };
    for (const auto& c : cases)
    {
        // Takes effect with the next request: the device stays connected while its level rises
        // from case to case, and the last one is answered.
        m_pHub->GetAccessPermissionTables()->SetDefaultDeviceAccessPermissionEntry(0, 7, c.m_edalLevel);
        for (const char* request : {"<trt:GetProfiles/>", "<trt:GetStreamUri><trt:ProfileToken>0</trt:ProfileToken>"
                                                          "</trt:GetStreamUri>"})
        {
            SAnswer answer = Post(request);
            EXPECT_EQ(c.m_bAnswered, answer.m_sStatus == "HTTP/1.1 200 OK") << request << " " << c.m_edalLevel;
            // Checked along with the status, so that a request which fails for some other reason
            // does not pass as a refusal.
            EXPECT_EQ(c.m_bAnswered, !Has(answer.m_sBody, "ter:NotAuthorized")) << request;
        }
    }
}

} // namespace

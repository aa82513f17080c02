/*
 * Tests the relay, input, source and output operations from the posted request to its effect.
 * SetUp gives device 7 its ports and channels by feeding it a configuration and a status, PostIn
 * sends an operation in a chosen namespace, and the helpers pick the answer apart. Relay switches
 * are also checked on the device's side, where DeviceReceived unpacks what the hub sent. That call
 * empties the connection's record, so a test sees just the commands since the call before. One
 * test calls the extension's handlers directly, to reach them with a device that is gone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Support/ServerFraming.h"
#include "Utilities/ONVIFWebExtension/OnvifMediaFixture.h"

// The device IO service of device 7: three output ports (a 1500 ms pulse port resting at 0, a
// plain port resting at 1, an 800 ms pulse port resting at 5), three input ports, the fixture's
// two cameras and a third one whose encoder reports no frame rate, a stereo microphone and one
// speaker.

namespace
{
using namespace onviftest;

// The relay operations are asked in this namespace as well as in DEVICEIO_NS, and the answer must
// come back in the one that was used.
const std::wstring DEVICE_NS = L"http://www.onvif.org/ver10/device/wsdl";

// Namespace names are plain ASCII.
std::string Ascii(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

class ONVIFDeviceIO : public COnvifMediaTest
{
protected:
    // The base SetUp must run first, as the lines after it change the configuration and status it
    // prepared and feed the device it connected.
    void SetUp() override
    {
        COnvifMediaTest::SetUp();
        m_config.m_vOutputPorts.resize(3);
        // The three ports cover the cases of the relay listing. 1500 ms gives a Monostable relay
        // with a delay of PT1S, 0 ms a Bistable one without a delay, and 800 ms a Monostable one
        // with PT0S. The rest values 0, 1 and 5 show that 0 means closed and other values open.
        m_config.m_vOutputPorts[0].m_iPulseTimeMS = 1500;
        m_config.m_vOutputPorts[0].m_iDefaultValue = 0;
        m_config.m_vOutputPorts[1].m_iPulseTimeMS = 0;
        m_config.m_vOutputPorts[1].m_iDefaultValue = 1;
        m_config.m_vOutputPorts[2].m_iPulseTimeMS = 800;
        m_config.m_vOutputPorts[2].m_iDefaultValue = 5;
        m_config.m_vInputPorts.resize(3);
        // The fourth argument is the frame rate. With 0 here, the source is expected to have no
        // Framerate element at all instead of one that says 0.
        m_status.m_vVideoChannels.push_back(VideoStatus(L"Side", 160, 120, 0, 64000));
        // Relies on the fixture's status already having an audio channel. The value comes back as
        // the Channels text of the microphone.
        m_status.m_vAudioChannels[0].m_iNumChannels = 2;
        std::string message;
        mu::CreateXMLMessageString(m_config, message);
        ASSERT_TRUE(m_pDevice->Feed(message));
        SendStatus(*m_pDevice, m_status);
        // Throws away what the hub sent during the set-up, so that a test's first call finds its
        // own commands alone.
        DeviceReceived();
    }

    // The operation in the service's namespace, bound to a prefix of the client's choosing.
    SAnswer PostIn(const std::wstring& ns, const std::string& prefix, const std::string& operation,
                   const std::string& content = "", int device = 7)
    {
        // The prefix is declared on the operation element itself, so the content may use it too,
        // and a parameter in another namespace has to declare its own.
        return Post("<" + prefix + ":" + operation + " xmlns:" + prefix + "=\"" + Ascii(ns) + "\">" +
                        content + "</" + prefix + ":" + operation + ">",
                    device);
    }

    // What the hub has sent device 7 since the last call: its "Set Port Value" commands.
    std::vector<std::string> DeviceReceived()
    {
        // The bytes taken from the connection are still framed; the reader strips the framing so
        // that the commands can be searched as plain text.
        servertest::CFrameReader reader;
        std::string sent = m_pDevice->Connection()->TakeSent();
        reader.Add(sent.data(), sent.size());
        std::string text = reader.Text();
        std::vector<std::string> found;
        const std::string start = "<vuz:CaptureDeviceCommand";
        // Collects device commands whatever their type, so a test that expects a certain type has
        // to check it. Searching on from one character past the last hit finds several commands in
        // one text.
        for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1))
        {
            size_t end = text.find("</vuz:CaptureDeviceCommand>", at);
            // The piece starts at the opening tag, which keeps the attributes in it, and stops
            // before the closing one. If the closing tag is not there, the rest of the text is
            // taken, so a cut-off command still counts.
            found.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        }
        return found;
    }

    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // Failures here are recorded without ending the test, so the caller may get an invalid node
    // back and has to cope with it.
    static CEasyXMLNode Response(const SAnswer& answer, const std::wstring& name, const std::wstring& ns)
    {
        EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << answer.m_sBody;
        CEasyXMLNode response = answer.Find({{name.c_str(), ns}});
        EXPECT_TRUE(response.IsValid()) << answer.m_sBody;
        return response;
    }

    // Keeps the order of the entries. The tests expect each token to be the entry's index, so the
    // result shows both the count and the order.
    static std::vector<std::wstring> Tokens(const std::vector<CEasyXMLNode>& entries)
    {
        std::vector<std::wstring> tokens;
        for (const CEasyXMLNode& entry : entries)
            tokens.push_back(Attribute(entry, L"token"));
        return tokens;
    }
};

TEST_F(ONVIFDeviceIO, RelayOutputsShowModeDelayAndIdleStateInTheNamespaceAsked)
{
    for (const std::wstring& ns : {DEVICEIO_NS, DEVICE_NS})
    {
        SCOPED_TRACE(Ascii(ns));
        SAnswer answer = PostIn(ns, "x", "GetRelayOutputs");
        ASSERT_TRUE(answer.m_bXML) << answer.m_sBody;
        std::vector<CEasyXMLNode> relays = Children(Response(answer, L"GetRelayOutputsResponse", ns), L"RelayOutputs", ns);
        // Besides the tokens, this fixes the number of relays at three, which keeps the loop below
        // inside the expected array.
        ASSERT_EQ((std::vector<std::wstring>{L"0", L"1", L"2"}), Tokens(relays));

        struct SExpected
        {
            const wchar_t* mode;
            const wchar_t* delay; // null: no DelayTime element
            const wchar_t* idle;
        };
        const SExpected expected[] = {
            {L"Monostable", L"PT1S", L"closed"},
            {L"Bistable", nullptr, L"open"},
            // Below one second the delay truncates to zero; a rest value other than 0 is open.
            {L"Monostable", L"PT0S", L"open"},
        };
        for (size_t i = 0; i < relays.size(); ++i)
        {
            SCOPED_TRACE(i);
            CEasyXMLNode properties = relays[i].GetChildByName(std::wstring(L"Properties"), SCHEMA_NS);
            ASSERT_TRUE(properties.IsValid()) << answer.m_sBody;
            EXPECT_EQ(expected[i].mode, ChildText(properties, L"Mode"));
            // Presence is compared first, so a DelayTime on the Bistable relay fails just as a
            // missing one on a Monostable relay does. The text is read only where an element is
            // expected.
            EXPECT_EQ(expected[i].delay != nullptr, properties.GetChildByName(std::wstring(L"DelayTime"), SCHEMA_NS).IsValid());
            if (expected[i].delay)
            {
                EXPECT_EQ(expected[i].delay, ChildText(properties, L"DelayTime"));
            }
            EXPECT_EQ(expected[i].idle, ChildText(properties, L"IdleState"));
        }
    }
}

// Either spelling of the device IO namespace is served; the answer is in the standard one.
TEST_F(ONVIFDeviceIO, BothSpellingsOfTheNamespaceAreAnsweredInTheStandardOne)
{
    // The two spellings differ only in the case of IO.
    for (const std::wstring& asked : {std::wstring(L"http://www.onvif.org/ver10/deviceIO/wsdl"),
                                      std::wstring(L"http://www.onvif.org/ver10/deviceio/wsdl")})
    {
        SCOPED_TRACE(Ascii(asked));
        for (const char* operation : {"GetRelayOutputs", "GetDigitalInputs", "GetVideoSources"})
        {
            SAnswer answer = PostIn(asked, "x", operation);
            ASSERT_TRUE(answer.m_bXML) << answer.m_sBody;
            // The response is named after its operation, so GetRelayOutputs is answered by
            // GetRelayOutputsResponse.
            const std::string response = std::string(operation) + "Response";
            EXPECT_TRUE(Response(answer, std::wstring(response.begin(), response.end()), DEVICEIO_NS).IsValid())
                << answer.m_sBody;
            // Looks through the whole body, so the lower-case spelling may not turn up in a nested
            // declaration either.
            EXPECT_EQ(std::string::npos, answer.m_sBody.find("ver10/deviceio/")) << answer.m_sBody;
        }
    }
}

// Each case switches one relay and reads the resulting command from the device's connection. Input
// that cannot be understood is not refused: it still leads to a command, with index 0 or value 0
// in place of what was not recognised.
TEST_F(ONVIFDeviceIO, ASwitchedRelayBecomesASetPortValueCommand)
{
    struct SCase
    {
        std::wstring ns;
        std::string content;
        int index;
        int value;
    };
    // An empty argument leaves its element out altogether, which is how the cases test a missing
    // parameter. The x prefix is the one passed to PostIn below, so both have to change together.
    auto parameters = [](const std::string& token, const std::string& state) {
        std::string text;
        if (!token.empty())
            text += "<x:RelayOutputToken>" + token + "</x:RelayOutputToken>";
        if (!state.empty())
            text += "<x:LogicalState>" + state + "</x:LogicalState>";
        return text;
    };
    // Token 2 with active gives index 2 and value 1. A state of Active, on or none at all gives
    // value 0, as the comparison is exact and case counts. Without a token the index is 0, and
    // parameters in a foreign namespace count as missing, so the last case gives 0 and 0 although
    // it names relay 2.
    const SCase cases[] = {
        {DEVICEIO_NS, parameters("1", "active"), 1, 1},
        {DEVICEIO_NS, parameters("1", "inactive"), 1, 0},
        {DEVICE_NS, parameters("2", "active"), 2, 1},
        // A token that is no number switches the first relay; only "active" closes it.
        {DEVICEIO_NS, parameters("abc", "active"), 0, 1},
        {DEVICEIO_NS, parameters("1", "Active"), 1, 0},
        {DEVICEIO_NS, parameters("1", "on"), 1, 0},
        {DEVICEIO_NS, parameters("1", ""), 1, 0},
        {DEVICEIO_NS, "", 0, 0},
        // Parameters must be in the operation's namespace.
        {DEVICEIO_NS,
         "<y:RelayOutputToken xmlns:y=\"urn:other\">2</y:RelayOutputToken>"
         "<y:LogicalState xmlns:y=\"urn:other\">active</y:LogicalState>",
         0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.content);
        SAnswer answer = PostIn(c.ns, "x", "SetRelayOutputState", c.content);
        CEasyXMLNode response = Response(answer, L"SetRelayOutputStateResponse", c.ns);
        EXPECT_FALSE(response.GetFirstChild().IsValid()) << answer.m_sBody;
        std::vector<std::string> commands = DeviceReceived();
        // The record was emptied by the round before, so one switch must lead to exactly one
        // command. A second or a missing one ends the test before commands[0] is read.
        ASSERT_EQ(1u, commands.size());
        const std::string& command = commands[0];
        EXPECT_TRUE(Has(command, "vuz:Type=\"Set Port Value\"")) << command;
        // The quotes are part of the searched text, so 7 does not match a longer number such as
        // 70. The same holds for the tags around Index and Value.
        EXPECT_TRUE(Has(command, "vuz:DeviceID=\"7\"")) << command;
        // The chain must consist of the identifier of m_pFront alone, as the closing quote follows
        // it directly.
        EXPECT_TRUE(Has(command, "vuz:MonitorsChain=\"" + std::to_string(m_pFront->GetMonitorIdentifier()) + "\""))
            << command;
        EXPECT_TRUE(Has(command, "<vuz:Index>" + std::to_string(c.index) + "</vuz:Index>")) << command;
        EXPECT_TRUE(Has(command, "<vuz:Value>" + std::to_string(c.value) + "</vuz:Value>")) << command;
    }
}

TEST_F(ONVIFDeviceIO, DigitalInputsAreListedInTheDeviceIONamespace)
{
    SAnswer answer = PostIn(DEVICEIO_NS, "tmd", "GetDigitalInputs");
    CEasyXMLNode response = Response(answer, L"GetDigitalInputsResponse", DEVICEIO_NS);
    std::vector<CEasyXMLNode> inputs = Children(response, L"DigitalInputs", DEVICEIO_NS);
    EXPECT_EQ((std::vector<std::wstring>{L"0", L"1", L"2"}), Tokens(inputs));
    // An input is described by its token attribute alone, so its element must have no children.
    for (const CEasyXMLNode& input : inputs)
        EXPECT_FALSE(input.GetFirstChild().IsValid()) << answer.m_sBody;
}

TEST_F(ONVIFDeviceIO, SourceAndOutputListsAnswerInTheNamespaceOfTheServiceAsked)
{
    struct SList
    {
        const char* operation;
        const wchar_t* entry;
        size_t count;
    };
    // The counts follow from the set-up: the fixture's two cameras and Side make three video
    // sources, next to one microphone and one speaker.
    const SList lists[] = {
        {"GetVideoSources", L"VideoSources", 3},
        {"GetAudioSources", L"AudioSources", 1},
        {"GetAudioOutputs", L"AudioOutputs", 1},
    };
    for (const std::wstring& ns : {MEDIA_NS, DEVICEIO_NS})
    {
        for (const SList& list : lists)
        {
            SCOPED_TRACE(std::string(list.operation) + " " + Ascii(ns));
            SAnswer answer = PostIn(ns, "svc", list.operation);
            std::wstring operation(list.operation, list.operation + std::strlen(list.operation));
            CEasyXMLNode response = Response(answer, operation + L"Response", ns);
            std::vector<CEasyXMLNode> entries = Children(response, list.entry, ns);
            ASSERT_EQ(list.count, entries.size()) << answer.m_sBody;
            for (size_t i = 0; i < entries.size(); ++i)
                EXPECT_EQ(std::to_wstring(i), Attribute(entries[i], L"token"));
            // Nothing else, in no other namespace.
            size_t all = 0;
            // Children picks entries by name and namespace and would pass over anything else, so
            // the children are counted again without a filter.
            for (CEasyXMLNode child = response.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
                ++all;
            EXPECT_EQ(list.count, all) << answer.m_sBody;
        }
    }
}

TEST_F(ONVIFDeviceIO, VideoSourcesCarryNameRateAndSizeOnlyWhereTheDeviceHasThem)
{
    SAnswer answer = PostIn(MEDIA_NS, "trt", "GetVideoSources");
    std::vector<CEasyXMLNode> sources =
        Children(Response(answer, L"GetVideoSourcesResponse", MEDIA_NS), L"VideoSources", MEDIA_NS);
    // The count also keeps the loop below inside the expected array.
    ASSERT_EQ(3u, sources.size()) << answer.m_sBody;

    struct SExpected
    {
        const wchar_t* name; // null: no Name element
        const wchar_t* framerate;
        const wchar_t* width;
        const wchar_t* height;
    };
    // The second camera has no name and the third reports a frame rate of 0; in both cases the
    // element has to be absent, not empty. The resolution is required of all three.
    const SExpected expected[] = {
        {L"Front", L"25", L"640", L"480"},
        {nullptr, L"10", L"320", L"240"},
        {L"Side", nullptr, L"160", L"120"},
    };
    for (size_t i = 0; i < sources.size(); ++i)
    {
        SCOPED_TRACE(i);
        CEasyXMLNode source = sources[i];
        EXPECT_EQ(expected[i].name != nullptr, source.GetChildByName(std::wstring(L"Name"), SCHEMA_NS).IsValid());
        if (expected[i].name)
        {
            EXPECT_EQ(expected[i].name, ChildText(source, L"Name"));
        }
        EXPECT_EQ(expected[i].framerate != nullptr,
                  source.GetChildByName(std::wstring(L"Framerate"), SCHEMA_NS).IsValid());
        if (expected[i].framerate)
        {
            EXPECT_EQ(expected[i].framerate, ChildText(source, L"Framerate"));
        }
        CEasyXMLNode resolution = source.GetChildByName(std::wstring(L"Resolution"), SCHEMA_NS);
        ASSERT_TRUE(resolution.IsValid()) << answer.m_sBody;
        EXPECT_EQ(expected[i].width, ChildText(resolution, L"Width"));
        EXPECT_EQ(expected[i].height, ChildText(resolution, L"Height"));
    }

    // Asked in the device IO namespace, whereas the video sources above were asked in the media
    // one. The 2 is the channel count set in SetUp.
    SAnswer audio = PostIn(DEVICEIO_NS, "tmd", "GetAudioSources");
    std::vector<CEasyXMLNode> microphones =
        Children(Response(audio, L"GetAudioSourcesResponse", DEVICEIO_NS), L"AudioSources", DEVICEIO_NS);
    ASSERT_EQ(1u, microphones.size()) << audio.m_sBody;
    EXPECT_EQ(L"2", ChildText(microphones[0], L"Channels"));
}

TEST_F(ONVIFDeviceIO, ListsWithoutTheDeviceRecordAreRefusedButARelaySwitchIsAnswered)
{
    // Device 8 has sent its configuration but no status yet.
    CCaptureDeviceConfiguration config = m_config;
    // The copy gets its own device and hardware identifiers to set it apart from device 7, but
    // keeps the three output ports, which the relay check below counts on.
    config.m_iDeviceID = 8;
    config.m_wsHardwareID = L"DEF";
    // The null stands for the status that is not sent.
    m_pOther = Connect(config, nullptr);
    for (const char* operation : {"GetVideoSources", "GetAudioSources", "GetAudioOutputs"})
    {
        SCOPED_TRACE(operation);
        SAnswer answer = PostIn(DEVICEIO_NS, "tmd", operation, "", 8);
        // The refusal is a bare HTTP error with an empty body, unlike a lack of access rights,
        // which the last test expects to be answered with a Fault.
        EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.m_sStatus);
        EXPECT_TRUE(answer.m_sBody.empty()) << answer.m_sBody;
    }
    // The relay list needs the configuration alone, so it is answered even though the source lists
    // are not.
    EXPECT_EQ(3u, Children(Response(PostIn(DEVICEIO_NS, "tmd", "GetRelayOutputs", "", 8), L"GetRelayOutputsResponse",
                                    DEVICEIO_NS),
                           L"RelayOutputs", DEVICEIO_NS)
                      .size());

    // A device that left while its request was served: nothing of its own is answered.
    const std::wstring ns = DEVICEIO_NS;
    // Gives the five handlers one signature, so that a single loop can call them. The lambdas
    // capture nothing, which lets them convert to this plain function pointer; the one for the
    // inputs drops the namespace, as its handler takes none.
    typedef bool (*PFN_List)(CONVIFWebExtension*, IWebServerExtContext*, int, const std::wstring&);
    const std::pair<const char*, PFN_List> lists[] = {
        {"relays", [](CONVIFWebExtension* f, IWebServerExtContext* c, int d,
                      const std::wstring& n) { return f->ProcessGetRelayOutputsRequest(c, d, n); }},
        {"inputs", [](CONVIFWebExtension* f, IWebServerExtContext* c, int d,
                      const std::wstring&) { return f->ProcessGetDigitalInputsRequest(c, d); }},
        {"video", [](CONVIFWebExtension* f, IWebServerExtContext* c, int d,
                     const std::wstring& n) { return f->ProcessGetVideoSourcesRequest(c, d, n); }},
        {"audio", [](CONVIFWebExtension* f, IWebServerExtContext* c, int d,
                     const std::wstring& n) { return f->ProcessGetAudioSourcesRequest(c, d, n); }},
        {"speakers", [](CONVIFWebExtension* f, IWebServerExtContext* c, int d,
                        const std::wstring& n) { return f->ProcessGetAudioOutputsRequest(c, d, n); }},
    };
    for (const auto& list : lists)
    {
        SCOPED_TRACE(list.first);
        // Called directly, the handler meets an unknown device id at the point where a device
        // would have vanished after the request was let in. It must return false and still write
        // the error answer.
        EXPECT_FALSE(list.second(m_pFront, &m_context, 99, ns));
        // Takes the answer out of the context that the handlers share, so each round looks at what
        // its own handler wrote.
        SAnswer answer(m_context.Take());
        EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.m_sStatus);
        EXPECT_TRUE(answer.m_sBody.empty()) << answer.m_sBody;
    }

    // The switch handler reads its parameters from a parsed SOAP request, so one is built by hand
    // here instead of going through Post.
    CEasyXML request;
    std::string envelope = Envelope("<tmd:SetRelayOutputState xmlns:tmd=\"" + Ascii(ns) +
                                    "\"><tmd:RelayOutputToken>1</tmd:RelayOutputToken>"
                                    "<tmd:LogicalState>active</tmd:LogicalState></tmd:SetRelayOutputState>");
    ASSERT_TRUE(request.LoadFromText(envelope.data(), int(envelope.size())).IsValid());
    SSoapXMLContext context(nullptr, nullptr);
    ASSERT_TRUE(context.FromXML(request));
    // Unlike the lists, a switch for a device that is gone returns true and answers 200 with an
    // empty response.
    EXPECT_TRUE(m_pFront->ProcessSetRelayOutputState(&m_context, 99, context, ns));
    SAnswer answer(m_context.Take());
    CEasyXMLNode response = Response(answer, L"SetRelayOutputStateResponse", ns);
    EXPECT_FALSE(response.GetFirstChild().IsValid());
    // Reads the connection of device 7: the command meant for device 99 must not end up there.
    EXPECT_TRUE(DeviceReceived().empty());
}

TEST_F(ONVIFDeviceIO, DeviceIONeedsMoreThanActiveAccess)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    // Level Active is set for device 7 first and must be too low for every operation below. The
    // same switch is repeated later at level Advanced, which shows that it was the level that
    // stopped it.
    tables->SetDefaultDeviceAccessPermissionEntry(0, 7, EDAL_LEVEL_ACTIVE);
    const char* const operations[] = {"GetRelayOutputs", "GetDigitalInputs", "GetVideoSources", "GetAudioSources",
                                      "GetAudioOutputs"};
    for (const char* operation : operations)
    {
        SCOPED_TRACE(operation);
        SAnswer answer = PostIn(DEVICEIO_NS, "tmd", operation);
        EXPECT_TRUE(answer.Find({{L"Fault", ENV_NS}}).IsValid()) << answer.m_sBody;
    }
    SAnswer refused = PostIn(DEVICEIO_NS, "tmd", "SetRelayOutputState",
                             "<tmd:RelayOutputToken>0</tmd:RelayOutputToken><tmd:LogicalState>active</tmd:LogicalState>");
    EXPECT_TRUE(refused.Find({{L"Fault", ENV_NS}}).IsValid()) << refused.m_sBody;
    // The Fault alone would not prove that the relay was left as it was, so the connection is
    // checked as well.
    EXPECT_TRUE(DeviceReceived().empty());

    tables->SetDefaultDeviceAccessPermissionEntry(0, 7, EDAL_LEVEL_ADVANCED);
    PostIn(DEVICEIO_NS, "tmd", "SetRelayOutputState",
           "<tmd:RelayOutputToken>0</tmd:RelayOutputToken><tmd:LogicalState>active</tmd:LogicalState>");
    // The answer is not looked at; the one command that reached the device shows that the switch
    // was let through.
    EXPECT_EQ(1u, DeviceReceived().size());
}

} // namespace

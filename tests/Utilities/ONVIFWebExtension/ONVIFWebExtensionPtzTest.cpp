/*
 * Drives the PTZ side of the ONVIF service from both ends: a test posts a SOAP request as a client
 * would, then checks the XML answer and the commands the hub passed on to the simulated device.
 * The device is described by m_config and m_status, and edits to them reach the hub only through
 * SendRecords or a new Connect. Sent text is consumed when it is read, so each check sees just
 * what arrived since the last one. A request for an unknown profile or engine is expected to get
 * an empty response rather than a fault.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/ServerFraming.h"
#include "Utilities/ONVIFWebExtension/OnvifMediaFixture.h"

// The PTZ service of device 7: two PTZ engines, listed the other way round from the cameras, so
// that profile "0" (the first camera) leads to engine 1 and profile "1" to engine 0. Engine 0
// ("Rear dome") has four saved locations, no home and two camera presets; engine 1 ("Front
// dome") has two saved locations, the first of them its home. At most 10 locations an engine.

namespace
{
using namespace onviftest;

// Wide form for looking up elements in parsed answers. PostPtz writes the same URI as narrow text
// into its requests, so the two must stay equal.
const std::wstring PTZ_NS = L"http://www.onvif.org/ver20/ptz/wsdl";

// Helpers fall into three groups: those that build request XML, those that read an answer, and
// those that read the commands the device got. A test that edits m_config or m_status must call
// SendRecords before its next request, or the hub still works with the old records.
class ONVIFPtz : public COnvifMediaTest
{
protected:
    // The base fixture runs first because the lines below alter its records and use its connected
    // device.
    void SetUp() override
    {
        COnvifMediaTest::SetUp();
        m_config.m_iMaxNumPtzStoredLocations = 10;
        // Config and status engines are matched by their position in the two lists, and that
        // position is the engine index in commands and tokens. Channel and index are crossed here,
        // so code that took one for the other would address the wrong engine and fail the tests.
        m_config.m_vPtzEngines.resize(2);
        m_config.m_vPtzEngines[0].m_iVideoChannel = 1;
        m_config.m_vPtzEngines[1].m_iVideoChannel = 0;
        m_status.m_vPtzEngines.resize(2);
        CCaptureDeviceStatus::SPtzEngineProperties& rear = m_status.m_vPtzEngines[0];
        rear.m_wsName = L"Rear dome";
        rear.m_vwsLocationNames = {L"Gate", L"Yard", L"Door", L"Road"};
        rear.m_vPresets.resize(2);
        // The preset numbers 7 and 12 differ from the list positions 0 and 1, which lets a test
        // tell whether the number or the position was sent.
        rear.m_vPresets[0].m_iNumber = 7;
        rear.m_vPresets[0].m_wsName = L"Wiper";
        rear.m_vPresets[1].m_iNumber = 12;
        rear.m_vPresets[1].m_wsName = L"Night";
        // -1 means the engine has no home. Location 0 is a valid home, as the front engine shows,
        // so 0 cannot stand for "none".
        rear.m_iDefaultLocationIndex = -1;
        CCaptureDeviceStatus::SPtzEngineProperties& front = m_status.m_vPtzEngines[1];
        front.m_wsName = L"Front dome";
        front.m_vwsLocationNames = {L"Home", L"Dock"};
        front.m_iDefaultLocationIndex = 0;
        SendRecords();
        // The media profiles exist once a client has asked for them.
        Post("<trt:GetProfiles/>");
        // Discards what the hub sent during set-up, so that the first check in a test counts only
        // commands caused by that test.
        DeviceReceived();
    }

    // Plays the device reporting itself: the configuration goes in first, then the status. It can
    // be called again in mid-test to replace both records, for instance after lowering the number
    // of locations.
    void SendRecords()
    {
        std::string message;
        mu::CreateXMLMessageString(m_config, message);
        // A failed ASSERT leaves only this function, not the test that called it; the test goes on
        // with the old records and is reported as failed.
        ASSERT_TRUE(m_pDevice->Feed(message));
        SendStatus(*m_pDevice, m_status);
    }

    // The tptz prefix is declared on the operation element, so children built with Token resolve
    // inside it. No device is passed, so Post uses its default; tests for device 8 call Post
    // themselves.
    SAnswer PostPtz(const std::string& operation, const std::string& content = "")
    {
        return Post("<tptz:" + operation + " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\">" + content +
                    "</tptz:" + operation + ">");
    }

    // The value is inserted without XML escaping, so it must not hold characters such as "<" or
    // "&". It works only inside an element that declares the tptz prefix.
    static std::string Token(const std::string& name, const std::string& value)
    {
        return "<tptz:" + name + ">" + value + "</tptz:" + name + ">";
    }

    // The velocity is ready-made XML: a PanTilt, a Zoom, both one after the other, or an empty
    // string for a Velocity element without children. No timeout is sent, so the tests see the
    // default duration.
    SAnswer Move(const std::string& profile, const std::string& velocity)
    {
        return PostPtz("ContinuousMove", Token("ProfileToken", profile) + "<tptz:Velocity>" + velocity +
                                             "</tptz:Velocity>");
    }

    // Components are passed as text, not as numbers, so that a test can send values such as "nan",
    // "1e999" or "0.5x" unchanged.
    static std::string PanTilt(const std::string& x, const std::string& y)
    {
        return "<tt:PanTilt x=\"" + x + "\" y=\"" + y + "\"/>";
    }

    static std::string Zoom(const std::string& x) { return "<tt:Zoom x=\"" + x + "\"/>"; }

    // What the hub has sent device 7 since the last call, as message text.
    std::string DeviceReceived()
    {
        // TakeSent hands over the raw bytes and the reader strips the framing. Since the bytes are
        // taken, a second call in a row gives an empty text unless the hub has sent more; keep the
        // result if it is needed twice.
        servertest::CFrameReader reader;
        std::string sent = m_pDevice->Connection()->TakeSent();
        reader.Add(sent.data(), sent.size());
        return reader.Text();
    }

    // The commands in the text, one "vuz:CaptureDeviceCommand" element each, in order.
    static std::vector<std::string> Commands(const std::string& text)
    {
        std::vector<std::string> found;
        // The tag is left without its closing bracket because attributes follow the element name.
        const std::string start = "<vuz:CaptureDeviceCommand";
        for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1))
        {
            // The piece runs from the start tag up to the closing tag, which is left out. If the
            // closing tag is missing, the rest of the text is taken, so a cut-off command still
            // counts and shows up in the failure message.
            size_t end = text.find("</vuz:CaptureDeviceCommand>", at);
            found.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        }
        return found;
    }

    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // Matching the element with both tags compares the whole value: a search for Speed 3 does not
    // hit "<vuz:Speed>35</vuz:Speed>".
    static std::string Field(const std::string& name, const std::string& value)
    {
        return "<vuz:" + name + ">" + value + "</vuz:" + name + ">";
    }

    static std::string TypeOf(const std::string& type) { return "vuz:Type=\"" + type + "\""; }

    // A command of the type to device 7, sent as the front's own, for the engine.
    void ExpectCommand(const std::string& command, const std::string& type, int engine)
    {
        EXPECT_TRUE(Has(command, TypeOf(type))) << command;
        EXPECT_TRUE(Has(command, "vuz:DeviceID=\"7\"")) << command;
        // The identifier is asked from the running front instead of being a fixed number.
        EXPECT_TRUE(Has(command, "vuz:MonitorsChain=\"" + std::to_string(m_pFront->GetMonitorIdentifier()) + "\""))
            << command;
        EXPECT_TRUE(Has(command, Field("Index", std::to_string(engine)))) << command;
    }

    // Its checks are not fatal, so after a failure the caller still gets a node, possibly an
    // invalid one. Callers guard with IsValid or with an ASSERT on the number of children before
    // they index.
    static CEasyXMLNode Response(const SAnswer& answer, const wchar_t* name)
    {
        EXPECT_EQ("HTTP/1.1 200 OK", answer.m_sStatus) << answer.m_sBody;
        CEasyXMLNode response = answer.Find({{name, PTZ_NS}});
        EXPECT_TRUE(response.IsValid()) << answer.m_sBody;
        return response;
    }

    static bool IsEmpty(const SAnswer& answer, const wchar_t* name)
    {
        CEasyXMLNode response = Response(answer, name);
        // A response element has to be there and have no child. A fault or a missing response
        // therefore gives false and is not mistaken for an empty answer.
        return response.IsValid() && !response.GetFirstChild().IsValid();
    }
};

TEST_F(ONVIFPtz, PanTiltVelocitiesBecomeMovesWithAnglesAndDeviceSpeeds)
{
    struct SCase
    {
        const char* x;
        const char* y;
        int angle;
        int speed;
    };
    // Angles are clockwise from straight up, cut to whole degrees: x 30, y 40 gives 36.87, so 36.
    // Speed there is sqrt((900 + 1600) / 2) = 35.36, so 35. In the generic space x -1, y 0 gives
    // 0.7071, scaled to 70.71 and rounded to 71. For x 0.004 the scaled value 0.28 would round to
    // 0, but a movement keeps at least 1. One component beyond 1 puts both in device units, as
    // "1", "1.5" shows: speed 1, not 100.
    const SCase cases[] = {
        // Device units (beyond -1..1): the magnitude sqrt((x^2 + y^2) / 2), truncated.
        {"0", "50", 0, 35},
        {"30", "40", 36, 35},
        {"-30", "-40", -143, 35},
        {"50", "50", 45, 50},
        {"-50", "0", -90, 35},
        {"1", "1.5", 33, 1},
        // Beyond the device's range: its fastest.
        {"150", "0", 90, 100},
        {"1e300", "1e300", 45, 100},
        // The generic space -1..1: scaled to 0..100 and rounded, never collapsed to 0.
        {"0.5", "0.5", 45, 50},
        {"1", "1", 45, 100},
        {"-1", "0", -90, 71},
        {"0", "-0.2", 180, 14},
        {"0.004", "0", 90, 1},
        {"-0.001", "-0.001", -135, 1},
        {"0", "0", 0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string("x ") + c.x + " y " + c.y);
        // The answer tells nothing about the movement, so angle and speed can be checked only on
        // the device's side.
        EXPECT_TRUE(IsEmpty(Move("0", PanTilt(c.x, c.y)), L"ContinuousMoveResponse"));
        std::vector<std::string> commands = Commands(DeviceReceived());
        // Fatal, because commands[0] is read next. A failure here ends the whole test, so the
        // remaining cases are not run.
        ASSERT_EQ(1u, commands.size());
        // Profile "0" shows the first camera, which engine 1 moves.
        ExpectCommand(commands[0], "Move Camera", 1);
        EXPECT_TRUE(Has(commands[0], Field("Angle", std::to_string(c.angle)))) << commands[0];
        EXPECT_TRUE(Has(commands[0], Field("Speed", std::to_string(c.speed)))) << commands[0];
        // The request names no duration, so the default of two seconds applies, the same as the
        // PT2S that the configurations report as DefaultPTZTimeout.
        EXPECT_TRUE(Has(commands[0], Field("TimeInMilliseconds", "2000"))) << commands[0];
    }
}

TEST_F(ONVIFPtz, ZoomVelocitiesZoomInOrOutAndAZeroZoomSendsNothing)
{
    struct SCase
    {
        std::string velocity;
        std::vector<std::string> types;
        const char* direction;
    };
    // The types are listed in the order the commands must arrive: when one request holds both, the
    // pan-tilt move comes before the zoom. Without a zoom command the direction stays null.
    const SCase cases[] = {
        {Zoom("0.3"), {"Zoom Camera"}, "In"},
        {Zoom("-0.3"), {"Zoom Camera"}, "Out"},
        {Zoom("0"), {}, nullptr},
        // What the npm onvif client sends for a pan: a zero zoom beside it.
        {PanTilt("0.5", "0") + Zoom("0"), {"Move Camera"}, nullptr},
        {PanTilt("0", "0.5") + Zoom("1"), {"Move Camera", "Zoom Camera"}, "In"},
        // A pan-tilt velocity needs both components.
        {"<tt:PanTilt x=\"0.5\"/>", {}, nullptr},
        {"", {}, nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.velocity);
        EXPECT_TRUE(IsEmpty(Move("1", c.velocity), L"ContinuousMoveResponse"));
        std::vector<std::string> commands = Commands(DeviceReceived());
        // The sizes must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(c.types.size(), commands.size());
        for (size_t i = 0; i < commands.size(); ++i)
        {
            // Profile "1" shows the second camera: engine 0.
            ExpectCommand(commands[i], c.types[i], 0);
            EXPECT_TRUE(Has(commands[i], Field("TimeInMilliseconds", "2000"))) << commands[i];
            if (c.types[i] == "Zoom Camera")
            {
                // Only reached for a zoom command. A case that expects one must give a direction,
                // since building a std::string from a null pointer is undefined.
                EXPECT_TRUE(Has(commands[i], Field("Direction", c.direction))) << commands[i];
            }
        }
    }
}

TEST_F(ONVIFPtz, AVelocityThatIsNotANumberIsRefusedAndMovesNothing)
{
    // Each value fails in its own way: no number at all, not finite, too large for a double, or a
    // number with trailing text. In the fourth case the pan-tilt part is good and only the zoom is
    // bad; the whole request is still refused, so both parts must be checked before the first
    // command goes out.
    const std::string velocities[] = {PanTilt("abc", "0.5"), PanTilt("0.5", "nan"), PanTilt("1e999", "0"),
                                      PanTilt("0.5", "0.5") + Zoom("inf"), PanTilt("0.5x", "0")};
    for (const std::string& velocity : velocities)
    {
        SCOPED_TRACE(velocity);
        SAnswer answer = Move("0", velocity);
        EXPECT_EQ("HTTP/1.1 400 Bad Request", answer.m_sStatus) << answer.m_sBody;
        EXPECT_TRUE(answer.Find({{L"Fault", ENV_NS}}).IsValid()) << answer.m_sBody;
        // Compares the whole text, not just the commands, so the hub may not send the device
        // anything at all for a refused move.
        EXPECT_EQ("", DeviceReceived());
    }
    EXPECT_TRUE(m_logger.Has(L"ONVIF move refused"));
}

TEST_F(ONVIFPtz, RequestsThatNameNoEngineAnswerEmptyAndSendNothing)
{
    // A profile that does not exist; a missing profile token.
    EXPECT_TRUE(IsEmpty(Move("Profile_9", PanTilt("0.5", "0")), L"ContinuousMoveResponse"));
    // Built by hand because Move would add a ProfileToken element.
    EXPECT_TRUE(IsEmpty(PostPtz("ContinuousMove", "<tptz:Velocity>" + PanTilt("0.5", "0") + "</tptz:Velocity>"),
                        L"ContinuousMoveResponse"));
    EXPECT_TRUE(IsEmpty(PostPtz("GotoPreset", Token("ProfileToken", "Profile_9") + Token("PresetToken", "1")),
                        L"GotoPresetResponse"));
    EXPECT_TRUE(IsEmpty(PostPtz("GetPresets", Token("ProfileToken", "Profile_9")), L"GetPresetsResponse"));
    EXPECT_EQ("", DeviceReceived());

    // A camera without an engine: the device now moves only the second camera.
    m_config.m_vPtzEngines.resize(1);
    // Only the configuration has lost an engine, the status still lists two. Engine 0, which
    // serves the second camera, remains, so profile "0" leads nowhere while profile "1" still
    // works.
    SendRecords();
    EXPECT_TRUE(IsEmpty(Move("0", PanTilt("0.5", "0")), L"ContinuousMoveResponse"));
    EXPECT_TRUE(IsEmpty(PostPtz("GotoHomePosition", Token("ProfileToken", "0")), L"GotoHomePositionResponse"));
    EXPECT_EQ(0u, Commands(DeviceReceived()).size());
    // Shows that the new records are in force and usable: the silence before came from the missing
    // engine and not from a device that had stopped getting commands.
    Move("1", PanTilt("0.5", "0"));
    EXPECT_EQ(1u, Commands(DeviceReceived()).size());
}

// After a restart no client has asked for device 8's profiles yet: a move through its default
// profile still reaches the engine of that profile's camera.
TEST_F(ONVIFPtz, AMoveBeforeAnyMediaRequestReachesTheDevice)
{
    m_config.m_iDeviceID = 8;
    m_status.m_iDeviceID = 8;
    m_pOther = Connect(m_config, &m_status);
    // PostPtz reaches device 7 only, so the request for device 8 is written out with its own
    // prefix declaration.
    SAnswer answer = Post("<tptz:ContinuousMove xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\">" +
                              Token("ProfileToken", "0") + "<tptz:Velocity>" + PanTilt("0.5", "0") +
                              "</tptz:Velocity></tptz:ContinuousMove>",
                          8);
    EXPECT_TRUE(IsEmpty(answer, L"ContinuousMoveResponse"));
    // DeviceReceived reads device 7's connection, so the frames of the second device are unpacked
    // here in the same way.
    servertest::CFrameReader reader;
    std::string sent = m_pOther->Connection()->TakeSent();
    reader.Add(sent.data(), sent.size());
    std::vector<std::string> commands = Commands(reader.Text());
    ASSERT_EQ(1u, commands.size()) << reader.Text();
    EXPECT_TRUE(Has(commands[0], TypeOf("Move Camera"))) << commands[0];
    // The configuration is the one of device 7 apart from its number, so the first camera is again
    // moved by engine 1.
    EXPECT_TRUE(Has(commands[0], Field("Index", "1"))) << commands[0];
}

// A device without a PTZ engine offers no PTZ service: its nodes are asked for in vain.
TEST_F(ONVIFPtz, ADeviceWithoutAnEngineAnswersTheNoPtzFault)
{
    m_config.m_iDeviceID = 8;
    // Engines are cleared from both records, so neither of them announces one for device 8.
    m_config.m_vPtzEngines.clear();
    m_status.m_iDeviceID = 8;
    m_status.m_vPtzEngines.clear();
    m_pOther = Connect(m_config, &m_status);
    SAnswer answer = Post("<tptz:GetNodes xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"/>", 8);
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", answer.m_sStatus) << answer.m_sBody;
    EXPECT_NE(std::string::npos, answer.m_sBody.find("ter:PTZNotSupported")) << answer.m_sBody;
    SAnswer capabilities = Post("<tds:GetCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>", 8);
    EXPECT_EQ(std::string::npos, capabilities.m_sBody.find("PTZ")) << capabilities.m_sBody;
    // Makes sure that the body is a real capabilities answer; the absence of "PTZ" alone would
    // also hold for an empty body or an unrelated fault.
    EXPECT_NE(std::string::npos, capabilities.m_sBody.find("<RTPMulticast>true</RTPMulticast>")) << capabilities.m_sBody;
    // The counter-check: the same request to a device with engines does list the service.
    capabilities = Post("<tds:GetCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>", 7);
    EXPECT_NE(std::string::npos, capabilities.m_sBody.find("<PTZ>")) << capabilities.m_sBody;
}

// A profile of a camera that a PTZ engine serves carries that engine's configuration.
TEST_F(ONVIFPtz, ProfilesCarryThePtzConfigurationOfTheirCamera)
{
    SAnswer profiles = Post("<trt:GetProfiles/>");
    std::vector<CEasyXMLNode> list =
        Children(profiles.Find({{L"GetProfilesResponse", MEDIA_NS}}), L"Profiles", MEDIA_NS);
    ASSERT_EQ(2u, list.size()) << profiles.m_sBody;
    // Expected tokens in profile order. They are engine indices and not profile numbers, hence 1
    // before 0.
    const wchar_t* const engines[] = {L"1", L"0"};
    for (size_t i = 0; i < list.size(); ++i)
    {
        CEasyXMLNode ptz = list[i].GetChildByName(std::wstring(L"PTZConfiguration"), SCHEMA_NS);
        ASSERT_TRUE(ptz.IsValid()) << profiles.m_sBody;
        EXPECT_EQ(engines[i], Attribute(ptz, L"token"));
        EXPECT_EQ(engines[i], ChildText(ptz, L"NodeToken"));
        EXPECT_EQ(L"1", ChildText(ptz, L"UseCount"));
    }
}

TEST_F(ONVIFPtz, NodesAndConfigurationsListTheEnginesByIndex)
{
    SAnswer nodes = PostPtz("GetNodes");
    std::vector<CEasyXMLNode> list = Children(Response(nodes, L"GetNodesResponse"), L"PTZNode", PTZ_NS);
    ASSERT_EQ(2u, list.size()) << nodes.m_sBody;
    for (int engine = 0; engine < 2; ++engine)
    {
        EXPECT_EQ(std::to_wstring(engine), Attribute(list[engine], L"token"));
        EXPECT_EQ(L"false", Attribute(list[engine], L"FixedHomePosition"));
        // The elements of the node type in their order: continuous velocities in the generic
        // spaces are what the node supports.
        std::vector<std::wstring> names;
        for (CEasyXMLNode child = list[engine].GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            std::wstring local, uri;
            child.GetName(local, uri);
            // Neighbouring elements of the same name are folded into one, so engine 0's two
            // AuxiliaryCommands count once. A name that came back later, after another element,
            // would be listed again and break the comparison, so the order is still checked.
            if (names.empty() || names.back() != local)
                names.push_back(local);
        }
        std::vector<std::wstring> expected = {L"Name", L"SupportedPTZSpaces", L"MaximumNumberOfPresets",
                                              L"HomeSupported"};
        if (engine == 0)
            expected.push_back(L"AuxiliaryCommands");
        EXPECT_EQ(expected, names) << nodes.m_sBody;
        EXPECT_EQ(L"10", ChildText(list[engine], L"MaximumNumberOfPresets"));
        // Expected for both engines, although engine 0 has no home yet: it means that a home can
        // be set, not that one exists.
        EXPECT_EQ(L"true", ChildText(list[engine], L"HomeSupported"));
        CEasyXMLNode spaces = list[engine].GetChildByName(std::wstring(L"SupportedPTZSpaces"), SCHEMA_NS);
        CEasyXMLNode panTilt = spaces.GetChildByName(std::wstring(L"ContinuousPanTiltVelocitySpace"), SCHEMA_NS);
        EXPECT_EQ(L"http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace", ChildText(panTilt, L"URI"));
        EXPECT_EQ(L"-1", ChildText(panTilt.GetChildByName(std::wstring(L"YRange"), SCHEMA_NS), L"Min"));
        CEasyXMLNode zoom = spaces.GetChildByName(std::wstring(L"ContinuousZoomVelocitySpace"), SCHEMA_NS);
        EXPECT_EQ(L"1", ChildText(zoom.GetChildByName(std::wstring(L"XRange"), SCHEMA_NS), L"Max"));
    }
    // The auxiliary commands are the names of the engine's camera presets.
    std::vector<CEasyXMLNode> auxiliary = Children(list[0], L"AuxiliaryCommands", SCHEMA_NS);
    ASSERT_EQ(2u, auxiliary.size());
    std::wstring text;
    auxiliary[0].GetTextValue(text);
    EXPECT_EQ(L"Wiper", text);
    auxiliary[1].GetTextValue(text);
    EXPECT_EQ(L"Night", text);
    EXPECT_TRUE(Children(list[1], L"AuxiliaryCommands", SCHEMA_NS).empty());

    // A configuration has the same token as its node, and its name comes from the status record at
    // that index.
    SAnswer configurations = PostPtz("GetConfigurations");
    list = Children(Response(configurations, L"GetConfigurationsResponse"), L"PTZConfiguration", PTZ_NS);
    ASSERT_EQ(2u, list.size()) << configurations.m_sBody;
    const wchar_t* const names[] = {L"Rear dome", L"Front dome"};
    for (int engine = 0; engine < 2; ++engine)
    {
        EXPECT_EQ(std::to_wstring(engine), Attribute(list[engine], L"token"));
        EXPECT_EQ(names[engine], ChildText(list[engine], L"Name"));
        EXPECT_EQ(std::to_wstring(engine), ChildText(list[engine], L"NodeToken"));
        CEasyXMLNode speed = list[engine]
                                 .GetChildByName(std::wstring(L"DefaultPTZSpeed"), SCHEMA_NS)
                                 .GetChildByName(std::wstring(L"PanTilt"), SCHEMA_NS);
        // Compared as text, so the format with one decimal counts too: "50" would fail.
        EXPECT_EQ(L"50.0", Attribute(speed, L"x"));
        EXPECT_EQ(L"50.0", Attribute(speed, L"y"));
        EXPECT_EQ(L"PT2S", ChildText(list[engine], L"DefaultPTZTimeout"));
    }
}

TEST_F(ONVIFPtz, OneNodeOrConfigurationByTokenAndNoneForATokenOutsideTheList)
{
    struct SCase
    {
        const char* token; // null: no token element
        int engine;        // -1: empty response
    };
    // Text that is not a number is read as 0 and so finds engine 0, whereas an empty or missing
    // token finds nothing. "-1" and "2" are numbers just outside the valid range of 0 to 1.
    const SCase cases[] = {{"0", 0}, {"1", 1}, {"-1", -1}, {"2", -1}, {"abc", 0}, {"", -1}, {nullptr, -1}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.token ? c.token : "(none)");
        // The three requests name their token element differently, but are expected to read its
        // value by the same rules.
        SAnswer node = PostPtz("GetNode", c.token ? Token("NodeToken", c.token) : "");
        std::vector<CEasyXMLNode> nodes = Children(Response(node, L"GetNodeResponse"), L"PTZNode", PTZ_NS);
        SAnswer configuration =
            PostPtz("GetConfiguration", c.token ? Token("PTZConfigurationToken", c.token) : "");
        std::vector<CEasyXMLNode> configurations =
            Children(Response(configuration, L"GetConfigurationResponse"), L"PTZConfiguration", PTZ_NS);
        SAnswer options = PostPtz("GetConfigurationOptions", c.token ? Token("ConfigurationToken", c.token) : "");
        std::vector<CEasyXMLNode> optionList =
            Children(Response(options, L"GetConfigurationOptionsResponse"), L"PTZConfigurationOptions", PTZ_NS);
        if (c.engine < 0)
        {
            EXPECT_TRUE(nodes.empty()) << node.m_sBody;
            EXPECT_TRUE(configurations.empty()) << configuration.m_sBody;
            EXPECT_TRUE(optionList.empty()) << options.m_sBody;
            // Leaves before the code below, which takes element 0 of each list.
            continue;
        }
        ASSERT_EQ(1u, nodes.size()) << node.m_sBody;
        EXPECT_EQ(std::to_wstring(c.engine), Attribute(nodes[0], L"token"));
        ASSERT_EQ(1u, configurations.size()) << configuration.m_sBody;
        EXPECT_EQ(std::to_wstring(c.engine), Attribute(configurations[0], L"token"));
        ASSERT_EQ(1u, optionList.size()) << options.m_sBody;
        // The options element has to be present for a known engine, but without content.
        EXPECT_FALSE(optionList[0].GetFirstChild().IsValid());
    }

    // The configuration compatible with a profile is its camera's engine's.
    SAnswer compatible = PostPtz("GetCompatibleConfigurations", Token("ProfileToken", "0"));
    std::vector<CEasyXMLNode> list =
        Children(Response(compatible, L"GetCompatibleConfigurationsResponse"), L"PTZConfiguration", PTZ_NS);
    ASSERT_EQ(1u, list.size()) << compatible.m_sBody;
    EXPECT_EQ(L"1", Attribute(list[0], L"token"));
    EXPECT_EQ(L"Front dome", ChildText(list[0], L"Name"));
    EXPECT_TRUE(IsEmpty(PostPtz("GetCompatibleConfigurations", Token("ProfileToken", "Profile_9")),
                        L"GetCompatibleConfigurationsResponse"));
}

TEST_F(ONVIFPtz, PresetsAreTheSavedLocations)
{
    // ONVIF presets are the engine's saved locations, with the location index as token. The camera
    // presets "Wiper" and "Night" are something else and do not appear here; they are reached as
    // auxiliary commands.
    SAnswer answer = PostPtz("GetPresets", Token("ProfileToken", "1"));
    std::vector<CEasyXMLNode> presets = Children(Response(answer, L"GetPresetsResponse"), L"Preset", PTZ_NS);
    const wchar_t* const names[] = {L"Gate", L"Yard", L"Door", L"Road"};
    ASSERT_EQ(4u, presets.size()) << answer.m_sBody;
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(std::to_wstring(i), Attribute(presets[i], L"token"));
        EXPECT_EQ(names[i], ChildText(presets[i], L"Name"));
    }

    // GotoPreset moves to the token's location, 0 for a token that is no number.
    const std::pair<const char*, const char*> gotos[] = {{"3", "3"}, {"x", "0"}};
    for (const auto& go : gotos)
    {
        EXPECT_TRUE(IsEmpty(PostPtz("GotoPreset", Token("ProfileToken", "1") + Token("PresetToken", go.first)),
                            L"GotoPresetResponse"));
        std::vector<std::string> commands = Commands(DeviceReceived());
        ASSERT_EQ(1u, commands.size());
        ExpectCommand(commands[0], "Move Camera To Location", 0);
        EXPECT_TRUE(Has(commands[0], Field("LocationIndex", go.second))) << commands[0];
    }
}

TEST_F(ONVIFPtz, SetPresetChoosesTheLocationByNameThenTokenThenTheNextFreeOne)
{
    struct SCase
    {
        const char* name;  // null: no PresetName
        const char* token; // null: no PresetToken
        int location;
    };
    // Locations 0 to 3 are in use and 10 are allowed, so 4 is the next free one and 7 is free but
    // valid. The cases do not affect each other: the test never reports a new location back in a
    // status record, so the hub goes on seeing four and 4 stays the next free one.
    const SCase cases[] = {
        {"Door", nullptr, 2},  // the location that bears the name, named again
        {"Door", "7", 2},      // the name wins over the token
        {nullptr, "7", 7},     // a free location by token
        {nullptr, "12", 4},    // beyond the 10 locations: the next free one
        {nullptr, "7a", 4},    // not digits only: ignored
        {nullptr, "+7", 4},
        {"Pier", nullptr, 4},  // a new name: the next free location, named
        {nullptr, "99999999999999999999", 4},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.name ? c.name : "-") + " / " + (c.token ? c.token : "-"));
        std::string content = Token("ProfileToken", "1");
        if (c.name)
            content += Token("PresetName", c.name);
        if (c.token)
            content += Token("PresetToken", c.token);
        SAnswer answer = PostPtz("SetPreset", content);
        EXPECT_EQ(std::to_wstring(c.location), answer.Text({{L"SetPresetResponse", PTZ_NS}, {L"PresetToken", PTZ_NS}}))
            << answer.m_sBody;
        std::vector<std::string> commands = Commands(DeviceReceived());
        // Saving takes one command and naming a second one, which is sent only when the request
        // has a name. The position is saved first here; SetHomePosition does it the other way
        // round.
        ASSERT_EQ(c.name ? 2u : 1u, commands.size());
        ExpectCommand(commands[0], "Save Camera Location", 0);
        EXPECT_TRUE(Has(commands[0], Field("LocationIndex", std::to_string(c.location)))) << commands[0];
        if (c.name)
        {
            ExpectCommand(commands[1], "Set Camera Location Name", 0);
            EXPECT_TRUE(Has(commands[1], Field("LocationIndex", std::to_string(c.location)))) << commands[1];
            EXPECT_TRUE(Has(commands[1], Field("Name", c.name))) << commands[1];
        }
    }

    // Every location in use: no name matches and the token is beyond them, so nothing is saved.
    m_config.m_iMaxNumPtzStoredLocations = 4;
    SendRecords();
    // With the limit at 4 the valid indices are 0 to 3. Token 4 is the first one past them and
    // there is no free location to fall back on, so the response holds no PresetToken.
    EXPECT_TRUE(IsEmpty(PostPtz("SetPreset", Token("ProfileToken", "1") + Token("PresetName", "Pier") +
                                                 Token("PresetToken", "4")),
                        L"SetPresetResponse"));
    EXPECT_EQ(0u, Commands(DeviceReceived()).size());
}

TEST_F(ONVIFPtz, TheHomePositionIsTheEnginesDefaultLocation)
{
    // Engine 1 has its home at location 0: going there, and storing the current position there.
    EXPECT_TRUE(IsEmpty(PostPtz("GotoHomePosition", Token("ProfileToken", "0")), L"GotoHomePositionResponse"));
    std::vector<std::string> commands = Commands(DeviceReceived());
    ASSERT_EQ(1u, commands.size());
    ExpectCommand(commands[0], "Move Camera To Location", 1);
    EXPECT_TRUE(Has(commands[0], Field("LocationIndex", "0"))) << commands[0];
    EXPECT_TRUE(IsEmpty(PostPtz("SetHomePosition", Token("ProfileToken", "0")), L"SetHomePositionResponse"));
    // The answer to SetHomePosition was read from a separate batch: the earlier DeviceReceived
    // call already took the move, so only the save is left.
    commands = Commands(DeviceReceived());
    ASSERT_EQ(1u, commands.size());
    ExpectCommand(commands[0], "Save Camera Location", 1);
    EXPECT_TRUE(Has(commands[0], Field("LocationIndex", "0"))) << commands[0];

    // Engine 0 has none: nowhere to go; setting it names the next free location "Home" and
    // saves into it.
    PostPtz("GotoHomePosition", Token("ProfileToken", "1"));
    // Checked before the next request, so that a move sent by mistake could not be counted among
    // the commands of SetHomePosition.
    EXPECT_EQ(0u, Commands(DeviceReceived()).size());
    PostPtz("SetHomePosition", Token("ProfileToken", "1"));
    commands = Commands(DeviceReceived());
    ASSERT_EQ(2u, commands.size());
    ExpectCommand(commands[0], "Set Camera Location Name", 0);
    // Four locations are in use, so the next free index is 4.
    EXPECT_TRUE(Has(commands[0], Field("LocationIndex", "4")) && Has(commands[0], Field("Name", "Home")))
        << commands[0];
    ExpectCommand(commands[1], "Save Camera Location", 0);
    EXPECT_TRUE(Has(commands[1], Field("LocationIndex", "4"))) << commands[1];

    // With every location in use there is no room for a home.
    m_config.m_iMaxNumPtzStoredLocations = 4;
    // The status still has no home for engine 0, because the test did not report the one just set.
    // The request therefore looks for a free location again and finds none among the four.
    SendRecords();
    PostPtz("SetHomePosition", Token("ProfileToken", "1"));
    EXPECT_EQ(0u, Commands(DeviceReceived()).size());
}

TEST_F(ONVIFPtz, AnAuxiliaryCommandGoesToTheCameraPresetOfThatName)
{
    SAnswer answer = PostPtz("SendAuxiliaryCommand", Token("ProfileToken", "1") + Token("AuxiliaryData", "Night"));
    EXPECT_TRUE(
        answer.Find({{L"SendAuxiliaryCommandResponse", PTZ_NS}, {L"AuxiliaryResponse", PTZ_NS}}).IsValid())
        << answer.m_sBody;
    std::vector<std::string> commands = Commands(DeviceReceived());
    ASSERT_EQ(1u, commands.size());
    ExpectCommand(commands[0], "Go to preset number", 0);
    // The preset's own number is sent, 12, and not its position in the list, which is 1.
    EXPECT_TRUE(Has(commands[0], Field("Value", "12"))) << commands[0];

    // Names are compared exactly.
    EXPECT_TRUE(IsEmpty(PostPtz("SendAuxiliaryCommand", Token("ProfileToken", "1") + Token("AuxiliaryData", "night")),
                        L"SendAuxiliaryCommandResponse"));
    EXPECT_EQ(0u, Commands(DeviceReceived()).size());
}

TEST_F(ONVIFPtz, PtzNeedsMoreThanActiveAccessAndUnhandledOperationsMoveNothing)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    // Sets the level for device 7 on the running hub; the requests that follow are judged by it
    // without a new connection.
    tables->SetDefaultDeviceAccessPermissionEntry(0, 7, EDAL_LEVEL_ACTIVE);
    // One movement, one read-only query and one change of saved data: at this level all three are
    // refused, so reading the nodes needs the higher access as well.
    const std::pair<const char*, std::string> requests[] = {
        {"ContinuousMove", Token("ProfileToken", "0") + "<tptz:Velocity>" + PanTilt("0.5", "0") + "</tptz:Velocity>"},
        {"GetNodes", ""},
        {"SetPreset", Token("ProfileToken", "0") + Token("PresetName", "Pier")},
    };
    for (const auto& request : requests)
    {
        SCOPED_TRACE(request.first);
        SAnswer answer = PostPtz(request.first, request.second);
        EXPECT_TRUE(answer.Find({{L"Fault", ENV_NS}}).IsValid()) << answer.m_sBody;
        // The name is widened character by character, which is enough for these ASCII names. The
        // temporary string behind c_str lives until the end of the full expression, so the pointer
        // is still valid while Find runs.
        EXPECT_FALSE(answer.Find({{(std::wstring(request.first, request.first + strlen(request.first)) + L"Response")
                                       .c_str(),
                                   PTZ_NS}})
                         .IsValid());
    }
    // The PTZ service's capabilities are read-only and answered lower down.
    EXPECT_EQ("HTTP/1.1 200 OK", PostPtz("GetServiceCapabilities").m_sStatus);
    EXPECT_EQ(0u, Commands(DeviceReceived()).size());

    // Above "Active" the requests are served; operations without a handler still move nothing.
    tables->SetDefaultDeviceAccessPermissionEntry(0, 7, EDAL_LEVEL_ADVANCED);
    // The same move that was refused before now gives one command, so the refusals above came from
    // the access level and not from the requests.
    Move("0", PanTilt("0.5", "0"));
    EXPECT_EQ(1u, Commands(DeviceReceived()).size());
    const char* const unhandled[] = {"Stop", "AbsoluteMove", "RelativeMove", "GetStatus"};
    for (const char* operation : unhandled)
    {
        SCOPED_TRACE(operation);
        SAnswer answer = PostPtz(operation, Token("ProfileToken", "0"));
        // Full access and a valid profile are given, so the fault can only stem from the operation
        // itself.
        EXPECT_TRUE(answer.Find({{L"Fault", ENV_NS}}).IsValid()) << answer.m_sBody;
    }
    EXPECT_EQ(0u, Commands(DeviceReceived()).size());
}

} // namespace

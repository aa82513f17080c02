/*
 * Checks CCaptureDeviceRules through its XML forms, its setters and getters, and the events that
 * change it. Written turns rules into text in a chosen form, and ReadInto reads text into an
 * object that may already hold values, which shows what reading keeps, replaces or clears. Filled
 * supplies rules that differ from the defaults and is the starting point of the form tests.
 * Getters that return a bool report whether a value is present, apart from the value itself, and
 * many checks rest on that difference.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "Wire/CaptureDeviceEvent.h"

namespace
{
typedef CCaptureDeviceRules CDR;

// Chooses the writer in Written. Its last branch takes everything that is neither FULL nor REMOTE,
// so a new form needs a branch of its own.
enum EForm
{
    FULL,
    REMOTE,
    CONFIG
};

// Returns the whole document with its vuz:Message root. Tests compare two sets of rules by
// comparing these texts, which covers just the values that the chosen form carries.
std::string Written(CDR& rules, EForm form = FULL)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    if (form == FULL)
        rules.ToXML(root);
    else if (form == REMOTE)
        rules.ToRemoteXML(root);
    else
        rules.ToConfigXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

// Puts a hand-written body under the same root that Written uses, so that ReadInto can take either
// kind of text.
std::string Envelope(const std::string& body)
{
    std::wstring uri(g_wszProductNamespaceURI);
    // The wide URI is narrowed character by character, which keeps it intact only as long as it is
    // plain ASCII.
    return "<vuz:Message xmlns:vuz=\"" + std::string(uri.begin(), uri.end()) + "\">" + body + "</vuz:Message>";
}

// Returns void because the ASSERT macros leave the function with a plain return. A failed ASSERT
// ends this helper but not the calling test, which then goes on with rules that were not read.
void ReadInto(const std::string& text, CDR& rules)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(root.IsValid()) << text;
    // The parsed root is the message; the rules are its child, and FromXML expects that child.
    CEasyXMLNode element = root.GetChildByName(L"vuz:CaptureDeviceRules");
    ASSERT_TRUE(element.IsValid()) << text;
    rules.FromXML(element);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Which argument counts depends on the type: stream and channel events use the index, temperature
// events the sensor name, and the battery event the real value. The rest can keep their defaults.
SCaptureDeviceEvent Event(SCaptureDeviceEvent::EEventType type, int index, int value, const wchar_t* name = L"",
                          double real = 0)
{
    SCaptureDeviceEvent event;
    event.m_eetType = type;
    event.m_iIndex = index;
    event.m_iValue = value;
    event.m_wsName = name;
    event.m_dRealValue = real;
    return event;
}

// Rules with every part away from its defaults.
CDR Filled()
{
    CDR rules;
    rules.m_iDeviceID = 42;
    // The opposite of the default, which sends on a contact alarm; the storage flag below is
    // turned around in the same way.
    rules.m_smsrSMSRules.m_bSendOnContactAlarm = false;
    rules.m_smsrSMSRules.m_bSendOnStorageEvent = true;
    rules.m_smsrSMSRules.m_iMinimalTime = 15;
    rules.m_lrLocationRules.m_clCentralLocation.m_bEnable = true;
    rules.m_lrLocationRules.m_clCentralLocation.m_dLatitude = 32.5;
    rules.m_lrLocationRules.m_clCentralLocation.m_dLongitude = 34.75;
    rules.m_lrLocationRules.m_clCentralLocation.m_iDistance = 250;
    // Must come before the setters that take a channel: a channel index at or above this count is
    // refused.
    rules.SetNumVideoChannels(2);
    rules.SetVMDRectZone(0, true, 100, 200, 300, 400);
    // Channel 0 gets only the spacial threshold and channel 1 only the light threshold. The round
    // trip can then show that presence is kept for each channel and each threshold.
    rules.SetVMDSpacialThreshold(0, true, 1234);
    rules.SetVMDLightThreshold(1, true, 4321);
    rules.SetVMDOutputPort(1, 3, 0);
    rules.SetVideoCameraPowerPort(1, 2, 1);
    rules.SetVideoFrameRotation(0, EVFRS_VIEWER_ONLY);
    rules.m_acrAudioChannelRules.m_eacgAudioChannelsGrouping = EACG_MULTIPLE_CHANNELS;
    // Both stream passwords contain "secret", so one search in the remote form covers the two of
    // them.
    rules.SetMediaOutputStream(0, true, L"out", L"rtmp://a.example/live", L"user", L"out-secret", 0, 1, ETLP_TCP);
    rules.SetMediaInputStream(0, true, L"in", L"rtsp://b.example/cam", L"viewer", L"in-secret");
    // Only the audio action is changed. The video action of the same stream keeps its default, so
    // a mix-up of the two would show.
    rules.m_msrMediaStreamRules.m_vInputStreams[0].m_espaAudioProcessingAction = ESPA_TRANSCODE;
    rules.SetMinPartialBatteryPower(0.25);
    // One sensor has only a minimum and the other only a maximum, to show that each limit has its
    // own presence bit. The last argument allows a new entry for a name not yet listed.
    rules.SetMinTemperature(L"engine", -10, true);
    rules.SetMaxTemperature(L"cabin", 60, true);
    rules.SetPortWakeupTime(30);
    rules.EnableCellularModemOnPortWakeup(false);
    SIPForwardingRule rule;
    rule.m_wsAddress = L"10.0.0.7";
    rule.m_iPortNumber = 8080;
    rule.m_etlpProtocol = ETLP_UDP;
    rules.m_vIPForwardingRules.push_back(rule);
    // The pointer leads into the rules themselves, so the assignments below change them without a
    // setter.
    CDR::STimeSync* time = rules.GetTimeSync();
    time->m_bEnableNTP = false;
    time->m_bSyncFromLocation = true;
    time->m_wsNTPServerAddress = L"ntp.example";
    time->m_wsZoneName = L"Jerusalem";
    time->m_iZoneMinutes = 120;
    time->m_bDaylightSaving = true;
    // Needed for the mode on the next line to survive: an initial mode is read only when local
    // control is enabled.
    rules.EnableLocalControl(true);
    rules.GetLocalControl()->m_edomInitialOperationMode = EDOM_LOW_POWER;
    return rules;
}
} // namespace

// Fixes the text of untouched rules. On by default are messages for contact alarms and motion, the
// cellular modem after a port wakeup, and NTP.
TEST(CaptureDeviceRulesTest, DefaultFullForm)
{
    CDR rules;
    std::string text = Written(rules);
    // A value that is not set is left out and not written as zero: vuz:Battery has no attribute,
    // and vuz:LocalControl shows no initial mode while it is disabled.
    const char* expected[] = {
        "<vuz:CaptureDeviceRules vuz:DeviceID=\"0\">",
        "<vuz:MediaStreams><vuz:MediaOutputStreams/><vuz:MediaInputStreams/></vuz:MediaStreams>",
        "<vuz:Ports><vuz:PortWakeup vuz:Minutes=\"-1\"><vuz:CellularModem vuz:Enable=\"True\"/></vuz:PortWakeup>"
        "</vuz:Ports>",
        "<vuz:ForwardingRules/>",
        "<vuz:PhoneTextMessages vuz:MinimalTime=\"60\" vuz:SendOnBatteryEvent=\"False\" "
        "vuz:SendOnContactAlarm=\"True\" vuz:SendOnLocationEvent=\"False\" vuz:SendOnMotionDetection=\"True\" "
        "vuz:SendOnTemperatureEvent=\"False\" vuz:Storage=\"False\"/>",
        "<vuz:Location><vuz:CentralLocation vuz:Distance=\"1000\" vuz:Enable=\"False\" vuz:Latitude=\"0\" "
        "vuz:Longitude=\"0\"/></vuz:Location>",
        "<vuz:MotionDetection><vuz:VMDChParamsVec/></vuz:MotionDetection>",
        "<vuz:VideoChannelRules><vuz:VideoChannels/></vuz:VideoChannelRules>",
        "<vuz:Battery/>",
        "<vuz:TemperatureLimits/>",
        "<vuz:LocalControl vuz:Enable=\"False\"/>",
        "<vuz:AudioChannelRules vuz:AudioChannelsGrouping=\"Fixed\"/>",
        "<vuz:Time><vuz:Synchronization vuz:NTP=\"True\"><vuz:Location vuz:Enable=\"False\"/></vuz:Synchronization>"
        "<vuz:NTP vuz:Enable=\"True\" vuz:ServerAddress=\"pool.ntp.org\"/>"
        "<vuz:Zone vuz:DST=\"False\" vuz:Minutes=\"0\" vuz:Name=\"\"/></vuz:Time>",
    };
    for (const char* part : expected)
        EXPECT_TRUE(Contains(text, part)) << part << "\n" << text;
    // Common part first, then remote-only, config-only and the time.
    EXPECT_LT(text.find("vuz:ForwardingRules"), text.find("vuz:PhoneTextMessages"));
    // For a missing name, find gives npos, the largest value, and a comparison could then pass by
    // accident. The loop above has already checked that all these names are there.
    EXPECT_LT(text.find("vuz:TemperatureLimits"), text.find("vuz:LocalControl"));
    EXPECT_LT(text.find("vuz:AudioChannelRules"), text.find("vuz:Time"));
}

// Each form is searched for what it must not contain and also for parts it must keep, so an empty
// text cannot pass.
TEST(CaptureDeviceRulesTest, RemoteAndConfigFormsLeaveOutTheirParts)
{
    CDR rules = Filled();
    std::string remote = Written(rules, REMOTE);
    EXPECT_FALSE(Contains(remote, "vuz:LocalControl"));
    EXPECT_FALSE(Contains(remote, "vuz:AudioChannelRules"));
    // In the remote form the time element is cut down to the zone; how the clock is synchronized
    // and from which server is left out.
    EXPECT_FALSE(Contains(remote, "vuz:Synchronization"));
    EXPECT_FALSE(Contains(remote, "ntp.example"));
    EXPECT_TRUE(Contains(remote, "<vuz:Time><vuz:Zone vuz:DST=\"True\" vuz:Minutes=\"120\" vuz:Name=\"Jerusalem\"/>"
                                 "</vuz:Time>"))
        << remote;
    EXPECT_TRUE(Contains(remote, "vuz:PhoneTextMessages"));
    // The stream passwords stay on the server; user names travel.
    EXPECT_FALSE(Contains(remote, "vuz:Password"));
    // Searches for the value as well as the attribute name, so a password written under some other
    // name would also be found.
    EXPECT_FALSE(Contains(remote, "secret"));
    EXPECT_TRUE(Contains(remote, "vuz:UserName=\"user\""));

    std::string config = Written(rules, CONFIG);
    // Looks for vuz:CentralLocation and not for vuz:Location, because the latter is also the name
    // of an element inside vuz:Synchronization.
    for (const char* part : {"vuz:PhoneTextMessages", "vuz:CentralLocation", "vuz:MotionDetection",
                             "vuz:VideoChannelRules", "vuz:Battery", "vuz:TemperatureLimits"})
        EXPECT_FALSE(Contains(config, part)) << part;
    EXPECT_TRUE(Contains(config, "<vuz:LocalControl vuz:Enable=\"True\" vuz:InitialOperationMode=\"Low Power\"/>"))
        << config;
    EXPECT_TRUE(Contains(config, "vuz:ServerAddress=\"ntp.example\""));
    // Unlike the remote form, this one does carry the stream passwords.
    EXPECT_TRUE(Contains(config, "vuz:Password=\"out-secret\""));
}

// Writes, reads into new rules and writes again. Equal texts show that nothing the form carries
// was lost; the getters below then check the values one by one, in case an error cancels out
// between writing and reading.
TEST(CaptureDeviceRulesTest, FullFormRoundTrips)
{
    CDR written = Filled();
    std::string text = Written(written);
    CDR read;
    ReadInto(text, read);
    EXPECT_EQ(Written(read), text);

    int x0, x1, y0, y1, value, port;
    ASSERT_TRUE(read.GetVMDRectZone(0, x0, x1, y0, y1));
    // The outputs come in the order x start, x end, y start, y end, so the second one is the 200
    // given to the setter.
    EXPECT_EQ(x1, 200);
    EXPECT_TRUE(read.GetVMDSpacialThreshold(0, value));
    // Filled set this threshold on channel 1 only, so channel 0 must report it as absent and must
    // not return a number as if it were set.
    EXPECT_FALSE(read.GetVMDLightThreshold(0, value));
    EXPECT_TRUE(read.GetVMDLightThreshold(1, value));
    EXPECT_EQ(value, 4321);
    EXPECT_TRUE(read.GetVMDOutputPort(1, port, value));
    EXPECT_EQ(port, 3);
    EXPECT_TRUE(read.GetVideoCameraPowerPort(1, port, value));
    EXPECT_FALSE(read.GetVideoCameraPowerPort(0, port, value));
    // The call for channel 1 had left 2 here. The call for channel 0 returned false and still
    // wrote -1, so this getter sets its output even when there is no port.
    EXPECT_EQ(port, -1);
    EXPECT_EQ(read.GetVideoFrameRotation(0), EVFRS_VIEWER_ONLY);
    double power = 0;
    EXPECT_TRUE(read.GetMinPartialBatteryPower(power));
    EXPECT_DOUBLE_EQ(power, 0.25);
    int t = 0;
    EXPECT_TRUE(read.GetMinTemperature(L"engine", t));
    EXPECT_EQ(t, -10);
    EXPECT_FALSE(read.GetMaxTemperature(L"engine", t));
    EXPECT_EQ(read.GetAudioInputStreamProcessingAction(0), ESPA_TRANSCODE);
    // This action was never set, so it shows the default for an enabled stream: forwarding as is.
    EXPECT_EQ(read.GetVideoInputStreamProcessingAction(0), ESPA_FORWARD_AS_IS);
    EXPECT_EQ(read.GetInitialDeviceOperationMode(), EDOM_LOW_POWER);
    EXPECT_FALSE(read.CanEnableCellularModemAfterPortWakeup());
    SIPForwardingRule rule;
    ASSERT_TRUE(read.GetPortForwardingRule(0, rule));
    EXPECT_EQ(rule.m_etlpProtocol, ETLP_UDP);
    // This flag is switched by events while the rules are in use. Reading an enabled central
    // location must not raise it.
    EXPECT_FALSE(read.m_lrLocationRules.m_clCentralLocation.m_bDistanceTriggerActive);
}

// The remote form has no passwords, so reading it back must not be taken as an order to erase
// them. What is kept depends on whether a stream can still be matched with the stored one.
TEST(CaptureDeviceRulesTest, RemoteFormComingBackKeepsStoredPasswords)
{
    CDR stored = Filled();
    // Index 1 equals the current number of streams, so this call appends a second one.
    stored.SetMediaOutputStream(1, false, L"second", L"rtmp://c.example", L"u2", L"second-secret", -1, -1, ETLP_ANY);
    std::string remote = Written(stored, REMOTE);

    // A monitor renames the second stream and sends the rules back.
    std::string edited = remote;
    // Replacing at npos would throw, so the position has to be checked first.
    size_t at = edited.find("vuz:Name=\"second\"");
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, std::string("vuz:Name=\"second\"").size(), "vuz:Name=\"renamed\"");

    // The object read into starts as a copy of the stored rules; the passwords that survive can
    // come only from there, as the text has none.
    CDR server = stored;
    ReadInto(edited, server);
    bool enable;
    std::wstring name, address, user, password;
    int video, audio;
    ETransportLayerProtocol protocol;
    ASSERT_TRUE(server.GetMediaOutputStreamParams(0, enable, name, address, user, password, video, audio, protocol));
    // This stream comes back unchanged, so its stored password stays.
    EXPECT_EQ(password, L"out-secret");
    ASSERT_TRUE(server.GetMediaOutputStreamParams(1, enable, name, address, user, password, video, audio, protocol));
    EXPECT_EQ(name, L"renamed");
    // No stored stream is called "renamed", so "second-secret" is dropped and not carried over to
    // a stream under a new name.
    EXPECT_EQ(password, L"");
    ASSERT_TRUE(server.GetMediaInputStream(0, enable, name, address, user, password));
    EXPECT_EQ(password, L"in-secret");

    // A form that carries a password sets it, also an empty one.
    CDR replaced = stored;
    ReadInto(Written(stored, CONFIG), replaced);
    ASSERT_TRUE(replaced.GetMediaOutputStreamParams(1, enable, name, address, user, password, video, audio, protocol));
    EXPECT_EQ(password, L"second-secret");
}

// Reads a sparse text over filled rules. Lists and presence bits must follow the text, while
// single values without an attribute must stay as they were.
TEST(CaptureDeviceRulesTest, ReadingSetsPresenceBitsAndBatteryFlag)
{
    CDR rules = Filled();
    // The channels are the reverse of Filled: here channel 0 has only a light threshold and
    // channel 1 only a zone. Presence bits left over from before would therefore be noticed.
    std::string body = "<vuz:CaptureDeviceRules>"
                       "<vuz:MotionDetection><vuz:VMDChParamsVec>"
                       "<vuz:VMDChParams vuz:MotionLightThreshold=\"77\"/>"
                       "<vuz:VMDChParams><vuz:RectZone vuz:XStart=\"1\" vuz:XEnd=\"2\" vuz:YStart=\"3\" "
                       "vuz:YEnd=\"4\"/></vuz:VMDChParams>"
                       "</vuz:VMDChParamsVec></vuz:MotionDetection>"
                       "<vuz:VideoChannelRules><vuz:VideoChannels>"
                       "<vuz:VideoChannel vuz:PowerOnPortValue=\"1\" vuz:Rotation=\"1\"/>"
                       "<vuz:VideoChannel vuz:CameraPowerPortIndex=\"5\" vuz:PowerOnPortValue=\"1\"/>"
                       "</vuz:VideoChannels></vuz:VideoChannelRules>"
                       "<vuz:TemperatureLimits><vuz:TemperatureLimitsEntry vuz:Name=\"s\" "
                       "vuz:MaximumTemperature=\"50\"/></vuz:TemperatureLimits>"
                       "<vuz:Battery/>"
                       "</vuz:CaptureDeviceRules>";
    ReadInto(Envelope(body), rules);

    int value = 0, x0, x1, y0, y1, port;
    // Filled had set 1234 on this channel. The text does not mention that threshold, so it counts
    // as absent after reading.
    EXPECT_FALSE(rules.GetVMDSpacialThreshold(0, value));
    EXPECT_TRUE(rules.GetVMDLightThreshold(0, value));
    EXPECT_EQ(value, 77);
    EXPECT_FALSE(rules.GetVMDRectZone(0, x0, x1, y0, y1));
    EXPECT_TRUE(rules.GetVMDRectZone(1, x0, x1, y0, y1));
    EXPECT_EQ(y1, 4);
    // Succeeds for an existing channel even without a port and reports -1, whereas
    // GetVideoCameraPowerPort returns false in that case.
    EXPECT_TRUE(rules.GetVMDOutputPort(0, port, value));
    EXPECT_EQ(port, -1);
    // Without the index, the power-on value is not taken.
    EXPECT_FALSE(rules.GetVideoCameraPowerPort(0, port, value));
    // The text gives 1 for this value, but with no port index beside it the value stays 0.
    EXPECT_EQ(rules.m_vcrVideoChannelRules.m_vChannels[0].m_iPowerOnPortValue, 0);
    EXPECT_TRUE(rules.GetVideoCameraPowerPort(1, port, value));
    EXPECT_EQ(port, 5);
    // Here the rotation is given as a number in the XML, and the 1 is taken as it stands.
    EXPECT_EQ(rules.GetVideoFrameRotation(0), 1);
    // The entry names only a maximum, so its minimum is absent even though the sensor is listed.
    EXPECT_FALSE(rules.GetMinTemperature(L"s", value));
    EXPECT_TRUE(rules.GetMaxTemperature(L"s", value));
    double power = 0;
    EXPECT_FALSE(rules.GetMinPartialBatteryPower(power));
    // An empty vuz:Battery turns the rule off but leaves the number: 0.25 from Filled is still
    // stored, and the getter hands it out along with false.
    EXPECT_DOUBLE_EQ(power, 0.25);
    // No "vuz:MediaStreams": both stream lists empty; scalar rules keep their values.
    EXPECT_EQ(rules.m_msrMediaStreamRules.m_vOutputStreams.size(), 0u);
    EXPECT_EQ(rules.m_msrMediaStreamRules.m_vInputStreams.size(), 0u);
    EXPECT_TRUE(rules.m_vIPForwardingRules.empty());
    // 15 comes from Filled; the default would be 60. So reading keeps the old value here and does
    // not reset it.
    EXPECT_EQ(rules.m_smsrSMSRules.m_iMinimalTime, 15);
    EXPECT_TRUE(rules.m_smsrSMSRules.m_bSendOnStorageEvent);
    EXPECT_EQ(rules.m_iDeviceID, 42);

    // No "vuz:Battery" at all also disables the rule.
    rules.SetMinPartialBatteryPower(0.5);
    // The rule was switched on again just before, since the text read earlier had already turned
    // it off and this check would otherwise prove nothing.
    ReadInto(Envelope("<vuz:CaptureDeviceRules/>"), rules);
    EXPECT_FALSE(rules.GetMinPartialBatteryPower(power));
    // An initial mode is read only with local control enabled.
    CDR local;
    ReadInto(Envelope("<vuz:CaptureDeviceRules><vuz:LocalControl vuz:Enable=\"False\" "
                      "vuz:InitialOperationMode=\"Offline\"/></vuz:CaptureDeviceRules>"),
             local);
    // The text says "Offline", but with local control disabled that is ignored and the default
    // remains. The same text with local control enabled is taken further down.
    EXPECT_EQ(local.GetInitialDeviceOperationMode(), EDOM_ONLINE);
    ReadInto(Envelope("<vuz:CaptureDeviceRules><vuz:LocalControl vuz:Enable=\"True\" "
                      "vuz:InitialOperationMode=\"Offline\"/></vuz:CaptureDeviceRules>"),
             local);
    EXPECT_EQ(local.GetInitialDeviceOperationMode(), EDOM_OFFLINE);
}

// Coordinates run from 0 to 10000 with both ends allowed, each start must lie below its end, and
// the channel must exist.
TEST(CaptureDeviceRulesTest, RectZoneIsChecked)
{
    // The rows try one broken rule at a time: start equal to end (5, 5), an end of 10001, a start
    // of -1, a start of 20 above an end of 10, and the channels 2 and -1 where only 0 and 1 exist.
    struct Case
    {
        int ch, xStart, xEnd, yStart, yEnd;
        bool accepted;
    } cases[] = {
        {0, 0, 10000, 0, 10000, true}, {0, 5, 5, 0, 10, false},     {0, 0, 10, 0, 10001, false},
        {0, -1, 10, 0, 10, false},     {0, 0, 10, 20, 10, false},   {2, 0, 10, 0, 10, false},
        {-1, 0, 10, 0, 10, false},
    };
    for (const Case& c : cases)
    {
        // New rules for each row, so that a zone accepted earlier cannot make the getter succeed
        // for a refused one.
        CDR rules;
        rules.SetNumVideoChannels(2);
        EXPECT_EQ(rules.SetVMDRectZone(c.ch, true, c.xStart, c.xEnd, c.yStart, c.yEnd), c.accepted)
            << c.xStart << " " << c.xEnd << " " << c.yStart << " " << c.yEnd;
        int x0, x1, y0, y1;
        // The getter has to agree with the setter: a refused zone must leave no zone behind.
        EXPECT_EQ(rules.GetVMDRectZone(c.ch, x0, x1, y0, y1), c.accepted);
    }
    CDR rules;
    rules.SetNumVideoChannels(1);
    ASSERT_TRUE(rules.SetVMDRectZone(0, true, 1, 2, 3, 4));
    // Switching a zone off ignores the coordinates; values that would be refused for an enabled
    // zone are accepted here, and the zone disappears from the text.
    EXPECT_TRUE(rules.SetVMDRectZone(0, false, -5, -5, 99999, 0));
    EXPECT_FALSE(Contains(Written(rules), "vuz:RectZone"));
}

// An index below the size replaces that stream, an index equal to the size appends, and anything
// else is refused. The list therefore never has gaps.
TEST(CaptureDeviceRulesTest, StreamListsAppendOnlyAtTheEnd)
{
    CDR rules;
    // The list is still empty, so index 1 would leave a gap and is refused; the same call with
    // index 0 succeeds.
    EXPECT_FALSE(rules.SetMediaOutputStream(1, true, L"a", L"b", L"c", L"d", 0, 0, ETLP_ANY));
    EXPECT_TRUE(rules.SetMediaOutputStream(0, true, L"a", L"b", L"c", L"d", 0, 0, ETLP_ANY));
    EXPECT_TRUE(rules.SetMediaOutputStream(1, false, L"e", L"f", L"g", L"h", 1, -1, ETLP_UDP));
    // Index 0 exists by now, so this replaces the stream and the size stays at two.
    EXPECT_TRUE(rules.SetMediaOutputStream(0, false, L"x", L"b", L"c", L"d", 0, 0, ETLP_ANY));
    EXPECT_FALSE(rules.SetMediaOutputStream(3, true, L"a", L"b", L"c", L"d", 0, 0, ETLP_ANY));
    EXPECT_FALSE(rules.SetMediaOutputStream(-1, true, L"a", L"b", L"c", L"d", 0, 0, ETLP_ANY));
    ASSERT_EQ(rules.m_msrMediaStreamRules.m_vOutputStreams.size(), 2u);
    EXPECT_TRUE(rules.DeleteMediaOutputStream(0));
    // Deleting stream 0 moved "e" from index 1 to index 0, so index 1 no longer exists.
    EXPECT_FALSE(rules.DeleteMediaOutputStream(1));
    EXPECT_EQ(rules.m_msrMediaStreamRules.m_vOutputStreams[0].m_wsName, L"e");

    EXPECT_TRUE(rules.SetMediaInputStream(0, false, L"i", L"a", L"u", L"p"));
    EXPECT_TRUE(rules.SetMediaInputStream(1, true, L"j", L"a", L"u", L"p"));
    // Two streams are listed, but only the second one is enabled.
    EXPECT_EQ(rules.GetNumEnabledInputStreams(), 1);
    EXPECT_EQ(rules.GetVideoInputStreamProcessingAction(0), ESPA_DISABLE);
    EXPECT_EQ(rules.GetVideoInputStreamProcessingAction(1), ESPA_FORWARD_AS_IS);
    // An index past the end gives the same answer as a disabled stream, so callers need not check
    // the index first.
    EXPECT_EQ(rules.GetVideoInputStreamProcessingAction(2), ESPA_DISABLE);
    EXPECT_FALSE(rules.IsMediaInputStreamEnabled(5));
}

// The setters return true only if something changed. The last argument says whether a name that is
// not yet listed may be added.
TEST(CaptureDeviceRulesTest, TemperatureLimitsReportChanges)
{
    CDR rules;
    // The sensor is not listed and may not be added, so nothing changes and the list stays empty.
    EXPECT_FALSE(rules.SetMinTemperature(L"s", 5, false));
    EXPECT_TRUE(rules.m_tlTemperatureLimits.m_vLimits.empty());
    EXPECT_TRUE(rules.SetMinTemperature(L"s", 5, true));
    EXPECT_FALSE(rules.SetMinTemperature(L"s", 5, true));
    // The sensor is listed by now, so a new value is accepted without leave to add an entry.
    EXPECT_TRUE(rules.SetMinTemperature(L"s", 6, false));
    // The maximum was not set before; setting its presence bit counts as a change.
    EXPECT_TRUE(rules.SetMaxTemperature(L"s", 6, false));
    int t = 0;
    EXPECT_FALSE(rules.GetMinTemperature(L"S", t)); // names are exact
    // Clears only the minimum. The entry itself stays in the list, because the maximum of the same
    // sensor is still in use.
    rules.UnsetMinTemperature(L"s");
    EXPECT_FALSE(rules.GetMinTemperature(L"s", t));
    EXPECT_TRUE(rules.GetMaxTemperature(L"s", t));
    EXPECT_EQ(rules.m_tlTemperatureLimits.m_vLimits.size(), 1u);
    EXPECT_TRUE(rules.SetMinTemperature(L"s", 6, false)); // the bit was clear
}

// Applies events one after another to the same rules, so later checks build on earlier ones.
// Events that name an unknown stream, sensor or channel must be ignored.
TEST(CaptureDeviceRulesTest, EventsChangeTheRules)
{
    typedef SCaptureDeviceEvent E;
    CDR rules;
    rules.SetNumVideoChannels(1);
    // The entries must exist beforehand, because a temperature event changes a listed sensor but
    // does not add one.
    rules.SetMinTemperature(L"s", 0, true);
    rules.SetMaxTemperature(L"s", 0, true);
    rules.SetMediaOutputStream(0, true, L"a", L"", L"", L"", 0, 0, ETLP_ANY);
    rules.SetMediaOutputStream(1, true, L"b", L"", L"", L"", 0, 0, ETLP_ANY);
    rules.m_lrLocationRules.m_clCentralLocation.m_bEnable = true;
    double power = 0;
    int value = 0;

    rules.ApplyEvent(Event(E::ET_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, 0, 0, L"", 0.4));
    EXPECT_TRUE(rules.GetMinPartialBatteryPower(power));
    EXPECT_DOUBLE_EQ(power, 0.4);
    rules.ApplyEvent(Event(E::ET_MINIMAL_PARTIAL_BATTERY_POWER_DISABLED, 0, 0));
    EXPECT_FALSE(rules.GetMinPartialBatteryPower(power));
    // Disabling clears only the flag; the last value, 0.4, stays stored.
    EXPECT_DOUBLE_EQ(power, 0.4);

    rules.ApplyEvent(Event(E::ET_DISTANCE_TRIGGER_ACTIVE, 0, 2));
    EXPECT_TRUE(rules.m_lrLocationRules.m_clCentralLocation.m_bDistanceTriggerActive);
    rules.ApplyEvent(Event(E::ET_DISTANCE_TRIGGER_DISABLED, 0, 0));
    EXPECT_FALSE(rules.m_lrLocationRules.m_clCentralLocation.m_bDistanceTriggerActive);
    // The event that disables the trigger switches off the central location rule as well, not just
    // the active state.
    EXPECT_FALSE(rules.m_lrLocationRules.m_clCentralLocation.m_bEnable);

    // There are only two streams, so index 5 removes nothing.
    rules.ApplyEvent(Event(E::ET_MEDIA_OUTPUT_STREAM_REMOVED, 5, 0));
    EXPECT_EQ(rules.m_msrMediaStreamRules.m_vOutputStreams.size(), 2u);
    rules.ApplyEvent(Event(E::ET_MEDIA_OUTPUT_STREAM_REMOVED, 0, 0));
    ASSERT_EQ(rules.m_msrMediaStreamRules.m_vOutputStreams.size(), 1u);
    // With stream 0 gone, "b" has moved up to index 0.
    EXPECT_EQ(rules.m_msrMediaStreamRules.m_vOutputStreams[0].m_wsName, L"b");
    rules.ApplyEvent(Event(E::ET_MEDIA_OUTPUT_STREAMS_REMOVED, 0, 0));
    EXPECT_TRUE(rules.m_msrMediaStreamRules.m_vOutputStreams.empty());

    rules.ApplyEvent(Event(E::ET_MINIMAL_TEMPERATURE_CHANGE, 0, -7, L"s"));
    rules.ApplyEvent(Event(E::ET_MAXIMAL_TEMPERATURE_CHANGE, 0, 70, L"s"));
    rules.ApplyEvent(Event(E::ET_MINIMAL_TEMPERATURE_CHANGE, 0, 1, L"unknown"));
    EXPECT_TRUE(rules.GetMinTemperature(L"s", value));
    EXPECT_EQ(value, -7);
    EXPECT_TRUE(rules.GetMaxTemperature(L"s", value));
    EXPECT_EQ(value, 70);
    // The event for "unknown" has not added a second entry.
    EXPECT_EQ(rules.m_tlTemperatureLimits.m_vLimits.size(), 1u);
    rules.ApplyEvent(Event(E::ET_MINIMAL_TEMPERATURE_REMOVED, 0, 0, L"s"));
    rules.ApplyEvent(Event(E::ET_MAXIMAL_TEMPERATURE_REMOVED, 0, 0, L"s"));
    EXPECT_FALSE(rules.GetMinTemperature(L"s", value));
    EXPECT_FALSE(rules.GetMaxTemperature(L"s", value));

    rules.ApplyEvent(Event(E::ET_TEXT_PHONE_MINIMAL_TIME, 0, 90));
    rules.ApplyEvent(Event(E::ET_TEXT_PHONE_ON_CONTACT_ALARM, 0, 0));
    rules.ApplyEvent(Event(E::ET_TEXT_PHONE_ON_MOTION_DETECTION, 0, 0));
    rules.ApplyEvent(Event(E::ET_TEXT_PHONE_ON_LOCATION_EVENT, 0, 1));
    // The value is a flag in which anything other than zero means on, so -1 enables the message
    // just as 1 does.
    rules.ApplyEvent(Event(E::ET_TEXT_PHONE_ON_LOW_BATTERY, 0, -1));
    rules.ApplyEvent(Event(E::ET_TEXT_PHONE_ON_BAD_TEMPERATURE, 0, 1));
    rules.ApplyEvent(Event(E::ET_TEXT_PHONE_ON_STORAGE_EVENT, 0, 1));
    const CDR::SSMSRules& sms = rules.m_smsrSMSRules;
    EXPECT_EQ(sms.m_iMinimalTime, 90);
    EXPECT_FALSE(sms.m_bSendOnContactAlarm);
    EXPECT_FALSE(sms.m_bSendOnMotionDetection);
    EXPECT_TRUE(sms.m_bSendOnLocationEvent);
    EXPECT_TRUE(sms.m_bSendOnBatteryEvent);
    EXPECT_TRUE(sms.m_bSendOnTemperatureEvent);
    EXPECT_TRUE(sms.m_bSendOnStorageEvent);

    rules.ApplyEvent(Event(E::ET_VIDEO_FRAME_ROTATION_CHANGE, 0, 1));
    EXPECT_EQ(rules.GetVideoFrameRotation(0), 1);
    EXPECT_TRUE(rules.IsAnyVideoFrameRotationRequired());
    rules.ApplyEvent(Event(E::ET_VIDEO_FRAME_ROTATION_CHANGE, 3, 2));
    // For a channel that does not exist the getter returns -1; the event must not have created
    // channel 3.
    EXPECT_EQ(rules.GetVideoFrameRotation(3), -1);
    rules.ResetVideoFrameRotations();
    EXPECT_FALSE(rules.IsAnyVideoFrameRotationRequired());

    rules.ApplyEvent(Event(E::ET_VMD_SPACIAL_THRESHOLD_CHANGE, 0, 300));
    rules.ApplyEvent(Event(E::ET_VMD_LIGHT_THRESHOLD_CHANGE, 0, 400));
    EXPECT_TRUE(rules.GetVMDSpacialThreshold(0, value));
    EXPECT_EQ(value, 300);
    EXPECT_TRUE(Contains(Written(rules), "vuz:MotionSpacialThreshold=\"300\""));
    // A negative value removes the threshold. Its attribute then disappears from the text, while
    // the light threshold of the same channel stays.
    rules.ApplyEvent(Event(E::ET_VMD_SPACIAL_THRESHOLD_CHANGE, 0, -1));
    EXPECT_FALSE(rules.GetVMDSpacialThreshold(0, value));
    EXPECT_FALSE(Contains(Written(rules), "vuz:MotionSpacialThreshold"));
    EXPECT_TRUE(rules.GetVMDLightThreshold(0, value));
    rules.ApplyEvent(Event(E::ET_VMD_LIGHT_THRESHOLD_CHANGE, 4, 10)); // no such channel
    EXPECT_EQ(rules.m_vmdrMotionDetectionRules.m_vChannels.size(), 1u);

    // Other events change nothing.
    std::string before = Written(rules);
    // Channel 0 and sensor "s" both exist, so a type that was handled by mistake could find its
    // target and change the text.
    for (int type : {1, 22, 40, 74, 82})
        rules.ApplyEvent(Event(static_cast<E::EEventType>(type), 0, 1, L"s", 0.9));
    EXPECT_EQ(Written(rules), before);
}

// The first two arguments are the latitude and longitude of the point in degrees; the result is in
// the same unit as m_iDistance, and the last argument reports whether the point lies within that
// distance.
TEST(CaptureDeviceRulesTest, DistanceFromTheCentralLocation)
{
    CDR::SLocationRules::SCentralLocation center;
    center.m_iDistance = 1000;
    bool inside = true;
    // One degree of latitude counts as 111120, so 0.009 degrees make 1000.08, just over the limit
    // of 1000. The next point, at 0.0089 degrees, gives 988.968 and is inside.
    EXPECT_NEAR(center.GetDistanceFromCenter(0.009, 0, inside), 1000.08, 0.005);
    EXPECT_FALSE(inside);
    EXPECT_NEAR(center.GetDistanceFromCenter(0.0089, 0, inside), 988.968, 0.001);
    EXPECT_TRUE(inside);
    // One degree in both directions is far beyond 1000, yet the answer is false as long as the
    // rule is disabled.
    EXPECT_FALSE(center.IsFurtherFromCenter(1, 1)); // disabled
    center.m_bEnable = true;
    EXPECT_TRUE(center.IsFurtherFromCenter(0.009, 0));
    EXPECT_FALSE(center.IsFurtherFromCenter(0.0089, 0));

    center.m_dLatitude = 60;
    center.m_dLongitude = 10;
    // A degree of longitude shrinks with the cosine of the latitude. At 60 degrees that is one
    // half: 0.02 times 111120 times 0.5 gives 1111.2.
    EXPECT_NEAR(center.GetDistanceFromCenter(60, 10.02, inside), 1111.2, 0.01);
    // A point exactly at the radius is outside.
    center.m_dLatitude = 0;
    center.m_dLongitude = 0;
    center.m_iDistance = 0;
    // Distance and radius are both 0 here, so only a strict comparison puts the point outside.
    EXPECT_EQ(center.GetDistanceFromCenter(0, 0, inside), 0);
    EXPECT_FALSE(inside);
}

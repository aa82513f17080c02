/*
 * Checks how capture device events are written to and read from XML, both as an element inside a
 * message and as a bare line of attributes. A table pairs event types with their display text and
 * with the group of fields they carry, and the round-trip tests walk it: fill a record completely,
 * write it, read it into a fresh record, then compare with what the type's group should let
 * through. Golden texts pin the exact output, since a round trip alone would miss a change made
 * alike in writer and reader. The remaining tests cover partial or unknown input, equality and the
 * classification of types. The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <set>
#include <string>

#include "Data/SyncXML.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
typedef SCaptureDeviceEvent SCDE;

// Narrows the wide namespace URI one character at a time through the iterator constructor. This
// does no encoding conversion, so it holds only while the URI is plain ASCII.
const std::string URI(g_wszProductNamespaceURI, g_wszProductNamespaceURI + std::wcslen(g_wszProductNamespaceURI));

// The type-specific attributes of each group.
enum EGroup
{
    // Such types still carry the common attributes: type, device ID and, when it is not empty, the
    // comment.
    G_NONE,
    G_INDEX,
    G_INDEX_VALUE,
    G_INDEX_NAME,
    G_VALUE,
    G_NAME,
    G_NAME_VALUE,
    // Uses the same vuz:Value attribute as the integer groups, but the number belongs to
    // m_dRealValue. Therefore HasValue leaves this group out and callers test for it separately.
    G_REAL_VALUE
};

// One expectation per event type. The names are a second, hand-kept copy of those in
// g_EventStringEnumerations, so changing a text on one side alone makes a test fail.
struct SEventRow
{
    SCDE::EEventType m_eetType;
    // Must match the written text exactly, including case: some names capitalise each word and
    // others, such as "Battery power too low", do not.
    const char* m_szName;
    EGroup m_eGroup;
};

// A new event type needs a row here as well as in g_EventStringEnumerations, because the two sizes
// are compared. The order of rows does not matter to the tests, which look up each row by its
// type. A wrong group here makes both round-trip tests fail for that type.
const SEventRow s_Rows[] = {
    {SCDE::ET_ACTIVE_LOCATION_EXISTENCE, "Active Location Existence", G_VALUE},
    {SCDE::ET_AUDIO_BITRATE_CHANGE, "Audio Bitrate Change", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_CHANNEL_ENABLED, "Audio Channel Enabled", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_CHANNEL_NAME_CHANGE, "Audio Channel Name Change", G_INDEX_NAME},
    {SCDE::ET_AUDIO_CHANNEL_OPEN, "Audio Channel Open", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_CHANNEL_RESTART, "Audio Channel Restart", G_INDEX},
    {SCDE::ET_AUDIO_SAMPLE_RATE_CHANGE, "Audio Sample Rate Change", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_ENCODED_SAMPLE_RATE_CHANGE, "Audio Encoded Sample Rate Change", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_NUMBER_OF_CHANNELS_CHANGE, "Audio Number of Channels Change", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, "Audio to Video Channel Attachment", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_DEFAULT_CHANNEL_CHANGE, "Audio Default Channel Change", G_INDEX},
    {SCDE::ET_AUDIO_OUT_BITRATE_CHANGE, "Audio Out Bitrate Change", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_OUT_CHANNEL_ENABLED, "Audio Out Channel Enabled", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_OUT_CHANNEL_NAME_CHANGE, "Audio Out Channel Name Change", G_INDEX_NAME},
    {SCDE::ET_AUDIO_OUT_CHANNEL_OPEN, "Audio Out Channel Open", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_OUT_CHANNEL_RESTART, "Audio Out Channel Restart", G_NONE},
    {SCDE::ET_AUDIO_OUT_SAMPLE_RATE_CHANGE, "Audio Out Sample Rate Change", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE, "Audio Out Number of Channels Change", G_INDEX_VALUE},
    {SCDE::ET_AUDIO_OUT_DEFAULT_CHANNEL_CHANGE, "Audio Out Default Channel Change", G_INDEX},
    {SCDE::ET_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, "Minimal Partial Battery Power Change", G_REAL_VALUE},
    {SCDE::ET_MINIMAL_PARTIAL_BATTERY_POWER_DISABLED, "Minimal Partial Battery Power Disabled", G_NONE},
    {SCDE::ET_BATTERY_POWER_TOO_LOW, "Battery power too low", G_REAL_VALUE},
    {SCDE::ET_CONNECTION_TECHNOLOGY_CHANGE, "Connection Technology Change", G_NAME},
    {SCDE::ET_CONNECTION_PROVIDER_NAME, "Connection Provider Name", G_NAME},
    {SCDE::ET_DEVICE_CONNECTED, "Device Connected", G_NONE},
    {SCDE::ET_DEVICE_DISCONNECTED, "Device Disconnected", G_NONE},
    {SCDE::ET_DEVICE_OVERSLEEP, "Device Oversleep", G_NONE},
    {SCDE::ET_DEVICE_RENAME, "Device Rename", G_NAME},
    {SCDE::ET_DEVICE_TIME_SET, "Device Time Set", G_NAME},
    {SCDE::ET_DEVICE_STORAGE_FUNCTIONAL_STATE, "Device Storage Functional State", G_NAME},
    {SCDE::ET_DISTANCE_TRIGGER_DISABLED, "Distance Trigger Disabled", G_NONE},
    {SCDE::ET_DISTANCE_TRIGGER_ACTIVE, "Distance Trigger Active", G_VALUE},
    {SCDE::ET_GLOBAL_TIME_SUPPORT, "Global time support", G_VALUE},
    {SCDE::ET_INPUT_PORT_RENAME, "Input Port Rename", G_INDEX_NAME},
    {SCDE::ET_INPUT_PORT_VALUE_SET, "Input Port Value Set", G_INDEX_VALUE},
    {SCDE::ET_INPUT_PORT_WAKEUP, "Input Port Wakeup", G_NONE},
    {SCDE::ET_MACHINE_RESTART, "Machine Restart", G_NONE},
    {SCDE::ET_MEDIA_OUTPUT_STREAM_REMOVED, "Media Output Stream Removed", G_INDEX},
    {SCDE::ET_MEDIA_OUTPUT_STREAMS_REMOVED, "Media Output Streams Removed", G_NONE},
    {SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, "Max Packet Data Size Change", G_VALUE},
    {SCDE::ET_MINIMAL_TEMPERATURE_CHANGE, "Minimal Temperature Change", G_NAME_VALUE},
    {SCDE::ET_MINIMAL_TEMPERATURE_REMOVED, "Minimal Temperature Removed", G_NAME},
    {SCDE::ET_MAXIMAL_TEMPERATURE_CHANGE, "Maximal Temperature Change", G_NAME_VALUE},
    {SCDE::ET_MAXIMAL_TEMPERATURE_REMOVED, "Maximal Temperature Removed", G_NAME},
    {SCDE::ET_TEMPERATURE_TOO_LOW, "Temperature Too Low", G_NAME_VALUE},
    {SCDE::ET_TEMPERATURE_TOO_HIGH, "Temperature Too High", G_NAME_VALUE},
    {SCDE::ET_PHONE_TEXT_MESSAGE_CHANGE, "Phone Text Message Change", G_NAME},
    {SCDE::ET_PHONE_TEXT_SENDING_ENABLE, "Phone Text Sending Enable", G_VALUE},
    {SCDE::ET_PHONE_TEXT_SENDING_POSSIBLE, "Phone Text Sending Possible", G_VALUE},
    {SCDE::ET_PUBLIC_TEXT_MESSAGE, "Public Text Message", G_NAME},
    {SCDE::ET_SERIAL_PORT_ENABLE, "Serial port enable", G_INDEX_VALUE},
    {SCDE::ET_SERIAL_PORT_OPEN, "Serial port open", G_INDEX_VALUE},
    {SCDE::ET_SERIAL_PORT_NAME_CHANGE, "Serial port name change", G_INDEX_NAME},
    {SCDE::ET_SERIAL_PORT_BAUD_RATE_CHANGE, "Serial port baud rate change", G_INDEX_VALUE},
    {SCDE::ET_TEXT_PHONE_MINIMAL_TIME, "Text phone minimal time", G_VALUE},
    {SCDE::ET_TEXT_PHONE_ON_CONTACT_ALARM, "Text phone on contact alarm", G_VALUE},
    {SCDE::ET_TEXT_PHONE_ON_MOTION_DETECTION, "Text phone on motion detection", G_VALUE},
    {SCDE::ET_TEXT_PHONE_ON_LOCATION_EVENT, "Text phone on location event", G_VALUE},
    {SCDE::ET_TEXT_PHONE_ON_LOW_BATTERY, "Text phone on low battery", G_VALUE},
    {SCDE::ET_TEXT_PHONE_ON_BAD_TEMPERATURE, "Text phone on bad temperature", G_VALUE},
    {SCDE::ET_TEXT_PHONE_ON_STORAGE_EVENT, "Text phone on storage event", G_VALUE},
    {SCDE::ET_RECORDABLE_STORAGE_EXISTENCE, "Recordable Storage Existence", G_VALUE},
    {SCDE::ET_RESTART_PERIOD_CHANGE, "Restart Period Change", G_VALUE},
    {SCDE::ET_TARGET_PHONE_TEXT_ENTRY_REMOVED, "Target Phone Text Entry Removed", G_INDEX},
    {SCDE::ET_VIDEO_CHANNEL_ENABLED, "Video Channel Enabled", G_INDEX_VALUE},
    {SCDE::ET_VIDEO_CHANNEL_NAME_CHANGE, "Video Channel Name Change", G_INDEX_NAME},
    {SCDE::ET_VIDEO_CHANNEL_OPEN, "Video Channel Open", G_INDEX_VALUE},
    {SCDE::ET_VIDEO_CHANNEL_RESTART, "Video Channel Restart", G_INDEX},
    {SCDE::ET_VIDEO_BITRATE_CHANGE, "Video Bitrate Change", G_INDEX_VALUE},
    {SCDE::ET_VIDEO_FRAMERATE_CHANGE, "Video Framerate Change", G_INDEX_VALUE},
    {SCDE::ET_VIDEO_IMAGE_SIZE_CHANGE, "Video Image Size Change", G_INDEX_VALUE},
    {SCDE::ET_VIDEO_SIGNAL_STATE, "Video Signal State", G_INDEX_NAME},
    {SCDE::ET_VIDEO_FRAME_ROTATION_CHANGE, "Video Frame Rotation Change", G_INDEX_VALUE},
    {SCDE::ET_VISUAL_MOTION_DETECTED, "Visual Motion Detected", G_INDEX_VALUE},
    {SCDE::ET_VISUAL_MOTION_DETECTION_ENABLED, "Visual Motion Detection Enabled", G_INDEX_VALUE},
    {SCDE::ET_VIDEO_DEFAULT_CHANNEL_CHANGE, "Video Default Channel Change", G_INDEX},
    {SCDE::ET_VMD_SPACIAL_THRESHOLD_CHANGE, "VMD Spacial Threshold Change", G_INDEX_VALUE},
    {SCDE::ET_VMD_LIGHT_THRESHOLD_CHANGE, "VMD Light Threshold Change", G_INDEX_VALUE},
    {SCDE::ET_OUTPUT_PORT_RENAME, "Output Port Rename", G_INDEX_NAME},
    {SCDE::ET_OUTPUT_PORT_VALUE_SET, "Output Port Value Set", G_INDEX_VALUE},
    {SCDE::ET_ECG_HEART_RATE, "ECG Heart Rate", G_VALUE},
    {SCDE::ET_ZONE_ENTRY, "Zone Entry", G_INDEX},
    {SCDE::ET_ZONE_EXIT, "Zone Exit", G_INDEX},
    {SCDE::ET_USER_EVENT, "User Event", G_NAME},
};

// The three Has functions split a group into the single fields it binds. A new group has to be
// added to each one that applies, otherwise the expected records lack that field.
bool HasIndex(EGroup g)
{
    return g == G_INDEX || g == G_INDEX_VALUE || g == G_INDEX_NAME;
}

bool HasName(EGroup g)
{
    return g == G_INDEX_NAME || g == G_NAME || g == G_NAME_VALUE;
}

// Covers the integer m_iValue only; G_REAL_VALUE gives false although it also writes vuz:Value.
bool HasValue(EGroup g)
{
    return g == G_INDEX_VALUE || g == G_VALUE || g == G_NAME_VALUE;
}

// Widens each char by itself without decoding, which is enough for the ASCII names in the table.
std::wstring Wide(const char* text)
{
    return std::wstring(text, text + std::strlen(text));
}

// An event whose every field differs from its default.
SCDE FullEvent(SCDE::EEventType type)
{
    SCDE e;
    e.m_eetType = type;
    e.m_iDeviceID = 4711;
    e.m_iIndex = 3;
    e.m_iValue = -250;
    // 0.375 is 3/8 and has an exact binary form, so the exact comparison after a trip through text
    // does not stumble over rounding.
    e.m_dRealValue = 0.375;
    // Holds angle brackets, an ampersand and both kinds of quote, so every round trip also
    // exercises escaping inside an attribute value.
    e.m_wsName = L"Gate <north> & \"east\" 'x'";
    e.m_wsComment = L"seen by <guard> & co";
    return e;
}

// Takes the event by value, so callers can pass a const record and whatever the writer does to it
// stays in the copy.
std::string MessageText(SCDE event)
{
    std::string text;
    mu::CreateXMLMessageString(event, text);
    return text;
}

// Builds the exact wrapper the writer produces, because the golden test compares whole strings.
// The reading tests use the same wrapper to make input by hand.
std::string Envelope(const std::string& inner)
{
    return "<vuz:Message xmlns:vuz=\"" + URI + "\">" + inner + "</vuz:Message>";
}

// Reads the first event of a message text into a record that starts as given.
SCDE ReadEvent(const std::string& text, SCDE event = SCDE())
{
    // The document is declared ahead of the nodes taken from it and lives until the event has been
    // read.
    CEasyXML document;
    CEasyXMLNode root;
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a record. After a failure the code therefore carries on, and the
    // message text is printed with the failure.
    EXPECT_TRUE(mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root)) << text;
    CEasyXMLNode element = root.GetChildByName(L"vuz:CaptureDeviceEvent");
    EXPECT_TRUE(element.IsValid()) << text;
    // Reads on top of the given record instead of replacing it, so fields without a matching
    // attribute keep what the caller passed in.
    event.FromXML(element);
    return event;
}

// The attribute names of the event element in a message text (namespace declarations left out).
std::set<std::wstring> AttributeNames(const std::string& text)
{
    CEasyXML document;
    CEasyXMLNode root;
    std::set<std::wstring> names;
    // A text that cannot be parsed gives an empty set. The caller always expects at least three
    // names, so its comparison then fails.
    if (!mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root))
        return names;
    std::wstring attributes;
    root.GetChildByName(L"vuz:CaptureDeviceEvent").GetAttributesTextWithoutNS(attributes);
    // Finds the first name after the leading blank and later ones after a closing quote followed
    // by a blank. Looking for the pair keeps blanks inside values from being taken for separators.
    // This relies on inner quotes being escaped and on values that do not start with a blank.
    for (size_t at = attributes.find(L' '); at != std::wstring::npos; at = attributes.find(L"\" ", at))
    {
        // For the text ' vuz:DeviceID="12" vuz:Index="0"' the first hit is the blank at 0, so the
        // name starts at 1. The next hit is the closing quote at 17, so two characters are skipped
        // and the name starts at 19.
        size_t begin = attributes[at] == L' ' ? at + 1 : at + 2;
        size_t equals = attributes.find(L'=', begin);
        names.insert(attributes.substr(begin, equals - begin));
        // Continues the search from the equals sign, so the next hit is the end of this
        // attribute's value.
        at = equals;
    }
    return names;
}

// Compares field by field because operator== passes over the real value and the comment. The
// argument what names the failing case, as the checks on wide strings do not print the two texts.
void ExpectAllFieldsEqual(const SCDE& expected, const SCDE& actual, const char* what)
{
    EXPECT_EQ(expected.m_eetType, actual.m_eetType) << what;
    EXPECT_EQ(expected.m_iDeviceID, actual.m_iDeviceID) << what;
    EXPECT_EQ(expected.m_iIndex, actual.m_iIndex) << what;
    EXPECT_EQ(expected.m_iValue, actual.m_iValue) << what;
    EXPECT_EQ(expected.m_dRealValue, actual.m_dRealValue) << what;
    EXPECT_TRUE(expected.m_wsName == actual.m_wsName) << what;
    EXPECT_TRUE(expected.m_wsComment == actual.m_wsComment) << what;
}

// What a fresh record holds after reading a full event of the row's type: the fields of the
// type's group and the common ones; the rest keeps its defaults.
SCDE ExpectedAfterReading(const SEventRow& row)
{
    // Builds the expectation from a fresh record and copies over only what should survive. For
    // ET_ZONE_ENTRY, which has the group G_INDEX, the index becomes 3 while the integer value
    // stays 0 and the real value 0.0, although the written event held -250 and 0.375.
    SCDE full = FullEvent(row.m_eetType);
    SCDE expected;
    expected.m_eetType = full.m_eetType;
    expected.m_iDeviceID = full.m_iDeviceID;
    expected.m_wsComment = full.m_wsComment;
    if (HasIndex(row.m_eGroup))
        expected.m_iIndex = full.m_iIndex;
    if (HasName(row.m_eGroup))
        expected.m_wsName = full.m_wsName;
    if (HasValue(row.m_eGroup))
        expected.m_iValue = full.m_iValue;
    if (row.m_eGroup == G_REAL_VALUE)
        expected.m_dRealValue = full.m_dRealValue;
    return expected;
}
} // namespace

// ---- The type table ----

TEST(CaptureDeviceEventTest, TypeTableNamesEveryTypeOnce)
{
    // Equal counts make a type that was added to only one of the two tables fail here, before the
    // single entries are examined.
    ASSERT_EQ(sizeof(s_Rows) / sizeof(s_Rows[0]), sizeof(g_EventStringEnumerations) / sizeof(g_EventStringEnumerations[0]));
    std::set<int> values;
    std::set<std::wstring> names;
    for (const SCaptureDeviceEventStringEnumeration& row : g_EventStringEnumerations)
    {
        // insert reports false in second when the value is already present, which exposes a type
        // listed twice. The names are checked in the same way below.
        EXPECT_TRUE(values.insert(row.m_eValue).second) << row.m_eValue;
        // Has to stop the test, since the next line builds a std::wstring from this pointer and
        // must not do so from null.
        ASSERT_NE(nullptr, row.m_szName);
        EXPECT_TRUE(names.insert(row.m_szName).second);
    }
    for (const SEventRow& row : s_Rows)
    {
        SCDE e;
        e.m_eetType = row.m_eetType;
        ASSERT_NE(nullptr, e.GetEventTypeText()) << row.m_szName;
        EXPECT_TRUE(Wide(row.m_szName) == e.GetEventTypeText()) << row.m_szName;
    }
    // A type without a table entry has null as its text, not an empty string. That holds for the
    // type of a fresh record and for 85, which has no entry, so callers must test the pointer
    // before using it.
    SCDE none;
    EXPECT_EQ(nullptr, none.GetEventTypeText());
    none.m_eetType = static_cast<SCDE::EEventType>(85);
    EXPECT_EQ(nullptr, none.GetEventTypeText());
}

// ---- Round trips by type ----

TEST(CaptureDeviceEventTest, EveryTypeRoundTripsThroughAMessage)
{
    for (const SEventRow& row : s_Rows)
    {
        const std::string text = MessageText(FullEvent(row.m_eetType));

        // These three appear for every row, the comment because FullEvent fills it; an empty
        // comment would not be written.
        std::set<std::wstring> expectedNames = {L"vuz:Type", L"vuz:DeviceID", L"vuz:Comment"};
        if (HasIndex(row.m_eGroup))
            expectedNames.insert(L"vuz:Index");
        if (HasName(row.m_eGroup))
            expectedNames.insert(L"vuz:Name");
        // Integer and real values share one attribute name, so both kinds of group expect
        // vuz:Value.
        if (HasValue(row.m_eGroup) || row.m_eGroup == G_REAL_VALUE)
            expectedNames.insert(L"vuz:Value");
        // Comparing sets shows that no attribute is missing and none is extra, but says nothing
        // about order, which the golden texts fix.
        EXPECT_TRUE(expectedNames == AttributeNames(text)) << row.m_szName << ": " << text;

        ExpectAllFieldsEqual(ExpectedAfterReading(row), ReadEvent(text), row.m_szName);
    }
}

TEST(CaptureDeviceEventTest, EveryTypeRoundTripsThroughAttributeText)
{
    for (const SEventRow& row : s_Rows)
    {
        const SCDE full = FullEvent(row.m_eetType);
        // Writing is done on a copy, so full remains an untouched reference for the comparison
        // further down.
        SCDE written = full;
        std::wstring text;
        ASSERT_TRUE(written.ToAttributesText(text)) << row.m_szName;
        // The attribute text must stay on a single line and carry no namespace declaration. It
        // starts with a blank so that it can follow directly on other text.
        EXPECT_EQ(std::wstring::npos, text.find(L'\n'));
        EXPECT_EQ(std::wstring::npos, text.find(L"xmlns"));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(L' ', text[0]);

        // The parser's result is not used by callers: a bare attribute list does not end a tag.
        SCDE read;
        read.FromAttributesText(text);
        ExpectAllFieldsEqual(ExpectedAfterReading(row), read, row.m_szName);
        // Whatever the group, the written event is found again.
        SCDE reference = full;
        // operator== compares index, name and value whatever the type, yet fields outside the
        // group were never written. They are taken from the record that was read, so that only
        // transported fields decide. For ET_DEVICE_RENAME the index 3 and value -250 are replaced,
        // leaving type, device ID and name to be compared.
        if (!HasIndex(row.m_eGroup))
            reference.m_iIndex = read.m_iIndex;
        if (!HasName(row.m_eGroup))
            reference.m_wsName = read.m_wsName;
        if (!HasValue(row.m_eGroup))
            reference.m_iValue = read.m_iValue;
        EXPECT_TRUE(reference == read) << row.m_szName;
    }
}

// ---- Golden texts ----

TEST(CaptureDeviceEventTest, GoldenMessageTexts)
{
    // The cases also set fields outside the type's group, to show that these do not leak into the
    // text.
    struct SCase
    {
        SCDE::EEventType m_eetType;
        int m_iDeviceID;
        int m_iIndex;
        int m_iValue;
        double m_dRealValue;
        const wchar_t* m_wszName;
        const wchar_t* m_wszComment;
        const char* m_szElement;
    };
    // Attributes come out in alphabetical order whatever the order of the fields. In the first
    // case index 0 is still written because it belongs to the group, while the empty comment is
    // left out. The connected event drops index 4, value 9, 1.5 and the name. The battery event
    // writes 0.25 from the real field and not the integer 33.
    const SCase cases[] = {
        {SCDE::ET_VIDEO_BITRATE_CHANGE, 12, 0, 512, 0.0, L"", L"",
         "<vuz:CaptureDeviceEvent vuz:DeviceID=\"12\" vuz:Index=\"0\" vuz:Type=\"Video Bitrate Change\" "
         "vuz:Value=\"512\"/>"},
        {SCDE::ET_DEVICE_CONNECTED, 7, 4, 9, 1.5, L"ignored", L"",
         "<vuz:CaptureDeviceEvent vuz:DeviceID=\"7\" vuz:Type=\"Device Connected\"/>"},
        {SCDE::ET_ZONE_ENTRY, 31, 2, 0, 0.0, L"", L"Depot",
         "<vuz:CaptureDeviceEvent vuz:Comment=\"Depot\" vuz:DeviceID=\"31\" vuz:Index=\"2\" "
         "vuz:Type=\"Zone Entry\"/>"},
        {SCDE::ET_BATTERY_POWER_TOO_LOW, 5, 1, 33, 0.25, L"", L"",
         "<vuz:CaptureDeviceEvent vuz:DeviceID=\"5\" vuz:Type=\"Battery power too low\" vuz:Value=\"0.25\"/>"},
        {SCDE::ET_TEMPERATURE_TOO_HIGH, -3, 1, 71, 0.0, L"Engine", L"",
         "<vuz:CaptureDeviceEvent vuz:DeviceID=\"-3\" vuz:Name=\"Engine\" vuz:Type=\"Temperature Too High\" "
         "vuz:Value=\"71\"/>"},
        {SCDE::ET_INPUT_PORT_RENAME, 8, 1, 0, 0.0, L"Door \"A\" & <B>", L"",
         "<vuz:CaptureDeviceEvent vuz:DeviceID=\"8\" vuz:Index=\"1\" "
         "vuz:Name=\"Door &quot;A&quot; &amp; &lt;B&gt;\" vuz:Type=\"Input Port Rename\"/>"},
    };
    for (const SCase& c : cases)
    {
        SCDE e;
        e.m_eetType = c.m_eetType;
        e.m_iDeviceID = c.m_iDeviceID;
        e.m_iIndex = c.m_iIndex;
        e.m_iValue = c.m_iValue;
        e.m_dRealValue = c.m_dRealValue;
        e.m_wsName = c.m_wszName;
        e.m_wsComment = c.m_wszComment;
        // Compares the whole message, so a change in spacing, quoting, escaping or attribute order
        // fails here even if the reader would still accept the text.
        EXPECT_EQ(Envelope(c.m_szElement), MessageText(e));
    }
}

TEST(CaptureDeviceEventTest, FreshEventWritesNothingAndIsMessageTypeTwo)
{
    SCDE e;
    // A record whose type was never set adds no event element, which leaves the message element
    // empty and self-closed.
    EXPECT_EQ("<vuz:Message xmlns:vuz=\"" + URI + "\"/>", MessageText(e));
    EXPECT_EQ(2, e.GetXMLMessageType());
    void** data = nullptr;
    // The event has no binary part to send along with the XML, so the count is zero.
    EXPECT_EQ(0, e.GetExtraBinaryData(&data));
}

// ---- History lines ----

TEST(CaptureDeviceEventTest, AttributeTextGoldenLines)
{
    struct SCase
    {
        SCDE m_event;
        const wchar_t* m_wszText;
    };
    SCDE bitrate;
    bitrate.m_eetType = SCDE::ET_VIDEO_BITRATE_CHANGE;
    bitrate.m_iDeviceID = 12;
    bitrate.m_iIndex = 0;
    bitrate.m_iValue = 512;
    SCDE everything = FullEvent(SCDE::ET_TEMPERATURE_TOO_LOW);
    everything.m_iDeviceID = 9;
    everything.m_wsName = L"Cab";
    everything.m_wsComment = L"a&b";
    // A fresh record still writes its device ID, even when it is 0, but no type because it has no
    // name for one. The last case drops index 3, since a temperature type carries only name and
    // value.
    const SCase cases[] = {
        {SCDE(), L" vuz:DeviceID=\"0\""},
        {bitrate, L" vuz:DeviceID=\"12\" vuz:Index=\"0\" vuz:Type=\"Video Bitrate Change\" vuz:Value=\"512\""},
        {everything, L" vuz:Comment=\"a&amp;b\" vuz:DeviceID=\"9\" vuz:Name=\"Cab\" vuz:Type=\"Temperature Too Low\" "
                     L"vuz:Value=\"-250\""},
    };
    // Each case is copied because the array is const, which gives ToAttributesText a record it may
    // modify.
    for (SCase c : cases)
    {
        // Starting with text already in the string shows that the attributes are appended and do
        // not replace it.
        std::wstring text = L"prefix";
        EXPECT_TRUE(c.m_event.ToAttributesText(text));
        EXPECT_TRUE(std::wstring(L"prefix") + c.m_wszText == text);
    }
}

TEST(CaptureDeviceEventTest, AttributeTextAcceptsSingleQuotesAndExtraBlanks)
{
    SCDE e;
    // Reading is more lenient than writing: it takes either kind of quote, tabs, repeated blanks
    // and blanks at both ends, and the attributes need not be in alphabetical order.
    e.FromAttributesText(L"  vuz:Type='Output Port Value Set'\tvuz:DeviceID=\"44\"  vuz:Index='2' vuz:Value=\"1\" ");
    EXPECT_EQ(SCDE::ET_OUTPUT_PORT_VALUE_SET, e.m_eetType);
    EXPECT_EQ(44, e.m_iDeviceID);
    EXPECT_EQ(2, e.m_iIndex);
    EXPECT_EQ(1, e.m_iValue);
}

TEST(CaptureDeviceEventTest, EscapesSurviveAttributeText)
{
    // The entry that already looks like an escape is the subtle one. Its ampersand must be escaped
    // again, giving "&amp;amp; literal", or reading would turn it into "& literal". The empty
    // string covers a name with no characters.
    const wchar_t* names[] = {L"\"quoted\"", L"a & b", L"<tag>", L"it's", L"&amp; literal", L""};
    for (const wchar_t* name : names)
    {
        SCDE e;
        // This type belongs to G_NAME; with a type that carries no name, the text under test would
        // not be written at all.
        e.m_eetType = SCDE::ET_DEVICE_RENAME;
        e.m_iDeviceID = 17;
        e.m_wsName = name;
        e.m_wsComment = name;
        std::wstring text;
        e.ToAttributesText(text);
        SCDE read;
        read.FromAttributesText(text);
        EXPECT_TRUE(std::wstring(name) == read.m_wsName);
        // Index and value hold their defaults on both sides, so no fields need adjusting here. The
        // comment does not take part in this comparison and gets its own check.
        EXPECT_TRUE(e == read);
        // An empty comment is not written, so there is nothing to read back for that entry.
        if (*name)
        {
            EXPECT_TRUE(std::wstring(name) == read.m_wsComment);
        }
    }
}

// ---- Reading ----

TEST(CaptureDeviceEventTest, AbsentAttributesKeepTheirFields)
{
    // Both the old and the new type carry index and name, so these fields are eligible for reading
    // and are kept purely because their attributes are absent.
    SCDE before = FullEvent(SCDE::ET_INPUT_PORT_RENAME);
    SCDE read = ReadEvent(Envelope("<vuz:CaptureDeviceEvent vuz:Type=\"Video Channel Name Change\"/>"), before);
    SCDE expected = before;
    expected.m_eetType = SCDE::ET_VIDEO_CHANNEL_NAME_CHANGE;
    ExpectAllFieldsEqual(expected, read, "absent attributes");
}

TEST(CaptureDeviceEventTest, UnknownTypeNameLeavesTheTypeUnchanged)
{
    // Names are matched exactly: different case, a trailing blank, an empty text and a word
    // outside the table all count as unknown.
    const char* names[] = {"video bitrate change", "Video Bitrate Change ", "", "Undefined"};
    for (const char* name : names)
    {
        SCDE before;
        before.m_eetType = SCDE::ET_ZONE_EXIT;
        SCDE read = ReadEvent(Envelope(std::string("<vuz:CaptureDeviceEvent vuz:Type=\"") + name +
                                       "\" vuz:Index=\"6\" vuz:Value=\"3\"/>"),
                              before);
        EXPECT_EQ(SCDE::ET_ZONE_EXIT, read.m_eetType) << name;
        // The group is the one of the kept type: the index only.
        EXPECT_EQ(6, read.m_iIndex) << name;
        // The type is settled before the group is chosen. As ET_ZONE_EXIT is kept, and it carries
        // only an index, the value 3 in the text is ignored.
        EXPECT_EQ(0, read.m_iValue) << name;
    }
}

TEST(CaptureDeviceEventTest, RealValueIsReadForBatteryTypesOnly)
{
    SCDE battery = ReadEvent(Envelope("<vuz:CaptureDeviceEvent vuz:Type=\"Battery power too low\" "
                                      "vuz:Value=\"0.25\"/>"));
    // The same vuz:Value attribute fills the real field here and the integer field for the heart
    // rate below. In each case the other field must stay at zero, so the type alone decides where
    // the number goes.
    EXPECT_EQ(0.25, battery.m_dRealValue);
    EXPECT_EQ(0, battery.m_iValue);

    SCDE heart = ReadEvent(Envelope("<vuz:CaptureDeviceEvent vuz:Type=\"ECG Heart Rate\" vuz:Value=\"72\"/>"));
    EXPECT_EQ(72, heart.m_iValue);
    EXPECT_EQ(0.0, heart.m_dRealValue);
}

TEST(CaptureDeviceEventTest, TypeAboveTheTableBindsNoGroup)
{
    // With no table entry there is neither a type name to write nor a group to follow, so only the
    // comment and the device ID remain.
    SCDE e = FullEvent(static_cast<SCDE::EEventType>(85));
    std::wstring text;
    e.ToAttributesText(text);
    EXPECT_TRUE(text == L" vuz:Comment=\"seen by &lt;guard&gt; &amp; co\" vuz:DeviceID=\"4711\"");
    CEasyXML document;
    // The event is added below an existing node, so the test supplies a root that binds the vuz
    // prefix to the product namespace.
    CEasyXMLNode root = document.AddRoot(L"vuz:Parent", g_wszProductNamespaceURI);
    e.ToXML(root);
    // Unlike a fresh record, which adds nothing to its message, a type outside the table still
    // produces an element.
    EXPECT_TRUE(root.GetChildByName(L"vuz:CaptureDeviceEvent").IsValid());
}

// ---- Comparison and classification ----

TEST(CaptureDeviceEventTest, EqualityIgnoresRealValueAndComment)
{
    const SCDE base = FullEvent(SCDE::ET_BATTERY_POWER_TOO_LOW);
    SCDE other = base;
    other.m_dRealValue = 0.9;
    other.m_wsComment = L"different";
    EXPECT_TRUE(base == other);

    // Each step starts again from base and changes a single field, so a failure points to the one
    // field that equality overlooked.
    SCDE changed = base;
    changed.m_eetType = SCDE::ET_DEVICE_RENAME;
    EXPECT_FALSE(base == changed);
    changed = base;
    changed.m_iDeviceID++;
    EXPECT_FALSE(base == changed);
    changed = base;
    // The index counts although battery types never write it, because equality does not look at
    // the group.
    changed.m_iIndex++;
    EXPECT_FALSE(base == changed);
    changed = base;
    changed.m_iValue++;
    EXPECT_FALSE(base == changed);
    changed = base;
    changed.m_wsName += L"x";
    EXPECT_FALSE(base == changed);
}

TEST(CaptureDeviceEventTest, AlarmsAndOnlineRequirement)
{
    // These are the numeric values of the enumeration, so the expectations depend on the numbering
    // and must be revisited if alarm types are renumbered.
    const std::set<int> alarms = {22, 25, 26, 27, 30, 32, 35, 36, 45, 46, 74, 82, 83};
    // Runs past both ends of the table, so values without an entry are covered too: they are no
    // alarms, but they do require the device to be online.
    for (int type = -1; type <= 90; ++type)
    {
        const SCDE::EEventType t = static_cast<SCDE::EEventType>(type);
        EXPECT_EQ(alarms.count(type) == 1, SCDE::IsAlarm(t)) << type;
        // Type 27 is the sole exception; it is an alarm that does not need the device to be
        // online.
        EXPECT_EQ(type != 27, SCDE::IsOnlineDeviceRequired(t)) << type;
    }
}

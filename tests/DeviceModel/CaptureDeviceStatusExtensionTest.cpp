/*
 * Checks the extended status record of a capture device: the XML a new record writes, the trip of
 * a filled record through text and back, the placing of named entries in a list, and the effect of
 * monitor messages and events. The support helpers turn a record into text or hand a parsed
 * element to the reader. The tests share no state, and each builds its own records. Port lists are
 * compared as one joined string of names, which settles content and order together. A change flag
 * is cleared by the caller before a call whose effect on it is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModelTestSupport.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/MonitorMessage.h"

using devicetest::CParsed;
using devicetest::ThroughText;
using devicetest::WrittenText;
typedef CCaptureDeviceStatusExtension CCDSE;

namespace
{
// Joins the names in list order with no separator, so a missing, extra or misplaced port changes
// the result. Names must be chosen so that the joined text can still be told apart.
std::wstring InputNames(const CCDSE& e)
{
    std::wstring names;
    for (const auto& port : e.m_vDynamicInputPorts)
        names += port.m_wsName;
    return names;
}

// Fills the fields that port and temperature messages use. Timestamp and storage fields are not
// reachable from here, so messages that need them are built field by field in the test.
SMonitorMessage Message(SMonitorMessage::EMessageType type, int index, const wchar_t* name, int value,
                        int defaultValue = -1)
{
    SMonitorMessage m;
    m.m_emtType = type;
    m.m_iIndex = index;
    m.m_wsName = name;
    m.m_iValue = value;
    m.m_iDefaultValue = defaultValue;
    return m;
}
} // namespace

TEST(CaptureDeviceStatusExtensionTest, NewRecordWritesItsDefaults)
{
    CCDSE extension;
    EXPECT_EQ(extension.GetXMLMessageType(), 14);
    void** data = nullptr;
    EXPECT_EQ(extension.GetExtraBinaryData(&data), 0);
    std::wstring text = WrittenText([&](CEasyXMLNode& p) { extension.ToXML(p); });
    // The expected fragment runs from the start tag to the end tag of the record, so whatever
    // surrounds it in the text does not matter. Empty lists still appear as empty elements, and
    // unknown battery power is written as -1.
    EXPECT_NE(text.find(L"<vuz:CaptureDeviceStatusExtension vuz:DeviceID=\"0\"><vuz:DynamicInputPorts/>"
                        L"<vuz:DynamicOutputPorts/><vuz:Battery vuz:ChargingState=\"Unknown\" vuz:PartialPower=\"-1\"/>"
                        L"<vuz:Temperatures/><vuz:GPS vuz:HasGlobalTime=\"False\"/><vuz:Time/>"
                        L"<vuz:Connection vuz:Type=\"Unknown\"/>"
                        L"<vuz:Storage vuz:FunctionalState=\"Unknown\" vuz:Size=\"0\"/>"
                        L"</vuz:CaptureDeviceStatusExtension>"),
              std::wstring::npos)
        << text;
}

TEST(CaptureDeviceStatusExtensionTest, FilledRecordRoundTripsAndTimeSyncRules)
{
    CCDSE written;
    written.m_iDeviceID = 12;
    written.SetPartialBatteryPower(0.5);
    written.SetBatteryChargingState(EBCS_CHARGING);
    bool changed = false;
    // Value 1 against default 0 is what makes this port count as in alarm after the record is read
    // back.
    written.SetDynamicInputPortProperties(-1, L"Door", 1, 0, changed);
    written.SetDynamicOutputPortProperties(-1, L"Siren", 3);
    written.SetDynamicTemperatureReading(-1, L"Engine", 85, changed);
    written.EnableGPSGlobalTimeSupport(true);
    // The timestamp has its top bit set and the text form is signed: 2^63 + 1 is written as -2^63
    // + 1, which is -9223372036854775807. Reading must turn it back into the same unsigned value.
    written.SetTimestampSync(0x8000000000000001ULL, 3900000000ULL);
    written.m_enitConnectionType = ENIT_CELLULAR;
    // 2^40 does not fit in 32 bits, so a reader that narrowed the size would produce a different
    // text below.
    written.m_spStorage.m_llSize = 1LL << 40;
    written.m_spStorage.m_esfsFunctionalState = ESFS_READ_ONLY;

    std::wstring text = WrittenText([&](CEasyXMLNode& p) { written.ToXML(p); });
    EXPECT_NE(text.find(L"<vuz:TimestampSync vuz:NTPTime=\"3900000000\" vuz:Timestamp=\"-9223372036854775807\"/>"),
              std::wstring::npos)
        << text;

    CCDSE read;
    ThroughText([&](CEasyXMLNode& p) { written.ToXML(p); }, [&](CEasyXMLNode& e) { read.FromXML(e); });
    // Writing the copy again and comparing whole texts covers each written field without naming
    // it; a value lost in reading would show as a difference.
    EXPECT_EQ(WrittenText([&](CEasyXMLNode& p) { read.ToXML(p); }), text);
    unsigned long long timestamp = 0, ntp = 0;
    ASSERT_TRUE(read.GetTimestampSync(timestamp, ntp));
    EXPECT_EQ(timestamp, 0x8000000000000001ULL);
    EXPECT_EQ(ntp, 3900000000ULL);
    EXPECT_EQ(read.GetNumInputPortsInAlarmState(), 1);

    // A record read without the pair turns it invalid and keeps its numbers; written again,
    // "vuz:Time" stays empty.
    CParsed parsed("<vuz:CaptureDeviceStatusExtension xmlns:vuz=\"u\"><vuz:Time/></vuz:CaptureDeviceStatusExtension>");
    read.FromXML(parsed.Root());
    // Both outputs get a value no record here holds, so an unwanted write by the failing query
    // would be seen.
    timestamp = ntp = 7;
    EXPECT_FALSE(read.GetTimestampSync(timestamp, ntp));
    EXPECT_EQ(timestamp, 7u);
    EXPECT_EQ(read.m_tpTime.m_ullNTPTime, 3900000000ULL);
    // A list missing from the element empties the stored one, while a missing device ID leaves the
    // old 12 in place. Reading into a used record is therefore not the same as starting from a new
    // one.
    EXPECT_TRUE(read.m_vDynamicInputPorts.empty());
    EXPECT_EQ(read.m_iDeviceID, 12);
    EXPECT_NE(WrittenText([&](CEasyXMLNode& p) { read.ToXML(p); }).find(L"<vuz:Time/>"), std::wstring::npos);

    // Lists are read as they stand: duplicates and order kept.
    CParsed lists("<vuz:X xmlns:vuz=\"u\"><vuz:DynamicInputPorts><vuz:InputPort vuz:Name=\"B\"/>"
                  "<vuz:InputPort vuz:Name=\"A\" vuz:Value=\"4\"/><vuz:InputPort vuz:Name=\"B\"/></vuz:DynamicInputPorts>"
                  "</vuz:X>");
    read.FromXML(lists.Root());
    EXPECT_EQ(InputNames(read), L"BAB");
    // The port at position 1 carries a value but no default attribute, so its default reads as -1.
    EXPECT_EQ(read.m_vDynamicInputPorts[1].m_iDefaultValue, -1);
}

TEST(CaptureDeviceStatusExtensionTest, DynamicEntriesArePlacedByIndexOrByName)
{
    struct SCase
    {
        int m_iIndex;
        const wchar_t* m_szOrder;
    };
    // The names arrive as B, A, C. Index -1 places them by name, giving ABC. Index 0 puts each one
    // in front: B, then AB, then CAB. Index 99 lies past the end and falls back to name order.
    for (const SCase& c : {SCase{-1, L"ABC"}, SCase{0, L"CAB"}, SCase{99, L"ABC"}})
    {
        CCDSE e;
        for (const wchar_t* name : {L"B", L"A", L"C"})
        {
            bool changed = false;
            e.SetDynamicInputPortProperties(c.m_iIndex, name, -1, -1, changed);
            EXPECT_TRUE(changed); // added, although value and default are the defaults
        }
        EXPECT_EQ(InputNames(e), c.m_szOrder) << c.m_iIndex;
        // Value and default are both -1, and a port counts as in alarm when the two differ.
        EXPECT_EQ(e.GetNumInputPortsInAlarmState(), 0);
    }

    // Name order: character codes, a shorter name before a longer one that begins with it.
    CCDSE e;
    bool changed = false;
    for (const wchar_t* name : {L"ab", L"a", L"B", L"abc"})
        e.SetDynamicInputPortProperties(-1, name, 0, 0, changed);
    // Reads as B, a, ab, abc: the capital comes first because its character code, 66, is below 97
    // for the small a.
    EXPECT_EQ(InputNames(e), L"Baabab" L"c");

    // Redefined by name with another index: updated in place, not moved.
    changed = false;
    // The returned 3 is where the entry already stands, not the index passed in. The value goes
    // from 0 to 1, which raises both the flag and the alarm count.
    EXPECT_EQ(e.SetDynamicInputPortProperties(0, L"abc", 1, 0, changed), 3);
    EXPECT_TRUE(changed);
    EXPECT_EQ(e.GetNumInputPortsInAlarmState(), 1);
    changed = false;
    EXPECT_EQ(e.SetDynamicInputPortProperties(3, L"abc", 1, 0, changed), 3);
    EXPECT_FALSE(changed);
    EXPECT_EQ(e.SetDynamicInputPortProperties(0, L"", 1, 0, changed), -1);
    EXPECT_FALSE(changed);
    EXPECT_EQ(e.m_vDynamicInputPorts.size(), 4u);

    std::wstring name = L"kept";
    int value = 9, defaultValue = 9;
    EXPECT_TRUE(e.GetInputPortProperties(3, name, value, defaultValue));
    EXPECT_EQ(name, L"abc");
    EXPECT_EQ(value, 1);
    EXPECT_EQ(defaultValue, 0);
    name = L"kept";
    // Four ports give valid indexes 0 to 3, so 4 is one past the end. The output and temperature
    // lists are empty, which puts even index 0 out of range there.
    EXPECT_FALSE(e.GetInputPortProperties(4, name, value, defaultValue));
    EXPECT_FALSE(e.GetInputPortProperties(-1, name, value, defaultValue));
    EXPECT_FALSE(e.GetOutputPortProperties(0, name, value));
    EXPECT_FALSE(e.GetTemperatureReading(0, name, value));
    EXPECT_EQ(name, L"kept");
    EXPECT_EQ(e.FindInputPortByName(L"abc"), 3);
    EXPECT_EQ(e.FindInputPortByName(L"ABC"), -1);

    // Removal by index when the name matches there, else by name.
    EXPECT_EQ(e.RemoveDynamicInputPort(1, L"abc"), 3);
    // The first removal found "a" at index 1 instead of "abc" and went by name to 3. The list is
    // now B, a, ab, so here index 1 matches directly.
    EXPECT_EQ(e.RemoveDynamicInputPort(1, L"a"), 1);
    EXPECT_EQ(e.RemoveDynamicInputPort(0, L"zz"), -1);
    EXPECT_EQ(e.RemoveDynamicInputPort(0, L""), -1);
    EXPECT_EQ(InputNames(e), L"Bab");
}

// Monitor messages: each row starts from a record holding input port "In" (value 0, default
// 0), output port "Out" and thermometer "T" at 20.
TEST(CaptureDeviceStatusExtensionTest, MonitorMessagesAndEvents)
{
    typedef SMonitorMessage SMM;
    // The last three fields describe the whole set of lists after the message, so a message that
    // touches the wrong list fails its row.
    struct SCase
    {
        const char* m_szWhat;
        SMonitorMessage m_Message;
        bool m_bResult;
        const wchar_t* m_szInputs;
        size_t m_uOutputs;
        size_t m_uTemperatures;
    };
    SMonitorMessage sync;
    sync.m_emtType = SMM::MT_DEVICE_TIMESTAMP_SYNC;
    sync.m_llTimestamp = 111;
    sync.m_llNTPTime = 222;
    SMonitorMessage storage;
    storage.m_emtType = SMM::MT_DEVICE_STORAGE_CONDITIONS;
    storage.m_llSize = 5000;
    storage.m_esfsFunctionalState = ESFS_FULL;
    // The result is not simply "something changed". Repeating an input port or a temperature gives
    // false, yet defining an output port with the value it has, or removing an input port that is
    // not there, gives true.
    const SCase cases[] = {
        {"input added", Message(SMM::MT_DYNAMIC_INPUT_PORT_DEFINITION, -1, L"Aux", -1, -1), true, L"AuxIn", 1, 1},
        {"input value changed", Message(SMM::MT_DYNAMIC_INPUT_PORT_DEFINITION, 0, L"In", 1, 0), true, L"In", 1, 1},
        {"input unchanged", Message(SMM::MT_DYNAMIC_INPUT_PORT_DEFINITION, 0, L"In", 0, 0), false, L"In", 1, 1},
        {"output defined", Message(SMM::MT_DYNAMIC_OUTPUT_PORT_DEFINITION, 0, L"Out", 0), true, L"In", 1, 1},
        {"output added", Message(SMM::MT_DYNAMIC_OUTPUT_PORT_DEFINITION, -1, L"Out2", 0), true, L"In", 2, 1},
        {"input removed", Message(SMM::MT_DYNAMIC_INPUT_PORT_REMOVED, 0, L"In", 0), true, L"", 1, 1},
        {"input not there", Message(SMM::MT_DYNAMIC_INPUT_PORT_REMOVED, 0, L"None", 0), true, L"In", 1, 1},
        {"output removed", Message(SMM::MT_DYNAMIC_OUTPUT_PORT_REMOVED, 5, L"Out", 0), true, L"In", 0, 1},
        {"temperature same", Message(SMM::MT_DYNAMIC_TEMPERATURE_READING, 0, L"T", 20), false, L"In", 1, 1},
        {"temperature changed", Message(SMM::MT_DYNAMIC_TEMPERATURE_READING, 0, L"T", 21), true, L"In", 1, 1},
        {"temperature added", Message(SMM::MT_DYNAMIC_TEMPERATURE_READING, 0, L"U", 0), true, L"In", 1, 2},
        {"temperature removed", Message(SMM::MT_DYNAMIC_TEMPERATURE_READING_REMOVED, 0, L"T", 0), true, L"In", 1, 0},
        {"time sync", sync, true, L"In", 1, 1},
        {"storage", storage, true, L"In", 1, 1},
        {"other type", Message(SMM::MT_CHANNEL_RATES_CHANGE, 0, L"In", 5), false, L"In", 1, 1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szWhat);
        // A new record for each row keeps one message from affecting the next.
        CCDSE e;
        bool changed = false;
        e.SetDynamicInputPortProperties(-1, L"In", 0, 0, changed);
        e.SetDynamicOutputPortProperties(-1, L"Out", 0);
        e.SetDynamicTemperatureReading(-1, L"T", 20, changed);
        EXPECT_EQ(e.ApplyMonitorMessage(c.m_Message), c.m_bResult);
        EXPECT_EQ(InputNames(e), c.m_szInputs);
        EXPECT_EQ(e.m_vDynamicOutputPorts.size(), c.m_uOutputs);
        EXPECT_EQ(e.m_vTemperatureReadings.size(), c.m_uTemperatures);
        unsigned long long timestamp = 0, ntp = 0;
        // The pair becomes valid through the sync message alone; the other rows must leave it
        // invalid.
        EXPECT_EQ(e.GetTimestampSync(timestamp, ntp), c.m_Message.m_emtType == SMM::MT_DEVICE_TIMESTAMP_SYNC);
        if (c.m_Message.m_emtType == SMM::MT_DEVICE_TIMESTAMP_SYNC)
        {
            EXPECT_EQ(timestamp, 111u);
            EXPECT_EQ(ntp, 222u);
        }
        if (c.m_Message.m_emtType == SMM::MT_DEVICE_STORAGE_CONDITIONS)
        {
            EXPECT_EQ(e.m_spStorage.m_llSize, 5000);
            EXPECT_EQ(e.m_spStorage.m_esfsFunctionalState, ESFS_FULL);
        }
    }

    // Event 33 only.
    CCDSE e;
    // Support starts off, so value 0 changes nothing. Value 5 shows that a nonzero number other
    // than 1 also turns it on, and sending it again reports no change.
    SCaptureDeviceEvent event;
    event.m_eetType = SCaptureDeviceEvent::ET_GLOBAL_TIME_SUPPORT;
    event.m_iValue = 0;
    EXPECT_FALSE(e.ApplyEvent(event));
    event.m_iValue = 5;
    EXPECT_TRUE(e.ApplyEvent(event));
    EXPECT_TRUE(e.IsGPSGlobalTimeSupported());
    EXPECT_FALSE(e.ApplyEvent(event));
    // Value 0 would switch the support off if the event type were ignored, so the last check
    // proves that this type is passed over.
    event.m_eetType = SCaptureDeviceEvent::ET_ACTIVE_LOCATION_EXISTENCE;
    event.m_iValue = 0;
    EXPECT_FALSE(e.ApplyEvent(event));
    EXPECT_TRUE(e.IsGPSGlobalTimeSupported());
}

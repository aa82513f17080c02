/*
 * Checks the device summary record in both directions: the exact XML text it writes and the
 * members it fills when reading. The first test fills one device entry in several ways, compares
 * the text with a literal, then parses that text into a new record and expects the same text
 * again. The second reads hand-written XML with missing, unknown and foreign elements, which a
 * round trip through the record's own output does not reach. Texts are compared whole, so a change
 * in element order, attribute order or number format fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Wire/DevicesSummaryMessage.h"

typedef SDevicesSummaryMessage SDSM;

namespace
{
// The root declares the vuz prefix that the record's element names use, so the text is a complete
// message and expectations have to include the root element.
std::wstring Text(SDSM& message)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    message.ToXML(root);
    std::wstring text;
    document.GetXML(text);
    return text;
}

SDSM::SMediaChannelSummary Channel(int index, const wchar_t* name, bool streaming, EVideoDetectionState state)
{
    SDSM::SMediaChannelSummary channel;
    channel.m_iIndex = index;
    channel.m_wsName = name;
    channel.m_bStreaming = streaming;
    channel.m_evdsSignalState = state;
    return channel;
}
} // namespace

TEST(DevicesSummaryMessage, WrittenForms)
{
    SDSM message;
    // A literal pins the number on the wire, so renumbering the message types fails here.
    EXPECT_EQ(message.GetXMLMessageType(), 12);
    void** data = nullptr;
    EXPECT_EQ(message.GetExtraBinaryData(&data), 0);
    const std::wstring head = L"<vuz:Message xmlns:vuz=\"" + std::wstring(g_wszProductNamespaceURI) + L"\">";
    // With no devices the CaptureDevices container is still written, as an empty element.
    EXPECT_EQ(Text(message), head + L"<vuz:DevicesSummary><vuz:CaptureDevices/></vuz:DevicesSummary></vuz:Message>");

    struct SCase
    {
        const char* m_szWhat;
        // A plain function pointer: the lambdas below convert to it because they capture nothing.
        void (*m_fFill)(SDSM::SSingleDeviceSummary&);
        // Holds the CaptureDevice element alone; the loop adds the containers and the root around
        // it.
        const wchar_t* m_szDevice;
    };
    const SCase cases[] = {
        {"nothing known", [](SDSM::SSingleDeviceSummary&) {},
         L"<vuz:CaptureDevice vuz:DeviceID=\"0\"><vuz:Name/><vuz:VideoChannels/><vuz:AudioChannels/>"
         L"<vuz:InputPorts/><vuz:OutputPorts/><vuz:Battery/></vuz:CaptureDevice>"},
        {"battery empty, power 0",
         [](SDSM::SSingleDeviceSummary& d) {
             // 0 is a known level and must be written as an attribute. An unknown level is -1, as
             // the reading test shows, and leaves the attribute out.
             d.m_dPartialPower = 0;
             d.m_ebcsChargingState = EBCS_CHARGING;
         },
         L"<vuz:CaptureDevice vuz:DeviceID=\"0\"><vuz:Name/><vuz:VideoChannels/><vuz:AudioChannels/>"
         L"<vuz:InputPorts/><vuz:OutputPorts/><vuz:Battery vuz:ChargingState=\"Charging\" vuz:PartialPower=\"0\"/>"
         L"</vuz:CaptureDevice>"},
        {"everything",
         [](SDSM::SSingleDeviceSummary& d) {
             d.m_iDeviceID = 42;
             // The angle brackets have to come out escaped in the element text.
             d.m_wsName = L"Van <7>";
             // The second channel has an empty name and an unknown signal state. The name still
             // gives an empty element, but the state gives no SignalState attribute.
             d.m_vVideoChannels = {Channel(0, L"Front", true, EVDS_DETECTED), Channel(2, L"", false, EVDS_UNKNOWN)};
             d.m_vAudioChannels = {Channel(1, L"Mic", true, EVDS_UNKNOWN)};
             d.m_vInputPorts.resize(1);
             d.m_vInputPorts[0].m_iIndex = 0;
             d.m_vInputPorts[0].m_iValue = 1;
             d.m_vInputPorts[0].m_iDefaultValue = 0;
             d.m_vInputPorts[0].m_wsName = L"Door";
             // An output port writes Index, Name and Value but no DefaultValue, unlike the input
             // port above.
             d.m_vOutputPorts.resize(1);
             d.m_vOutputPorts[0].m_iIndex = 0;
             d.m_vOutputPorts[0].m_iValue = 3;
             d.m_vOutputPorts[0].m_wsName = L"Siren";
             // The charging state stays unset, so the two battery attributes are shown to appear
             // independently. 0.75 is exact in binary and prints without rounding digits.
             d.m_dPartialPower = 0.75;
         },
         L"<vuz:CaptureDevice vuz:DeviceID=\"42\"><vuz:Name>Van &lt;7&gt;</vuz:Name><vuz:VideoChannels>"
         L"<vuz:VideoChannel vuz:SignalState=\"Detected\"><vuz:Index>0</vuz:Index><vuz:Name>Front</vuz:Name>"
         L"<vuz:Streaming>True</vuz:Streaming></vuz:VideoChannel><vuz:VideoChannel><vuz:Index>2</vuz:Index>"
         L"<vuz:Name/><vuz:Streaming>False</vuz:Streaming></vuz:VideoChannel></vuz:VideoChannels>"
         L"<vuz:AudioChannels><vuz:AudioChannel><vuz:Index>1</vuz:Index><vuz:Name>Mic</vuz:Name>"
         L"<vuz:Streaming>True</vuz:Streaming></vuz:AudioChannel></vuz:AudioChannels><vuz:InputPorts>"
         L"<vuz:InputPort><vuz:Index>0</vuz:Index><vuz:Name>Door</vuz:Name><vuz:Value>1</vuz:Value>"
         L"<vuz:DefaultValue>0</vuz:DefaultValue></vuz:InputPort></vuz:InputPorts><vuz:OutputPorts><vuz:OutputPort>"
         L"<vuz:Index>0</vuz:Index><vuz:Name>Siren</vuz:Name><vuz:Value>3</vuz:Value></vuz:OutputPort>"
         L"</vuz:OutputPorts><vuz:Battery vuz:PartialPower=\"0.75\"/></vuz:CaptureDevice>"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szWhat);
        SDSM one;
        one.m_vDevices.resize(1);
        c.m_fFill(one.m_vDevices[0]);
        EXPECT_EQ(Text(one), head + L"<vuz:DevicesSummary><vuz:CaptureDevices>" + c.m_szDevice +
                                 L"</vuz:CaptureDevices></vuz:DevicesSummary></vuz:Message>");

        // Read back through text, the entry writes the same again.
        std::string utf8;
        {
            // The writing document ends with this block, so the reading half depends on nothing
            // but the utf8 text.
            CEasyXML document;
            CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
            one.ToXML(root);
            document.GetXML(utf8);
        }
        CEasyXML parsed;
        CEasyXMLNode root = parsed.LoadFromText(utf8.c_str(), static_cast<int>(utf8.size()));
        // FromXML takes the DevicesSummary element itself, not the message root.
        CEasyXMLNode summary = root.GetFirstChild();
        SDSM read;
        read.FromXML(summary);
        EXPECT_EQ(Text(read), Text(one));
    }
}

TEST(DevicesSummaryMessage, ReadingStartsEachEntryFromItsDefaults)
{
    // The prefix is bound to "u" rather than the product namespace, and the record is read all the
    // same.
    const char text[] =
        "<vuz:DevicesSummary xmlns:vuz=\"u\"><vuz:CaptureDevices><vuz:CaptureDevice vuz:DeviceID=\"3\">"
        "<vuz:VideoChannels><vuz:VideoChannel vuz:SignalState=\"Bright\"><vuz:Name>V</vuz:Name></vuz:VideoChannel>"
        "<vuz:Other/></vuz:VideoChannels><vuz:InputPorts><vuz:InputPort/></vuz:InputPorts>"
        "<vuz:Battery vuz:ChargingState=\"full\"/></vuz:CaptureDevice><vuz:Note/>"
        "<vuz:CaptureDevice/></vuz:CaptureDevices></vuz:DevicesSummary>";
    CEasyXML document;
    // The size of the array counts its terminating zero, which is not part of the XML.
    CEasyXMLNode root = document.LoadFromText(text, static_cast<int>(sizeof(text) - 1));
    SDSM message;
    // Five stale entries: reading must replace the list and end with 2, not 7.
    message.m_vDevices.resize(5);
    message.FromXML(root);
    // The Note element between the two CaptureDevice elements makes no entry.
    ASSERT_EQ(message.m_vDevices.size(), 2u);
    const SDSM::SSingleDeviceSummary& first = message.m_vDevices[0];
    EXPECT_EQ(first.m_iDeviceID, 3);
    ASSERT_EQ(first.m_vVideoChannels.size(), 1u);
    EXPECT_EQ(first.m_vVideoChannels[0].m_wsName, L"V");
    // A missing Index leaves 0 in a video channel but -1 in the input port below; the two entry
    // types have different defaults.
    EXPECT_EQ(first.m_vVideoChannels[0].m_iIndex, 0);
    EXPECT_FALSE(first.m_vVideoChannels[0].m_bStreaming);
    // "Bright" names no state, so the default stays and the channel is kept.
    EXPECT_EQ(first.m_vVideoChannels[0].m_evdsSignalState, EVDS_UNKNOWN);
    EXPECT_TRUE(first.m_vAudioChannels.empty());
    ASSERT_EQ(first.m_vInputPorts.size(), 1u);
    EXPECT_EQ(first.m_vInputPorts[0].m_iIndex, -1);
    EXPECT_EQ(first.m_vInputPorts[0].m_iDefaultValue, -1);
    // Names match by exact case: "full" is not "Full".
    EXPECT_EQ(first.m_ebcsChargingState, EBCS_UNKNOWN);
    EXPECT_EQ(first.m_dPartialPower, -1.0);
    // The second device has no DeviceID and gets the default 0, not the 3 of the device before it.
    EXPECT_EQ(message.m_vDevices[1].m_iDeviceID, 0);

    // No container: no entries.
    const char bare[] = "<vuz:DevicesSummary xmlns:vuz=\"u\"/>";
    CEasyXML other;
    CEasyXMLNode bareRoot = other.LoadFromText(bare, static_cast<int>(sizeof(bare) - 1));
    // The message still holds two entries from the first read, so this also shows that a missing
    // container clears the list.
    message.FromXML(bareRoot);
    EXPECT_TRUE(message.m_vDevices.empty());
}

/*
 * Checks that a CCaptureDeviceStatus survives being written to XML and read back, and that the
 * binary text functions agree with each other. The helpers build a record with chosen values,
 * ToXML or ToMinConfigXML turns it into text, and FromXML fills another record from that text.
 * Equality is mostly judged by comparing the written texts, with single fields checked where a
 * text comparison could miss a mix-up. Several tests read into a record that is already filled,
 * because FromXML empties lists whose elements are missing but leaves many scalars as they were.
 * The last test covers StringToBinary and StringFromBinary, which work on bytes and need no
 * record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModelTestSupport.h"

using devicetest::CParsed;
using devicetest::ThroughText;
using devicetest::WrittenText;
typedef CCaptureDeviceStatus CCDS;

namespace
{
// Walks the sibling chain from the first child until an invalid node ends it, so an element
// without children gives an empty list. Names come back in document order and with their prefix,
// which lets a comparison check the order of the elements as well as their presence.
std::vector<std::wstring> ChildNames(CEasyXMLNode element)
{
    std::vector<std::wstring> names;
    std::wstring name;
    for (CEasyXMLNode child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        child.GetName(name);
        names.push_back(name);
    }
    return names;
}

// The two frame rates are parameters so that the broadcast and recording encoders of one channel
// hold different values, such as 12 and 25 for the first channel of FilledStatus. If reading or
// writing swapped the encoders, the values would show it.
CCDS::SVideoChannelStatus VideoChannel(const wchar_t* name, int broadcastRate, int recordingRate)
{
    CCDS::SVideoChannelStatus channel;
    channel.m_wsName = name;
    channel.m_emcCodec = EMC_H264_VIDEO;
    channel.m_bStreaming = true;
    // False because a new channel writes "vuz:Variable" as True; keeping True here would hide a
    // value lost on the way. The same holds for m_bUseSingleEncoder below.
    channel.m_bAttributesVariable = false;
    channel.m_vwsControlValues = {L"1", L"Night"};
    channel.m_Encoders[EMSD_BROADCAST].m_iWidth = 640;
    channel.m_Encoders[EMSD_BROADCAST].m_iHeight = 480;
    channel.m_Encoders[EMSD_BROADCAST].m_iFrameRate = broadcastRate;
    // One above the actual rate, so 12 gives 13 and the requested rate cannot be mistaken for the
    // actual one.
    channel.m_Encoders[EMSD_BROADCAST].m_iRequestedFrameRate = broadcastRate + 1;
    channel.m_Encoders[EMSD_BROADCAST].m_iBitrate = 256000;
    channel.m_Encoders[EMSD_BROADCAST].m_iRequestedBitrate = 300000;
    channel.m_Encoders[EMSD_BROADCAST].m_iMaxFrameRate = 30;
    channel.m_Encoders[EMSD_BROADCAST].m_vwsControlValues = {L"Main"};
    channel.m_Encoders[EMSD_RECORDING].m_iWidth = 1280;
    channel.m_Encoders[EMSD_RECORDING].m_iHeight = 720;
    channel.m_Encoders[EMSD_RECORDING].m_iFrameRate = recordingRate;
    channel.m_Encoders[EMSD_RECORDING].m_iBitrate = 1000000;
    channel.m_iAttachedAudioChannel = 1;
    channel.m_bDeinterlace = true;
    channel.m_bDisplayFrameText = true;
    channel.m_bWriteLocation = true;
    channel.m_bDetectMotion = true;
    channel.m_bMotionDetected = true;
    channel.m_bSyncFrames = true;
    channel.m_bUseSingleEncoder = false;
    channel.m_evdsSignalState = EVDS_DETECTED;
    return channel;
}

// Derives three different rates from one argument: 8000 gives 16000 requested and 4000 encoded.
// Each rate must therefore travel through its own XML field to come back right.
CCDS::SAudioChannelStatus AudioChannel(const wchar_t* name, int sampleRate)
{
    CCDS::SAudioChannelStatus channel;
    channel.m_wsName = name;
    channel.m_emcCodec = EMC_AAC_AUDIO;
    channel.m_iSampleRate = sampleRate;
    channel.m_iRequestedSampleRate = sampleRate * 2;
    channel.m_iEncodedSampleRate = sampleRate / 2;
    channel.m_iNumChannels = 2;
    channel.m_iBitrate = 32000;
    channel.m_iRequestedBitrate = 48000;
    channel.m_iChannelSampleSize = 2;
    channel.m_bFilterNoise = true;
    channel.m_bParallelInOut = true;
    return channel;
}

// Every field and list away from its default.
CCDS FilledStatus()
{
    CCDS s;
    s.m_iDeviceID = 4711;
    // Holds characters that XML must escape: angle brackets, an ampersand and quotes. The round
    // trip only succeeds if writing escapes them and reading restores them.
    s.m_wsDeviceName = L"Gate <1> & \"2\"";
    // The second value is empty on purpose: an empty item has to stay an item in the list and not
    // vanish, which the round trip checks at its end.
    s.m_vwsControlValues = {L"on", L""};
    s.m_vVideoChannels = {VideoChannel(L"Front", 12, 25), VideoChannel(L"Back", 5, 6)};
    // Only the second channel is disabled, so the flag must be kept per channel; a new channel is
    // enabled.
    s.m_vVideoChannels[1].m_bEnabled = false;
    s.m_vAudioChannels = {AudioChannel(L"Mic", 8000), AudioChannel(L"Line", 44100)};
    s.m_vAudioOutChannels = {AudioChannel(L"Speaker", 16000)};
    s.m_vSerialPorts.resize(1);
    s.m_vSerialPorts[0].m_wsName = L"COM1";
    s.m_vSerialPorts[0].m_iBaudRate = 115200;
    s.m_vSerialPorts[0].m_bEnabled = false;
    SMediaRecorderStatus::SRecordingProperties recording;
    recording.m_iRecordingID = 3;
    recording.m_iDeviceID = 4711;
    recording.m_iVideoChannel = 0;
    recording.m_bManual = true;
    s.m_mrsRecordingStatus.m_vRecordings = {recording};
    // The second port keeps its defaults, so a port with nothing set still has to count as an
    // entry when the list is read back.
    s.m_vInputPorts.resize(2);
    s.m_vInputPorts[0].m_wsName = L"Door";
    s.m_vInputPorts[0].m_iValue = 1;
    CCDS::SRecordingAction action;
    action.m_iVideoChannel = 1;
    action.m_iAudioChannel = 0;
    action.m_iNumberOfSeconds = 30;
    // A default action follows the filled one, to show that an untouched entry is kept too and
    // that the order holds.
    s.m_vInputPorts[0].m_vRecordingActions = {action, CCDS::SRecordingAction()};
    s.m_vOutputPorts.resize(1);
    s.m_vOutputPorts[0].m_wsName = L"Siren";
    s.m_vOutputPorts[0].m_iValue = 7;
    s.m_vPtzEngines.resize(1);
    s.m_vPtzEngines[0].m_wsName = L"Dome";
    s.m_vPtzEngines[0].m_vwsLocationNames = {L"Gate", L"Yard"};
    s.m_vPtzEngines[0].m_vPresets.resize(1);
    s.m_vPtzEngines[0].m_vPresets[0].m_iNumber = 12;
    s.m_vPtzEngines[0].m_vPresets[0].m_wsName = L"Home";
    s.m_vPtzEngines[0].m_iDefaultLocationIndex = 1;
    s.m_vPtzEngines[0].m_iDefaultLocationTime = 60;
    s.m_vTargetPhones.resize(1);
    s.m_vTargetPhones[0].m_wsName = L"Guard";
    s.m_vTargetPhones[0].m_wsPhoneNumber = L"+100";
    s.m_vTargetPhones[0].m_bSendImage = true;
    s.m_wsPhoneText = L"Alarm";
    s.m_wsConnectionTechnology = L"LTE";
    s.m_wsConnectionProviderName = L"Carrier";
    s.m_wsModemIMEI = L"356938035643809";
    s.m_iMaxPacketSize = 1200;
    s.m_iDefaultVideoChannel = 1;
    s.m_iRestartPeriod = 86400;
    s.m_bGPSActive = true;
    s.m_bHasRecordableStorage = true;
    s.m_bPhoneTextSendingPossible = true;
    s.m_bPhoneTextSendingEnabled = true;
    s.m_bCanSleep = true;
    s.m_bPortWakeup = true;
    return s;
}

// Takes the record by value, so ToXML runs on a copy and callers can pass a const record or a
// temporary. Two records count as equal in these tests when this text is the same, which covers
// just the fields that ToXML writes.
std::wstring FullText(CCDS status)
{
    return WrittenText([&](CEasyXMLNode& p) { status.ToXML(p); });
}

// Plain substring search: a part matches only with the same element order, attribute order and
// absence of whitespace as the written text.
bool Has(const std::wstring& text, const wchar_t* part)
{
    return text.find(part) != std::wstring::npos;
}
} // namespace

TEST(CaptureDeviceStatusTest, NewRecordWritesItsDefaults)
{
    CCDS status;
    EXPECT_EQ(status.GetXMLMessageType(), 4);
    void** data = nullptr;
    EXPECT_EQ(status.GetExtraBinaryData(&data), 0);

    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    status.ToXML(root);
    const std::vector<std::wstring> expectedChildren = {
        L"vuz:Name", L"vuz:InputPorts", L"vuz:OutputPorts", L"vuz:Modem", L"vuz:RestartPeriod",
        L"vuz:VideoChannels", L"vuz:AudioChannels", L"vuz:AudioOutChannels", L"vuz:SerialPorts",
        L"vuz:MediaRecorderStatus", L"vuz:PtzEngines", L"vuz:Streaming", L"vuz:GPS", L"vuz:PhoneTextMessages",
        L"vuz:Connection", L"vuz:Controls"};
    // The first child of the root is the status element that ToXML added, and its children are
    // compared as an ordered list.
    EXPECT_EQ(ChildNames(root.GetFirstChild()), expectedChildren);
    std::wstring text = devicetest::Xml(document);
    // The adjacent literals join into one string, so the whole status element must appear in a
    // single piece. Anything added, dropped or moved inside it makes the search fail.
    const wchar_t* const expectedParts[] = {
        L"<vuz:CaptureDeviceStatus vuz:CanSleep=\"False\" vuz:DeviceID=\"0\" vuz:PortWakeup=\"False\">"
        L"<vuz:Name/><vuz:InputPorts/><vuz:OutputPorts/><vuz:Modem vuz:IMEI=\"\"/>"
        L"<vuz:RestartPeriod>0</vuz:RestartPeriod><vuz:VideoChannels vuz:DefaultChannel=\"0\"/>"
        L"<vuz:AudioChannels/><vuz:AudioOutChannels/><vuz:SerialPorts/>"
        L"<vuz:MediaRecorderStatus vuz:HasRecordableStorage=\"False\"><vuz:Recordings/></vuz:MediaRecorderStatus>"
        L"<vuz:PtzEngines/><vuz:Streaming><vuz:MaxPacketSize>1000</vuz:MaxPacketSize></vuz:Streaming>"
        L"<vuz:GPS><vuz:Active>False</vuz:Active></vuz:GPS>"
        L"<vuz:PhoneTextMessages vuz:Active=\"False\" vuz:Enable=\"False\" vuz:Text=\"\"/>"
        L"<vuz:Connection vuz:Technology=\"\"><vuz:Provider vuz:Name=\"\"/></vuz:Connection><vuz:Controls/>"
        L"</vuz:CaptureDeviceStatus>",
    };
    for (const wchar_t* part : expectedParts)
        EXPECT_TRUE(Has(text, part)) << text;
}

TEST(CaptureDeviceStatusTest, NewChannelsWriteTheirDefaults)
{
    CCDS status;
    // Resizing creates one channel with its defaults and sets nothing else, so the text shows what
    // a new channel holds.
    status.m_vVideoChannels.resize(1);
    status.m_vSerialPorts.resize(1);
    std::wstring text = FullText(status);
    // This part stops at the opening of "vuz:RecordingParameters" and the next one starts at its
    // end; what lies between them is not compared.
    EXPECT_TRUE(Has(text, L"<vuz:VideoChannel vuz:SignalState=\"Unknown\"><vuz:Name/>"
                          L"<vuz:CompressionAlgorithm>Undefined</vuz:CompressionAlgorithm>"
                          L"<vuz:Streaming>False</vuz:Streaming><vuz:Enable>True</vuz:Enable>"
                          L"<vuz:Variable>True</vuz:Variable><vuz:ImageSize vuz:Height=\"0\" vuz:Width=\"0\"/>"
                          L"<vuz:Bitrate>0</vuz:Bitrate><vuz:RequestedBitrate>0</vuz:RequestedBitrate>"
                          L"<vuz:FrameRate>0</vuz:FrameRate><vuz:RequestedFramerate>0</vuz:RequestedFramerate>"
                          L"<vuz:MaxVideoFrameRate>0</vuz:MaxVideoFrameRate><vuz:RecordingParameters>"))
        << text;
    EXPECT_TRUE(Has(text, L"</vuz:RecordingParameters><vuz:Deinterlace>False</vuz:Deinterlace>"
                          L"<vuz:DisplayFrameText>False</vuz:DisplayFrameText><vuz:DetectMotion>False</vuz:DetectMotion>"
                          L"<vuz:MotionDetected>False</vuz:MotionDetected><vuz:AudioChannel>-1</vuz:AudioChannel>"
                          L"<vuz:SyncFrames>False</vuz:SyncFrames><vuz:UseSingleEncoder>True</vuz:UseSingleEncoder>"
                          L"<vuz:WriteLocation>False</vuz:WriteLocation></vuz:VideoChannel>"));
    EXPECT_TRUE(Has(text, L"<vuz:Variable>True</vuz:Variable><vuz:BaudRate>0</vuz:BaudRate></vuz:SerialPort>"));
    // An empty control list of an encoder writes no element at all, unlike the general list, which
    // a new record writes as an empty "vuz:Controls".
    EXPECT_FALSE(Has(text, L"vuz:EncoderControls"));
    // The first and the last match are at the same position only if there is a single one. The
    // closing tag has a slash after the bracket and does not match.
    EXPECT_EQ(text.find(L"<vuz:Controls"), text.rfind(L"<vuz:Controls")); // only the general one
}

TEST(CaptureDeviceStatusTest, FilledRecordRoundTripsThroughText)
{
    const CCDS written = FilledStatus();
    CCDS read;
    read.m_iDefaultAudioChannel = 1; // not in XML: stays
    // The source is const, so a temporary copy of it does the writing.
    ThroughText([&](CEasyXMLNode& p) { CCDS(written).ToXML(p); }, [&](CEasyXMLNode& e) { read.FromXML(e); });

    // Equal texts cannot reveal a field that writing leaves out, nor a mistake that reading and
    // writing make alike. The checks after this look at the fields themselves.
    EXPECT_EQ(FullText(read), FullText(written));
    EXPECT_EQ(read.m_iDefaultAudioChannel, 1);
    // Spot checks that the lists stayed apart.
    ASSERT_EQ(read.m_vAudioChannels.size(), 2u);
    // ASSERT ends the test here if the size is wrong, before the lines below index into the list.
    ASSERT_EQ(read.m_vAudioOutChannels.size(), 1u);
    EXPECT_EQ(read.m_vAudioOutChannels[0].m_wsName, L"Speaker");
    EXPECT_EQ(read.m_vAudioChannels[1].m_iSampleRate, 44100);
    ASSERT_EQ(read.m_vVideoChannels.size(), 2u);
    EXPECT_EQ(read.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING].m_iFrameRate, 25);
    EXPECT_EQ(read.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate, 12);
    EXPECT_EQ(read.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_vwsControlValues,
              (std::vector<std::wstring>{L"Main"}));
    // VideoChannel gave control values to the broadcast encoder alone, so a value here would mean
    // that the two lists were mixed.
    EXPECT_TRUE(read.m_vVideoChannels[0].m_Encoders[EMSD_RECORDING].m_vwsControlValues.empty());
    EXPECT_EQ(read.m_vVideoChannels[0].m_evdsSignalState, EVDS_DETECTED);
    EXPECT_FALSE(read.m_vVideoChannels[1].m_bEnabled);
    ASSERT_EQ(read.m_vInputPorts.size(), 2u);
    ASSERT_EQ(read.m_vInputPorts[0].m_vRecordingActions.size(), 2u);
    EXPECT_EQ(read.m_vInputPorts[0].m_vRecordingActions[0].m_iNumberOfSeconds, 30);
    EXPECT_EQ(read.m_vPtzEngines[0].m_vPresets[0].m_iNumber, 12);
    EXPECT_EQ(read.m_mrsRecordingStatus.m_vRecordings.size(), 1u);
    EXPECT_TRUE(read.m_mrsRecordingStatus.m_vRecordings[0].m_bManual);
    EXPECT_EQ(read.m_wsConnectionProviderName, L"Carrier");
    EXPECT_TRUE(read.m_bPortWakeup);
    EXPECT_EQ(read.m_vwsControlValues, (std::vector<std::wstring>{L"on", L""}));
}

TEST(CaptureDeviceStatusTest, MinimalConfigurationFormCarriesTheFirstGroupOnly)
{
    CCDS written = FilledStatus();
    std::wstring text = WrittenText([&](CEasyXMLNode& p) { written.ToMinConfigXML(p); });
    // Copies each wide character into a char, which keeps the text intact because FilledStatus
    // uses ASCII characters only.
    CParsed parsed(std::string(text.begin(), text.end()));
    // These are the first five of the sixteen elements of the full form, in the same order.
    EXPECT_EQ(ChildNames(parsed.Root().GetFirstChild()),
              (std::vector<std::wstring>{L"vuz:Name", L"vuz:InputPorts", L"vuz:OutputPorts", L"vuz:Modem",
                                         L"vuz:RestartPeriod"}));
    EXPECT_TRUE(Has(text, L"vuz:CanSleep=\"True\""));
    // FilledStatus sets this flag to true, so its absence shows that the short form leaves the
    // attribute out, not that it had a default value.
    EXPECT_FALSE(Has(text, L"vuz:PortWakeup"));

    // Read as a full form into a filled record: the first group arrives, every other list
    // becomes empty and the other scalars stay.
    CCDS read = FilledStatus();
    // Both values are changed to differ from the written record, so the results can be told apart:
    // the name must be replaced, while 900 must stay and turn into neither 1200 nor the default
    // 1000.
    read.m_wsDeviceName = L"old";
    read.m_iMaxPacketSize = 900;
    ThroughText([&](CEasyXMLNode& p) { written.ToMinConfigXML(p); }, [&](CEasyXMLNode& e) { read.FromXML(e); });
    EXPECT_EQ(read.m_wsDeviceName, written.m_wsDeviceName);
    EXPECT_EQ(read.m_vInputPorts.size(), 2u);
    EXPECT_TRUE(read.m_vVideoChannels.empty());
    EXPECT_TRUE(read.m_vwsControlValues.empty());
    EXPECT_TRUE(read.m_mrsRecordingStatus.m_vRecordings.empty());
    EXPECT_EQ(read.m_iMaxPacketSize, 900);
    // The default channel is an attribute of "vuz:VideoChannels", which the short form lacks, so
    // the old value 1 is kept although the list itself is emptied.
    EXPECT_EQ(read.m_iDefaultVideoChannel, 1);
}

TEST(CaptureDeviceStatusTest, ReadingPartialDocuments)
{
    // The body is placed inside a status element and read into a filled record, then the check
    // runs on the result. The lambdas capture nothing, which is what allows them to be stored as
    // plain function pointers.
    struct SCase
    {
        const char* m_szBody;
        void (*m_fCheck)(const CCDS&);
    };
    const SCase cases[] = {
        // No "vuz:VideoChannels": the list empties, the default channel stays.
        {"<vuz:Name>N</vuz:Name>",
         [](const CCDS& s) {
             EXPECT_TRUE(s.m_vVideoChannels.empty());
             EXPECT_EQ(s.m_iDefaultVideoChannel, 1);
             EXPECT_EQ(s.m_wsDeviceName, L"N");
             // 1200 comes from FilledStatus; a reset to the default would give 1000.
             EXPECT_EQ(s.m_iMaxPacketSize, 1200);
         }},
        // A channel holding only its name gets every other default.
        {"<vuz:VideoChannels><vuz:VideoChannel><vuz:Name>Only</vuz:Name></vuz:VideoChannel><vuz:Other/>"
         "</vuz:VideoChannels>",
         [](const CCDS& s) {
             ASSERT_EQ(s.m_vVideoChannels.size(), 1u);
             const CCDS::SVideoChannelStatus& c = s.m_vVideoChannels[0];
             EXPECT_EQ(c.m_wsName, L"Only");
             EXPECT_TRUE(c.m_bEnabled);
             EXPECT_TRUE(c.m_bUseSingleEncoder);
             EXPECT_EQ(c.m_iAttachedAudioChannel, -1);
             EXPECT_TRUE(c.m_vwsControlValues.empty());
             // The element is present but has no default channel attribute, so the old value
             // stays. In the next case the attribute is there with the text "x" and reads as 0.
             EXPECT_EQ(s.m_iDefaultVideoChannel, 1);
         }},
        // An unknown signal state reads as the new channel's "Unknown"; non-numeric texts read 0;
        // booleans read true from Y and false from 1.
        {"<vuz:VideoChannels vuz:DefaultChannel=\"x\"><vuz:VideoChannel vuz:SignalState=\"detected\">"
         "<vuz:Bitrate>12abc</vuz:Bitrate><vuz:Deinterlace>yes</vuz:Deinterlace><vuz:SyncFrames>1</vuz:SyncFrames>"
         "</vuz:VideoChannel></vuz:VideoChannels>",
         [](const CCDS& s) {
             ASSERT_EQ(s.m_vVideoChannels.size(), 1u);
             EXPECT_EQ(s.m_vVideoChannels[0].m_evdsSignalState, EVDS_UNKNOWN);
             // Digits count up to the first other character, so "12abc" gives 12. A bitrate
             // directly under the channel belongs to the broadcast encoder.
             EXPECT_EQ(s.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate, 12);
             EXPECT_TRUE(s.m_vVideoChannels[0].m_bDeinterlace);
             EXPECT_FALSE(s.m_vVideoChannels[0].m_bSyncFrames);
             EXPECT_EQ(s.m_iDefaultVideoChannel, 0);
         }},
        // Audio-out items do not mix with the audio items although both are "vuz:AudioChannel".
        {"<vuz:AudioOutChannels><vuz:AudioChannel><vuz:Name>Out</vuz:Name></vuz:AudioChannel></vuz:AudioOutChannels>",
         [](const CCDS& s) {
             EXPECT_TRUE(s.m_vAudioChannels.empty());
             ASSERT_EQ(s.m_vAudioOutChannels.size(), 1u);
             // The body gives no channel count, so this is the default of a new audio channel and
             // not the 2 that FilledStatus had stored.
             EXPECT_EQ(s.m_vAudioOutChannels[0].m_iNumChannels, 1);
         }},
        // Recordings: an element of another name between two recordings is skipped.
        {"<vuz:MediaRecorderStatus><vuz:Recordings><vuz:Recording vuz:Identifier=\"4\"/><vuz:X/>"
         "<vuz:Recording vuz:Manual=\"True\"><vuz:DeviceID>9</vuz:DeviceID><vuz:AudioChannel vuz:Index=\"2\"/>"
         "</vuz:Recording></vuz:Recordings></vuz:MediaRecorderStatus>",
         [](const CCDS& s) {
             ASSERT_EQ(s.m_mrsRecordingStatus.m_vRecordings.size(), 2u);
             EXPECT_EQ(s.m_mrsRecordingStatus.m_vRecordings[0].m_iRecordingID, 4);
             EXPECT_EQ(s.m_mrsRecordingStatus.m_vRecordings[1].m_iDeviceID, 9);
             EXPECT_EQ(s.m_mrsRecordingStatus.m_vRecordings[1].m_iAudioChannel, 2);
             // The filled record had 0 here. Getting -1 shows that recordings are built anew and
             // take nothing over from the entries they replace.
             EXPECT_EQ(s.m_mrsRecordingStatus.m_vRecordings[1].m_iVideoChannel, -1);
             EXPECT_TRUE(s.m_mrsRecordingStatus.m_vRecordings[1].m_bManual);
             // The body omits this attribute, so the true from FilledStatus remains.
             EXPECT_TRUE(s.m_bHasRecordableStorage);
         }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szBody);
        CParsed parsed(std::string("<vuz:CaptureDeviceStatus xmlns:vuz=\"u\">") + c.m_szBody +
                       "</vuz:CaptureDeviceStatus>");
        // A fresh filled record for each case, so that what one case empties or overwrites cannot
        // affect the next.
        CCDS status = FilledStatus();
        status.FromXML(parsed.Root());
        // An ASSERT that fails inside a check leaves only that lambda, so the remaining cases
        // still run; the trace above names the body that failed.
        c.m_fCheck(status);
    }
}

TEST(CaptureDeviceStatusTest, CopiesShareNothing)
{
    CCDS original = FilledStatus();
    CCDS copy = original;
    // The changes hit lists at several depths, including one inside an encoder inside a channel,
    // where a shallow copy would let them through to the copy.
    original.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_vwsControlValues.push_back(L"more");
    original.m_vPtzEngines[0].m_vwsLocationNames.clear();
    original.m_vInputPorts[0].m_vRecordingActions.clear();
    original.m_mrsRecordingStatus.m_vRecordings.clear();
    // Compared with a newly built record, since the original no longer holds the starting values.
    EXPECT_EQ(FullText(copy), FullText(FilledStatus()));
}

TEST(CaptureDeviceStatusTest, BinaryTexts)
{
    unsigned char buffer[16];
    EXPECT_EQ(StringToBinary(L"abc", buffer), 8);
    // The layout is a 16-bit character count, low byte first, then two bytes per character, also
    // low byte first. Three characters take 2 + 2 * 3 = 8 bytes.
    const unsigned char expected[] = {0x03, 0x00, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00};
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 8), std::vector<unsigned char>(expected, expected + 8));

    struct SCase
    {
        // Number of bytes offered to the reader, which may be more than the text needs.
        int m_iLength;
        // Number of bytes used, or -1 on failure.
        int m_iResult;
        const wchar_t* m_szText;
    };
    // Sixteen bytes still give 8, because the count decides how much is used. Seven is one byte
    // short of the text, and 1 and 0 cannot even hold the count; in these cases the target keeps
    // its old content.
    const SCase cases[] = {{8, 8, L"abc"}, {16, 8, L"abc"}, {7, -1, L"kept"}, {1, -1, L"kept"}, {0, -1, L"kept"}};
    for (const SCase& c : cases)
    {
        std::wstring text = L"kept";
        EXPECT_EQ(StringFromBinary(buffer, c.m_iLength, text), c.m_iResult) << c.m_iLength;
        EXPECT_EQ(text, c.m_szText);
    }

    // A count larger than the bytes given is refused before anything is read.
    const unsigned char huge[] = {0xFF, 0xFF, 0x61, 0x00};
    std::wstring kept = L"kept";
    // The count says 65535 characters, which would need 2 + 2 * 65535 = 131072 bytes where only 4
    // are given.
    EXPECT_EQ(StringFromBinary(huge, 4, kept), -1);
    EXPECT_EQ(kept, L"kept");
    EXPECT_EQ(StringFromBinary(nullptr, 4, kept), -1);

    // Empty text; characters above 16 bits keep their low 16 bits.
    EXPECT_EQ(StringToBinary(L"", buffer), 2);
    std::wstring text = L"x";
    // The target starts as "x", so this shows that reading an empty text succeeds and clears what
    // was there.
    EXPECT_EQ(StringFromBinary(buffer, 2, text), 2);
    EXPECT_EQ(text, L"");
    std::wstring wide(1, static_cast<wchar_t>(0x1F600));
    // One character takes 2 + 2 bytes. Of 0x1F600 the low 16 bits are 0xF600, stored as 0x00 and
    // then 0xF6.
    EXPECT_EQ(StringToBinary(wide, buffer), 4);
    EXPECT_EQ(buffer[2], 0x00);
    EXPECT_EQ(buffer[3], 0xF6);

    // The longest text the count can say, and one more character, which is refused untouched.
    std::vector<unsigned char> big(2 + 2 * 65536, 0xEE);
    std::wstring longest(65535, L'z');
    EXPECT_EQ(StringToBinary(longest, big.data()), 2 + 2 * 65535);
    EXPECT_EQ(StringFromBinary(big.data(), 2 + 2 * 65535, text), 2 + 2 * 65535);
    EXPECT_EQ(text, longest);
    // The write above replaced the marker, so it is restored before checking that the refused call
    // leaves the buffer alone.
    std::fill(big.begin(), big.end(), 0xEE);
    // A count of 65536 does not fit in 16 bits and would wrap to 0. Writing reports the refusal as
    // 0, whereas reading reports failure as -1.
    EXPECT_EQ(StringToBinary(std::wstring(65536, L'z'), big.data()), 0);
    EXPECT_EQ(big[0], 0xEE);
    EXPECT_EQ(big[1], 0xEE);
}

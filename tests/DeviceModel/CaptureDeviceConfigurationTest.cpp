/*
 * Checks how CCaptureDeviceConfiguration turns into XML and back: what each of its three writers
 * puts out, and what FromXML does to a record that is new or already in use. A filled record is
 * written to text, the text is parsed, and another record reads it. Records are compared by the
 * text of their parts, so the Sync methods are both under test and the means of comparison.
 * Literal texts are checked as well, because a name spelt wrongly in both directions would still
 * survive a round trip.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModelTestSupport.h"

using devicetest::CParsed;
using devicetest::ThroughText;
using devicetest::WrittenText;
typedef CCaptureDeviceConfiguration CCDC;

namespace
{
// Every field away from its default.
CCDC FilledConfiguration()
{
    CCDC c;
    // The angle brackets, ampersand and quotes need escaping in an attribute value, so each round
    // trip of this record tests the escaping too.
    c.m_wsDeviceModel = L"Cam <X> & \"Y\"";
    c.m_wsSoftwareVersion = L"6.5.0.1";
    // The remote form test searches the whole text for this word, so no other field here may
    // contain it.
    c.m_wsPassword = L"secret";
    c.m_wsHardwareID = L"HW-77";
    c.m_wsSMSCommandAuthCode = L"1234";
    c.m_wsConfigPassword = L"cfg";
    c.m_wsProductName = L"Product";
    c.m_iDeviceID = 4711;
    c.m_iNumVideoChannels = 3;
    c.m_iNumAudioChannels = 2;
    c.m_iNumAudioOutChannels = 1;
    c.m_iNumAudioSubChannels = 1;
    c.m_iNumAudioOutSubChannels = 4;
    c.m_iNumSerialPorts = 2;
    // Same name and size as the first list entry below, but 25 frames per second against 30, so
    // mixing up the two shows in the compared text.
    c.m_isDefaultImageSize = CCDC::SImageSize(L"VGA", 640, 480, 25);
    c.m_vImageSizes = {CCDC::SImageSize(L"VGA", 640, 480, 30), CCDC::SImageSize(L"HD", 1280, 720, 15)};
    c.m_vemcVideoCodecs = {EMC_H264_VIDEO};
    c.m_vemcAudioCodecs = {EMC_AAC_AUDIO, EMC_PCMU_AUDIO};
    c.m_emcDefaultVideoCodec = EMC_H264_VIDEO;
    // Not among the listed audio codecs above, so after reading it can only have come from its own
    // element.
    c.m_emcDefaultAudioCodec = EMC_PCMA_AUDIO;
    c.m_iMaxVideoBitrate = 4000000;
    c.m_iMinAudioBitrate = 8000;
    c.m_iMaxAudioBitrate = 128000;
    c.m_iDefaultVideoBitrate = 512000;
    c.m_iDefaultAudioBitrate = 32000;
    c.m_iMaxVideoFrameRate = 30;
    c.m_iDefaultVideoFrameRate = 12;
    c.m_iDefaultAudioSampleRate = 16000;
    c.m_iDefaultNumAudioChannels = 2;
    c.m_iDefaultAudioChannelSampleSize = 2;
    // The XML carries this in decimal: 0x300 is written as 768, which the test of the item forms
    // expects.
    c.m_iInputPortsBaseAddress = 0x300;
    c.m_iOutputPortsBaseAddress = 0x310;
    c.m_iNumEncodersPerVideoChannel = 2;
    c.m_iOutputResetIndex = 3;
    c.m_iOutputPowerIndex = 4;
    c.m_iCustomizationCode = 99;
    c.m_iSerialPortsDefaultBaudRate = 9600;
    c.m_bDefaultInterlacedFrames = true;
    c.m_bHasVideoFrameText = true;
    c.m_bHasVisualMotionDetection = true;
    c.m_bHasFrameSyncDetection = true;
    c.m_bGPSEnabled = true;
    c.m_bGPSReset = true;
    c.m_bCanDisableConsole = true;
    c.m_bMotionEstimationEnabled = true;
    c.m_bStandaloneGPSEnabled = true;
    c.m_evfrsVideoRotation = EVFRS_VIEWER_ONLY;
    c.m_eclmCellularLocationMode = ECLM_ASSISTED;
    c.m_viAudioSampleRates = {8000, 16000, 44100};
    // Port 0 keeps its defaults and port 1 does not. With two unlike entries, a lost or swapped
    // port changes the text.
    c.m_vOutputPorts.resize(2);
    c.m_vOutputPorts[1].m_iDefaultValue = 1;
    c.m_vOutputPorts[1].m_iPulseTimeMS = 500;
    c.m_vInputPorts.resize(1);
    c.m_vInputPorts[0].m_iDefaultValue = 0;
    c.m_vInputPorts[0].m_iDefaultVideoChannel = 2;
    c.m_vInputPorts[0].m_iDefaultAudioChannel = 1;
    c.m_iInputProbeTime = 250;
    c.m_vwsPtzProtocolNames = {L"Pelco-D", L"Visca"};
    c.m_iPtzPortNumber = 1;
    c.m_iPtzSerialBaudRate = 2400;
    c.m_iMaxNumPtzStoredLocations = 16;
    c.m_iPtzProtocolIndex = 1;
    c.m_vPtzEngines.resize(1);
    c.m_vPtzEngines[0].m_iDeviceID = 1;
    c.m_vPtzEngines[0].m_iVideoChannel = 2;
    c.m_vPtzEngines[0].m_iProtocol = 0;
    c.m_vwsDiagnosticTypeNames = {L"Tilt", L"Roll"};
    c.m_vAudioChannelControls = {CCDC::SBasicControl(L"Gain", EVT_NUMERIC, L"5")};
    c.m_vAudioOutChannelControls = {CCDC::SBasicControl(L"Mute", EVT_BOOLEAN, L"False")};
    // The one control here that has options. They travel only with the options type: a numeric
    // control is read and written without them.
    CCDC::SBasicControl mode(L"Mode", EVT_OPTIONS, L"Day");
    mode.m_vwsOptions = {L"Day", L"Night", L"Auto"};
    c.m_vVideoChannelControls = {mode};
    c.m_vVideoEncoderControls = {CCDC::SBasicControl(L"Profile", EVT_UNDEFINED, L"")};
    c.m_vDeviceControls = {CCDC::SBasicControl(L"Led", EVT_BOOLEAN, L"True")};
    // Only the first entry gets an access level. The second keeps the default, which is expected
    // in the text as "Active".
    c.m_vWebInterfaces.resize(2);
    c.m_vWebInterfaces[0].m_wsName = L"Setup";
    c.m_vWebInterfaces[0].m_edalRequiredAccessLevel = EDAL_LEVEL_ADMINISTRATIVE;
    c.m_vWebInterfaces[1].m_wsName = L"View";
    c.m_vDiagnosticChannels = {CCDC::SDiagnosticChannelProperties(L"Axis", EDVT_ANGLE, EDVE_INT24BE, 3, 100)};
    c.m_iTimestamp = 1700000000;
    return c;
}

// The text of one part of a record, written alone into a fresh element.
std::wstring PartText(CCDC c, void (CCDC::*sync)(CEasyXMLNode&, bool))
{
    // The record comes in by value because the Sync methods are not const; callers can then pass a
    // const record and keep it unchanged. The pointer to member picks the part to write.
    return WrittenText([&](CEasyXMLNode& parent) {
        // A fresh element for each call keeps other parts out of the text, so two results differ
        // only where the chosen part differs. The flag true makes the Sync method write instead of
        // read.
        CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceConfig", g_wszProductNamespaceURI);
        (c.*sync)(element, true);
    });
}

// Walks the siblings in document order and collects their names with the prefix. Only direct
// children are listed; an element without children gives an empty list.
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
} // namespace

// Fixes both the order of the elements and the default values. A change to either in the class has
// to be repeated here.
TEST(CaptureDeviceConfigurationTest, NewRecordWritesItsDefaultsInTheFullForm)
{
    CCDC config;
    EXPECT_EQ(config.GetXMLMessageType(), 3);
    void** data = nullptr;
    EXPECT_EQ(config.GetExtraBinaryData(&data), 0);

    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    config.ToXML(root);
    CEasyXMLNode element = root.GetFirstChild();
    // The vectors are compared position by position, so an element that is added, dropped or moved
    // in the writer fails the check. Elements of empty lists are expected too: vuz:InputPorts is
    // there without a single port.
    const std::vector<std::wstring> expectedChildren = {
        L"vuz:VideoChannels", L"vuz:AudioChannels", L"vuz:PtzEngines", L"vuz:InputPorts", L"vuz:OutputPorts",
        L"vuz:DiagnosticTypes", L"vuz:AudioOutChannels", L"vuz:DefaultImageSize", L"vuz:ImageSizes",
        L"vuz:AudioSampleRates", L"vuz:VideoCompressionAlgorithms", L"vuz:AudioCompressionAlgorithms",
        L"vuz:DefaultVideoCompressionAlgorithm", L"vuz:DefaultAudioCompressionAlgorithm", L"vuz:MaxVideoBitrate",
        L"vuz:MinAudioBitrate", L"vuz:MaxAudioBitrate", L"vuz:DefaultVideoBitrate", L"vuz:DefaultAudioBitrate",
        L"vuz:MaxVideoFrameRate", L"vuz:DefaultVideoFrameRate", L"vuz:DefaultInterlacedFrames",
        L"vuz:HasVideoFrameText", L"vuz:HasVisualMotionDetection", L"vuz:HasFrameSyncDetection",
        L"vuz:DefaultAudioSampleRate", L"vuz:DefaultNumberOfAudioChannels", L"vuz:DefaultAudioChannelSampleSize",
        L"vuz:Capabilities", L"vuz:Timestamp", L"vuz:AudioControls", L"vuz:AudioOutControls", L"vuz:VideoControls",
        L"vuz:VideoEncoderControls", L"vuz:DeviceControls", L"vuz:WebInterfaces", L"vuz:DiagnosticChannels",
        L"vuz:SerialPorts", L"vuz:GPS", L"vuz:MotionEstimation", L"vuz:PtzProtocols"};
    EXPECT_EQ(ChildNames(element), expectedChildren);

    std::wstring text = devicetest::Xml(document);
    // Not all defaults are zero: one encoder per video channel, two sub-channels for audio in each
    // direction, and -1 for the power and reset indexes. The attributes stand in alphabetical
    // order, and a part must follow that order to be found.
    const wchar_t* const expectedParts[] = {
        L"<vuz:CaptureDeviceConfig vuz:CanDisableConsole=\"False\" vuz:ConfigPassword=\"\" "
        L"vuz:CustomizationCode=\"0\" vuz:DeviceID=\"0\" vuz:DeviceModel=\"\" vuz:HardwareID=\"\" "
        L"vuz:Password=\"\" vuz:ProductName=\"\" vuz:SMSCommandAuthCode=\"\" vuz:SoftwareVersion=\"\" "
        L"vuz:VideoRotation=\"No\">",
        L"<vuz:VideoChannels vuz:NumEncodersPerChannel=\"1\" vuz:Quantity=\"0\"/>",
        L"<vuz:AudioChannels vuz:Quantity=\"0\" vuz:SubChannels=\"2\"/>",
        L"<vuz:PtzEngines vuz:MaxNumberOfPtzStoredLocations=\"0\" vuz:PortNumber=\"0\" vuz:SerialComBaudRate=\"0\"/>",
        L"<vuz:InputPorts vuz:BaseAddress=\"0\" vuz:ProbeTime=\"0\"/>",
        L"<vuz:OutputPorts vuz:BaseAddress=\"0\" vuz:PowerIndex=\"-1\" vuz:ResetIndex=\"-1\"/>",
        L"<vuz:AudioOutChannels vuz:Quantity=\"0\" vuz:SubChannels=\"2\"/>",
        L"<vuz:DefaultImageSize vuz:Height=\"0\" vuz:MaxVideoFrameRate=\"0\" vuz:Name=\"\" vuz:Width=\"0\"/>",
        L"<vuz:DefaultVideoCompressionAlgorithm>Undefined</vuz:DefaultVideoCompressionAlgorithm>",
        L"<vuz:DefaultAudioCompressionAlgorithm>Undefined</vuz:DefaultAudioCompressionAlgorithm>",
        L"<vuz:HasFrameSyncDetection>False</vuz:HasFrameSyncDetection>",
        L"<vuz:GPS vuz:Enable=\"False\" vuz:Reset=\"False\"><vuz:Standalone vuz:Enable=\"False\"/>"
        L"<vuz:Cellular vuz:Mode=\"None\"/></vuz:GPS>",
        L"<vuz:SerialPorts vuz:DefaultBaudRate=\"0\" vuz:Quantity=\"0\"/>",
        L"<vuz:PtzProtocols vuz:Index=\"0\"/>",
    };
    // The message shows the missing part and then the whole text, since a failed search alone
    // would not tell what was written instead.
    for (const wchar_t* part : expectedParts)
        EXPECT_NE(text.find(part), std::wstring::npos) << part << "\n" << text;
}

// Each form, read into a new record and into a record that already holds other values: which
// parts arrive, which stay as they were, and the password rule of the remote form.
TEST(CaptureDeviceConfigurationTest, EveryFormRoundTripsItsOwnParts)
{
    // One row for each writer, with flags for the parts its form carries. The common part has no
    // flag because all three forms write it.
    struct SCase
    {
        const char* m_szForm;
        // Takes the record by non-const reference, which is why the loop below writes from a copy
        // of the const record.
        std::function<void(CCDC&, CEasyXMLNode&)> m_fWrite;
        bool m_bConst;
        bool m_bLocal;
        // Kept apart from the other flags: the password is written with the common part, yet the
        // remote form leaves it out.
        bool m_bPassword;
    };
    // The full form carries everything, the remote form drops the local part and the password, and
    // the local form drops only the const part.
    const SCase cases[] = {
        {"full", [](CCDC& c, CEasyXMLNode& p) { c.ToXML(p); }, true, true, true},
        {"remote", [](CCDC& c, CEasyXMLNode& p) { c.ToMinRemoteXML(p); }, true, false, false},
        {"local", [](CCDC& c, CEasyXMLNode& p) { c.ToMinConfigXML(p); }, false, true, true},
    };
    const CCDC written = FilledConfiguration();
    const CCDC fresh;
    CCDC other; // a record holding other values before it reads
    // These values must differ from those in FilledConfiguration, for example 777 against 4000000
    // for the video bitrate. With equal values, a field that was kept could not be told from one
    // that was read.
    other.m_wsPassword = L"stored";
    other.m_wsSMSCommandAuthCode = L"kept code";
    other.m_iCustomizationCode = 5;
    other.m_iMaxVideoBitrate = 777;
    other.m_vwsPtzProtocolNames = {L"Old"};
    // An old entry in a list shows whether reading replaces the list or appends to it. After the
    // full form only VGA and HD may be left.
    other.m_vImageSizes = {CCDC::SImageSize(L"Old", 1, 1, 1)};

    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szForm);
        // The cast gives both pointers the same type. Without it the braced list would hold a
        // const and a non-const pointer, and its element type could not be deduced.
        for (const CCDC* before : {&fresh, static_cast<const CCDC*>(&other)})
        {
            // Both copies are made anew in each pass, so nothing read in one form is left over for
            // the next.
            CCDC read = *before;
            CCDC source = written;
            ThroughText([&](CEasyXMLNode& p) { c.m_fWrite(source, p); },
                        [&](CEasyXMLNode& e) { read.FromXML(e); });

            // Common always arrives (the password checked apart).
            CCDC commonRead = read, commonWritten = written;
            // With the remote form the two passwords differ, which would make the texts of the
            // common part differ as well. Blanking both leaves the other fields to compare.
            commonRead.m_wsPassword = commonWritten.m_wsPassword = L"";
            EXPECT_EQ(PartText(commonRead, &CCDC::SyncCommonXML), PartText(commonWritten, &CCDC::SyncCommonXML));
            // Worked through for the record that holds "stored": the full and local forms turn it
            // into "secret", while the remote form leaves "stored" in place.
            EXPECT_EQ(read.m_wsPassword, c.m_bPassword ? written.m_wsPassword : before->m_wsPassword);

            // Const and Local arrive when the form carries them; otherwise their scalars stay
            // as they were and their lists become empty.
            const CCDC& constExpected = c.m_bConst ? written : *before;
            if (c.m_bConst)
                EXPECT_EQ(PartText(read, &CCDC::SyncConstXML), PartText(written, &CCDC::SyncConstXML));
            else
            {
                // Reached only for the local form. The record that held 777 must still hold 777,
                // while its one image size named "Old" must be gone.
                EXPECT_EQ(read.m_iMaxVideoBitrate, constExpected.m_iMaxVideoBitrate);
                EXPECT_TRUE(read.m_vImageSizes.empty());
                EXPECT_TRUE(read.m_viAudioSampleRates.empty());
                EXPECT_TRUE(read.m_vemcVideoCodecs.empty());
                EXPECT_TRUE(read.m_vVideoChannelControls.empty());
                EXPECT_TRUE(read.m_vWebInterfaces.empty());
                EXPECT_TRUE(read.m_vDiagnosticChannels.empty());
            }
            if (c.m_bLocal)
                EXPECT_EQ(PartText(read, &CCDC::SyncLocalXML), PartText(written, &CCDC::SyncLocalXML));
            else
            {
                // Reached only for the remote form. The used record keeps "kept code" and 5, and
                // its protocol name "Old" is dropped.
                EXPECT_EQ(read.m_wsSMSCommandAuthCode, before->m_wsSMSCommandAuthCode);
                EXPECT_EQ(read.m_iCustomizationCode, before->m_iCustomizationCode);
                // Neither starting record sets this index, so both stay at the default -1; the 3
                // of the written record must not arrive.
                EXPECT_EQ(read.m_iOutputResetIndex, before->m_iOutputResetIndex);
                EXPECT_EQ(read.m_eclmCellularLocationMode, before->m_eclmCellularLocationMode);
                EXPECT_TRUE(read.m_vwsPtzProtocolNames.empty());
            }
        }
    }
}

// Searches for bare names, so a hit as an element or as an attribute fails. The prefix matters:
// "vuz:Password" does not match inside "vuz:ConfigPassword", and so both are listed. The address,
// probe time and index names are attributes of the port elements, which may themselves appear.
TEST(CaptureDeviceConfigurationTest, RemoteFormLeavesOutTheLocalFieldsAndThePassword)
{
    CCDC config = FilledConfiguration();
    std::wstring text = WrittenText([&](CEasyXMLNode& p) { config.ToMinRemoteXML(p); });
    for (const wchar_t* absent : {L"vuz:Password", L"secret", L"vuz:SMSCommandAuthCode", L"vuz:ConfigPassword",
                                  L"vuz:ProductName", L"vuz:CanDisableConsole", L"vuz:CustomizationCode", L"vuz:GPS",
                                  L"vuz:MotionEstimation", L"vuz:PtzProtocols", L"vuz:BaseAddress", L"vuz:ProbeTime",
                                  L"vuz:ResetIndex", L"vuz:PowerIndex"})
        EXPECT_EQ(text.find(absent), std::wstring::npos) << absent;
    // These two positive checks keep the test from passing on an empty text, in which every absent
    // name would be missing too.
    EXPECT_NE(text.find(L"vuz:HardwareID=\"HW-77\""), std::wstring::npos);
    EXPECT_NE(text.find(L"<vuz:Timestamp>1700000000</vuz:Timestamp>"), std::wstring::npos);
}

TEST(CaptureDeviceConfigurationTest, ItemFormsOfListsAndEnumerations)
{
    CCDC config = FilledConfiguration();
    std::wstring text = WrittenText([&](CEasyXMLNode& p) { config.ToXML(p); });
    // Some parts stop before their element closes: the sample rates end after 16000, although
    // 44100 follows in the record. Such a part fixes the spelling and the first entries, not the
    // length of the list.
    const wchar_t* const expectedParts[] = {
        L"<vuz:VideoCompressionAlgorithms><vuz:CompressionAlgorithm>H264</vuz:CompressionAlgorithm>"
        L"</vuz:VideoCompressionAlgorithms><vuz:AudioCompressionAlgorithms><vuz:CompressionAlgorithm>AAC"
        L"</vuz:CompressionAlgorithm><vuz:CompressionAlgorithm>PCMU</vuz:CompressionAlgorithm>"
        L"</vuz:AudioCompressionAlgorithms>",
        L"<vuz:AudioSampleRates><vuz:SampleRate>8000</vuz:SampleRate><vuz:SampleRate>16000</vuz:SampleRate>",
        L"<vuz:VideoControls><vuz:Control vuz:DefaultValue=\"Day\" vuz:Name=\"Mode\" vuz:Type=\"Options\">"
        L"<vuz:Options><vuz:Option>Day</vuz:Option><vuz:Option>Night</vuz:Option><vuz:Option>Auto</vuz:Option>"
        L"</vuz:Options></vuz:Control></vuz:VideoControls>",
        L"<vuz:AudioControls><vuz:Control vuz:DefaultValue=\"5\" vuz:Name=\"Gain\" vuz:Type=\"Numeric\"/>",
        L"<vuz:WebInterfaces><vuz:WebInterface vuz:DeviceAccessLevel=\"Administrative\">Setup</vuz:WebInterface>"
        L"<vuz:WebInterface vuz:DeviceAccessLevel=\"Active\">View</vuz:WebInterface></vuz:WebInterfaces>",
        L"<vuz:DiagnosticChannel vuz:Encoding=\"Int24BE\" vuz:Name=\"Axis\" vuz:NumValuesPerSample=\"3\" "
        L"vuz:SampleRate=\"100\" vuz:Type=\"Angle\"/>",
        L"<vuz:InputPorts vuz:BaseAddress=\"768\" vuz:ProbeTime=\"250\"><vuz:InputPort vuz:DefaultAudioChannel=\"1\" "
        L"vuz:DefaultValue=\"0\" vuz:DefaultVideoChannel=\"2\"/></vuz:InputPorts>",
        L"<vuz:OutputPort vuz:DefaultValue=\"1\" vuz:PulseTimeMS=\"500\"/>",
        L"<vuz:PtzEngine vuz:DeviceID=\"1\" vuz:Protocol=\"0\" vuz:VideoChannel=\"2\"/>",
        L"<vuz:DiagnosticTypes><vuz:DiagnosticType>Tilt</vuz:DiagnosticType>",
        L"<vuz:PtzProtocols vuz:Index=\"1\"><vuz:Protocol>Pelco-D</vuz:Protocol><vuz:Protocol>Visca</vuz:Protocol>",
        L"<vuz:Cellular vuz:Mode=\"Assisted\"/>",
        L"vuz:VideoRotation=\"Viewer Only\"",
    };
    for (const wchar_t* part : expectedParts)
        EXPECT_NE(text.find(part), std::wstring::npos) << part << "\n" << text;
}

// Reads hand-written input that the writers would not produce: other spellings of a value, unknown
// names, and options where they do not belong.
TEST(CaptureDeviceConfigurationTest, ReadingTakesEveryNameOfARowAndSkipsUnknownOnes)
{
    // The prefix is bound to "u" instead of the product namespace, and the elements are still
    // found by their prefixed names. "True" is a second name for the rotation that is written as
    // "Yes".
    CParsed parsed(
        "<vuz:CaptureDeviceConfig xmlns:vuz=\"u\" vuz:VideoRotation=\"True\">"
        "<vuz:DefaultVideoCompressionAlgorithm>h264</vuz:DefaultVideoCompressionAlgorithm>"
        "<vuz:GPS><vuz:Cellular vuz:Mode=\"Base\"/></vuz:GPS>"
        "<vuz:VideoControls><vuz:Control vuz:Name=\"N\" vuz:Type=\"Numeric\"><vuz:Options><vuz:Option>x</vuz:Option>"
        "</vuz:Options></vuz:Control><vuz:Control vuz:Type=\"Options\"><vuz:Options><vuz:Option>a</vuz:Option>"
        "<vuz:Other/><vuz:Option>b</vuz:Option></vuz:Options></vuz:Control></vuz:VideoControls>"
        "<vuz:WebInterfaces><vuz:WebInterface vuz:DeviceAccessLevel=\"Boss\">W</vuz:WebInterface></vuz:WebInterfaces>"
        "<vuz:VideoCompressionAlgorithms><vuz:CompressionAlgorithm>VP8</vuz:CompressionAlgorithm>"
        "</vuz:VideoCompressionAlgorithms>"
        "</vuz:CaptureDeviceConfig>");
    CCDC config;
    // A value that no match and no fallback to undefined would give. "h264" differs from "H264" in
    // case, so the field must still hold this one afterwards.
    config.m_emcDefaultVideoCodec = EMC_AAC_AUDIO;
    config.FromXML(parsed.Root());
    EXPECT_EQ(config.m_evfrsVideoRotation, EVFRS_YES);
    EXPECT_EQ(config.m_emcDefaultVideoCodec, EMC_AAC_AUDIO); // the name is case-sensitive
    EXPECT_EQ(config.m_eclmCellularLocationMode, ECLM_BASED);
    // An ASSERT, because the next lines index the vector; on a wrong size the test ends here
    // instead of reading past the end.
    ASSERT_EQ(config.m_vVideoChannelControls.size(), 2u);
    // The input gives this numeric control an option "x", which must be ignored.
    EXPECT_TRUE(config.m_vVideoChannelControls[0].m_vwsOptions.empty());
    // The unknown element between "a" and "b" is skipped without ending the list.
    EXPECT_EQ(config.m_vVideoChannelControls[1].m_vwsOptions, (std::vector<std::wstring>{L"a", L"b"}));
    ASSERT_EQ(config.m_vWebInterfaces.size(), 1u);
    EXPECT_EQ(config.m_vWebInterfaces[0].m_wsName, L"W");
    // "Boss" is no known level, so the entry keeps its default level and is not dropped.
    EXPECT_EQ(config.m_vWebInterfaces[0].m_edalRequiredAccessLevel, EDAL_LEVEL_ACTIVE);
    ASSERT_EQ(config.m_vemcVideoCodecs.size(), 1u);
    // An unknown name in a list still adds an entry, with the undefined codec. A single field with
    // an unknown name keeps its old value instead, as the default video codec above does.
    EXPECT_EQ(config.m_vemcVideoCodecs[0], EMC_UNDEFINED);

    // Written back: rotation 1 is "Yes"; the numeric control carries no options.
    std::wstring text = WrittenText([&](CEasyXMLNode& p) { config.ToXML(p); });
    EXPECT_NE(text.find(L"vuz:VideoRotation=\"Yes\""), std::wstring::npos);
    EXPECT_NE(text.find(L"<vuz:Control vuz:DefaultValue=\"\" vuz:Name=\"N\" vuz:Type=\"Numeric\"/>"),
              std::wstring::npos);
}

// Guards against a copy that shares storage with its source, also two levels down, in the options
// of a control.
TEST(CaptureDeviceConfigurationTest, CopiesShareNothing)
{
    CCDC original = FilledConfiguration();
    CCDC copy = original;
    // Changes a vector inside an element of another vector. The copy must still count its three
    // options Day, Night and Auto.
    original.m_vVideoChannelControls[0].m_vwsOptions.push_back(L"Extra");
    original.m_vImageSizes.clear();
    original.Reset();
    EXPECT_EQ(copy.m_vVideoChannelControls[0].m_vwsOptions.size(), 3u);
    EXPECT_EQ(copy.m_vImageSizes.size(), 2u);
    EXPECT_EQ(copy.m_wsPassword, L"secret");
    // After Reset the const part must read like that of a new record, so a field that Reset
    // forgets shows up here if the text carries it.
    EXPECT_EQ(PartText(original, &CCDC::SyncConstXML), PartText(CCDC(), &CCDC::SyncConstXML));
}

/*
 * Checks a command record against its XML form in both directions, and the answers the record
 * gives about access levels, features, acknowledgement, storage roles and the monitors chain.
 * Records go out through MessageText and come back through ReadCommand, which parses the envelope
 * and lets FromXML fill a record the test may have prepared. The round trip is driven by tables:
 * s_TypeFields says which names a type writes, FieldOf maps a name to a field, and s_Fields
 * compares that field in two records. The tables work together by exact text, so a name has to be
 * spelled alike in them. Later tests use plain type numbers from 1 to 109, with 0 and 110 as
 * neighbours outside that range.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cwchar>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Data/SyncXML.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
typedef SCaptureDeviceCommand SCDC;

// Narrows the wide namespace constant one character at a time, since the expected texts are byte
// strings. This is a plain conversion from wchar_t to char, so it gives the right text only while
// the URI is made of ASCII characters.
const std::string URI(g_wszProductNamespaceURI, g_wszProductNamespaceURI + std::wcslen(g_wszProductNamespaceURI));

// Takes the command by value, so the tests can pass records, temporaries and results of
// ReadCommand alike, and the caller's record stays as it was whatever the writer does. The copy
// shares the extra data pointer with its source.
std::string MessageText(SCDC command)
{
    std::string text;
    mu::CreateXMLMessageString(command, text);
    return text;
}

// Reads the first command of a message text into a record that starts as given.
SCDC ReadCommand(const std::string& text, SCDC command = SCDC())
{
    // The record comes in by value and goes out filled, so a caller's prepared record can be
    // reused for several texts. Fields that FromXML does not touch keep what the caller put there,
    // which is how the tests tell "left alone" from "reset". The checks are EXPECT and not ASSERT
    // because the ASSERT macros need a function returning void.
    CEasyXML document;
    CEasyXMLNode root;
    EXPECT_TRUE(mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root)) << text;
    CEasyXMLNode element = root.GetChildByName(L"vuz:CaptureDeviceCommand");
    EXPECT_TRUE(element.IsValid()) << text;
    command.FromXML(element);
    return command;
}

// Puts the text into the envelope as it is, with no escaping, so the caller supplies finished XML.
// The vuz prefix is declared on the envelope here, and the command text relies on it. For a
// message without a command the writer gives a self-closed envelope, which this function cannot
// produce.
std::string Envelope(const std::string& command)
{
    return "<vuz:Message xmlns:vuz=\"" + URI + "\">" + command + "</vuz:Message>";
}

// ---- Fields by type ----

// A record whose every field differs from its default, so that each bound field is seen.
SCDC FullCommand()
{
    // Several values are picked for what they reveal. The three long long values exceed
    // 4294967296, so a cut to 32 bits would show: 5000000000 would turn into 705032704. The
    // doubles 2.5 and 12.75 are exact in binary and short in decimal, so they survive the text
    // form and still compare equal with ==. The texts carry markup characters, quotes and Hebrew
    // letters, and the indices are unsorted so that a change of order is noticed.
    SCDC c;
    c.m_sctMediaType = SCT_DIAGNOSTIC_STREAM;
    c.m_emsdMediaStreamDestination = EMSD_RECORDING;
    c.m_wsMonitorsChain = L"12,4,9";
    c.m_wsDirectory = L"2024/05 <a> & 'b'";
    c.m_iDeviceID = 1234567;
    c.m_iIndex = 3;
    c.m_iBitrate = 256000;
    c.m_iFrameRate = 25;
    c.m_iValue = -42;
    c.m_iVideoChannel = 2;
    c.m_iAudioChannel = 1;
    c.m_iTimeInMilliseconds = 1500;
    c.m_iLocationIndex = 6;
    c.m_iSampleRate = 44100;
    c.m_iNumberOfChannels = 2;
    c.m_iCommandIndex = 77;
    c.m_iReceiveToken = 9001;
    c.m_iDistance = 350;
    c.m_iXStart = 10;
    c.m_iXEnd = 20;
    c.m_iYStart = 30;
    c.m_iYEnd = 40;
    c.m_iControl = 5;
    c.m_iTime = 3600;
    c.m_iSourceDeviceID = 88;
    c.m_iPacketNumber = 1000;
    c.m_iNumPackets = 16;
    c.m_bDeinterlace = true;
    c.m_bDetectMotion = true;
    c.m_bEnable = true;
    c.m_bDisplayFrameText = true;
    c.m_bWriteLocation = true;
    c.m_bFilterNoise = true;
    c.m_bEnableParallelInOut = true;
    c.m_bSyncFrames = true;
    c.m_bUseSingleEncoder = false;
    c.m_bSendImage = true;
    c.m_bSendLocations = true;
    c.m_bPublish = true;
    // False here because a new record holds true, as the golden text of "Start Playback" shows,
    // where the flag is written as True without being set. Setting it to true would make the field
    // equal to its default and hide a missed read.
    c.m_bResetBuffer = false;
    c.m_bDST = true;
    c.m_bSendData = false;
    c.m_wsName = L"Front \"door\"";
    c.m_wsNewName = L"Back door";
    c.m_wsText = L"Hello, world & \x05d0\x05d1";
    c.m_wsPhoneNumber = L"+972501234567";
    c.m_wsTime = L"2024-05-06 07:08:09";
    c.m_wsValue = L"auto";
    c.m_wsAddress = L"rtmp://example.com/live?a=1&b=2";
    c.m_wsUserName = L"user";
    c.m_wsPassword = L"secret";
    c.m_dPlaybackSpeed = 2.5;
    c.m_dRealValue = 12.75;
    c.m_llPosition = 5000000000LL;
    c.m_llSize = 6000000001LL;
    c.m_llTimestamp = 7000000002LL;
    c.m_iWidth = 1280;
    c.m_iHeight = 720;
    c.m_viIndices = {0, 5, 2};
    c.m_emrMachineRole = SCDC::MR_SERVER;
    c.m_iAngle = 90;
    c.m_iCameraSpeed = 4;
    c.m_ezdZoomDirection = SCDC::ZD_OUT;
    c.m_eptPlaybackType = SCDC::PT_LOCATION;
    c.m_efdFocusDirection = SCDC::FD_FAR;
    c.m_eidIrisDirection = SCDC::ID_CLOSE;
    c.m_etlpTransportProtocol = ETLP_UDP;
    c.m_eftcStorageSource = EFTC_DOWNLOADS;
    c.m_edolOperationLimit = EDOL_COMPLETE_SHUTDOWN;
    // Only the size is set. The data pointer keeps its default, because the XML announces the
    // number of bytes and does not carry the bytes themselves.
    c.m_iExtraDataSize = 5;
    return c;
}

// Makes a comparison of one member in two records. The lambda captures nothing, so it can sit in a
// static table, and it compares with plain ==, for the doubles too.
#define FIELD(member) [](const SCDC& a, const SCDC& b) { return a.member == b.member; }

// Every field a type may bind, by the names used in the table below.
struct SFieldProbe
{
    // Key by which the round trip test finds the field among those bound by a type. Where one XML
    // name serves several members, the bracket tells them apart: "Value[int]", "Value[text]" and
    // "Value[real]" are all written as vuz:Value.
    const char* m_szField;
    // Gets the record that was read first and the one to compare with second: the written record
    // for a bound field, a fresh one for the rest.
    std::function<bool(const SCDC&, const SCDC&)> m_fEqual;
};

// A member missing from this table is not checked by the round trip, so a new field needs a row
// here and a value other than its default in FullCommand. The device ID and the monitors chain are
// left out because they belong to the common attributes, which the test compares by itself for
// each row.
const SFieldProbe s_Fields[] = {
    {"MediaType", FIELD(m_sctMediaType)},
    {"MediaStreamDestination", FIELD(m_emsdMediaStreamDestination)},
    {"Directory", FIELD(m_wsDirectory)},
    {"Index", FIELD(m_iIndex)},
    {"Bitrate", FIELD(m_iBitrate)},
    {"FrameRate", FIELD(m_iFrameRate)},
    {"Value[int]", FIELD(m_iValue)},
    {"VideoChannel", FIELD(m_iVideoChannel)},
    {"AudioChannel", FIELD(m_iAudioChannel)},
    {"TimeInMilliseconds", FIELD(m_iTimeInMilliseconds)},
    {"LocationIndex", FIELD(m_iLocationIndex)},
    {"SampleRate", FIELD(m_iSampleRate)},
    {"NumberOfChannels", FIELD(m_iNumberOfChannels)},
    {"CommandIndex", FIELD(m_iCommandIndex)},
    {"ReceiveToken", FIELD(m_iReceiveToken)},
    {"Distance", FIELD(m_iDistance)},
    {"@XStart", FIELD(m_iXStart)},
    {"@XEnd", FIELD(m_iXEnd)},
    {"@YStart", FIELD(m_iYStart)},
    {"@YEnd", FIELD(m_iYEnd)},
    {"Control", FIELD(m_iControl)},
    {"Time[int]", FIELD(m_iTime)},
    {"SourceDeviceID", FIELD(m_iSourceDeviceID)},
    {"PacketNumber", FIELD(m_iPacketNumber)},
    {"NumPackets", FIELD(m_iNumPackets)},
    {"Deinterlace", FIELD(m_bDeinterlace)},
    {"DetectMotion", FIELD(m_bDetectMotion)},
    {"Enable", FIELD(m_bEnable)},
    {"DisplayFrameText", FIELD(m_bDisplayFrameText)},
    {"WriteLocation", FIELD(m_bWriteLocation)},
    {"FilterNoise", FIELD(m_bFilterNoise)},
    {"EnableParallelInOut", FIELD(m_bEnableParallelInOut)},
    {"SyncFrames", FIELD(m_bSyncFrames)},
    {"UseSingleEncoder", FIELD(m_bUseSingleEncoder)},
    {"SendImage", FIELD(m_bSendImage)},
    {"SendLocations", FIELD(m_bSendLocations)},
    {"Publish", FIELD(m_bPublish)},
    {"ResetBuffer", FIELD(m_bResetBuffer)},
    {"DST", FIELD(m_bDST)},
    {"SendData", FIELD(m_bSendData)},
    {"Name", FIELD(m_wsName)},
    {"NewName", FIELD(m_wsNewName)},
    {"Text", FIELD(m_wsText)},
    {"PhoneNumber", FIELD(m_wsPhoneNumber)},
    {"Time[text]", FIELD(m_wsTime)},
    {"Value[text]", FIELD(m_wsValue)},
    {"Address", FIELD(m_wsAddress)},
    {"UserName", FIELD(m_wsUserName)},
    {"Password", FIELD(m_wsPassword)},
    {"Speed[playback]", FIELD(m_dPlaybackSpeed)},
    {"Value[real]", FIELD(m_dRealValue)},
    {"Position", FIELD(m_llPosition)},
    {"Size", FIELD(m_llSize)},
    {"Timestamp", FIELD(m_llTimestamp)},
    {"Width", FIELD(m_iWidth)},
    {"Height", FIELD(m_iHeight)},
    {"Indices", FIELD(m_viIndices)},
    {"MachineRole", FIELD(m_emrMachineRole)},
    {"Angle", FIELD(m_iAngle)},
    {"Speed[camera]", FIELD(m_iCameraSpeed)},
    {"Direction[zoom]", FIELD(m_ezdZoomDirection)},
    {"PlaybackType", FIELD(m_eptPlaybackType)},
    {"Direction[focus]", FIELD(m_efdFocusDirection)},
    {"Direction[iris]", FIELD(m_eidIrisDirection)},
    {"TransportProtocol", FIELD(m_etlpTransportProtocol)},
    {"StorageSource", FIELD(m_eftcStorageSource)},
    {"OperationLimit", FIELD(m_edolOperationLimit)},
    {"DataSize", FIELD(m_iExtraDataSize)},
};

// XML names that bind a field known by another name.
struct SAlias
{
    // The word as it stands in s_TypeFields, which is also the element name written to the XML.
    const char* m_szName;
    // Has to match an m_szField of s_Fields letter by letter. FieldOf returns it without looking
    // it up, and a wrong spelling would make the real field fail as "read but not bound".
    const char* m_szField;
};
// "RestartPeriod" and "Minutes" both lead to m_iValue, so a restart period of 42 and a time zone
// offset of 42 minutes land in the same member. The command type decides under which name it is
// written.
const SAlias s_Aliases[] = {
    {"BaudRate", "Bitrate"},
    {"RestartPeriod", "Value[int]"},
    {"Minutes", "Value[int]"},
    {"NumberOfSeconds", "Time[int]"},
};

// Turns a word of the type table into the key of its field probe. The result points to a string
// literal of one of the tables, so it stays valid for the whole run.
const char* FieldOf(const std::string& name)
{
    // Aliases come first because their names have no row in s_Fields. "BaudRate", for example,
    // gives "Bitrate" here, while "Bitrate" itself falls through to the probes and is returned
    // unchanged.
    for (const SAlias& alias : s_Aliases)
        if (name == alias.m_szName)
            return alias.m_szField;
    for (const SFieldProbe& probe : s_Fields)
        if (name == probe.m_szField)
            return probe.m_szField;
    // A misspelled word in the type table ends up here. The failure is not fatal: the empty name
    // matches no probe, and the remaining rows are still tested.
    ADD_FAILURE() << "no field for " << name;
    return "";
}

// The XML names of each type after the common attributes, in order: "ch" is the channel pair,
// "@" marks an attribute of the command element, brackets say which field a name binds.
struct STypeFields
{
    // Stored in the set of types seen, so several rows may share a type, as the "Set Channel
    // Attributes" rows do with different media types.
    SCDC::ECommandType m_ectType;
    ESourceChannelType m_sctMediaType; // for the type 11 rows; SCT_UNDEFINED keeps the full record's
    // The order matters for the words that become child elements, since they are compared as a
    // sequence. Words with "@" are attributes and stay out of that comparison. An empty text
    // stands for a type with the common attributes alone.
    const char* m_szNames;
};

// A new command type needs a row here, and the count and the highest number checked at the end of
// the round trip test have to follow. "Set Channel Attributes" has one row for each media type
// tried, because its fields depend on the media type: video has its own group, audio and audio out
// share one, and the temperature and video out rows show the short rest of Bitrate, Name and
// Enable.
const STypeFields s_TypeFields[] = {
    {SCDC::CT_START_STREAMING, SCT_UNDEFINED, "ch"},
    {SCDC::CT_STOP_STREAMING, SCT_UNDEFINED, "ch"},
    {SCDC::CT_SET_BIT_RATE, SCT_UNDEFINED, "ch MediaStreamDestination Bitrate"},
    {SCDC::CT_SET_FRAME_RATE, SCT_UNDEFINED, "ch MediaStreamDestination FrameRate"},
    {SCDC::CT_SET_IMAGE_SIZE, SCT_UNDEFINED, "ch MediaStreamDestination Width Height"},
    {SCDC::CT_SET_CHANNEL_NAME, SCT_UNDEFINED, "ch Name"},
    {SCDC::CT_SET_DEVICE_NAME, SCT_UNDEFINED, "Name"},
    {SCDC::CT_SET_INTERLACE, SCT_UNDEFINED, "ch MediaStreamDestination Deinterlace"},
    {SCDC::CT_SET_SAMPLE_RATE, SCT_UNDEFINED, "ch SampleRate"},
    {SCDC::CT_SET_NUMBER_OF_CHANNELS, SCT_UNDEFINED, "ch NumberOfChannels"},
    {SCDC::CT_SET_CHANNEL_ATTRIBUTES, SCT_VIDEO_STREAM,
     "ch MediaStreamDestination UseSingleEncoder FrameRate Width Height Deinterlace DisplayFrameText WriteLocation "
     "DetectMotion SyncFrames Bitrate Name Enable"},
    {SCDC::CT_SET_CHANNEL_ATTRIBUTES, SCT_AUDIO_STREAM,
     "ch SampleRate NumberOfChannels FilterNoise EnableParallelInOut Bitrate Name Enable"},
    {SCDC::CT_SET_CHANNEL_ATTRIBUTES, SCT_AUDIO_OUT_STREAM,
     "ch SampleRate NumberOfChannels FilterNoise EnableParallelInOut Bitrate Name Enable"},
    {SCDC::CT_SET_CHANNEL_ATTRIBUTES, SCT_TEMPERATURE_STREAM, "ch Bitrate Name Enable"},
    {SCDC::CT_SET_CHANNEL_ATTRIBUTES, SCT_VIDEO_OUT_STREAM, "ch Bitrate Name Enable"},
    {SCDC::CT_SET_PORT_VALUE, SCT_UNDEFINED, "Index Value[int]"},
    {SCDC::CT_START_RECORDING, SCT_UNDEFINED, "MachineRole VideoChannel AudioChannel"},
    {SCDC::CT_STOP_RECORDING, SCT_UNDEFINED, "MachineRole Index"},
    {SCDC::CT_SET_OUTPUT_PORT_NAME, SCT_UNDEFINED, "Index Name"},
    {SCDC::CT_SET_INPUT_PORT_NAME, SCT_UNDEFINED, "Index Name"},
    {SCDC::CT_RESTART_MACHINE, SCT_UNDEFINED, ""},
    {SCDC::CT_ENABLE_CHANNEL, SCT_UNDEFINED, "ch Enable"},
    {SCDC::CT_RESTART_CHANNEL, SCT_UNDEFINED, "ch"},
    {SCDC::CT_REFRESH_ENCODER, SCT_UNDEFINED, "ch MediaStreamDestination"},
    {SCDC::CT_MOVE_CAMERA, SCT_UNDEFINED, "Index Angle Speed[camera] TimeInMilliseconds"},
    {SCDC::CT_SAVE_CAMERA_LOCATION, SCT_UNDEFINED, "Index LocationIndex"},
    {SCDC::CT_MOVE_CAMERA_TO_LOCATION, SCT_UNDEFINED, "Index LocationIndex"},
    {SCDC::CT_ZOOM_CAMERA, SCT_UNDEFINED, "Index Direction[zoom] TimeInMilliseconds"},
    {SCDC::CT_SET_CAMERA_LOCATION_NAME, SCT_UNDEFINED, "Index LocationIndex Name"},
    {SCDC::CT_EMPTY_LOCATIONS_LIST, SCT_UNDEFINED, "Index"},
    {SCDC::CT_FOCUS, SCT_UNDEFINED, "Index Direction[focus] TimeInMilliseconds"},
    {SCDC::CT_SET_IRIS, SCT_UNDEFINED, "Index Direction[iris] TimeInMilliseconds"},
    {SCDC::CT_DISPLAY_CAMERA_MENU, SCT_UNDEFINED, "Index"},
    {SCDC::CT_GO_TO_PRESET_NUMBER, SCT_UNDEFINED, "Index Value[int]"},
    {SCDC::CT_SET_CAMERA_PRESET_NAME, SCT_UNDEFINED, "Index Value[int] Name"},
    {SCDC::CT_REMOVE_CAMERA_PRESET, SCT_UNDEFINED, "Index Value[int]"},
    {SCDC::CT_EMPTY_CAMERA_PRESETS_LIST, SCT_UNDEFINED, "Index"},
    {SCDC::CT_SET_DEFAULT_CAMERA_LOCATION, SCT_UNDEFINED, "Index LocationIndex Time[int]"},
    {SCDC::CT_GET_RECORDINGS_LIST, SCT_UNDEFINED, "MachineRole StorageSource Directory ReceiveToken"},
    {SCDC::CT_INITIALIZE_PLAYBACK, SCT_UNDEFINED,
     "MachineRole StorageSource PlaybackType Directory Name Position SendLocations"},
    {SCDC::CT_CLOSE_PLAYBACK, SCT_UNDEFINED, "MachineRole PlaybackType Index"},
    {SCDC::CT_START_PLAYBACK, SCT_UNDEFINED, "ResetBuffer MachineRole PlaybackType Index CommandIndex"},
    {SCDC::CT_STOP_PLAYBACK, SCT_UNDEFINED, "MachineRole PlaybackType Index CommandIndex"},
    {SCDC::CT_SET_PLAYBACK_POSITION, SCT_UNDEFINED,
     "MachineRole PlaybackType Index Position CommandIndex ResetBuffer"},
    {SCDC::CT_PAUSE_PLAYBACK, SCT_UNDEFINED, "MachineRole PlaybackType Index CommandIndex"},
    {SCDC::CT_PLAYBACK_SET_ALIVE, SCT_UNDEFINED, "MachineRole PlaybackType Index"},
    {SCDC::CT_SET_PLAYBACK_FRAME_RATE, SCT_UNDEFINED, "MachineRole Index FrameRate"},
    {SCDC::CT_RENAME_RECORDING, SCT_UNDEFINED, "MachineRole StorageSource Directory Name NewName ReceiveToken"},
    {SCDC::CT_DELETE_RECORDING, SCT_UNDEFINED, "MachineRole StorageSource Directory Name ReceiveToken"},
    {SCDC::CT_START_STREAMING_MULTIPLE_CHANNELS, SCT_UNDEFINED, "MediaType Indices"},
    {SCDC::CT_SET_MAXIMAL_PACKET_DATA_SIZE, SCT_UNDEFINED, "Value[int]"},
    {SCDC::CT_RESTART_CONTROLLER, SCT_UNDEFINED, ""},
    {SCDC::CT_SET_PHONE_TEXT_MESSAGE, SCT_UNDEFINED, "Text"},
    {SCDC::CT_SET_TARGET_PHONE_ENTRY, SCT_UNDEFINED, "Index Name PhoneNumber SendImage"},
    {SCDC::CT_REMOVE_TARGET_PHONE_ENTRY, SCT_UNDEFINED, "Index"},
    {SCDC::CT_ENABLE_SENDING_PHONE_TEXT_MESSAGES, SCT_UNDEFINED, "Enable"},
    {SCDC::CT_GET_ACCESS_LEVEL, SCT_UNDEFINED, ""},
    {SCDC::CT_SET_TIME, SCT_UNDEFINED, "Time[text]"},
    {SCDC::CT_ATTACH_AUDIO_CHANNEL_TO_VIDEO, SCT_UNDEFINED, "Index AudioChannel"},
    {SCDC::CT_SET_DEFAULT_CHANNEL_INDEX, SCT_UNDEFINED, "ch"},
    {SCDC::CT_DELETE_DIRECTORY, SCT_UNDEFINED, "MachineRole StorageSource Directory"},
    {SCDC::CT_SEND_MEDIA_HEADERS, SCT_UNDEFINED, "ch"},
    {SCDC::CT_REQUEST_FILE_CONTENT, SCT_UNDEFINED,
     "MachineRole StorageSource Directory Name Position Size ReceiveToken"},
    {SCDC::CT_REQUEST_DIAGNOSTIC_INFORMATION, SCT_UNDEFINED, "Index"},
    {SCDC::CT_SEND_SMS, SCT_UNDEFINED, "Text PhoneNumber"},
    {SCDC::CT_ADD_USER_EVENT, SCT_UNDEFINED, "Name"},
    {SCDC::CT_SEND_SMS_ON_CONTACT_ALARM, SCT_UNDEFINED, "Enable"},
    {SCDC::CT_SEND_SMS_ON_MOTION_DETECTION, SCT_UNDEFINED, "Enable"},
    {SCDC::CT_SEND_SMS_ON_LOCATION_EVENT, SCT_UNDEFINED, "Enable"},
    {SCDC::CT_SEND_SMS_ON_LOW_BATTERY_EVENT, SCT_UNDEFINED, "Enable"},
    {SCDC::CT_SEND_SMS_ON_TEMPERATURE_EVENT, SCT_UNDEFINED, "Enable"},
    {SCDC::CT_SEND_SMS_ON_STORAGE_EVENT, SCT_UNDEFINED, "Enable"},
    {SCDC::CT_SET_DISTANCE_TRIGGER, SCT_UNDEFINED, "Enable Distance"},
    {SCDC::CT_SET_VMD_RECTANGLE, SCT_UNDEFINED, "Index Enable @XStart @XEnd @YStart @YEnd"},
    {SCDC::CT_SET_CHANNEL_CONTROL_VALUE, SCT_UNDEFINED, "ch Control Value[text]"},
    {SCDC::CT_SET_PLAYBACK_SPEED, SCT_UNDEFINED, "MachineRole PlaybackType Index Speed[playback]"},
    {SCDC::CT_SEND_IMAGE_SMS, SCT_UNDEFINED, "Index"},
    {SCDC::CT_SET_MINIMAL_TIME_BETWEEN_MESSAGES, SCT_UNDEFINED, "Time[int]"},
    {SCDC::CT_WEB_SERVICE_GET, SCT_UNDEFINED, "Index ReceiveToken Name Position Size SendData"},
    {SCDC::CT_WEB_SERVICE_POST, SCT_UNDEFINED, "Index ReceiveToken Name Text"},
    {SCDC::CT_WEB_SERVICE_CONTINUE, SCT_UNDEFINED, "Index ReceiveToken"},
    {SCDC::CT_SET_RESTART_PERIOD, SCT_UNDEFINED, "RestartPeriod"},
    {SCDC::CT_TEXT_MESSAGE, SCT_UNDEFINED, "MachineRole Name Text Publish"},
    {SCDC::CT_SET_MEDIA_OUTPUT_STREAM, SCT_UNDEFINED,
     "Index Enable Name Address UserName Password VideoChannel AudioChannel TransportProtocol"},
    {SCDC::CT_DELETE_MEDIA_OUTPUT_STREAM, SCT_UNDEFINED, "Index"},
    {SCDC::CT_DELETE_ALL_MEDIA_OUTPUT_STREAMS, SCT_UNDEFINED, ""},
    {SCDC::CT_SET_DYNAMIC_PORT_VALUE, SCT_UNDEFINED, "Index Value[int] Name"},
    {SCDC::CT_SET_VMD_OUTPUT_PORT, SCT_UNDEFINED, "VideoChannel Index Value[int]"},
    {SCDC::CT_SLEEP_MINUTES, SCT_UNDEFINED, "Value[int] OperationLimit"},
    {SCDC::CT_SLEEP_UNTIL, SCT_UNDEFINED, "Time[text] OperationLimit"},
    {SCDC::CT_SLEEP_INDEFINITELY, SCT_UNDEFINED, "OperationLimit"},
    {SCDC::CT_SET_VMD_SPACIAL_THRESHOLD, SCT_UNDEFINED, "Index Enable Value[int]"},
    {SCDC::CT_SET_VMD_LIGHT_THRESHOLD, SCT_UNDEFINED, "Index Enable Value[int]"},
    {SCDC::CT_ENABLE_VMD, SCT_UNDEFINED, "Index Enable"},
    {SCDC::CT_SET_CAMERA_POWER_OUTPUT_PORT, SCT_UNDEFINED, "VideoChannel Index Value[int]"},
    {SCDC::CT_SET_MINIMAL_PARTIAL_BATTERY_POWER, SCT_UNDEFINED, "Enable Value[real]"},
    {SCDC::CT_PLAYBACK_NEXT_MEDIA_FILE, SCT_UNDEFINED, "MachineRole PlaybackType Index CommandIndex"},
    {SCDC::CT_SET_MINIMUM_TEMPERATURE, SCT_UNDEFINED, "Enable Name Value[int]"},
    {SCDC::CT_SET_MAXIMUM_TEMPERATURE, SCT_UNDEFINED, "Enable Name Value[int]"},
    {SCDC::CT_SET_PLAYBACK_TIME, SCT_UNDEFINED, "MachineRole PlaybackType Index Time[int] CommandIndex"},
    {SCDC::CT_ALLOW_USER_DEVICE_ACCESS, SCT_UNDEFINED, "Enable Name SourceDeviceID"},
    {SCDC::CT_CALL_REQUEST, SCT_UNDEFINED, "Enable Name SourceDeviceID"},
    {SCDC::CT_RESEND_PLAYBACK_PACKET, SCT_UNDEFINED, "MachineRole PlaybackType Index PacketNumber NumPackets"},
    {SCDC::CT_SET_ENCODER_CONTROL_VALUE, SCT_UNDEFINED, "ch MediaStreamDestination Control Value[text]"},
    {SCDC::CT_CLONE_MEDIA_SECTION, SCT_UNDEFINED,
     "MachineRole SourceDeviceID Time[text] StorageSource VideoChannel AudioChannel Name Directory NumberOfSeconds "
     "Index Timestamp"},
    {SCDC::CT_SET_VIDEO_FRAME_ROTATION, SCT_UNDEFINED, "Index Value[int]"},
    {SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK, SCT_UNDEFINED,
     "MachineRole SourceDeviceID Time[text] StorageSource VideoChannel AudioChannel NumberOfSeconds PlaybackType "
     "SendLocations Index"},
    {SCDC::CT_SET_TIMEZONE, SCT_UNDEFINED, "Name Minutes DST"},
    {SCDC::CT_SET_GEOFENCES, SCT_UNDEFINED, "DataSize"},
    {SCDC::CT_SET_BAUD_RATE, SCT_UNDEFINED, "ch BaudRate"},
    {SCDC::CT_CONNECT, SCT_UNDEFINED, "Index ReceiveToken"},
    {SCDC::CT_DISCONNECT, SCT_UNDEFINED, "Index ReceiveToken"},
    {SCDC::CT_SEND, SCT_UNDEFINED, "Index ReceiveToken DataSize"},
};

// Splits at blanks, so the line breaks and spacing of the table do not matter, and an empty text
// gives an empty list. "ch Bitrate" becomes MediaType, Index, Bitrate.
std::vector<std::string> Words(const char* text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
    {
        if (word == "ch")
        {
            // The pair is put in as two separate words in this order, since the media type is
            // expected before the index in the XML.
            words.push_back("MediaType");
            words.push_back("Index");
        }
        else
            words.push_back(word);
    }
    return words;
}

std::wstring ElementName(const std::string& word)
{
    // Cuts the bracket off: "Speed[camera]" gives "Speed" and then vuz:Speed. Without a bracket,
    // find returns npos and substr keeps the whole word. Widening character by character is enough
    // because the table names are ASCII.
    std::string name = word.substr(0, word.find('['));
    return L"vuz:" + std::wstring(name.begin(), name.end());
}

// For each row, writes a full record, checks the element and attribute names of the text, reads it
// into a new record, compares the fields one by one and writes the result again. A failure can
// thus be traced to the writer, when the names differ, or to the reader, when the names are right
// but a value is missing.
TEST(CaptureDeviceCommand, EveryTypeRoundTripsItsOwnFields)
{
    std::set<int> typesSeen;
    for (const STypeFields& row : s_TypeFields)
    {
        // Done before any check, so a row that fails later still counts as seen.
        typesSeen.insert(row.m_ectType);
        SCDC written = FullCommand();
        written.m_ectType = row.m_ectType;
        // Replaces the diagnostic media type of the full record where a row asks for it. With
        // SCT_UNDEFINED the diagnostic type stays, so the media type still differs from the
        // default and its reading can be proved.
        if (row.m_sctMediaType != SCT_UNDEFINED)
            written.m_sctMediaType = row.m_sctMediaType;
        std::string text = MessageText(written);
        // Adds the whole message to the failures of this row. The assertions below are shared by
        // the rows and would not show otherwise which command they belong to.
        SCOPED_TRACE(text);

        // The children and attributes written, in order.
        std::vector<std::string> words = Words(row.m_szNames);
        std::vector<std::wstring> expectedChildren, children;
        std::set<std::string> bound;
        for (const std::string& word : words)
        {
            // Keeps field keys and not XML names, so that the loop over s_Fields can ask for a
            // member directly. For "Minutes" the set receives "Value[int]".
            bound.insert(FieldOf(word));
            if (word[0] != '@')
                expectedChildren.push_back(ElementName(word));
        }
        CEasyXML document;
        CEasyXMLNode root;
        ASSERT_TRUE(mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root));
        // The command is the first child of the envelope, and MessageText writes one command, so
        // no search by name is needed.
        CEasyXMLNode element = root.GetFirstChild();
        for (CEasyXMLNode child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            std::wstring name;
            child.GetName(name);
            children.push_back(name);
        }
        // Comparing the two lists as a whole catches a missing element, an extra one and two that
        // have changed places.
        EXPECT_EQ(children, expectedChildren);
        std::wstring type;
        EXPECT_TRUE(element.GetAttributeValue(L"vuz:Type", type));
        EXPECT_EQ(type, written.GetCommandName());
        std::wstring attributes;
        element.GetAttributesTextWithoutNS(attributes);
        bool rectangle = bound.count("@XStart") != 0;
        // Checks both ways: the rectangle row has to write the attribute, and the other types must
        // not, although the full record holds a rectangle for them as well. Looking at XStart is
        // enough here, because a missing XEnd, YStart or YEnd would fail the comparison of the
        // values read back.
        EXPECT_EQ(attributes.find(L"vuz:XStart") != std::wstring::npos, rectangle) << attributes;

        // Read into a fresh record: the type's fields arrive, all others keep their defaults.
        SCDC read;
        read.FromXML(element);
        // The yardstick for fields the type does not bind. It goes through no reading, so a
        // default that FromXML changes by mistake shows up as a difference.
        const SCDC fresh;
        EXPECT_EQ(read.m_ectType, row.m_ectType);
        EXPECT_EQ(read.m_iDeviceID, written.m_iDeviceID);
        EXPECT_EQ(read.m_wsMonitorsChain, written.m_wsMonitorsChain);
        for (const SFieldProbe& probe : s_Fields)
        {
            // The bound half is meaningful because FullCommand differs from the defaults: a field
            // that was skipped would still hold its default and compare unequal. The other half
            // finds a reader that picks up fields belonging to another type.
            if (bound.count(probe.m_szField))
                EXPECT_TRUE(probe.m_fEqual(read, written)) << probe.m_szField << " not read back";
            else
                EXPECT_TRUE(probe.m_fEqual(read, fresh)) << probe.m_szField << " read but not bound";
        }
        // Holds for "Set Geo-fences" and "Send" too, where a DataSize of 5 has just been read. The
        // size arrives with the XML, while the pointer has to be filled in separately through
        // GetExtraBinaryData.
        EXPECT_EQ(read.m_pExtraData, nullptr);
        // Writing the record that was read has to give the same bytes, which also covers the
        // formatting of numbers and the escaping of texts.
        EXPECT_EQ(MessageText(read), text);
    }
    // Together with the two checks that follow, this proves that no type is left out: 109
    // different whole numbers whose smallest is 1 and largest 109 must be exactly 1 to 109.
    EXPECT_EQ(typesSeen.size(), 109u);
    EXPECT_EQ(*typesSeen.begin(), 1);
    EXPECT_EQ(*typesSeen.rbegin(), 109);
}

// ---- Golden texts ----

TEST(CaptureDeviceCommand, GoldenTexts)
{
    struct SCase
    {
        // Shown with a failure, since the texts are long and similar.
        const char* m_szCase;
        // Gets a new record and sets just what the case is about, so whatever else appears in the
        // expected text is a default value.
        std::function<void(SCDC&)> m_fFill;
        // The command element without its envelope. Empty means that the record writes no element
        // at all and the envelope closes itself.
        const char* m_szElement;
    };
    // These texts fix the exact bytes sent to peers: element order, attribute order, spelling of
    // the enumeration names and escaping. The round trip test would not notice a name changed
    // alike in writer and reader, but these cases do.
    const SCase cases[] = {
        {"fresh record writes nothing", [](SCDC&) {}, ""},
        {"streaming",
         [](SCDC& c) {
             c.m_ectType = SCDC::CT_START_STREAMING;
             c.m_sctMediaType = SCT_AUDIO_STREAM;
             c.m_iIndex = 1;
             c.m_iDeviceID = 17;
             // The chain was empty before, so it becomes "3" with no comma. The cases that add no
             // monitor still write the attribute, with an empty value.
             c.AddMonitorToChainStart(3);
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"17\" vuz:MonitorsChain=\"3\" vuz:Type=\"Start Streaming\">"
         "<vuz:MediaType>Audio</vuz:MediaType><vuz:Index>1</vuz:Index></vuz:CaptureDeviceCommand>"},
        {"several channels",
         [](SCDC& c) {
             c.m_ectType = SCDC::CT_START_STREAMING_MULTIPLE_CHANNELS;
             c.m_sctMediaType = SCT_VIDEO_STREAM;
             // The list is written as nested vuz:Index elements in the order held, 2 before 0, and
             // is neither sorted nor freed of the zero.
             c.m_viIndices = {2, 0};
             c.m_iDeviceID = 5;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"5\" vuz:MonitorsChain=\"\" "
         "vuz:Type=\"Start Streaming Multiple Channels\"><vuz:MediaType>Video</vuz:MediaType><vuz:Indices>"
         "<vuz:Index>2</vuz:Index><vuz:Index>0</vuz:Index></vuz:Indices></vuz:CaptureDeviceCommand>"},
        {"channel attributes of a temperature channel",
         [](SCDC& c) {
             // Index is not set here and still appears as 0, while no frame rate, picture size or
             // sample rate is written: those belong to the video and audio groups.
             c.m_ectType = SCDC::CT_SET_CHANNEL_ATTRIBUTES;
             c.m_sctMediaType = SCT_TEMPERATURE_STREAM;
             c.m_iBitrate = 800;
             c.m_wsName = L"Engine";
             c.m_bEnable = true;
             c.m_iDeviceID = 5;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"5\" vuz:MonitorsChain=\"\" vuz:Type=\"Set Channel Attributes\">"
         "<vuz:MediaType>Temperature</vuz:MediaType><vuz:Index>0</vuz:Index><vuz:Bitrate>800</vuz:Bitrate>"
         "<vuz:Name>Engine</vuz:Name><vuz:Enable>True</vuz:Enable></vuz:CaptureDeviceCommand>"},
        {"zoom without a direction",
         [](SCDC& c) {
             // The direction is left at its default, which has no name in the table, so the whole
             // element is dropped and not written empty. The index, a plain number, is written
             // even when it is 0.
             c.m_ectType = SCDC::CT_ZOOM_CAMERA;
             c.m_iTimeInMilliseconds = 250;
             c.m_iDeviceID = 8;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"8\" vuz:MonitorsChain=\"\" vuz:Type=\"Zoom Camera\">"
         "<vuz:Index>0</vuz:Index><vuz:TimeInMilliseconds>250</vuz:TimeInMilliseconds></vuz:CaptureDeviceCommand>"},
        {"disabled rectangle",
         [](SCDC& c) {
             // A coordinate is set on purpose while the command stays disabled. The expected text
             // has no rectangle attributes, so it is the enable flag that decides and not the
             // coordinates.
             c.m_ectType = SCDC::CT_SET_VMD_RECTANGLE;
             c.m_iXStart = 1;
             c.m_iDeviceID = 8;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"8\" vuz:MonitorsChain=\"\" vuz:Type=\"Set VMD Rectangle\">"
         "<vuz:Index>0</vuz:Index><vuz:Enable>False</vuz:Enable></vuz:CaptureDeviceCommand>"},
        {"enabled rectangle",
         [](SCDC& c) {
             // The same command with the flag on. The attributes come out in alphabetical order,
             // XEnd before XStart and after Type, whatever the order in which the members are
             // filled.
             c.m_ectType = SCDC::CT_SET_VMD_RECTANGLE;
             c.m_bEnable = true;
             c.m_iXStart = 1;
             c.m_iXEnd = 2;
             c.m_iYStart = 3;
             c.m_iYEnd = 4;
             c.m_iDeviceID = 8;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"8\" vuz:MonitorsChain=\"\" vuz:Type=\"Set VMD Rectangle\" "
         "vuz:XEnd=\"2\" vuz:XStart=\"1\" vuz:YEnd=\"4\" vuz:YStart=\"3\"><vuz:Index>0</vuz:Index>"
         "<vuz:Enable>True</vuz:Enable></vuz:CaptureDeviceCommand>"},
        {"playback starts with the buffer reset",
         [](SCDC& c) {
             // The record sets neither the reset flag nor the playback type, and both are written:
             // True and Media are the defaults a peer receives.
             c.m_ectType = SCDC::CT_START_PLAYBACK;
             c.m_emrMachineRole = SCDC::MR_SERVER;
             c.m_iIndex = 2;
             c.m_iCommandIndex = 7;
             c.m_iDeviceID = 1;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"1\" vuz:MonitorsChain=\"\" vuz:Type=\"Start Playback\">"
         "<vuz:ResetBuffer>True</vuz:ResetBuffer><vuz:MachineRole>Server</vuz:MachineRole>"
         "<vuz:PlaybackType>Media</vuz:PlaybackType><vuz:Index>2</vuz:Index><vuz:CommandIndex>7</vuz:CommandIndex>"
         "</vuz:CaptureDeviceCommand>"},
        {"playback speed",
         [](SCDC& c) {
             c.m_ectType = SCDC::CT_SET_PLAYBACK_SPEED;
             c.m_emrMachineRole = SCDC::MR_LOCAL;
             // Nine digits go in and six come out, 0.333333. Reading that text gives a slightly
             // different number, but writing it again gives the same text, so the check that reads
             // the golden text back still holds.
             c.m_dPlaybackSpeed = 0.333333333;
             c.m_iDeviceID = 1;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"1\" vuz:MonitorsChain=\"\" vuz:Type=\"Set Playback Speed\">"
         "<vuz:MachineRole>Local</vuz:MachineRole><vuz:PlaybackType>Media</vuz:PlaybackType>"
         "<vuz:Index>0</vuz:Index><vuz:Speed>0.333333</vuz:Speed></vuz:CaptureDeviceCommand>"},
        {"file content",
         [](SCDC& c) {
             c.m_ectType = SCDC::CT_REQUEST_FILE_CONTENT;
             c.m_emrMachineRole = SCDC::MR_DEVICE;
             c.m_wsDirectory = L"2024_05_06";
             c.m_wsName = L"../a&b.mp4";
             // This is 2 to the power of 32, the first value that does not fit into 32 unsigned
             // bits. A position passed through an int on its way would come out as 0.
             c.m_llPosition = 4294967296LL;
             c.m_llSize = 65536;
             c.m_iReceiveToken = 12;
             c.m_iDeviceID = 30;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"30\" vuz:MonitorsChain=\"\" vuz:Type=\"Request File Content\">"
         "<vuz:MachineRole>Device</vuz:MachineRole><vuz:StorageSource>Recording</vuz:StorageSource>"
         "<vuz:Directory>2024_05_06</vuz:Directory><vuz:Name>../a&amp;b.mp4</vuz:Name>"
         "<vuz:Position>4294967296</vuz:Position><vuz:Size>65536</vuz:Size><vuz:ReceiveToken>12</vuz:ReceiveToken>"
         "</vuz:CaptureDeviceCommand>"},
        {"sleep",
         [](SCDC& c) {
             c.m_ectType = SCDC::CT_SLEEP_MINUTES;
             c.m_iValue = 90;
             c.m_edolOperationLimit = EDOL_WIRELESS_MODEMS_DISABLED;
             c.m_iDeviceID = 2;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"2\" vuz:MonitorsChain=\"\" vuz:Type=\"Sleep Minutes\">"
         "<vuz:Value>90</vuz:Value><vuz:OperationLimit>Wireless Modems Disabled</vuz:OperationLimit>"
         "</vuz:CaptureDeviceCommand>"},
        {"time zone",
         [](SCDC& c) {
             // The offset of 120 goes into m_iValue, the member that "Sleep Minutes" writes as
             // Value. Here the same member appears under the name Minutes.
             c.m_ectType = SCDC::CT_SET_TIMEZONE;
             c.m_wsName = L"Asia/Jerusalem";
             c.m_iValue = 120;
             c.m_bDST = true;
             c.m_iDeviceID = 2;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"2\" vuz:MonitorsChain=\"\" vuz:Type=\"Set Timezone\">"
         "<vuz:Name>Asia/Jerusalem</vuz:Name><vuz:Minutes>120</vuz:Minutes><vuz:DST>True</vuz:DST>"
         "</vuz:CaptureDeviceCommand>"},
        {"geofences announce their data",
         [](SCDC& c) {
             c.m_ectType = SCDC::CT_SET_GEOFENCES;
             // Set by hand, without any data attached. The XML part depends on the size alone.
             c.m_iExtraDataSize = 5;
             c.m_iDeviceID = 2;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"2\" vuz:MonitorsChain=\"\" vuz:Type=\"Set Geo-fences\">"
         "<vuz:DataSize>5</vuz:DataSize></vuz:CaptureDeviceCommand>"},
        {"a type without a name keeps the common attributes",
         [](SCDC& c) {
             // One above the highest type. No name is found for it, so Type is left out and no
             // children follow, but the element and its common attributes are written. That
             // differs from a fresh record, which writes no element.
             c.m_ectType = static_cast<SCDC::ECommandType>(110);
             c.m_iDeviceID = 2;
         },
         "<vuz:CaptureDeviceCommand vuz:DeviceID=\"2\" vuz:MonitorsChain=\"\"/>"},
    };
    for (const SCase& c : cases)
    {
        SCDC command;
        c.m_fFill(command);
        // Envelope would give an opening and a closing tag around nothing, whereas the writer
        // closes an empty message in a single tag, so that form is spelled out here.
        std::string expected = *c.m_szElement ? Envelope(c.m_szElement) : "<vuz:Message xmlns:vuz=\"" + URI + "\"/>";
        std::string text = MessageText(command);
        EXPECT_EQ(text, expected) << c.m_szCase;
        // Both kinds of case are left out of the read-back. An empty message has no command
        // element, which ReadCommand counts as a failure, and the text of type 110 carries no
        // Type, so the record read from it could not write the same element again.
        if (!*c.m_szElement || command.m_ectType > 109)
            continue;
        // The golden text reads back into the same record.
        EXPECT_EQ(MessageText(ReadCommand(expected)), expected) << c.m_szCase;
    }
}

// Covers an attribute and element contents, where the same characters are replaced, including the
// double quotes that XML would allow unescaped between tags. The line break and the Hebrew letters
// are checked through the read-back alone, so the test does not fix how they appear in the text.
TEST(CaptureDeviceCommand, AttributeAndElementTextsAreEscaped)
{
    SCDC command;
    command.m_ectType = SCDC::CT_TEXT_MESSAGE;
    command.m_iDeviceID = -5;
    command.m_wsMonitorsChain = L"1,\"2\"&<3>'4'";
    command.m_wsName = L"a<b>&\"c\"";
    command.m_wsText = L"line1\nline2 \x05e9\x05dc\x05d5\x05dd";
    std::string text = MessageText(command);
    EXPECT_NE(text.find("vuz:MonitorsChain=\"1,&quot;2&quot;&amp;&lt;3&gt;&apos;4&apos;\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("<vuz:Name>a&lt;b&gt;&amp;&quot;c&quot;</vuz:Name>"), std::string::npos) << text;
    EXPECT_NE(text.find("vuz:DeviceID=\"-5\""), std::string::npos);

    SCDC read = ReadCommand(text);
    EXPECT_EQ(read.m_wsMonitorsChain, command.m_wsMonitorsChain);
    EXPECT_EQ(read.m_wsName, command.m_wsName);
    EXPECT_EQ(read.m_wsText, command.m_wsText);
    EXPECT_EQ(read.m_iDeviceID, -5);
}

// ---- Reading what peers send ----

TEST(CaptureDeviceCommand, UnknownNamesLeaveFieldsUnchanged)
{
    // A type that differs from a table name only in letter case: no type, nothing else read.
    SCDC read = ReadCommand(Envelope("<vuz:CaptureDeviceCommand vuz:Type=\"start streaming\" vuz:DeviceID=\"4\" "
                                     "vuz:MonitorsChain=\"7\"><vuz:MediaType>Audio</vuz:MediaType>"
                                     "<vuz:Index>3</vuz:Index></vuz:CaptureDeviceCommand>"));
    // The lookup of type names is exact, so "start streaming" does not count as "Start Streaming".
    // The device ID and the monitors chain are read all the same, because they do not depend on
    // the type. The media type and the index do, and they stay at their defaults.
    EXPECT_EQ(read.m_ectType, SCDC::CT_UNDEFINED);
    EXPECT_EQ(read.m_iDeviceID, 4);
    EXPECT_EQ(read.m_wsMonitorsChain, L"7");
    EXPECT_EQ(read.m_sctMediaType, SCT_UNDEFINED);
    EXPECT_EQ(read.m_iIndex, 0);
    // Without a type the record writes no command, even though it now holds a device ID and a
    // chain.
    EXPECT_EQ(MessageText(read), "<vuz:Message xmlns:vuz=\"" + URI + "\"/>");

    // Enumeration names from other tables, other cases or with blanks keep the values held.
    SCDC held = FullCommand();
    // Each case starts from a copy of the same full record, so the cases do not influence one
    // another, and a held value that survives can be told from a reset to the default.
    struct SCase
    {
        const char* m_szElement;
        std::function<bool(const SCDC&)> m_fUnchanged;
    };
    const SCase cases[] = {
        {"<vuz:CaptureDeviceCommand vuz:Type=\"Zoom Camera\"><vuz:Direction>Near</vuz:Direction>"
         "</vuz:CaptureDeviceCommand>",
         [](const SCDC& c) { return c.m_ezdZoomDirection == SCDC::ZD_OUT; }},
        {"<vuz:CaptureDeviceCommand vuz:Type=\"Focus\"><vuz:Direction>In</vuz:Direction></vuz:CaptureDeviceCommand>",
         [](const SCDC& c) { return c.m_efdFocusDirection == SCDC::FD_FAR; }},
        {"<vuz:CaptureDeviceCommand vuz:Type=\"Set Iris\"><vuz:Direction>Far</vuz:Direction>"
         "</vuz:CaptureDeviceCommand>",
         [](const SCDC& c) { return c.m_eidIrisDirection == SCDC::ID_CLOSE; }},
        {"<vuz:CaptureDeviceCommand vuz:Type=\"Get Recordings List\"><vuz:MachineRole>server</vuz:MachineRole>"
         "<vuz:StorageSource>Node</vuz:StorageSource></vuz:CaptureDeviceCommand>",
         [](const SCDC& c) {
             // Fails in two different ways at once: "server" is in the wrong case, and "Node" is
             // not accepted as a storage source. Both fields have to keep the held values.
             return c.m_emrMachineRole == SCDC::MR_SERVER && c.m_eftcStorageSource == EFTC_DOWNLOADS;
         }},
        {"<vuz:CaptureDeviceCommand vuz:Type=\"Set Bit Rate\"><vuz:MediaType>Video </vuz:MediaType>"
         "<vuz:MediaStreamDestination>Record</vuz:MediaStreamDestination></vuz:CaptureDeviceCommand>",
         [](const SCDC& c) {
             // The blank after "Video" is enough to make the name unknown: enumeration texts are
             // not trimmed before the lookup. "Record" is not accepted as a short form of the
             // recording destination either.
             return c.m_sctMediaType == SCT_DIAGNOSTIC_STREAM && c.m_emsdMediaStreamDestination == EMSD_RECORDING;
         }},
        {"<vuz:CaptureDeviceCommand vuz:Type=\"Close Playback\"><vuz:PlaybackType>Locations</vuz:PlaybackType>"
         "</vuz:CaptureDeviceCommand>",
         [](const SCDC& c) { return c.m_eptPlaybackType == SCDC::PT_LOCATION; }},
        {"<vuz:CaptureDeviceCommand vuz:Type=\"Set Media Output Stream\">"
         "<vuz:TransportProtocol>SCTP</vuz:TransportProtocol></vuz:CaptureDeviceCommand>",
         [](const SCDC& c) { return c.m_etlpTransportProtocol == ETLP_UDP; }},
        {"<vuz:CaptureDeviceCommand vuz:Type=\"Sleep Indefinitely\"><vuz:OperationLimit>Off</vuz:OperationLimit>"
         "</vuz:CaptureDeviceCommand>",
         [](const SCDC& c) { return c.m_edolOperationLimit == EDOL_COMPLETE_SHUTDOWN; }},
    };
    for (const SCase& c : cases)
        EXPECT_TRUE(c.m_fUnchanged(ReadCommand(Envelope(c.m_szElement), held))) << c.m_szElement;
}

// The reader goes through the fields in order and lets a value it has just read decide what comes
// next. These cases pin that down, so moving the enable flag or the media type behind the fields
// that depend on them would break them.
TEST(CaptureDeviceCommand, ConditionalGroupsFollowTheValuesJustRead)
{
    // The enable flag read decides on the distance and the rectangle; absent, the held one does.
    SCDC read = ReadCommand(Envelope("<vuz:CaptureDeviceCommand vuz:Type=\"Set VMD Rectangle\" vuz:XStart=\"5\" "
                                     "vuz:XEnd=\"6\" vuz:YStart=\"7\" vuz:YEnd=\"8\"><vuz:Enable>False</vuz:Enable>"
                                     "</vuz:CaptureDeviceCommand>"));
    // The text holds 5 and 8 for these two coordinates, but Enable was read as False, so the
    // attributes are ignored and the default of -1 remains.
    EXPECT_EQ(read.m_iXStart, -1);
    EXPECT_EQ(read.m_iYEnd, -1);
    SCDC enabled;
    // No Enable element follows in the text, so the flag set here is the one that counts. XStart
    // is then read as 5, while XEnd, absent from the text, keeps its -1 and causes no error.
    enabled.m_bEnable = true;
    read = ReadCommand(Envelope("<vuz:CaptureDeviceCommand vuz:Type=\"Set VMD Rectangle\" vuz:XStart=\"5\">"
                                "</vuz:CaptureDeviceCommand>"),
                       enabled);
    EXPECT_EQ(read.m_iXStart, 5);
    EXPECT_EQ(read.m_iXEnd, -1);
    read = ReadCommand(Envelope("<vuz:CaptureDeviceCommand vuz:Type=\"Set Distance Trigger\">"
                                "<vuz:Enable>yes</vuz:Enable><vuz:Distance>12</vuz:Distance>"
                                "</vuz:CaptureDeviceCommand>"));
    // Besides "True", which the writer uses, the reader takes "yes" as true. The distance of 12 is
    // read because of it.
    EXPECT_TRUE(read.m_bEnable);
    EXPECT_EQ(read.m_iDistance, 12);

    // Type 11 reads the group of the media type it has just read.
    read = ReadCommand(Envelope("<vuz:CaptureDeviceCommand vuz:Type=\"Set Channel Attributes\">"
                                "<vuz:MediaType>Audio Out</vuz:MediaType><vuz:SampleRate>8000</vuz:SampleRate>"
                                "<vuz:FrameRate>30</vuz:FrameRate></vuz:CaptureDeviceCommand>"));
    EXPECT_EQ(read.m_sctMediaType, SCT_AUDIO_OUT_STREAM);
    EXPECT_EQ(read.m_iSampleRate, 8000);
    // FrameRate is present in the text but belongs to the video group. With the media type just
    // read as audio out, it is skipped and stays 0, while the sample rate is taken.
    EXPECT_EQ(read.m_iFrameRate, 0);

    // Without "vuz:Indices" the indices end up empty.
    SCDC withIndices;
    // The list behaves differently from the single values above, which keep what they held when
    // their element is missing: the two held indices are gone afterwards, so a reused record does
    // not start channels of an earlier command.
    withIndices.m_viIndices = {1, 2};
    read = ReadCommand(Envelope("<vuz:CaptureDeviceCommand vuz:Type=\"Start Streaming Multiple Channels\">"
                                "<vuz:MediaType>Video</vuz:MediaType></vuz:CaptureDeviceCommand>"),
                       withIndices);
    EXPECT_TRUE(read.m_viIndices.empty());
}

TEST(CaptureDeviceCommand, PeerValuesAreCarriedUnchecked)
{
    // Reading transports values and does not judge them: a negative device ID, a malformed chain
    // and path texts arrive exactly as sent. Code that uses such a field has to apply its own
    // rules, because FromXML neither refuses nor corrects them.
    SCDC read = ReadCommand(Envelope(
        "<vuz:CaptureDeviceCommand vuz:Type=\"Delete Recording\" vuz:DeviceID=\"-3\" "
        "vuz:MonitorsChain=\"x,,-1\"><vuz:MachineRole>Server</vuz:MachineRole>"
        "<vuz:Directory>../../etc</vuz:Directory><vuz:Name>/passwd</vuz:Name>"
        "<vuz:ReceiveToken>12abc</vuz:ReceiveToken></vuz:CaptureDeviceCommand>"));
    EXPECT_EQ(read.m_iDeviceID, -3);
    EXPECT_EQ(read.m_wsMonitorsChain, L"x,,-1");
    EXPECT_EQ(read.m_wsDirectory, L"../../etc");
    EXPECT_EQ(read.m_wsName, L"/passwd");
    // The number is taken from the leading digits of "12abc", and the rest is dropped without an
    // error.
    EXPECT_EQ(read.m_iReceiveToken, 12);
    // The first entry is "x", which is no number, and the answer is 0. An empty chain gives 0 as
    // well, so this result does not tell the two apart.
    EXPECT_EQ(read.GetFirstMonitorInChain(), 0);
}

// ---- Questions the hub asks ----

TEST(CaptureDeviceCommand, NamesAreUniqueAndReadBack)
{
    // Gathers the names to prove them unique. Two types sharing a name would leave fewer than 109
    // entries, and a reader could not tell those types apart.
    std::set<std::wstring> names;
    for (int type = 1; type <= 109; ++type)
    {
        SCDC command;
        command.m_ectType = static_cast<SCDC::ECommandType>(type);
        const wchar_t* name = command.GetCommandName();
        // Has to stop the test on failure, since the next line builds a string from the pointer,
        // which must not be null.
        ASSERT_NE(name, nullptr) << type;
        names.insert(name);
        // Set again for each type, so a lookup that leaves its output untouched cannot pass with
        // the result of the round before.
        SCDC::ECommandType back = SCDC::CT_UNDEFINED;
        EXPECT_TRUE(GetEnumFromString(g_CommandStringEnumerations, name, back));
        EXPECT_EQ(back, type);
    }
    EXPECT_EQ(names.size(), 109u);
    SCDC none;
    EXPECT_EQ(none.GetCommandName(), nullptr);
    // Types outside the table give a null pointer and not an empty string. Callers have to test
    // for it before using the name as text.
    none.m_ectType = static_cast<SCDC::ECommandType>(110);
    EXPECT_EQ(none.GetCommandName(), nullptr);
}

TEST(CaptureDeviceCommand, RequiredAccessLevels)
{
    struct SLevel
    {
        EDeviceAccessLevel m_edalLevel;
        std::vector<int> m_viTypes;
    };
    // The administrative list doubles as the fallback: a type without a row in the requirement
    // table needs the highest level, so forgetting a row for a new command makes it stricter and
    // not more open. Types 0, 110, -1 and INT_MAX show this for numbers that are no command.
    const SLevel levels[] = {
        {EDAL_LEVEL_SEARCHABLE, {97}},
        {EDAL_LEVEL_AWARE, {53}},
        {EDAL_LEVEL_PASSIVE, {1, 2, 19, 20, 35, 36, 37, 38, 39, 40, 41, 42, 43, 46, 59, 72, 93, 96, 99, 103}},
        {EDAL_LEVEL_ACTIVE, {12, 13, 14, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 44, 45, 55, 56,
                             57, 61, 62, 69, 70, 71, 73, 79, 83, 84, 88, 89, 90, 92, 98, 100, 101, 102, 105, 107,
                             108, 109}},
        {EDAL_LEVEL_ADVANCED, {3, 4, 5, 8, 9, 10, 11, 106}},
        {EDAL_LEVEL_ADMINISTRATIVE, {6,  7,  15, 16, 17, 18, 47, 48, 49, 50, 51, 52, 54, 60, 63, 64, 65, 66,
                                     67, 68, 74, 75, 76, 77, 78, 80, 81, 82, 85, 86, 87, 91, 94, 95, 104,
                                     // without a requirement: "Send Media Headers" and unknown types
                                     58, 0, 110, -1, INT_MAX}},
    };
    std::set<int> seen;
    for (const SLevel& level : levels)
    {
        for (int type : level.m_viTypes)
        {
            // The second member of the result is false when the number was already in the set, so
            // a type listed under two levels is reported here.
            EXPECT_TRUE(seen.insert(type).second) << type;
            SCDC command;
            command.m_ectType = static_cast<SCDC::ECommandType>(type);
            EXPECT_EQ(SCDC::GetRequiredAccessLevelForCommand(command.m_ectType), level.m_edalLevel) << type;
            // Asks the same question through the member function, which has to agree with the
            // static one for the record's own type.
            EXPECT_EQ(command.GetRequiredAccessLevelForCommand(), level.m_edalLevel) << type;
        }
    }
    // Completes the duplicate check above: with no type listed twice and none missing, the lists
    // are a full partition of 1 to 109. A new type fails here once the upper bound is raised,
    // until it is given a level.
    for (int type = 1; type <= 109; ++type)
        EXPECT_EQ(seen.count(type), 1u) << type;
    // Makes sure that "Send Media Headers" gets its level through the fallback and not through a
    // row that happens to name the same level.
    for (const SCommandAccessLevelRequirement& row : g_CommandAccessLevelRequirements)
        EXPECT_NE(row.m_ectType, SCDC::CT_SEND_MEDIA_HEADERS);
}

TEST(CaptureDeviceCommand, RequiredFeatures)
{
    // Types whose feature does not depend on the channel.
    struct SFeature
    {
        EDeviceFeature m_edfFeature;
        std::vector<int> m_viTypes;
    };
    // Numbers without a known command give EDF_UNDEFINED here, while the access level test gives
    // them the highest level. The command types that depend on the channel are missing from these
    // lists and are tested further down.
    const SFeature features[] = {
        {EDF_UNDEFINED, {48, 53, 91, 94, 95, 97, 98, 0, 110, -1}},
        {EDF_NAMING, {6, 7, 15, 16, 25, 31}},
        {EDF_SET_PORT_VALUES, {12, 83, 84}},
        {EDF_MODIFY_RECORDINGS, {14, 44, 45, 57}},
        {EDF_RESET_DEVICE, {17}},
        {EDF_ENABLING, {18}},
        {EDF_MOVE_CAMERA, {21, 23, 30, 34}},
        {EDF_SAVE_CAMERA_LOCATION, {22}},
        {EDF_ZOOM_CAMERA, {24, 27, 28}},
        {EDF_RESET_CAMERA_LOCATIONS, {26, 29, 32, 33}},
        {EDF_PLAYBACK, {35, 36, 37, 38, 39, 40, 41, 42, 43, 59, 72, 93, 96, 99, 101, 103}},
        {EDF_SET_SMS_PARAMETERS, {49, 50, 51, 52, 61, 63, 64, 65, 66, 67, 68, 73, 74, 79}},
        {EDF_ADD_EVENTS, {62, 69}},
        {EDF_SET_VIDEO_PARAMETERS, {70, 88, 89, 90, 102}},
        {EDF_SET_MISC_PARAMETERS,
         {47, 54, 55, 56, 60, 75, 76, 77, 78, 80, 81, 82, 85, 86, 87, 92, 104, 105, 107, 108, 109}},
    };
    for (const SFeature& feature : features)
    {
        for (int type : feature.m_viTypes)
        {
            // The same answer for no media type, video and audio shows that the channel plays no
            // part for these commands.
            for (ESourceChannelType media : {SCT_UNDEFINED, SCT_VIDEO_STREAM, SCT_AUDIO_STREAM})
            {
                SCDC command;
                command.m_ectType = static_cast<SCDC::ECommandType>(type);
                command.m_sctMediaType = media;
                EXPECT_EQ(command.GetRequiredFeature(), feature.m_edfFeature) << type << " " << media;
            }
        }
    }

    // By media type 0 to 15.
    const EDeviceFeature A = EDF_SET_MISC_PARAMETERS;
    // Indexed by the number of the media type, for the commands that start or stop a stream and
    // their relatives. Several media types share one feature, such as 2, 9, 12 and 13 for hearing
    // audio, and the rest fall back to the miscellaneous one.
    const EDeviceFeature streaming[16] = {A,
                                          EDF_WATCH_VIDEO,
                                          EDF_HEAR_AUDIO,
                                          A,
                                          A,
                                          A,
                                          EDF_BROADCAST_VIDEO,
                                          EDF_BROADCAST_AUDIO,
                                          A,
                                          EDF_HEAR_AUDIO,
                                          EDF_WATCH_VIDEO,
                                          A,
                                          EDF_HEAR_AUDIO,
                                          EDF_HEAR_AUDIO,
                                          A,
                                          A};
    // For commands that change a channel's settings. Just 1 and 6 count as video and 2 and 7 as
    // audio, so media type 10, which needs the watch feature for streaming, needs the
    // miscellaneous one here.
    const EDeviceFeature settings[16] = {A, EDF_SET_VIDEO_PARAMETERS, EDF_SET_AUDIO_PARAMETERS, A, A, A,
                                         EDF_SET_VIDEO_PARAMETERS, EDF_SET_AUDIO_PARAMETERS, A, A, A, A, A, A, A, A};
    for (int media = 0; media < 16; ++media)
    {
        SCDC command;
        command.m_sctMediaType = static_cast<ESourceChannelType>(media);
        for (int type : {1, 2, 46, 58})
        {
            command.m_ectType = static_cast<SCDC::ECommandType>(type);
            EXPECT_EQ(command.GetRequiredFeature(), streaming[media]) << type << " " << media;
        }
        for (int type : {3, 4, 5, 8, 9, 10, 11, 71, 100, 106})
        {
            command.m_ectType = static_cast<SCDC::ECommandType>(type);
            EXPECT_EQ(command.GetRequiredFeature(), settings[media]) << type << " " << media;
        }
        for (int type : {19, 20})
        {
            command.m_ectType = static_cast<SCDC::ECommandType>(type);
            // Narrower than the settings table: types 6 and 7 have no reset feature of their own
            // and get the miscellaneous one, although their settings count as video and audio.
            EDeviceFeature expected = media == 1 ? EDF_RESET_VIDEO : media == 2 ? EDF_RESET_AUDIO : A;
            EXPECT_EQ(command.GetRequiredFeature(), expected) << type << " " << media;
        }
    }

    SCDC recording;
    recording.m_ectType = SCDC::CT_START_RECORDING;
    // With no channel chosen there is nothing to record, and no feature is asked for.
    EXPECT_EQ(recording.GetRequiredFeature(), EDF_UNDEFINED);
    recording.m_iAudioChannel = 2;
    EXPECT_EQ(recording.GetRequiredFeature(), EDF_RECORD_AUDIO);
    // Channel 0 is a real channel, so this assignment is enough to select video; the "no channel"
    // default must be something other than 0. The audio channel is still set to 2, which shows
    // that video decides when both are present.
    recording.m_iVideoChannel = 0;
    EXPECT_EQ(recording.GetRequiredFeature(), EDF_RECORD_VIDEO);
}

TEST(CaptureDeviceCommand, AcknowledgementStorageAndMachineRoles)
{
    // Runs from 0 to 110, so the undefined type and an unknown one are included: both require an
    // acknowledgement, and type 59 is the single exception in the range.
    for (int type = 0; type <= 110; ++type)
        EXPECT_EQ(SCDC::IsAckRequiredForCommand(static_cast<SCDC::ECommandType>(type)), type != 59) << type;

    SCDC command;
    // The answer depends on the role and the command together. The server role stays set while the
    // type changes, and start and stop of a recording still say no; then the type stays and the
    // role changes, which turns the yes for deleting into a no.
    command.m_emrMachineRole = SCDC::MR_SERVER;
    command.m_ectType = SCDC::CT_START_RECORDING;
    EXPECT_FALSE(command.IsServerIndexed());
    command.m_ectType = SCDC::CT_STOP_RECORDING;
    EXPECT_FALSE(command.IsServerIndexed());
    command.m_ectType = SCDC::CT_DELETE_RECORDING;
    EXPECT_TRUE(command.IsServerIndexed());
    command.m_emrMachineRole = SCDC::MR_DEVICE;
    EXPECT_FALSE(command.IsServerIndexed());

    struct SPair
    {
        EStorageHostType m_eshtHost;
        SCDC::EMachineRole m_emrRole;
    };
    // The two enumerations use different words for the same place: a node corresponds to the
    // server role and a monitor to the local one. Each pair is tested in both directions.
    const SPair pairs[] = {{ESHT_UNDEFINED, SCDC::MR_NONE},
                           {ESHT_DEVICE, SCDC::MR_DEVICE},
                           {ESHT_NODE, SCDC::MR_SERVER},
                           {ESHT_MONITOR, SCDC::MR_LOCAL}};
    for (const SPair& pair : pairs)
    {
        // Puts a known role in place before each conversion, so the first row proves that an
        // undefined host clears an existing role.
        command.m_emrMachineRole = SCDC::MR_LOCAL;
        command.SetMachineRoleByStorageHostType(pair.m_eshtHost);
        EXPECT_EQ(command.m_emrMachineRole, pair.m_emrRole);
        EXPECT_EQ(command.GetStorageHostTypeByMachineRole(), pair.m_eshtHost);
    }
    // The role is MR_LOCAL from the last pair, so this shows that an unknown host type resets the
    // role and does not leave the old one standing.
    command.SetMachineRoleByStorageHostType(static_cast<EStorageHostType>(9));
    EXPECT_EQ(command.m_emrMachineRole, SCDC::MR_NONE);
}

TEST(CaptureDeviceCommand, MonitorsChain)
{
    // Monitors are put in front, so the newest comes first: adding 3 and then 7 gives "7,3". The
    // comma is added only when something is already there. Reading back the first entry of
    // "12,4,9" gives 12, so the number is taken up to the comma and not as a single digit.
    SCDC command;
    EXPECT_EQ(command.GetFirstMonitorInChain(), 0);
    command.AddMonitorToChainStart(3);
    command.AddMonitorToChainStart(7);
    EXPECT_EQ(command.m_wsMonitorsChain, L"7,3");
    command.m_wsMonitorsChain = L"4,9";
    command.AddMonitorToChainStart(12);
    EXPECT_EQ(command.m_wsMonitorsChain, L"12,4,9");
    EXPECT_EQ(command.GetFirstMonitorInChain(), 12);
}

TEST(CaptureDeviceCommand, MessageTypeAndExtraData)
{
    SCDC command;
    EXPECT_EQ(command.GetXMLMessageType(), 1);
    void** data = nullptr;
    EXPECT_EQ(command.GetExtraBinaryData(&data), 0);
    // The function hands out the address of the member and not its value, which lets the caller
    // attach data through it. This has to be an ASSERT, because the pointer is written through
    // below. The address is given even though the size is still 0.
    ASSERT_EQ(data, &command.m_pExtraData);
    int bytes = 0;
    // The size and the pointer are set independently, and the record does not derive one from the
    // other. Whoever attaches data has to keep them in step, as here with 4 for the one int.
    command.m_iExtraDataSize = 4;
    *data = &bytes;
    EXPECT_EQ(command.m_pExtraData, &bytes);
    EXPECT_EQ(command.GetExtraBinaryData(&data), 4);

    // Copies share the data; none of them frees it.
    SCDC copy = command;
    // The data is a local variable, so a record that freed its pointer on destruction would break
    // the test when the two records go out of scope. The owner of the data has to keep it alive
    // for as long as a copy may use it.
    EXPECT_EQ(copy.m_pExtraData, &bytes);
}
} // namespace

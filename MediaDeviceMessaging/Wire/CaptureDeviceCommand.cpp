/*
 * Holds one command for a capture device, turns it into XML and back, and tells which access level
 * and feature it requires. The command type steers this: it picks the type text, the list of
 * fields that travel, the access level and the feature. Reading and writing share SyncXML, which
 * binds the common attributes first and then the fields in the type's row. Several members serve
 * more than one command type, so what they mean depends on the type. One table maps storage hosts
 * to machine roles and back, and the monitor chain is kept as text, newest first.
 */
#include "Wire/CaptureDeviceCommand.h"

#include "Data/EasyXML.h"
#include "Data/XMLFieldBinding.h"
#include "Runtime/TextConversions.h"

typedef SCaptureDeviceCommand SCDC;

// SyncXML writes and reads the command type through these texts, and GetCommandName searches the
// same table, so changing a text changes the XML as well as the name. Spelling and case belong to
// the format, even where they differ in style, as in "Go to preset number" and "Move Camera To
// Location". CT_UNDEFINED has no row, and ToXML leaves such a command out. A new type needs a row
// here and a larger array size, and usually a row in the access level and field tables too.
const SCaptureDeviceCommandStringEnumeration g_CommandStringEnumerations[109] = {
    {SCaptureDeviceCommand::CT_START_STREAMING, L"Start Streaming"},
    {SCaptureDeviceCommand::CT_STOP_STREAMING, L"Stop Streaming"},
    {SCaptureDeviceCommand::CT_SET_BIT_RATE, L"Set Bit Rate"},
    {SCaptureDeviceCommand::CT_SET_FRAME_RATE, L"Set Frame Rate"},
    {SCaptureDeviceCommand::CT_SET_IMAGE_SIZE, L"Set Image Size"},
    {SCaptureDeviceCommand::CT_SET_CHANNEL_NAME, L"Set Channel Name"},
    {SCaptureDeviceCommand::CT_SET_DEVICE_NAME, L"Set Device Name"},
    {SCaptureDeviceCommand::CT_SET_INTERLACE, L"Set Interlace"},
    {SCaptureDeviceCommand::CT_SET_SAMPLE_RATE, L"Set Sample Rate"},
    {SCaptureDeviceCommand::CT_SET_NUMBER_OF_CHANNELS, L"Set Number of Channels"},
    {SCaptureDeviceCommand::CT_SET_CHANNEL_ATTRIBUTES, L"Set Channel Attributes"},
    {SCaptureDeviceCommand::CT_SET_PORT_VALUE, L"Set Port Value"},
    {SCaptureDeviceCommand::CT_START_RECORDING, L"Start Recording"},
    {SCaptureDeviceCommand::CT_STOP_RECORDING, L"Stop Recording"},
    {SCaptureDeviceCommand::CT_SET_OUTPUT_PORT_NAME, L"Set Output Port Name"},
    {SCaptureDeviceCommand::CT_SET_INPUT_PORT_NAME, L"Set Input Port Name"},
    {SCaptureDeviceCommand::CT_RESTART_MACHINE, L"Restart Machine"},
    {SCaptureDeviceCommand::CT_ENABLE_CHANNEL, L"Enable Channel"},
    {SCaptureDeviceCommand::CT_RESTART_CHANNEL, L"Restart Channel"},
    {SCaptureDeviceCommand::CT_REFRESH_ENCODER, L"Refresh Encoder"},
    {SCaptureDeviceCommand::CT_MOVE_CAMERA, L"Move Camera"},
    {SCaptureDeviceCommand::CT_SAVE_CAMERA_LOCATION, L"Save Camera Location"},
    {SCaptureDeviceCommand::CT_MOVE_CAMERA_TO_LOCATION, L"Move Camera To Location"},
    {SCaptureDeviceCommand::CT_ZOOM_CAMERA, L"Zoom Camera"},
    {SCaptureDeviceCommand::CT_SET_CAMERA_LOCATION_NAME, L"Set Camera Location Name"},
    {SCaptureDeviceCommand::CT_EMPTY_LOCATIONS_LIST, L"Empty Locations List"},
    {SCaptureDeviceCommand::CT_FOCUS, L"Focus"},
    {SCaptureDeviceCommand::CT_SET_IRIS, L"Set Iris"},
    {SCaptureDeviceCommand::CT_DISPLAY_CAMERA_MENU, L"Display Camera Menu"},
    {SCaptureDeviceCommand::CT_GO_TO_PRESET_NUMBER, L"Go to preset number"},
    {SCaptureDeviceCommand::CT_SET_CAMERA_PRESET_NAME, L"Set camera preset name"},
    {SCaptureDeviceCommand::CT_REMOVE_CAMERA_PRESET, L"Remove camera preset"},
    {SCaptureDeviceCommand::CT_EMPTY_CAMERA_PRESETS_LIST, L"Empty camera presets list"},
    {SCaptureDeviceCommand::CT_SET_DEFAULT_CAMERA_LOCATION, L"Set default camera location"},
    {SCaptureDeviceCommand::CT_GET_RECORDINGS_LIST, L"Get Recordings List"},
    {SCaptureDeviceCommand::CT_INITIALIZE_PLAYBACK, L"Initialize Playback"},
    {SCaptureDeviceCommand::CT_CLOSE_PLAYBACK, L"Close Playback"},
    {SCaptureDeviceCommand::CT_START_PLAYBACK, L"Start Playback"},
    {SCaptureDeviceCommand::CT_STOP_PLAYBACK, L"Stop Playback"},
    {SCaptureDeviceCommand::CT_SET_PLAYBACK_POSITION, L"Set Playback Position"},
    {SCaptureDeviceCommand::CT_PAUSE_PLAYBACK, L"Pause Playback"},
    {SCaptureDeviceCommand::CT_PLAYBACK_SET_ALIVE, L"Playback Set Alive"},
    {SCaptureDeviceCommand::CT_SET_PLAYBACK_FRAME_RATE, L"Set Playback Frame Rate"},
    {SCaptureDeviceCommand::CT_RENAME_RECORDING, L"Rename Recording"},
    {SCaptureDeviceCommand::CT_DELETE_RECORDING, L"Delete Recording"},
    {SCaptureDeviceCommand::CT_START_STREAMING_MULTIPLE_CHANNELS, L"Start Streaming Multiple Channels"},
    {SCaptureDeviceCommand::CT_SET_MAXIMAL_PACKET_DATA_SIZE, L"Set Maximal Packet Data Size"},
    {SCaptureDeviceCommand::CT_RESTART_CONTROLLER, L"Restart Controller"},
    {SCaptureDeviceCommand::CT_SET_PHONE_TEXT_MESSAGE, L"Set Phone Text Message"},
    {SCaptureDeviceCommand::CT_SET_TARGET_PHONE_ENTRY, L"Set Target Phone Entry"},
    {SCaptureDeviceCommand::CT_REMOVE_TARGET_PHONE_ENTRY, L"Remove Target Phone Entry"},
    {SCaptureDeviceCommand::CT_ENABLE_SENDING_PHONE_TEXT_MESSAGES, L"Enable Sending Phone Text Messages"},
    {SCaptureDeviceCommand::CT_GET_ACCESS_LEVEL, L"Get Access Level"},
    {SCaptureDeviceCommand::CT_SET_TIME, L"Set Time"},
    {SCaptureDeviceCommand::CT_ATTACH_AUDIO_CHANNEL_TO_VIDEO, L"Attach Audio Channel To Video"},
    {SCaptureDeviceCommand::CT_SET_DEFAULT_CHANNEL_INDEX, L"Set Default Channel Index"},
    {SCaptureDeviceCommand::CT_DELETE_DIRECTORY, L"Delete Directory"},
    {SCaptureDeviceCommand::CT_SEND_MEDIA_HEADERS, L"Send Media Headers"},
    {SCaptureDeviceCommand::CT_REQUEST_FILE_CONTENT, L"Request File Content"},
    {SCaptureDeviceCommand::CT_REQUEST_DIAGNOSTIC_INFORMATION, L"Request Diagnostic Information"},
    {SCaptureDeviceCommand::CT_SEND_SMS, L"Send SMS"},
    {SCaptureDeviceCommand::CT_ADD_USER_EVENT, L"Add User Event"},
    {SCaptureDeviceCommand::CT_SEND_SMS_ON_CONTACT_ALARM, L"Send SMS On Contact Alarm"},
    {SCaptureDeviceCommand::CT_SEND_SMS_ON_MOTION_DETECTION, L"Send SMS On Motion Detection"},
    {SCaptureDeviceCommand::CT_SEND_SMS_ON_LOCATION_EVENT, L"Send SMS On Location Event"},
    {SCaptureDeviceCommand::CT_SEND_SMS_ON_LOW_BATTERY_EVENT, L"Send SMS On Low Battery Event"},
    {SCaptureDeviceCommand::CT_SEND_SMS_ON_TEMPERATURE_EVENT, L"Send SMS On Temperature Event"},
    {SCaptureDeviceCommand::CT_SEND_SMS_ON_STORAGE_EVENT, L"Send SMS On Storage Event"},
    {SCaptureDeviceCommand::CT_SET_DISTANCE_TRIGGER, L"Set Distance Trigger"},
    {SCaptureDeviceCommand::CT_SET_VMD_RECTANGLE, L"Set VMD Rectangle"},
    {SCaptureDeviceCommand::CT_SET_CHANNEL_CONTROL_VALUE, L"Set Channel Control Value"},
    {SCaptureDeviceCommand::CT_SET_PLAYBACK_SPEED, L"Set Playback Speed"},
    {SCaptureDeviceCommand::CT_SEND_IMAGE_SMS, L"Send Image SMS"},
    {SCaptureDeviceCommand::CT_SET_MINIMAL_TIME_BETWEEN_MESSAGES, L"Set minimal time between messages"},
    {SCaptureDeviceCommand::CT_WEB_SERVICE_GET, L"Web Service Get"},
    {SCaptureDeviceCommand::CT_WEB_SERVICE_POST, L"Web Service Post"},
    {SCaptureDeviceCommand::CT_WEB_SERVICE_CONTINUE, L"Web Service Continue"},
    {SCaptureDeviceCommand::CT_SET_RESTART_PERIOD, L"Set Restart Period"},
    {SCaptureDeviceCommand::CT_TEXT_MESSAGE, L"Text Message"},
    {SCaptureDeviceCommand::CT_SET_MEDIA_OUTPUT_STREAM, L"Set Media Output Stream"},
    {SCaptureDeviceCommand::CT_DELETE_MEDIA_OUTPUT_STREAM, L"Delete Media Output Stream"},
    {SCaptureDeviceCommand::CT_DELETE_ALL_MEDIA_OUTPUT_STREAMS, L"Delete all media output streams"},
    {SCaptureDeviceCommand::CT_SET_DYNAMIC_PORT_VALUE, L"Set Dynamic Port Value"},
    {SCaptureDeviceCommand::CT_SET_VMD_OUTPUT_PORT, L"Set VMD Output Port"},
    {SCaptureDeviceCommand::CT_SLEEP_MINUTES, L"Sleep Minutes"},
    {SCaptureDeviceCommand::CT_SLEEP_UNTIL, L"Sleep Until"},
    {SCaptureDeviceCommand::CT_SLEEP_INDEFINITELY, L"Sleep Indefinitely"},
    {SCaptureDeviceCommand::CT_SET_VMD_SPACIAL_THRESHOLD, L"Set VMD Spacial Threshold"},
    {SCaptureDeviceCommand::CT_SET_VMD_LIGHT_THRESHOLD, L"Set VMD Light Threshold"},
    {SCaptureDeviceCommand::CT_ENABLE_VMD, L"Enable VMD"},
    {SCaptureDeviceCommand::CT_SET_CAMERA_POWER_OUTPUT_PORT, L"Set Camera Power Output Port"},
    {SCaptureDeviceCommand::CT_SET_MINIMAL_PARTIAL_BATTERY_POWER, L"Set Minimal Partial Battery Power"},
    {SCaptureDeviceCommand::CT_PLAYBACK_NEXT_MEDIA_FILE, L"Playback Next Media File"},
    {SCaptureDeviceCommand::CT_SET_MINIMUM_TEMPERATURE, L"Set Minimum Temperature"},
    {SCaptureDeviceCommand::CT_SET_MAXIMUM_TEMPERATURE, L"Set Maximum Temperature"},
    {SCaptureDeviceCommand::CT_SET_PLAYBACK_TIME, L"Set Playback Time"},
    {SCaptureDeviceCommand::CT_ALLOW_USER_DEVICE_ACCESS, L"Allow User Device Access"},
    {SCaptureDeviceCommand::CT_CALL_REQUEST, L"Call Request"},
    {SCaptureDeviceCommand::CT_RESEND_PLAYBACK_PACKET, L"Resend playback packet"},
    {SCaptureDeviceCommand::CT_SET_ENCODER_CONTROL_VALUE, L"Set Encoder Control Value"},
    {SCaptureDeviceCommand::CT_CLONE_MEDIA_SECTION, L"Clone media section"},
    {SCaptureDeviceCommand::CT_SET_VIDEO_FRAME_ROTATION, L"Set video frame rotation"},
    {SCaptureDeviceCommand::CT_INITIALIZE_ABSTRACT_PLAYBACK, L"Initialize Abstract Playback"},
    {SCaptureDeviceCommand::CT_SET_TIMEZONE, L"Set Timezone"},
    {SCaptureDeviceCommand::CT_SET_GEOFENCES, L"Set Geo-fences"},
    {SCaptureDeviceCommand::CT_SET_BAUD_RATE, L"Set baud rate"},
    {SCaptureDeviceCommand::CT_CONNECT, L"Connect"},
    {SCaptureDeviceCommand::CT_DISCONNECT, L"Disconnect"},
    {SCaptureDeviceCommand::CT_SEND, L"Send"},
};

// MR_NONE, the role a new command starts with, has no text here. CF_MACHINE_ROLE takes this table
// as a template argument, so the member and its texts are tied together at compile time.
const SMachineRoleStringEnumeration g_TargetLocationStringEnumerations[3] = {
    {SCDC::MR_LOCAL, L"Local"},
    {SCDC::MR_SERVER, L"Server"},
    {SCDC::MR_DEVICE, L"Device"},
};

// ZD_NONE, the start value, has no row, whereas the undefined states of focus and iris below have
// one.
const SZoomDirectionStringEnumeration g_ZoomDirectionStringEnumerations[2] = {
    {SCDC::ZD_IN, L"In"},
    {SCDC::ZD_OUT, L"Out"},
};

// FD_UNDEFINED is the start value and has its own text, so a focus command whose direction was
// never set still has a name to travel under.
const SFocusDirStringEnumeration g_FocusDirStringEnumerations[4] = {
    {SCDC::FD_UNDEFINED, L"Undefined"},
    {SCDC::FD_NEAR, L"Near"},
    {SCDC::FD_FAR, L"Far"},
    {SCDC::FD_AUTOMATIC, L"Automatic"},
};

// Iris, focus and zoom directions share one XML element name. Which of the three tables applies
// follows from the field list of the command type.
const SIrisDirStringEnumeration g_IrisDirStringEnumerations[4] = {
    {SCDC::ID_UNDEFINED, L"Undefined"},
    {SCDC::ID_OPEN, L"Open"},
    {SCDC::ID_CLOSE, L"Close"},
    {SCDC::ID_AUTOMATIC, L"Automatic"},
};

// PT_UNDEFINED can be named in XML, but a new command starts with PT_MEDIA. Commands whose list
// has no playback type therefore keep PT_MEDIA unless it is set in code.
const SPlaybackTypeStringEnumeration g_PlaybackTypeStringEnumerations[3] = {
    {SCDC::PT_UNDEFINED, L"Undefined"},
    {SCDC::PT_MEDIA, L"Media"},
    {SCDC::PT_LOCATION, L"Location"},
};

// Searched from host type to role and from role to host type. As each host type and each role
// stands in one row, the two lookups undo each other: ESHT_NODE gives MR_SERVER, and MR_SERVER
// gives ESHT_NODE again. A second row for one role would break that, since the first match wins.
const SStorageMachineRole g_StorageMachineRoles[3] = {
    {ESHT_DEVICE, SCDC::MR_DEVICE},
    {ESHT_MONITOR, SCDC::MR_LOCAL},
    {ESHT_NODE, SCDC::MR_SERVER},
};

// GetRequiredAccessLevelForCommand takes the first row that matches, and a type without a row,
// such as CT_SEND_MEDIA_HEADERS, gets EDAL_LEVEL_ADMINISTRATIVE. That is why this table is one row
// shorter than the table of texts. The level is separate from the feature that GetRequiredFeature
// gives: two commands with the same feature can ask for different levels, as renaming a channel
// and naming a camera preset do.
const SCommandAccessLevelRequirement g_CommandAccessLevelRequirements[108] = {
    {SCDC::CT_START_STREAMING, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_STOP_STREAMING, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_SET_BIT_RATE, EDAL_LEVEL_ADVANCED},
    {SCDC::CT_SET_FRAME_RATE, EDAL_LEVEL_ADVANCED},
    {SCDC::CT_SET_IMAGE_SIZE, EDAL_LEVEL_ADVANCED},
    {SCDC::CT_SET_CHANNEL_NAME, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_DEVICE_NAME, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_INTERLACE, EDAL_LEVEL_ADVANCED},
    {SCDC::CT_SET_SAMPLE_RATE, EDAL_LEVEL_ADVANCED},
    {SCDC::CT_SET_NUMBER_OF_CHANNELS, EDAL_LEVEL_ADVANCED},
    {SCDC::CT_SET_CHANNEL_ATTRIBUTES, EDAL_LEVEL_ADVANCED},
    {SCDC::CT_SET_PORT_VALUE, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_START_RECORDING, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_STOP_RECORDING, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_OUTPUT_PORT_NAME, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_INPUT_PORT_NAME, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_RESTART_MACHINE, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_ENABLE_CHANNEL, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_RESTART_CHANNEL, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_REFRESH_ENCODER, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_MOVE_CAMERA, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SAVE_CAMERA_LOCATION, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_MOVE_CAMERA_TO_LOCATION, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_ZOOM_CAMERA, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_CAMERA_LOCATION_NAME, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_EMPTY_LOCATIONS_LIST, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_FOCUS, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_IRIS, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_DISPLAY_CAMERA_MENU, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_GO_TO_PRESET_NUMBER, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_CAMERA_PRESET_NAME, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_REMOVE_CAMERA_PRESET, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_EMPTY_CAMERA_PRESETS_LIST, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_DEFAULT_CAMERA_LOCATION, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_GET_RECORDINGS_LIST, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_INITIALIZE_PLAYBACK, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_CLOSE_PLAYBACK, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_START_PLAYBACK, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_STOP_PLAYBACK, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_SET_PLAYBACK_POSITION, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_PAUSE_PLAYBACK, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_PLAYBACK_SET_ALIVE, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_SET_PLAYBACK_FRAME_RATE, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_RENAME_RECORDING, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_DELETE_RECORDING, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_START_STREAMING_MULTIPLE_CHANNELS, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_SET_MAXIMAL_PACKET_DATA_SIZE, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_RESTART_CONTROLLER, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_PHONE_TEXT_MESSAGE, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_TARGET_PHONE_ENTRY, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_REMOVE_TARGET_PHONE_ENTRY, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_ENABLE_SENDING_PHONE_TEXT_MESSAGES, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_GET_ACCESS_LEVEL, EDAL_LEVEL_AWARE},
    {SCDC::CT_SET_TIME, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_ATTACH_AUDIO_CHANNEL_TO_VIDEO, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_DEFAULT_CHANNEL_INDEX, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_DELETE_DIRECTORY, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_REQUEST_FILE_CONTENT, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_REQUEST_DIAGNOSTIC_INFORMATION, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SEND_SMS, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_ADD_USER_EVENT, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SEND_SMS_ON_CONTACT_ALARM, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SEND_SMS_ON_MOTION_DETECTION, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SEND_SMS_ON_LOCATION_EVENT, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SEND_SMS_ON_LOW_BATTERY_EVENT, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SEND_SMS_ON_TEMPERATURE_EVENT, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SEND_SMS_ON_STORAGE_EVENT, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_DISTANCE_TRIGGER, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_VMD_RECTANGLE, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_CHANNEL_CONTROL_VALUE, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_PLAYBACK_SPEED, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_SEND_IMAGE_SMS, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_MINIMAL_TIME_BETWEEN_MESSAGES, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_WEB_SERVICE_GET, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_WEB_SERVICE_POST, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_WEB_SERVICE_CONTINUE, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_RESTART_PERIOD, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_TEXT_MESSAGE, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_MEDIA_OUTPUT_STREAM, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_DELETE_MEDIA_OUTPUT_STREAM, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_DELETE_ALL_MEDIA_OUTPUT_STREAMS, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_DYNAMIC_PORT_VALUE, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_VMD_OUTPUT_PORT, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SLEEP_MINUTES, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SLEEP_UNTIL, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SLEEP_INDEFINITELY, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_VMD_SPACIAL_THRESHOLD, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_VMD_LIGHT_THRESHOLD, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_ENABLE_VMD, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_CAMERA_POWER_OUTPUT_PORT, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_MINIMAL_PARTIAL_BATTERY_POWER, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_PLAYBACK_NEXT_MEDIA_FILE, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_SET_MINIMUM_TEMPERATURE, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_MAXIMUM_TEMPERATURE, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_PLAYBACK_TIME, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_ALLOW_USER_DEVICE_ACCESS, EDAL_LEVEL_SEARCHABLE},
    {SCDC::CT_CALL_REQUEST, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_RESEND_PLAYBACK_PACKET, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_SET_ENCODER_CONTROL_VALUE, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_CLONE_MEDIA_SECTION, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_VIDEO_FRAME_ROTATION, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK, EDAL_LEVEL_PASSIVE},
    {SCDC::CT_SET_TIMEZONE, EDAL_LEVEL_ADMINISTRATIVE},
    {SCDC::CT_SET_GEOFENCES, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SET_BAUD_RATE, EDAL_LEVEL_ADVANCED},
    {SCDC::CT_CONNECT, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_DISCONNECT, EDAL_LEVEL_ACTIVE},
    {SCDC::CT_SEND, EDAL_LEVEL_ACTIVE},
};

namespace
{
// Features of streaming commands by media type 1 to 13 ("Start Streaming" and the like).
const EDeviceFeature s_StreamingFeatures[13] = {
    EDF_WATCH_VIDEO,         EDF_HEAR_AUDIO,          EDF_SET_MISC_PARAMETERS, EDF_SET_MISC_PARAMETERS,
    EDF_SET_MISC_PARAMETERS, EDF_BROADCAST_VIDEO,     EDF_BROADCAST_AUDIO,     EDF_SET_MISC_PARAMETERS,
    EDF_HEAR_AUDIO,          EDF_WATCH_VIDEO,         EDF_SET_MISC_PARAMETERS, EDF_HEAR_AUDIO,
    EDF_HEAR_AUDIO,
};

// Features of channel setting commands by media type 1 to 7.
const EDeviceFeature s_ChannelSettingFeatures[7] = {
    EDF_SET_VIDEO_PARAMETERS, EDF_SET_AUDIO_PARAMETERS, EDF_SET_MISC_PARAMETERS, EDF_SET_MISC_PARAMETERS,
    EDF_SET_MISC_PARAMETERS,  EDF_SET_VIDEO_PARAMETERS, EDF_SET_AUDIO_PARAMETERS,
};

// The XML fields of the commands, one row each, bound after the common attributes in the order
// of the type's list below.
typedef SXMLFieldBinding<SCDC> SField;

// The enum rows name the member and its table of texts as template arguments. In the lists that
// hold it, this row comes first, because BindChannelAttributes depends on the media type being
// known already. GetRequiredFeature uses the same member for streaming and channel setting
// commands.
constexpr SField CF_MEDIA_TYPE = {L"vuz:MediaType", XFF_CHILD,
                                  XMLEnum<&SCDC::m_sctMediaType, g_SourceChannelTypesEnumeration>};
// Starts as EMSD_BROADCAST in a new command, so a sender that means another stream of the channel
// has to set it.
constexpr SField CF_MEDIA_STREAM_DESTINATION = {
    L"vuz:MediaStreamDestination", XFF_CHILD,
    XMLEnum<&SCDC::m_emsdMediaStreamDestination, g_MediaStreamDestinationEnums>};
constexpr SField CF_BITRATE = {L"vuz:Bitrate", XFF_CHILD, XMLValue<&SCDC::m_iBitrate>};
// Shares m_iBitrate with the row above under another element name. Code that handles "Set baud
// rate" has to look in the bitrate member, and no list may hold both rows.
constexpr SField CF_BAUD_RATE = {L"vuz:BaudRate", XFF_CHILD, XMLValue<&SCDC::m_iBitrate>};
constexpr SField CF_FRAME_RATE = {L"vuz:FrameRate", XFF_CHILD, XMLValue<&SCDC::m_iFrameRate>};
constexpr SField CF_WIDTH = {L"vuz:Width", XFF_CHILD, XMLValue<&SCDC::m_iWidth>};
constexpr SField CF_HEIGHT = {L"vuz:Height", XFF_CHILD, XMLValue<&SCDC::m_iHeight>};
constexpr SField CF_NAME = {L"vuz:Name", XFF_CHILD, XMLValue<&SCDC::m_wsName>};
constexpr SField CF_NEW_NAME = {L"vuz:NewName", XFF_CHILD, XMLValue<&SCDC::m_wsNewName>};
constexpr SField CF_DEINTERLACE = {L"vuz:Deinterlace", XFF_CHILD, XMLValue<&SCDC::m_bDeinterlace>};
constexpr SField CF_SAMPLE_RATE = {L"vuz:SampleRate", XFF_CHILD, XMLValue<&SCDC::m_iSampleRate>};
constexpr SField CF_NUMBER_OF_CHANNELS = {L"vuz:NumberOfChannels", XFF_CHILD, XMLValue<&SCDC::m_iNumberOfChannels>};
constexpr SField CF_USE_SINGLE_ENCODER = {L"vuz:UseSingleEncoder", XFF_CHILD, XMLValue<&SCDC::m_bUseSingleEncoder>};
constexpr SField CF_DISPLAY_FRAME_TEXT = {L"vuz:DisplayFrameText", XFF_CHILD, XMLValue<&SCDC::m_bDisplayFrameText>};
constexpr SField CF_WRITE_LOCATION = {L"vuz:WriteLocation", XFF_CHILD, XMLValue<&SCDC::m_bWriteLocation>};
constexpr SField CF_DETECT_MOTION = {L"vuz:DetectMotion", XFF_CHILD, XMLValue<&SCDC::m_bDetectMotion>};
constexpr SField CF_SYNC_FRAMES = {L"vuz:SyncFrames", XFF_CHILD, XMLValue<&SCDC::m_bSyncFrames>};
constexpr SField CF_FILTER_NOISE = {L"vuz:FilterNoise", XFF_CHILD, XMLValue<&SCDC::m_bFilterNoise>};
constexpr SField CF_ENABLE_PARALLEL_IN_OUT = {L"vuz:EnableParallelInOut", XFF_CHILD,
                                              XMLValue<&SCDC::m_bEnableParallelInOut>};
constexpr SField CF_ENABLE = {L"vuz:Enable", XFF_CHILD, XMLValue<&SCDC::m_bEnable>};
constexpr SField CF_INDEX = {L"vuz:Index", XFF_CHILD, XMLValue<&SCDC::m_iIndex>};
// Three rows use the element vuz:Value: this one for a whole number, CF_VALUE_TEXT for text and
// CF_REAL_VALUE for a real number. A list may hold one of them, since two would tie one element to
// two members.
constexpr SField CF_VALUE = {L"vuz:Value", XFF_CHILD, XMLValue<&SCDC::m_iValue>};
constexpr SField CF_VALUE_TEXT = {L"vuz:Value", XFF_CHILD, XMLValue<&SCDC::m_wsValue>};
constexpr SField CF_REAL_VALUE = {L"vuz:Value", XFF_CHILD, XMLValue<&SCDC::m_dRealValue>};
// The restart period, and the minutes in the next row, are kept in m_iValue, the member that
// CF_VALUE also fills. Only the element name tells them apart in XML, and in the object only the
// command type does.
constexpr SField CF_RESTART_PERIOD = {L"vuz:RestartPeriod", XFF_CHILD, XMLValue<&SCDC::m_iValue>};
constexpr SField CF_MINUTES = {L"vuz:Minutes", XFF_CHILD, XMLValue<&SCDC::m_iValue>};
constexpr SField CF_MACHINE_ROLE = {L"vuz:MachineRole", XFF_CHILD,
                                    XMLEnum<&SCDC::m_emrMachineRole, g_TargetLocationStringEnumerations>};
// Both channel numbers start at -1, so 0 is a real channel and a negative number means that none
// was given. GetRequiredFeature relies on this for "Start Recording".
constexpr SField CF_VIDEO_CHANNEL = {L"vuz:VideoChannel", XFF_CHILD, XMLValue<&SCDC::m_iVideoChannel>};
constexpr SField CF_AUDIO_CHANNEL = {L"vuz:AudioChannel", XFF_CHILD, XMLValue<&SCDC::m_iAudioChannel>};
constexpr SField CF_ANGLE = {L"vuz:Angle", XFF_CHILD, XMLValue<&SCDC::m_iAngle>};
// vuz:Speed is a whole number for the camera here and a real number for playback in the next row.
// The list of a command type has to take the row that fits its member.
constexpr SField CF_CAMERA_SPEED = {L"vuz:Speed", XFF_CHILD, XMLValue<&SCDC::m_iCameraSpeed>};
constexpr SField CF_PLAYBACK_SPEED = {L"vuz:Speed", XFF_CHILD, XMLValue<&SCDC::m_dPlaybackSpeed>};
constexpr SField CF_TIME_IN_MILLISECONDS = {L"vuz:TimeInMilliseconds", XFF_CHILD,
                                            XMLValue<&SCDC::m_iTimeInMilliseconds>};
constexpr SField CF_LOCATION_INDEX = {L"vuz:LocationIndex", XFF_CHILD, XMLValue<&SCDC::m_iLocationIndex>};
// Zoom, focus and iris all travel as vuz:Direction, with different members and texts. The text
// "In" has an entry in the zoom table but none in the focus or iris table, so a list with the
// wrong row could not match it.
constexpr SField CF_ZOOM_DIRECTION = {L"vuz:Direction", XFF_CHILD,
                                      XMLEnum<&SCDC::m_ezdZoomDirection, g_ZoomDirectionStringEnumerations>};
constexpr SField CF_FOCUS_DIRECTION = {L"vuz:Direction", XFF_CHILD,
                                       XMLEnum<&SCDC::m_efdFocusDirection, g_FocusDirStringEnumerations>};
constexpr SField CF_IRIS_DIRECTION = {L"vuz:Direction", XFF_CHILD,
                                      XMLEnum<&SCDC::m_eidIrisDirection, g_IrisDirStringEnumerations>};
// vuz:Time is a number here and text in the next row. CF_NUMBER_OF_SECONDS fills m_iTime too, so
// it can stand in a list beside CF_TIME_TEXT, as it does for "Clone media section", but not beside
// this row.
constexpr SField CF_TIME = {L"vuz:Time", XFF_CHILD, XMLValue<&SCDC::m_iTime>};
constexpr SField CF_TIME_TEXT = {L"vuz:Time", XFF_CHILD, XMLValue<&SCDC::m_wsTime>};
constexpr SField CF_NUMBER_OF_SECONDS = {L"vuz:NumberOfSeconds", XFF_CHILD, XMLValue<&SCDC::m_iTime>};
constexpr SField CF_STORAGE_SOURCE = {L"vuz:StorageSource", XFF_CHILD,
                                      XMLEnum<&SCDC::m_eftcStorageSource, g_FileTransferCategoriesEnumeration>};
constexpr SField CF_DIRECTORY = {L"vuz:Directory", XFF_CHILD, XMLValue<&SCDC::m_wsDirectory>};
constexpr SField CF_RECEIVE_TOKEN = {L"vuz:ReceiveToken", XFF_CHILD, XMLValue<&SCDC::m_iReceiveToken>};
constexpr SField CF_PLAYBACK_TYPE = {L"vuz:PlaybackType", XFF_CHILD,
                                     XMLEnum<&SCDC::m_eptPlaybackType, g_PlaybackTypeStringEnumerations>};
constexpr SField CF_POSITION = {L"vuz:Position", XFF_CHILD, XMLValue<&SCDC::m_llPosition>};
constexpr SField CF_SIZE = {L"vuz:Size", XFF_CHILD, XMLValue<&SCDC::m_llSize>};
// The timestamp starts at -1, so 0 can be told from a timestamp that was never set.
constexpr SField CF_TIMESTAMP = {L"vuz:Timestamp", XFF_CHILD, XMLValue<&SCDC::m_llTimestamp>};
constexpr SField CF_SEND_LOCATIONS = {L"vuz:SendLocations", XFF_CHILD, XMLValue<&SCDC::m_bSendLocations>};
// The flag starts as true, so a sender that wants to keep the buffer has to clear it before the
// command is written.
constexpr SField CF_RESET_BUFFER = {L"vuz:ResetBuffer", XFF_CHILD, XMLValue<&SCDC::m_bResetBuffer>};
constexpr SField CF_COMMAND_INDEX = {L"vuz:CommandIndex", XFF_CHILD, XMLValue<&SCDC::m_iCommandIndex>};
// Besides the name of the list, this row gives the name of a single item. Its indices are kept in
// m_viIndices, so m_iIndex plays no part in the command that uses it.
constexpr SField CF_INDICES = {L"vuz:Indices", XFF_LIST, XMLList<&SCDC::m_viIndices, IndexItemSync>, L"vuz:Index"};
constexpr SField CF_TEXT = {L"vuz:Text", XFF_CHILD, XMLValue<&SCDC::m_wsText>};
constexpr SField CF_PHONE_NUMBER = {L"vuz:PhoneNumber", XFF_CHILD, XMLValue<&SCDC::m_wsPhoneNumber>};
constexpr SField CF_SEND_IMAGE = {L"vuz:SendImage", XFF_CHILD, XMLValue<&SCDC::m_bSendImage>};
// The four edges are XML attributes, unlike the child elements around them. They start at -1,
// which leaves 0 free as a real edge.
constexpr SField CF_X_START = {L"vuz:XStart", XFF_ATTRIBUTE, XMLValue<&SCDC::m_iXStart>};
constexpr SField CF_X_END = {L"vuz:XEnd", XFF_ATTRIBUTE, XMLValue<&SCDC::m_iXEnd>};
constexpr SField CF_Y_START = {L"vuz:YStart", XFF_ATTRIBUTE, XMLValue<&SCDC::m_iYStart>};
constexpr SField CF_Y_END = {L"vuz:YEnd", XFF_ATTRIBUTE, XMLValue<&SCDC::m_iYEnd>};
constexpr SField CF_CONTROL = {L"vuz:Control", XFF_CHILD, XMLValue<&SCDC::m_iControl>};
constexpr SField CF_SEND_DATA = {L"vuz:SendData", XFF_CHILD, XMLValue<&SCDC::m_bSendData>};
constexpr SField CF_PUBLISH = {L"vuz:Publish", XFF_CHILD, XMLValue<&SCDC::m_bPublish>};
constexpr SField CF_ADDRESS = {L"vuz:Address", XFF_CHILD, XMLValue<&SCDC::m_wsAddress>};
constexpr SField CF_USER_NAME = {L"vuz:UserName", XFF_CHILD, XMLValue<&SCDC::m_wsUserName>};
constexpr SField CF_PASSWORD = {L"vuz:Password", XFF_CHILD, XMLValue<&SCDC::m_wsPassword>};
constexpr SField CF_TRANSPORT_PROTOCOL = {L"vuz:TransportProtocol", XFF_CHILD,
                                          XMLEnum<&SCDC::m_etlpTransportProtocol, g_TransportLayerProtocolEnums>};
constexpr SField CF_OPERATION_LIMIT = {L"vuz:OperationLimit", XFF_CHILD,
                                       XMLEnum<&SCDC::m_edolOperationLimit, g_DeviceOperationLimits>};
constexpr SField CF_SOURCE_DEVICE_ID = {L"vuz:SourceDeviceID", XFF_CHILD, XMLValue<&SCDC::m_iSourceDeviceID>};
constexpr SField CF_PACKET_NUMBER = {L"vuz:PacketNumber", XFF_CHILD, XMLValue<&SCDC::m_iPacketNumber>};
constexpr SField CF_NUM_PACKETS = {L"vuz:NumPackets", XFF_CHILD, XMLValue<&SCDC::m_iNumPackets>};
constexpr SField CF_DST = {L"vuz:DST", XFF_CHILD, XMLValue<&SCDC::m_bDST>};
// Carries the size of the extra binary data and not the data: no row binds m_pExtraData. The bytes
// have to travel beside the XML, and GetExtraBinaryData gives access to them.
constexpr SField CF_DATA_SIZE = {L"vuz:DataSize", XFF_CHILD, XMLValue<&SCDC::m_iExtraDataSize>};

// The channel settings of "Set Channel Attributes" by media type, and the motion rectangle.
constexpr SField s_VideoAttributes[] = {CF_MEDIA_STREAM_DESTINATION,
                                        CF_USE_SINGLE_ENCODER,
                                        CF_FRAME_RATE,
                                        CF_WIDTH,
                                        CF_HEIGHT,
                                        CF_DEINTERLACE,
                                        CF_DISPLAY_FRAME_TEXT,
                                        CF_WRITE_LOCATION,
                                        CF_DETECT_MOTION,
                                        CF_SYNC_FRAMES};
// The bit rate stands in neither group. CF_BITRATE follows the group in s_SetChannelAttributes, so
// it travels whatever the media type is.
constexpr SField s_AudioAttributes[] = {CF_SAMPLE_RATE, CF_NUMBER_OF_CHANNELS, CF_FILTER_NOISE,
                                        CF_ENABLE_PARALLEL_IN_OUT};
constexpr SField s_Rectangle[] = {CF_X_START, CF_X_END, CF_Y_START, CF_Y_END};

// The video or audio group by the media type as it is now: just read when reading.
void BindChannelAttributes(const SField& /*field*/, SCDC& command, CEasyXMLNode& element, bool bSave)
{
    // A video stream binds the ten video fields and either audio type the four audio fields. Other
    // media types bind no group, so on reading those members keep the values they had.
    if (command.m_sctMediaType == SCT_VIDEO_STREAM)
        SyncXMLFields(element, bSave, command, s_VideoAttributes);
    else if (command.m_sctMediaType == SCT_AUDIO_STREAM || command.m_sctMediaType == SCT_AUDIO_OUT_STREAM)
        SyncXMLFields(element, bSave, command, s_AudioAttributes);
}

// The distance and the rectangle travel only while the enable flag (bound before them) is set.
void BindDistanceIfEnabled(const SField& field, SCDC& command, CEasyXMLNode& element, bool bSave)
{
    // With the flag clear, the distance is neither written nor read, and a newly made command
    // keeps its 0. The row is passed on to XMLValue, which takes the element name from it.
    if (command.m_bEnable)
        XMLValue<&SCDC::m_iDistance>(field, command, element, bSave);
}

void BindRectangleIfEnabled(const SField& /*field*/, SCDC& command, CEasyXMLNode& element, bool bSave)
{
    // With the flag clear, the edges stay out of the XML, and a newly made command keeps -1 in the
    // four of them.
    if (command.m_bEnable)
        SyncXMLFields(element, bSave, command, s_Rectangle);
}

// A group row has no element name of its own, because its function binds several fields straight
// into the element it is given. In a list this row has to follow CF_MEDIA_TYPE. Placed before it,
// reading would choose the group by the old media type, SCT_UNDEFINED in a new command, and skip
// the settings that were sent.
constexpr SField CF_CHANNEL_ATTRIBUTES = {nullptr, XFF_ELEMENT, BindChannelAttributes};
// Has to follow CF_ENABLE in a list. Placed before it, reading would test the start value false
// and pass over a distance that was sent.
constexpr SField CF_DISTANCE_IF_ENABLED = {L"vuz:Distance", XFF_CHILD, BindDistanceIfEnabled};
constexpr SField CF_RECTANGLE_IF_ENABLED = {nullptr, XFF_ELEMENT, BindRectangleIfEnabled};

// The fields of each command type.
constexpr SField s_Channel[] = {CF_MEDIA_TYPE, CF_INDEX};
// The stream destination travels with settings that can differ between the streams of one channel:
// bit rate, frame rate, image size and interlace. The lists for sample rate and number of channels
// do without it.
constexpr SField s_SetBitRate[] = {CF_MEDIA_TYPE, CF_INDEX, CF_MEDIA_STREAM_DESTINATION, CF_BITRATE};
constexpr SField s_SetFrameRate[] = {CF_MEDIA_TYPE, CF_INDEX, CF_MEDIA_STREAM_DESTINATION, CF_FRAME_RATE};
constexpr SField s_SetImageSize[] = {CF_MEDIA_TYPE, CF_INDEX, CF_MEDIA_STREAM_DESTINATION, CF_WIDTH, CF_HEIGHT};
constexpr SField s_SetChannelName[] = {CF_MEDIA_TYPE, CF_INDEX, CF_NAME};
// Used by "Set Device Name" and "Add User Event", so a field added here would appear in both
// commands.
constexpr SField s_Name[] = {CF_NAME};
constexpr SField s_SetInterlace[] = {CF_MEDIA_TYPE, CF_INDEX, CF_MEDIA_STREAM_DESTINATION, CF_DEINTERLACE};
constexpr SField s_SetSampleRate[] = {CF_MEDIA_TYPE, CF_INDEX, CF_SAMPLE_RATE};
constexpr SField s_SetNumberOfChannels[] = {CF_MEDIA_TYPE, CF_INDEX, CF_NUMBER_OF_CHANNELS};
// The order matters: the media type comes first because the attribute group is chosen by it. For a
// video stream the XML fields are media type, index, the ten video fields, bit rate, name and
// enable flag. For a media type without a group they are the same without the ten in the middle.
constexpr SField s_SetChannelAttributes[] = {CF_MEDIA_TYPE, CF_INDEX, CF_CHANNEL_ATTRIBUTES, CF_BITRATE, CF_NAME,
                                             CF_ENABLE};
// Shared by "Set Port Value", "Go to preset number", "Remove camera preset" and "Set video frame
// rotation". The value is a port value, a preset number or a rotation, depending on the command.
constexpr SField s_IndexValue[] = {CF_INDEX, CF_VALUE};
// A recording is started by its channels and not by an index. The same two channel numbers decide
// in GetRequiredFeature whether the video or the audio recording feature is needed.
constexpr SField s_StartRecording[] = {CF_MACHINE_ROLE, CF_VIDEO_CHANNEL, CF_AUDIO_CHANNEL};
// Stopping names the recording by index, where starting names the channels, so the channel members
// stay at -1 in a stop command that was read.
constexpr SField s_StopRecording[] = {CF_MACHINE_ROLE, CF_INDEX};
constexpr SField s_IndexName[] = {CF_INDEX, CF_NAME};
constexpr SField s_ChannelEnable[] = {CF_MEDIA_TYPE, CF_INDEX, CF_ENABLE};
constexpr SField s_RefreshEncoder[] = {CF_MEDIA_TYPE, CF_INDEX, CF_MEDIA_STREAM_DESTINATION};
constexpr SField s_MoveCamera[] = {CF_INDEX, CF_ANGLE, CF_CAMERA_SPEED, CF_TIME_IN_MILLISECONDS};
// Saving a camera location and moving the camera to it use the same two numbers: the index, and
// the number of the location, which starts at -1 until one is set.
constexpr SField s_IndexLocation[] = {CF_INDEX, CF_LOCATION_INDEX};
constexpr SField s_ZoomCamera[] = {CF_INDEX, CF_ZOOM_DIRECTION, CF_TIME_IN_MILLISECONDS};
constexpr SField s_SetCameraLocationName[] = {CF_INDEX, CF_LOCATION_INDEX, CF_NAME};
// Shared by seven commands that need nothing but an index, among them "Empty Locations List",
// "Remove Target Phone Entry" and "Delete Media Output Stream". What the index counts differs
// between them.
constexpr SField s_Index[] = {CF_INDEX};
constexpr SField s_Focus[] = {CF_INDEX, CF_FOCUS_DIRECTION, CF_TIME_IN_MILLISECONDS};
constexpr SField s_SetIris[] = {CF_INDEX, CF_IRIS_DIRECTION, CF_TIME_IN_MILLISECONDS};
// For "Set camera preset name" the preset number is kept in m_iValue, as in "Go to preset number",
// and the name goes with it. "Set Dynamic Port Value" uses the same three fields.
constexpr SField s_IndexValueName[] = {CF_INDEX, CF_VALUE, CF_NAME};
constexpr SField s_SetDefaultCameraLocation[] = {CF_INDEX, CF_LOCATION_INDEX, CF_TIME};
// The receive token travels with requests that ask for recordings, files or web content and with
// changes to recordings. "Delete Directory" has the same fields as this list without the token.
constexpr SField s_GetRecordingsList[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY, CF_RECEIVE_TOKEN};
// No index or command index is sent here, unlike the playback commands that follow: this one names
// a recording by storage source, directory and name, and the later ones refer to the playback by
// index.
constexpr SField s_InitializePlayback[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_PLAYBACK_TYPE, CF_DIRECTORY, CF_NAME,
                                           CF_POSITION, CF_SEND_LOCATIONS};
// Used by "Close Playback" and "Playback Set Alive", which leave out the command index that start,
// stop, pause and position changes carry.
constexpr SField s_PlaybackIndex[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX};
constexpr SField s_StartPlayback[] = {CF_RESET_BUFFER, CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_COMMAND_INDEX};
// Shared by "Stop Playback", "Pause Playback" and "Playback Next Media File". "Start Playback" has
// the same fields with the reset flag in front.
constexpr SField s_PlaybackCommand[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_COMMAND_INDEX};
constexpr SField s_SetPlaybackPosition[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_POSITION, CF_COMMAND_INDEX,
                                            CF_RESET_BUFFER};
// The playback type is missing from this list, so reading the command leaves m_eptPlaybackType at
// its earlier value, PT_MEDIA in a new command.
constexpr SField s_SetPlaybackFrameRate[] = {CF_MACHINE_ROLE, CF_INDEX, CF_FRAME_RATE};
constexpr SField s_RenameRecording[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY, CF_NAME, CF_NEW_NAME,
                                        CF_RECEIVE_TOKEN};
constexpr SField s_DeleteRecording[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY, CF_NAME, CF_RECEIVE_TOKEN};
// One media type applies to the whole list of indices. Channels of two media types need two
// commands.
constexpr SField s_StartStreamingMultipleChannels[] = {CF_MEDIA_TYPE, CF_INDICES};
constexpr SField s_Value[] = {CF_VALUE};
constexpr SField s_Text[] = {CF_TEXT};
constexpr SField s_SetTargetPhoneEntry[] = {CF_INDEX, CF_NAME, CF_PHONE_NUMBER, CF_SEND_IMAGE};
// Shared by "Enable Sending Phone Text Messages" and the six commands that switch a text message
// for one kind of event, such as contact alarm or low battery. The type alone tells which switch
// the flag means.
constexpr SField s_Enable[] = {CF_ENABLE};
constexpr SField s_TimeText[] = {CF_TIME_TEXT};
// The index names the video channel and m_iAudioChannel the audio channel. m_iVideoChannel is not
// used, although the member exists.
constexpr SField s_AttachAudioChannelToVideo[] = {CF_INDEX, CF_AUDIO_CHANNEL};
constexpr SField s_DeleteDirectory[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY};
constexpr SField s_RequestFileContent[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY, CF_NAME, CF_POSITION,
                                           CF_SIZE, CF_RECEIVE_TOKEN};
constexpr SField s_SendSMS[] = {CF_TEXT, CF_PHONE_NUMBER};
// A cleared flag turns this into a command with a single field. When the flag is set, the distance
// follows it.
constexpr SField s_SetDistanceTrigger[] = {CF_ENABLE, CF_DISTANCE_IF_ENABLED};
// The flag stands before the rectangle, which is bound only while the flag is set. The index
// travels in both cases, so switching the rectangle off still names its target.
constexpr SField s_SetVMDRectangle[] = {CF_INDEX, CF_ENABLE, CF_RECTANGLE_IF_ENABLED};
// The value is text here, so code that handles the command reads m_wsValue. m_iValue stays as it
// was.
constexpr SField s_SetChannelControlValue[] = {CF_MEDIA_TYPE, CF_INDEX, CF_CONTROL, CF_VALUE_TEXT};
constexpr SField s_SetPlaybackSpeed[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_PLAYBACK_SPEED};
constexpr SField s_Time[] = {CF_TIME};
constexpr SField s_WebServiceGet[] = {CF_INDEX, CF_RECEIVE_TOKEN, CF_NAME, CF_POSITION, CF_SIZE, CF_SEND_DATA};
constexpr SField s_WebServicePost[] = {CF_INDEX, CF_RECEIVE_TOKEN, CF_NAME, CF_TEXT};
constexpr SField s_IndexReceiveToken[] = {CF_INDEX, CF_RECEIVE_TOKEN};
constexpr SField s_SetRestartPeriod[] = {CF_RESTART_PERIOD};
constexpr SField s_TextMessage[] = {CF_MACHINE_ROLE, CF_NAME, CF_TEXT, CF_PUBLISH};
constexpr SField s_SetMediaOutputStream[] = {CF_INDEX, CF_ENABLE, CF_NAME, CF_ADDRESS, CF_USER_NAME, CF_PASSWORD,
                                             CF_VIDEO_CHANNEL, CF_AUDIO_CHANNEL, CF_TRANSPORT_PROTOCOL};
// Shared by "Set VMD Output Port" and "Set Camera Power Output Port". These connect a video
// channel with a port, so the channel goes in its own field and the index is left for the port.
constexpr SField s_OutputPortValue[] = {CF_VIDEO_CHANNEL, CF_INDEX, CF_VALUE};
// The minutes travel as vuz:Value and not through CF_MINUTES, whose element belongs to "Set
// Timezone". Both rows end in m_iValue.
constexpr SField s_SleepMinutes[] = {CF_VALUE, CF_OPERATION_LIMIT};
constexpr SField s_SleepUntil[] = {CF_TIME_TEXT, CF_OPERATION_LIMIT};
constexpr SField s_SleepIndefinitely[] = {CF_OPERATION_LIMIT};
// Used for both VMD thresholds. The value travels even when the flag is clear, unlike the distance
// and the rectangle, which depend on their flag.
constexpr SField s_IndexEnableValue[] = {CF_INDEX, CF_ENABLE, CF_VALUE};
constexpr SField s_IndexEnable[] = {CF_INDEX, CF_ENABLE};
// The value is a real number in m_dRealValue, though it uses the same element name as the whole
// numbers in other lists.
constexpr SField s_SetMinimalPartialBatteryPower[] = {CF_ENABLE, CF_REAL_VALUE};
// The lower and the upper temperature limit have the same fields, so the command type alone tells
// which limit is meant.
constexpr SField s_TemperatureLimit[] = {CF_ENABLE, CF_NAME, CF_VALUE};
constexpr SField s_SetPlaybackTime[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_TIME, CF_COMMAND_INDEX};
// Shared by "Allow User Device Access" and "Call Request", which still differ in the access level
// they require.
constexpr SField s_UserDeviceAccess[] = {CF_ENABLE, CF_NAME, CF_SOURCE_DEVICE_ID};
constexpr SField s_ResendPlaybackPacket[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_PACKET_NUMBER,
                                             CF_NUM_PACKETS};
constexpr SField s_SetEncoderControlValue[] = {CF_MEDIA_TYPE, CF_INDEX, CF_MEDIA_STREAM_DESTINATION, CF_CONTROL,
                                               CF_VALUE_TEXT};
// Names a span of media by source device, start time as text and number of seconds, and then the
// place for the copy. The seconds are kept in m_iTime and the text in m_wsTime, so the two time
// fields do not disturb each other.
constexpr SField s_CloneMediaSection[] = {CF_MACHINE_ROLE, CF_SOURCE_DEVICE_ID, CF_TIME_TEXT, CF_STORAGE_SOURCE,
                                          CF_VIDEO_CHANNEL, CF_AUDIO_CHANNEL, CF_NAME, CF_DIRECTORY,
                                          CF_NUMBER_OF_SECONDS, CF_INDEX, CF_TIMESTAMP};
// Describes its span of media as "Clone media section" does, but has no name, directory or
// timestamp. Playback type and location flag take their place.
constexpr SField s_InitializeAbstractPlayback[] = {CF_MACHINE_ROLE, CF_SOURCE_DEVICE_ID, CF_TIME_TEXT,
                                                   CF_STORAGE_SOURCE, CF_VIDEO_CHANNEL, CF_AUDIO_CHANNEL,
                                                   CF_NUMBER_OF_SECONDS, CF_PLAYBACK_TYPE, CF_SEND_LOCATIONS, CF_INDEX};
constexpr SField s_SetTimezone[] = {CF_NAME, CF_MINUTES, CF_DST};
// For "Set Geo-fences" the XML carries only a size beyond the common attributes, and the content
// itself is in the extra binary data.
constexpr SField s_DataSize[] = {CF_DATA_SIZE};
constexpr SField s_SetBaudRate[] = {CF_MEDIA_TYPE, CF_INDEX, CF_BAUD_RATE};
// Adds the data size to the two fields of "Connect" and "Disconnect", because the bytes to send
// travel as extra binary data.
constexpr SField s_Send[] = {CF_INDEX, CF_RECEIVE_TOKEN, CF_DATA_SIZE};

// Types without a row bind nothing beyond the common attributes.
const SXMLTypeFields<SCDC, SCDC::ECommandType> s_CommandTypeFields[] = {
    {SCDC::CT_START_STREAMING, s_Channel},
    {SCDC::CT_STOP_STREAMING, s_Channel},
    {SCDC::CT_SET_BIT_RATE, s_SetBitRate},
    {SCDC::CT_SET_FRAME_RATE, s_SetFrameRate},
    {SCDC::CT_SET_IMAGE_SIZE, s_SetImageSize},
    {SCDC::CT_SET_CHANNEL_NAME, s_SetChannelName},
    {SCDC::CT_SET_DEVICE_NAME, s_Name},
    {SCDC::CT_SET_INTERLACE, s_SetInterlace},
    {SCDC::CT_SET_SAMPLE_RATE, s_SetSampleRate},
    {SCDC::CT_SET_NUMBER_OF_CHANNELS, s_SetNumberOfChannels},
    {SCDC::CT_SET_CHANNEL_ATTRIBUTES, s_SetChannelAttributes},
    {SCDC::CT_SET_PORT_VALUE, s_IndexValue},
    {SCDC::CT_START_RECORDING, s_StartRecording},
    {SCDC::CT_STOP_RECORDING, s_StopRecording},
    {SCDC::CT_SET_OUTPUT_PORT_NAME, s_IndexName},
    {SCDC::CT_SET_INPUT_PORT_NAME, s_IndexName},
    {SCDC::CT_ENABLE_CHANNEL, s_ChannelEnable},
    {SCDC::CT_RESTART_CHANNEL, s_Channel},
    {SCDC::CT_REFRESH_ENCODER, s_RefreshEncoder},
    {SCDC::CT_MOVE_CAMERA, s_MoveCamera},
    {SCDC::CT_SAVE_CAMERA_LOCATION, s_IndexLocation},
    {SCDC::CT_MOVE_CAMERA_TO_LOCATION, s_IndexLocation},
    {SCDC::CT_ZOOM_CAMERA, s_ZoomCamera},
    {SCDC::CT_SET_CAMERA_LOCATION_NAME, s_SetCameraLocationName},
    {SCDC::CT_EMPTY_LOCATIONS_LIST, s_Index},
    {SCDC::CT_FOCUS, s_Focus},
    {SCDC::CT_SET_IRIS, s_SetIris},
    {SCDC::CT_DISPLAY_CAMERA_MENU, s_Index},
    {SCDC::CT_GO_TO_PRESET_NUMBER, s_IndexValue},
    {SCDC::CT_SET_CAMERA_PRESET_NAME, s_IndexValueName},
    {SCDC::CT_REMOVE_CAMERA_PRESET, s_IndexValue},
    {SCDC::CT_EMPTY_CAMERA_PRESETS_LIST, s_Index},
    {SCDC::CT_SET_DEFAULT_CAMERA_LOCATION, s_SetDefaultCameraLocation},
    {SCDC::CT_GET_RECORDINGS_LIST, s_GetRecordingsList},
    {SCDC::CT_INITIALIZE_PLAYBACK, s_InitializePlayback},
    {SCDC::CT_CLOSE_PLAYBACK, s_PlaybackIndex},
    {SCDC::CT_START_PLAYBACK, s_StartPlayback},
    {SCDC::CT_STOP_PLAYBACK, s_PlaybackCommand},
    {SCDC::CT_SET_PLAYBACK_POSITION, s_SetPlaybackPosition},
    {SCDC::CT_PAUSE_PLAYBACK, s_PlaybackCommand},
    {SCDC::CT_PLAYBACK_SET_ALIVE, s_PlaybackIndex},
    {SCDC::CT_SET_PLAYBACK_FRAME_RATE, s_SetPlaybackFrameRate},
    {SCDC::CT_RENAME_RECORDING, s_RenameRecording},
    {SCDC::CT_DELETE_RECORDING, s_DeleteRecording},
    {SCDC::CT_START_STREAMING_MULTIPLE_CHANNELS, s_StartStreamingMultipleChannels},
    {SCDC::CT_SET_MAXIMAL_PACKET_DATA_SIZE, s_Value},
    {SCDC::CT_SET_PHONE_TEXT_MESSAGE, s_Text},
    {SCDC::CT_SET_TARGET_PHONE_ENTRY, s_SetTargetPhoneEntry},
    {SCDC::CT_REMOVE_TARGET_PHONE_ENTRY, s_Index},
    {SCDC::CT_ENABLE_SENDING_PHONE_TEXT_MESSAGES, s_Enable},
    {SCDC::CT_SET_TIME, s_TimeText},
    {SCDC::CT_ATTACH_AUDIO_CHANNEL_TO_VIDEO, s_AttachAudioChannelToVideo},
    {SCDC::CT_SET_DEFAULT_CHANNEL_INDEX, s_Channel},
    {SCDC::CT_DELETE_DIRECTORY, s_DeleteDirectory},
    {SCDC::CT_SEND_MEDIA_HEADERS, s_Channel},
    {SCDC::CT_REQUEST_FILE_CONTENT, s_RequestFileContent},
    {SCDC::CT_REQUEST_DIAGNOSTIC_INFORMATION, s_Index},
    {SCDC::CT_SEND_SMS, s_SendSMS},
    {SCDC::CT_ADD_USER_EVENT, s_Name},
    {SCDC::CT_SEND_SMS_ON_CONTACT_ALARM, s_Enable},
    {SCDC::CT_SEND_SMS_ON_MOTION_DETECTION, s_Enable},
    {SCDC::CT_SEND_SMS_ON_LOCATION_EVENT, s_Enable},
    {SCDC::CT_SEND_SMS_ON_LOW_BATTERY_EVENT, s_Enable},
    {SCDC::CT_SEND_SMS_ON_TEMPERATURE_EVENT, s_Enable},
    {SCDC::CT_SEND_SMS_ON_STORAGE_EVENT, s_Enable},
    {SCDC::CT_SET_DISTANCE_TRIGGER, s_SetDistanceTrigger},
    {SCDC::CT_SET_VMD_RECTANGLE, s_SetVMDRectangle},
    {SCDC::CT_SET_CHANNEL_CONTROL_VALUE, s_SetChannelControlValue},
    {SCDC::CT_SET_PLAYBACK_SPEED, s_SetPlaybackSpeed},
    {SCDC::CT_SEND_IMAGE_SMS, s_Index},
    {SCDC::CT_SET_MINIMAL_TIME_BETWEEN_MESSAGES, s_Time},
    {SCDC::CT_WEB_SERVICE_GET, s_WebServiceGet},
    {SCDC::CT_WEB_SERVICE_POST, s_WebServicePost},
    {SCDC::CT_WEB_SERVICE_CONTINUE, s_IndexReceiveToken},
    {SCDC::CT_SET_RESTART_PERIOD, s_SetRestartPeriod},
    {SCDC::CT_TEXT_MESSAGE, s_TextMessage},
    {SCDC::CT_SET_MEDIA_OUTPUT_STREAM, s_SetMediaOutputStream},
    {SCDC::CT_DELETE_MEDIA_OUTPUT_STREAM, s_Index},
    {SCDC::CT_SET_DYNAMIC_PORT_VALUE, s_IndexValueName},
    {SCDC::CT_SET_VMD_OUTPUT_PORT, s_OutputPortValue},
    {SCDC::CT_SLEEP_MINUTES, s_SleepMinutes},
    {SCDC::CT_SLEEP_UNTIL, s_SleepUntil},
    {SCDC::CT_SLEEP_INDEFINITELY, s_SleepIndefinitely},
    {SCDC::CT_SET_VMD_SPACIAL_THRESHOLD, s_IndexEnableValue},
    {SCDC::CT_SET_VMD_LIGHT_THRESHOLD, s_IndexEnableValue},
    {SCDC::CT_ENABLE_VMD, s_IndexEnable},
    {SCDC::CT_SET_CAMERA_POWER_OUTPUT_PORT, s_OutputPortValue},
    {SCDC::CT_SET_MINIMAL_PARTIAL_BATTERY_POWER, s_SetMinimalPartialBatteryPower},
    {SCDC::CT_PLAYBACK_NEXT_MEDIA_FILE, s_PlaybackCommand},
    {SCDC::CT_SET_MINIMUM_TEMPERATURE, s_TemperatureLimit},
    {SCDC::CT_SET_MAXIMUM_TEMPERATURE, s_TemperatureLimit},
    {SCDC::CT_SET_PLAYBACK_TIME, s_SetPlaybackTime},
    {SCDC::CT_ALLOW_USER_DEVICE_ACCESS, s_UserDeviceAccess},
    {SCDC::CT_CALL_REQUEST, s_UserDeviceAccess},
    {SCDC::CT_RESEND_PLAYBACK_PACKET, s_ResendPlaybackPacket},
    {SCDC::CT_SET_ENCODER_CONTROL_VALUE, s_SetEncoderControlValue},
    {SCDC::CT_CLONE_MEDIA_SECTION, s_CloneMediaSection},
    {SCDC::CT_SET_VIDEO_FRAME_ROTATION, s_IndexValue},
    {SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK, s_InitializeAbstractPlayback},
    {SCDC::CT_SET_TIMEZONE, s_SetTimezone},
    {SCDC::CT_SET_GEOFENCES, s_DataSize},
    {SCDC::CT_SET_BAUD_RATE, s_SetBaudRate},
    {SCDC::CT_CONNECT, s_IndexReceiveToken},
    {SCDC::CT_DISCONNECT, s_IndexReceiveToken},
    {SCDC::CT_SEND, s_Send},
};

// Media types count from 1 and the table from 0, so type 1 takes the first entry. The compiler
// deduces N from the table: type 9 finds an entry among the 13 streaming features, but falls back
// to EDF_SET_MISC_PARAMETERS with the 7 channel setting features. Zero and negative types take the
// fallback too.
template <size_t N>
EDeviceFeature FeatureByMediaType(const EDeviceFeature (&table)[N], ESourceChannelType type)
{
    if (type >= 1 && static_cast<size_t>(type) <= N)
        return table[type - 1];
    return EDF_SET_MISC_PARAMETERS;
}
} // namespace

// A default matters because a field outside the type's list keeps it after reading. Channel
// numbers, the location index, the rectangle edges and the timestamp start at -1, since 0 can be a
// real value there. The single encoder, reset buffer and send data flags start as true and the
// playback speed at 1.0. Strings, and the list of indices, start empty.
SCaptureDeviceCommand::SCaptureDeviceCommand()
    : m_ectType(CT_UNDEFINED),
      m_sctMediaType(SCT_UNDEFINED),
      m_emsdMediaStreamDestination(EMSD_BROADCAST),
      m_iDeviceID(0),
      m_iIndex(0),
      m_iBitrate(0),
      m_iFrameRate(0),
      m_iValue(0),
      m_iVideoChannel(-1),
      m_iAudioChannel(-1),
      m_iTimeInMilliseconds(0),
      m_iLocationIndex(-1),
      m_iSampleRate(0),
      m_iNumberOfChannels(0),
      m_iCommandIndex(0),
      m_iReceiveToken(0),
      m_iDistance(0),
      m_iXStart(-1),
      m_iXEnd(-1),
      m_iYStart(-1),
      m_iYEnd(-1),
      m_iControl(0),
      m_iTime(0),
      m_iSourceDeviceID(0),
      m_iPacketNumber(0),
      m_iNumPackets(0),
      m_bDeinterlace(false),
      m_bDetectMotion(false),
      m_bEnable(false),
      m_bDisplayFrameText(false),
      m_bWriteLocation(false),
      m_bFilterNoise(false),
      m_bEnableParallelInOut(false),
      m_bSyncFrames(false),
      m_bUseSingleEncoder(true),
      m_bSendImage(false),
      m_bSendLocations(false),
      m_bPublish(false),
      m_bResetBuffer(true),
      m_bDST(false),
      m_bSendData(true),
      m_dPlaybackSpeed(1.0),
      m_dRealValue(0.0),
      m_llPosition(0),
      m_llSize(0),
      m_llTimestamp(-1),
      m_iWidth(0),
      m_iHeight(0),
      m_emrMachineRole(MR_NONE),
      m_iAngle(0),
      m_iCameraSpeed(0),
      m_ezdZoomDirection(ZD_NONE),
      m_eptPlaybackType(PT_MEDIA),
      m_efdFocusDirection(FD_UNDEFINED),
      m_eidIrisDirection(ID_UNDEFINED),
      m_etlpTransportProtocol(ETLP_ANY),
      m_eftcStorageSource(EFTC_RECORDING),
      m_edolOperationLimit(EDOL_UNDEFINED),
      m_pExtraData(nullptr),
      m_iExtraDataSize(0)
{
}

// The block that m_pExtraData points to is not freed here, so releasing it is left to the code
// that supplied it. A copied command points to the same block.
SCaptureDeviceCommand::~SCaptureDeviceCommand() = default;

// A command without a type adds no element to the parent, and the caller gets no sign of that.
// Otherwise the new element is filled by the same SyncXML that FromXML uses, so the two directions
// cannot drift apart.
void SCaptureDeviceCommand::ToXML(CEasyXMLNode& parent)
{
    if (m_ectType == CT_UNDEFINED)
        return;
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceCommand", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

// Does not reset the object first. Members outside the incoming type's list keep their earlier
// values, so a reused command can carry leftovers from the command before it. A newly made object
// avoids that.
void SCaptureDeviceCommand::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

// Hands out the address of the pointer member and not a copy of the pointer, so the caller can
// also put another block in its place. The returned size is a separate member, which has to be
// kept in step with the block; for "Send" and "Set Geo-fences" it is also what goes into the XML.
int SCaptureDeviceCommand::GetExtraBinaryData(void*** data)
{
    *data = &m_pExtraData;
    return m_iExtraDataSize;
}

int SCaptureDeviceCommand::GetXMLMessageType()
{
    return 1;
}

// Works in both directions: bSave true writes the members to the element, false reads them from
// it. A field added to a type's list is therefore written and read without further code.
void SCaptureDeviceCommand::SyncXML(CEasyXMLNode& element, bool bSave)
{
    // The type has to be bound first. On reading, the last call chooses the field list by
    // m_ectType, and before this call the member still holds its earlier value.
    SyncXMLAttributeEnum(element, L"vuz:Type", g_wszProductNamespaceURI, g_CommandStringEnumerations, bSave,
                         m_ectType);
    SyncAttribute(element, L"vuz:DeviceID", bSave, m_iDeviceID);
    SyncXMLAttributeValue(element, L"vuz:MonitorsChain", g_wszProductNamespaceURI, bSave, m_wsMonitorsChain);
    // Binds the fields of the row that matches the type. "Restart Machine", "Restart Controller",
    // "Get Access Level" and "Delete all media output streams" have no row, so the three
    // attributes above are their whole content.
    SyncXMLTypeFields(element, bSave, *this, s_CommandTypeFields, m_ectType);
}

// Binds just the media type and index of a channel, without the command type, device ID or monitor
// chain. It uses the list that "Start Streaming" uses, so a change to that list changes this form
// too.
void SCaptureDeviceCommand::SyncXMLForChannel(CEasyXMLNode& element, bool bSave)
{
    SyncXMLFields(element, bSave, *this, s_Channel);
}

const wchar_t* SCaptureDeviceCommand::GetCommandName() const
{
    return mu::syncxml::FindEnumName(g_CommandStringEnumerations, m_ectType);
}

// A linear search, so a type gets the level of its first row: CT_SET_BIT_RATE gives
// EDAL_LEVEL_ADVANCED.
EDeviceAccessLevel SCaptureDeviceCommand::GetRequiredAccessLevelForCommand(ECommandType type)
{
    for (const SCommandAccessLevelRequirement& row : g_CommandAccessLevelRequirements)
    {
        if (row.m_ectType == type)
            return row.m_edalLevel;
    }
    // Types without a row end here, for example CT_UNDEFINED and CT_SEND_MEDIA_HEADERS. A new type
    // needs a row in the table if another level is meant.
    return EDAL_LEVEL_ADMINISTRATIVE;
}

EDeviceAccessLevel SCaptureDeviceCommand::GetRequiredAccessLevelForCommand() const
{
    return GetRequiredAccessLevelForCommand(m_ectType);
}

// The command type alone is not enough for several cases: streaming and channel settings also look
// at the media type, and "Start Recording" at the channel numbers. When the command comes from
// XML, it has to be read before this is asked, or the start values decide.
EDeviceFeature SCaptureDeviceCommand::GetRequiredFeature() const
{
    switch (m_ectType)
    {
    // These four types carry a media type in their field lists, so the feature follows what is
    // streamed. "Stop Streaming" needs the same feature as starting the same kind of stream.
    case CT_START_STREAMING:
    case CT_STOP_STREAMING:
    case CT_START_STREAMING_MULTIPLE_CHANNELS:
    case CT_SEND_MEDIA_HEADERS:
        return FeatureByMediaType(s_StreamingFeatures, m_sctMediaType);
    // The field list of each of these types begins with the media type, so one table serves them
    // all. Media types above 7 get the general settings feature.
    case CT_SET_BIT_RATE:
    case CT_SET_FRAME_RATE:
    case CT_SET_IMAGE_SIZE:
    case CT_SET_INTERLACE:
    case CT_SET_SAMPLE_RATE:
    case CT_SET_NUMBER_OF_CHANNELS:
    case CT_SET_CHANNEL_ATTRIBUTES:
    case CT_SET_CHANNEL_CONTROL_VALUE:
    case CT_SET_ENCODER_CONTROL_VALUE:
    case CT_SET_BAUD_RATE:
        return FeatureByMediaType(s_ChannelSettingFeatures, m_sctMediaType);
    // Only the two plain stream types have a reset feature of their own. An audio out stream gets
    // EDF_SET_MISC_PARAMETERS, although BindChannelAttributes treats it like an audio stream.
    case CT_RESTART_CHANNEL:
    case CT_REFRESH_ENCODER:
        if (m_sctMediaType == SCT_VIDEO_STREAM)
            return EDF_RESET_VIDEO;
        if (m_sctMediaType == SCT_AUDIO_STREAM)
            return EDF_RESET_AUDIO;
        return EDF_SET_MISC_PARAMETERS;
    // Naming needs one feature whatever is named, so the media type of a channel plays no part.
    // The access level still differs: channel, device and port names ask for the administrative
    // level, camera location and preset names for the active one.
    case CT_SET_CHANNEL_NAME:
    case CT_SET_DEVICE_NAME:
    case CT_SET_OUTPUT_PORT_NAME:
    case CT_SET_INPUT_PORT_NAME:
    case CT_SET_CAMERA_LOCATION_NAME:
    case CT_SET_CAMERA_PRESET_NAME:
        return EDF_NAMING;
    case CT_SET_PORT_VALUE:
    case CT_SET_DYNAMIC_PORT_VALUE:
    case CT_SET_VMD_OUTPUT_PORT:
        return EDF_SET_PORT_VALUES;
    // The video channel is tested first, so video channel 0 with audio channel 2 needs
    // EDF_RECORD_VIDEO. With video at -1 and audio at 2 it is EDF_RECORD_AUDIO. With both at their
    // start value of -1 there is nothing to record, and the feature is EDF_UNDEFINED.
    case CT_START_RECORDING:
        if (m_iVideoChannel >= 0)
            return EDF_RECORD_VIDEO;
        if (m_iAudioChannel >= 0)
            return EDF_RECORD_AUDIO;
        return EDF_UNDEFINED;
    // Stopping a recording is grouped with renaming and deleting, so it can need another feature
    // than the one that allowed starting it.
    case CT_STOP_RECORDING:
    case CT_RENAME_RECORDING:
    case CT_DELETE_RECORDING:
    case CT_DELETE_DIRECTORY:
        return EDF_MODIFY_RECORDINGS;
    case CT_RESTART_MACHINE:
        return EDF_RESET_DEVICE;
    case CT_ENABLE_CHANNEL:
        return EDF_ENABLING;
    case CT_MOVE_CAMERA:
    case CT_MOVE_CAMERA_TO_LOCATION:
    case CT_GO_TO_PRESET_NUMBER:
    case CT_SET_DEFAULT_CAMERA_LOCATION:
        return EDF_MOVE_CAMERA;
    case CT_SAVE_CAMERA_LOCATION:
        return EDF_SAVE_CAMERA_LOCATION;
    // Focus and iris have no feature of their own and go with zoom.
    case CT_ZOOM_CAMERA:
    case CT_FOCUS:
    case CT_SET_IRIS:
        return EDF_ZOOM_CAMERA;
    case CT_EMPTY_LOCATIONS_LIST:
    case CT_DISPLAY_CAMERA_MENU:
    case CT_REMOVE_CAMERA_PRESET:
    case CT_EMPTY_CAMERA_PRESETS_LIST:
        return EDF_RESET_CAMERA_LOCATIONS;
    // Listing recordings and fetching file content need the same feature as playing them, because
    // these commands read what is stored. Renaming and deleting are handled above as changes to
    // recordings.
    case CT_GET_RECORDINGS_LIST:
    case CT_INITIALIZE_PLAYBACK:
    case CT_CLOSE_PLAYBACK:
    case CT_START_PLAYBACK:
    case CT_STOP_PLAYBACK:
    case CT_SET_PLAYBACK_POSITION:
    case CT_PAUSE_PLAYBACK:
    case CT_PLAYBACK_SET_ALIVE:
    case CT_SET_PLAYBACK_FRAME_RATE:
    case CT_REQUEST_FILE_CONTENT:
    case CT_SET_PLAYBACK_SPEED:
    case CT_PLAYBACK_NEXT_MEDIA_FILE:
    case CT_SET_PLAYBACK_TIME:
    case CT_RESEND_PLAYBACK_PACKET:
    case CT_CLONE_MEDIA_SECTION:
    case CT_INITIALIZE_ABSTRACT_PLAYBACK:
        return EDF_PLAYBACK;
    // Sending a message and setting up messages share one feature. The access level separates
    // them: "Send SMS" asks for the active level and "Set Phone Text Message" for the
    // administrative one.
    case CT_SET_PHONE_TEXT_MESSAGE:
    case CT_SET_TARGET_PHONE_ENTRY:
    case CT_REMOVE_TARGET_PHONE_ENTRY:
    case CT_ENABLE_SENDING_PHONE_TEXT_MESSAGES:
    case CT_SEND_SMS:
    case CT_SEND_SMS_ON_CONTACT_ALARM:
    case CT_SEND_SMS_ON_MOTION_DETECTION:
    case CT_SEND_SMS_ON_LOCATION_EVENT:
    case CT_SEND_SMS_ON_LOW_BATTERY_EVENT:
    case CT_SEND_SMS_ON_TEMPERATURE_EVENT:
    case CT_SEND_SMS_ON_STORAGE_EVENT:
    case CT_SEND_IMAGE_SMS:
    case CT_SET_MINIMAL_TIME_BETWEEN_MESSAGES:
    case CT_TEXT_MESSAGE:
        return EDF_SET_SMS_PARAMETERS;
    case CT_ADD_USER_EVENT:
    case CT_SET_DISTANCE_TRIGGER:
        return EDF_ADD_EVENTS;
    // These types carry no media type, since their field lists begin with the index. The video
    // feature is therefore fixed here and not looked up by media type, which would give the
    // general feature for a media type that was never set.
    case CT_SET_VMD_RECTANGLE:
    case CT_SET_VMD_SPACIAL_THRESHOLD:
    case CT_SET_VMD_LIGHT_THRESHOLD:
    case CT_ENABLE_VMD:
    case CT_SET_VIDEO_FRAME_ROTATION:
        return EDF_SET_VIDEO_PARAMETERS;
    // The remaining general commands. A type that is missing from this switch falls to the default
    // and gets EDF_UNDEFINED instead, so a new general command needs a label here.
    case CT_SET_MAXIMAL_PACKET_DATA_SIZE:
    case CT_SET_TIME:
    case CT_ATTACH_AUDIO_CHANNEL_TO_VIDEO:
    case CT_SET_DEFAULT_CHANNEL_INDEX:
    case CT_REQUEST_DIAGNOSTIC_INFORMATION:
    case CT_WEB_SERVICE_GET:
    case CT_WEB_SERVICE_POST:
    case CT_WEB_SERVICE_CONTINUE:
    case CT_SET_RESTART_PERIOD:
    case CT_SET_MEDIA_OUTPUT_STREAM:
    case CT_DELETE_MEDIA_OUTPUT_STREAM:
    case CT_DELETE_ALL_MEDIA_OUTPUT_STREAMS:
    case CT_SLEEP_MINUTES:
    case CT_SLEEP_UNTIL:
    case CT_SLEEP_INDEFINITELY:
    case CT_SET_MINIMAL_PARTIAL_BATTERY_POWER:
    case CT_SET_TIMEZONE:
    case CT_SET_GEOFENCES:
    case CT_CONNECT:
    case CT_DISCONNECT:
    case CT_SEND:
        return EDF_SET_MISC_PARAMETERS;
    default: // "Restart Controller", "Get Access Level", "Set Camera Power Output Port", the
             // temperature limits, "Allow User Device Access", "Call Request", unknown types
        return EDF_UNDEFINED;
    }
}

// Of the command types, "Request File Content" is the one exception. A new type, and CT_UNDEFINED
// as well, count as needing an acknowledgement.
bool SCaptureDeviceCommand::IsAckRequiredForCommand(ECommandType type)
{
    return type != CT_REQUEST_FILE_CONTENT;
}

// The server role is not sufficient by itself: "Start Recording" and "Stop Recording" answer false
// even with MR_SERVER, while "Close Playback" with MR_SERVER answers true.
bool SCaptureDeviceCommand::IsServerIndexed() const
{
    return m_emrMachineRole == MR_SERVER && m_ectType != CT_START_RECORDING && m_ectType != CT_STOP_RECORDING;
}

void SCaptureDeviceCommand::SetMachineRoleByStorageHostType(EStorageHostType type)
{
    // Cleared before the search, so a host type without a row leaves MR_NONE and not the role of
    // an earlier call. ESHT_MONITOR, for example, gives MR_LOCAL.
    m_emrMachineRole = MR_NONE;
    for (const SStorageMachineRole& pair : g_StorageMachineRoles)
    {
        if (pair.m_eshtHostType == type)
        {
            m_emrMachineRole = pair.m_emrRole;
            return;
        }
    }
}

// The reverse of SetMachineRoleByStorageHostType. MR_NONE has no row, so a command without a role
// gives ESHT_UNDEFINED.
EStorageHostType SCaptureDeviceCommand::GetStorageHostTypeByMachineRole() const
{
    for (const SStorageMachineRole& pair : g_StorageMachineRoles)
    {
        if (pair.m_emrRole == m_emrMachineRole)
            return pair.m_eshtHostType;
    }
    return ESHT_UNDEFINED;
}

// An empty chain gives 0. Otherwise the whole text, for example "12,7", goes to mu::StringToInt,
// so getting the first ID depends on the conversion stopping at the comma.
int SCaptureDeviceCommand::GetFirstMonitorInChain() const
{
    if (m_wsMonitorsChain.empty())
        return 0;
    return mu::StringToInt(m_wsMonitorsChain);
}

// Puts the ID in front, so the latest addition is the one that GetFirstMonitorInChain looks for:
// adding 7, then 12, then 3 gives "3,12,7". An ID that is already in the chain is added again.
// SyncXML sends the chain as an attribute.
void SCaptureDeviceCommand::AddMonitorToChainStart(int monitorID)
{
    std::wstring id;
    mu::IntToString(monitorID, id);
    // The first ID is stored without a comma. Using the insertion below for it would leave a
    // trailing one, as in "7,".
    if (m_wsMonitorsChain.empty())
        m_wsMonitorsChain = id;
    else
        m_wsMonitorsChain.insert(0, id + L",");
}

#include "Wire/CaptureDeviceCommand.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/TextConversions.h"

typedef SCaptureDeviceCommand SCDC;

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

const SMachineRoleStringEnumeration g_TargetLocationStringEnumerations[3] = {
    {SCDC::MR_LOCAL, L"Local"},
    {SCDC::MR_SERVER, L"Server"},
    {SCDC::MR_DEVICE, L"Device"},
};

const SZoomDirectionStringEnumeration g_ZoomDirectionStringEnumerations[2] = {
    {SCDC::ZD_IN, L"In"},
    {SCDC::ZD_OUT, L"Out"},
};

const SFocusDirStringEnumeration g_FocusDirStringEnumerations[4] = {
    {SCDC::FD_UNDEFINED, L"Undefined"},
    {SCDC::FD_NEAR, L"Near"},
    {SCDC::FD_FAR, L"Far"},
    {SCDC::FD_AUTOMATIC, L"Automatic"},
};

const SIrisDirStringEnumeration g_IrisDirStringEnumerations[4] = {
    {SCDC::ID_UNDEFINED, L"Undefined"},
    {SCDC::ID_OPEN, L"Open"},
    {SCDC::ID_CLOSE, L"Close"},
    {SCDC::ID_AUTOMATIC, L"Automatic"},
};

const SPlaybackTypeStringEnumeration g_PlaybackTypeStringEnumerations[3] = {
    {SCDC::PT_UNDEFINED, L"Undefined"},
    {SCDC::PT_MEDIA, L"Media"},
    {SCDC::PT_LOCATION, L"Location"},
};

const SStorageMachineRole g_StorageMachineRoles[3] = {
    {ESHT_DEVICE, SCDC::MR_DEVICE},
    {ESHT_MONITOR, SCDC::MR_LOCAL},
    {ESHT_NODE, SCDC::MR_SERVER},
};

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

// The XML fields of each command type, bound in list order after the common attributes.
enum ECommandField : unsigned char
{
    CF_END = 0,
    CF_CHANNEL,               // "vuz:MediaType" and "vuz:Index"
    CF_MEDIA_TYPE,            // "vuz:MediaType" alone
    CF_MEDIA_STREAM_DESTINATION,
    CF_BITRATE,
    CF_BAUD_RATE,             // the bitrate
    CF_FRAME_RATE,
    CF_WIDTH,
    CF_HEIGHT,
    CF_NAME,
    CF_NEW_NAME,
    CF_DEINTERLACE,
    CF_SAMPLE_RATE,
    CF_NUMBER_OF_CHANNELS,
    CF_CHANNEL_ATTRIBUTES,    // the video or audio group, by the media type
    CF_USE_SINGLE_ENCODER,
    CF_DISPLAY_FRAME_TEXT,
    CF_WRITE_LOCATION,
    CF_DETECT_MOTION,
    CF_SYNC_FRAMES,
    CF_FILTER_NOISE,
    CF_ENABLE_PARALLEL_IN_OUT,
    CF_ENABLE,
    CF_INDEX,
    CF_VALUE,                 // "vuz:Value", the integer
    CF_VALUE_TEXT,            // "vuz:Value", the text
    CF_REAL_VALUE,            // "vuz:Value", the double
    CF_RESTART_PERIOD,        // the integer value
    CF_MINUTES,               // the integer value
    CF_MACHINE_ROLE,
    CF_VIDEO_CHANNEL,
    CF_AUDIO_CHANNEL,
    CF_ANGLE,
    CF_CAMERA_SPEED,          // "vuz:Speed", the integer
    CF_PLAYBACK_SPEED,        // "vuz:Speed", the double
    CF_TIME_IN_MILLISECONDS,
    CF_LOCATION_INDEX,
    CF_ZOOM_DIRECTION,
    CF_FOCUS_DIRECTION,
    CF_IRIS_DIRECTION,
    CF_TIME,                  // "vuz:Time", the integer
    CF_TIME_TEXT,             // "vuz:Time", the text
    CF_NUMBER_OF_SECONDS,     // the integer time
    CF_STORAGE_SOURCE,
    CF_DIRECTORY,
    CF_RECEIVE_TOKEN,
    CF_PLAYBACK_TYPE,
    CF_POSITION,
    CF_SIZE,
    CF_TIMESTAMP,
    CF_SEND_LOCATIONS,
    CF_RESET_BUFFER,
    CF_COMMAND_INDEX,
    CF_INDICES,               // "vuz:Indices" holding "vuz:Index" items
    CF_TEXT,
    CF_PHONE_NUMBER,
    CF_SEND_IMAGE,
    CF_DISTANCE_IF_ENABLED,   // "vuz:Distance" when the enable flag is set
    CF_RECTANGLE_IF_ENABLED,  // the rectangle attributes when the enable flag is set
    CF_CONTROL,
    CF_SEND_DATA,
    CF_PUBLISH,
    CF_ADDRESS,
    CF_USER_NAME,
    CF_PASSWORD,
    CF_TRANSPORT_PROTOCOL,
    CF_OPERATION_LIMIT,
    CF_SOURCE_DEVICE_ID,
    CF_PACKET_NUMBER,
    CF_NUM_PACKETS,
    CF_DST,
    CF_DATA_SIZE
};

const ECommandField s_Channel[] = {CF_CHANNEL, CF_END};
const ECommandField s_SetBitRate[] = {CF_CHANNEL, CF_MEDIA_STREAM_DESTINATION, CF_BITRATE, CF_END};
const ECommandField s_SetFrameRate[] = {CF_CHANNEL, CF_MEDIA_STREAM_DESTINATION, CF_FRAME_RATE, CF_END};
const ECommandField s_SetImageSize[] = {CF_CHANNEL, CF_MEDIA_STREAM_DESTINATION, CF_WIDTH, CF_HEIGHT, CF_END};
const ECommandField s_SetChannelName[] = {CF_CHANNEL, CF_NAME, CF_END};
const ECommandField s_Name[] = {CF_NAME, CF_END};
const ECommandField s_SetInterlace[] = {CF_CHANNEL, CF_MEDIA_STREAM_DESTINATION, CF_DEINTERLACE, CF_END};
const ECommandField s_SetSampleRate[] = {CF_CHANNEL, CF_SAMPLE_RATE, CF_END};
const ECommandField s_SetNumberOfChannels[] = {CF_CHANNEL, CF_NUMBER_OF_CHANNELS, CF_END};
const ECommandField s_SetChannelAttributes[] = {CF_CHANNEL, CF_CHANNEL_ATTRIBUTES, CF_BITRATE, CF_NAME, CF_ENABLE,
                                                CF_END};
const ECommandField s_VideoAttributes[] = {CF_MEDIA_STREAM_DESTINATION,
                                           CF_USE_SINGLE_ENCODER,
                                           CF_FRAME_RATE,
                                           CF_WIDTH,
                                           CF_HEIGHT,
                                           CF_DEINTERLACE,
                                           CF_DISPLAY_FRAME_TEXT,
                                           CF_WRITE_LOCATION,
                                           CF_DETECT_MOTION,
                                           CF_SYNC_FRAMES,
                                           CF_END};
const ECommandField s_AudioAttributes[] = {CF_SAMPLE_RATE, CF_NUMBER_OF_CHANNELS, CF_FILTER_NOISE,
                                           CF_ENABLE_PARALLEL_IN_OUT, CF_END};
const ECommandField s_IndexValue[] = {CF_INDEX, CF_VALUE, CF_END};
const ECommandField s_StartRecording[] = {CF_MACHINE_ROLE, CF_VIDEO_CHANNEL, CF_AUDIO_CHANNEL, CF_END};
const ECommandField s_StopRecording[] = {CF_MACHINE_ROLE, CF_INDEX, CF_END};
const ECommandField s_IndexName[] = {CF_INDEX, CF_NAME, CF_END};
const ECommandField s_ChannelEnable[] = {CF_CHANNEL, CF_ENABLE, CF_END};
const ECommandField s_RefreshEncoder[] = {CF_CHANNEL, CF_MEDIA_STREAM_DESTINATION, CF_END};
const ECommandField s_MoveCamera[] = {CF_INDEX, CF_ANGLE, CF_CAMERA_SPEED, CF_TIME_IN_MILLISECONDS, CF_END};
const ECommandField s_IndexLocation[] = {CF_INDEX, CF_LOCATION_INDEX, CF_END};
const ECommandField s_ZoomCamera[] = {CF_INDEX, CF_ZOOM_DIRECTION, CF_TIME_IN_MILLISECONDS, CF_END};
const ECommandField s_SetCameraLocationName[] = {CF_INDEX, CF_LOCATION_INDEX, CF_NAME, CF_END};
const ECommandField s_Index[] = {CF_INDEX, CF_END};
const ECommandField s_Focus[] = {CF_INDEX, CF_FOCUS_DIRECTION, CF_TIME_IN_MILLISECONDS, CF_END};
const ECommandField s_SetIris[] = {CF_INDEX, CF_IRIS_DIRECTION, CF_TIME_IN_MILLISECONDS, CF_END};
const ECommandField s_IndexValueName[] = {CF_INDEX, CF_VALUE, CF_NAME, CF_END};
const ECommandField s_SetDefaultCameraLocation[] = {CF_INDEX, CF_LOCATION_INDEX, CF_TIME, CF_END};
const ECommandField s_GetRecordingsList[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY, CF_RECEIVE_TOKEN,
                                             CF_END};
const ECommandField s_InitializePlayback[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_PLAYBACK_TYPE, CF_DIRECTORY,
                                              CF_NAME, CF_POSITION, CF_SEND_LOCATIONS, CF_END};
const ECommandField s_PlaybackIndex[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_END};
const ECommandField s_StartPlayback[] = {CF_RESET_BUFFER, CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX,
                                         CF_COMMAND_INDEX, CF_END};
const ECommandField s_PlaybackCommand[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_COMMAND_INDEX, CF_END};
const ECommandField s_SetPlaybackPosition[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_POSITION,
                                               CF_COMMAND_INDEX, CF_RESET_BUFFER, CF_END};
const ECommandField s_SetPlaybackFrameRate[] = {CF_MACHINE_ROLE, CF_INDEX, CF_FRAME_RATE, CF_END};
const ECommandField s_RenameRecording[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY, CF_NAME,
                                           CF_NEW_NAME, CF_RECEIVE_TOKEN, CF_END};
const ECommandField s_DeleteRecording[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY, CF_NAME,
                                           CF_RECEIVE_TOKEN, CF_END};
const ECommandField s_StartStreamingMultipleChannels[] = {CF_MEDIA_TYPE, CF_INDICES, CF_END};
const ECommandField s_Value[] = {CF_VALUE, CF_END};
const ECommandField s_Text[] = {CF_TEXT, CF_END};
const ECommandField s_SetTargetPhoneEntry[] = {CF_INDEX, CF_NAME, CF_PHONE_NUMBER, CF_SEND_IMAGE, CF_END};
const ECommandField s_Enable[] = {CF_ENABLE, CF_END};
const ECommandField s_TimeText[] = {CF_TIME_TEXT, CF_END};
const ECommandField s_AttachAudioChannelToVideo[] = {CF_INDEX, CF_AUDIO_CHANNEL, CF_END};
const ECommandField s_DeleteDirectory[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY, CF_END};
const ECommandField s_RequestFileContent[] = {CF_MACHINE_ROLE, CF_STORAGE_SOURCE, CF_DIRECTORY, CF_NAME,
                                              CF_POSITION, CF_SIZE, CF_RECEIVE_TOKEN, CF_END};
const ECommandField s_SendSMS[] = {CF_TEXT, CF_PHONE_NUMBER, CF_END};
const ECommandField s_SetDistanceTrigger[] = {CF_ENABLE, CF_DISTANCE_IF_ENABLED, CF_END};
const ECommandField s_SetVMDRectangle[] = {CF_INDEX, CF_ENABLE, CF_RECTANGLE_IF_ENABLED, CF_END};
const ECommandField s_SetChannelControlValue[] = {CF_CHANNEL, CF_CONTROL, CF_VALUE_TEXT, CF_END};
const ECommandField s_SetPlaybackSpeed[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_PLAYBACK_SPEED, CF_END};
const ECommandField s_Time[] = {CF_TIME, CF_END};
const ECommandField s_WebServiceGet[] = {CF_INDEX, CF_RECEIVE_TOKEN, CF_NAME, CF_POSITION, CF_SIZE, CF_SEND_DATA,
                                         CF_END};
const ECommandField s_WebServicePost[] = {CF_INDEX, CF_RECEIVE_TOKEN, CF_NAME, CF_TEXT, CF_END};
const ECommandField s_IndexReceiveToken[] = {CF_INDEX, CF_RECEIVE_TOKEN, CF_END};
const ECommandField s_SetRestartPeriod[] = {CF_RESTART_PERIOD, CF_END};
const ECommandField s_TextMessage[] = {CF_MACHINE_ROLE, CF_NAME, CF_TEXT, CF_PUBLISH, CF_END};
const ECommandField s_SetMediaOutputStream[] = {CF_INDEX, CF_ENABLE, CF_NAME,
                                                CF_ADDRESS, CF_USER_NAME, CF_PASSWORD,
                                                CF_VIDEO_CHANNEL, CF_AUDIO_CHANNEL, CF_TRANSPORT_PROTOCOL,
                                                CF_END};
const ECommandField s_OutputPortValue[] = {CF_VIDEO_CHANNEL, CF_INDEX, CF_VALUE, CF_END};
const ECommandField s_SleepMinutes[] = {CF_VALUE, CF_OPERATION_LIMIT, CF_END};
const ECommandField s_SleepUntil[] = {CF_TIME_TEXT, CF_OPERATION_LIMIT, CF_END};
const ECommandField s_SleepIndefinitely[] = {CF_OPERATION_LIMIT, CF_END};
const ECommandField s_IndexEnableValue[] = {CF_INDEX, CF_ENABLE, CF_VALUE, CF_END};
const ECommandField s_IndexEnable[] = {CF_INDEX, CF_ENABLE, CF_END};
const ECommandField s_SetMinimalPartialBatteryPower[] = {CF_ENABLE, CF_REAL_VALUE, CF_END};
const ECommandField s_TemperatureLimit[] = {CF_ENABLE, CF_NAME, CF_VALUE, CF_END};
const ECommandField s_SetPlaybackTime[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_TIME, CF_COMMAND_INDEX,
                                           CF_END};
const ECommandField s_UserDeviceAccess[] = {CF_ENABLE, CF_NAME, CF_SOURCE_DEVICE_ID, CF_END};
const ECommandField s_ResendPlaybackPacket[] = {CF_MACHINE_ROLE, CF_PLAYBACK_TYPE, CF_INDEX, CF_PACKET_NUMBER,
                                                CF_NUM_PACKETS, CF_END};
const ECommandField s_SetEncoderControlValue[] = {CF_CHANNEL, CF_MEDIA_STREAM_DESTINATION, CF_CONTROL, CF_VALUE_TEXT,
                                                  CF_END};
const ECommandField s_CloneMediaSection[] = {CF_MACHINE_ROLE, CF_SOURCE_DEVICE_ID, CF_TIME_TEXT,
                                             CF_STORAGE_SOURCE, CF_VIDEO_CHANNEL, CF_AUDIO_CHANNEL,
                                             CF_NAME, CF_DIRECTORY, CF_NUMBER_OF_SECONDS,
                                             CF_INDEX, CF_TIMESTAMP, CF_END};
const ECommandField s_InitializeAbstractPlayback[] = {CF_MACHINE_ROLE, CF_SOURCE_DEVICE_ID, CF_TIME_TEXT,
                                                      CF_STORAGE_SOURCE, CF_VIDEO_CHANNEL, CF_AUDIO_CHANNEL,
                                                      CF_NUMBER_OF_SECONDS, CF_PLAYBACK_TYPE, CF_SEND_LOCATIONS,
                                                      CF_INDEX, CF_END};
const ECommandField s_SetTimezone[] = {CF_NAME, CF_MINUTES, CF_DST, CF_END};
const ECommandField s_DataSize[] = {CF_DATA_SIZE, CF_END};
const ECommandField s_SetBaudRate[] = {CF_CHANNEL, CF_BAUD_RATE, CF_END};
const ECommandField s_Send[] = {CF_INDEX, CF_RECEIVE_TOKEN, CF_DATA_SIZE, CF_END};

struct SCommandTypeFields
{
    SCDC::ECommandType m_ectType;
    const ECommandField* m_pFields;
};

// Types without a row bind nothing beyond the common attributes.
const SCommandTypeFields s_CommandTypeFields[] = {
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

const ECommandField* FindCommandTypeFields(SCDC::ECommandType type)
{
    for (const SCommandTypeFields& row : s_CommandTypeFields)
    {
        if (row.m_ectType == type)
            return row.m_pFields;
    }
    return nullptr;
}

template <class TTable, class TEnum>
void SyncChildEnum(CEasyXMLNode& element, const wchar_t* name, TTable& table, bool bSave, TEnum& value)
{
    SyncXMLChildEnum(element, name, g_wszProductNamespaceURI, table, bSave, value);
}

void BindCommandFields(SCDC& command, CEasyXMLNode& element, bool bSave, const ECommandField* fields)
{
    for (; *fields != CF_END; ++fields)
    {
        switch (*fields)
        {
        case CF_END:
            break;
        case CF_CHANNEL:
            command.SyncXMLForChannel(element, bSave);
            break;
        case CF_MEDIA_TYPE:
            SyncChildEnum(element, L"vuz:MediaType", g_SourceChannelTypesEnumeration, bSave, command.m_sctMediaType);
            break;
        case CF_MEDIA_STREAM_DESTINATION:
            SyncChildEnum(element, L"vuz:MediaStreamDestination", g_MediaStreamDestinationEnums, bSave,
                          command.m_emsdMediaStreamDestination);
            break;
        case CF_BITRATE:
            SyncChildValue(element, L"vuz:Bitrate", bSave, command.m_iBitrate);
            break;
        case CF_BAUD_RATE:
            SyncChildValue(element, L"vuz:BaudRate", bSave, command.m_iBitrate);
            break;
        case CF_FRAME_RATE:
            SyncChildValue(element, L"vuz:FrameRate", bSave, command.m_iFrameRate);
            break;
        case CF_WIDTH:
            SyncChildValue(element, L"vuz:Width", bSave, command.m_iWidth);
            break;
        case CF_HEIGHT:
            SyncChildValue(element, L"vuz:Height", bSave, command.m_iHeight);
            break;
        case CF_NAME:
            SyncChildValue(element, L"vuz:Name", bSave, command.m_wsName);
            break;
        case CF_NEW_NAME:
            SyncChildValue(element, L"vuz:NewName", bSave, command.m_wsNewName);
            break;
        case CF_DEINTERLACE:
            SyncChildValue(element, L"vuz:Deinterlace", bSave, command.m_bDeinterlace);
            break;
        case CF_SAMPLE_RATE:
            SyncChildValue(element, L"vuz:SampleRate", bSave, command.m_iSampleRate);
            break;
        case CF_NUMBER_OF_CHANNELS:
            SyncChildValue(element, L"vuz:NumberOfChannels", bSave, command.m_iNumberOfChannels);
            break;
        case CF_CHANNEL_ATTRIBUTES:
            // By the media type as it is now: just read when reading.
            if (command.m_sctMediaType == SCT_VIDEO_STREAM)
                BindCommandFields(command, element, bSave, s_VideoAttributes);
            else if (command.m_sctMediaType == SCT_AUDIO_STREAM || command.m_sctMediaType == SCT_AUDIO_OUT_STREAM)
                BindCommandFields(command, element, bSave, s_AudioAttributes);
            break;
        case CF_USE_SINGLE_ENCODER:
            SyncChildValue(element, L"vuz:UseSingleEncoder", bSave, command.m_bUseSingleEncoder);
            break;
        case CF_DISPLAY_FRAME_TEXT:
            SyncChildValue(element, L"vuz:DisplayFrameText", bSave, command.m_bDisplayFrameText);
            break;
        case CF_WRITE_LOCATION:
            SyncChildValue(element, L"vuz:WriteLocation", bSave, command.m_bWriteLocation);
            break;
        case CF_DETECT_MOTION:
            SyncChildValue(element, L"vuz:DetectMotion", bSave, command.m_bDetectMotion);
            break;
        case CF_SYNC_FRAMES:
            SyncChildValue(element, L"vuz:SyncFrames", bSave, command.m_bSyncFrames);
            break;
        case CF_FILTER_NOISE:
            SyncChildValue(element, L"vuz:FilterNoise", bSave, command.m_bFilterNoise);
            break;
        case CF_ENABLE_PARALLEL_IN_OUT:
            SyncChildValue(element, L"vuz:EnableParallelInOut", bSave, command.m_bEnableParallelInOut);
            break;
        case CF_ENABLE:
            SyncChildValue(element, L"vuz:Enable", bSave, command.m_bEnable);
            break;
        case CF_INDEX:
            SyncChildValue(element, L"vuz:Index", bSave, command.m_iIndex);
            break;
        case CF_VALUE:
            SyncChildValue(element, L"vuz:Value", bSave, command.m_iValue);
            break;
        case CF_VALUE_TEXT:
            SyncChildValue(element, L"vuz:Value", bSave, command.m_wsValue);
            break;
        case CF_REAL_VALUE:
            SyncChildValue(element, L"vuz:Value", bSave, command.m_dRealValue);
            break;
        case CF_RESTART_PERIOD:
            SyncChildValue(element, L"vuz:RestartPeriod", bSave, command.m_iValue);
            break;
        case CF_MINUTES:
            SyncChildValue(element, L"vuz:Minutes", bSave, command.m_iValue);
            break;
        case CF_MACHINE_ROLE:
            SyncChildEnum(element, L"vuz:MachineRole", g_TargetLocationStringEnumerations, bSave,
                          command.m_emrMachineRole);
            break;
        case CF_VIDEO_CHANNEL:
            SyncChildValue(element, L"vuz:VideoChannel", bSave, command.m_iVideoChannel);
            break;
        case CF_AUDIO_CHANNEL:
            SyncChildValue(element, L"vuz:AudioChannel", bSave, command.m_iAudioChannel);
            break;
        case CF_ANGLE:
            SyncChildValue(element, L"vuz:Angle", bSave, command.m_iAngle);
            break;
        case CF_CAMERA_SPEED:
            SyncChildValue(element, L"vuz:Speed", bSave, command.m_iCameraSpeed);
            break;
        case CF_PLAYBACK_SPEED:
            SyncChildValue(element, L"vuz:Speed", bSave, command.m_dPlaybackSpeed);
            break;
        case CF_TIME_IN_MILLISECONDS:
            SyncChildValue(element, L"vuz:TimeInMilliseconds", bSave, command.m_iTimeInMilliseconds);
            break;
        case CF_LOCATION_INDEX:
            SyncChildValue(element, L"vuz:LocationIndex", bSave, command.m_iLocationIndex);
            break;
        case CF_ZOOM_DIRECTION:
            SyncChildEnum(element, L"vuz:Direction", g_ZoomDirectionStringEnumerations, bSave,
                          command.m_ezdZoomDirection);
            break;
        case CF_FOCUS_DIRECTION:
            SyncChildEnum(element, L"vuz:Direction", g_FocusDirStringEnumerations, bSave, command.m_efdFocusDirection);
            break;
        case CF_IRIS_DIRECTION:
            SyncChildEnum(element, L"vuz:Direction", g_IrisDirStringEnumerations, bSave, command.m_eidIrisDirection);
            break;
        case CF_TIME:
            SyncChildValue(element, L"vuz:Time", bSave, command.m_iTime);
            break;
        case CF_TIME_TEXT:
            SyncChildValue(element, L"vuz:Time", bSave, command.m_wsTime);
            break;
        case CF_NUMBER_OF_SECONDS:
            SyncChildValue(element, L"vuz:NumberOfSeconds", bSave, command.m_iTime);
            break;
        case CF_STORAGE_SOURCE:
            SyncChildEnum(element, L"vuz:StorageSource", g_FileTransferCategoriesEnumeration, bSave,
                          command.m_eftcStorageSource);
            break;
        case CF_DIRECTORY:
            SyncChildValue(element, L"vuz:Directory", bSave, command.m_wsDirectory);
            break;
        case CF_RECEIVE_TOKEN:
            SyncChildValue(element, L"vuz:ReceiveToken", bSave, command.m_iReceiveToken);
            break;
        case CF_PLAYBACK_TYPE:
            SyncChildEnum(element, L"vuz:PlaybackType", g_PlaybackTypeStringEnumerations, bSave,
                          command.m_eptPlaybackType);
            break;
        case CF_POSITION:
            SyncChildValue(element, L"vuz:Position", bSave, command.m_llPosition);
            break;
        case CF_SIZE:
            SyncChildValue(element, L"vuz:Size", bSave, command.m_llSize);
            break;
        case CF_TIMESTAMP:
            SyncChildValue(element, L"vuz:Timestamp", bSave, command.m_llTimestamp);
            break;
        case CF_SEND_LOCATIONS:
            SyncChildValue(element, L"vuz:SendLocations", bSave, command.m_bSendLocations);
            break;
        case CF_RESET_BUFFER:
            SyncChildValue(element, L"vuz:ResetBuffer", bSave, command.m_bResetBuffer);
            break;
        case CF_COMMAND_INDEX:
            SyncChildValue(element, L"vuz:CommandIndex", bSave, command.m_iCommandIndex);
            break;
        case CF_INDICES:
        {
            CEasyXMLNode indices = element.SyncChild(L"vuz:Indices", g_wszProductNamespaceURI, bSave);
            IndexItemSync binder;
            SyncVector(L"vuz:Index", g_wszProductNamespaceURI, indices, bSave, command.m_viIndices, binder);
            break;
        }
        case CF_TEXT:
            SyncChildValue(element, L"vuz:Text", bSave, command.m_wsText);
            break;
        case CF_PHONE_NUMBER:
            SyncChildValue(element, L"vuz:PhoneNumber", bSave, command.m_wsPhoneNumber);
            break;
        case CF_SEND_IMAGE:
            SyncChildValue(element, L"vuz:SendImage", bSave, command.m_bSendImage);
            break;
        case CF_DISTANCE_IF_ENABLED:
            if (command.m_bEnable)
                SyncChildValue(element, L"vuz:Distance", bSave, command.m_iDistance);
            break;
        case CF_RECTANGLE_IF_ENABLED:
            if (command.m_bEnable)
            {
                SyncAttribute(element, L"vuz:XStart", bSave, command.m_iXStart);
                SyncAttribute(element, L"vuz:XEnd", bSave, command.m_iXEnd);
                SyncAttribute(element, L"vuz:YStart", bSave, command.m_iYStart);
                SyncAttribute(element, L"vuz:YEnd", bSave, command.m_iYEnd);
            }
            break;
        case CF_CONTROL:
            SyncChildValue(element, L"vuz:Control", bSave, command.m_iControl);
            break;
        case CF_SEND_DATA:
            SyncChildValue(element, L"vuz:SendData", bSave, command.m_bSendData);
            break;
        case CF_PUBLISH:
            SyncChildValue(element, L"vuz:Publish", bSave, command.m_bPublish);
            break;
        case CF_ADDRESS:
            SyncChildValue(element, L"vuz:Address", bSave, command.m_wsAddress);
            break;
        case CF_USER_NAME:
            SyncChildValue(element, L"vuz:UserName", bSave, command.m_wsUserName);
            break;
        case CF_PASSWORD:
            SyncChildValue(element, L"vuz:Password", bSave, command.m_wsPassword);
            break;
        case CF_TRANSPORT_PROTOCOL:
            SyncChildEnum(element, L"vuz:TransportProtocol", g_TransportLayerProtocolEnums, bSave,
                          command.m_etlpTransportProtocol);
            break;
        case CF_OPERATION_LIMIT:
            SyncChildEnum(element, L"vuz:OperationLimit", g_DeviceOperationLimits, bSave,
                          command.m_edolOperationLimit);
            break;
        case CF_SOURCE_DEVICE_ID:
            SyncChildValue(element, L"vuz:SourceDeviceID", bSave, command.m_iSourceDeviceID);
            break;
        case CF_PACKET_NUMBER:
            SyncChildValue(element, L"vuz:PacketNumber", bSave, command.m_iPacketNumber);
            break;
        case CF_NUM_PACKETS:
            SyncChildValue(element, L"vuz:NumPackets", bSave, command.m_iNumPackets);
            break;
        case CF_DST:
            SyncChildValue(element, L"vuz:DST", bSave, command.m_bDST);
            break;
        case CF_DATA_SIZE:
            SyncChildValue(element, L"vuz:DataSize", bSave, command.m_iExtraDataSize);
            break;
        }
    }
}

template <size_t N>
EDeviceFeature FeatureByMediaType(const EDeviceFeature (&table)[N], ESourceChannelType type)
{
    if (type >= 1 && static_cast<size_t>(type) <= N)
        return table[type - 1];
    return EDF_SET_MISC_PARAMETERS;
}
} // namespace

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

SCaptureDeviceCommand::~SCaptureDeviceCommand() = default;

void SCaptureDeviceCommand::ToXML(CEasyXMLNode& parent)
{
    if (m_ectType == CT_UNDEFINED)
        return;
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceCommand", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void SCaptureDeviceCommand::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

int SCaptureDeviceCommand::GetExtraBinaryData(void*** data)
{
    *data = &m_pExtraData;
    return m_iExtraDataSize;
}

int SCaptureDeviceCommand::GetXMLMessageType()
{
    return 1;
}

void SCaptureDeviceCommand::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncXMLAttributeEnum(element, L"vuz:Type", g_wszProductNamespaceURI, g_CommandStringEnumerations, bSave,
                         m_ectType);
    SyncAttribute(element, L"vuz:DeviceID", bSave, m_iDeviceID);
    SyncXMLAttributeValue(element, L"vuz:MonitorsChain", g_wszProductNamespaceURI, bSave, m_wsMonitorsChain);
    const ECommandField* fields = FindCommandTypeFields(m_ectType);
    if (fields)
        BindCommandFields(*this, element, bSave, fields);
}

void SCaptureDeviceCommand::SyncXMLForChannel(CEasyXMLNode& element, bool bSave)
{
    SyncChildEnum(element, L"vuz:MediaType", g_SourceChannelTypesEnumeration, bSave, m_sctMediaType);
    SyncChildValue(element, L"vuz:Index", bSave, m_iIndex);
}

const wchar_t* SCaptureDeviceCommand::GetCommandName() const
{
    return mu::syncxml::FindEnumName(g_CommandStringEnumerations, m_ectType);
}

EDeviceAccessLevel SCaptureDeviceCommand::GetRequiredAccessLevelForCommand(ECommandType type)
{
    for (const SCommandAccessLevelRequirement& row : g_CommandAccessLevelRequirements)
    {
        if (row.m_ectType == type)
            return row.m_edalLevel;
    }
    return EDAL_LEVEL_ADMINISTRATIVE;
}

EDeviceAccessLevel SCaptureDeviceCommand::GetRequiredAccessLevelForCommand() const
{
    return GetRequiredAccessLevelForCommand(m_ectType);
}

EDeviceFeature SCaptureDeviceCommand::GetRequiredFeature() const
{
    switch (m_ectType)
    {
    case CT_START_STREAMING:
    case CT_STOP_STREAMING:
    case CT_START_STREAMING_MULTIPLE_CHANNELS:
    case CT_SEND_MEDIA_HEADERS:
        return FeatureByMediaType(s_StreamingFeatures, m_sctMediaType);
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
    case CT_RESTART_CHANNEL:
    case CT_REFRESH_ENCODER:
        if (m_sctMediaType == SCT_VIDEO_STREAM)
            return EDF_RESET_VIDEO;
        if (m_sctMediaType == SCT_AUDIO_STREAM)
            return EDF_RESET_AUDIO;
        return EDF_SET_MISC_PARAMETERS;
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
    case CT_START_RECORDING:
        if (m_iVideoChannel >= 0)
            return EDF_RECORD_VIDEO;
        if (m_iAudioChannel >= 0)
            return EDF_RECORD_AUDIO;
        return EDF_UNDEFINED;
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
    case CT_ZOOM_CAMERA:
    case CT_FOCUS:
    case CT_SET_IRIS:
        return EDF_ZOOM_CAMERA;
    case CT_EMPTY_LOCATIONS_LIST:
    case CT_DISPLAY_CAMERA_MENU:
    case CT_REMOVE_CAMERA_PRESET:
    case CT_EMPTY_CAMERA_PRESETS_LIST:
        return EDF_RESET_CAMERA_LOCATIONS;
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
    case CT_SET_VMD_RECTANGLE:
    case CT_SET_VMD_SPACIAL_THRESHOLD:
    case CT_SET_VMD_LIGHT_THRESHOLD:
    case CT_ENABLE_VMD:
    case CT_SET_VIDEO_FRAME_ROTATION:
        return EDF_SET_VIDEO_PARAMETERS;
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

bool SCaptureDeviceCommand::IsAckRequiredForCommand(ECommandType type)
{
    return type != CT_REQUEST_FILE_CONTENT;
}

bool SCaptureDeviceCommand::IsServerIndexed() const
{
    return m_emrMachineRole == MR_SERVER && m_ectType != CT_START_RECORDING && m_ectType != CT_STOP_RECORDING;
}

void SCaptureDeviceCommand::SetMachineRoleByStorageHostType(EStorageHostType type)
{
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

EStorageHostType SCaptureDeviceCommand::GetStorageHostTypeByMachineRole() const
{
    for (const SStorageMachineRole& pair : g_StorageMachineRoles)
    {
        if (pair.m_emrRole == m_emrMachineRole)
            return pair.m_eshtHostType;
    }
    return ESHT_UNDEFINED;
}

int SCaptureDeviceCommand::GetFirstMonitorInChain() const
{
    if (m_wsMonitorsChain.empty())
        return 0;
    return mu::StringToInt(m_wsMonitorsChain);
}

void SCaptureDeviceCommand::AddMonitorToChainStart(int monitorID)
{
    std::wstring id;
    mu::IntToString(monitorID, id);
    if (m_wsMonitorsChain.empty())
        m_wsMonitorsChain = id;
    else
        m_wsMonitorsChain.insert(0, id + L",");
}

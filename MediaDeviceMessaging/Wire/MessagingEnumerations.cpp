/*
 * Holds the constant tables that pair enumeration values with their texts, and decides which
 * access level a device feature needs. The texts are data as well as labels: the channel records,
 * for example, pass the codec table to their XML binding, so spelling, spaces and letter case
 * matter. The feature rule is a table too, searched by GetRequiredAccessLevelForDeviceFeature, and
 * its rows follow the order of the feature names. Array bounds are written out: an extra row
 * without a larger bound does not compile, while a larger bound without a row leaves a zeroed
 * entry with a null text.
 */
#include "Wire/MessagingEnumerations.h"

const SStorageFunctionalStateEnum g_StorageFunctionalStates[7] = {
    {ESFS_UNKNOWN, L"Unknown"},
    {ESFS_OK, L"OK"},
    {ESFS_READ_ONLY, L"Read Only"},
    {ESFS_FULL, L"Full"},
    {ESFS_LIMITED, L"Limited"},
    {ESFS_FAULTY, L"Faulty"},
    {ESFS_MISSING, L"Missing"},
};

// There is no row for an unknown or undefined action here, so code that needs an unset state
// cannot take its text from this table.
const SStreamProcessingActionEnum g_StreamProcessingActions[4] = {
    {ESPA_DISABLE, L"Disable"},
    {ESPA_FORWARD_AS_IS, L"Forward As Is"},
    {ESPA_TRANSCODE, L"Transcode"},
    {ESPA_NATIVE, L"Native"},
};

const SNetworkInterfaceUtilizationPolicyEnum g_NetworkInterfaceUtilizationPolicies[2] = {
    {ENIUP_PRIORITIZE, L"Prioritize"},
    {ENIUP_ALL_TOGETHER, L"All Together"},
};

const SAudioChannelsGroupingEnum g_AudioChannelsGrouping[3] = {
    {EACG_FIXED, L"Fixed"},
    {EACG_MULTIPLE_SUBCHANNELS, L"Multiple Subchannels"},
    {EACG_MULTIPLE_CHANNELS, L"Multiple Channels"},
};

// Recording appears in two modes, broadcast and offline, each with its own text, so a test for
// recording has to consider both rows.
const SDeviceOperationModeEnum g_DeviceOperationModes[5] = {
    {EDOM_ONLINE, L"Online"},
    {EDOM_OFFLINE, L"Offline"},
    {EDOM_BROADCAST_RECORDING, L"Broadcast Recording"},
    {EDOM_OFFLINE_RECORDING, L"Offline Recording"},
    {EDOM_LOW_POWER, L"Low Power"},
};

// Letter case is not uniform: "User Abort" and "Command Rejected" capitalize both words, while
// "File not found" and the file error texts do not. Copy a text exactly when comparing against it.
const SFileTransferEndReasonEnum g_FileTransferEndReasons[8] = {
    {EFTER_UNKNOWN, L"Unknown"},
    {EFTER_COMPLETE, L"Complete"},
    {EFTER_USER_ABORT, L"User Abort"},
    {EFTER_FILE_NOT_FOUND, L"File not found"},
    {EFTER_FILE_CREATION_ERROR, L"File creation error"},
    {EFTER_FILE_READ_ERROR, L"File read error"},
    {EFTER_FILE_WRITE_ERROR, L"File write error"},
    {EFTER_COMMAND_REJECTED, L"Command Rejected"},
};

const SGlobalTimeSourceTypeEnum g_GlobalTimeSourceTypes[3] = {
    {EGTST_UNDEFINED, L"Undefined"},
    {EGTST_NTP, L"NTP"},
    {EGTST_GPS, L"GPS"},
};

// Five rows cover three values, because EVFRS_NO and EVFRS_YES each have a second text. Matching
// by text thus accepts "False" as well as "No", and "True" as well as "Yes". Keep the "No" and
// "Yes" rows ahead of their doubles: a search by value from the front then yields "No" for
// EVFRS_NO, not "False".
const SVideoFrameRotationSupportEnum g_VideoFrameRoationOptions[5] = {
    {EVFRS_NO, L"No"},
    {EVFRS_YES, L"Yes"},
    {EVFRS_VIEWER_ONLY, L"Viewer Only"},
    {EVFRS_NO, L"False"},
    {EVFRS_YES, L"True"},
};

const SAccessPointRoleEnum g_AccessPointRoles[3] = {
    {EAPR_UNDEFINED, L"Undefined"},
    {EAPR_CLIENT, L"Client"},
    {EAPR_HOST, L"Host"},
};

const SDeviceOperationLimitEnum g_DeviceOperationLimits[4] = {
    {EDOL_UNDEFINED, L"Undefined"},
    {EDOL_NORMAL_OPERATION, L"Normal Operation"},
    {EDOL_COMPLETE_SHUTDOWN, L"Complete Shutdown"},
    {EDOL_WIRELESS_MODEMS_DISABLED, L"Wireless Modems Disabled"},
};

const SVideoDetectionStateEnum g_VideoDetectionStates[3] = {
    {EVDS_UNKNOWN, L"Unknown"},
    {EVDS_MISSING, L"Missing"},
    {EVDS_DETECTED, L"Detected"},
};

const SBatteryChargingStateEnum g_BatteryChargingStates[4] = {
    {EBCS_UNKNOWN, L"Unknown"},
    {EBCS_NOT_CHARGING, L"Not Charging"},
    {EBCS_CHARGING, L"Charging"},
    {EBCS_FULL, L"Full"},
};

// The texts carry both width and byte order, and the two 24-bit rows differ in order alone. The
// bytes 01 00 00 read as 1 in little-endian order and as 65536 in big-endian order, so the two
// must stay distinct.
const SDiagnosticValueEncodingEnum g_DiagnosticValuesEncodings[5] = {
    {EDVE_UNDEFINED, L"Undefined"},
    {EDVE_INT16LE, L"Int16LE"},
    {EDVE_INT24LE, L"Int24LE"},
    {EDVE_INT24BE, L"Int24BE"},
    {EDVE_FLOAT32LE, L"Float32LE"},
};

const SDiagnosticValueTypeEnum g_DiagnosticValueTypes[2] = {
    {EDVT_UNDEFINED, L"Undefined"},
    {EDVT_ANGLE, L"Angle"},
};

const SModemInterfaceTypeEnum g_ModemInterfaceTypeEnums[3] = {
    {EMIT_DEFAULT, L"Default"},
    {EMIT_AT_PPP, L"AT+PPP"},
    {EMIT_QMI, L"QMI"},
};

// A text cannot be derived from its enumerator: ECLM_BASED is written "Base", without the final
// letter.
const SCellularLocationModeEnum g_CellularLocationModes[3] = {
    {ECLM_NONE, L"None"},
    {ECLM_BASED, L"Base"},
    {ECLM_ASSISTED, L"Assisted"},
};

// "Any" is a choice rather than a file format, so code that must pick a real container has to
// handle EMFF_ANY separately.
const SMediaFileFormatEnum g_MediaFileFormatEnums[6] = {
    {EMFF_ANY, L"Any"},
    {EMFF_RAW, L"Raw"},
    {EMFF_FLV, L"FLV"},
    {EMFF_AVI, L"AVI"},
    {EMFF_MP4, L"MP4"},
    {EMFF_WAV, L"WAV"},
};

// Each row has a number between value and text: 0 for the undefined codec, 1 for H264 and 2 for
// the four audio codecs. A new codec needs that number as well as a text. The texts are bound to
// vuz:CompressionAlgorithm in channel descriptions that are also stored beside recordings, so
// renaming one affects the reading of existing data.
const SMediaCodecEnum g_MediaCodecEnums[6] = {
    {EMC_UNDEFINED, 0, L"Undefined"},
    {EMC_H264_VIDEO, 1, L"H264"},
    {EMC_AAC_AUDIO, 2, L"AAC"},
    {EMC_PCM_AUDIO, 2, L"PCM"},
    {EMC_PCMU_AUDIO, 2, L"PCMU"},
    {EMC_PCMA_AUDIO, 2, L"PCMA"},
};

// Four states, not two: "Undefined" and "Default" are separate from "No" and "Yes". Turning such a
// value into a bool means first deciding what these two stand for in that place.
const SBooleanOptionValueEnum g_BooleanOptionValueEnums[4] = {
    {EBOV_UNDEFINED, L"Undefined"},
    {EBOV_DEFAULT, L"Default"},
    {EBOV_NO, L"No"},
    {EBOV_YES, L"Yes"},
};

const SNetworkInterfaceTypeEnum g_NetworkInterfaceTypeEnums[8] = {
    {ENIT_UNKNOWN, L"Unknown"},
    {ENIT_LOCALHOST, L"Local host"},
    {ENIT_ETHERNET, L"Ethernet"},
    {ENIT_WIFI, L"WiFi"},
    {ENIT_CELLULAR, L"Cellular"},
    {ENIT_VPN, L"VPN"},
    {ENIT_USB, L"USB"},
    {ENIT_BT, L"Bluetooth"},
};

// Several texts are shortened or reworded forms of the enumerator, such as "VUZ Bin" for
// ECF_VUZ_BINARY_ZLIB and "Web Req 1" for ECF_WEB_REQUEST_1, so look them up here instead of
// building them from the name.
const SConnectionFormatEnum g_ConFormatEnums[13] = {
    {ECF_UNKNOWN, L"Unknown"},
    {ECF_VUZ_XML, L"VUZ XML"},
    {ECF_VUZ_BINARY_ZLIB, L"VUZ Bin"},
    {ECF_RTMP, L"RTMP"},
    {ECF_HTTP, L"HTTP"},
    {ECF_RTSP, L"RTSP"},
    {ECF_WEB_REQUEST_1, L"Web Req 1"},
    {ECF_VEVEDA4, L"VEVEDA4"},
    {ECF_TRACKER_UDP, L"Tracker UDP"},
    {ECF_DUVED, L"DUVED"},
    {ECF_WEB_SOCKET, L"WebSocket"},
    {ECF_FCM, L"FCM"},
    {ECF_EXT_MSG, L"External Messaging"},
};

const SValueTypeEnum g_ValueTypeEnums[4] = {
    {EVT_UNDEFINED, L"Undefined"},
    {EVT_NUMERIC, L"Numeric"},
    {EVT_OPTIONS, L"Options"},
    {EVT_BOOLEAN, L"Boolean"},
};

// A "Preferred" row is a different setting from its plain counterpart, since a preference leaves
// the other path open. Do not merge the two pairs.
const SMOSMSServiceTypeEnum g_MOSMSServiceTypeEnums[4] = {
    {EMOSMSST_GPRS, L"GPRS"},
    {EMOSMSST_CS, L"Circuit Switched"},
    {EMOSMSST_GPRS_PREF, L"GPRS Preferred"},
    {EMOSMSST_CS_PREF, L"Circuit Switched Preferred"},
};

const SStorageHostTypeEnum g_StorageHostTypeEnums[4] = {
    {ESHT_UNDEFINED, L"Undefined"},
    {ESHT_DEVICE, L"Device"},
    {ESHT_NODE, L"Node"},
    {ESHT_MONITOR, L"Monitor"},
};

const STransportLayerProtocolEnum g_TransportLayerProtocolEnums[3] = {
    {ETLP_ANY, L"Any"},
    {ETLP_TCP, L"TCP"},
    {ETLP_UDP, L"UDP"},
};

// These 32 features appear in the same order in g_DeviceFeatureAccessLevelRequirements. A new
// feature needs a row in both tables: this one gives it a text, the other its access level.
const SDeviceFeatureEnum g_DeviceFeatureEnums[32] = {
    {EDF_UNDEFINED, L"Undefined"},
    {EDF_WATCH_VIDEO, L"Watch Video"},
    {EDF_HEAR_AUDIO, L"Hear Audio"},
    {EDF_SET_VIDEO_PARAMETERS, L"Set Video Parameters"},
    {EDF_SET_AUDIO_PARAMETERS, L"Set Audio Parameters"},
    {EDF_NAMING, L"Naming"},
    {EDF_ENABLING, L"Enabling"},
    {EDF_SET_PORT_VALUES, L"Set Port Values"},
    {EDF_RECORD_VIDEO, L"Record Video"},
    {EDF_RECORD_AUDIO, L"Record Audio"},
    {EDF_RESET_DEVICE, L"Reset Device"},
    {EDF_RESET_VIDEO, L"Reset Video"},
    {EDF_RESET_AUDIO, L"Reset Audio"},
    {EDF_MOVE_CAMERA, L"Move Camera"},
    {EDF_ZOOM_CAMERA, L"Zoom Camera"},
    {EDF_SAVE_CAMERA_LOCATION, L"Save Camera Location"},
    {EDF_RESET_CAMERA_LOCATIONS, L"Reset Camera Locations"},
    {EDF_PLAYBACK, L"Playback"},
    {EDF_MODIFY_RECORDINGS, L"Modify Recordings"},
    {EDF_SET_SMS_PARAMETERS, L"Set SMS Parameters"},
    {EDF_SET_MISC_PARAMETERS, L"Set Misc Parameters"},
    {EDF_BROADCAST_VIDEO, L"Broadcast Video"},
    {EDF_BROADCAST_AUDIO, L"Broadcast Audio"},
    {EDF_VIEW_LOCATION, L"View Location"},
    {EDF_VIEW_SIGNAL, L"View Signal"},
    {EDF_ADD_EVENTS, L"Add Events"},
    {EDF_VIEW_BATTERY_STATUS, L"View Battery Status"},
    {EDF_VIEW_TIME_ALIVE, L"View Time Alive"},
    {EDF_VIEW_EVENTS, L"View Events"},
    {EDF_VIEW_LOG, L"View Log"},
    {EDF_VIEW_MOTION_SENSING, L"View Motion Sensing"},
    {EDF_VIEW_FILE_TRANSFERS, L"View File Transfers"},
};

const SMediaStreamDestinationEnum g_MediaStreamDestinationEnums[2] = {
    {EMSD_BROADCAST, L"Broadcast"},
    {EMSD_RECORDING, L"Recording"},
};

const SRemoteFileSystemEnumeration g_RemoteFileSystemsEnumeration[4] = {
    {ERFST_NONE, L"None"},
    {ERFST_SMB, L"SMB"},
    {ERFST_NFS, L"NFS"},
    {ERFST_USB, L"USB"},
};

const SModemConfigMethodEnumeration g_ModemConfigMethodEnumeration[3] = {
    {EMCM_NONE, L"None"},
    {EMCM_MANUAL, L"Manual"},
    {EMCM_AUTOMATIC, L"Automatic"},
};

const SNetworkAddressConfigMethodEnumeration g_NetworkAddressConfigMethodEnumeration[3] = {
    {ENACM_UNDEFINED, L"Undefined"},
    {ENACM_DHCP, L"DHCP"},
    {ENACM_MANUAL, L"Manual"},
};

// The last two rows are the types that IsDiagnosticViewerType accepts. A new viewer type added
// here counts as non-diagnostic until that function names it too.
const SRealTimeViewerTypeEnumeration g_RTViewerTypeEnumeration[5] = {
    {ERTVT_UNDEFINED, L"Undefined"},
    {ERTVT_VIDEO, L"Video"},
    {ERTVT_LOCATION, L"Location"},
    {ERTVT_ANGLE, L"Angle"},
    {ERTVT_2D_GRAPH, L"2D Graph"},
};

const SFileTransferCategoryEnumeration g_FileTransferCategoriesEnumeration[4] = {
    {EFTC_UNDEFINED, L"Undefined"},
    {EFTC_RECORDING, L"Recording"},
    {EFTC_SOFTWARE_UPDATE, L"Software Update"},
    {EFTC_DOWNLOADS, L"Downloads"},
};

// The first DAVINCI version has the text "Linux DAVINCI" with no number, while versions 2 to 13
// end in "v2" to "v13". As the first text is a prefix of the others, compare whole strings: a
// prefix match would take "Linux DAVINCI v7" for version 1.
const SHWSWPlatformTypeEnumeration g_HWSWPlatformTypesEnumeration[24] = {
    {EHWSWPT_UNDEFINED, L"Undefined"},
    {EHWSWPT_EZKIT_561, L"EZ-Kit 561"},
    {EHWSWPT_BTX_CM_561, L"BTX CM 561"},
    {EHWSWPT_VUZ_DEV_V1, L"VUZ Device v1"},
    {EHWSWPT_VUZ_DEV_V2, L"VUZ Device v2"},
    {EHWSWPT_WIN32, L"Win32"},
    {EHWSWPT_LINUX_x86, L"Linux x86"},
    {EHWSWPT_ARMV4I_WM6, L"ARMV4I WM6"},
    {EHWSWPT_LINUX_DAVINCI_V1, L"Linux DAVINCI"},
    {EHWSWPT_ARM_IPHONE, L"ARM iPhone"},
    {EHWSWPT_ARM_ANDROID, L"ARM Android"},
    {EHWSWPT_ARM_SYMBIAN, L"ARM Symbian"},
    {EHWSWPT_LINUX_DAVINCI_V2, L"Linux DAVINCI v2"},
    {EHWSWPT_LINUX_DAVINCI_V3, L"Linux DAVINCI v3"},
    {EHWSWPT_LINUX_DAVINCI_V4, L"Linux DAVINCI v4"},
    {EHWSWPT_LINUX_DAVINCI_V5, L"Linux DAVINCI v5"},
    {EHWSWPT_LINUX_DAVINCI_V6, L"Linux DAVINCI v6"},
    {EHWSWPT_LINUX_DAVINCI_V7, L"Linux DAVINCI v7"},
    {EHWSWPT_LINUX_DAVINCI_V8, L"Linux DAVINCI v8"},
    {EHWSWPT_LINUX_DAVINCI_V9, L"Linux DAVINCI v9"},
    {EHWSWPT_LINUX_DAVINCI_V10, L"Linux DAVINCI v10"},
    {EHWSWPT_LINUX_DAVINCI_V11, L"Linux DAVINCI v11"},
    {EHWSWPT_LINUX_DAVINCI_V12, L"Linux DAVINCI v12"},
    {EHWSWPT_LINUX_DAVINCI_V13, L"Linux DAVINCI v13"},
};

// The undefined type comes last here and has a null text, the only null among these tables. Code
// that compares or prints the texts must test for null before using the last row.
const SZELApplicationTypeEnumeration g_VUZApplicationTypesEnumeration[13] = {
    {EZELAPPT_DEVICE_PROGRAM, L"Device Program"},
    {EZELAPPT_DEVICE_APPLICATION, L"Device Application"},
    {EZELAPPT_MONITOR_APPLICATION, L"Monitor Application"},
    {EZELAPPT_MONITOR_CLIENT_APPLICATION, L"Monitor Client Application"},
    {EZELAPPT_TRANSMITTER_APPLICATION, L"Transmitter Application"},
    {EZELAPPT_CONSOLE_APPLICATION, L"Console"},
    {EZELAPPT_MOBILE_MONITOR_APPLICATION, L"Mobile Monitor"},
    {EZELAPPT_USER_APPLICATION, L"User Application"},
    {EZELAPPT_ACTIVEX_CONTROL, L"AciveX Control"},
    {EZELAPPT_MOBILE_STREAMING_APPLICATION, L"Mobile Streaming Application"},
    {EZELAPPT_WSDS_CONFIG_UTILITY, L"Wireless Sensors Configuration Utility"},
    {EZELAPPT_DOTNET_APPLICATION, L".Net Application"},
    {EZELAPPT_UNDEFINED, nullptr},
};

// Rows run from "Undefined" through "Forbidden" up to "Administrative". The requirement table
// further down uses six of these levels; no feature there asks for "Forbidden", "Searchable" or
// "Advanced".
const SDeviceAccessLevelStringEnumeration g_DeviceAccessLevelEnumeration[9] = {
    {EDAL_LEVEL_UNDEFINED, L"Undefined"},
    {EDAL_LEVEL_FORBIDDEN, L"Forbidden"},
    {EDAL_LEVEL_SEARCHABLE, L"Searchable"},
    {EDAL_LEVEL_AWARE, L"Aware"},
    {EDAL_LEVEL_LOCATION_AWARE, L"Location Aware"},
    {EDAL_LEVEL_PASSIVE, L"Passive"},
    {EDAL_LEVEL_ACTIVE, L"Active"},
    {EDAL_LEVEL_ADVANCED, L"Advanced"},
    {EDAL_LEVEL_ADMINISTRATIVE, L"Administrative"},
};

const SHardwareConnectionMethodEnumeration g_HardwareConnectionMethodsEnumeration[3] = {
    {EHCMETHOD_NO_CONNECTION, L"No Connection"},
    {EHCMETHOD_SERIAL_MODEM, L"Serial Modem"},
    {EHCMETHOD_AUTOMATIC, L"Automatic"},
};

const SConnectionToleranceEnumeration g_ConnectionToleranceEnumeration[3] = {
    {CTOL_UNDEFINED, L"Undefined"},
    {CTOL_LOW, L"Low"},
    {CTOL_HIGH, L"High"},
};

const SConnectionTypeStringEnumeration g_ConnectionTypesEnumeration[4] = {
    {ECT_NO_CONNECTION, L"No Connection"},
    {ECT_CONNECTION_TO_SERVER, L"Connection to server"},
    {ECT_CONNECTION_AS_SERVER, L"Connection as a server"},
    {ECT_MULTIPLE_CONNECTIONS, L"Multiple Connections"},
};

const SPPPAuthenticationTypeStringEnumeration g_PPPAuthTypeEnumerations[4] = {
    {PPPAT_NONE, L"None"},
    {PPPAT_ANY, L"Any"},
    {PPPAT_PAP, L"PAP"},
    {PPPAT_CHAP, L"CHAP"},
};

// The "Files Folder" row describes a folder, so a value from this table does not always refer to a
// single file.
const SMediaFileTypeStringEnumeration g_MediaFileTypeEnumerations[11] = {
    {MFT_UNDEFINED, L"Undefined"},
    {MFT_AUDIO_FILE, L"Audio File"},
    {MFT_VIDEO_FILE, L"Video File"},
    {MFT_MIXED_FILE, L"Mixed File"},
    {MFT_FILES_FOLDER, L"Files Folder"},
    {MFT_LOCATIONS_LOG_FILE, L"Locations Log"},
    {MFT_JPG_IMAGE_FILE, L"JPEG Image File"},
    {MFT_EVENTS_LOG_FILE, L"Events Log"},
    {MFT_DEBUG_LOG_FILE, L"Debug Log"},
    {MFT_TRANSFERS_LIST_FILE, L"Transfers List"},
    {MFT_MODEM_DIAGNOSTIC_LOG_FILE, L"Modem Diagnostic Log"},
};

// Live, playback and outgoing streams have separate rows, for example "Video", "Playback Video"
// and "Video Out". Code that handles all video has to test each of these values.
const SSourceChannelTypeString g_SourceChannelTypesEnumeration[15] = {
    {SCT_UNDEFINED, L"Undefined"},
    {SCT_VIDEO_STREAM, L"Video"},
    {SCT_AUDIO_STREAM, L"Audio"},
    {SCT_PLAYBACK_VIDEO_STREAM, L"Playback Video"},
    {SCT_PLAYBACK_AUDIO_STREAM, L"Playback Audio"},
    {SCT_MIXED_CHANNELS, L"Mixed"},
    {SCT_VIDEO_OUT_STREAM, L"Video Out"},
    {SCT_AUDIO_OUT_STREAM, L"Audio Out"},
    {SCT_END_OF_STREAM, L"End Of Stream"},
    {SCT_ECG_STREAM, L"ECG Stream"},
    {SCT_DIAGNOSTIC_STREAM, L"Diagnostic Stream"},
    {SCT_GENERAL, L"General"},
    {SCT_TEMPERATURE_STREAM, L"Temperature"},
    {SCT_SERIAL_PORT_STREAM, L"Serial Port"},
    {SCT_SERIAL_PORT_OUT_STREAM, L"Serial Port Out"},
};

// The level each feature needs, one row per feature. Viewing mostly asks for less than changing:
// signal, battery and time alive need EDAL_LEVEL_AWARE, and watching or playback
// EDAL_LEVEL_PASSIVE, while most controls need EDAL_LEVEL_ACTIVE. Two viewing features break that
// pattern: the log needs EDAL_LEVEL_ADMINISTRATIVE and motion sensing EDAL_LEVEL_ACTIVE. Location
// has a level of its own, EDAL_LEVEL_LOCATION_AWARE.
const SDeviceFeatureAccessLevelRequirement g_DeviceFeatureAccessLevelRequirements[32] = {
    {EDF_UNDEFINED, EDAL_LEVEL_UNDEFINED},
    {EDF_WATCH_VIDEO, EDAL_LEVEL_PASSIVE},
    {EDF_HEAR_AUDIO, EDAL_LEVEL_PASSIVE},
    {EDF_SET_VIDEO_PARAMETERS, EDAL_LEVEL_ACTIVE},
    {EDF_SET_AUDIO_PARAMETERS, EDAL_LEVEL_ACTIVE},
    {EDF_NAMING, EDAL_LEVEL_ADMINISTRATIVE},
    {EDF_ENABLING, EDAL_LEVEL_ADMINISTRATIVE},
    {EDF_SET_PORT_VALUES, EDAL_LEVEL_ACTIVE},
    {EDF_RECORD_VIDEO, EDAL_LEVEL_ACTIVE},
    {EDF_RECORD_AUDIO, EDAL_LEVEL_ACTIVE},
    {EDF_RESET_DEVICE, EDAL_LEVEL_ADMINISTRATIVE},
    {EDF_RESET_VIDEO, EDAL_LEVEL_ACTIVE},
    {EDF_RESET_AUDIO, EDAL_LEVEL_ACTIVE},
    {EDF_MOVE_CAMERA, EDAL_LEVEL_ACTIVE},
    {EDF_ZOOM_CAMERA, EDAL_LEVEL_ACTIVE},
    {EDF_SAVE_CAMERA_LOCATION, EDAL_LEVEL_ACTIVE},
    {EDF_RESET_CAMERA_LOCATIONS, EDAL_LEVEL_ACTIVE},
    {EDF_PLAYBACK, EDAL_LEVEL_PASSIVE},
    {EDF_MODIFY_RECORDINGS, EDAL_LEVEL_ACTIVE},
    {EDF_SET_SMS_PARAMETERS, EDAL_LEVEL_ADMINISTRATIVE},
    {EDF_SET_MISC_PARAMETERS, EDAL_LEVEL_ADMINISTRATIVE},
    {EDF_BROADCAST_VIDEO, EDAL_LEVEL_ACTIVE},
    {EDF_BROADCAST_AUDIO, EDAL_LEVEL_ACTIVE},
    {EDF_VIEW_LOCATION, EDAL_LEVEL_LOCATION_AWARE},
    {EDF_VIEW_SIGNAL, EDAL_LEVEL_AWARE},
    {EDF_ADD_EVENTS, EDAL_LEVEL_ACTIVE},
    {EDF_VIEW_BATTERY_STATUS, EDAL_LEVEL_AWARE},
    {EDF_VIEW_TIME_ALIVE, EDAL_LEVEL_AWARE},
    {EDF_VIEW_EVENTS, EDAL_LEVEL_PASSIVE},
    {EDF_VIEW_LOG, EDAL_LEVEL_ADMINISTRATIVE},
    {EDF_VIEW_MOTION_SENSING, EDAL_LEVEL_ACTIVE},
    {EDF_VIEW_FILE_TRANSFERS, EDAL_LEVEL_PASSIVE},
};

// Searches the requirement table from the front and returns the level of the first matching row.
// EDF_PLAYBACK, for example, matches the 18th row and gives EDAL_LEVEL_PASSIVE. The function only
// reports the level; comparing it with what a peer holds is left to the caller.
EDeviceAccessLevel GetRequiredAccessLevelForDeviceFeature(EDeviceFeature feature)
{
    for (const SDeviceFeatureAccessLevelRequirement& row : g_DeviceFeatureAccessLevelRequirements)
    {
        // Matching on the stored feature, not using it as an index, keeps the result right even if
        // rows are reordered or the enumeration values have gaps.
        if (row.m_edfFeature == feature)
            return row.m_edalLevel;
    }
    // Reached for a feature without a row, such as a number outside the enumeration or a feature
    // not yet added to the table. It then asks for the administrative level instead of a low one.
    // EDF_UNDEFINED does not get here, because its own row returns EDAL_LEVEL_UNDEFINED.
    return EDAL_LEVEL_ADMINISTRATIVE;
}

// True for the angle and 2D graph viewers. Video, location, undefined and unlisted values all give
// false.
bool IsDiagnosticViewerType(ERealTimeViewerType type)
{
    return type == ERTVT_ANGLE || type == ERTVT_2D_GRAPH;
}

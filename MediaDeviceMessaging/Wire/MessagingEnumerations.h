/*
 * Defines the int-backed enumerations of the protocol and declares, for each, a constant table
 * that turns its values into text and back. The tables share one row template, so a generic
 * binding can take any message field together with its table: writing looks the value up to get a
 * name, reading looks the name up to get a value. A second kind of table pairs device features
 * with access levels and is consulted through a function instead of a binding. A new value
 * therefore needs its enumerator, a larger row count in the table's declaration and a row in the
 * table's definition, changed together.
 */
#pragma once

#include "Network/NetworkInterfaces.h"

// Enumerations shared by the protocol records, each with its {value, name} table.
// Names are what the XML records, the settings files and the administration pages write.
// Lookups walk every row in order and the first match wins; a value may have several rows
// (the first is the one written) and a row without a name is never written nor matched.

enum EStorageFunctionalState : int
{
    // A new SMonitorMessage starts with this state. The state travels as "vuz:FunctionalState" in
    // the storage conditions message.
    ESFS_UNKNOWN = 0,
    ESFS_OK = 1,
    ESFS_READ_ONLY = 2,
    ESFS_FULL = 3,
    ESFS_LIMITED = 4,
    ESFS_FAULTY = 5,
    ESFS_MISSING = 6,
    // Has no initialiser, so it takes the last value plus one: ESFS_MISSING = 6 makes it 7, the
    // row count of g_StorageFunctionalStates. The other NUM_ enumerators work the same way. They
    // equal the number of values only while the values run from 0 without gaps and the highest one
    // stands last.
    NUM_STORAGE_FUNCTIONAL_STATES
};

// The fixed underlying type lets a variable hold any int, including numbers outside the list,
// without undefined behaviour. A switch over such a value still needs a path for numbers it does
// not know.
enum EStreamProcessingAction : int
{
    ESPA_DISABLE = 0,
    ESPA_FORWARD_AS_IS = 1,
    ESPA_TRANSCODE = 2,
    ESPA_NATIVE = 3,
    NUM_STREAM_PROCESSING_ACTIONS
};

// There is no neutral value here: 0 is already a real policy, so a zero-initialised field means
// ENIUP_PRIORITIZE and cannot be told apart from a deliberate choice.
enum ENetworkInterfaceUtilizationPolicy : int
{
    ENIUP_PRIORITIZE = 0,
    ENIUP_ALL_TOGETHER = 1,
    NUM_NETWORK_INTERFACE_UTILIZATION_POLICIES
};

enum EAudioChannelsGrouping : int
{
    EACG_FIXED = 0,
    EACG_MULTIPLE_SUBCHANNELS = 1,
    EACG_MULTIPLE_CHANNELS = 2,
    NUM_AUDIO_CHANNELS_GROUPING_MODES
};

// Zero is EDOM_ONLINE, so a mode that was merely zero-initialised reads as online. Code that must
// know whether a mode was set has to record that separately.
enum EDeviceOperationMode : int
{
    EDOM_ONLINE = 0,
    EDOM_OFFLINE = 1,
    EDOM_BROADCAST_RECORDING = 2,
    EDOM_OFFLINE_RECORDING = 3,
    EDOM_LOW_POWER = 4,
    NUM_DEVICE_OPERATION_MODES
};

// Success is 1, not 0. Test for EFTER_COMPLETE by name: a check for nonzero would also accept the
// aborted, rejected and failed transfers (2 to 7), and a check for zero finds just the unknown
// result.
enum EFileTransferEndReason : int
{
    EFTER_UNKNOWN = 0,
    EFTER_COMPLETE = 1,
    EFTER_USER_ABORT = 2,
    EFTER_FILE_NOT_FOUND = 3,
    EFTER_FILE_CREATION_ERROR = 4,
    EFTER_FILE_READ_ERROR = 5,
    EFTER_FILE_WRITE_ERROR = 6,
    EFTER_COMMAND_REJECTED = 7,
    NUM_FILE_TRANSFER_END_REASONS
};

enum EGlobalTimeSourceType : int
{
    EGTST_UNDEFINED = 0,
    EGTST_NTP = 1,
    EGTST_GPS = 2,
    NUM_GLOBAL_TIME_SOURCE_TYPES
};

// Not usable as a bool: EVFRS_VIEWER_ONLY is 2 and converts to true just like EVFRS_YES, so the
// three cases have to be compared by name.
enum EVideoFrameRotationSupport : int
{
    EVFRS_NO = 0,
    EVFRS_YES = 1,
    EVFRS_VIEWER_ONLY = 2,
    NUM_VIDEO_FRAME_ROTATION_OPTIONS
};

enum EAccessPointRole : int
{
    EAPR_UNDEFINED = 0,
    EAPR_CLIENT = 1,
    EAPR_HOST = 2,
    NUM_ACCESS_POINT_ROLES
};

// Normal operation is 1, so a nonzero value does not by itself mean that the device is restricted;
// the restrictions are 2 and 3.
enum EDeviceOperationLimit : int
{
    EDOL_UNDEFINED = 0,
    EDOL_NORMAL_OPERATION = 1,
    EDOL_COMPLETE_SHUTDOWN = 2,
    EDOL_WIRELESS_MODEMS_DISABLED = 3,
    NUM_DEVICE_OPERATION_LIMITS
};

enum EVideoDetectionState : int
{
    EVDS_UNKNOWN = 0,
    EVDS_MISSING = 1,
    EVDS_DETECTED = 2,
    NUM_VIDEO_DETECTION_STATES
};

// EBCS_NOT_CHARGING is nonzero, and EBCS_FULL is a state apart from EBCS_CHARGING. A comparison
// with EBCS_CHARGING alone is therefore false for a full battery.
enum EBatteryChargingState : int
{
    EBCS_UNKNOWN = 0,
    EBCS_NOT_CHARGING = 1,
    EBCS_CHARGING = 2,
    EBCS_FULL = 3,
    NUM_BATTERY_CHARGING_STATES
};

// A decoder has to take both the width and the byte order from this value. Mixing up the two
// 24-bit forms does not fail, it yields wrong numbers: the bytes 01 00 00 are 1 as EDVE_INT24LE
// but 65536 as EDVE_INT24BE.
enum EDiagnosticValueEncoding : int
{
    EDVE_UNDEFINED = 0,
    EDVE_INT16LE = 1,
    EDVE_INT24LE = 2,
    EDVE_INT24BE = 3,
    EDVE_FLOAT32LE = 4,
    NUM_DIAGNOSTIC_VALUE_ENCODINGS
};

enum EDiagnosticValueType : int
{
    EDVT_UNDEFINED = 0,
    EDVT_ANGLE = 1,
    NUM_DIAGNOSTIC_VALUE_TYPES
};

enum EModemInterfaceType : int
{
    EMIT_DEFAULT = 0,
    EMIT_AT_PPP = 1,
    EMIT_QMI = 2,
    NUM_MODEM_INTERFACE_TYPES
};

enum ECellularLocationMode : int
{
    ECLM_NONE = 0,
    ECLM_BASED = 1,
    ECLM_ASSISTED = 2,
    NUM_CELLULAR_LOCATION_MODES
};

// Zero is EMFF_ANY, not an undefined format, so a zero-initialised format field leaves the format
// open. ETransportLayerProtocol starts with an "any" value in the same way.
enum EMediaFileFormat : int
{
    EMFF_ANY = 0,
    EMFF_RAW = 1,
    EMFF_FLV = 2,
    EMFF_AVI = 3,
    EMFF_MP4 = 4,
    EMFF_WAV = 5,
    NUM_MEDIA_FILE_FORMATS
};

enum EMediaCodec : int
{
    EMC_UNDEFINED = 0,
    EMC_H264_VIDEO = 1,
    EMC_AAC_AUDIO = 2,
    EMC_PCM_AUDIO = 3,
    EMC_PCMU_AUDIO = 4,
    EMC_PCMA_AUDIO = 5,
    NUM_MEDIA_CODECS
};

// Four states, not two, and no conversion from or to bool is right. EBOV_NO is 2 and so converts
// to true, while a true cast to this type gives 1, which is EBOV_DEFAULT and not EBOV_YES (3).
// Compare and assign by name.
enum EBooleanOptionValue : int
{
    EBOV_UNDEFINED = 0,
    EBOV_DEFAULT = 1,
    EBOV_NO = 2,
    EBOV_YES = 3,
    NUM_BOOLEAN_OPTION_VALUES
};

// ENetworkInterfaceType is the network layer's own (Network/NetworkInterfaces.h).

enum EConnectionFormat : int
{
    ECF_UNKNOWN = 0,
    ECF_VUZ_XML = 1,
    ECF_VUZ_BINARY_ZLIB = 2,
    ECF_RTMP = 3,
    ECF_HTTP = 4,
    ECF_RTSP = 5,
    ECF_WEB_REQUEST_1 = 6,
    ECF_VEVEDA4 = 7,
    ECF_TRACKER_UDP = 8,
    ECF_DUVED = 9,
    ECF_WEB_SOCKET = 10,
    ECF_FCM = 11,
    ECF_EXT_MSG = 12,
    NUM_ECF_CONNECTION_FORMAT
};

enum EValueType : int
{
    EVT_UNDEFINED = 0,
    EVT_NUMERIC = 1,
    EVT_OPTIONS = 2,
    EVT_BOOLEAN = 3,
    NUM_EVT_VALUE_TYPES
};

// Zero is a real service type here as well, so an unset field reads as EMOSMSST_GPRS.
enum EMOSMSServiceType : int
{
    EMOSMSST_GPRS = 0,
    EMOSMSST_CS = 1,
    EMOSMSST_GPRS_PREF = 2,
    EMOSMSST_CS_PREF = 3,
    NUM_EMOSMSST_MO_SMS_SERVICE_TYPES
};

// A new SMonitorMessage starts with ESHT_DEVICE, not with the undefined 0; a sender that means a
// node or a monitor has to set it.
enum EStorageHostType : int
{
    ESHT_UNDEFINED = 0,
    ESHT_DEVICE = 1,
    ESHT_NODE = 2,
    ESHT_MONITOR = 3,
    NUM_ESHT_STORAGE_HOST_TYPES
};

enum ETransportLayerProtocol : int
{
    ETLP_ANY = 0,
    ETLP_TCP = 1,
    ETLP_UDP = 2,
    NUM_ETLP_PROTOCOLS
};

// A feature appears in two tables, its name in g_DeviceFeatureEnums and its required level in
// g_DeviceFeatureAccessLevelRequirements. Both have 32 rows, for the values 0 to 31, and both have
// to grow when a feature is added.
enum EDeviceFeature : int
{
    EDF_UNDEFINED = 0,
    EDF_WATCH_VIDEO = 1,
    EDF_HEAR_AUDIO = 2,
    EDF_SET_VIDEO_PARAMETERS = 3,
    EDF_SET_AUDIO_PARAMETERS = 4,
    EDF_NAMING = 5,
    EDF_ENABLING = 6,
    EDF_SET_PORT_VALUES = 7,
    EDF_RECORD_VIDEO = 8,
    EDF_RECORD_AUDIO = 9,
    EDF_RESET_DEVICE = 10,
    EDF_RESET_VIDEO = 11,
    EDF_RESET_AUDIO = 12,
    EDF_MOVE_CAMERA = 13,
    EDF_ZOOM_CAMERA = 14,
    EDF_SAVE_CAMERA_LOCATION = 15,
    EDF_RESET_CAMERA_LOCATIONS = 16,
    EDF_PLAYBACK = 17,
    EDF_MODIFY_RECORDINGS = 18,
    EDF_SET_SMS_PARAMETERS = 19,
    EDF_SET_MISC_PARAMETERS = 20,
    EDF_BROADCAST_VIDEO = 21,
    EDF_BROADCAST_AUDIO = 22,
    EDF_VIEW_LOCATION = 23,
    EDF_VIEW_SIGNAL = 24,
    EDF_ADD_EVENTS = 25,
    EDF_VIEW_BATTERY_STATUS = 26,
    EDF_VIEW_TIME_ALIVE = 27,
    EDF_VIEW_EVENTS = 28,
    EDF_VIEW_LOG = 29,
    EDF_VIEW_MOTION_SENSING = 30,
    EDF_VIEW_FILE_TRANSFERS = 31,
    NUM_EDF_DEVICE_FEATURES
};

// With EMSD_BROADCAST as 0 there is no "undefined" destination; a message whose destination was
// not set says broadcast.
enum EMediaStreamDestination : int
{
    EMSD_BROADCAST = 0,
    EMSD_RECORDING = 1,
    NUM_EMSD_MEDIA_STREAM_DESTINATIONS
};

enum ERemoteFileSystemType : int
{
    ERFST_NONE = 0,
    ERFST_SMB = 1,
    ERFST_NFS = 2,
    ERFST_USB = 3,
    NUM_ERFST_REMOTE_FILE_SYSTEM_TYPES
};

enum EModemConfigurationMethod : int
{
    EMCM_NONE = 0,
    EMCM_MANUAL = 1,
    EMCM_AUTOMATIC = 2,
    NUM_EMCM_MODEM_CONFIGURATION_METHODS
};

enum ENetworkAddressConfigurationMethod : int
{
    ENACM_UNDEFINED = 0,
    ENACM_DHCP = 1,
    ENACM_MANUAL = 2,
    NUM_ENACM_NETWORK_ADDRESS_CONFIG_METHODS
};

// A new viewer type also needs a decision in IsDiagnosticViewerType, which sorts these values into
// diagnostic viewers and the rest.
enum ERealTimeViewerType : int
{
    ERTVT_UNDEFINED = 0,
    ERTVT_VIDEO = 1,
    ERTVT_LOCATION = 2,
    ERTVT_ANGLE = 3,
    ERTVT_2D_GRAPH = 4,
    NUM_ERTVT_REAL_TIME_VIEWER_TYPE
};

// Besides naming transfers, these values tell where stored media came from: SMonitorMessage writes
// them as "vuz:StorageSource" and starts with EFTC_RECORDING.
enum EFileTransferCategory : int
{
    EFTC_UNDEFINED = 0,
    EFTC_RECORDING = 1,
    EFTC_SOFTWARE_UPDATE = 2,
    EFTC_DOWNLOADS = 3,
    NUM_EFTC_FILE_TRANSFER_CATEGORIES
};

// The DAVINCI values are not one range: V1 is 8, while V2 to V13 are 12 to 23. A test from V1 to
// V13 would also take in EHWSWPT_ARM_IPHONE (9), EHWSWPT_ARM_ANDROID (10) and EHWSWPT_ARM_SYMBIAN
// (11).
enum EHWSWPlatformType : int
{
    EHWSWPT_UNDEFINED = 0,
    EHWSWPT_EZKIT_561 = 1,
    EHWSWPT_BTX_CM_561 = 2,
    EHWSWPT_VUZ_DEV_V1 = 3,
    EHWSWPT_VUZ_DEV_V2 = 4,
    EHWSWPT_WIN32 = 5,
    EHWSWPT_LINUX_x86 = 6,
    EHWSWPT_ARMV4I_WM6 = 7,
    EHWSWPT_LINUX_DAVINCI_V1 = 8,
    EHWSWPT_ARM_IPHONE = 9,
    EHWSWPT_ARM_ANDROID = 10,
    EHWSWPT_ARM_SYMBIAN = 11,
    EHWSWPT_LINUX_DAVINCI_V2 = 12,
    EHWSWPT_LINUX_DAVINCI_V3 = 13,
    EHWSWPT_LINUX_DAVINCI_V4 = 14,
    EHWSWPT_LINUX_DAVINCI_V5 = 15,
    EHWSWPT_LINUX_DAVINCI_V6 = 16,
    EHWSWPT_LINUX_DAVINCI_V7 = 17,
    EHWSWPT_LINUX_DAVINCI_V8 = 18,
    EHWSWPT_LINUX_DAVINCI_V9 = 19,
    EHWSWPT_LINUX_DAVINCI_V10 = 20,
    EHWSWPT_LINUX_DAVINCI_V11 = 21,
    EHWSWPT_LINUX_DAVINCI_V12 = 22,
    EHWSWPT_LINUX_DAVINCI_V13 = 23,
    NUM_EHWSWPT_PLATFORM_TYPES
};

// The row type and the table go by different prefixes: SZELApplicationTypeEnumeration and
// g_VUZApplicationTypesEnumeration.
enum EZELApplicationType : int
{
    EZELAPPT_UNDEFINED = 0,
    EZELAPPT_DEVICE_PROGRAM = 1,
    EZELAPPT_DEVICE_APPLICATION = 2,
    EZELAPPT_MONITOR_APPLICATION = 3,
    EZELAPPT_MONITOR_CLIENT_APPLICATION = 4,
    EZELAPPT_TRANSMITTER_APPLICATION = 5,
    EZELAPPT_CONSOLE_APPLICATION = 6,
    EZELAPPT_MOBILE_MONITOR_APPLICATION = 7,
    EZELAPPT_USER_APPLICATION = 8,
    EZELAPPT_ACTIVEX_CONTROL = 9,
    EZELAPPT_MOBILE_STREAMING_APPLICATION = 10,
    EZELAPPT_WSDS_CONFIG_UTILITY = 11,
    EZELAPPT_DOTNET_APPLICATION = 12,
    NUM_EZELAPPT_APP_TYPES
};

// The numbers form a scale, since a feature states the least level it needs: EDAL_LEVEL_PASSIVE
// (5) meets a requirement of EDAL_LEVEL_LOCATION_AWARE (4) but not one of EDAL_LEVEL_ACTIVE (6). A
// new level has to be numbered by its rank, and EDAL_LEVEL_ADMINISTRATIVE has to stay the highest
// because it is the answer for features without a row.
enum EDeviceAccessLevel : int
{
    EDAL_LEVEL_UNDEFINED = 0,
    EDAL_LEVEL_FORBIDDEN = 1,
    EDAL_LEVEL_SEARCHABLE = 2,
    EDAL_LEVEL_AWARE = 3,
    EDAL_LEVEL_LOCATION_AWARE = 4,
    EDAL_LEVEL_PASSIVE = 5,
    EDAL_LEVEL_ACTIVE = 6,
    EDAL_LEVEL_ADVANCED = 7,
    EDAL_LEVEL_ADMINISTRATIVE = 8,
    NUM_DEVICE_ACCESS_LEVELS
};

enum EHardwareConnectionMethod : int
{
    EHCMETHOD_NO_CONNECTION = 0,
    EHCMETHOD_SERIAL_MODEM = 1,
    EHCMETHOD_AUTOMATIC = 2,
    NUM_EHCMETHOD_HARDWARE_CONNECTION_METHODS
};

enum EConnectionTolerance : int
{
    CTOL_UNDEFINED = 0,
    CTOL_LOW = 1,
    CTOL_HIGH = 2,
    NUM_CTOL_CONNECTION_TOLERANCE
};

enum EConnectionType : int
{
    ECT_NO_CONNECTION = 0,
    ECT_CONNECTION_TO_SERVER = 1,
    ECT_CONNECTION_AS_SERVER = 2,
    ECT_MULTIPLE_CONNECTIONS = 3,
    NUM_ECT_CONNECTION_TYPE
};

enum EPPPAuthenticationType : int
{
    PPPAT_NONE = 0,
    PPPAT_ANY = 1,
    PPPAT_PAP = 2,
    PPPAT_CHAP = 3,
    NUM_PPPAT_AUTHENTICATION_TYPES
};

// The type decides how much of a file entry is written in a monitor message. Audio, video and
// mixed files carry times, duration and channels; the other types carry just a name and the type
// (see SMonitorMessage::SMediaFile::SyncXML).
enum EMediaFileType : int
{
    MFT_UNDEFINED = 0,
    MFT_AUDIO_FILE = 1,
    MFT_VIDEO_FILE = 2,
    MFT_MIXED_FILE = 3,
    MFT_FILES_FOLDER = 4,
    MFT_LOCATIONS_LOG_FILE = 5,
    MFT_JPG_IMAGE_FILE = 6,
    MFT_EVENTS_LOG_FILE = 7,
    MFT_DEBUG_LOG_FILE = 8,
    MFT_TRANSFERS_LIST_FILE = 9,
    MFT_MODEM_DIAGNOSTIC_LOG_FILE = 10,
    NUM_MFT_FILE_TYPES
};

// The numbers follow no audio or video pattern that code could use. Video streams are 1, 3 and 6
// and audio streams 2, 4 and 7, so an odd/even test that works up to 4 goes wrong from 5 on.
enum ESourceChannelType : int
{
    SCT_UNDEFINED = 0,
    SCT_VIDEO_STREAM = 1,
    SCT_AUDIO_STREAM = 2,
    SCT_PLAYBACK_VIDEO_STREAM = 3,
    SCT_PLAYBACK_AUDIO_STREAM = 4,
    SCT_MIXED_CHANNELS = 5,
    SCT_VIDEO_OUT_STREAM = 6,
    SCT_AUDIO_OUT_STREAM = 7,
    SCT_END_OF_STREAM = 8,
    SCT_ECG_STREAM = 9,
    SCT_DIAGNOSTIC_STREAM = 10,
    SCT_GENERAL = 11,
    SCT_TEMPERATURE_STREAM = 12,
    SCT_SERIAL_PORT_STREAM = 13,
    SCT_SERIAL_PORT_OUT_STREAM = 14,
    NUM_SCT_SOURCE_CHANNEL_TYPES
};

// Table rows: the value and its name (null: a row that is never written nor matched).
// Every table has the same two members so that the generic bindings work on all of them;
// the media codec rows carry the media kind (0 undefined, 1 video, 2 audio) in between.
template <typename E>
struct SEnumerationRow
{
    // Need not be unique within a table: further rows with the same value give it more names that
    // can be read.
    E m_eValue;
    // Not owned by the row, so it must point to text that lives as long as the table, such as a
    // string literal.
    const wchar_t* m_szName;
};

// These are aliases of the template's instances, not types of their own. Overloads or
// specialisations can tell two tables apart by their enumeration, not by the alias name.
typedef SEnumerationRow<EStorageFunctionalState> SStorageFunctionalStateEnum;
typedef SEnumerationRow<EStreamProcessingAction> SStreamProcessingActionEnum;
typedef SEnumerationRow<ENetworkInterfaceUtilizationPolicy> SNetworkInterfaceUtilizationPolicyEnum;
typedef SEnumerationRow<EAudioChannelsGrouping> SAudioChannelsGroupingEnum;
typedef SEnumerationRow<EDeviceOperationMode> SDeviceOperationModeEnum;
typedef SEnumerationRow<EFileTransferEndReason> SFileTransferEndReasonEnum;
typedef SEnumerationRow<EGlobalTimeSourceType> SGlobalTimeSourceTypeEnum;
typedef SEnumerationRow<EVideoFrameRotationSupport> SVideoFrameRotationSupportEnum;
typedef SEnumerationRow<EAccessPointRole> SAccessPointRoleEnum;
typedef SEnumerationRow<EDeviceOperationLimit> SDeviceOperationLimitEnum;
typedef SEnumerationRow<EVideoDetectionState> SVideoDetectionStateEnum;
typedef SEnumerationRow<EBatteryChargingState> SBatteryChargingStateEnum;
typedef SEnumerationRow<EDiagnosticValueEncoding> SDiagnosticValueEncodingEnum;
typedef SEnumerationRow<EDiagnosticValueType> SDiagnosticValueTypeEnum;
typedef SEnumerationRow<EModemInterfaceType> SModemInterfaceTypeEnum;
typedef SEnumerationRow<ECellularLocationMode> SCellularLocationModeEnum;
typedef SEnumerationRow<EMediaFileFormat> SMediaFileFormatEnum;
typedef SEnumerationRow<EBooleanOptionValue> SBooleanOptionValueEnum;
// The one row type here whose enumeration is defined elsewhere; it is why the network header is
// included above.
typedef SEnumerationRow<ENetworkInterfaceType> SNetworkInterfaceTypeEnum;
typedef SEnumerationRow<EConnectionFormat> SConnectionFormatEnum;
typedef SEnumerationRow<EValueType> SValueTypeEnum;
typedef SEnumerationRow<EMOSMSServiceType> SMOSMSServiceTypeEnum;
typedef SEnumerationRow<EStorageHostType> SStorageHostTypeEnum;
typedef SEnumerationRow<ETransportLayerProtocol> STransportLayerProtocolEnum;
typedef SEnumerationRow<EDeviceFeature> SDeviceFeatureEnum;
typedef SEnumerationRow<EMediaStreamDestination> SMediaStreamDestinationEnum;
typedef SEnumerationRow<ERemoteFileSystemType> SRemoteFileSystemEnumeration;
typedef SEnumerationRow<EModemConfigurationMethod> SModemConfigMethodEnumeration;
typedef SEnumerationRow<ENetworkAddressConfigurationMethod> SNetworkAddressConfigMethodEnumeration;
typedef SEnumerationRow<ERealTimeViewerType> SRealTimeViewerTypeEnumeration;
typedef SEnumerationRow<EFileTransferCategory> SFileTransferCategoryEnumeration;
typedef SEnumerationRow<EHWSWPlatformType> SHWSWPlatformTypeEnumeration;
typedef SEnumerationRow<EZELApplicationType> SZELApplicationTypeEnumeration;
typedef SEnumerationRow<EDeviceAccessLevel> SDeviceAccessLevelStringEnumeration;
typedef SEnumerationRow<EHardwareConnectionMethod> SHardwareConnectionMethodEnumeration;
typedef SEnumerationRow<EConnectionTolerance> SConnectionToleranceEnumeration;
typedef SEnumerationRow<EConnectionType> SConnectionTypeStringEnumeration;
typedef SEnumerationRow<EPPPAuthenticationType> SPPPAuthenticationTypeStringEnumeration;
typedef SEnumerationRow<EMediaFileType> SMediaFileTypeStringEnumeration;
typedef SEnumerationRow<ESourceChannelType> SSourceChannelTypeString;

// A separate struct because of the extra member. Generic code still works on it since it reaches
// m_eValue and m_szName by name, not by position. A row must list all three members in this order:
// a plain {value, name} pair does not compile, because a string does not convert to the int in the
// middle.
struct SMediaCodecEnum
{
    EMediaCodec m_eValue;
    int m_iMediaKind;
    const wchar_t* m_szName;
};

// The tables; the row count is part of each declaration.
extern const SStorageFunctionalStateEnum g_StorageFunctionalStates[7];
// Without extern, a const object at namespace scope would be private to each source file. The
// count in the type lets a function or template that takes the array by reference know its length,
// and a definition with another count conflicts with the declaration. Too few initialisers do
// compile, though: the remaining rows become value 0 with a null name, which lookups pass over.
extern const SStreamProcessingActionEnum g_StreamProcessingActions[4];
extern const SNetworkInterfaceUtilizationPolicyEnum g_NetworkInterfaceUtilizationPolicies[2];
extern const SAudioChannelsGroupingEnum g_AudioChannelsGrouping[3];
extern const SDeviceOperationModeEnum g_DeviceOperationModes[5];
extern const SFileTransferEndReasonEnum g_FileTransferEndReasons[8];
extern const SGlobalTimeSourceTypeEnum g_GlobalTimeSourceTypes[3];
// Five rows for three values: this count is not NUM_VIDEO_FRAME_ROTATION_OPTIONS and must not be
// derived from it. The row order matters here, because the first named row of a value is the one
// written.
extern const SVideoFrameRotationSupportEnum g_VideoFrameRoationOptions[5];
extern const SAccessPointRoleEnum g_AccessPointRoles[3];
extern const SDeviceOperationLimitEnum g_DeviceOperationLimits[4];
extern const SVideoDetectionStateEnum g_VideoDetectionStates[3];
extern const SBatteryChargingStateEnum g_BatteryChargingStates[4];
extern const SDiagnosticValueEncodingEnum g_DiagnosticValuesEncodings[5];
extern const SDiagnosticValueTypeEnum g_DiagnosticValueTypes[2];
extern const SModemInterfaceTypeEnum g_ModemInterfaceTypeEnums[3];
extern const SCellularLocationModeEnum g_CellularLocationModes[3];
extern const SMediaFileFormatEnum g_MediaFileFormatEnums[6];
extern const SMediaCodecEnum g_MediaCodecEnums[6];
extern const SBooleanOptionValueEnum g_BooleanOptionValueEnums[4];
extern const SNetworkInterfaceTypeEnum g_NetworkInterfaceTypeEnums[8];
extern const SConnectionFormatEnum g_ConFormatEnums[13];
extern const SValueTypeEnum g_ValueTypeEnums[4];
extern const SMOSMSServiceTypeEnum g_MOSMSServiceTypeEnums[4];
extern const SStorageHostTypeEnum g_StorageHostTypeEnums[4];
extern const STransportLayerProtocolEnum g_TransportLayerProtocolEnums[3];
extern const SDeviceFeatureEnum g_DeviceFeatureEnums[32];
extern const SMediaStreamDestinationEnum g_MediaStreamDestinationEnums[2];
extern const SRemoteFileSystemEnumeration g_RemoteFileSystemsEnumeration[4];
extern const SModemConfigMethodEnumeration g_ModemConfigMethodEnumeration[3];
extern const SNetworkAddressConfigMethodEnumeration g_NetworkAddressConfigMethodEnumeration[3];
extern const SRealTimeViewerTypeEnumeration g_RTViewerTypeEnumeration[5];
extern const SFileTransferCategoryEnumeration g_FileTransferCategoriesEnumeration[4];
extern const SHWSWPlatformTypeEnumeration g_HWSWPlatformTypesEnumeration[24];
extern const SZELApplicationTypeEnumeration g_VUZApplicationTypesEnumeration[13];
extern const SDeviceAccessLevelStringEnumeration g_DeviceAccessLevelEnumeration[9];
extern const SHardwareConnectionMethodEnumeration g_HardwareConnectionMethodsEnumeration[3];
extern const SConnectionToleranceEnumeration g_ConnectionToleranceEnumeration[3];
extern const SConnectionTypeStringEnumeration g_ConnectionTypesEnumeration[4];
extern const SPPPAuthenticationTypeStringEnumeration g_PPPAuthTypeEnumerations[4];
extern const SMediaFileTypeStringEnumeration g_MediaFileTypeEnumerations[11];
extern const SSourceChannelTypeString g_SourceChannelTypesEnumeration[15];

// The least access level a user needs on a device to use a feature there.
struct SDeviceFeatureAccessLevelRequirement
{
    EDeviceFeature m_edfFeature;
    EDeviceAccessLevel m_edalLevel;
};

// The count equals NUM_EDF_DEVICE_FEATURES (31 + 1), but the compiler does not link the two, nor
// does it check that each feature has a row.
extern const SDeviceFeatureAccessLevelRequirement g_DeviceFeatureAccessLevelRequirements[32];

// The level of the feature's row; a feature without a row needs the administrative level,
// so that an unknown feature is never granted by default.
EDeviceAccessLevel GetRequiredAccessLevelForDeviceFeature(EDeviceFeature feature);

// True for the viewers that show diagnostic values (angle, 2D graph).
bool IsDiagnosticViewerType(ERealTimeViewerType type);

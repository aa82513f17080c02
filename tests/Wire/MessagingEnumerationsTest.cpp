/*
 * Pins the names under which enumeration values are written and read. ExpectNames takes a table,
 * the enumeration's count constant and the expected names, and runs them through the product's own
 * lookups in both directions, so a renamed, renumbered, missing or extra row fails. Separate tests
 * cover duplicate rows, a value without a name and exact matching. The last tests turn to other
 * table columns and functions: media kinds of codecs, access levels required by device features,
 * and the viewer types that count as diagnostic. Names are expected letter for letter as the
 * tables hold them.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "Data/SyncXML.h"
#include "Wire/MessagingEnumerations.h"

namespace
{
// The enumeration type of a table's rows, taken from the declared type of m_eValue; remove_cv
// drops a const on the member, so that variables of the type can be assigned. Because it is used
// inside the parameter types of ExpectNames, Table is deduced from the table argument alone and
// the name lists can be passed as plain braces.
template <typename Table>
using RowValue = std::remove_cv_t<decltype(std::declval<Table&>()[0].m_eValue)>;

// One expected row. It is a type of its own, since the product's tables may carry further columns,
// as the codec table does with its media kind.
template <typename E>
struct SName
{
    E m_eValue;
    const wchar_t* m_szName; // null: the value is never written nor read
};

// Through the product's lookups: each value writes its name and the name reads back as the
// value, each further name reads as its value, and the table has no row besides these.
// names lists every value from 0 to count - 1 in order.
template <typename Table>
void ExpectNames(const char* what, const Table& table, int count, const std::vector<SName<RowValue<Table>>>& names,
                 const std::vector<SName<RowValue<Table>>>& furtherNames = {})
{
    typedef RowValue<Table> E;
    SCOPED_TRACE(what);
    // Fatal, because the loop below indexes names up to count - 1. A new enumeration value raises
    // the count and fails here until its name is listed.
    ASSERT_EQ(static_cast<size_t>(count), names.size());
    // With the lookups below finding the listed rows, an equal row count leaves no room for an
    // unlisted one. The rotation table, with 3 names and 2 further names, must have 5 rows.
    EXPECT_EQ(names.size() + furtherNames.size(), std::size(table));
    for (int i = 0; i < count; ++i)
    {
        const SName<E>& row = names[static_cast<size_t>(i)];
        // Entry i must hold value i, so the list covers the enumeration without gaps or repeats
        // and fixes the numbers of its constants as well.
        ASSERT_EQ(i, static_cast<int>(row.m_eValue));
        const wchar_t* written = mu::syncxml::FindEnumName(table, row.m_eValue);
        // A value without a name still takes up a row, which is why it counts in the size check,
        // but the lookup has to give null for it and not an empty string.
        if (!row.m_szName)
        {
            EXPECT_EQ(nullptr, written) << "value " << i;
            continue;
        }
        // Compares characters, not pointers, and a null result from the lookup counts as a failure
        // instead of being read.
        EXPECT_STREQ(row.m_szName, written) << "value " << i;
        // Starts from a number outside the list, so a lookup that reports success without storing
        // a value is caught by the comparison after it.
        E read = static_cast<E>(-1);
        EXPECT_TRUE(GetEnumFromString(table, row.m_szName, read)) << "value " << i;
        EXPECT_EQ(row.m_eValue, read) << "value " << i;
    }
    // Further names are checked for reading alone, because writing their values has to give the
    // names from the first list: EVFRS_YES can be read from "True" but is written as "Yes".
    for (const SName<E>& row : furtherNames)
    {
        E read = static_cast<E>(-1);
        EXPECT_TRUE(GetEnumFromString(table, row.m_szName, read)) << "value " << row.m_eValue;
        EXPECT_EQ(row.m_eValue, read);
    }
}
} // namespace

// The rotation table has two rows each for No and Yes. The lookup by value takes the first match,
// so the order of the rows decides what is written, while the lookup by name reaches the later
// rows too. Moving the True and False rows to the front would change the written text.
TEST(MessagingEnumerations, DuplicateRowsWriteTheFirstAndReadBoth)
{
    EXPECT_STREQ(L"Yes", mu::syncxml::FindEnumName(g_VideoFrameRoationOptions, EVFRS_YES));
    EXPECT_STREQ(L"No", mu::syncxml::FindEnumName(g_VideoFrameRoationOptions, EVFRS_NO));
    // Starts at a value that neither lookup below may give, so the first check proves a store.
    EVideoFrameRotationSupport rotation = EVFRS_VIEWER_ONLY;
    ASSERT_TRUE(GetEnumFromString(g_VideoFrameRoationOptions, L"True", rotation));
    EXPECT_EQ(EVFRS_YES, rotation);
    ASSERT_TRUE(GetEnumFromString(g_VideoFrameRoationOptions, L"False", rotation));
    EXPECT_EQ(EVFRS_NO, rotation);
}

TEST(MessagingEnumerations, ApplicationTypeUndefinedHasNoName)
{
    EXPECT_EQ(nullptr, mu::syncxml::FindEnumName(g_VUZApplicationTypesEnumeration, EZELAPPT_UNDEFINED));
    EZELApplicationType type = EZELAPPT_UNDEFINED;
    ASSERT_TRUE(GetEnumFromString(g_VUZApplicationTypesEnumeration, L"Console", type));
    EXPECT_EQ(EZELAPPT_CONSOLE_APPLICATION, type);
    // The expected text repeats the table's spelling exactly. Reading matches whole names, so a
    // change of spelling would keep texts written with the present name from being read.
    EXPECT_STREQ(L"AciveX Control",
                 mu::syncxml::FindEnumName(g_VUZApplicationTypesEnumeration, EZELAPPT_ACTIVEX_CONTROL));
    // The unnamed row is not matched by an empty name either.
    EXPECT_FALSE(GetEnumFromString(g_VUZApplicationTypesEnumeration, L"", type));
    // A failed lookup leaves the output as it was, here the value read from "Console" above.
    // Callers can therefore set a default first and ignore the result.
    EXPECT_EQ(EZELAPPT_CONSOLE_APPLICATION, type);
}

TEST(MessagingEnumerations, NamesMatchExactly)
{
    // Starts from a value that the failing lookups would not give, so an unwanted store would be
    // seen.
    ESourceChannelType channel = SCT_AUDIO_STREAM;
    EXPECT_FALSE(GetEnumFromString(g_SourceChannelTypesEnumeration, L"video", channel));
    EXPECT_FALSE(GetEnumFromString(g_SourceChannelTypesEnumeration, L"Video ", channel));
    EXPECT_EQ(SCT_AUDIO_STREAM, channel);
    // "Serial Port" is a name of its own and a prefix of this one, so the lookup must compare to
    // the end of the text.
    ASSERT_TRUE(GetEnumFromString(g_SourceChannelTypesEnumeration, L"Serial Port Out", channel));
    EXPECT_EQ(SCT_SERIAL_PORT_OUT_STREAM, channel);
}

// One call per table. The first argument merely labels failures, and each list follows the numeric
// order of its enumeration. Adding a value means extending the enumeration, the table and the list
// here together; the size checks in ExpectNames fail if one of them is forgotten.
TEST(MessagingEnumerations, TablesNameEveryValue)
{
    // The blank in "Read Only" belongs to the name. Unknown is 0 and OK is 1, so a zeroed state
    // does not read as working storage.
    ExpectNames("g_StorageFunctionalStates", g_StorageFunctionalStates, NUM_STORAGE_FUNCTIONAL_STATES,
                {{ESFS_UNKNOWN, L"Unknown"},
                 {ESFS_OK, L"OK"},
                 {ESFS_READ_ONLY, L"Read Only"},
                 {ESFS_FULL, L"Full"},
                 {ESFS_LIMITED, L"Limited"},
                 {ESFS_FAULTY, L"Faulty"},
                 {ESFS_MISSING, L"Missing"}});
    // 0 is a real action here, not an unknown one: a zero-initialised member would be written as
    // Disable.
    ExpectNames("g_StreamProcessingActions", g_StreamProcessingActions, NUM_STREAM_PROCESSING_ACTIONS,
                {{ESPA_DISABLE, L"Disable"},
                 {ESPA_FORWARD_AS_IS, L"Forward As Is"},
                 {ESPA_TRANSCODE, L"Transcode"},
                 {ESPA_NATIVE, L"Native"}});
    // There is no undefined value, so a zero-initialised policy is written as Prioritize.
    ExpectNames("g_NetworkInterfaceUtilizationPolicies", g_NetworkInterfaceUtilizationPolicies,
                NUM_NETWORK_INTERFACE_UTILIZATION_POLICIES,
                {{ENIUP_PRIORITIZE, L"Prioritize"}, {ENIUP_ALL_TOGETHER, L"All Together"}});
    // Fixed is 0 and so what a zero-initialised mode is written as; the two Multiple names differ
    // in their second word alone.
    ExpectNames("g_AudioChannelsGrouping", g_AudioChannelsGrouping, NUM_AUDIO_CHANNELS_GROUPING_MODES,
                {{EACG_FIXED, L"Fixed"},
                 {EACG_MULTIPLE_SUBCHANNELS, L"Multiple Subchannels"},
                 {EACG_MULTIPLE_CHANNELS, L"Multiple Channels"}});
    // A mode inserted in the middle would renumber those behind it and trip the index check in
    // ExpectNames. New modes therefore belong at the end, after Low Power at 4.
    ExpectNames("g_DeviceOperationModes", g_DeviceOperationModes, NUM_DEVICE_OPERATION_MODES,
                {{EDOM_ONLINE, L"Online"},
                 {EDOM_OFFLINE, L"Offline"},
                 {EDOM_BROADCAST_RECORDING, L"Broadcast Recording"},
                 {EDOM_OFFLINE_RECORDING, L"Offline Recording"},
                 {EDOM_LOW_POWER, L"Low Power"}});
    // Capital letters are not uniform: "File not found" has small ones where "User Abort" and
    // "Command Rejected" have capitals. As names match exactly, evening them out would change what
    // can be read.
    ExpectNames("g_FileTransferEndReasons", g_FileTransferEndReasons, NUM_FILE_TRANSFER_END_REASONS,
                {{EFTER_UNKNOWN, L"Unknown"},
                 {EFTER_COMPLETE, L"Complete"},
                 {EFTER_USER_ABORT, L"User Abort"},
                 {EFTER_FILE_NOT_FOUND, L"File not found"},
                 {EFTER_FILE_CREATION_ERROR, L"File creation error"},
                 {EFTER_FILE_READ_ERROR, L"File read error"},
                 {EFTER_FILE_WRITE_ERROR, L"File write error"},
                 {EFTER_COMMAND_REJECTED, L"Command Rejected"}});
    // Undefined has a name here, so it is written as text and reads back successfully, unlike the
    // undefined application type.
    ExpectNames("g_GlobalTimeSourceTypes", g_GlobalTimeSourceTypes, NUM_GLOBAL_TIME_SOURCE_TYPES,
                {{EGTST_UNDEFINED, L"Undefined"}, {EGTST_NTP, L"NTP"}, {EGTST_GPS, L"GPS"}});
    // The one table with further names: "False" and "True" are read as No and Yes, so a setting
    // stored as a boolean is accepted alongside the three-way form.
    ExpectNames("g_VideoFrameRoationOptions", g_VideoFrameRoationOptions, NUM_VIDEO_FRAME_ROTATION_OPTIONS,
                {{EVFRS_NO, L"No"}, {EVFRS_YES, L"Yes"}, {EVFRS_VIEWER_ONLY, L"Viewer Only"}},
                {{EVFRS_NO, L"False"}, {EVFRS_YES, L"True"}});
    // Client is 1 and Host is 2, with 0 kept for a role that has not been set.
    ExpectNames("g_AccessPointRoles", g_AccessPointRoles, NUM_ACCESS_POINT_ROLES,
                {{EAPR_UNDEFINED, L"Undefined"}, {EAPR_CLIENT, L"Client"}, {EAPR_HOST, L"Host"}});
    // Undefined at 0 is distinct from Normal Operation at 1, so an unset limit can be told from an
    // explicit lack of limits.
    ExpectNames("g_DeviceOperationLimits", g_DeviceOperationLimits, NUM_DEVICE_OPERATION_LIMITS,
                {{EDOL_UNDEFINED, L"Undefined"},
                 {EDOL_NORMAL_OPERATION, L"Normal Operation"},
                 {EDOL_COMPLETE_SHUTDOWN, L"Complete Shutdown"},
                 {EDOL_WIRELESS_MODEMS_DISABLED, L"Wireless Modems Disabled"}});
    // These are the texts of the SignalState attribute in the device summary. That record leaves
    // the attribute out for Unknown even though the table has a name for it.
    ExpectNames("g_VideoDetectionStates", g_VideoDetectionStates, NUM_VIDEO_DETECTION_STATES,
                {{EVDS_UNKNOWN, L"Unknown"}, {EVDS_MISSING, L"Missing"}, {EVDS_DETECTED, L"Detected"}});
    // These are the texts of the ChargingState attribute in the device summary, where "full" with
    // a small letter is not recognised as Full.
    ExpectNames("g_BatteryChargingStates", g_BatteryChargingStates, NUM_BATTERY_CHARGING_STATES,
                {{EBCS_UNKNOWN, L"Unknown"},
                 {EBCS_NOT_CHARGING, L"Not Charging"},
                 {EBCS_CHARGING, L"Charging"},
                 {EBCS_FULL, L"Full"}});
    // Int24LE and Int24BE differ in one letter near the end and have the values 2 and 3; mixing
    // them up would reverse the byte order of a sample.
    ExpectNames("g_DiagnosticValuesEncodings", g_DiagnosticValuesEncodings, NUM_DIAGNOSTIC_VALUE_ENCODINGS,
                {{EDVE_UNDEFINED, L"Undefined"},
                 {EDVE_INT16LE, L"Int16LE"},
                 {EDVE_INT24LE, L"Int24LE"},
                 {EDVE_INT24BE, L"Int24BE"},
                 {EDVE_FLOAT32LE, L"Float32LE"}});
    ExpectNames("g_DiagnosticValueTypes", g_DiagnosticValueTypes, NUM_DIAGNOSTIC_VALUE_TYPES,
                {{EDVT_UNDEFINED, L"Undefined"}, {EDVT_ANGLE, L"Angle"}});
    // The plus sign is part of the name AT+PPP and has to match literally.
    ExpectNames("g_ModemInterfaceTypeEnums", g_ModemInterfaceTypeEnums, NUM_MODEM_INTERFACE_TYPES,
                {{EMIT_DEFAULT, L"Default"}, {EMIT_AT_PPP, L"AT+PPP"}, {EMIT_QMI, L"QMI"}});
    // ECLM_BASED is written "Base", so names cannot be derived from the constants and have to be
    // looked up.
    ExpectNames("g_CellularLocationModes", g_CellularLocationModes, NUM_CELLULAR_LOCATION_MODES,
                {{ECLM_NONE, L"None"}, {ECLM_BASED, L"Base"}, {ECLM_ASSISTED, L"Assisted"}});
    // 0 is Any, a usable choice, and not an undefined format.
    ExpectNames("g_MediaFileFormatEnums", g_MediaFileFormatEnums, NUM_MEDIA_FILE_FORMATS,
                {{EMFF_ANY, L"Any"},
                 {EMFF_RAW, L"Raw"},
                 {EMFF_FLV, L"FLV"},
                 {EMFF_AVI, L"AVI"},
                 {EMFF_MP4, L"MP4"},
                 {EMFF_WAV, L"WAV"}});
    // The channel records use these names in their CompressionAlgorithm element. PCM, value 3, is
    // a prefix of PCMU and PCMA, values 4 and 5, so a lookup that stopped at the shorter length
    // would mix them up.
    ExpectNames("g_MediaCodecEnums", g_MediaCodecEnums, NUM_MEDIA_CODECS,
                {{EMC_UNDEFINED, L"Undefined"},
                 {EMC_H264_VIDEO, L"H264"},
                 {EMC_AAC_AUDIO, L"AAC"},
                 {EMC_PCM_AUDIO, L"PCM"},
                 {EMC_PCMU_AUDIO, L"PCMU"},
                 {EMC_PCMA_AUDIO, L"PCMA"}});
    // No is 2 and Yes is 3, so a value must be compared with the constants; converted to bool, No
    // would be true just like Yes.
    ExpectNames("g_BooleanOptionValueEnums", g_BooleanOptionValueEnums, NUM_BOOLEAN_OPTION_VALUES,
                {{EBOV_UNDEFINED, L"Undefined"}, {EBOV_DEFAULT, L"Default"}, {EBOV_NO, L"No"}, {EBOV_YES, L"Yes"}});
    // Several names differ from their constants: ENIT_LOCALHOST is written as two words and
    // ENIT_BT is spelled out as Bluetooth.
    ExpectNames("g_NetworkInterfaceTypeEnums", g_NetworkInterfaceTypeEnums, NUM_NETWORK_INTERFACE_TYPES,
                {{ENIT_UNKNOWN, L"Unknown"},
                 {ENIT_LOCALHOST, L"Local host"},
                 {ENIT_ETHERNET, L"Ethernet"},
                 {ENIT_WIFI, L"WiFi"},
                 {ENIT_CELLULAR, L"Cellular"},
                 {ENIT_VPN, L"VPN"},
                 {ENIT_USB, L"USB"},
                 {ENIT_BT, L"Bluetooth"}});
    // Some names are shorter than their constants, such as "VUZ Bin" and "Web Req 1", and one is
    // longer, "External Messaging". The 13 formats have the values 0 to 12.
    ExpectNames("g_ConFormatEnums", g_ConFormatEnums, NUM_ECF_CONNECTION_FORMAT,
                {{ECF_UNKNOWN, L"Unknown"},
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
                 {ECF_EXT_MSG, L"External Messaging"}});
    ExpectNames("g_ValueTypeEnums", g_ValueTypeEnums, NUM_EVT_VALUE_TYPES,
                {{EVT_UNDEFINED, L"Undefined"},
                 {EVT_NUMERIC, L"Numeric"},
                 {EVT_OPTIONS, L"Options"},
                 {EVT_BOOLEAN, L"Boolean"}});
    // Each preferred service has a name that begins with that of the plain one. A comparison by
    // prefix would confuse 0 with 2 and 1 with 3.
    ExpectNames("g_MOSMSServiceTypeEnums", g_MOSMSServiceTypeEnums, NUM_EMOSMSST_MO_SMS_SERVICE_TYPES,
                {{EMOSMSST_GPRS, L"GPRS"},
                 {EMOSMSST_CS, L"Circuit Switched"},
                 {EMOSMSST_GPRS_PREF, L"GPRS Preferred"},
                 {EMOSMSST_CS_PREF, L"Circuit Switched Preferred"}});
    // Undefined is 0, so an unset host type is not taken for a device, which is 1.
    ExpectNames(
        "g_StorageHostTypeEnums", g_StorageHostTypeEnums, NUM_ESHT_STORAGE_HOST_TYPES,
        {{ESHT_UNDEFINED, L"Undefined"}, {ESHT_DEVICE, L"Device"}, {ESHT_NODE, L"Node"}, {ESHT_MONITOR, L"Monitor"}});
    // Any is 0 and is what a fresh maintenance record writes as its TransportProtocol.
    ExpectNames("g_TransportLayerProtocolEnums", g_TransportLayerProtocolEnums, NUM_ETLP_PROTOCOLS,
                {{ETLP_ANY, L"Any"}, {ETLP_TCP, L"TCP"}, {ETLP_UDP, L"UDP"}});
    // The order must match g_DeviceFeatureAccessLevelRequirements, which FeatureAccessLevels
    // checks row by row, so a new feature needs a row in both tables. The 32 features have the
    // values 0 to 31. In the maintenance message these names appear in the Name attribute of a
    // DeviceFeature, and a name not found here gives an entry of value 0.
    ExpectNames("g_DeviceFeatureEnums", g_DeviceFeatureEnums, NUM_EDF_DEVICE_FEATURES,
                {{EDF_UNDEFINED, L"Undefined"},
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
                 {EDF_VIEW_FILE_TRANSFERS, L"View File Transfers"}});
    // Without an undefined value, a zero-initialised destination is written as Broadcast.
    ExpectNames("g_MediaStreamDestinationEnums", g_MediaStreamDestinationEnums, NUM_EMSD_MEDIA_STREAM_DESTINATIONS,
                {{EMSD_BROADCAST, L"Broadcast"}, {EMSD_RECORDING, L"Recording"}});
    // Here 0 is None, a stated choice of no remote file system, and it is written under that name.
    ExpectNames("g_RemoteFileSystemsEnumeration", g_RemoteFileSystemsEnumeration, NUM_ERFST_REMOTE_FILE_SYSTEM_TYPES,
                {{ERFST_NONE, L"None"}, {ERFST_SMB, L"SMB"}, {ERFST_NFS, L"NFS"}, {ERFST_USB, L"USB"}});
    ExpectNames("g_ModemConfigMethodEnumeration", g_ModemConfigMethodEnumeration, NUM_EMCM_MODEM_CONFIGURATION_METHODS,
                {{EMCM_NONE, L"None"}, {EMCM_MANUAL, L"Manual"}, {EMCM_AUTOMATIC, L"Automatic"}});
    // Undefined is separate from both methods, so a missing setting is not taken for DHCP, which
    // is 1.
    ExpectNames("g_NetworkAddressConfigMethodEnumeration", g_NetworkAddressConfigMethodEnumeration,
                NUM_ENACM_NETWORK_ADDRESS_CONFIG_METHODS,
                {{ENACM_UNDEFINED, L"Undefined"}, {ENACM_DHCP, L"DHCP"}, {ENACM_MANUAL, L"Manual"}});
    // Angle and 2D Graph, values 3 and 4, are the two types that IsDiagnosticViewerType accepts.
    ExpectNames("g_RTViewerTypeEnumeration", g_RTViewerTypeEnumeration, NUM_ERTVT_REAL_TIME_VIEWER_TYPE,
                {{ERTVT_UNDEFINED, L"Undefined"},
                 {ERTVT_VIDEO, L"Video"},
                 {ERTVT_LOCATION, L"Location"},
                 {ERTVT_ANGLE, L"Angle"},
                 {ERTVT_2D_GRAPH, L"2D Graph"}});
    // The maintenance record carries this category when requesting file content. Recording is 1,
    // Software Update 2 and Downloads 3.
    ExpectNames("g_FileTransferCategoriesEnumeration", g_FileTransferCategoriesEnumeration,
                NUM_EFTC_FILE_TRANSFER_CATEGORIES,
                {{EFTC_UNDEFINED, L"Undefined"},
                 {EFTC_RECORDING, L"Recording"},
                 {EFTC_SOFTWARE_UPDATE, L"Software Update"},
                 {EFTC_DOWNLOADS, L"Downloads"}});
    // Numbers do not group the platform families: Linux DAVINCI v1 is 8, the phone platforms take
    // 9 to 11, and v2 to v13 follow as 12 to 23. A test for the family therefore needs 8 as well
    // as the later range. The first version is written without a number, so its name is a prefix
    // of the twelve others.
    ExpectNames("g_HWSWPlatformTypesEnumeration", g_HWSWPlatformTypesEnumeration, NUM_EHWSWPT_PLATFORM_TYPES,
                {{EHWSWPT_UNDEFINED, L"Undefined"},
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
                 {EHWSWPT_LINUX_DAVINCI_V13, L"Linux DAVINCI v13"}});
    // The null entry keeps the list aligned with the values: the undefined type has a row at 0,
    // but no text may be written for it. Names do not follow the constants throughout; "Console"
    // and "Mobile Monitor" lack the word Application that their constants contain.
    ExpectNames("g_VUZApplicationTypesEnumeration", g_VUZApplicationTypesEnumeration, NUM_EZELAPPT_APP_TYPES,
                {{EZELAPPT_UNDEFINED, nullptr},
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
                 {EZELAPPT_DOTNET_APPLICATION, L".Net Application"}});
    // The numbers run from Undefined at 0 and Forbidden at 1 up to Administrative at 8. A level
    // inserted in between would shift the numbers of those behind it, which the index check
    // reports.
    ExpectNames("g_DeviceAccessLevelEnumeration", g_DeviceAccessLevelEnumeration, NUM_DEVICE_ACCESS_LEVELS,
                {{EDAL_LEVEL_UNDEFINED, L"Undefined"},
                 {EDAL_LEVEL_FORBIDDEN, L"Forbidden"},
                 {EDAL_LEVEL_SEARCHABLE, L"Searchable"},
                 {EDAL_LEVEL_AWARE, L"Aware"},
                 {EDAL_LEVEL_LOCATION_AWARE, L"Location Aware"},
                 {EDAL_LEVEL_PASSIVE, L"Passive"},
                 {EDAL_LEVEL_ACTIVE, L"Active"},
                 {EDAL_LEVEL_ADVANCED, L"Advanced"},
                 {EDAL_LEVEL_ADMINISTRATIVE, L"Administrative"}});
    ExpectNames("g_HardwareConnectionMethodsEnumeration", g_HardwareConnectionMethodsEnumeration,
                NUM_EHCMETHOD_HARDWARE_CONNECTION_METHODS,
                {{EHCMETHOD_NO_CONNECTION, L"No Connection"},
                 {EHCMETHOD_SERIAL_MODEM, L"Serial Modem"},
                 {EHCMETHOD_AUTOMATIC, L"Automatic"}});
    // Low is 1 and High is 2; 0 means that no tolerance was chosen.
    ExpectNames("g_ConnectionToleranceEnumeration", g_ConnectionToleranceEnumeration, NUM_CTOL_CONNECTION_TOLERANCE,
                {{CTOL_UNDEFINED, L"Undefined"}, {CTOL_LOW, L"Low"}, {CTOL_HIGH, L"High"}});
    // "No Connection" also occurs in the hardware connection table above. The two do not clash,
    // because a lookup searches just the table it is given.
    ExpectNames("g_ConnectionTypesEnumeration", g_ConnectionTypesEnumeration, NUM_ECT_CONNECTION_TYPE,
                {{ECT_NO_CONNECTION, L"No Connection"},
                 {ECT_CONNECTION_TO_SERVER, L"Connection to server"},
                 {ECT_CONNECTION_AS_SERVER, L"Connection as a server"},
                 {ECT_MULTIPLE_CONNECTIONS, L"Multiple Connections"}});
    // None is 0 and Any is 1 here, whereas Any is 0 among the transport protocols and file
    // formats; the same word does not imply the same number.
    ExpectNames("g_PPPAuthTypeEnumerations", g_PPPAuthTypeEnumerations, NUM_PPPAT_AUTHENTICATION_TYPES,
                {{PPPAT_NONE, L"None"}, {PPPAT_ANY, L"Any"}, {PPPAT_PAP, L"PAP"}, {PPPAT_CHAP, L"CHAP"}});
    // The log types are written without the word File, as in "Events Log", while the audio, video,
    // mixed and image types keep it.
    ExpectNames("g_MediaFileTypeEnumerations", g_MediaFileTypeEnumerations, NUM_MFT_FILE_TYPES,
                {{MFT_UNDEFINED, L"Undefined"},
                 {MFT_AUDIO_FILE, L"Audio File"},
                 {MFT_VIDEO_FILE, L"Video File"},
                 {MFT_MIXED_FILE, L"Mixed File"},
                 {MFT_FILES_FOLDER, L"Files Folder"},
                 {MFT_LOCATIONS_LOG_FILE, L"Locations Log"},
                 {MFT_JPG_IMAGE_FILE, L"JPEG Image File"},
                 {MFT_EVENTS_LOG_FILE, L"Events Log"},
                 {MFT_DEBUG_LOG_FILE, L"Debug Log"},
                 {MFT_TRANSFERS_LIST_FILE, L"Transfers List"},
                 {MFT_MODEM_DIAGNOSTIC_LOG_FILE, L"Modem Diagnostic Log"}});
    // Several names begin with a shorter one: Video is 1 and "Video Out" is 6, Audio is 2 and
    // "Audio Out" is 7. Whole-name matching keeps the outgoing channels apart from the others.
    ExpectNames("g_SourceChannelTypesEnumeration", g_SourceChannelTypesEnumeration, NUM_SCT_SOURCE_CHANNEL_TYPES,
                {{SCT_UNDEFINED, L"Undefined"},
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
                 {SCT_SERIAL_PORT_OUT_STREAM, L"Serial Port Out"}});
}

// Codec rows carry a media kind besides value and name; 1 is counted as video and 2 as audio. With
// six codecs, 1 video and 4 audio rows leave one row that is neither. A new codec changes these
// totals.
TEST(MessagingEnumerations, MediaCodecKinds)
{
    int video = 0, audio = 0;
    for (const SMediaCodecEnum& row : g_MediaCodecEnums)
    {
        // The comparison is a bool and adds 1 or 0 to the count.
        video += row.m_iMediaKind == 1;
        audio += row.m_iMediaKind == 2;
    }
    EXPECT_EQ(1, video);
    EXPECT_EQ(4, audio);
    EXPECT_STREQ(L"PCMA", mu::syncxml::FindEnumName(g_MediaCodecEnums, EMC_PCMA_AUDIO));
}

// Checks the level for a sample of features and for numbers outside the enumeration. The level
// cannot be guessed from a name: viewing the location needs Location Aware, while viewing the log
// needs Administrative.
TEST(MessagingEnumerations, FeatureAccessLevels)
{
    struct
    {
        // An int, so that the cases can hold numbers that are no feature, such as -1 and the count
        // 32; the loop casts them for the call.
        int feature;
        EDeviceAccessLevel level;
    } cases[] = {
        {EDF_UNDEFINED, EDAL_LEVEL_UNDEFINED},
        {EDF_WATCH_VIDEO, EDAL_LEVEL_PASSIVE},
        {EDF_NAMING, EDAL_LEVEL_ADMINISTRATIVE},
        {EDF_VIEW_LOCATION, EDAL_LEVEL_LOCATION_AWARE},
        {EDF_VIEW_SIGNAL, EDAL_LEVEL_AWARE},
        {EDF_VIEW_LOG, EDAL_LEVEL_ADMINISTRATIVE},
        {EDF_VIEW_FILE_TRANSFERS, EDAL_LEVEL_PASSIVE},
        // A feature without a row is not granted below the administrative level.
        {NUM_EDF_DEVICE_FEATURES, EDAL_LEVEL_ADMINISTRATIVE},
        {-1, EDAL_LEVEL_ADMINISTRATIVE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.level, GetRequiredAccessLevelForDeviceFeature(static_cast<EDeviceFeature>(c.feature)))
            << "feature " << c.feature;
    // Row i must describe feature i, so that a feature's number is also its position in the table.
    // A row added out of order fails here even if the sampled cases still pass.
    for (int i = 0; i < NUM_EDF_DEVICE_FEATURES; ++i)
        EXPECT_EQ(i, g_DeviceFeatureAccessLevelRequirements[i].m_edfFeature);
}

// The line falls between the values 2 and 3: Video and Location are below it, Angle and 2D Graph
// above. A new viewer type needs a decision on which side it belongs.
TEST(MessagingEnumerations, DiagnosticViewerTypes)
{
    EXPECT_TRUE(IsDiagnosticViewerType(ERTVT_ANGLE));
    EXPECT_TRUE(IsDiagnosticViewerType(ERTVT_2D_GRAPH));
    EXPECT_FALSE(IsDiagnosticViewerType(ERTVT_LOCATION));
    EXPECT_FALSE(IsDiagnosticViewerType(ERTVT_VIDEO));
}

#pragma once

// A command to a capture device, or to a storage that holds a device's recordings (XML message
// type 1, element "vuz:CaptureDeviceCommand"). The type selects which fields travel; every
// command carries the attributes "vuz:Type", "vuz:DeviceID" and "vuz:MonitorsChain".
//
// The monitors chain lists the decimal identifiers of the monitors the command passed through,
// separated by commas, the most recently added first ("7,3" after adding 3 and then 7).
//
// The record carries what the sender wrote; it checks nothing beyond its own format (the
// device identifier, the chain, directory and file names are checked where they are used).

#include <string>
#include <vector>

#include "Data/XMLAble.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

struct SCaptureDeviceCommand : public IXMLAble
{
    enum ECommandType : int
    {
        CT_UNDEFINED = 0,
        CT_START_STREAMING = 1,
        CT_STOP_STREAMING = 2,
        CT_SET_BIT_RATE = 3,
        CT_SET_FRAME_RATE = 4,
        CT_SET_IMAGE_SIZE = 5,
        CT_SET_CHANNEL_NAME = 6,
        CT_SET_DEVICE_NAME = 7,
        CT_SET_INTERLACE = 8,
        CT_SET_SAMPLE_RATE = 9,
        CT_SET_NUMBER_OF_CHANNELS = 10,
        CT_SET_CHANNEL_ATTRIBUTES = 11,
        CT_SET_PORT_VALUE = 12,
        CT_START_RECORDING = 13,
        CT_STOP_RECORDING = 14,
        CT_SET_OUTPUT_PORT_NAME = 15,
        CT_SET_INPUT_PORT_NAME = 16,
        CT_RESTART_MACHINE = 17,
        CT_ENABLE_CHANNEL = 18,
        CT_RESTART_CHANNEL = 19,
        CT_REFRESH_ENCODER = 20,
        CT_MOVE_CAMERA = 21,
        CT_SAVE_CAMERA_LOCATION = 22,
        CT_MOVE_CAMERA_TO_LOCATION = 23,
        CT_ZOOM_CAMERA = 24,
        CT_SET_CAMERA_LOCATION_NAME = 25,
        CT_EMPTY_LOCATIONS_LIST = 26,
        CT_FOCUS = 27,
        CT_SET_IRIS = 28,
        CT_DISPLAY_CAMERA_MENU = 29,
        CT_GO_TO_PRESET_NUMBER = 30,
        CT_SET_CAMERA_PRESET_NAME = 31,
        CT_REMOVE_CAMERA_PRESET = 32,
        CT_EMPTY_CAMERA_PRESETS_LIST = 33,
        CT_SET_DEFAULT_CAMERA_LOCATION = 34,
        CT_GET_RECORDINGS_LIST = 35,
        CT_INITIALIZE_PLAYBACK = 36,
        CT_CLOSE_PLAYBACK = 37,
        CT_START_PLAYBACK = 38,
        CT_STOP_PLAYBACK = 39,
        CT_SET_PLAYBACK_POSITION = 40,
        CT_PAUSE_PLAYBACK = 41,
        CT_PLAYBACK_SET_ALIVE = 42,
        CT_SET_PLAYBACK_FRAME_RATE = 43,
        CT_RENAME_RECORDING = 44,
        CT_DELETE_RECORDING = 45,
        CT_START_STREAMING_MULTIPLE_CHANNELS = 46,
        CT_SET_MAXIMAL_PACKET_DATA_SIZE = 47,
        CT_RESTART_CONTROLLER = 48,
        CT_SET_PHONE_TEXT_MESSAGE = 49,
        CT_SET_TARGET_PHONE_ENTRY = 50,
        CT_REMOVE_TARGET_PHONE_ENTRY = 51,
        CT_ENABLE_SENDING_PHONE_TEXT_MESSAGES = 52,
        CT_GET_ACCESS_LEVEL = 53,
        CT_SET_TIME = 54,
        CT_ATTACH_AUDIO_CHANNEL_TO_VIDEO = 55,
        CT_SET_DEFAULT_CHANNEL_INDEX = 56,
        CT_DELETE_DIRECTORY = 57,
        CT_SEND_MEDIA_HEADERS = 58,
        CT_REQUEST_FILE_CONTENT = 59,
        CT_REQUEST_DIAGNOSTIC_INFORMATION = 60,
        CT_SEND_SMS = 61,
        CT_ADD_USER_EVENT = 62,
        CT_SEND_SMS_ON_CONTACT_ALARM = 63,
        CT_SEND_SMS_ON_MOTION_DETECTION = 64,
        CT_SEND_SMS_ON_LOCATION_EVENT = 65,
        CT_SEND_SMS_ON_LOW_BATTERY_EVENT = 66,
        CT_SEND_SMS_ON_TEMPERATURE_EVENT = 67,
        CT_SEND_SMS_ON_STORAGE_EVENT = 68,
        CT_SET_DISTANCE_TRIGGER = 69,
        CT_SET_VMD_RECTANGLE = 70,
        CT_SET_CHANNEL_CONTROL_VALUE = 71,
        CT_SET_PLAYBACK_SPEED = 72,
        CT_SEND_IMAGE_SMS = 73,
        CT_SET_MINIMAL_TIME_BETWEEN_MESSAGES = 74,
        CT_WEB_SERVICE_GET = 75,
        CT_WEB_SERVICE_POST = 76,
        CT_WEB_SERVICE_CONTINUE = 77,
        CT_SET_RESTART_PERIOD = 78,
        CT_TEXT_MESSAGE = 79,
        CT_SET_MEDIA_OUTPUT_STREAM = 80,
        CT_DELETE_MEDIA_OUTPUT_STREAM = 81,
        CT_DELETE_ALL_MEDIA_OUTPUT_STREAMS = 82,
        CT_SET_DYNAMIC_PORT_VALUE = 83,
        CT_SET_VMD_OUTPUT_PORT = 84,
        CT_SLEEP_MINUTES = 85,
        CT_SLEEP_UNTIL = 86,
        CT_SLEEP_INDEFINITELY = 87,
        CT_SET_VMD_SPACIAL_THRESHOLD = 88,
        CT_SET_VMD_LIGHT_THRESHOLD = 89,
        CT_ENABLE_VMD = 90,
        CT_SET_CAMERA_POWER_OUTPUT_PORT = 91,
        CT_SET_MINIMAL_PARTIAL_BATTERY_POWER = 92,
        CT_PLAYBACK_NEXT_MEDIA_FILE = 93,
        CT_SET_MINIMUM_TEMPERATURE = 94,
        CT_SET_MAXIMUM_TEMPERATURE = 95,
        CT_SET_PLAYBACK_TIME = 96,
        CT_ALLOW_USER_DEVICE_ACCESS = 97,
        CT_CALL_REQUEST = 98,
        CT_RESEND_PLAYBACK_PACKET = 99,
        CT_SET_ENCODER_CONTROL_VALUE = 100,
        CT_CLONE_MEDIA_SECTION = 101,
        CT_SET_VIDEO_FRAME_ROTATION = 102,
        CT_INITIALIZE_ABSTRACT_PLAYBACK = 103,
        CT_SET_TIMEZONE = 104,
        CT_SET_GEOFENCES = 105,
        CT_SET_BAUD_RATE = 106,
        CT_CONNECT = 107,
        CT_DISCONNECT = 108,
        CT_SEND = 109,
        NUM_COMMAND_TYPES
    };

    // Whose storage a storage or playback command addresses.
    enum EMachineRole : int
    {
        MR_NONE = 0,
        MR_DEVICE = 1, // the device itself
        MR_SERVER = 2, // a server node
        MR_LOCAL = 3   // the monitor's own storage
    };

    enum EZoomDirection : int
    {
        ZD_NONE = 0,
        ZD_IN = 1,
        ZD_OUT = 2
    };

    enum EFocusDirection : int
    {
        FD_UNDEFINED = 0,
        FD_NEAR = 1,
        FD_FAR = 2,
        FD_AUTOMATIC = 3
    };

    enum EIrisDirection : int
    {
        ID_UNDEFINED = 0,
        ID_OPEN = 1,
        ID_CLOSE = 2,
        ID_AUTOMATIC = 3
    };

    enum EPlaybackType : int
    {
        PT_UNDEFINED = 0,
        PT_MEDIA = 1,
        PT_LOCATION = 2
    };

    SCaptureDeviceCommand();
    SCaptureDeviceCommand(const SCaptureDeviceCommand&) = default;
    SCaptureDeviceCommand& operator=(const SCaptureDeviceCommand&) = default;
    // Never frees the extra data, which belongs to whoever set the pointer.
    virtual ~SCaptureDeviceCommand();

    // IXMLAble: writes nothing while the type is 0.
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    // Always stores the address of m_pExtraData in *data; returns m_iExtraDataSize.
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    // "vuz:Type", "vuz:DeviceID" and "vuz:MonitorsChain", then the fields of the type (as read
    // just before when reading).
    void SyncXML(CEasyXMLNode& element, bool bSave);
    // The channel pair: "vuz:MediaType" (source channel type name) and "vuz:Index".
    void SyncXMLForChannel(CEasyXMLNode& element, bool bSave);

    // The type's name; null when the type has none.
    const wchar_t* GetCommandName() const;
    // The least access level a sender needs; administrative for a type without a requirement.
    static EDeviceAccessLevel GetRequiredAccessLevelForCommand(ECommandType type);
    EDeviceAccessLevel GetRequiredAccessLevelForCommand() const;
    // The device feature a sender needs (by type, and for some types by channel); EDF_UNDEFINED
    // when none is.
    EDeviceFeature GetRequiredFeature() const;
    // Whether the device acknowledges the command (every type but "Request File Content").
    static bool IsAckRequiredForCommand(ECommandType type);
    // True when the command addresses the server's own storage rather than the device: role
    // Server and a type other than "Start Recording" and "Stop Recording".
    bool IsServerIndexed() const;
    void SetMachineRoleByStorageHostType(EStorageHostType type);
    EStorageHostType GetStorageHostTypeByMachineRole() const;

    // The leading identifier of the chain; 0 when it is empty.
    int GetFirstMonitorInChain() const;
    // Puts the identifier at the start of the chain.
    void AddMonitorToChainStart(int monitorID);

    ECommandType m_ectType;
    ESourceChannelType m_sctMediaType;
    EMediaStreamDestination m_emsdMediaStreamDestination;
    std::wstring m_wsMonitorsChain;
    std::wstring m_wsDirectory;
    int m_iDeviceID;
    int m_iIndex;
    int m_iBitrate;           // also "vuz:BaudRate"
    int m_iFrameRate;
    int m_iValue;             // also "vuz:RestartPeriod" and "vuz:Minutes"
    int m_iVideoChannel;
    int m_iAudioChannel;
    int m_iTimeInMilliseconds;
    int m_iLocationIndex;
    int m_iSampleRate;
    int m_iNumberOfChannels;
    int m_iCommandIndex;
    int m_iReceiveToken;
    int m_iDistance;
    int m_iXStart;
    int m_iXEnd;
    int m_iYStart;
    int m_iYEnd;
    int m_iControl;
    int m_iTime;              // also "vuz:NumberOfSeconds"
    int m_iSourceDeviceID;
    int m_iPacketNumber;
    int m_iNumPackets;
    bool m_bDeinterlace;
    bool m_bDetectMotion;
    bool m_bEnable;
    bool m_bDisplayFrameText;
    bool m_bWriteLocation;
    bool m_bFilterNoise;
    bool m_bEnableParallelInOut;
    bool m_bSyncFrames;
    bool m_bUseSingleEncoder;
    bool m_bSendImage;
    bool m_bSendLocations;
    bool m_bPublish;
    bool m_bResetBuffer;
    bool m_bDST;
    bool m_bSendData;
    std::wstring m_wsName;
    std::wstring m_wsNewName;
    std::wstring m_wsText;
    std::wstring m_wsPhoneNumber;
    std::wstring m_wsTime;
    std::wstring m_wsValue;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    double m_dPlaybackSpeed;
    double m_dRealValue;
    long long m_llPosition;
    long long m_llSize;
    long long m_llTimestamp;
    int m_iWidth;
    int m_iHeight;
    std::vector<int> m_viIndices;
    EMachineRole m_emrMachineRole;
    int m_iAngle;
    int m_iCameraSpeed;
    EZoomDirection m_ezdZoomDirection;
    EPlaybackType m_eptPlaybackType;
    EFocusDirection m_efdFocusDirection;
    EIrisDirection m_eidIrisDirection;
    ETransportLayerProtocol m_etlpTransportProtocol;
    EFileTransferCategory m_eftcStorageSource;
    EDeviceOperationLimit m_edolOperationLimit;
    void* m_pExtraData;     // not owned
    int m_iExtraDataSize;   // bytes, "vuz:DataSize"
};

struct SCaptureDeviceCommandStringEnumeration
{
    SCaptureDeviceCommand::ECommandType m_eValue;
    const wchar_t* m_szName;
};

struct SMachineRoleStringEnumeration
{
    SCaptureDeviceCommand::EMachineRole m_eValue;
    const wchar_t* m_szName;
};

struct SZoomDirectionStringEnumeration
{
    SCaptureDeviceCommand::EZoomDirection m_eValue;
    const wchar_t* m_szName;
};

struct SFocusDirStringEnumeration
{
    SCaptureDeviceCommand::EFocusDirection m_eValue;
    const wchar_t* m_szName;
};

struct SIrisDirStringEnumeration
{
    SCaptureDeviceCommand::EIrisDirection m_eValue;
    const wchar_t* m_szName;
};

struct SPlaybackTypeStringEnumeration
{
    SCaptureDeviceCommand::EPlaybackType m_eValue;
    const wchar_t* m_szName;
};

// Storage host type and machine role, one to one.
struct SStorageMachineRole
{
    EStorageHostType m_eshtHostType;
    SCaptureDeviceCommand::EMachineRole m_emrRole;
};

struct SCommandAccessLevelRequirement
{
    SCaptureDeviceCommand::ECommandType m_ectType;
    EDeviceAccessLevel m_edalLevel;
};

extern const SCaptureDeviceCommandStringEnumeration g_CommandStringEnumerations[109];
extern const SMachineRoleStringEnumeration g_TargetLocationStringEnumerations[3];
extern const SZoomDirectionStringEnumeration g_ZoomDirectionStringEnumerations[2];
extern const SFocusDirStringEnumeration g_FocusDirStringEnumerations[4];
extern const SIrisDirStringEnumeration g_IrisDirStringEnumerations[4];
extern const SPlaybackTypeStringEnumeration g_PlaybackTypeStringEnumerations[3];
extern const SStorageMachineRole g_StorageMachineRoles[3];
// Every command type but "Send Media Headers"; a type without a row needs the administrative
// level.
extern const SCommandAccessLevelRequirement g_CommandAccessLevelRequirements[108];

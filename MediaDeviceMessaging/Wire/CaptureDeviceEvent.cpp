#include "Wire/CaptureDeviceEvent.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"

typedef SCaptureDeviceEvent SCDE;

const SCaptureDeviceEventStringEnumeration g_EventStringEnumerations[84] = {
    {SCDE::ET_ACTIVE_LOCATION_EXISTENCE, L"Active Location Existence"},
    {SCDE::ET_AUDIO_BITRATE_CHANGE, L"Audio Bitrate Change"},
    {SCDE::ET_AUDIO_CHANNEL_ENABLED, L"Audio Channel Enabled"},
    {SCDE::ET_AUDIO_CHANNEL_NAME_CHANGE, L"Audio Channel Name Change"},
    {SCDE::ET_AUDIO_CHANNEL_OPEN, L"Audio Channel Open"},
    {SCDE::ET_AUDIO_CHANNEL_RESTART, L"Audio Channel Restart"},
    {SCDE::ET_AUDIO_SAMPLE_RATE_CHANGE, L"Audio Sample Rate Change"},
    {SCDE::ET_AUDIO_ENCODED_SAMPLE_RATE_CHANGE, L"Audio Encoded Sample Rate Change"},
    {SCDE::ET_AUDIO_NUMBER_OF_CHANNELS_CHANGE, L"Audio Number of Channels Change"},
    {SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, L"Audio to Video Channel Attachment"},
    {SCDE::ET_AUDIO_DEFAULT_CHANNEL_CHANGE, L"Audio Default Channel Change"},
    {SCDE::ET_AUDIO_OUT_BITRATE_CHANGE, L"Audio Out Bitrate Change"},
    {SCDE::ET_AUDIO_OUT_CHANNEL_ENABLED, L"Audio Out Channel Enabled"},
    {SCDE::ET_AUDIO_OUT_CHANNEL_NAME_CHANGE, L"Audio Out Channel Name Change"},
    {SCDE::ET_AUDIO_OUT_CHANNEL_OPEN, L"Audio Out Channel Open"},
    {SCDE::ET_AUDIO_OUT_CHANNEL_RESTART, L"Audio Out Channel Restart"},
    {SCDE::ET_AUDIO_OUT_SAMPLE_RATE_CHANGE, L"Audio Out Sample Rate Change"},
    {SCDE::ET_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE, L"Audio Out Number of Channels Change"},
    {SCDE::ET_AUDIO_OUT_DEFAULT_CHANNEL_CHANGE, L"Audio Out Default Channel Change"},
    {SCDE::ET_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, L"Minimal Partial Battery Power Change"},
    {SCDE::ET_MINIMAL_PARTIAL_BATTERY_POWER_DISABLED, L"Minimal Partial Battery Power Disabled"},
    {SCDE::ET_BATTERY_POWER_TOO_LOW, L"Battery power too low"},
    {SCDE::ET_CONNECTION_TECHNOLOGY_CHANGE, L"Connection Technology Change"},
    {SCDE::ET_CONNECTION_PROVIDER_NAME, L"Connection Provider Name"},
    {SCDE::ET_DEVICE_CONNECTED, L"Device Connected"},
    {SCDE::ET_DEVICE_DISCONNECTED, L"Device Disconnected"},
    {SCDE::ET_DEVICE_OVERSLEEP, L"Device Oversleep"},
    {SCDE::ET_DEVICE_RENAME, L"Device Rename"},
    {SCDE::ET_DEVICE_TIME_SET, L"Device Time Set"},
    {SCDE::ET_DEVICE_STORAGE_FUNCTIONAL_STATE, L"Device Storage Functional State"},
    {SCDE::ET_DISTANCE_TRIGGER_DISABLED, L"Distance Trigger Disabled"},
    {SCDE::ET_DISTANCE_TRIGGER_ACTIVE, L"Distance Trigger Active"},
    {SCDE::ET_GLOBAL_TIME_SUPPORT, L"Global time support"},
    {SCDE::ET_INPUT_PORT_RENAME, L"Input Port Rename"},
    {SCDE::ET_INPUT_PORT_VALUE_SET, L"Input Port Value Set"},
    {SCDE::ET_INPUT_PORT_WAKEUP, L"Input Port Wakeup"},
    {SCDE::ET_MACHINE_RESTART, L"Machine Restart"},
    {SCDE::ET_MEDIA_OUTPUT_STREAM_REMOVED, L"Media Output Stream Removed"},
    {SCDE::ET_MEDIA_OUTPUT_STREAMS_REMOVED, L"Media Output Streams Removed"},
    {SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, L"Max Packet Data Size Change"},
    {SCDE::ET_MINIMAL_TEMPERATURE_CHANGE, L"Minimal Temperature Change"},
    {SCDE::ET_MINIMAL_TEMPERATURE_REMOVED, L"Minimal Temperature Removed"},
    {SCDE::ET_MAXIMAL_TEMPERATURE_CHANGE, L"Maximal Temperature Change"},
    {SCDE::ET_MAXIMAL_TEMPERATURE_REMOVED, L"Maximal Temperature Removed"},
    {SCDE::ET_TEMPERATURE_TOO_LOW, L"Temperature Too Low"},
    {SCDE::ET_TEMPERATURE_TOO_HIGH, L"Temperature Too High"},
    {SCDE::ET_PHONE_TEXT_MESSAGE_CHANGE, L"Phone Text Message Change"},
    {SCDE::ET_PHONE_TEXT_SENDING_ENABLE, L"Phone Text Sending Enable"},
    {SCDE::ET_PHONE_TEXT_SENDING_POSSIBLE, L"Phone Text Sending Possible"},
    {SCDE::ET_PUBLIC_TEXT_MESSAGE, L"Public Text Message"},
    {SCDE::ET_SERIAL_PORT_ENABLE, L"Serial port enable"},
    {SCDE::ET_SERIAL_PORT_OPEN, L"Serial port open"},
    {SCDE::ET_SERIAL_PORT_NAME_CHANGE, L"Serial port name change"},
    {SCDE::ET_SERIAL_PORT_BAUD_RATE_CHANGE, L"Serial port baud rate change"},
    {SCDE::ET_TEXT_PHONE_MINIMAL_TIME, L"Text phone minimal time"},
    {SCDE::ET_TEXT_PHONE_ON_CONTACT_ALARM, L"Text phone on contact alarm"},
    {SCDE::ET_TEXT_PHONE_ON_MOTION_DETECTION, L"Text phone on motion detection"},
    {SCDE::ET_TEXT_PHONE_ON_LOCATION_EVENT, L"Text phone on location event"},
    {SCDE::ET_TEXT_PHONE_ON_LOW_BATTERY, L"Text phone on low battery"},
    {SCDE::ET_TEXT_PHONE_ON_BAD_TEMPERATURE, L"Text phone on bad temperature"},
    {SCDE::ET_TEXT_PHONE_ON_STORAGE_EVENT, L"Text phone on storage event"},
    {SCDE::ET_RECORDABLE_STORAGE_EXISTENCE, L"Recordable Storage Existence"},
    {SCDE::ET_RESTART_PERIOD_CHANGE, L"Restart Period Change"},
    {SCDE::ET_TARGET_PHONE_TEXT_ENTRY_REMOVED, L"Target Phone Text Entry Removed"},
    {SCDE::ET_VIDEO_CHANNEL_ENABLED, L"Video Channel Enabled"},
    {SCDE::ET_VIDEO_CHANNEL_NAME_CHANGE, L"Video Channel Name Change"},
    {SCDE::ET_VIDEO_CHANNEL_OPEN, L"Video Channel Open"},
    {SCDE::ET_VIDEO_CHANNEL_RESTART, L"Video Channel Restart"},
    {SCDE::ET_VIDEO_BITRATE_CHANGE, L"Video Bitrate Change"},
    {SCDE::ET_VIDEO_FRAMERATE_CHANGE, L"Video Framerate Change"},
    {SCDE::ET_VIDEO_IMAGE_SIZE_CHANGE, L"Video Image Size Change"},
    {SCDE::ET_VIDEO_SIGNAL_STATE, L"Video Signal State"},
    {SCDE::ET_VIDEO_FRAME_ROTATION_CHANGE, L"Video Frame Rotation Change"},
    {SCDE::ET_VISUAL_MOTION_DETECTED, L"Visual Motion Detected"},
    {SCDE::ET_VISUAL_MOTION_DETECTION_ENABLED, L"Visual Motion Detection Enabled"},
    {SCDE::ET_VIDEO_DEFAULT_CHANNEL_CHANGE, L"Video Default Channel Change"},
    {SCDE::ET_VMD_SPACIAL_THRESHOLD_CHANGE, L"VMD Spacial Threshold Change"},
    {SCDE::ET_VMD_LIGHT_THRESHOLD_CHANGE, L"VMD Light Threshold Change"},
    {SCDE::ET_OUTPUT_PORT_RENAME, L"Output Port Rename"},
    {SCDE::ET_OUTPUT_PORT_VALUE_SET, L"Output Port Value Set"},
    {SCDE::ET_ECG_HEART_RATE, L"ECG Heart Rate"},
    {SCDE::ET_ZONE_ENTRY, L"Zone Entry"},
    {SCDE::ET_ZONE_EXIT, L"Zone Exit"},
    {SCDE::ET_USER_EVENT, L"User Event"},
};

namespace
{
// The attributes an event type carries besides the common ones, bound in this order.
enum EEventFields : unsigned
{
    EF_NONE = 0,
    EF_INDEX = 1,      // "vuz:Index"
    EF_NAME = 2,       // "vuz:Name"
    EF_VALUE = 4,      // "vuz:Value", the integer
    EF_REAL_VALUE = 8  // "vuz:Value", the double
};

unsigned GetEventFields(SCDE::EEventType type)
{
    switch (type)
    {
    case SCDE::ET_AUDIO_CHANNEL_RESTART:
    case SCDE::ET_AUDIO_DEFAULT_CHANNEL_CHANGE:
    case SCDE::ET_AUDIO_OUT_DEFAULT_CHANNEL_CHANGE:
    case SCDE::ET_MEDIA_OUTPUT_STREAM_REMOVED:
    case SCDE::ET_TARGET_PHONE_TEXT_ENTRY_REMOVED:
    case SCDE::ET_VIDEO_CHANNEL_RESTART:
    case SCDE::ET_VIDEO_DEFAULT_CHANNEL_CHANGE:
    case SCDE::ET_ZONE_ENTRY:
    case SCDE::ET_ZONE_EXIT:
        return EF_INDEX;
    case SCDE::ET_AUDIO_BITRATE_CHANGE:
    case SCDE::ET_AUDIO_CHANNEL_ENABLED:
    case SCDE::ET_AUDIO_CHANNEL_OPEN:
    case SCDE::ET_AUDIO_SAMPLE_RATE_CHANGE:
    case SCDE::ET_AUDIO_ENCODED_SAMPLE_RATE_CHANGE:
    case SCDE::ET_AUDIO_NUMBER_OF_CHANNELS_CHANGE:
    case SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT:
    case SCDE::ET_AUDIO_OUT_BITRATE_CHANGE:
    case SCDE::ET_AUDIO_OUT_CHANNEL_ENABLED:
    case SCDE::ET_AUDIO_OUT_CHANNEL_OPEN:
    case SCDE::ET_AUDIO_OUT_SAMPLE_RATE_CHANGE:
    case SCDE::ET_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE:
    case SCDE::ET_INPUT_PORT_VALUE_SET:
    case SCDE::ET_SERIAL_PORT_ENABLE:
    case SCDE::ET_SERIAL_PORT_OPEN:
    case SCDE::ET_SERIAL_PORT_BAUD_RATE_CHANGE:
    case SCDE::ET_VIDEO_CHANNEL_ENABLED:
    case SCDE::ET_VIDEO_CHANNEL_OPEN:
    case SCDE::ET_VIDEO_BITRATE_CHANGE:
    case SCDE::ET_VIDEO_FRAMERATE_CHANGE:
    case SCDE::ET_VIDEO_IMAGE_SIZE_CHANGE:
    case SCDE::ET_VIDEO_FRAME_ROTATION_CHANGE:
    case SCDE::ET_VISUAL_MOTION_DETECTED:
    case SCDE::ET_VISUAL_MOTION_DETECTION_ENABLED:
    case SCDE::ET_VMD_SPACIAL_THRESHOLD_CHANGE:
    case SCDE::ET_VMD_LIGHT_THRESHOLD_CHANGE:
    case SCDE::ET_OUTPUT_PORT_VALUE_SET:
        return EF_INDEX | EF_VALUE;
    case SCDE::ET_AUDIO_CHANNEL_NAME_CHANGE:
    case SCDE::ET_AUDIO_OUT_CHANNEL_NAME_CHANGE:
    case SCDE::ET_INPUT_PORT_RENAME:
    case SCDE::ET_SERIAL_PORT_NAME_CHANGE:
    case SCDE::ET_VIDEO_CHANNEL_NAME_CHANGE:
    case SCDE::ET_VIDEO_SIGNAL_STATE:
    case SCDE::ET_OUTPUT_PORT_RENAME:
        return EF_INDEX | EF_NAME;
    case SCDE::ET_ACTIVE_LOCATION_EXISTENCE:
    case SCDE::ET_DISTANCE_TRIGGER_ACTIVE:
    case SCDE::ET_GLOBAL_TIME_SUPPORT:
    case SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE:
    case SCDE::ET_PHONE_TEXT_SENDING_ENABLE:
    case SCDE::ET_PHONE_TEXT_SENDING_POSSIBLE:
    case SCDE::ET_TEXT_PHONE_MINIMAL_TIME:
    case SCDE::ET_TEXT_PHONE_ON_CONTACT_ALARM:
    case SCDE::ET_TEXT_PHONE_ON_MOTION_DETECTION:
    case SCDE::ET_TEXT_PHONE_ON_LOCATION_EVENT:
    case SCDE::ET_TEXT_PHONE_ON_LOW_BATTERY:
    case SCDE::ET_TEXT_PHONE_ON_BAD_TEMPERATURE:
    case SCDE::ET_TEXT_PHONE_ON_STORAGE_EVENT:
    case SCDE::ET_RECORDABLE_STORAGE_EXISTENCE:
    case SCDE::ET_RESTART_PERIOD_CHANGE:
    case SCDE::ET_ECG_HEART_RATE:
        return EF_VALUE;
    case SCDE::ET_CONNECTION_TECHNOLOGY_CHANGE:
    case SCDE::ET_CONNECTION_PROVIDER_NAME:
    case SCDE::ET_DEVICE_RENAME:
    case SCDE::ET_DEVICE_TIME_SET:
    case SCDE::ET_DEVICE_STORAGE_FUNCTIONAL_STATE:
    case SCDE::ET_MINIMAL_TEMPERATURE_REMOVED:
    case SCDE::ET_MAXIMAL_TEMPERATURE_REMOVED:
    case SCDE::ET_PHONE_TEXT_MESSAGE_CHANGE:
    case SCDE::ET_PUBLIC_TEXT_MESSAGE:
    case SCDE::ET_USER_EVENT:
        return EF_NAME;
    case SCDE::ET_MINIMAL_TEMPERATURE_CHANGE:
    case SCDE::ET_MAXIMAL_TEMPERATURE_CHANGE:
    case SCDE::ET_TEMPERATURE_TOO_LOW:
    case SCDE::ET_TEMPERATURE_TOO_HIGH:
        return EF_NAME | EF_VALUE;
    case SCDE::ET_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE:
    case SCDE::ET_BATTERY_POWER_TOO_LOW:
        return EF_REAL_VALUE;
    default: // 0, the types without fields of their own, unknown types
        return EF_NONE;
    }
}

} // namespace

SCaptureDeviceEvent::SCaptureDeviceEvent()
    : m_eetType(ET_NONE), m_iDeviceID(0), m_iIndex(-1), m_iValue(0), m_dRealValue(0.0)
{
}

SCaptureDeviceEvent::~SCaptureDeviceEvent() = default;

bool SCaptureDeviceEvent::operator==(const SCaptureDeviceEvent& other) const
{
    return m_eetType == other.m_eetType && m_iDeviceID == other.m_iDeviceID && m_iIndex == other.m_iIndex &&
           m_iValue == other.m_iValue && m_wsName == other.m_wsName;
}

const wchar_t* SCaptureDeviceEvent::GetEventTypeText() const
{
    return mu::syncxml::FindEnumName(g_EventStringEnumerations, m_eetType);
}

bool SCaptureDeviceEvent::IsAlarm(EEventType type)
{
    switch (type)
    {
    case ET_BATTERY_POWER_TOO_LOW:
    case ET_DEVICE_CONNECTED:
    case ET_DEVICE_DISCONNECTED:
    case ET_DEVICE_OVERSLEEP:
    case ET_DEVICE_STORAGE_FUNCTIONAL_STATE:
    case ET_DISTANCE_TRIGGER_ACTIVE:
    case ET_INPUT_PORT_VALUE_SET:
    case ET_INPUT_PORT_WAKEUP:
    case ET_TEMPERATURE_TOO_LOW:
    case ET_TEMPERATURE_TOO_HIGH:
    case ET_VISUAL_MOTION_DETECTED:
    case ET_ZONE_ENTRY:
    case ET_ZONE_EXIT:
        return true;
    default:
        return false;
    }
}

bool SCaptureDeviceEvent::IsOnlineDeviceRequired(EEventType type)
{
    return type != ET_DEVICE_OVERSLEEP;
}

void SCaptureDeviceEvent::ToXML(CEasyXMLNode& parent)
{
    if (m_eetType == ET_NONE)
        return;
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceEvent", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void SCaptureDeviceEvent::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

int SCaptureDeviceEvent::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

int SCaptureDeviceEvent::GetXMLMessageType()
{
    return 2;
}

void SCaptureDeviceEvent::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncXMLAttributeEnum(element, L"vuz:Type", g_wszProductNamespaceURI, g_EventStringEnumerations, bSave,
                         m_eetType);
    SyncAttribute(element, L"vuz:DeviceID", bSave, m_iDeviceID);

    const unsigned fields = GetEventFields(m_eetType);
    if (fields & EF_INDEX)
        SyncAttribute(element, L"vuz:Index", bSave, m_iIndex);
    if (fields & EF_NAME)
        SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
    if (fields & EF_VALUE)
        SyncAttribute(element, L"vuz:Value", bSave, m_iValue);
    if (fields & EF_REAL_VALUE)
        SyncAttribute(element, L"vuz:Value", bSave, m_dRealValue);

    if (!bSave || !m_wsComment.empty())
        SyncAttribute(element, L"vuz:Comment", bSave, m_wsComment);
}

bool SCaptureDeviceEvent::ToAttributesText(std::wstring& text)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:CaptureDeviceEvent", g_wszProductNamespaceURI);
    SyncXML(root, true);
    return root.GetAttributesTextWithoutNS(text);
}

bool SCaptureDeviceEvent::FromAttributesText(const std::wstring& text)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:CaptureDeviceEvent", g_wszProductNamespaceURI);
    const bool parsed = root.SetAttributesFromText(text);
    SyncXML(root, false);
    return parsed;
}

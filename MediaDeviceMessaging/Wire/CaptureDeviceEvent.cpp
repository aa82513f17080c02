/*
 * Converts a capture-device event record to and from XML, and answers a few questions about its
 * type. Two tables drive the work: one pairs each listed type with its wire name, the other says
 * which extra attributes a type carries. SyncXML is the single routine for both directions. The
 * XML element methods and the attribute-text methods all go through it, so the two forms hold the
 * same attributes. It settles the type first, because the type then selects the row of extra
 * attributes.
 */
#include "Wire/CaptureDeviceEvent.h"

#include "Data/EasyXML.h"
#include "Data/XMLFieldBinding.h"

typedef SCaptureDeviceEvent SCDE;

// These names are the values of "vuz:Type" on the wire as well as the text returned by
// GetEventTypeText, so rewording or recasing one also changes the format exchanged with other
// programs. Mixed casing such as "Battery power too low" is part of that format. The size is
// written out: a row too many fails to compile, while a row too few leaves a zeroed entry with a
// null name at the end, so the number must change together with the rows.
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
// The attributes the event types carry besides the common ones, one row each, bound in the
// order of the type's list.
typedef SXMLFieldBinding<SCDE> SField;

// Each binding names its member through a template argument, so it holds no reference to a
// particular event and one constant serves every record that is synchronised.
constexpr SField EF_INDEX = {L"vuz:Index", XFF_ATTRIBUTE, XMLValue<&SCDE::m_iIndex>};
constexpr SField EF_NAME = {L"vuz:Name", XFF_ATTRIBUTE, XMLValue<&SCDE::m_wsName>};
constexpr SField EF_VALUE = {L"vuz:Value", XFF_ATTRIBUTE, XMLValue<&SCDE::m_iValue>};
// Shares the attribute name "vuz:Value" with EF_VALUE but binds the floating-point member. The
// event type alone decides which member the attribute belongs to, so one list must not contain
// both bindings.
constexpr SField EF_REAL_VALUE = {L"vuz:Value", XFF_ATTRIBUTE, XMLValue<&SCDE::m_dRealValue>};

// The lists from here on are shared by many event types. Adding a field to one changes the wire
// format of every type whose row refers to it; a type that needs something different should get a
// list of its own.
constexpr SField s_Index[] = {EF_INDEX};
constexpr SField s_IndexValue[] = {EF_INDEX, EF_VALUE};
constexpr SField s_IndexName[] = {EF_INDEX, EF_NAME};
constexpr SField s_Value[] = {EF_VALUE};
constexpr SField s_Name[] = {EF_NAME};
// Used by the temperature events, which are told apart by a name where the channel and port events
// use an index.
constexpr SField s_NameValue[] = {EF_NAME, EF_VALUE};
// Used by the two battery power events that carry a level. Their number travels from m_dRealValue,
// so setting m_iValue on such an event has no effect on the XML.
constexpr SField s_RealValue[] = {EF_REAL_VALUE};

// Types without a row (0, the types without fields of their own, unknown types) carry only the
// common attributes.
const SXMLTypeFields<SCDE, SCDE::EEventType> s_EventTypeFields[] = {
    {SCDE::ET_ACTIVE_LOCATION_EXISTENCE, s_Value},
    {SCDE::ET_AUDIO_BITRATE_CHANGE, s_IndexValue},
    {SCDE::ET_AUDIO_CHANNEL_ENABLED, s_IndexValue},
    {SCDE::ET_AUDIO_CHANNEL_NAME_CHANGE, s_IndexName},
    {SCDE::ET_AUDIO_CHANNEL_OPEN, s_IndexValue},
    {SCDE::ET_AUDIO_CHANNEL_RESTART, s_Index},
    {SCDE::ET_AUDIO_SAMPLE_RATE_CHANGE, s_IndexValue},
    {SCDE::ET_AUDIO_ENCODED_SAMPLE_RATE_CHANGE, s_IndexValue},
    {SCDE::ET_AUDIO_NUMBER_OF_CHANNELS_CHANGE, s_IndexValue},
    {SCDE::ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT, s_IndexValue},
    {SCDE::ET_AUDIO_DEFAULT_CHANNEL_CHANGE, s_Index},
    {SCDE::ET_AUDIO_OUT_BITRATE_CHANGE, s_IndexValue},
    {SCDE::ET_AUDIO_OUT_CHANNEL_ENABLED, s_IndexValue},
    {SCDE::ET_AUDIO_OUT_CHANNEL_NAME_CHANGE, s_IndexName},
    {SCDE::ET_AUDIO_OUT_CHANNEL_OPEN, s_IndexValue},
    {SCDE::ET_AUDIO_OUT_SAMPLE_RATE_CHANGE, s_IndexValue},
    {SCDE::ET_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE, s_IndexValue},
    {SCDE::ET_AUDIO_OUT_DEFAULT_CHANNEL_CHANGE, s_Index},
    {SCDE::ET_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE, s_RealValue},
    {SCDE::ET_BATTERY_POWER_TOO_LOW, s_RealValue},
    {SCDE::ET_CONNECTION_TECHNOLOGY_CHANGE, s_Name},
    {SCDE::ET_CONNECTION_PROVIDER_NAME, s_Name},
    {SCDE::ET_DEVICE_RENAME, s_Name},
    {SCDE::ET_DEVICE_TIME_SET, s_Name},
    {SCDE::ET_DEVICE_STORAGE_FUNCTIONAL_STATE, s_Name},
    {SCDE::ET_DISTANCE_TRIGGER_ACTIVE, s_Value},
    {SCDE::ET_GLOBAL_TIME_SUPPORT, s_Value},
    {SCDE::ET_INPUT_PORT_RENAME, s_IndexName},
    {SCDE::ET_INPUT_PORT_VALUE_SET, s_IndexValue},
    {SCDE::ET_MEDIA_OUTPUT_STREAM_REMOVED, s_Index},
    {SCDE::ET_MAX_PACKET_DATA_SIZE_CHANGE, s_Value},
    {SCDE::ET_MINIMAL_TEMPERATURE_CHANGE, s_NameValue},
    {SCDE::ET_MINIMAL_TEMPERATURE_REMOVED, s_Name},
    {SCDE::ET_MAXIMAL_TEMPERATURE_CHANGE, s_NameValue},
    {SCDE::ET_MAXIMAL_TEMPERATURE_REMOVED, s_Name},
    {SCDE::ET_TEMPERATURE_TOO_LOW, s_NameValue},
    {SCDE::ET_TEMPERATURE_TOO_HIGH, s_NameValue},
    {SCDE::ET_PHONE_TEXT_MESSAGE_CHANGE, s_Name},
    {SCDE::ET_PHONE_TEXT_SENDING_ENABLE, s_Value},
    {SCDE::ET_PHONE_TEXT_SENDING_POSSIBLE, s_Value},
    {SCDE::ET_PUBLIC_TEXT_MESSAGE, s_Name},
    {SCDE::ET_SERIAL_PORT_ENABLE, s_IndexValue},
    {SCDE::ET_SERIAL_PORT_OPEN, s_IndexValue},
    {SCDE::ET_SERIAL_PORT_NAME_CHANGE, s_IndexName},
    {SCDE::ET_SERIAL_PORT_BAUD_RATE_CHANGE, s_IndexValue},
    {SCDE::ET_TEXT_PHONE_MINIMAL_TIME, s_Value},
    {SCDE::ET_TEXT_PHONE_ON_CONTACT_ALARM, s_Value},
    {SCDE::ET_TEXT_PHONE_ON_MOTION_DETECTION, s_Value},
    {SCDE::ET_TEXT_PHONE_ON_LOCATION_EVENT, s_Value},
    {SCDE::ET_TEXT_PHONE_ON_LOW_BATTERY, s_Value},
    {SCDE::ET_TEXT_PHONE_ON_BAD_TEMPERATURE, s_Value},
    {SCDE::ET_TEXT_PHONE_ON_STORAGE_EVENT, s_Value},
    {SCDE::ET_RECORDABLE_STORAGE_EXISTENCE, s_Value},
    {SCDE::ET_RESTART_PERIOD_CHANGE, s_Value},
    {SCDE::ET_TARGET_PHONE_TEXT_ENTRY_REMOVED, s_Index},
    {SCDE::ET_VIDEO_CHANNEL_ENABLED, s_IndexValue},
    {SCDE::ET_VIDEO_CHANNEL_NAME_CHANGE, s_IndexName},
    {SCDE::ET_VIDEO_CHANNEL_OPEN, s_IndexValue},
    {SCDE::ET_VIDEO_CHANNEL_RESTART, s_Index},
    {SCDE::ET_VIDEO_BITRATE_CHANGE, s_IndexValue},
    {SCDE::ET_VIDEO_FRAMERATE_CHANGE, s_IndexValue},
    {SCDE::ET_VIDEO_IMAGE_SIZE_CHANGE, s_IndexValue},
    {SCDE::ET_VIDEO_SIGNAL_STATE, s_IndexName},
    {SCDE::ET_VIDEO_FRAME_ROTATION_CHANGE, s_IndexValue},
    {SCDE::ET_VISUAL_MOTION_DETECTED, s_IndexValue},
    {SCDE::ET_VISUAL_MOTION_DETECTION_ENABLED, s_IndexValue},
    {SCDE::ET_VIDEO_DEFAULT_CHANNEL_CHANGE, s_Index},
    {SCDE::ET_VMD_SPACIAL_THRESHOLD_CHANGE, s_IndexValue},
    {SCDE::ET_VMD_LIGHT_THRESHOLD_CHANGE, s_IndexValue},
    {SCDE::ET_OUTPUT_PORT_RENAME, s_IndexName},
    {SCDE::ET_OUTPUT_PORT_VALUE_SET, s_IndexValue},
    {SCDE::ET_ECG_HEART_RATE, s_Value},
    {SCDE::ET_ZONE_ENTRY, s_Index},
    {SCDE::ET_ZONE_EXIT, s_Index},
    {SCDE::ET_USER_EVENT, s_Name},
};
} // namespace

// The index starts at -1 rather than 0, so an untouched index differs from index 0. With type
// ET_NONE, a fresh record is one that ToXML does not write.
SCaptureDeviceEvent::SCaptureDeviceEvent()
    : m_eetType(ET_NONE), m_iDeviceID(0), m_iIndex(-1), m_iValue(0), m_dRealValue(0.0)
{
}

SCaptureDeviceEvent::~SCaptureDeviceEvent() = default;

// Compares the type, device, index, integer value and name. The real value and the comment take no
// part, so two events that differ only in those compare equal.
bool SCaptureDeviceEvent::operator==(const SCaptureDeviceEvent& other) const
{
    return m_eetType == other.m_eetType && m_iDeviceID == other.m_iDeviceID && m_iIndex == other.m_iIndex &&
           m_iValue == other.m_iValue && m_wsName == other.m_wsName;
}

// Looks the type up in the same table that SyncXML uses, so the text shown for an event is also
// its "vuz:Type" value.
const wchar_t* SCaptureDeviceEvent::GetEventTypeText() const
{
    return mu::syncxml::FindEnumName(g_EventStringEnumerations, m_eetType);
}

// Decides by type alone, without looking at the event's value or name. An input port event
// therefore counts as an alarm whichever value the port was set to, and a storage state event
// whichever state it names.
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
    // A newly added type is not an alarm until it is listed above. Counterparts that report a
    // condition being switched off, such as ET_DISTANCE_TRIGGER_DISABLED, also end here.
    default:
        return false;
    }
}

// Oversleep is the single exception; any other value, including ET_NONE and types added later,
// gives true.
bool SCaptureDeviceEvent::IsOnlineDeviceRequired(EEventType type)
{
    return type != ET_DEVICE_OVERSLEEP;
}

void SCaptureDeviceEvent::ToXML(CEasyXMLNode& parent)
{
    // Leaves before the element is appended, so the parent gets no empty child. The check is made
    // here and not in SyncXML, so ToAttributesText does not have it.
    if (m_eetType == ET_NONE)
        return;
    CEasyXMLNode element = parent.AppendChild(L"vuz:CaptureDeviceEvent", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

// Does not reset the record first. Members that the type read does not use keep their earlier
// contents: reading a "Video Channel Restart" event, which carries only an index, into a reused
// record leaves the old m_iValue and m_wsName. Start from a fresh record when that matters.
void SCaptureDeviceEvent::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

// Events have no binary part. The pointer argument is left untouched, so a caller must go by the
// returned size of 0 before using it, unlike with SCaptureDeviceCommand, which always stores an
// address there.
int SCaptureDeviceEvent::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

// Must stay different from the number of the other message types; SCaptureDeviceCommand uses 1.
int SCaptureDeviceEvent::GetXMLMessageType()
{
    return 2;
}

// Writes the members to the element when bSave is true and fills them from it otherwise. For
// example, an ET_AUDIO_BITRATE_CHANGE event with device 5, index 0 and value 64000 is saved with
// type "Audio Bitrate Change" and device 5, then, from its s_IndexValue row, index 0 and value
// 64000.
void SCaptureDeviceEvent::SyncXML(CEasyXMLNode& element, bool bSave)
{
    // Has to come before the type fields: when reading, m_eetType is filled here, and the lookup
    // below would otherwise use the type the record held before.
    SyncXMLAttributeEnum(element, L"vuz:Type", g_wszProductNamespaceURI, g_EventStringEnumerations, bSave,
                         m_eetType);
    SyncAttribute(element, L"vuz:DeviceID", bSave, m_iDeviceID);

    SyncXMLTypeFields(element, bSave, *this, s_EventTypeFields, m_eetType);

    // An empty comment is left out when saving. When reading, the attribute is always looked up,
    // since the old contents of m_wsComment say nothing about the incoming element.
    if (!bSave || !m_wsComment.empty())
        SyncAttribute(element, L"vuz:Comment", bSave, m_wsComment);
}

// Builds a temporary document only to have an element that SyncXML can fill; the document goes
// away on return and just the attribute text is kept. The element name is not needed to read it
// back, because FromAttributesText creates the same root itself.
bool SCaptureDeviceEvent::ToAttributesText(std::wstring& text)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:CaptureDeviceEvent", g_wszProductNamespaceURI);
    SyncXML(root, true);
    return root.GetAttributesTextWithoutNS(text);
}

// The reverse of ToAttributesText: the text becomes attributes of a temporary root element, from
// which SyncXML then reads as it would from a received one.
bool SCaptureDeviceEvent::FromAttributesText(const std::wstring& text)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:CaptureDeviceEvent", g_wszProductNamespaceURI);
    const bool parsed = root.SetAttributesFromText(text);
    // Runs even when the text could not be parsed, so a false result does not mean the record is
    // unchanged. Callers that need the old contents after a failure should read into a separate
    // record.
    SyncXML(root, false);
    return parsed;
}

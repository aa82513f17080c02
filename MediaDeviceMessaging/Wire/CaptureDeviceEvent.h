#pragma once

// One change or incident on a capture device (XML message type 2, element
// "vuz:CaptureDeviceEvent"): a channel renamed or restarted, a bitrate changed, a port value
// set, motion detected, a battery too low, a device connected or gone, a zone entered...
// Every field travels as an attribute of the one element; the type selects which of
// "vuz:Index", "vuz:Name" and "vuz:Value" travel besides "vuz:Type", "vuz:DeviceID" and the
// optional "vuz:Comment".
//
// The events history keeps one event per line as the element's attribute text
// (ToAttributesText, FromAttributesText).
//
// The record carries what the sender wrote; it checks nothing beyond its own format.

#include <string>

#include "Data/XMLAble.h"

class CEasyXMLNode;

struct SCaptureDeviceEvent : public IXMLAble
{
    enum EEventType : int
    {
        ET_NONE = 0,
        ET_ACTIVE_LOCATION_EXISTENCE = 1,
        ET_AUDIO_BITRATE_CHANGE = 2,
        ET_AUDIO_CHANNEL_ENABLED = 3,
        ET_AUDIO_CHANNEL_NAME_CHANGE = 4,
        ET_AUDIO_CHANNEL_OPEN = 5,
        ET_AUDIO_CHANNEL_RESTART = 6,
        ET_AUDIO_SAMPLE_RATE_CHANGE = 7,
        ET_AUDIO_ENCODED_SAMPLE_RATE_CHANGE = 8,
        ET_AUDIO_NUMBER_OF_CHANNELS_CHANGE = 9,
        ET_AUDIO_TO_VIDEO_CHANNEL_ATTACHMENT = 10,
        ET_AUDIO_DEFAULT_CHANNEL_CHANGE = 11,
        ET_AUDIO_OUT_BITRATE_CHANGE = 12,
        ET_AUDIO_OUT_CHANNEL_ENABLED = 13,
        ET_AUDIO_OUT_CHANNEL_NAME_CHANGE = 14,
        ET_AUDIO_OUT_CHANNEL_OPEN = 15,
        ET_AUDIO_OUT_CHANNEL_RESTART = 16,
        ET_AUDIO_OUT_SAMPLE_RATE_CHANGE = 17,
        ET_AUDIO_OUT_NUMBER_OF_CHANNELS_CHANGE = 18,
        ET_AUDIO_OUT_DEFAULT_CHANNEL_CHANGE = 19,
        ET_MINIMAL_PARTIAL_BATTERY_POWER_CHANGE = 20,
        ET_MINIMAL_PARTIAL_BATTERY_POWER_DISABLED = 21,
        ET_BATTERY_POWER_TOO_LOW = 22,
        ET_CONNECTION_TECHNOLOGY_CHANGE = 23,
        ET_CONNECTION_PROVIDER_NAME = 24,
        ET_DEVICE_CONNECTED = 25,
        ET_DEVICE_DISCONNECTED = 26,
        ET_DEVICE_OVERSLEEP = 27,
        ET_DEVICE_RENAME = 28,
        ET_DEVICE_TIME_SET = 29,
        ET_DEVICE_STORAGE_FUNCTIONAL_STATE = 30,
        ET_DISTANCE_TRIGGER_DISABLED = 31,
        ET_DISTANCE_TRIGGER_ACTIVE = 32,
        ET_GLOBAL_TIME_SUPPORT = 33,
        ET_INPUT_PORT_RENAME = 34,
        ET_INPUT_PORT_VALUE_SET = 35,
        ET_INPUT_PORT_WAKEUP = 36,
        ET_MACHINE_RESTART = 37,
        ET_MEDIA_OUTPUT_STREAM_REMOVED = 38,
        ET_MEDIA_OUTPUT_STREAMS_REMOVED = 39,
        ET_MAX_PACKET_DATA_SIZE_CHANGE = 40,
        ET_MINIMAL_TEMPERATURE_CHANGE = 41,
        ET_MINIMAL_TEMPERATURE_REMOVED = 42,
        ET_MAXIMAL_TEMPERATURE_CHANGE = 43,
        ET_MAXIMAL_TEMPERATURE_REMOVED = 44,
        ET_TEMPERATURE_TOO_LOW = 45,
        ET_TEMPERATURE_TOO_HIGH = 46,
        ET_PHONE_TEXT_MESSAGE_CHANGE = 47,
        ET_PHONE_TEXT_SENDING_ENABLE = 48,
        ET_PHONE_TEXT_SENDING_POSSIBLE = 49,
        ET_PUBLIC_TEXT_MESSAGE = 50,
        ET_SERIAL_PORT_ENABLE = 51,
        ET_SERIAL_PORT_OPEN = 52,
        ET_SERIAL_PORT_NAME_CHANGE = 53,
        ET_SERIAL_PORT_BAUD_RATE_CHANGE = 54,
        ET_TEXT_PHONE_MINIMAL_TIME = 55,
        ET_TEXT_PHONE_ON_CONTACT_ALARM = 56,
        ET_TEXT_PHONE_ON_MOTION_DETECTION = 57,
        ET_TEXT_PHONE_ON_LOCATION_EVENT = 58,
        ET_TEXT_PHONE_ON_LOW_BATTERY = 59,
        ET_TEXT_PHONE_ON_BAD_TEMPERATURE = 60,
        ET_TEXT_PHONE_ON_STORAGE_EVENT = 61,
        ET_RECORDABLE_STORAGE_EXISTENCE = 62,
        ET_RESTART_PERIOD_CHANGE = 63,
        ET_TARGET_PHONE_TEXT_ENTRY_REMOVED = 64,
        ET_VIDEO_CHANNEL_ENABLED = 65,
        ET_VIDEO_CHANNEL_NAME_CHANGE = 66,
        ET_VIDEO_CHANNEL_OPEN = 67,
        ET_VIDEO_CHANNEL_RESTART = 68,
        ET_VIDEO_BITRATE_CHANGE = 69,
        ET_VIDEO_FRAMERATE_CHANGE = 70,
        ET_VIDEO_IMAGE_SIZE_CHANGE = 71,
        ET_VIDEO_SIGNAL_STATE = 72,
        ET_VIDEO_FRAME_ROTATION_CHANGE = 73,
        ET_VISUAL_MOTION_DETECTED = 74,
        ET_VISUAL_MOTION_DETECTION_ENABLED = 75,
        ET_VIDEO_DEFAULT_CHANNEL_CHANGE = 76,
        ET_VMD_SPACIAL_THRESHOLD_CHANGE = 77,
        ET_VMD_LIGHT_THRESHOLD_CHANGE = 78,
        ET_OUTPUT_PORT_RENAME = 79,
        ET_OUTPUT_PORT_VALUE_SET = 80,
        ET_ECG_HEART_RATE = 81,
        ET_ZONE_ENTRY = 82,
        ET_ZONE_EXIT = 83,
        ET_USER_EVENT = 84,
        NUM_EVENT_TYPES
    };

    SCaptureDeviceEvent();
    SCaptureDeviceEvent(const SCaptureDeviceEvent&) = default;
    SCaptureDeviceEvent& operator=(const SCaptureDeviceEvent&) = default;
    virtual ~SCaptureDeviceEvent();

    // Same type, device, index, value and name; the real value and the comment do not count.
    bool operator==(const SCaptureDeviceEvent& other) const;
    bool operator!=(const SCaptureDeviceEvent& other) const { return !(*this == other); }

    // The type's name; null when the type has none.
    const wchar_t* GetEventTypeText() const;
    // Whether the type is an alarm (a device connected or gone, a zone entered or left, motion
    // seen, a port set, a low battery, a bad temperature...).
    static bool IsAlarm(EEventType type);
    // Whether the event is taken only for a connected device (every type but "Device Oversleep").
    static bool IsOnlineDeviceRequired(EEventType type);

    // IXMLAble: writes nothing while the type is 0.
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    // No extra data: returns 0 and leaves *data alone.
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    // "vuz:Type", "vuz:DeviceID", the attributes of the type (as read just before when
    // reading), then "vuz:Comment" (written only when not empty).
    void SyncXML(CEasyXMLNode& element, bool bSave);

    // Appends the attributes as they stand in a start tag (' name="value"', escaped, in name
    // order, without the namespace declaration); also for type 0. Returns true.
    bool ToAttributesText(std::wstring& text);
    // Reads the event from such a text; returns the attribute parser's result.
    bool FromAttributesText(const std::wstring& text);

    EEventType m_eetType;
    int m_iDeviceID;
    int m_iIndex;
    int m_iValue;
    double m_dRealValue; // "vuz:Value" of the battery power types (20 and 22)
    std::wstring m_wsName;
    std::wstring m_wsComment;
};

struct SCaptureDeviceEventStringEnumeration
{
    SCaptureDeviceEvent::EEventType m_eValue;
    const wchar_t* m_szName;
};

// Every event type but 0, each once.
extern const SCaptureDeviceEventStringEnumeration g_EventStringEnumerations[84];

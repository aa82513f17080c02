#pragma once

// A message between the server and the monitors that is neither a command nor an event (XML
// message type 10, element "vuz:MonitorCommand"): the monitor's identifier, device and node
// connections, text messages, stream headers, recordings lists and playback set-up, access
// levels, channel changes, dynamic ports, clock synchronisation, geofences, storage
// conditions, routing statistics, client traffic and refused commands. The attribute
// "vuz:Type" selects which fields travel.
//
// The monitors chain lists decimal monitor identifiers separated by commas, the next monitor
// to receive the message first.
//
// The record carries what the sender wrote; it checks nothing beyond its own format. Several
// types carry binary data behind the XML; the record never owns those bytes.

#include <string>
#include <vector>

#include "Data/XMLAble.h"
#include "Wire/MediaChannelAttributes.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

struct SMonitorMessage : public IXMLAble
{
    enum EMessageType : int
    {
        MT_NONE = 0,
        MT_SET_MONITOR_ID = 1,
        MT_DEVICE_DISCONNECTION = 2,
        MT_DEVICE_TEXT_MESSAGE = 3,
        MT_MONITOR_TEXT_MESSAGE = 4,
        MT_SET_STREAM_HEADER = 5,
        MT_SET_MP4_STREAM_HEADER = 6,
        MT_PACKET = 7,
        MT_MEDIA_FILES_LIST = 8,
        MT_PLAYBACK_INITIALIZATION = 9,
        MT_NODE_CONNECTION = 10,
        MT_NODE_DISCONNECTION = 11,
        MT_DEVICE_ACCESS_LEVEL = 12,
        MT_DIAGNOSTIC_INFORMATION = 13,
        MT_CHANNEL_CONTROL_VALUE_CHANGE = 14,
        MT_CHANNEL_RATES_CHANGE = 15,
        MT_WEB_CONTENT = 16,
        MT_DYNAMIC_INPUT_PORT_DEFINITION = 17,
        MT_DYNAMIC_OUTPUT_PORT_DEFINITION = 18,
        MT_DYNAMIC_INPUT_PORT_REMOVED = 19,
        MT_DYNAMIC_OUTPUT_PORT_REMOVED = 20,
        MT_DYNAMIC_TEMPERATURE_READING = 21,
        MT_DYNAMIC_TEMPERATURE_READING_REMOVED = 22,
        MT_CALL_RESPONSE = 23,
        MT_DEVICE_TIMESTAMP_SYNC = 24,
        MT_ENCODER_CONTROL_VALUE_CHANGE = 25,
        MT_NEW_MEDIA_SECTION = 26,
        MT_MEDIA_SECTION_NOT_FOUND = 27,
        MT_ABSTRACT_PLAYBACK_NOT_FOUND = 28,
        MT_DEVICE_GEOFENCES = 29,
        MT_DEVICE_COMMAND_REJECTED = 30,
        MT_DEVICE_STORAGE_CONDITIONS = 31,
        MT_DEVICE_ROUTING_STATISTICS = 32,
        MT_CLIENT_CONNECTED = 33,
        MT_CLIENT_DISCONNECTED = 34,
        MT_CLIENT_DATA = 35,
        NUM_MESSAGE_TYPES
    };

    // One recording of a "Media Files List"; every field is an attribute of "vuz:MediaFile".
    struct SMediaFile
    {
        SMediaFile();
        SMediaFile(const SMediaFile&) = default;
        SMediaFile& operator=(const SMediaFile&) = default;

        // "vuz:Name" and "vuz:MediaType"; for audio, video and mixed files also the times, the
        // device identifier, the extension and the duration, then "vuz:VideoChannel" (video and
        // mixed) and "vuz:AudioChannel" (audio and mixed).
        void SyncXML(CEasyXMLNode& element, bool bSave);

        EMediaFileType m_emftMediaFileType;
        std::wstring m_wsName;
        std::wstring m_wsMediaFileExtension;
        int m_iDeviceID;
        int m_iVideoChannel;
        int m_iAudioChannel;
        int m_iDuration;
        std::wstring m_wsStartingTime;
        std::wstring m_wsEndingTime;
    };

    // The traffic of one connection of a device ("vuz:Entry" with the attributes "vuz:Address"
    // and "vuz:Size").
    struct SRouteStatisticsEntry
    {
        SRouteStatisticsEntry();

        void SyncXML(CEasyXMLNode& element, bool bSave);

        std::string m_sAddress; // UTF-8
        int m_iSize;            // received and sent summary counts together
    };

    SMonitorMessage();
    SMonitorMessage(const SMonitorMessage&) = default;
    SMonitorMessage& operator=(const SMonitorMessage&) = default;
    // Never frees the extra data, which belongs to whoever set the pointer.
    virtual ~SMonitorMessage();

    // IXMLAble: always appends the element.
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    // Always stores the address of m_pExtraData in *data; returns m_iExtraDataSize.
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    // "vuz:Type", then the fields of the type (as read just before when reading); a type
    // without a name binds nothing more.
    void SyncXML(CEasyXMLNode& element, bool bSave);

    // Takes the leading identifier off the chain and returns it (0 for an empty chain).
    // lastOne becomes true when no identifier is left behind it, false otherwise.
    int RemoveFirstMonitorFromChain(bool& lastOne);

    EMessageType m_emtType;
    std::wstring m_wsMonitorsChain;
    ESourceChannelType m_sctMediaType;
    EMediaStreamDestination m_emsdMediaStreamDestination;
    EStorageHostType m_eshtStorageHostType;
    EFileTransferCategory m_eftcStorageSource;
    EStorageFunctionalState m_esfsFunctionalState;
    int m_iIndex;            // "vuz:Index", "vuz:PlaybackIndex"
    int m_iDeviceID;
    int m_iMonitorID;
    int m_iFreeSpaceMBytes;
    int m_iControl;
    int m_iBitrate;
    int m_iFrameRate;
    int m_iReceiveToken;
    int m_iValue;
    int m_iDefaultValue;
    int m_iNumberOfSeconds;
    int m_iSourceDeviceID;
    long long m_llSize;
    long long m_llNTPTime;
    long long m_llTimestamp;
    bool m_bStreamHeaderReceived; // not in XML: set by the hub on stream headers it received
    std::wstring m_wsName;
    std::wstring m_wsText;
    std::wstring m_wsDirectory;
    std::wstring m_wsMediaFileExtension;
    std::wstring m_wsValue;
    std::wstring m_wsStartingTime; // "vuz:StartingTime", "vuz:Time"
    std::wstring m_wsEndingTime;
    bool m_bEnable;
    SAudioChannelAttributes m_AudioChannelAttributes;
    SVideoChannelAttributes m_VideoChannelAttributes;
    EDeviceAccessLevel m_edalDeviceAccessLevel;
    std::vector<SMediaFile> m_vMediaFiles;
    std::vector<SRouteStatisticsEntry> m_vRouteStatistics;
    void* m_pExtraData;   // not owned
    int m_iExtraDataSize; // bytes: "vuz:DataSize", the attribute "vuz:Size" for "Packet"
};

struct SMonitorCommandStringEnumeration
{
    SMonitorMessage::EMessageType m_eValue;
    const wchar_t* m_szName;
};

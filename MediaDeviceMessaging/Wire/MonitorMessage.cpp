#include "Wire/MonitorMessage.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/TextConversions.h"

typedef SMonitorMessage SMM;

namespace
{
// The type names, each value once (the command record has its own table of this name).
const SMonitorCommandStringEnumeration g_CommandStringEnumerations[35] = {
    {SMM::MT_SET_MONITOR_ID, L"Set Monitor ID"},
    {SMM::MT_DEVICE_DISCONNECTION, L"Device Disconnection"},
    {SMM::MT_DEVICE_TEXT_MESSAGE, L"Device Text Message"},
    {SMM::MT_MONITOR_TEXT_MESSAGE, L"Monitor Text Message"},
    {SMM::MT_SET_STREAM_HEADER, L"Set Stream Header"},
    {SMM::MT_SET_MP4_STREAM_HEADER, L"Set MP4 Stream Header"},
    {SMM::MT_PACKET, L"Packet"},
    {SMM::MT_MEDIA_FILES_LIST, L"Media Files List"},
    {SMM::MT_PLAYBACK_INITIALIZATION, L"Playback Initialization"},
    {SMM::MT_NODE_CONNECTION, L"Node Connection"},
    {SMM::MT_NODE_DISCONNECTION, L"Node Disconnection"},
    {SMM::MT_DEVICE_ACCESS_LEVEL, L"Device Access Level"},
    {SMM::MT_DIAGNOSTIC_INFORMATION, L"Diagnostic Information"},
    {SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, L"Channel Control Value Change"},
    {SMM::MT_CHANNEL_RATES_CHANGE, L"Channel Rates Change"},
    {SMM::MT_WEB_CONTENT, L"Web Content"},
    {SMM::MT_DYNAMIC_INPUT_PORT_DEFINITION, L"Dynamic Input Port Definition"},
    {SMM::MT_DYNAMIC_OUTPUT_PORT_DEFINITION, L"Dynamic Output Port Definition"},
    {SMM::MT_DYNAMIC_INPUT_PORT_REMOVED, L"Dynamic Input Port Removed"},
    {SMM::MT_DYNAMIC_OUTPUT_PORT_REMOVED, L"Dynamic Output Port Removed"},
    {SMM::MT_DYNAMIC_TEMPERATURE_READING, L"Dynamic Temperature Reading"},
    {SMM::MT_DYNAMIC_TEMPERATURE_READING_REMOVED, L"Dynamic Temperature Reading Removed"},
    {SMM::MT_CALL_RESPONSE, L"Call Response"},
    {SMM::MT_DEVICE_TIMESTAMP_SYNC, L"Device Timestamp Sync"},
    {SMM::MT_ENCODER_CONTROL_VALUE_CHANGE, L"Encoder Control Value Change"},
    {SMM::MT_NEW_MEDIA_SECTION, L"New Media Section"},
    {SMM::MT_MEDIA_SECTION_NOT_FOUND, L"Media Section Not Found"},
    {SMM::MT_ABSTRACT_PLAYBACK_NOT_FOUND, L"Abstract Playback Not Found"},
    {SMM::MT_DEVICE_GEOFENCES, L"Device Geo-fences"},
    {SMM::MT_DEVICE_COMMAND_REJECTED, L"Device Command Rejected"},
    {SMM::MT_DEVICE_STORAGE_CONDITIONS, L"Device Storage Conditions"},
    {SMM::MT_DEVICE_ROUTING_STATISTICS, L"Device Routing Statistics"},
    {SMM::MT_CLIENT_CONNECTED, L"Client Connected"},
    {SMM::MT_CLIENT_DISCONNECTED, L"Client Disconnected"},
    {SMM::MT_CLIENT_DATA, L"Client Data"},
};

// The XML fields of each message type, bound in list order after "vuz:Type". Children unless
// marked as attributes of the message element.
enum EMessageField : unsigned char
{
    MF_END = 0,
    MF_MONITOR_ID,
    MF_DEVICE_ID,
    MF_TEXT,                   // attribute "vuz:Text"
    MF_MONITORS_CHAIN,
    MF_MEDIA_TYPE,
    MF_INDEX,
    MF_PLAYBACK_INDEX,         // the index
    MF_DATA_SIZE,              // the extra data size
    MF_PACKET_SIZE,            // attribute "vuz:Size": the extra data size
    MF_DIRECTORY,
    MF_FREE_SPACE,
    MF_RECEIVE_TOKEN,
    MF_STORAGE_HOST_TYPE,
    MF_STORAGE_SOURCE,
    MF_MEDIA_FILES,            // "vuz:MediaFilesList" holding "vuz:MediaFile" items
    MF_NAME,
    MF_SIZE,
    MF_MEDIA_FILE_EXTENSION,
    MF_STARTING_TIME,
    MF_TIME,                   // the starting time
    MF_ENDING_TIME,
    MF_NUMBER_OF_SECONDS,
    MF_CHANNEL_ATTRIBUTES,     // "vuz:AudioChannel" and "vuz:VideoChannel"
    MF_DEVICE_ACCESS_LEVEL,
    MF_CONTROL,
    MF_VALUE,                  // "vuz:Value", the integer
    MF_VALUE_TEXT,             // "vuz:Value", the text
    MF_MEDIA_STREAM_DESTINATION,
    MF_BITRATE,
    MF_FRAME_RATE,
    MF_DEFAULT_VALUE,
    MF_ENABLE,
    MF_NTP_TIME,               // attribute "vuz:NTPTime"
    MF_TIMESTAMP,              // attribute "vuz:Timestamp"
    MF_SOURCE_DEVICE_ID,
    MF_FUNCTIONAL_STATE,
    MF_ROUTE_STATISTICS        // "vuz:RouteStatistics" holding "vuz:Entry" items
};

const EMessageField s_None[] = {MF_END};
const EMessageField s_SetMonitorID[] = {MF_MONITOR_ID, MF_END};
const EMessageField s_DeviceID[] = {MF_DEVICE_ID, MF_END};
const EMessageField s_DeviceTextMessage[] = {MF_DEVICE_ID, MF_TEXT, MF_END};
const EMessageField s_MonitorTextMessage[] = {MF_MONITORS_CHAIN, MF_TEXT, MF_END};
const EMessageField s_StreamHeader[] = {MF_DEVICE_ID, MF_MEDIA_TYPE, MF_INDEX, MF_DATA_SIZE, MF_END};
const EMessageField s_Packet[] = {MF_PACKET_SIZE, MF_END};
const EMessageField s_MediaFilesList[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_DIRECTORY, MF_FREE_SPACE,
                                          MF_RECEIVE_TOKEN, MF_STORAGE_HOST_TYPE, MF_STORAGE_SOURCE,
                                          MF_MEDIA_FILES, MF_END};
const EMessageField s_PlaybackInitialization[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_PLAYBACK_INDEX,
                                                  MF_DIRECTORY, MF_NAME, MF_SIZE,
                                                  MF_MEDIA_FILE_EXTENSION, MF_DATA_SIZE, MF_STARTING_TIME,
                                                  MF_ENDING_TIME, MF_NUMBER_OF_SECONDS, MF_STORAGE_HOST_TYPE,
                                                  MF_STORAGE_SOURCE, MF_CHANNEL_ATTRIBUTES, MF_END};
const EMessageField s_DeviceAccessLevel[] = {MF_DEVICE_ID, MF_DEVICE_ACCESS_LEVEL, MF_END};
const EMessageField s_DiagnosticInformation[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_INDEX, MF_DATA_SIZE, MF_END};
const EMessageField s_ChannelControlValueChange[] = {MF_DEVICE_ID, MF_MEDIA_TYPE, MF_INDEX, MF_CONTROL,
                                                     MF_VALUE_TEXT, MF_END};
const EMessageField s_ChannelRatesChange[] = {MF_DEVICE_ID, MF_MEDIA_TYPE, MF_INDEX, MF_MEDIA_STREAM_DESTINATION,
                                              MF_BITRATE, MF_FRAME_RATE, MF_END};
const EMessageField s_WebContent[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_RECEIVE_TOKEN, MF_TEXT, MF_DATA_SIZE,
                                      MF_END};
const EMessageField s_InputPortDefinition[] = {MF_DEVICE_ID, MF_NAME, MF_INDEX, MF_VALUE, MF_DEFAULT_VALUE, MF_END};
const EMessageField s_PortValue[] = {MF_DEVICE_ID, MF_NAME, MF_INDEX, MF_VALUE, MF_END};
const EMessageField s_PortRemoved[] = {MF_DEVICE_ID, MF_NAME, MF_INDEX, MF_END};
const EMessageField s_CallResponse[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_ENABLE, MF_END};
const EMessageField s_DeviceTimestampSync[] = {MF_DEVICE_ID, MF_NTP_TIME, MF_TIMESTAMP, MF_END};
const EMessageField s_EncoderControlValueChange[] = {MF_DEVICE_ID, MF_MEDIA_TYPE, MF_MEDIA_STREAM_DESTINATION,
                                                     MF_INDEX, MF_CONTROL, MF_VALUE_TEXT, MF_END};
const EMessageField s_NewMediaSection[] = {MF_MONITORS_CHAIN, MF_STORAGE_HOST_TYPE, MF_STORAGE_SOURCE,
                                           MF_DEVICE_ID, MF_INDEX, MF_TIME, MF_DIRECTORY, MF_NAME,
                                           MF_MEDIA_FILE_EXTENSION, MF_END};
const EMessageField s_MediaSectionNotFound[] = {MF_MONITORS_CHAIN, MF_STORAGE_HOST_TYPE, MF_STORAGE_SOURCE,
                                                MF_DEVICE_ID, MF_INDEX, MF_END};
const EMessageField s_AbstractPlaybackNotFound[] = {MF_MONITORS_CHAIN, MF_STORAGE_HOST_TYPE, MF_STORAGE_SOURCE,
                                                    MF_DEVICE_ID, MF_INDEX, MF_STARTING_TIME,
                                                    MF_NUMBER_OF_SECONDS, MF_SOURCE_DEVICE_ID, MF_END};
const EMessageField s_DeviceGeofences[] = {MF_DEVICE_ID, MF_DATA_SIZE, MF_END};
const EMessageField s_DeviceCommandRejected[] = {MF_MONITORS_CHAIN, MF_VALUE_TEXT, MF_END};
const EMessageField s_DeviceStorageConditions[] = {MF_DEVICE_ID, MF_SIZE, MF_FUNCTIONAL_STATE, MF_END};
const EMessageField s_DeviceRoutingStatistics[] = {MF_DEVICE_ID, MF_ROUTE_STATISTICS, MF_END};
const EMessageField s_Client[] = {MF_DEVICE_ID, MF_INDEX, MF_MONITORS_CHAIN, MF_RECEIVE_TOKEN, MF_END};
const EMessageField s_ClientData[] = {MF_DEVICE_ID, MF_INDEX, MF_MONITORS_CHAIN, MF_RECEIVE_TOKEN, MF_DATA_SIZE,
                                      MF_END};

// The fields by message type 0 to 35.
const EMessageField* const s_MessageTypeFields[SMM::NUM_MESSAGE_TYPES] = {
    s_None,                      // none
    s_SetMonitorID,              // 1
    s_DeviceID,                  // 2
    s_DeviceTextMessage,         // 3
    s_MonitorTextMessage,        // 4
    s_StreamHeader,              // 5
    s_StreamHeader,              // 6
    s_Packet,                    // 7
    s_MediaFilesList,            // 8
    s_PlaybackInitialization,    // 9
    s_None,                      // 10
    s_None,                      // 11
    s_DeviceAccessLevel,         // 12
    s_DiagnosticInformation,     // 13
    s_ChannelControlValueChange, // 14
    s_ChannelRatesChange,        // 15
    s_WebContent,                // 16
    s_InputPortDefinition,       // 17
    s_PortValue,                 // 18
    s_PortRemoved,               // 19
    s_PortRemoved,               // 20
    s_PortValue,                 // 21
    s_PortRemoved,               // 22
    s_CallResponse,              // 23
    s_DeviceTimestampSync,       // 24
    s_EncoderControlValueChange, // 25
    s_NewMediaSection,           // 26
    s_MediaSectionNotFound,      // 27
    s_AbstractPlaybackNotFound,  // 28
    s_DeviceGeofences,           // 29
    s_DeviceCommandRejected,     // 30
    s_DeviceStorageConditions,   // 31
    s_DeviceRoutingStatistics,   // 32
    s_Client,                    // 33
    s_Client,                    // 34
    s_ClientData,                // 35
};

template <class TTable, class TEnum>
void SyncChildEnum(CEasyXMLNode& element, const wchar_t* name, TTable& table, bool bSave, TEnum& value)
{
    SyncXMLChildEnum(element, name, g_wszProductNamespaceURI, table, bSave, value);
}

// List item binder of the media files.
struct SSyncMediaFile
{
    void operator()(CEasyXMLNode& child, bool bSave, SMM::SMediaFile& file) const { file.SyncXML(child, bSave); }
};

void BindMessageFields(SMM& message, CEasyXMLNode& element, bool bSave, const EMessageField* fields)
{
    for (; *fields != MF_END; ++fields)
    {
        switch (*fields)
        {
        case MF_END:
            break;
        case MF_MONITOR_ID:
            SyncChildValue(element, L"vuz:MonitorID", bSave, message.m_iMonitorID);
            break;
        case MF_DEVICE_ID:
            SyncChildValue(element, L"vuz:DeviceID", bSave, message.m_iDeviceID);
            break;
        case MF_TEXT:
            SyncAttribute(element, L"vuz:Text", bSave, message.m_wsText);
            break;
        case MF_MONITORS_CHAIN:
            SyncChildValue(element, L"vuz:MonitorsChain", bSave, message.m_wsMonitorsChain);
            break;
        case MF_MEDIA_TYPE:
            SyncChildEnum(element, L"vuz:MediaType", g_SourceChannelTypesEnumeration, bSave, message.m_sctMediaType);
            break;
        case MF_INDEX:
            SyncChildValue(element, L"vuz:Index", bSave, message.m_iIndex);
            break;
        case MF_PLAYBACK_INDEX:
            SyncChildValue(element, L"vuz:PlaybackIndex", bSave, message.m_iIndex);
            break;
        case MF_DATA_SIZE:
            SyncChildValue(element, L"vuz:DataSize", bSave, message.m_iExtraDataSize);
            break;
        case MF_PACKET_SIZE:
            SyncAttribute(element, L"vuz:Size", bSave, message.m_iExtraDataSize);
            break;
        case MF_DIRECTORY:
            SyncChildValue(element, L"vuz:Directory", bSave, message.m_wsDirectory);
            break;
        case MF_FREE_SPACE:
            SyncChildValue(element, L"vuz:FreeSpaceMBytes", bSave, message.m_iFreeSpaceMBytes);
            break;
        case MF_RECEIVE_TOKEN:
            SyncChildValue(element, L"vuz:ReceiveToken", bSave, message.m_iReceiveToken);
            break;
        case MF_STORAGE_HOST_TYPE:
            SyncChildEnum(element, L"vuz:StorageHostType", g_StorageHostTypeEnums, bSave,
                          message.m_eshtStorageHostType);
            break;
        case MF_STORAGE_SOURCE:
            SyncChildEnum(element, L"vuz:StorageSource", g_FileTransferCategoriesEnumeration, bSave,
                          message.m_eftcStorageSource);
            break;
        case MF_MEDIA_FILES:
        {
            CEasyXMLNode list = element.SyncChild(L"vuz:MediaFilesList", g_wszProductNamespaceURI, bSave);
            SSyncMediaFile binder;
            SyncVector(L"vuz:MediaFile", g_wszProductNamespaceURI, list, bSave, message.m_vMediaFiles, binder);
            break;
        }
        case MF_NAME:
            SyncChildValue(element, L"vuz:Name", bSave, message.m_wsName);
            break;
        case MF_SIZE:
            SyncChildValue(element, L"vuz:Size", bSave, message.m_llSize);
            break;
        case MF_MEDIA_FILE_EXTENSION:
            SyncChildValue(element, L"vuz:MediaFileExtension", bSave, message.m_wsMediaFileExtension);
            break;
        case MF_STARTING_TIME:
            SyncChildValue(element, L"vuz:StartingTime", bSave, message.m_wsStartingTime);
            break;
        case MF_TIME:
            SyncChildValue(element, L"vuz:Time", bSave, message.m_wsStartingTime);
            break;
        case MF_ENDING_TIME:
            SyncChildValue(element, L"vuz:EndingTime", bSave, message.m_wsEndingTime);
            break;
        case MF_NUMBER_OF_SECONDS:
            SyncChildValue(element, L"vuz:NumberOfSeconds", bSave, message.m_iNumberOfSeconds);
            break;
        case MF_CHANNEL_ATTRIBUTES:
            if (bSave)
            {
                message.m_AudioChannelAttributes.ToXML(element);
                message.m_VideoChannelAttributes.ToXML(element);
            }
            else
            {
                message.m_AudioChannelAttributes.TryFromXML(element);
                message.m_VideoChannelAttributes.TryFromXML(element);
            }
            break;
        case MF_DEVICE_ACCESS_LEVEL:
            SyncChildEnum(element, L"vuz:DeviceAccessLevel", g_DeviceAccessLevelEnumeration, bSave,
                          message.m_edalDeviceAccessLevel);
            break;
        case MF_CONTROL:
            SyncChildValue(element, L"vuz:Control", bSave, message.m_iControl);
            break;
        case MF_VALUE:
            SyncChildValue(element, L"vuz:Value", bSave, message.m_iValue);
            break;
        case MF_VALUE_TEXT:
            SyncChildValue(element, L"vuz:Value", bSave, message.m_wsValue);
            break;
        case MF_MEDIA_STREAM_DESTINATION:
            SyncChildEnum(element, L"vuz:MediaStreamDestination", g_MediaStreamDestinationEnums, bSave,
                          message.m_emsdMediaStreamDestination);
            break;
        case MF_BITRATE:
            SyncChildValue(element, L"vuz:Bitrate", bSave, message.m_iBitrate);
            break;
        case MF_FRAME_RATE:
            SyncChildValue(element, L"vuz:FrameRate", bSave, message.m_iFrameRate);
            break;
        case MF_DEFAULT_VALUE:
            SyncChildValue(element, L"vuz:DefaultValue", bSave, message.m_iDefaultValue);
            break;
        case MF_ENABLE:
            SyncChildValue(element, L"vuz:Enable", bSave, message.m_bEnable);
            break;
        case MF_NTP_TIME:
            SyncAttribute(element, L"vuz:NTPTime", bSave, message.m_llNTPTime);
            break;
        case MF_TIMESTAMP:
            SyncAttribute(element, L"vuz:Timestamp", bSave, message.m_llTimestamp);
            break;
        case MF_SOURCE_DEVICE_ID:
            SyncChildValue(element, L"vuz:SourceDeviceID", bSave, message.m_iSourceDeviceID);
            break;
        case MF_FUNCTIONAL_STATE:
            SyncChildEnum(element, L"vuz:FunctionalState", g_StorageFunctionalStates, bSave,
                          message.m_esfsFunctionalState);
            break;
        case MF_ROUTE_STATISTICS:
        {
            CEasyXMLNode list = element.SyncChild(L"vuz:RouteStatistics", g_wszProductNamespaceURI, bSave);
            SyncVector(L"vuz:Entry", g_wszProductNamespaceURI, list, bSave, message.m_vRouteStatistics);
            break;
        }
        }
    }
}
} // namespace

SMonitorMessage::SMediaFile::SMediaFile()
    : m_emftMediaFileType(MFT_UNDEFINED),
      m_iDeviceID(0),
      m_iVideoChannel(-1),
      m_iAudioChannel(-1),
      m_iDuration(0)
{
}

void SMonitorMessage::SMediaFile::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
    SyncXMLAttributeEnum(element, L"vuz:MediaType", g_wszProductNamespaceURI, g_MediaFileTypeEnumerations, bSave,
                         m_emftMediaFileType);
    const bool audio = m_emftMediaFileType == MFT_AUDIO_FILE || m_emftMediaFileType == MFT_MIXED_FILE;
    const bool video = m_emftMediaFileType == MFT_VIDEO_FILE || m_emftMediaFileType == MFT_MIXED_FILE;
    if (!audio && !video)
        return;
    SyncAttribute(element, L"vuz:StartingTime", bSave, m_wsStartingTime);
    SyncAttribute(element, L"vuz:EndingTime", bSave, m_wsEndingTime);
    SyncAttribute(element, L"vuz:DeviceID", bSave, m_iDeviceID);
    SyncAttribute(element, L"vuz:MediaFileExtension", bSave, m_wsMediaFileExtension);
    SyncAttribute(element, L"vuz:Duration", bSave, m_iDuration);
    if (video)
        SyncAttribute(element, L"vuz:VideoChannel", bSave, m_iVideoChannel);
    if (audio)
        SyncAttribute(element, L"vuz:AudioChannel", bSave, m_iAudioChannel);
}

SMonitorMessage::SRouteStatisticsEntry::SRouteStatisticsEntry() : m_iSize(0) {}

void SMonitorMessage::SRouteStatisticsEntry::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Address", bSave, m_sAddress);
    SyncAttribute(element, L"vuz:Size", bSave, m_iSize);
}

SMonitorMessage::SMonitorMessage()
    : m_emtType(MT_NONE),
      m_sctMediaType(SCT_UNDEFINED),
      m_emsdMediaStreamDestination(EMSD_BROADCAST),
      m_eshtStorageHostType(ESHT_DEVICE),
      m_eftcStorageSource(EFTC_RECORDING),
      m_esfsFunctionalState(ESFS_UNKNOWN),
      m_iIndex(0),
      m_iDeviceID(0),
      m_iMonitorID(0),
      m_iFreeSpaceMBytes(0),
      m_iControl(0),
      m_iBitrate(0),
      m_iFrameRate(0),
      m_iReceiveToken(0),
      m_iValue(0),
      m_iDefaultValue(0),
      m_iNumberOfSeconds(0),
      m_iSourceDeviceID(0),
      m_llSize(0),
      m_llNTPTime(0),
      m_llTimestamp(0),
      m_bStreamHeaderReceived(false),
      m_bEnable(false),
      m_edalDeviceAccessLevel(EDAL_LEVEL_UNDEFINED),
      m_pExtraData(nullptr),
      m_iExtraDataSize(0)
{
}

SMonitorMessage::~SMonitorMessage() = default;

void SMonitorMessage::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:MonitorCommand", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void SMonitorMessage::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

int SMonitorMessage::GetExtraBinaryData(void*** data)
{
    *data = &m_pExtraData;
    return m_iExtraDataSize;
}

int SMonitorMessage::GetXMLMessageType()
{
    return 10;
}

void SMonitorMessage::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncXMLAttributeEnum(element, L"vuz:Type", g_wszProductNamespaceURI, g_CommandStringEnumerations, bSave,
                         m_emtType);
    if (m_emtType > MT_NONE && m_emtType < NUM_MESSAGE_TYPES)
        BindMessageFields(*this, element, bSave, s_MessageTypeFields[m_emtType]);
}

int SMonitorMessage::RemoveFirstMonitorFromChain(bool& lastOne)
{
    lastOne = true;
    if (m_wsMonitorsChain.empty())
        return 0;
    const int monitorID = mu::StringToInt(m_wsMonitorsChain);
    const size_t comma = m_wsMonitorsChain.find(L',');
    if (comma == std::wstring::npos)
    {
        m_wsMonitorsChain.clear();
    }
    else
    {
        m_wsMonitorsChain.erase(0, comma + 1);
        lastOne = false;
    }
    return monitorID;
}

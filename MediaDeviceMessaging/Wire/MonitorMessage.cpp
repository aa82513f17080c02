/*
 * Converts the messages sent to monitors to and from XML by means of tables instead of one code
 * path per message. Each XML field is described once as a constant row that names a member of
 * SMonitorMessage, each message type has a list of such rows, and a last table maps the type to
 * its list. SyncXML first binds "vuz:Type" and then the listed fields, with the same lists for
 * saving and loading. Binary data stays outside the XML, which carries at most its size. Messages
 * that pass through several monitors hold a comma-separated chain of IDs, from which the first is
 * taken off at each step.
 */
#include "Wire/MonitorMessage.h"

#include "Data/EasyXML.h"
#include "Data/XMLFieldBinding.h"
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

// The XML fields of the messages, one row each, bound after "vuz:Type" in the order of the
// type's list below.
typedef SXMLFieldBinding<SMM> SField;

// "vuz:AudioChannel" and "vuz:VideoChannel", each bound by its own record as a whole.
void BindChannelAttributes(const SField& /*field*/, SMM& message, CEasyXMLNode& element, bool bSave)
{
    if (bSave)
    {
        // Audio goes before video in both directions; each record receives the message's own
        // element and looks after its child there.
        message.m_AudioChannelAttributes.ToXML(element);
        message.m_VideoChannelAttributes.ToXML(element);
    }
    else
    {
        message.m_AudioChannelAttributes.TryFromXML(element);
        message.m_VideoChannelAttributes.TryFromXML(element);
    }
}

// A row holds the XML name, the kind of place (child, attribute, list or whole element) and the
// function that moves the value. The member is a template argument of that function, so the rows
// hold no message state and can be compile-time constants shared by all messages.
constexpr SField MF_MONITOR_ID = {L"vuz:MonitorID", XFF_CHILD, XMLValue<&SMM::m_iMonitorID>};
constexpr SField MF_DEVICE_ID = {L"vuz:DeviceID", XFF_CHILD, XMLValue<&SMM::m_iDeviceID>};
constexpr SField MF_TEXT = {L"vuz:Text", XFF_ATTRIBUTE, XMLValue<&SMM::m_wsText>};
constexpr SField MF_MONITORS_CHAIN = {L"vuz:MonitorsChain", XFF_CHILD, XMLValue<&SMM::m_wsMonitorsChain>};
// Written by name from the source channel table. The "vuz:MediaType" attribute of a listed file is
// a different thing: it uses EMediaFileType and its own table.
constexpr SField MF_MEDIA_TYPE = {L"vuz:MediaType", XFF_CHILD,
                                  XMLEnum<&SMM::m_sctMediaType, g_SourceChannelTypesEnumeration>};
constexpr SField MF_INDEX = {L"vuz:Index", XFF_CHILD, XMLValue<&SMM::m_iIndex>};
// The same member as MF_INDEX under another element name. A type should list one of the two, or
// the second would overwrite the first on loading.
constexpr SField MF_PLAYBACK_INDEX = {L"vuz:PlaybackIndex", XFF_CHILD, XMLValue<&SMM::m_iIndex>};
constexpr SField MF_DATA_SIZE = {L"vuz:DataSize", XFF_CHILD, XMLValue<&SMM::m_iExtraDataSize>};
// The packet message gives its binary size as the attribute "vuz:Size", other types as the child
// "vuz:DataSize"; both fill m_iExtraDataSize. MF_SIZE below has the same XML name but is a child
// and fills m_llSize.
constexpr SField MF_PACKET_SIZE = {L"vuz:Size", XFF_ATTRIBUTE, XMLValue<&SMM::m_iExtraDataSize>};
constexpr SField MF_DIRECTORY = {L"vuz:Directory", XFF_CHILD, XMLValue<&SMM::m_wsDirectory>};
constexpr SField MF_FREE_SPACE = {L"vuz:FreeSpaceMBytes", XFF_CHILD, XMLValue<&SMM::m_iFreeSpaceMBytes>};
constexpr SField MF_RECEIVE_TOKEN = {L"vuz:ReceiveToken", XFF_CHILD, XMLValue<&SMM::m_iReceiveToken>};
constexpr SField MF_STORAGE_HOST_TYPE = {L"vuz:StorageHostType", XFF_CHILD,
                                         XMLEnum<&SMM::m_eshtStorageHostType, g_StorageHostTypeEnums>};
constexpr SField MF_STORAGE_SOURCE = {L"vuz:StorageSource", XFF_CHILD,
                                      XMLEnum<&SMM::m_eftcStorageSource, g_FileTransferCategoriesEnumeration>};
// The last value is the element name of one list item; each item is bound by SMediaFile::SyncXML.
constexpr SField MF_MEDIA_FILES = {L"vuz:MediaFilesList", XFF_LIST, XMLList<&SMM::m_vMediaFiles>, L"vuz:MediaFile"};
constexpr SField MF_NAME = {L"vuz:Name", XFF_CHILD, XMLValue<&SMM::m_wsName>};
constexpr SField MF_SIZE = {L"vuz:Size", XFF_CHILD, XMLValue<&SMM::m_llSize>};
constexpr SField MF_MEDIA_FILE_EXTENSION = {L"vuz:MediaFileExtension", XFF_CHILD,
                                            XMLValue<&SMM::m_wsMediaFileExtension>};
constexpr SField MF_STARTING_TIME = {L"vuz:StartingTime", XFF_CHILD, XMLValue<&SMM::m_wsStartingTime>};
// Shares m_wsStartingTime with MF_STARTING_TIME; just the element name differs.
constexpr SField MF_TIME = {L"vuz:Time", XFF_CHILD, XMLValue<&SMM::m_wsStartingTime>};
constexpr SField MF_ENDING_TIME = {L"vuz:EndingTime", XFF_CHILD, XMLValue<&SMM::m_wsEndingTime>};
constexpr SField MF_NUMBER_OF_SECONDS = {L"vuz:NumberOfSeconds", XFF_CHILD, XMLValue<&SMM::m_iNumberOfSeconds>};
// No name, because the function binds two children with names of their own and therefore gets the
// message element itself.
constexpr SField MF_CHANNEL_ATTRIBUTES = {nullptr, XFF_ELEMENT, BindChannelAttributes};
constexpr SField MF_DEVICE_ACCESS_LEVEL = {L"vuz:DeviceAccessLevel", XFF_CHILD,
                                           XMLEnum<&SMM::m_edalDeviceAccessLevel, g_DeviceAccessLevelEnumeration>};
constexpr SField MF_CONTROL = {L"vuz:Control", XFF_CHILD, XMLValue<&SMM::m_iControl>};
constexpr SField MF_VALUE = {L"vuz:Value", XFF_CHILD, XMLValue<&SMM::m_iValue>};
// "vuz:Value" is a number in the port messages and text in the control and rejection messages,
// each with its own member. The type's list decides which one is filled, so a reader must pick
// m_iValue or m_wsValue by type.
constexpr SField MF_VALUE_TEXT = {L"vuz:Value", XFF_CHILD, XMLValue<&SMM::m_wsValue>};
constexpr SField MF_MEDIA_STREAM_DESTINATION = {
    L"vuz:MediaStreamDestination", XFF_CHILD,
    XMLEnum<&SMM::m_emsdMediaStreamDestination, g_MediaStreamDestinationEnums>};
constexpr SField MF_BITRATE = {L"vuz:Bitrate", XFF_CHILD, XMLValue<&SMM::m_iBitrate>};
constexpr SField MF_FRAME_RATE = {L"vuz:FrameRate", XFF_CHILD, XMLValue<&SMM::m_iFrameRate>};
constexpr SField MF_DEFAULT_VALUE = {L"vuz:DefaultValue", XFF_CHILD, XMLValue<&SMM::m_iDefaultValue>};
constexpr SField MF_ENABLE = {L"vuz:Enable", XFF_CHILD, XMLValue<&SMM::m_bEnable>};
constexpr SField MF_NTP_TIME = {L"vuz:NTPTime", XFF_ATTRIBUTE, XMLValue<&SMM::m_llNTPTime>};
constexpr SField MF_TIMESTAMP = {L"vuz:Timestamp", XFF_ATTRIBUTE, XMLValue<&SMM::m_llTimestamp>};
constexpr SField MF_SOURCE_DEVICE_ID = {L"vuz:SourceDeviceID", XFF_CHILD, XMLValue<&SMM::m_iSourceDeviceID>};
constexpr SField MF_FUNCTIONAL_STATE = {L"vuz:FunctionalState", XFF_CHILD,
                                        XMLEnum<&SMM::m_esfsFunctionalState, g_StorageFunctionalStates>};
constexpr SField MF_ROUTE_STATISTICS = {L"vuz:RouteStatistics", XFF_LIST, XMLList<&SMM::m_vRouteStatistics>,
                                        L"vuz:Entry"};

// The fields of each message type.
constexpr SField s_SetMonitorID[] = {MF_MONITOR_ID};
constexpr SField s_DeviceID[] = {MF_DEVICE_ID};
constexpr SField s_DeviceTextMessage[] = {MF_DEVICE_ID, MF_TEXT};
constexpr SField s_MonitorTextMessage[] = {MF_MONITORS_CHAIN, MF_TEXT};
// Used for both stream header types, which differ in XML by "vuz:Type" alone.
constexpr SField s_StreamHeader[] = {MF_DEVICE_ID, MF_MEDIA_TYPE, MF_INDEX, MF_DATA_SIZE};
// The XML of a packet holds its size and nothing else, so m_iDeviceID and m_iIndex are not filled
// for this type.
constexpr SField s_Packet[] = {MF_PACKET_SIZE};
constexpr SField s_MediaFilesList[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_DIRECTORY, MF_FREE_SPACE, MF_RECEIVE_TOKEN,
                                       MF_STORAGE_HOST_TYPE, MF_STORAGE_SOURCE, MF_MEDIA_FILES};
// Carries two sizes: "vuz:Size" from m_llSize and "vuz:DataSize" for the attached binary data.
constexpr SField s_PlaybackInitialization[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_PLAYBACK_INDEX, MF_DIRECTORY,
                                               MF_NAME, MF_SIZE, MF_MEDIA_FILE_EXTENSION, MF_DATA_SIZE,
                                               MF_STARTING_TIME, MF_ENDING_TIME, MF_NUMBER_OF_SECONDS,
                                               MF_STORAGE_HOST_TYPE, MF_STORAGE_SOURCE, MF_CHANNEL_ATTRIBUTES};
constexpr SField s_DeviceAccessLevel[] = {MF_DEVICE_ID, MF_DEVICE_ACCESS_LEVEL};
constexpr SField s_DiagnosticInformation[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_INDEX, MF_DATA_SIZE};
constexpr SField s_ChannelControlValueChange[] = {MF_DEVICE_ID, MF_MEDIA_TYPE, MF_INDEX, MF_CONTROL, MF_VALUE_TEXT};
constexpr SField s_ChannelRatesChange[] = {MF_DEVICE_ID, MF_MEDIA_TYPE, MF_INDEX, MF_MEDIA_STREAM_DESTINATION,
                                           MF_BITRATE, MF_FRAME_RATE};
constexpr SField s_WebContent[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_RECEIVE_TOKEN, MF_TEXT, MF_DATA_SIZE};
constexpr SField s_InputPortDefinition[] = {MF_DEVICE_ID, MF_NAME, MF_INDEX, MF_VALUE, MF_DEFAULT_VALUE};
// Serves output ports and temperature readings. Unlike the input port list it has no default
// value, so m_iDefaultValue is not transferred for them.
constexpr SField s_PortValue[] = {MF_DEVICE_ID, MF_NAME, MF_INDEX, MF_VALUE};
constexpr SField s_PortRemoved[] = {MF_DEVICE_ID, MF_NAME, MF_INDEX};
constexpr SField s_CallResponse[] = {MF_DEVICE_ID, MF_MONITORS_CHAIN, MF_ENABLE};
constexpr SField s_DeviceTimestampSync[] = {MF_DEVICE_ID, MF_NTP_TIME, MF_TIMESTAMP};
// Differs from the channel control list by the stream destination, which tells the broadcast
// encoder from the recording one.
constexpr SField s_EncoderControlValueChange[] = {MF_DEVICE_ID, MF_MEDIA_TYPE, MF_MEDIA_STREAM_DESTINATION, MF_INDEX,
                                                  MF_CONTROL, MF_VALUE_TEXT};
constexpr SField s_NewMediaSection[] = {MF_MONITORS_CHAIN, MF_STORAGE_HOST_TYPE, MF_STORAGE_SOURCE, MF_DEVICE_ID,
                                        MF_INDEX, MF_TIME, MF_DIRECTORY, MF_NAME, MF_MEDIA_FILE_EXTENSION};
constexpr SField s_MediaSectionNotFound[] = {MF_MONITORS_CHAIN, MF_STORAGE_HOST_TYPE, MF_STORAGE_SOURCE, MF_DEVICE_ID,
                                             MF_INDEX};
constexpr SField s_AbstractPlaybackNotFound[] = {MF_MONITORS_CHAIN, MF_STORAGE_HOST_TYPE, MF_STORAGE_SOURCE,
                                                 MF_DEVICE_ID, MF_INDEX, MF_STARTING_TIME, MF_NUMBER_OF_SECONDS,
                                                 MF_SOURCE_DEVICE_ID};
constexpr SField s_DeviceGeofences[] = {MF_DEVICE_ID, MF_DATA_SIZE};
// No device ID is sent here; a receiver has the monitors chain and the text value to go by.
constexpr SField s_DeviceCommandRejected[] = {MF_MONITORS_CHAIN, MF_VALUE_TEXT};
constexpr SField s_DeviceStorageConditions[] = {MF_DEVICE_ID, MF_SIZE, MF_FUNCTIONAL_STATE};
constexpr SField s_DeviceRoutingStatistics[] = {MF_DEVICE_ID, MF_ROUTE_STATISTICS};
constexpr SField s_Client[] = {MF_DEVICE_ID, MF_INDEX, MF_MONITORS_CHAIN, MF_RECEIVE_TOKEN};
// The client list plus the size of the attached data; the connect and disconnect messages announce
// no binary data.
constexpr SField s_ClientData[] = {MF_DEVICE_ID, MF_INDEX, MF_MONITORS_CHAIN, MF_RECEIVE_TOKEN, MF_DATA_SIZE};

// Types without a row bind nothing beyond "vuz:Type".
const SXMLTypeFields<SMM, SMM::EMessageType> s_MessageTypeFields[] = {
    {SMM::MT_SET_MONITOR_ID, s_SetMonitorID},
    {SMM::MT_DEVICE_DISCONNECTION, s_DeviceID},
    {SMM::MT_DEVICE_TEXT_MESSAGE, s_DeviceTextMessage},
    {SMM::MT_MONITOR_TEXT_MESSAGE, s_MonitorTextMessage},
    {SMM::MT_SET_STREAM_HEADER, s_StreamHeader},
    {SMM::MT_SET_MP4_STREAM_HEADER, s_StreamHeader},
    {SMM::MT_PACKET, s_Packet},
    {SMM::MT_MEDIA_FILES_LIST, s_MediaFilesList},
    {SMM::MT_PLAYBACK_INITIALIZATION, s_PlaybackInitialization},
    {SMM::MT_DEVICE_ACCESS_LEVEL, s_DeviceAccessLevel},
    {SMM::MT_DIAGNOSTIC_INFORMATION, s_DiagnosticInformation},
    {SMM::MT_CHANNEL_CONTROL_VALUE_CHANGE, s_ChannelControlValueChange},
    {SMM::MT_CHANNEL_RATES_CHANGE, s_ChannelRatesChange},
    {SMM::MT_WEB_CONTENT, s_WebContent},
    {SMM::MT_DYNAMIC_INPUT_PORT_DEFINITION, s_InputPortDefinition},
    {SMM::MT_DYNAMIC_OUTPUT_PORT_DEFINITION, s_PortValue},
    {SMM::MT_DYNAMIC_INPUT_PORT_REMOVED, s_PortRemoved},
    {SMM::MT_DYNAMIC_OUTPUT_PORT_REMOVED, s_PortRemoved},
    {SMM::MT_DYNAMIC_TEMPERATURE_READING, s_PortValue},
    {SMM::MT_DYNAMIC_TEMPERATURE_READING_REMOVED, s_PortRemoved},
    {SMM::MT_CALL_RESPONSE, s_CallResponse},
    {SMM::MT_DEVICE_TIMESTAMP_SYNC, s_DeviceTimestampSync},
    {SMM::MT_ENCODER_CONTROL_VALUE_CHANGE, s_EncoderControlValueChange},
    {SMM::MT_NEW_MEDIA_SECTION, s_NewMediaSection},
    {SMM::MT_MEDIA_SECTION_NOT_FOUND, s_MediaSectionNotFound},
    {SMM::MT_ABSTRACT_PLAYBACK_NOT_FOUND, s_AbstractPlaybackNotFound},
    {SMM::MT_DEVICE_GEOFENCES, s_DeviceGeofences},
    {SMM::MT_DEVICE_COMMAND_REJECTED, s_DeviceCommandRejected},
    {SMM::MT_DEVICE_STORAGE_CONDITIONS, s_DeviceStorageConditions},
    {SMM::MT_DEVICE_ROUTING_STATISTICS, s_DeviceRoutingStatistics},
    {SMM::MT_CLIENT_CONNECTED, s_Client},
    {SMM::MT_CLIENT_DISCONNECTED, s_Client},
    {SMM::MT_CLIENT_DATA, s_ClientData},
};
} // namespace

// Channels start at -1, not 0, and the one a file lacks keeps that value: loading a video file
// into a new record leaves m_iAudioChannel at -1.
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
    // Must come before the tests below: on loading, this call sets the type on which they depend.
    SyncXMLAttributeEnum(element, L"vuz:MediaType", g_wszProductNamespaceURI, g_MediaFileTypeEnumerations, bSave,
                         m_emftMediaFileType);
    const bool audio = m_emftMediaFileType == MFT_AUDIO_FILE || m_emftMediaFileType == MFT_MIXED_FILE;
    const bool video = m_emftMediaFileType == MFT_VIDEO_FILE || m_emftMediaFileType == MFT_MIXED_FILE;
    // A folder, image or log entry ends here with two attributes. On loading, the remaining
    // members keep what they held, so use a fresh record for each entry.
    if (!audio && !video)
        return;
    SyncAttribute(element, L"vuz:StartingTime", bSave, m_wsStartingTime);
    SyncAttribute(element, L"vuz:EndingTime", bSave, m_wsEndingTime);
    SyncAttribute(element, L"vuz:DeviceID", bSave, m_iDeviceID);
    SyncAttribute(element, L"vuz:MediaFileExtension", bSave, m_wsMediaFileExtension);
    SyncAttribute(element, L"vuz:Duration", bSave, m_iDuration);
    // A mixed file passes this test and the next one and so carries both channels; a pure audio or
    // video file carries one.
    if (video)
        SyncAttribute(element, L"vuz:VideoChannel", bSave, m_iVideoChannel);
    if (audio)
        SyncAttribute(element, L"vuz:AudioChannel", bSave, m_iAudioChannel);
}

SMonitorMessage::SRouteStatisticsEntry::SRouteStatisticsEntry() : m_iSize(0) {}

// Both values are attributes of one "vuz:Entry" element in the list of the routing statistics
// message.
void SMonitorMessage::SRouteStatisticsEntry::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncAttribute(element, L"vuz:Address", bSave, m_sAddress);
    SyncAttribute(element, L"vuz:Size", bSave, m_iSize);
}

// Not all defaults are neutral: storage host, storage source and stream destination start as
// device, recording and broadcast. MT_NONE has no row in the name table or the field table, so a
// sender must set m_emtType before ToXML. m_bStreamHeaderReceived is in no field list and is never
// sent.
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

// Does not release m_pExtraData, a raw void pointer; whoever supplied the buffer has to free it
// and keep it alive while the message is in use.
SMonitorMessage::~SMonitorMessage() = default;

void SMonitorMessage::ToXML(CEasyXMLNode& parent)
{
    // The element is called "vuz:MonitorCommand" although the record is a message; the name is
    // part of the XML format.
    CEasyXMLNode element = parent.AppendChild(L"vuz:MonitorCommand", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void SMonitorMessage::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

// Hands out the address of the pointer member, not a copy of the pointer, so the caller can read
// the buffer or put a new one in place. The size returned is the one bound as "vuz:DataSize" or
// "vuz:Size": a sender has to set it before ToXML, and after loading it is the size the XML
// announced. For types without a size field it stays as it was.
int SMonitorMessage::GetExtraBinaryData(void*** data)
{
    *data = &m_pExtraData;
    return m_iExtraDataSize;
}

int SMonitorMessage::GetXMLMessageType()
{
    // Sets this record apart from other XML messages; the monitor login, for example, returns 9.
    return 10;
}

void SMonitorMessage::SyncXML(CEasyXMLNode& element, bool bSave)
{
    // The order matters on loading: this call fills m_emtType, and the next one uses it to choose
    // the field list. Members outside that list are not reset, so a reused message can still hold
    // values of an earlier one. The node connection and disconnection types have a name but no
    // list and end with the type alone.
    SyncXMLAttributeEnum(element, L"vuz:Type", g_wszProductNamespaceURI, g_CommandStringEnumerations, bSave,
                         m_emtType);
    SyncXMLTypeFields(element, bSave, *this, s_MessageTypeFields, m_emtType);
}

// Takes the first ID off the chain and returns it; lastOne tells whether the chain had no further
// part. With "12,7" the first call returns 12, leaves "7" and sets lastOne to false; the second
// returns 7, leaves an empty chain and sets it to true.
int SMonitorMessage::RemoveFirstMonitorFromChain(bool& lastOne)
{
    // Set up front so that an empty chain and a single ID both report true; just the branch that
    // finds a comma clears it.
    lastOne = true;
    // An empty chain gives 0 with lastOne true, so callers should not take 0 for the ID of a
    // monitor.
    if (m_wsMonitorsChain.empty())
        return 0;
    // Gets the whole chain, not just its first part, and so relies on the conversion stopping at
    // the first comma. It has to run before the text is erased below.
    const int monitorID = mu::StringToInt(m_wsMonitorsChain);
    const size_t comma = m_wsMonitorsChain.find(L',');
    if (comma == std::wstring::npos)
    {
        m_wsMonitorsChain.clear();
    }
    else
    {
        // Removes the comma along with the ID: in "12,7" the comma is at 2, so three characters go
        // and "7" remains. Otherwise the next call would start at a comma.
        m_wsMonitorsChain.erase(0, comma + 1);
        lastOne = false;
    }
    return monitorID;
}

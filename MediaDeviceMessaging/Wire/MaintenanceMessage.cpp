/*
 * Converts one maintenance message between a flat record and the element "vuz:MaintenanceMessage",
 * in both directions. A table pairs message types with lists of field rows, and each row ties XML
 * content to one member, so SyncXML binds the type first and then only the rows listed for it.
 * Several types share members, whose meaning then depends on the type. A new type needs a name
 * row, and also a field list if it carries more than its type.
 */
#include "Wire/MaintenanceMessage.h"

#include "Data/EasyXML.h"
#include "Data/XMLFieldBinding.h"
#include "Runtime/StateReport.h"

typedef SMaintenanceMessage SMM;

// Pairs each type with its text on the wire, for both directions. The size is fixed at 27 and must
// grow with a new row; MMT_UNDEFINED has no row and so no text.
const SMaintenanceMessageStringEnumeration g_MessageStringEnumerations[27] = {
    {SMM::MMT_TEST_MESSAGE, L"Test Message"},
    {SMM::MMT_TEST_MESSAGE_RECEIVED, L"Test Message Received"},
    {SMM::MMT_SET_UDP_PORT_NUMBER, L"Set UDP Port Number"},
    {SMM::MMT_READY, L"Ready"},
    {SMM::MMT_NODE_ATTRIBUTES, L"Node Attributes"},
    {SMM::MMT_SET_CONNECTION_TOKEN, L"Set Connection Token"},
    {SMM::MMT_ALIVE, L"Alive"},
    {SMM::MMT_UPGRADE_SOFTWARE, L"Upgrade Software"},
    {SMM::MMT_SEND_FEATURES, L"Send Features"},
    {SMM::MMT_SOFTWARE_UPGRADE_AVAILABLE, L"Software Upgrade Available"},
    {SMM::MMT_REQUEST_FILE_CONTENT, L"Request File Content"},
    {SMM::MMT_FILE_REQUEST_ERROR, L"File Request Error"},
    {SMM::MMT_SET_DEVICE_ACCESS_LEVEL, L"Set Device Access Level"},
    {SMM::MMT_CHANGE_SERVER_ADDRESS, L"Change Server Address"},
    {SMM::MMT_DISCONNECT, L"Disconnect"},
    {SMM::MMT_NODE_LOCAL_ADDRESSES, L"Node Local Addresses"},
    {SMM::MMT_START_NEW_CONNECTIONS, L"Start New Connections"},
    {SMM::MMT_ENABLE_MEDIA_MESSAGES, L"Enable Media Messages"},
    {SMM::MMT_DEVICE_ALLOWED_FEATURES, L"Device Allowed Features"},
    {SMM::MMT_BINARY_PACKET, L"Binary Packet"},
    {SMM::MMT_MEDIA_RECORDING_STATUS, L"Media Recording Status"},
    {SMM::MMT_PUBLISH_FILE, L"Publish File"},
    {SMM::MMT_FILE_PUBLISHED, L"File Published"},
    {SMM::MMT_ERROR, L"Error"},
    {SMM::MMT_FIND_DEVICES, L"Find Devices"},
    {SMM::MMT_DEVICE_USER, L"Device User"},
    {SMM::MMT_DEVICE_IMAGE_ADDRESS, L"Device Image Address"},
};

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

// List item binder of the allowed features: the attribute "vuz:Name". An unknown name reads as
// the undefined feature, the one that commands needing no feature carry: it grants nothing.
struct SSyncDeviceFeature
{
    void operator()(CEasyXMLNode& child, bool bSave, EDeviceFeature& feature) const
    {
        SyncXMLAttributeEnum(child, L"vuz:Name", NS, g_DeviceFeatureEnums, bSave, feature);
    }
};

// The elements of the messages, one row each, bound after "vuz:Type" in the order of the type's
// list below.
typedef SXMLFieldBinding<SMM> SField;

// A row holds the element name, the way it is bound and, as a template argument, the member it
// reads and writes; one row can stand in several of the lists below.
constexpr SField MF_APPLICATION_NAME = {L"vuz:ApplicationName", XFF_CHILD, XMLValue<&SMM::m_wsApplicationName>};
constexpr SField MF_PRODUCT_NAME = {L"vuz:ProductName", XFF_CHILD, XMLValue<&SMM::m_wsProductName>};
constexpr SField MF_VERSION = {L"vuz:Version", XFF_CHILD, XMLValue<&SMM::m_wsVersion>};
constexpr SField MF_TIME = {L"vuz:Time", XFF_CHILD, XMLValue<&SMM::m_wsTime>};
constexpr SField MF_DIRECTORY = {L"vuz:Directory", XFF_CHILD, XMLValue<&SMM::m_wsDirectory>};
constexpr SField MF_FILE_NAME = {L"vuz:FileName", XFF_CHILD, XMLValue<&SMM::m_wsFileName>};
// Bound by four lists: a server address change, publishing a file, the answer to that, and a
// device image. The type alone tells which address it is.
constexpr SField MF_ADDRESS = {L"vuz:Address", XFF_CHILD, XMLValue<&SMM::m_wsAddress>};
constexpr SField MF_ERROR = {L"vuz:Error", XFF_CHILD, XMLValue<&SMM::m_wsError>};
constexpr SField MF_NAME = {L"vuz:Name", XFF_CHILD, XMLValue<&SMM::m_wsName>};
constexpr SField MF_DEVICE_ID = {L"vuz:DeviceID", XFF_CHILD, XMLValue<&SMM::m_iDeviceID>};
constexpr SField MF_PORT_NUMBER = {L"vuz:PortNumber", XFF_CHILD, XMLValue<&SMM::m_iPortNumber>};
constexpr SField MF_CONNECTION_TOKEN = {L"vuz:ConnectionToken", XFF_CHILD, XMLValue<&SMM::m_iConnectionToken>};
constexpr SField MF_SIZE = {L"vuz:Size", XFF_CHILD, XMLValue<&SMM::m_iSize>};
constexpr SField MF_OFFSET = {L"vuz:Offset", XFF_CHILD, XMLValue<&SMM::m_iOffset>};
constexpr SField MF_RECEIVE_TOKEN = {L"vuz:ReceiveToken", XFF_CHILD, XMLValue<&SMM::m_iReceiveToken>};
constexpr SField MF_VERSION_NUMBER = {L"vuz:VersionNumber", XFF_CHILD, XMLValue<&SMM::m_iVersionNumber>};
constexpr SField MF_INDEX = {L"vuz:Index", XFF_CHILD, XMLValue<&SMM::m_iIndex>};
constexpr SField MF_RESULT = {L"vuz:Result", XFF_CHILD, XMLValue<&SMM::m_iResult>};
constexpr SField MF_DISCONNECTION_TIME = {L"vuz:DisconnectionTime", XFF_CHILD, XMLValue<&SMM::m_iDisconnectionTime>};
constexpr SField MF_TRANSPORT_PROTOCOL = {L"vuz:TransportProtocol", XFF_CHILD,
                                          XMLEnum<&SMM::m_etlpTransportProtocol, g_TransportLayerProtocolEnums>};
constexpr SField MF_DEVICE_ACCESS_LEVEL = {L"vuz:DeviceAccessLevel", XFF_CHILD,
                                           XMLEnum<&SMM::m_edalDeviceAccessLevel, g_DeviceAccessLevelEnumeration>};
constexpr SField MF_APPLICATION_TYPE = {L"vuz:ApplicationType", XFF_CHILD,
                                        XMLEnum<&SMM::m_ezelaptApplicationType, g_VUZApplicationTypesEnumeration>};
constexpr SField MF_PLATFORM = {L"vuz:Platform", XFF_CHILD,
                                XMLEnum<&SMM::m_ehwswptPlatform, g_HWSWPlatformTypesEnumeration>};
constexpr SField MF_FILE_TRANSFER_CATEGORY = {
    L"vuz:FileTransferCategory", XFF_CHILD,
    XMLEnum<&SMM::m_eftcFileTransferCategory, g_FileTransferCategoriesEnumeration>};
// The only row without an element name, flagged XFF_ELEMENT instead of XFF_CHILD: the nested
// status record binds its own content.
constexpr SField MF_RECORDINGS = {nullptr, XFF_ELEMENT, XMLNested<&SMM::m_mrsMediaRecorderStatus>};
constexpr SField MF_ENABLE = {L"vuz:Enable", XFF_CHILD, XMLValue<&SMM::m_bEnable>};
constexpr SField MF_CAN_UPGRADE_SOFTWARE = {L"vuz:CanUpgradeSoftware", XFF_CHILD,
                                            XMLValue<&SMM::m_bCanUpgradeSoftware>};
constexpr SField MF_USES_LOCAL_ADDRESSES = {L"vuz:UsesLocalAddresses", XFF_CHILD,
                                            XMLValue<&SMM::m_bUsesLocalAddresses>};
constexpr SField MF_SPLIT_MESSAGE_PACKETS = {L"vuz:SplitMessagePackets", XFF_CHILD,
                                             XMLValue<&SMM::m_bSplitMessagePackets>};
constexpr SField MF_HAS_RECORDABLE_STORAGE = {L"vuz:HasRecordableStorage", XFF_CHILD,
                                              XMLValue<&SMM::m_bHasRecordableStorage>};
constexpr SField MF_HAS_DOWNLOADS_FOLDER = {L"vuz:HasDownloadsFolder", XFF_CHILD,
                                            XMLValue<&SMM::m_bHasDownloadsFolder>};
// Bound to the size that GetExtraBinaryData returns, so the XML announces the length of bytes that
// no row carries. "vuz:Size" is a separate member and has no part in this.
constexpr SField MF_DATA_SIZE = {L"vuz:DataSize", XFF_CHILD, XMLValue<&SMM::m_iExtraDataSize>};
// List rows name two elements: first the wrapper and last the one repeated for each entry.
constexpr SField MF_NETWORK_APP_ADDRESSES = {L"vuz:NetworkAppAddresses", XFF_LIST,
                                             XMLList<&SMM::m_vNetworkAppAddresses>, L"vuz:NetworkAppAddress"};
// The features are plain enum values without a SyncXML of their own, so an item binder is passed
// along.
constexpr SField MF_DEVICE_FEATURES = {L"vuz:DeviceFeatures", XFF_LIST,
                                       XMLList<&SMM::m_vDeviceFeatures, SSyncDeviceFeature>, L"vuz:DeviceFeature"};

// The elements of each message type.
constexpr SField s_PortNumber[] = {MF_PORT_NUMBER};
// The order within a list is the order in which its elements are written, so moving a row changes
// the message text.
constexpr SField s_Ready[] = {MF_HAS_RECORDABLE_STORAGE, MF_HAS_DOWNLOADS_FOLDER};
constexpr SField s_NodeAttributes[] = {MF_APPLICATION_NAME, MF_PRODUCT_NAME, MF_VERSION, MF_TRANSPORT_PROTOCOL, MF_TIME,
                                       MF_APPLICATION_TYPE, MF_PLATFORM, MF_VERSION_NUMBER, MF_CAN_UPGRADE_SOFTWARE,
                                       MF_USES_LOCAL_ADDRESSES, MF_SPLIT_MESSAGE_PACKETS, MF_DISCONNECTION_TIME};
constexpr SField s_ConnectionToken[] = {MF_CONNECTION_TOKEN};
// Shared by the software upgrade and the binary packet, which both announce only the size of their
// extra data.
constexpr SField s_DataSize[] = {MF_DATA_SIZE};
constexpr SField s_UpgradeAvailable[] = {MF_DIRECTORY, MF_FILE_NAME, MF_SIZE};
constexpr SField s_RequestFileContent[] = {MF_DIRECTORY, MF_FILE_NAME, MF_OFFSET, MF_SIZE, MF_RECEIVE_TOKEN,
                                           MF_FILE_TRANSFER_CATEGORY};
// Repeats the directory, file name and receive token of the request, so that the error can be
// matched to it.
constexpr SField s_FileRequestError[] = {MF_DIRECTORY, MF_FILE_NAME, MF_RECEIVE_TOKEN};
constexpr SField s_DeviceAccessLevel[] = {MF_DEVICE_ID, MF_DEVICE_ACCESS_LEVEL};
constexpr SField s_Address[] = {MF_ADDRESS};
constexpr SField s_NodeLocalAddresses[] = {MF_NETWORK_APP_ADDRESSES};
constexpr SField s_StartNewConnections[] = {MF_NETWORK_APP_ADDRESSES, MF_INDEX};
constexpr SField s_Enable[] = {MF_ENABLE};
constexpr SField s_AllowedFeatures[] = {MF_DEVICE_ID, MF_DEVICE_FEATURES};
constexpr SField s_Recordings[] = {MF_RECORDINGS};
constexpr SField s_PublishFile[] = {MF_RECEIVE_TOKEN, MF_ADDRESS, MF_FILE_NAME, MF_DATA_SIZE, MF_DEVICE_ID};
constexpr SField s_FilePublished[] = {MF_RECEIVE_TOKEN, MF_ADDRESS, MF_RESULT};
constexpr SField s_Error[] = {MF_ERROR};
constexpr SField s_FindDevices[] = {MF_NAME};
constexpr SField s_DeviceUser[] = {MF_DEVICE_ID, MF_NAME};
constexpr SField s_DeviceImageAddress[] = {MF_DEVICE_ID, MF_ADDRESS};

// Types without a row bind nothing beyond "vuz:Type".
const SXMLTypeFields<SMM, SMM::EMessageType> s_MessageTypeFields[] = {
    {SMM::MMT_SET_UDP_PORT_NUMBER, s_PortNumber},
    {SMM::MMT_READY, s_Ready},
    {SMM::MMT_NODE_ATTRIBUTES, s_NodeAttributes},
    {SMM::MMT_SET_CONNECTION_TOKEN, s_ConnectionToken},
    {SMM::MMT_UPGRADE_SOFTWARE, s_DataSize},
    {SMM::MMT_SOFTWARE_UPGRADE_AVAILABLE, s_UpgradeAvailable},
    {SMM::MMT_REQUEST_FILE_CONTENT, s_RequestFileContent},
    {SMM::MMT_FILE_REQUEST_ERROR, s_FileRequestError},
    {SMM::MMT_SET_DEVICE_ACCESS_LEVEL, s_DeviceAccessLevel},
    {SMM::MMT_CHANGE_SERVER_ADDRESS, s_Address},
    {SMM::MMT_NODE_LOCAL_ADDRESSES, s_NodeLocalAddresses},
    {SMM::MMT_START_NEW_CONNECTIONS, s_StartNewConnections},
    {SMM::MMT_ENABLE_MEDIA_MESSAGES, s_Enable},
    {SMM::MMT_DEVICE_ALLOWED_FEATURES, s_AllowedFeatures},
    {SMM::MMT_BINARY_PACKET, s_DataSize},
    {SMM::MMT_MEDIA_RECORDING_STATUS, s_Recordings},
    {SMM::MMT_PUBLISH_FILE, s_PublishFile},
    {SMM::MMT_FILE_PUBLISHED, s_FilePublished},
    {SMM::MMT_ERROR, s_Error},
    {SMM::MMT_FIND_DEVICES, s_FindDevices},
    {SMM::MMT_DEVICE_USER, s_DeviceUser},
    {SMM::MMT_DEVICE_IMAGE_ADDRESS, s_DeviceImageAddress},
};
} // namespace

// Orders by address and then by port, a strict order as sorted containers need. Addresses compare
// as text, so "host10" comes before "host9"; only for equal addresses does port 80 come before
// port 443.
bool SMM::SNetworkAppAddressParams::operator<(const SNetworkAppAddressParams& other) const
{
    int order = m_wsAddress.compare(other.m_wsAddress);
    if (order != 0)
        return order < 0;
    return m_iPort < other.m_iPort;
}

// Address and port are attributes of the list entry here, whereas MF_ADDRESS and MF_PORT_NUMBER
// bind child elements of the message under the same names.
void SMM::SNetworkAppAddressParams::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncXMLAttributeValue(element, L"vuz:Address", NS, bSave, m_wsAddress);
    SyncXMLAttributeValue(element, L"vuz:PortNumber", NS, bSave, m_iPort);
}

SMaintenanceMessage::SMaintenanceMessage()
{
    Reset();
}

SMaintenanceMessage::~SMaintenanceMessage() = default;

// Called by the constructor, so it must give the plain members their start values; a member added
// to the record needs a line here.
void SMaintenanceMessage::Reset()
{
    m_emtType = MMT_UNDEFINED;
    m_wsApplicationName.clear();
    m_wsProductName.clear();
    m_wsVersion.clear();
    m_wsTime.clear();
    m_wsDirectory.clear();
    m_wsFileName.clear();
    m_wsAddress.clear();
    m_wsError.clear();
    m_wsName.clear();
    m_iDeviceID = 0;
    m_iPortNumber = 0;
    m_iConnectionToken = 0;
    m_iSize = 0;
    m_iOffset = 0;
    m_iReceiveToken = 0;
    m_iVersionNumber = 0;
    m_iIndex = 0;
    m_iResult = 0;
    // The only number that does not start at 0; of the field lists, only the node attributes bind
    // it.
    m_iDisconnectionTime = 60;
    m_etlpTransportProtocol = ETLP_ANY;
    m_edalDeviceAccessLevel = EDAL_LEVEL_UNDEFINED;
    m_ezelaptApplicationType = EZELAPPT_UNDEFINED;
    m_ehwswptPlatform = EHWSWPT_UNDEFINED;
    m_eftcFileTransferCategory = EFTC_UNDEFINED;
    m_mrsMediaRecorderStatus.m_vRecordings.clear();
    m_bEnable = false;
    m_bCanUpgradeSoftware = false;
    m_bUsesLocalAddresses = false;
    m_bSplitMessagePackets = false;
    m_bHasRecordableStorage = false;
    m_bHasDownloadsFolder = false;
    // The block is let go of, not freed. The destructor does not release it either, so its memory
    // is the business of whoever supplied it.
    m_pExtraData = nullptr;
    m_iExtraDataSize = 0;
    m_vNetworkAppAddresses.clear();
    m_vDeviceFeatures.clear();
}

void SMaintenanceMessage::ToXML(CEasyXMLNode& parent)
{
    // An undefined type leaves the parent untouched, without even an empty element.
    if (m_emtType == MMT_UNDEFINED)
        return;
    CEasyXMLNode element = parent.AppendChild(L"vuz:MaintenanceMessage", NS);
    SyncXML(element, true);
}

// Does not reset first: fields outside the list of the type read keep what they held, so an object
// used before needs a Reset.
void SMaintenanceMessage::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

// Hands out the address of the pointer member, not the block itself, so the caller can read the
// pointer or store a new one in it while the message lives. The argument may be null when only the
// size is wanted.
int SMaintenanceMessage::GetExtraBinaryData(void*** data)
{
    if (data)
        *data = &m_pExtraData;
    return m_iExtraDataSize;
}

int SMaintenanceMessage::GetXMLMessageType()
{
    return 7;
}

void SMaintenanceMessage::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CFunctionSwitch fs("MM::SyncXML");
    // The type comes first because it picks the field list. When writing, a failure ends here and
    // the element stays without fields; when reading, it does not stop, and the fields follow
    // whatever type the member then holds.
    if (!SyncXMLAttributeEnum(node, L"vuz:Type", NS, g_MessageStringEnumerations, bSave, m_emtType) && bSave)
        return;
    // For MMT_FILE_PUBLISHED this binds "vuz:ReceiveToken", "vuz:Address" and "vuz:Result", in
    // that order; for MMT_ALIVE, which has no row, it binds nothing.
    SyncXMLTypeFields(node, bSave, *this, s_MessageTypeFields, m_emtType);
}

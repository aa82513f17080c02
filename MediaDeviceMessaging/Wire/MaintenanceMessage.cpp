#include "Wire/MaintenanceMessage.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/StateReport.h"

typedef SMaintenanceMessage SMM;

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

// The elements of each message type, bound in list order after "vuz:Type".
enum EMessageField : unsigned char
{
    MF_END = 0,
    MF_APPLICATION_NAME,
    MF_PRODUCT_NAME,
    MF_VERSION,
    MF_TIME,
    MF_DIRECTORY,
    MF_FILE_NAME,
    MF_ADDRESS,
    MF_ERROR,
    MF_NAME,
    MF_DEVICE_ID,
    MF_PORT_NUMBER,
    MF_CONNECTION_TOKEN,
    MF_SIZE,
    MF_OFFSET,
    MF_RECEIVE_TOKEN,
    MF_VERSION_NUMBER,
    MF_INDEX,
    MF_RESULT,
    MF_DISCONNECTION_TIME,
    MF_TRANSPORT_PROTOCOL,
    MF_DEVICE_ACCESS_LEVEL,
    MF_APPLICATION_TYPE,
    MF_PLATFORM,
    MF_FILE_TRANSFER_CATEGORY,
    MF_RECORDINGS,
    MF_ENABLE,
    MF_CAN_UPGRADE_SOFTWARE,
    MF_USES_LOCAL_ADDRESSES,
    MF_SPLIT_MESSAGE_PACKETS,
    MF_HAS_RECORDABLE_STORAGE,
    MF_HAS_DOWNLOADS_FOLDER,
    MF_DATA_SIZE,
    MF_NETWORK_APP_ADDRESSES,
    MF_DEVICE_FEATURES
};

const EMessageField s_None[] = {MF_END};
const EMessageField s_PortNumber[] = {MF_PORT_NUMBER, MF_END};
const EMessageField s_Ready[] = {MF_HAS_RECORDABLE_STORAGE, MF_HAS_DOWNLOADS_FOLDER, MF_END};
const EMessageField s_NodeAttributes[] = {MF_APPLICATION_NAME,     MF_PRODUCT_NAME,         MF_VERSION,
                                          MF_TRANSPORT_PROTOCOL,   MF_TIME,                 MF_APPLICATION_TYPE,
                                          MF_PLATFORM,             MF_VERSION_NUMBER,       MF_CAN_UPGRADE_SOFTWARE,
                                          MF_USES_LOCAL_ADDRESSES, MF_SPLIT_MESSAGE_PACKETS, MF_DISCONNECTION_TIME,
                                          MF_END};
const EMessageField s_ConnectionToken[] = {MF_CONNECTION_TOKEN, MF_END};
const EMessageField s_DataSize[] = {MF_DATA_SIZE, MF_END};
const EMessageField s_UpgradeAvailable[] = {MF_DIRECTORY, MF_FILE_NAME, MF_SIZE, MF_END};
const EMessageField s_RequestFileContent[] = {MF_DIRECTORY,      MF_FILE_NAME, MF_OFFSET, MF_SIZE,
                                              MF_RECEIVE_TOKEN,  MF_FILE_TRANSFER_CATEGORY, MF_END};
const EMessageField s_FileRequestError[] = {MF_DIRECTORY, MF_FILE_NAME, MF_RECEIVE_TOKEN, MF_END};
const EMessageField s_DeviceAccessLevel[] = {MF_DEVICE_ID, MF_DEVICE_ACCESS_LEVEL, MF_END};
const EMessageField s_Address[] = {MF_ADDRESS, MF_END};
const EMessageField s_NodeLocalAddresses[] = {MF_NETWORK_APP_ADDRESSES, MF_END};
const EMessageField s_StartNewConnections[] = {MF_NETWORK_APP_ADDRESSES, MF_INDEX, MF_END};
const EMessageField s_Enable[] = {MF_ENABLE, MF_END};
const EMessageField s_AllowedFeatures[] = {MF_DEVICE_ID, MF_DEVICE_FEATURES, MF_END};
const EMessageField s_Recordings[] = {MF_RECORDINGS, MF_END};
const EMessageField s_PublishFile[] = {MF_RECEIVE_TOKEN, MF_ADDRESS, MF_FILE_NAME, MF_DATA_SIZE, MF_DEVICE_ID, MF_END};
const EMessageField s_FilePublished[] = {MF_RECEIVE_TOKEN, MF_ADDRESS, MF_RESULT, MF_END};
const EMessageField s_Error[] = {MF_ERROR, MF_END};
const EMessageField s_FindDevices[] = {MF_NAME, MF_END};
const EMessageField s_DeviceUser[] = {MF_DEVICE_ID, MF_NAME, MF_END};
const EMessageField s_DeviceImageAddress[] = {MF_DEVICE_ID, MF_ADDRESS, MF_END};

// The elements by message type 0 to 27.
const EMessageField* const s_MessageTypeFields[SMM::NUM_MESSAGE_TYPES] = {
    s_None,                // none
    s_None,                // 1 Test Message
    s_None,                // 2 Test Message Received
    s_PortNumber,          // 3
    s_Ready,               // 4
    s_NodeAttributes,      // 5
    s_ConnectionToken,     // 6
    s_None,                // 7 Alive
    s_DataSize,            // 8 Upgrade Software
    s_None,                // 9 Send Features
    s_UpgradeAvailable,    // 10
    s_RequestFileContent,  // 11
    s_FileRequestError,    // 12
    s_DeviceAccessLevel,   // 13
    s_Address,             // 14 Change Server Address
    s_None,                // 15 Disconnect
    s_NodeLocalAddresses,  // 16
    s_StartNewConnections, // 17
    s_Enable,              // 18
    s_AllowedFeatures,     // 19
    s_DataSize,            // 20 Binary Packet
    s_Recordings,          // 21
    s_PublishFile,         // 22
    s_FilePublished,       // 23
    s_Error,               // 24
    s_FindDevices,         // 25
    s_DeviceUser,          // 26
    s_DeviceImageAddress,  // 27
};

template <class TTable, class TEnum>
void SyncChildEnum(CEasyXMLNode& node, const wchar_t* name, TTable& table, bool bSave, TEnum& value)
{
    SyncXMLChildEnum(node, name, NS, table, bSave, value);
}

// List item binder of the allowed features: the attribute "vuz:Name". An unknown name reads as
// the undefined feature, the one that commands needing no feature carry: it grants nothing.
struct SSyncDeviceFeature
{
    void operator()(CEasyXMLNode& child, bool bSave, EDeviceFeature& feature) const
    {
        SyncXMLAttributeEnum(child, L"vuz:Name", NS, g_DeviceFeatureEnums, bSave, feature);
    }
};

// List item binder of the node addresses.
struct SSyncNetworkAppAddressEntry
{
    void operator()(CEasyXMLNode& child, bool bSave, SMM::SNetworkAppAddressParams& entry) const
    {
        entry.SyncXML(child, bSave);
    }
};

void BindMessageFields(SMM& m, CEasyXMLNode& node, bool bSave, const EMessageField* fields)
{
    for (; *fields != MF_END; ++fields)
    {
        switch (*fields)
        {
        case MF_END:
            break;
        case MF_APPLICATION_NAME:
            SyncChildValue(node, L"vuz:ApplicationName", bSave, m.m_wsApplicationName);
            break;
        case MF_PRODUCT_NAME:
            SyncChildValue(node, L"vuz:ProductName", bSave, m.m_wsProductName);
            break;
        case MF_VERSION:
            SyncChildValue(node, L"vuz:Version", bSave, m.m_wsVersion);
            break;
        case MF_TIME:
            SyncChildValue(node, L"vuz:Time", bSave, m.m_wsTime);
            break;
        case MF_DIRECTORY:
            SyncChildValue(node, L"vuz:Directory", bSave, m.m_wsDirectory);
            break;
        case MF_FILE_NAME:
            SyncChildValue(node, L"vuz:FileName", bSave, m.m_wsFileName);
            break;
        case MF_ADDRESS:
            SyncChildValue(node, L"vuz:Address", bSave, m.m_wsAddress);
            break;
        case MF_ERROR:
            SyncChildValue(node, L"vuz:Error", bSave, m.m_wsError);
            break;
        case MF_NAME:
            SyncChildValue(node, L"vuz:Name", bSave, m.m_wsName);
            break;
        case MF_DEVICE_ID:
            SyncChildValue(node, L"vuz:DeviceID", bSave, m.m_iDeviceID);
            break;
        case MF_PORT_NUMBER:
            SyncChildValue(node, L"vuz:PortNumber", bSave, m.m_iPortNumber);
            break;
        case MF_CONNECTION_TOKEN:
            SyncChildValue(node, L"vuz:ConnectionToken", bSave, m.m_iConnectionToken);
            break;
        case MF_SIZE:
            SyncChildValue(node, L"vuz:Size", bSave, m.m_iSize);
            break;
        case MF_OFFSET:
            SyncChildValue(node, L"vuz:Offset", bSave, m.m_iOffset);
            break;
        case MF_RECEIVE_TOKEN:
            SyncChildValue(node, L"vuz:ReceiveToken", bSave, m.m_iReceiveToken);
            break;
        case MF_VERSION_NUMBER:
            SyncChildValue(node, L"vuz:VersionNumber", bSave, m.m_iVersionNumber);
            break;
        case MF_INDEX:
            SyncChildValue(node, L"vuz:Index", bSave, m.m_iIndex);
            break;
        case MF_RESULT:
            SyncChildValue(node, L"vuz:Result", bSave, m.m_iResult);
            break;
        case MF_DISCONNECTION_TIME:
            SyncChildValue(node, L"vuz:DisconnectionTime", bSave, m.m_iDisconnectionTime);
            break;
        case MF_TRANSPORT_PROTOCOL:
            SyncChildEnum(node, L"vuz:TransportProtocol", g_TransportLayerProtocolEnums, bSave,
                          m.m_etlpTransportProtocol);
            break;
        case MF_DEVICE_ACCESS_LEVEL:
            SyncChildEnum(node, L"vuz:DeviceAccessLevel", g_DeviceAccessLevelEnumeration, bSave,
                          m.m_edalDeviceAccessLevel);
            break;
        case MF_APPLICATION_TYPE:
            SyncChildEnum(node, L"vuz:ApplicationType", g_VUZApplicationTypesEnumeration, bSave,
                          m.m_ezelaptApplicationType);
            break;
        case MF_PLATFORM:
            SyncChildEnum(node, L"vuz:Platform", g_HWSWPlatformTypesEnumeration, bSave, m.m_ehwswptPlatform);
            break;
        case MF_FILE_TRANSFER_CATEGORY:
            SyncChildEnum(node, L"vuz:FileTransferCategory", g_FileTransferCategoriesEnumeration, bSave,
                          m.m_eftcFileTransferCategory);
            break;
        case MF_RECORDINGS:
            m.m_mrsMediaRecorderStatus.SyncXML(node, bSave);
            break;
        case MF_ENABLE:
            SyncChildValue(node, L"vuz:Enable", bSave, m.m_bEnable);
            break;
        case MF_CAN_UPGRADE_SOFTWARE:
            SyncChildValue(node, L"vuz:CanUpgradeSoftware", bSave, m.m_bCanUpgradeSoftware);
            break;
        case MF_USES_LOCAL_ADDRESSES:
            SyncChildValue(node, L"vuz:UsesLocalAddresses", bSave, m.m_bUsesLocalAddresses);
            break;
        case MF_SPLIT_MESSAGE_PACKETS:
            SyncChildValue(node, L"vuz:SplitMessagePackets", bSave, m.m_bSplitMessagePackets);
            break;
        case MF_HAS_RECORDABLE_STORAGE:
            SyncChildValue(node, L"vuz:HasRecordableStorage", bSave, m.m_bHasRecordableStorage);
            break;
        case MF_HAS_DOWNLOADS_FOLDER:
            SyncChildValue(node, L"vuz:HasDownloadsFolder", bSave, m.m_bHasDownloadsFolder);
            break;
        case MF_DATA_SIZE:
            SyncChildValue(node, L"vuz:DataSize", bSave, m.m_iExtraDataSize);
            break;
        case MF_NETWORK_APP_ADDRESSES:
        {
            CEasyXMLNode list = node.SyncChild(L"vuz:NetworkAppAddresses", NS, bSave);
            SSyncNetworkAppAddressEntry binder;
            SyncVector(L"vuz:NetworkAppAddress", NS, list, bSave, m.m_vNetworkAppAddresses, binder);
            break;
        }
        case MF_DEVICE_FEATURES:
        {
            CEasyXMLNode list = node.SyncChild(L"vuz:DeviceFeatures", NS, bSave);
            SSyncDeviceFeature binder;
            SyncVector(L"vuz:DeviceFeature", NS, list, bSave, m.m_vDeviceFeatures, binder);
            break;
        }
        }
    }
}
} // namespace

bool SMM::SNetworkAppAddressParams::operator<(const SNetworkAppAddressParams& other) const
{
    int order = m_wsAddress.compare(other.m_wsAddress);
    if (order != 0)
        return order < 0;
    return m_iPort < other.m_iPort;
}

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
    m_pExtraData = nullptr;
    m_iExtraDataSize = 0;
    m_vNetworkAppAddresses.clear();
    m_vDeviceFeatures.clear();
}

void SMaintenanceMessage::ToXML(CEasyXMLNode& parent)
{
    if (m_emtType == MMT_UNDEFINED)
        return;
    CEasyXMLNode element = parent.AppendChild(L"vuz:MaintenanceMessage", NS);
    SyncXML(element, true);
}

void SMaintenanceMessage::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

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
    if (!SyncXMLAttributeEnum(node, L"vuz:Type", NS, g_MessageStringEnumerations, bSave, m_emtType) && bSave)
        return;
    if (m_emtType <= MMT_UNDEFINED || m_emtType >= NUM_MESSAGE_TYPES)
        return;
    BindMessageFields(*this, node, bSave, s_MessageTypeFields[m_emtType]);
}

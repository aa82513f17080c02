#pragma once

// A message that controls a session between the server and a peer (XML message type 7,
// element "vuz:MaintenanceMessage"): connectivity tests, node attributes and ports, connection
// tokens, keep-alive, software upgrades, file requests and publishing, access levels and
// allowed features, address changes, disconnection, recording status and device look-ups. The
// attribute "vuz:Type" selects which fields travel. Some types carry binary data behind the
// XML ("vuz:DataSize" bytes); the record never owns those bytes.
//
// The record carries what the sender wrote and checks nothing beyond its own format: whether
// a peer may send a type (access levels, allowed features, a new server address) is for the
// receiver to decide.

#include <string>
#include <vector>

#include "Data/XMLAble.h"
#include "Wire/MediaRecorderStatus.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

struct SMaintenanceMessage : public IXMLAble
{
    enum EMessageType : int
    {
        MMT_UNDEFINED = 0,
        MMT_TEST_MESSAGE = 1,
        MMT_TEST_MESSAGE_RECEIVED = 2,
        MMT_SET_UDP_PORT_NUMBER = 3,
        MMT_READY = 4,
        MMT_NODE_ATTRIBUTES = 5,
        MMT_SET_CONNECTION_TOKEN = 6,
        MMT_ALIVE = 7,
        MMT_UPGRADE_SOFTWARE = 8,
        MMT_SEND_FEATURES = 9,
        MMT_SOFTWARE_UPGRADE_AVAILABLE = 10,
        MMT_REQUEST_FILE_CONTENT = 11,
        MMT_FILE_REQUEST_ERROR = 12,
        MMT_SET_DEVICE_ACCESS_LEVEL = 13,
        MMT_CHANGE_SERVER_ADDRESS = 14,
        MMT_DISCONNECT = 15,
        MMT_NODE_LOCAL_ADDRESSES = 16,
        MMT_START_NEW_CONNECTIONS = 17,
        MMT_ENABLE_MEDIA_MESSAGES = 18,
        MMT_DEVICE_ALLOWED_FEATURES = 19,
        MMT_BINARY_PACKET = 20,
        MMT_MEDIA_RECORDING_STATUS = 21,
        MMT_PUBLISH_FILE = 22,
        MMT_FILE_PUBLISHED = 23,
        MMT_ERROR = 24,
        MMT_FIND_DEVICES = 25,
        MMT_DEVICE_USER = 26,
        MMT_DEVICE_IMAGE_ADDRESS = 27,
        NUM_MESSAGE_TYPES
    };

    // An address and port of a node ("vuz:NetworkAppAddress" with the attributes "vuz:Address"
    // and "vuz:PortNumber").
    struct SNetworkAppAddressParams
    {
        SNetworkAppAddressParams() : m_iPort(0) {}

        // By address text (a proper prefix first), then by port.
        bool operator<(const SNetworkAppAddressParams& other) const;
        void SyncXML(CEasyXMLNode& element, bool bSave);

        std::wstring m_wsAddress;
        int m_iPort;
    };

    SMaintenanceMessage();
    SMaintenanceMessage(const SMaintenanceMessage&) = default;
    SMaintenanceMessage& operator=(const SMaintenanceMessage&) = default;
    // Never frees the extra data, which belongs to whoever set the pointer.
    virtual ~SMaintenanceMessage();

    // Every member back to its default (disconnection time 60 seconds, no attachment).
    void Reset();

    // IXMLAble: writes nothing while the type is 0.
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    // Always stores the address of m_pExtraData in *data; returns m_iExtraDataSize.
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    // "vuz:Type", then the elements of the type (as read just before when reading); a type
    // without a name binds nothing more.
    void SyncXML(CEasyXMLNode& node, bool bSave);

    EMessageType m_emtType;
    std::wstring m_wsApplicationName;
    std::wstring m_wsProductName;
    std::wstring m_wsVersion;
    std::wstring m_wsTime;
    std::wstring m_wsDirectory;
    std::wstring m_wsFileName;
    std::wstring m_wsAddress;
    std::wstring m_wsError;
    std::wstring m_wsName;
    int m_iDeviceID;
    int m_iPortNumber;
    int m_iConnectionToken;
    int m_iSize;
    int m_iOffset;
    int m_iReceiveToken;
    int m_iVersionNumber;
    int m_iIndex;
    int m_iResult;
    int m_iDisconnectionTime; // seconds
    ETransportLayerProtocol m_etlpTransportProtocol;
    EDeviceAccessLevel m_edalDeviceAccessLevel;
    EZELApplicationType m_ezelaptApplicationType;
    EHWSWPlatformType m_ehwswptPlatform;
    EFileTransferCategory m_eftcFileTransferCategory;
    SMediaRecorderStatus m_mrsMediaRecorderStatus;
    bool m_bEnable;
    bool m_bCanUpgradeSoftware;
    bool m_bUsesLocalAddresses;
    bool m_bSplitMessagePackets;
    bool m_bHasRecordableStorage;
    bool m_bHasDownloadsFolder;
    void* m_pExtraData;   // not owned
    int m_iExtraDataSize; // "vuz:DataSize"
    std::vector<SNetworkAppAddressParams> m_vNetworkAppAddresses;
    std::vector<EDeviceFeature> m_vDeviceFeatures;
};

struct SMaintenanceMessageStringEnumeration
{
    SMaintenanceMessage::EMessageType m_eValue;
    const wchar_t* m_szName;
};

// Every message type but 0, each once.
extern const SMaintenanceMessageStringEnumeration g_MessageStringEnumerations[27];

#pragma once

// How a device application connects to its servers and networks (element
// "vuz:ConnectionParameters"): connection type and server, transport, idle limit, the modem's
// remote-access connection, a reference connection, the local and WiFi networks with their
// static addresses and forwarding rules, SIM codes, SMS service type, the server list of the
// multiple-connections mode, the social network broadcast settings, VPN and the interface
// utilisation policy. Plain values, copied member by member.
//
// The record holds secrets (PPP and client passwords, the WiFi pass phrase, SIM PINs and PUKs):
// nothing here logs, and whoever logs its XML blanks them first (mu::BlankXMLSecrets).

#include <string>
#include <vector>

#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

// One port forwarding rule; its element name is the list's ("vuz:ForwardingRule").
struct SIPForwardingRule
{
    SIPForwardingRule();
    void Reset();
    // The attributes "vuz:Address", "vuz:PortNumber" and "vuz:Protocol" of the rule's element.
    bool SyncXML(CEasyXMLNode& element, bool bSave);

    std::wstring m_wsAddress;
    int m_iPortNumber;
    ETransportLayerProtocol m_etlpProtocol;
};

// Static addresses: seven texts, each the text of a child of the element that holds them.
struct SStaticNetworkConfig
{
    SStaticNetworkConfig();
    void Reset();
    bool SyncXML(CEasyXMLNode& element, bool bSave);

    std::wstring m_wsHostAddress;
    std::wstring m_wsSubnetMask;
    std::wstring m_wsBroadcastAddress;
    std::wstring m_wsSubnetAddress;
    std::wstring m_wsGatewayAddress;
    std::wstring m_wsNameserverAddress;
    std::wstring m_wsNameserverAddress2;
};

// One local network ("vuz:LocalNetworkParameters" under the given parent).
struct SLocalNetworkConfig
{
    SLocalNetworkConfig();
    void Reset();
    // Finds or creates "vuz:LocalNetworkParameters" under parent; reading without it changes
    // nothing and returns false.
    bool SyncXML(CEasyXMLNode& parent, bool bSave);

    ENetworkAddressConfigurationMethod m_enacmAddressConfigMethod;
    SStaticNetworkConfig m_sncStaticConfig;
    bool m_bEnableDHCPServer;
    bool m_bEnableNATRouter;
    bool m_bEnableVPN;
    std::vector<SIPForwardingRule> m_vForwardingRules;
    std::vector<SStaticNetworkConfig> m_vStaticNetworkConfigurations;
};

// SIM codes: attributes of "vuz:SimParameters".
struct SSIMConfig
{
    SSIMConfig();
    void Reset();
    bool SyncXML(CEasyXMLNode& parent, bool bSave);

    std::wstring m_wsPIN;
    std::wstring m_wsPIN2;
    std::wstring m_wsPHPIN;
    std::wstring m_wsPUK;
    std::wstring m_wsPUK2;
    std::wstring m_wsPHPUK;
};

// The server list of the multiple-connections mode ("vuz:MultipleConnectionParameters").
struct SMultipleConnectionParams
{
    // One server connection: attributes of its "vuz:ClientParameters" element.
    struct SClientParams
    {
        SClientParams();
        void Reset();
        bool SyncXML(CEasyXMLNode& element, bool bSave);

        bool m_bEnabled;
        bool m_bSecure;
        ETransportLayerProtocol m_etlpTransportProtocol;
        std::wstring m_wsName;
        std::wstring m_wsServerAddress;
        std::wstring m_wsNetworkInterface;
        std::wstring m_wsUserName;
        std::wstring m_wsPassword;
    };

    SMultipleConnectionParams();
    void Reset();
    bool SyncXML(CEasyXMLNode& parent, bool bSave);

    // Index of the first entry with exactly these server address, user name, password, secure
    // flag and protocol; -1 when none.
    int FindSingleConnectionMatch(const std::wstring& serverAddress, const std::wstring& userName,
                                  const std::wstring& password, bool secure, ETransportLayerProtocol protocol) const;
    // Merges one single-server connection into the list: an entry of the same server and user
    // is updated; otherwise a disabled entry is appended, named after the server (or the
    // entries' common name) with the user name in parentheses where users differ.
    void IntegrateSingleConnectionParameters(const std::wstring& serverAddress, const std::wstring& userName,
                                             const std::wstring& password, bool secure,
                                             ETransportLayerProtocol protocol);

    bool m_bEnableLocalServer;
    bool m_bShareDevicesAmongServers;
    std::vector<SClientParams> m_vClientParams;
};

// The social network broadcast settings ("vuz:SocialNetwork1").
struct SSocialNetwork1ConnectionParams
{
    SSocialNetwork1ConnectionParams();
    void Reset();
    // A disabled record writes only "vuz:Enable"; reading stops after a false "vuz:Enable".
    bool SyncXML(CEasyXMLNode& parent, bool bSave);

    bool m_bEnabled;
    bool m_bRecordChannel;
    ETransportLayerProtocol m_etlpTransportProtocol;
    std::wstring m_wsServerAddress;
    std::wstring m_wsChannelIdentifier;
    std::wstring m_wsName;
    std::wstring m_wsDescription;
    std::wstring m_wsCategory;
    std::wstring m_wsLocation;
    std::wstring m_wsGroupID;
};

struct SApplicationConnectionParams
{
    // One mobile operator's access point, by IMSI prefix (country and network code). A null
    // text counts as empty.
    struct SInternetConnectionParameters
    {
        const char* m_szIMSIPrefix;
        const char* m_szOperatorName;
        const char* m_szAccessPointName;
        const char* m_szUserName;
        const char* m_szPassword;
    };

    SApplicationConnectionParams();
    void Reset();

    // Binds the record under its root element "vuz:ConnectionParameters".
    bool SyncXML(CEasyXMLNode& root, bool bSave);
    // Appends "vuz:ConnectionParameters" to parent and writes the record into it.
    void ToXML(CEasyXMLNode& parent);
    void FromXML(CEasyXMLNode& root);

    // Fills the access point from the first operator row whose prefix begins the IMSI: access
    // point, user name, password, the dial string "*99***1#" and PPP authentication "Any";
    // operatorName gets the row's operator (UTF-8). Without a match (or without an IMSI) the
    // access point becomes "internet", user name and password are emptied, and false returns.
    bool FromIMSI(const char* imsi, std::string& operatorName);

    // With a connection to one server (and its address set): the index of that connection in
    // the multiple-connections list, else -1.
    int FindSingleConnectionIndexInMultipleConnectionParameters() const;
    // With a connection to one server (and its address set): merges it into the list.
    void AcceptSingleInMultipleConnectionParameters();

    EConnectionType m_ectConnectionType;
    std::wstring m_wsServerAddress;
    std::wstring m_wsEntryName;
    std::wstring m_wsNetworkConnectionsProvider;
    std::wstring m_wsAccessPointName;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;
    std::wstring m_wsModemDialString;
    std::wstring m_wsReferenceServerAddress;
    std::wstring m_wsWiFiNetworkName;
    std::wstring m_wsWiFiPassPhrase;
    std::wstring m_wsModemCommand;
    std::wstring m_wsConnSMSPhoneNum;
    bool m_bConnectPeers;
    bool m_bEnableIdleLimit;
    bool m_bEnableHardwareReset;
    bool m_bEnableReferenceConnection;
    bool m_bEnableWiFi;
    bool m_bSecure;
    bool m_bEnableVPN;
    bool m_bEnableRoaming;
    bool m_bModemDiagnostics;
    int m_iReferencePortNumber;
    int m_iMaxIdleTime;
    int m_iSleepManagementActionMinutes;
    int m_iCellRadTechPref;
    int m_iCellRatPref;
    EPPPAuthenticationType m_epppatPPPAuthenticationType;
    ETransportLayerProtocol m_etlpTransportProtocol;
    EModemConfigurationMethod m_emcmModemConfigMethod;
    EModemInterfaceType m_emitModemInterfaceType;
    EAccessPointRole m_eaprAccessPointRole;
    ENetworkInterfaceUtilizationPolicy m_eniupInterfaceUtilizationPolicy;
    SLocalNetworkConfig m_lncLocalNetwork;
    SLocalNetworkConfig m_lncWiFiLocalNetwork;
    SSIMConfig m_scSIM;
    EMOSMSServiceType m_emosmsstOutputServiceType;
    SMultipleConnectionParams m_mcpMultipleConnections;
    SSocialNetwork1ConnectionParams m_sn1SocialNetwork1;

    // The operator rows, in lookup order (built from the mobile broadband provider list).
    static const SInternetConnectionParameters s_gcpInternetConnectionParameters[];
    static const int s_iNumInternetConnectionParameters;
};

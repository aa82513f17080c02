/*
 * Holds an application's connection settings as nested records and moves them to and from XML.
 * Each record has one SyncXML for both directions, chosen by bSave, so writing and reading share
 * the same names and layout. The outermost record binds its own fields and passes its nodes on to
 * the nested records. Constructors go through Reset, and reading starts from whatever the members
 * hold at that time. The remaining code fills in mobile access data from an IMSI prefix table and
 * carries the single server connection over into the list of multiple connections.
 */
#include "DeviceModel/ApplicationConnectionParams.h"

#include <cstring>

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

// A written list replaces the stored one when the document is merged into another.
void MarkListReplacesStored(CEasyXMLNode& container, bool bSave)
{
    // The marker is set only on writing, since a read must not alter the document. Its name is in
    // the empty namespace, apart from the product's own names.
    if (bSave && container.IsValid())
        container.SetAttributeValue(L"__merge_options", L"", L"erase_children");
}

std::wstring RowText(const char* text)
{
    // A null table text gives an empty string, so a row may leave out a user name or password.
    std::wstring wide;
    if (text)
        mu::ConvertString(text, static_cast<int>(std::strlen(text)), wide);
    return wide;
}
} // namespace

// ---- SIPForwardingRule ----

SIPForwardingRule::SIPForwardingRule()
{
    Reset();
}

void SIPForwardingRule::Reset()
{
    // Port 0 and ETLP_ANY are what a rule keeps when a document read after this supplies neither.
    m_wsAddress.clear();
    m_iPortNumber = 0;
    m_etlpProtocol = ETLP_ANY;
}

// Expects the rule's own element, not its parent. False means only that the node is invalid; an
// attribute that is absent does not change the result.
bool SIPForwardingRule::SyncXML(CEasyXMLNode& element, bool bSave)
{
    if (!element.IsValid())
        return false;
    SyncAttribute(element, L"vuz:Address", bSave, m_wsAddress);
    SyncAttribute(element, L"vuz:PortNumber", bSave, m_iPortNumber);
    // The protocol is stored as its name in the table. On reading, a name without a row leaves the
    // member unchanged; on writing, a value without a row is skipped.
    SyncXMLAttributeEnum(element, L"vuz:Protocol", NS, g_TransportLayerProtocolEnums, bSave, m_etlpProtocol);
    return true;
}

// ---- SStaticNetworkConfig ----

SStaticNetworkConfig::SStaticNetworkConfig()
{
    Reset();
}

void SStaticNetworkConfig::Reset()
{
    m_wsHostAddress.clear();
    m_wsSubnetMask.clear();
    m_wsBroadcastAddress.clear();
    m_wsSubnetAddress.clear();
    m_wsGatewayAddress.clear();
    m_wsNameserverAddress.clear();
    m_wsNameserverAddress2.clear();
}

// Binds its children directly in the element it is given and makes no wrapper. That lets
// SLocalNetworkConfig place these addresses beside its own settings in one element.
bool SStaticNetworkConfig::SyncXML(CEasyXMLNode& element, bool bSave)
{
    if (!element.IsValid())
        return false;
    SyncChildValue(element, L"vuz:HostAddress", bSave, m_wsHostAddress);
    SyncChildValue(element, L"vuz:SubnetMask", bSave, m_wsSubnetMask);
    SyncChildValue(element, L"vuz:BroadcastAddress", bSave, m_wsBroadcastAddress);
    SyncChildValue(element, L"vuz:SubnetAddress", bSave, m_wsSubnetAddress);
    SyncChildValue(element, L"vuz:GatewayAddress", bSave, m_wsGatewayAddress);
    SyncChildValue(element, L"vuz:NameserverAddress", bSave, m_wsNameserverAddress);
    SyncChildValue(element, L"vuz:NameserverAddress2", bSave, m_wsNameserverAddress2);
    return true;
}

// ---- SLocalNetworkConfig ----

SLocalNetworkConfig::SLocalNetworkConfig()
{
    Reset();
}

void SLocalNetworkConfig::Reset()
{
    m_enacmAddressConfigMethod = ENACM_UNDEFINED;
    m_sncStaticConfig.Reset();
    m_bEnableDHCPServer = false;
    m_bEnableNATRouter = false;
    m_bEnableVPN = false;
    m_vForwardingRules.clear();
    m_vStaticNetworkConfigurations.clear();
}

// Takes the parent and looks up its own child there, adding it when writing. Two of these records
// can therefore share a document under different parents, as the root and the "vuz:WiFi" element
// do. When the child is not available it returns false and no member has changed.
bool SLocalNetworkConfig::SyncXML(CEasyXMLNode& parent, bool bSave)
{
    CEasyXMLNode element = parent.SyncChild(L"vuz:LocalNetworkParameters", NS, bSave);
    if (!element.IsValid())
        return false;
    SyncXMLChildEnum(element, L"vuz:AddressConfigMethod", NS, g_NetworkAddressConfigMethodEnumeration, bSave,
                     m_enacmAddressConfigMethod);
    // Passes the same element on, so the static addresses become direct children of
    // "vuz:LocalNetworkParameters". They are separate from the entries of the list
    // "vuz:StaticNetworkConfigurations" below.
    m_sncStaticConfig.SyncXML(element, bSave);
    SyncChildValue(element, L"vuz:EnableDHCPServer", bSave, m_bEnableDHCPServer);
    SyncChildValue(element, L"vuz:EnableNATRouter", bSave, m_bEnableNATRouter);
    CEasyXMLNode vpn = element.SyncChild(L"vuz:VPNParams", NS, bSave);
    SyncAttribute(vpn, L"vuz:Enable", bSave, m_bEnableVPN);

    CEasyXMLNode rules = element.SyncChild(L"vuz:ForwardingRules", NS, bSave);
    // The marker belongs on the container, before the items are bound. An empty list still writes
    // its marked container, so a merge clears the stored rules instead of keeping them.
    MarkListReplacesStored(rules, bSave);
    SyncVector(L"vuz:ForwardingRule", NS, rules, bSave, m_vForwardingRules);

    CEasyXMLNode statics = element.SyncChild(L"vuz:StaticNetworkConfigurations", NS, bSave);
    MarkListReplacesStored(statics, bSave);
    SyncVector(L"vuz:StaticNetworkConfiguration", NS, statics, bSave, m_vStaticNetworkConfigurations);
    return true;
}

// ---- SSIMConfig ----

SSIMConfig::SSIMConfig()
{
    Reset();
}

void SSIMConfig::Reset()
{
    m_wsPIN.clear();
    m_wsPIN2.clear();
    m_wsPHPIN.clear();
    m_wsPUK.clear();
    m_wsPUK2.clear();
    m_wsPHPUK.clear();
}

// Takes the parent, like SLocalNetworkConfig, and keeps all six codes as attributes of one child.
// They are text members, so leading zeros survive: "0012" does not become 12.
bool SSIMConfig::SyncXML(CEasyXMLNode& parent, bool bSave)
{
    CEasyXMLNode element = parent.SyncChild(L"vuz:SimParameters", NS, bSave);
    if (!element.IsValid())
        return false;
    SyncAttribute(element, L"vuz:PIN", bSave, m_wsPIN);
    SyncAttribute(element, L"vuz:PIN2", bSave, m_wsPIN2);
    SyncAttribute(element, L"vuz:PHPIN", bSave, m_wsPHPIN);
    SyncAttribute(element, L"vuz:PUK", bSave, m_wsPUK);
    SyncAttribute(element, L"vuz:PUK2", bSave, m_wsPUK2);
    SyncAttribute(element, L"vuz:PHPUK", bSave, m_wsPHPUK);
    return true;
}

// ---- SMultipleConnectionParams ----

SMultipleConnectionParams::SClientParams::SClientParams()
{
    Reset();
}

void SMultipleConnectionParams::SClientParams::Reset()
{
    m_bEnabled = false;
    m_bSecure = false;
    m_etlpTransportProtocol = ETLP_ANY;
    m_wsName.clear();
    m_wsServerAddress.clear();
    m_wsNetworkInterface.clear();
    m_wsUserName.clear();
    m_wsPassword.clear();
}

// Works on the entry's own element, since the list in the enclosing record supplies one for each
// entry. The enclosing SyncXML takes a parent instead, so the two must not be handed the same kind
// of node.
bool SMultipleConnectionParams::SClientParams::SyncXML(CEasyXMLNode& element, bool bSave)
{
    if (!element.IsValid())
        return false;
    SyncAttribute(element, L"vuz:Enable", bSave, m_bEnabled);
    SyncAttribute(element, L"vuz:Secure", bSave, m_bSecure);
    SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
    SyncAttribute(element, L"vuz:ServerAddress", bSave, m_wsServerAddress);
    SyncAttribute(element, L"vuz:NetworkInterface", bSave, m_wsNetworkInterface);
    SyncAttribute(element, L"vuz:UserName", bSave, m_wsUserName);
    SyncAttribute(element, L"vuz:Password", bSave, m_wsPassword);
    SyncXMLAttributeEnum(element, L"vuz:TransportProtocol", NS, g_TransportLayerProtocolEnums, bSave,
                         m_etlpTransportProtocol);
    return true;
}

SMultipleConnectionParams::SMultipleConnectionParams()
{
    Reset();
}

void SMultipleConnectionParams::Reset()
{
    m_bEnableLocalServer = false;
    m_bShareDevicesAmongServers = false;
    m_vClientParams.clear();
}

// Looks up its own child under the parent. The two switches are attributes of that child, while
// the connections sit one level deeper in a container that carries the merge marker.
bool SMultipleConnectionParams::SyncXML(CEasyXMLNode& parent, bool bSave)
{
    CEasyXMLNode element = parent.SyncChild(L"vuz:MultipleConnectionParameters", NS, bSave);
    if (!element.IsValid())
        return false;
    SyncAttribute(element, L"vuz:EnableLocalServer", bSave, m_bEnableLocalServer);
    SyncAttribute(element, L"vuz:ShareDevicesAmongServers", bSave, m_bShareDevicesAmongServers);
    CEasyXMLNode list = element.SyncChild(L"vuz:ServerConnections", NS, bSave);
    MarkListReplacesStored(list, bSave);
    SyncVector(L"vuz:ClientParameters", NS, list, bSave, m_vClientParams);
    return true;
}

// Returns the index of the first entry that equals all five values exactly, case included, or -1.
// The entry's name, network interface and enabled state play no part, so a disabled entry is found
// too.
int SMultipleConnectionParams::FindSingleConnectionMatch(const std::wstring& serverAddress,
                                                         const std::wstring& userName, const std::wstring& password,
                                                         bool secure, ETransportLayerProtocol protocol) const
{
    for (size_t i = 0; i < m_vClientParams.size(); ++i)
    {
        const SClientParams& entry = m_vClientParams[i];
        if (entry.m_wsServerAddress == serverAddress && entry.m_wsUserName == userName &&
            entry.m_wsPassword == password && entry.m_bSecure == secure && entry.m_etlpTransportProtocol == protocol)
            return static_cast<int>(i);
    }
    return -1;
}

// Updates the entry with the same server and user, or appends a new one. Names are kept distinct
// by a user tag: with "Office" stored for user anna, adding bob renames it to "Office (anna)" and
// appends "Office (bob)". Adding carl then strips " (anna)" to get "Office" back and appends
// "Office (carl)". A server not yet in the list gets its address as the name, without a tag.
void SMultipleConnectionParams::IntegrateSingleConnectionParameters(const std::wstring& serverAddress,
                                                                    const std::wstring& userName,
                                                                    const std::wstring& password, bool secure,
                                                                    ETransportLayerProtocol protocol)
{
    CFunctionSwitch fs("MCP::ISCP");
    std::wstring baseName = serverAddress;
    std::wstring userSuffix;
    for (SClientParams& entry : m_vClientParams)
    {
        if (entry.m_wsServerAddress != serverAddress)
            continue;
        // Server and user together identify an entry. Only protocol, security and password are
        // taken over; the name, network interface and enabled state stay as the user has them.
        if (entry.m_wsUserName == userName)
        {
            entry.m_etlpTransportProtocol = protocol;
            entry.m_bSecure = secure;
            entry.m_wsPassword = password;
            return;
        }
        // The suffix is built only once another user of the same server turns up, so it stays
        // empty for the first entry of a server. An empty user name never gets one.
        if (!userName.empty() && userSuffix.empty())
            userSuffix = L" (" + userName + L")";
        // An entry without a user has no tag to strip or add, so its whole name serves as the
        // base.
        if (entry.m_wsUserName.empty())
        {
            baseName = entry.m_wsName;
            continue;
        }
        std::wstring tag = L" (" + entry.m_wsUserName + L")";
        const std::wstring& name = entry.m_wsName;
        // The strict size test comes first: it keeps the subtraction from wrapping below zero and
        // the base name from becoming empty. For "Office (anna)" the name has 13 characters and
        // the tag 7, so the compare starts at 6 and the first 6 characters remain.
        if (tag.size() < name.size() && name.compare(name.size() - tag.size(), tag.size(), tag) == 0)
        {
            baseName = name.substr(0, name.size() - tag.size());
        }
        else
        {
            // The base must be copied before the tag is added, because name refers to the entry's
            // own string and changes with it.
            baseName = name;
            entry.m_wsName += tag;
        }
    }
    // Appended after the loop, since growing the vector inside it could invalidate the loop's
    // iterators. The network interface is not assigned and stays empty from Reset.
    SClientParams added;
    added.m_wsName = baseName + userSuffix;
    // A new entry starts disabled, so taking over the single connection does not by itself switch
    // on another one.
    added.m_bEnabled = false;
    added.m_bSecure = secure;
    added.m_etlpTransportProtocol = protocol;
    added.m_wsServerAddress = serverAddress;
    added.m_wsUserName = userName;
    added.m_wsPassword = password;
    m_vClientParams.push_back(added);
}

// ---- SSocialNetwork1ConnectionParams ----

SSocialNetwork1ConnectionParams::SSocialNetwork1ConnectionParams()
{
    Reset();
}

void SSocialNetwork1ConnectionParams::Reset()
{
    m_bEnabled = false;
    m_bRecordChannel = false;
    m_etlpTransportProtocol = ETLP_ANY;
    m_wsServerAddress.clear();
    m_wsChannelIdentifier.clear();
    m_wsName.clear();
    m_wsDescription.clear();
    m_wsCategory.clear();
    m_wsLocation.clear();
    m_wsGroupID.clear();
}

// Takes the parent and returns true for a disabled record as well; false means only that the child
// is not available.
bool SSocialNetwork1ConnectionParams::SyncXML(CEasyXMLNode& parent, bool bSave)
{
    CEasyXMLNode element = parent.SyncChild(L"vuz:SocialNetwork1", NS, bSave);
    if (!element.IsValid())
        return false;
    SyncAttribute(element, L"vuz:Enable", bSave, m_bEnabled);
    // When disabled, a write leaves just the "vuz:Enable" attribute, and a read leaves the
    // remaining members at their former values. The test must follow the binding above, because on
    // reading that is what sets the flag.
    if (!m_bEnabled)
        return true;
    SyncAttribute(element, L"vuz:RecordChannel", bSave, m_bRecordChannel);
    SyncXMLAttributeEnum(element, L"vuz:TransportProtocol", NS, g_TransportLayerProtocolEnums, bSave,
                         m_etlpTransportProtocol);
    SyncAttribute(element, L"vuz:ServerAddress", bSave, m_wsServerAddress);
    SyncAttribute(element, L"vuz:ChannelIdentifier", bSave, m_wsChannelIdentifier);
    SyncAttribute(element, L"vuz:Name", bSave, m_wsName);
    SyncChildValue(element, L"vuz:Description", bSave, m_wsDescription);
    SyncAttribute(element, L"vuz:Category", bSave, m_wsCategory);
    SyncAttribute(element, L"vuz:Location", bSave, m_wsLocation);
    SyncAttribute(element, L"vuz:GroupID", bSave, m_wsGroupID);
    return true;
}

// ---- SApplicationConnectionParams ----

SApplicationConnectionParams::SApplicationConnectionParams()
{
    Reset();
}

// Restores every group, including the nested records. Not all defaults are off or zero: the idle
// limit is enabled with a value of 30, and roaming is allowed.
void SApplicationConnectionParams::Reset()
{
    m_ectConnectionType = ECT_NO_CONNECTION;
    m_wsServerAddress.clear();
    m_wsEntryName.clear();
    m_wsNetworkConnectionsProvider.clear();
    m_wsAccessPointName.clear();
    m_wsUserName.clear();
    m_wsPassword.clear();
    m_wsModemDialString.clear();
    m_wsReferenceServerAddress.clear();
    m_wsWiFiNetworkName.clear();
    m_wsWiFiPassPhrase.clear();
    m_wsModemCommand.clear();
    m_wsConnSMSPhoneNum.clear();
    m_bConnectPeers = false;
    m_bEnableIdleLimit = true;
    m_bEnableHardwareReset = false;
    m_bEnableReferenceConnection = false;
    m_bEnableWiFi = false;
    m_bSecure = false;
    m_bEnableVPN = false;
    m_bEnableRoaming = true;
    m_bModemDiagnostics = false;
    m_iReferencePortNumber = 0;
    m_iMaxIdleTime = 30;
    m_iSleepManagementActionMinutes = 0;
    m_iCellRadTechPref = 0;
    m_iCellRatPref = 0;
    m_epppatPPPAuthenticationType = PPPAT_NONE;
    m_etlpTransportProtocol = ETLP_ANY;
    m_emcmModemConfigMethod = EMCM_MANUAL;
    m_emitModemInterfaceType = EMIT_DEFAULT;
    m_eaprAccessPointRole = EAPR_CLIENT;
    m_eniupInterfaceUtilizationPolicy = ENIUP_PRIORITIZE;
    m_lncLocalNetwork.Reset();
    m_lncWiFiLocalNetwork.Reset();
    m_scSIM.Reset();
    m_emosmsstOutputServiceType = EMOSMSST_CS;
    m_mcpMultipleConnections.Reset();
    m_sn1SocialNetwork1.Reset();
}

// Binds the whole record to the "vuz:ConnectionParameters" element itself. Sections that are
// absent on reading are passed over and do not make the result false, so true does not mean that
// the document was complete.
bool SApplicationConnectionParams::SyncXML(CEasyXMLNode& root, bool bSave)
{
    CFunctionSwitch fs("ACP::SyncXML");
    if (!root.IsValid())
        return false;
    SyncXMLChildEnum(root, L"vuz:ConnectionType", NS, g_ConnectionTypesEnumeration, bSave, m_ectConnectionType);
    SyncChildValue(root, L"vuz:ServerAddress", bSave, m_wsServerAddress);
    SyncChildValue(root, L"vuz:ConnectPeers", bSave, m_bConnectPeers);
    SyncXMLChildEnum(root, L"vuz:TransportProtocol", NS, g_TransportLayerProtocolEnums, bSave,
                     m_etlpTransportProtocol);

    // On reading, a missing group element skips its whole block, so those members keep what they
    // held. The groups below follow the same pattern.
    CEasyXMLNode idle = root.SyncChild(L"vuz:MaxIdleTime", NS, bSave);
    if (idle.IsValid())
    {
        SyncAttribute(idle, L"vuz:Enable", bSave, m_bEnableIdleLimit);
        // Binds the number to the "vuz:MaxIdleTime" element itself, which also carries the enable
        // attribute and the sleep action child.
        SSyncValue()(idle, bSave, m_iMaxIdleTime);
        CEasyXMLNode sleep = idle.SyncChild(L"vuz:SleepManagementAction", NS, bSave);
        SyncAttribute(sleep, L"vuz:Minutes", bSave, m_iSleepManagementActionMinutes);
    }

    CEasyXMLNode ras = root.SyncChild(L"vuz:RemoteAccessConnection", NS, bSave);
    if (ras.IsValid())
    {
        SyncChildValue(ras, L"vuz:EntryName", bSave, m_wsEntryName);
        SyncChildValue(ras, L"vuz:AccessPointName", bSave, m_wsAccessPointName);
        SyncChildValue(ras, L"vuz:UserName", bSave, m_wsUserName);
        SyncChildValue(ras, L"vuz:Password", bSave, m_wsPassword);
        SyncChildValue(ras, L"vuz:ModemDialString", bSave, m_wsModemDialString);
        SyncChildValue(ras, L"vuz:ModemCommand", bSave, m_wsModemCommand);
        SyncChildValue(ras, L"vuz:ConnSMSPhoneNum", bSave, m_wsConnSMSPhoneNum);
        SyncXMLChildEnum(ras, L"vuz:PPPAuthenticationType", NS, g_PPPAuthTypeEnumerations, bSave,
                         m_epppatPPPAuthenticationType);
        SyncXMLChildEnum(ras, L"vuz:ModemConfigMethod", NS, g_ModemConfigMethodEnumeration, bSave,
                         m_emcmModemConfigMethod);
        // This group mixes children and attributes. Moving a field from one form to the other
        // changes both directions at once, so documents stored earlier would no longer supply it.
        SyncXMLAttributeEnum(ras, L"vuz:ModemInterfaceType", NS, g_ModemInterfaceTypeEnums, bSave,
                             m_emitModemInterfaceType);
        SyncAttribute(ras, L"vuz:CellRadTechPref", bSave, m_iCellRadTechPref);
        SyncAttribute(ras, L"vuz:CellRatPref", bSave, m_iCellRatPref);
        SyncAttribute(ras, L"vuz:ModemDiagnostics", bSave, m_bModemDiagnostics);
        CEasyXMLNode roaming = ras.SyncChild(L"vuz:Roaming", NS, bSave);
        SyncAttribute(roaming, L"vuz:Enable", bSave, m_bEnableRoaming);
    }

    SyncChildValue(root, L"vuz:EnableHardwareReset", bSave, m_bEnableHardwareReset);
    SyncChildValue(root, L"vuz:NetworkConnectionsProvider", bSave, m_wsNetworkConnectionsProvider);
    SyncChildValue(root, L"vuz:Secure", bSave, m_bSecure);

    CEasyXMLNode reference = root.SyncChild(L"vuz:ReferenceConnection", NS, bSave);
    if (reference.IsValid())
    {
        // The server address below has the same element name as the main one under the root; only
        // the enclosing "vuz:ReferenceConnection" tells them apart.
        SyncAttribute(reference, L"vuz:Enable", bSave, m_bEnableReferenceConnection);
        SyncChildValue(reference, L"vuz:ServerAddress", bSave, m_wsReferenceServerAddress);
        SyncChildValue(reference, L"vuz:PortNumber", bSave, m_iReferencePortNumber);
    }

    // Both records get the root as their parent and find their own child in it. Their results are
    // ignored because these sections may be absent.
    m_lncLocalNetwork.SyncXML(root, bSave);
    m_scSIM.SyncXML(root, bSave);

    CEasyXMLNode wifi = root.SyncChild(L"vuz:WiFi", NS, bSave);
    if (wifi.IsValid())
    {
        SyncAttribute(wifi, L"vuz:Enable", bSave, m_bEnableWiFi);
        SyncXMLAttributeEnum(wifi, L"vuz:AccessPointRole", NS, g_AccessPointRoles, bSave, m_eaprAccessPointRole);
        SyncChildValue(wifi, L"vuz:ServiceSetIdentifier", bSave, m_wsWiFiNetworkName);
        SyncChildValue(wifi, L"vuz:EncryptionPassPhrase", bSave, m_wsWiFiPassPhrase);
        // Passing the Wi-Fi element as the parent keeps this network apart from m_lncLocalNetwork,
        // which uses the same child name under the root.
        m_lncWiFiLocalNetwork.SyncXML(wifi, bSave);
    }

    CEasyXMLNode sms = root.SyncChild(L"vuz:SMS", NS, bSave);
    SyncXMLAttributeEnum(sms, L"vuz:OutputServiceType", NS, g_MOSMSServiceTypeEnums, bSave,
                         m_emosmsstOutputServiceType);

    m_mcpMultipleConnections.SyncXML(root, bSave);
    m_sn1SocialNetwork1.SyncXML(root, bSave);

    // This switch is independent of the "vuz:VPNParams" inside each "vuz:LocalNetworkParameters",
    // which belongs to that local network's own record.
    CEasyXMLNode vpn = root.SyncChild(L"vuz:VPNParams", NS, bSave);
    SyncAttribute(vpn, L"vuz:Enable", bSave, m_bEnableVPN);

    SyncXMLChildEnum(root, L"vuz:InterfaceUtilizationPolicy", NS, g_NetworkInterfaceUtilizationPolicies, bSave,
                     m_eniupInterfaceUtilizationPolicy);
    return true;
}

// Appends a new element on each call without looking for an existing one, so two calls on the same
// parent give two sets of parameters.
void SApplicationConnectionParams::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode root = parent.AppendChild(L"vuz:ConnectionParameters", NS);
    SyncXML(root, true);
}

// Unlike ToXML, this takes the "vuz:ConnectionParameters" element itself rather than its parent.
// There is no Reset first, so a reused record keeps old values that the document does not replace;
// call Reset beforehand for a clean read.
void SApplicationConnectionParams::FromXML(CEasyXMLNode& root)
{
    SyncXML(root, false);
}

// Fills in the access point and credentials from the first table row whose prefix starts the IMSI,
// and returns whether one was found.
bool SApplicationConnectionParams::FromIMSI(const char* imsi, std::string& operatorName)
{
    CFunctionSwitch fs("ACP::FromIMSI");
    if (imsi)
    {
        // The first match wins, so a longer prefix must stand before a shorter one that it begins
        // with: for "001017", a row "001" placed ahead of "00101" would be chosen.
        for (int i = 0; i < s_iNumInternetConnectionParameters; ++i)
        {
            const SInternetConnectionParameters& row = s_gcpInternetConnectionParameters[i];
            // A null prefix counts as empty, and comparing zero characters succeeds, so such a row
            // matches any IMSI and hides the rows after it.
            const char* prefix = row.m_szIMSIPrefix ? row.m_szIMSIPrefix : "";
            if (std::strncmp(imsi, prefix, std::strlen(prefix)) != 0)
                continue;
            m_wsAccessPointName = RowText(row.m_szAccessPointName);
            m_wsUserName = RowText(row.m_szUserName);
            m_wsPassword = RowText(row.m_szPassword);
            // The dial string and authentication type are the same for every row; the table
            // supplies only the access point, the credentials and the operator name.
            m_wsModemDialString = L"*99***1#";
            m_epppatPPPAuthenticationType = PPPAT_ANY;
            operatorName = row.m_szOperatorName ? row.m_szOperatorName : "";
            return true;
        }
    }
    // Reached for a null IMSI or one without a matching row. A generic access point without
    // credentials is set, while operatorName, the dial string and the authentication type stay as
    // they were.
    m_wsAccessPointName = L"internet";
    m_wsUserName.clear();
    m_wsPassword.clear();
    return false;
}

// Gives the list index of the entry equal to the single connection, or -1 when there is none or
// this record is not set to connect to a named server.
int SApplicationConnectionParams::FindSingleConnectionIndexInMultipleConnectionParameters() const
{
    if (m_ectConnectionType != ECT_CONNECTION_TO_SERVER || m_wsServerAddress.empty())
        return -1;
    return m_mcpMultipleConnections.FindSingleConnectionMatch(m_wsServerAddress, m_wsUserName, m_wsPassword,
                                                              m_bSecure, m_etlpTransportProtocol);
}

// Applies the same conditions as the search above and otherwise does nothing. Once it has taken
// the connection over, that search finds the entry, because all five compared values were just
// stored in it.
void SApplicationConnectionParams::AcceptSingleInMultipleConnectionParameters()
{
    if (m_ectConnectionType != ECT_CONNECTION_TO_SERVER || m_wsServerAddress.empty())
        return;
    m_mcpMultipleConnections.IntegrateSingleConnectionParameters(m_wsServerAddress, m_wsUserName, m_wsPassword,
                                                                  m_bSecure, m_etlpTransportProtocol);
}

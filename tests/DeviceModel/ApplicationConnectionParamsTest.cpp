/*
 * Checks that SApplicationConnectionParams keeps its values when written to XML, read back and
 * merged, and that secrets can be blanked out of the written text. The XML tests share helpers:
 * Filled builds a record, Written turns it into text through ToXML, and ReadInto parses such a
 * text and hands its element to FromXML. The merge test works on live documents instead, because
 * MergeWith takes nodes. The rest covers the operator table, the lookup by IMSI, and how a single
 * server connection is found in or added to the list of multiple connections.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/ApplicationConnectionParams.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
typedef SApplicationConnectionParams SACP;

std::string Text(const CEasyXML& document)
{
    std::string text;
    document.GetXML(text);
    return text;
}

// The record written under a fresh "vuz:Message" root.
std::string Written(SACP& params)
{
    // The root node is part of this local document, so the text has to be taken out before the
    // function returns.
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    params.ToXML(root);
    return Text(document);
}

// Reads the "vuz:ConnectionParameters" element of a text written by Written into params.
void ReadInto(const std::string& text, SACP& params)
{
    // A failed assertion below leaves only this function, not the calling test. params then still
    // holds what the caller put in it, and the caller's own checks run on that unchanged record.
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(root.IsValid()) << text;
    CEasyXMLNode element = root.GetChildByName(L"vuz:ConnectionParameters");
    ASSERT_TRUE(element.IsValid()) << text;
    params.FromXML(element);
}

// Plain, case-sensitive substring search. An expected piece of XML has to repeat the written text
// exactly, down to the quotes, the attribute order and the absence of white space between
// elements.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

SIPForwardingRule Rule(const wchar_t* address, int port, ETransportLayerProtocol protocol)
{
    SIPForwardingRule rule;
    rule.m_wsAddress = address;
    rule.m_iPortNumber = port;
    rule.m_etlpProtocol = protocol;
    return rule;
}

SStaticNetworkConfig Static(const wchar_t* host)
{
    SStaticNetworkConfig config;
    config.m_wsHostAddress = host;
    config.m_wsSubnetMask = L"255.255.255.0";
    config.m_wsBroadcastAddress = L"10.0.0.255";
    config.m_wsSubnetAddress = L"10.0.0.0";
    config.m_wsGatewayAddress = L"10.0.0.1";
    config.m_wsNameserverAddress = L"10.0.0.2";
    config.m_wsNameserverAddress2 = L"10.0.0.3";
    return config;
}

// A record with every member away from its default.
SACP Filled()
{
    // The round trip depends on these values: a member left at its default would look right after
    // reading even if it had never been written. A member added to the record needs a value here
    // too.
    SACP p;
    p.m_ectConnectionType = ECT_MULTIPLE_CONNECTIONS;
    p.m_wsServerAddress = L"server.example";
    p.m_wsEntryName = L"entry";
    p.m_wsNetworkConnectionsProvider = L"provider";
    p.m_wsAccessPointName = L"apn";
    p.m_wsUserName = L"ppp-user";
    p.m_wsPassword = L"ppp-secret";
    p.m_wsModemDialString = L"*99#";
    p.m_wsReferenceServerAddress = L"reference.example";
    p.m_wsWiFiNetworkName = L"ssid";
    p.m_wsWiFiPassPhrase = L"wifi-secret";
    p.m_wsModemCommand = L"AT+X";
    p.m_wsConnSMSPhoneNum = L"+15550100";
    p.m_bConnectPeers = true;
    // The idle limit and roaming are on in a default record, so false is the value that would
    // reveal a lost flag.
    p.m_bEnableIdleLimit = false;
    p.m_bEnableHardwareReset = true;
    p.m_bEnableReferenceConnection = true;
    p.m_bEnableWiFi = true;
    p.m_bSecure = true;
    p.m_bEnableVPN = true;
    p.m_bEnableRoaming = false;
    p.m_bModemDiagnostics = true;
    p.m_iReferencePortNumber = 4321;
    p.m_iMaxIdleTime = 45;
    p.m_iSleepManagementActionMinutes = 7;
    p.m_iCellRadTechPref = 2;
    p.m_iCellRatPref = 3;
    p.m_epppatPPPAuthenticationType = PPPAT_CHAP;
    p.m_etlpTransportProtocol = ETLP_UDP;
    p.m_emcmModemConfigMethod = EMCM_AUTOMATIC;
    p.m_emitModemInterfaceType = EMIT_QMI;
    p.m_eaprAccessPointRole = EAPR_HOST;
    p.m_eniupInterfaceUtilizationPolicy = ENIUP_ALL_TOGETHER;
    p.m_lncLocalNetwork.m_enacmAddressConfigMethod = ENACM_MANUAL;
    p.m_lncLocalNetwork.m_sncStaticConfig = Static(L"10.0.0.5");
    p.m_lncLocalNetwork.m_bEnableDHCPServer = true;
    p.m_lncLocalNetwork.m_bEnableNATRouter = true;
    p.m_lncLocalNetwork.m_bEnableVPN = true;
    // Two rules with different ports and protocols let the round trip check the order of the list
    // as well as its length.
    p.m_lncLocalNetwork.m_vForwardingRules = {Rule(L"10.0.0.9", 80, ETLP_TCP), Rule(L"10.0.0.8", 53, ETLP_UDP)};
    p.m_lncLocalNetwork.m_vStaticNetworkConfigurations = {Static(L"10.0.0.6")};
    p.m_lncWiFiLocalNetwork.m_enacmAddressConfigMethod = ENACM_DHCP;
    // One rule here against two in the other local network: if the two networks were mixed up, the
    // list sizes would show it.
    p.m_lncWiFiLocalNetwork.m_vForwardingRules = {Rule(L"192.168.1.2", 8080, ETLP_ANY)};
    // Each of the six codes is a run of one digit that occurs nowhere else in the record, because
    // the blanking test searches the whole text for it.
    p.m_scSIM.m_wsPIN = L"1111";
    p.m_scSIM.m_wsPIN2 = L"2222";
    p.m_scSIM.m_wsPHPIN = L"3333";
    p.m_scSIM.m_wsPUK = L"44444444";
    p.m_scSIM.m_wsPUK2 = L"55555555";
    p.m_scSIM.m_wsPHPUK = L"66666666";
    p.m_emosmsstOutputServiceType = EMOSMSST_GPRS_PREF;
    p.m_mcpMultipleConnections.m_bEnableLocalServer = true;
    p.m_mcpMultipleConnections.m_bShareDevicesAmongServers = true;
    SMultipleConnectionParams::SClientParams client;
    client.m_bEnabled = true;
    client.m_bSecure = true;
    client.m_etlpTransportProtocol = ETLP_TCP;
    client.m_wsName = L"main";
    client.m_wsServerAddress = L"a.example";
    client.m_wsNetworkInterface = L"eth0";
    client.m_wsUserName = L"client-user";
    client.m_wsPassword = L"client-secret";
    p.m_mcpMultipleConnections.m_vClientParams = {client};
    p.m_sn1SocialNetwork1.m_bEnabled = true;
    p.m_sn1SocialNetwork1.m_bRecordChannel = true;
    p.m_sn1SocialNetwork1.m_etlpTransportProtocol = ETLP_TCP;
    p.m_sn1SocialNetwork1.m_wsServerAddress = L"rtmp.example";
    p.m_sn1SocialNetwork1.m_wsChannelIdentifier = L"chan";
    p.m_sn1SocialNetwork1.m_wsName = L"show";
    // The angle brackets have to be escaped on writing and restored on reading, or the text would
    // not parse back to the same description.
    p.m_sn1SocialNetwork1.m_wsDescription = L"a <live> show";
    p.m_sn1SocialNetwork1.m_wsCategory = L"news";
    p.m_sn1SocialNetwork1.m_wsLocation = L"here";
    p.m_sn1SocialNetwork1.m_wsGroupID = L"g1";
    return p;
}
} // namespace

TEST(ApplicationConnectionParamsTest, DefaultRecordWritesItsDefaults)
{
    SACP params;
    std::string text = Written(params);
    // The piece ending in 30 spans a child element and its parent's own text: the idle time is
    // written after SleepManagementAction, so their order matters. The last piece shows that an
    // empty password is written as an empty element and not left out.
    const char* expected[] = {
        "<vuz:ConnectionType>No Connection</vuz:ConnectionType>",
        "<vuz:MaxIdleTime vuz:Enable=\"True\">",
        "<vuz:SleepManagementAction vuz:Minutes=\"0\"/>30</vuz:MaxIdleTime>",
        "<vuz:Roaming vuz:Enable=\"True\"/>",
        "<vuz:ModemConfigMethod>Manual</vuz:ModemConfigMethod>",
        "vuz:AccessPointRole=\"Client\"",
        "<vuz:SMS vuz:OutputServiceType=\"Circuit Switched\"/>",
        "<vuz:InterfaceUtilizationPolicy>Prioritize</vuz:InterfaceUtilizationPolicy>",
        "<vuz:SocialNetwork1 vuz:Enable=\"False\"/>",
        "<vuz:PPPAuthenticationType>None</vuz:PPPAuthenticationType>",
        "<vuz:Password/>",
    };
    for (const char* part : expected)
        EXPECT_TRUE(Contains(text, part)) << part << "\n" << text;
    // One local network under the root and one under the WiFi, each with its method.
    size_t first = text.find("<vuz:AddressConfigMethod>Undefined</vuz:AddressConfigMethod>");
    // Without a first hit, first + 1 would wrap around to 0 and the second search would start at
    // the beginning of the text.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("<vuz:AddressConfigMethod>Undefined</vuz:AddressConfigMethod>", first + 1),
              std::string::npos);
    // The WiFi element has to precede the SMS element. If it were missing, find would give npos,
    // the largest value, and the comparison would fail; the presence of the SMS element was
    // checked in the loop above.
    EXPECT_LT(text.find("<vuz:WiFi"), text.find("<vuz:SMS"));
}

TEST(ApplicationConnectionParamsTest, FullRecordRoundTrips)
{
    SACP written = Filled();
    std::string text = Written(written);
    SACP read;
    ReadInto(text, read);
    // Writing the record again compares all written members at once. It cannot notice a member
    // that ToXML leaves out, since both texts would lack it, so the checks below compare chosen
    // members with the literals set in Filled.
    EXPECT_EQ(Written(read), text);

    EXPECT_EQ(read.m_ectConnectionType, ECT_MULTIPLE_CONNECTIONS);
    EXPECT_EQ(read.m_iMaxIdleTime, 45);
    EXPECT_FALSE(read.m_bEnableIdleLimit);
    EXPECT_EQ(read.m_iSleepManagementActionMinutes, 7);
    EXPECT_EQ(read.m_emitModemInterfaceType, EMIT_QMI);
    EXPECT_FALSE(read.m_bEnableRoaming);
    EXPECT_EQ(read.m_wsWiFiPassPhrase, L"wifi-secret");
    EXPECT_EQ(read.m_scSIM.m_wsPHPUK, L"66666666");
    // A fatal check, because the next lines index into the list.
    ASSERT_EQ(read.m_lncLocalNetwork.m_vForwardingRules.size(), 2u);
    EXPECT_EQ(read.m_lncLocalNetwork.m_vForwardingRules[1].m_iPortNumber, 53);
    EXPECT_EQ(read.m_lncLocalNetwork.m_vForwardingRules[1].m_etlpProtocol, ETLP_UDP);
    EXPECT_EQ(read.m_lncLocalNetwork.m_sncStaticConfig.m_wsNameserverAddress2, L"10.0.0.3");
    ASSERT_EQ(read.m_lncWiFiLocalNetwork.m_vForwardingRules.size(), 1u);
    EXPECT_EQ(read.m_lncWiFiLocalNetwork.m_enacmAddressConfigMethod, ENACM_DHCP);
    ASSERT_EQ(read.m_mcpMultipleConnections.m_vClientParams.size(), 1u);
    EXPECT_EQ(read.m_mcpMultipleConnections.m_vClientParams[0].m_wsPassword, L"client-secret");
    EXPECT_EQ(read.m_sn1SocialNetwork1.m_wsDescription, L"a <live> show");
    EXPECT_TRUE(read.m_sn1SocialNetwork1.m_bRecordChannel);
}

TEST(ApplicationConnectionParamsTest, MissingElementsKeepValuesAndListsAreRebuilt)
{
    // Starting from a filled record makes a kept value distinguishable from one reset to its
    // default.
    SACP params = Filled();
    // Only a local network without lists, and a disabled social network with other attributes.
    std::string text = "<vuz:Message xmlns:vuz=\"" +
                       std::string(g_wszProductNamespaceURI, g_wszProductNamespaceURI +
                                                                 std::wcslen(g_wszProductNamespaceURI)) +
                       "\"><vuz:ConnectionParameters><vuz:LocalNetworkParameters/>"
                       "<vuz:SocialNetwork1 vuz:Enable=\"False\" vuz:Name=\"other\"/>"
                       "</vuz:ConnectionParameters></vuz:Message>";
    ReadInto(text, params);
    // Present containers' lists are emptied; everything else keeps its value.
    EXPECT_TRUE(params.m_lncLocalNetwork.m_vForwardingRules.empty());
    EXPECT_TRUE(params.m_lncLocalNetwork.m_vStaticNetworkConfigurations.empty());
    // The local network element is present but says nothing about the address method, so the
    // method stays although the lists beside it are emptied.
    EXPECT_EQ(params.m_lncLocalNetwork.m_enacmAddressConfigMethod, ENACM_MANUAL);
    // No element for the WiFi network or the server connections is in the text, so their lists are
    // not touched and keep one entry each.
    EXPECT_EQ(params.m_lncWiFiLocalNetwork.m_vForwardingRules.size(), 1u);
    EXPECT_EQ(params.m_mcpMultipleConnections.m_vClientParams.size(), 1u);
    EXPECT_EQ(params.m_scSIM.m_wsPIN, L"1111");
    EXPECT_EQ(params.m_ectConnectionType, ECT_MULTIPLE_CONNECTIONS);
    EXPECT_FALSE(params.m_sn1SocialNetwork1.m_bEnabled);
    // The element carries the name "other", yet the stored "show" stays: with Enable set to False
    // the flag is taken over and the name is not.
    EXPECT_EQ(params.m_sn1SocialNetwork1.m_wsName, L"show");
}

TEST(ApplicationConnectionParamsTest, WrittenListsReplaceStoredListsOnMerge)
{
    SACP stored = Filled();
    CEasyXML storedDocument;
    CEasyXMLNode storedRoot = storedDocument.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    stored.ToXML(storedRoot);

    SACP incoming = Filled();
    incoming.m_lncLocalNetwork.m_vForwardingRules = {Rule(L"10.9.9.9", 22, ETLP_TCP)};
    // An emptied list must still reach the text. Its element is written without children but with
    // the merge option, which is what lets the merge delete the stored client; leaving the element
    // out would keep that client.
    incoming.m_mcpMultipleConnections.m_vClientParams.clear();
    CEasyXML incomingDocument;
    CEasyXMLNode incomingRoot = incomingDocument.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    incoming.ToXML(incomingRoot);
    std::string incomingText = Text(incomingDocument);
    EXPECT_TRUE(Contains(incomingText, "<vuz:ForwardingRules __merge_options=\"erase_children\">"))
        << incomingText;
    EXPECT_TRUE(Contains(incomingText, "<vuz:StaticNetworkConfigurations __merge_options=\"erase_children\">"));
    EXPECT_TRUE(Contains(incomingText, "<vuz:ServerConnections __merge_options=\"erase_children\"/>"));

    // The incoming tree is merged into the stored one, so the stored root is the one to read
    // afterwards.
    ASSERT_TRUE(storedRoot.MergeWith(incomingRoot));
    SACP merged;
    CEasyXMLNode element = storedRoot.GetChildByName(L"vuz:ConnectionParameters");
    merged.FromXML(element);
    // The stored record had rules for ports 80 and 53. Exactly one rule, for port 22, shows that
    // the list was replaced and not extended or merged entry by entry.
    ASSERT_EQ(merged.m_lncLocalNetwork.m_vForwardingRules.size(), 1u);
    EXPECT_EQ(merged.m_lncLocalNetwork.m_vForwardingRules[0].m_iPortNumber, 22);
    EXPECT_TRUE(merged.m_mcpMultipleConnections.m_vClientParams.empty());
    // The option is an instruction to the merge and not data. Both documents were written with it,
    // and none of it may remain in the stored one.
    EXPECT_FALSE(Contains(Text(storedDocument), "__merge_options"));
}

TEST(ApplicationConnectionParamsTest, SecretsAreBlankedBeforeLogging)
{
    SACP params = Filled();
    std::string text = Written(params);
    // The text is changed in place. The list below names the passwords and SIM codes from Filled;
    // a new secret member belongs in both places.
    mu::BlankXMLSecrets(text);
    const char* secrets[] = {"ppp-secret", "wifi-secret", "client-secret", "1111",     "2222",
                             "3333",       "44444444",    "55555555",      "66666666"};
    for (const char* secret : secrets)
        EXPECT_FALSE(Contains(text, secret)) << secret << "\n" << text;
    // User names and server addresses have to stay readable in the log, so blanking everything
    // would fail here.
    EXPECT_TRUE(Contains(text, "ppp-user"));
    EXPECT_TRUE(Contains(text, "server.example"));
}

TEST(ApplicationConnectionParamsTest, OperatorTableFollowsItsRules)
{
    const int count = SACP::s_iNumInternetConnectionParameters;
    // Fatal, because entry 0 is read next.
    ASSERT_GT(count, 900);
    EXPECT_STREQ(SACP::s_gcpInternetConnectionParameters[0].m_szIMSIPrefix, "28967");
    EXPECT_STREQ(SACP::s_gcpInternetConnectionParameters[0].m_szOperatorName, "Aquafon");
    for (int i = 0; i < count; ++i)
    {
        const char* prefix = SACP::s_gcpInternetConnectionParameters[i].m_szIMSIPrefix;
        ASSERT_NE(prefix, nullptr);
        size_t length = std::strlen(prefix);
        EXPECT_TRUE(length >= 5 && length <= 7) << prefix;
        // strspn counts the leading digits, which equals the length only if there is nothing but
        // digits: "28967" gives 5 and 5.
        EXPECT_EQ(std::strspn(prefix, "0123456789"), length) << prefix;
    }
}

TEST(ApplicationConnectionParamsTest, OperatorLookupByIMSI)
{
    struct Case
    {
        const char* imsi;
        bool found;
        const char* operatorName;
        const wchar_t* accessPoint;
    } cases[] = {
        {"289670000000001", true, "Aquafon", L"internet"},
        {"340200123456789", true, "Digicel", L""},
        {"405031234567890", true, "Reliance", L"rcomwap"},
        {"212010000000000", true, "Vala", L"vala900-int"},
        {"999990000000000", false, "unchanged", L"internet"},
        {"2896", false, "unchanged", L"internet"},
        {"", false, "unchanged", L"internet"},
    };
    for (const Case& c : cases)
    {
        // A fresh record per case, filled with old credentials, so that leftovers from a former
        // operator would show. User name and password are cleared on a hit and on a miss, while
        // the dial string and the PPP authentication type change on a hit alone.
        SACP params;
        params.m_wsUserName = L"old-user";
        params.m_wsPassword = L"old-password";
        params.m_wsModemDialString = L"old-dial";
        std::string operatorName = "unchanged";
        // A hit may carry an empty access point, as the Digicel case does, so the result and not
        // the access point tells whether an operator was found. "2896" misses because it is
        // shorter than the prefix "28967". The operator name is left alone on a miss.
        EXPECT_EQ(params.FromIMSI(c.imsi, operatorName), c.found) << c.imsi;
        EXPECT_EQ(operatorName, c.operatorName) << c.imsi;
        EXPECT_EQ(params.m_wsAccessPointName, c.accessPoint) << c.imsi;
        EXPECT_EQ(params.m_wsUserName, L"") << c.imsi;
        EXPECT_EQ(params.m_wsPassword, L"") << c.imsi;
        EXPECT_EQ(params.m_wsModemDialString, c.found ? L"*99***1#" : L"old-dial") << c.imsi;
        EXPECT_EQ(params.m_epppatPPPAuthenticationType, c.found ? PPPAT_ANY : PPPAT_NONE) << c.imsi;
    }
    SACP params;
    std::string operatorName = "unchanged";
    // Null is accepted and counts as a miss, with the same access point as an empty IMSI.
    EXPECT_FALSE(params.FromIMSI(nullptr, operatorName));
    EXPECT_EQ(params.m_wsAccessPointName, L"internet");
}

TEST(ApplicationConnectionParamsTest, IntegratingConnectionsNamesThemByUser)
{
    SMultipleConnectionParams list;
    SMultipleConnectionParams::SClientParams first;
    first.m_wsName = L"srv";
    first.m_wsServerAddress = L"host";
    first.m_wsUserName = L"a";
    first.m_bEnabled = true;
    list.m_vClientParams.push_back(first);

    // A second user on a known host gets an entry of its own. To keep the two apart, the existing
    // "srv" is renamed to "srv (a)" and the new one becomes "srv (b)". The new entry starts
    // disabled.
    list.IntegrateSingleConnectionParameters(L"host", L"b", L"pb", true, ETLP_TCP);
    ASSERT_EQ(list.m_vClientParams.size(), 2u);
    EXPECT_EQ(list.m_vClientParams[0].m_wsName, L"srv (a)");
    EXPECT_EQ(list.m_vClientParams[1].m_wsName, L"srv (b)");
    EXPECT_FALSE(list.m_vClientParams[1].m_bEnabled);
    EXPECT_TRUE(list.m_vClientParams[1].m_bSecure);
    EXPECT_EQ(list.m_vClientParams[1].m_wsPassword, L"pb");
    EXPECT_EQ(list.FindSingleConnectionMatch(L"host", L"b", L"pb", true, ETLP_TCP), 1);
    // Same address, user and password, but a different secure flag: that is enough to make it no
    // match.
    EXPECT_EQ(list.FindSingleConnectionMatch(L"host", L"b", L"pb", false, ETLP_TCP), -1);

    // Host and user are already listed, so the entry is updated in place with the new password and
    // protocol. Its name must not collect a second suffix such as "srv (a) (a)".
    list.IntegrateSingleConnectionParameters(L"host", L"a", L"pa", true, ETLP_UDP);
    ASSERT_EQ(list.m_vClientParams.size(), 2u);
    EXPECT_EQ(list.m_vClientParams[0].m_wsName, L"srv (a)");
    EXPECT_EQ(list.m_vClientParams[0].m_wsPassword, L"pa");
    EXPECT_EQ(list.m_vClientParams[0].m_etlpTransportProtocol, ETLP_UDP);

    // An unknown host has no name to borrow, so the address becomes the name, without a user
    // suffix.
    list.IntegrateSingleConnectionParameters(L"other", L"", L"", false, ETLP_ANY);
    ASSERT_EQ(list.m_vClientParams.size(), 3u);
    EXPECT_EQ(list.m_vClientParams[2].m_wsName, L"other");

    SMultipleConnectionParams single;
    single.m_vClientParams.push_back(first);
    // With an empty user there is nothing to put in brackets: the new entry keeps the bare "srv",
    // and the old one still gets its suffix.
    single.IntegrateSingleConnectionParameters(L"host", L"", L"", false, ETLP_ANY);
    ASSERT_EQ(single.m_vClientParams.size(), 2u);
    EXPECT_EQ(single.m_vClientParams[0].m_wsName, L"srv (a)");
    EXPECT_EQ(single.m_vClientParams[1].m_wsName, L"srv");
}

TEST(ApplicationConnectionParamsTest, SingleConnectionIndexNeedsAConnectionToOneServer)
{
    SACP params;
    params.m_wsServerAddress = L"host";
    params.m_wsUserName = L"u";
    params.m_wsPassword = L"p";
    // The list now holds an entry equal to the record's own connection. The -1 answers that follow
    // therefore come from the connection type or the empty address, not from a missing entry.
    params.m_mcpMultipleConnections.IntegrateSingleConnectionParameters(L"host", L"u", L"p", false, ETLP_ANY);

    EXPECT_EQ(params.FindSingleConnectionIndexInMultipleConnectionParameters(), -1); // no connection
    params.m_ectConnectionType = ECT_MULTIPLE_CONNECTIONS;
    EXPECT_EQ(params.FindSingleConnectionIndexInMultipleConnectionParameters(), -1);
    params.m_ectConnectionType = ECT_CONNECTION_TO_SERVER;
    EXPECT_EQ(params.FindSingleConnectionIndexInMultipleConnectionParameters(), 0);
    params.m_wsServerAddress.clear();
    EXPECT_EQ(params.FindSingleConnectionIndexInMultipleConnectionParameters(), -1);
    // With an empty server address there is nothing to accept, so the list stays at one entry.
    params.AcceptSingleInMultipleConnectionParameters();
    EXPECT_EQ(params.m_mcpMultipleConnections.m_vClientParams.size(), 1u);

    params.m_wsServerAddress = L"second";
    // The user is the same but the address is new, so an entry is appended, and the search finds
    // it at index 1.
    params.AcceptSingleInMultipleConnectionParameters();
    EXPECT_EQ(params.m_mcpMultipleConnections.m_vClientParams.size(), 2u);
    EXPECT_EQ(params.FindSingleConnectionIndexInMultipleConnectionParameters(), 1);
}

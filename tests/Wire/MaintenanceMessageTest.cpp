/*
 * Pins the wire form of the maintenance record, whose type decides which of its many members are
 * written and read. Filled gives a record with its members set away from their defaults,
 * MessageText turns a record into envelope text, and ReadMessage parses such text, checks the
 * dispatched type and fills a record from the element. Where two texts are compared, a member
 * shows up only if the chosen type writes it, so some tests set the type just before comparing.
 * Further tests cover list reading, the binary attachment behind the text, the sort order of
 * addresses and Reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "Data/SyncXML.h"
#include "Runtime/MemBlockPtr.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
typedef SMaintenanceMessage SMM;

// Converts the wide constant to narrow characters one by one, which works for a URI of plain ASCII
// characters.
const std::string URI(g_wszProductNamespaceURI, g_wszProductNamespaceURI + std::wcslen(g_wszProductNamespaceURI));

// Takes the record by value, so temporaries and records that a test still needs can both be
// passed.
std::string MessageText(SMM message)
{
    std::string text;
    mu::CreateXMLMessageString(message, text);
    return text;
}

// Gives hand-written records the shape ReadMessage looks for: the record element as a child of a
// vuz:Message root that declares the prefix.
std::string Envelope(const std::string& record)
{
    return "<vuz:Message xmlns:vuz=\"" + URI + "\">" + record + "</vuz:Message>";
}

// The second argument is the state before reading. Tests pass a filled record there to see which
// members a read replaces and which it leaves alone. The checks are EXPECT and not ASSERT because
// gtest allows its fatal assertions only in functions returning void.
SMM ReadMessage(const std::string& text, SMM message = SMM())
{
    CEasyXML document;
    CEasyXMLNode root;
    EXPECT_TRUE(mu::ParseXMLMessage(document, text.data(), static_cast<int>(text.size()), nullptr, root)) << text;
    CEasyXMLNode element = root.GetChildByName(L"vuz:MaintenanceMessage");
    EXPECT_TRUE(element.IsValid()) << text;
    // The dispatch lookup and the record must agree on the element, so both are given the same
    // node.
    EXPECT_EQ(mu::GetDispatchedXMLMessageType(element), XMT_MAINTENANCE_MESSAGE);
    message.FromXML(element);
    return message;
}

// The names of the children of the message element, in order.
std::vector<std::wstring> ChildNames(const std::string& text)
{
    std::vector<std::wstring> names;
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    CEasyXMLNode element = root.GetChildByName(L"vuz:MaintenanceMessage");
    std::wstring name;
    for (CEasyXMLNode child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        child.GetName(name);
        // Drops the four characters of "vuz:", so "vuz:Error" becomes "Error" and the tables can
        // list bare names.
        names.push_back(name.substr(4));
    }
    return names;
}

SMM::SNetworkAppAddressParams Address(const wchar_t* address, int port)
{
    SMM::SNetworkAppAddressParams entry;
    entry.m_wsAddress = address;
    entry.m_iPort = port;
    return entry;
}

// A message with every member away from its default.
SMM Filled(SMM::EMessageType type)
{
    SMM m;
    m.m_emtType = type;
    m.m_wsApplicationName = L"Device Program";
    m.m_wsProductName = L"Product";
    m.m_wsVersion = L"6.5";
    m.m_wsTime = L"2024-01-02 03:04:05";
    m.m_wsDirectory = L"Updates";
    m.m_wsFileName = L"file.ldr";
    m.m_wsAddress = L"server.example:12654";
    m.m_wsError = L"failed";
    m.m_wsName = L"camera";
    // The record's own numbers differ from one another, so a reader that stores an element in the
    // wrong member changes the rewritten text. If Offset 500 and Size 1000 were swapped on
    // reading, they would be written back the other way round.
    m.m_iDeviceID = 17;
    m.m_iPortNumber = 12655;
    m.m_iConnectionToken = 99;
    m.m_iSize = 1000;
    m.m_iOffset = 500;
    m.m_iReceiveToken = 7;
    m.m_iVersionNumber = 650;
    m.m_iIndex = 3;
    m.m_iResult = -2;
    m.m_iDisconnectionTime = 90;
    m.m_etlpTransportProtocol = ETLP_UDP;
    m.m_edalDeviceAccessLevel = EDAL_LEVEL_ACTIVE;
    m.m_ezelaptApplicationType = EZELAPPT_DEVICE_APPLICATION;
    m.m_ehwswptPlatform = EHWSWPT_ARM_ANDROID;
    m.m_eftcFileTransferCategory = EFTC_DOWNLOADS;
    // One entry gives the Media Recording Status type a list with content. Its ID 4 and its manual
    // flag are checked by member in AddressesAndFeaturesLists.
    SMediaRecorderStatus::SRecordingProperties recording;
    recording.m_iRecordingID = 4;
    recording.m_iDeviceID = 17;
    recording.m_iVideoChannel = 0;
    recording.m_bManual = true;
    m.m_mrsMediaRecorderStatus.m_vRecordings.push_back(recording);
    m.m_bEnable = true;
    m.m_bCanUpgradeSoftware = true;
    m.m_bUsesLocalAddresses = true;
    m.m_bSplitMessagePackets = true;
    m.m_bHasRecordableStorage = true;
    m.m_bHasDownloadsFolder = true;
    // The size is set without a data pointer, which is enough where only the message text is
    // produced.
    m.m_iExtraDataSize = 12;
    m.m_vNetworkAppAddresses = {Address(L"10.0.0.1", 1), Address(L"10.0.0.2", 2)};
    m.m_vDeviceFeatures = {EDF_WATCH_VIDEO, EDF_PLAYBACK};
    return m;
}
} // namespace

// A record whose type was not set writes no element at all, so a sender has to set m_emtType
// before writing.
TEST(MaintenanceMessageTest, DefaultMessageWritesNothing)
{
    std::string text = MessageText(SMM());
    EXPECT_EQ(text.find("MaintenanceMessage"), std::string::npos) << text;
    EXPECT_EQ(text.find("vuz:Type"), std::string::npos) << text;
    SMM message;
    EXPECT_EQ(message.GetXMLMessageType(), 7);
    void** data = nullptr;
    EXPECT_EQ(message.GetExtraBinaryData(&data), 0);
    // The caller gets the address of the record's own pointer member, even when the size is 0.
    EXPECT_EQ(data, &message.m_pExtraData);
}

// For each type, checks the name in the Type attribute, the exact child elements in their order,
// and that reading the text and writing it again gives the same text. Set Device Access Level, for
// example, must write DeviceID and then DeviceAccessLevel, and none of the other members that
// Filled has set.
TEST(MaintenanceMessageTest, EachTypeCarriesItsElementsInOrder)
{
    struct Case
    {
        SMM::EMessageType type;
        const char* name;
        // Names without the prefix, as ChildNames returns them. An empty list means the type
        // travels as its Type attribute alone.
        std::vector<std::wstring> elements;
    } cases[] = {
        {SMM::MMT_TEST_MESSAGE, "Test Message", {}},
        {SMM::MMT_TEST_MESSAGE_RECEIVED, "Test Message Received", {}},
        {SMM::MMT_SET_UDP_PORT_NUMBER, "Set UDP Port Number", {L"PortNumber"}},
        {SMM::MMT_READY, "Ready", {L"HasRecordableStorage", L"HasDownloadsFolder"}},
        {SMM::MMT_NODE_ATTRIBUTES,
         "Node Attributes",
         {L"ApplicationName", L"ProductName", L"Version", L"TransportProtocol", L"Time", L"ApplicationType",
          L"Platform", L"VersionNumber", L"CanUpgradeSoftware", L"UsesLocalAddresses", L"SplitMessagePackets",
          L"DisconnectionTime"}},
        {SMM::MMT_SET_CONNECTION_TOKEN, "Set Connection Token", {L"ConnectionToken"}},
        {SMM::MMT_ALIVE, "Alive", {}},
        {SMM::MMT_UPGRADE_SOFTWARE, "Upgrade Software", {L"DataSize"}},
        {SMM::MMT_SEND_FEATURES, "Send Features", {}},
        {SMM::MMT_SOFTWARE_UPGRADE_AVAILABLE, "Software Upgrade Available", {L"Directory", L"FileName", L"Size"}},
        {SMM::MMT_REQUEST_FILE_CONTENT,
         "Request File Content",
         {L"Directory", L"FileName", L"Offset", L"Size", L"ReceiveToken", L"FileTransferCategory"}},
        {SMM::MMT_FILE_REQUEST_ERROR, "File Request Error", {L"Directory", L"FileName", L"ReceiveToken"}},
        {SMM::MMT_SET_DEVICE_ACCESS_LEVEL, "Set Device Access Level", {L"DeviceID", L"DeviceAccessLevel"}},
        {SMM::MMT_CHANGE_SERVER_ADDRESS, "Change Server Address", {L"Address"}},
        {SMM::MMT_DISCONNECT, "Disconnect", {}},
        {SMM::MMT_NODE_LOCAL_ADDRESSES, "Node Local Addresses", {L"NetworkAppAddresses"}},
        {SMM::MMT_START_NEW_CONNECTIONS, "Start New Connections", {L"NetworkAppAddresses", L"Index"}},
        {SMM::MMT_ENABLE_MEDIA_MESSAGES, "Enable Media Messages", {L"Enable"}},
        {SMM::MMT_DEVICE_ALLOWED_FEATURES, "Device Allowed Features", {L"DeviceID", L"DeviceFeatures"}},
        {SMM::MMT_BINARY_PACKET, "Binary Packet", {L"DataSize"}},
        {SMM::MMT_MEDIA_RECORDING_STATUS, "Media Recording Status", {L"Recordings"}},
        {SMM::MMT_PUBLISH_FILE,
         "Publish File",
         {L"ReceiveToken", L"Address", L"FileName", L"DataSize", L"DeviceID"}},
        {SMM::MMT_FILE_PUBLISHED, "File Published", {L"ReceiveToken", L"Address", L"Result"}},
        {SMM::MMT_ERROR, "Error", {L"Error"}},
        {SMM::MMT_FIND_DEVICES, "Find Devices", {L"Name"}},
        {SMM::MMT_DEVICE_USER, "Device User", {L"DeviceID", L"Name"}},
        {SMM::MMT_DEVICE_IMAGE_ADDRESS, "Device Image Address", {L"DeviceID", L"Address"}},
    };
    // Guards against a lost row; a row added for a new message type has to raise this number too.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), 27u);
    for (const Case& c : cases)
    {
        SMM written = Filled(c.type);
        std::string text = MessageText(written);
        // The closing quote is part of the search, so "Test Message Received" cannot pass for
        // "Test Message".
        EXPECT_NE(text.find(std::string("vuz:Type=\"") + c.name + "\""), std::string::npos) << text;
        EXPECT_EQ(ChildNames(text), c.elements) << c.name;
        // What travels comes back; the rest stays at the reader's defaults.
        SMM read = ReadMessage(text);
        EXPECT_EQ(read.m_emtType, c.type);
        // An element that the reader skipped would come back as a default, and since Filled stays
        // away from the defaults, the second text would differ.
        EXPECT_EQ(MessageText(read), text) << c.name;
    }
}

// With just the type set, the text shows which defaults travel: 60 for the disconnection time, Any
// for the protocol and False for the three flags.
TEST(MaintenanceMessageTest, NodeAttributesOfADefaultMessage)
{
    SMM message;
    message.m_emtType = SMM::MMT_NODE_ATTRIBUTES;
    std::string text = MessageText(message);
    EXPECT_NE(text.find("<vuz:DisconnectionTime>60</vuz:DisconnectionTime>"), std::string::npos) << text;
    EXPECT_NE(text.find("<vuz:TransportProtocol>Any</vuz:TransportProtocol>"), std::string::npos);
    EXPECT_NE(text.find("<vuz:CanUpgradeSoftware>False</vuz:CanUpgradeSoftware>"), std::string::npos);
    EXPECT_NE(text.find("<vuz:UsesLocalAddresses>False</vuz:UsesLocalAddresses>"), std::string::npos);
    EXPECT_NE(text.find("<vuz:SplitMessagePackets>False</vuz:SplitMessagePackets>"), std::string::npos);
    // The undefined application type has no name in its table, so its element is left out, whereas
    // the transport protocol has a name for its default and is written.
    EXPECT_EQ(text.find("vuz:ApplicationType"), std::string::npos);
}

// The record knows Name, DeviceID and DataSize under other types, but Alive has no elements, so
// their presence must not matter to the reader.
TEST(MaintenanceMessageTest, ReadingTakesOnlyTheElementsOfTheType)
{
    SMM before = Filled(SMM::MMT_ERROR);
    SMM read = ReadMessage(Envelope("<vuz:MaintenanceMessage vuz:Type=\"Alive\"><vuz:Name>other</vuz:Name>"
                                    "<vuz:DeviceID>5</vuz:DeviceID><vuz:DataSize>9</vuz:DataSize>"
                                    "</vuz:MaintenanceMessage>"),
                           before);
    EXPECT_EQ(read.m_emtType, SMM::MMT_ALIVE);
    // Alive writes no elements, so the type is set back to Error before comparing; the texts then
    // show the error string that the record held before the read.
    read.m_emtType = before.m_emtType;
    EXPECT_EQ(MessageText(read), MessageText(before));

    // An unknown type name leaves the type, whose elements are then read.
    SMM error = ReadMessage(Envelope("<vuz:MaintenanceMessage vuz:Type=\"Reboot\"><vuz:Error>e2</vuz:Error>"
                                     "</vuz:MaintenanceMessage>"),
                            before);
    // The record came in as Error, and the unknown name "Reboot" must neither change that nor stop
    // the read.
    EXPECT_EQ(error.m_emtType, SMM::MMT_ERROR);
    EXPECT_EQ(error.m_wsError, L"e2");
}

TEST(MaintenanceMessageTest, AddressesAndFeaturesLists)
{
    SMM read = ReadMessage(Envelope("<vuz:MaintenanceMessage vuz:Type=\"Start New Connections\">"
                                    "<vuz:NetworkAppAddresses>"
                                    "<vuz:NetworkAppAddress vuz:Address=\"b\" vuz:PortNumber=\"2\"/>"
                                    "<vuz:Other/>"
                                    "<vuz:NetworkAppAddress vuz:Address=\"a\"/>"
                                    "</vuz:NetworkAppAddresses><vuz:Index>4</vuz:Index>"
                                    "</vuz:MaintenanceMessage>"),
                           Filled(SMM::MMT_START_NEW_CONNECTIONS));
    // Reading replaces the list: the record starts with the two addresses from Filled and ends
    // with the two from the text, not four. The foreign element between them makes no entry, and
    // the text order, b before a, is kept without sorting.
    ASSERT_EQ(read.m_vNetworkAppAddresses.size(), 2u);
    EXPECT_EQ(read.m_vNetworkAppAddresses[0].m_wsAddress, L"b");
    EXPECT_EQ(read.m_vNetworkAppAddresses[0].m_iPort, 2);
    EXPECT_EQ(read.m_vNetworkAppAddresses[1].m_wsAddress, L"a");
    // A missing PortNumber gives the 0 of a new entry, not the 2 read for the entry before it.
    EXPECT_EQ(read.m_vNetworkAppAddresses[1].m_iPort, 0);
    EXPECT_EQ(read.m_iIndex, 4);

    // An unknown feature still makes an entry: the undefined feature, which no command needs.
    SMM features = ReadMessage(Envelope("<vuz:MaintenanceMessage vuz:Type=\"Device Allowed Features\">"
                                        "<vuz:DeviceID>3</vuz:DeviceID><vuz:DeviceFeatures>"
                                        "<vuz:DeviceFeature vuz:Name=\"Playback\"/>"
                                        "<vuz:DeviceFeature vuz:Name=\"Fly\"/>"
                                        "</vuz:DeviceFeatures></vuz:MaintenanceMessage>"));
    // Unlike the foreign element among the addresses, an entry with an unknown feature name keeps
    // its place in the list.
    ASSERT_EQ(features.m_vDeviceFeatures.size(), 2u);
    EXPECT_EQ(features.m_vDeviceFeatures[0], EDF_PLAYBACK);
    EXPECT_EQ(features.m_vDeviceFeatures[1], EDF_UNDEFINED);

    // An absent list empties the record's list.
    SMM emptied = ReadMessage(Envelope("<vuz:MaintenanceMessage vuz:Type=\"Node Local Addresses\"/>"),
                              Filled(SMM::MMT_NODE_LOCAL_ADDRESSES));
    EXPECT_TRUE(emptied.m_vNetworkAppAddresses.empty());

    // Checked by member, because comparing two texts cannot show that a value landed in the right
    // member.
    SMM recordings = ReadMessage(MessageText(Filled(SMM::MMT_MEDIA_RECORDING_STATUS)));
    ASSERT_EQ(recordings.m_mrsMediaRecorderStatus.m_vRecordings.size(), 1u);
    EXPECT_EQ(recordings.m_mrsMediaRecorderStatus.m_vRecordings[0].m_iRecordingID, 4);
    EXPECT_TRUE(recordings.m_mrsMediaRecorderStatus.m_vRecordings[0].m_bManual);
}

TEST(MaintenanceMessageTest, BinaryPacketAnnouncesItsAttachment)
{
    SMM read = ReadMessage(Envelope("<vuz:MaintenanceMessage vuz:Type=\"Binary Packet\">"
                                    "<vuz:DataSize>45</vuz:DataSize></vuz:MaintenanceMessage>"));
    void** data = nullptr;
    // The size comes from the DataSize element, so it is known before the bytes themselves have
    // been supplied.
    EXPECT_EQ(read.GetExtraBinaryData(&data), 45);
    ASSERT_EQ(data, &read.m_pExtraData);

    unsigned char bytes[45];
    // The largest value is 44 * 3 = 132, which fits a byte, so the 45 bytes all differ and a
    // shifted or repeated copy is noticed.
    for (int i = 0; i < 45; ++i)
        bytes[i] = static_cast<unsigned char>(i * 3);
    SMM sent;
    sent.m_emtType = SMM::MMT_BINARY_PACKET;
    // The record holds a bare pointer to this local array, so the array must stay alive until
    // PrepareXMLMessage has returned.
    sent.m_pExtraData = bytes;
    sent.m_iExtraDataSize = 45;
    std::string text;
    // text and block are kept until the end of the test, since out is a bare pointer and keeps
    // nothing alive itself.
    CMemBlockPtr block;
    const char* out = nullptr;
    int length = 0;
    ASSERT_TRUE(mu::PrepareXMLMessage(sent, text, block, &out, &length, nullptr));
    // The packet is the text, one zero byte and then the attachment. For a text of n bytes the
    // zero is at out[n], the data starts at out[n + 1] and the length is n + 46.
    ASSERT_EQ(length, static_cast<int>(text.size()) + 1 + 45);
    EXPECT_EQ(out[text.size()], '\0');
    EXPECT_TRUE(std::equal(bytes, bytes + 45, reinterpret_cast<const unsigned char*>(out) + text.size() + 1));
}

// The address text decides first and the port breaks ties. The text is compared as characters, not
// as numbers or host names.
TEST(MaintenanceMessageTest, AddressOrder)
{
    typedef SMM::SNetworkAppAddressParams P;
    // The first address is a prefix of the second and therefore smaller, although its port, 9000,
    // is larger than 1.
    EXPECT_TRUE(Address(L"10.0.0.1", 9000) < Address(L"10.0.0.10", 1));
    EXPECT_FALSE(Address(L"10.0.0.10", 1) < Address(L"10.0.0.1", 9000));
    EXPECT_TRUE(Address(L"a", 1) < Address(L"a", 2));
    // An entry is not less than its equal, which std::sort requires of the ordering.
    EXPECT_FALSE(Address(L"a", 2) < Address(L"a", 2));
    // Case matters: 'A' comes before 'a' in character order, so the ports 5 and 1 are not
    // consulted.
    EXPECT_TRUE(Address(L"A", 5) < Address(L"a", 1));
    std::vector<P> list = {Address(L"b", 1), Address(L"ab", 3), Address(L"a", 7), Address(L"a", 2)};
    std::sort(list.begin(), list.end());
    // The sorted order is a:2, a:7, ab:3, b:1.
    EXPECT_EQ(list[0].m_iPort, 2);
    EXPECT_EQ(list[1].m_iPort, 7);
    EXPECT_EQ(list[2].m_wsAddress, L"ab");
    EXPECT_EQ(list[3].m_wsAddress, L"b");
}

TEST(MaintenanceMessageTest, ResetRestoresDefaults)
{
    SMM message = Filled(SMM::MMT_PUBLISH_FILE);
    message.Reset();
    SMM fresh;
    // Without a type both records would write no element and compare equal whatever Reset had
    // done. Node Attributes is chosen because it writes many plain members.
    fresh.m_emtType = message.m_emtType = SMM::MMT_NODE_ATTRIBUTES;
    EXPECT_EQ(MessageText(message), MessageText(fresh));
    EXPECT_EQ(message.m_iDisconnectionTime, 60);
    EXPECT_EQ(message.m_pExtraData, nullptr);
    // Recordings and features are not written under Node Attributes, so the text comparison cannot
    // see them and they are checked directly.
    EXPECT_TRUE(message.m_mrsMediaRecorderStatus.m_vRecordings.empty());
    EXPECT_TRUE(message.m_vDeviceFeatures.empty());
}

/*
 * Checks how the server's settings are turned into XML and back, and how they are kept in a file
 * with a backup. The first tests pass a settings object through text with ToText and FromText,
 * which fixes both the layout and the rule that an element missing from a document leaves its
 * value alone. The storage tests then load and save real files in a scratch folder, where each
 * save turns the previous file into the backup. The last test covers the administrator's password,
 * which is compared by hash. Documents written by hand here need the namespace declaration on
 * their root.
 */
#include <gtest/gtest.h>

#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Runtime/FileTestSupport.h"
#include "ServerAdminWebExtension/ServerAdminSettings.h"
#include "ServerAdminWebExtension/ServerParamsStorage.h"

namespace
{

// The declaration as it stands in a file, for the documents the tests put together by hand. It has
// to name the same address as g_wszProductNamespaceURI, which ToText uses, because the expected
// text of the defaults is built with it.
const char NS[] = "xmlns:vuz=\"http://www.zededer.com/vuz\"";

// ToXML adds its own element below the node it is given, so it gets the root here. FromXML is
// different and takes the settings element itself.
std::string ToText(CServerAdminSettings& settings)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    settings.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

// Reads into the object it is given without resetting it first, and the test of missing elements
// depends on that. It returns nothing because ASSERT_TRUE needs a void function. A failed
// assertion leaves this function only, and the calling test goes on.
void FromText(CServerAdminSettings& settings, const std::string& text)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    CEasyXMLNode element = root.GetChildByName(L"vuz:ServerAdminSettings");
    ASSERT_TRUE(element.IsValid()) << text;
    settings.FromXML(element);
}

} // namespace

// Compares the whole text, so a setting that is added, renamed, moved or given another default has
// to be changed here as well. Within each element the attributes stand in alphabetical order. The
// password hash is empty as long as none has been stored.
TEST(ServerAdminSettings, TheDefaultsAreWrittenInTheFileLayout)
{
    CServerAdminSettings settings;
    EXPECT_EQ(std::string("<vuz:ServerParameters ") + NS +
                  "><vuz:ServerAdminSettings><vuz:AdminPasswordHash/><vuz:ConnectPeers>False</vuz:ConnectPeers>"
                  "<vuz:Certificate vuz:Enable=\"False\"/><vuz:PrivateKey vuz:Enable=\"False\"/>"
                  "<vuz:PacketsPool vuz:Size=\"10000\"><vuz:ConnectionPacketsPool vuz:Size=\"512\"/></vuz:PacketsPool>"
                  "<vuz:Connections><vuz:Secure vuz:Enable=\"True\"/><vuz:Insecure vuz:Enable=\"True\"/>"
                  "</vuz:Connections><vuz:Users vuz:MaxExportMegabytes=\"4096\" vuz:RootDirectory=\"\"/>"
                  "<vuz:Threads><vuz:Input>1</vuz:Input>"
                  "</vuz:Threads><vuz:TimeServer>pool.ntp.org</vuz:TimeServer>"
                  "<vuz:PushMessaging vuz:Application=\"vuzuzev_android\" vuz:Host=\"fcm-xmpp.googleapis.com\" "
                  "vuz:Port=\"5235\" vuz:SenderID=\"0\" vuz:ServiceDomain=\"fcm.googleapis.com\" "
                  "vuz:TrustedCAFile=\"\" vuz:VerifyHost=\"\">"
                  "<vuz:ServerKey/></vuz:PushMessaging>"
                  "<vuz:SignaturePassPhrase/>"
                  "<vuz:Playback vuz:MaxAgents=\"64\" vuz:MaxAgentsPerMonitor=\"8\"/>"
                  "<vuz:FileTransfers vuz:MaxDownloads=\"64\" vuz:MaxDownloadsPerConnection=\"8\" "
                  "vuz:MaxUploads=\"64\" vuz:MaxUploadsPerConnection=\"8\"/>"
                  "<vuz:ConnectionLimits vuz:IdentificationSeconds=\"30\" vuz:MaxPerAddress=\"256\" "
                  "vuz:MaxUnidentified=\"1024\" vuz:MaxUnidentifiedPerAddress=\"128\"/>"
                  "<vuz:RtpPorts vuz:First=\"5432\" vuz:Last=\"15431\"/>"
                  "<vuz:LogoutPassword>quilvent</vuz:LogoutPassword>"
                  "<vuz:MonitorPageMap vuz:CycleTiles=\"https://tile.thunderforest.com/cycle/${z}/${x}/${y}.png\" "
                  "vuz:Library=\"https://openlayers.org/api/OpenLayers.js\" "
                  "vuz:Tiles=\"https://tile.openstreetmap.org/${z}/${x}/${y}.png\"/>"
                  "<vuz:MapScriptAddress>https://maps.googleapis.com/maps/api/js?sensor=true</vuz:MapScriptAddress>"
                  "<vuz:LoginLimits vuz:BlockSeconds=\"60\"/>"
                  "</vuz:ServerAdminSettings></vuz:ServerParameters>",
              ToText(settings));
    // A sender ID of 0 with an empty server key counts as having no account, although the host,
    // port and application name have defaults.
    EXPECT_FALSE(settings.HasPushAccount());
}

// Works in two rounds on the object named read: first a full document fills it, then a nearly
// empty one must change a single value.
TEST(ServerAdminSettings, EveryFieldComesBackAndMissingElementsKeepTheirValue)
{
    // The values set below differ from the defaults, apart from the disabled flag of the private
    // key. A field lost on the way would fall back to its default and show up in the comparison.
    CServerAdminSettings written;
    written.SetAdminPasswordHash(L"0123456789ABCDEF0123456789ABCDEF");
    written.EnableP2P(true);
    written.SetCertificate(true, L"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----");
    // A disabled entry still has its text written out, so switching it off doesn't lose the key.
    written.SetPrivateKey(false, L"key");
    written.SetBinaryPacketsPoolSize(4000);
    written.SetConnectionPacketsPoolSize(300);
    written.AllowSecureConnections(false);
    written.SetUsersFolder(L"/srv/users");
    written.SetMaxExportMegabytes(512);
    written.SetNumInputThreads(4);
    written.SetTimeServerHost(L"192.0.2.123");
    written.SetPushAccount(123456789012LL, L"AAAA-bb_cc:dd");
    written.SetPushServer(L"field_app", L"127.0.0.1", 15235, L"push.test", L"push.example", L"/tmp/ca.pem");
    written.SetSignaturePassPhrase("0a4y7s1l3x8g7x7p8b0s1h5x5g3i1u2");
    written.SetMaxPlaybacksPerMonitor(3);
    written.SetMaxPlaybacks(20);
    written.SetMaxUploadsPerConnection(2);
    written.SetMaxUploads(30);
    written.SetMaxDownloadsPerConnection(5);
    written.SetMaxDownloads(40);
    // Zero is a value in its own right and must not come back as the default of 256.
    written.SetMaxConnectionsPerAddress(0);
    written.SetMaxUnidentifiedConnections(5000);
    written.SetMaxUnidentifiedPerAddress(7);
    written.SetIdentificationSeconds(12);
    // The empty third address has to stay empty too, and not turn into the default one.
    written.SetMonitorMap(L"http://maps.example/ol.js", L"http://tiles.example/${z}/${x}/${y}.png", L"");
    written.SetRtpPorts(20000, 29999);
    written.SetLoginBlockSeconds(7);

    CServerAdminSettings read;
    FromText(read, ToText(written));
    // Comparing the two texts covers the fields that aren't read one by one below. It can't show a
    // field that ToXML leaves out, which is why many getters are checked as well.
    EXPECT_EQ(ToText(written), ToText(read));
    EXPECT_TRUE(read.HasPushAccount());
    std::string key;
    read.GetPushServerKey(key);
    EXPECT_EQ("AAAA-bb_cc:dd", key);
    // Larger than 32 bits can hold, so a sender ID cut to an int on the way would be noticed.
    EXPECT_EQ(123456789012LL, read.GetPushSenderID());
    EXPECT_EQ(L"field_app", read.GetPushApplicationName());
    EXPECT_EQ(L"127.0.0.1", read.GetPushServerHost());
    EXPECT_EQ(15235, read.GetPushServerPort());
    EXPECT_EQ(L"push.test", read.GetPushVerifyHost());
    EXPECT_EQ(L"push.example", read.GetPushServiceDomain());
    EXPECT_EQ(L"/tmp/ca.pem", read.GetPushTrustedCAFile());
    std::string passPhrase;
    read.GetSignaturePassPhrase(passPhrase);
    EXPECT_EQ("0a4y7s1l3x8g7x7p8b0s1h5x5g3i1u2", passPhrase);

    // An older file: no threads, no push account, no certificate.
    FromText(read, std::string("<vuz:ServerParameters ") + NS +
                       "><vuz:ServerAdminSettings><vuz:PacketsPool vuz:Size=\"5000\"/></vuz:ServerAdminSettings>"
                       "</vuz:ServerParameters>");
    EXPECT_EQ(5000, read.GetBinaryPacketsPoolSize());
    // The packets pool element is there but its inner connection pool element isn't. The rule
    // therefore holds at each level: 5000 is taken from the file, and 300 stays from the first
    // round.
    EXPECT_EQ(300, read.GetConnectionPacketsPoolSize());
    EXPECT_EQ(4, read.GetNumInputThreads());
    EXPECT_EQ(123456789012LL, read.GetPushSenderID());
    EXPECT_EQ(15235, read.GetPushServerPort());
    EXPECT_EQ(3, read.GetMaxPlaybacksPerMonitor());
    EXPECT_EQ(20, read.GetMaxPlaybacks());
    EXPECT_EQ(2, read.GetMaxUploadsPerConnection());
    EXPECT_EQ(30, read.GetMaxUploads());
    EXPECT_EQ(5, read.GetMaxDownloadsPerConnection());
    EXPECT_EQ(40, read.GetMaxDownloads());
    EXPECT_EQ(0, read.GetMaxConnectionsPerAddress());
    EXPECT_EQ(5000, read.GetMaxUnidentifiedConnections());
    EXPECT_EQ(7, read.GetMaxUnidentifiedPerAddress());
    EXPECT_EQ(12, read.GetIdentificationSeconds());
    EXPECT_EQ(L"http://maps.example/ol.js", read.GetMonitorMapLibrary());
    EXPECT_EQ(L"http://tiles.example/${z}/${x}/${y}.png", read.GetMonitorMapTiles());
    EXPECT_EQ(L"", read.GetMonitorMapCycleTiles());
    EXPECT_EQ(20000, read.GetFirstRtpPort());
    EXPECT_EQ(29999, read.GetLastRtpPort());
    EXPECT_EQ(7, read.GetLoginBlockSeconds());
    EXPECT_EQ(512, read.GetMaxExportMegabytes());
    std::wstring pem;
    // The flag is kept along with the text: the getter returns true because the certificate was
    // enabled in the first round.
    EXPECT_TRUE(read.GetCertificate(pem));
    EXPECT_EQ(L"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", pem);
}

// The file has records that the settings object knows nothing about. Loading, changing one setting
// and saving must carry them over.
TEST(ServerParamsStorage, RecordsOfOtherSubsystemsSurviveASave)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // Kept as one string, so that a single search later shows both records unchanged, next to each
    // other and in the same order.
    const std::string others = "<vuz:MediaRecorderConfig><vuz:RootDirectory>/rec</vuz:RootDirectory>"
                               "</vuz:MediaRecorderConfig><vuz:AccessPermissionTables><vuz:User vuz:Name=\"u\"/>"
                               "</vuz:AccessPermissionTables>";
    // The foreign records are put in front of the settings on purpose, which makes the order after
    // the save a result of the save and not of the input.
    ASSERT_TRUE(folder.WriteFile("ServerParameters.xml",
                                 std::string("<vuz:ServerParameters ") + NS + ">" + others +
                                     "<vuz:ServerAdminSettings><vuz:Threads><vuz:Input>3</vuz:Input></vuz:Threads>"
                                     "</vuz:ServerAdminSettings></vuz:ServerParameters>"));
    CServerParamsStorage storage;
    storage.SetFilePaths(folder.WPath("ServerParameters.xml"), folder.WPath("ServerParameters.bak"));
    ASSERT_TRUE(storage.Load());
    EXPECT_EQ(3, storage.GetServerAdminSettings()->GetNumInputThreads());
    storage.GetServerAdminSettings()->SetNumInputThreads(5);
    ASSERT_TRUE(storage.Save());

    std::string saved = folder.ReadFile("ServerParameters.xml");
    size_t settings = saved.find("<vuz:ServerAdminSettings>");
    size_t kept = saved.find(others);
    ASSERT_NE(std::string::npos, settings) << saved;
    ASSERT_NE(std::string::npos, kept) << saved;
    // The settings stood last in the file that was loaded, so finding them first shows that they
    // were moved.
    EXPECT_LT(settings, kept) << "the storage's own record comes first";
    EXPECT_NE(std::string::npos, saved.find("<vuz:Input>5</vuz:Input>")) << saved;
    // The backup holds the file as it was before this save, with 3 threads, while the new file has
    // 5.
    EXPECT_NE(std::string::npos, folder.ReadFile("ServerParameters.bak").find("<vuz:Input>3</vuz:Input>"));
}

// Goes through the three outcomes of Load in turn: no file at all, a file that can't be parsed but
// has a backup, and a readable file with the wrong root.
TEST(ServerParamsStorage, ADamagedFileIsReplacedByItsBackup)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CServerParamsStorage storage;
    storage.SetFilePaths(folder.WPath("ServerParameters.xml"), folder.WPath("ServerParameters.bak"));
    // A failed load still leaves a settings object with its defaults, so the first start can go on
    // from there and save.
    EXPECT_FALSE(storage.Load());
    storage.GetServerAdminSettings()->SetNumInputThreads(2);
    // Two saves are needed to get a backup. The first writes 2 threads; the second moves that file
    // to the backup and writes 6.
    ASSERT_TRUE(storage.Save());
    storage.GetServerAdminSettings()->SetNumInputThreads(6);
    ASSERT_TRUE(storage.Save());
    // Cut off inside the opening tag, so it can't be parsed. The 6 is lost with it, and only the 2
    // in the backup remains.
    ASSERT_TRUE(folder.WriteFile("ServerParameters.xml", "<vuz:ServerParameters"));

    // A new object, so that the number it reports can only come from the disk and not from the
    // saves above.
    CServerParamsStorage reader;
    reader.SetFilePaths(folder.WPath("ServerParameters.xml"), folder.WPath("ServerParameters.bak"));
    ASSERT_TRUE(reader.Load());
    EXPECT_EQ(2, reader.GetServerAdminSettings()->GetNumInputThreads()) << "the first save is the backup";

    // A root of another name is refused without trying the backup.
    ASSERT_TRUE(folder.WriteFile("ServerParameters.xml", "<ServerParameters/>"));
    CServerParamsStorage refusing;
    refusing.SetFilePaths(folder.WPath("ServerParameters.xml"), folder.WPath("ServerParameters.bak"));
    EXPECT_FALSE(refusing.Load());
    // The backup still holds 2, so the default of 1 shows that it wasn't read and that nothing was
    // taken from the refused file.
    EXPECT_EQ(1, refusing.GetServerAdminSettings()->GetNumInputThreads());
}

// Without a stored hash the default password is the administrator's and counts as the
// default; a stored hash (upper-case MD5 hex of the UTF-8 bytes) replaces it. Storing the
// default's own hash still counts as the default.
TEST(ServerAdminSettings, TheAdministratorPasswordIsTheDefaultUntilAnotherIsStored)
{
    CServerAdminSettings settings;
    EXPECT_TRUE(settings.IsAdminPasswordDefault());
    EXPECT_TRUE(settings.CheckAdminPassword("kqv"));
    // The hash is taken from the exact bytes, so a difference in case alone fails, and so does an
    // empty password.
    EXPECT_FALSE(settings.CheckAdminPassword("KQV"));
    EXPECT_FALSE(settings.CheckAdminPassword(""));

    // HashAdminPassword is static and returns 32 hex digits, the same form that
    // SetAdminPasswordHash stores and the file holds.
    EXPECT_EQ(L"5EF50BDFAEBA5BE9DABDC9804099A663", CServerAdminSettings::HashAdminPassword("secret"));
    settings.SetAdminPasswordHash(CServerAdminSettings::HashAdminPassword("secret"));
    EXPECT_FALSE(settings.IsAdminPasswordDefault());
    EXPECT_TRUE(settings.CheckAdminPassword("secret"));
    // Once another hash is stored the default password no longer opens anything; the two are not
    // accepted side by side.
    EXPECT_FALSE(settings.CheckAdminPassword("kqv"));

    // Whether the password is the default is decided by what it is, not by whether a hash is
    // stored.
    settings.SetAdminPasswordHash(CServerAdminSettings::HashAdminPassword("kqv"));
    EXPECT_TRUE(settings.IsAdminPasswordDefault());

    // The logout pseudo-identity's password is a setting too.
    CServerAdminSettings read;
    // Both texts are set before one round trip through XML. The address contains an ampersand,
    // which has to be escaped on the way out and restored on the way in.
    settings.SetLogoutPassword(L"elsewhere");
    // So is the map page's script address.
    settings.SetMapScriptAddress(L"https://maps.example/js?key=k&v=3");
    FromText(read, ToText(settings));
    EXPECT_EQ(L"elsewhere", read.GetLogoutPassword());
    EXPECT_EQ(L"https://maps.example/js?key=k&v=3", read.GetMapScriptAddress());
    // The stored hash is that of the default password, so it counts as the default even after the
    // round trip. The check fails if the hash itself was lost on the way, since an empty hash
    // would count as the default too.
    EXPECT_FALSE(read.IsAdminPasswordDefault() && read.GetAdminPasswordHash().empty());
}

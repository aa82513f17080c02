// The real server publishes a file a peer hands over: the administrator's peer sends "Publish
// File" with the bytes attached, hears "File Published" with result 0 and an address, and
// curl fetches that address byte for byte; a viewer of the device and a peer acting on another
// device are refused with 4, and a "File Published" sent to the server is ignored.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/URLCoding.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

typedef SMaintenanceMessage SMM;

const int DEVICE = 4713;
const char PUBLISHED[] = "File Published";

// "admin" administers the server; "viewer" may watch the device (5); "neighbour" acts on
// another device (6) and is forbidden elsewhere. The downloads tree is split per device.
std::string Parameters(const std::string& recordings, const std::string& downloads)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(3);
    tables.SetUserEntry(0, L"admin", L"secret", false);
    tables.SetUserEntry(1, L"viewer", L"secret", false);
    tables.SetUserEntry(2, L"neighbour", L"secret", false);
    tables.SetNumDefaultUserAccessPermissionEntries(3);
    tables.SetDefaultUserAccessPermissionEntry(0, L"admin", EDAL_LEVEL_ADMINISTRATIVE);
    tables.SetDefaultUserAccessPermissionEntry(1, L"viewer", EDAL_LEVEL_PASSIVE);
    tables.SetDefaultUserAccessPermissionEntry(2, L"neighbour", EDAL_LEVEL_FORBIDDEN);
    tables.SetNumUserDeviceAccessPermissionEntries(2);
    tables.SetUserDeviceAccessPermissionEntry(0, L"viewer", DEVICE, EDAL_LEVEL_PASSIVE);
    tables.SetUserDeviceAccessPermissionEntry(1, L"neighbour", DEVICE + 1, EDAL_LEVEL_ACTIVE);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    recorder.SetDownloadsRoot(std::wstring(downloads.begin(), downloads.end()));
    recorder.m_bSeparateDownloadsDeviceFolders = true;
    recorder.m_bRecordIfMotionDetected = false;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

// "Publish File" with the data behind the text in one frame.
std::string PublishRequest(int token, const std::wstring& name, const std::string& data)
{
    SMM request;
    request.m_emtType = SMM::MMT_PUBLISH_FILE;
    request.m_iReceiveToken = token;
    request.m_wsAddress = L"127.0.0.1";
    request.m_wsFileName = name;
    request.m_iDeviceID = DEVICE;
    request.m_iExtraDataSize = static_cast<int>(data.size());
    return Frame(Text(request) + std::string(1, '\0') + data);
}

// The "File Published" answer to the token among the texts received after the mark.
bool FindAnswer(const std::string& text, size_t from, int token, SMM& answer)
{
    for (size_t at = text.find("<vuz:Message", from); at != std::string::npos; at = text.find("<vuz:Message", at + 1))
    {
        size_t end = text.find("</vuz:Message>", at);
        if (end == std::string::npos)
            return false;
        std::string message = text.substr(at, end + 14 - at);
        if (message.find(PUBLISHED) == std::string::npos)
            continue;
        CEasyXML document;
        CEasyXMLNode root = document.LoadFromText(message.data(), static_cast<int>(message.size()));
        CEasyXMLNode element = root.IsValid() ? root.GetFirstChild() : CEasyXMLNode();
        if (!element.IsValid())
            continue;
        SMM parsed;
        parsed.FromXML(element);
        if (parsed.m_emtType == SMM::MMT_FILE_PUBLISHED && parsed.m_iReceiveToken == token)
        {
            answer = parsed;
            return true;
        }
    }
    return false;
}

} // namespace

TEST(ServerProgramPublishFile, APeerPublishesAFileAndCurlFetchesItsAddress)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    std::string downloads = instance.m_folder.Path("Data/Downloads");
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data/Downloads"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml",
                                            Parameters(instance.m_folder.Path("Data/Recordings"), downloads)));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    // Random bytes, NULs included; a still image of no device, so the rule knows the file.
    std::mt19937 random(11);
    std::string data(200000, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    ASSERT_TRUE(instance.m_folder.WriteFile("expected.bin", data));

    SMM stored;
    SMM refused;
    bool ran = instance.m_ns.RunInside([&]() {
        CPeer admin;
        ASSERT_TRUE(LogIn(admin, L"admin"));
        size_t mark = admin.Mark();
        ASSERT_TRUE(admin.Send(PublishRequest(31, L"Image_0 shot #1.jpg", data)));
        ASSERT_TRUE(admin.WaitFor([&]() { return FindAnswer(admin.Text(), mark, 31, stored); })) << admin.Text();
        // Writing into the device's folder needs "Active" on the device: a viewer of it and a
        // peer acting on another device are refused, whatever the name.
        for (const wchar_t* user : {L"viewer", L"neighbour"})
        {
            CPeer peer;
            ASSERT_TRUE(LogIn(peer, user));
            size_t peerMark = peer.Mark();
            SMM answer;
            ASSERT_TRUE(peer.Send(PublishRequest(32, L"DeviceLog_4714.txt", "not for publishing")));
            ASSERT_TRUE(peer.WaitFor([&]() { return FindAnswer(peer.Text(), peerMark, 32, answer); })) << peer.Text();
            EXPECT_EQ(4, answer.m_iResult);
            refused = answer;
        }
        // A "File Published" to the server is ignored: the next answer is to the next request.
        SMM published;
        published.m_emtType = SMM::MMT_FILE_PUBLISHED;
        published.m_iReceiveToken = 33;
        published.m_wsAddress = L"http://127.0.0.1:12654/Downloads/x";
        ASSERT_TRUE(admin.Send(Frame(Text(published))));
        size_t later = admin.Mark();
        ASSERT_TRUE(admin.Send(PublishRequest(34, L"Image_0 again.jpg", "x")));
        SMM again;
        ASSERT_TRUE(admin.WaitFor([&]() { return FindAnswer(admin.Text(), later, 34, again); })) << admin.Text();
        SMM ignored;
        EXPECT_FALSE(FindAnswer(admin.Text(), mark, 33, ignored));
    });
    ASSERT_TRUE(ran);

    EXPECT_EQ(0, stored.m_iResult);
    std::string url(stored.m_wsAddress.begin(), stored.m_wsAddress.end());
    const std::string base = "http://127.0.0.1:12654/Downloads/Device+4713/";
    ASSERT_EQ(0u, url.find(base)) << url;
    EXPECT_NE(std::string::npos, url.find("_Image_0%20shot%20%231.jpg")) << url;
    // The address names the stored file.
    std::string path = url.substr(std::string("http://127.0.0.1:12654/Downloads/").size());
    mu::DecodeURL(path);
    EXPECT_EQ(Capture("sha256sum '" + instance.m_folder.Path("expected.bin") + "'").substr(0, 64),
              Capture("sha256sum '" + downloads + "/" + path + "' 2>/dev/null").substr(0, 64));

    EXPECT_EQ(4, refused.m_iResult);
    EXPECT_EQ(L"http://127.0.0.1:12654/Downloads/", refused.m_wsAddress);

    // curl fetches exactly the address answered.
    std::string body = instance.m_folder.Path("body.bin");
    std::string status = Capture("ip netns exec " + instance.m_ns.Name() +
                                 " curl -s --path-as-is --max-time 60 -u admin:secret -w '%{http_code}' -o '" + body +
                                 "' '" + url + "' 2>&1");
    EXPECT_EQ("200", status);
    EXPECT_EQ(Capture("sha256sum '" + instance.m_folder.Path("expected.bin") + "'").substr(0, 64),
              Capture("sha256sum '" + body + "' 2>/dev/null").substr(0, 64));

    std::string logs = StopAndReadLogs(instance);
    EXPECT_NE(std::string::npos, logs.find("File published")) << logs;
    EXPECT_EQ(2, CountOccurrences(logs, "Publish file permission denied")) << logs;
    // Nothing of the refused requests was stored.
    EXPECT_EQ("", Capture("find '" + downloads + "' -name '*DeviceLog_4714*'"));
}

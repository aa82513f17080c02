// Relative storage roots of the settings lie under the program's folder whatever folder the
// server is started from, and the key that checks the recordings' signatures is in the log and
// on the status page: curl lists the roots and reads the page of the real server.

#include <gtest/gtest.h>

#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Recording/DigitalSignature.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"admin", L"secret", false);
    tables.SetNumDefaultUserAccessPermissionEntries(1);
    tables.SetDefaultUserAccessPermissionEntry(0, L"admin", EDAL_LEVEL_ADMINISTRATIVE);
    CMediaRecorderConfiguration recorder;
    recorder.SetRootDir(L"Rec");
    recorder.SetDownloadsRoot(L"Dl");
    recorder.m_bRecordIfMotionDetected = false;
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

std::string Get(SServerInstance& instance, const std::string& target)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 30 -u admin:secret 'http://127.0.0.1:" +
                   std::to_string(TCP_PORT) + target + "' 2>&1");
}

// The text of the first element of that name in the XML text.
std::string ElementText(const std::string& xml, const std::string& name)
{
    size_t open = xml.find("<" + name + ">");
    if (open == std::string::npos)
        return std::string();
    open += name.size() + 2;
    size_t close = xml.find("</" + name + ">", open);
    return close == std::string::npos ? std::string() : xml.substr(open, close - open);
}

} // namespace

TEST(ServerProgramStorageRoots, RelativeRootsLieUnderTheProgramFolderAndTheSignatureKeyIsPublished)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    for (const char* folder : {"Data", "work", "bin/Rec", "bin/Rec/rec-marker", "bin/Dl", "bin/Dl/dl-marker"})
        ASSERT_TRUE(instance.m_folder.MakeFolder(folder)) << folder;
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));

    // Started by a relative path from another folder: "Rec" and "Dl" are the program's.
    ASSERT_TRUE(instance.m_server.StartAs(instance.m_ns.Name(), "../bin/VUZ_Server", "work"));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    EXPECT_NE(std::string::npos, Get(instance, "/Recordings/").find("rec-marker"));
    EXPECT_NE(std::string::npos, Get(instance, "/Downloads/").find("dl-marker"));

    // The status page shows the public key of the pass phrase the settings now hold, and the
    // base point; the log has them too.
    std::string page = Get(instance, "/");
    StopAndReadLogs(instance);
    // The daily debug log is kept in the recordings root.
    std::string log = Capture("find " + instance.m_folder.Path("bin/Rec") + " -name 'DebugLog_*.txt' -exec cat {} +");
    std::string settings = instance.m_server.DataFile("ServerParameters.xml");
    std::string passPhrase = ElementText(settings, "vuz:SignaturePassPhrase");
    ASSERT_FALSE(passPhrase.empty()) << settings;
    std::string publicKey;
    ASSERT_TRUE(digisign::GetPublicKeyText(passPhrase, publicKey));
    const std::string basePoint = digisign::GetBasePointText();
    EXPECT_NE(std::string::npos,
              page.find("<tr><th>Recordings public key</th><td>" + publicKey + "</td></tr><tr><th>Base point</th><td>" +
                        basePoint + "</td></tr>"))
        << page;
    EXPECT_NE(std::string::npos, log.find(publicKey)) << log.substr(0, 4000);
    EXPECT_NE(std::string::npos, log.find(basePoint));

    // A later start from the program's own folder finds the same roots.
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    EXPECT_NE(std::string::npos, Get(instance, "/Recordings/").find("rec-marker"));
    EXPECT_NE(std::string::npos, Get(instance, "/Downloads/").find("dl-marker"));
    EXPECT_TRUE(instance.m_server.Signal(SIGTERM));
    EXPECT_EQ(0, instance.m_server.WaitForExit(STOP_SECONDS)) << instance.m_server.Output();
}

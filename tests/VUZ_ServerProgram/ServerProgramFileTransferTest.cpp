// A stored file fetched from the real server by a peer written in the test: the peer asks
// for the file over its node connection, acknowledges the blocks, drops a seeded share of
// them on arrival and asks for what is missing; the file arrives byte for byte. A request for
// a file out of the recordings root gets nothing.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Storage/FileUploadTestSupport.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/MessagingEnumerations.h"

namespace
{

using namespace servertest;

// Both tables write themselves into one vuz:ServerParameters root, and the text goes into
// Data/ServerParameters.xml. No user or device entry is made here, so access rests on unlisted
// users being allowed at the passive default level.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(true);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_PASSIVE);
    CMediaRecorderConfiguration recorder;
    // Each byte becomes one wide character, so the path has to be plain ASCII.
    recorder.SetRootDir(std::wstring(recordings.begin(), recordings.end()));
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    recorder.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

const char DESCRIPTION[] = "<vuz:MediaFileDescription xmlns:vuz=\"http://www.zededer.com/vuz\">"
                           "<vuz:DeviceID>0</vuz:DeviceID></vuz:MediaFileDescription>";

TEST(ServerProgramFileTransfer, APeerFetchesAStoredFileByteForByte)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    std::string recordings = instance.m_folder.Path("Data/Recordings");
    // Parents stand before their children, so each folder is made inside one that already exists.
    for (const char* folder : {"Data", "Data/Recordings", "Data/Recordings/2026", "Data/Recordings/2026/12 December",
                               "Data/Recordings/2026/12 December/15"})
        ASSERT_TRUE(instance.m_folder.MakeFolder(folder)) << folder;
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(recordings)));
    // The fixed seed gives the same file content on every run, so a failure can be repeated.
    std::mt19937 rng(2026);
    // That is 4000321 bytes, an odd number, so blocks of any even size leave a shorter last one.
    std::string bytes(4 * 1000 * 1000 + 321, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng() & 0xFF);
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/Recordings/2026/12 December/15/10_00_00_0001_1.raw", bytes));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/Recordings/2026/12 December/15/10_00_00_0001_1.mfd", DESCRIPTION));
    // This file lies in Data, one level above the recordings root, and has its own description
    // like the stored file, so an empty answer cannot be put down to either being absent.
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/outside.raw", "outside"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/outside.mfd", DESCRIPTION));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    // The results live outside the lambda because the receiver ends with it. The starting values
    // mark steps not reached: if the second peer fails to connect, outsidePackets stays -1 and the
    // check for 0 fails.
    uploadtest::EEnd end = uploadtest::END_NONE;
    std::string received;
    std::string seen;
    int dropped = 0;
    int outsidePackets = -1;
    bool ran = instance.m_ns.RunInside([&]() {
        uploadtest::CStreamPeer peer(TCP_PORT);
        if (!peer.Connected())
            return;
        uploadtest::CNodeReceiver receiver(peer, 7, bytes.size(), 0.05, 11);
        end = receiver.Run(L"2026/12 December/15", L"10_00_00_0001_1.raw", 20000);
        received = receiver.Data();
        seen = receiver.Describe();
        dropped = receiver.Dropped();

        // A connection of its own keeps late packets of the first transfer out of the count.
        uploadtest::CStreamPeer other(TCP_PORT);
        if (!other.Connected())
            return;
        other.Send(uploadtest::FileRequest(L"..", L"outside.raw", 8));
        outsidePackets = 0;
        uploadtest::SReceivedPacket packet;
        // Counting stops the first time Next returns false.
        while (other.Next(packet, 1000))
            ++outsidePackets;
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(uploadtest::END_COMPLETE, end) << seen;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both four-megabyte strings.
    EXPECT_TRUE(received == bytes) << "the fetched file differs";
    // With no drop, the transfer would pass without having asked again for a missing block.
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(0, outsidePackets);
    StopAndReadLogs(instance);
}

} // namespace

/*
 * Checks how the extension sets up a hub from a data folder: it reads ServerParameters.xml, brings
 * the values into range and hands them to the hub and its parts. A test writes a scratch folder,
 * makes a CAdminBench, calls InitFromDataFolder and then looks at the settings, the hub, the log
 * records and the files. Releasing the extension is what saves the settings and the device cache,
 * so tests that read those results close the bench's scope first. Others start on a folder that an
 * earlier run has left, to see what is kept.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Data/LogRecorder.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceInformationExchange.h"
#include "Registry/EventsHistory.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FileTestSupport.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Support/LogRecords.h"
#include "Wire/CaptureDeviceEvent.h"

namespace
{

// A hub, the extension wired to it and a logger that keeps every record.
class CAdminBench
{
public:
    // The order matters: the hub's resources are there before the extension is given the hub, and
    // the extension gets its logger before the hub. One reference is taken on each object and
    // given back in the destructor.
    CAdminBench()
    {
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        m_pRecorder->AddRef();
        // With the lowest severity let through, the tests can count warnings and search the
        // records without missing any.
        m_pRecorder->SetLowestLogSeverity(IBaseLogger::SEV_UNDEFINED);
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(m_pRecorder);
        m_pAdmin->SetProtocolManagement(m_pHub);
    }

    ~CAdminBench()
    {
        // Taken down in reverse: the extension first, as it works on the hub, and the recorder
        // last, so it is still there for anything the other two log while they are released.
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pRecorder->Release();
    }

    int CountRecords(const std::wstring& text) { return logtest::CountLogRecords(m_pRecorder, text); }

    CLogRecorder* m_pRecorder;
    CMessagingProtocolManagement* m_pHub;
    CServerAdminWebExtension* m_pAdmin;
};

// Builds a settings file with the three numbers as given, in range or not. The connection pool is
// nested in the binary pool's element. Insecure connections are turned off, which gives the tests
// a switch to look for in the hub; nothing is said about secure ones.
std::string SettingsFile(int threads, int binaryPool, int connectionPool)
{
    return "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
           "<vuz:PacketsPool vuz:Size=\"" + std::to_string(binaryPool) + "\"><vuz:ConnectionPacketsPool vuz:Size=\"" +
           std::to_string(connectionPool) + "\"/></vuz:PacketsPool><vuz:Connections><vuz:Insecure vuz:Enable=\"False\"/>"
           "</vuz:Connections><vuz:Threads><vuz:Input>" + std::to_string(threads) +
           "</vuz:Input></vuz:Threads></vuz:ServerAdminSettings></vuz:ServerParameters>";
}

} // namespace

TEST(ServerAdminWebExtension, StoredValuesOutOfRangeAreBroughtIntoRangeAndApplied)
{
    struct SCase
    {
        // The numbers as stored in the file; the next three are what must be in use after loading.
        // There, -1 stands for a constant that is looked up in the test: the least thread count or
        // the hub's default connection pool.
        int m_iThreads, m_iBinaryPool, m_iConnectionPool;
        int m_iUsedThreads, m_iUsedBinaryPool, m_iUsedConnectionPool;
        int m_iWarnings;
    };
    // Each value moved into range gives one warning, so 0, 100 and 1 make three and become 1, 256
    // and 16. In the last row only the threads are out of range. 4096 is within the connection
    // pool's own limits and gives no warning, yet it is not below the binary pool of 256, so the
    // hub keeps its default.
    const SCase cases[] = {
        {4, 3000, 600, 4, 3000, 600, 0},
        {0, 100, 1, 1, 256, 16, 3},
        {1000, 1000000, 100000, 64, 65536, 4096, 3},
        {-3, 256, 4096, -1, 256, -1, 1}, // a connection pool not below the binary pool is not taken
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iThreads);
        filetest::CScratchFolder folder;
        ASSERT_TRUE(folder.IsValid());
        ASSERT_TRUE(folder.WriteFile("ServerParameters.xml",
                                     SettingsFile(c.m_iThreads, c.m_iBinaryPool, c.m_iConnectionPool)));
        CAdminBench bench;
        // The data folder is passed with its closing slash.
        bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");

        CServerAdminSettings* settings = bench.m_pAdmin->GetServerAdminSettingsPtr();
        int threads = c.m_iUsedThreads < 0 ? CServerAdminSettings::MIN_INPUT_THREADS : c.m_iUsedThreads;
        EXPECT_EQ(threads, settings->GetNumInputThreads());
        EXPECT_EQ(c.m_iUsedBinaryPool, settings->GetBinaryPacketsPoolSize());
        // The settings and the hub are checked separately: the first shows the value was
        // corrected, the second that it was passed on.
        EXPECT_EQ(c.m_iUsedBinaryPool, bench.m_pHub->GetCurrentBinaryPacketsPoolSize());
        int connectionPool = c.m_iUsedConnectionPool < 0 ? CMessagingProtocolManagement::DEFAULT_CONNECTION_PACKETS_POOL_SIZE
                                                          : c.m_iUsedConnectionPool;
        EXPECT_EQ(connectionPool, bench.m_pHub->GetConnectionPacketsPoolSize());
        EXPECT_FALSE(bench.m_pHub->AreInsecureConnectionsAllowed());
        // The file does not mention secure connections, so they stay allowed.
        EXPECT_TRUE(bench.m_pHub->AreSecureConnectionsAllowed());
        EXPECT_EQ(c.m_iWarnings, bench.CountRecords(L"Setting out of range"));
    }
}

// A player needs two ports, an even one for RTP and the odd one after it, so only pairs that fit
// whole into the range count.
TEST(ServerAdminWebExtension, TheRtpPortsOfTheSettingsAreTheRangeOfRtspPlayers)
{
    struct SCase
    {
        const char* m_pszElement; // inside the settings, empty for none
        int m_iFirst, m_iLast;    // the RTP ports of the range's first and last pair
        int m_iWarnings;
    };
    // 20000 to 20009 holds five pairs, the last one starting at 20008. 7001 to 7004 holds just
    // 7002 with 7003, as 7004 would need 7005. For 100 and 50 both ends are raised, which gives
    // two warnings and leaves the single pair at 1024.
    const SCase cases[] = {
        {"", CServerAdminSettings::DEFAULT_FIRST_RTP_PORT, CServerAdminSettings::DEFAULT_LAST_RTP_PORT - 1, 0},
        {"<vuz:RtpPorts vuz:First=\"20000\" vuz:Last=\"20009\"/>", 20000, 20008, 0},
        // An odd first port starts the range at the next even one.
        {"<vuz:RtpPorts vuz:First=\"7001\" vuz:Last=\"7004\"/>", 7002, 7002, 0},
        {"<vuz:RtpPorts vuz:First=\"100\" vuz:Last=\"50\"/>", 1024, 1024, 2},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszElement);
        filetest::CScratchFolder folder;
        ASSERT_TRUE(folder.IsValid());
        ASSERT_TRUE(folder.WriteFile("ServerParameters.xml",
                                     std::string("<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">"
                                                 "<vuz:ServerAdminSettings>") +
                                         c.m_pszElement + "</vuz:ServerAdminSettings></vuz:ServerParameters>"));
        CAdminBench bench;
        bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
        // The pairs a guest would be offered, in order, none of them free.
        std::vector<int> offered;
        // Refusing each port makes the search go through the whole range, so the calls themselves
        // show its limits. The result 0 means no pair was reserved.
        EXPECT_EQ(0, bench.m_pHub->GetGuestMonitorChannelsMap()->ReserveUDPPortPair(1, [&](int port) {
            offered.push_back(port);
            return false;
        }));
        // Must hold before front and back are used, which need a vector that is not empty.
        ASSERT_FALSE(offered.empty());
        EXPECT_EQ(c.m_iFirst, offered.front());
        EXPECT_EQ(c.m_iLast, offered.back());
        // The pairs are two ports apart: (20008 - 20000) / 2 + 1 = 5.
        EXPECT_EQ(static_cast<size_t>((c.m_iLast - c.m_iFirst) / 2 + 1), offered.size());
        EXPECT_EQ(c.m_iWarnings, bench.CountRecords(L"Setting out of range"));
    }
}

TEST(ServerAdminWebExtension, AFreshDataFolderGetsItsFoldersAndASettingsFile)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    {
        // The scope is needed: the bench's end releases the extension, and that writes the
        // settings read after it.
        CAdminBench bench;
        bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
        CServerAdminSettings* settings = bench.m_pAdmin->GetServerAdminSettingsPtr();
        EXPECT_EQ(1, settings->GetNumInputThreads());
        EXPECT_EQ(folder.WPath() + L"/Users", settings->GetUsersFolder());
        CMediaRecorderConfiguration* recorder = bench.m_pHub->GetLocalRecorderConfigPtr();
        ASSERT_NE(nullptr, recorder);
        EXPECT_EQ(folder.WPath() + L"/Recordings", recorder->GetRootDir(EFTC_RECORDING));
        EXPECT_EQ(folder.WPath() + L"/Downloads", recorder->GetRootDir(EFTC_DOWNLOADS));
        // FileExists answers for folders too; here it shows that they were made on disk and not
        // only named in the configuration.
        EXPECT_TRUE(mu::FileExists(folder.Path("Recordings").c_str()));
        EXPECT_TRUE(mu::FileExists(folder.Path("Downloads").c_str()));
        EXPECT_TRUE(mu::FileExists(folder.Path("SoftwareUpdates").c_str()));
        EXPECT_EQ(folder.WPath() + L"/SoftwareUpdates", bench.m_pHub->GetSoftwareUpdatesConfigPtr()->m_wsRootDirectory);
        EXPECT_EQ(0, bench.CountRecords(L"Setting out of range"));
    }
    // Released, the extension saved its settings.
    EXPECT_NE(std::string::npos, folder.ReadFile("ServerParameters.xml").find("<vuz:Input>1</vuz:Input>"));
}

// The first start makes the recordings' signature pass phrase, saves it in the settings file
// (0600) and hands it to the recorder configuration; later starts keep it; no record shows it.
TEST(ServerAdminWebExtension, TheFirstStartMakesTheSignaturePassPhraseOnce)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // Kept outside the scope, to be compared with the second start.
    std::string passPhrase;
    {
        CAdminBench bench;
        bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
        bench.m_pAdmin->GetServerAdminSettingsPtr()->GetSignaturePassPhrase(passPhrase);
        ASSERT_EQ(31u, passPhrase.size());
        for (char c : passPhrase)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << passPhrase;
        // The recorder configuration must have the same phrase as the settings.
        EXPECT_EQ(passPhrase, bench.m_pHub->GetLocalRecorderConfigPtr()->GetSignaturePassPhrase());
        // Saved at once, readable by the owner only.
        std::string saved = folder.ReadFile("ServerParameters.xml");
        EXPECT_NE(std::string::npos, saved.find("<vuz:SignaturePassPhrase>" + passPhrase + "</vuz:SignaturePassPhrase>"));
        struct stat status;
        ASSERT_EQ(0, stat(folder.Path("ServerParameters.xml").c_str(), &status));
        // The mask leaves only the permission bits, without the file type that st_mode also holds.
        EXPECT_EQ(0600u, status.st_mode & 0777u);
        // Goes through the whole log of the first start, which the bench keeps at any severity.
        for (int i = 0; i < bench.m_pRecorder->GetNumberOfMessages(); ++i)
        {
            unsigned long long time;
            CEasyXML record;
            std::wstring text;
            ASSERT_TRUE(bench.m_pRecorder->GetLogMessage(i, 0, time, record));
            record.GetXML(text);
            // Widening character by character is enough, since the phrase was just checked to be
            // only letters a to z and digits.
            EXPECT_EQ(std::wstring::npos, text.find(std::wstring(passPhrase.begin(), passPhrase.end())));
        }
    }
    // A second start on the same folder finds the saved file, so the phrase must come from there
    // and not be made anew.
    CAdminBench again;
    again.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
    std::string kept;
    again.m_pAdmin->GetServerAdminSettingsPtr()->GetSignaturePassPhrase(kept);
    EXPECT_EQ(passPhrase, kept);
    EXPECT_EQ(passPhrase, again.m_pHub->GetLocalRecorderConfigPtr()->GetSignaturePassPhrase());
}

// Loading the settings makes the device information cache with the folder "Devices", registers
// it as the hub's next monitor handler and reads the hub's access tables from the file; the
// release writes what the cache heard and the settings with the tables.
TEST(ServerAdminWebExtension, LoadingMakesTheDeviceInformationCacheAndReadsTheAccessTables)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(folder.WriteFile(
        "ServerParameters.xml",
        "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:AccessPermissionTables>"
        "<vuz:AllowUnlistedUsers>False</vuz:AllowUnlistedUsers></vuz:AccessPermissionTables>"
        "</vuz:ServerParameters>"));
    {
        CAdminBench bench;
        CAccessPermissionTables* tables = bench.m_pHub->GetAccessPermissionTables();
        // Checked before loading, so that the change seen afterwards is known to come from the
        // file.
        ASSERT_TRUE(tables->AdmitsAnyUserAsAdministrator());
        bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
        EXPECT_FALSE(tables->AreUnlistedUsersAllowed());
        EXPECT_FALSE(tables->AdmitsAnyUserAsAdministrator());

        CCaptureDeviceInformationExchange* cache = bench.m_pAdmin->GetDeviceInformationExchange();
        ASSERT_NE(nullptr, cache);
        EXPECT_TRUE(mu::FileExists(folder.Path("Devices").c_str()));
        CMonitorHandlersVector* handlers = bench.m_pHub->GetMonitorHandlers();
        ASSERT_EQ(2, handlers->GetNumHandlers()); // after the recorders
        // Cast to the interface, so that both sides of the comparison are pointers to the same
        // base. Handlers are numbered from 1 here, and the cache's monitor identifier is the same
        // number, 2.
        EXPECT_EQ(static_cast<IMonitorHandler*>(cache), handlers->GetHandler(2));
        EXPECT_EQ(2u, cache->GetMonitorIdentifier());

        CCaptureDeviceStatus status;
        status.m_iDeviceID = 7;
        status.m_wsDeviceName = L"gate camera";
        // Sent through the hub's handlers and not to the cache itself, so the name arrives only if
        // the cache was registered.
        handlers->AcceptCaptureDeviceStatus(status);
        std::wstring name;
        EXPECT_TRUE(cache->GetLastDeviceName(7, name)); // offline: answered by the cache
        EXPECT_EQ(L"gate camera", name);
        // The server's events history names the device that has left from the cache.
        CEventsHistory* events = bench.m_pHub->GetSharedEventsHistory();
        ASSERT_NE(nullptr, events);
        EXPECT_EQ(static_cast<IHasLastDeviceStatus*>(cache), events->GetLastDeviceStatusSource());
        // The event carries only the device's ID; the name expected in its entry has to come from
        // the cache.
        SCaptureDeviceEvent gone;
        gone.m_eetType = SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED;
        gone.m_iDeviceID = 7;
        int position = events->LogEvent(gone, false);
        ASSERT_GE(position, 0);
        int number = 0;
        std::wstring time, device, type, element, value, comment;
        ASSERT_TRUE(events->GetEventEntry(position, number, time, device, type, element, value, comment));
        EXPECT_EQ(L"gate camera", device);
        // Released while the hub is still alive, to see that the extension lets go of the cache
        // and that the history asks the hub for names again. The bench's destructor calls this a
        // second time, so a repeated release has to work.
        bench.m_pAdmin->ReleaseResources();
        EXPECT_EQ(nullptr, bench.m_pAdmin->GetDeviceInformationExchange());
        EXPECT_EQ(static_cast<IHasLastDeviceStatus*>(bench.m_pHub), events->GetLastDeviceStatusSource());
    }
    // Read after the release, which writes the cached status to a folder named by the device ID.
    EXPECT_NE(std::string::npos, folder.ReadFile("Devices/7/Status.xml").find("gate camera"));
    EXPECT_NE(std::string::npos, folder.ReadFile("ServerParameters.xml").find("vuz:AccessPermissionTables"));
}

// Loading the settings makes the server's events history hold the day's file: the events an
// earlier run wrote today are there, and new ones go after them.
TEST(ServerAdminWebExtension, TheEventsHistoryHoldsTheEventsOfTheDayFromTheStart)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // Today's file as an earlier run left it.
    CMediaRecorderConfiguration layout;
    // This configuration serves only to work out where a recorder with the same root folder keeps
    // today's file, so the test does not spell out the folder layout itself.
    layout.SetRootDir(folder.WPath() + L"/Recordings");
    mu::STimeComponents today;
    // The clock is read once, and the folder, the file name and the time in the records all use
    // that reading.
    mu::GetCurrentLocalTimeComponents(today);
    std::wstring relative, full;
    ASSERT_TRUE(layout.CreateDirectoryForNewFile(EFTC_RECORDING, today, 0, relative, full));
    std::wstring name;
    CEventsHistory::AppendFileNameForTime(today, 0, name);
    std::wstring widePath = full + L"/" + name;
    // Copies character by character, which fits paths of plain ASCII characters only.
    std::string path(widePath.begin(), widePath.end());
    char time[32];
    std::snprintf(time, sizeof(time), "%04d/%02d/%02d 00:00:01", today.m_iYear, today.m_iMonth, today.m_iDay);
    // A line of the file is the time, two spaces, the event's attributes and a line end of CR and
    // LF.
    std::string earlier = std::string(time) + "  vuz:DeviceID=\"7\" vuz:Type=\"Device Connected\"\r\n";
    {
        // Binary mode leaves the line ends as they are, and the scope closes the file before the
        // hub reads it.
        std::ofstream file(path, std::ios::binary);
        file << earlier << earlier;
    }
    {
        CAdminBench bench;
        bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
        CEventsHistory* events = bench.m_pHub->GetSharedEventsHistory();
        ASSERT_NE(nullptr, events);
        EXPECT_TRUE(events->IsFileBacked());
        // Two equal lines count as two events, and loading adds none of its own.
        EXPECT_EQ(2, events->GetNumberOfEntries());
    }
}

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Data/LoggingParameters.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/KeepingLogger.h"
#include "Runtime/FileTestSupport.h"
#include "ServerAdminWebExtension/ServerParamsStorage.h"
#include "Storage/SoftwareUpdatesConfiguration.h"

namespace
{

unsigned Mode(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 0777u;
}

// Tables that admit "alice" with her password and nobody unlisted.
void FillTables(CAccessPermissionTables& tables)
{
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"s3cret", false);
}

void ExpectFilled(const CAccessPermissionTables& tables)
{
    EXPECT_TRUE(tables.AcceptUser(L"alice", L"s3cret"));
    EXPECT_FALSE(tables.AcceptUser(L"alice", L"guess"));
    EXPECT_FALSE(tables.AcceptUser(L"bob", L"anything"));
    EXPECT_FALSE(tables.AdmitsAnyUserAsAdministrator());
}

const char FACTORY_FILE[] = "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">"
                            "<vuz:OtherRecord vuz:Value=\"7\"/></vuz:ServerParameters>";

} // namespace

// The tables go into the file and come back from it; the file and the backup it replaces are
// the owner's only, and the records the storage does not know stay.
TEST(ServerParamsStorage, AccessTablesRoundTripThroughAPrivateFile)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // A factory file readable by everyone.
    ASSERT_TRUE(folder.WriteFile("ServerParameters.xml", FACTORY_FILE));
    ASSERT_EQ(0, chmod(folder.Path("ServerParameters.xml").c_str(), 0644));
    const std::wstring file = folder.WPath() + L"/ServerParameters.xml";
    const std::wstring backup = folder.WPath() + L"/ServerParameters.bak";
    {
        CAccessPermissionTables tables;
        CServerParamsStorage storage;
        storage.SetFilePaths(file, backup);
        storage.SetAccessPermissionTables(&tables);
        ASSERT_TRUE(storage.Load());
        EXPECT_TRUE(tables.AdmitsAnyUserAsAdministrator()); // no tables in the file: factory state
        FillTables(tables);
        ASSERT_TRUE(storage.Save());
    }
    EXPECT_EQ(0600u, Mode(folder.Path("ServerParameters.xml")));
    EXPECT_EQ(0600u, Mode(folder.Path("ServerParameters.bak")));
    std::string saved = folder.ReadFile("ServerParameters.xml");
    EXPECT_NE(std::string::npos, saved.find("vuz:AccessPermissionTables"));
    EXPECT_NE(std::string::npos, saved.find("vuz:OtherRecord"));
    EXPECT_EQ(std::string::npos, saved.find("s3cret")); // kept as a hash

    CAccessPermissionTables loaded;
    CServerParamsStorage storage;
    storage.SetFilePaths(file, backup);
    storage.SetAccessPermissionTables(&loaded);
    ASSERT_TRUE(storage.Load());
    ExpectFilled(loaded);
    // Saved again, the file holds one tables element.
    ASSERT_TRUE(storage.Save());
    saved = folder.ReadFile("ServerParameters.xml");
    size_t first = saved.find("<vuz:AccessPermissionTables");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, saved.find("<vuz:AccessPermissionTables", first + 1));
}

// Once the tables go (the hub is released first at shutdown), later saves keep them as they
// were instead of dropping them from the file.
TEST(ServerParamsStorage, SavesAfterTheTablesWentKeepThem)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::wstring file = folder.WPath() + L"/ServerParameters.xml";
    {
        CAccessPermissionTables tables;
        FillTables(tables);
        CServerParamsStorage storage;
        storage.SetFilePaths(file, L"");
        storage.SetAccessPermissionTables(&tables);
        storage.SetAccessPermissionTables(nullptr);
        ASSERT_TRUE(storage.Save());
    }
    EXPECT_EQ(0600u, Mode(folder.Path("ServerParameters.xml")));
    CAccessPermissionTables loaded;
    CServerParamsStorage storage;
    storage.SetFilePaths(file, L"");
    storage.SetAccessPermissionTables(&loaded);
    ASSERT_TRUE(storage.Load());
    ExpectFilled(loaded);
}

// The software updates settings are read into the configuration given, written from it, and
// kept as they were once it goes.
TEST(ServerParamsStorage, SoftwareUpdatesSettingsRoundTrip)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(folder.WriteFile("ServerParameters.xml",
                                 "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">"
                                 "<vuz:SoftwareUpdatesConfig><vuz:RootDirectory>/srv/updates</vuz:RootDirectory>"
                                 "<vuz:EnableSoftwareUpdates>True</vuz:EnableSoftwareUpdates>"
                                 "</vuz:SoftwareUpdatesConfig></vuz:ServerParameters>"));
    const std::wstring file = folder.WPath() + L"/ServerParameters.xml";
    {
        CSoftwareUpdatesConfiguration configuration;
        CServerParamsStorage storage;
        storage.SetFilePaths(file, L"");
        storage.SetSoftwareUpdatesConfiguration(&configuration);
        ASSERT_TRUE(storage.Load());
        EXPECT_TRUE(configuration.m_bEnableSoftwareUpdates);
        EXPECT_EQ(L"/srv/updates", configuration.m_wsRootDirectory);
        configuration.m_wsRootDirectory = L"/srv/packages";
        storage.SetSoftwareUpdatesConfiguration(nullptr);
        configuration.m_wsRootDirectory = L"/changed/after";
        ASSERT_TRUE(storage.Save());
    }
    std::string saved = folder.ReadFile("ServerParameters.xml");
    size_t first = saved.find("<vuz:SoftwareUpdatesConfig>");
    ASSERT_NE(std::string::npos, first) << saved;
    EXPECT_EQ(std::string::npos, saved.find("<vuz:SoftwareUpdatesConfig>", first + 1)) << saved;
    EXPECT_NE(std::string::npos, saved.find("/srv/packages")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("/changed/after")) << saved;
}

// The logging settings, the debug log's size bound among them, are read into the recorder's
// parameters, written from them, and kept as they were once they go.
TEST(ServerParamsStorage, LoggingParametersRoundTrip)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(folder.WriteFile("ServerParameters.xml",
                                 "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">"
                                 "<vuz:LoggingParameters><vuz:LogSeverity>Error</vuz:LogSeverity>"
                                 "<vuz:MaxDebugLogFileSize>5</vuz:MaxDebugLogFileSize>"
                                 "</vuz:LoggingParameters></vuz:ServerParameters>"));
    const std::wstring file = folder.WPath() + L"/ServerParameters.xml";
    {
        SLoggingParameters parameters;
        CServerParamsStorage storage;
        storage.SetFilePaths(file, L"");
        storage.SetLoggingParameters(&parameters);
        ASSERT_TRUE(storage.Load());
        EXPECT_EQ(IBaseLogger::SEV_ERROR, parameters.m_eLogSeverity.load());
        EXPECT_EQ(5ULL * 1024 * 1024, parameters.GetMaxDebugLogFileBytes());
        EXPECT_EQ(200, parameters.m_iMaxNumberOfLogMessages.load());  // not in the file
        parameters.m_iMaxDebugLogFileMegabytes = 7;
        storage.SetLoggingParameters(nullptr);
        parameters.m_iMaxDebugLogFileMegabytes = 9;
        ASSERT_TRUE(storage.Save());
    }
    SLoggingParameters loaded;
    CServerParamsStorage storage;
    storage.SetFilePaths(file, L"");
    storage.SetLoggingParameters(&loaded);
    ASSERT_TRUE(storage.Load());
    EXPECT_EQ(7, loaded.m_iMaxDebugLogFileMegabytes.load());
    EXPECT_EQ(IBaseLogger::SEV_ERROR, loaded.m_eLogSeverity.load());
    ASSERT_TRUE(storage.Save());
    std::string saved = folder.ReadFile("ServerParameters.xml");
    size_t first = saved.find("<vuz:LoggingParameters");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, saved.find("<vuz:LoggingParameters", first + 1));
}

using testsupport::CKeepingLogger;

namespace
{

// A storage on the two files of a scratch folder, logging into the logger given.
struct SStorageFiles
{
    filetest::CScratchFolder m_folder;
    std::wstring File() const { return m_folder.WPath() + L"/ServerParameters.xml"; }
    std::wstring Backup() const { return m_folder.WPath() + L"/ServerParameters.bak"; }
    void Open(CServerParamsStorage& storage, CKeepingLogger* logger = nullptr)
    {
        storage.SetFilePaths(File(), Backup());
        storage.SetXMLLogger(logger);
    }
};

const char SIX_THREADS_FILE[] = "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
                                "<vuz:Threads><vuz:Input>6</vuz:Input></vuz:Threads>"
                                "</vuz:ServerAdminSettings></vuz:ServerParameters>";

} // namespace

// Without files the settings keep their defaults and the load says it failed, without a
// problem to report; an empty path neither loads nor saves.
TEST(ServerParamsStorage, NoFilesKeepTheDefaults)
{
    SStorageFiles files;
    ASSERT_TRUE(files.m_folder.IsValid());
    CServerParamsStorage storage;
    EXPECT_FALSE(storage.Load());
    EXPECT_FALSE(storage.Save());
    files.Open(storage);
    EXPECT_FALSE(storage.Load());
    EXPECT_TRUE(storage.GetLoadProblem().empty());
    CServerAdminSettings* settings = storage.GetServerAdminSettings();
    EXPECT_EQ(1, settings->GetNumInputThreads());
    EXPECT_EQ(10000, settings->GetBinaryPacketsPoolSize());
    EXPECT_EQ(512, settings->GetConnectionPacketsPoolSize());
    EXPECT_TRUE(settings->AreInsecureConnectionsAllowed());
    EXPECT_TRUE(settings->AreSecureConnectionsAllowed());
}

// Each save keeps the previous file as the backup and leaves no temporary file; the file
// holds the records in their order with the guest devices last.
TEST(ServerParamsStorage, TwoSavesKeepTheFirstAsTheBackup)
{
    SStorageFiles files;
    ASSERT_TRUE(files.m_folder.IsValid());
    CServerParamsStorage storage;
    files.Open(storage);
    storage.GetServerAdminSettings()->SetNumInputThreads(3);
    ASSERT_TRUE(storage.Save());
    EXPECT_FALSE((access(files.m_folder.Path("ServerParameters.bak").c_str(), F_OK) == 0));
    std::string first = files.m_folder.ReadFile("ServerParameters.xml");
    storage.GetServerAdminSettings()->SetNumInputThreads(4);
    ASSERT_TRUE(storage.Save());
    EXPECT_EQ(first, files.m_folder.ReadFile("ServerParameters.bak"));
    std::string second = files.m_folder.ReadFile("ServerParameters.xml");
    EXPECT_NE(std::string::npos, second.find("<vuz:Input>4</vuz:Input>"));
    EXPECT_NE(std::string::npos, first.find("<vuz:Input>3</vuz:Input>"));
    EXPECT_FALSE((access(files.m_folder.Path("ServerParameters.xml.tmp").c_str(), F_OK) == 0));
    EXPECT_EQ(0600u, Mode(files.m_folder.Path("ServerParameters.bak")));

    size_t admin = second.find("<vuz:ServerAdminSettings");
    size_t status = second.find("<vuz:MediaRecorderStatus");
    size_t guests = second.find("<vuz:GuestDevices");
    ASSERT_NE(std::string::npos, admin);
    ASSERT_NE(std::string::npos, status);
    ASSERT_NE(std::string::npos, guests);
    EXPECT_LT(admin, status);
    EXPECT_LT(status, guests);
    EXPECT_EQ(std::string::npos, second.find("<vuz:AccessPermissionTables")); // no tables given
    EXPECT_EQ(guests, second.rfind("<vuz:"));
}

// A damaged settings file next to a good backup: the settings come from the backup, and the
// log and the load problem say so. Both damaged: the running settings stay as they were.
TEST(ServerParamsStorage, ADamagedFileIsReportedAndTheBackupUsed)
{
    SStorageFiles files;
    ASSERT_TRUE(files.m_folder.IsValid());
    ASSERT_TRUE(files.m_folder.WriteFile("ServerParameters.xml", "<vuz:ServerParameters xmlns:vuz=\"x\"><broken"));
    ASSERT_TRUE(files.m_folder.WriteFile("ServerParameters.bak", SIX_THREADS_FILE));
    CKeepingLogger logger;
    CServerParamsStorage storage;
    files.Open(storage, &logger);
    ASSERT_TRUE(storage.Load());
    EXPECT_EQ(6, storage.GetServerAdminSettings()->GetNumInputThreads());
    EXPECT_NE(std::wstring::npos, storage.GetLoadProblem().find(L"could not be read"));
    EXPECT_EQ(1, logger.CountAt(L"Settings file could not be read", IBaseLogger::SEV_ERROR));
    EXPECT_EQ(1, logger.CountAt(L"Settings taken from the backup", IBaseLogger::SEV_WARNING));

    ASSERT_TRUE(files.m_folder.WriteFile("ServerParameters.bak", "not xml"));
    storage.GetServerAdminSettings()->SetNumInputThreads(2);
    EXPECT_FALSE(storage.Load());
    EXPECT_EQ(2, storage.GetServerAdminSettings()->GetNumInputThreads());
    EXPECT_NE(std::wstring::npos, storage.GetLoadProblem().find(L"default settings"));
}

// A settings file that parses but has another root leaves the defaults in force, as before,
// but no longer in silence: the load problem and the log say so.
TEST(ServerParamsStorage, AFileWithAnotherRootIsReported)
{
    SStorageFiles files;
    ASSERT_TRUE(files.m_folder.IsValid());
    ASSERT_TRUE(files.m_folder.WriteFile("ServerParameters.xml",
                                         "<vuz:Other xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
                                         "<vuz:Threads><vuz:Input>9</vuz:Input></vuz:Threads>"
                                         "</vuz:ServerAdminSettings></vuz:Other>"));
    ASSERT_TRUE(files.m_folder.WriteFile("ServerParameters.bak", SIX_THREADS_FILE));
    CKeepingLogger logger;
    CServerParamsStorage storage;
    files.Open(storage, &logger);
    storage.GetServerAdminSettings()->SetNumInputThreads(2);
    EXPECT_FALSE(storage.Load());
    EXPECT_EQ(2, storage.GetServerAdminSettings()->GetNumInputThreads());
    EXPECT_NE(std::wstring::npos, storage.GetLoadProblem().find(L"is no settings document (root \"vuz:Other\")"));
    EXPECT_NE(std::wstring::npos, storage.GetLoadProblem().find(L"the default settings are used"));
    EXPECT_EQ(1, logger.CountAt(L"Settings file is no settings document", IBaseLogger::SEV_ERROR));
}

// Documents given as text: a root without the prefix, another root or text that does not
// parse are refused and change nothing; a document without "vuz:Threads" keeps the threads.
TEST(ServerParamsStorage, DocumentsAreRefusedWholeOrReadField)
{
    CServerParamsStorage storage;
    storage.GetServerAdminSettings()->SetNumInputThreads(5);
    const char* refused[] = {
        "<ServerParameters><vuz:ServerAdminSettings xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:Threads>"
        "<vuz:Input>9</vuz:Input></vuz:Threads></vuz:ServerAdminSettings></ServerParameters>",
        "<vuz:Other xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings><vuz:Threads>"
        "<vuz:Input>9</vuz:Input></vuz:Threads></vuz:ServerAdminSettings></vuz:Other>",
        "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings><vuz:Threads>"
        "<vuz:Input>9</vuz:Input></vuz:Threads></vuz:ServerAdminSettings>",
        "",
    };
    for (const char* text : refused)
    {
        EXPECT_FALSE(storage.Load(std::string(text))) << text;
        EXPECT_EQ(5, storage.GetServerAdminSettings()->GetNumInputThreads()) << text;
    }
    EXPECT_TRUE(storage.Load(std::string("<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">"
                                         "<vuz:ServerAdminSettings><vuz:ConnectPeers>True</vuz:ConnectPeers>"
                                         "</vuz:ServerAdminSettings></vuz:ServerParameters>")));
    EXPECT_EQ(5, storage.GetServerAdminSettings()->GetNumInputThreads());
    EXPECT_TRUE(storage.GetServerAdminSettings()->IsP2P());

    std::string text;
    storage.Save(text);
    CServerParamsStorage other;
    ASSERT_TRUE(other.Load(text));
    EXPECT_EQ(5, other.GetServerAdminSettings()->GetNumInputThreads());
}

// A save that cannot write (the folder is gone) fails, says why in the log, and leaves the
// previous file and no temporary file behind when the folder can be written again.
TEST(ServerParamsStorage, AFailedWriteIsReportedAndKeepsTheFile)
{
    SStorageFiles files;
    ASSERT_TRUE(files.m_folder.IsValid());
    ASSERT_TRUE(files.m_folder.MakeFolder("sub"));
    CKeepingLogger logger;
    CServerParamsStorage storage;
    storage.SetXMLLogger(&logger);
    storage.SetFilePaths(files.m_folder.WPath() + L"/missing/ServerParameters.xml",
                         files.m_folder.WPath() + L"/missing/ServerParameters.bak");
    EXPECT_FALSE(storage.Save());
    EXPECT_EQ(1, logger.CountAt(L"Settings file not saved", IBaseLogger::SEV_ERROR));
}

// Label "threads": ServerParamsStorage.ConcurrentSavesAndLoadsKeepAWholeFile
// Saves and loads from several threads at once never leave a file that does not load.
TEST(ServerParamsStorage, ConcurrentSavesAndLoadsKeepAWholeFile)
{
    SStorageFiles files;
    ASSERT_TRUE(files.m_folder.IsValid());
    CServerParamsStorage storage;
    files.Open(storage);
    ASSERT_TRUE(storage.Save());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 20; ++i)
            {
                if (t % 2 ? !storage.Save() : !storage.Load())
                    ++failures;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    CServerParamsStorage reader;
    files.Open(reader);
    EXPECT_TRUE(reader.Load());
    EXPECT_TRUE(reader.GetLoadProblem().empty());
}

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "Data/LoggingParameters.h"
#include "Hub/AccessPermissionTables.h"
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

// The software update pages over a hub and an extension on a scratch data folder: the catalogue
// page, the switch, the folder form, uploads and deletions, and the catalogue settings changed
// by the pages while other threads read them.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "Data/HTMLEscapes.h"
#include "Data/LogRecorder.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FileTestSupport.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "ServerAdminWebExtension/ServerAdminSoftwareUpdatePages.h"
#include "ServerAdminWebExtension/ServerAdminStatusPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "Storage/SoftwareUpdatesMap.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"
#include "Support/LogRecords.h"

namespace
{

const char BOUNDARY[] = "----vuzboundary7";

// A connection that sends a multipart body with the boundary given (none when empty).
class CUploadContext : public CAdminContextDouble
{
public:
    const char* GetContentBoundary() override { return m_sBoundary.empty() ? nullptr : m_sBoundary.c_str(); }
    std::string m_sBoundary = BOUNDARY;
};

// A ".ldr" package of the version for a Device Application on Linux x86.
std::string Package(unsigned int version, size_t size = 300)
{
    std::string record("\x01\x2F\x38\xA5", 4);
    for (int i = 3; i >= 0; --i)
        record.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
    record += std::string("\x02\0\0\0\x06\0\0\0", 8);
    std::string bytes(size, '\x5A');
    bytes.replace(40, record.size(), record);
    return bytes;
}

std::string Multipart(const std::string& field, const std::string& fileName, const std::string& data)
{
    return std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" +
           BOUNDARY + "--\r\n";
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> FolderNames(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// The hub, the extension on a scratch data folder (updates in "SoftwareUpdates") and a logger
// that keeps every record.
class SoftwareUpdatePages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.IsValid());
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        m_pRecorder->AddRef();
        m_pRecorder->SetLowestLogSeverity(IBaseLogger::SEV_UNDEFINED);
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->SetLogger(m_pRecorder);
        m_pHub->InitializeResources();
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(m_pRecorder);
        m_pAdmin->SetProtocolManagement(m_pHub);
        m_pAdmin->InitFromDataFolder(m_folder.WPath() + L"/");
        m_sUpdates = m_folder.Path("SoftwareUpdates");
        m_session.SetCookie("0123456789abcdef");
    }
    void TearDown() override
    {
        if (!m_pAdmin)
            return;
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pRecorder->Release();
    }

    typedef bool (*PFN_Get)(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext*,
                            const std::string&, const CURLParamsMap&, bool);

    std::string Get(PFN_Get page, const std::string& query = std::string())
    {
        CURLParamsMap parameters;
        parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
        CAdminContextDouble context;
        EXPECT_TRUE(page(m_pAdmin, &m_session, &context, "/page", parameters, true));
        return context.Take();
    }
    std::string SetFolder(const std::string& form)
    {
        CAdminContextDouble context;
        EXPECT_TRUE(SetSoftwareUpdateParams(m_pAdmin, &m_session, &context, "/set_swupdate_params", CURLParamsMap(),
                                            form.data(), static_cast<int>(form.size())));
        return context.Take();
    }
    std::string Upload(const std::string& body, const std::string& boundary = BOUNDARY)
    {
        CUploadContext context;
        context.m_sBoundary = boundary;
        EXPECT_TRUE(SetSoftwareUpdateFileContent(m_pAdmin, &m_session, &context, "/software_file_content",
                                                 CURLParamsMap(), body.data(), static_cast<int>(body.size())));
        return context.Take();
    }
    std::string Read(const std::string& path)
    {
        std::string bytes;
        CFileAccess::ReadRegularFile(std::wstring(path.begin(), path.end()).c_str(), bytes, 1 << 20);
        return bytes;
    }
    int CountRecords(const std::wstring& text) { return logtest::CountLogRecords(m_pRecorder, text); }
    CSoftwareUpdatesConfiguration* Configuration() { return m_pHub->GetSoftwareUpdatesConfigPtr(); }
    int CatalogueSize() { return m_pHub->GetSoftwareUpdateFileEntries(nullptr, 0); }

    filetest::CScratchFolder m_folder;
    CLogRecorder* m_pRecorder = nullptr;
    CMessagingProtocolManagement* m_pHub = nullptr;
    CServerAdminWebExtension* m_pAdmin = nullptr;
    CServerAdminSessionContext m_session;
    std::string m_sUpdates;
};

} // namespace

// An empty catalogue still offers the switch, "Configure" and "Upload"; a package is listed
// with its application, platform, version (most significant byte first), escaped name and a
// Delete button that carries the name and the session's token.
TEST_F(SoftwareUpdatePages, TheListShowsTheCatalogue)
{
    std::string page = Get(SoftwareUpdatesList);
    EXPECT_TRUE(Has(page, "<title>Software Updates List</title>")) << page;
    EXPECT_TRUE(Has(page, "No software update files found.")) << page;
    EXPECT_TRUE(Has(page, "Software updates are disabled.")) << page;
    EXPECT_TRUE(Has(page, "config_software_updates") && Has(page, "upload_software_file")) << page;
    const std::string token = CServerAdminWebExtension::GetRequestToken(&m_session);
    ASSERT_EQ(32u, token.size());
    EXPECT_TRUE(Has(page, "action='enable_software_updates'") && Has(page, "name='enable' value='true'") &&
                Has(page, "name='token' value='" + token + "'"))
        << page;

    ASSERT_TRUE(m_folder.WriteFile("SoftwareUpdates/a&b.ldr", Package(0x06050001, 2048)));
    ASSERT_TRUE(m_pHub->RebuildSoftwareUpdatesMap());
    page = Get(SoftwareUpdatesList);
    EXPECT_FALSE(Has(page, "No software update files found.")) << page;
    EXPECT_TRUE(Has(page, "<td>Device Application</td><td>Linux x86</td><td>6.5.0.1</td><td>a&amp;b.ldr</td>"))
        << page;
    EXPECT_TRUE(Has(page, "action='del_software_update_file'") && Has(page, "name='filename' value='a&amp;b.ldr'"))
        << page;
}

// The switch takes "true" and "false" only, saves the settings and returns to the list.
TEST_F(SoftwareUpdatePages, TheSwitchTakesTrueOrFalse)
{
    struct
    {
        const char* m_pszQuery;
        const char* m_pszAnswer;
        bool m_bEnabledAfter;
    } cases[] = {
        {"", "Error: Missing enable parameter", false},
        {"enable=TRUE", "Error: Illegal value for enable parameter", false},
        {"enable=1", "Error: Illegal value for enable parameter", false},
        {"enable=true", "url=software_updates_list", true},
        {"enable=yes", "Error: Illegal value for enable parameter", true},
        {"enable=false", "url=software_updates_list", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_pszQuery);
        EXPECT_TRUE(Has(Get(EnableSoftwareUpdates, c.m_pszQuery), c.m_pszAnswer));
        EXPECT_EQ(c.m_bEnabledAfter, Configuration()->AreUpdatesEnabled());
    }
    Get(EnableSoftwareUpdates, "enable=true");
    EXPECT_TRUE(Has(Read(m_folder.Path("ServerParameters.xml")),
                    "<vuz:EnableSoftwareUpdates>True</vuz:EnableSoftwareUpdates>"));
    EXPECT_TRUE(Has(Get(SoftwareUpdatesList), "Software updates are enabled."));
}

// The folder form shows the folder escaped; the change trims it, creates it and rescans only
// when "rescan" is on.
TEST_F(SoftwareUpdatePages, TheFolderChangeCreatesTheFolderAndRescansOnRequest)
{
    Configuration()->SetRootDirectory(m_folder.WPath("a'b"));
    EXPECT_TRUE(Has(Get(ConfigureSoftwareUpdates), "name='swupdatesdir' size='70' value='" +
                                                       m_folder.Path("a&#39;b") + "'"))
        << Get(ConfigureSoftwareUpdates);

    EXPECT_TRUE(Has(SetFolder("rescan=on"), "Error: No software updates directory."));
    ASSERT_TRUE(m_folder.WriteFile("SoftwareUpdates/one.ldr", Package(0x01000000)));
    std::string reply = SetFolder("swupdatesdir=%20" + m_sUpdates + "%20&rescan=on");
    EXPECT_TRUE(Has(reply, "url=software_updates_list")) << reply;
    EXPECT_EQ(m_folder.WPath("SoftwareUpdates"), Configuration()->GetRootDirectory());
    EXPECT_EQ(1, CatalogueSize());

    // Without the box the folder changes but the catalogue stays until the next rebuild.
    std::string other = m_folder.Path("new/updates");
    EXPECT_TRUE(Has(SetFolder("swupdatesdir=" + other), "url=software_updates_list"));
    EXPECT_TRUE(mu::FileExists(other.c_str())) << "the folder and its parents are created";
    EXPECT_EQ(1, CatalogueSize());
    EXPECT_TRUE(Has(Read(m_folder.Path("ServerParameters.xml")), "<vuz:RootDirectory>" + other));
    SetFolder("swupdatesdir=" + other + "&rescan=on");
    EXPECT_EQ(0, CatalogueSize());
}

// Uploads are written into the updates folder: one that is no absolute path, the data folder,
// or a folder that holds the settings file, the program or the recordings and downloads roots
// (links resolved) is refused and the folder stays as it was.
TEST_F(SoftwareUpdatePages, TheFolderMayNotHoldWhatTheServerReads)
{
    ASSERT_EQ(0, symlink(m_folder.Path().c_str(), m_folder.Path("link").c_str()));
    char program[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", program, sizeof(program) - 1), 0);
    std::string programFolder = program;
    programFolder.erase(programFolder.rfind('/'));
    const std::string data = m_folder.Path();
    const std::string refused[] = {
        "%20%20",
        "relative/updates",
        data,
        data + "/",
        data + "/SoftwareUpdates/..",
        m_folder.Path("link"),
        data.substr(0, data.rfind('/')),
        m_folder.Path("Recordings"),
        m_folder.Path("Downloads"),
        programFolder,
        "/",
    };
    for (const std::string& folder : refused)
    {
        SCOPED_TRACE(folder);
        std::string reply = SetFolder("swupdatesdir=" + folder + "&rescan=on");
        EXPECT_TRUE(Has(reply, "400 Bad Request") && Has(reply, "Invalid software updates directory")) << reply;
        EXPECT_EQ(m_folder.WPath("SoftwareUpdates"), Configuration()->GetRootDirectory());
    }
    EXPECT_GE(CountRecords(L"Software updates folder refused"), 1);
    // A folder inside the recordings is none of them.
    EXPECT_TRUE(Has(SetFolder("swupdatesdir=" + m_folder.Path("Recordings/updates")), "url=software_updates_list"));

    // A folder restored from a settings file is checked again at the upload: the settings file
    // is never written.
    const std::string settings = Read(m_folder.Path("ServerParameters.xml"));
    Configuration()->SetRootDirectory(m_folder.WPath(""));
    std::string reply = Upload(Multipart("file", "ServerParameters.xml", Package(0x01000000)));
    EXPECT_TRUE(Has(reply, "409 Conflict")) << reply;
    EXPECT_EQ(settings, Read(m_folder.Path("ServerParameters.xml")));
}

// A file that is no package is refused with the reason and not kept: the earlier file of the
// name stays, and nothing is left in the folder.
TEST_F(SoftwareUpdatePages, AnUploadThatIsNoPackageIsRefused)
{
    const std::string older = Package(0x01000000);
    ASSERT_TRUE(m_folder.WriteFile("SoftwareUpdates/pkg.ldr", older));
    const std::string refused[] = {
        Multipart("file", "pkg.ldr", std::string(5000, 'b')),
        Multipart("file", "pkg.ldr", Package(0)),
        Multipart("file", "notes.txt", Package(0x02000000)),
        Multipart("file", "pkg.tgz", std::string(300, 'z')),
    };
    for (const std::string& body : refused)
    {
        std::string reply = Upload(body);
        EXPECT_TRUE(Has(reply, "415 Unsupported Media Type") && Has(reply, "Not a software update package")) << reply;
    }
    EXPECT_EQ(older, Read(m_sUpdates + "/pkg.ldr"));
    EXPECT_EQ(std::vector<std::string>{"pkg.ldr"}, FolderNames(m_sUpdates));
    EXPECT_EQ(4, CountRecords(L"Software update file refused"));
}

// A large upload arrives in the session's file: the part is found in it piece by piece and
// stored as from memory; the file is closed with the request.
TEST_F(SoftwareUpdatePages, AnUploadWrittenToDiskIsStored)
{
    const std::string package = Package(0x03000000, 200 * 1000);
    const std::string body = std::string("--") + BOUNDARY +
                             "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n" +
                             Multipart("file", "big.ldr", package).substr(0);
    int descriptor = OpenSoftwareUploadFile(m_pAdmin);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(static_cast<ssize_t>(body.size()), write(descriptor, body.data(), body.size()));
    EXPECT_TRUE(FolderNames(m_sUpdates).empty()) << "the file has no name";
    m_session.SetUploadFile(descriptor);
    CUploadContext context;
    EXPECT_TRUE(SetSoftwareUpdateFileContent(m_pAdmin, &m_session, &context, "/software_file_content",
                                             CURLParamsMap(), nullptr, static_cast<int>(body.size())));
    std::string reply = context.Take();
    EXPECT_TRUE(Has(reply, "url=software_updates_list")) << reply;
    EXPECT_EQ(package, Read(m_sUpdates + "/big.ldr"));
    EXPECT_EQ(-1, m_session.TakeUploadFile()) << "the request took the file";
}

// An upload keeps the last section of the sent name, replaces a file of that name, leaves no
// temporary file and enters the catalogue; bad bodies and names get their error pages.
TEST_F(SoftwareUpdatePages, AnUploadStoresTheLastSectionOfItsName)
{
    ASSERT_TRUE(m_folder.WriteFile("SoftwareUpdates/pkg.ldr", "old"));
    const std::string package = Package(0x02000000, 5000);
    std::string reply = Upload(Multipart("file", "C:\\dir\\pkg.ldr", package));
    EXPECT_TRUE(Has(reply, "url=software_updates_list")) << reply;
    EXPECT_EQ(package, Read(m_sUpdates + "/pkg.ldr"));
    EXPECT_EQ(std::vector<std::string>{"pkg.ldr"}, FolderNames(m_sUpdates));
    EXPECT_EQ(1, CatalogueSize());

    EXPECT_TRUE(Has(Upload(Multipart("file", "/home/u/other.ldr", package)), "url=software_updates_list"));
    EXPECT_EQ(package, Read(m_sUpdates + "/other.ldr"));

    struct
    {
        std::string m_sBody;
        std::string m_sBoundary;
        const char* m_pszAnswer;
    } cases[] = {
        {Multipart("file", "x.ldr", "1"), "", "Error: Invalid upload protocol"},
        {"no multipart here", BOUNDARY, "Error: Failed to parse uploaded content"},
        {Multipart("other", "x.ldr", "1"), BOUNDARY, "Error: Failed to find file in uploaded content"},
        {Multipart("file", "C:\\dir\\", "1"), BOUNDARY, "400 Bad Request"},
        {Multipart("file", "..", "1"), BOUNDARY, "400 Bad Request"},
        {Multipart("file", "up/..", "1"), BOUNDARY, "400 Bad Request"},
        {Multipart("file", ".", "1"), BOUNDARY, "400 Bad Request"},
        {Multipart("file", "a\tb.ldr", "1"), BOUNDARY, "400 Bad Request"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_pszAnswer);
        EXPECT_TRUE(Has(Upload(c.m_sBody, c.m_sBoundary), c.m_pszAnswer));
    }
    EXPECT_EQ(5, CountRecords(L"Software update file name refused"));
    EXPECT_EQ((std::vector<std::string>{"other.ldr", "pkg.ldr"}).size(), FolderNames(m_sUpdates).size());
}

// An upload that cannot be written names the target in its error and leaves nothing behind.
TEST_F(SoftwareUpdatePages, AFailedUploadLeavesNoFile)
{
    Configuration()->SetRootDirectory(m_folder.WPath("missing"));
    std::string reply = Upload(Multipart("file", "pkg.ldr", "data"));
    EXPECT_TRUE(Has(reply, "Error: Failed to open target file &quot;pkg.ldr&quot; in &quot;" +
                               m_folder.Path("missing/pkg.ldr") + "&quot;: No such file or directory"))
        << reply;
    EXPECT_FALSE(mu::FileExists(m_folder.Path("missing").c_str()));

    // A folder in the way of the target: the rename fails, the temporary file goes.
    ASSERT_TRUE(m_folder.MakeFolder("SoftwareUpdates/taken.ldr"));
    Configuration()->SetRootDirectory(m_folder.WPath("SoftwareUpdates"));
    reply = Upload(Multipart("file", "taken.ldr", Package(0x01000000)));
    EXPECT_TRUE(Has(reply, "Error: Target file &quot;taken.ldr&quot; write 300 bytes failed")) << reply;
    EXPECT_EQ(std::vector<std::string>{"taken.ldr"}, FolderNames(m_sUpdates));
}

// Deletion takes a bare name inside the folder only; a missing file counts as deleted.
TEST_F(SoftwareUpdatePages, DeletionStaysInsideTheFolder)
{
    ASSERT_TRUE(m_folder.WriteFile("outside.ldr", Package(0x01000000)));
    ASSERT_TRUE(m_folder.WriteFile("SoftwareUpdates/in.ldr", Package(0x01000000)));
    ASSERT_TRUE(m_pHub->RebuildSoftwareUpdatesMap());
    const char* refused[] = {"filename=../outside.ldr", "filename=" , "filename=..", "filename=%2Ftmp%2Fx",
                             "filename=..%5Coutside.ldr"};
    for (const char* query : refused)
    {
        SCOPED_TRACE(query);
        std::string reply = Get(DeleteSoftwareUpdateFile, query);
        EXPECT_TRUE(Has(reply, "403 Forbidden") && Has(reply, "Invalid file name")) << reply;
    }
    EXPECT_EQ(5, CountRecords(L"Software update file deletion refused"));
    EXPECT_TRUE(mu::FileExists(m_folder.Path("outside.ldr").c_str()));
    EXPECT_TRUE(Has(Get(DeleteSoftwareUpdateFile), "Error: Missing filename parameter"));

    EXPECT_TRUE(Has(Get(DeleteSoftwareUpdateFile, "filename=gone.ldr"), "url=software_updates_list"));
    EXPECT_EQ(1, CatalogueSize());
    EXPECT_TRUE(Has(Get(DeleteSoftwareUpdateFile, "filename=in.ldr"), "url=software_updates_list"));
    EXPECT_FALSE(mu::FileExists(m_folder.Path("SoftwareUpdates/in.ldr").c_str()));
    EXPECT_EQ(0, CatalogueSize());
}

// The upload form posts to the page with the connection's identifier and the session's token,
// and its progress frame follows the same connection on the request's host.
TEST_F(SoftwareUpdatePages, TheUploadFormCarriesTheConnectionAndTheToken)
{
    std::string page = Get(UploadSoftwareFile);
    const std::string token = CServerAdminWebExtension::GetRequestToken(&m_session);
    EXPECT_TRUE(Has(page, "action='software_file_content?context_id=1&amp;token=" + token + "'")) << page;
    EXPECT_TRUE(Has(page, "enctype='multipart/form-data'") && Has(page, "name='file' size='40'")) << page;
    EXPECT_TRUE(Has(page, ".src = \"" + mu::JavaScriptString(std::string("http://127.0.0.1:12654/queries/"
                                                                          "transfer_progress?context_id=1")) +
                              "\";"))
        << page;
    EXPECT_TRUE(Has(page, "id='fileprogress'")) << page;
}

// The temporary name of an upload is never taken by the catalogue for a package.
TEST_F(SoftwareUpdatePages, ATemporaryUploadIsNoPackage)
{
    std::wstring name = MakeSoftwareUploadTemporaryName();
    EXPECT_NE(name, MakeSoftwareUploadTemporaryName());
    std::string narrow(name.begin(), name.end());
    ASSERT_TRUE(m_folder.WriteFile("SoftwareUpdates/" + narrow, Package(0x01000000)));
    ASSERT_TRUE(m_pHub->RebuildSoftwareUpdatesMap());
    EXPECT_EQ(0, CatalogueSize());
}

class SoftwareUpdatePagesThreads : public SoftwareUpdatePages
{
};

// Label "threads": SoftwareUpdatePagesThreads.*
// The switch and the folder change while other threads read the settings, save them and list
// the catalogue (run under TSan too).
TEST_F(SoftwareUpdatePagesThreads, SettingsChangeWhileOthersReadThem)
{
    ASSERT_TRUE(m_folder.WriteFile("SoftwareUpdates/one.ldr", Package(0x01000000)));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&]() {
            while (!done)
            {
                std::wstring root = Configuration()->GetRootDirectory();
                if (root != m_folder.WPath("SoftwareUpdates") && root != m_folder.WPath("Other"))
                    ++wrong;
                Configuration()->AreUpdatesEnabled();
                m_pAdmin->SaveSettings();
                std::vector<SSoftwareUpdateFileEntry> entries(4);
                m_pHub->GetSoftwareUpdateFileEntries(entries.data(), 4);
            }
        });
    for (int i = 0; i < 20; ++i)
    {
        Get(EnableSoftwareUpdates, i % 2 ? "enable=true" : "enable=false");
        SetFolder("swupdatesdir=" + m_folder.Path(i % 2 ? "SoftwareUpdates" : "Other") + "&rescan=on");
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(1, CatalogueSize());
}

// The Files and Folders page reads the updates folder while the folder page sets it (run under
// TSan): it shows one of the two folders whole.
TEST_F(SoftwareUpdatePagesThreads, TheFilesPageReadsTheFolderWhileItChanges)
{
    const std::string folders[] = {m_folder.Path("SoftwareUpdates"), m_folder.Path("Other")};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&]() {
        while (!done)
        {
            std::string page = Get(FilesAndFolders);
            if (!Has(page, folders[0] + "<") && !Has(page, folders[1] + "<"))
                ++wrong;
        }
    });
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(Has(SetFolder("swupdatesdir=" + folders[i % 2]), "url=software_updates_list"));
    done = true;
    reader.join();
    EXPECT_EQ(0, wrong.load());
}

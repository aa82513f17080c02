// The administration pages of the access tables through the site's routing, logged in and with
// the session's token: users and device passwords (stored as the pages promise, never shown
// back), the level tables edited by position, the table-wide settings, the lists' paging and
// red cells, deletions, the escaping of names, and the search.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Data/HTMLEscapes.h"
#include "Data/LogRecorder.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/ServerAdminAccessPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

namespace
{

const char SECRET_HASH[] = "5EBE2294ECD0E0F08EAB7690D2A6EE69"; // MD5 of "secret"

// The extension with a hub on a data folder of its own, logged in with a changed password.
class CAccessBench
{
public:
    CAccessBench()
    {
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        m_pRecorder->AddRef();
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(m_pRecorder);
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(m_pRecorder);
        m_pAdmin->SetProtocolManagement(m_pHub);
        if (m_folder.IsValid())
            m_pAdmin->InitFromDataFolder(m_folder.WPath() + L"/");
        m_pAdmin->SetAdminPassword("admin pw");
        std::string cookie;
        m_pAdmin->GetSessionCookies()->CreateCookie(cookie);
        m_context.m_sCookies = "sid=" + cookie;
        std::string form = Get("/admin/edit_user");
        size_t at = form.find("name='token' value='");
        if (at != std::string::npos)
            m_sToken = form.substr(at + 20, form.find('\'', at + 20) - at - 20);
    }
    ~CAccessBench()
    {
        m_pAdmin->ReleasePrivateData(m_context.m_pPrivateData);
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pRecorder->Release();
    }

    std::string Get(const std::string& url)
    {
        m_pAdmin->Get(&m_context, url.c_str(), true);
        return m_context.Take();
    }
    // A form of the site's pages: with the session's token.
    std::string Post(const std::string& url, const std::string& form)
    {
        std::string body = form + "&token=" + m_sToken;
        m_pAdmin->Post(&m_context, url.c_str(), body.data(), static_cast<int>(body.size()));
        return m_context.Take();
    }
    CAccessPermissionTables& Tables() { return *m_pAdmin->GetAccessPermissionTablesPtr(); }
    std::string Saved() { return m_folder.ReadFile("ServerParameters.xml"); }
    // The device's last known name, as a device reports it.
    void NameDevice(int device, const std::wstring& name)
    {
        CCaptureDeviceStatus status;
        status.m_iDeviceID = device;
        status.m_wsDeviceName = name;
        m_pHub->GetMonitorHandlers()->AcceptCaptureDeviceStatus(status);
    }

    filetest::CScratchFolder m_folder;
    CLogRecorder* m_pRecorder;
    CMessagingProtocolManagement* m_pHub;
    CServerAdminWebExtension* m_pAdmin;
    CAdminContextDouble m_context;
    std::string m_sToken;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool Redirects(const std::string& reply, const std::string& url)
{
    return Has(reply, "content='0; url=" + url + "'");
}

// A relative URL as the pages' buttons carry it in their JavaScript.
std::string Url(const std::string& url)
{
    return mu::HTMLText(mu::JavaScriptString(url));
}

std::string Error(const std::string& message)
{
    return "<h1>Error: " + message + "</h1>";
}

} // namespace

// A user is kept either by the hash of the password or by the clear text when the box is
// ticked, and the form shows the box as stored; no page shows a password or a hash. Names are
// exact (Alice is not alice) and trimmed.
TEST(ServerAdminAccessPages, UsersAreKeptByHashOrClearTextAndNoPageShowsEither)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    ASSERT_FALSE(bench.m_sToken.empty());
    CAccessPermissionTables& tables = bench.Tables();

    EXPECT_TRUE(Redirects(bench.Post("/admin/set_user", "username=alice&newpass1=secret&newpass2=secret&dispfrom=20"),
                          "users?from=20"));
    std::string saved = bench.Saved();
    EXPECT_TRUE(Has(saved, SECRET_HASH)) << saved;
    std::wstring clear;
    EXPECT_FALSE(tables.GetUserPassword(L"alice", clear));
    EXPECT_TRUE(tables.AcceptUser(L"alice", L"secret"));
    std::string form = bench.Get("/admin/edit_user?name=alice");
    EXPECT_TRUE(Has(form, "name='username' value='alice'")) << form;
    EXPECT_TRUE(Has(form, "name='save_text'/>"));

    // Ticked: the clear text replaces the hash; the same name overwrites its row.
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_user", "username=%20alice%20&newpass1=%20n3w%20&newpass2=n3w&save_text=on"),
                          "users"));
    ASSERT_EQ(1, tables.GetNumUserEntries());
    EXPECT_TRUE(tables.GetUserPassword(L"alice", clear));
    EXPECT_EQ(L"n3w", clear);
    EXPECT_FALSE(Has(bench.Saved(), SECRET_HASH));
    EXPECT_TRUE(Has(bench.Get("/admin/edit_user?name=alice"), "name='save_text' checked/>"));
    // Another letter case is another user.
    bench.Post("/admin/set_user", "username=Alice&newpass1=secret&newpass2=secret");
    EXPECT_EQ(2, tables.GetNumUserEntries());
    EXPECT_EQ(1, tables.FindUserEntry(L"Alice"));

    for (const char* page : {"/admin/users", "/admin/edit_user?name=alice", "/admin/edit_user?name=Alice",
                             "/admin/search?text=alice", "/admin/user_device_access"})
    {
        std::string html = bench.Get(page);
        EXPECT_FALSE(Has(html, "n3w")) << page;
        EXPECT_FALSE(Has(html, "secret")) << page;
        EXPECT_FALSE(Has(html, SECRET_HASH)) << page;
    }
}

// The user and device forms refuse in the order given; nothing changes and nothing is saved.
TEST(ServerAdminAccessPages, UserAndDeviceFormsAreRefusedInOrder)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    struct
    {
        const char* m_pszPath;
        const char* m_pszForm;
        const char* m_pszError;
    } cases[] = {
        {"set_user", "newpass1=a&newpass2=a", "Missing username"},
        {"set_user", "username=bob&newpass1=a", "Missing new password"},
        {"set_user", "username=bob&newpass2=a", "Missing new password"},
        {"set_user", "username=&newpass1=a&newpass2=b", "New passwords do not match"},
        {"set_user", "username=%20%20&newpass1=a&newpass2=a", "Use name may not be empty"},
        {"set_user", "username=bob&newpass1=%20%20&newpass2=", "New password may not be empty"},
        {"set_device", "newpass1=a&newpass2=a", "Missing device identifier"},
        {"set_device", "devid=7&newpass1=a", "Missing new password"},
        {"set_device", "devid=x&newpass1=a&newpass2=b", "New passwords do not match"},
        {"set_device", "devid=x&newpass1=a&newpass2=a", "Invalid device identifier"},
        {"set_device", "devid=-3&newpass1=a&newpass2=a", "Invalid device identifier"},
        {"set_device", "devid=0&newpass1=a&newpass2=a", "Invalid device identifier"},
    };
    std::string before = bench.Saved();
    for (const auto& c : cases)
    {
        std::string reply = bench.Post(std::string("/admin/") + c.m_pszPath, c.m_pszForm);
        EXPECT_TRUE(Has(reply, Error(c.m_pszError))) << c.m_pszForm << "\n" << reply;
    }
    EXPECT_EQ(0, bench.Tables().GetNumUserEntries());
    EXPECT_EQ(0, bench.Tables().GetNumDeviceEntries());
    EXPECT_EQ(before, bench.Saved());
}

// A device keeps only the hash, also of an empty password; the same identifier overwrites its
// row; the form offers the connected devices without a row (none here) and shows no password.
TEST(ServerAdminAccessPages, DevicePasswordsAreKeptAsHashesOnly)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    CAccessPermissionTables& tables = bench.Tables();
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_device", "devid=7&newpass1=&newpass2=%20"), "devices"));
    EXPECT_TRUE(tables.AcceptDevice(7, L""));
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_device", "devid=7&newpass1=secret&newpass2=secret"), "devices"));
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_device", "devid=12abc&newpass1=x&newpass2=x"), "devices"));
    ASSERT_EQ(2, tables.GetNumDeviceEntries());
    EXPECT_TRUE(tables.AcceptDevice(7, L"secret"));
    EXPECT_FALSE(tables.AcceptDevice(7, L""));
    EXPECT_EQ(1, tables.FindDeviceEntry(12));
    std::string saved = bench.Saved();
    EXPECT_TRUE(Has(saved, SECRET_HASH)) << saved;
    EXPECT_FALSE(Has(saved, ">secret<"));

    bench.NameDevice(7, L"Dock");
    std::string list = bench.Get("/admin/devices");
    EXPECT_TRUE(Has(list, "<tr><td>7</td><td>Dock</td>")) << list;
    EXPECT_TRUE(Has(list, "<tr><td>12</td><td></td>"));
    std::string form = bench.Get("/admin/edit_device?devid=7");
    EXPECT_TRUE(Has(form, "name='devid' value='7'")) << form;
    EXPECT_FALSE(Has(form, SECRET_HASH));
}

// Level rows: every refusal in its order, "Undefined" and names of another letter case refused,
// a row appended without an index and rewritten with one, an index past the end refused
// without saving.
TEST(ServerAdminAccessPages, LevelRowsAreCheckedAppendedAndRewrittenByPosition)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    CAccessPermissionTables& tables = bench.Tables();
    struct
    {
        const char* m_pszPath;
        const char* m_pszForm;
        const char* m_pszError;
    } refusals[] = {
        {"set_user_device_access_level", "devid=5&user_access_level=Active", "Missing user name"},
        {"set_user_device_access_level", "username=%20&devid=5&user_access_level=Active", "Empty user name"},
        {"set_user_device_access_level", "username=bob&user_access_level=Active", "Missing device identifier"},
        {"set_user_device_access_level", "username=bob&devid=abc&user_access_level=Active",
         "Invalid device identifier"},
        {"set_user_device_access_level", "username=bob&devid=5", "Missing user access level"},
        {"set_user_device_access_level", "username=bob&devid=5&user_access_level=Undefined",
         "Invalid user access level"},
        {"set_user_device_access_level", "username=bob&devid=5&user_access_level=active", "Invalid user access level"},
        {"set_user_device_access_level", "username=bob&devid=5&user_access_level=Active&index=0",
         "Failed to set user device access entry"},
        {"set_default_device_access_level", "def_user_access_level=Active", "Missing device identifier"},
        {"set_default_device_access_level", "devid=0&def_user_access_level=Active", "Invalid device identifier"},
        {"set_default_device_access_level", "devid=5", "Missing user access level"},
        {"set_default_device_access_level", "devid=5&def_user_access_level=Undefined", "Invalid user access level"},
        {"set_default_device_access_level", "devid=5&def_user_access_level=Passive&index=3",
         "Failed to set default device access entry"},
        {"set_default_user_access_level", "def_user_access_level=Active", "Missing user name"},
        {"set_default_user_access_level", "username=bob", "Missing user access level"},
        {"set_default_user_access_level", "username=bob&def_user_access_level=ACTIVE", "Invalid user access level"},
        {"set_default_user_access_level", "username=bob&def_user_access_level=Aware&index=0",
         "Failed to set default user access entry"},
    };
    std::string before = bench.Saved();
    for (const auto& c : refusals)
        EXPECT_TRUE(Has(bench.Post(std::string("/admin/") + c.m_pszPath, c.m_pszForm), Error(c.m_pszError)))
            << c.m_pszPath << "?" << c.m_pszForm;
    EXPECT_EQ(0, tables.GetNumUserDeviceAccessPermissionEntries());
    EXPECT_EQ(0, tables.GetNumDefaultDeviceAccessPermissionEntries());
    EXPECT_EQ(0, tables.GetNumDefaultUserAccessPermissionEntries());
    EXPECT_EQ(before, bench.Saved());

    // Appended twice (no check for a repeated pair), then the first rewritten by its index.
    const std::string add = "username=%20bob%20&devid=5&user_access_level=Active&index=";
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_user_device_access_level", add), "user_device_access"));
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_user_device_access_level", add + "&dispfrom=0"),
                          "user_device_access?from=0"));
    EXPECT_TRUE(Redirects(
        bench.Post("/admin/set_user_device_access_level", "username=carol&devid=9&user_access_level=Passive&index=0"),
        "user_device_access"));
    std::wstring name;
    int device = 0;
    EXPECT_EQ(2, tables.GetNumUserDeviceAccessPermissionEntries());
    EDeviceAccessLevel level = EDAL_LEVEL_UNDEFINED;
    ASSERT_TRUE(tables.GetUserDeviceAccessPermissionEntry(0, name, device, level));
    EXPECT_EQ(L"carol", name);
    EXPECT_EQ(9, device);
    EXPECT_EQ(EDAL_LEVEL_PASSIVE, level);
    ASSERT_TRUE(tables.GetUserDeviceAccessPermissionEntry(1, name, device, level));
    EXPECT_EQ(L"bob", name);
    EXPECT_EQ(EDAL_LEVEL_ACTIVE, tables.GetUserDeviceAccessLevel(L"bob", 5));
    EXPECT_EQ(EDAL_LEVEL_PASSIVE, tables.GetUserDeviceAccessLevel(L"carol", 9));

    EXPECT_TRUE(Redirects(bench.Post("/admin/set_default_device_access_level", "devid=5&def_user_access_level=Aware"),
                          "default_device_access"));
    EXPECT_EQ(EDAL_LEVEL_AWARE, tables.GetPublicDeviceAccessLevel(5));
    // A user default row takes an empty (trimmed) name.
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_default_user_access_level", "username=%20&def_user_access_level=Aware"),
                          "default_user_access"));
    EXPECT_TRUE(Redirects(
        bench.Post("/admin/set_default_user_access_level", "username=dave&def_user_access_level=Forbidden&index=0"),
        "default_user_access"));
    ASSERT_TRUE(tables.GetDefaultUserAccessPermissionEntry(0, name, level));
    EXPECT_EQ(L"dave", name);
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, level);
    EXPECT_TRUE(Has(bench.Saved(), "dave"));

    // The forms repeat the row in their hidden fields; an unreadable index is an error.
    std::string form = bench.Get("/admin/edit_user_device_access?index=1&dispfrom=0");
    EXPECT_TRUE(Has(form, "name='user_access_level' value='Active'")) << form;
    EXPECT_TRUE(Has(form, "name='username' value='bob'"));
    EXPECT_TRUE(Has(form, "name='devid' value='5'"));
    EXPECT_TRUE(Has(form, "name='index' value='1'"));
    EXPECT_TRUE(Has(form, "name='dispfrom' value='0'"));
    EXPECT_TRUE(Has(form, "<option value='Active' selected>Active</option>"));
    form = bench.Get("/admin/edit_user_device_access");
    EXPECT_TRUE(Has(form, "name='user_access_level' value='Undefined'")) << form;
    EXPECT_TRUE(Has(form, "name='index' value=''"));
    EXPECT_TRUE(Has(form, "name='devid' value=''"));
    EXPECT_FALSE(Has(form, "name='dispfrom'"));
    EXPECT_TRUE(Has(bench.Get("/admin/edit_user_device_access?index=2"), "<h1>Error: "));
    EXPECT_TRUE(Has(bench.Get("/admin/edit_def_device_access?index=1"),
                    Error("Failed to find default device access entry")));
    EXPECT_TRUE(Has(bench.Get("/admin/edit_def_user_access?index=7"), "<h1>Error: "));
    form = bench.Get("/admin/edit_def_device_access?index=0");
    EXPECT_TRUE(Has(form, "name='def_user_access_level' value='Aware'")) << form;
    EXPECT_TRUE(Has(form, "<h1>Set Default User Device Access</h1>"));
    EXPECT_TRUE(Has(form, "<title>Set Default Device Access</title>"));
}

// The table-wide form: the level changes only when one is chosen ("Undefined" included), the
// switches follow the boxes; the main menu warns while any user is admitted as administrator.
TEST(ServerAdminAccessPages, TableWideSettingsFollowTheFormAndTheMenuWarnsOfFactoryTables)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    CAccessPermissionTables& tables = bench.Tables();
    EXPECT_TRUE(Has(bench.Get("/admin/main_menu"), "id='access-warning'"));
    std::string form = bench.Get("/admin/default_user_device_access_form");
    EXPECT_TRUE(Has(form, "<option value='Administrative' selected>")) << form;
    EXPECT_TRUE(Has(form, "name='allow_unlisted_users' checked/>"));
    EXPECT_TRUE(Has(form, "name='def_user_dev_access_level' value=''"));
    EXPECT_TRUE(Has(form, GetDeviceAccessLevelDescription(EDAL_LEVEL_ACTIVE)));

    struct
    {
        const char* m_pszForm;
        EDeviceAccessLevel m_eLevel;
        bool m_bUsers;
        bool m_bDevices;
    } cases[] = {
        {"def_user_dev_access_level=&allow_unlisted_devices=on", EDAL_LEVEL_ADMINISTRATIVE, false, true},
        {"def_user_dev_access_level=Aware&allow_unlisted_users=on", EDAL_LEVEL_AWARE, true, false},
        {"def_user_dev_access_level=aware&allow_unlisted_users=yes", EDAL_LEVEL_AWARE, false, false},
        {"def_user_dev_access_level=Undefined&allow_unlisted_users=on&allow_unlisted_devices=on",
         EDAL_LEVEL_UNDEFINED, true, true},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE(Redirects(bench.Post("/admin/set_default_user_device_access", c.m_pszForm), "main_menu"))
            << c.m_pszForm;
        EXPECT_EQ(c.m_eLevel, tables.GetDefaultAccessLevel()) << c.m_pszForm;
        EXPECT_EQ(c.m_bUsers, tables.AreUnlistedUsersAllowed()) << c.m_pszForm;
        EXPECT_EQ(c.m_bDevices, tables.AreUnlistedDevicesAllowed()) << c.m_pszForm;
    }
    EXPECT_FALSE(Has(bench.Get("/admin/main_menu"), "id='access-warning'"));
    bench.Post("/admin/set_default_user_device_access", "def_user_dev_access_level=Administrative&allow_unlisted_users=on");
    EXPECT_TRUE(Has(bench.Get("/admin/main_menu"), "id='access-warning'"));
    EXPECT_TRUE(Has(bench.Saved(), "Administrative"));
}

// 45 user-device rows: the Add button lands on the last page, a page shows its 20 rows (or
// fewer), rows name their position; users and devices without a password row are red; a
// deletion goes back to its page and leaves the others in order.
TEST(ServerAdminAccessPages, ListsPageTheirRowsAndDeletionsReturnToThePage)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    CAccessPermissionTables& tables = bench.Tables();
    EXPECT_TRUE(Has(bench.Get("/admin/user_device_access"), "<p>No user device access entries found.</p>"));
    tables.SetUserEntryByName(L"u0", L"pw", false);
    tables.SetDeviceEntryByID(100, L"pw");
    for (int i = 0; i < 45; ++i)
        tables.AddUserDeviceAccessPermissionEntry(L"u" + std::to_wstring(i % 3), 100 + i % 2, EDAL_LEVEL_ACTIVE);
    bench.NameDevice(101, L"Yard");

    std::string page = bench.Get("/admin/user_device_access?from=26");
    EXPECT_TRUE(Has(page, Url("edit_user_device_access?dispfrom=26"))) << page;
    EXPECT_TRUE(Has(page, "Page 2 of 3"));
    EXPECT_TRUE(Has(page, Url("edit_user_device_access?index=26&dispfrom=26")));
    EXPECT_TRUE(Has(page, Url("edit_user_device_access?index=44&dispfrom=26")));
    EXPECT_FALSE(Has(page, Url("index=25&")));
    EXPECT_FALSE(Has(page, Url("index=45")));
    // Row 27: user u0 (listed), device 101 (no password row, named Yard).
    EXPECT_TRUE(Has(page, "<tr><td>u0</td><td style='color:red;'>101</td><td>Yard</td><td>Active</td>")) << page;
    EXPECT_TRUE(Has(page, "<tr><td style='color:red;'>u1</td><td>100</td><td></td><td>Active</td>"));
    EXPECT_TRUE(Has(page, "action='del_user_device_access'"));

    std::string reply = bench.Post("/admin/del_user_device_access", "index=26&dispfrom=26");
    EXPECT_TRUE(Redirects(reply, "user_device_access?from=26")) << reply;
    EXPECT_EQ(44, tables.GetNumUserDeviceAccessPermissionEntries());
    std::wstring name;
    int device;
    EDeviceAccessLevel level;
    ASSERT_TRUE(tables.GetUserDeviceAccessPermissionEntry(26, name, device, level));
    EXPECT_EQ(L"u0", name); // row 27 moved up
    EXPECT_EQ(101, device);
    EXPECT_TRUE(Has(bench.Post("/admin/del_user_device_access", "index=44"),
                    Error("Failed to remove user device access entry")));
    EXPECT_TRUE(Has(bench.Post("/admin/del_user_device_access", "dispfrom=0"), Error("Missing entry index")));

    // The other lists: one row past a page gives a second page; Add buttons as given.
    for (int i = 1; i < 21; ++i)
        tables.SetUserEntryByName(L"u" + std::to_wstring(i), L"pw", false);
    page = bench.Get("/admin/users");
    EXPECT_TRUE(Has(page, Url("edit_user?dispfrom=2"))) << page;
    EXPECT_TRUE(Has(page, "Page 1 of 2"));
    EXPECT_TRUE(Has(page, Url("edit_user?name=u19&dispfrom=0")));
    EXPECT_FALSE(Has(page, Url("name=u20&")));
    EXPECT_TRUE(Has(bench.Get("/admin/default_user_access"), "<p>No default user access entries found.</p>"));
    EXPECT_TRUE(Has(bench.Get("/admin/default_device_access"), "<p>No default device access entries found.</p>"));
}

// Deleting a user or a device finds it by name or number and leaves the level rows that name
// it (then red); missing and unknown keys are errors. The GET form needs the token too.
TEST(ServerAdminAccessPages, DeletionsFindTheirRowAndLeaveTheLevelRows)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    CAccessPermissionTables& tables = bench.Tables();
    tables.SetUserEntryByName(L"alice", L"pw", false);
    tables.SetUserEntryByName(L"bob", L"pw", false);
    tables.SetDeviceEntryByID(7, L"pw");
    tables.AddUserDeviceAccessPermissionEntry(L"alice", 7, EDAL_LEVEL_ACTIVE);
    tables.AddDefaultDeviceAccessPermissionEntry(7, EDAL_LEVEL_AWARE);
    tables.AddDefaultUserAccessPermissionEntry(L"alice", EDAL_LEVEL_AWARE);

    struct
    {
        const char* m_pszPath;
        const char* m_pszForm;
        const char* m_pszAnswer; // an error, or the redirect target
        bool m_bError;
    } cases[] = {
        {"delete_user", "dispfrom=0", "Missing user name", true},
        {"delete_user", "name=Alice", "User not found", true},
        {"delete_user", "name=alice&dispfrom=20", "users?from=20", false},
        {"delete_device", "", "Missing device identifier", true},
        {"delete_device", "devid=8", "Failed to find device entry", true},
        {"delete_device", "devid=7", "devices", false},
        {"delete_def_device_access", "index=1", "Failed to remove entry", true},
        {"delete_def_device_access", "index=0", "default_device_access", false},
        {"delete_def_user_access", "", "Missing entry index", true},
        {"delete_def_user_access", "index=0", "default_user_access", false},
    };
    for (const auto& c : cases)
    {
        std::string reply = bench.Post(std::string("/admin/") + c.m_pszPath, c.m_pszForm);
        EXPECT_TRUE(c.m_bError ? Has(reply, Error(c.m_pszAnswer)) : Redirects(reply, c.m_pszAnswer))
            << c.m_pszPath << "?" << c.m_pszForm << "\n" << reply;
    }
    EXPECT_EQ(1, tables.GetNumUserEntries());
    EXPECT_EQ(0, tables.GetNumDeviceEntries());
    EXPECT_EQ(0, tables.GetNumDefaultDeviceAccessPermissionEntries());
    EXPECT_EQ(0, tables.GetNumDefaultUserAccessPermissionEntries());
    std::string page = bench.Get("/admin/user_device_access");
    EXPECT_TRUE(Has(page, "<tr><td style='color:red;'>alice</td><td style='color:red;'>7</td>")) << page;

    // The query form of a deletion: refused without the token, done with it.
    EXPECT_TRUE(Has(bench.Get("/admin/delete_user?name=bob"), "403 Forbidden"));
    EXPECT_EQ(1, tables.GetNumUserEntries());
    EXPECT_TRUE(Redirects(bench.Get("/admin/delete_user?name=bob&token=" + bench.m_sToken), "users"));
    EXPECT_EQ(0, tables.GetNumUserEntries());
}

// Forms that change the tables need the session's token; without a session they lead to the
// login form.
TEST(ServerAdminAccessPages, ChangesNeedTheTokenAndASession)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    const char* posts[] = {"set_user", "set_device", "set_user_device_access_level", "set_default_device_access_level",
                           "set_default_user_access_level", "set_default_user_device_access", "delete_user"};
    const std::string form = "username=eve&name=alice&devid=5&newpass1=x&newpass2=x&user_access_level=Active&"
                             "def_user_access_level=Active&def_user_dev_access_level=Forbidden";
    bench.Tables().SetUserEntryByName(L"alice", L"pw", false);
    std::string before = bench.Saved();
    for (const char* path : posts)
    {
        std::string url = std::string("/admin/") + path;
        bench.m_pAdmin->Post(&bench.m_context, url.c_str(), form.data(), static_cast<int>(form.size()));
        EXPECT_TRUE(Has(bench.m_context.Take(), "403 Forbidden")) << path;
    }
    std::string cookie = bench.m_context.m_sCookies;
    bench.m_context.m_sCookies.clear();
    EXPECT_TRUE(Has(bench.Post("/admin/set_user", form), "url=login_page?redirect=main_menu"));
    EXPECT_TRUE(Has(bench.Get("/admin/users"), "url=login_page?redirect=users"));
    EXPECT_EQ(1, bench.Tables().GetNumUserEntries());
    EXPECT_EQ(EDAL_LEVEL_ADMINISTRATIVE, bench.Tables().GetDefaultAccessLevel());
    EXPECT_EQ(before, bench.Saved());
}

// Names from users and devices are escaped where they land: element text, attribute values,
// option lists and the URLs inside the buttons' JavaScript strings.
TEST(ServerAdminAccessPages, NamesAreEscapedForWhereTheyLand)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    CAccessPermissionTables& tables = bench.Tables();
    const std::wstring user = L"x'\"><script>alert(1)</script>&y";
    tables.SetUserEntryByName(user, L"pw", false);
    tables.SetDeviceEntryByID(7, L"pw");
    tables.AddUserDeviceAccessPermissionEntry(user, 7, EDAL_LEVEL_ACTIVE);
    tables.AddDefaultUserAccessPermissionEntry(user, EDAL_LEVEL_ACTIVE);
    tables.AddDefaultDeviceAccessPermissionEntry(7, EDAL_LEVEL_ACTIVE);
    bench.NameDevice(7, L"</td><img src=x onerror=alert(2)>");
    for (const char* page : {"/admin/users", "/admin/devices", "/admin/user_device_access", "/admin/default_user_access",
                             "/admin/default_device_access", "/admin/edit_user_device_access?index=0",
                             "/admin/edit_def_user_access?index=0", "/admin/edit_def_device_access?index=0",
                             "/admin/edit_user?name=x%27%22%3E%3Cscript%3E", "/admin/search?text=alert"})
    {
        std::string html = bench.Get(page);
        EXPECT_FALSE(Has(html, "<script>")) << page << "\n" << html;
        EXPECT_FALSE(Has(html, "<img")) << page;
        EXPECT_FALSE(Has(html, "x'\"")) << page;
    }
    std::string page = bench.Get("/admin/users");
    EXPECT_TRUE(Has(page, "<td>x&#39;&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;y</td>")) << page;
    // The name travels URL-encoded inside the JavaScript string of the Edit button.
    EXPECT_TRUE(Has(page, Url("edit_user?name=x%27%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E%26y&dispfrom=0"))) << page;
    EXPECT_TRUE(Has(page, "name='name' value='x&#39;&quot;&gt;&lt;script&gt;"));
}

// The search: a number finds that device, a word finds names holding it as a whole word, a
// level name (any letter case) finds the rows of that level; sections come only with rows; a
// text of spaces passes the empty check and finds nothing; the text comes back escaped.
TEST(ServerAdminAccessPages, SearchFindsNumbersWordsAndLevelsInEveryTable)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    CAccessPermissionTables& tables = bench.Tables();
    for (int device : {2, 12, 3, 4})
        tables.SetDeviceEntryByID(device, L"pw");
    bench.NameDevice(2, L"Cam 2");
    bench.NameDevice(12, L"Gate");
    bench.NameDevice(3, L"front cam");
    bench.NameDevice(4, L"camera");
    tables.SetUserEntryByName(L"cam op", L"pw", false);
    tables.SetUserEntryByName(L"alice", L"pw", false);
    tables.AddUserDeviceAccessPermissionEntry(L"alice", 12, EDAL_LEVEL_ACTIVE);
    tables.AddUserDeviceAccessPermissionEntry(L"alice", 4, EDAL_LEVEL_PASSIVE);
    tables.AddDefaultDeviceAccessPermissionEntry(3, EDAL_LEVEL_AWARE);
    tables.AddDefaultUserAccessPermissionEntry(L"bob", EDAL_LEVEL_ACTIVE);

    struct
    {
        const char* m_pszText;
        std::vector<std::string> m_vFound;  // parts of the page
        std::vector<std::string> m_vAbsent;
    } cases[] = {
        {"2", {"<h2>Devices</h2>", "<tr><td>2</td><td>Cam 2</td>", "End of search results for text: 2"},
         {"<td>12</td>", "<h2>Users</h2>", "<h2>User Device Access</h2>"}},
        {"cam",
         {"<tr><td>2</td><td>Cam 2</td>", "<tr><td>3</td><td>front cam</td>", "<td>cam op</td>",
          "<h2>Default Device Access</h2>"},
         {"<td>4</td>", "<td>12</td>", "<h2>User Device Access</h2>"}},
        {"ACTIVE",
         {"<h2>User Device Access</h2>", "<td>alice</td><td>12</td><td>Gate</td><td>Active</td>",
          "<h2>Default User Access</h2>", "<td>bob</td><td>Active</td>"},
         {"<td>Passive</td>", "<h2>Devices</h2>", "<h2>Default Device Access</h2>"}},
        {"%20%20", {"No results were found for text:   </p>"}, {"<h2>"}},
        {"%3Cb%3E", {"No results were found for text: &lt;b&gt;", "value='&lt;b&gt;'"}, {"<b>"}},
    };
    for (const auto& c : cases)
    {
        std::string page = bench.Get(std::string("/admin/search?text=") + c.m_pszText);
        for (const std::string& part : c.m_vFound)
            EXPECT_TRUE(Has(page, part)) << c.m_pszText << ": " << part << "\n" << page;
        for (const std::string& part : c.m_vAbsent)
            EXPECT_FALSE(Has(page, part)) << c.m_pszText << ": " << part;
    }
    EXPECT_TRUE(Has(bench.Get("/admin/search?text="), Error("Missing text to search")));
    EXPECT_TRUE(Has(bench.Get("/admin/search"), Error("Missing text to search")));
}

// A settings file that cannot be written: the page says so, the change stays in force and is
// written by the next save that succeeds.
TEST(ServerAdminAccessPages, AFailedSaveIsReportedAndTheChangeIsKeptForTheNextSave)
{
    CAccessBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    const std::string file = bench.m_folder.Path("ServerParameters.xml");
    std::error_code error;
    std::filesystem::remove(file, error);
    ASSERT_TRUE(std::filesystem::create_directory(file, error)); // no file can take its place
    EXPECT_TRUE(Has(bench.Post("/admin/set_user", "username=erin&newpass1=pw&newpass2=pw"),
                    Error("Settings could not be saved")));
    EXPECT_TRUE(Has(bench.Post("/admin/delete_user", "name=erin"), Error("Settings could not be saved")));
    bench.Post("/admin/set_user", "username=erin&newpass1=pw&newpass2=pw");
    EXPECT_EQ(0, bench.Tables().FindUserEntry(L"erin"));

    std::filesystem::remove(file, error);
    EXPECT_TRUE(Redirects(bench.Post("/admin/set_device", "devid=3&newpass1=x&newpass2=x"), "devices"));
    std::string saved = bench.Saved();
    EXPECT_TRUE(Has(saved, "erin")) << saved;
}

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Connections/URLParamsMap.h"
#include "Runtime/FileTestSupport.h"
#include "UserAreaWebExtension/UserDeviceImageStore.h"
#include "Utilities/UserAreaWebExtension/UserAreaContextDouble.h"

using filetest::CScratchFolder;

namespace
{

// A store over a scratch data folder ("data/") and users folder ("users").
class CStoreBench
{
public:
    CStoreBench() : m_store("/user/DeviceImage", L".png", "image/png")
    {
        mkdir(m_folder.Path("data").c_str(), 0700);
        mkdir(m_folder.Path("users").c_str(), 0700);
        m_store.SetDataFolder(m_folder.WPath("data/"));
        m_store.SetUsersFolder(m_folder.WPath("users"));
    }

    // The older place of alice's image of the device, with its folder.
    bool WriteLegacy(int device, const std::string& user, const std::string& bytes)
    {
        mkdir(m_folder.Path("data/Devices").c_str(), 0700);
        mkdir(m_folder.Path("data/Devices/" + std::to_string(device)).c_str(), 0700);
        return m_folder.WriteFile("data/Devices/" + std::to_string(device) + "/Image_" + user + ".png", bytes);
    }
    bool Write(int device, const std::wstring& user, const std::string& bytes)
    {
        std::string error;
        return m_store.WriteImage(device, user, bytes.data(), static_cast<int>(bytes.size()), error);
    }

    CScratchFolder m_folder;
    CUserDeviceImageStore m_store;
};

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

} // namespace

// The two places and their forms; a user name that could leave its folder has neither.
TEST(UserDeviceImageStore, ImagePathsKeepEveryUserInsideTheirOwnFolder)
{
    CStoreBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    std::wstring path;
    ASSERT_TRUE(bench.m_store.GetPathForImage(12, L"alice", true, path));
    EXPECT_EQ(bench.m_folder.WPath("users/alice/DeviceImages/12.png"), path);
    EXPECT_FALSE(bench.m_store.GetOldPathForImage(12, L"alice", path)) << "no older folder for the device";
    ASSERT_TRUE(bench.WriteLegacy(12, "alice", "x"));
    ASSERT_TRUE(bench.m_store.GetOldPathForImage(12, L"alice", path));
    EXPECT_EQ(bench.m_folder.WPath("data/Devices/12/Image_alice.png"), path);

    const std::wstring longest(CUserDeviceImageStore::MAX_USER_NAME_BYTES, L'a');
    struct
    {
        std::wstring user;
        bool valid;
    } cases[] = {
        {L"bob", true},
        {L"john smith", true},
        {L"..bob", true},
        {longest, true},
        {longest + L"a", false},
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"../alice", false},
        {L"a/b", false},
        {L"a\\b", false},
        {std::wstring(L"a\0b", 3), false},
        {L"a\nb", false},
    };
    for (const auto& c : cases)
    {
        std::string error;
        EXPECT_EQ(c.valid, bench.m_store.WriteImage(5, c.user, "png", 3, error)) << c.user.size();
        EXPECT_EQ(c.valid, bench.m_store.GetPathForImage(5, c.user, false, path)) << c.user.size();
        if (!c.valid)
        {
            EXPECT_FALSE(error.empty());
        }
    }
    // Nothing was made outside the users' own folders.
    EXPECT_FALSE(Exists(bench.m_folder.Path("users/DeviceImages")));
    EXPECT_FALSE(Exists(bench.m_folder.Path("DeviceImages")));
    EXPECT_FALSE(Exists(bench.m_folder.Path("users/a")));
}

// A folder or file that is a symbolic link is never followed: writes are refused and nothing
// is read or changed where the link points.
TEST(UserDeviceImageStore, SymbolicLinksAreNotFollowed)
{
    CStoreBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    mkdir(bench.m_folder.Path("outside").c_str(), 0700);
    ASSERT_TRUE(bench.m_folder.WriteFile("outside/7.png", "secret"));
    // bob's folder, carol's image folder and dave's image itself lead outside.
    ASSERT_EQ(0, symlink(bench.m_folder.Path("outside").c_str(), bench.m_folder.Path("users/bob").c_str()));
    mkdir(bench.m_folder.Path("users/carol").c_str(), 0700);
    ASSERT_EQ(0, symlink(bench.m_folder.Path("outside").c_str(), bench.m_folder.Path("users/carol/DeviceImages").c_str()));
    mkdir(bench.m_folder.Path("users/dave").c_str(), 0700);
    mkdir(bench.m_folder.Path("users/dave/DeviceImages").c_str(), 0700);
    ASSERT_EQ(0, symlink(bench.m_folder.Path("outside/7.png").c_str(),
                         bench.m_folder.Path("users/dave/DeviceImages/7.png").c_str()));

    // eve's folder is alice's: still inside the users folder, but not eve's own.
    mkdir(bench.m_folder.Path("users/alice").c_str(), 0700);
    mkdir(bench.m_folder.Path("users/alice/DeviceImages").c_str(), 0700);
    ASSERT_TRUE(bench.m_folder.WriteFile("users/alice/DeviceImages/7.png", "alice's"));
    ASSERT_EQ(0, symlink(bench.m_folder.Path("users/alice").c_str(), bench.m_folder.Path("users/eve").c_str()));

    for (const wchar_t* user : {L"bob", L"carol", L"dave", L"eve"})
    {
        std::string bytes;
        EXPECT_FALSE(bench.m_store.ReadImage(7, user, bytes)) << user;
        EXPECT_FALSE(bench.Write(7, user, "drawn")) << user;
        std::string url;
        if (std::wstring(user) != L"dave")
        {
            EXPECT_FALSE(bench.Write(8, user, "drawn")) << user << ": a new file behind the folder link";
            EXPECT_FALSE(bench.m_store.GetUserDeviceImageURL(7, user, url)) << user;
        }
        bench.m_store.DeleteImages(7, user);
    }
    EXPECT_EQ("secret", bench.m_folder.ReadFile("outside/7.png"));
    EXPECT_EQ("alice's", bench.m_folder.ReadFile("users/alice/DeviceImages/7.png"));
    EXPECT_FALSE(Exists(bench.m_folder.Path("outside/8.png")));
    // dave's link itself is gone (removing a link leaves its target alone).
    EXPECT_FALSE(Exists(bench.m_folder.Path("users/dave/DeviceImages/7.png")));
}

// An older image is found until a new one is written; the new one wins; deleting removes both.
TEST(UserDeviceImageStore, CurrentImageWinsOverTheOlderPlaceAndDeleteRemovesBoth)
{
    CStoreBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    std::string url;
    EXPECT_FALSE(bench.m_store.GetUserDeviceImageURL(3, L"alice", url));
    EXPECT_TRUE(url.empty());
    ASSERT_TRUE(bench.WriteLegacy(3, "alice", "older image"));
    ASSERT_TRUE(bench.m_store.GetUserDeviceImageURL(3, L"alice", url));
    EXPECT_EQ("/user/DeviceImage?device=3&user=alice", url);
    std::string bytes;
    ASSERT_TRUE(bench.m_store.ReadImage(3, L"alice", bytes));
    EXPECT_EQ("older image", bytes);

    // A smaller image over a larger one leaves only the smaller.
    ASSERT_TRUE(bench.Write(3, L"alice", std::string(5000, 'L')));
    ASSERT_TRUE(bench.Write(3, L"alice", "new"));
    ASSERT_TRUE(bench.m_store.ReadImage(3, L"alice", bytes));
    EXPECT_EQ("new", bytes);
    EXPECT_EQ("new", bench.m_folder.ReadFile("users/alice/DeviceImages/3.png"));
    EXPECT_EQ("older image", bench.m_folder.ReadFile("data/Devices/3/Image_alice.png")) << "never written";

    bench.m_store.DeleteImages(3, L"alice");
    EXPECT_FALSE(Exists(bench.m_folder.Path("users/alice/DeviceImages/3.png")));
    EXPECT_FALSE(Exists(bench.m_folder.Path("data/Devices/3/Image_alice.png")));
    EXPECT_FALSE(bench.m_store.GetUserDeviceImageURL(3, L"alice", url));
    bench.m_store.DeleteImages(3, L"alice"); // nothing left: no harm
}

// The user's name in the image address: letters, digits and "-._" as they are, the rest
// percent-encoded from UTF-8.
TEST(UserDeviceImageStore, ImageAddressEncodesTheUserName)
{
    CStoreBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    struct
    {
        std::wstring user;
        const char* url;
    } cases[] = {
        {L"john smith", "/user/DeviceImage?device=9&user=john%20smith"},
        {L"a-b.c_D9", "/user/DeviceImage?device=9&user=a-b.c_D9"},
        {L"z\u00e9&x=1", "/user/DeviceImage?device=9&user=z%C3%A9%26x%3D1"},
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(bench.Write(9, c.user, "png"));
        std::string url;
        ASSERT_TRUE(bench.m_store.GetUserDeviceImageURL(9, c.user, url));
        EXPECT_EQ(c.url, url);
    }
}

// The image is sent only for a user and a device above 0, as stored, with the no-cache lines.
TEST(UserDeviceImageStore, SendImageNeedsUserAndDevice)
{
    CStoreBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    ASSERT_TRUE(bench.Write(4, L"alice", "PNGDATA"));
    ASSERT_TRUE(bench.Write(0, L"alice", "ZERO"));
    struct
    {
        const char* query;
        bool sent;
    } cases[] = {
        {"device=4&user=alice", true},
        {"user=alice&device=4&user=bob", true},
        {"device=4", false},
        {"device=4&user=", false},
        {"device=0&user=alice", false},
        {"user=alice", false},
        {"device=5&user=alice", false},
        {"device=4&user=..%2Falice", false},
        {"device=4&user=alice%FF", false},
    };
    for (const auto& c : cases)
    {
        CURLParamsMap parameters;
        parameters.FromBuffer(c.query, static_cast<int>(std::string(c.query).size()));
        CUserAreaContextDouble context;
        EXPECT_EQ(c.sent, bench.m_store.SendImage(&context, parameters)) << c.query;
        std::string reply = context.Take();
        if (c.sent)
        {
            EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
            EXPECT_NE(std::string::npos, reply.find("Content-Type: image/png\r\n"));
            EXPECT_NE(std::string::npos, reply.find("Pragma: no-cache"));
            EXPECT_EQ("\r\n\r\nPNGDATA", reply.substr(reply.size() - 11));
        }
        else
        {
            EXPECT_TRUE(reply.empty()) << c.query;
        }
    }
}

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Runtime/FileTestSupport.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"
#include "Utilities/UserAreaWebExtension/UserAreaContextDouble.h"

using filetest::CScratchFolder;

namespace
{

// alice's folder under a scratch users folder, with files of every icon kind, a folder
// "Exports", and symbolic links that point out of her folder or back into it; beside it bob's
// folder and a folder "secret" outside the users folder. alice is the hub's user on connection
// 1, which carries her browser's session cookie.
class CFilesBench
{
public:
    CFilesBench()
    {
        m_area.SetUserAreaHub(&m_hub);
        m_area.SetUsersFolder(m_folder.WPath("users"));
        m_hub.m_mapUsers[1] = L"alice";
        m_context.m_sCookies = "usid=C0FFEE";
        m_folder.MakeFolder("users/alice");
        m_folder.MakeFolder("users/alice/Exports");
        m_folder.MakeFolder("users/bob");
        m_folder.MakeFolder("secret");
        for (const char* name : {"a.txt", "photo.png", "clip.tar", "clip.tar.gz", "clip.TAR", "we<ird>&'.txt",
                                 "Exports/x.tar"})
            m_folder.WriteFile(std::string("users/alice/") + name, "alice's");
        m_folder.WriteFile("users/bob/b.txt", "bob's");
        m_folder.WriteFile("secret/secret.txt", "secret");
        symlink(m_folder.Path("secret").c_str(), m_folder.Path("users/alice/outside").c_str());
        symlink(m_folder.Path("secret/secret.txt").c_str(), m_folder.Path("users/alice/outlink.txt").c_str());
        symlink("Exports", m_folder.Path("users/alice/inlink").c_str());
    }
    ~CFilesBench() { m_area.ReleasePrivateData(m_context.m_pPrivateData); }

    std::string Get(const std::string& url)
    {
        m_bHandled = m_area.Get(&m_context, url.c_str(), true);
        return m_context.Take();
    }
    std::string Post(const std::string& url, const std::string& body)
    {
        m_bHandled = m_area.Post(&m_context, url.c_str(), body.data(), static_cast<int>(body.size()));
        return m_context.Take();
    }
    std::string Token()
    {
        Get("/user/Files/");
        return UserTokenFor(L"alice", &m_context);
    }
    bool Exists(const std::string& name)
    {
        struct stat info;
        return lstat(m_folder.Path(name).c_str(), &info) == 0;
    }

    CScratchFolder m_folder;
    CUserAreaHubDouble m_hub;
    CUserAreaWebExtension m_area;
    CUserAreaContextDouble m_context{1};
    bool m_bHandled = false;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string Body(const std::string& reply)
{
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// The listing's row of the entry whose link is href.
std::string RowOf(const std::string& page, const std::string& href)
{
    size_t link = page.find("<a href='" + href + "'>");
    if (link == std::string::npos)
        return std::string();
    size_t start = page.rfind("<tr>", link);
    return page.substr(start, page.find("</tr>", link) - start);
}

} // namespace

// The user's folder lists without a way up, a folder below it with one; the folders come
// before the files, with their own icon.
TEST(UserFilesPages, ListingsOfTheUsersFolderAndAFolderBelowIt)
{
    CFilesBench bench;
    std::string root = bench.Get("/user/Files/");
    ASSERT_TRUE(bench.m_bHandled);
    EXPECT_TRUE(Has(root, "HTTP/1.1 200 OK") && Has(root, "Content-Type: text/html")) << root;
    EXPECT_TRUE(Has(root, "<title>User directory of /</title>")) << root;
    EXPECT_TRUE(Has(root, "<a href='/user/main_menu'>Main Menu</a>"));
    EXPECT_TRUE(Has(root, "<th>Name</th><th>Modified Time</th><th>Size</th>"));
    EXPECT_FALSE(Has(root, "back.gif"));
    EXPECT_FALSE(Has(root, "../"));
    std::string folder = RowOf(root, "Exports/");
    EXPECT_TRUE(Has(folder, "<img src='/user/images/folder.gif'")) << root;
    EXPECT_LT(root.find("Exports/"), root.find("a.txt"));
    // The size and the time of a file.
    std::string file = RowOf(root, "a.txt");
    EXPECT_TRUE(Has(file, "<td align='right'>7 bytes</td>")) << file;
    EXPECT_TRUE(Has(file, "<td>20")) << file;

    std::string exports = bench.Get("/user/Files/Exports/");
    EXPECT_TRUE(Has(exports, "<title>User directory of /Exports/</title>")) << exports;
    EXPECT_TRUE(Has(RowOf(exports, "../"), "<img src='/user/images/back.gif'")) << exports;
    EXPECT_TRUE(Has(exports, "<a href='x.tar'>x.tar</a>"));
}

// A file's icon: an image shows itself small, else the icon of its extension (compared
// case-sensitively), else none.
TEST(UserFilesPages, EachFileHasTheIconOfItsKind)
{
    CFilesBench bench;
    std::string page = bench.Get("/user/Files/");
    const struct
    {
        const char* m_pszName;
        const char* m_pszIconCell;
    } cases[] = {
        {"clip.tar.gz", "<td><img src='/user/images/compressed_file.gif' alt=''/></td>"},
        {"clip.tar", "<td><img src='/user/images/tar.gif' alt=''/></td>"},
        {"clip.TAR", "<td></td>"},
        {"a.txt", "<td></td>"},
        {"photo.png", "<td><img src='photo.png' width='22' height='20' alt=''/></td>"},
    };
    for (const auto& c : cases)
    {
        std::string row = RowOf(page, c.m_pszName);
        ASSERT_FALSE(row.empty()) << c.m_pszName << "\n" << page;
        EXPECT_EQ(0u, row.find(std::string("<tr>") + c.m_pszIconCell)) << row;
    }
}

// A name goes into the page as text and into its links percent-encoded; its delete button
// posts the name with the session's token after the browser's confirmation.
TEST(UserFilesPages, NamesAreEscapedAndDeletionIsAConfirmedPostWithTheToken)
{
    CFilesBench bench;
    const std::string token = bench.Token();
    ASSERT_FALSE(token.empty());
    std::string page = bench.Get("/user/Files/");
    std::string row = RowOf(page, "we%3Cird%3E%26%27.txt");
    EXPECT_TRUE(Has(row, ">we&lt;ird&gt;&amp;&#39;.txt</a>")) << page;
    EXPECT_FALSE(Has(page, "we<ird>"));
    EXPECT_TRUE(Has(row, "<form method='post' action='/user/delete_file'")) << row;
    EXPECT_TRUE(Has(row, "onsubmit=\"return confirm('Are you sure?');\"")) << row;
    EXPECT_TRUE(Has(row, "name='name' value='/we&lt;ird&gt;&amp;&#39;.txt'")) << row;
    EXPECT_TRUE(Has(row, "name='token' value='" + token + "'")) << row;
    EXPECT_TRUE(Has(RowOf(bench.Get("/user/Files/Exports/"), "x.tar"), "value='/Exports/x.tar'"));
}

// Only what lies in alice's own folder is listed or sent: no ".." or empty section, no
// backslash, no symbolic link on the way, whatever points where.
TEST(UserFilesPages, NothingOutsideTheUsersFolderIsServed)
{
    CFilesBench bench;
    std::string page = bench.Get("/user/Files/");
    for (const char* link : {"outside", "outlink.txt", "inlink"})
        EXPECT_FALSE(Has(page, link)) << link;

    const char* refused[] = {
        "/user/Files/../bob/",           "/user/Files/../bob/b.txt",   "/user/Files/%2e%2e/bob/b.txt",
        "/user/Files/Exports/../a.txt",  "/user/Files//a.txt",         "/user/Files/Exports//x.tar",
        "/user/Files/%2F..%2Fbob/",      "/user/Files/outside/",       "/user/Files/outside/secret.txt",
        "/user/Files/outlink.txt",       "/user/Files/inlink/",        "/user/Files/inlink/x.tar",
        "/user/Files/Exports%5c..%5ca.txt", "/user/Files/missing/",    "/user/Files/missing.txt",
        "/user/Files/Exports",           "/user/Files/a.txt%00.png",   "/user/Files/%ff.txt",
    };
    for (const char* url : refused)
    {
        std::string reply = bench.Get(url);
        EXPECT_FALSE(bench.m_bHandled) << url << "\n" << reply;
        EXPECT_EQ("", reply) << url;
    }
    // The same checks let a file of her own through to the download (which needs the hub).
    EXPECT_TRUE(Has(bench.Get("/user/Files/Exports/x.tar"), "503 Service Unavailable"));
    EXPECT_TRUE(bench.m_bHandled);

    // A user whose name is not a plain name has no folder to browse.
    CUserAreaContextDouble other(2);
    bench.m_hub.m_mapUsers[2] = L"..";
    EXPECT_FALSE(bench.m_area.Get(&other, "/user/Files/", true));
    EXPECT_FALSE(bench.m_area.Get(&other, "/user/Files/users/alice/a.txt", true));
    bench.m_area.ReleasePrivateData(other.m_pPrivateData);
}

// Deleting: a GET only asks; the POST needs the session's token and a page of this site, and
// deletes only a regular file of alice's own, then goes back to its folder's listing.
TEST(UserFilesPages, DeletionNeedsTheTokenAndStaysInTheUsersFolder)
{
    CFilesBench bench;
    const std::string token = bench.Token();

    std::string reply = bench.Get("/user/delete_file?name=/Exports/x.tar");
    EXPECT_TRUE(Has(reply, "<form method='post' action='/user/delete_file'")) << reply;
    EXPECT_TRUE(Has(reply, "value='/Exports/x.tar'") && Has(reply, "value='" + token + "'")) << reply;
    EXPECT_TRUE(bench.Exists("users/alice/Exports/x.tar"));
    EXPECT_TRUE(Has(bench.Get("/user/delete_file"), "Error: File name not supplied!"));

    reply = bench.Post("/user/delete_file", "name=/Exports/x.tar");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden")) << reply;
    reply = bench.Post("/user/delete_file", "name=/Exports/x.tar&token=" + token + "x");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden")) << reply;
    bench.m_context.m_sOrigin = "http://evil.test";
    reply = bench.Post("/user/delete_file", "name=/Exports/x.tar&token=" + token);
    EXPECT_TRUE(Has(reply, "Request from another site refused")) << reply;
    bench.m_context.m_sOrigin = "http://127.0.0.1:12654";
    EXPECT_TRUE(bench.Exists("users/alice/Exports/x.tar"));
    ASSERT_EQ(3u, bench.m_hub.m_vRefusals.size());
    EXPECT_EQ("User area request without a valid token /user/delete_file", bench.m_hub.m_vRefusals[0]);

    const struct
    {
        const char* m_pszName;
        const char* m_pszAnswer;
        const char* m_pszKept; // what must still be there
    } refused[] = {
        {"/../bob/b.txt", "403 Forbidden", "users/bob/b.txt"},
        {"/Exports/../../bob/b.txt", "403 Forbidden", "users/bob/b.txt"},
        {"//bob/b.txt", "403 Forbidden", "users/bob/b.txt"},
        {"a.txt", "403 Forbidden", "users/alice/a.txt"},
        {"/Exports/", "403 Forbidden", "users/alice/Exports"},
        {"/outlink.txt", "404 Not Found", "users/alice/outlink.txt"},
        {"/outside/secret.txt", "404 Not Found", "secret/secret.txt"},
        {"/inlink/x.tar", "404 Not Found", "users/alice/Exports/x.tar"},
        {"/missing.txt", "404 Not Found", "users/alice/a.txt"},
    };
    for (const auto& c : refused)
    {
        reply = bench.Post("/user/delete_file", "token=" + token + "&name=" + c.m_pszName);
        EXPECT_TRUE(Has(reply, c.m_pszAnswer)) << c.m_pszName << "\n" << reply;
        EXPECT_TRUE(bench.Exists(c.m_pszKept)) << c.m_pszName;
    }
    EXPECT_TRUE(bench.Exists("secret/secret.txt"));
    EXPECT_EQ(3u + sizeof(refused) / sizeof(refused[0]), bench.m_hub.m_vRefusals.size());

    reply = bench.Post("/user/delete_file", "token=" + token + "&name=%2FExports%2Fx.tar");
    EXPECT_TRUE(Has(reply, "url=/user/Files/Exports/'")) << reply;
    EXPECT_FALSE(bench.Exists("users/alice/Exports/x.tar"));
    reply = bench.Post("/user/delete_file", "token=" + token + "&name=/we%3Cird%3E%26%27.txt");
    EXPECT_TRUE(Has(reply, "url=/user/Files/'")) << reply;
    EXPECT_FALSE(bench.Exists("users/alice/we<ird>&'.txt"));
}

// The icons are images of their sizes, sent as they are and cacheable; the archive icon is a
// PNG under its ".gif" name.
TEST(UserFilesPages, FileIconsAreImagesOfTheirSizes)
{
    CFilesBench bench;
    const struct
    {
        const char* m_pszURL;
        const char* m_pszType;
        unsigned m_uWidth;
        unsigned m_uHeight;
    } icons[] = {
        {"/user/images/folder.gif", "image/gif", 20, 22},
        {"/user/images/back.gif", "image/gif", 20, 22},
        {"/user/images/compressed_file.gif", "image/gif", 20, 22},
        {"/user/images/tar.gif", "image/png", 30, 30},
    };
    bench.m_hub.m_mapUsers.clear(); // open to everyone
    for (const auto& icon : icons)
    {
        std::string reply = bench.Get(icon.m_pszURL);
        ASSERT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << icon.m_pszURL << "\n" << reply;
        EXPECT_TRUE(Has(reply, std::string("Content-Type: ") + icon.m_pszType + "\r\n")) << reply;
        EXPECT_FALSE(Has(reply, "no-cache")) << reply;
        std::string body = Body(reply);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(body.data());
        if (std::string(icon.m_pszType) == "image/gif")
        {
            ASSERT_GT(body.size(), 13u);
            EXPECT_EQ("GIF89a", body.substr(0, 6));
            EXPECT_EQ(icon.m_uWidth, bytes[6] | (bytes[7] << 8u));
            EXPECT_EQ(icon.m_uHeight, bytes[8] | (bytes[9] << 8u));
            EXPECT_EQ(";", body.substr(body.size() - 1));
        }
        else
        {
            ASSERT_GT(body.size(), 33u);
            EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), body.substr(0, 8));
            EXPECT_EQ(icon.m_uWidth, uint32_t(bytes[16] << 24 | bytes[17] << 16 | bytes[18] << 8 | bytes[19]));
            EXPECT_EQ(icon.m_uHeight, uint32_t(bytes[20] << 24 | bytes[21] << 16 | bytes[22] << 8 | bytes[23]));
            EXPECT_EQ(8, bytes[24]); // 8 bits per sample
            EXPECT_EQ(2, bytes[25]); // RGB
        }
    }
}

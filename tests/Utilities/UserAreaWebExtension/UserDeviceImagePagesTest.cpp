/*
 * Sends whole requests to the user area's image pages and checks both the reply text and the files
 * left on disk. Each page test builds a bench that joins the area to a scratch folder, doubles for
 * the hub and the device names, and a context that collects the reply. Get and Post pass a request
 * to the area and return its reply, which the tests search with Has or cut with Body; small
 * helpers build the PNG and multipart bytes. The bench keeps its tables, cookie and files between
 * requests, so the order of requests within a test matters. The tests of changes send the refused
 * requests first and the accepted one after, because an early success would spoil the checks that
 * nothing was stored or removed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <map>
#include <string>

#include "DeviceModel/HasLastDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/FileTestSupport.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"
#include "UserAreaWebExtension/UserDeviceImagePages.h"
#include "UserAreaWebExtension/UserDeviceImageStore.h"
#include "Utilities/UserAreaWebExtension/UserAreaContextDouble.h"

using filetest::CScratchFolder;

namespace
{

// Only the device name has data behind it; status, geofences and zone names report failure. The
// map is public so that a test can fill it after the bench has already given this object to the
// area.
class CDeviceNamesDouble : public IHasLastDeviceStatus
{
public:
    bool GetLastDeviceStatus(int, CCaptureDeviceStatus&) override { return false; }
    bool GetLastDeviceName(int device, std::wstring& name) override
    {
        // A lookup with find leaves the map as it is for an unknown device, where operator[] would
        // add an empty name and report success from then on.
        auto found = m_mapNames.find(device);
        if (found == m_mapNames.end())
            return false;
        name = found->second;
        return true;
    }
    bool GetLastDeviceGeoFences(int, SGeoFences&) override { return false; }
    bool GetLastDeviceZoneName(int, int, std::wstring&) override { return false; }

    std::map<int, std::wstring> m_mapNames;
};

// The area over a scratch users folder; alice ("secret") is the hub's user on connection 1.
class CImagesBench
{
public:
    // Wires the doubles in before any request is made, and creates the data folder before the area
    // is told to use it. The users folder is only named here, not created, so tests that place
    // files in it by hand make it themselves.
    CImagesBench()
    {
        m_area.SetUserAreaHub(&m_hub);
        m_area.SetDeviceStatusRetriever(&m_names);
        mkdir(m_folder.Path("data").c_str(), 0700);
        m_area.InitFromDataFolder(m_folder.WPath("data/"));
        m_area.SetUsersFolder(m_folder.WPath("users"));
        CAccessPermissionTables& tables = m_hub.m_aptTables;
        tables.AllowUnlistedUsers(false);
        // The default level is below the one the list page asks for, so a device appears there
        // only after a test has granted it through AddDevices or a permission entry.
        tables.SetDefaultAccessLevel(EDAL_LEVEL_AWARE);
        tables.SetUserEntryByName(L"alice", L"secret", false);
        tables.SetUserEntryByName(L"bob", L"hunter2", false);
        // The key 1 is the connection number given to m_context below. Clearing this map leaves
        // the connection without a user, which is how tests show that a page is open to everyone.
        m_hub.m_mapUsers[1] = L"alice";
        // Tokens are bound to this cookie as well as to the user, so a context with another cookie
        // yields a token that the pages refuse here.
        m_context.m_sCookies = "usid=C0FFEE";
    }
    // The area hangs its session on the context as private data, and the area has to release it.
    // The destructor body runs before the members go, so both are still alive at this point.
    ~CImagesBench() { m_area.ReleasePrivateData(m_context.m_pPrivateData); }

    // Devices alice may locate (level 4), each with a device password row.
    void AddDevices(int first, int count, EDeviceAccessLevel level = EDAL_LEVEL_LOCATION_AWARE)
    {
        // The range is half open: first 100 and count 45 give devices 100 to 144.
        for (int device = first; device < first + count; ++device)
        {
            m_hub.m_aptTables.SetDeviceEntryByID(device, L"pw");
            m_hub.m_aptTables.AddUserDeviceAccessPermissionEntry(L"alice", device, level);
        }
    }
    std::string Get(const std::string& url)
    {
        // The handled flag is kept apart from the reply, so a test can tell a page that answered
        // with an error from an address the area did not take.
        m_bHandled = m_area.Get(&m_context, url.c_str(), true);
        return m_context.Take();
    }
    std::string Post(const std::string& url, const std::string& body, const std::string& boundary)
    {
        // The boundary belongs to this one request. It is cleared after the call so that a later
        // Get on the same context does not look like a multipart upload.
        m_context.m_sBoundary = boundary;
        // Data and size are passed together because a PNG holds zero bytes; treating the body as a
        // C string would cut it short.
        m_bHandled = m_area.Post(&m_context, url.c_str(), body.data(), static_cast<int>(body.size()));
        m_context.m_sBoundary.clear();
        return m_context.Take();
    }
    // The cast is unchecked and relies on the area having stored its own session type there, so
    // call this only after a request has gone through the bench's context.
    CUserAreaSessionContext* Session() { return static_cast<CUserAreaSessionContext*>(m_context.m_pPrivateData); }
    // The token of alice's pages, as the list page gives it.
    std::string Token()
    {
        Get("/user/device_images");
        return UserTokenFor(L"alice", &m_context);
    }
    // Reads the file straight from disk and not through the store, so a test also proves the
    // folder and the file name.
    std::string AliceImage(int device) { return m_folder.ReadFile("users/alice/DeviceImages/" + std::to_string(device) + ".png"); }
    bool AliceHasImage(int device)
    {
        struct stat info;
        // Asks for the file's existence, since an empty result from ReadFile would not tell a
        // missing image from an empty one.
        return stat(m_folder.Path("users/alice/DeviceImages/" + std::to_string(device) + ".png").c_str(), &info) == 0;
    }

    // Members are destroyed in reverse order, so the area goes before the hub and the names it
    // holds pointers to. Keep those two declared ahead of it.
    CScratchFolder m_folder;
    CUserAreaHubDouble m_hub;
    CDeviceNamesDouble m_names;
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
    // The first blank line ends the headers, and the 4 skips its two line ends. Searching from the
    // front matters because image bytes could hold the same sequence. A reply without a blank line
    // gives an empty body.
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Takes the highest byte first with shifts of 24, 16, 8 and 0. For example 4097, which is 0x1001,
// becomes the bytes 00 00 10 01.
std::string BigEndian(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[size_t(i)] = char((value >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

// A PNG chunk with its CRC (zlib's).
std::string Chunk(const std::string& type, const std::string& data)
{
    // The CRC covers the type and the data but not the length, and the length counts the data
    // alone. An IEND chunk is therefore 12 bytes: a zero length, four letters and a CRC over those
    // letters.
    std::string typed = type + data;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()));
    return BigEndian(uint32_t(data.size())) + typed + BigEndian(uint32_t(crc));
}

// Gives the 13 data bytes of IHDR: two 4-byte sides, bit depth, colour type, and three zeros for
// compression, filter and interlace. Nothing is checked, so tests can ask for headers that break
// the format.
std::string Header(uint32_t width, uint32_t height, int depth, int colorType)
{
    return BigEndian(width) + BigEndian(height) + std::string(1, char(depth)) + std::string(1, char(colorType)) +
           std::string(3, '\0');
}

const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

// A 2 x 1 RGBA image, made here with zlib.
std::string SmallPNG()
{
    // One row: filter byte 0, then an opaque red pixel (ff 00 00 ff) and a half transparent blue
    // one (00 00 ff 80). The length 9 must be given because the first byte is zero and would end a
    // C string at once.
    const std::string rows("\x00\xff\x00\x00\xff\x00\x00\xff\x80", 9);
    // compressBound gives the worst case for the buffer. compress then overwrites size with the
    // length it really used, and the resize drops the unused tail, which would otherwise end up
    // inside the IDAT chunk.
    uLongf size = compressBound(uLong(rows.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()));
    packed.resize(size);
    return PNG_SIGNATURE + Chunk("IHDR", Header(2, 1, 8, 6)) + Chunk("IDAT", packed) + Chunk("IEND", "");
}

// This is the bare boundary, as Post sets it on the context. In the body a part line has two more
// dashes in front, and the closing line has two more at both ends.
const char BOUNDARY[] = "----vuzform7";

std::string Field(const std::string& name, const std::string& value)
{
    return std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}

// The part claims to be image/png whatever bytes it is given, so an upload of other content can
// only be refused for the bytes themselves.
std::string FileField(const std::string& bytes)
{
    return std::string("--") + BOUNDARY +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.png\"\r\nContent-Type: image/png\r\n\r\n" +
           bytes + "\r\n";
}

std::string End()
{
    return std::string("--") + BOUNDARY + "--\r\n";
}

} // namespace

// Only a PNG with a whole, well-formed header chunk passes.
TEST(UserDeviceImagePages, PngCheckNeedsSignatureAndAWellFormedHeader)
{
    const std::string good = SmallPNG();
    std::string badCrc = good;
    // Offset 29 is the first CRC byte: 8 for the signature, 4 for the length, 4 for the type and
    // 13 of header data. Flipping one bit there leaves every other field valid.
    badCrc[29] = char(badCrc[29] ^ 1);
    // A width of 4096 passes and 4097 fails. Depth and colour type are judged as a pair: 16 bits
    // go with grey (0) but not with a palette (3). The cut case keeps 30 bytes, all the header
    // data but only one of four CRC bytes. Two of the passing cases hold nothing after the header,
    // so image data is not asked for.
    struct
    {
        const char* what;
        std::string bytes;
        bool png;
    } cases[] = {
        {"small image", good, true},
        {"largest side", PNG_SIGNATURE + Chunk("IHDR", Header(4096, 1, 8, 3)), true},
        {"16-bit grey", PNG_SIGNATURE + Chunk("IHDR", Header(1, 1, 16, 0)), true},
        {"cut in the header", good.substr(0, 30), false},
        {"empty", "", false},
        {"GIF", "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,", false},
        {"signature only", PNG_SIGNATURE, false},
        {"changed CRC", badCrc, false},
        {"other first chunk", PNG_SIGNATURE + Chunk("tEXt", "abcdefghijklm"), false},
        {"width 0", PNG_SIGNATURE + Chunk("IHDR", Header(0, 1, 8, 6)), false},
        {"too wide", PNG_SIGNATURE + Chunk("IHDR", Header(4097, 1, 8, 6)), false},
        {"huge height", PNG_SIGNATURE + Chunk("IHDR", Header(1, 0x80000000u, 8, 6)), false},
        {"colour type 5", PNG_SIGNATURE + Chunk("IHDR", Header(1, 1, 8, 5)), false},
        {"16-bit palette", PNG_SIGNATURE + Chunk("IHDR", Header(1, 1, 16, 3)), false},
        {"4-bit RGB", PNG_SIGNATURE + Chunk("IHDR", Header(1, 1, 4, 2)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.png, IsPNGImage(c.bytes.data(), static_cast<int>(c.bytes.size()))) << c.what;
}

// The image page: the stored image, or 404 with the fixed page for every other request.
TEST(UserDeviceImagePages, DeviceImageAnswersTheImageOrTheFixedNotFoundPage)
{
    CImagesBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    // mkdir makes one level at a time, so the parents come first. The image is placed by hand to
    // test reading without relying on the store's own writing.
    mkdir(bench.m_folder.Path("users").c_str(), 0700);
    mkdir(bench.m_folder.Path("users/alice").c_str(), 0700);
    mkdir(bench.m_folder.Path("users/alice/DeviceImages").c_str(), 0700);
    ASSERT_TRUE(bench.m_folder.WriteFile("users/alice/DeviceImages/12.png", SmallPNG()));
    bench.m_hub.m_mapUsers.clear(); // the page is open to everyone

    std::string reply = bench.Get("/user/DeviceImage?device=12&user=alice");
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(SmallPNG(), Body(reply));

    const std::string notFound = "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
                                 "<h1>Image not found</h1></p></body></html>";
    // The count pins the expected text itself: an accidental edit of the literal stops the test
    // here, before any page is compared with it.
    ASSERT_EQ(127u, notFound.size());
    // The requests fail for different reasons: no user, device 0, a device without an image, and a
    // user name that means the parent folder. The answer must be the same for all of them.
    for (const char* url : {"/user/DeviceImage?device=12", "/user/DeviceImage?device=0&user=alice",
                            "/user/DeviceImage?device=13&user=alice", "/user/DeviceImage?device=12&user=.."})
    {
        reply = bench.Get(url);
        EXPECT_TRUE(bench.m_bHandled);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 404 Not Found\r\n")) << url << "\n" << reply;
        EXPECT_TRUE(Has(reply, "Content-Type: text/html\r\n"));
        EXPECT_FALSE(Has(reply, "Cache-Control")) << url;
        EXPECT_EQ(notFound, Body(reply)) << url;
    }
}

// 45 locatable devices: 20 a page, the page's first row in every button, names escaped, the
// image and a Delete button with the token for a device with an image; devices below level 4
// are not listed.
TEST(UserDeviceImagePages, DeviceListPagesTheUsersLocatableDevices)
{
    CImagesBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    // Devices 100 to 144 fill three pages: rows 0 to 19 are 100 to 119, rows 20 to 39 are 120 to
    // 139, and rows 40 to 44 are 140 to 144.
    bench.AddDevices(100, 45);
    bench.AddDevices(500, 1, EDAL_LEVEL_AWARE);
    bench.m_names.m_mapNames[101] = L"<b>Van</b> & 'co'";

    std::string page = bench.Get("/user/device_images");
    EXPECT_TRUE(Has(page, "<title>Device Images</title>")) << page;
    EXPECT_TRUE(Has(page, "content='50'"));
    EXPECT_TRUE(Has(page, "<a href='main_menu'>Main Menu</a>"));
    EXPECT_TRUE(Has(page, "<td>100</td>") && Has(page, "<td>119</td>")) << page;
    EXPECT_FALSE(Has(page, "<td>120</td>"));
    EXPECT_FALSE(Has(page, "<td>500</td>"));
    EXPECT_TRUE(Has(page, "new_image?devid=100&amp;dispfrom=0"));
    // The apostrophe may be written in decimal or in hexadecimal, since 39 and 0x27 are the same
    // character.
    EXPECT_TRUE(Has(page, "&lt;b&gt;Van&lt;/b&gt; &amp; &#39;co&#39;") || Has(page, "&lt;b&gt;Van&lt;/b&gt; &amp; &#x27;co&#x27;"))
        << page;
    EXPECT_FALSE(Has(page, "<b>Van"));

    std::string error;
    // One byte is enough for an image here: the store keeps the bytes it is given, and the PNG
    // check belongs to the upload page.
    ASSERT_TRUE(bench.m_area.GetUserDeviceImageStore()->WriteImage(141, L"alice", "p", 1, error));
    page = bench.Get("/user/device_images?from=40");
    EXPECT_TRUE(Has(page, "<td>140</td>") && Has(page, "<td>144</td>")) << page;
    EXPECT_FALSE(Has(page, "<td>139</td>"));
    // dispfrom is a row offset and not a device number. Row 40 is device 140, and the link carries
    // the offset so that the next page can lead back to the same rows.
    EXPECT_TRUE(Has(page, "new_image?devid=140&amp;dispfrom=40"));
    EXPECT_TRUE(Has(page, "<img src='/user/DeviceImage?device=141&amp;user=alice'/>")) << page;
    const std::string token = UserTokenFor(L"alice", &bench.m_context);
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(Has(page, "value='Delete' onclick='location.href=\"delete_image?devid=141&amp;dispfrom=40&amp;token=" +
                              token + "\"'"))
        << page;

    // Nothing but the rows of the device table.
    bench.m_hub.m_aptTables.RemoveAllDeviceEntries();
    // AddDevices made a device row and a permission row for each device. Once the device rows are
    // gone the list must be empty.
    EXPECT_TRUE(Has(bench.Get("/user/device_images"), "<p>No devices listed.</p>"));
}

// Credentials in the query log in: the page is the named user's, with links whose token goes
// with the session cookie that the same answer gives the browser; wrong ones are refused and
// give no cookie. Nothing of either stays on the connection: the next request is its own
// cookie's (here alice's).
TEST(UserDeviceImagePages, DeviceListCredentialsLogInWithASessionCookie)
{
    CImagesBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    // Device 7 is granted to bob alone and device 100 to alice alone, so the rows on a page show
    // whose page it is.
    bench.m_hub.m_aptTables.SetDeviceEntryByID(7, L"pw");
    bench.m_hub.m_aptTables.AddUserDeviceAccessPermissionEntry(L"bob", 7, EDAL_LEVEL_LOCATION_AWARE);
    bench.AddDevices(100, 1);
    std::string error;
    // The list carries the token only in the Delete button, and that button needs an image.
    // Without this file the token check below would have nothing to find.
    ASSERT_TRUE(bench.m_area.GetUserDeviceImageStore()->WriteImage(7, L"bob", "p", 1, error));

    std::string page = bench.Get("/user/device_images?username=bob&password=hunter2");
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\nSet-Cookie: usid=cookie-1; Path=/; HttpOnly; SameSite=Lax\r\n")) << page;
    EXPECT_EQ(L"bob", bench.m_hub.m_mapCookies["cookie-1"]);
    EXPECT_TRUE(Has(page, "<td>7</td>") && !Has(page, "<td>100</td>")) << page;
    // The bench's own context still sends its old cookie, so the expected token is worked out on a
    // second context that carries the new one, as the browser would on its next request.
    CUserAreaContextDouble withCookie(1);
    withCookie.m_sCookies = "usid=cookie-1";
    EXPECT_TRUE(Has(page, "token=" + UserTokenFor(L"bob", &withCookie) + "\"")) << page;
    EXPECT_TRUE(bench.Session()->GetUserName().empty());

    page = bench.Get("/user/device_images");
    EXPECT_TRUE(Has(page, "<td>100</td>") && !Has(page, "<td>7</td>")) << "alice's again\n" << page;
    EXPECT_FALSE(Has(page, "Set-Cookie")) << page;

    page = bench.Get("/user/device_images?username=bob&password=wrong");
    EXPECT_TRUE(Has(page, "Error: Incorrect user and/or password.")) << page;
    EXPECT_FALSE(Has(page, "Set-Cookie")) << page;
    page = bench.Get("/user/device_images?username=carol");
    EXPECT_TRUE(Has(page, "Error: Incorrect user and/or password.")) << page;
    // Four requests were made and one login succeeded, so exactly one cookie may exist. This also
    // catches a cookie that was made but not sent.
    EXPECT_EQ(1, bench.m_hub.m_iCookiesMade);
    EXPECT_TRUE(bench.Session()->GetUserName().empty());
}

// Deleting needs the session's token, bound to the user and the browser's session cookie.
TEST(UserDeviceImagePages, DeleteNeedsTheSessionTokenAndRemovesBothPlaces)
{
    CImagesBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    std::string error;
    ASSERT_TRUE(bench.m_area.GetUserDeviceImageStore()->WriteImage(12, L"alice", "p", 1, error));
    // WriteImage fills only the newer place, so the older one is laid out by hand as Devices,
    // device number, then Image_ and the user name under the data folder.
    mkdir(bench.m_folder.Path("data/Devices").c_str(), 0700);
    mkdir(bench.m_folder.Path("data/Devices/12").c_str(), 0700);
    ASSERT_TRUE(bench.m_folder.WriteFile("data/Devices/12/Image_alice.png", "old"));
    const std::string token = bench.Token();

    std::string otherCookie;
    {
        // Same user and same connection, only the cookie differs, so a refusal of this token
        // proves that the cookie takes part in it.
        CUserAreaContextDouble other(1);
        other.m_sCookies = "usid=BADF00D";
        otherCookie = UserTokenFor(L"alice", &other);
    }
    // Tries no token, a malformed one, and a well-formed one from another session. The image is
    // checked after each, since a 403 reply alone would not prove that nothing was deleted.
    for (const std::string& refused : {std::string(), std::string("0123"), otherCookie})
    {
        std::string reply = bench.Get("/user/delete_image?devid=12&dispfrom=20&token=" + refused);
        EXPECT_TRUE(Has(reply, "HTTP/1.1 403 Forbidden")) << reply;
        EXPECT_TRUE(bench.AliceHasImage(12));
    }
    ASSERT_EQ(3u, bench.m_hub.m_vRefusals.size());
    // The logged line holds the path without its query, so the token that was sent does not reach
    // the log.
    EXPECT_EQ("User area request without a valid token /user/delete_image", bench.m_hub.m_vRefusals[0]);

    std::string reply = bench.Get("/user/delete_image?devid=12&dispfrom=20&token=" + token);
    EXPECT_TRUE(Has(reply, "url=device_images?from=20'")) << reply;
    EXPECT_FALSE(bench.AliceHasImage(12));
    EXPECT_TRUE(bench.m_folder.ReadFile("data/Devices/12/Image_alice.png").empty());
    std::string url;
    // The lookup falls back to the older place, so it fails only when the image is gone from both.
    EXPECT_FALSE(bench.m_area.GetUserDeviceImageStore()->GetUserDeviceImageURL(12, L"alice", url));
}

// The upload's checks in order, each with its answer; only a PNG is stored, as sent.
TEST(UserDeviceImagePages, UploadStoresOnlyPngImagesWithTheToken)
{
    CImagesBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    bench.AddDevices(7, 1);
    bench.AddDevices(9, 1, EDAL_LEVEL_AWARE);
    const std::string token = bench.Token();
    const std::string png = SmallPNG();
    const std::string url = "/user/set_external_device_image_file";
    // The first two bodies also lack a token and a file, so their answers show that the boundary
    // and the parsing are checked before those. Each later refused body lacks or spoils just one
    // thing, which ties its answer to that check.
    struct
    {
        const char* what;
        std::string body;
        std::string boundary;
        const char* answer;
        int stored; // device whose image holds the PNG afterwards; -1: none
    } cases[] = {
        {"no boundary", Field("devid", "7") + End(), "", "Error: Invalid upload protocol", -1},
        {"not multipart", "devid=7&file=x", BOUNDARY, "Error: Failed to parse uploaded content", -1},
        {"no token", Field("devid", "7") + FileField(png) + End(), BOUNDARY, "403 Forbidden", -1},
        {"no file", Field("token", token) + Field("devid", "7") + End(), BOUNDARY,
         "Error: Failed to find file in uploaded content", -1},
        {"no device", Field("token", token) + FileField(png) + End(), BOUNDARY,
         "Error: Failed to find device ID in uploaded content", -1},
        {"a GIF", Field("token", token) + Field("devid", "7") + FileField("GIF89a......................") + End(),
         BOUNDARY, "Error: The uploaded file is not a PNG image.", -1},
        // Images are kept only for the devices alice may see.
        {"device not a number", Field("token", token) + Field("devid", "seven") + FileField(png) + End(), BOUNDARY,
         "403 Forbidden", -1},
        {"a device she may not see", Field("token", token) + Field("devid", "8") + FileField(png) + End(), BOUNDARY,
         "No access to this device.", -1},
        {"a device she only knows of", Field("token", token) + Field("devid", "9") + FileField(png) + End(), BOUNDARY,
         "No access to this device.", -1},
        {"a PNG", Field("token", token) + Field("devid", "7") + Field("dispfrom", "20") + FileField(png) + End(),
         BOUNDARY, "url=device_images?from=20'", 7},
    };
    // All cases share one bench, so the accepted upload must stay last: its image for device 7
    // would make the checks of any refused case after it fail.
    for (const auto& c : cases)
    {
        std::string reply = bench.Post(url, c.body, c.boundary);
        EXPECT_TRUE(bench.m_bHandled) << c.what;
        EXPECT_TRUE(Has(reply, c.answer)) << c.what << "\n" << reply;
        if (c.stored >= 0)
        {
            EXPECT_EQ(png, bench.AliceImage(c.stored)) << c.what;
        }
        else
        {
            EXPECT_FALSE(bench.AliceHasImage(7)) << c.what;
        }
    }
    // The loop looks only at device 7 after a refusal, so the other devices are checked here.
    // Device 0 stands for an identifier such as "seven" being read as zero.
    EXPECT_FALSE(bench.AliceHasImage(0) || bench.AliceHasImage(8) || bench.AliceHasImage(9));
    // The five are the missing token, the GIF, and devices "seven", 8 and 9. The uploads with a
    // bad protocol, no file or no device are answered with an error but not logged.
    EXPECT_EQ(5u, bench.m_hub.m_vRefusals.size()) << "the missing token, the GIF and the unseen devices are logged";
}

namespace
{
// Width and height of a PNG's header chunk; 0 x 0 when the bytes are no PNG.
std::pair<uint32_t, uint32_t> PNGSize(const std::string& png)
{
    // The 24 bytes are the signature (8), chunk length (4), type (4) and the two sides (8).
    // Testing the size first keeps the compares and the reads below within the string.
    if (png.size() < 24 || png.compare(0, 8, PNG_SIGNATURE) != 0 || png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto word = [&](size_t at) {
        // Each char goes through uint8_t first, because a signed char of 0x80 or more would spread
        // its sign over the higher bytes. The bytes 00 00 00 29 give 41.
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    return {word(16), word(20)};
}
} // namespace

// The preview: a 1 x 1 transparent image without a name, the builder's PNG with one, an
// error page for an unknown name, and an empty answer when the builder draws nothing.
TEST(UserDeviceImagePages, DrawImageAnswersPreviews)
{
    CImagesBench bench;
    bench.m_hub.m_mapUsers.clear(); // open to everyone
    // Names are matched with their case, so car is drawn and Car is unknown. %23 is an encoded
    // '#', which starts a colour. Error pages and empty answers both count as 0 x 0, so the answer
    // text is what tells them apart.
    struct
    {
        const char* query;
        uint32_t width; // 0: no PNG
        uint32_t height;
        const char* answer;
    } cases[] = {
        {"", 1, 1, "Content-Type: image/png"},
        {"?name=", 1, 1, "Content-Type: image/png"},
        {"?name=car", 41, 26, "Content-Type: image/png"},
        {"?name=car&size=20&color=%23FF0000", 21, 14, "Content-Type: image/png"},
        {"?name=triangle-up&size=40", 41, 29, "Content-Type: image/png"},
        {"?name=star&size=50&spikes=0", 0, 0, "Content-Length: 0\r\n"},
        {"?name=Car", 0, 0, "Error: Invalid image name."},
        {"?name=%3Cscript%3E", 0, 0, "Error: Invalid image name."},
    };
    for (const auto& c : cases)
    {
        std::string reply = bench.Get(std::string("/user/draw_image") + c.query);
        EXPECT_TRUE(bench.m_bHandled) << c.query;
        EXPECT_TRUE(Has(reply, c.answer)) << c.query << "\n" << reply;
        EXPECT_EQ(c.width, PNGSize(Body(reply)).first) << c.query;
        EXPECT_EQ(c.height, PNGSize(Body(reply)).second) << c.query;
        EXPECT_TRUE(Has(reply, "Pragma: no-cache")) << c.query;
    }
    // The empty preview is fully transparent: a palette image whose one entry has alpha 0.
    std::string empty = Body(bench.Get("/user/draw_image"));
    // Looks for the whole chunk with its length and CRC, so it proves that there is exactly one
    // alpha entry and that it is 0.
    EXPECT_TRUE(Has(empty, Chunk("tRNS", std::string(1, '\0')))) << "transparency chunk";
}

// The new image page: the device, the upload form with the token, and every builder in the
// bank's order after "Select"; no device identifier is an error.
TEST(UserDeviceImagePages, NewImageListsTheBuildersAndCarriesTheToken)
{
    // No device is granted to alice here: the form opens for whatever identifier is sent, and
    // access is checked when an image is stored.
    CImagesBench bench;
    bench.m_names.m_mapNames[7] = L"Van <7>";
    EXPECT_TRUE(Has(bench.Get("/user/new_image"), "Error: Missing device identifier."));
    std::string page = bench.Get("/user/new_image?devid=7&dispfrom=20");
    EXPECT_TRUE(Has(page, "<title>New Image</title>")) << page;
    EXPECT_TRUE(Has(page, "<td>7</td><td>Van &lt;7&gt;</td>")) << page;
    const std::string token = UserTokenFor(L"alice", &bench.m_context);
    EXPECT_TRUE(Has(page, "name='token' value='" + token + "'")) << page;
    EXPECT_TRUE(Has(page, "action='set_external_device_image_file' enctype='multipart/form-data'"));
    EXPECT_TRUE(Has(page, "name='dispfrom' value='20'"));
    EXPECT_TRUE(Has(page, "<img id='draw_image' src='draw_image'/>"));
    // The string runs from the first option to the closing select tag, so a builder added, dropped
    // or moved in the bank fails here and needs this list changed with it.
    EXPECT_TRUE(Has(page, "<option>Select</option><option>alarm flash</option><option>aim</option>"
                          "<option>cart</option><option>car</option><option>cap</option><option>circle</option>"
                          "<option>coned pin</option><option>dog</option><option>man</option>"
                          "<option>police cap</option><option>star</option><option>triangle-up</option>"
                          "<option>triangle-down</option><option>triangle-left</option>"
                          "<option>triangle-right</option></select>"))
        << page;
    // An unknown device is named by its identifier, escaped as sent.
    page = bench.Get("/user/new_image?devid=%3Cb%3E");
    EXPECT_TRUE(Has(page, "<td>&lt;b&gt;</td><td>Device &lt;b&gt;</td>")) << page;
    EXPECT_FALSE(Has(page, "<b>"));
}

// The parameters form: one field per entry named for the form, by type; the Set button only for
// a device and a known user, with the token.
TEST(UserDeviceImagePages, ParametersTableBuildsTheFormOfTheBuilder)
{
    CImagesBench bench;
    EXPECT_TRUE(Has(bench.Get("/user/image_params_table?name=nothing"), "Error: Invalid image name."));
    std::string table = bench.Get("/user/image_params_table?name=man&devid=7&dispfrom=20");
    EXPECT_TRUE(Has(table, "<th>Parameter Name</th><th>Parameter Value</th>")) << table;
    // The label keeps the entry's space, while the field name and id use an underscore: "body
    // color" becomes body_color.
    EXPECT_TRUE(Has(table, "<td>body color</td><td><input type='color' name='body_color' id='body_color'")) << table;
    EXPECT_TRUE(Has(table, "id='size' onchange='refreshImage()' value='50'"));
    EXPECT_TRUE(Has(table, "value='#E1AC96'"));
    const std::string token = UserTokenFor(L"alice", &bench.m_context);
    EXPECT_TRUE(Has(table, "value='Set'")) << table;
    EXPECT_TRUE(Has(table, token));

    table = bench.Get("/user/image_params_table?name=star");
    EXPECT_TRUE(Has(table, "<select name='fill' id='fill' onchange='refreshImage()'><option value='no' selected>no"))
        << table;
    EXPECT_TRUE(Has(table, "<input type='number' name='spikes' id='spikes' onchange='refreshImage()' value='5'/>"));
    EXPECT_FALSE(Has(table, "value='Set'")) << "no device";

    // Connection 9 has no user in the hub. The request does name a device, so the missing user is
    // the only reason for the button to be absent.
    CUserAreaContextDouble stranger(9);
    bench.m_area.Get(&stranger, "/user/image_params_table?name=star&devid=7", true);
    EXPECT_FALSE(Has(stranger.Take(), "value='Set'")) << "no user";
    // The bench's destructor releases only its own context's session, so this one has to be
    // released by hand while the area is still alive.
    bench.m_area.ReleasePrivateData(stranger.m_pPrivateData);
}

// Storing a drawn image needs the token; it stores what the preview shows, a smaller image
// replacing a larger one whole.
TEST(UserDeviceImagePages, SetDeviceImageStoresThePreviewWithTheToken)
{
    CImagesBench bench;
    ASSERT_TRUE(bench.m_folder.IsValid());
    bench.AddDevices(7, 1);
    const std::string token = bench.Token();
    // The same parameters go to the storing page and to the preview, so the two images can be
    // compared byte for byte.
    const std::string query = "devid=7&dispfrom=20&name=man&size=80";
    std::string reply = bench.Get("/user/set_device_image?" + query);
    EXPECT_TRUE(Has(reply, "403 Forbidden")) << reply;
    EXPECT_FALSE(bench.AliceHasImage(7));
    EXPECT_TRUE(Has(bench.Get("/user/set_device_image?dispfrom=20&name=man&token=" + token),
                    "Error: Missing device identifier."));
    EXPECT_TRUE(Has(bench.Get("/user/set_device_image?devid=7&name=men&token=" + token), "Error: Invalid image name."));

    reply = bench.Get("/user/set_device_image?" + query + "&token=" + token);
    EXPECT_TRUE(Has(reply, "url=device_images?from=20'")) << reply;
    const std::string large = Body(bench.Get("/user/draw_image?" + query));
    // Guards the comparison below, which would also hold if both the preview and the stored file
    // were empty.
    ASSERT_GT(large.size(), 100u);
    EXPECT_EQ(large, bench.AliceImage(7));

    bench.Get("/user/set_device_image?devid=7&name=circle&radius=3&token=" + token);
    const std::string small = Body(bench.Get("/user/draw_image?name=circle&radius=3"));
    // The second image must be the smaller one for this check to mean anything: if the file were
    // overwritten without being cut, the tail of the larger image would remain and the comparison
    // would fail.
    ASSERT_LT(small.size(), large.size());
    EXPECT_EQ(small, bench.AliceImage(7));
    // Not for a device she may not see.
    reply = bench.Get("/user/set_device_image?devid=8&name=circle&radius=3&token=" + token);
    EXPECT_TRUE(Has(reply, "403 Forbidden") && Has(reply, "No access to this device.")) << reply;
    EXPECT_FALSE(bench.AliceHasImage(8));
}

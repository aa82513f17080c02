// Feeds uploads of marker images to the user area, as a logged-in user's browser (or whoever
// holds the session) posts them. The first byte picks the form: even, the rest is the file
// and the form around it is whole (the session's token, device 7); odd, the rest is the whole
// multipart body, boundary "fuzzb", in which "@TOKEN@" stands for the session's token. Every
// input meets an area, a session and a users folder of its own. Checks: every upload is
// answered with one HTTP reply; an image is stored only as users/alice/DeviceImages/<device>.png
// and nothing else is written; a stored image is a PNG file (signature, then a whole IHDR
// chunk with its CRC, sides of 1 to 4,096 pixels, a bit depth that its colour type allows,
// compression and filter 0, interlace 0 or 1), the very bytes uploaded; a whole form with
// such a file stores it.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DeviceModel/HasLastDeviceStatus.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"
#include "Utilities/UserAreaWebExtension/UserAreaContextDouble.h"

using fuzzsupport::Check;

namespace
{

const char BOUNDARY[] = "fuzzb";

class CNoDeviceNames : public IHasLastDeviceStatus
{
public:
    bool GetLastDeviceStatus(int, CCaptureDeviceStatus&) override { return false; }
    bool GetLastDeviceName(int, std::wstring&) override { return false; }
    bool GetLastDeviceGeoFences(int, SGeoFences&) override { return false; }
    bool GetLastDeviceZoneName(int, int, std::wstring&) override { return false; }
};

std::string Root()
{
    static std::string root = [] {
        char pattern[] = "/tmp/vuz-fuzz-images-XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        return std::string(pattern);
    }();
    return root;
}

std::vector<std::string> g_vFiles;

int Collect(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type != FTW_D && type != FTW_DP)
        g_vFiles.push_back(path);
    return 0;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

// The files under the folder, its own path cut off.
std::vector<std::string> FilesUnder(const std::string& folder)
{
    g_vFiles.clear();
    nftw(folder.c_str(), Collect, 16, FTW_PHYS);
    for (std::string& file : g_vFiles)
        file.erase(0, folder.size());
    return g_vFiles;
}

uint32_t Big32(const std::string& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

bool IsPNG(const std::string& bytes)
{
    if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || Big32(bytes, 8) != 13 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return false;
    const uint32_t width = Big32(bytes, 16);
    const uint32_t height = Big32(bytes, 20);
    const int depth = uint8_t(bytes[24]);
    const int colour = uint8_t(bytes[25]);
    bool depthFits = false;
    switch (colour)
    {
    case 0:
        depthFits = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        break;
    case 3:
        depthFits = depth == 1 || depth == 2 || depth == 4 || depth == 8;
        break;
    case 2:
    case 4:
    case 6:
        depthFits = depth == 8 || depth == 16;
        break;
    default:
        break;
    }
    if (width < 1 || height < 1 || width > 4096 || height > 4096 || !depthFits || bytes[26] != 0 ||
        bytes[27] != 0 || uint8_t(bytes[28]) > 1)
        return false;
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
    return crc == Big32(bytes, 29);
}

std::string Field(const std::string& name, const std::string& value)
{
    return std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string root = Root();
    nftw(root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    Check(mkdir(root.c_str(), 0700) == 0 && mkdir((root + "/data").c_str(), 0700) == 0);

    fuzzsupport::CInput input(data, size);
    const bool wholeBody = (input.Byte() & 1) != 0;
    const std::string rest = input.Bytes(size);

    CUserAreaHubDouble hub;
    CNoDeviceNames names;
    CAccessPermissionTables& tables = hub.m_aptTables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_AWARE);
    tables.SetUserEntryByName(L"alice", L"secret", false);
    tables.SetDeviceEntryByID(7, L"pw");
    tables.AddUserDeviceAccessPermissionEntry(L"alice", 7, EDAL_LEVEL_LOCATION_AWARE);
    hub.m_mapUsers[1] = L"alice";
    {
        CUserAreaWebExtension area;
        area.SetUserAreaHub(&hub);
        area.SetDeviceStatusRetriever(&names);
        area.InitFromDataFolder(std::wstring(root.begin(), root.end()) + L"/data/");
        area.SetUsersFolder(std::wstring(root.begin(), root.end()) + L"/users");
        CUserAreaContextDouble context(1);
        context.m_sCookies = "usid=C0FFEE";
        Check(area.Get(&context, "/user/device_images", true));
        context.Take();
        // The token of alice's pages with the request's cookie: the connection keeps no user.
        const std::string token = UserTokenFor(L"alice", &context);

        std::string body;
        if (wholeBody)
        {
            body = rest;
            for (size_t at = body.find("@TOKEN@"); at != std::string::npos; at = body.find("@TOKEN@", at + token.size()))
                body.replace(at, 7, token);
        }
        else
        {
            body = Field("token", token) + Field("devid", "7") + std::string("--") + BOUNDARY +
                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.png\"\r\nContent-Type: "
                   "image/png\r\n\r\n" +
                   rest + "\r\n--" + BOUNDARY + "--\r\n";
        }
        context.m_sBoundary = BOUNDARY;
        Check(area.Post(&context, "/user/set_external_device_image_file", body.data(), static_cast<int>(body.size())));
        const std::string reply = context.Take();
        Check(reply.compare(0, 9, "HTTP/1.1 ") == 0 && reply.find("\r\n\r\n") != std::string::npos);
        area.ReleasePrivateData(context.m_pPrivateData);
    }

    const std::vector<std::string> files = FilesUnder(root + "/users/");
    Check(files.size() <= 1);
    std::string stored;
    if (!files.empty())
    {
        const std::string& file = files[0];
        const std::string folder = "alice/DeviceImages/";
        Check(file.compare(0, folder.size(), folder) == 0 && file.size() > folder.size() + 4 &&
              file.compare(file.size() - 4, 4, ".png") == 0);
        const std::string device = file.substr(folder.size(), file.size() - folder.size() - 4);
        Check(device.find_first_not_of("-0123456789") == std::string::npos);
        FILE* f = fopen((root + "/users/" + file).c_str(), "rb");
        Check(f != nullptr);
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
            stored.append(buffer, n);
        fclose(f);
        Check(IsPNG(stored));
        Check(wholeBody || device == "7");
        if (!wholeBody && rest.find(std::string("--") + BOUNDARY) == std::string::npos)
            Check(stored == rest);
    }
    // A whole form whose file is a PNG image (and holds no boundary of its own) is stored.
    if (!wholeBody && IsPNG(rest) && rest.find(std::string("--") + BOUNDARY) == std::string::npos)
        Check(files.size() == 1);
    // Nothing but the users folder and the data folder.
    for (const std::string& file : FilesUnder(root + "/"))
        Check(file.compare(0, 6, "users/") == 0 || file.compare(0, 5, "data/") == 0);
    return 0;
}

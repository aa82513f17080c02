// The device image pages that list, send, store uploaded and delete images.

#include "UserAreaWebExtension/UserDeviceImagePages.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "Data/MultipartFormParser.h"
#include "Data/PNGWriter.h"
#include "DeviceModel/HasLastDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/SecretText.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "UserAreaWebExtension/UserAreaHub.h"
#include "UserAreaWebExtension/UserAreaLoginPages.h"
#include "UserAreaWebExtension/SessionCookieReplyContext.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"
#include "UserAreaWebExtension/UserDeviceImageStore.h"

namespace
{
// The head element is left open: DeviceImages adds its own title and refresh and then closes it.
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
const char IMAGE_NOT_FOUND[] = "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
                               "<h1>Image not found</h1></p></body></html>";
const int DEVICES_PER_PAGE = 20;

// The list page's first row as a number: it goes back into a URL.
std::string PageStart(const std::string& text)
{
    // The text goes through an int and back, so whatever the request held, only digits reach the
    // redirect's URL. A negative start becomes the first row: "-5" gives "0", while "40" stays
    // "40".
    int from = mu::StringToInt(text);
    return std::to_string(from < 0 ? 0 : from);
}

// Reads four bytes, most significant first, the order PNG uses: 00 00 01 00 gives 256. Each byte
// is widened to unsigned before its shift, so a first byte of 0x80 or more does not run into a
// sign bit. The caller must make sure that four bytes are readable.
uint32_t BigEndian32(const unsigned char* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

// Applies the PNG standard's table of bit depths for each colour type; a depth that is valid for
// one type can be wrong for another.
bool IsValidBitDepth(int colorType, int depth)
{
    switch (colorType)
    {
    // Greyscale.
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    // Palette: samples are indexes into at most 256 colours, so 16 bits is not valid here.
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    // Truecolour, greyscale with alpha and truecolour with alpha share the same two depths.
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}
} // namespace

bool RefuseImageOfUnseenDevice(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                               IWebServerExtContext* context, const std::string& path, int device)
{
    // True means that the request has been answered and the caller must stop. That includes the
    // 503 given while the hub has no permission tables yet, so a missing table is never taken for
    // permission.
    IUserAreaHub* hub = extension->GetUserAreaHub();
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    if (!tables)
    {
        WriteHTMLStatusError(context, 503, "Service Unavailable", "The server is not ready.");
        return true;
    }
    // The sign test comes first, so zero (also what a missing number may become) and negative
    // numbers are refused without asking the tables.
    if (device > 0 && tables->IsUserDeviceAccessSufficient(session->GetUserName(), device, EDAL_LEVEL_LOCATION_AWARE))
        return false;
    hub->LogRefusedRequest(context->GetContextID(), L"Device image for a device the user may not see refused",
                           std::string(CUserAreaWebExtension::URL_PREFIX) + path);
    WriteHTMLStatusError(context, 403, "Forbidden", "No access to this device.");
    return true;
}

bool IsPNGImage(const void* data, int length)
{
    static const unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Signature, then IHDR: length, type, 13 bytes of data, CRC.
    const int HEADER = 8 + 4 + 4 + 13 + 4;
    // HEADER is 33, so every fixed offset used below, up to the CRC in bytes 29 to 32, lies inside
    // the buffer. Shorter input is refused before any byte is read.
    if (!data || length < HEADER)
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // The chunk length must be exactly 13, because the offsets of the fields and of the CRC below
    // depend on it.
    if (std::memcmp(bytes, SIGNATURE, sizeof(SIGNATURE)) != 0 || BigEndian32(bytes + 8) != 13 ||
        std::memcmp(bytes + 12, "IHDR", 4) != 0)
        return false;
    // Offsets from here: width 0, height 4, bit depth 8, colour type 9, compression 10, filter 11,
    // interlace 12.
    const unsigned char* header = bytes + 16;
    uint32_t width = BigEndian32(header);
    uint32_t height = BigEndian32(header + 4);
    int depth = header[8];
    int colorType = header[9];
    // The sides are compared unsigned, so a width such as 0x80000000 stays a huge number and is
    // refused instead of turning negative. PNG defines only method 0 for compression and for
    // filtering, and interlace is 0 or 1.
    if (width < 1 || height < 1 || width > uint32_t(kMaxUploadedImageSide) ||
        height > uint32_t(kMaxUploadedImageSide) || !IsValidBitDepth(colorType, depth) || header[10] != 0 ||
        header[11] != 0 || header[12] > 1)
        return false;
    // A PNG chunk's CRC covers the type and the data but not the length, hence 4 + 13 bytes from
    // offset 12. It starts from all ones and is inverted at the end.
    unsigned long crc = CPNGWriter::update_crc(0xFFFFFFFFUL, bytes + 12, 4 + 13) ^ 0xFFFFFFFFUL;
    // An unsigned long can be 64 bits wide, so only the low 32 bits are compared with the stored
    // value.
    return (crc & 0xFFFFFFFFUL) == BigEndian32(bytes + 29);
}

bool GetDeviceImage(CUserAreaWebExtension* extension, CUserAreaSessionContext*, IWebServerExtContext* context,
                    const std::string&, const CURLParamsMap& parameters, bool)
{
    // SendImage writes nothing when it returns false, so the 404 below is still the first and only
    // answer.
    if (extension->GetUserDeviceImageStore()->SendImage(context, parameters))
        return true;
    return mu::WriteHttpContent(404, "Not Found", "text/html", true, IMAGE_NOT_FOUND,
                                static_cast<int>(sizeof(IMAGE_NOT_FOUND) - 1), context);
}

bool DeviceImages(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                  const std::string&, const CURLParamsMap& parameters, bool)
{
    IUserAreaHub* hub = extension->GetUserAreaHub();
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    // Checked before the login as well as the list: both need the hub, and the list is built from
    // these tables.
    if (!tables)
        return WriteHTMLStatusError(context, 503, "Service Unavailable", "The server is not ready.");
    std::string name;
    // A "username" parameter makes this request a login; without one the page is built for the
    // user the session already has.
    if (parameters.GetParam("username", name))
    {
        std::string password;
        parameters.GetParam("password", password);
        std::wstring user;
        mu::ConvertString(name.data(), static_cast<int>(name.size()), user);
        // Behind the hub's login-failure limiter, as every login.
        std::string refusal;
        int paused = 0;
        bool accepted = CheckUserLogin(hub, context, user, password, refusal, paused);
        // Wiped before the result is looked at, so that the refusal path and the accepted path
        // both leave this string cleared.
        mu::WipeText(password);
        if (!accepted)
        {
            session->Reset();
            return WriteLoginRefusal(context, refusal, paused, "device_images");
        }
        // An empty string means success. The session has to be started before the cookie and the
        // user name are read from it below.
        std::string error = StartUserSession(extension, session, user);
        if (!error.empty())
            return WriteHTMLStatusError(context, 503, "Service Unavailable", error.c_str());
    }
    // A login here gives the browser its cookie with this page, and the page's links go with it.
    CSessionCookieReplyContext loginReply(context, session->GetLoginCookie());
    // From here on the token and the page both go through the wrapper, so the links are built
    // against the same reply that sets the cookie. The wrapper is a local of the whole function
    // and so outlives the final write.
    if (!session->GetLoginCookie().empty())
        context = &loginReply;
    const std::wstring& user = session->GetUserName();

    std::vector<int> devices;
    // Uses the same access level as RefuseImageOfUnseenDevice, so the list offers an upload only
    // for devices that the upload will accept. An index that yields no entry is skipped.
    for (int index = 0; index < tables->GetNumDeviceEntries(); ++index)
    {
        int device = 0;
        if (tables->GetDeviceEntry(index, device) &&
            tables->IsUserDeviceAccessSufficient(user, device, EDAL_LEVEL_LOCATION_AWARE))
            devices.push_back(device);
    }

    std::string html = std::string(HTML_HEAD) +
                       "<title>Device Images</title><meta http-equiv='refresh' content='50'/></head><body>"
                       "<h1>Device Images</h1><p><a href='main_menu'>Main Menu</a></p>";
    if (devices.empty())
        html += "<p>No devices listed.</p>";
    else
    {
        int first = 0;
        int last = 0;
        // Sets first and last, a half-open range of positions in devices: first 20 and last 40
        // show devices[20] to devices[39].
        mu::AddHTMLPagingBlock(html, parameters, "device_images", DEVICES_PER_PAGE, static_cast<int>(devices.size()),
                               first, last);
        // Must come after the context was replaced above, since the token depends on the request's
        // cookie and a login has just made a new one.
        const std::string token = mu::URLComponent(CUserAreaWebExtension::GetRequestToken(session, context));
        IHasLastDeviceStatus* names = extension->GetDeviceStatusRetriever();
        CUserDeviceImageStore* store = extension->GetUserDeviceImageStore();
        html += "<table border='1'><tr><th>ID</th><th>Name</th><th>Image</th><th>Action</th></tr>";
        for (int row = first; row < last; ++row)
        {
            const int device = devices[size_t(row)];
            std::wstring deviceName;
            // A device without a known name keeps its row and gets an empty name cell.
            if (!names || !names->GetLastDeviceName(device, deviceName))
                deviceName.clear();
            std::string url;
            bool hasImage = store->GetUserDeviceImageURL(device, user, url);
            // For device 7 on the page that starts at row 20, this gives
            // "delete_image?devid=7&dispfrom=20" with an image and "new_image?devid=7&dispfrom=20"
            // without. The start row travels along so that the browser can come back to the same
            // page of the list.
            std::string target = std::string(hasImage ? "delete_image" : "new_image") +
                                 "?devid=" + std::to_string(device) + "&dispfrom=" + std::to_string(first);
            // DeleteImage acts on the link alone and checks this token first; the new-image link
            // only opens a page.
            if (hasImage)
                target += "&token=" + token;
            html += "<tr><td>" + std::to_string(device) + "</td><td>" + mu::HTMLText(deviceName) + "</td><td>";
            // The address holds an "&" between its parameters, which has to be escaped inside the
            // attribute.
            if (hasImage)
                html += "<img src='" + mu::HTMLText(url) + "'/>";
            // The target holds digits, letters and "?=&_" only.
            html += "</td><td><input type='button' value='" + std::string(hasImage ? "Delete" : "New") +
                    "' onclick='location.href=\"" + mu::HTMLText(target) + "\"'/></td></tr>";
        }
        html += "</table>";
    }
    html += "</body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool DeleteImage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                 const std::string& path, const CURLParamsMap& parameters, bool)
{
    // A missing token stays empty and takes the same path as a wrong one. CheckRequestToken
    // answers the refusal itself, so true here only means that the request is done.
    std::string token;
    parameters.GetParam("token", token);
    if (!extension->CheckRequestToken(session, context, path, token))
        return true;
    int device = parameters.GetParamInt("devid", 0);
    std::string from = "0";
    parameters.GetParam("dispfrom", from);
    // The user name comes from the session and not from the request, so the parameters choose the
    // device but not whose image goes.
    extension->GetUserDeviceImageStore()->DeleteImages(device, session->GetUserName());
    return WriteHTMLRedirectCode(context, 0, "device_images?from=" + PageStart(from));
}

bool SetExternalDeviceImageFile(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                                IWebServerExtContext* context, const std::string& path, const CURLParamsMap&,
                                const void* body, int length)
{
    // Without the boundary the multipart body cannot be split into its parts, and the token is one
    // of those parts.
    const char* boundary = context->GetContentBoundary();
    if (!boundary || !*boundary)
        return WriteHTMLTextError(context, "Invalid upload protocol");
    CMultipartFormParser form;
    if (!form.FromBuffer(body, length, boundary))
        return WriteHTMLTextError(context, "Failed to parse uploaded content");
    SFormPart* tokenPart = form.FindPartByName("token");
    std::string token = tokenPart ? std::string(tokenPart->m_pData, size_t(tokenPart->m_iDataLength)) : std::string();
    // Checked before the other fields are looked at and before the store is touched; a form
    // without a token part arrives here with an empty one.
    if (!extension->CheckRequestToken(session, context, path, token))
        return true;
    SFormPart* file = form.FindPartByName("file");
    if (!file)
        return WriteHTMLTextError(context, "Failed to find file in uploaded content");
    SFormPart* devid = form.FindPartByName("devid");
    if (!devid)
        return WriteHTMLTextError(context, "Failed to find device ID in uploaded content");
    // Optional, unlike the file and the device: without it the redirect simply goes to the start
    // of the list.
    SFormPart* dispfrom = form.FindPartByName("dispfrom");
    if (!IsPNGImage(file->m_pData, file->m_iDataLength))
    {
        // A missing hub only skips the log entry; the upload is refused either way.
        if (IUserAreaHub* hub = extension->GetUserAreaHub())
            hub->LogRefusedRequest(context->GetContextID(), L"Uploaded device image is not a PNG image",
                                   std::string(CUserAreaWebExtension::URL_PREFIX) + path);
        return WriteHTMLTextError(context, "The uploaded file is not a PNG image.");
    }
    const int device = mu::StringToInt(std::string(devid->m_pData, size_t(devid->m_iDataLength)));
    // Has to precede WriteImage, which checks the user name and the folder but knows nothing of
    // device permissions.
    if (RefuseImageOfUnseenDevice(extension, session, context, path, device))
        return true;
    std::string error;
    if (!extension->GetUserDeviceImageStore()->WriteImage(device, session->GetUserName(), file->m_pData,
                                                          file->m_iDataLength, error))
        return WriteHTMLTextError(context, error.c_str());
    std::string target = "device_images";
    // A "dispfrom" of "40" leads back to "device_images?from=40".
    if (dispfrom)
        target += "?from=" + PageStart(std::string(dispfrom->m_pData, size_t(dispfrom->m_iDataLength)));
    return WriteHTMLRedirectCode(context, 0, target);
}

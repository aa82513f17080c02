#pragma once

// The users' marker images of devices, one PNG file per user and device:
//   <users folder>/<user>/DeviceImages/<device>.png        (written, read, deleted)
//   <data folder>Devices/<device>/Image_<user>.png          (older place: read and deleted only)
// A user name that could lead out of its folder (empty, ".", "..", a separator, NUL or a
// control character, or longer than a file name allows) has no image. A folder on the way
// that resolves elsewhere (a symbolic link) is refused, and the image file itself is never
// opened through a symbolic link.

#include <mutex>
#include <string>

#include "Hub/IServesUserDeviceImage.h"

class CURLParamsMap;
class IWebServerExtContext;

class CUserDeviceImageStore : public IServesUserDeviceImage
{
public:
    // The longest user name, in UTF-8 bytes, that has images: "Image_" + name + ".png" is
    // still one file name of 255 bytes.
    static const int MAX_USER_NAME_BYTES = 245;
    // The largest image file sent; an upload is at most 1 MiB with its form around it.
    static const int MAX_IMAGE_FILE_BYTES = 1048576;

    CUserDeviceImageStore(const std::string& url, const std::wstring& extension, const std::string& contentType);

    CUserDeviceImageStore(const CUserDeviceImageStore&) = delete;
    CUserDeviceImageStore& operator=(const CUserDeviceImageStore&) = delete;

    // The server's data folder (the older images lie in its "Devices").
    void SetDataFolder(const std::wstring& folder);
    void SetUsersFolder(const std::wstring& folder);

    static bool IsValidUserName(const std::wstring& user);

    // The image file of the device and user; with create, its folder is made first. False for
    // a user name without images, without a users folder, or when the folder resolves
    // anywhere but the user's own "DeviceImages" (then nothing is created either).
    bool GetPathForImage(int device, const std::wstring& user, bool create, std::wstring& path);
    // The older place; false as above, or when its folder does not exist.
    bool GetOldPathForImage(int device, const std::wstring& user, std::wstring& path);

    // "/user/DeviceImage?device=<device>&user=<user, percent-encoded>" when the user has an
    // image for the device (at either place).
    bool GetUserDeviceImageURL(int device, const std::wstring& user, std::string& url) override;
    // The stored image of the device and user (the current place first); false when there is
    // none, it is empty, or it is larger than MAX_IMAGE_FILE_BYTES.
    bool ReadImage(int device, const std::wstring& user, std::string& bytes);
    // Creates or empties the image file and writes the bytes. False with the reason (the
    // path and the system's error) when that fails.
    bool WriteImage(int device, const std::wstring& user, const void* data, int length, std::string& error);
    // Deletes the image at both places; a missing file is no error.
    void DeleteImages(int device, const std::wstring& user);

    // The image of the "device" (above 0) and "user" (not empty) parameters, 200 with the
    // image's content type; false, nothing written, when there is none.
    bool SendImage(IWebServerExtContext* context, const CURLParamsMap& parameters);

private:
    bool ExistingImagePath(int device, const std::wstring& user, std::wstring& path);

    const std::string m_sURL;
    const std::wstring m_wsExtension;
    const std::string m_sContentType;
    std::mutex m_mFolders; // the administration site may change the users folder at any time
    std::wstring m_wsLegacyDevicesFolder;
    std::wstring m_wsUsersFolder; // with a trailing separator
};

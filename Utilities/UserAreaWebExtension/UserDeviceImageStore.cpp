/*
 * Turns a device number and a user name into the path of an image file, and finds, reads, writes,
 * deletes or sends that file. Every file operation gets its path from GetPathForImage or
 * GetOldPathForImage, which refuse unsuitable names and folders that resolve elsewhere. Lookups
 * try the current place and then the older one, writes go to the current place only, and deletion
 * covers both. The two folder strings are shared between threads: they are copied under the mutex,
 * and the file system is used after it is released. While a folder is unset, its place holds no
 * images.
 */
#include "UserAreaWebExtension/UserDeviceImageStore.h"

#include <cstdio>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/URLCoding.h"

namespace
{
const wchar_t IMAGES_FOLDER[] = L"DeviceImages";
const wchar_t LEGACY_FOLDER[] = L"Devices";
const wchar_t LEGACY_PREFIX[] = L"Image_";

// The folder exists and is exactly the expected place below the resolved root: no section on
// the way is a symbolic link to anywhere else.
bool ResolvesTo(const std::wstring& folder, const std::wstring& root, const std::wstring& below)
{
    std::string resolvedRoot = mu::ResolveRealPath(root);
    std::string resolved = mu::ResolveRealPath(folder);
    // An empty result means that the path could not be resolved, which counts as a refusal.
    if (resolvedRoot.empty() || resolved.empty() || !mu::IsResolvedPathInsideOrEqual(resolvedRoot, resolved))
        return false;
    std::string expected = resolvedRoot;
    // A root of "/" already ends with the slash and must not get a second one.
    if (expected.back() != '/')
        expected += '/';
    expected += mu::WideStringToNarrow(below);
    // Being inside the root is not enough. With root "/srv/users" and below "ann/DeviceImages", a
    // link from ann to bob resolves to "/srv/users/bob/DeviceImages": still inside, but not the
    // expected path, so it is refused.
    return resolved == expected;
}
} // namespace

CUserDeviceImageStore::CUserDeviceImageStore(const std::string& url, const std::wstring& extension,
                                             const std::string& contentType)
    : m_sURL(url), m_wsExtension(extension), m_sContentType(contentType)
{
}

void CUserDeviceImageStore::SetDataFolder(const std::wstring& folder)
{
    std::lock_guard<std::mutex> lock(m_mFolders);
    // Kept without a trailing separator, unlike the users folder: "/srv/data/" gives
    // "/srv/data/Devices". An empty folder turns the older place off.
    m_wsLegacyDevicesFolder = folder.empty() ? std::wstring() : folder + LEGACY_FOLDER;
}

void CUserDeviceImageStore::SetUsersFolder(const std::wstring& folder)
{
    std::wstring stored = folder;
    // Empty has to stay empty, because it means "not set"; a separator alone would name the root
    // of the file system.
    if (!stored.empty())
        mu::AddFolderSeparator(stored);
    std::lock_guard<std::mutex> lock(m_mFolders);
    m_wsUsersFolder = stored;
}

bool CUserDeviceImageStore::IsValidUserName(const std::wstring& user)
{
    // The limit counts encoded bytes, not characters: 130 letters of two bytes each make 260 and
    // are refused.
    return mu::IsValidNonPathFileName(user) && mu::WideStringToNarrow(user).size() <= MAX_USER_NAME_BYTES;
}

bool CUserDeviceImageStore::GetPathForImage(int device, const std::wstring& user, bool create, std::wstring& path)
{
    // Comes first because the name is about to become a folder name in the path.
    if (!IsValidUserName(user))
        return false;
    std::wstring users;
    {
        std::lock_guard<std::mutex> lock(m_mFolders);
        users = m_wsUsersFolder;
    }
    if (users.empty())
        return false;
    const wchar_t separator = mu::GetFolderSeparator();
    const std::wstring below = user + separator + IMAGES_FOLDER;
    const std::wstring folder = users + below;
    if (create)
    {
        // Each folder on the way is made only once the part above it resolved in place.
        const std::wstring userFolder = users + user;
        if (!mu::CreateDir(users.c_str()) || !mu::CreateDir(userFolder.c_str()) ||
            !ResolvesTo(userFolder, users, user) || !mu::CreateDir(folder.c_str()))
            return false;
    }
    // Needed in both modes: with create, the step above checked only the user's folder and not
    // "DeviceImages" itself; without create, this is the only check, and a missing folder ends
    // here.
    if (!ResolvesTo(folder, users, below))
        return false;
    // User "ann" and device 7 give "/srv/users/ann/DeviceImages/7.png" for the extension ".png".
    // The file itself need not exist.
    path = folder + separator + std::to_wstring(device) + m_wsExtension;
    return true;
}

bool CUserDeviceImageStore::GetOldPathForImage(int device, const std::wstring& user, std::wstring& path)
{
    if (!IsValidUserName(user))
        return false;
    std::wstring devices;
    {
        std::lock_guard<std::mutex> lock(m_mFolders);
        devices = m_wsLegacyDevicesFolder;
    }
    if (devices.empty())
        return false;
    const wchar_t separator = mu::GetFolderSeparator();
    const std::wstring folder = devices + separator + std::to_wstring(device);
    // This folder is only looked up, never made, so the older place gains no new folders.
    if (!ResolvesTo(folder, devices, std::to_wstring(device)))
        return false;
    // Here the user is part of the file name: "/srv/data/Devices/7/Image_ann.png".
    path = folder + separator + LEGACY_PREFIX + user + m_wsExtension;
    return true;
}

bool CUserDeviceImageStore::ExistingImagePath(int device, const std::wstring& user, std::wstring& path)
{
    std::wstring candidate;
    // The current place goes first, so a newly written image hides an older one of the same
    // device. The path is set only on success.
    if (GetPathForImage(device, user, false, candidate) && mu::FileExists(candidate.c_str()))
    {
        path = candidate;
        return true;
    }
    if (GetOldPathForImage(device, user, candidate) && mu::FileExists(candidate.c_str()))
    {
        path = candidate;
        return true;
    }
    return false;
}

bool CUserDeviceImageStore::GetUserDeviceImageURL(int device, const std::wstring& user, std::string& url)
{
    std::wstring path;
    if (!ExistingImagePath(device, user, path))
        return false;
    std::string encoded = mu::WideStringToNarrow(user);
    // Only the name needs encoding; an "&" in it would otherwise start a new parameter.
    mu::EncodeURL(encoded);
    url = m_sURL + "?device=" + std::to_string(device) + "&user=" + encoded;
    return true;
}

bool CUserDeviceImageStore::ReadImage(int device, const std::wstring& user, std::string& bytes)
{
    std::wstring path;
    // The file can vanish or change after it was found, so the read does its own checks. An empty
    // file counts as no image; WriteImage leaves one for a moment between opening and writing.
    return ExistingImagePath(device, user, path) &&
           CFileAccess::ReadRegularFile(path.c_str(), bytes, MAX_IMAGE_FILE_BYTES) && !bytes.empty();
}

bool CUserDeviceImageStore::WriteImage(int device, const std::wstring& user, const void* data, int length,
                                       std::string& error)
{
    std::wstring path;
    if (!GetPathForImage(device, user, true, path))
    {
        error = "No image folder for this user";
        return false;
    }
    const std::string narrow = mu::WideStringToNarrow(path);
    char reason[100] = {0};
    CFileAccess file;
    if (!file.OpenRegular(path.c_str(), CFileAccess::FM_CREATE_OVERWRITE))
    {
        file.GetLastErrorString(reason, sizeof(reason));
        char message[500];
        // A long path is cut to fit the buffer, and the reason after it may then be lost.
        std::snprintf(message, sizeof(message), "Failed to open target file \"%s\": %s", narrow.c_str(), reason);
        error = message;
        return false;
    }
    // Length 0 skips the write and succeeds with an empty file; a negative length also skips it
    // but fails the comparison below.
    int written = length > 0 ? file.Write(data, length) : 0;
    if (written != length)
    {
        file.GetLastErrorString(reason, sizeof(reason));
        char message[500];
        std::snprintf(message, sizeof(message), "Target file \"%s\" write %d bytes failed: %s", narrow.c_str(), length,
                      reason);
        error = message;
        return false;
    }
    file.Close();
    return true;
}

void CUserDeviceImageStore::DeleteImages(int device, const std::wstring& user)
{
    std::wstring path;
    // Both places are handled independently. If the older file stayed, ExistingImagePath would
    // find it again and the deleted image would seem to return.
    if (GetPathForImage(device, user, false, path))
        mu::DeleteFilePath(path.c_str());
    if (GetOldPathForImage(device, user, path))
        mu::DeleteFilePath(path.c_str());
}

bool CUserDeviceImageStore::SendImage(IWebServerExtContext* context, const CURLParamsMap& parameters)
{
    int device = parameters.GetParamInt("device", 0);
    std::string name;
    if (!parameters.GetParam("user", name) || name.empty() || device <= 0)
        return false;
    // A name that is not whole UTF-8 names nobody.
    std::wstring user;
    mu::ConvertString(name.data(), static_cast<int>(name.size()), user);
    // Bytes that are not valid UTF-8, such as a lone 0xFF, do not survive the conversion there and
    // back, so the comparison catches them.
    if (mu::WideStringToNarrow(user) != name)
        return false;
    std::string bytes;
    // The whole file is in memory before any reply is written, so a failed read leaves the caller
    // free to answer.
    if (!ReadImage(device, user, bytes))
        return false;
    // The size fits an int because ReadImage stops at MAX_IMAGE_FILE_BYTES.
    return mu::WriteHttpContent(200, "OK", m_sContentType.c_str(), false, bytes.data(),
                                static_cast<int>(bytes.size()), context);
}

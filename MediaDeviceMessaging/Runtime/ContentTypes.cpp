/*
 * Finds the content type for a file extension by a linear search of one constant table, and cuts
 * the extension out of a wide file name. IsImageFileName runs the whole chain: GetFileExtension
 * gives the dotted extension, ConvertString makes it UTF-8, and IsImageFileExtension judges it by
 * the type that FindContentTypeForFileExt returns. Nothing is kept between calls.
 */
#include "Runtime/ContentTypes.h"

#include "Runtime/CharacterEncodings.h"
#include "Runtime/TextConversions.h"

#include <cstring>

namespace mu
{
const SMimeTypeForFileExtensions g_MimeTypesForFileExtensions[MIME_TYPES_FOR_FILE_EXTENSIONS_COUNT] = {
    {"jpg,jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"h264", "video/H264"},
    {"flv", "video/x-flv"},
    {"mp4", "video/mp4"},
    {"aac", "audio/aac"},
    {"txt", "text/plain"},
    {"mfd", "text/xml"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"js", "application/javascript"},
    {"htm,html", "text/html"},
    {"css", "text/css"},
};

namespace
{
// True when the comma-separated list holds exactly the given text.
bool ListHoldsExtension(const char* list, const std::string& extension)
{
    const char* item = list;
    for (;;)
    {
        const char* comma = std::strchr(item, ',');
        size_t itemLength = comma ? size_t(comma - item) : std::strlen(item);
        // The lengths must agree first, so a prefix is no match: "htm" matches the first item of
        // "htm,html", "ht" neither. The empty extension matches no row, as no list has an empty
        // item.
        if (itemLength == extension.size() && std::memcmp(item, extension.data(), itemLength) == 0)
            return true;
        if (!comma)
            return false;
        item = comma + 1;
    }
}
} // namespace

bool FindContentTypeForFileExt(const char* extension, int length, std::string& contentType)
{
    std::string lower;
    if (extension && length > 0)
        StringToLowerCase(extension, length, lower);
    for (const SMimeTypeForFileExtensions& row : g_MimeTypesForFileExtensions)
    {
        if (ListHoldsExtension(row.m_pszExtensions, lower))
        {
            contentType = row.m_pszContentType;
            return true;
        }
    }
    // A control character (a line break above all) would end the header line it goes into.
    for (char c : lower)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        {
            contentType = "application/octet-stream";
            return false;
        }
    // A false result still fills contentType: "pdf" gives "application/pdf", the empty extension a
    // bare "application/".
    contentType = "application/";
    contentType += lower;
    return false;
}

bool IsImageFileExtension(const char* extension, int length)
{
    std::string contentType;
    // Only table rows count; the type made up for an unlisted extension is ignored.
    if (!FindContentTypeForFileExt(extension, length, contentType))
        return false;
    return contentType.size() > 6 && contentType.compare(0, 6, "image/") == 0;
}

void GetFileExtension(const std::wstring& name, std::wstring& extension)
{
    size_t dot = name.rfind(L'.');
    size_t separator = name.find_last_of(L"/\\");
    // A dot in a folder name is not an extension: in "a.b/c" the dot is at 1 and the separator at
    // 3, so the result is empty.
    if (dot == std::wstring::npos || (separator != std::wstring::npos && separator > dot))
    {
        extension.clear();
        return;
    }
    extension.assign(name, dot, std::wstring::npos);
}

bool IsImageFileName(const std::wstring& name)
{
    std::wstring extension;
    GetFileExtension(name, extension);
    if (extension.empty())
        return false;
    std::string narrow;
    // The + 1 skips the dot. A name ending in '.' passes 0 characters on and so is no image.
    ConvertString(extension.data() + 1, int(extension.size()) - 1, narrow);
    return IsImageFileExtension(narrow.data(), int(narrow.size()));
}
} // namespace mu

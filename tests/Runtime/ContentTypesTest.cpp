/*
 * Checks how a file extension is mapped to a content type, how image files are told apart from
 * others, and how an extension is cut out of a wide path. The narrow functions take the extension
 * without its dot, as a pointer and a length, while GetFileExtension returns it with the dot. The
 * lookup reports through its return value whether the extension is listed, but fills the output
 * string in both cases. Tables of inputs and expected results drive most of the tests.
 */
#include "Runtime/ContentTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
TEST(ContentTypes, EveryListedExtension)
{
    struct SCase
    {
        const char* m_pszExtension;
        const char* m_pszContentType;
    };
    const SCase cases[] = {
        {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
        {"png", "image/png"},          {"h264", "video/H264"},        {"flv", "video/x-flv"},
        {"mp4", "video/mp4"},          {"aac", "audio/aac"},          {"txt", "text/plain"},
        {"mfd", "text/xml"},           {"gz", "application/gzip"},    {"tar", "application/x-tar"},
        {"js", "application/javascript"}, {"htm", "text/html"},       {"html", "text/html"},
        {"css", "text/css"},
        // Letter case of the extension does not matter; the content type keeps its own.
        {"JPEG", "image/jpeg"},        {"Html", "text/html"},         {"H264", "video/H264"},
    };
    for (const SCase& c : cases)
    {
        // Starts non-empty, so a lookup that appended to the string or left it alone would fail
        // the comparison.
        std::string contentType = "previous";
        EXPECT_TRUE(mu::FindContentTypeForFileExt(c.m_pszExtension, int(std::strlen(c.m_pszExtension)), contentType))
            << c.m_pszExtension;
        EXPECT_EQ(c.m_pszContentType, contentType) << c.m_pszExtension;
    }
}

TEST(ContentTypes, UnknownExtensionGivesApplicationType)
{
    struct SCase
    {
        // A std::string rather than a pointer, because one row has a zero byte inside: its length
        // of 3 must reach the lookup, where strlen would stop at 1.
        std::string m_sExtension;
        const char* m_pszContentType;
    };
    // The fallback is "application/" plus the extension in lower case, so "MKV" gives
    // "application/mkv". One control character anywhere replaces the whole result with
    // "application/octet-stream".
    const SCase cases[] = {
        {"mkv", "application/mkv"},
        {"jp", "application/jp"},             // a prefix of a listed extension
        {"jpgs", "application/jpgs"},         // a listed extension is a prefix of it
        {"jpg,jpeg", "application/jpg,jpeg"}, // the whole list is no extension
        {"JPG,", "application/jpg,"},
        {"MKV", "application/mkv"},
        {"", "application/"},
        // Control characters never reach the header line.
        {"ht\r\nSet-Cookie: a=b", "application/octet-stream"},
        {std::string("a\0b", 3), "application/octet-stream"},
        {"x\ty", "application/octet-stream"},
        {"x\x7f", "application/octet-stream"},
    };
    for (const SCase& c : cases)
    {
        std::string contentType;
        EXPECT_FALSE(mu::FindContentTypeForFileExt(c.m_sExtension.data(), int(c.m_sExtension.size()), contentType))
            << c.m_sExtension;
        EXPECT_EQ(c.m_pszContentType, contentType) << c.m_sExtension;
    }
}

TEST(ContentTypes, LengthBoundsTheExtension)
{
    std::string contentType;
    // Only three of the six characters count, so the extension may sit inside a longer buffer
    // without a terminator.
    EXPECT_TRUE(mu::FindContentTypeForFileExt("pngXYZ", 3, contentType));
    EXPECT_EQ("image/png", contentType);
    // A null pointer counts as an empty extension even with length 3. The string still holds
    // "image/png" here, so the old result must be overwritten.
    EXPECT_FALSE(mu::FindContentTypeForFileExt(nullptr, 3, contentType));
    EXPECT_EQ("application/", contentType);
    // A negative length also means an empty extension; the characters behind the pointer are
    // ignored.
    EXPECT_FALSE(mu::FindContentTypeForFileExt("png", -1, contentType));
    EXPECT_EQ("application/", contentType);
}

TEST(ContentTypes, ImageExtensionsAndNames)
{
    struct SExtension
    {
        const char* m_pszExtension;
        bool m_bImage;
    };
    // "bmp" is expected to be false: the answer covers the listed image types, not every picture
    // format.
    const SExtension extensions[] = {
        {"jpg", true}, {"JPEG", true}, {"gif", true}, {"png", true},
        {"mp4", false}, {"h264", false}, {"txt", false}, {"bmp", false}, {"image", false}, {"", false},
    };
    for (const SExtension& e : extensions)
        EXPECT_EQ(e.m_bImage, mu::IsImageFileExtension(e.m_pszExtension, int(std::strlen(e.m_pszExtension))))
            << e.m_pszExtension;

    struct SName
    {
        const wchar_t* m_pszName;
        bool m_bImage;
    };
    // Only a dot in the last path component counts, with both slashes as separators:
    // "dir.png/photo" has no extension. A non-ASCII letter before the dot does no harm, but one
    // within the extension prevents a match.
    const SName names[] = {
        {L"photo.PNG", true},         {L"a/b/c.jpg", true},     {L"x.tar.gif", true},
        {L"photo", false},            {L"photo.", false},       {L"dir.png/photo", false},
        {L"dir.jpg\\photo", false},   {L"clip.mp4", false},     {L"", false},
        {L"\u00fc.jpeg", true},       {L"photo.p\u00e9g", false},
    };
    for (const SName& n : names)
        EXPECT_EQ(n.m_bImage, mu::IsImageFileName(n.m_pszName)) << (n.m_bImage ? "image" : "not image");
}

TEST(ContentTypes, FileExtension)
{
    struct SCase
    {
        const wchar_t* m_pszName;
        const wchar_t* m_pszExtension;
    };
    // The last dot of the final component starts the result, so "rec.2024.mp4" gives ".mp4". A
    // name that begins with its only dot is all extension, and a trailing dot gives just ".".
    const SCase cases[] = {
        {L"a/b.c/d", L""},
        {L"a\\b.c\\d", L""},
        {L"rec.2024.mp4", L".mp4"},
        {L"dir/rec.mp4", L".mp4"},
        {L"dir\\rec.MP4", L".MP4"},
        {L"name.", L"."},
        {L".profile", L".profile"},
        {L"dir/.profile", L".profile"},
        {L"noext", L""},
        {L"", L""},
    };
    for (const SCase& c : cases)
    {
        // Preset so that the rows without an extension prove the output is cleared.
        std::wstring extension = L"previous";
        mu::GetFileExtension(c.m_pszName, extension);
        EXPECT_EQ(std::wstring(c.m_pszExtension), extension);
    }
}
} // namespace

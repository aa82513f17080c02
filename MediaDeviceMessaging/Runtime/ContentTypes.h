#pragma once

// Content types of file extensions, and the extension of a file name. No state.

#include <string>

namespace mu
{
// One row of the content-type table: a comma-separated list of lower-case extensions
// (without dots) and the content type they are served as.
struct SMimeTypeForFileExtensions
{
    const char* m_pszExtensions;
    const char* m_pszContentType;
};

const int MIME_TYPES_FOR_FILE_EXTENSIONS_COUNT = 14;
// Searched in order; the first row that lists the extension wins.
extern const SMimeTypeForFileExtensions g_MimeTypesForFileExtensions[MIME_TYPES_FOR_FILE_EXTENSIONS_COUNT];

// The extension (without its dot) is compared lower-cased (ASCII) with every listed one. True
// with the row's content type on a match; otherwise false with "application/" followed by the
// lower-cased extension ("application/octet-stream" when the extension holds a control
// character). A null text or a length of 0 or less is the empty extension.
bool FindContentTypeForFileExt(const char* extension, int length, std::string& contentType);
// The extension is in the table with a content type that begins with "image/".
bool IsImageFileExtension(const char* extension, int length);
// The text from the last '.' on, dot included, when that '.' comes after the last '/' or '\';
// otherwise empty.
void GetFileExtension(const std::wstring& name, std::wstring& extension);
// The name's extension, without its dot, passes IsImageFileExtension.
bool IsImageFileName(const std::wstring& name);
} // namespace mu

#pragma once

// The browser of a user's own files under "/user/Files/" and the deletion of one of them.
// Only what lies in the user's folder is reached: a requested path has no ".." or empty
// section, no section of it is a symbolic link, and once every link is resolved it is still in
// the user's folder. Listings show only real folders and regular files.

#include <string>

class CUserAreaSessionContext;
class CUserAreaWebExtension;
class CURLParamsMap;
class IWebServerExtContext;

// The icon of a file by the text after the last '.' of its name, compared case-sensitively.
struct SImageURLForFileExtension
{
    const wchar_t* m_pwszExtension;
    const char* m_pszImageURL;
};
const int IMAGE_URLS_FOR_FILE_EXTENSIONS_COUNT = 2;
extern const SImageURLForFileExtension g_ImageURLsForFileExtensions[IMAGE_URLS_FOR_FILE_EXTENSIONS_COUNT];
// The icon URL of the file name's extension; null when the table has none.
const char* FindImageURLForFileName(const std::wstring& name);

// path: what follows "/user/Files", beginning with "/". A path ending in "/" lists that folder
// of the user's; any other sends the file (the request's range honoured). False, nothing
// written, when the path names nothing the user may reach.
bool Files(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
           const std::string& path, const CURLParamsMap& parameters, bool withBody);
// GET: only asks to confirm the deletion of the file "name" (a path beginning with "/" in the
// user's folder); the confirmation posts to the same path.
bool DeleteFile(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                const std::string& path, const CURLParamsMap& parameters, bool withBody);
// POST, with the session's request token: deletes the file "name" and goes back to its folder's
// listing.
bool PostDeleteFile(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                    IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                    const void* body, int length);

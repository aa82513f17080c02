// The files browser of the user web area and the deletion of a user's file.

#include "UserAreaWebExtension/UserFilesPages.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "Connections/WSFileUploadAgent.h"
#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/ContentTypes.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/Sticky.h"
#include "Runtime/TextConversions.h"
#include "Runtime/URLCoding.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "UserAreaWebExtension/UserAreaHub.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"

// The size comes from the header's count. More rows than the count do not compile, and fewer leave
// entries with null pointers, which the comparison in FindImageURLForFileName would read. Change
// both together.
const SImageURLForFileExtension g_ImageURLsForFileExtensions[IMAGE_URLS_FOR_FILE_EXTENSIONS_COUNT] = {
    {L"tar", "/user/images/tar.gif"},
    {L"gz", "/user/images/compressed_file.gif"},
};

namespace
{

// The head element is left open here: each page adds its own title and closes it.
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
// Each line carries its own line end, so a header that finishes with this text needs just one more
// "\r\n" to close.
const char NO_CACHE_LINES[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
const char FILES_URL[] = "/user/Files";

// A requested path split into its folder part (relative to the user's folder, without a
// leading separator, ending with one unless empty) and its name (empty for a folder).
struct SUserPath
{
    std::wstring m_wsFolder;
    std::wstring m_wsName;
};

// The text after the leading '/' of a request path as a path below the user's folder: valid
// UTF-8, no backslash (a separator to the checks, a plain character to the file system), no
// empty or ".." section in its folder part, and a bare file name when it names a file.
bool SplitUserPath(const std::string& utf8, SUserPath& split)
{
    // Tested on the raw bytes, before the text is converted and cut into sections.
    if (utf8.find('\\') != std::string::npos)
        return false;
    std::wstring wide;
    mu::ConvertString(utf8.data(), static_cast<int>(utf8.size()), wide);
    // A malformed form would be cut off where it begins: the path would name something else.
    if (mu::WideStringToNarrow(wide) != utf8)
        return false;
    std::wstring name;
    // Moves what follows the last separator into the name and leaves the folder part in wide:
    // "docs/a.txt" becomes "docs/" and "a.txt", while "docs/" keeps its folder and gives an empty
    // name, which callers take as a request for a folder.
    mu::RemoveLastFolderNameSection(wide, name);
    if (!mu::IsValidOneWayRelativeFolder(wide) || (!name.empty() && !mu::IsValidNonPathFileName(name)))
        return false;
    // Filled in only after both checks have passed, so a refused path leaves the caller's split
    // untouched.
    split.m_wsFolder = wide;
    split.m_wsName = name;
    return true;
}

// The user's folder, when the user's name is a plain name that cannot lead out of the users
// folder.
bool GetUserFolder(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, std::wstring& folder)
{
    const std::wstring& user = session->GetUserName();
    // The name becomes one section of a path, so it has to pass the same check as a file name. An
    // empty users folder means there is no place to look, and the request is refused as well.
    if (!mu::IsValidNonPathFileName(user) || extension->GetUsersFolder().empty())
        return false;
    folder = extension->GetUserFolder(user);
    return true;
}

// The entry at the relative path below the user's folder, reached without a symbolic link: each
// folder on the way a real folder, the entry itself a real folder or a regular file as asked,
// and the path still in the user's folder once resolved. The path and the entry's status.
bool FindUserEntry(const std::wstring& userFolder, const SUserPath& split, bool folder, std::wstring& path,
                   struct stat& info)
{
    std::string root = mu::WideStringToNarrow(userFolder);
    // stat follows links, so the user's folder itself may be a symbolic link, unlike anything
    // below it. The status read here is also the one returned when the path has no sections and
    // the user's own folder is asked for.
    if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    std::wstring relative = split.m_wsFolder + split.m_wsName;
    std::vector<std::string> sections;
    std::string narrow = mu::WideStringToNarrow(relative);
    // For "docs/a.txt" (10 characters) start goes 0, 5, 11 and yields "docs" and "a.txt". For
    // "docs/" the last round starts at 5, equal to the size, and finds an empty section, which is
    // dropped below.
    for (size_t start = 0; start <= narrow.size();)
    {
        size_t end = narrow.find('/', start);
        if (end == std::string::npos)
            end = narrow.size();
        std::string section = narrow.substr(start, end - start);
        if (!section.empty() && section != ".")
            sections.push_back(section);
        start = end + 1;
    }
    // A file was asked for but no section names one. Without this the loop below would not run,
    // and the user's folder itself would pass as the file.
    if (sections.empty() && !folder)
        return false;
    std::string current = root;
    for (size_t i = 0; i < sections.size(); ++i)
    {
        current += "/" + sections[i];
        // lstat reports the link itself rather than its target, which is what makes links visible
        // here. Checking at every step matters, since lstat on the full path alone would still
        // follow links in the folders before the last section.
        if (lstat(current.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
            return false;
        // Only the last section of a file request may be a regular file; the sections before it,
        // and all sections of a folder request, must be folders. After the loop info describes the
        // last section.
        bool file = !folder && i + 1 == sections.size();
        if (file ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode))
            return false;
    }
    std::wstring wide;
    mu::ConvertString(current.data(), static_cast<int>(current.size()), wide);
    // Both sides are resolved because the user's folder may itself be reached through links: a
    // resolved entry compared with an unresolved root would then seem to lie outside it.
    if (!mu::IsResolvedPathInsideOrEqual(mu::ResolveRealPath(userFolder), mu::ResolveRealPath(wide)))
        return false;
    // The path handed back is the one built from the sections, not the resolved one. It is set
    // only on success, whereas info may have been overwritten on a failure too.
    path = wide;
    return true;
}

// A relative path as a URL path: each section percent-encoded, the separators kept.
std::string URLPath(const std::wstring& relative)
{
    std::string narrow = mu::WideStringToNarrow(relative);
    std::string url;
    size_t start = 0;
    // For "a/b/" the loop writes "a/" and "b/" and leaves an empty rest, so the closing separator
    // survives and the URL still names a folder.
    for (size_t slash = narrow.find('/'); slash != std::string::npos; slash = narrow.find('/', start))
    {
        url += mu::URLComponent(narrow.substr(start, slash - start)) + "/";
        start = slash + 1;
    }
    return url + mu::URLComponent(narrow.substr(start));
}

std::string TimeText(const struct stat& info)
{
    mu::STimeComponents time;
    mu::GetLocalTimeComponents(static_cast<unsigned long long>(info.st_mtime), time);
    std::string text;
    mu::GetTimeComponentsAsString(time, text);
    return text;
}

void LogRefusal(CUserAreaWebExtension* extension, IWebServerExtContext* context, const wchar_t* text,
                const std::string& path)
{
    // Without a hub the refusal goes unlogged; answering the client is left to the caller either
    // way.
    if (IUserAreaHub* hub = extension->GetUserAreaHub())
        hub->LogRefusedRequest(context->GetContextID(), text, path);
}

bool SendListing(CUserAreaSessionContext* session, IWebServerExtContext* context, const std::wstring& path,
                 const std::wstring& folder)
{
    std::vector<std::wstring> folders;
    std::vector<std::wstring> files;
    // A negative result is a failed search and ends with nothing written. An empty folder is not a
    // failure: it gives a table with no entries.
    if (mu::FindSubDirectories(path.c_str(), folders) < 0 || mu::FindFiles(path.c_str(), L"*", files) < 0)
        return false;
    // The folder as the page shows it: from the user's folder on, with its leading '/'.
    std::wstring shown = L"/" + folder;
    std::string title = "User directory of " + mu::HTMLText(shown);
    // One token serves the delete forms of all rows; PostDeleteFile checks it when one of them is
    // posted.
    std::string token = mu::HTMLText(CUserAreaWebExtension::GetRequestToken(session, context));
    std::string html = std::string(HTML_HEAD) + "<title>" + title + "</title></head><body><h1>" + title +
                       "</h1><p><a href='/user/main_menu'>Main Menu</a></p><table><tr><th></th><th>Name</th>"
                       "<th>Modified Time</th><th>Size</th></tr>";
    // For the user's own folder shown is just "/", so the link upwards is left out there.
    if (shown.size() > 1)
        html += "<tr><td><img src='/user/images/back.gif' alt=''/></td><td><a href='../'>../</a></td><td></td>"
                "<td></td></tr>";
    std::string base = mu::WideStringToNarrow(path);
    // The names found are appended directly, so the base must end with exactly one separator.
    if (base.empty() || base.back() != '/')
        base += '/';
    for (const std::wstring& name : folders)
    {
        struct stat info;
        // The status is read per entry for the time shown and to leave out links. An entry that
        // has vanished since the search is skipped instead of failing the page.
        if (lstat((base + mu::WideStringToNarrow(name)).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        // The closing "/" makes Files treat the link as a folder. Without it the folder would be
        // looked up as a regular file and not found.
        std::string link = mu::URLComponent(name) + "/";
        html += "<tr><td><img src='/user/images/folder.gif' alt=''/></td><td><a href='" + link + "'>" +
                mu::HTMLText(name) + "/</a></td><td>" + TimeText(info) + "</td><td></td></tr>";
    }
    for (const std::wstring& name : files)
    {
        struct stat info;
        if (lstat((base + mu::WideStringToNarrow(name)).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        std::string link = mu::URLComponent(name);
        std::string icon;
        // An image is its own icon: the browser fetches the file through the same relative link
        // and scales it down. Other names are looked up in the icon table, and one without a match
        // gets an empty cell.
        if (mu::IsImageFileName(name))
            icon = "<img src='" + link + "' width='22' height='20' alt=''/>";
        else if (const char* url = FindImageURLForFileName(name))
            icon = std::string("<img src='") + url + "' alt=''/>";
        std::string size;
        mu::GetByteCountString(static_cast<unsigned long long>(info.st_size), size);
        // The form carries the full path from the user's folder on, such as "/docs/" + "a.txt",
        // which is the form PostDeleteFile expects. It is HTML-escaped rather than percent-encoded
        // because it is an attribute value, while the link is part of a URL.
        html += "<tr><td>" + icon + "</td><td><a href='" + link + "'>" + mu::HTMLText(name) + "</a></td><td>" +
                TimeText(info) + "</td><td align='right'>" + size +
                "</td><td><form method='post' action='/user/delete_file' style='margin:0' "
                "onsubmit=\"return confirm('Are you sure?');\"><input type='hidden' name='name' value='" +
                mu::HTMLText(shown + name) + "'/><input type='hidden' name='token' value='" + token +
                "'/><input type='submit' value='Delete' style='color:red;border:none;background:none;"
                "text-decoration:underline;cursor:pointer;padding:0'/></form></td></tr>";
    }
    html += "</table></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool SendFile(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
              const std::wstring& path, const struct stat& info, bool withBody)
{
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    // Tested ahead of the HEAD branch, so HEAD and GET both answer 503 while there is no hub.
    if (!hub)
        return WriteHTMLStatusError(context, 503, "Service Unavailable", "The server is not ready.");
    if (!withBody)
    {
        // HEAD: the whole file's header, nothing read.
        std::wstring extensionText;
        mu::GetFileExtension(path, extensionText);
        std::string type;
        // The extension text starts with its dot, which the lookup does not want. The empty case
        // is kept apart because substr(1) on an empty string throws.
        std::string narrow = extensionText.empty() ? std::string() : mu::WideStringToNarrow(extensionText.substr(1));
        mu::FindContentTypeForFileExt(narrow.c_str(), static_cast<int>(narrow.size()), type);
        // The length is the one FindUserEntry read, and a requested range is not considered here.
        std::string header = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                             std::to_string(static_cast<unsigned long long>(info.st_size)) + "\r\n" + NO_CACHE_LINES +
                             "\r\n";
        return context->Write(header.data(), static_cast<int>(header.size()));
    }
    AutoDeleteThreadObjectImpl<CWSFileUploadAgent>* agent = new AutoDeleteThreadObjectImpl<CWSFileUploadAgent>();
    // Holds the agent for the rest of this function, so it can still be asked whether it is done
    // after Start, whatever becomes of the session's hold on it.
    CStickyScope agentScope(agent);
    agent->SetHub(hub);
    agent->SetContextIndex(context->GetContextID());
    agent->SetPath(path);
    agent->SetReadScheduler(hub->GetLocalStorageScheduler());
    agent->SetSendScheduler(hub->GetSendingScheduler());
    unsigned long long first = 0;
    unsigned long long count = 0;
    // first and count are used only when the request has a range; otherwise the agent keeps its
    // own default.
    if (context->GetHTTPRange(first, count))
        agent->SetRange(first, count);
    // The previous answer is closed before this one starts.
    session->SetFileUploadAgent(agent);
    // On a failed start the agent is taken out of the session again, so that the session does not
    // keep one that never ran.
    if (!agent->Start())
    {
        session->SetFileUploadAgent(nullptr);
        return false;
    }
    // A transfer already finished inside Start need not be kept. Otherwise the session keeps the
    // agent, and true means only that sending has begun.
    if (agent->IsDone())
        session->SetFileUploadAgent(nullptr);
    return true;
}

} // namespace

const char* FindImageURLForFileName(const std::wstring& name)
{
    size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos)
        return nullptr;
    // "backup.tar.gz" gives "gz", "notes." gives an empty text that matches no row, and ".tar"
    // counts as having the extension "tar".
    std::wstring extension = name.substr(dot + 1);
    for (const SImageURLForFileExtension& entry : g_ImageURLsForFileExtensions)
        if (extension == entry.m_pwszExtension)
            return entry.m_pszImageURL;
    return nullptr;
}

bool Files(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
           const std::string& path, const CURLParamsMap&, bool withBody)
{
    std::string decoded = path;
    // Decoding comes before the split, so that the checks see the real characters: an encoded
    // "%2e%2e%2f" is judged as "../".
    mu::DecodeURL(decoded);
    SUserPath split;
    std::wstring userFolder;
    if (decoded.empty() || decoded[0] != '/' || !SplitUserPath(decoded.substr(1), split) ||
        !GetUserFolder(extension, session, userFolder))
        return false;
    std::wstring found;
    struct stat info;
    // An empty name asks for a folder, any other for a regular file. So "/docs" without its
    // closing "/" is not found when docs is a folder.
    if (!FindUserEntry(userFolder, split, split.m_wsName.empty(), found, info))
        return false;
    if (split.m_wsName.empty())
        return SendListing(session, context, found, split.m_wsFolder);
    return SendFile(extension, session, context, found, info, withBody);
}

bool DeleteFile(CUserAreaWebExtension*, CUserAreaSessionContext* session, IWebServerExtContext* context,
                const std::string&, const CURLParamsMap& parameters, bool)
{
    std::string name;
    if (!parameters.GetParam("name", name) || name.empty())
        return WriteHTMLTextError(context, "File name not supplied!");
    // The name is not checked against the user's folder here, because this page only displays it;
    // PostDeleteFile does that. The one escaped text serves both the paragraph and the quoted
    // attribute.
    std::string shown = mu::HTMLText(name);
    std::string html = std::string(HTML_HEAD) +
                       "<title>Delete File</title></head><body><h1>Delete File</h1><p>Delete " + shown +
                       "?</p><form method='post' action='/user/delete_file'><input type='hidden' name='name' value='" +
                       shown + "'/><input type='hidden' name='token' value='" +
                       mu::HTMLText(CUserAreaWebExtension::GetRequestToken(session, context)) +
                       "'/><input type='submit' value='Delete'/></form><p><a href='/user/Files/'>My files</a></p>"
                       "</body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool PostDeleteFile(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                    IWebServerExtContext* context, const std::string& path, const CURLParamsMap&, const void* body,
                    int length)
{
    // The name and token are taken from the posted body; the URL's parameters are ignored.
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    std::string token;
    form.GetParam("token", token);
    // Comes before the name is looked at. A missing field leaves the token empty and goes through
    // the same check; a failed check ends the request as handled, with nothing deleted.
    if (!extension->CheckRequestToken(session, context, path, token))
        return true;
    std::string name;
    if (!form.GetParam("name", name) || name.empty())
        return WriteHTMLTextError(context, "File name not supplied!");
    SUserPath split;
    std::wstring userFolder;
    // The empty-name test refuses folders: "/docs/" splits into "docs/" and no name, and ends in
    // the 403 below. Reading name[0] relies on the empty name having been turned away above.
    if (name[0] != '/' || !SplitUserPath(name.substr(1), split) || split.m_wsName.empty() ||
        !GetUserFolder(extension, session, userFolder))
    {
        LogRefusal(extension, context, L"User file name refused",
                   std::string(CUserAreaWebExtension::URL_PREFIX) + path);
        return WriteHTMLStatusError(context, 403, "Forbidden", "File name refused");
    }
    std::wstring found;
    struct stat info;
    // Asked for as a file, so a folder or a symbolic link is answered with 404 just like a missing
    // entry.
    if (!FindUserEntry(userFolder, split, false, found, info))
    {
        LogRefusal(extension, context, L"User file to delete not found",
                   std::string(CUserAreaWebExtension::URL_PREFIX) + path);
        return WriteHTMLStatusError(context, 404, "Not Found", "File not found");
    }
    if (!mu::DeleteFilePath(found.c_str()))
        return WriteHTMLTextError(context, "Failed to delete file");
    // The folder part is empty or ends with "/", so the target is "/user/Files/" or, for example,
    // "/user/Files/docs/", which Files lists.
    return WriteHTMLRedirectCode(context, 0, std::string(FILES_URL) + "/" + URLPath(split.m_wsFolder));
}

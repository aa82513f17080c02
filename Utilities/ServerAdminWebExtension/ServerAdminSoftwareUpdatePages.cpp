/*
 * Serves the administration pages that list, upload, configure and delete software update
 * packages. The handlers that work on the updates take the messaging hub and its updates
 * configuration afresh on each request and answer with one shared error when either is absent.
 * Those that change something validate their input first, act, then redirect to the list page
 * instead of drawing a page of their own. An upload passes through a temporary file in the updates
 * folder and is renamed onto its final name only after it is complete and recognised as a package.
 * After a file is added or removed, the hub's map is rebuilt so that the list agrees with the
 * folder.
 */
#include "ServerAdminWebExtension/ServerAdminSoftwareUpdatePages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "Data/MultipartFormParser.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/Randomizer.h"
#include "Runtime/Sticky.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SpooledFormPart.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "Storage/SoftwareUpdatesMap.h"
#include "Wire/MessagingEnumerations.h"

namespace
{

const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
const char LIST_PAGE[] = "software_updates_list";
const int ERROR_TEXT_SIZE = 500;

// The hidden input carries the token under the name "token", the same name UploadSoftwareFile uses
// in its query string.
std::string TokenField(CServerAdminSessionContext* session)
{
    return "<input type='hidden' name='token' value='" +
           mu::HTMLText(CServerAdminWebExtension::GetRequestToken(session)) + "'/>";
}

// A button that goes to the page with the fields (name, value) and the session's token.
std::string ActionButton(CServerAdminSessionContext* session, const char* page, const char* field,
                         const std::string& value, const char* label)
{
    // The field travels as a hidden input because a browser replaces the query of a GET form's
    // action with the form's own fields. Only the value is escaped: page, field and label go in as
    // they are, so callers must pass literals free of markup.
    return std::string("<form style='display:inline' action='") + page + "' method='get'><input type='hidden' name='" +
           field + "' value='" + mu::HTMLText(value) + "'/>" + TokenField(session) + "<input type='submit' value='" +
           label + "'/></form>";
}

// Plain navigation without a token, unlike ActionButton. The page name sits in double quotes
// because the onclick attribute itself is in single quotes, so it may contain neither kind.
std::string LinkButton(const char* page, const char* label)
{
    return std::string("<button type='button' onclick='window.location=\"") + page + "\"'>" + label + "</button>";
}

// Scans the table in order and gives the escaped name of the first row that has both the value and
// a name. A value with no such row gives an empty string, which leaves an empty cell in the list.
template <typename TRow, size_t N> std::string NameOf(const TRow (&table)[N], int value)
{
    for (const TRow& row : table)
        if (static_cast<int>(row.m_eValue) == value && row.m_szName)
            return mu::HTMLText(std::wstring(row.m_szName));
    return std::string();
}

std::string VersionText(int version)
{
    // Shifting as unsigned keeps a version with the top bit set well defined: -1 reads as
    // 255.255.255.255. That is also the longest text, 15 characters, so the buffer of 32 holds any
    // version.
    unsigned int bytes = static_cast<unsigned int>(version);
    char text[32];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>((bytes >> 24) & 0xFFu),
                  static_cast<int>((bytes >> 16) & 0xFFu), static_cast<int>((bytes >> 8) & 0xFFu),
                  static_cast<int>(bytes & 0xFFu));
    return text;
}

// Copies the text out at once, since a later strerror call may overwrite the buffer it returned.
// Longer texts are cut to the array's size.
std::string ErrorText(int error)
{
    char text[ERROR_TEXT_SIZE];
    std::snprintf(text, sizeof(text), "%s", std::strerror(error));
    return text;
}

// The error page of a refused request, logged.
bool Refuse(CServerAdminWebExtension* extension, IWebServerExtContext* context, const std::string& path, int status,
            const char* reason, const wchar_t* record, const char* message)
{
    // Used for rejected names, folders and packages, so that these leave a record with the peer's
    // address. Missing parameters and failed reads or writes are answered through
    // WriteHTMLTextError and add no record here.
    extension->LogPeerRequest(record, extension->GetRemoteAddress(context), path);
    return WriteHTMLStatusError(context, status, reason, message);
}

// Callers return with this before they use the hub or the configuration, either of which may be
// null.
bool WriteUnavailable(IWebServerExtContext* context)
{
    return WriteHTMLTextError(context, "Software updates are not available");
}

// The last step of the handlers that alter the configuration, so they must call it after their
// changes. The redirect means that reloading the browser page repeats the list and not the change.
bool SaveAndReturnToList(CServerAdminWebExtension* extension, IWebServerExtContext* context)
{
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, "Settings could not be saved");
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

// Asks for the count with a null buffer, then fills a vector of that size.
std::vector<SSoftwareUpdateFileEntry> CatalogueEntries(CMessagingProtocolManagement* hub)
{
    std::vector<SSoftwareUpdateFileEntry> entries;
    int count = hub->GetSoftwareUpdateFileEntries(nullptr, 0);
    if (count > 0)
    {
        entries.resize(static_cast<size_t>(count));
        int filled = hub->GetSoftwareUpdateFileEntries(entries.data(), count);
        // The second call's result decides the final size: with room for 5 and 3 filled, the two
        // blank entries are dropped. A negative result gives an empty list.
        entries.resize(static_cast<size_t>(filled < 0 ? 0 : filled));
    }
    return entries;
}

// Removes the temporary file when the upload does not reach its target.
class CTemporaryUpload
{
public:
    explicit CTemporaryUpload(const std::wstring& path) : m_wsPath(path) {}
    // Closes before deleting, and runs on every return path of the upload handler. Close is also
    // reached when the file never opened or was closed already, so it has to tolerate both.
    ~CTemporaryUpload()
    {
        m_faFile.Close();
        if (!m_bKept)
            mu::DeleteFilePath(m_wsPath.c_str());
    }
    CTemporaryUpload(const CTemporaryUpload&) = delete;
    CTemporaryUpload& operator=(const CTemporaryUpload&) = delete;

    CFileAccess& File() { return m_faFile; }
    // To be called only once the file has been renamed; until then the destructor must still
    // remove it.
    void Keep() { m_bKept = true; }

private:
    std::wstring m_wsPath;
    CFileAccess m_faFile;
    bool m_bKept = false;
};

// The data of the uploaded part: in the request's body in memory, or a range of the session's
// upload file (closed with the source).
class CUploadSource
{
public:
    // Takes ownership of the descriptor; -1 selects the memory form. Copying is disabled because
    // two owners would close the same descriptor twice.
    explicit CUploadSource(int descriptor) : m_iDescriptor(descriptor) {}
    ~CUploadSource()
    {
        if (m_iDescriptor >= 0)
            close(m_iDescriptor);
    }
    CUploadSource(const CUploadSource&) = delete;
    CUploadSource& operator=(const CUploadSource&) = delete;

    bool IsFile() const { return m_iDescriptor >= 0; }
    int Descriptor() const { return m_iDescriptor; }
    long long Length() const { return m_llLength; }
    // The offset counts from the start of the upload file, where the part's data lies between
    // multipart headers and the closing boundary.
    void SetRange(long long offset, long long length)
    {
        m_llOffset = offset;
        m_llLength = length;
    }
    // Keeps the pointer without copying, so the bytes must stay valid until CopyTo has finished.
    void SetMemory(const char* data, int length)
    {
        m_pData = data;
        m_llLength = length;
    }
    // Every byte of the data into the open file; false on a read or write failure.
    bool CopyTo(CFileAccess& file) const
    {
        // An empty part succeeds without a write. The cast back to int loses nothing, because a
        // memory length arrives through SetMemory as an int.
        if (!IsFile())
            return m_llLength == 0 || file.Write(m_pData, static_cast<int>(m_llLength)) == static_cast<int>(m_llLength);
        // Large uploads pass through one 64 KB piece at a time, so memory use does not grow with
        // the file.
        std::vector<char> piece(COPY_PIECE);
        for (long long done = 0; done < m_llLength;)
        {
            // The last piece is shortened to what remains: 150000 bytes go as 65536, 65536 and
            // 18928. Without this limit the closing boundary after the part would be copied too.
            size_t wanted = static_cast<size_t>(std::min<long long>(COPY_PIECE, m_llLength - done));
            // pread takes an explicit position, so it does not matter where parsing left the
            // file's own offset. For a part at offset 180 the reads start at 180, 65716 and
            // 131252.
            ssize_t count = pread(m_iDescriptor, piece.data(), wanted, static_cast<off_t>(m_llOffset + done));
            if (count < 0 && errno == EINTR)
                continue;
            // Reading 0 bytes here means the file ended before the range did, which counts as a
            // failure. Treating it as success would loop forever, since done would no longer
            // advance.
            if (count <= 0 || file.Write(piece.data(), static_cast<int>(count)) != static_cast<int>(count))
                return false;
            done += count;
        }
        return true;
    }

private:
    static constexpr int COPY_PIECE = 65536;
    int m_iDescriptor;
    const char* m_pData = nullptr;
    long long m_llOffset = 0;
    long long m_llLength = 0;
};

} // namespace

// Chooses the folder, creates a file of a random name there and removes that name at once, handing
// back only the descriptor. The storage lives until the descriptor is closed, which
// SetSoftwareUpdateFileContent does through CUploadSource.
int OpenSoftwareUploadFile(CServerAdminWebExtension* extension)
{
    // A copy of the path, declared outside the block so that it outlives the scope through which
    // the hub was obtained.
    std::wstring folder;
    {
        CStickyScope scope;
        CMessagingProtocolManagement* hub = extension->GetMessagingProtocol<CMessagingProtocolManagement>(scope);
        CSoftwareUpdatesConfiguration* configuration = hub ? hub->GetSoftwareUpdatesConfigPtr() : nullptr;
        std::string problem;
        if (configuration)
            folder = configuration->GetRootDirectory();
        // The problem text is dropped because no page is written at this point. The body still
        // gets a place to arrive, and SetSoftwareUpdateFileContent checks the folder again and
        // reports the problem to the user.
        if (!extension->IsSoftwareUpdatesFolderAllowed(folder, problem))
            folder = extension->GetDataFolder();
    }
    if (folder.empty())
        return -1;
    mu::AddFolderSeparator(folder);
    // Unlinked at once: nothing is left behind whatever becomes of the request.
    std::string name = mu::WideStringToNarrow(folder + MakeSoftwareUploadTemporaryName());
    // O_EXCL makes the call fail if the name exists, even as a symbolic link, so no other file is
    // ever opened or truncated. Mode 0600 limits the file to the server's account, and O_CLOEXEC
    // keeps the descriptor out of programs the server starts.
    int descriptor = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0)
        unlink(name.c_str());
    return descriptor;
}

// The name is ".upload-", 16 hexadecimal digits from 8 random bytes, and ".part", so simultaneous
// uploads into one folder do not meet on the same name.
std::wstring MakeSoftwareUploadTemporaryName()
{
    unsigned char bytes[8];
    mu::GetSecretBytes(bytes, sizeof(bytes));
    wchar_t hex[2 * sizeof(bytes) + 1];
    // Each byte fills two characters and a terminator that the next byte overwrites. The last one,
    // at index 7, writes places 14 to 16, the end of the 17-character array.
    for (size_t i = 0; i < sizeof(bytes); ++i)
        std::swprintf(hex + 2 * i, 3, L"%02x", bytes[i]);
    return L".upload-" + std::wstring(hex) + L".part";
}

// Builds the whole page in one string: the switch, the links to the other pages, then a table row
// for each catalogue entry or a line saying there are none.
bool SoftwareUpdatesList(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                         IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CStickyScope scope;
    CMessagingProtocolManagement* hub = extension->GetMessagingProtocol<CMessagingProtocolManagement>(scope);
    CSoftwareUpdatesConfiguration* configuration = hub ? hub->GetSoftwareUpdatesConfigPtr() : nullptr;
    if (!configuration)
        return WriteUnavailable(context);
    std::string html = std::string(HTML_HEAD) +
                       "<title>Software Updates List</title></head><body><h1>Software Updates List</h1>"
                       "<a href='main_menu'>Main Menu</a><br/><br/>";
    // The button always asks for the opposite of the current state; EnableSoftwareUpdates accepts
    // just these two values, "true" and "false".
    if (configuration->AreUpdatesEnabled())
        html += "Software updates are enabled. " +
                ActionButton(session, "enable_software_updates", "enable", "false", "Disable");
    else
        html += "Software updates are disabled. " +
                ActionButton(session, "enable_software_updates", "enable", "true", "Enable");
    html += "<br/><br/>" + LinkButton("config_software_updates", "Configure") + " " +
            LinkButton("upload_software_file", "Upload") + "<br/><br/>";

    std::vector<SSoftwareUpdateFileEntry> entries = CatalogueEntries(hub);
    if (entries.empty())
        html += "No software update files found.";
    else
    {
        html += "<table border='1'><tr><th>Application</th><th>Platform</th><th>Version</th><th>File Name</th>"
                "<th>Size</th><th>Delete</th></tr>";
        for (const SSoftwareUpdateFileEntry& entry : entries)
        {
            std::string size;
            // Going through unsigned int first keeps a negative size within 32 bits: -1 is shown
            // as 4294967295 bytes, where a direct widening would give a number near 2 to the power
            // 64.
            mu::GetByteCountString(static_cast<unsigned long long>(static_cast<unsigned int>(entry.m_iSize)), size);
            // The same narrow text is shown and sent back by the Delete button, and
            // DeleteSoftwareUpdateFile converts it to a wide name again. Both conversions must
            // agree or the file would not be found.
            std::string name = mu::WideStringToNarrow(entry.m_wsFileName);
            html += "<tr><td>" +
                    NameOf(g_VUZApplicationTypesEnumeration, static_cast<int>(entry.m_ezelaptApplicationType)) +
                    "</td><td>" + NameOf(g_HWSWPlatformTypesEnumeration, static_cast<int>(entry.m_ehwswptPlatform)) +
                    "</td><td>" + VersionText(entry.m_iVersion) + "</td><td>" + mu::HTMLText(name) + "</td><td>" +
                    size + "</td><td>" +
                    ActionButton(session, "del_software_update_file", "filename", name, "Delete") + "</td></tr>";
        }
        html += "</table>";
    }
    html += "</body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool EnableSoftwareUpdates(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                           IWebServerExtContext* context, const std::string&, const CURLParamsMap& parameters, bool)
{
    std::string value;
    if (!parameters.GetParam("enable", value))
        return WriteHTMLTextError(context, "Missing enable parameter");
    // The comparison is exact, so "True" or "1" is refused before the configuration is touched.
    if (value != "true" && value != "false")
        return WriteHTMLTextError(context, "Illegal value for enable parameter");
    CStickyScope scope;
    CMessagingProtocolManagement* hub = extension->GetMessagingProtocol<CMessagingProtocolManagement>(scope);
    CSoftwareUpdatesConfiguration* configuration = hub ? hub->GetSoftwareUpdatesConfigPtr() : nullptr;
    if (!configuration)
        return WriteUnavailable(context);
    configuration->EnableUpdates(value == "true");
    return SaveAndReturnToList(extension, context);
}

// Shows the form that SetSoftwareUpdateParams reads. The field names swupdatesdir and rescan must
// stay the same in both.
bool ConfigureSoftwareUpdates(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                              IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CStickyScope scope;
    CMessagingProtocolManagement* hub = extension->GetMessagingProtocol<CMessagingProtocolManagement>(scope);
    CSoftwareUpdatesConfiguration* configuration = hub ? hub->GetSoftwareUpdatesConfigPtr() : nullptr;
    if (!configuration)
        return WriteUnavailable(context);
    std::string html =
        std::string(HTML_HEAD) +
        "<title>Software Updates Configuration</title></head><body><h1>Software Updates Configuration</h1>"
        "<a href='main_menu'>Main Menu</a> <a href='" +
        LIST_PAGE +
        "'>List Updates</a><br/><br/><form name='input' action='set_swupdate_params' method='post'>" +
        TokenField(session) +
        "<table><tr><td>Software Updates Folder:</td><td><input type='text' name='swupdatesdir' size='70' value='" +
        mu::HTMLText(configuration->GetRootDirectory()) +
        "'/></td></tr></table><input type='checkbox' name='rescan' id='rescan' checked/>"
        "<label for='rescan'>Rescan directory</label><br/><input type='submit' value='Apply'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// Checks the folder before storing it, then creates it, rescans if asked, and saves.
bool SetSoftwareUpdateParams(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                             IWebServerExtContext* context, const std::string& path, const CURLParamsMap&,
                             const void* body, int length)
{
    CURLParamsMap form;
    // Without a body the form stays empty, and the request ends at the missing directory field
    // below.
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    std::string folder;
    if (!form.GetParam("swupdatesdir", folder))
        return WriteHTMLTextError(context, "No software updates directory.");
    CStickyScope scope;
    CMessagingProtocolManagement* hub = extension->GetMessagingProtocol<CMessagingProtocolManagement>(scope);
    CSoftwareUpdatesConfiguration* configuration = hub ? hub->GetSoftwareUpdatesConfigPtr() : nullptr;
    if (!configuration)
        return WriteUnavailable(context);
    std::wstring root;
    mu::ConvertString(folder.data(), static_cast<int>(folder.size()), root);
    // Trimmed before the check, so that the text checked is exactly the text stored.
    mu::TrimSideWhiteSpaces(root);
    // Uploads are written into the folder: it may not be one whose files the server reads as
    // its settings or its program.
    std::string problem;
    if (!extension->IsSoftwareUpdatesFolderAllowed(root, problem))
    {
        std::string message = "Invalid software updates directory: " + problem;
        return Refuse(extension, context, path, 400, "Bad Request", L"Software updates folder refused",
                      message.c_str());
    }
    // The new root is set and its directories created before the rescan, so the rebuild does not
    // run ahead of the change.
    configuration->SetRootDirectory(root);
    mu::CreateDirectoriesPath(root);
    std::string rescan;
    // A ticked checkbox without a value attribute is sent as "on", and an unticked one is not sent
    // at all, so a missing field means no rescan.
    if (form.GetParam("rescan", rescan) && rescan == "on")
        hub->RebuildSoftwareUpdatesMap();
    return SaveAndReturnToList(extension, context);
}

// Writes the upload form with this request's context id in two places: the form's target and the
// address of the progress frame. That shared id is what links the progress query to the transfer.
bool UploadSoftwareFile(CServerAdminWebExtension*, CServerAdminSessionContext* session,
                        IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    std::string id = std::to_string(context->GetContextID());
    const char* host = context->GetHost();
    std::string progress = "http://" + std::string(host ? host : "") + "/queries/transfer_progress?context_id=" + id;
    // A multipart body is no URL-encoded form: the token goes in the action's query.
    std::string action = "software_file_content?context_id=" + id +
                         "&token=" + mu::URLComponent(CServerAdminWebExtension::GetRequestToken(session));
    std::string html =
        std::string(HTML_HEAD) +
        "<title>Upload Software File</title><script type='text/javascript'>"
        "function showProgress() { setTimeout(function() { document.getElementById(\"fileprogress\").src = \"" +
        mu::JavaScriptString(progress) +
        "\"; }, 500); return true; }</script></head><body><h1>Upload Software File</h1>"
        "<a href='main_menu'>Main Menu</a><br/><br/><form name='upload' action='" +
        mu::HTMLText(action) +
        "' method='post' enctype='multipart/form-data' onsubmit='return showProgress()'>"
        "Choose software file to upload: <input type='file' name='file' size='40'/> "
        "<input type='submit' value='Upload'/></form>"
        "<iframe id='fileprogress' name='fileprogress' width='200' height='50' frameborder='0'></iframe>"
        "</body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool SetSoftwareUpdateFileContent(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                                  IWebServerExtContext* context, const std::string& path, const CURLParamsMap&,
                                  const void* body, int length)
{
    // A large body was written to the session's file as it arrived.
    CUploadSource source(!body && length > 0 && session ? session->TakeUploadFile() : -1);
    // An upload file has already been taken from the session at this point, so each return from
    // here on closes it through source.
    const char* boundary = context->GetContentBoundary();
    if (!boundary || !*boundary)
        return WriteHTMLTextError(context, "Invalid upload protocol");
    std::string sentName;
    if (source.IsFile())
    {
        // Only the position and length of the part are looked up in the file; the data itself
        // stays on disk until CopyTo.
        SSpooledFormPart part;
        if (!SSpooledFormPart::Find(source.Descriptor(), length, boundary, "file", part))
            return WriteHTMLTextError(context, "Failed to parse uploaded content or find file in it");
        sentName = part.m_sFileName;
        source.SetRange(part.m_llDataOffset, part.m_llDataLength);
    }
    else
    {
        CMultipartFormParser parser;
        // Also catches a body that was announced by its length but has neither memory nor an
        // upload file.
        if (!body || length <= 0 || !parser.FromBuffer(body, length, boundary))
            return WriteHTMLTextError(context, "Failed to parse uploaded content");
        SFormPart* part = parser.FindPartByName("file");
        if (!part)
            return WriteHTMLTextError(context, "Failed to find file in uploaded content");
        sentName = part->m_sFileName;
        source.SetMemory(part->m_pData, part->m_iDataLength);
    }

    std::wstring sent;
    mu::ConvertString(sentName.data(), static_cast<int>(sentName.size()), sent);
    std::wstring name;
    // Some browsers may send a path with the file name. Just its last section is kept, "app.ldr"
    // from "updates/app.ldr", and the check after it rejects what still is no plain name.
    mu::RemoveLastFolderNameSection(sent, name);
    if (!mu::IsValidNonPathFileName(name))
        return Refuse(extension, context, path, 400, "Bad Request", L"Software update file name refused",
                      "Invalid file name");

    CStickyScope scope;
    CMessagingProtocolManagement* hub = extension->GetMessagingProtocol<CMessagingProtocolManagement>(scope);
    CSoftwareUpdatesConfiguration* configuration = hub ? hub->GetSoftwareUpdatesConfigPtr() : nullptr;
    if (!configuration)
        return WriteUnavailable(context);
    std::wstring root = configuration->GetRootDirectory();
    std::string problem;
    // SetSoftwareUpdateParams checks only what its form submits, while this is whatever root the
    // configuration holds now. The answer is 409 because the fault lies in the server's setting
    // and not in the request.
    if (!extension->IsSoftwareUpdatesFolderAllowed(root, problem))
    {
        std::string message = "Uploads refused: the software updates directory is not valid. " + problem;
        return Refuse(extension, context, path, 409, "Conflict", L"Software update upload refused: folder",
                      message.c_str());
    }
    mu::AddFolderSeparator(root);
    std::wstring target = root + name;

    // Written in full under a temporary name, then renamed onto the target: a failed upload
    // leaves neither a partial file nor a damaged earlier file of the name.
    std::wstring temporary = root + MakeSoftwareUploadTemporaryName();
    // Created before the file is opened, so every later return, including a failed open, removes
    // the temporary file. The file shares the target's folder, which keeps the rename within one
    // file system.
    CTemporaryUpload upload(temporary);
    // Messages that include the sent name and the path may exceed this size; snprintf then cuts
    // them short.
    char message[ERROR_TEXT_SIZE + 1024];
    if (!upload.File().OpenRegular(temporary.c_str(), CFileAccess::FM_CREATE_OVERWRITE))
    {
        char error[ERROR_TEXT_SIZE];
        upload.File().GetLastErrorString(error, sizeof(error));
        std::snprintf(message, sizeof(message), "Failed to open target file \"%s\" in \"%s\": %s", sentName.c_str(),
                      mu::WideStringToNarrow(target).c_str(), error);
        return WriteHTMLTextError(context, message);
    }
    // Flush counts as part of the write, because buffered data can still fail on its way to the
    // disk, for example when it is full. It is skipped if the copy has already failed.
    bool written = source.CopyTo(upload.File()) && upload.File().Flush();
    if (!written)
    {
        char error[ERROR_TEXT_SIZE];
        upload.File().GetLastErrorString(error, sizeof(error));
        std::snprintf(message, sizeof(message), "Target file \"%s\" write %lld bytes failed: %s", sentName.c_str(),
                      source.Length(), error);
        return WriteHTMLTextError(context, message);
    }
    // Closed before the package check and the rename, so that both deal with the finished file.
    // The final name is passed along with the path because the temporary name lacks the .ldr or
    // .tgz ending.
    upload.File().Close();
    // What the catalogue would not list is not kept.
    if (!CSoftwareUpdatesMap::IsPackage(temporary, name))
        return Refuse(extension, context, path, 415, "Unsupported Media Type", L"Software update file refused",
                      "Not a software update package: a package is a .ldr file with its version record or a "
                      ".tgz archive with its version file");
    // On the same file system, rename replaces an existing target in one step: a reader opens
    // either the old package or the new one, never a mixture.
    if (std::rename(mu::WideStringToNarrow(temporary).c_str(), mu::WideStringToNarrow(target).c_str()) != 0)
    {
        std::string error = ErrorText(errno);
        std::snprintf(message, sizeof(message), "Target file \"%s\" write %lld bytes failed: %s", sentName.c_str(),
                      source.Length(), error.c_str());
        return WriteHTMLTextError(context, message);
    }
    // From here the temporary path no longer exists and the destructor must leave it alone. The
    // map is rebuilt only now, when the file stands under its final name.
    upload.Keep();
    hub->RebuildSoftwareUpdatesMap();
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

// Deletes one file by name from the current updates folder and rebuilds the map afterwards. Unlike
// the upload, which cuts a path down to its last section, this refuses a name that contains one.
bool DeleteSoftwareUpdateFile(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                              IWebServerExtContext* context, const std::string& path,
                              const CURLParamsMap& parameters, bool)
{
    std::string text;
    if (!parameters.GetParam("filename", text))
        return WriteHTMLTextError(context, "Missing filename parameter");
    std::wstring name;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), name);
    // Only a file directly inside the updates folder.
    if (!mu::IsValidNonPathFileName(name))
        return Refuse(extension, context, path, 403, "Forbidden", L"Software update file deletion refused",
                      "Invalid file name");
    CStickyScope scope;
    CMessagingProtocolManagement* hub = extension->GetMessagingProtocol<CMessagingProtocolManagement>(scope);
    CSoftwareUpdatesConfiguration* configuration = hub ? hub->GetSoftwareUpdatesConfigPtr() : nullptr;
    if (!configuration)
        return WriteUnavailable(context);
    std::wstring target = configuration->GetRootDirectory();
    mu::AddFolderSeparator(target);
    target += name;
    // If the deletion fails, for instance because the file is already gone, the request ends with
    // an error and the map is not rebuilt.
    if (!mu::DeleteFilePath(target.c_str()))
        return WriteHTMLTextError(context, "Failed to delete software update file");
    hub->RebuildSoftwareUpdatesMap();
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

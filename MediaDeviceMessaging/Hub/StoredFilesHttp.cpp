// Stored files over HTTP: listings and downloads under "/Recordings/" and "/Downloads/".

#include "Hub/StoredFilesHttp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "Connections/HttpReadContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Registry/AccessPermissionTables.h"
#include "Recording/MediaRecorder.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/ContentTypes.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LockScope.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextConversions.h"
#include "Runtime/URLCoding.h"
#include "Recording/RecordingStorageInterfaces.h"
#include "Storage/FileUploadAgent.h"
#include "Storage/UploadAgentsCollection.h"

namespace
{

// Added to the complete file name, not put in place of its extension: the description looked for
// beside "a.mp4" is "a.mp4.mfd".
const wchar_t DESCRIPTION_EXTENSION[] = L".mfd";
// How long a request waits for the last write of the previous body on its connection.
const int BODY_END_WAIT_MS = 200;

// Listing icons by exact, case-sensitive extension; the first row that matches wins.
const struct
{
    // Extensions without the dot, separated by commas and without blanks, since FindIcon compares
    // the text between commas as it stands.
    const char* m_pszExtensions;
    const char* m_pszImage;
} ICONS[] = {{"H264,flv,mp4", "/images/film.png"},
             {"mif", "/images/hand_point.png"},
             {"AAC", "/images/tape.png"},
             {"txt", "/images/text.jpg"},
             {"xml,mfd", "/images/xml.jpg"}};

// Splits each row's list at its commas and compares whole entries, so "mp" does not match "mp4".
// Null means that no row fits, and the caller then leaves the icon cell empty.
const char* FindIcon(const std::string& extension)
{
    for (const auto& row : ICONS)
    {
        std::string list = row.m_pszExtensions;
        size_t start = 0;
        while (start <= list.size())
        {
            // The last entry has no comma after it and ends with the list. The step past the end
            // then puts start at size + 1, which stops the loop.
            size_t end = list.find(',', start);
            if (end == std::string::npos)
                end = list.size();
            if (list.compare(start, end - start, extension) == 0 && end - start == extension.size())
                return row.m_pszImage;
            start = end + 1;
        }
    }
    return nullptr;
}

// Gives the first words of the listing title. An unlisted value yields an empty text rather than
// null, because the caller builds a std::string from the result.
const char* CategoryName(EFileTransferCategory category)
{
    switch (category)
    {
    case EFTC_UNDEFINED: return "Undefined";
    case EFTC_RECORDING: return "Recording";
    case EFTC_SOFTWARE_UPDATE: return "Software Update";
    case EFTC_DOWNLOADS: return "Downloads";
    default: return "";
    }
}

// Text of a name inside HTML: markup characters as entities.
std::string EscapeHTML(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // Working byte by byte is sound for UTF-8, where the bytes of a multi-byte character are all
    // above the ASCII range and can't be mistaken for markup. The apostrophe matters as well,
    // because the page puts its attributes in single quotes.
    for (char c : text)
    {
        switch (c)
        {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

// A name as a relative link: every byte but the unreserved ones percent-encoded (no quote,
// no markup and no separator survive).
std::string LinkTo(const std::string& name)
{
    std::string link = name;
    mu::EncodeURL(link);
    return link;
}

std::string Utf8(const std::wstring& text)
{
    std::string narrow;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), narrow);
    return narrow;
}

std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return wide;
}

// Puts in a separator only when the folder is not empty and does not end in one. An empty folder
// gives the bare name, so a folder directly below the category root keeps a relative path.
std::string Joined(const std::wstring& folder, const std::wstring& name)
{
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'/' && path.back() != L'\\')
        path += L'/';
    return Utf8(path + name);
}

// Appends the local modification time, such as "2024/03/09 07:05:00". When the times can't be read
// or converted, nothing is appended and the table cell stays empty.
void AppendTime(const std::wstring& path, std::string& page)
{
    unsigned long long changed = 0;
    unsigned long long accessed = 0;
    unsigned long long modified = 0;
    if (!mu::GetFileTimesByPath(path.c_str(), changed, accessed, modified))
        return;
    time_t seconds = static_cast<time_t>(modified);
    struct tm local;
    if (!mu::SecondsToLocalFields(seconds, local))
        return;
    char text[40];
    int length = std::snprintf(text, sizeof(text), "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (length > 0 && length < static_cast<int>(sizeof(text)))
        page.append(text, static_cast<size_t>(length));
}

// Accepts plain digits only: a sign, a blank or an empty text fails. On failure value may already
// hold the digits read so far, so callers must look at the result first.
bool ReadDecimal(const std::string& text, unsigned long long& value)
{
    // Nineteen digits reach at most 9999999999999999999, which is below the 64-bit limit of about
    // 1.8e19, so the sum below can't overflow. Longer numbers are refused even when leading zeros
    // make them small.
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
}

std::string Trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Whether a listing shows the file to the connection: the same rule as a download, asked
// quietly (a listing is no attempt to read).
bool IsStoredFileListable(CMessagingProtocolManagement& hub, CMessagingConnnectionContext* connection,
                          const std::wstring& folder, const std::wstring& name)
{
    if (!connection || connection->IsServerOpenedLink())
        return true;
    std::wstring file = folder;
    if (!file.empty() && file.back() != L'/' && file.back() != L'\\')
        file += L'/';
    file += name;
    int device = 0;
    EDeviceFeature feature = EDF_UNDEFINED;
    std::wstring description = file + DESCRIPTION_EXTENSION;
    struct stat info;
    // The description, when there is one, tells which device the file belongs to; otherwise the
    // file itself is asked. lstat does not follow links, so a link under the description's name
    // does not count as a description.
    bool own = lstat(Utf8(description).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    if (!CMediaRecorder::GetFileAssociatedDeviceAndFeatures(own ? description : file, device, feature))
        return false;
    // A file of no device falls back to the connection's default level, while a file of a device
    // needs the permission for that device and feature. When the lookup itself fails, the file is
    // left out of the listing.
    if (device < 1)
        return CAccessPermissionTables::IsAccessPermitted(hub.GetDefaultAccessLevel(connection), EDAL_LEVEL_PASSIVE);
    return hub.VerifyFeatureContextPermissions(device, feature, connection);
}

} // namespace

bool CStoredFilesHttp::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_hub.LoggerTakes(severity);
}

// ---- Ranges ----

CMessagingProtocolManagement::EHTTPByteRange CStoredFilesHttp::ResolveHTTPByteRange(const std::string& header,
                                                                                    unsigned long long size,
                                                                                    unsigned long long& start,
                                                                                    unsigned long long& count)
{
    // Both results stay 0 unless the range is satisfiable, and a satisfiable range has a count of
    // at least 1. A header that can't be used gives HBR_NONE, which the caller handles like a
    // request without a range.
    start = 0;
    count = 0;
    std::string value = Trimmed(header);
    if (value.size() < 6)
        return CMessagingProtocolManagement::HBR_NONE;
    std::string unit = value.substr(0, 6);
    // The unit is compared without regard to case, so "Bytes=0-9" is accepted. The lambda takes an
    // unsigned char because std::tolower is undefined for negative values.
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (unit != "bytes=")
        return CMessagingProtocolManagement::HBR_NONE;
    std::string ranges = Trimmed(value.substr(6));
    // Several ranges are not served as parts: the whole file is the answer.
    if (ranges.find(',') != std::string::npos)
        return CMessagingProtocolManagement::HBR_NONE;
    size_t dash = ranges.find('-');
    if (dash == std::string::npos)
        return CMessagingProtocolManagement::HBR_NONE;
    std::string first = Trimmed(ranges.substr(0, dash));
    std::string last = Trimmed(ranges.substr(dash + 1));
    unsigned long long from = 0;
    unsigned long long to = 0;
    if (first.empty())
    {
        // The last n bytes.
        unsigned long long suffix = 0;
        // With "bytes=-200" and a size of 1000, start becomes 800 and count 200. A suffix longer
        // than the file gives the whole file. A lone "-" has no digits here and is ignored as a
        // range.
        if (!ReadDecimal(last, suffix))
            return CMessagingProtocolManagement::HBR_NONE;
        if (suffix == 0 || size == 0)
            return CMessagingProtocolManagement::HBR_UNSATISFIABLE;
        start = suffix >= size ? 0 : size - suffix;
        count = size - start;
        return CMessagingProtocolManagement::HBR_SATISFIABLE;
    }
    if (!ReadDecimal(first, from))
        return CMessagingProtocolManagement::HBR_NONE;
    if (!last.empty())
    {
        // A reversed range such as "bytes=9-5" is treated as malformed and ignored, not answered
        // as unsatisfiable.
        if (!ReadDecimal(last, to) || to < from)
            return CMessagingProtocolManagement::HBR_NONE;
    }
    // Also catches the empty file, where even position 0 is past the end. The size - 1 below
    // therefore can't wrap around.
    if (from >= size)
        return CMessagingProtocolManagement::HBR_UNSATISFIABLE;
    // An open or too distant end is cut to the last byte. For a size of 1000, "bytes=900-2000"
    // ends at 999 and gives a count of 100; "bytes=500-" gives 500 bytes from 500.
    if (last.empty() || to >= size)
        to = size - 1;
    start = from;
    count = to - from + 1;
    return CMessagingProtocolManagement::HBR_SATISFIABLE;
}

// ---- Routes ----

bool CStoredFilesHttp::HandleStoredFilesRoute(CMessagingConnnectionContext& context, const char* url, bool withBody,
                                              bool administrator)
{
    static const struct
    {
        const char* m_pszRoot;
        EFileTransferCategory m_eftcCategory;
    } ROUTES[] = {{"/Recordings", EFTC_RECORDING}, {"/Downloads", EFTC_DOWNLOADS}};
    if (!url)
        return false;
    // The query and fragment are cut off before decoding, so an encoded "?" or "#" inside a file
    // name stays part of the name.
    std::string raw(url, std::strcspn(url, "?#"));
    for (const auto& route : ROUTES)
    {
        std::string root = route.m_pszRoot;
        // The listing uses relative links, which resolve against the folder only when the address
        // ends in a slash; hence the redirect. An administrator request gets a relative target,
        // "Recordings/", and other requests the absolute "/Recordings/".
        if (raw == root)
            return context.WriteHTMLRedirectCode(0, (administrator ? raw.substr(1) + "/" : raw + "/").c_str(),
                                                 withBody);
        // The slash is part of the comparison, so "/RecordingsOld" does not match the
        // "/Recordings" route.
        if (raw.compare(0, root.size() + 1, root + "/") != 0)
            continue;
        std::string path = raw;
        mu::DecodeURL(path);
        // True means that the request was dealt with, be it by a file, a listing, a request for
        // credentials or a disconnect. False leads to the 404 below, so DoHTTPUpload must not
        // return false once part of a file answer may be out.
        if (DoHTTPUpload(&context, route.m_eftcCategory, path.substr(root.size() + 1), withBody, administrator))
            return true;
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"HTTP GET page not found!");
            record.AddParameter(L"Query", Widen(raw).c_str());
            context.AppendMinimalConnectionParameters(record);
            record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        context.SendHTTPError(404, "Not Found");
        return true;
    }
    return false;
}

// ---- Downloads ----

bool CStoredFilesHttp::DoHTTPUpload(CMessagingConnnectionContext* connection, EFileTransferCategory category,
                                    const std::string& path, bool withBody, bool administrator)
{
    CFunctionSwitch fs("MPM::DHU");
    if (!connection)
        return false;
    std::wstring directory;
    // A decoded zero byte could cut the path short wherever it is later used as a C string. Such a
    // path is not converted at all, and a lone backslash takes its place.
    if (path.find('\0') == std::string::npos)
        mu::ConvertString(path.data(), static_cast<int>(path.size()), directory);
    else
        directory = L"\\";
    std::wstring name;
    // Splits the path into folder and last section. The two parts are checked separately, the
    // folder here and the name further down, before either is used to reach the disk.
    mu::RemoveLastFolderNameSection(directory, name);
    if (!mu::IsValidOneWayRelativeFolder(directory))
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Send http file invalid relative directory");
            record.AddParameter(L"Directory", directory.c_str());
            connection->AppendMinimalConnectionParameters(record);
            record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // A path that ends in a separator has no file name and asks for the folder's listing. That is
    // why the listing writes its folder links with a closing slash.
    if (name.empty())
    {
        if (!administrator && !IsStoredFolderListingAllowed(connection, directory))
            return m_hub.ScheduleRequestUserAuthenticationFromHttpClient(*connection);
        return SendHTMLFileList(connection, category, directory, withBody, administrator);
    }
    if (!mu::IsValidNonPathFileName(name))
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Send http file invalid file name");
            record.AddParameter(L"File", name.c_str());
            connection->AppendMinimalConnectionParameters(record);
            record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // A request without credentials is nobody's, whatever the tables give unlisted users.
    if (!administrator &&
        (!IsHttpRequestIdentified(*connection, directory, name) ||
         !m_hub.IsLocalServerFileAccessAllowed(connection, category, directory, name, L"HTTP Download",
                                              static_cast<EDeviceFeature>(0), EDAL_LEVEL_PASSIVE)))
        return m_hub.ScheduleRequestUserAuthenticationFromHttpClient(*connection);
    if (!UploadAgents())
        return false;

    CLockScope scope;
    // The lookup goes by connection alone. The agent pointer may be used only while scope holds
    // its reference.
    CFileUploadAgent* agent = UploadAgents()->FindUploadAgent(connection, nullptr, 0, 0, scope);
    // The last piece of the previous body may be in the middle of its write (the client has
    // it already): that write is waited for, briefly.
    for (int waited = 0; agent && agent->IsHandingOverHTTPBodyEnd() && waited < BODY_END_WAIT_MS; ++waited)
    {
        // The reference is given up for the sleep and the agent is looked up again afterwards,
        // since it may be gone by then. With 1 ms a turn and at most 200 turns, the wait is about
        // 200 ms, or longer where sleeps overrun.
        scope.Assign(nullptr);
        mu::SleepMS(1);
        agent = UploadAgents()->FindUploadAgent(connection, nullptr, 0, 0, scope);
    }
    if (agent && agent->IsActive())
    {
        // A request read while the previous body is still going out cannot be answered in
        // order.
        scope.Assign(nullptr);
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"HTTP request during a file body");
            connection->AppendMinimalConnectionParameters(record);
            record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        // True is returned although nothing was answered: with false the route would write a 404
        // page into the body that is still going out.
        connection->Disconnect();
        return true;
    }
    if (agent)
    {
        // The previous body is complete: that agent only waits for its end.
        int finished = agent->GetID();
        scope.Assign(nullptr);
        UploadAgents()->CloseFileUploadAgent(finished);
    }
    agent = UploadAgents()->CreateUploadAgent(connection, scope);
    if (!agent)
        return false;
    int id = agent->GetID();
    agent->SetUploadProtocol(FUP_HTTP_BODY);
    agent->SetConnection(connection);
    // Shared by the exits below. The reference is dropped before the close, and agent must not be
    // used afterwards, so whatever is still needed from it has to be read first.
    auto discard = [&]() {
        scope.Assign(nullptr);
        UploadAgents()->CloseFileUploadAgent(id);
    };
    if (!agent->Open(category, directory, name))
    {
        discard();
        return false;
    }
    std::string header;
    if (SHttpReadContext* http = connection->GetHttpReadContext())
        header = http->m_sRange;
    unsigned long long start = 0;
    unsigned long long count = 0;
    // The size comes from the agent's opened file, so the range is resolved only after Open has
    // succeeded.
    CMessagingProtocolManagement::EHTTPByteRange range =
        ResolveHTTPByteRange(header, agent->GetFileSize(), start, count);
    if (range == CMessagingProtocolManagement::HBR_UNSATISFIABLE)
    {
        unsigned long long size = agent->GetFileSize();
        discard();
        char answer[160];
        int length = std::snprintf(answer, sizeof(answer),
                                   "HTTP/1.1 416 Range Not Satisfiable\r\nAccept-Ranges: bytes\r\n"
                                   "Content-Range: bytes */%llu\r\nContent-Length: 0\r\n\r\n",
                                   size);
        return length > 0 && length < static_cast<int>(sizeof(answer)) &&
               connection->SendMessage(answer, length, nullptr);
    }
    // Without a usable range both values are still 0 here, as ResolveHTTPByteRange left them. A
    // satisfiable range brings its own start and a count above 0.
    if (!agent->SetUploadLimits(start, count))
    {
        discard();
        return false;
    }
    // Only the header is wanted, and it is sent after the limits are set, as it would be for a
    // real transfer. The agent has no body to send and is closed at once.
    if (!withBody)
    {
        bool sent = agent->SendHTTPHeader();
        discard();
        return sent;
    }
    // Set before the start, because ContinueHTTPFileUpload does nothing while the connection has
    // no agent; a continuation arriving during StartUpload would otherwise be lost.
    connection->SetFileUploadAgent(agent);
    if (agent->StartUpload())
        return true;
    // Cleared only while it still names this agent, so that a pointer set by someone else in the
    // meantime survives. It has to happen before discard closes the agent.
    if (connection->GetFileUploadAgent() == agent)
        connection->SetFileUploadAgent(nullptr);
    discard();
    // The header may be out already: nothing else can follow it on this connection.
    connection->Disconnect();
    return true;
}

void CStoredFilesHttp::ContinueHTTPFileUpload(CMessagingConnnectionContext& connection)
{
    // A quick way out for connections that carry no HTTP file body, without searching the
    // collection.
    if (!UploadAgents() || !connection.GetFileUploadAgent())
        return;
    // The connection's pointer is only a hint: the collection's reference keeps the agent.
    CLockScope scope;
    if (CFileUploadAgent* agent = UploadAgents()->FindUploadAgent(&connection, nullptr, 0, 0, scope))
        agent->ContinueWriteReliableBuffer();
}

// ---- Listings ----

bool CStoredFilesHttp::IsHttpRequestIdentified(CMessagingConnnectionContext& connection, const std::wstring& directory,
                                               const std::wstring& name)
{
    // A link the server opened itself needs no credentials. Otherwise the remote side must have
    // identified itself. The caller passes an empty name for a folder listing, and the warning
    // then shows the directory alone.
    if (connection.IsServerOpenedLink() || connection.HasRemoteIdentification())
        return true;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Server file access denied without credentials");
        record.AddParameter(L"Directory", directory.c_str());
        record.AddParameter(L"File", name.c_str());
        connection.AppendMinimalConnectionParameters(record);
        record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
    }
    return false;
}

// Unlike the per-file filter of a listing, this decides on the folder as a whole. A refusal makes
// the caller ask for credentials instead of sending an empty page.
bool CStoredFilesHttp::IsStoredFolderListingAllowed(CMessagingConnnectionContext* connection,
                                                    const std::wstring& directory)
{
    if (!connection || connection->IsServerOpenedLink())
        return true;
    if (!IsHttpRequestIdentified(*connection, directory, std::wstring()))
        return false;
    // A listing needs what reading its files needs: a device's own folder the playback of
    // that device, any other folder the connection's default level of "Passive".
    bool allowed =
        m_hub.GetStoredFolderDevice(directory) != 0
            ? m_hub.MayReadStoredFolder(connection, directory)
            : CAccessPermissionTables::IsAccessPermitted(m_hub.GetDefaultAccessLevel(connection), EDAL_LEVEL_PASSIVE);
    if (!allowed && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Server folder listing denied");
        record.AddParameter(L"Directory", directory.c_str());
        connection->AppendMinimalConnectionParameters(record);
        record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
    }
    return allowed;
}

bool CStoredFilesHttp::SendHTMLFileList(CMessagingConnnectionContext* connection, EFileTransferCategory category,
                                        const std::wstring& directory, bool withBody, bool administrator)
{
    if (!connection)
        return false;
    std::wstring root;
    if (!m_hub.GetFileTransferCategoryRootDirectory(category, root) || root.empty())
        return false;
    // A directory that resolves (through links) outside the root is refused; one that does
    // not resolve is listed empty.
    std::string realRoot = mu::ResolveRealPath(root);
    std::wstring folder = root;
    if (!directory.empty())
    {
        if (folder.back() != L'/' && folder.back() != L'\\')
            folder += L'/';
        folder += directory;
    }
    std::string resolved = mu::ResolveRealPath(folder);
    if (!resolved.empty() && !mu::IsResolvedPathInsideOrEqual(realRoot, resolved))
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Send http file invalid relative directory");
            record.AddParameter(L"Directory", directory.c_str());
            connection->AppendMinimalConnectionParameters(record);
            record.Send(m_hub.GetLogger(), IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    std::string page;
    // An administrator request passes a null connection, which switches off the per-folder and
    // per-file access filters. The check against links leading out of the root still applies.
    GetHTMLFileList(category, directory, page, administrator ? nullptr : connection);
    return connection->SendHTTPContent("text/html", false, page.data(), static_cast<int>(page.size()), withBody);
}

void CStoredFilesHttp::GetHTMLFileList(EFileTransferCategory category, const std::wstring& directory, std::string& page,
                                       CMessagingConnnectionContext* connection)
{
    // The directory text comes from the request, so the title is escaped as a whole, once, before
    // it is used in both the head and the heading.
    std::string title = EscapeHTML(std::string(CategoryName(category)) + " directory of " + Utf8(directory));
    page = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + title +
           "</title></head><body><H1>" + title + "</H1><br/><p>";
    std::wstring root;
    std::wstring folder;
    std::string realRoot;
    if (m_hub.GetFileTransferCategoryRootDirectory(category, root) && !root.empty())
    {
        folder = root;
        if (!directory.empty())
        {
            if (folder.back() != L'/' && folder.back() != L'\\')
                folder += L'/';
            folder += directory;
        }
        realRoot = mu::ResolveRealPath(root);
    }
    std::vector<std::wstring> directories;
    std::vector<std::wstring> files;
    // With no root, or one that does not resolve, both lists stay empty and the page shows just
    // the table's head and, below the root, the parent link.
    if (!folder.empty() && !realRoot.empty())
    {
        mu::FindSubDirectories(folder.c_str(), directories);
        mu::FindFiles(folder.c_str(), L"*", files);
    }
    // Sorted by character value, not by language rules: "Zoo" comes before "apple". Folders and
    // files are sorted apart, and the folders are written first.
    std::sort(directories.begin(), directories.end());
    std::sort(files.begin(), files.end());
    page += "<table><tr><td></td><th>Name</th><th>Modified Time</th><th>Size</th></tr>";
    if (Utf8(directory).size() > 1)
        page += "<tr><td><img src='/images/back.gif'/></td><td><a href='../'>../</a></td></tr>";
    for (const std::wstring& name : directories)
    {
        // Only folders of devices the connection may see.
        if (connection && !m_hub.MayReadStoredFolder(connection, Widen(Joined(directory, name))))
            continue;
        std::string path = Joined(folder, name);
        // Links that lead out of the root are not offered.
        if (!mu::IsResolvedPathInsideOrEqual(realRoot, mu::ResolveRealPath(Widen(path))))
            continue;
        std::string text = Utf8(name);
        // The name appears in two forms: percent-encoded in the link and with HTML entities in the
        // visible text. Neither form can replace the other.
        page += "<tr><td><img src='/images/folder.gif'/></td><td><a href='" + LinkTo(text) + "/'>" + EscapeHTML(text) +
                "</a></td><td>";
        AppendTime(Widen(path), page);
        page += "</td></tr>";
    }
    for (const std::wstring& name : files)
    {
        std::wstring path = Widen(Joined(folder, name));
        if (!mu::IsResolvedPathInsideOrEqual(realRoot, mu::ResolveRealPath(path)))
            continue;
        // Each file is checked by itself, since files of several devices may share a folder. A
        // file that is refused is left out without a log record.
        if (connection && !IsStoredFileListable(m_hub, connection, folder, name))
            continue;
        std::string text = Utf8(name);
        std::string link = LinkTo(text);
        page += "<tr><td>";
        size_t dot = text.rfind('.');
        // An image file serves as its own icon, scaled down by the browser, which fetches it
        // through the same download route and its checks. Other files get an icon by the text
        // after their last dot, or none.
        if (mu::IsImageFileName(name))
            page += "<img src='" + link + "' width='22' height='20'/>";
        else if (dot != std::string::npos)
        {
            if (const char* icon = FindIcon(text.substr(dot + 1)))
                page += std::string("<img src='") + icon + "'/>";
        }
        page += "</td><td><a href='" + link + "'>" + EscapeHTML(text) + "</a></td><td>";
        AppendTime(path, page);
        page += "</td><td style='text-align:right'>";
        std::string size;
        // The size is read from the disk at this moment and shown as a formatted text, so it can
        // differ from what a later download delivers when the file is still growing.
        mu::GetByteCountString(mu::GetFileSizeByPath(path.c_str()), size);
        page += size + "</td></tr>";
    }
    page += "</table></p></body></html>";
}

/*
 * Answers the web requests under "/user". Get and Post split the address into path and parameters,
 * take the session from the connection's private-data slot, open a request scope that forgets the
 * user at the end, ask for a login where one is needed, and pass on to a route's handler or an
 * embedded file. A file that cannot be sent at once stays with the session as an upload agent, and
 * ContinueWriteReliableBuffer sends more of it later. Users are identified through the hub access
 * object; while there is none, nobody is recognised.
 */
#include "UserAreaWebExtension/UserAreaWebExtension.h"

#include <cstdio>
#include <cstring>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WSMemBlockUploadAgent.h"
#include "Connections/WebServerExtContext.h"
#include "Data/TextLogBuffer.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/ContentTypes.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/Sticky.h"
#include "Runtime/URLCoding.h"
#include "Security/RequestTokens.h"
#include "ServerAdminWebExtension/HeadRequestContext.h"
#include "ServerAdminWebExtension/Saveable.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/SiteRequest.h"
#include "UserAreaWebExtension/RecordingsExportHubAccess.h"
#include "UserAreaWebExtension/UserAreaHubAccess.h"
#include "UserAreaWebExtension/UserAreaRoutes.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserDeviceImageStore.h"
#include "UserAreaWebExtension/UserFilesPages.h"

const char CUserAreaWebExtension::URL_PREFIX[] = "/user";

namespace
{
const char FILES_PATH[] = "/Files/";
// Must stay equal to the path in the POST route table: AcceptLargePostContent compares with this
// text, and a difference would refuse the large upload before its handler is reached.
const char DEVICE_IMAGE_FILE_PATH[] = "/set_external_device_image_file";

// Must stay equal to the path in the static table, or the page would go out with its map
// placeholders unfilled.
const char MONITOR_PAGE_PATH[] = "/interactive.html";

const char DEVICE_IMAGE_URL[] = "/user/DeviceImage";
const char SESSION_COOKIE[] = "usid";
// 4096 shifted left by 20 is 4294967296, one more than an unsigned 32-bit number can hold, hence
// the ULL.
const unsigned long long DEFAULT_MAX_EXPORT_SIZE = 4096ULL << 20;

// The identity a request token stands for: the user and the browser's session cookie.
std::string TokenIdentity(const CUserAreaSessionContext* session, IWebServerExtContext* context)
{
    if (!session || session->GetUserName().empty())
        return std::string();
    // A login of this request gave the browser a new cookie: its pages go with that one.
    std::string cookie = session->GetLoginCookie();
    const char* header = context ? context->GetCookies() : nullptr;
    if (cookie.empty() && header && *header)
    {
        CBasicStringsMap cookies;
        cookies.FromCookieHeader(header, static_cast<int>(std::strlen(header)));
        cookies.GetParam(SESSION_COOKIE, cookie);
    }
    // The newline keeps the two parts apart: without it, user "ab" with cookie "c" and user "a"
    // with cookie "bc" would share one identity. With no cookie at all, the second part is empty.
    return "userarea:" + mu::WideStringToNarrow(session->GetUserName()) + "\n" + cookie;
}

// The text as the inside of a JavaScript string in an HTML page: quotes, backslashes, markup
// characters and control characters as \u escapes.
std::string JavaScriptStringText(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
        // control characters; as unsigned it is 195 and is copied unchanged.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&')
        {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", u);
            out += escape;
        }
        else
            out += c;
    }
    return out;
}

void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& value)
{
    // The search goes on behind the inserted value, so a value that contains its own placeholder
    // is not replaced again without end. The placeholder must not be empty: an empty one is found
    // at every position and the loop would never finish.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

bool IsSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

// The user of a request is on the session for the time of that request only: nothing of one
// request answers the next on a kept-alive connection.
class CRequestScope
{
public:
    // Clearing on entry too makes the request start with nobody, whatever was put on the session
    // outside a scope.
    explicit CRequestScope(CUserAreaSessionContext* session) : m_pSession(session)
    {
        if (m_pSession)
            m_pSession->EndRequest();
    }
    ~CRequestScope()
    {
        if (m_pSession)
            m_pSession->EndRequest();
    }
    // A copy would clear the user in its own destructor while the request is still being answered.
    CRequestScope(const CRequestScope&) = delete;
    CRequestScope& operator=(const CRequestScope&) = delete;

private:
    CUserAreaSessionContext* m_pSession;
};
} // namespace

// The image store is made here, not with the hub, because SetUsersFolder and InitFromDataFolder
// use it without a check and may come before a hub is attached.
CUserAreaWebExtension::CUserAreaWebExtension()
    : m_pmpmHub(nullptr), m_puahHub(nullptr), m_prehExportHub(nullptr), m_ullMaxExportSize(DEFAULT_MAX_EXPORT_SIZE),
      m_psSaveable(nullptr), m_phldsDeviceStatus(nullptr),
      m_psmwiSleepPages(nullptr), m_uptlbmExportLogs(new CTextLogBuffersMap()),
      m_upImageStore(new CUserDeviceImageStore(DEVICE_IMAGE_URL, L".png", "image/png"))
{
}

CUserAreaWebExtension::~CUserAreaWebExtension()
{
    // Takes the image store off the hub and gives up the hub's reference while the store still
    // exists; otherwise the hub would be left with a pointer to a deleted object.
    SetProtocolManagement(nullptr);
}

// Swaps the hub in a fixed order: reference the new one, detach from the old one, attach to the
// new one, release the old one. Setting the same hub again therefore leaves its reference count as
// it was, and null only detaches.
void CUserAreaWebExtension::SetProtocolManagement(CMessagingProtocolManagement* hub)
{
    if (hub)
        hub->AddRef();
    CMessagingProtocolManagement* old = m_pmpmHub;
    if (old)
    {
        // Only a pointer to the access object made here is cleared, and it has to be cleared
        // before that object is deleted. A pointer to anything else survives the change of hub,
        // and the attaching part below does not overwrite it.
        if (m_puahHub == m_upHubAccess.get())
            m_puahHub = nullptr;
        if (m_prehExportHub == m_upExportHubAccess.get())
            m_prehExportHub = nullptr;
        m_upExportHubAccess.reset();
        if (m_phldsDeviceStatus == static_cast<IHasLastDeviceStatus*>(old))
            m_phldsDeviceStatus = nullptr;
        old->SetUserDeviceImageService(nullptr);
        m_upHubAccess.reset();
    }
    m_pmpmHub = hub;
    if (hub)
    {
        m_upHubAccess.reset(new CUserAreaHubAccess(hub, hub, hub, hub));
        if (!m_puahHub)
            m_puahHub = m_upHubAccess.get();
        m_upExportHubAccess.reset(new CRecordingsExportHubAccess(hub));
        if (!m_prehExportHub)
            m_prehExportHub = m_upExportHubAccess.get();
        if (!m_phldsDeviceStatus)
            m_phldsDeviceStatus = hub;
        hub->SetUserDeviceImageService(m_upImageStore.get());
    }
    // Last, because this may be the final reference and the detaching above still calls the old
    // hub.
    if (old)
        old->Release();
}

bool CUserAreaWebExtension::ParseRequestObject(const char* url, std::string& path, CURLParamsMap& parameters)
{
    return mu::ParseSiteRequest(url, URL_PREFIX, path, parameters);
}

// The session is made by the connection's first request that needs one and found again by the
// later ones. It belongs to the slot: callers must not delete it, ReleasePrivateData does.
CUserAreaSessionContext* CUserAreaWebExtension::GetSession(IWebServerExtContext* context)
{
    void** slot = context->GetPrivateDataPtr();
    if (!slot)
        return nullptr;
    if (!*slot)
        *slot = new CUserAreaSessionContext();
    return static_cast<CUserAreaSessionContext*>(*slot);
}

// Returns a reference to the session's own string, so the text changes when the request scope
// ends; copy it to keep it longer. An empty result is not remembered as an answer: the next call
// asks the hub again.
const std::wstring& CUserAreaWebExtension::IdentifyUser(CUserAreaSessionContext* session,
                                                        IWebServerExtContext* context)
{
    // Known already: a login of this request, or an earlier look of this request.
    if (!session->GetUserName().empty())
        return session->GetUserName();
    // The cookie or the credentials of this request, as the hub identified them.
    std::wstring user;
    // Clearing on failure keeps out any text the hub may have left in the variable.
    if (!m_puahHub || !m_puahHub->GetConnectionUserName(context->GetContextID(), user))
        user.clear();
    session->SetUserName(user);
    return session->GetUserName();
}

// With an address, a visitor without a login is sent to the login page; with null, as Post calls
// it, the hub is asked to challenge the connection, and 403 is the way out if it can't. False
// means that the reply has been taken care of, so callers return true and write nothing more.
bool CUserAreaWebExtension::AuthenticateUser(CUserAreaSessionContext* session, IWebServerExtContext* context,
                                             const char* url)
{
    if (!IdentifyUser(session, context).empty())
        return true;
    if (url)
    {
        std::string target(url);
        // The address becomes the value of one parameter; a raw '&' in it would begin another one
        // and cut the way back short.
        mu::EncodeURL(target);
        WriteHTMLRedirectCode(context, 0, "/userlogin?redirect=" + target);
        return false;
    }
    // The browser repeats the POST with credentials after the challenge.
    if (!m_puahHub || !m_puahHub->ScheduleUserAuthentication(context->GetContextID()))
        WriteHTMLStatusError(context, 403, "Forbidden", "Not logged in");
    return false;
}

bool CUserAreaWebExtension::Get(IWebServerExtContext* context, const char* url, bool withBody)
{
    std::string path;
    CURLParamsMap parameters;
    if (!context || !ParseRequestObject(url, path, parameters))
        return false;
    // No other site frames the pages of this one.
    context->DenyFraming();
    // For HEAD, the login redirect and the handlers write to this wrapper instead of the
    // connection's own context.
    CHeadRequestContext head(context);
    IWebServerExtContext* writer = withBody ? context : &head;
    // sizeof counts the terminating null, so 8 - 1 = 7 characters are compared, and "/Files"
    // without the last slash goes on to the tables. For "/Files/a.txt" the browser gets the text
    // from index 8 - 2 = 6 on, "/a.txt".
    if (path.compare(0, sizeof(FILES_PATH) - 1, FILES_PATH) == 0)
    {
        CUserAreaSessionContext* session = GetSession(context);
        if (!session)
            return false;
        CRequestScope request(session);
        if (!AuthenticateUser(session, writer, url))
            return true;
        // From the '/' after "/Files" on.
        return Files(this, session, writer, path.substr(sizeof(FILES_PATH) - 2), parameters, withBody);
    }
    if (const SUserAreaGetRequestHandlerEntry* entry = FindUserAreaGetRequestHandler(path))
    {
        CUserAreaSessionContext* session = GetSession(context);
        if (!session)
            return false;
        // Has to live until the handler returns, since its destructor forgets the user that the
        // handler works for.
        CRequestScope request(session);
        if (entry->m_iNeedsLogin && !AuthenticateUser(session, writer, url))
            return true;
        return entry->m_pfnHandler(this, session, writer, path, parameters, withBody);
    }
    if (const SUserAreaStaticResponseEntry* entry = FindUserAreaStaticResponse(path))
    {
        CUserAreaSessionContext* session = GetSession(context);
        if (!session)
            return false;
        CRequestScope request(session);
        if (entry->m_bNeedsLogin && !AuthenticateUser(session, writer, url))
            return true;
        // Gets the connection's own context rather than the writer, because it handles HEAD itself
        // through withBody.
        return SendStaticResponse(session, context, path, entry->m_pData, entry->m_iSize, entry->m_bCacheable != 0,
                                  withBody);
    }
    return false;
}

bool CUserAreaWebExtension::SendStaticResponse(CUserAreaSessionContext* session, IWebServerExtContext* context,
                                               const std::string& path, const unsigned char* data, int size,
                                               bool cacheable, bool withBody)
{
    // A build without the file (its node package was not installed).
    if (!data || size <= 0)
        return WriteHTMLStatusError(context, 404, "Not Found", "File not found");
    // A new answer replaces what is still being sent on the connection.
    session->SetFileUploadAgent(nullptr);
    std::string page;
    // Filling comes before the HEAD branch so that HEAD and GET report the same length, that of
    // the filled page. From here on data points into the local string, which must stay unchanged
    // until SetBlock has taken the bytes.
    if (path == MONITOR_PAGE_PATH)
    {
        page = FillMonitorPage(data, size);
        data = reinterpret_cast<const unsigned char*>(page.data());
        size = static_cast<int>(page.size());
    }
    if (!withBody)
    {
        // HEAD: the header with the file's length, no body.
        std::string type;
        // The last dot counts: "/jquery.cookie.js" gives "js".
        size_t dot = path.rfind('.');
        std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
        mu::FindContentTypeForFileExt(extension.c_str(), int(extension.size()), type);
        return mu::WriteHttpContentHeader(200, "OK", type.c_str(), cacheable, size, context);
    }
    AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>* agent =
        new AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>();
    // This reference keeps the agent usable to the end of the function, even when the session lets
    // go of it below.
    CStickyScope agentScope(agent);
    agent->SetFileName(path);
    agent->SetCacheable(cacheable);
    // The embedded bytes are sent in place; a filled page goes with its agent.
    agent->SetBlock(data, size, !page.empty());
    agent->SetContext(context);
    session->SetFileUploadAgent(agent);
    bool started = agent->Start();
    // The agent holds the connection only while it writes: held between the connection's
    // events it would keep the connection, and so this session, alive after the peer left.
    agent->SetContext(nullptr);
    // What was sent whole, or failed to start, is dropped at once; anything else stays on the
    // session for ContinueWriteReliableBuffer.
    if (!started || agent->IsDone())
        session->SetFileUploadAgent(nullptr);
    return started;
}

void CUserAreaWebExtension::ContinueWriteReliableBuffer(IWebServerExtContext* context)
{
    if (!context)
        return;
    // Reads the slot directly instead of through GetSession: a connection without a session has
    // nothing to continue, so none is made for it.
    void** slot = context->GetPrivateDataPtr();
    if (!slot || !*slot)
        return;
    CUserAreaSessionContext* session = static_cast<CUserAreaSessionContext*>(*slot);
    CStickyScope agentScope;
    IWSUploadAgent* agent = session->GetFileUploadAgent(agentScope);
    if (!agent)
        return;
    // Only the memory block agent gets its context lent for the length of the write; an agent of
    // another type is continued as it is.
    CWSMemBlockUploadAgent* block = dynamic_cast<CWSMemBlockUploadAgent*>(agent);
    if (block)
        block->SetContext(context);
    agent->ContinueWriteReliableBuffer();
    if (block)
        block->SetContext(nullptr);
    if (agent->IsDone())
        session->SetFileUploadAgent(nullptr);
}

bool CUserAreaWebExtension::Post(IWebServerExtContext* context, const char* url, const void* body, int length)
{
    std::string path;
    CURLParamsMap parameters;
    if (!context || !ParseRequestObject(url, path, parameters))
        return false;
    // No other site frames the pages of this one.
    context->DenyFraming();
    // Looked up before authentication, so an unknown path returns false without a login challenge.
    const SUserAreaPostRequestHandlerEntry* entry = FindUserAreaPostRequestHandler(path);
    if (!entry)
        return false;
    CUserAreaSessionContext* session = GetSession(context);
    if (!session)
        return false;
    CRequestScope request(session);
    if (!AuthenticateUser(session, context, nullptr))
        return true;
    return entry->m_pfnHandler(this, session, context, path, parameters, body, length);
}

bool CUserAreaWebExtension::AcceptLargePostContent(IWebServerExtContext* context, const char* url, int length)
{
    std::string path;
    CURLParamsMap parameters;
    if (!context || !ParseRequestObject(url, path, parameters))
        return false;
    // Both limits are included: a length of 0 and one of exactly MAX_DEVICE_IMAGE_FILE_LENGTH
    // pass.
    if (path != DEVICE_IMAGE_FILE_PATH || length < 0 || length > MAX_DEVICE_IMAGE_FILE_LENGTH)
        return false;
    // Only a request whose own credentials name a user sends more than a small form; an
    // earlier request of the connection counts for nothing.
    std::wstring user;
    return m_puahHub && m_puahHub->GetConnectionUserName(context->GetContextID(), user) && !user.empty();
}

void CUserAreaWebExtension::ReleasePrivateData(void* data)
{
    // The pointer must be one that GetSession stored; null does nothing. The destructor closes an
    // answer that is still being sent.
    delete static_cast<CUserAreaSessionContext*>(data);
}

void CUserAreaWebExtension::SetUsersFolder(const std::wstring& folder)
{
    std::wstring stored = folder;
    // Trailing separators go, but one character always stays: "/data/users//" becomes
    // "/data/users", while "/" remains the root.
    while (stored.size() > 1 && IsSeparator(stored.back()))
        stored.pop_back();
    {
        // The lock covers the assignment alone, so GetUsersFolder does not wait while the folder
        // is being created on disk.
        std::lock_guard<std::mutex> lock(m_mUsersFolder);
        m_wsUsersFolder = stored;
    }
    if (!stored.empty())
        mu::CreateDir(stored.c_str());
    m_upImageStore->SetUsersFolder(stored);
}

void CUserAreaWebExtension::InitFromDataFolder(const std::wstring& dataFolder)
{
    m_wsDataFolder = dataFolder;
    m_upImageStore->SetDataFolder(dataFolder);
}

std::string CUserAreaWebExtension::GetRequestToken(const CUserAreaSessionContext* session,
                                                   IWebServerExtContext* context)
{
    std::string identity = TokenIdentity(session, context);
    // With nobody on the session the token is empty, so pages have to identify the user before
    // they ask for one.
    return identity.empty() ? std::string() : CRequestTokens::Make(identity);
}

bool CUserAreaWebExtension::IsRequestTokenValid(const CUserAreaSessionContext* session,
                                                IWebServerExtContext* context, const std::string& token)
{
    return CRequestTokens::Check(token, TokenIdentity(session, context));
}

// The origin is checked first, then the token. False means that the 403 is already written and the
// handler must stop; without a hub the request is refused just the same, only not logged.
bool CUserAreaWebExtension::CheckRequestToken(const CUserAreaSessionContext* session, IWebServerExtContext* context,
                                              const std::string& path, const std::string& token)
{
    if (!mu::IsSameOriginRequest(context))
    {
        if (m_puahHub)
            m_puahHub->LogRefusedRequest(context->GetContextID(), L"User area request from another site refused",
                                         URL_PREFIX + path);
        WriteHTMLStatusError(context, 403, "Forbidden", "Request from another site refused");
        return false;
    }
    if (IsRequestTokenValid(session, context, token))
        return true;
    if (m_puahHub)
        m_puahHub->LogRefusedRequest(context->GetContextID(), L"User area request without a valid token",
                                     URL_PREFIX + path);
    WriteHTMLStatusError(context, 403, "Forbidden", "Missing or invalid request token");
    return false;
}

std::wstring CUserAreaWebExtension::GetUsersFolder()
{
    std::lock_guard<std::mutex> lock(m_mUsersFolder);
    // Returned by value: the copy is made under the lock, so a later SetUsersFolder cannot change
    // it in the caller's hands.
    return m_wsUsersFolder;
}

std::wstring CUserAreaWebExtension::GetUserFolder(const std::wstring& user)
{
    std::wstring folder = GetUsersFolder();
    // Stored folders have lost their trailing separator, except a bare root: "/data/users" needs
    // one before the name, "/" does not.
    if (folder.empty() || !IsSeparator(folder.back()))
        mu::AddFolderSeparator(folder);
    return folder + user;
}

void CUserAreaWebExtension::SetMonitorPageMap(const std::wstring& library, const std::wstring& tiles,
                                              const std::wstring& cycleTiles)
{
    // One lock over all three values, here and in FillMonitorPage, so no page mixes an old library
    // with new tiles.
    std::lock_guard<std::mutex> lock(m_mMonitorPageMap);
    mu::ConvertString(library.c_str(), static_cast<int>(library.size()), m_sMapLibrary);
    mu::ConvertString(tiles.c_str(), static_cast<int>(tiles.size()), m_sMapTiles);
    mu::ConvertString(cycleTiles.c_str(), static_cast<int>(cycleTiles.size()), m_sMapCycleTiles);
}

std::string CUserAreaWebExtension::FillMonitorPage(const unsigned char* data, int size)
{
    // Works on a copy, since the embedded bytes are constant and serve every later request too.
    std::string page(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    std::lock_guard<std::mutex> lock(m_mMonitorPageMap);
    ReplaceAll(page, "@MAP_LIBRARY@", JavaScriptStringText(m_sMapLibrary));
    ReplaceAll(page, "@MAP_TILES@", JavaScriptStringText(m_sMapTiles));
    ReplaceAll(page, "@MAP_CYCLE_TILES@", JavaScriptStringText(m_sMapCycleTiles));
    return page;
}

bool CUserAreaWebExtension::SaveSettings()
{
    // False also when no saveable object is set, which callers can't tell from a failed save.
    return m_psSaveable && m_psSaveable->Save();
}

CMediaRecorderConfiguration* CUserAreaWebExtension::GetMediaRecorderConfigPtr()
{
    // Null without a hub, so callers have to check. The pointer comes from the hub and is not for
    // the caller to delete.
    return m_pmpmHub ? m_pmpmHub->GetLocalRecorderConfigPtr() : nullptr;
}

// Feeds peer requests to the administration site: the input is lines, the first the method
// ("GET", "HEAD" or "POST"), then the request target, the Cookie header, the Origin header,
// and the rest the POST body. In the Cookie header "@SID@" stands for a live session's cookie,
// and in the target and the body "@TOKEN@" for that session's request token, so that inputs
// reach the pages behind the login. A second session lives beside it whose cookie the input
// never gets. The site is made anew for every input. Checks: a request outside the site or for
// a path of no route (neither a page nor the stored files) is not answered; every answer is one
// HTTP reply; no page carries a script element but the site's own, nor the other session's
// cookie, nor the input's own session cookie outside a Set-Cookie line unless the input brought
// it outside its Cookie header; a protected page or the stored files without a session is only
// a redirect to the login form (a HEAD answer without any body).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "Connections/URLParamsMap.h"
#include "FuzzCheck.h"
#include "FuzzEcho.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/ServerAdminRoutes.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

using fuzzsupport::Brought;
using fuzzsupport::Check;

namespace
{

std::string NextLine(const std::string& text, size_t& at)
{
    if (at >= text.size())
        return std::string();
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
        end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    return line;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The administrator's stored files: a root or a path under it.
bool StoredFilesPath(const std::string& path)
{
    for (const std::string root : {"/Recordings", "/Downloads"})
        if (path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/'))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    const std::string method = NextLine(input, at);
    std::string target = NextLine(input, at);
    std::string cookies = NextLine(input, at);
    const std::string origin = NextLine(input, at);
    std::string body = at < input.size() ? input.substr(at) : std::string();

    CServerAdminWebExtension* admin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
    admin->AddRef();
    std::string sid;
    admin->GetSessionCookies()->CreateCookie(sid);
    std::string otherSid;
    admin->GetSessionCookies()->CreateCookie(otherSid);
    CServerAdminSessionContext session;
    session.SetCookie(sid);
    const std::string token = CServerAdminWebExtension::GetRequestToken(&session);
    ReplaceAll(cookies, "@SID@", sid);
    ReplaceAll(target, "@TOKEN@", token);
    ReplaceAll(body, "@TOKEN@", token);
    // The server holds the target and the headers up to their first NUL.
    target = target.c_str();

    CAdminContextDouble context;
    context.m_sCookies = cookies.c_str();
    context.m_sOrigin = origin.c_str();
    bool handled = false;
    if (method == "POST")
        handled = admin->Post(&context, target.c_str(), body.data(), static_cast<int>(body.size()));
    else
        handled = admin->Get(&context, target.c_str(), method != "HEAD");
    const std::string reply = context.Take();

    std::string path;
    CURLParamsMap parameters;
    bool claimed = CServerAdminWebExtension::ParseRequestObject(target.c_str(), path, parameters);
    // The stored files ("/Recordings", "/Downloads" and below) are read, never posted to.
    bool storedFiles = method != "POST" && StoredFilesPath(path);
    bool routed = claimed && (method == "POST" ? FindPostRequestHandler(path) != nullptr
                                               : FindGetRequestHandler(path) != nullptr || storedFiles);
    if (!routed)
        Check(!handled && reply.empty());
    if (!reply.empty())
    {
        Check(reply.compare(0, 9, "HTTP/1.1 ") == 0);
        Check(Contains(reply, "\r\n\r\n"));
        Check(fuzzsupport::OnlyOwnScripts(reply));
        // The input knows no other session's cookie (unless the fuzzer's comparisons taught it).
        const std::string all(reinterpret_cast<const char*>(data), size);
        Check(!Contains(reply, otherSid) || Brought(otherSid, {&all}));
        std::string shown = reply;
        for (size_t at = shown.find("Set-Cookie: sid="); at != std::string::npos; at = shown.find("Set-Cookie: sid="))
            shown.erase(at, std::min(shown.find("\r\n", at), shown.size()) - at);
        Check(!Contains(shown, sid) || Brought(sid, {&target, &body, &origin, &all}));
    }
    if (routed && !Contains(cookies, sid) && method != "POST")
    {
        const SGetRequestHandlerEntry* entry = storedFiles ? nullptr : FindGetRequestHandler(path);
        const bool needsLogin = storedFiles || entry->m_bNeedsLogin;
        // A HEAD answer carries no body, so no page either.
        if (needsLogin && method != "HEAD")
            Check(Contains(reply, "url=login_page?redirect="));
        else if (needsLogin)
            Check(reply.size() == reply.find("\r\n\r\n") + 4);
    }
    admin->ReleasePrivateData(context.m_pPrivateData);
    admin->ReleaseResources();
    admin->Release();
    return 0;
}

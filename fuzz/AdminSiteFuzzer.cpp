// Feeds peer requests to the administration site: the input is lines, the first the method
// ("GET", "HEAD" or "POST"), then the request target, the Cookie header, the Origin header,
// and the rest the POST body. In the Cookie header "@SID@" stands for a live session's cookie,
// and in the target and the body "@TOKEN@" for that session's request token, so that inputs
// reach the pages behind the login. Checks: a request outside the site or for a path of no
// route is not answered; every answer is one HTTP reply; no page carries a script element or
// the session cookie; a protected page without a session is only a redirect to the login form.
#include <cstdint>
#include <cstring>
#include <string>

#include "Connections/URLParamsMap.h"
#include "FuzzCheck.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/ServerAdminRoutes.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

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
    bool routed = claimed && (method == "POST" ? FindPostRequestHandler(path) != nullptr
                                               : FindGetRequestHandler(path) != nullptr);
    if (!routed)
        Check(!handled && reply.empty());
    if (!reply.empty())
    {
        Check(reply.compare(0, 9, "HTTP/1.1 ") == 0);
        Check(Contains(reply, "\r\n\r\n"));
        Check(!Contains(reply, "<script"));
        Check(!Contains(reply, sid) || Contains(reply, "Set-Cookie: sid="));
    }
    if (routed && !Contains(cookies, sid) && method != "POST")
    {
        const SGetRequestHandlerEntry* entry = FindGetRequestHandler(path);
        if (entry->m_bNeedsLogin)
            Check(Contains(reply, "url=login_page?redirect="));
    }
    admin->ReleasePrivateData(context.m_pPrivateData);
    admin->ReleaseResources();
    admin->Release();
    return 0;
}

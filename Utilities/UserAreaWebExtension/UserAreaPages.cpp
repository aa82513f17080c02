// The user web area's start, menu and logout pages, the sleep pages it forwards, and the
// answer of the pages it does not offer.

#include "UserAreaWebExtension/UserAreaPages.h"

#include <cstring>

#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Runtime/BasicStringsMap.h"
#include "Runtime/SecretText.h"
#include "Runtime/URLCoding.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/SiteRequest.h"
#include "UserAreaWebExtension/SessionCookieReplyContext.h"
#include "UserAreaWebExtension/SleepManagementWebInterface.h"
#include "UserAreaWebExtension/UserAreaHub.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"

// The path is absolute because a browser at "/user" would resolve "interactive.html" to
// "/interactive.html", outside the area.
bool GetRootRequestHandler(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context,
                           const std::string&, const CURLParamsMap&, bool)
{
    return WriteHTMLRedirectCode(context, 0, "/user/interactive.html");
}

// The body is ignored; a post to the root ends on the same page as a plain request.
bool PostRootRequestHandler(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context,
                            const std::string&, const CURLParamsMap&, const void*, int)
{
    return WriteHTMLRedirectCode(context, 0, "/user/interactive.html");
}

// A relative path is enough here: from "/user/main_menu" it leads to "/user/interactive.html".
bool MainMenuHandler(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context,
                     const std::string&, const CURLParamsMap&, bool)
{
    return WriteHTMLRedirectCode(context, 0, "interactive.html");
}

namespace
{
// Has to equal the name under which the hub's login gives its cookie, or logout finds no session
// to end.
const char SESSION_COOKIE[] = "usid";
} // namespace

bool LogoutPage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                const std::string&, const CURLParamsMap& parameters, bool)
{
    // Drops the user from this request first, whether or not a cookie is found below.
    session->Reset();
    // The request's session cookie ends here, also for a client that does not follow the
    // redirect to the hub's logout.
    std::string cookie;
    const char* header = context->GetCookies();
    // The header may be null or empty; the cookie then stays empty and the logout goes on without
    // ending a session here.
    if (header && *header)
    {
        CBasicStringsMap cookies;
        cookies.FromCookieHeader(header, static_cast<int>(std::strlen(header)));
        cookies.GetParam(SESSION_COOKIE, cookie);
    }
    IUserAreaHub* hub = extension ? extension->GetUserAreaHub() : nullptr;
    // Ending the session in the hub makes the cookie worthless even where a copy of it remains.
    if (hub && !cookie.empty())
        hub->ExpireSessionCookie(cookie);
    mu::WipeText(cookie);
    // The return path starts with the area's own prefix whatever the parameter holds: a redirect
    // of "/main_menu" gives "/user/main_menu", a missing one gives "/user".
    std::string back = "/user";
    std::string redirect;
    if (parameters.GetParam("redirect", redirect))
        back += redirect;
    // Encoded, so that the return path stays one query value of the hub's logout.
    mu::EncodeURL(back);
    // An empty string stands where a login passes its new cookie, so this answer hands out no
    // session.
    CSessionCookieReplyContext reply(context, std::string());
    // The rest of the logout is left to the hub's own page, which receives the return path.
    return WriteHTMLRedirectCode(&reply, 0, "/userlogout?redirect=" + back);
}

namespace
{
// The administration extension serves the sleep pages; without it they do not exist.
ISleepManagementWebInterface* SleepPages(CUserAreaWebExtension* extension)
{
    // A missing extension and a missing interface both give null, so the handlers need a single
    // test.
    return extension ? extension->GetSleepManagementWebInterface() : nullptr;
}

// A sleep form posted back: from the area's own pages and with the session's token
// (CheckRequestToken answers and logs a refusal).
bool IsSleepFormAccepted(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                         IWebServerExtContext* context, const std::string& path, const void* body, int length)
{
    // The form is read here only for its token; the sleep pages get the raw body and read it
    // themselves.
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    std::string token;
    // A form without the field leaves the token empty, and CheckRequestToken has to judge that
    // like any other value.
    form.GetParam("token", token);
    return extension->CheckRequestToken(session, context, path, token);
}
} // namespace

bool SleepManagementDevices(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                            IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                            bool withBody)
{
    ISleepManagementWebInterface* pages = SleepPages(extension);
    if (!pages)
        return PageNotAvailable(extension, session, context, path, parameters, withBody);
    // The sleep pages are given the user's name and not the session, so what they do is tied to
    // the user of this request.
    return pages->SleepManagementDevices(session->GetUserName(), context, parameters, withBody);
}

bool EditDeviceSleep(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                     IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                     bool withBody)
{
    ISleepManagementWebInterface* pages = SleepPages(extension);
    if (!pages)
        return PageNotAvailable(extension, session, context, path, parameters, withBody);
    // The token goes along so that the form can carry it back; the post is accepted only with it,
    // in IsSleepFormAccepted.
    return pages->EditDeviceSleep(session->GetUserName(), CUserAreaWebExtension::GetRequestToken(session, context),
                                  context, parameters, withBody);
}

// This overload shows the form and takes a flag last; the one that acts on the posted form takes a
// body and its length.
bool CancelDeviceSleep(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       bool withBody)
{
    ISleepManagementWebInterface* pages = SleepPages(extension);
    if (!pages)
        return PageNotAvailable(extension, session, context, path, parameters, withBody);
    return pages->CancelDeviceSleep(session->GetUserName(), CUserAreaWebExtension::GetRequestToken(session, context),
                                    context, parameters, withBody);
}

bool CancelDeviceSleep(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       const void* body, int length)
{
    ISleepManagementWebInterface* pages = SleepPages(extension);
    // Tested before the token, so without the sleep pages a post is answered as not found whatever
    // token it carries.
    if (!pages)
        return PostPageNotAvailable(extension, session, context, path, parameters, body, length);
    // The refusal has been written by the token check, so the handler ends without a second answer
    // and before anything is changed.
    if (!IsSleepFormAccepted(extension, session, context, path, body, length))
        return true;
    // The token does not go along here: it has done its work once the form is accepted.
    return pages->CancelDeviceSleep(session->GetUserName(), context, body, length);
}

bool SetDeviceSleepAction(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                          IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                          const void* body, int length)
{
    ISleepManagementWebInterface* pages = SleepPages(extension);
    if (!pages)
        return PostPageNotAvailable(extension, session, context, path, parameters, body, length);
    // This must stay ahead of the call below, which receives only the name and the body and so
    // cannot check the token against the session.
    if (!IsSleepFormAccepted(extension, session, context, path, body, length))
        return true;
    return pages->SetDeviceSleepAction(session->GetUserName(), context, body, length);
}

// Has the parameters of a page handler, so a handler can pass its own on unchanged. It touches
// only the context, which lets it answer when the extension is null.
bool PageNotAvailable(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context,
                      const std::string&, const CURLParamsMap&, bool)
{
    return WriteHTMLStatusError(context, 404, "Not Found", "Page not found");
}

// The same answer for posted forms; the body is left unread.
bool PostPageNotAvailable(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context,
                          const std::string&, const CURLParamsMap&, const void*, int)
{
    return WriteHTMLStatusError(context, 404, "Not Found", "Page not found");
}

/*
 * Answers a login attempt from the scheduler instead of from the request itself: TimeArrived runs
 * Check, which writes the reply, and then Abort, which ends the object. Check goes in a fixed
 * order: a pause of the address, the password, the session cookie. The outcome is recorded on the
 * extension under the address, so a later attempt can meet the pause that a failure started.
 */
#include "ServerAdminWebExtension/LoginDelayTask.h"

#include <cstdio>

#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"

namespace
{

// Goes into the success reply, whose header carries the session cookie, so that caches do not keep
// it. Both lines end in a line break because the text is set between other header lines.
const char NO_CACHE[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

// The page goes on to the target after the given seconds; a note, when there is one, follows
// the heading.
std::string ResultPage(const char* title, const std::string& heading, const std::string& target, int seconds = 1,
                       const std::string& note = std::string())
{
    return std::string("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
           title + "</title><style>h1, p { text-align: center; }</style><meta http-equiv='refresh' content='" +
           std::to_string(seconds) + ";url=" + mu::HTMLText(target) + "'/></head><body><h1>" + heading + "</h1>" +
           (note.empty() ? std::string() : "<p>" + note + "</p>") + "</body></html>";
}

} // namespace

SLoginDelayTask::SLoginDelayTask(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                                 const std::string& password, const std::string& redirect,
                                 const std::string& address, bool secure)
    : m_psaweExtension(extension), m_pContext(context), m_sPassword(password), m_sRedirect(redirect),
      m_sAddress(address), m_bSecure(secure)
{
    // The request that scheduled the task may be over before the time arrives, so both objects are
    // held until Abort.
    m_psaweExtension->AddRef();
    m_pContext->AddRef();
}

SLoginDelayTask::~SLoginDelayTask()
{
    for (char& c : m_sPassword)
        c = '\0';
}

void SLoginDelayTask::TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule)
{
    reschedule = false;
    Check();
    // Deletes the object, so nothing may touch a member after this call.
    Abort(scheduler, context, id);
}

void SLoginDelayTask::Abort(IScheduler*, void*, int)
{
    m_pContext->Release();
    m_psaweExtension->Release();
    delete this;
}

void SLoginDelayTask::Check()
{
    CServerAdminWebExtension* extension = m_psaweExtension;
    // While the address is paused the password is not checked, and the page says so.
    std::string text;
    int pause = extension->GetLoginPause(m_sAddress, text);
    if (pause > 0)
    {
        extension->LogLoginPause(m_sAddress, text);
        WriteLoginPausePage(m_pContext, text, pause, m_sRedirect);
        return;
    }
    bool right = extension->CheckAdminPassword(m_sPassword);
    std::string cookie;
    // A right password without a cookie takes the failure branch, since there would be no session
    // to go on with.
    if (right && !extension->GetSessionCookies()->CreateCookie(cookie))
        right = false;
    if (!right)
    {
        extension->RecordLoginFailure(m_sAddress);
        // A failure that starts a pause tells it at once.
        pause = extension->GetLoginPause(m_sAddress, text);
        std::string page = ResultPage("Login Failure", "Incorrect Administrator Password!", m_sRedirect,
                                      pause > 0 ? pause : 1, text);
        WriteHTMLPage(m_pContext, 200, "OK", page);
        return;
    }
    extension->RecordLoginSuccess(m_sAddress);
    // A default password overrides the requested target.
    std::string target = extension->IsAdminPasswordDefault() ? std::string("change_password_page") : m_sRedirect;
    std::string page = ResultPage("Login Successful", "Login Successful", target);
    // The header is put together by hand because it has to carry Set-Cookie.
    std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\n" + NO_CACHE + "Set-Cookie: sid=" + cookie +
                         "; Path=" + CServerAdminWebExtension::URL_PREFIX + "; HttpOnly; SameSite=Strict" +
                         (m_bSecure ? "; Secure" : "") + "\r\n\r\n";
    if (m_pContext->Write(header.data(), static_cast<int>(header.size())))
        m_pContext->Write(page.data(), static_cast<int>(page.size()));
}

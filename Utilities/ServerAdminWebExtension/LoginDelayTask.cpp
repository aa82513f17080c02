#include "ServerAdminWebExtension/LoginDelayTask.h"

#include <cstdio>

#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"

namespace
{

const char NO_CACHE[] = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

std::string ResultPage(const char* title, const char* heading, const std::string& target)
{
    return std::string("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
           title + "</title><style>h1 { text-align: center; }</style><meta http-equiv='refresh' content='1;url=" +
           mu::HTMLText(target) + "'/></head><body><h1>" + heading + "</h1></body></html>";
}

} // namespace

SLoginDelayTask::SLoginDelayTask(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                                 const std::string& password, const std::string& redirect,
                                 const std::string& address, bool secure)
    : m_psaweExtension(extension), m_pContext(context), m_sPassword(password), m_sRedirect(redirect),
      m_sAddress(address), m_bSecure(secure)
{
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
    bool blocked = extension->IsLoginBlocked(m_sAddress);
    bool right = !blocked && extension->CheckAdminPassword(m_sPassword);
    std::string cookie;
    if (right && !extension->GetSessionCookies()->CreateCookie(cookie))
        right = false;
    if (!right)
    {
        if (!blocked)
            extension->RecordLoginFailure(m_sAddress);
        std::string page = ResultPage("Login Failure", "Incorrect Administrator Password!", m_sRedirect);
        WriteHTMLPage(m_pContext, 200, "OK", page);
        return;
    }
    extension->RecordLoginSuccess(m_sAddress);
    std::string target = extension->IsAdminPasswordDefault() ? std::string("change_password_page") : m_sRedirect;
    std::string page = ResultPage("Login Successful", "Login Successful", target);
    std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\n" + NO_CACHE + "Set-Cookie: sid=" + cookie +
                         "; Path=" + CServerAdminWebExtension::URL_PREFIX + "; HttpOnly; SameSite=Strict" +
                         (m_bSecure ? "; Secure" : "") + "\r\n\r\n";
    if (m_pContext->Write(header.data(), static_cast<int>(header.size())))
        m_pContext->Write(page.data(), static_cast<int>(page.size()));
}

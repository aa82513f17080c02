// The login, logout and password pages of the administration site.

#include <cstring>
#include <string>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SecretText.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/LoginDelayTask.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"

namespace
{

// The head is left open here; each page adds its own title and closes it.
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";

// The hidden field of the session's request token.
std::string TokenField(const CServerAdminSessionContext* session)
{
    // Escaped because the token lands inside a quoted attribute.
    return "<input type='hidden' name='token' value='" +
           mu::HTMLText(CServerAdminWebExtension::GetRequestToken(session)) + "'/>";
}

} // namespace

// Shows the login form. The redirect parameter is optional, so the result of GetParam is ignored.
// Its value is only carried along in a hidden field here; PostLoginHandler passes it through
// MakeLoginRedirectTarget when the form comes back.
bool LoginPage(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext* context,
               const std::string&, const CURLParamsMap& parameters, bool)
{
    std::string redirect;
    parameters.GetParam("redirect", redirect);
    return WriteEnterAdminPage(context, redirect);
}

// Reads the password from the posted body, not from the URL's parameters, and leaves the checking
// to an SLoginDelayTask. On the normal path the function returns before any reply is written, so
// true means that the task has taken over, not that the login succeeded.
bool PostLoginHandler(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                      IWebServerExtContext* context, const std::string&, const CURLParamsMap&, const void* body,
                      int length)
{
    CURLParamsMap form;
    // Without a body the form stays empty, and the request ends in the missing password error
    // below.
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    std::string password;
    if (!form.GetParam("password", password))
        return WriteHTMLTextError(context, "Missing password");
    // PostPasswordChange trims new passwords in the same way; the two must agree, or a password
    // typed with a space at its end would be stored in one form and checked in another.
    mu::TrimSideWhiteSpaces(password);
    std::string redirect;
    form.GetParam("redirect", redirect);
    // The task gets the address, the secure flag and the redirect target now, because it runs
    // after this function has returned.
    SLoginDelayTask* task = new SLoginDelayTask(extension, context, password, MakeLoginRedirectTarget(redirect),
                                                extension->GetRemoteAddress(context), context->IsSecureConnection());
    // The task has to keep its own copy of the password, since this one is wiped before the task
    // runs.
    mu::WipeText(password);
    IScheduler* scheduler = extension->GetLoginScheduler();
    // With no scheduler, or when scheduling fails, the task is run by hand on this thread and
    // without the delay, so the request is still dealt with. After a successful Schedule the
    // pointer is not touched again here.
    if (!scheduler || !scheduler->Schedule(SLoginDelayTask::LOGIN_DELAY, "server admin login", task, nullptr, nullptr,
                                           nullptr, 0))
    {
        task->Check();
        task->Abort(nullptr, nullptr, 0);
    }
    // The reply comes from the task.
    return true;
}

bool Logout(CServerAdminWebExtension* extension, CServerAdminSessionContext* session, IWebServerExtContext* context,
            const std::string&, const CURLParamsMap&, bool)
{
    // A session without a cookie has nothing to expire, but it still gets the logout page.
    if (!session->GetCookie().empty())
        extension->GetSessionCookies()->ExpireCookie(session->GetCookie());
    session->BeginRequest();
    std::string page = std::string(HTML_HEAD) +
                       "<title>Logout Successful</title><meta http-equiv='refresh' content='1;url=main_menu'/>"
                       "</head><body><h1>Logout Successful</h1></body></html>";
    // The header is put together by hand because WriteHTMLPage has no way to add a Set-Cookie
    // line. Content-Length is taken from the finished page, so the page must not change after
    // this. Max-Age=0 makes the browser drop the sid cookie, which works only if Path is the one
    // the cookie was set with.
    std::string header = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ") +
                         std::to_string(page.size()) +
                         "\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n"
                         "Set-Cookie: sid=; Path=" +
                         CServerAdminWebExtension::URL_PREFIX + "; Max-Age=0; HttpOnly; SameSite=Strict" +
                         (context->IsSecureConnection() ? "; Secure" : "") + "\r\n\r\n";
    // If the header cannot be written, the body is not attempted.
    if (!context->Write(header.data(), static_cast<int>(header.size())))
        return false;
    return context->Write(page.data(), static_cast<int>(page.size()));
}

bool ChangePasswordInput(CServerAdminWebExtension*, CServerAdminSessionContext* session,
                         IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    // The action and the names oldpass, newpass1 and newpass2 are what PostPasswordChange reads;
    // change them together.
    std::string html = std::string(HTML_HEAD) +
                       "<title>Change Administrator Password</title></head><body>"
                       "<h1>Change Administrator Password</h1>"
                       "<form name='input' action='password_change' method='post'>" +
                       TokenField(session) +
                       "<table><tr><td>Old password:</td><td><input type='password' name='oldpass' "
                       "autocomplete='current-password'/></td></tr>"
                       "<tr><td>New password:</td><td><input type='password' name='newpass1' "
                       "autocomplete='new-password'/></td></tr>"
                       "<tr><td>Retype new password:</td><td><input type='password' name='newpass2' "
                       "autocomplete='new-password'/></td></tr></table>"
                       "<input type='submit' value='Set'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// Works in three stages: checks on the form alone, then the login pause and the old password, then
// storing the new one. Errors of the first stage leave the session alive and record no login
// failure.
bool PostPasswordChange(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                        IWebServerExtContext* context, const std::string&, const CURLParamsMap&, const void* body,
                        int length)
{
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    std::string oldPassword;
    std::string newPassword;
    std::string retyped;
    if (!form.GetParam("oldpass", oldPassword))
        return WriteHTMLTextError(context, "Missing old password");
    if (!form.GetParam("newpass1", newPassword) || !form.GetParam("newpass2", retyped))
    {
        mu::WipeText(oldPassword);
        return WriteHTMLTextError(context, "Missing new password");
    }
    // Trimmed before the checks, so "abc " and "abc" count as the same password, and one made up
    // only of spaces becomes empty and is refused.
    mu::TrimSideWhiteSpaces(oldPassword);
    mu::TrimSideWhiteSpaces(newPassword);
    mu::TrimSideWhiteSpaces(retyped);
    // The first rule that fails gives the message. The old password has not been looked at yet, so
    // these refusals reveal nothing about it.
    const char* refusal = nullptr;
    if (newPassword != retyped)
        refusal = "New passwords do not match";
    else if (newPassword.empty())
        refusal = "New password may not be empty";
    else if (!mu::IsWholeUTF8Text(newPassword))
        refusal = "New password may hold only UTF-8 text";
    else if (newPassword == CServerAdminSettings::DEFAULT_ADMIN_PASSWORD)
        refusal = "New password may not be the default password";
    if (refusal)
    {
        mu::WipeText(oldPassword);
        mu::WipeText(newPassword);
        mu::WipeText(retyped);
        return WriteHTMLTextError(context, refusal);
    }
    std::string address = extension->GetRemoteAddress(context);
    std::string pauseText;
    int pause = extension->GetLoginPause(address, pauseText);
    // The order of the operands matters: with a pause in force the password check is not even
    // called.
    bool right = pause == 0 && extension->CheckAdminPassword(oldPassword);
    mu::WipeText(oldPassword);
    mu::WipeText(retyped);
    // Has to come before the test of right, which is also false during a pause; otherwise a paused
    // attempt would be recorded as another login failure.
    if (pause > 0)
    {
        // The old password is not checked while the address is paused.
        mu::WipeText(newPassword);
        extension->LogLoginPause(address, pauseText);
        extension->GetSessionCookies()->ExpireCookie(session->GetCookie());
        session->BeginRequest();
        return WriteLoginPausePage(context, pauseText, pause, "change_password_page");
    }
    if (!right)
    {
        mu::WipeText(newPassword);
        extension->RecordLoginFailure(address);
        // A wrong old password ends the session.
        extension->GetSessionCookies()->ExpireCookie(session->GetCookie());
        session->BeginRequest();
        return WriteHTMLTextError(context, "Incorrect old password");
    }
    extension->RecordLoginSuccess(address);
    // The new password is needed up to this call, which is why it is wiped later than the other
    // two.
    bool saved = extension->SetAdminPassword(newPassword);
    mu::WipeText(newPassword);
    // Whoever held the old password holds no session any more; this one goes on.
    extension->GetSessionCookies()->ExpireOtherCookies(session->GetCookie());
    // A failed save is reported only after the other sessions have been ended, because the
    // password counts as changed even then.
    if (!saved)
        return WriteHTMLTextError(context, "Password changed but settings could not be saved");
    std::string html = std::string(HTML_HEAD) +
                       "<title>Password Changed</title><meta http-equiv='refresh' content='1;url=main_menu'/>"
                       "</head><body><h1>Password Changed</h1><a href='main_menu'>Main Menu</a></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// The user web area's login, login-by-query and password pages.

#include "UserAreaWebExtension/UserAreaLoginPages.h"

#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/SecretText.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "UserAreaWebExtension/SessionCookieReplyContext.h"
#include "UserAreaWebExtension/UserAreaHub.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"

namespace
{

const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
// Relative, so the browser resolves it beside the login page it came from.
const char DEFAULT_TARGET[] = "main_menu";

// A missing or empty body gives an empty form, so the callers answer it like any form that lacks
// its fields.
CURLParamsMap Form(const void* body, int length)
{
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    return form;
}

// Bytes that do not decode are not reported. A caller to whom that matters has to test the bytes
// first, as PostPasswordChange does for the new password.
std::wstring Wide(const std::string& utf8)
{
    std::wstring wide;
    mu::ConvertString(utf8.data(), static_cast<int>(utf8.size()), wide);
    return wide;
}

// The name and password against the user password table, behind the hub's failure limiter.
bool CheckUser(CUserAreaWebExtension* extension, IWebServerExtContext* context, const std::wstring& user,
               const std::string& password)
{
    // Without a hub or a name the answer is no, and the limiter counts nothing.
    IUserAreaHub* hub = extension->GetUserAreaHub();
    return hub && !user.empty() && hub->CheckUserPassword(context->GetContextID(), user, password);
}

// One login with the fields of a form or a query: the error text, or empty when the session's
// user is now the name; paused: the seconds of the pause that refused it (0: none did).
std::string LogIn(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                  const CURLParamsMap& fields, int& paused)
{
    // Set before the early returns, so a missing field leads WriteLoginRefusal to the plain error
    // page and not to the pause page.
    paused = 0;
    std::string name;
    std::string password;
    if (!fields.GetParam("username", name))
        return "Missing username";
    if (!fields.GetParam("password", password))
        return "Missing password";
    std::wstring user = Wide(name);
    std::string refusal;
    bool accepted = CheckUserLogin(extension->GetUserAreaHub(), context, user, password, refusal, paused);
    // Done before the result is looked at, so the accepted and the refused path both drop this
    // copy.
    mu::WipeText(password);
    if (!accepted)
    {
        // Takes away any user the session had before, so the rest of this request is not answered
        // in that name.
        session->Reset();
        return refusal;
    }
    return StartUserSession(extension, session, user);
}

std::string Target(const CURLParamsMap& fields)
{
    // Stays empty when the field is missing, which MakeUserLoginTarget turns into the default.
    std::string requested;
    fields.GetParam("redirect", requested);
    return MakeUserLoginTarget(requested);
}

// The login form again, with the login's target.
std::string LoginPageOf(const CURLParamsMap& fields)
{
    // The target is encoded because it becomes one query value: of "files?a=1&b=2" the part after
    // "&" would otherwise be read as a parameter of login_page.
    return "login_page?redirect=" + mu::URLComponent(Target(fields));
}

} // namespace

std::string StartUserSession(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                             const std::wstring& user)
{
    IUserAreaHub* hub = extension->GetUserAreaHub();
    std::string cookie;
    if (!hub || !hub->CreateSessionCookie(user, cookie))
    {
        // Without a cookie the login would hold for this request alone, so it is undone and
        // reported as failed.
        session->Reset();
        return "No session could be started.";
    }
    // The user answers this request; later ones are the cookie's.
    session->SetUserName(user);
    // Kept in the session because the reply is written later, by the caller, which reads it back
    // with GetLoginCookie. The local copy can then be wiped.
    session->SetLoginCookie(cookie);
    mu::WipeText(cookie);
    return std::string();
}

bool CheckUserLogin(IUserAreaHub* hub, IWebServerExtContext* context, const std::wstring& user,
                    const std::string& password, std::string& refusal, int& paused)
{
    paused = 0;
    refusal.clear();
    if (!hub || user.empty())
    {
        refusal = "Incorrect user and/or password.";
        return false;
    }
    // Asked before the check, because CheckUserPassword returns the same false for a pause and for
    // a wrong password. A pause found now refused the attempt; one found only afterwards was
    // started by it. On acceptance the caller should ignore paused and refusal.
    paused = hub->GetLoginPause(context->GetContextID(), user, refusal);
    if (hub->CheckUserPassword(context->GetContextID(), user, password))
        return true;
    // The refusal already holds the pause's text, filled by the lookup above.
    if (paused > 0)
        return false;
    // A failure that starts a pause tells it at once.
    std::string pause;
    refusal = "Incorrect user and/or password.";
    // Asked a second time into another string. If the first lookup gave 0 and this failure starts
    // a pause of 30 seconds, the page shows the wrong-password sentence followed by the pause's
    // text, while paused stays 0 and so selects the plain error page.
    if (hub->GetLoginPause(context->GetContextID(), user, pause) > 0)
        refusal += " " + pause;
    return false;
}

bool WriteLoginRefusal(IWebServerExtContext* context, const std::string& refusal, int paused, const std::string& url)
{
    // Only the pause page uses the URL; a wrong password gets the error page without a return.
    if (paused > 0)
        return WriteLoginPausePage(context, refusal, paused, url);
    return WriteHTMLTextError(context, refusal.c_str());
}

std::string MakeUserLoginTarget(const std::string& requested)
{
    if (requested.empty())
        return DEFAULT_TARGET;
    for (char c : requested)
    {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the
        // 0x20 test; as unsigned it passes.
        unsigned char u = static_cast<unsigned char>(c);
        // Browsers read a backslash in a web address as a slash and drop tabs and line breaks, so
        // such characters could build a "//" that the test below does not see.
        if (u <= 0x20 || u == 0x7F || c == '\\')
            return DEFAULT_TARGET;
    }
    // Another host ("//host/...") or a scheme ("https:", "javascript:") before the path.
    if (requested.compare(0, 2, "//") == 0)
        return DEFAULT_TARGET;
    // Only a colon ahead of the first "/", "?" or "#" can end a scheme. In "javascript:x" the
    // colon is at 10 and no such character follows, so the search gives npos, the largest value,
    // and the target is refused. In "page?t=10:30" the "?" at 4 comes before the colon at 9, and
    // the target is kept.
    size_t colon = requested.find(':');
    if (colon != std::string::npos && colon < requested.find_first_of("/?#"))
        return DEFAULT_TARGET;
    return requested;
}

// The redirect is written into the form as requested, escaped but not judged. The judging happens
// when the form is posted, in Target.
bool WriteLoginPage(IWebServerExtContext* context, const std::string& redirect)
{
    std::string html = std::string(HTML_HEAD) +
                       "<title>User Login</title></head><body><h1>User Login</h1>"
                       "<form name='login' action='login' method='post'><table>"
                       "<tr><td>User Name:</td><td><input type='text' name='username' autocomplete='username'/>"
                       "</td></tr><tr><td>Password:</td><td><input type='password' name='password' "
                       "autocomplete='current-password'/></td></tr></table>"
                       "<input type='hidden' name='redirect' value='" +
                       mu::HTMLText(redirect) + "'/><input type='submit' value='Login'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool LoginPage(CUserAreaWebExtension*, CUserAreaSessionContext*, IWebServerExtContext* context, const std::string&,
               const CURLParamsMap& parameters, bool)
{
    // Without the parameter the hidden field is empty, and the login then goes on to the default
    // target.
    std::string redirect;
    parameters.GetParam("redirect", redirect);
    return WriteLoginPage(context, redirect);
}

bool PostLoginHandler(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                      IWebServerExtContext* context, const std::string&, const CURLParamsMap&, const void* body,
                      int length)
{
    CURLParamsMap form = Form(body, length);
    int paused = 0;
    std::string error = LogIn(extension, session, context, form, paused);
    // The return URL carries the target along, so a login that succeeds after the pause still ends
    // where it was meant to.
    if (!error.empty())
        return WriteLoginRefusal(context, error, paused, LoginPageOf(form));
    // Checked as a target first and escaped second, since it is placed inside an attribute of the
    // page.
    std::string target = mu::HTMLText(Target(form));
    std::string html = std::string(HTML_HEAD) +
                       "<title>Login Successful</title><meta http-equiv='refresh' content='1;url=" + target +
                       "'/></head><body><h1>Login Successful</h1><a href='main_menu'>Main Menu</a></body></html>";
    // Wraps the context so that the answer written through it carries the new cookie. It can be
    // built only after LogIn, which puts the cookie into the session.
    CSessionCookieReplyContext reply(context, session->GetLoginCookie());
    return WriteHTMLPage(&reply, 200, "OK", html);
}

bool LoginRedirect(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                   const std::string&, const CURLParamsMap& parameters, bool)
{
    int paused = 0;
    std::string error = LogIn(extension, session, context, parameters, paused);
    if (!error.empty())
        return WriteLoginRefusal(context, error, paused, LoginPageOf(parameters));
    // The cookie travels with the redirect itself, so the browser already has it when it asks for
    // the target.
    CSessionCookieReplyContext reply(context, session->GetLoginCookie());
    return WriteHTMLRedirectCode(&reply, 0, Target(parameters));
}

bool ChangePasswordInput(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                         IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    IUserAreaHub* hub = extension->GetUserAreaHub();
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    bool keepsClear = false;
    if (tables)
    {
        // Only the return value is wanted, to preset the checkbox; the password that comes with it
        // is wiped at once and does not reach the page.
        std::wstring clear;
        keepsClear = tables->GetUserPassword(session->GetUserName(), clear);
        mu::WipeText(clear);
    }
    std::string html =
        std::string(HTML_HEAD) +
        "<title>Change Password</title></head><body><h1>Change Password</h1>"
        "<form name='input' action='password_change' method='post'>"
        "<input type='hidden' name='token' value='" +
        mu::HTMLText(CUserAreaWebExtension::GetRequestToken(session, context)) +
        "'/><table><tr><td>Old password:</td><td><input type='password' name='oldpass' "
        "autocomplete='current-password'/></td></tr>"
        "<tr><td>New password:</td><td><input type='password' name='newpass1' autocomplete='new-password'/></td></tr>"
        "<tr><td>Retype new password:</td><td><input type='password' name='newpass2' autocomplete='new-password'/>"
        "</td></tr><tr><td>Keep clear text</td><td><input type='checkbox' name='save_text'" +
        (keepsClear ? " checked" : "") + "/></td></tr></table><input type='submit' value='Set'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool PostPasswordChange(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap&,
                        const void* body, int length)
{
    CURLParamsMap form = Form(body, length);
    std::string token;
    form.GetParam("token", token);
    // A refusal has already been answered inside the check, so nothing more may be written here.
    if (!extension->CheckRequestToken(session, context, path, token))
        return true;
    std::string oldPassword;
    std::string newPassword;
    std::string retyped;
    if (!form.GetParam("oldpass", oldPassword))
        return WriteHTMLTextError(context, "Missing old password");
    // The retyped password is read last, so on this path it holds nothing that needs wiping.
    if (!form.GetParam("newpass1", newPassword) || !form.GetParam("newpass2", retyped))
    {
        mu::WipeText(oldPassword);
        mu::WipeText(newPassword);
        return WriteHTMLTextError(context, "Missing new password");
    }
    // All three are trimmed alike, so "abc " and "abc" count as the same new password, and one of
    // blanks alone becomes empty and is refused below.
    mu::TrimSideWhiteSpaces(oldPassword);
    mu::TrimSideWhiteSpaces(newPassword);
    mu::TrimSideWhiteSpaces(retyped);
    bool same = newPassword == retyped;
    mu::WipeText(retyped);
    // A password that does not decode whole would be kept as the hash of a prefix of it.
    bool empty = newPassword.empty();
    // Taken while the bytes are still there; the error is chosen only after they are wiped.
    bool text = mu::IsWholeUTF8Text(newPassword);
    std::wstring wideNew = Wide(newPassword);
    mu::WipeText(newPassword);
    const char* error = nullptr;
    if (!same)
        error = "New passwords do not match";
    else if (empty)
        error = "New password may not be empty";
    else if (!text)
        error = "New password may hold only UTF-8 text";
    std::string refusal;
    int paused = 0;
    // A mistake in the new password ends before the old one is checked, so it is not counted as a
    // failed login.
    if (!error)
    {
        IUserAreaHub* checker = extension->GetUserAreaHub();
        // Asked before the check for the same reason as in CheckUserLogin. If the check accepts
        // the password after all, paused goes back to 0, so a later error gets the plain page.
        if (checker)
            paused = checker->GetLoginPause(context->GetContextID(), session->GetUserName(), refusal);
        // Uses the same limiter as a login, so wrong old passwords count towards a pause too.
        if (!CheckUser(extension, context, session->GetUserName(), oldPassword))
        {
            if (paused == 0)
                refusal = "Incorrect user and/or old password.";
            // Points into refusal, which must therefore stay unchanged until the error page is
            // written.
            error = refusal.c_str();
        }
        else
            paused = 0;
    }
    mu::WipeText(oldPassword);
    IUserAreaHub* hub = extension->GetUserAreaHub();
    CAccessPermissionTables* tables = hub ? hub->GetAccessPermissionTables() : nullptr;
    std::string keepClear;
    form.GetParam("save_text", keepClear);
    // Skipped after any earlier error. Missing tables and a negative result both mean failure; 0
    // is a success.
    if (!error && (!tables || tables->SetUserEntryByName(session->GetUserName(), wideNew, keepClear == "on") < 0))
        error = "Failed to set user entry";
    mu::WipeText(wideNew);
    if (error)
        return WriteLoginRefusal(context, error, paused, "change_password_page");
    // The change ended every session of the user; this browser goes on with a new one.
    std::wstring user = session->GetUserName();
    // The name was copied first because a failed start resets the session it came from. Its error
    // text is not used: the password is changed either way.
    StartUserSession(extension, session, user);
    CSessionCookieReplyContext reply(context, session->GetLoginCookie());
    // When no session could be started the answer goes through the plain context and brings no
    // cookie.
    IWebServerExtContext* writer = session->GetLoginCookie().empty() ? context : &reply;
    // The new password is already in the tables at this point, so a failed save is reported as
    // such and the new cookie is still sent.
    if (!extension->SaveSettings())
        return WriteHTMLTextError(writer, "Password changed but settings could not be saved");
    std::string html = std::string(HTML_HEAD) +
                       "<title>Password Changed</title><meta http-equiv='refresh' content='1;url=main_menu'/>"
                       "</head><body><h1>Password Changed</h1><a href='main_menu'>Main Menu</a></body></html>";
    return WriteHTMLPage(writer, 200, "OK", html);
}

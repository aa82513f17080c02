#pragma once

// The user web area's own login and password pages: the login form and its check, the login by
// query parameters that other programs use, and the password change of the request's user. A
// login gives the browser the hub's session cookie "usid"; nothing of it stays on the connection.
// Names and passwords are checked through the hub (IUserAreaHub::CheckUserPassword), behind its
// login-failure limiter; a password never reaches a page or a log.

#include <string>

class CUserAreaSessionContext;
class CUserAreaWebExtension;
class CURLParamsMap;
class IUserAreaHub;
class IWebServerExtContext;

// Where a login goes on to: the requested target when it is a path of this site (relative, or
// beginning with a single "/"), else "main_menu". A target with a scheme, one beginning with
// "//", or one holding a backslash, a space or a control character is not of this site.
std::string MakeUserLoginTarget(const std::string& requested);

// A login of the name through the hub: true when accepted. A refused one leaves what its page
// says in refusal: the pause's text when a pause refused it (its seconds in paused; the check
// then looked at no password), else the wrong password, followed by the pause when this failure
// started one (paused 0).
bool CheckUserLogin(IUserAreaHub* hub, IWebServerExtContext* context, const std::wstring& user,
                    const std::string& password, std::string& refusal, int& paused);
// An accepted login of the user: a new session cookie from the hub, which the login's answer
// gives the browser (CSessionCookieReplyContext); the user answers the rest of this request
// only. The error text, or empty when the session started.
std::string StartUserSession(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                             const std::wstring& user);
// The answer to a refused login: while paused, the pause page that returns to the URL when the
// pause ends; else the error page.
bool WriteLoginRefusal(IWebServerExtContext* context, const std::string& refusal, int paused, const std::string& url);

// The "User Login" form, posting to "login" with the redirect target in a hidden field.
bool WriteLoginPage(IWebServerExtContext* context, const std::string& redirect);

bool LoginPage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
               const std::string& path, const CURLParamsMap& parameters, bool withBody);
// The form's name and password start a session: the answer ("Login Successful", then the
// target) sets its cookie; a refused login is answered with an error, as nobody.
bool PostLoginHandler(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      const void* body, int length);
// The same check with the query's "username", "password" and "redirect"; a redirect at once
// that sets the session's cookie.
bool LoginRedirect(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                   const std::string& path, const CURLParamsMap& parameters, bool withBody);

// The "Change Password" form, with the session's request token.
bool ChangePasswordInput(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                         IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                         bool withBody);
// Needs the session's token and the old password; the new one is kept in clear text only when
// "save_text" is "on", and the settings are saved.
bool PostPasswordChange(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        const void* body, int length);

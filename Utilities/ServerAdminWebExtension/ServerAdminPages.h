#pragma once

// The administration site's page writers and the pages of the site's spine: the root
// redirects, the main menu, and the login, logout and password pages. Every page is a free
// function of one of the two route signatures (RequestHandlerEntry.h). Texts from a request,
// a device or a file are placed in pages through the escapes of Data/HTMLEscapes.h only.

#include <string>

#include "ServerAdminWebExtension/RequestHandlerEntry.h"

// A UTF-8 HTML page, not cacheable, with the status given ("OK" pages are 200).
bool WriteHTMLPage(IWebServerExtContext* context, int status, const char* reason, const std::string& html);
// The "Error" page around the message (escaped), status 200.
bool WriteHTMLTextError(IWebServerExtContext* context, const char* message);
// The error page with another status (403 for a refused request, 404 for a missing page).
bool WriteHTMLStatusError(IWebServerExtContext* context, int status, const char* reason, const char* message);
// The "Redirect" page that moves the browser to the URL (relative to the page) after the
// seconds; the URL is escaped for its attribute.
bool WriteHTMLRedirectCode(IWebServerExtContext* context, int seconds, const std::string& url);
// The "Login Paused" page of a login that a pause refused: the pause's text as its heading,
// and a return to the URL (relative to the page, escaped) when the pause ends.
bool WriteLoginPausePage(IWebServerExtContext* context, const std::string& text, int seconds,
                         const std::string& url);
// The login form; the redirect target goes into its hidden field escaped.
bool WriteEnterAdminPage(IWebServerExtContext* context, std::string redirect);

// The redirect target of a login: a page of the site ("main_menu" when the text names none,
// or names a disconnect action), with a query of plain characters only.
std::string MakeLoginRedirectTarget(const std::string& requested);

bool GetRootRequestHandler(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                           IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                           bool withBody);
bool PostRootRequestHandler(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                            IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                            const void* body, int length);
bool MainMenuHandler(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                     IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                     bool withBody);
bool LoginPage(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
               IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
               bool withBody);
bool PostLoginHandler(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      const void* body, int length);
bool Logout(CServerAdminWebExtension* extension, CServerAdminSessionContext* session, IWebServerExtContext* context,
            const std::string& path, const CURLParamsMap& parameters, bool withBody);
bool ChangePasswordInput(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                         IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                         bool withBody);
bool PostPasswordChange(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        const void* body, int length);
// The server's listeners restarted (no reply: the connection ends with the others).
bool RestartServer(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                   IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                   bool withBody);
// A redirect to the main menu, then every accepted connection ended (and, for the second,
// the lost packets returned to the pool).
bool DisconnectRemoteClients(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                             IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                             bool withBody);
bool DisconnectAndRecoverPackets(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                                 IWebServerExtContext* context, const std::string& path,
                                 const CURLParamsMap& parameters, bool withBody);

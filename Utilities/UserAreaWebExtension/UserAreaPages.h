#pragma once

// The pages of the user web area, with the handler forms of its route tables.

#include <string>

class CUserAreaSessionContext;
class CUserAreaWebExtension;
class CURLParamsMap;
class IWebServerExtContext;

// The prefix alone and "/" (GET and POST): to the monitor page.
bool GetRootRequestHandler(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                           IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                           bool withBody);
bool PostRootRequestHandler(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                            IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                            const void* body, int length);
// The monitor page is the area's main menu.
bool MainMenuHandler(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                     IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                     bool withBody);
// Forgets the connection's user, then the hub's logout ends the browser's session and comes
// back to "/user" followed by the "redirect" parameter.
bool LogoutPage(CUserAreaWebExtension* extension, CUserAreaSessionContext* session, IWebServerExtContext* context,
                const std::string& path, const CURLParamsMap& parameters, bool withBody);

// The sleep pages of the administration extension, for the session's user. The removal
// (the cancel page's POST) and storing an action need a form from the area's own pages with the
// session's token.
bool SleepManagementDevices(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                            IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                            bool withBody);
bool EditDeviceSleep(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                     IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                     bool withBody);
bool CancelDeviceSleep(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       bool withBody);
bool CancelDeviceSleep(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                       IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                       const void* body, int length);
bool SetDeviceSleepAction(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                          IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                          const void* body, int length);

// A page of the area that this server does not offer yet: 404.
bool PageNotAvailable(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                      IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                      bool withBody);
bool PostPageNotAvailable(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                          IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                          const void* body, int length);

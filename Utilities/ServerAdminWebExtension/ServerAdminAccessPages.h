#pragma once

// The administration pages of the access permission tables: users and their passwords,
// device passwords, the public level of devices, the default level of users, the level of a
// user on a device, the table-wide settings, and the search over all of them and over the
// connected devices and users. Rows are addressed by their position in their table. Every
// change is saved in the settings file at once; forms and deletions are POSTs carrying the
// session's request token. No page shows a password or its hash.

#include <string>

#include "ServerAdminWebExtension/RequestHandlerEntry.h"
#include "Wire/MessagingEnumerations.h"

// What a level lets its holder do with a device (a short sentence).
const char* GetDeviceAccessLevelDescription(EDeviceAccessLevel level);
// The warning of the main menu while the tables admit any user with administrative rights
// (nothing otherwise).
void AppendAccessTablesWarning(CServerAdminWebExtension* extension, std::string& html);

#define ADMIN_GET_PAGE(name)                                                                                        \
    bool name(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,                             \
              IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters, bool withBody)
#define ADMIN_POST_PAGE(name)                                                                                       \
    bool name(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,                             \
              IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,              \
              const void* body, int length)

ADMIN_GET_PAGE(DefaultUserDeviceAccessForm);
ADMIN_POST_PAGE(SetDefaultUserDeviceAccess);
ADMIN_GET_PAGE(Users);
ADMIN_GET_PAGE(EditUser);
ADMIN_POST_PAGE(SetUser);
ADMIN_GET_PAGE(Devices);
ADMIN_GET_PAGE(EditDevice);
ADMIN_POST_PAGE(SetDevice);
ADMIN_GET_PAGE(DefaultDeviceAccess);
ADMIN_GET_PAGE(EditDefaultDeviceAccess);
ADMIN_POST_PAGE(SetDefaultDeviceAccessLevel);
ADMIN_GET_PAGE(DefaultUserAccess);
ADMIN_GET_PAGE(EditDefaultUserAccess);
ADMIN_POST_PAGE(SetDefaultUserAccessLevel);
ADMIN_GET_PAGE(UserDeviceAccess);
ADMIN_GET_PAGE(EditUserDeviceAccess);
ADMIN_POST_PAGE(SetUserDeviceAccessLevel);
ADMIN_GET_PAGE(Search);

// The deletions act at once. The pages' Delete buttons post their form (parameters in the
// body); the GET form takes them from the query (the site still asks for the token).
ADMIN_GET_PAGE(DeleteUser);
ADMIN_POST_PAGE(DeleteUser);
ADMIN_GET_PAGE(DeleteDevice);
ADMIN_POST_PAGE(DeleteDevice);
ADMIN_GET_PAGE(DeleteDefaultDeviceAccess);
ADMIN_POST_PAGE(DeleteDefaultDeviceAccess);
ADMIN_GET_PAGE(DeleteDefaultUserAccess);
ADMIN_POST_PAGE(DeleteDefaultUserAccess);
ADMIN_GET_PAGE(DeleteUserDeviceAccessEntry);
ADMIN_POST_PAGE(DeleteUserDeviceAccessEntry);

#undef ADMIN_GET_PAGE
#undef ADMIN_POST_PAGE

#pragma once

#include <string>

class CAccessPermissionTables;
class CLoginFailureLimiter;
class CMessagingConnnectionContext;
class CMonitorChannelsMap;
class CUserSessionCookiesMap;

// The hub's registries of users that identification and access checks read and fill: the access
// tables, the failed logins, the session cookies, the monitor channels of identified users, and
// the logout password.
class IUserRegistries
{
public:
    // Null before the hub's resources exist; no reference is handed out.
    virtual CAccessPermissionTables* GetAccessPermissionTables() const = 0;
    // Never null.
    virtual CLoginFailureLimiter* GetLoginFailureLimiter() const = 0;
    // Null before the hub's resources exist; no reference is handed out.
    virtual CUserSessionCookiesMap* GetUserSessionCookies() const = 0;
    // Null before the hub's resources exist; no reference is handed out.
    virtual CMonitorChannelsMap* GetMonitorChannelsMap() const = 0;
    virtual const std::wstring& GetLogoutPassword() const = 0;
    // The connection's monitor channel goes, with its streams.
    virtual void ForgetConnectionUsers(CMessagingConnnectionContext& context) = 0;

protected:
    ~IUserRegistries() = default;
};

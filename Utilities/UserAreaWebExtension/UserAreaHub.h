#pragma once

// What the user web area asks of the hub about the connection a request came on: the user
// the hub has identified on it, the delayed HTTP authentication challenge and the password check
// of a login; and the access tables and the log of refused requests.

#include <string>

class CAccessPermissionTables;

class IUserAreaHub
{
public:
    // The user that the credentials of the request being served on the connection with this
    // index identified (its session cookie, its Authorization header); false when there is
    // none. A user identified by an earlier request of a kept-alive connection does not count.
    virtual bool GetConnectionUserName(int contextIndex, std::wstring& user) = 0;
    // One second later the connection is answered with an authentication challenge for the
    // realm "user"; false when the connection is gone.
    virtual bool ScheduleUserAuthentication(int contextIndex) = 0;
    // The name and password match a row of the user password table, checked behind the hub's
    // login-failure limiter for the connection's address: a blocked pair or address is refused
    // without a check, and a failure is counted and logged (without the password). The password
    // is UTF-8 text: one that does not decode whole is a failure.
    virtual bool CheckUserPassword(int contextIndex, const std::wstring& user, const std::string& password) = 0;
    // The seconds left of the login pause of the name from the connection's address (0: none),
    // and what a page about it says.
    virtual int GetLoginPause(int, const std::wstring&, std::string&) { return 0; }
    // A new session cookie ("usid", the one the hub's login form gives) for the user: later
    // requests that carry it are the user's. False when no cookie could be made.
    virtual bool CreateSessionCookie(const std::wstring& user, std::string& cookie) = 0;
    // The session of the cookie ends: a request that carries it is nobody's.
    virtual void ExpireSessionCookie(const std::string& cookie) = 0;
    // The users, devices and levels; null before the hub has them. No reference is handed out.
    virtual CAccessPermissionTables* GetAccessPermissionTables() = 0;
    // A warning record of a request the area refused, with the connection's peer address
    // (records of one peer are rate-limited).
    virtual void LogRefusedRequest(int contextIndex, const wchar_t* text, const std::string& path) = 0;

protected:
    ~IUserAreaHub() = default;
};

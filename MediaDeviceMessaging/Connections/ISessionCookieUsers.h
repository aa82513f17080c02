#pragma once

#include <string>
#include <vector>

// What the user session cookies map asks and tells about the users behind its cookies: whether
// a cookie's user may still hold a session, and which cookies ended (logout, expiry, their
// user's change), so that the connections they identified lose that identity.
class ISessionCookieUsers
{
public:
    virtual bool IsSessionUserKnown(const std::wstring& user) = 0;
    // Called outside the map's lock, on the thread that ended them.
    virtual void SessionCookiesEnded(const std::vector<std::string>& cookies) = 0;

protected:
    ~ISessionCookieUsers() = default;
};

#pragma once

// The administration site's state of one HTTP connection, kept in the connection's
// private-data slot and deleted with the connection. The logged-in flag holds for the request
// being answered only: every request starts logged out and is logged in by a valid "sid"
// cookie (or by the page that checks the password), so an expired or ended session is refused
// at its next request even on a connection that was logged in.

#include <string>

class CServerAdminSessionContext
{
public:
    CServerAdminSessionContext() : m_bLoggedIn(false) {}

    bool IsLoggedIn() const { return m_bLoggedIn; }
    void SetLoggedIn(bool loggedIn) { m_bLoggedIn = loggedIn; }
    // The session cookie of the request being answered (empty when none was valid).
    const std::string& GetCookie() const { return m_sCookie; }
    void SetCookie(const std::string& cookie) { m_sCookie = cookie; }
    // A new request: logged out until its cookie is checked.
    void BeginRequest()
    {
        m_bLoggedIn = false;
        m_sCookie.clear();
    }

private:
    bool m_bLoggedIn;
    std::string m_sCookie;
};

#pragma once

// The administration site's state of one HTTP connection, kept in the connection's
// private-data slot and deleted with the connection. The logged-in flag holds for the request
// being answered only: every request starts logged out and is logged in only by a valid "sid"
// cookie (a right password gives the cookie, which the next request then carries), so an
// expired or ended session is refused at its next request even on a connection that was
// logged in.

#include <unistd.h>

#include <string>

class CServerAdminSessionContext
{
public:
    CServerAdminSessionContext() : m_bLoggedIn(false) {}
    ~CServerAdminSessionContext() { SetUploadFile(-1); }
    CServerAdminSessionContext(const CServerAdminSessionContext&) = delete;
    CServerAdminSessionContext& operator=(const CServerAdminSessionContext&) = delete;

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

    // The unnamed file the body of the connection's software upload is written to as it arrives
    // (-1: none). The session closes it when it is replaced and when the connection ends.
    void SetUploadFile(int descriptor)
    {
        if (m_iUploadFile >= 0)
            close(m_iUploadFile);
        m_iUploadFile = descriptor;
    }
    // The file, handed over to the caller (who closes it).
    int TakeUploadFile()
    {
        int descriptor = m_iUploadFile;
        m_iUploadFile = -1;
        return descriptor;
    }

private:
    bool m_bLoggedIn;
    int m_iUploadFile = -1;
    std::string m_sCookie;
};

#pragma once

// A web connection of the user area's tests: every write is kept, the free room of the output
// queue is a field, and references are counted so that a test sees what still holds the
// connection. Also the hub as the area sees it: the users it has identified per connection
// and the challenges it was asked for, its access tables with the password checks it made,
// and the refusals it logged.

#include <map>
#include <string>
#include <vector>

#include "Connections/WebServerExtContext.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/CharacterEncodings.h"
#include "UserAreaWebExtension/UserAreaHub.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"

class CUserAreaContextDouble : public IWebServerExtContext
{
public:
    explicit CUserAreaContextDouble(int id = 1) : m_iID(id) {}

    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }

    bool Write(const void* data, int length) override
    {
        if (length > m_iWriteRoom)
            return false;
        m_sWritten.append(static_cast<const char*>(data), size_t(length));
        return true;
    }
    void** GetPrivateDataPtr() override { return m_bHasSlot ? &m_pPrivateData : nullptr; }
    const char* GetContentBoundary() override { return m_sBoundary.empty() ? nullptr : m_sBoundary.c_str(); }
    int GetContextID() override { return m_iID; }
    const char* GetHost() override { return "127.0.0.1:12654"; }
    const char* GetAuthorization() override { return nullptr; }
    bool GetHTTPRange(unsigned long long&, unsigned long long&) override { return false; }
    const char* GetOrigin() override { return m_sOrigin.empty() ? nullptr : m_sOrigin.c_str(); }
    const char* GetCookies() override { return m_sCookies.empty() ? nullptr : m_sCookies.c_str(); }
    void SetFileUploadAgent(CFileUploadAgent*) override {}
    int GetAvailableWriteQueueLength() override { return m_iWriteRoom; }
    bool IsSecureConnection() override { return m_bSecure; }

    // Everything written since the last call.
    std::string Take()
    {
        std::string all;
        all.swap(m_sWritten);
        return all;
    }

    int m_iID;
    int m_iReferences = 0;
    int m_iWriteRoom = 1 << 24;
    bool m_bHasSlot = true;
    bool m_bSecure = false; // the connection runs inside TLS
    void* m_pPrivateData = nullptr;
    std::string m_sWritten;
    std::string m_sBoundary; // of the request's multipart body; empty: none
    std::string m_sCookies;  // the request's Cookie header; empty: none
    std::string m_sOrigin;   // the request's Origin header; empty: none
};

class CUserAreaHubDouble : public IUserAreaHub
{
public:
    bool GetConnectionUserName(int contextIndex, std::wstring& user) override
    {
        auto found = m_mapUsers.find(contextIndex);
        if (found == m_mapUsers.end())
            return false;
        user = found->second;
        return true;
    }
    bool ScheduleUserAuthentication(int contextIndex) override
    {
        m_vChallenged.push_back(contextIndex);
        return true;
    }

    // The tables' check, unless the test blocks every login.
    bool CheckUserPassword(int, const std::wstring& user, const std::string& password) override
    {
        std::wstring wide;
        mu::ConvertString(password.data(), static_cast<int>(password.size()), wide);
        bool accepted = !m_bLoginsBlocked && mu::IsWholeUTF8Text(password) && m_aptTables.FindUserEntry(user, wide) >= 0;
        if (!accepted)
            ++m_iFailedLogins;
        return accepted;
    }
    int GetLoginPause(int, const std::wstring&, std::string& text) override
    {
        text = m_iPauseSeconds > 0 ? m_sPauseText : std::string();
        return m_iPauseSeconds;
    }
    // Cookies "cookie-1", "cookie-2"... for their users; a refused one when the test says so.
    bool CreateSessionCookie(const std::wstring& user, std::string& cookie) override
    {
        if (m_bNoCookies)
            return false;
        cookie = "cookie-" + std::to_string(++m_iCookiesMade);
        m_mapCookies[cookie] = user;
        return true;
    }
    void ExpireSessionCookie(const std::string& cookie) override
    {
        m_mapCookies.erase(cookie);
        m_vExpiredCookies.push_back(cookie);
    }
    CAccessPermissionTables* GetAccessPermissionTables() override { return &m_aptTables; }
    void LogRefusedRequest(int contextIndex, const wchar_t* text, const std::string& path) override
    {
        (void)contextIndex;
        std::string narrow;
        for (const wchar_t* c = text; *c; ++c)
            narrow += static_cast<char>(*c);
        m_vRefusals.push_back(narrow + " " + path);
    }

    std::map<int, std::wstring> m_mapUsers;
    std::vector<int> m_vChallenged;
    CAccessPermissionTables m_aptTables;
    std::vector<std::string> m_vRefusals; // "text path"
    bool m_bLoginsBlocked = false;
    int m_iPauseSeconds = 0; // what the limiter tells of the pause of the name from the address
    std::string m_sPauseText; // and what a page says of it
    int m_iFailedLogins = 0;
    std::map<std::string, std::wstring> m_mapCookies; // the live session cookies and their users
    std::vector<std::string> m_vExpiredCookies;
    int m_iCookiesMade = 0;
    bool m_bNoCookies = false;
};

// The request token of the user's pages on a request with the context's cookie.
inline std::string UserTokenFor(const std::wstring& user, IWebServerExtContext* context)
{
    CUserAreaSessionContext session;
    session.SetUserName(user);
    return CUserAreaWebExtension::GetRequestToken(&session, context);
}

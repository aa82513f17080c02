#pragma once

// The user web area's state of one HTTP connection, kept in the connection's private-data
// slot and deleted with the connection: the answer that is still being sent in pieces. Touched
// only under the connection's lock.
//
// No user stays on the connection: a kept-alive connection (a reverse proxy's above all)
// carries the requests of many people one after the other. The user of the request being
// answered, named by its own credentials (its session cookie, its Authorization header, a
// login it makes), is set when the request's routing begins and forgotten when it ends.

#include <string>

class CStickyScope;
class IWSUploadAgent;

class CUserAreaSessionContext
{
public:
    CUserAreaSessionContext() : m_piuaFileUploadAgent(nullptr) {}
    // Closes and lets go of the current answer.
    ~CUserAreaSessionContext();

    CUserAreaSessionContext(const CUserAreaSessionContext&) = delete;
    CUserAreaSessionContext& operator=(const CUserAreaSessionContext&) = delete;

    // The user of the request being answered; empty: nobody.
    const std::wstring& GetUserName() const { return m_wsUserName; }
    void SetUserName(const std::wstring& user) { m_wsUserName = user; }
    // The session cookie that a login of the request being answered gave the browser; empty:
    // none (the request's own cookie, if any, stands).
    const std::string& GetLoginCookie() const { return m_sLoginCookie; }
    void SetLoginCookie(const std::string& cookie) { m_sLoginCookie = cookie; }
    // The request is answered: its user and its login's cookie are forgotten.
    void EndRequest();
    // Nobody for the rest of the request and no current answer (let go of without closing it).
    void Reset();

    // Closes the current answer, then holds the new one (a reference taken; null: none).
    void SetFileUploadAgent(IWSUploadAgent* agent);
    // The current answer with a reference held in scope; null when none.
    IWSUploadAgent* GetFileUploadAgent(CStickyScope& scope);

private:
    std::wstring m_wsUserName;
    std::string m_sLoginCookie;
    IWSUploadAgent* m_piuaFileUploadAgent;
};

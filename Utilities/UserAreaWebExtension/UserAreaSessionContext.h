#pragma once

// The user web area's state of one HTTP connection, kept in the connection's private-data
// slot and deleted with the connection: the user recognised on it (empty: nobody) and the
// answer that is still being sent in pieces. Touched only under the connection's lock.
//
// A user who logged in with the area's own form stays for the connection; a user the hub
// recognised by the credentials of a request (its session cookie, its Authorization header)
// holds only while each request still carries them.

#include <string>

class CStickyScope;
class IWSUploadAgent;

class CUserAreaSessionContext
{
public:
    CUserAreaSessionContext() : m_bFromRequest(false), m_piuaFileUploadAgent(nullptr) {}
    // Closes and lets go of the current answer.
    ~CUserAreaSessionContext();

    CUserAreaSessionContext(const CUserAreaSessionContext&) = delete;
    CUserAreaSessionContext& operator=(const CUserAreaSessionContext&) = delete;

    const std::wstring& GetUserName() const { return m_wsUserName; }
    // The user of the area's own login form.
    void SetUserName(const std::wstring& user)
    {
        m_wsUserName = user;
        m_bFromRequest = false;
    }
    // The user the hub recognised by the credentials of the current request.
    void SetRequestUserName(const std::wstring& user)
    {
        m_wsUserName = user;
        m_bFromRequest = !user.empty();
    }
    bool IsUserFromRequest() const { return m_bFromRequest; }
    // Nobody logged in and no current answer (let go of without closing it).
    void Reset();

    // Closes the current answer, then holds the new one (a reference taken; null: none).
    void SetFileUploadAgent(IWSUploadAgent* agent);
    // The current answer with a reference held in scope; null when none.
    IWSUploadAgent* GetFileUploadAgent(CStickyScope& scope);

private:
    std::wstring m_wsUserName;
    bool m_bFromRequest;
    IWSUploadAgent* m_piuaFileUploadAgent;
};

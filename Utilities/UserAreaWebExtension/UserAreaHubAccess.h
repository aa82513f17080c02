/*
 * Turns the calls of IUserAreaHub into calls on four hub interfaces, which the constructor stores
 * as plain pointers and the methods use afresh each time.
 */
#pragma once

// The user web area's view of the hub (IUserAreaHub) over the hub's connection registry and
// user authentication. Holds no reference: its owner keeps the hub alive.

#include "UserAreaWebExtension/UserAreaHub.h"

class IFileTransferHub;
class IProtocolLog;
class IUserAuthentication;
class IUserRegistries;

class CUserAreaHubAccess : public IUserAreaHub
{
public:
    CUserAreaHubAccess(IFileTransferHub* connections, IUserAuthentication* authentication,
                       IUserRegistries* registries, IProtocolLog* log)
        : m_pfthConnections(connections), m_puaAuthentication(authentication), m_puirRegistries(registries),
          m_pplLog(log)
    {
    }

    bool GetConnectionUserName(int contextIndex, std::wstring& user) override;
    bool ScheduleUserAuthentication(int contextIndex) override;
    bool CheckUserPassword(int contextIndex, const std::wstring& user, const std::string& password) override;
    int GetLoginPause(int contextIndex, const std::wstring& user, std::string& text) override;
    bool CreateSessionCookie(const std::wstring& user, std::string& cookie) override;
    void ExpireSessionCookie(const std::string& cookie) override;
    CAccessPermissionTables* GetAccessPermissionTables() override;
    void LogRefusedRequest(int contextIndex, const wchar_t* text, const std::string& path) override;

private:
    // Used without a null test, as is the authentication once a connection is found, so the owner
    // has to pass both.
    IFileTransferHub* m_pfthConnections;
    IUserAuthentication* m_puaAuthentication;
    // May be null: cookies and password checks then fail, the login pause is zero and the tables
    // are null.
    IUserRegistries* m_puirRegistries;
    // May be null; refusals then stand but go unrecorded.
    IProtocolLog* m_pplLog;
};

#pragma once

// The user web area's view of the hub (IUserAreaHub) over the hub's connection registry and
// user authentication. Holds no reference: its owner keeps the hub alive.

#include "UserAreaWebExtension/UserAreaHub.h"

class IFileTransferHub;
class IUserAuthentication;

class CUserAreaHubAccess : public IUserAreaHub
{
public:
    CUserAreaHubAccess(IFileTransferHub* connections, IUserAuthentication* authentication)
        : m_pfthConnections(connections), m_puaAuthentication(authentication)
    {
    }

    bool GetConnectionUserName(int contextIndex, std::wstring& user) override;
    bool ScheduleUserAuthentication(int contextIndex) override;

private:
    IFileTransferHub* m_pfthConnections;
    IUserAuthentication* m_puaAuthentication;
};

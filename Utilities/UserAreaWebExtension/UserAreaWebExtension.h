#pragma once

// The user web area: the users' own folders of files under the users root. Created and
// deleted by the program entry (not reference counted); it holds a reference on the hub from
// SetProtocolManagement until it is deleted.

#include <string>

#include "UserAreaWebExtension/UserAreaManagement.h"

class CMessagingProtocolManagement;
class ISaveable;

class CUserAreaWebExtension : public IUserAreaManagement
{
public:
    CUserAreaWebExtension();
    virtual ~CUserAreaWebExtension();

    CUserAreaWebExtension(const CUserAreaWebExtension&) = delete;
    CUserAreaWebExtension& operator=(const CUserAreaWebExtension&) = delete;

    // Counted.
    void SetProtocolManagement(CMessagingProtocolManagement* hub);
    // Where the area's own settings are saved; not owned.
    void SetSaveble(ISaveable* saveable) { m_psSaveable = saveable; }
    // The data folder (ending with a separator).
    void InitFromDataFolder(const std::wstring& dataFolder) { m_wsDataFolder = dataFolder; }

    // IUserAreaManagement
    void SetUsersFolder(const std::wstring& folder) override { m_wsUsersFolder = folder; }
    const std::wstring& GetUsersFolder() const { return m_wsUsersFolder; }

private:
    CMessagingProtocolManagement* m_pmpmHub;
    ISaveable* m_psSaveable;
    std::wstring m_wsDataFolder;
    std::wstring m_wsUsersFolder;
};

#pragma once

// What the administration site sets on the user web area.

#include <string>

class IUserAreaManagement
{
public:
    // The root folder of the users' own files.
    virtual void SetUsersFolder(const std::wstring& folder) = 0;
    // The most bytes one recordings export may copy.
    virtual void SetMaxExportSize(unsigned long long bytes) = 0;

protected:
    ~IUserAreaManagement() = default;
};

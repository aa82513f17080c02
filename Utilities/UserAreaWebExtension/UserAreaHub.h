#pragma once

// What the user web area asks of the hub about the connection a request came on: the user
// the hub has identified on it, and the delayed HTTP authentication challenge.

#include <string>

class IUserAreaHub
{
public:
    // The user name of the first identification with a non-empty name of the monitor channel
    // bound to the connection with this index; false when there is none.
    virtual bool GetConnectionUserName(int contextIndex, std::wstring& user) = 0;
    // One second later the connection is answered with an authentication challenge for the
    // realm "user"; false when the connection is gone.
    virtual bool ScheduleUserAuthentication(int contextIndex) = 0;

protected:
    ~IUserAreaHub() = default;
};

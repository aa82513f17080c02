#pragma once

// Tells whether an HTTP request comes from the administration site's logged-in administrator,
// by the session cookie of the request's Cookie header (null when the request has none). The
// administration site implements it; the hub asks it before it shows its inner state.
class IAdministratorCheck
{
public:
    virtual bool IsAdministratorRequest(const char* cookies) = 0;

protected:
    ~IAdministratorCheck() = default;
};

#pragma once

// The hub's question whether a request comes from the logged-in administrator, answered by the
// administration site's session cookies: a "sid" cookie that the site's cookie map still
// accepts (and so refreshes). The site is borrowed: it outlives the hub's listeners.

#include "Hub/IAdministratorCheck.h"

class CServerAdminWebExtension;

class CAdministratorSessionCheck : public IAdministratorCheck
{
public:
    explicit CAdministratorSessionCheck(CServerAdminWebExtension* site) : m_psaweSite(site) {}

    CAdministratorSessionCheck(const CAdministratorSessionCheck&) = delete;
    CAdministratorSessionCheck& operator=(const CAdministratorSessionCheck&) = delete;

    bool IsAdministratorRequest(const char* cookies) override;

private:
    CServerAdminWebExtension* m_psaweSite;
};

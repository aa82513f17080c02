/*
 * Takes the "sid" cookie from a request's cookie header and lets the site's session map decide
 * whether it stands for a live session.
 */
#include "ServerAdminWebExtension/AdministratorSessionCheck.h"

#include <cstring>
#include <string>

#include "Runtime/BasicStringsMap.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"

bool CAdministratorSessionCheck::IsAdministratorRequest(const char* cookies)
{
    if (!m_psaweSite || !cookies || !*cookies)
        return false;
    CBasicStringsMap values;
    values.FromCookieHeader(cookies, static_cast<int>(std::strlen(cookies)));
    std::string sid;
    CSessionCookiesMap* sessions = m_psaweSite->GetSessionCookies();
    // The order matters: an absent or empty sid never reaches the map.
    return sessions && values.GetParam("sid", sid) && !sid.empty() && sessions->RevalidateCookie(sid);
}

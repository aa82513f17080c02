/*
 * Carries out each request of the web area by looking things up anew: the connection by its index,
 * and the cookie map, failure limiter and access tables through the registries. Nothing found is
 * kept between calls, and a missing registry turns into false, zero or null. A password check runs
 * in a fixed order: pause, decoding, table search, then the record of success or failure with the
 * limiter. Login records and refused requests pass the same per-peer limit of the log, except the
 * records that a block has begun.
 */
#include "UserAreaWebExtension/UserAreaHubAccess.h"

#include "Connections/FileTransferHub.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Data/LogRateLimiter.h"
#include "Data/XMLLogMessage.h"
#include "Hub/IProtocolLog.h"
#include "Hub/IUserAuthentication.h"
#include "Hub/IUserRegistries.h"
#include "Hub/LoginFailureLimiter.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/CharacterEncodings.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/SecretText.h"
#include "Runtime/Sticky.h"
#include "Wire/MonitorIdentification.h"

bool CUserAreaHubAccess::GetConnectionUserName(int contextIndex, std::wstring& user)
{
    // The scope is handed to the lookup and stays open until the return, past the last use of the
    // context pointer.
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, contextScope);
    if (!context)
        return false;
    // Assigned before the test, so a connection without an identified user empties the caller's
    // string, while a missing connection leaves it as it was. Only the return value tells whether
    // there is a user.
    user = context->GetHTTPRequestUser();
    return !user.empty();
}

bool CUserAreaHubAccess::CreateSessionCookie(const std::wstring& user, std::string& cookie)
{
    // Cleared before the early return, so that a failure cannot leave the caller with an older
    // cookie.
    cookie.clear();
    CUserSessionCookiesMap* cookies = m_puirRegistries ? m_puirRegistries->GetUserSessionCookies() : nullptr;
    if (!cookies || user.empty())
        return false;
    // The map reports nothing back here; a cookie that is still empty is the sign that none was
    // made.
    cookies->CreateCookie(cookie, user);
    return !cookie.empty();
}

void CUserAreaHubAccess::ExpireSessionCookie(const std::string& cookie)
{
    CUserSessionCookiesMap* cookies = m_puirRegistries ? m_puirRegistries->GetUserSessionCookies() : nullptr;
    if (cookies && !cookie.empty())
        cookies->ExpireCookie(cookie);
}

bool CUserAreaHubAccess::ScheduleUserAuthentication(int contextIndex)
{
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, contextScope);
    return context && m_puaAuthentication->ScheduleRequestUserAuthenticationFromHttpClient(*context);
}

namespace
{
// A record about a login of the area; the name is a peer's text, cut short.
void LogLogin(IProtocolLog* log, CMessagingConnnectionContext* context, const std::string& address,
              const wchar_t* text, const std::wstring& user, bool limited)
{
    // The logger is tested before the peer limit, so a record that has nowhere to go does not use
    // up the peer's allowance. With limited false the allowance is not asked at all.
    IXMLLogger* logger = log ? log->GetLogger() : nullptr;
    unsigned int suppressed = 0;
    if (!logger || (limited && !log->TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed)))
        return;
    CXMLLogMessage record(text);
    std::string name;
    // The name goes from wide text to bytes and back because PeerText, which cuts it, works on the
    // byte form.
    mu::ConvertString(user.data(), static_cast<int>(user.size()), name);
    std::wstring shown;
    name = CLogRateLimiter::PeerText(name);
    mu::ConvertString(name.data(), static_cast<int>(name.size()), shown);
    record.AddParameter(L"User Name", shown);
    if (context)
        context->AppendMinimalConnectionParameters(record);
    else if (!address.empty())
        record.AddParameter(L"Address", address.c_str());
    record.Send(logger, IBaseLogger::SEV_WARNING);
}
} // namespace

bool CUserAreaHubAccess::CheckUserPassword(int contextIndex, const std::wstring& user, const std::string& password)
{
    CAccessPermissionTables* tables = GetAccessPermissionTables();
    CLoginFailureLimiter* limiter = m_puirRegistries ? m_puirRegistries->GetLoginFailureLimiter() : nullptr;
    // Without a limiter the login is refused even if the tables are there, so no password is
    // compared uncounted. These refusals leave no record.
    if (!tables || !limiter || user.empty())
        return false;
    std::string address;
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, contextScope);
    // When the connection is gone the address stays empty, and the attempt is still checked and
    // counted under that empty address.
    if (context)
        context->GetAnyRemoteAddress(address);
    // One clock reading serves the pause test and the failure record, so both judge the attempt at
    // the same moment.
    unsigned long long now = limiter->Now();
    std::string text;
    // Returning from here skips RecordFailure, so this method does not count an attempt made
    // during a pause as a further failure.
    if (limiter->GetPause(address, user, now, text) > 0)
    {
        // Not checked while paused; the record says what the page says.
        std::wstring wideText;
        mu::ConvertString(text.data(), static_cast<int>(text.size()), wideText);
        LogLogin(m_pplLog, context, address, wideText.c_str(), user, true);
        return false;
    }
    std::wstring wide;
    mu::ConvertString(password.data(), static_cast<int>(password.size()), wide);
    // The whole-text test comes first because the conversion does not report bad bytes, and a
    // shortened text could match another password. FindUserEntry gives a row index: 0 is the first
    // row and a match, a negative value is none.
    bool right = mu::IsWholeUTF8Text(password) && tables->FindUserEntry(user, wide) >= 0;
    // Wiped before the branch, so neither result leaves the wide copy behind; the byte form
    // belongs to the caller.
    mu::WipeText(wide);
    if (right)
    {
        limiter->RecordSuccess(address, user);
        return true;
    }
    LogLogin(m_pplLog, context, address, L"User area login failed", user, true);
    // The result tells whether this failure began a block and of which kind. The record of a block
    // is sent with limited false, so earlier failures of the same peer cannot crowd it out.
    switch (limiter->RecordFailure(address, user, now))
    {
    case CLoginFailureLimiter::LB_USER:
        LogLogin(m_pplLog, context, address, L"Too many failed logins", user, false);
        break;
    case CLoginFailureLimiter::LB_ADDRESS:
        LogLogin(m_pplLog, context, address, L"Too many failed logins from the address", user, false);
        break;
    default: break;
    }
    return false;
}

// Asks the limiter with the same address and name as CheckUserPassword, so both see the same
// pause. The text is empty when there is no limiter.
int CUserAreaHubAccess::GetLoginPause(int contextIndex, const std::wstring& user, std::string& text)
{
    text.clear();
    CLoginFailureLimiter* limiter = m_puirRegistries ? m_puirRegistries->GetLoginFailureLimiter() : nullptr;
    if (!limiter)
        return 0;
    std::string address;
    CStickyScope contextScope;
    if (CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, contextScope))
        context->GetAnyRemoteAddress(address);
    return limiter->GetPause(address, user, limiter->Now(), text);
}

CAccessPermissionTables* CUserAreaHubAccess::GetAccessPermissionTables()
{
    return m_puirRegistries ? m_puirRegistries->GetAccessPermissionTables() : nullptr;
}

void CUserAreaHubAccess::LogRefusedRequest(int contextIndex, const wchar_t* text, const std::string& path)
{
    if (!m_pplLog)
        return;
    std::string address;
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, contextScope);
    if (context)
        context->GetAnyRemoteAddress(address);
    unsigned int suppressed = 0;
    IXMLLogger* logger = m_pplLog->GetLogger();
    // As in LogLogin, the peer's allowance is asked only when a logger exists.
    if (!logger || !m_pplLog->TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        return;
    CXMLLogMessage record(text);
    if (!address.empty())
        record.AddParameter(L"Address", address.c_str());
    std::wstring widePath;
    mu::ConvertString(path.data(), static_cast<int>(path.size()), widePath);
    record.AddParameter(L"Path", widePath);
    record.Send(logger, IBaseLogger::SEV_WARNING);
}

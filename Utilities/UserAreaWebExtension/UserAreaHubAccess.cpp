#include "UserAreaWebExtension/UserAreaHubAccess.h"

#include "Connections/FileTransferHub.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Hub/IProtocolLog.h"
#include "Hub/IUserAuthentication.h"
#include "Hub/IUserRegistries.h"
#include "Runtime/CharacterEncodings.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/Sticky.h"
#include "Wire/MonitorIdentification.h"

bool CUserAreaHubAccess::GetConnectionUserName(int contextIndex, std::wstring& user)
{
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, contextScope);
    if (!context)
        return false;
    CStickyScope channelScope;
    CMonitorChannel* channel = context->GetMonitorChannel(channelScope);
    if (!channel)
        return false;
    CMonitorIdentification identification;
    if (!channel->GetSignificantMonitorIdentification(identification) || identification.m_wsUserName.empty())
        return false;
    user = identification.m_wsUserName;
    return true;
}

bool CUserAreaHubAccess::ScheduleUserAuthentication(int contextIndex)
{
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = m_pfthConnections->GetContextByIndex(contextIndex, contextScope);
    return context && m_puaAuthentication->ScheduleRequestUserAuthenticationFromHttpClient(*context);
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

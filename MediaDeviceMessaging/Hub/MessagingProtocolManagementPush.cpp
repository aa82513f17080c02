// The hub's push glue: the push applications and their clients, the registration of device
// tokens (POST "/fcm"), and the upstream traffic of the clients.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Data/LogRateLimiter.h"
#include "Data/XMLLogMessage.h"
#include "Network/ConnectionsSet.h"
#include "Push/FCMConnections.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"

namespace
{

std::wstring Wide(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return wide;
}

// A text that came from a peer, as a record shows it.
std::wstring PeerWide(const std::string& text)
{
    return Wide(CLogRateLimiter::PeerText(text));
}

// The user of the connection's monitor channel; false when nobody is identified on it.
bool GetIdentifiedUser(CMessagingConnnectionContext& context, std::wstring& user)
{
    // The scope holds the channel while its user name is read; user is a copy and outlives it.
    CStickyScope scope;
    CMonitorChannel* channel = context.GetMonitorChannel(scope);
    // Emptied first, so that a missing or logged-out channel does not leave a name from before in
    // the caller's string.
    user.clear();
    return channel && !channel->IsLoggedOut() && channel->GetAnyUserName(user) && !user.empty();
}

} // namespace

// Without push connections the entry is dropped silently; the settings below are treated the same
// way.
void CMessagingProtocolManagement::RegisterFCMAppServerEntry(const std::string& name, long long senderId,
                                                             const std::string& key)
{
    if (m_pfcmPushConnections)
        m_pfcmPushConnections->RegisterAppServerEntry(name, senderId, key);
}

void CMessagingProtocolManagement::SetFCMServerSettings(const SFCMServerSettings& settings)
{
    if (m_pfcmPushConnections)
        m_pfcmPushConnections->SetServerSettings(settings);
}

// False also when the hub has no push connections, so a caller cannot tell that case from a
// refused message.
bool CMessagingProtocolManagement::EnqueueFCMDataMessage(const std::string& application, const std::string& token,
                                                         const void* data, int length)
{
    return m_pfcmPushConnections && m_pfcmPushConnections->EnqueueDataMessage(application, token, data, length);
}

int CMessagingProtocolManagement::GetFCMClientStatistics(SFCMClientStatisticEntry* entries, int count)
{
    return m_pfcmPushConnections ? m_pfcmPushConnections->GetStatistics(entries, count) : 0;
}

// A record of the registration endpoint, limited per peer address.
void CMessagingProtocolManagement::LogFCMRequest(CMessagingConnnectionContext& context, const wchar_t* text,
                                                 const std::string& action, const std::string& application,
                                                 const std::string& token, const std::wstring& user)
{
    // The limit goes by the peer's address, so one noisy peer does not use up the records of
    // others. The suppressed count is passed on into the next record that is written.
    std::string address;
    context.GetAnyRemoteAddress(address);
    unsigned int suppressed = 0;
    if (!TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        return;
    CXMLLogMessage record(text);
    // The action is left out when empty, which is how the record of a starting connection is
    // written.
    if (!action.empty())
        record.AddParameter(L"Action", PeerWide(action).c_str());
    record.AddParameter(L"App", PeerWide(application).c_str());
    record.AddParameter(L"Token", PeerWide(token).c_str());
    if (!user.empty())
        record.AddParameter(L"User Name", user.c_str());
    context.AppendMinimalConnectionParameters(record);
    AddSuppressedParameter(record, suppressed);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// Serves one registration form: it reads the three fields, identifies the user, then connects or
// disconnects the token. Refusals and success alike are answered through SendHTTPError, success
// with status 200. A token belongs to the user who registered it, and another user gets 403 for
// either action.
bool CMessagingProtocolManagement::HandleFCMRequest(CMessagingConnnectionContext& context, const CURLParamsMap& form)
{
    CFunctionSwitch fs("MPM::HFCMR");
    std::string action;
    std::string application;
    std::string token;
    // The strings start empty, so a missing field and an empty one are caught by the same test
    // below.
    form.GetParam("action", action);
    form.GetParam("appname", application);
    form.GetParam("token", token);
    if (action.empty() || application.empty() || token.empty())
    {
        LogFCMRequest(context, L"Invalid FCM request", action, application, token, std::wstring());
        return context.SendHTTPError(400, "Bad Request");
    }
    // Only an identified monitor registers a token, and the token is its user's.
    std::wstring user;
    if (!GetIdentifiedUser(context, user))
    {
        LogFCMRequest(context, L"FCM request without an identified monitor", action, application, token,
                      std::wstring());
        // Nothing has been registered or removed at this point; the client is asked to
        // authenticate instead.
        return ScheduleRequestUserAuthenticationFromHttpClient(context);
    }
    CConnectionsSet* set = GetConnectionsSet();
    // The match is exact, so "Connect" is not this action and ends in the 400 at the bottom.
    if (action == "connect")
    {
        {
            // Ownership is tested before Connect, so a request for another user's token does not
            // start a push connection. The inner scope lets go of the context before the slower
            // steps follow.
            CStickyScope scope;
            IMessagingConnectionContext* existing =
                set ? set->GetFCMConnectionContext(application, token, scope) : nullptr;
            if (existing && existing->GetFCMUser() != user)
            {
                LogFCMRequest(context, L"FCM token registered by another user", action, application, token, user);
                return context.SendHTTPError(403, "Forbidden");
            }
        }
        if (!set || !m_pfcmPushConnections || !m_pfcmPushConnections->Connect(context.GetNetworkProvider(), application))
            return context.SendHTTPError(400, "Bad Request");
        LogFCMRequest(context, L"Connecting to a device as an FCM client", std::string(), application, token, user);
        CStickyScope scope;
        bool full = false;
        // Yields the token's context, whether it was there already or is added now for this user.
        IMessagingConnectionContext* push =
            set->FindOrAddFCMConnectionContext(this, m_pxlLogger, application, token, user, scope, &full);
        // Tested before the null check, so that a user at the token limit gets 429 and not the
        // general 503.
        if (full)
        {
            LogFCMRequest(context, L"FCM token refused: the user holds the most tokens of the application", action,
                          application, token, user);
            return context.SendHTTPError(429, "Too many push tokens for this user");
        }
        if (!push)
            return context.SendHTTPError(503, "Service Unavailable");
        // The first ownership test has let go of its context, so another user may have registered
        // the token in between. The context actually obtained is therefore tested again.
        if (push->GetFCMUser() != user)
        {
            LogFCMRequest(context, L"FCM token registered by another user", action, application, token, user);
            return context.SendHTTPError(403, "Forbidden");
        }
        return context.SendHTTPError(200, "OK");
    }
    if (action == "disconnect")
    {
        // The scope spans the whole branch because push is compared, logged and disconnected under
        // it.
        CStickyScope scope;
        IMessagingConnectionContext* push = set ? set->GetFCMConnectionContext(application, token, scope) : nullptr;
        if (push && push->GetFCMUser() != user)
        {
            LogFCMRequest(context, L"FCM token registered by another user", action, application, token, user);
            return context.SendHTTPError(403, "Forbidden");
        }
        // Written here and not through LogFCMRequest because this record also tells whether a
        // context was found.
        std::string address;
        context.GetAnyRemoteAddress(address);
        unsigned int suppressed = 0;
        if (TakesPeerRecord(IBaseLogger::SEV_WARNING, address, suppressed))
        {
            CXMLLogMessage record(L"Disconnecting from a device as an FCM client");
            record.AddParameter(L"App", PeerWide(application).c_str());
            record.AddParameter(L"Token", PeerWide(token).c_str());
            record.AddParameter(L"Has-Context", push ? L"Yes" : L"No");
            record.AddParameter(L"User Name", user.c_str());
            AddSuppressedParameter(record, suppressed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        // A context can only have come from a set, so set is not null here. Without a context the
        // answer is still 200, which lets a client repeat the request harmlessly.
        if (push)
            set->Disconnect(push);
        return context.SendHTTPError(200, "OK");
    }
    LogFCMRequest(context, L"Invalid FCM action request", action, application, token, user);
    return context.SendHTTPError(400, "Bad Request");
}

// Feeds a message that came up through push into the same context a token was registered for,
// where it is processed as an external binary message.
void CMessagingProtocolManagement::FCM_MessageFromDevice(const std::string& appName, const std::string& token,
                                                         const void* data, int length)
{
    CFunctionSwitch fs("MPM::FCMMFD");
    CConnectionsSet* set = GetConnectionsSet();
    CStickyScope scope;
    IMessagingConnectionContext* found = set ? set->GetFCMConnectionContext(appName, token, scope) : nullptr;
    // The cast of a null pointer gives null, so a missing set, an unknown token and a context of
    // another class all end in the record below.
    CMessagingConnnectionContext* context = dynamic_cast<CMessagingConnnectionContext*>(found);
    if (context)
    {
        ProcessExternalBinaryMessage(context, data, length);
        return;
    }
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"FCM message from device but no context");
        record.AddParameter(L"App", Wide(appName).c_str());
        record.AddParameter(L"Token", PeerWide(token).c_str());
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
}

// Disconnects the context of a token whose device can no longer be reached. The scope keeps the
// context alive until Disconnect has returned.
void CMessagingProtocolManagement::FCM_DeviceUnreachable(const std::string& appName, const std::string& token)
{
    CFunctionSwitch fs("MPM::FCMDU");
    CConnectionsSet* set = GetConnectionsSet();
    CStickyScope scope;
    IMessagingConnectionContext* context = set ? set->GetFCMConnectionContext(appName, token, scope) : nullptr;
    if (context)
    {
        set->Disconnect(context);
        return;
    }
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"FCM Device unreachable but no context");
        record.AddParameter(L"App", Wide(appName).c_str());
        record.AddParameter(L"Token", PeerWide(token).c_str());
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
}

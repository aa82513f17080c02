// Connection context: the WebSocket. The upgrade, the frames and their writing are its
// CWebSocketServerSide; the browser's JSON messages are handled here.

#include "Connections/MessagingConnnectionContext.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Data/JSONObjectPtr.h"
#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionMonitorChannel.h"
#include "Connections/ConnectionsHub.h"
#include "Network/BufferedConnectionReader.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SHA1Hash.h"
#include "Runtime/StateReport.h"

// ---- Upgrade and frames ----

bool CMessagingConnnectionContext::AnswerWebSocketRequest()
{
    return m_wssWebSocket.AnswerWebSocketRequest();
}

// SendMessage refuses JSON objects until the format is set here. The reset makes the socket object
// start afresh for this use.
void CMessagingConnnectionContext::SetWebSocketFormat()
{
    m_cfConnectionFormat = ECF_WEB_SOCKET;
    m_wssWebSocket.Reset();
}

bool CMessagingConnnectionContext::ReadWebSocket()
{
    return m_wssWebSocket.ReadWebSocket();
}

// ---- Messages from the browser ----

bool CMessagingConnnectionContext::HandleWebSocketMessage(const char* payload, int length)
{
    CFunctionSwitch fs("MCC::HWSM");
    CJSONObjectPtr message;
    // False is for input that is no message at all: null, empty or not parsable. A parsed object
    // without a MessageType, or with an unknown one, is ignored and gives true.
    if (!payload || length <= 0 || !message.FromText(payload, length))
        return false;
    std::string type;
    if (!message.GetValue(L"MessageType", type))
        return true;
    if (type == "vuz:CookieMonitorIdentification")
    {
        std::string cookie;
        if (!message.GetValue(L"CookieValue", cookie))
            return true;
        CStickyScope hubScope;
        IConnectionsHub* hub = GetHub(hubScope);
        bool accepted = hub && hub->HandleCookieMonitorIdentification(*this, cookie);
        // A page cannot read the HttpOnly session cookie; the cookie or the credentials of the
        // upgrade request have identified the connection already.
        bool identified = false;
        // The fallback for a cookie the hub did not accept: a non-empty user name already present
        // on the bound monitor channel counts as identification.
        if (!accepted && hub)
        {
            CStickyScope monitorScope;
            IConnectionMonitorChannel* monitor = GetBoundMonitorChannel(monitorScope);
            std::wstring name;
            identified = monitor && monitor->GetAnyUserName(name) && !name.empty();
        }
        std::wstring user;
        // Both routes read the name here, after the hub has handled the cookie. Without a channel
        // or a name the user stays empty, and even an accepted cookie is then answered with the
        // rejection below.
        if (accepted || identified)
        {
            CStickyScope monitorScope;
            IConnectionMonitorChannel* monitor = GetBoundMonitorChannel(monitorScope);
            if (!monitor || !monitor->GetAnyUserName(user))
                user.clear();
        }
        CJSONObjectPtr reply;
        // A non-empty user implies that the cookie was accepted or the channel identified, and
        // both require a hub. That is why hub is used below without another null test.
        if (!user.empty())
        {
            reply.SetValue(L"MessageType", "Welcome");
            reply.SetValue(L"User", user);
            SendMessage(reply);
            // The devices this user may see are introduced once per connection.
            if (!m_bDeviceDatagrams.exchange(true))
            {
                // The IDs are queued first and the pending information is sent afterwards. Since
                // exchange returns the previous value, of two identification messages on one
                // connection only the first gets here.
                hub->EnqueueDeviceIDsForContextMonitors(this);
                SendPendingDevicesInformation();
            }
        }
        else
        {
            reply.SetValue(L"MessageType", "Cookie-Rejected");
            SendMessage(reply);
        }
        // Reports the verdict on the cookie alone. A user known only from the upgrade request is
        // sent the Welcome, yet the result is false.
        return accepted;
    }
    // The sign of life is only logged. No reply is sent, so two ends that both send it do not keep
    // answering each other.
    if (type == "vuz:Alive")
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
            LogWithMinimalConnectionParameters(L"WebSocket Client is alive!", IBaseLogger::SEV_WARNING);
        return true;
    }
    return true;
}

// ---- Messages to the browser ----

bool CMessagingConnnectionContext::SendMessageToWebSocket(EWebSocketMsgType type, const char* data, int length)
{
    return m_wssWebSocket.SendWebSocketFrame(type, data, length);
}

// Gives false without sending when the connection is not a WebSocket, so callers need not check
// the format first. The object is turned into text and leaves as one text message.
bool CMessagingConnnectionContext::SendMessage(CJSONObjectPtr& object)
{
    if (m_cfConnectionFormat != ECF_WEB_SOCKET)
        return false;
    std::string text;
    object.ToText(text);
    return SendMessageToWebSocket(WSMT_TEXT, text.data(), static_cast<int>(text.size()));
}

// Uses the same message type that HandleWebSocketMessage recognises from the browser, and through
// SendMessage it is false on connections of another format.
bool CMessagingConnnectionContext::SendWebSocketAliveMessage()
{
    CJSONObjectPtr message;
    message.SetValue(L"MessageType", "vuz:Alive");
    return SendMessage(message);
}

// The hub's routes of the interactive page's WebSocket.

#include "Hub/MessagingProtocolManagement.h"

#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/Sticky.h"

bool CMessagingProtocolManagement::HandleWebSocketRoute(CMessagingConnnectionContext& context,
                                                        const std::string& path, bool withBody)
{
    bool authorized = path == "/websocket_auth";
    if (path != "/websocket" && !authorized)
        return false;
    if (authorized)
    {
        CStickyScope monitorScope;
        CMonitorChannel* monitor = context.GetMonitorChannel(monitorScope);
        std::wstring user;
        if (!monitor || !monitor->GetAnyUserName(user) || user.empty())
        {
            ScheduleRequestUserAuthenticationFromHttpClient(context);
            return true;
        }
    }
    // Only a GET request can be upgraded.
    if (!withBody || !context.AnswerWebSocketRequest())
        context.SendHTTPError(400, "Bad Request");
    return true;
}

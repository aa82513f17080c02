// The hub's routes of the interactive page's WebSocket: among the HTTP routes.

#include "Hub/MessagingProtocolManagement.h"

#include "Hub/HttpRoutes.h"

bool CMessagingProtocolManagement::HandleWebSocketRoute(CMessagingConnnectionContext& context,
                                                        const std::string& path, bool withBody)
{
    return m_upHttpRoutes->HandleWebSocketRoute(context, path, withBody);
}

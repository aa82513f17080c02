#include "Storage/RemoteFilePublishersMap.h"

bool CRemoteFilePublishersMap::HandleMaintenanceMessage(const SMaintenanceMessage&)
{
    return false;
}

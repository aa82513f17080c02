#include "Hub/MessagingProtocolManagement.h"

void CMessagingProtocolManagement::RecheckLiveStreamAccess(const std::vector<int>& devices, bool everyDevice)
{
    (void)devices;
    (void)everyDevice;
}

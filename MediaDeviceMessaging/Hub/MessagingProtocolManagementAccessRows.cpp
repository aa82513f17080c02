#include "Hub/MessagingProtocolManagement.h"

void CMessagingProtocolManagement::AccessRowsChanged(const std::vector<std::wstring>& users,
                                                     const std::vector<int>& devices, bool everyDevice)
{
    if (!users.empty())
    {
        EndUserIdentities(users);
        // A connection that lost its user is judged again on every device.
        everyDevice = true;
    }
    RecheckLiveStreamAccess(devices, everyDevice);
}

void CMessagingProtocolManagement::EndUserIdentities(const std::vector<std::wstring>& users)
{
    (void)users;
}

/*
 * Looks up a device's location in the hub's map, answering false without a map or an entry.
 */
#include "Hub/MessagingProtocolManagement.h"

#include "Registry/DeviceLocationMap.h"
#include "Wire/LocationPacket.h"

bool CMessagingProtocolManagement::GetDeviceLocation(int device, SLocationPacket& location)
{
    CDeviceLocationMap* locations = GetDeviceLocationMap();
    return locations && locations->FindDeviceLocation(device, location);
}

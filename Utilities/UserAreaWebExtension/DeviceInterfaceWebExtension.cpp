#include "UserAreaWebExtension/DeviceInterfaceWebExtension.h"

CDeviceInterfaceWebExtension::CDeviceInterfaceWebExtension()
{
}

CDeviceInterfaceWebExtension::~CDeviceInterfaceWebExtension()
{
}

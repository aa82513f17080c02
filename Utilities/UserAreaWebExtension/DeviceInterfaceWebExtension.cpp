#include "UserAreaWebExtension/DeviceInterfaceWebExtension.h"

#include "Hub/MessagingProtocolManagement.h"

CDeviceInterfaceWebExtension::CDeviceInterfaceWebExtension() : m_pmpmHub(nullptr)
{
}

CDeviceInterfaceWebExtension::~CDeviceInterfaceWebExtension()
{
    ReleaseResources();
}

void CDeviceInterfaceWebExtension::SetMessagingProtocol(CMessagingProtocolManagement* hub)
{
    if (hub)
        hub->AddRef();
    if (m_pmpmHub)
        m_pmpmHub->Release();
    m_pmpmHub = hub;
}

void CDeviceInterfaceWebExtension::ReleaseResources()
{
    SetMessagingProtocol(nullptr);
}

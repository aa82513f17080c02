/*
 * Creates the four web extensions and the administrator check, hands the hub plain pointers to
 * them, and lets go of them all in one place that can be called early or left to the destructor.
 */
#include "ServerWebExtensions.h"

#include "Hub/MessagingProtocolManagement.h"

CServerWebExtensions::CServerWebExtensions()
    : m_upAdministration(Create<CServerAdminWebExtension>()),
      m_upDeviceInterface(Create<CDeviceInterfaceWebExtension>()), m_upUserArea(Create<CUserAreaWebExtension>()),
      m_upOnvif(Create<CONVIFWebExtension>()),
      m_upAdministratorCheck(std::make_unique<CAdministratorSessionCheck>(m_upAdministration.get()))
{
}

CServerWebExtensions::~CServerWebExtensions()
{
    // Harmless after an earlier Release, since resetting an empty pointer does nothing.
    Release();
}

void CServerWebExtensions::RegisterWith(CMessagingProtocolManagement& hub)
{
    // The administration site first; the pages of the others after the monitors.
    hub.RegisterWebServerExtension(m_upAdministration.get());
    hub.RegisterMonitorHandler(m_upAdministration.get());
    hub.RegisterMonitorHandler(m_upDeviceInterface.get());
    hub.RegisterMonitorHandler(m_upOnvif.get());
    hub.RegisterWebServerExtension(m_upDeviceInterface.get());
    hub.RegisterWebServerExtension(m_upUserArea.get());
    hub.RegisterWebServerExtension(m_upOnvif.get());
    hub.SetAdministratorCheck(m_upAdministratorCheck.get());
}

void CServerWebExtensions::Release()
{
    // The check was built on the administration site's plain pointer, so it goes before that site.
    m_upAdministratorCheck.reset();
    m_upOnvif.reset();
    m_upUserArea.reset();
    m_upDeviceInterface.reset();
    m_upAdministration.reset();
}

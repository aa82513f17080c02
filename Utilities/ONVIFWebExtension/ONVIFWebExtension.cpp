#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include "Hub/MessagingProtocolManagement.h"

CONVIFWebExtension::CONVIFWebExtension()
    : m_pmpmHub(nullptr), m_pxlLogger(nullptr), m_pncpNetworkProvider(nullptr), m_bStarted(false)
{
}

CONVIFWebExtension::~CONVIFWebExtension()
{
    Stop();
    SetMessagingProtocol(nullptr);
    SetXMLLogger(nullptr);
}

void CONVIFWebExtension::SetMessagingProtocol(CMessagingProtocolManagement* hub)
{
    if (hub)
        hub->AddRef();
    if (m_pmpmHub)
        m_pmpmHub->Release();
    m_pmpmHub = hub;
}

void CONVIFWebExtension::SetXMLLogger(IXMLLogger* logger)
{
    if (logger)
        logger->AddRef();
    if (m_pxlLogger)
        m_pxlLogger->Release();
    m_pxlLogger = logger;
}

bool CONVIFWebExtension::Start()
{
    m_bStarted = true;
    return true;
}

void CONVIFWebExtension::Stop()
{
    m_bStarted = false;
}

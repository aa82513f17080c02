#include "ONVIFWebExtension/ONVIFWebExtension.h"

CONVIFWebExtension::CONVIFWebExtension()
    : m_pxlLogger(nullptr), m_pncpNetworkProvider(nullptr), m_bStarted(false)
{
}

CONVIFWebExtension::~CONVIFWebExtension()
{
    Stop();
    SetXMLLogger(nullptr);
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

#include "UserAreaWebExtension/UserAreaWebExtension.h"

#include "Hub/MessagingProtocolManagement.h"

CUserAreaWebExtension::CUserAreaWebExtension() : m_pmpmHub(nullptr), m_psSaveable(nullptr)
{
}

CUserAreaWebExtension::~CUserAreaWebExtension()
{
    SetProtocolManagement(nullptr);
}

void CUserAreaWebExtension::SetProtocolManagement(CMessagingProtocolManagement* hub)
{
    if (hub)
        hub->AddRef();
    if (m_pmpmHub)
        m_pmpmHub->Release();
    m_pmpmHub = hub;
}

#include "Storage/SoftwareUpdatesConfiguration.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"

CSoftwareUpdatesConfiguration::CSoftwareUpdatesConfiguration()
{
    Reset();
}

void CSoftwareUpdatesConfiguration::Reset()
{
    m_bEnableSoftwareUpdates = false;
    m_wsRootDirectory.clear();
}

void CSoftwareUpdatesConfiguration::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SyncChildValue(node, L"vuz:RootDirectory", bSave, m_wsRootDirectory);
    SyncChildValue(node, L"vuz:EnableSoftwareUpdates", bSave, m_bEnableSoftwareUpdates);
}

void CSoftwareUpdatesConfiguration::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:SoftwareUpdatesConfig", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void CSoftwareUpdatesConfiguration::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

int CSoftwareUpdatesConfiguration::GetExtraBinaryData(void*** /*data*/)
{
    return 0;
}

int CSoftwareUpdatesConfiguration::GetXMLMessageType()
{
    return 11;
}

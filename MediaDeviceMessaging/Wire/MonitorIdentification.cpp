/*
 * Moves a monitor's login between memory and XML and turns it into URL query parameters. ToXML and
 * FromXML both end in SyncXML, where a flag picks the direction, so the element names and their
 * order stand in one place. The query string is built separately, through a helper that encodes
 * one text at a time.
 */
#include "Wire/MonitorIdentification.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/URLCoding.h"

namespace
{
// The UTF-8 form of the text, percent-coded for a URL query.
std::string EncodeURLParameter(const std::wstring& text)
{
    // UTF-8 comes first because percent-coding works on bytes: "é" becomes C3 A9 and then %C3%A9.
    std::string encoded;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), encoded);
    mu::EncodeURL(encoded);
    return encoded;
}
} // namespace

CMonitorIdentification::CMonitorIdentification() = default;

CMonitorIdentification::~CMonitorIdentification() = default;

void CMonitorIdentification::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:MonitorIdentification", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void CMonitorIdentification::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

int CMonitorIdentification::GetExtraBinaryData(void***)
{
    return 0;
}

int CMonitorIdentification::GetXMLMessageType()
{
    return 9;
}

void CMonitorIdentification::SyncXML(CEasyXMLNode& element, bool bSave)
{
    SyncXMLChildValue(element, L"vuz:UserName", g_wszProductNamespaceURI, bSave, m_wsUserName);
    SyncXMLChildValue(element, L"vuz:Password", g_wszProductNamespaceURI, bSave, m_wsPassword);
}

bool CMonitorIdentification::operator==(const CMonitorIdentification& other) const
{
    return m_wsUserName == other.m_wsUserName && m_wsPassword == other.m_wsPassword;
}

bool CMonitorIdentification::GetDefaultURLParams(std::string& params, bool withPassword) const
{
    if (m_wsUserName.empty())
        return false;
    std::string name = EncodeURLParameter(m_wsUserName);
    if (name.empty())
        return false;
    // Assigned after both checks on the name, so a false result leaves the caller's string alone.
    params = "username=" + name;
    if (withPassword)
    {
        std::string password = EncodeURLParameter(m_wsPassword);
        // An empty password adds no parameter at all, not even "&password=".
        if (!password.empty())
            params += "&password=" + password;
    }
    return true;
}

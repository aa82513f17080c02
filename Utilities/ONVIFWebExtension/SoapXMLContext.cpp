#include "ONVIFWebExtension/SoapXMLContext.h"

SSoapXMLContext::SSoapXMLContext(CMessagingProtocolManagement* pmpmProtocol, IXMLLogger* pxlLogger)
    : m_pmpmProtocol(pmpmProtocol), m_pxlLogger(pxlLogger), m_bUserAccepted(false), m_bXMLHeader(false),
      m_bHasUsernameToken(false), m_pwnmNonces(nullptr)
{
}
void SSoapXMLContext::SetDefault(bool) {}
void SSoapXMLContext::UpdatePrefixes(CEasyXML&) {}
bool SSoapXMLContext::FromXML(CEasyXML&) { return false; }
void SSoapXMLContext::Create(CEasyXML&) {}
bool SSoapXMLContext::AcceptUser(CEasyXMLNode&, std::wstring&) { return false; }
bool SSoapXMLContext::AcceptUser(const char*, const char*, std::wstring&) { return false; }
bool SSoapXMLContext::AcceptUser(const char*, const char*, const char*, const char*, std::wstring&) { return false; }
void SSoapXMLContext::AppendStateToLog(CXMLLogMessage&) const {}

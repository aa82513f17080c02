#include "ONVIFWebExtension/ONVIFWebExtension.h"

#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

const char CONVIFWebExtension::URL_PREFIX[] = "/onvif/device_";
const char CONVIFWebExtension::DISCOVERY_ADDRESS[] = "239.255.255.250";

CONVIFWebExtension::CONVIFWebExtension()
    : m_pncpProvider(nullptr), m_pxlLogger(nullptr), m_pprDiscoveryListener(nullptr), m_ppsDiscoverySender(nullptr),
      m_pDevIDtoUUID(new CDevIDtoUUID()), m_abMACAddress{0x61, 0x62, 0x63, 0x64, 0x65, 0x66}, m_iMessageNumber(0)
{
}

CONVIFWebExtension::~CONVIFWebExtension()
{
    Stop();
    SetXMLLogger(nullptr);
    delete m_pDevIDtoUUID;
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
    CFunctionSwitch fs("OWE::Start");
    if (!m_pncpProvider)
    {
        CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Missing network provider for ONVIF!");
        return false;
    }
    Stop();
    int port = DISCOVERY_PORT;
    IPacketsReceiver* listener =
        m_pncpProvider->AcceptPackets(nullptr, DISCOVERY_ADDRESS, &port, true, static_cast<IPacketParser*>(this));
    if (!listener)
    {
        CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Failed to listen to ONVIF discovery packets!");
        return false;
    }
    IPacketsSender* sender = listener->CreatePacketsSender();
    if (sender)
    {
        sender->AddRef();
        sender->SetTarget(DISCOVERY_ADDRESS, false, true, DISCOVERY_PORT);
    }
    {
        CMutexProtection lock(m_meRegistry, 0xFFFFFFFFUL);
        m_pprDiscoveryListener = listener;
        m_ppsDiscoverySender = sender;
    }
    if (!sender)
    {
        CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Failed to create ONVIF packets sender!");
        return false;
    }
    return true;
}

void CONVIFWebExtension::Stop()
{
    IPacketsSender* sender;
    IPacketsReceiver* listener;
    {
        CMutexProtection lock(m_meRegistry, 0xFFFFFFFFUL);
        sender = m_ppsDiscoverySender;
        listener = m_pprDiscoveryListener;
        m_ppsDiscoverySender = nullptr;
        m_pprDiscoveryListener = nullptr;
    }
    // Answers still waiting hold their own references on the listener.
    if (sender)
    {
        sender->Disconnect();
        sender->Release();
    }
    if (listener)
    {
        listener->Disconnect();
        listener->Release();
    }
}
bool CONVIFWebExtension::Get(IWebServerExtContext*, const char*, bool) { return false; }
bool CONVIFWebExtension::Post(IWebServerExtContext*, const char*, const void*, int) { return false; }
void CONVIFWebExtension::AcceptLocalDevice(ICaptureDeviceHandler*) {}
void CONVIFWebExtension::AcceptCaptureDeviceConfiguration(const CCaptureDeviceConfiguration&) {}
void CONVIFWebExtension::HandleDeviceDisconnection(int) {}
bool CONVIFWebExtension::ProcessWebRequest(IWebServerExtContext*, int, CEasyXML&) { return false; }
bool CONVIFWebExtension::SendUnsupportedActionResponse(IWebServerExtContext*, const SSoapXMLContext&) { return false; }
bool CONVIFWebExtension::SendErrorResponse(IWebServerExtContext*, SSoapXMLContext&, const std::wstring&,
                                           const std::wstring&, const std::wstring&, const wchar_t*, bool)
{
    return false;
}
bool CONVIFWebExtension::SendAuthenticationErrorResponse(IWebServerExtContext*) { return false; }
bool CONVIFWebExtension::SendNotSoapResponse(IWebServerExtContext*) { return false; }
void CONVIFWebExtension::AddDevice(const CCaptureDeviceConfiguration&) {}
bool CONVIFWebExtension::FindDeviceUUID(int, std::wstring&) const { return false; }
int CONVIFWebExtension::GetNumRegisteredDevices() const { return 0; }
void CONVIFWebExtension::MakeUUIDFromHWID(const std::wstring&, std::wstring&) {}
void CONVIFWebExtension::CreateMessageUUID(std::wstring&) {}
bool CONVIFWebExtension::GetLocalAddress(std::wstring&) { return false; }
void CONVIFWebExtension::CreateDeviceURL(int, const std::wstring&, std::wstring&) {}
void CONVIFWebExtension::CreateDeviceURL(int, const std::string&, std::wstring&) {}
bool CONVIFWebExtension::ParseDeviceURL(const char*, int&) { return false; }
bool CONVIFWebExtension::LoggerTakes(IBaseLogger::Severity) const { return false; }
EDeviceAccessLevel CONVIFWebExtension::GetCallerAccessLevel(IWebServerExtContext*, int, SSoapXMLContext&,
                                                            CMessagingProtocolManagement*)
{
    return EDAL_LEVEL_UNDEFINED;
}
bool CONVIFWebExtension::GetDeviceConfig(int, CCaptureDeviceConfiguration&) { return false; }
void CONVIFWebExtension::GetRequestDeviceURL(IWebServerExtContext*, int, std::wstring&) {}

#include "ServerAdminWebExtension/ServerAdminSettings.h"

#include "Data/EasyXML.h"
#include "Data/XMLBinding.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MD5Hash.h"

namespace
{

// The text of an element, written or read.
void SyncText(CEasyXMLNode& node, bool bSave, std::wstring& text)
{
    if (bSave)
        node.SetTextValue(text);
    else
        node.GetTextValue(text);
}

} // namespace

const char CServerAdminSettings::DEFAULT_ADMIN_PASSWORD[] = "kqv";
const wchar_t CServerAdminSettings::DEFAULT_LOGOUT_PASSWORD[] = L"quilvent";

CServerAdminSettings::CServerAdminSettings()
{
    Reset();
}

void CServerAdminSettings::Reset()
{
    m_bConnectPeers = false;
    m_bHasCertificate = false;
    m_bHasPrivateKey = false;
    m_bAllowInsecureConnections = true;
    m_bAllowSecureConnections = true;
    m_wstrAdminPasswordHash.clear();
    m_wstrLogoutPassword = DEFAULT_LOGOUT_PASSWORD;
    m_wstrMapScriptAddress = L"https://maps.googleapis.com/maps/api/js?sensor=true";
    m_wstrCertificate.clear();
    m_wstrPrivateKey.clear();
    m_wstrUsersFolder.clear();
    m_iMaxExportMegabytes = DEFAULT_MAX_EXPORT_MEGABYTES;
    m_iBinaryPacketsPoolSize = 10000;
    m_iConnectionPacketsPoolSize = 512;
    m_iNumInputThreads = 1;
    m_wstrTimeServerHost = L"pool.ntp.org";
    m_llPushSenderID = 0;
    m_wstrPushServerKey.clear();
    m_wstrPushApplicationName = L"vuzuzev_android";
    m_wstrPushServerHost = L"fcm-xmpp.googleapis.com";
    m_iPushServerPort = DEFAULT_PUSH_SERVER_PORT;
    m_wstrPushVerifyHost.clear();
    m_wstrPushServiceDomain = L"fcm.googleapis.com";
    m_wstrPushTrustedCAFile.clear();
    m_wstrSignaturePassPhrase.clear();
    m_iMaxPlaybacksPerMonitor = DEFAULT_MAX_PLAYBACKS_PER_MONITOR;
    m_iMaxPlaybacks = DEFAULT_MAX_PLAYBACKS;
    m_iMaxUploadsPerConnection = DEFAULT_MAX_TRANSFERS_PER_CONNECTION;
    m_iMaxUploads = DEFAULT_MAX_TRANSFERS;
    m_iMaxDownloadsPerConnection = DEFAULT_MAX_TRANSFERS_PER_CONNECTION;
    m_iMaxDownloads = DEFAULT_MAX_TRANSFERS;
    m_iMaxConnectionsPerAddress = DEFAULT_MAX_CONNECTIONS_PER_ADDRESS;
    m_iMaxUnidentifiedConnections = DEFAULT_MAX_UNIDENTIFIED_CONNECTIONS;
    m_iMaxUnidentifiedPerAddress = DEFAULT_MAX_UNIDENTIFIED_PER_ADDRESS;
    m_iIdentificationSeconds = DEFAULT_IDENTIFICATION_SECONDS;
    m_wstrMonitorMapLibrary = L"https://openlayers.org/api/OpenLayers.js";
    m_wstrMonitorMapTiles = L"https://tile.openstreetmap.org/${z}/${x}/${y}.png";
    m_wstrMonitorMapCycleTiles = L"https://tile.thunderforest.com/cycle/${z}/${x}/${y}.png";
    m_iFirstRtpPort = DEFAULT_FIRST_RTP_PORT;
    m_iLastRtpPort = DEFAULT_LAST_RTP_PORT;
    m_iLoginBlockSeconds = DEFAULT_LOGIN_BLOCK_SECONDS;
}

void CServerAdminSettings::SyncXML(CEasyXMLNode& node, bool bSave)
{
    SyncChildValue(node, L"vuz:AdminPasswordHash", bSave, m_wstrAdminPasswordHash);
    SyncChildValue(node, L"vuz:ConnectPeers", bSave, m_bConnectPeers);

    CEasyXMLNode certificate = node.SyncChild(L"vuz:Certificate", g_wszProductNamespaceURI, bSave);
    if (certificate.IsValid())
    {
        SyncAttribute(certificate, L"vuz:Enable", bSave, m_bHasCertificate);
        SyncText(certificate, bSave, m_wstrCertificate);
    }
    CEasyXMLNode key = node.SyncChild(L"vuz:PrivateKey", g_wszProductNamespaceURI, bSave);
    if (key.IsValid())
    {
        SyncAttribute(key, L"vuz:Enable", bSave, m_bHasPrivateKey);
        SyncText(key, bSave, m_wstrPrivateKey);
    }

    CEasyXMLNode pool = node.SyncChild(L"vuz:PacketsPool", g_wszProductNamespaceURI, bSave);
    SyncAttribute(pool, L"vuz:Size", bSave, m_iBinaryPacketsPoolSize);
    CEasyXMLNode connectionPool = pool.SyncChild(L"vuz:ConnectionPacketsPool", g_wszProductNamespaceURI, bSave);
    SyncAttribute(connectionPool, L"vuz:Size", bSave, m_iConnectionPacketsPoolSize);

    CEasyXMLNode connections = node.SyncChild(L"vuz:Connections", g_wszProductNamespaceURI, bSave);
    CEasyXMLNode secure = connections.SyncChild(L"vuz:Secure", g_wszProductNamespaceURI, bSave);
    SyncAttribute(secure, L"vuz:Enable", bSave, m_bAllowSecureConnections);
    CEasyXMLNode insecure = connections.SyncChild(L"vuz:Insecure", g_wszProductNamespaceURI, bSave);
    SyncAttribute(insecure, L"vuz:Enable", bSave, m_bAllowInsecureConnections);

    CEasyXMLNode users = node.SyncChild(L"vuz:Users", g_wszProductNamespaceURI, bSave);
    SyncAttribute(users, L"vuz:RootDirectory", bSave, m_wstrUsersFolder);
    SyncAttribute(users, L"vuz:MaxExportMegabytes", bSave, m_iMaxExportMegabytes);

    CEasyXMLNode threads = node.SyncChild(L"vuz:Threads", g_wszProductNamespaceURI, bSave);
    SyncChildValue(threads, L"vuz:Input", bSave, m_iNumInputThreads);

    SyncChildValue(node, L"vuz:TimeServer", bSave, m_wstrTimeServerHost);

    CEasyXMLNode push = node.SyncChild(L"vuz:PushMessaging", g_wszProductNamespaceURI, bSave);
    SyncAttribute(push, L"vuz:SenderID", bSave, m_llPushSenderID);
    SyncChildValue(push, L"vuz:ServerKey", bSave, m_wstrPushServerKey);
    SyncAttribute(push, L"vuz:Application", bSave, m_wstrPushApplicationName);
    SyncAttribute(push, L"vuz:Host", bSave, m_wstrPushServerHost);
    SyncAttribute(push, L"vuz:Port", bSave, m_iPushServerPort);
    SyncAttribute(push, L"vuz:VerifyHost", bSave, m_wstrPushVerifyHost);
    SyncAttribute(push, L"vuz:ServiceDomain", bSave, m_wstrPushServiceDomain);
    SyncAttribute(push, L"vuz:TrustedCAFile", bSave, m_wstrPushTrustedCAFile);

    SyncChildValue(node, L"vuz:SignaturePassPhrase", bSave, m_wstrSignaturePassPhrase);

    CEasyXMLNode playback = node.SyncChild(L"vuz:Playback", g_wszProductNamespaceURI, bSave);
    SyncAttribute(playback, L"vuz:MaxAgentsPerMonitor", bSave, m_iMaxPlaybacksPerMonitor);
    SyncAttribute(playback, L"vuz:MaxAgents", bSave, m_iMaxPlaybacks);

    CEasyXMLNode transfers = node.SyncChild(L"vuz:FileTransfers", g_wszProductNamespaceURI, bSave);
    SyncAttribute(transfers, L"vuz:MaxUploadsPerConnection", bSave, m_iMaxUploadsPerConnection);
    SyncAttribute(transfers, L"vuz:MaxUploads", bSave, m_iMaxUploads);
    SyncAttribute(transfers, L"vuz:MaxDownloadsPerConnection", bSave, m_iMaxDownloadsPerConnection);
    SyncAttribute(transfers, L"vuz:MaxDownloads", bSave, m_iMaxDownloads);

    CEasyXMLNode limits = node.SyncChild(L"vuz:ConnectionLimits", g_wszProductNamespaceURI, bSave);
    SyncAttribute(limits, L"vuz:MaxPerAddress", bSave, m_iMaxConnectionsPerAddress);
    SyncAttribute(limits, L"vuz:MaxUnidentified", bSave, m_iMaxUnidentifiedConnections);
    SyncAttribute(limits, L"vuz:MaxUnidentifiedPerAddress", bSave, m_iMaxUnidentifiedPerAddress);
    SyncAttribute(limits, L"vuz:IdentificationSeconds", bSave, m_iIdentificationSeconds);

    CEasyXMLNode rtp = node.SyncChild(L"vuz:RtpPorts", g_wszProductNamespaceURI, bSave);
    SyncAttribute(rtp, L"vuz:First", bSave, m_iFirstRtpPort);
    SyncAttribute(rtp, L"vuz:Last", bSave, m_iLastRtpPort);

    SyncChildValue(node, L"vuz:LogoutPassword", bSave, m_wstrLogoutPassword);

    CEasyXMLNode map = node.SyncChild(L"vuz:MonitorPageMap", g_wszProductNamespaceURI, bSave);
    SyncAttribute(map, L"vuz:Library", bSave, m_wstrMonitorMapLibrary);
    SyncAttribute(map, L"vuz:Tiles", bSave, m_wstrMonitorMapTiles);
    SyncAttribute(map, L"vuz:CycleTiles", bSave, m_wstrMonitorMapCycleTiles);
    SyncChildValue(node, L"vuz:MapScriptAddress", bSave, m_wstrMapScriptAddress);

    CEasyXMLNode logins = node.SyncChild(L"vuz:LoginLimits", g_wszProductNamespaceURI, bSave);
    SyncAttribute(logins, L"vuz:BlockSeconds", bSave, m_iLoginBlockSeconds);
}

void CServerAdminSettings::ToXML(CEasyXMLNode& parent)
{
    CEasyXMLNode element = parent.AppendChild(L"vuz:ServerAdminSettings", g_wszProductNamespaceURI);
    SyncXML(element, true);
}

void CServerAdminSettings::FromXML(CEasyXMLNode& element)
{
    SyncXML(element, false);
}

bool CServerAdminSettings::GetCertificate(std::wstring& pem) const
{
    pem = m_wstrCertificate;
    return m_bHasCertificate;
}

bool CServerAdminSettings::GetPrivateKey(std::wstring& pem) const
{
    pem = m_wstrPrivateKey;
    return m_bHasPrivateKey;
}

void CServerAdminSettings::SetCertificate(bool enable, const std::wstring& pem)
{
    m_bHasCertificate = enable;
    m_wstrCertificate = pem;
}

void CServerAdminSettings::SetPrivateKey(bool enable, const std::wstring& pem)
{
    m_bHasPrivateKey = enable;
    m_wstrPrivateKey = pem;
}

void CServerAdminSettings::GetPushServerKey(std::string& key) const
{
    key.clear();
    mu::ConvertString(m_wstrPushServerKey.data(), static_cast<int>(m_wstrPushServerKey.size()), key);
}

void CServerAdminSettings::SetPushAccount(long long senderId, const std::wstring& key)
{
    m_llPushSenderID = senderId;
    m_wstrPushServerKey = key;
}

void CServerAdminSettings::GetSignaturePassPhrase(std::string& passPhrase) const
{
    passPhrase.clear();
    mu::ConvertString(m_wstrSignaturePassPhrase.data(), static_cast<int>(m_wstrSignaturePassPhrase.size()),
                      passPhrase);
}

void CServerAdminSettings::SetSignaturePassPhrase(const std::string& passPhrase)
{
    m_wstrSignaturePassPhrase.clear();
    mu::ConvertString(passPhrase.data(), static_cast<int>(passPhrase.size()), m_wstrSignaturePassPhrase);
}

std::wstring CServerAdminSettings::HashAdminPassword(const std::string& password)
{
    std::wstring wide;
    mu::ConvertString(password.data(), static_cast<int>(password.size()), wide);
    std::wstring hash;
    mu::GetMD5Hash(wide, mu::LC_UPPER, hash);
    return hash;
}

bool CServerAdminSettings::CheckAdminPassword(const std::string& password) const
{
    std::wstring expected = m_wstrAdminPasswordHash.empty() ? HashAdminPassword(DEFAULT_ADMIN_PASSWORD)
                                                             : m_wstrAdminPasswordHash;
    // A password that does not decode whole would be checked by a prefix of it.
    if (!mu::IsWholeUTF8Text(password))
        return false;
    std::wstring given = HashAdminPassword(password);
    if (given.size() != expected.size())
        return false;
    unsigned difference = 0;
    for (size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned>(given[i] ^ expected[i]);
    return difference == 0;
}

bool CServerAdminSettings::IsAdminPasswordDefault() const
{
    return m_wstrAdminPasswordHash.empty() || m_wstrAdminPasswordHash == HashAdminPassword(DEFAULT_ADMIN_PASSWORD);
}

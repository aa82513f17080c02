#include "Push/FCMXMPPClient.h"

const char* const CFCMXMPPClient::s_vszProtocolStateStrings[CFCMXMPPClient::PS_COUNT] = {
    "Invalid",    "Connecting", "Connected", "Authenticating", "Authentication Failure", "Authenticated",
    "Bind",       "Ready",      "Draining",  "Closing",        "Disconnected"};

struct CFCMXMPPClient::SImpl
{
};

CFCMXMPPClient::CFCMXMPPClient() : m_pImpl(new SImpl()), m_llSenderId(0) {}

CFCMXMPPClient::~CFCMXMPPClient()
{
    delete m_pImpl;
}

void CFCMXMPPClient::SetApplication(const std::string& appName, long long senderId, const std::string& serverKey)
{
    m_sAppName = appName;
    m_llSenderId = senderId;
    m_sServerKey = serverKey;
}

void CFCMXMPPClient::SetCallback(IFCMAppCallback*) {}
void CFCMXMPPClient::SetLogger(IXMLLogger*) {}
void CFCMXMPPClient::SetServerSettings(const SFCMServerSettings&) {}
void CFCMXMPPClient::SetScheduler(IScheduler*) {}
bool CFCMXMPPClient::Connect(INetworkConnectionsProvider*) { return false; }
bool CFCMXMPPClient::EnqueueDataMessage(const std::string&, const void*, int) { return false; }
bool CFCMXMPPClient::SendDataMessage(const std::string&, const void*, int) { return false; }
bool CFCMXMPPClient::AckDataMessage(const std::string&, const std::string&) { return false; }
void CFCMXMPPClient::GetStatistics(SFCMClientStatisticEntry* entry)
{
    if (!entry)
        return;
    *entry = SFCMClientStatisticEntry();
    entry->m_sAppName = m_sAppName;
    entry->m_sState = s_vszProtocolStateStrings[PS_INVALID];
}
CFCMXMPPClient::EProtocolState CFCMXMPPClient::GetState() { return PS_INVALID; }
void CFCMXMPPClient::Close() {}
void CFCMXMPPClient::Disconnect() {}
void CFCMXMPPClient::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                              IInternetConnection*, EConversationExtent, INetworkConnectionsProvider*)
{
}

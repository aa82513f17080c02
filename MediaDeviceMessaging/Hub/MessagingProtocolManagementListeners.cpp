// The hub's listening points on the server's ports and the events of their connections.

#include "Hub/MessagingProtocolManagement.h"

#include "Connections/FCMConnections.h"
#include "Data/XMLLogMessage.h"
#include "Network/ConnectionsSet.h"
#include "Network/NetworkProvidersMap.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

bool CMessagingProtocolManagement::StartServer(INetworkConnectionsProvider* provider, const char* address,
                                               int tcpPort, int udpPort)
{
    CFunctionSwitch fs("MPM::SS");
    if (!StartDatagramsListener(provider, nullptr, address, udpPort))
        return false;
    IDisconnectable* server = StartConnectionsServer(provider, address, tcpPort);
    if (!server)
    {
        m_pnpmNetworkProviders->StopDatagramListeners(provider, nullptr, address, udpPort);
        return false;
    }
    m_pnpmNetworkProviders->SetConnectionsServer(provider, server);
    m_iTCPPort = tcpPort;
    m_iUDPPort = udpPort;
    return true;
}

bool CMessagingProtocolManagement::StartDatagramsListener(INetworkConnectionsProvider* provider,
                                                          const wchar_t* interfaceName, const char* address, int port)
{
    CFunctionSwitch fs("MPM::SDL");
    if (!m_pnpmNetworkProviders)
        return false;
    bool result = m_pnpmNetworkProviders->StartDatagramsListener(provider, interfaceName, address, port, this);
    IBaseLogger::Severity severity = result ? IBaseLogger::SEV_STATUS : IBaseLogger::SEV_ERROR;
    if (LoggerTakes(severity))
    {
        CXMLLogMessage record(L"Start UDP Listener");
        record.AddParameter(L"Port number", port);
        record.AddParameter(L"Result", result);
        record.Send(m_pxlLogger, severity);
    }
    return result;
}

IDisconnectable* CMessagingProtocolManagement::StartConnectionsServer(INetworkConnectionsProvider* provider,
                                                                     const char* address, int port)
{
    CFunctionSwitch fs("MPM::SCS");
    IConnectionsListener* previous;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        previous = m_pclConnectionsServer;
        m_pclConnectionsServer = nullptr;
    }
    if (previous)
    {
        previous->Disconnect();
        previous->Release();
    }
    IConnectionsListener* server = provider ? provider->AcceptConnections(address, &port, this) : nullptr;
    if (server)
    {
        server->AddRef();
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_pclConnectionsServer = server;
    }
    IBaseLogger::Severity severity = server ? IBaseLogger::SEV_STATUS : IBaseLogger::SEV_ERROR;
    if (LoggerTakes(severity))
    {
        CXMLLogMessage record(L"Start TCP Server");
        record.AddParameter(L"Port number", port);
        record.AddParameter(L"Result", server != nullptr);
        record.Send(m_pxlLogger, severity);
    }
    return server;
}

void CMessagingProtocolManagement::DisconnectEverything()
{
    CFunctionSwitch fs("MPM::DE");
    IConnectionsListener* server;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        server = m_pclConnectionsServer;
        m_pclConnectionsServer = nullptr;
    }
    if (server)
    {
        server->Disconnect();
        server->Release();
    }
    if (m_pnpmNetworkProviders)
        m_pnpmNetworkProviders->DisconnectEverything();
    if (m_pcsConnections)
        m_pcsConnections->DisconnectAll();
    if (m_pfcmPushConnections)
        m_pfcmPushConnections->DisconnectAll();
}

void CMessagingProtocolManagement::HandleNetworkChanges()
{
    if (m_pnpmNetworkProviders && m_pisMainScheduler)
        m_pnpmNetworkProviders->RescheduleChangesTest(m_pisMainScheduler, 0);
}

void CMessagingProtocolManagement::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                                            IInternetConnection* connection,
                                                            EConversationExtent event, INetworkConnectionsProvider*)
{
    if (m_bShuttingDown || !connection)
        return;
    CFunctionSwitch fs("MPM::MCP");
    int extent = event;
    SFuncStateParam connectionParam;
    SFuncStateParam extentParam;
    SetNewFuncParam(&connectionParam, "piicConnection", &connection, EFSPT_PTR);
    SetNewFuncParam(&extentParam, "ceExtent", &extent, EFSPT_DECINT);
    fs.AddParam(&connectionParam);
    fs.AddParam(&extentParam);
    CStickyScope hold(connection);
    switch (event)
    {
    case CE_START:
        // No conversation is served on the connection: it ends here.
        connection->Disconnect();
        break;
    case CE_READ:
    case CE_WRITE:
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(event == CE_READ ? L"Failed to find connection context to read"
                                                   : L"Failed to find connection context to write");
            record.AddPointerParameter(L"Connection", connection);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        connection->Disconnect();
        break;
    default:
        break;
    }
}

void CMessagingProtocolManagement::ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int,
                                                 const void*, int, IReturnablePacket* packet)
{
    // Datagrams are not read: the buffer goes straight back.
    if (packet)
        packet->ReturnPacket();
}

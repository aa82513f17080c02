/*
 * Keeps one client per push application and routes work to it by exact name. Connect copies the
 * application's credentials and the pool's current callback, logger, settings and scheduler into a
 * new client, so setters called later do not reach clients that already exist. Messages and
 * statistics requests are passed on while the pool mutex is held. Teardown takes the clients out
 * of the list first and closes them after the mutex is released.
 */
#include "Push/FCMConnections.h"

#include <algorithm>

#include "Data/XMLLogMessage.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CFCMConnections::CFCMConnections() : m_pfacCallback(nullptr), m_pxlLogger(nullptr), m_pisScheduler(nullptr)
{
}

CFCMConnections::~CFCMConnections()
{
    // Closes the clients while the pool still holds its logger and scheduler. The credentials
    // table is wiped last.
    DisconnectAll();
    SetXMLLogger(nullptr);
    SetScheduler(nullptr);
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_fasParams.Clear();
}

void CFCMConnections::SetXMLLogger(IXMLLogger* logger)
{
    ReplaceCountedReference(m_meExclusion, m_pxlLogger, logger);
}

void CFCMConnections::SetCallback(IFCMAppCallback* callback)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pfacCallback = callback;
}

void CFCMConnections::SetServerSettings(const SFCMServerSettings& settings)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_fssServer = settings;
}

void CFCMConnections::SetScheduler(IScheduler* scheduler)
{
    ReplaceCountedReference(m_meExclusion, m_pisScheduler, scheduler);
}

void CFCMConnections::RegisterAppServerEntry(const std::string& name, long long senderId, const std::string& key)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_fasParams.RegisterAppServerEntry(name, senderId, key);
}

int CFCMConnections::GetNumAppServerEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_fasParams.GetNumEntries();
}

bool CFCMConnections::LoggerTakesWarnings() const
{
    return LoggerWants(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

bool CFCMConnections::Connect(INetworkConnectionsProvider* provider, const std::string& appName)
{
    CFunctionSwitch fs("FCMC::C");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (CFCMXMPPClient* client : m_vClients)
    {
        if (client->GetApplicationName() == appName)
            return true;
    }
    long long senderId = 0;
    std::string key;
    if (!m_fasParams.FindAppServerParams(appName, senderId, key))
    {
        if (LoggerTakesWarnings())
        {
            CXMLLogMessage record(L"Missing server parameters for FCM application");
            std::wstring name;
            mu::ConvertString(appName.data(), static_cast<int>(appName.size()), name);
            record.AddParameter(L"AppName", name.c_str());
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    CFCMXMPPClient* client = new CFCMXMPPClient();
    // This and the setters below must precede Connect, which uses the host, port, logger and
    // scheduler as soon as it starts the connection.
    client->SetApplication(appName, senderId, key);
    std::fill(key.begin(), key.end(), '\0');
    client->SetCallback(m_pfacCallback);
    client->SetLogger(m_pxlLogger);
    client->SetServerSettings(m_fssServer);
    client->SetScheduler(m_pisScheduler);
    if (!client->Connect(provider))
    {
        // The client's destructor waits for its running connection events, and such an event may
        // be calling back into the pool. Deleting under the mutex could therefore leave both
        // threads waiting for each other.
        lock.Unlock();
        delete client;
        return false;
    }
    m_vClients.push_back(client);
    return true;
}

bool CFCMConnections::EnqueueDataMessage(const std::string& appName, const std::string& token, const void* data,
                                         int length)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (CFCMXMPPClient* client : m_vClients)
    {
        // The mutex stays held during the call, so DisconnectAll cannot delete the client
        // meanwhile. A false from here can also mean that the client refused the message, for
        // example because its queue is full.
        if (client->GetApplicationName() == appName)
            return client->EnqueueDataMessage(token, data, length);
    }
    return false;
}

int CFCMConnections::GetStatistics(SFCMClientStatisticEntry* entries, int count)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // With three clients, a null array or a count of 0 returns 3, while an array with count 2
    // fills two rows and returns 2.
    if (!entries || count <= 0)
        return static_cast<int>(m_vClients.size());
    int filled = 0;
    for (CFCMXMPPClient* client : m_vClients)
    {
        if (filled >= count)
            break;
        client->GetStatistics(&entries[filled++]);
    }
    return filled;
}

void CFCMConnections::DisconnectAll()
{
    CFunctionSwitch fs("FCMC::DA");
    std::vector<CFCMXMPPClient*> clients;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // After the swap no lookup can reach these clients, so they can be closed without the
        // mutex. A Connect that runs meanwhile makes a new client, which stays in the list.
        clients.swap(m_vClients);
    }
    for (CFCMXMPPClient* client : clients)
    {
        client->Close();
        delete client;
    }
}

/*
 * Maps each network connections provider to its entities object and passes calls on to it. The map
 * owns one reference per object; Find and FindOrAddProvider add another for the caller, who works
 * with the object after the mutex is released and then calls Release. Calls that set something up
 * create a missing object, while those that stop, remove or query leave an unknown provider alone.
 * Work on all providers goes through a referenced snapshot, and a scheduled task repeats the test
 * for network changes.
 */
#include "Network/NetworkProvidersMap.h"

#include <vector>

#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CNetworkProvidersMap::CNetworkProvidersMap()
    : m_bAddressBinding(true),
      m_pcsConnections(nullptr),
      m_pxlLogger(nullptr),
      m_pstTest(new CScheduledTaskMethod<CNetworkProvidersMap>(this, &CNetworkProvidersMap::TimeToTestNetworkChanges)),
      m_pisTestScheduler(nullptr)
{
}

CNetworkProvidersMap::~CNetworkProvidersMap()
{
    // The task points back to this object, so it is taken off the scheduler before anything is
    // torn down, and deleted only at the end.
    if (m_pisTestScheduler)
    {
        m_pisTestScheduler->RemoveTask(m_pstTest, nullptr);
        m_pisTestScheduler->Release();
        m_pisTestScheduler = nullptr;
    }
    ReleaseAllResources();
    delete m_pstTest;
}

void CNetworkProvidersMap::SetLogger(IXMLLogger* logger)
{
    // The new logger is referenced before the old one is released, so setting the same logger
    // again cannot drop its last reference.
    if (logger)
        logger->AddRef();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IXMLLogger* previous = m_pxlLogger;
    m_pxlLogger = logger;
    // The old logger is released after unlocking, so that whatever its last Release runs does not
    // run under the mutex.
    lock.Unlock();
    if (previous)
        previous->Release();
}

bool CNetworkProvidersMap::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

CNetworkRelatedEntities* CNetworkProvidersMap::Find(INetworkConnectionsProvider* provider)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapProviders.find(provider);
    if (found == m_mapProviders.end())
        return nullptr;
    // The reference is taken while the mutex is still held; otherwise ReleaseNetworkProvider on
    // another thread could free the object before the caller gets it.
    found->second->AddRef();
    return found->second;
}

CNetworkRelatedEntities* CNetworkProvidersMap::FindOrAddProvider(INetworkConnectionsProvider* provider)
{
    CFunctionSwitch fs("NPM::FOAP");
    if (!provider)
        return nullptr;
    // Search and insertion share one lock, so two threads asking for the same new provider end up
    // with one object.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapProviders.find(provider);
    if (found != m_mapProviders.end())
    {
        found->second->AddRef();
        return found->second;
    }
    CNetworkRelatedEntities* entities = new AutoDeleteThreadObjectImpl<CNetworkRelatedEntities>();
    entities->AddRef(); // the map's
    // The object gets its settings before it enters the map, so nobody can find it half set up.
    entities->SetLogger(m_pxlLogger);
    entities->SetProvider(provider);
    entities->SetAddressBinding(m_bAddressBinding);
    entities->SetConnectionsSet(m_pcsConnections);
    m_mapProviders[provider] = entities;
    entities->AddRef(); // the caller's
    // The caller's reference keeps the object alive from here on, even if the provider is released
    // from the map during the rebuild.
    lock.Unlock();
    // The current local addresses are known before the caller goes on.
    entities->RebuildAddresses();
    return entities;
}

void CNetworkProvidersMap::AddNetworkProvider(INetworkConnectionsProvider* provider)
{
    CNetworkRelatedEntities* entities = FindOrAddProvider(provider);
    // Only the caller's reference goes; the map's keeps the object.
    if (entities)
        entities->Release();
}

void CNetworkProvidersMap::SetConnectionsServer(INetworkConnectionsProvider* provider, IDisconnectable* server)
{
    CNetworkRelatedEntities* entities = FindOrAddProvider(provider);
    if (!entities)
        return;
    entities->SetConnectionsServer(server);
    entities->Release();
}

bool CNetworkProvidersMap::StartDatagramsListener(INetworkConnectionsProvider* provider, const wchar_t* name,
                                                  const char* address, int& port, IPacketParser* parser)
{
    CNetworkRelatedEntities* entities = FindOrAddProvider(provider);
    if (!entities)
        return false;
    // The result is saved first because Release may destroy the object if the provider has left
    // the map meanwhile. The port is passed by reference, so a value the entities object writes
    // reaches the caller.
    bool result = entities->StartDatagramsListener(name, address, port, parser);
    entities->Release();
    return result;
}

void CNetworkProvidersMap::StopDatagramListeners(INetworkConnectionsProvider* provider, const wchar_t* name,
                                                 const char* address, int port)
{
    // A plain Find, since there is nothing to stop for a provider that was never added.
    CNetworkRelatedEntities* entities = Find(provider);
    if (!entities)
        return;
    entities->StopDatagramsListener(name, address, port);
    entities->Release();
}

bool CNetworkProvidersMap::FindOrAddPacketsReceiver(INetworkConnectionsProvider* provider, const wchar_t* name,
                                                    const char* address, IPacketParser* parser)
{
    CNetworkRelatedEntities* entities = FindOrAddProvider(provider);
    if (!entities)
        return false;
    bool result = entities->FindOrAddPacketsReceiver(name, address, parser);
    entities->Release();
    return result;
}

IPacketsSender* CNetworkProvidersMap::CreatePacketsSender(INetworkConnectionsProvider* provider, const wchar_t* name,
                                                          const char* address)
{
    CNetworkRelatedEntities* entities = FindOrAddProvider(provider);
    if (!entities)
        return nullptr;
    IPacketsSender* sender = entities->CreatePacketsSender(name, address);
    entities->Release();
    return sender;
}

int CNetworkProvidersMap::GetDatagramListeningPortForAddress(INetworkConnectionsProvider* provider,
                                                             const wchar_t* name, const char* address)
{
    CNetworkRelatedEntities* entities = Find(provider);
    // An unknown provider gives port 0.
    if (!entities)
        return 0;
    int port = entities->GetDatagramListeningPortForAddress(name, address);
    entities->Release();
    return port;
}

void CNetworkProvidersMap::AddChangesListener(INetworkConnectionsProvider* provider,
                                              INetworkAddressChangesListener* listener)
{
    // Registering adds the provider if needed, so a listener can be set before any other call
    // mentions it.
    CNetworkRelatedEntities* entities = FindOrAddProvider(provider);
    if (!entities)
        return;
    entities->AddChangesListener(listener);
    entities->Release();
}

void CNetworkProvidersMap::RemoveChangesListener(INetworkConnectionsProvider* provider,
                                                 INetworkAddressChangesListener* listener)
{
    CNetworkRelatedEntities* entities = Find(provider);
    if (!entities)
        return;
    entities->RemoveChangesListener(listener);
    entities->Release();
}

void CNetworkProvidersMap::HandleAllNetworkAddressesAsNew(INetworkConnectionsProvider* provider,
                                                          INetworkAddressChangesListener* listener)
{
    CNetworkRelatedEntities* entities = Find(provider);
    if (!entities)
        return;
    entities->HandleAllNetworkAddressesAsNew(listener);
    entities->Release();
}

void CNetworkProvidersMap::ReleaseNetworkProvider(INetworkConnectionsProvider* provider)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapProviders.find(provider);
    if (found == m_mapProviders.end())
        return;
    CNetworkRelatedEntities* entities = found->second;
    m_mapProviders.erase(found);
    // Erased under the mutex but released outside it, as this may be the last reference and its
    // cleanup can take time. Callers still holding a reference can finish their work.
    lock.Unlock();
    entities->Release();
}

INetworkConnectionsProvider* CNetworkProvidersMap::FindServerProvider(int n)
{
    CNetworkEntitiesVector snapshot;
    CopyTo(snapshot);
    for (CNetworkRelatedEntities* entities : snapshot.Entities())
    {
        if (!entities->HasConnectionsServer())
            continue;
        // Counts only entities that have a server, from 0 in the map's key order. With A lacking a
        // server and B and C having one, n = 1 skips A, counts down at B and returns C's provider.
        // Too large an n ends in null.
        if (n-- == 0)
            return entities->GetProvider();
    }
    return nullptr;
}

bool CNetworkProvidersMap::HasInterfaces()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The entities are asked under the mutex here, without a snapshot, so the map's own references
    // keep them alive.
    for (const auto& item : m_mapProviders)
        if (item.second->HasInterfaces())
            return true;
    return false;
}

void CNetworkProvidersMap::CopyTo(CNetworkEntitiesVector& snapshot)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Each Add takes a reference under the mutex, so an entity removed from the map later lives on
    // until the snapshot lets go. Elements already in the snapshot stay.
    for (const auto& item : m_mapProviders)
        snapshot.Add(item.second);
}

void CNetworkProvidersMap::RescheduleChangesTest(IScheduler* scheduler, long long delay)
{
    if (!scheduler)
        return;
    // Taking the task off first keeps a repeated call from leaving two tests pending; the new
    // delay replaces the old one.
    scheduler->RemoveTask(m_pstTest, nullptr);
    if (scheduler != m_pisTestScheduler)
    {
        // The new scheduler is referenced before the old one is given up, and the task leaves the
        // old one too, so it is pending on one scheduler at most.
        scheduler->AddRef();
        if (m_pisTestScheduler)
        {
            m_pisTestScheduler->RemoveTask(m_pstTest, nullptr);
            m_pisTestScheduler->Release();
        }
        m_pisTestScheduler = scheduler;
    }
    scheduler->Schedule(delay, "Network Changes Test", m_pstTest, nullptr, nullptr, nullptr, 0);
}

void CNetworkProvidersMap::TimeToTestNetworkChanges(IScheduler* scheduler, void*, int, bool&)
{
    TestNetworkChanges();
    // Scheduled again only after the test has finished, so the interval counts from its end and a
    // slow test does not overlap the next.
    RescheduleChangesTest(scheduler, CHANGES_TEST_INTERVAL);
}

int CNetworkProvidersMap::TestNetworkChanges()
{
    CFunctionSwitch fs("NPM::TNC");
    // Returns 1 when no provider has interfaces and 2 after a test, whether or not it found
    // changes.
    if (!HasInterfaces())
        return 1;
    CNetworkEntitiesVector snapshot;
    CopyTo(snapshot);
    // Runs on the snapshot with the mutex free, so the tests may take their time. However many
    // entities changed, one warning is sent.
    if (snapshot.TestNetworkChanges() > 0 && LoggerTakes(IBaseLogger::SEV_WARNING))
        CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Network changes detected");
    return 2;
}

void CNetworkProvidersMap::DisconnectEverything()
{
    CFunctionSwitch fs("NPM::DE");
    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> providers;
    {
        CNetworkEntitiesVector snapshot;
        CopyTo(snapshot);
        if (snapshot.Entities().empty())
            return;
        // Disconnecting comes first, with the mutex free, while both the map and the snapshot hold
        // the entities.
        snapshot.DisconnectEverything();
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // The swap empties the map in one step. The lock is declared after the snapshot and so
        // ends before it, which lets the snapshot's releases run unlocked, like the map's below.
        providers.swap(m_mapProviders);
    }
    for (const auto& item : providers)
        item.second->Release();
}

void CNetworkProvidersMap::ReleaseAllResources()
{
    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> providers;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Swapped out under the mutex and released outside it, without a disconnect call first. A
        // second run finds an empty map and does no harm.
        providers.swap(m_mapProviders);
    }
    for (const auto& item : providers)
        item.second->Release();
    SetLogger(nullptr);
}

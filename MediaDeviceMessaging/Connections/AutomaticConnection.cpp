/*
 * Opens, ranks and closes the messaging connections that run from the local addresses to one
 * target. A new address makes HandleNewNetworkAddress build a context with this object as its
 * probe; when that context reports itself connected, HandleConnectionStateChange records it as a
 * path, in the index set and in the map by local address. When the last path ends,
 * HandleNoPathLeft under Prioritize has the hub announce the addresses again, which restarts the
 * cycle. m_meExclusion guards both collections, the priority and the counted pointers; what is
 * needed from them is copied or swapped out under it and used after unlocking.
 */
#include "Connections/AutomaticConnection.h"

#include <vector>

#include "Data/XMLLogMessage.h"
#include "Network/ConnectionsSet.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Wire/MonitorIdentification.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

// A current priority of -1 means that no path exists; the methods that remove the last path put it
// back to that.
CAutomaticConnection::CAutomaticConnection()
    : m_pachHub(nullptr),
      m_pcsConnections(nullptr),
      m_pncpProvider(nullptr),
      m_picpProbe(nullptr),
      m_pxlLogger(nullptr),
      m_pcisIndices(new CConnectionIndicesSet()),
      m_pmiIdentification(nullptr),
      m_pgmcGuestChannel(nullptr),
      m_psmStreamingMap(nullptr),
      m_pgcmGuestChannels(nullptr),
      m_pConnectionParameters(nullptr),
      m_placmPaths(new CLocalAddressConnectionMap()),
      m_etlpProtocol(ETLP_ANY),
      m_ecfFormat(ECF_UNKNOWN),
      m_eniupPolicy(ENIUP_PRIORITIZE),
      m_iTCPPort(0),
      m_iUDPPort(0),
      m_iCurrentPriority(-1),
      m_bSecure(false)
{
}

// Disconnect runs before the deletes because it swaps the contents out of both containers, and it
// still needs the connections set to close the paths.
CAutomaticConnection::~CAutomaticConnection()
{
    Disconnect();
    delete m_pcisIndices;
    delete m_placmPaths;
}

bool CAutomaticConnection::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

void CAutomaticConnection::AddSource(CXMLLogMessage& record, const wchar_t* interfaceName, const char* localAddress)
{
    if (interfaceName && *interfaceName)
        record.AddParameter(L"Interface", interfaceName);
    else
        record.AddParameter(L"Source Address", localAddress ? localAddress : "");
}

// The old hub is released after the unlock, since a last Release can run a destructor, which would
// otherwise run under this lock. Taking the new reference first keeps an object alive when it is
// set again over itself. The next two setters keep the same order.
void CAutomaticConnection::SetProtocol(IAutomaticConnectionHub* hub)
{
    if (hub)
        hub->AddRef();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IAutomaticConnectionHub* previous = m_pachHub;
    m_pachHub = hub;
    lock.Unlock();
    if (previous)
        previous->Release();
}

void CAutomaticConnection::SetConnectionProbe(IConnectionProbe* probe)
{
    if (probe)
        probe->AddRef();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IConnectionProbe* previous = m_picpProbe;
    m_picpProbe = probe;
    lock.Unlock();
    if (previous)
        previous->Release();
}

void CAutomaticConnection::SetGuestMonitorChannel(IGuestMonitorChannel* channel)
{
    if (channel)
        channel->AddRef();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IGuestMonitorChannel* previous = m_pgmcGuestChannel;
    m_pgmcGuestChannel = channel;
    lock.Unlock();
    if (previous)
        previous->Release();
}

void CAutomaticConnection::SetMonitorIdentification(CMonitorIdentification* identification)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Copying from the object's own record would read it after the delete below, so that case ends
    // here, as does null over null.
    if (identification == m_pmiIdentification)
        return;
    delete m_pmiIdentification;
    m_pmiIdentification = nullptr;
    if (identification)
    {
        m_pmiIdentification = new CMonitorIdentification();
        m_pmiIdentification->m_wsUserName = identification->m_wsUserName;
        m_pmiIdentification->m_wsPassword = identification->m_wsPassword;
    }
}

int CAutomaticConnection::GetCurrentPriority()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_iCurrentPriority;
}

// The reference is added under the lock, because SetConnectionProbe or Disconnect could otherwise
// release the probe between the reading of the pointer and its use.
IConnectionProbe* CAutomaticConnection::TakeProbeReference()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_picpProbe)
        m_picpProbe->AddRef();
    return m_picpProbe;
}

// Turns one announced address into a configured context in the connections set. It becomes a path
// only later, when the context reports itself connected. The address is skipped when Prioritize
// already has a path at least as good, when the hub is gone or shutting down, or when the set has
// a matching context.
void CAutomaticConnection::HandleNewNetworkAddress(INetworkConnectionsProvider* provider,
                                                   const wchar_t* interfaceName, ENetworkInterfaceType type,
                                                   int priority, const char* localAddress)
{
    CFunctionSwitch fs("AC::HNNA");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // A smaller number is better and a tie is refused: with a path of priority 1, an address of
    // priority 1 or 2 stops here and one of priority 0 goes on. While no path is connected, each
    // address may start its own attempt.
    if (!m_pcisIndices->IsEmpty() && m_eniupPolicy == ENIUP_PRIORITIZE && priority >= m_iCurrentPriority)
    {
        int current = m_iCurrentPriority;
        lock.Unlock();
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Automatic connection found new lower priority network address");
            record.AddParameter(L"Target Address", m_sTarget.c_str());
            AddSource(record, interfaceName, localAddress);
            record.AddParameter(L"Current connection priority", current);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    IAutomaticConnectionHub* hub = m_pachHub;
    if (!hub)
        return;
    // This reference lets the hub be used after the unlock, even if Disconnect clears m_pachHub
    // and releases its own meanwhile.
    CStickyScope holdHub(hub);
    lock.Unlock();
    if (hub->IsShuttingDown() || !m_pcsConnections)
        return;

    // Addresses are announced again after the last path ends, and some may still have a context,
    // so a match here prevents a second one.
    CStickyScope existing;
    IMessagingConnectionContext* found = m_pcsConnections->FindMatchingContext(
        provider, interfaceName, localAddress, m_sTarget.c_str(), m_iTCPPort, m_iUDPPort, existing);
    if (found)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Automatic connection ignoring existing context");
            AddSource(record, interfaceName, localAddress);
            record.AddParameter(L"Target Address", m_sTarget.c_str());
            record.AddParameter(L"Connected", found->IsConnected());
            record.AddParameter(L"Valid", found->IsValid());
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Connecting to server");
        AddSource(record, interfaceName, localAddress);
        record.AddParameter(L"Target Address", m_sTarget.c_str());
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }

    IMessagingConnectionContext* context = hub->CreateMessagingContext();
    if (!context)
        return;
    CStickyScope holdContext(context);
    IConnectionsHub* management = hub->GetProtocolManagement();
    bool startConversation = false;
    if (m_etlpProtocol == ETLP_TCP)
    {
        IInternetConnection* connection = provider ? provider->CreateConnectionObject() : nullptr;
        if (!connection)
            return;
        CStickyScope holdConnection(connection);
        connection->SetLocalAddress(localAddress);
        connection->SetInterfaceName(interfaceName);
        context->SetTransportProtocol(m_etlpProtocol);
        context->SetTCPContextParameters(management, connection, false, m_sTarget.c_str(), "", m_iTCPPort, false,
                                         m_pxlLogger, provider, m_ecfFormat, m_bSecure);
        context->SetLocalAddress(localAddress);
        context->SetInterfaceName(interfaceName);
        context->SetConnectionParameters(m_pConnectionParameters);
    }
    else
    {
        context->SetUDPContextParameters(management, false, m_sTarget.c_str(), "", m_iUDPPort, m_pxlLogger, provider,
                                         ECF_VUZ_BINARY_ZLIB);
        context->SetLocalAddress(localAddress);
        context->SetInterfaceName(interfaceName);
        // The path's datagrams leave from the listener of this local address.
        if (!context->InitPacketsSender(startConversation))
            return;
        if (m_bSecure)
            context->SetSecurePacketStream();
        else if (m_etlpProtocol == ETLP_ANY)
            context->SetPacketStream();
    }

    context->SetOutgoingConnectionFlags(true);
    context->SetConnectionProbe(this);
    context->SetInterfaceType(type);
    context->SetPriority(priority);
    context->SetDisconnectionTime(hub->GetDisconnectionTime(), false);
    // The user name and password are copied under the lock because SetMonitorIdentification and
    // Disconnect can delete the stored object; the context then gets the local copy with the lock
    // free.
    lock.Lock(WAIT_FOREVER);
    CMonitorIdentification identification;
    bool hasIdentification = m_pmiIdentification != nullptr;
    if (hasIdentification)
    {
        identification.m_wsUserName = m_pmiIdentification->m_wsUserName;
        identification.m_wsPassword = m_pmiIdentification->m_wsPassword;
    }
    IGuestMonitorChannel* channel = m_pgmcGuestChannel;
    CStickyScope holdChannel(channel);
    lock.Unlock();
    if (hasIdentification)
        context->SetLocalMonitorIdentification(&identification);
    if (channel)
    {
        context->SetGuestMonitorChannelID(channel->GetIdentifier());
        context->SetReliableSendingBuffer(channel->GetReliableSendingBuffer());
        channel->AddAttachedContext();
    }

    // Added only now, so the set receives a context whose address, priority, probe and
    // identification are already in place.
    m_pcsConnections->AddConnectionContext(context);
    if (context->HasStreamTransport())
        context->OneSecondPassed();
    else if (startConversation)
        context->ScheduleStartClientConversation();
}

// Keeps the paths in step with what the contexts report. A lost path leaves both collections, and
// the last one leads to HandleNoPathLeft; a connected one is refused, added beside the others or
// put in their place, by policy and priority. Reports after Disconnect are ignored, as m_pachHub
// is null by then. The probe hears of each path that is added, but of a loss only when none is
// left.
void CAutomaticConnection::HandleConnectionStateChange(IMessagingConnectionContext* context, const char* localAddress,
                                                       int priority, bool connected)
{
    CFunctionSwitch fs("AC::HCSC");
    if (!context)
        return;
    std::string address = localAddress ? localAddress : "";
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_pachHub)
        return;
    CStickyScope holdContext(context);

    if (!connected)
    {
        if (!m_pcisIndices->RemoveConnection(context))
            return; // not a path: nothing changes
        // Two contexts can share an address: if B connected from the address of A, the map holds
        // B, and the end of A takes B out here and must put it back. Take hands over a counted
        // reference, which the Release after the unlock returns.
        IMessagingConnectionContext* path = m_placmPaths->Take(address);
        if (path && path != context)
            m_placmPaths->Set(address, path); // another path took the address meanwhile
        bool noneLeft = m_pcisIndices->IsEmpty();
        if (noneLeft)
            m_iCurrentPriority = -1;
        lock.Unlock();
        if (path)
            path->Release();
        context->SetPreferredContextProvider(nullptr);
        if (noneLeft)
            HandleNoPathLeft(context, address.c_str(), priority);
        return;
    }

    CConnectionIndicesSet dropped;
    CLocalAddressConnectionMap droppedPaths;
    if (!m_pcisIndices->IsEmpty())
    {
        if (m_pcisIndices->Find(context))
            return;
        if (m_eniupPolicy == ENIUP_PRIORITIZE)
        {
            // With a current priority of 1, a context that connects with 2 is closed again, one
            // with 0 replaces the paths, and one with 1 passes both tests and is added.
            if (m_iCurrentPriority < priority)
            {
                int current = m_iCurrentPriority;
                lock.Unlock();
                if (LoggerTakes(IBaseLogger::SEV_WARNING))
                {
                    CXMLLogMessage record(L"Automatic disconnection by priority");
                    record.AddParameter(L"Source Address", address.c_str());
                    record.AddParameter(L"Target Address", m_sTarget.c_str());
                    record.AddParameter(L"Existing priority", current);
                    record.AddParameter(L"New priority", priority);
                    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
                }
                if (m_pcsConnections)
                    m_pcsConnections->DisconnectIfMember(context);
                return;
            }
            if (priority < m_iCurrentPriority)
            {
                // A better path: the current ones go (they are no paths any more when they
                // report their end).
                dropped.Swap(*m_pcisIndices);
                droppedPaths.Swap(*m_placmPaths);
            }
        }
    }
    m_pcisIndices->AddConnection(context);
    m_placmPaths->Set(address, context);
    // Under Prioritize this is the best priority among the paths; otherwise it is that of the
    // latest path and is not compared with anything.
    m_iCurrentPriority = priority;
    lock.Unlock();

    context->SetPreferredContextProvider(this);
    // The replaced paths stop asking this object for a preferred context before they are closed.
    // The map's references go last, so the contexts still exist during both steps.
    droppedPaths.ForEach([](IMessagingConnectionContext* path) { path->SetPreferredContextProvider(nullptr); });
    dropped.Disconnect(m_pcsConnections);
    droppedPaths.RemoveAll();

    IConnectionProbe* probe = TakeProbeReference();
    if (probe)
    {
        probe->HandleConnectionStateChange(context, localAddress, priority, true);
        probe->Release();
    }
    if (m_eniupPolicy == ENIUP_PRIORITIZE && m_pcsConnections)
    {
        int count = m_pcsConnections->DisconnectByPriority(m_pncpProvider, priority, m_sTarget.c_str(), m_iTCPPort,
                                                            m_iUDPPort, context);
        if (count > 0 && LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Connections disconnected by priority");
            record.AddParameter(L"Source Address", address.c_str());
            record.AddParameter(L"Target Address", m_sTarget.c_str());
            record.AddParameter(L"Existing priority", priority);
            record.AddParameter(L"Number of disconnections", count);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
    }
}

// Must be called with the lock free, because ApplyNetworkAddresses calls back into
// HandleNewNetworkAddress on this object. With no path left, the priority test there turns no
// address away. After Disconnect the hub pointer is null and no new attempt starts.
void CAutomaticConnection::HandleNoPathLeft(IMessagingConnectionContext* context, const char* localAddress,
                                            int priority)
{
    IConnectionProbe* probe = TakeProbeReference();
    if (probe)
    {
        probe->HandleConnectionStateChange(context, localAddress, priority, false);
        probe->Release();
    }
    if (m_eniupPolicy != ENIUP_PRIORITIZE)
        return;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IAutomaticConnectionHub* hub = m_pachHub;
    CStickyScope holdHub(hub);
    lock.Unlock();
    // A connection attempt starts on every address whose context does not exist yet.
    if (hub)
        hub->ApplyNetworkAddresses(m_pncpProvider, this);
}

// An address without a path is ignored. The path leaves both collections before its Disconnect, so
// when the context then reports its end, HandleConnectionStateChange no longer finds it and the
// probe is not told twice.
void CAutomaticConnection::HandleNetworkAddressLoss(INetworkConnectionsProvider*, const wchar_t*,
                                                    ENetworkInterfaceType, int, const char* localAddress)
{
    CFunctionSwitch fs("AC::HNAL");
    std::string address = localAddress ? localAddress : "";
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IMessagingConnectionContext* path = m_placmPaths->Take(address);
    if (!path)
        return;
    CStickyScope hold(path);
    path->Release(); // the map's; the scope holds it now
    bool wasPath = m_pcisIndices->RemoveConnection(path) != 0;
    bool noneLeft = wasPath && m_pcisIndices->IsEmpty();
    int current = m_iCurrentPriority;
    if (noneLeft)
        m_iCurrentPriority = -1;
    lock.Unlock();
    if (!wasPath)
        return;
    path->SetPreferredContextProvider(nullptr);
    path->Disconnect();
    if (noneLeft)
        HandleNoPathLeft(path, address.c_str(), current);
}

IMessagingConnectionContext* CAutomaticConnection::GetPreferredConnectionContext(IMessagingConnectionContext* context,
                                                                                 CStickyScope& scope)
{
    CFunctionSwitch fs("AC::GPCC");
    CLocalAddressConnectionMap paths;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // With fewer than two paths there is nothing to choose, so the caller's own context comes
        // back and scope stays unassigned.
        if (m_placmPaths->GetCount() < 2)
            return context;
        m_placmPaths->CopyTo(paths);
    }
    IMessagingConnectionContext* best = paths.GetMostAvailableContext();
    scope.Assign(best);
    return best;
}

double CAutomaticConnection::GetAverageQueueSaturation()
{
    CLocalAddressConnectionMap paths;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_placmPaths->CopyTo(paths);
    }
    return paths.GetAverageQueueSaturation();
}

long long CAutomaticConnection::GetShortestOutputQueueDelayTime()
{
    CLocalAddressConnectionMap paths;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_placmPaths->CopyTo(paths);
    }
    return paths.GetShortestOutputQueueDelayTime();
}

// Counts the local addresses that have a path, so two contexts from one address count once.
int CAutomaticConnection::GetConnectionsCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_placmPaths->GetCount();
}

// Takes everything out under the lock and undoes it with the lock free. Once m_pachHub is null,
// state reports are ignored, so no path can be added while the old ones close. A second call, such
// as the destructor's, finds null pointers and empty collections.
void CAutomaticConnection::Disconnect()
{
    CFunctionSwitch fs("AC::Disc");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IGuestMonitorChannel* channel = m_pgmcGuestChannel;
    m_pgmcGuestChannel = nullptr;
    IAutomaticConnectionHub* hub = m_pachHub;
    m_pachHub = nullptr;
    CConnectionIndicesSet paths;
    paths.Swap(*m_pcisIndices);
    CLocalAddressConnectionMap pathsByAddress;
    pathsByAddress.Swap(*m_placmPaths);
    IConnectionProbe* probe = m_picpProbe;
    m_picpProbe = nullptr;
    CMonitorIdentification* identification = m_pmiIdentification;
    m_pmiIdentification = nullptr;
    m_iCurrentPriority = -1;
    lock.Unlock();

    if (channel)
    {
        unsigned int id = channel->GetIdentifier();
        if (m_pgcmGuestChannels)
            m_pgcmGuestChannels->RemoveChannel(id);
        std::vector<SStreamSource> sources;
        // The map fills sources with the streams it detached from this channel; each is then
        // stopped through the hub, which is why the hub is released only further down.
        if (m_psmStreamingMap)
        {
            SStreamTarget target;
            target.m_iKind = SStreamTarget::KIND_GUEST;
            target.m_uiIdentifier = id;
            m_psmStreamingMap->Disconnect(target, sources);
        }
        if (hub)
            for (const SStreamSource& source : sources)
                hub->StopStreaming(source);
        channel->Release();
    }
    if (hub)
    {
        hub->RemoveChangesListener(m_pncpProvider, this);
        hub->Release();
    }
    pathsByAddress.ForEach([](IMessagingConnectionContext* path) { path->SetPreferredContextProvider(nullptr); });
    paths.Disconnect(m_pcsConnections);
    pathsByAddress.RemoveAll();
    if (probe)
        probe->Release();
    delete identification;
}

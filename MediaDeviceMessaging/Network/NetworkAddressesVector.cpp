/*
 * Keeps the list of a provider's local addresses in step with its network interfaces. Rebuild
 * reads the interfaces, adds new addresses through GetOrAdd, which may open a datagram listener
 * and tells the change listeners, then takes vanished ones out and passes them to
 * HandleAddressLoss. Each element of the list owns one reference to its entry, and the mutex
 * guards the list, the seen marks and the automatic listener settings. Change listeners are called
 * without that mutex, so they may call back. SetProvider has to come before Rebuild, which does
 * nothing without an interface list.
 */
#include "Network/NetworkAddressesVector.h"

#include <cstring>
#include <cwchar>

#include "Runtime/LoggerInterfaces.h"
#include "Data/XMLLogMessage.h"
#include "Network/ChangeListenersVec.h"
#include "Network/ConnectionsSet.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CNetworkAddressesVector::CNetworkAddressesVector()
    : m_pncpProvider(nullptr),
      m_pppAutomaticParser(nullptr),
      m_pniInterfaces(nullptr),
      m_pcsConnections(nullptr),
      m_pxlLogger(nullptr),
      m_bAutomaticListeners(false),
      m_iAutomaticPort(0)
{
}

CNetworkAddressesVector::~CNetworkAddressesVector()
{
    // The entries go before the logger: an entry destroyed here closes its receiver and may log
    // that through a logger pointer for which it holds no reference.
    RemoveAll();
    SetLogger(nullptr);
}

// Entries already in the list keep the provider they were created with; only later ones get the
// new one.
void CNetworkAddressesVector::SetProvider(INetworkConnectionsProvider* provider)
{
    m_pncpProvider = provider;
    m_pniInterfaces = provider ? provider->GetNetworkInterfaces() : nullptr;
}

void CNetworkAddressesVector::SetLogger(IXMLLogger* logger)
{
    // The new logger is referenced before the old one is released, so setting the same logger
    // again cannot destroy it in between.
    if (logger)
        logger->AddRef();
    IXMLLogger* previous = m_pxlLogger;
    m_pxlLogger = logger;
    if (previous)
        previous->Release();
}

bool CNetworkAddressesVector::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

int CNetworkAddressesVector::GetCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_vEntries.size());
}

// The entry is returned with a reference in scope, taken under the mutex, so it stays valid even
// if a Rebuild drops it from the list. Null leaves the scope unassigned.
SNetworkAddressEntry* CNetworkAddressesVector::Get(const char* address, const wchar_t* name, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (SNetworkAddressEntry* entry : m_vEntries)
    {
        if (entry->Matches(address, name))
        {
            scope.Assign(entry);
            return entry;
        }
    }
    return nullptr;
}

// Returns the entry for the interface at index, creating it when the pair of address and name is
// new. The candidate is filled before the mutex is taken, and the search and the insertion share
// one lock, so two threads cannot add the same address twice. Only the call that inserts goes on
// to open a listener and announce the address.
SNetworkAddressEntry* CNetworkAddressesVector::GetOrAdd(int index, CStickyScope& scope)
{
    CFunctionSwitch fs("NAV::GOA");
    if (!m_pniInterfaces)
        return nullptr;
    // The interface's values, read once: the new entry if the address is new.
    SNetworkAddressEntry* created = new AutoDeleteThreadObjectImpl<SNetworkAddressEntry>();
    // Keeps the candidate alive during this call and destroys it on the early returns, when the
    // address is empty or already listed.
    CStickyScope hold(created);
    created->FromNetworkIntefaceIndex(m_pniInterfaces, index);
    created->m_pncpProvider = m_pncpProvider;
    if (created->m_szAddress[0] == '\0')
        return nullptr; // the index is no longer in the interface list

    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (SNetworkAddressEntry* entry : m_vEntries)
    {
        if (entry->Matches(created->m_szAddress, created->m_wszInterfaceName))
        {
            scope.Assign(entry);
            return entry;
        }
    }
    // Set only on insertion, so a discarded candidate has no logger.
    created->m_pxlLogger = m_pxlLogger;
    created->AddRef(); // the list's
    m_vEntries.push_back(created);
    scope.Assign(created);
    // The settings are copied under the mutex because the listener is opened after the unlock. The
    // copy of the port also takes the value written back, leaving the configured port as it was.
    bool automatic = m_bAutomaticListeners;
    int port = m_iAutomaticPort;
    IPacketParser* parser = m_pppAutomaticParser;
    lock.Unlock();

    // The listener is opened before the announcement, so whoever hears of the new address finds
    // datagram reception already attempted. A failure is logged as an error, but the address stays
    // listed and is still announced.
    if (automatic)
    {
        bool started = created->StartDatagramsListener(port, parser);
        IBaseLogger::Severity severity = started ? IBaseLogger::SEV_WARNING : IBaseLogger::SEV_ERROR;
        if (LoggerTakes(severity))
        {
            CXMLLogMessage record(L"Listening to packets (automatically)");
            record.AddParameter(L"Interface", static_cast<const wchar_t*>(created->m_wszInterfaceName));
            record.AddParameter(L"Address", static_cast<const char*>(created->m_szAddress));
            record.AddParameter(L"Port", created->GetPort());
            record.AddParameter(L"Started", started);
            record.Send(m_pxlLogger, severity);
        }
    }

    // The change listeners are called from a copy of their list, so one that adds or removes
    // listeners during the call does not disturb the loop.
    CChangeListenersVec listeners;
    m_clsListeners.ToVec(listeners);
    CChangeListenersVec::TListeners members;
    listeners.Members(members);
    for (INetworkAddressChangesListener* listener : members)
        listener->HandleNewNetworkAddress(m_pncpProvider, created->m_wszInterfaceName, created->m_enitType,
                                          created->m_iPriority, created->m_szAddress);
    return created;
}

// Marks every entry unseen, marks those the interfaces still report, and drops the rest. If the
// list holds A and B and the interfaces report B and C, C is added and announced, A is lost, and
// the result is 1, the number of lost addresses.
int CNetworkAddressesVector::Rebuild()
{
    CFunctionSwitch fs("NAV::RB");
    if (!m_pniInterfaces)
        return 0;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (SNetworkAddressEntry* entry : m_vEntries)
            entry->m_bSeen = false;
    }
    // New addresses are announced here, before any loss.
    int count = m_pniInterfaces->GetNumInterfaces();
    for (int i = 0; i < count; ++i)
    {
        // The scope keeps the entry alive between GetOrAdd, which has already let go of the mutex,
        // and the marking below.
        CStickyScope scope;
        SNetworkAddressEntry* entry = GetOrAdd(i, scope);
        if (entry)
        {
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            entry->m_bSeen = true;
        }
    }
    // Out of the list before anybody hears of the loss.
    TEntries lost;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        TEntries kept;
        kept.reserve(m_vEntries.size());
        // Moves pointers without touching the counts: the list's reference to a lost entry passes
        // to lost and is released at the end.
        for (SNetworkAddressEntry* entry : m_vEntries)
            (entry->m_bSeen ? kept : lost).push_back(entry);
        m_vEntries.clear();
        m_vEntries.insert(m_vEntries.end(), kept.begin(), kept.end());
    }
    for (SNetworkAddressEntry* entry : lost)
        HandleAddressLoss(entry);
    // Released only after every loss was handled, since HandleAddressLoss reads the entry's texts
    // and passes them on.
    for (SNetworkAddressEntry* entry : lost)
        entry->Release();
    return static_cast<int>(lost.size());
}

// Runs without the list's mutex, on an entry already out of the list. The order is to stop
// receiving, tell the change listeners, and then disconnect the contexts still using the address.
// The caller's reference must last until this returns.
void CNetworkAddressesVector::HandleAddressLoss(SNetworkAddressEntry* entry)
{
    CFunctionSwitch fs("NAV::HAL");
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Lost local address");
        record.AddParameter(L"Address", static_cast<const char*>(entry->m_szAddress));
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    entry->DisconnectPacketsReceiver();

    CChangeListenersVec listeners;
    m_clsListeners.ToVec(listeners);
    CChangeListenersVec::TListeners members;
    listeners.Members(members);
    for (INetworkAddressChangesListener* listener : members)
        listener->HandleNetworkAddressLoss(m_pncpProvider, entry->m_wszInterfaceName, entry->m_enitType,
                                           entry->m_iPriority, entry->m_szAddress);

    // The match is by provider and address text without the interface name, so contexts on the
    // same address under another name are disconnected too. Without a connections set the count is
    // 0.
    int disconnected = m_pcsConnections ? m_pcsConnections->DisconnectByLocalAddress(m_pncpProvider,
                                                                                      entry->m_szAddress)
                                        : 0;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Connection contexts disconnected");
        record.AddParameter(L"Number of contexts", disconnected);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
}

// Applies to addresses added from now on. Entries already in the list get a listener only through
// StartDatagramsListeners.
void CNetworkAddressesVector::SetAutomaticDatagramListeners(int port, IPacketParser* parser)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bAutomaticListeners = true;
    m_iAutomaticPort = port;
    m_pppAutomaticParser = parser;
}

void CNetworkAddressesVector::UnsetAutomaticDatagramListeners()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The port and parser are kept, unlike in DisableAutomaticDatagramListeners. Neither of the
    // two closes listeners that are already open.
    m_bAutomaticListeners = false;
}

void CNetworkAddressesVector::DisableAutomaticDatagramListeners()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bAutomaticListeners = false;
    m_iAutomaticPort = 0;
    m_pppAutomaticParser = nullptr;
}

bool CNetworkAddressesVector::AreAutomaticListenersOn()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_bAutomaticListeners;
}

void CNetworkAddressesVector::StartDatagramsListeners(int port, IPacketParser* parser)
{
    // The list's mutex is held while each entry takes its receiver mutex. Code holding a receiver
    // mutex must therefore not ask for the list's, or the two could deadlock.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (SNetworkAddressEntry* entry : m_vEntries)
    {
        // Each entry gets a fresh copy, because the call writes the port back and the next entry
        // must still be asked for the original one.
        int requested = port;
        entry->StartDatagramsListener(requested, parser);
    }
}

// Port 0 closes the listener of every entry; another number closes only those of entries with that
// port.
void CNetworkAddressesVector::StopDatagramsListeners(int port)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (SNetworkAddressEntry* entry : m_vEntries)
        entry->StopDatagramsListener(port);
}

// Unlike StopDatagramsListeners(0), this logs each closed receiver and leaves the entries' port
// numbers as they were.
void CNetworkAddressesVector::StopDatagramListeners()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (SNetworkAddressEntry* entry : m_vEntries)
        entry->DisconnectPacketsReceiver();
}

void CNetworkAddressesVector::AddChangesListener(INetworkAddressChangesListener* listener)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_clsListeners.Add(listener);
}

void CNetworkAddressesVector::RemoveChangesListener(INetworkAddressChangesListener* listener)
{
    bool removed;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        removed = m_clsListeners.Remove(listener);
    }
    // The list's reference is dropped after the unlock, since it may be the last one and the
    // listener's destructor would otherwise run under the mutex. A listener that was not in the
    // list is not released.
    if (removed)
        listener->Release();
}

// Brings one listener up to date by announcing to it the addresses already known, as if each had
// just appeared. Nothing is opened and no other listener hears of it.
void CNetworkAddressesVector::HandleAllNetworkAddressesAsNew(INetworkAddressChangesListener* listener)
{
    CFunctionSwitch fs("NAV::HANAAN");
    if (!listener)
        return;
    // The entries are walked on a copy, so the listener may call back into the list.
    TEntries entries;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        entries.reserve(m_vEntries.size());
        for (SNetworkAddressEntry* entry : m_vEntries)
        {
            // The extra reference keeps the entry's texts valid if it is lost while the listener
            // is being called.
            entry->AddRef();
            entries.push_back(entry);
        }
    }
    for (SNetworkAddressEntry* entry : entries)
        listener->HandleNewNetworkAddress(m_pncpProvider, entry->m_wszInterfaceName, entry->m_enitType,
                                          entry->m_iPriority, entry->m_szAddress);
    for (SNetworkAddressEntry* entry : entries)
        entry->Release();
}

// Disconnects the listeners from a copy, which keeps the loop steady if one removes itself on the
// way, and then empties the list of listeners.
void CNetworkAddressesVector::RemoveAllAutoConnectionObjects()
{
    CFunctionSwitch fs("NAV::RAACO");
    CChangeListenersVec listeners;
    m_clsListeners.ToVec(listeners);
    listeners.DisconnectAll();
    m_clsListeners.ReleaseAll();
}

// Shares the entries instead of duplicating them: both lists then refer to the same objects and
// receivers. They are appended to what other already holds, without a check for duplicates. Only
// this list's mutex is taken, so other must not be in use by another thread. Change listeners and
// automatic settings are not carried over.
void CNetworkAddressesVector::CopyTo(CNetworkAddressesVector& other)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    other.SetLogger(m_pxlLogger);
    other.SetProvider(m_pncpProvider);
    other.m_vEntries.reserve(other.m_vEntries.size() + m_vEntries.size());
    for (SNetworkAddressEntry* entry : m_vEntries)
    {
        entry->AddRef();
        other.m_vEntries.push_back(entry);
    }
}

// Empties the list without announcing losses or disconnecting contexts. A receiver is closed only
// if its entry is destroyed with this release; an entry shared through CopyTo or held by a scope
// keeps listening.
void CNetworkAddressesVector::RemoveAll()
{
    TEntries entries;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        entries.reserve(m_vEntries.size());
        entries.insert(entries.end(), m_vEntries.begin(), m_vEntries.end());
        m_vEntries.clear();
    }
    // Released outside the mutex, because destroying an entry disconnects its receiver.
    for (SNetworkAddressEntry* entry : entries)
        entry->Release();
}

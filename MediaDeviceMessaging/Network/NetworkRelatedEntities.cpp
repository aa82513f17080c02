/*
 * Runs one provider's listeners, TCP server and change notifications in one of two modes: a single
 * default receiver held here, or one receiver for each entry of the address list. The mode follows
 * from the address argument, the interface list taken in SetProvider and the binding setting, so
 * SetProvider has to come before the listener calls. The default receiver and the server are
 * swapped under m_meExclusion, and what was swapped out is disconnected or released with the mutex
 * free. Work on the whole address list goes through a snapshot. ReleaseResources ends it all and
 * can run more than once.
 */
#include "Network/NetworkRelatedEntities.h"

#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// Null and "" both count as "no address", which selects the default receiver or all addresses.
bool IsEmpty(const char* text)
{
    return !text || !*text;
}

// Uses up the caller's reference, so the pointer must have been taken out of its member first.
// Null is accepted, which lets callers pass on whatever the swap gave them. Also used for the TCP
// server.
void CloseReceiver(IDisconnectable* object)
{
    if (object)
    {
        object->Disconnect();
        object->Release();
    }
}

} // namespace

// Binding starts switched on, but it affects listening only once SetProvider has found an
// interface list; until then the default receiver is used.
CNetworkRelatedEntities::CNetworkRelatedEntities()
    : m_pncpProvider(nullptr),
      m_pprDefaultReceiver(nullptr),
      m_pdConnectionsServer(nullptr),
      m_pniInterfaces(nullptr),
      m_pxlLogger(nullptr),
      m_bAddressBinding(true)
{
}

CNetworkRelatedEntities::~CNetworkRelatedEntities()
{
    ReleaseResources();
}

// No reference is taken here, so the provider must stay alive while this object uses it. A null
// provider also clears the interface list, after which TestNetworkChanges reports no change.
void CNetworkRelatedEntities::SetProvider(INetworkConnectionsProvider* provider)
{
    m_pncpProvider = provider;
    m_pniInterfaces = provider ? provider->GetNetworkInterfaces() : nullptr;
    m_navAddresses.SetProvider(provider);
}

void CNetworkRelatedEntities::SetLogger(IXMLLogger* logger)
{
    // The new logger is referenced before the old one is released, so that setting the same logger
    // again cannot drop its last reference.
    if (logger)
        logger->AddRef();
    IXMLLogger* previous = m_pxlLogger;
    m_pxlLogger = logger;
    if (previous)
        previous->Release();
    m_navAddresses.SetLogger(logger);
}

bool CNetworkRelatedEntities::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

void CNetworkRelatedEntities::LogAddress(const wchar_t* text, const wchar_t* name, const char* address,
                                         IBaseLogger::Severity severity)
{
    if (!LoggerTakes(severity))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Interface", name ? name : L"Null");
    record.AddParameter(L"Address", address ? address : "Null");
    record.Send(m_pxlLogger, severity);
}

void CNetworkRelatedEntities::SetConnectionsServer(IDisconnectable* server)
{
    // The member owns this reference. A server that is replaced is only released, not
    // disconnected; DisconnectMainServer does both.
    if (server)
        server->AddRef();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IDisconnectable* previous = m_pdConnectionsServer;
    m_pdConnectionsServer = server;
    // Unlocked before the release, since that may destroy the old server and its destructor should
    // not run under this mutex.
    lock.Unlock();
    if (previous)
        previous->Release();
}

bool CNetworkRelatedEntities::HasConnectionsServer()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_pdConnectionsServer != nullptr;
}

// There are three routes: an address found in the list uses its entry, no address with binding
// opens a socket on every address, and the rest end at the one default listener.
bool CNetworkRelatedEntities::StartDatagramsListener(const wchar_t* name, const char* address, int& port,
                                                     IPacketParser* parser)
{
    CFunctionSwitch fs("NRE::SDL");
    bool bound = m_pniInterfaces && m_bAddressBinding;
    if (!IsEmpty(address))
    {
        CStickyScope scope;
        SNetworkAddressEntry* entry = m_navAddresses.Get(address, name, scope);
        if (entry)
            return entry->StartDatagramsListener(port, parser);
        // With binding, an unknown address is refused. Without it, control falls through and the
        // provider is asked for a default listener on that address.
        if (bound)
        {
            LogAddress(L"Missing listen address", name, address, IBaseLogger::SEV_WARNING);
            return false;
        }
    }
    else if (bound)
    {
        // Every current address gets its own socket on the requested port, and so does
        // every address that comes up later.
        CNetworkAddressesVector snapshot;
        // Sockets are opened on the copy's entries, and success is then read from the same
        // entries. With three addresses of which one opens, opened is 1 and the call succeeds.
        m_navAddresses.CopyTo(snapshot);
        snapshot.StartDatagramsListeners(port, parser);
        int opened = 0;
        for (SNetworkAddressEntry* entry : snapshot.Entries())
            if (entry->HasReceiver())
                ++opened;
        // Set before the result is looked at: even when opened is 0 and the call returns false, an
        // address that comes up later still gets its listener.
        m_navAddresses.SetAutomaticDatagramListeners(port, parser);
        if (opened > 0)
            return true;
        // Not one socket could be opened: that is a failure, not a success.
        if (LoggerTakes(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Failed to start listening");
            record.AddParameter(L"Interface", name ? name : L"Null");
            record.AddParameter(L"Address", "Null");
            record.AddParameter(L"Port", port);
            record.AddParameter(L"Addresses", static_cast<int>(snapshot.Entries().size()));
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        return false;
    }

    // One default listener.
    IPacketsReceiver* previous;
    {
        // The old receiver is closed before the new one is requested, so that a restart on the
        // same port does not collide with its own socket. If the request then fails, no default
        // listener is left.
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        previous = m_pprDefaultReceiver;
        m_pprDefaultReceiver = nullptr;
    }
    CloseReceiver(previous);
    IPacketsReceiver* receiver = m_pncpProvider ? m_pncpProvider->AcceptPackets(name, address, &port, false, parser)
                                                : nullptr;
    if (!receiver)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Failed to start listening");
            record.AddParameter(L"Interface", name ? name : L"Null");
            record.AddParameter(L"Address", address ? address : "Null");
            record.AddParameter(L"Port", port);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // This reference belongs to m_pprDefaultReceiver and is given back by CloseReceiver.
    receiver->AddRef();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The mutex was free while the provider opened the socket, so another thread may have stored a
    // receiver meanwhile. The later one stays and the earlier one is closed.
    previous = m_pprDefaultReceiver;
    m_pprDefaultReceiver = receiver;
    lock.Unlock();
    CloseReceiver(previous);
    return true;
}

// Picks the mode by the same test as StartDatagramsListener. If the binding setting changes
// between start and stop, the sockets opened in the other mode are not the ones closed here.
void CNetworkRelatedEntities::StopDatagramsListener(const wchar_t* name, const char* address, int port)
{
    CFunctionSwitch fs("NRE::SDL2");
    if (!IsEmpty(address))
    {
        CStickyScope scope;
        SNetworkAddressEntry* entry = m_navAddresses.Get(address, name, scope);
        if (entry)
            entry->StopDatagramsListener(port);
        return;
    }
    if (m_pniInterfaces && m_bAddressBinding)
    {
        CNetworkAddressesVector snapshot;
        m_navAddresses.CopyTo(snapshot);
        for (SNetworkAddressEntry* entry : snapshot.Entries())
            entry->DisconnectPacketsReceiver();
        m_navAddresses.UnsetAutomaticDatagramListeners();
        return;
    }
    IPacketsReceiver* receiver;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        receiver = m_pprDefaultReceiver;
        m_pprDefaultReceiver = nullptr;
    }
    CloseReceiver(receiver);
}

// Any receiver that could serve the address will do: its own, the default one, or the automatic
// listeners. The parser is used only when a new listener has to be started.
bool CNetworkRelatedEntities::FindOrAddPacketsReceiver(const wchar_t* name, const char* address,
                                                       IPacketParser* parser)
{
    if (!IsEmpty(address))
    {
        CStickyScope scope;
        SNetworkAddressEntry* entry = m_navAddresses.Get(address, name, scope);
        if (entry && entry->HasReceiver())
            return true;
    }
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_pprDefaultReceiver)
            return true;
    }
    if (m_navAddresses.AreAutomaticListenersOn())
        return true;
    // No particular port is requested, and the result stays in this local; callers learn it from
    // GetDatagramListeningPortForAddress.
    int port = 0;
    return StartDatagramsListener(name, address, port, parser);
}

// Prefers the receiver of the given address. Without one, the sender comes from the default
// receiver after a warning, so its datagrams may leave from another address than the one asked
// for.
IPacketsSender* CNetworkRelatedEntities::CreatePacketsSender(const wchar_t* name, const char* address)
{
    CFunctionSwitch fs("NRE::CPS");
    if (m_bAddressBinding && !IsEmpty(address))
    {
        CStickyScope scope;
        SNetworkAddressEntry* entry = m_navAddresses.Get(address, name, scope);
        if (entry)
        {
            CStickyScope hold;
            IPacketsReceiver* receiver = entry->GetReceiver(hold);
            if (receiver)
                return receiver->CreatePacketsSender();
            LogAddress(L"Missing packets receiver to create sender", name, address, IBaseLogger::SEV_WARNING);
        }
        LogAddress(L"Missing listen address to create sender", name, address, IBaseLogger::SEV_WARNING);
    }
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IPacketsReceiver* receiver = m_pprDefaultReceiver;
    // Referenced under the mutex because the sender is created after unlocking, when a concurrent
    // stop could otherwise release the receiver in use.
    if (receiver)
        receiver->AddRef();
    lock.Unlock();
    if (!receiver)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
            CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Missing default packets receiver");
        return nullptr;
    }
    IPacketsSender* sender = receiver->CreatePacketsSender();
    receiver->Release();
    return sender;
}

// Falls back to the default receiver's port when the address has no receiver, and gives 0 when
// there is no default receiver either.
int CNetworkRelatedEntities::GetDatagramListeningPortForAddress(const wchar_t* name, const char* address)
{
    if (!IsEmpty(address))
    {
        CStickyScope scope;
        SNetworkAddressEntry* entry = m_navAddresses.Get(address, name, scope);
        CStickyScope hold;
        IPacketsReceiver* receiver = entry ? entry->GetReceiver(hold) : nullptr;
        if (receiver)
            return receiver->GetPortNumber();
    }
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    IPacketsReceiver* receiver = m_pprDefaultReceiver;
    if (!receiver)
        return 0;
    receiver->AddRef();
    lock.Unlock();
    int port = receiver->GetPortNumber();
    receiver->Release();
    return port;
}

void CNetworkRelatedEntities::AddChangesListener(INetworkAddressChangesListener* listener)
{
    m_navAddresses.AddChangesListener(listener);
}

void CNetworkRelatedEntities::RemoveChangesListener(INetworkAddressChangesListener* listener)
{
    m_navAddresses.RemoveChangesListener(listener);
}

void CNetworkRelatedEntities::HandleAllNetworkAddressesAsNew(INetworkAddressChangesListener* listener)
{
    // The listener is called from a copy, so changes to the address list meanwhile do not disturb
    // the walk.
    CNetworkAddressesVector snapshot;
    m_navAddresses.CopyTo(snapshot);
    snapshot.HandleAllNetworkAddressesAsNew(listener);
}

// The order matters: the interface list is read anew, the provider then refreshes its local
// addresses, and the address list is rebuilt last, from current data. Without a change the later
// steps are skipped.
bool CNetworkRelatedEntities::TestNetworkChanges()
{
    CFunctionSwitch fs("NRE::TNC");
    if (!m_pniInterfaces || !m_pniInterfaces->Update())
        return false;
    if (m_pncpProvider)
        m_pncpProvider->UpdateLocalIPAddresses();
    m_navAddresses.Rebuild();
    return true;
}

void CNetworkRelatedEntities::DisconnectMainServer()
{
    IDisconnectable* server;
    {
        // Clearing the member under the mutex lets only one of several callers get the server, so
        // it is disconnected and released once.
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        server = m_pdConnectionsServer;
        m_pdConnectionsServer = nullptr;
    }
    if (!server)
        return;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
        CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Disconnecting main server");
    CloseReceiver(server);
}

void CNetworkRelatedEntities::DisconnectPacketsReceiver()
{
    IPacketsReceiver* receiver;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        receiver = m_pprDefaultReceiver;
        m_pprDefaultReceiver = nullptr;
    }
    CloseReceiver(receiver);
    // Switched off before the snapshot is taken, so that an address coming up now does not start a
    // listener the walk below would miss.
    m_navAddresses.DisableAutomaticDatagramListeners();
    CNetworkAddressesVector snapshot;
    m_navAddresses.CopyTo(snapshot);
    for (SNetworkAddressEntry* entry : snapshot.Entries())
        entry->DisconnectPacketsReceiver();
}

void CNetworkRelatedEntities::DisconnectEverything()
{
    CFunctionSwitch fs("NRE::DE");
    DisconnectMainServer();
    DisconnectPacketsReceiver();
    m_navAddresses.RemoveAllAutoConnectionObjects();
}

void CNetworkRelatedEntities::ReleaseResources()
{
    // The logger goes last because disconnecting the server still logs a warning. The destructor
    // repeats this call harmlessly: the swapped members are null by then.
    DisconnectEverything();
    SetLogger(nullptr);
}

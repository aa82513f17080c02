// The connection context's model, its set-up for each channel kind, its secure wrappers and
// its end.

#include "Connections/MessagingConnnectionContext.h"


#include <cstdio>

#include "Connections/HttpReadContext.h"
#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionMonitorChannel.h"
#include "Connections/ConnectionsHub.h"
#include "Network/BufferedConnectionReader.h"
#include "Network/ConnectionTickClock.h"
#include "Network/ConnectionsSet.h"
#include "Network/HostAddressResolution.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Runtime/StateReport.h"
#include "Security/SecureInternetConnection.h"
#include "Security/StdSecureSession.h"
#include "Wire/BiPacketStream.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/RTMPPacket.h"
#include "Wire/RTMPPacketsReference.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const long long ROUND_TRIP_OUTGOING = 1000000;

} // namespace

const char* const CMessagingConnnectionContext::XML_MESSAGE_TERMINATOR = "</vuz:Message>";

// A new context is alive but has no hub, connection or channel kind. One of the
// Set...ContextParameters methods has to give it these; until a hub is set, IsValid returns false.
CMessagingConnnectionContext::CMessagingConnnectionContext()
    : m_cfConnectionFormat(ECF_UNKNOWN),
      m_ezelReadState(RS_START),
      m_iChannelKind(CK_NONE),
      m_etlpTransport(ETLP_ANY),
      m_bAccepted(false),
      m_bInitiating(false),
      m_bAlive(true),
      m_bGracefulDisconnect(false),
      m_bConnectedState(false),
      m_bAvoidBusyCPU(false),
      m_bDeviceInformation(true),
      m_bDeviceDatagrams(false),
      m_iDisconnectionTime(60),
      m_pncpProvider(nullptr),
      m_enitInterfaceType(ENIT_UNKNOWN),
      m_iLocalTCPPort(0),
      m_iLocalUDPPort(0),
      m_iReliableRemotePort(0),
      m_iPacketRemotePort(0),
      m_iToken(0),
      m_iIndex(0),
      m_iPriority(-1),
      m_piicConnection(nullptr),
      m_ullConnectionSerial(0),
      m_pbcrReader(nullptr),
      m_psicLegacySecure(nullptr),
      m_pbcrSavedReader(nullptr),
      m_piicLegacyWrapped(nullptr),
      m_psssTLS(nullptr),
      m_piicTLSTransport(nullptr),
      m_pssbSendingBuffer(nullptr),
      m_phpccPreferred(nullptr),
      m_pConnectionParameters(nullptr),
      m_pmpmProtocol(nullptr),
      m_pxlLogger(nullptr),
      m_pisScheduler(nullptr),
      m_picpProbe(nullptr),
      m_pmiOwnIdentification(nullptr),
      m_pbmwExternalWriter(nullptr),
      m_uiGuestChannel(0),
      m_uiLastReceivedMessageNumber(0),
      m_llLastRoundTripTime(ROUND_TRIP_OUTGOING),
      m_iConversationDepth(0)
{
    // The token that names the context in legacy datagrams: a datagram that shows it takes over
    // the context's datagram path, so it must not be guessable; never 0 (no token).
    do
        m_iToken = static_cast<int>(mu::GetSecureRandomNumber());
    while (m_iToken == 0);
    m_ptConversationTimer.StartTimer();
}

// Gives back whatever the context still holds. Members that ReleaseResources has cleared before
// are null and are skipped, so the destructor works both after an orderly end and for a context
// that was never disconnected.
CMessagingConnnectionContext::~CMessagingConnnectionContext()
{
    CFunctionSwitch fs("MCC::~MCC");
    GiveUnidentifiedBytes(false);
    if (m_picpProbe)
        m_picpProbe->Release();
    delete m_pmiOwnIdentification;
    // The reader goes before the secure wrappers below: it may be reading through one of them, and
    // this context's reference still keeps that wrapper alive meanwhile.
    delete m_pbcrReader;
    if (m_pmpmProtocol)
        m_pmpmProtocol->Release();
    if (m_psssTLS)
        m_psssTLS->Release();
    if (m_piicHTTPInputHeld)
        m_piicHTTPInputHeld->Release();
    if (m_psicLegacySecure)
        m_psicLegacySecure->Release();
    delete m_pbcrSavedReader;
    DeleteRetiredReaders();
    if (m_pbpsPacketStream)
        m_pbpsPacketStream->Release();
    if (m_pssbSendingBuffer)
        m_pssbSendingBuffer->Release();
    if (m_pipsPacketsSender)
        m_pipsPacketsSender->Release();
    if (m_pharResolution)
    {
        // Someone else may still hold the lookup, so dropping the reference alone would not stop
        // it from answering.
        m_pharResolution->Disconnect();
        m_pharResolution->Release();
    }
    if (m_pmcMonitorChannel)
        m_pmcMonitorChannel->Release();
    delete m_phrcHttpRead;
    FreeWebExtensionsData();
}

// ---- Conversation lock ----

void CMessagingConnnectionContext::LockConversation()
{
    // Only the thread that already holds the mutex gets to this increment, so the depth needs no
    // protection of its own. Nested calls merely count: the mutex itself is taken once.
    if (m_meConversation.IsLockedByCurrentThread())
    {
        ++m_iConversationDepth;
        return;
    }
    m_meConversation.Lock(WAIT_FOREVER);
    m_iConversationDepth = 1;
}

void CMessagingConnnectionContext::UnlockConversation()
{
    // After two nested locks the depth is 2; the first unlock makes it 1 and returns, the second
    // makes it 0 and frees the mutex. Only then are the readers deleted that were retired during
    // the conversation.
    if (--m_iConversationDepth > 0)
        return;
    m_meConversation.Unlock();
    DeleteRetiredReaders();
}

void CMessagingConnnectionContext::DeleteRetiredReaders()
{
    std::vector<CBufferedConnectionReader*> retired;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // The swap hands each retired reader to exactly one thread, so two threads that come here
        // together cannot delete the same one.
        retired.swap(m_vRetiredReaders);
    }
    // Each deletion disconnects its connection, which waits for that connection's events in
    // flight on other threads: never with a lock of this context held.
    for (CBufferedConnectionReader* reader : retired)
        delete reader;
}

// The caller holds m_meConnection. The reader is only put aside, since deleting it here would
// disconnect its connection under that lock; the end of a conversation or the destructor deletes
// it.
void CMessagingConnnectionContext::RetireReaderLocked(CBufferedConnectionReader* reader)
{
    if (reader)
        m_vRetiredReaders.push_back(reader);
}

// Puts a new reader on the connection and makes both current; the caller holds m_meConnection. The
// new reader is set to disconnect the connection when it goes, so the connection's end follows the
// reader's.
void CMessagingConnnectionContext::ReplaceReaderLocked(IInternetConnection* connection)
{
    CBufferedConnectionReader* reader = new CBufferedConnectionReader(connection, READER_BUFFER_SIZE);
    reader->SetAutoDisconnect(true);
    // The connection goes on under the new reader: the old one must not end it.
    if (m_pbcrReader && connection && connection == m_piicConnection)
        m_pbcrReader->SetAutoDisconnect(false);
    RetireReaderLocked(m_pbcrReader);
    m_pbcrReader = reader;
    SetConnectionLocked(connection);
}

void CMessagingConnnectionContext::SetConnectionLocked(IInternetConnection* connection)
{
    // Serials are unique over all contexts: a context made where a gone one lived does not
    // repeat its serials.
    static std::atomic<unsigned long long> s_ullSerials{0};
    // Every call draws a new serial, even for the same pointer or for null, so a caller that
    // remembered a serial can tell that the connection was set again. The first one drawn is 1; 0
    // stays the mark of a context whose connection was never set.
    m_piicConnection = connection;
    m_ullConnectionSerial.store(s_ullSerials.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

// ---- Set-up ----

void CMessagingConnnectionContext::ExchangeHub(IConnectionsHub* hub)
{
    ReplaceCountedReference(m_meConnection, m_pmpmProtocol, hub);
}

IConnectionsHub* CMessagingConnnectionContext::GetHub(CStickyScope& scope)
{
    // The caller's scope takes the hub while the lock keeps ReleaseResources from clearing and
    // releasing it. The returned pointer is good for as long as that scope lasts.
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    scope.Assign(m_pmpmProtocol);
    return m_pmpmProtocol;
}

// Prepares the context for a stream connection, accepted or outgoing. The order matters: hub,
// addresses and provider first, then the reader on the connection, then TLS over that reader, and
// the reset of the conversation last.
void CMessagingConnnectionContext::SetTCPContextParameters(IConnectionsHub* hub,
                                                           IInternetConnection* connection, bool accepted,
                                                           const char* remoteName, const char* remoteAddress, int port,
                                                           bool avoidBusyCPU, IXMLLogger* logger,
                                                           INetworkConnectionsProvider* provider,
                                                           EConnectionFormat format, bool secure)
{
    CFunctionSwitch fs("MCC::STCPCP");
    ExchangeHub(hub);
    // A transport still open to both protocols makes a combined channel, and TCP alone a pure TCP
    // one; with UDP the channel kind is left as it was.
    if (m_etlpTransport == ETLP_ANY)
        m_iChannelKind = CK_TCP_AND_UDP;
    else if (m_etlpTransport == ETLP_TCP)
        m_iChannelKind = CK_TCP;
    m_bAccepted = accepted;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        m_sReliableRemoteName = remoteName ? remoteName : "";
        m_sReliableRemoteAddress = remoteAddress ? remoteAddress : "";
        m_sLocalAddress.clear();
    }
    // Called after the lock is released, because it takes the same mutex to get the hub and then
    // calls into the hub's connections set.
    RemoteAddressesChanged();
    m_iReliableRemotePort = port;
    m_bAvoidBusyCPU = avoidBusyCPU;
    m_iLocalTCPPort = 0;
    m_pxlLogger = logger;
    SetProvider(provider);
    // An accepted peer has not shown what it speaks, so the caller's format counts only for
    // outgoing connections.
    m_cfConnectionFormat = accepted ? ECF_UNKNOWN : format;
    m_pisScheduler = hub ? hub->GetSendingScheduler() : nullptr;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // When the current connection is already the legacy secure wrapper, a secure set-up keeps
        // it and its reader. A new reader on the bare connection would take the conversation out
        // of that wrapper.
        bool keep = secure && m_psicLegacySecure && m_piicConnection == m_psicLegacySecure;
        if (!keep)
            ReplaceReaderLocked(connection);
    }
    // Wraps the reader and connection installed just above, so it cannot come earlier. The same
    // test as before keeps TLS from being laid over the legacy wrapper.
    if (secure && !(m_psicLegacySecure && m_piicConnection == m_psicLegacySecure))
        SetStdSecureConnection();
    ResetConversation();
}

// Prepares a context that talks by datagrams only. It installs no connection or reader, and it
// clears the reliable names so that only the packet names identify the peer.
void CMessagingConnnectionContext::SetUDPContextParameters(IConnectionsHub* hub, bool accepted,
                                                           const char* remoteName, const char* remoteAddress, int port,
                                                           IXMLLogger* logger, INetworkConnectionsProvider* provider,
                                                           EConnectionFormat format)
{
    CFunctionSwitch fs("MCC::SUDPCP");
    ExchangeHub(hub);
    m_iChannelKind = CK_UDP;
    m_etlpTransport = ETLP_UDP;
    m_bAccepted = accepted;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        m_sPacketRemoteName = remoteName ? remoteName : "";
        m_sPacketRemoteAddress = remoteAddress ? remoteAddress : "";
        m_sReliableRemoteName.clear();
        m_sReliableRemoteAddress.clear();
        m_sLocalAddress.clear();
    }
    m_iReliableRemotePort = 0;
    m_iLocalTCPPort = 0;
    m_bAvoidBusyCPU = false;
    m_pxlLogger = logger;
    SetProvider(provider);
    m_cfConnectionFormat = format;
    m_pisScheduler = hub ? hub->GetSendingScheduler() : nullptr;
    ResetConversation();
    {
        // A datagram-only peer takes messages through a new, empty legacy message ring.
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        ResetLegacyMessageRingLocked(true, false);
    }
    // Found by its datagram address and port from now on.
    m_iPacketRemotePort = port;
    if (hub)
        if (CConnectionsSet* set = hub->GetConnectionsSet())
            set->UpdateRemoteDatagramPort(this);
}

void CMessagingConnnectionContext::SetFCMContextParameters(IConnectionsHub* hub, IXMLLogger* logger,
                                                           const std::string& application, const std::string& token)
{
    ExchangeHub(hub);
    m_pxlLogger = logger;
    m_sFCMApplication = application;
    m_sFCMToken = token;
    m_etlpTransport = ETLP_ANY;
    m_cfConnectionFormat = ECF_FCM;
    m_iChannelKind = CK_PUSH_OR_EXTERNAL;
    m_bAccepted = false;
    // Each call starts with a fresh identification. One given earlier through
    // SetLocalMonitorIdentification is lost, so that method has to be called after this one.
    delete m_pmiOwnIdentification;
    m_pmiOwnIdentification = new CMonitorIdentification();
    m_pisScheduler = hub ? hub->GetSendingScheduler() : nullptr;
    ResetConversation();
}

void CMessagingConnnectionContext::SetExternalMessagingContextParameters(IConnectionsHub* hub,
                                                                         IXMLLogger* logger,
                                                                         IBinaryMessageWriter* writer)
{
    ExchangeHub(hub);
    m_cfConnectionFormat = ECF_EXT_MSG;
    m_iChannelKind = CK_PUSH_OR_EXTERNAL;
    m_bAccepted = true;
    m_pxlLogger = logger;
    // No reference is added here and none is released in the destructor: the writer has to outlive
    // its use by this context. IsExternalMessagingContext later finds the context by this very
    // pointer.
    m_pbmwExternalWriter = writer;
    m_pisScheduler = hub ? hub->GetSendingScheduler() : nullptr;
    ResetConversation();
}

void CMessagingConnnectionContext::SetLocalTCPContextParameters(const char* localAddress, int port)
{
    // A null address leaves the known one in place, whereas SetLocalAddress itself would clear it.
    if (localAddress)
        SetLocalAddress(localAddress);
    m_iLocalTCPPort = port;
}

void CMessagingConnnectionContext::SetLocalUDPContextParameters(const char* localAddress, int port)
{
    if (localAddress)
        SetLocalAddress(localAddress);
    m_iLocalUDPPort = port;
}

void CMessagingConnnectionContext::SetProvider(INetworkConnectionsProvider* provider)
{
    m_pncpProvider = provider;
    m_iExternalBufferingRequirements = provider ? provider->GetExternalBufferingRequirements() : 0;
    // The provider's type only fills a gap: a type that SetInterfaceName found for the named
    // interface is kept.
    if (provider && m_enitInterfaceType == ENIT_UNKNOWN)
        m_enitInterfaceType = static_cast<ENetworkInterfaceType>(provider->GetInterfaceType());
}

void CMessagingConnnectionContext::SetRemoteAddress(const char* text)
{
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        m_sReliableRemoteName = text ? text : "";
        m_sPacketRemoteName = m_sReliableRemoteName;
        // The numeric addresses belonged to the former name. Left in place, they would let
        // VerifyContext go on matching the former peer.
        m_sReliableRemoteAddress.clear();
        m_sPacketRemoteAddress.clear();
    }
    RemoteAddressesChanged();
}

void CMessagingConnnectionContext::SetReliableRemoteNumericAddress(const char* address)
{
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        m_sReliableRemoteAddress = address ? address : "";
    }
    RemoteAddressesChanged();
}

bool CMessagingConnnectionContext::GetRemoteAddressTexts(std::vector<std::string>& texts)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    // Texts are appended to what the caller's list already holds, and equal ones are not merged:
    // after SetRemoteAddress the same name comes twice, once as reliable and once as packet name.
    for (const std::string* text :
         {&m_sReliableRemoteName, &m_sReliableRemoteAddress, &m_sPacketRemoteName, &m_sPacketRemoteAddress})
        if (!text->empty())
            texts.push_back(*text);
    return true;
}

void CMessagingConnnectionContext::RemoteAddressesChanged()
{
    // Without a datagram port there is no entry to bring up to date. SetUDPContextParameters tells
    // the set itself once it has stored the port.
    if (m_iPacketRemotePort.load() == 0)
        return;
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (hub)
        if (CConnectionsSet* set = hub->GetConnectionsSet())
            set->UpdateRemoteDatagramPort(this);
}

void CMessagingConnnectionContext::SetLocalAddress(const char* address)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    m_sLocalAddress = address ? address : "";
}

std::string CMessagingConnnectionContext::GetLocalAddress()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_sLocalAddress;
}

std::string CMessagingConnnectionContext::GetReliableRemoteAddress()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_sReliableRemoteAddress;
}

void CMessagingConnnectionContext::SetInterfaceName(const wchar_t* name)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    if (!name)
    {
        m_wsInterfaceName.clear();
        return;
    }
    // The name is kept even when there is no provider or its list lacks the name; the interface
    // type then stays as it was.
    m_wsInterfaceName = name;
    INetworkConnectionsProvider* provider = m_pncpProvider.load();
    INetworkInterfaces* interfaces = provider ? provider->GetNetworkInterfaces() : nullptr;
    if (!interfaces)
        return;
    for (int i = 0, count = interfaces->GetNumInterfaces(); i < count; ++i)
    {
        const wchar_t* known = interfaces->GetName(i);
        if (known && m_wsInterfaceName == known)
        {
            m_enitInterfaceType = interfaces->GetType(i);
            return;
        }
    }
}

void CMessagingConnnectionContext::SetTransportProtocol(ETransportLayerProtocol protocol)
{
    if (protocol == ETLP_TCP)
        m_iChannelKind = CK_TCP;
    if (protocol == ETLP_ANY)
        return;
    // Two different protocols add up to any: TCP followed by UDP gives ETLP_TCP and then ETLP_ANY,
    // which SetTCPContextParameters turns into the combined channel kind.
    if (m_etlpTransport == ETLP_ANY)
        m_etlpTransport = protocol;
    else if (m_etlpTransport != protocol)
        m_etlpTransport = ETLP_ANY;
}

void CMessagingConnnectionContext::SetSimilarReliableAndPacketAddresses()
{
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        m_sPacketRemoteName = m_sReliableRemoteName;
        m_sPacketRemoteAddress = m_sReliableRemoteAddress;
    }
    RemoteAddressesChanged();
}

void CMessagingConnnectionContext::SetOutgoingConnectionFlags(bool outgoing)
{
    m_bInitiating = outgoing;
    // SetStdSecureConnection takes its TLS role from this flag, so the direction has to be settled
    // before the connection is wrapped.
    m_bAccepted = !outgoing;
}

IInternetConnection* CMessagingConnnectionContext::GetConnection(CStickyScope& scope)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    scope.Assign(m_piicConnection);
    return m_piicConnection;
}

IInternetConnection* CMessagingConnnectionContext::GetConnection(CStickyScope& scope, unsigned long long& serial)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    scope.Assign(m_piicConnection);
    // Read under the same lock as the pointer, so the two belong together. The mutex already
    // orders this read after the write in SetConnectionLocked, hence the relaxed load.
    serial = m_ullConnectionSerial.load(std::memory_order_relaxed);
    return m_piicConnection;
}

bool CMessagingConnnectionContext::IsOwnConnection(IConnection* connection)
{
    // Refused first, because members that are not in use are null and would match it.
    if (!connection)
        return false;
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    // Under a secure wrapper the current connection is the wrapper, while events may name the
    // transport below it; both count as this context's own. The pointers are only compared, so a
    // stale argument does no harm.
    return connection == m_piicConnection || connection == m_piicLegacyWrapped || connection == m_piicTLSTransport;
}

// ---- Secure wrappers ----

void CMessagingConnnectionContext::SetSecureConnection()
{
    CFunctionSwitch fs("MCC::SSC");
    CSecureInternetConnection* previous = nullptr;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // With nothing to wrap, the context is left as it is.
        if (!m_pbcrReader || !m_piicConnection)
            return;
        previous = m_psicLegacySecure;
        // A reader saved for an earlier wrapper is no longer needed, but it may not be deleted
        // while the lock is held.
        RetireReaderLocked(m_pbcrSavedReader);
        CSecureInternetConnection* wrapper = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
        wrapper->AddRef();
        m_psicLegacySecure = wrapper;
        // The peeked byte stays in this reader: the wrapper reads the session from its start.
        m_pbcrSavedReader = m_pbcrReader;
        m_piicLegacyWrapped = m_piicConnection;
        // The wrapper reads through the saved reader but does not own it: this context retires or
        // deletes it, unlike the inner reader of a TLS session.
        wrapper->SetWrappedConnection(m_piicConnection, m_pbcrSavedReader);
        wrapper->SetLogger(m_pxlLogger);
        // The rest of the context keeps reading through m_pbcrReader and now gets what the wrapper
        // delivers instead of the raw bytes.
        CBufferedConnectionReader* reader = new CBufferedConnectionReader(wrapper, READER_BUFFER_SIZE);
        reader->SetAutoDisconnect(true);
        m_pbcrReader = reader;
        SetConnectionLocked(wrapper);
    }
    // Released without the lock, since the last release destroys the old wrapper, and that may
    // take time or call back.
    if (previous)
        previous->Release();
}

void CMessagingConnnectionContext::SetStdSecureConnection()
{
    CFunctionSwitch fs("MCC::SSSC");
    CStdSecureSession* previous = nullptr;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        if (!m_pbcrReader || !m_piicConnection)
            return;
        previous = m_psssTLS;
        CStdSecureSession* session = new AutoDeleteThreadObjectImpl<CStdSecureSession>();
        session->AddRef();
        m_psssTLS = session;
        session->SetLogger(m_pxlLogger);
        // The side that accepted the connection acts as the TLS server, the side that opened it as
        // the client.
        session->m_bServerRole = m_bAccepted;
        // The transport is remembered because m_piicConnection names the session from here on;
        // IsOwnConnection still has to recognise it.
        m_piicTLSTransport = m_piicConnection;
        m_pbcrTLSInnerReader = m_pbcrReader;
        // The session owns the reader from now on; the first record's bytes are in it.
        session->SetInternalConnection(m_piicConnection, m_pbcrReader);
        // A second reader, on top of the session, becomes the current one. Reading from the inner
        // reader directly would take encrypted records away from the session.
        CBufferedConnectionReader* reader = new CBufferedConnectionReader(session, READER_BUFFER_SIZE);
        reader->SetAutoDisconnect(true);
        m_pbcrReader = reader;
        SetConnectionLocked(session);
    }
    if (previous)
        previous->Release();
}

void CMessagingConnnectionContext::ResetSecureConnection()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    if (m_psicLegacySecure)
        m_psicLegacySecure->Reset();
    if (m_psssTLS)
        m_psssTLS->Reset();
}

bool CMessagingConnnectionContext::HasLegacySecureConnection()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_psicLegacySecure != nullptr;
}

bool CMessagingConnnectionContext::HasStdSecureConnection()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_psssTLS != nullptr;
}

// ---- State ----

bool CMessagingConnnectionContext::ReportConnectionState(bool connected)
{
    // The exchange lets one thread report each change: if two report a connection at once, the
    // first finds false and goes on, the second finds true and returns false.
    if (m_bConnectedState.exchange(connected) == connected)
        return false;
    if (CConnectionTickClock* clock = m_pctcTickClock.load(std::memory_order_acquire))
        clock->NoteStateChange(this);
    if (connected)
        m_ptConnectedTimer.StartTimer();
    IConnectionProbe* probe;
    std::string localAddress;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // The extra reference keeps the probe alive through the call below, even if
        // SetConnectionProbe or ReleaseResources drops the context's own reference meanwhile.
        probe = m_picpProbe;
        if (probe)
            probe->AddRef();
        localAddress = m_sLocalAddress;
    }
    // Told with no mutex of this context held.
    if (probe)
    {
        probe->HandleConnectionStateChange(this, localAddress.c_str(), -1, connected);
        probe->Release();
    }
    return true;
}

bool CMessagingConnnectionContext::IsConnected()
{
    CStickyScope scope;
    IInternetConnection* connection = GetConnection(scope);
    // The status is asked after the lock is released; the scope keeps the connection alive until
    // the answer is in.
    return connection && connection->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN;
}

bool CMessagingConnnectionContext::IsValid()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    // The hub stands for validity: ReleaseResources clears it, and from then on the context is no
    // longer valid.
    return m_pmpmProtocol != nullptr;
}

bool CMessagingConnnectionContext::HasStreamTransport()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    // Tells whether a connection is set, not whether it is open; IsConnected asks for that.
    return m_piicConnection != nullptr;
}

void CMessagingConnnectionContext::HandleDeviceDisconnection(int deviceID)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    m_setPendingDevices.erase(deviceID);
    m_setAnnouncedDevices.erase(deviceID);
}

bool CMessagingConnnectionContext::HandlePacketArrival(INetworkConnectionsProvider* provider,
                                                       const wchar_t* interfaceName, const char* localAddress,
                                                       const char* remoteAddress, int remotePort, int size)
{
    // The stream port is passed as 0 and the sender's port as the datagram port, so only the
    // packet port decides.
    if (!VerifyContext(provider, interfaceName, localAddress, remoteAddress, 0, remotePort))
        return false;
    ++m_iReceivedDatagrams;
    {
        CMutexProtection lock(m_meSummaries, WAIT_FOREVER);
        // A datagram of 100 bytes is counted as 128.
        m_psReceived.Count(size + 28);
        NoteTrafficLocked();
    }
    // A message packet waiting for its acknowledgement, or the peer's tokens, tell progress.
    if (m_iQueuedMessageBytes.load() == 0 && m_iTokenKeepAliveState.load() != 2)
        HandleUDPProgress();
    return true;
}

bool CMessagingConnnectionContext::IsExternalMessagingContext(IBinaryMessageWriter* writer)
{
    return m_cfConnectionFormat == ECF_EXT_MSG && m_pbmwExternalWriter == writer;
}

bool CMessagingConnnectionContext::IsFCMContext(const std::string& application, const std::string& token)
{
    return m_cfConnectionFormat == ECF_FCM && m_sFCMApplication == application && m_sFCMToken == token;
}

void CMessagingConnnectionContext::SetConnectionProbe(IConnectionProbe* probe)
{
    IConnectionProbe* previous;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // Setting the same probe again changes no reference count.
        if (probe == m_picpProbe)
            return;
        if (probe)
            probe->AddRef();
        previous = m_picpProbe;
        m_picpProbe = probe;
    }
    // Released outside the lock, because the last release runs the probe's destructor, which must
    // not find this context's mutex held.
    if (previous)
        previous->Release();
}

void CMessagingConnnectionContext::SetLocalMonitorIdentification(CMonitorIdentification* identification)
{
    delete m_pmiOwnIdentification;
    // The context keeps its own copy, and the caller keeps the object it passed. Null leaves the
    // context without an identification.
    m_pmiOwnIdentification = identification ? new CMonitorIdentification(*identification) : nullptr;
}

void CMessagingConnnectionContext::SetReliableSendingBuffer(CSafeStreamBuffer* buffer)
{
    CSafeStreamBuffer* previous;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        if (buffer == m_pssbSendingBuffer)
            return;
        if (buffer)
            buffer->AddRef();
        previous = m_pssbSendingBuffer;
        m_pssbSendingBuffer = buffer;
    }
    // As with the probe, the former buffer is released only after the lock is gone.
    if (previous)
        previous->Release();
}

void CMessagingConnnectionContext::StopTimers()
{
}

void CMessagingConnnectionContext::StartTimers()
{
}

// Tells whether traffic with these addresses belongs to this context. The provider has to be the
// same one and the remote address has to equal one of the four known texts; a null or empty
// interface name or local address matches any.
bool CMessagingConnnectionContext::VerifyContext(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                                 const char* localAddress, const char* remoteAddress, int port,
                                                 int datagramPort)
{
    if (!m_bAlive.load() || !remoteAddress || provider != m_pncpProvider)
        return false;
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    if (interfaceName && *interfaceName && m_wsInterfaceName != interfaceName)
        return false;
    if (localAddress && *localAddress && m_sLocalAddress != localAddress)
        return false;
    if (m_sReliableRemoteName != remoteAddress && m_sReliableRemoteAddress != remoteAddress &&
        m_sPacketRemoteName != remoteAddress && m_sPacketRemoteAddress != remoteAddress)
        return false;
    // A datagram port given by the caller decides alone: with datagram port 5000 and stream port
    // 80, the 80 is not looked at.
    if (datagramPort != 0)
        return datagramPort == m_iPacketRemotePort.load();
    // Two zero ports match nothing, even when this context's reliable port is 0 as well.
    return port != 0 && port == m_iReliableRemotePort.load();
}

void CMessagingConnnectionContext::RemovePendingTasks()
{
    RemoveSendPathTasks();
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    // The scheduler is reached through the hub, so this has to run before ReleaseResources clears
    // the hub; later the start task would stay queued.
    if (IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr)
        scheduler->RemoveTask(&m_stmStartClientTask, nullptr);
}

// ---- End ----

void CMessagingConnnectionContext::ReleaseResources()
{
    CFunctionSwitch fs("MCC::RR");
    // Waits for a conversation running on another thread. The reader retired below is deleted when
    // this lock ends or, if the caller already holds the conversation, when the outermost lock
    // does.
    CConversationLock conversation(*this);
    // Disconnect has cleared this already; for a direct call it makes VerifyContext turn down
    // traffic from now on.
    m_bAlive = false;
    RemovePendingTasks();
    IConnectionsHub* hub;
    IConnectionProbe* probe;
    IConnectionMonitorChannel* monitor;
    CBiPacketStream* stream;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // The pointers move into locals under the lock and are released after it. A second call
        // finds them null and releases nothing twice.
        hub = m_pmpmProtocol;
        m_pmpmProtocol = nullptr;
        stream = m_pbpsPacketStream;
        m_pbpsPacketStream = nullptr;
        probe = m_picpProbe;
        m_picpProbe = nullptr;
        monitor = m_pmcMonitorChannel;
        m_pmcMonitorChannel = nullptr;
        // Deleting the reader disconnects and releases the connection chain; that happens
        // once the conversation lock is free.
        RetireReaderLocked(m_pbcrReader);
        m_pbcrReader = nullptr;
        // Null also draws a new serial, so a caller that compares serials notices the end.
        SetConnectionLocked(nullptr);
        m_setPendingDevices.clear();
        m_setAnnouncedDevices.clear();
    }
    if (probe)
        probe->Release();
    if (hub)
        hub->Release();
    if (monitor)
        monitor->Release();
    // The connection no longer counts against its address or the unidentified ones.
    SetAdmissionTicket(nullptr);
    // The retired reader still holds the stream and ends it.
    if (stream)
        stream->Release();
    DisconnectPacketsSender();
    // No late answer of a lookup reaches an ended context.
    CHostAddressResolution* resolution;
    {
        CMutexProtection lock(m_meResolution, WAIT_FOREVER);
        resolution = m_pharResolution;
        // The lookup stays in its member until the destructor. This reference only covers the call
        // made after the lock is released.
        if (resolution)
            resolution->AddRef();
    }
    if (resolution)
    {
        resolution->Disconnect();
        resolution->Release();
    }
}

void CMessagingConnnectionContext::Disconnect()
{
    CFunctionSwitch fs("MCC::D");
    // The first caller does the work. A second thread, or the hub calling back while it handles
    // the termination, finds false and returns at once.
    if (!m_bAlive.exchange(false))
        return;
    // The hub may drop its reference while it handles the termination; without this one the
    // context could be destroyed before ReleaseResources runs.
    CStickyScope hold(this);
    // Has to go out before ReleaseResources takes the connection and the hub away.
    SendFinalMessagePacket();
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (hub)
        hub->HandleConnectionTermination(*this);
    // Comes after the hub was told, since it clears the context's hub and connection, which the
    // hub may still ask for.
    ReleaseResources();
}

void CMessagingConnnectionContext::EndConversation(const wchar_t* text, IBaseLogger::Severity severity)
{
    // Logged first, while the connection and its hub are still set.
    LogWithMinimalConnectionParameters(text, severity);
    Disconnect();
}

// ---- Logs ----

bool CMessagingConnnectionContext::LoggerTakes(IBaseLogger::Severity severity) const
{
    // Without a logger no severity is taken; otherwise those at or above the logger's lowest one
    // are.
    return m_pxlLogger && m_pxlLogger->GetLowestLoggerServerity() <= severity;
}

void CMessagingConnnectionContext::LogWithMinimalConnectionParameters(const wchar_t* text,
                                                                      IBaseLogger::Severity severity)
{
    // Tested before the record is built, so a message nobody takes costs no formatting.
    if (!LoggerTakes(severity))
        return;
    CXMLLogMessage record(text);
    AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, severity);
}


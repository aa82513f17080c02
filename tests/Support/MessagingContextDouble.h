/*
 * Answers the transport's registries from plain fields and records what they ask, so a test can
 * drive them without sockets. A test creates a context through a holder, the hub or the factory,
 * fills its fields, and the code under test then calls the overrides. Address matching runs
 * through one check that both direct lookups and arriving datagrams use, and connection changes
 * travel from the context to an attached probe. Contexts are reference counted, and a shared
 * counter tells how many exist. The hub, guest channel and streaming doubles mainly log their
 * calls and hand back values prepared by the test.
 */
#pragma once

// A messaging connection context as the transport's registries see it: the flags and fields
// are plain members a test sets, VerifyContext and HandlePacketArrival match as the real
// context does, and every call the registries make is counted. Hooks let a test act inside
// Disconnect, OneSecondPassed and the start of a client conversation. Also a hub double that
// makes such contexts for the automatic outgoing connections, and the live-stream doubles.

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Network/ConnectionTickClock.h"
#include "Network/MessagingConnectionContext.h"
#include "Connections/AutomaticConnectionHub.h"
#include "Connections/HasPreferredConnectionContext.h"
#include "Runtime/PeriodicSummary.h"
#include "Runtime/Sticky.h"
#include "Connections/LiveStreamInterfaces.h"
#include "Wire/MonitorIdentification.h"

// The administration site's row record, as far as these tests fill it.
struct SConnectionEntry
{
    // The one field FillConnectionEntry writes, so a test can tell which context filled a row.
    int m_iIndex = 0;
};

namespace context_test
{

class CContextDouble : public IMessagingConnectionContext
{
public:
    // Paired with the decrement in the destructor, so a test can compare s_iLiving before and
    // after a scenario to see whether a context was left behind.
    CContextDouble() { s_iLiving.fetch_add(1); }
    virtual ~CContextDouble()
    {
        // Gives back the reference SetConnectionProbe took. Without it a context destroyed with a
        // probe attached would keep that probe's count raised.
        SetConnectionProbe(nullptr);
        s_iLiving.fetch_sub(1);
    }

    // A context of a peer at that address and ports on the provider (datagram port: UDP).
    void Peer(INetworkConnectionsProvider* provider, const char* remote, int streamPort, int datagramPort,
              const char* local = "", const wchar_t* name = L"")
    {
        // The text arguments are assigned to strings, so none of them may be null. A port of 0
        // means the peer has none of that kind, because VerifyContext never matches 0.
        m_pncpProvider = provider;
        // Replaces whatever addresses were there. A test that needs a peer with several addresses
        // appends to m_vRemoteAddresses after this call.
        m_vRemoteAddresses.assign(1, remote);
        m_iRemoteStreamPort = streamPort;
        m_iRemoteDatagramPort = datagramPort;
        m_sLocalAddress = local;
        m_wsInterfaceName = name;
    }

    // What the real context does when its connection comes up or goes down.
    void ReportConnected(bool connected)
    {
        // Both flags change before the probe is told, so a handler that asks IsConnected or
        // IsReportedUp already sees the new state. Without a probe the flags still change.
        m_bConnected = connected;
        m_bReportedUp = connected;
        IConnectionProbe* probe = m_picpProbe;
        if (probe)
            probe->HandleConnectionStateChange(this, m_sLocalAddress.c_str(), m_iPriority, connected);
    }

    // IDisconnectable
    void Disconnect() override
    {
        // Counts every call, including repeats on an inactive context, so the number can exceed
        // the times the hook ran.
        ++m_iDisconnects;
        if (!m_bActive)
            return;
        // Cleared before the hook runs, so a Disconnect made from inside the hook is counted but
        // returns early and does not recurse.
        m_bActive = false;
        if (m_fnOnDisconnect)
            m_fnOnDisconnect();
        // Checked after the hook, which may still change either flag. With m_bReportOnDisconnect
        // false the context becomes inactive but stays connected, and the probe hears nothing
        // until the test calls ReportConnected itself.
        if (m_bConnected && m_bReportOnDisconnect)
            ReportConnected(false);
    }

    int GetToken() override { return m_iToken; }
    int GetIndex() override { return m_iIndex; }
    void SetIndex(int index) override { m_iIndex = index; }
    int GetPriority() override { return m_iPriority; }
    void SetPriority(int priority) override { m_iPriority = priority; }
    void SetInterfaceType(ENetworkInterfaceType type) override { m_enitType = type; }
    bool IsServerSide() override { return m_bServerSide; }
    bool IsPeerReady() override { return m_bPeerReady; }
    bool IsActive() override { return m_bActive; }
    bool IsReportedUp() override { return m_bReportedUp; }
    bool IsConnected() override { return m_bConnected; }
    bool IsValid() override { return m_bValid; }
    std::string GetLocalAddress() override { return m_sLocalAddress; }
    bool IsExpectingNetworkInput() override { return m_bExpectingInput; }
    CPeriodicSummary* GetReceivedSummary() override { return &m_psReceived; }
    CPeriodicSummary* GetSentSummary() override { return &m_psSent; }
    void SetOutgoingConnectionFlags(bool outgoing) override { m_bOutgoing = outgoing; }
    void SetGuestMonitorChannelID(unsigned int id) override { m_uiGuestChannel = id; }
    void SetConnectionParameters(void* parameters) override { m_pParameters = parameters; }
    void SetPreferredContextProvider(IHasPreferredConnectionContext* provider) override { m_phpccPreferred = provider; }
    bool HasStreamTransport() override { return m_bStreamTransport; }
    int GetRemoteDatagramPort() override { return m_iRemoteDatagramPort; }
    bool GetRemoteAddressTexts(std::vector<std::string>& texts) override
    {
        if (!m_bTellsAddresses)
            return false;
        // Appends to the caller's list, so entries from other contexts survive. When
        // m_bTellsAddresses is false the list is left as it was.
        texts.insert(texts.end(), m_vRemoteAddresses.begin(), m_vRemoteAddresses.end());
        return true;
    }

    int GetCurrentWriteQueueLength() override { return m_iWriteQueue; }
    INetworkConnectionsProvider* GetNetworkProvider() override { return m_pncpProvider; }
    void FillConnectionEntry(SConnectionEntry& entry) override { entry.m_iIndex = m_iIndex; }
    bool GetHTTPDownloadProgress(int id, int& percent) override
    {
        // A negative percentage means no download is running. The id is compared with the
        // context's index, and percent is left untouched when the answer is false; with index 3
        // and percentage 40, only id 3 gets 40.
        if (m_iDownloadPercent < 0 || id != m_iIndex)
            return false;
        percent = m_iDownloadPercent;
        return true;
    }
    long long GetLastRoundTripTime() override { return m_llRoundTrip; }
    long long GetOutputQueueDelayTime() override { return m_llQueueDelay; }
    double GetQueueSaturation() override { return m_dSaturation; }
    void HandleDeviceDisconnection(int deviceID) override { m_vDevicesGone.push_back(deviceID); }
    bool HandlePacketArrival(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                             const char* localAddress, const char* remoteAddress, int remotePort, int size) override
    {
        // Counted before matching, so comparing it with m_iDatagrams shows how many offers this
        // context turned down.
        ++m_iArrivalOffers;
        // The sender's port goes in as the datagram port, with 0 as the stream port, so a datagram
        // can match only m_iRemoteDatagramPort. With stream port 6000 and datagram port 5000, a
        // packet from 5000 is claimed and one from 6000 is refused. An inactive context claims
        // nothing.
        if (!VerifyContext(provider, interfaceName, localAddress, remoteAddress, 0, remotePort))
            return false;
        // The summary gets 28 more than the given size, so a packet of 100 is counted as 128.
        // Tests that check received totals must include this.
        m_psReceived.Count(size + 28);
        ++m_iDatagrams;
        return true;
    }
    void HandleSummaryPeriodComplete() override
    {
        m_psReceived.HandlePeriodComplete();
        m_psSent.HandlePeriodComplete();
    }
    bool InitPacketsSender(bool& startConversation) override
    {
        // Written even when the sender is unavailable, so the caller gets a defined value whatever
        // the return value is.
        startConversation = m_bStartConversation;
        return m_bSenderAvailable;
    }
    bool IsExternalMessagingContext(IBinaryMessageWriter* writer) override
    {
        // The format has to match as well as the writer. m_pWriter starts as null, so comparing
        // writers alone would let a null writer match contexts of other kinds.
        return m_ecfFormat == ECF_EXT_MSG && m_pWriter == writer;
    }
    bool IsFCMContext(const std::string& application, const std::string& token) override
    {
        return m_ecfFormat == ECF_FCM && m_sApplication == application && m_sDeviceToken == token;
    }
    bool IsOwnConnection(IConnection* connection) override
    {
        ++m_iOwnConnectionQuestions;
        // A context without a connection holds null, so the null test keeps a null question from
        // matching it.
        return connection && connection == m_picConnection;
    }
    int OneSecondPassed() override
    {
        ++m_iOneSecondCalls;
        if (m_fnOnOneSecond)
            m_fnOnOneSecond();
        // Read after the hook, so the hook can choose the result of the very call it runs in.
        return m_iOneSecondResult;
    }
    // KnowDevice dereferences this clock, so it must be set before a test calls that.
    void SetTickClock(const std::shared_ptr<CConnectionTickClock>& clock) override { m_spTickClock = clock; }
    bool TellsKnownDevices() override { return m_bTellsKnownDevices; }
    // The device entered this member's introductions, told to the set's clock.
    void KnowDevice(int device) { m_spTickClock->NoteKnownDevice(this, device); }
    int SecondsUntilNextTick() override { return m_iSleepSeconds; }
    int ReportState(char* buffer, int size) override
    {
        if (m_bSilentReport)
            return 0;
        // snprintf returns the length the full text needs, even when it cuts it. For index 123
        // that is 5; with a size of 4 the buffer holds three characters and the terminator, and
        // the next line returns 3, the length really written.
        int length = std::snprintf(buffer, static_cast<size_t>(size), "[%d]", m_iIndex);
        return length < size ? length : size - 1;
    }
    void ScheduleStartClientConversation() override
    {
        ++m_iConversationStarts;
        if (m_fnOnStart)
            m_fnOnStart();
    }
    void SetConnectionProbe(IConnectionProbe* probe) override
    {
        // The new probe is referenced before the old one is released, so setting the same probe
        // again cannot drop its last reference on the way.
        if (probe)
            probe->AddRef();
        IConnectionProbe* previous = m_picpProbe;
        m_picpProbe = probe;
        if (previous)
            previous->Release();
    }
    void SetDisconnectionTime(int seconds, bool) override { m_iDisconnectionTime = seconds; }
    void SetExternalMessagingContextParameters(IConnectionsHub* hub, IXMLLogger*,
                                               IBinaryMessageWriter* writer) override
    {
        m_pHub = hub;
        m_ecfFormat = ECF_EXT_MSG;
        m_pWriter = writer;
        m_bServerSide = true;
        // Makes the context active again even after a Disconnect, which also lets the next
        // Disconnect run its hook. SetFCMContextParameters does the same, while the TCP and UDP
        // setters leave the flag alone.
        m_bActive = true;
    }
    void SetFCMContextParameters(IConnectionsHub* hub, IXMLLogger*, const std::string& application,
                                 const std::string& token) override
    {
        m_pHub = hub;
        m_ecfFormat = ECF_FCM;
        m_sApplication = application;
        m_sDeviceToken = token;
        m_bServerSide = false;
        m_bActive = true;
    }
    void SetFCMUser(const std::wstring& user) override { m_wsFCMUser = user; }
    std::wstring GetFCMUser() override { return m_wsFCMUser; }
    void SetInterfaceName(const wchar_t* name) override { m_wsInterfaceName = name ? name : L""; }
    void SetLocalAddress(const char* address) override { m_sLocalAddress = address ? address : ""; }
    void SetLocalMonitorIdentification(CMonitorIdentification* identification) override
    {
        // Only the user name is copied, so the context keeps no pointer to the identification.
        // Null clears the name.
        m_wsUserName = identification ? identification->m_wsUserName : L"";
    }
    void SetPacketStream() override
    {
        m_bPacketStream = true;
        m_bStreamTransport = true;
    }
    void SetSecurePacketStream() override
    {
        // Leaves m_bPacketStream alone, so a test can tell which of the two stream setters was
        // called.
        m_bSecureStream = true;
        m_bStreamTransport = true;
    }
    void SetReliableSendingBuffer(CSafeStreamBuffer* buffer) override { m_pcssBuffer = buffer; }
    void SetTCPContextParameters(IConnectionsHub* hub, IInternetConnection* connection, bool,
                                 const char* remoteAddress, const char*, int port, bool, IXMLLogger*,
                                 INetworkConnectionsProvider* provider, EConnectionFormat format, bool secure) override
    {
        m_pHub = hub;
        m_picConnection = connection;
        // A null address becomes an empty string, since a std::string cannot be built from null.
        // The list always ends up with exactly one entry.
        m_vRemoteAddresses.assign(1, remoteAddress ? remoteAddress : "");
        m_iRemoteStreamPort = port;
        m_pncpProvider = provider;
        m_ecfFormat = format;
        m_bSecureStream = secure;
        // A TCP setup without a connection reports no stream transport. The protocol field is not
        // touched here, unlike in the UDP setter.
        m_bStreamTransport = connection != nullptr;
    }
    void SetTransportProtocol(ETransportLayerProtocol protocol) override { m_etlpProtocol = protocol; }
    void SetUDPContextParameters(IConnectionsHub* hub, bool, const char* remoteAddress, const char*,
                                 int port, IXMLLogger*, INetworkConnectionsProvider* provider,
                                 EConnectionFormat format) override
    {
        m_pHub = hub;
        m_vRemoteAddresses.assign(1, remoteAddress ? remoteAddress : "");
        m_iRemoteDatagramPort = port;
        m_pncpProvider = provider;
        m_ecfFormat = format;
        m_etlpProtocol = ETLP_UDP;
    }
    void StopTimers() override { ++m_iTimerStops; }
    void StartTimers() override { ++m_iTimerStarts; }
    // Tells whether a peer belongs to this context. The provider and remote address must match,
    // the interface name and local address only if given, and then one of the two ports has to
    // agree.
    bool VerifyContext(INetworkConnectionsProvider* provider, const wchar_t* interfaceName, const char* localAddress,
                       const char* remoteAddress, int port, int datagramPort) override
    {
        if (!m_bActive || !remoteAddress || provider != m_pncpProvider)
            return false;
        // A null or empty name means the caller does not know the interface, so it rules nothing
        // out. The local address below works the same way.
        if (interfaceName && *interfaceName && m_wsInterfaceName != interfaceName)
            return false;
        if (localAddress && *localAddress && m_sLocalAddress != localAddress)
            return false;
        bool known = false;
        // One matching address is enough. The comparison is on the text, so two spellings of the
        // same address count as different.
        for (const std::string& address : m_vRemoteAddresses)
            known = known || address == remoteAddress;
        if (!known)
            return false;
        // A datagram port that differs is not a refusal, as the stream port may still match. With
        // stream port 6000 and datagram port 5000, the pair 6000 and 7000 matches through the
        // stream port, while 0 and 0 never matches.
        if (datagramPort != 0 && datagramPort == m_iRemoteDatagramPort)
            return true;
        return port != 0 && port == m_iRemoteStreamPort;
    }

    // Shared by all contexts in the process, so a test should compare against a starting value if
    // other contexts may be alive.
    static std::atomic<int> s_iLiving;

    int m_iToken = 0;
    int m_iIndex = 0;
    int m_iPriority = -1;
    ENetworkInterfaceType m_enitType = ENIT_UNKNOWN;
    bool m_bServerSide = false;
    bool m_bPeerReady = false;
    bool m_bActive = true;
    bool m_bReportedUp = false;
    bool m_bConnected = false;
    bool m_bValid = true;
    bool m_bExpectingInput = false;
    bool m_bOutgoing = false;
    bool m_bStreamTransport = false;
    bool m_bPacketStream = false;
    bool m_bSecureStream = false;
    bool m_bSenderAvailable = true;
    bool m_bStartConversation = false;
    bool m_bSilentReport = false;
    bool m_bReportOnDisconnect = true;
    // Whether GetRemoteAddressTexts tells the addresses.
    bool m_bTellsAddresses = true;
    // Whether the member tells the devices it knows (KnowDevice); one that does not is told of
    // every device that disconnects.
    bool m_bTellsKnownDevices = false;
    std::string m_sLocalAddress;
    std::wstring m_wsInterfaceName;
    std::vector<std::string> m_vRemoteAddresses;
    int m_iRemoteStreamPort = 0;
    int m_iRemoteDatagramPort = 0;
    INetworkConnectionsProvider* m_pncpProvider = nullptr;
    CPeriodicSummary m_psReceived;
    // Nothing in this class counts into it. Figures arrive only through GetSentSummary or from the
    // test, while HandlePacketArrival feeds the received one.
    CPeriodicSummary m_psSent;
    unsigned int m_uiGuestChannel = 0;
    void* m_pParameters = nullptr;
    IHasPreferredConnectionContext* m_phpccPreferred = nullptr;
    int m_iWriteQueue = 0;
    long long m_llRoundTrip = 0;
    long long m_llQueueDelay = 0;
    double m_dSaturation = -1;
    int m_iDownloadPercent = -1;
    // Device IDs in the order of the calls, repeats included.
    std::vector<int> m_vDevicesGone;
    // Kept as a plain pointer without a reference, as are the hub, writer, provider and buffer.
    // The test must keep them alive for as long as the context may use them.
    IConnection* m_picConnection = nullptr;
    IConnectionsHub* m_pHub = nullptr;
    EConnectionFormat m_ecfFormat = ECF_UNKNOWN;
    ETransportLayerProtocol m_etlpProtocol = ETLP_ANY;
    IBinaryMessageWriter* m_pWriter = nullptr;
    std::string m_sApplication;
    std::string m_sDeviceToken;
    std::wstring m_wsFCMUser;
    std::wstring m_wsUserName;
    CSafeStreamBuffer* m_pcssBuffer = nullptr;
    // The one interface pointer here that the context holds a reference on. Change it through
    // SetConnectionProbe, since a direct assignment would upset the count.
    IConnectionProbe* m_picpProbe = nullptr;
    int m_iDisconnectionTime = 0;
    int m_iOneSecondResult = 0;
    int m_iSleepSeconds = 1;                               // SecondsUntilNextTick
    std::shared_ptr<CConnectionTickClock> m_spTickClock;  // the set's, once added
    // The atomic counters can be read while another thread is making the calls. The timer counts
    // further down are plain integers, so reading them needs the calling threads to be finished or
    // otherwise synchronised.
    std::atomic<int> m_iOneSecondCalls{0};
    std::atomic<int> m_iOwnConnectionQuestions{0};
    std::atomic<int> m_iDisconnects{0};
    std::atomic<int> m_iConversationStarts{0};
    std::atomic<int> m_iDatagrams{0};
    // HandlePacketArrival calls, claimed or not.
    std::atomic<int> m_iArrivalOffers{0};
    int m_iTimerStops = 0;
    int m_iTimerStarts = 0;
    std::function<void()> m_fnOnDisconnect;
    std::function<void()> m_fnOnOneSecond;
    std::function<void()> m_fnOnStart;
};

inline std::atomic<int> CContextDouble::s_iLiving{0};

// CContextDouble defines no AddRef or Release itself, so the holder, the hub and the factory all
// create this type.
typedef AutoDeleteThreadObjectImpl<CContextDouble> CCountedContext;

// Holds the test's reference on a new context.
class CContextRef
{
public:
    CContextRef() : m_p(new CCountedContext()) { m_p->AddRef(); }
    ~CContextRef() { m_p->Release(); }
    // A copy would release the same reference a second time in its destructor.
    CContextRef(const CContextRef&) = delete;
    CContextRef& operator=(const CContextRef&) = delete;
    CContextDouble* operator->() const { return m_p; }
    // Adds no reference, so a caller that keeps the pointer beyond this holder must take its own.
    CContextDouble* Get() const { return m_p; }

private:
    CContextDouble* m_p;
};

// The hub as an automatic connection sees it; it keeps a reference on every context it made.
class CConnectionHubDouble : public IAutomaticConnectionHub
{
public:
    virtual ~CConnectionHubDouble()
    {
        // Gives back the references taken at creation. Until then a test can inspect every context
        // in m_vCreated, even after the connection has released it.
        for (CContextDouble* context : m_vCreated)
            context->Release();
    }

    IMessagingConnectionContext* CreateMessagingContext() override
    {
        // A refusal creates nothing and leaves m_vCreated unchanged, which lets a test follow the
        // path where no context is available.
        if (m_bRefuse)
            return nullptr;
        CContextDouble* context = new CCountedContext();
        context->AddRef();
        // Runs before the context is listed or returned, so the connection never sees it half
        // prepared.
        if (m_fnSetUp)
            m_fnSetUp(*context);
        m_vCreated.push_back(context);
        return context;
    }
    bool IsShuttingDown() override { return m_bShuttingDown; }
    int GetDisconnectionTime() override { return m_iDisconnectionTime; }
    void ApplyNetworkAddresses(INetworkConnectionsProvider* provider, INetworkAddressChangesListener* listener) override
    {
        // Counts the request even without a hook. The listener hears of addresses only if the
        // test's hook tells it.
        ++m_iApplied;
        if (m_fnApply)
            m_fnApply(provider, listener);
    }
    void RemoveChangesListener(INetworkConnectionsProvider*, INetworkAddressChangesListener* listener) override
    {
        // Only logs the listener, so removing the same one twice gives two entries.
        m_vRemoved.push_back(listener);
    }
    void StopStreaming(const SStreamSource& source) override { m_vStopped.push_back(source.m_iDeviceID); }
    IConnectionsHub* GetProtocolManagement() override
    {
        return reinterpret_cast<IConnectionsHub*>(this);
    }

    std::vector<CContextDouble*> m_vCreated;
    std::vector<INetworkAddressChangesListener*> m_vRemoved;
    std::vector<int> m_vStopped;
    std::function<void(CContextDouble&)> m_fnSetUp;
    std::function<void(INetworkConnectionsProvider*, INetworkAddressChangesListener*)> m_fnApply;
    bool m_bShuttingDown = false;
    bool m_bRefuse = false;
    int m_iDisconnectionTime = 45;
    int m_iApplied = 0;
};
typedef CStaticStickyImpl<CConnectionHubDouble> CTestConnectionHub;

// Makes contexts for the connections set's socketless kinds.
class CContextFactoryDouble : public IMessagingContextFactory
{
public:
    IMessagingConnectionContext* CreateMessagingContext() override
    {
        ++m_iCreated;
        // Returned without an added reference and without being recorded, unlike the hub's
        // contexts. A test that wants to look at it later must keep the pointer through m_fnSetUp
        // or take a reference there.
        CContextDouble* context = new CCountedContext();
        if (m_fnSetUp)
            m_fnSetUp(*context);
        return context;
    }
    int m_iCreated = 0;
    std::function<void(CContextDouble&)> m_fnSetUp;
};

// A guest channel with a fixed identifier that counts how many contexts were attached to it.
class CGuestChannelDouble : public IGuestMonitorChannel
{
public:
    explicit CGuestChannelDouble(unsigned int id) : m_uiID(id) {}
    unsigned int GetIdentifier() override { return m_uiID; }
    CSafeStreamBuffer* GetReliableSendingBuffer() override { return reinterpret_cast<CSafeStreamBuffer*>(0x1234); }
    void AddAttachedContext() override { ++m_iAttached; }
    unsigned int m_uiID;
    int m_iAttached = 0;
};
typedef AutoDeleteThreadObjectImpl<CGuestChannelDouble> CCountedGuestChannel;

class CGuestChannelsMapDouble : public IGuestMonitorChannelsMap
{
public:
    bool RemoveChannel(unsigned int id) override
    {
        m_vRemoved.push_back(id);
        // Reports success for any identifier, including one that was never added or was already
        // removed.
        return true;
    }
    std::vector<unsigned int> m_vRemoved;
};

class CStreamingMapDouble : public IStreamingMap
{
public:
    void Disconnect(const SStreamTarget& target, std::vector<SStreamSource>& sources) override
    {
        m_vTargets.push_back(target);
        // The prepared sources are appended whatever the target is, and they are not used up. With
        // two sources, two calls on the same list leave four entries in it.
        sources.insert(sources.end(), m_vSources.begin(), m_vSources.end());
    }
    std::vector<SStreamTarget> m_vTargets;
    std::vector<SStreamSource> m_vSources;
};

} // namespace context_test

#pragma once

// What the registries of the transport (the connections set, the automatic outgoing
// connections) use of a messaging connection context. The connection engine's context
// implements it; it is reference counted with its own mutex, and Disconnect comes first in
// its operation table after the counting.

#include <memory>
#include <string>
#include <vector>

#include "Network/ConnectionInterfaces.h"
#include "Network/NetworkInterfaces.h"

// Defined with their names in the wire enumerations.
enum EConnectionFormat : int;
enum ETransportLayerProtocol : int;

class IConnectionsHub;
class CConnectionTickClock;
class CMonitorIdentification;
class CPeriodicSummary;
class CSafeStreamBuffer;
class IBinaryMessageWriter;
class IHasPreferredConnectionContext;
class IXMLLogger;
struct SConnectionEntry;

class IMessagingConnectionContext : public IDisconnectable
{
public:
    // Disconnect: when active, clears the active flag, ends the connection and tells the hub;
    // may call back into the hub and the connections set. Nothing when not active.

    // Fields the registries read or set (owned by the context).
    // The number that identifies the context in legacy datagrams.
    virtual int GetToken() = 0;
    // Written only by the connections set when it adds the context.
    virtual int GetIndex() = 0;
    virtual void SetIndex(int index) = 0;
    // Path priority, -1 when none; the smaller number is the preferred path.
    virtual int GetPriority() = 0;
    virtual void SetPriority(int priority) = 0;
    virtual void SetInterfaceType(ENetworkInterfaceType type) = 0;
    // The peer connected to this server (or an external messaging context).
    virtual bool IsServerSide() = 0;
    virtual bool IsPeerReady() = 0;
    virtual bool IsActive() = 0;
    // The last state told to the connection probe: true while the connection counts as up.
    virtual bool IsReportedUp() = 0;
    virtual bool IsConnected() = 0;
    virtual bool IsValid() = 0;
    // Dotted text, empty when unknown.
    virtual std::string GetLocalAddress() = 0;
    virtual bool IsExpectingNetworkInput() = 0;
    virtual CPeriodicSummary* GetReceivedSummary() = 0;
    // The reliable packet stream's when the context has one, else its own.
    virtual CPeriodicSummary* GetSentSummary() = 0;
    // Both outgoing-connection flags.
    virtual void SetOutgoingConnectionFlags(bool outgoing) = 0;
    virtual void SetGuestMonitorChannelID(unsigned int id) = 0;
    // Handed unchanged to a request's conversation.
    virtual void SetConnectionParameters(void* parameters) = 0;
    // Consulted by the context's own preferred-path and queue questions; no reference held.
    virtual void SetPreferredContextProvider(IHasPreferredConnectionContext* provider) = 0;
    // The peer's datagram port, 0 when none. A context that is a member of the connections
    // set tells the set after every change of it or of its remote addresses
    // (CConnectionsSet::UpdateRemoteDatagramPort), with no lock of its own held: the set
    // finds the sender of each datagram by them.
    virtual int GetRemoteDatagramPort() = 0;
    // Appends every remote address text that VerifyContext accepts; false when the context
    // does not tell them (the set then offers it every datagram from its datagram port).
    virtual bool GetRemoteAddressTexts(std::vector<std::string>& texts)
    {
        (void)texts;
        return false;
    }
    // A TCP connection or a reliable packet stream carries the context.
    virtual bool HasStreamTransport() = 0;

    // Operations.
    virtual int GetCurrentWriteQueueLength() = 0;
    // Null for virtual contexts.
    virtual INetworkConnectionsProvider* GetNetworkProvider() = 0;
    virtual void FillConnectionEntry(SConnectionEntry& entry) = 0;
    virtual bool GetHTTPDownloadProgress(int id, int& percent) = 0;
    // Raw clock nanoseconds.
    virtual long long GetLastRoundTripTime() = 0;
    virtual long long GetOutputQueueDelayTime() = 0;
    // 0 .. 1, or -1 when there is no measure.
    virtual double GetQueueSaturation() = 0;
    virtual void HandleDeviceDisconnection(int deviceID) = 0;
    // VerifyContext(provider, interfaceName, localAddress, remoteAddress, 0, remotePort); when
    // it holds the datagram is counted and true returned.
    virtual bool HandlePacketArrival(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                     const char* localAddress, const char* remoteAddress, int remotePort,
                                     int size) = 0;
    virtual void HandleSummaryPeriodComplete() = 0;
    // A datagram sender from the listener of the context's local address; startConversation
    // tells whether the caller starts the client conversation.
    virtual bool InitPacketsSender(bool& startConversation) = 0;
    virtual bool IsExternalMessagingContext(IBinaryMessageWriter* writer) = 0;
    virtual bool IsFCMContext(const std::string& application, const std::string& token) = 0;
    // A push context of the application whose token the user registered.
    virtual bool IsFCMContextOfUser(const std::string& /*application*/, const std::wstring& /*user*/) { return false; }
    virtual bool IsOwnConnection(IConnection* connection) = 0;
    // The once-a-second work under the context's mutex; 0 while it lives, non-zero when it
    // has ended or its conversation failed. Right after set-up it starts the connection.
    virtual int OneSecondPassed() = 0;
    // The set's sweeps: the set hands its tick clock to a new member; a member's seconds then
    // follow the clock, and the set ticks it with ScheduledTick (the work of OneSecondPassed
    // with the second already counted by the clock) at the second it names after each tick.
    virtual void SetTickClock(const std::shared_ptr<CConnectionTickClock>& /*clock*/) {}
    virtual int ScheduledTick() { return OneSecondPassed(); }
    // Seconds until the member's tick has something to do, at least 1; asked after a tick that
    // returned 0. A member changed meanwhile asks its clock to wake it sooner.
    virtual int SecondsUntilNextTick() { return 1; }
    // True for a member that tells the clock the set handed it of each summary period in which
    // it counts traffic (once, at its first count) and of each change of IsReportedUp
    // (CConnectionTickClock::NoteTraffic, NoteStateChange): the set then closes its period
    // and counts it as connected without looking at it every second.
    virtual bool TellsTrafficAndState() { return false; }
    // True for a member that tells the clock of every device it takes into its introductions
    // (CConnectionTickClock::NoteKnownDevice): a device's disconnection is then handed only to
    // the members that noted it (and to every member that does not tell).
    virtual bool TellsKnownDevices() { return false; }
    // Characters written, 0 or less when nothing was.
    virtual int ReportState(char* buffer, int size) = 0;
    virtual void ScheduleStartClientConversation() = 0;
    // Counted. The probe hears of every change of the connected state; it is told without
    // the context's own mutex held (registries come before a context's mutex).
    virtual void SetConnectionProbe(IConnectionProbe* probe) = 0;
    virtual void SetDisconnectionTime(int seconds, bool flag) = 0;
    virtual void SetExternalMessagingContextParameters(IConnectionsHub* hub, IXMLLogger* logger,
                                                       IBinaryMessageWriter* writer) = 0;
    virtual void SetFCMContextParameters(IConnectionsHub* hub, IXMLLogger* logger,
                                         const std::string& application, const std::string& token) = 0;
    // The user whose monitor registered a push context's token (empty: none). Set once, before
    // the context is shared; only that user may identify on the context or end it.
    virtual void SetFCMUser(const std::wstring& user) = 0;
    virtual std::wstring GetFCMUser() = 0;
    virtual void SetInterfaceName(const wchar_t* name) = 0;
    virtual void SetLocalAddress(const char* address) = 0;
    // The context keeps its own copy; null removes it.
    virtual void SetLocalMonitorIdentification(CMonitorIdentification* identification) = 0;
    virtual void SetPacketStream() = 0;
    virtual void SetSecurePacketStream() = 0;
    virtual void SetReliableSendingBuffer(CSafeStreamBuffer* buffer) = 0;
    // The context takes the connection over.
    virtual void SetTCPContextParameters(IConnectionsHub* hub, IInternetConnection* connection,
                                         bool incoming, const char* remoteAddress, const char* secondAddress, int port,
                                         bool flag, IXMLLogger* logger, INetworkConnectionsProvider* provider,
                                         EConnectionFormat format, bool secure) = 0;
    virtual void SetTransportProtocol(ETransportLayerProtocol protocol) = 0;
    virtual void SetUDPContextParameters(IConnectionsHub* hub, bool incoming, const char* remoteAddress,
                                         const char* secondAddress, int port, IXMLLogger* logger,
                                         INetworkConnectionsProvider* provider, EConnectionFormat format) = 0;
    virtual void StopTimers() = 0;
    virtual void StartTimers() = 0;
    // No side effect: active, same provider, the interface name and local address when given,
    // one of the remote addresses, then the datagram port (when non-zero) or the stream port.
    virtual bool VerifyContext(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                               const char* localAddress, const char* remoteAddress, int port, int datagramPort) = 0;

protected:
    ~IMessagingConnectionContext() = default;
};

// Makes new contexts (count 0 until the first holder takes a reference).
class IMessagingContextFactory
{
public:
    virtual IMessagingConnectionContext* CreateMessagingContext() = 0;

protected:
    ~IMessagingContextFactory() = default;
};

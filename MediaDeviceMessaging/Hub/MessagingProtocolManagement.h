#pragma once

// The hub of the server. It owns the protocol side of the process: the registries, pools,
// schedulers and threads through which every connection, datagram and message passes, and
// the listening points on the server's TCP and UDP ports. Created only as
// AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>; the program entry holds one
// reference from construction to shutdown.
//
// Threads: the input threads ("VUZ Polling") run the main scheduler's due tasks and serve
// the sockets; the sending thread ("Sending Thread") runs the sending scheduler; the storage
// thread ("storage") runs the local storage scheduler. Every handler checks the
// shutting-down flag first and does nothing once ReleaseAllResources has set it.
//
// The definitions are split by concern: MessagingProtocolManagement.cpp (construction,
// resources, environment), ...Threads.cpp (input and sending threads, the one-second jobs),
// ...Storage.cpp (storage thread and midnight actions), ...Settings.cpp (connection switches,
// push applications), ...Packets.cpp (the binary packet pool and the reserved map),
// ...Listeners.cpp (listening points, connection events and termination, datagram senders),
// ...Messages.cpp (the remaining handlers of received XML messages), ...Dispatch.cpp (the
// packet entry and the dispatch of binary packets by type), ...DevicePackets.cpp (the transfer
// and tracker operations the dispatch hands packets to), ...Devices.cpp (device registration
// and records), ...Events.cpp (device events and device packets), ...Media.cpp (media
// distribution and missing-packet resends), ...Maintenance.cpp (session control by
// maintenance messages), ...Identification.cpp (identification and user authentication),
// ...Access.cpp (device access checks), ...Monitors.cpp (in-process monitors),
// ...MonitorMessages.cpp (monitor messages and device introductions) and ...Commands.cpp
// (commands to devices and the command queue).

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Connections/ConnectionsHub.h"
#include "Connections/FileTransferHub.h"
#include "Connections/ISessionCookieUsers.h"
#include "Connections/UnidentifiedPeersBudget.h"
#include "Data/LogRateLimiter.h"
#include "DeviceModel/HasLastDeviceStatus.h"
#include "Connections/ConnectionAdmission.h"
#include "Hub/HttpFlvStreams.h"
#include "Hub/IDeviceAccessChecks.h"
#include "Hub/IAdministrationStatus.h"
#include "Hub/IDeviceBackupServices.h"
#include "Hub/IDeviceSleepSupport.h"
#include "Hub/IHttpPages.h"
#include "Hub/IUnregisteredTrackers.h"
#include "Hub/ILocalStorage.h"
#include "Hub/IMonitorMessageDistribution.h"
#include "Hub/INodeConnectionNotification.h"
#include "Hub/IProtocolLog.h"
#include "Hub/IUserAuthentication.h"
#include "Hub/IUserRegistries.h"
#include "Hub/RtmpPlay.h"
#include "Hub/RtspServer.h"
#include "Network/MessagingConnectionContext.h"
#include "Registry/CaptureDeviceHandlersVector.h"
#include "Registry/GlobalTimeProbe.h"
#include "Registry/ICaptureDeviceChannelsManagement.h"
#include "Registry/ICaptureDeviceHandlersManagement.h"
#include "Registry/IConnectedDeviceStatus.h"
#include "Registry/IDeviceCommandSender.h"
#include "Registry/IAccessRowsObserver.h"
#include "Registry/IDeviceInformationManagement.h"
#include "Registry/TimestampSyncProbe.h"
#include "Network/ConnectionInterfaces.h"
#include "Recording/IHubSchedulers.h"
#include "Recording/IMediaRecorderManagement.h"
#include "Recording/IRecordedDeviceRecords.h"
#include "Recording/IRecordingStatusDistribution.h"
#include "Recording/IRecordingStorageState.h"
#include "Recording/IRecordingsCommands.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Runtime/Sticky.h"
#include "Storage/IFileDownloadManagement.h"
#include "Storage/IFilePublishing.h"
#include "Storage/IFileUploadManagement.h"
#include "Storage/IPlaybackManagement.h"
#include "Streaming/IGuestSessions.h"
#include "Streaming/MediaStreamManagement.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MessagingEnumerations.h"

class CXMLLogMessage;
struct SBinaryPacketsCensus;
struct SMediaPacketTimeID;
class IClock;
class CAccessPermissionTables;
class CAddressInformationMap;
class CBinaryPacketsPool;
class CCaptureDeviceChannel;
class CCaptureDeviceCommandsQueue;
class CCaptureDeviceChannelsMap;
class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CConnectionsSet;
class CDownloadAgentsCollection;
class CMediaDownloadAgent;
class CFileDownloadsConfiguration;
class CFCMConnections;
class CHubFCMAppCallback;
struct SFCMClientStatisticEntry;
struct SFCMServerSettings;
class CGuestMonitorChannel;
class CGuestMonitorChannelsMap;
class CManagementPollingThread;
class CSoftwareUpdatesMap;
class CMediaRecorderConfiguration;
class CMemBlockPtr;
class IXMLAble;
class CMessagingConnnectionContext;
class CDeviceLocationMap;
class CEventsHistory;
class CRemoteFilePublishersMap;
class CLocationsHistory;
class CEarthTime;
class ICaptureDeviceHandler;
class ITextLogger;
class CDeviceIDsSet;
struct SConnectedDeviceEntry;
struct SConnectedUserEntry;
struct SConnectionEntry;
struct SFileDownloadEntry;
struct SFileDownloadRequest;
struct SFileUploadEntry;
struct SUserDeviceCallEntry;
class CMediaStream;
class CMonitorChannel;
class CStreamTargetsVector;
struct SMaintenanceMessage;
struct SMediaRecorderStatus;
struct SSocialNetwork1ConnectionParams;
struct SMissingPacketsReport;
struct SStreamSource;
struct SStreamTarget;
struct SRTMPPacket;
class CRTMPValuesVector;
class CLoginFailureLimiter;
class CMonitorChannelsMap;
class CMonitorHandlersVector;
class CMonitorIdentification;
class CURLParamsMap;
class IAdministratorCheck;
struct SDevicesSummaryMessage;
class CUserSessionCookiesMap;
class IMonitorHandler;
struct SCaptureDeviceCommand;
class CMediaRecordersCollection;
class CNetworkProvidersMap;
class CPlaybackAgentsCollection;
class CReservedPacketsMap;
class CSchedulerPollingThread;
class CSendingContextThread;
class CStreamingMap;
class CUploadAgentsCollection;
class IDeviceLocalTimeSource;
class ILocalStorageCommandExecutor;
namespace mu
{
struct STimeComponents;
}
class IStorageFunctionalStateHandler;
class IHasCaptureDeviceInformation;
class IHasGuestDeviceInformation;
class IServesUserDeviceImage;
class IScheduler;
class ISendingContextProvider;
struct SBatteryStatusReport;
struct SCaptureDeviceEvent;
struct SConnectionChannelContext;
struct SGeoFences;
struct SLocationPacket;
struct SLocationPlaybackPacket;
struct SMonitorMessage;
struct SMediaPacket;
struct SPlaybackMediaPacket;
struct STrackerPacketFields;
struct SVisualMotionSensing;
struct SWifiStatusPacket;

class CMessagingProtocolManagement : public IPacketParser, public virtual ISticky,
                                     public IConnectionsHub,
                                     public IFileTransferHub,
                                     public IHasLastDeviceStatus, public IMediaStreamManagement,
                                     public IDeviceCommandSender,
                                     public ICaptureDeviceChannelsManagement,
                                     public ICaptureDeviceHandlersManagement,
                                     public IConnectedDeviceStatus,
                                     public IDeviceInformationManagement,
                                     public IMediaRecorderManagement,
                                     public IRecordedDeviceRecords,
                                     public IHubSchedulers,
                                     public IRecordingStorageState,
                                     public IRecordingsCommands,
                                     public IRecordingStatusDistribution,
                                     public IFileDownloadManagement,
                                     public IFileUploadManagement,
                                     public IPlaybackManagement,
                                     public IFilePublishing,
                                     public IGuestSessions,
                                     public IUserAuthentication,
                                     public INodeConnectionNotification,
                                     public IProtocolLog,
                                     public IUserRegistries,
                                     public IHttpPages,
                                     public IAdministrationStatus,
                                     public IDeviceAccessChecks,
                                     public ILocalStorage,
                                     public IMonitorMessageDistribution,
                                     public IDeviceBackupServices,
                                     public IDeviceSleepSupport,
                                     public IMessagingContextFactory,
                                     public IUnregisteredTrackers,
                                     public IAccessRowsObserver,
                                     public ISessionCookieUsers,
                                     private ITimestampSyncProbe, private IGlobalTimeProbe
{
public:
    static const int DEFAULT_BINARY_PACKETS_POOL_SIZE = 2048;
    static const int DEFAULT_CONNECTION_PACKETS_POOL_SIZE = 512;
    static const int DEFAULT_MAX_PACKET_DATA_SIZE = 1000;       // bytes
    static const long long ONE_SECOND_JOBS_PERIOD = 1000000;    // microseconds
    static const long long NETWORK_CHANGES_TEST_DELAY = 3000000; // microseconds
    // An input thread waits at most this long for socket events before it polls the main
    // scheduler again.
    static const unsigned INPUT_THREAD_MAX_WAIT_MS = 100;
    // How long ReleaseAllResources waits for the stopped threads to leave their loops.
    static const unsigned THREADS_STOP_WAIT_MS = 2000;
    // Seconds without traffic after which a new connection is ended.
    static const int DEFAULT_DISCONNECTION_TIME = 60;

    // A guest's name of a live device stream, as in device_12_camera_1_mic_1_tcp.
    struct SStreamStringParameters
    {
        int m_iDeviceID = 0;
        int m_iVideoChannelIndex = -1; // -1: no video
        int m_iAudioChannelIndex = -1; // -1: no audio
        bool m_bMulticastAllowed = true;
        ETransportLayerProtocol m_eTransport = ETLP_ANY;
    };
    // True when the whole text is made of valid parts; out keeps what was read before a
    // failure.
    static bool ParseStringStreamIdentifier(const char* text, int length, SStreamStringParameters& out);
    // The device whose own folder ("Device %d") starts a path relative to a category root;
    // 0 when the path starts with no such folder.
    static int GetStoredFolderDevice(const std::wstring& relative);

    CMessagingProtocolManagement();

    CMessagingProtocolManagement(const CMessagingProtocolManagement&) = delete;
    CMessagingProtocolManagement& operator=(const CMessagingProtocolManagement&) = delete;

    // ---- Resources and environment ----

    // Creates the registries, pools and the main scheduler with its two recurring tasks
    // ("every second jobs" and the network changes test). False when called twice.
    bool InitializeResources();
    // Sets the shutting-down flag, stops the threads (waiting a bounded time for them to
    // leave), disconnects everything, empties the registries and aborts every scheduled
    // task. A second call finds everything stopped already.
    void ReleaseAllResources();
    bool IsShuttingDown() const { return m_bShuttingDown.load(); }

    // ---- Settings read by the connection measures and the legacy message packets ----
    // Largest data of one packet for peers that ask for limited packets.
    int GetMaxPacketDataSize() const { return m_iMaxPacketDataSize; }
    // Remote-device broadcast on connections this server opened (off; nothing switches it yet).
    bool IsRemoteDeviceBroadcastEnabled() const { return m_bRemoteDeviceBroadcast.load(); }
    // ---- end of settings read by the connection measures ----

    // Counted: the new logger is referenced before the old one is released. Also handed to
    // the registries that log.
    void SetLogger(IXMLLogger* logger);
    // No reference is handed out.
    IXMLLogger* GetLogger() const { return m_pxlLogger; }

    // What the server tells peers about itself. The short title is the long name's first
    // character followed by the character after each of its first 10 blanks, or the whole
    // long name when it has no blank.
    void SetProgramEnvironment(EZELApplicationType type, const wchar_t* programName, const wchar_t* longName,
                               EHWSWPlatformType platform, int version);
    // 6.5.0.1, one byte per part, the major part in the top byte.
    static int GetVUZVersionNumber();
    EZELApplicationType GetApplicationType() const { return m_ezatApplicationType; }
    EHWSWPlatformType GetPlatformType() const { return m_ehwswptPlatformType; }
    int GetVersionNumber() const { return m_iVersionNumber; }
    const std::wstring& GetProgramName() const { return m_wsProgramName; }
    const std::wstring& GetLongName() const { return m_wsLongName; }
    const std::wstring& GetShortTitle() const { return m_wsShortTitle; }

    // Kept by the media recorders collection.
    void AllowToRecordRemoteDevices(bool allow);
    // Null before InitializeResources; no reference is handed out.
    CAddressInformationMap* GetAddressInformationMap() const { return m_paimAddressInformation; }
    // Null before InitializeResources; no reference is handed out.
    CStreamingMap* GetStreamingMap() const { return m_psmStreaming; }
    // Null before InitializeResources; no reference is handed out.
    CConnectionsSet* GetConnectionsSet() const { return m_pcsConnections; }

    // ---- Settings ----

    void AllowInsecureConnections(bool allow) { m_bAllowInsecureConnections = allow; }
    bool AreInsecureConnectionsAllowed() const { return m_bAllowInsecureConnections.load(); }
    void AllowSecureConnections(bool allow) { m_bAllowSecureConnections = allow; }
    bool AreSecureConnectionsAllowed() const { return m_bAllowSecureConnections.load(); }
    // The password of the logout pseudo-identity (user "logout"), a setting; set before the
    // server starts listening.
    void SetLogoutPassword(const std::wstring& password) { m_wsLogoutPassword = password; }
    const std::wstring& GetLogoutPassword() const { return m_wsLogoutPassword; }
    // ---- Push messaging ----
    // A push application with its credentials (the key is never logged).
    void RegisterFCMAppServerEntry(const std::string& name, long long senderId, const std::string& key);
    // Where the push connection server is and how it is checked; before the first registration.
    void SetFCMServerSettings(const SFCMServerSettings& settings);
    // The push clients' rows (CFCMConnections::GetStatistics).
    int GetFCMClientStatistics(SFCMClientStatisticEntry* entries, int count);
    // The push clients' listener (CHubFCMAppCallback forwards here): upstream traffic, on the
    // thread that reads the client's connection. A device's message is read as if it came on
    // the token's push context.
    void FCM_MessageFromDevice(const std::string& appName, const std::string& token, const void* data,
                               int length);
    // Any nack: the token's push context ends.
    void FCM_DeviceUnreachable(const std::string& appName, const std::string& token);
    // ---- end of push messaging ----
    // IMessagingContextFactory: the connections set's socketless contexts (push, external
    // messaging), count 0.
    IMessagingConnectionContext* CreateMessagingContext() override;

    // ---- Binary packet pool ----
    //
    // Every binary packet received or relayed is a record of the one pool. Device media
    // packets kept for resending after they were relayed sit in the reserved map, oldest
    // first, until their media stream frees them, their device goes, or the pool runs dry
    // and takes them over. One pool mutex guards the allocation policy and the reserved map
    // together; a record's own mutex is taken inside it, never the other way round.

    // One packet in status "Lock" with its type set to tag. With no free packet the oldest
    // kept packet that is not being sent is taken over; null (with an Error record) when
    // there is none.
    SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType tag) override;
    // All or nothing: count packets in status "Lock" into packets, drawing on free and kept
    // packets while at least the minimal reserved number stays for the input threads;
    // false (with a Warning record) and none held otherwise.
    bool AllocateMultipleBinaryPackets(int count, SBinaryPacketFields** packets,
                                       SBinaryPacketFields::EBinaryPacketType tag);

    // Keeps a relayed device media packet (status "Send Res." or "Reserved"); a full map
    // first gives its oldest entry up. False when the packet's device is unknown, the
    // oldest entry cannot be given up or the key is taken.
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* packet);
    // The same; the entry a full map gave up is handed back in *evicted for
    // CompleteReservedPacketEviction (run with no pool or stream mutex held).
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* packet, SBinaryPacketFields** evicted) override;
    // The given-up packet leaves its stream's store, then goes back to the pool (or, while it
    // is being sent, when its send completes).
    void CompleteReservedPacketEviction(SBinaryPacketFields* evicted) override;
    // The media stream drops the packet: a kept one goes back to the pool, one still being
    // sent goes back when its send completes.
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& media) override;
    void RemoveAllDeviceMediaPacketsFromReservedMap(int device);
    void RemoveAllPacketsFromReservedMap();
    // False when the device is unknown.
    bool GetMediaPacketTimeID(int device, int channelIndex, unsigned int packetIndex, unsigned long long timestamp,
                              SMediaPacketTimeID& id);
    // The key of the packet, its channel type included.
    bool GetMediaPacketTimeID(const SMediaPacket& media, SMediaPacketTimeID& id);
    // Empties the reserved map, then lets the pool count what comes back; returns that count.
    int RecoverLostPackets();

    // Resizes the pool and makes the reserved map anew; nothing when there is no pool yet,
    // the size is the same or count is not positive. Bounded to the pool's largest size.
    void SetBinaryPacketsPoolSize(int count);
    // Taken only when above 0 and below the binary packets pool size; returns its argument.
    int SetConnectionPacketsPoolSize(int count);
    int GetConnectionPacketsPoolSize() const { return m_iConnectionPacketsPoolSize.load(); }
    // The configured size of the binary packets pool.
    int GetBinaryPacketsPoolSize() const { return m_iBinaryPacketsPoolSize.load(); }
    // The pool's own counts; 0 without a pool.
    int GetCurrentBinaryPacketsPoolSize();
    int GetBinaryPacketsUsedPoolSize();
    int GetBinaryPacketsPeakUsageCount();
    int GetBinaryPacketsAvailableCount();
    // Free packets plus the kept ones.
    int GetPotentiallyAvailableBinaryPacketsCount();
    // The number of input threads started, at least 1: the free packets that bulk
    // allocations must leave for receiving.
    int GetMinimalReservedPacketsNumber() const;
    // Where the pool's packets are, taken on demand: the packet streams of the connections are
    // walked, each under its own locks, then the pool and the reserved map are read.
    void TakeBinaryPacketsCensus(SBinaryPacketsCensus& census);
    // The pool dump page ("text/html") written into text: the census ("Label: N" lines), then
    // the pool's table; its length, 0 when it does not fit.
    int WriteBinaryPacketsPoolDumpHTML(char* text, int size);

    // Where device timestamps are converted; not counted, null (no device known) by default.
    void SetDeviceLocalTimeSource(IDeviceLocalTimeSource* source) { m_pdltsDeviceTimes = source; }

    // ---- Threads ----

    // Starts count more input threads on the shared input-threads object (made on first
    // use); a listener given while no input thread runs replaces the object's listener, a
    // null one keeps it. Returns how many started; each adds 1 to the minimal reserved number.
    int StartInputThreads(ISocketTrafficListener* listener, int count);
    // Asks every input thread to leave (within one wait) and sets the minimal reserved
    // number to 0; does not wait.
    void StopInputThreads();
    // Waits until every input thread asked to leave has left ThreadMain, however long a task
    // or a socket handler keeps one busy. Never from an input thread.
    void WaitForInputThreadsToEnd();
    // Input threads started and not yet ended.
    int GetNumInputThreads();
    // Makes and starts the sending thread with its private scheduler; false (and no sending
    // thread) when it cannot start. True at once when it exists.
    bool CreateSendingContextThread();
    // The sending thread's scheduler, or the main scheduler without one. No reference.
    IScheduler* GetSendingScheduler() override;
    // The sending thread's scheduler with index 0, or null with index -1 without one.
    IScheduler* GetSendingScheduler(int& index);
    // The main scheduler (no reference), null before InitializeResources.
    IScheduler* GetScheduler() const { return m_pisMainScheduler; }
    // Runs the main scheduler's due tasks on the calling thread.
    void Poll();
    // The raw time (nanoseconds) the input threads spent idle in the last second.
    unsigned long long GetLastInputThreadsWaitTime() const { return m_ullLastInputWaitTime.load(); }

    // The "every second jobs" task (context: the hub); asks to run again.
    static void OneSecondPassed(IScheduler* scheduler, void* hub, int id, bool& reschedule);

    // ---- Storage thread ----

    // Makes the storage thread once and the local storage scheduler, then starts the
    // thread "storage" on it. True when it runs.
    bool StartStorageThread();
    // Storage work goes to the storage thread from now on; switching it on makes the local
    // storage scheduler when missing.
    void EnqueueLocalStorageCommands(bool enable);
    bool AreLocalStorageCommandsEnqueued() const { return m_bEnqueueStorageCommands.load(); }
    // The local storage scheduler, or the main scheduler when there is none. No reference.
    virtual IScheduler* GetLocalStorageScheduler();
    // Removes a pending midnight task; when enabled and the clock is sane, schedules
    // "first midnight storage update" one second after the next local midnight.
    void ScheduleMidnightStorageActions(bool enable);
    // The midnight task (context: the hub): shortly after midnight every recorder starts a
    // new file; then the next run is planned for 00:01:00 of the next day.
    static void MidnightArrived(IScheduler* scheduler, void* hub, int id, bool& reschedule);

    // ---- Storage functional state and storage services ----

    // Total and free bytes of the volume holding a folder; false when it cannot be measured.
    typedef std::function<bool(const wchar_t* folder, unsigned long long& total, unsigned long long& free)>
        StorageDiskSpaceProbe;
    // The local calendar time the midnight actions read.
    typedef void (*PFN_LocalCalendarTime)(mu::STimeComponents& time);

    // Measures the recordings volume (size, free space, a write test of "TestFile.tmp") and
    // sets the state. Touches the disk: runs on the storage thread.
    void AnalyzeStorageFunctionalState();
    // Stores the state; a change is passed to the state handler.
    void SetStorageFunctionalState(EStorageFunctionalState state);
    EStorageFunctionalState GetStorageFunctionalState() const { return m_esfsStorageState.load(); }
    // The last value given to ScheduleMidnightStorageActions.
    bool AreMidnightStorageActionsEnabled() const { return m_bMidnightStorageActions.load(); }
    // Not owned; null (the default) answers every storage command with a rejection.
    void SetLocalStorageCommandExecutor(ILocalStorageCommandExecutor* executor) { m_plsceStorageExecutor = executor; }
    // Not owned; may be null.
    void SetStorageFunctionalStateHandler(IStorageFunctionalStateHandler* handler) { m_psfshStateHandler = handler; }
    // mu::GetDiskSpaceAvailable and mu::GetCurrentLocalTimeComponents unless replaced; set
    // before the storage thread starts.
    void SetStorageDiskSpaceProbe(const StorageDiskSpaceProbe& probe) { m_fnStorageDiskSpace = probe; }
    // Total and free bytes of the volume holding a folder, through the probe; false when it
    // cannot be measured.
    bool MeasureStorageDiskSpace(const wchar_t* folder, unsigned long long& total, unsigned long long& free) override;
    void SetLocalCalendarTimeSource(PFN_LocalCalendarTime source) { m_pfnLocalCalendarTime = source; }

    // The clock of the hub's schedulers, shared histories, user cookies and midnight actions
    // (the system's when null); set before InitializeResources. It outlives the hub.
    void SetClock(IClock* clock) { m_pClock = clock; }
    IClock* GetClock() const { return m_pClock; }

    // ---- Listening points and connection events ----

    // Opens the UDP listener, then the TCP server (an empty address: every local address).
    // False, with nothing left open, when either fails. Once open, a Warning is logged while
    // the access tables admit any user with administrative rights.
    bool StartServer(INetworkConnectionsProvider* provider, const char* address, int tcpPort, int udpPort);
    bool StartDatagramsListener(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                const char* address, int port);
    // The new TCP server (the hub keeps a reference), or null.
    IDisconnectable* StartConnectionsServer(INetworkConnectionsProvider* provider, const char* address, int port);
    // Ends the TCP server, every provider's listeners and senders, every connection and the
    // push connections.
    void DisconnectEverything();
    // What peers may hold of the TCP port: connections per source address, connections whose
    // peer has not identified itself in all and per source address, and the seconds such a
    // peer has to identify itself (or make a complete request). 0: no limit. Past a limit a
    // new connection is closed at once; the refusals are logged once per episode. With the
    // unidentified connections in all at their limit, a newcomer from an address that holds
    // fewer of them than another takes the place of that address's oldest, which is ended.
    void SetConnectionLimits(int perAddress, int unidentified, int unidentifiedPerAddress, int identificationSeconds);
    CConnectionAdmission& GetConnectionAdmission() { return m_caAdmission; }
    // Ends a context whose tick found its conversation over (time-outs): at once while the
    // current slice of such work has time left, else queued and ended a slice at a time on the
    // main scheduler, so that thousands of ends at once never hold an input thread for long.
    void EndConversationSoon(CMessagingConnnectionContext& context);
    int GetQueuedConversationEnds();
    // Ending work per slice, and the pause between two slices in which the sockets are served.
    static const unsigned long long END_SLICE_NANOSECONDS = 500000ULL;
    static const long long END_SLICE_PAUSE_MICROSECONDS = 1000;
    void SetConversationEndSlice(unsigned long long nanoseconds) { m_ullEndSliceNanoseconds = nanoseconds; }
    int GetIdentificationTime() const { return m_iIdentificationTime.load(); }
    long long GetRefusedConnectionsCount() const { return m_llRefusedConnections.load(); }
    long long GetEndedForNewcomersCount() const { return m_llEndedForNewcomers.load(); }
    // Runs the network changes test at once; the test then keeps its own rhythm.
    void HandleNetworkChanges();
    // The ports of the last successful StartServer; 0 before.
    int GetTCPPort() const { return m_iTCPPort.load(); }
    int GetUDPPort() const { return m_iUDPPort.load(); }

    // IConnectionProtocolManagement: every TCP connection gets a connection context at
    // CE_START; its input runs the context's conversation under the context's conversation
    // lock; at CE_END an accepted connection's context leaves the connections set. A context
    // that ended its own conversation leaves the set at once.
    void ManageConnectionProtocol(bool incoming, const char* remoteHost, const char* remoteAddress, int remotePort,
                                  const char* localAddress, int localPort, IInternetConnection* connection,
                                  EConversationExtent event, INetworkConnectionsProvider* provider) override;
    // IPacketParser: the datagram entry. The sender's context is found by address and port;
    // binary packets go to the stream, context and legacy handlers, anything else is read as
    // a GPS tracker packet.
    void ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider, const char* senderAddress,
                       int senderPort, const void* data, int length, IReturnablePacket* packet) override;
    // A pool packet tagged as a receive buffer: its own memory is the buffer; null when the
    // pool has nothing to give (the listener then reads into its own buffer).
    IReturnablePacket* AllocatePacketBuffer(void** buffer, int* size) override;

    // ---- Binary packet dispatch ----

    // The dispatch by packet type for packets of a known context, whatever road they came
    // by; true when the type is one it handles. Sets release to true on entry; a handler that
    // keeps the packet clears it.
    bool ProcessContextPacket(CMessagingConnnectionContext* context, SBinaryPacketFields& packet, bool& release);

    // ---- Packet entry ----

    // Without a context: the client start (47) opens a packet-stream session, a reset (46) is
    // ignored, the other stream types are answered with a reset. True for the stream types.
    bool ProcessStreamPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider, const char* address,
                             int port, CMessagingConnnectionContext* context, SBinaryPacketFields* packet,
                             bool& release);
    // The older session packets (10, 12, 13, 16, 17, 18); context may be null.
    bool ProcessLegacyPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider, const char* address,
                             int port, CMessagingConnnectionContext* context, SBinaryPacketFields* packet,
                             bool& release);
    // A binary packet, a compressed or a plain XML message from a push or external writer.
    bool ProcessExternalBinaryMessage(CMessagingConnnectionContext* context, const void* data, int length);
    void LogReceivedStreamPacket(IBaseLogger::Severity severity, const wchar_t* text, const char* address, int port,
                                 bool acceptance);

    // Sessions opened by datagram peers that have not identified themselves are bounded: past
    // the bound a new start is refused. Taken when above 0.
    static const int DEFAULT_MAX_UNIDENTIFIED_DATAGRAM_SESSIONS = 10000;
    void SetMaxUnidentifiedDatagramSessions(int count);
    int GetMaxUnidentifiedDatagramSessions() const { return m_iMaxUnidentifiedSessions.load(); }
    int GetUnidentifiedDatagramSessionsCount() const { return m_spUnidentifiedSessions->load(); }
    // The read-buffer memory of peers that have not identified themselves yet.
    const std::shared_ptr<CUnidentifiedPeersBudget>& GetUnidentifiedPeersBudget() const
    {
        return m_spUnidentifiedPeersBudget;
    }

    // ---- Device and monitor packets ----

    void ProceedWithConnectionParametersReady(CMessagingConnnectionContext* context);
    // The device is registered and the context is one of its connections.
    bool VerifyContextForDevice(int device, CMessagingConnnectionContext* context);
    bool IsDeviceAccessSufficient(int device, CMessagingConnnectionContext* context, EDeviceAccessLevel level);
    void HandleBinaryMediaPacket(CMessagingConnnectionContext* context, SBinaryPacketFields& packet, bool& release);
    void SendPlaybackPacket(SPlaybackMediaPacket& media, SBinaryPacketFields& packet, bool& release);
    void SendPlaybackLocation(SLocationPlaybackPacket& location, SBinaryPacketFields& packet, bool& release);
    // The kept packet goes to the device; false when it cannot (the caller keeps the release).
    bool DistributeMediaToDevice(SMediaPacket& media, SBinaryPacketFields* packet);
    void SendDevicePacketToMonitor(SBinaryPacketFields& packet, bool& release);
    bool SendPacketToDevice(SBinaryPacketFields* packet);
    // The Distribute operations take a kept packet of a registered device whose own
    // connection carried it: the in-process monitors hear of it first, then the remote
    // monitors that may see the device's feature get the packet. Every packet is completed
    // once per monitor counted (once when there is none), which gives it back to its pool.
    // internalCopy: the packet still points into a receive buffer that will be reused.
    // The fix goes to the locations history only when it carries a calendar global time, or
    // when its device is connected and cannot give one.
    bool IsRecordableLocation(const SLocationPacket& location);
    bool DistributeDeviceLocation(SLocationPacket& location, SBinaryPacketFields* packet, bool internalCopy);
    void DistributeDeviceSignalQuality(SBinaryPacketFields* packet, bool internalCopy);
    void DistributeDeviceGPSSatellitesCount(int device, int count, SBinaryPacketFields* packet, bool internalCopy);
    void DistributeDeviceBatteryStatusReport(SBatteryStatusReport& report, SBinaryPacketFields* packet,
                                             bool internalCopy);
    // Always true.
    bool DistributeDevicePacketToRemoteMonitors(int device, SBinaryPacketFields* packet, EDeviceFeature feature,
                                                bool internalCopy);
    void DistributeDeviceWifiStatus(SWifiStatusPacket& status, SBinaryPacketFields* packet, bool internalCopy);
    void DistributeMissingDeviceLocation(int device, SBinaryPacketFields* packet, bool internalCopy);
    void DistributeVisualMotionSensing(SVisualMotionSensing& sensing, SBinaryPacketFields* packet,
                                       bool internalCopy);
    // ---- GPS tracker packets ----

    // A configured tracker's datagram: its context (context is the sender's existing one, or
    // null), its device channel from the stored records, then its fix when it has one.
    void HandleTrackerPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider, const char* address,
                             int port, CMessagingConnnectionContext* context, const STrackerPacketFields& tracker);
    // The stored records of guest devices; null: none. The source is used under the hub's
    // lock, so the previous one is no longer in use once this returns.
    void SetGuestDeviceInformation(IHasGuestDeviceInformation* source);
    // The IMEI of the latest tracker packet whose IMEI was not configured; empty when none.
    std::string GetLastUnconfiguredTrackerID() override;

    // The users' marker images announced with device introductions; null: none. Used under a
    // lock of its own, so the previous service is no longer in use once this returns.
    void SetUserDeviceImageService(IServesUserDeviceImage* service);
    // The address of the user's image for the device; false without a service or an image.
    bool GetUserDeviceImageURL(int device, const std::wstring& user, std::string& url);

    // ---- end of GPS tracker packets ----
    void HandleFileBlocksReceivedPacket(SBinaryPacketFields& packet, CMessagingConnnectionContext* context);
    // File blocks and transfer ends of downloads into this server (14, 15, 22, 23, 24 without
    // monitor identifiers).
    void HandleDownloadPacket(CMessagingConnnectionContext* context, SBinaryPacketFields& packet, bool& release);
    // A device's file block, blocks-sent or transfer error (15, 23, 22) for a download along a
    // monitors chain: the first id is taken off and the packet goes to that monitor channel.
    void RelayDeviceFilePacketToMonitor(SBinaryPacketFields& packet, bool& release);
    // The "resend missing packets" task on the sending scheduler (context: the report
    // packet; id: the reporting context's index); never runs again. The report packet goes
    // back to the pool in every case.
    void TimeToResendMissingPackets(IScheduler* scheduler, void* packet, int id, bool& reschedule);
    void AbortResendMissingPackets(IScheduler* scheduler, void* packet, int id);
    // The task object of the resend task.
    IScheduledTask* GetResendTask() { return &m_stmResendTask; }

    // ---- Ends of sessions ----

    // A user who may hold a session cookie: one with a password row, or anyone while unlisted
    // users are admitted.
    bool IsSessionUserKnown(const std::wstring& user) override;
    // The connections those cookies identified lose the cookies' users.
    void SessionCookiesEnded(const std::vector<std::string>& cookies) override;

    // ---- Connection termination ----

    // What hung on the context goes: its address look-up, its monitor and guest channels, its
    // devices. False (nothing done) while shutting down.
    bool HandleConnectionTermination(CMessagingConnnectionContext& context);
    void HandleMonitorsConnectionTermination(CMessagingConnnectionContext& context);
    void ForgetConnectionUsers(CMessagingConnnectionContext& context);
    void HandleDevicesConnectionTermination(CMessagingConnnectionContext& context);
    // A monitor or guest target (SStreamTarget kinds) leaves every stream.
    void DisconnectStreamTarget(int kind, unsigned int id);
    // Disconnects every context on the accepted side; returns their number.
    int DisconnectRemoteClients();

    // ---- Datagram senders ----

    // A datagram listener serves the address (starting one on an automatic port when needed).
    bool VerifyDatagramsListener(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                 const char* address);
    // A sender whose datagrams leave from that listener (as the providers map hands it out),
    // or null.
    IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* provider, const wchar_t* interfaceName,
                                        const char* address);
    // Answers a datagram that no context took with a session reset; true when it was sent whole.
    bool ResetBackUDPSender(IPacketsReceiver* receiver, const char* senderAddress, int senderPort, int packetType,
                            int size);

    // ---- XML message handlers ----

    // The record elements of received XML messages; the record is read from the context's
    // current child of the channel (GetMessageChildNode).
    bool HandleCaptureDeviceConfigMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel);
    bool HandleCaptureDeviceStatusMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel);
    bool HandleCaptureDeviceRulesMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel);
    // Taken only from the device's own connection or a connection the server opened.
    bool HandleCaptureDeviceEvent(CMessagingConnnectionContext& context, SConnectionChannelContext* channel);
    void HandleMonitorIdentificationMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel);
    void HandleCaptureDeviceCommandMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel);
    bool HandleMonitorMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel);
    // False when the message cannot be read.
    bool HandleMaintenanceMessage(CMessagingConnnectionContext& context, SConnectionChannelContext* channel);
    bool HandleCaptureDeviceStatusExtensionMessage(CMessagingConnnectionContext& context,
                                                   SConnectionChannelContext* channel);

    // ---- Outgoing messages ----

    // The bytes to send for the record: text is its "vuz:Message" text; data and length give
    // the text itself, or the text, a NUL byte and the record's extra binary data assembled in
    // block. False, with nothing to send, when the block cannot be had.
    bool PrepareMessage(IXMLAble* record, std::string& text, CMemBlockPtr& block, const char** data, int* length);
    // Hands a data message to the push client of the application; false without one.
    bool EnqueueFCMDataMessage(const std::string& application, const std::string& token, const void* data,
                               int length);
    // The introduction messages of the connected device for the monitor on the context; with
    // no texts only whether the monitor may be introduced. Virtual so that a registry can be
    // stood in for.
    virtual bool BuildDeviceConnectionMessagesForMonitor(int device, CStringsVector* texts,
                                                         CMessagingConnnectionContext* context);

    // ---- Access permission tables ----

    // The one instance, made by InitializeResources in the factory state and kept until the
    // hub is destroyed; null before. No reference is handed out.
    CAccessPermissionTables* GetAccessPermissionTables() const { return m_paptAccessTables; }
    // After every edit of the tables, on the editing thread: the changed users lose their
    // sessions and identities, then the live streams of the devices concerned are checked again.
    void AccessRowsChanged(const std::vector<std::wstring>& users, const std::vector<int>& devices,
                           bool everyDevice) override;
    // Every session cookie of the users ends, and every connection identified as one of them
    // loses that user as at a logout: a monitor channel left without users is dropped.
    void EndUserIdentities(const std::vector<std::wstring>& users);
    // Every live stream target and guest player of the devices (or of every device) is checked
    // again against the tables and leaves the stream when its level no longer allows it.
    void RecheckLiveStreamAccess(const std::vector<int>& devices, bool everyDevice);

    // ---- Capture-device channels ----

    // Null before InitializeResources; no reference is handed out.
    CCaptureDeviceChannelsMap* GetCaptureDeviceChannelsMap() const { return m_pcdcmDeviceChannels; }
    // The device's channel (held by the scope) when the context is one of its connections;
    // null otherwise.
    CCaptureDeviceChannel* VerifyContextForDevice(int device, CMessagingConnnectionContext* context,
                                                  CStickyScope& scope);
    // Routes the message along its monitors chain: to one monitor channel (only one that may
    // see the device the message names), to the in-process handlers, or to every monitor that
    // may see its device.
    bool DistributeMonitorMessage(SMonitorMessage& message, int sendFlags);
    bool HasRoutingStatisticsRecipients(int device) override;
    bool MayHaveRoutingStatisticsRecipients() override;
    bool HasLiveStreams() override;
    // The access level of the connection to the device: every right for a null context and for
    // a connection this server opened, else its users' best or the unlisted-users rule.
    // Virtual so that the access checks can be stood in for.
    virtual EDeviceAccessLevel GetDeviceAccessLevel(int device, CMessagingConnnectionContext* context);

    // ---- Device registration and device records ----

    // The status goes to the streaming map: disabled channels lose their live streams; with
    // request the enabled ones with a stream are asked for again.
    void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status, bool request);
    // Getters on connected devices; each copies under the channel's records lock while the
    // scope (or a local one) holds the channel.
    CCaptureDeviceChannel* FindDevice(int device, CStickyScope& scope);
    bool HasDevice(int device) override;
    // 2 for a connected device, 0 otherwise.
    int GetDeviceAppLocation(int device);
    // No local capture-device handler exists: always false.
    bool IsLocalDevice(int device);
    bool GetDeviceConfig(int device, CCaptureDeviceConfiguration& configuration);
    virtual bool GetLastDeviceConfig(int device, CCaptureDeviceConfiguration& configuration);
    // False also while the status record does not carry the device's identifier.
    bool GetDeviceStatus(int device, CCaptureDeviceStatus& status);
    // IHasLastDeviceStatus: connected devices only.
    bool GetLastDeviceStatus(int device, CCaptureDeviceStatus& status) override;
    bool GetDeviceRules(int device, CCaptureDeviceRules& rules);
    bool GetDeviceStatusExtension(int device, CCaptureDeviceStatusExtension& extension);
    bool GetDeviceGeoFences(int device, SGeoFences& fences);
    bool GetLastDeviceGeoFences(int device, SGeoFences& fences) override;
    bool GetDeviceName(int device, std::wstring& name) override;
    bool GetLastDeviceName(int device, std::wstring& name) override;
    bool GetDeviceZoneName(int device, int zone, std::wstring& name);
    bool GetLastDeviceZoneName(int device, int zone, std::wstring& name) override;
    int GetNumDeviceConnections(int device) override;
    // Configured input ports whose status differs from their default, plus the status
    // extension's dynamic ports in alarm.
    int GetNumDeviceInputPortsInAlarmState(int device) override;
    // The "Device User" maintenance message of the monitor logged in on the device's default
    // connection (no monitor channels yet: false, out unchanged).
    bool GetDeviceUserMaintenanceMessage(int device, std::string& out);
    // A device event goes to the streaming map, the events history and the monitor handlers;
    // the device records and the remote monitors are left alone. Virtual so that tests can
    // see the events applied.
    virtual void ApplyCaptureDeviceEvent(SCaptureDeviceEvent& event);

    // Recorders collection support
    // The device's stored fix; false when the hub holds none.
    bool GetDeviceLocation(int device, SLocationPacket& location);
    // end of recorders collection support

    // ---- HTTP and RTSP entry ----
    //
    // The request reader of a connection hands each request here, on the connection's input
    // thread; the answer goes back on the same connection.

    // The web front (CHttpRoutes): GET (withBody) and HEAD, then POST: the identification of
    // the request, the web extensions, the hub's own routes, the stream pages and the stored
    // files, else 404.
    bool HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url, bool withBody);
    bool HandleHttpPost(CMessagingConnnectionContext& context, const char* url, const void* body, int length);
    // Whether a body above 4,096 bytes may be read into memory: only a web extension takes one.
    bool AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url, int length);
    // ---- The web front's pages (forwards to CHttpRoutes) ----
    bool SendUserLoginPage(CMessagingConnnectionContext& context, const CURLParamsMap& parameters);
    bool HandleUserLoginPostData(CMessagingConnnectionContext& context, const CURLParamsMap& parameters);
    bool SendUserLogoutPage(CMessagingConnnectionContext& context, const CURLParamsMap& parameters);
    bool SendUserDeviceMenuPage(CMessagingConnnectionContext& context, bool loginRequired, bool withBody);
    bool SendHTTPIcon(CMessagingConnnectionContext& context, bool withBody);
    bool SendGoogleMapLocationPage(CMessagingConnnectionContext& context, const std::string& query, bool withBody);
    bool SendBinaryPacketsPoolDumpHTML(CMessagingConnnectionContext& context, bool withBody);
    // IHttpPages: what the pages show.
    void AddDevicesSummary(CMessagingConnnectionContext& context, SDevicesSummaryMessage& summary) override;
    void AddDeviceLocations(CMessagingConnnectionContext& context, CEasyXMLNode& parent) override;
    bool IsAdministratorRequest(CMessagingConnnectionContext& context) override;
    std::string GetMapScriptAddress() override;
    // The administration site that tells its administrator's requests (none: nobody is); set
    // before the server starts listening, the site outlives the listeners.
    void SetAdministratorCheck(IAdministratorCheck* check) { m_pacAdministratorCheck = check; }
    // The map page's script address (a setting); set before the server starts listening.
    void SetMapScriptAddress(const std::string& address) { m_sMapScriptAddress = address; }
    // ---- end of the web front's pages ----
    // A reply of the social-network web service (no client yet: ignored).
    void HandleSocialNetwork1WebReply(CMessagingConnnectionContext& context, const char* body, int length,
                                      const SSocialNetwork1ConnectionParams* parameters);
    // RTSP requests of guest players (the connection's guest channel is the session); they
    // forward to CRtspServer.
    bool HandleRTSPOptionsQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPDescribeQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPSetupQuery(CMessagingConnnectionContext& context, const char* url, const char* transport);
    bool HandleRTSPPlayQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPTearDownQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPGetParameterQuery(CMessagingConnnectionContext& context, const char* url);
    bool HandleRTSPSetParameterQuery(CMessagingConnnectionContext& context, const char* url);
    // A reply to an RTSP request of this server (no pushed streams yet: ignored).
    void HandleRTSPServerReply(CMessagingConnnectionContext& context, int code, const char* transport);
    // Microseconds since the hub was made.
    // The public key and base point (hexadecimal texts) that check the recordings'
    // signatures; empty until the settings give a pass phrase.
    void SetRecordingSignatureKey(const std::string& publicKey, const std::string& basePoint);
    void GetRecordingSignatureKey(std::string& publicKey, std::string& basePoint);
    long long GetUpTime() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_tpCreated)
            .count();
    }

    // ---- Commands to devices ----

    // A command to a device, or to the server connection a server-indexed command names, on
    // behalf of sender (null: the hub or an in-process monitor). A sender's right to it is
    // checked first; commands the server carries out itself stop here (true). Send flags 4
    // when ack. False when it is refused or cannot be sent.
    bool SendCommandToDevice(SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender, bool ack);
    // No sender, acknowledged.
    bool SendCommandToDevice(SCaptureDeviceCommand& command);
    // True when the server handled the command (live streams, storage and playback commands,
    // the mutual access request) and it must not go to the device.
    bool FilterCaptureDeviceStreamingMessages(const SCaptureDeviceCommand& command,
                                              CMessagingConnnectionContext* sender);
    // Answers the sender with "Device Command Rejected" (type 30) carrying the command's chain
    // and the command as a bare element.
    bool SendCommandRejection(const SCaptureDeviceCommand& command, CMessagingConnnectionContext& sender);
    // A storage, recording or playback command carried out on this server for the sender,
    // dispatched by type to the storage command executor; other types do nothing. Without an
    // executor the sender of a storage command is answered with a rejection.
    void ExecuteLocalStorageCommand(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // The storage thread's task "device command": runs the queued commands one by one, each for
    // its own sender, until the queue is empty or the hub is shutting down.
    void DequeueAndExecuteStorageCommand();
    static void TimeToDequeueStorageCommand(IScheduler* scheduler, void* hub, int id, bool& reschedule);
    // Null before InitializeResources; no reference is handed out.
    CCaptureDeviceCommandsQueue* GetCaptureDeviceCommandsQueue() const { return m_pcdcqStorageCommands; }

    // ---- Monitor channels and in-process monitors ----

    // Null before InitializeResources; no reference is handed out.
    CMonitorChannelsMap* GetMonitorChannelsMap() const { return m_pmcmMonitorChannels; }
    // The channel leaves the monitor channels map, its calls hung up; nothing before
    // InitializeResources.
    void LoseMonitorChannel(unsigned int id);
    CGuestMonitorChannelsMap* GetGuestMonitorChannelsMap() const { return m_pgmcmGuestChannels; }

    // ---- Guest viewers ----

    // A guest channel for the player on the context from a stream identifier, its reference
    // in the scope: 0 attached, 1 bad identifier, device not connected or channel out of
    // range, 2 access refused.
    int AttachGuestMonitor(CMessagingConnnectionContext& context, const std::string& identifier,
                           CGuestMonitorChannel** out, CStickyScope& scope);
    // Takes the rates of the channel's tracks from the device status and registers it; the
    // new guest channel identifier.
    unsigned int AddGuestMonitorChannel(CGuestMonitorChannel* channel);
    // The session part of a guest's SDP, replacing the text; false without a context.
    bool AddGuestSDPHeader(CGuestMonitorChannel* channel, std::string& sdp);
    // For an RTSP guest: appends the audio, respectively video, media section of the SDP.
    // True at once when the guest has no such track; false (nothing appended) while the
    // stream header or the device status is missing.
    bool SendGuestMP4AudioHeader(CGuestMonitorChannel* channel, unsigned timestamp, std::string& sdp);
    bool SendGuestMP4VideoHeader(CGuestMonitorChannel* channel, unsigned timestamp, std::string& sdp);
    // The Broadcast header of the source as the guest distribution last copied it; its size.
    int GetGuestStreamHeader(const SStreamSource& source, CMemBlockPtr& header);
    // Copies the stream's Broadcast header for the guests when it may have changed.
    void KeepGuestStreamHeader(CMediaStream* stream, const SMediaPacket& media);
    // Asks the device to start or stop the streams of the guest's tracks.
    void StartStopStreamingGuestMonitor(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel,
                                        bool start);
    // Appends ";seq=..;rtptime=.." of the guest's track to an RTP-Info entry; false (nothing
    // appended) before the track's first complete packet. The guest's distribution lock is held.
    bool AppendRTSPPlaybackTrackInformation(CGuestMonitorChannel* channel, ESourceChannelType type,
                                            std::string& header);
    // The RTSP status code of a SETUP's Transport text applied to the track: 200, 461, or
    // 453 when the RTP port range has no free pair for a UDP track.
    int ApplyRTSPTrackParams(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel, int track,
                             const std::string& transport, std::string& reason);
    // ---- Guest viewers: connection side ----
    // The guest channel of the connection moves its queued bytes on (the connection can
    // write again).
    void FlushGuestMonitorSendingBuffer(CMessagingConnnectionContext& context);
    // Lets go of the connection's guest channel: it releases the connection, leaves the
    // map (its RTP ports go back to the range) and every stream; the connection's guest
    // identifier is cleared.
    void ReleaseGuestMonitorOfConnection(CMessagingConnnectionContext& context);
    // The device has left: its HTTP-FLV streams are over, and their connections end once
    // what was sent of them has gone.
    void EndHTTPFLVGuestsOfDevice(int device);
    // An outgoing context that served a guest viewer ended: the channel counts one user (and,
    // when it streams, one stream) less and lets the context go; its streams go when either
    // count has run out.
    void ReleaseOutgoingGuestMonitorOfConnection(CMessagingConnnectionContext& context);
    // An RTSP answer written into the guest's sending ring, behind the media queued there
    // (its player may be in the middle of an interleaved frame). The distribution lock is held.
    bool WriteGuestRTSPAnswer(CGuestMonitorChannel* channel, const std::string& answer);
    CMonitorHandlersVector* GetMonitorHandlers() const { return m_pmhvMonitorHandlers; }
    // Adds an in-process monitor (start-up only) and gives it its identifier, which is
    // returned; 0 before InitializeResources.
    int RegisterMonitorHandler(IMonitorHandler* handler);
    // Lets go of every in-process monitor (shutdown only).
    void UnregisterMonitors();
    // The identifier of the media recorders collection among the monitor handlers.
    int GetRecordersMonitorID() const { return m_iRecordersMonitorID; }
    // Null before InitializeResources; no reference is handed out.
    CUserSessionCookiesMap* GetUserSessionCookies() const { return m_puscmSessionCookies; }
    // Repeated failed logins per source address and user name; never null.
    CLoginFailureLimiter* GetLoginFailureLimiter() const { return m_plflLoginFailures; }

    // Records that peers cause (one per datagram, per bad packet, per failed login): whether
    // one for the source (the peer's address, or a device) may be logged now at the severity.
    // When it may, suppressed is the number of the source's records held back before it.
    bool TakesPeerRecord(IBaseLogger::Severity severity, const std::string& source, unsigned int& suppressed);
    // The parameter "Suppressed records" when records were held back.
    static void AddSuppressedParameter(CXMLLogMessage& record, unsigned int suppressed);
    CLogRateLimiter* GetPeerRecordsLimiter() { return &m_lrlPeerRecords; }

    // ---- Identification and user authentication ----

    // The one identification decision; fromMessage only for a "vuz:MonitorIdentification"
    // message. True when the user was attached (or the logout done).
    bool HandleMonitorIdentification(CMessagingConnnectionContext& context, CMonitorIdentification& identification,
                                     bool fromMessage);
    // Attaches the user to the connection's monitor channel (made and registered on first
    // use). No check of its own.
    void AddMonitoringUserFromConnection(CMessagingConnnectionContext& context,
                                         const CMonitorIdentification& identification);
    // The Authorization header of the request being read ("GET", "POST" or "DESCRIBE").
    bool CheckForUserAuthenticationHeader(CMessagingConnnectionContext& context, const char* method);
    // "username" and "password" of a query or form.
    bool CheckForUserIdentificationQueryParameters(CMessagingConnnectionContext& context,
                                                   const CURLParamsMap& parameters);
    // The "usid" cookie of the request being read.
    void CheckUserSessionCookie(CMessagingConnnectionContext& context);
    // A cookie a WebSocket client sent; true when its user was added.
    bool HandleCookieMonitorIdentification(CMessagingConnnectionContext& context, const std::string& cookie);
    // The delayed authentication challenge ("request authentication", one second later).
    bool ScheduleRequestUserAuthenticationFromHttpClient(int contextIndex);
    bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext& context);
    // The login form's answer ("user login", half a second later); the texts as posted.
    bool ScheduleUserLogin(CMessagingConnnectionContext& context, const std::string& user,
                           const std::string& password, const std::string& redirect);

    // ---- Device access checks ----

    // The level of a connection when no device is named.
    EDeviceAccessLevel GetDefaultAccessLevel(CMessagingConnnectionContext* context);
    bool VerifyFeatureContextPermissions(int device, EDeviceFeature feature, CMessagingConnnectionContext* context);
    // May rewrite the command (channel name and state of "Set Channel Attributes").
    bool ApplyCommandContextPermissions(SCaptureDeviceCommand& command, CMessagingConnnectionContext& context);
    // A command to a device on behalf of an in-process monitor or the hub: no sender (see
    // "Commands to devices"). Virtual so that tests can see the commands.
    virtual bool SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested);

    // ---- Monitor messages and device introductions ----

    // Applies what the message changes (device records, temperature events, monitor calls)
    // before it is passed on; true when it must not be passed on.
    bool FilterMonitorMessages(const SMonitorMessage& message);
    // The introduction of the device whose records info holds (null context: no level
    // message, no fences). Reads the records under the channel's records lock when info is a
    // device channel. May run while the calling thread holds the device map's lock.
    bool BuildDeviceConnectionMessagesForMonitor(IHasCaptureDeviceInformation* info, CStringsVector* texts,
                                                 CMessagingConnnectionContext* context);
    // "Allow User Device Access" from a device: true when handled (dropped), false when the
    // command goes on to the device.
    bool FilterAllowUserDeviceAccessRequest(const SCaptureDeviceCommand& command,
                                            CMessagingConnnectionContext* context);

    // ---- Device events and device packets ----

    // An event raised by the server itself: applied and sent to the remote monitors (without
    // a connected device to every monitor taking device information).
    void DistributeDeviceEvent(SCaptureDeviceEvent& event) override;
    // Null before InitializeResources; no reference is handed out.
    CDeviceLocationMap* GetDeviceLocationMap() const { return m_pdlmDeviceLocations; }

    // ---- Media distribution ----

    // The media stream releases packets in sequence: to the in-process handlers and guests.
    void DistributeSequentiallyRequestedDeviceMedia(CMediaStream* stream, const SMediaPacket& media,
                                                    CStreamTargetsVector& targets) override;
    // The packet to the count remote-monitor targets; false while shutting down.
    bool DistributeVUZRemoteDeviceMedia(const SMediaPacket& media, SBinaryPacketFields* packet,
                                        const CStreamTargetsVector& targets, int count);
    bool SendDevicePacketToMonitor(CMonitorChannel* channel, SBinaryPacketFields* packet);
    // The monitor channel of the identifier, held by the scope; null when there is none.
    CMonitorChannel* FindMonitorChannel(unsigned int id, CStickyScope& scope);
    // The rebuilt packet goes once to the channel: being sent, one pending send, "Send Once",
    // taken from the caller.
    void SendOnceToMonitor(CMonitorChannel* channel, SBinaryPacketFields& packet, bool& release);
    bool IsMonitorAvailableForPackets(unsigned int* chain, unsigned int count);
    // Guest viewers of the stream get the media (guest viewers are not served yet: nothing).
    void DistributeGuestDeviceMedia(const SMediaPacket& media, CMediaStream* stream,
                                    const CStreamTargetsVector& targets);
    void SendStreamHeadersToTarget(const SStreamSource& source, const SStreamTarget& target);
    // The header's size; available logs each change of finding once.
    int RequestMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination destination,
                               CMemBlockPtr& header, bool& available);
    void StopStreaming(const SStreamSource& source);
    bool StopUnnecessaryMediaTrafficRecording(const SStreamSource& source);
    // A recorder for a stream the device starts while streamed traffic is recorded; the stream
    // keeps its recording identifier.
    void SetupMediaTrafficRecording(const SStreamSource& source, CMediaStream& stream);
    int GetCodec(const SStreamSource& source) override;

    // ---- Missing-packet resend and media loss ----

    // Packets resent to one monitor connection in one second at most; the excess of a
    // second is dropped with one Warning record.
    static constexpr int MAX_RESENT_PACKETS_PER_SECOND = 512;
    // The raw clock (nanoseconds) whose seconds the resend bound counts in; the monotonic
    // clock when null.
    void SetResendClockSource(CPreciseTimer::PFN_RawClock clock) { m_pfnResendClock.store(clock); }

    // The stored packets the report names go to the context, within the connection's
    // allowance of the second.
    void ResendMissingStreamPackets(CMessagingConnnectionContext* context, const SMissingPacketsReport& report);
    // One kept packet (found by its media record in the reserved map, never another
    // packet in its place) sent again to the context; false when it is no longer kept, is
    // finishing its last send, or the context cannot take device packets now.
    bool ResendKeptMediaPacket(const SMediaPacket& media, CMessagingConnnectionContext* context) override;
    void HandleMediaPackesLoss(int lostPackets, bool first, bool second, bool third) override;
    void GetMediaPacketLossStatistics(int& lostPackets, int& first, int& second, int& third);
    void GetVideoResendStats(const CCaptureDeviceStatus& status, unsigned int& a, unsigned int& b,
                             unsigned int& c, bool adapt);
    // Packets per second of the source, from its device's status.
    int EstimatePacketRate(const SStreamSource& source) override;

    // ---- Session control by maintenance messages ----

    // True for the types handled (false for 2, 7, numbers outside 1 to 27, a null context).
    bool HandleMaintenanceMessage(CMessagingConnnectionContext* context, const SMaintenanceMessage& message,
                                  bool unused);
    bool SendLocalAddresses(CMessagingConnnectionContext* context);
    void BuildInitialFeatureMessages(CStringsVector& messages, CMessagingConnnectionContext* context);
    bool SendInitialFeatureMessages(CMessagingConnnectionContext* context);
    void BuildMixedConnectionMessages(CStringsVector& messages, CMessagingConnnectionContext* context);
    void BuildNodeAttributesMessage(std::string& text, CMessagingConnnectionContext* context);
    void SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnnectionContext& context, bool connected);
    void EnqueueDeviceIDsForContextMonitors(CMessagingConnnectionContext* context);
    // The positive identifiers of a comma-separated chain in a new array (the caller frees
    // it with delete[]); their number. Null and 0 when there is none.
    static int ParseMonitorsChain(const std::wstring& text, unsigned int** identifiers);
    // Seconds without traffic after which the hub ends a connection.
    int GetDisconnectionTime() const { return DEFAULT_DISCONNECTION_TIME; }
    // The stream and datagram ports of a server that a peer switches this one to.
    static const int SERVER_STREAM_PORT = 12654;
    static const int SERVER_DATAGRAM_PORT = 12655;

    // ---- File publishing ----
    //
    // Defined in MessagingProtocolManagementPublishing.cpp. A peer hands over a file
    // ("Publish File"); it is stored in the downloads tree on the storage thread and the peer
    // hears its address ("File Published").

    // Results of the storing, as answered in "File Published".
    enum EPublishFileResult
    {
        PFR_STORED = 0,
        PFR_CLOCK_NOT_SANE = 2,
        PFR_FOLDER_NOT_CREATED = 3,
        PFR_FILE_NOT_CREATED = 4
    };
    // The port every published address names, whatever port the server listens on.
    static const int PUBLISHED_FILES_PORT = 12654;
    // What one device's folder may receive by publishing in one local day, by default.
    static const int DEFAULT_MAX_PUBLISHED_FILES_PER_DEVICE = 1000;
    static const long long DEFAULT_MAX_PUBLISHED_BYTES_PER_DEVICE = 256LL * 1024 * 1024;
    // The publishing rule: a peer's file goes into the folder of the request's device, and
    // writing there needs "Active" on that device (with device 0, the peer's default level);
    // the device's files and bytes of the local day must leave room for length bytes more.
    // The hub itself and links it opened hold every right but not more room.
    bool IsFilePublishingAllowed(CMessagingConnnectionContext* requester, int device, long long length);
    // Values below 1 keep the setting.
    void SetPublishedFilesLimits(int files, long long bytes);
    // Stores length bytes of data as "HH_MM_SS_" + name in the downloads folder of the
    // device and the local day, never replacing a file: when the name is taken, "_2", "_3"
    // ... goes before its extension. url receives "http://host:12654/Downloads/" and, when
    // stored, the file's path (the name percent-encoded). The name must be a bare file name
    // and the requester (null: the hub itself) must be allowed to publish for the device
    // (IsFilePublishingAllowed); otherwise, and when the file cannot be written whole, 4.
    int PublishFile(int device, const std::wstring& host, const std::wstring& name, const void* data, int length,
                    std::wstring& url, CMessagingConnnectionContext* requester = nullptr);
    // A "Publish File" from a peer: the storing runs as the task "publish file" on the local
    // storage scheduler, which answers on the context. False when it was dropped.
    // The request is checked (name, access) before its data is copied, and the requests
    // waiting for the storage thread are bounded in number and bytes: a request beyond a
    // bound is answered at once with 4.
    bool PublishFile(CMessagingConnnectionContext* context, const SMaintenanceMessage& message);
    static const int MAX_QUEUED_PUBLISH_REQUESTS = 8;
    static const long long MAX_QUEUED_PUBLISH_BYTES = 8388608;
    // A queued request's task ends (run or aborted).
    void EndQueuedPublishRequest(long long bytes);
    int GetQueuedPublishRequestsCount() const { return m_iQueuedPublishRequests.load(); }

    // ---- end of file publishing ----

    // ---- Recording services and recording histories ----
    //
    // Defined in MessagingProtocolManagementRecording.cpp. The recorders collection may be
    // absent (before InitializeResources, after the release): the operations then answer
    // null, false or 0.

    // The recorder configuration of the media recorders collection, or null.
    CMediaRecorderConfiguration* GetLocalRecorderConfigPtr();
    // Null before InitializeResources; no reference is handed out.
    CMediaRecordersCollection* GetMediaRecordersCollection() const { return m_pmrcRecorders; }

    // "Media Recording Status" (maintenance type 21) with the recorders' status, on the
    // connection; false when it was not sent.
    bool SendMediaRecordingStatus(CMessagingConnnectionContext* context);
    // The recorders' status to the in-process monitors (which save it in the settings file),
    // then as a message to every monitor: once for a burst of changes, in the next pass of the
    // local storage scheduler (at once without a scheduler).
    void DistributeLocalRecordingStatusToMonitors();
    void DistributeLocalRecordingStatusNow();
    // To the local capture-device handlers (none registers in this server).
    void DistributeLocalDeviceRecordingStatusToMonitors(bool manual);

    // The out-values start at -1: local (this server's recorders), server (a server the
    // device is connected to), onDevice (the device's own recorder). False for a device that
    // is neither local nor registered.
    bool GetChannelRecordingStatus(int device, ESourceChannelType type, int index, bool manualOnly, int& local,
                                   int& server, int& onDevice);
    bool GetMediaRecordingStatus(int device, int videoIndex, int audioIndex, bool manualOnly, int& local,
                                 int& server, int& onDevice);
    bool IsChannelBeingRecorded(int device, ESourceChannelType type, int index, bool manualOnly);

    bool GetLocalRecordersStatus(SMediaRecorderStatus& status);
    // Resumes the manual recordings saved in the settings file.
    bool StartRecordersFromSavedStatus(const SMediaRecorderStatus& status);
    EMediaStreamDestination GetMediaStreamDestinationForLocalRecording(const SStreamSource& source);
    void FlushLocalRecordings();
    int GetNumLocalRecordings();
    // now: every recorder closes its file at once; else at its next sync point.
    void CloseLocalRecordings(bool now);
    // The recordings and the shared histories.
    void CloseAllFiles();
    void FlushAllFiles();
    void StopLocalRecordings();
    // Every reason of the recording at once; false when no recorder has the identifier.
    bool StopLocalRecording(int id);
    unsigned long long GetRecordedSize();
    int GetNumFilesDeletedInRecording();
    // Everything inside the recordings root; the number of files and folders removed.
    int DeleteAllRecordings();
    int CalculateTotalRecordingBitrate();
    // Applies the configured ring size.
    bool SetRecordingBuffer();
    bool IsRecordingToFile(const std::wstring& directory, const std::wstring& name);
    int ReportRecordingState(char* buffer, int size);
    // False only for exactly ".mp4".
    static bool IsInternallyPlayableMediaFile(const std::wstring& extension);

    // Schedules "recording config changed" on the local storage scheduler (one hub
    // reference for the task).
    void HandleLocalRecordingConfigChange();
    void TimeToHandleLocalRecordingConfigChange(IScheduler* scheduler, void* context, int id, bool& reschedule);
    // Releases the reference a dropped task held.
    void AbortSimpleTask(IScheduler* scheduler, void* context, int id);
    // "Start Recording" and "Stop Recording" for a storage command; a sender hears a rejection
    // when the recording did not start, or did not end. False in that case.
    bool ExecuteRecordingCommand(ILocalStorageCommandExecutor* executor, const SCaptureDeviceCommand& command,
                                 CMessagingConnnectionContext* sender);

    // ---- Playback (MessagingProtocolManagementPlayback.cpp) ----
    // A playback command of the storage thread: to the playback agents unless other storage
    // services are attached. A command that came over a connection is checked as a
    // server-indexed one whatever its machine role says; a refused one is answered with a
    // rejection.
    void ExecutePlaybackCommand(ILocalStorageCommandExecutor* executor, const SCaptureDeviceCommand& command,
                                CMessagingConnnectionContext* sender);
    // Playback agents at once per monitor and in all (values below 1 keep the setting).
    void SetPlaybackAgentLimits(int perMonitor, int total);
    // Null before InitializeResources; no reference is handed out.
    CPlaybackAgentsCollection* GetPlaybackAgentsCollection() const { return m_ppacPlaybackAgents; }
    // ---- end of playback ----

    // The history that records the device's events or fixes: the shared one, or with
    // separate device folders the device channel's own (held by the scope). Null for the
    // events of an unregistered device; the locations of one go to the shared history.
    CEventsHistory* GetRecordingEventsHistory(int device, CStickyScope& scope);
    CLocationsHistory* GetRecordingLocationsHistory(int device, CStickyScope& scope);
    // Made by InitializeResources; kept until the hub goes.
    CEventsHistory* GetSharedEventsHistory() const { return m_upSharedEvents.get(); }
    CLocationsHistory* GetSharedLocationsHistory() const { return m_upSharedLocations.get(); }
    // The storage thread writes the held entries of the device's history; nothing once the
    // hub is shutting down. The locations flush clears the pending flag.
    void FlushEventsListToFile(int device);
    void FlushLocationsArrayToFile(int device);
    static void TimeToWriteEventToFile(IScheduler* scheduler, void* hub, int device, bool& reschedule);
    static void TimeToWriteMemoryLocationsToFiles(IScheduler* scheduler, void* hub, int device, bool& reschedule);
    // A "flush locations" task is scheduled and has not run yet (one for the whole hub).
    bool IsFlushLocationsPending() const { return m_bFlushLocationsPending.load(); }
    void ClearFlushLocationsPending() { m_bFlushLocationsPending = false; }

    // ---- end of recording services ----

    // ---- Storage commands on recordings ----
    //
    // Defined in MessagingProtocolManagementStorageCommands.cpp; run on the storage thread.
    // A command with a sender (it came over a connection) is checked whatever machine role it
    // names: the connection's default level must be administrative, then the command's own
    // checks apply. Only commands the server makes itself (no sender) skip them. Folders and
    // names must be one-way relative and must resolve inside the category's root.

    // "Get Recordings List": the "Media Files List" of the command's folder to the monitors of
    // its chain. False when nothing was sent (refused folder or sender, or not delivered).
    bool SendRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // "Delete Directory": the folder and everything in it (the root's contents for an empty
    // folder); needs the administrative level. On success the parent folder is listed.
    bool DeleteDirectory(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // "Delete Recording" and "Rename Recording": the file set of a recording that has a
    // description and is not being written; on success the folder is listed.
    bool DeleteRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    bool RenameRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // "Clone media section": no section can be cut yet, so the chain hears "Media Section Not
    // Found". False when refused or not delivered.
    bool ExtractMediaSection(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // The root folder of a file-transfer category: the recordings (or separate downloads)
    // root for Recording and Downloads; false for the others (no software updates folder is
    // configured yet), root unchanged.
    bool GetFileTransferCategoryRootDirectory(EFileTransferCategory category, std::wstring& root);
    // Whether the connection may act on root / directory / name: by the device and feature of
    // the file (a recording's base name by its description) or, for a file of no device, by
    // the default level; a null connection and a link the server opened may. Refusals are
    // logged with the action text.
    bool IsLocalServerFileAccessAllowed(CMessagingConnnectionContext* connection, EFileTransferCategory category,
                                        const std::wstring& directory, const std::wstring& name,
                                        const std::wstring& action, EDeviceFeature feature,
                                        EDeviceAccessLevel required);

    // ---- end of storage commands on recordings ----

    // ---- WebSocket and RTMP entry ----

    // The GET routes of the WebSocket page ("/websocket", and "/websocket_auth" for a
    // connection with a user): true when the path is one of them and the request was answered.
    bool HandleWebSocketRoute(CMessagingConnnectionContext& context, const std::string& path, bool withBody);

    // One complete message an RTMP connection read, on the connection's input thread: AMF0
    // commands go to HandleRTMPInvoke, a window acknowledgement size is answered with
    // onBWDone, acknowledgements and user control messages are taken; false for any other type.
    // RTMP play is CRtmpPlay's: these forward to it.
    bool HandleRTMPPacket(CMessagingConnnectionContext& context, SRTMPPacket& message);
    // An AMF0 command: connect, createStream and unknown commands are answered here, the
    // stream commands by HandleRTMPPlayCommand. False when the message is no usable command or
    // its stream is not available.
    bool HandleRTMPInvoke(CMessagingConnnectionContext& context, SRTMPPacket& message);

    // ---- end of WebSocket and RTMP entry ----

    // ---- RTMP play and HTTP-FLV (forwards to CRtmpPlay and CHttpFlvStreams) ----

    // The onMetaData data message of the guest channel on the message stream; false without
    // the device status, the channel attributes or the stream headers, or when it is too long.
    bool SendRTMPChannelMetaData(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel,
                                 unsigned streamId);
    // A GET or HEAD below "/stream/": the player pages and the HTTP-FLV stream. False when the
    // path names none of them or the stream cannot be served (the caller answers 404).
    bool HandleHTTPStreamRequests(CMessagingConnnectionContext& context, const std::string& path,
                                  const std::string& query, bool withBody);
    // The audio tag flags of an RTMP or HTTP-FLV guest with audio, from the device status
    // (AAC, G.711 A-law or mu-law at 8 kHz, linear PCM at a rate FLV knows). False, with a
    // log record, for audio that FLV cannot carry.
    bool PrepareFLVGuestAudio(CMessagingConnnectionContext& context, CGuestMonitorChannel* channel);
    // The HTML page of a stream's Flash player, or its error page.
    bool SendStreamPage(CMessagingConnnectionContext& context, const std::string& identifier, bool rtmpPlayer,
                        bool withBody);
    // The devices list page the web pages link back to.
    static const char* GetStreamsListPageName(bool identifiedUser);

    // ---- end of RTMP play and HTTP-FLV ----

    // ---- Client stream pages (MessagingProtocolManagementClientStreams.cpp) ----

    // A lower-cased GET or HEAD path of the client stream pages with the request's query;
    // false when the path names none of them.
    bool HandleClientStreamGetRoute(CMessagingConnnectionContext& context, const std::string& path,
                                    const std::string& query, bool withBody);
    // The media output streams of a device (query device_id), and the form of one of them or
    // of a new one (device_id, index). Both need the administrative level for the device.
    bool SendClientStreamsPage(CMessagingConnnectionContext& context, const std::string& query, bool withBody);
    bool EditClientStreamPage(CMessagingConnnectionContext& context, const std::string& query, bool withBody);
    // Commands 81 (device_id, index) and 82 (device_id) to the device; the administrative level
    // and the session's request token are needed.
    bool DeleteClientStreamPage(CMessagingConnnectionContext& context, const std::string& query, bool withBody);
    bool DeleteAllClientStreamsPage(CMessagingConnnectionContext& context, const std::string& query, bool withBody);
    // Command 80 from the posted form; as the deletions. An empty password field keeps the
    // stored password.
    bool HandleSetClientStreamPost(CMessagingConnnectionContext& context, const CURLParamsMap& form);
    // POST "/fcm" ("action" "connect" or "disconnect", "appname", "token"): the asker must be an
    // identified monitor (else the authentication challenge); a token is bound to the user who
    // registered it, and another user may neither take it over nor end it (403).
    bool HandleFCMRequest(CMessagingConnnectionContext& context, const CURLParamsMap& form) override;
    // The request token of the asker's session: an HMAC, under a key drawn at start, of the
    // login session cookie, else of the identified user's name, else of the remote address.
    // Empty when the connection has none of them.
    std::string MakeClientStreamToken(CMessagingConnnectionContext& context);
    bool IsClientStreamTokenValid(CMessagingConnnectionContext& context, const class CBasicStringsMap& parameters);

    // ---- end of client stream pages ----

    // ---- HTTP command endpoints ----
    //
    // Defined in MessagingProtocolManagementCommandEndpoints.cpp. Each turns a request into one
    // device command sent with the connection as its sender, after the parameters and the
    // connection's level for that command are checked (a level too low gets the
    // authentication challenge). The answer is plain text: 200 "OK" when the command went to
    // the device's road, 202 "Accepted" for a recording command handed to the device's own
    // recorder, 400 for bad parameters, 404 for a recording of a device the hub does not know
    // or a stop with no matching recording, 409 when the server's recorders would refuse the
    // start, 503 when the command could not be passed on (the device is not connected).
    bool HandlePtzCommand(CMessagingConnnectionContext& context, const CURLParamsMap& parameters);
    bool HandleSetPortValueCommand(CMessagingConnnectionContext& context, const CURLParamsMap& parameters);
    bool HandleSMSCommand(CMessagingConnnectionContext& context, const CURLParamsMap& parameters);
    bool HandleRecordPost(CMessagingConnnectionContext& context, const CURLParamsMap& parameters);
    // The web front's entry: a GET must carry the session's request token (see
    // MakeClientStreamToken), else it is answered 405 with "Allow: POST" and sends nothing; a
    // POST from a page of another site (Origin or Referer) is refused with 403.
    bool HandleCommandEndpoint(CMessagingConnnectionContext& context, const std::string& path,
                               const CURLParamsMap& parameters, bool post, bool withBody) override;
    // ---- end of HTTP command endpoints ----

    // ---- Web server extensions ----
    //
    // Defined in MessagingProtocolManagementWeb.cpp.

    // Before the first connection is served; the extension outlives the hub's connections.
    void RegisterWebServerExtension(class IWebServerExtension* extension);
    // The registered extensions and the context objects of their connections; made on first
    // use, kept until the hub goes.
    class CWebServerExtensionsSet* GetWebServerExtensionsSet();
    // The connections set's member of that index with a reference held by the scope; null
    // when there is none.
    CMessagingConnnectionContext* GetContextByIndex(int index, CStickyScope& scope);

    // ---- end of web server extensions ----

    // ---- Time client and global time ----
    //
    // Defined in MessagingProtocolManagementTime.cpp.

    // Seconds without a synchronisation after which the time client asks again.
    static const int TIME_REQUERY_SECONDS = 3600;

    // The time client (made by InitializeResources; null before). No reference is handed out.
    CEarthTime* GetEarthTime() const { return m_petEarthTime; }
    // The time server the client asks (a setting of the server parameters file).
    void SetTimeServerHost(const std::string& host);
    // Starts the time client on every local address of the provider (or through the default
    // route when the provider lists no interfaces or addresses are not bound).
    void StartEarthTime(INetworkConnectionsProvider* provider);
    // The probes of the time client: a synchronisation restarts the hourly count; a global
    // time tunes the clock by the local devices' rules only while the tuning switch is on.
    void HandleTimestampSync(unsigned long long ntpTime, unsigned long long localTimestamp) override;
    void HandleGlobalTime(long long unixSeconds) override;
    // The tuning switch (off: the server's clock is never set from global time).
    void EnableGlobalTimeTuning(bool enable) { m_bGlobalTimeTuning = enable; }
    bool IsGlobalTimeTuningEnabled() const { return m_bGlobalTimeTuning.load(); }
    // Sets the system clock from local calendar fields, with the connection timers stopped
    // and the recordings' files closed; the midnight actions are planned again. Virtual so
    // that tests never set the host's clock.
    virtual void SetTime(const mu::STimeComponents& time);
    // 'YYYY/MM/DD hh:mm:ss': SetTime when it parses into a sane time; false otherwise.
    bool SetTimeFromString(const std::wstring& text);
    bool IsClockSet() const { return m_bClockSet.load(); }
    // Seconds counted towards the hourly re-query.
    int GetTimeRequeryCount() const { return m_iTimeRequerySeconds.load(); }

    // ---- Local capture devices ----

    // Start-up only: the device joins the local devices and is introduced to every monitor.
    void RegisterCaptureDeviceHandler(ICaptureDeviceHandler* handler);
    void UnregisterCaptureDevices();
    // No reference is handed out; never null.
    CCaptureDeviceHandlersVector* GetCaptureDeviceHandlers() { return &m_cdhvLocalDevices; }

    // ---- Status queries and reports ----
    //
    // Defined in MessagingProtocolManagementStatus.cpp. A list query fills at most the
    // capacity of the caller's array and returns the rows filled; a null array asks the
    // registry for its count where the registry answers one.

    int GetAllConnectedDevices(SConnectedDeviceEntry* entries, int maxEntries) override;
    int GetConnectedDevices(const CDeviceIDsSet& ids, SConnectedDeviceEntry* entries, int maxEntries) override;
    int GetConnectedUsers(SConnectedUserEntry* entries, int maxEntries) override;
    int SearchConnectedUsers(const std::wstring& text, SConnectedUserEntry* entries, int maxEntries) override;
    int GetFileUploadsSummary(SFileUploadEntry* entries, int maxEntries) override;
    int GetFileDownloadsSummary(SFileDownloadEntry* entries, int maxEntries) override;
    // With a null array the number of connection contexts.
    int GetConnections(SConnectionEntry* entries, int maxEntries) override;
    int GetUserDeviceCalls(SUserDeviceCallEntry* entries, int maxEntries) override;
    int GetConnections(int first, SConnectionEntry* entries, int maxEntries) override;
    int GetUserDeviceCalls(int first, SUserDeviceCallEntry* entries, int maxEntries) override;
    // The input threads running now (0 without any).
    int GetNumRunningInputThreads();
    void GetReceivedSummary(long long& totalBytes, long long& totalMessages, int& lastSecondBytes,
                            int& lastSecondMessages);
    void GetSentSummary(long long& totalBytes, long long& totalMessages, int& lastSecondBytes,
                        int& lastSecondMessages);
    int GetDeviceLastFrameStartCountSummary(int device) override;
    // False with 0 without input threads; else the input threads' idle time of the last
    // second in microseconds (summed over the threads).
    bool GetLastSecondInputWaitTime(long long& microseconds);
    // The connections report, the guest channels' report and the streams' report one after
    // the other; a report that does not fit in the room left is left out. The length written.
    int ReportConnectionsState(char* buffer, int size);
    // "Daily traffic summary": the bytes sent and received since the last summary.
    void LogDailyTraffic();
    void LogFinalStatus();
    // The daily debug log's day-change callback (data: the hub).
    static void LogDailyTrafficCallback(ITextLogger* logger, void* hub);
    // One page of the connected devices (the local ones placed among them by identifier) and
    // of the connected users, copied under each registry's lock.
    int GetAllConnectedDevicesPage(int first, SConnectedDeviceEntry* entries, int maxEntries, int& total) override;
    int GetConnectedUsersPage(int first, SConnectedUserEntry* entries, int maxEntries, int& total) override;

    // ---- end of time client, local capture devices and status queries ----

    // ---- File transfers ----

    // Command 59 "Request File Content" for the server's own storage (on the storage
    // thread): checks the request and starts or restarts its upload agent.
    bool SendDeviceFileContent(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* connection);
    // A download agent's acknowledgement or request (types 33, 37, 55) out to the sending
    // side: over the connection, else by host type (1 the device, 2 the node whose context
    // index is in the device field). True when it went out.
    bool SendFileBlocksReceivedPacket(SBinaryPacketFields* packet, CMessagingConnnectionContext* connection,
                                      EStorageHostType hostType);
    // The task that writes a received data block through its download agent (context: the
    // packet, which goes back to the pool in every case).
    void TimeToSaveDownloadedBlock(IScheduler* scheduler, void* packet, int id, bool& reschedule);
    void AbortSaveDownloadedBlock(IScheduler* scheduler, void* packet, int id);
    // Writes a received data block through its download agent and closes a completed agent.
    void SaveDownloadedBlock(SBinaryPacketFields& packet);
    // Counts a refused packet of a download and logs the text at the severity; false.
    bool RefuseDownloadPacket(CMessagingConnnectionContext* context, const SBinaryPacketFields& packet,
                              const wchar_t* text, IBaseLogger::Severity severity);
    // GET "/queries/transfer_progress".
    bool SendTransferProgess(CMessagingConnnectionContext* connection, const std::string& query, bool withBody);
    CUploadAgentsCollection* GetUploadAgentsCollection() const { return m_puacUploadAgents; }
    // The file of a transfer: a one-way relative directory and a plain name under the
    // category's root, resolved with every link (realpath) and still under that root. path is
    // the root-based path, resolved the same file with links resolved. False when any check
    // fails.
    bool ResolveStoredFilePath(EFileTransferCategory category, const std::wstring& directory,
                               const std::wstring& name, std::wstring& path, std::string& resolved);

    // ---- end of file transfers ----

    // ---- HTTP file lists and downloads of stored files ----
    // GET and HEAD of "/Recordings" and "/Downloads" and the paths under them; false for other
    // paths.
    bool HandleStoredFilesRoute(CMessagingConnnectionContext& context, const char* url, bool withBody);
    // The same for the logged-in administrator of the administration site (the site checks the
    // session): every folder and file may be read.
    bool HandleAdministratorStoredFilesRoute(CMessagingConnnectionContext& context, const char* url, bool withBody);
    // One GET or HEAD request under "/Recordings/" or "/Downloads/" (path decoded, after the
    // prefix): a directory is listed, a file is sent whole or by range through an upload
    // agent. False (answered as not found by the caller) for refused paths and missing files.
    bool DoHTTPUpload(CMessagingConnnectionContext* connection, EFileTransferCategory category,
                      const std::string& path, bool withBody);
    bool SendHTMLFileList(CMessagingConnnectionContext* connection, EFileTransferCategory category,
                          const std::wstring& directory, bool withBody);
    // The listing page of a checked directory; with a connection, only the files it may read.
    void GetHTMLFileList(EFileTransferCategory category, const std::wstring& directory, std::string& page,
                         CMessagingConnnectionContext* connection = nullptr);
    // A connection's output queue drained: its HTTP file body goes on.
    void ContinueHTTPFileUpload(CMessagingConnnectionContext& connection);
    enum EHTTPByteRange
    {
        HBR_NONE = 0,          // no usable range: the whole file
        HBR_SATISFIABLE = 1,   // start and count set
        HBR_UNSATISFIABLE = 2  // answered 416
    };
    // A Range header value ("bytes=a-b", "bytes=a-", "bytes=-n") against a file size.
    static EHTTPByteRange ResolveHTTPByteRange(const std::string& header, unsigned long long size,
                                               unsigned long long& start, unsigned long long& count);
    // ---- end of HTTP file lists and downloads ----

    // ---- File downloads (receiving side of block transfers) ----

    // Fetches a file from a device or a node into the server's storage: the local name is
    // checked (and, for an asking connection, its right to write it), the ".partial" file is
    // made and a download agent started. The agent's token, 0 when refused.
    int StartFileDownload(const SFileDownloadRequest& request);
    // The bounds of the upload and download agents (per connection and in all).
    void SetFileTransferLimits(int uploadsPerConnection, int uploads, int downloadsPerConnection, int downloads);
    CDownloadAgentsCollection* GetDownloadAgentsCollection() const { return m_pdacDownloadAgents; }
    // The files handed to peers for publishing; null before InitializeResources.
    CRemoteFilePublishersMap* GetRemoteFilePublishers() const { return m_prfpmFilePublishers; }
    // The collection's configuration (null before the collection exists).
    CFileDownloadsConfiguration* GetFileDownloadsConfigurationPtr() const;

    // ---- end of file downloads ----

    // ---- Media download agents ----

    // A new agent fetching recordings into the downloads tree, bound to the hub, the
    // recorder configuration and the download agents collection; the caller deletes it.
    // Null before the collections exist.
    CMediaDownloadAgent* CreateMediaDownloadAgent() override;

    // ---- end of media download agents ----

    // ---- Software updates catalogue (MessagingProtocolManagementSoftwareUpdates.cpp) ----

    // The hub's catalogue settings (never null: the hub makes its catalogue with itself).
    class CSoftwareUpdatesConfiguration* GetSoftwareUpdatesConfigPtr();
    // Scans the configured folder anew; false without a folder.
    bool RebuildSoftwareUpdatesMap();
    // The catalogue itself.
    CSoftwareUpdatesMap* GetSoftwareUpdatesMap() { return m_upSoftwareUpdates.get(); }
    // With a null array the number of entries; else copies up to length entries.
    int GetSoftwareUpdateFileEntries(struct SSoftwareUpdateFileEntry* entries, int length);

private:
    // The package this connection was offered at its start, requested by its name.
    bool IsOfferedSoftwareUpdate(CMessagingConnnectionContext* context, const std::wstring& directory,
                                 const std::wstring& name);
    struct SSoftwareUpdatesMapDeleter
    {
        void operator()(class CSoftwareUpdatesMap* map) const;
    };
    static CSoftwareUpdatesMap* NewSoftwareUpdatesMap();
    std::unique_ptr<CSoftwareUpdatesMap, SSoftwareUpdatesMapDeleter> m_upSoftwareUpdates{NewSoftwareUpdatesMap()};

public:
    // ---- end of software updates catalogue ----

protected:
    // The record text goes to the remote monitors that may see the device (no monitor
    // channels yet: nothing is sent). Virtual so that tests can see what would be sent.
    virtual void SendMessageToMonitors(const char* text, int length, CCaptureDeviceChannel* channel, int sendFlags);

    virtual ~CMessagingProtocolManagement();

private:
    // Ends the connections of the monitors (DisconnectEverything does so before the others).
    void DisconnectMonitorConnections();
    // The users leave the channel; one they leave without users goes as at a logout. True
    // when any user left.
    bool RemoveMonitorChannelUsers(CMonitorChannel& channel, const std::vector<std::wstring>& users);

    // ---- Client stream pages: helpers ----
    bool GetClientStreamSessionIdentity(CMessagingConnnectionContext& context, std::string& identity);
    // Device identifier, level and token of a change; false with the refusal text otherwise.
    bool CheckClientStreamChange(CMessagingConnnectionContext& context, const class CBasicStringsMap& parameters,
                                 int device, const char*& refusal);
    // Sends the command (acknowledged) and answers the page that says it was sent.
    bool SendClientStreamCommand(CMessagingConnnectionContext& context, SCaptureDeviceCommand& command,
                                 const char* title, bool withBody);
    // ---- end of client stream pages: helpers ----
    // ---- Live stream access: helpers ----
    // A monitor target of the stream keeps its place when its channel's connection still may
    // start the stream; otherwise it leaves the stream.
    void RecheckMonitorStreamTarget(const SStreamSource& source, const SStreamTarget& target);
    // The same for a guest player; false when the guest was let go (with its connection).
    bool RecheckGuestStreamTarget(const SStreamSource& source, const SStreamTarget& target);
    void LogLiveStreamAccessWithdrawn(CMessagingConnnectionContext* context, const SStreamSource& source);
    // ---- end of live stream access: helpers ----
    // ---- Device identification: helpers ----
    // The password of a device's configuration on an accepted connection, behind the failure
    // limiter: refused identifications are logged and counted, the blocks they start logged once.
    bool CheckDevicePassword(CMessagingConnnectionContext& context, CCaptureDeviceChannel& offered, int device);
    // limited: at the pace of the peer records.
    void LogDeviceRejection(CMessagingConnnectionContext& context, const std::string& address, int device,
                            const wchar_t* text, bool limited);

    bool LoggerTakes(IBaseLogger::Severity severity) const;
    void LogFCMRequest(CMessagingConnnectionContext& context, const wchar_t* text, const std::string& action,
                       const std::string& application, const std::string& token, const std::wstring& user);

    // ---- Storage commands on recordings: helpers ----

    // Whether the connection may read a folder given relative to a category root: a device's
    // own folder ("Device %d" first) needs playback of that device; other folders pass.
    bool MayReadStoredFolder(CMessagingConnnectionContext* connection, const std::wstring& relative);

    // ---- end of storage commands on recordings: helpers ----

    // ---- Protocol and concern classes (made by the constructor) ----
    friend class CStoredFilesHttp;
    std::unique_ptr<class CHttpRoutes> m_upHttpRoutes;
    std::unique_ptr<class CStoredFilesHttp> m_upStoredFilesHttp;
    std::unique_ptr<class CPeerIdentification> m_upPeerIdentification;
    friend class CDeviceAccessControl;
    std::unique_ptr<class CDeviceAccessControl> m_upDeviceAccessControl;
    friend class CFileTransfers;
    std::unique_ptr<class CFileTransfers> m_upFileTransfers;
    friend class CStorageCommands;
    std::unique_ptr<class CStorageCommands> m_upStorageCommands;
    friend class CStorageFunctionalState;
    std::unique_ptr<class CStorageFunctionalState> m_upStorageFunctionalState;
    // ---- end of protocol and concern classes ----

    void RunOneSecondJobs();
    void RunMidnightActions();
    // Counted references on the thread objects (null when there is none).
    CManagementPollingThread* GetInputThreads();
    // Waits until the stopped threads have left their loops; false after the limit.
    // Connection events.
    CMessagingConnnectionContext* NewConnectionContext(bool accepted, CStickyScope& scope);
    void SetContextTCPParameters(CMessagingConnnectionContext& context, bool accepted, const char* remoteHost,
                                 const char* remoteAddress, int remotePort, IInternetConnection* connection,
                                 INetworkConnectionsProvider* provider, bool avoidBusyCPU, bool secure);
    // The hub's context of the connection with a reference held by the scope, or null.
    CMessagingConnnectionContext* FindConnectionContext(IConnection* connection, CStickyScope& scope);
    void LogMissingContext(const wchar_t* text, IInternetConnection* connection);
    // A record at the lowest severity naming the handler and the element it was given.
    void LogPendingMessageHandler(const wchar_t* handler, CMessagingConnnectionContext& context,
                                  SConnectionChannelContext* channel);
    bool WaitForThreadsToLeave(CManagementPollingThread* input, CSchedulerPollingThread* storage,
                               CSendingContextThread* sending, unsigned milliseconds);

    // Binary packet pool, with m_mePoolExclusion held.
    SBinaryPacketFields* TakeReservedPacketLocked();
    // Drops a kept media packet from its media stream's index; false when it is no media
    // packet or its stream does not exist.
    bool RemovePacketFromMediaStream(SBinaryPacketFields* packet);
    void LogReservedPacketStatus(const wchar_t* text, unsigned int device, int status);
    // Pool mutex held: takes the reserved map's oldest entry when it is the media's packet
    // ("Send Res." becomes "Send Once"; a "Reserved" one is handed back to be returned).
    bool TakeOldestReservedEntryOf(const SMediaPacket& media, SBinaryPacketFields*& giveBack);

    // Guards the thread objects and the TCP server.
    CMutualExclusion m_meExclusion;
    // Guards the pool's allocation policy and size, and the reserved map.
    CMutualExclusion m_mePoolExclusion;

    std::atomic<bool> m_bResourcesInitialized;
    std::atomic<bool> m_bShuttingDown;
    IXMLLogger* m_pxlLogger;

    // Program environment.
    EZELApplicationType m_ezatApplicationType;
    EHWSWPlatformType m_ehwswptPlatformType;
    int m_iVersionNumber;
    std::wstring m_wsProgramName;
    std::wstring m_wsLongName;
    std::wstring m_wsShortTitle;
    const std::chrono::steady_clock::time_point m_tpCreated = std::chrono::steady_clock::now();

    // ---- Media protocols: the hub's handlers of them forward here ----
    CHttpFlvStreams m_hfsHttpFlvStreams{*this, *this, *this, *this, *this};
    CRtmpPlay m_rpRtmpPlay{*this, *this, m_hfsHttpFlvStreams, *this};
    CRtspServer m_rsRtspServer{*this, *this, *this, *this, *this, *this};
    // ---- end of media protocols ----

    // Owned objects, in the order InitializeResources creates them.
    CGuestMonitorChannelsMap* m_pgmcmGuestChannels;
    // Copies of the MP4 stream headers of streams with guests, kept by the guest distribution:
    // it runs under a stream's mutex and so may not take the streaming map's (a leaf lock).
    std::map<SStreamSource, std::string> m_mapGuestStreamHeaders;
    CMutualExclusion m_meGuestStreamHeaders;
    CMutualExclusion m_meSignatureKey;
    std::string m_sSignaturePublicKey;
    std::string m_sSignatureBasePoint;
    CStreamingMap* m_psmStreaming;
    CConnectionsSet* m_pcsConnections;
    CNetworkProvidersMap* m_pnpmNetworkProviders;
    CUploadAgentsCollection* m_puacUploadAgents;
    CDownloadAgentsCollection* m_pdacDownloadAgents;
    CRemoteFilePublishersMap* m_prfpmFilePublishers;
    // Received data blocks written on the storage thread.
    CScheduledTaskMethod<CMessagingProtocolManagement> m_stmSaveDownloadedBlockTask{
        this, &CMessagingProtocolManagement::TimeToSaveDownloadedBlock,
        &CMessagingProtocolManagement::AbortSaveDownloadedBlock};
    CMediaRecordersCollection* m_pmrcRecorders;       // counted
    CPlaybackAgentsCollection* m_ppacPlaybackAgents;
    CBinaryPacketsPool* m_pbppPacketsPool;
    CReservedPacketsMap* m_prpmReservedPackets;
    IScheduler* m_pisMainScheduler;                   // counted
    CAddressInformationMap* m_paimAddressInformation;
    CFCMConnections* m_pfcmPushConnections;
    CHubFCMAppCallback* m_phfacPushCallback;

    // Made later, each counted.
    CManagementPollingThread* m_pmptInputThreads;
    CSendingContextThread* m_psctSendingThread;
    ISendingContextProvider* m_pscpSendingContextProvider;
    CSchedulerPollingThread* m_psptStorageThread;
    IScheduler* m_pisLocalStorageScheduler;
    IConnectionsListener* m_pclConnectionsServer;
    // Admission of accepted TCP connections; refusals counted, an episode logged at its start
    // and, after a second without one, at its end.
    CConnectionAdmission m_caAdmission;
    std::atomic<int> m_iIdentificationTime{CConnectionAdmission::DEFAULT_IDENTIFICATION_TIME};
    std::atomic<long long> m_llRefusedConnections{0};
    std::atomic<bool> m_bRefusingConnections{false};
    long long m_llRefusedAtEpisodeStart{0};
    long long m_llRefusedAtLastSecond{0};
    // Unidentified connections ended for newcomers; logged at most once per
    // ENDED_FOR_NEWCOMERS_RECORD_SECONDS with the number since the previous record.
    static const int ENDED_FOR_NEWCOMERS_RECORD_SECONDS = 10;
    std::atomic<long long> m_llEndedForNewcomers{0};
    std::atomic<long long> m_llEndedAtLastRecord{0};
    std::atomic<unsigned long long> m_ullEndedRecordTime{0};
    // Admits an accepted connection from the address; false (logged) when refused.
    bool AdmitConnection(const char* address, std::shared_ptr<CAdmissionTicket>& ticket);
    void LogEndedForNewcomer(const std::string& ended, const std::string& newcomer);
    // The queued ends and the time spent on ends in the current slice.
    std::mutex m_mtxEnds;
    std::deque<CMessagingConnnectionContext*> m_dqEnds; // each referenced
    unsigned long long m_ullEndSliceStart{0};
    unsigned long long m_ullEndSliceSpent{0};
    bool m_bEndTaskScheduled{false};
    std::atomic<unsigned long long> m_ullEndSliceNanoseconds{END_SLICE_NANOSECONDS};
    static void EndQueuedConversationsArrived(IScheduler* scheduler, void* hub, int id, bool& reschedule);
    // The connection ticks a second left over, a slice at a time between rounds of socket
    // service.
    static void ContinueConnectionTicksArrived(IScheduler* scheduler, void* hub, int id, bool& reschedule);
    static void EndQueuedConversationsAbort(IScheduler* scheduler, void* hub, int id);
    // One slice of queued ends; true when some are left.
    bool EndQueuedConversations();
    void DropQueuedConversationEnds();
    // Once a second: an episode of refusals without a refusal in the last second is over.
    void CheckRefusalEpisode();
    // Once a second: when the connections have fallen to half their peak (by at least
    // MEMORY_RELEASE_DROP) and stayed put for MEMORY_RELEASE_STEADY_SECONDS, the allocator's
    // free memory is handed back on the storage thread, at most every MEMORY_RELEASE_SECONDS.
    void CheckMemoryRelease();
    static void ReleaseFreeMemoryArrived(IScheduler* scheduler, void* context, int id, bool& reschedule);
    static const int MEMORY_RELEASE_DROP = 500;
    static const int MEMORY_RELEASE_SECONDS = 10;
    static const int MEMORY_RELEASE_STEADY_SECONDS = 3;
    int m_iConnectionsPeak{0};
    int m_iConnectionsLastSecond{0};
    int m_iSteadySeconds{0};
    int m_iSecondsSinceMemoryRelease{0};

    // Settings and flags.
    int m_iMaxPacketDataSize;
    std::atomic<bool> m_bRemoteDeviceBroadcast{false};
    std::atomic<int> m_iBinaryPacketsPoolSize;
    std::atomic<int> m_iConnectionPacketsPoolSize;
    std::atomic<int> m_iMinimalReservedNumber;
    // Set by a logged bulk allocation failure, cleared by the next bulk allocation that succeeds.
    std::atomic<bool> m_bBulkShortageLogged{false};
    std::atomic<bool> m_bAllowInsecureConnections;
    std::atomic<bool> m_bAllowSecureConnections;
    std::wstring m_wsLogoutPassword{L"quilvent"};
    // The web front's settings.
    IAdministratorCheck* m_pacAdministratorCheck{nullptr};
    std::string m_sMapScriptAddress{"https://maps.googleapis.com/maps/api/js?sensor=true"};
    std::atomic<bool> m_bEnqueueStorageCommands;
    std::atomic<int> m_iTCPPort;
    std::atomic<int> m_iUDPPort;
    std::atomic<unsigned long long> m_ullLastInputWaitTime;
    std::atomic<IDeviceLocalTimeSource*> m_pdltsDeviceTimes;

    // ---- Packet entry state ----

    // A new context for a datagram peer on the accepting side (format 0 or 2); null when the
    // bound of unidentified sessions is reached or its packets sender cannot be made.
    CMessagingConnnectionContext* OpenDatagramSession(IPacketsReceiver* receiver,
                                                      INetworkConnectionsProvider* provider, const char* address,
                                                      int port, EConnectionFormat format, const wchar_t* text,
                                                      CStickyScope& scope);
    // Type 18 with the end or reset flag, or without the begin flag, for a context.
    void EndOrContinueTraditionalSession(CMessagingConnnectionContext* context, SBinaryPacketFields* packet,
                                         const char* address, int port);
    // The pool had no packet for a datagram: clients are disconnected and lost packets
    // recovered, then one more try.
    SBinaryPacketFields* RecoverDatagramPacket(const void* data, int length);
    void LogPendingPacketHandler(const wchar_t* text);

    std::atomic<int> m_iMaxUnidentifiedSessions{DEFAULT_MAX_UNIDENTIFIED_DATAGRAM_SESSIONS};
    std::shared_ptr<std::atomic<int>> m_spUnidentifiedSessions{std::make_shared<std::atomic<int>>(0)};
    std::atomic<int> m_iQueuedPublishRequests{0};
    std::atomic<long long> m_llQueuedPublishBytes{0};
    std::shared_ptr<CUnidentifiedPeersBudget> m_spUnidentifiedPeersBudget{
        std::make_shared<CUnidentifiedPeersBudget>()};
    std::atomic<bool> m_bPoolDumpWanted{true};

    // ---- Commands to devices state ----

    // A storage command goes to the storage thread, or runs at once while the storage thread
    // is not used. Refusals are answered to the sender.
    bool HandleLocalStorageCommand(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    // A storage command whose rights the storage executors check themselves (every one but
    // the recording commands), so that a server-indexed one needs no administrative level.
    static bool IsStorageCommandCheckedOnExecution(int type);
    // "Request File Content" served here: an identified monitor with the command's level, and
    // a file that resolves inside its category's root folder.
    bool VerifyFileContentRequest(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    void LogCommandWarning(const wchar_t* text, const SCaptureDeviceCommand& command,
                           CMessagingConnnectionContext* context, const wchar_t* name, int value);

    CCaptureDeviceCommandsQueue* m_pcdcqStorageCommands{nullptr};

    // ---- Access permission tables state ----

    // Logs a Warning when the tables admit any user with administrative rights.
    void LogAccessTablesWarning();

    // ---- Session control state ----

    void HandleNodeAttributesMessage(CMessagingConnnectionContext* context, const SMaintenanceMessage& message);
    void HandleReadyMessage(CMessagingConnnectionContext* context, const SMaintenanceMessage& message);
    void HandleFileContentRequest(CMessagingConnnectionContext* context, const SMaintenanceMessage& message);
    void HandleBinaryPacketMessage(CMessagingConnnectionContext* context, const SMaintenanceMessage& message);
    void HandleDeviceMaintenanceMessage(CMessagingConnnectionContext* context, const SMaintenanceMessage& message);
    void ChangeServerAddress(CMessagingConnnectionContext* context, const SMaintenanceMessage& message);
    void StartNewConnections(CMessagingConnnectionContext* context, const SMaintenanceMessage& message);
    void LogMaintenanceWarning(const wchar_t* text, CMessagingConnnectionContext* context, int device,
                               const wchar_t* name = nullptr, const std::wstring& value = std::wstring());

    CAccessPermissionTables* m_paptAccessTables = nullptr;

    // ---- Capture-device channels state ----

    CCaptureDeviceChannelsMap* m_pcdcmDeviceChannels{nullptr};

    // ---- Device events, media and loss state ----

    CDeviceLocationMap* m_pdlmDeviceLocations{nullptr};
    std::atomic<int> m_iLostMediaPackets{0};
    std::atomic<int> m_iLossEvents[3] = {{0}, {0}, {0}};

    // Resends allowed to a connection (by context index) in the current second; at most
    // as many of them as the limit, stale entries go.
    struct SResendAllowance
    {
        long long m_llSecond = 0;
        int m_iUsed = 0;
        bool m_bWarned = false;
    };
    int TakeResendAllowance(int contextIndex, int wanted);
    void ReturnResendAllowance(int contextIndex, int unused);
    long long CurrentResendSecond() const;
    std::atomic<CPreciseTimer::PFN_RawClock> m_pfnResendClock{nullptr};
    CScheduledTaskMethod<CMessagingProtocolManagement> m_stmResendTask{
        this, &CMessagingProtocolManagement::TimeToResendMissingPackets,
        &CMessagingProtocolManagement::AbortResendMissingPackets};
    CMutualExclusion m_meResendAllowance;
    std::map<int, SResendAllowance> m_mapResendAllowance;

    // ---- Published files of the local day, per device ----
    struct SPublishedTally
    {
        int m_iDay = 0; // year * 10000 + month * 100 + day
        int m_iFiles = 0;
        long long m_llBytes = 0;
    };
    CMutualExclusion m_mePublished;
    std::map<int, SPublishedTally> m_mapPublished;
    int m_iMaxPublishedFiles{DEFAULT_MAX_PUBLISHED_FILES_PER_DEVICE};
    long long m_llMaxPublishedBytes{DEFAULT_MAX_PUBLISHED_BYTES_PER_DEVICE};
    // Whether the device's tally of today has room (count true: the file is counted in).
    bool TallyPublishedFile(int device, long long length, bool count);

    // ---- GPS tracker packets state ----

    // Guards the guest-device source through each look-up, and the last unconfigured IMEI.
    CMutualExclusion m_meGuestDevices;
    IHasGuestDeviceInformation* m_phgdiGuestDevices{nullptr};
    std::string m_sLastUnconfiguredTracker;

    // ---- Users' device images ----
    CMutualExclusion m_meUserDeviceImages;
    IServesUserDeviceImage* m_psudiUserDeviceImages{nullptr};

    // ---- Monitor side state ----

    CMonitorChannelsMap* m_pmcmMonitorChannels{nullptr};
    CMonitorHandlersVector* m_pmhvMonitorHandlers{nullptr};
    int m_iRecordersMonitorID{0};
    CUserSessionCookiesMap* m_puscmSessionCookies{nullptr};
    CLoginFailureLimiter* m_plflLoginFailures{nullptr};
    CLogRateLimiter m_lrlPeerRecords;
    // Once a period, one record counts the peer records held back and not yet reported.
    void LogSuppressedPeerRecords();
    // Web server extension state.

    // Lets go of the connections' context objects; with deleteSet the set goes too.
    void ReleaseWebServerExtensions(bool deleteSet);
    std::atomic<class CWebServerExtensionsSet*> m_pwsesWebExtensions{nullptr};

    // End of web server extension state.

    // Live stream state (streaming map and streams).
    // The reserved map's entries leave it under the pool mutex; the streams forget them
    // (CompleteReservedPacketsEviction) after it is released, so that the pool mutex is never
    // held while a stream's or the streaming map's mutex is taken.
    void RemoveAllPacketsFromReservedMapLocked(std::vector<SBinaryPacketFields*>& removed);
    void CompleteReservedPacketsEviction(std::vector<SBinaryPacketFields*>& removed);

    // End of live stream state.

    // ---- Recording services state ----

    // A device event or fix logged into its history (written at once while storage work is
    // not queued), and the flush task scheduled otherwise.
    void LogEventIntoHistory(const SCaptureDeviceEvent& event);
    void LogLocationIntoHistory(const SLocationPacket& location);
    // The maintenance message of type 21 with the recorders' status.
    void BuildMediaRecordingStatusMessage(SMaintenanceMessage& message);
    void ReleaseRecordingResources();

    std::unique_ptr<CEventsHistory> m_upSharedEvents;
    std::unique_ptr<CLocationsHistory> m_upSharedLocations;
    std::atomic<bool> m_bFlushLocationsPending{false};
    CScheduledTaskMethod<CMessagingProtocolManagement> m_stmRecordingConfigTask{
        this, &CMessagingProtocolManagement::TimeToHandleLocalRecordingConfigChange,
        &CMessagingProtocolManagement::AbortSimpleTask};
    // The recording status distribution of a burst of changes (one hub reference while it waits).
    void TimeToDistributeLocalRecordingStatus(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortRecordingStatusTask(IScheduler* scheduler, void* context, int id);
    std::atomic<bool> m_bRecordingStatusPending{false};
    CScheduledTaskMethod<CMessagingProtocolManagement> m_stmRecordingStatusTask{
        this, &CMessagingProtocolManagement::TimeToDistributeLocalRecordingStatus,
        &CMessagingProtocolManagement::AbortRecordingStatusTask};

    // End of recording services state.

    // ---- Time client, local capture devices and status state ----

    // The one-second jobs' part of the hourly re-query.
    void CountTimeRequerySecond();

    CEarthTime* m_petEarthTime{nullptr};   // counted
    std::atomic<int> m_iTimeRequerySeconds{0};
    std::atomic<bool> m_bGlobalTimeTuning{false};
    std::atomic<bool> m_bClockSet{false};
    CCaptureDeviceHandlersVector m_cdhvLocalDevices;
    // The byte totals at the last traffic summary.
    std::atomic<long long> m_llSummarySentBytes{0};
    std::atomic<long long> m_llSummaryReceivedBytes{0};

    // End of time client, local capture devices and status state.

    // Storage functional state and storage services.
    bool GetSecondsSinceLocalMidnight(long long& seconds) const;
    std::atomic<EStorageFunctionalState> m_esfsStorageState{ESFS_MISSING};
    std::atomic<bool> m_bMidnightStorageActions{false};
    std::atomic<ILocalStorageCommandExecutor*> m_plsceStorageExecutor{nullptr};
    std::atomic<IStorageFunctionalStateHandler*> m_psfshStateHandler{nullptr};
    StorageDiskSpaceProbe m_fnStorageDiskSpace;
    PFN_LocalCalendarTime m_pfnLocalCalendarTime{nullptr};
    IClock* m_pClock{nullptr};
    // End of storage functional state.
};

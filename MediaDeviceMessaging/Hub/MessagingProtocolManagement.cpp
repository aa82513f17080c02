// Construction, resources and release of the hub, and its program environment.

#include "Hub/MessagingProtocolManagement.h"

#include "Hub/HubFCMAppCallback.h"
#include "Push/FCMConnections.h"
#include "Data/XMLLogMessage.h"
#include "Registry/AccessPermissionTables.h"
#include "Hub/CaptureDeviceCommandsQueue.h"
#include "Hub/DeviceAccessControl.h"
#include "Hub/FileTransfers.h"
#include "Hub/HttpRoutes.h"
#include "Hub/PeerIdentification.h"
#include "Hub/StorageCommands.h"
#include "Hub/StorageFunctionalState.h"
#include "Hub/StoredFilesHttp.h"
#include "Hub/ManagementPollingThread.h"
#include "Hub/ReservedPacketsMap.h"
#include "Network/AddressInformationMap.h"
#include "Network/ConnectionsSet.h"
#include "Network/NetworkProvidersMap.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/EventsHistory.h"
#include "Registry/LocationsHistory.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/EarthTime.h"
#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SchedulerPollingThread.h"
#include "Runtime/SendingContextThread.h"
#include "Runtime/StateReport.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/RemoteFilePublishersMap.h"
#include "Storage/PlaybackAgentsCollection.h"
#include "Storage/UploadAgentsCollection.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Hub/LoginFailureLimiter.h"
#include "Registry/DeviceLocationMap.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorHandlersVector.h"
#include "Streaming/StreamingMap.h"
#include "Wire/BinaryPacketsPool.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Blanks of the long name that give a character of the short title.
const int SHORT_TITLE_BLANKS = 10;

// Gives up the hub's one counted reference; the object lives on while others, such as running
// threads, still hold theirs. The pointer is taken by reference and ends null, so a second call
// does nothing.
template <class T>
void ReleaseSticky(T*& object)
{
    if (object)
        object->Release();
    object = nullptr;
}

// For objects the hub owns alone. T must be a complete type here, so the header of each class
// deleted this way has to stay included. The member still points to the object while its
// destructor runs and becomes null afterwards.
template <class T>
void DeleteObject(T*& object)
{
    delete object;
    object = nullptr;
}

} // namespace

// Leaves the registries null; InitializeResources makes them. ReleaseAllResources tests its
// pointers for null for that reason. SetClock belongs between the two calls, because
// InitializeResources hands m_pClock to the scheduler, the histories and the cookie map.
CMessagingProtocolManagement::CMessagingProtocolManagement()
    : m_bResourcesInitialized(false),
      m_bShuttingDown(false),
      m_pxlLogger(nullptr),
      m_ezatApplicationType(EZELAPPT_UNDEFINED),
      m_ehwswptPlatformType(EHWSWPT_UNDEFINED),
      m_iVersionNumber(0),
      m_pgmcmGuestChannels(nullptr),
      m_psmStreaming(nullptr),
      m_pcsConnections(nullptr),
      m_pnpmNetworkProviders(nullptr),
      m_puacUploadAgents(nullptr),
      m_pdacDownloadAgents(nullptr),
      m_prfpmFilePublishers(nullptr),
      m_pmrcRecorders(nullptr),
      m_ppacPlaybackAgents(nullptr),
      m_pbppPacketsPool(nullptr),
      m_prpmReservedPackets(nullptr),
      m_pisMainScheduler(nullptr),
      m_paimAddressInformation(nullptr),
      m_pfcmPushConnections(nullptr),
      m_phfacPushCallback(nullptr),
      m_pmptInputThreads(nullptr),
      m_psctSendingThread(nullptr),
      m_pscpSendingContextProvider(nullptr),
      m_psptStorageThread(nullptr),
      m_pisLocalStorageScheduler(nullptr),
      m_pclConnectionsServer(nullptr),
      m_iMaxPacketDataSize(0),
      m_iBinaryPacketsPoolSize(DEFAULT_BINARY_PACKETS_POOL_SIZE),
      m_iConnectionPacketsPoolSize(DEFAULT_CONNECTION_PACKETS_POOL_SIZE),
      m_iMinimalReservedNumber(0),
      m_bAllowInsecureConnections(true),
      m_bAllowSecureConnections(true),
      m_bEnqueueStorageCommands(false),
      m_iTCPPort(0),
      m_iUDPPort(0),
      m_ullLastInputWaitTime(0),
      m_pdltsDeviceTimes(nullptr)
{
    // Made here and not in InitializeResources, so that GetLoginFailureLimiter has an object to
    // return from the start.
    m_plflLoginFailures = new CLoginFailureLimiter();
    // The hub passes itself for each parameter of these helpers. As unique_ptr members they are
    // destroyed after the destructor's body, when the registries are already deleted, so their own
    // destructors must not reach for a registry through the hub.
    m_upHttpRoutes = std::make_unique<CHttpRoutes>(*this, *this, *this, *this, *this);
    m_upStoredFilesHttp = std::make_unique<CStoredFilesHttp>(*this);
    m_upPeerIdentification = std::make_unique<CPeerIdentification>(*this, *this, *this, *this);
    m_upDeviceAccessControl = std::make_unique<CDeviceAccessControl>(*this, *this, *this, *this);
    m_upFileTransfers = std::make_unique<CFileTransfers>(*this);
    m_upStorageCommands = std::make_unique<CStorageCommands>(*this, *this, *this, *this);
    m_upStorageFunctionalState = std::make_unique<CStorageFunctionalState>(*this);
}

// Stops all activity first, then deletes the registries so that an object goes before the ones it
// was given pointers to. Keep that order when adding a member.
CMessagingProtocolManagement::~CMessagingProtocolManagement()
{
    CFunctionSwitch fs("MPM::~MPM");
    // The observer is this hub: detached first, so that an edit of the tables during the teardown
    // does not call AccessRowsChanged on a hub that is half gone.
    if (m_paptAccessTables)
        m_paptAccessTables->SetAccessRowsObserver(nullptr);
    ReleaseAllResources();
    // The queue holds a reference on each context waiting for its end; these are given back before
    // the connections set is deleted.
    DropQueuedConversationEnds();
    // ReleaseAllResources made the same call with false, which lets go of the connections' context
    // objects but keeps the set; true deletes the set as well.
    ReleaseWebServerExtensions(true);
    // Queued commands let go of their senders while the registries are still there.
    DeleteObject(m_pcdcqStorageCommands);
    DeleteObject(m_pmhvMonitorHandlers);
    DeleteObject(m_pmcmMonitorChannels);
    DeleteObject(m_pcdcmDeviceChannels);
    ReleaseSticky(m_pclConnectionsServer);
    if (m_petEarthTime)
        m_petEarthTime->Disconnect();
    ReleaseSticky(m_petEarthTime);
    // The push connections hold a pointer to the callback object, so they go before it.
    DeleteObject(m_pfcmPushConnections);
    DeleteObject(m_phfacPushCallback);
    DeleteObject(m_paimAddressInformation);
    DeleteObject(m_puacUploadAgents);
    DeleteObject(m_pdacDownloadAgents);
    DeleteObject(m_prfpmFilePublishers);
    ReleaseSticky(m_pmrcRecorders);
    DeleteObject(m_pnpmNetworkProviders);
    // After the providers map, whose entities know the set.
    DeleteObject(m_pcsConnections);
    // The streaming map outlives the guest channels by a few lines and was given a plain pointer
    // to them; it is cleared before they are deleted.
    if (m_psmStreaming)
        m_psmStreaming->SetGuestChannels(nullptr);
    DeleteObject(m_pgmcmGuestChannels);
    DeleteObject(m_ppacPlaybackAgents);
    DeleteObject(m_psmStreaming);
    // The member is null from here on, so LoggerTakes answers false for whatever the remaining
    // steps might log.
    ReleaseSticky(m_pxlLogger);
    // The kept entries are records of the pool, so the map goes before the pool that owns their
    // memory.
    DeleteObject(m_prpmReservedPackets);
    DeleteObject(m_pbppPacketsPool);
    ReleaseSticky(m_pisMainScheduler);
    ReleaseSticky(m_pisLocalStorageScheduler);
    // Deleted after the monitor channels map, which was constructed with a pointer to these
    // tables.
    DeleteObject(m_paptAccessTables);
    DeleteObject(m_puscmSessionCookies);
    DeleteObject(m_pdlmDeviceLocations);
    // Goes after the access tables, which hold it as the observer of device password rows.
    DeleteObject(m_plflLoginFailures);
}

// Builds the objects in order of dependency: each is made before the ones that receive its
// pointer. No thread is started here.
bool CMessagingProtocolManagement::InitializeResources()
{
    CFunctionSwitch fs("MPM::IR");
    // The atomic exchange lets one of two simultaneous callers through. The flag is set before the
    // objects exist, so it does not mean that they are ready, and ReleaseAllResources does not
    // clear it: a released hub is not built again.
    if (m_bResourcesInitialized.exchange(true))
        return false;
    // Set before the download and playback agents below, which are given this value.
    m_iMaxPacketDataSize = DEFAULT_MAX_PACKET_DATA_SIZE;

    m_pgmcmGuestChannels = new CGuestMonitorChannelsMap();
    m_psmStreaming = new CStreamingMap(this);
    m_psmStreaming->SetGuestChannels(m_pgmcmGuestChannels);
    m_pcsConnections = new CConnectionsSet();
    m_pcsConnections->SetContextFactory(this);
    // 500,000 ns, so half a millisecond of connection ticks per slice.
    m_pcsConnections->SetTickSlice(END_SLICE_NANOSECONDS);
    m_pnpmNetworkProviders = new CNetworkProvidersMap();
    m_pnpmNetworkProviders->SetConnectionsSet(m_pcsConnections);
    m_pnpmNetworkProviders->EnableAddressBinding(true);
    m_puacUploadAgents = new CUploadAgentsCollection(this);
    m_pdacDownloadAgents = new CDownloadAgentsCollection(this);
    m_prfpmFilePublishers = new CRemoteFilePublishersMap();
    m_pdacDownloadAgents->SetMaxPacketDataSize(m_iMaxPacketDataSize);
    m_pmrcRecorders = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
    // The hub's own reference, given back by ReleaseSticky in the destructor.
    m_pmrcRecorders->AddRef();
    m_pmrcRecorders->SetWriterThreads(CMediaRecordersCollection::DefaultWriterThreads());
    m_pmrcRecorders->SetMessagingProtocol(this);
    // The shared recording histories follow the recorders' configuration.
    m_upSharedEvents.reset(new CEventsHistory());
    m_upSharedEvents->SetRecorderConfiguration(m_pmrcRecorders->GetRecorderConfiguration());
    m_upSharedEvents->SetLastDeviceStatusSource(this);
    m_upSharedEvents->SetDailyMode(true);
    m_upSharedEvents->SetClock(m_pClock);
    m_upSharedLocations.reset(new CLocationsHistory());
    m_upSharedLocations->SetRecorderConfiguration(m_pmrcRecorders->GetRecorderConfiguration());
    m_upSharedLocations->SetDailyMode(true);
    m_upSharedLocations->SetClock(m_pClock);
    // The recorders carry out the recording commands of the storage thread.
    SetLocalStorageCommandExecutor(m_pmrcRecorders);
    m_ppacPlaybackAgents = new CPlaybackAgentsCollection();
    m_ppacPlaybackAgents->SetMessagingProtocol(this);
    m_ppacPlaybackAgents->SetMaxPacketDataSize(m_iMaxPacketDataSize);
    m_pbppPacketsPool = new CBinaryPacketsPool(m_iBinaryPacketsPoolSize.load());
    // One place more than the configured pool size: the default of 2,048 packets gives 2,049.
    m_prpmReservedPackets = new CReservedPacketsMap(static_cast<size_t>(m_iBinaryPacketsPoolSize.load()) + 1);

    // Kept in a variable of the concrete class because the backlog flag is not reached through the
    // IScheduler pointer that the member holds.
    CScheduler* mainScheduler = new AutoDeleteThreadObjectImpl<CScheduler>(m_pClock);
    mainScheduler->m_bReportTaskBacklog = true;
    mainScheduler->AddRef();
    m_pisMainScheduler = mainScheduler;

    // The task gets the hub as its context and has no abort function. It first runs when an input
    // thread or Poll serves this scheduler, by which time the registries made further down exist.
    m_pisMainScheduler->Schedule(ONE_SECOND_JOBS_PERIOD, "every second jobs", nullptr,
                                 &CMessagingProtocolManagement::OneSecondPassed, nullptr, this, 0);
    // The first test is due after 3,000,000 microseconds, which is 3 seconds.
    m_pnpmNetworkProviders->RescheduleChangesTest(m_pisMainScheduler, NETWORK_CHANGES_TEST_DELAY);

    m_paimAddressInformation = new CAddressInformationMap();
    m_pfcmPushConnections = new CFCMConnections();
    m_phfacPushCallback = new CHubFCMAppCallback(*this);
    m_pfcmPushConnections->SetCallback(m_phfacPushCallback);
    m_pfcmPushConnections->SetScheduler(m_pisMainScheduler);
    m_pfcmPushConnections->SetXMLLogger(m_pxlLogger);
    m_paptAccessTables = new CAccessPermissionTables();
    // Whatever edits a device's password row ends that device's exemptions in the limiter.
    m_paptAccessTables->SetDevicePasswordRowsObserver(m_plflLoginFailures);
    // Whatever changes a user's password row or a level ends sessions and live streams it no
    // longer allows.
    m_paptAccessTables->SetAccessRowsObserver(this);
    m_pcdcmDeviceChannels = new CCaptureDeviceChannelsMap(this);
    m_pcdcqStorageCommands = new CCaptureDeviceCommandsQueue();
    m_pmcmMonitorChannels = new CMonitorChannelsMap(m_paptAccessTables);
    m_pmhvMonitorHandlers = new CMonitorHandlersVector();
    // The recorders are the first in-process monitor.
    m_iRecordersMonitorID = RegisterMonitorHandler(m_pmrcRecorders);
    m_pdlmDeviceLocations = new CDeviceLocationMap();
    m_puscmSessionCookies = new CUserSessionCookiesMap(m_pClock);
    m_puscmSessionCookies->ScheduleCleanupTask(m_pisMainScheduler);
    // The time client; its probes are the hub's.
    m_petEarthTime = new AutoDeleteThreadObjectImpl<CEarthTime>(static_cast<ITimestampSyncProbe*>(this),
                                                              static_cast<IGlobalTimeProbe*>(this));
    m_petEarthTime->AddRef();
    m_petEarthTime->SetXMLLogger(m_pxlLogger);
    return true;
}

// The order matters: raise the flag, take off the storage tasks, stop the threads and wait for
// them, disconnect, empty the registries, abort what is left. The destructor calls it again, so
// each step must bear a second run with the thread pointers already null.
void CMessagingProtocolManagement::ReleaseAllResources()
{
    CFunctionSwitch fs("MPM::RAR");
    m_bShuttingDown = true;
    // This is the main scheduler when no local storage scheduler exists, hence the comparison
    // before the last AbortAll.
    IScheduler* localStorageScheduler = GetLocalStorageScheduler();
    // The hub's own storage tasks go first; queued storage commands are never run.
    if (localStorageScheduler)
    {
        localStorageScheduler->RemoveTask(nullptr, &CMessagingProtocolManagement::MidnightArrived, this, 0);
        localStorageScheduler->RemoveTask(nullptr, &CMessagingProtocolManagement::TimeToDequeueStorageCommand, this, 0);
        // Its abort lets go of the hub reference the task held.
        localStorageScheduler->RemoveTask(&m_stmRecordingConfigTask, nullptr);
        localStorageScheduler->RemoveTask(&m_stmRecordingStatusTask, nullptr);
    }

    CManagementPollingThread* input;
    CSchedulerPollingThread* storage;
    CSendingContextThread* sending;
    {
        // The pointers are moved out under the lock, so this call alone owns the hub's references
        // and others find null. Stopping and waiting happen after the lock is released, because a
        // task still running may need this mutex to finish.
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        input = m_pmptInputThreads;
        m_pmptInputThreads = nullptr;
        storage = m_psptStorageThread;
        m_psptStorageThread = nullptr;
        m_pscpSendingContextProvider = nullptr;
        sending = m_psctSendingThread;
        m_psctSendingThread = nullptr;
    }
    // With the input threads going, bulk allocations no longer have to leave packets free for
    // them.
    m_iMinimalReservedNumber = 0;
    // All three are told to stop before any is waited for, so the time they take to leave
    // overlaps.
    if (input)
        input->Stop();
    if (storage)
        storage->Stop();
    if (sending)
        sending->Stop();
    // The threads' last tasks finish before the registries below let go of their contents.
    if (!WaitForThreadsToLeave(input, storage, sending, THREADS_STOP_WAIT_MS) && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        // The counts are read anew for the record and may be lower than when the wait gave up,
        // even 0.
        CXMLLogMessage record(L"Threads still running after their stop");
        record.AddParameter(L"Input", input ? input->GetNumRunningThreads() : 0);
        record.AddParameter(L"Storage", storage ? storage->GetNumRunningThreads() : 0);
        record.AddParameter(L"Sending", sending ? sending->GetNumRunningThreads() : 0);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    // A thread drops its reference on the thread object only after it counted itself out:
    // the object lets go of the hub now, so that the hub is never destroyed on a leaving
    // input thread while its owner goes on with what the hub still uses.
    if (input)
        input->SetProtocolManagement(nullptr);
    // A thread that outlasted the wait holds its own reference, so its object stays alive until
    // that thread has left.
    ReleaseSticky(input);
    ReleaseSticky(storage);
    ReleaseSticky(sending);

    if (m_pcsConnections)
        m_pcsConnections->DropPendingTicks();
    DisconnectEverything();
    if (m_petEarthTime)
        m_petEarthTime->Disconnect();
    ReleaseWebServerExtensions(false);

    if (m_pgmcmGuestChannels)
        m_pgmcmGuestChannels->ReleaseAllChannels();
    ReleaseRecordingResources();
    if (m_ppacPlaybackAgents)
        m_ppacPlaybackAgents->ReleaseAllResources();
    if (m_puacUploadAgents)
        m_puacUploadAgents->ReleaseAllResources();
    if (m_pdacDownloadAgents)
        m_pdacDownloadAgents->ReleaseAllResources();
    if (m_prfpmFilePublishers)
        m_prfpmFilePublishers->ReleaseAll();
    if (m_pcdcmDeviceChannels)
        m_pcdcmDeviceChannels->LoseAllDevices();
    if (m_pmcmMonitorChannels)
        m_pmcmMonitorChannels->LoseAllMonitors();
    UnregisterMonitors();
    UnregisterCaptureDevices();
    // The map takes its clean-up task off while both exist; the destructor releases the scheduler
    // before it deletes the map.
    if (m_puscmSessionCookies && m_pisMainScheduler)
        m_puscmSessionCookies->RemoveTasks(m_pisMainScheduler);

    // Comes last, so that tasks which the steps above may still have scheduled are dropped too.
    if (m_pisMainScheduler)
        m_pisMainScheduler->AbortAll();
    if (localStorageScheduler && localStorageScheduler != m_pisMainScheduler)
        localStorageScheduler->AbortAll();
}

// Polls the thread counts every 5 ms; a null object counts as left. With 2000 ms it sleeps at most
// 400 times, then answers false. Sleeps are added up, not clock time, so the real wait can be
// somewhat longer. Called from one of these threads it would use up the whole limit, since that
// thread stays counted.
bool CMessagingProtocolManagement::WaitForThreadsToLeave(CManagementPollingThread* input,
                                                         CSchedulerPollingThread* storage,
                                                         CSendingContextThread* sending, unsigned milliseconds)
{
    auto running = [&]() {
        return (input && input->GetNumRunningThreads() > 0) || (storage && storage->GetNumRunningThreads() > 0) ||
               (sending && sending->GetNumRunningThreads() > 0);
    };
    const unsigned step = 5;
    // The counts are checked before the limit, so threads that leave during the last sleep still
    // give true.
    for (unsigned waited = 0; running(); waited += step)
    {
        if (waited >= milliseconds)
            return false;
        mu::SleepMS(static_cast<int>(step));
    }
    return true;
}

void CMessagingProtocolManagement::SetLogger(IXMLLogger* logger)
{
    if (logger == m_pxlLogger)
        return;
    if (logger)
        logger->AddRef();
    // The member is switched before the old logger is released, so code run by that release
    // already meets the new one.
    IXMLLogger* previous = m_pxlLogger;
    m_pxlLogger = logger;
    if (previous)
        previous->Release();
    // The logger reaches the objects that exist at this moment; before InitializeResources there
    // are none. A null logger is passed on as well.
    if (m_pnpmNetworkProviders)
        m_pnpmNetworkProviders->SetLogger(logger);
    if (m_pmrcRecorders)
        m_pmrcRecorders->SetXMLLogger(logger);
    if (m_puacUploadAgents)
        m_puacUploadAgents->SetXMLLogger(logger);
    if (m_pdacDownloadAgents)
        m_pdacDownloadAgents->SetXMLLogger(logger);
    if (m_ppacPlaybackAgents)
        m_ppacPlaybackAgents->SetXMLLogger(logger);
    if (m_pfcmPushConnections)
        m_pfcmPushConnections->SetXMLLogger(logger);
    if (m_petEarthTime)
        m_petEarthTime->SetXMLLogger(logger);
}

// A severity equal to the logger's lowest passes. Callers ask before they build a record, which
// spares the work for one nobody takes.
bool CMessagingProtocolManagement::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

bool CMessagingProtocolManagement::TakesPeerRecord(IBaseLogger::Severity severity, const std::string& source,
                                                   unsigned int& suppressed)
{
    suppressed = 0;
    // The order of the two tests counts: the limiter is asked only about a record the logger would
    // take, so one below the logger's level does not use up the source's allowance.
    return LoggerTakes(severity) && m_lrlPeerRecords.Allow(source, suppressed);
}

void CMessagingProtocolManagement::AddSuppressedParameter(CXMLLogMessage& record, unsigned int suppressed)
{
    if (suppressed > 0)
        record.AddParameter(L"Suppressed records", static_cast<long long>(suppressed));
}

void CMessagingProtocolManagement::LogSuppressedPeerRecords()
{
    unsigned long long count = 0;
    // Here the limiter is asked first, whether or not a logger takes warnings; without such a
    // logger the collected count is not logged.
    if (!m_lrlPeerRecords.CollectSuppressed(mu::GetTimestamp(), count) || !LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(L"Peer log records suppressed");
    record.AddParameter(L"Count", static_cast<long long>(count));
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// Null names become empty texts. "Alpha Beta Gamma" gives the short title "ABG" and "Alpha" stays
// "Alpha". Ten counted blanks at most make a title of at most 11 characters.
void CMessagingProtocolManagement::SetProgramEnvironment(EZELApplicationType type, const wchar_t* programName,
                                                         const wchar_t* longName, EHWSWPlatformType platform,
                                                         int version)
{
    m_ezatApplicationType = type;
    m_ehwswptPlatformType = platform;
    m_iVersionNumber = version;
    m_wsProgramName = programName ? programName : L"";
    m_wsLongName = longName ? longName : L"";
    m_wsShortTitle.clear();
    // An empty long name leaves the short title empty and must not reach the read of its first
    // character.
    if (m_wsLongName.empty())
        return;
    m_wsShortTitle += m_wsLongName[0];
    int blanks = 0;
    // The bound keeps the read of the following character inside the text and leaves a trailing
    // blank uncounted. Of two blanks in a row the first adds the second: "A  B" becomes "A B".
    for (size_t i = 0; i + 1 < m_wsLongName.size() && blanks < SHORT_TITLE_BLANKS; ++i)
    {
        if (m_wsLongName[i] != L' ')
            continue;
        ++blanks;
        m_wsShortTitle += m_wsLongName[i + 1];
    }
    if (blanks == 0)
        m_wsShortTitle = m_wsLongName;
}

int CMessagingProtocolManagement::GetVUZVersionNumber()
{
    // Gives 0x06050001, or 100990977. With the major part on top, comparing two such numbers
    // compares the versions.
    return (6 << 24) | (5 << 16) | (0 << 8) | 1;
}

// Without the recorders collection the value is dropped, not remembered, so this has an effect
// only after InitializeResources.
void CMessagingProtocolManagement::AllowToRecordRemoteDevices(bool allow)
{
    if (m_pmrcRecorders)
        m_pmrcRecorders->AllowToRecordRemoteDevices(allow);
}

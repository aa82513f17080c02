// The hub's recording services: the recorders collection's status towards monitors, the
// queries whether a channel is recorded (here, on a server the device is connected to, on
// the device), the forwarding of recording operations to the collection, the recording
// configuration change, and the choice and flushing of the events and locations histories.

#include "Hub/MessagingProtocolManagement.h"

#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Recording/LocalStorageCommandExecutor.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/CaptureDeviceChannelsVector.h"
#include "Registry/EventsHistory.h"
#include "Registry/LocationsHistory.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MediaRecorderStatus.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Connections/StreamSource.h"
#include "Recording/LocalStorageCommandExecutor.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/LocationPacket.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Acknowledged delivery on datagram connections.
const unsigned RECORDING_STATUS_SEND_FLAGS = 4;
// Every reason of a recording at once.
const unsigned ALL_RECORDING_REASONS = 31;

// A dropped "flush locations" lets a later fix schedule the next one.
void AbortLocationsFlush(IScheduler*, void* hub, int)
{
    static_cast<CMessagingProtocolManagement*>(hub)->ClearFlushLocationsPending();
}

// Where a recording runs: here (local), on a server the device is connected to, and on the
// device itself; find reads a recordings status, findOnServer asks the device's server links.
template <typename Find, typename FindOnServer>
bool LookUpRecording(CCaptureDeviceChannelsMap* channels, bool localDevice, int device,
                     const SMediaRecorderStatus& status, Find find, FindOnServer findOnServer, int& local,
                     int& server, int& onDevice)
{
    // Set before the device is looked up, so local is valid even when the function returns false;
    // IsChannelBeingRecorded relies on that.
    local = find(status);
    // For a device of this process, here and on the device are the same place, so one result
    // serves both. server keeps the -1 its callers put there.
    if (localDevice)
    {
        onDevice = local;
        return true;
    }
    // The scope keeps the channel alive through the server query and the locked read below.
    CStickyScope scope;
    CCaptureDeviceChannel* channel = channels ? channels->FindDevice(device, scope) : nullptr;
    if (!channel)
        return false;
    // The server links are asked before the records are locked, so the lock covers no more than
    // the search of the device's own status.
    server = findOnServer(*channel);
    channel->LockRecords();
    onDevice = find(channel->GetDeviceStatus()->m_mrsRecordingStatus);
    channel->UnlockRecords();
    return true;
}
} // namespace

// ---- Recording status towards monitors ----

CMediaRecorderConfiguration* CMessagingProtocolManagement::GetLocalRecorderConfigPtr()
{
    // Null when there is no recorders collection; the histories and PublishFile test for that.
    return m_pmrcRecorders ? m_pmrcRecorders->GetRecorderConfiguration() : nullptr;
}

void CMessagingProtocolManagement::BuildMediaRecordingStatusMessage(SMaintenanceMessage& message)
{
    message.m_emtType = SMaintenanceMessage::MMT_MEDIA_RECORDING_STATUS;
    // Emptied first because without a collection GetLocalRecordersStatus leaves the status as it
    // was, and old recordings would be sent again.
    message.m_mrsMediaRecorderStatus.m_vRecordings.clear();
    GetLocalRecordersStatus(message.m_mrsMediaRecorderStatus);
}

// Tells one connection the present status, while DistributeLocalRecordingStatusNow tells the
// monitors together. False means that nothing was sent, or that the connection refused the
// message.
bool CMessagingProtocolManagement::SendMediaRecordingStatus(CMessagingConnnectionContext* context)
{
    if (!context || m_bShuttingDown || !m_pmrcRecorders)
        return false;
    SMaintenanceMessage message;
    BuildMediaRecordingStatusMessage(message);
    return context->SendMessage(message, RECORDING_STATUS_SEND_FLAGS);
}

void CMessagingProtocolManagement::DistributeLocalRecordingStatusToMonitors()
{
    CFunctionSwitch fs("MPM::DLRSTM");
    if (m_bShuttingDown || !m_pmrcRecorders)
        return;
    // A burst of changes is told once: the first change schedules the distribution for the
    // storage scheduler's next pass, the later ones find it pending.
    if (m_bRecordingStatusPending.exchange(true))
        return;
    IScheduler* scheduler = GetLocalStorageScheduler();
    // The reference for the task is taken before scheduling, because the task may run and release
    // it before Schedule has returned. It is given back when the task has run or is aborted.
    AddRef();
    if (scheduler && scheduler->Schedule(0, "recording status changed", &m_stmRecordingStatusTask, nullptr, nullptr,
                                         this, 0))
        return;
    // No task was queued, so the reference and the flag are both taken back and the status goes
    // out on the calling thread. Leaving the flag set would silence later changes.
    Release();
    m_bRecordingStatusPending = false;
    DistributeLocalRecordingStatusNow();
}

void CMessagingProtocolManagement::TimeToDistributeLocalRecordingStatus(IScheduler*, void*, int, bool& reschedule)
{
    reschedule = false;
    // Cleared before the status is read: a change from now on schedules another pass.
    m_bRecordingStatusPending = false;
    DistributeLocalRecordingStatusNow();
    // Last, because this may be the final reference and the hub must not be touched after it.
    Release();
}

// Stands in for the run when the scheduler drops the task. Clearing the flag matters as much as
// the release, since otherwise no later change would schedule a distribution.
void CMessagingProtocolManagement::AbortRecordingStatusTask(IScheduler*, void*, int)
{
    m_bRecordingStatusPending = false;
    Release();
}

void CMessagingProtocolManagement::DistributeLocalRecordingStatusNow()
{
    CFunctionSwitch fs("MPM::DLRSN");
    // Tested again although the scheduling side did so, because shutdown may have begun while the
    // task waited.
    if (m_bShuttingDown || !m_pmrcRecorders)
        return;
    SMaintenanceMessage message;
    BuildMediaRecordingStatusMessage(message);
    // The handlers inside the process get the status as a structure. The connected monitors get it
    // as XML text, which is built once and sent to them as the same bytes.
    if (m_pmhvMonitorHandlers)
        m_pmhvMonitorHandlers->HandleLocalRecordingStatusChange(message.m_mrsMediaRecorderStatus);
    std::string text;
    mu::CreateXMLMessageString(message, text);
    SendMessageToMonitors(text.data(), static_cast<int>(text.size()), nullptr,
                          static_cast<int>(RECORDING_STATUS_SEND_FLAGS));
}

// Needs no recorders collection, unlike the distribution to monitors, because the local devices
// take the change over themselves.
void CMessagingProtocolManagement::DistributeLocalDeviceRecordingStatusToMonitors(bool manual)
{
    CFunctionSwitch fs("MPM::DLDRSTM");
    if (m_bShuttingDown)
        return;
    m_cdhvLocalDevices.HandleLocalRecorderStatusChange(manual);
}

// ---- Queries ----

bool CMessagingProtocolManagement::GetChannelRecordingStatus(int device, ESourceChannelType type, int index,
                                                             bool manualOnly, int& local, int& server, int& onDevice)
{
    // -1 means not recorded, and a value of zero or more is what the search found. Setting the
    // three first lets LookUpRecording return early without leaving one undefined. The result is
    // false when a device that is not local has no channel here; local is filled in even then.
    local = server = onDevice = -1;
    SMediaRecorderStatus status;
    GetLocalRecordersStatus(status);
    return LookUpRecording(
        m_pcdcmDeviceChannels, IsLocalDevice(device), device, status,
        [&](const SMediaRecorderStatus& in) { return FindChannel(in, device, type, index, manualOnly); },
        [&](CCaptureDeviceChannel& channel) { return channel.FindServerChannelRecording(type, index, manualOnly); },
        local, server, onDevice);
}

// Like GetChannelRecordingStatus, but searches by a pair of video and audio indexes instead of one
// channel type and index.
bool CMessagingProtocolManagement::GetMediaRecordingStatus(int device, int videoIndex, int audioIndex,
                                                           bool manualOnly, int& local, int& server, int& onDevice)
{
    local = server = onDevice = -1;
    SMediaRecorderStatus status;
    GetLocalRecordersStatus(status);
    return LookUpRecording(
        m_pcdcmDeviceChannels, IsLocalDevice(device), device, status,
        [&](const SMediaRecorderStatus& in) { return FindRecording(in, device, videoIndex, audioIndex, manualOnly); },
        [&](CCaptureDeviceChannel& channel) {
            return channel.FindServerChannelRecording(videoIndex, audioIndex, manualOnly);
        },
        local, server, onDevice);
}

// Folds the three places into one answer. With local -1, server 3 and onDevice -1 the channel
// counts as recorded, because one place is enough.
bool CMessagingProtocolManagement::IsChannelBeingRecorded(int device, ESourceChannelType type, int index,
                                                          bool manualOnly)
{
    int local = -1;
    int server = -1;
    int onDevice = -1;
    // An unregistered device may still be recorded here, so the local result decides when the
    // lookup fails.
    if (!GetChannelRecordingStatus(device, type, index, manualOnly, local, server, onDevice))
        return local >= 0;
    if (local >= 0)
        return true;
    // For a local device onDevice repeats local, which is already known to be negative here.
    if (IsLocalDevice(device))
        return false;
    return server >= 0 || onDevice >= 0;
}

// ---- Accessors and forwarding ----

bool CMessagingProtocolManagement::GetLocalRecordersStatus(SMediaRecorderStatus& status)
{
    // On false the caller's status is untouched, so a caller that reuses a structure has to empty
    // it itself.
    if (!m_pmrcRecorders)
        return false;
    m_pmrcRecorders->GetStatus(status);
    return true;
}

// Refused during shutdown, so that saved recordings are not started again while the hub is going
// down. True says that the request was passed on, not that a recorder started.
bool CMessagingProtocolManagement::StartRecordersFromSavedStatus(const SMediaRecorderStatus& status)
{
    if (!m_pmrcRecorders || m_bShuttingDown)
        return false;
    m_pmrcRecorders->StartRecordersFromSavedStatus(status);
    return true;
}

EMediaStreamDestination CMessagingProtocolManagement::GetMediaStreamDestinationForLocalRecording(
    const SStreamSource& source)
{
    // The choice depends on the device alone: a local device's source is read as a recording
    // stream and another device's as a broadcast stream.
    return IsLocalDevice(source.m_iDeviceID) ? EMSD_RECORDING : EMSD_BROADCAST;
}

void CMessagingProtocolManagement::FlushLocalRecordings()
{
    if (m_pmrcRecorders)
        m_pmrcRecorders->FlushAllFiles();
}

// Counts the entries of a fresh status snapshot, so the number may already be out of date when the
// caller uses it.
int CMessagingProtocolManagement::GetNumLocalRecordings()
{
    if (!m_pmrcRecorders)
        return 0;
    SMediaRecorderStatus status;
    m_pmrcRecorders->GetStatus(status);
    return static_cast<int>(status.m_vRecordings.size());
}

void CMessagingProtocolManagement::CloseLocalRecordings(bool now)
{
    if (m_pmrcRecorders)
        m_pmrcRecorders->CloseAllInternalFiles(now);
}

// Closes the recordings and the two shared histories. Histories kept per device are not reached
// from here; ReleaseRecordingResources closes those.
void CMessagingProtocolManagement::CloseAllFiles()
{
    CloseLocalRecordings(true);
    if (m_upSharedLocations)
        m_upSharedLocations->CloseFiles();
    if (m_upSharedEvents)
        m_upSharedEvents->CloseFiles();
}

// Covers the same files as CloseAllFiles, but leaves them open for more writing.
void CMessagingProtocolManagement::FlushAllFiles()
{
    FlushLocalRecordings();
    if (m_upSharedLocations)
        m_upSharedLocations->FlushFiles();
    if (m_upSharedEvents)
        m_upSharedEvents->FlushFiles();
}

void CMessagingProtocolManagement::StopLocalRecordings()
{
    if (m_pmrcRecorders)
        m_pmrcRecorders->StopAllRecordings();
}

bool CMessagingProtocolManagement::StopLocalRecording(int id)
{
    // Ends the recording for all its reasons at once, while a peer's stop command in
    // ExecuteRecordingCommand withdraws just the manual one.
    return m_pmrcRecorders && m_pmrcRecorders->StopRecording(id, true, ALL_RECORDING_REASONS);
}

unsigned long long CMessagingProtocolManagement::GetRecordedSize()
{
    CMediaRecordersCollection* recorders = m_pmrcRecorders;
    // Counts from the last retention check, so it is no total of what is stored.
    return recorders ? recorders->GetBytesSinceRetentionCheck() : 0;
}

int CMessagingProtocolManagement::GetNumFilesDeletedInRecording()
{
    return m_pmrcRecorders ? m_pmrcRecorders->GetNumFilesDeleted() : 0;
}

int CMessagingProtocolManagement::DeleteAllRecordings()
{
    return m_pmrcRecorders ? m_pmrcRecorders->RemoveAllFiles(std::wstring(), EFTC_RECORDING) : 0;
}

int CMessagingProtocolManagement::CalculateTotalRecordingBitrate()
{
    return m_pmrcRecorders ? m_pmrcRecorders->CalculateTotalBitrate() : 0;
}

bool CMessagingProtocolManagement::SetRecordingBuffer()
{
    return m_pmrcRecorders && m_pmrcRecorders->SetRecordingBuffer();
}

bool CMessagingProtocolManagement::IsRecordingToFile(const std::wstring& directory, const std::wstring& name)
{
    return m_pmrcRecorders && m_pmrcRecorders->IsWritingFile(directory, name);
}

int CMessagingProtocolManagement::ReportRecordingState(char* buffer, int size)
{
    return m_pmrcRecorders ? m_pmrcRecorders->ReportState(buffer, size) : 0;
}

// Expects the extension with its dot and in lower case. Any text other than ".mp4" counts as
// playable, an empty one included.
bool CMessagingProtocolManagement::IsInternallyPlayableMediaFile(const std::wstring& extension)
{
    return extension != L".mp4";
}

// ---- Recording configuration change ----

void CMessagingProtocolManagement::HandleLocalRecordingConfigChange()
{
    if (m_bShuttingDown)
        return;
    IScheduler* scheduler = GetLocalStorageScheduler();
    if (!scheduler)
        return;
    // Taken before scheduling because the task can finish before Schedule returns. No pending flag
    // is used here, so several changes in a row queue several tasks.
    AddRef();
    if (!scheduler->Schedule(0, "recording config changed", &m_stmRecordingConfigTask, nullptr, nullptr, this, 0))
        Release();
}

void CMessagingProtocolManagement::TimeToHandleLocalRecordingConfigChange(IScheduler*, void*, int, bool& reschedule)
{
    CFunctionSwitch fs("MPM::TTHLRCC");
    reschedule = false;
    if (!m_bShuttingDown)
    {
        // The state of the storage is analysed first, so the parts told of the change below find
        // it up to date.
        AnalyzeStorageFunctionalState();
        // The collection also gives the recorders the roots that stored files are renamed and
        // deleted in.
        if (m_pmrcRecorders)
            m_pmrcRecorders->HandleConfigurationChange();
        if (m_upSharedLocations)
            m_upSharedLocations->HandleConfigurationChange();
        if (m_upSharedEvents)
            m_upSharedEvents->HandleConfigurationChange();
        if (m_pcdcmDeviceChannels)
            m_pcdcmDeviceChannels->HandleLocalRecordingConfigurationChange();
    }
    // Outside the shutdown test, because the reference taken for the task must be given back even
    // when the work is skipped.
    Release();
}

void CMessagingProtocolManagement::AbortSimpleTask(IScheduler*, void*, int)
{
    // Gives back the reference of a task that will not run; there is no flag to clear as in
    // AbortRecordingStatusTask.
    Release();
}

// Starts or stops a recording for a command and returns whether that worked. A failure is logged
// and, if a peer sent the command, answered with a rejection. A type other than CT_START_RECORDING
// is treated as a stop, so the caller must pass no other kinds.
bool CMessagingProtocolManagement::ExecuteRecordingCommand(ILocalStorageCommandExecutor* executor,
                                                           const SCaptureDeviceCommand& command,
                                                           CMessagingConnnectionContext* sender)
{
    CFunctionSwitch fs("MPM::ERC");
    bool done = true;
    CMediaRecordersCollection* recorders = m_pmrcRecorders;
    // Compared as interface pointers, since the collection's own address may differ from that of
    // its base.
    if (recorders && executor == static_cast<ILocalStorageCommandExecutor*>(recorders))
    {
        // The collection answers what happened: a recording identifier, or whether it ended.
        if (command.m_ectType == SCaptureDeviceCommand::CT_START_RECORDING)
            done = recorders->SetupRecorder(command, CMediaRecordersCollection::REASON_MANUAL) >= 0;
        else
        {
            // The packets still buffered are filed before the stop, while the recording they
            // belong to is open; in the other order its end could be missing.
            recorders->FileBufferedMediaPacketsNow();
            done = recorders->StopRecording(command.m_iIndex, true, CMediaRecordersCollection::REASON_MANUAL);
        }
    }
    else if (command.m_ectType == SCaptureDeviceCommand::CT_START_RECORDING)
        executor->SetupRecorder(command);
    else
        executor->StopRecording(command.m_iIndex);
    if (done)
        return true;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        const wchar_t* name = command.GetCommandName();
        CXMLLogMessage record(L"Recording command not carried out");
        record.AddParameter(L"Command", name ? name : L"");
        record.AddParameter(L"DeviceID", command.m_iDeviceID);
        record.AddParameter(L"Index", command.m_iIndex);
        if (sender)
            sender->AppendMinimalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    if (sender)
        SendCommandRejection(command, *sender);
    return false;
}

// ---- Histories ----

CEventsHistory* CMessagingProtocolManagement::GetRecordingEventsHistory(int device, CStickyScope& scope)
{
    // Without separate device folders the devices share one history, and the scope stays unused.
    // With them the history hangs on the device's channel, so the caller must keep the scope for
    // as long as it uses the pointer.
    CMediaRecorderConfiguration* configuration = GetLocalRecorderConfigPtr();
    if (!configuration || !configuration->m_bSeparateDeviceFolders)
        return m_upSharedEvents.get();
    // The scope holds the channel, and with it its history, while the caller uses it.
    CCaptureDeviceChannel* channel = m_pcdcmDeviceChannels ? m_pcdcmDeviceChannels->FindDevice(device, scope) : nullptr;
    // Events of an unregistered device have no history in this mode, and LogEventIntoHistory then
    // drops them. Locations are treated differently below.
    if (!channel)
        return nullptr;
    CEventsHistory* history = nullptr;
    bool created = false;
    channel->GetOrCreateEventsHistory(&history, created);
    // A history is set up once, by the call that created it; later calls return it as it stands.
    if (created && history)
    {
        history->SetRecorderConfiguration(configuration);
        // The hub itself is the source of the last device status, which the locations history
        // below does not need.
        history->SetLastDeviceStatusSource(this);
        history->SetDailyMode(true);
        history->SetDeviceID(device);
        history->SetClock(m_pClock);
    }
    return history;
}

// Chooses between shared and per-device history by the same setting as for events, and the same
// rule for the scope applies.
CLocationsHistory* CMessagingProtocolManagement::GetRecordingLocationsHistory(int device, CStickyScope& scope)
{
    CMediaRecorderConfiguration* configuration = GetLocalRecorderConfigPtr();
    if (!configuration || !configuration->m_bSeparateDeviceFolders)
        return m_upSharedLocations.get();
    CCaptureDeviceChannel* channel = m_pcdcmDeviceChannels ? m_pcdcmDeviceChannels->FindDevice(device, scope) : nullptr;
    // Fixes of a device that is not registered (relayed by another server) are kept in the
    // server's own history rather than lost.
    if (!channel)
        return m_upSharedLocations.get();
    CLocationsHistory* history = nullptr;
    bool created = false;
    channel->GetOrCreateLocationsHistory(&history, created);
    // Later calls skip this block, so a setting added here reaches a history only when it is
    // created.
    if (created && history)
    {
        history->SetRecorderConfiguration(configuration);
        history->SetDeviceID(device);
        history->SetDailyMode(true);
        history->SetClock(m_pClock);
    }
    return history;
}

void CMessagingProtocolManagement::LogEventIntoHistory(const SCaptureDeviceEvent& event)
{
    CStickyScope scope;
    CEventsHistory* history = GetRecordingEventsHistory(event.m_iDeviceID, scope);
    if (!history)
        return;
    // While storage commands are queued for another thread, the event stays in memory and that
    // thread does the file work. Otherwise it is written at once and nothing has to be scheduled.
    bool writeNow = !AreLocalStorageCommandsEnqueued();
    history->LogEvent(event, writeNow);
    if (writeNow)
        return;
    IScheduler* storage = nullptr;
    {
        // The lock covers just the reading of the pointer, so it is not held while the scheduler
        // is called.
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        storage = m_pisLocalStorageScheduler;
    }
    if (storage)
        storage->Schedule(0, "flush event", nullptr, &CMessagingProtocolManagement::TimeToWriteEventToFile, nullptr,
                          this, event.m_iDeviceID);
}

void CMessagingProtocolManagement::LogLocationIntoHistory(const SLocationPacket& location)
{
    int device = static_cast<int>(location.m_uiDeviceID);
    CStickyScope scope;
    CLocationsHistory* history = GetRecordingLocationsHistory(device, scope);
    if (!history)
        return;
    bool writeNow = !AreLocalStorageCommandsEnqueued();
    // The returned count says how much is waiting in memory; at zero there is nothing to flush.
    int held = history->LogLocation(location, writeNow);
    if (writeNow || held <= 0)
        return;
    IScheduler* storage = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        storage = m_pisLocalStorageScheduler;
    }
    // The value the exchange expects: it succeeds if the flag was false and sets it to true. If
    // scheduling then fails, the flag is cleared again so that the next location can try.
    bool idle = false;
    // One flush for the whole hub: the pending flag is taken before the task is scheduled.
    if (storage && m_bFlushLocationsPending.compare_exchange_strong(idle, true) &&
        !storage->Schedule(0, "flush locations", nullptr, &CMessagingProtocolManagement::TimeToWriteMemoryLocationsToFiles,
                           AbortLocationsFlush, this, device))
        ClearFlushLocationsPending();
}

// Static entry point for the scheduler: hub is the this pointer given to Schedule. The task runs
// once, since each event schedules its own.
void CMessagingProtocolManagement::TimeToWriteEventToFile(IScheduler*, void* hub, int device, bool& reschedule)
{
    reschedule = false;
    static_cast<CMessagingProtocolManagement*>(hub)->FlushEventsListToFile(device);
}

void CMessagingProtocolManagement::TimeToWriteMemoryLocationsToFiles(IScheduler*, void* hub, int device,
                                                                      bool& reschedule)
{
    // Not repeated: a later location schedules the next flush after the pending flag has been
    // cleared.
    reschedule = false;
    static_cast<CMessagingProtocolManagement*>(hub)->FlushLocationsArrayToFile(device);
}

void CMessagingProtocolManagement::FlushEventsListToFile(int device)
{
    if (m_bShuttingDown)
        return;
    // The history is looked up again and not carried in the task, because the channel may have
    // gone since the event was logged.
    CStickyScope scope;
    if (CEventsHistory* history = GetRecordingEventsHistory(device, scope))
        history->WriteMemoryEntriesToFiles();
}

void CMessagingProtocolManagement::FlushLocationsArrayToFile(int device)
{
    if (!m_bShuttingDown)
    {
        CStickyScope scope;
        if (CLocationsHistory* history = GetRecordingLocationsHistory(device, scope))
            history->WriteMemoryLocationsToFiles(true);
    }
    // Reached on shutdown and without a history as well; a flag left set would keep later
    // locations from scheduling a flush.
    ClearFlushLocationsPending();
}

// ---- Resources ----

void CMessagingProtocolManagement::ReleaseRecordingResources()
{
    // The executor pointer is withdrawn before the collection releases its resources, so that a
    // new command does not find a collection being taken down. An executor that is not the
    // collection is left in place.
    if (m_pmrcRecorders && m_plsceStorageExecutor.load() == static_cast<ILocalStorageCommandExecutor*>(m_pmrcRecorders))
        m_plsceStorageExecutor = nullptr;
    if (m_pmrcRecorders)
        m_pmrcRecorders->ReleaseAllResources();
    // Closing writes what the histories still hold, while the recorder configuration that
    // names their folders is alive.
    if (m_pcdcmDeviceChannels)
    {
        // Works on a vector built from the channels map, so the map itself is not walked while
        // files are being closed.
        CCaptureDeviceChannelsVector channels(*m_pcdcmDeviceChannels, this);
        for (CCaptureDeviceChannel* channel : channels.Channels())
        {
            CEventsHistory* events = nullptr;
            CLocationsHistory* locations = nullptr;
            bool created = false;
            // Fetched directly from the channel and not through GetRecordingEventsHistory, so
            // histories are closed even if separate device folders have since been switched off.
            channel->GetOrCreateEventsHistory(&events, created);
            channel->GetOrCreateLocationsHistory(&locations, created);
            if (events)
                events->CloseFiles();
            if (locations)
                locations->CloseFiles();
        }
    }
    // The shared histories are closed in either mode, because locations of unregistered devices go
    // there even with separate device folders.
    if (m_upSharedLocations)
        m_upSharedLocations->CloseFiles();
    if (m_upSharedEvents)
        m_upSharedEvents->CloseFiles();
}

/*
 * Decides when recordings start and stop on their own: on motion, input ports, geofences, disabled
 * channels and disconnection. The status, event and disconnection entries queue a task and return,
 * while port, fence and location notifications are evaluated within the caller's call. Both routes
 * read the device's records from the hub and end in StartTriggerRecording or StopTriggerRecording,
 * which mark a recorder with a reason bit or queue a delayed stop for it. m_meExclusion guards the
 * recorder map and the reason bits. Tasks queued by the entries hold a reference on the collection
 * and give it back as their last step.
 */
#include "Recording/MediaRecordersCollection.h"

#include <set>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "Recording/IHubSchedulers.h"
#include "Recording/IRecordedDeviceRecords.h"
#include "Recording/MediaRecorder.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/LocationPacket.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

// ---- entries ----

void CMediaRecordersCollection::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    // Only the device ID goes into the task, so the handler works with the status the hub holds
    // when it runs, which may be newer than the one passed in.
    CStickyScope hubScope;
    IHubSchedulers* hub = GetMessagingProtocol<IHubSchedulers>(hubScope);
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    if (!scheduler)
        return;
    // The reference keeps the collection alive until the task has run. It is taken before Schedule
    // because the task could run, and release it, before Schedule returns. If scheduling fails,
    // there is no task to give it back, so it is released here.
    AddRef();
    if (!scheduler->Schedule(0, "accept device status in recorders collection", m_pstmNewStatus, nullptr, nullptr,
                             nullptr, status.m_iDeviceID))
        Release();
}

void CMediaRecordersCollection::HandleDeviceEvent(const SCaptureDeviceEvent& event)
{
    CStickyScope hubScope;
    IHubSchedulers* hub = GetMessagingProtocol<IHubSchedulers>(hubScope);
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    if (!scheduler)
        return;
    // The caller's event may be gone by the time the task runs, so the task owns a copy. One path
    // frees it: the handler, DeviceEventTaskAbort, or the failure branch below.
    SCaptureDeviceEvent* copy = new SCaptureDeviceEvent(event);
    AddRef();
    if (!scheduler->Schedule(0, "handle device event in recorders collection", m_pstmDeviceEvent, nullptr, nullptr, copy,
                             0))
    {
        delete copy;
        Release();
    }
}

void CMediaRecordersCollection::HandleDeviceDisconnection(int device)
{
    CStickyScope hubScope;
    IHubSchedulers* hub = GetMessagingProtocol<IHubSchedulers>(hubScope);
    // Disconnections go to the local storage scheduler, which also gets the delayed stops; status
    // and event work goes to the sending scheduler.
    IScheduler* scheduler = hub ? hub->GetLocalStorageScheduler() : nullptr;
    if (!scheduler)
        return;
    AddRef();
    if (!scheduler->Schedule(0, "media recorders device disconnection", m_pstmDisconnection, nullptr, nullptr, nullptr,
                             device))
        Release();
}

void CMediaRecordersCollection::HandleDynamicInputPortProperties(int device, const std::wstring&, int, int)
{
    // Port -1 means the device's default channels instead of one port's channels, which is why the
    // port's name and values are not passed on.
    StartStopInPortRecording(device, -1);
}

void CMediaRecordersCollection::HandleDynamicInputPortRemoval(int device, const std::wstring&)
{
    StartStopInPortRecording(device, -1);
}

void CMediaRecordersCollection::HandleDeviceGeoFences(int device, const SGeoFences& fences)
{
    // The fences are used as given, not read back from the hub, but they count only once the hub
    // has a location for the device.
    LookForGeofencingAlarm(device, fences, true);
}

void CMediaRecordersCollection::HandleLocationPacket(const SLocationPacket& location)
{
    // Fence states that arrived before any location were ignored, so the first fix makes the
    // collection look at them again. The location check is switched off for this call because the
    // packet itself shows that the device has a position.
    if ((location.m_uiFlags & SLocationPacket::LF_FIRST_FIX) != 0)
        HandleDeviceGeoFencingEvent(static_cast<int>(location.m_uiDeviceID), false);
}

// ---- scheduled work ----

void CMediaRecordersCollection::ReleaseTaskReference(IScheduler*, void*, int)
{
    Release();
}

void CMediaRecordersCollection::DeviceEventTaskAbort(IScheduler*, void* event, int)
{
    // An event task that is dropped still owns its copy, so both the copy and the task's reference
    // must be given up here.
    delete static_cast<SCaptureDeviceEvent*>(event);
    Release();
}

void CMediaRecordersCollection::TimeToHandleNewDeviceStatus(IScheduler*, void*, int device, bool&)
{
    {
        CStickyScope hubScope;
        IRecordedDeviceRecords* hub = GetMessagingProtocol<IRecordedDeviceRecords>(hubScope);
        CCaptureDeviceStatus status;
        if (hub && hub->GetDeviceStatus(device, status))
        {
            // Runs whatever the trigger settings are, because recorders kept through a
            // disconnection need their streams back even if no trigger is configured.
            OpenChannels(status);
            if (m_mrcConfiguration.m_bRecordIfMotionDetected)
                RecordOnMotionDetection(status);
            if (m_mrcConfiguration.m_bRecordAudioOnAlarm || m_mrcConfiguration.m_bRecordVideoOnAlarm)
                StartStopInPortRecordings(status);
        }
    }
    // Comes after the inner block so that the hub scope is closed first. This may be the last
    // reference, so no member may be used after it.
    Release();
}

void CMediaRecordersCollection::TimeToHandleDeviceEvent(IScheduler*, void* context, int, bool&)
{
    SCaptureDeviceEvent* event = static_cast<SCaptureDeviceEvent*>(context);
    {
        CStickyScope hubScope;
        IRecordedDeviceRecords* hub = GetMessagingProtocol<IRecordedDeviceRecords>(hubScope);
        int device = event->m_iDeviceID;
        // With remote recording switched off, events of devices that are not local are dropped
        // here, but the copy is still deleted and the reference released below.
        if (hub && IsLocalOrRemoteAllowed(hub, device))
        {
            switch (event->m_eetType)
            {
            case SCaptureDeviceEvent::ET_VISUAL_MOTION_DETECTED:
                if (m_mrcConfiguration.m_bRecordIfMotionDetected)
                {
                    if (event->m_iValue != 0)
                        StartMotionRecording(device, event->m_iIndex);
                    else
                        StopMotionRecording(device, event->m_iIndex);
                }
                break;
            case SCaptureDeviceEvent::ET_VISUAL_MOTION_DETECTION_ENABLED:
                // Once detection is switched off, no "motion ended" event can be relied on, so the
                // motion reason is withdrawn here. Switching detection on starts nothing by
                // itself.
                if (m_mrcConfiguration.m_bRecordIfMotionDetected && event->m_iValue == 0)
                    StopMotionRecording(device, event->m_iIndex);
                break;
            case SCaptureDeviceEvent::ET_ZONE_ENTRY:
            case SCaptureDeviceEvent::ET_ZONE_EXIT:
                HandleDeviceGeoFencingEvent(device, true);
                break;
            case SCaptureDeviceEvent::ET_INPUT_PORT_VALUE_SET:
                StartStopInPortRecording(device, event->m_iIndex);
                break;
            case SCaptureDeviceEvent::ET_VIDEO_CHANNEL_ENABLED:
                if (event->m_iValue == 0)
                {
                    CStickyScope scope;
                    // A disabled channel delivers no more video, so the stop is queued with
                    // m_rtpAll directly, without StopTriggerRecording's test for one trigger's
                    // reason.
                    if (CMediaRecorder* recorder = FindVideoRecording(device, event->m_iIndex, scope))
                        ScheduleRecordingStop(recorder, m_rtpAll);
                }
                break;
            case SCaptureDeviceEvent::ET_AUDIO_CHANNEL_ENABLED:
                if (event->m_iValue == 0)
                {
                    // Several recorders can share one audio channel, so all matches are collected.
                    // The stops are queued after the lock is released, since ScheduleRecordingStop
                    // may take m_meExclusion itself and also calls into the scheduler.
                    SMediaRecordersVector snapshot;
                    {
                        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
                        for (const auto& entry : m_mRecorders)
                            if (entry.second->GetDeviceID() == device &&
                                entry.second->GetAudioChannel() == event->m_iIndex)
                                snapshot.Add(entry.second);
                    }
                    for (CMediaRecorder* recorder : snapshot.m_vRecorders)
                        ScheduleRecordingStop(recorder, m_rtpAll);
                }
                break;
            default:
                break;
            }
        }
    }
    delete event;
    Release();
}

void CMediaRecordersCollection::TimeToHandleDeviceDisconnection(IScheduler*, void*, int device, bool&)
{
    // Packets that came before the disconnection go into the files being closed, not a new one.
    FileBufferedMediaPacketsNow();
    {
        // Works on a snapshot because the loop erases entries from the map, which would upset a
        // direct walk over it.
        SMediaRecordersVector snapshot;
        ToVector(snapshot);
        std::vector<CMediaRecorder*> removed;
        for (CMediaRecorder* recorder : snapshot.m_vRecorders)
        {
            if (recorder->GetDeviceID() != device)
                continue;
            {
                CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
                // Marking the recorder offline is what later makes OpenChannels request its
                // streams again, if it stays in the map.
                recorder->SetOnline(false);
            }
            {
                // Closing takes the device's work lock, not m_meExclusion, so the map stays
                // available to others meanwhile. OpenChannels nests the two as work lock first,
                // then m_meExclusion; taking them the other way round could deadlock.
                std::lock_guard<std::recursive_mutex> work(WorkLock(device));
                recorder->Close();
            }
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            // A manual recording outlives the disconnection: its file is closed but the recorder
            // stays in the map, ready for the device's next status. Recorders held only by
            // triggers are removed.
            if ((recorder->GetRecordingReasons() & REASON_MANUAL) != 0)
                continue;
            // The lock was free during Close, so the recorder may have been removed meanwhile.
            // Comparing the pointer as well as the identifier ensures that the map's reference is
            // taken over just once.
            auto found = m_mRecorders.find(recorder->GetIdentifier());
            if (found != m_mRecorders.end() && found->second == recorder)
            {
                EraseRecorderLocked(found);
                removed.push_back(recorder);   // the map's reference
            }
        }
        // Released with no lock held, so that a recorder whose last reference goes here is not
        // torn down under m_meExclusion.
        for (CMediaRecorder* recorder : removed)
            recorder->Release();
        if (!removed.empty())
            UpdateRecordingStatusChange(false);
    }
    Release();
}

// ---- the trigger pattern ----

bool CMediaRecordersCollection::IsLocalOrRemoteAllowed(IRecordedDeviceRecords* hub, int device)
{
    // If remote devices are allowed, the hub is not consulted, so a null hub still gives true.
    // Otherwise a null hub gives false.
    return m_bRecordRemoteDevices || (hub && hub->IsLocalDevice(device));
}

void CMediaRecordersCollection::StartTriggerRecording(int device, int video, int audio, CMediaRecorder* recorder,
                                                      SRecordingTaskParams& params)
{
    if (recorder)
    {
        // The recorder was looked up earlier without this lock, so it may have ended since.
        // Checking that it is still in the map and setting the reason happen under one lock, so
        // that a removal cannot slip in between.
        bool present;
        {
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            auto found = m_mRecorders.find(recorder->GetIdentifier());
            present = found != m_mRecorders.end() && found->second == recorder;
            if (present)
                recorder->SetRecordingReasons(params.m_uiReasons);
        }
        if (present)
        {
            // A stop queued when this trigger last went quiet would otherwise end the recording
            // while the trigger is active again.
            AbortScheduleRecordingStop(recorder->GetIdentifier(), params);
            return;
        }
        // It ended meanwhile: a new one is set up.
        video = recorder->GetVideoChannel();
        audio = recorder->GetAudioChannel();
    }
    SCaptureDeviceCommand command;
    command.m_iDeviceID = device;
    command.m_iVideoChannel = video;
    command.m_iAudioChannel = audio;
    SetupRecorder(command, params.m_uiReasons);
}

void CMediaRecordersCollection::StopTriggerRecording(CMediaRecorder* recorder, const SRecordingTaskParams& params)
{
    if (!recorder)
        return;
    bool has;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // A recorder without this trigger's reason is left alone, so a quiet motion detector does
        // not queue a stop for a recording that only an input port started.
        has = (recorder->GetRecordingReasons() & params.m_uiReasons) != 0;
    }
    if (has)
        ScheduleRecordingStop(recorder, params);
}

void CMediaRecordersCollection::ScheduleRecordingStop(CMediaRecorder* recorder, const SRecordingTaskParams& params)
{
    long long delay = 0;
    // A reason mask that includes REASON_MANUAL skips the event time and is queued with delay 0.
    if ((params.m_uiReasons & REASON_MANUAL) == 0)
    {
        int seconds = m_mrcConfiguration.m_iRecordingEventTime;
        if (seconds < 1)
        {
            // Never stopped by the trigger: it becomes a manual recording.
            bool becameManual;
            bool lost;
            {
                // The manual reason is set before the trigger's reason is cleared, both under one
                // lock, so nobody holding the lock sees the recorder without a reason.
                CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
                becameManual = recorder->SetRecordingReasons(REASON_MANUAL);
                lost = recorder->UnsetRecordingReasons(params.m_uiReasons);
            }
            if (becameManual || lost)
                UpdateRecordingStatusChange(becameManual);
            return;
        }
        // The delay is in microseconds: an event time of 10 gives 10,000,000. The cast comes
        // before the multiplication, because from 2148 seconds on the product no longer fits a
        // 32-bit int.
        delay = static_cast<long long>(seconds) * 1000000LL;
    }
    CStickyScope hubScope;
    IHubSchedulers* hub = GetMessagingProtocol<IHubSchedulers>(hubScope);
    IScheduler* scheduler = hub ? hub->GetLocalStorageScheduler() : nullptr;
    // The address of params is the task's context and, with the recording ID, the key by which
    // AbortScheduleRecordingStop finds it. Callers must therefore pass the collection's long-lived
    // m_rtp members, not a temporary or a copy.
    if (scheduler)
        scheduler->Schedule(delay, "stop recording", nullptr, &CMediaRecordersCollection::StopRecordingTime, nullptr,
                            const_cast<SRecordingTaskParams*>(&params), recorder->GetIdentifier());
}

void CMediaRecordersCollection::AbortScheduleRecordingStop(int recordingId, SRecordingTaskParams& params)
{
    CStickyScope hubScope;
    IHubSchedulers* hub = GetMessagingProtocol<IHubSchedulers>(hubScope);
    IScheduler* scheduler = hub ? hub->GetLocalStorageScheduler() : nullptr;
    if (!scheduler)
        return;
    // A quiet trigger can queue a new stop with each status that arrives, so several may be
    // waiting for one recording. The loop removes them until none matches. Stops queued by other
    // triggers have a different params address and remain.
    while (scheduler->RemoveTask(nullptr, &CMediaRecordersCollection::StopRecordingTime, &params, recordingId))
    {
    }
}

void CMediaRecordersCollection::StopRecordingTime(IScheduler*, void* context, int recordingId, bool&)
{
    SRecordingTaskParams* params = static_cast<SRecordingTaskParams*>(context);
    // Packets still buffered are written first, so that the recording does not lose its last
    // moments when it is stopped.
    params->m_pCollection->FileBufferedMediaPacketsNow();
    // The identifier is passed, not a recorder pointer, because the recorder may have ended during
    // the delay.
    params->m_pCollection->StopRecording(recordingId, true, params->m_uiReasons);
}

// ---- streams ----

void CMediaRecordersCollection::OpenChannels(const CCaptureDeviceStatus& status)
{
    int device = status.m_iDeviceID;
    // Sets merge duplicates: two offline recorders on audio channel 0 lead to one request for it.
    std::set<int> video;
    std::set<int> audio;
    {
        std::lock_guard<std::recursive_mutex> work(WorkLock(device));
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (const auto& entry : m_mRecorders)
        {
            CMediaRecorder* recorder = entry.second;
            if (recorder->GetDeviceID() != device)
                continue;
            // Streams are requested only for recorders that were offline. As they are marked
            // online below, the following status updates do not send the start command again.
            if (!recorder->IsOnline())
            {
                int a = recorder->GetAudioChannel();
                if (a >= 0 && status.IsAudioChannelEnabled(a))
                    audio.insert(a);
                int v = recorder->GetVideoChannel();
                if (v >= 0 && status.IsVideoChannelEnabled(v))
                    video.insert(v);
            }
            recorder->SetOnline(true);
            recorder->HandleDeviceStatusUpdate(status);
        }
    }
    const struct
    {
        ESourceChannelType m_eType;
        const std::set<int>* m_pIndices;
    } sets[] = {{SCT_VIDEO_STREAM, &video}, {SCT_AUDIO_STREAM, &audio}};
    // Sent after both locks are released. Video and audio need separate commands because a command
    // carries one media type, and a type with no channels is skipped.
    for (const auto& set : sets)
    {
        if (set.m_pIndices->empty())
            continue;
        SCaptureDeviceCommand command;
        command.m_ectType = SCaptureDeviceCommand::CT_START_STREAMING_MULTIPLE_CHANNELS;
        command.m_iDeviceID = device;
        command.m_sctMediaType = set.m_eType;
        command.m_viIndices.assign(set.m_pIndices->begin(), set.m_pIndices->end());
        SendCommandToDevice(command, true);
    }
}

// ---- motion ----

void CMediaRecordersCollection::StartMotionRecording(int device, int video)
{
    CStickyScope scope;
    // Motion belongs to a video channel, so any recorder of that channel is reused whatever its
    // audio. If there is none, one is set up with audio -1.
    CMediaRecorder* recorder = FindVideoRecording(device, video, scope);
    StartTriggerRecording(device, video, -1, recorder, m_rtpMotion);
}

void CMediaRecordersCollection::StopMotionRecording(int device, int video)
{
    CStickyScope scope;
    StopTriggerRecording(FindVideoRecording(device, video, scope), m_rtpMotion);
}

void CMediaRecordersCollection::RecordOnMotionDetection(const CCaptureDeviceStatus& status)
{
    CStickyScope hubScope;
    IRecordedDeviceRecords* hub = GetMessagingProtocol<IRecordedDeviceRecords>(hubScope);
    int device = status.m_iDeviceID;
    if (!IsLocalOrRemoteAllowed(hub, device))
        return;
    int channels = static_cast<int>(status.m_vVideoChannels.size());
    for (int i = 0; i < channels; ++i)
    {
        // A channel whose detection is off counts as quiet even if its motion flag is still set.
        // Quiet channels go through the stop path each time, which does nothing unless a recorder
        // there carries the motion reason.
        if (status.IsDetectingVisualMotion(i) && status.IsVisualMotionDetected(i))
            StartMotionRecording(device, i);
        else
            StopMotionRecording(device, i);
    }
}

// ---- input ports ----

void CMediaRecordersCollection::StartStopInPortRecording(int device, int port)
{
    bool recordVideo = m_mrcConfiguration.m_bRecordVideoOnAlarm;
    bool recordAudio = m_mrcConfiguration.m_bRecordAudioOnAlarm;
    if (!recordVideo && !recordAudio)
        return;
    CStickyScope hubScope;
    IRecordedDeviceRecords* hub = GetMessagingProtocol<IRecordedDeviceRecords>(hubScope);
    if (!hub)
        return;
    // Both records are needed: the configuration gives each port's normal value and channels, the
    // status gives its current value and the default channels. If either is missing, the current
    // recordings stay as they are.
    CCaptureDeviceConfiguration configuration;
    CCaptureDeviceStatus status;
    if (!hub->GetDeviceConfig(device, configuration) || !hub->GetDeviceStatus(device, status))
        return;
    CCaptureDeviceStatusExtension extension;
    bool hasExtension = hub->GetDeviceStatusExtension(device, extension);

    int video = -1;
    int audio = -1;
    if (port < 0)
    {
        // The default channels are judged only for devices with a status extension; for others
        // this call changes nothing.
        if (!hasExtension)
            return;
        if (recordVideo)
            video = status.m_iDefaultVideoChannel;
        if (recordAudio)
            audio = status.m_iDefaultAudioChannel;
    }
    else
    {
        int normal = -1;
        // A port without a normal value of 0 or more has nothing to compare its state with, so it
        // cannot trigger.
        if (!configuration.GetDefaultInputPortValue(port, normal) || normal < 0)
            return;
        if (recordVideo)
            configuration.GetDefaultInputPortVideoChannelIndex(port, video);
        if (recordAudio)
            configuration.GetDefaultInputPortAudioChannelIndex(port, audio);
    }
    if (video < 0 && audio < 0)
        return;
    int attached = -1;
    if (recordVideo)
    {
        // With video alone configured for alarms, the audio channel attached to the video is
        // recorded along with it, so the pair searched for below must include it.
        attached = status.GetVideoAttachedAudioChannelIndex(video);
        if (!recordAudio)
            audio = attached;
    }
    if (video < 0 && audio < 0)
        return;
    CStickyScope scope;
    CMediaRecorder* recorder = FindRecording(device, video, audio, scope);

    bool inAlarm = false;
    int ports = static_cast<int>(configuration.m_vInputPorts.size());
    // Looks at all ports, not just the one that changed, because several can share a channel pair.
    // If ports 0 and 2 both use video 1 and audio 0, and port 0 returns to normal while port 2
    // reads 1 against a normal 0, port 2 keeps the alarm on.
    for (int i = 0; i < ports && !inAlarm; ++i)
    {
        int normal = 0;
        int value = 0;
        std::wstring name;
        if (!configuration.GetDefaultInputPortValue(i, normal) || !status.GetInputPortStatus(i, value, name) ||
            value == normal)
            continue;
        int portVideo = -1;
        int configured = -1;
        configuration.GetDefaultInputPortVideoChannelIndex(i, configured);
        if (recordVideo)
            portVideo = configured;
        int portAudio = -1;
        if (recordAudio)
            configuration.GetDefaultInputPortAudioChannelIndex(i, portAudio);
        else
            portAudio = status.GetVideoAttachedAudioChannelIndex(configured);
        // The port's pair is built by the same rules as the requested one, with -1 for video that
        // is not recorded, so that the two compare equal in each configuration.
        inAlarm = portVideo == video && portAudio == audio;
    }
    bool defaultPair = (recordVideo ? video == status.m_iDefaultVideoChannel : video < 0) ||
                       (recordAudio ? audio == status.m_iDefaultAudioChannel : audio == attached);
    if (defaultPair)
    {
        if (status.m_bPortWakeup)
            inAlarm = true;
        else if (hasExtension && extension.GetNumInputPortsInAlarmState() > 0)
            inAlarm = true;
    }
    // The recorder may be null in both branches: starting then sets up a new one, stopping does
    // nothing.
    if (inAlarm)
        StartTriggerRecording(device, video, audio, recorder, m_rtpInputPort);
    else
        StopTriggerRecording(recorder, m_rtpInputPort);
}

void CMediaRecordersCollection::StartStopInPortRecordings(const CCaptureDeviceStatus& status)
{
    // The default channels are judged first, then each port's own. Ports sharing a channel pair
    // repeat the same decision, which does no harm: starting again only renews the reason and
    // clears waiting stops.
    StartStopInPortRecording(status.m_iDeviceID, -1);
    int ports = static_cast<int>(status.m_vInputPorts.size());
    for (int port = 0; port < ports; ++port)
        StartStopInPortRecording(status.m_iDeviceID, port);
}

// ---- geofences ----

void CMediaRecordersCollection::LookForGeofencingAlarm(int device, const SGeoFences& fences, bool needLocation)
{
    CStickyScope hubScope;
    IRecordedDeviceRecords* hub = GetMessagingProtocol<IRecordedDeviceRecords>(hubScope);
    if (!hub)
        return;
    if (needLocation)
    {
        SLocationPacket location;
        // Without a known position the fence state is not acted on, neither to start nor to stop.
        if (!hub->GetDeviceLocation(device, location))
            return;
    }
    bool recordVideo = m_mrcConfiguration.m_bRecordVideoOnAlarm;
    bool recordAudio = m_mrcConfiguration.m_bRecordAudioOnAlarm;
    if (!recordVideo && !recordAudio)
        return;
    bool alarm = fences.IsAlarmState();
    CCaptureDeviceStatus status;
    if (!hub->GetDeviceStatus(device, status))
        return;
    int video = recordVideo ? status.m_iDefaultVideoChannel : -1;
    int audio = recordAudio ? status.m_iDefaultAudioChannel : -1;
    if (video < 0 && audio < 0)
        return;
    // Same pairing as for input ports, so both triggers find the same recorder on the default
    // channels. With video 0 and attached audio 1, both look for the pair 0 and 1.
    if (recordVideo && !recordAudio)
        audio = status.GetVideoAttachedAudioChannelIndex(video);
    CStickyScope scope;
    CMediaRecorder* recorder = FindRecording(device, video, audio, scope);
    // The geofence has its own reason, so the end of its alarm queues nothing for a recording that
    // only another trigger started.
    if (alarm)
        StartTriggerRecording(device, video, audio, recorder, m_rtpGeofence);
    else
        StopTriggerRecording(recorder, m_rtpGeofence);
}

void CMediaRecordersCollection::HandleDeviceGeoFencingEvent(int device, bool needLocation)
{
    CStickyScope hubScope;
    IRecordedDeviceRecords* hub = GetMessagingProtocol<IRecordedDeviceRecords>(hubScope);
    SGeoFences fences;
    // If the hub has no fences for the device, nothing changes, and a running geofence recording
    // is not stopped.
    if (hub && hub->GetDeviceGeoFences(device, fences))
        LookForGeofencingAlarm(device, fences, needLocation);
}

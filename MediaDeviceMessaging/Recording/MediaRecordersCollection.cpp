/*
 * Keeps the set of media recorders and carries incoming media packets to them. A packet that
 * matches a recorder in the stream index is either filed at once on the input thread or copied
 * into the ring of its device's lane, to be filed later by that lane's writer thread or by a
 * storage scheduler task. Recorders live in a map and a matching index, both under m_meExclusion,
 * and are counted, so work outside the mutex runs on snapshots. File work is serialised per lane
 * by its work mutex, which is taken before m_meExclusion, never after it. Hub calls and the
 * releasing of recorders are done with m_meExclusion free. At shutdown the rings are filed first,
 * then recorders, signer, tasks, threads and rings go in that order.
 */
#include "Recording/MediaRecordersCollection.h"
#include "Recording/RecordingSigner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Recording/IHubSchedulers.h"
#include "Recording/IMediaRecorderManagement.h"
#include "Recording/IRecordedDeviceRecords.h"
#include "Recording/IRecordingStatusDistribution.h"
#include "Recording/IRecordingStorageState.h"
#include "Recording/MediaRecorder.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Runtime/Scheduler.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MediaPacket.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

typedef SCaptureDeviceCommand SCDC;

// Asked before a message is built, so that a missing logger or one with a higher threshold costs
// no formatting.
bool Takes(IXMLLogger* logger, IBaseLogger::Severity severity)
{
    return logger && logger->GetLowestLoggerServerity() <= severity;
}

// The ring record's descriptor, host byte order, fixed offsets.
void PutDescriptor(char* block, const SMediaPacket& packet)
{
    // Clears the bytes no field is copied to, such as 28 to 31, so that nothing from an earlier
    // record stays in the header. The last field ends at byte 44, so the header size must not be
    // smaller than that.
    std::memset(block, 0, CMediaRecordersCollection::RING_RECORD_HEADER_SIZE);
    int device = packet.m_iDeviceID;
    // The enum goes through an int so that exactly the four bytes at offset 4 are written,
    // whatever size the enum has.
    int type = static_cast<int>(packet.m_sctChannelType);
    int index = packet.m_iChannelIndex;
    std::memcpy(block + 0, &device, 4);
    std::memcpy(block + 4, &type, 4);
    std::memcpy(block + 8, &index, 4);
    std::memcpy(block + 12, &packet.m_uiPacketIndex, 4);
    std::memcpy(block + 16, &packet.m_uiFlags, 4);
    // memcpy is used because the block has no promised alignment: eight bytes at offset 20 are not
    // on an eight-byte boundary even when the block itself is.
    std::memcpy(block + 20, &packet.m_ullTimestamp, 8);
    // 28: the data pointer, meaningless inside the ring.
    std::memcpy(block + 32, &packet.m_iPayloadLength, 4);
    std::memcpy(block + 36, &packet.m_uiReserved1, 4);
    std::memcpy(block + 40, &packet.m_uiReserved2, 4);
}

// Reads back what PutDescriptor wrote; the offsets of the two must be changed together. The values
// are not checked here: FileLaneRecords tests the payload length before it uses it.
void GetDescriptor(const char* block, SMediaPacket& packet)
{
    int type = 0;
    std::memcpy(&packet.m_iDeviceID, block + 0, 4);
    std::memcpy(&type, block + 4, 4);
    packet.m_sctChannelType = static_cast<ESourceChannelType>(type);
    std::memcpy(&packet.m_iChannelIndex, block + 8, 4);
    std::memcpy(&packet.m_uiPacketIndex, block + 12, 4);
    std::memcpy(&packet.m_uiFlags, block + 16, 4);
    std::memcpy(&packet.m_ullTimestamp, block + 20, 8);
    std::memcpy(&packet.m_iPayloadLength, block + 32, 4);
    std::memcpy(&packet.m_uiReserved1, block + 36, 4);
    std::memcpy(&packet.m_uiReserved2, block + 40, 4);
    // The payload lies behind the header in the ring, and FileLaneRecords points the packet at it
    // once the length has proved plausible.
    packet.m_pPayload = nullptr;
}

} // namespace

// ---- writer lanes ----

struct CMediaRecordersCollection::SWriterLane
{
    CSafeStreamBuffer* m_pRing = nullptr;   // counted; changed under m_mtxWriter and the collection mutex
    // Serialises the input threads' copies into the ring, and its resizing and release; taken
    // before the collection mutex. The filing, the ring's one reader, never takes it.
    std::mutex m_mtxWriter;
    // Held while records are filed and while a recorder's files are closed, flushed or
    // reconfigured. It is recursive because FileLaneRecords holds it and then calls
    // FileMediaPacket, which takes the same lane's lock again. When m_meExclusion is needed too,
    // this one comes first.
    std::recursive_mutex m_mtxWork;
    bool m_bBufferFailureLogging = true;    // under m_mtxWriter
    // True while a filing task is queued on the storage scheduler, so that a burst of packets
    // queues one task and not one for each packet. Lanes with a writer thread don't use it.
    std::atomic<bool> m_bFilingScheduled{false};
    // The writer thread. With the ring emptied it naps a little and looks again by itself, so
    // that a steady stream costs one wake-up per nap instead of one per packet; a nap that
    // found nothing puts it to sleep until the next packet buffered wakes it.
    enum EState
    {
        AWAKE,
        NAPPING,
        SLEEPING
    };
    // Guards the three flags below. The writer thread holds it from its look at the ring until it
    // waits, which is what keeps a wake-up from being lost.
    std::mutex m_mtxWake;
    std::condition_variable m_cvWake;
    // The condition the thread waits on, so that a spurious wake-up doesn't end a wait and a
    // notification sent just before the wait still counts.
    bool m_bWake = false;                   // under m_mtxWake
    bool m_bStop = false;                   // under m_mtxWake
    // Set by SetWriterThreads before the thread starts and cleared by the thread as its last act.
    // StopWriterThreads waits for it to clear, so it must never stay set for a thread that didn't
    // start.
    bool m_bRunning = false;                // under m_mtxWake
    // Written by the thread and by WakeLane; atomic so that an input thread can see that no
    // wake-up is needed without taking m_mtxWake for each packet.
    std::atomic<int> m_iState{AWAKE};
};

namespace
{
// How long a writer thread with an empty ring waits before it looks again.
const std::chrono::milliseconds WRITER_NAP(5);
} // namespace

// ---- snapshot ----

SMediaRecordersVector::~SMediaRecordersVector()
{
    // Gives back the references taken in Add. A recorder removed from the map while the snapshot
    // was in use may be destroyed here, so a snapshot should not go out of scope with
    // m_meExclusion held.
    for (CMediaRecorder* recorder : m_vRecorders)
        recorder->Release();
}

// Must be called while the recorder is sure to be alive, in practice with m_meExclusion held, as
// ToVector and ToVectorByPacket do. From then on the snapshot's own reference keeps it.
void SMediaRecordersVector::Add(CMediaRecorder* recorder)
{
    recorder->AddRef();
    m_vRecorders.push_back(recorder);
}

void AddRecordingPropertiesToXMLMessage(CXMLLogMessage& message,
                                        const SMediaRecorderStatus::SRecordingProperties& properties)
{
    message.AddParameter(L"DeviceID", properties.m_iDeviceID);
    message.AddParameter(L"RecordingID", properties.m_iRecordingID);
    message.AddParameter(L"VideoChannel", properties.m_iVideoChannel);
    message.AddParameter(L"AudioChannel", properties.m_iAudioChannel);
}

// ---- construction ----

CMediaRecordersCollection::CMediaRecordersCollection()
    : m_iWriterThreads(0), m_iLastRecordingID(0), m_pofrRemover(new COldFilesRemover()), m_pxlLogger(nullptr),
      m_pstmNewStatus(nullptr), m_pstmDeviceEvent(nullptr), m_pstmDisconnection(nullptr),
      m_bRecordRemoteDevices(false), m_ullBytesSinceRetentionCheck(0), m_ullDroppedPackets(0), m_rtpMotion{this, REASON_MOTION},
      m_rtpInputPort{this, REASON_INPUT_ALARM}, m_rtpGeofence{this, REASON_GEOFENCE}, m_rtpAll{this, REASON_ALL}
{
    // One lane exists from the start, even without writer threads: LaneOf divides by the number of
    // lanes, and the scheduled filing uses lane 0 without asking.
    m_vLanes.emplace_back(new SWriterLane());
    // The remover gets a pointer to this collection's configuration, not its own settings, so the
    // configuration has to outlive it; the destructor deletes the remover before the members go.
    m_pofrRemover->SetConfiguration(&m_mrcConfiguration);
    m_pofrRemover->SetHost(this);
    m_pSigner = new AutoDeleteThreadObjectImpl<CRecordingSigner>();
    m_pSigner->AddRef();
    m_pstmNewStatus = new CScheduledTaskMethod<CMediaRecordersCollection>(
        this, &CMediaRecordersCollection::TimeToHandleNewDeviceStatus, &CMediaRecordersCollection::ReleaseTaskReference);
    m_pstmDeviceEvent = new CScheduledTaskMethod<CMediaRecordersCollection>(
        this, &CMediaRecordersCollection::TimeToHandleDeviceEvent, &CMediaRecordersCollection::DeviceEventTaskAbort);
    m_pstmDisconnection = new CScheduledTaskMethod<CMediaRecordersCollection>(
        this, &CMediaRecordersCollection::TimeToHandleDeviceDisconnection,
        &CMediaRecordersCollection::ReleaseTaskReference);
}

// ReleaseAllResources runs first because it still needs what is deleted below: it stops the
// signer, takes the logger from the remover and removes the scheduled tasks by their pointers.
CMediaRecordersCollection::~CMediaRecordersCollection()
{
    ReleaseAllResources();
    delete m_pofrRemover;
    m_pSigner->Release();
    delete m_pstmNewStatus;
    delete m_pstmDeviceEvent;
    delete m_pstmDisconnection;
}

void CMediaRecordersCollection::SetXMLLogger(IXMLLogger* logger)
{
    ReplaceCountedReference(m_meLogger, m_pxlLogger, logger);
    m_pofrRemover->SetLogger(logger);
}

// The logger is put into the caller's scope before the mutex is let go, so that SetXMLLogger on
// another thread can't take it away in between. The returned pointer may be null and is to be used
// only while the scope lives.
IXMLLogger* CMediaRecordersCollection::GetLogger(CStickyScope& scope)
{
    CMutexProtection lock(m_meLogger, WAIT_FOREVER);
    scope.Assign(m_pxlLogger);
    return m_pxlLogger;
}

// The remover and HandleWriteFailure measure the same volume, so both get the same probe. With an
// empty one, HandleWriteFailure asks the file system itself.
void CMediaRecordersCollection::SetDiskSpaceProbe(const COldFilesRemover::DiskSpaceProbe& probe)
{
    m_fnDiskSpace = probe;
    m_pofrRemover->SetDiskSpaceProbe(probe);
}

// The roots are set through a static method, so they hold for all recorders at once and not for
// one collection's. An unset recordings root is left out, and the downloads root is added only
// when it is a directory of its own, so the list can be empty.
void CMediaRecordersCollection::ApplyMediaFilesRoots()
{
    std::vector<std::wstring> roots;
    const std::wstring& recordings = m_mrcConfiguration.GetRootDir(EFTC_RECORDING);
    if (!recordings.empty())
        roots.push_back(recordings);
    if (m_mrcConfiguration.HasSeparateDownloadsDirectory())
        roots.push_back(m_mrcConfiguration.GetRootDir(EFTC_DOWNLOADS));
    CMediaRecorder::SetMediaFilesRoots(roots);
}

bool CMediaRecordersCollection::AcceptRemoteCaptureDevices()
{
    return m_bRecordRemoteDevices;
}

// ---- the map ----

CMediaRecorder* CMediaRecordersCollection::CreateRecorder(int device, int video, int audio, bool local, bool online,
                                                          CStickyScope& scope)
{
    // Everything is set on the recorder before it enters the map, because from that moment other
    // threads can find it and the index files it under its stream. It starts without a recording
    // reason; the caller adds one afterwards.
    CMediaRecorder* recorder = new AutoDeleteThreadObjectImpl<CMediaRecorder>();
    recorder->AddRef();   // the map's
    recorder->SetDeviceID(device);
    recorder->SetVideoChannel(video);
    recorder->SetAudioChannel(audio);
    recorder->SetLocalDevice(local);
    recorder->SetOnline(online);
    recorder->SetConfiguration(&m_mrcConfiguration);
    recorder->SetSigner(m_pSigner);
    recorder->SetStorageStateListener(this);
    {
        CStickyScope hubScope;
        recorder->SetProtocolManagement(GetMessagingProtocol<IMediaRecorderManagement>(hubScope));
    }
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // The number is taken under the mutex, so that two threads can't get the same one. Counting
    // starts from 0 and is raised first, so the first recorder is 1.
    int identifier = ++m_iLastRecordingID;
    recorder->SetIdentifier(identifier);
    InsertRecorderLocked(recorder);
    // The scope is filled while the mutex is still held: once it is free, another thread could
    // remove the recorder and release the map's reference.
    scope.Assign(recorder);
    return recorder;
}

// Gives a recorder tied to a device but to no channel yet: both channels are -1, and it is marked
// neither local nor online.
CMediaRecorder* CMediaRecordersCollection::CreateNewRecorder(int device, CStickyScope& scope)
{
    return CreateRecorder(device, -1, -1, false, false, scope);
}

// All three values must be equal, and -1 counts as a value: a search for video -1, audio 2 finds
// an audio-only recorder and passes over one that records audio 2 together with video 0.
CMediaRecorder* CMediaRecordersCollection::FindRecording(int device, int video, int audio, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_mRecorders)
    {
        CMediaRecorder* recorder = entry.second;
        if (recorder->GetDeviceID() == device && recorder->GetVideoChannel() == video &&
            recorder->GetAudioChannel() == audio)
        {
            scope.Assign(recorder);
            return recorder;
        }
    }
    return nullptr;
}

// The audio channel is not compared, so this also tells whether any recorder still needs a video
// channel. StopRecording asks exactly that before it stops the stream.
CMediaRecorder* CMediaRecordersCollection::FindVideoRecording(int device, int video, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_mRecorders)
    {
        CMediaRecorder* recorder = entry.second;
        if (recorder->GetDeviceID() == device && recorder->GetVideoChannel() == video)
        {
            scope.Assign(recorder);
            return recorder;
        }
    }
    return nullptr;
}

CMediaRecorder* CMediaRecordersCollection::FindAudioRecording(int device, int audio, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_mRecorders)
    {
        CMediaRecorder* recorder = entry.second;
        if (recorder->GetDeviceID() == device && recorder->GetAudioChannel() == audio)
        {
            scope.Assign(recorder);
            return recorder;
        }
    }
    return nullptr;
}

// Callers work through the copy with the mutex free. A recorder in it may meanwhile have left the
// map; it then still exists, but is no longer part of the collection.
void CMediaRecordersCollection::ToVector(SMediaRecordersVector& snapshot)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_mRecorders)
        snapshot.Add(entry.second);
}

// Uses the index instead of walking the map, as this runs for each packet filed. The snapshot
// stays empty when no recorder wants the packet.
void CMediaRecordersCollection::ToVectorByPacket(const SMediaPacket& packet, SMediaRecordersVector& snapshot)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (const CMediaRecordersIndex::Recorders* recorders = m_mriByStream.Find(packet))
        for (CMediaRecorder* recorder : *recorders)
            snapshot.Add(recorder);
}

// Needs m_meExclusion held by the caller. Map and index must always hold the same recorders: one
// missing from the index would get no packets, and one left in it alone would be a dangling
// pointer after its release. The map's reference has to be taken beforehand.
void CMediaRecordersCollection::InsertRecorderLocked(CMediaRecorder* recorder)
{
    m_mRecorders[recorder->GetIdentifier()] = recorder;
    m_mriByStream.Add(recorder);
}

// Needs m_meExclusion held by the caller. The map's reference is not released here but passes to
// the caller. The index entry goes first because erasing makes the iterator unusable.
void CMediaRecordersCollection::EraseRecorderLocked(RecordersMap::iterator at)
{
    m_mriByStream.Remove(at->second);
    m_mRecorders.erase(at);
}

// ---- starting and stopping ----

void CMediaRecordersCollection::SendStreamingCommand(int device, int type, ESourceChannelType media, int index)
{
    SCaptureDeviceCommand command;
    command.m_ectType = static_cast<SCDC::ECommandType>(type);
    command.m_iDeviceID = device;
    command.m_sctMediaType = media;
    command.m_iIndex = index;
    SendCommandToDevice(command, true);
}

// Returns the recorder's identifier, or -1 when no requested channel is usable. The request is
// first cut down to the enabled channels, then matched to an existing recorder or given a new one.
// For a device the hub doesn't know, the channels are taken as requested.
int CMediaRecordersCollection::SetupRecorder(const SCaptureDeviceCommand& command, unsigned reasons)
{
    int device = command.m_iDeviceID;
    int video = command.m_iVideoChannel;
    int audio = command.m_iAudioChannel;
    CStickyScope hubScope;
    IRecordedDeviceRecords* hub = GetMessagingProtocol<IRecordedDeviceRecords>(hubScope);
    IMediaRecorderManagement* recorderHub = GetMessagingProtocol<IMediaRecorderManagement>(hubScope);
    CCaptureDeviceStatus status;
    if (hub && hub->GetDeviceStatus(device, status))
    {
        if (video >= 0)
        {
            // A disabled video channel leaves an audio-only recording if audio was asked for:
            // video 2, audio 1 becomes video -1, audio 1. With no audio asked for, nothing remains
            // and the call fails. An enabled one without requested audio gets the audio channel
            // attached to it.
            if (!status.IsVideoChannelEnabled(video))
            {
                video = -1;
                if (audio < 0)
                    return -1;
            }
            else if (audio < 0)
                audio = status.GetVideoAttachedAudioChannelIndex(video);
        }
        // Also checks an attached channel picked just above. If it is disabled, the recording goes
        // on with video alone; only a request that has no video either fails.
        if (audio >= 0 && !status.IsAudioChannelEnabled(audio))
        {
            audio = -1;
            if (video < 0)
                return -1;
        }
    }
    bool local = hub && hub->IsLocalDevice(device);

    // Find or create, then add the reasons, in one hold of the mutex: a recorder that lost
    // its last reason in between is never given new ones, and a pair is never made twice.
    CMediaRecorder* recorder = nullptr;
    // Stays null when an existing recorder is reused. Both pointers are used only inside the hold
    // below; afterwards this one just tells whether streams have to be started.
    CMediaRecorder* created = nullptr;
    bool changed = false;
    bool newManual = false;
    int identifier = -1;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (const auto& entry : m_mRecorders)
        {
            CMediaRecorder* candidate = entry.second;
            if (candidate->GetDeviceID() == device && candidate->GetVideoChannel() == video &&
                candidate->GetAudioChannel() == audio)
            {
                recorder = candidate;
                break;
            }
        }
        if (!recorder)
        {
            created = new AutoDeleteThreadObjectImpl<CMediaRecorder>();
            created->AddRef();   // the map's
            created->SetDeviceID(device);
            created->SetVideoChannel(video);
            created->SetAudioChannel(audio);
            created->SetLocalDevice(local);
            created->SetOnline(true);
            created->SetConfiguration(&m_mrcConfiguration);
            created->SetSigner(m_pSigner);
            created->SetStorageStateListener(this);
            created->SetProtocolManagement(recorderHub);
            created->SetIdentifier(++m_iLastRecordingID);
            InsertRecorderLocked(created);
            recorder = created;
        }
        // Has to be worked out before the reasons are set, since afterwards the manual bit is
        // there in either case. It is true only for a recorder that turns manual now, for example
        // one that ran for motion alone.
        newManual = (reasons & REASON_MANUAL) != 0 && (recorder->GetRecordingReasons() & REASON_MANUAL) == 0;
        changed = recorder->SetRecordingReasons(reasons);
        // Copied while the mutex is held: once it is free another thread may stop and release the
        // recorder, and no reference is kept here.
        identifier = recorder->GetIdentifier();
    }
    // Only a new recorder asks the device for its streams; a reused one already had its channels.
    // The commands go out after the mutex is released.
    if (created)
    {
        if (video >= 0)
            SendStreamingCommand(device, SCDC::CT_START_STREAMING, SCT_VIDEO_STREAM, video);
        if (audio >= 0)
            SendStreamingCommand(device, SCDC::CT_START_STREAMING, SCT_AUDIO_STREAM, audio);
    }
    if (changed)
        UpdateRecordingStatusChange(newManual);
    return identifier;
}

// Takes reasons away and removes the recorder once none is left. A recorder that is returned is
// out of map and index, and the caller must release the map's reference. Null means an unknown
// identifier or a recorder kept by other reasons. With REASON_MOTION taken from one that is also
// manual, it stays and null comes back.
CMediaRecorder* CMediaRecordersCollection::DetachRecorder(int recordingId, bool announce, unsigned reasons)
{
    CMediaRecorder* kept = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mRecorders.find(recordingId);
        if (found == m_mRecorders.end())
            return nullptr;
        CMediaRecorder* recorder = found->second;
        recorder->UnsetRecordingReasons(reasons);
        if (recorder->GetRecordingReasons() == 0)
        {
            EraseRecorderLocked(found);
            return recorder;
        }
        // Without an announcement the caller is expected to send one itself, as
        // HandleConfigurationChange does once for all its changes.
        if (!announce)
            return nullptr;
        kept = recorder;
        kept->AddRef();
    }
    UpdateRecordingStatusChange((reasons & REASON_MANUAL) != 0);
    kept->Release();
    return nullptr;
}

// True only when the recorder is gone, not when it merely lost one of its reasons.
bool CMediaRecordersCollection::StopRecording(int recordingId, bool announce, unsigned reasons)
{
    CMediaRecorder* recorder = DetachRecorder(recordingId, announce, reasons);
    if (!recorder)
        return false;
    if (announce)
        UpdateRecordingStatusChange((reasons & REASON_MANUAL) != 0);
    int device = recorder->GetDeviceID();
    int video = recorder->GetVideoChannel();
    int audio = recorder->GetAudioChannel();
    // The recorder has already left the map, so a match here is another recorder on the same
    // channel, and the stream has to go on for it. With recordings of video 0 with audio 1 and of
    // video 0 alone, stopping the first ends the audio stream but not the video stream.
    if (video >= 0)
    {
        CStickyScope scope;
        if (!FindVideoRecording(device, video, scope))
            SendStreamingCommand(device, SCDC::CT_STOP_STREAMING, SCT_VIDEO_STREAM, video);
    }
    if (audio >= 0)
    {
        CStickyScope scope;
        if (!FindAudioRecording(device, audio, scope))
            SendStreamingCommand(device, SCDC::CT_STOP_STREAMING, SCT_AUDIO_STREAM, audio);
    }
    // Gives up the map's reference taken over from DetachRecorder. The recorder may live on a
    // little while a snapshot on another thread still holds it.
    recorder->Release();
    return true;
}

// ---- status ----

void CMediaRecordersCollection::GetStatus(SMediaRecorderStatus& status)
{
    status.m_vRecordings.clear();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_mRecorders)
    {
        SMediaRecorderStatus::SRecordingProperties properties;
        properties.m_iRecordingID = entry.first;
        properties.m_iDeviceID = entry.second->GetDeviceID();
        properties.m_iVideoChannel = entry.second->GetVideoChannel();
        properties.m_iAudioChannel = entry.second->GetAudioChannel();
        properties.m_bManual = (entry.second->GetRecordingReasons() & REASON_MANUAL) != 0;
        status.m_vRecordings.push_back(properties);
    }
}

// To be called with m_meExclusion free, as all callers here do, since it goes into the hub.
// Without a hub nothing is announced.
void CMediaRecordersCollection::UpdateRecordingStatusChange(bool manual)
{
    CStickyScope scope;
    if (IRecordingStatusDistribution* hub = GetMessagingProtocol<IRecordingStatusDistribution>(scope))
    {
        hub->DistributeLocalRecordingStatusToMonitors();
        hub->DistributeLocalDeviceRecordingStatusToMonitors(manual);
    }
}

// Resumes the manual recordings of a saved list and returns how many recorders were created.
// Recorders that already exist only gain the manual reason and are not counted.
int CMediaRecordersCollection::StartRecordersFromSavedStatus(const SMediaRecorderStatus& status)
{
    CStickyScope hubScope;
    IRecordedDeviceRecords* hub = GetMessagingProtocol<IRecordedDeviceRecords>(hubScope);
    CStickyScope loggerScope;
    IXMLLogger* logger = GetLogger(loggerScope);
    auto warn = [&](const wchar_t* text, const SMediaRecorderStatus::SRecordingProperties& entry) {
        if (!Takes(logger, IBaseLogger::SEV_WARNING))
            return;
        CXMLLogMessage message(text);
        AddRecordingPropertiesToXMLMessage(message, entry);
        message.Send(logger, IBaseLogger::SEV_WARNING);
    };
    // Gives an existing recorder the manual reason; false when it has left the map.
    auto makeManual = [&](CMediaRecorder* recorder) {
        // The recorder was found in an earlier hold of the mutex and may have left the map since.
        // Comparing the pointer as well as the identifier makes sure the reason goes to that very
        // recorder; on false the caller creates a new one.
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mRecorders.find(recorder->GetIdentifier());
        if (found == m_mRecorders.end() || found->second != recorder)
            return false;
        recorder->SetRecordingReasons(REASON_MANUAL);
        return true;
    };
    int started = 0;
    auto create = [&](const SMediaRecorderStatus::SRecordingProperties& entry, int video, int audio) {
        int device = entry.m_iDeviceID;
        bool local = hub && hub->IsLocalDevice(device);
        bool online = hub && hub->HasDevice(device);
        CStickyScope scope;
        CMediaRecorder* recorder = CreateRecorder(device, video, audio, local, online, scope);
        {
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            recorder->SetRecordingReasons(REASON_MANUAL);
        }
        ++started;
        // A device that is not there gets its recorder all the same, but no streaming command. The
        // recorder is created as offline, and the start is reported as not happening.
        if (online)
        {
            if (video >= 0)
                SendStreamingCommand(device, SCDC::CT_START_STREAMING, SCT_VIDEO_STREAM, video);
            if (audio >= 0)
                SendStreamingCommand(device, SCDC::CT_START_STREAMING, SCT_AUDIO_STREAM, audio);
        }
        else
            warn(L"Recording will not start as the device is not reachable", entry);
    };
    for (const SMediaRecorderStatus::SRecordingProperties& entry : status.m_vRecordings)
    {
        // Recordings started for motion or alarms are not resumed: their cause belonged to the
        // time when the list was saved.
        if (!entry.m_bManual)
        {
            warn(L"Recording is not manual", entry);
            continue;
        }
        int device = entry.m_iDeviceID;
        if (!(hub && hub->IsLocalDevice(device)) && !m_bRecordRemoteDevices)
        {
            warn(L"Recording is not from a local device and not recording from remote devices", entry);
            continue;
        }
        // A recorder created here covers both channels, so the entry is done. If one with this
        // video channel was found, the entry goes on to its audio channel, which is then looked up
        // as an audio-only recording.
        if (entry.m_iVideoChannel >= 0)
        {
            CStickyScope scope;
            CMediaRecorder* recorder = FindVideoRecording(device, entry.m_iVideoChannel, scope);
            if (!recorder || !makeManual(recorder))
            {
                // Negative audio numbers are brought to -1, because FindRecording and
                // SetupRecorder compare channels exactly.
                create(entry, entry.m_iVideoChannel, entry.m_iAudioChannel >= 0 ? entry.m_iAudioChannel : -1);
                continue;
            }
        }
        if (entry.m_iAudioChannel >= 0)
        {
            CStickyScope scope;
            CMediaRecorder* recorder = FindRecording(device, -1, entry.m_iAudioChannel, scope);
            if (!recorder || !makeManual(recorder))
                create(entry, -1, entry.m_iAudioChannel);
        }
        else if (entry.m_iVideoChannel < 0)
            warn(L"Recording has no video and no audio channel", entry);
    }
    if (Takes(logger, IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage message(L"Recordings Resumed");
        message.AddParameter(L"Started", started);
        message.Send(logger, IBaseLogger::SEV_WARNING);
    }
    return started;
}

// ---- configuration and the ring ----

void CMediaRecordersCollection::HandleConfigurationChange()
{
    ApplyMediaFilesRoots();
    SMediaRecordersVector snapshot;
    ToVector(snapshot);
    bool touched = false;
    for (CMediaRecorder* recorder : snapshot.m_vRecorders)
    {
        {
            // Keeps the recorder's settings from changing in the middle of a packet. The lock is
            // let go again before StopRecording, which calls into the hub.
            std::lock_guard<std::recursive_mutex> work(WorkLock(recorder->GetDeviceID()));
            recorder->HandleConfigurationChange();
        }
        unsigned reasons;
        {
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            reasons = recorder->GetRecordingReasons();
        }
        int identifier = recorder->GetIdentifier();
        // Motion recording was switched off. If motion was the only reason the recorder is gone
        // and the loop moves on; otherwise its reasons are read again, as the alarm check must not
        // work with the old ones.
        if ((reasons & REASON_MOTION) != 0 && !m_mrcConfiguration.m_bRecordIfMotionDetected)
        {
            touched = true;
            if (StopRecording(identifier, false, REASON_MOTION))
                continue;
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            reasons = recorder->GetRecordingReasons();
        }
        if ((reasons & (REASON_INPUT_ALARM | REASON_GEOFENCE)) != 0)
        {
            int video = recorder->GetVideoChannel();
            int audio = recorder->GetAudioChannel();
            // A recording with video is judged by the video setting alone, whether it has audio or
            // not. With audio on alarm off and video on alarm on, video 0 with audio 1 stays,
            // while audio 1 alone loses its alarm reasons.
            bool audioOnly = audio >= 0 && video < 0;
            if ((!m_mrcConfiguration.m_bRecordAudioOnAlarm && audioOnly) ||
                (!m_mrcConfiguration.m_bRecordVideoOnAlarm && video >= 0))
            {
                touched = true;
                StopRecording(identifier, false, REASON_INPUT_ALARM | REASON_GEOFENCE);
            }
        }
    }
    // Runs after the stops, so that files of recordings just ended no longer count as being
    // written.
    RemoveOldFilesIfNeeded();
    SetRecordingBuffer();
    if (touched)
        UpdateRecordingStatusChange(false);
}

bool CMediaRecordersCollection::SetRecordingBuffer()
{
    ApplyMediaFilesRoots();
    return SetRecordingBuffer(m_mrcConfiguration.m_iBufferSize);
}

// Splits the size over the lanes and creates, resizes or releases their rings; 0 means no rings,
// so packets are filed directly. False means a negative size or at least one lane that couldn't
// follow. The other lanes are changed all the same.
bool CMediaRecordersCollection::SetRecordingBuffer(int size)
{
    if (size < 0)
        return false;
    // 8000000 bytes over four lanes give 2000000 each. A tiny positive size is raised to 1, since
    // 3 / 4 would give 0, and 0 is the sign to take the rings away.
    int share = size > 0 ? std::max(1, size / static_cast<int>(m_vLanes.size())) : 0;
    bool result = true;
    for (const std::unique_ptr<SWriterLane>& lane : m_vLanes)
    {
        CSafeStreamBuffer* released = nullptr;
        {
            // No input thread is inside the ring while it is resized or let go.
            std::lock_guard<std::mutex> writer(lane->m_mtxWriter);
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            CSafeStreamBuffer*& ring = lane->m_pRing;
            if (share == 0)
            {
                if (ring)
                {
                    // A ring that still holds records is kept, because letting it go would lose
                    // them. The caller gets false and can try again once the ring has been filed.
                    if (ring->GetReadQueueLength() > 0)
                        result = false;
                    else
                    {
                        released = ring;
                        ring = nullptr;
                    }
                }
            }
            else
            {
                bool created = false;
                if (!ring)
                {
                    ring = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
                    ring->AddRef();
                    created = true;
                }
                // A ring made just now that can't get its memory is taken out again, so that the
                // lane files directly and doesn't refuse each packet. A ring that existed before
                // stays in place.
                if (!ring->SetBufferSize(share))
                {
                    result = false;
                    if (created)
                    {
                        released = ring;
                        ring = nullptr;
                    }
                }
            }
        }
        // Released with both locks free, so that neither input threads nor lookups wait while its
        // memory is given back.
        if (released)
            released->Release();
    }
    return result;
}

int CMediaRecordersCollection::DefaultWriterThreads()
{
    // The standard allows 0 here when the number is unknown, which gives one thread. Otherwise it
    // is half the processors, at most four: 1 gives 1, 6 gives 3 and 16 gives 4.
    unsigned processors = std::thread::hardware_concurrency();
    return static_cast<int>(std::min(4u, std::max(1u, processors / 2)));
}

// Rebuilds the lanes with one thread each, or a single lane without a thread for 0. LaneOf reads
// the lane list without a lock, so this belongs in the setup phase, before packets arrive and
// before SetRecordingBuffer. It is refused while a ring exists, because records in it would be
// lost with their lane.
bool CMediaRecordersCollection::SetWriterThreads(int count)
{
    if (count < 0 || count == m_iWriterThreads)
        return count == m_iWriterThreads;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (const std::unique_ptr<SWriterLane>& lane : m_vLanes)
            if (lane->m_pRing)
                return false;
    }
    // Threads have to be gone before their lanes are destroyed, as each works on its lane by
    // pointer. The stop flag is never cleared, so a new start needs new lanes.
    StopWriterThreads();
    m_vLanes.clear();
    m_iWriterThreads = count;
    for (int i = 0; i < std::max(1, count); ++i)
        m_vLanes.emplace_back(new SWriterLane());
    for (int i = 0; i < count; ++i)
    {
        SWriterLane* lane = m_vLanes[static_cast<size_t>(i)].get();
        {
            std::lock_guard<std::mutex> lock(lane->m_mtxWake);
            // Set before the thread starts, not by the thread: otherwise a stop arriving early
            // would see no running thread and let the lane be destroyed beneath it.
            lane->m_bRunning = true;
        }
        unsigned long id = 0;
        if (!StartThread("Recording Writer", lane, &id))
        {
            {
                std::lock_guard<std::mutex> lock(lane->m_mtxWake);
                // No thread will clear the flag now, and StopWriterThreads would wait on it for
                // ever. Lanes further on never had it set and are passed at once. What follows
                // restores the single lane without a thread.
                lane->m_bRunning = false;
            }
            StopWriterThreads();
            m_vLanes.clear();
            m_vLanes.emplace_back(new SWriterLane());
            m_iWriterThreads = 0;
            return false;
        }
    }
    return true;
}

// Returns once no writer thread is running; the wait releases m_mtxWake, so the thread can come in
// and finish. A thread finishes the run it is in and leaves later records in the ring, so whoever
// wants them calls FileBufferedMediaPacketsNow first. It must not be called with a lane's work
// mutex held, as the thread may need it to finish.
void CMediaRecordersCollection::StopWriterThreads()
{
    for (const std::unique_ptr<SWriterLane>& lane : m_vLanes)
    {
        std::unique_lock<std::mutex> lock(lane->m_mtxWake);
        lane->m_bStop = true;
        lane->m_cvWake.notify_all();
        lane->m_cvWake.wait(lock, [&]() { return !lane->m_bRunning; });
    }
}

// A device maps to the same lane as long as the number of lanes is unchanged. This keeps its
// packets in order and lets one work mutex cover all of its recorders.
CMediaRecordersCollection::SWriterLane& CMediaRecordersCollection::LaneOf(int device)
{
    size_t count = m_vLanes.size();
    if (count == 1)
        return *m_vLanes[0];
    // Consecutive identifiers spread over every lane.
    unsigned mixed = (static_cast<unsigned>(device) * 2654435761u) >> 16;
    // With four lanes, devices 1, 2, 3 and 4 go to lanes 3, 2, 2 and 1. The multiplication is
    // unsigned and wraps, so negative identifiers also give a valid lane.
    return *m_vLanes[mixed % count];
}

std::recursive_mutex& CMediaRecordersCollection::WorkLock(int device)
{
    return LaneOf(device).m_mtxWork;
}

// The scope is filled under the mutex, so a ring that SetRecordingBuffer takes out at the same
// moment can still be used by the caller until the scope ends. Null when the lane has no ring.
CSafeStreamBuffer* CMediaRecordersCollection::GetLaneRing(SWriterLane& lane, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    scope.Assign(lane.m_pRing);
    return lane.m_pRing;
}

// Gives the ring of the first lane only. With several writer threads GetBufferedBytes has the sum
// over all lanes.
CSafeStreamBuffer* CMediaRecordersCollection::GetRecordingBuffer(CStickyScope& scope)
{
    return GetLaneRing(*m_vLanes[0], scope);
}

int CMediaRecordersCollection::GetBufferedBytes()
{
    int total = 0;
    for (const std::unique_ptr<SWriterLane>& lane : m_vLanes)
    {
        CStickyScope scope;
        if (CSafeStreamBuffer* ring = GetLaneRing(*lane, scope))
            total += ring->GetReadQueueLength();
    }
    return total;
}

// One lane's writer loop: file a run, go on at once if anything was filed, nap once when nothing
// was, and sleep when the look after the nap finds nothing either. A stop request is seen after
// each run.
int CMediaRecordersCollection::ThreadMain(void* argument)
{
    SWriterLane& lane = *static_cast<SWriterLane*>(argument);
    bool napped = false;
    for (;;)
    {
        int left = 0;
        int filed = FileLaneRecords(lane, MAX_RECORDS_PER_LANE_RUN, left);
        std::unique_lock<std::mutex> lock(lane.m_mtxWake);
        if (lane.m_bStop)
            break;
        if (filed > 0)
        {
            napped = false;
            continue;
        }
        // The first empty look after some work leads to a nap. No producer wakes it, because
        // WakeLane reacts to SLEEPING only; a stop request still ends it early.
        if (!napped)
        {
            napped = true;
            lane.m_iState = SWriterLane::NAPPING;
            lane.m_cvWake.wait_for(lock, WRITER_NAP, [&]() { return lane.m_bWake || lane.m_bStop; });
            lane.m_bWake = false;
            lane.m_iState = SWriterLane::AWAKE;
            continue;
        }
        // Asleep from here: a packet buffered after this wakes the thread. Bytes that a run
        // could not file (a broken record) wait for the next packet.
        lane.m_iState = SWriterLane::SLEEPING;
        // The ring is looked at after the state has become SLEEPING. A packet committed before the
        // look shows as more bytes than the last run left, and one committed later finds the state
        // and wakes the thread. In the opposite order a packet could fall in between and lie
        // there. If 20 unreadable bytes were left, 20 means sleep and anything above 20 means
        // another run.
        CStickyScope scope;
        CSafeStreamBuffer* ring = GetLaneRing(lane, scope);
        if (!ring || ring->GetReadQueueLength() <= left)
            lane.m_cvWake.wait(lock, [&]() { return lane.m_bWake || lane.m_bStop; });
        lane.m_bWake = false;
        lane.m_iState = SWriterLane::AWAKE;
        napped = false;
    }
    // The notification is sent with the mutex held, so that StopWriterThreads can't see the flag,
    // return and have the lane destroyed while the notification is still under way.
    std::lock_guard<std::mutex> lock(lane.m_mtxWake);
    lane.m_bRunning = false;
    lane.m_cvWake.notify_all();
    return 0;
}

void CMediaRecordersCollection::WakeLane(SWriterLane& lane)
{
    // Only a sleeping thread is woken; a napping one looks again by itself.
    int sleeping = SWriterLane::SLEEPING;
    // The plain load turns away the usual case cheaply. The exchange lets one of several producers
    // through, so a sleeping thread is woken once and not by each of them.
    if (lane.m_iState.load() != sleeping ||
        !lane.m_iState.compare_exchange_strong(sleeping, SWriterLane::AWAKE))
        return;
    // Waits until the thread is really in its wait or past it, since it holds this mutex between
    // its last look at the ring and the wait. The flag then can't be set unnoticed.
    std::lock_guard<std::mutex> lock(lane.m_mtxWake);
    lane.m_bWake = true;
    lane.m_cvWake.notify_one();
}

// ---- packet intake ----

void CMediaRecordersCollection::HandleMediaPacket(const SMediaPacket& packet)
{
    // Every device's packets come here: one look at the index sends away the ones no recorder
    // wants, with or without a ring.
    bool ring = false;
    // The ring answer is a hint from a moment ago: BufferMediaPacket looks again under its own
    // lock and files directly if the ring has gone.
    if (!ShouldPacketBeRecorded(packet, ring))
        return;
    if (!ring)
        FileMediaPacket(packet);
    else
        BufferMediaPacket(packet);
}

// Answers both questions in one hold of the mutex, and takes no snapshot, as this runs for each
// packet of each device.
bool CMediaRecordersCollection::ShouldPacketBeRecorded(const SMediaPacket& packet, bool& ring)
{
    SWriterLane& lane = LaneOf(packet.m_iDeviceID);
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    ring = lane.m_pRing != nullptr;
    return m_mriByStream.Find(packet) != nullptr;
}

// One lost packet counts for each recorder on its stream, so the recorders' counts can add up to
// more than the collection's total, which rises by one.
void CMediaRecordersCollection::CountDroppedPacket(const SMediaPacket& packet)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (const CMediaRecordersIndex::Recorders* recorders = m_mriByStream.Find(packet))
        for (CMediaRecorder* recorder : *recorders)
            recorder->CountDroppedPacket();
}

void CMediaRecordersCollection::BufferMediaPacket(const SMediaPacket& packet)
{
    SWriterLane& lane = LaneOf(packet.m_iDeviceID);
    // With writer threads the scheduler isn't needed, and the hub is not asked for it.
    bool threaded = m_iWriterThreads > 0;
    IScheduler* scheduler = nullptr;
    CStickyScope hubScope;
    if (!threaded)
    {
        IHubSchedulers* hub = GetMessagingProtocol<IHubSchedulers>(hubScope);
        scheduler = hub ? hub->GetLocalStorageScheduler() : nullptr;
    }
    bool direct = false;
    bool wake = false;
    {
        // The copy is made under the producers' lock only: the filing thread never waits for it.
        std::lock_guard<std::mutex> writer(lane.m_mtxWriter);
        // The pointer changes under this lock and the collection mutex both.
        CSafeStreamBuffer* ring = lane.m_pRing;
        // Lengths below 1 must not get into the ring: FileLaneRecords takes such a header for a
        // broken record and resets the whole ring. Nothing is buffered either when there is
        // neither a thread nor a scheduler to empty the ring.
        int length = packet.m_iPayloadLength;
        if (!ring)
            direct = true;   // the ring went since the packet was looked at
        else if (length > 0 && (threaded || scheduler) && packet.m_pPayload)
        {
            int size = length + RING_RECORD_HEADER_SIZE;
            char* block = ring->AllocateBlock(size);
            if (!block)
            {
                // Dropped: counted for every recorder that wanted it.
                unsigned long long dropped = m_ullDroppedPackets.fetch_add(1) + 1;
                CountDroppedPacket(packet);
                // Warns once per spell of full ring and not for each packet lost. The flag drops
                // only when a message was really sent, and the next block that fits raises it
                // again.
                if (lane.m_bBufferFailureLogging)
                {
                    CStickyScope loggerScope;
                    IXMLLogger* logger = GetLogger(loggerScope);
                    if (Takes(logger, IBaseLogger::SEV_WARNING))
                    {
                        CXMLLogMessage message(L"Cannot buffer media packet for recording");
                        message.AddParameter(L"Allocation size", size);
                        message.AddParameter(L"Available size", ring->GetLargestAvailableBlockSizeToWrite());
                        message.AddParameter(L"Dropped packets", dropped);
                        message.Send(logger, IBaseLogger::SEV_WARNING);
                        lane.m_bBufferFailureLogging = false;
                    }
                }
                return;
            }
            lane.m_bBufferFailureLogging = true;
            // Header and payload are written before the commit, which is what hands the record to
            // the reader; a record must never be committed half filled.
            PutDescriptor(block, packet);
            std::memcpy(block + RING_RECORD_HEADER_SIZE, packet.m_pPayload, static_cast<size_t>(length));
            if (!ring->CommitWrittenBlock(block, size))
            {
                CStickyScope loggerScope;
                IXMLLogger* logger = GetLogger(loggerScope);
                if (Takes(logger, IBaseLogger::SEV_ERROR))
                {
                    CXMLLogMessage message(L"Recording block buffer commit failure");
                    message.AddParameter(L"Allocation Size", size);
                    message.Send(logger, IBaseLogger::SEV_ERROR);
                }
                return;
            }
            if (threaded)
                wake = true;
            else if (!lane.m_bFilingScheduled.exchange(true))
            {
                // If the task can't be queued the flag is cleared again, so that the next packet
                // tries anew. Left set, it would keep all later packets from scheduling a run.
                if (!scheduler->Schedule(0, "file media packet", nullptr, &CMediaRecordersCollection::TimeToFileMediaPackets,
                                         nullptr, this, 0))
                    lane.m_bFilingScheduled = false;
            }
        }
    }
    // Waking and direct filing wait until m_mtxWriter is free. Filing can take long and needs the
    // work mutex, and other input threads shouldn't stand behind it.
    if (wake)
        WakeLane(lane);
    if (direct)
        FileMediaPacket(packet);
}

// Runs on the storage scheduler, which is used only without writer threads, when lane 0 is the
// only lane.
void CMediaRecordersCollection::TimeToFileMediaPackets(IScheduler* scheduler, void* context, int, bool&)
{
    CMediaRecordersCollection* collection = static_cast<CMediaRecordersCollection*>(context);
    SWriterLane& lane = *collection->m_vLanes[0];
    int left = 0;
    collection->FileLaneRecords(lane, MAX_RECORDS_PER_FILING_RUN, left);
    // Cleared before the ring is looked at again. A packet arriving after this schedules its own
    // run, and one arriving before it is seen in the look below; clearing it later could leave a
    // packet without either.
    lane.m_bFilingScheduled = false;
    // What a run left behind (it files ten at most) is not left waiting for the next packet:
    // a recording that ends now would lose it.
    CStickyScope ringScope;
    CSafeStreamBuffer* ring = collection->GetLaneRing(lane, ringScope);
    if (ring && ring->GetReadQueueLength() > 0 && scheduler && !lane.m_bFilingScheduled.exchange(true))
    {
        if (!scheduler->Schedule(0, "file media packet", nullptr, &CMediaRecordersCollection::TimeToFileMediaPackets,
                                 nullptr, collection, 0))
            lane.m_bFilingScheduled = false;
    }
}

// Empties the rings on the calling thread, lane after lane, and may run beside the writer threads,
// since the work mutex lets one reader at a time into a ring. It returns the number of records
// filed.
int CMediaRecordersCollection::FileBufferedMediaPacketsNow()
{
    int filed = 0;
    for (const std::unique_ptr<SWriterLane>& lane : m_vLanes)
        filed += FileLaneRecordsNow(*lane);
    return filed;
}

int CMediaRecordersCollection::FileLaneRecordsNow(SWriterLane& lane)
{
    CStickyScope ringScope;
    CSafeStreamBuffer* ring = GetLaneRing(lane, ringScope);
    if (!ring)
        return 0;
    // Every record holds at least one data byte: this bounds the runs to what is held now.
    int limit = ring->GetReadQueueLength() / (RING_RECORD_HEADER_SIZE + 1) + 1;
    // A run that comes back short means the ring is empty or holds something unreadable, and ends
    // the loop. With runs of ten, 25 records are filed as 10, 10 and 5. The limit ends it even
    // while input threads keep adding records.
    int filed = 0;
    while (filed < limit)
    {
        int left = 0;
        int run = FileLaneRecords(lane, MAX_RECORDS_PER_FILING_RUN, left);
        filed += run;
        if (run < MAX_RECORDS_PER_FILING_RUN)
            break;
    }
    return filed;
}

// Files a single run from lane 0 and leaves the rest where it is.
int CMediaRecordersCollection::FileNextBufferedMediaPackets()
{
    int left = 0;
    return FileLaneRecords(*m_vLanes[0], MAX_RECORDS_PER_FILING_RUN, left);
}

// Files at most max records and returns how many; left receives the bytes still in the ring, which
// ThreadMain compares with the ring's later state before it sleeps. The work mutex is held over
// the whole run, so closing or flushing files on this lane waits for its end.
int CMediaRecordersCollection::FileLaneRecords(SWriterLane& lane, int max, int& left)
{
    left = 0;
    // One reader of the ring at a time, whichever thread files.
    std::lock_guard<std::recursive_mutex> work(lane.m_mtxWork);
    CStickyScope ringScope;
    CSafeStreamBuffer* ring = GetLaneRing(lane, ringScope);
    if (!ring)
        return 0;
    CStickyScope loggerScope;
    IXMLLogger* logger = GetLogger(loggerScope);
    int filed = 0;
    while (filed < max)
    {
        int available = 0;
        char* block = ring->PollBlockToRead(available);
        if (!block || available <= 0)
            break;
        // Less than a header can't be read as a record. The bytes stay where they are and are
        // reported in left.
        if (available < RING_RECORD_HEADER_SIZE)
        {
            if (Takes(logger, IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage message(L"Cannot extract media packet from recording buffer");
                message.AddParameter(L"Available", available);
                message.AddParameter(L"Header size", RING_RECORD_HEADER_SIZE);
                message.Send(logger, IBaseLogger::SEV_ERROR);
            }
            break;
        }
        SMediaPacket packet;
        GetDescriptor(block, packet);
        // The length also tells where the next record begins. With an impossible one there is no
        // way on to the next, so everything in the ring is given up.
        if (packet.m_iPayloadLength < 1)
        {
            if (Takes(logger, IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage message(L"Negative media packet data length -> Reset buffer");
                message.AddParameter(L"Data length", packet.m_iPayloadLength);
                message.Send(logger, IBaseLogger::SEV_ERROR);
            }
            ring->Reset();
            break;
        }
        // The header is subtracted from what is available and not added to the length: a corrupt
        // length near the largest int would overflow in the sum and pass the test. The difference
        // can't be negative after the check above.
        if (available - RING_RECORD_HEADER_SIZE < packet.m_iPayloadLength)
        {
            if (Takes(logger, IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage message(L"Available read size for recording media packet too small -> Reset buffer");
                message.AddParameter(L"Available", available);
                message.AddParameter(L"Header size", RING_RECORD_HEADER_SIZE);
                message.AddParameter(L"Data length", packet.m_iPayloadLength);
                message.Send(logger, IBaseLogger::SEV_WARNING);
            }
            ring->Reset();
            break;
        }
        // The payload is used in place, without a copy. The block must therefore be given back
        // only after FileMediaPacket returns, or an input thread could overwrite it during the
        // write.
        packet.m_pPayload = block + RING_RECORD_HEADER_SIZE;
        FileMediaPacket(packet);
        ring->CommitReadBlock(block, packet.m_iPayloadLength + RING_RECORD_HEADER_SIZE);
        ++filed;
    }
    left = ring->GetReadQueueLength();
    return filed;
}

void CMediaRecordersCollection::FileMediaPacket(const SMediaPacket& packet)
{
    // The snapshot is taken before the work mutex and keeps its recorders alive. One stopped in
    // the meantime can still receive this packet.
    SMediaRecordersVector snapshot;
    ToVectorByPacket(packet, snapshot);
    if (snapshot.m_vRecorders.empty())
        return;
    std::lock_guard<std::recursive_mutex> work(WorkLock(packet.m_iDeviceID));
    unsigned long long written = 0;
    for (CMediaRecorder* recorder : snapshot.m_vRecorders)
    {
        // A positive result is the number of bytes written, 0 means nothing was written, and a
        // negative one is a failure. After a failure the packet is not offered to this recorder
        // again; if old files could be deleted, its files are closed and the failure mark cleared
        // so that later packets can start afresh.
        int result = recorder->HandleMediaPacket(packet);
        if (result > 0)
            written += static_cast<unsigned long long>(result);
        else if (result < 0 && HandleWriteFailure())
        {
            recorder->CloseInternalFiles();
            recorder->ClearCreateFailed();
        }
    }
    if (written == 0)
        return;
    // fetch_add gives the value before the addition, so written is added once more. With a
    // threshold of 100000000, a counter at 99999000 and 1500 bytes written, the total is 100000500
    // and old files are looked for.
    unsigned long long total = m_ullBytesSinceRetentionCheck.fetch_add(written) + written;
    long long threshold = m_mrcConfiguration.m_llFileSizeSplitThreshold;
    if (m_mrcConfiguration.m_bDeleteOldFiles && threshold > 0 && total > static_cast<unsigned long long>(threshold))
    {
        // Set back before the removal, so that what other lanes write while it runs already counts
        // towards the next check.
        m_ullBytesSinceRetentionCheck = 0;
        m_pofrRemover->RemoveOldFiles();
    }
}

// True only when deleting old files has just made room. Otherwise the failure is reported to the
// hub as a storage state and false is returned.
bool CMediaRecordersCollection::HandleWriteFailure()
{
    m_ullWriteFailures.fetch_add(1, std::memory_order_relaxed);
    if (m_mrcConfiguration.m_bDeleteOldFiles)
    {
        m_ullBytesSinceRetentionCheck = 0;
        // Only space freed now makes an immediate retry worth it: a write that failed while
        // space was free (a read-only, denied or failing volume) is a fault of the storage.
        int deleted = m_pofrRemover->m_iNumFilesDeleted;
        if (m_pofrRemover->RemoveOldFiles() && m_pofrRemover->m_iNumFilesDeleted > deleted)
            return true;
    }
    CStickyScope hubScope;
    IRecordingStorageState* hub = GetMessagingProtocol<IRecordingStorageState>(hubScope);
    if (!hub)
        return false;
    // Only a state that was still usable is changed. Once full or faulty is set, further failures
    // don't measure the volume again or replace it.
    EStorageFunctionalState state = hub->GetStorageFunctionalState();
    const std::wstring& root = m_mrcConfiguration.GetRootDir(EFTC_RECORDING);
    if ((state != ESFS_OK && state != ESFS_LIMITED) || root.empty())
        return false;
    unsigned long long total = 0;
    unsigned long long available = 0;
    bool measured = m_fnDiskSpace ? m_fnDiskSpace(root.c_str(), total, available)
                                  : mu::GetDiskSpaceAvailable(root.c_str(), total, available);
    // Full means that less than 1/256 of the volume is free, about 0.4 percent: with 1024 GB that
    // is below 4 GB. A failure with more space than that, or on a volume that can't be measured,
    // is reported as faulty.
    hub->SetStorageFunctionalState(measured && available < total / 256 ? ESFS_FULL : ESFS_FAULTY);
    return false;
}

void CMediaRecordersCollection::HandleRecordingStorageState(int, EStorageFunctionalState state, const std::wstring&)
{
    CStickyScope hubScope;
    IRecordingStorageState* hub = GetMessagingProtocol<IRecordingStorageState>(hubScope);
    if (!hub)
        return;
    // Failures reach the hub through the filing (HandleWriteFailure); a good file after one
    // has the volume measured again.
    EStorageFunctionalState current = hub->GetStorageFunctionalState();
    // Good files arrive all the time, so the volume is measured only if the hub still has it as
    // faulty, full or read-only.
    if (state == ESFS_OK && (current == ESFS_FAULTY || current == ESFS_FULL || current == ESFS_READ_ONLY))
        hub->AnalyzeStorageFunctionalState();
}

// ---- files ----

void CMediaRecordersCollection::CloseAllInternalFiles(bool now)
{
    SMediaRecordersVector snapshot;
    ToVector(snapshot);
    for (CMediaRecorder* recorder : snapshot.m_vRecorders)
    {
        std::lock_guard<std::recursive_mutex> work(WorkLock(recorder->GetDeviceID()));
        if (now)
            recorder->CloseInternalFiles();
        else
            recorder->SetClosePending();
    }
}

// The order matters: buffered packets go into the files before these are closed, and closed files
// are what the signer then works on. The result tells whether the signer became idle within the
// given milliseconds. The recorders stay in the map.
bool CMediaRecordersCollection::EndCurrentFilesInOrder(unsigned signingMilliseconds)
{
    FileBufferedMediaPacketsNow();
    SMediaRecordersVector snapshot;
    ToVector(snapshot);
    for (CMediaRecorder* recorder : snapshot.m_vRecorders)
    {
        std::lock_guard<std::recursive_mutex> work(WorkLock(recorder->GetDeviceID()));
        recorder->Close();
    }
    return m_pSigner->WaitUntilIdle(signingMilliseconds);
}

// Returns the number of recorders gone through, not of files. Records still in the rings are not
// filed first.
int CMediaRecordersCollection::FlushAllFiles()
{
    SMediaRecordersVector snapshot;
    ToVector(snapshot);
    for (CMediaRecorder* recorder : snapshot.m_vRecorders)
    {
        std::lock_guard<std::recursive_mutex> work(WorkLock(recorder->GetDeviceID()));
        recorder->FlushFiles();
    }
    return static_cast<int>(snapshot.m_vRecorders.size());
}

// Empties the collection without streaming commands and without an announcement, unlike
// StopRecording. The map is swapped out so that the recorders are released with the mutex free.
void CMediaRecordersCollection::StopAllRecordings()
{
    RecordersMap recorders;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        recorders.swap(m_mRecorders);
        m_mriByStream.Clear();
    }
    for (auto& entry : recorders)
        entry.second->Release();
}

void CMediaRecordersCollection::ReleaseAllResources()
{
    // What the ring still holds goes into the recordings before they end: the storage thread
    // that would have filed it has stopped.
    FileBufferedMediaPacketsNow();
    StopAllRecordings();
    // The files closed so far are signed before the collection goes.
    m_pSigner->Stop();
    {
        CStickyScope hubScope;
        if (IHubSchedulers* hub = GetMessagingProtocol<IHubSchedulers>(hubScope))
        {
            // The queued tasks point at this collection and its task objects, which the destructor
            // deletes next, so they are taken out while both still exist.
            if (IScheduler* sending = hub->GetSendingScheduler())
            {
                sending->RemoveTask(m_pstmNewStatus, nullptr);
                sending->RemoveTask(m_pstmDeviceEvent, nullptr);
            }
            if (IScheduler* storage = hub->GetLocalStorageScheduler())
            {
                storage->RemoveTask(m_pstmDisconnection, nullptr);
                // The filing run and the delayed stops point at this collection.
                storage->RemoveTask(nullptr, &CMediaRecordersCollection::StopRecordingTime);
                storage->RemoveTask(nullptr, &CMediaRecordersCollection::TimeToFileMediaPackets);
            }
        }
    }
    // The writer threads end once the recordings are gone; what the rings still hold goes.
    StopWriterThreads();
    for (const std::unique_ptr<SWriterLane>& lane : m_vLanes)
    {
        CSafeStreamBuffer* ring;
        {
            // Changing the pointer needs both locks, as in SetRecordingBuffer: BufferMediaPacket
            // reads it under the first, GetLaneRing under the second.
            std::lock_guard<std::mutex> writer(lane->m_mtxWriter);
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            ring = lane->m_pRing;
            lane->m_pRing = nullptr;
        }
        if (ring)
            ring->Release();
    }
    m_pofrRemover->SetLogger(nullptr);
    SetXMLLogger(nullptr);
    CMonitorBehaviorBase::ReleaseResources();
}

void CMediaRecordersCollection::RemoveOldFilesIfNeeded()
{
    if (m_mrcConfiguration.m_bDeleteOldFiles)
        m_pofrRemover->RemoveOldFiles();
}

int CMediaRecordersCollection::RemoveAllFiles(const std::wstring& directory, EFileTransferCategory category)
{
    return m_pofrRemover->RemoveAllFiles(directory, category);
}

int CMediaRecordersCollection::GetNumFilesDeleted()
{
    return m_pofrRemover->m_iNumFilesDeleted;
}

// Adds up the current bitrates of the recorded channels. A channel used by two recorders counts
// twice. Disabled channels and devices without a status add nothing.
int CMediaRecordersCollection::CalculateTotalBitrate()
{
    CStickyScope hubScope;
    IRecordedDeviceRecords* hub = GetMessagingProtocol<IRecordedDeviceRecords>(hubScope);
    if (!hub)
        return 0;
    // The channels are read under the mutex; the device records outside it, so that no hub
    // lock is ever taken inside the collection's.
    struct SChannels
    {
        int m_iDevice;
        int m_iVideo;
        int m_iAudio;
    };
    std::vector<SChannels> channels;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (const auto& entry : m_mRecorders)
            channels.push_back(SChannels{entry.second->GetDeviceID(), entry.second->GetVideoChannel(),
                                         entry.second->GetAudioChannel()});
    }
    int total = 0;
    for (const SChannels& recorder : channels)
    {
        CCaptureDeviceStatus status;
        if (!hub->GetDeviceStatus(recorder.m_iDevice, status))
            continue;
        int video = recorder.m_iVideo;
        if (video >= 0 && status.IsVideoChannelEnabled(video))
        {
            // A local device that encodes the channel more than once is counted with its recording
            // stream; a remote one, or one with a single encoder, with the broadcast stream.
            int destination = hub->IsLocalDevice(recorder.m_iDevice) && !status.IsSingleVideoChannelEncoder(video)
                                  ? EMSD_RECORDING
                                  : EMSD_BROADCAST;
            total += status.GetVideoBitrate(video, destination);
        }
        int audio = recorder.m_iAudio;
        if (audio >= 0 && status.IsAudioChannelEnabled(audio))
            total += status.GetAudioBitrate(audio);
    }
    return total;
}

bool CMediaRecordersCollection::IsWritingFile(const std::wstring& directory, const std::wstring& name)
{
    // The recorders keep the names of the files they write under a lock of their own: the
    // old-files remover asks from any lane's thread.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_mRecorders)
        if (entry.second->IsWritingFile(directory, name))
            return true;
    return false;
}

int CMediaRecordersCollection::ReportState(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    // Every lane's work stands still while the state is read (never asked with a lane held).
    std::vector<std::unique_lock<std::recursive_mutex>> lanes;
    for (const std::unique_ptr<SWriterLane>& lane : m_vLanes)
        lanes.emplace_back(lane->m_mtxWork);
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_mRecorders.empty())
    {
        int length = std::snprintf(buffer, static_cast<size_t>(size), "No recordings.\r\n");
        return length > 0 && length < size ? length : 0;
    }
    int total = 0;
    buffer[0] = 0;
    for (const auto& entry : m_mRecorders)
    {
        // A report must be shorter than the room left, so that its terminator fits; otherwise it
        // is cut off whole. With 100 bytes, a first report of 60 leaves 40: one of 45 is dropped
        // and the text ends at 60 again, while a following one of 30 still goes in.
        int room = size - total;
        int length = entry.second->ReportState(buffer + total, room);
        if (length > 0 && length < room)
            total += length;
        else
            buffer[total] = 0;
    }
    return total;
}

// ---- old-files remover host ----

bool CMediaRecordersCollection::IsFileBeingWritten(const std::wstring& path)
{
    size_t slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos)
        return false;
    // Doubled slashes at the split are trimmed: "/rec//clip1.mp4" gives the folder "/rec" and the
    // name "clip1.mp4".
    std::wstring folder = path.substr(0, slash);
    while (folder.size() > 1 && folder.back() == L'/')
        folder.pop_back();
    std::wstring name = path.substr(slash + 1);
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& entry : m_mRecorders)
    {
        // The set's files: the base name with one extension, in the set's folder.
        std::wstring base = entry.second->GetWrittenBasePath();
        size_t baseSlash = base.find_last_of(L'/');
        if (base.empty() || baseSlash == std::wstring::npos)
            continue;
        std::wstring baseName = base.substr(baseSlash + 1);
        // The name must be the base name, a dot and one extension. For the base "clip1",
        // "clip1.mp4" matches; "clip10.mp4" has no dot in that place, "clip1." has no extension
        // and "clip1.mp4.tmp" has a second dot.
        if (name.size() <= baseName.size() + 1 || name.compare(0, baseName.size(), baseName) != 0 ||
            name[baseName.size()] != L'.' || name.find(L'.', baseName.size() + 1) != std::wstring::npos)
            continue;
        if (mu::CompareDirectoryPaths(folder.c_str(), base.substr(0, baseSlash).c_str()) == 0)
            return true;
    }
    return false;
}

void CMediaRecordersCollection::HandleStorageFull()
{
    CStickyScope hubScope;
    if (IRecordingStorageState* hub = GetMessagingProtocol<IRecordingStorageState>(hubScope))
        hub->SetStorageFunctionalState(ESFS_FULL);
}

// ---- storage commands ----

void CMediaRecordersCollection::SetupRecorder(const SCaptureDeviceCommand& command)
{
    // The identifier is not passed on. A negative one means that no requested channel was usable,
    // and that is only logged.
    if (SetupRecorder(command, REASON_MANUAL) >= 0)
        return;
    CStickyScope loggerScope;
    IXMLLogger* logger = GetLogger(loggerScope);
    if (Takes(logger, IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage message(L"Recording not started");
        message.AddParameter(L"DeviceID", command.m_iDeviceID);
        message.AddParameter(L"VideoChannel", command.m_iVideoChannel);
        message.AddParameter(L"AudioChannel", command.m_iAudioChannel);
        message.Send(logger, IBaseLogger::SEV_WARNING);
    }
}

void CMediaRecordersCollection::StopRecording(int recorder)
{
    // Packets already received still belong to this recording. Filed after the stop they would
    // find no recorder in the index and be lost.
    FileBufferedMediaPacketsNow();
    if (StopRecording(recorder, true, REASON_MANUAL))
        return;
    // Unknown, or kept by another reason: not reported as stopped.
    CStickyScope loggerScope;
    IXMLLogger* logger = GetLogger(loggerScope);
    if (Takes(logger, IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage message(L"Recording not stopped");
        message.AddParameter(L"RecordingID", recorder);
        message.Send(logger, IBaseLogger::SEV_WARNING);
    }
}

void CMediaRecordersCollection::RejectStorageCommand(const SCaptureDeviceCommand& command,
                                                     CMessagingConnnectionContext* sender)
{
    CStickyScope hubScope;
    IRecordingsCommands* hub = GetMessagingProtocol<IRecordingsCommands>(hubScope);
    // Without a sender there is nobody to answer, and the refusal goes nowhere.
    if (hub && sender)
        hub->SendCommandRejection(command, *sender);
}

// The operation is a pointer to one of the hub's command methods, which share one signature. A
// missing hub and a result of false are treated alike, so the sender gets an answer in both cases.
void CMediaRecordersCollection::RunOnHub(StorageOperation operation, const SCaptureDeviceCommand& command,
                                         CMessagingConnnectionContext* sender)
{
    // The hub carries it out; a command that was not carried out is answered as refused.
    CStickyScope hubScope;
    IRecordingsCommands* hub = GetMessagingProtocol<IRecordingsCommands>(hubScope);
    if (!hub || !(hub->*operation)(command, sender))
        RejectStorageCommand(command, sender);
}

void CMediaRecordersCollection::SendRecordingsList(const SCaptureDeviceCommand& command,
                                                   CMessagingConnnectionContext* sender)
{
    RunOnHub(&IRecordingsCommands::SendRecordingsList, command, sender);
}

// Playback is not carried out here: the command is always answered as refused, as is the one for
// device file content below.
void CMediaRecordersCollection::HandlePlaybackCommand(const SCaptureDeviceCommand& command,
                                                      CMessagingConnnectionContext* sender)
{
    RejectStorageCommand(command, sender);
}

void CMediaRecordersCollection::RenameRecording(const SCaptureDeviceCommand& command,
                                                CMessagingConnnectionContext* sender)
{
    RunOnHub(&IRecordingsCommands::RenameRecording, command, sender);
}

void CMediaRecordersCollection::DeleteRecording(const SCaptureDeviceCommand& command,
                                                CMessagingConnnectionContext* sender)
{
    RunOnHub(&IRecordingsCommands::DeleteRecording, command, sender);
}

void CMediaRecordersCollection::DeleteDirectory(const SCaptureDeviceCommand& command,
                                                CMessagingConnnectionContext* sender)
{
    RunOnHub(&IRecordingsCommands::DeleteDirectory, command, sender);
}

void CMediaRecordersCollection::SendDeviceFileContent(const SCaptureDeviceCommand& command,
                                                      CMessagingConnnectionContext* sender)
{
    RejectStorageCommand(command, sender);
}

void CMediaRecordersCollection::ExtractMediaSection(const SCaptureDeviceCommand& command,
                                                    CMessagingConnnectionContext* sender)
{
    RunOnHub(&IRecordingsCommands::ExtractMediaSection, command, sender);
}

void CMediaRecordersCollection::CloseLocalRecordings(bool now)
{
    CloseAllInternalFiles(now);
}

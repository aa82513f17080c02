#pragma once

// The local recording service of the hub: one recorder per active recording, fed with the
// devices' live media, started and stopped by command, by motion, input ports, geofences and
// device events, and resumed from the saved list at start-up. It owns the recorder
// configuration, the one authority for where stored files go, and the old-files remover.
//
// Created as AutoDeleteThreadObjectImpl<CMediaRecordersCollection> by the hub's resources
// and registered as the hub's first in-process monitor. Packets arrive on the input threads;
// with a recording ring they are copied into it and filed later, without one they are filed
// at once. New device status and device events are handled on the sending thread,
// disconnections and delayed stops on the storage thread.
//
// The recorders are spread over writer lanes by device, so that all recordings of a device
// stay on one lane and its files in order. Each lane has its part of the ring (the buffer
// size shared out evenly) and a lock for its recorders' file work. Without writer threads
// there is one lane, filed by the storage thread; with writer threads each lane has a thread
// of its own that files what its ring holds.
//
// The collection mutex guards the map, its index by stream, the identifier counter and the
// ring pointers. A packet finds its recorders through the index; every change of the map
// changes the index with it.
// Recorders are called outside it through snapshots; device commands, status distribution
// and the release of recorders always happen after it is released.
//
// The definitions are split: MediaRecordersCollection.cpp (the map, intake, filing,
// starting, stopping, status) and MediaRecordersCollectionTriggers.cpp (the automatic
// starting and stopping).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Recording/IRecordingsCommands.h"
#include "Recording/LocalStorageCommandExecutor.h"
#include "Recording/MediaRecordersIndex.h"
#include "Recording/OldFilesRemover.h"
#include "Recording/RecordingStorageInterfaces.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PredictedAllocator.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Runtime/SimpleThread.h"
#include "Runtime/Sticky.h"
#include "Wire/MediaRecorderStatus.h"
#include "Wire/MessagingEnumerations.h"

class CCaptureDeviceStatus;
class CMediaRecorder;
class IRecordedDeviceRecords;
class CRecordingSigner;
class CSafeStreamBuffer;
class CXMLLogMessage;
class IScheduler;
class IXMLLogger;
struct SCaptureDeviceCommand;
struct SCaptureDeviceEvent;
struct SGeoFences;
struct SLocationPacket;
struct SMediaPacket;

// A snapshot of recorders; every pointer holds a counted reference, released with the
// snapshot. Up to five pointers need no heap memory. Never moved or swapped.
struct SMediaRecordersVector
{
    SMediaRecordersVector() = default;
    ~SMediaRecordersVector();
    SMediaRecordersVector(const SMediaRecordersVector&) = delete;
    SMediaRecordersVector& operator=(const SMediaRecordersVector&) = delete;

    // Takes a reference.
    void Add(CMediaRecorder* recorder);

    std::vector<CMediaRecorder*, PredictedAllocator<CMediaRecorder*, 5>> m_vRecorders;
};

// Adds "DeviceID", "RecordingID", "VideoChannel" and "AudioChannel" of the entry.
void AddRecordingPropertiesToXMLMessage(CXMLLogMessage& message,
                                        const SMediaRecorderStatus::SRecordingProperties& properties);

class CMediaRecordersCollection : public CMonitorBehaviorBase,
                                  public ILocalStorageCommandExecutor,
                                  public IOldFilesRemoverHost,
                                  public IRecordingStorageStateListener,
                                  public CSimpleThread
{
public:
    // Recording reasons (bits).
    static constexpr unsigned REASON_MANUAL = 1;
    static constexpr unsigned REASON_MOTION = 2;
    static constexpr unsigned REASON_INPUT_ALARM = 4;
    static constexpr unsigned REASON_MEDIA_TRAFFIC = 8;
    static constexpr unsigned REASON_GEOFENCE = 16;
    static constexpr unsigned REASON_ALL = 31;

    // The bytes of a packet descriptor in the recording ring.
    static constexpr int RING_RECORD_HEADER_SIZE = 48;
    // Records filed by one filing run at most.
    static constexpr int MAX_RECORDS_PER_FILING_RUN = 10;
    // Records a writer thread files in one hold of its lane's lock.
    static constexpr int MAX_RECORDS_PER_LANE_RUN = 64;

    // The context of a scheduled stop: the collection and the reasons the stop removes.
    struct SRecordingTaskParams
    {
        CMediaRecordersCollection* m_pCollection;
        unsigned m_uiReasons;
    };

    CMediaRecordersCollection();

    CMediaRecordersCollection(const CMediaRecordersCollection&) = delete;
    CMediaRecordersCollection& operator=(const CMediaRecordersCollection&) = delete;

    // ---- Monitor handler ----

    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override;
    bool AcceptRemoteCaptureDevices() override;
    void HandleMediaPacket(const SMediaPacket& packet) override;
    void HandleLocationPacket(const SLocationPacket& location) override;
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override;
    void HandleDeviceDisconnection(int device) override;
    void HandleDynamicInputPortProperties(int device, const std::wstring& name, int value, int normal) override;
    void HandleDynamicInputPortRemoval(int device, const std::wstring& name) override;
    void HandleDeviceGeoFences(int device, const SGeoFences& fences) override;

    // ---- Settings ----

    // Counted; also handed to the old-files remover.
    void SetXMLLogger(IXMLLogger* logger);
    // Whether devices served by other servers may be recorded here.
    void AllowToRecordRemoteDevices(bool allow) { m_bRecordRemoteDevices = allow; }
    bool IsRecordingRemoteDevicesAllowed() const { return m_bRecordRemoteDevices; }
    CMediaRecorderConfiguration* GetRecorderConfiguration() { return &m_mrcConfiguration; }

    // ---- Starting and stopping ----

    // Starts a recording for the command's device and channels or adds the reasons to the
    // one that exists; the recording identifier, or -1.
    int SetupRecorder(const SCaptureDeviceCommand& command, unsigned reasons);
    // Removes the reasons; true when the recording ended (its streams are let go when no
    // other recorder needs them).
    bool StopRecording(int recordingId, bool announce, unsigned reasons);
    // Removes the reasons; the recorder when none is left (the map's reference passes to
    // the caller), else null.
    CMediaRecorder* DetachRecorder(int recordingId, bool announce, unsigned reasons);
    // The first recorder in identifier order of the device with both channels, the video
    // channel, or the audio channel; the scope holds a reference. Null when none.
    CMediaRecorder* FindRecording(int device, int video, int audio, CStickyScope& scope);
    CMediaRecorder* FindVideoRecording(int device, int video, CStickyScope& scope);
    CMediaRecorder* FindAudioRecording(int device, int audio, CStickyScope& scope);
    // A new recorder in the map with the next identifier; the scope holds a reference.
    CMediaRecorder* CreateNewRecorder(int device, CStickyScope& scope);

    // ---- Status ----

    // One entry per recorder in identifier order.
    void GetStatus(SMediaRecorderStatus& status);
    // Resumes the manual recordings of a saved list; the number of recorders created.
    int StartRecordersFromSavedStatus(const SMediaRecorderStatus& status);
    // Tells the hub that the list of recordings changed.
    // Virtual so that tests can count the announcements.
    virtual void UpdateRecordingStatusChange(bool manual);

    // ---- Configuration and the recording ring ----

    // After the configuration was replaced (storage thread).
    void HandleConfigurationChange();
    // The ring sized by the configured buffer size.
    bool SetRecordingBuffer();
    // size > 0: a ring of that size; 0: no ring (false while the ring still holds data).
    // With writer threads each lane gets an even share of the size.
    bool SetRecordingBuffer(int size);
    // 0: the storage thread files the ring (one lane); n > 0: n lanes with a writer thread
    // each. Set before recording starts, while there is no ring; false otherwise, or when a
    // thread cannot be started (the storage thread files then).
    bool SetWriterThreads(int count);
    int GetWriterThreads() const { return m_iWriterThreads; }
    // The writer threads for this machine: half its processors, 1 to 4.
    static int DefaultWriterThreads();
    // Bytes the rings of all lanes hold.
    int GetBufferedBytes();

    // ---- Files ----

    // Every recorder closes its current file, at once or at its next allowed split point.
    void CloseAllInternalFiles(bool now);
    // Flushes every recorder; the number of recorders.
    int FlushAllFiles();
    // Files what the ring holds, ends every recorder's current file set (index closed) and
    // waits, at most the time given, until the sets closed so far are signed (false when
    // some were still waiting; they are signed all the same). The recorders stay: their next
    // packet begins a new set.
    bool EndCurrentFilesInOrder(unsigned signingMilliseconds);
    // Releases every recorder.
    void StopAllRecordings();
    // Stops everything, removes the scheduled tasks, lets go of the ring, the remover, the
    // logger and the hub.
    void ReleaseAllResources();
    void RemoveOldFilesIfNeeded();
    int RemoveAllFiles(const std::wstring& directory, EFileTransferCategory category);
    int GetNumFilesDeleted();
    // Bytes recorded since the old-files remover last ran for the written volume.
    unsigned long long GetBytesSinceRetentionCheck() const { return m_ullBytesSinceRetentionCheck.load(); }
    int CalculateTotalBitrate();
    bool IsWritingFile(const std::wstring& directory, const std::wstring& name);
    // "No recordings.\r\n" or the recorders' state lines; the length written.
    int ReportState(char* buffer, int size);
    // Packets dropped because the ring was full, over all bursts.
    unsigned long long GetDroppedPacketsCount() const { return m_ullDroppedPackets.load(); }
    // Media write failures of every recorder and file since the start.
    unsigned long long GetWriteFailuresCount() const { return m_ullWriteFailures.load(); }
    // A recorder's verdict on the volume: a good file after a failed one has the volume
    // measured again (failures come through the filing).
    void HandleRecordingStorageState(int device, EStorageFunctionalState state, const std::wstring& folder) override;
    // The recording ring (of the first lane), held by the scope; null without one.
    CSafeStreamBuffer* GetRecordingBuffer(CStickyScope& scope);
    // The free-space query of the recordings volume, here and in the remover;
    // mu::GetDiskSpaceAvailable unless replaced. Set before recording starts.
    void SetDiskSpaceProbe(const COldFilesRemover::DiskSpaceProbe& probe);

    // ---- Storage commands (storage thread) ----

    // "Start Recording": reason manual.
    void SetupRecorder(const SCaptureDeviceCommand& command) override;
    // "Stop Recording": announced, reason manual.
    void StopRecording(int recorder) override;
    // The recordings list, renaming and deleting, folder deletion and the section request go to
    // the hub; the sender hears a rejection when one was not carried out. Playback and file
    // content are not carried out here: the sender hears a rejection.
    void SendRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) override;
    void HandlePlaybackCommand(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) override;
    void RenameRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) override;
    void DeleteRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) override;
    void DeleteDirectory(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) override;
    void SendDeviceFileContent(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) override;
    void ExtractMediaSection(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender) override;
    void CloseLocalRecordings(bool now) override;

    // ---- Old-files remover host ----

    bool IsFileBeingWritten(const std::wstring& path) override;
    void HandleStorageFull() override;

    // ---- Triggers ----

    void StartMotionRecording(int device, int video);
    void StopMotionRecording(int device, int video);
    void RecordOnMotionDetection(const CCaptureDeviceStatus& status);
    // port < 0: the default channel pair.
    void StartStopInPortRecording(int device, int port);
    void StartStopInPortRecordings(const CCaptureDeviceStatus& status);
    void LookForGeofencingAlarm(int device, const SGeoFences& fences, bool needLocation);
    void HandleDeviceGeoFencingEvent(int device, bool needLocation);
    // Asks the device for the streams of its recorders that were offline.
    void OpenChannels(const CCaptureDeviceStatus& status);
    void ScheduleRecordingStop(CMediaRecorder* recorder, const SRecordingTaskParams& params);
    void AbortScheduleRecordingStop(int recordingId, SRecordingTaskParams& params);
    // The task "stop recording" (context: the params).
    static void StopRecordingTime(IScheduler* scheduler, void* params, int recordingId, bool& reschedule);

    SRecordingTaskParams& GetMotionParams() { return m_rtpMotion; }
    SRecordingTaskParams& GetInputPortParams() { return m_rtpInputPort; }
    SRecordingTaskParams& GetGeofenceParams() { return m_rtpGeofence; }
    SRecordingTaskParams& GetAllReasonsParams() { return m_rtpAll; }

    // ---- Scheduled work ----

    // The filing run task (context: the collection, storage thread).
    static void TimeToFileMediaPackets(IScheduler* scheduler, void* collection, int id, bool& reschedule);
    // Files at most ten buffered records (of the first lane); the number filed.
    int FileNextBufferedMediaPackets();
    // Files what the ring holds now (not what arrives meanwhile), before a recording stops or
    // closes on the storage thread, so that its last packets are not left behind; the number filed.
    int FileBufferedMediaPacketsNow();
    void TimeToHandleNewDeviceStatus(IScheduler* scheduler, void* context, int device, bool& reschedule);
    void TimeToHandleDeviceEvent(IScheduler* scheduler, void* event, int id, bool& reschedule);
    void TimeToHandleDeviceDisconnection(IScheduler* scheduler, void* context, int device, bool& reschedule);
    void ReleaseTaskReference(IScheduler* scheduler, void* context, int id);
    void DeviceEventTaskAbort(IScheduler* scheduler, void* event, int id);

    // A writer thread (argument: its lane).
    int ThreadMain(void* argument) override;

protected:
    ~CMediaRecordersCollection();

private:
    typedef std::map<int, CMediaRecorder*> RecordersMap;
    struct SWriterLane;

    SWriterLane& LaneOf(int device);
    // The lock of the file work of the device's recorders.
    std::recursive_mutex& WorkLock(int device);
    CSafeStreamBuffer* GetLaneRing(SWriterLane& lane, CStickyScope& scope);
    // Files at most max records of the lane; left: the bytes its ring holds afterwards.
    int FileLaneRecords(SWriterLane& lane, int max, int& left);
    int FileLaneRecordsNow(SWriterLane& lane);
    void WakeLane(SWriterLane& lane);
    void StopWriterThreads();

    // Whether a recorder wants the packet (through the index); ring: whether there is a ring.
    bool ShouldPacketBeRecorded(const SMediaPacket& packet, bool& ring);
    void BufferMediaPacket(const SMediaPacket& packet);
    // A packet the ring had no room for, counted for each recorder that wanted it.
    void CountDroppedPacket(const SMediaPacket& packet);
    void FileMediaPacket(const SMediaPacket& packet);
    void ToVectorByPacket(const SMediaPacket& packet, SMediaRecordersVector& snapshot);
    void ToVector(SMediaRecordersVector& snapshot);
    // A write failure: true when the remover made room, else the storage state is set.
    bool HandleWriteFailure();
    // A new recorder with its channels and flags, in the map; the scope holds a reference.
    CMediaRecorder* CreateRecorder(int device, int video, int audio, bool local, bool online, CStickyScope& scope);
    void ApplyMediaFilesRoots();
    void SendStreamingCommand(int device, int command, ESourceChannelType type, int index);
    void RejectStorageCommand(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender);
    typedef bool (IRecordingsCommands::*StorageOperation)(const SCaptureDeviceCommand&, CMessagingConnnectionContext*);
    // A storage command the hub carries out; the sender hears a rejection when it was not.
    void RunOnHub(StorageOperation operation, const SCaptureDeviceCommand& command,
                  CMessagingConnnectionContext* sender);
    // The start and stop halves of the triggers.
    void StartTriggerRecording(int device, int video, int audio, CMediaRecorder* recorder,
                               SRecordingTaskParams& params);
    void StopTriggerRecording(CMediaRecorder* recorder, const SRecordingTaskParams& params);
    bool IsLocalOrRemoteAllowed(IRecordedDeviceRecords* hub, int device);
    IXMLLogger* GetLogger(CStickyScope& scope);

    // The map and its index change together (collection mutex held).
    void InsertRecorderLocked(CMediaRecorder* recorder);
    void EraseRecorderLocked(RecordersMap::iterator at);

    RecordersMap m_mRecorders;
    CMediaRecordersIndex m_mriByStream;
    // The lanes; set before recording starts, fixed afterwards. A lane's work lock
    // serialises its recorders' file work (packets, status updates, closing, flushing); it is
    // taken before the collection mutex, never after it, and one lane's at a time (only
    // ReportState, never asked with one held, takes them all in lane order). The names of the
    // files being written are read under each recorder's own lock, without a lane's.
    std::vector<std::unique_ptr<SWriterLane>> m_vLanes;
    int m_iWriterThreads;
    COldFilesRemover::DiskSpaceProbe m_fnDiskSpace;
    CMutualExclusion m_meExclusion;   // the map, the index, the identifier counter, the ring pointers
    int m_iLastRecordingID;
    CMediaRecorderConfiguration m_mrcConfiguration;
    COldFilesRemover* m_pofrRemover;
    // Signs closed recordings off the storage thread and outside the work lock.
    CRecordingSigner* m_pSigner;
    // Media write failures of all recorders and files since the start.
    std::atomic<unsigned long long> m_ullWriteFailures{0};
    CMutualExclusion m_meLogger;      // the logger pointer
    IXMLLogger* m_pxlLogger;
    CScheduledTaskMethod<CMediaRecordersCollection>* m_pstmNewStatus;
    CScheduledTaskMethod<CMediaRecordersCollection>* m_pstmDeviceEvent;
    CScheduledTaskMethod<CMediaRecordersCollection>* m_pstmDisconnection;
    std::atomic<bool> m_bRecordRemoteDevices;
    std::atomic<unsigned long long> m_ullBytesSinceRetentionCheck;
    std::atomic<unsigned long long> m_ullDroppedPackets;
    SRecordingTaskParams m_rtpMotion;
    SRecordingTaskParams m_rtpInputPort;
    SRecordingTaskParams m_rtpGeofence;
    SRecordingTaskParams m_rtpAll;
};

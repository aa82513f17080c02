#pragma once

// One playback of a recorded file to one monitor: the agent reads the recording's
// description, index and media file, cuts the media into frames by the index, decrypts them
// and sends them as playback packets along the monitors chain, paced by the recording's own
// timestamps. Frames are read on the reading (storage) scheduler and sent on the sending
// scheduler. Created as AutoDeleteThreadObjectImpl<CPlaybackAgent>.

#include <string>
#include <vector>

#include "Registry/PlaybackLocationFinder.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/DataTransportHandler.h"
#include "Runtime/FileAccess.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/Sticky.h"
#include "Wire/LocationPlaybackPacket.h"
#include "Wire/MediaChannelAttributes.h"
#include "Wire/MessagingEnumerations.h"
#include "Wire/PlaybackMediaPacket.h"

class CMediaRecorderConfiguration;
class IScheduler;
struct SBinaryPacketFields;
struct SMonitorMessage;

// What playback needs of the hub: its two schedulers, its packet pool and the routes of
// playback packets and messages. The hub's own implementation lives with the collection;
// tests give their own.
class IPlaybackServices : public ISticky
{
public:
    // No references are handed out.
    virtual IScheduler* GetPlaybackReadingScheduler() = 0;
    virtual IScheduler* GetPlaybackSendingScheduler() = 0;
    // A packet of the pool, or null when none is free.
    virtual SBinaryPacketFields* AllocatePlaybackPacket() = 0;
    virtual bool IsMonitorAvailableForPlayback(unsigned int* chain, unsigned int count) = 0;
    // done: the packet completed at once (the caller gives it back); otherwise its
    // completion handler hears of it later.
    virtual void SendPlaybackPacket(SPlaybackMediaPacket& media, SBinaryPacketFields& packet, bool& done) = 0;
    virtual void SendPlaybackLocation(SLocationPlaybackPacket& location, SBinaryPacketFields& packet,
                                      bool& done) = 0;
    // Sent along the message's monitors chain.
    virtual void DistributePlaybackMessage(SMonitorMessage& message) = 0;
    // The recorder configuration (roots, dated folders, file encryption); may be null.
    virtual CMediaRecorderConfiguration* GetPlaybackRecorderConfiguration() = 0;

protected:
    ~IPlaybackServices() = default;
};

class CPlaybackAgent : public IDataTransportHandler, public ISticky
{
public:
    enum EPlayingState
    {
        PS_NEW = 0,
        PS_READY = 1,
        PS_PLAYING = 2,
        PS_CLOSED = 3
    };

    // The raw clock of the agent's stopwatches (the system's when null; tests drive a manual one).
    explicit CPlaybackAgent(CPreciseTimer::PFN_RawClock clock = nullptr);

    CPlaybackAgent(const CPlaybackAgent&) = delete;
    CPlaybackAgent& operator=(const CPlaybackAgent&) = delete;

    // ---- Set up before Init ----
    void SetAgentNumber(int number) { m_iAgentNumber = number; }
    int GetAgentNumber() const { return m_iAgentNumber; }
    void SetMaxPacketDataSize(unsigned bytes);
    // Counted; the schedulers are taken from it.
    void SetPlaybackServices(IPlaybackServices* services);
    void SetMonitorsChain(const std::wstring& chain) { m_wsMonitorsChain = chain; }
    const std::wstring& GetMonitorsChain() const { return m_wsMonitorsChain; }
    // The first monitor of the chain (the requesting monitor's channel); 0 before Init.
    unsigned int GetFirstMonitor() const { return m_iNumMonitors > 0 ? m_puiMonitorIDs[0] : 0; }
    void SetDeviceID(int device) { m_iDeviceID = device; }
    void SetStorageHostType(EStorageHostType type) { m_eshtStorageHostType = type; }
    void SetFileEncryption(bool enable, const std::wstring& key);
    void SetSendLocations(bool send) { m_bSendLocations = send; }
    // The folder no file of the playback may lie outside of (links resolved); empty: none.
    void SetRootFolder(const std::wstring& root) { m_wsRootFolder = root; }

    // ---- Commands ----
    // Opens directory path + base name (".mfd", ".mif" or ".index", the media file and an
    // optional ".header"); the relative directory is what the monitor is told.
    bool Init(const std::wstring& relativeDirectory, const std::wstring& directoryPath,
              const std::wstring& baseName);
    void SendAgentInitializationMessage();
    bool Play(int commandIndex, bool resetBuffer);
    void Pause(int commandIndex);
    void Stop(int commandIndex);
    bool SetPosition(int commandIndex, int indexPosition, bool resetBuffer);
    bool FindTime(int seconds);
    bool SetFrameRate(int frameRate);
    bool SetSpeedFactor(double speed);
    bool SetNextMediaFile(int commandIndex);
    bool ResendPackets(int packetNumber, int count);
    void SetCommandIndex(int commandIndex);
    void Close();

    // ---- Scheduled tasks (context the agent; each holds one reference). Reads and sends
    // carry a ticket as their identifier, the location send 0. ----
    static void TimeToReadNextFrame(IScheduler* scheduler, void* agent, int id, bool& reschedule);
    static void TimeToSendNextPacket(IScheduler* scheduler, void* agent, int id, bool& reschedule);
    static void TimeToSendLocationPacket(IScheduler* scheduler, void* agent, int id, bool& reschedule);
    static void TimedEventCancelled(IScheduler* scheduler, void* agent, int id);

    bool HandleTransportDone(const void* data, int length, int result) override;

    // The pause after a frame, microseconds.
    unsigned long long GetSleepTimeMicroSeconds(int channel, unsigned long long current,
                                                unsigned long long next) const;

    // ---- State, for the collection and the tests ----
    int GetPlayingState();
    int GetIndexPosition();
    unsigned long long GetFrameCount();
    int GetRecordedDevice() const { return m_iRecordedDevice; }
    const std::wstring& GetBaseName() const { return m_wsBaseName; }
    bool IsEndReached();
    double GetSpeedFactor();
    int GetFrameRate();
    // The delay of the last read that the agent scheduled, microseconds.
    long long GetLastReadDelay();

protected:
    virtual ~CPlaybackAgent();

private:
    bool ReadDescription(const std::wstring& basePath);
    bool OpenIndexFile(const std::wstring& basePath);
    void ReadHeaderFile(const std::wstring& basePath, bool& present);
    bool ReadIndexSetMediaPos();
    bool ReadRecordAt(unsigned long long index, int& channel, unsigned long long& offset,
                      unsigned long long& time);
    void Decrypt(unsigned char* data, unsigned int length);
    void FillTemplates();
    void CloseFiles();
    void RemoveScheduledWork();

    void ScheduleReadNextFrame(long long delay, const char* name);
    void ScheduleSendNextPacket();
    void ScheduleSendRetry();
    void ScheduleSend(long long delay, const char* name);
    void RemovePendingRead();
    void RemovePendingSend();
    void ReadNextFrame(int ticket);
    bool ReadAndSendLocationPacket();
    void SendNextPacket();
    void AdvanceFrame();
    bool SendCurrentMediaPacket();
    bool SendCurrentLocationPacket();
    // After a packet completed: a read when the position changed, else the next send.
    void ContinueAfterPacket();
    void CheckChangingFiles();
    bool IsEndedAtFileEnd() const;

    CMutualExclusion m_meLock;

    // identity and route
    int m_iAgentNumber;
    IPlaybackServices* m_ppsServices;
    IScheduler* m_pisReading;
    IScheduler* m_pisSending;
    std::wstring m_wsMonitorsChain;
    unsigned int* m_puiMonitorIDs;
    int m_iNumMonitors;
    int m_iDeviceID;
    EStorageHostType m_eshtStorageHostType;
    bool m_bSendLocations;
    unsigned m_uiMaxPacketDataSize;
    int m_iCommandIndex;

    // file set
    std::wstring m_wsRootFolder;
    std::wstring m_wsRelativeDirectory;
    std::wstring m_wsDirectoryPath;
    std::wstring m_wsBaseName;
    std::wstring m_wsExtension;
    int m_iRecordedDevice;
    bool m_bLocalDevice;
    mu::STimeComponents m_tcStartTime;
    unsigned long long m_ullStartSeconds;
    mu::STimeComponents m_tcEndTime;
    SAudioChannelAttributes m_acaAudio;
    SVideoChannelAttributes m_vcaVideo;
    bool m_bAudioPresent;
    bool m_bVideoPresent;
    bool m_bEncryptionConfigured;
    std::string m_strConfiguredKey;
    bool m_bEncrypted;
    std::string m_strKey;
    int m_iKeyPosition;
    std::vector<unsigned char> m_vHeader;
    CFileAccess m_faIndex;
    CFileAccess m_faMedia;
    int m_iIndexVersion;
    unsigned long long m_ullFrameCount;
    unsigned long long m_ullMediaSize;

    // current frame
    int m_iIndexPosition;
    int m_iChannel;
    unsigned long long m_ullOffset;
    unsigned long long m_ullTimestamp;
    int m_iNextChannel;
    unsigned long long m_ullNextOffset;
    unsigned long long m_ullNextTimestamp;
    // The stored size the index gives for the frame at the next offset (0 in ".index" files).
    unsigned int m_uiNextSize = 0;
    unsigned long long m_ullFirstTimestamp;
    unsigned long long m_ullLastTimestamp;
    unsigned long long m_ullDuration;
    std::vector<unsigned char> m_vFrame;
    unsigned int m_uiFrameSize;
    unsigned int m_uiRemaining;
    unsigned int m_uiDataPosition;
    // A frame was read and the agent has not moved past it yet.
    bool m_bFrameLoaded;
    // The part in flight: the hub reads it while the agent's lock is released.
    std::vector<unsigned char> m_vPart;
    // A file that ends without an end-of-stream record: the sizes seen at the last end of
    // its index.
    bool m_bEndWait;
    unsigned long long m_ullEndWaitFrames;
    unsigned long long m_ullEndWaitMediaSize;

    // pacing
    double m_dSpeed;
    int m_iFrameRate;
    int m_iVideoBitrate;
    int m_iAudioBitrate;
    unsigned long long m_ullLeadAllowance;
    unsigned long long m_ullSleepSum;
    unsigned long long m_ullElapsed;
    unsigned long long m_ullLongestFrame;
    CPreciseTimer m_ptReadWait;
    CPreciseTimer m_ptFrame;
    CPreciseTimer m_ptPause;
    CPreciseTimer m_ptFileCheck;
    bool m_bPauseRunning;
    int m_iPacketNumber;
    long long m_llLastReadDelay;

    // flags
    int m_iPlayingState;
    bool m_bPositionChanged;
    bool m_bRepositioning;
    bool m_bPacketInFlight;
    bool m_bEndReached;
    // The end-of-stream packet found no free packet: it is tried again.
    bool m_bEndPending;
    // A packet is with the hub and the agent's lock is let go meanwhile.
    bool m_bSendCallActive;
    // Counts the frames loaded and the positionings, so that a send that let the lock go
    // knows whether its frame is still the current one.
    unsigned int m_uiFrameGeneration;
    // The identifiers of the read and the send that may run next; a task whose identifier
    // is no longer current does nothing.
    int m_iReadTicket;
    int m_iSendTicket;

    SPlaybackMediaPacket m_spmpMedia;
    SLocationPlaybackPacket m_slppLocation;
    CPlaybackLocationFinder m_plfLocations;
};

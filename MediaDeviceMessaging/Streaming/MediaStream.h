#pragma once

// One live stream of one device channel: it keeps the stream's latest packets by serial
// number for resends, hands them in serial order to the local handlers and guests (waiting a
// bounded time for missing packets), asks the device for missing packets over lossy paths,
// answers monitors' resend requests, keeps the two target sets (local: kind 0; remote: kinds
// 1 and 2) and the codec headers of the stream's two encoders.
//
// Made as AutoDeleteThreadObjectImpl<CMediaStream>; the streaming map holds one reference,
// callers hold others through CStickyScope, a scheduled missing-packets request holds one.
//
// Locks: the stream mutex guards targets, store and sequence state. The streaming map takes
// it inside its own mutex; the stream never takes the map's mutex while it holds its own: a
// reserved-map eviction that Update causes is completed after the stream mutex is released.
// The encoder headers have a lock of their own that is taken last and calls nothing: a
// recorder that Update feeds asks the streaming map for the headers of this and the other
// streams of the device while this stream's mutex is held.

#include <set>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Runtime/Sticky.h"
#include "Streaming/MediaPacketsStitcher.h"
#include "Streaming/MediaStreamManagement.h"
#include "Connections/StreamSource.h"
#include "Connections/StreamTarget.h"
#include "Streaming/StreamTargetsVector.h"
#include "Wire/MediaPacket.h"
#include "Wire/MessagingEnumerations.h"

class CGuestMonitorChannel;
class CMessagingConnnectionContext;
class CStreamReservedPacketsMap;
class IScheduler;
struct SBinaryPacketFields;

class CMediaStream : public virtual ISticky
{
public:
    // Resend window and maximum delay as a new stream has them (microseconds).
    static constexpr unsigned long long DEFAULT_RESEND_WINDOW = 1000000ULL;
    static constexpr unsigned long long DEFAULT_MAX_DELAY = 3000000ULL;
    // A resend request is answered with its newest packets, this many at most.
    static constexpr unsigned int MAX_RESENT_PER_REQUEST = 50;
    // Missing packets are asked for after this delay (microseconds).
    static constexpr long long MISSING_PACKETS_REQUEST_DELAY = 100000;

    // The codec configuration of one of the device's encoders of the channel.
    struct SEncoderVars
    {
        CMemBlockPtr m_mbpHeader;
        CMemBlockPtr m_mbpSPS;
        CMemBlockPtr m_mbpPPS;
        unsigned char* m_pHeader = nullptr;
        unsigned int m_uiRawHeaderSize = 0;
        unsigned int m_uiMP4HeaderSize = 0;
        bool m_bReady = false;

        bool ExtractH264Header(const SMediaPacket& packet, SBinaryPacketFields* binary);
        bool ExtractAACHeader(const SMediaPacket& packet);
        bool SetMP4VideoStreamHeader();
        void ClearHeaders() { m_bReady = false; }
        int GetMP4StreamHeader(CMemBlockPtr& header);
        int GetMP4StreamHeader(void** header);
        int ReportState(const wchar_t* name, char* buffer, int size);
    };

    CMediaStream();
    // As the streaming map sets a new stream up: the key and the hub.
    CMediaStream(const SStreamSource& source, IMediaStreamManagement* hub = nullptr);

    CMediaStream(const CMediaStream&) = delete;
    CMediaStream& operator=(const CMediaStream&) = delete;

    // ---- Set-up ----

    // The hub is not counted (see IMediaStreamManagement).
    void SetManagement(IMediaStreamManagement* hub) { m_pmsmHub = hub; }
    void SetLogger(IXMLLogger* logger);
    void SetSendingScheduler(IScheduler* scheduler);
    void SetSource(const SStreamSource& source) { m_ssSource = source; }
    const SStreamSource& GetSource() const { return m_ssSource; }
    void SetMaxDelay(unsigned long long delay) { m_ullMaxDelay = delay; }
    unsigned long long GetMaxDelay() const { return m_ullMaxDelay; }
    unsigned long long GetResendWindow() const { return m_ullResendWindow; }
    void SetResendWindow(unsigned long long window) { m_ullResendWindow = window; }
    EMediaCodec UpdateCodec();
    void SetCodec(EMediaCodec codec) { m_emcCodec = codec; }
    EMediaCodec GetCodec() const { return m_emcCodec; }
    // Sizes (or rebuilds) the packet store from the hub's packet-rate estimate.
    void UpdatePacketsMap();
    // The store's capacity, 0 without a store.
    unsigned int GetStoreCapacity();
    int GetNumPacketsInMap();
    bool IsPacketInMap(unsigned int serial);
    // Enters a serial without a packet (as the hub's own bookkeeping sees kept packets).
    void AddPacketToMap(unsigned int serial);

    // ---- Packets ----

    // Stores and orders one device packet (context null for a locally produced one); true when
    // the hub kept the packet in its reserved map. targets, when given, receives the stream's
    // targets as they were under the same lock, for the caller's own distribution.
    bool Update(const SMediaPacket& media, SBinaryPacketFields* packet, CMessagingConnnectionContext* context,
                CStreamTargetsVector* targets = nullptr);
    // A locally produced packet feeds the Recording encoder while there are local targets.
    void UpdateLocal(const SMediaPacket& media);
    // Resends the stored packets first .. first + count - 1 (the newest 50 at most) to the
    // context; the number handed over.
    int SendStoredPackets(unsigned int first, unsigned int count, CMessagingConnnectionContext* context);
    // The hub takes a stored packet back.
    void RemovePacketFromMap(unsigned int serial);
    void GetResendingStats(unsigned int& received, unsigned int& resent, unsigned int& unserved, bool adapt);
    // The store's late and dropped-late counters of the current statistics period.
    void GetLateCounts(unsigned int& late, unsigned int& droppedLate);
    void HandlePeriodComplete();
    unsigned int GetLastPeriodFrameStartCount() const { return m_uiLastPeriodFrames; }
    bool GetLastSerialIndex(unsigned int& serial);
    unsigned int GetLastDistributedSerial(bool& started);
    bool GetLastCompletePacketTimestamp(unsigned long long& timestamp);
    void SetLastCompletePacketTimestamp(unsigned long long timestamp);
    // The guests' frame stitching: true with the frame in the block once the packet completes
    // one; and a byte of the frame held complete (false outside it).
    bool StitchMediaPacket(const SMediaPacket& media, CMemBlockPtr& frame);
    bool GetByteFromCompletePacketOffset(int offset, unsigned char& byte);
    bool HaveParameterSetsBeenSeen() const { return m_bParameterSetsSeen; }
    void SetParameterSetsSeen(bool seen) { m_bParameterSetsSeen = seen; }

    // ---- Targets ----

    // A guest target's channel (when given) joins the stream's guest channels list.
    bool AddTarget(const SStreamTarget& target, bool& first, CGuestMonitorChannel* guest = nullptr);
    // Compatibility form: true when the target joined.
    bool AddTarget(const SStreamTarget& target);
    bool RemoveTarget(const SStreamTarget& target, bool& emptied);
    bool RemoveTarget(const SStreamTarget& target);
    void GetStreamTargets(CStreamTargetsVector& targets);
    void GetStreamTargets_Unprotected(CStreamTargetsVector& targets);
    void CountTargets(int& kind0, int& kind1, int& kind2);
    int GetTargetsCount();
    bool IsNotRequired();
    int GetNumEncoderTargets(EMediaStreamDestination destination);

    // ---- Encoder headers ----

    bool ExtractStreamHeader(const SMediaPacket& media, EMediaStreamDestination destination,
                             SBinaryPacketFields* packet);
    // The header copied into header; its length, 0 when none.
    int GetMP4StreamHeader(EMediaStreamDestination destination, CMemBlockPtr& header);
    // The stream's own header buffer, which the next header of the stream replaces: for a
    // caller that finishes with it before more packets arrive.
    int GetMP4StreamHeader(EMediaStreamDestination destination, void** header);

    // ---- Recording of the stream's traffic (the hub's) ----

    int GetRecordingIndex() const { return m_iTrafficRecordingID; }
    void SetRecordingIndex(int id) { m_iTrafficRecordingID = id; }

    void ReleaseResources();
    int ReportState(char* buffer, int size);

    // Scheduled request for missing packets (context: the connection; id: the first missing).
    void TimeToRequestMissingPackets(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortMissingPacketsRequest(IScheduler* scheduler, void* context, int id);

protected:
    virtual ~CMediaStream();

private:
    void UpdatePacketsMap_Unprotected(int rate);
    void ReleaseAllPackets();
    void DistributePacketsSequence(unsigned int& last, CStreamTargetsVector& targets);
    void DistributeAllSequentialPacketsFrom(CStreamTargetsVector& targets);
    // Feeds a stored packet to the Broadcast encoder and marks its record.
    void MarkBroadcastHeaders(SMediaPacket& media, SBinaryPacketFields* packet);
    void LogSkipping(unsigned int current, bool longDelay, bool longQueue, bool manyPackets);

    std::set<SStreamTarget> m_setLocalTargets;
    std::set<SStreamTarget> m_setRemoteTargets;
    // The guests of m_setRemoteTargets with their channels (null without guests).
    CGuestTargetChannels::TShared m_pGuestChannels;
    CStreamReservedPacketsMap* m_psrpmStore = nullptr;
    IMediaStreamManagement* m_pmsmHub = nullptr;
    IXMLLogger* m_pxlLogger = nullptr;
    CScheduledTaskMethod<CMediaStream>* m_pstmRequestTask;
    IScheduler* m_pisSendingScheduler = nullptr;
    SStreamSource m_ssSource;
    EMediaCodec m_emcCodec = EMC_UNDEFINED;
    SEncoderVars m_aevEncoders[NUM_EMSD_MEDIA_STREAM_DESTINATIONS];
    unsigned long long m_ullLastReceivedTimestamp = 0;
    unsigned long long m_ullLastCompleteTimestamp = 0;
    unsigned long long m_ullResendWindow = DEFAULT_RESEND_WINDOW;
    unsigned long long m_ullMaxDelay = DEFAULT_MAX_DELAY;
    unsigned int m_uiLastReceivedSerial = 0;
    unsigned int m_uiCurrentPeriodFrames = 0;
    unsigned int m_uiLastPeriodFrames = 0;
    unsigned int m_uiLastDistributedSerial = 0;
    bool m_bAnyPacketReceived = false;
    bool m_bParameterSetsSeen = false;
    bool m_bLastCompleteTimestampValid = false;
    bool m_bDistributionStarted = false;
    bool m_bLatestThroughConnection = false;
    int m_iTrafficRecordingID = -1;
    CMutualExclusion m_meExclusion;
    // Guards m_aevEncoders; taken after m_meExclusion, or alone.
    CMutualExclusion m_meHeaders;
    CMediaPacketsStitcher m_mpsStitcher;
};

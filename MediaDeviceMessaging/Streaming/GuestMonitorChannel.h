#pragma once

// One outside viewer of a device's live video and/or audio: an RTSP, RTMP or HTTP-FLV
// player. It is a stream target of kind 2 named by its guest channel identifier. It keeps
// what the protocol handlers need between requests and what the media distribution needs
// between packets: the channels, format and carrier, the bound connection, the RTP senders,
// ports, interleave channels and clocks, and two byte rings: the pending ring (packets of
// one medium waiting for the other) and the sending ring (framed bytes waiting for the
// connection). RTMP and HTTP-FLV guests keep their media as messages instead, whose bodies
// they share with the other guests of the stream: the messages of one medium waiting for the
// other, and the messages waiting for the connection. Created as
// AutoDeleteThreadObjectImpl<CGuestMonitorChannel>.

#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/Sticky.h"
#include "Connections/LiveStreamInterfaces.h"
#include "Streaming/GuestMediaMessage.h"
#include "Wire/MessagingEnumerations.h"

class CMessagingConnnectionContext;
class IInternetConnection;
class CSafeStreamBuffer;
class CSocketRef;
class IPacketsSender;

class CGuestMonitorChannel : public IGuestMonitorChannel
{
public:
    enum EMediaStreamFormat : int
    {
        EMSF_UNDEFINED = 0,
        EMSF_RTMP = 1,
        EMSF_HTTP_FLV = 3,
        EMSF_RTSP = 4
    };
    enum EGuestState : int
    {
        EGS_CREATED = 0,
        EGS_ATTACHED = 1,
        EGS_PLAYING = 2
    };

    static const int BUFFER_SIZE = 0x20000;
    // A pending packet's block header: device time (8 bytes) and payload size (4 bytes).
    static const int PENDING_HEADER_SIZE = 12;
    static const int MAX_PENDING_PAYLOAD = BUFFER_SIZE - PENDING_HEADER_SIZE;

    CGuestMonitorChannel();
    virtual ~CGuestMonitorChannel();

    CGuestMonitorChannel(const CGuestMonitorChannel&) = delete;
    CGuestMonitorChannel& operator=(const CGuestMonitorChannel&) = delete;

    // ---- IGuestMonitorChannel ----
    unsigned int GetIdentifier() override { return m_uiGuestChannelID; }
    CSafeStreamBuffer* GetReliableSendingBuffer() override { return m_pssbSending; }
    void AddAttachedContext() override { ++m_iUseCount; }

    // ---- Connection ----
    void SetConnectionContext(CMessagingConnnectionContext* context);
    // Drops the channel's context only when it is this one.
    void ReleaseConnectionContext(CMessagingConnnectionContext* context);
    CMessagingConnnectionContext* GetConnectionContext(CStickyScope& scope);
    // Whether a context is bound, without a reference (it may go at any moment after).
    bool HasConnectionContext() const { return m_bHasContext.load(std::memory_order_acquire); }
    // The distribution lock held: the bound context without a reference of the caller's. The
    // channel's own reference keeps it: a context let go while another thread holds the lock
    // is released once that thread has let the lock go (ReleaseRetiredContexts).
    CMessagingConnnectionContext* DistributionContext() const
    {
        return m_pmccContext.load(std::memory_order_acquire);
    }
    // The distribution lock held: the context's connection, looked up only when the context
    // or its connection changed since the last call; the channel keeps a reference on it.
    IInternetConnection* DistributionConnection(CMessagingConnnectionContext* context);
    // Releases the contexts let go while a distribution held the lock; the lock is free.
    void ReleaseRetiredContexts()
    {
        if (m_bContextsRetired.load(std::memory_order_acquire))
            ReleaseRetiredContextsNow();
    }
    // The guest channels map let the channel go: streams that still hold it pass it over.
    void MarkRemoved() { m_bRemoved.store(true, std::memory_order_release); }
    bool IsRemoved() const { return m_bRemoved.load(std::memory_order_acquire); }

    // Starts the channel over: lengths, counters, times, intervals, interleave channels,
    // pending count, failures, the RTMP stream, the progress flags and both rings.
    void ResetClientSessionParameters();
    void StartTimer();
    void SetLastMediaDataLength(int length);
    void SetReferenceTimestamp(unsigned long long time);
    void SetVideoFrameRate(int rate);
    void SetAudioSampleRate(int rate);

    // ---- Pending ring ----
    char* PrepareToWritePendingPacket(ESourceChannelType type, unsigned long long time, int size);
    bool CommitPendingPacket(void* payload, int size);
    char* GetPendingPacket(ESourceChannelType& type, unsigned long long& time, int& size);
    bool ReleasePendingPacket(void* payload, int size);
    bool ArePendingPacketsUsed() const;

    // ---- Media messages of RTMP and HTTP-FLV guests (the distribution lock held) ----
    // Keeps a message of one medium until the other catches up; false when the waiting
    // messages would pass BUFFER_SIZE bytes.
    bool HoldPendingMessage(SGuestMediaMessage&& message);
    // The oldest waiting message, or null.
    const SGuestMediaMessage* FrontPendingMessage() const;
    SGuestMediaMessage TakePendingMessage();
    // True when a video message was among them.
    bool DropPendingMessages();
    int GetPendingMessageCount() const { return static_cast<int>(m_dqPendingMessages.size()); }
    // Queues a message for the connection; false when the queued messages would pass
    // BUFFER_SIZE bytes.
    bool QueueOutgoingMessage(SGuestMediaMessage&& message);
    // Hands the queued messages in order to the connection, as many whole ones as its queue
    // has room for, in one gathered write; true when any went. When some are left, the
    // connection is asked for CE_WRITE (a whole gathered write brings none).
    bool FlushOutgoingMessages(CMessagingConnnectionContext* context);
    // Messages are dropped whole: the guest's stream stays framed. True when a video message
    // was among them.
    bool DropOutgoingMessages();
    int GetOutgoingMessageCount() const { return static_cast<int>(m_dqOutgoingMessages.size()); }
    // Whether the queued messages are worth a write now, at the device time given: for a
    // guest whose media wait for each other, once a picture is among them (the audio before it
    // goes with it), when they have waited 100 ms or fill half the queue; otherwise any.
    bool AreOutgoingMessagesDue(unsigned long long time) const;
    int GetOutgoingBytes() const { return m_iOutgoingBytes; }

    // ---- RTP senders and ports ----
    void SetTargetVideoPacketsSender(IPacketsSender* sender);
    void SetTargetAudioPacketsSender(IPacketsSender* sender);
    void SetTargetControlPacketsSender(IPacketsSender* sender);
    // Video and audio senders to port, the control sender to port + 1; an empty address
    // keeps each sender's own remote address.
    void SetTargetPort(const char* address, int port, bool multicast);
    void SetTargetVideoPort(const char* address, int port, bool multicast);
    void SetTargetAudioPort(const char* address, int port, bool multicast);
    IPacketsSender* GetPacketsSenderForChannel(ESourceChannelType type, CStickyScope& scope);
    IPacketsSender* GetControlPacketsSender(CStickyScope& scope);
    // The RTCP socket of the audio track's port pair (the video track's is the control sender).
    void SetAudioControlPacketsSender(IPacketsSender* sender);
    // RTP over UDP sent in batches rather than through the track's sender: per track (0 video,
    // 1 audio) the socket of its port pair when guests share the pair (counted; null for none)
    // and the player's address once the sender is aimed at a unicast one. Set and read under
    // the distribution lock.
    void SetTrackSocket(int track, CSocketRef* socket);
    // The socket and the address, when both are known.
    bool GetTrackDestination(int track, CSocketRef*& socket, sockaddr_in& target) const;

    // ---- Format, carrier and clocks ----
    void SetStreamFormat(EMediaStreamFormat format);
    // Set under the distribution lock; read without it too.
    EMediaStreamFormat GetStreamFormat() const { return m_eStreamFormat.load(std::memory_order_acquire); }
    // RTMP and HTTP-FLV players take whole units only: the parts of one are nothing to them.
    bool TakesWholeUnitsOnly() const
    {
        EMediaStreamFormat format = GetStreamFormat();
        return format == EMSF_RTMP || format == EMSF_HTTP_FLV;
    }
    void SetTransportLayerProtocol(ETransportLayerProtocol protocol);
    ETransportLayerProtocol GetTransportLayerProtocol() const { return m_eCarrier; }
    int GetAudioRTPFrequency() const { return m_iAudioSampleRate; }
    // H.264 over RTP runs on the 90 kHz clock whether or not the guest has audio.
    int GetVideoRTPFrequency() const { return VIDEO_RTP_CLOCK; }
    int GetRTPFrequency(ESourceChannelType type) const;
    int GetInterleaveIndex(ESourceChannelType type) const;
    // Track 1 audio, track 2 video.
    int GetTargetPortNumberForTrack(int track) const;

    // Moves one contiguous block of the sending ring to the connection as far as it can take;
    // true when bytes moved.
    bool FlushSendingBuffer();
    // False once a flush found the sending ring empty and nothing was written since: a flush
    // would find nothing to move.
    bool MayHaveQueuedSendingBlocks() const { return m_bSendingQueued.load(std::memory_order_acquire); }
    // Writes one block (an RTP packet, a tag, a reply) into the sending ring; false when the
    // ring has no room for it. One writer at a time (the caller holds the distribution lock).
    // A kept block (a protocol answer) survives DropQueuedSendingBlocks.
    bool WriteSendingBlock(const void* data, int size, bool keep = false);
    // Empties the sending ring, but keeps the rest of a block whose start the connection
    // already has, so that the peer's stream stays framed, and the kept blocks not yet sent.
    void DropQueuedSendingBlocks();
    // One report entry; the characters written (0 when it does not fit).
    int ReportState(char* buffer, int size);

    static const int VIDEO_RTP_CLOCK = 90000;

    // ---- Plain members: set by the hub and the protocol handlers ----
    int m_iDeviceID;
    int m_iVideoChannelIndex;
    int m_iAudioChannelIndex;
    unsigned int m_uiGuestChannelID;
    // Written by the relay, read by state reports.
    std::atomic<int> m_iLastMediaDataLength;
    std::atomic<int> m_iLargestMediaDataLength;
    unsigned int m_uiMediaUnitCounter;
    int m_iVideoFrameRate;
    int m_iVideoFrameInterval;
    int m_iAudioSampleRate;
    int m_iAudioFrameInterval;
    int m_iLargestFrameInterval;
    int m_iVideoInterleaveChannel;
    int m_iAudioInterleaveChannel;
    int m_iPendingPackets;
    int m_iPendingAllocationFailures;
    int m_iSendingAllocationFailures;
    int m_iVideoTargetPort;
    int m_iAudioTargetPort;
    int m_iUseCount;
    int m_iStreamingCount;
    int m_iRTMPMessageStreamID;
    unsigned long long m_ullReferenceTime;
    long long m_llTotalMediaBytes;
    bool m_bVideoHeaderSent;
    bool m_bAudioHeaderSent;
    bool m_bSDPSent;
    bool m_bReferenceTimeSet;
    bool m_bParameterSetsSeen;
    bool m_bMetadataSent;
    bool m_bPlayStartSent;
    bool m_bMulticastAllowed;
    std::string m_sIdentifier;
    ESourceChannelType m_ePendingChannelType;
    CPreciseTimer m_ptVideoTimer;
    CPreciseTimer m_ptAudioTimer;
    CMemBlockPtr m_mbBuild;
    IXMLLogger* m_pxlLogger; // not counted
    int m_iGuestState;
    // RTP state per track (0 video, 1 audio): the next sequence number, the index of the last
    // device packet and whether one was seen, the NAL header byte of the video unit under
    // way and whether the unit's start was seen without a gap since.
    unsigned short m_ausRTPSequence[2];
    unsigned int m_auiLastPacketIndex[2];
    bool m_abPacketIndexKnown[2];
    // Per track: the time (microseconds) of the last complete device packet, and whether one came.
    unsigned long long m_aullLastCompleteTime[2];
    bool m_abLastCompleteKnown[2];
    unsigned char m_ucVideoNalHeader;
    bool m_bVideoUnitOpen;
    // The guest's video has started at a key frame (for RTSP with the parameter sets in band
    // before it); until then its video units are passed over.
    bool m_bKeyFrameSent;
    // FLV and RTMP guests: the units of the next picture that came before its slices (SEI),
    // as length-prefixed NAL units; they go out in one tag with the picture.
    std::string m_sHeldVideoUnits;
    // FLV and RTMP guests: the first byte of an audio tag body for the channel's codec (0xAF:
    // AAC, whose frames come in ADTS and need a sequence header; G.711 and PCM: the raw
    // samples follow the byte).
    unsigned char m_ucFLVAudioFlags = 0xAF;
    // The local RTP ports of the UDP tracks (0: none), pairs reserved in the guest channels map.
    int m_iVideoLocalPort;
    int m_iAudioLocalPort;

    // Serialises the media of the guest's tracks into its buffers.
    CMutualExclusion& DistributionLock() { return m_meDistribution; }
    // A pass over many guests touches each one's state once: the processor is asked to fetch
    // what the pass reads of a guest a few guests ahead.
    void PrefetchDistributionState() const;

    CSafeStreamBuffer* PendingBuffer() { return m_pssbPending; }
    CSafeStreamBuffer* SendingBuffer() { return m_pssbSending; }

private:
    void AimSender(IPacketsSender* sender, const char* address, int port, bool multicast);
    // Notes where the track's sender now sends, for the batched path.
    void NoteTrackTarget(int track, IPacketsSender* sender, int port, bool multicast);
    IPacketsSender* TakeSender(IPacketsSender* const& slot, CStickyScope& scope);
    // A context the channel held: released now when no distribution holds the lock, otherwise
    // kept until one lets it go.
    void LetContextGo(CMessagingConnnectionContext* context);
    void ReleaseRetiredContextsNow();
    // The distribution lock held: the kept connection, taken out.
    IInternetConnection* TakeDistributionConnectionLocked();

    void ResetSendingBlocksLocked();
    bool RequeueSendingBlockLocked(const std::string& bytes, bool keep);

    // Changed under m_meExclusion; read without it under the distribution lock.
    std::atomic<CMessagingConnnectionContext*> m_pmccContext;
    std::atomic<bool> m_bHasContext{false};
    // Contexts let go while a distribution held the lock (m_meExclusion), each counted.
    std::vector<CMessagingConnnectionContext*> m_vRetiredContexts;
    std::atomic<bool> m_bContextsRetired{false};
    // The distribution lock: the connection of m_pmccConnectionOf (compared only) under the
    // context's connection serial when it was taken (counted).
    IInternetConnection* m_piicDistributionConnection = nullptr;
    const CMessagingConnnectionContext* m_pmccConnectionOf = nullptr;
    unsigned long long m_ullConnectionSerial = 0;
    std::atomic<bool> m_bRemoved{false};
    std::atomic<bool> m_bSendingQueued{false};
    // Block boundaries of the sending ring, under the channel lock: the running totals of
    // bytes written and handed to the connection, and the end of each block not yet handed
    // over whole (the front block starts at the last end popped).
    std::deque<unsigned long long> m_dqSendingBlockEnds;
    // Copies of the kept blocks still queued, by their end.
    std::map<unsigned long long, std::string> m_mapKeptSendingBlocks;
    unsigned long long m_ullSendingWritten;
    unsigned long long m_ullSendingRead;
    unsigned long long m_ullSendingBlockStart;
    // The front block is the rest of one whose start the connection got before a drop.
    bool m_bSendingFrontStarted;
    CSafeStreamBuffer* m_pssbPending;
    CSafeStreamBuffer* m_pssbSending;
    std::deque<SGuestMediaMessage> m_dqPendingMessages;
    int m_iPendingBytes;
    std::deque<SGuestMediaMessage> m_dqOutgoingMessages;
    int m_iOutgoingBytes;
    int m_iOutgoingPictures;
    CMutualExclusion m_meExclusion;
    CMutualExclusion m_meDistribution;
    IPacketsSender* m_ppsVideo;
    IPacketsSender* m_ppsAudio;
    IPacketsSender* m_ppsControl;
    IPacketsSender* m_ppsAudioControl;
    CSocketRef* m_apsrTrackSockets[2] = {nullptr, nullptr};
    sockaddr_in m_asaTrackTargets[2] = {};
    bool m_abTrackTargetKnown[2] = {false, false};
    std::atomic<EMediaStreamFormat> m_eStreamFormat;
    ETransportLayerProtocol m_eCarrier;
    int m_iRTSPClientStage;
};

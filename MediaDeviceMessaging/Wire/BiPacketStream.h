#pragma once

// One reliable, ordered byte stream in each direction between two peers over UDP. The bytes
// are cut into numbered Data packets (type 44) of the hub's binary packet pool, sent through a
// datagram sender, kept until the peer acknowledges them (types 45 and 53) and resent on a
// timer; the peer's Data packets are put back in order and delivered by Receive. A session
// byte in every packet tells one session from the next; start (47, 48), features (54), alive
// (62), end (49) and reset (46) packets manage it. Created as
// AutoDeleteThreadObjectImpl<CBiPacketStream>.

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "Runtime/LoggerInterfaces.h"
#include "Network/ConnectionInterfaces.h"
#include "Network/DeferredDatagrams.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Runtime/SeededHash.h"
#include "Wire/BinaryPacketFields.h"

class CLossLessPacketsMap;
class CMutexProtection;
class IPacketStreamHub;

class CBiPacketStream : public IInternetConnection, public CDeferredDatagrams::IEndHandler
{
public:
    // Indexes of the pending-task counters.
    enum EStreamPacketType
    {
        ESPT_DATA = 0,
        ESPT_CLIENT_START = 1,
        ESPT_ACK = 2,
        ESPT_RESET = 3,
        ESPT_RESEND = 4,
        ESPT_SERVER_START = 5,
        ESPT_END = 6,
        ESPT_MULTI_ACK = 7,
        ESPT_FEATURES = 8,
        ESPT_ALIVE = 9,
        NUM_STREAM_PACKET_TYPES = 10
    };

    static const unsigned int FRAME_SIZE = 1100;
    static const unsigned int FEATURE_MULTI_ACK = 1;
    static const unsigned int FEATURE_ALIVE = 2;
    static const int MAX_ACK_NUMBERS = 200;
    // Single Acks waiting beyond this many are found through an index.
    static const size_t ACKS_SCANNED = 16;
    static const long long CLIENT_START_INTERVAL = 2000000; // microseconds
    static const long long MIN_RESEND_TIME = 2000000;       // nanoseconds
    // Packets one run of the resend task sends at most.
    static const int MAX_SENDS_PER_RUN = 32;

    CBiPacketStream();

    CBiPacketStream(const CBiPacketStream&) = delete;
    CBiPacketStream& operator=(const CBiPacketStream&) = delete;

    // IInternetConnection
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* data, int length, IDataTransportHandler* handler) override;
    int Receive(void* buffer, int size) override;
    EConnectionStatus GetConnectionStatus() override;
    EReconnectResult Reconnect() override;
    EReadQueueStatus GetReadQueueStatus() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    long long GetOutputQueueDelayTime() override;
    const char* GetLocalAddress() const override;
    int GetLocalPort() const override;
    void SetLocalAddress(const char* address) override;
    void SetInterfaceName(const wchar_t* name) override;
    bool Connect(const char* host, bool allowResolution, int port, IConnectionProtocolManagement* receiver) override;
    bool HasTimePassedSincePeerNotification(long long microseconds) override;

    // Set-up by the connection context.
    void SetProtocolManagement(IPacketStreamHub* hub);
    void SetPacketsSender(IPacketsSender* sender);
    void SetRemoteAddress(const char* address, int port);
    void SetXMLLogger(IXMLLogger* logger);
    void AllocatePacketsMap(unsigned int packets);
    void ReleaseExternalObjects();
    // Replaces the clock of the stream's timing: resends, round trips and the peer's silence
    // (the raw clock when null). Before the stream is used.
    void SetClockSource(CPreciseTimer::PFN_RawClock clock);

    // Session.
    bool HandleClientStartPacket(SBinaryPacketFields* packet);
    bool HandleServerStartPacket(SBinaryPacketFields* packet);
    bool HandleFeaturesPacket(SBinaryPacketFields* packet);
    bool HandleEndPacket(unsigned char session);
    bool HandleResetPacket(unsigned char session);
    bool MatchAlivePacket(SBinaryPacketFields* packet, bool& returnPacket);
    bool ScheduleSendAlivePacket();
    bool ScheduleSendFeaturesPacket();
    bool SendConnectionStartPackets();
    bool IsTimeToReconnect();

    // Output.
    bool HandleAcknowledgePacket(SBinaryPacketFields* packet, bool& outputEmpty, bool& progress, bool& writeSpace);
    bool HandleMultiAckPacket(SBinaryPacketFields* packet, bool& outputEmpty, bool& progress, bool& writeSpace);
    void HandlePacketRTT(long long rtt);
    long long GetLastRTT();
    // The smoothed round-trip time and its mean deviation (nanoseconds); before the first
    // sample, the initial estimate and half of it.
    long long GetSmoothedRTT() const { return m_llSmoothedRTT; }
    long long GetRTTVariation() const { return m_llRTTVariation; }
    // The wait before a first resend: smoothed RTT + max(1 ms, 4 x variation), within
    // [MIN_RESEND_TIME, resend cap]; twice the initial estimate before any sample.
    long long GetResendTimeout() const;
    // The wait before the next send of a packet sent that many times: the resend timeout,
    // doubled for every send after the first, at most the resend cap.
    long long GetPacketResendTime(int sends);
    bool FindNextPacketToResend(long long now, SBinaryPacketFields** packet, long long& delay, bool& flag);
    bool IsEmptyOutputQueue();

    // Input.
    // Where a Data packet lies for the input side, before it is handed over: whether keeping
    // it would take a packet of the pool.
    enum EDataPlace
    {
        EDP_NOT_KEPT = 0,    // not taken: wrong session, stream not open, or beyond the window
        EDP_HAD = 1,         // already delivered or held: acknowledged again, never kept
        EDP_NEXT = 2,        // the one delivery waits for
        EDP_HELD_AHEAD = 3   // kept behind a gap until the gap is filled
    };
    EDataPlace LocateDataPacket(const SBinaryPacketFields* packet);
    bool HandleDataPacket(SBinaryPacketFields* packet, bool& returnPacket, bool& progress, bool& readable);
    // The acknowledgements gathered over an input thread's batch of datagrams leave at its end.
    void HandleBatchEnd() override;
    // Single Acks a wait holds at most: the own window, at least MAX_ACK_NUMBERS.
    unsigned int MaxAcksWaiting() const;

    // Shared helpers.
    // The sender with one reference for the caller, or null.
    IPacketsSender* HoldSender();
    bool SendPacket(SBinaryPacketFields* packet);
    bool ScheduleSendPacket(SBinaryPacketFields* packet, EStreamPacketType kind, const char* name);
    void Clear(EConnectionStatus status);
    void CorrectPeerInputSizes();

    // The stream's state for the connection's state report; the characters written.
    int DebugReport(char* buffer, int size);

    // The pool packets the stream holds: in the output map, those sent and not yet
    // acknowledged and those not yet sent; in the input map, those held behind a gap (not the
    // run from the next input number, which delivery takes next). Each map is read under its
    // own mutex, one after the other.
    struct SHeldPackets
    {
        unsigned int m_uiSentUnacknowledged = 0;
        unsigned int m_uiNotYetSent = 0;
        unsigned int m_uiBehindGaps = 0;
    };
    SHeldPackets CountHeldPackets();

    // Read-only views for reports and tests.
    unsigned char GetSession() const { return m_bySession; }
    bool IsServerSide() const { return m_bServerSide; }
    unsigned int GetNextOutputNumber() const { return m_uiNextOutputNumber; }
    unsigned int GetNextInputNumber() const { return m_uiNextInputNumber; }
    unsigned int GetPeerFeatures() const { return m_uiPeerFeatures; }
    unsigned int GetPeerWindow() const { return m_uiPeerWindow; }
    unsigned int GetPeerFrameSize() const { return m_uiPeerFrameSize; }
    unsigned int GetOwnWindow() const { return m_uiOwnWindow; }
    unsigned int GetResentCount() const { return m_uiResent; }
    int GetPendingTaskCount(EStreamPacketType kind) const { return m_aiPendingTasks[kind].load(); }

protected:
    virtual ~CBiPacketStream();

    // Tasks.
    void TimeToResend(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortReleaseStream(IScheduler* scheduler, void* context, int id);
    void TimeToSendPacket(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortSendPacket(IScheduler* scheduler, void* context, int id);
    void TimeToSendClientStartPacket(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void TimeToAcknowledge(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void TimeToAcknowledgeMultiple(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void TimeToSendAlivePacket(IScheduler* scheduler, void* context, int id, bool& reschedule);

private:
    // The stream's clock now, in nanoseconds.
    long long Now() const;
    unsigned int GetWindow() const;
    unsigned int GetFrameSize() const;
    // Packets in flight below which Send and the resend task send at once.
    unsigned int SendLimit() const;
    // Whether the packet left before the latest send the peer has acknowledged.
    bool SentBeforeLatestAcknowledged(const SBinaryPacketFields* packet) const;
    // How long after its send a packet overtaken by an acknowledged later send goes again.
    long long LossDetectionTime() const;
    // Keeps the latest acknowledged send and its round trip.
    void NoteAcknowledgedSend(const SBinaryPacketFields* packet, long long now);
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    void LogSessionMismatch(const wchar_t* text, unsigned char packetSession, bool withStatus);
    void LogStartPacket(const wchar_t* text, SBinaryPacketFields* packet, IBaseLogger::Severity severity);
    // A control packet of the hub with the stream's items, built; null when none or unbuilt.
    SBinaryPacketFields* TakeControlPacket(SBinaryPacketFields::EBinaryPacketType type, unsigned char session);
    // Builds a taken control packet; a packet that cannot be built goes back to the pool.
    bool BuildControlPacket(SBinaryPacketFields* packet);
    // Takes and builds a control packet that carries only the session byte (and the start or
    // features items of the stream); null when none or unbuilt.
    SBinaryPacketFields* MakeControlPacket(SBinaryPacketFields::EBinaryPacketType type, unsigned char session);
    // Marks a built packet to be sent once and returned to the pool afterwards.
    static void PrepareSendOnce(SBinaryPacketFields* packet);
    bool ScheduleControlPacket(SBinaryPacketFields::EBinaryPacketType type, unsigned char session,
                               EStreamPacketType kind, const char* name);
    bool ScheduleTask(IScheduledTask* task, long long delay, const char* name, void* context, int id);
    // The steps of Send. All but SendFragments run with m_meOutput held.
    bool JoinLastPacket(const void* data, int length, long long frame);
    bool WindowHasRoom(long long needed, long long window);
    bool AllocateFragments(SBinaryPacketFields** packets, int count);
    bool BuildFragments(SBinaryPacketFields** packets, int count, const void* data, int length, long long frame);
    long long QueueFragments(SBinaryPacketFields** packets, int count, int length);
    void MarkFragmentsSending(SBinaryPacketFields** packets, int count, IDataTransportHandler* handler);
    void SendFragments(SBinaryPacketFields** packets, int count, const void* data, int length,
                       IDataTransportHandler* handler);
    void HoldFragments(SBinaryPacketFields** packets, int count);
    void SendReleasedFragments(SBinaryPacketFields** packets, int count, int failed, const void* data, int length,
                               IDataTransportHandler* handler);
    bool StillInOutputMap(SBinaryPacketFields* packet);
    // Lengthens the delay before the packet's next send while the peer is silent: half the
    // smoothed round trip for every resend on a timeout since the peer was last heard, for a
    // packet sent before and not overtaken by an acknowledged later send.
    void SpaceForSilentPeer(const SBinaryPacketFields* packet, long long& delay) const;
    // GetPacketResendTime for a given resend timeout.
    long long ResendTime(long long timeout, int sends) const;
    // Whether the number lies within the window counted from the lowest unacknowledged
    // number, where the peer keeps it (it drops what lies beyond).
    bool InPeerWindow(unsigned int number);
    void ScheduleAcknowledge(unsigned int number);
    // The single Acks waiting, under m_meInput.
    bool IsAckWaiting(unsigned int number) const;
    void AddWaitingAck(unsigned int number);
    void ClearWaitingAcks();
    // Sends the single Acks waiting and empties the list.
    void SendWaitingAcks();
    // With m_meInput held (let go before the send): one Multi-Ack of the numbers collected.
    void SendCollectedAcks(CMutexProtection& input);
    void ReleaseAcknowledged(SBinaryPacketFields* packet, long long& now, bool& nowRead, bool& outputEmpty,
                             bool& progress, bool& writeSpace, bool& found);
    // After an acknowledgement, with the output mutex held (let go while packets are sent).
    void RestartFlowAfterAcknowledge(CMutexProtection& output);
    // An acknowledgement of a later send shows the packets sent before it lost once the loss
    // detection time has passed since their own send: the resend task is brought forward for
    // the earliest of them.
    void BringResendForwardForOvertaken(IScheduler* scheduler);
    // Sends the found packet when due and the packets due after it, at most
    // MAX_SENDS_PER_RUN; leaves the next packet found, its delay (spacing for a silent peer
    // applied) and whether one was found. True when the output map became empty.
    bool SendDuePackets(CMutexProtection& output, SBinaryPacketFields*& packet, bool& found, long long& delay);
    // The packet numbered after the given one when it waits for its first send and may leave
    // now (room in flight, within the peer's window); null otherwise.
    SBinaryPacketFields* NextQueuedPacket(unsigned int number);

protected:
    // The stream's state; derived classes see it for reports.
    bool m_bServerSide;
    bool m_bLocalResourcesWarning;
    bool m_bGlobalResourcesWarning;
    bool m_bTooManyAcksWarning;
    bool m_bOutputDump;
    unsigned char m_bySession;
    int m_iRemotePort;
    std::atomic<int> m_aiPendingTasks[NUM_STREAM_PACKET_TYPES];
    unsigned int m_auiAckNumbers[MAX_ACK_NUMBERS];
    // Numbers whose single Acks wait to be sent together (by the end of the input thread's
    // batch or the one acknowledge task), in arrival order, with their index once there are
    // more than ACKS_SCANNED; whether this wait was logged as accumulating; whether the Multi-Ack
    // of the collected numbers leaves at the end of the input thread's batch. Under m_meInput.
    std::vector<unsigned int> m_vAcksWaiting;
    std::unordered_set<unsigned int, CSeededHash> m_setAcksWaiting;
    bool m_bAcksAccumulationLogged;
    bool m_bMultiAckAtBatchEnd;
    unsigned int m_uiNextOutputNumber;
    unsigned int m_uiNextInputNumber;
    int m_iReadOffset;
    unsigned int m_uiOwnWindow;
    unsigned int m_uiWrapLimit;
    unsigned int m_uiPeerWindow;
    unsigned int m_uiPeerFrameSize;
    unsigned int m_uiSendThreshold;
    unsigned int m_uiPendingPackets;
    unsigned int m_uiResent;
    unsigned int m_uiMultiAcksReceived;
    unsigned int m_uiSingleAcksReceived;
    unsigned int m_uiNewData;
    unsigned int m_uiOldData;
    unsigned int m_uiNewAcks;
    unsigned int m_uiOldAcks;
    unsigned int m_uiRTTSamples;
    unsigned int m_uiPeerFeatures;
    unsigned int m_uiCollectedAcks;
    unsigned int m_uiMostAcksPending;
    int m_iWriteQueueBytes;
    // Counted by the resend run (output lock) and cleared by arriving data (input lock).
    std::atomic<unsigned int> m_uiSendsSincePeerInput;
    int m_iJoinedWrites;
    long long m_llLastRTT;
    long long m_llSmoothedRTT;
    long long m_llRTTVariation;
    bool m_bRTTMeasured;                     // kept across sessions, as the RTT figures
    long long m_llLeastRTT;
    long long m_llLargestRTT;
    long long m_llResendCap;
    long long m_llLastResendDelay;
    // Read without a lock by the status queries of any thread.
    std::atomic<EConnectionStatus> m_csStatus;
    CLossLessPacketsMap* m_plpmOutput;
    CLossLessPacketsMap* m_plpmInput;
    IPacketsSender* m_ppsSender;
    IPacketStreamHub* m_ppshHub;
    IXMLLogger* m_pxlLogger;
    CScheduledTaskMethod<CBiPacketStream>* m_pstResend;
    CScheduledTaskMethod<CBiPacketStream>* m_pstSendPacket;
    CScheduledTaskMethod<CBiPacketStream>* m_pstClientStart;
    CScheduledTaskMethod<CBiPacketStream>* m_pstAcknowledge;
    CScheduledTaskMethod<CBiPacketStream>* m_pstMultipleAcknowledge;
    CScheduledTaskMethod<CBiPacketStream>* m_pstAlive;
    IScheduler* m_pisScheduler;
    std::string m_sLocalAddress;
    std::string m_sRemoteAddress;
    std::wstring m_wsInterfaceName;
    CPreciseTimer::PFN_RawClock m_pfnRawClock;
    CPreciseTimer m_ptPeerTimer;
    CPreciseTimer m_ptRoundTripTimer;
    bool m_bRoundTripRunning;
    long long m_llResendDueTime;             // when the resend task runs next (stream clock)
    // The latest send the peer acknowledged (its time, number and round trip); for this
    // session only.
    bool m_bLatestAcknowledged;
    // The peer sent a Multi-Ack of MAX_ACK_NUMBERS numbers in this session.
    bool m_bPeerAcksFull;
    long long m_llLatestAcknowledgedSendTime;
    long long m_llLatestAcknowledgedRTT;
    unsigned int m_uiLatestAcknowledgedNumber;
    CMutualExclusion m_meInput;
    CMutualExclusion m_meOutput;
    // Guards the sender pointer: a scheduled send reads it while a disconnection lets it go.
    CMutualExclusion m_meSender;
};

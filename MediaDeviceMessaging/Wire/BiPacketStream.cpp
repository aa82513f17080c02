/*
 * Carries a reliable, ordered byte stream over datagrams: a write is cut into numbered packets
 * that stay in the output map until the peer acknowledges them, and received packets wait in the
 * input map until they can be read in number order. A client repeats its start packet until the
 * server answers, and each side then tells the other its features. Packets leave from Send, from
 * the resend task and from the handling of acknowledgements. The output mutex guards sending, the
 * input mutex receiving and acknowledging; where both are held, the output mutex comes first.
 */
#include "Wire/BiPacketStream.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "Data/XMLLogMessage.h"
#include "Network/DeferredDatagrams.h"
#include "Wire/PacketStreamHub.h"
#include "Wire/LossLessPacketsMap.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextConversions.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Serves until a round trip has been measured: GetResendTimeout doubles it, so the first resend
// waits 1 s unless the cap is lower.
const long long INITIAL_RTT = 500000000LL; // 500 ms in nanoseconds
// The ceiling of a resend wait however often it has been doubled; ResendTime and
// SpaceForSilentPeer clip to the member that starts from it.
const long long RESEND_CAP = 5000000000LL; // 5 s in nanoseconds
// The least spread added to the smoothed round-trip time (1 ms in nanoseconds); MIN_RESEND_TIME
// bounds the whole timeout from below.
const long long CLOCK_GRANULARITY = 1000000LL;
// A Send of up to this many fragments keeps its packet pointers on the stack; a larger one takes
// an array from the heap.
const int STACK_PACKETS = 250;

// Some callers hold the output or the input mutex here, so the packet's own lock is the inner one.
void SetStatus(SBinaryPacketFields* packet, EBinaryPacketStatus status)
{
    CMutexProtection protection(packet->m_meExclusion, WAIT_FOREVER);
    packet->m_bpsStatus = status;
}

// A packet's status changes under its own lock when its transport completes, which may be
// on another thread than the resend run.
EBinaryPacketStatus GetStatus(SBinaryPacketFields* packet)
{
    CMutexProtection protection(packet->m_meExclusion, WAIT_FOREVER);
    return packet->m_bpsStatus;
}

// The percentage that part has in both counts, rounded down: 30 and 10 give 3000 / 40 = 75. With
// nothing counted it is 100, which also avoids a division by zero.
int Share(unsigned int part, unsigned int other)
{
    unsigned long long total = static_cast<unsigned long long>(part) + other;
    if (total == 0)
        return 100;
    return static_cast<int>(static_cast<unsigned long long>(part) * 100ULL / total);
}

// Rounded up: a wait of less than a microsecond must not make the task run again before
// anything is due.
long long ToMicroseconds(long long nanoseconds)
{
    // One nanosecond gives 1 microsecond, 1000 give 1 and 1001 give 2. Zero and negative waits
    // mean at once.
    return nanoseconds > 0 ? (nanoseconds + 999) / 1000 : 0;
}

// Cut to whole microseconds first: 1234567 ns are shown as 1.234 ms.
double Milliseconds(long long nanoseconds)
{
    return static_cast<double>(nanoseconds / 1000) / 1000.0;
}
} // namespace

// Starts closed and in the server role; Connect and Reconnect turn the stream into a client. The
// maps are null and the windows 0 until AllocatePacketsMap, and Send takes nothing before that.
// Each task object pairs a run method with an abort method. The send task has an abort method of
// its own because its context is a packet whose send must be ended.
CBiPacketStream::CBiPacketStream()
    : m_bServerSide(true),
      m_bLocalResourcesWarning(true),
      m_bGlobalResourcesWarning(true),
      m_bTooManyAcksWarning(true),
      m_bOutputDump(true),
      m_bySession(static_cast<unsigned char>(mu::GetSecureRandomNumber() & 0xFF)),
      m_iRemotePort(0),
      m_uiNextOutputNumber(0),
      m_uiNextInputNumber(0),
      m_iReadOffset(0),
      m_uiOwnWindow(0),
      m_uiWrapLimit(0xFFFFFFFFu),
      m_uiPeerWindow(0),
      m_uiPeerFrameSize(FRAME_SIZE),
      m_uiSendThreshold(0),
      m_uiPendingPackets(0),
      m_uiResent(0),
      m_uiMultiAcksReceived(0),
      m_uiSingleAcksReceived(0),
      m_uiNewData(0),
      m_uiOldData(0),
      m_uiNewAcks(0),
      m_uiOldAcks(0),
      m_uiRTTSamples(0),
      m_uiPeerFeatures(0),
      m_uiCollectedAcks(0),
      m_uiMostAcksPending(0),
      m_iWriteQueueBytes(0),
      m_uiSendsSincePeerInput(0),
      m_iJoinedWrites(0),
      m_llLastRTT(INITIAL_RTT),
      m_llSmoothedRTT(INITIAL_RTT),
      m_llRTTVariation(INITIAL_RTT / 2),
      m_bRTTMeasured(false),
      m_llLeastRTT(INITIAL_RTT),
      m_llLargestRTT(INITIAL_RTT),
      m_llResendCap(RESEND_CAP),
      m_llLastResendDelay(0),
      m_csStatus(CS_CONNECTION_CLOSED),
      m_plpmOutput(nullptr),
      m_plpmInput(nullptr),
      m_ppsSender(nullptr),
      m_ppshHub(nullptr),
      m_pxlLogger(nullptr),
      m_pstResend(new CScheduledTaskMethod<CBiPacketStream>(this, &CBiPacketStream::TimeToResend,
                                                            &CBiPacketStream::AbortReleaseStream)),
      m_pstSendPacket(new CScheduledTaskMethod<CBiPacketStream>(this, &CBiPacketStream::TimeToSendPacket,
                                                                &CBiPacketStream::AbortSendPacket)),
      m_pstClientStart(new CScheduledTaskMethod<CBiPacketStream>(
          this, &CBiPacketStream::TimeToSendClientStartPacket, &CBiPacketStream::AbortReleaseStream)),
      m_pstAcknowledge(new CScheduledTaskMethod<CBiPacketStream>(this, &CBiPacketStream::TimeToAcknowledge,
                                                                 &CBiPacketStream::AbortReleaseStream)),
      m_pstMultipleAcknowledge(new CScheduledTaskMethod<CBiPacketStream>(
          this, &CBiPacketStream::TimeToAcknowledgeMultiple, &CBiPacketStream::AbortReleaseStream)),
      m_pstAlive(new CScheduledTaskMethod<CBiPacketStream>(this, &CBiPacketStream::TimeToSendAlivePacket,
                                                           &CBiPacketStream::AbortReleaseStream)),
      m_pisScheduler(nullptr),
      m_pfnRawClock(&CPreciseTimer::GetCurrentRawTime),
      m_bRoundTripRunning(false),
      m_llResendDueTime(0),
      m_bLatestAcknowledged(false),
      m_bPeerAcksFull(false),
      m_llLatestAcknowledgedSendTime(0),
      m_llLatestAcknowledgedRTT(0),
      m_uiLatestAcknowledgedNumber(0)
{
    // One counter for each kind of acknowledgement or control packet that waits to go. Most
    // control packets are scheduled only while the counter of their kind is zero.
    for (std::atomic<int>& counter : m_aiPendingTasks)
        counter.store(0);
    std::memset(m_auiAckNumbers, 0, sizeof(m_auiAckNumbers));
    m_bAcksAccumulationLogged = false;
    m_bMultiAckAtBatchEnd = false;
    // The peer's silence is measured from here until the first packet arrives.
    m_ptPeerTimer.StartTimer();
}

CBiPacketStream::~CBiPacketStream()
{
    // Clear works on the maps and the task objects, so it comes before they are deleted. The
    // scheduler is let go last, because Clear removes the tasks through it.
    Clear(CS_CONNECTION_CLOSED);
    delete m_plpmOutput;
    delete m_plpmInput;
    delete m_pstResend;
    delete m_pstSendPacket;
    delete m_pstClientStart;
    delete m_pstAcknowledge;
    delete m_pstMultipleAcknowledge;
    delete m_pstAlive;
    // A stream ended without Disconnect still gives back what it holds.
    ReleaseExternalObjects();
}

// Set-up.

void CBiPacketStream::SetProtocolManagement(IPacketStreamHub* hub)
{
    // The new hub is referenced before the old one is released, so setting the same hub again
    // cannot drop its last reference.
    if (hub)
        hub->AddRef();
    IPacketStreamHub* previous = m_ppshHub;
    m_ppshHub = hub;
    if (previous)
        previous->Release();

    // The scheduler belongs to the hub but is held by a reference of its own. Without a hub it
    // becomes null, and ScheduleTask then refuses every task.
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    if (scheduler)
        scheduler->AddRef();
    IScheduler* previousScheduler = m_pisScheduler;
    m_pisScheduler = scheduler;
    if (previousScheduler)
        previousScheduler->Release();
}

// One clock serves the send times stored in packets and both timers, so that tests can compare
// like with like. Null selects the precise timer's raw clock for the packet times and is handed on
// to the timers as it is.
void CBiPacketStream::SetClockSource(CPreciseTimer::PFN_RawClock clock)
{
    m_pfnRawClock = clock ? clock : &CPreciseTimer::GetCurrentRawTime;
    m_ptPeerTimer.SetClockSource(clock);
    m_ptRoundTripTimer.SetClockSource(clock);
}

// The result is compared with waits in nanoseconds, so a clock set from outside has to count in
// nanoseconds too.
long long CBiPacketStream::Now() const
{
    return static_cast<long long>(m_pfnRawClock());
}

void CBiPacketStream::SetPacketsSender(IPacketsSender* sender)
{
    if (sender)
        sender->AddRef();
    IPacketsSender* previous;
    {
        // HoldSender takes the same mutex, so a sending thread gets either the old sender, with a
        // reference of its own, or the new one. The old sender is released after the lock, so that
        // none of its clean-up runs inside it.
        CMutexProtection lock(m_meSender, WAIT_FOREVER);
        previous = m_ppsSender;
        m_ppsSender = sender;
    }
    if (previous)
        previous->Release();
}

void CBiPacketStream::SetRemoteAddress(const char* address, int port)
{
    m_sRemoteAddress = address ? address : "";
    m_iRemotePort = port;
}

void CBiPacketStream::SetXMLLogger(IXMLLogger* logger)
{
    m_pxlLogger = logger;
}

void CBiPacketStream::SetLocalAddress(const char* address)
{
    m_sLocalAddress = address ? address : "";
}

void CBiPacketStream::SetInterfaceName(const wchar_t* name)
{
    m_wsInterfaceName = name ? name : L"";
}

const char* CBiPacketStream::GetLocalAddress() const
{
    return m_sLocalAddress.c_str();
}

// The stream keeps no local port, so the answer is a constant 0.
int CBiPacketStream::GetLocalPort() const
{
    return 0;
}

// Derives every limit from one packet count and starts with new, empty maps. Both mutexes are held
// because the sending and the receiving side each use one of the maps. The peer's window is taken
// to be as large as ours until its start packet says otherwise.
void CBiPacketStream::AllocatePacketsMap(unsigned int packets)
{
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    CMutexProtection input(m_meInput, WAIT_FOREVER);
    m_uiOwnWindow = packets;
    m_uiPeerWindow = packets;
    // Leaves one window below the highest number: 1000 packets give 4294966295. Past this value
    // IsTimeToReconnect asks a client for a new session, before the 32-bit packet numbers can
    // wrap.
    m_uiWrapLimit = 0xFFFFFFFFu - packets;
    // Three quarters of the window, computed in 64 bits so that a large count cannot overflow:
    // 1000 packets give 750.
    m_uiSendThreshold = static_cast<unsigned int>((3ULL * packets) / 4);
    delete m_plpmOutput;
    delete m_plpmInput;
    m_plpmOutput = new CLossLessPacketsMap(packets, m_pxlLogger);
    m_plpmInput = new CLossLessPacketsMap(packets, m_pxlLogger);
}

void CBiPacketStream::ReleaseExternalObjects()
{
    // The members are set to null before anything is released, so a second call finds nothing to
    // give back. That matters because Disconnect and the destructor both come here.
    IPacketsSender* sender;
    {
        CMutexProtection lock(m_meSender, WAIT_FOREVER);
        sender = m_ppsSender;
        m_ppsSender = nullptr;
    }
    IPacketStreamHub* hub = m_ppshHub;
    IScheduler* scheduler = m_pisScheduler;
    m_ppshHub = nullptr;
    m_pisScheduler = nullptr;
    if (sender)
        sender->Release();
    if (hub)
        hub->Release();
    if (scheduler)
        scheduler->Release();
}

// Helpers.

unsigned int CBiPacketStream::GetWindow() const
{
    // The smaller window binds, so that neither our output map nor the peer's input map has to
    // hold more than it was sized for: 1000 here and 600 there give 600.
    return m_uiOwnWindow < m_uiPeerWindow ? m_uiOwnWindow : m_uiPeerWindow;
}

// Packets in flight that let Send and the resend task send at once: the send threshold, and
// once the peer has sent a full Multi-Ack no more than one Multi-Ack can acknowledge, since a
// peer whose sending thread lags drops the numbers beyond that and the packets go again.
unsigned int CBiPacketStream::SendLimit() const
{
    // Until a full Multi-Ack has been seen the threshold alone decides. m_bPeerAcksFull then stays
    // set until Clear, so the lower limit lasts for the rest of the session.
    unsigned int limit = static_cast<unsigned int>(MAX_ACK_NUMBERS);
    return m_bPeerAcksFull && m_uiSendThreshold > limit ? limit : m_uiSendThreshold;
}

// A peer may ask for smaller payloads than FRAME_SIZE but not for larger ones, because FRAME_SIZE
// is what this side works with.
unsigned int CBiPacketStream::GetFrameSize() const
{
    return m_uiPeerFrameSize < FRAME_SIZE ? m_uiPeerFrameSize : FRAME_SIZE;
}

// Callers ask this before they build a record, so messages below the logger's level cost no
// formatting. Without a logger nothing is taken.
bool CBiPacketStream::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

void CBiPacketStream::LogSessionMismatch(const wchar_t* text, unsigned char packetSession, bool withStatus)
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Remote-Address", m_sRemoteAddress.c_str());
    record.AddParameter(L"Remote-Port", m_iRemotePort);
    record.AddParameter(L"Packet-Session", static_cast<int>(packetSession));
    record.AddParameter(L"Current-Session", static_cast<int>(m_bySession));
    if (withStatus)
        record.AddParameter(L"Connection-Status", static_cast<int>(m_csStatus.load()));
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

void CBiPacketStream::LogStartPacket(const wchar_t* text, SBinaryPacketFields* packet, IBaseLogger::Severity severity)
{
    if (!LoggerTakes(severity))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Remote-Address", m_sRemoteAddress.c_str());
    record.AddParameter(L"Remote-Port", m_iRemotePort);
    record.AddParameter(L"Session", static_cast<int>(packet->m_bySession));
    // Start packets use general fields for their own purpose: this one carries the sender's window
    // in packets, and m_uiHighestValue its frame size.
    record.AddParameter(L"Frames", packet->m_uiPlaybackValueB);
    record.AddParameter(L"Frame-Size", packet->m_uiHighestValue);
    record.Send(m_pxlLogger, severity);
}

SBinaryPacketFields* CBiPacketStream::TakeControlPacket(SBinaryPacketFields::EBinaryPacketType type,
                                                        unsigned char session)
{
    // Taking and building are separate steps so that a caller can fill in a number, flags or a
    // list of numbers in between. Null means there is no hub or the pool gave no packet, and
    // callers treat that as a packet not sent.
    IPacketStreamHub* hub = m_ppshHub;
    if (!hub)
        return nullptr;
    SBinaryPacketFields* packet = hub->AllocateBinaryPacket(type);
    if (!packet)
        return nullptr;
    packet->m_bptPacketType = type;
    packet->m_byVersion = SBinaryPacketFields::FORMAT_VERSION;
    packet->m_bySession = session;
    packet->m_bPayloadInside = true;
    packet->m_pPayloadPtr = nullptr;
    packet->m_iPayloadLength = 0;
    // No handler, no stream use and no pending transport: a control packet belongs to no map, and
    // PrepareSendOnce later sets the transport count for its one send.
    packet->m_pCompletionHandler = nullptr;
    packet->m_iStreamUseCount = 0;
    packet->m_iPendingTransports.store(0);
    return packet;
}

bool CBiPacketStream::BuildControlPacket(SBinaryPacketFields* packet)
{
    bool built = packet->CreatePacketFromItems();
    // The pointer may refer to the stream's own list of collected numbers, which changes as soon
    // as the input mutex is free, so it must not outlive the build.
    packet->m_puiSequenceNumbers = nullptr;
    // A packet that cannot be built goes back to the pool here, so the caller must not touch it
    // after false.
    if (!built)
        packet->ReturnPacket();
    return built;
}

SBinaryPacketFields* CBiPacketStream::MakeControlPacket(SBinaryPacketFields::EBinaryPacketType type,
                                                        unsigned char session)
{
    SBinaryPacketFields* packet = TakeControlPacket(type, session);
    if (!packet)
        return nullptr;
    if (type == SBinaryPacketFields::BPT_STREAM_CLIENT_START || type == SBinaryPacketFields::BPT_STREAM_SERVER_START)
    {
        // Tells the peer our window and our largest payload; on arrival they become its
        // m_uiPeerWindow and m_uiPeerFrameSize.
        packet->m_uiPlaybackValueB = m_uiOwnWindow;
        packet->m_uiHighestValue = FRAME_SIZE;
    }
    else if (type == SBinaryPacketFields::BPT_STREAM_FEATURES)
    {
        packet->m_uiFlags = FEATURE_MULTI_ACK | FEATURE_ALIVE;
    }
    return BuildControlPacket(packet) ? packet : nullptr;
}

// Has to run before the packet is handed on, since its transport may complete on another thread
// before the send call returns. BPS_SEND_ONCE marks a packet kept in no map, while data packets
// are sent with BPS_SEND_RESERVE and stay in the output map.
void CBiPacketStream::PrepareSendOnce(SBinaryPacketFields* packet)
{
    packet->m_pCompletionHandler = nullptr;
    packet->m_iPendingTransports.store(1);
    SetStatus(packet, BPS_SEND_ONCE);
}

// The caller gets a reference of its own and must release it. With it the sender outlives a send
// even if SetPacketsSender or ReleaseExternalObjects replaces it meanwhile.
IPacketsSender* CBiPacketStream::HoldSender()
{
    CMutexProtection lock(m_meSender, WAIT_FOREVER);
    IPacketsSender* sender = m_ppsSender;
    if (sender)
        sender->AddRef();
    return sender;
}

bool CBiPacketStream::SendPacket(SBinaryPacketFields* packet)
{
    CFunctionSwitch fs("BiPS::SP");
    IPacketsSender* sender = HoldSender();
    // Read before the send, because the packet may complete and be reused before Send returns, and
    // the result is compared with this length.
    int length = packet->m_iPacketLength;
    if (!sender)
    {
        // Nothing takes the packet: its send ends here.
        packet->HandleTransportDone(packet->m_pPacketPtr, 0, TR_NO_PACKET_SENDER);
        return false;
    }
    int sent = sender->Send(packet->m_pPacketPtr, length, packet, nullptr);
    sender->Release();
    return sent == length;
}

bool CBiPacketStream::ScheduleTask(IScheduledTask* task, long long delay, const char* name, void* context, int id)
{
    IScheduler* scheduler = m_pisScheduler;
    // Taken before scheduling, because the task may run on another thread and give the reference
    // back before Schedule returns. When the task is accepted, its run or abort method releases
    // it; otherwise that happens below.
    AddRef();
    if (scheduler && scheduler->Schedule(delay, name, task, nullptr, nullptr, context, id))
        return true;
    Release();
    return false;
}

bool CBiPacketStream::ScheduleSendPacket(SBinaryPacketFields* packet, EStreamPacketType kind, const char* name)
{
    // The packet is handed over for good: after a false result its send has been ended here, so
    // the caller must not return or reuse it.
    PrepareSendOnce(packet);
    // Raised before scheduling, as the task may run and lower it at once. The kind travels as the
    // task's id, which is how TimeToSendPacket and AbortSendPacket find the counter to lower.
    ++m_aiPendingTasks[kind];
    if (ScheduleTask(m_pstSendPacket, 0, name, packet, kind))
        return true;
    packet->HandleTransportDone(packet->m_pPacketPtr, 0, TR_DATAGRAM_NOT_SENT);
    --m_aiPendingTasks[kind];
    return false;
}

bool CBiPacketStream::ScheduleControlPacket(SBinaryPacketFields::EBinaryPacketType type, unsigned char session,
                                            EStreamPacketType kind, const char* name)
{
    SBinaryPacketFields* packet = MakeControlPacket(type, session);
    if (!packet)
        return false;
    return ScheduleSendPacket(packet, kind, name);
}

// Puts the stream at the start of a session or at its end. With both mutexes held, neither Send
// nor the receiving side can see it half reset. The windows, the peer's frame size and the
// smoothed round-trip time are kept, so a new session starts with a resend timeout that has
// already been learnt.
void CBiPacketStream::Clear(EConnectionStatus status)
{
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    CMutexProtection input(m_meInput, WAIT_FOREVER);
    IScheduler* scheduler = m_pisScheduler;
    if (scheduler)
    {
        scheduler->RemoveTask(m_pstResend, nullptr);
        scheduler->RemoveTask(m_pstSendPacket, nullptr);
        scheduler->RemoveTask(m_pstClientStart, nullptr);
        scheduler->RemoveTask(m_pstAcknowledge, nullptr);
        scheduler->RemoveTask(m_pstMultipleAcknowledge, nullptr);
        scheduler->RemoveTask(m_pstAlive, nullptr);
    }
    if (m_plpmOutput)
        m_plpmOutput->Clear();
    if (m_plpmInput)
        m_plpmInput->Clear();
    m_bLocalResourcesWarning = true;
    m_bGlobalResourcesWarning = true;
    m_bOutputDump = true;
    m_csStatus = status;
    // Both directions count from 0 in every session, so the two ends agree on the first number
    // without exchanging it.
    m_uiNextOutputNumber = 0;
    m_uiNextInputNumber = 0;
    m_iReadOffset = 0;
    m_uiPendingPackets = 0;
    m_uiResent = 0;
    m_uiMultiAcksReceived = 0;
    m_uiSingleAcksReceived = 0;
    m_uiNewData = 0;
    m_uiOldData = 0;
    m_uiNewAcks = 0;
    m_uiOldAcks = 0;
    m_uiRTTSamples = 0;
    m_uiSendsSincePeerInput = 0;
    m_iWriteQueueBytes = 0;
    m_iJoinedWrites = 0;
    m_bLatestAcknowledged = false;
    m_bPeerAcksFull = false;
    // Their task is gone; a batch's end finds nothing to send.
    ClearWaitingAcks();
    m_bAcksAccumulationLogged = false;
    m_bMultiAckAtBatchEnd = false;
    for (std::atomic<int>& counter : m_aiPendingTasks)
        counter.store(0);
}

// A peer that announces zeros would stop all sending: a frame size of 0 makes Send return at once,
// and a window of 0 has room for no packet. Our own values stand in.
void CBiPacketStream::CorrectPeerInputSizes()
{
    if (m_uiPeerFrameSize == 0)
        m_uiPeerFrameSize = FRAME_SIZE;
    if (m_uiPeerWindow == 0)
        m_uiPeerWindow = m_uiOwnWindow;
}

// Tasks.

void CBiPacketStream::AbortReleaseStream(IScheduler*, void*, int)
{
    // Gives back the reference taken in ScheduleTask for a task that ends without running.
    Release();
}

void CBiPacketStream::TimeToSendPacket(IScheduler*, void* context, int id, bool&)
{
    SendPacket(static_cast<SBinaryPacketFields*>(context));
    // Lowered after the send, so that no second packet of this kind is scheduled while this one is
    // being handed over.
    if (id >= 0 && id < NUM_STREAM_PACKET_TYPES)
        --m_aiPendingTasks[id];
    // Comes last because it may be the final reference, after which no member may be touched.
    Release();
}

void CBiPacketStream::AbortSendPacket(IScheduler*, void* context, int id)
{
    SBinaryPacketFields* packet = static_cast<SBinaryPacketFields*>(context);
    // The context is the packet given to ScheduleSendPacket. Ending its send here keeps it from
    // being lost together with the dropped task.
    packet->HandleTransportDone(packet->m_pPacketPtr, 0, TR_CONNECTION_CLOSED);
    if (id >= 0 && id < NUM_STREAM_PACKET_TYPES)
        --m_aiPendingTasks[id];
    Release();
}

void CBiPacketStream::TimeToSendClientStartPacket(IScheduler* scheduler, void*, int, bool&)
{
    // After ReleaseExternalObjects there is no hub to take packets from, so the repetition stops
    // and the task's reference goes back.
    if (!m_ppshHub)
    {
        Release();
        return;
    }
    SBinaryPacketFields* packet = MakeControlPacket(SBinaryPacketFields::BPT_STREAM_CLIENT_START, m_bySession);
    // A start packet that cannot be made is left out; the next interval tries again. The
    // repetition ends when HandleServerStartPacket or Clear removes the task.
    if (packet)
    {
        PrepareSendOnce(packet);
        SendPacket(packet);
    }
    // The task keeps its reference while it stays scheduled.
    if (!scheduler->Schedule(CLIENT_START_INTERVAL, "send client start packet", m_pstClientStart, nullptr, nullptr,
                             nullptr, 0))
        Release();
}

void CBiPacketStream::TimeToSendAlivePacket(IScheduler*, void*, int, bool&)
{
    SBinaryPacketFields* packet = MakeControlPacket(SBinaryPacketFields::BPT_STREAM_ALIVE, m_bySession);
    if (packet)
    {
        PrepareSendOnce(packet);
        SendPacket(packet);
    }
    // Lowered even when no packet could be made, otherwise ScheduleSendAlivePacket would take one
    // to be waiting and schedule no other.
    --m_aiPendingTasks[ESPT_ALIVE];
    Release();
}

// Session.

bool CBiPacketStream::Connect(const char*, bool, int, IConnectionProtocolManagement*)
{
    // Tested before anything changes, so a session that is running goes on when there is no sender
    // ready to send.
    IPacketsSender* sender = HoldSender();
    bool ready = sender && sender->IsReadyToSend();
    if (sender)
        sender->Release();
    if (!ready)
        return false;
    // A new number lets late packets of the previous session be told apart and refused. The byte
    // wraps, so 255 is followed by 0.
    m_bySession = static_cast<unsigned char>(m_bySession + 1);
    m_bServerSide = false;
    Clear(CS_CONNECTING);
    return SendConnectionStartPackets();
}

// Starts a new session as Connect does, but does not ask whether the sender is ready: the start
// task repeats its packet anyway. It fails only when that task cannot be scheduled.
IConnection::EReconnectResult CBiPacketStream::Reconnect()
{
    m_bySession = static_cast<unsigned char>(m_bySession + 1);
    m_bServerSide = false;
    Clear(CS_CONNECTING);
    return SendConnectionStartPackets() ? RR_SUCCESS : RR_FAILURE;
}

bool CBiPacketStream::SendConnectionStartPackets()
{
    IScheduler* scheduler = m_pisScheduler;
    if (!scheduler)
        return false;
    // An earlier start task is removed first, so that two of them do not repeat side by side.
    scheduler->RemoveTask(m_pstClientStart, nullptr);
    return ScheduleTask(m_pstClientStart, 0, "send client start packet", nullptr, 0);
}

bool CBiPacketStream::HandleServerStartPacket(SBinaryPacketFields* packet)
{
    LogStartPacket(L"Server start packet stream", packet,
                   m_bServerSide ? IBaseLogger::SEV_WARNING : IBaseLogger::SEV_STATUS);
    if (m_bServerSide)
    {
        // Two servers cannot form a stream, so the peer is told to end. The End carries the
        // session of the received packet, which is the one the peer will recognise, and the
        // counter keeps repeated starts from piling up answers.
        if (m_pisScheduler && m_aiPendingTasks[ESPT_END].load() <= 0)
            ScheduleControlPacket(SBinaryPacketFields::BPT_STREAM_END, packet->m_bySession, ESPT_END,
                                  "send server connection end packet");
        return false;
    }
    // A late answer to an earlier Connect must not open the present session with old sizes.
    if (packet->m_bySession != m_bySession)
    {
        LogSessionMismatch(L"Invalid session for server start packet", packet->m_bySession, true);
        return false;
    }
    // The answer has come, so the client start packet need not be repeated any more.
    if (m_pisScheduler)
        m_pisScheduler->RemoveTask(m_pstClientStart, nullptr);
    m_ptPeerTimer.StartTimer();
    {
        CMutexProtection output(m_meOutput, WAIT_FOREVER);
        m_uiPeerFrameSize = packet->m_uiHighestValue;
        m_uiPeerWindow = packet->m_uiPlaybackValueB;
        CorrectPeerInputSizes();
    }
    ScheduleSendFeaturesPacket();
    // Set after the peer's sizes are stored: Send refuses while the status is not open, so it
    // cannot cut fragments by outdated sizes.
    m_csStatus = CS_CONNECTION_OPEN;
    return true;
}

bool CBiPacketStream::HandleClientStartPacket(SBinaryPacketFields* packet)
{
    if (!m_ppshHub)
        return false;
    LogStartPacket(L"Client start packet stream", packet,
                   m_bServerSide ? IBaseLogger::SEV_STATUS : IBaseLogger::SEV_WARNING);
    if (!m_bServerSide)
    {
        if (m_pisScheduler && m_aiPendingTasks[ESPT_END].load() <= 0)
            ScheduleControlPacket(SBinaryPacketFields::BPT_STREAM_END, packet->m_bySession, ESPT_END,
                                  "send client connection end packet");
        return false;
    }
    if (m_aiPendingTasks[ESPT_SERVER_START].load() > 0)
        return true; // the answer to an earlier start is still waiting
    // The client chooses the session number and the server adopts it. Clear then drops whatever an
    // earlier session left in the maps.
    m_bySession = packet->m_bySession;
    Clear(CS_CONNECTION_OPEN);
    m_ptPeerTimer.StartTimer();
    {
        CMutexProtection output(m_meOutput, WAIT_FOREVER);
        m_uiPeerFrameSize = packet->m_uiHighestValue;
        m_uiPeerWindow = packet->m_uiPlaybackValueB;
        CorrectPeerInputSizes();
        // Computed again now that the peer's window is known: windows of 1000 and 600 packets give
        // 3 * 600 / 4 = 450.
        m_uiSendThreshold = static_cast<unsigned int>((3ULL * GetWindow()) / 4);
    }
    ScheduleControlPacket(SBinaryPacketFields::BPT_STREAM_SERVER_START, m_bySession, ESPT_SERVER_START,
                          "send server start packet");
    ScheduleSendFeaturesPacket();
    return true;
}

bool CBiPacketStream::ScheduleSendFeaturesPacket()
{
    // At most one features packet waits at a time; false here can therefore also mean that one is
    // already on its way.
    if (m_aiPendingTasks[ESPT_FEATURES].load() > 0)
        return false;
    return ScheduleControlPacket(SBinaryPacketFields::BPT_STREAM_FEATURES, m_bySession, ESPT_FEATURES,
                                 "send features packet");
}

bool CBiPacketStream::HandleFeaturesPacket(SBinaryPacketFields* packet)
{
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    if (packet->m_bySession != m_bySession)
        return false;
    // From here on the peer's flags decide whether ScheduleAcknowledge collects numbers for
    // Multi-Acks or sends single Acks, and whether alive packets are sent at all.
    m_uiPeerFeatures = packet->m_uiFlags;
    if (LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Packet stream features");
        record.AddParameter(L"Remote-Address", m_sRemoteAddress.c_str());
        record.AddParameter(L"Remote-Port", m_iRemotePort);
        record.AddParameter(L"Features", m_uiPeerFeatures);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
    return true;
}

bool CBiPacketStream::ScheduleSendAlivePacket()
{
    // A peer that has not announced the feature gets no alive packets, and the caller learns it
    // from the false result. A packet that is already waiting counts as success.
    if (!(m_uiPeerFeatures & FEATURE_ALIVE))
        return false;
    if (m_aiPendingTasks[ESPT_ALIVE].load() > 0)
        return true;
    ++m_aiPendingTasks[ESPT_ALIVE];
    if (ScheduleTask(m_pstAlive, 0, "send alive packet", nullptr, 0))
        return true;
    --m_aiPendingTasks[ESPT_ALIVE];
    return false;
}

bool CBiPacketStream::MatchAlivePacket(SBinaryPacketFields* packet, bool& returnPacket)
{
    if (packet->m_bySession == m_bySession)
        return true;
    // Only a server answers a wrong session, and with one Reset at a time, so a client that keeps
    // sending alive packets does not cause a queue of them.
    if (m_bServerSide && m_pisScheduler && m_aiPendingTasks[ESPT_RESET].load() <= 0)
    {
        // The received packet itself becomes the answer, with the session it carried.
        packet->m_bptPacketType = SBinaryPacketFields::BPT_STREAM_RESET;
        packet->m_bPayloadInside = true;
        packet->m_pPayloadPtr = nullptr;
        packet->m_iPayloadLength = 0;
        if (packet->CreatePacketFromItems())
        {
            // The packet now belongs to the scheduled send, even if scheduling fails, so the
            // caller must not hand it back to the pool as well.
            returnPacket = false;
            ScheduleSendPacket(packet, ESPT_RESET, "send reset stream packet after wrong alive session");
        }
        else
        {
            returnPacket = true;
        }
    }
    return false;
}

// Only says whether the Reset concerns the present session. Nothing is cleared here, so what
// follows is up to the caller.
bool CBiPacketStream::HandleResetPacket(unsigned char session)
{
    return session == m_bySession;
}

bool CBiPacketStream::HandleEndPacket(unsigned char session)
{
    // An End that arrives late from an earlier session leaves the present one open.
    if (session != m_bySession)
        return false;
    Clear(CS_CONNECTION_CLOSED);
    return true;
}

void CBiPacketStream::Disconnect()
{
    if (m_csStatus != CS_CONNECTION_CLOSED)
    {
        CXMLLogMessage::SendSevereText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Disconnecting packet stream.");
        // The status changes before the End packet leaves, so no Send can queue new data behind
        // it.
        Clear(CS_CONNECTION_CLOSED);
        // The End goes straight to the sender, as the scheduler and the sender are let go right
        // below. It is sent once and not repeated.
        if (m_ppshHub && m_ppsSender)
        {
            SBinaryPacketFields* packet = MakeControlPacket(SBinaryPacketFields::BPT_STREAM_END, m_bySession);
            if (packet)
            {
                PrepareSendOnce(packet);
                SendPacket(packet);
            }
        }
    }
    // A closed stream still lets go of the sender, the hub and the scheduler.
    ReleaseExternalObjects();
}

bool CBiPacketStream::IsTimeToReconnect()
{
    // Only the client opens sessions, so a server has no use for the answer.
    if (m_bServerSide)
        return false;
    return m_uiNextInputNumber > m_uiWrapLimit || m_uiNextOutputNumber > m_uiWrapLimit;
}

// Queries.

IConnection::EConnectionStatus CBiPacketStream::GetConnectionStatus()
{
    return m_csStatus;
}

int CBiPacketStream::GetCurrentWriteQueueLength()
{
    // Payload bytes that wait or are in flight: Send adds them, and they leave the count when
    // their packet is acknowledged.
    return m_iWriteQueueBytes;
}

bool CBiPacketStream::HasTimePassedSincePeerNotification(long long microseconds)
{
    return m_ptPeerTimer.HasTimePassed(microseconds);
}

int CBiPacketStream::DebugReport(char* buffer, int size)
{
    // Neither mutex is taken, so the figures may belong to slightly different moments. They are
    // meant for display, not for decisions.
    unsigned int outputSize = m_plpmOutput ? m_plpmOutput->size() : 0;
    unsigned int inputSize = m_plpmInput ? m_plpmInput->size() : 0;
    return mu::SNPrintF(
        buffer, size,
        "BiPS Session=%d SerOut=%d POutSize=%d SerIn=%d PInSize=%d SendQByteSize=%d\r\n"
        "     RTTCount=%d LastRTT=%gms MinRTT=%gms MaxRTT=%gms\r\n"
        "     Joined=%d Pending=%d Resent=%d Last-Resend-Time=%gms\r\n"
        "     New-Data=%d (%d%%) Old-Data=%d (%d%%)\r\n"
        "     New-Ack=%d (%d%%) Old-Ack=%d (%d%%) Multi-Acks=%d (%d%%) Max-Sent-Acks=%d\r\n",
        static_cast<int>(m_bySession), static_cast<int>(m_uiNextOutputNumber), static_cast<int>(outputSize),
        static_cast<int>(m_uiNextInputNumber), static_cast<int>(inputSize), m_iWriteQueueBytes,
        static_cast<int>(m_uiRTTSamples), Milliseconds(m_llLastRTT), Milliseconds(m_llLeastRTT),
        Milliseconds(m_llLargestRTT), m_iJoinedWrites, static_cast<int>(m_uiPendingPackets),
        static_cast<int>(m_uiResent), Milliseconds(m_llLastResendDelay), static_cast<int>(m_uiNewData),
        Share(m_uiNewData, m_uiOldData), static_cast<int>(m_uiOldData), Share(m_uiOldData, m_uiNewData),
        static_cast<int>(m_uiNewAcks), Share(m_uiNewAcks, m_uiOldAcks), static_cast<int>(m_uiOldAcks),
        Share(m_uiOldAcks, m_uiNewAcks), static_cast<int>(m_uiMultiAcksReceived),
        Share(m_uiMultiAcksReceived, m_uiSingleAcksReceived), static_cast<int>(m_uiMostAcksPending));
}

CBiPacketStream::SHeldPackets CBiPacketStream::CountHeldPackets()
{
    SHeldPackets held;
    {
        // The two mutexes are held one after the other, not together, so the output and input
        // figures are not one snapshot.
        CMutexProtection output(m_meOutput, WAIT_FOREVER);
        unsigned int size = m_plpmOutput ? m_plpmOutput->size() : 0;
        // Limited to the map's size so that the unsigned subtraction below cannot go under zero.
        held.m_uiNotYetSent = m_uiPendingPackets < size ? m_uiPendingPackets : size;
        held.m_uiSentUnacknowledged = size - held.m_uiNotYetSent;
    }
    CMutexProtection input(m_meInput, WAIT_FOREVER);
    if (!m_plpmInput)
        return held;
    // Counts the unbroken run from the next number to be read. With 5 expected and 5, 6, 8 and 9
    // held, two packets are ready and two lie behind the gap.
    unsigned int next = m_uiNextInputNumber;
    unsigned int ready = 0;
    for (CLossLessPacketsMap::iterator it = m_plpmInput->begin(); it != m_plpmInput->end() && it->first == next;
         ++it, ++next)
        ++ready;
    held.m_uiBehindGaps = m_plpmInput->size() - ready;
    return held;
}

// Sending and resending.

int CBiPacketStream::Send(const void* data, int length, IDataTransportHandler* handler)
{
    // Takes a write whole or not at all: length when it was taken, 0 when the stream is closed,
    // the window is full or the pool gives no packets. It first tries to join a waiting packet,
    // then cuts fragments, which either leave at once or wait for the resend task. A length
    // returned means accepted, not yet received by the peer.
    CFunctionSwitch fs("BiPS::Send");
    if (length < 1 || !data)
        return 0;
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    if (m_csStatus != CS_CONNECTION_OPEN || !m_plpmOutput)
        return 0;
    long long frame = GetFrameSize();
    long long window = GetWindow();
    if (frame <= 0)
        return 0;

    if (JoinLastPacket(data, length, frame))
    {
        // The mutex is let go before the handler is called, so that the handler may call back into
        // the stream.
        output.Unlock();
        if (handler)
            handler->HandleTransportDone(data, length, TR_COMPLETE);
        return length;
    }

    // Rounded up: 2500 bytes in frames of 1000 need 3 packets.
    long long needed = (length + frame - 1) / frame;
    if (!WindowHasRoom(needed, window))
        return 0;

    int count = static_cast<int>(needed);
    // A long write that gets no heap array carries a null pointer as far as AllocateFragments,
    // which refuses it.
    SBinaryPacketFields* stackPackets[STACK_PACKETS];
    SBinaryPacketFields** packets = count <= STACK_PACKETS ? stackPackets
                                                            : new (std::nothrow) SBinaryPacketFields*[count];
    // Frees the heap array on every way out; it holds null when the stack array is used.
    MultObjPtr<SBinaryPacketFields*> heapPackets(packets != stackPackets ? packets : nullptr);
    if (!AllocateFragments(packets, count) || !BuildFragments(packets, count, data, length, frame))
        return 0;
    m_bGlobalResourcesWarning = true;

    long long previousSize = QueueFragments(packets, count, length);
    // The new fragments are not in either number yet: 100 packets in the map before this write, 30
    // of them waiting, make 70 in flight.
    long long inFlight = previousSize - static_cast<long long>(m_uiPendingPackets);
    // The last fragment has the highest number, so if it lies within the peer's window all of them
    // do. Otherwise the whole write waits.
    if (inFlight < static_cast<long long>(SendLimit()) && InPeerWindow(packets[count - 1]->m_uiPacketIndex))
    {
        MarkFragmentsSending(packets, count, handler);
        output.Unlock();
        SendFragments(packets, count, data, length, handler);
        return length;
    }

    // Their send is left to the resend task or to the next acknowledgement that makes room. For
    // the caller the write is complete, and its handler is told so at once.
    HoldFragments(packets, count);
    output.Unlock();
    if (handler)
        handler->HandleTransportDone(data, length, TR_COMPLETE);
    return length;
}

// A short write joins the last packet when that one has not left yet; true when joined.
bool CBiPacketStream::JoinLastPacket(const void* data, int length, long long frame)
{
    // Saves a packet and a window place for small writes. A write of a full frame or more gets
    // packets of its own.
    if (length >= frame || m_plpmOutput->empty())
        return false;
    // Only a packet that has never been sent may grow, or the peer could receive two different
    // contents under one number. Its bytes must lie in its own buffer with room behind them. With
    // frames of 1000 and 700 bytes already inside, 300 more fit and 301 do not.
    SBinaryPacketFields* last = std::prev(m_plpmOutput->end())->second;
    if (last->m_iStreamUseCount > 0 || last->m_bpsStatus != BPS_RESERVED ||
        last->m_iPayloadLength + length > frame || !last->m_pPacketPtr ||
        last->m_pPacketPtr != reinterpret_cast<char*>(last->m_mbpBuffer.GetData()) ||
        static_cast<long long>(last->m_iPacketLength) + length > last->m_mbpBuffer.GetSize())
        return false;
    std::memcpy(last->m_pPacketPtr + last->m_iPacketLength, data, static_cast<size_t>(length));
    last->m_iPayloadLength += length;
    last->m_iPacketLength += length;
    m_iWriteQueueBytes += length;
    ++m_iJoinedWrites;
    // The header was written for the shorter payload and must match the new length before the
    // packet leaves.
    last->UpdatePacketHeaderFromItems(false);
    return true;
}

// Whether the output window has room for needed more packets; a shortage is logged once
// until the window has room again.
bool CBiPacketStream::WindowHasRoom(long long needed, long long window)
{
    // Packets in flight take up window places as well as waiting ones. A window of 1000 with 998
    // packets held leaves 2, so a write of 3 packets is refused whole.
    long long available = window - static_cast<long long>(m_plpmOutput->size());
    if (available < needed)
    {
        if (m_bLocalResourcesWarning && LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            m_bLocalResourcesWarning = false;
            CXMLLogMessage record(L"Not enough local resources to send packets in a stream");
            record.AddParameter(L"Available-Packets", available);
            record.AddParameter(L"Packets-To-Send", needed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    m_bLocalResourcesWarning = true;
    return true;
}

// Takes count Data packets of the hub's pool into packets (null when the array itself could
// not be had); a shortage is logged once until a Send gets its packets again.
bool CBiPacketStream::AllocateFragments(SBinaryPacketFields** packets, int count)
{
    IPacketStreamHub* hub = m_ppshHub;
    if (packets && hub && hub->AllocateMultipleBinaryPackets(count, packets, SBinaryPacketFields::BPT_STREAM_DATA))
        return true;
    if (m_bGlobalResourcesWarning && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        m_bGlobalResourcesWarning = false;
        CXMLLogMessage record(L"Not enough global resources to send packets in a stream");
        record.AddParameter(L"Available-Packets", hub ? hub->GetBinaryPacketsAvailableCount() : 0);
        record.AddParameter(L"Packets-To-Send", count);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return false;
}

// Builds every fragment of data, numbered on from the next output number, before any enters
// the map, so that a failure leaves nothing behind: then every packet goes back to the pool.
bool CBiPacketStream::BuildFragments(SBinaryPacketFields** packets, int count, const void* data, int length,
                                     long long frame)
{
    long long now = Now();
    const char* bytes = static_cast<const char*>(data);
    for (int i = 0; i < count; ++i)
    {
        SBinaryPacketFields* packet = packets[i];
        long long offset = i * frame;
        packet->m_bptPacketType = SBinaryPacketFields::BPT_STREAM_DATA;
        packet->m_byVersion = SBinaryPacketFields::FORMAT_VERSION;
        packet->m_bySession = m_bySession;
        // The member itself moves on only in QueueFragments, so a failed build uses up no numbers
        // and leaves no gap for the peer to wait on.
        packet->m_uiPacketIndex = m_uiNextOutputNumber + static_cast<unsigned int>(i);
        packet->m_bPayloadInside = true;
        packet->m_pPayloadPtr = const_cast<char*>(bytes + offset);
        // The last fragment takes what is left: 2500 bytes in frames of 1000 give 1000, 1000 and
        // 500.
        packet->m_iPayloadLength = static_cast<int>(length - offset < frame ? length - offset : frame);
        packet->m_iPendingTransports.store(0);
        packet->m_iStreamUseCount = 0;
        packet->m_pCompletionHandler = nullptr;
        // The first time stays as it is for GetOutputQueueDelayTime, while the last time is set
        // again with each send and is 0 until the first.
        packet->m_llFirstTime = now;
        packet->m_llLastTime = 0;
        if (!packet->CreatePacketFromItems())
        {
            // All count packets were taken from the pool, so those not reached by the outer loop
            // go back too.
            for (int j = 0; j < count; ++j)
                packets[j]->ReturnPacket();
            return false;
        }
    }
    return true;
}

// Puts the built fragments of length bytes into the output map; the first packets in an
// empty map start the round-trip timer and the resend task. Returns the map size before.
long long CBiPacketStream::QueueFragments(SBinaryPacketFields** packets, int count, int length)
{
    m_uiNextOutputNumber += static_cast<unsigned int>(count);
    m_iWriteQueueBytes += length;
    long long previousSize = m_plpmOutput->size();
    for (int i = 0; i < count; ++i)
        m_plpmOutput->Insert(packets[i]);

    // A map that already held packets has its resend task from an earlier write; a second one
    // would run beside it.
    if (previousSize == 0)
    {
        m_ptRoundTripTimer.StartTimer();
        m_bRoundTripRunning = true;
        long long delay = GetPacketResendTime(1);
        m_llLastResendDelay = delay;
        // Kept with the task so that an acknowledgement can tell whether a packet falls due
        // earlier than the task will run.
        m_llResendDueTime = Now() + delay;
        ScheduleTask(m_pstResend, ToMicroseconds(delay), "resend stream packets", nullptr, 0);
    }
    return previousSize;
}

// Every fragment is marked as being sent before the mutex is let go, so that an
// acknowledgement or a Clear meanwhile hands it back to the pool when its send ends. The last
// fragment carries the caller's handler.
void CBiPacketStream::MarkFragmentsSending(SBinaryPacketFields** packets, int count, IDataTransportHandler* handler)
{
    // One time for the whole write. Where times are equal, SentBeforeLatestAcknowledged goes by
    // the packet numbers instead.
    long long sendTime = Now();
    for (int i = 0; i < count; ++i)
    {
        SBinaryPacketFields* packet = packets[i];
        packet->m_pCompletionHandler = i == count - 1 ? handler : nullptr;
        packet->m_iStreamUseCount = 1;
        packet->m_llLastTime = sendTime;
        // Set before the sender sees the packet, because the transport may complete before
        // SendPacket returns.
        packet->m_iPendingTransports.store(1);
        SetStatus(packet, BPS_SEND_RESERVE);
    }
}

// Hands the marked fragments to the sender in order, without the mutex; from the first one
// the sender refuses, the rest wait for the resend task.
void CBiPacketStream::SendFragments(SBinaryPacketFields** packets, int count, const void* data, int length,
                                    IDataTransportHandler* handler)
{
    int failed = -1;
    for (int i = 0; i < count; ++i)
    {
        if (!SendPacket(packets[i]))
        {
            failed = i;
            break;
        }
    }
    if (failed >= 0)
        SendReleasedFragments(packets, count, failed, data, length, handler);
}

// With too many packets in flight the fragments wait in the map for the resend task.
void CBiPacketStream::HoldFragments(SBinaryPacketFields** packets, int count)
{
    // Waiting packets must be in this status: JoinLastPacket, NextQueuedPacket and
    // FindNextPacketToResend pass over any other.
    for (int i = 0; i < count; ++i)
        SetStatus(packets[i], BPS_RESERVED);
    m_uiPendingPackets += static_cast<unsigned int>(count);
}

// After a fragment of a Send could not be sent: that fragment and the ones after it wait for
// the resend task. The caller's handler is told now unless the failed fragment carried it.
void CBiPacketStream::SendReleasedFragments(SBinaryPacketFields** packets, int count, int failed, const void* data,
                                            int length, IDataTransportHandler* handler)
{
    // The last fragment carries the handler. If it was the one refused, the end of its send has
    // informed the handler already; if an earlier one failed, the last is not handed over and the
    // handler would hear nothing.
    if (failed != count - 1 && handler)
        handler->HandleTransportDone(data, length, TR_COMPLETE);
    unsigned int firstNumber = m_uiNextOutputNumber; // read again under the mutex below
    (void)firstNumber;
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    for (int i = failed; i < count; ++i)
    {
        SBinaryPacketFields* packet = packets[i];
        // The mutex was free during the sends, so an acknowledgement or a Clear may have removed
        // the packet. Its fields may be written only after it has been found again.
        if (!StillInOutputMap(packet))
        {
            // Acknowledged or cleared meanwhile. The failed fragment went back to the pool
            // when its send ended; the later ones were never handed to the sender.
            if (i > failed)
            {
                packet->m_pCompletionHandler = nullptr;
                packet->m_iPendingTransports.store(0);
                packet->ReturnPacket();
            }
            continue;
        }
        packet->m_pCompletionHandler = nullptr;
        // The packet counts as never sent again, so that its next send is a first send whose round
        // trip can be measured.
        packet->m_iStreamUseCount = 0;
        packet->m_llLastTime = 0;
        // The failed fragment's send has ended already; the later ones were only marked and need
        // their count taken back.
        if (i > failed)
            packet->m_iPendingTransports.store(0);
        SetStatus(packet, BPS_RESERVED);
        ++m_uiPendingPackets;
    }
}

bool CBiPacketStream::InPeerWindow(unsigned int number)
{
    if (!m_plpmOutput || m_plpmOutput->empty())
        return true;
    // Measured from the oldest unacknowledged packet, which the peer may still be waiting for.
    // With 100 the oldest and a window of 50, number 149 is inside and 150 is not.
    return number - m_plpmOutput->begin()->first < GetWindow();
}

bool CBiPacketStream::StillInOutputMap(SBinaryPacketFields* packet)
{
    if (!m_plpmOutput)
        return false;
    // Compares addresses and reads nothing through the given pointer, since that packet may be
    // back in the pool. The walk covers the whole map, so it is kept to the failure paths.
    for (CLossLessPacketsMap::iterator it = m_plpmOutput->begin(); it != m_plpmOutput->end(); ++it)
        if (it->second == packet)
            return true;
    return false;
}

long long CBiPacketStream::GetResendTimeout() const
{
    // Without a measurement, twice the assumed round trip is used. After that it is the smoothed
    // time plus four times its variation, but at least 1 ms more: 100 ms and 20 ms give 180 ms,
    // before MIN_RESEND_TIME and the cap are applied.
    if (!m_bRTTMeasured)
        return 2 * m_llLastRTT < m_llResendCap ? 2 * m_llLastRTT : m_llResendCap;
    long long spread = 4 * m_llRTTVariation;
    long long timeout = m_llSmoothedRTT + (spread > CLOCK_GRANULARITY ? spread : CLOCK_GRANULARITY);
    if (timeout < MIN_RESEND_TIME)
        timeout = MIN_RESEND_TIME;
    return timeout > m_llResendCap ? m_llResendCap : timeout;
}

long long CBiPacketStream::GetPacketResendTime(int sends)
{
    return ResendTime(GetResendTimeout(), sends);
}

long long CBiPacketStream::ResendTime(long long timeout, int sends) const
{
    // Doubles with each send after the first: a timeout of 200 ms gives 200, 400 and 800 ms after
    // one, two and three sends. The loop stops once the cap is reached, which also keeps the
    // doubling from overflowing.
    long long time = timeout;
    for (int i = 1; i < sends && time < m_llResendCap; ++i)
        time *= 2;
    if (time <= 0)
        return 0;
    return time > m_llResendCap ? m_llResendCap : time;
}

bool CBiPacketStream::FindNextPacketToResend(long long now, SBinaryPacketFields** found, long long& delay, bool&)
{
    // Chooses what goes next. The walk is in number order and ends at the first packet that is
    // due, with delay 0; otherwise the sent packet with the least time left is found, with that
    // time as delay. The caller holds the output mutex and presets delay, which stays untouched
    // when nothing is found.
    SBinaryPacketFields* candidate = nullptr;
    long long candidateDelay = 0;
    unsigned int position = 0;
    long long timeout = GetResendTimeout();
    long long lossWait = LossDetectionTime();
    for (CLossLessPacketsMap::iterator it = m_plpmOutput->begin(); it != m_plpmOutput->end(); ++it, ++position)
    {
        SBinaryPacketFields* packet = it->second;
        if (packet->m_iStreamUseCount > 0)
        {
            // A sent packet is never "Lock"; its status (under its own lock) is read only
            // when it would be chosen.
            long long wait = ResendTime(timeout, packet->m_iStreamUseCount);
            // A packet sent before one the peer has acknowledged is lost, or overtaken, once
            // the loss detection time has passed.
            if (SentBeforeLatestAcknowledged(packet) && lossWait < wait)
                wait = lossWait;
            long long waited = now - packet->m_llLastTime;
            long long remaining = wait - waited;
            // A packet that is not due and cannot beat the candidate is passed over before its
            // status is read, which saves taking its lock.
            if (waited < wait && candidate && remaining >= candidateDelay)
                continue;
            // Any other status means the packet may still be with the sender, so it cannot be sent
            // again yet.
            if (GetStatus(packet) != BPS_RESERVED)
                continue;
            if (waited >= wait)
            {
                *found = packet;
                delay = 0;
                return true;
            }
            // With waits of 200 ms, packets sent 120 and 150 ms ago have 80 and 50 ms left, so the
            // second replaces the first.
            candidate = packet;
            candidateDelay = remaining;
            continue;
        }
        EBinaryPacketStatus status = GetStatus(packet);
        if (status == BPS_LOCK)
            break;
        if (status != BPS_RESERVED)
            continue;
        // The peer drops numbers beyond its window; later packets lie beyond it too.
        if (!InPeerWindow(packet->m_uiPacketIndex))
            break;
        // position is the number of packets ahead of this one in the map. While that is below the
        // limit, a packet that was never sent goes at once.
        if (position < SendLimit())
        {
            *found = packet;
            delay = 0;
            return true;
        }
        // Past the limit a queued packet has to wait for the packets in flight, so the timer of
        // the sent candidate decides.
        if (candidate)
            break;
        long long wait = ResendTime(timeout, packet->m_iStreamUseCount);
        long long waited = now - packet->m_llLastTime;
        if (waited >= wait)
        {
            *found = packet;
            delay = 0;
            return true;
        }
        candidate = packet;
        candidateDelay = wait - waited;
    }
    // Happens, for example, when every packet is still with the sender. The caller then waits for
    // the delay it had set.
    if (!candidate)
        return false;
    *found = candidate;
    delay = candidateDelay;
    return true;
}

// One task serves all packets: it sends what is due and schedules itself for the time the next one
// falls due. It ends when the map is empty, before or after sending, and the next write into the
// empty map starts it again.
void CBiPacketStream::TimeToResend(IScheduler* scheduler, void*, int, bool&)
{
    CFunctionSwitch fs("BiPS::TTR");
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    if (!m_plpmOutput || m_plpmOutput->empty())
    {
        output.Unlock();
        Release();
        return;
    }
    bool flag = false;
    long long delay = GetResendTimeout();
    SBinaryPacketFields* packet = nullptr;
    bool found = FindNextPacketToResend(Now(), &packet, delay, flag);
    // Nothing can be chosen although the map is as full as our window. The contents are logged
    // once, until an acknowledgement sets the flag again.
    if (!found && m_bOutputDump && m_plpmOutput->size() >= m_uiOwnWindow)
    {
        m_bOutputDump = false;
        m_plpmOutput->Log(IBaseLogger::SEV_WARNING, L"Output packet");
    }
    if (SendDuePackets(output, packet, found, delay))
    {
        output.Unlock();
        Release();
        return;
    }
    // Only lengthens the wait, and only for a packet that would go again on its timeout.
    if (found)
        SpaceForSilentPeer(packet, delay);
    m_llLastResendDelay = delay;
    m_llResendDueTime = Now() + delay;
    if (!scheduler->Schedule(ToMicroseconds(delay), "resend stream packets", m_pstResend, nullptr, nullptr, nullptr, 0))
    {
        output.Unlock();
        Release();
    }
}

// Due packets go at once, up to a bound, rather than one per trip through the scheduler; a
// packet held back by the spacing for a silent peer ends the run. The output mutex is let go
// while a packet is handed to the sender.
bool CBiPacketStream::SendDuePackets(CMutexProtection& output, SBinaryPacketFields*& packet, bool& found,
                                     long long& delay)
{
    // True means the map became empty while the mutex was free, so the caller has to end or remove
    // the resend task. Otherwise packet, found and delay describe what comes next.
    bool flag = false;
    for (int sends = 0; found && delay <= 0 && sends < MAX_SENDS_PER_RUN; ++sends)
    {
        bool neverSent = packet->m_iStreamUseCount <= 0;
        // Only resends on a timeout count towards the spacing for a silent peer; first sends
        // of queued packets and resends of packets overtaken by an acknowledged later send
        // (the peer is there) go on at once.
        bool silentResend = !neverSent && !SentBeforeLatestAcknowledged(packet);
        // Everything is recorded before the mutex is let go, since the acknowledgement may arrive
        // before SendPacket returns and is judged by these values.
        packet->m_llLastTime = Now();
        packet->m_iPendingTransports.store(1);
        packet->m_pCompletionHandler = nullptr;
        SetStatus(packet, BPS_SEND_RESERVE);
        ++packet->m_iStreamUseCount;
        if (neverSent)
            --m_uiPendingPackets;
        else
            ++m_uiResent;
        if (silentResend)
            ++m_uiSendsSincePeerInput;
        // Copied now, because the packet may be acknowledged and reused while the mutex is free.
        unsigned int number = packet->m_uiPacketIndex;
        output.Unlock();
        bool sent = SendPacket(packet);
        output.Lock(WAIT_FOREVER);
        if (!sent)
        {
            // The sender refused, so the send is taken back: a first send becomes a waiting packet
            // again, a resend leaves the statistics.
            if (StillInOutputMap(packet))
            {
                --packet->m_iStreamUseCount;
                if (packet->m_iStreamUseCount <= 0)
                    ++m_uiPendingPackets;
                else
                    --m_uiResent;
            }
            else if (!neverSent)
            {
                // The packet is no longer in the map and must not be touched, so only the counter
                // is put right.
                --m_uiResent;
            }
            // Not below zero: peer input may have cleared the count meanwhile.
            unsigned int sends = m_uiSendsSincePeerInput.load();
            // HandleDataPacket sets this count to 0 under the input mutex alone, so it can change
            // between the test and the subtraction. The exchange succeeds only if the value is
            // still the one that was tested.
            while (silentResend && sends > 0 && !m_uiSendsSincePeerInput.compare_exchange_weak(sends, sends - 1))
            {
            }
        }
        // Checked after every send, as acknowledgements may have emptied the map while the mutex
        // was free.
        if (m_plpmOutput->empty())
            return true;
        delay = GetResendTimeout();
        found = false;
        // The run ends with nothing found and a full timeout as delay, so a sender that refuses is
        // not called again at once.
        if (!sent)
            break;
        // After a first send the next queued packet usually follows at once; the walk of
        // the whole map is left to the next run or acknowledgement.
        SBinaryPacketFields* next = neverSent ? NextQueuedPacket(number) : nullptr;
        if (next)
        {
            packet = next;
            found = true;
            delay = 0;
            continue;
        }
        found = FindNextPacketToResend(Now(), &packet, delay, flag);
        // A resend pushed back by the spacing gets a delay above zero, and that ends the loop.
        if (found)
            SpaceForSilentPeer(packet, delay);
    }
    return false;
}

SBinaryPacketFields* CBiPacketStream::NextQueuedPacket(unsigned int number)
{
    // Looks only at the number that follows, with the same limits a Send has to meet. After 41 it
    // is 42 or nothing: null when 42 is missing, was sent before, or has no room in flight or in
    // the peer's window.
    CLossLessPacketsMap::iterator it = m_plpmOutput->find(number + 1);
    if (it == m_plpmOutput->end())
        return nullptr;
    SBinaryPacketFields* next = it->second;
    long long inFlight = static_cast<long long>(m_plpmOutput->size()) - m_uiPendingPackets;
    if (next->m_iStreamUseCount > 0 || inFlight >= static_cast<long long>(SendLimit()) || !InPeerWindow(it->first) ||
        GetStatus(next) != BPS_RESERVED)
        return nullptr;
    return next;
}

void CBiPacketStream::SpaceForSilentPeer(const SBinaryPacketFields* packet, long long& delay) const
{
    // Each timeout resend since the peer was last heard adds half a smoothed round trip: 6 resends
    // at 100 ms make the delay at least 300 ms, up to the cap. This keeps a peer that is gone, or
    // a blocked path, from being flooded.
    unsigned int sendsSincePeerInput = m_uiSendsSincePeerInput.load();
    if (sendsSincePeerInput == 0 || packet->m_iStreamUseCount <= 0 || SentBeforeLatestAcknowledged(packet))
        return;
    long long spacing = (static_cast<long long>(sendsSincePeerInput) * m_llSmoothedRTT) / 2;
    if (spacing > delay)
        delay = spacing > m_llResendCap ? m_llResendCap : spacing;
}

void CBiPacketStream::HandlePacketRTT(long long rtt)
{
    // The sample count returns to 0 in Clear, so the least and largest values start again with the
    // first sample of a session.
    if (m_uiRTTSamples == 0)
    {
        m_llLeastRTT = rtt;
        m_llLargestRTT = rtt;
    }
    else
    {
        if (rtt < m_llLeastRTT)
            m_llLeastRTT = rtt;
        if (rtt > m_llLargestRTT)
            m_llLargestRTT = rtt;
    }
    m_llLastRTT = rtt;
    ++m_uiRTTSamples;
    // Smoothed as RFC 6298 does: gains 1/8 and 1/4.
    if (!m_bRTTMeasured)
    {
        // The first sample replaces the assumed value outright, with half of it as variation,
        // since an average with a guess would only slow the adjustment.
        m_llSmoothedRTT = rtt;
        m_llRTTVariation = rtt / 2;
        m_bRTTMeasured = true;
        return;
    }
    // The error is taken against the old smoothed value, so the variation comes first. Smoothed
    // 100 ms, variation 20 ms and a sample of 140 ms give an error of 40, a variation of (60 + 40)
    // / 4 = 25 and a smoothed time of (700 + 140) / 8 = 105 ms.
    long long error = m_llSmoothedRTT > rtt ? m_llSmoothedRTT - rtt : rtt - m_llSmoothedRTT;
    m_llRTTVariation = (3 * m_llRTTVariation + error) / 4;
    m_llSmoothedRTT = (7 * m_llSmoothedRTT + rtt) / 8;
}

long long CBiPacketStream::GetLastRTT()
{
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    if (!m_bRoundTripRunning)
        return m_llLastRTT;
    // While packets are unacknowledged, a wait longer than the last measurement is reported in its
    // place: after 300 ms of silence the answer is 300 ms even if the last trip took 80.
    long long elapsed = static_cast<long long>(m_ptRoundTripTimer.GetRawTime());
    return elapsed > m_llLastRTT ? elapsed : m_llLastRTT;
}

bool CBiPacketStream::SentBeforeLatestAcknowledged(const SBinaryPacketFields* packet) const
{
    // Without an acknowledged send to compare with, no packet can be called overtaken.
    if (!m_bLatestAcknowledged)
        return false;
    // The later send time decides. For equal times the signed difference of the numbers does,
    // which stays right across a wrap: 0xFFFFFFFF minus 1 is -2, so it counts as the earlier one.
    if (packet->m_llLastTime != m_llLatestAcknowledgedSendTime)
        return packet->m_llLastTime < m_llLatestAcknowledgedSendTime;
    // Fragments of one write share their send time; they leave in number order.
    return static_cast<int>(packet->m_uiPacketIndex - m_uiLatestAcknowledgedNumber) < 0;
}

// With 80 ms for the latest acknowledged send and 100 ms smoothed, an overtaken packet goes again
// 105 ms after its send instead of waiting for the whole timeout.
long long CBiPacketStream::LossDetectionTime() const
{
    // The round trip of the latest acknowledged send, and a quarter of the smoothed round
    // trip for packets that arrive a little out of order.
    return m_llLatestAcknowledgedRTT + m_llSmoothedRTT / 4;
}

// Remembers the latest send that is known to have arrived, by send time and then by number.
// SentBeforeLatestAcknowledged and LossDetectionTime rest on it.
void CBiPacketStream::NoteAcknowledgedSend(const SBinaryPacketFields* packet, long long now)
{
    // The acknowledgement of a packet sent more than once may answer any of its sends.
    long long rtt = now - packet->m_llLastTime;
    if (rtt < 0 || packet->m_iStreamUseCount != 1)
        return;
    // Acknowledgements may come in any order; one for an older send must not move the mark back.
    if (m_bLatestAcknowledged &&
        (SentBeforeLatestAcknowledged(packet) || (packet->m_llLastTime == m_llLatestAcknowledgedSendTime &&
                                                  packet->m_uiPacketIndex == m_uiLatestAcknowledgedNumber)))
        return;
    m_bLatestAcknowledged = true;
    m_llLatestAcknowledgedSendTime = packet->m_llLastTime;
    m_uiLatestAcknowledgedNumber = packet->m_uiPacketIndex;
    m_llLatestAcknowledgedRTT = rtt;
}

void CBiPacketStream::ReleaseAcknowledged(SBinaryPacketFields* packet, long long& now, bool& nowRead,
                                          bool& outputEmpty, bool& progress, bool& writeSpace, bool& found)
{
    // A packet sent exactly once gives a sure round trip. The clock is read at most once for all
    // the numbers of a Multi-Ack, through now and nowRead.
    if (packet->m_iStreamUseCount == 1)
    {
        if (!nowRead)
        {
            now = Now();
            nowRead = true;
        }
        NoteAcknowledgedSend(packet, now);
        long long rtt = now - packet->m_llLastTime;
        if (rtt > 0)
            HandlePacketRTT(rtt);
    }
    else if (packet->m_iStreamUseCount <= 0 && m_uiPendingPackets > 0)
    {
        // Acknowledged before it ever left: it no longer waits for its first send.
        --m_uiPendingPackets;
    }
    // Both the payload length and the number are read before Remove, after which the packet may
    // belong to the pool again.
    m_iWriteQueueBytes -= packet->m_iPayloadLength;
    m_plpmOutput->Remove(m_plpmOutput->find(packet->m_uiPacketIndex));
    unsigned int size = m_plpmOutput->size();
    outputEmpty = size == 0;
    // The caller hears of room only when at least half the window is free: with a window of 1000,
    // from 500 held packets down. This avoids a wake-up for every single packet.
    writeSpace = GetWindow() / 2 >= size;
    progress = true;
    found = true;
    ++m_uiNewAcks;
    // An acknowledgement shows that the flow goes on, so the next standstill may log the map
    // again.
    m_bOutputDump = true;
}

void CBiPacketStream::RestartFlowAfterAcknowledge(CMutexProtection& output)
{
    // Held for the call: the output mutex is let go while packets are sent, and a Disconnect
    // meanwhile lets go of the stream's own reference.
    IScheduler* scheduler = m_pisScheduler;
    if (scheduler)
    {
        scheduler->AddRef();
        // Waiting packets are in the map but not in flight, so they are taken off.
        long long inFlight = static_cast<long long>(m_plpmOutput->size()) - m_uiPendingPackets;
        if (m_plpmOutput->empty())
        {
            scheduler->RemoveTask(m_pstResend, nullptr);
        }
        else if (m_uiPendingPackets > 0 && inFlight < static_cast<long long>(SendLimit()))
        {
            // The packets that waited for room leave from here, without a trip through the
            // sending thread; what is still due after the bound goes with the resend task.
            SBinaryPacketFields* packet = nullptr;
            long long delay = GetResendTimeout();
            bool flag = false;
            bool found = FindNextPacketToResend(Now(), &packet, delay, flag);
            if (SendDuePackets(output, packet, found, delay))
            {
                // The last packets were acknowledged while others were being sent, which leaves
                // the task nothing to do.
                scheduler->RemoveTask(m_pstResend, nullptr);
            }
            else if (found && delay <= 0)
            {
                // A new task is scheduled only in place of one that was really removed. If none
                // was waiting, the task may be running just now and will schedule itself.
                if (scheduler->RemoveTask(m_pstResend, nullptr) > 0)
                {
                    m_llResendDueTime = Now();
                    ScheduleTask(m_pstResend, 0, "send pending packets", nullptr, 0);
                }
            }
            else
            {
                BringResendForwardForOvertaken(scheduler);
            }
        }
        else
        {
            BringResendForwardForOvertaken(scheduler);
        }
        scheduler->Release();
    }
    // Tested again, because SendDuePackets may have let go of the mutex and the map may have
    // changed.
    if (m_plpmOutput->empty())
    {
        m_ptRoundTripTimer.StopTimer();
        m_bRoundTripRunning = false;
    }
    else
    {
        // Starts anew with every acknowledgement, so GetLastRTT sees the time since the peer last
        // confirmed something.
        m_ptRoundTripTimer.StartTimer();
        m_bRoundTripRunning = true;
    }
}

void CBiPacketStream::BringResendForwardForOvertaken(IScheduler* scheduler)
{
    // The overtaken packets are numbered below the latest acknowledged send.
    bool overtaken = false;
    // The earliest send time among the overtaken packets decides, as that packet reaches the loss
    // detection time first. The map is in number order, so the walk can stop at the latest
    // acknowledged number.
    long long earliest = 0;
    for (CLossLessPacketsMap::iterator it = m_plpmOutput->begin();
         m_bLatestAcknowledged && it != m_plpmOutput->end() &&
         static_cast<int>(it->first - m_uiLatestAcknowledgedNumber) < 0;
         ++it)
    {
        SBinaryPacketFields* packet = it->second;
        if (packet->m_iStreamUseCount > 0 && SentBeforeLatestAcknowledged(packet) &&
            (!overtaken || packet->m_llLastTime < earliest))
        {
            overtaken = true;
            earliest = packet->m_llLastTime;
        }
    }
    if (overtaken)
    {
        // An overtaken packet sent at 1000 ms with a detection time of 105 ms is due at 1105 ms. A
        // task set for 1400 ms is moved forward; one set for 1090 ms stays where it is.
        long long due = earliest + LossDetectionTime();
        if (due < m_llResendDueTime && scheduler->RemoveTask(m_pstResend, nullptr) > 0)
        {
            long long now = Now();
            long long delay = due > now ? due - now : 0;
            m_llLastResendDelay = delay;
            m_llResendDueTime = now + delay;
            ScheduleTask(m_pstResend, ToMicroseconds(delay), "resend stream packets", nullptr, 0);
        }
    }
}

// Removes the one packet named and lets the flow go on. True means the session matched, also for a
// number that is gone already, such as one acknowledged twice after a resend.
bool CBiPacketStream::HandleAcknowledgePacket(SBinaryPacketFields* packet, bool& outputEmpty, bool& progress,
                                              bool& writeSpace)
{
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    if (packet->m_bySession != m_bySession)
    {
        LogSessionMismatch(L"Invalid session for packet acknowledge", packet->m_bySession, false);
        return false;
    }
    // Any acknowledgement of this session proves that the peer is there, even an old one, so the
    // silence timer and the spacing of resends start again.
    m_ptPeerTimer.StartTimer();
    ++m_uiSingleAcksReceived;
    m_uiSendsSincePeerInput = 0;
    if (!m_plpmOutput)
        return true;
    CLossLessPacketsMap::iterator it = m_plpmOutput->find(packet->m_uiPacketIndex);
    if (it == m_plpmOutput->end())
    {
        ++m_uiOldAcks;
        return true;
    }
    long long now = 0;
    bool nowRead = false;
    bool found = false;
    ReleaseAcknowledged(it->second, now, nowRead, outputEmpty, progress, writeSpace, found);
    RestartFlowAfterAcknowledge(output);
    return true;
}

bool CBiPacketStream::HandleMultiAckPacket(SBinaryPacketFields* packet, bool& outputEmpty, bool& progress,
                                           bool& writeSpace)
{
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    if (packet->m_bySession != m_bySession)
    {
        LogSessionMismatch(L"Invalid session for multi-packet acknowledge", packet->m_bySession, false);
        return false;
    }
    m_ptPeerTimer.StartTimer();
    m_uiSendsSincePeerInput = 0;
    int count = packet->m_iArrayCount;
    // A full list suggests that the peer has had more numbers than it could name at once;
    // SendLimit keeps fewer packets in flight from now on.
    if (count >= MAX_ACK_NUMBERS)
        m_bPeerAcksFull = true;
    if (count >= 2)
        ++m_uiMultiAcksReceived;
    else
        ++m_uiSingleAcksReceived;
    if (!m_plpmOutput)
        return true;
    long long now = 0;
    bool nowRead = false;
    bool found = false;
    // The packets are released first and the flow is restarted once for the whole list, so that
    // all the room gained is used in one go.
    for (int i = 0; i < count; ++i)
    {
        CLossLessPacketsMap::iterator it = m_plpmOutput->find(packet->ReadSequenceNumber(i));
        if (it == m_plpmOutput->end())
        {
            ++m_uiOldAcks;
            continue;
        }
        ReleaseAcknowledged(it->second, now, nowRead, outputEmpty, progress, writeSpace, found);
    }
    if (found)
    {
        RestartFlowAfterAcknowledge(output);
    }
    else
    {
        m_ptRoundTripTimer.StartTimer();
        m_bRoundTripRunning = true;
    }
    return true;
}

int CBiPacketStream::GetAvailableWriteQueueLength()
{
    if (m_csStatus != CS_CONNECTION_OPEN)
        return 0;
    // The tighter of two limits counts: free packets in the pool, and free places in the window.
    // With 200 in the pool, a window of 1000 and 900 held, 100 packets are left, or 100000 bytes
    // with frames of 1000.
    long long global = m_ppshHub ? m_ppshHub->GetBinaryPacketsAvailableCount() : 0;
    long long local = static_cast<long long>(GetWindow()) - (m_plpmOutput ? m_plpmOutput->size() : 0);
    long long room = global < local ? global : local;
    if (room <= 0)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Empty binary stream write queue available");
            record.AddParameter(L"Global", global);
            record.AddParameter(L"Local", local);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return 0;
    }
    // Assumes full frames. A small write that cannot join a waiting packet takes a whole one, so
    // many small writes fit fewer bytes than this.
    long long bytes = room * GetFrameSize();
    return bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes);
}

int CBiPacketStream::GetMaxWriteQueueLength()
{
    long long bytes = static_cast<long long>(GetWindow()) * GetFrameSize();
    return bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes);
}

long long CBiPacketStream::GetOutputQueueDelayTime()
{
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    if (!m_plpmOutput || m_plpmOutput->empty())
        return 0;
    // The age of the oldest unacknowledged packet since it was written. Resends change only its
    // last send time, so they do not make it look younger.
    long long delay = Now() - m_plpmOutput->begin()->second->m_llFirstTime;
    return delay > 0 ? delay : 0;
}

bool CBiPacketStream::IsEmptyOutputQueue()
{
    CMutexProtection output(m_meOutput, WAIT_FOREVER);
    return !m_plpmOutput || m_plpmOutput->empty();
}

// Receiving and acknowledging.

CBiPacketStream::EDataPlace CBiPacketStream::LocateDataPacket(const SBinaryPacketFields* packet)
{
    // Tells in advance what HandleDataPacket would do with the packet, without changing anything.
    // The answer holds only until another thread inserts or reads packets.
    if (packet->m_bySession != m_bySession || m_csStatus != CS_CONNECTION_OPEN)
        return EDP_NOT_KEPT;
    CMutexProtection input(m_meInput, WAIT_FOREVER);
    if (!m_plpmInput)
        return EDP_NOT_KEPT;
    // The same tests as HandleDataPacket's.
    unsigned int next = m_uiNextInputNumber;
    unsigned int number = packet->m_uiPacketIndex;
    // The sum is made in 64 bits so that it cannot wrap near the highest numbers. With 100 next
    // and a window of 50, number 149 is kept and 150 is not.
    if (static_cast<unsigned long long>(number) >= static_cast<unsigned long long>(next) + m_uiOwnWindow)
        return EDP_NOT_KEPT;
    if (number < next || m_plpmInput->find(number) != m_plpmInput->end())
        return EDP_HAD;
    return number == next ? EDP_NEXT : EDP_HELD_AHEAD;
}

bool CBiPacketStream::HandleDataPacket(SBinaryPacketFields* packet, bool& returnPacket, bool& progress,
                                       bool& readable)
{
    // Stores a new packet and acknowledges both new and repeated ones. returnPacket turns false
    // when the map has taken the packet, otherwise it stays with the caller. A packet of a wrong
    // session, or one that arrives while the stream is not open, is answered by a server with a
    // Reset.
    CFunctionSwitch fs("BiPS::HDP");
    bool accepted = false;
    if (packet->m_bySession != m_bySession)
    {
        LogSessionMismatch(L"Invalid session for data packet", packet->m_bySession, true);
    }
    else if (m_csStatus == CS_CONNECTION_OPEN && m_plpmInput)
    {
        m_ptPeerTimer.StartTimer();
        CMutexProtection input(m_meInput, WAIT_FOREVER);
        m_uiSendsSincePeerInput = 0;
        unsigned int next = m_uiNextInputNumber;
        unsigned int number = packet->m_uiPacketIndex;
        if (static_cast<unsigned long long>(number) >= static_cast<unsigned long long>(next) + m_uiOwnWindow)
            return false; // beyond the window: not acknowledged
        // The packet was read or stored before, so the peer has probably missed its
        // acknowledgement. It is acknowledged again below, or the peer would keep sending it.
        if (number < next || m_plpmInput->find(number) != m_plpmInput->end())
        {
            ++m_uiOldData;
        }
        else
        {
            // A packet that cannot leave the receive buffer is not kept (nor acknowledged).
            if (!packet->MakeInternalBufferPacket())
                return false;
            SetStatus(packet, BPS_RESERVED);
            m_plpmInput->Insert(packet);
            returnPacket = false;
            progress = true;
            ++m_uiNewData;
            // Only the number expected next gives the reader something new; a packet behind a gap
            // is stored without waking it.
            if (number == next)
                readable = true;
        }
        // Comes after the insertion: the peer drops a packet once it is acknowledged, so the
        // number may be named only when the packet is kept.
        ScheduleAcknowledge(number);
        accepted = true;
    }
    if (accepted)
        return true;
    // The Reset repeats the session of the received packet, since HandleResetPacket on the other
    // side compares it with its own.
    if (m_bServerSide && m_ppshHub && m_pisScheduler && m_aiPendingTasks[ESPT_RESET].load() <= 0)
        ScheduleControlPacket(SBinaryPacketFields::BPT_STREAM_RESET, packet->m_bySession, ESPT_RESET,
                              "send reset stream packet");
    return false;
}

void CBiPacketStream::ScheduleAcknowledge(unsigned int number)
{
    // Runs under the input mutex of HandleDataPacket, which guards both lists of numbers. Without
    // a scheduler nothing is noted, and the peer sends the packet again.
    IScheduler* scheduler = m_pisScheduler;
    if (!scheduler)
        return;
    if (m_uiPeerFeatures & FEATURE_MULTI_ACK)
    {
        if (m_uiCollectedAcks >= static_cast<unsigned int>(MAX_ACK_NUMBERS))
        {
            if (m_bTooManyAcksWarning && LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                m_bTooManyAcksWarning = false;
                CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING,
                                         L"Too many stream acknowledge packet numbers");
            }
            // The list is full and this number is not taken. A send is asked for once more unless
            // one is already due, because otherwise a full list could stay where it is.
            if (!m_bMultiAckAtBatchEnd && !scheduler->FindTask(m_pstMultipleAcknowledge, nullptr))
            {
                ++m_aiPendingTasks[ESPT_MULTI_ACK];
                if (!ScheduleTask(m_pstMultipleAcknowledge, 0, "multiple acknowledge stream packet", nullptr, 0))
                    --m_aiPendingTasks[ESPT_MULTI_ACK];
            }
            return;
        }
        m_bTooManyAcksWarning = true;
        m_auiAckNumbers[m_uiCollectedAcks++] = number;
        if (m_uiCollectedAcks > m_uiMostAcksPending)
            m_uiMostAcksPending = m_uiCollectedAcks;
        // Sent at the end of the input thread's batch of datagrams when one is open.
        if (m_aiPendingTasks[ESPT_MULTI_ACK].load() == 0 && !m_bMultiAckAtBatchEnd)
        {
            // Waiting for the end of the batch lets one Multi-Ack name all the packets that came
            // with it. If no handler can be added, a task sends the list instead.
            if (CDeferredDatagrams::AddEndHandler(this))
            {
                m_bMultiAckAtBatchEnd = true;
                return;
            }
            m_aiPendingTasks[ESPT_MULTI_ACK].store(1);
            if (!ScheduleTask(m_pstMultipleAcknowledge, 0, "multiple acknowledge stream packet", nullptr, 0))
                --m_aiPendingTasks[ESPT_MULTI_ACK];
        }
        return;
    }
    // Single Acks wait in one list, sent together at the end of the input thread's batch of
    // datagrams when one is open, else by one acknowledge task: a number already waiting is
    // not added again, and only the first number of a wait asks for the send. A wait holds a
    // window's numbers at most; a number beyond is not acknowledged (the peer sends it again).
    if (IsAckWaiting(number))
        return;
    int waiting = static_cast<int>(m_vAcksWaiting.size());
    if (static_cast<unsigned int>(waiting) >= MaxAcksWaiting())
        return;
    // Logged once per wait: a record for every further number would cost more than the Ack.
    if (waiting > 10 && !m_bAcksAccumulationLogged && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        m_bAcksAccumulationLogged = true;
        CXMLLogMessage record(L"Accumulating stream acknowledge packets");
        record.AddParameter(L"Acks-To-Send", waiting);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    AddWaitingAck(number);
    int now = waiting + 1;
    // For single Acks the counter holds the numbers that wait, not the tasks, of which there is at
    // most one.
    m_aiPendingTasks[ESPT_ACK].store(now);
    if (static_cast<unsigned int>(now) > m_uiMostAcksPending)
        m_uiMostAcksPending = static_cast<unsigned int>(now);
    // Later numbers go along with the send the first one asked for. If neither way is open the
    // list is emptied: left as it is, every later number would find others waiting and none would
    // ask again.
    if (waiting == 0 && !CDeferredDatagrams::AddEndHandler(this) &&
        !ScheduleTask(m_pstAcknowledge, 0, "acknowledge stream packet", nullptr, 0))
    {
        ClearWaitingAcks();
        m_aiPendingTasks[ESPT_ACK].store(0);
    }
}

unsigned int CBiPacketStream::MaxAcksWaiting() const
{
    // A window smaller than one Multi-Ack still lets that many numbers wait.
    return std::max(m_uiOwnWindow, static_cast<unsigned int>(MAX_ACK_NUMBERS));
}

bool CBiPacketStream::IsAckWaiting(unsigned int number) const
{
    // A short list is searched directly. Beyond ACKS_SCANNED the set is asked, which AddWaitingAck
    // keeps complete from that size on.
    if (m_vAcksWaiting.size() <= ACKS_SCANNED)
        return std::find(m_vAcksWaiting.begin(), m_vAcksWaiting.end(), number) != m_vAcksWaiting.end();
    return m_setAcksWaiting.count(number) != 0;
}

void CBiPacketStream::AddWaitingAck(unsigned int number)
{
    // When the list first passes ACKS_SCANNED all its numbers enter the set, and after that each
    // new one. Filling it any later would make IsAckWaiting miss numbers.
    m_vAcksWaiting.push_back(number);
    // Past a few numbers the list is indexed.
    if (m_vAcksWaiting.size() == ACKS_SCANNED + 1)
        m_setAcksWaiting.insert(m_vAcksWaiting.begin(), m_vAcksWaiting.end());
    else if (m_vAcksWaiting.size() > ACKS_SCANNED)
        m_setAcksWaiting.insert(number);
}

void CBiPacketStream::ClearWaitingAcks()
{
    m_vAcksWaiting.clear();
    if (!m_setAcksWaiting.empty())
        m_setAcksWaiting.clear();
}

void CBiPacketStream::HandleBatchEnd()
{
    {
        // SendCollectedAcks may let go of this lock itself. The block ends before SendWaitingAcks,
        // which takes the same mutex again.
        CMutexProtection input(m_meInput, WAIT_FOREVER);
        if (m_bMultiAckAtBatchEnd)
        {
            m_bMultiAckAtBatchEnd = false;
            if (m_uiCollectedAcks > 0)
                SendCollectedAcks(input);
        }
    }
    SendWaitingAcks();
}

void CBiPacketStream::TimeToAcknowledge(IScheduler*, void*, int, bool&)
{
    SendWaitingAcks();
    Release();
}

void CBiPacketStream::SendWaitingAcks()
{
    std::vector<unsigned int> numbers;
    {
        CMutexProtection input(m_meInput, WAIT_FOREVER);
        if (m_vAcksWaiting.empty())
            return;
        // The numbers are taken out in one step so that the sends run without the input mutex.
        // Numbers that arrive meanwhile find an empty list and ask for a send of their own.
        numbers.swap(m_vAcksWaiting);
        if (!m_setAcksWaiting.empty())
            m_setAcksWaiting.clear();
        m_aiPendingTasks[ESPT_ACK].store(0);
        m_bAcksAccumulationLogged = false;
    }
    // Without a sender the numbers taken are given up; the peer sends those packets again, and
    // each is then acknowledged anew.
    if (m_ppsSender)
    {
        for (unsigned int number : numbers)
        {
            SBinaryPacketFields* packet = TakeControlPacket(SBinaryPacketFields::BPT_STREAM_ACK, m_bySession);
            if (!packet)
                continue; // not sent: the peer sends the packet again
            packet->m_uiPacketIndex = number;
            if (BuildControlPacket(packet))
            {
                PrepareSendOnce(packet);
                SendPacket(packet);
            }
        }
    }
    {
        // The list's room serves the next wait.
        CMutexProtection input(m_meInput, WAIT_FOREVER);
        // Skipped when new numbers came in during the sends, because the swap would lose them.
        if (m_vAcksWaiting.empty() && m_vAcksWaiting.capacity() < numbers.capacity())
        {
            numbers.clear();
            m_vAcksWaiting.swap(numbers);
        }
    }
}

void CBiPacketStream::TimeToAcknowledgeMultiple(IScheduler*, void*, int, bool&)
{
    CMutexProtection input(m_meInput, WAIT_FOREVER);
    // Lowered under the mutex and before the send, so that the first number collected afterwards
    // can ask for the next one.
    --m_aiPendingTasks[ESPT_MULTI_ACK];
    SendCollectedAcks(input);
    // Release may end the stream and its mutex with it, so the lock must be gone by then.
    input.Unlock();
    Release();
}

void CBiPacketStream::SendCollectedAcks(CMutexProtection& input)
{
    SBinaryPacketFields* packet = nullptr;
    // Without a sender or a free packet the collected numbers stay in the list and go with a later
    // send.
    if (m_ppsSender)
        packet = TakeControlPacket(SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK, m_bySession);
    if (packet)
    {
        packet->m_iArrayCount = static_cast<int>(m_uiCollectedAcks);
        // Points into the stream's own array, so the packet has to be built while the input mutex
        // is still held.
        packet->m_puiSequenceNumbers = m_auiAckNumbers;
        if (BuildControlPacket(packet))
        {
            PrepareSendOnce(packet);
            // Set to 0 only after a successful build and before the mutex is let go, so that no
            // number is lost and new ones start a fresh list.
            m_uiCollectedAcks = 0;
            input.Unlock();
            SendPacket(packet);
        }
    }
}

int CBiPacketStream::Receive(void* buffer, int size)
{
    // Copies what can be read in order and stops at the first gap. With packets of 1000 and 500
    // bytes, a read of 1200 takes all of the first and 200 of the second, where m_iReadOffset then
    // stays for the next read.
    CMutexProtection input(m_meInput, WAIT_FOREVER);
    if (!m_plpmInput || !buffer)
        return 0;
    char* target = static_cast<char*>(buffer);
    int copied = 0;
    while (size > 0 && !m_plpmInput->empty())
    {
        CLossLessPacketsMap::iterator first = m_plpmInput->begin();
        if (first->first != m_uiNextInputNumber)
            break;
        SBinaryPacketFields* packet = first->second;
        int remaining = packet->m_iPayloadLength - m_iReadOffset;
        int count = remaining < size ? remaining : size;
        if (count > 0)
        {
            std::memcpy(target, static_cast<const char*>(packet->m_pPayloadPtr) + m_iReadOffset,
                        static_cast<size_t>(count));
            target += count;
            size -= count;
            copied += count;
            m_iReadOffset += count;
        }
        // The receive window moves on only here, when a packet has been read to its end, so a slow
        // reader holds the peer back. A packet without payload is passed over in the same way.
        if (m_iReadOffset >= packet->m_iPayloadLength)
        {
            ++m_uiNextInputNumber;
            m_iReadOffset = 0;
            m_plpmInput->Remove(first);
        }
    }
    return copied;
}

int CBiPacketStream::GetAvailableReadQueueLength()
{
    CMutexProtection input(m_meInput, WAIT_FOREVER);
    if (!m_plpmInput)
        return 0;
    // Adds up the same unbroken run that Receive would deliver now, in 64 bits, and clips the sum
    // to what an int can hold.
    long long total = 0;
    unsigned int expected = m_uiNextInputNumber;
    for (CLossLessPacketsMap::iterator it = m_plpmInput->begin(); it != m_plpmInput->end(); ++it, ++expected)
    {
        if (it->first != expected)
            break;
        // Only the first packet can be partly read, so the offset is taken from that one alone.
        int remaining = it->second->m_iPayloadLength - (expected == m_uiNextInputNumber ? m_iReadOffset : 0);
        if (remaining <= 0)
        {
            if (LoggerTakes(IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage record(L"BiPS: invalid packet remaining length");
                record.AddParameter(L"Read-Offset", m_iReadOffset);
                record.AddParameter(L"Payload-Length", it->second->m_iPayloadLength);
                record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
            }
            continue;
        }
        total += remaining;
    }
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
}

IConnection::EReadQueueStatus CBiPacketStream::GetReadQueueStatus()
{
    CMutexProtection input(m_meInput, WAIT_FOREVER);
    if (!m_plpmInput || m_plpmInput->empty())
        return ERQS_EMPTY;
    if (m_plpmInput->begin()->first == m_uiNextInputNumber)
        return ERQS_NOT_EMPTY;
    // Packets are held, but the next number is missing. While the stream is not closed the peer
    // can still send it, so the queue counts as empty; after the close the gap stays, which is an
    // error.
    return m_csStatus == CS_CONNECTION_CLOSED ? ERQS_ERROR : ERQS_EMPTY;
}

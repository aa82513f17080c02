/*
 * Holds the state of one guest's media stream and the queues between the media and the guest's
 * connection. Media can wait in a pending queue to be put in order, and an outgoing queue is
 * written to the connection in whole messages. A separate sending ring carries byte blocks, some
 * of them answers that must survive when the rest is dropped. m_meExclusion guards the context
 * pointer, the packet senders and the sending ring's records, while m_meDistribution guards the
 * cached connection and decides when a replaced context may be released. References are mostly
 * dropped after the locks are let go.
 */
#include "Streaming/GuestMonitorChannel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Network/ConnectionInterfaces.h"
#include "Network/SocketRef.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SafeStreamBuffer.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Failures in a row that only refuse a packet; the next one empties the pending ring.
const int MAX_PENDING_ALLOCATION_FAILURES = 3;

bool IsVideoType(ESourceChannelType type)
{
    return type == SCT_VIDEO_STREAM || type == SCT_PLAYBACK_VIDEO_STREAM;
}

bool IsAudioType(ESourceChannelType type)
{
    return type == SCT_AUDIO_STREAM || type == SCT_PLAYBACK_AUDIO_STREAM;
}

bool HoldsVideo(const std::deque<SGuestMediaMessage>& messages)
{
    for (const SGuestMediaMessage& message : messages)
        if (IsVideoType(message.m_eType))
            return true;
    return false;
}

CSafeStreamBuffer* CreateRing()
{
    CSafeStreamBuffer* ring = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    // This reference belongs to the channel and is the one its destructor releases.
    ring->AddRef();
    ring->SetBufferSize(CGuestMonitorChannel::BUFFER_SIZE);
    return ring;
}

} // namespace

// Both rings exist from here until the destructor, which is why no method tests them for null.
CGuestMonitorChannel::CGuestMonitorChannel()
    : m_iDeviceID(0),
      m_iVideoChannelIndex(-1),
      m_iAudioChannelIndex(-1),
      m_uiGuestChannelID(0),
      m_iLastMediaDataLength(0),
      m_iLargestMediaDataLength(0),
      m_uiMediaUnitCounter(0),
      m_iVideoFrameRate(0),
      m_iVideoFrameInterval(0),
      m_iAudioSampleRate(0),
      m_iAudioFrameInterval(0),
      m_iLargestFrameInterval(0),
      m_iVideoInterleaveChannel(0),
      m_iAudioInterleaveChannel(0),
      m_iPendingPackets(0),
      m_iPendingAllocationFailures(0),
      m_iSendingAllocationFailures(0),
      m_iVideoTargetPort(0),
      m_iAudioTargetPort(0),
      m_iUseCount(0),
      m_iStreamingCount(0),
      m_iRTMPMessageStreamID(0),
      m_ullReferenceTime(0),
      m_llTotalMediaBytes(0),
      m_bVideoHeaderSent(false),
      m_bAudioHeaderSent(false),
      m_bSDPSent(false),
      m_bReferenceTimeSet(false),
      m_bParameterSetsSeen(false),
      m_bMetadataSent(false),
      m_bPlayStartSent(false),
      m_bMulticastAllowed(true),
      m_ePendingChannelType(SCT_UNDEFINED),
      m_pxlLogger(nullptr),
      m_iGuestState(EGS_CREATED),
      m_ausRTPSequence{0, 0},
      m_auiLastPacketIndex{0, 0},
      m_abPacketIndexKnown{false, false},
      m_aullLastCompleteTime{0, 0},
      m_abLastCompleteKnown{false, false},
      m_ucVideoNalHeader(0),
      m_bVideoUnitOpen(false),
      m_bKeyFrameSent(false),
      m_iVideoLocalPort(0),
      m_iAudioLocalPort(0),
      m_pmccContext(nullptr),
      m_ullSendingWritten(0),
      m_ullSendingRead(0),
      m_ullSendingBlockStart(0),
      m_bSendingFrontStarted(false),
      m_pssbPending(CreateRing()),
      m_pssbSending(CreateRing()),
      m_iPendingBytes(0),
      m_iOutgoingBytes(0),
      m_iOutgoingPictures(0),
      m_ppsVideo(nullptr),
      m_ppsAudio(nullptr),
      m_ppsControl(nullptr),
      m_ppsAudioControl(nullptr),
      m_eStreamFormat(EMSF_UNDEFINED),
      m_eCarrier(ETLP_ANY),
      m_iRTSPClientStage(0)
{
}

CGuestMonitorChannel::~CGuestMonitorChannel()
{
    // No lock is taken here: by now no other thread may be using the channel.
    if (m_piicDistributionConnection)
        m_piicDistributionConnection->Release();
    if (CMessagingConnnectionContext* context = m_pmccContext.load())
        context->Release();
    // Contexts replaced while a distribution held its lock, and not released since.
    for (CMessagingConnnectionContext* retired : m_vRetiredContexts)
        retired->Release();
    m_pssbPending->Release();
    m_pssbSending->Release();
    for (IPacketsSender* sender : {m_ppsVideo, m_ppsAudio, m_ppsControl, m_ppsAudioControl})
    {
        if (!sender)
            continue;
        // Disconnected first, because another holder's reference may keep the sender alive after
        // this Release.
        sender->Disconnect();
        sender->Release();
    }
    for (CSocketRef* socket : m_apsrTrackSockets)
        if (socket)
            socket->Release();
}

void CGuestMonitorChannel::SetConnectionContext(CMessagingConnnectionContext* context)
{
    // Counted before the old one is let go, so that setting the same context again cannot drop its
    // last reference.
    if (context)
        context->AddRef();
    CMessagingConnnectionContext* previous;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        previous = m_pmccContext.exchange(context, std::memory_order_acq_rel);
        m_bHasContext.store(context != nullptr, std::memory_order_release);
    }
    // Called after the lock is released, since it takes m_meExclusion itself and may run the
    // context's last Release.
    if (previous)
        LetContextGo(previous);
}

void CGuestMonitorChannel::ReleaseConnectionContext(CMessagingConnnectionContext* context)
{
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Only the context still in place is taken off: a late call for an earlier connection
        // leaves its successor alone.
        if (!context || context != m_pmccContext.load(std::memory_order_relaxed))
            return;
        m_pmccContext.store(nullptr, std::memory_order_release);
        m_bHasContext.store(false, std::memory_order_release);
    }
    LetContextGo(context);
}

// Gives up the channel's reference to a context that is no longer in place. With the distribution
// lock free this happens at once; otherwise the context goes on the retired list, to be released
// by a later ReleaseRetiredContexts. The thread's own hold is tested first, since a try by the
// holder could succeed while its caller still uses the context.
void CGuestMonitorChannel::LetContextGo(CMessagingConnnectionContext* context)
{
    // A distribution that holds the lock may be using the context: the last thread to hold the
    // lock releases it. Never waited for here: the caller may hold what a distribution takes.
    if (!m_meDistribution.IsLockedByCurrentThread() && m_meDistribution.Lock(0))
    {
        IInternetConnection* connection = nullptr;
        // The cached connection goes too if it came from a context other than the current one;
        // otherwise it would keep a dead connection alive until the next distribution.
        if (m_pmccConnectionOf != m_pmccContext.load(std::memory_order_acquire))
            connection = TakeDistributionConnectionLocked();
        // The lock is let go before the releases, so that whatever a last Release sets off does
        // not run under it.
        m_meDistribution.Unlock();
        if (connection)
            connection->Release();
        context->Release();
        ReleaseRetiredContexts();
        return;
    }
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_vRetiredContexts.push_back(context);
        m_bContextsRetired.store(true, std::memory_order_release);
    }
    // The holder may have let the lock go before the context was kept.
    if (!m_meDistribution.IsLockedByCurrentThread())
        ReleaseRetiredContexts();
}

void CGuestMonitorChannel::ReleaseRetiredContextsNow()
{
    // Filled under the locks and released after them, for the same reason as in LetContextGo.
    std::vector<CMessagingConnnectionContext*> retired;
    IInternetConnection* connection = nullptr;
    {
        // Another distribution that holds the lock keeps them for its own release.
        if (m_meDistribution.IsLockedByCurrentThread() || !m_meDistribution.Lock(0))
            return;
        {
            CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
            // List and flag change together under m_meExclusion, so a context retired right after
            // this raises the flag again and is not forgotten.
            retired.swap(m_vRetiredContexts);
            m_bContextsRetired.store(false, std::memory_order_release);
        }
        if (m_pmccConnectionOf != m_pmccContext.load(std::memory_order_acquire))
            connection = TakeDistributionConnectionLocked();
        m_meDistribution.Unlock();
    }
    if (connection)
        connection->Release();
    for (CMessagingConnnectionContext* context : retired)
        context->Release();
}

// Empties the cache and passes its reference on: the caller holds m_meDistribution and must
// release the result after unlocking.
IInternetConnection* CGuestMonitorChannel::TakeDistributionConnectionLocked()
{
    IInternetConnection* connection = m_piicDistributionConnection;
    m_piicDistributionConnection = nullptr;
    m_pmccConnectionOf = nullptr;
    m_ullConnectionSerial = 0;
    return connection;
}

// Returns the context's connection from a cache, so that a distribution need not fetch and count
// it for every message. The cache is good while both context and serial match; a new connection on
// the same context changes the serial. The result carries no reference of its own and is valid
// only while the caller holds m_meDistribution.
IInternetConnection* CGuestMonitorChannel::DistributionConnection(CMessagingConnnectionContext* context)
{
    if (!context)
        return nullptr;
    // Serials are never 0 once a connection was set, and never repeat.
    unsigned long long serial = context->GetConnectionSerial();
    if (context == m_pmccConnectionOf && serial == m_ullConnectionSerial && m_piicDistributionConnection)
        return m_piicDistributionConnection;
    // Keeps the fetched connection alive until the cache has counted it.
    CStickyScope scope;
    IInternetConnection* connection = context->GetConnection(scope, serial);
    IInternetConnection* previous = m_piicDistributionConnection;
    if (connection)
        connection->AddRef();
    // A null is stored as well, but the test above wants a connection, so the next call asks the
    // context again.
    m_piicDistributionConnection = connection;
    m_pmccConnectionOf = context;
    m_ullConnectionSerial = serial;
    if (previous)
        previous->Release();
    return connection;
}

CMessagingConnnectionContext* CGuestMonitorChannel::GetConnectionContext(CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CMessagingConnnectionContext* context = m_pmccContext.load(std::memory_order_relaxed);
    // Counted under the lock: SetConnectionContext must take the same lock to swap the pointer, so
    // the context cannot be released between the read and the count.
    scope.Assign(context);
    return context;
}

// Makes the channel ready for a new session of the guest while its context, senders, sockets and
// stream format stay. The pending and outgoing queues are emptied without a lock, so the caller
// must keep distributions out meanwhile.
void CGuestMonitorChannel::ResetClientSessionParameters()
{
    m_iLastMediaDataLength = 0;
    m_iLargestMediaDataLength = 0;
    m_uiMediaUnitCounter = 0;
    m_ullReferenceTime = 0;
    m_llTotalMediaBytes = 0;
    m_iVideoFrameInterval = 0;
    m_iAudioFrameInterval = 0;
    m_iLargestFrameInterval = 0;
    m_iVideoInterleaveChannel = 0;
    m_iAudioInterleaveChannel = 0;
    m_iPendingPackets = 0;
    m_iPendingAllocationFailures = 0;
    m_iSendingAllocationFailures = 0;
    m_iRTMPMessageStreamID = 0;
    m_bVideoHeaderSent = false;
    m_bAudioHeaderSent = false;
    m_bSDPSent = false;
    m_bReferenceTimeSet = false;
    m_bParameterSetsSeen = false;
    m_ePendingChannelType = SCT_UNDEFINED;
    m_abPacketIndexKnown[0] = m_abPacketIndexKnown[1] = false;
    m_abLastCompleteKnown[0] = m_abLastCompleteKnown[1] = false;
    m_bVideoUnitOpen = false;
    m_bKeyFrameSent = false;
    m_sHeldVideoUnits.clear();
    m_pssbPending->Reset();
    DropPendingMessages();
    DropOutgoingMessages();
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Ring and block records are reset under one lock, because the records are byte positions
    // counted from the ring's last reset.
    m_pssbSending->Reset();
    ResetSendingBlocksLocked();
}

// The records count bytes since the last reset: written, read, and the end position of each queued
// block. Blocks of 100 and 50 bytes have the ends 100 and 150, and a kept copy is filed under its
// block's end.
void CGuestMonitorChannel::ResetSendingBlocksLocked()
{
    m_dqSendingBlockEnds.clear();
    m_mapKeptSendingBlocks.clear();
    m_ullSendingWritten = 0;
    m_ullSendingRead = 0;
    m_ullSendingBlockStart = 0;
    m_bSendingFrontStarted = false;
}

// Queues one block for FlushSendingBuffer. With keep set, a copy is held until the block has gone
// out whole, so that DropQueuedSendingBlocks can queue it again.
bool CGuestMonitorChannel::WriteSendingBlock(const void* data, int size, bool keep)
{
    if (!data || size <= 0)
        return false;
    char* block = m_pssbSending->AllocateBlock(size);
    if (!block)
        return false;
    std::memcpy(block, data, static_cast<size_t>(size));
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_pssbSending->CommitWrittenBlock(block, size))
        return false;
    // Raised under the lock in which FlushSendingBuffer clears it, so a block queued just then is
    // not overlooked.
    m_bSendingQueued.store(true, std::memory_order_release);
    m_ullSendingWritten += static_cast<unsigned long long>(size);
    m_dqSendingBlockEnds.push_back(m_ullSendingWritten);
    if (keep)
        m_mapKeptSendingBlocks[m_ullSendingWritten].assign(static_cast<const char*>(data), static_cast<size_t>(size));
    return true;
}

// Throws away the queued blocks without breaking the byte stream: the unsent rest of a block the
// connection has begun stays, followed by the kept answers not yet begun.
void CGuestMonitorChannel::DropQueuedSendingBlocks()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    std::string rest;
    // The front block has begun if reading went past its start, or if it is itself the rest of a
    // block cut by an earlier drop.
    if (!m_dqSendingBlockEnds.empty() && (m_ullSendingRead > m_ullSendingBlockStart || m_bSendingFrontStarted))
    {
        // The connection has the start of the front block: its rest stays queued.
        int size = 0;
        char* block = m_pssbSending->PollBlockToRead(size);
        // With block ends 100 and 150 and 30 bytes read, 70 bytes of the front block are still
        // owed.
        unsigned long long missing = m_dqSendingBlockEnds.front() - m_ullSendingRead;
        if (block && missing <= static_cast<unsigned long long>(size))
            rest.assign(block, static_cast<size_t>(missing));
    }
    // Answers not yet started go out again after it, in their order.
    std::vector<std::string> kept;
    // The map runs by end position, which is the order of queueing. A kept front block whose rest
    // was saved is left out, or its beginning would go out twice.
    for (auto& entry : m_mapKeptSendingBlocks)
        if (rest.empty() || entry.first != m_dqSendingBlockEnds.front())
            kept.push_back(std::move(entry.second));
    // Everything still needed was copied out above, as this gives up the ring's bytes and the
    // records with them.
    m_pssbSending->Reset();
    ResetSendingBlocksLocked();
    // Requeued without keep, because a rest is no whole answer. After the reset read position and
    // block start are both 0, so only the flag tells a second drop that this block must be
    // finished.
    if (!rest.empty() && RequeueSendingBlockLocked(rest, false))
        // The connection still has the start of this one.
        m_bSendingFrontStarted = true;
    for (const std::string& answer : kept)
        RequeueSendingBlockLocked(answer, true);
}

// The queueing of WriteSendingBlock for a caller that already holds m_meExclusion.
bool CGuestMonitorChannel::RequeueSendingBlockLocked(const std::string& bytes, bool keep)
{
    int size = static_cast<int>(bytes.size());
    char* block = m_pssbSending->AllocateBlock(size);
    if (!block)
        return false;
    std::memcpy(block, bytes.data(), bytes.size());
    if (!m_pssbSending->CommitWrittenBlock(block, size))
        return false;
    m_bSendingQueued.store(true, std::memory_order_release);
    m_ullSendingWritten += static_cast<unsigned long long>(size);
    m_dqSendingBlockEnds.push_back(m_ullSendingWritten);
    if (keep)
        m_mapKeptSendingBlocks[m_ullSendingWritten] = bytes;
    return true;
}

void CGuestMonitorChannel::StartTimer()
{
    m_ptVideoTimer.StartTimer();
    m_ptAudioTimer.StartTimer();
}

void CGuestMonitorChannel::SetLastMediaDataLength(int length)
{
    ++m_uiMediaUnitCounter;
    m_llTotalMediaBytes += length;
    m_iLastMediaDataLength = length;
    // Test and store are separate steps, so the largest value is reliable only with one thread at
    // a time reporting lengths.
    if (length > m_iLargestMediaDataLength.load())
        m_iLargestMediaDataLength = length;
}

void CGuestMonitorChannel::SetReferenceTimestamp(unsigned long long time)
{
    m_ullReferenceTime = time;
    // A flag of its own, since 0 is a possible reference time.
    m_bReferenceTimeSet = true;
}

void CGuestMonitorChannel::SetVideoFrameRate(int rate)
{
    if (rate <= 0)
        return;
    m_iVideoFrameRate = rate;
    // Whole milliseconds, rounded down: 30 frames a second give 33. The largest interval only
    // grows here and goes back to 0 with ResetClientSessionParameters.
    m_iVideoFrameInterval = 1000 / rate;
    if (m_iVideoFrameInterval > m_iLargestFrameInterval)
        m_iLargestFrameInterval = m_iVideoFrameInterval;
}

void CGuestMonitorChannel::SetAudioSampleRate(int rate)
{
    if (rate <= 0)
        return;
    m_iAudioSampleRate = rate;
    // The milliseconds of 1024 samples, rounded down: 21 at 48000 Hz, 23 at 44100 Hz.
    m_iAudioFrameInterval = 1024000 / rate;
    if (m_iAudioFrameInterval > m_iLargestFrameInterval)
        m_iLargestFrameInterval = m_iAudioFrameInterval;
}

// Reserves a block in the pending ring, writes time and size in front and returns the place for
// the payload. The caller fills it and passes the same pointer and size to CommitPendingPacket;
// until then the packet does not count.
char* CGuestMonitorChannel::PrepareToWritePendingPacket(ESourceChannelType type, unsigned long long time, int size)
{
    if (size < 0 || size > MAX_PENDING_PAYLOAD)
        return nullptr;
    char* block = m_pssbPending->AllocateBlock(size + PENDING_HEADER_SIZE);
    if (!block)
    {
        // A full ring refuses three packets in a row; the fourth failure discards all that waits
        // and tries once more. A success in between starts the count again.
        ++m_iPendingAllocationFailures;
        if (m_iPendingAllocationFailures <= MAX_PENDING_ALLOCATION_FAILURES)
            return nullptr;
        m_pssbPending->Reset();
        m_iPendingPackets = 0;
        block = m_pssbPending->AllocateBlock(size + PENDING_HEADER_SIZE);
        if (!block)
            return nullptr;
    }
    m_iPendingAllocationFailures = 0;
    // One type is kept for the whole ring, not one per packet, so the packets waiting together
    // must be of one type.
    m_ePendingChannelType = type;
    std::int32_t size32 = size;
    // Copied bytewise, as a block may start at an address not aligned for these types.
    std::memcpy(block, &time, sizeof(time));
    std::memcpy(block + sizeof(time), &size32, sizeof(size32));
    return block + PENDING_HEADER_SIZE;
}

bool CGuestMonitorChannel::CommitPendingPacket(void* payload, int size)
{
    if (!payload)
        return false;
    // Steps back from the payload to the header, which is part of the committed block.
    char* block = static_cast<char*>(payload) - PENDING_HEADER_SIZE;
    if (!m_pssbPending->CommitWrittenBlock(block, size + PENDING_HEADER_SIZE))
        return false;
    ++m_iPendingPackets;
    return true;
}

// Looks at the oldest pending packet without taking it; ReleasePendingPacket does that with the
// pointer and size given here. When there is none, time and size are 0, but the type is still set.
char* CGuestMonitorChannel::GetPendingPacket(ESourceChannelType& type, unsigned long long& time, int& size)
{
    time = 0;
    size = 0;
    type = m_ePendingChannelType;
    int readable = 0;
    char* block = m_pssbPending->PollBlockToRead(readable);
    if (!block || readable <= PENDING_HEADER_SIZE - 1)
        return nullptr;
    std::int32_t size32 = 0;
    std::memcpy(&size32, block + sizeof(time), sizeof(size32));
    // A block is written contiguously: a header whose payload runs past the readable bytes
    // is not one of ours.
    if (size32 < 0 || size32 > readable - PENDING_HEADER_SIZE)
        return nullptr;
    // Read only after the size has passed its check, so that a refused header leaves the time at
    // 0.
    std::memcpy(&time, block, sizeof(time));
    size = size32;
    return block + PENDING_HEADER_SIZE;
}

bool CGuestMonitorChannel::ReleasePendingPacket(void* payload, int size)
{
    if (!payload)
        return false;
    char* block = static_cast<char*>(payload) - PENDING_HEADER_SIZE;
    if (!m_pssbPending->CommitReadBlock(block, size + PENDING_HEADER_SIZE))
        return false;
    --m_iPendingPackets;
    // With the ring empty no type is waiting any more.
    if (m_pssbPending->GetReadQueueLength() == 0)
        m_ePendingChannelType = SCT_UNDEFINED;
    return true;
}

bool CGuestMonitorChannel::ArePendingPacketsUsed() const
{
    // Only video and audio sharing one TCP connection need to be put in order here; with one of
    // them alone, over UDP or for RTSP nothing is held back.
    return m_iVideoChannelIndex >= 0 && m_iAudioChannelIndex >= 0 && m_eCarrier == ETLP_TCP &&
           GetStreamFormat() != EMSF_RTSP;
}

// On false the message has not been moved from, so the caller still owns it whole.
bool CGuestMonitorChannel::HoldPendingMessage(SGuestMediaMessage&& message)
{
    // Measured before the move, which takes the body away and with it most of the size.
    int size = message.Size();
    if (size > BUFFER_SIZE - m_iPendingBytes)
        return false;
    m_iPendingBytes += size;
    m_dqPendingMessages.push_back(std::move(message));
    // The same counter serves the pending ring and this queue.
    ++m_iPendingPackets;
    return true;
}

// The pointer is good until the message is taken or the queue is dropped.
const SGuestMediaMessage* CGuestMonitorChannel::FrontPendingMessage() const
{
    return m_dqPendingMessages.empty() ? nullptr : &m_dqPendingMessages.front();
}

SGuestMediaMessage CGuestMonitorChannel::TakePendingMessage()
{
    SGuestMediaMessage message;
    if (m_dqPendingMessages.empty())
        return message;
    message = std::move(m_dqPendingMessages.front());
    m_dqPendingMessages.pop_front();
    // Measured on the local, which now has the body; the emptied queue element would give too
    // little.
    m_iPendingBytes -= message.Size();
    --m_iPendingPackets;
    return message;
}

bool CGuestMonitorChannel::DropPendingMessages()
{
    // Looked up before the clear, so that the caller learns whether pictures were lost.
    bool video = HoldsVideo(m_dqPendingMessages);
    m_dqPendingMessages.clear();
    m_iPendingBytes = 0;
    m_iPendingPackets = 0;
    return video;
}

bool CGuestMonitorChannel::QueueOutgoingMessage(SGuestMediaMessage&& message)
{
    int size = message.Size();
    if (size <= 0 || size > BUFFER_SIZE - m_iOutgoingBytes)
        return false;
    m_iOutgoingBytes += size;
    // Counted so that AreOutgoingMessagesDue need not search the queue for a picture.
    if (IsVideoType(message.m_eType))
        ++m_iOutgoingPictures;
    m_dqOutgoingMessages.push_back(std::move(message));
    return true;
}

bool CGuestMonitorChannel::AreOutgoingMessagesDue(unsigned long long time) const
{
    if (m_dqOutgoingMessages.empty())
        return false;
    const unsigned long long MAX_WAIT_US = 100000;
    // Audio alone is gathered into larger writes. A waiting picture, half a buffer of bytes or a
    // front message 100 ms old ends the wait: one stamped 5000000 is due from 5100000 on. Without
    // ordering nothing waits.
    return !ArePendingPacketsUsed() || m_iOutgoingPictures > 0 || m_iOutgoingBytes >= BUFFER_SIZE / 2 ||
           time >= m_dqOutgoingMessages.front().m_ullTime + MAX_WAIT_US;
}

// Writes as many whole messages from the front as the connection has room for, in one gathered
// send. The caller must hold m_meDistribution, as DistributionConnection needs it.
bool CGuestMonitorChannel::FlushOutgoingMessages(CMessagingConnnectionContext* context)
{
    if (!context || m_dqOutgoingMessages.empty())
        return false;
    IInternetConnection* connection = DistributionConnection(context);
    if (!connection)
        return false;
    int room = std::max(connection->GetAvailableWriteQueueLength(), 0);
    // A head and a body a message.
    const int MAX_PIECES = 64;
    SSendPiece pieces[MAX_PIECES];
    int count = 0;
    int total = 0;
    size_t taken = 0;
    int pictures = 0;
    for (const SGuestMediaMessage& message : m_dqOutgoingMessages)
    {
        int size = message.Size();
        // Messages are not split: with room for 1000 bytes and messages of 400, 500 and 300, the
        // first two go and the third waits. Two free pieces are asked for even if a message has no
        // body.
        if (count + 2 > MAX_PIECES || size > room - total)
            break;
        if (IsVideoType(message.m_eType))
            ++pictures;
        // The pieces point into the queued messages, so nothing may leave the queue before the
        // send returns.
        pieces[count++] = SSendPiece{message.m_aucHead, message.m_iHeadLength};
        if (message.m_spBody && !message.m_spBody->empty())
            pieces[count++] = SSendPiece{message.m_spBody->data(), static_cast<int>(message.m_spBody->size())};
        total += size;
        ++taken;
    }
    if (taken == 0)
        return false;
    if (!context->SendGathered(pieces, count, connection))
    {
        if (m_pxlLogger && m_pxlLogger->GetLowestLoggerServerity() <= IBaseLogger::SEV_WARNING)
        {
            CXMLLogMessage record(L"Failed to flush guest monitor send buffer");
            record.AddParameter(L"read size", total);
            record.AddParameter(L"available output size", room);
            record.AddParameter(L"send size", total);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    // Only a successful send takes messages off; after a failure the queue and its counters are as
    // before.
    m_dqOutgoingMessages.erase(m_dqOutgoingMessages.begin(),
                               m_dqOutgoingMessages.begin() + static_cast<std::ptrdiff_t>(taken));
    m_iOutgoingBytes -= total;
    m_iOutgoingPictures -= pictures;
    // A write the socket took whole is followed by no CE_WRITE: the rest needs one.
    if (!m_dqOutgoingMessages.empty())
        connection->RequestWriteReport();
    return true;
}

bool CGuestMonitorChannel::DropOutgoingMessages()
{
    bool video = HoldsVideo(m_dqOutgoingMessages);
    m_dqOutgoingMessages.clear();
    m_iOutgoingBytes = 0;
    m_iOutgoingPictures = 0;
    return video;
}

void CGuestMonitorChannel::SetTargetVideoPacketsSender(IPacketsSender* sender)
{
    // Swapped under m_meExclusion, the lock under which TakeSender reads the slot.
    ReplaceCountedReference(m_meExclusion, m_ppsVideo, sender);
}

void CGuestMonitorChannel::SetTargetAudioPacketsSender(IPacketsSender* sender)
{
    ReplaceCountedReference(m_meExclusion, m_ppsAudio, sender);
}

void CGuestMonitorChannel::SetTargetControlPacketsSender(IPacketsSender* sender)
{
    ReplaceCountedReference(m_meExclusion, m_ppsControl, sender);
}

void CGuestMonitorChannel::SetAudioControlPacketsSender(IPacketsSender* sender)
{
    ReplaceCountedReference(m_meExclusion, m_ppsAudioControl, sender);
}

// The slot comes by reference so that it is read under the lock and not when the caller forms the
// argument. The scope's reference keeps the sender alive after the lock is gone.
IPacketsSender* CGuestMonitorChannel::TakeSender(IPacketsSender* const& slot, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    scope.Assign(slot);
    return slot;
}

void CGuestMonitorChannel::AimSender(IPacketsSender* sender, const char* address, int port, bool multicast)
{
    if (!sender)
        return;
    // Without an address the sender keeps its present one and only the port changes. A copy is
    // made so that SetTarget is not handed the sender's own string.
    std::string target = address && *address ? std::string(address) : std::string();
    if (target.empty())
    {
        const char* current = sender->GetPreciseRemoteAddress();
        target = current ? current : "";
    }
    sender->SetTarget(target.c_str(), true, multicast, port);
}

// Notes a track's target as a ready socket address for GetTrackDestination. The known flag is
// cleared first, so each early return leaves the track to its sender.
void CGuestMonitorChannel::NoteTrackTarget(int track, IPacketsSender* sender, int port, bool multicast)
{
    m_abTrackTargetKnown[track] = false;
    const char* address = sender ? sender->GetPreciseRemoteAddress() : nullptr;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<unsigned short>(port));
    // Multicast and names not resolved yet stay with the sender.
    if (multicast || !address || port <= 0 || port > 65535 || inet_pton(AF_INET, address, &target.sin_addr) != 1)
        return;
    m_asaTrackTargets[track] = target;
    m_abTrackTargetKnown[track] = true;
}

void CGuestMonitorChannel::SetTargetPort(const char* address, int port, bool multicast)
{
    CStickyScope video, audio, control;
    IPacketsSender* videoSender = TakeSender(m_ppsVideo, video);
    IPacketsSender* audioSender = TakeSender(m_ppsAudio, audio);
    AimSender(videoSender, address, port, multicast);
    AimSender(audioSender, address, port, multicast);
    // Control packets go to the next port, as is usual for RTP and RTCP: media on 5000, control on
    // 5001.
    AimSender(TakeSender(m_ppsControl, control), address, port + 1, multicast);
    // Follows the aiming, because the address is read back from the sender.
    NoteTrackTarget(0, videoSender, port, multicast);
    NoteTrackTarget(1, audioSender, port, multicast);
}

void CGuestMonitorChannel::SetTargetVideoPort(const char* address, int port, bool multicast)
{
    m_iVideoTargetPort = port;
    CStickyScope scope;
    IPacketsSender* sender = TakeSender(m_ppsVideo, scope);
    AimSender(sender, address, port, multicast);
    NoteTrackTarget(0, sender, port, multicast);
}

void CGuestMonitorChannel::SetTargetAudioPort(const char* address, int port, bool multicast)
{
    m_iAudioTargetPort = port;
    CStickyScope scope;
    IPacketsSender* sender = TakeSender(m_ppsAudio, scope);
    AimSender(sender, address, port, multicast);
    NoteTrackTarget(1, sender, port, multicast);
}

// Track 0 is video and 1 is audio, as in NoteTrackTarget. The channel holds a reference to each
// socket until it is replaced or the channel ends.
void CGuestMonitorChannel::SetTrackSocket(int track, CSocketRef* socket)
{
    if (track < 0 || track > 1 || socket == m_apsrTrackSockets[track])
        return;
    if (socket)
        socket->AddRef();
    if (m_apsrTrackSockets[track])
        m_apsrTrackSockets[track]->Release();
    m_apsrTrackSockets[track] = socket;
}

bool CGuestMonitorChannel::GetTrackDestination(int track, CSocketRef*& socket, sockaddr_in& target) const
{
    if (track < 0 || track > 1 || !m_apsrTrackSockets[track] || !m_abTrackTargetKnown[track])
        return false;
    // Handed out without a reference: it is good only until SetTrackSocket replaces it. On false
    // both outputs are left untouched.
    socket = m_apsrTrackSockets[track];
    target = m_asaTrackTargets[track];
    return true;
}

IPacketsSender* CGuestMonitorChannel::GetPacketsSenderForChannel(ESourceChannelType type, CStickyScope& scope)
{
    if (IsVideoType(type))
        return TakeSender(m_ppsVideo, scope);
    if (IsAudioType(type))
        return TakeSender(m_ppsAudio, scope);
    return nullptr;
}

IPacketsSender* CGuestMonitorChannel::GetControlPacketsSender(CStickyScope& scope)
{
    return TakeSender(m_ppsControl, scope);
}

void CGuestMonitorChannel::SetStreamFormat(EMediaStreamFormat format)
{
    m_eStreamFormat.store(format, std::memory_order_release);
    // A range test that relies on the order of the enumeration. These formats run over TCP
    // whatever was chosen before, while RTSP falls back to UDP only if no carrier was chosen.
    if (format >= EMSF_RTMP && format <= EMSF_HTTP_FLV)
        m_eCarrier = ETLP_TCP;
    else if (format == EMSF_RTSP && m_eCarrier == ETLP_ANY)
        m_eCarrier = ETLP_UDP;
}

void CGuestMonitorChannel::SetTransportLayerProtocol(ETransportLayerProtocol protocol)
{
    // Other values are ignored, so a carrier once chosen does not go back to ETLP_ANY.
    if (protocol == ETLP_TCP || protocol == ETLP_UDP)
        m_eCarrier = protocol;
}

// Only hints to the processor: no value is read, so no lock is needed. The argument 1 marks what
// is about to be written.
void CGuestMonitorChannel::PrefetchDistributionState() const
{
    __builtin_prefetch(&m_bRemoved);
    __builtin_prefetch(&m_meDistribution);
    __builtin_prefetch(&m_eStreamFormat);
    __builtin_prefetch(m_asaTrackTargets);
    __builtin_prefetch(&m_iGuestState, 1);
    __builtin_prefetch(m_ausRTPSequence, 1);
    __builtin_prefetch(m_aullLastCompleteTime, 1);
    __builtin_prefetch(&m_bKeyFrameSent, 1);
    __builtin_prefetch(&m_ullReferenceTime);
    __builtin_prefetch(&m_iLastMediaDataLength, 1);
}

int CGuestMonitorChannel::GetRTPFrequency(ESourceChannelType type) const
{
    if (IsVideoType(type))
        return GetVideoRTPFrequency();
    if (IsAudioType(type))
        return GetAudioRTPFrequency();
    // Callers must not divide by this: 0 stands for a type that is neither video nor audio.
    return 0;
}

int CGuestMonitorChannel::GetInterleaveIndex(ESourceChannelType type) const
{
    if (IsVideoType(type))
        return m_iVideoInterleaveChannel;
    if (IsAudioType(type))
        return m_iAudioInterleaveChannel;
    // Channel 0 is also the value after a reset, so it does not tell a wrong type apart.
    return 0;
}

// Tracks are numbered differently here: 1 is audio and 2 is video, against 0 for video and 1 for
// audio in SetTrackSocket.
int CGuestMonitorChannel::GetTargetPortNumberForTrack(int track) const
{
    if (track == 1)
        return m_iAudioTargetPort;
    if (track == 2)
        return m_iVideoTargetPort;
    return 0;
}

// Sends one readable stretch of the sending ring, as much as the connection takes. True means that
// something went out and the caller may try again for more.
bool CGuestMonitorChannel::FlushSendingBuffer()
{
    // Declared before the lock so that it ends after it: a last release of the context then
    // happens outside m_meExclusion.
    CStickyScope scope;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CMessagingConnnectionContext* context = m_pmccContext.load(std::memory_order_relaxed);
    if (!context)
        return false;
    // Nothing queued: the connection is not asked for its room.
    int size = 0;
    char* block = m_pssbSending->PollBlockToRead(size);
    if (!block || size <= 0)
    {
        m_bSendingQueued.store(false, std::memory_order_release);
        return false;
    }
    scope.Assign(context);
    int room = context->GetReliableOutputQueueAvailableLength();
    if (room == 0)
        return false;
    // A negative room sets no limit. With 1000 bytes readable, a room of 300 sends 300 and a room
    // of -1 sends all, so a block may well be cut in the middle.
    int count = room >= 0 && room < size ? room : size;
    if (context->SendMessage(block, count, nullptr))
    {
        if (m_pssbSending->CommitReadBlock(block, count))
        {
            m_ullSendingRead += static_cast<unsigned long long>(count);
            // Retires each block that is now out completely, with its kept copy. With ends 100 and
            // 150 and 120 bytes read, the first goes, the block start becomes 100 and the second
            // counts as begun.
            while (!m_dqSendingBlockEnds.empty() && m_dqSendingBlockEnds.front() <= m_ullSendingRead)
            {
                m_ullSendingBlockStart = m_dqSendingBlockEnds.front();
                m_mapKeptSendingBlocks.erase(m_ullSendingBlockStart);
                m_dqSendingBlockEnds.pop_front();
                m_bSendingFrontStarted = false;
            }
        }
        return true;
    }
    if (m_pxlLogger && m_pxlLogger->GetLowestLoggerServerity() <= IBaseLogger::SEV_WARNING)
    {
        CXMLLogMessage record(L"Failed to flush guest monitor send buffer");
        record.AddParameter(L"read size", size);
        record.AddParameter(L"available output size", room);
        record.AddParameter(L"send size", count);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return false;
}

// Writes the whole report or none: the figures are read without a common lock and may belong to
// slightly different moments.
int CGuestMonitorChannel::ReportState(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    CStickyScope scope;
    CMessagingConnnectionContext* context = GetConnectionContext(scope);
    int written = std::snprintf(
        buffer, size,
        "GMC %p mid=%d uc=%d sc=%d stat=%d fmt=%d carrier=%d rtspstage=%d\r\n"
        "    devid=%d vidch=%d audch=%d sah=%d svh=%d aii=%d vii=%d msgctx=%p\r\n"
        "    lastdlen=%d maxdlen=%d\r\n",
        static_cast<void*>(this), static_cast<int>(m_uiGuestChannelID), m_iUseCount, m_iStreamingCount,
        m_iGuestState, static_cast<int>(GetStreamFormat()), static_cast<int>(m_eCarrier), m_iRTSPClientStage,
        m_iDeviceID, m_iVideoChannelIndex, m_iAudioChannelIndex, m_bAudioHeaderSent ? 1 : 0,
        m_bVideoHeaderSent ? 1 : 0, m_iAudioInterleaveChannel, m_iVideoInterleaveChannel,
        static_cast<void*>(context), m_iLastMediaDataLength.load(), m_iLargestMediaDataLength.load());
    // snprintf returns the length it needed, so a value of size or more means a cut text, which is
    // replaced by an empty one.
    if (written < 0 || written >= size)
    {
        buffer[0] = 0;
        return 0;
    }
    return written;
}

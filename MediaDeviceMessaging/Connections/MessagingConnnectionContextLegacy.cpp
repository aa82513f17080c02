// Connection context: the legacy message packets of datagram-only "VUZ Bin" peers. Each
// message waits zlib-compressed in a ring of slots; the head of the queue goes one fragment
// at a time, each with a new packet number and acknowledged before the next; a fragment left
// unacknowledged goes again every fifth round-trip time. Acknowledgements of the peer's own
// numbered packets ride on the head fragment or go alone.

#include "Connections/MessagingConnnectionContext.h"

#include <zlib.h>

#include <climits>

#include "Connections/LegacyMessageRing.h"
#include "Data/XMLLogMessage.h"
#include "Data/ZlibCompress.h"
#include "Connections/ConnectionsHub.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Wire/BinaryPacketFields.h"

namespace
{

// Every lock here waits without limit, so a holder of a mutex must never wait on work that needs
// the same mutex.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// A graceful disconnect this old sends no more device introductions.
const int GRACEFUL_INTRODUCTIONS_SECONDS = 2;

// The compression block for a text: zlib's bound for it; 0 when that does not fit an int.
unsigned int CompressionBlockSize(int length)
{
    // The cast needs a length that is not negative; the public entry point turns away zero and
    // less before calling. Callers read 0 as "no block" and report an allocation failure.
    uLong bound = compressBound(static_cast<uLong>(length));
    return bound > static_cast<uLong>(INT_MAX) ? 0 : static_cast<unsigned int>(bound);
}

} // namespace

// ---- Records ----

void CMessagingConnnectionContext::LogMessagePacketFailure(const wchar_t* text, const wchar_t* name, long long value,
                                                           const wchar_t* name2, long long value2,
                                                           IBaseLogger::Severity severity)
{
    // Asked first, so a severity the logger does not take costs no record. A null name leaves out
    // its pair, and its value is then ignored.
    if (!LoggerTakes(severity))
        return;
    CXMLLogMessage record(text);
    if (name)
        record.AddParameter(name, value);
    if (name2)
        record.AddParameter(name2, value2);
    AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, severity);
}

// ---- Queueing ----

bool CMessagingConnnectionContext::SendBinaryPacketsFormatXMLMessage(const void* text, int length,
                                                                     IDataTransportHandler*, unsigned flags)
{
    // Queues a message in three steps: take a slot under the lock, compress into it unlocked,
    // append it under the lock again. Without a ring, or with no flags, the message goes out at
    // once, unnumbered and never resent. Empty or null text is refused.
    CFunctionSwitch fs("MCC::SBPFXM");
    if (!text || length <= 0)
        return false;
    std::shared_ptr<SLegacyMessageRing> ring;
    int slot = -1;
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        ring = m_splmrRing;
        if (ring && flags != 0)
        {
            // A slot is taken only for a flagged message. A negative index means the ring is full,
            // and the message is refused instead of waiting for room.
            slot = ring->TakeSlot();
            if (slot < 0)
            {
                lock.Unlock();
                LogMessagePacketFailure(L"Message Queue Full", L"Size", length, nullptr, 0, IBaseLogger::SEV_ERROR);
                return false;
            }
        }
    }
    if (!ring || flags == 0)
        return SendUnsequencedMessagePacket(text, length);

    // The slot is this thread's until it is queued: compressed outside the lock.
    SMessagePacketEntry& entry = ring->m_vmpeEntries[slot];
    // Works on the ring captured above and not on m_splmrRing, so the slot goes back to the ring
    // it came from even when another has taken its place.
    auto freeSlot = [&]() {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        ring->FreeSlot(slot);
    };
    unsigned int room = CompressionBlockSize(length);
    unsigned char* block = room ? entry.m_mbpData.ResizeIfNeeded(room) : nullptr;
    if (!block)
    {
        freeSlot();
        LogMessagePacketFailure(L"Compressed packet allocation failure", L"Size", room, nullptr, 0,
                                IBaseLogger::SEV_ERROR);
        return false;
    }
    // In and out value: the room in the block before the call, the compressed length after it. The
    // queue counts in this second number from here on.
    int compressed = static_cast<int>(room);
    int result = ZlibCompressBuffer(block, &compressed, text, length);
    if (result != Z_OK)
    {
        freeSlot();
        LogMessagePacketFailure(L"Packet compression failure", L"Length", length, L"Result", result,
                                IBaseLogger::SEV_ERROR);
        return false;
    }
    // A peer that takes whole messages only gets no fragments; one that asks for limited
    // packets gets fragments of the hub's size, which must fit a packet.
    int limit = MAX_MESSAGE_FRAGMENT_SIZE;
    if (DoesRemoteSplitMessagePackets())
    {
        CStickyScope hubScope;
        IConnectionsHub* hub = GetHub(hubScope);
        limit = hub ? hub->GetMaxPacketDataSize() : 0;
    }
    // A missing hub gives limit 0 and is refused here. With a limit of 1200, 3000 compressed bytes
    // pass for a peer that splits, since they are cut later; a peer that takes whole messages must
    // get everything within MAX_MESSAGE_FRAGMENT_SIZE.
    if (limit <= 0 || limit > MAX_MESSAGE_FRAGMENT_SIZE || (!DoesRemoteSplitMessagePackets() && compressed > limit))
    {
        freeSlot();
        LogMessagePacketFailure(L"Message fragment out of range", L"Size", compressed, L"Limit", limit,
                                IBaseLogger::SEV_WARNING);
        return false;
    }

    entry.m_uiFlags = flags | MPF_NUMBERED;
    // The number is given when a fragment is first cut, not now, so numbers follow the order of
    // sending and not that of queueing.
    entry.m_uiNumber = 0;
    entry.m_bpfPacket.m_bSending = false;
    entry.m_bNotBuilt = true;
    // Read once for each message: a later change of the buffering requirements does not touch
    // messages already queued.
    entry.m_bIncludePayload = (m_iExternalBufferingRequirements.load() & EBR_NO_PACKET_PAYLOAD) == 0;
    entry.m_iDataPosition = 0;
    entry.m_bUpdateHeader = false;
    entry.m_pNext = nullptr;
    entry.m_iRemainingSize = compressed;
    entry.m_iTotalSize = compressed;
    // Zero means that no fragment is cut yet. The sender then cuts one, and the acknowledgement
    // handler ignores what arrives for such a head.
    entry.m_iCurrentSize = 0;
    entry.m_uiAcknowledgeNumber = 0;

    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    if (m_splmrRing != ring)
    {
        // The ring was replaced meanwhile (a reset or new parameters): the message goes with it.
        return false;
    }
    // Counts compressed bytes. The same amount, kept in m_iTotalSize, is taken off when the last
    // fragment is acknowledged.
    m_iQueuedMessageBytes += compressed;
    // Must be read before Append. Only a message that becomes the head needs a start; those behind
    // it are started by the acknowledgement that finishes the one before.
    bool wasEmpty = ring->m_pmpeHead == nullptr;
    ring->Append(&entry);
    if (!wasEmpty)
        return true;
    return SendCurrentPacketInQueue_Protected();
}

// Sends a message outside the queue: compressed into one shared block, copied into a hub packet
// and handed over once, with no number, no fragments and no resend. False means that it was not
// sent.
bool CMessagingConnnectionContext::SendUnsequencedMessagePacket(const void* text, int length)
{
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (!hub)
        return false;
    // Held until the method returns, because the block is shared by all callers: a second message
    // compressed earlier would overwrite bytes not yet copied into the packet.
    CMutexProtection lock(m_meUnsequencedBlock, WAIT_FOREVER);
    unsigned int room = CompressionBlockSize(length);
    unsigned char* block = room ? m_mbpUnsequencedBlock.ResizeIfNeeded(room) : nullptr;
    if (!block)
    {
        LogMessagePacketFailure(L"Compressed packet allocation failure (2)", L"Size", room, nullptr, 0,
                                IBaseLogger::SEV_ERROR);
        return false;
    }
    int compressed = static_cast<int>(room);
    int result = ZlibCompressBuffer(block, &compressed, text, length);
    if (result != Z_OK)
    {
        LogMessagePacketFailure(L"Packet compression failure (2)", L"Length", length, L"Result", result,
                                IBaseLogger::SEV_ERROR);
        return false;
    }
    // There is no fragmenting on this path, so the limit holds even for a peer that splits
    // messages.
    if (compressed > MAX_MESSAGE_FRAGMENT_SIZE)
    {
        LogMessagePacketFailure(L"Message fragment out of range", L"Size", compressed, L"Limit",
                                MAX_MESSAGE_FRAGMENT_SIZE, IBaseLogger::SEV_WARNING);
        return false;
    }
    SBinaryPacketFields* packet = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_COMPRESSED_MESSAGE);
    if (!packet)
    {
        LogWithMinimalConnectionParameters(L"Binary Packet Allocation Failure", IBaseLogger::SEV_ERROR);
        return false;
    }
    // Until it is handed to the transport the packet belongs to this method, so a failure here
    // must return it to the hub.
    if (!packet->AllocateCompressedMessagePacket(block, compressed))
    {
        packet->ReturnPacket();
        LogMessagePacketFailure(L"Message Allocation Failure", L"Size", compressed, nullptr, 0,
                                IBaseLogger::SEV_ERROR);
        return false;
    }
    // The packet holds its own copy of the bytes; back to the pool once sent.
    packet->m_iPendingTransports = 1;
    packet->m_bpsStatus = BPS_SEND_ONCE;
    // The packet is its own completion handler, so this object needs no extra reference for it.
    return SendPacketWithHandler(packet, packet, false);
}

// ---- Starting and sending the head ----

bool CMessagingConnnectionContext::SendCurrentPacketInQueue()
{
    // Starts the head if it is idle. A head already with the transport counts as success; an empty
    // queue, no ring or no hub gives false.
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    if (!m_splmrRing || !m_splmrRing->m_pmpeHead)
        return false;
    {
        CStickyScope hubScope;
        if (!GetHub(hubScope))
            return false;
    }
    if (m_splmrRing->m_pmpeHead->IsBeingSent())
        return true;
    return SendCurrentPacketInQueue_Protected();
}

// For callers that already hold m_meMessageRing; it only adds the check for an empty queue.
bool CMessagingConnnectionContext::SendCurrentPacketInQueue_Protected()
{
    if (!m_splmrRing || !m_splmrRing->m_pmpeHead)
        return false;
    return StartCurrentPacketLocked();
}

// Claims the transport for the queue and schedules the send with no delay, so the packet is built
// and sent in the scheduler's task and not in the caller. The ring lock must be held, since the
// claim and the test before it have to be one step. A busy transport also returns true.
bool CMessagingConnnectionContext::StartCurrentPacketLocked()
{
    // The head goes once the transport is free.
    if (m_iTransportSource != TS_NONE)
        return true;
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    m_iTransportSource = TS_LEGACY_QUEUE;
    // The reference belongs to the task and is taken before Schedule, because the task may run on
    // another thread before Schedule returns. The run or its abort drops it.
    AddRef();
    if (scheduler && scheduler->Schedule(0, "send msg queue packet", &m_stmSendQueuePacketTask, nullptr, nullptr,
                                         nullptr, 0))
        return true;
    // Nothing will run, so both the claim and the reference are undone; a claim left behind would
    // keep every later start from scheduling.
    m_iTransportSource = TS_NONE;
    Release();
    return false;
}

// The scheduled half of StartCurrentPacketLocked. The ring or hub may have gone since then, in
// which case the claim on the transport is given up.
void CMessagingConnnectionContext::TimeToSendCurrentPacket(IScheduler*, void*, int, bool&)
{
    CFunctionSwitch fs("MCC::TTSCP");
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        CStickyScope hubScope;
        IConnectionsHub* hub = GetHub(hubScope);
        if (m_splmrRing && hub && !hub->IsShuttingDown())
            SendCurrentPacketProtected(lock);
        else
            m_iTransportSource = TS_NONE;
    }
    // Stands outside the block so that the lock is released first: this may be the last reference,
    // and the mutex is part of the object.
    Release();
}

// Takes the place of the run when the task is aborted: gives up the claim and drops the task's
// reference, the lock again released first.
void CMessagingConnnectionContext::AbortSendingCurrentPacket(IScheduler*, void*, int)
{
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        m_iTransportSource = TS_NONE;
    }
    Release();
}

// Sends the current fragment of the head, cutting a new one if the last was acknowledged. Call it
// with the ring lock held and the transport claimed. It unlocks around the handover and comes back
// with the lock held after success but released after a failed handover, so callers must not touch
// ring state after a false result.
bool CMessagingConnnectionContext::SendCurrentPacketProtected(CMutexProtection& ringLock)
{
    CFunctionSwitch fs("MCC::SCPP");
    // This copy keeps the ring, and with it the entry and its packet, alive while the lock is
    // released below and a reset may replace m_splmrRing.
    std::shared_ptr<SLegacyMessageRing> ring = m_splmrRing;
    SMessagePacketEntry* entry = ring ? ring->m_pmpeHead : nullptr;
    if (!entry)
    {
        LogWithMinimalConnectionParameters(L"No message packet to send.", IBaseLogger::SEV_WARNING);
        m_iTransportSource = TS_NONE;
        return false;
    }
    if (entry->IsBeingSent())
    {
        LogWithMinimalConnectionParameters(L"Message packet is being sent.", IBaseLogger::SEV_WARNING);
        return false;
    }
    bool headerChanged = false;
    if (m_bAcknowledgementOwed)
    {
        // The header changes only if the flag or the number does. If the built packet acknowledges
        // 7 and the peer's last number is still 7, it can stay; if that is now 8, it must be built
        // again.
        if (!(entry->m_uiFlags & MPF_ACKNOWLEDGEMENT) || entry->m_uiAcknowledgeNumber != m_uiLastReceivedMessageNumber)
        {
            entry->m_uiFlags |= MPF_ACKNOWLEDGEMENT;
            entry->m_uiAcknowledgeNumber = m_uiLastReceivedMessageNumber;
            headerChanged = true;
        }
    }
    else if (entry->m_uiFlags & MPF_ACKNOWLEDGEMENT)
    {
        // Nothing is owed now, so a resend must not repeat the flag from the earlier send.
        entry->m_uiFlags &= ~MPF_ACKNOWLEDGEMENT;
        headerChanged = true;
    }
    // Tells a new fragment from a resend: the size goes back to zero only when an acknowledgement
    // arrives.
    bool first = entry->m_iCurrentSize == 0;
    if (first)
    {
        // Starts from all that is left and cuts it to the hub's limit. With 3000 bytes and a limit
        // of 1200, the sends carry 1200, 1200 and 600.
        entry->m_iCurrentSize = entry->m_iRemainingSize;
        if (DoesRemoteSplitMessagePackets())
        {
            CStickyScope hubScope;
            IConnectionsHub* hub = GetHub(hubScope);
            int limit = hub ? hub->GetMaxPacketDataSize() : 0;
            if (limit > 0 && limit < entry->m_iCurrentSize)
                entry->m_iCurrentSize = limit;
        }
        // Only a new fragment gets a new number. A resend keeps the old one, so an acknowledgement
        // of either copy matches.
        entry->m_uiNumber = ++m_uiMessageNumberCounter;
        // Set on all but the last fragment, in the example on the first two. It must be cleared
        // for the last one, since the flags stay in the entry between fragments.
        if (entry->m_iRemainingSize > entry->m_iCurrentSize)
            entry->m_uiFlags |= MPF_MORE_FRAGMENTS;
        else
            entry->m_uiFlags &= ~MPF_MORE_FRAGMENTS;
    }
    SBinaryPacketFields& packet = entry->m_bpfPacket;
    // A resend with nothing changed skips this and sends the packet as it was built.
    if (entry->m_bNotBuilt || first || headerChanged || entry->m_bUpdateHeader)
    {
        // Every fragment is built whole: its length differs from the last one's.
        packet.m_bPayloadInside = entry->m_bIncludePayload;
        void* data = const_cast<unsigned char*>(entry->GetPositionData());
        if (!packet.AllocateCompressedMessagePacket(data, entry->m_iCurrentSize, entry->m_uiFlags, entry->m_uiNumber,
                                                    m_uiLastReceivedMessageNumber))
        {
            LogMessagePacketFailure(L"Packet Allocation Failure", L"Size", entry->m_iCurrentSize, nullptr, 0,
                                    IBaseLogger::SEV_ERROR);
            m_iTransportSource = TS_NONE;
            return false;
        }
        entry->m_uiAcknowledgeNumber = m_uiLastReceivedMessageNumber;
        entry->m_bNotBuilt = false;
        entry->m_bUpdateHeader = false;
    }
    // Counts sends of the current fragment, resends included. An acknowledgement gives a
    // round-trip time only when this is 1, as otherwise it could answer either copy.
    ++m_iMessagePacketsInFlight;
    m_ptRoundTripTimer.StartTimer();
    packet.m_iPendingTransports = 1;
    packet.m_bSending = true;
    // Cleared before the lock is released, so that a debt arising during the send is not wiped
    // out. The old value is kept to restore it if the send fails.
    bool owed = m_bAcknowledgementOwed;
    m_bAcknowledgementOwed = false;
    // Dropped by the fragment's completion.
    AddRef();
    m_sfthFragmentHandler.m_pContext = this;
    // The completion handler takes this same lock, so the handover is made without it.
    ringLock.Unlock();
    bool sent = SendPacketWithHandler(&packet, &m_sfthFragmentHandler, true);
    if (!sent)
    {
        LogWithMinimalConnectionParameters(L"Message packet send failed.", IBaseLogger::SEV_WARNING);
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        // The acknowledgement did not go out, so it is owed again. If nothing was owed, the flag
        // is left alone, as it may have been set meanwhile.
        if (owed)
            m_bAcknowledgementOwed = true;
        return false;
    }
    ringLock.Lock(WAIT_FOREVER);
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    // One counter task serves the connection; a second would make the ticks run twice as fast and
    // resends come too early.
    if (scheduler && !scheduler->FindTask(&m_stmResendCounterTask, nullptr))
    {
        // The counter task holds its own reference, given back here at once if it cannot be
        // scheduled.
        AddRef();
        if (!scheduler->Schedule(m_llLastRoundTripTime.load(), "resend packet message counter",
                                 &m_stmResendCounterTask, nullptr, nullptr, nullptr, 0))
            Release();
    }
    return true;
}

bool CMessagingConnnectionContext::SFragmentTransportHandler::HandleTransportDone(const void*, int length, int result)
{
    m_pContext->HandleFragmentTransportDone(length, result);
    return true;
}

// Ends the transport's use of the head fragment and frees the transport. Success does not advance
// the queue; only HandleMessagePacketAcknowledgement does that.
void CMessagingConnnectionContext::HandleFragmentTransportDone(int length, int result)
{
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        SMessagePacketEntry* entry = m_splmrRing ? m_splmrRing->m_pmpeHead : nullptr;
        if (entry)
        {
            if (!entry->IsBeingSent())
                LogWithMinimalConnectionParameters(L"Transport done without sending flag", IBaseLogger::SEV_WARNING);
            if (result != 0)
            {
                LogMessagePacketFailure(L"Message transport result", L"Length", length, L"Error", result,
                                        IBaseLogger::SEV_WARNING);
                // A fragment that failed locally is not in flight. The test for zero matters
                // because an acknowledgement may have reset the count already.
                if (m_iMessagePacketsInFlight > 0)
                    --m_iMessagePacketsInFlight;
            }
            entry->m_bpfPacket.m_bSending = false;
            entry->m_bpfPacket.m_iPendingTransports = 0;
        }
        // The fragment stays unacknowledged: an acknowledgement or a resend moves it on.
        if (m_iTransportSource == TS_LEGACY_QUEUE)
            m_iTransportSource = TS_NONE;
    }
    // Drops the reference taken just before the handover, after the lock is released, since it may
    // be the last.
    Release();
}

// ---- Missing responses ----

void CMessagingConnnectionContext::TimeToCountMissingResponse(IScheduler* scheduler, void*, int, bool&)
{
    // Runs once per round-trip time while a message heads the queue, and sends the fragment again
    // when the ticks reach MESSAGE_RESEND_TICKS. With an empty queue, no ring or a hub shutting
    // down it does not schedule itself again, and the next send starts it anew.
    CFunctionSwitch fs("MCC::TTCMR");
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    bool again = false;
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        if (m_splmrRing && hub && !hub->IsShuttingDown() && m_splmrRing->m_pmpeHead)
        {
            again = true;
            if (++m_iMissingResponseTicks >= MESSAGE_RESEND_TICKS)
            {
                // Reset even when the transport turns out to be busy: that round is skipped and a
                // full count begins again.
                m_iMissingResponseTicks = 0;
                if (m_iTransportSource == TS_NONE)
                {
                    // The same fragment again: same number, same data.
                    m_iTransportSource = TS_LEGACY_QUEUE;
                    if (SendCurrentPacketProtected(lock))
                        again = false; // the send scheduled the counter again
                }
            }
        }
    }
    if (again && scheduler)
    {
        // This run's reference goes on with the next one.
        if (scheduler->Schedule(m_llLastRoundTripTime.load(), "resend packet message counter", &m_stmResendCounterTask,
                                nullptr, nullptr, nullptr, 0))
            return;
    }
    Release();
}

// ---- Acknowledgements ----

void CMessagingConnnectionContext::SetMessageAcknowledgementOwed()
{
    // Records only the debt. The number is read from m_uiLastReceivedMessageNumber when a packet
    // is built, so several received packets can be answered by one acknowledgement.
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    m_bAcknowledgementOwed = true;
}

// Moves the queue on: a matching number completes the current fragment, then the next fragment or
// message is started. The result is false only when the queue has run empty during a graceful
// disconnect older than GRACEFUL_INTRODUCTIONS_SECONDS.
bool CMessagingConnnectionContext::HandleMessagePacketAcknowledgement(unsigned int number)
{
    CFunctionSwitch fs("MCC::HMPA");
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        std::shared_ptr<SLegacyMessageRing> ring = m_splmrRing;
        SMessagePacketEntry* entry = ring ? ring->m_pmpeHead : nullptr;
        // With no head, or a head not yet cut, there is nothing to acknowledge; this is not an
        // error and is not logged.
        if (!entry || entry->m_iCurrentSize == 0)
            return true;
        if (number != entry->m_uiNumber)
        {
            // Refers to no fragment in flight: nothing moves.
            LogMessagePacketFailure(L"Mismatch packet acknowledge number", L"Remote acknowledge number", number,
                                    L"Local packet number", entry->m_uiNumber, IBaseLogger::SEV_WARNING);
            return true;
        }
        // Measured only for a fragment sent once. After a resend the count is 2, the timer has
        // been restarted, and the time would be too short if the first copy was the one answered.
        if (m_iMessagePacketsInFlight == 1)
            m_llLastRoundTripTime = static_cast<long long>(m_ptRoundTripTimer.GetTime());
        m_iMissingResponseTicks = 0;
        HandleUDPProgress();
        // In the example of 3000 bytes, the first acknowledgement moves the position to 1200 and
        // leaves 1800; the third leaves 0 and ends the message.
        entry->m_iDataPosition += entry->m_iCurrentSize;
        entry->m_iRemainingSize -= entry->m_iCurrentSize;
        // Makes the next send cut a new fragment with a new number. The position and the remaining
        // size above must be updated with the old size first.
        entry->m_iCurrentSize = 0;
        entry->m_bUpdateHeader = true;
        m_iMessagePacketsInFlight = 0;
        if (entry->m_iRemainingSize <= 0)
        {
            // The entry leaves the queue before its slot is freed, so a free slot is never still
            // linked as the head.
            ring->RemoveHead();
            ring->FreeSlot(ring->IndexOf(entry));
            m_iQueuedMessageBytes -= entry->m_iTotalSize;
        }
        if (ring->m_pmpeHead)
        {
            // The head is now either the next fragment of the same message or the next message;
            // both start the same way.
            StartCurrentPacketLocked();
            return true;
        }
    }
    // Reached only with the queue empty and the ring lock released.
    if (m_bGracefulDisconnect && m_iGracefulSeconds.load() > GRACEFUL_INTRODUCTIONS_SECONDS)
        return false;
    SendPendingDevicesInformation();
    return true;
}

// Picks the carrier for an owed acknowledgement: the head fragment when there is one, otherwise a
// packet of its own. If the transport is busy the debt stays and goes with a later send.
void CMessagingConnnectionContext::SendOwedMessageAcknowledgement()
{
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        if (!m_bAcknowledgementOwed)
            return;
        // The head fragment carries it.
        if (m_splmrRing && m_splmrRing->m_pmpeHead)
        {
            StartCurrentPacketLocked();
            return;
        }
    }
    ScheduleSendAck();
}

// True means the fragment must be dropped. Once the collected bytes would pass the limit, they are
// thrown away and the rest of that message is refused too, so that its tail is not taken for a new
// message.
bool CMessagingConnnectionContext::RefuseOutOfRangeFragment(unsigned flags, bool numbered, int length)
{
    bool more = (flags & MPF_MORE_FRAGMENTS) != 0;
    // A numbered fragment without the "more" flag is the last of the refused message: it is
    // dropped as well, but ends the discarding, so the next message is taken.
    if (m_bDiscardingFragments && (more || numbered))
    {
        m_bDiscardingFragments = more;
        return true;
    }
    // Only fragments that get joined count against the limit; a message that arrives whole with
    // nothing collected passes. With a limit of 1000 and 900 bytes collected, a fragment of 200 is
    // refused and one of 100 is taken.
    bool joined = more || (numbered && !m_sFragments.empty());
    if (!joined || m_sFragments.size() + static_cast<size_t>(length) <= MAX_BINARY_PAYLOAD_SIZE)
        return false;
    LogMessagePacketFailure(L"Message fragments out of range", L"Size",
                            static_cast<long long>(m_sFragments.size()) + length, L"Limit", MAX_BINARY_PAYLOAD_SIZE,
                            IBaseLogger::SEV_WARNING);
    m_sFragments.clear();
    // If the limit is passed by the last fragment, nothing more of the message follows and there
    // is nothing to discard.
    m_bDiscardingFragments = more;
    return true;
}

// Sends an acknowledgement without data, for when no message can carry it. False means that
// nothing was owed or the packet did not go out; in the second case the debt remains.
bool CMessagingConnnectionContext::SendAcknowledgePacket()
{
    CFunctionSwitch fs("MCC::SAP");
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (!hub)
        return false;
    SBinaryPacketFields* packet;
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        // Tested again because a head fragment may have carried the acknowledgement between the
        // scheduling and this run.
        if (!m_bAcknowledgementOwed)
            return false;
        packet = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PART);
        if (!packet)
            return false;
        // It takes its number from the same counter as the message fragments, which is why the
        // ring lock is needed here.
        if (!packet->AllocateCompressedMessagePacket(nullptr, 0, MPF_ACKNOWLEDGEMENT, ++m_uiMessageNumberCounter,
                                                     m_uiLastReceivedMessageNumber))
        {
            packet->ReturnPacket();
            return false;
        }
        m_bAcknowledgementOwed = false;
    }
    packet->m_iPendingTransports = 1;
    packet->m_bpsStatus = BPS_SEND_ONCE;
    if (SendPacketWithHandler(packet, packet, true))
        return true;
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    // Cleared above before the handover, so a failed one must restore it for the next fragment or
    // acknowledgement packet.
    m_bAcknowledgementOwed = true;
    return false;
}

bool CMessagingConnnectionContext::SendFinalMessagePacket()
{
    CFunctionSwitch fs("MCC::SFMP");
    // Only a datagram peer's session has message packets; a connection that sends datagrams
    // beside its stream (media, RTP) is told nothing this way.
    CStickyScope senderScope;
    if (m_iChannelKind.load() != CK_UDP || !GetPacketsSender(senderScope) || HasPacketStream())
        return false;
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (!hub)
        return false;
    SBinaryPacketFields* packet = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PART);
    if (!packet)
        return false;
    {
        // Taken only for the number counter and the last received number; the packet goes out
        // after it is released.
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        if (!packet->AllocateCompressedMessagePacket(nullptr, 0, MPF_DISCONNECT, ++m_uiMessageNumberCounter,
                                                     m_uiLastReceivedMessageNumber))
        {
            packet->ReturnPacket();
            return false;
        }
    }
    packet->m_iPendingTransports = 1;
    packet->m_bpsStatus = BPS_SEND_ONCE;
    return SendPacketWithHandler(packet, packet, false);
}

// Schedules SendAcknowledgePacket with no delay. The reference taken before Schedule is dropped by
// the run or by its abort, or here if scheduling fails.
bool CMessagingConnnectionContext::ScheduleSendAck()
{
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    AddRef();
    if (scheduler && scheduler->Schedule(0, "send ack", &m_stmSendAckTask, nullptr, nullptr, nullptr, 0))
        return true;
    Release();
    return false;
}

void CMessagingConnnectionContext::TimeToSendAckPacket(IScheduler*, void*, int, bool&)
{
    SendAcknowledgePacket();
    Release();
}

// The debt is left as it is: only the task's reference has to go.
void CMessagingConnnectionContext::AbortSendingAckPacket(IScheduler*, void*, int)
{
    Release();
}

// ---- Ring life ----

void CMessagingConnnectionContext::ResetLegacyMessageRingLocked(bool keep, bool keepCounts)
{
    // The caller must hold the ring lock. The old ring lives on as long as a sender holds its
    // shared pointer, and a message being compressed for it notices the change and is given up.
    std::shared_ptr<SLegacyMessageRing> previous = m_splmrRing;
    // A new ring: a fragment with the transport still reads the old one's packet.
    if (keep)
    {
        m_splmrRing = std::make_shared<SLegacyMessageRing>();
        // Only the statistics are carried over; queued messages are not.
        if (keepCounts && previous)
        {
            m_splmrRing->m_iHighestUsedCount = previous->m_iHighestUsedCount;
            m_splmrRing->m_iFullCount = previous->m_iFullCount;
        }
    }
    else
    {
        m_splmrRing.reset();
    }
    // These describe the messages of the old ring. Left standing, they would count bytes that no
    // acknowledgement will take off again.
    m_iQueuedMessageBytes = 0;
    m_iMissingResponseTicks = 0;
    m_bAcknowledgementOwed = false;
}

// ---- Views ----

bool CMessagingConnnectionContext::HasLegacyMessageRing()
{
    // Only a snapshot: the ring may be replaced as soon as the lock is released. The same holds
    // for the values returned below.
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    return m_splmrRing != nullptr;
}

int CMessagingConnnectionContext::GetLegacyRingUsedCount()
{
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    // Zero stands both for an empty ring and for none; HasLegacyMessageRing tells them apart.
    return m_splmrRing ? m_splmrRing->m_iUsedCount : 0;
}

int CMessagingConnnectionContext::GetLegacyRingHighestUsedCount()
{
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    return m_splmrRing ? m_splmrRing->m_iHighestUsedCount : 0;
}

int CMessagingConnnectionContext::GetLegacyRingFullCount()
{
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    return m_splmrRing ? m_splmrRing->m_iFullCount : 0;
}

int CMessagingConnnectionContext::GetMessagePacketsInFlight()
{
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    // Sends of the current fragment since its last acknowledgement, not a number of different
    // messages: 3 can mean one fragment sent three times.
    return m_iMessagePacketsInFlight;
}

int CMessagingConnnectionContext::GetMissingResponseTicks()
{
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    // Goes back to zero on a matching acknowledgement, on a resend round and when the ring is
    // reset.
    return m_iMissingResponseTicks;
}

unsigned int CMessagingConnnectionContext::GetMessageNumberCounter()
{
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    // The last number given out, not the next one: the counter is raised before each use.
    return m_uiMessageNumberCounter;
}

bool CMessagingConnnectionContext::IsMessageAcknowledgementOwed()
{
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    return m_bAcknowledgementOwed;
}

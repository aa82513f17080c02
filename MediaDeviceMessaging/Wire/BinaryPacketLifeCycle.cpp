#include "Wire/BinaryPacketFields.h"

#include "Runtime/MutexProtection.h"
#include "Wire/BinaryPacketsPool.h"

// The record's life in its pool: clearing on return, giving back, and the transport
// completions that decide when a record in flight may go back to the free list.

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

void SBinaryPacketFields::MinimalReset()
{
    m_bPacketValid = false;
    m_bTransportCompletion = false;
    m_bPayloadInside = true;
    m_iPayloadLength = 0;
    m_pCompletionHandler = nullptr;
}

void SBinaryPacketFields::ReturnPacket()
{
    if (m_pPool)
        m_pPool->ReturnPacket(this);
}

// The pending count is changed by the completing transports and, when the pool takes the
// record back, by the pool: both work on the one atomic word, so exactly one of them
// decides to put the record back into the free list, and a record that a transport still
// holds is never handed out again.
bool SBinaryPacketFields::HandleTransportDone(const void* data, int length, int result)
{
    int previous = m_iPendingTransports.load();
    for (;;)
    {
        if (previous <= 0 || (previous & PENDING_COUNT_MASK) == 0)
            return false; // a completion nobody waits for
        int next = previous - 1;
        if ((previous & PENDING_COUNT_MASK) == 1)
            next |= PENDING_COMPLETING;
        if (m_iPendingTransports.compare_exchange_weak(previous, next))
            break;
    }
    if ((previous & PENDING_COUNT_MASK) != 1)
        return false;

    bool reclaimed = (previous & PENDING_RECLAIMED) != 0;
    m_bSending = false;
    // The status is settled before the handler runs: a sender that the handler lets go may
    // send the record again at once, and its new "Send Res." must not be taken back here.
    bool giveBack = false;
    {
        CMutexProtection protection(m_meExclusion, WAIT_FOREVER);
        if (m_bpsStatus == BPS_SEND_RESERVE)
            m_bpsStatus = BPS_RESERVED;
        else if (m_bpsStatus == BPS_SEND_ONCE)
            giveBack = true;
    }
    // A record the pool took back no longer belongs to the sender that set the handler.
    if (!reclaimed && m_pCompletionHandler)
        m_pCompletionHandler->HandleTransportDone(data, length, result);

    int state = m_iPendingTransports.load();
    for (;;)
    {
        // Sent again meanwhile (a new send sets the word anew): the record is that send's.
        if ((state & PENDING_COMPLETING) == 0)
            return true;
        if (state & PENDING_RECLAIMED)
            giveBack = true;
        if (giveBack)
            break;
        if (m_iPendingTransports.compare_exchange_weak(state, state & ~PENDING_COMPLETING))
            return true;
    }
    // Still marked as completing, so the pool cannot free the record before this return.
    if (m_pPool)
        m_pPool->ReturnCompletedPacket(this);
    else
        m_iPendingTransports.fetch_and(~(PENDING_COMPLETING | PENDING_RECLAIMED));
    return true;
}

bool SBinaryPacketFields::IsHeldByTransport() const
{
    int state = m_iPendingTransports.load();
    return state > 0 && (state & (PENDING_COUNT_MASK | PENDING_COMPLETING)) != 0;
}

bool SBinaryPacketFields::ClaimForReturn()
{
    int state = m_iPendingTransports.load();
    for (;;)
    {
        bool held = state > 0 && (state & (PENDING_COUNT_MASK | PENDING_COMPLETING)) != 0;
        int next = held ? (state | PENDING_RECLAIMED) : 0;
        if (m_iPendingTransports.compare_exchange_weak(state, next))
            return !held;
    }
}

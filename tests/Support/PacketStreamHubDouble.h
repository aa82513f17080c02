#pragma once

// The hub as a packet stream sees it: packets from a real pool and one scheduler that the
// caller drives, on the real clock or the manual one. Shared by the tests and the fuzz target.

#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Support/ManualClock.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/PacketStreamHub.h"

namespace stream_test
{

// The clock of a peer's stream and scheduler.
enum EClock
{
    REAL_CLOCK,
    MANUAL_CLOCK
};

// The real scheduler on the manual clock.
class CManualClockScheduler : public CScheduler
{
protected:
    long long ClockNow() override { return static_cast<long long>(CManualClock::Read()); }
};

// The hub as the stream sees it: packets from a real pool, one scheduler the test drives.
class CHubDouble : public IPacketStreamHub
{
public:
    explicit CHubDouble(int packets, EClock clock = REAL_CLOCK)
        : m_bppPool(packets),
          m_pScheduler(clock == MANUAL_CLOCK
                           ? static_cast<IScheduler*>(new AutoDeleteThreadObjectImpl<CManualClockScheduler>())
                           : new AutoDeleteThreadObjectImpl<CScheduler>())
    {
        m_pScheduler->AddRef();
    }
    virtual ~CHubDouble()
    {
        m_pScheduler->AbortAll();
        m_pScheduler->Release();
    }

    SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType type) override
    {
        if (m_bRefuse)
            return nullptr;
        SBinaryPacketFields* packet = m_bppPool.GetAvailable();
        if (packet)
        {
            packet->m_bpsStatus = BPS_LOCK;
            packet->m_bptPacketType = type;
        }
        return packet;
    }
    bool AllocateMultipleBinaryPackets(int count, SBinaryPacketFields** packets,
                                       SBinaryPacketFields::EBinaryPacketType type) override
    {
        if (m_bRefuse || count <= 0 || m_bppPool.GetMultipleAvailable(count, count, packets) != count)
            return false;
        for (int i = 0; i < count; ++i)
        {
            packets[i]->m_bpsStatus = BPS_LOCK;
            packets[i]->m_bptPacketType = type;
        }
        return true;
    }
    int GetBinaryPacketsAvailableCount() override { return m_bppPool.GetNumAvailablePackets(); }
    IScheduler* GetSendingScheduler() override { return m_pScheduler; }

    int Poll() { return m_pScheduler->Poll(); }
    int UsedPackets() { return m_bppPool.GetNumUsedPackets(); }

    CBinaryPacketsPool m_bppPool;
    IScheduler* m_pScheduler;
    bool m_bRefuse = false;
};

} // namespace stream_test

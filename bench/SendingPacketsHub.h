#pragma once

// The hub as a packet stream sees it: packets from a pool of their own and the scheduler of a
// sending thread of its own. Lives until the program ends unless its owner stops it.

#include "Runtime/SendingContextThread.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/PacketStreamHub.h"

class CSendingPacketsHub : public IPacketStreamHub
{
public:
    CSendingPacketsHub(int packets, const char* threadName)
        : m_bppPool(packets), m_psctThread(new AutoDeleteThreadObjectImpl<CSendingContextThread>())
    {
        m_psctThread->AddRef();
        m_bStarted = m_psctThread->StartThread(threadName, nullptr, nullptr);
    }
    CSendingPacketsHub(const CSendingPacketsHub&) = delete;
    CSendingPacketsHub& operator=(const CSendingPacketsHub&) = delete;

    bool Started() const { return m_bStarted; }
    // Ends the sending thread; the hub takes no tasks afterwards.
    void Stop()
    {
        GetSendingScheduler()->AbortAll();
        m_psctThread->Stop();
        m_psctThread->Release();
        m_psctThread = nullptr;
    }

    SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType type) override
    {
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
        if (count <= 0 || m_bppPool.GetMultipleAvailable(count, count, packets) != count)
            return false;
        for (int i = 0; i < count; ++i)
        {
            packets[i]->m_bpsStatus = BPS_LOCK;
            packets[i]->m_bptPacketType = type;
        }
        return true;
    }
    int GetBinaryPacketsAvailableCount() override { return m_bppPool.GetNumAvailablePackets(); }
    IScheduler* GetSendingScheduler() override
    {
        int index = 0;
        return m_psctThread->GetSendingScheduler(index);
    }

    CBinaryPacketsPool m_bppPool;

private:
    CSendingContextThread* m_psctThread;
    bool m_bStarted = false;
};

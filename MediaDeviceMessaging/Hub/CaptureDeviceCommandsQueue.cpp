/*
 * Keeps a deque of commands and a count per device in step under one mutex: enqueueing raises the
 * count and appends, dequeueing lowers it and removes. An entry owns one reference to its context,
 * which passes to the caller's scope or is released by the destructor.
 */
#include "Hub/CaptureDeviceCommandsQueue.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Sticky.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

// Zero or a negative bound falls back to the default, so the bound is at least 1.
CCaptureDeviceCommandsQueue::CCaptureDeviceCommandsQueue(int maxPerDevice)
    : m_iMaxPerDevice(maxPerDevice > 0 ? maxPerDevice : DEFAULT_MAX_COMMANDS_PER_DEVICE)
{
}

CCaptureDeviceCommandsQueue::~CCaptureDeviceCommandsQueue()
{
    // Takes no lock, so no other thread may still be using the queue.
    for (SCaptureDeviceCommandNContext& entry : m_dqEntries)
    {
        if (entry.m_pmccContext)
            entry.m_pmccContext->Release();
    }
}

int CCaptureDeviceCommandsQueue::EnqueueCommand(const SCaptureDeviceCommand& command,
                                                CMessagingConnnectionContext* context)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // A device not seen before starts here at 0, which is below any bound. With a bound of 64 the
    // 64th waiting command is accepted and the 65th refused.
    int& waiting = m_mapDeviceCounts[command.m_iDeviceID];
    if (waiting >= m_iMaxPerDevice)
        return -1;
    ++waiting;
    m_dqEntries.emplace_back();
    SCaptureDeviceCommandNContext& entry = m_dqEntries.back();
    entry.m_cdcCommand = command;
    // The binary data that came with the command is not the queue's to keep.
    entry.m_cdcCommand.m_pExtraData = nullptr;
    entry.m_cdcCommand.m_iExtraDataSize = 0;
    entry.m_pmccContext = context;
    // Counted while the lock is held, so that no other thread can dequeue the entry and release a
    // reference not yet taken.
    if (context)
        context->AddRef();
    return static_cast<int>(m_dqEntries.size());
}

bool CCaptureDeviceCommandsQueue::DequeueCommand(SCaptureDeviceCommand& out, CMessagingConnnectionContext** context,
                                                 CStickyScope& scope)
{
    // Kept outside the locked block so that the reference counting below runs after the mutex is
    // free.
    CMessagingConnnectionContext* taken = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_dqEntries.empty())
            return false;
        SCaptureDeviceCommandNContext& entry = m_dqEntries.front();
        out = entry.m_cdcCommand;
        taken = entry.m_pmccContext;
        // Has to precede pop_front, because entry refers to the front element. A count that
        // reaches 0 is erased, which limits the map to devices with waiting commands.
        auto count = m_mapDeviceCounts.find(entry.m_cdcCommand.m_iDeviceID);
        if (count != m_mapDeviceCounts.end() && --count->second <= 0)
            m_mapDeviceCounts.erase(count);
        m_dqEntries.pop_front();
    }
    // The entry's reference moves into the scope.
    scope.Assign(taken);
    // Must follow Assign: released first, the context could be destroyed before the scope holds
    // it.
    if (taken)
        taken->Release();
    if (context)
        *context = taken;
    return true;
}

int CCaptureDeviceCommandsQueue::GetCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_dqEntries.size());
}

int CCaptureDeviceCommandsQueue::GetDeviceCount(int device)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Looks up with find, as operator[] would add an entry for each device asked about.
    auto count = m_mapDeviceCounts.find(device);
    return count == m_mapDeviceCounts.end() ? 0 : count->second;
}

#include "Network/SocketTrafficListener.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <new>
#include <thread>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/PreciseTimer.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long INFINITE_LOCK_WAIT = 0xFFFFFFFFUL;
const int SERVICE_BITS =
    SSocketHandlerRecord::SHRS_INPUT | SSocketHandlerRecord::SHRS_OUTPUT | SSocketHandlerRecord::SHRS_ERROR;

long GetCallingThreadID()
{
    return static_cast<long>(pthread_self());
}

// Milliseconds as a poll timeout: values beyond the int range wait without limit.
int PollTimeout(unsigned milliseconds)
{
    return milliseconds > static_cast<unsigned>(INT_MAX) ? -1 : static_cast<int>(milliseconds);
}

void LogSocketError(const char* step, int error)
{
    char text[256];
    const char* message = strerror_r(error, text, sizeof(text));
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Failed to %s: socket error %d = %s", step, error,
                    message);
}

} // namespace

SSocketHandlerRecord::SSocketHandlerRecord(ISocketTrafficHandler* handler, long long servedIndex)
    : m_psthHandler(handler), m_llServedIndex(servedIndex), m_iStateBits(0), m_lPollingThreadID(-1)
{
    m_psthHandler->AddRef();
}

SSocketHandlerRecord::~SSocketHandlerRecord()
{
    m_psthHandler->Release();
}

CSocketTrafficHandlersVector::CSocketTrafficHandlersVector(int stateBit)
    : m_iStateBit(stateBit), m_iCount(0), m_iCapacity(INLINE_RECORDS), m_ppshrRecords(m_apshrInline)
{
}

CSocketTrafficHandlersVector::~CSocketTrafficHandlersVector()
{
    for (int i = 0; i < m_iCount; ++i)
        m_ppshrRecords[i]->Release();
    if (m_ppshrRecords != m_apshrInline)
        delete[] m_ppshrRecords;
}

bool CSocketTrafficHandlersVector::Add(SSocketHandlerRecord* record)
{
    if (m_iCount == m_iCapacity)
    {
        int capacity = m_iCapacity * 2;
        SSocketHandlerRecord** records = new (std::nothrow) SSocketHandlerRecord*[capacity];
        if (records == nullptr)
            return false;
        std::copy(m_ppshrRecords, m_ppshrRecords + m_iCount, records);
        if (m_ppshrRecords != m_apshrInline)
            delete[] m_ppshrRecords;
        m_ppshrRecords = records;
        m_iCapacity = capacity;
    }
    record->AddRef();
    record->m_iStateBits.fetch_or(m_iStateBit, std::memory_order_relaxed);
    m_ppshrRecords[m_iCount++] = record;
    return true;
}

void CSocketTrafficHandlersVector::SortByServedIndex()
{
    std::sort(m_ppshrRecords, m_ppshrRecords + m_iCount,
              [](const SSocketHandlerRecord* a, const SSocketHandlerRecord* b) {
                  return a->m_llServedIndex < b->m_llServedIndex;
              });
}

CSocketHandlersMap::CSocketHandlersMap()
    : m_llCycleCounter(0), m_iLastPollError(0), m_ullTotalWaitTime(0), m_sInputEvents(POLLIN),
      m_sOutputEvents(POLLOUT)
{
}

CSocketHandlersMap::~CSocketHandlersMap()
{
    for (auto& entry : m_mapRecords)
        entry.second->Release();
}

void CSocketHandlersMap::AddHandler(ISocketTrafficHandler* handler)
{
    CFunctionSwitch fs("SHM::AH");
    if (handler == nullptr)
        return;
    int socket = handler->GetSocket();
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    if (m_mapRecords.find(socket) != m_mapRecords.end())
        return;
    SSocketHandlerRecord* record =
        new (std::nothrow) AutoDeleteThreadObjectImpl<SSocketHandlerRecord>(handler, m_llCycleCounter);
    if (record == nullptr)
        return;
    record->AddRef();
    m_mapRecords.emplace(socket, record);
}

void CSocketHandlersMap::RemoveHandler(ISocketTrafficHandler* handler, bool waitForPoll)
{
    CFunctionSwitch fs("SHM::RH");
    if (handler == nullptr)
        return;
    int socket = handler->GetSocket();
    SSocketHandlerRecord* record = nullptr;
    bool polled = false;
    {
        CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
        auto found = m_mapRecords.find(socket);
        if (found == m_mapRecords.end())
            return;
        record = found->second;
        m_mapRecords.erase(found);
        if (waitForPoll &&
            (record->m_iStateBits.load(std::memory_order_relaxed) & SSocketHandlerRecord::SHRS_POLLING) != 0 &&
            record->m_lPollingThreadID != GetCallingThreadID())
        {
            m_vecLeaving.push_back(record);
            polled = true;
        }
    }
    // The polling thread clears the bit after its poll has returned.
    while (polled &&
           (record->m_iStateBits.load(std::memory_order_acquire) & SSocketHandlerRecord::SHRS_POLLING) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Outside the lock: the last reference may release the handler, which may call back.
    record->Release();
}

void CSocketHandlersMap::ClearPollingBits(long thread)
{
    for (auto& entry : m_mapRecords)
    {
        SSocketHandlerRecord* record = entry.second;
        if ((record->m_iStateBits.load(std::memory_order_relaxed) & SSocketHandlerRecord::SHRS_POLLING) != 0 &&
            record->m_lPollingThreadID == thread)
        {
            record->m_iStateBits.fetch_and(~SSocketHandlerRecord::SHRS_POLLING, std::memory_order_relaxed);
            record->m_lPollingThreadID = -1;
        }
    }
    for (size_t i = 0; i < m_vecLeaving.size();)
    {
        SSocketHandlerRecord* record = m_vecLeaving[i];
        if (record->m_lPollingThreadID != thread)
        {
            ++i;
            continue;
        }
        record->m_lPollingThreadID = -1;
        record->m_iStateBits.fetch_and(~SSocketHandlerRecord::SHRS_POLLING, std::memory_order_release);
        m_vecLeaving.erase(m_vecLeaving.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

int CSocketHandlersMap::Wait(unsigned milliseconds)
{
    const char* szStage = "lock";
    SFuncStateParam fspStage;
    CFunctionSwitch fs("SHM::Wait");
    SetNewFuncParam(&fspStage, "szStage", &szStage, EFSPT_STRING);
    fs.AddParam(&fspStage);

    // Declared before the lock so that their references are dropped after it is released.
    CSocketTrafficHandlersVector inputs(SSocketHandlerRecord::SHRS_INPUT);
    CSocketTrafficHandlersVector outputs(SSocketHandlerRecord::SHRS_OUTPUT);
    CSocketTrafficHandlersVector errors(SSocketHandlerRecord::SHRS_ERROR);
    pollfd stackEntries[STACK_POLL_ENTRIES];
    MultObjPtr<pollfd> allocatedEntries;

    CMutexProtection lock(m_meExclusion, milliseconds);
    if (!lock.IsLocked())
        return ISocketTrafficListener::WR_TIMEOUT;
    if (m_mapRecords.empty())
        return ISocketTrafficListener::WR_NOTHING_TO_POLL;

    szStage = "prepare";
    pollfd* entries = stackEntries;
    if (m_mapRecords.size() > STACK_POLL_ENTRIES)
    {
        allocatedEntries.Assign(new (std::nothrow) pollfd[m_mapRecords.size()]);
        entries = allocatedEntries.Get();
        if (entries == nullptr)
        {
            m_iLastPollError = ENOMEM;
            lock.Unlock();
            LogSocketError("poll", ENOMEM);
            return ISocketTrafficListener::WR_POLL_FAILED;
        }
    }

    const long self = GetCallingThreadID();
    nfds_t count = 0;
    for (auto& entry : m_mapRecords)
    {
        SSocketHandlerRecord* record = entry.second;
        if (record->m_iStateBits.load(std::memory_order_acquire) != 0)
            continue;
        int flags = record->m_psthHandler->GetEventFlags();
        if (flags == 0)
            continue;
        pollfd& poll_entry = entries[count++];
        poll_entry.fd = entry.first;
        poll_entry.events = 0;
        poll_entry.revents = 0;
        if (flags & ISocketTrafficHandler::SEF_INPUT)
            poll_entry.events |= m_sInputEvents;
        if (flags & ISocketTrafficHandler::SEF_OUTPUT)
            poll_entry.events |= m_sOutputEvents;
        record->m_iStateBits.fetch_or(SSocketHandlerRecord::SHRS_POLLING, std::memory_order_relaxed);
        record->m_lPollingThreadID = self;
    }
    if (count == 0)
        return ISocketTrafficListener::WR_NOTHING_TO_POLL;

    szStage = "poll";
    lock.Unlock();
    unsigned long long start = CPreciseTimer::GetCurrentRawTime();
    int ready = poll(entries, count, PollTimeout(milliseconds));
    int error = errno;
    unsigned long long end = CPreciseTimer::GetCurrentRawTime();
    lock.Lock(INFINITE_LOCK_WAIT);
    if (end > start)
        m_ullTotalWaitTime.fetch_add(end - start, std::memory_order_relaxed);

    if (ready < 0)
    {
        m_iLastPollError = error;
        ClearPollingBits(self);
        lock.Unlock();
        LogSocketError("poll", error);
        return ISocketTrafficListener::WR_POLL_FAILED;
    }
    if (ready == 0)
    {
        ClearPollingBits(self);
        return ISocketTrafficListener::WR_TIMEOUT;
    }

    szStage = "collect";
    ++m_llCycleCounter;
    for (nfds_t i = 0; i < count; ++i)
    {
        const short events = entries[i].revents;
        if (events == 0)
            continue;
        auto found = m_mapRecords.find(entries[i].fd);
        if (found == m_mapRecords.end())
            continue;
        SSocketHandlerRecord* record = found->second;
        // A record that replaced a removed one under the same descriptor was not polled
        // here; the events belong to the old socket.
        if ((record->m_iStateBits.load(std::memory_order_relaxed) & SSocketHandlerRecord::SHRS_POLLING) == 0 ||
            record->m_lPollingThreadID != self)
            continue;
        if (events & POLLIN)
            inputs.Add(record);
        if (events & POLLOUT)
            outputs.Add(record);
        if (events & (POLLERR | POLLHUP | POLLNVAL))
            errors.Add(record);
    }
    ClearPollingBits(self);
    const long long cycle = m_llCycleCounter;
    lock.Unlock();

    szStage = "sort";
    CSocketTrafficHandlersVector* lists[] = {&inputs, &outputs, &errors};
    for (CSocketTrafficHandlersVector* list : lists)
        list->SortByServedIndex();
    for (CSocketTrafficHandlersVector* list : lists)
        for (int i = 0; i < list->GetCount(); ++i)
            list->Get(i)->m_llServedIndex = cycle;

    szStage = "input";
    for (int i = 0; i < inputs.GetCount(); ++i)
    {
        SSocketHandlerRecord* record = inputs.Get(i);
        void* object = record->m_psthHandler->ReadInput();
        record->m_iStateBits.fetch_and(~SSocketHandlerRecord::SHRS_INPUT, std::memory_order_release);
        record->m_psthHandler->ProcessInputObject(object);
    }
    szStage = "error";
    for (int i = 0; i < errors.GetCount(); ++i)
    {
        SSocketHandlerRecord* record = errors.Get(i);
        record->m_psthHandler->HandleError();
        record->m_iStateBits.fetch_and(~SSocketHandlerRecord::SHRS_ERROR, std::memory_order_release);
    }
    szStage = "output";
    for (int i = 0; i < outputs.GetCount(); ++i)
    {
        SSocketHandlerRecord* record = outputs.Get(i);
        record->m_psthHandler->HandleOutput();
        record->m_iStateBits.fetch_and(~SSocketHandlerRecord::SHRS_OUTPUT, std::memory_order_release);
    }
    szStage = "release";
    return ISocketTrafficListener::WR_SERVED;
}

unsigned long long CSocketHandlersMap::GetAndResetRawWaitTime()
{
    return m_ullTotalWaitTime.exchange(0, std::memory_order_relaxed);
}

CSocketTrafficListener::CSocketTrafficListener() : m_pshmHandlers(new CSocketHandlersMap())
{
}

CSocketTrafficListener::~CSocketTrafficListener()
{
    delete m_pshmHandlers;
}

void CSocketTrafficListener::AddHandler(ISocketTrafficHandler* handler)
{
    m_pshmHandlers->AddHandler(handler);
}

void CSocketTrafficListener::RemoveHandler(ISocketTrafficHandler* handler, bool waitForPoll)
{
    m_pshmHandlers->RemoveHandler(handler, waitForPoll);
}

int CSocketTrafficListener::Wait(unsigned milliseconds)
{
    return m_pshmHandlers->Wait(milliseconds);
}

unsigned long long CSocketTrafficListener::GetAndResetRawWaitTime()
{
    return m_pshmHandlers->GetAndResetRawWaitTime();
}

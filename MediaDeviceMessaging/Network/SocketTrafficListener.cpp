#include "Network/SocketTrafficListener.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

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
// Tags the registration of a removed record that a waiting thread may still report.
const std::uint32_t DEAD_SLOT = 0xFFFFFFFFu;
// The pass over idle records may take this share (1/n) of the loop's time.
const unsigned long long RESYNC_COST_SHARE = 32;
// Up to this many records the pass runs in every cycle.
const size_t RESYNC_EVERY_CYCLE_UP_TO = 64;
// Above that, it runs at most this often (raw nanoseconds).
const unsigned long long RESYNC_LARGE_SET_PERIOD = 100000000ULL;

std::uint64_t MakeTag(std::uint32_t slot, std::uint32_t sequence)
{
    return (static_cast<std::uint64_t>(sequence) << 32) | slot;
}

// Per thread, reused from wait to wait.
thread_local std::vector<pollfd> t_vPollEntries;
thread_local std::vector<SSocketHandlerRecord*> t_vRefreshTaken;
thread_local std::vector<int> t_vChangedTaken;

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

SSocketHandlerRecord::SSocketHandlerRecord(ISocketTrafficHandler* handler, int socket, long long servedIndex)
    : m_psthHandler(handler),
      m_bReportsChanges(handler->ReportsEventFlagChanges()),
      m_llServedIndex(servedIndex),
      m_iStateBits(0),
      m_lPollingThreadID(-1),
      m_iSocket(socket),
      m_uSlot(0),
      m_uEvents(0),
      m_bRegistered(false),
      m_bArmed(false),
      m_bFallback(false),
      m_bRemoved(false),
      m_bQueued(false),
      m_bTaken(false),
      m_ullServiceEnd(0)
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
    : m_iEpoll(epoll_create1(EPOLL_CLOEXEC)),
      m_iArmedCount(0),
      m_bChanged(false),
      m_iWaitingThreads(0),
      m_llCycleCounter(0),
      m_iLastPollError(0),
      m_ullNextResync(0),
      m_ullServiceCount(0),
      m_ullTotalWaitTime(0),
      m_sInputEvents(POLLIN),
      m_sOutputEvents(POLLOUT)
{
    // Without an epoll set every descriptor is polled with poll.
    if (m_iEpoll == -1)
        LogSocketError("create an epoll set", errno);
}

CSocketHandlersMap::~CSocketHandlersMap()
{
    for (auto& entry : m_mapRecords)
        entry.second->Release();
    if (m_iEpoll != -1)
        close(m_iEpoll);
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
        new (std::nothrow) AutoDeleteThreadObjectImpl<SSocketHandlerRecord>(handler, socket, m_llCycleCounter);
    if (record == nullptr)
        return;
    unsigned slot;
    try
    {
        if (m_vFreeSlots.empty())
        {
            // Room for every slot in the free list, so that removal never allocates.
            if (m_vFreeSlots.capacity() < m_vSlots.size() + 1)
                m_vFreeSlots.reserve(2 * m_vSlots.size() + 16);
            m_vSlots.push_back(SSlot{nullptr, 0});
            slot = static_cast<unsigned>(m_vSlots.size() - 1);
        }
        else
        {
            slot = m_vFreeSlots.back();
            m_vFreeSlots.pop_back();
        }
        if (m_vecRefresh.size() == m_vecRefresh.capacity())
            m_vecRefresh.reserve(2 * m_vecRefresh.size() + 16);
        if (m_vecUnreporting.size() == m_vecUnreporting.capacity())
            m_vecUnreporting.reserve(2 * m_vecUnreporting.size() + 16);
        m_mapRecords.emplace(socket, record);
    }
    catch (const std::bad_alloc&)
    {
        record->AddRef();
        record->Release();
        return;
    }
    m_vSlots[slot].m_pshrRecord = record;
    record->m_uSlot = slot;
    if (!record->m_bReportsChanges)
        m_vecUnreporting.push_back(record);   // room was made above
    record->AddRef();   // the map's
    // Its flags are asked by the next cycle.
    record->m_bQueued = true;
    m_vecRefresh.push_back(record);
}

void CSocketHandlersMap::UnregisterLocked(SSocketHandlerRecord* record)
{
    SetArmedLocked(record, false);
    if (!record->m_bRegistered)
        return;
    record->m_bRegistered = false;
    epoll_event event;
    memset(&event, 0, sizeof(event));
    epoll_ctl(m_iEpoll, EPOLL_CTL_DEL, record->m_iSocket, &event);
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
        record->m_bRemoved = true;
        SSlot& slot = m_vSlots[record->m_uSlot];
        slot.m_pshrRecord = nullptr;
        ++slot.m_uSequence;
        m_vFreeSlots.push_back(record->m_uSlot);   // room was made when the slot was taken
        if (record->m_bQueued)
            m_vecRefresh.erase(std::find(m_vecRefresh.begin(), m_vecRefresh.end(), record));
        if (!record->m_bReportsChanges)
            m_vecUnreporting.erase(std::find(m_vecUnreporting.begin(), m_vecUnreporting.end(), record));
        if (record->m_bFallback)
        {
            m_vecFallback.erase(std::find(m_vecFallback.begin(), m_vecFallback.end(), record));
            if (waitForPoll &&
                (record->m_iStateBits.load(std::memory_order_relaxed) & SSocketHandlerRecord::SHRS_POLLING) != 0 &&
                record->m_lPollingThreadID != GetCallingThreadID())
            {
                m_vecLeaving.push_back(record);
                polled = true;
            }
        }
        else if (record->m_bArmed && m_iWaitingThreads > 0)
        {
            // A thread waiting now would have seen the socket's next event as poll does: it
            // still wakes on it once and finds no record. The spent registration goes when
            // the descriptor is closed, or is taken over when it is registered again.
            epoll_event event;
            memset(&event, 0, sizeof(event));
            event.events = record->m_uEvents | EPOLLONESHOT;
            event.data.u64 = MakeTag(DEAD_SLOT, static_cast<std::uint32_t>(record->m_iSocket));
            SetArmedLocked(record, false);
            if (epoll_ctl(m_iEpoll, EPOLL_CTL_MOD, record->m_iSocket, &event) != 0)
                UnregisterLocked(record);
            record->m_bRegistered = false;
        }
        else
            UnregisterLocked(record);
    }
    // A socket polled with poll stays bound past close until that poll returns.
    while (polled &&
           (record->m_iStateBits.load(std::memory_order_acquire) & SSocketHandlerRecord::SHRS_POLLING) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Outside the lock: the last reference may release the handler, which may call back.
    record->Release();
}

void CSocketHandlersMap::UpdateEventFlags(ISocketTrafficHandler* handler)
{
    if (handler == nullptr)
        return;
    int socket = handler->GetSocket();
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    auto found = m_mapRecords.find(socket);
    if (found == m_mapRecords.end() || found->second->m_psthHandler != handler)
        return;
    SSocketHandlerRecord* record = found->second;
    // A served record is brought in line when its service ends.
    if (record->m_bQueued || record->m_iStateBits.load(std::memory_order_acquire) != 0)
        return;
    UpdateRegistrationLocked(record);
}

void CSocketHandlersMap::NoteEventFlagsChanged(ISocketTrafficHandler* handler)
{
    if (handler == nullptr)
        return;
    int socket = handler->GetSocket();
    if (socket == -1)
        return;
    CMutexProtection lock(m_meChanged, INFINITE_LOCK_WAIT);
    try
    {
        m_vChangedSockets.push_back(socket);
    }
    catch (const std::bad_alloc&)
    {
        return;
    }
    m_bChanged.store(true, std::memory_order_release);
}

void CSocketHandlersMap::SetArmedLocked(SSocketHandlerRecord* record, bool armed)
{
    if (record->m_bArmed == armed)
        return;
    record->m_bArmed = armed;
    if (!record->m_bTaken)
        m_iArmedCount += armed ? 1 : -1;
}

void CSocketHandlersMap::SetTakenLocked(SSocketHandlerRecord* record, bool taken)
{
    if (record->m_bTaken == taken)
        return;
    record->m_bTaken = taken;
    if (record->m_bArmed)
        m_iArmedCount += taken ? -1 : 1;
}

void CSocketHandlersMap::UpdateRegistrationLocked(SSocketHandlerRecord* record)
{
    if (record->m_bRemoved || record->m_bFallback)
        return;
    int flags = record->m_psthHandler->GetEventFlags();
    if (flags == 0)
    {
        // A reported registration stays quiet until armed again; an armed one must go.
        if (record->m_bArmed)
            UnregisterLocked(record);
        return;
    }
    unsigned events = 0;
    if (flags & ISocketTrafficHandler::SEF_INPUT)
        events |= EPOLLIN;
    if (flags & ISocketTrafficHandler::SEF_OUTPUT)
        events |= EPOLLOUT;
    if (record->m_bArmed && record->m_uEvents == events)
        return;
    SSlot& slot = m_vSlots[record->m_uSlot];
    epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = events;
    event.data.u64 = MakeTag(record->m_uSlot, ++slot.m_uSequence);
    int result = -1;
    if (m_iEpoll != -1)
    {
        result = epoll_ctl(m_iEpoll, record->m_bRegistered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, record->m_iSocket, &event);
        // The set knew better: the descriptor was left registered (a removed record of the
        // same socket) or was closed and dropped from the set.
        if (result != 0 && errno == EEXIST)
            result = epoll_ctl(m_iEpoll, EPOLL_CTL_MOD, record->m_iSocket, &event);
        else if (result != 0 && errno == ENOENT)
            result = epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, record->m_iSocket, &event);
    }
    if (result != 0)
    {
        // Not open, a regular file, or no room in the set: poll reports it as it is.
        SetArmedLocked(record, false);
        record->m_bRegistered = false;
        record->m_bFallback = true;
        try
        {
            m_vecFallback.push_back(record);
        }
        catch (const std::bad_alloc&)
        {
            record->m_bFallback = false;
        }
        return;
    }
    record->m_bRegistered = true;
    record->m_uEvents = events;
    SetArmedLocked(record, true);
}

void CSocketHandlersMap::Rearm(SSocketHandlerRecord* record)
{
    // Flags changed by the service, or a record that left the set while it was served.
    CMutexProtection lock(m_meExclusion, INFINITE_LOCK_WAIT);
    if (record->m_iStateBits.load(std::memory_order_acquire) == 0)
    {
        SetTakenLocked(record, false);
        UpdateRegistrationLocked(record);
    }
}

void CSocketHandlersMap::ResyncIfDueLocked()
{
    if (m_bChanged.load(std::memory_order_acquire))
    {
        std::vector<int>& changed = t_vChangedTaken;
        {
            CMutexProtection lock(m_meChanged, INFINITE_LOCK_WAIT);
            changed.swap(m_vChangedSockets);
            m_bChanged.store(false, std::memory_order_relaxed);
        }
        for (int socket : changed)
        {
            auto found = m_mapRecords.find(socket);
            if (found == m_mapRecords.end())
                continue;
            SSocketHandlerRecord* record = found->second;
            // A served or new record is brought in line when its service ends or it is armed.
            if (!record->m_bQueued && !record->m_bFallback && record->m_iStateBits.load(std::memory_order_acquire) == 0)
                UpdateRegistrationLocked(record);
        }
        changed.clear();
    }
    unsigned long long start = CPreciseTimer::GetCurrentRawTime();
    if (m_vecUnreporting.size() > RESYNC_EVERY_CYCLE_UP_TO && start < m_ullNextResync)
        return;
    // Only the handlers that do not report their changes need it.
    for (SSocketHandlerRecord* record : m_vecUnreporting)
    {
        if (!record->m_bFallback && !record->m_bQueued &&
            record->m_iStateBits.load(std::memory_order_acquire) == 0)
            UpdateRegistrationLocked(record);
    }
    unsigned long long end = CPreciseTimer::GetCurrentRawTime();
    // The handlers of this program give notice of their changes; the pass is for those that
    // do not, so a large set is passed over a few times a second at most.
    unsigned long long pause = (end > start ? end - start : 0) * RESYNC_COST_SHARE;
    m_ullNextResync = end + std::max(pause, RESYNC_LARGE_SET_PERIOD);
}

void CSocketHandlersMap::ClearPollingBits(long thread)
{
    for (SSocketHandlerRecord* record : m_vecFallback)
    {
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
    epoll_event events[MAX_EVENTS];

    CMutexProtection lock(m_meExclusion, milliseconds);
    if (!lock.IsLocked())
        return ISocketTrafficListener::WR_TIMEOUT;
    if (m_mapRecords.empty())
        return ISocketTrafficListener::WR_NOTHING_TO_POLL;

    szStage = "prepare";
    // New records are armed first.
    std::vector<SSocketHandlerRecord*>& refreshed = t_vRefreshTaken;
    refreshed.swap(m_vecRefresh);
    for (SSocketHandlerRecord* record : refreshed)
    {
        record->m_bQueued = false;
        UpdateRegistrationLocked(record);
    }
    refreshed.clear();
    ResyncIfDueLocked();

    // Descriptors epoll refused go to poll with the epoll set beside them.
    const long self = GetCallingThreadID();
    std::vector<pollfd>& entries = t_vPollEntries;
    entries.clear();
    for (SSocketHandlerRecord* record : m_vecFallback)
    {
        if (record->m_iStateBits.load(std::memory_order_acquire) != 0)
            continue;
        int flags = record->m_psthHandler->GetEventFlags();
        if (flags == 0)
            continue;
        pollfd entry;
        entry.fd = record->m_iSocket;
        entry.events = 0;
        entry.revents = 0;
        if (flags & ISocketTrafficHandler::SEF_INPUT)
            entry.events |= m_sInputEvents;
        if (flags & ISocketTrafficHandler::SEF_OUTPUT)
            entry.events |= m_sOutputEvents;
        try
        {
            entries.push_back(entry);
        }
        catch (const std::bad_alloc&)
        {
            break;
        }
        record->m_iStateBits.fetch_or(SSocketHandlerRecord::SHRS_POLLING, std::memory_order_relaxed);
        record->m_lPollingThreadID = self;
    }
    const size_t polledCount = entries.size();
    if (polledCount == 0 && m_iArmedCount == 0)
        return ISocketTrafficListener::WR_NOTHING_TO_POLL;
    if (polledCount > 0 && m_iArmedCount > 0)
    {
        try
        {
            entries.push_back(pollfd{m_iEpoll, POLLIN, 0});
        }
        catch (const std::bad_alloc&)
        {
        }
    }

    szStage = "poll";
    ++m_iWaitingThreads;
    lock.Unlock();
    const unsigned long long servicesBefore = m_ullServiceCount.load();
    unsigned long long start = CPreciseTimer::GetCurrentRawTime();
    int ready = 0;
    int reported = 0;
    int error = 0;
    if (polledCount == 0)
    {
        reported = epoll_wait(m_iEpoll, events, MAX_EVENTS, PollTimeout(milliseconds));
        ready = reported;
        error = errno;
    }
    else
    {
        ready = poll(entries.data(), entries.size(), PollTimeout(milliseconds));
        error = errno;
        if (ready > 0 && entries.size() > polledCount && entries.back().revents != 0)
        {
            reported = epoll_wait(m_iEpoll, events, MAX_EVENTS, 0);
            if (reported < 0)
            {
                ready = reported;
                error = errno;
            }
        }
    }
    unsigned long long end = CPreciseTimer::GetCurrentRawTime();
    lock.Lock(INFINITE_LOCK_WAIT);
    --m_iWaitingThreads;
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
    auto take = [&](SSocketHandlerRecord* record, unsigned returned, unsigned input, unsigned output,
                    unsigned failure) {
        if (returned & input)
            inputs.Add(record);
        if (returned & output)
            outputs.Add(record);
        if (returned & failure)
            errors.Add(record);
    };
    for (int i = 0; i < reported; ++i)
    {
        const std::uint32_t slotIndex = static_cast<std::uint32_t>(events[i].data.u64);
        const std::uint32_t sequence = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        // A removed record's last report. Its registration is spent; the descriptor may be
        // closed by now, and closing it drops the registration.
        if (slotIndex == DEAD_SLOT)
            continue;
        if (slotIndex >= m_vSlots.size())
            continue;
        const SSlot& slot = m_vSlots[slotIndex];
        SSocketHandlerRecord* record = slot.m_pshrRecord;
        // Reports of an earlier arming, or of a record removed meanwhile, are stale.
        if (record == nullptr || slot.m_uSequence != sequence || !record->m_bArmed)
            continue;
        // So are reports that may predate another thread's service of it: a level-triggered
        // set reports it again while it is still ready.
        const int bits = record->m_iStateBits.load(std::memory_order_acquire);
        if (record->m_ullServiceEnd.load(std::memory_order_relaxed) > servicesBefore)
            continue;
        if (bits != 0)
        {
            // Another thread serves it: it leaves the set until that service is done, so
            // that the waiting threads do not keep waking on it.
            UnregisterLocked(record);
            continue;
        }
        // Only what the handler asks for now is served; a socket reporting nothing wanted
        // gets its registration brought in line.
        const int flags = record->m_psthHandler->GetEventFlags();
        unsigned wanted = 0;
        if (flags != 0)
            wanted = EPOLLERR | EPOLLHUP;
        if (flags & ISocketTrafficHandler::SEF_INPUT)
            wanted |= EPOLLIN;
        if (flags & ISocketTrafficHandler::SEF_OUTPUT)
            wanted |= EPOLLOUT;
        const unsigned returned = events[i].events & wanted;
        if (returned == 0)
        {
            UpdateRegistrationLocked(record);
            continue;
        }
        take(record, returned, EPOLLIN, EPOLLOUT, EPOLLERR | EPOLLHUP);
        SetTakenLocked(record, true);
    }
    for (size_t i = 0; i < polledCount; ++i)
    {
        const short returned = entries[i].revents;
        if (returned == 0)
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
        take(record, static_cast<unsigned short>(returned), POLLIN, POLLOUT, POLLERR | POLLHUP | POLLNVAL);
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

    // The service that clears a record's last bit arms it again.
    auto done = [this](SSocketHandlerRecord* record, int bit) {
        record->m_ullServiceEnd.store(m_ullServiceCount.fetch_add(1) + 1, std::memory_order_relaxed);
        int before = record->m_iStateBits.fetch_and(~bit, std::memory_order_acq_rel);
        if ((before & ~bit) == 0)
            Rearm(record);
    };
    szStage = "input";
    for (int i = 0; i < inputs.GetCount(); ++i)
    {
        SSocketHandlerRecord* record = inputs.Get(i);
        void* object = record->m_psthHandler->ReadInput();
        done(record, SSocketHandlerRecord::SHRS_INPUT);
        record->m_psthHandler->ProcessInputObject(object);
    }
    szStage = "error";
    for (int i = 0; i < errors.GetCount(); ++i)
    {
        SSocketHandlerRecord* record = errors.Get(i);
        record->m_psthHandler->HandleError();
        done(record, SSocketHandlerRecord::SHRS_ERROR);
    }
    szStage = "output";
    for (int i = 0; i < outputs.GetCount(); ++i)
    {
        SSocketHandlerRecord* record = outputs.Get(i);
        record->m_psthHandler->HandleOutput();
        done(record, SSocketHandlerRecord::SHRS_OUTPUT);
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

void CSocketTrafficListener::UpdateEventFlags(ISocketTrafficHandler* handler)
{
    m_pshmHandlers->UpdateEventFlags(handler);
}

void CSocketTrafficListener::NoteEventFlagsChanged(ISocketTrafficHandler* handler)
{
    m_pshmHandlers->NoteEventFlagsChanged(handler);
}

int CSocketTrafficListener::Wait(unsigned milliseconds)
{
    return m_pshmHandlers->Wait(milliseconds);
}

unsigned long long CSocketTrafficListener::GetAndResetRawWaitTime()
{
    return m_pshmHandlers->GetAndResetRawWaitTime();
}

#include "Data/DailyDebugLog.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "Data/DailyLogFolder.h"
#include "Data/EasyXML.h"
#include "Data/LogRecorder.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Runtime/TextConversions.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const char FLUSH_TASK_NAME[] = "flush daily log";
const char CONFIG_TASK_NAME[] = "config changed";
const int FLUSH_ID = 0;
const int DAY_CHECK_ID = 1;
const int LATE_FLUSH_ID = 2;
// Longest wait between day checks, so that a change of the system clock is noticed.
const long long DAY_CHECK_LIMIT_SECONDS = 3600;
// Wait before looking at the clock again while it does not read a plausible time.
const long long CLOCK_RETRY_SECONDS = 60;
const long long MICROSECONDS_PER_SECOND = 1000000;
// Room asked of the ring for one formatted line, and the part of it the text may use.
const int FORMAT_BLOCK_SIZE = 1024;
const int FORMAT_TEXT_SIZE = 1022;
// Room asked of the ring for "N log lines lost".
const int LOSS_NOTICE_SIZE = 40;
// Room kept below a file's size bound for the line that says the bound was reached.
const int SIZE_NOTICE_ROOM = 160;

bool IsSameDate(const mu::STimeComponents& a, const mu::STimeComponents& b)
{
    return a.m_iYear == b.m_iYear && a.m_iMonth == b.m_iMonth && a.m_iDay == b.m_iDay;
}

// Seconds from now to one second after the next local midnight, by the calendar: a day of
// 23 or 25 hours ends at its own midnight.
long long SecondsToNextDayChange(long long now, const mu::STimeComponents& local)
{
    mu::STimeComponents next = local;
    next.m_iDay += 1; // mktime carries into the month and year
    next.m_iHour = 0;
    next.m_iMinute = 0;
    next.m_iSecond = 0;
    unsigned long long midnight = 0;
    mu::SetLocalTimeComponents(midnight, next);
    long long delay = static_cast<long long>(midnight) + 1 - now;
    if (delay < 1 || delay > 2 * 86400)
        delay = 86401 - local.GetNumDaySeconds(); // the calendar gave nothing usable
    return delay;
}

// Holds the lock unless the calling thread already does (a callback of the flush side that
// comes back into the log).
class CFlushScope
{
public:
    explicit CFlushScope(CMutualExclusion& lock) : m_meLock(lock), m_bTaken(false)
    {
        if (!lock.IsLockedByCurrentThread())
            m_bTaken = lock.Lock(WAIT_FOREVER);
    }
    ~CFlushScope()
    {
        if (m_bTaken)
            m_meLock.Unlock();
    }

    CFlushScope(const CFlushScope&) = delete;
    CFlushScope& operator=(const CFlushScope&) = delete;

private:
    CMutualExclusion& m_meLock;
    bool m_bTaken;
};
} // namespace

CDailyDebugLog::CDailyDebugLog()
    : m_bFlushRequest(false),
      m_bLateFlushQueued(false),
      m_uLostLines(0),
      m_iBufferSize(0),
      m_eLowestSeverity(IBaseLogger::SEV_STATUS),
      m_pScheduler(nullptr),
      m_pBuffer(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>()),
      m_pRecConfig(nullptr),
      m_pFile(new CFileAccess()),
      m_pfnInitLogCallback(nullptr),
      m_pfnTermLogCallback(nullptr),
      m_pInitLogData(nullptr),
      m_pTermLogData(nullptr),
      m_ullMaxFileSize(SLoggingParameters::DEFAULT_MAX_DEBUG_LOG_MEGABYTES * SLoggingParameters::BYTES_PER_MEGABYTE),
      m_ullFileSize(0),
      m_bSizeBoundReached(false),
      m_ullDroppedBytes(0),
      m_ullDroppedBytesToReport(0),
      m_pfnCurrentTime(&mu::GetCurrentUTCTime)
{
    m_pBuffer->AddRef();
}

CDailyDebugLog::~CDailyDebugLog()
{
    ReleaseResources();
}

// ---- Set-up ----

void CDailyDebugLog::SetBufferSize(int size)
{
    CMutexProtection lock(m_meAppendLock, WAIT_FOREVER);
    m_iBufferSize = size;
    if (m_pBuffer)
        m_pBuffer->SetBufferSize(size);
}

void CDailyDebugLog::SetRecConfig(IDailyLogFolder* config)
{
    CFlushScope lock(m_meFlushLock);
    m_pRecConfig = config;
    m_bFlushRequest = true;
}

void CDailyDebugLog::SetStorageScheduler(IScheduler* scheduler)
{
    IScheduler* previous;
    {
        CMutexProtection lock(m_meAppendLock, WAIT_FOREVER);
        if (scheduler == m_pScheduler)
            return;
        if (scheduler)
            scheduler->AddRef();
        previous = m_pScheduler;
        m_pScheduler = scheduler;
    }
    if (previous)
        previous->Release();
}

void CDailyDebugLog::SetTermLogCallback(PFN_DayLogCallback callback, void* data)
{
    CFlushScope lock(m_meFlushLock);
    m_pfnTermLogCallback = callback;
    m_pTermLogData = data;
}

void CDailyDebugLog::SetInitLogCallback(PFN_DayLogCallback callback, void* data)
{
    CFlushScope lock(m_meFlushLock);
    m_pfnInitLogCallback = callback;
    m_pInitLogData = data;
}

void CDailyDebugLog::SetClockSource(PFN_CurrentTime clock)
{
    m_pfnCurrentTime = clock ? clock : &mu::GetCurrentUTCTime;
}

void CDailyDebugLog::ReleaseResources()
{
    CFlushScope flush(m_meFlushLock);
    IScheduler* scheduler;
    CSafeStreamBuffer* buffer;
    {
        CMutexProtection lock(m_meAppendLock, WAIT_FOREVER);
        scheduler = m_pScheduler;
        m_pScheduler = nullptr;
        buffer = m_pBuffer;
        m_pBuffer = nullptr;
    }
    if (scheduler)
    {
        scheduler->RemoveTask(nullptr, &CDailyDebugLog::TimeToSaveLog, this, DAY_CHECK_ID);
        scheduler->Release();
    }
    if (buffer)
        buffer->Release();
    m_pFile.reset();
}

// ---- Logging ----

IBaseLogger::Severity CDailyDebugLog::GetLowestLoggerServerity()
{
    return m_eLowestSeverity;
}

void CDailyDebugLog::LogMessage(IBaseLogger::Severity severity, const char* text)
{
    if (severity < m_eLowestSeverity)
        return;
    if (text != nullptr)
    {
        size_t length = std::strlen(text);
        AddText(text, length > size_t(INT_MAX) ? INT_MAX : static_cast<int>(length), true);
    }
    CheckSeverity(severity);
}

void CDailyDebugLog::LogMessageF(IBaseLogger::Severity severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessageV(severity, format, arguments);
    va_end(arguments);
}

void CDailyDebugLog::LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments)
{
    if (severity < m_eLowestSeverity)
        return;
    AddTextV(format, arguments);
    CheckSeverity(severity);
}

void CDailyDebugLog::LogMessage(IBaseLogger::Severity severity, CEasyXML& record)
{
    if (severity < m_eLowestSeverity)
        return;
    long long now;
    mu::STimeComponents local;
    GetLocalNow(now, local);
    wchar_t prefix[32];
    mu::SWPrintF(prefix, 32, L"%02d:%02d:%02d ", local.m_iHour, local.m_iMinute, local.m_iSecond);
    std::wstring text = prefix;
    CEasyXMLNode root = record.GetRoot();
    CLogRecorder::CollectTextMessage(root, text, L"\r\n");
    std::string utf8;
    mu::ConvertString(text.c_str(), static_cast<int>(text.size()), utf8);
    AddText(utf8.data(), utf8.size() > size_t(INT_MAX) ? INT_MAX : static_cast<int>(utf8.size()), false);
    CheckSeverity(severity);
}

void CDailyDebugLog::AddText(const char* text, int length, bool bAddCRLF)
{
    if (text != nullptr && length > 0)
    {
        // A line logged from inside an append on this thread is dropped; the thread holds the
        // lock, so the loss is counted in its place.
        if (m_meAppendLock.IsLockedByCurrentThread())
            ++m_uLostLines;
        else
        {
            CMutexProtection lock(m_meAppendLock, WAIT_FOREVER);
            bool kept = false;
            SLineBlock line;
            if (length <= INT_MAX - 2 && AllocateLineLocked(length + (bAddCRLF ? 2 : 0), line))
            {
                char* at = line.m_pBlock + line.m_iNoticeLength;
                std::memcpy(at, text, static_cast<size_t>(length));
                if (bAddCRLF)
                {
                    at[length] = '\r';
                    at[length + 1] = '\n';
                }
                kept = CommitLineLocked(line, length + (bAddCRLF ? 2 : 0));
            }
            // Counted before any later line can find room, so the notice stands where the
            // loss was.
            if (!kept)
                ++m_uLostLines;
        }
    }
    CheckLargeContent();
}

bool CDailyDebugLog::AllocateLineLocked(int length, SLineBlock& line)
{
    line = SLineBlock();
    if (!m_pBuffer)
        return false;
    line.m_uLost = m_uLostLines;
    if (line.m_uLost == 0)
    {
        line.m_iAllocated = length;
        line.m_pBlock = m_pBuffer->AllocateBlock(length);
        return line.m_pBlock != nullptr;
    }
    // The notice goes only with a line that finds room behind it, never alone into the last room.
    if (length > INT_MAX - LOSS_NOTICE_SIZE)
        return false;
    line.m_iAllocated = LOSS_NOTICE_SIZE + length;
    line.m_pBlock = m_pBuffer->AllocateBlock(line.m_iAllocated);
    if (!line.m_pBlock)
        return false;
    line.m_iNoticeLength = std::snprintf(line.m_pBlock, LOSS_NOTICE_SIZE, "%u log lines lost\r\n", line.m_uLost);
    return line.m_iNoticeLength > 0 && line.m_iNoticeLength < LOSS_NOTICE_SIZE;
}

bool CDailyDebugLog::CommitLineLocked(const SLineBlock& line, int length)
{
    if (!m_pBuffer->CommitWrittenBlock(line.m_pBlock, line.m_iNoticeLength + length, line.m_iAllocated))
        return false;
    // Lines lost meanwhile without the lock (a nested append) stay counted for the next notice.
    m_uLostLines -= line.m_uLost;
    return true;
}

bool CDailyDebugLog::PlaceLossNoticeLocked()
{
    unsigned int lost = m_uLostLines;
    if (lost == 0)
        return true;
    char* block = m_pBuffer ? m_pBuffer->AllocateBlock(LOSS_NOTICE_SIZE) : nullptr;
    if (!block)
        return false;
    int length = std::snprintf(block, LOSS_NOTICE_SIZE, "%u log lines lost\r\n", lost);
    if (length <= 0 || length >= LOSS_NOTICE_SIZE || !m_pBuffer->CommitWrittenBlock(block, length, LOSS_NOTICE_SIZE))
        return false;
    m_uLostLines -= lost;
    return true;
}

bool CDailyDebugLog::WriteLossNoticeLocked()
{
    if (m_uLostLines == 0 || m_meAppendLock.IsLockedByCurrentThread())
        return true;
    {
        CMutexProtection lock(m_meAppendLock, WAIT_FOREVER);
        if (!PlaceLossNoticeLocked())
            return true;
    }
    return WriteBufferedTextLocked(mu::IsCurrentTimeSane(m_stLogDate));
}

void CDailyDebugLog::AddTextF(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    AddTextV(format, arguments);
    va_end(arguments);
}

void CDailyDebugLog::AddTextV(const char* format, va_list arguments)
{
    if (format != nullptr && m_meAppendLock.IsLockedByCurrentThread())
        ++m_uLostLines; // from inside an append on this thread, which holds the lock
    else if (format != nullptr)
    {
        CMutexProtection lock(m_meAppendLock, WAIT_FOREVER);
        bool kept = false;
        SLineBlock line;
        if (AllocateLineLocked(FORMAT_BLOCK_SIZE, line))
        {
            // Formatted straight into the ring: no heap memory for a text line.
            char* at = line.m_pBlock + line.m_iNoticeLength;
            int length = std::vsnprintf(at, FORMAT_TEXT_SIZE, format, arguments);
            if (length >= 1 && length < FORMAT_TEXT_SIZE)
            {
                at[length] = '\r';
                at[length + 1] = '\n';
                kept = CommitLineLocked(line, length + 2);
            }
            else
                kept = length == 0; // an empty line loses nothing
        }
        // Counted before any later line can find room, so the notice stands where the loss was.
        if (!kept)
            ++m_uLostLines;
    }
    CheckLargeContent();
}

void CDailyDebugLog::CheckSeverity(IBaseLogger::Severity severity)
{
    if (severity >= IBaseLogger::SEV_ERROR)
        RequestFlush();
}

void CDailyDebugLog::CheckLargeContent()
{
    if (!m_bFlushRequest)
        return;
    bool large;
    {
        if (m_meAppendLock.IsLockedByCurrentThread())
            return;
        CMutexProtection lock(m_meAppendLock, WAIT_FOREVER);
        // Asked early, so that the storage thread's writes keep up with a steady stream and a
        // burst finds the rest of the ring free.
        int amount = m_iBufferSize / 2 < FLUSH_AMOUNT ? m_iBufferSize / 2 : FLUSH_AMOUNT;
        large = m_pBuffer && m_iBufferSize - m_pBuffer->GetAvailableSizeToWrite() > amount;
    }
    if (large)
        RequestFlush();
    else
        RequestLateFlush();
}

// ---- Flush requests ----

IScheduler* CDailyDebugLog::GetScheduler()
{
    if (m_meAppendLock.IsLockedByCurrentThread())
        return nullptr;
    CMutexProtection lock(m_meAppendLock, WAIT_FOREVER);
    if (m_pScheduler)
        m_pScheduler->AddRef();
    return m_pScheduler;
}

bool CDailyDebugLog::QueueTask(IScheduler* scheduler, long long delay, const char* name,
                               void (*arrived)(IScheduler*, void*, int, bool&), int id)
{
    AddRef(); // given back by the task's callback or its abort
    if (scheduler->Schedule(delay, name, nullptr, arrived, &CDailyDebugLog::TaskCancelled, this, id))
        return true;
    Release();
    return false;
}

void CDailyDebugLog::RequestFlush()
{
    bool expected = true;
    if (!m_bFlushRequest.compare_exchange_strong(expected, false))
        return;
    QueueFlush();
}

void CDailyDebugLog::RequestLateFlush()
{
    if (m_bLateFlushQueued.exchange(true))
        return;
    IScheduler* scheduler = GetScheduler();
    bool queued = scheduler && QueueTask(scheduler, LINE_WAIT, FLUSH_TASK_NAME, &CDailyDebugLog::TimeToSaveLog,
                                         LATE_FLUSH_ID);
    if (!queued)
        m_bLateFlushQueued = false;
    if (scheduler)
        scheduler->Release();
}

bool CDailyDebugLog::HasWaitingText()
{
    if (m_meAppendLock.IsLockedByCurrentThread())
        return false;
    CMutexProtection lock(m_meAppendLock, WAIT_FOREVER);
    return m_pBuffer && m_pBuffer->GetReadQueueLength() > 0;
}

void CDailyDebugLog::QueueFlush()
{
    IScheduler* scheduler = GetScheduler();
    if (!scheduler)
    {
        m_bFlushRequest = true;
        SaveLog(false);
        return;
    }
    m_bFlushRequest = false;
    if (!QueueTask(scheduler, 0, FLUSH_TASK_NAME, &CDailyDebugLog::TimeToSaveLog, FLUSH_ID))
        m_bFlushRequest = true;
    scheduler->Release();
}

void CDailyDebugLog::ScheduleNextLogFlush(bool bNow)
{
    if (bNow)
    {
        QueueFlush();
        return;
    }
    CFlushScope lock(m_meFlushLock);
    long long now;
    mu::STimeComponents local;
    GetLocalNow(now, local);
    if (mu::IsCurrentTimeSane(local) && !mu::IsCurrentTimeSane(m_stLogDate))
        m_stLogDate = local;
    PlanDayCheckLocked(now, local);
}

void CDailyDebugLog::PlanDayCheckLocked(long long now, const mu::STimeComponents& local)
{
    IScheduler* scheduler = GetScheduler();
    if (!scheduler)
        return;
    scheduler->RemoveTask(nullptr, &CDailyDebugLog::TimeToSaveLog, this, DAY_CHECK_ID);
    long long delay = CLOCK_RETRY_SECONDS;
    if (mu::IsCurrentTimeSane(local))
    {
        delay = SecondsToNextDayChange(now, local);
        if (delay > DAY_CHECK_LIMIT_SECONDS)
            delay = DAY_CHECK_LIMIT_SECONDS;
    }
    QueueTask(scheduler, delay * MICROSECONDS_PER_SECOND, FLUSH_TASK_NAME, &CDailyDebugLog::TimeToSaveLog,
              DAY_CHECK_ID);
    scheduler->Release();
}

void CDailyDebugLog::HandleConfigurationChange()
{
    IScheduler* scheduler = GetScheduler();
    if (scheduler)
    {
        QueueTask(scheduler, 0, CONFIG_TASK_NAME, &CDailyDebugLog::TimeToHandleConfigChange, 0);
        scheduler->Release();
        return;
    }
    LogMessage(IBaseLogger::SEV_ERROR, "Daily debug Log: configuration change, NULL storage scheduler!");
    TimeToHandleConfigChange();
}

// ---- Scheduled callbacks ----

void CDailyDebugLog::TimeToSaveLog(IScheduler*, void* log, int id, bool&)
{
    CDailyDebugLog* self = static_cast<CDailyDebugLog*>(log);
    if (id == LATE_FLUSH_ID)
    {
        // Lines that come from now on ask for the next one.
        self->m_bLateFlushQueued = false;
        self->SaveLog(false);
    }
    else if (id == FLUSH_ID)
        self->SaveLog(false);
    else
        self->RunDayCheck();
    self->Release();
}

void CDailyDebugLog::TimeToHandleConfigChange(IScheduler*, void* log, int, bool&)
{
    CDailyDebugLog* self = static_cast<CDailyDebugLog*>(log);
    self->TimeToHandleConfigChange();
    self->Release();
}

void CDailyDebugLog::TaskCancelled(IScheduler*, void* log, int id)
{
    CDailyDebugLog* self = static_cast<CDailyDebugLog*>(log);
    if (id == LATE_FLUSH_ID)
        self->m_bLateFlushQueued = false;
    self->Release();
}

void CDailyDebugLog::TimeToHandleConfigChange()
{
    CFlushScope lock(m_meFlushLock);
    if (m_pFile)
        m_pFile->Close();
    m_bFlushRequest = true;
    SaveLogLocked(false, false);
}

// ---- The flush side ----

void CDailyDebugLog::GetLocalNow(long long& now, mu::STimeComponents& local)
{
    now = m_pfnCurrentTime.load()();
    local = mu::STimeComponents();
    if (now >= 0)
        mu::GetLocalTimeComponents(static_cast<unsigned long long>(now), local);
}

void CDailyDebugLog::SaveLog(bool bDayChange)
{
    // A flush asked for from inside a flush on this thread (a callback that logs an Error
    // without a storage scheduler) is left to the running one, which drains the ring anyway.
    if (m_meFlushLock.IsLockedByCurrentThread())
        return;
    CMutexProtection lock(m_meFlushLock, WAIT_FOREVER);
    SaveLogLocked(bDayChange, false);
}

void CDailyDebugLog::RunDayCheck()
{
    if (m_meFlushLock.IsLockedByCurrentThread())
        return;
    CMutexProtection lock(m_meFlushLock, WAIT_FOREVER);
    SaveLogLocked(false, true);
}

void CDailyDebugLog::SaveLogLocked(bool bDayChange, bool bPlan)
{
    long long now;
    mu::STimeComponents local;
    GetLocalNow(now, local);
    if (!m_pFile || !m_pRecConfig)
    {
        if (bPlan && m_pFile)
            PlanDayCheckLocked(now, local);
        return;
    }

    // The date is taken at flush time: the first plausible clock reading names the file, and
    // a flush that finds another date than its file's ends that file's day first.
    bool nowSane = mu::IsCurrentTimeSane(local);
    if (nowSane)
    {
        if (!mu::IsCurrentTimeSane(m_stLogDate))
        {
            m_stLogDate = local;
            bPlan = true;
        }
        else if (!IsSameDate(local, m_stLogDate))
            bDayChange = true;
    }

    if (bDayChange && m_pfnTermLogCallback)
        m_pfnTermLogCallback(static_cast<ITextLogger*>(this), m_pTermLogData);

    bool written = WriteBufferedTextLocked(mu::IsCurrentTimeSane(m_stLogDate));
    // Lines lost after the last one that found room: the file says so at its end.
    if (written)
        written = WriteLossNoticeLocked();

    if (bDayChange)
    {
        // Even when the old day's text could not be written the day moves on and the next
        // check is planned; what stayed in the ring goes to the next file that opens.
        m_pFile->Close();
        if (m_ullDroppedBytes > 0)
        {
            m_ullDroppedBytesToReport = m_ullDroppedBytes;
            m_stDroppedDate = m_stLogDate;
            m_ullDroppedBytes = 0;
        }
        m_bSizeBoundReached = false;
        if (m_pfnInitLogCallback)
            m_pfnInitLogCallback(static_cast<ITextLogger*>(this), m_pInitLogData);
        if (nowSane)
            m_stLogDate = local;
        bPlan = true;
    }
    else if (written && m_pFile->IsValid())
        m_pFile->Flush();

    if (bPlan)
        PlanDayCheckLocked(now, local);
    // After a failure the checks stop asking for flushes until a configuration change or a
    // day check writes successfully again.
    m_bFlushRequest = written;
    // Lines that came while no flush could be asked wait no longer than others.
    if (written && HasWaitingText())
        RequestLateFlush();
}

bool CDailyDebugLog::WriteBufferedTextLocked(bool bDateKnown)
{
    CSafeStreamBuffer* buffer = m_pBuffer;
    if (!buffer)
        return true;
    for (;;)
    {
        int size = 0;
        char* block = buffer->PollBlockToRead(size);
        if (!block || size <= 0)
            return true;
        // A day's file deleted or moved while open (its folder taken by a monitor's command or
        // by hand) would swallow the rest of the day: before each write the day file's name
        // must still lead to it, else the file is opened again by its name.
        if (m_pFile->IsValid() && !m_pFile->IsNamedBy(m_wsFilePath.c_str()))
            m_pFile->Close();
        if (!m_pFile->IsValid())
        {
            if (!bDateKnown)
                return true; // the text waits for a plausible date
            EOpenResult opened = OpenLogFileLocked();
            // Before the settings name the recordings root (early at start-up) the text waits
            // too: that is no failure, and the next check flushes again.
            if (opened == OR_NO_FOLDER_YET)
                return true;
            if (opened != OR_OPENED)
                return false;
        }
        int taken = WriteWithinBoundLocked(block, size);
        if (taken > 0)
            buffer->CommitReadBlock(block, taken);
        if (taken != size)
        {
            m_pFile->Close();
            return false;
        }
    }
}

int CDailyDebugLog::WriteWithinBoundLocked(const char* block, int length)
{
    unsigned long long bound = m_ullMaxFileSize;
    if (bound == 0)
    {
        int written = m_pFile->Write(block, length);
        if (written > 0)
            m_ullFileSize += static_cast<unsigned long long>(written);
        return written;
    }
    if (m_bSizeBoundReached)
    {
        m_ullDroppedBytes += static_cast<unsigned long long>(length);
        return length;
    }
    unsigned long long room = bound > SIZE_NOTICE_ROOM + m_ullFileSize ? bound - SIZE_NOTICE_ROOM - m_ullFileSize : 0;
    if (static_cast<unsigned long long>(length) <= room)
    {
        int written = m_pFile->Write(block, length);
        if (written > 0)
            m_ullFileSize += static_cast<unsigned long long>(written);
        return written;
    }
    // Whole lines up to the bound, then the notice; the rest of the day is dropped.
    int keep = static_cast<int>(room);
    while (keep > 0 && block[keep - 1] != '\n')
        --keep;
    if (keep > 0)
    {
        int written = m_pFile->Write(block, keep);
        if (written != keep)
            return written;
        m_ullFileSize += static_cast<unsigned long long>(written);
    }
    char notice[SIZE_NOTICE_ROOM];
    int noticeLength = mu::SNPrintF(notice, static_cast<int>(sizeof(notice)),
                                    "Daily debug log size limit of %llu bytes reached: the rest of the day's text "
                                    "is dropped\r\n",
                                    bound);
    if (noticeLength > 0 && noticeLength < static_cast<int>(sizeof(notice)) &&
        m_ullFileSize + static_cast<unsigned long long>(noticeLength) <= bound &&
        m_pFile->Write(notice, noticeLength) == noticeLength)
        m_ullFileSize += static_cast<unsigned long long>(noticeLength);
    m_bSizeBoundReached = true;
    m_ullDroppedBytes += static_cast<unsigned long long>(length - keep);
    return length;
}

CDailyDebugLog::EOpenResult CDailyDebugLog::OpenLogFileLocked()
{
    std::wstring relative, path;
    if (!m_pRecConfig->CreateDailyLogFolder(m_stLogDate, relative, path))
        return path.empty() ? OR_NO_FOLDER_YET : OR_FAILED;
    std::wstring folder = path;
    mu::AddFolderSeparator(path);
    wchar_t name[64];
    mu::SWPrintF(name, 64, L"DebugLog_%04d_%02d_%02d.txt", m_stLogDate.m_iYear, m_stLogDate.m_iMonth,
                 m_stLogDate.m_iDay);
    path += name;
    // The old files remover may take the day's folder while it is still empty, between its
    // making and the file's opening: it is made again once.
    if (!m_pFile->Open(path.c_str(), CFileAccess::FM_RW_CREATE, false) &&
        !(m_pRecConfig->CreateDailyLogFolder(m_stLogDate, relative, folder) &&
          m_pFile->Open(path.c_str(), CFileAccess::FM_RW_CREATE, false)))
        return OR_FAILED;
    m_wsFilePath = path;
    unsigned long long size = m_pFile->GetSize();
    bool ok = size > 0 ? m_pFile->SetPosition(size) : m_pFile->WriteUTF8Header();
    if (!ok)
    {
        m_pFile->Close();
        return OR_FAILED;
    }
    m_ullFileSize = size > 0 ? size : 3;
    unsigned long long bound = m_ullMaxFileSize;
    // A file of the day that already reached its bound (written before a restart or a
    // configuration change) takes nothing more.
    m_bSizeBoundReached = bound > 0 && m_ullFileSize + SIZE_NOTICE_ROOM >= bound;
    if (m_ullDroppedBytesToReport > 0 && !m_bSizeBoundReached)
    {
        char line[SIZE_NOTICE_ROOM];
        int length = mu::SNPrintF(line, static_cast<int>(sizeof(line)),
                                  "Daily debug log of %04d/%02d/%02d: %llu bytes dropped for its size limit\r\n",
                                  m_stDroppedDate.m_iYear, m_stDroppedDate.m_iMonth, m_stDroppedDate.m_iDay,
                                  m_ullDroppedBytesToReport);
        if (length > 0 && length < static_cast<int>(sizeof(line)) && m_pFile->Write(line, length) == length)
            m_ullFileSize += static_cast<unsigned long long>(length);
        m_ullDroppedBytesToReport = 0;
    }
    return OR_OPENED;
}

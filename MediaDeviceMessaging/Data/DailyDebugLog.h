#pragma once

// Writes every accepted log record and text line as plain UTF-8 text (lines end in CR LF)
// into one file per local calendar day, "DebugLog_%04d_%02d_%02d.txt", in the day's
// recordings folder. Logging threads only append to an in-memory ring; the file is written by
// flush tasks on the storage scheduler: on an Error, when some kilobytes wait in the ring
// (half of a small ring), a second after a line found the ring drained, and at the day checks,
// so no line waits much more than a second for the file. A line that finds no room is counted
// under the lock that orders the lines, and the file says "N log lines lost" where the lines
// went missing. Before each write a flush checks that the day file's name still leads to the
// open file; one deleted or moved away is made again by its name. A day check runs one second after each local midnight (planned with
// the calendar, so days of 23 or 25 hours end at midnight too) and at least once an hour, so
// that a change of the system clock is noticed: every flush compares the local date with the
// date of the file it writes and, when the day has changed, ends that day's file first.
//
// A day's file is kept within a size bound: once text would pass it, one line says so and the
// rest of the day's text is dropped; the next day's file begins with the count of dropped bytes.
//
// Lock order: the flush lock before the append lock. Appends never wait for the flush side.

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/MutualExclusion.h"

class CEasyXML;
class CFileAccess;
class IDailyLogFolder;
class CSafeStreamBuffer;
class IScheduler;

// Created as AutoDeleteThreadObjectImpl<CDailyDebugLog>.
class CDailyDebugLog : public IXMLLogger, public ITextLogger
{
public:
    // Called with the log's own text side and the data given with the callback.
    typedef void (*PFN_DayLogCallback)(ITextLogger* logger, void* data);
    // The wall clock in Unix seconds.
    typedef long long (*PFN_CurrentTime)();

    // The ring of a server: a burst of several thousand records waits in it while the storage
    // thread is busy.
    static const int BURST_BUFFER_SIZE = 1 << 20;
    // Text that waits for a flush before one is asked (half of a smaller ring).
    static const int FLUSH_AMOUNT = 4096;
    // The longest a line waits for a flush, in microseconds.
    static const long long LINE_WAIT = 1000000;

    CDailyDebugLog();

    CDailyDebugLog(const CDailyDebugLog&) = delete;
    CDailyDebugLog& operator=(const CDailyDebugLog&) = delete;

    // Capacity of the text ring in bytes.
    void SetBufferSize(int size);
    // Not counted; decides the folder of the files. Allows flush requests again.
    void SetRecConfig(IDailyLogFolder* config);
    // One reference is held on the scheduler that runs the flushes.
    void SetStorageScheduler(IScheduler* scheduler);
    // Called at the start of every day-change flush: what it logs still goes into the day
    // that ends.
    void SetTermLogCallback(PFN_DayLogCallback callback, void* data);
    // Called at the end of every day-change flush, after the day's file was closed.
    void SetInitLogCallback(PFN_DayLogCallback callback, void* data);
    // Replaces the wall clock (mu::GetCurrentUTCTime); local time follows the process time zone.
    void SetClockSource(PFN_CurrentTime clock);
    // The largest size of a day's file in bytes; 0 for no bound. Applies from the next flush.
    void SetMaxFileSize(unsigned long long bytes) { m_ullMaxFileSize = bytes; }
    unsigned long long GetMaxFileSize() const { return m_ullMaxFileSize; }

    // bNow: flush as soon as possible (on this thread when there is no storage scheduler).
    // Otherwise plan the next day check.
    void ScheduleNextLogFlush(bool bNow);
    // The recorder configuration changed: the next write opens the file where it now says.
    void HandleConfigurationChange();
    // Writes the buffered text to the file. bDayChange ends the day's file (end-of-day
    // callback first, then the text, then the file is closed).
    void SaveLog(bool bDayChange);
    // Stops the day checks, releases the scheduler and the ring and deletes the file object.
    void ReleaseResources();

    IBaseLogger::Severity GetLowestLoggerServerity() override;
    // Text lines carry no time.
    void LogMessage(IBaseLogger::Severity severity, const char* text) override;
    // A formatted line longer than 1021 bytes is lost.
    void LogMessageF(IBaseLogger::Severity severity, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void LogMessageV(IBaseLogger::Severity severity, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));
    // "hh:mm:ss " (local time) and the record's text rendering.
    void LogMessage(IBaseLogger::Severity severity, CEasyXML& record) override;

    // Appends one formatted line and its CR LF whatever the severity, without a time; a line
    // longer than 1021 bytes is lost. A buffer more than half full queues a flush.
    void AddTextF(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Scheduled callbacks, the log as context; each queued task holds one reference on it.
    // id 0 is a flush, id 1 the day check, id 2 the flush of lines that waited LINE_WAIT.
    static void TimeToSaveLog(IScheduler* scheduler, void* log, int id, bool& reschedule);
    static void TimeToHandleConfigChange(IScheduler* scheduler, void* log, int id, bool& reschedule);
    static void TaskCancelled(IScheduler* scheduler, void* log, int id);
    void TimeToHandleConfigChange();

protected:
    ~CDailyDebugLog();

private:
    // The text is lost (and counted) when the ring has no contiguous room for it.
    void AddText(const char* text, int length, bool bAddCRLF);
    // A block of the ring for a line of the length, with "N log lines lost" first when lines
    // were lost since the last notice; the line goes behind the notice.
    struct SLineBlock
    {
        char* m_pBlock = nullptr;
        int m_iAllocated = 0;
        int m_iNoticeLength = 0;
        unsigned int m_uLost = 0;
    };
    // Under the append lock. False when the ring has no room for the line (and its notice).
    bool AllocateLineLocked(int length, SLineBlock& line);
    // Publishes the notice and the line's first length bytes.
    bool CommitLineLocked(const SLineBlock& line, int length);
    // Under the append lock: the notice alone (after the last line, at a flush).
    bool PlaceLossNoticeLocked();
    // Under the flush lock: the notice of lines lost since the ring was drained, written too;
    // false when the file failed.
    bool WriteLossNoticeLocked();
    void AddTextV(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
    void CheckSeverity(IBaseLogger::Severity severity);
    void CheckLargeContent();
    // Queues one flush when requests are allowed.
    void RequestFlush();
    // Queues the flush of the waiting lines LINE_WAIT from now unless one is queued.
    void RequestLateFlush();
    // Text waits in the ring.
    bool HasWaitingText();
    void QueueFlush();
    // The scheduler with a reference taken, or null.
    IScheduler* GetScheduler();
    bool QueueTask(IScheduler* scheduler, long long delay, const char* name,
                   void (*arrived)(IScheduler*, void*, int, bool&), int id);
    void GetLocalNow(long long& now, mu::STimeComponents& local);

    // Under the flush lock.
    void RunDayCheck();
    void SaveLogLocked(bool bDayChange, bool bPlan);
    // False when the folder or the file could not be made or written; true also when the
    // text waits for a plausible date or for the configuration to name a folder.
    bool WriteBufferedTextLocked(bool bDateKnown);
    enum EOpenResult
    {
        OR_OPENED,
        OR_NO_FOLDER_YET, // the configuration names no folder yet
        OR_FAILED
    };
    EOpenResult OpenLogFileLocked();
    // Writes length bytes of the block within the day's size bound; the bytes it took from
    // the block (written or dropped), or -1 when the file failed.
    int WriteWithinBoundLocked(const char* block, int length);
    void PlanDayCheckLocked(long long now, const mu::STimeComponents& local);

    std::atomic<bool> m_bFlushRequest; // a flush may be requested
    std::atomic<bool> m_bLateFlushQueued; // the flush of the waiting lines is queued
    std::atomic<unsigned int> m_uLostLines; // lost since the last notice; changed under the append lock
    int m_iBufferSize;
    const IBaseLogger::Severity m_eLowestSeverity;
    IScheduler* m_pScheduler;              // one reference; guarded by the append lock
    CSafeStreamBuffer* m_pBuffer;          // one reference; replaced under both locks
    IDailyLogFolder* m_pRecConfig;
    std::unique_ptr<CFileAccess> m_pFile;  // flush side only; null after ReleaseResources
    std::wstring m_wsFilePath;             // flush side: the name of the open day file
    PFN_DayLogCallback m_pfnInitLogCallback;
    PFN_DayLogCallback m_pfnTermLogCallback;
    void* m_pInitLogData;
    void* m_pTermLogData;
    mu::STimeComponents m_stLogDate;       // the day whose file receives the text
    std::atomic<unsigned long long> m_ullMaxFileSize;
    // Flush side: the open file's size, whether its bound was reached, the bytes of the day
    // dropped for the bound, and those of the previous day still to be reported.
    unsigned long long m_ullFileSize;
    bool m_bSizeBoundReached;
    unsigned long long m_ullDroppedBytes;
    unsigned long long m_ullDroppedBytesToReport;
    mu::STimeComponents m_stDroppedDate;
    std::atomic<PFN_CurrentTime> m_pfnCurrentTime;
    CMutualExclusion m_meAppendLock;       // one append at a time
    CMutualExclusion m_meFlushLock;        // the flush side: file, log date, configuration
};

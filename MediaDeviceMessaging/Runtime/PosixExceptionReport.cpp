#include "Runtime/ExceptionReport.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextConversions.h"
#include "Runtime/WinEvent.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>

namespace
{
const int kExceptionBufferSize = 32768;
const int kMaxReportFileChars = 255;
const int kMaxRootFolderChars = 254;
const int kMaxCrashFilePathChars = 255;
const int kBacktraceFrames = 16;
// How long a thread that reaches a fatal path during another thread's report waits for
// that report's own end of the process.
const int kOtherReportWaitMS = 10000;
const int kCrashEventGraceMS = 1000;

struct SCrashSignal
{
    int m_iSignal;
    const char* m_pszName;
};

const SCrashSignal s_vCrashSignals[] = {
    {SIGABRT, "Abort Signal"},
    {SIGFPE, "Floating Point Error"},
    {SIGILL, "Illegal Instruction"},
    {SIGSEGV, "Segmentation Violation"},
    {SIGBUS, "Bus Error"},
};

// A path read by the fatal paths: its UTF-8 form and its length in characters. Two slots,
// so that a report running while the path changes reads one whole value.
class CReportPath
{
public:
    // A null or empty path, or one longer than maxChars, sets none.
    void Set(const wchar_t* path, int maxChars)
    {
        int chars = path ? static_cast<int>(std::wcslen(path)) : 0;
        if (chars > maxChars)
            chars = 0;
        int slot = m_iCurrent.load(std::memory_order_acquire) == 0 ? 1 : 0;
        int bytes = chars > 0 ? mu::ConvertString(path, chars, m_vvchPath[slot], static_cast<int>(sizeof(m_vvchPath[slot]))) : 0;
        m_vvchPath[slot][bytes] = 0;
        m_viChars[slot] = bytes > 0 ? chars : 0;
        m_iCurrent.store(slot, std::memory_order_release);
    }

    // The UTF-8 path, null when none is set.
    const char* Get(int& chars) const
    {
        int slot = m_iCurrent.load(std::memory_order_acquire);
        if (slot < 0 || m_viChars[slot] == 0)
            return nullptr;
        chars = m_viChars[slot];
        return m_vvchPath[slot];
    }

private:
    char m_vvchPath[2][4 * kMaxReportFileChars + 4] = {};
    int m_viChars[2] = {0, 0};
    std::atomic<int> m_iCurrent{-1};
};


// Text composed with async-signal-safe means only: a crash signal may arrive while the
// allocator or the C library's locale and time-zone locks are held.
class CSafeText
{
public:
    CSafeText(char* buffer, int size) : m_pchBuffer(buffer), m_iSize(size > 0 ? size : 0), m_iLength(0), m_bCut(false)
    {
    }

    int Length() const { return m_iLength; }
    // Whether something did not fit.
    bool IsCut() const { return m_bCut; }

    void PutChars(const char* text, int length)
    {
        for (int i = 0; i < length; ++i)
        {
            if (m_iLength >= m_iSize)
            {
                m_bCut = true;
                return;
            }
            m_pchBuffer[m_iLength++] = text[i];
        }
    }
    void Put(const char* text)
    {
        if (text)
            PutChars(text, static_cast<int>(std::strlen(text)));
    }
    // Decimal, with leading zeros up to digits.
    void PutNumber(unsigned long long value, int digits)
    {
        char text[24];
        int position = static_cast<int>(sizeof(text));
        do
        {
            text[--position] = static_cast<char>('0' + value % 10);
            value /= 10;
            --digits;
        } while ((value != 0 || digits > 0) && position > 0);
        PutChars(text + position, static_cast<int>(sizeof(text)) - position);
    }
    // As "%p" prints it: "0x" and lowercase hexadecimal digits.
    void PutPointer(const void* pointer)
    {
        unsigned long long value = reinterpret_cast<uintptr_t>(pointer);
        char text[2 + 16];
        int position = static_cast<int>(sizeof(text));
        do
        {
            text[--position] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        text[--position] = 'x';
        text[--position] = '0';
        PutChars(text + position, static_cast<int>(sizeof(text)) - position);
    }
    // Ends the text with a NUL inside the buffer; the length without it.
    int Terminate()
    {
        if (m_iSize == 0)
            return 0;
        if (m_iLength >= m_iSize)
            m_iLength = m_iSize - 1;
        m_pchBuffer[m_iLength] = 0;
        return m_iLength;
    }

private:
    char* m_pchBuffer;
    int m_iSize;
    int m_iLength;
    bool m_bCut;
};

// The offsets of local time from UTC, from shortly before the last preparation to two years
// after it, so that a crash signal finds the local time without the C library's time-zone
// code. Two slots, so that a report running while the table is prepared again reads one
// whole table.
const int kMaxZoneSpans = 16;
const long long kZoneTableDays = 2 * 366;

struct SZoneTable
{
    long long m_vllStart[kMaxZoneSpans];  // UTC seconds from which the offset holds
    long m_vlOffset[kMaxZoneSpans];       // seconds east of UTC
    int m_iCount;
};

SZoneTable s_vztZones[2];
std::atomic<int> s_iCurrentZoneTable{-1};
std::mutex s_mtxZoneTables;

long LocalOffsetAt(time_t seconds)
{
    tm fields{};
    return localtime_r(&seconds, &fields) ? fields.tm_gmtoff : 0;
}

void PrepareLocalTimeTable()
{
    std::lock_guard<std::mutex> guard(s_mtxZoneTables);
    int slot = s_iCurrentZoneTable.load(std::memory_order_acquire) == 0 ? 1 : 0;
    SZoneTable& table = s_vztZones[slot];
    time_t from = time(nullptr) - 86400;
    long offset = LocalOffsetAt(from);
    table.m_vllStart[0] = LLONG_MIN;
    table.m_vlOffset[0] = offset;
    table.m_iCount = 1;
    for (long long day = 1; day <= kZoneTableDays && table.m_iCount < kMaxZoneSpans; ++day)
    {
        time_t next = from + static_cast<time_t>(day * 86400);
        if (LocalOffsetAt(next) == offset)
            continue;
        // The first second of the day that has the new offset.
        time_t low = next - 86400;
        time_t high = next;
        while (high - low > 1)
        {
            time_t middle = low + (high - low) / 2;
            if (LocalOffsetAt(middle) == offset)
                low = middle;
            else
                high = middle;
        }
        offset = LocalOffsetAt(high);
        table.m_vllStart[table.m_iCount] = high;
        table.m_vlOffset[table.m_iCount] = offset;
        ++table.m_iCount;
    }
    s_iCurrentZoneTable.store(slot, std::memory_order_release);
}

// Async-signal-safe.
void GetLocalTimeFromTable(mu::STimeComponents& time)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long seconds = now.tv_sec;
    long offset = 0;
    int slot = s_iCurrentZoneTable.load(std::memory_order_acquire);
    if (slot >= 0)
    {
        const SZoneTable& table = s_vztZones[slot];
        for (int i = 0; i < table.m_iCount && table.m_vllStart[i] <= seconds; ++i)
            offset = table.m_vlOffset[i];
    }
    time.FromStandardTimeValue(seconds + offset);
}

// The local time of a report: from the table inside a signal handler, else from the C library.
void GetReportTime(mu::STimeComponents& time, bool inSignal)
{
    if (inSignal)
        GetLocalTimeFromTable(time);
    else
        mu::GetCurrentLocalTimeComponents(time);
}

// The English month name in ASCII, without conversion functions.
void PutMonthName(CSafeText& text, int month)
{
    const wchar_t* name = mu::GetMonthName(month);
    for (int i = 0; name && name[i] && i < 16; ++i)
    {
        char letter = name[i] > 0 && name[i] < 128 ? static_cast<char>(name[i]) : '?';
        text.PutChars(&letter, 1);
    }
}

// A thread, started with the crash handler, that takes the part of a crash report that a
// signal handler must not do: the text logger (which allocates and locks) and the crash
// event. The handler wakes it through a pipe and waits a bounded time for its answer, so a
// crash inside the allocator or the logger cannot hang the report.
int s_viNotifyPipe[2] = {-1, -1};
int s_viAnswerPipe[2] = {-1, -1};
std::atomic<bool> s_bNotifierRunning{false};
const int kNotifierWaitMS = 1000;

std::atomic<CWinEvent*> s_pweCrashEvent{nullptr};
char s_vchExceptionBuffer[kExceptionBufferSize];

void LogReport(const char* text)
{
    ITextLogger* logger = g_ptlTextLogger;
    if (logger && IBaseLogger::SEV_ERROR >= logger->GetLowestLoggerServerity())
        logger->LogMessage(IBaseLogger::SEV_ERROR, text);
}

void* CrashNotifierMain(void*)
{
    for (;;)
    {
        char byte = 0;
        ssize_t got = read(s_viNotifyPipe[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return nullptr;
        LogReport(s_vchExceptionBuffer);
        if (CWinEvent* event = s_pweCrashEvent.load())
            event->Signal();
        ssize_t written = write(s_viAnswerPipe[1], &byte, 1);
        (void)written;
    }
}

void StartCrashNotifier()
{
    if (pipe2(s_viNotifyPipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(s_viAnswerPipe, O_CLOEXEC) != 0)
        return;
    // Not a CSimpleThread: it keeps no function-state trail and is no part of thread reports.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, CrashNotifierMain, nullptr) != 0)
        return;
    pthread_detach(thread);
    s_bNotifierRunning = true;
}

// Async-signal-safe: waits at most ms for one byte on descriptor.
bool WaitForByte(int descriptor, int ms)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;)
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= ms)
            return false;
        pollfd entry{descriptor, POLLIN, 0};
        int result = poll(&entry, 1, static_cast<int>(ms - elapsed));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        char byte;
        return read(descriptor, &byte, 1) == 1;
    }
}

// Inside a signal handler: the logger and the crash event through the notifier; false when
// it did not answer in time.
bool NotifyFromSignal()
{
    if (!s_bNotifierRunning.load())
        return false;
    char byte = 1;
    if (write(s_viNotifyPipe[1], &byte, 1) != 1)
        return false;
    return WaitForByte(s_viAnswerPipe[0], kNotifierWaitMS);
}

std::atomic<const char*> s_szAppName{"Unknown Application"};
std::atomic<const char*> s_szAppVer{"Unknown Version"};
CReportPath s_rpExceptionFilePath;
CReportPath s_rpExceptionRootFolder;
const int s_iProcessExitCode = 1;

pthread_once_t s_onceInstallHandlers = PTHREAD_ONCE_INIT;

// The kernel thread identifier of the thread that writes the report; 0 while none does.
std::atomic<long> s_lReportingThread{0};

[[noreturn]] void EndProcessNow()
{
    _exit(s_iProcessExitCode);
}

// Sleeps the whole time even when signals arrive meanwhile.
void SleepWholeMS(int ms)
{
    timespec remaining{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

enum EFatalPathClaim
{
    EFPC_CLAIMED,       // the calling thread now writes the report
    EFPC_OWN,           // the calling thread was already writing it
    EFPC_OTHER_THREAD,  // another thread writes it
};

EFatalPathClaim ClaimFatalPath()
{
    long self = syscall(SYS_gettid);
    long expected = 0;
    if (s_lReportingThread.compare_exchange_strong(expected, self))
        return EFPC_CLAIMED;
    return expected == self ? EFPC_OWN : EFPC_OTHER_THREAD;
}

// Entry of a fatal path: never recurses into a second report, never writes two at once.
void EnterFatalPath()
{
    switch (ClaimFatalPath())
    {
    case EFPC_CLAIMED:
        return;
    case EFPC_OWN:
        EndProcessNow();
    case EFPC_OTHER_THREAD:
        // The other report ends the process; should it hang, end it from here.
        SleepWholeMS(kOtherReportWaitMS);
        EndProcessNow();
    }
}

void WriteAll(int fd, const char* data, int length)
{
    while (length > 0)
    {
        ssize_t written = write(fd, data, static_cast<size_t>(length));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        length -= static_cast<int>(written);
    }
}

// Creates a folder and its missing parents, 0777 before the umask. path is changed while
// the call runs and restored before it returns.
bool CreateFolderPath(char* path)
{
    for (char* position = path + 1; *position; ++position)
    {
        if (*position != '/')
            continue;
        *position = 0;
        mkdir(path, 0777);
        *position = '/';
    }
    if (mkdir(path, 0777) == 0)
        return true;
    struct stat status;
    return errno == EEXIST && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// root/YYYY/MM Month/DD/Exception_hh_mm_ss.txt, replaced when it exists. Async-signal-safe
// when inSignal is set.
void WriteCrashFile(const char* text, int length, bool inSignal)
{
    int rootChars = 0;
    const char* root = s_rpExceptionRootFolder.Get(rootChars);
    if (!root)
        return;
    mu::STimeComponents now;
    GetReportTime(now, inSignal);

    size_t rootBytes = std::strlen(root);
    char path[4 * kMaxCrashFilePathChars + 64];
    CSafeText folder(path, static_cast<int>(sizeof(path)));
    folder.Put(root);
    if (rootBytes == 0 || root[rootBytes - 1] != '/')
        folder.Put("/");
    folder.PutNumber(static_cast<unsigned>(now.m_iYear), 4);
    folder.Put("/");
    folder.PutNumber(static_cast<unsigned>(now.m_iMonth), 2);
    folder.Put(" ");
    PutMonthName(folder, now.m_iMonth);
    folder.Put("/");
    folder.PutNumber(static_cast<unsigned>(now.m_iDay), 2);
    if (folder.IsCut() || folder.Length() >= static_cast<int>(sizeof(path)))
        return;
    int folderLength = folder.Length();
    // Everything after the root is ASCII: one byte per character.
    const int kFileNameChars = static_cast<int>(sizeof("/Exception_00_00_00.txt")) - 1;
    if (rootChars + (folderLength - static_cast<int>(rootBytes)) + kFileNameChars > kMaxCrashFilePathChars)
        return;
    path[folderLength] = 0;
    if (!CreateFolderPath(path))
        return;
    CSafeText file(path + folderLength, static_cast<int>(sizeof(path)) - folderLength);
    file.Put("/Exception_");
    file.PutNumber(static_cast<unsigned>(now.m_iHour), 2);
    file.Put("_");
    file.PutNumber(static_cast<unsigned>(now.m_iMinute), 2);
    file.Put("_");
    file.PutNumber(static_cast<unsigned>(now.m_iSecond), 2);
    file.Put(".txt");
    if (file.IsCut() || file.Length() >= static_cast<int>(sizeof(path)) - folderLength)
        return;
    file.Terminate();
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    WriteAll(fd, text, length);
    close(fd);
}

// "%s %s %s\r\n%s\r\n" with the application name, version and local time, then the second line.
int WriteReportHeading(char* buffer, int size, const char* secondLine, bool inSignal)
{
    mu::STimeComponents now;
    GetReportTime(now, inSignal);
    char time[20];
    mu::GetTimeComponentsAsChars(now, time, static_cast<int>(sizeof(time)));
    CSafeText text(buffer, size);
    text.Put(s_szAppName.load());
    text.Put(" ");
    text.Put(s_szAppVer.load());
    text.Put(" ");
    text.Put(time);
    text.Put("\r\n");
    text.Put(secondLine ? secondLine : "");
    text.Put("\r\n");
    return text.Length() < size ? text.Length() : size - 1;
}

// The cumulative file: appended to.
void AppendToReportFile(const char* text, int length)
{
    int pathChars = 0;
    if (const char* path = s_rpExceptionFilePath.Get(pathChars))
    {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            WriteAll(fd, text, length);
            close(fd);
        }
    }
}

// Report of the calling thread; inSignal inside the crash handler, where only
// async-signal-safe calls are made: the logger and the crash event are left to the notifier.
[[noreturn]] void ReportThreadFatal(const char* message, bool inSignal)
{
    EnterFatalPath();
    char* buffer = s_vchExceptionBuffer;
    const int size = kExceptionBufferSize - 1;  // room for the terminating NUL
    int stackMarker = 0;
    int length = WriteReportHeading(buffer, size, message, inSignal);
    CSafeText stack(buffer + length, size - length);
    stack.Put("Stack=");
    stack.PutPointer(&stackMarker);
    stack.Put("\r\n");
    length += stack.Length();
    if (length > size - 1)
        length = size - 1;
    // Inside the handler the thread's storage is only looked up, never made.
    SPosixThreadExceptionVars* storage = inSignal ? GetExVarsStorage() : GetAllocExVarsStorage();
    if (storage && storage->m_pfseCurrent)
        length += WriteStateReport(storage->m_pfseCurrent, buffer + length, size - length);
    length += Backtrace(buffer + length, size - length);
    buffer[length] = 0;
    if (!inSignal)
    {
        ReportException(buffer, length);
        CrashExit();
    }
    WriteAll(STDOUT_FILENO, buffer, length);
    WriteAll(STDOUT_FILENO, "\r\n", 2);
    AppendToReportFile(buffer, length);
    WriteCrashFile(buffer, length, true);
    CWinEvent* event = s_pweCrashEvent.load();
    // Without an answer from the notifier the event is signalled from here; a waiting
    // thread is woken without an allocation.
    if (!NotifyFromSignal() && event)
        event->Signal();
    if (event)
        SleepWholeMS(kCrashEventGraceMS);
    EndProcessNow();
}

[[noreturn]] void SecondChanceSignalHandler(int signal)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    EndProcessNow();
}

void InstallSignalHandler(int signal, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // A fault inside the handler must reach a handler again: a blocked fault kills the
    // process with the default action instead of the fatal exit code.
    action.sa_flags = SA_NODEFER;
    sigaction(signal, &action, nullptr);
}

[[noreturn]] void GeneralSignalHandler(int signal)
{
    InstallSignalHandler(signal, SecondChanceSignalHandler);
    const char* name = "Unknown Error";
    for (const SCrashSignal& crash : s_vCrashSignals)
    {
        if (crash.m_iSignal == signal)
            name = crash.m_pszName;
    }
    ReportThreadFatal(name, true);
}

void InstallCrashHandlers()
{
    GetAllocExVarsStorage();
    StartCrashNotifier();
    // The first backtrace loads the unwinder; do it now rather than inside a handler.
    void* frame[1];
    backtrace(frame, 1);
    for (const SCrashSignal& crash : s_vCrashSignals)
        InstallSignalHandler(crash.m_iSignal, GeneralSignalHandler);
}
}  // namespace

extern "C" {

void SetPosixExceptionHandler(const char* appName, const char* appVersion, const wchar_t* reportFile, int /*argc*/,
                              char** /*argv*/)
{
    if (appName)
        s_szAppName.store(appName);
    if (appVersion)
        s_szAppVer.store(appVersion);
    SetStateReportApplicationInfo(s_szAppName.load(), s_szAppVer.load());
    if (reportFile)
        s_rpExceptionFilePath.Set(reportFile, kMaxReportFileChars);
    PrepareLocalTimeTable();
    pthread_once(&s_onceInstallHandlers, InstallCrashHandlers);
}

void SetRootExceptionFilesFolder(const wchar_t* folder)
{
    s_rpExceptionRootFolder.Set(folder, kMaxRootFolderChars);
    PrepareLocalTimeTable();
}

void SetCrashEvent(CWinEvent* event)
{
    s_pweCrashEvent.store(event);
}

void FatalProgramError(const char* message)
{
    ReportThreadFatal(message, false);
}

void FatalProgramState(const char* text)
{
    EnterFatalPath();
    char* buffer = s_vchExceptionBuffer;
    int length = WriteReportHeading(buffer, kExceptionBufferSize, text, false);
    // The all-threads report ends its text with a NUL inside the room it is given.
    length += WriteThreadsStateReport(buffer + length, kExceptionBufferSize - length);
    buffer[length] = 0;
    ReportException(buffer, length);
    CrashExit();
}

int Backtrace(char* buffer, int size)
{
    static const char kHeading[] = "Backtrace:\r\n";
    const int headingLength = static_cast<int>(sizeof(kHeading)) - 1;
    if (!buffer || size < headingLength)
        return 0;
    int savedErrno = errno;
    std::memcpy(buffer, kHeading, static_cast<size_t>(headingLength));
    int written = headingLength;

    void* frames[kBacktraceFrames];
    int count = backtrace(frames, kBacktraceFrames);
    int pipeEnds[2];
    if (count > 0 && pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        // The symbol texts go through a pipe: unlike backtrace_symbols this allocates nothing.
        backtrace_symbols_fd(frames, count, pipeEnds[1]);
        close(pipeEnds[1]);
        int lineStart = written;
        bool full = false;
        char chunk[256];
        while (!full)
        {
            ssize_t got = read(pipeEnds[0], chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got && !full; ++i)
            {
                if (chunk[i] == '\n')
                {
                    full = written + 2 > size;
                    if (!full)
                    {
                        buffer[written++] = '\r';
                        buffer[written++] = '\n';
                        lineStart = written;
                    }
                }
                else
                {
                    full = written + 1 > size;
                    if (!full)
                        buffer[written++] = chunk[i];
                }
            }
        }
        written = lineStart;  // only whole lines stay
        close(pipeEnds[0]);
    }
    else
    {
        for (int i = 0; i < count; ++i)
        {
            char line[40];
            CSafeText text(line, static_cast<int>(sizeof(line)));
            text.Put("[");
            text.PutPointer(frames[i]);
            text.Put("]\r\n");
            int length = text.Length();
            if (text.IsCut() || written + length > size)
                break;
            std::memcpy(buffer + written, line, static_cast<size_t>(length));
            written += length;
        }
    }
    errno = savedErrno;
    return written;
}

void CrashExit()
{
    if (ClaimFatalPath() == EFPC_OTHER_THREAD)
        SleepWholeMS(kOtherReportWaitMS);
    else if (CWinEvent* event = s_pweCrashEvent.load())
    {
        event->Signal();
        SleepWholeMS(kCrashEventGraceMS);
    }
    EndProcessNow();
}

void ReportException(char* text, int length)
{
    if (!text || length < 0)
        return;
    WriteAll(STDOUT_FILENO, text, length);
    WriteAll(STDOUT_FILENO, "\r\n", 2);
    LogReport(text);
    AppendToReportFile(text, length);
    WriteCrashFile(text, length, false);
}

}  // extern "C"

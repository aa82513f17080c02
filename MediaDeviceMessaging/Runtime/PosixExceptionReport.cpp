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
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cwchar>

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

std::atomic<const char*> s_szAppName{"Unknown Application"};
std::atomic<const char*> s_szAppVer{"Unknown Version"};
CReportPath s_rpExceptionFilePath;
CReportPath s_rpExceptionRootFolder;
std::atomic<CWinEvent*> s_pweCrashEvent{nullptr};
const int s_iProcessExitCode = 1;
char s_vchExceptionBuffer[kExceptionBufferSize];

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

// root/YYYY/MM Month/DD/Exception_hh_mm_ss.txt, replaced when it exists.
void WriteCrashFile(const char* text, int length)
{
    int rootChars = 0;
    const char* root = s_rpExceptionRootFolder.Get(rootChars);
    if (!root)
        return;
    mu::STimeComponents now;
    mu::GetCurrentLocalTimeComponents(now);
    const wchar_t* monthName = mu::GetMonthName(now.m_iMonth);
    char month[32];
    mu::ConvertString(monthName, static_cast<int>(std::wcslen(monthName)), month, static_cast<int>(sizeof(month)) - 1);
    month[sizeof(month) - 1] = 0;

    size_t rootBytes = std::strlen(root);
    const char* separator = rootBytes > 0 && root[rootBytes - 1] == '/' ? "" : "/";
    char path[4 * kMaxCrashFilePathChars + 64];
    int folderLength = mu::SNPrintF(path, static_cast<int>(sizeof(path)), "%s%s%04d/%02d %s/%02d", root, separator,
                                    now.m_iYear, now.m_iMonth, month, now.m_iDay);
    if (folderLength < 0 || folderLength >= static_cast<int>(sizeof(path)))
        return;
    // Everything after the root is ASCII: one byte per character.
    const int kFileNameChars = static_cast<int>(sizeof("/Exception_00_00_00.txt")) - 1;
    if (rootChars + (folderLength - static_cast<int>(rootBytes)) + kFileNameChars > kMaxCrashFilePathChars)
        return;
    if (!CreateFolderPath(path))
        return;
    int pathLength = mu::SNPrintF(path + folderLength, static_cast<int>(sizeof(path)) - folderLength,
                                  "/Exception_%02d_%02d_%02d.txt", now.m_iHour, now.m_iMinute, now.m_iSecond);
    if (pathLength < 0 || folderLength + pathLength >= static_cast<int>(sizeof(path)))
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    WriteAll(fd, text, length);
    close(fd);
}

// "%s %s %s\r\n" with the application name, version and local time, then the second line.
int WriteReportHeading(char* buffer, int size, const char* secondLine)
{
    mu::STimeComponents now;
    mu::GetCurrentLocalTimeComponents(now);
    char time[20];
    mu::GetTimeComponentsAsChars(now, time, static_cast<int>(sizeof(time)));
    int length = mu::SNPrintF(buffer, size, "%s %s %s\r\n%s\r\n", s_szAppName.load(), s_szAppVer.load(), time,
                              secondLine ? secondLine : "");
    if (length < 0)
        return 0;
    return length < size ? length : size - 1;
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
    FatalProgramError(name);
}

void InstallCrashHandlers()
{
    GetAllocExVarsStorage();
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
    pthread_once(&s_onceInstallHandlers, InstallCrashHandlers);
}

void SetRootExceptionFilesFolder(const wchar_t* folder)
{
    s_rpExceptionRootFolder.Set(folder, kMaxRootFolderChars);
}

void SetCrashEvent(CWinEvent* event)
{
    s_pweCrashEvent.store(event);
}

void FatalProgramError(const char* message)
{
    EnterFatalPath();
    char* buffer = s_vchExceptionBuffer;
    const int size = kExceptionBufferSize - 1;  // room for the terminating NUL
    int stackMarker = 0;
    int length = WriteReportHeading(buffer, size, message);
    length += mu::SNPrintF(buffer + length, size - length, "Stack=%p\r\n", static_cast<void*>(&stackMarker));
    if (length > size - 1)
        length = size - 1;
    SPosixThreadExceptionVars* storage = GetAllocExVarsStorage();
    if (storage && storage->m_pfseCurrent)
        length += WriteStateReport(storage->m_pfseCurrent, buffer + length, size - length);
    length += Backtrace(buffer + length, size - length);
    buffer[length] = 0;
    ReportException(buffer, length);
    CrashExit();
}

void FatalProgramState(const char* text)
{
    EnterFatalPath();
    char* buffer = s_vchExceptionBuffer;
    int length = WriteReportHeading(buffer, kExceptionBufferSize, text);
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
            int length = mu::SNPrintF(line, static_cast<int>(sizeof(line)), "[%p]\r\n", frames[i]);
            if (length <= 0 || length >= static_cast<int>(sizeof(line)) || written + length > size)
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

    ITextLogger* logger = g_ptlTextLogger;
    if (logger && IBaseLogger::SEV_ERROR >= logger->GetLowestLoggerServerity())
        logger->LogMessage(IBaseLogger::SEV_ERROR, text);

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

    WriteCrashFile(text, length);
}

}  // extern "C"

#pragma once

// Crash reports and the two fatal paths. When the process cannot go on it composes one
// report (application name and version, local time, reason, and either the failing thread's
// trail with a backtrace or every thread's trail), prints it to standard output, logs it,
// appends it to the cumulative report file, writes it to a per-crash file in a dated folder,
// signals the crash event, waits one second and ends with exit code 1.
//
// The report is composed inside the crash signal handler. Only one thread writes a report:
// a fatal path re-entered by the reporting thread (a fault or signal during the report) ends
// the process at once; another thread reaching a fatal path meanwhile waits for the report's
// own exit (at most 10 seconds, then it ends the process itself).

class CWinEvent;

extern "C" {

// Stores the application name and version (when not null; kept by pointer, so they must
// live as long as the process) and the path of the cumulative report file (when not null;
// at most 255 characters, a longer path sets no file). Once per process it prepares the
// trail storage of the calling thread and installs the crash handler for SIGABRT, SIGFPE,
// SIGILL, SIGSEGV and SIGBUS. argc and argv are not used.
void SetPosixExceptionHandler(const char* appName, const char* appVersion, const wchar_t* reportFile, int argc,
                              char** argv);
// The root of the dated per-crash folders (at most 254 characters, a longer or empty one
// sets none). May be called again at any time.
void SetRootExceptionFilesFolder(const wchar_t* folder);
// The event signalled before the process ends; null for none.
void SetCrashEvent(CWinEvent* event);

// Report of the calling thread (its trail and a backtrace), then the exit sequence.
[[noreturn]] void FatalProgramError(const char* message);
// Report of every thread's trail, then the exit sequence.
[[noreturn]] void FatalProgramState(const char* text);
// "Backtrace:\r\n" and one "%s\r\n" line per frame (at most 16) of the calling thread, while
// whole lines fit. Returns the bytes written (0 when the heading does not fit). No NUL.
int Backtrace(char* buffer, int size);
// Signals the crash event (then waits 1 second, when there is one) and ends the process
// with _exit and exit code 1.
[[noreturn]] void CrashExit();

// Writes a report to standard output, the text logger, the cumulative report file and the
// per-crash file of the current local time, each target when it is set. text holds length
// bytes followed by a NUL.
void ReportException(char* text, int length);
}

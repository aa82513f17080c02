#pragma once

// Questions about the host and the process, and the few operating-system services with no
// better home. No state beyond the restart settings; any thread may call any function.

#include <string>
#include <vector>

namespace mu
{

// Sockets need no start-up here.
void StartSockets();

// 4: Linux.
int GetOSType();
// "<system name> <release>" from uname, or "unknown".
void GetOSName(char* out, int size);
bool Is64BitProcess();

// The calling thread's pthread_self value.
long GetCurrentThreadID();
int GetCurrentProcessNumber();
int GetNumProcessors();
// Physical pages times page size, in bytes.
unsigned long long GetPhysicalMemorySize();

// The system text of an errno value as a new wide string that the caller releases with free;
// null when there is none.
wchar_t* GetWindowsErrorString(unsigned long error);

// ---- Memory kept by the allocator ----
// Blocks up to 1 MB (connection buffers among them) come from a few allocator arenas shared
// by the threads, and freeing them makes no system call; ReleaseFreeMemory hands what the
// arenas hold free back to the system, so that what a wave of connections held does not stay
// with the process. Called once, before the threads start.
void LimitMemoryRetention();
// Hands the free memory the allocator still holds back to the system; true when some went.
bool ReleaseFreeMemory();

// ---- Restart of the host ----
// The restart command is a program path and its arguments separated by blanks; it runs
// without a shell. The default is "/sbin/shutdown -r now".
void SetRestartSystemCommand(const char* command);
std::string GetRestartSystemCommand();
// Runs the program at the path arguments[0] with the arguments, without a shell, and returns
// its exit status: 127 when the program cannot be started, -1 when no process could be made
// or it did not exit normally.
int RunProgram(const std::vector<std::string>& arguments);
// The step that runs the restart command: RunProgram unless replaced. Replaced only by
// tests, before use.
typedef int (*PFN_RunRestartCommand)(const std::vector<std::string>& arguments);
extern PFN_RunRestartCommand g_pfnRunRestartCommand;
// Announces the restart on standard output and runs the restart command; true when it exited
// with status 0. The process goes on until the host stops it.
bool RestartSystem();

// Nothing to do here: 0.
int ThreadContextSwitch();
unsigned int ClearInterrupts();
void RestoreInterrupts(unsigned int state);

// ---- Shared libraries ----
// dlopen of the UTF-8 path with RTLD_NOW; null when it cannot be loaded.
void* LoadDynamicLibraryFile(const wchar_t* path);
// dlclose's result; 0 for null.
int FreeSharedLibrary(void* handle);
// Null when the name is not found.
void* GetLibraryFunctionAddress(void* handle, const char* name);

} // namespace mu

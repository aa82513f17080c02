/*
 * Wraps Linux and glibc calls that describe the host and the process, tune the allocator, load
 * shared libraries and run programs without a shell. A restart copies the command text under a
 * mutex, splits it into words and hands them to the function in g_pfnRunRestartCommand, which
 * starts out as RunProgram. The mutex covers the text alone, so the function pointer has to be set
 * before threads use it.
 */
#include "Runtime/MiscLinuxSystemUsage.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <sstream>

#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextConversions.h"

namespace
{

std::mutex s_mtxRestartCommand;
std::string s_sRestartCommand = "/sbin/shutdown -r now";

} // namespace

namespace mu
{

PFN_RunRestartCommand g_pfnRunRestartCommand = RunProgram;

void StartSockets()
{
}

int GetOSType()
{
    return 4;
}

void GetOSName(char* out, int size)
{
    utsname names;
    if (uname(&names) != 0)
    {
        SNPrintF(out, size, "unknown");
        return;
    }
    SNPrintF(out, size, "%s %s", names.sysname, names.release);
}

bool Is64BitProcess()
{
    return sizeof(void*) == 8;
}

long GetCurrentThreadID()
{
    return static_cast<long>(pthread_self());
}

int GetCurrentProcessNumber()
{
    return static_cast<int>(getpid());
}

int GetNumProcessors()
{
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

unsigned long long GetPhysicalMemorySize()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure, which the unsigned casts below would turn into a huge size.
    // As an example, 2097152 pages of 4096 bytes give 8 GiB.
    if (pages < 0 || pageSize < 0)
        return 0;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
}

void LimitMemoryRetention()
{
    // Connection buffers (128 and 256 KB) stay in the arenas: mapping and unmapping one per
    // connection costs a flush of every core's address cache, which stalls every thread of
    // the process while many connections end at once. Fixed thresholds, so that glibc does
    // not move them; the top of an arena is kept too, and what the arenas hold free goes
    // back to the system through ReleaseFreeMemory once a wave of connections has gone.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // With more threads than arenas, threads share one, which limits how much free memory is
    // spread over arenas.
    mallopt(M_ARENA_MAX, 4);
}

bool ReleaseFreeMemory()
{
    return malloc_trim(0) != 0;
}

wchar_t* GetWindowsErrorString(unsigned long error)
{
    const char* text = strerror(static_cast<int>(error));
    if (text == nullptr)
        return nullptr;
    const int length = static_cast<int>(strlen(text));
    // UTF-8 text never has more characters than bytes, so length + 1 elements suffice, and calloc
    // has already zeroed the terminator.
    wchar_t* wide = static_cast<wchar_t*>(calloc(static_cast<size_t>(length) + 1, sizeof(wchar_t)));
    if (wide == nullptr)
        return nullptr;
    ConvertString(text, length, wide, length + 1);
    return wide;
}

void SetRestartSystemCommand(const char* command)
{
    std::lock_guard<std::mutex> lock(s_mtxRestartCommand);
    // Null becomes the empty command, with which RestartSystem returns false without running
    // anything.
    s_sRestartCommand = command != nullptr ? command : "";
}

std::string GetRestartSystemCommand()
{
    std::lock_guard<std::mutex> lock(s_mtxRestartCommand);
    return s_sRestartCommand;
}

int RunProgram(const std::vector<std::string>& arguments)
{
    CFunctionSwitch fs("MU::RP");
    if (arguments.empty() || arguments[0].empty())
        return -1;
    // Everything the child needs is prepared before the fork.
    std::vector<char*> argv;
    // Another thread may hold the allocator's lock during the fork, and an allocation in the child
    // could then wait forever. The pointers refer to the caller's strings, which outlive the call.
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
    {
        // execv returns only on failure; _exit then ends the child without running the exit
        // handlers it inherited from the parent.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    // A program killed by a signal has no exit status, so it also gives -1.
    if (waited != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool RestartSystem()
{
    CFunctionSwitch fs("MU::RS");
    printf("Calling shutdown (restart) command.\r\n");
    fflush(stdout);

    std::vector<std::string> arguments;
    // Quotes mean nothing here, so an argument cannot contain a blank; the default command gives
    // three words.
    std::istringstream words(GetRestartSystemCommand());
    std::string word;
    while (words >> word)
        arguments.push_back(word);
    if (arguments.empty())
        return false;
    return g_pfnRunRestartCommand(arguments) == 0;
}

int ThreadContextSwitch()
{
    return 0;
}

unsigned int ClearInterrupts()
{
    return 0;
}

void RestoreInterrupts(unsigned int)
{
}

void* LoadDynamicLibraryFile(const wchar_t* path)
{
    if (path == nullptr)
        return nullptr;
    std::string utf8;
    ConvertString(path, static_cast<int>(wcslen(path)), utf8);
    // RTLD_NOW resolves the library's functions while loading, so a missing one fails here and not
    // at its first call.
    return dlopen(utf8.c_str(), RTLD_NOW);
}

int FreeSharedLibrary(void* handle)
{
    if (handle == nullptr)
        return 0;
    return dlclose(handle);
}

void* GetLibraryFunctionAddress(void* handle, const char* name)
{
    if (handle == nullptr || name == nullptr)
        return nullptr;
    return dlsym(handle, name);
}

} // namespace mu

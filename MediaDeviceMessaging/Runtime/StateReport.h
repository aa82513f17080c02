#pragma once

// Function-state trail: every thread keeps a chain of the functions it is in, innermost
// last, each with a short tag and named parameters whose current values a report prints.
// Entries and parameter records live in the stack frames of their functions; nothing here
// allocates on the push/pop path.

#include <pthread.h>

#include <cstdint>
#include <map>
#include <type_traits>

// How a parameter's value is printed.
enum EFuncStateParamType : std::int32_t
{
    EFSPT_UNDEFINED = 0,
    EFSPT_PTR = 1,
    EFSPT_DECINT = 2,
    EFSPT_HEXUINT = 3,
    EFSPT_BINUINT = 4,
    EFSPT_STRING = 5,
    EFSPT_BOOLEAN = 6,
    EFSPT_WIDE_STRING = 7,
    EFSPT_DECINT64 = 8,
    EFSPT_BYTE = 9,
    EFSPT_DECINT16 = 10,
    EFSPT_HEXUINT16 = 11,
};

// One named parameter of a trail entry; the value is read at report time.
struct SFuncStateParam
{
    const char* m_pszName;
    void* m_pAddress;
    EFuncStateParamType m_efsptType;
    SFuncStateParam* m_pfspNext;
};

// One function on the trail.
struct SFuncStateEntry
{
    const char* m_pszName;
    SFuncStateParam* m_pfspFirstParam;
    SFuncStateParam* m_pfspLastParam;
    SFuncStateEntry* m_pfePrev;  // the caller's entry (towards the thread's root)
    SFuncStateEntry* m_pfeNext;  // the callee's entry, null for the innermost
};

// Per-thread trail storage (on the heap, one per thread that records state).
struct SPosixThreadExceptionVars
{
    SFuncStateEntry* m_pfseCurrent;  // innermost entry, null when the trail is empty
    void* m_pJumpBuff;               // reserved; the memory test needs no return point
};

extern "C" {
SFuncStateEntry* SetNewFuncStateEntry(SFuncStateEntry* entry, const char* tag, SFuncStateEntry* current);
void LeaveFunc(SFuncStateEntry* entry);
void SetNewFuncParam(SFuncStateParam* param, const char* name, void* address, int type);
SFuncStateEntry* AddFuncStateParam(SFuncStateEntry* entry, SFuncStateParam* param);

// The calling thread's storage, created and registered on first use; null on failure.
SPosixThreadExceptionVars* GetAllocExVarsStorage();
// The calling thread's storage when it has one, else null; makes none (for signal handlers).
SPosixThreadExceptionVars* GetExVarsStorage();
// Releases the calling thread's storage and its registration; the last act of a thread.
void FreeThreadExVarsStorage();

// Whether count bytes at address can be read. Never faults, never raises a signal, safe
// from any thread and under the address sanitizer.
bool IsReadableMemory(const void* address, int count);
}

// Copies count bytes from source to destination when all of them are readable; false
// (destination contents unspecified) otherwise. Reads through the kernel, so it neither
// faults nor trips the sanitizers on memory another thread is changing or has released.
bool CopyReadableMemory(void* destination, const void* source, int count);
// The same through a pipe; used when the direct process read is refused by the host.
bool CopyReadableMemoryThroughPipe(void* destination, const void* source, int count);

// Writes the chain from entry outwards (innermost first, one line per function) and
// returns the bytes written. No terminating NUL is written.
int WriteStateReport(SFuncStateEntry* entry, char* buffer, int size);

// The all-threads report; 0 when no thread has recorded state yet. The text is always
// NUL-terminated within the buffer.
int WriteThreadsStateReport(char* buffer, int size);

// The application's name and version printed in the all-threads report header. The texts
// are kept by pointer and must outlive the process's reports; null leaves a value as it is.
void SetStateReportApplicationInfo(const char* name, const char* version);

// The registry of every thread's trail storage, ordered by thread identifier. Guarded by a
// process-lifetime mutex, so creating and destroying the map cannot race with a report.
class CThreadStatesMap
{
public:
    static_assert(std::is_integral<pthread_t>::value, "thread identifiers are ordered as integers");

    // The all-threads report of this map: the header, then one block per thread whose
    // trail is not empty.
    int PrintAllStateReports(char* buffer, int size);

private:
    friend SPosixThreadExceptionVars* GetAllocExVarsStorage();
    friend void FreeThreadExVarsStorage();
    friend int WriteThreadsStateReport(char* buffer, int size);

    void AddThread(pthread_t thread, SPosixThreadExceptionVars* storage);
    void RemoveThread(pthread_t thread, SPosixThreadExceptionVars* storage);
    int PrintLocked(char* buffer, int size);

    std::map<pthread_t, SPosixThreadExceptionVars*> m_mapThreads;
};

// Pushes one trail entry for the life of a scope.
class CFunctionSwitch
{
public:
    explicit CFunctionSwitch(const char* tag);
    ~CFunctionSwitch() { Leave(); }

    CFunctionSwitch(const CFunctionSwitch&) = delete;
    CFunctionSwitch& operator=(const CFunctionSwitch&) = delete;

    // Pops the entry; a second call does nothing.
    void Leave();
    void AddParam(SFuncStateParam* param) { AddFuncStateParam(&m_fseFunctionEntry, param); }

private:
    SFuncStateEntry m_fseFunctionEntry;
    SPosixThreadExceptionVars* m_pptevExVars;
};

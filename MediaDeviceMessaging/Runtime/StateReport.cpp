/*
 * Keeps a linked trail of the functions each thread is in, with their recorded parameters, and
 * prints the trails as text. CFunctionSwitch puts its own entry at the head of the thread's trail;
 * the thread's storage is found through a thread-specific key, and is allocated and registered in
 * a process-wide map on first use. A report walks from the newest entry back while the owning
 * thread may be changing the trail, so records and texts are copied through the kernel, which
 * reports unreadable memory as an error where a plain read would crash. One mutex guards the map;
 * trail links are published with atomic release stores instead.
 */
#include "Runtime/StateReport.h"

#include "Runtime/CharacterEncodings.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{
pthread_once_t s_onceFuncStateKey = PTHREAD_ONCE_INIT;
// Written inside pthread_once and read only after it, so it needs no lock.
bool s_bFuncStateKeyCreated = false;
pthread_key_t g_pkFuncStateEntryThreadKey;

// Guards s_ptsmThreadStates and the map's contents; lives as long as the process.
pthread_mutex_t s_mtxThreadStates = PTHREAD_MUTEX_INITIALIZER;
// Made when a thread registers and deleted when the last one leaves; null therefore means that
// there is nothing to list.
CThreadStatesMap* s_ptsmThreadStates = nullptr;

// Only the pointers are kept, so the texts must stay alive as long as reports may be made.
std::atomic<const char*> s_pszAppName{""};
std::atomic<const char*> s_pszAppVersion{""};

// 0: not known yet, 1: process read works, 2: use the pipe.
std::atomic<int> s_iCopyMethod{0};

// Readability is decided per page; no chunk read here crosses a 4 KiB boundary.
const uintptr_t kPageGranule = 4096;
// Ends a walk through links that loop in garbage memory.
const int kMaxEntriesVisited = 65536;
const int kMaxParamsVisited = 4096;

// pthread_once passes nothing back, so the outcome goes into the flag. The key has no destructor:
// a thread's storage must also leave the map, which FreeThreadExVarsStorage does.
void CreateFuncStateKey()
{
    s_bFuncStateKeyCreated = pthread_key_create(&g_pkFuncStateEntryThreadKey, nullptr) == 0;
}

bool FuncStateKeyExists()
{
    pthread_once(&s_onceFuncStateKey, CreateFuncStateKey);
    return s_bFuncStateKeyCreated;
}

// 1 copied, 0 unreadable, -1 the host refuses the call.
int CopyByProcessRead(void* destination, const void* source, size_t count)
{
    // The process reads its own memory through the kernel, which checks the source address: a bad
    // one gives an error or a short count, not a signal.
    iovec local{destination, count};
    iovec remote{const_cast<void*>(source), count};
    long result = syscall(SYS_process_vm_readv, static_cast<long>(getpid()), &local, 1UL, &remote, 1UL, 0UL);
    if (result == static_cast<long>(count))
        return 1;
    // These errors are taken as a refusal of the call itself, whatever the address. Others, such
    // as EFAULT, and a short count concern this address only.
    if (result < 0 && (errno == ENOSYS || errno == EPERM || errno == EACCES))
        return -1;
    return 0;
}

// Appends text to the report, cut to the room left.
class CReportOutput
{
public:
    // A size of 0 or less is allowed: Put then writes nothing.
    CReportOutput(char* buffer, int size) : m_pchOut(buffer), m_iRemaining(size), m_iWritten(0) {}

    int Remaining() const { return m_iRemaining; }
    int Written() const { return m_iWritten; }
    // Lets a caller copy straight into the report; such bytes count only after Advance, and
    // otherwise the next write covers them.
    char* Position() const { return m_pchOut + m_iWritten; }

    void Put(const char* text, int length)
    {
        if (length > m_iRemaining)
            length = m_iRemaining;
        if (length <= 0)
            return;
        std::memcpy(m_pchOut + m_iWritten, text, static_cast<size_t>(length));
        Advance(length);
    }
    void Put(const char* text) { Put(text, static_cast<int>(std::strlen(text))); }
    // Checks nothing: the caller keeps length within Remaining.
    void Advance(int length)
    {
        m_iWritten += length;
        m_iRemaining -= length;
    }

    // At most 16 digits, the room in text. They are taken from the highest down: 0x2F with 4
    // digits is shifted by 12, 8, 4 and 0 bits and gives 0x002F.
    void PutHex(std::uint64_t value, int digits)
    {
        char text[2 + 16];
        text[0] = '0';
        text[1] = 'x';
        for (int i = 0; i < digits; ++i)
            text[2 + i] = "0123456789ABCDEF"[(value >> (4 * (digits - 1 - i))) & 0xF];
        Put(text, 2 + digits);
    }
    void PutDecimal(std::int64_t value)
    {
        char text[24];
        int pos = sizeof(text);
        // Negated as an unsigned number, because the smallest 64-bit value has no positive
        // counterpart: it becomes 9223372036854775808, whose 19 digits and sign fit into the 24
        // characters.
        std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        do
        {
            text[--pos] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            text[--pos] = '-';
        Put(text + pos, static_cast<int>(sizeof(text)) - pos);
    }

private:
    char* m_pchOut;
    int m_iRemaining;
    int m_iWritten;
};

// Reads a NUL-terminated text of at most maxChars characters into out (room for maxChars).
// Returns its length, -1 when it cannot be read, -2 when it is longer than maxChars.
int ReadText(const char* text, char* out, int maxChars)
{
    // Callers subtract a reserve from the room left, which may go below zero; that counts as too
    // long.
    if (maxChars < 0)
        return -2;
    int got = 0;
    char chunk[256];
    for (;;)
    {
        uintptr_t address = reinterpret_cast<uintptr_t>(text) + static_cast<uintptr_t>(got);
        // The bytes left on this page: an address ending in 0xFF0 gives 16. A text that ends just
        // before an unreadable page is thus read without touching that page.
        int count = static_cast<int>(kPageGranule - (address & (kPageGranule - 1)));
        if (count > static_cast<int>(sizeof(chunk)))
            count = sizeof(chunk);
        // One byte beyond maxChars is examined, so that a text of exactly maxChars is recognised
        // by its NUL. With maxChars 5, "abcde" reads 6 bytes and returns 5, while "abcdef" finds
        // no NUL and returns -2; keep holds the sixth byte out of the output.
        if (count > maxChars + 1 - got)
            count = maxChars + 1 - got;
        if (!CopyReadableMemory(chunk, text + got, count))
            return -1;
        const void* end = std::memchr(chunk, 0, static_cast<size_t>(count));
        int length = end ? static_cast<int>(static_cast<const char*>(end) - chunk) : count;
        int keep = length < maxChars - got ? length : maxChars - got;
        std::memcpy(out + got, chunk, static_cast<size_t>(keep));
        if (end)
            return got + length;
        got += count;
        if (got > maxChars)
            return -2;
    }
}

// Bytes a parameter's value occupies at its address.
int ValueSize(int type)
{
    // No result may exceed 8: WriteParams reads the value into 8 bytes and WriteValue copies it
    // into a 64-bit word.
    switch (type)
    {
    case EFSPT_PTR:
    case EFSPT_STRING:
    case EFSPT_WIDE_STRING:
    case EFSPT_DECINT64:
        return 8;
    case EFSPT_BOOLEAN:
    case EFSPT_BYTE:
        return 1;
    case EFSPT_DECINT16:
    case EFSPT_HEXUINT16:
        return 2;
    default:
        return 4;
    }
}

// A null or unreadable pointer is printed as a word without quotes. A text that outgrows the room,
// or becomes unreadable on the way, is printed as far as it was read and still gets its closing
// quote.
void WriteCharsValue(CReportOutput& out, const char* text)
{
    if (!text)
    {
        out.Put("NULL");
        return;
    }
    char first;
    if (!CopyReadableMemory(&first, text, 1))
    {
        out.Put("INVALID");
        return;
    }
    out.Put("\"", 1);
    int got = 0;
    // 14 bytes stay free for the closing quote and what follows; with no more than that left, the
    // quotes stay empty.
    while (out.Remaining() > 14)
    {
        uintptr_t address = reinterpret_cast<uintptr_t>(text) + static_cast<uintptr_t>(got);
        int count = static_cast<int>(kPageGranule - (address & (kPageGranule - 1)));
        if (count > out.Remaining() - 14)
            count = out.Remaining() - 14;
        if (count > 256)
            count = 256;
        // Copied directly to the end of the report. Only the bytes before the NUL are counted, so
        // the next write covers the rest, as it does after a failed copy.
        char* position = out.Position();
        if (!CopyReadableMemory(position, text + got, count))
            break;
        const void* end = std::memchr(position, 0, static_cast<size_t>(count));
        int length = end ? static_cast<int>(static_cast<const char*>(end) - position) : count;
        out.Advance(length);
        got += length;
        if (end)
            break;
    }
    out.Put("\"", 1);
}

void WriteWideCharsValue(CReportOutput& out, const wchar_t* text);

void WriteValue(CReportOutput& out, int type, const unsigned char* value)
{
    // Zeroed first, because a narrow value fills only the first bytes, on a little-endian machine
    // the low ones. The signed cases narrow raw before widening it again: the bytes FE FF of an
    // EFSPT_DECINT16 give 0xFFFE, printed as -2.
    std::uint64_t raw = 0;
    std::memcpy(&raw, value, static_cast<size_t>(ValueSize(type)));
    switch (type)
    {
    case EFSPT_PTR:
        if (raw == 0)
            out.Put("NULL");
        else
        {
            // One byte is probed to tell whether the pointer can be followed; the address is
            // printed in either case, after "(BAD)" when it cannot.
            unsigned char probe;
            if (!CopyReadableMemory(&probe, reinterpret_cast<const void*>(raw), 1))
                out.Put("(BAD)");
            out.PutHex(raw, 16);
        }
        break;
    case EFSPT_DECINT:
        out.PutDecimal(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
        break;
    case EFSPT_BINUINT:
        // The text takes 34 characters. With 40 or fewer left it is omitted, and the name stands
        // with its equals sign alone.
        if (out.Remaining() > 40)
        {
            char text[2 + 32];
            text[0] = '0';
            text[1] = 'b';
            for (int i = 0; i < 32; ++i)
                text[2 + i] = ((raw >> (31 - i)) & 1) ? '1' : '0';
            out.Put(text, sizeof(text));
        }
        break;
    case EFSPT_STRING:
        // The recorded address is that of the pointer variable, so raw is the address of the text
        // itself.
        WriteCharsValue(out, reinterpret_cast<const char*>(raw));
        break;
    case EFSPT_BOOLEAN:
        out.Put(raw ? "True" : "False");
        break;
    case EFSPT_WIDE_STRING:
        WriteWideCharsValue(out, reinterpret_cast<const wchar_t*>(raw));
        break;
    case EFSPT_DECINT64:
        out.PutDecimal(static_cast<std::int64_t>(raw));
        break;
    case EFSPT_BYTE:
        out.PutHex(raw, 2);
        break;
    case EFSPT_DECINT16:
        out.PutDecimal(static_cast<std::int16_t>(static_cast<std::uint16_t>(raw)));
        break;
    case EFSPT_HEXUINT16:
        out.PutHex(raw, 4);
        break;
    default:  // EFSPT_UNDEFINED, EFSPT_HEXUINT and unknown types
        out.PutHex(raw & 0xFFFFFFFFu, 8);
        break;
    }
}

// Writes the parameters of one entry, in list order, while they fit.
void WriteParams(CReportOutput& out, SFuncStateParam* first)
{
    SFuncStateParam* next = first;
    for (int visited = 0; next && visited < kMaxParamsVisited; ++visited)
    {
        // Works on a copy, since the owning function may return while the report runs.
        SFuncStateParam param;
        if (!CopyReadableMemory(&param, next, sizeof(param)))
            return;
        // Taken before the checks below, so that a skipped parameter still leads to the next one.
        next = param.m_pfspNext;

        // The name goes after the blank; its length is known only once it has been read.
        char* namePosition = out.Position() + 1;
        // Blank, name and equals sign together leave at least 14 bytes for the value. A name that
        // does not fit gives -2, as does a report with 16 bytes or fewer left.
        int length = out.Remaining() > 16 ? ReadText(param.m_pszName, namePosition, out.Remaining() - 16) : -2;
        if (length == -1)
            continue;
        unsigned char value[8];
        // The value is fetched before anything is counted, so a parameter with an unreadable name
        // or value leaves no trace and the next one is tried. Lack of room for the name ends the
        // list instead.
        if (!param.m_pAddress || !CopyReadableMemory(value, param.m_pAddress, ValueSize(param.m_efsptType)))
        {
            if (length == -2)
                return;
            continue;
        }
        if (length == -2)
            return;
        // Fills the gap left before the name, which is already in place and only needs to be
        // counted by Advance.
        out.Put(" ", 1);
        out.Advance(length);
        out.Put("=", 1);
        WriteValue(out, param.m_efsptType, value);
    }
}
}  // namespace

// Writes the source into a pipe and reads it back into the destination: the write fails on
// unreadable memory where a direct copy would raise a signal. On failure the destination may
// already hold the earlier chunks. It needs two free file descriptors for the duration of the
// call.
bool CopyReadableMemoryThroughPipe(void* destination, const void* source, int count)
{
    if (count <= 0)
        return count == 0;
    if (!source || !destination)
        return false;
    // Restored on each way out from here, so that making a report does not change the error the
    // surrounding code may be about to read.
    int saved = errno;
    int pipeEnds[2];
    // Non-blocking, so that a pipe that cannot take or give the data yields an error instead of
    // hanging the report.
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        errno = saved;
        return false;
    }
    bool copied = true;
    for (int done = 0; done < count && copied;)
    {
        // Each chunk is read out before the next is written, so the pipe holds at most 4096 bytes
        // at a time: 10000 bytes go as 4096, 4096 and 1808.
        int chunk = count - done < static_cast<int>(kPageGranule) ? count - done : static_cast<int>(kPageGranule);
        // Raw system calls: the kernel checks the source, the sanitizers do not look at it.
        long sent = syscall(SYS_write, pipeEnds[1], static_cast<const char*>(source) + done, static_cast<size_t>(chunk));
        long received = sent == chunk
                            ? syscall(SYS_read, pipeEnds[0], static_cast<char*>(destination) + done, static_cast<size_t>(chunk))
                            : -1;
        copied = received == chunk;
        done += chunk;
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    errno = saved;
    return copied;
}

bool CopyReadableMemory(void* destination, const void* source, int count)
{
    if (count <= 0)
        return count == 0;
    if (!source || !destination)
        return false;
    // Once the host has refused the process read, later calls go straight to the pipe; the call
    // that met the refusal falls through to it as well. Relaxed order is enough, because the
    // number guards no other data.
    if (s_iCopyMethod.load(std::memory_order_relaxed) != 2)
    {
        int saved = errno;
        int result = CopyByProcessRead(destination, source, static_cast<size_t>(count));
        errno = saved;
        if (result >= 0)
        {
            s_iCopyMethod.store(1, std::memory_order_relaxed);
            return result == 1;
        }
        s_iCopyMethod.store(2, std::memory_order_relaxed);
    }
    return CopyReadableMemoryThroughPipe(destination, source, count);
}

extern "C" {

// Fills the entry completely before the one before it links to it, so a reader that follows the
// link finds finished fields. A null current starts a trail. The thread's own current pointer is
// left to the caller, as the CFunctionSwitch constructor shows.
SFuncStateEntry* SetNewFuncStateEntry(SFuncStateEntry* entry, const char* tag, SFuncStateEntry* current)
{
    entry->m_pszName = tag;
    entry->m_pfspFirstParam = nullptr;
    entry->m_pfspLastParam = nullptr;
    entry->m_pfePrev = current;
    entry->m_pfeNext = nullptr;
    if (current)
        __atomic_store_n(&current->m_pfeNext, entry, __ATOMIC_RELEASE);
    return entry;
}

// Clears only the forward link of the entry before; Leave has moved the thread's current pointer
// back by then.
void LeaveFunc(SFuncStateEntry* entry)
{
    if (entry->m_pfePrev)
        __atomic_store_n(&entry->m_pfePrev->m_pfeNext, static_cast<SFuncStateEntry*>(nullptr), __ATOMIC_RELEASE);
}

// Keeps the address and not the value, so a report shows what the variable holds when the report
// is made. The name, the variable and the record must outlive their place in the trail.
void SetNewFuncParam(SFuncStateParam* param, const char* name, void* address, int type)
{
    param->m_pszName = name;
    param->m_pAddress = address;
    param->m_efsptType = static_cast<EFuncStateParamType>(type);
    param->m_pfspNext = nullptr;
}

// Appends at the tail, so that reports list parameters in the order they were added. The record
// must already be filled by SetNewFuncParam.
SFuncStateEntry* AddFuncStateParam(SFuncStateEntry* entry, SFuncStateParam* param)
{
    // Reports of other threads may follow these links at any moment: link fully built records only.
    if (entry->m_pfspLastParam)
        __atomic_store_n(&entry->m_pfspLastParam->m_pfspNext, param, __ATOMIC_RELEASE);
    else
        __atomic_store_n(&entry->m_pfspFirstParam, param, __ATOMIC_RELEASE);
    // A plain store is enough: reports start at m_pfspFirstParam and do not follow this pointer.
    entry->m_pfspLastParam = param;
    return entry;
}

// Only looks: null when the thread has no storage yet, where GetAllocExVarsStorage would create
// it.
SPosixThreadExceptionVars* GetExVarsStorage()
{
    if (!FuncStateKeyExists())
        return nullptr;
    return static_cast<SPosixThreadExceptionVars*>(pthread_getspecific(g_pkFuncStateEntryThreadKey));
}

// Returns null when the key or the memory cannot be had; CFunctionSwitch then keeps no trail and
// the traced function runs on as usual.
SPosixThreadExceptionVars* GetAllocExVarsStorage()
{
    if (!FuncStateKeyExists())
        return nullptr;
    auto* storage = static_cast<SPosixThreadExceptionVars*>(pthread_getspecific(g_pkFuncStateEntryThreadKey));
    if (storage)
        return storage;
    storage = new (std::nothrow) SPosixThreadExceptionVars{nullptr, nullptr};
    if (!storage)
        return nullptr;
    // Stored under the key before it is registered, so that the map does not receive storage the
    // thread could not find again.
    if (pthread_setspecific(g_pkFuncStateEntryThreadKey, storage) != 0)
    {
        delete storage;
        return nullptr;
    }
    // A failure from here on costs only the listing: the thread keeps its trail, but the report
    // over the threads does not show it.
    if (pthread_mutex_lock(&s_mtxThreadStates) != 0)
        return storage;
    if (!s_ptsmThreadStates)
        s_ptsmThreadStates = new (std::nothrow) CThreadStatesMap;
    if (s_ptsmThreadStates)
        s_ptsmThreadStates->AddThread(pthread_self(), storage);
    pthread_mutex_unlock(&s_mtxThreadStates);
    return storage;
}

void FreeThreadExVarsStorage()
{
    if (!FuncStateKeyExists())
        return;
    auto* storage = static_cast<SPosixThreadExceptionVars*>(pthread_getspecific(g_pkFuncStateEntryThreadKey));
    if (!storage)
        return;
    // Unregister first: a report running now must not reach released storage.
    if (pthread_mutex_lock(&s_mtxThreadStates) == 0)
    {
        if (s_ptsmThreadStates)
        {
            s_ptsmThreadStates->RemoveThread(pthread_self(), storage);
            // The last thread to leave frees the map; the next registration makes a new one.
            if (s_ptsmThreadStates->m_mapThreads.empty())
            {
                delete s_ptsmThreadStates;
                s_ptsmThreadStates = nullptr;
            }
        }
        pthread_mutex_unlock(&s_mtxThreadStates);
    }
    // Cleared before the delete, so that a later call on this thread allocates new storage instead
    // of finding the released one.
    pthread_setspecific(g_pkFuncStateEntryThreadKey, nullptr);
    delete storage;
}

// Tests by copying into a scratch buffer, 512 bytes at a time: 1000 bytes go as 512 and 488. The
// answer holds for that moment only, and a count of 0 or less is readable at any address.
bool IsReadableMemory(const void* address, int count)
{
    if (count <= 0)
        return true;
    unsigned char scratch[512];
    for (int done = 0; done < count;)
    {
        int chunk = count - done < static_cast<int>(sizeof(scratch)) ? count - done : static_cast<int>(sizeof(scratch));
        if (!CopyReadableMemory(scratch, static_cast<const unsigned char*>(address) + done, chunk))
            return false;
        done += chunk;
    }
    return true;
}

}  // extern "C"

// Prints one line per named entry, from the given one back to the oldest, with the parameters
// after the name. No terminating NUL is written: the caller keeps a byte for it and sets it, as
// PrintLocked does.
int WriteStateReport(SFuncStateEntry* entry, char* buffer, int size)
{
    if (!buffer)
        return 0;
    CReportOutput out(buffer, size);
    SFuncStateEntry* next = entry;
    for (int visited = 0; visited < kMaxEntriesVisited; ++visited)
    {
        // A link that is not a multiple of 4 cannot point to an entry and ends the walk, as does
        // having 10 bytes or fewer left.
        if (out.Remaining() <= 10 || !next || (reinterpret_cast<uintptr_t>(next) & 3) != 0)
            break;
        SFuncStateEntry current;
        if (!CopyReadableMemory(&current, next, sizeof(current)))
            break;
        // Taken from the copy before the name is tested, so that a nameless entry is passed over
        // and the walk goes on.
        next = current.m_pfePrev;
        if (!current.m_pszName)
            continue;

        // Read directly into the report, with 3 bytes held back. A name that is unreadable or does
        // not fit whole ends the report, and its bytes are not counted.
        int length = ReadText(current.m_pszName, out.Position(), out.Remaining() - 3);
        if (length < 0)
            break;
        out.Advance(length);

        WriteParams(out, current.m_pfspFirstParam);

        // The parameters may have used up the room; the last line then stays without its line end.
        if (out.Remaining() < 2)
            break;
        out.Put("\r\n", 2);
    }
    return out.Written();
}

// The lock is held for the whole print, so that a thread ending meanwhile waits in
// FreeThreadExVarsStorage before it releases its storage. The result is 0 when no thread is
// registered.
int WriteThreadsStateReport(char* buffer, int size)
{
    if (pthread_mutex_lock(&s_mtxThreadStates) != 0)
        return 0;
    int written = s_ptsmThreadStates ? s_ptsmThreadStates->PrintLocked(buffer, size) : 0;
    pthread_mutex_unlock(&s_mtxThreadStates);
    return written;
}

// A null argument leaves the text set before in place.
void SetStateReportApplicationInfo(const char* name, const char* version)
{
    if (name)
        s_pszAppName.store(name);
    if (version)
        s_pszAppVersion.store(version);
}

// The caller holds s_mtxThreadStates, here and in RemoveThread.
void CThreadStatesMap::AddThread(pthread_t thread, SPosixThreadExceptionVars* storage)
{
    auto found = m_mapThreads.find(thread);
    if (found == m_mapThreads.end())
    {
        m_mapThreads.emplace(thread, storage);
        return;
    }
    // A pair left by an ended thread whose identifier the calling thread now carries.
    if (found->second != storage)
    {
        delete found->second;
        found->second = storage;
    }
}

void CThreadStatesMap::RemoveThread(pthread_t thread, SPosixThreadExceptionVars* storage)
{
    auto found = m_mapThreads.find(thread);
    // The storage is compared too, so that a pair that holds another thread's storage under the
    // same identifier stays.
    if (found != m_mapThreads.end() && found->second == storage)
        m_mapThreads.erase(found);
}

// For callers that do not hold the lock. Those that do use PrintLocked, because one thread may not
// lock this mutex twice.
int CThreadStatesMap::PrintAllStateReports(char* buffer, int size)
{
    if (pthread_mutex_lock(&s_mtxThreadStates) != 0)
        return 0;
    int written = PrintLocked(buffer, size);
    pthread_mutex_unlock(&s_mtxThreadStates);
    return written;
}

int CThreadStatesMap::PrintLocked(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    buffer[0] = 0;
    int written = std::snprintf(buffer, static_cast<size_t>(size), "%s %s: Application Threads (%d)\r\n===============\r\n",
                                s_pszAppName.load(), s_pszAppVersion.load(), static_cast<int>(m_mapThreads.size()));
    // snprintf returns the length it wanted to write, so size or more means that the text was cut.
    // A cut header gives an empty report.
    if (written < 0 || written >= size)
    {
        buffer[0] = 0;
        return 0;
    }
    for (const auto& pair : m_mapThreads)
    {
        // Pairs with the release stores of CFunctionSwitch, so that the entry's fields are visible
        // here. A thread outside any traced function has no entry and is skipped, though the
        // header counts it.
        SFuncStateEntry* current = __atomic_load_n(&pair.second->m_pfseCurrent, __ATOMIC_ACQUIRE);
        if (!current)
            continue;
        // Both stay -1 in the report when the scheduling parameters cannot be read.
        int policy = -1;
        int priority = -1;
        sched_param parameters{};
        if (pthread_getschedparam(pair.first, &policy, &parameters) == 0)
            priority = parameters.sched_priority;
        else
            policy = -1;
        int room = size - written;
        int piece = std::snprintf(buffer + written, static_cast<size_t>(room), "Thread 0x%08X policy=%d priority=%d\r\n",
                                  static_cast<unsigned>(pair.first & 0xFFFFFFFFu), policy, priority);
        // The cut heading is not counted, so the NUL set at the end removes it.
        if (piece < 0 || piece >= room)
            break;
        written += piece;
        // One byte stays free for the terminating NUL.
        written += WriteStateReport(current, buffer + written, size - written - 1);
        room = size - written;
        piece = std::snprintf(buffer + written, static_cast<size_t>(room), "===============\r\n");
        if (piece < 0 || piece >= room)
            break;
        written += piece;
    }
    // Ends the text after the last complete piece. The index is within the buffer: a piece is
    // counted only when shorter than the room, and the trail leaves one byte free.
    buffer[written] = 0;
    return written;
}

CFunctionSwitch::CFunctionSwitch(const char* tag) : m_pptevExVars(GetAllocExVarsStorage())
{
    SetNewFuncStateEntry(&m_fseFunctionEntry, tag, m_pptevExVars ? m_pptevExVars->m_pfseCurrent : nullptr);
    // Published last, when the entry is complete: from here on a report of another thread may
    // start at it.
    if (m_pptevExVars)
        __atomic_store_n(&m_pptevExVars->m_pfseCurrent, &m_fseFunctionEntry, __ATOMIC_RELEASE);
}

// Entries must be left in the reverse order of their creation, since the current pointer goes back
// to the one before this. It moves before the entry is unlinked, so that new reports no longer
// start here. Clearing m_pptevExVars makes a second call do nothing.
void CFunctionSwitch::Leave()
{
    if (!m_pptevExVars)
        return;
    __atomic_store_n(&m_pptevExVars->m_pfseCurrent, m_fseFunctionEntry.m_pfePrev, __ATOMIC_RELEASE);
    LeaveFunc(&m_fseFunctionEntry);
    m_pptevExVars = nullptr;
}

namespace
{
// Wide characters from text + start up to (not across) the next page boundary, at most max.
int WideCharsInPage(const wchar_t* text, int start, int max)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(text + start);
    // With a 4-byte wchar_t, an address ending in 0xFF8 gives 2 characters and one ending in 0xFFE
    // gives 0, raised to 1 below.
    int count = static_cast<int>((kPageGranule - (address & (kPageGranule - 1))) / sizeof(wchar_t));
    if (count == 0)
        count = 1;  // a character that straddles the boundary is read on its own
    return count < max ? count : max;
}

void WriteWideCharsValue(CReportOutput& out, const wchar_t* text)
{
    // An odd address is printed like a null pointer; it is not read.
    if (!text || (reinterpret_cast<uintptr_t>(text) & 1) != 0)
    {
        out.Put("NULL");
        return;
    }
    wchar_t chunk[64];
    if (!CopyReadableMemory(chunk, text, sizeof(wchar_t)))
    {
        out.Put("INVALID");
        return;
    }
    // The text is printed only when length + 15 < remaining; look no further than that.
    const int maxLength = out.Remaining() - 16;
    int length = 0;
    bool terminated = false;
    // Finds the length first, without writing anything. With fewer than 16 bytes left maxLength is
    // negative, and the loop does not run.
    while (length <= maxLength)
    {
        int count = WideCharsInPage(text, length, static_cast<int>(sizeof(chunk) / sizeof(chunk[0])));
        if (!CopyReadableMemory(chunk, text + length, count * static_cast<int>(sizeof(wchar_t))))
            break;
        int index = 0;
        while (index < count && chunk[index] != 0)
            ++index;
        length += index;
        if (index < count)
        {
            terminated = true;
            break;
        }
    }
    // Unlike a narrow text, one that is too long or unreadable before its end is left out
    // entirely; the opening quote has not been written yet.
    if (!terminated || length > maxLength)
        return;

    out.Put("\"", 1);
    // Tracked apart from length, which counts wide characters and not the bytes they convert to.
    int room = out.Remaining() - 15;
    for (int done = 0; done < length && room > 0;)
    {
        int count = WideCharsInPage(text, done, length - done < 64 ? length - done : 64);
        // The second read of the same text, which may have changed or gone since the first; what
        // was converted so far then stands.
        if (!CopyReadableMemory(chunk, text + done, count * static_cast<int>(sizeof(wchar_t))))
            break;
        int needed = mu::GetConvertedStringLength(chunk, count);
        int written = mu::ConvertString(chunk, count, out.Position(), room);
        out.Advance(written);
        room -= written;
        // Fewer bytes than needed means that the room ran out within this chunk; the text ends
        // here and still gets its closing quote.
        if (written < needed)
            break;
        done += count;
    }
    out.Put("\"", 1);
}
}  // namespace

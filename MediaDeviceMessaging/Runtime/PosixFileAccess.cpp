/*
 * Gives file access over POSIX descriptors, with wide-character paths converted to UTF-8 before
 * they reach the system. An object holds one descriptor, with -1 for none, and keeps its own copy
 * of the file position, which reads, writes and seeks update. A failing call stores its errno in
 * the object, from which GetLastErrorString later makes text. The two string-content functions at
 * the end work on a descriptor of their own and touch no object state.
 */
#include "Runtime/FileAccess.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

namespace
{
    // Size of the stack buffer for one read in GetStrFileContent; a shorter read ends its loop.
    const int kStrFileReadPiece = 4096;

    int GetOpenFlags(CFileAccess::FileMode mode)
    {
        switch (mode)
        {
        case CFileAccess::FM_CREATE_OVERWRITE:
            return O_RDWR | O_CREAT | O_TRUNC;
        case CFileAccess::FM_RW_CREATE:
            return O_RDWR | O_CREAT;
        case CFileAccess::FM_RW:
            return O_RDWR;
        // Any other mode, FM_READ_EXISTING included, opens read-only, so an unlisted value can
        // neither create nor change a file.
        default:
            return O_RDONLY;
        }
    }

    // Writes every byte unless an error occurs; a write interrupted before any byte
    // moved is repeated. Returns the bytes written; `error` is the errno of a failure, else 0.
    size_t WriteAll(int file, const char* data, size_t size, int& error)
    {
        size_t total = 0;
        error = 0;
        // The body runs once even for size 0, so an empty write still reaches the system and can
        // report an error.
        do
        {
            ssize_t written = write(file, data + total, size - total);
            if (written < 0)
            {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            // Zero bytes without an error would repeat forever; leaving here returns a short count
            // with error 0, which Write logs as a warning.
            if (written == 0)
                break;
            total += static_cast<size_t>(written);
        } while (total < size);
        return total;
    }
}

CFileAccess::CFileAccess() : m_iFile(-1), m_iLastError(0), m_ullPosition(0)
{
}

CFileAccess::~CFileAccess()
{
    Close();
}

// Returns true only when the error differs from the stored one, and callers log only then. A call
// failing repeatedly with the same errno is logged once, until a success resets the stored value
// to 0 or another error replaces it.
bool CFileAccess::SetError(int error)
{
    bool isNew = error != m_iLastError;
    m_iLastError = error;
    return isNew;
}

// Releases any file already held before opening the new one, so a failed open leaves the object
// without a file. A null or empty path leaves utf8 empty and fails in open like any other bad
// path.
bool CFileAccess::Open(const wchar_t* path, FileMode mode, bool /*flag*/)
{
    CFunctionSwitch fs("FA::Open");
    Close();
    std::string utf8;
    if (path != nullptr && *path != L'\0')
        mu::ConvertString(path, static_cast<int>(wcslen(path)), utf8);
    m_iFile = open(utf8.c_str(), GetOpenFlags(mode) | O_LARGEFILE, 0600);
    if (m_iFile == -1)
    {
        // errno is copied at once because the logging calls may overwrite it.
        int error = errno;
        if (SetError(error))
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Error opening file %s: (%d) %s",
                            utf8.c_str(), error, strerror(error));
        return false;
    }
    m_iLastError = 0;
    m_ullPosition = 0;
    return true;
}

// Like Open, but accepts only regular files: directories, FIFOs and devices are refused, as is a
// path whose last component is a symbolic link. The descriptor stays in a local until the checks
// pass, so m_iFile never holds a rejected file.
bool CFileAccess::OpenRegular(const wchar_t* path, FileMode mode)
{
    CFunctionSwitch fs("FA::OR");
    Close();
    std::string utf8;
    if (path != nullptr && *path != L'\0')
        mu::ConvertString(path, static_cast<int>(wcslen(path)), utf8);
    // Non-blocking only for the open: a FIFO without a writer would hold it.
    int file = open(utf8.c_str(), GetOpenFlags(mode) | O_LARGEFILE | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int error = errno;
    struct stat info;
    // The type is checked on the open descriptor rather than the path, so the answer concerns the
    // very object that was opened, even if the name is changed meanwhile.
    if (file != -1 && (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)))
    {
        close(file);
        file = -1;
        error = EINVAL;
    }
    if (file == -1)
    {
        if (SetError(error))
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Error opening regular file %s: (%d) %s",
                            utf8.c_str(), error, strerror(error));
        return false;
    }
    // Puts the descriptor back into blocking mode, clearing that one flag and keeping the others.
    int flags = fcntl(file, F_GETFL);
    if (flags != -1)
        fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
    m_iFile = file;
    m_iLastError = 0;
    m_ullPosition = 0;
    return true;
}

// Returns true only if the whole file, as long as GetSize reported, arrived in one Read. The local
// object closes the descriptor on each return path.
bool CFileAccess::ReadRegularFile(const wchar_t* path, std::string& bytes, unsigned long long maxSize)
{
    bytes.clear();
    CFileAccess file;
    if (!file.OpenRegular(path, FM_READ_EXISTING))
        return false;
    unsigned long long size = file.GetSize();
    // The size is tested before memory is reserved: with maxSize 1000, a file of 1001 bytes is
    // refused unread. INT_MAX is a second limit because Read takes and returns an int.
    if (size > maxSize || size > static_cast<unsigned long long>(INT_MAX))
        return false;
    bytes.resize(static_cast<size_t>(size));
    return size == 0 || file.Read(&bytes[0], static_cast<int>(size)) == static_cast<int>(size);
}

void CFileAccess::Close()
{
    // Returning early keeps m_iLastError, so repeated failed opens are still recognised as the
    // same error and not logged again.
    if (m_iFile == -1)
        return;
    close(m_iFile);
    // Marking the descriptor as gone stops a later Close or the destructor from closing a number
    // the system may have reused.
    m_iFile = -1;
    m_iLastError = 0;
    m_ullPosition = 0;
}

int CFileAccess::Read(void* buffer, int size)
{
    // A negative size sets EINVAL and yields -1, joining the failure path without calling read. A
    // result of 0 for a positive size means end of file and counts as success.
    ssize_t result = size < 0 ? (errno = EINVAL, -1) : read(m_iFile, buffer, static_cast<size_t>(size));
    if (result < 0)
    {
        int error = errno;
        if (SetError(error))
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Error reading from file: (%d) %s",
                            error, strerror(error));
        return -1;
    }
    m_iLastError = 0;
    m_ullPosition += static_cast<unsigned long long>(result);
    return static_cast<int>(result);
}

int CFileAccess::Write(const void* data, int size)
{
    // EINVAL survives only for a negative size; otherwise WriteAll replaces it with its own
    // result.
    int error = EINVAL;
    size_t written = 0;
    if (size >= 0)
        written = WriteAll(m_iFile, static_cast<const char*>(data), static_cast<size_t>(size), error);
    // What reached the file moved the position, even when an error stopped the rest.
    m_ullPosition += written;
    if (error != 0)
    {
        if (SetError(error))
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Error writing to file: (%d) %s",
                            error, strerror(error));
        // Progress wins over failure: if 4 of 10 bytes were written before the disk filled up, 4
        // is returned and the error stays in m_iLastError. -1 means nothing was written.
        return written > 0 ? static_cast<int>(written) : -1;
    }
    m_iLastError = 0;
    if (static_cast<int>(written) < size)
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "Wrote %d bytes out of %d requested bytes to file.", static_cast<int>(written), size);
    return static_cast<int>(written);
}

bool CFileAccess::SetPosition(unsigned long long position)
{
    off_t result = lseek(m_iFile, static_cast<off_t>(position), SEEK_SET);
    if (result == static_cast<off_t>(-1))
    {
        int error = errno;
        if (SetError(error))
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR,
                            "Error setting file position to %lld: (%d) %s", static_cast<long long>(position),
                            error, strerror(error));
        return false;
    }
    m_iLastError = 0;
    m_ullPosition = static_cast<unsigned long long>(result);
    // The system's resulting offset is stored, and compared with the request in case the
    // conversion to off_t changed the value.
    return m_ullPosition == position;
}

unsigned long long CFileAccess::GetPosition()
{
    if (m_iFile != -1)
        return m_ullPosition;
    // Without a file the system is asked, so that the failure is reported as before.
    off_t result = lseek(m_iFile, 0, SEEK_CUR);
    if (result == static_cast<off_t>(-1))
    {
        int error = errno;
        if (SetError(error))
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Error getting file position: (%d) %s",
                            error, strerror(error));
        return 0;
    }
    m_iLastError = 0;
    return static_cast<unsigned long long>(result);
}

// fsync waits until the system has passed the file's data to the storage device.
bool CFileAccess::Flush()
{
    if (fsync(m_iFile) != 0)
    {
        int error = errno;
        if (SetError(error))
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Error flushing file: (%d) %s", error,
                            strerror(error));
        return false;
    }
    m_iLastError = 0;
    return true;
}

// A failure is stored without logging and gives 0, the same value as an empty file.
unsigned long long CFileAccess::GetSize()
{
    struct stat st;
    if (fstat(m_iFile, &st) != 0)
    {
        m_iLastError = errno;
        return 0;
    }
    return static_cast<unsigned long long>(st.st_size);
}

// True when the open file has no directory entry left, though its data stays reachable through the
// descriptor.
bool CFileAccess::IsUnlinked()
{
    struct stat st;
    return m_iFile != -1 && fstat(m_iFile, &st) == 0 && st.st_nlink == 0;
}

// Compares device and inode together, because inode numbers are unique only within one device.
// stat follows symbolic links, so a link leading to the open file also matches.
bool CFileAccess::IsNamedBy(const wchar_t* path)
{
    if (m_iFile == -1 || path == nullptr || *path == L'\0')
        return false;
    std::string utf8;
    mu::ConvertString(path, static_cast<int>(wcslen(path)), utf8);
    struct stat named;
    struct stat open;
    return stat(utf8.c_str(), &named) == 0 && fstat(m_iFile, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

bool CFileAccess::Truncate(unsigned long long length)
{
    if (ftruncate(m_iFile, static_cast<off_t>(length)) != 0)
    {
        m_iLastError = errno;
        return false;
    }
    // ftruncate leaves the offset alone, so a position beyond the new end is pulled back: with
    // length 40, position 100 becomes 40 while 20 stays. Otherwise the next write would leave a
    // gap of zeros.
    if (GetPosition() > length)
        SetPosition(length);
    return true;
}

char* CFileAccess::GetLastErrorString(char* buffer, int size)
{
    // snprintf cuts long text to fit and always terminates it: size 10 holds at most 9 characters.
    if (buffer != nullptr && size > 0)
        snprintf(buffer, static_cast<size_t>(size), "%s", strerror(m_iLastError));
    return buffer;
}

wchar_t* CFileAccess::GetLastErrorString(wchar_t* buffer, int size)
{
    if (buffer != nullptr && size > 0)
    {
        const char* text = strerror(m_iLastError);
        mu::ConvertString(text, static_cast<int>(strlen(text)), buffer, size);
    }
    return buffer;
}

// Replaces the file's content with value, without its terminating zero; a null value leaves an
// empty file. Success means the full length was written.
bool CFileAccess::SetStrFileContent(const char* path, const char* value)
{
    int file = open(path != nullptr ? path : "", O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
    if (file == -1)
    {
        int error = errno;
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "File %s open failure: (%d) %s",
                        path != nullptr ? path : "", error, strerror(error));
        return false;
    }
    size_t length = value != nullptr ? strlen(value) : 0;
    int error = 0;
    size_t written = WriteAll(file, value, length, error);
    close(file);
    if (error != 0)
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "File %s write failure: (%d) %s", path, error,
                        strerror(error));
    return written == length;
}

bool CFileAccess::GetStrFileContent(const char* path, std::string& value)
{
    int file = open(path != nullptr ? path : "", O_RDONLY | O_LARGEFILE);
    if (file == -1)
        return false;
    // Cleared only after the open succeeds, so a file that can't be opened leaves the caller's
    // string unchanged.
    value.clear();
    char piece[kStrFileReadPiece];
    for (;;)
    {
        ssize_t count = read(file, piece, sizeof(piece));
        if (count <= 0)
            break;
        value.append(piece, static_cast<size_t>(count));
        // A short piece is taken as the end: 5000 bytes arrive as 4096 and 904, with no third
        // read. A file of exactly 8192 bytes needs a further read returning 0.
        if (count < kStrFileReadPiece)
            break;
    }
    close(file);
    return true;
}

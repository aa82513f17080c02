/*
 * Writes the blocks of one download into a ".partial" file and settles, when the transfer ends,
 * whether that file gets its final name. Create opens the folder and the file, WriteBlock fills
 * positions in the order they arrive, and HandleTransferEnd syncs, compares sizes and renames. The
 * folder descriptor from Create is kept until then, so the rename happens in the same folder even
 * if its path has changed meanwhile. The result stays at running until the outcome is known.
 */
#include "Storage/DownloadedFileWriter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace
{

const char PARTIAL_EXTENSION[] = ".partial";

// The new name must not exist: an existing file (or link) there is never replaced.
bool RenameNoReplace(int folder, const std::string& from, const std::string& to)
{
    if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These two errors can mean that the flag or the call is unsupported; others, such as EEXIST
    // for a taken name, are final.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link fails when the name exists.
    if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0)
        return false;
    // Both names now refer to the same file, so a failure to remove the old one does not change
    // the result.
    unlinkat(folder, from.c_str(), 0);
    return true;
}

} // namespace

int OpenFolderBelowRoot(const std::string& root, const std::string& directory)
{
    int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each folder below the root is made when missing and entered without following a link.
    size_t at = 0;
    while (folder >= 0 && at < directory.size())
    {
        size_t end = directory.find_first_of("/\\", at);
        if (end == std::string::npos)
            end = directory.size();
        // "a//b" gives the sections "a", "" and "b"; the empty one is skipped.
        std::string section = directory.substr(at, end - at);
        at = end + 1;
        if (section.empty() || section == ".")
            continue;
        if (section == ".." || (mkdirat(folder, section.c_str(), 0750) != 0 && errno != EEXIST))
        {
            close(folder);
            return -1;
        }
        // The parent is closed only after this open, which is relative to it. A failure leaves -1,
        // which ends the loop and is returned.
        int next = openat(folder, section.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        folder = next;
    }
    return folder;
}

CDownloadedFileWriter::CDownloadedFileWriter()
    : m_iFolder(-1), m_iFile(-1), m_ullExpected(0), m_bWriteFailed(false), m_iResult(DFR_RUNNING),
      m_eEndReason(EFTER_UNKNOWN)
{
}

CDownloadedFileWriter::~CDownloadedFileWriter()
{
    CloseFiles();
}

void CDownloadedFileWriter::CloseFiles()
{
    if (m_iFile >= 0)
        close(m_iFile);
    if (m_iFolder >= 0)
        close(m_iFolder);
    m_iFile = -1;
    m_iFolder = -1;
}

bool CDownloadedFileWriter::Create(const std::string& root, const std::string& directory, const std::string& name)
{
    CloseFiles();
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    m_sName = name;
    m_sPartial = name + PARTIAL_EXTENSION;
    m_iFolder = OpenFolderBelowRoot(root, directory);
    if (m_iFolder < 0)
        return false;
    struct stat existing;
    // Any error but ENOENT refuses too, because the name is then not known to be free. The rename
    // checks again at the end.
    if (fstatat(m_iFolder, m_sName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    {
        CloseFiles();
        return false;
    }
    // Non-blocking only for the open, so that a FIFO placed there cannot hold the thread.
    m_iFile = openat(m_iFolder, m_sPartial.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    struct stat file;
    // Truncation waits until the file is known to be regular, which is why the open has no
    // O_TRUNC.
    if (m_iFile < 0 || fstat(m_iFile, &file) != 0 || !S_ISREG(file.st_mode) || ftruncate(m_iFile, 0) != 0)
    {
        CloseFiles();
        return false;
    }
    fcntl(m_iFile, F_SETFL, 0);
    return true;
}

void CDownloadedFileWriter::Abandon()
{
    if (m_iFolder >= 0 && m_iFile >= 0)
        unlinkat(m_iFolder, m_sPartial.c_str(), 0);
    CloseFiles();
}

bool CDownloadedFileWriter::WriteBlock(unsigned long long position, unsigned int length, const void* data)
{
    if (m_iFile < 0)
        return false;
    const char* bytes = static_cast<const char*>(data);
    unsigned int written = 0;
    while (written < length)
    {
        // A short write goes on where it stopped: after 600 of 1000 bytes, the next call writes
        // 400 at position + 600.
        ssize_t n = pwrite(m_iFile, bytes + written, length - written, static_cast<off_t>(position + written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // One failed block keeps the file from its final name, even if the transfer ends as
            // complete.
            m_bWriteFailed = true;
            return false;
        }
        written += static_cast<unsigned int>(n);
    }
    return true;
}

void CDownloadedFileWriter::HandleTransportProgress(const wchar_t*, unsigned long long, unsigned long long wanted,
                                                    int)
{
    m_ullExpected = wanted;
}

void CDownloadedFileWriter::HandleTransferEnd(EFileTransferEndReason reason)
{
    // Stored before the result, so a thread that sees a final result also reads the matching
    // reason.
    m_eEndReason = reason;
    if (m_iFile < 0 || m_iFolder < 0)
    {
        m_iResult = DFR_LEFT_PARTIAL;
        return;
    }
    if (reason != EFTER_COMPLETE || m_bWriteFailed)
    {
        close(m_iFile);
        m_iFile = -1;
        m_iResult = DFR_LEFT_PARTIAL;
        CloseFiles();
        return;
    }
    struct stat file;
    // The data is synced before the rename, so the final name is not given to contents that failed
    // to reach the disk.
    bool sized = fsync(m_iFile) == 0 && fstat(m_iFile, &file) == 0 &&
                 static_cast<unsigned long long>(file.st_size) == m_ullExpected;
    close(m_iFile);
    m_iFile = -1;
    if (!sized)
        m_iResult = DFR_SIZE_MISMATCH;
    else
        m_iResult = RenameNoReplace(m_iFolder, m_sPartial, m_sName) ? DFR_FINISHED : DFR_RENAME_FAILED;
    CloseFiles();
}

/*
 * Carries out file and folder operations with POSIX calls, converting wide paths to UTF-8 first.
 * Failures come back as return values, and many are also written to the text logger when there is
 * one. Disk-space and folder-creation errors are remembered, so that a failure repeated in a row
 * is not logged each time. The remembered folder and the temporary folder each have their own
 * mutex, while FolderTreeLock lends a further one to code that must not overlap with
 * DeleteDirectory.
 */
#include "Runtime/FileSystem.h"
#include "Runtime/FolderTree.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>
#include <wchar.h>

#include <atomic>
#include <mutex>

namespace
{
    // Last error numbers already reported. Any thread may call the functions that keep them;
    // a lost update only repeats a message.
    std::atomic<int> s_iLastDiskSpaceError(0);
    std::atomic<int> s_iLastCreateDirError(0);

    // The folder whose chain CreateDirectoriesPath last failed to make, with the error.
    std::mutex s_mtxLastFailedFolder;
    std::string s_sLastFailedFolder;
    // Changed only together with the folder above, under the same mutex; 0 with an empty folder
    // means that no failure is remembered.
    int s_iLastFailedFolderError = 0;

    std::mutex s_mtxTemporaryFolder;
    // Ends with a separator at all times, as SetTemporaryFilesDirectory adds a missing one, so a
    // file name can be appended directly.
    std::wstring s_wsTemporaryFolder = L"/usr/tmp/";

    // A null or empty path gives an empty string, which the system calls refuse with ENOENT, so
    // callers need no null check of their own.
    std::string ToUTF8(const wchar_t* path)
    {
        std::string utf8;
        if (path != nullptr && *path != L'\0')
            mu::ConvertString(path, static_cast<int>(wcslen(path)), utf8);
        return utf8;
    }

    // The format must take a string, an int and a string, in that order. The error is a parameter
    // because later calls may overwrite errno.
    void LogOSError(const char* format, const char* path, int error)
    {
        if (g_ptlTextLogger != nullptr)
            g_ptlTextLogger->LogMessageF(IBaseLogger::SEV_ERROR, format, path, error, strerror(error));
    }

    // Opens the directory after stripping trailing '/' (keeping at least one character).
    DIR* OpenDirectory(const wchar_t* directory)
    {
        std::string utf8 = ToUTF8(directory);
        while (utf8.size() > 1 && utf8.back() == '/')
            utf8.pop_back();
        if (utf8.empty())
            return nullptr;
        return opendir(utf8.c_str());
    }

    // The entry's type from the listing, or from lstat when the file system gives none.
    // Returns DT_UNKNOWN when even lstat cannot tell.
    unsigned char GetEntryType(DIR* dir, const struct dirent* entry)
    {
        if (entry->d_type != DT_UNKNOWN)
            return entry->d_type;
        struct stat st;
        // The name is looked up relative to the open directory, so no full path has to be built. A
        // symbolic link is judged as itself and not by its target.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return DT_UNKNOWN;
        // Links, pipes and devices are reported as DT_REG too, which is enough because the callers
        // only ask whether the type is DT_DIR.
        return S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }

    // A name that converts to nothing is left out and gives false, so the callers' counts match
    // what was added to names.
    bool AppendName(const char* name, std::vector<std::wstring>& names)
    {
        std::wstring wide;
        mu::ConvertString(name, static_cast<int>(strlen(name)), wide);
        if (wide.empty())
            return false;
        names.push_back(wide);
        return true;
    }

    // These forms switch the filter off. Wildcards are not expanded otherwise: "*.txt" would be
    // compared literally, so callers pass ".txt".
    bool SelectsEveryFile(const wchar_t* suffix)
    {
        return suffix == nullptr || wcscmp(suffix, L"") == 0 || wcscmp(suffix, L".*") == 0 ||
               wcscmp(suffix, L"*") == 0 || wcscmp(suffix, L"*.*") == 0;
    }
}

namespace mu
{
    wchar_t GetFolderSeparator()
    {
        return L'/';
    }

    bool GetDiskSpaceAvailable(const wchar_t* directory, unsigned long long& total,
                               unsigned long long& available)
    {
        std::string utf8 = ToUTF8(directory);
        struct statvfs sv;
        if (statvfs(utf8.c_str(), &sv) != 0)
        {
            int error = errno;
            total = 0;
            available = 0;
            // Storing and comparing in one step lets only one of several threads that meet the
            // same new error log it.
            if (s_iLastDiskSpaceError.exchange(error, std::memory_order_relaxed) != error)
            {
                if (g_ptlTextLogger != nullptr)
                    g_ptlTextLogger->LogMessageF(IBaseLogger::SEV_ERROR,
                                                 "Failed to acquire disk space available size: (%d) %s",
                                                 error, strerror(error));
            }
            return false;
        }
        // Widened before multiplying, so large disks do not overflow: 2000000 fragments of 4096
        // bytes are 8192000000 bytes.
        unsigned long long fragment = static_cast<unsigned long long>(sv.f_frsize);
        total = static_cast<unsigned long long>(sv.f_blocks) * fragment;
        // f_bavail excludes the blocks reserved for the super-user; the counts are in fragments.
        available = static_cast<unsigned long long>(sv.f_bavail) * fragment;
        return true;
    }

    // Returns 0 for an empty file and on failure alike; only the log entry tells them apart.
    unsigned long long FileSize(const char* path)
    {
        const char* utf8 = path != nullptr ? path : "";
        struct stat st;
        if (stat(utf8, &st) != 0)
        {
            LogOSError("Failed to acquire file size of file %s: (%d) %s", utf8, errno);
            return 0;
        }
        return static_cast<unsigned long long>(st.st_size);
    }

    bool FileExists(const char* path)
    {
        struct stat st;
        // stat follows links, so a link whose target is gone counts as missing, while a folder
        // counts as existing.
        return path != nullptr && stat(path, &st) == 0;
    }

    bool FileExists(const wchar_t* path)
    {
        std::string utf8 = ToUTF8(path);
        return FileExists(utf8.c_str());
    }

    // Unlike FileSize this logs nothing, so a missing file looks the same as an empty one.
    unsigned long long GetFileSizeByPath(const wchar_t* path)
    {
        std::string utf8 = ToUTF8(path);
        struct stat st;
        if (stat(utf8.c_str(), &st) != 0)
            return 0;
        return static_cast<unsigned long long>(st.st_size);
    }

    // Times are whole seconds since 1970. The change time is that of the inode, not the creation
    // time, and the outputs stay untouched on failure.
    bool GetFileTimesByPath(const wchar_t* path, unsigned long long& changeTime,
                            unsigned long long& accessTime, unsigned long long& modificationTime)
    {
        std::string utf8 = ToUTF8(path);
        struct stat st;
        if (stat(utf8.c_str(), &st) != 0)
            return false;
        changeTime = static_cast<unsigned long long>(st.st_ctime);
        accessTime = static_cast<unsigned long long>(st.st_atime);
        modificationTime = static_cast<unsigned long long>(st.st_mtime);
        return true;
    }

    // The change time is ignored because the system sets it itself and offers no call to choose
    // it.
    bool SetFileTimesByPath(const wchar_t* path, const unsigned long long& /*changeTime*/,
                            const unsigned long long& accessTime,
                            const unsigned long long& modificationTime)
    {
        std::string utf8 = ToUTF8(path);
        struct utimbuf times;
        times.actime = static_cast<time_t>(accessTime);
        times.modtime = static_cast<time_t>(modificationTime);
        return utime(utf8.c_str(), &times) == 0;
    }

    bool DeleteFilePath(const wchar_t* path)
    {
        std::string utf8 = ToUTF8(path);
        if (unlink(utf8.c_str()) == 0)
            return true;
        int error = errno;
        // A file that is already gone counts as deleted, so two threads deleting the same path
        // both succeed.
        if (error == ENOENT)
            return true;
        // The path goes out as UTF-8: a wide argument would need a UTF-8 locale to print.
        if (g_ptlTextLogger != nullptr)
            g_ptlTextLogger->LogMessageF(IBaseLogger::SEV_ERROR, "Failed to delete file \"%s\": (%d) %s",
                                         utf8.c_str(), error, strerror(error));
        return false;
    }

    // An existing target file is replaced in one step. A move to another file system fails, since
    // rename does not copy.
    bool RenameFilePath(const wchar_t* from, const wchar_t* to)
    {
        std::string utf8From = ToUTF8(from);
        std::string utf8To = ToUTF8(to);
        if (rename(utf8From.c_str(), utf8To.c_str()) == 0)
            return true;
        int error = errno;
        if (g_ptlTextLogger != nullptr)
            g_ptlTextLogger->LogMessageF(IBaseLogger::SEV_ERROR,
                                         "Failed to rename file \"%s\" to \"%s\": (%d) %s",
                                         utf8From.c_str(), utf8To.c_str(), error, strerror(error));
        return false;
    }

    bool CreateDir(const wchar_t* path)
    {
        std::string utf8 = ToUTF8(path);
        // EEXIST counts as success, so threads that make the same folder at once all get true.
        // Only the last part of the path is made; the parent must exist.
        if (mkdir(utf8.c_str(), 0777) == 0 || errno == EEXIST)
        {
            // Forgetting the error after a success lets the same error be logged again when it
            // returns.
            s_iLastCreateDirError.store(0, std::memory_order_relaxed);
            return true;
        }
        int error = errno;
        if (s_iLastCreateDirError.exchange(error, std::memory_order_relaxed) != error)
        {
            LogOSError("Failed to create directory %s: (%d) %s", utf8.c_str(), error);
        }
        return false;
    }

    // Returns 0 or the errno value and neither logs nor remembers anything, so the caller decides
    // whether to pass the error to ReportCreateDirFailure.
    int MakeFolderQuietly(const wchar_t* path)
    {
        std::string utf8 = ToUTF8(path);
        if (mkdir(utf8.c_str(), 0777) == 0 || errno == EEXIST)
            return 0;
        return errno;
    }

    // Logs only when the folder or the error differs from the last report: failures of A, A, B and
    // A with one error give three messages.
    void ReportCreateDirFailure(const wchar_t* path, int error)
    {
        std::string utf8 = ToUTF8(path);
        {
            // Comparing and storing under one lock keeps two threads from both reporting the same
            // failure. The block ends before logging, so a slow logger holds up nobody here.
            std::lock_guard<std::mutex> lock(s_mtxLastFailedFolder);
            if (utf8 == s_sLastFailedFolder && error == s_iLastFailedFolderError)
                return;
            s_sLastFailedFolder = utf8;
            s_iLastFailedFolderError = error;
        }
        LogOSError("Failed to create directory %s: (%d) %s", utf8.c_str(), error);
    }

    // After this the next failure is logged even when it equals the one reported before.
    void ClearCreateDirFailure()
    {
        std::lock_guard<std::mutex> lock(s_mtxLastFailedFolder);
        s_sLastFailedFolder.clear();
        s_iLastFailedFolderError = 0;
    }

    std::mutex& FolderTreeLock()
    {
        // Made on first use, which the language guarantees to happen once even with several
        // threads, so it also works during static initialisation.
        static std::mutex s_mtxFolderTree;
        return s_mtxFolderTree;
    }

    bool DeleteDirectory(const wchar_t* path)
    {
        std::string utf8 = ToUTF8(path);
        int error;
        {
            // Keeps the removal from falling between the steps of other code that holds this lock.
            // rmdir removes empty folders only, and errno is saved before the lock is released.
            std::lock_guard<std::mutex> lock(FolderTreeLock());
            if (rmdir(utf8.c_str()) == 0)
                return true;
            error = errno;
        }
        LogOSError("Failed to remove directory %s: (%d) %s", utf8.c_str(), error);
        return false;
    }

    bool SyncFileSystem(const wchar_t* path)
    {
        std::string utf8 = ToUTF8(path);
        // A read-only descriptor is enough, for a folder as well, since syncfs uses it only to
        // find the file system. O_CLOEXEC keeps it out of programs started meanwhile.
        int fd = open(utf8.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            LogOSError("Failed to open %s to write its file system out: (%d) %s", utf8.c_str(), errno);
            return false;
        }
        bool synced = syncfs(fd) == 0;
        if (!synced)
            LogOSError("Failed to write out the file system of %s: (%d) %s", utf8.c_str(), errno);
        close(fd);
        return synced;
    }

    void GetExecutableDirectory(std::wstring& folder)
    {
        // The program's folder comes from its command line on this platform.
        folder.clear();
    }

    void GetTemporaryFilesDirectory(std::wstring& folder)
    {
        std::lock_guard<std::mutex> lock(s_mtxTemporaryFolder);
        folder = s_wsTemporaryFolder;
    }

    void SetTemporaryFilesDirectory(const wchar_t* folder)
    {
        std::wstring value = folder != nullptr ? folder : L"";
        // Either kind of slash is accepted at the end; "/data" becomes "/data/", and null or empty
        // becomes "/".
        if (value.empty() || (value.back() != L'/' && value.back() != L'\\'))
            value += L'/';
        std::lock_guard<std::mutex> lock(s_mtxTemporaryFolder);
        s_wsTemporaryFolder = value;
    }

    // Appends to names without clearing it and returns how many were added, or -1 when the folder
    // cannot be opened. The order is that of the listing, unsorted.
    int FindSubDirectories(const wchar_t* directory, std::vector<std::wstring>& names)
    {
        CFunctionSwitch fs("::FSD");
        DIR* dir = OpenDirectory(directory);
        if (dir == nullptr)
            return -1;
        int count = 0;
        while (const struct dirent* entry = readdir(dir))
        {
            const char* name = entry->d_name;
            if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            // A link to a folder is not DT_DIR and is skipped, so a caller that descends into the
            // results is not led in circles by links.
            if (GetEntryType(dir, entry) != DT_DIR)
                continue;
            if (AppendName(name, names))
                ++count;
        }
        closedir(dir);
        return count;
    }

    int FindFiles(const wchar_t* directory, const wchar_t* suffix, std::vector<std::wstring>& names)
    {
        CFunctionSwitch fs("::FF");
        DIR* dir = OpenDirectory(directory);
        if (dir == nullptr)
            return -1;
        bool everyFile = SelectsEveryFile(suffix);
        std::string utf8Suffix = everyFile ? std::string() : ToUTF8(suffix);
        int count = 0;
        while (const struct dirent* entry = readdir(dir))
        {
            // Only folders are left out; links, devices and entries of unknown type are listed as
            // files.
            if (GetEntryType(dir, entry) == DT_DIR)
                continue;
            const char* name = entry->d_name;
            if (!everyFile)
            {
                size_t nameLength = strlen(name);
                // The name must be longer than the suffix: for ".txt", the name "a.txt" is
                // compared from byte 1 and matches, while ".txt" itself is skipped. The comparison
                // is by bytes, so case matters.
                if (nameLength <= utf8Suffix.size() ||
                    memcmp(name + nameLength - utf8Suffix.size(), utf8Suffix.data(), utf8Suffix.size()) != 0)
                    continue;
            }
            if (AppendName(name, names))
                ++count;
        }
        closedir(dir);
        return count;
    }
}

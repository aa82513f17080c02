#pragma once

// File-system calls on paths: sizes, times, existence, deletion, renaming, folders,
// free space and directory scans. Paths are wide inside the program and UTF-8 towards
// the operating system.

#include <string>
#include <vector>

namespace mu
{
    wchar_t GetFolderSeparator();

    // Free space of the file system holding the directory, in bytes: `total` is the
    // whole size, `available` what an unprivileged process may still write (the blocks
    // reserved for the super-user are not counted). Both 0 and false on failure.
    bool GetDiskSpaceAvailable(const wchar_t* directory, unsigned long long& total,
                               unsigned long long& available);

    unsigned long long FileSize(const char* path);
    bool FileExists(const char* path);
    bool FileExists(const wchar_t* path);
    unsigned long long GetFileSizeByPath(const wchar_t* path);

    // Unix seconds: status change, last access, last modification.
    bool GetFileTimesByPath(const wchar_t* path, unsigned long long& changeTime,
                            unsigned long long& accessTime, unsigned long long& modificationTime);
    // Sets access and modification times; the change time is set by the system itself.
    bool SetFileTimesByPath(const wchar_t* path, const unsigned long long& changeTime,
                            const unsigned long long& accessTime,
                            const unsigned long long& modificationTime);

    bool DeleteFilePath(const wchar_t* path);
    bool RenameFilePath(const wchar_t* from, const wchar_t* to);
    // Creates the last folder of the path; an existing entry counts as success.
    bool CreateDir(const wchar_t* path);
    bool DeleteDirectory(const wchar_t* path);
    // Writes out everything written so far to the file system that holds the path (a file or
    // a folder); false when the path cannot be opened or the writing failed.
    bool SyncFileSystem(const wchar_t* path);

    // Copies a whole file and its access and modification times (CFileAccess::Copy).
    bool CopyFileByPath(const wchar_t* source, const wchar_t* target);

    void GetExecutableDirectory(std::wstring& folder);

    // The folder for temporary files, always ending in a separator. It is "/usr/tmp/"
    // unless the program sets another one at start-up.
    void GetTemporaryFilesDirectory(std::wstring& folder);
    void SetTemporaryFilesDirectory(const wchar_t* folder);

    // Both scans append bare names to `names` (never clearing it) and return how many
    // they appended, or -1 when the directory cannot be opened.
    int FindSubDirectories(const wchar_t* directory, std::vector<std::wstring>& names);
    // A null or empty suffix, ".*", "*" and "*.*" select every non-directory entry;
    // any other suffix is compared literally and case-sensitively.
    int FindFiles(const wchar_t* directory, const wchar_t* suffix, std::vector<std::wstring>& names);
}

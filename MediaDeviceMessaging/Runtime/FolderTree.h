#pragma once

// The folder tree as the folder functions share it (FolderPaths and the file-system calls):
// chains of folders are made and empty folders removed under one lock, and a folder that
// cannot be made is reported once.

#include <mutex>

namespace mu
{
    // Creates the last folder of the path without a report: 0 when the folder was made or an
    // entry exists, else the system's error number.
    int MakeFolderQuietly(const wchar_t* path);
    // Reports a folder that could not be made, unless the same folder failed with the same
    // error last time (a success in between clears it).
    void ReportCreateDirFailure(const wchar_t* path, int error);
    void ClearCreateDirFailure();
    // Held while a chain of folders is made (CreateDirectoriesPath) and while a folder is
    // removed (DeleteDirectory), so that a folder is never taken from under a chain half made;
    // nothing that logs or waits for other locks runs under it.
    std::mutex& FolderTreeLock();
}

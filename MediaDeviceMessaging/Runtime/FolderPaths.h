#pragma once

// Composing, splitting, checking, comparing and sorting paths and file names.
// Both '/' and '\' are read as separators; '/' is the one written.

#include <string>
#include <vector>

namespace mu
{
    struct SFileAndTime
    {
        std::wstring m_wsName;
        unsigned long long m_ullTime = 0; // Unix seconds
    };

    // Creates the folder and every missing folder above it.
    bool CreateDirectoriesPath(const std::wstring& path);

    void AddFolderSeparator(std::wstring& path);
    // The buffer must have room for one more character.
    void AddFolderSeparator(wchar_t* path);
    void RemoveLastFolderSeparator(std::wstring& path);
    void RemoveLastFolderSeparator(wchar_t* path);

    // Splits at the last separator: `section` receives what follows it and `path` keeps
    // everything up to and including it; without a separator `section` takes the whole
    // path and `path` becomes empty.
    void RemoveLastFolderNameSection(std::wstring& path, std::wstring& section);

    // A relative folder that cannot lead out of the root it is joined to: not absolute,
    // no empty section, no ".." section, no NUL.
    bool IsValidOneWayRelativeFolder(const std::wstring& folder);

    // A bare file name: not empty, not "." or "..", without separators, NUL or control characters.
    bool IsValidNonPathFileName(const std::wstring& name);

    // Joins a name received from outside (a file name or a relative path of several
    // sections) to a folder. Refuses a name that is empty, absolute, has a ".." section
    // or contains NUL or control characters, and any result that would not lie inside
    // the folder. On success `path` is the folder, a '/' and the name's sections joined
    // by '/' (empty and "." sections dropped). Symbolic links are not looked at.
    bool JoinPathUnderFolder(const std::wstring& folder, const std::wstring& name, std::wstring& path);

    // True when `path` lies strictly inside `folder`, both taken lexically: '\' read as
    // '/', empty and "." sections dropped, ".." sections applied. Case-sensitive.
    bool IsPathUnderFolder(const std::wstring& folder, const std::wstring& path);

    // The absolute path with symbolic links, "." and ".." resolved (realpath); empty when it
    // does not resolve.
    std::string ResolveRealPath(const std::wstring& path);

    // True when the resolved `path` is the resolved `root` or lies below it (whole sections
    // only: "/a/bc" is not below "/a/b"). False when either is empty.
    bool IsResolvedPathInsideOrEqual(const std::string& root, const std::string& path);

    // Case-insensitive for ASCII letters, '\' equal to '/'. 0 when equal, otherwise
    // +/- the 1-based position of the first difference (sign: the first path is greater).
    int CompareDirectoryPaths(const char* a, const char* b);
    int CompareDirectoryPaths(const wchar_t* a, const wchar_t* b);

    void AddPrefixToFileNames(const wchar_t* prefix, std::vector<std::wstring>& names);
    bool RenameFileInDirectory(const std::wstring& folder, const std::wstring& oldName,
                               const std::wstring& newName);

    void SortFileNames(std::vector<std::wstring>& names);
    void SortFileNamesDescending(std::vector<std::wstring>& names);
    // Sorts bare names of files in `folder` by status-change time, oldest first; a file
    // that cannot be examined sorts as time 0.
    void SortFileNamesByFileTime(std::vector<std::wstring>& names, const std::wstring& folder);

    bool IsAlphabeticallyLaterString(const std::wstring& a, const std::wstring& b);
    bool IsTimeBefore(const SFileAndTime& a, const SFileAndTime& b);
}

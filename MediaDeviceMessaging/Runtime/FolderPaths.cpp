/*
 * Makes missing folder chains, checks, joins and compares paths, and sorts file names. Whether a
 * path lies in a folder is decided in two ways: as text, on the section lists from NormalizePath,
 * which JoinPathUnderFolder also uses to check its own result; or with links followed, when the
 * outputs of ResolveRealPath go to IsResolvedPathInsideOrEqual. Folder making tries the whole path
 * first and walks through its levels only when that fails. The walk runs under the shared folder
 * tree lock, and reporting a failure waits until the lock is released.
 */
#include "Runtime/FolderPaths.h"

#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderTree.h"
#include "Runtime/StateReport.h"

#include <wchar.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <mutex>

namespace
{
    const size_t kMaxDirectoriesPath = 299;

    bool IsSeparator(wchar_t c)
    {
        return c == L'/' || c == L'\\';
    }

    // C0 controls, DEL and C1 controls.
    bool IsControlCharacter(wchar_t c)
    {
        return (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F);
    }

    // Splits a path into its sections, dropping empty and "." sections and applying "..".
    // A ".." that would climb above the start is kept for a relative path and dropped
    // for an absolute one (the root's parent is the root).
    void NormalizePath(const std::wstring& path, bool& absolute, std::vector<std::wstring>& sections)
    {
        // "a/../../b" loses "a" to the first "..", keeps the second and ends as "..", "b"; the
        // absolute "/a/../../b" ends as just "b".
        absolute = !path.empty() && IsSeparator(path[0]);
        sections.clear();
        size_t start = 0;
        while (start <= path.size())
        {
            size_t end = start;
            while (end < path.size() && !IsSeparator(path[end]))
                ++end;
            std::wstring section = path.substr(start, end - start);
            if (section == L"..")
            {
                // Only a real name can be cancelled. Without the second test "../.." would shrink
                // to nothing instead of staying two levels up.
                if (!sections.empty() && sections.back() != L"..")
                    sections.pop_back();
                else if (!absolute)
                    sections.push_back(section);
            }
            else if (!section.empty() && section != L".")
            {
                sections.push_back(section);
            }
            start = end + 1;
        }
    }

    // Makes the chain of folders of the path, each level quietly; false with the folder that
    // could not be made and its error. The caller holds the folder tree lock.
    bool MakeChainLocked(const std::wstring& path, std::wstring& failed, int& error)
    {
        std::wstring buffer = path;
        if (IsSeparator(buffer.back()))
        {
            // Trailing separators would count as cuts with an empty level behind them, so they go
            // first; the bare path then gets one more direct try.
            while (!buffer.empty() && IsSeparator(buffer.back()))
                buffer.pop_back();
            if (mu::MakeFolderQuietly(buffer.c_str()) == 0)
                return true;
        }

        // Walk back to the nearest folder that exists or can be made; the first
        // character is never cut.
        std::vector<size_t> cuts;
        bool created = false;
        for (size_t i = buffer.empty() ? 0 : buffer.size() - 1; i >= 1 && !created; --i)
        {
            if (!IsSeparator(buffer[i]))
                continue;
            // For "a/b/c" with only "a" present, the cut at 3 fails on "a/b" and the cut at 1
            // succeeds on "a". The list then holds 3, 1, and the walk forward takes it from the
            // back.
            cuts.push_back(i);
            if (mu::MakeFolderQuietly(buffer.substr(0, i).c_str()) == 0)
                created = true;
        }
        // Nothing above could be made, so `failed` and `error` keep the caller's values: the whole
        // path and the error of the first attempt.
        if (!created)
            return false;
        // Walk forward, making each folder below the one found.
        while (!cuts.empty())
        {
            size_t cut = cuts.back();
            cuts.pop_back();
            buffer[cut] = L'/';
            // A level reaches to the next cut, or to the end of the path for the last one: after
            // "a" come "a/b" and then "a/b/c".
            size_t end = cuts.empty() ? buffer.size() : cuts.back();
            std::wstring level = buffer.substr(0, end);
            int levelError = mu::MakeFolderQuietly(level.c_str());
            if (levelError != 0)
            {
                failed = level;
                error = levelError;
                return false;
            }
        }
        return true;
    }
}

namespace mu
{
    bool CreateDirectoriesPath(const std::wstring& path)
    {
        CFunctionSwitch fs("::CDP");
        // The folders are made under the folder tree lock, so that a removal of empty folders
        // (the old files remover) never takes a parent between two levels. A missing parent is
        // what this function is for: only the folder that finally cannot be made is reported,
        // once the lock is let go.
        std::wstring failed;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(FolderTreeLock());
            error = MakeFolderQuietly(path.c_str());
            if (error == 0)
            {
                ClearCreateDirFailure();
                return true;
            }
            failed = path;
            // An empty path has no levels to walk and goes unreported below; for an overlong one
            // ENAMETOOLONG replaces the first attempt's error.
            if (path.empty() || path.size() > kMaxDirectoriesPath)
            {
                if (!path.empty())
                    error = ENAMETOOLONG;
            }
            else if (MakeChainLocked(path, failed, error))
            {
                ClearCreateDirFailure();
                return true;
            }
        }
        if (!path.empty())
            ReportCreateDirFailure(failed.c_str(), error);
        return false;
    }

    void AddFolderSeparator(std::wstring& path)
    {
        // An empty path stays empty, since a '/' would turn a relative path into the root.
        if (!path.empty() && !IsSeparator(path.back()))
            path += L'/';
    }

    void AddFolderSeparator(wchar_t* path)
    {
        if (path == nullptr || path[0] == L'\0')
            return;
        size_t length = wcslen(path);
        if (!IsSeparator(path[length - 1]))
        {
            path[length] = L'/';
            path[length + 1] = L'\0';
        }
    }

    void RemoveLastFolderSeparator(std::wstring& path)
    {
        // Takes off a single separator: "a//" becomes "a/", and the root "/" becomes empty.
        if (!path.empty() && IsSeparator(path.back()))
            path.pop_back();
    }

    void RemoveLastFolderSeparator(wchar_t* path)
    {
        if (path == nullptr || path[0] == L'\0')
            return;
        size_t length = wcslen(path);
        if (IsSeparator(path[length - 1]))
            path[length - 1] = L'\0';
    }

    void RemoveLastFolderNameSection(std::wstring& path, std::wstring& section)
    {
        size_t position = path.find_last_of(L"/\\");
        if (position == std::wstring::npos)
        {
            section = path;
            path.clear();
            return;
        }
        // "a/b/c" gives the section "c" and leaves "a/b/". A path ending in a separator gives an
        // empty section and does not change, so a caller climbing level by level has to take the
        // separator off between calls.
        section = path.substr(position + 1);
        path.resize(position + 1);
    }

    bool IsValidOneWayRelativeFolder(const std::wstring& folder)
    {
        if (folder.find(L'\0') != std::wstring::npos)
            return false;
        // An empty folder passes and stands for the root itself. One separator at the end passes
        // too: "a/" is accepted, while "a//" and "a//b" are refused.
        if (!folder.empty() && IsSeparator(folder[0]))
            return false;
        size_t start = 0;
        // Goes one step past the last character, so that a final section with no separator after
        // it is checked for ".." too.
        for (size_t i = 0; i <= folder.size(); ++i)
        {
            bool atEnd = i == folder.size();
            if (!atEnd && !IsSeparator(folder[i]))
                continue;
            size_t length = i - start;
            if (length == 0 && !atEnd && i > 0)
                return false; // two separators in a row
            if (length == 2 && folder[start] == L'.' && folder[start + 1] == L'.')
                return false;
            start = i + 1;
        }
        return true;
    }

    bool IsValidNonPathFileName(const std::wstring& name)
    {
        if (name.empty() || name == L"." || name == L"..")
            return false;
        for (wchar_t c : name)
        {
            if (IsSeparator(c) || IsControlCharacter(c))
                return false;
        }
        return true;
    }

    bool JoinPathUnderFolder(const std::wstring& folder, const std::wstring& name, std::wstring& path)
    {
        if (name.empty() || IsSeparator(name[0]))
            return false;
        // The sections are put together anew instead of appending the name as it came: "a\.//b"
        // becomes "a/b". `path` is assigned only at the very end, so a refusal leaves it
        // untouched.
        std::wstring joined;
        size_t start = 0;
        while (start <= name.size())
        {
            size_t end = start;
            while (end < name.size() && !IsSeparator(name[end]))
                ++end;
            std::wstring section = name.substr(start, end - start);
            start = end + 1;
            if (section.empty() || section == L".")
                continue;
            if (section == L"..")
                return false;
            for (wchar_t c : section)
            {
                if (IsControlCharacter(c))
                    return false;
            }
            if (!joined.empty())
                joined += L'/';
            joined += section;
        }
        // A name such as "./." has no section left and would mean the folder itself.
        if (joined.empty())
            return false;

        std::wstring result = folder;
        AddFolderSeparator(result);
        result += joined;
        if (!IsPathUnderFolder(folder, result))
            return false;
        path = result;
        return true;
    }

    bool IsPathUnderFolder(const std::wstring& folder, const std::wstring& path)
    {
        // A NUL ends a path for the system but not in a std::wstring, so the text compared here
        // could differ from the path really used.
        if (path.find(L'\0') != std::wstring::npos || folder.find(L'\0') != std::wstring::npos)
            return false;
        bool folderAbsolute = false;
        bool pathAbsolute = false;
        std::vector<std::wstring> folderSections;
        std::vector<std::wstring> pathSections;
        NormalizePath(folder, folderAbsolute, folderSections);
        NormalizePath(path, pathAbsolute, pathSections);
        // An absolute and a relative path cannot be compared without the current directory, so
        // they never match. Asking for more sections than the folder has excludes the folder
        // itself and keeps the index in the last line in range.
        if (folderAbsolute != pathAbsolute || pathSections.size() <= folderSections.size())
            return false;
        // Whole sections are compared, so "a/b" does not contain "a/bc/d". For the folder "." the
        // list is empty and anything matches here; "../x" is then refused by the last line.
        if (!std::equal(folderSections.begin(), folderSections.end(), pathSections.begin()))
            return false;
        // A relative path may not climb out through leading ".." sections of its own.
        return pathSections[folderSections.size()] != L"..";
    }

    // Walks both strings in step and returns at the first difference: "a/b" against "A\c" differs
    // at the third character, B before C, and gives -3. TCode fixes the sign of narrow characters,
    // so bytes from 0x80 up sort below ASCII whether the platform's char is signed or not.
    template <typename TChar, typename TCode>
    static int CompareDirectoryPathsT(const TChar* a, const TChar* b)
    {
        static const TChar s_empty[1] = {0};
        if (a == nullptr)
            a = s_empty;
        if (b == nullptr)
            b = s_empty;
        for (int position = 1;; ++position, ++a, ++b)
        {
            TCode ca = static_cast<TCode>(*a);
            TCode cb = static_cast<TCode>(*b);
            // A path that is the beginning of the other is the smaller one: "ab" against "abc"
            // gives -3.
            if (ca == 0)
                return cb == 0 ? 0 : -position;
            if (cb == 0)
                return position;
            if (ca >= 'a' && ca <= 'z')
                ca = static_cast<TCode>(ca - ('a' - 'A'));
            if (cb >= 'a' && cb <= 'z')
                cb = static_cast<TCode>(cb - ('a' - 'A'));
            if (ca == '\\')
                ca = '/';
            if (cb == '\\')
                cb = '/';
            if (ca != cb)
                return ca > cb ? position : -position;
        }
    }

    int CompareDirectoryPaths(const char* a, const char* b)
    {
        return CompareDirectoryPathsT<char, signed char>(a, b);
    }

    int CompareDirectoryPaths(const wchar_t* a, const wchar_t* b)
    {
        return CompareDirectoryPathsT<wchar_t, wchar_t>(a, b);
    }

    void AddPrefixToFileNames(const wchar_t* prefix, std::vector<std::wstring>& names)
    {
        if (prefix == nullptr)
            return;
        for (std::wstring& name : names)
            name.insert(0, prefix);
    }

    bool RenameFileInDirectory(const std::wstring& folder, const std::wstring& oldName,
                               const std::wstring& newName)
    {
        std::wstring base = folder;
        AddFolderSeparator(base);
        std::wstring from = base + oldName;
        std::wstring to = base + newName;
        return RenameFilePath(from.c_str(), to.c_str());
    }

    void SortFileNames(std::vector<std::wstring>& names)
    {
        std::sort(names.begin(), names.end());
    }

    void SortFileNamesDescending(std::vector<std::wstring>& names)
    {
        std::sort(names.begin(), names.end(), IsAlphabeticallyLaterString);
    }

    void SortFileNamesByFileTime(std::vector<std::wstring>& names, const std::wstring& folder)
    {
        CFunctionSwitch fs("::SFNBFT");
        std::wstring base = folder;
        AddFolderSeparator(base);
        std::vector<SFileAndTime> files;
        files.reserve(names.size());
        // The times are read once, before sorting, so the comparison sees fixed values even if a
        // file changes meanwhile.
        for (const std::wstring& name : names)
        {
            SFileAndTime file;
            file.m_wsName = name;
            unsigned long long changeTime = 0;
            unsigned long long accessTime = 0;
            unsigned long long modificationTime = 0;
            std::wstring path = base + name;
            if (GetFileTimesByPath(path.c_str(), changeTime, accessTime, modificationTime))
                file.m_ullTime = changeTime;
            files.push_back(file);
        }
        // std::sort is not stable: files changed within the same second may come out in any order
        // among themselves.
        std::sort(files.begin(), files.end(), IsTimeBefore);
        for (size_t i = 0; i < files.size(); ++i)
            names[i] = files[i].m_wsName;
    }

    bool IsAlphabeticallyLaterString(const std::wstring& a, const std::wstring& b)
    {
        // std::sort needs a strict order, so equal names must give false. When one name begins the
        // other, the longer is the later: "ab1" comes before "ab" in the descending sort.
        size_t common = std::min(a.size(), b.size());
        for (size_t i = 0; i < common; ++i)
        {
            if (a[i] != b[i])
                return a[i] > b[i];
        }
        return a.size() > b.size();
    }

    bool IsTimeBefore(const SFileAndTime& a, const SFileAndTime& b)
    {
        return a.m_ullTime < b.m_ullTime;
    }

    std::string ResolveRealPath(const std::wstring& path)
    {
        std::string narrow = WideStringToNarrow(path);
        if (narrow.empty())
            return std::string();
        // Given a null buffer, realpath allocates the result, which has to be freed after the
        // copy. It fails for an entry that does not exist, so a file still to be created gives an
        // empty string.
        char* resolved = realpath(narrow.c_str(), nullptr);
        if (!resolved)
            return std::string();
        std::string result(resolved);
        free(resolved);
        return result;
    }

    bool IsResolvedPathInsideOrEqual(const std::string& root, const std::string& path)
    {
        if (root.empty() || path.empty() || path.compare(0, root.size(), root) != 0)
            return false;
        // With the root "/a/b" the character at index 4 decides: '/' in "/a/b/c" passes, 'c' in
        // "/a/bc" does not. The root "/" already ends in the separator, so what follows it needs
        // no test.
        return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
    }
}

/*
 * Frees disk space by deleting recordings and logs in walk order, and empties whole folders on
 * request. RemoveOldFiles compares free space with a low mark, then lets the path iterator call
 * back into HandleFile, which deletes files that pass the name tests until a high mark is reached.
 * A walk stopped there keeps its place for the next call. RemoveAllFiles runs its own stack and
 * applies no name tests. Both share m_bBusy, set and cleared under the mutex, so that one run at a
 * time touches the files while the mutex itself is free.
 */
#include "Recording/OldFilesRemover.h"

#include <cstdlib>

#include "Data/XMLLogMessage.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const wchar_t DEVICE_FOLDER_PREFIX[] = L"Device ";
// Must equal the number of characters in the prefix, its trailing space included.
const size_t DEVICE_FOLDER_PREFIX_LENGTH = 7;

bool IsSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    // A text shorter than the prefix compares unequal, so no length test is needed.
    return text.compare(0, wcslen(prefix), prefix) == 0;
}

bool EndsWith(const std::wstring& text, const wchar_t* suffix)
{
    size_t length = wcslen(suffix);
    // The length test has to come first: for a shorter text the subtraction would wrap and compare
    // would throw.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The decimal number at position, as far as digits go; 0 without digits.
int ReadNumber(const std::wstring& text, size_t position)
{
    long long value = 0;
    for (; position < text.size() && IsDigit(text[position]); ++position)
    {
        // The sum is kept in 64 bits so that it can pass the int range before it is clamped:
        // "4294967296" gives 0x7FFFFFFF.
        value = value * 10 + (text[position] - L'0');
        if (value > 0x7FFFFFFF)
            return 0x7FFFFFFF;
    }
    return static_cast<int>(value);
}

// The prefixes of one file kind; the device number follows the one given as numbered.
bool MatchPrefixes(const std::wstring& name, const wchar_t* const* prefixes, size_t count, const wchar_t* numbered,
                   int& device)
{
    device = 0;
    for (size_t index = 0; index < count; ++index)
    {
        if (!StartsWith(name, prefixes[index]))
            continue;
        // Just the numbered prefix carries a device, so "DeviceLog_12.txt" gives 12 while a match
        // on another prefix leaves 0.
        if (numbered && wcscmp(prefixes[index], numbered) == 0)
            device = ReadNumber(name, wcslen(numbered));
        return true;
    }
    return false;
}

bool IsDeviceFolderName(const std::wstring& name)
{
    // The bare prefix is not enough, but what follows it is not checked to be a number.
    return name.size() > DEVICE_FOLDER_PREFIX_LENGTH && StartsWith(name, DEVICE_FOLDER_PREFIX);
}

std::wstring LastSection(const std::wstring& path)
{
    // Trailing separators are skipped first, so "/rec/Device 5/" gives "Device 5"; a path of
    // separators alone gives an empty text.
    size_t end = path.size();
    while (end > 0 && IsSeparator(path[end - 1]))
        --end;
    size_t start = end;
    while (start > 0 && !IsSeparator(path[start - 1]))
        --start;
    return path.substr(start, end - start);
}

std::wstring WithoutTrailingSeparator(std::wstring path)
{
    // A path that is a lone separator keeps it, since without it the path would be empty.
    if (path.size() > 1 && IsSeparator(path.back()))
        path.pop_back();
    return path;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name)
{
    if (folder.empty() || IsSeparator(folder.back()))
        return folder + name;
    return folder + L"/" + name;
}

bool IsStrictlyInside(const std::string& path, const std::string& root)
{
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0)
        return false;
    // The character after the root must be a separator, or "/data/rec2" would count as inside
    // "/data/rec".
    return root.back() == '/' || path[root.size()] == '/';
}

} // namespace

COldFilesRemover::COldFilesRemover() : m_fnDiskSpace(&mu::GetDiskSpaceAvailable)
{
    m_mpfiIterator.SetHandler(this);
}

bool COldFilesRemover::ComputeThresholds(unsigned long long total, long long splitThreshold,
                                         unsigned long long& low, unsigned long long& high)
{
    // The low mark is 5% of the disk. With a total of 1000 it is 50, and the high mark is 100 for
    // a split threshold of 0, 250 for 200, and 700 for 950 or more.
    low = total / 20;
    if (splitThreshold <= 0)
        high = total / 10;
    else if (static_cast<unsigned long long>(splitThreshold) >= total - low)
        high = total / 10 * 7 + total % 10 * 7 / 10;
    else
        high = low + static_cast<unsigned long long>(splitThreshold);
    // On a tiny total both marks can round to the same value, 0 and 0 for a total of 9 without a
    // split threshold; the caller then does nothing.
    return low < high;
}

bool COldFilesRemover::QueryDisk()
{
    unsigned long long total = 0;
    unsigned long long free = 0;
    // The members change only on success, so a failed query leaves the last figures in place.
    if (!m_fnDiskSpace || !m_fnDiskSpace(m_wsRecordingsRoot.c_str(), total, free))
        return false;
    m_uiNumTotalBytes = total;
    m_uiNumBytesFree = free;
    return true;
}

bool COldFilesRemover::RemoveOldFiles()
{
    CFunctionSwitch fs("OFR::ROF");
    if (!m_pmrcConfiguration)
        return false;
    {
        // The lock covers only the flag. The walk runs without it, so callbacks to the host are
        // made with the mutex free.
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (m_bBusy)
            return true;
        m_bBusy = true;
    }
    bool result = false;
    m_wsRecordingsRoot = WithoutTrailingSeparator(m_pmrcConfiguration->GetRootDir(EFTC_RECORDING));
    m_bUseNamesInFiles = m_pmrcConfiguration->m_bUseNamesInFiles;
    unsigned long long low = 0;
    unsigned long long high = 0;
    if (!m_wsRecordingsRoot.empty() && QueryDisk() && m_uiNumTotalBytes > 0 &&
        ComputeThresholds(m_uiNumTotalBytes, m_pmrcConfiguration->m_llFileSizeSplitThreshold, low, high))
    {
        if (m_uiNumBytesFree > low)
        {
            // Within these methods this is the one place that clears the full state: once full, no
            // walk is tried until free space is above the low mark again.
            m_bStorageFull = false;
            result = true;
        }
        else if (!m_bStorageFull)
        {
            // HandleFile stops the walk at this mark. The gap between the marks keeps the walk
            // from starting at every call: with 50 and 100, deletion begins at 50 free and goes on
            // to 100.
            m_uiHighThreshold = high;
            m_iDeletedThisRun = 0;
            // A stack that is not empty means the last walk was stopped part way, so this run goes
            // on from there and does not read the roots again.
            bool fresh = m_mpfiIterator.IsEmpty();
            if (fresh)
            {
                PrepareWalk();
                m_mpfiIterator.Start();
            }
            else
                m_mpfiIterator.Continue();
            // A resumed walk knows nothing of newer files: when it ends still at the low
            // mark, a new walk follows at once.
            if (!fresh && m_mpfiIterator.IsEmpty() && QueryDisk() && m_uiNumBytesFree <= low)
            {
                fresh = true;
                PrepareWalk();
                m_mpfiIterator.Start();
            }
            // Taken after a possible second walk, so it covers both; removed directories count as
            // well as files.
            result = m_iDeletedThisRun > 0;
            // A whole fresh walk could not lift free space above the low mark: full.
            if (fresh && m_mpfiIterator.IsEmpty() && QueryDisk() && m_uiNumBytesFree <= low)
                m_bStorageFull = true;
        }
        // Told at every run while the state lasts, not just at the change. m_bBusy is still set,
        // so a call from the host back into either removal method returns at once.
        if (m_bStorageFull && m_pofrhHost)
            m_pofrhHost->HandleStorageFull();
    }
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bBusy = false;
    return result;
}

void COldFilesRemover::PrepareWalk()
{
    // Besides emptying the stack this sets the generation counter back to 0, on which the test for
    // generation 2 in HandleDirectoryOpen relies.
    m_mpfiIterator.Reset();
    m_vwsRoots.clear();
    m_vwsRoots.push_back(m_wsRecordingsRoot);
    if (m_pmrcConfiguration->HasSeparateDownloadsDirectory())
    {
        std::wstring downloads = WithoutTrailingSeparator(m_pmrcConfiguration->GetRootDir(EFTC_DOWNLOADS));
        if (!downloads.empty())
            m_vwsRoots.push_back(downloads);
    }
    for (const std::wstring& root : m_vwsRoots)
    {
        // Device folders become roots too, which puts their subfolders on the same level as those
        // of the main root: "rec/0101" and "rec/Device 5/0101" are both generation 2 and are read
        // together. They are not entered in m_vwsRoots, so unlike the main roots they may be
        // deleted when closed.
        m_mpfiIterator.AddRootDirectory(root);
        std::vector<std::wstring> names;
        mu::FindSubDirectories(root.c_str(), names);
        for (const std::wstring& name : names)
            if (IsDeviceFolderName(name))
                m_mpfiIterator.AddRootDirectory(Join(root, name));
    }
}

bool COldFilesRemover::IsRoot(const std::wstring& path) const
{
    // The plain comparison works because PrepareWalk gives the iterator the very same strings, and
    // a root's full path is its parent text unchanged.
    for (const std::wstring& root : m_vwsRoots)
        if (path == root)
            return true;
    return false;
}

bool COldFilesRemover::IsInsideRoots(const std::wstring& path) const
{
    // The path needs a separator and at least one more character after the root: "/rec/a" is
    // inside "/rec", while "/rec", "/rec/" and "/rec2/a" are not. A path with "/../" in it is
    // refused even when the root matches.
    for (const std::wstring& root : m_vwsRoots)
        if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
            (IsSeparator(root.back()) || IsSeparator(path[root.size()])))
            return path.find(L"/../") == std::wstring::npos;
    return false;
}

void COldFilesRemover::Log(const wchar_t* text, const std::wstring& path, bool warning)
{
    IBaseLogger::Severity severity = warning ? IBaseLogger::SEV_WARNING : IBaseLogger::SEV_STATUS;
    // Tested before the record is built, so a message below the logger's level costs little.
    if (!m_pxlLogger || m_pxlLogger->GetLowestLoggerServerity() > severity)
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Name", path.c_str());
    record.Send(m_pxlLogger, severity);
}

void COldFilesRemover::HandleDirectoryOpen(const std::wstring& path, bool&, int generation, bool& develop)
{
    // "Device N" folders are walked as roots of their own.
    if (generation == 2 && IsDeviceFolderName(LastSection(path)))
        develop = false;
}

void COldFilesRemover::HandleDirectoryClose(const std::wstring& path, bool&)
{
    // The two roots stay, so that the recorders and the storage test always find them.
    if (IsRoot(path) || !IsInsideRoots(path))
        return;
    if (mu::DeleteDirectory(path.c_str()))
    {
        ++m_iNumDirsDeleted;
        ++m_iDeletedThisRun;
        Log(L"Old file remover deleted directory", path, false);
    }
    else
        Log(L"Old file remover failed to delete directory", path, true);
}

void COldFilesRemover::HandleFile(const std::wstring& path, bool& stop)
{
    if (!IsInsideRoots(path))
        return;
    // The last section alone is tested for named recordings, and only when the configuration uses
    // names in files; other files stay.
    if (!IsAutoGenFile(path) && !(m_bUseNamesInFiles && IsNamedRecordingFile(LastSection(path))))
        return;
    // A file in use is passed over, and as it has left the stack it is not met again until a new
    // walk.
    if (m_pofrhHost && m_pofrhHost->IsFileBeingWritten(path))
        return;
    if (!mu::DeleteFilePath(path.c_str()))
    {
        Log(L"Old file remover failed to delete file", path, true);
        // One file that cannot be deleted does not end the walk; the next one is tried.
        return;
    }
    ++m_iNumFilesDeleted;
    ++m_iDeletedThisRun;
    Log(L"Old file remover deleted file", path, false);
    // Free space is measured anew after each deletion. A failed query stops the walk too, since
    // there would be no way to tell when enough was freed.
    if (!QueryDisk() || m_uiNumBytesFree >= m_uiHighThreshold)
        stop = true;
}

int COldFilesRemover::RemoveAllFiles(const std::wstring& subdirectory, EFileTransferCategory category)
{
    CFunctionSwitch fs("OFR::RAF");
    if (!m_pmrcConfiguration)
        return 0;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // A busy remover yields 1 without this call deleting anything, so the result is a count of
        // deleted files and directories only when the run was its own.
        if (m_bBusy)
            return 1;
        m_bBusy = true;
    }
    std::wstring base = m_pmrcConfiguration->GetRootDir(category);
    std::vector<SDirElement> work;
    int deleted = 0;
    if (!base.empty())
    {
        if (!subdirectory.empty())
        {
            SDirElement start;
            start.m_wsPath = WithoutTrailingSeparator(Join(base, subdirectory));
            start.m_bDirectory = true;
            // The request names a folder of the peer's choice: it must lie inside the root.
            if (IsStrictlyInside(mu::ResolveRealPath(start.m_wsPath), mu::ResolveRealPath(base)))
                work.push_back(start);
            else
                Log(L"Failed to delete directory", start.m_wsPath, true);
        }
        else
        {
            SDirElement root;
            root.m_wsPath = WithoutTrailingSeparator(base);
            root.m_bDirectory = true;
            root.m_bExpanded = false;
            work.push_back(root);
        }
    }
    bool keepFirst = subdirectory.empty();
    // Depth first: a folder is met twice, first to put its content above it, then, once that
    // content is gone from the stack, to be deleted itself.
    while (!work.empty())
    {
        SDirElement& element = work.back();
        if (element.m_bDirectory && !element.m_bExpanded)
        {
            element.m_bExpanded = true;
            // Copied because push_back may move the vector's storage and leave element dangling;
            // the expanded flag is set before that for the same reason.
            std::wstring folder = element.m_wsPath;
            std::vector<std::wstring> names;
            mu::FindFiles(folder.c_str(), nullptr, names);
            for (const std::wstring& name : names)
            {
                SDirElement file;
                file.m_wsPath = Join(folder, name);
                work.push_back(file);
            }
            names.clear();
            mu::FindSubDirectories(folder.c_str(), names);
            for (const std::wstring& name : names)
            {
                SDirElement dir;
                dir.m_wsPath = Join(folder, name);
                dir.m_bDirectory = true;
                work.push_back(dir);
            }
            continue;
        }
        // Copied as well, since pop_back destroys the entry that element refers to.
        SDirElement done = element;
        work.pop_back();
        if (done.m_bDirectory)
        {
            // With an empty subdirectory the root itself stays.
            if (keepFirst && work.empty())
                break;
            // Tried even when something inside was left in place; a failure is logged and the loop
            // goes on with the rest.
            if (mu::DeleteDirectory(done.m_wsPath.c_str()))
            {
                ++deleted;
                ++m_iNumDirsDeleted;
                Log(L"Deleted directory", done.m_wsPath, false);
            }
            else
                Log(L"Failed to delete directory", done.m_wsPath, true);
        }
        else if (m_pofrhHost && m_pofrhHost->IsFileBeingWritten(done.m_wsPath))
            Log(L"Failed to delete file", done.m_wsPath, true);
        else if (mu::DeleteFilePath(done.m_wsPath.c_str()))
        {
            ++deleted;
            ++m_iNumFilesDeleted;
            Log(L"Deleted file", done.m_wsPath, false);
        }
        else
            Log(L"Failed to delete file", done.m_wsPath, true);
    }
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bBusy = false;
    return deleted;
}

// ---- Name tests ----

bool COldFilesRemover::IsLocationsLogFile(const std::wstring& name, int& device)
{
    static const wchar_t* const prefixes[] = {L"LocationsLog_", L"ServerLocations", L"DeviceLocations_"};
    return MatchPrefixes(name, prefixes, 3, L"DeviceLocations_", device);
}

bool COldFilesRemover::IsEventsLogFile(const std::wstring& name, int& device)
{
    static const wchar_t* const prefixes[] = {L"EventsLog_", L"ServerEvents", L"DeviceEvents_"};
    return MatchPrefixes(name, prefixes, 3, L"DeviceEvents_", device);
}

bool COldFilesRemover::IsDebugLogFile(const std::wstring& name, int& device)
{
    static const wchar_t* const prefixes[] = {L"DebugLog_", L"ServerLog", L"DeviceLog_", L"Exception_"};
    return MatchPrefixes(name, prefixes, 4, L"DeviceLog_", device);
}

bool COldFilesRemover::IsTransfersListFile(const std::wstring& name, int& device)
{
    static const wchar_t* const prefixes[] = {L"transfers_list_"};
    return MatchPrefixes(name, prefixes, 1, L"transfers_list_", device);
}

bool COldFilesRemover::IsModemDiagnosticsLogFile(const std::wstring& name)
{
    // The two fixed parts take 8 characters, so at least two must stand between them.
    if (name.size() >= 10 && StartsWith(name, L"DIAG") && EndsWith(name, L".log"))
        return true;
    if (name.size() == 18 && EndsWith(name, L".bin"))
    {
        bool digits = true;
        // 14 digits and the 4 characters of ".bin" make up the 18, as in "20240131120000.bin".
        for (size_t index = 0; index < 14; ++index)
            digits = digits && IsDigit(name[index]);
        if (digits)
            return true;
    }
    return name.size() >= 11 && StartsWith(name, L"dmlog_") && EndsWith(name, L".dml");
}

bool COldFilesRemover::IsAutoImageFile(const std::wstring& name, int& device)
{
    device = 0;
    // Has to come before the search for "Image_", which this prefix contains:
    // "StillImage_12_30_45_7.jpg" would then give 12, the number after "Image_", and not the 7 at
    // position 20.
    if (StartsWith(name, L"StillImage_"))
    {
        if (name.size() <= 20)
            return false;
        device = ReadNumber(name, 20);
        return true;
    }
    size_t at = name.find(L"Motion_");
    if (at != std::wstring::npos)
    {
        device = ReadNumber(name, at + 7);
        return true;
    }
    at = name.find(L"Image_");
    if (at != std::wstring::npos)
    {
        device = ReadNumber(name, at + 6);
        return true;
    }
    size_t dot = name.rfind(L'.');
    std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
    if (stem.find_first_not_of(L"0123456789_") != std::wstring::npos)
        return false;
    size_t first = stem.find(L'_');
    // The npos checks matter: npos + 1 wraps to 0, and the search would find the first underscore
    // again.
    size_t second = first == std::wstring::npos ? first : stem.find(L'_', first + 1);
    size_t third = second == std::wstring::npos ? second : stem.find(L'_', second + 1);
    // Underscores at 2, 5 and 8 put the device at 9: "12_30_45_7.jpg" gives 7.
    if (first != 2 || second != 5 || third != 8)
        return false;
    device = ReadNumber(stem, 9);
    return true;
}

bool COldFilesRemover::IsNamedRecordingFile(const std::wstring& name)
{
    // "hh_mm_ss_" then the device and channel names, and an extension.
    if (name.size() < 12 || EndsWith(name, L".partial"))
        return false;
    for (size_t index = 0; index < 9; ++index)
    {
        // Positions 2, 5 and 8 must be underscores and the other six digits.
        bool separator = index % 3 == 2;
        if (separator ? name[index] != L'_' : !IsDigit(name[index]))
            return false;
    }
    size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos || dot <= 9 || dot + 1 >= name.size())
        return false;
    // A second underscore is required between the names, before the extension:
    // "12_30_45_Gate_Main.mp4" passes, "12_30_45_Gate.mp4" does not.
    size_t underscore = name.find(L'_', 9);
    return underscore != std::wstring::npos && underscore < dot;
}

bool COldFilesRemover::IsAutoGenFile(const std::wstring& path)
{
    size_t dot = std::wstring::npos;
    for (size_t index = path.size(); index-- > 0;)
    {
        // A separator met before a dot means the last section has no extension; a dot in a folder
        // name does not count.
        if (IsSeparator(path[index]))
            return false;
        if (path[index] == L'.')
        {
            dot = index;
            break;
        }
    }
    if (dot == std::wstring::npos)
        return false;
    size_t start = dot;
    while (start > 0 && !IsSeparator(path[start - 1]))
        --start;
    // A name of digits and underscores alone is accepted with any extension, such as
    // "12_30_45_7.mp4". The test on start keeps out names that begin with their only dot, which
    // would pass the loop without a single character checked.
    if (start < dot)
    {
        bool numbered = true;
        for (size_t index = start; index < dot && numbered; ++index)
            numbered = IsDigit(path[index]) || path[index] == L'_';
        if (numbered)
            return true;
    }
    std::wstring name = path.substr(start);
    // The name tests need somewhere to put the device number; it is not used here.
    int device = 0;
    return IsLocationsLogFile(name, device) || IsEventsLogFile(name, device) || IsDebugLogFile(name, device) ||
           IsModemDiagnosticsLogFile(name) || IsTransfersListFile(name, device);
}

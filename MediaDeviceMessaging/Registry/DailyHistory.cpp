/*
 * Keeps history entries in memory and ties them to a text file, with separate mutexes for the list
 * and for the file. OpenDayFile turns the file date and device into a path, using the recorder
 * configuration for the folder and THistory for the name, and leaves the file open. LoadLines
 * turns such text back into entries, and ExportDeviceEntries writes chosen entries to a file of
 * its own. A failed open suppresses writing until a later open succeeds or
 * HandleConfigurationChange clears the flag.
 */
#include "Registry/DailyHistory.h"

#include <cstdio>

#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/EventsHistory.h"
#include "Registry/HistoryLineReader.h"
#include "Registry/LocationsHistory.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SystemClock.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const unsigned int LOAD_BUFFER_SIZE = 131072;
} // namespace

template <class THistory, class TEntry, class TContainer>
TDailyHistory<THistory, TEntry, TContainer>::TDailyHistory(int maxEntries)
    : m_pmrcConfiguration(nullptr), m_iLastNumber(0), m_iMaxEntries(maxEntries), m_iDeviceID(0),
      m_pClock(CSystemClock::Get()), m_bDailyMode(false), m_bFileBacked(false), m_bWriteSuppressed(false)
{
}

template <class THistory, class TEntry, class TContainer>
void TDailyHistory<THistory, TEntry, TContainer>::SetClock(IClock* clock)
{
    // Null selects the system clock, as in the constructor, so code that reads the time needs no
    // null test.
    m_pClock = clock ? clock : CSystemClock::Get();
}

template <class THistory, class TEntry, class TContainer>
void TDailyHistory<THistory, TEntry, TContainer>::HandleConfigurationChange()
{
    // The file lock covers both the close and the flag, so a thread holding it never finds one
    // changed without the other.
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    m_faFile.Close();
    m_bWriteSuppressed = false;
}

template <class THistory, class TEntry, class TContainer>
void TDailyHistory<THistory, TEntry, TContainer>::FlushFiles()
{
    CMutexProtection fileLock(m_meFileExclusion, WAIT_FOREVER);
    if (m_faFile.IsValid())
        m_faFile.Flush();
}

template <class THistory, class TEntry, class TContainer>
int TDailyHistory<THistory, TEntry, TContainer>::GetNumberOfEntries()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_vEntries.size());
}

template <class THistory, class TEntry, class TContainer>
void TDailyHistory<THistory, TEntry, TContainer>::GetDevices(CDeviceIDsSet& devices)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_vEntries.GetDevices(devices);
}

template <class THistory, class TEntry, class TContainer>
void TDailyHistory<THistory, TEntry, TContainer>::AppendDayFileName(const mu::STimeComponents& time, int device,
                                                                    const wchar_t* deviceName,
                                                                    const wchar_t* dayName, std::wstring& path)
{
    wchar_t name[64];
    // Device 7 gives deviceName followed by "7.txt", and the date is not used. Device 0 on 5 March
    // 2024 gives dayName followed by "2024_03_05.txt"; the zero padding makes names sort by date.
    // Negative numbers also take the dated form.
    if (device > 0)
        std::swprintf(name, sizeof(name) / sizeof(name[0]), L"%ls%d.txt", deviceName, device);
    else
        std::swprintf(name, sizeof(name) / sizeof(name[0]), L"%ls%04d_%02d_%02d.txt", dayName, time.m_iYear,
                      time.m_iMonth, time.m_iDay);
    path += name;
}

template <class THistory, class TEntry, class TContainer>
bool TDailyHistory<THistory, TEntry, TContainer>::OpenDayFile(std::wstring& path)
{
    // m_tcFileDate must be set before the call. This exit leaves the suppression flag as it was,
    // unlike the folder and file failures below.
    if (!mu::IsCurrentTimeSane(m_tcFileDate) || !m_pmrcConfiguration)
        return false;
    std::wstring relative;
    std::wstring folder;
    path.clear();
    if (!m_pmrcConfiguration->CreateDirectoryForNewFile(EFTC_RECORDING, m_tcFileDate, m_iDeviceID, relative, folder))
    {
        m_bWriteSuppressed = true;
        return false;
    }
    // AppendFileNameForTime adds to the string it is given, so the separator has to be there
    // first.
    mu::AddFolderSeparator(folder);
    THistory::AppendFileNameForTime(m_tcFileDate, m_iDeviceID, folder);
    path = folder;
    // The torn line is ended only once the open has succeeded. Without that step the next entry
    // appended would run on from a half-written line, and both would be lost to the parser. If
    // either part fails the file is closed, so IsValid does not report a file that must not be
    // written.
    if (!m_faFile.Open(path.c_str(), CFileAccess::FM_RW_CREATE, false) || !CHistoryLineReader::EndTornLine(m_faFile))
    {
        m_faFile.Close();
        m_bWriteSuppressed = true;
        return false;
    }
    m_bWriteSuppressed = false;
    return true;
}

template <class THistory, class TEntry, class TContainer>
void TDailyHistory<THistory, TEntry, TContainer>::LoadLines(CFileAccess& file, std::vector<TEntry>& entries)
{
    if (!file.IsValid() || file.GetSize() == 0)
        return;
    CHistoryLineReader reader(LOAD_BUFFER_SIZE);
    reader.Attach(&file);
    std::string line;
    for (;;)
    {
        CHistoryLineReader::EReadResult result = reader.ReadLine(line, THistory::MAX_LINE_LENGTH);
        if (result == CHistoryLineReader::HLR_END)
            break;
        // A result that is neither a line nor the end skips just that line; loading goes on with
        // the next one.
        if (result != CHistoryLineReader::HLR_LINE)
            continue;
        // A fresh entry for each line keeps fields set by a failed parse out of the next entry.
        // Results are appended, so what the vector already held stays in front.
        TEntry entry;
        if (THistory::ParseLogEntryFromTextLine(line, entry))
            entries.push_back(entry);
    }
}

template <class THistory, class TEntry, class TContainer>
int TDailyHistory<THistory, TEntry, TContainer>::ExportDeviceEntries(const wchar_t* path,
                                                                     const CDeviceIDsSet& devices,
                                                                     PFN_EntryDevice deviceOf)
{
    if (!path)
        return 0;
    // The list lock is held through the disk writes as well, so the export shows one consistent
    // list, while logging that needs this lock waits. The day file is not touched, so its lock is
    // not taken.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CFileAccess file;
    int written = 0;
    for (const auto& entry : m_vEntries)
    {
        if (!devices.Find(deviceOf(entry)))
            continue;
        // The file is created at the first matching entry. When no entry matches, nothing is
        // created, a file already at the path keeps its content, and the result is 0.
        if (!file.IsValid())
        {
            std::wstring folder(path);
            std::wstring name;
            mu::RemoveLastFolderNameSection(folder, name);
            // An empty folder part, as with a bare file name, leaves no directory to create.
            if (!folder.empty() && !mu::CreateDirectoriesPath(folder))
                break;
            if (!file.Open(path, CFileAccess::FM_CREATE_OVERWRITE, false))
                break;
        }
        std::string line;
        THistory::EntryToTextLine(entry, line);
        // A short write ends the export and its line is not counted: if the third of five lines
        // fails, the result is 2, and the lines already written stay in the file.
        if (file.Write(line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size()))
            break;
        ++written;
    }
    return written;
}

// The member bodies are visible only in this source file, so each history type needs its explicit
// instantiation here; a new one without it would fail to link.
template class TDailyHistory<CEventsHistory, SEventHistoricalEntry, CEventsHistoryContainer>;
template class TDailyHistory<CLocationsHistory, SLocationHistoricalEntry, CLocationsHistoryContainer>;

#pragma once

// The history of device position fixes: daily text files, one line per fix:
//   "YYYY/MM/DD hh:mm:ss" (local time) "vuz:DeviceID=%d vuz:Latitude=%3.6f vuz:Longitude=%3.6f"
//   [" vuz:Height=%g"] [" vuz:GlobalDate=YYYYMMDD"] [" vuz:GlobalTime=hhmmss"] CR LF
// The server's shared history writes "LocationsLog_%04d_%02d_%02d.txt" in the recordings folder
// of the day, a device's own history "DeviceLocations_%d.txt" in the device's folder of the
// day. Temporary histories read one file and export the fixes of chosen devices; playback
// histories open a file read-only and search it by time.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Registry/DailyHistory.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/DeviceIDsSet.h"
#include "Runtime/FileAccess.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/PredictedAllocator.h"
#include "Wire/LocationPacket.h"

class CHistoryLineReader;
class CMediaRecorderConfiguration;
class IClock;

struct SLocationHistoricalEntry
{
    int m_iNumber = 0;                // running number, from 1
    unsigned long long m_ullTime = 0; // Unix seconds when logged, or the line's time; 0: empty
    SLocationPacket m_lpFix;

    bool IsEmpty() const { return m_ullTime == 0; }
};

// The entries of a history in logging order; up to INLINE_ENTRIES of them need no heap memory.
class CLocationsHistoryContainer
    : public std::vector<SLocationHistoricalEntry, PredictedAllocator<SLocationHistoricalEntry, 10>>
{
public:
    static constexpr size_t INLINE_ENTRIES = 10;

    CLocationsHistoryContainer() { reserve(INLINE_ENTRIES); }
    CLocationsHistoryContainer(const CLocationsHistoryContainer&) = delete;
    CLocationsHistoryContainer& operator=(const CLocationsHistoryContainer&) = delete;

    void GetDevices(CDeviceIDsSet& devices) const;
};

class CLocationsHistory
    : public TDailyHistory<CLocationsHistory, SLocationHistoricalEntry, CLocationsHistoryContainer>
{
public:
    // Fixes a history that is not file-backed holds at most.
    static constexpr int MAX_MEMORY_ENTRIES = 256;
    // Longer lines are passed over when a file is loaded.
    static constexpr int MAX_LINE_LENGTH = 1000;
    // Lines and read buffer of the search by time.
    static constexpr int SEARCH_LINE_LENGTH = 512;

    // Answers of FindByTime.
    enum EFindResult
    {
        FBT_NOT_FOUND = 1,
        FBT_SAME_FIX = 2,
        FBT_NEW_FIX = 3
    };

    CLocationsHistory();
    // Writes what is still held, then closes the file.
    ~CLocationsHistory();
    CLocationsHistory(const CLocationsHistory&) = delete;
    CLocationsHistory& operator=(const CLocationsHistory&) = delete;

    // Appends "LocationsLog_%04d_%02d_%02d.txt" for device 0, "DeviceLocations_%d.txt" for a device.
    static void AppendFileNameForTime(const mu::STimeComponents& time, int device, std::wstring& path);

    // The path of the file last opened.
    const std::wstring& GetFilePath() const { return m_wsFilePath; }

    // The number of entries held afterwards, -1 when refused.
    int LogLocation(const SLocationPacket& fix, bool writeNow);
    // Writes the held entries (removing them when asked); how many were held.
    int WriteMemoryLocationsToFiles(bool remove);
    // Writes what is held, then closes the file.
    void CloseFiles();
    void Close() { CloseFiles(); }

    // Appends the file's lines; the file stays open read-only.
    bool ReadLocationsLogFile(const std::wstring& path);
    // Opens the file read-only for FindByTime.
    bool OpenLocationsLogFileForReading(const std::wstring& path);
    // The fix of the device valid at the time (Unix seconds): an EFindResult.
    int FindByTime(int device, unsigned long long time, SLocationHistoricalEntry& entry);
    // The entries of the devices, in list order, into a new file; the number of lines written.
    int ExportSpecificDeviceLocations(const wchar_t* path, const CDeviceIDsSet& devices);

    // The text of a fix after the time and its space.
    static void LocationPacketToString(const SLocationPacket& fix, std::wstring& text);
    static bool LocationPacketFromString(const std::wstring& text, SLocationPacket& fix);
    // The line of an entry with its CR LF, in UTF-8.
    static void EntryToTextLine(const SLocationHistoricalEntry& entry, std::string& line);
    // One line without its CR LF; false for a line that is not an entry.
    static bool ParseLogEntryFromTextLine(const std::string& line, SLocationHistoricalEntry& entry);

private:
    // Lock held when file-backed (the loaded lines are added to the list).
    bool OpenLocationsLogFile();
    int AddEntriesFromFile();
    // Writes one line, switching the day file in daily mode.
    bool WriteLocationEntryToFile(const SLocationHistoricalEntry& entry, bool& switched);
    // The search's read position and jumps.
    void JumpTo(unsigned long long position);
    void ResetSearch();

    // m_meFileExclusion is taken after m_meExclusion when both are held; it guards the path too.
    std::wstring m_wsFilePath;
    std::unique_ptr<CHistoryLineReader> m_upReader; // made by the first search
    SLocationHistoricalEntry m_lheCurrent; // last fix of the searched device at or before the time
    SLocationHistoricalEntry m_lheNext;    // first line after the time
    SLocationHistoricalEntry m_lheFirst;   // first line of the file
};

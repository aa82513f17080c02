#pragma once

// The history of device events: in memory and in daily text files, one line per event:
//   "YYYY/MM/DD hh:mm:ss" (local time), a space, the event's attributes as in its XML start
//   tag (each with a leading space), CR LF; UTF-8 without a signature.
// The server's shared history writes "EventsLog_%04d_%02d_%02d.txt" in the recordings folder of
// the day; a device's own history writes "DeviceEvents_%d.txt" in the device's folder of the
// day. Temporary histories read one such file and export the events of chosen devices.
//
// CR and LF inside attribute values are written as "&#13;" and "&#10;" so that no event text
// can end a line early; reading turns them back.

#include <atomic>
#include <string>
#include <vector>

#include "Registry/DailyHistory.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/DeviceIDsSet.h"
#include "Runtime/FileAccess.h"
#include "Runtime/MutualExclusion.h"
#include "Wire/CaptureDeviceEvent.h"

class CMediaRecorderConfiguration;
class IClock;
class IHasLastDeviceStatus;

struct SEventHistoricalEntry
{
    int m_iNumber = 0;                // running number, from 1
    unsigned long long m_ullTime = 0; // Unix seconds when logged
    SCaptureDeviceEvent m_cdeEvent;
};

class CEventsHistoryContainer : public std::vector<SEventHistoricalEntry>
{
public:
    void GetDevices(CDeviceIDsSet& devices) const;
};

class CEventsHistory : public TDailyHistory<CEventsHistory, SEventHistoricalEntry, CEventsHistoryContainer>
{
public:
    // Unwritten entries a history that is not file-backed holds at most.
    static constexpr int MAX_MEMORY_ENTRIES = 256;
    // Longer lines are passed over when a file is read.
    static constexpr int MAX_LINE_LENGTH = 1000;

    CEventsHistory();
    // Writes what is still held, then closes the file.
    ~CEventsHistory();
    CEventsHistory(const CEventsHistory&) = delete;
    CEventsHistory& operator=(const CEventsHistory&) = delete;

    // Appends "EventsLog_%04d_%02d_%02d.txt" for device 0, "DeviceEvents_%d.txt" for a device.
    static void AppendFileNameForTime(const mu::STimeComponents& time, int device, std::wstring& path);

    // Not owned: device, channel and zone names for display. It may be replaced while the
    // history is used, and must outlive its use here.
    void SetLastDeviceStatusSource(IHasLastDeviceStatus* source) { m_phldsStatusSource = source; }
    IHasLastDeviceStatus* GetLastDeviceStatusSource() const { return m_phldsStatusSource.load(); }

    // Makes the history file-backed and loads today's file.
    bool InitCurrentLog();
    // The list position of the new entry, 0 when a new day's file dropped the older entries,
    // -1 when refused (full) or dropped as a repeat. newDate tells whether a write opened the
    // file of a new date.
    int LogEvent(const SCaptureDeviceEvent& event, bool writeNow, bool* newDate = nullptr);
    // Writes every entry not yet in the file.
    void WriteMemoryEntriesToFiles();
    // Writes what is held, then closes the file.
    void CloseFiles();

    // The display form of one entry; false outside the list.
    bool GetEventEntry(int position, int& number, std::wstring& time, std::wstring& device, std::wstring& type,
                       std::wstring& element, std::wstring& value, std::wstring& comment);

    // Replaces the list by the lines of the file; false (list unchanged) when it cannot be opened.
    bool ReadEventsLogFile(const wchar_t* path);
    // The entries of the devices, in list order, into a new file; the number of lines written.
    int ExportSpecificDeviceEvents(const wchar_t* path, const CDeviceIDsSet& devices);

    // One line of a file, without its CR LF, into an entry (number and time of the entry set
    // by the caller or from the line); false for a line that is not an entry.
    static bool ParseLogEntryFromTextLine(const std::string& line, SEventHistoricalEntry& entry);
    // The line of an entry with its CR LF, in UTF-8.
    static void EntryToTextLine(const SEventHistoricalEntry& entry, std::string& line);

private:
    bool OpenEventsLogFile();
    // Appends the file's lines from its current position; the number added. Lock held.
    int AddEntriesFromFile();
    // Writes one line, switching the day file in daily mode. Without the history lock.
    bool WriteLogEntryToFile(const SEventHistoricalEntry& entry, bool& newDate);
    // Writes the entries not yet in the file; one that fails stays held and is tried again
    // by the next run.
    void WritePendingEntries(bool& newDate);

    // m_meFileExclusion is taken before m_meExclusion when both are held.
    std::atomic<IHasLastDeviceStatus*> m_phldsStatusSource;
    int m_iEntriesInFile; // from the front of the list
};

#pragma once

// What the events and locations histories share: the entries in logging order, the daily text
// file of the recordings folder that holds them, the settings of the history, and export. A
// history names itself as THistory (its static MAX_LINE_LENGTH, EntryToTextLine and
// ParseLogEntryFromTextLine are used) and keeps its own rules of logging and writing; which
// of the two locks it takes first when it holds both is its own rule too.

#include <string>
#include <vector>

#include "Runtime/CalendarTime.h"
#include "Runtime/DeviceIDsSet.h"
#include "Runtime/FileAccess.h"
#include "Runtime/MutualExclusion.h"

class CMediaRecorderConfiguration;
class IClock;

template <class THistory, class TEntry, class TContainer>
class TDailyHistory
{
public:
    TDailyHistory(const TDailyHistory&) = delete;
    TDailyHistory& operator=(const TDailyHistory&) = delete;

    // Not owned: the folders of the day files come from it.
    void SetRecorderConfiguration(CMediaRecorderConfiguration* configuration) { m_pmrcConfiguration = configuration; }
    CMediaRecorderConfiguration* GetRecorderConfiguration() const { return m_pmrcConfiguration; }
    // Daily mode: the history opens and switches its day file by itself.
    void SetDailyMode(bool daily) { m_bDailyMode = daily; }
    bool IsDailyMode() const { return m_bDailyMode; }
    bool IsFileBacked() const { return m_bFileBacked; }
    bool IsWriteSuppressed() const { return m_bWriteSuppressed; }
    // 0 for the shared history.
    void SetDeviceID(int device) { m_iDeviceID = device; }
    int GetDeviceID() const { return m_iDeviceID; }
    // The clock of the entries' times (the system's when null); it outlives the history.
    void SetClock(IClock* clock);

    // Closes the file and lets writing try again under the new configuration.
    void HandleConfigurationChange();
    void FlushFiles();

    int GetNumberOfEntries();
    void GetDevices(CDeviceIDsSet& devices);

protected:
    // The device of an entry, for export.
    typedef int (*PFN_EntryDevice)(const TEntry& entry);

    explicit TDailyHistory(int maxEntries);
    ~TDailyHistory() = default;

    // Appends deviceName + "%d.txt" for a device, dayName + "%04d_%02d_%02d.txt" for device 0.
    static void AppendDayFileName(const mu::STimeComponents& time, int device, const wchar_t* deviceName,
                                  const wchar_t* dayName, std::wstring& path);
    // Opens (creating folders and file) the day file of m_tcFileDate for reading and writing
    // and ends a torn last line. Suppresses writing when the folder or the file cannot be
    // made; false then, and without a sane date or a configuration. The file's path goes to
    // path once the folder is there, else path is empty.
    bool OpenDayFile(std::wstring& path);
    // Every complete line of the file from its current position; longer lines and lines that
    // are not entries are passed over.
    static void LoadLines(CFileAccess& file, std::vector<TEntry>& entries);
    // The entries of the devices, in list order, into a new file; the number of lines written.
    int ExportDeviceEntries(const wchar_t* path, const CDeviceIDsSet& devices, PFN_EntryDevice deviceOf);

    CMutualExclusion m_meFileExclusion; // guards the file, its date and write suppression
    CMutualExclusion m_meExclusion;     // guards the list and the counters
    TContainer m_vEntries;
    CMediaRecorderConfiguration* m_pmrcConfiguration;
    mu::STimeComponents m_tcFileDate; // local date of the open file
    int m_iLastNumber;
    int m_iMaxEntries;
    int m_iDeviceID;
    CFileAccess m_faFile;
    IClock* m_pClock;
    bool m_bDailyMode;
    bool m_bFileBacked;
    bool m_bWriteSuppressed;
};

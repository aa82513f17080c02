#pragma once

// The history of device events: the server's shared one (daily "EventsLog_" files) or one per
// device ("DeviceEvents_<id>" files in the device's folders). Events are kept in memory, at
// most MAX_MEMORY_ENTRIES of them, until WriteMemoryEntriesToFiles takes them.
//
// The day files are not written yet: the file operations do nothing and the entries a write
// takes are dropped.

#include <deque>
#include <set>
#include <string>

#include "Runtime/MutualExclusion.h"
#include "Wire/CaptureDeviceEvent.h"

class CMediaRecorderConfiguration;
class IHasLastDeviceStatus;
namespace mu
{
struct STimeComponents;
}

class CEventsHistory
{
public:
    // Beyond it the oldest held entry goes.
    static const size_t MAX_MEMORY_ENTRIES = 4096;

    CEventsHistory();
    CEventsHistory(const CEventsHistory&) = delete;
    CEventsHistory& operator=(const CEventsHistory&) = delete;

    // Appends "EventsLog_%04d_%02d_%02d.txt" for device 0, "DeviceEvents_%d.txt" for a device.
    static void AppendFileNameForTime(const mu::STimeComponents& time, int device, std::wstring& path);

    // Not owned.
    void SetRecorderConfiguration(CMediaRecorderConfiguration* configuration) { m_pmrcConfiguration = configuration; }
    CMediaRecorderConfiguration* GetRecorderConfiguration() const { return m_pmrcConfiguration; }
    // Not owned: where device names and status come from.
    void SetLastDeviceStatusSource(IHasLastDeviceStatus* source) { m_phldsStatusSource = source; }
    IHasLastDeviceStatus* GetLastDeviceStatusSource() const { return m_phldsStatusSource; }
    void SetPerDevice(bool perDevice) { m_bPerDevice = perDevice; }
    bool IsPerDevice() const { return m_bPerDevice; }
    void SetDeviceID(int device) { m_iDeviceID = device; }
    int GetDeviceID() const { return m_iDeviceID; }

    // Keeps the event; with writeNow the held entries are written at once.
    void LogEvent(const SCaptureDeviceEvent& event, bool writeNow);
    // The entries not yet written go to the day file; their number.
    int WriteMemoryEntriesToFiles();
    int GetNumMemoryEntries();
    // How many entries the writes took so far.
    long long GetNumWrittenEntries();

    // Reading and export of day files (not kept yet: nothing is read or written).
    bool ReadEventsLogFile(const std::wstring& path);
    int ExportSpecificDeviceEvents(const std::wstring& path, const std::set<int>& devices);
    void GetDevices(std::set<int>& devices);

    // No file is open yet: these do nothing.
    void HandleConfigurationChange();
    void CloseFiles();
    void FlushFiles();

private:
    CMutualExclusion m_meExclusion;   // guards the entries and the count
    std::deque<SCaptureDeviceEvent> m_dqEntries;
    long long m_llWritten;
    CMediaRecorderConfiguration* m_pmrcConfiguration;
    IHasLastDeviceStatus* m_phldsStatusSource;
    bool m_bPerDevice;
    int m_iDeviceID;
};

#pragma once

// The history of device location fixes: the server's shared one (daily "LocationsLog_" files)
// or one per device ("DeviceLocations_<id>" files in the device's folders). Fixes are held in
// memory, at most MAX_MEMORY_FIXES of them, until WriteMemoryLocationsToFiles takes them.
//
// The day files are not written yet: the file operations do nothing and the fixes a write
// takes are dropped.

#include <deque>
#include <set>
#include <string>

#include "Runtime/MutualExclusion.h"
#include "Wire/LocationPacket.h"

class CMediaRecorderConfiguration;
namespace mu
{
struct STimeComponents;
}

class CLocationsHistory
{
public:
    // Beyond it the oldest held fix goes.
    static const size_t MAX_MEMORY_FIXES = 4096;

    CLocationsHistory();
    CLocationsHistory(const CLocationsHistory&) = delete;
    CLocationsHistory& operator=(const CLocationsHistory&) = delete;

    // Appends "LocationsLog_%04d_%02d_%02d.txt" for device 0, "DeviceLocations_%d.txt" for a
    // device.
    static void AppendFileNameForTime(const mu::STimeComponents& time, int device, std::wstring& path);

    // Not owned.
    void SetRecorderConfiguration(CMediaRecorderConfiguration* configuration) { m_pmrcConfiguration = configuration; }
    CMediaRecorderConfiguration* GetRecorderConfiguration() const { return m_pmrcConfiguration; }
    void SetPerDevice(bool perDevice) { m_bPerDevice = perDevice; }
    bool IsPerDevice() const { return m_bPerDevice; }
    void SetDeviceID(int device) { m_iDeviceID = device; }
    int GetDeviceID() const { return m_iDeviceID; }

    // Keeps the fix; with writeNow the held fixes are written at once. Returns the number
    // of fixes held afterwards.
    int LogLocation(const SLocationPacket& fix, bool writeNow);
    // The held fixes go to the day file, and leave memory when erase is set; their number.
    int WriteMemoryLocationsToFiles(bool erase);
    int GetNumMemoryLocations();
    long long GetNumWrittenLocations();

    // Reading and export of day files (not kept yet: nothing is read or written).
    bool ReadLocationsLogFile(const std::wstring& path);
    int ExportSpecificDeviceLocations(const std::wstring& path, const std::set<int>& devices);
    void GetDevices(std::set<int>& devices);

    // No file is open yet: these do nothing.
    void HandleConfigurationChange();
    void CloseFiles();
    void FlushFiles();

private:
    CMutualExclusion m_meExclusion;   // guards the fixes and the count
    std::deque<SLocationPacket> m_dqFixes;
    long long m_llWritten;
    CMediaRecorderConfiguration* m_pmrcConfiguration;
    bool m_bPerDevice;
    int m_iDeviceID;
};

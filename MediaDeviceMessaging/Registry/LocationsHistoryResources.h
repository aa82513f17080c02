#pragma once

// The locations files of one recording folder, opened read-only and searched by time in the
// order they were added: "ServerLocations.txt", the device's own "DeviceLocations_<id>.txt",
// then the shared daily "LocationsLog_*.txt" files in name order. One playback at a time.

#include <memory>
#include <string>
#include <vector>

class CLocationsHistory;
struct SLocationPacket;

class CLocationsHistoryResources
{
public:
    CLocationsHistoryResources();
    ~CLocationsHistoryResources();

    CLocationsHistoryResources(const CLocationsHistoryResources&) = delete;
    CLocationsHistoryResources& operator=(const CLocationsHistoryResources&) = delete;

    // Opens the locations files of the folder (ending with a separator) after those held.
    void Prepare(int device, const std::wstring& folder);
    // Opens one file for searching; false (nothing added) when it cannot be opened.
    bool AddLocationsFile(const std::wstring& path);
    // True only when a new fix applies at the time (Unix seconds); it is copied into the fix.
    bool FindNewLocation(unsigned long long time, SLocationPacket& fix);
    // Closes every file; the histories stay until destruction.
    void Close();

    // The paths of the opened files, in search order.
    void GetFilePaths(std::vector<std::wstring>& paths) const;

private:
    std::vector<std::unique_ptr<CLocationsHistory>> m_vHistories;
    int m_iDeviceID;
    std::wstring m_wsFolder;
};

#pragma once

// Finds, for a played-back device and a moment, the position that applied then, from the
// locations files in the recording's folder. Used by one playback agent; takes no lock.

#include <memory>
#include <string>

class CLocationsHistoryResources;

struct SLocationPlaybackPacket;

class CPlaybackLocationFinder
{
public:
    CPlaybackLocationFinder();
    ~CPlaybackLocationFinder();

    CPlaybackLocationFinder(const CPlaybackLocationFinder&) = delete;
    CPlaybackLocationFinder& operator=(const CPlaybackLocationFinder&) = delete;

    void SetDeviceID(int device) { m_iDeviceID = device; }
    int GetDeviceID() const { return m_iDeviceID; }
    // The recording's folder, ending with a folder separator.
    void SetFolder(const std::wstring& folder) { m_wsFolder = folder; }
    const std::wstring& GetFolder() const { return m_wsFolder; }

    // Opens the locations files of the folder for the device, after those already open.
    void Prepare();
    // True only when a new fix of the device applies at the moment (Unix seconds); the fix is
    // then written into the packet's location fields.
    bool FindNewLocation(unsigned long long time, SLocationPlaybackPacket* packet);
    // Closes what Prepare opened.
    void Close();

    CLocationsHistoryResources* GetResources() const { return m_upResources.get(); }

private:
    int m_iDeviceID;
    std::wstring m_wsFolder;
    std::unique_ptr<CLocationsHistoryResources> m_upResources;
};

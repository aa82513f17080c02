#pragma once

// The download mode every new download agent takes. The administration sets it to 3 at
// start-up, before the server opens its ports.

#include <atomic>

class CFileDownloadsConfiguration
{
public:
    CFileDownloadsConfiguration() = default;
    CFileDownloadsConfiguration(const CFileDownloadsConfiguration&) = delete;
    CFileDownloadsConfiguration& operator=(const CFileDownloadsConfiguration&) = delete;

    void Reset() { m_iDownloadMode = 0; }
    int GetDownloadMode() const { return m_iDownloadMode.load(); }
    void SetDownloadMode(int mode) { m_iDownloadMode = mode; }

private:
    std::atomic<int> m_iDownloadMode{0};
};

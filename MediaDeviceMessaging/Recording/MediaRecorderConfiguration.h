#pragma once

// The settings of the local recording service and the one authority for where stored files
// go: the root folder of each file-transfer category and the dated folder of a file of a
// given device and day:
//   root / ["Device %d" /] "%04d" / "%02d <month name>" / "%02d"
// The settings have no lock of their own: they change only when an administrator applies
// new settings.

#include <string>
#include <vector>

#include "Data/DailyLogFolder.h"
#include "Runtime/CalendarTime.h"
#include "Wire/MediaRecorderStatus.h"
#include "Wire/MessagingEnumerations.h"

class CMediaRecorderConfiguration : public IDailyLogFolder
{
public:
    CMediaRecorderConfiguration();

    // Empty roots, no per-device folders.
    void Reset();

    void SetRootDir(const std::wstring& root);
    void SetDownloadsRoot(const std::wstring& root);
    // The downloads root for Downloads when one is set; the recordings root otherwise.
    const std::wstring& GetRootDir(const EFileTransferCategory& category) const;

    // "Device %d" and a separator for device > 0; empty otherwise.
    void GetDevicePrefixFolder(int device, std::wstring& out) const;
    // The prefix under the recordings or the downloads rule (empty while its switch is off).
    void GetDeviceRecordingsPrefixFolder(int device, std::wstring& out) const;
    void GetDeviceDownloadsPrefixFolder(int device, std::wstring& out) const;
    // Recording and Downloads use their rule; other categories leave out as it was.
    void GetDevicePrefixFolder(int device, EFileTransferCategory category, std::wstring& out) const;

    // The dated folder of a file: relative is the part below the category's root, full the
    // whole path; neither ends in a separator. False when the root is empty.
    bool GetDirectoryForTime(EFileTransferCategory category, const mu::STimeComponents& time, int device,
                             std::wstring& relative, std::wstring& full) const;
    // As GetDirectoryForTime, then creates every missing folder of the full path.
    bool CreateDirectoryForNewFile(EFileTransferCategory category, const mu::STimeComponents& time, int device,
                                   std::wstring& relative, std::wstring& full) const;
    // The recordings folder of the day, without a device level.
    bool CreateDailyLogFolder(const mu::STimeComponents& day, std::wstring& relative,
                              std::wstring& full) const override;

    std::wstring m_wsRootDirectory;            // root of the recordings tree
    std::wstring m_wsDownloadsRoot;            // separate downloads root; empty = the recordings root
    bool m_bSeparateDeviceFolders;             // recordings get a per-device level
    bool m_bSeparateDownloadsDeviceFolders;    // downloads get a per-device level
};

#pragma once

// The settings of the local recording service and the one authority for where stored files
// go: the root folder of each file-transfer category and the dated folder of a file of a
// given device and day:
//   root / ["Device %d" /] "%04d" / "%02d <month name>" / "%02d"
// The settings have no lock of their own: they change only when an administrator applies
// new settings.

#include <string>
#include <vector>

#include "Runtime/CalendarTime.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

// The recordings a recording service is running, one entry per recording. A plain value.
struct SMediaRecorderStatus
{
    struct SRecordingProperties
    {
        SRecordingProperties();

        // Attributes "vuz:Identifier" and "vuz:Manual"; children "vuz:DeviceID" (text),
        // "vuz:VideoChannel" and "vuz:AudioChannel" (attribute "vuz:Index").
        void SyncXML(CEasyXMLNode& element, bool bSave);

        int m_iRecordingID;
        int m_iDeviceID;
        int m_iVideoChannel; // -1: no video
        int m_iAudioChannel; // -1: no audio
        bool m_bManual;
    };

    // Binds the child "vuz:Recordings" of element (appended when writing), one "vuz:Recording"
    // per entry; reading replaces the list (an absent "vuz:Recordings" empties it).
    void SyncXML(CEasyXMLNode& element, bool bSave);

    std::vector<SRecordingProperties> m_vRecordings;
};

class CMediaRecorderConfiguration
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

    std::wstring m_wsRootDirectory;            // root of the recordings tree
    std::wstring m_wsDownloadsRoot;            // separate downloads root; empty = the recordings root
    bool m_bSeparateDeviceFolders;             // recordings get a per-device level
    bool m_bSeparateDownloadsDeviceFolders;    // downloads get a per-device level
};

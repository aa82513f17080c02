#pragma once

// The settings of the local recording service and the one authority for where stored files
// go: the root folder of each file-transfer category and the dated folder of a file of a
// given device and day:
//   root / ["Device %d" /] "%04d" / "%02d <month name>" / "%02d"
// Kept in the settings file and exchanged as the XML message of type 8 under
// "vuz:MediaRecorderConfig". The administration pages change the live settings on a request
// thread while the recording, storage and input threads read them: the two roots are guarded
// by the settings' own lock and handed out as copies, and the scalar switches are atomic.

#include <atomic>
#include <string>

#include "Data/DailyLogFolder.h"
#include "Data/XMLAble.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/MutualExclusion.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

// A remote file system for the recordings; kept and exchanged, used by nothing.
struct SRemoteFileSystem
{
    SRemoteFileSystem() { Reset(); }
    void Reset();

    ERemoteFileSystemType m_eType;
    std::wstring m_wsAddress;
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;   // an administrator's setting, stored as entered
};

// XOR scrambling of media files with an administrator's key.
struct SFileEncryption
{
    SFileEncryption() { Reset(); }
    void Reset();

    bool m_bEnable;
    std::wstring m_wsKey;
};

class CMediaRecorderConfiguration : public IDailyLogFolder, public IXMLAble
{
public:
    CMediaRecorderConfiguration();

    // Writes "vuz:MediaRecorderConfig" under parent; reads from that element itself.
    void ToXML(CEasyXMLNode& parent) override;
    void FromXML(CEasyXMLNode& element) override;
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;   // 8
    // Binds every field both ways; a missing child or attribute leaves its field unchanged.
    void SyncXML(CEasyXMLNode& node, bool write);

    // The defaults: empty roots, no size or time split, 60 s event time, no ring buffer,
    // motion recording, old-file removal, locations and events on, Raw audio and video files,
    // FLV for both together, no remote file system and no encryption.
    void Reset();

    void SetRootDir(const std::wstring& root);
    void SetDownloadsRoot(const std::wstring& root);
    // The downloads root for Downloads when one is set; the recordings root otherwise.
    std::wstring GetRootDir(const EFileTransferCategory& category) const;
    // The downloads root as set (empty when none).
    std::wstring GetDownloadsRoot() const;
    // A downloads root that is set and differs from the recordings root.
    bool HasSeparateDownloadsDirectory() const;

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

    // The pass phrase that signed files are signed with: a secret of the server parameters
    // file, never part of the record's XML nor touched by Reset.
    void SetSignaturePassPhrase(const std::string& passPhrase) { m_strSignaturePassPhrase = passPhrase; }
    const std::string& GetSignaturePassPhrase() const { return m_strSignaturePassPhrase; }

    std::atomic<long long> m_llFileSizeSplitThreshold;   // bytes; 0 = no size limit
    std::atomic<int> m_iRecordingEventTime;              // seconds a trigger recording goes on
    std::atomic<int> m_iBufferSize;                      // bytes of the recording ring; 0 = none
    std::atomic<int> m_iFileTimeSplitThreshold;          // seconds; 0 = no time limit
    std::atomic<bool> m_bEnableFileSystemOptimizations;  // kept and exchanged only
    std::atomic<bool> m_bVerifyWrites;                   // kept and exchanged only
    std::atomic<bool> m_bRecordIfMotionDetected;
    std::atomic<bool> m_bDeleteOldFiles;
    std::atomic<bool> m_bSignFiles;
    std::atomic<bool> m_bRecordLocations;
    std::atomic<bool> m_bRecordVideoOnAlarm;
    std::atomic<bool> m_bRecordAudioOnAlarm;
    std::atomic<bool> m_bRecordEvents;
    std::atomic<bool> m_bUseNamesInFiles;
    std::atomic<bool> m_bRecordMediaTraffic;
    std::atomic<bool> m_bSeparateDeviceFolders;          // recordings get a per-device level
    std::atomic<bool> m_bSeparateDownloadsDeviceFolders; // downloads get a per-device level
    std::atomic<EMediaFileFormat> m_eAudioFileFormat;
    std::atomic<EMediaFileFormat> m_eVideoFileFormat;
    std::atomic<EMediaFileFormat> m_eAudioVideoFileFormat;
    SRemoteFileSystem m_rfsRemoteFileSystem;
    SFileEncryption m_feFileEncryption;

private:
    mutable CMutualExclusion m_meRoots;   // guards the two roots
    std::wstring m_wsRootDirectory;       // root of the recordings tree
    std::wstring m_wsDownloadsRoot;       // separate downloads root; empty = the recordings root
    std::string m_strSignaturePassPhrase;
};

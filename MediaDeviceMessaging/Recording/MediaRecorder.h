#pragma once

// Records one device's media, one video and/or one audio channel, into a sequence of file
// sets in the dated folders of the recorder configuration: the media file, its ".mif" index,
// its ".mfd" description and, when signing is on, its ".sig". A file ends when it reaches the
// configured size or duration, when the channel attributes change or when asked to, always at
// a packet a new file can begin with (once H.264 parameter sets were seen, only at one that
// carries them).
//
// The static operations treat a recording's file set as a whole: they read descriptions and
// rename or delete the set. Renaming and deleting act only inside the media files roots.
//
// Created as AutoDeleteThreadObjectImpl<CMediaRecorder>. The recorder takes no lock: one
// thread at a time handles its packets, status updates and closing.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/DeviceIDsSet.h"
#include "Runtime/Sticky.h"

class CRecordingSigner;
#include "Wire/MessagingEnumerations.h"

class CFileFormatStreamWriter;
class CMediaPacketsStitcher;
class CMediaRecorderConfiguration;
class IMediaRecorderManagement;
class IRecordingStorageStateListener;
class ITextLogger;
struct SCaptureDeviceCommand;
struct SMediaPacket;
struct SMonitorMessage;

class CMediaRecorder : public ISticky
{
public:
    // Recording reasons (bits).
    static constexpr unsigned REASON_MANUAL = 1;
    static constexpr unsigned REASON_MOTION = 2;
    static constexpr unsigned REASON_INPUT_ALARM = 4;
    static constexpr unsigned REASON_MEDIA_TRAFFIC = 8;
    static constexpr unsigned REASON_GEOFENCE = 16;
    static constexpr unsigned REASON_ALL = 31;

    // Media packet flags read here.
    static constexpr unsigned FLAG_PARAMETER_SETS = 0x10;

    // Milliseconds after a failed file creation before a packet tries again.
    static constexpr unsigned DEFAULT_CREATE_RETRY_INTERVAL_MS = 10000;

    CMediaRecorder();

    CMediaRecorder(const CMediaRecorder&) = delete;
    CMediaRecorder& operator=(const CMediaRecorder&) = delete;

    // True when the set of reasons changed / when any of the given bits was set before.
    bool SetRecordingReasons(unsigned reasons);
    bool UnsetRecordingReasons(unsigned reasons);
    unsigned GetRecordingReasons() const { return m_uiRecordingReasons; }

    void SetIdentifier(int identifier) { m_iIdentifier = identifier; }
    int GetIdentifier() const { return m_iIdentifier; }
    void SetDeviceID(int device) { m_iDeviceID = device; }
    int GetDeviceID() const { return m_iDeviceID; }
    void SetAudioChannel(int channel) { m_iAudioChannel = channel; }
    void SetVideoChannel(int channel) { m_iVideoChannel = channel; }
    int GetAudioChannel() const { return m_iAudioChannel; }
    int GetVideoChannel() const { return m_iVideoChannel; }
    void SetOnline(bool online) { m_bOnline = online; }
    bool IsOnline() const { return m_bOnline; }
    void SetLocalDevice(bool local) { m_bLocalDevice = local; }
    // Not owned; outlives the recorder.
    void SetConfiguration(CMediaRecorderConfiguration* configuration) { m_pConfiguration = configuration; }
    // Counted.
    void SetProtocolManagement(IMediaRecorderManagement* hub);
    // Not owned; null: nobody is told.
    void SetStorageStateListener(IRecordingStorageStateListener* listener) { m_pStorageListener = listener; }
    // The thread that signs the closed files (a reference is held); none: they are signed
    // where they are closed.
    void SetSigner(CRecordingSigner* signer);
    void SetCreateRetryInterval(unsigned milliseconds) { m_uiCreateRetryIntervalMS = milliseconds; }

    bool IsPacketForThisRecorder(const SMediaPacket& packet) const;
    // Bytes the media file grew by, 0 when nothing was added, -1 when a file could not be
    // created or written.
    int HandleMediaPacket(const SMediaPacket& packet);
    void HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status);
    void HandleConfigurationChange();
    // Lets the next packet try to create a file at once (after space was freed).
    void ClearCreateFailed();
    // Ends the current file at the next packet a file may end at.
    void SetClosePending() { m_bClosePending = true; }
    void CloseInternalFiles();
    void Close();
    void HandleDeviceDisconnection();
    bool FlushFiles();
    bool IsWritingFile(const std::wstring& relativeFolder, const std::wstring& fileName) const;
    int ReportState(char* buffer, int size) const;
    // Packets meant for this recorder that were lost before it saw them (a full ring).
    void CountDroppedPacket() { m_ullDroppedPackets.fetch_add(1, std::memory_order_relaxed); }
    unsigned long long GetDroppedPackets() const { return m_ullDroppedPackets.load(std::memory_order_relaxed); }
    // Write failures of every file this recorder wrote.
    unsigned long long GetWriteFailures() const { return m_ullWriteFailures.load(std::memory_order_relaxed); }

    bool IsCreateFailed() const { return m_bCreateFailed; }
    bool IsClosePending() const { return m_bClosePending; }
    bool HasRecorded() const { return m_bRecorded; }
    EMediaFileFormat GetMediaFileFormat() const { return m_emffMediaFileFormat; }
    const std::wstring& GetBasePath() const { return m_wsBasePath; }
    // The base path of the set being written, readable from any thread.
    std::wstring GetWrittenBasePath() const;
    const std::wstring& GetRelativeFolder() const { return m_wsRelativeFolder; }
    const std::wstring& GetExtension() const { return m_wsExtension; }
    const std::wstring& GetMediaFileName() const { return m_wsMediaFileName; }

    bool CreateMediaFileDescription(const std::wstring& path, const std::wstring& extension);
    // The same with the starting time given: the time the set was created, whatever second
    // its base name shows.
    bool CreateMediaFileDescription(const std::wstring& path, const std::wstring& extension,
                                    const mu::STimeComponents& start);

    // ---- file sets ----

    // The folders that renaming and deleting may act in (with everything below them).
    // Without any, both refuse.
    static void SetMediaFilesRoots(const std::vector<std::wstring>& roots);

    static bool GetMediaFileExtension(const std::wstring& basePath, std::wstring& extension);
    static bool GetMediaFileStatus(const std::wstring& basePath, EMediaFileType& type, std::wstring& startTime,
                                   std::wstring& endTime, int& durationSeconds, std::wstring& extension, int& device,
                                   int& videoChannel, int& audioChannel, bool& localDevice);
    static bool GetMediaInformationFromBaseFileName(const std::wstring& name, int& hour, int& minute, int& second,
                                                    int& device, int& channel);
    static bool GetFileAssociatedDeviceAndFeatures(const std::wstring& path, int& device, EDeviceFeature& feature);
    static bool RenameMediaFiles(const std::wstring& folder, const std::wstring& oldBase, const std::wstring& newBase);
    static bool DeleteMediaFiles(const std::wstring& folder, const std::wstring& base);

    // A WAV recording whose process ended before it closed the file keeps a zero header; this
    // writes the header from the description's audio attributes and the samples on disk.
    // False when there was nothing to mend or it cannot be mended (a scrambled file).
    static bool RepairInterruptedRecording(const std::wstring& basePath);

    // A media file extension a description may name: a dot and 1 to 15 letters or digits.
    static bool IsValidMediaFileExtension(const std::wstring& extension);

    // ---- export, integration and section extraction (storage thread) ----

    struct SExportFilesParameters
    {
        mu::STimeComponents m_tcFrom;
        mu::STimeComponents m_tcTo;
        CDeviceIDsSet m_disDevices;
        bool m_bIntegrate = false;
        std::wstring m_wsSourceRoot;
        std::wstring m_wsDestination;
        ITextLogger* m_ptlLogger = nullptr;
    };

    // The recordings of one stream during integration.
    struct SRecStreamSources
    {
        int m_iDeviceID;
        int m_iLocalDevice;
        int m_iVideoChannel;
        int m_iAudioChannel;
        bool operator<(const SRecStreamSources& other) const;
    };

    // False when a file could not be written whole (a folder not created, a copy or a join cut
    // short); what could not be read is left out as before.
    static bool ExportFiles(const SExportFilesParameters& parameters);
    // The bytes ExportFiles would read for the parameters: the days' events and locations files
    // whole and every file of the chosen devices' recordings (a joined recording takes about
    // as much as its parts).
    static unsigned long long MeasureExportFiles(const SExportFilesParameters& parameters);
    static bool ExportDeviceMediaFilesFromFolder(const std::wstring& sourceFolder,
                                                 const std::wstring& destinationFolder, const CDeviceIDsSet& devices,
                                                 ITextLogger* logger);
    static bool IntegrateDeviceMediaFilesFromFolder(const std::wstring& sourceFolder,
                                                    const std::wstring& destinationFolder,
                                                    const CDeviceIDsSet& devices, ITextLogger* logger);
    static void CollectDeviceIDsFromFolder(const std::wstring& folder, CDeviceIDsSet& devices);
    static void CollectDeviceIDsFromPeriod(const std::wstring& root, const mu::STimeComponents& from,
                                           const mu::STimeComponents& to, CDeviceIDsSet& devices);
    // Cuts the requested span of a recording into a "Section_" recording beside it; false
    // (no reply) when the request names no time or no valid folder, else the reply is type 26
    // or 27.
    static bool ExtractMediaSection(const SCaptureDeviceCommand& command, CMediaRecorderConfiguration* configuration,
                                    SMonitorMessage& reply);

protected:
    virtual ~CMediaRecorder();

private:
    bool IsPrevFileCloseRecommended(const SMediaPacket& packet) const;
    bool CreateFile();
    void GetTargetFileExtension();
    static CFileFormatStreamWriter* CreateFileFormatWriterObject(EMediaFileFormat format);
    // A failure while writing: the files end with what was written and the volume's state is
    // reported.
    void CloseAfterWriteError();
    void ReportStorageState(EStorageFunctionalState state, const std::wstring& folder);
    // Removes what a failed creation left of the set.
    void DiscardFailedSet(const std::wstring& folder, const std::wstring& base);
    // Copies the names of the set being written (or none) where other threads read them.
    void PublishWrittenNames();

    unsigned m_uiVideoFlags;
    unsigned m_uiRecordingReasons;
    int m_iIdentifier;
    int m_iDeviceID;
    int m_iAudioChannel;
    int m_iVideoChannel;
    int m_iChannelCount;
    bool m_bOnline;
    bool m_bRecorded;
    bool m_bCreateFailed;
    bool m_bClosePending;
    bool m_bLocalDevice;
    EMediaFileFormat m_emffMediaFileFormat;
    unsigned long long m_ullMediaFilePosition;
    std::wstring m_wsBasePath;
    std::wstring m_wsRelativeFolder;
    std::wstring m_wsExtension;
    std::wstring m_wsMediaFileName;
    std::wstring m_wsIndexFileName;
    // The names of the set being written, for other threads (the old-files remover, uploads).
    mutable std::mutex m_mtxWrittenNames;
    std::wstring m_wsWrittenBasePath;
    std::wstring m_wsWrittenRelativeFolder;
    std::wstring m_wsWrittenMediaFileName;
    std::wstring m_wsWrittenIndexFileName;
    CFileFormatStreamWriter* m_pWriter;
    CMediaPacketsStitcher* m_pStitcher;
    CMediaRecorderConfiguration* m_pConfiguration;
    IMediaRecorderManagement* m_pHub;
    CCaptureDeviceConfiguration m_cdcConfiguration;
    CCaptureDeviceStatus m_cdsStatus;
    CCaptureDeviceRules m_cdrRules;

    // Write-failure handling: the index length after the last packet written whole, when the
    // creation last failed, and the state last reported.
    unsigned long long m_ullGoodMediaLength;
    unsigned long long m_ullIndexFilePosition;
    unsigned long long m_ullCreateFailedAt;
    unsigned m_uiCreateRetryIntervalMS;
    EStorageFunctionalState m_esfsReportedState;
    IRecordingStorageStateListener* m_pStorageListener;
    CRecordingSigner* m_pSigner = nullptr;
    std::wstring m_wsFullFolder;
    bool m_bCreateFailureLogged;
    std::atomic<unsigned long long> m_ullDroppedPackets{0};
    std::atomic<unsigned long long> m_ullWriteFailures{0};

    static std::mutex s_mRoots;
    static std::vector<std::wstring> s_vRoots;
};

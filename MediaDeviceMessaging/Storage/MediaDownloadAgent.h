#pragma once

// Fetches the file set of one recording kept by another storage host (a device, a node or a
// monitor) into the downloads tree: the description (".mfd"), the two index files (".index",
// ".mif"), the signature (".sig") and the media file, one after the other, each through a
// file download agent of the download agents collection. Each file is written as
// "<name>.partial" and gets its final name only when complete; files already present are
// skipped and never replaced; folders below the downloads root are never reached through a
// link. The set goes into the device's own folder when the downloads tree is split per
// device. A node host (reached only over a connection of its own) is refused at once. Not
// reference counted: its owner deletes it.

#include <atomic>
#include <memory>
#include <string>

#include "Runtime/FileInterfaces.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Storage/FileDownloadAgent.h"
#include "Wire/MessagingEnumerations.h"

class CDownloadAgentsCollection;
class CDownloadedFileWriter;
class CMediaRecorderConfiguration;
class IFileDownloadManagement;

class CMediaDownloadAgent : public IRandomPositionWriter, public IFileDownloadProgressInterface
{
public:
    enum EMediaDownloadState
    {
        MDS_NONE = 0,
        MDS_STARTING = 1,
        MDS_DESCRIPTION = 2,
        MDS_INDEX = 3,
        MDS_MIF = 4,
        MDS_SIGNATURE = 5,
        MDS_MEDIA = 6,
        MDS_COMPLETE = 7,
        MDS_ENDED = 8
    };
    // Results of StartDownload.
    enum EStartResult
    {
        MDR_NOTHING_TO_FETCH = 1, // the set is complete (the owner was told "Complete")
        MDR_UNDER_WAY = 2,        // the end comes through the owner's HandleTransferEnd
        MDR_FAILED = 3            // a name, folder or file download agent failed
    };

    CMediaDownloadAgent(IFileDownloadManagement* hub, CMediaRecorderConfiguration* configuration,
                        CDownloadAgentsCollection* agents);
    virtual ~CMediaDownloadAgent();
    CMediaDownloadAgent(const CMediaDownloadAgent&) = delete;
    CMediaDownloadAgent& operator=(const CMediaDownloadAgent&) = delete;

    // Counted.
    void SetProtocolManagement(IFileDownloadManagement* hub);
    // Not counted; told the progress and the end of the set.
    void SetProgressInterface(IFileDownloadProgressInterface* owner) { m_pOwner = owner; }
    // The recording: its storage host, the folder relative to the host's category root and
    // the base name. With host "Device" the device's folder receives the set. Clears the
    // times of the recording before.
    void SetDownloadRequestParams(int device, EStorageHostType host, EFileTransferCategory category,
                                  const std::wstring& directory, const std::wstring& baseName);
    // Local times "YYYY/MM/DD hh:mm:ss"; the end time becomes the time of the fetched files.
    void SetMediaFileTimes(const std::wstring& start, const std::wstring& end);

    // An EStartResult.
    int StartDownload();
    // Ends the set and closes the running transfer with the reason (told to the owner).
    void StopDownload(EFileTransferEndReason reason);

    // From the running file download agent.
    bool WriteBlock(unsigned long long position, unsigned int length, const void* data) override;
    void HandleTransferEnd(EFileTransferEndReason reason) override;
    void HandleTransportProgress(const wchar_t* name, unsigned long long received, unsigned long long wanted,
                                 int periodCount) override;

    EMediaDownloadState GetState() const { return static_cast<EMediaDownloadState>(m_iState.load()); }
    int GetTargetDevice() const { return m_iTargetDevice; }
    // The local folder of the set relative to the downloads root.
    const std::wstring& GetLocalRelativeDirectory() const { return m_wsLocalRelative; }
    const std::wstring& GetMediaFileExtension() const { return m_wsMediaExtension; }
    int GetRunningAgentID() const { return m_iRunningAgent.load(); }

    // Stops the set after a failed local write (on the sending scheduler).
    void TimeToStopAfterWriteFailure(IScheduler* scheduler, void* context, int id, bool& reschedule);

private:
    // Entry points of the file sequence.
    enum EStep
    {
        STEP_DESCRIPTION,
        STEP_AFTER_DESCRIPTION,
        STEP_AFTER_INDEX,
        STEP_AFTER_MIF,
        STEP_AFTER_SIGNATURE,
        STEP_AFTER_MEDIA
    };

    bool CreateLocalPath();
    bool SetCurrentFileExtension(const std::wstring& extension);
    int DownloadFileWithExt(EMediaDownloadState state, const std::wstring& extension);
    int RunSequence(EStep from);
    bool ReadDescription();
    int CompleteSet();
    // The ".partial" file of the completed transfer gets its final name: EFTER_COMPLETE, or
    // the failure.
    EFileTransferEndReason FinishCurrentFile();
    void CloseOwnFile();
    void EndSet(EFileTransferEndReason reason);
    void SetFileModificationTime(const std::wstring& extension);
    bool LocalEntryExists(const std::wstring& relative, const std::wstring& name);
    void LogWarning(const wchar_t* text, const wchar_t* parameter, const std::wstring& value);

    IFileDownloadManagement* m_pmpmHub;
    CMediaRecorderConfiguration* m_pmrcConfiguration;
    CDownloadAgentsCollection* m_pdacAgents;
    IFileDownloadProgressInterface* m_pOwner;
    std::atomic<int> m_iState;
    EStorageHostType m_eHostType;
    EFileTransferCategory m_eCategory;
    int m_iSourceDevice;
    int m_iTargetDevice;
    std::wstring m_wsRemoteDirectory;
    std::wstring m_wsBaseName;
    std::wstring m_wsRemoteName;
    std::wstring m_wsCurrentExtension;
    std::wstring m_wsMediaExtension;
    std::wstring m_wsStartTime;
    std::wstring m_wsEndTime;
    std::wstring m_wsHostSuffix;
    std::wstring m_wsLocalRelative;
    std::wstring m_wsLocalName;
    std::unique_ptr<CDownloadedFileWriter> m_pFile;
    unsigned long long m_ullWanted;
    std::atomic<int> m_iRunningAgent;
    // Why a step could not go on (a start failure or a local write failure).
    EFileTransferEndReason m_eFailure;
    std::atomic<int> m_iWriteFailure;
    CScheduledTaskMethod<CMediaDownloadAgent> m_stmStopTask;
};

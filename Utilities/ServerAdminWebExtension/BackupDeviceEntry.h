#pragma once

// The automatic backup of one device's recordings: while the device is connected over the
// chosen kind of network, its recordings tree is walked depth first. For each directory the
// device is asked for its list (command 35 "Get Recordings List", up to three times 60 s
// apart), the list ("Media Files List") is written into the directory's transfer list file,
// each recording is fetched by one media download agent at a time, then each subdirectory
// is walked. At the top of the tree the backup rests 60 s and starts again; the end of every
// pass is told to the complete handler.
//
// Created as AutoDeleteThreadObjectImpl<CBackupDeviceEntry>. The walk is changed under the
// entry's own mutex only; commands, the complete handler and the deletion of the agent are
// reached after it is released. The list requests run on the hub's sending scheduler, the
// download steps on its storage scheduler; each pending task holds a reference.

#include <pthread.h>

#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Network/NetworkInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/ScheduledTaskMethod.h"
#include "Runtime/Sticky.h"
#include "Storage/FileDownloadAgent.h"
#include "Wire/MonitorMessage.h"

class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CMediaDownloadAgent;
class CMonitorBehaviorBase;
class IDeviceBackupCompleteHandler;
class IDeviceBackupServices;
class IXMLLogger;

enum EBackupState
{
    BS_INACTIVE = 0,
    BS_READING_FILE_LIST = 1,
    BS_DOWNLOADING = 2,
    BS_RESTING = 3,
    NUM_BACKUP_STATES = 4
};

// Plain wide-character order of the starting time texts (a shorter prefix first).
bool MediaFileCompareAscending(const SMonitorMessage::SMediaFile& a, const SMonitorMessage::SMediaFile& b);
bool MediaFileCompareDescending(const SMonitorMessage::SMediaFile& a, const SMonitorMessage::SMediaFile& b);

class CBackupDeviceEntry : public virtual ISticky, public IFileDownloadProgressInterface
{
public:
    static const wchar_t* const m_vszBackupStateNames[NUM_BACKUP_STATES];
    // The name of the transfer list file of a device.
    static std::wstring TransferListFileName(int iDeviceID);
    // Delays of the walk (microseconds).
    static const long long LIST_REQUEST_PERIOD_US = 60000000LL;
    static const long long REST_US = 60000000LL;
    static const int MAX_LIST_REQUESTS = 3;

    explicit CBackupDeviceEntry(int iDeviceID = 0);
    CBackupDeviceEntry(const CBackupDeviceEntry&) = delete;
    CBackupDeviceEntry& operator=(const CBackupDeviceEntry&) = delete;

    // Attributes of "vuz:BackupDeviceEntry" (true writes); each is optional when read.
    void SyncXML(CEasyXMLNode& node, bool bSave);

    // Not counted: the registry copies them in at every lookup.
    void SetMonitor(CMonitorBehaviorBase* monitor);
    void SetCompleteHandler(IDeviceBackupCompleteHandler* handler);

    // A pass starts at the top (when not already running).
    void Activate();
    // The pass stops: pending steps dropped, a running transfer stopped.
    void Deactivate();
    // Active and reading a file list or downloading.
    bool IsActive() const;
    const wchar_t* GetStateDescription() const;

    // Takes the status's device name when it differs (changed set).
    void ApplyDeviceStatus(const CCaptureDeviceStatus& status, bool& changed);
    // Activates the backup when it is enabled and the connection is of the chosen type (any
    // when the type is 0), else deactivates it.
    void ProcessStatusExtension(const CCaptureDeviceStatusExtension& extension);
    // The list of a directory from the device; taken only while it is awaited for that
    // directory.
    void ProcessMediaFilesList(const std::wstring& directory, const std::vector<SMonitorMessage::SMediaFile>& files);

    // From the media download agent.
    void HandleTransferEnd(EFileTransferEndReason reason) override;
    void HandleTransportProgress(const wchar_t* name, unsigned long long received, unsigned long long wanted,
                                 int periodBytes) override;

    // Fields, read and changed under the entry's mutex.
    int GetDeviceID() const { return m_iDeviceID; }
    std::wstring GetDeviceName() const;
    void SetDeviceName(const std::wstring& name);
    bool IsEnabled() const;
    void SetEnable(bool enable);
    ENetworkInterfaceType GetInterfaceType() const;
    void SetInterfaceType(ENetworkInterfaceType type);
    bool IsNewerFilesFirst() const;
    void SetNewerFilesFirst(bool newerFirst);
    EBackupState GetState() const;
    std::wstring GetDirectory() const;
    std::wstring GetFileName() const;
    double GetProgress() const;

    // The scheduled tasks.
    void TimeToRequestRecordingsList(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void TimeToDownloadMediaFile(IScheduler* scheduler, void* context, int id, bool& reschedule);
    void AbortTask(IScheduler* scheduler, void* context, int id);

protected:
    virtual ~CBackupDeviceEntry();

private:
    // What a step leaves to do once the mutex is released.
    struct SAfterUnlock
    {
        bool m_bSendListRequest = false;
        std::wstring m_wsListDirectory;
        CMonitorBehaviorBase* m_pMonitor = nullptr;
        bool m_bPassComplete = false;
        IDeviceBackupCompleteHandler* m_pCompleteHandler = nullptr;
        CMediaDownloadAgent* m_pAgentToDelete = nullptr;
    };

    // The hub's backup services through the monitor, held by the scope; null without a hub.
    IDeviceBackupServices* GetServices(CStickyScope& scope) const;
    void RunAfterUnlock(SAfterUnlock& after);
    // The steps below are entered with the mutex held.
    void ScheduleRequestRecordingsList(long long delay);
    void AbortScheduleRecordingsListRequest();
    void RequestDeviceRecordingsList(SAfterUnlock& after);
    void ScheduleDownloadMediaFile();
    // The next recording's download set up on the agent, which is returned to be started
    // without the mutex; null when no recording is left (the walk goes on).
    CMediaDownloadAgent* PrepareMediaFileDownload(SAfterUnlock& after);
    void DownloadNextMediaFile(SAfterUnlock& after);
    void DirectoryDone(SAfterUnlock& after);
    void WriteTransferListFile(const std::wstring& directory);
    bool CreateMediaDownloadAgent();
    void LogWarning(const wchar_t* text, const wchar_t* parameter, const std::wstring& value);

    mutable CMutualExclusion m_meExclusion;
    ENetworkInterfaceType m_eInterfaceType;
    bool m_bNewerFilesFirst;
    bool m_bActive;
    bool m_bEnable;
    int m_iDeviceID;
    int m_iNumListRequests;
    double m_dProgress;
    EBackupState m_eState;
    CMediaDownloadAgent* m_pMediaDownloadAgent;
    // The download step is starting the agent without the mutex, on that thread.
    bool m_bStartingDownload = false;
    pthread_t m_tStartingThread{};
    CMonitorBehaviorBase* m_pMonitor;
    CScheduledTaskMethod<CBackupDeviceEntry> m_stmDownloadTask;
    CScheduledTaskMethod<CBackupDeviceEntry> m_stmListTask;
    IDeviceBackupCompleteHandler* m_pCompleteHandler;
    std::vector<SMonitorMessage::SMediaFile> m_vFiles;
    size_t m_stCurrentFile;
    std::wstring m_wstrDirectory;
    std::wstring m_wstrLastSubdirectory;
    std::wstring m_wstrDeviceName;
    std::wstring m_wstrFileName;
};

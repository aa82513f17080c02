#pragma once

// The administration extension of the server: the owner of the server parameters file and
// of the administration settings, which it applies to the hub at start (packet pools,
// connection switches, folders) and saves at shutdown. Created by the program entry as
// AutoDeleteThreadObjectImpl<CServerAdminWebExtension>, wired before the server starts and
// released after the hub has disconnected everything. It is also an in-process monitor
// (local monitor identifier 2) and owns the device information cache, which it registers as
// a monitor handler when it loads its settings.

#include <string>

#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/ServerParamsStorage.h"

class CCaptureDeviceInformationExchange;
class CCustomBehavior;
class CDailyDebugLog;
class CLogRecorder;
class CMessagingProtocolManagement;
class INetworkConnectionsProvider;
class IScheduler;
class IUserAreaManagement;

class CServerAdminWebExtension : public CMonitorBehaviorBase
{
public:
    CServerAdminWebExtension();

    CServerAdminWebExtension(const CServerAdminWebExtension&) = delete;
    CServerAdminWebExtension& operator=(const CServerAdminWebExtension&) = delete;

    // Not counted: the program entry keeps them alive.
    void SetXMLLogger(IXMLLogger* logger)
    {
        m_pxlLogger = logger;
        m_spsStorage.SetXMLLogger(logger);
    }
    void SetNetworkProvider(INetworkConnectionsProvider* provider) { m_pncpNetworkProvider = provider; }
    void SetDailyDebugLog(CDailyDebugLog* log) { m_pddlDailyDebugLog = log; }
    void SetCustomBehavior(CCustomBehavior* custom) { m_pcbCustomBehavior = custom; }
    void SetUserAreaManagementObject(IUserAreaManagement* userArea) { m_puamUserArea = userArea; }
    // Counted; the monitor part gets the hub too.
    void SetProtocolManagement(CMessagingProtocolManagement* hub);
    void SetLogRecorder(CLogRecorder* recorder);

    // Loads the settings of the data folder (which ends with a separator), gives the folders
    // the settings leave empty their defaults under it, brings out-of-range values back into
    // their ranges (each change logged as a Warning) and applies the packet pools and
    // connection switches to the hub. The hub's access tables are read from the file, and the
    // device information cache is made with the folder "Devices" under the data folder and
    // registered with the hub.
    // The program's folder (absolute, ending in a separator): relative storage roots of the
    // settings are taken from it. Set before InitFromDataFolder.
    void SetProgramFolder(const std::wstring& folder) { m_wsProgramFolder = folder; }
    void InitFromDataFolder(const std::wstring& dataFolder);
    // The recorders' status changed: it is saved in the settings file at once.
    void HandleLocalRecordingStatusChange(const SMediaRecorderStatus& status) override;
    // Mends the WAV files of recordings a previous run left open (the media tree under
    // root); their number.
    int RepairInterruptedRecordings(const std::wstring& root);

    // Hands the users folder to the user web area.
    void PerformPostLoadingOperations();
    // Counted: the scheduler of the extension's recurring tasks.
    void ScheduleTasks(IScheduler* mainScheduler);
    // Saves the settings, writes and lets go of the device information cache and lets go of
    // the hub, the log recorder and the scheduler.
    void ReleaseResources();

    ISaveable* GetSaveable() { return m_psSaveable; }
    CServerAdminSettings* GetServerAdminSettingsPtr() { return m_spsStorage.GetServerAdminSettings(); }
    CGuestDevicesMap* GetGuestDevices() { return m_spsStorage.GetGuestDevices(); }
    // False before InitFromDataFolder or when the file could not be written.
    bool SaveSettings();
    // Null until InitFromDataFolder made it (no reference handed out).
    CCaptureDeviceInformationExchange* GetDeviceInformationExchange() { return m_pcdieDeviceInformation; }

protected:
    virtual ~CServerAdminWebExtension();

private:
    // Recordings and downloads folders under the data folder when the recorder configuration
    // has none, and the default ring size when no recorder settings were saved.
    void SetDefaultParameters();
    // At start-up: interrupted sets mended, the recorder settings applied (recording
    // configuration task, ring) and the saved manual recordings resumed.
    void StartRecording();
    static const int DEFAULT_RECORDING_BUFFER_SIZE = 67108864;
    // The device information cache with its devices folder, registered with the hub.
    void CreateDeviceInformationExchange();
    // A new signature pass phrase into the settings, saved at once; empty when none was made.
    void CreateSignaturePassPhrase(std::string& passPhrase);
    void ResolveStorageRoots();
    void PublishSignatureKey(const std::string& passPhrase);
    // The value brought into minimum .. maximum; a change is logged as a Warning.
    int LimitSetting(const wchar_t* name, int value, int minimum, int maximum);
    bool LoggerTakes(IBaseLogger::Severity severity) const;

    CMessagingProtocolManagement* m_pmpmHub;
    IXMLLogger* m_pxlLogger;
    INetworkConnectionsProvider* m_pncpNetworkProvider;
    CLogRecorder* m_plrLogRecorder;
    CDailyDebugLog* m_pddlDailyDebugLog;
    CCustomBehavior* m_pcbCustomBehavior;
    IUserAreaManagement* m_puamUserArea;
    IScheduler* m_pisScheduler;
    std::wstring m_wsDataFolder;
    std::wstring m_wsProgramFolder;
    CServerParamsStorage m_spsStorage;
    ISaveable* m_psSaveable;
    CCaptureDeviceInformationExchange* m_pcdieDeviceInformation; // counted
    CMutualExclusion m_meRecordingStatus;   // one save of the recording status at a time
};

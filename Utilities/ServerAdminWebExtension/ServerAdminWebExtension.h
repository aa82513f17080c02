#pragma once

// The administration extension of the server: the owner of the server parameters file and
// of the administration settings, which it applies to the hub at start (packet pools,
// connection switches, folders) and saves at shutdown. Created by the program entry as
// AutoDeleteThreadObjectImpl<CServerAdminWebExtension>, wired before the server starts and
// released after the hub has disconnected everything. It is also an in-process monitor
// (local monitor identifier 2) and owns the device information cache, which it registers as
// a monitor handler when it loads its settings.
//
// It is the web site under "/admin" too: every request is routed through the GET or the POST
// route table (ServerAdminRoutes.cpp); a connection's site state is a CServerAdminSessionContext
// in its private-data slot. A session is a "sid" cookie of the session cookies map, checked on
// every request. Pages that change something need the session's request token
// (Security/RequestTokens.h) and a request from this site's own pages (Origin or Referer of
// the Host); while the administrator password is the default, every page after the login
// leads to the change-password page. Every login path of the site counts its failures in the
// hub's login-failure limiter.

#include <functional>
#include <atomic>
#include <mutex>
#include <string>

#include "Connections/WebServerExtension.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/IDeviceBackupCompleteHandler.h"
#include "ServerAdminWebExtension/ServerParamsStorage.h"
#include "ServerAdminWebExtension/SleepManagementEntry.h"
#include "UserAreaWebExtension/SleepManagementWebInterface.h"

class CCaptureDeviceInformationExchange;
class CServerAdminSessionContext;
class CSessionCookiesMap;
class CURLParamsMap;
class CCustomBehavior;
class CDailyDebugLog;
class CLogRecorder;
class CMessagingProtocolManagement;
class INetworkConnectionsProvider;
class IScheduler;
class IUserAreaManagement;
class IHasLastDeviceStatus;
class IAdministrationStatus;
class CAccessPermissionTables;
class CDeviceIDsSet;
class CEventsHistory;
class CMediaRecorderConfiguration;
class IClock;

class CServerAdminWebExtension : public CMonitorBehaviorBase,
                                 public IWebServerExtension,
                                 public IDeviceBackupCompleteHandler,
                                 public ISleepManagementWebInterface
{
public:
    // The site's prefix, also the path of its cookie.
    static const char URL_PREFIX[];
    // The name the login-failure limiter counts the administrator's failures under.
    static const wchar_t LOGIN_NAME[];

    CServerAdminWebExtension();

    // ---- The web site ----
    bool Get(IWebServerExtContext* context, const char* url, bool withBody) override;
    bool Post(IWebServerExtContext* context, const char* url, const void* body, int length) override;
    // Bodies above the reader's limit: a software file (32 MiB) or a settings file (4 MiB),
    // only from a logged-in session.
    bool AcceptLargePostContent(IWebServerExtContext* context, const char* url, int length) override;
    void ReleasePrivateData(void* data) override;
    void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}
    // The URL is the prefix alone or the prefix and "/"...: the path after the prefix and the
    // query's parameters; false for any other URL.
    static bool ParseRequestObject(const char* url, std::string& path, CURLParamsMap& parameters);
    // A valid "sid" cookie of the request logs the session in for this request.
    void CheckCookies(IWebServerExtContext* context, CServerAdminSessionContext* session);
    CSessionCookiesMap* GetSessionCookies() { return m_pscmCookies; }
    CMessagingProtocolManagement* GetProtocolManagement() { return Hub(); }
    // The hub's status queries of the status pages (null without a hub).
    IAdministrationStatus* GetAdministrationStatus();
    CCustomBehavior* GetCustomBehavior() { return m_pcbCustomBehavior; }
    // What went wrong when the settings file was read at start (empty when nothing).
    std::wstring GetSettingsLoadProblem() { return m_spsStorage.GetLoadProblem(); }
    // The request token of the session (empty without a session).
    static std::string GetRequestToken(const CServerAdminSessionContext* session);
    bool IsRequestTokenValid(const CServerAdminSessionContext* session, const CURLParamsMap& parameters);
    // The administrator password, read and changed under the settings' lock.
    bool CheckAdminPassword(const std::string& password);
    bool IsAdminPasswordDefault();
    // False when the settings file could not be written (the new password is in force).
    bool SetAdminPassword(const std::string& password);
    // The login-failure limiter of the hub, for the address of the connection.
    std::string GetRemoteAddress(IWebServerExtContext* context);
    bool IsLoginBlocked(const std::string& address);
    // The seconds left of the address's login pause (0: none), and what its page says.
    int GetLoginPause(const std::string& address, std::string& text);
    // The pause's record (bounded per address), with the page's text.
    void LogLoginPause(const std::string& address, const std::string& text);
    void RecordLoginFailure(const std::string& address);
    void RecordLoginSuccess(const std::string& address);
    // The scheduler of the delayed password checks (null: check at once).
    IScheduler* GetLoginScheduler();
    // A record about a request of the site.
    void LogRequest(IBaseLogger::Severity severity, const wchar_t* text, const std::string& address,
                    const std::string& path);
    // A Warning about a request, bounded per address (a peer sends them at its own pace).
    void LogPeerRequest(const wchar_t* text, const std::string& address, const std::string& path);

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

    // Installs the stored TLS certificate and key, hands the users folder to the user web
    // area and sets the download agents' category.
    void PerformPostLoadingOperations();
    // The stored certificate and private key (each when enabled and not empty) become the
    // TLS server's pair. Both given: they must belong together, else neither is taken. One
    // alone goes to the TLS engine, which takes it only with a matching other half. The
    // result: false when a stored entry was refused. The key never reaches a log.
    bool ApplyEncryptionParameters();
    // The base64 lines of a PEM text joined into one line (lines with a "-", the BEGIN and
    // END lines, and empty lines dropped); nothing is decoded or checked.
    static void CleanFromPEM(const std::wstring& pem, std::string& result);
    // The PEM certificate and the PEM private key belong together (both readable, the key the
    // certificate's). Nothing is logged; the decoded key is wiped.
    static bool IsMatchingTLSPair(const std::wstring& certificatePEM, const std::wstring& keyPEM);
    // The users folder of the settings to the user web area, when there is one.
    void ApplyUserAreaParameters();
    // Counted: the scheduler of the extension's recurring tasks.
    void ScheduleTasks(IScheduler* mainScheduler);

    // Ends every connection and listener, ends the current recording sets in order (files
    // closed, indexes written, signatures made), then opens the listeners again on the
    // server's ports; false when they could not be opened. The running recordings stay and
    // go on in new sets when their devices come back.
    bool RestartServer();
    // One-shot tasks on the main scheduler after the delay (microseconds): every accepted
    // connection is ended; the second then returns the lost packets to the pool. False,
    // nothing scheduled, without a scheduler or a hub.
    bool ScheduleDisconnectRemoteClients(long long delay);
    bool ScheduleDisconnectAndRecoverPackets(long long delay);
    // The recorder settings changed: the hub applies them and the daily debug log reopens.
    void HandleRecordingConfigChange();
    // Saves the settings, writes and lets go of the device information cache and lets go of
    // the hub, the log recorder and the scheduler.
    void ReleaseResources();

    // ---- Sleep management of battery devices (ServerAdminSleepManagement.cpp) ----
    //
    // A device with a sleep action gets its sleep command when it has connected and sent its
    // first status extension (at once, or after the time an input port may keep it awake),
    // unless its recordings are being fetched or an input port is in alarm. When it disconnects
    // its wake-up test is scheduled; a device not back by then is reported "Device Oversleep"
    // and marked late. The entries are changed under the map's lock; the hub, the scheduler
    // and the settings file are called after it is released.
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override;
    void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension) override;
    // An in-process device: its status and status extension as if it had sent them.
    void AcceptLocalDevice(ICaptureDeviceHandler* device) override;
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override;
    void HandleBatteryStatusReport(const SBatteryStatusReport& report) override;
    CSleepableDevicesMap* GetSleepManagement() { return m_spsStorage.GetSleepManagement(); }
    // The clock whose wall time, as local time, the sleep actions are reckoned by (the
    // system's unless set; not counted).
    void SetSleepClock(IClock* clock) { m_spsStorage.GetSleepManagement()->SetClock(clock); }
    // The decision for an entry that is not the map's (a page's working copy): no action, the
    // command at once (the copy's count goes up and changed is set), or the delayed task.
    void ApplySleepManagement(int iDeviceID, SSleepManagementEntry* entry, bool& changed);
    // The same for the device's entry in the map; false when it has none.
    bool ApplySleepManagement(int iDeviceID, bool& changed);
    // The status and the status extension on the device's entry; false when it has none.
    bool ApplyDeviceStatusOnSleepEntry(const CCaptureDeviceStatus& status, bool& changed);
    bool ProcessStatusExtWithSleepEntry(const CCaptureDeviceStatusExtension& extension, bool& changed);
    // A new action for the device (the page's copy): applied or its wake-up test scheduled,
    // stored and saved. An action that cannot be carried out (CheckAction) is refused with its
    // reason in problem, logged, and nothing changes.
    bool HandleSleepManagementEntryChange(int iDeviceID, SSleepManagementEntry& entry, std::wstring* problem = nullptr);
    // The task "set device to sleep": the device's sleep command, the settings saved.
    void SetDeviceToSleep(int iDeviceID);
    static void TimeToSetDeviceToSleep(IScheduler* scheduler, void* context, int id, bool& reschedule);
    // The task "device wakeup test": "Device Oversleep" to the monitors and the entry late.
    void HandleDeviceOversleep(int iDeviceID);
    static void DeviceOversleepTime(IScheduler* scheduler, void* context, int id, bool& reschedule);
    // The end of a pass of the device's backup: the sleep held back is applied.
    void HandleDeviceBackupComplete(int iDeviceID) override;
    // Whether the device's recordings are being fetched (a list read or a download under way;
    // logged as the Warning "Device Backup Check", ServerAdminWebExtensionBackup.cpp).
    bool IsBackingUpDeviceRecordings(int iDeviceID);
    static const char SLEEP_TASK[];

    // ---- Coalesced saves of the changes that devices and recorders bring ----
    // The settings file is marked changed and written once for all the changes of SAVE_DELAY
    // microseconds (the task "save settings" on the extension's scheduler; at once without
    // one); SaveSettings and the release write whatever is marked.
    void SaveSettingsSoon();
    // Writes the settings file when a change is marked; false when that write failed.
    bool FlushSettings();
    static void TimeToSaveSettings(IScheduler* scheduler, void* context, int id, bool& reschedule);
    static const char SAVE_TASK[];
    static const long long SAVE_DELAY = 1000000LL;

    // ---- The sleep pages for the user web area (ServerAdminSleepPages.h), for the user's devices ----
    bool SleepManagementDevices(const std::wstring& user, IWebServerExtContext* context,
                                const CURLParamsMap& parameters, bool withBody) override;
    bool EditDeviceSleep(const std::wstring& user, const std::string& token, IWebServerExtContext* context,
                         const CURLParamsMap& parameters, bool withBody) override;
    bool CancelDeviceSleep(const std::wstring& user, const std::string& token, IWebServerExtContext* context,
                           const CURLParamsMap& parameters, bool withBody) override;
    bool SetDeviceSleepAction(const std::wstring& user, IWebServerExtContext* context, const void* body,
                              int length) override;
    bool CancelDeviceSleep(const std::wstring& user, IWebServerExtContext* context, const void* body,
                           int length) override;
    // A refused request of the sleep pages: a Warning with the reason, the user ("administrator"
    // when empty) and the address, bounded per address.
    void LogRefusedSleepRequest(IWebServerExtContext* context, const std::wstring& user, const char* reason);
    // A refused registration of another maker's tracker: a Warning with its hardware ID, the
    // device ID and who holds that ID.
    void LogRefusedGuestRegistration(const std::string& hardwareID, int device, const std::string& holder);

    ISaveable* GetSaveable() { return m_psSaveable; }
    CServerAdminSettings* GetServerAdminSettingsPtr() { return m_spsStorage.GetServerAdminSettings(); }
    // Runs the function on the settings under the storage's lock (the pages change them so).
    void AccessSettings(const std::function<void(CServerAdminSettings&)>& function)
    {
        m_spsStorage.AccessSettings(function);
    }
    // The log recorder (null without one; no reference handed out).
    CLogRecorder* GetLogRecorder() { return m_plrLogRecorder; }
    CGuestDevicesMap* GetGuestDevices() { return m_spsStorage.GetGuestDevices(); }

    // ---- Automatic device backups (ServerAdminWebExtensionBackup.cpp) ----
    CBackupDevicesMap* GetDeviceBackupSettings() { return m_spsStorage.GetDeviceBackupSettings(); }
    // A device's "Media Files List" goes to its backup.
    void AcceptMediaFilesList(const SMonitorMessage& message) override;
    // The backup side of the device hooks: a status names the device (changed set when the
    // name changed), a status extension starts or stops the backup, event 26 stops it and
    // event 28 renames it (changed set).
    void ApplyDeviceStatusOnBackupEntry(const CCaptureDeviceStatus& status, bool& changed);
    void ProcessStatusExtWithBackupEntry(const CCaptureDeviceStatusExtension& extension);
    void HandleDeviceEventOnBackupEntry(const SCaptureDeviceEvent& event, bool& changed);
    // ---- end of automatic device backups ----
    // False before InitFromDataFolder or when the file could not be written.
    bool SaveSettings();
    // Null until InitFromDataFolder made it (no reference handed out).
    CCaptureDeviceInformationExchange* GetDeviceInformationExchange() { return m_pcdieDeviceInformation; }
    // The last known records of devices: the device information cache when there is one,
    // else the hub (connected devices only); null without either.
    IHasLastDeviceStatus* GetDeviceStatusRetriever();
    bool GetLastDeviceName(int device, std::wstring& name);
    // The devices of the access tables' device rows, in table order: the one whose number is
    // the text (all digits), and those whose last known name holds the text as a whole word
    // (letter case ignored). Nothing for an empty text.
    void SearchDevices(const std::wstring& text, CDeviceIDsSet& devices);
    // What the pages read through the extension (null without a hub).
    CAccessPermissionTables* GetAccessPermissionTablesPtr();
    CMediaRecorderConfiguration* GetMediaRecorderConfigPtr();
    CEventsHistory* GetEventsHistory();
    std::wstring GetUsersFolder();
    // Whether uploads may be written into the folder as the software updates folder: an absolute
    // path that is not the data folder and holds neither the settings file, the program nor
    // the recordings and downloads roots (links resolved). False with the reason otherwise.
    bool IsSoftwareUpdatesFolderAllowed(const std::wstring& folder, std::string& problem);
    // Set by the wiring before the server starts; null until then.
    INetworkConnectionsProvider* GetNetworkProvider() { return m_pncpNetworkProvider; }
    // Ends with a separator; empty before InitFromDataFolder.
    const std::wstring& GetDataFolder() const { return m_wsDataFolder; }
    // The settings document as UTF-8 XML text, and loading one (false, nothing changed, when
    // it does not parse or is no settings document).
    void GetParamsXML(std::string& text) { m_spsStorage.Save(text); }
    bool SetParamsXML(const std::string& text) { return m_spsStorage.Load(text); }

protected:
    virtual ~CServerAdminWebExtension();

private:
    // The hub as last set, read under its lock: pages and hub threads read it while the
    // shutdown lets go of it.
    CMessagingProtocolManagement* Hub() const
    {
        std::lock_guard<std::mutex> lock(m_mtxHub);
        return m_pmpmHub;
    }
    // Recordings, downloads and software updates folders under the data folder where the
    // settings name none, and the default ring size when no recorder settings were saved.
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
    // The request of a route row passes the site's checks (origin, token); false after the
    // refusal was written (result in answered).
    bool PassesRequestChecks(IWebServerExtContext* context, CServerAdminSessionContext* session,
                             const std::string& path, const CURLParamsMap& parameters, bool changesState,
                             bool needsToken, bool& answered);
    // "/Recordings" and "/Downloads" and the paths under them: the stored files, for the
    // logged-in administrator only.
    static bool IsStoredFilesPath(const std::string& path);
    bool GetStoredFiles(IWebServerExtContext* context, const char* url, bool withBody);
    // The session of the connection, made on first use, checked for this request; null when
    // the connection has no slot.
    CServerAdminSessionContext* BeginRequest(IWebServerExtContext* context);
    // The device's sleep command from its entry in the map (count increased under the map's
    // lock), then logged and sent; changed is set when it was sent.
    void SendSleepCommand(int iDeviceID, bool& changed);
    enum ESleepDecision
    {
        SD_NONE,
        SD_NOW,
        SD_DELAYED
    };
    ESleepDecision DecideSleep(int iDeviceID, const SSleepManagementEntry& entry);
    void ScheduleSetDeviceToSleep(int iDeviceID, int minutes);
    void SaveSleepSettings(int iDeviceID);
    // The recorders' status of this moment into the settings, when a change of it is marked.
    void RefreshRecorderStatus();

    CMessagingProtocolManagement* m_pmpmHub; // written under m_mtxHub
    mutable std::mutex m_mtxHub;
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
    CMutualExclusion m_meRestart;           // one restart of the listeners at a time
    // Held while the device hooks use the scheduler, so that none schedules on one being let go.
    CMutualExclusion m_meScheduler;
    bool m_bSaveScheduled = false;              // under m_meScheduler
    std::atomic<bool> m_bSettingsDirty{false};  // a change waits for the coalesced save
    std::atomic<bool> m_bRecorderStatusDirty{false};
    CSessionCookiesMap* m_pscmCookies;
    // The TLS pair as last installed (the engine is handed these texts), under m_meEncryption:
    // the authentication page installs a pair on its request's thread.
    CMutualExclusion m_meEncryption;
    std::string m_strCertificate;
    std::string m_strPrivateKey;
};

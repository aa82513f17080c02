#pragma once

// The server parameters file ("ServerParameters.xml" in the data folder, the previous version
// kept as "ServerParameters.bak"): one "vuz:ServerParameters" root gathering the settings
// records of several subsystems. The storage reads and writes its own record, the
// administration settings; every other record element of a loaded file is kept as it was
// read and written back after it, in its order, so that saving loses none of them. The hub's
// access permission tables ("vuz:AccessPermissionTables") are read into and written from the
// tables given. The file holds passwords: it and its backup are readable by the owner only.
//
// A save writes a temporary file beside the settings file, flushes it to the disk and renames
// it over the settings file, the previous version kept as the backup: a crash at any moment
// leaves a whole settings file or its backup. Saves and loads take one mutex. A load reads
// the whole file before it changes anything: a file that does not parse leaves the running
// settings as they were, is logged, and is reported by GetLoadProblem.

#include <functional>
#include <string>

#include "Data/EasyXML.h"
#include "Runtime/MutualExclusion.h"
#include "ServerAdminWebExtension/BackupDevicesMap.h"
#include "ServerAdminWebExtension/GuestDevicesMap.h"
#include "ServerAdminWebExtension/Saveable.h"
#include "ServerAdminWebExtension/ServerAdminSettings.h"
#include "ServerAdminWebExtension/SleepableDevicesMap.h"
#include "Wire/MediaRecorderStatus.h"

class CAccessPermissionTables;
class CMediaRecorderConfiguration;
class CSoftwareUpdatesConfiguration;
class CSoftwareUpdatesMap;
struct SLoggingParameters;

class IXMLLogger;

class CServerParamsStorage : public ISaveable
{
public:
    CServerParamsStorage();
    ~CServerParamsStorage();

    // Not counted: the extension's logger outlives the storage's use.
    void SetXMLLogger(IXMLLogger* logger) { m_pxlLogger = logger; }

    CServerParamsStorage(const CServerParamsStorage&) = delete;
    CServerParamsStorage& operator=(const CServerParamsStorage&) = delete;

    // An empty backup path keeps no previous version.
    void SetFilePaths(const std::wstring& settingsFile, const std::wstring& backupFile);
    // The tables that Load fills and Save writes (not owned). Replacing them with null keeps
    // the tables' current element among the kept records, so that later saves still hold it.
    void SetAccessPermissionTables(CAccessPermissionTables* tables);
    // The recorder configuration ("vuz:MediaRecorderConfig") that Load fills and Save writes
    // (not owned); the same rule for null as the tables.
    void SetRecorderConfiguration(CMediaRecorderConfiguration* configuration);
    // Whether the last Load found a recorder configuration.
    bool HasLoadedRecorderConfiguration() const { return m_bRecorderConfigurationLoaded; }
    // The software updates settings ("vuz:SoftwareUpdatesConfig") that Load fills and Save
    // writes (not owned); the same rule for null as the tables.
    void SetSoftwareUpdatesConfiguration(CSoftwareUpdatesConfiguration* configuration);
    // The same for the hub's catalogue: its configuration is read and written under the
    // catalogue's lock (the catalogue's readers run on other threads).
    void SetSoftwareUpdatesMap(CSoftwareUpdatesMap* map);
    // The log recorder's settings ("vuz:LoggingParameters") that Load fills and Save writes
    // (not owned); the same rule for null as the tables.
    void SetLoggingParameters(SLoggingParameters* parameters);
    // The local recordings list ("vuz:MediaRecorderStatus"): the manual recordings to resume.
    void SetRecorderStatus(const SMediaRecorderStatus& status);
    SMediaRecorderStatus GetRecorderStatus();

    // Writes the settings file: the previous file becomes the backup, then the new document is
    // written. False without a settings path or when the write failed (the backup is left).
    bool Save() override;
    // A new "vuz:ServerParameters" root in the empty document, filled by Save(root).
    void Save(CEasyXML& document);
    // The administration settings, the recorder settings, the software updates settings, the
    // recordings list, the access tables, the logging settings, the sleep actions, the
    // device backups, the kept record elements and last the guest devices.
    void Save(CEasyXMLNode& root);
    // The same document as UTF-8 XML text (the settings download).
    void Save(std::string& text);
    // Reads the settings file, or its backup when the file does not parse. False when
    // neither parses or the root is not "vuz:ServerParameters".
    bool Load();
    bool Load(CEasyXMLNode& root);
    // A document given as UTF-8 XML text (the settings upload); false, nothing changed, when
    // it does not parse or its root is another.
    bool Load(const std::string& text);
    // What went wrong at the last Load() (empty when the settings file was read).
    std::wstring GetLoadProblem();

    CServerAdminSettings* GetServerAdminSettings() { return &m_sasSettings; }
    // Runs the function on the administration settings under the storage mutex, so that it
    // never meets a save or a load half way (the pages of the site change settings this way).
    void AccessSettings(const std::function<void(CServerAdminSettings&)>& function);
    // The registered trackers of other makers ("vuz:GuestDevices").
    CGuestDevicesMap* GetGuestDevices() { return &m_gdmGuestDevices; }
    // The devices whose recordings are backed up ("vuz:DeviceBackupSettings").
    CBackupDevicesMap* GetDeviceBackupSettings() { return &m_bdmBackupDevices; }
    // The sleep actions of devices ("vuz:SleepManagementActions").
    CSleepableDevicesMap* GetSleepManagement() { return &m_sdmSleepManagement; }

private:
    bool LoadLocked(CEasyXMLNode& root);
    bool WriteFileLocked(const std::string& text, std::string& failure);
    void LogRecord(int severity, const wchar_t* text, const wchar_t* name, const std::wstring& value);

    CMutualExclusion m_meExclusion;   // one save or load at a time
    IXMLLogger* m_pxlLogger = nullptr;
    std::wstring m_wsLoadProblem;
    CServerAdminSettings m_sasSettings;
    CGuestDevicesMap m_gdmGuestDevices;
    CBackupDevicesMap m_bdmBackupDevices;
    CSleepableDevicesMap m_sdmSleepManagement;
    // Root "vuz:ServerParameters" holding copies of the other record elements of the loaded file.
    CEasyXML m_exmlKeptRecords;
    std::wstring m_wsSettingsFile;
    std::wstring m_wsBackupFile;
    CAccessPermissionTables* m_paptAccessTables;
    CMediaRecorderConfiguration* m_pmrcRecorderConfiguration;
    bool m_bRecorderConfigurationLoaded;
    CSoftwareUpdatesConfiguration* m_psucSoftwareUpdates = nullptr;
    CSoftwareUpdatesMap* m_psumSoftwareUpdatesMap = nullptr; // the owner of m_psucSoftwareUpdates, or null
    SLoggingParameters* m_plpLoggingParameters = nullptr;
    SMediaRecorderStatus m_mrsRecorderStatus;
};

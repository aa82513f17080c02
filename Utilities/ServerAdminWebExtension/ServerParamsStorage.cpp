/*
 * Gathers the settings of several subsystems into one XML document and spreads such a document
 * back over them. Subsystem objects are attached by pointer; while one is missing, its element
 * rests in a document of kept records, which is written out with the rest. Saving builds the whole
 * document in memory and then exchanges the file by way of a temporary one. Loading parses first,
 * falls back to the backup if needed, and hands each child element to its owner by name. One mutex
 * covers the file paths, the attached pointers and the settings during these steps.
 */
#include "ServerAdminWebExtension/ServerParamsStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Data/LoggingParameters.h"
#include "Data/SyncXML.h"
#include "Data/XMLLogMessage.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MediaRecorderStatus.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Storage/SoftwareUpdatesConfiguration.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Written by Save, demanded by LoadLocked and used for the kept records as well. With another name
// here, existing settings files would be refused.
const wchar_t ROOT_NAME[] = L"vuz:ServerParameters";
// LoadLocked finds the owner of an element by these names. For records written by an object's own
// ToXML, the name here has to equal the one written there; otherwise a loaded element would land
// among the kept records and be saved a second time beside the object's own.
const wchar_t ADMIN_SETTINGS_NAME[] = L"vuz:ServerAdminSettings";
const wchar_t ACCESS_TABLES_NAME[] = L"vuz:AccessPermissionTables";
const wchar_t RECORDER_CONFIG_NAME[] = L"vuz:MediaRecorderConfig";
const wchar_t RECORDER_STATUS_NAME[] = L"vuz:MediaRecorderStatus";
const wchar_t GUEST_DEVICES_NAME[] = L"vuz:GuestDevices";
const wchar_t DEVICE_BACKUPS_NAME[] = L"vuz:DeviceBackupSettings";
const wchar_t SOFTWARE_UPDATES_NAME[] = L"vuz:SoftwareUpdatesConfig";
const wchar_t LOGGING_PARAMETERS_NAME[] = L"vuz:LoggingParameters";
const wchar_t SLEEP_MANAGEMENT_NAME[] = L"vuz:SleepManagementActions";

// The system calls used here (open, link) take narrow paths, while the storage holds wide ones.
std::string Narrow(const std::wstring& path)
{
    std::string narrow;
    mu::ConvertString(path.data(), static_cast<int>(path.size()), narrow);
    return narrow;
}

// The folder's entry of a renamed file reaches the disk.
void SyncFolder(const std::wstring& path)
{
    std::string folder = Narrow(path);
    size_t slash = folder.rfind('/');
    // The slash stays in the folder name: "/data/a.xml" gives "/data/", and "/a.xml" gives "/"
    // instead of an empty path. A bare file name stands for the current folder.
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash + 1);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is passed over, since the rename has already taken place and
    // the save still counts as done.
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

// Owner read and write only.
void MakePrivate(const std::wstring& path)
{
    std::string narrow;
    mu::ConvertString(path.data(), static_cast<int>(path.size()), narrow);
    chmod(narrow.c_str(), S_IRUSR | S_IWUSR);
}

} // namespace

CServerParamsStorage::CServerParamsStorage()
    : m_paptAccessTables(nullptr), m_pmrcRecorderConfiguration(nullptr), m_bRecorderConfigurationLoaded(false)
{
    // The root has to exist from the start, because the setters and Save walk the kept records
    // even if nothing was ever loaded.
    m_exmlKeptRecords.AddRoot(ROOT_NAME, g_wszProductNamespaceURI);
}

CServerParamsStorage::~CServerParamsStorage()
{
}

void CServerParamsStorage::SetFilePaths(const std::wstring& settingsFile, const std::wstring& backupFile)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_wsSettingsFile = settingsFile;
    m_wsBackupFile = backupFile;
}

// Attach the tables before Load. A load without them puts their element among the kept records,
// and attaching them afterwards removes that element without reading it into the tables.
void CServerParamsStorage::SetAccessPermissionTables(CAccessPermissionTables* tables)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (tables == m_paptAccessTables)
        return;
    CEasyXMLNode keptRoot = m_exmlKeptRecords.GetRoot();
    // Detaching writes the old tables into the kept records. Replacing one object directly by
    // another does not: the content of the old one is not carried over.
    if (m_paptAccessTables && !tables)
        m_paptAccessTables->ToXML(keptRoot);
    else if (tables)
        keptRoot.RemoveChildrenByName(ACCESS_TABLES_NAME); // the tables write their own
    m_paptAccessTables = tables;
}

// On null the old configuration is still read through ToXML, so its owner has to detach it here
// before destroying it.
void CServerParamsStorage::SetRecorderConfiguration(CMediaRecorderConfiguration* configuration)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (configuration == m_pmrcRecorderConfiguration)
        return;
    CEasyXMLNode keptRoot = m_exmlKeptRecords.GetRoot();
    if (m_pmrcRecorderConfiguration && !configuration)
        m_pmrcRecorderConfiguration->ToXML(keptRoot);
    else if (configuration)
        keptRoot.RemoveChildrenByName(RECORDER_CONFIG_NAME); // the configuration writes its own
    m_pmrcRecorderConfiguration = configuration;
}

// Attaching drops the kept element, since Save would otherwise write the record twice, once from
// the object and once from the kept copy.
void CServerParamsStorage::SetSoftwareUpdatesConfiguration(CSoftwareUpdatesConfiguration* configuration)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (configuration == m_psucSoftwareUpdates)
        return;
    CEasyXMLNode keptRoot = m_exmlKeptRecords.GetRoot();
    if (m_psucSoftwareUpdates && !configuration)
        m_psucSoftwareUpdates->ToXML(keptRoot);
    else if (configuration)
        keptRoot.RemoveChildrenByName(SOFTWARE_UPDATES_NAME); // the configuration writes its own
    m_psucSoftwareUpdates = configuration;
}

// Save and Load use the parameters through this pointer under the mutex, so they must stay alive
// until another pointer or null has been set here.
void CServerParamsStorage::SetLoggingParameters(SLoggingParameters* parameters)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (parameters == m_plpLoggingParameters)
        return;
    CEasyXMLNode keptRoot = m_exmlKeptRecords.GetRoot();
    if (m_plpLoggingParameters && !parameters)
        m_plpLoggingParameters->ToXML(keptRoot);
    else if (parameters)
        keptRoot.RemoveChildrenByName(LOGGING_PARAMETERS_NAME); // the parameters write their own
    m_plpLoggingParameters = parameters;
}

void CServerParamsStorage::SetRecorderStatus(const SMediaRecorderStatus& status)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_mrsRecorderStatus = status;
}

// Returns a copy made while the mutex is held, so the caller can use it without a lock.
SMediaRecorderStatus CServerParamsStorage::GetRecorderStatus()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_mrsRecorderStatus;
}

// Without a settings path this returns false and logs nothing. Every other failure puts its reason
// in one text and ends in the single error record at the bottom.
bool CServerParamsStorage::Save()
{
    CFunctionSwitch fs("SPS::Save");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_wsSettingsFile.empty())
        return false;
    CEasyXML document;
    Save(document);
    std::string text;
    document.GetXML(text);
    std::string failure;
    // An empty text is stopped before any file is touched, so it cannot replace a good settings
    // file.
    if (text.empty())
        failure = "The settings document could not be written as text";
    else if (WriteFileLocked(text, failure))
        return true;
    std::wstring reason;
    mu::ConvertString(failure.data(), static_cast<int>(failure.size()), reason);
    LogRecord(IBaseLogger::SEV_ERROR, L"Settings file not saved", L"Reason", reason);
    return false;
}

// The caller must hold the mutex, because the temporary file has a fixed name and two writers
// would share it. Any false return comes with a reason in "failure" and leaves the settings file
// in place.
bool CServerParamsStorage::WriteFileLocked(const std::string& text, std::string& failure)
{
    // The temporary file lies in the same folder as its target, as a rename can replace a file in
    // one step only within one file system.
    const std::wstring temporary = m_wsSettingsFile + L".tmp";
    char error[256] = "";
    CFileAccess file;
    if (!file.Open(temporary.c_str(), CFileAccess::FM_CREATE_OVERWRITE, true))
    {
        failure = std::string("Temporary file not created: ") + file.GetLastErrorString(error, sizeof(error));
        return false;
    }
    // The access rights are narrowed before the first byte is written, so the content never stands
    // in the file under wider rights.
    MakePrivate(temporary);
    // A short write counts as a failure, for example when the disk is full and fewer bytes were
    // taken than the text has.
    bool written = file.WriteUTF8Header() && file.Write(text.data(), int(text.size())) == int(text.size());
    if (!written)
        failure = std::string("Temporary file not written: ") + file.GetLastErrorString(error, sizeof(error));
    else if (!file.Flush())
    {
        written = false;
        failure = std::string("Temporary file not flushed: ") + file.GetLastErrorString(error, sizeof(error));
    }
    file.Close();
    if (!written)
    {
        mu::DeleteFilePath(temporary.c_str());
        return false;
    }
    // The previous version becomes the backup; the settings file itself is replaced in one
    // step, so that it is never missing or half written.
    if (!m_wsBackupFile.empty() && mu::FileExists(m_wsSettingsFile.c_str()))
    {
        std::string from = Narrow(m_wsSettingsFile);
        std::string to = Narrow(m_wsBackupFile);
        // link() fails if the target name exists, so the old backup has to go first. The settings
        // file is still complete under its own name at this moment.
        mu::DeleteFilePath(m_wsBackupFile.c_str());
        // The hard link gives the old content a second name; the rename below then moves only the
        // settings name to the new file, and the backup keeps the old one. Where links are not
        // possible the file is copied. If both fail, the save goes on with a warning only.
        if (link(from.c_str(), to.c_str()) != 0 && !mu::CopyFileByPath(m_wsSettingsFile.c_str(), m_wsBackupFile.c_str()))
            LogRecord(IBaseLogger::SEV_WARNING, L"Settings backup not kept", L"File", m_wsBackupFile);
        else
            MakePrivate(m_wsBackupFile);
    }
    if (!mu::RenameFilePath(temporary.c_str(), m_wsSettingsFile.c_str()))
    {
        failure = "The temporary file could not replace the settings file";
        mu::DeleteFilePath(temporary.c_str());
        return false;
    }
    // This has to follow the rename: the flush above secured the content of the new file, while
    // the name pointing to it belongs to the folder.
    SyncFolder(m_wsSettingsFile);
    return true;
}

void CServerParamsStorage::Save(CEasyXML& document)
{
    CEasyXMLNode root = document.AddRoot(ROOT_NAME, g_wszProductNamespaceURI);
    Save(root);
}

// Takes no lock itself; Save() and Save(text) call it with the mutex held. An object that is not
// attached is skipped here, and its element, if one was loaded or left behind at detaching, comes
// from the kept records.
void CServerParamsStorage::Save(CEasyXMLNode& root)
{
    m_sasSettings.ToXML(root);
    if (m_pmrcRecorderConfiguration)
        m_pmrcRecorderConfiguration->ToXML(root);
    if (m_psucSoftwareUpdates)
        m_psucSoftwareUpdates->ToXML(root);
    ToXML(m_mrsRecorderStatus, root);
    if (m_paptAccessTables)
        m_paptAccessTables->ToXML(root);
    if (m_plpLoggingParameters)
        m_plpLoggingParameters->ToXML(root);
    CEasyXMLNode sleepActions = root.AppendChild(SLEEP_MANAGEMENT_NAME, g_wszProductNamespaceURI);
    m_sdmSleepManagement.ToXML(sleepActions);
    CEasyXMLNode deviceBackups = root.AppendChild(DEVICE_BACKUPS_NAME, g_wszProductNamespaceURI);
    m_bdmBackupDevices.ToXML(deviceBackups);
    for (CEasyXMLNode kept = m_exmlKeptRecords.GetRoot().GetFirstChild(); kept.IsValid();
         kept = kept.GetNextSibling())
        root.AppendChild(kept);
    CEasyXMLNode guestDevices = root.AppendChild(GUEST_DEVICES_NAME, g_wszProductNamespaceURI);
    m_gdmGuestDevices.ToXML(guestDevices);
}

// Builds the same document as the file save but needs no settings path, and the kept records are
// included.
void CServerParamsStorage::Save(std::string& text)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CEasyXML document;
    Save(document);
    document.GetXML(text);
}

// The backup is tried only if the settings file yields no root at all. A file that parses but has
// another root ends the load with an error, and the backup is not consulted.
bool CServerParamsStorage::Load()
{
    CFunctionSwitch fs("SPS::Load");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_wsLoadProblem.clear();
    if (m_wsSettingsFile.empty())
        return false;
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile(m_wsSettingsFile.c_str());
    if (root.IsValid())
    {
        // A document of another root leaves the defaults (and the default password) in force:
        // that is said, never passed over in silence.
        std::wstring name;
        if (root.GetName(name) && name == ROOT_NAME)
            return LoadLocked(root);
        m_wsLoadProblem = L"The settings file " + m_wsSettingsFile +
                          L" is no settings document (root \"" + name + L"\"): the default settings are used";
        LogRecord(IBaseLogger::SEV_ERROR, L"Settings file is no settings document", L"File", m_wsSettingsFile);
        return false;
    }
    // Tells a missing file from an unreadable one: only the unreadable one is a problem to report,
    // as a first start has no file yet.
    bool present = mu::FileExists(m_wsSettingsFile.c_str());
    if (present)
    {
        m_wsLoadProblem = L"The settings file " + m_wsSettingsFile + L" could not be read";
        LogRecord(IBaseLogger::SEV_ERROR, L"Settings file could not be read", L"File", m_wsSettingsFile);
    }
    if (m_wsBackupFile.empty())
        return false;
    root = document.LoadFromFile(m_wsBackupFile.c_str());
    if (!root.IsValid())
    {
        // With neither file present nothing is logged and the problem text stays empty, though the
        // result is still false.
        if (present || mu::FileExists(m_wsBackupFile.c_str()))
        {
            m_wsLoadProblem = L"Neither the settings file nor its backup could be read: the default settings are used";
            LogRecord(IBaseLogger::SEV_ERROR, L"Settings backup could not be read", L"File", m_wsBackupFile);
        }
        return false;
    }
    if (present)
    {
        // Completes the sentence begun above for the unreadable settings file, which is why it is
        // appended and not assigned.
        m_wsLoadProblem += L": the settings were taken from the backup " + m_wsBackupFile;
        LogRecord(IBaseLogger::SEV_WARNING, L"Settings taken from the backup", L"File", m_wsBackupFile);
    }
    return LoadLocked(root);
}

std::wstring CServerParamsStorage::GetLoadProblem()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_wsLoadProblem;
}

// The text is parsed before the mutex is taken, so a long or broken document does not hold up
// other users of the storage.
bool CServerParamsStorage::Load(const std::string& text)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    if (!root.IsValid())
    {
        LogRecord(IBaseLogger::SEV_ERROR, L"Settings text could not be read", L"Length",
                  std::to_wstring(text.size()));
        return false;
    }
    return Load(root);
}

bool CServerParamsStorage::Load(CEasyXMLNode& root)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return LoadLocked(root);
}

// Load() already holds the mutex when it gets here, and Load(root) takes it first. The root's name
// is checked before anything is assigned, so a refused document changes nothing.
bool CServerParamsStorage::LoadLocked(CEasyXMLNode& root)
{
    std::wstring name;
    if (!root.GetName(name) || name != ROOT_NAME)
    {
        LogRecord(IBaseLogger::SEV_ERROR, L"Settings document refused", L"Root", name);
        return false;
    }
    // The kept records are collected in a new document, so those of an earlier load do not mix
    // with those of this one.
    CEasyXML kept;
    CEasyXMLNode keptRoot = kept.AddRoot(ROOT_NAME, g_wszProductNamespaceURI);
    // Only elements found in the document are applied. A subsystem whose element is missing keeps
    // its present values, so a load is no reset to defaults.
    for (CEasyXMLNode child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        if (!child.GetName(name))
            continue;
        // Where the owner is an attached object, the name and the pointer are tested together.
        // With a null pointer the element falls through to the last branch and is kept, so the
        // next save still holds it.
        if (name == ADMIN_SETTINGS_NAME)
            m_sasSettings.FromXML(child);
        else if (name == ACCESS_TABLES_NAME && m_paptAccessTables)
            m_paptAccessTables->FromXML(child);
        else if (name == RECORDER_CONFIG_NAME && m_pmrcRecorderConfiguration)
        {
            m_pmrcRecorderConfiguration->FromXML(child);
            m_bRecorderConfigurationLoaded = true;
        }
        else if (name == SOFTWARE_UPDATES_NAME && m_psucSoftwareUpdates)
            m_psucSoftwareUpdates->FromXML(child);
        else if (name == RECORDER_STATUS_NAME)
            FromXML(m_mrsRecorderStatus, child);
        else if (name == LOGGING_PARAMETERS_NAME && m_plpLoggingParameters)
            m_plpLoggingParameters->FromXML(child);
        else if (name == GUEST_DEVICES_NAME)
            m_gdmGuestDevices.FromXML(child);
        else if (name == DEVICE_BACKUPS_NAME)
            m_bdmBackupDevices.FromXML(child);
        else if (name == SLEEP_MANAGEMENT_NAME)
            m_sdmSleepManagement.FromXML(child);
        else
            keptRoot.AppendChild(child);
    }
    // Replaces the earlier kept records as a whole, so unknown elements of a previously loaded
    // document are gone after this.
    m_exmlKeptRecords = kept;
    return true;
}

// Does nothing without a logger or below its lowest severity, so the storage can be used before
// SetXMLLogger is called.
void CServerParamsStorage::LogRecord(int severity, const wchar_t* text, const wchar_t* name, const std::wstring& value)
{
    IBaseLogger::Severity level = static_cast<IBaseLogger::Severity>(severity);
    if (!m_pxlLogger || level < m_pxlLogger->GetLowestLoggerServerity())
        return;
    CXMLLogMessage record(text);
    record.AddParameter(name, value);
    record.Send(m_pxlLogger, level);
}

// The function runs while the mutex is held, so a slow one delays every save and load. The
// reference it receives should not be kept, since later use would be outside the lock.
void CServerParamsStorage::AccessSettings(const std::function<void(CServerAdminSettings&)>& function)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    function(m_sasSettings);
}

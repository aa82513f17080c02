#include "ServerAdminWebExtension/ServerParamsStorage.h"

#include <sys/stat.h>

#include "Data/LoggingParameters.h"
#include "Data/SyncXML.h"
#include "Hub/AccessPermissionTables.h"
#include "Recording/MediaRecorderConfiguration.h"
#include "Recording/MediaRecorderStatus.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileSystem.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Storage/SoftwareUpdatesConfiguration.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const wchar_t ROOT_NAME[] = L"vuz:ServerParameters";
const wchar_t ADMIN_SETTINGS_NAME[] = L"vuz:ServerAdminSettings";
const wchar_t ACCESS_TABLES_NAME[] = L"vuz:AccessPermissionTables";
const wchar_t RECORDER_CONFIG_NAME[] = L"vuz:MediaRecorderConfig";
const wchar_t RECORDER_STATUS_NAME[] = L"vuz:MediaRecorderStatus";
const wchar_t GUEST_DEVICES_NAME[] = L"vuz:GuestDevices";
const wchar_t SOFTWARE_UPDATES_NAME[] = L"vuz:SoftwareUpdatesConfig";
const wchar_t LOGGING_PARAMETERS_NAME[] = L"vuz:LoggingParameters";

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

void CServerParamsStorage::SetAccessPermissionTables(CAccessPermissionTables* tables)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (tables == m_paptAccessTables)
        return;
    CEasyXMLNode keptRoot = m_exmlKeptRecords.GetRoot();
    if (m_paptAccessTables && !tables)
        m_paptAccessTables->ToXML(keptRoot);
    else if (tables)
        keptRoot.RemoveChildrenByName(ACCESS_TABLES_NAME); // the tables write their own
    m_paptAccessTables = tables;
}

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

SMediaRecorderStatus CServerParamsStorage::GetRecorderStatus()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_mrsRecorderStatus;
}

bool CServerParamsStorage::Save()
{
    CFunctionSwitch fs("SPS::Save");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_wsSettingsFile.empty())
        return false;
    CEasyXML document;
    Save(document);
    if (!m_wsBackupFile.empty())
    {
        mu::DeleteFilePath(m_wsBackupFile.c_str());
        if (mu::RenameFilePath(m_wsSettingsFile.c_str(), m_wsBackupFile.c_str()))
            MakePrivate(m_wsBackupFile);
    }
    bool saved = document.SaveToFile(m_wsSettingsFile.c_str());
    if (saved)
        MakePrivate(m_wsSettingsFile);
    return saved;
}

void CServerParamsStorage::Save(CEasyXML& document)
{
    CEasyXMLNode root = document.AddRoot(ROOT_NAME, g_wszProductNamespaceURI);
    Save(root);
}

void CServerParamsStorage::Save(CEasyXMLNode& root)
{
    m_sasSettings.ToXML(root);
    if (m_paptAccessTables)
        m_paptAccessTables->ToXML(root);
    if (m_pmrcRecorderConfiguration)
        m_pmrcRecorderConfiguration->ToXML(root);
    if (m_psucSoftwareUpdates)
        m_psucSoftwareUpdates->ToXML(root);
    ToXML(m_mrsRecorderStatus, root);
    if (m_plpLoggingParameters)
        m_plpLoggingParameters->ToXML(root);
    for (CEasyXMLNode kept = m_exmlKeptRecords.GetRoot().GetFirstChild(); kept.IsValid();
         kept = kept.GetNextSibling())
        root.AppendChild(kept);
    CEasyXMLNode guestDevices = root.AppendChild(GUEST_DEVICES_NAME, g_wszProductNamespaceURI);
    m_gdmGuestDevices.ToXML(guestDevices);
}

bool CServerParamsStorage::Load()
{
    CFunctionSwitch fs("SPS::Load");
    std::wstring settingsFile;
    std::wstring backupFile;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        settingsFile = m_wsSettingsFile;
        backupFile = m_wsBackupFile;
    }
    if (settingsFile.empty())
        return false;
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile(settingsFile.c_str());
    if (!root.IsValid() && !backupFile.empty())
        root = document.LoadFromFile(backupFile.c_str());
    return root.IsValid() && Load(root);
}

bool CServerParamsStorage::Load(CEasyXMLNode& root)
{
    std::wstring name;
    if (!root.GetName(name) || name != ROOT_NAME)
        return false;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CEasyXML kept;
    CEasyXMLNode keptRoot = kept.AddRoot(ROOT_NAME, g_wszProductNamespaceURI);
    for (CEasyXMLNode child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        if (!child.GetName(name))
            continue;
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
        else
            keptRoot.AppendChild(child);
    }
    m_exmlKeptRecords = kept;
    return true;
}

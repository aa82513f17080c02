#include "ServerAdminWebExtension/ServerParamsStorage.h"

#include "Data/SyncXML.h"
#include "Runtime/FileSystem.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const wchar_t ROOT_NAME[] = L"vuz:ServerParameters";
const wchar_t ADMIN_SETTINGS_NAME[] = L"vuz:ServerAdminSettings";

} // namespace

CServerParamsStorage::CServerParamsStorage()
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
        mu::RenameFilePath(m_wsSettingsFile.c_str(), m_wsBackupFile.c_str());
    }
    return document.SaveToFile(m_wsSettingsFile.c_str());
}

void CServerParamsStorage::Save(CEasyXML& document)
{
    CEasyXMLNode root = document.AddRoot(ROOT_NAME, g_wszProductNamespaceURI);
    Save(root);
}

void CServerParamsStorage::Save(CEasyXMLNode& root)
{
    m_sasSettings.ToXML(root);
    for (CEasyXMLNode kept = m_exmlKeptRecords.GetRoot().GetFirstChild(); kept.IsValid();
         kept = kept.GetNextSibling())
        root.AppendChild(kept);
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
        else
            keptRoot.AppendChild(child);
    }
    m_exmlKeptRecords = kept;
    return true;
}

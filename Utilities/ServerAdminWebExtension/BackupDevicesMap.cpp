/*
 * Keeps the backup entries of devices by device ID, loads and saves them as XML, lists them as an
 * HTML table and stops them. A pointer in the map stands for one counted reference, and lookups
 * pass out a further one, so an entry can outlive its removal while a caller still uses it.
 * Stopping takes two phases: pointers are gathered in a local vector under the map's mutex, then
 * DeactivateAndRelease works through them with the mutex free. Attach renews the monitor and
 * handler pointers whenever an entry is looked up or loaded.
 */
#include "ServerAdminWebExtension/BackupDevicesMap.h"

#include <cstdio>

#include "Data/HTMLEscapes.h"
#include "Runtime/CharacterEncodings.h"
#include "Data/SyncXML.h"
#include "Runtime/MutexProtection.h"
#include "ServerAdminWebExtension/BackupDeviceEntry.h"
#include "Wire/MessagingEnumerations.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const wchar_t ENTRY_NAME[] = L"vuz:BackupDeviceEntry";
// The entry's destructor is protected, so the map cannot delete an entry and only gives its
// reference back.
typedef AutoDeleteThreadObjectImpl<CBackupDeviceEntry> CNewBackupDeviceEntry;

std::string Utf8(const std::wstring& text)
{
    return mu::WideStringToNarrow(text);
}

// A button that moves the browser to the URL.
std::string LinkButton(const std::string& url, const char* caption)
{
    // The escapes nest in the reverse of the order the browser undoes them: it decodes the HTML
    // attribute first, then runs the result as script, so the script string is escaped first and
    // the HTML last. The caption goes in as it is and must already be valid HTML.
    return "<button type='button' onclick='window.location=\"" + mu::HTMLText(mu::JavaScriptString(url)) + "\"'>" +
           caption + "</button>";
}

} // namespace

CBackupDevicesMap::CBackupDevicesMap() : m_pMonitor(nullptr), m_pCompleteHandler(nullptr) {}

CBackupDevicesMap::~CBackupDevicesMap()
{
    Clear();
}

// Entries already in the map keep their former pointer until Attach next runs on them.
void CBackupDevicesMap::SetMonitor(CMonitorBehaviorBase* monitor)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pMonitor = monitor;
}

void CBackupDevicesMap::SetCompleteHandler(IDeviceBackupCompleteHandler* handler)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pCompleteHandler = handler;
}

// Reads both pointers without locking, so the caller must hold the map's mutex.
void CBackupDevicesMap::Attach(CBackupDeviceEntry* entry)
{
    entry->SetMonitor(m_pMonitor);
    entry->SetCompleteHandler(m_pCompleteHandler);
}

// Uses up one reference per pointer, which the caller must own. Deactivate comes first, as the
// entry may be gone after Release.
void CBackupDevicesMap::DeactivateAndRelease(std::vector<CBackupDeviceEntry*>& entries)
{
    for (CBackupDeviceEntry* entry : entries)
    {
        entry->Deactivate();
        entry->Release();
    }
    entries.clear();
}

void CBackupDevicesMap::ToXML(CEasyXMLNode& node)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Removing the former entries first keeps a second save into the same node from doubling them;
    // children with other names stay.
    node.RemoveChildrenByName(ENTRY_NAME);
    for (auto& entry : m_mapDevices)
    {
        CEasyXMLNode child = node.AppendChild(ENTRY_NAME, g_wszProductNamespaceURI);
        entry.second->SyncXML(child, true);
    }
}

// The old entries leave the map and the new ones enter it under one lock, so other threads never
// see a half-loaded map. The old ones are stopped only after that.
void CBackupDevicesMap::FromXML(CEasyXMLNode& node)
{
    std::vector<CBackupDeviceEntry*> dropped;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto& entry : m_mapDevices)
            dropped.push_back(entry.second);
        m_mapDevices.clear();
        std::wstring name;
        for (CEasyXMLNode child = node.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            if (!child.GetName(name) || name != ENTRY_NAME)
                continue;
            CBackupDeviceEntry* entry = new CNewBackupDeviceEntry();
            // This is the map's own reference; it is given back below when the entry is not kept.
            entry->AddRef();
            entry->SyncXML(child, false);
            int device = entry->GetDeviceID();
            // With children of device IDs 5, 0 and 5, only the first 5 is kept. A rejected entry
            // was never attached or handed out, so releasing it is enough.
            if (device <= 0 || m_mapDevices.count(device))
            {
                entry->Release();
                continue;
            }
            Attach(entry);
            m_mapDevices[device] = entry;
        }
    }
    DeactivateAndRelease(dropped);
}

int CBackupDevicesMap::GetNumDevices()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mapDevices.size());
}

void CBackupDevicesMap::Clear()
{
    std::vector<CBackupDeviceEntry*> dropped;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto& entry : m_mapDevices)
            dropped.push_back(entry.second);
        m_mapDevices.clear();
    }
    DeactivateAndRelease(dropped);
}

void CBackupDevicesMap::DeactivateAll()
{
    std::vector<CBackupDeviceEntry*> entries;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto& entry : m_mapDevices)
        {
            // DeactivateAndRelease gives back one reference per entry, so one is added here and
            // the map's own stays intact.
            entry.second->AddRef();
            entries.push_back(entry.second);
        }
    }
    DeactivateAndRelease(entries);
}

CBackupDeviceEntry* CBackupDevicesMap::GetDeviceEntry(int iDeviceID, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapDevices.find(iDeviceID);
    if (found == m_mapDevices.end())
    {
        // Clears the scope so that it does not go on holding an entry from an earlier lookup.
        scope.Assign(nullptr);
        return nullptr;
    }
    Attach(found->second);
    // The scope takes its reference while the mutex is held, before another thread could remove
    // the entry and release the map's one.
    scope.Assign(found->second);
    return found->second;
}

CBackupDeviceEntry* CBackupDevicesMap::GetOrAddDeviceEntry(int iDeviceID, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // For an unknown ID the index operator inserts a null pointer; binding to that slot by
    // reference lets the assignment below fill the map directly.
    CBackupDeviceEntry*& entry = m_mapDevices[iDeviceID];
    if (!entry)
    {
        entry = new CNewBackupDeviceEntry(iDeviceID);
        entry->AddRef();
    }
    Attach(entry);
    scope.Assign(entry);
    return entry;
}

bool CBackupDevicesMap::RemoveDevice(int iDeviceID)
{
    std::vector<CBackupDeviceEntry*> dropped;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mapDevices.find(iDeviceID);
        if (found == m_mapDevices.end())
            return false;
        // The map's reference passes to the vector with the pointer, so no AddRef is needed here.
        dropped.push_back(found->second);
        m_mapDevices.erase(found);
    }
    DeactivateAndRelease(dropped);
    return true;
}

void CBackupDevicesMap::AddHTMLTable(std::string& html, const char* changePage, const char* removePage, int first,
                                     int last, const std::string& token)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_mapDevices.empty())
    {
        html += "No devices were found in the device backup map.<br/>";
        return;
    }
    // The ten headings must stay in step with the ten cells built for each row below.
    html += "<table border=1><tr><th>Device ID</th><th>Name</th><th>Enable</th><th>Interface</th><th>State</th>"
            "<th>Directory</th><th>Filename</th><th>Done</th><th>Change</th><th>Remove</th></tr>";
    int row = 0;
    for (auto& item : m_mapDevices)
    {
        // Rows count from 0 over the whole map: first 10 and last 20 show the 11th to the 20th
        // device. A range beyond the end leaves the headings alone.
        int number = row++;
        if (number < first)
            continue;
        if (number >= last)
            break;
        CBackupDeviceEntry* entry = item.second;
        std::string id = std::to_string(item.first);
        // An interface type without a name in the table yields null, shown as an empty cell.
        const wchar_t* interfaceName = mu::syncxml::FindEnumName(g_NetworkInterfaceTypeEnums, entry->GetInterfaceType());
        char done[32];
        // Progress is a fraction, so 0.256 is shown as 25.6%.
        snprintf(done, sizeof(done), "%.1f%%", entry->GetProgress() * 100.0);
        std::string remove = std::string(removePage) + "?devid=" + id;
        if (!token.empty())
            remove += "&token=" + mu::URLComponent(token);
        html += "<tr><td>" + id + "</td><td>" + mu::HTMLText(entry->GetDeviceName()) + "</td><td>" +
                (entry->IsEnabled() ? "Yes" : "No") + "</td><td>" +
                (interfaceName ? mu::HTMLText(std::wstring(interfaceName)) : std::string()) + "</td><td>" +
                Utf8(entry->GetStateDescription()) + "</td><td>" + mu::HTMLText(entry->GetDirectory()) + "</td><td>" +
                mu::HTMLText(entry->GetFileName()) + "</td><td>" + done + "</td><td>" +
                LinkButton(std::string(changePage) + "?devid=" + id, "Change") + "</td><td>" +
                LinkButton(remove, "Remove") + "</td></tr>";
    }
    html += "</table>";
}

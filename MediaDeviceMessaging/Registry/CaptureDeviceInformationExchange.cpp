/*
 * Keeps the last configuration, status and fences of devices in memory and, once a root folder is
 * set, on disk in one folder per device. Delivered records enter an entry marked as unsaved.
 * Lookups ask the hub first, then the map, which reads the device's file when the record is not
 * held. A disconnection, or a status, name or configuration lookup answered by the map, queues a
 * delayed removal that writes what is unsaved and drops the entry. Entries are reference-counted,
 * so a caller can go on using one that has just left the map.
 */
#include "Registry/CaptureDeviceInformationExchange.h"

#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/IDeviceInformationManagement.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"

namespace
{
// The wait given to the locks in this code. No caller tests whether its lock was obtained, so the
// wait must not run out.
const unsigned long kInfinite = 0xFFFFFFFFUL;
const char kRemovalTaskName[] = "remove device info from map";

// One file per record kind: a changed record rewrites only its own file, and a missing file leaves
// the other two readable.
const wchar_t kConfigFile[] = L"Config.xml";
const wchar_t kStatusFile[] = L"Status.xml";
const wchar_t kFencesFile[] = L"Fences.xml";

// Set on a thread that saves every device's records at once (at shutdown): their files are not
// written out one by one; the whole file system is, once, when all are saved.
thread_local bool t_bSyncDeferred = false;

// Device 42 under the root /data gives /data/42/Config.xml for the configuration.
std::wstring FilePath(int device, const std::wstring& root, const wchar_t* name)
{
    return CDeviceInformationEntry::GetDeviceFolder(device, root) + L"/" + name;
}

// Writes the document as a UTF-8 file with its byte-order mark. The bytes go to a new file
// (0600) under a temporary name that then replaces the file, so that a crash never leaves a
// part-written file behind; it is written out to disk before it replaces the old one, unless the
// thread defers that to one write-out of the whole file system.
bool SaveDocument(const CEasyXML& document, const std::wstring& path)
{
    std::string text;
    document.GetXML(text);
    // An empty document fails before any file is touched, so the previous file stays as it was.
    if (text.empty())
        return false;
    std::wstring temporary = path + L".tmp";
    // A temporary left behind by an interrupted save goes first, so that the open below starts a
    // new file instead of reusing the leftover.
    if (mu::FileExists(temporary.c_str()))
        mu::DeleteFilePath(temporary.c_str());
    CFileAccess file;
    if (!file.Open(temporary.c_str(), CFileAccess::FM_CREATE_OVERWRITE, true))
        return false;
    // The chain stops at the first failure. A short write counts as one, because the returned
    // count must equal the whole length.
    bool written = file.WriteUTF8Header() && file.Write(text.data(), int(text.size())) == int(text.size()) &&
                   (t_bSyncDeferred || file.Flush());
    file.Close();
    // After a failed write the rename is not tried, so the old file is still in place and only the
    // temporary has to go.
    if (!written || !mu::RenameFilePath(temporary.c_str(), path.c_str()))
    {
        mu::DeleteFilePath(temporary.c_str());
        return false;
    }
    return true;
}

// Saves a record's document into the device's folder (created first, one level).
template <class TFill>
bool SaveRecordFile(int device, const std::wstring& root, const wchar_t* name, const wchar_t* rootName, TFill fill)
{
    // Only the device's own folder is created, so the root must exist already. Later saves of the
    // same device pass here too, so an existing folder has to count as success.
    std::wstring folder = CDeviceInformationEntry::GetDeviceFolder(device, root);
    if (!mu::CreateDir(folder.c_str()))
        return false;
    CEasyXML document;
    CEasyXMLNode documentRoot = document.AddRoot(rootName, g_wszProductNamespaceURI);
    if (!documentRoot.IsValid())
        return false;
    fill(documentRoot);
    return SaveDocument(document, folder + L"/" + name);
}

// The first child of the file's root with that name, read into the record.
template <class TRecord>
bool LoadRecordFile(int device, const std::wstring& root, const wchar_t* name, const wchar_t* elementName,
                    TRecord& record)
{
    CEasyXML document;
    CEasyXMLNode documentRoot = document.LoadFromFile(FilePath(device, root, name).c_str());
    // Both checks come before the record is touched: with a missing file or element the caller's
    // record keeps its old content.
    if (!documentRoot.IsValid())
        return false;
    CEasyXMLNode element = documentRoot.GetChildByName(elementName);
    if (!element.IsValid())
        return false;
    record.FromXML(element);
    return true;
}
} // namespace

// ---- CDeviceInformationEntry ----

CDeviceInformationEntry::CDeviceInformationEntry()
    : m_edcsConfigState(EDCS_NONE), m_edcsStatusState(EDCS_NONE), m_edcsFencesState(EDCS_NONE)
{
}

// The roots /data and /data/ both give /data/42 for device 42, and a trailing backslash is
// accepted as well. An empty root gives the relative path 42.
std::wstring CDeviceInformationEntry::GetDeviceFolder(int device, const std::wstring& root)
{
    std::wstring folder = root;
    if (!folder.empty() && folder.back() != L'/' && folder.back() != L'\\')
        folder += L'/';
    return folder + std::to_wstring(device);
}

// Record and state change under one lock, so a save cannot pair a new record with an old state.
// EDCS_UNSAVED makes the next SaveConfig write the record; an earlier one that was still unsaved
// is replaced and never reaches the disk.
void CDeviceInformationEntry::SetConfig(const CCaptureDeviceConfiguration& configuration, EDataCacheState state)
{
    CMutexProtection lock(m_meLock, kInfinite);
    m_cdcConfiguration = configuration;
    m_edcsConfigState = state;
}

void CDeviceInformationEntry::SetStatus(const CCaptureDeviceStatus& status, EDataCacheState state)
{
    CMutexProtection lock(m_meLock, kInfinite);
    m_cdsStatus = status;
    m_edcsStatusState = state;
}

void CDeviceInformationEntry::SetFences(const SGeoFences& fences, EDataCacheState state)
{
    CMutexProtection lock(m_meLock, kInfinite);
    m_gfFences = fences;
    m_edcsFencesState = state;
}

// Looks in memory only. On false the caller's object is left unchanged; on true it holds a copy
// made under the lock.
bool CDeviceInformationEntry::GetConfig(CCaptureDeviceConfiguration& configuration)
{
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsConfigState == EDCS_NONE)
        return false;
    configuration = m_cdcConfiguration;
    return true;
}

bool CDeviceInformationEntry::GetStatus(CCaptureDeviceStatus& status)
{
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsStatusState == EDCS_NONE)
        return false;
    status = m_cdsStatus;
    return true;
}

bool CDeviceInformationEntry::GetFences(SGeoFences& fences)
{
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsFencesState == EDCS_NONE)
        return false;
    fences = m_gfFences;
    return true;
}

// The name is part of the status record, so the status state decides whether there is one.
bool CDeviceInformationEntry::GetName(std::wstring& name)
{
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsStatusState == EDCS_NONE)
        return false;
    name = m_cdsStatus.m_wsDeviceName;
    return true;
}

// Without fences the answer is false and the zone is not looked up; otherwise the answer of the
// fences is passed on.
bool CDeviceInformationEntry::GetZoneName(int zone, std::wstring& name)
{
    CMutexProtection lock(m_meLock, kInfinite);
    return m_edcsFencesState != EDCS_NONE && m_gfFences.GetZoneName(zone, name);
}

// Tries each unsaved record even when an earlier one fails. If the configuration is written and
// the status is not, the result is false, the configuration is EDCS_SAVED and the status stays
// EDCS_UNSAVED for a later attempt.
bool CDeviceInformationEntry::SaveUnsaved(int device, const std::wstring& root)
{
    bool config, status, fences;
    {
        // The states are only sampled here, because each save takes the lock again and checks for
        // itself. The flags are needed since SaveConfig and its siblings also return false when
        // there is nothing to write, which must not count as a failure here.
        CMutexProtection lock(m_meLock, kInfinite);
        config = m_edcsConfigState == EDCS_UNSAVED;
        status = m_edcsStatusState == EDCS_UNSAVED;
        fences = m_edcsFencesState == EDCS_UNSAVED;
    }
    bool written = true;
    if (config && !SaveConfig(device, root))
        written = false;
    if (status && !SaveStatus(device, root))
        written = false;
    if (fences && !SaveFences(device, root))
        written = false;
    return written;
}

// SaveAndRemove asks this while it holds the map's lock, to learn whether a record was delivered
// during its writing.
bool CDeviceInformationEntry::HasUnsavedRecords()
{
    CMutexProtection lock(m_meLock, kInfinite);
    return m_edcsConfigState == EDCS_UNSAVED || m_edcsStatusState == EDCS_UNSAVED ||
           m_edcsFencesState == EDCS_UNSAVED;
}

// The lock is held from the state check through the file read, so a record delivered meanwhile
// waits and then replaces the older one from disk, not the other way round. After a failed read
// the state stays EDCS_NONE and the next call tries the file again.
bool CDeviceInformationEntry::GetORLoadConfig(int device, CCaptureDeviceConfiguration& configuration,
                                              const std::wstring& root)
{
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsConfigState == EDCS_NONE && !LoadConfigLocked(device, root))
        return false;
    configuration = m_cdcConfiguration;
    return true;
}

bool CDeviceInformationEntry::GetORLoadStatus(int device, CCaptureDeviceStatus& status, const std::wstring& root)
{
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsStatusState == EDCS_NONE && !LoadStatusLocked(device, root))
        return false;
    status = m_cdsStatus;
    return true;
}

bool CDeviceInformationEntry::GetORLoadFences(int device, SGeoFences& fences, const std::wstring& root)
{
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsFencesState == EDCS_NONE && !LoadFencesLocked(device, root))
        return false;
    fences = m_gfFences;
    return true;
}

// Reads the whole status file for the name, so a later status request is answered from memory.
bool CDeviceInformationEntry::GetORLoadName(int device, const std::wstring& root, std::wstring& name)
{
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsStatusState == EDCS_NONE && !LoadStatusLocked(device, root))
        return false;
    name = m_cdsStatus.m_wsDeviceName;
    return true;
}

bool CDeviceInformationEntry::GetORLoadZoneName(int device, int zone, const std::wstring& root,
                                                std::wstring& name)
{
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsFencesState == EDCS_NONE && !LoadFencesLocked(device, root))
        return false;
    return m_gfFences.GetZoneName(zone, name);
}

// Reads the file whatever the state is and would overwrite an unsaved record. FindOrLoadEntry
// therefore calls it only on a new entry that no other thread can see yet.
bool CDeviceInformationEntry::LoadConfig(int device, const std::wstring& root)
{
    CMutexProtection lock(m_meLock, kInfinite);
    return LoadConfigLocked(device, root);
}

bool CDeviceInformationEntry::LoadStatus(int device, const std::wstring& root)
{
    CMutexProtection lock(m_meLock, kInfinite);
    return LoadStatusLocked(device, root);
}

bool CDeviceInformationEntry::LoadFences(int device, const std::wstring& root)
{
    CMutexProtection lock(m_meLock, kInfinite);
    return LoadFencesLocked(device, root);
}

// The caller holds m_meLock. A record just read equals its file, hence EDCS_SAVED, and the next
// save passes over it.
bool CDeviceInformationEntry::LoadConfigLocked(int device, const std::wstring& root)
{
    CFunctionSwitch fs("DIE::LoadCfg");
    if (!LoadRecordFile(device, root, kConfigFile, L"vuz:CaptureDeviceConfig", m_cdcConfiguration))
        return false;
    m_edcsConfigState = EDCS_SAVED;
    return true;
}

bool CDeviceInformationEntry::LoadStatusLocked(int device, const std::wstring& root)
{
    CFunctionSwitch fs("DIE::LoadSt");
    if (!LoadRecordFile(device, root, kStatusFile, L"vuz:CaptureDeviceStatus", m_cdsStatus))
        return false;
    m_edcsStatusState = EDCS_SAVED;
    return true;
}

bool CDeviceInformationEntry::LoadFencesLocked(int device, const std::wstring& root)
{
    CFunctionSwitch fs("DIE::LoadFn");
    CEasyXML document;
    CEasyXMLNode documentRoot = document.LoadFromFile(FilePath(device, root, kFencesFile).c_str());
    if (!documentRoot.IsValid())
        return false;
    // Unlike the other two records, the fences are read from the root element itself, not from a
    // child. The same SyncXML serves both directions: false reads here, true writes in SaveFences.
    m_gfFences.SyncXML(documentRoot, false);
    m_edcsFencesState = EDCS_SAVED;
    return true;
}

// False means either that nothing was unsaved or that the write failed. The lock stays held during
// the file write; if it were released, a record delivered in between would be marked EDCS_SAVED
// without ever having been written.
bool CDeviceInformationEntry::SaveConfig(int device, const std::wstring& root)
{
    CFunctionSwitch fs("DIE::SaveCfg");
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsConfigState != EDCS_UNSAVED)
        return false;
    // LoadConfigLocked looks for a vuz:CaptureDeviceConfig child under the root written here, so
    // ToXML has to add that element, and the two sides must change together.
    if (!SaveRecordFile(device, root, kConfigFile, L"vuz:Message",
                        [this](CEasyXMLNode& node) { m_cdcConfiguration.ToXML(node); }))
        return false;
    m_edcsConfigState = EDCS_SAVED;
    return true;
}

bool CDeviceInformationEntry::SaveStatus(int device, const std::wstring& root)
{
    CFunctionSwitch fs("DIE::SaveSt");
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsStatusState != EDCS_UNSAVED)
        return false;
    if (!SaveRecordFile(device, root, kStatusFile, L"vuz:Message",
                        [this](CEasyXMLNode& node) { m_cdsStatus.ToXML(node); }))
        return false;
    m_edcsStatusState = EDCS_SAVED;
    return true;
}

bool CDeviceInformationEntry::SaveFences(int device, const std::wstring& root)
{
    CFunctionSwitch fs("DIE::SaveFn");
    CMutexProtection lock(m_meLock, kInfinite);
    if (m_edcsFencesState != EDCS_UNSAVED)
        return false;
    if (!SaveRecordFile(device, root, kFencesFile, L"vuz:Fences",
                        [this](CEasyXMLNode& node) { m_gfFences.SyncXML(node, true); }))
        return false;
    m_edcsFencesState = EDCS_SAVED;
    return true;
}

// ---- CDeviceInformationMap ----

namespace
{
// True when a file was written.
bool SaveEntry(CDeviceInformationEntry* entry, int device, const std::wstring& root)
{
    // Three separate calls, joined only afterwards: a direct || chain would stop after the first
    // file written and leave the other records unsaved.
    bool config = entry->SaveConfig(device, root);
    bool status = entry->SaveStatus(device, root);
    bool fences = entry->SaveFences(device, root);
    return config || status || fences;
}
} // namespace

CDeviceInformationMap::CDeviceInformationMap() = default;

// Drops the entries without writing them. The owner has to call SaveAndRemoveAll first if the
// records are to be kept.
CDeviceInformationMap::~CDeviceInformationMap()
{
    RemoveAll();
}

// The scope takes hold of the entry while the map's lock is still held. Otherwise a removal on
// another thread could release the last reference between the lookup and its use. The returned
// pointer is good only as long as the scope holds it.
CDeviceInformationEntry* CDeviceInformationMap::FindEntry(int device, CStickyScope& scope)
{
    CMutexProtection lock(m_meLock, kInfinite);
    auto found = m_mEntries.find(device);
    if (found == m_mEntries.end())
        return nullptr;
    scope.Assign(found->second);
    return found->second;
}

CDeviceInformationEntry* CDeviceInformationMap::FindOrAddDeviceEntry(int device, CStickyScope& scope)
{
    CMutexProtection lock(m_meLock, kInfinite);
    CDeviceInformationEntry* entry = FindOrAddUnprotected(device);
    scope.Assign(entry);
    return entry;
}

// The caller holds the map's lock. The slot is a reference into the map, null for a device seen
// for the first time, so filling it adds the entry without a second lookup.
CDeviceInformationEntry* CDeviceInformationMap::FindOrAddUnprotected(int device)
{
    CDeviceInformationEntry*& slot = m_mEntries[device];
    if (!slot)
    {
        slot = new AutoDeleteThreadObjectImpl<CDeviceInformationEntry>();
        // The map's own reference, given back by whichever removal takes the entry out.
        slot->AddRef();
    }
    return slot;
}

// The load callback reads the one file the caller is after. An entry already in the map is
// returned without calling it, even if it lacks that record, so callers go on with a GetORLoad
// method of the entry.
template <class TLoad>
CDeviceInformationEntry* CDeviceInformationMap::FindOrLoadEntry(int device, CStickyScope& scope, TLoad load)
{
    if (CDeviceInformationEntry* entry = FindEntry(device, scope))
        return entry;
    // Read outside the map's lock into an entry of its own; kept only when the file was read.
    CDeviceInformationEntry* loaded = new AutoDeleteThreadObjectImpl<CDeviceInformationEntry>();
    // Holds the new entry during the read and frees it at the end if the read failed or another
    // thread's entry was kept.
    CStickyScope loadedScope(loaded);
    // A device without a readable file gets no entry, so lookups of unknown identifiers do not
    // make the map grow.
    if (!load(loaded))
        return nullptr;
    CMutexProtection lock(m_meLock, kInfinite);
    CDeviceInformationEntry*& slot = m_mEntries[device];
    if (!slot)
    {
        slot = loaded;
        slot->AddRef();
    }
    // Another thread may have added the device meanwhile: its entry wins.
    scope.Assign(slot);
    return slot;
}

// A delivered record goes into the entry while the map's lock is held, so that a removal
// either finds it in the entry it writes or leaves it to a new entry.
void CDeviceInformationMap::HandleNewDeviceConfig(const CCaptureDeviceConfiguration& configuration)
{
    // The map's lock is taken first and the entry's lock inside SetConfig second. Code that holds
    // an entry's lock must not call into the map, or two threads could wait for each other.
    CMutexProtection lock(m_meLock, kInfinite);
    FindOrAddUnprotected(configuration.m_iDeviceID)->SetConfig(configuration, EDCS_UNSAVED);
}

void CDeviceInformationMap::HandleNewDeviceStatus(const CCaptureDeviceStatus& status)
{
    CMutexProtection lock(m_meLock, kInfinite);
    FindOrAddUnprotected(status.m_iDeviceID)->SetStatus(status, EDCS_UNSAVED);
}

void CDeviceInformationMap::HandleNewDeviceFences(int device, const SGeoFences& fences)
{
    CMutexProtection lock(m_meLock, kInfinite);
    FindOrAddUnprotected(device)->SetFences(fences, EDCS_UNSAVED);
}

// Never reads a file; this is the path used while no root folder is set. The scope keeps the entry
// alive after FindEntry has let go of the map's lock.
bool CDeviceInformationMap::GetLastConfig(int device, CCaptureDeviceConfiguration& configuration)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry = FindEntry(device, scope);
    return entry && entry->GetConfig(configuration);
}

bool CDeviceInformationMap::GetLastStatus(int device, CCaptureDeviceStatus& status)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry = FindEntry(device, scope);
    return entry && entry->GetStatus(status);
}

bool CDeviceInformationMap::GetLastFences(int device, SGeoFences& fences)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry = FindEntry(device, scope);
    return entry && entry->GetFences(fences);
}

bool CDeviceInformationMap::GetLastName(int device, std::wstring& name)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry = FindEntry(device, scope);
    return entry && entry->GetName(name);
}

bool CDeviceInformationMap::GetLastZoneName(int device, int zone, std::wstring& name)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry = FindEntry(device, scope);
    return entry && entry->GetZoneName(zone, name);
}

// Two steps for two cases. For a device not in the map, FindOrLoadEntry reads Config.xml and the
// second call only copies. If only a status was delivered so far, the entry is found as it is, its
// configuration state is EDCS_NONE, and the second call reads the file.
bool CDeviceInformationMap::GetORLoadLastConfig(int device, CCaptureDeviceConfiguration& configuration,
                                                const std::wstring& root)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry =
        FindOrLoadEntry(device, scope, [&](CDeviceInformationEntry* e) { return e->LoadConfig(device, root); });
    return entry && entry->GetORLoadConfig(device, configuration, root);
}

bool CDeviceInformationMap::GetORLoadLastStatus(int device, CCaptureDeviceStatus& status, const std::wstring& root)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry =
        FindOrLoadEntry(device, scope, [&](CDeviceInformationEntry* e) { return e->LoadStatus(device, root); });
    return entry && entry->GetORLoadStatus(device, status, root);
}

bool CDeviceInformationMap::GetORLoadLastFences(int device, SGeoFences& fences, const std::wstring& root)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry =
        FindOrLoadEntry(device, scope, [&](CDeviceInformationEntry* e) { return e->LoadFences(device, root); });
    return entry && entry->GetORLoadFences(device, fences, root);
}

// The name comes with the status record, so Status.xml is the file read for a device not in the
// map.
bool CDeviceInformationMap::GetORLoadLastName(int device, const std::wstring& root, std::wstring& name)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry =
        FindOrLoadEntry(device, scope, [&](CDeviceInformationEntry* e) { return e->LoadStatus(device, root); });
    return entry && entry->GetORLoadName(device, root, name);
}

bool CDeviceInformationMap::GetORLoadZoneName(int device, int zone, const std::wstring& root, std::wstring& name)
{
    CStickyScope scope;
    CDeviceInformationEntry* entry =
        FindOrLoadEntry(device, scope, [&](CDeviceInformationEntry* e) { return e->LoadFences(device, root); });
    return entry && entry->GetORLoadZoneName(device, zone, root, name);
}

// Records not yet written are lost with the entry. The release comes after the lock, so an entry's
// destruction does not hold up other users of the map; a caller with a scope on the entry keeps it
// alive longer.
void CDeviceInformationMap::Remove(int device)
{
    CDeviceInformationEntry* entry = nullptr;
    {
        CMutexProtection lock(m_meLock, kInfinite);
        auto found = m_mEntries.find(device);
        if (found == m_mEntries.end())
            return;
        entry = found->second;
        m_mEntries.erase(found);
    }
    entry->Release();
}

void CDeviceInformationMap::SaveAndRemove(int device, const std::wstring& root)
{
    CFunctionSwitch fs("DIM::SAR");
    // Besides keeping the entry alive during the writing, this reference keeps its address from
    // being used for a new entry, which makes the pointer comparison below reliable.
    CStickyScope scope;
    CDeviceInformationEntry* entry = FindEntry(device, scope);
    if (!entry)
        return;
    // Records delivered while it was written are written too; once a record cannot be
    // written, what is unsaved goes with the entry, as before.
    for (;;)
    {
        // Written without the map's lock, so lookups and deliveries for other devices need not
        // wait for the disk.
        bool written = entry->SaveUnsaved(device, root);
        CMutexProtection lock(m_meLock, kInfinite);
        auto found = m_mEntries.find(device);
        // Another thread may have taken the entry out during the writing, and a new one may stand
        // in its place. The map's reference is then no longer this call's to release.
        if (found == m_mEntries.end() || found->second != entry)
            return;
        // Say the configuration was written and a status arrived meanwhile: the next round writes
        // the status and then removes the entry. A failed write ends the loop, so an unwritable
        // folder cannot keep it turning.
        if (written && entry->HasUnsavedRecords())
            continue;
        m_mEntries.erase(found);
        lock.Unlock();
        entry->Release();
        return;
    }
}

void CDeviceInformationMap::SaveAndRemoveAll(const std::wstring& root)
{
    CFunctionSwitch fs("DIM::SARA");
    // Held for the whole run: a delivery waits and then goes into a new entry, not into one that
    // is being dropped.
    CMutexProtection lock(m_meLock, kInfinite);
    // Thousands of devices at shutdown: one write-out of the file system instead of one per file.
    t_bSyncDeferred = true;
    bool saved = false;
    for (auto& item : m_mEntries)
    {
        // An entry goes even when its records could not be written; there is no second attempt
        // here.
        if (SaveEntry(item.second, item.first, root))
            saved = true;
        item.second->Release();
    }
    // Reset on this thread before it goes on, since later single saves must flush their own files
    // again.
    t_bSyncDeferred = false;
    // The pointers were released in the loop, so they must leave the map before the lock does, or
    // a lookup would find a dead entry.
    m_mEntries.clear();
    if (saved)
        mu::SyncFileSystem(root.c_str());
}

void CDeviceInformationMap::RemoveAll()
{
    CMutexProtection lock(m_meLock, kInfinite);
    for (auto& item : m_mEntries)
        item.second->Release();
    m_mEntries.clear();
}

int CDeviceInformationMap::GetNumEntries()
{
    CMutexProtection lock(m_meLock, kInfinite);
    return static_cast<int>(m_mEntries.size());
}

// ---- CDeviceRemovalLink ----

// Queued with every removal of one cache, one reference per queued removal. The cache detaches
// itself when it goes; a removal runs under the link's lock, so the cache waits for it.
class CDeviceRemovalLink : public ISticky, public IScheduledTask
{
public:
    explicit CDeviceRemovalLink(CCaptureDeviceInformationExchange* cache) : m_pCache(cache) {}

    // Waits for a removal that is running, because TimeArrived holds the same lock throughout.
    // After the return no removal reaches the cache any more.
    void Detach()
    {
        CMutexProtection lock(m_meLock, kInfinite);
        m_pCache = nullptr;
    }

    // Runs a queued removal once, if the cache is still there. The inner block ends the lock
    // before Release, which may delete this object and its lock with it.
    void TimeArrived(IScheduler* scheduler, void* /*context*/, int id, bool& reschedule) override
    {
        {
            CMutexProtection lock(m_meLock, kInfinite);
            if (m_pCache)
                CCaptureDeviceInformationExchange::TimeToRemoveDevice(scheduler, m_pCache, id, reschedule);
        }
        reschedule = false;
        Release();
    }

    // For a removal taken off the queue without having run. It gives back the reference taken in
    // RescheduleDeviceRemove, so a queued removal must end in exactly one of TimeArrived and
    // Abort.
    void Abort(IScheduler* /*scheduler*/, void* /*context*/, int /*id*/) override { Release(); }

protected:
    ~CDeviceRemovalLink() = default;

private:
    CMutualExclusion m_meLock;
    // Not a counted reference; null once the cache has detached itself.
    CCaptureDeviceInformationExchange* m_pCache;
};

// ---- CCaptureDeviceInformationExchange ----

CCaptureDeviceInformationExchange::CCaptureDeviceInformationExchange()
    : m_bRootSet(false), m_pdimMap(new CDeviceInformationMap()), m_pschRemovalScheduler(nullptr),
      m_pRemovalLink(new AutoDeleteThreadObjectImpl<CDeviceRemovalLink>(this))
{
    // The cache's own reference, apart from the one taken for each queued removal, so the link
    // stays valid between removals.
    m_pRemovalLink->AddRef();
}

CCaptureDeviceInformationExchange::~CCaptureDeviceInformationExchange()
{
    // Detached before cancelling: a removal that has already left the queue can no longer be
    // cancelled, but now finds no cache. The map is saved only afterwards, when no removal can
    // work on it, and deleted last because its destructor does not save.
    m_pRemovalLink->Detach();
    CancelPendingRemovals();
    if (m_bRootSet)
        m_pdimMap->SaveAndRemoveAll(m_wsDevicesRoot);
    delete m_pdimMap;
    if (m_pschRemovalScheduler)
        m_pschRemovalScheduler->Release();
    m_pRemovalLink->Release();
    ReleaseResources();
}

void CCaptureDeviceInformationExchange::SetDevicesRootDir(const std::wstring& folder)
{
    CStickyScope hubScope;
    if (IDeviceInformationManagement* hub = GetMessagingProtocol<IDeviceInformationManagement>(hubScope))
    {
        // Held so that the pending removals can still be cancelled at the end.
        IScheduler* scheduler = hub->GetLocalStorageScheduler();
        // The new reference is taken before the old one is released, so the same scheduler given
        // twice survives the exchange.
        if (scheduler)
            scheduler->AddRef();
        // Must come before the pointer changes, since it cancels on the scheduler that
        // m_pschRemovalScheduler names.
        CancelPendingRemovals();
        if (m_pschRemovalScheduler)
            m_pschRemovalScheduler->Release();
        m_pschRemovalScheduler = scheduler;
    }
    m_wsDevicesRoot = folder;
    // An empty folder switches the disk off: lookups stay in memory and removals drop records
    // without writing them.
    m_bRootSet = !folder.empty();
}

void CCaptureDeviceInformationExchange::AcceptCaptureDeviceConfiguration(
    const CCaptureDeviceConfiguration& configuration)
{
    m_pdimMap->HandleNewDeviceConfig(configuration);
}

void CCaptureDeviceInformationExchange::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    m_pdimMap->HandleNewDeviceStatus(status);
}

void CCaptureDeviceInformationExchange::HandleDeviceGeoFences(int device, const SGeoFences& fences)
{
    m_pdimMap->HandleNewDeviceFences(device, fences);
}

// With a scheduler the records stay for another REMOVAL_DELAY, so a device that returns soon finds
// them still in memory. Without one they go at once, on the calling thread.
void CCaptureDeviceInformationExchange::HandleDeviceDisconnection(int device)
{
    if (m_pschRemovalScheduler)
        RescheduleDeviceRemove(device);
    else
        RemoveDevice(device);
}

// An answer from the hub ends the lookup and leaves the map alone. Otherwise the map answers, from
// disk too if a root is set, and a hit starts the removal delay again, so an entry loaded just for
// this lookup does not stay for good.
bool CCaptureDeviceInformationExchange::GetLastDeviceStatus(int device, CCaptureDeviceStatus& status)
{
    CFunctionSwitch fs("CDIE::GLDS");
    CStickyScope hubScope;
    if (IHasLastDeviceStatus* hub = GetMessagingProtocol<IHasLastDeviceStatus>(hubScope))
        if (hub->GetLastDeviceStatus(device, status))
            return true;
    bool found = m_bRootSet ? m_pdimMap->GetORLoadLastStatus(device, status, m_wsDevicesRoot)
                            : m_pdimMap->GetLastStatus(device, status);
    if (found)
        RescheduleDeviceRemove(device);
    return found;
}

bool CCaptureDeviceInformationExchange::GetLastDeviceName(int device, std::wstring& name)
{
    CFunctionSwitch fs("CDIE::GLDN");
    CStickyScope hubScope;
    if (IHasLastDeviceStatus* hub = GetMessagingProtocol<IHasLastDeviceStatus>(hubScope))
        if (hub->GetLastDeviceName(device, name))
            return true;
    bool found = m_bRootSet ? m_pdimMap->GetORLoadLastName(device, m_wsDevicesRoot, name)
                            : m_pdimMap->GetLastName(device, name);
    if (found)
        RescheduleDeviceRemove(device);
    return found;
}

bool CCaptureDeviceInformationExchange::GetLastDeviceGeoFences(int device, SGeoFences& fences)
{
    CFunctionSwitch fs("CDIE::GLDGF");
    CStickyScope hubScope;
    if (IHasLastDeviceStatus* hub = GetMessagingProtocol<IHasLastDeviceStatus>(hubScope))
        if (hub->GetLastDeviceGeoFences(device, fences))
            return true;
    return m_bRootSet ? m_pdimMap->GetORLoadLastFences(device, fences, m_wsDevicesRoot)
                      : m_pdimMap->GetLastFences(device, fences);
}

bool CCaptureDeviceInformationExchange::GetLastDeviceZoneName(int device, int zone, std::wstring& name)
{
    CFunctionSwitch fs("CDIE::GLDZN");
    CStickyScope hubScope;
    if (IHasLastDeviceStatus* hub = GetMessagingProtocol<IHasLastDeviceStatus>(hubScope))
        if (hub->GetLastDeviceZoneName(device, zone, name))
            return true;
    return m_bRootSet ? m_pdimMap->GetORLoadZoneName(device, zone, m_wsDevicesRoot, name)
                      : m_pdimMap->GetLastZoneName(device, zone, name);
}

bool CCaptureDeviceInformationExchange::GetLastDeviceConfig(int device, CCaptureDeviceConfiguration& configuration)
{
    CFunctionSwitch fs("CDIE::GLDC");
    CStickyScope hubScope;
    if (IDeviceInformationManagement* hub = GetMessagingProtocol<IDeviceInformationManagement>(hubScope))
        if (hub->GetLastDeviceConfig(device, configuration))
            return true;
    bool found = m_bRootSet ? m_pdimMap->GetORLoadLastConfig(device, configuration, m_wsDevicesRoot)
                            : m_pdimMap->GetLastConfig(device, configuration);
    if (found)
        RescheduleDeviceRemove(device);
    return found;
}

// Replaces the device's pending removal by a new one, so the delay counts from the last use. With
// lookups at 0 and at half of REMOVAL_DELAY, the removal comes due at one and a half times the
// delay.
void CCaptureDeviceInformationExchange::RescheduleDeviceRemove(int device)
{
    if (!m_pschRemovalScheduler)
        return;
    CFunctionSwitch fs("CDIE::RDR");
    m_pschRemovalScheduler->RemoveTask(m_pRemovalLink, nullptr, this, device);
    // Taken before the task is queued, because the removal could run on another thread and release
    // its reference before Schedule returns. If the task is refused, the reference is given back
    // below.
    m_pRemovalLink->AddRef();
    if (!m_pschRemovalScheduler->Schedule(REMOVAL_DELAY, kRemovalTaskName, m_pRemovalLink, nullptr, nullptr, this,
                                          device))
        m_pRemovalLink->Release();
}

// Searches by the same link, context and device that RescheduleDeviceRemove queues with; the calls
// must stay alike or a pending removal is not found.
bool CCaptureDeviceInformationExchange::IsDeviceRemovePending(int device)
{
    return m_pschRemovalScheduler && m_pschRemovalScheduler->FindTask(m_pRemovalLink, nullptr, this, device);
}

// Called by the link under its lock, with the cache as the context, so the cache cannot be
// destroyed while this runs. The link itself decides that the task is not repeated.
void CCaptureDeviceInformationExchange::TimeToRemoveDevice(IScheduler* /*scheduler*/, void* context, int device,
                                                           bool& /*reschedule*/)
{
    CFunctionSwitch fs("CDIE::TTRD");
    static_cast<CCaptureDeviceInformationExchange*>(context)->RemoveDevice(device);
}

void CCaptureDeviceInformationExchange::RemoveDevice(int device)
{
    if (m_bRootSet)
        m_pdimMap->SaveAndRemove(device, m_wsDevicesRoot);
    else
        m_pdimMap->Remove(device);
}

// Names no device: the link alone identifies the removals of this cache, as each cache creates a
// link of its own.
void CCaptureDeviceInformationExchange::CancelPendingRemovals()
{
    if (m_pschRemovalScheduler)
        m_pschRemovalScheduler->RemoveTask(m_pRemovalLink, nullptr);
}

// The removals are cancelled first, as the entries they were queued for are about to go. Without a
// root nothing is written and the entries stay in memory.
void CCaptureDeviceInformationExchange::SaveAndRemoveAll()
{
    CFunctionSwitch fs("CDIE::SARA");
    CancelPendingRemovals();
    if (m_bRootSet)
        m_pdimMap->SaveAndRemoveAll(m_wsDevicesRoot);
}

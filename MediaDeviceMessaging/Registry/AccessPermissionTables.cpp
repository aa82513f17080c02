/*
 * Keeps five row tables in memory, for user passwords, device passwords and three kinds of access
 * levels, answers credential and level questions from them, and loads and saves them as XML.
 * Readers share a lock, while edits go through a CRowsEdit, which holds the lock exclusively and
 * tells the observers afterwards what changed. Methods ending in Locked take no lock themselves
 * and rely on the caller. Where several rows have the same key, the first one counts. Two maps
 * speed up the lookups by device and must be kept in step with their vectors.
 */
#include "Registry/AccessPermissionTables.h"

#include <algorithm>

#include <mutex>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Runtime/MD5Hash.h"
#include "Runtime/TextConversions.h"
#include "Runtime/TextSearch.h"

namespace
{
const wchar_t* const NS = g_wszProductNamespaceURI;

// These names are used both for writing and for finding elements on reading, so changing one makes
// tables saved earlier unreadable in that part.
const wchar_t ROOT[] = L"vuz:AccessPermissionTables";
const wchar_t DEFAULT_LEVEL[] = L"vuz:DefaultDeviceAccessLevel";
const wchar_t ALLOW_DEVICES[] = L"vuz:AllowUnlistedDevices";
const wchar_t ALLOW_USERS[] = L"vuz:AllowUnlistedUsers";
const wchar_t USER_TABLE[] = L"vuz:UserPasswordTable";
const wchar_t USER_ENTRY[] = L"vuz:UserPasswordEntry";
const wchar_t DEVICE_TABLE[] = L"vuz:DevicePasswordTable";
const wchar_t DEVICE_ENTRY[] = L"vuz:DevicePasswordEntry";
const wchar_t PUBLIC_TABLE[] = L"vuz:DefaultDeviceAccessPermissionsTable";
const wchar_t USER_DEFAULT_TABLE[] = L"vuz:DefaultUserAccessPermissionsTable";
const wchar_t USER_DEVICE_TABLE[] = L"vuz:UserDeviceAccessPermissionsTable";
// Shared by the three level tables; the enclosing table element tells which kind of row it is.
const wchar_t PERMISSION_ENTRY[] = L"vuz:AccessPermissionEntry";
// The user name and the device identifier are attributes in the first four tables but child
// elements in the user-device table.
const wchar_t USER_NAME[] = L"vuz:UserName";
const wchar_t DEVICE_ID[] = L"vuz:DeviceID";
const wchar_t PASSWORD[] = L"vuz:Password";
const wchar_t PASSWORD_HASH[] = L"vuz:PasswordHash";
const wchar_t LEVEL[] = L"vuz:DeviceAccessLevel";

// A std::shared_mutex must not be locked twice by one thread, so code that holds this lock calls
// the Locked variants and not the public getters.
typedef std::shared_lock<std::shared_mutex> CReadLock;
// The lock of an edit, which counts it.
class CWriteLock
{
public:
    CWriteLock(std::shared_mutex& mutex, std::atomic<unsigned long long>& generation) : m_lock(mutex)
    {
        // Counted once the exclusive lock is held, so the numbers follow the order of the edits.
        // An edit that then fails, for example on an index out of range, is counted too.
        generation.fetch_add(1, std::memory_order_acq_rel);
    }

    // Lets the owner give up the lock before its own end; the unique_lock then knows that it no
    // longer holds the mutex and does not unlock it again.
    void Unlock() { m_lock.unlock(); }

private:
    std::unique_lock<std::shared_mutex> m_lock;
};

template <class T>
bool InRange(const std::vector<T>& table, int index)
{
    // The sign is tested before the cast, since -1 as a size_t would be a huge number. This also
    // lets callers pass on the -1 of a failed search.
    return index >= 0 && static_cast<size_t>(index) < table.size();
}

template <class T>
bool EraseAt(std::vector<T>& table, int index)
{
    if (!InRange(table, index))
        return false;
    // Rows behind the index move down by one. For the device password and user-device tables the
    // caller must therefore rebuild the position map afterwards.
    table.erase(table.begin() + index);
    return true;
}

template <class T>
void Resize(std::vector<T>& table, int count)
{
    // A negative count empties the table. Growing adds default rows, which the caller is expected
    // to fill through the setters by index.
    table.resize(count > 0 ? static_cast<size_t>(count) : 0);
}

// A stored password row against a given password: the hash when the row has one, else the
// clear text.
template <class TEntry>
bool PasswordMatches(const TEntry& entry, const std::wstring& password)
{
    // A row that holds both forms is judged by its hash alone. The comparison is exact, so a
    // stored hash has to be in the upper-case form that HashPassword returns.
    if (!entry.m_wsPasswordHash.empty())
        return CAccessPermissionTables::HashPassword(password) == entry.m_wsPasswordHash;
    return entry.m_wsPassword == password;
}

void WriteLevelAttribute(CEasyXMLNode& row, EDeviceAccessLevel level)
{
    // A level without a name in the enumeration writes no attribute, and ReadLevelAttribute then
    // gives EDAL_LEVEL_UNDEFINED for that row.
    const wchar_t* name = mu::syncxml::FindEnumName(g_DeviceAccessLevelEnumeration, level);
    if (name)
        row.SetAttributeValue(LEVEL, NS, name);
}

// A missing or unknown level name leaves "Undefined".
EDeviceAccessLevel ReadLevelAttribute(const CEasyXMLNode& row)
{
    EDeviceAccessLevel level = EDAL_LEVEL_UNDEFINED;
    std::wstring text;
    if (row.GetAttributeValue(LEVEL, text))
        GetEnumFromString(g_DeviceAccessLevelEnumeration, text.c_str(), level);
    return level;
}

void WritePasswordAttributes(CEasyXMLNode& row, const std::wstring& password, const std::wstring& hash)
{
    if (!password.empty())
        row.SetAttributeValue(PASSWORD, NS, password);
    if (!hash.empty())
        row.SetAttributeValue(PASSWORD_HASH, NS, hash);
}

// The table element; on writing created when missing and emptied of its old rows.
CEasyXMLNode SyncTable(CEasyXMLNode& element, const wchar_t* tableName, const wchar_t* rowName, bool write)
{
    if (write)
    {
        // The old rows have to go first, because the caller appends the whole table again and each
        // save would otherwise add a second copy. Children with other names stay.
        CEasyXMLNode table = element.SyncChild(tableName, NS, true);
        table.RemoveChildrenByName(rowName);
        return table;
    }
    return element.GetChildByName(tableName);
}

// Calls read(row) for every child of the table named rowName, in document order.
template <class TRead>
void ForEachRow(const CEasyXMLNode& table, const wchar_t* rowName, TRead read)
{
    // A missing table counts as an empty one. Since the caller has cleared its vector before,
    // loading a document without the table leaves no rows in it.
    if (!table.IsValid())
        return;
    std::wstring name;
    for (CEasyXMLNode row = table.GetFirstChild(); row.IsValid(); row = row.GetNextSibling())
        if (row.GetName(name) && name == rowName)
            read(row);
}

} // namespace

// Scope of one edit: holds the exclusive lock from construction and reports the outcome at
// destruction. The editing method first announces through the May methods what it may touch, which
// copies the password rows concerned, and then changes the tables. The destructor compares the
// copies with the new state, releases the lock and calls the observers. An announcement made after
// the change would copy the new state and the change would go unreported.
class CAccessPermissionTables::CRowsEdit
{
public:
    explicit CRowsEdit(CAccessPermissionTables& tables)
        : m_tables(tables), m_lock(tables.m_smExclusion, tables.m_ullGeneration)
    {
    }

    CRowsEdit(const CRowsEdit&) = delete;
    CRowsEdit& operator=(const CRowsEdit&) = delete;

    // The edit may change the device's first password row.
    void MayDevice(int device)
    {
        // Only the first announcement of a device copies its row, so calling this twice, as
        // SetDeviceEntry does when the device stays the same, does no harm.
        if (m_mBefore.count(device) == 0)
            m_mBefore.emplace(device, FirstRow(device));
    }

    // The edit may change any device's first password row.
    void MayAllDevices()
    {
        // Devices that have no row yet cannot be copied here, so the flag makes the destructor
        // look for newly listed ones as well.
        m_bAll = true;
        // The map holds one position for each listed device, that of its first row, so duplicates
        // further down are not copied.
        for (const auto& first : m_tables.m_mapFirstDeviceRow)
            m_mBefore.emplace(first.first, SRow{true, m_tables.m_vDevices[first.second]});
    }

    // The edit may change the name's first password row.
    void MayUser(const std::wstring& name)
    {
        if (m_mUsersBefore.count(name) == 0)
            m_mUsersBefore.emplace(name, FirstUserRow(name));
    }

    // The edit may change any name's first password row.
    void MayAllUsers()
    {
        for (const SUserPasswordEntry& entry : m_tables.m_vUsers)
            m_mUsersBefore.emplace(entry.m_wsUserName, SUserRow{true, entry}); // the first row stays
    }

    // The edit may change levels on the device, or on every device.
    void MayLevels(int device) { m_sLevelDevices.insert(device); }
    // Levels are not compared with their former values: what is announced here or through
    // MayLevels is reported even when the edit sets the same level again.
    void MayAllLevels() { m_bAllLevels = true; }

    // Works out the changes while the lock is still held, then unlocks and only then calls the
    // observers. They can therefore read the tables from within the call, which would lock the
    // same mutex again otherwise. The editing method returns to its caller after the observers
    // have been told.
    ~CRowsEdit()
    {
        std::vector<int> changed;
        for (auto& before : m_mBefore)
            if (!FirstRow(before.first).Same(before.second))
                changed.push_back(before.first);
        // After an edit of all devices, a device that is listed now and had no copy is new.
        // Example: before the edit 3 and 5 were listed, afterwards 5 and 9; the loop above finds
        // 3, gone, and 5 if its password differs, and this one adds 9.
        if (m_bAll)
            for (const auto& first : m_tables.m_mapFirstDeviceRow)
                if (m_mBefore.count(first.first) == 0)
                    changed.push_back(first.first);
        // Only names that had a row before are reported, when their first row is gone or has
        // another password. A name listed for the first time is left out.
        std::vector<std::wstring> users;
        for (auto& before : m_mUsersBefore)
            if (before.second.m_bPresent && !FirstUserRow(before.first).Same(before.second))
                users.push_back(before.first);
        std::vector<int> levelDevices(m_sLevelDevices.begin(), m_sLevelDevices.end());
        // Read before unlocking, so it is the number of this very edit. As the calls are made
        // without the lock, those of two edits can arrive in either order, and the number shows
        // which state is the newer one.
        unsigned long long generation = m_tables.m_ullGeneration.load(std::memory_order_acquire);
        m_lock.Unlock();
        IDevicePasswordRowsObserver* observer = m_tables.m_pdproDeviceRowsObserver.load(std::memory_order_acquire);
        if (observer && !changed.empty())
            observer->DevicePasswordRowsChanged(changed, generation);
        IAccessRowsObserver* rows = m_tables.m_paroAccessRowsObserver.load(std::memory_order_acquire);
        // Levels travel as a list of devices or as the flag for all of them, in the same call as
        // the user names. An edit that announced no levels and changed no listed user makes no
        // call.
        if (rows && (!users.empty() || !levelDevices.empty() || m_bAllLevels))
            rows->AccessRowsChanged(users, levelDevices, m_bAllLevels);
    }

private:
    // A device's first row, or none.
    struct SRow
    {
        bool m_bPresent = false;
        SDevicePasswordEntry m_row;

        // Compares the stored fields as they are, so a clear password replaced by its own hash
        // counts as a change for a device, unlike for a user.
        bool Same(const SRow& other) const
        {
            if (m_bPresent != other.m_bPresent)
                return false;
            // Two absent rows are equal; the password fields are looked at only when both rows
            // exist.
            return !m_bPresent || (m_row.m_wsPassword == other.m_row.m_wsPassword &&
                                   m_row.m_wsPasswordHash == other.m_row.m_wsPasswordHash);
        }
    };

    // A name's first row, or none.
    struct SUserRow
    {
        bool m_bPresent = false;
        SUserPasswordEntry m_row;

        // The same password, whether kept as clear text or as its hash.
        bool Same(const SUserRow& other) const
        {
            if (m_bPresent != other.m_bPresent)
                return false;
            if (!m_bPresent)
                return true;
            // Two clear texts are compared directly, which saves hashing both of them.
            if (m_row.m_wsPasswordHash.empty() && other.m_row.m_wsPasswordHash.empty())
                return m_row.m_wsPassword == other.m_row.m_wsPassword;
            // At least one side is kept as a hash, so the other is brought to the same form. A row
            // changed from clear text to the hash of that text is thereby unchanged, and the user
            // is not reported.
            return Hash(m_row) == Hash(other.m_row);
        }

        static std::wstring Hash(const SUserPasswordEntry& row)
        {
            return row.m_wsPasswordHash.empty() ? HashPassword(row.m_wsPassword) : row.m_wsPasswordHash;
        }
    };

    // Copies the row instead of pointing to it, since the edit may move or overwrite the vector's
    // elements.
    SRow FirstRow(int device) const
    {
        SRow row;
        int index = m_tables.FindDeviceRowLocked(device);
        if (index >= 0)
        {
            row.m_bPresent = true;
            row.m_row = m_tables.m_vDevices[static_cast<size_t>(index)];
        }
        return row;
    }

    // There is no map for user names, so this walks the table up to the first match, the same row
    // that AcceptUser would judge by.
    SUserRow FirstUserRow(const std::wstring& name) const
    {
        SUserRow row;
        for (const SUserPasswordEntry& entry : m_tables.m_vUsers)
            if (entry.m_wsUserName == name)
            {
                row.m_bPresent = true;
                row.m_row = entry;
                break;
            }
        return row;
    }

    CAccessPermissionTables& m_tables;
    CWriteLock m_lock;
    // The first rows as they stood when they were announced; an entry without a row records that
    // the device was not listed.
    std::map<int, SRow> m_mBefore;
    bool m_bAll = false;
    std::map<std::wstring, SUserRow> m_mUsersBefore;
    std::set<int> m_sLevelDevices;
    bool m_bAllLevels = false;
};

CAccessPermissionTables::CAccessPermissionTables()
{
    // Called without a lock, since no other thread can know the object yet. As no CRowsEdit is
    // involved, the generation is not raised and no observer is called.
    SetDefaultPermissionsLocked();
}

void CAccessPermissionTables::SetDefaultPermissions()
{
    CRowsEdit edit(*this);
    // All three announcements have to come before the reset, while there are still rows to copy.
    edit.MayAllDevices();
    edit.MayAllUsers();
    edit.MayAllLevels();
    SetDefaultPermissionsLocked();
}

// Resets settings, rows and both position maps. The caller holds the exclusive lock, or is the
// constructor.
void CAccessPermissionTables::SetDefaultPermissionsLocked()
{
    // With no rows listed and both switches on, AcceptUser and AcceptDevice accept any name or
    // device, and every level query returns this level.
    m_edalDefaultLevel = EDAL_LEVEL_ADMINISTRATIVE;
    m_bAllowUnlistedDevices = true;
    m_bAllowUnlistedUsers = true;
    m_vUsers.clear();
    m_vDevices.clear();
    m_vPublicLevels.clear();
    m_vUserDefaults.clear();
    m_vUserDevices.clear();
    // The maps hold positions into the vectors cleared above, so they must be emptied with them.
    m_mapUserDevicesByDevice.clear();
    m_mapFirstDeviceRow.clear();
}

void CAccessPermissionTables::SetDevicePasswordRowsObserver(IDevicePasswordRowsObserver* observer)
{
    // Stored without the lock, because CRowsEdit loads the pointer after unlocking. An edit that
    // has already loaded the former observer may still call it after this method returns, so that
    // observer has to live on until running edits are done.
    m_pdproDeviceRowsObserver.store(observer, std::memory_order_release);
}

void CAccessPermissionTables::SetAccessRowsObserver(IAccessRowsObserver* observer)
{
    // The same lifetime rule holds here as for the observer of the device rows.
    m_paroAccessRowsObserver.store(observer, std::memory_order_release);
}

bool CAccessPermissionTables::AdmitsAnyUserAsAdministrator() const
{
    CReadLock lock(m_smExclusion);
    // Judges by the two table-wide settings alone and looks at no row. The comparison relies on
    // the order of the level values, higher ones granting more.
    return m_bAllowUnlistedUsers && m_edalDefaultLevel >= EDAL_LEVEL_ADMINISTRATIVE;
}

EDeviceAccessLevel CAccessPermissionTables::GetDefaultAccessLevel() const
{
    CReadLock lock(m_smExclusion);
    return m_edalDefaultLevel;
}

void CAccessPermissionTables::SetDefaultAccessLevel(EDeviceAccessLevel level)
{
    CRowsEdit edit(*this);
    // The default level is the last resort for any user and device without a row of their own, so
    // a change cannot be tied to single devices.
    edit.MayAllLevels();
    m_edalDefaultLevel = level;
}

bool CAccessPermissionTables::AreUnlistedDevicesAllowed() const
{
    CReadLock lock(m_smExclusion);
    return m_bAllowUnlistedDevices;
}

void CAccessPermissionTables::AllowUnlistedDevices(bool allow)
{
    CRowsEdit edit(*this);
    // The switch belongs to no row, so its change is announced as one that concerns all devices.
    edit.MayAllLevels();
    m_bAllowUnlistedDevices = allow;
}

bool CAccessPermissionTables::AreUnlistedUsersAllowed() const
{
    CReadLock lock(m_smExclusion);
    return m_bAllowUnlistedUsers;
}

void CAccessPermissionTables::AllowUnlistedUsers(bool allow)
{
    CRowsEdit edit(*this);
    edit.MayAllLevels();
    m_bAllowUnlistedUsers = allow;
}

std::wstring CAccessPermissionTables::HashPassword(const std::wstring& password)
{
    std::wstring hash;
    // Static and without access to the tables, so setters can call it before they take the lock.
    // Stored hashes are compared as text, so changing the letter case or the algorithm here would
    // invalidate all hashes saved so far.
    mu::GetMD5Hash(password, mu::LC_UPPER, hash);
    return hash;
}

// ---- User passwords ----

int CAccessPermissionTables::GetNumUserEntries() const
{
    CReadLock lock(m_smExclusion);
    return static_cast<int>(m_vUsers.size());
}

bool CAccessPermissionTables::GetUserEntry(int index, std::wstring& name) const
{
    CReadLock lock(m_smExclusion);
    // The index often stems from an earlier count, and another thread may have removed rows since.
    // On false the name is left as it was.
    if (!InRange(m_vUsers, index))
        return false;
    name = m_vUsers[index].m_wsUserName;
    return true;
}

bool CAccessPermissionTables::SetUserEntry(int index, const std::wstring& name, const std::wstring& password, bool clear)
{
    // Hashed before the lock is taken, so that readers are not held up by the computation.
    std::wstring hash = clear ? std::wstring() : HashPassword(password);
    CRowsEdit edit(*this);
    if (!InRange(m_vUsers, index))
        return false;
    SUserPasswordEntry& entry = m_vUsers[index];
    // Renaming touches two names: the old one may lose its first row and the new one may gain an
    // earlier one. Both are copied before the row changes.
    edit.MayUser(entry.m_wsUserName);
    edit.MayUser(name);
    entry.m_wsUserName = name;
    // One of the two fields is filled and the other emptied. A leftover hash would make
    // PasswordMatches ignore a new clear password.
    entry.m_wsPassword = clear ? password : std::wstring();
    entry.m_wsPasswordHash = hash;
    return true;
}

bool CAccessPermissionTables::RemoveUserEntry(int index)
{
    CRowsEdit edit(*this);
    // The name is announced only for a valid index; otherwise nothing is announced, EraseAt
    // returns false and no observer is called.
    if (InRange(m_vUsers, index))
        edit.MayUser(m_vUsers[static_cast<size_t>(index)].m_wsUserName);
    return EraseAt(m_vUsers, index);
}

void CAccessPermissionTables::RemoveAllUserEntries()
{
    CRowsEdit edit(*this);
    edit.MayAllUsers();
    m_vUsers.clear();
}

void CAccessPermissionTables::SetNumUserEntries(int count)
{
    CRowsEdit edit(*this);
    // Shrinking can drop any of the rows at the end, so all names are announced and the destructor
    // finds out which ones were affected.
    edit.MayAllUsers();
    Resize(m_vUsers, count);
}

int CAccessPermissionTables::FindUserEntry(const std::wstring& name) const
{
    CReadLock lock(m_smExclusion);
    // The comparison is exact, including letter case, and of several equal names the first
    // position is returned.
    for (size_t i = 0; i < m_vUsers.size(); ++i)
        if (m_vUsers[i].m_wsUserName == name)
            return static_cast<int>(i);
    return -1;
}

int CAccessPermissionTables::FindUserEntry(const std::wstring& name, const std::wstring& password) const
{
    CReadLock lock(m_smExclusion);
    return FindUserEntryLocked(name, password);
}

int CAccessPermissionTables::FindUserEntryLocked(const std::wstring& name, const std::wstring& password) const
{
    // The first row with the name decides. When its password does not match, the result is -1 even
    // if a later row with the same name would match, in agreement with AcceptUser.
    for (size_t i = 0; i < m_vUsers.size(); ++i)
        if (m_vUsers[i].m_wsUserName == name)
            return PasswordMatches(m_vUsers[i], password) ? static_cast<int>(i) : -1;
    return -1;
}

// ---- Device passwords ----

int CAccessPermissionTables::GetNumDeviceEntries() const
{
    CReadLock lock(m_smExclusion);
    return static_cast<int>(m_vDevices.size());
}

bool CAccessPermissionTables::GetDeviceEntry(int index, int& device) const
{
    CReadLock lock(m_smExclusion);
    if (!InRange(m_vDevices, index))
        return false;
    device = m_vDevices[index].m_iDeviceID;
    return true;
}

// Overwrites a row by position and keeps the map of first rows correct without rebuilding it. The
// clear text is dropped and only the hash stored; unlike users, devices have no option here to
// keep clear text.
bool CAccessPermissionTables::SetDeviceEntry(int index, int device, const std::wstring& password)
{
    std::wstring hash = HashPassword(password);
    CRowsEdit edit(*this);
    if (!InRange(m_vDevices, index))
        return false;
    SDevicePasswordEntry& entry = m_vDevices[index];
    // Both the device that had the row and the one that gets it are announced, since the first row
    // of either may change.
    edit.MayDevice(entry.m_iDeviceID);
    edit.MayDevice(device);
    if (entry.m_iDeviceID != device)
    {
        const int old = entry.m_iDeviceID;
        const size_t position = static_cast<size_t>(index);
        entry.m_iDeviceID = device;
        // When the row was the old device's first, its next row (if any) is the first now.
        auto first = m_mapFirstDeviceRow.find(old);
        // The map entry needs care only if it points to this row. If an earlier row belongs to the
        // old device, that one stays its first.
        if (first != m_mapFirstDeviceRow.end() && first->second == position)
        {
            // Example with rows for devices 7, 7, 9 where row 0 is given to 9: the search starts
            // at 1, finds the other 7 and moves the entry of 7 to position 1. Had there been none,
            // the entry would be erased.
            size_t next = position + 1;
            while (next < m_vDevices.size() && m_vDevices[next].m_iDeviceID != old)
                ++next;
            if (next < m_vDevices.size())
                first->second = next;
            else
                m_mapFirstDeviceRow.erase(first);
        }
        // Inserts the position when the device was not listed, and otherwise takes it over only
        // when it lies earlier. In the example 9 pointed to row 2 and now points to row 0.
        auto added = m_mapFirstDeviceRow.emplace(device, position);
        if (!added.second && added.first->second > position)
            added.first->second = position;
    }
    entry.m_wsPassword.clear();
    entry.m_wsPasswordHash = hash;
    return true;
}

bool CAccessPermissionTables::RemoveDeviceEntry(int index)
{
    CRowsEdit edit(*this);
    if (InRange(m_vDevices, index))
        edit.MayDevice(m_vDevices[static_cast<size_t>(index)].m_iDeviceID);
    if (!EraseAt(m_vDevices, index))
        return false;
    // All rows behind the removed one have moved down, so every position stored for them is out of
    // date.
    IndexDevicesLocked();
    return true;
}

void CAccessPermissionTables::RemoveAllDeviceEntries()
{
    CRowsEdit edit(*this);
    edit.MayAllDevices();
    m_vDevices.clear();
    m_mapFirstDeviceRow.clear();
}

void CAccessPermissionTables::SetNumDeviceEntries(int count)
{
    CRowsEdit edit(*this);
    // Announced before the resize, which may drop rows and, when growing, lists the device
    // identifier of a default row.
    edit.MayAllDevices();
    Resize(m_vDevices, count);
    IndexDevicesLocked();
}

int CAccessPermissionTables::FindDeviceEntry(int device) const
{
    CReadLock lock(m_smExclusion);
    return FindDeviceRowLocked(device);
}

void CAccessPermissionTables::IndexDevicesLocked()
{
    // Rebuilds the map from scratch in one pass over the table. Needed after each change that
    // moves rows; the caller holds the exclusive lock.
    m_mapFirstDeviceRow.clear();
    for (size_t i = 0; i < m_vDevices.size(); ++i)
        m_mapFirstDeviceRow.emplace(m_vDevices[i].m_iDeviceID, i); // an earlier row stays
}

int CAccessPermissionTables::FindDeviceRowLocked(int device) const
{
    // The result is the device's first row in table order, or -1. It stays valid only as long as
    // the caller holds the lock.
    auto found = m_mapFirstDeviceRow.find(device);
    return found == m_mapFirstDeviceRow.end() ? -1 : static_cast<int>(found->second);
}

void CAccessPermissionTables::AppendDeviceRowLocked(const SDevicePasswordEntry& entry)
{
    // Appending moves no other row, so one insertion keeps the map correct. It also works for a
    // device that is already listed, whose first row is kept.
    m_vDevices.push_back(entry);
    m_mapFirstDeviceRow.emplace(entry.m_iDeviceID, m_vDevices.size() - 1); // an earlier row stays
}

// ---- Device public levels ----

int CAccessPermissionTables::GetNumDefaultDeviceAccessPermissionEntries() const
{
    CReadLock lock(m_smExclusion);
    return static_cast<int>(m_vPublicLevels.size());
}

bool CAccessPermissionTables::GetDefaultDeviceAccessPermissionEntry(int index, int& device,
                                                                    EDeviceAccessLevel& level) const
{
    CReadLock lock(m_smExclusion);
    if (!InRange(m_vPublicLevels, index))
        return false;
    device = m_vPublicLevels[index].m_iDeviceID;
    level = m_vPublicLevels[index].m_edalLevel;
    return true;
}

bool CAccessPermissionTables::SetDefaultDeviceAccessPermissionEntry(int index, int device, EDeviceAccessLevel level)
{
    CRowsEdit edit(*this);
    if (!InRange(m_vPublicLevels, index))
        return false;
    // The row may pass from one device to another, and the public level of both can change by
    // that.
    edit.MayLevels(m_vPublicLevels[index].m_iDeviceID);
    edit.MayLevels(device);
    m_vPublicLevels[index].m_iDeviceID = device;
    m_vPublicLevels[index].m_edalLevel = level;
    return true;
}

bool CAccessPermissionTables::RemoveDefaultDeviceAccessPermissionEntry(int index)
{
    CRowsEdit edit(*this);
    // Public levels have no position map, so erasing the row is enough and nothing needs to be
    // rebuilt.
    if (InRange(m_vPublicLevels, index))
        edit.MayLevels(m_vPublicLevels[static_cast<size_t>(index)].m_iDeviceID);
    return EraseAt(m_vPublicLevels, index);
}

void CAccessPermissionTables::RemoveAllDefaultDeviceAccessPermissionEntries()
{
    CRowsEdit edit(*this);
    edit.MayAllLevels();
    m_vPublicLevels.clear();
}

void CAccessPermissionTables::SetNumDefaultDeviceAccessPermissionEntries(int count)
{
    CRowsEdit edit(*this);
    // Which devices lose a row depends on the count, so the whole level state is announced
    // instead.
    edit.MayAllLevels();
    Resize(m_vPublicLevels, count);
}

// ---- User default levels ----

int CAccessPermissionTables::GetNumDefaultUserAccessPermissionEntries() const
{
    CReadLock lock(m_smExclusion);
    return static_cast<int>(m_vUserDefaults.size());
}

bool CAccessPermissionTables::GetDefaultUserAccessPermissionEntry(int index, std::wstring& name,
                                                                  EDeviceAccessLevel& level) const
{
    CReadLock lock(m_smExclusion);
    if (!InRange(m_vUserDefaults, index))
        return false;
    name = m_vUserDefaults[index].m_wsUserName;
    level = m_vUserDefaults[index].m_edalLevel;
    return true;
}

bool CAccessPermissionTables::SetDefaultUserAccessPermissionEntry(int index, const std::wstring& name,
                                                                  EDeviceAccessLevel level)
{
    CRowsEdit edit(*this);
    if (!InRange(m_vUserDefaults, index))
        return false;
    // A user's default level applies to every device without a more specific row, so it cannot be
    // announced for single devices. It follows the range test, and a wrong index therefore calls
    // no observer.
    edit.MayAllLevels();
    m_vUserDefaults[index].m_wsUserName = name;
    m_vUserDefaults[index].m_edalLevel = level;
    return true;
}

bool CAccessPermissionTables::RemoveDefaultUserAccessPermissionEntry(int index)
{
    // As in the setter, the announcement is made only when a row will really be removed.
    CRowsEdit edit(*this);
    if (InRange(m_vUserDefaults, index))
        edit.MayAllLevels();
    return EraseAt(m_vUserDefaults, index);
}

void CAccessPermissionTables::RemoveAllDefaultUserAccessPermissionEntries()
{
    CRowsEdit edit(*this);
    edit.MayAllLevels();
    m_vUserDefaults.clear();
}

void CAccessPermissionTables::SetNumDefaultUserAccessPermissionEntries(int count)
{
    CRowsEdit edit(*this);
    edit.MayAllLevels();
    Resize(m_vUserDefaults, count);
}

// ---- User-device levels ----

int CAccessPermissionTables::GetNumUserDeviceAccessPermissionEntries() const
{
    CReadLock lock(m_smExclusion);
    return static_cast<int>(m_vUserDevices.size());
}

bool CAccessPermissionTables::GetUserDeviceAccessPermissionEntry(int index, std::wstring& name, int& device,
                                                                 EDeviceAccessLevel& level) const
{
    CReadLock lock(m_smExclusion);
    if (!InRange(m_vUserDevices, index))
        return false;
    const SUserDeviceAccessPermissionEntry& entry = m_vUserDevices[index];
    name = entry.m_wsUserName;
    device = entry.m_iDeviceID;
    level = entry.m_edalLevel;
    return true;
}

// Changes a row in place and moves its position between the lists of the map when the device
// changes. A change of name or level alone leaves the map untouched, since it is keyed by device
// only.
bool CAccessPermissionTables::SetUserDeviceAccessPermissionEntry(int index, const std::wstring& name, int device,
                                                                 EDeviceAccessLevel level)
{
    CRowsEdit edit(*this);
    if (!InRange(m_vUserDevices, index))
        return false;
    SUserDeviceAccessPermissionEntry& entry = m_vUserDevices[index];
    // Observers are told the devices but not the user name, so they have to assume that the levels
    // of any user on these devices may have changed.
    edit.MayLevels(entry.m_iDeviceID);
    edit.MayLevels(device);
    entry.m_wsUserName = name;
    entry.m_edalLevel = level;
    if (entry.m_iDeviceID != device)
    {
        // The position moves from the old device's list to the new one's, in order.
        const size_t position = static_cast<size_t>(index);
        // Looked up by the identifier still stored in the row, which is why the row itself gets
        // the new device only at the end.
        auto old = m_mapUserDevicesByDevice.find(entry.m_iDeviceID);
        if (old != m_mapUserDevicesByDevice.end())
        {
            std::vector<size_t>& positions = old->second;
            positions.erase(std::remove(positions.begin(), positions.end(), position), positions.end());
            // A device without rows has no list, just as after a rebuild by
            // IndexUserDevicesLocked.
            if (positions.empty())
                m_mapUserDevicesByDevice.erase(old);
        }
        std::vector<size_t>& positions = m_mapUserDevicesByDevice[device];
        // Inserted in ascending order, because the search takes the first match in the list as the
        // first row of the table. Example: device 5 has rows 0 and 2, device 8 has row 1; giving
        // row 0 to 8 leaves 5 with 2 and 8 with 0, 1.
        positions.insert(std::lower_bound(positions.begin(), positions.end(), position), position);
        entry.m_iDeviceID = device;
    }
    return true;
}

bool CAccessPermissionTables::RemoveUserDeviceAccessPermissionEntry(int index)
{
    CRowsEdit edit(*this);
    if (InRange(m_vUserDevices, index))
        edit.MayLevels(m_vUserDevices[static_cast<size_t>(index)].m_iDeviceID);
    if (!EraseAt(m_vUserDevices, index))
        return false;
    // The removal moved the later rows down by one, in the lists of other devices too, so the
    // whole map is rebuilt.
    IndexUserDevicesLocked();
    return true;
}

void CAccessPermissionTables::RemoveAllUserDeviceAccessPermissionEntries()
{
    CRowsEdit edit(*this);
    edit.MayAllLevels();
    m_vUserDevices.clear();
    m_mapUserDevicesByDevice.clear();
}

void CAccessPermissionTables::SetNumUserDeviceAccessPermissionEntries(int count)
{
    CRowsEdit edit(*this);
    edit.MayAllLevels();
    Resize(m_vUserDevices, count);
    // Shrinking leaves positions behind that no longer exist, and growing adds rows the map does
    // not know yet.
    IndexUserDevicesLocked();
}

void CAccessPermissionTables::IndexUserDevicesLocked()
{
    m_mapUserDevicesByDevice.clear();
    // Walking the table from the start gives each list in ascending order without sorting.
    for (size_t i = 0; i < m_vUserDevices.size(); ++i)
        m_mapUserDevicesByDevice[m_vUserDevices[i].m_iDeviceID].push_back(i);
}

// Narrows the search to the device's rows through the map and compares names only among them. The
// caller holds the lock; -1 means that the user has no row for this device.
int CAccessPermissionTables::FindUserDeviceEntryLocked(const std::wstring& name, int device) const
{
    auto found = m_mapUserDevicesByDevice.find(device);
    if (found == m_mapUserDevicesByDevice.end())
        return -1;
    for (size_t position : found->second)
        if (position < m_vUserDevices.size() && m_vUserDevices[position].m_wsUserName == name)
            return static_cast<int>(position);
    return -1;
}

// ---- Edits by key ----

int CAccessPermissionTables::SetUserEntryByName(const std::wstring& name, const std::wstring& password, bool clear)
{
    std::wstring hash = clear ? std::wstring() : HashPassword(password);
    CRowsEdit edit(*this);
    edit.MayUser(name);
    // Searches for the first row of the name, the one that the credential checks use. If there is
    // none, the index ends at the table size, which is where the new row is appended.
    size_t index = 0;
    while (index < m_vUsers.size() && m_vUsers[index].m_wsUserName != name)
        ++index;
    if (index == m_vUsers.size())
        m_vUsers.emplace_back();
    SUserPasswordEntry& entry = m_vUsers[index];
    entry.m_wsUserName = name;
    entry.m_wsPassword = clear ? password : std::wstring();
    entry.m_wsPasswordHash = hash;
    return static_cast<int>(index);
}

// Sets the password of the device's first row, adding a row if the device has none, and returns
// its position. Existing rows keep their places, so no rebuild is needed.
int CAccessPermissionTables::SetDeviceEntryByID(int device, const std::wstring& password)
{
    std::wstring hash = HashPassword(password);
    CRowsEdit edit(*this);
    edit.MayDevice(device);
    int index = FindDeviceRowLocked(device);
    if (index < 0)
    {
        // Added with the identifier only; the lines below then set the password for new and
        // existing rows alike.
        SDevicePasswordEntry entry;
        entry.m_iDeviceID = device;
        AppendDeviceRowLocked(entry);
        index = static_cast<int>(m_vDevices.size() - 1);
    }
    SDevicePasswordEntry& entry = m_vDevices[static_cast<size_t>(index)];
    entry.m_wsPassword.clear();
    entry.m_wsPasswordHash = hash;
    return index;
}

bool CAccessPermissionTables::RemoveUserEntryByName(const std::wstring& name)
{
    CRowsEdit edit(*this);
    edit.MayUser(name);
    // Removes just the first row of the name. If there is another one further down, it becomes the
    // deciding row, and the destructor of the edit compares it with the removed one.
    for (size_t i = 0; i < m_vUsers.size(); ++i)
        if (m_vUsers[i].m_wsUserName == name)
            return EraseAt(m_vUsers, static_cast<int>(i));
    return false;
}

bool CAccessPermissionTables::RemoveDeviceEntryByID(int device)
{
    CRowsEdit edit(*this);
    edit.MayDevice(device);
    // For an unlisted device the search gives -1, which EraseAt refuses. With rows for 5, 8, 5,
    // removing 5 leaves 8, 5, and after the rebuild 5 points to position 1.
    if (!EraseAt(m_vDevices, FindDeviceRowLocked(device)))
        return false;
    IndexDevicesLocked();
    return true;
}

int CAccessPermissionTables::AddDefaultDeviceAccessPermissionEntry(int device, EDeviceAccessLevel level)
{
    CRowsEdit edit(*this);
    edit.MayLevels(device);
    // Appends without looking for an existing row. As the first row of a device counts, a second
    // one has no effect while the first is there; to change a level, use the setter by index.
    SDefaultDeviceAccessPermissionEntry entry;
    entry.m_iDeviceID = device;
    entry.m_edalLevel = level;
    m_vPublicLevels.push_back(entry);
    return static_cast<int>(m_vPublicLevels.size() - 1);
}

int CAccessPermissionTables::AddDefaultUserAccessPermissionEntry(const std::wstring& name, EDeviceAccessLevel level)
{
    CRowsEdit edit(*this);
    // Reaches all devices, for the same reason as in the setter. Here too a second row for a name
    // stays without effect behind the first.
    edit.MayAllLevels();
    SDefaultUserAccessPermissionEntry entry;
    entry.m_wsUserName = name;
    entry.m_edalLevel = level;
    m_vUserDefaults.push_back(entry);
    return static_cast<int>(m_vUserDefaults.size() - 1);
}

// Appends a row for the pair without checking whether one exists;
// FindUserDeviceAccessPermissionEntry tells a caller beforehand.
int CAccessPermissionTables::AddUserDeviceAccessPermissionEntry(const std::wstring& name, int device,
                                                                EDeviceAccessLevel level)
{
    CRowsEdit edit(*this);
    edit.MayLevels(device);
    SUserDeviceAccessPermissionEntry entry;
    entry.m_wsUserName = name;
    entry.m_iDeviceID = device;
    entry.m_edalLevel = level;
    m_vUserDevices.push_back(entry);
    const size_t position = m_vUserDevices.size() - 1;
    m_mapUserDevicesByDevice[device].push_back(position); // the largest position: order kept
    return static_cast<int>(position);
}

int CAccessPermissionTables::FindUserDeviceAccessPermissionEntry(const std::wstring& name, int device) const
{
    CReadLock lock(m_smExclusion);
    return FindUserDeviceEntryLocked(name, device);
}

// Grants or withdraws, in one edit, the access of the target user to the source device. Granting
// also lists the source device and the target user if they are missing. Withdrawing deletes the
// target user's row for the source and reduces a higher level of the source user on the target
// device, which is reported through lowered. Returns whether any table was changed, so repeating a
// grant returns false.
bool CAccessPermissionTables::ChangeMutualDeviceAccess(bool allow, const std::wstring& sourceUser, int source,
                                                       const std::wstring& sourcePassword,
                                                       const std::wstring& targetUser, int target,
                                                       const std::wstring& targetPassword, bool& lowered)
{
    // Passwords matter only for rows that a grant may add, so nothing is hashed when access is
    // withdrawn.
    std::wstring sourceHash = allow ? HashPassword(sourcePassword) : std::wstring();
    std::wstring targetHash = allow ? HashPassword(targetPassword) : std::wstring();
    lowered = false;
    bool changed = false;
    CRowsEdit edit(*this);
    // Announced in both directions, since the destructor reports a user only on a real difference.
    // The two devices, in contrast, are reported as level changes even when the result is false.
    edit.MayUser(targetUser);
    edit.MayLevels(source);
    edit.MayLevels(target);
    if (allow)
    {
        edit.MayDevice(source);
        // A device that is already listed keeps its password; the one passed in is used for a new
        // row only.
        if (FindDeviceRowLocked(source) < 0)
        {
            SDevicePasswordEntry entry;
            entry.m_iDeviceID = source;
            entry.m_wsPasswordHash = sourceHash;
            AppendDeviceRowLocked(entry);
            changed = true;
        }
        // The same rule for the user: an existing row is left alone, whatever its password.
        bool listed = false;
        for (const SUserPasswordEntry& entry : m_vUsers)
            listed = listed || entry.m_wsUserName == targetUser;
        if (!listed)
        {
            SUserPasswordEntry entry;
            entry.m_wsUserName = targetUser;
            entry.m_wsPasswordHash = targetHash;
            m_vUsers.push_back(entry);
            changed = true;
        }
    }
    else
    {
        // The source user's own row for the target device. A level of EDAL_LEVEL_AWARE or above is
        // set to EDAL_LEVEL_SEARCHABLE, and the row itself remains; lower levels and a missing row
        // are left as they are.
        int row = FindUserDeviceEntryLocked(sourceUser, target);
        if (row >= 0 && m_vUserDevices[static_cast<size_t>(row)].m_edalLevel >= EDAL_LEVEL_AWARE)
        {
            m_vUserDevices[static_cast<size_t>(row)].m_edalLevel = EDAL_LEVEL_SEARCHABLE;
            lowered = true;
            changed = true;
        }
    }
    // The row that carries the grant. No user-device row has been added or removed up to here, so
    // the map is still correct for this search.
    int row = FindUserDeviceEntryLocked(targetUser, source);
    if (row >= 0 && !allow)
    {
        m_vUserDevices.erase(m_vUserDevices.begin() + row);
        changed = true;
    }
    else if (row >= 0 && m_vUserDevices[static_cast<size_t>(row)].m_edalLevel < EDAL_LEVEL_ACTIVE)
    {
        // Reached only when granting, as the branch before has dealt with a withdrawal. A level
        // that is already EDAL_LEVEL_ACTIVE or higher is not touched, so a grant never reduces
        // one.
        m_vUserDevices[static_cast<size_t>(row)].m_edalLevel = EDAL_LEVEL_ACTIVE;
        changed = true;
    }
    else if (row < 0 && allow)
    {
        // No row for the pair yet, so the grant adds one.
        SUserDeviceAccessPermissionEntry entry;
        entry.m_wsUserName = targetUser;
        entry.m_iDeviceID = source;
        entry.m_edalLevel = EDAL_LEVEL_ACTIVE;
        m_vUserDevices.push_back(entry);
        changed = true;
    }
    // The branches above erase and append rows directly without touching the map, so it is rebuilt
    // once for all of them.
    IndexUserDevicesLocked();
    return changed;
}

// ---- Credential checks ----

bool CAccessPermissionTables::AcceptUser(const std::wstring& name, const std::wstring& password) const
{
    CReadLock lock(m_smExclusion);
    // The switch for unlisted users applies only when no row has the name. A listed user with a
    // wrong password is refused even while unlisted users are allowed.
    for (const SUserPasswordEntry& entry : m_vUsers)
        if (entry.m_wsUserName == name)
            return PasswordMatches(entry, password);
    return m_bAllowUnlistedUsers;
}

bool CAccessPermissionTables::AcceptDevice(int device, const std::wstring& password) const
{
    bool listed = false;
    return AcceptDevice(device, password, listed);
}

bool CAccessPermissionTables::AcceptDevice(int device, const std::wstring& password, bool& listed) const
{
    CReadLock lock(m_smExclusion);
    int row = FindDeviceRowLocked(device);
    // Tells the caller whether the answer comes from a password row or from the switch for
    // unlisted devices; true and unlisted means that no password was compared.
    listed = row >= 0;
    if (listed)
        return PasswordMatches(m_vDevices[static_cast<size_t>(row)], password);
    return m_bAllowUnlistedDevices;
}

bool CAccessPermissionTables::GetUserPassword(const std::wstring& name, std::wstring& password) const
{
    CReadLock lock(m_smExclusion);
    for (const SUserPasswordEntry& entry : m_vUsers)
    {
        if (entry.m_wsUserName != name)
            continue;
        // A hash cannot be turned back into the password, so such a row gives false. The search
        // ends here and does not go on to a later row of the same name.
        if (!entry.m_wsPasswordHash.empty())
            return false;
        password = entry.m_wsPassword;
        return true;
    }
    return false;
}

bool CAccessPermissionTables::HasHashedUserPasswords() const
{
    CReadLock lock(m_smExclusion);
    // One hashed row is enough for true, wherever it stands in the table.
    for (const SUserPasswordEntry& entry : m_vUsers)
        if (!entry.m_wsPasswordHash.empty())
            return true;
    return false;
}

// ---- Levels ----

EDeviceAccessLevel CAccessPermissionTables::GetUserDeviceAccessLevel(const std::wstring& name, int device) const
{
    CReadLock lock(m_smExclusion);
    // Goes from the most specific rule to the most general: the row for user and device, the
    // public row of the device, the user's default row, the table-wide default. Example: if device
    // 12 has a public row and the user only a default row, the public row wins. All steps run
    // under one lock, so they see the same state.
    int position = FindUserDeviceEntryLocked(name, device);
    if (position >= 0)
        return m_vUserDevices[static_cast<size_t>(position)].m_edalLevel;
    bool found = false;
    EDeviceAccessLevel level = GetPublicDeviceAccessLevelLocked(device, found);
    return found ? level : GetDefaultUserAccessLevelLocked(name);
}

EDeviceAccessLevel CAccessPermissionTables::GetPublicDeviceAccessLevel(int device) const
{
    CReadLock lock(m_smExclusion);
    // Whether the level came from a row or from the default does not matter to this caller, so the
    // flag is dropped.
    bool found = false;
    return GetPublicDeviceAccessLevelLocked(device, found);
}

// Reports through found whether the device has a row of its own. GetUserDeviceAccessLevel needs
// that, because a row may hold the same level as the default and must still take precedence over
// the user's default row.
EDeviceAccessLevel CAccessPermissionTables::GetPublicDeviceAccessLevelLocked(int device, bool& found) const
{
    for (const SDefaultDeviceAccessPermissionEntry& entry : m_vPublicLevels)
    {
        if (entry.m_iDeviceID == device)
        {
            found = true;
            return entry.m_edalLevel;
        }
    }
    found = false;
    return m_edalDefaultLevel;
}

EDeviceAccessLevel CAccessPermissionTables::GetDefaultUserAccessLevel(const std::wstring& name) const
{
    CReadLock lock(m_smExclusion);
    return GetDefaultUserAccessLevelLocked(name);
}

EDeviceAccessLevel CAccessPermissionTables::GetDefaultUserAccessLevelLocked(const std::wstring& name) const
{
    // The first row of the name counts, and without one the table-wide default applies, so a level
    // is returned for unknown names as well.
    for (const SDefaultUserAccessPermissionEntry& entry : m_vUserDefaults)
        if (entry.m_wsUserName == name)
            return entry.m_edalLevel;
    return m_edalDefaultLevel;
}

bool CAccessPermissionTables::IsUserDeviceAccessSufficient(const std::wstring& name, int device,
                                                           EDeviceAccessLevel needed) const
{
    // Takes no lock here, as the getter locks for itself and would lock the mutex a second time.
    // The comparison works on the returned level after the lock is released.
    return IsAccessPermitted(GetUserDeviceAccessLevel(name, device), needed);
}

bool CAccessPermissionTables::IsPublicDeviceAccessSufficient(int device, EDeviceAccessLevel needed) const
{
    return IsAccessPermitted(GetPublicDeviceAccessLevel(device), needed);
}

// ---- Administration search ----

void CAccessPermissionTables::FindEntries(const std::wstring& text, const CDeviceIDsSet& devices, CIndexesSet& users,
                                          CIndexesSet& devicePasswords, CIndexesSet& publicLevels,
                                          CIndexesSet& userDefaults, CIndexesSet& userDevices) const
{
    // Cleared before the test for an empty text, so callers never find results of an earlier
    // search in the sets. An empty text matches nothing.
    users.clear();
    devicePasswords.clear();
    publicLevels.clear();
    userDefaults.clear();
    userDevices.clear();
    if (text.empty())
        return;

    // The text may also be the name of a level, compared without regard to case and as a whole.
    // Then rows with that level match in addition to those found by name or device.
    bool levelNamed = false;
    EDeviceAccessLevel named = EDAL_LEVEL_UNDEFINED;
    for (const auto& row : g_DeviceAccessLevelEnumeration)
    {
        if (row.m_szName && mu::CompareIgnoreCase(row.m_szName, text.c_str()) == 0)
        {
            levelNamed = true;
            named = row.m_eValue;
            break;
        }
    }
    auto levelMatches = [&](EDeviceAccessLevel level) { return levelNamed && level == named; };

    // Taken only now, because the search for the level name reads no table. All five result sets
    // then describe the same state, but the indexes can go out of date once the method returns.
    CReadLock lock(m_smExclusion);
    for (size_t i = 0; i < m_vUsers.size(); ++i)
        if (mu::SearchMatchString(m_vUsers[i].m_wsUserName, text))
            users.insert(static_cast<int>(i));
    // Device password rows hold neither a name nor a level, so they can match only through the set
    // of devices given by the caller.
    if (!devices.empty())
        for (size_t i = 0; i < m_vDevices.size(); ++i)
            if (devices.Find(m_vDevices[i].m_iDeviceID))
                devicePasswords.insert(static_cast<int>(i));
    // Without devices and without a level name no row can match, so the walk is skipped.
    if (!devices.empty() || levelNamed)
        for (size_t i = 0; i < m_vPublicLevels.size(); ++i)
            if (levelMatches(m_vPublicLevels[i].m_edalLevel) || devices.Find(m_vPublicLevels[i].m_iDeviceID))
                publicLevels.insert(static_cast<int>(i));
    for (size_t i = 0; i < m_vUserDefaults.size(); ++i)
        if (levelMatches(m_vUserDefaults[i].m_edalLevel) || mu::SearchMatchString(m_vUserDefaults[i].m_wsUserName, text))
            userDefaults.insert(static_cast<int>(i));
    for (size_t i = 0; i < m_vUserDevices.size(); ++i)
    {
        const SUserDeviceAccessPermissionEntry& entry = m_vUserDevices[i];
        // Any one of level, device or name is enough for a match.
        if (levelMatches(entry.m_edalLevel) || devices.Find(entry.m_iDeviceID) ||
            mu::SearchMatchString(entry.m_wsUserName, text))
            userDevices.insert(static_cast<int>(i));
    }
}

// ---- XML ----

void CAccessPermissionTables::ToXML(CEasyXMLNode& parent) const
{
    if (!parent.IsValid())
        return;
    // Appends a new root element on each call; one that is already in the parent is not replaced.
    CEasyXMLNode element = parent.AppendChild(ROOT, NS);
    // Writing only reads the object.
    const_cast<CAccessPermissionTables*>(this)->SyncXML(element, true);
}

void CAccessPermissionTables::FromXML(CEasyXMLNode& element)
{
    // Expects the root element of the tables itself and not its parent, unlike ToXML. An invalid
    // element leaves the tables as they are and raises no generation.
    if (!element.IsValid())
        return;
    SyncXML(element, false);
}

void CAccessPermissionTables::SyncXML(CEasyXMLNode& element, bool write)
{
    if (!element.IsValid())
        return;
    if (write)
    {
        // Saving changes only the document, so the shared lock is enough, other readers can go on
        // and the edit is not counted.
        CReadLock lock(m_smExclusion);
        SyncXMLLocked(element, true);
    }
    else
    {
        // Loading is one single edit: other threads see either the old tables or the new ones
        // complete, and the observers are called once at the end.
        CRowsEdit edit(*this);
        edit.MayAllDevices();
        edit.MayAllUsers();
        edit.MayAllLevels();
        SyncXMLLocked(element, false);
    }
}

// One method handles both directions, which keeps the names and the layout of saving and loading
// side by side. A new field has to be added to both branches of its table.
void CAccessPermissionTables::SyncXMLLocked(CEasyXMLNode& element, bool write)
{
    // Table-wide settings.
    if (write)
    {
        // A level without a name cannot be written, so an element from an earlier save is removed
        // to keep an outdated level from being read back.
        const wchar_t* name = mu::syncxml::FindEnumName(g_DeviceAccessLevelEnumeration, m_edalDefaultLevel);
        if (name)
            element.SyncChild(DEFAULT_LEVEL, NS, true).SetTextValue(name);
        else
            element.RemoveChildrenByName(DEFAULT_LEVEL);
        element.SyncChild(ALLOW_DEVICES, NS, true).SetTextValue(m_bAllowUnlistedDevices);
        element.SyncChild(ALLOW_USERS, NS, true).SetTextValue(m_bAllowUnlistedUsers);
    }
    else
    {
        std::wstring text;
        // Without the element the present default level stays in force, whereas the row tables
        // below are emptied in any case.
        if (element.GetChildByName(DEFAULT_LEVEL).GetTextValue(text))
            GetEnumFromString(g_DeviceAccessLevelEnumeration, text.c_str(), m_edalDefaultLevel);
        element.GetChildByName(ALLOW_DEVICES).GetTextValue(m_bAllowUnlistedDevices);
        element.GetChildByName(ALLOW_USERS).GetTextValue(m_bAllowUnlistedUsers);
    }

    // User passwords.
    CEasyXMLNode table = SyncTable(element, USER_TABLE, USER_ENTRY, write);
    if (write)
    {
        for (const SUserPasswordEntry& entry : m_vUsers)
        {
            CEasyXMLNode row = table.AppendChild(USER_ENTRY, NS);
            row.SetAttributeValue(USER_NAME, NS, entry.m_wsUserName);
            WritePasswordAttributes(row, entry.m_wsPassword, entry.m_wsPasswordHash);
        }
    }
    else
    {
        // Loading replaces the rows and does not merge them. Document order becomes table order,
        // which matters because the first of several equal names counts.
        m_vUsers.clear();
        ForEachRow(table, USER_ENTRY, [&](const CEasyXMLNode& row) {
            SUserPasswordEntry entry;
            row.GetAttributeValue(USER_NAME, entry.m_wsUserName);
            row.GetAttributeValue(PASSWORD, entry.m_wsPassword);
            row.GetAttributeValue(PASSWORD_HASH, entry.m_wsPasswordHash);
            m_vUsers.push_back(entry);
        });
    }

    // Device passwords.
    table = SyncTable(element, DEVICE_TABLE, DEVICE_ENTRY, write);
    if (write)
    {
        for (const SDevicePasswordEntry& entry : m_vDevices)
        {
            CEasyXMLNode row = table.AppendChild(DEVICE_ENTRY, NS);
            row.SetAttributeValue(DEVICE_ID, NS, entry.m_iDeviceID);
            WritePasswordAttributes(row, entry.m_wsPassword, entry.m_wsPasswordHash);
        }
    }
    else
    {
        m_vDevices.clear();
        ForEachRow(table, DEVICE_ENTRY, [&](const CEasyXMLNode& row) {
            SDevicePasswordEntry entry;
            row.GetAttributeValue(DEVICE_ID, entry.m_iDeviceID);
            row.GetAttributeValue(PASSWORD, entry.m_wsPassword);
            row.GetAttributeValue(PASSWORD_HASH, entry.m_wsPasswordHash);
            m_vDevices.push_back(entry);
        });
        // The rows were pushed without the map, which still holds the positions of the old table
        // until this call.
        IndexDevicesLocked();
    }

    // Device public levels.
    table = SyncTable(element, PUBLIC_TABLE, PERMISSION_ENTRY, write);
    // Public levels and the user defaults below have no position map, so their rows need no
    // further step after loading.
    if (write)
    {
        for (const SDefaultDeviceAccessPermissionEntry& entry : m_vPublicLevels)
        {
            CEasyXMLNode row = table.AppendChild(PERMISSION_ENTRY, NS);
            row.SetAttributeValue(DEVICE_ID, NS, entry.m_iDeviceID);
            WriteLevelAttribute(row, entry.m_edalLevel);
        }
    }
    else
    {
        m_vPublicLevels.clear();
        ForEachRow(table, PERMISSION_ENTRY, [&](const CEasyXMLNode& row) {
            SDefaultDeviceAccessPermissionEntry entry;
            row.GetAttributeValue(DEVICE_ID, entry.m_iDeviceID);
            entry.m_edalLevel = ReadLevelAttribute(row);
            m_vPublicLevels.push_back(entry);
        });
    }

    // User default levels.
    table = SyncTable(element, USER_DEFAULT_TABLE, PERMISSION_ENTRY, write);
    if (write)
    {
        for (const SDefaultUserAccessPermissionEntry& entry : m_vUserDefaults)
        {
            CEasyXMLNode row = table.AppendChild(PERMISSION_ENTRY, NS);
            row.SetAttributeValue(USER_NAME, NS, entry.m_wsUserName);
            WriteLevelAttribute(row, entry.m_edalLevel);
        }
    }
    else
    {
        m_vUserDefaults.clear();
        ForEachRow(table, PERMISSION_ENTRY, [&](const CEasyXMLNode& row) {
            SDefaultUserAccessPermissionEntry entry;
            row.GetAttributeValue(USER_NAME, entry.m_wsUserName);
            entry.m_edalLevel = ReadLevelAttribute(row);
            m_vUserDefaults.push_back(entry);
        });
    }

    // User-device levels: name and identifier as child elements.
    table = SyncTable(element, USER_DEVICE_TABLE, PERMISSION_ENTRY, write);
    if (write)
    {
        for (const SUserDeviceAccessPermissionEntry& entry : m_vUserDevices)
        {
            CEasyXMLNode row = table.AppendChild(PERMISSION_ENTRY, NS);
            row.AppendChild(USER_NAME, NS).SetTextValue(entry.m_wsUserName);
            row.AppendChild(DEVICE_ID, NS).SetTextValue(entry.m_iDeviceID);
            WriteLevelAttribute(row, entry.m_edalLevel);
        }
    }
    else
    {
        m_vUserDevices.clear();
        ForEachRow(table, PERMISSION_ENTRY, [&](const CEasyXMLNode& row) {
            SUserDeviceAccessPermissionEntry entry;
            row.GetChildByName(USER_NAME).GetTextValue(entry.m_wsUserName);
            row.GetChildByName(DEVICE_ID).GetTextValue(entry.m_iDeviceID);
            entry.m_edalLevel = ReadLevelAttribute(row);
            m_vUserDevices.push_back(entry);
        });
        // Needed before the lock is released, since every lookup of a user's level on a device
        // goes through this map.
        IndexUserDevicesLocked();
    }
}

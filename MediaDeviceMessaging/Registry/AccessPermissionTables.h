#pragma once

// Who may log in and which level each user has on each device: the user and device password
// tables, three tables of access levels and three table-wide settings (default level, allow
// unlisted devices, allow unlisted users). In every lookup the first matching row wins; user
// names compare exactly, device identifiers by value.
//
// Passwords are kept as clear text or as the MD5 digest of their UTF-8 form in 32 upper-case
// hexadecimal digits; neither ever leaves the object through a getter.
//
// Stored as the element "vuz:AccessPermissionTables" of the server parameters file.
//
// One reader-writer lock guards every query and every edit, so that no reader sees a table in
// the middle of a change. No other lock is taken under it.

#include <atomic>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Registry/IAccessRowsObserver.h"
#include "Registry/IDevicePasswordRowsObserver.h"
#include "Runtime/DeviceIDsSet.h"
#include "Runtime/SeededHash.h"
#include "Wire/MessagingEnumerations.h"

class CEasyXMLNode;

struct SUserPasswordEntry
{
    std::wstring m_wsUserName;
    std::wstring m_wsPassword;      // clear text, or empty
    std::wstring m_wsPasswordHash;  // upper-case MD5 hex, or empty
};

struct SDevicePasswordEntry
{
    int m_iDeviceID = 0;
    std::wstring m_wsPassword;
    std::wstring m_wsPasswordHash;
};

// The level any monitor has on the device.
struct SDefaultDeviceAccessPermissionEntry
{
    int m_iDeviceID = 0;
    EDeviceAccessLevel m_edalLevel = EDAL_LEVEL_UNDEFINED;
};

// The user's level on devices no more specific row covers.
struct SDefaultUserAccessPermissionEntry
{
    std::wstring m_wsUserName;
    EDeviceAccessLevel m_edalLevel = EDAL_LEVEL_UNDEFINED;
};

struct SUserDeviceAccessPermissionEntry
{
    std::wstring m_wsUserName;
    int m_iDeviceID = 0;
    EDeviceAccessLevel m_edalLevel = EDAL_LEVEL_UNDEFINED;
};

class CAccessPermissionTables
{
public:
    typedef std::set<int> CIndexesSet;

    // Empty tables in the factory state (SetDefaultPermissions).
    CAccessPermissionTables();

    CAccessPermissionTables(const CAccessPermissionTables&) = delete;
    CAccessPermissionTables& operator=(const CAccessPermissionTables&) = delete;

    // Default level "Administrative", unlisted users and devices admitted, every table empty.
    void SetDefaultPermissions();
    // Whether a user without a password row is admitted with administrative rights on every
    // device no row covers (allow unlisted users with default level "Administrative").
    bool AdmitsAnyUserAsAdministrator() const;

    // ---- Table-wide settings ----
    EDeviceAccessLevel GetDefaultAccessLevel() const;
    void SetDefaultAccessLevel(EDeviceAccessLevel level);
    bool AreUnlistedDevicesAllowed() const;
    void AllowUnlistedDevices(bool allow);
    bool AreUnlistedUsersAllowed() const;
    void AllowUnlistedUsers(bool allow);

    // ---- Rows ----
    // Every operation taking an index returns false and changes nothing when the index is
    // outside the table. Finds return the index of the first matching row, or -1. Resizing
    // appends empty rows (empty texts, identifier 0, level "Undefined").

    // User passwords. The getter gives the name only.
    int GetNumUserEntries() const;
    bool GetUserEntry(int index, std::wstring& name) const;
    // clear: the password is kept as clear text (hash emptied); otherwise only its hash is kept.
    bool SetUserEntry(int index, const std::wstring& name, const std::wstring& password, bool clear);
    bool RemoveUserEntry(int index);
    void RemoveAllUserEntries();
    void SetNumUserEntries(int count);
    int FindUserEntry(const std::wstring& name) const;
    // The first row with the name decides: its index when the password matches it, else -1.
    int FindUserEntry(const std::wstring& name, const std::wstring& password) const;

    // Device passwords, always kept as hashes. The getter gives the identifier only.
    int GetNumDeviceEntries() const;
    bool GetDeviceEntry(int index, int& device) const;
    bool SetDeviceEntry(int index, int device, const std::wstring& password);
    bool RemoveDeviceEntry(int index);
    void RemoveAllDeviceEntries();
    void SetNumDeviceEntries(int count);
    int FindDeviceEntry(int device) const;

    // Device public levels.
    int GetNumDefaultDeviceAccessPermissionEntries() const;
    bool GetDefaultDeviceAccessPermissionEntry(int index, int& device, EDeviceAccessLevel& level) const;
    bool SetDefaultDeviceAccessPermissionEntry(int index, int device, EDeviceAccessLevel level);
    bool RemoveDefaultDeviceAccessPermissionEntry(int index);
    void RemoveAllDefaultDeviceAccessPermissionEntries();
    void SetNumDefaultDeviceAccessPermissionEntries(int count);

    // User default levels.
    int GetNumDefaultUserAccessPermissionEntries() const;
    bool GetDefaultUserAccessPermissionEntry(int index, std::wstring& name, EDeviceAccessLevel& level) const;
    bool SetDefaultUserAccessPermissionEntry(int index, const std::wstring& name, EDeviceAccessLevel level);
    bool RemoveDefaultUserAccessPermissionEntry(int index);
    void RemoveAllDefaultUserAccessPermissionEntries();
    void SetNumDefaultUserAccessPermissionEntries(int count);

    // User-device levels.
    int GetNumUserDeviceAccessPermissionEntries() const;
    bool GetUserDeviceAccessPermissionEntry(int index, std::wstring& name, int& device,
                                            EDeviceAccessLevel& level) const;
    bool SetUserDeviceAccessPermissionEntry(int index, const std::wstring& name, int device,
                                            EDeviceAccessLevel level);
    bool RemoveUserDeviceAccessPermissionEntry(int index);
    void RemoveAllUserDeviceAccessPermissionEntries();
    void SetNumUserDeviceAccessPermissionEntries(int count);
    int FindUserDeviceAccessPermissionEntry(const std::wstring& name, int device) const;

    // One device's user (sourceUser, device source) allows or withdraws access to itself for
    // the user of another device (targetUser, device target), in one step under the lock.
    // Allow: the source device's password row is added (hashed) when it has none, the target
    // user's password row (hashed) likewise; the row (targetUser, source) is raised to
    // "Active" or added. Withdraw: the row (sourceUser, target) at "Aware" or above falls to
    // "Searchable" (lowered), the row (targetUser, source) goes. True when any row changed.
    bool ChangeMutualDeviceAccess(bool allow, const std::wstring& sourceUser, int source,
                                  const std::wstring& sourcePassword, const std::wstring& targetUser, int target,
                                  const std::wstring& targetPassword, bool& lowered);

    // ---- Edits by key, each one step under the lock (no row can move in between) ----
    // The first row of the name rewritten as SetUserEntry does, else a row appended; its index.
    int SetUserEntryByName(const std::wstring& name, const std::wstring& password, bool clear);
    // The first row of the device rewritten as SetDeviceEntry does, else a row appended; its index.
    int SetDeviceEntryByID(int device, const std::wstring& password);
    // The first row of the name or the device removed; false when there is none.
    bool RemoveUserEntryByName(const std::wstring& name);
    bool RemoveDeviceEntryByID(int device);
    // A row appended to a level table; its index.
    int AddDefaultDeviceAccessPermissionEntry(int device, EDeviceAccessLevel level);
    int AddDefaultUserAccessPermissionEntry(const std::wstring& name, EDeviceAccessLevel level);
    int AddUserDeviceAccessPermissionEntry(const std::wstring& name, int device, EDeviceAccessLevel level);

    // ---- Credential checks ----
    // The first row with the name or identifier decides (hash compared when the row has one,
    // else the clear password); without a row, the allow-unlisted flag.
    bool AcceptUser(const std::wstring& name, const std::wstring& password) const;
    bool AcceptDevice(int device, const std::wstring& password) const;
    // The same; listed tells whether the device has a row.
    bool AcceptDevice(int device, const std::wstring& password, bool& listed) const;
    // The clear password of the first row with the name; false, nothing written, when there is
    // no row or the row holds a hash.
    bool GetUserPassword(const std::wstring& name, std::wstring& password) const;
    bool HasHashedUserPasswords() const;

    // ---- Levels ----
    // User-device row, else the device's public row, else GetDefaultUserAccessLevel.
    EDeviceAccessLevel GetUserDeviceAccessLevel(const std::wstring& name, int device) const;
    // The device's public row, else the default level.
    EDeviceAccessLevel GetPublicDeviceAccessLevel(int device) const;
    // The user's default-level row, else the default level.
    EDeviceAccessLevel GetDefaultUserAccessLevel(const std::wstring& name) const;
    bool IsUserDeviceAccessSufficient(const std::wstring& name, int device, EDeviceAccessLevel needed) const;
    bool IsPublicDeviceAccessSufficient(int device, EDeviceAccessLevel needed) const;
    static bool IsAccessPermitted(EDeviceAccessLevel held, EDeviceAccessLevel needed) { return held >= needed; }

    // ---- Administration search ----
    // Fills the sets with the indexes of the rows the text (a word of a user name or a level
    // name, ASCII case ignored) or the device set selects; every set is emptied first.
    void FindEntries(const std::wstring& text, const CDeviceIDsSet& devices, CIndexesSet& users,
                     CIndexesSet& devicePasswords, CIndexesSet& publicLevels, CIndexesSet& userDefaults,
                     CIndexesSet& userDevices) const;

    // ---- XML ----
    // Appends a "vuz:AccessPermissionTables" element to the parent and writes everything into it.
    void ToXML(CEasyXMLNode& parent) const;
    // Reads everything from a "vuz:AccessPermissionTables" element; an invalid node changes nothing.
    void FromXML(CEasyXMLNode& element);
    // Both ways in one routine; the caller holds no lock.
    void SyncXML(CEasyXMLNode& element, bool write);

    // Upper-case MD5 hex of the password's UTF-8 bytes.
    static std::wstring HashPassword(const std::wstring& password);

    // Counts the edits: a level found while it had one value may have changed once it has
    // another. Read it before the level is looked up.
    unsigned long long GetGeneration() const { return m_ullGeneration.load(std::memory_order_acquire); }

    // Told after every edit that adds, removes or changes a device's password row, whatever
    // made it (null: nobody). Set while no edit runs; it must outlive the tables or be unset.
    void SetDevicePasswordRowsObserver(IDevicePasswordRowsObserver* observer);
    // Told after every edit that changes a user's password row or may change a level, whatever
    // made it (null: nobody). Set while no edit runs; it must outlive the tables or be unset.
    void SetAccessRowsObserver(IAccessRowsObserver* observer);

private:
    // An edit: holds the write lock and, once over, tells the observers the device password
    // rows and user password rows it changed and the devices whose levels it may have changed.
    class CRowsEdit;

    void SetDefaultPermissionsLocked();
    void SyncXMLLocked(CEasyXMLNode& element, bool write);
    EDeviceAccessLevel GetDefaultUserAccessLevelLocked(const std::wstring& name) const;
    EDeviceAccessLevel GetPublicDeviceAccessLevelLocked(int device, bool& found) const;
    int FindUserEntryLocked(const std::wstring& name, const std::wstring& password) const;

    mutable std::shared_mutex m_smExclusion;
    std::atomic<unsigned long long> m_ullGeneration{0};   // raised by every edit, under the lock
    EDeviceAccessLevel m_edalDefaultLevel;
    bool m_bAllowUnlistedDevices;
    bool m_bAllowUnlistedUsers;
    std::vector<SUserPasswordEntry> m_vUsers;
    std::vector<SDevicePasswordEntry> m_vDevices;
    std::vector<SDefaultDeviceAccessPermissionEntry> m_vPublicLevels;
    std::vector<SDefaultUserAccessPermissionEntry> m_vUserDefaults;
    std::vector<SUserDeviceAccessPermissionEntry> m_vUserDevices;

    // The positions of the user-device entries of each device, ascending: a level check looks
    // at the entries of its device only (it runs for every monitor and device each second).
    void IndexUserDevicesLocked();
    int FindUserDeviceEntryLocked(const std::wstring& name, int device) const;
    std::unordered_map<int, std::vector<size_t>, CSeededHash> m_mapUserDevicesByDevice;

    // The position of the first device password row of each device: a device identification
    // looks at its own row only, however many devices are listed.
    void IndexDevicesLocked();
    int FindDeviceRowLocked(int device) const;
    // A row appended at the end of the device password table.
    void AppendDeviceRowLocked(const SDevicePasswordEntry& entry);
    std::unordered_map<int, size_t, CSeededHash> m_mapFirstDeviceRow;

    std::atomic<IDevicePasswordRowsObserver*> m_pdproDeviceRowsObserver{nullptr};
    std::atomic<IAccessRowsObserver*> m_paroAccessRowsObserver{nullptr};
};

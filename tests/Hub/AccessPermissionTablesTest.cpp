/*
 * Checks the tables that decide who may log in and what level a user has on a device, from single
 * lookups up to the hub that warns at its start when they are wide open. In password and level
 * lookups the first matching row decides, so many tests add a second row for the same key and
 * check that it stays without effect. Small helpers append rows or carry the tables through XML
 * text. The device row tests run one ordered list of edits against the tables and against a plain
 * list of expected rows, and the observer tests compare what was reported with what changed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/Sticky.h"

#include "Support/HubTestSupport.h"
#include "Support/KeepingLogger.h"

namespace
{

// Declares the prefix used in the hand-written documents; the same text is also part of the
// expected output, so both must agree with the namespace the writer uses.
const char NS[] = "xmlns:vuz=\"http://www.zededer.com/vuz\"";
// Upper-case MD5 hex of the UTF-8 bytes of L"secret" and of L"p\u00e4sswort".
const wchar_t SECRET_HASH[] = L"5EF50BDFAEBA5BE9DABDC9804099A663";
// The password holds a letter outside ASCII, which takes two bytes in UTF-8. Hashing wide
// characters or a one-byte encoding would give another result, which a password of plain letters
// cannot fully show.
const wchar_t UMLAUT_HASH[] = L"82C81E1208EF287416F23E0F15E7E2ED";

// Writes the tables below a root element of their own and returns the whole document, in the form
// that FromText reads.
std::string ToText(const CAccessPermissionTables& tables)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

// Replaces the tables with those in the text. A failed ASSERT leaves this helper only, not the
// calling test, so after a text without the element the test goes on with the old tables and is
// marked as failed.
void FromText(CAccessPermissionTables& tables, const std::string& text)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    CEasyXMLNode element = root.GetChildByName(L"vuz:AccessPermissionTables");
    ASSERT_TRUE(element.IsValid()) << text;
    tables.FromXML(element);
}

std::string Wrap(const std::string& inner)
{
    return std::string("<vuz:ServerParameters ") + NS + "><vuz:AccessPermissionTables>" + inner +
           "</vuz:AccessPermissionTables></vuz:ServerParameters>";
}

// Unlisted users and devices refused, default level "Forbidden".
void LockDown(CAccessPermissionTables& tables)
{
    // Changes the three settings and leaves the rows alone, so it may be called before or after
    // rows are added.
    tables.AllowUnlistedUsers(false);
    tables.AllowUnlistedDevices(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
}

// Appends a row by growing the table by one and filling the new last row. It does not look for the
// name first, so calling it twice makes two rows, unlike SetUserEntryByName. With clear set the
// password itself is kept, otherwise just its hash.
void AddUser(CAccessPermissionTables& tables, const std::wstring& name, const std::wstring& password, bool clear)
{
    int index = tables.GetNumUserEntries();
    tables.SetNumUserEntries(index + 1);
    ASSERT_TRUE(tables.SetUserEntry(index, name, password, clear));
}

// Device rows have no choice of form: SetDeviceEntry stores the hash alone.
void AddDevice(CAccessPermissionTables& tables, int device, const std::wstring& password)
{
    int index = tables.GetNumDeviceEntries();
    tables.SetNumDeviceEntries(index + 1);
    ASSERT_TRUE(tables.SetDeviceEntry(index, device, password));
}

// A public row gives a level on one device to users who have no row of their own for that device.
void AddPublic(CAccessPermissionTables& tables, int device, EDeviceAccessLevel level)
{
    int index = tables.GetNumDefaultDeviceAccessPermissionEntries();
    tables.SetNumDefaultDeviceAccessPermissionEntries(index + 1);
    ASSERT_TRUE(tables.SetDefaultDeviceAccessPermissionEntry(index, device, level));
}

// A default row gives one user a level on devices for which neither a row of his own nor a public
// row exists.
void AddUserDefault(CAccessPermissionTables& tables, const std::wstring& name, EDeviceAccessLevel level)
{
    int index = tables.GetNumDefaultUserAccessPermissionEntries();
    tables.SetNumDefaultUserAccessPermissionEntries(index + 1);
    ASSERT_TRUE(tables.SetDefaultUserAccessPermissionEntry(index, name, level));
}

// The most specific kind of row, for one user on one device; the level lookup consults it before
// the public and the default rows.
void AddUserDevice(CAccessPermissionTables& tables, const std::wstring& name, int device, EDeviceAccessLevel level)
{
    int index = tables.GetNumUserDeviceAccessPermissionEntries();
    tables.SetNumUserDeviceAccessPermissionEntries(index + 1);
    ASSERT_TRUE(tables.SetUserDeviceAccessPermissionEntry(index, name, device, level));
}

} // namespace

TEST(AccessPermissionTables, FactoryStateAdmitsEveryoneAsAdministrator)
{
    CAccessPermissionTables tables;
    // Needs both settings of the factory state: unlisted users are allowed, and the default level
    // is the administrative one. No row is involved.
    EXPECT_TRUE(tables.AdmitsAnyUserAsAdministrator());
    EXPECT_TRUE(tables.AcceptUser(L"anyone", L"anything"));
    EXPECT_TRUE(tables.AcceptUser(L"", L""));
    EXPECT_TRUE(tables.AcceptDevice(12345, L"whatever"));
    EXPECT_EQ(EDAL_LEVEL_ADMINISTRATIVE, tables.GetUserDeviceAccessLevel(L"anyone", 7));
    EXPECT_EQ(EDAL_LEVEL_ADMINISTRATIVE, tables.GetPublicDeviceAccessLevel(7));
    EXPECT_EQ(EDAL_LEVEL_ADMINISTRATIVE, tables.GetDefaultUserAccessLevel(L"anyone"));
    EXPECT_FALSE(tables.HasHashedUserPasswords());

    // SetDefaultPermissions brings an edited set back to the same state.
    LockDown(tables);
    // Rows are added as well, so that the reset has to empty tables and not just restore the
    // settings.
    AddUser(tables, L"ann", L"pw", true);
    AddPublic(tables, 1, EDAL_LEVEL_AWARE);
    EXPECT_FALSE(tables.AdmitsAnyUserAsAdministrator());
    tables.SetDefaultPermissions();
    EXPECT_TRUE(tables.AdmitsAnyUserAsAdministrator());
    EXPECT_EQ(0, tables.GetNumUserEntries());
    EXPECT_EQ(0, tables.GetNumDefaultDeviceAccessPermissionEntries());
    // The name ann is unlisted again, and so gets the default level like anyone else.
    EXPECT_EQ(EDAL_LEVEL_ADMINISTRATIVE, tables.GetUserDeviceAccessLevel(L"ann", 1));
}

TEST(AccessPermissionTables, LockedDownSetRefusesUnlistedAndGivesDefaultLevelOne)
{
    CAccessPermissionTables tables;
    LockDown(tables);
    // Stored as a hash, so the rows below also check that a typed password is hashed before it is
    // compared.
    AddUser(tables, L"ann", L"secret", false);
    AddDevice(tables, 5, L"dev");
    EXPECT_FALSE(tables.AdmitsAnyUserAsAdministrator());

    struct
    {
        const wchar_t* m_name;
        const wchar_t* m_password;
        bool m_accepted;
    } users[] = {
        {L"ann", L"secret", true},
        {L"ann", L"Secret", false},
        {L"Ann", L"secret", false},  // names are case-sensitive
        {L"ann ", L"secret", false}, // and compared at full length
        {L"bob", L"secret", false},  // unlisted
        {L"", L"", false},
    };
    for (const auto& row : users)
        EXPECT_EQ(row.m_accepted, tables.AcceptUser(row.m_name, row.m_password)) << row.m_name << "/" << row.m_password;

    EXPECT_TRUE(tables.AcceptDevice(5, L"dev"));
    EXPECT_FALSE(tables.AcceptDevice(5, L""));
    EXPECT_FALSE(tables.AcceptDevice(6, L"dev"));
    // Being listed gives no level by itself. With no level row for ann or for device 5, the lookup
    // ends at the default, which LockDown set to forbidden.
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetUserDeviceAccessLevel(L"ann", 5));
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetPublicDeviceAccessLevel(5));
    EXPECT_FALSE(tables.IsUserDeviceAccessSufficient(L"ann", 5, EDAL_LEVEL_SEARCHABLE));
    // A level is sufficient when it equals the one asked for, so even the forbidden level meets a
    // demand for forbidden.
    EXPECT_TRUE(tables.IsUserDeviceAccessSufficient(L"ann", 5, EDAL_LEVEL_FORBIDDEN));
}

TEST(AccessPermissionTables, FirstPasswordRowDecidesEvenWhenUnlistedUsersAreAllowed)
{
    CAccessPermissionTables tables; // unlisted users allowed
    // Two rows for one name, with different passwords. Row 0 settles the matter for ann, although
    // unlisted users are allowed in these tables.
    AddUser(tables, L"ann", L"first", true);
    AddUser(tables, L"ann", L"second", true);
    AddUser(tables, L"bob", L"", true);
    AddUser(tables, L"cid", L"secret", false);

    struct
    {
        const wchar_t* m_name;
        const wchar_t* m_password;
        int m_index; // FindUserEntry(name, password)
    } cases[] = {
        {L"ann", L"first", 0},
        {L"ann", L"second", -1}, // the second row never counts
        {L"ann", L"wrong", -1},  // a listed user with a wrong password is refused
        {L"bob", L"", 2},        // empty password and hash: only the empty password
        {L"bob", L"x", -1},
        {L"cid", L"secret", 3},
        {L"cid", SECRET_HASH, -1}, // the hash itself is no password
        {L"dan", L"any", -1},
    };
    for (const auto& row : cases)
    {
        EXPECT_EQ(row.m_index, tables.FindUserEntry(row.m_name, row.m_password)) << row.m_name << "/" << row.m_password;
        // Allowing unlisted users helps just those without a row. The name dan has no row, so any
        // password is accepted for him although the search gives -1; ann with a wrong password
        // also gives -1 but is listed, and is refused.
        bool unlisted = tables.FindUserEntry(row.m_name) < 0;
        EXPECT_EQ(unlisted || row.m_index >= 0, tables.AcceptUser(row.m_name, row.m_password))
            << row.m_name << "/" << row.m_password;
    }
    EXPECT_EQ(0, tables.FindUserEntry(L"ann"));
    EXPECT_EQ(3, tables.FindUserEntry(L"cid"));
    EXPECT_EQ(-1, tables.FindUserEntry(L"dan"));

    std::wstring password = L"untouched";
    // The stored password can be given back for a row that keeps it in clear. For a hashed or
    // absent row the call returns false and must not touch the caller's string, which is why it is
    // refilled with a marker before the next two calls.
    EXPECT_TRUE(tables.GetUserPassword(L"ann", password));
    EXPECT_EQ(L"first", password);
    password = L"untouched";
    EXPECT_FALSE(tables.GetUserPassword(L"cid", password)); // hashed row
    EXPECT_FALSE(tables.GetUserPassword(L"dan", password));
    EXPECT_EQ(L"untouched", password);
    EXPECT_TRUE(tables.HasHashedUserPasswords());
}

TEST(AccessPermissionTables, HashesCompareAsExactUpperCaseHexOfUTF8)
{
    EXPECT_EQ(SECRET_HASH, CAccessPermissionTables::HashPassword(L"secret"));
    EXPECT_EQ(UMLAUT_HASH, CAccessPermissionTables::HashPassword(L"p\u00e4sswort"));

    struct
    {
        // Placed in the file text as it stands, which is the way to get a hash into the tables
        // that HashPassword would not produce, such as one in lower case or one digit short.
        const char* m_hash; // stored hash
        const wchar_t* m_password;
        bool m_accepted;
    } cases[] = {
        {"5EF50BDFAEBA5BE9DABDC9804099A663", L"secret", true},
        {"5eb65d433a752f20d1da4eb86c784c8a", L"secret", false}, // lower case never matches
        {"5E3774AC37DC0FE4540BB2DAC5B457A", L"secret", false},
        {"82C81E1208EF287416F23E0F15E7E2ED", L"p\u00e4sswort", true},
        {"5EF50BDFAEBA5BE9DABDC9804099A663", L"SECRET", false},
    };
    for (const auto& row : cases)
    {
        std::string hash(row.m_hash);
        CAccessPermissionTables tables;
        LockDown(tables);
        // The same hash goes into a user row and a device row, so one table of cases covers both
        // password checks.
        FromText(tables, Wrap("<vuz:UserPasswordTable><vuz:UserPasswordEntry vuz:UserName=\"u\" vuz:PasswordHash=\"" +
                              hash + "\"/></vuz:UserPasswordTable><vuz:DevicePasswordTable>"
                              "<vuz:DevicePasswordEntry vuz:DeviceID=\"9\" vuz:PasswordHash=\"" + hash +
                              "\"/></vuz:DevicePasswordTable>"));
        EXPECT_EQ(row.m_accepted, tables.AcceptUser(L"u", row.m_password)) << hash;
        EXPECT_EQ(row.m_accepted, tables.AcceptDevice(9, row.m_password)) << hash;
    }

    // SetDeviceEntry keeps only the hash, so the device is checked against it.
    CAccessPermissionTables tables;
    // These tables still allow unlisted devices, but device 3 now has a row, so its password
    // counts and the hash itself is refused.
    AddDevice(tables, 3, L"secret");
    EXPECT_TRUE(tables.AcceptDevice(3, L"secret"));
    EXPECT_FALSE(tables.AcceptDevice(3, SECRET_HASH));
    std::string text = ToText(tables);
    EXPECT_NE(std::string::npos, text.find("vuz:PasswordHash=\"5EF50BDFAEBA5BE9DABDC9804099A663\"")) << text;
    // The clear form has its own attribute, and it must not appear for a device whose password was
    // set through SetDeviceEntry.
    EXPECT_EQ(std::string::npos, text.find("vuz:Password=")) << text;
}

TEST(AccessPermissionTables, LevelLookupsTakeTheFirstMatchInTheirOrder)
{
    CAccessPermissionTables tables;
    LockDown(tables);
    AddPublic(tables, 10, EDAL_LEVEL_SEARCHABLE);
    AddPublic(tables, 10, EDAL_LEVEL_ACTIVE); // never consulted
    AddPublic(tables, 20, EDAL_LEVEL_AWARE);
    // Again two rows for the same key, with the higher level behind, so that picking the last or
    // the highest row instead of the first would be noticed.
    AddUserDefault(tables, L"ann", EDAL_LEVEL_ACTIVE);
    AddUserDefault(tables, L"ann", EDAL_LEVEL_ADVANCED);
    AddUserDevice(tables, L"ann", 20, EDAL_LEVEL_ADMINISTRATIVE);
    AddUserDevice(tables, L"ann", 20, EDAL_LEVEL_PASSIVE);

    struct
    {
        const wchar_t* m_name;
        int m_device;
        EDeviceAccessLevel m_level;
    } cases[] = {
        {L"ann", 10, EDAL_LEVEL_SEARCHABLE},      // the device's public row outranks her default row
        {L"ann", 20, EDAL_LEVEL_ADMINISTRATIVE},  // her own row for the device outranks both
        {L"ann", 30, EDAL_LEVEL_ACTIVE},          // her first default row
        {L"bob", 10, EDAL_LEVEL_SEARCHABLE},
        {L"bob", 20, EDAL_LEVEL_AWARE},
        {L"bob", 30, EDAL_LEVEL_FORBIDDEN},       // the table-wide default
        {L"Ann", 20, EDAL_LEVEL_AWARE},           // names are case-sensitive
    };
    for (const auto& row : cases)
        EXPECT_EQ(row.m_level, tables.GetUserDeviceAccessLevel(row.m_name, row.m_device))
            << row.m_name << " on " << row.m_device;

    // The public lookup knows no user, so it goes from the public rows straight to the table-wide
    // default: device 30 gives forbidden, although ann would get her default row there.
    EXPECT_EQ(EDAL_LEVEL_SEARCHABLE, tables.GetPublicDeviceAccessLevel(10));
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetPublicDeviceAccessLevel(30));
    EXPECT_EQ(EDAL_LEVEL_ACTIVE, tables.GetDefaultUserAccessLevel(L"ann"));
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetDefaultUserAccessLevel(L"bob"));
    EXPECT_EQ(0, tables.FindUserDeviceAccessPermissionEntry(L"ann", 20));
    // This search covers ann's own rows for a device and nothing else. She has a level on device
    // 10, but it comes from the public row.
    EXPECT_EQ(-1, tables.FindUserDeviceAccessPermissionEntry(L"ann", 10));
    EXPECT_TRUE(tables.IsPublicDeviceAccessSufficient(20, EDAL_LEVEL_AWARE));
    // The levels are ordered, and aware lies below location aware.
    EXPECT_FALSE(tables.IsPublicDeviceAccessSufficient(20, EDAL_LEVEL_LOCATION_AWARE));
    EXPECT_TRUE(CAccessPermissionTables::IsAccessPermitted(EDAL_LEVEL_ACTIVE, EDAL_LEVEL_ACTIVE));
    // An undefined level does not even meet a demand for forbidden, and a value below the range
    // meets no demand for undefined either. A row with an unknown level can thus not pass as a low
    // but valid one.
    EXPECT_FALSE(CAccessPermissionTables::IsAccessPermitted(EDAL_LEVEL_UNDEFINED, EDAL_LEVEL_FORBIDDEN));
    EXPECT_FALSE(CAccessPermissionTables::IsAccessPermitted(static_cast<EDeviceAccessLevel>(-1), EDAL_LEVEL_UNDEFINED));
}

// A user's level on a device follows every change of the user-device rows: a row moved to
// another device, removed, added by resizing, cleared, and rows read from a file.
TEST(AccessPermissionTables, UserDeviceLevelsFollowEveryRowChange)
{
    // The rows are now added in this order: ann on 20, bob on 20, ann on 30, ann on 20. The
    // indexes expected below follow from that order and from the removals.
    CAccessPermissionTables tables;
    LockDown(tables);
    AddUserDevice(tables, L"ann", 20, EDAL_LEVEL_ACTIVE);
    AddUserDevice(tables, L"bob", 20, EDAL_LEVEL_AWARE);
    AddUserDevice(tables, L"ann", 30, EDAL_LEVEL_PASSIVE);
    AddUserDevice(tables, L"ann", 20, EDAL_LEVEL_SEARCHABLE); // behind her first row for 20
    EXPECT_EQ(EDAL_LEVEL_ACTIVE, tables.GetUserDeviceAccessLevel(L"ann", 20));

    // Her first row moves to device 40: the later row for 20 decides there now.
    ASSERT_TRUE(tables.SetUserDeviceAccessPermissionEntry(0, L"ann", 40, EDAL_LEVEL_ADVANCED));
    EXPECT_EQ(EDAL_LEVEL_SEARCHABLE, tables.GetUserDeviceAccessLevel(L"ann", 20));
    EXPECT_EQ(EDAL_LEVEL_ADVANCED, tables.GetUserDeviceAccessLevel(L"ann", 40));
    // The rows are now ann on 40, bob on 20, ann on 30 and ann on 20, so her first row for device
    // 20 is the last one.
    EXPECT_EQ(3, tables.FindUserDeviceAccessPermissionEntry(L"ann", 20));
    // ... and back, in front of it again.
    ASSERT_TRUE(tables.SetUserDeviceAccessPermissionEntry(0, L"ann", 20, EDAL_LEVEL_ACTIVE));
    EXPECT_EQ(EDAL_LEVEL_ACTIVE, tables.GetUserDeviceAccessLevel(L"ann", 20));
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetUserDeviceAccessLevel(L"ann", 40));

    // Removing a row shifts the ones behind it.
    ASSERT_TRUE(tables.RemoveUserDeviceAccessPermissionEntry(1));
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetUserDeviceAccessLevel(L"bob", 20));
    EXPECT_EQ(EDAL_LEVEL_PASSIVE, tables.GetUserDeviceAccessLevel(L"ann", 30));
    // With bob's row gone, the rows are ann on 20, ann on 30 and ann on 20. A lookup that
    // remembered the old positions would still answer 2 here.
    EXPECT_EQ(1, tables.FindUserDeviceAccessPermissionEntry(L"ann", 30));
    EXPECT_EQ(0, tables.FindUserDeviceAccessPermissionEntry(L"ann", 20));
    ASSERT_TRUE(tables.RemoveUserDeviceAccessPermissionEntry(0));
    // Removing her first row for device 20 leaves ann on 30 at index 0 and the later row for 20 at
    // index 1, which now decides.
    EXPECT_EQ(EDAL_LEVEL_SEARCHABLE, tables.GetUserDeviceAccessLevel(L"ann", 20));

    // Read back from the file: the same answers.
    CAccessPermissionTables copy;
    FromText(copy, ToText(tables));
    EXPECT_EQ(EDAL_LEVEL_SEARCHABLE, copy.GetUserDeviceAccessLevel(L"ann", 20));
    EXPECT_EQ(EDAL_LEVEL_PASSIVE, copy.GetUserDeviceAccessLevel(L"ann", 30));
    EXPECT_EQ(1, copy.FindUserDeviceAccessPermissionEntry(L"ann", 20));

    // Shrinking drops the rows beyond the new size; clearing drops all.
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    // Just the row for device 30 remains at index 0. The row for 20 was at index 1 and went with
    // the shrinking, so device 20 falls back to the default.
    EXPECT_EQ(EDAL_LEVEL_PASSIVE, tables.GetUserDeviceAccessLevel(L"ann", 30));
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetUserDeviceAccessLevel(L"ann", 20));
    tables.RemoveAllUserDeviceAccessPermissionEntries();
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetUserDeviceAccessLevel(L"ann", 30));
    EXPECT_EQ(-1, tables.FindUserDeviceAccessPermissionEntry(L"ann", 30));
}

TEST(AccessPermissionTables, RowOperationsRefuseIndexesOutsideTheTable)
{
    CAccessPermissionTables tables;
    AddUser(tables, L"ann", L"a", true);
    AddUser(tables, L"bob", L"b", true);
    AddUser(tables, L"cid", L"c", true);
    // Markers in the three output variables; a refused read must leave them as they are.
    std::wstring name = L"kept";
    int device = 77;
    EDeviceAccessLevel level = EDAL_LEVEL_AWARE;
    // With three user rows, 3 is the first index past the end. The other tables are empty, so each
    // of these indexes is outside them.
    for (int index : {-1, 3, 1000})
    {
        EXPECT_FALSE(tables.GetUserEntry(index, name));
        EXPECT_FALSE(tables.SetUserEntry(index, L"x", L"y", true));
        EXPECT_FALSE(tables.RemoveUserEntry(index));
        EXPECT_FALSE(tables.GetDeviceEntry(index, device));
        EXPECT_FALSE(tables.SetDeviceEntry(index, 1, L"y"));
        EXPECT_FALSE(tables.RemoveDeviceEntry(index));
        EXPECT_FALSE(tables.GetDefaultDeviceAccessPermissionEntry(index, device, level));
        EXPECT_FALSE(tables.SetDefaultDeviceAccessPermissionEntry(index, 1, level));
        EXPECT_FALSE(tables.RemoveDefaultDeviceAccessPermissionEntry(index));
        EXPECT_FALSE(tables.GetDefaultUserAccessPermissionEntry(index, name, level));
        EXPECT_FALSE(tables.SetDefaultUserAccessPermissionEntry(index, L"x", level));
        EXPECT_FALSE(tables.RemoveDefaultUserAccessPermissionEntry(index));
        EXPECT_FALSE(tables.GetUserDeviceAccessPermissionEntry(index, name, device, level));
        EXPECT_FALSE(tables.SetUserDeviceAccessPermissionEntry(index, L"x", 1, level));
        EXPECT_FALSE(tables.RemoveUserDeviceAccessPermissionEntry(index));
    }
    EXPECT_EQ(L"kept", name);
    EXPECT_EQ(77, device);
    EXPECT_EQ(EDAL_LEVEL_AWARE, level);
    EXPECT_EQ(3, tables.GetNumUserEntries());

    // Removing one moves the later rows up; resizing appends empty rows.
    ASSERT_TRUE(tables.RemoveUserEntry(0));
    // The former row 1 has moved to index 0.
    ASSERT_TRUE(tables.GetUserEntry(0, name));
    EXPECT_EQ(L"bob", name);
    tables.SetNumUserDeviceAccessPermissionEntries(2);
    // The table had no rows, so row 1 is one that the resizing made: empty name, device 0 and an
    // undefined level.
    ASSERT_TRUE(tables.GetUserDeviceAccessPermissionEntry(1, name, device, level));
    EXPECT_EQ(L"", name);
    EXPECT_EQ(0, device);
    EXPECT_EQ(EDAL_LEVEL_UNDEFINED, level);
    tables.SetNumUserEntries(1);
    EXPECT_EQ(1, tables.GetNumUserEntries());
    // After the removal bob was row 0 and cid row 1, so shrinking to one row drops cid.
    EXPECT_EQ(-1, tables.FindUserEntry(L"cid"));
}

// Checks the search over the five tables. A row is selected when the text matches a whole word of
// its user name or the name of its level, or when its device is in the given set; letter case does
// not matter for the ASCII texts used here.
TEST(AccessPermissionTables, FindEntriesSelectsRowsByWordLevelNameAndDevices)
{
    CAccessPermissionTables tables;
    AddUser(tables, L"Ann Smith", L"a", true);   // 0
    AddUser(tables, L"Bob", L"b", true);         // 1
    AddUser(tables, L"Annabel", L"c", true);     // 2
    AddDevice(tables, 10, L"d");                 // 0
    AddDevice(tables, 20, L"e");                 // 1
    AddPublic(tables, 10, EDAL_LEVEL_ACTIVE);    // 0
    AddPublic(tables, 30, EDAL_LEVEL_PASSIVE);   // 1
    AddUserDefault(tables, L"ann smith", EDAL_LEVEL_AWARE); // 0
    AddUserDefault(tables, L"Bob", EDAL_LEVEL_ACTIVE);      // 1
    AddUserDevice(tables, L"Bob", 20, EDAL_LEVEL_PASSIVE);  // 0
    AddUserDevice(tables, L"Ann", 40, EDAL_LEVEL_AWARE);    // 1
    AddUserDevice(tables, L"Cid", 10, EDAL_LEVEL_ACTIVE);   // 2

    typedef CAccessPermissionTables::CIndexesSet S;
    // The text "ann" finds "Ann Smith" but not "Annabel", since a word has to match in full. The
    // text "passive" with device 10 combines both ways: user-device row 0 is found by its level
    // and row 2 by its device. An empty text finds nothing, even with a device given.
    struct
    {
        const wchar_t* m_text;
        std::vector<int> m_devices;
        S m_users, m_devicePasswords, m_publicLevels, m_userDefaults, m_userDevices;
    } cases[] = {
        {L"", {10}, {}, {}, {}, {}, {}},
        {L"ann", {}, {0}, {}, {}, {0}, {1}},
        {L"SMITH", {}, {0}, {}, {}, {0}, {}},
        {L"active", {}, {}, {}, {0}, {1}, {2}},           // a level name, ASCII case ignored
        {L"passive", {10}, {}, {0}, {0, 1}, {}, {0, 2}},
        {L"bob", {20}, {1}, {1}, {}, {1}, {0}},
        {L"nobody", {}, {}, {}, {}, {}, {}},
    };
    for (const auto& row : cases)
    {
        CDeviceIDsSet devices;
        devices.insert(row.m_devices.begin(), row.m_devices.end());
        // Each result set starts with an index that no table has, so a search that added to the
        // sets without clearing them first would fail.
        S users{99}, devicePasswords{99}, publicLevels{99}, userDefaults{99}, userDevices{99};
        tables.FindEntries(row.m_text, devices, users, devicePasswords, publicLevels, userDefaults, userDevices);
        // Narrows the text one character at a time for the failure message, which works because
        // the search texts are plain ASCII.
        std::string label(row.m_text, row.m_text + std::wcslen(row.m_text));
        EXPECT_EQ(row.m_users, users) << label;
        EXPECT_EQ(row.m_devicePasswords, devicePasswords) << label;
        EXPECT_EQ(row.m_publicLevels, publicLevels) << label;
        EXPECT_EQ(row.m_userDefaults, userDefaults) << label;
        EXPECT_EQ(row.m_userDevices, userDevices) << label;
    }
}

TEST(AccessPermissionTables, EachRowKindIsWrittenInTheFileLayoutAndReadBack)
{
    CAccessPermissionTables tables;
    // A default level and a device setting that differ from the factory state, so that the reading
    // side cannot pass by keeping what it had.
    tables.SetDefaultAccessLevel(EDAL_LEVEL_SEARCHABLE);
    tables.AllowUnlistedDevices(false);
    AddUser(tables, L"ann", L"clear", true);
    AddUser(tables, L"bob", L"secret", false);
    AddUser(tables, L"cid", L"", true); // both password fields empty
    // A negative identifier has to pass through the text unchanged.
    AddDevice(tables, -7, L"secret");
    AddPublic(tables, 12, EDAL_LEVEL_LOCATION_AWARE);
    AddUserDefault(tables, L"ann", EDAL_LEVEL_ADVANCED);
    AddUserDevice(tables, L"bob", 12, EDAL_LEVEL_ADMINISTRATIVE);

    // The document writes attributes in name order.
    std::string text = ToText(tables);
    // A clear password and a hash use different attributes, and an empty field is left out, so the
    // row for cid carries its name alone. A user-device row stores name and device as child
    // elements, while the other rows use attributes for them.
    EXPECT_EQ(std::string("<vuz:ServerParameters ") + NS +
                  "><vuz:AccessPermissionTables>"
                  "<vuz:DefaultDeviceAccessLevel>Searchable</vuz:DefaultDeviceAccessLevel>"
                  "<vuz:AllowUnlistedDevices>False</vuz:AllowUnlistedDevices>"
                  "<vuz:AllowUnlistedUsers>True</vuz:AllowUnlistedUsers>"
                  "<vuz:UserPasswordTable>"
                  "<vuz:UserPasswordEntry vuz:Password=\"clear\" vuz:UserName=\"ann\"/>"
                  "<vuz:UserPasswordEntry vuz:PasswordHash=\"5EF50BDFAEBA5BE9DABDC9804099A663\" vuz:UserName=\"bob\"/>"
                  "<vuz:UserPasswordEntry vuz:UserName=\"cid\"/>"
                  "</vuz:UserPasswordTable>"
                  "<vuz:DevicePasswordTable>"
                  "<vuz:DevicePasswordEntry vuz:DeviceID=\"-7\" vuz:PasswordHash=\"5EF50BDFAEBA5BE9DABDC9804099A663\"/>"
                  "</vuz:DevicePasswordTable>"
                  "<vuz:DefaultDeviceAccessPermissionsTable>"
                  "<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Location Aware\" vuz:DeviceID=\"12\"/>"
                  "</vuz:DefaultDeviceAccessPermissionsTable>"
                  "<vuz:DefaultUserAccessPermissionsTable>"
                  "<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Advanced\" vuz:UserName=\"ann\"/>"
                  "</vuz:DefaultUserAccessPermissionsTable>"
                  "<vuz:UserDeviceAccessPermissionsTable>"
                  "<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Administrative\">"
                  "<vuz:UserName>bob</vuz:UserName><vuz:DeviceID>12</vuz:DeviceID></vuz:AccessPermissionEntry>"
                  "</vuz:UserDeviceAccessPermissionsTable>"
                  "</vuz:AccessPermissionTables></vuz:ServerParameters>",
              text);

    // Read into a set holding other rows: everything is replaced, and written again the same.
    CAccessPermissionTables read;
    // Settings and rows that the text contradicts or lacks, to be replaced by the reading.
    LockDown(read);
    AddUser(read, L"old", L"x", true);
    AddUserDevice(read, L"old", 1, EDAL_LEVEL_AWARE);
    FromText(read, text);
    EXPECT_EQ(text, ToText(read));
    EXPECT_EQ(EDAL_LEVEL_SEARCHABLE, read.GetDefaultAccessLevel());
    EXPECT_FALSE(read.AreUnlistedDevicesAllowed());
    EXPECT_TRUE(read.AreUnlistedUsersAllowed());
    EXPECT_EQ(3, read.GetNumUserEntries());
    EXPECT_EQ(-1, read.FindUserEntry(L"old"));
    EXPECT_TRUE(read.AcceptUser(L"ann", L"clear"));
    EXPECT_TRUE(read.AcceptUser(L"bob", L"secret"));
    // With both password fields empty the row still lists cid, so the empty password is accepted
    // and "x" is refused, although unlisted users are allowed.
    EXPECT_TRUE(read.AcceptUser(L"cid", L""));
    EXPECT_FALSE(read.AcceptUser(L"cid", L"x"));
    EXPECT_TRUE(read.AcceptDevice(-7, L"secret"));
    EXPECT_EQ(EDAL_LEVEL_ADMINISTRATIVE, read.GetUserDeviceAccessLevel(L"bob", 12));
    // These three lines go down the lookup order: ann on device 12 gets the public level, on 13
    // her own default level, and dan on 13 the table-wide default.
    EXPECT_EQ(EDAL_LEVEL_LOCATION_AWARE, read.GetUserDeviceAccessLevel(L"ann", 12));
    EXPECT_EQ(EDAL_LEVEL_ADVANCED, read.GetUserDeviceAccessLevel(L"ann", 13));
    EXPECT_EQ(EDAL_LEVEL_SEARCHABLE, read.GetUserDeviceAccessLevel(L"dan", 13));
    EXPECT_EQ(-1, read.FindUserDeviceAccessPermissionEntry(L"old", 1));
}

TEST(AccessPermissionTables, ReadingKeepsWhatTheFileDoesNotName)
{
    CAccessPermissionTables tables;
    // Starts away from the factory state, so that a setting which the file does not name can be
    // seen to stay instead of being reset.
    LockDown(tables);
    AddUser(tables, L"ann", L"a", true);
    AddPublic(tables, 1, EDAL_LEVEL_AWARE);

    // No user table: that table is emptied, the settings stay; a level name in another letter
    // case is not recognised; other children and a second default element are ignored; a row
    // with an unknown level name reads as "Undefined".
    FromText(tables, Wrap("<vuz:DefaultDeviceAccessLevel>administrative</vuz:DefaultDeviceAccessLevel>"
                          "<vuz:DefaultDeviceAccessLevel>Active</vuz:DefaultDeviceAccessLevel>"
                          "<vuz:DefaultDeviceAccessPermissionsTable>"
                          "<vuz:Other vuz:DeviceID=\"3\" vuz:DeviceAccessLevel=\"Aware\"/>"
                          "<vuz:AccessPermissionEntry vuz:DeviceID=\"4\" vuz:DeviceAccessLevel=\"Boss\"/>"
                          "<vuz:AccessPermissionEntry vuz:DeviceID=\"4\" vuz:DeviceAccessLevel=\"Active\"/>"
                          "</vuz:DefaultDeviceAccessPermissionsTable>"));
    // The first element has a level name in lower case, which is not recognised, and the second is
    // not looked at, so neither "administrative" nor "Active" takes effect.
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetDefaultAccessLevel());
    EXPECT_FALSE(tables.AreUnlistedUsersAllowed());
    EXPECT_FALSE(tables.AreUnlistedDevicesAllowed());
    EXPECT_EQ(0, tables.GetNumUserEntries());
    // Two rows, because the child with another element name is skipped; device 3 therefore has no
    // row and gets the default below.
    ASSERT_EQ(2, tables.GetNumDefaultDeviceAccessPermissionEntries());
    EXPECT_EQ(EDAL_LEVEL_UNDEFINED, tables.GetPublicDeviceAccessLevel(4)); // the first row wins
    EXPECT_EQ(EDAL_LEVEL_FORBIDDEN, tables.GetPublicDeviceAccessLevel(3));
    std::string text = ToText(tables);
    EXPECT_NE(std::string::npos,
              text.find("<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Undefined\" vuz:DeviceID=\"4\"/>"
                        "<vuz:AccessPermissionEntry vuz:DeviceAccessLevel=\"Active\" vuz:DeviceID=\"4\"/>"))
        << text;

    // Levels outside the level table are left out of the file.
    tables.SetDefaultAccessLevel(static_cast<EDeviceAccessLevel>(42));
    // The values 42 and 9 have no name in the level table. The setting is left out as a whole
    // element, while the row stays in the file with its device and without a level.
    ASSERT_TRUE(tables.SetDefaultDeviceAccessPermissionEntry(0, 4, static_cast<EDeviceAccessLevel>(9)));
    text = ToText(tables);
    EXPECT_EQ(std::string::npos, text.find("DefaultDeviceAccessLevel>")) << text;
    EXPECT_NE(std::string::npos, text.find("<vuz:AccessPermissionEntry vuz:DeviceID=\"4\"/>")) << text;
}

// The edits by key: a name or device already present is rewritten in place (its first row),
// another is appended; removal by key takes the first row of the key; the level rows append,
// and the user-device lookup finds an appended row at once.
TEST(AccessPermissionTables, EditsByKeyRewriteTheRowOfTheKeyOrAppendOne)
{
    CAccessPermissionTables tables;
    // The edits by name return the index of the row they wrote, which tells a rewritten row from
    // an appended one: "Ann" differs from "ann" and becomes row 1, and the next edit of "ann"
    // returns 0 again.
    EXPECT_EQ(0, tables.SetUserEntryByName(L"ann", L"secret", false));
    EXPECT_EQ(1, tables.SetUserEntryByName(L"Ann", L"x", true));
    EXPECT_EQ(0, tables.SetUserEntryByName(L"ann", L"pw", true));
    EXPECT_EQ(2, tables.GetNumUserEntries());
    std::wstring clear;
    EXPECT_TRUE(tables.GetUserPassword(L"ann", clear));
    EXPECT_EQ(L"pw", clear);
    // Rewriting the row with a hashed password must also drop the clear one stored before, so the
    // password can no longer be given back but still matches.
    EXPECT_EQ(0, tables.SetUserEntryByName(L"ann", L"secret", false));
    EXPECT_FALSE(tables.GetUserPassword(L"ann", clear));
    EXPECT_EQ(0, tables.FindUserEntry(L"ann", L"secret"));

    // An empty password makes a row as well, and the later edit of device 7 replaces it in place;
    // after that the empty password is refused.
    EXPECT_EQ(0, tables.SetDeviceEntryByID(7, L""));
    EXPECT_EQ(1, tables.SetDeviceEntryByID(9, L"a"));
    EXPECT_EQ(0, tables.SetDeviceEntryByID(7, L"secret"));
    EXPECT_TRUE(tables.AcceptDevice(7, L"secret"));
    EXPECT_FALSE(tables.AcceptDevice(7, L""));

    // Removal compares names with their letter case, like the lookups, so "ANN" finds neither
    // "ann" nor "Ann".
    EXPECT_FALSE(tables.RemoveUserEntryByName(L"ANN"));
    EXPECT_TRUE(tables.RemoveUserEntryByName(L"ann"));
    // The remaining row has moved up from index 1 to 0, as device 9 does below.
    EXPECT_EQ(0, tables.FindUserEntry(L"Ann"));
    EXPECT_FALSE(tables.RemoveDeviceEntryByID(8));
    EXPECT_TRUE(tables.RemoveDeviceEntryByID(7));
    EXPECT_EQ(0, tables.FindDeviceEntry(9));

    LockDown(tables);
    EXPECT_EQ(0, tables.AddUserDeviceAccessPermissionEntry(L"ann", 5, EDAL_LEVEL_PASSIVE));
    // The Add calls for level rows do not look for an existing row of the same key. This one
    // becomes row 1 behind the first, and takes effect once row 0 is removed.
    EXPECT_EQ(1, tables.AddUserDeviceAccessPermissionEntry(L"ann", 5, EDAL_LEVEL_ACTIVE));
    EXPECT_EQ(EDAL_LEVEL_PASSIVE, tables.GetUserDeviceAccessLevel(L"ann", 5)); // the first row wins
    EXPECT_TRUE(tables.RemoveUserDeviceAccessPermissionEntry(0));
    EXPECT_EQ(EDAL_LEVEL_ACTIVE, tables.GetUserDeviceAccessLevel(L"ann", 5));
    EXPECT_EQ(0, tables.AddDefaultDeviceAccessPermissionEntry(6, EDAL_LEVEL_AWARE));
    EXPECT_EQ(EDAL_LEVEL_AWARE, tables.GetPublicDeviceAccessLevel(6));
    EXPECT_EQ(0, tables.AddDefaultUserAccessPermissionEntry(L"bob", EDAL_LEVEL_SEARCHABLE));
    // No row names device 3, so the level comes from bob's default row.
    EXPECT_EQ(EDAL_LEVEL_SEARCHABLE, tables.GetUserDeviceAccessLevel(L"bob", 3));
}

// Two administrators adding the same new user at once make one row, never two.
TEST(AccessPermissionTablesThreads, AddingTheSameUserAtOnceMakesOneRow)
{
    // Whether the two threads really overlap depends on the scheduler, so the attempt is repeated
    // with fresh tables.
    for (int round = 0; round < 50; ++round)
    {
        CAccessPermissionTables tables;
        std::atomic<bool> go{false};
        auto add = [&](const wchar_t* password) {
            // Holds both threads back until each has been started, which lets their edits begin
            // close together. The search for the name and the appending of a row have to be one
            // step; otherwise both threads could miss the name and append.
            while (!go.load())
                std::this_thread::yield();
            tables.SetUserEntryByName(L"carl", password, false);
        };
        std::thread first(add, L"one");
        std::thread second(add, L"two");
        go = true;
        first.join();
        second.join();
        // Checked after both threads have been joined, so leaving the test here leaves no thread
        // running. Which of the two passwords stays is open and is not checked.
        ASSERT_EQ(1, tables.GetNumUserEntries()) << round;
    }
}

// Label "threads": AccessPermissionTablesThreads.*
TEST(AccessPermissionTablesThreads, ReadersNeverSeeATableInTheMiddleOfAChange)
{
    // Two stored sets that both accept ann's password and give her "Active" on device 1; in
    // between, while a table is rebuilt, she would be unlisted and refused.
    CAccessPermissionTables clear;
    LockDown(clear);
    AddUser(clear, L"ann", L"pw", true);
    // Here the level comes from ann's own row, in the second set from a public row. Both lookups
    // give the active level, so the reader can demand one answer while the tables behind it change
    // completely.
    AddUserDevice(clear, L"ann", 1, EDAL_LEVEL_ACTIVE);
    CAccessPermissionTables hashed;
    LockDown(hashed);
    // A row in front of ann puts her at index 1 here and at index 0 in the other set, so a
    // position found in one set and used in the other would give a wrong answer.
    AddUser(hashed, L"bob", L"x", true);
    AddUser(hashed, L"ann", L"pw", false);
    AddPublic(hashed, 1, EDAL_LEVEL_ACTIVE);
    const std::string texts[2] = {ToText(clear), ToText(hashed)};

    CAccessPermissionTables tables;
    // Loaded before the reader starts. In the factory state ann would get the administrative
    // level, which the reader would count as a failure.
    FromText(tables, texts[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread reader([&]() {
        while (!stop.load())
        {
            // The tables may be replaced between the two calls. That does no harm, because each
            // set gives the same answer to each call; just a half-built set could make one of them
            // fail.
            if (!tables.AcceptUser(L"ann", L"pw") || tables.GetUserDeviceAccessLevel(L"ann", 1) != EDAL_LEVEL_ACTIVE)
                ++refused;
        }
    });
    // The two texts alternate, so each round after the first replaces the tables with the set of
    // other shape.
    for (int i = 0; i < 2000; ++i)
    {
        // The document is a named variable, because the element handed to FromXML belongs to it
        // and has to stay valid until the reading is done.
        CEasyXML document;
        const std::string& text = texts[i % 2];
        CEasyXMLNode element =
            document.LoadFromText(text.data(), static_cast<int>(text.size())).GetChildByName(L"vuz:AccessPermissionTables");
        tables.FromXML(element);
    }
    // The reader ends when it sees the flag, and it is joined before the count is read, so a
    // failure seen in its last round is included.
    stop = true;
    reader.join();
    EXPECT_EQ(0, refused.load());
}

namespace
{

// The hub with its resources and a logger that keeps every record.
class AccessTablesStartWarning : public hubtest::CHubTest
{
protected:
    // Starts the server on free loopback ports; how many Warning records name the tables.
    int StartAndCountWarnings()
    {
        EXPECT_TRUE(m_pHub->StartServer(&m_provider, "127.0.0.1", 0, 0));
        m_pHub->DisconnectEverything();
        int count = 0;
        // The logger keeps its records from one start to the next, so the count covers the starts
        // made so far in the test and not just the latest.
        for (const testsupport::SLogRecord& record : m_logger.Records())
        {
            bool named = record.m_wsXML.find(L"access tables admit any user with administrative rights") !=
                         std::wstring::npos;
            if (named && record.m_eSeverity == IBaseLogger::SEV_WARNING)
                ++count;
        }
        return count;
    }
};

} // namespace

// Label "threads": AccessTablesStartWarning.*
TEST_F(AccessTablesStartWarning, FactoryTablesAreWarnedOfAtEveryStartAndNoPasswordIsLogged)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    ASSERT_NE(nullptr, tables);
    EXPECT_TRUE(tables->AdmitsAnyUserAsAdministrator());
    // Passwords and hashes that must not reach any record.
    AddUser(*tables, L"ann", L"clearpw1", true);
    // One clear user password, one hashed and one device password cover the forms in which a
    // password is held. The added rows do not end the warning, since unlisted users are still
    // admitted.
    AddUser(*tables, L"bob", L"secret", false);
    AddDevice(*tables, 4, L"devicepw2");

    EXPECT_EQ(1, StartAndCountWarnings());
    // Two, because the warning of the first start is still among the records; the second start has
    // added one of its own.
    EXPECT_EQ(2, StartAndCountWarnings());

    std::vector<testsupport::SLogRecord> records = m_logger.Records();
    // Without any record the loop below would check nothing and pass.
    ASSERT_FALSE(records.empty());
    for (const testsupport::SLogRecord& record : records)
    {
        // Searches for the hashes as well as the passwords, since neither form may be written to a
        // record.
        for (const std::wstring& secret :
             {std::wstring(L"clearpw1"), std::wstring(L"secret"), std::wstring(L"devicepw2"),
              CAccessPermissionTables::HashPassword(L"clearpw1"), std::wstring(SECRET_HASH),
              CAccessPermissionTables::HashPassword(L"devicepw2")})
            EXPECT_EQ(std::wstring::npos, record.m_wsXML.find(secret)) << record.m_sText;
        // The text of a record is kept apart from its XML, so it is searched too; the second
        // search looks for the beginning of bob's hash.
        EXPECT_EQ(std::string::npos, record.m_sText.find("clearpw1"));
        EXPECT_EQ(std::string::npos, record.m_sText.find("5EBE2294"));
    }
}

TEST_F(AccessTablesStartWarning, TablesThatAdmitNoUnlistedAdministratorAreNotWarnedOf)
{
    CAccessPermissionTables* tables = m_pHub->GetAccessPermissionTables();
    ASSERT_NE(nullptr, tables);
    struct
    {
        bool m_allowUsers;
        EDeviceAccessLevel m_default;
        // The count adds up over the rows, so the one row that causes a warning has to stay last;
        // placed earlier, it would raise the numbers of the rows behind it.
        int m_warnings; // after this start, counted since the first
    } cases[] = {
        {false, EDAL_LEVEL_FORBIDDEN, 0},
        {false, EDAL_LEVEL_ADMINISTRATIVE, 0},
        {true, EDAL_LEVEL_ADVANCED, 0},
        {true, EDAL_LEVEL_ADMINISTRATIVE, 1},
    };
    for (const auto& row : cases)
    {
        // A warning needs both settings together: unlisted users allowed, and the administrative
        // level as default. The rows in the middle have just one of them each.
        tables->AllowUnlistedUsers(row.m_allowUsers);
        tables->SetDefaultAccessLevel(row.m_default);
        EXPECT_EQ(row.m_warnings, StartAndCountWarnings()) << row.m_allowUsers << " " << row.m_default;
    }
}

namespace
{
// The device password rows as the test expects them: identifier and password, in order.
typedef std::vector<std::pair<int, std::wstring>> TDeviceRows;



// Every device lookup agrees with a plain scan of the rows: the first row of a device decides
// (its password is accepted, a later row's is not), a device without a row gets the
// allow-unlisted flag.
void ExpectLookupsAgreeWithScan(const CAccessPermissionTables& tables, const TDeviceRows& rows)
{
    // Ends the comparison at once when the row counts differ, before rows are read by index.
    ASSERT_EQ(static_cast<int>(rows.size()), tables.GetNumDeviceEntries());
    // Identifiers that the edits use at some point, so that a device whose rows are gone is still
    // asked for. Device 0 stands for rows made by resizing, and no edit lists 99.
    std::set<int> probes = {0, 7, 8, 10, 20, 30, 40, 50, 99};
    for (size_t i = 0; i < rows.size(); ++i)
    {
        int device = -1;
        ASSERT_TRUE(tables.GetDeviceEntry(static_cast<int>(i), device));
        ASSERT_EQ(rows[i].first, device) << "row " << i;
        probes.insert(device);
    }
    for (int device : probes)
    {
        SCOPED_TRACE("device " + std::to_string(device));
        int first = -1;
        // The plain scan from the front whose result the lookups must match; it stops at the first
        // row of the device, or leaves -1.
        for (size_t i = 0; i < rows.size() && first < 0; ++i)
            if (rows[i].first == device)
                first = static_cast<int>(i);
        EXPECT_EQ(first, tables.FindDeviceEntry(device));
        // Set to the opposite of the expected answer, so AcceptDevice has to write it and cannot
        // pass by leaving it alone.
        bool listed = first < 0;
        if (first < 0)
        {
            EXPECT_EQ(tables.AreUnlistedDevicesAllowed(), tables.AcceptDevice(device, L"any", listed));
            EXPECT_FALSE(listed);
            continue;
        }
        const std::wstring& password = rows[static_cast<size_t>(first)].second;
        EXPECT_TRUE(tables.AcceptDevice(device, password, listed));
        EXPECT_TRUE(listed);
        EXPECT_TRUE(tables.AcceptDevice(device, password));
        // No edit uses this password. A wrong password is refused, yet the device must still be
        // reported as listed.
        EXPECT_FALSE(tables.AcceptDevice(device, L"wrong", listed));
        for (size_t i = static_cast<size_t>(first) + 1; i < rows.size(); ++i)
        {
            // A later row with the same password as the first is left out, because that password
            // is rightly accepted through the first row.
            if (rows[i].first == device && rows[i].second != password)
            {
                EXPECT_FALSE(tables.AcceptDevice(device, rows[i].second)) << "later row " << i;
            }
        }
    }
}

// One step of the sequence. The function has to make the same change to the tables and to the
// expected rows; if the two part, the later steps fail as well, since each builds on the rows left
// by the one before.
struct SEdit
{
    const char* m_szName;
    std::function<void(CAccessPermissionTables&, TDeviceRows&)> m_fnApply;
};

// Rewrites an existing row on both sides. If the tables refuse the index, the helper returns
// before the expected rows are touched.
void SetRow(CAccessPermissionTables& tables, TDeviceRows& rows, int index, int device, const std::wstring& password)
{
    ASSERT_TRUE(tables.SetDeviceEntry(index, device, password));
    rows[static_cast<size_t>(index)] = {device, password};
}

// Rows that appear by growing are expected to have identifier 0 and an empty password; shrinking
// drops rows from the end.
void Resize(CAccessPermissionTables& tables, TDeviceRows& rows, int count)
{
    tables.SetNumDeviceEntries(count);
    rows.resize(static_cast<size_t>(count), {0, L""});
}

// Every kind of edit of the device password rows, in one sequence, each applied to the tables
// and to the rows the test expects.
std::vector<SEdit> DeviceRowEdits()
{
    // The indexes used in the steps depend on their order. After the step that moves a row of 20
    // to the front, the identifiers are 20, 40, 30, 0, 20, 20, so device 20 has three rows and its
    // first is row 0. A step that is inserted, removed or moved shifts what the later ones refer
    // to.
    return {
        {"rows added by device",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             for (int device : {10, 20, 30})
             {
                 std::wstring password = L"a" + std::to_wstring(device);
                 // The expected index is the row count before the edit, since a new device is
                 // appended at the end.
                 EXPECT_EQ(static_cast<int>(r.size()), t.SetDeviceEntryByID(device, password));
                 r.emplace_back(device, password);
             }
         }},
        {"more rows (identifier 0, empty password)", [](CAccessPermissionTables& t, TDeviceRows& r) { Resize(t, r, 6); }},
        {"a second row of 20 behind the first",
         [](CAccessPermissionTables& t, TDeviceRows& r) { SetRow(t, r, 4, 20, L"b20"); }},
        {"the first row of 20 moves to 40",
         [](CAccessPermissionTables& t, TDeviceRows& r) { SetRow(t, r, 1, 40, L"a40"); }},
        {"a third row of 20 behind",
         [](CAccessPermissionTables& t, TDeviceRows& r) { SetRow(t, r, 5, 20, L"c20"); }},
        {"a row of 20 in front of the others",
         [](CAccessPermissionTables& t, TDeviceRows& r) { SetRow(t, r, 0, 20, L"d20"); }},
        {"the last row of 0 becomes 10",
         [](CAccessPermissionTables& t, TDeviceRows& r) { SetRow(t, r, 3, 10, L"b10"); }},
        {"a row rewritten with its own identifier",
         [](CAccessPermissionTables& t, TDeviceRows& r) { SetRow(t, r, 4, 20, L"e20"); }},
        {"the first row of 20 rewritten by device",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             // Device 20 has three rows at this point; the edit must rewrite the first and leave
             // the two others with their own passwords.
             EXPECT_EQ(0, t.SetDeviceEntryByID(20, L"f20"));
             r[0].second = L"f20";
         }},
        {"the first row removed",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             // The rows behind move up, leaving 40, 30, 10, 20, 20. The first row of device 20 is
             // now row 3, with the password that was hidden until now.
             ASSERT_TRUE(t.RemoveDeviceEntry(0));
             r.erase(r.begin());
         }},
        {"the first row of 20 removed by device",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             ASSERT_TRUE(t.RemoveDeviceEntryByID(20));
             // Row 3 is the first of the two rows of device 20; the one behind it takes over with
             // its own password.
             r.erase(r.begin() + 3);
             EXPECT_FALSE(t.RemoveDeviceEntryByID(99));
         }},
        {"access allowed from a new device and from a listed one",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             bool lowered = false;
             // Device 50 has no row and gets one with the given password. Device 40 already has a
             // row, which keeps its password, so "pb" appears nowhere in the expected rows.
             t.ChangeMutualDeviceAccess(true, L"ann", 50, L"a50", L"bob", 40, L"pb", lowered);
             r.emplace_back(50, L"a50");
             // Both devices are listed by now, so this call must change no device row, whatever
             // passwords it is given.
             t.ChangeMutualDeviceAccess(true, L"bob", 40, L"other", L"ann", 50, L"pa", lowered);
         }},
        {"fewer rows", [](CAccessPermissionTables& t, TDeviceRows& r) { Resize(t, r, 3); }},
        {"rows read from a file, 7 twice",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             // Replaces the rows by three with clear passwords. Device 7 comes twice, so "x7" is
             // accepted and "y7" is not. The step after this one turns row 0 into a row of 8,
             // which makes "z8" the password of 8 and brings "y7" into effect for 7.
             FromText(t, "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">"
                         "<vuz:AccessPermissionTables><vuz:DevicePasswordTable>"
                         "<vuz:DevicePasswordEntry vuz:DeviceID=\"7\" vuz:Password=\"x7\"/>"
                         "<vuz:DevicePasswordEntry vuz:DeviceID=\"8\" vuz:Password=\"x8\"/>"
                         "<vuz:DevicePasswordEntry vuz:DeviceID=\"7\" vuz:Password=\"y7\"/>"
                         "</vuz:DevicePasswordTable></vuz:AccessPermissionTables></vuz:ServerParameters>");
             r = {{7, L"x7"}, {8, L"x8"}, {7, L"y7"}};
         }},
        {"the first row of 7 moves to 8, behind the row of 8",
         [](CAccessPermissionTables& t, TDeviceRows& r) { SetRow(t, r, 0, 8, L"z8"); }},
        {"written and read back", [](CAccessPermissionTables& t, TDeviceRows&) { FromText(t, ToText(t)); }},
        {"every row removed, then one added",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             t.RemoveAllDeviceEntries();
             r.clear();
             // Index 0 shows that nothing was left of the removed rows, of which one belonged to
             // the same device.
             EXPECT_EQ(0, t.SetDeviceEntryByID(8, L"q8"));
             r.emplace_back(8, L"q8");
         }},
        {"factory state", [](CAccessPermissionTables& t, TDeviceRows& r) {
             // Also allows unlisted devices again, so from here on a device without a row is
             // expected to be accepted.
             t.SetDefaultPermissions();
             r.clear();
         }},
    };
}

// Each device's first row in the expected rows: its password.
std::map<int, std::wstring> FirstRows(const TDeviceRows& rows)
{
    std::map<int, std::wstring> first;
    // Inserting into a map keeps the entry already there, so the first row of a device wins: the
    // rows 7 "x7", 8 "x8", 7 "y7" give 7 "x7" and 8 "x8".
    for (const std::pair<int, std::wstring>& row : rows)
        first.emplace(row.first, row.second);
    return first;
}

// Keeps what the tables tell; looks each device up as it is told, outside the tables' lock.
class CRowsObserver : public IDevicePasswordRowsObserver
{
public:
    explicit CRowsObserver(const CAccessPermissionTables& tables) : m_tables(tables) {}

    // Asks the tables for their generation and for each reported device while it is being called.
    // Both need the tables to have finished the edit and released their lock; a call made under a
    // lock that cannot be taken twice would hang here.
    void DevicePasswordRowsChanged(const std::vector<int>& devices, unsigned long long generation) override
    {
        ++m_iCalls;
        // The generation of the edit just made: no other edit runs.
        EXPECT_EQ(m_tables.GetGeneration(), generation);
        for (int device : devices)
        {
            m_told.insert(device);
            // Assigning keeps the latest answer. When all rows are removed and device 8 is then
            // added again, 8 is reported twice, first without and then with a row, and the second
            // answer is the one to compare.
            m_seen[device] = m_tables.FindDeviceEntry(device) >= 0;
        }
    }

    // A reference, so the tables have to outlive this object as long as it is used.
    const CAccessPermissionTables& m_tables;
    int m_iCalls = 0;
    std::set<int> m_told;
    std::map<int, bool> m_seen; // whether the device had a row when told
};

} // namespace

// The device password rows go through every kind of edit, in one sequence; after each, every
// device lookup must give what a scan of the rows gives.
TEST(AccessPermissionTablesDeviceRows, LookupsFollowEveryEditOfTheRows)
{
    const std::vector<SEdit> edits = DeviceRowEdits();

    CAccessPermissionTables tables;
    // With unlisted devices refused, a lookup that misses a row gives a visibly different answer
    // from one that finds it.
    tables.AllowUnlistedDevices(false);
    TDeviceRows rows;
    for (const SEdit& edit : edits)
    {
        SCOPED_TRACE(edit.m_szName);
        edit.m_fnApply(tables, rows);
        // Compared after each step and not just at the end, since a later edit could hide a wrong
        // lookup left by an earlier one.
        ExpectLookupsAgreeWithScan(tables, rows);
    }
}

// Whatever edit adds, removes or changes a device's first row tells the observer that device,
// once, after the edit, with the generation it raised the tables to; other devices and edits
// that change no first row are not told.
TEST(AccessPermissionTablesDeviceRows, TheObserverIsToldEachDeviceWhoseFirstRowAnEditChanged)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedDevices(false);
    CRowsObserver observer(tables);
    // Set before the first edit. The observer is declared after the tables and is destroyed before
    // them, so the pointer is taken back further down.
    tables.SetDevicePasswordRowsObserver(&observer);
    TDeviceRows rows;
    for (const SEdit& edit : DeviceRowEdits())
    {
        SCOPED_TRACE(edit.m_szName);
        // The edit changes the expected rows as well, so the first rows have to be noted before it
        // runs.
        std::map<int, std::wstring> before = FirstRows(rows);
        observer.m_iCalls = 0;
        observer.m_told.clear();
        observer.m_seen.clear();
        edit.m_fnApply(tables, rows);
        std::map<int, std::wstring> after = FirstRows(rows);
        std::set<int> changed;
        // Finds the devices that lost their first row or got another password; the second loop
        // adds those that had no row before. When row 1 moves from device 20 to 40, the first loop
        // gives 20, whose later row now decides, and the second gives 40.
        for (const auto& row : before)
            if (after.count(row.first) == 0 || after[row.first] != row.second)
                changed.insert(row.first);
        for (const auto& row : after)
            if (before.count(row.first) == 0)
                changed.insert(row.first);
        // Compares whole sets, so a device reported without need fails just like one that was left
        // out. Steps that change no first row, such as rewriting a later row of 20, expect an
        // empty set.
        EXPECT_EQ(changed, observer.m_told);
        // At the time of the report the tables must already show the state after the edit: a
        // device that still has a row is found, one without is not.
        for (const auto& seen : observer.m_seen)
            EXPECT_EQ(after.count(seen.first) != 0, seen.second) << "device " << seen.first;
    }

    // Edits of other tables tell nothing; nor does an edit after the observer is unset.
    observer.m_iCalls = 0;
    // This setting changes whether devices without a row are accepted, but it changes no row, so
    // the observer is not told.
    tables.AllowUnlistedDevices(true);
    AddUser(tables, L"ann", L"pa", false);
    AddPublic(tables, 8, EDAL_LEVEL_PASSIVE);
    EXPECT_EQ(0, observer.m_iCalls);
    tables.SetDevicePasswordRowsObserver(nullptr);
    // Changes the first row of device 8, which would be reported if an observer were still set.
    tables.SetDeviceEntryByID(8, L"other");
    EXPECT_EQ(0, observer.m_iCalls);
}

namespace
{

// Keeps what the tables tell of users and levels; reads the tables while told, which only works
// once their lock is released.
class CAccessObserver : public IAccessRowsObserver
{
public:
    explicit CAccessObserver(const CAccessPermissionTables& tables) : m_tables(tables) {}

    // Collects over several calls, because one edit may report in more than one: the sets grow,
    // and the flag stays set once a call has raised it.
    void AccessRowsChanged(const std::vector<std::wstring>& users, const std::vector<int>& devices,
                           bool everyDevice) override
    {
        ++m_iCalls;
        m_users.insert(users.begin(), users.end());
        m_devices.insert(devices.begin(), devices.end());
        m_bEveryDevice = m_bEveryDevice || everyDevice;
        // Reads the tables from inside the call and notes how many user rows they have at that
        // time. The test compares this with the count after the edit, so a report made too early
        // shows as a different number.
        m_iRowsWhenTold = m_tables.GetNumUserEntries();
    }

    void Clear()
    {
        m_iCalls = 0;
        m_users.clear();
        m_devices.clear();
        m_bEveryDevice = false;
    }

    const CAccessPermissionTables& m_tables;
    int m_iCalls = 0;
    std::set<std::wstring> m_users;
    std::set<int> m_devices;
    bool m_bEveryDevice = false;
    // No table has this row count, so the value cannot be mistaken for a count taken during a
    // report.
    int m_iRowsWhenTold = -1;
};

// The tables every case starts from: alice (clear), bob (hashed), carol; levels on devices 5 and 6.
void Starting(CAccessPermissionTables& tables)
{
    // The reset comes first and empties the tables, so a case finds the same rows whatever the
    // case before it did.
    tables.SetDefaultPermissions();
    tables.AllowUnlistedUsers(false);
    AddUser(tables, L"alice", L"pa", true);
    // The hashed row matters for the edit that sets the same password again: it has to be
    // recognised as unchanged without a clear password to compare.
    AddUser(tables, L"bob", L"pb", false);
    AddUser(tables, L"carol", L"pc", false);
    AddPublic(tables, 5, EDAL_LEVEL_PASSIVE);
    // The rows are added in a fixed order, because the cases address them by index: user-device
    // row 0 is alice on device 5, and row 1 is bob on device 6.
    AddUserDefault(tables, L"bob", EDAL_LEVEL_AWARE);
    AddUserDevice(tables, L"alice", 5, EDAL_LEVEL_PASSIVE);
    AddUserDevice(tables, L"bob", 6, EDAL_LEVEL_ACTIVE);
}

// One edit with the report it must cause. Empty sets and a false flag mean that the observer must
// not be called at all.
struct SAccessEdit
{
    const char* m_szName;
    std::function<void(CAccessPermissionTables&)> m_fnApply;
    std::set<std::wstring> m_users;  // told as changed users
    std::set<int> m_devices;         // told as devices whose levels may have changed
    // Set for edits whose effect is not tied to a device, such as a default level or the setting
    // for unlisted users.
    bool m_bEveryDevice;
};

} // namespace

// Every edit that removes, renames away or changes the password of a user's row tells that
// user; every edit of a level row tells its devices, or every device; an edit that changes no
// credential and no level tells nothing.
TEST(AccessPermissionTablesAccessRows, EachEditTellsTheUsersAndDevicesItChanged)
{
    // What counts is whether a password that worked before has stopped working for a name. Storing
    // the same password as a hash reports nobody, and neither does a new user; renaming carol to
    // dave reports carol, whose name is gone. A user-device row moved from device 6 to 7 reports
    // both, since the level may change on each. A user's default row can matter on any device, so
    // it sets the flag instead of naming devices.
    const std::vector<SAccessEdit> edits = {
        {"password changed by index", [](CAccessPermissionTables& t) { t.SetUserEntry(0, L"alice", L"new", true); },
         {L"alice"}, {}, false},
        {"same password, now hashed", [](CAccessPermissionTables& t) { t.SetUserEntry(0, L"alice", L"pa", false); },
         {}, {}, false},
        {"same password by name", [](CAccessPermissionTables& t) { t.SetUserEntryByName(L"bob", L"pb", false); },
         {}, {}, false},
        {"password changed by name", [](CAccessPermissionTables& t) { t.SetUserEntryByName(L"bob", L"x", false); },
         {L"bob"}, {}, false},
        {"renamed", [](CAccessPermissionTables& t) { t.SetUserEntry(2, L"dave", L"pc", false); }, {L"carol"}, {},
         false},
        {"row added", [](CAccessPermissionTables& t) { t.SetUserEntryByName(L"erin", L"pe", false); }, {}, {}, false},
        {"removed by index", [](CAccessPermissionTables& t) { t.RemoveUserEntry(1); }, {L"bob"}, {}, false},
        {"removed by name", [](CAccessPermissionTables& t) { t.RemoveUserEntryByName(L"alice"); }, {L"alice"}, {},
         false},
        {"all removed", [](CAccessPermissionTables& t) { t.RemoveAllUserEntries(); }, {L"alice", L"bob", L"carol"},
         {}, false},
        {"table shrunk", [](CAccessPermissionTables& t) { t.SetNumUserEntries(1); }, {L"bob", L"carol"}, {}, false},
        {"settings restored",
         [](CAccessPermissionTables& t) {
             // The file gives alice another password and has no row for carol, so both are
             // reported, while bob is expected to count as unchanged. The level rows are replaced
             // along with the users, hence the flag for every device.
             FromText(t, Wrap("<vuz:UserPasswordTable><vuz:UserPasswordEntry vuz:UserName=\"alice\" "
                              "vuz:Password=\"restored\"/><vuz:UserPasswordEntry vuz:UserName=\"bob\" "
                              "vuz:PasswordHash=\"F0EB9F51563D8418884CACC5F2E721B0\"/></vuz:UserPasswordTable>"));
         },
         {L"alice", L"carol"}, {}, true},
        {"factory reset", [](CAccessPermissionTables& t) { t.SetDefaultPermissions(); },
         {L"alice", L"bob", L"carol"}, {}, true},
        {"user-device level set", [](CAccessPermissionTables& t) { t.SetUserDeviceAccessPermissionEntry(0, L"alice", 5, EDAL_LEVEL_AWARE); },
         {}, {5}, false},
        {"user-device row moved", [](CAccessPermissionTables& t) { t.SetUserDeviceAccessPermissionEntry(1, L"bob", 7, EDAL_LEVEL_ACTIVE); },
         {}, {6, 7}, false},
        {"user-device row removed", [](CAccessPermissionTables& t) { t.RemoveUserDeviceAccessPermissionEntry(0); },
         {}, {5}, false},
        {"user-device row added", [](CAccessPermissionTables& t) { t.AddUserDeviceAccessPermissionEntry(L"carol", 9, EDAL_LEVEL_PASSIVE); },
         {}, {9}, false},
        {"public level set", [](CAccessPermissionTables& t) { t.SetDefaultDeviceAccessPermissionEntry(0, 5, EDAL_LEVEL_AWARE); },
         {}, {5}, false},
        {"public row removed", [](CAccessPermissionTables& t) { t.RemoveDefaultDeviceAccessPermissionEntry(0); },
         {}, {5}, false},
        {"user default lowered", [](CAccessPermissionTables& t) { t.SetDefaultUserAccessPermissionEntry(0, L"bob", EDAL_LEVEL_SEARCHABLE); },
         {}, {}, true},
        {"user default removed", [](CAccessPermissionTables& t) { t.RemoveDefaultUserAccessPermissionEntry(0); },
         {}, {}, true},
        {"default level", [](CAccessPermissionTables& t) { t.SetDefaultAccessLevel(EDAL_LEVEL_AWARE); }, {}, {}, true},
        {"unlisted users", [](CAccessPermissionTables& t) { t.AllowUnlistedUsers(true); }, {}, {}, true},
        {"mutual access withdrawn",
         [](CAccessPermissionTables& t) {
             bool lowered = false;
             // Withdraws the access between alice with device 5 and bob with device 6. Both
             // devices are reported, and no user is, because no password changes.
             t.ChangeMutualDeviceAccess(false, L"alice", 5, L"", L"bob", 6, L"", lowered);
         },
         {}, {5, 6}, false},
        {"device password row", [](CAccessPermissionTables& t) { t.SetDeviceEntryByID(5, L"dp"); }, {}, {}, false},
        {"out of range", [](CAccessPermissionTables& t) { t.RemoveUserEntry(9); t.RemoveDefaultUserAccessPermissionEntry(9); },
         {}, {}, false},
    };

    CAccessPermissionTables tables;
    CAccessObserver observer(tables);
    for (const SAccessEdit& edit : edits)
    {
        SCOPED_TRACE(edit.m_szName);
        // Taken off while the starting rows are built, as those edits would be reported too.
        tables.SetAccessRowsObserver(nullptr);
        Starting(tables);
        tables.SetAccessRowsObserver(&observer);
        // Drops what earlier cases collected, so the comparison below covers this edit alone.
        observer.Clear();
        edit.m_fnApply(tables);
        EXPECT_EQ(edit.m_users, observer.m_users);
        EXPECT_EQ(edit.m_devices, observer.m_devices);
        EXPECT_EQ(edit.m_bEveryDevice, observer.m_bEveryDevice);
        // If a report is expected, the row count seen during it must equal the final one: for the
        // table shrunk to one row that is 1, and not 3. Otherwise even a call with empty lists is
        // a failure.
        if (!edit.m_users.empty() || !edit.m_devices.empty() || edit.m_bEveryDevice)
            EXPECT_EQ(tables.GetNumUserEntries(), observer.m_iRowsWhenTold) << "told before the edit was over";
        else
            EXPECT_EQ(0, observer.m_iCalls);
    }
    // The observer is declared after the tables and goes away first, so the tables must not keep a
    // pointer to it.
    tables.SetAccessRowsObserver(nullptr);
}

/*
 * Checks that device lookups in CAccessPermissionTables give the same answers as a plain scan of
 * the rows, whatever edits came before. One table object and a mirror vector of identifier and
 * password pairs go through a list of named edits, each of which changes both in the same way.
 * After each edit the rows are compared with the mirror, and a set of devices is looked up. Every
 * edit builds on the rows left by the previous one, so inserting, dropping or reordering a step
 * shifts the indexes that later steps rely on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "Registry/AccessPermissionTables.h"

namespace
{

// The device password rows as the test expects them: identifier and password, in order.
typedef std::vector<std::pair<int, std::wstring>> TDeviceRows;

// Writes the tables below a root element of the name and namespace that a settings document has,
// so that FromText can find them again as a child of the root.
std::string ToText(const CAccessPermissionTables& tables)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

// If the element is missing, the ASSERT leaves only this helper with the tables unchanged, and the
// comparison after the edit then reports the difference. The rows read replace those already held.
void FromText(CAccessPermissionTables& tables, const std::string& text)
{
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromText(text.data(), static_cast<int>(text.size()));
    CEasyXMLNode element = root.GetChildByName(L"vuz:AccessPermissionTables");
    ASSERT_TRUE(element.IsValid()) << text;
    tables.FromXML(element);
}

// Every device lookup agrees with a plain scan of the rows: the first row of a device decides
// (its password is accepted, a later row's is not), a device without a row gets the
// allow-unlisted flag.
void ExpectLookupsAgreeWithScan(const CAccessPermissionTables& tables, const TDeviceRows& rows)
{
    // Count and order are settled first with ASSERTs, since the lookups below make sense only when
    // the mirror matches row for row.
    ASSERT_EQ(static_cast<int>(rows.size()), tables.GetNumDeviceEntries());
    // The fixed probes cover every identifier the edits use, so a device stays probed after its
    // last row has gone. 99 never gets a row.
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
        // The scan stops at the first match. Its -1 for no match is also what FindDeviceEntry must
        // return.
        int first = -1;
        for (size_t i = 0; i < rows.size() && first < 0; ++i)
            if (rows[i].first == device)
                first = static_cast<int>(i);
        EXPECT_EQ(first, tables.FindDeviceEntry(device));
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails the check.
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
        EXPECT_FALSE(tables.AcceptDevice(device, L"wrong", listed));
        // A later row of the same device must not open it. With a20 in row 1 and b20 in row 4, b20
        // is refused. Equal passwords are skipped, because the first row accepts those.
        for (size_t i = static_cast<size_t>(first) + 1; i < rows.size(); ++i)
        {
            if (rows[i].first == device && rows[i].second != password)
            {
                EXPECT_FALSE(tables.AcceptDevice(device, rows[i].second)) << "later row " << i;
            }
        }
    }
}

// One step of the sequence. The function has to make the same change to the tables and to the
// mirror; the name labels any failure in that step.
struct SEdit
{
    const char* m_szName;
    std::function<void(CAccessPermissionTables&, TDeviceRows&)> m_fnApply;
};

// Overwrites an existing row in place, identifier included, so a device can gain or lose its first
// row without any row moving.
void SetRow(CAccessPermissionTables& tables, TDeviceRows& rows, int index, int device, const std::wstring& password)
{
    ASSERT_TRUE(tables.SetDeviceEntry(index, device, password));
    rows[static_cast<size_t>(index)] = {device, password};
}

// Added rows have identifier 0 and an empty password, and a smaller count drops rows from the end.
void Resize(CAccessPermissionTables& tables, TDeviceRows& rows, int count)
{
    tables.SetNumDeviceEntries(count);
    rows.resize(static_cast<size_t>(count), {0, L""});
}

} // namespace

// The device password rows go through every kind of edit, in one sequence; after each, every
// device lookup must give what a scan of the rows gives.
TEST(AccessPermissionTablesDeviceRows, LookupsFollowEveryEditOfTheRows)
{
    // The early steps move the first row of 20 about: from row 1 to row 4 when row 1 becomes 40,
    // then to row 0, and after row 0 is removed to row 3.
    const std::vector<SEdit> edits = {
        {"rows added by device",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             for (int device : {10, 20, 30})
             {
                 std::wstring password = L"a" + std::to_wstring(device);
                 // Returns the index of the row written: the old row count for a new device, the
                 // existing index for a listed one.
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
             EXPECT_EQ(0, t.SetDeviceEntryByID(20, L"f20"));
             r[0].second = L"f20";
         }},
        {"the first row removed",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             ASSERT_TRUE(t.RemoveDeviceEntry(0));
             r.erase(r.begin());
         }},
        {"the first row of 20 removed by device",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             // Only the first row of 20 goes, at index 3. The row behind it, with c20, moves up
             // and now decides for 20. An identifier without a row gives false and changes
             // nothing.
             ASSERT_TRUE(t.RemoveDeviceEntryByID(20));
             r.erase(r.begin() + 3);
             EXPECT_FALSE(t.RemoveDeviceEntryByID(99));
         }},
        {"access allowed from a new device and from a listed one",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             bool lowered = false;
             // Device 50 has no row yet and gets one at the end with a50. In the second call both
             // devices are listed, so no row is added and 40 keeps a40 although another password
             // is passed.
             t.ChangeMutualDeviceAccess(true, L"ann", 50, L"a50", L"bob", 40, L"pb", lowered);
             r.emplace_back(50, L"a50");
             t.ChangeMutualDeviceAccess(true, L"bob", 40, L"other", L"ann", 50, L"pa", lowered);
         }},
        {"fewer rows", [](CAccessPermissionTables& t, TDeviceRows& r) { Resize(t, r, 3); }},
        {"rows read from a file, 7 twice",
         [](CAccessPermissionTables& t, TDeviceRows& r) {
             // Both rows of 7 must survive as separate rows in file order. The next step turns the
             // first of them into 8, which leaves y7 in row 2 to decide for 7.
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
             // The index 0 shows that no row was left behind.
             EXPECT_EQ(0, t.SetDeviceEntryByID(8, L"q8"));
             r.emplace_back(8, L"q8");
         }},
        {"factory state", [](CAccessPermissionTables& t, TDeviceRows& r) {
             // The allow-unlisted flag may change here too; the comparison reads it from the
             // tables, so it follows either value.
             t.SetDefaultPermissions();
             r.clear();
         }},
    };

    CAccessPermissionTables tables;
    // With unlisted devices refused, a lookup that misses an existing row rejects the right
    // password and is noticed. If they were allowed, the password would be accepted all the same.
    tables.AllowUnlistedDevices(false);
    TDeviceRows rows;
    for (const SEdit& edit : edits)
    {
        SCOPED_TRACE(edit.m_szName);
        edit.m_fnApply(tables, rows);
        ExpectLookupsAgreeWithScan(tables, rows);
    }
}

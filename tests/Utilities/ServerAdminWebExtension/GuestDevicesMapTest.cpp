/*
 * Checks a registry that maps hardware IDs to a device number, a name and a location flag.
 * Registrations are put in directly, through an XML element or through a settings file, and are
 * then looked up, written back, turned into device records or listed as an HTML table. Two helpers
 * build and compare registrations. Each test works on a map or storage of its own; in the round
 * trip the file in the scratch folder is what links the first storage to the second.
 */
#include <gtest/gtest.h>

#include <string>

#include "Data/EasyXML.h"
#include "Data/HTMLEscapes.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "DeviceModel/HasCaptureDeviceInformation.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/GuestDevicesMap.h"
#include "ServerAdminWebExtension/ServerParamsStorage.h"

namespace
{

SGuestDeviceInformation Registration(int device, const std::wstring& name, bool location)
{
    SGuestDeviceInformation registration;
    registration.m_iDeviceID = device;
    registration.m_wstrName = name;
    registration.m_bLocation = location;
    return registration;
}

// The lookup is a fatal assertion, which ends only this helper: the calling test goes on with its
// next line, and the comparisons are skipped because there would be nothing to compare. Such
// assertions need a function returning void.
void ExpectRegistration(CGuestDevicesMap& map, const std::string& hardwareID, int device, const std::wstring& name,
                        bool location)
{
    SGuestDeviceInformation found;
    ASSERT_TRUE(map.FindDevice(hardwareID, found)) << hardwareID;
    EXPECT_EQ(device, found.m_iDeviceID);
    EXPECT_EQ(name, found.m_wstrName);
    EXPECT_EQ(location, found.m_bLocation);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// The registrations go into the settings file as the last record, after the records the
// storage keeps unread, and a new storage reads them back.
TEST(GuestDevicesMap, RegistrationsRoundTripThroughTheSettingsFile)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // The foreign record gives the save something to preserve, and something to place the
    // registrations after.
    ASSERT_TRUE(folder.WriteFile("ServerParameters.xml", "<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\">"
                                                         "<vuz:OtherRecord vuz:Value=\"7\"/></vuz:ServerParameters>"));
    const std::wstring file = folder.WPath() + L"/ServerParameters.xml";
    const std::wstring backup = folder.WPath() + L"/ServerParameters.bak";
    {
        // The block ends this storage before the file is examined, so the second storage below can
        // get the registrations only from the file.
        CServerParamsStorage storage;
        storage.SetFilePaths(file, backup);
        ASSERT_TRUE(storage.Load());
        // A file without a guest devices element still loads and leaves the map empty.
        EXPECT_EQ(0, storage.GetGuestDevices()->GetNumDevices());
        // The longer ID goes in first although it sorts second, so the order check below cannot
        // pass by insertion order. The name combines a non-Latin letter with markup characters,
        // which puts both the encoding and the XML escaping to the test.
        storage.GetGuestDevices()->SetDevice("359710049057798", Registration(12, L"Bike \u05D0<&\"", true));
        storage.GetGuestDevices()->SetDevice("100", Registration(7, L"Van", false));
        ASSERT_TRUE(storage.Save());
    }
    std::string text = folder.ReadFile("ServerParameters.xml");
    size_t other = text.find("vuz:OtherRecord");
    size_t guests = text.find("<vuz:GuestDevices");
    ASSERT_NE(std::string::npos, other) << text;
    ASSERT_NE(std::string::npos, guests) << text;
    EXPECT_LT(other, guests) << text;
    // In hardware-ID order.
    size_t first = text.find("vuz:HardwareID=\"100\"");
    size_t second = text.find("vuz:HardwareID=\"359710049057798\"");
    EXPECT_NE(std::string::npos, first) << text;
    EXPECT_LT(first, second) << text;
    // The two closing tags side by side show that nothing follows the registrations.
    EXPECT_NE(std::string::npos, text.find("</vuz:GuestDevices></vuz:ServerParameters>")) << text;

    CServerParamsStorage reread;
    reread.SetFilePaths(file, backup);
    ASSERT_TRUE(reread.Load());
    CGuestDevicesMap& map = *reread.GetGuestDevices();
    EXPECT_EQ(2, map.GetNumDevices());
    ExpectRegistration(map, "359710049057798", 12, L"Bike \u05D0<&\"", true);
    ExpectRegistration(map, "100", 7, L"Van", false);
    // Saved again: each record once, the registrations not doubled.
    CEasyXML document;
    reread.Save(document);
    std::string again;
    document.GetXML(again);
    // Equal first and last positions mean that the text does not occur twice. The leading angle
    // bracket keeps closing tags out of the search.
    EXPECT_EQ(again.find("<vuz:OtherRecord"), again.rfind("<vuz:OtherRecord")) << again;
    EXPECT_EQ(again.find("<vuz:GuestDevices"), again.rfind("<vuz:GuestDevices")) << again;
    EXPECT_EQ(again.find("\"100\""), again.rfind("\"100\"")) << again;
}

// Reading replaces every registration; elements of other names or without a hardware ID are
// skipped, a repeated hardware ID keeps the first, and missing attributes keep the defaults.
TEST(GuestDevicesMap, ReadingReplacesTheRegistrationsAndTheFirstOfARepeatedIDWins)
{
    CEasyXML document;
    const std::string source =
        "<vuz:GuestDevices xmlns:vuz=\"http://www.zededer.com/vuz\">"
        "<vuz:GuestDevice vuz:HardwareID=\"A\" vuz:DeviceID=\"5\" vuz:Name=\"First\" vuz:Location=\"True\"/>"
        "<vuz:GuestDevice vuz:HardwareID=\"A\" vuz:DeviceID=\"6\" vuz:Name=\"Second\"/>"
        "<vuz:GuestDevice vuz:DeviceID=\"8\" vuz:Name=\"No key\"/>"
        "<vuz:Other vuz:HardwareID=\"C\" vuz:DeviceID=\"9\"/>"
        "<vuz:GuestDevice vuz:HardwareID=\"B\"/>"
        "</vuz:GuestDevices>";
    CEasyXMLNode root = document.LoadFromText(source.data(), static_cast<int>(source.size()));
    ASSERT_TRUE(root.IsValid());
    CGuestDevicesMap map;
    // Registered before the reading, to show that old registrations are dropped and not merged
    // with the new ones.
    map.SetDevice("old", Registration(3, L"Old", false));
    map.FromXML(root);
    // Of the five elements two remain: the first A, and B. The second A, the one without a
    // hardware ID and the one named Other are passed over.
    EXPECT_EQ(2, map.GetNumDevices());
    ExpectRegistration(map, "A", 5, L"First", true);
    // B carries nothing but its key, so this shows the defaults: device -1, an empty name, no
    // location.
    ExpectRegistration(map, "B", -1, L"", false);
    SGuestDeviceInformation found;
    EXPECT_FALSE(map.FindDevice("old", found));
    EXPECT_FALSE(map.FindDevice("C", found));

    // Writing replaces the element's registrations.
    map.RemoveDevice("B");
    // The target is the element that was read, still holding its old children. Appending alone
    // would leave A there more than once, and B and Second as well; the foreign child has to
    // survive.
    map.ToXML(root);
    std::string text;
    document.GetXML(text);
    EXPECT_EQ(std::string::npos, text.find("Second")) << text;
    EXPECT_EQ(std::string::npos, text.find("\"B\"")) << text;
    EXPECT_NE(std::string::npos, text.find("<vuz:Other ")) << text;
    EXPECT_EQ(text.find("vuz:HardwareID=\"A\""), text.rfind("vuz:HardwareID=\"A\"")) << text;
}

// A registered tracker gets a complete, independent set of records; an unknown one nothing.
TEST(GuestDevicesMap, ARegisteredHardwareIDGetsItsOwnDeviceRecords)
{
    CGuestDevicesMap map;
    map.SetDevice("359710049057798", Registration(12, L"Bike", true));
    CStickyScope scope;
    EXPECT_EQ(nullptr, map.GetGuestDeviceInformation("359710049057799", scope));
    EXPECT_EQ(nullptr, scope.m_p);

    IHasCaptureDeviceInformation* information = map.GetGuestDeviceInformation("359710049057798", scope);
    ASSERT_NE(nullptr, information);
    // The scope holds the very object returned. The cast brings the pointer to the scope's base
    // type, so that the same address is compared.
    EXPECT_EQ(static_cast<ISticky*>(information), scope.m_p);
    const CCaptureDeviceConfiguration* configuration = information->GetDeviceConfig();
    const CCaptureDeviceStatus* status = information->GetDeviceStatus();
    // All five records must exist before the lines below dereference them.
    ASSERT_TRUE(configuration && status && information->GetDeviceRules() && information->GetDeviceStatusExtension() &&
                information->GetDeviceGeoFences());
    EXPECT_EQ(12, configuration->m_iDeviceID);
    EXPECT_EQ(12, status->m_iDeviceID);
    EXPECT_EQ(12, information->GetDeviceRules()->m_iDeviceID);
    EXPECT_EQ(12, information->GetDeviceStatusExtension()->m_iDeviceID);
    EXPECT_EQ(L"359710049057798", configuration->m_wsHardwareID);
    // The registration's location flag decides both GPS fields; with the flag false, the later
    // lookup reports GPS as inactive.
    EXPECT_TRUE(configuration->m_bGPSEnabled);
    EXPECT_TRUE(status->m_bGPSActive);
    EXPECT_EQ(L"Bike", status->m_wsDeviceName);
    EXPECT_TRUE(information->GetDeviceGeoFences()->m_vFences.empty());

    // Later changes do not reach the records handed out.
    map.SetDevice("359710049057798", Registration(13, L"Car", false));
    EXPECT_EQ(12, configuration->m_iDeviceID);
    EXPECT_EQ(L"Bike", status->m_wsDeviceName);
    // A second scope takes the new set, so the first keeps holding the earlier records.
    CStickyScope other;
    IHasCaptureDeviceInformation* changed = map.GetGuestDeviceInformation("359710049057798", other);
    ASSERT_NE(nullptr, changed);
    EXPECT_EQ(13, changed->GetDeviceConfig()->m_iDeviceID);
    EXPECT_FALSE(changed->GetDeviceStatus()->m_bGPSActive);
    EXPECT_TRUE(map.RemoveDevice("359710049057798"));
    EXPECT_FALSE(map.RemoveDevice("359710049057798"));
}

// The table's rows in hardware-ID order within the range, escaped, with buttons whose
// addresses carry the hardware ID URL-encoded; the notice when no row falls into the range.
TEST(GuestDevicesTable, RowsInRangeWithEscapedCellsAndButtons)
{
    CGuestDevicesMap guests;
    std::string html;
    guests.AddHTMLTable(html, "edit", "remove", 0, 20);
    EXPECT_EQ("No devices were found in the guest devices management module.<br/>", html);

    guests.SetDevice("359710049057798", Registration(12, L"Bike", true));
    guests.SetDevice("1<b>&'\"x y", Registration(3, L"Van <i>\u00e9", false));
    guests.SetDevice("900", Registration(4, L"Boat", false));
    struct SCase
    {
        // The range is half open and counts rows from 0: {1, 2} shows row 1 alone.
        int m_iFirst, m_iLast;
        const char* m_szFirstCell; // empty: the notice
        int m_iRows;
    };
    // IDs sort as text, so the rows begin with 1, 3 and 9. An end past the last row is cut off, as
    // 0 to 20 gives three rows; a start of 3 leaves none.
    const SCase cases[] = {{0, 20, "1&lt;b&gt;&amp;&#39;&quot;x y", 3},
                           {1, 2, "359710049057798", 1},
                           {2, 3, "900", 1},
                           {3, 20, "", 0}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iFirst);
        html.clear();
        guests.AddHTMLTable(html, "edit", "remove", c.m_iFirst, c.m_iLast);
        if (c.m_iRows == 0)
        {
            EXPECT_EQ("No devices were found in the guest devices management module.<br/>", html);
            continue;
        }
        EXPECT_EQ(0u, html.find("<table border=1><tr><th>Device GUID</th><th>Device ID</th><th>Name</th>"
                                "<th>Change</th><th>Remove</th></tr><tr><td>" +
                                std::string(c.m_szFirstCell) + "</td>"))
            << html;
        size_t rows = 0;
        // The header row continues with a th cell, so this pattern counts data rows only.
        for (size_t at = html.find("<tr><td>"); at != std::string::npos; at = html.find("<tr><td>", at + 1))
            ++rows;
        EXPECT_EQ(static_cast<size_t>(c.m_iRows), rows) << html;
        // The closing tag has 8 characters, so finding it there means that the output ends with
        // it.
        EXPECT_EQ(html.size() - 8, html.rfind("</table>"));
    }
    html.clear();
    guests.AddHTMLTable(html, "edit", "remove", 0, 1);
    // The two bytes are the UTF-8 form of the accented letter in the wide name.
    EXPECT_TRUE(Contains(html, "<td>3</td><td>Van &lt;i&gt;\xc3\xa9</td>")) << html;
    // The address as a script string inside the attribute: URL-encoded, then script- and
    // HTML-escaped.
    const std::string guid = "guid=1%3Cb%3E%26%27%22x%20y";
    // The expected text uses the same escaping helpers as a reference, so what is checked here is
    // the URL encoding and the order of nesting. Both kinds of quote matter: the single one
    // delimits the attribute, the double one the script string.
    EXPECT_TRUE(Contains(html, "<button type='button' onclick='window.location=\"" +
                                   mu::HTMLText(mu::JavaScriptString("edit?" + guid)) + "\"'>Change</button>"))
        << html;
    EXPECT_TRUE(Contains(html, "onclick='window.location=\"" + mu::HTMLText(mu::JavaScriptString("remove?" + guid)) +
                                   "\"'>Remove</button>"))
        << html;
    // Neither the tag in the hardware ID nor the one in the name may appear raw, in a cell or in a
    // button.
    EXPECT_FALSE(Contains(html, "<b>")) << html;
    EXPECT_FALSE(Contains(html, "<i>")) << html;
}

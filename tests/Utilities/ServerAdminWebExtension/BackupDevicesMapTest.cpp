// The registry of device backups: its form in the settings file and its table on the
// administration page.

#include <gtest/gtest.h>

#include <string>

#include "Data/EasyXML.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/BackupDeviceEntry.h"
#include "ServerAdminWebExtension/BackupDevicesMap.h"
#include "ServerAdminWebExtension/ServerParamsStorage.h"

namespace
{

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// The entries go into the settings file in device-ID order before the guest devices; an
// interface type without a name is left out. Reading keeps the first of two entries for one
// device, skips entries without a valid device ID and leaves the type of an unknown name.
TEST(BackupDevicesMap, EntriesRoundTripThroughTheSettingsFile)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::wstring file = folder.WPath() + L"/ServerParameters.xml";
    {
        CServerParamsStorage storage;
        storage.SetFilePaths(file, std::wstring());
        CBackupDevicesMap* backups = storage.GetDeviceBackupSettings();
        CStickyScope scope;
        CBackupDeviceEntry* entry = backups->GetOrAddDeviceEntry(12, scope);
        entry->SetDeviceName(L"Van \u00e9");
        entry->SetInterfaceType(ENIT_WIFI);
        entry->SetNewerFilesFirst(true);
        entry->SetEnable(false);
        backups->GetOrAddDeviceEntry(5, scope)->SetInterfaceType(static_cast<ENetworkInterfaceType>(99));
        ASSERT_TRUE(storage.Save());
    }
    std::string text = folder.ReadFile("ServerParameters.xml");
    size_t five = text.find("vuz:DeviceID=\"5\"");
    size_t twelve = text.find("vuz:DeviceID=\"12\"");
    ASSERT_NE(std::string::npos, five) << text;
    EXPECT_LT(five, twelve);
    EXPECT_LT(text.find("<vuz:DeviceBackupSettings"), text.find("<vuz:GuestDevices"));
    EXPECT_TRUE(Has(text, "vuz:Interface=\"WiFi\"")) << text;
    EXPECT_EQ(text.find("vuz:Interface="), text.rfind("vuz:Interface=")) << text;

    // Two entries for device 12 (the first wins), one without an ID, one with an unknown type.
    std::string edited = text;
    size_t close = edited.find("</vuz:DeviceBackupSettings>");
    ASSERT_NE(std::string::npos, close);
    edited.insert(close, "<vuz:BackupDeviceEntry vuz:DeviceID=\"12\" vuz:Name=\"Second\"/>"
                         "<vuz:BackupDeviceEntry vuz:Name=\"No ID\"/>"
                         "<vuz:BackupDeviceEntry vuz:DeviceID=\"30\" vuz:Interface=\"Carrier pigeon\"/>");
    ASSERT_TRUE(folder.WriteFile("ServerParameters.xml", edited));
    CServerParamsStorage storage;
    storage.SetFilePaths(file, std::wstring());
    ASSERT_TRUE(storage.Load());
    CBackupDevicesMap* backups = storage.GetDeviceBackupSettings();
    EXPECT_EQ(3, backups->GetNumDevices());
    CStickyScope scope;
    CBackupDeviceEntry* entry = backups->GetDeviceEntry(12, scope);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(L"Van \u00e9", entry->GetDeviceName());
    EXPECT_EQ(ENIT_WIFI, entry->GetInterfaceType());
    EXPECT_TRUE(entry->IsNewerFilesFirst());
    EXPECT_FALSE(entry->IsEnabled());
    entry = backups->GetDeviceEntry(30, scope);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(ENIT_UNKNOWN, entry->GetInterfaceType());
    EXPECT_TRUE(entry->IsEnabled());
    EXPECT_FALSE(entry->IsNewerFilesFirst());
    EXPECT_EQ(nullptr, backups->GetDeviceEntry(0, scope));
    EXPECT_TRUE(backups->RemoveDevice(30));
    EXPECT_FALSE(backups->RemoveDevice(30));
    EXPECT_EQ(2, backups->GetNumDevices());
}

// The table shows the rows asked for, names and folders escaped for the page, and the
// remove button carries the request token.
TEST(BackupDevicesMap, TheTableShowsTheRowsAskedForEscaped)
{
    CBackupDevicesMap backups;
    std::string html;
    backups.AddHTMLTable(html, "edit_device_backup", "cancel_device_backup", 0, 20, "T0K");
    EXPECT_EQ("No devices were found in the device backup map.<br/>", html);

    CStickyScope scope;
    backups.GetOrAddDeviceEntry(3, scope)->SetDeviceName(L"<script>alert(1)</script>");
    backups.GetOrAddDeviceEntry(4, scope)->SetInterfaceType(ENIT_CELLULAR);
    backups.GetOrAddDeviceEntry(9, scope)->SetEnable(false);
    html.clear();
    backups.AddHTMLTable(html, "edit_device_backup", "cancel_device_backup", 1, 3, "T0K");
    EXPECT_TRUE(Has(html, "<table border=1><tr><th>Device ID</th><th>Name</th><th>Enable</th><th>Interface</th>"
                          "<th>State</th><th>Directory</th><th>Filename</th><th>Done</th><th>Change</th>"
                          "<th>Remove</th></tr>"))
        << html;
    EXPECT_FALSE(Has(html, "<tr><td>3</td>"));
    EXPECT_TRUE(Has(html, "<tr><td>4</td><td></td><td>Yes</td><td>Cellular</td><td>Inactive</td><td></td><td></td>"
                          "<td>0.0%</td>"))
        << html;
    EXPECT_TRUE(Has(html, "<tr><td>9</td><td></td><td>No</td><td>Unknown</td>")) << html;
    // The addresses are JavaScript strings inside the attribute.
    EXPECT_TRUE(Has(html, "window.location=\"edit_device_backup\\x3Fdevid\\x3D9\"")) << html;
    EXPECT_TRUE(Has(html, "window.location=\"cancel_device_backup\\x3Fdevid\\x3D9\\x26token\\x3DT0K\"")) << html;

    html.clear();
    backups.AddHTMLTable(html, "edit_device_backup", "cancel_device_backup", 0, 1);
    EXPECT_TRUE(Has(html, "<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>")) << html;
    EXPECT_FALSE(Has(html, "<script>"));
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "Hub/IAdministrationStatus.h"
#include "Network/ConnectionEntry.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/ConnectedUserEntry.h"
#include "Registry/UserDeviceCallEntry.h"
#include "ServerAdminWebExtension/ServerAdminConnectedPages.h"
#include "Storage/FileDownloadEntry.h"
#include "Storage/FileUploadEntry.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

namespace
{

// The hub's rows as a test sets them. The count query answers the rows plus m_iCountChange
// (a row gone, or come, between the count and the copy); a copy fills at most its room. A
// page query copies the rows of its page in the order given, and keeps what it was asked.
class CStatusDouble : public IAdministrationStatus
{
public:
    int GetAllConnectedDevices(SConnectedDeviceEntry* entries, int maxEntries) override
    {
        return Query(m_vDevices, entries, maxEntries);
    }
    int GetConnectedDevices(const CDeviceIDsSet&, SConnectedDeviceEntry*, int) override { return 0; }
    int GetConnectedUsers(SConnectedUserEntry* entries, int maxEntries) override
    {
        return Query(m_vUsers, entries, maxEntries);
    }
    int SearchConnectedUsers(const std::wstring&, SConnectedUserEntry*, int) override { return 0; }
    int GetFileUploadsSummary(SFileUploadEntry* entries, int maxEntries) override
    {
        return Query(m_vUploads, entries, maxEntries);
    }
    int GetFileDownloadsSummary(SFileDownloadEntry* entries, int maxEntries) override
    {
        return Query(m_vDownloads, entries, maxEntries);
    }
    int GetConnections(SConnectionEntry*, int) override { return 0; }
    int GetUserDeviceCalls(SUserDeviceCallEntry*, int) override { return 0; }
    int GetConnections(int, SConnectionEntry*, int) override { return 0; }
    int GetUserDeviceCalls(int, SUserDeviceCallEntry*, int) override { return 0; }
    int GetDeviceLastFrameStartCountSummary(int device) override
    {
        auto found = m_mFrames.find(device);
        return found == m_mFrames.end() ? 0 : found->second;
    }
    bool GetDeviceName(int device, std::wstring& name) override
    {
        auto found = m_mNames.find(device);
        if (found == m_mNames.end())
            return false;
        name = found->second;
        return true;
    }
    int GetAllConnectedDevicesPage(int first, SConnectedDeviceEntry* entries, int maxEntries, int& total) override
    {
        return PageQuery(m_vDevices, first, entries, maxEntries, total);
    }
    int GetConnectedUsersPage(int first, SConnectedUserEntry* entries, int maxEntries, int& total) override
    {
        return PageQuery(m_vUsers, first, entries, maxEntries, total);
    }

    std::vector<SConnectedDeviceEntry> m_vDevices;
    std::vector<SConnectedUserEntry> m_vUsers;
    std::vector<SFileUploadEntry> m_vUploads;
    std::vector<SFileDownloadEntry> m_vDownloads;
    std::map<int, int> m_mFrames;
    std::map<int, std::wstring> m_mNames; // the connected devices' names
    int m_iCountChange = 0;
    int m_iCopies = 0;
    int m_iLastRoom = -1;
    std::vector<std::pair<int, int>> m_vPagesAsked; // first row and room of each page query

private:
    template <class T> int PageQuery(const std::vector<T>& rows, int first, T* entries, int maxEntries, int& total)
    {
        m_vPagesAsked.emplace_back(first, maxEntries);
        total = static_cast<int>(rows.size());
        int filled = 0;
        for (int i = std::max(0, first); entries && i < total && filled < maxEntries; ++i)
            entries[filled++] = rows[static_cast<size_t>(i)];
        return filled;
    }

    template <class T> int Query(const std::vector<T>& rows, T* entries, int maxEntries)
    {
        if (!entries)
            return static_cast<int>(rows.size()) + m_iCountChange;
        ++m_iCopies;
        m_iLastRoom = maxEntries;
        int filled = std::min(maxEntries, static_cast<int>(rows.size()));
        for (int i = 0; i < filled; ++i)
            entries[i] = rows[i];
        return filled < 0 ? 0 : filled;
    }
};

SConnectedDeviceEntry Device(unsigned int id, const wchar_t* name, const char* address, int version, int received,
                             int sent)
{
    SConnectedDeviceEntry entry;
    entry.m_uiDeviceID = id;
    entry.m_wsDeviceName = name;
    entry.m_sRemoteAddress = address;
    entry.m_iVersionNumber = version;
    entry.m_iReceivedBytes = received;
    entry.m_iSentBytes = sent;
    entry.m_uiReceivedPackets = received / 100;
    entry.m_uiSentPackets = sent / 100;
    return entry;
}

typedef bool (*PFN_WritePage)(IAdministrationStatus*, IWebServerExtContext*);

// The paged lists without parameters (their first page).
bool DevicesPage(IAdministrationStatus* status, IWebServerExtContext* context)
{
    return WriteConnectedDevicesPage(status, context, CURLParamsMap());
}

bool UsersPage(IAdministrationStatus* status, IWebServerExtContext* context)
{
    return WriteConnectedUsersPage(status, context, CURLParamsMap());
}

std::string Page(PFN_WritePage write, IAdministrationStatus* status)
{
    CAdminContextDouble context;
    EXPECT_TRUE(write(status, &context));
    return context.Take();
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The cells of the table rows, one string per row ("a|b|c").
std::vector<std::string> Rows(const std::string& page)
{
    std::vector<std::string> rows;
    size_t at = page.find("</th></tr>");
    while (at != std::string::npos && (at = page.find("<tr>", at)) != std::string::npos)
    {
        size_t end = page.find("</tr>", at);
        std::string row;
        for (size_t cell = page.find("<td>", at); cell != std::string::npos && cell < end;
             cell = page.find("<td>", cell + 4))
        {
            size_t close = page.find("</td>", cell);
            row += "|" + page.substr(cell + 4, close - cell - 4);
        }
        rows.push_back(row.substr(row.empty() ? 0 : 1));
        at = end;
    }
    return rows;
}

} // namespace

// Every list with no rows: its title and heading, the empty text, a link to the main menu and
// a reload after 3 seconds, as an HTML page that is not cached. Without a hub the lists are
// empty too.
TEST(ServerAdminConnectedPages, EmptyListsSayNothingIsFoundAndReloadEveryThreeSeconds)
{
    struct
    {
        PFN_WritePage m_pfnWrite;
        const char* m_pszTitle;
        const char* m_pszEmpty;
    } pages[] = {
        {DevicesPage, "Connected Devices", "No connected devices found."},
        {UsersPage, "Connected Users", "No connected users found."},
        {WriteFileUploadsPage, "File Uploads", "No file uploads found."},
        {WriteFileDownloadsPage, "File Downloads", "No file downloads found."},
    };
    CStatusDouble status;
    for (const auto& page : pages)
    {
        for (IAdministrationStatus* source : {static_cast<IAdministrationStatus*>(&status),
                                              static_cast<IAdministrationStatus*>(nullptr)})
        {
            std::string reply = Page(page.m_pfnWrite, source);
            EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
            EXPECT_TRUE(Has(reply, "Content-Type: text/html")) << reply;
            EXPECT_TRUE(Has(reply, "Cache-Control: no-cache")) << reply;
            EXPECT_TRUE(Has(reply, std::string("<title>") + page.m_pszTitle + "</title>")) << reply;
            EXPECT_TRUE(Has(reply, std::string("<h1>") + page.m_pszTitle + "</h1>")) << reply;
            EXPECT_TRUE(Has(reply, "<meta http-equiv='refresh' content='3'/>")) << reply;
            EXPECT_TRUE(Has(reply, "<a href='main_menu'>Main Menu</a>")) << reply;
            EXPECT_TRUE(Has(reply, std::string("<p>") + page.m_pszEmpty + "</p>")) << reply;
            EXPECT_FALSE(Has(reply, "<table")) << reply;
            EXPECT_FALSE(Has(reply, "Total:")) << reply;
        }
    }
    EXPECT_EQ(0, status.m_iCopies) << "nothing to copy after a count of 0";
}

// The reload waits one more second for every two rows: the delay follows the count of rows
// (all of them, not only the 20 of the page shown).
TEST(ServerAdminConnectedPages, TheReloadDelayGrowsWithTheRows)
{
    struct
    {
        int m_iRows;
        int m_iSeconds;
    } cases[] = {{0, 3}, {1, 3}, {2, 4}, {7, 6}, {10, 8}, {11, 8}, {40, 23}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.m_iSeconds, GetStatusListRefreshSeconds(c.m_iRows)) << c.m_iRows;
        CStatusDouble status;
        for (int i = 0; i < c.m_iRows; ++i)
            status.m_vDevices.push_back(Device(100 + i, L"d", "10.0.0.1", 0, 0, 0));
        std::string page = Page(DevicesPage, &status);
        // A long list reloads after the delay of the rows it shows.
        int shown = std::min(c.m_iRows, 20);
        EXPECT_TRUE(Has(page, "content='" + std::to_string(GetStatusListRefreshSeconds(shown)) + "'")) << c.m_iRows;
        if (c.m_iRows > 0)
        {
            EXPECT_TRUE(Has(page, "<b>Total:</b> " + std::to_string(c.m_iRows) + "<")) << page;
        }
        EXPECT_EQ(shown, static_cast<int>(Rows(page).size()));
    }
}

// The device rows in ascending identifier, whatever order the hub gives: the address, the
// identifier, the name escaped, the version from its four bytes, the rates of the last second
// as bit rates, the packets, and the frames started in the last second.
TEST(ServerAdminConnectedPages, ConnectedDevicesShowTheirFiguresInIdentifierOrder)
{
    CStatusDouble status;
    status.m_vDevices.push_back(Device(31, L"Gate <b>\"x\"</b>", "10.1.2.3", 0x06050001, 1000, 100));
    status.m_vDevices.push_back(Device(7, L"Dock \u00e9", "10.1.2.4", static_cast<int>(0xFF0A0B0Cu), 200000, 0));
    // A device without a connection: the hub fills no address and zeros.
    status.m_vDevices.push_back(Device(12, L"Asleep", "", 0, 0, 0));
    status.m_mFrames[31] = 25;
    std::string page = Page(DevicesPage, &status);
    EXPECT_TRUE(Has(page, "<b>Total:</b> 3<")) << page;
    EXPECT_TRUE(Has(page, "<tr><th>IP Address</th><th>Device ID</th><th>Device Name</th><th>Version</th>"
                          "<th>Received Bitrate</th><th>Received Packets</th><th>Frame Rate</th>"
                          "<th>Sent Bitrate</th><th>Sent Packets</th></tr>"))
        << page;
    std::vector<std::string> rows = Rows(page);
    ASSERT_EQ(3u, rows.size()) << page;
    EXPECT_EQ("10.1.2.4|7|Dock \xc3\xa9|255.10.11.12|1.53 Mb/s|2000|0|0 bps|0", rows[0]);
    EXPECT_EQ("|12|Asleep|0.0.0.0|0 bps|0|0|0 bps|0", rows[1]);
    EXPECT_EQ("10.1.2.3|31|Gate &lt;b&gt;&quot;x&quot;&lt;/b&gt;|6.5.0.1|7.8 Kbps|10|25|800 bps|1", rows[2]);
    EXPECT_FALSE(Has(page, "<b>\"x\""));
}

// Rows of a whole list that go between the count and the copy are not shown; rows that come
// are not copied (the copy has room for the counted rows only).
TEST(ServerAdminConnectedPages, RowsThatComeOrGoBetweenCountAndCopy)
{
    struct
    {
        int m_iCountChange;
        int m_iShown;
        int m_iReload;
    } cases[] = {{+2, 3, 5}, {-1, 2, 4}, {+3, 0, 4}};
    for (const auto& c : cases)
    {
        CStatusDouble status;
        status.m_vUploads.resize(c.m_iShown == 0 ? 0 : 3);
        status.m_iCountChange = c.m_iCountChange;
        std::string page = Page(WriteFileUploadsPage, &status);
        EXPECT_EQ(1, status.m_iCopies);
        EXPECT_EQ(status.m_iLastRoom, static_cast<int>(status.m_vUploads.size()) + c.m_iCountChange);
        EXPECT_TRUE(Has(page, "content='" + std::to_string(c.m_iReload) + "'")) << page;
        EXPECT_EQ(c.m_iShown, static_cast<int>(Rows(page).size())) << page;
        if (c.m_iShown == 0)
        {
            EXPECT_TRUE(Has(page, "<p>No file uploads found.</p>")) << page;
        }
    }
}

// The devices and users lists show 20 rows a page chosen by "from" with the paging block, the
// total of the whole list and the reload for all its rows; only the page's rows are copied
// (one query with room for 20), and "from" past the end or not a row number gives the first
// page.
TEST(ServerAdminConnectedPages, LongListsArePagedAndCopyOnlyThePageShown)
{
    struct
    {
        const char* m_pszFrom; // null: no parameter
        int m_iFirstShown;     // -1: no rows
        int m_iShown;
        const char* m_pszPageOf;
        int m_iQueries;
    } cases[] = {
        {nullptr, 0, 20, "Page 1 of 3", 1}, {"20", 20, 20, "Page 2 of 3", 1}, {"40", 40, 5, "Page 3 of 3", 1},
        {"45", -1, 0, "Page 3 of 3", 1},    {"46", 0, 20, "Page 1 of 3", 2},  {"-5", 0, 20, "Page 1 of 3", 1},
        {"x", 0, 20, "Page 1 of 3", 1},
    };
    for (bool devices : {true, false})
    {
        for (const auto& c : cases)
        {
            CStatusDouble status;
            for (int i = 0; i < 45; ++i)
            {
                status.m_vDevices.push_back(Device(1000 + i, L"d", "10.0.0.1", 0, 0, 0));
                SConnectedUserEntry user;
                user.m_wsUserName = L"u" + std::to_wstring(1000 + i);
                status.m_vUsers.push_back(user);
            }
            CURLParamsMap parameters;
            if (c.m_pszFrom)
                parameters.FromBuffer((std::string("from=") + c.m_pszFrom).c_str(),
                                      static_cast<int>(std::strlen(c.m_pszFrom) + 5));
            CAdminContextDouble context;
            ASSERT_TRUE(devices ? WriteConnectedDevicesPage(&status, &context, parameters)
                                : WriteConnectedUsersPage(&status, &context, parameters));
            std::string page = context.Take();
            std::string label = std::string(devices ? "devices " : "users ") + (c.m_pszFrom ? c.m_pszFrom : "-");
            EXPECT_TRUE(Has(page, "<b>Total:</b> 45<")) << label;
            EXPECT_TRUE(Has(page, "content='" + std::to_string(c.m_iShown / 2 + 3) + "'")) << label;
            EXPECT_TRUE(Has(page, std::string("<p>") + c.m_pszPageOf + " ")) << label << page;
            EXPECT_TRUE(Has(page, devices ? "connected_devices?from=" : "connected_users?from=")) << label;
            std::vector<std::string> rows = Rows(page);
            ASSERT_EQ(c.m_iShown, static_cast<int>(rows.size())) << label;
            if (c.m_iShown > 0)
            {
                std::string id = std::to_string(1000 + c.m_iFirstShown);
                EXPECT_TRUE(Has(rows.front(), devices ? "|" + id + "|" : "|u" + id + "|")) << label << rows.front();
            }
            EXPECT_EQ(0, status.m_iCopies) << "no copy of the whole list: " << label;
            ASSERT_EQ(static_cast<size_t>(c.m_iQueries), status.m_vPagesAsked.size()) << label;
            for (const auto& asked : status.m_vPagesAsked)
                EXPECT_EQ(20, asked.second) << label;
            EXPECT_EQ(c.m_iFirstShown < 0 ? 45 : c.m_iFirstShown, status.m_vPagesAsked.back().first) << label;
        }
    }
}

// A list of at most 20 rows shows no paging block.
TEST(ServerAdminConnectedPages, AShortListHasNoPagingBlock)
{
    CStatusDouble status;
    for (int i = 0; i < 20; ++i)
        status.m_vDevices.push_back(Device(1 + i, L"d", "10.0.0.1", 0, 0, 0));
    std::string page = Page(DevicesPage, &status);
    EXPECT_EQ(20, static_cast<int>(Rows(page).size()));
    EXPECT_FALSE(Has(page, "Page 1")) << page;
    EXPECT_FALSE(Has(page, "from=")) << page;
}

// A user row: the address, the name escaped (as UTF-8), then the sent and received rates.
TEST(ServerAdminConnectedPages, ConnectedUsersShowNameAddressAndRates)
{
    CStatusDouble status;
    SConnectedUserEntry user;
    user.m_wsUserName = L"al'ice<\u00fc>";
    user.m_sRemoteAddress = "10.9.8.7";
    user.m_iReceivedBytes = 100;
    user.m_iSentBytes = 1000;
    status.m_vUsers.push_back(user);
    SConnectedUserEntry quiet;
    quiet.m_wsUserName = L"bob";
    status.m_vUsers.push_back(quiet);
    std::string page = Page(UsersPage, &status);
    EXPECT_TRUE(Has(page, "<b>Total:</b> 2<")) << page;
    EXPECT_TRUE(Has(page, "<tr><th>IP Address</th><th>User Name</th><th>Sent Rate</th><th>Received Rate</th></tr>"));
    std::vector<std::string> rows = Rows(page);
    ASSERT_EQ(2u, rows.size()) << page;
    EXPECT_EQ("10.9.8.7|al&#39;ice&lt;\xc3\xbc&gt;|7.8 Kbps|800 bps", rows[0]);
    EXPECT_EQ("|bob|0 bps|0 bps", rows[1]);
}

// Upload rows: the progress truncated to a whole percentage, the sizes, the status and the
// idle-time limit in whole seconds; no "Total:" line.
TEST(ServerAdminConnectedPages, FileUploadsShowProgressSizesAndIdleLimit)
{
    struct
    {
        double m_dPortion;
        unsigned long long m_ullIdle;
        unsigned long long m_ullBytes;
        const char* m_pszRow;
    } cases[] = {
        {0.4999, 2500000ULL, 1023ULL, "10.0.0.5|/a &amp; b/&lt;c&gt;.mp4|49%|800 bps|3|1023 bytes|7|Sending Blocks|2 sec"},
        {0.0, 30000000ULL, 1536ULL, "10.0.0.5|/a &amp; b/&lt;c&gt;.mp4|0%|800 bps|3|1.5 KB|7|Sending Blocks|30 sec"},
        {1.0, 10000000ULL, 3221225472ULL,
         "10.0.0.5|/a &amp; b/&lt;c&gt;.mp4|100%|800 bps|3|3.000 GB|7|Sending Blocks|10 sec"},
    };
    for (const auto& c : cases)
    {
        CStatusDouble status;
        SFileUploadEntry upload;
        upload.m_sRemoteAddress = "10.0.0.5";
        upload.m_sState = "Sending Blocks";
        upload.m_wsPath = L"/a & b/<c>.mp4";
        upload.m_dPortionDone = c.m_dPortion;
        upload.m_uiLastPeriodBytes = 100;
        upload.m_uiLastPeriodPackets = 3;
        upload.m_ullTotalBytes = c.m_ullBytes;
        upload.m_ullTotalPackets = 7;
        upload.m_ullIdleLimit = c.m_ullIdle;
        status.m_vUploads.push_back(upload);
        std::string page = Page(WriteFileUploadsPage, &status);
        EXPECT_FALSE(Has(page, "Total:"));
        EXPECT_TRUE(Has(page, "<tr><th>IP Address</th><th>File Path</th><th>Progress</th><th>Rate</th>"
                              "<th>Packets/second</th><th>Sent Size</th><th>Sent Packets</th><th>Status</th>"
                              "<th>Idle Time</th></tr>"))
            << page;
        std::vector<std::string> rows = Rows(page);
        ASSERT_EQ(1u, rows.size()) << page;
        EXPECT_EQ(c.m_pszRow, rows[0]);
    }
}

// The source of a download: the name of its device while it is connected and named, else
// "Device" and the identifier; the remote address for a download that is not from a device.
TEST(ServerAdminConnectedPages, FileDownloadsNameTheirSource)
{
    CStatusDouble status;
    status.m_mNames[5] = L"Yard <cam>";
    status.m_mNames[9] = L"";
    struct
    {
        int m_iDevice;
        const char* m_pszSource;
    } cases[] = {{5, "Yard &lt;cam&gt;"}, {9, "Device 9"}, {12, "Device 12"}, {0, "10.4.4.4"}};
    for (const auto& c : cases)
    {
        SFileDownloadEntry download;
        download.m_sRemoteAddress = "10.4.4.4";
        download.m_iDeviceID = c.m_iDevice;
        download.m_wsPath = L"2026_12_16/clip\"1\".mp4";
        download.m_dPortionDone = 0.256;
        download.m_uiLastPeriodBytes = 1000;
        download.m_uiLastPeriodBlocks = 2;
        download.m_ullTotalBytes = 2048;
        download.m_ullTotalBlocks = 4;
        status.m_vDownloads.push_back(download);
    }
    std::string page = Page(WriteFileDownloadsPage, &status);
    EXPECT_FALSE(Has(page, "Total:"));
    EXPECT_TRUE(Has(page, "<tr><th>Source</th><th>File Path</th><th>Progress</th><th>Rate</th>"
                          "<th>Packets/second</th><th>Received Size</th><th>Received Packets</th></tr>"))
        << page;
    std::vector<std::string> rows = Rows(page);
    ASSERT_EQ(4u, rows.size()) << page;
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(std::string(cases[i].m_pszSource) + "|2026_12_16/clip&quot;1&quot;.mp4|25%|7.8 Kbps|2|2.0 KB|4",
                  rows[i]);
    EXPECT_EQ(0, Count(page, "<cam>"));
}

// A connection that refuses the page: every list tells its caller, with rows or without.
TEST(ServerAdminConnectedPages, ARefusedWriteIsReported)
{
    class CRefusingContext : public CAdminContextDouble
    {
    public:
        bool Write(const void*, int) override { return false; }
    };
    CStatusDouble empty;
    CStatusDouble full;
    full.m_vDevices.push_back(Device(1, L"d", "10.0.0.1", 0, 0, 0));
    full.m_vUsers.resize(1);
    full.m_vUploads.resize(1);
    full.m_vDownloads.resize(1);
    for (PFN_WritePage write : {DevicesPage, UsersPage, WriteFileUploadsPage, WriteFileDownloadsPage})
    {
        for (CStatusDouble* status : {&empty, &full})
        {
            CRefusingContext context;
            EXPECT_FALSE(write(status, &context));
            CAdminContextDouble accepting;
            EXPECT_TRUE(write(status, &accepting));
            EXPECT_TRUE(Has(accepting.Take(), "</body></html>"));
        }
    }
}

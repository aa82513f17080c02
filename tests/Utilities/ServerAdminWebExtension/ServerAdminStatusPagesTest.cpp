/*
 * Checks the administrator's status pages by calling the functions that write them and searching
 * the text of the answers. A test sets up the source of a page (the hub double, a log recorder, an
 * events history or plain figures), passes it with a CAdminContextDouble and fetches the reply
 * with Take. The hub double notes which rows it was asked to copy, so paging is checked by the
 * requests as well as by the HTML. Names with markup characters are put in on purpose, to show
 * that they come out escaped. The first test looks at the route table instead of a page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "Data/LogRecorder.h"
#include "Data/XMLLogMessage.h"
#include "Hub/IAdministrationStatus.h"
#include "Network/ConnectionEntry.h"
#include "Push/FCMXMPPClient.h"
#include "Registry/EventsHistory.h"
#include "Registry/UserDeviceCallEntry.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/ServerAdminRoutes.h"
#include "ServerAdminWebExtension/ServerAdminStatusPages.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

namespace
{

// The hub's connections and calls as a test sets them; it remembers the pages asked for.
class CStatusDouble : public IAdministrationStatus
{
public:
    // The queries from here to the file transfers answer as an empty hub; the tests put no rows
    // behind them.
    int GetAllConnectedDevices(SConnectedDeviceEntry*, int) override { return 0; }
    int GetConnectedDevices(const CDeviceIDsSet&, SConnectedDeviceEntry*, int) override { return 0; }
    int GetConnectedUsers(SConnectedUserEntry*, int) override { return 0; }
    int SearchConnectedUsers(const std::wstring&, SConnectedUserEntry*, int) override { return 0; }
    int GetFileUploadsSummary(SFileUploadEntry*, int) override { return 0; }
    int GetFileDownloadsSummary(SFileDownloadEntry*, int) override { return 0; }
    // This form may be used for counting only: with null entries it returns the number of rows,
    // which a page needs for its total and its links. A buffer here means the page fetched the
    // whole list instead of its own rows, and that fails the test.
    int GetConnections(SConnectionEntry* entries, int) override
    {
        if (entries)
            ADD_FAILURE() << "the whole list was copied";
        return static_cast<int>(m_vConnections.size());
    }
    // The same counting rule as for the connections, over the calls a test has set.
    int GetUserDeviceCalls(SUserDeviceCallEntry* entries, int) override
    {
        if (entries)
            ADD_FAILURE() << "the whole list was copied";
        return static_cast<int>(m_vCalls.size());
    }
    // Copies from index first on and returns how many rows were filled. With 45 rows, first 40 and
    // room for 20, it fills 5.
    int GetConnections(int first, SConnectionEntry* entries, int maxEntries) override
    {
        return Page(m_vConnections, first, entries, maxEntries);
    }
    int GetUserDeviceCalls(int first, SUserDeviceCallEntry* entries, int maxEntries) override
    {
        return Page(m_vCalls, first, entries, maxEntries);
    }
    // The total is an output, so it is set even though there are no rows; otherwise the caller
    // would read whatever its variable held.
    int GetAllConnectedDevicesPage(int, SConnectedDeviceEntry*, int, int& total) override
    {
        total = 0;
        return 0;
    }
    int GetConnectedUsersPage(int, SConnectedUserEntry*, int, int& total) override
    {
        total = 0;
        return 0;
    }
    int GetDeviceLastFrameStartCountSummary(int) override { return 0; }
    // Returns false for a device the test has not named and leaves name as the caller passed it.
    bool GetDeviceName(int device, std::wstring& name) override
    {
        auto found = m_mNames.find(device);
        if (found == m_mNames.end())
            return false;
        name = found->second;
        return true;
    }

    // Tests fill these vectors directly before they call a page writer. A row's index is the
    // position that the "from" parameter counts in.
    std::vector<SConnectionEntry> m_vConnections;
    std::vector<SUserDeviceCallEntry> m_vCalls;
    // Names by device ID; an ID without an entry plays a device that is not connected.
    std::map<int, std::wstring> m_mNames;
    // {first, room} of each page copy.
    std::vector<std::pair<int, int>> m_vPagesAsked;

private:
    // Serves both lists, so connections and calls follow the same rules for the first row and the
    // room.
    template <class T> int Page(const std::vector<T>& rows, int first, T* entries, int maxEntries)
    {
        // Noted before any row is copied, so a request that yields nothing is seen as well.
        // Connections and calls share this record, and their requests stand in it in the order the
        // pages were written.
        m_vPagesAsked.emplace_back(first, maxEntries);
        int filled = 0;
        // A negative first or one past the last row copies nothing, and the check against
        // maxEntries keeps the writes inside the caller's buffer.
        for (int i = first; i >= 0 && i < static_cast<int>(rows.size()) && filled < maxEntries; ++i)
            entries[filled++] = rows[static_cast<size_t>(i)];
        return filled;
    }
};

// Parses a query as it stands after the question mark of a URL, such as "from=20", so a page
// writer can be called without a request.
CURLParamsMap Query(const std::string& query)
{
    CURLParamsMap parameters;
    parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
    return parameters;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Counts occurrences that do not overlap. The search goes on behind the last match by the length
// of part, so part must not be empty or the loop would stay on one spot.
int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The body after the header lines.
std::string Body(const std::string& reply)
{
    // The empty line that ends the headers is these four characters, hence the step of 4. A reply
    // without it gives an empty body.
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

SConnectionEntry Connection(int n)
{
    SConnectionEntry row;
    row.m_sRemoteAddress = "10.0.0." + std::to_string(n);
    row.m_iRemotePort = 40000 + n;
    row.m_sFormat = "VUZ XML";
    row.m_sSecurity = "None";
    return row;
}

} // namespace

// Every status page is on its route and needs the administrator, the text reports included.
TEST(StatusPages, EveryPageIsRoutedAndNeedsTheAdministrator)
{
    const char* const paths[] = {"/files_and_folders",       "/traffic_summary",          "/connections",
                                 "/calls",                   "/latest_log_messages",      "/latest_events",
                                 "/ip",                      "/report_main_scheduler",    "/report_storage_scheduler",
                                 "/report_sending_scheduler", "/report_recording_state", "/report_connections_state"};
    for (const char* path : paths)
    {
        const SGetRequestHandlerEntry* row = FindGetRequestHandler(path);
        // Stops the test at an unknown path, because the checks below read through the pointer.
        ASSERT_NE(nullptr, row) << path;
        EXPECT_NE(nullptr, row->m_pfnHandler) << path;
        EXPECT_TRUE(row->m_bNeedsLogin) << path;
        // The pages only report, so their routes must not be marked as changing state.
        EXPECT_FALSE(row->m_bChangesState) << path;
    }
}

// Load and pool use: the idle time of the input threads over their whole time, none above it,
// and no line without threads; the pool's share in use only when it holds packets.
TEST(StatusPages, TrafficSummaryShowsLoadAndPoolUse)
{
    // With 4 threads a wait of 3000000 gives 25.0% load, so the whole time is 4 x 1000000 and 75%
    // of it was idle. A wait of 4000001 is one more than that whole, and the load must stay at
    // 0.0% and not turn negative. 512 used of 2048 packets is 25.0% as well. In the third case
    // there are neither threads nor packets, so both lines are missing; in the last there is no
    // wait time, so only the load line is.
    struct
    {
        int m_iThreads;
        bool m_bHasWait;
        long long m_llWait;
        int m_iPool;
        int m_iUsed;
        const char* m_pszLoad; // null: no load line
        const char* m_pszUse;  // null: no use line
    } cases[] = {
        {4, true, 3000000, 2048, 512, "<H2>Server Load: 25.0%</H2>", "<H2>Packets Use: 25.0%</H2>"},
        {4, true, 4000001, 100, 100, "<H2>Server Load: 0.0%</H2>", "<H2>Packets Use: 100.0%</H2>"},
        {0, true, 0, 0, 0, nullptr, nullptr},
        {2, false, 0, 10, 0, nullptr, "<H2>Packets Use: 0.0%</H2>"},
    };
    for (const auto& c : cases)
    {
        STrafficFigures figures;
        figures.m_iInputThreads = c.m_iThreads;
        figures.m_bHasWaitTime = c.m_bHasWait;
        figures.m_llWaitTime = c.m_llWait;
        figures.m_iPoolPackets = c.m_iPool;
        figures.m_iUsedPackets = c.m_iUsed;
        // 1000 bytes are 8000 bits, and 8000 / 1024 gives the 7.8 Kbps expected below; 2048 bytes
        // give 2.0 KB. The packet count is too large for 32 bits, so a counter cut to an int on
        // its way to the page would show.
        figures.m_iLastReceivedBytes = 1000;
        figures.m_llReceivedBytes = 2048;
        figures.m_llReceivedPackets = 5000000000LL;
        figures.m_iLostPackets = 7;
        CAdminContextDouble context;
        ASSERT_TRUE(WriteTrafficSummaryPage(figures, &context));
        std::string page = context.Take();
        // Looks for the bare label first, so a line with a wrong number is also caught in the
        // cases that expect no line.
        EXPECT_EQ(c.m_pszLoad != nullptr, Has(page, "Server Load")) << page;
        if (c.m_pszLoad)
        {
            EXPECT_TRUE(Has(page, c.m_pszLoad)) << page;
        }
        EXPECT_EQ(c.m_pszUse != nullptr, Has(page, "Packets Use")) << page;
        if (c.m_pszUse)
        {
            EXPECT_TRUE(Has(page, c.m_pszUse)) << page;
        }
        EXPECT_TRUE(Has(page, "<meta http-equiv='refresh' content='1'/>")) << page;
        EXPECT_TRUE(Has(page, "<tr><td>Received</td><td>7.8 Kbps</td><td>0</td><td>2.0 KB</td><td>5000000000</td>"))
            << page;
        // The lost packets are the one figure set for this row; the other three cells show the
        // zeros of figures the test leaves alone.
        EXPECT_TRUE(Has(page, "<tr><td>7</td><td>0</td><td>0</td><td>0</td></tr>")) << page;
    }
}

// A connection's cells: port (none for 0), name and country of its address, escaped peer
// texts and the time it has been open.
TEST(StatusPages, ConnectionRowsShowEscapedPeerTexts)
{
    CStatusDouble status;
    SConnectionEntry row = Connection(1);
    row.m_sRemoteAddress = "127.0.0.1";
    row.m_iRemotePort = 5000;
    row.m_wsRemoteSoftwareName = L"<b>&";
    row.m_wsRemoteSoftwareDetails = L"6.5 \"beta\"";
    row.m_wsTitle = L"Gate <script>";
    // The open time is in microseconds. 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown as
    // 01:02:05.
    row.m_llConnectedTime = 3725LL * 1000000LL;
    status.m_vConnections.push_back(row);
    // Starting from a new row drops the software and title texts of the first one.
    row = Connection(2);
    row.m_iRemotePort = 0;
    // 90061 seconds are one day of 86400 and 3661 more, so the cell reads "1d 01:01:01": from a
    // day on, the days stand in front.
    row.m_llConnectedTime = 90061LL * 1000000LL;
    status.m_vConnections.push_back(row);
    // Stands in for the lookup of an address's owner. For the second address it sets no country,
    // so that cell must stay empty, and it returns markup as the name to show that looked-up texts
    // are escaped like those of the peer.
    FAddressNames names = [](const std::string& address, std::string& name, std::string& country) {
        if (address == "127.0.0.1")
        {
            name = "Local Host";
            country = "Local";
        }
        else
            name = "<i>Org</i>";
    };
    CAdminContextDouble context;
    ASSERT_TRUE(WriteConnectionsPage(&status, {}, names, Query(""), &context));
    std::string page = context.Take();
    EXPECT_TRUE(Has(page, "<td>127.0.0.1</td><td>5000</td><td>Local Host</td><td>Local</td><td>VUZ XML</td>"
                          "<td>None</td><td>&lt;b&gt;&amp;</td><td>6.5 &quot;beta&quot;</td><td>01:02:05</td>"
                          "<td>Gate &lt;script&gt;</td>"))
        << page;
    EXPECT_TRUE(Has(page, "<td>10.0.0.2</td><td></td><td>&lt;i&gt;Org&lt;/i&gt;</td><td></td>")) << page;
    EXPECT_TRUE(Has(page, "<td>1d 01:01:01</td>")) << page;
    EXPECT_TRUE(Has(page, "<b>Total:</b> 2")) << page;
    // Two rows shown give 2 / 2 + 3 = 4 seconds.
    EXPECT_TRUE(Has(page, "content='4'")) << page;
    EXPECT_TRUE(Has(page, "<a href='report_connections_state'>Debug</a>")) << page;
    // Without push clients the page leaves out their whole section, heading included.
    EXPECT_FALSE(Has(page, "FCM Connections")) << page;
    EXPECT_FALSE(Has(page, "<b>&")) << page;
}

// Push clients come first, escaped, their counters in the page's column order.
TEST(StatusPages, PushClientsAreListedBeforeTheConnections)
{
    CStatusDouble status;
    SFCMClientStatisticEntry client;
    client.m_sAppName = "app<1>";
    client.m_sState = "Connected";
    // The seven counters have different values, so two swapped columns cannot go unnoticed. The
    // page's order is not that of these lines: upstream messages (5) and reconnections (6) come
    // right after the sent messages (1), before the acks (2).
    client.m_uiDataMessagesSent = 1;
    client.m_uiAcks = 2;
    client.m_uiNacks = 3;
    client.m_uiReceipts = 4;
    client.m_uiUpstreamMessages = 5;
    client.m_uiReconnections = 6;
    client.m_uiControlMessages = 7;
    CAdminContextDouble context;
    // A null name lookup is allowed; there are no connections here that would need it.
    ASSERT_TRUE(WriteConnectionsPage(&status, {client}, nullptr, Query(""), &context));
    std::string page = context.Take();
    EXPECT_TRUE(Has(page, "<h2>FCM Connections</h2>")) << page;
    EXPECT_TRUE(Has(page, "<tr><td>app&lt;1&gt;</td><td>Connected</td><td>1</td><td>5</td><td>6</td><td>2</td>"
                          "<td>3</td><td>4</td><td>7</td></tr>"))
        << page;
    EXPECT_TRUE(Has(page, "<p>No connections found.</p>")) << page;
    // With no connection rows the reload time is its least value, 0 / 2 + 3; the push client does
    // not count as a row.
    EXPECT_TRUE(Has(page, "content='3'")) << page;
}

// The connections and calls lists show 20 rows a page; the hub is asked for the page only,
// and the page reloads after the rows shown / 2 + 3 seconds.
TEST(StatusPages, ConnectionsAndCallsArePaged)
{
    // The expected rows follow from the start and the page size of 20: 45 rows from 40 leave 5. A
    // start that is negative, no number or past the end falls back to 0. The paging links depend
    // on the total and not on the page, so they are there with 21 rows even where only one is
    // shown.
    struct
    {
        int m_iRows;
        const char* m_pszQuery;
        int m_iFirst; // the first row shown, -1: none asked
        int m_iShown;
        bool m_bPaging;
    } cases[] = {
        {0, "", -1, 0, false},
        {20, "", 0, 20, false},
        {21, "", 0, 20, true},
        {21, "from=20", 20, 1, true},
        {45, "from=40", 40, 5, true},
        {45, "from=46", 0, 20, true}, // past the end: the first page
        {45, "from=-3", 0, 20, true},
        {45, "from=x", 0, 20, true},
    };
    for (const auto& c : cases)
    {
        CStatusDouble status;
        for (int i = 0; i < c.m_iRows; ++i)
        {
            status.m_vConnections.push_back(Connection(i));
            // The device IDs have no entry in m_mNames, so the name cells are empty and the calls
            // are told apart by their users.
            status.m_vCalls.push_back(SUserDeviceCallEntry{L"user" + std::to_wstring(i), 100u + unsigned(i)});
        }
        // Whole-number division: 20 rows give 13 seconds, 5 give 5 and a single one gives 3.
        std::string refresh = "content='" + std::to_string(c.m_iShown / 2 + 3) + "'";
        CAdminContextDouble context;
        ASSERT_TRUE(WriteConnectionsPage(&status, {}, nullptr, Query(c.m_pszQuery), &context));
        std::string page = context.Take();
        ASSERT_TRUE(WriteCallsPage(&status, Query(c.m_pszQuery), &context));
        std::string calls = context.Take();
        const std::string label = std::to_string(c.m_iRows) + " " + c.m_pszQuery;
        // Both pages were written from one double, so the same request must stand there twice, the
        // connections' first. The room asked for is the number of rows left, such as {40, 5}, and
        // not a full 20. An empty list must lead to no copy request at all.
        if (c.m_iFirst < 0)
            EXPECT_TRUE(status.m_vPagesAsked.empty()) << label;
        else
            EXPECT_EQ((std::vector<std::pair<int, int>>{{c.m_iFirst, c.m_iShown}, {c.m_iFirst, c.m_iShown}}),
                      status.m_vPagesAsked)
                << label;
        EXPECT_EQ(c.m_iShown, Count(page, "<td>VUZ XML</td>")) << label;
        EXPECT_EQ(c.m_iShown, Count(calls, "<td>user")) << label;
        if (c.m_iShown > 0)
        {
            // The closing tag is part of the search, so row 2 is not mistaken for row 20.
            EXPECT_TRUE(Has(page, "<td>10.0.0." + std::to_string(c.m_iFirst) + "</td>")) << label;
            EXPECT_TRUE(Has(calls, "<td>user" + std::to_string(c.m_iFirst) + "</td>")) << label;
        }
        EXPECT_TRUE(Has(page, refresh)) << label << page;
        EXPECT_TRUE(Has(calls, refresh)) << label << calls;
        EXPECT_EQ(c.m_bPaging, Has(page, "Next Page")) << label;
        EXPECT_EQ(c.m_bPaging, Has(calls, "Next Page")) << label;
        EXPECT_EQ(c.m_iRows == 0, Has(calls, "<p>No calls found.</p>")) << label;
    }
}

// A call names its user and the connected device's name, both escaped; a device that is
// not connected has an empty name.
TEST(StatusPages, CallsShowEscapedUserAndDeviceNames)
{
    CStatusDouble status;
    // Device 7 gets a name below and device 8 does not, so the second call must still have its
    // row, with an empty cell for the device.
    status.m_vCalls = {{L"al<i>ce", 7}, {L"bob", 8}};
    status.m_mNames[7] = L"<b>&";
    CAdminContextDouble context;
    ASSERT_TRUE(WriteCallsPage(&status, Query(""), &context));
    std::string page = context.Take();
    EXPECT_TRUE(Has(page, "<title>User Device Calls</title>")) << page;
    EXPECT_TRUE(Has(page, "<tr><td>al&lt;i&gt;ce</td><td>&lt;b&gt;&amp;</td></tr>")) << page;
    EXPECT_TRUE(Has(page, "<tr><td>bob</td><td></td></tr>")) << page;
}

// The log table is escaped and cut to what the write queue can take: the whole answer fits,
// the newest messages stay, and a queue with no room gets the page without rows.
TEST(StatusPages, LatestLogMessagesFitTheWriteQueue)
{
    CAdminContextDouble context;
    // A missing recorder is still answered: the writer returns true and the page carries the error
    // text.
    ASSERT_TRUE(WriteLatestLogMessagesPage(nullptr, &context));
    EXPECT_TRUE(Has(context.Take(), "Error: No log recorder"));

    CLogRecorder* recorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
    // The reference taken here keeps the recorder alive for the whole test and is given back by
    // Release at the end.
    recorder->AddRef();
    // Above the 3000 messages logged next, so the recorder keeps the oldest ones and any that are
    // missing were cut by the page.
    recorder->m_iMaxNumberOfLogMessages = 5000;
    for (int i = 0; i < 3000; ++i)
        recorder->LogMessage(IBaseLogger::SEV_ERROR, ("line " + std::to_string(i) + " <b>&").c_str());

    ASSERT_TRUE(WriteLatestLogMessagesPage(recorder, &context));
    std::string page = context.Take();
    EXPECT_TRUE(Has(page, "<title>Latest Log Messages</title>")) << page.substr(0, 400);
    EXPECT_TRUE(Has(page, "line 0 &lt;b&gt;&amp;")) << "all fit in a large queue";
    EXPECT_FALSE(Has(page, "<b>&"));

    // The first two queues are too small for 3000 lines but hold some; the last two have no space
    // for a row next to the page's frame.
    struct
    {
        int m_iRoom;
        bool m_bRows;
    } cases[] = {{20000, true}, {4000, true}, {700, false}, {0, false}};
    for (const auto& c : cases)
    {
        context.m_iAvailableWriteQueue = c.m_iRoom;
        ASSERT_TRUE(WriteLatestLogMessagesPage(recorder, &context));
        page = context.Take();
        // The size is compared only where rows are expected: with a room of 0 even the bare frame
        // is larger than the queue.
        if (c.m_bRows)
        {
            EXPECT_LE(static_cast<int>(page.size()), c.m_iRoom) << c.m_iRoom;
        }
        EXPECT_EQ(c.m_bRows, Has(page, "line 2999 &lt;b&gt;&amp;")) << c.m_iRoom;
        EXPECT_FALSE(Has(page, "line 0 ")) << c.m_iRoom;
        // Cutting takes away rows and not the end of the page, so the table is closed in each
        // case.
        EXPECT_TRUE(Has(Body(page), "</table></body></html>")) << c.m_iRoom;
    }
    recorder->Release();
}

// The events list: 20 a page in the history's order, the texts escaped; no history and an
// empty history have their own texts.
TEST(StatusPages, LatestEventsArePagedAndEscaped)
{
    CAdminContextDouble context;
    ASSERT_TRUE(WriteLatestEventsPage(nullptr, Query(""), &context));
    EXPECT_TRUE(Has(context.Take(), "Error: No events histor"));

    CEventsHistory history;
    ASSERT_TRUE(WriteLatestEventsPage(&history, Query(""), &context));
    EXPECT_TRUE(Has(context.Take(), "<p>No events listed.</p>"));

    // The device ID and the name both carry the event's number, so a row found in a page tells
    // which event it is.
    for (int i = 0; i < 45; ++i)
    {
        SCaptureDeviceEvent event;
        event.m_eetType = SCaptureDeviceEvent::ET_OUTPUT_PORT_RENAME;
        event.m_iDeviceID = 1000 + i;
        event.m_wsName = L"<b>&" + std::to_wstring(i);
        ASSERT_LE(0, history.LogEvent(event, false)) << i;
    }
    ASSERT_EQ(45, history.GetNumberOfEntries());
    struct
    {
        const char* m_pszQuery;
        int m_iFirst;
        int m_iRows;
        const char* m_pszPage;
    } cases[] = {
        {"", 0, 20, "Page 1 of 3"},
        {"from=20", 20, 20, "Page 2 of 3"},
        {"from=40", 40, 5, "Page 3 of 3"},
    };
    // The first row is looked up by its ID and the last by its name: from 20 these are 1020 and
    // number 39. The ID one past the page, 1040, must be missing, so the page neither starts late
    // nor runs over.
    for (const auto& c : cases)
    {
        ASSERT_TRUE(WriteLatestEventsPage(&history, Query(c.m_pszQuery), &context));
        std::string page = context.Take();
        EXPECT_TRUE(Has(page, c.m_pszPage)) << c.m_pszQuery;
        EXPECT_EQ(c.m_iRows, Count(page, "<td>&lt;b&gt;&amp;")) << c.m_pszQuery;
        EXPECT_TRUE(Has(page, "<td>" + std::to_string(1000 + c.m_iFirst) + "</td>")) << c.m_pszQuery;
        EXPECT_TRUE(Has(page, "<td>&lt;b&gt;&amp;" + std::to_string(c.m_iFirst + c.m_iRows - 1) + "</td>"))
            << c.m_pszQuery;
        EXPECT_FALSE(Has(page, "<td>" + std::to_string(1000 + c.m_iFirst + c.m_iRows) + "</td>")) << c.m_pszQuery;
        EXPECT_FALSE(Has(page, "<b>&")) << c.m_pszQuery;
    }
}

// Tells three kinds of nothing apart: no information at all is an error, an interface list that
// could not be had says so, and a list that is there but empty has a text of its own. With data,
// addresses and interfaces are listed in the order given.
TEST(StatusPages, InternetProtocolListsAddressesAndInterfaces)
{
    CAdminContextDouble context;
    ASSERT_TRUE(WriteInternetProtocolPage(nullptr, &context));
    EXPECT_TRUE(Has(context.Take(), "Error: No network information"));

    SNetworkInformation none;
    ASSERT_TRUE(WriteInternetProtocolPage(&none, &context));
    std::string page = context.Take();
    EXPECT_TRUE(Has(page, "No local addresses list")) << page;
    EXPECT_TRUE(Has(page, "No network interfaces information")) << page;
    // Only the flag changes; the vector stays empty, so the flag alone decides between the two
    // texts.
    none.m_bHasInterfaceList = true;
    ASSERT_TRUE(WriteInternetProtocolPage(&none, &context));
    EXPECT_TRUE(Has(context.Take(), "No network interfaces found"));

    SNetworkInformation information;
    information.m_vAddresses = {"127.0.0.1", "10.1.2.3"};
    information.m_bHasInterfaceList = true;
    // The three rows cover a plain interface, one whose name needs escaping and that has no
    // address, and one without a name. Missing parts give empty cells and do not drop the row.
    information.m_vInterfaces.push_back({L"lo", 1, "127.0.0.1"});
    information.m_vInterfaces.push_back({L"eth<0>&", 2, ""});
    information.m_vInterfaces.push_back({L"", 3, "10.1.2.3"});
    ASSERT_TRUE(WriteInternetProtocolPage(&information, &context));
    page = context.Take();
    EXPECT_TRUE(Has(page, "<title>Network Information</title>")) << page;
    EXPECT_TRUE(Has(page, "<tr><td>127.0.0.1</td></tr><tr><td>10.1.2.3</td></tr>")) << page;
    EXPECT_TRUE(Has(page, "<tr><td>lo</td><td>1</td><td>127.0.0.1</td></tr>")) << page;
    EXPECT_TRUE(Has(page, "<tr><td>eth&lt;0&gt;&amp;</td><td>2</td><td></td></tr>")) << page;
    EXPECT_TRUE(Has(page, "<tr><td></td><td>3</td><td>10.1.2.3</td></tr>")) << page;
}

// A row is a label and its path. The path is escaped, and a folder with an empty path keeps its
// row with an empty cell.
TEST(StatusPages, FoldersAreEscaped)
{
    CAdminContextDouble context;
    ASSERT_TRUE(WriteFilesAndFoldersPage({{"Data Folder", L"/srv/<data>&/"}, {"Old Data Folder", L""}}, &context));
    std::string page = context.Take();
    EXPECT_TRUE(Has(page, "<title>Files And Folders</title>")) << page;
    EXPECT_TRUE(Has(page, "<tr><th>Data Folder</th><td>/srv/&lt;data&gt;&amp;/</td></tr>")) << page;
    EXPECT_TRUE(Has(page, "<tr><th>Old Data Folder</th><td></td></tr>")) << page;
}

// Reports are plain text of what the writer put in the buffer, never beyond it; without a
// scheduler nothing is written.
TEST(StatusPages, ReportsArePlainTextWithinTheirBuffer)
{
    CAdminContextDouble context;
    // Both calls return false here, unlike the HTML pages, which answer a missing source with an
    // error text.
    EXPECT_FALSE(ReportSchedulerJobs(nullptr, &context));
    EXPECT_FALSE(WriteTextReport(nullptr, &context));
    EXPECT_TRUE(context.Take().empty());

    // The writer's return value is taken as the length but held within the buffer: 5 stays 5, -1
    // becomes 0 and 100 more than the buffer becomes its size.
    struct
    {
        int m_iClaimed;
        int m_iExpected;
    } cases[] = {{5, 5}, {-1, 0}, {STATUS_REPORT_SIZE + 100, STATUS_REPORT_SIZE}};
    for (const auto& c : cases)
    {
        int room = 0;
        ASSERT_TRUE(WriteTextReport(
            [&](char* buffer, int size) {
                room = size;
                // Fills the whole buffer whatever length is claimed, so the body's length depends
                // on the returned number alone.
                std::fill(buffer, buffer + size, 'r');
                return c.m_iClaimed;
            },
            &context));
        std::string reply = context.Take();
        EXPECT_EQ(STATUS_REPORT_SIZE, room);
        EXPECT_TRUE(Has(reply, "Content-Type: text/plain")) << reply.substr(0, 200);
        EXPECT_EQ(std::string(static_cast<size_t>(c.m_iExpected), 'r'), Body(reply)) << c.m_iClaimed;
    }

    // A new scheduler with no jobs added still gives a report, so only a null scheduler is
    // refused.
    CScheduler* scheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    scheduler->AddRef();
    EXPECT_TRUE(ReportSchedulerJobs(scheduler, &context));
    EXPECT_TRUE(Has(context.Take(), "Content-Type: text/plain"));
    scheduler->Release();
}

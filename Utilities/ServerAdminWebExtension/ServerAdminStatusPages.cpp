/*
 * Turns the server's running figures into HTML pages and plain-text reports. The handlers in the
 * second half fetch their sources from the extension, the hub or the network provider, and hand
 * them to a writer in the first half, which builds the whole answer in memory and sends it with
 * one call. Nothing is kept here between requests. The paged lists work in a fixed order: count,
 * let the paging block choose the range, then copy or read the rows, so a count and its rows may
 * differ when the list changes in between. A missing source ends as empty cells, a message or a
 * false return, depending on the page.
 */
#include "ServerAdminWebExtension/ServerAdminStatusPages.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "Data/LogRecorder.h"
#include "Hub/IAdministrationStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/AddressInformationMap.h"
#include "Network/ConnectionEntry.h"
#include "Network/ConnectionInterfaces.h"
#include "Network/NetworkInterfaces.h"
#include "Push/FCMXMPPClient.h"
#include "Registry/EventsHistory.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/UserDeviceCallEntry.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/Scheduler.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/ServerAdminConnectedPages.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "Storage/SoftwareUpdatesConfiguration.h"

namespace
{

// The head element is left open on purpose: each user adds its title and any refresh tag, then
// closes it.
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
// Kept as an array, not a pointer, because the log page takes its length with sizeof.
const char PAGE_END[] = "</body></html>";
// A reload asks for the same address again, so a reader of a paged list stays on the page of rows
// being viewed.
const char REFRESH_BUTTON[] = "<p><button type='button' onclick='window.location.reload();'>Refresh</button></p>";
// Room kept in the write queue for the reply's header lines.
const int HTTP_HEAD_ROOM = 512;

// The head, the heading and the "Main Menu" link; refresh in seconds when not negative.
std::string PageStart(const char* title, int refresh = -1)
{
    // The title goes into the markup twice and unescaped, so pass fixed text here, never text from
    // a peer or a device.
    std::string html = std::string(HTML_HEAD) + "<title>" + title + "</title>";
    // Zero is a real interval and still writes the tag; only a negative value, the default, leaves
    // the page without automatic refresh.
    if (refresh >= 0)
        html += "<meta http-equiv='refresh' content='" + std::to_string(refresh) + "'/>";
    return html + "</head><body><h1>" + title + "</h1><a href='main_menu'>Main Menu</a><br/>";
}

// Takes finished HTML and does not escape it. Callers wrap outside text in mu::HTMLText first;
// numbers and the formatted rates go in as they are.
std::string Cell(const std::string& html)
{
    return "<td>" + html + "</td>";
}

// Column names are written unescaped, so they must be literals. Their order has to match the order
// of the Cell calls that build the rows, as nothing else ties a value to its heading.
std::string HeaderRow(std::initializer_list<const char*> columns)
{
    std::string html = "<tr>";
    for (const char* column : columns)
        html += std::string("<th>") + column + "</th>";
    return html + "</tr>";
}

// Negative input is raised to zero before the cast; otherwise -1 would turn into
// 18446744073709551615 and show as an enormous rate.
std::string Bitrate(long long bytes)
{
    std::string text;
    mu::GetBitrateString(bytes > 0 ? static_cast<unsigned long long>(bytes) : 0ULL, text);
    return text;
}

// Same guard as in Bitrate: a negative total shows as zero instead of wrapping round in the
// unsigned cast.
std::string ByteCount(long long bytes)
{
    std::string text;
    mu::GetByteCountString(bytes > 0 ? static_cast<unsigned long long>(bytes) : 0ULL, text);
    return text;
}

// The format must hold exactly one conversion for a double, and a literal percent sign must be
// doubled. The result is cut at 63 characters; the headings passed here take 33 at 100.0%, so a
// longer heading needs a larger buffer.
std::string Percent(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Whole seconds, rounded down: 1999999 microseconds count as 1 second, and negative input counts
// as 0. The buffer starts as an empty string so that there is a valid text to return even if
// nothing is written to it.
std::string Duration(long long microseconds)
{
    char text[64] = "";
    mu::GetShortTimeSpanString(microseconds > 0 ? microseconds / 1000000 : 0, text, sizeof(text));
    return text;
}

bool WriteTextPlain(IWebServerExtContext* context, const char* text, int length)
{
    return mu::WriteHttpContent(200, "OK", "text/plain", false, text, length, context);
}

} // namespace

// Row names are placed as raw HTML and so must be fixed text, while paths are escaped, since a
// folder name may hold characters such as an ampersand. An empty path gives an empty cell, not a
// missing row.
bool WriteFilesAndFoldersPage(const std::vector<SFolderRow>& rows, IWebServerExtContext* context)
{
    std::string html = PageStart("Files And Folders") + "<table border='1'>";
    for (const SFolderRow& row : rows)
        html += std::string("<tr><th>") + row.m_pszName + "</th>" + Cell(mu::HTMLText(row.m_wsPath)) + "</tr>";
    html += std::string("</table>") + PAGE_END;
    return WriteHTMLPage(context, 200, "OK", html);
}

// Reloads every second, in step with the one-second wait time that the load is computed from. The
// two percentage headings appear only when their divisor is known and positive; the tables are
// written in every case, with zeros when nothing was gathered.
bool WriteTrafficSummaryPage(const STrafficFigures& figures, IWebServerExtContext* context)
{
    std::string html = PageStart("Traffic Summary", 1);
    // The microseconds all input threads together had in one second. The cast comes before the
    // multiplication, because 2148 threads would already overflow a 32-bit int.
    const long long allTime = static_cast<long long>(figures.m_iInputThreads) * 1000000LL;
    if (figures.m_bHasWaitTime && allTime > 0)
    {
        // Load is the share of that time not spent waiting. With 4 threads allTime is 4000000; a
        // wait of 3000000 leaves 1000000, shown as 25.0%. A summed wait above allTime would give a
        // negative load, so it is shown as 0.0.
        double load = figures.m_llWaitTime > allTime
                          ? 0.0
                          : double(allTime - figures.m_llWaitTime) / double(allTime) * 100.0;
        html += Percent("<br/><H2>Server Load: %.1f%%</H2>", load);
    }
    // An empty pool would mean a division by zero, so the heading is left out. 50 packets used out
    // of 200 show as 25.0%.
    if (figures.m_iPoolPackets > 0)
        html += Percent("<br/><H2>Packets Use: %.1f%%</H2>",
                        double(figures.m_iUsedPackets) / double(figures.m_iPoolPackets) * 100.0);
    // The rate columns come from the "Last" figures and the total columns from the running sums.
    // Both rows must keep this column order.
    html += "<h2>General Traffic</h2><table border='1'>" +
            HeaderRow({"Direction", "Data Rate", "Packets Per Second", "Total Data", "Total #packets"});
    html += "<tr>" + Cell("Received") + Cell(Bitrate(figures.m_iLastReceivedBytes)) +
            Cell(std::to_string(figures.m_iLastReceivedPackets)) + Cell(ByteCount(figures.m_llReceivedBytes)) +
            Cell(std::to_string(figures.m_llReceivedPackets)) + "</tr>";
    html += "<tr>" + Cell("Sent") + Cell(Bitrate(figures.m_iLastSentBytes)) +
            Cell(std::to_string(figures.m_iLastSentPackets)) + Cell(ByteCount(figures.m_llSentBytes)) +
            Cell(std::to_string(figures.m_llSentPackets)) + "</tr></table>";
    html += "<h2>Media Loss</h2><table border='1'>" +
            HeaderRow({"Packets Lost", "Long delay", "Long Queue", "Too many packets"});
    html += "<tr>" + Cell(std::to_string(figures.m_iLostPackets)) + Cell(std::to_string(figures.m_iLongDelay)) +
            Cell(std::to_string(figures.m_iLongQueue)) + Cell(std::to_string(figures.m_iTooManyPackets)) +
            "</tr></table>" + PAGE_END;
    return WriteHTMLPage(context, 200, "OK", html);
}

// Writes the push clients first and the general connections after them, so the push table is still
// shown when there are no connections to list. The names function may be empty; the name and
// country cells then stay blank.
bool WriteConnectionsPage(IAdministrationStatus* status, const std::vector<SFCMClientStatisticEntry>& pushClients,
                          const FAddressNames& names, const CURLParamsMap& parameters,
                          IWebServerExtContext* context)
{
    // The call with a null buffer only asks for the number of connections. Without a status the
    // total is 0, and the copy below then relies on the paging block giving an empty range, since
    // it uses status without testing it again.
    const int total = status ? std::max(0, status->GetConnections(nullptr, 0)) : 0;
    std::string paging;
    int first = 0;
    int last = 0;
    // Sets first and last to a half-open range: first is shown, last is not. The links go into
    // their own string because they are placed further down, under the total.
    mu::AddHTMLPagingBlock(paging, parameters, "connections", STATUS_ROWS_PER_PAGE, total, first, last);
    // A reversed range must be raised to zero before the cast, or the negative difference would
    // become a huge size_t and the allocation would fail.
    std::vector<SConnectionEntry> rows(static_cast<size_t>(std::max(0, last - first)));
    int filled = rows.empty() ? 0 : status->GetConnections(first, rows.data(), static_cast<int>(rows.size()));
    // The list can shrink between the count and the copy, and the loop below trusts this number as
    // its bound. If 20 rows were asked for and 17 came back, 17 are shown and the 3 untouched
    // entries are not; a result above the room given is cut to the room.
    filled = std::min(std::max(0, filled), static_cast<int>(rows.size()));

    // Built by hand instead of with PageStart because of the extra Debug link beside the main
    // menu. A change to the common page head has to be made in both places. The refresh interval
    // depends on the number of rows shown, not on the total.
    std::string html = std::string(HTML_HEAD) + "<title>Connections</title><meta http-equiv='refresh' content='" +
                       std::to_string(GetStatusListRefreshSeconds(filled)) +
                       "'/></head><body><h1>Connections</h1><a href='main_menu'>Main Menu</a> "
                       "<a href='report_connections_state'>Debug</a><br/>";
    if (!pushClients.empty())
    {
        html += "<h2>FCM Connections</h2><table border='1'>" +
                HeaderRow({"Application", "State", "#Sent", "#Received", "#Reconnections", "#Acks", "#Naks",
                           "#Receipts", "#Controls"});
        for (const SFCMClientStatisticEntry& client : pushClients)
            html += "<tr>" + Cell(mu::HTMLText(client.m_sAppName)) + Cell(mu::HTMLText(client.m_sState)) +
                    Cell(std::to_string(client.m_uiDataMessagesSent)) +
                    Cell(std::to_string(client.m_uiUpstreamMessages)) +
                    Cell(std::to_string(client.m_uiReconnections)) + Cell(std::to_string(client.m_uiAcks)) +
                    Cell(std::to_string(client.m_uiNacks)) + Cell(std::to_string(client.m_uiReceipts)) +
                    Cell(std::to_string(client.m_uiControlMessages)) + "</tr>";
        html += "</table>";
    }
    // Tests the rows copied, not the total, so this message also appears when connections were
    // counted but were gone by the time of the copy. The paging links are not written in that
    // case.
    if (filled == 0)
    {
        html += std::string("<p>No connections found.</p>") + PAGE_END;
        return WriteHTMLPage(context, 200, "OK", html);
    }
    html += "<h2>General Connections</h2><p><b>Total:</b> " + std::to_string(total) + "</p>" + paging;
    html += "<table border='1'>" + HeaderRow({"Address", "Port", "Name", "Country", "Type", "Security", "Application",
                                              "Version", "Duration", "Title", "Received Bitrate", "Sent Bitrate"});
    for (int i = 0; i < filled; ++i)
    {
        const SConnectionEntry& row = rows[static_cast<size_t>(i)];
        std::string name;
        std::string country;
        // Calling an empty std::function throws, so it is tested first. Rows without an address
        // skip the lookup and keep both texts empty.
        if (names && !row.m_sRemoteAddress.empty())
            names(row.m_sRemoteAddress, name, country);
        // A port of zero or less means there is none to show and leaves the cell blank. The cells
        // follow the twelve headings above one by one.
        html += "<tr>" + Cell(mu::HTMLText(row.m_sRemoteAddress)) +
                Cell(row.m_iRemotePort > 0 ? std::to_string(row.m_iRemotePort) : std::string()) +
                Cell(mu::HTMLText(name)) + Cell(mu::HTMLText(country)) + Cell(mu::HTMLText(row.m_sFormat)) +
                Cell(mu::HTMLText(row.m_sSecurity)) + Cell(mu::HTMLText(row.m_wsRemoteSoftwareName)) +
                Cell(mu::HTMLText(row.m_wsRemoteSoftwareDetails)) + Cell(Duration(row.m_llConnectedTime)) +
                Cell(mu::HTMLText(row.m_wsTitle)) + Cell(Bitrate(row.m_iReceivedBytes)) +
                Cell(Bitrate(row.m_iSentBytes)) + "</tr>";
    }
    html += std::string("</table>") + PAGE_END;
    return WriteHTMLPage(context, 200, "OK", html);
}

// Follows the same count, range, copy order as the connections page, and relies in the same way on
// an empty range when there is no status.
bool WriteCallsPage(IAdministrationStatus* status, const CURLParamsMap& parameters, IWebServerExtContext* context)
{
    const int total = status ? std::max(0, status->GetUserDeviceCalls(nullptr, 0)) : 0;
    std::string paging;
    int first = 0;
    int last = 0;
    mu::AddHTMLPagingBlock(paging, parameters, "calls", STATUS_ROWS_PER_PAGE, total, first, last);
    std::vector<SUserDeviceCallEntry> rows(static_cast<size_t>(std::max(0, last - first)));
    int filled = rows.empty() ? 0 : status->GetUserDeviceCalls(first, rows.data(), static_cast<int>(rows.size()));
    // Keeps the loop inside the rows really copied, should calls end between the count and the
    // copy.
    filled = std::min(std::max(0, filled), static_cast<int>(rows.size()));

    std::string html = PageStart("User Device Calls", GetStatusListRefreshSeconds(filled));
    if (filled == 0)
    {
        html += std::string("<p>No calls found.</p>") + PAGE_END;
        return WriteHTMLPage(context, 200, "OK", html);
    }
    html += paging + "<table border='1'>" + HeaderRow({"User", "Device"});
    for (int i = 0; i < filled; ++i)
    {
        const SUserDeviceCallEntry& row = rows[static_cast<size_t>(i)];
        std::wstring device;
        // Asked row by row, and so only for the calls on the shown page. On failure the text is
        // cleared, so that anything left in it by the failed call does not reach the page; the row
        // itself is still listed.
        if (!status->GetDeviceName(static_cast<int>(row.m_uiDeviceID), device))
            device.clear();
        html += "<tr>" + Cell(mu::HTMLText(row.m_wsUserName)) + Cell(mu::HTMLText(device)) + "</tr>";
    }
    html += std::string("</table>") + PAGE_END;
    return WriteHTMLPage(context, 200, "OK", html);
}

// Has no automatic refresh, so the reader's place in the log is not lost; the button reloads on
// demand.
bool WriteLatestLogMessagesPage(CLogRecorder* recorder, IWebServerExtContext* context)
{
    if (!recorder)
        return WriteHTMLTextError(context, "No log recorder");
    std::string html = PageStart("Latest Log Messages") + REFRESH_BUTTON;
    // The whole answer (header lines, page, closing tags) must fit in the queue as it is now:
    // a body refused after its header would leave the reply cut.
    const int room = context->GetAvailableWriteQueueLength() - HTTP_HEAD_ROOM -
                     static_cast<int>(sizeof(PAGE_END) - 1);
    // With 100000 bytes free the limit is 100000 - 512 - 14 = 99474, 14 being the length of the
    // closing tags. With 400 free the difference is -126 and is raised to 0. The heading already
    // in html is not taken off the limit. The closing tags must be added after this call, as the
    // room was reserved for them.
    recorder->AppendHTMLTable(html, std::max(0, room));
    html += PAGE_END;
    return WriteHTMLPage(context, 200, "OK", html);
}

// Unlike the other paged lists this one copies no block of rows: it reads the entries one at a
// time by their index in the history.
bool WriteLatestEventsPage(CEventsHistory* history, const CURLParamsMap& parameters, IWebServerExtContext* context)
{
    if (!history)
        return WriteHTMLTextError(context, "No events histor");
    std::string html = PageStart("Latest Events") + REFRESH_BUTTON;
    const int total = history->GetNumberOfEntries();
    if (total <= 0)
    {
        html += std::string("<p>No events listed.</p>") + PAGE_END;
        return WriteHTMLPage(context, 200, "OK", html);
    }
    int first = 0;
    int last = 0;
    // Here the links are appended straight to the page, so this call has to stay between the
    // heading and the table.
    mu::AddHTMLPagingBlock(html, parameters, "latest_events", STATUS_ROWS_PER_PAGE, total, first, last);
    html += "<table border='1'>" + HeaderRow({"Time", "Device", "Type", "Index", "Value"});
    for (int i = first; i < last; ++i)
    {
        int number = 0;
        // The entry's number and comment are fetched because the call returns everything together,
        // but they are not shown.
        std::wstring time, device, type, element, value, comment;
        // An index that no longer has an entry ends the list early; the rows read so far are kept
        // and the table is still closed properly.
        if (!history->GetEventEntry(i, number, time, device, type, element, value, comment))
            break;
        html += "<tr>" + Cell(mu::HTMLText(time)) + Cell(mu::HTMLText(device)) + Cell(mu::HTMLText(type)) +
                Cell(mu::HTMLText(element)) + Cell(mu::HTMLText(value)) + "</tr>";
    }
    html += std::string("</table>") + PAGE_END;
    return WriteHTMLPage(context, 200, "OK", html);
}

// Addresses and interfaces are reported independently, so either part may be missing while the
// other is shown.
bool WriteInternetProtocolPage(const SNetworkInformation* information, IWebServerExtContext* context)
{
    if (!information)
        return WriteHTMLTextError(context, "No network information");
    std::string html = PageStart("Network Information");
    if (information->m_vAddresses.empty())
        html += "<p>No local addresses list</p>";
    else
    {
        html += "<table border='1'>" + HeaderRow({"Address"});
        for (const std::string& address : information->m_vAddresses)
            html += "<tr>" + Cell(mu::HTMLText(address)) + "</tr>";
        html += "</table><br/>";
    }
    // Two different cases: no interface list could be had at all, or there was one and it was
    // empty. The flag is what tells them apart, as the vector is empty in both.
    if (!information->m_bHasInterfaceList)
        html += "<p>No network interfaces information</p>";
    else if (information->m_vInterfaces.empty())
        html += "<p>No network interfaces found</p>";
    else
    {
        html += "<table border='1'>" + HeaderRow({"Name", "Priority", "Address"});
        for (const SNetworkInterfaceRow& row : information->m_vInterfaces)
            html += "<tr>" + Cell(mu::HTMLText(row.m_wsName)) + Cell(std::to_string(row.m_iPriority)) +
                    Cell(mu::HTMLText(row.m_sAddress)) + "</tr>";
        html += "</table>";
    }
    html += PAGE_END;
    return WriteHTMLPage(context, 200, "OK", html);
}

// Runs the report once, into a buffer that lives only for this call, and sends the result as plain
// text, so no HTML escaping is applied.
bool WriteTextReport(const FTextReport& report, IWebServerExtContext* context)
{
    // An empty std::function would throw when called. This tests only the function, not any
    // pointer it has captured; that is the caller's task.
    if (!report)
        return false;
    // One byte more than the writer is told about, all zeros, so a terminator placed just after a
    // full report still falls inside the buffer.
    std::vector<char> buffer(STATUS_REPORT_SIZE + 1, '\0');
    int length = report(buffer.data(), STATUS_REPORT_SIZE);
    // The writer's result is not taken on trust: a negative length becomes 0, and 70000 becomes
    // 65536, so that no more than the stated room is ever sent.
    length = std::min(std::max(0, length), STATUS_REPORT_SIZE);
    return WriteTextPlain(context, buffer.data(), length);
}

bool ReportSchedulerJobs(IScheduler* scheduler, IWebServerExtContext* context)
{
    if (!scheduler)
        return false;
    // The raw pointer may be captured because the function is called before WriteTextReport
    // returns and is not kept.
    return WriteTextReport([scheduler](char* buffer, int size) { return scheduler->PrintQueue(buffer, size); },
                           context);
}

bool FilesAndFolders(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                     const std::string&, const CURLParamsMap&, bool)
{
    // The file names below are joined directly to this text, so the paths are right only if it
    // ends with a folder separator.
    const std::wstring data = extension->GetDataFolder();
    // A row keeps just the pointer to its name, so names must outlive the rows; string literals
    // do.
    std::vector<SFolderRow> rows = {
        {"Data Folder", data},
        {"Old Data Folder", std::wstring()},
        {"Parameters File", data + L"ServerParameters.xml"},
        {"Parameters Backup File", data + L"ServerParameters.bak"},
    };
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    CMediaRecorderConfiguration* recorder = extension->GetMediaRecorderConfigPtr();
    // A missing configuration still gives its row, with an empty path, so the reader sees that the
    // folder is not set.
    rows.push_back({"Recordings", recorder ? recorder->GetRootDir(EFTC_RECORDING) : std::wstring()});
    rows.push_back({"Downloads", recorder ? recorder->GetRootDir(EFTC_DOWNLOADS) : std::wstring()});
    CSoftwareUpdatesConfiguration* updates = hub ? hub->GetSoftwareUpdatesConfigPtr() : nullptr;
    rows.push_back({"Software Updates", updates ? updates->GetRootDirectory() : std::wstring()});
    // This row, in contrast, is left out altogether when there is no events history; it is present
    // with an empty path when only the configuration is missing.
    if (CEventsHistory* history = extension->GetEventsHistory())
    {
        CMediaRecorderConfiguration* configuration = history->GetRecorderConfiguration();
        rows.push_back({"Events History", configuration ? configuration->GetRootDir(EFTC_RECORDING) : std::wstring()});
    }
    rows.push_back({"Users", extension->GetUsersFolder()});
    return WriteFilesAndFoldersPage(rows, context);
}

bool TrafficSummary(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                    const std::string&, const CURLParamsMap&, bool)
{
    // All figures start at zero. Without a hub they stay so, and the page then omits both
    // percentage headings.
    STrafficFigures figures;
    if (CMessagingProtocolManagement* hub = extension->GetProtocolManagement())
    {
        figures.m_iInputThreads = hub->GetNumRunningInputThreads();
        // The return value says whether the wait time is known; the writer must not use
        // m_llWaitTime without checking it.
        figures.m_bHasWaitTime = hub->GetLastSecondInputWaitTime(figures.m_llWaitTime);
        figures.m_iPoolPackets = hub->GetCurrentBinaryPacketsPoolSize();
        figures.m_iUsedPackets = hub->GetBinaryPacketsUsedPoolSize();
        // The arguments are filled by reference in the order total bytes, total packets, last
        // bytes, last packets. The types allow a mix-up within each pair to compile, so keep the
        // order.
        hub->GetReceivedSummary(figures.m_llReceivedBytes, figures.m_llReceivedPackets, figures.m_iLastReceivedBytes,
                                figures.m_iLastReceivedPackets);
        hub->GetSentSummary(figures.m_llSentBytes, figures.m_llSentPackets, figures.m_iLastSentBytes,
                            figures.m_iLastSentPackets);
        hub->GetMediaPacketLossStatistics(figures.m_iLostPackets, figures.m_iLongDelay, figures.m_iLongQueue,
                                          figures.m_iTooManyPackets);
    }
    return WriteTrafficSummaryPage(figures, context);
}

bool Connections(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                 const std::string&, const CURLParamsMap& parameters, bool)
{
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    std::vector<SFCMClientStatisticEntry> pushClients;
    if (hub)
    {
        // First the count with a null buffer, then the copy into that much room. The second resize
        // drops entries that were not filled: of 5 counted with 3 copied, 3 remain, and a result
        // of 6 is held to 5.
        int count = hub->GetFCMClientStatistics(nullptr, 0);
        if (count > 0)
        {
            pushClients.resize(static_cast<size_t>(count));
            int filled = hub->GetFCMClientStatistics(pushClients.data(), count);
            pushClients.resize(static_cast<size_t>(std::min(std::max(0, filled), count)));
        }
    }
    CAddressInformationMap* map = hub ? hub->GetAddressInformationMap() : nullptr;
    // Stays empty without a map, which the page writer takes as "no names known". The captured map
    // pointer is used only during the call below.
    FAddressNames names;
    if (map)
        names = [map](const std::string& address, std::string& name, std::string& country) {
            // Without waiting: a new address starts its lookup and shows empty cells for now.
            map->LookupAddress(address, 0, name, country);
        };
    return WriteConnectionsPage(extension->GetAdministrationStatus(), pushClients, names, parameters, context);
}

bool Calls(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
           const std::string&, const CURLParamsMap& parameters, bool)
{
    // A null status is passed on as it is; the writer turns it into a total of zero.
    return WriteCallsPage(extension->GetAdministrationStatus(), parameters, context);
}

bool LatestLogMessages(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                       IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    return WriteLatestLogMessagesPage(extension->GetLogRecorder(), context);
}

bool LatestEvents(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                  const std::string&, const CURLParamsMap& parameters, bool)
{
    return WriteLatestEventsPage(extension->GetEventsHistory(), parameters, context);
}

bool InternetProtocol(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                      IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    INetworkConnectionsProvider* provider = extension->GetNetworkProvider();
    // Null is how the writer learns that nothing could be gathered, as distinct from a filled
    // structure with empty lists.
    if (!provider)
        return WriteInternetProtocolPage(nullptr, context);
    SNetworkInformation information;
    // Room for a dotted address and its end.
    char address[64];
    // The number of addresses is not known beforehand: the index rises from 0 until the provider
    // returns false.
    for (int i = 0; provider->GetLocalIPAddress(i, address); ++i)
    {
        // Forces an end inside the array, so that making a string from it cannot read past the
        // last byte.
        address[sizeof(address) - 1] = '\0';
        information.m_vAddresses.push_back(address);
    }
    if (INetworkInterfaces* interfaces = provider->GetNetworkInterfaces())
    {
        // Set before the count is known, so that a list with no interfaces is reported as empty
        // and not as unavailable.
        information.m_bHasInterfaceList = true;
        const int count = interfaces->GetNumInterfaces();
        for (int i = 0; i < count; ++i)
        {
            // Made anew for each interface. A null name or address must not be assigned to a
            // string, so it is skipped and leaves the field empty while the row is still listed.
            SNetworkInterfaceRow row;
            if (const wchar_t* name = interfaces->GetName(i))
                row.m_wsName = name;
            row.m_iPriority = interfaces->GetPriority(i);
            if (const char* text = interfaces->GetAddress(i))
                row.m_sAddress = text;
            information.m_vInterfaces.push_back(row);
        }
    }
    return WriteInternetProtocolPage(&information, context);
}

bool ReportMainSchedulerJobs(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                             IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    // A missing hub and a missing scheduler both end as a null pointer, which ReportSchedulerJobs
    // answers with false.
    return ReportSchedulerJobs(hub ? hub->GetScheduler() : nullptr, context);
}

bool ReportStorageSchedulerJobs(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                                IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    return ReportSchedulerJobs(hub ? hub->GetLocalStorageScheduler() : nullptr, context);
}

bool ReportSendingSchedulerJobs(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                                IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    return ReportSchedulerJobs(hub ? hub->GetSendingScheduler() : nullptr, context);
}

bool ReportRecordingState(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                          IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    // Tested here because the lambda below is never empty: WriteTextReport would accept it and the
    // call would go through a null hub.
    if (!hub)
        return false;
    return WriteTextReport([hub](char* buffer, int size) { return hub->ReportRecordingState(buffer, size); }, context);
}

// Reached from the Debug link on the connections page. The hub is checked before the lambda
// captures it, for the same reason as in ReportRecordingState.
bool ReportConnectionsState(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                            IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    if (!hub)
        return false;
    return WriteTextReport([hub](char* buffer, int size) { return hub->ReportConnectionsState(buffer, size); },
                           context);
}

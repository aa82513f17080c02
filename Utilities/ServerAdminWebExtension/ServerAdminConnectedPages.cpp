/*
 * Builds the self-reloading status pages of connected devices, connected users, file uploads and
 * file downloads. A page is described by a constant with its title and columns, and by small
 * functions that query, order and write its rows; two templates turn these into HTML. One template
 * counts and then copies the whole list, the other copies a single page of it. The route functions
 * at the end only fetch the status interface and pass it on, and a null interface gives the page
 * of an empty list. The column lists and the functions that write the cells are tied by position
 * alone and must be changed together.
 */
#include "ServerAdminWebExtension/ServerAdminConnectedPages.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Data/HTMLEscapes.h"
#include "Hub/IAdministrationStatus.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/ConnectedUserEntry.h"
#include "Runtime/Sticky.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "Storage/FileDownloadEntry.h"
#include "Storage/FileUploadEntry.h"

namespace
{

// Sets the size of the row buffer, the room given to the query and the step of the paging links,
// which have to agree.
const int ROWS_PER_PAGE = 20;

// What a list page looks like around its rows.
struct SListPage
{
    const char* m_pszTitle;
    // Shown in place of the table when there are no rows.
    const char* m_pszEmptyText;
    // Looked at by WriteStatusList; WritePagedStatusList writes the total whatever the flag says.
    bool m_bShowsTotal;
    // Points to a constant array that outlives the page description; m_iNumColumns is its length.
    const char* const* m_ppszColumns;
    int m_iNumColumns;
};

// Same order as the cells in AppendConnectedDeviceCells. A column added here needs its cell at the
// same place there, or the values slide under the wrong heads.
const char* const DEVICE_COLUMNS[] = {"IP Address",  "Device ID",        "Device Name",
                                      "Version",     "Received Bitrate", "Received Packets",
                                      "Frame Rate",  "Sent Bitrate",     "Sent Packets"};
const char* const USER_COLUMNS[] = {"IP Address", "User Name", "Sent Rate", "Received Rate"};
// The cells are written in this order by the row function in WriteFileUploadsPage.
const char* const UPLOAD_COLUMNS[] = {"IP Address",  "File Path",    "Progress", "Rate",     "Packets/second",
                                      "Sent Size",   "Sent Packets", "Status",   "Idle Time"};
// The cells are written in this order by the row function in WriteFileDownloadsPage.
const char* const DOWNLOAD_COLUMNS[] = {"Source",         "File Path",     "Progress",        "Rate",
                                        "Packets/second", "Received Size", "Received Packets"};

// Gives two initializers, the array and its length. It works on real arrays only; for a pointer
// the sizeof division would not give the number of columns.
#define COLUMNS(list) list, int(sizeof(list) / sizeof(list[0]))
const SListPage DEVICES_PAGE = {"Connected Devices", "No connected devices found.", true, COLUMNS(DEVICE_COLUMNS)};
const SListPage USERS_PAGE = {"Connected Users", "No connected users found.", true, COLUMNS(USER_COLUMNS)};
const SListPage UPLOADS_PAGE = {"File Uploads", "No file uploads found.", false, COLUMNS(UPLOAD_COLUMNS)};
const SListPage DOWNLOADS_PAGE = {"File Downloads", "No file downloads found.", false, COLUMNS(DOWNLOAD_COLUMNS)};
#undef COLUMNS

// Takes finished HTML: text from devices and users must go through mu::HTMLText before it gets
// here.
std::string Cell(const std::string& html)
{
    return "<td>" + html + "</td>";
}

// Takes a signed number; the unsigned 64-bit totals of the transfers go to std::to_string
// directly, which keeps their full range.
std::string Number(long long value)
{
    return std::to_string(value);
}

// A figure of the last period as a bit rate; a negative count is none.
std::string Bitrate(long long bytes)
{
    std::string text;
    // The test comes before the cast, since -1 cast to unsigned would be shown as an enormous
    // rate.
    mu::GetBitrateString(bytes > 0 ? static_cast<unsigned long long>(bytes) : 0ULL, text);
    return text;
}

std::string ByteCount(unsigned long long bytes)
{
    std::string text;
    mu::GetByteCountString(bytes, text);
    return text;
}

// The four bytes of the number, most significant first.
std::string VersionText(int version)
{
    unsigned int bytes = static_cast<unsigned int>(version);
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (bytes >> 24) & 0xFFu, (bytes >> 16) & 0xFFu,
                  (bytes >> 8) & 0xFFu, bytes & 0xFFu);
    return text;
}

// The portion done as a whole percentage, truncated; out-of-range portions at the nearer end.
std::string Progress(double portion)
{
    double percent = portion * 100.0;
    // The limits are tested before the conversion because converting a double outside the range of
    // int is undefined. 0.678 gives 67%, 0.999 still 99%, 1.5 gives 100%; a negative portion or a
    // NaN fails both tests and gives 0%.
    int whole = percent >= 100.0 ? 100 : (percent > 0.0 ? static_cast<int>(percent) : 0);
    return std::to_string(whole) + "%";
}

// The rows only set the reload delay. Title and column names are constants of this code and go in
// unescaped.
std::string PageHead(const SListPage& page, int rows)
{
    return std::string("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
           page.m_pszTitle + "</title><meta http-equiv='refresh' content='" +
           std::to_string(GetStatusListRefreshSeconds(rows)) + "'/></head><body><h1>" + page.m_pszTitle +
           "</h1><p><a href='main_menu'>Main Menu</a></p>";
}

// The table's opening and its row of column names.
std::string TableHead(const SListPage& page)
{
    // The table is left open; the caller appends the rows and closes it.
    std::string html = "<table border='1'><tr>";
    for (int i = 0; i < page.m_iNumColumns; ++i)
        html += std::string("<th>") + page.m_ppszColumns[i] + "</th>";
    return html + "</tr>";
}

// The page of the rows the query gives: a count first, then one copy of at most that many
// rows, which prepare may reorder; appendRow writes the cells of one row.
template <class TEntry, class FQuery, class FPrepare, class FRow>
bool WriteStatusList(IWebServerExtContext* context, const SListPage& page, FQuery query, FPrepare prepare,
                     FRow appendRow)
{
    // Called with no buffer, the query only counts. A negative answer is taken as an empty list.
    int total = std::max(0, query(nullptr, 0));
    std::string html = PageHead(page, total);
    MultObjPtr<TEntry> rows(total);
    // The array is as long as the list, so a failed allocation is answered with an error page
    // instead of being used.
    if (total > 0 && !rows)
        return WriteHTMLTextError(context, "Not enough memory for the list.");
    // Rows gone since the count are not shown; rows come since are not copied.
    int filled = total > 0 ? std::min(std::max(0, query(rows.Get(), total)), total) : 0;
    // Reached for an empty list and also when the rows all went away between the count and the
    // copy.
    if (filled == 0)
    {
        html += std::string("<p>") + page.m_pszEmptyText + "</p></body></html>";
        return WriteHTMLPage(context, 200, "OK", html);
    }
    // Only the filled rows are passed; the rest of the array holds no data.
    prepare(rows.Get(), filled);
    // Counts the rows shown, which may be fewer than the first count.
    if (page.m_bShowsTotal)
        html += "<p><b>Total:</b> " + std::to_string(filled) + "</p>";
    html += TableHead(page);
    for (int i = 0; i < filled; ++i)
    {
        html += "<tr>";
        appendRow(rows.Get()[i], html);
        html += "</tr>";
    }
    html += "</table></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// The prepare step of lists that are shown in the order the query gives.
template <class TEntry>
void KeepOrder(TEntry*, int)
{
}

// One page of ROWS_PER_PAGE rows of a long list, chosen by "from": the page's rows and the
// list's total come from one query (pageQuery(first, rows, room, total)) that copies only those
// rows; "from" past the end gives the first page. prepare may reorder the page's rows.
template <class TEntry, class FPageQuery, class FPrepare, class FRow>
bool WritePagedStatusList(IWebServerExtContext* context, const SListPage& page, const char* pageUrl,
                          const CURLParamsMap& parameters, FPageQuery pageQuery, FPrepare prepare, FRow appendRow)
{
    std::vector<TEntry> rows(ROWS_PER_PAGE);
    // A missing or negative "from" asks for the first row.
    int asked = std::max(0, parameters.GetParamInt("from", 0));
    int total = 0;
    int filled = pageQuery(asked, rows.data(), ROWS_PER_PAGE, total);
    std::string paging;
    int first = 0;
    int last = 0;
    // Works out from the parameters and the total which page is valid, and reports its start in
    // first.
    mu::AddHTMLPagingBlock(paging, parameters, pageUrl, ROWS_PER_PAGE, std::max(0, total), first, last);
    // The rows were copied before the total was known. With 45 rows and "from" at 60 the block
    // falls back to 0, which differs from 60, so the rows in hand do not belong to the page and
    // are fetched again.
    if (first != asked)
    {
        // Cleared first, so that nothing of the earlier query can be shown.
        rows.assign(ROWS_PER_PAGE, TEntry());
        filled = pageQuery(0, rows.data(), ROWS_PER_PAGE, total);
        paging.clear();
        // The empty parameters keep the old "from" out, and the block is built anew because the
        // second query may have given another total.
        mu::AddHTMLPagingBlock(paging, CURLParamsMap(), pageUrl, ROWS_PER_PAGE, std::max(0, total), first, last);
    }
    total = std::max(0, total);
    // Keeps the loop below within the buffer whatever count the query returns.
    filled = std::min(std::max(0, filled), ROWS_PER_PAGE);
    // The delay follows the rows on this page, not the total: a full page reloads after 20 / 2 + 3
    // = 13 seconds even if thousands are connected.
    std::string html = PageHead(page, filled);
    if (total == 0)
    {
        html += std::string("<p>") + page.m_pszEmptyText + "</p></body></html>";
        return WriteHTMLPage(context, 200, "OK", html);
    }
    prepare(rows.data(), filled);
    html += "<p><b>Total:</b> " + std::to_string(total) + "</p>" + paging + TableHead(page);
    for (int i = 0; i < filled; ++i)
    {
        html += "<tr>";
        appendRow(rows[static_cast<size_t>(i)], html);
        html += "</tr>";
    }
    html += "</table></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

} // namespace

// Uses the column list of the devices page, so the head fits AppendConnectedDeviceCells wherever
// both are used.
std::string ConnectedDevicesTableHead()
{
    return TableHead(DEVICES_PAGE);
}

// Appends the nine cells in the order of DEVICE_COLUMNS, without the row tags, which the caller
// writes. The address and the name are escaped; the other cells are formatted numbers.
void AppendConnectedDeviceCells(IAdministrationStatus* status, const SConnectedDeviceEntry& row, std::string& html)
{
    int device = static_cast<int>(row.m_uiDeviceID);
    html += Cell(mu::HTMLText(row.m_sRemoteAddress));
    html += Cell(Number(row.m_uiDeviceID));
    html += Cell(mu::HTMLText(row.m_wsDeviceName));
    html += Cell(VersionText(row.m_iVersionNumber));
    html += Cell(Bitrate(row.m_iReceivedBytes));
    html += Cell(Number(row.m_uiReceivedPackets));
    // Not part of the copied row: it is asked for separately for each device, so it can be
    // slightly newer than the other cells. Without a status interface it is 0.
    html += Cell(Number(status ? status->GetDeviceLastFrameStartCountSummary(device) : 0));
    html += Cell(Bitrate(row.m_iSentBytes));
    html += Cell(Number(row.m_uiSentPackets));
}

std::string ConnectedUsersTableHead()
{
    return TableHead(USERS_PAGE);
}

// Sent comes before received here, the other way round than for devices, as in USER_COLUMNS.
void AppendConnectedUserCells(const SConnectedUserEntry& row, std::string& html)
{
    html += Cell(mu::HTMLText(row.m_sRemoteAddress));
    html += Cell(mu::HTMLText(row.m_wsUserName));
    html += Cell(Bitrate(row.m_iSentBytes));
    html += Cell(Bitrate(row.m_iReceivedBytes));
}

int GetStatusListRefreshSeconds(int rows)
{
    // Longer lists reload less often. The division drops the remainder: 0 and 1 rows give 3
    // seconds, 5 rows give 5, and a negative count is treated as 0.
    return (rows > 0 ? rows : 0) / 2 + 3;
}

bool WriteConnectedDevicesPage(IAdministrationStatus* status, IWebServerExtContext* context,
                               const CURLParamsMap& parameters)
{
    return WritePagedStatusList<SConnectedDeviceEntry>(
        context, DEVICES_PAGE, "connected_devices", parameters,
        [status](int first, SConnectedDeviceEntry* rows, int room, int& total) {
            // Set here because with a null status nothing else would write it, and the total
            // decides whether the page is shown as empty.
            total = 0;
            return status ? status->GetAllConnectedDevicesPage(first, rows, room, total) : 0;
        },
        [](SConnectedDeviceEntry* rows, int count) {
            // Sorts by device ID within the copied page only; which devices are on which page is
            // decided by the query.
            std::stable_sort(rows, rows + count, [](const SConnectedDeviceEntry& a, const SConnectedDeviceEntry& b) {
                return a.m_uiDeviceID < b.m_uiDeviceID;
            });
        },
        [status](const SConnectedDeviceEntry& row, std::string& html) { AppendConnectedDeviceCells(status, row, html); });
}

bool WriteConnectedUsersPage(IAdministrationStatus* status, IWebServerExtContext* context,
                             const CURLParamsMap& parameters)
{
    return WritePagedStatusList<SConnectedUserEntry>(
        context, USERS_PAGE, "connected_users", parameters,
        [status](int first, SConnectedUserEntry* rows, int room, int& total) {
            total = 0;
            return status ? status->GetConnectedUsersPage(first, rows, room, total) : 0;
        },
        KeepOrder<SConnectedUserEntry>,
        [](const SConnectedUserEntry& row, std::string& html) { AppendConnectedUserCells(row, html); });
}

bool WriteFileUploadsPage(IAdministrationStatus* status, IWebServerExtContext* context)
{
    // With a null status the count is 0, so the template neither copies nor writes a row.
    return WriteStatusList<SFileUploadEntry>(
        context, UPLOADS_PAGE,
        [status](SFileUploadEntry* rows, int room) { return status ? status->GetFileUploadsSummary(rows, room) : 0; },
        KeepOrder<SFileUploadEntry>,
        [](const SFileUploadEntry& row, std::string& html) {
            html += Cell(mu::HTMLText(row.m_sRemoteAddress));
            html += Cell(mu::HTMLText(row.m_wsPath));
            html += Cell(Progress(row.m_dPortionDone));
            html += Cell(Bitrate(row.m_uiLastPeriodBytes));
            html += Cell(Number(row.m_uiLastPeriodPackets));
            html += Cell(ByteCount(row.m_ullTotalBytes));
            html += Cell(std::to_string(row.m_ullTotalPackets));
            html += Cell(mu::HTMLText(row.m_sState));
            html += Cell(std::to_string(row.m_ullIdleLimit / 1000000ULL) + " sec");
        });
}

bool WriteFileDownloadsPage(IAdministrationStatus* status, IWebServerExtContext* context)
{
    return WriteStatusList<SFileDownloadEntry>(
        context, DOWNLOADS_PAGE,
        [status](SFileDownloadEntry* rows, int room) {
            return status ? status->GetFileDownloadsSummary(rows, room) : 0;
        },
        KeepOrder<SFileDownloadEntry>,
        [status](const SFileDownloadEntry& row, std::string& html) {
            std::string source;
            // A device ID other than 0 marks a transfer from a device, shown by name or, for lack
            // of one, as for example "Device 12". With 0 the remote address is shown.
            if (row.m_iDeviceID != 0)
            {
                std::wstring name;
                // The pointer needs no test here: this runs for copied rows only, and a null
                // status gives none.
                if (status->GetDeviceName(row.m_iDeviceID, name) && !name.empty())
                    source = mu::HTMLText(name);
                else
                    source = "Device " + std::to_string(row.m_iDeviceID);
            }
            else
                source = mu::HTMLText(row.m_sRemoteAddress);
            html += Cell(source);
            html += Cell(mu::HTMLText(row.m_wsPath));
            html += Cell(Progress(row.m_dPortionDone));
            html += Cell(Bitrate(row.m_uiLastPeriodBytes));
            html += Cell(Number(row.m_uiLastPeriodBlocks));
            html += Cell(ByteCount(row.m_ullTotalBytes));
            html += Cell(std::to_string(row.m_ullTotalBlocks));
        });
}

// The page depends on the status queries and "from" alone; session, path and the body flag are not
// used.
bool ConnectedDevices(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                      const std::string&, const CURLParamsMap& parameters, bool)
{
    return WriteConnectedDevicesPage(extension->GetAdministrationStatus(), context, parameters);
}

bool ConnectedUsers(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                    const std::string&, const CURLParamsMap& parameters, bool)
{
    return WriteConnectedUsersPage(extension->GetAdministrationStatus(), context, parameters);
}

bool FileUploads(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                 const std::string&, const CURLParamsMap&, bool)
{
    return WriteFileUploadsPage(extension->GetAdministrationStatus(), context);
}

bool FileDownloads(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                   const std::string&, const CURLParamsMap&, bool)
{
    return WriteFileDownloadsPage(extension->GetAdministrationStatus(), context);
}

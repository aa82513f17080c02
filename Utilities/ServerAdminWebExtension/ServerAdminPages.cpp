/*
 * Builds the main menu of the administration site and the replies its other pages share: whole
 * pages, errors, redirects, the login form and the login pause page. The page writers end in
 * WriteHTMLPage, while redirects go through a writer of their own. The menu is driven by tables:
 * MainMenuHandler walks MENU, and AppendLinks asks the route table which links change state and so
 * need the session's token. MakeLoginRedirectTarget uses the same route table to limit where a
 * login may lead. The disconnect handlers write their reply first and schedule the work
 * afterwards.
 */
#include "ServerAdminWebExtension/ServerAdminPages.h"

#include <climits>
#include <cstdio>
#include <string>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Data/CustomBehavior.h"
#include "Data/HTMLEscapes.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileSystem.h"
#include "Runtime/MiscLinuxSystemUsage.h"
#include "Runtime/TextConversions.h"
#include "ServerAdminWebExtension/ServerAdminAccessPages.h"
#include "ServerAdminWebExtension/ServerAdminRoutes.h"
#include "ServerAdminWebExtension/ServerAdminSessionContext.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "Wire/MessagingEnumerations.h"

namespace
{

const char TEXT_HTML[] = "text/html";
// The content type sent with the pages is plain text/html, so the character set is declared in the
// page itself.
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
// Shown in the main menu unless the custom behavior supplies a version text.
const char PROGRAM_VERSION[] = "6.5.0.1";
// The disconnections run this long after their reply was written (microseconds).
const long long DISCONNECT_DELAY_US = 1000;

// {group, [{label, link}]}: the main menu, links relative to the site's folder.
struct SMenuLink
{
    // Written into the page unescaped, so it must already be valid HTML text.
    const char* m_pszLabel;
    // Without a leading slash, as AppendLinks adds one to look up the route, and without a query,
    // as it may append "?token=" itself.
    const char* m_pszLink;
};
// Points into the static link arrays and owns nothing. The title goes into the page unescaped,
// like the labels.
struct SMenuGroup
{
    const char* m_pszTitle;
    const SMenuLink* m_pLinks;
    int m_iCount;
};

const SMenuLink ADMINISTRATOR_LINKS[] = {
    {"Logout", "logout"},
    {"Change Password", "change_password_page"},
    {"Server Authentication", "server_authentication"},
    {"Files and Folders", "files_and_folders"},
    {"Resource Limits", "resource_limits"},
    {"Backup Settings", "backup_settings"},
    {"Internet Protocol", "ip"},
};
const SMenuLink LOGGING_LINKS[] = {
    {"Latest Messages", "latest_log_messages"},
    {"Configure", "configure_logging"},
    {"Latest Events", "latest_events"},
};
const SMenuLink ACCESS_LINKS[] = {
    {"Default Access", "default_user_device_access_form"},
    {"Users", "users"},
    {"Devices", "devices"},
    {"Default Device Access", "default_device_access"},
    {"Default User Access", "default_user_access"},
    {"User Device Access", "user_device_access"},
    {"Non-VUZ Devices", "non-VUZ-devices"},
};
const SMenuLink CLIENTS_LINKS[] = {
    {"Management", "clients"},
    {"Traffic Summary", "traffic_summary"},
    {"All Connections", "connections"},
    {"Connected Devices", "connected_devices"},
    {"Connected Users", "connected_users"},
    {"User Device Calls", "calls"},
    {"File Uploads", "file_uploads"},
    {"File Downloads", "file_downloads"},
};
const SMenuLink RECORDINGS_LINKS[] = {
    {"Configure", "config_recordings"},
    {"List", "recordings_list"},
    {"Automatic device backups", "device_backup_settings"},
    {"Browse Recordings", "Recordings/"},
    {"Browse Downloads", "Downloads/"},
};
const SMenuLink SOFTWARE_LINKS[] = {
    {"Configure", "config_software_updates"},
    {"List", "software_updates_list"},
    {"Upload", "upload_software_file"},
};
const SMenuLink USER_AREA_LINKS[] = {{"Configure", "config_user_area"}};
const SMenuLink SLEEP_LINKS[] = {{"Configure", "sleep_management"}};
// Not part of MENU: MainMenuHandler prints these separately, nested under the Debug heading.
const SMenuLink SCHEDULER_LINKS[] = {
    {"Main", "report_main_scheduler"},
    {"Storage", "report_storage_scheduler"},
    {"Sending", "report_sending_scheduler"},
};

// Derives the count from the array, so a link can be added without touching a number:
// SOFTWARE_LINKS gives 3 and ACCESS_LINKS 7. It needs the array itself; given a pointer, the
// division would yield a wrong count.
#define MENU_GROUP(title, links) {title, links, int(sizeof(links) / sizeof(links[0]))}
const SMenuGroup MENU[] = {
    MENU_GROUP("Administrator", ADMINISTRATOR_LINKS),
    MENU_GROUP("Logging", LOGGING_LINKS),
    MENU_GROUP("User/Device Access Permissions", ACCESS_LINKS),
    MENU_GROUP("Clients", CLIENTS_LINKS),
    MENU_GROUP("Recordings", RECORDINGS_LINKS),
    MENU_GROUP("Software Updates", SOFTWARE_LINKS),
    MENU_GROUP("User Area", USER_AREA_LINKS),
    MENU_GROUP("Sleep Management", SLEEP_LINKS),
};

// Appends one list of links. Whether a link gets the token is decided by its route, not by the
// tables above, so marking a route as changing state is enough to change its menu link.
void AppendLinks(std::string& html, const SMenuLink* links, int count, const std::string& token)
{
    html += "<ul>";
    for (int i = 0; i < count; ++i)
    {
        std::string link = links[i].m_pszLink;
        // Links to actions carry the session's token.
        const SGetRequestHandlerEntry* entry = link[0] == '/' ? nullptr : FindGetRequestHandler("/" + link);
        // For example, "logout" is looked up as "/logout" and becomes "logout?token=..." if that
        // route changes state. A link without a GET route stays as it is.
        if (entry && entry->m_bChangesState)
            link += "?token=" + mu::URLComponent(token);
        // The token was encoded for the URL first; the whole link is then escaped for the
        // attribute, and the order cannot be swapped.
        html += "<li><a href='" + mu::HTMLText(link) + "'>" + links[i].m_pszLabel + "</a></li>";
    }
    html += "</ul>";
}

// The row of a two-column table.
void AppendRow(std::string& html, const char* name, const std::string& valueHTML)
{
    // The value is inserted as markup, which lets the storage state bring its own span; callers
    // must escape plain text themselves.
    html += std::string("<tr><td>") + name + "</td><td>" + valueHTML + "</td></tr>";
}

// The characters allowed in the query of a login redirect. Quotes, spaces, slashes, colons and
// angle brackets are not among them.
bool IsPlainQueryCharacter(char c)
{
    // The percent sign lets encoded values through: "a%2Fb" passes where "a/b" does not.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '=' || c == '&' || c == '%';
}

} // namespace

// The size is passed as an int, so a page has to stay below that limit. The result is that of the
// write.
bool WriteHTMLPage(IWebServerExtContext* context, int status, const char* reason, const std::string& html)
{
    return mu::WriteHttpContent(status, reason, TEXT_HTML, false, html.data(), static_cast<int>(html.size()),
                                context);
}

bool WriteHTMLStatusError(IWebServerExtContext* context, int status, const char* reason, const char* message)
{
    // A null message gives an error page with an empty text, since a std::string must not be built
    // from a null pointer.
    std::string html = std::string(HTML_HEAD) + "<title>Error</title></head><body><h1>Error: " +
                       mu::HTMLText(std::string(message ? message : "")) + "</h1></body></html>";
    return WriteHTMLPage(context, status, reason, html);
}

// Answers with status 200, so a client can tell the error only from the page's text. Use
// WriteHTMLStatusError where the status has to show it.
bool WriteHTMLTextError(IWebServerExtContext* context, const char* message)
{
    return WriteHTMLStatusError(context, 200, "OK", message);
}

bool WriteHTMLRedirectCode(IWebServerExtContext* context, int seconds, const std::string& url)
{
    return mu::WriteHTMLRedirectCode(context, seconds, url.c_str());
}

// Shows the text and has the browser move on to url when the pause is over: 30 seconds and
// "change_password_page" give the refresh value "30;url=change_password_page".
bool WriteLoginPausePage(IWebServerExtContext* context, const std::string& text, int seconds,
                         const std::string& url)
{
    std::string html = std::string(HTML_HEAD) +
                       "<title>Login Paused</title><style>h1, p { text-align: center; }</style>"
                       "<meta http-equiv='refresh' content='" +
                       std::to_string(seconds) + ";url=" + mu::HTMLText(url) + "'/></head><body><h1>" +
                       mu::HTMLText(text) + "</h1></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

// The redirect may come straight from the request's URL, so it is escaped here, but it is not
// checked as a target until the form is posted.
bool WriteEnterAdminPage(IWebServerExtContext* context, std::string redirect)
{
    std::string html = std::string(HTML_HEAD) +
                       "<title>Server Administration Login</title><style>"
                       "div.login { position: absolute; left: 50%; top: 50%; width: 400px; height: 100px; "
                       "margin-left: -200px; margin-top: -100px; }</style></head><body><div class='login'>"
                       "<h1>Server Administrator Login</h1>"
                       "<form name='input' action='login' method='post'>"
                       "<input type='hidden' name='redirect' value='" +
                       mu::HTMLText(redirect) +
                       "'/>Password: <input type='password' name='password' autocomplete='current-password' "
                       "autofocus/> <input type='submit' value='Login'/></form></div></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

std::string MakeLoginRedirectTarget(const std::string& requested)
{
    const std::string fallback = "main_menu";
    if (requested.empty())
        return fallback;
    // The prefix is 11 characters long. Pages with such names are refused by name, whatever their
    // route says about changing state.
    if (requested.size() > 11 && requested.compare(0, 11, "disconnect_") == 0)
        return fallback;
    // Without a question mark find returns npos, and substr then takes the whole text.
    size_t question = requested.find('?');
    std::string page = requested.substr(0, question);
    // A page of the site, by its route; never another site or a scheme.
    const SGetRequestHandlerEntry* entry = page.empty() ? nullptr : FindGetRequestHandler("/" + page);
    // A login must not set off an action by itself, so routes that change state are refused as
    // well.
    if (!entry || entry->m_bChangesState)
        return fallback;
    // Only the part after the first question mark is checked here, as the page's name has already
    // matched a route. A second question mark is refused, while an empty query as in "users?"
    // passes.
    if (question != std::string::npos)
    {
        for (size_t i = question + 1; i < requested.size(); ++i)
            if (!IsPlainQueryCharacter(requested[i]))
                return fallback;
    }
    return requested;
}

bool GetRootRequestHandler(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext* context,
                           const std::string&, const CURLParamsMap&, bool)
{
    // Uses the full path with the site's prefix: a relative "main_menu" would resolve differently
    // depending on whether the requested address ends in a slash.
    return WriteHTMLRedirectCode(context, 0, std::string(CServerAdminWebExtension::URL_PREFIX) + "/main_menu");
}

bool PostRootRequestHandler(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext* context,
                            const std::string&, const CURLParamsMap&, const void*, int)
{
    // A POST to the root gets the same redirect as a GET; its body is ignored.
    return WriteHTMLRedirectCode(context, 0, std::string(CServerAdminWebExtension::URL_PREFIX) + "/main_menu");
}

// Collects the figures first and then writes the page in one go. The hub, its recorder and the
// custom behavior may each be absent, so every value has a default that still gives a complete
// page.
bool MainMenuHandler(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                     IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    std::wstring heading = L"VUZ Server Administration";
    std::wstring version;
    mu::ConvertString(PROGRAM_VERSION, static_cast<int>(sizeof(PROGRAM_VERSION) - 1), version);
    if (CCustomBehavior* custom = extension->GetCustomBehavior())
    {
        // The built-in heading and version were set beforehand, so they are what shows when there
        // is no custom behavior.
        custom->m_exnCustomTextsRoot.GetChildByName(L"vuz:ApplicationName").GetTextValue(heading);
        custom->m_exnCustomTextsRoot.GetChildByName(L"vuz:Version").GetTextValue(version);
    }
    char os[200];
    mu::GetOSName(os, sizeof(os));
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    char upTime[50] = "";
    // GetUpTime is divided by 1000000 before formatting, so 90000000 is passed on as 90. Without a
    // hub the span is formatted from 0.
    mu::GetTimeSpanString(hub ? hub->GetUpTime() / 1000000 : 0, upTime, sizeof(upTime));
    int state = hub ? static_cast<int>(hub->GetStorageFunctionalState()) : 0;
    std::wstring stateName;
    // A state that is not in the table leaves the name empty, and the row below then shows no
    // text.
    for (const SStorageFunctionalStateEnum& row : g_StorageFunctionalStates)
        if (static_cast<int>(row.m_eValue) == state)
            stateName = row.m_szName;
    unsigned long long total = 0;
    unsigned long long available = 0;
    bool space = false;
    // With no hub, no recorder or no recording folder, space stays false and the two disk rows are
    // left out.
    if (CMediaRecorderConfiguration* recorder = hub ? hub->GetLocalRecorderConfigPtr() : nullptr)
    {
        std::wstring root = recorder->GetRootDir(EFTC_RECORDING);
        space = !root.empty() && mu::GetDiskSpaceAvailable(root.c_str(), total, available);
    }

    const std::string token = CServerAdminWebExtension::GetRequestToken(session);
    const std::string title = mu::HTMLText(heading);
    // The page reloads itself every 50 seconds, which keeps the up time and storage figures
    // current.
    std::string html = std::string(HTML_HEAD) +
                       "<title>Server Administration</title><meta http-equiv='refresh' content='50'/></head><body>"
                       "<h1 style='text-align: center'>" +
                       title + "</h1>";
    // An empty text means there is nothing to report; otherwise the problem is shown in red above
    // everything else.
    std::wstring problem = extension->GetSettingsLoadProblem();
    if (!problem.empty())
        html += "<p style='color: red'>" + mu::HTMLText(problem) + "</p>";
    AppendAccessTablesWarning(extension, html);
    html += "<div style='float: right'><form action='search' method='get'><input type='text' name='text'/> "
            "<input type='submit' value='Search'/></form><table>";
    AppendRow(html, "Version", mu::HTMLText(version));
    // The size of a pointer in bits, so it describes this build of the program and not the
    // machine: 8 * 8 gives 64.
    AppendRow(html, "Architecture", std::to_string(sizeof(void*) * CHAR_BIT) + " bits");
    AppendRow(html, "OS", mu::HTMLText(std::string(os)));
    AppendRow(html, "Up time", mu::HTMLText(std::string(upTime)));
    html += "</table><h2>Storage</h2><table>";
    // Only state 1 is shown in green. A missing hub counts as state 0 and so shows red.
    AppendRow(html, "State", std::string("<span id='storage-state' style='color: ") + (state == 1 ? "green" : "red") +
                                 "'>" + mu::HTMLText(stateName) + "</span>");
    if (space)
    {
        std::string size;
        std::string free;
        mu::GetByteCountString(total, size);
        mu::GetByteCountString(available, free);
        // Guards the division below. With 25 available of 200 in total, " (12.5%)" is appended to
        // the free space.
        if (total != 0)
        {
            char share[32];
            std::snprintf(share, sizeof(share), " (%.1f%%)", double(available) / double(total) * 100.0);
            free += share;
        }
        AppendRow(html, "Size", mu::HTMLText(size));
        AppendRow(html, "Available", mu::HTMLText(free));
    }
    html += "</table></div>";
    for (const SMenuGroup& group : MENU)
    {
        html += std::string("<h3>") + group.m_pszTitle + "</h3>";
        AppendLinks(html, group.m_pLinks, group.m_iCount, token);
        html += "<br/>";
    }
    // The list item stays open so that the scheduler links become a list nested inside it; it is
    // closed after AppendLinks.
    html += "<h3>Debug</h3><ul><li>Schedulers";
    AppendLinks(html, SCHEDULER_LINKS, int(sizeof(SCHEDULER_LINKS) / sizeof(SCHEDULER_LINKS[0])), token);
    html += "</li></ul></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool RestartServer(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext*,
                   const std::string&, const CURLParamsMap&, bool)
{
    // No reply: the restart ends every connection, this one included.
    extension->RestartServer();
    return true;
}

bool DisconnectRemoteClients(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                             IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    // The reply goes out before the connection it travels on is ended.
    bool written = WriteHTMLRedirectCode(context, 1, "main_menu");
    // Scheduled even if the reply could not be written, so a lost browser connection does not
    // cancel the disconnection. The returned value tells only about the reply.
    extension->ScheduleDisconnectRemoteClients(DISCONNECT_DELAY_US);
    return written;
}

bool DisconnectAndRecoverPackets(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                                 IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    // The same order as in DisconnectRemoteClients: the reply has to be written before the
    // disconnection is scheduled.
    bool written = WriteHTMLRedirectCode(context, 1, "main_menu");
    extension->ScheduleDisconnectAndRecoverPackets(DISCONNECT_DELAY_US);
    return written;
}

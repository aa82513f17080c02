// The recordings export pages: the form, the device options of a period, the export request
// and the polled progress log; and the storage-thread tasks behind them.

#include "UserAreaWebExtension/RecordingsExportPages.h"

#include <memory>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/URLParamsMap.h"
#include "Connections/WebServerExtContext.h"
#include "Data/HTMLEscapes.h"
#include "Data/TextLogBuffer.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/Scheduler.h"
#include "Runtime/TextConversions.h"
#include "Runtime/TextSearch.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/SiteRequest.h"
#include "UserAreaWebExtension/DeviceOptionsTask.h"
#include "UserAreaWebExtension/ExportRecordingsTask.h"
#include "UserAreaWebExtension/RecordingsExportHub.h"
#include "UserAreaWebExtension/UserAreaHub.h"
#include "UserAreaWebExtension/UserAreaSessionContext.h"
#include "UserAreaWebExtension/UserAreaWebExtension.h"

namespace
{
// The longest export folder path: in characters, so that its day folders ("/YYYY/MM September/DD")
// stay within the 299 characters of a folder path that can be created; in UTF-8 bytes, so that
// every line the export logs about its files fits the log's 511-byte lines.
const size_t kMaxExportFolderCharacters = 270;
// Both limits are needed because one character can take several bytes: a path of 250 two-byte
// letters passes the 270-character limit but takes 500 bytes, so this one refuses it.
const size_t kMaxExportFolderBytes = 400;
// The longest archive name (UTF-8 bytes): with ".tar.gz.part" it stays within a file name's 255.
const size_t kMaxExportName = 200;

// The device list starts empty, so a device can be chosen only after Update has fetched the
// options for the two dates; the reply goes into the select as markup. The dates come from the
// browser's clock, and two() pads them, so 5 March gives "03-05". ExportRecordings puts the
// session's token in place of @TOKEN@.
const char kExportFormPage[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
    "<title>Export Recordings</title><script type='text/javascript'>\n"
    "function today() {\n"
    "  var d = new Date();\n"
    "  function two(n) { return (n < 10 ? '0' : '') + n; }\n"
    "  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());\n"
    "}\n"
    "function init() {\n"
    "  var form = document.forms['export_form'];\n"
    "  form.start.value = today();\n"
    "  form.end.value = today();\n"
    "}\n"
    "function update() {\n"
    "  var form = document.forms['export_form'];\n"
    "  var request = new XMLHttpRequest();\n"
    "  request.onreadystatechange = function() {\n"
    "    if (request.readyState == 4 && request.status == 200)\n"
    "      form.device.innerHTML = request.responseText;\n"
    "  };\n"
    "  request.open('GET', 'get_active_dev_options_in_period?start=' + encodeURIComponent(form.start.value) +\n"
    "               '&end=' + encodeURIComponent(form.end.value), true);\n"
    "  request.send();\n"
    "}\n"
    "</script></head><body onload='init()'><h1>Export Recordings</h1><p><a href='main_menu'>Main Menu</a></p>"
    "<p>Use Google Chrome browser to display this page correctly.</p>"
    "<form name='export_form' action='do_export_recordings' method='post'>"
    "<input type='hidden' name='token' value='@TOKEN@'/><table>"
    "<tr><td>Start date:</td><td><input type='date' name='start'/></td></tr>"
    "<tr><td>End date:</td><td><input type='date' name='end'/></td></tr>"
    "<tr><td>Device:</td><td><select name='device'></select> "
    "<input type='button' value='Update' onclick='update()'/></td></tr>"
    "<tr><td></td><td><input type='checkbox' name='integrate'/>Integrate recordings</td></tr>"
    "<tr><td></td><td><input type='checkbox' name='compress'/>Compress result</td></tr>"
    "<tr><td>Archive name:</td><td><input type='text' name='name' value='export1'/></td></tr>"
    "<tr><td></td><td><input type='submit' value='Start'/></td></tr>"
    "</table></form></body></html>";

// Polls one second after each 200 reply, even an empty one, and adds the text to the log. Any
// other status, such as the 204 at the end of the log or a 404, leaves for the exports folder a
// second later. The log is set through innerHTML, so its text must already be HTML, which is why
// DoExportRecordings switches the buffer to HTML mode.
const char kExportProgressPage[] =
    "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"
    "<title>Export Recordings</title><script type='text/javascript'>\n"
    "var log = '';\n"
    "function poll() {\n"
    "  var request = new XMLHttpRequest();\n"
    "  request.onreadystatechange = function() {\n"
    "    if (request.readyState != 4)\n"
    "      return;\n"
    "    if (request.status == 200) {\n"
    "      log += request.responseText;\n"
    "      var block = document.getElementById('log_text');\n"
    "      block.innerHTML = log;\n"
    "      block.scrollTop = block.scrollHeight;\n"
    "      setTimeout(poll, 1000);\n"
    "    } else {\n"
    "      setTimeout(function() { location.href = 'Files/Exports/'; }, 1000);\n"
    "    }\n"
    "  };\n"
    "  request.open('GET', 'get_log_messages?number=@NUMBER@', true);\n"
    "  request.send();\n"
    "}\n"
    "</script></head><body onload='poll()'><h1>Export Recordings</h1><p><a href='main_menu'>Main Menu</a></p>"
    "<div id='log_text' style='width:400px;height:400px;overflow:scroll;border:1px solid black;'></div>"
    "</body></html>";

// Replaces the first occurrence alone and inserts the value as it is, so the caller must escape it
// for its place in the page. A page without the placeholder stays unchanged.
void ReplacePlaceholder(std::string& page, const std::string& placeholder, const std::string& value)
{
    size_t at = page.find(placeholder);
    if (at != std::string::npos)
        page.replace(at, placeholder.size(), value);
}

// The request's user; empty when there is none. Never asks the browser to log in.
std::wstring ConnectionUser(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                            IWebServerExtContext* context)
{
    return extension->IdentifyUser(session, context);
}

// A check box of a posted form is ticked when its field is "on".
bool IsFormBoxTicked(const CURLParamsMap& form, const char* name)
{
    // Browsers post "on" for a ticked box that has no value attribute and leave an unticked one
    // out of the form, so a missing field reads as not ticked.
    std::string value;
    return form.GetParam(name, value) && value == "on";
}

// False both for a missing field and for text that is no date; callers may use the date only after
// true.
bool ParseExportDate(const CURLParamsMap& parameters, const char* name, mu::STimeComponents& date)
{
    std::string text;
    return parameters.GetParam(name, text) && mu::GetTimeComponentsFromFullDate(text, date);
}

// The form page declares UTF-8, so the posted archive name arrives in that encoding.
std::wstring WideText(const std::string& utf8)
{
    std::wstring wide;
    mu::ConvertString(utf8.data(), static_cast<int>(utf8.size()), wide);
    return wide;
}

// The export folder of the user for the archive name; empty when the name cannot be one: not a
// valid name, "." or ".." (which would name the exports folder or the user's own folder), or a
// name that makes the path too long.
std::wstring ExportFolder(CUserAreaWebExtension* extension, const std::wstring& user, const std::wstring& name)
{
    // The size is measured after conversion to bytes: a name of 120 two-byte letters counts as 240
    // and is refused, although it has fewer than 200 characters.
    if (!mu::IsNameValid(name, false) || name == L"." || name == L".." ||
        mu::WideStringToNarrow(name).size() > kMaxExportName)
        return std::wstring();
    // The user's name is a folder name too: a plain name that cannot lead out of the users folder.
    if (!mu::IsValidNonPathFileName(user) || extension->GetUsersFolder().empty())
        return std::wstring();
    const wchar_t separator = mu::GetFolderSeparator();
    // The separators and "Exports" add 9 characters: a user folder of 70 characters with a name of
    // 200 gives 279, over the limit of 270. A name that passes its own check can therefore still
    // fail here.
    std::wstring folder = extension->GetUserFolder(user) + separator + L"Exports" + separator + name;
    if (folder.size() > kMaxExportFolderCharacters || mu::WideStringToNarrow(folder).size() > kMaxExportFolderBytes)
        return std::wstring();
    return folder;
}

// The reason goes to the hub's log and the message to the browser. Without a hub the request is
// still refused, just not logged. The result is that of the reply, so handlers can return it
// directly.
bool RefuseExportRequest(CUserAreaWebExtension* extension, IWebServerExtContext* context, const std::string& path,
                         const wchar_t* reason, const char* message)
{
    if (IUserAreaHub* hub = extension->GetUserAreaHub())
        hub->LogRefusedRequest(context->GetContextID(), reason, std::string(CUserAreaWebExtension::URL_PREFIX) + path);
    return WriteHTMLStatusError(context, 403, "Forbidden", message);
}

} // namespace

bool ExportRecordings(CUserAreaWebExtension*, CUserAreaSessionContext* session, IWebServerExtContext* context,
                      const std::string&, const CURLParamsMap&, bool)
{
    std::string page = kExportFormPage;
    // The token is escaped because it becomes part of the page's markup; the form posts it back
    // for DoExportRecordings to check.
    ReplacePlaceholder(page, "@TOKEN@", mu::HTMLText(CUserAreaWebExtension::GetRequestToken(session, context)));
    return WriteHTMLPage(context, 200, "OK", page);
}

// Works in two stages: errors are answered here at once, while a valid request is handed to a
// storage-thread task and true is returned before its options are written.
bool GetActiveDeviceOptionsInPeriod(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                                    IWebServerExtContext* context, const std::string&,
                                    const CURLParamsMap& parameters, bool withBody)
{
    mu::STimeComponents start, end;
    if (!ParseExportDate(parameters, "start", start))
        return WriteHTMLTextError(context, "Invalid start date.");
    if (!ParseExportDate(parameters, "end", end))
        return WriteHTMLTextError(context, "Invalid end date.");
    // The names of devices are for the users who may watch them: nobody watches none.
    std::wstring user = ConnectionUser(extension, session, context);
    if (user.empty())
        return mu::WriteHttpContent("text/html", false, "", 0, context);
    IRecordingsExportHub* hub = extension->GetRecordingsExportHub();
    // A scheduler is found only through a hub, so the check below also covers the later use of hub
    // for the recordings root.
    IScheduler* scheduler = hub ? hub->GetExportScheduler() : nullptr;
    if (!scheduler)
        return WriteHTMLStatusError(context, 503, "Service Unavailable", "The server is not ready.");
    // The task carries the connection's number instead of the context pointer, since it runs apart
    // from this call. Until scheduling succeeds the unique_ptr owns it, so the failure path frees
    // it.
    std::unique_ptr<SDeviceOptionsTask> task(new SDeviceOptionsTask());
    task->m_puaweExtension = extension;
    task->m_wsUser = user;
    task->m_iContextIndex = context->GetContextID();
    task->m_bWithBody = withBody;
    task->m_tcStart = start;
    task->m_tcEnd = end;
    task->m_wsRecordingsRoot = hub->GetRecordingsRoot();
    // The answer follows from the storage thread: a connection that ends after it waits for it.
    context->SetReplyContinues(true);
    if (!scheduler->Schedule(0, "get active device options in period", nullptr, TimeToGetActiveDeviceOptionsInPeriod,
                             AbortGetActiveDeviceOptionsInPeriod, task.get(), 0))
    {
        // The error is written right here, so the announcement of a later answer is taken back
        // first. It had to be made before scheduling, because the task may run before Schedule
        // returns.
        context->SetReplyContinues(false);
        return WriteHTMLStatusError(context, 503, "Service Unavailable", "The server is not ready.");
    }
    // The scheduled task or its abort now frees the object and may already have done so: give up
    // the pointer without touching what it points to.
    task.release();
    return true;
}

// The checks run from the cheapest refusal to the first lasting effect: origin, token, form
// fields, folder and device permission come before BeginUserExport. Returns up to there have
// nothing to undo; later failures must also clean up what was already set up.
bool DoExportRecordings(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap&,
                        const void* body, int length)
{
    // Fields are read from the posted body alone, not from the URL's parameters. An empty body
    // leaves an empty form, which then goes through the same checks.
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    // An export writes into the user's folder: only from this site's own form.
    if (!mu::IsSameOriginRequest(context))
        return RefuseExportRequest(extension, context, path, L"User area request from another site refused",
                                   "Request from another site refused");
    std::string token;
    form.GetParam("token", token);
    // A failed check ends the request as handled, so nothing more may be written here. A missing
    // token is checked as an empty one.
    if (!extension->CheckRequestToken(session, context, path, token))
        return true;

    mu::STimeComponents start, end;
    if (!ParseExportDate(form, "start", start))
        return WriteHTMLTextError(context, "Invalid start date.");
    if (!ParseExportDate(form, "end", end))
        return WriteHTMLTextError(context, "Invalid end date.");
    std::string device;
    form.GetParam("device", device);
    // The option text: the identifier, a colon, a space and the name.
    int deviceId = mu::StringToInt(device);
    // For an option such as "12: Gate" the number 12 is what counts; the name after it is not
    // used.
    if (deviceId < 1)
        return WriteHTMLTextError(context, "Invalid device ID.");
    std::string name;
    form.GetParam("name", name);
    const std::wstring& user = session->GetUserName();
    // ExportFolder makes the same check, but its empty result would be reported as an invalid
    // archive name. Checking first gives a bad user name its own logged refusal.
    if (!mu::IsValidNonPathFileName(user) || extension->GetUsersFolder().empty())
        return RefuseExportRequest(extension, context, path, L"Export for a user name that is no folder name refused",
                                   "This user has no folder to export into.");
    std::wstring folder = ExportFolder(extension, user, WideText(name));
    if (folder.empty())
        return WriteHTMLTextError(context, "Invalid name.");
    IUserAreaHub* areaHub = extension->GetUserAreaHub();
    CAccessPermissionTables* tables = areaHub ? areaHub->GetAccessPermissionTables() : nullptr;
    IRecordingsExportHub* hub = extension->GetRecordingsExportHub();
    IScheduler* scheduler = hub ? hub->GetExportScheduler() : nullptr;
    if (!tables || !scheduler)
        return WriteHTMLStatusError(context, 503, "Service Unavailable", "The server is not ready.");
    // The options list shows just permitted devices, but a posted form can carry any number, so
    // the permission is checked again for this one.
    if (!tables->IsUserDeviceAccessSufficient(user, deviceId, EDAL_LEVEL_PASSIVE))
        return WriteHTMLTextError(context, "Invalid access permissions.");
    // Allows one running export per user. It comes after the other checks so that a request
    // refused by them does not block the user's next export.
    if (!extension->BeginUserExport(user))
    {
        // This hub is the user area's and hides the recordings hub of the same name outside the
        // block.
        if (IUserAreaHub* hub = extension->GetUserAreaHub())
            hub->LogRefusedRequest(context->GetContextID(), L"Export refused: the user's last export still runs",
                                   std::string(CUserAreaWebExtension::URL_PREFIX) + path);
        return WriteHTMLStatusError(context, 429, "Too Many Requests",
                                    "Your last export still runs: start the next one when it is done.");
    }

    CTextLogBuffersMap* logs = extension->GetExportLogBuffers();
    int logId = 0;
    // The user passed here is the owner that GetTextLogMessages compares with whoever polls the
    // log.
    CTextLogBuffer* log = logs->CreateLogBuffer(logId, user);
    if (!log)
    {
        // No task exists yet to carry the export, so its mark is cleared here; otherwise the
        // user's next request would be answered with 429.
        extension->EndUserExport(user);
        return WriteHTMLStatusError(context, 503, "Service Unavailable", "The export could not be started.");
    }
    log->SetHTMLMode();
    std::unique_ptr<SExportRecordingsTask> task(new SExportRecordingsTask(extension, logId, log));
    task->m_bUserExport = true;
    task->m_bCompress = IsFormBoxTicked(form, "compress");
    task->m_wsUser = user;
    task->m_wsUserFolder = extension->GetUserFolder(user);
    task->m_ullMaxSize = extension->GetMaxExportSize();
    // A reference into the task, so the settings below land in the object that is scheduled.
    CMediaRecorder::SExportFilesParameters& files = task->m_efpParameters;
    files.m_tcFrom = start;
    files.m_tcTo = end;
    files.m_disDevices.insert(deviceId);
    files.m_bIntegrate = IsFormBoxTicked(form, "integrate");
    files.m_wsSourceRoot = hub->GetRecordingsRoot();
    files.m_wsDestination = folder;
    if (!scheduler->Schedule(0, "export recordings", nullptr, TimeToExportRecordings, AbortExportRecordings,
                             task.get(), 0))
    {
        // The task holds a pointer to the log buffer, so it is destroyed before the buffer is
        // deleted.
        task.reset();
        logs->DeleteLogBuffer(logId);
        return WriteHTMLStatusError(context, 503, "Service Unavailable", "The export could not be started.");
    }
    task.release();
    std::string page = kExportProgressPage;
    // The number ties the page to this export's log: its script sends it with each poll. It
    // consists of digits, so it needs no escaping.
    ReplacePlaceholder(page, "@NUMBER@", std::to_string(logId));
    return WriteHTMLPage(context, 200, "OK", page);
}

// A successful lookup holds the buffer, and each way out must give it back: through
// ReturnLogBuffer for a wrong user, through Release otherwise.
bool GetTextLogMessages(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                        IWebServerExtContext* context, const std::string& path, const CURLParamsMap& parameters,
                        bool withBody)
{
    const int number = parameters.GetParamInt("number", 0);
    CTextLogBuffersMap* logs = extension->GetExportLogBuffers();
    CTextLogBuffer* log = logs->GetLogBuffer(number);
    if (!log)
        return false;
    // An export's log is its user's: to anyone else the number is as unknown as any other.
    if (!log->GetOwner().empty() && ConnectionUser(extension, session, context) != log->GetOwner())
    {
        logs->ReturnLogBuffer(number, log);
        if (IUserAreaHub* hub = extension->GetUserAreaHub())
            hub->LogRefusedRequest(context->GetContextID(), L"Export log asked for by another user",
                                   std::string(CUserAreaWebExtension::URL_PREFIX) + path);
        return false;
    }
    // Read to its end, the log answers "No Content", which ends the page's polling; the entry
    // stays until its clean-up task, so that every poll is answered.
    if (!log->IsStreaming())
    {
        log->Release();
        // The head is written by hand and has no body. "no-store" keeps a cache from answering a
        // later poll, and the length leaves out the string's closing zero.
        static const char NO_CONTENT[] = "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\n\r\n";
        return context->Write(NO_CONTENT, static_cast<int>(sizeof(NO_CONTENT) - 1));
    }
    // A HEAD request reads nothing: the text stays for the next poll.
    std::string text;
    int size = 0;
    // No block means that nothing is waiting; the reply is then empty and the page polls again.
    char* block = withBody ? log->PollBlockToRead(size) : nullptr;
    if (block && size > 0)
    {
        // Copied before the commit, which hands the block back to the log; the pointer must not be
        // used afterwards.
        text.assign(block, static_cast<size_t>(size));
        log->CommitReadBlock(block, size);
    }
    log->Release();
    // Sent from the copy, after the buffer was released. The type is plain text although the log
    // holds HTML, because the page's script reads the raw response text.
    return mu::WriteHttpContent("text/plain", false, text.data(), static_cast<int>(text.size()), context);
}

// The cast must name the very type given to Schedule, since a void pointer keeps no trace of it.
// The reschedule flag is left alone.
void TimeToGetActiveDeviceOptionsInPeriod(IScheduler*, void* context, int, bool&)
{
    std::unique_ptr<SDeviceOptionsTask> task(static_cast<SDeviceOptionsTask*>(context));
    task->Run();
}

void AbortGetActiveDeviceOptionsInPeriod(IScheduler*, void* context, int)
{
    delete static_cast<SDeviceOptionsTask*>(context);
}

// Takes over the object that DoExportRecordings released and frees it when the run ends, so
// nothing may use the task afterwards.
void TimeToExportRecordings(IScheduler* scheduler, void* context, int, bool&)
{
    std::unique_ptr<SExportRecordingsTask> task(static_cast<SExportRecordingsTask*>(context));
    task->Run(scheduler);
}

void AbortExportRecordings(IScheduler*, void* context, int)
{
    delete static_cast<SExportRecordingsTask*>(context);
}

void TimeToDeleteLogBuffer(IScheduler*, void* context, int id, bool&)
{
    // The context is the shared map, not an object made for this task, so it must not be freed
    // here.
    static_cast<CTextLogBuffersMap*>(context)->DeleteLogBuffer(id);
}

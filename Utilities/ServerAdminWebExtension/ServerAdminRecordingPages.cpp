/*
 * Shows and stores the local recorder settings, and lists the running recordings with a button to
 * stop each. ConfigureRecordings turns the shared CMediaRecorderConfiguration into a form whose
 * field names are the keys SetRecordingParameters reads back from the POST body; that handler
 * checks the input, fills the same object, saves it and then announces the change. RecordingsList
 * asks the hub for the current status and lets WriteRecordingsList print it; the buttons there
 * lead to StopRecording, which returns to the list. The tables and small HTML builders before the
 * handlers map stored numbers to the choices of the form.
 */
#include "ServerAdminWebExtension/ServerAdminRecordingPages.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "Connections/URLParamsMap.h"
#include "Data/HTMLEscapes.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/TextConversions.h"
#include "Wire/MediaRecorderStatus.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SettingLimits.h"

namespace
{

// One choice of the File Size Limit list. The byte counts must ascend from row to row, since
// NearestRow compares neighbours.
struct SFileSizeLimitEntry
{
    // Needs 64 bits: the 2 GB row, 2147483648, is already one more than the largest int.
    long long m_llBytes;
    const wchar_t* m_pszName;
};

struct SBufferSizeEntry
{
    // An int is enough for the largest row, 4194304; the lambda given to NearestRow widens it for
    // the comparison.
    int m_iBytes;
    const wchar_t* m_pszName;
};

// Row 0 is a special value and not a size, so NearestRow returns it for an exact 0 only. The
// others are multiples of 1048576 bytes: 5 MB is 5 * 1048576 = 5242880.
const SFileSizeLimitEntry s_vfsleFileSizeLimits[] = {
    {0LL, L"No Limit"},          {1048576LL, L"1 MB"},     {2097152LL, L"2 MB"},        {5242880LL, L"5 MB"},
    {10485760LL, L"10 MB"},      {20971520LL, L"20 MB"},   {52428800LL, L"50 MB"},      {104857600LL, L"100 MB"},
    {209715200LL, L"200 MB"},    {524288000LL, L"500 MB"}, {1073741824LL, L"1 GB"},     {2147483648LL, L"2 GB"},
    {5368709120LL, L"5 GB"},     {10737418240LL, L"10 GB"},
};
const int NUM_FILE_SIZE_LIMITS = static_cast<int>(sizeof(s_vfsleFileSizeLimits) / sizeof(s_vfsleFileSizeLimits[0]));

// Ascending, as NearestRow needs. SetRecordingParameters refuses sizes above
// MaxRecordingBufferBytes, so a row added here has to stay within that limit or choosing it gives
// an error page.
const SBufferSizeEntry s_vbseBufferSizes[] = {
    {0, L"No Buffer"}, {16384, L"16 KB"}, {65536, L"64 KB"}, {262144, L"256 KB"}, {1048576, L"1 MB"}, {4194304, L"4 MB"},
};
const int NUM_BUFFER_SIZES = static_cast<int>(sizeof(s_vbseBufferSizes) / sizeof(s_vbseBufferSizes[0]));

// The factors are in seconds here.
const STimeUnitsEntry s_vtueRecordingTimeUnits[] = {
    {0, "None"},
    {1, "Seconds"},
    {60, "Minutes"},
    {3600, "Hours"},
};
const int NUM_TIME_UNITS = static_cast<int>(sizeof(s_vtueRecordingTimeUnits) / sizeof(s_vtueRecordingTimeUnits[0]));

// The head is left open so that a page can add its title, and the form its script, before closing
// it.
const char HTML_HEAD[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
// Relative and without a slash, like the other links of these pages; the route table lists the
// page as /recordings_list.
const char LIST_PAGE[] = "recordings_list";

// The row equal to the value, else the nearest from the second row up: the first row whose
// midpoint with the next is above the value (the last row past the last midpoint).
template <class TEntry, class FValue> int NearestRow(const TEntry* rows, int count, long long value, FValue valueOf)
{
    // Exact matches go first and are the only way to row 0, so a small nonzero value is not shown
    // as No Limit or No Buffer.
    for (int i = 0; i < count; ++i)
        if (valueOf(rows[i]) == value)
            return i;
    // With the file sizes, 3145728 (3 MB) passes row 1, whose midpoint 1572864 is lower, and stops
    // at row 2, because the midpoint of 2 MB and 5 MB is 3670016; the page then selects 2 MB. A
    // value below row 1, such as 500000, gives row 1.
    for (int i = 1; i + 1 < count; ++i)
    {
        long long low = valueOf(rows[i]);
        long long high = valueOf(rows[i + 1]);
        // Adding half the gap to the lower value avoids the overflow that a sum of both could
        // cause. The comparison is strict, so a value exactly on a midpoint goes to the higher
        // row.
        if (low + (high - low) / 2 > value)
            return i;
    }
    // Reached above the last midpoint, which is 7.5 GB for the file sizes: a limit of 9 GB is
    // shown as 10 GB, and so is one of 50 GB.
    return count - 1;
}

// Neither text is escaped here. The values passed in are numbers, and a label must already be
// HTML, which is why the callers with wide names send them through mu::HTMLText first.
std::string Option(const std::string& value, const std::string& labelHTML, bool selected)
{
    return "<option value='" + value + "'" + (selected ? " selected='true'" : "") + ">" + labelHTML + "</option>";
}

// Without a value attribute a browser sends name=on for a ticked box and nothing for a clear one;
// Checked relies on both.
std::string Checkbox(const char* name, bool checked, const char* label)
{
    return std::string("<input type='checkbox' name='") + name + "'" + (checked ? " checked='true'" : "") + "/>" +
           label + "<br/>";
}

// The row of a time: the hidden seconds, the count and its unit; the script keeps the
// seconds up to date and the count disabled while the unit is "None".
std::string TimeRow(const char* label, const char* secondsName, const char* countName, const char* unitsName,
                    int seconds)
{
    // Zero stands for no time: it keeps unit row 0, None, and a count of 0 without a call to
    // GetMultiplicationFields.
    int unit = 0;
    int count = 0;
    if (seconds != 0)
        GetMultiplicationFields(seconds, s_vtueRecordingTimeUnits, NUM_TIME_UNITS, unit, count);
    std::string units;
    AddTimeUnitOptions(units, unit);
    // The arguments are in double quotes because the onchange attribute that holds this call is in
    // single quotes.
    std::string update = std::string("UpdateSeconds(\"") + secondsName + "\",\"" + countName + "\",\"" + unitsName +
                         "\")";
    // SetRecordingParameters reads only the hidden seconds; the count and the unit just feed
    // UpdateSeconds. The hidden field starts with the stored value, so a row the user leaves alone
    // posts the same number again.
    return std::string("<tr><td>") + label + "</td><td><input type='hidden' name='" + secondsName + "' id='" +
           secondsName + "' value='" + std::to_string(seconds) + "'/><input type='text' name='" + countName +
           "' id='" + countName + "' size='6' value='" + std::to_string(count) + "'" +
           (seconds <= 0 ? " disabled='true'" : "") + " onchange='" + update + "'/> <select name='" + unitsName +
           "' id='" + unitsName + "' onchange='" + update + "'>" + units + "</select></td></tr>";
}

std::string FormatRow(const char* label, const char* name, EMediaFileFormat format)
{
    std::string options;
    AddMediaFileFormatOptions(options, format);
    return std::string("<tr><td>") + label + "</td><td><select name='" + name + "'>" + options + "</select></td></tr>";
}

// A count of 2 with Hours (3600) writes 7200 to the hidden field. None has the factor 0 and so
// gives 0 whatever the count, and a count that is not a number is taken as 0. The count is
// disabled by the index 0 of the unit list, so None must stay the first row of the unit table.
const char TIME_SCRIPT[] =
    "<script type='text/javascript'>"
    "function UpdateSeconds(secondsId, countId, unitsId) {"
    " var count = document.getElementById(countId);"
    " var units = document.getElementById(unitsId);"
    " count.disabled = units.selectedIndex == 0;"
    " var number = parseInt(count.value, 10);"
    " document.getElementById(secondsId).value = (isNaN(number) ? 0 : number) * parseInt(units.value, 10);"
    "}"
    "</script>";

std::wstring Wide(const std::string& text)
{
    std::wstring wide;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), wide);
    return wide;
}

// A base-10 field; 0 when absent.
int SecondsField(const CURLParamsMap& form, const char* name)
{
    std::string text;
    if (!form.GetParam(name, text))
        return 0;
    // Text after the number is ignored and text that starts with no number gives 0, so "90abc" is
    // 90. On overflow strtoll stops at the limits of long long, and the next line narrows the
    // result to an int: 3000000000 becomes 2147483647.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// A clear box is absent from the POST, so absence has to read as false; otherwise the form could
// not switch anything off.
bool Checked(const CURLParamsMap& form, const char* name)
{
    std::string value;
    return form.GetParam(name, value) && value == "on";
}

// Channel indexes start at 0 but are shown from 1, so index 0 prints 1. A negative index leaves
// the cell empty.
std::string ChannelCell(int index)
{
    return index < 0 ? std::string() : std::to_string(index + 1);
}

} // namespace

void AddTimeUnitOptions(std::string& html, int selectedIndex)
{
    // In this table m_iMinutesFactor holds seconds, so Hours gets the value 3600, the factor
    // UpdateSeconds multiplies by. An index outside the rows leaves no option marked.
    for (int i = 0; i < NUM_TIME_UNITS; ++i)
        html += Option(std::to_string(s_vtueRecordingTimeUnits[i].m_iMinutesFactor), s_vtueRecordingTimeUnits[i].m_pszName,
                       i == selectedIndex);
}

// The posted value is the row's index, while the selection compares m_eValue.
// SetRecordingParameters casts the posted index straight to EMediaFileFormat, so each row of
// g_MediaFileFormatEnums must stand at the index equal to its enum value.
void AddMediaFileFormatOptions(std::string& html, EMediaFileFormat selectedFormat)
{
    int count = static_cast<int>(sizeof(g_MediaFileFormatEnums) / sizeof(g_MediaFileFormatEnums[0]));
    for (int i = 0; i < count; ++i)
        html += Option(std::to_string(i), mu::HTMLText(std::wstring(g_MediaFileFormatEnums[i].m_szName)),
                       g_MediaFileFormatEnums[i].m_eValue == selectedFormat);
}

bool ConfigureRecordings(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                         IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    CMediaRecorderConfiguration* configuration = extension->GetMediaRecorderConfigPtr();
    if (!configuration)
        return WriteHTMLTextError(context, "Missing management object");
    long long fileSize = configuration->m_llFileSizeSplitThreshold;
    int buffer = configuration->m_iBufferSize;

    // This row is for display only: the size list has no name, so browsers do not post it. The
    // hidden filesize field carries the exact threshold, so a stored 3145728 appears as 2 MB but
    // survives Apply unless the user picks another row.
    int sizeRow = NearestRow(s_vfsleFileSizeLimits, NUM_FILE_SIZE_LIMITS, fileSize,
                             [](const SFileSizeLimitEntry& row) { return row.m_llBytes; });
    std::string sizes;
    for (int i = 0; i < NUM_FILE_SIZE_LIMITS; ++i)
        sizes += Option(std::to_string(s_vfsleFileSizeLimits[i].m_llBytes),
                        mu::HTMLText(std::wstring(s_vfsleFileSizeLimits[i].m_pszName)), i == sizeRow);
    // The buffer list is posted itself, so Apply stores the selected row: a buffer of 100000 is
    // shown as 64 KB and comes back as 65536.
    int bufferRow = NearestRow(s_vbseBufferSizes, NUM_BUFFER_SIZES, buffer,
                               [](const SBufferSizeEntry& row) { return static_cast<long long>(row.m_iBytes); });
    std::string buffers;
    for (int i = 0; i < NUM_BUFFER_SIZES; ++i)
        buffers += Option(std::to_string(s_vbseBufferSizes[i].m_iBytes),
                          mu::HTMLText(std::wstring(s_vbseBufferSizes[i].m_pszName)), i == bufferRow);

    std::string token = CServerAdminWebExtension::GetRequestToken(session);
    // The field names must match the keys in SetRecordingParameters: a renamed switch would be
    // stored as off, and a renamed recdir or filesize would be refused as missing. The token and
    // the folders pass through mu::HTMLText because a quote in them would end the attribute they
    // stand in.
    std::string html =
        std::string(HTML_HEAD) + "<title>Configure Recordings</title>" + TIME_SCRIPT +
        "</head><body><h1>Configure Recordings</h1><a href='main_menu'>Main Menu</a><br/><br/>"
        "<form name='input' action='set_recording_params' method='post'>"
        "<input type='hidden' name='token' value='" +
        mu::HTMLText(token) + "'/><input type='hidden' name='filesize' id='filesize' value='" +
        std::to_string(fileSize) + "'/><table><tr><td>Recordings Folder:</td><td><input type='text' name='recdir' size='70' value='" +
        mu::HTMLText(configuration->GetRootDir(EFTC_RECORDING)) +
        "'/></td></tr><tr><td>Downloads Folder:</td><td><input type='text' name='dldsdir' size='70' value='" +
        mu::HTMLText(configuration->GetDownloadsRoot()) +
        "'/></td></tr><tr><td>File Size Limit:</td><td><select id='filesizelist' "
        "onchange='document.getElementById(\"filesize\").value=this.value'>" +
        sizes + "</select></td></tr>" +
        TimeRow("File Time Limit:", "filetimesec", "filetime", "filetimeunits", configuration->m_iFileTimeSplitThreshold) +
        TimeRow("Minimal event recording time:", "rectimesec", "rectime", "rectimeunits",
                configuration->m_iRecordingEventTime) +
        "<tr><td>Buffer Size:</td><td><select name='buffersize'>" + buffers + "</select></td></tr>" +
        FormatRow("Audio file format:", "audiofileformat", configuration->m_eAudioFileFormat) +
        FormatRow("Video file format:", "videofileformat", configuration->m_eVideoFileFormat) +
        FormatRow("Audio-Video file format:", "audiovideofileformat", configuration->m_eAudioVideoFileFormat) +
        "</table>" + Checkbox("motionrec", configuration->m_bRecordIfMotionDetected, "Automatic recording in motion detection") +
        Checkbox("deloldfiles", configuration->m_bDeleteOldFiles, "Delete old files to free space") +
        Checkbox("signfiles", configuration->m_bSignFiles, "Sign media files") +
        Checkbox("usenamesinfiles", configuration->m_bUseNamesInFiles, "Use names in files") +
        Checkbox("reclocations", configuration->m_bRecordLocations, "Record device locations") +
        Checkbox("recvidonalarm", configuration->m_bRecordVideoOnAlarm, "Record video on alarm") +
        Checkbox("recaudonalarm", configuration->m_bRecordAudioOnAlarm, "Record audio on alarm") +
        Checkbox("recmediatraffic", configuration->m_bRecordMediaTraffic, "Record all media traffic") +
        Checkbox("sepdevrecfolder", configuration->m_bSeparateDeviceFolders, "Use separate device recording folder") +
        Checkbox("sepdevdldsfolder", configuration->m_bSeparateDownloadsDeviceFolders,
                 "Use separate device downloads folder") +
        "<input type='submit' value='Apply'/></form></body></html>";
    return WriteHTMLPage(context, 200, "OK", html);
}

bool SetRecordingParameters(CServerAdminWebExtension* extension, CServerAdminSessionContext*,
                            IWebServerExtContext* context, const std::string&, const CURLParamsMap&, const void* body,
                            int length)
{
    // With a null or empty body the form stays without parameters, and the check for recdir
    // answers with the error page.
    CURLParamsMap form;
    if (body && length > 0)
        form.FromBuffer(static_cast<const char*>(body), length);
    std::string folder;
    if (!form.GetParam("recdir", folder))
        return WriteHTMLTextError(context, "Missing recording directory");
    std::string fileSizeText;
    if (!form.GetParam("filesize", fileSizeText))
        return WriteHTMLTextError(context, "Missing file size threshold");
    // Trimmed before the test, so a folder made of spaces alone is refused as empty.
    std::wstring recordings = Wide(folder);
    mu::TrimSideWhiteSpaces(recordings);
    if (recordings.empty())
        return WriteHTMLTextError(context, "Empty recording directory");
    CMediaRecorderConfiguration* configuration = extension->GetMediaRecorderConfigPtr();
    if (!configuration)
        return WriteHTMLTextError(context, "Missing management object");

    // Read as 64 bits because offered limits such as 10737418240 do not fit an int.
    long long fileSize = mu::StringToInt64(fileSizeText);
    int fileTime = SecondsField(form, "filetimesec");
    int eventTime = SecondsField(form, "rectimesec");
    // A missing buffersize counts as 0, the No Buffer row, and a missing format as index 0.
    int buffer = form.GetParamInt("buffersize", 0);
    int audioFormat = form.GetParamInt("audiofileformat", 0);
    int videoFormat = form.GetParamInt("videofileformat", 0);
    int audioVideoFormat = form.GetParamInt("audiovideofileformat", 0);
    // The ring is allocated whole at the next start.
    if (buffer < 0 || buffer > settinglimits::MaxRecordingBufferBytes())
        return WriteHTMLTextError(context, "Invalid buffer size");

    // Folders are created after the form's checks and before the first write to the configuration,
    // so a path that cannot be created leaves the settings as they were.
    if (!mu::CreateDirectoriesPath(recordings))
        return WriteHTMLTextError(context, "Invalid recording directory");
    std::string downloadsText;
    // The result is ignored because this folder is optional: an empty path skips the creation and
    // is still stored as the downloads root.
    form.GetParam("dldsdir", downloadsText);
    std::wstring downloads = Wide(downloadsText);
    if (!downloads.empty() && !mu::CreateDirectoriesPath(downloads))
        return WriteHTMLTextError(context, "Invalid downloads directory");

    // From here to the save there is no early return, so a refused form never changes just some of
    // the settings.
    configuration->SetRootDir(recordings);
    configuration->SetDownloadsRoot(downloads);
    configuration->m_llFileSizeSplitThreshold = fileSize;
    configuration->m_iFileTimeSplitThreshold = fileTime;
    configuration->m_iRecordingEventTime = eventTime;
    configuration->m_iBufferSize = buffer;
    configuration->m_eAudioFileFormat = static_cast<EMediaFileFormat>(audioFormat);
    configuration->m_eVideoFileFormat = static_cast<EMediaFileFormat>(videoFormat);
    configuration->m_eAudioVideoFileFormat = static_cast<EMediaFileFormat>(audioVideoFormat);
    configuration->m_bRecordIfMotionDetected = Checked(form, "motionrec");
    configuration->m_bDeleteOldFiles = Checked(form, "deloldfiles");
    configuration->m_bSignFiles = Checked(form, "signfiles");
    configuration->m_bUseNamesInFiles = Checked(form, "usenamesinfiles");
    configuration->m_bRecordLocations = Checked(form, "reclocations");
    configuration->m_bRecordVideoOnAlarm = Checked(form, "recvidonalarm");
    configuration->m_bRecordAudioOnAlarm = Checked(form, "recaudonalarm");
    configuration->m_bRecordMediaTraffic = Checked(form, "recmediatraffic");
    configuration->m_bSeparateDeviceFolders = Checked(form, "sepdevrecfolder");
    configuration->m_bSeparateDownloadsDeviceFolders = Checked(form, "sepdevdldsfolder");

    // The change is announced only after a successful save; a failed one ends in the error page
    // before HandleRecordingConfigChange.
    if (!extension->SaveSettings())
        return WriteHTMLTextError(context, "Settings could not be saved");
    extension->HandleRecordingConfigChange();
    return WriteHTMLRedirectCode(context, 0, "main_menu");
}

// Gets the status and the token from its caller and so needs neither the hub nor the session; the
// extension is used only to look up device names.
bool WriteRecordingsList(CServerAdminWebExtension* extension, IWebServerExtContext* context,
                         const SMediaRecorderStatus& status, const std::string& token)
{
    std::string html = std::string(HTML_HEAD) +
                       "<title>Recordings List</title></head><body><h1>Recordings List</h1>"
                       "<a href='main_menu'>Main Menu</a> <a href='report_recording_state'>Debug</a> "
                       "<input type='button' value='Refresh' onclick='window.location.reload()'/><br/><br/>";
    if (status.m_vRecordings.empty())
        return WriteHTMLPage(context, 200, "OK", html + "No recordings found.</body></html>");
    html += "<table border='1'><tr><th>ID</th><th>Device ID</th><th>Device Name</th><th>Video Channel</th>"
            "<th>Audio Channel</th><th>Trigger</th><th>Stop</th></tr>";
    for (const SMediaRecorderStatus::SRecordingProperties& recording : status.m_vRecordings)
    {
        // Cleared after a failed lookup, so the cell is empty whatever the call left in the
        // string. The row itself stays, so the recording can still be stopped.
        std::wstring name;
        if (!extension->GetLastDeviceName(recording.m_iDeviceID, name))
            name.clear();
        // A number needs no escaping, unlike the device name and the token below. The same text
        // fills the ID cell and the identifier field that StopRecording reads.
        std::string id = std::to_string(recording.m_iRecordingID);
        html += "<tr><td>" + id + "</td><td>" + std::to_string(recording.m_iDeviceID) + "</td><td>" +
                mu::HTMLText(name) + "</td><td>" + ChannelCell(recording.m_iVideoChannel) + "</td><td>" +
                ChannelCell(recording.m_iAudioChannel) + "</td><td>" + (recording.m_bManual ? "Manual" : "Automatic") +
                "</td><td><form action='stop_recording' method='get'><input type='hidden' name='identifier' value='" +
                id + "'/><input type='hidden' name='token' value='" + mu::HTMLText(token) +
                "'/><input type='submit' value='Stop'/></form></td></tr>";
    }
    return WriteHTMLPage(context, 200, "OK", html + "</table></body></html>");
}

bool RecordingsList(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                    IWebServerExtContext* context, const std::string&, const CURLParamsMap&, bool)
{
    // Without a hub the status keeps its initial empty list, and the page says that no recordings
    // were found instead of showing an error.
    SMediaRecorderStatus status;
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    if (hub)
        hub->GetLocalRecordersStatus(status);
    return WriteRecordingsList(extension, context, status, CServerAdminWebExtension::GetRequestToken(session));
}

bool StopRecording(CServerAdminWebExtension* extension, CServerAdminSessionContext*, IWebServerExtContext* context,
                   const std::string& path, const CURLParamsMap& parameters, bool)
{
    // The default of -1 makes a missing identifier fail the same test as a negative one, while 0
    // is accepted as an identifier.
    if (parameters.GetParamInt("identifier", -1) < 0)
        return WriteHTMLTextError(context, "Missing recording identifier.");
    int identifier = parameters.GetParamInt("identifier", -1);
    CMessagingProtocolManagement* hub = extension->GetProtocolManagement();
    if (!hub)
        return WriteHTMLTextError(context, "Missing management object");
    if (!hub->StopLocalRecording(identifier))
    {
        // The logged request is rebuilt from the path and the parsed number, so the token of the
        // stop form is not added to the log entry.
        extension->LogPeerRequest(L"Recording to stop not found", extension->GetRemoteAddress(context),
                                  path + "?identifier=" + std::to_string(identifier));
        return WriteHTMLStatusError(context, 404, "Not Found", "Recording not found");
    }
    // Loading the list again asks the hub for a new status, so the page reflects the recordings
    // after the stop.
    return WriteHTMLRedirectCode(context, 0, LIST_PAGE);
}

/*
 * Drives the recording administration pages by calling their handlers directly, each with a
 * context double that captures the reply as a string. The fixture wires a recorder, a hub and the
 * extension together and keeps a pointer to the live recording configuration. A test sets that
 * configuration, renders the form and picks values out of the HTML with the string helpers, or
 * posts a body and then checks the configuration, the saved settings file and the folders. The
 * recordings list is rendered from a status built by hand, so no recording has to run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "Data/LogRecorder.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/CaptureDeviceInformationExchange.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FileTestSupport.h"
#include "ServerAdminWebExtension/SettingLimits.h"
#include "ServerAdminWebExtension/ServerAdminRecordingPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"
#include "Wire/MediaRecorderStatus.h"
#include "Support/LogRecords.h"

namespace
{

// A hub and the extension wired to it, with its settings in a scratch data folder.
class RecordingPages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ASSERT macros return from the enclosing void function, which is why this check sits in
        // SetUp and not in a constructor. A fatal failure here makes the framework skip the test
        // body.
        ASSERT_TRUE(m_folder.IsValid());
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        // Each of the three objects gets one reference here, given back by the matching Release in
        // TearDown.
        m_pRecorder->AddRef();
        m_pRecorder->SetLowestLogSeverity(IBaseLogger::SEV_UNDEFINED);
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(m_pRecorder);
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(m_pRecorder);
        m_pAdmin->SetProtocolManagement(m_pHub);
        // The data folder is also where a post saves its settings: the posting test reads
        // ServerParameters.xml back from this same scratch folder.
        m_pAdmin->InitFromDataFolder(m_folder.WPath() + L"/");
        // The tests write to this object before rendering a form and read it after a post, so it
        // has to be the very configuration the handlers use, not a copy. The fixture takes no
        // reference to it and must not release it.
        m_pConfig = m_pAdmin->GetMediaRecorderConfigPtr();
        ASSERT_NE(nullptr, m_pConfig);
    }
    void TearDown() override
    {
        // Teardown runs opposite to SetUp: the extension was given the hub and the recorder, and
        // the hub was given the recorder, so each object goes before those it was handed. Both the
        // extension and the hub free their resources before their last reference is dropped.
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pRecorder->Release();
    }

    std::string Form()
    {
        CAdminContextDouble context;
        // The helpers return a string, so they use EXPECT: ASSERT needs a void function.
        EXPECT_TRUE(ConfigureRecordings(m_pAdmin, nullptr, &context, "/config_recordings", CURLParamsMap(), true));
        return context.Take();
    }
    std::string Post(const std::string& body)
    {
        CAdminContextDouble context;
        // True is expected for refused forms too, since the refusal test posts through here. It
        // means that the request was answered, not that anything was stored; a test must look at
        // the reply and the configuration for that.
        EXPECT_TRUE(SetRecordingParameters(m_pAdmin, nullptr, &context, "/set_recording_params", CURLParamsMap(),
                                           body.data(), static_cast<int>(body.size())));
        return context.Take();
    }
    std::string Stop(const std::string& query)
    {
        CURLParamsMap parameters;
        // The query is parsed into the map as a request's would be, so an empty query gives a map
        // without an identifier, which the handler has to report itself.
        parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
        CAdminContextDouble context;
        EXPECT_TRUE(StopRecording(m_pAdmin, nullptr, &context, "/stop_recording", parameters, true));
        return context.Take();
    }
    int CountRecords(const std::wstring& text) { return logtest::CountLogRecords(m_pRecorder, text); }
    std::string Folder(const char* name) { return m_folder.Path(name); }
    // Widens each char on its own, so the result equals the stored wide path only as long as the
    // scratch path is plain ASCII.
    static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    filetest::CScratchFolder m_folder;
    CLogRecorder* m_pRecorder = nullptr;
    CMessagingProtocolManagement* m_pHub = nullptr;
    CServerAdminWebExtension* m_pAdmin = nullptr;
    CMediaRecorderConfiguration* m_pConfig = nullptr;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The text of the selected option of the list that begins at the marker.
std::string Selected(const std::string& page, const std::string& marker)
{
    size_t at = page.find(marker);
    if (at == std::string::npos)
        return "(no list)";
    // The end of this list bounds the search. Without it, a list with nothing selected would
    // report the selected option of the next list on the page.
    size_t end = page.find("</select>", at);
    size_t option = page.find("selected='true'>", at);
    if (option == std::string::npos || option > end)
        return "(none)";
    // Skips the 16 characters of the text searched for, up to the first character of the option's
    // label.
    option += 16;
    return page.substr(option, page.find("</option>", option) - option);
}

// The value attribute of the input named.
std::string InputValue(const std::string& page, const std::string& name)
{
    // The quotes belong to the search: with them "filetime" does not match the inputs
    // "filetimesec" or "filetimeunits", which start with the same letters.
    size_t at = page.find("name='" + name + "'");
    if (at == std::string::npos)
        return "(no input)";
    // The value is looked for after the name, so the page must write the two attributes in that
    // order; 7 is the length of the text searched for. From name='filesize' value='3000000' this
    // returns 3000000.
    at = page.find("value='", at) + 7;
    return page.substr(at, page.find('\'', at) - at);
}

bool InputDisabled(const std::string& page, const std::string& name)
{
    size_t at = page.find("name='" + name + "'");
    // Only the rest of this tag, up to its closing bracket, is searched, so a disabled input
    // further on does not count. An input that is not on the page gives false, the same as an
    // enabled one.
    return at != std::string::npos && page.substr(at, page.find('>', at) - at).find("disabled") != std::string::npos;
}

// The body of a form that sends everything back as shown, with the folder and the changes.
std::string Untouched(const std::string& page, const std::string& folder, const std::string& extra = "")
{
    // Only the size and the two times are read from the page. The buffer size and the formats are
    // fixed numbers, whatever the form shows, so a test that checks them expects these and not the
    // values stored before.
    return "recdir=" + folder + "&dldsdir=&filesize=" + InputValue(page, "filesize") +
           "&filetimesec=" + InputValue(page, "filetimesec") + "&rectimesec=" + InputValue(page, "rectimesec") +
           "&buffersize=" + std::to_string(1048576) + "&audiofileformat=1&videofileformat=1&audiovideofileformat=2" +
           extra;
}

} // namespace

// The lists show the stored values, or the nearest row when none is equal; the times are split
// into a count and the largest unit that divides them.
TEST_F(RecordingPages, TheFormPreselectsTheStoredValuesOrTheNearestRows)
{
    struct SCase
    {
        long long m_llFileSize;
        const char* m_pszSize;
        int m_iBuffer;
        const char* m_pszBuffer;
        int m_iFileTime;
        const char* m_pszCount;
        const char* m_pszUnit;
        bool m_bDisabled;
    };
    // Rows are in binary units. 3000000 is 902848 from 2 MB (2097152) but 2242880 from 5 MB
    // (5242880), so 2 MB is chosen; 3670016 is exactly halfway and goes up. For times, 7200
    // divides by 3600 and shows as 2 hours, while 90 does not divide by 60 and stays in seconds.
    // Zero and negative times disable the count.
    const SCase cases[] = {
        {0, "No Limit", 0, "No Buffer", 7200, "2", "Hours", false},
        {3000000, "2 MB", 100000, "64 KB", 90, "90", "Seconds", false},
        {4000000, "5 MB", 200000, "256 KB", 0, "0", "None", true},
        {3670016, "5 MB", 163840, "256 KB", 120, "2", "Minutes", false},   // at a midpoint: the larger row
        {100, "1 MB", 1, "16 KB", -120, "-2", "Minutes", true},           // below the rows; negative time
        {5368709120LL, "5 GB", 4194304, "4 MB", 3600, "1", "Hours", false},
        {99999999999LL, "10 GB", 900000000, "4 MB", 61, "61", "Seconds", false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_llFileSize);
        m_pConfig->m_llFileSizeSplitThreshold = c.m_llFileSize;
        m_pConfig->m_iBufferSize = c.m_iBuffer;
        m_pConfig->m_iFileTimeSplitThreshold = c.m_iFileTime;
        std::string page = Form();
        EXPECT_EQ(c.m_pszSize, Selected(page, "id='filesizelist'"));
        // The list may show only the nearest row, but this input carries the exact stored number.
        // That is what lets an untouched form be sent back without rounding the threshold to a
        // row.
        EXPECT_EQ(std::to_string(c.m_llFileSize), InputValue(page, "filesize"));
        EXPECT_EQ(c.m_pszBuffer, Selected(page, "name='buffersize'"));
        EXPECT_EQ(std::to_string(c.m_iFileTime), InputValue(page, "filetimesec"));
        EXPECT_EQ(c.m_pszCount, InputValue(page, "filetime"));
        EXPECT_EQ(c.m_pszUnit, Selected(page, "name='filetimeunits'"));
        EXPECT_EQ(c.m_bDisabled, InputDisabled(page, "filetime"));
    }
}

// The form shows the folders escaped, the formats and switches as stored, and carries the
// session's token.
TEST_F(RecordingPages, TheFormShowsFoldersEscapedAndTheStoredSwitches)
{
    // The attributes are in single quotes, so an unescaped quote in the folder would end the value
    // early and let the rest be read as markup.
    m_pConfig->SetRootDir(L"/srv/rec'<b>&x");
    m_pConfig->SetDownloadsRoot(L"/srv/dl\"s");
    m_pConfig->m_eAudioFileFormat = EMFF_WAV;
    m_pConfig->m_eVideoFileFormat = EMFF_MP4;
    m_pConfig->m_eAudioVideoFileFormat = EMFF_AVI;
    m_pConfig->m_bSignFiles = true;
    m_pConfig->m_bRecordIfMotionDetected = false;
    std::string page = Form();
    EXPECT_TRUE(Has(page, "<title>Configure Recordings</title>"));
    EXPECT_FALSE(Has(page, "rec'<b>"));
    EXPECT_TRUE(Has(page, "value='/srv/rec&#39;&lt;b&gt;&amp;x'")) << page;
    EXPECT_TRUE(Has(page, "value='/srv/dl&quot;s'"));
    EXPECT_EQ("WAV", Selected(page, "name='audiofileformat'"));
    EXPECT_EQ("MP4", Selected(page, "name='videofileformat'"));
    EXPECT_EQ("AVI", Selected(page, "name='audiovideofileformat'"));
    EXPECT_TRUE(Has(page, "name='signfiles' checked='true'"));
    // The tag closes straight after the name, which shows that no checked attribute was written
    // for the switch that is off.
    EXPECT_TRUE(Has(page, "name='motionrec'/>"));
    EXPECT_TRUE(Has(page, "name='token' value='"));
    EXPECT_TRUE(Has(page, "action='set_recording_params' method='post'"));
}

// A form sent back untouched stores the same values (the full 64-bit threshold too); the
// changes are stored, saved in the settings file, and the browser returns to the menu.
TEST_F(RecordingPages, PostingStoresTheValuesAndSavesThem)
{
    // More than 32 bits can hold: cut to 32 bits it would come back as 1073741824, so the check
    // after the post catches any narrowing on the way through the form.
    m_pConfig->m_llFileSizeSplitThreshold = 5368709120LL;
    m_pConfig->m_iFileTimeSplitThreshold = 7200;
    m_pConfig->m_iRecordingEventTime = 90;
    m_pConfig->m_bRecordEvents = false;
    std::string page = Form();
    // The test creates neither this folder nor its parent "new", so finding it after the post
    // shows that the handler made the whole path.
    std::string recordings = Folder("new/recordings");
    std::string downloads = Folder("new/downloads");
    std::string reply = Post(Untouched(page, " " + recordings + " ", "&signfiles=on&sepdevrecfolder=on&motionrec=off") +
                             "&dldsdir=ignored");
    EXPECT_TRUE(Has(reply, "url=main_menu")) << reply;
    EXPECT_EQ(5368709120LL, m_pConfig->m_llFileSizeSplitThreshold.load());
    EXPECT_EQ(7200, m_pConfig->m_iFileTimeSplitThreshold.load());
    EXPECT_EQ(90, m_pConfig->m_iRecordingEventTime.load());
    EXPECT_EQ(1048576, m_pConfig->m_iBufferSize.load());
    EXPECT_EQ(Wide(recordings), m_pConfig->GetRootDir(EFTC_RECORDING)); // trimmed
    EXPECT_TRUE(m_pConfig->GetDownloadsRoot().empty());                  // the first "dldsdir" counts
    EXPECT_TRUE(mu::FileExists(recordings.c_str()));
    EXPECT_EQ(EMFF_RAW, m_pConfig->m_eAudioFileFormat.load());
    EXPECT_EQ(EMFF_FLV, m_pConfig->m_eAudioVideoFileFormat.load());
    EXPECT_TRUE(m_pConfig->m_bSignFiles);
    EXPECT_TRUE(m_pConfig->m_bSeparateDeviceFolders);
    EXPECT_FALSE(m_pConfig->m_bRecordIfMotionDetected); // only "on" sets a switch
    EXPECT_FALSE(m_pConfig->m_bDeleteOldFiles);
    EXPECT_FALSE(m_pConfig->m_bRecordEvents);           // not on the form: kept

    std::string saved = m_folder.ReadFile("ServerParameters.xml");
    EXPECT_TRUE(Has(saved, "5368709120")) << saved;
    EXPECT_TRUE(Has(saved, recordings));

    // This form leaves out filetimesec after 7200 was stored. An absent number is stored as 0,
    // unlike a setting the form does not have at all, such as m_bRecordEvents, which keeps its
    // value.
    reply = Post("recdir=" + recordings + "&dldsdir=" + downloads + "&filesize=0&buffersize=0&audiofileformat=5");
    EXPECT_TRUE(Has(reply, "url=main_menu"));
    EXPECT_EQ(Wide(downloads), m_pConfig->GetDownloadsRoot());
    EXPECT_TRUE(mu::FileExists(downloads.c_str()));
    EXPECT_EQ(0, m_pConfig->m_iFileTimeSplitThreshold.load()); // absent: 0
    EXPECT_EQ(EMFF_WAV, m_pConfig->m_eAudioFileFormat.load());
}

// Each refusal names what is wrong and changes nothing.
TEST_F(RecordingPages, BadFormsAreRefusedWithoutChangingTheSettings)
{
    // No directory can be made below a regular file, so the two "/under" paths fail whatever
    // rights the test runs with.
    ASSERT_TRUE(m_folder.WriteFile("plainfile", "x"));
    std::string good = Folder("good");
    struct SCase
    {
        std::string m_sBody;
        const char* m_pszMessage;
    };
    // The escaped blanks decode to two spaces and a tab, which trim to nothing: that is reported
    // as empty, not as missing. In the downloads and buffer cases the recording folder is good, so
    // they show that a later field's error also keeps the earlier ones from being stored.
    const SCase cases[] = {
        {"filesize=0", "Missing recording directory"},
        {"recdir=" + good, "Missing file size threshold"},
        {"recdir=%20%20%09&filesize=0", "Empty recording directory"},
        {"recdir=" + Folder("plainfile") + "/under&filesize=0", "Invalid recording directory"},
        {"recdir=" + good + "&dldsdir=" + Folder("plainfile") + "/under&filesize=0", "Invalid downloads directory"},
        {"", "Missing recording directory"},
        // The ring is allocated whole at the next start: no more than the machine can hold.
        {"recdir=" + good + "&filesize=0&buffersize=-1", "Invalid buffer size"},
        {"recdir=" + good + "&filesize=0&buffersize=2000000000", "Invalid buffer size"},
        {"recdir=" + good + "&filesize=0&buffersize=" + std::to_string(settinglimits::MaxRecordingBufferBytes() + 1),
         "Invalid buffer size"},
    };
    const std::wstring before = m_pConfig->GetRootDir(EFTC_RECORDING);
    // A marker that no body sends: most of them carry filesize=0, so a handler that stored before
    // it had checked everything would turn 777 into 0.
    m_pConfig->m_llFileSizeSplitThreshold = 777;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_sBody);
        std::string reply = Post(c.m_sBody);
        EXPECT_TRUE(Has(reply, std::string("<h1>Error: ") + c.m_pszMessage + "</h1>")) << reply;
        EXPECT_EQ(before, m_pConfig->GetRootDir(EFTC_RECORDING));
        EXPECT_EQ(777, m_pConfig->m_llFileSizeSplitThreshold.load());
    }
    // The limit itself is accepted, and one byte more was refused above, which pins the comparison
    // to the exact boundary.
    std::string reply = Post("recdir=" + good + "&filesize=0&buffersize=" +
                             std::to_string(settinglimits::MaxRecordingBufferBytes()));
    EXPECT_TRUE(Has(reply, "url=main_menu")) << reply;
    EXPECT_EQ(settinglimits::MaxRecordingBufferBytes(), m_pConfig->m_iBufferSize.load());
}

// The list names each recording's device (escaped), its channels counted from 1 and its
// trigger; each row's Stop button sends the identifier with the token.
TEST_F(RecordingPages, TheListShowsEachRecordingWithAStopButtonCarryingTheToken)
{
    CCaptureDeviceStatus device;
    device.m_iDeviceID = 31;
    device.m_wsDeviceName = L"<script>x</script> & gate";
    // Makes device 31 known, so its row can show a name. Device 77 is never announced, and its
    // recording is still listed, with an empty name cell.
    m_pAdmin->GetDeviceInformationExchange()->AcceptCaptureDeviceStatus(device);

    SMediaRecorderStatus status;
    CAdminContextDouble context;
    ASSERT_TRUE(WriteRecordingsList(m_pAdmin, &context, status, "tok"));
    std::string page = context.Take();
    EXPECT_TRUE(Has(page, "<title>Recordings List</title>"));
    EXPECT_TRUE(Has(page, "No recordings found."));
    EXPECT_FALSE(Has(page, "<table"));

    status.m_vRecordings.resize(2);
    status.m_vRecordings[0].m_iRecordingID = 5;
    status.m_vRecordings[0].m_iDeviceID = 31;
    // Channels are stored from 0 and shown from 1, and -1 means none: video 0 appears as 1 and
    // audio 2 as 3, while each -1 leaves its cell empty.
    status.m_vRecordings[0].m_iVideoChannel = 0;
    status.m_vRecordings[0].m_iAudioChannel = -1;
    status.m_vRecordings[0].m_bManual = true;
    status.m_vRecordings[1].m_iRecordingID = 6;
    status.m_vRecordings[1].m_iDeviceID = 77; // unknown
    status.m_vRecordings[1].m_iVideoChannel = -1;
    status.m_vRecordings[1].m_iAudioChannel = 2;
    status.m_vRecordings[1].m_bManual = false;
    // The quote in this token checks that the hidden field is escaped; written raw, it would cut
    // the token to "t".
    ASSERT_TRUE(WriteRecordingsList(m_pAdmin, &context, status, "t'k"));
    page = context.Take();
    EXPECT_FALSE(Has(page, "<script>x"));
    EXPECT_TRUE(Has(page, "<tr><td>5</td><td>31</td><td>&lt;script&gt;x&lt;/script&gt; &amp; gate</td><td>1</td>"
                          "<td></td><td>Manual</td>"))
        << page;
    EXPECT_TRUE(Has(page, "<tr><td>6</td><td>77</td><td></td><td></td><td>3</td><td>Automatic</td>"));
    EXPECT_TRUE(Has(page, "action='stop_recording' method='get'><input type='hidden' name='identifier' value='6'/>"
                          "<input type='hidden' name='token' value='t&#39;k'/>"));
    EXPECT_TRUE(Has(page, "value='Refresh'"));
    EXPECT_TRUE(Has(page, "href='report_recording_state'"));
}

// Stopping needs an identifier; a recording that is not running is answered 404 and logged.
TEST_F(RecordingPages, StoppingARecordingThatIsNotRunningAnswersNotFound)
{
    EXPECT_TRUE(Has(Stop(""), "<h1>Error: Missing recording identifier.</h1>"));
    // A negative identifier gets the same answer as an absent one, so it never reaches the lookup
    // that gives the 404.
    EXPECT_TRUE(Has(Stop("identifier=-4"), "<h1>Error: Missing recording identifier.</h1>"));
    std::string reply = Stop("identifier=12");
    // Position 0 means that the reply begins with the 404 status line; the same text further on
    // would not pass.
    EXPECT_EQ(0u, reply.find("HTTP/1.1 404")) << reply;
    EXPECT_TRUE(Has(reply, "Recording not found"));
    EXPECT_FALSE(Has(reply, "url=recordings_list"));
    // The count covers all three requests, so exactly one record also shows that the two without a
    // usable identifier did not log it.
    EXPECT_EQ(1, CountRecords(L"Recording to stop not found"));
}

// The server settings pages called as the site calls them: the settings download (plain and
// gzip), the restore by upload (a refused file changes nothing), the certificate and key form
// (the stored key never shown, a mismatched pair refused), the logging, client, pool and
// thread settings with their bounds, and the change of the number of input threads while an
// input thread is busy. The software updates settings restored under the catalogue's lock
// while a reader runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Connections/URLParamsMap.h"
#include "Data/GZFile.h"
#include "Data/LogRecorder.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/Scheduler.h"
#include "Runtime/FileTestSupport.h"
#include "Security/StdSecureSession.h"
#include "Security/TLSServerCredentials.h"
#include "ServerAdminWebExtension/ServerAdminSettingsPages.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/SetNumInputThreadsTask.h"
#include "ServerAdminWebExtension/SettingLimits.h"
#include "Storage/SoftwareUpdatesMap.h"
#include "Utilities/ServerAdminWebExtension/AdminContextDouble.h"

namespace
{

// A request double whose multipart boundary a test can set. An empty m_sBoundary is reported as a
// null pointer, which is how the restore sees a request that declares no boundary.
class CUploadContext : public CAdminContextDouble
{
public:
    const char* GetContentBoundary() override { return m_sBoundary.empty() ? nullptr : m_sBoundary.c_str(); }
    std::string m_sBoundary;
};

// A hub with a log recorder, and the extension wired to it over a scratch data folder.
class CSettingsBench
{
public:
    // The recorder and the hub come first because the extension is given both before
    // InitFromDataFolder runs on the scratch folder. Each of the three objects gets one reference
    // here, and the destructor gives it back.
    CSettingsBench()
    {
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        m_pRecorder->AddRef();
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(m_pRecorder);
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(m_pRecorder);
        m_pAdmin->SetProtocolManagement(m_pHub);
        m_pAdmin->SetLogRecorder(m_pRecorder);
        m_pAdmin->InitFromDataFolder(m_Folder.WPath() + L"/");
    }
    // Goes in the reverse of construction: the extension lets go of the hub and the recorder
    // before those lose their own reference. PagesReadTheHubWhileTheExtensionLetsGoOfIt has
    // already called ReleaseResources by then, so that call has to bear being made twice.
    ~CSettingsBench()
    {
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pRecorder->Release();
    }

    // Calls a page of the GET kind directly, without a server or a session, and returns the whole
    // reply, headers included. The query is parsed as the part of an address after the question
    // mark, for example "size=300". A page must return true for a refused value as well, since the
    // refusal is itself a reply.
    std::string Get(bool (*page)(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext*,
                                 const std::string&, const CURLParamsMap&, bool),
                    const std::string& query = std::string())
    {
        CURLParamsMap parameters;
        parameters.FromBuffer(query.data(), static_cast<int>(query.size()));
        CAdminContextDouble context;
        EXPECT_TRUE(page(m_pAdmin, nullptr, &context, "/page", parameters, true));
        return context.Take();
    }
    // Calls a page of the form kind. The URL parameters are empty, so whatever the page finds can
    // only have come from the body.
    std::string Post(bool (*page)(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext*,
                                  const std::string&, const CURLParamsMap&, const void*, int),
                     const std::string& body)
    {
        CAdminContextDouble context;
        EXPECT_TRUE(page(m_pAdmin, nullptr, &context, "/page", CURLParamsMap(), body.data(),
                         static_cast<int>(body.size())));
        return context.Take();
    }
    // Reads the file from disk rather than the settings in memory, so a test can tell a stored
    // change from a saved one. Binary mode keeps the bytes exact for comparison. A file that can't
    // be opened gives an empty string.
    std::string SettingsFile()
    {
        std::ifstream file(m_Folder.Path() + "/ServerParameters.xml", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    CServerAdminSettings& Settings() { return *m_pAdmin->GetServerAdminSettingsPtr(); }

    // As a member it is destroyed after the destructor's body has run, so the folder still exists
    // while the extension and the hub are being released.
    filetest::CScratchFolder m_Folder;
    // These three pointers each stand for the one reference taken in the constructor. Tests use
    // them directly and must not release them.
    CLogRecorder* m_pRecorder;
    CMessagingProtocolManagement* m_pHub;
    CServerAdminWebExtension* m_pAdmin;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Returns what follows the first blank line of a reply; the 4 skips the two line ends that make it
// up. A reply without a blank line gives an empty string, so a comparison with a document fails
// instead of matching a header.
std::string Body(const std::string& reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// The bytes of a string read from the start.
class CTextReader : public IFileReader
{
public:
    explicit CTextReader(const std::string& text) : m_sText(text) {}
    // Copies no more than what is left and returns 0 at the end. With 5,000 bytes of text and
    // requests of 4,096, the results are 4096, 904 and then 0. The subtraction can't wrap because
    // neither this method nor SetPosition moves m_uiAt past the size.
    int Read(void* buffer, int size) override
    {
        int count = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), m_sText.size() - m_uiAt));
        std::memcpy(buffer, m_sText.data() + m_uiAt, static_cast<size_t>(count));
        m_uiAt += static_cast<size_t>(count);
        return count;
    }
    // The position just behind the last byte is allowed, and the next Read there returns 0. A
    // position beyond it is refused and leaves the current one as it was.
    bool SetPosition(unsigned long long position) override
    {
        if (position > m_sText.size())
            return false;
        m_uiAt = static_cast<size_t>(position);
        return true;
    }
    unsigned long long GetPosition() override { return m_uiAt; }

private:
    std::string m_sText;
    size_t m_uiAt = 0;
};

// Unpacks in pieces of 4,096 bytes until Read returns 0 or less. Data that is refused at the start
// gives an empty string and data that breaks off gives a shorter one, so either way the caller's
// comparison with the document fails.
std::string Gunzip(const std::string& data)
{
    CTextReader block(data);
    CGZFile gzip;
    std::string out;
    if (!gzip.SetReader(&block))
        return out;
    char buffer[4096];
    for (int count; (count = gzip.Read(buffer, sizeof(buffer))) > 0;)
        out.append(buffer, static_cast<size_t>(count));
    return out;
}

// Builds an upload with a single part. The boundary is declared as XyZ; in the body it has two
// dashes in front, and two more behind it at the end. Only the field name varies, because the
// restore looks its part up by that name.
std::string Multipart(const std::string& name, const std::string& content)
{
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"ServerParameters.xml\"\r\nContent-Type: text/xml\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

// Percent-encodes every byte that isn't a letter or digit. Base64 text needs this: a bare plus
// sign in a form would be read as a space. The plus sign is 0x2B, so the high half picks '2' and
// the low half 'B', giving %2B. Taking the bytes as unsigned keeps both indexes between 0 and 15.
std::string FormValue(const std::string& text)
{
    std::string out;
    const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text)
    {
        if (isalnum(c))
            out += static_cast<char>(c);
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Widens byte by byte, which is right for ASCII only. PEM text is ASCII, so it can be compared
// with the wide strings the settings return.
std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A certificate and the private key that belongs to it, both as PEM text.
struct SPair
{
    std::string m_sCertificate;
    std::string m_sKey;
};

// Returns pair 0 or 1, generating it on the first call and keeping it for the rest of the run, as
// making a key is slow. The filling takes no lock, so a test with threads must fetch its pairs
// before it starts them.
const SPair& Pair(int which)
{
    static SPair pairs[2];
    SPair& pair = pairs[which];
    if (pair.m_sKey.empty())
        CTLSServerCredentials::Generate(1024, which ? "b.example" : "a.example", 30, pair.m_sCertificate,
                                        pair.m_sKey);
    return pair;
}

} // namespace

// Checks both downloads byte for byte against the document the extension produces itself, first
// with a small document and then with one too large for the plain form.
TEST(ServerAdminSettingsPages, TheDownloadsCarryTheSettingsDocumentPlainAndCompressed)
{
    CSettingsBench bench;
    std::string document;
    bench.m_pAdmin->GetParamsXML(document);
    ASSERT_TRUE(Has(document, "vuz:ServerParameters"));

    // Both are saved by the browser, never shown, and kept in no cache: they hold secrets.
    std::string plain = bench.Get(ServerParameters);
    EXPECT_TRUE(Has(plain, "Content-Type: text/xml"));
    EXPECT_TRUE(Has(plain, "\r\nContent-Disposition: attachment; filename=\"server_parameters.xml\"\r\n")) << plain;
    EXPECT_TRUE(Has(plain, "\r\nCache-Control: no-store\r\n")) << plain;
    EXPECT_EQ(document, Body(plain));
    std::string packed = bench.Get(ServerParametersCompressed);
    EXPECT_TRUE(Has(packed, "Content-Type: application/x-gzip"));
    EXPECT_TRUE(Has(packed, "\r\nContent-Disposition: attachment; filename=\"server_parameters.xml.gz\"\r\n"));
    EXPECT_TRUE(Has(packed, "\r\nCache-Control: no-store\r\n"));
    EXPECT_EQ(document, Gunzip(Body(packed)));

    // A document above 65,536 bytes only as gzip.
    bench.Settings().SetUsersFolder(std::wstring(70000, L'u'));
    // The folder name alone is 70,000 characters, so the document passes 65,536 bytes whatever
    // else it holds. It is fetched again because the gzip download is compared with the new text.
    bench.m_pAdmin->GetParamsXML(document);
    EXPECT_TRUE(Has(bench.Get(ServerParameters), "Parameters too big - use compressed parameters instead."));
    EXPECT_EQ(document, Gunzip(Body(bench.Get(ServerParametersCompressed))));
}

// Takes a saved state with 3 input threads and tries to restore a document that differs only in
// having 5. That one number shows whether a restore took effect, in memory and on disk.
TEST(ServerAdminSettingsPages, ARefusedRestoreChangesNothingAndAGoodOneIsSaved)
{
    CSettingsBench bench;
    bench.Settings().SetNumInputThreads(3);
    // Saving first gives the refused uploads a file to leave untouched.
    ASSERT_TRUE(bench.m_pAdmin->SaveSettings());
    const std::string saved = bench.SettingsFile();
    std::string good;
    bench.m_pAdmin->GetParamsXML(good);
    size_t at = good.find("<vuz:Input>3</vuz:Input>");
    ASSERT_NE(std::string::npos, at);
    // The element is 24 characters long: 11 for the opening tag, 1 for the digit and 12 for the
    // closing tag. Nothing around it changes.
    good.replace(at, 24, "<vuz:Input>5</vuz:Input>");

    // Each case breaks one step of the restore, in the order of the steps: the boundary, the
    // multipart body, the part's name and then the XML. A document that is not well formed and one
    // with the wrong root give the same message.
    struct SCase
    {
        const char* m_pszName;
        std::string m_sBoundary;
        std::string m_sBody;
        const char* m_pszError;
    } cases[] = {
        {"no boundary", "", Multipart("file", good), "Invalid upload protocol"},
        {"not multipart", "XyZ", "plain text", "Failed to parse uploaded content"},
        {"other part name", "XyZ", Multipart("document", good), "Failed to find file in uploaded content"},
        {"not XML", "XyZ", Multipart("file", "<vuz:ServerParameters><vuz:Threads>"), "Invalid settings file"},
        {"cut document", "XyZ", Multipart("file", good.substr(0, good.size() / 2)), "Invalid settings file"},
        {"other root", "XyZ", Multipart("file", "<ServerParameters/>"), "Invalid settings file"},
    };
    // The state is compared after each case, not once at the end, so a failure names the upload
    // that changed something.
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CUploadContext context;
        context.m_sBoundary = c.m_sBoundary;
        EXPECT_TRUE(SettingsFileContent(bench.m_pAdmin, nullptr, &context, "/upload_settings_file", CURLParamsMap(),
                                        c.m_sBody.data(), static_cast<int>(c.m_sBody.size())));
        EXPECT_TRUE(Has(context.Take(), std::string("Error: ") + c.m_pszError));
        // Memory and file are checked separately, because a refused upload could alter one without
        // the other.
        EXPECT_EQ(3, bench.Settings().GetNumInputThreads());
        EXPECT_EQ(saved, bench.SettingsFile());
    }

    CUploadContext context;
    context.m_sBoundary = "XyZ";
    std::string body = Multipart("file", good);
    EXPECT_TRUE(SettingsFileContent(bench.m_pAdmin, nullptr, &context, "/upload_settings_file", CURLParamsMap(),
                                    body.data(), static_cast<int>(body.size())));
    std::string page = context.Take();
    EXPECT_TRUE(Has(page, "<h1>Parameters Saved</h1>"));
    // The confirmation page sends the browser on to the main menu after one second.
    EXPECT_TRUE(Has(page, "content='1;url=main_menu'"));
    EXPECT_EQ(5, bench.Settings().GetNumInputThreads());
    EXPECT_TRUE(Has(bench.SettingsFile(), "<vuz:Input>5</vuz:Input>"));
}

// Stores pair a through the form, checks what the page then reveals, and tries combinations with
// pair b against the stored state.
TEST(ServerAdminSettingsPages, TheStoredKeyIsNeverShownAndAMismatchedPairIsRefused)
{
    CSettingsBench bench;
    const SPair& a = Pair(0);
    const SPair& b = Pair(1);
    std::string form = "has_certificate=on&certificate=" + FormValue(a.m_sCertificate) +
                       "&has_key=on&priv_key=" + FormValue(a.m_sKey);
    EXPECT_TRUE(Has(bench.Post(SetServerAuthentication, form), "url=main_menu"));
    std::wstring stored;
    EXPECT_TRUE(bench.Settings().GetPrivateKey(stored));
    // The key has to come back exactly as it was sent, line ends included, after being
    // percent-encoded, decoded and widened.
    EXPECT_EQ(Wide(a.m_sKey), stored);

    std::string page = bench.Get(ServerAuthentication);
    std::string keyLines;
    CServerAdminWebExtension::CleanFromPEM(Wide(a.m_sKey), keyLines);
    // Looks for the first and the last 32 characters of the key, so a page that showed just one
    // end of it would fail too.
    EXPECT_FALSE(Has(page, keyLines.substr(0, 32)));
    EXPECT_FALSE(Has(page, keyLines.substr(keyLines.size() - 32)));
    // The certificate is public and may be shown. Its PEM header line takes 27 characters, so the
    // 40 characters from offset 30 are encoded data and not the header that any certificate would
    // have.
    EXPECT_TRUE(Has(page, a.m_sCertificate.substr(30, 40)));
    EXPECT_TRUE(Has(page, "name='priv_key'"));

    // An empty priv_key with has_key=on means that the stored key is kept, since the page never
    // sends that key out for the browser to return. The new certificate is then checked against
    // the stored key, which is why the first case is refused although it sends no key at all. Each
    // case leaves pair a stored, so none depends on the one before it.
    struct SCase
    {
        const char* m_pszName;
        std::string m_sForm;
        bool m_bAccepted;
        const std::string* m_pCertificate; // stored afterwards
    } cases[] = {
        {"certificate of another pair, key kept", "has_certificate=on&certificate=" + FormValue(b.m_sCertificate) +
                                                      "&has_key=on&priv_key=",
         false, &a.m_sCertificate},
        {"key of another pair", "has_certificate=on&certificate=" + FormValue(a.m_sCertificate) +
                                    "&has_key=on&priv_key=" + FormValue(b.m_sKey),
         false, &a.m_sCertificate},
        {"same certificate, key kept", "has_certificate=on&certificate=" + FormValue(a.m_sCertificate) +
                                           "&has_key=on&priv_key=",
         true, &a.m_sCertificate},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        std::string reply = bench.Post(SetServerAuthentication, c.m_sForm);
        // Exactly one of the two answers may appear: the way back to the main menu, or the message
        // about the mismatch.
        EXPECT_EQ(c.m_bAccepted, Has(reply, "url=main_menu")) << reply;
        EXPECT_EQ(!c.m_bAccepted, Has(reply, "Error: The private key does not belong to the certificate"));
        std::wstring certificate, key;
        EXPECT_TRUE(bench.Settings().GetCertificate(certificate));
        EXPECT_TRUE(bench.Settings().GetPrivateKey(key));
        // A refusal must keep both halves. Storing the new certificate and then refusing the key
        // would leave a pair that doesn't match.
        EXPECT_EQ(Wide(*c.m_pCertificate), certificate);
        EXPECT_EQ(Wide(a.m_sKey), key);
    }
    // Unchecked boxes store empty, disabled entries.
    EXPECT_TRUE(Has(bench.Post(SetServerAuthentication, "submit=Submit"), "url=main_menu"));
    // Browsers send no field for an unchecked box, so a form with nothing but its button stands
    // for both boxes cleared. This differs from has_key=on with an empty priv_key, which keeps the
    // stored key.
    std::wstring text;
    EXPECT_FALSE(bench.Settings().GetCertificate(text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(bench.Settings().GetPrivateKey(text));
    EXPECT_TRUE(text.empty());
}

// Refused forms are posted first and must leave the recorder as it was. Accepted ones must then
// reach the recorder, the file and the page.
TEST(ServerAdminSettingsPages, LoggingParametersAreCheckedThenStoredAndSaved)
{
    CSettingsBench bench;
    // The large numbers fail for different reasons: 99999999999 doesn't fit a 32-bit int, while
    // 2147483647 does fit but is above the limit for this machine. The last case shows that
    // severity names are compared with their case.
    struct SCase
    {
        const char* m_pszForm;
        const char* m_pszError;
    } cases[] = {
        {"severity=Error", "Missing number of messages"},
        {"msgnum=10", "Missing severity"},
        {"msgnum=0&severity=Error", "Invalid number of messages"},
        {"msgnum=abc&severity=Error", "Invalid number of messages"},
        {"msgnum=99999999999&severity=Error", "Invalid number of messages"},
        {"msgnum=2147483647&severity=Error", "Invalid number of messages"},
        {"msgnum=10&severity=error", "Invalid severity value"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszForm);
        EXPECT_TRUE(Has(bench.Post(SetLoggingParams, c.m_pszForm), std::string("Error: ") + c.m_pszError));
        // Several refused forms carry a valid severity of Error. The recorder still being at
        // Warning shows that no field is applied before all of them have passed.
        EXPECT_EQ(IBaseLogger::SEV_WARNING, bench.m_pRecorder->m_eLogSeverity.load());
    }
    // No more records than the machine can hold.
    const int most = settinglimits::MaxLogMessages();
    EXPECT_TRUE(Has(bench.Post(SetLoggingParams, "msgnum=" + std::to_string(most + 1) + "&severity=Error"),
                    "Error: Invalid number of messages"));
    EXPECT_TRUE(Has(bench.Post(SetLoggingParams, "msgnum=" + std::to_string(most) + "&severity=Warning"),
                    "url=main_menu"));
    EXPECT_EQ(most, bench.m_pRecorder->m_iMaxNumberOfLogMessages.load());
    EXPECT_TRUE(Has(bench.Post(SetLoggingParams, "msgnum=77&severity=Error"), "url=main_menu"));
    EXPECT_EQ(IBaseLogger::SEV_ERROR, bench.m_pRecorder->m_eLogSeverity.load());
    EXPECT_EQ(77, bench.m_pRecorder->m_iMaxNumberOfLogMessages.load());
    EXPECT_TRUE(Has(bench.SettingsFile(), "77"));
    std::string page = bench.Get(ConfigureLogging);
    EXPECT_TRUE(Has(page, "name='severity' id='severity' value='Error'"));
    EXPECT_TRUE(Has(page, "value='77'"));
    EXPECT_TRUE(Has(page, "<option value='Error' selected='selected'>"));
}

// The form leaves out allow_insecure, which counts as switching it off. The result is looked for
// in three places: the settings, the hub and the page.
TEST(ServerAdminSettingsPages, ClientSwitchesReachTheHubAndTheClientsPage)
{
    CSettingsBench bench;
    EXPECT_TRUE(Has(bench.Post(SetClientOptions, "p2p=on&allow_secure=on"), "url=main_menu"));
    EXPECT_TRUE(bench.Settings().IsP2P());
    EXPECT_FALSE(bench.Settings().AreInsecureConnectionsAllowed());
    EXPECT_FALSE(bench.m_pHub->AreInsecureConnectionsAllowed());
    EXPECT_TRUE(bench.m_pHub->AreSecureConnectionsAllowed());
    std::string page = bench.Get(Clients);
    EXPECT_TRUE(Has(page, "name='p2p' id='p2p' checked='checked'"));
    // The tag closing straight after the id shows that the box carries no checked attribute.
    EXPECT_TRUE(Has(page, "name='allow_insecure' id='allow_insecure'/>"));
    EXPECT_TRUE(Has(page, "name='allow_secure' id='allow_secure' checked='checked'"));
}

TEST(ServerAdminSettingsPages, PoolSizesAndThreadsOutsideTheirBoundsAreRefused)
{
    CSettingsBench bench;
    // The same signature as the parameter of Get, so a table can hold pages and hand them over.
    typedef bool (*PFN_Page)(CServerAdminWebExtension*, CServerAdminSessionContext*, IWebServerExtContext*,
                             const std::string&, const CURLParamsMap&, bool);
    // The values lie just outside the bounds where possible: 255 and 65537 for the packets pool,
    // 15 and 4097 for the connection pool, 0 and 65 for the threads. A missing parameter is
    // refused like a bad one.
    struct SCase
    {
        PFN_Page m_pfnPage;
        const char* m_pszQuery;
        const char* m_pszError;
    } cases[] = {
        {SetPacketsPoolSize, "size=0", "Invalid packets pool size"},
        {SetPacketsPoolSize, "", "Invalid packets pool size"},
        {SetPacketsPoolSize, "size=255", "Invalid packets pool size"},
        {SetPacketsPoolSize, "size=65537", "Invalid packets pool size"},
        {SetConnectionPoolSize, "size=-3", "Invalid connection packets pool size"},
        {SetConnectionPoolSize, "size=15", "Invalid connection packets pool size"},
        {SetConnectionPoolSize, "size=4097", "Invalid connection packets pool size"},
        {SetNumInputThreads, "num=0", "Invalid number of input threads"},
        {SetNumInputThreads, "num=65", "Invalid number of input threads"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszQuery);
        EXPECT_TRUE(Has(bench.Get(c.m_pfnPage, c.m_pszQuery), std::string("Error: ") + c.m_pszError));
        // These are the defaults of a fresh bench. All three are checked after each case, so a
        // page that changed a setting other than its own would be noticed.
        EXPECT_EQ(10000, bench.Settings().GetBinaryPacketsPoolSize());
        EXPECT_EQ(512, bench.Settings().GetConnectionPacketsPoolSize());
        EXPECT_EQ(1, bench.Settings().GetNumInputThreads());
    }
    EXPECT_TRUE(Has(bench.Get(SetPacketsPoolSize, "size=20000"), "url=resource_limits"));
    // Read from the hub and not from the settings, to show that an accepted size is passed on to
    // where it is used.
    EXPECT_EQ(20000, bench.m_pHub->GetBinaryPacketsPoolSize());
    EXPECT_TRUE(Has(bench.Get(SetConnectionPoolSize, "size=300"), "url=resource_limits"));
    EXPECT_EQ(300, bench.m_pHub->GetConnectionPacketsPoolSize());
    EXPECT_TRUE(Has(bench.SettingsFile(), "vuz:Size=\"20000\""));
    std::string page = bench.Get(ResourceLimits);
    EXPECT_TRUE(Has(page, "<option value='20000' selected='selected'>20000 - "));
    // The list must not offer a size that the page itself would refuse.
    EXPECT_FALSE(Has(page, "<option value='100000'"));
    EXPECT_TRUE(Has(page, "id='connection_pool_size' value='300'"));
}

namespace
{

// Keeps the input thread that runs it busy well past the pause of the change.
struct SBusyTask : public IScheduledTask
{
    // Runs once, on one of the hub's input threads. The two flags enclose the sleep, so a test can
    // wait for the start and later tell whether the task was allowed to finish.
    void TimeArrived(IScheduler*, void*, int, bool& reschedule) override
    {
        reschedule = false;
        m_bStarted = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        m_bEnded = true;
    }
    // Nothing to free: the task is a local variable of its test.
    void Abort(IScheduler*, void*, int) override {}
    // Written by the input thread and read by the test's thread, hence atomic.
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bEnded{false};
};

} // namespace

// Label "threads": ServerAdminSettingsPages.TheNewInputThreadsStartOnlyAfterTheOldHaveEnded ServerAdminSettingsPages.RestoredSoftwareUpdatesSettingsMeetTheCatalogueReaders ServerAdminSettingsPages.TwoAuthenticationRequestsAtOnce ServerAdminSettingsPages.PagesReadTheHubWhileTheExtensionLetsGoOfIt
TEST(ServerAdminSettingsPages, TheNewInputThreadsStartOnlyAfterTheOldHaveEnded)
{
    CSettingsBench bench;
    ASSERT_EQ(2, bench.m_pHub->StartInputThreads(nullptr, 2));
    SBusyTask busy;
    ASSERT_TRUE(bench.m_pHub->GetScheduler()->Schedule(0, "busy", &busy, nullptr, nullptr, nullptr, 0));
    // The change must not begin before the task is running. Otherwise the threads could end
    // without having picked it up, and there would be no busy thread to wait for.
    while (!busy.m_bStarted.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    CAdminContextDouble context;
    SSetNumInputThreadsTask* task = new SSetNumInputThreadsTask(bench.m_pHub, &context, 3);
    // Starts as true, so that a false afterwards shows the task has set it.
    bool reschedule = true;
    // Called directly on the test's thread, not through the scheduler. The change is complete when
    // it returns, and the checks below need no waiting.
    task->TimeArrived(nullptr, nullptr, 0, reschedule);
    EXPECT_FALSE(reschedule);
    // The old threads can end only after the 800 milliseconds of the busy task. Its end flag being
    // set here shows that the change waited for them before it started three new ones.
    EXPECT_TRUE(busy.m_bEnded.load());
    EXPECT_EQ(3, bench.m_pHub->GetNumInputThreads());
    EXPECT_TRUE(Has(context.Take(), "url=resource_limits"));
    bench.m_pHub->StopInputThreads();
    bench.m_pHub->WaitForInputThreadsToEnd();
    EXPECT_EQ(0, bench.m_pHub->GetNumInputThreads());
}

TEST(ServerAdminSettingsPages, RestoredSoftwareUpdatesSettingsMeetTheCatalogueReaders)
{
    CSettingsBench bench;
    std::atomic<bool> stop{false};
    std::thread reader([&]() {
        while (!stop.load())
        {
            std::wstring directory, file;
            int size = 0;
            // The result doesn't matter. The call is made so that the catalogue is being read
            // while the loop below restores its settings.
            bench.m_pHub->GetSoftwareUpdatesMap()->FindUpdate(EZELAPPT_UNDEFINED, EHWSWPT_UNDEFINED, 0, directory,
                                                             file, size);
        }
    });
    std::string document;
    bench.m_pAdmin->GetParamsXML(document);
    for (int i = 0; i < 50; ++i)
    {
        std::string text = document;
        // Makes sure the document really holds the software updates record; without it a restore
        // would have no such settings to bring in.
        size_t at = text.find("vuz:SoftwareUpdatesConfig");
        ASSERT_NE(std::string::npos, at);
        EXPECT_TRUE(bench.m_pAdmin->SetParamsXML(text));
        bench.m_pAdmin->GetParamsXML(text);
    }
    // The reader is stopped and joined before the bench goes out of scope, because it uses the
    // bench's hub.
    stop = true;
    reader.join();
}

// Two authentication pages at once (run under TSan): the pair installed is one of the two
// whole, and the texts handed to the TLS engine are not written by both at once.
TEST(ServerAdminSettingsPages, TwoAuthenticationRequestsAtOnce)
{
    CSettingsBench bench;
    // Fetching both pairs here generates them on this thread, before the two others exist.
    const SPair* pairs[] = {&Pair(0), &Pair(1)};
    std::vector<std::thread> threads;
    for (const SPair* pair : pairs)
        threads.emplace_back([&bench, pair]() {
            std::string form = "has_certificate=on&certificate=" + FormValue(pair->m_sCertificate) +
                               "&has_key=on&priv_key=" + FormValue(pair->m_sKey);
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE(Has(bench.Post(SetServerAuthentication, form), "url=main_menu"));
        });
    for (std::thread& thread : threads)
        thread.join();
    std::wstring certificate, key;
    bench.Settings().GetCertificate(certificate);
    bench.Settings().GetPrivateKey(key);
    // Either pair may have been stored last. What must not happen is the certificate of one
    // together with the key of the other, and that is what this check would catch.
    EXPECT_TRUE(CServerAdminWebExtension::IsMatchingTLSPair(certificate, key));
}

// The status pages read the hub through the extension while the shutdown lets go of it (run
// under TSan): each read finds the hub or none.
TEST(ServerAdminSettingsPages, PagesReadTheHubWhileTheExtensionLetsGoOfIt)
{
    CSettingsBench bench;
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::thread reader([&]() {
        while (!stop.load())
        {
            // The pointer is only compared, never followed, so the check holds whether the release
            // has happened yet or not.
            CMessagingProtocolManagement* hub = bench.m_pAdmin->GetProtocolManagement();
            EXPECT_TRUE(hub == nullptr || hub == bench.m_pHub);
            // Called for the sake of their own reading of the hub, which may disappear between one
            // call and the next. Their results are of no interest here.
            bench.m_pAdmin->GetMediaRecorderConfigPtr();
            bench.m_pAdmin->ScheduleDisconnectRemoteClients(1000000000LL);
            // Set after a full round, so the release below begins with the reader already in its
            // loop.
            started = true;
        }
    });
    while (!started.load())
        std::this_thread::yield();
    bench.m_pAdmin->ReleaseResources();
    stop = true;
    reader.join();
    EXPECT_EQ(nullptr, bench.m_pAdmin->GetProtocolManagement());
}

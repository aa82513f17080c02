// The server settings pages on the real server with curl as the administrator's browser and
// openssl as a TLS client: the settings downloaded plain and gzip-compressed, a broken restore
// refused without a change and a good one saved and read back, the logging, client, pool and
// thread settings, and a new certificate and key shown to TLS clients after a restart (a pair
// that does not belong together refused); every settings form driven once by Chromium.

#include <gtest/gtest.h>

#include <string>

#include "Data/ExternalTools.h"
#include "Support/MediaToolSupport.h"
#include "Support/PageToken.h"
#include "Support/TLSTestSupport.h"
#include "VUZ_ServerProgram/BrowserScenario.h"
#include "VUZ_ServerProgram/ServerProcess.h"

using namespace servertest;

namespace
{

// MD5 of "secret", upper-case hexadecimal.
const char SECRET_HASH[] = "5EF50BDFAEBA5BE9DABDC9804099A663";
// These three strings are built in this order when the program starts: BASE and SAME_ORIGIN read
// HOST, so HOST must stay defined above them in this file.
const std::string HOST = "http://127.0.0.1:" + std::to_string(TCP_PORT);
const std::string BASE = HOST + "/admin/";
// The single quotes keep the header one word for the shell, and the trailing space lets callers
// append the next curl argument directly.
const std::string SAME_ORIGIN = "-H 'Origin: " + HOST + "' ";

// Runs curl inside the server's network namespace and returns response headers and body as one
// text, because of -i. The arguments go through a shell unchanged, so callers must quote
// characters such as & and ? themselves.
std::string Curl(SServerInstance& instance, const std::string& arguments)
{
    // One jar per instance is both read (-b) and written (-c), so the cookie from the login in
    // SetUp accompanies each later call. On the first call the file does not exist yet, and curl
    // simply starts without cookies.
    std::string jar = instance.m_folder.Path("cookies.txt");
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 -b " + jar + " -c " + jar +
                   " " + arguments + " 2>&1");
}

// An exact, case-sensitive substring test: header names and markup must match the server's
// spelling to the letter.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string FileText(const std::string& path)
{
    mediatest::TBytes bytes = mediatest::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Gives each test its own running server with a logged-in administrator. The helpers share the
// instance's cookie jar and the page token fetched in SetUp, so they work only after SetUp has
// succeeded.
class ServerProgramSettingsPages : public ::testing::Test
{
protected:
    // The order matters: the settings file must exist before the server starts, the ports must be
    // open before the login, and the login must fill the cookie jar before an administration page
    // can yield the token. If a fatal assertion fails here, googletest does not run the test body.
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        REQUIRE_TOOL("curl", "curl");
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile(
            "Data/ServerParameters.xml",
            std::string("<vuz:ServerParameters xmlns:vuz=\"http://www.zededer.com/vuz\"><vuz:ServerAdminSettings>"
                        "<vuz:AdminPasswordHash>") +
                SECRET_HASH + "</vuz:AdminPasswordHash></vuz:ServerAdminSettings></vuz:ServerParameters>"));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
        ASSERT_TRUE(Has(Curl(m_instance, "-d 'password=secret' " + BASE + "login"), "url=main_menu"));
        m_sToken = pagetest::TokenOf(Curl(m_instance, BASE + "clients"));
        ASSERT_FALSE(m_sToken.empty());
    }

    // Sends the form as a POST with the token appended as its last field. --data-raw encodes
    // nothing, so the form must arrive already URL-encoded and without single quotes.
    std::string Post(const std::string& page, const std::string& form)
    {
        return Curl(m_instance, SAME_ORIGIN + "--data-raw '" + form + "&token=" + m_sToken + "' " + BASE + page);
    }
    // Sends a GET whose query ends in the token. The text is joined with "&token=", so the
    // argument must already contain a "?" and at least one parameter.
    std::string Action(const std::string& pageAndQuery)
    {
        return Curl(m_instance, SAME_ORIGIN + "'" + BASE + pageAndQuery + "&token=" + m_sToken + "'");
    }
    // The body is a multipart form holding just the file, so the token travels in the query
    // instead.
    std::string Upload(const std::string& file)
    {
        return Curl(m_instance, SAME_ORIGIN + "-F 'file=@" + file + "' '" + BASE + "upload_settings_file?token=" +
                                    m_sToken + "'");
    }
    // Reads the stored file afresh on each call, so a copy taken before a request can be compared
    // with the state after it.
    std::string Settings() { return FileText(m_instance.m_folder.Path("Data/ServerParameters.xml")); }

    SServerInstance m_instance;
    std::string m_sToken;
};

} // namespace

TEST_F(ServerProgramSettingsPages, TheSettingsAreDownloadedRestoredAndChanged)
{
    REQUIRE_TOOL("gzip", "gzip");
    std::string xml = m_instance.m_folder.Path("download.xml");
    std::string gz = m_instance.m_folder.Path("download.xml.gz");
    std::string jar = m_instance.m_folder.Path("cookies.txt");
    // Unlike Curl, this leaves out -i: the saved files must hold the bare body, or gzip could not
    // unpack one and the comparison would include headers.
    std::string get = "ip netns exec " + m_instance.m_ns.Name() + " curl -s --max-time 10 -b " + jar + " -o ";
    Capture(get + xml + " " + BASE + "server_parameters.xml");
    Capture(get + gz + " " + BASE + "server_parameters.xml.gz");
    std::string plain = FileText(xml);
    EXPECT_TRUE(Has(plain, "vuz:ServerParameters")) << plain;
    EXPECT_EQ(plain, Capture("gzip -dc " + gz));
    // The file holds the passwords' hashes, the key and the pass phrase: a browser saves it and
    // keeps no copy in its cache, it never shows it.
    for (const char* name : {"server_parameters.xml", "server_parameters.xml.gz"})
    {
        // The body is thrown away and -D - writes the headers to standard output, so the checks
        // below see headers alone. The line breaks on both sides of the expected text make it
        // match a whole header line.
        std::string head = Curl(m_instance, "-o /dev/null -D - " + BASE + name);
        EXPECT_TRUE(Has(head, "\r\nContent-Disposition: attachment; filename=\"" + std::string(name) + "\"\r\n"))
            << head;
        EXPECT_TRUE(Has(head, "\r\nCache-Control: no-store\r\n")) << head;
    }

    // A broken file changes nothing; the good one with a changed thread count is saved.
    std::string before = Settings();
    // Half of a valid document leaves its root element unclosed, so it cannot parse as XML.
    ASSERT_TRUE(m_instance.m_folder.WriteFile("broken.xml", plain.substr(0, plain.size() / 2)));
    EXPECT_TRUE(Has(Upload(m_instance.m_folder.Path("broken.xml")), "Error: Invalid settings file"));
    EXPECT_EQ(before, Settings());
    std::string changed = plain;
    size_t at = changed.find("<vuz:Input>1</vuz:Input>");
    ASSERT_NE(std::string::npos, at) << plain;
    // 24 is the length of the text found: 11 for the opening tag, 1 for the digit and 12 for the
    // closing tag.
    changed.replace(at, 24, "<vuz:Input>3</vuz:Input>");
    ASSERT_TRUE(m_instance.m_folder.WriteFile("good.xml", changed));
    EXPECT_TRUE(Has(Upload(m_instance.m_folder.Path("good.xml")), "<h1>Parameters Saved</h1>"));
    EXPECT_TRUE(Has(Settings(), "<vuz:Input>3</vuz:Input>"));
    EXPECT_TRUE(Has(Curl(m_instance, BASE + "server_parameters.xml"), "<vuz:Input>3</vuz:Input>"));

    // Sizes the server allocates on their word: bounded by what the machine holds.
    EXPECT_TRUE(Has(Post("set_logging_params", "msgnum=2147483647&severity=Error"),
                    "Error: Invalid number of messages"));
    EXPECT_TRUE(Has(Post("set_recording_params", "recdir=" + m_instance.m_folder.Path("Data/Recordings") +
                                                     "&filesize=0&buffersize=2000000000"),
                    "Error: Invalid buffer size"));
    // A refused value must not reach the stored file either, so both numbers are searched for
    // there.
    EXPECT_FALSE(Has(Settings(), "2000000000"));
    EXPECT_FALSE(Has(Settings(), "2147483647"));
    EXPECT_TRUE(Has(Post("set_logging_params", "msgnum=123&severity=Error"), "url=main_menu"));
    EXPECT_TRUE(Has(Curl(m_instance, BASE + "configure_logging"), "value='123'"));
    EXPECT_TRUE(Has(Action("set_connection_pool_size?size=300"), "url=resource_limits"));
    EXPECT_TRUE(Has(Action("set_packets_pool_size?size=20000"), "url=resource_limits"));
    EXPECT_TRUE(Has(Action("set_packets_pool_size?size=900000"), "Error: Invalid packets pool size"));
    EXPECT_TRUE(Has(Action("set_num_input_threads?num=0"), "Error: Invalid number of input threads"));
    std::string threads = Action("set_num_input_threads?num=2");
    EXPECT_TRUE(Has(threads, "url=resource_limits")) << threads;
    // The page may not offer 2 threads at all. If it does, 2 must be the selected option; the
    // stored file has to say 2 in either case.
    std::string limits = Curl(m_instance, BASE + "resource_limits");
    EXPECT_TRUE(Has(limits, "<option value='2' selected='selected'>") || !Has(limits, "<option value='2'"))
        << limits;
    EXPECT_TRUE(Has(limits, "id='connection_pool_size' value='300'")) << limits;
    EXPECT_TRUE(Has(Settings(), "<vuz:Input>2</vuz:Input>"));

    // Peer to peer on, plain connections off: the hub takes no plain request any more.
    EXPECT_TRUE(Has(Post("set_client_options", "p2p=on&allow_secure=on"), "url=main_menu"));
    // The form names no field for plain connections, and the missing field counts as off, just as
    // a browser sends nothing for an unticked box.
    EXPECT_TRUE(Has(Settings(), "<vuz:Insecure vuz:Enable=\"False\"")) << Settings();
    // This has to stay the last request of the test, since Curl and its helpers speak plain HTTP
    // to the server.
    EXPECT_FALSE(Has(Curl(m_instance, BASE + "clients"), "HTTP/1.1 200"));
}

// Label "threads": ServerProgramSettingsPages.ANewPairIsShownToTLSClientsAfterARestart
TEST_F(ServerProgramSettingsPages, ANewPairIsShownToTLSClientsAfterARestart)
{
    REQUIRE_TOOL("openssl", "openssl");
    mediatest::CTempDir pki;
    // Two unrelated self-signed pairs: a's certificate with b's key is the mismatch, a's own key
    // the match.
    for (const char* name : {"a", "b"})
        ASSERT_EQ(0, tooltest::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(name) +
                                   ".settings.example -keyout " + pki.File(std::string(name) + ".key") + " -out " +
                                   pki.File(std::string(name) + ".pem") + " 2>/dev/null"));
    std::string form = "has_certificate=on&has_key=on";
    // --data-urlencode name@file sends the file's content encoded, which PEM text needs because a
    // bare + would be decoded as a space. curl joins the data options with & into one body.
    std::string mismatched = Curl(m_instance, SAME_ORIGIN + "--data-urlencode certificate@" + pki.File("a.pem") +
                                                  " --data-urlencode priv_key@" + pki.File("b.key") + " -d '" + form +
                                                  "&token=" + m_sToken + "' " + BASE + "set_server_authentication");
    EXPECT_TRUE(Has(mismatched, "Error: The private key does not belong to the certificate")) << mismatched;
    EXPECT_FALSE(Has(Settings(), "BEGIN CERTIFICATE"));
    std::string stored = Curl(m_instance, SAME_ORIGIN + "--data-urlencode certificate@" + pki.File("a.pem") +
                                              " --data-urlencode priv_key@" + pki.File("a.key") + " -d '" + form +
                                              "&token=" + m_sToken + "' " + BASE + "set_server_authentication");
    EXPECT_TRUE(Has(stored, "url=main_menu")) << stored;
    std::string page = Curl(m_instance, BASE + "server_authentication");
    EXPECT_TRUE(Has(page, "BEGIN CERTIFICATE"));
    // The slice covers characters 40 to 79 of the key file. The BEGIN line takes 28 with its line
    // break and the first base64 line runs to 91, so the slice holds key text without a line
    // break.
    EXPECT_FALSE(Has(page, FileText(pki.File("a.key")).substr(40, 40)));

    // The x=1 is only there to open the query to which Action appends the token.
    Action("restart_server?x=1");
    ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    // sh -c keeps the pipeline and its redirections together inside the namespace. The empty input
    // ends s_client after the handshake, and x509 prints the subject of the certificate it
    // received. SECLEVEL=0 is needed because newer OpenSSL releases refuse TLS 1.0 at their
    // default level.
    std::string subject = Capture("ip netns exec " + m_instance.m_ns.Name() +
                                  " sh -c 'openssl s_client -connect 127.0.0.1:" + std::to_string(TCP_PORT) +
                                  " -tls1 -cipher AES256-SHA:@SECLEVEL=0 </dev/null 2>/dev/null"
                                  " | openssl x509 -noout -subject'");
    EXPECT_TRUE(Has(subject, "a.settings.example")) << subject;
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_FALSE(Has(logs, FileText(pki.File("a.key")).substr(40, 40)));
}

TEST_F(ServerProgramSettingsPages, EveryFormInTheBrowserChangesItsSettingAndPutsItBack)
{
    SKIP_UNLESS_BROWSER();
    REQUIRE_TOOL("openssl", "openssl");
    mediatest::CTempDir input;
    ASSERT_EQ(0, tooltest::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=browser.settings.example"
                               " -keyout " + input.File("key.pem") + " -out " + input.File("certificate.pem") +
                               " 2>/dev/null"));
    // The scenario gets the folder with the fresh key and certificate. Logs and settings are
    // examined only after it ends and the server has stopped.
    std::string output = RunBrowserScenario(m_instance, "admin_settings_forms", input.m_sPath);
    EXPECT_TRUE(Has(output, "PASS admin_settings_forms")) << output;

    std::string logs = StopAndReadLogs(m_instance);
    std::string key = FileText(input.File("key.pem"));
    // Guards the slice below, which needs 160 characters: substr throws if its start lies past the
    // end, and a short key would silently give a shorter piece to search for.
    ASSERT_GT(key.size(), 200u);
    std::string keyPart = key.substr(100, 60);
    EXPECT_FALSE(Has(logs, keyPart));
    std::string settings = Settings();
    EXPECT_FALSE(Has(settings, keyPart)) << settings;
    EXPECT_FALSE(Has(settings, "BEGIN CERTIFICATE")) << settings;
    EXPECT_FALSE(Has(settings, "-moved")) << settings;
    // SetUp's file contains none of these elements, so finding them shows that the server wrote
    // them out as well as that the values are back. The entries ending in an attribute leave the
    // tag open, so further attributes may follow.
    for (const char* original :
         {"<vuz:MaxNumberOfLogMessages>200</vuz:MaxNumberOfLogMessages>", "<vuz:LogSeverity>Warning</vuz:LogSeverity>",
          "<vuz:ConnectPeers>False</vuz:ConnectPeers>", "<vuz:Secure vuz:Enable=\"True\"",
          "<vuz:Insecure vuz:Enable=\"True\"", "<vuz:PacketsPool vuz:Size=\"10000\"",
          "<vuz:ConnectionPacketsPool vuz:Size=\"512\"", "<vuz:Input>1</vuz:Input>"})
        EXPECT_TRUE(Has(settings, original)) << original << "\n" << settings;
}

// The client stream pages of the real server, fetched with curl: a device with two media
// output streams in its rules connects; the administrator lists and edits them, sets one and
// deletes one and all, and the device receives commands 80, 81 and 82 with their fields; a
// user without the administrative level, or a request without the session's token, changes
// nothing. No stream password reaches a page or the logs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

typedef SCaptureDeviceCommand SCDC;

// Permissions, rules, configuration, status and request addresses all carry this one id, which is
// how the server matches the administrator's requests to the connected device.
const int DEVICE = 4721;
// Kept as a char array so that sizeof gives its length: 11 bytes with the terminator, 10
// characters without. The test expects it in the set command and searches for it in the form and
// the logs, so it must not occur there for another reason.
const char STORED_PASSWORD[] = "pushKey-77";

// "admin" administers the device; "operator" may act on it (6) but not administer it.
std::string Parameters()
{
    CAccessPermissionTables tables;
    // The request sent without a login further down counts on a refusal, so users missing from the
    // table are kept out.
    tables.AllowUnlistedUsers(false);
    // The count is set first, then entries 0 and 1 are filled by index. Another user needs a
    // higher count as well as an entry, and the same goes for the permissions below.
    tables.SetNumUserEntries(2);
    tables.SetUserEntry(0, L"admin", L"secret", false);
    tables.SetUserEntry(1, L"operator", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(2);
    tables.SetUserDeviceAccessPermissionEntry(0, L"admin", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
    tables.SetUserDeviceAccessPermissionEntry(1, L"operator", DEVICE, EDAL_LEVEL_ACTIVE);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    std::string text;
    document.GetXML(text);
    return text;
}

// Builds the device's rules with the first streams of a fixed pair: 0 gives none, 1 only the
// relay, 2 both. The device registers with 2 and reports 0 after the delete-all command.
std::string Rules(int streams)
{
    CCaptureDeviceRules rules;
    rules.m_iDeviceID = DEVICE;
    // The relay's name holds angle brackets to exercise the page's escaping. The password is
    // widened from a pointer range that stops before the terminator; with it, the string would
    // have 11 characters and no longer equal the password proper.
    if (streams > 0)
        rules.SetMediaOutputStream(0, true, L"Relay <one>", L"rtmp://relay.example/live", L"pusher",
                                   std::wstring(STORED_PASSWORD, STORED_PASSWORD + sizeof(STORED_PASSWORD) - 1), 0, 0,
                                   ETLP_TCP);
    // The second stream is the contrast: disabled, without login data and with channels of -1. It
    // makes 1 the highest valid index.
    if (streams > 1)
        rules.SetMediaOutputStream(1, false, L"Backup", L"rtsp://backup.example/", L"", L"", -1, -1, ETLP_ANY);
    return Text(rules);
}

// Sends the four messages as separate frames in a single write. The result only tells whether
// sending worked, not whether the server has processed them, so the caller polls the page
// afterwards.
bool RegisterDevice(CPeer& device)
{
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Device Program";
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_iNumVideoChannels = 1;
    configuration.m_iNumAudioChannels = 1;
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = L"Yard";
    // One entry each, in step with the one video and one audio channel the configuration
    // announces.
    status.m_vVideoChannels.resize(1);
    status.m_vAudioChannels.resize(1);
    return device.Send(Frame(Text(attributes)) + Frame(Text(configuration)) + Frame(Text(status)) +
                       Frame(Rules(2)));
}

// The device commands in the device's text after the mark.
std::vector<SCaptureDeviceCommand> Commands(const std::string& text, size_t from)
{
    std::vector<SCaptureDeviceCommand> commands;
    const std::string open = "<vuz:Message";
    const std::string close = "</vuz:Message>";
    // The search goes on one character after the last opening tag, so it moves to the next message
    // even when the current one was skipped.
    for (size_t at = text.find(open, from); at != std::string::npos; at = text.find(open, at + 1))
    {
        size_t end = text.find(close, at);
        // A message whose closing tag has not arrived yet ends the scan, so a partly received tail
        // is not parsed. Callers wait for the expected text first.
        if (end == std::string::npos)
            break;
        // The length includes the closing tag of 14 characters: with the opening at 100 and the
        // closing at 180, 94 characters are cut out.
        std::string message = text.substr(at, end + close.size() - at);
        CEasyXML document;
        CEasyXMLNode element = document.LoadFromText(message.data(), static_cast<int>(message.size()))
                                   .GetChildByName(L"vuz:CaptureDeviceCommand");
        // The server may send the device other messages too; those without a command element are
        // not counted.
        if (!element.IsValid())
            continue;
        SCaptureDeviceCommand command;
        command.FromXML(element);
        commands.push_back(command);
    }
    return commands;
}

// One curl request: the head and the body.
std::string Curl(SServerInstance& instance, const std::string& user, const std::string& arguments,
                 const std::string& target)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s -i --max-time 10 " +
                   (user.empty() ? std::string() : "-u " + user + ":secret ") + arguments + " 'http://127.0.0.1:" +
                   std::to_string(TCP_PORT) + target + "' 2>&1");
}

std::string Body(const std::string& answer)
{
    // The first blank line ends the head. An answer without one, such as a failed request, gives
    // an empty body, which then fails the comparisons.
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string TokenOf(const std::string& page)
{
    // Takes the token from the first link that carries one: skips the 7 characters of "&token="
    // and reads lowercase hex digits up to the first other character. A page without a token gives
    // an empty string.
    size_t at = page.find("&token=");
    if (at == std::string::npos)
        return std::string();
    at += 7;
    size_t end = page.find_first_not_of("0123456789abcdef", at);
    return page.substr(at, end - at);
}

} // namespace

TEST(ServerProgramClientStreams, AdministratorListsEditsSetsAndDeletesTheDevicesStreams)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    // Written before the server starts, so that the users and their levels are in place when it
    // reads its parameters.
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    const std::string list = "/client_streams?device_id=" + std::to_string(DEVICE);

    // A failed ASSERT in here leaves only the lambda, so the server is still stopped and its logs
    // are still checked below.
    bool ran = instance.m_ns.RunInside([&]() {
        CPeer device;
        ASSERT_TRUE(RegisterDevice(device));
        std::string page;
        // Polls until the rules have reached the server and show on the page. If the rounds run
        // out, the checks below fail and print the last page.
        for (int i = 0; i < 100 && page.find("Relay") == std::string::npos; ++i)
        {
            device.Read(50);
            page = Body(Curl(instance, "admin", "", list));
        }

        // The list, escaped, with the administrator's token in its delete links.
        ASSERT_NE(std::string::npos, page.find("<title>Yard: Client Streams</title>")) << page;
        EXPECT_NE(std::string::npos, page.find("<td>True</td><td>Relay &lt;one&gt;</td>"
                                               "<td>rtmp://relay.example/live</td>"))
            << page;
        EXPECT_NE(std::string::npos, page.find("<td>False</td><td>Backup</td>")) << page;
        const std::string token = TokenOf(page);
        // Fatal, because the requests below depend on the token; a missing one would have length
        // 0.
        ASSERT_EQ(32u, token.size()) << page;

        // The form shows the stream but never its password.
        std::string form = Body(Curl(instance, "admin", "", "/edit_client_stream?device_id=" +
                                                                std::to_string(DEVICE) + "&index=0"));
        EXPECT_NE(std::string::npos, form.find("name='stream_username' value='pusher'")) << form;
        EXPECT_NE(std::string::npos, form.find("name='stream_password' value=''")) << form;
        // The form carries the same token as the list, so one value serves the whole session.
        EXPECT_NE(std::string::npos, form.find("name='token' value='" + token + "'")) << form;
        EXPECT_EQ(std::string::npos, form.find(STORED_PASSWORD)) << form;

        // Without the administrative level, without a login, or without the token: refused,
        // nothing reaches the device.
        const std::string id = std::to_string(DEVICE);
        size_t mark = device.Mark();
        EXPECT_EQ("Not allowed", Body(Curl(instance, "operator", "", list)));
        EXPECT_EQ("Not allowed", Body(Curl(instance, "", "", list)));
        // The operator sends a valid token and is still refused, so the token does not replace the
        // level. The next request is the reverse: the right user without the token.
        EXPECT_EQ("Not allowed", Body(Curl(instance, "operator", "",
                                           "/delete_all_client_streams?device_id=" + id + "&token=" + token)));
        EXPECT_EQ("Not allowed", Body(Curl(instance, "admin", "", "/delete_all_client_streams?device_id=" + id)));
        EXPECT_EQ("Not allowed", Body(Curl(instance, "operator",
                                           "--data 'device_id=" + id + "&stream_index=0&token=" + token + "'",
                                           "/set_client_stream")));
        EXPECT_EQ("Not allowed", Body(Curl(instance, "admin", "--data 'device_id=" + id + "&stream_index=0'",
                                           "/set_client_stream")));
        // No command reaches the device: none would come later than this.
        device.Read(300);
        EXPECT_TRUE(Commands(device.Text(), mark).empty()) << device.Text().substr(mark);

        // Set: the form's fields reach the device as command 80; the empty password field
        // keeps the stored password; the unchecked box disables the stream.
        mark = device.Mark();
        // The percent signs are form encoding, so %3A%2F%2F must arrive as "://". The name,
        // address, user name, video channel and protocol all differ from the registered stream,
        // which shows that they come from the form.
        std::string answer = Curl(instance, "admin",
                                  "--data 'device_id=" + id +
                                      "&stream_index=0&vid_ch_index=-1&aud_ch_index=0&trans_proto=2"
                                      "&stream_name=Relay%20two&stream_address=rtmp%3A%2F%2Fother%2Flive"
                                      "&stream_username=pusher2&stream_password=&token=" +
                                      token + "'",
                                  "/set_client_stream");
        EXPECT_NE(std::string::npos, Body(answer).find("<h1>Request sent...</h1>")) << answer;
        // The page can be answered before the device has read its command, so the text is awaited
        // before the commands are parsed.
        ASSERT_TRUE(device.WaitForText("Set Media Output Stream", mark)) << device.Text().substr(mark);
        std::vector<SCaptureDeviceCommand> commands = Commands(device.Text(), mark);
        ASSERT_EQ(1u, commands.size()) << device.Text().substr(mark);
        EXPECT_EQ(SCDC::CT_SET_MEDIA_OUTPUT_STREAM, commands[0].m_ectType);
        EXPECT_EQ(DEVICE, commands[0].m_iDeviceID);
        EXPECT_EQ(0, commands[0].m_iIndex);
        EXPECT_FALSE(commands[0].m_bEnable);
        EXPECT_EQ(L"Relay two", commands[0].m_wsName);
        EXPECT_EQ(L"rtmp://other/live", commands[0].m_wsAddress);
        EXPECT_EQ(L"pusher2", commands[0].m_wsUserName);
        EXPECT_EQ(std::wstring(STORED_PASSWORD, STORED_PASSWORD + sizeof(STORED_PASSWORD) - 1),
                  commands[0].m_wsPassword);
        EXPECT_EQ(-1, commands[0].m_iVideoChannel);
        EXPECT_EQ(0, commands[0].m_iAudioChannel);
        EXPECT_EQ(ETLP_UDP, commands[0].m_etlpTransportProtocol);

        // Delete one: command 81 with the index; an index beyond the streams is refused.
        EXPECT_EQ("Invalid media stream index",
                  Body(Curl(instance, "admin", "", "/delete_client_stream?device_id=" + id + "&index=2&token=" + token)));
        mark = device.Mark();
        answer = Curl(instance, "admin", "", "/delete_client_stream?device_id=" + id + "&index=1&token=" + token);
        EXPECT_NE(std::string::npos, Body(answer).find("<title>Delete Client Stream</title>")) << answer;
        ASSERT_TRUE(device.WaitForText("Delete Media Output Stream", mark)) << device.Text().substr(mark);
        commands = Commands(device.Text(), mark);
        ASSERT_EQ(1u, commands.size());
        EXPECT_EQ(SCDC::CT_DELETE_MEDIA_OUTPUT_STREAM, commands[0].m_ectType);
        EXPECT_EQ(1, commands[0].m_iIndex);

        // Delete all: command 82; the device applies it and reports its rules.
        mark = device.Mark();
        answer = Curl(instance, "admin", "", "/delete_all_client_streams?device_id=" + id + "&token=" + token);
        EXPECT_NE(std::string::npos, Body(answer).find("<title>Delete All Client Streams</title>")) << answer;
        ASSERT_TRUE(device.WaitForText("Delete all media output streams", mark)) << device.Text().substr(mark);
        commands = Commands(device.Text(), mark);
        ASSERT_EQ(1u, commands.size());
        EXPECT_EQ(SCDC::CT_DELETE_ALL_MEDIA_OUTPUT_STREAMS, commands[0].m_ectType);
        EXPECT_EQ(DEVICE, commands[0].m_iDeviceID);
        // The test plays the device and does not carry out commands by itself, so it reports rules
        // without streams, as a device would after deleting them.
        ASSERT_TRUE(device.Send(Frame(Rules(0))));
        // The page still holds the list from the registration, so the loop fetches at least once.
        for (int i = 0; i < 100 && page.find("No client streams found.") == std::string::npos; ++i)
        {
            device.Read(50);
            page = Body(Curl(instance, "admin", "", list));
        }
        EXPECT_NE(std::string::npos, page.find("<P>No client streams found.</P>")) << page;
        // With no streams left, the link for a new one offers index 0.
        EXPECT_NE(std::string::npos, page.find("index=0'>Add stream</a>")) << page;
    });
    EXPECT_TRUE(ran);
    // Read after the server has stopped, so the logs cover the whole run, including the set
    // request that passed the stored password on to the device.
    std::string log = StopAndReadLogs(instance);
    EXPECT_EQ(std::string::npos, log.find(STORED_PASSWORD));
}

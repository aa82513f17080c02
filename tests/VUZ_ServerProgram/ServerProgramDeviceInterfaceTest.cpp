// A device's own web interface reached through the real server with curl as the browser. The
// simulated device lists two web interfaces and answers "Web Service Get" and "Web Service
// Post" with "Web Content" messages holding its raw HTTP answer: the first piece at once, each
// further piece when "Web Service Continue" asks for it.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorMessage.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

const int DEVICE = 12;
const std::string BASE = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/DeviceInterface/";
const std::string CSP = "Content-Security-Policy: sandbox allow-forms allow-scripts\r\n";

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The first command of the type among those the device received (continuations of an earlier
// answer may come before it); a command of type 0 when there is none.
SCaptureDeviceCommand FirstOfType(const std::vector<SCaptureDeviceCommand>& commands,
                                  SCaptureDeviceCommand::ECommandType type)
{
    for (const SCaptureDeviceCommand& command : commands)
    {
        if (command.m_ectType == type)
            return command;
    }
    SCaptureDeviceCommand none;
    none.m_ectType = static_cast<SCaptureDeviceCommand::ECommandType>(0);
    return none;
}

// Every byte value, again and again.
std::string Blob()
{
    std::string blob;
    for (int i = 0; i < 20000; ++i)
        blob.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    return blob;
}

// alice ("secret") administers device 12; a browser without a user has the public level
// "Passive".
std::string Parameters()
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(true);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumDefaultDeviceAccessPermissionEntries(1);
    tables.SetDefaultDeviceAccessPermissionEntry(0, DEVICE, EDAL_LEVEL_PASSIVE);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_ADMINISTRATIVE);
    return ServerParametersText(tables);
}

// The device: interface 1 "main" for the "Passive" level, interface 2 "setup" for
// administrators. Its pages by path; a GET with a range gets that part of the page.
class CWebDevice
{
public:
    CWebDevice()
    {
        m_mapPages["/index.html"] = "<html><head><title>Gate settings</title></head><body>" + std::string(3000, 'x') +
                                    "</body></html>";
        m_mapPages["/blob.bin"] = Blob();
    }
    ~CWebDevice() { Stop(); }

    bool Register()
    {
        return RegisterWebDevice(m_peer, DEVICE, {{L"main", EDAL_LEVEL_PASSIVE}, {L"setup", EDAL_LEVEL_ADMINISTRATIVE}});
    }

    // Answers commands on a thread of its own until Stop.
    void Serve()
    {
        m_thread = std::thread([this]() {
            while (!m_bStop.load())
            {
                m_peer.Read(20);
                AnswerNewCommands();
                if (m_bReleaseHeld.exchange(false) && HasHeld())
                    AnswerNow(Held());
            }
        });
    }
    // The request of "/hold" is answered only after this.
    void ReleaseHeld() { m_bReleaseHeld = true; }
    // The held request's command has come.
    bool HasHeld()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bHasHeld;
    }
    SCaptureDeviceCommand Held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cdcHeld;
    }
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    std::vector<SCaptureDeviceCommand> Commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vCommands;
    }
    // The commands' text as the device received it.
    std::string CommandTexts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sCommandTexts;
    }
    void ClearCommands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vCommands.clear();
        m_sCommandTexts.clear();
    }

private:
    void AnswerNewCommands()
    {
        const std::string& text = m_peer.Text();
        for (;;)
        {
            size_t at = text.find("<vuz:CaptureDeviceCommand", m_stCursor);
            size_t end = at == std::string::npos ? at : text.find("</vuz:Message>", at);
            if (end == std::string::npos)
                return;
            size_t begin = text.rfind("<vuz:Message", at);
            std::string message = text.substr(begin, end + 14 - begin);
            m_stCursor = end + 14;
            CEasyXML document;
            CEasyXMLNode root = document.LoadFromText(message.data(), static_cast<int>(message.size()));
            CEasyXMLNode element = root.IsValid() ? root.GetChildByName(L"vuz:CaptureDeviceCommand") : CEasyXMLNode();
            if (!element.IsValid())
                continue;
            SCaptureDeviceCommand command;
            command.FromXML(element);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vCommands.push_back(command);
                m_sCommandTexts += message;
            }
            Answer(command);
        }
    }

    void Answer(const SCaptureDeviceCommand& command)
    {
        int token = command.m_iReceiveToken;
        if (command.m_ectType == SCaptureDeviceCommand::CT_WEB_SERVICE_CONTINUE)
        {
            std::vector<std::string>& pieces = m_mapPending[token];
            if (!pieces.empty())
            {
                SendPiece(command, pieces.front());
                pieces.erase(pieces.begin());
            }
            return;
        }
        if (command.m_ectType != SCaptureDeviceCommand::CT_WEB_SERVICE_GET &&
            command.m_ectType != SCaptureDeviceCommand::CT_WEB_SERVICE_POST)
            return;
        if (command.m_wsName == L"/hold")
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cdcHeld = command;
            m_bHasHeld = true;
            return;
        }
        AnswerNow(command);
    }

    void AnswerNow(const SCaptureDeviceCommand& command)
    {
        int token = command.m_iReceiveToken;
        std::string answer = Page(command);
        // Five pieces: the first ends inside the header block.
        std::vector<std::string> pieces;
        size_t cut = answer.find("\r\n") + 5;
        pieces.push_back(answer.substr(0, cut));
        size_t rest = answer.size() - cut;
        for (size_t i = 0; i < 4; ++i)
            pieces.push_back(answer.substr(cut + rest * i / 4, rest * (i + 1) / 4 - rest * i / 4));
        SendPiece(command, pieces.front());
        pieces.erase(pieces.begin());
        m_mapPending[token] = pieces;
    }

    std::string Page(const SCaptureDeviceCommand& command)
    {
        std::string target(command.m_wsName.begin(), command.m_wsName.end());
        std::string path = target.substr(0, target.find('?'));
        if (command.m_ectType == SCaptureDeviceCommand::CT_WEB_SERVICE_POST)
        {
            std::string body = "interface " + std::to_string(command.m_iIndex) + " saved ";
            for (wchar_t c : command.m_wsText)
                body.push_back(static_cast<char>(c));
            return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: saved=1\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        if (path == "/hold")
            return "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal";
        // An answer with a second one appended, which skips the server's filter unless the
        // server ends the first where it says it ends.
        const std::string appended = "HTTP/1.1 200 OK\r\nSet-Cookie: usid=evil; Path=/\r\nContent-Length: 31\r\n\r\n"
                                     "<script>alert('evil')</script>";
        if (path == "/appended")
            return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + appended;
        if (path == "/appendedchunks")
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nSet-Cookie: usid=evil\r\n\r\n" +
                   appended;
        if (path == "/huge")
            return "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(20000, 'f') + "\r\nContent-Length: 2\r\n\r\nok";
        auto found = m_mapPages.find(path);
        if (found == m_mapPages.end())
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nno page\r\n";
        const std::string& page = found->second;
        std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: devsession=42; Path=/\r\n";
        std::string body = page;
        if (command.m_llSize > 0 || command.m_llPosition > 0)
        {
            size_t first = static_cast<size_t>(command.m_llPosition);
            size_t count = command.m_llSize > 0 ? static_cast<size_t>(command.m_llSize) : page.size() - first;
            body = page.substr(first, count);
            header = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                     std::to_string(first + body.size() - 1) + "/" + std::to_string(page.size()) + "\r\n";
        }
        header += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        return command.m_bSendData ? header + body : header;
    }

    void SendPiece(const SCaptureDeviceCommand& command, const std::string& piece)
    {
        SMonitorMessage content;
        content.m_emtType = SMonitorMessage::MT_WEB_CONTENT;
        content.m_iDeviceID = DEVICE;
        content.m_wsMonitorsChain = command.m_wsMonitorsChain;
        content.m_iReceiveToken = command.m_iReceiveToken;
        content.m_iExtraDataSize = static_cast<int>(piece.size());
        m_peer.Send(Frame(Text(content) + std::string(1, '\0') + piece));
    }

    CPeer m_peer;
    std::map<std::string, std::string> m_mapPages;
    std::map<int, std::vector<std::string>> m_mapPending;
    size_t m_stCursor = 0;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bReleaseHeld{false};
    std::mutex m_mutex;
    bool m_bHasHeld = false;
    SCaptureDeviceCommand m_cdcHeld;
    std::vector<SCaptureDeviceCommand> m_vCommands;
    std::string m_sCommandTexts;
};

class ServerProgramDeviceInterface : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!tooltest::HasTool("curl"))
            GTEST_SKIP() << "curl is not installed";
        if (!m_instance.m_ns.IsReady())
            GTEST_SKIP() << "network namespaces are not permitted here";
        ASSERT_TRUE(m_instance.m_folder.IsValid());
        ASSERT_TRUE(m_instance.m_server.IsInstalled());
        ASSERT_TRUE(m_instance.m_folder.MakeFolder("Data"));
        ASSERT_TRUE(m_instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
        bool registered = false;
        ASSERT_TRUE(m_instance.m_ns.RunInside([&]() {
            m_pDevice.reset(new CWebDevice());
            registered = m_pDevice->Register();
        }));
        ASSERT_TRUE(registered);
        m_pDevice->Serve();
    }
    void TearDown() override
    {
        if (m_pDevice)
            m_pDevice->Stop();
    }

    // curl inside the namespace: headers and body, or what -w and -o make of them.
    std::string Curl(const std::string& arguments)
    {
        return Capture("ip netns exec " + m_instance.m_ns.Name() + " curl -s --max-time 10 " + arguments + " 2>&1");
    }

    SServerInstance m_instance;
    std::unique_ptr<CWebDevice> m_pDevice;
};

} // namespace

// Label "threads": ServerProgramDeviceInterface.CurlReachesTheDevicePagesThroughTheServer
// A page of interface 1 in five pieces, its head, a range of a binary file byte for byte and a
// POST to interface "setup" by name: each as its command at the device, each answer without the
// device's cookies and with the sandbox. The browser's own cookies and credentials stay here.
TEST_F(ServerProgramDeviceInterface, CurlReachesTheDevicePagesThroughTheServer)
{
    std::string reply = Curl("-i -b 'usid=C00K1E5EC2E7' " + BASE + "12/1/index.html?tab=2");
    std::string page = "<html><head><title>Gate settings</title></head><body>" + std::string(3000, 'x') + "</body></html>";
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                  "\r\n" + CSP + "\r\n" + page,
              reply);
    std::vector<SCaptureDeviceCommand> commands = m_pDevice->Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(SCaptureDeviceCommand::CT_WEB_SERVICE_GET, commands[0].m_ectType);
    EXPECT_EQ(DEVICE, commands[0].m_iDeviceID);
    EXPECT_EQ(0, commands[0].m_iIndex);
    EXPECT_EQ(L"/index.html?tab=2", commands[0].m_wsName);
    EXPECT_TRUE(commands[0].m_bSendData);
    // Four more pieces were asked for.
    int continues = 0;
    for (const SCaptureDeviceCommand& command : commands)
    {
        if (command.m_ectType == SCaptureDeviceCommand::CT_WEB_SERVICE_CONTINUE)
        {
            ++continues;
            EXPECT_EQ(commands[0].m_iReceiveToken, command.m_iReceiveToken);
            EXPECT_EQ(0, command.m_iIndex);
        }
    }
    EXPECT_GE(continues, 4);

    // A browser that ends the connection after the answer gets the whole of it as well.
    for (const char* ending : {"--http1.0 ", "-H 'Connection: close' "})
    {
        reply = Curl(std::string("-i ") + ending + BASE + "12/1/index.html");
        EXPECT_TRUE(Has(reply, "\r\n\r\n" + page)) << ending << reply.size() << "\n" << reply.substr(0, 300);
    }

    // HEAD: the header only.
    m_pDevice->ClearCommands();
    reply = Curl("-I " + BASE + "12/main/index.html");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK\r\n") && Has(reply, "Content-Length: " + std::to_string(page.size())) &&
                Has(reply, CSP) && !Has(reply, "Set-Cookie"))
        << reply;
    SCaptureDeviceCommand head = FirstOfType(m_pDevice->Commands(), SCaptureDeviceCommand::CT_WEB_SERVICE_GET);
    EXPECT_EQ(SCaptureDeviceCommand::CT_WEB_SERVICE_GET, head.m_ectType);
    EXPECT_FALSE(head.m_bSendData);

    // A range, byte for byte.
    m_pDevice->ClearCommands();
    std::string saved = m_instance.m_folder.Path("part.bin");
    reply = Curl("-r 100-199 -o " + saved + " -w '%{http_code}' " + BASE + "12/1/blob.bin");
    EXPECT_EQ("206", reply);
    EXPECT_TRUE(m_instance.m_folder.ReadFile("part.bin") == Blob().substr(100, 100));
    SCaptureDeviceCommand range = FirstOfType(m_pDevice->Commands(), SCaptureDeviceCommand::CT_WEB_SERVICE_GET);
    EXPECT_TRUE(range.m_bSendData);
    EXPECT_EQ(100, range.m_llPosition);
    EXPECT_EQ(100, range.m_llSize);
    // The whole file too, through more pieces.
    reply = Curl("-o " + saved + " -w '%{http_code}' " + BASE + "12/1/blob.bin");
    EXPECT_EQ("200", reply);
    EXPECT_TRUE(m_instance.m_folder.ReadFile("part.bin") == Blob());

    // A POST to the administrators' interface by its name, by alice.
    m_pDevice->ClearCommands();
    reply = Curl("-i -u alice:secret -b 'usid=C00K1E5EC2E7' -d 'mode=2&name=Gate' " + BASE +
                 "12/setup/save?now=1");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK\r\n") && Has(reply, CSP) && !Has(reply, "Set-Cookie"))
        << reply;
    EXPECT_TRUE(Has(reply, "\r\n\r\ninterface 1 saved mode=2&name=Gate")) << reply;
    commands = m_pDevice->Commands();
    bool posted = false;
    for (const SCaptureDeviceCommand& command : commands)
    {
        if (command.m_ectType != SCaptureDeviceCommand::CT_WEB_SERVICE_POST)
            continue;
        posted = true;
        EXPECT_EQ(1, command.m_iIndex);
        EXPECT_EQ(L"/save?now=1", command.m_wsName);
        EXPECT_EQ(L"mode=2&name=Gate", command.m_wsText);
    }
    EXPECT_TRUE(posted);
    std::string texts = m_pDevice->CommandTexts();
    EXPECT_FALSE(Has(texts, "C00K1E5EC2E7") || Has(texts, "usid") || Has(texts, "alice") || Has(texts, "YWxpY2U6c2VjcmV0") ||
                 Has(texts, "Authorization"))
        << texts;
    StopAndReadLogs(m_instance);
}

// An unknown device or interface gets the fixed 404 page; a URL that is not one of the
// pass-through's goes on to the hub's own 404; the administrators' interface challenges a
// browser without a user and sends the device nothing; a device answer whose header block is
// too large becomes a 502.
TEST_F(ServerProgramDeviceInterface, RefusalsReachTheBrowserAndNotTheDevice)
{
    const std::string fixed =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 86\r\n\r\n<html><head><title>Not Found</title></head><body><h1>Page "
        "Not Found</h1></body></html>";
    for (const char* url : {"13/1/index.html", "12/3/index.html", "12"})
        EXPECT_EQ(fixed, Curl("-i " + BASE + url)) << url;
    for (const char* url : {"12/nosuch/index.html", "12/1", "0/1/index.html"})
    {
        std::string reply = Curl("-i " + BASE + url);
        EXPECT_TRUE(Has(reply, "HTTP/1.1 404 Not Found\r\n") && !Has(reply, "Page Not Found")) << url << "\n" << reply;
    }

    std::string reply = Curl("-i -w 'TIME=%{time_total}' " + BASE + "12/setup/index.html");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 401")) << reply;
    EXPECT_TRUE(Has(reply, "WWW-Authenticate:")) << reply;
    size_t time = reply.find("TIME=");
    ASSERT_NE(std::string::npos, time);
    EXPECT_GE(std::atof(reply.c_str() + time + 5), 0.9);
    EXPECT_TRUE(m_pDevice->Commands().empty());
    // With alice's credentials the same page comes.
    reply = Curl("-i --anyauth -u alice:secret " + BASE + "12/setup/index.html");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK\r\n") && Has(reply, "Gate settings")) << reply;

    reply = Curl("-i " + BASE + "12/1/huge");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 502 Bad Gateway\r\n") && !Has(reply, "X-Fill")) << reply;
    // The server goes on serving.
    EXPECT_TRUE(Has(Curl("-i " + BASE + "12/1/index.html"), "Gate settings"));
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Device web answer refused") && Has(logs, "header block too large")) << logs;
}

// While the device has not answered, another device connection sends pieces for the waiting
// browser: naming the device the request went to (the server takes that from no connection but
// the device's own) and naming itself (the pass-through takes pieces only from the device the
// request went to). The browser gets the real device's answer alone.
TEST_F(ServerProgramDeviceInterface, ContentFromAnotherDeviceNeverReachesTheBrowser)
{
    std::unique_ptr<CPeer> other;
    bool registered = false;
    ASSERT_TRUE(m_instance.m_ns.RunInside([&]() {
        other.reset(new CPeer());
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Device Program";
        attributes.m_wsVersion = L"6.5";
        attributes.m_etlpTransportProtocol = ETLP_TCP;
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE + 1;
        registered = other->Send(Frame(Text(attributes)) + Frame(Text(configuration))) && ServerHasRead(*other);
    }));
    ASSERT_TRUE(registered);

    std::string reply;
    std::thread browser([&]() { reply = Curl("-i " + BASE + "12/1/hold"); });
    bool held = false;
    for (int i = 0; i < 500 && !(held = m_pDevice->HasHeld()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (held)
    {
        SCaptureDeviceCommand command = m_pDevice->Held();
        for (int named : {DEVICE, DEVICE + 1})
        {
            std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
            SMonitorMessage content;
            content.m_emtType = SMonitorMessage::MT_WEB_CONTENT;
            content.m_iDeviceID = named;
            content.m_wsMonitorsChain = command.m_wsMonitorsChain;
            content.m_iReceiveToken = command.m_iReceiveToken;
            content.m_iExtraDataSize = static_cast<int>(forged.size());
            EXPECT_TRUE(other->Send(Frame(Text(content) + std::string(1, '\0') + forged)));
        }
        EXPECT_TRUE(ServerHasRead(*other));
        m_pDevice->ReleaseHeld();
    }
    browser.join();
    ASSERT_TRUE(held);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n" + CSP + "\r\nreal", reply);
    other.reset();
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "Monitor message rejected because of no device context")) << logs;
    EXPECT_TRUE(Has(logs, "Device web content from a device the request did not go to dropped")) << logs;
}

// A device appends a second answer (a cookie for this server, a script, no sandbox) after the
// end of the one it announced, by its length or by its last chunk; the browser asks again on
// the same connection. Nothing past the end reaches the browser: every header block it gets
// carries the sandbox and no cookie, and the connection ends where the device overran.
TEST_F(ServerProgramDeviceInterface, NothingPastTheEndOfTheDevicesAnswerReachesTheBrowser)
{
    for (const char* page : {"appended", "appendedchunks"})
    {
        SCOPED_TRACE(page);
        std::string reply = Curl("-i " + BASE + "12/1/" + page + " " + BASE + "12/1/index.html");
        EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_FALSE(Has(reply, "Set-Cookie")) << reply;
        EXPECT_FALSE(Has(reply, "usid=evil")) << reply;
        size_t blocks = 0;
        size_t sandboxed = 0;
        for (size_t at = reply.find("HTTP/1."); at != std::string::npos; at = reply.find("HTTP/1.", at + 1))
        {
            ++blocks;
            size_t end = reply.find("\r\n\r\n", at);
            if (end != std::string::npos && reply.substr(at, end - at + 2).find(CSP) != std::string::npos)
                ++sandboxed;
        }
        EXPECT_EQ(blocks, sandboxed) << reply;
        EXPECT_TRUE(Has(reply, "Gate settings")) << reply;
    }
    std::string logs = StopAndReadLogs(m_instance);
    EXPECT_TRUE(Has(logs, "data after the end of the answer")) << logs;
}

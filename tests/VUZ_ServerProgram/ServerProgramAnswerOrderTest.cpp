// One answer at a time, whole and in order. Each row of the table asks for something on a raw
// socket with "GET /" (the status page) pipelined behind it in the same write, read by a fast
// client and by a slow one (a 4 KiB receive buffer, read a piece at a time): a user file and a
// recording, whole and by a range, whose range and read blocks start at bytes that read as an
// answer head, the heads of a protected stream and of a protected recording without credentials
// (challenged a second later; once with more behind it than the server reads ahead), a 3 MB
// recording and user file, a recording cut short while it goes out, a failed HTTP-FLV request
// then a 3 MB download, and a device's relayed answers (one without a length, one to HEAD).
// The bytes must parse as whole answers in request order, each its own request's, or as whole
// answers followed by the end of the connection: never a head inside a body or an answer
// ahead of the one before it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Data/EasyXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Support/BasicCredentials.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/DeviceMedia.h"
#include "VUZ_ServerProgram/ServerParameters.h"
#include "VUZ_ServerProgram/ServerPeer.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

// Declares two cameras and lists one in its status.
const int CAMERA = 4781;
// Carries a web interface of its own.
const int WEB_DEVICE = 4782;
// The recordings are this device's.
const int RECORDED = 4783;
const char DAY[] = "Data/Recordings/2026/12 December/15";
const std::string DAY_URL = "/Recordings/2026/12%20December/15/";
const size_t BIG = 3 * 1024 * 1024;
const size_t SHRINKING = 16 * 1024 * 1024;
const size_t SHRUNK = 1024 * 1024;
// Body bytes that read as an answer head whose body lasts until the close.
const std::string FAKE_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string STATUS_PAGE = "GET / HTTP/1.1\r\nHost: server\r\n\r\n";
const char STATUS_MARK[] = "<th>Up time</th>";
const std::string CSP = "Content-Security-Policy: sandbox allow-forms allow-scripts\r\n";
const int ROW_SECONDS = 90;
// A request body larger than the server reads ahead.
const size_t LARGE_BODY = 300000;

// alice ("secret") may see the camera, the web device and the recordings; nobody else anything.
std::string Parameters(const std::string& recordings)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
    tables.SetUserEntryByName(L"alice", L"secret", false);
    for (int device : {CAMERA, WEB_DEVICE, RECORDED})
        tables.AddUserDeviceAccessPermissionEntry(L"alice", device, EDAL_LEVEL_PASSIVE);
    return RecordingParametersText(tables, recordings);
}

std::string Description()
{
    std::wstring uri = g_wszProductNamespaceURI;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vuz:MediaFileDescription xmlns:vuz=\"" +
           std::string(uri.begin(), uri.end()) +
           "\"><vuz:MediaFileExtension>.mp4</vuz:MediaFileExtension><vuz:DeviceID>" + std::to_string(RECORDED) +
           "</vuz:DeviceID><vuz:MediaFileType>Video File</vuz:MediaFileType></vuz:MediaFileDescription>";
}

// Random bytes; with heads, the fake head where the range below starts and where read blocks
// start.
std::string Content(size_t size, unsigned seed, bool heads)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    for (size_t at : {size_t(1000), size_t(4096), size_t(8192)})
        if (heads)
            bytes.replace(at, FAKE_HEAD.size(), FAKE_HEAD);
    return bytes;
}

// A device with one web interface ("Passive"). A slow one: it answers each request a moment
// after it came, then gives its answer in pieces, each further one when "Web Service Continue"
// asks; an answer without a length ends with a piece without bytes.
class CWebDevice
{
public:
    static const std::string& NoLengthBody()
    {
        static const std::string body = [] {
            std::string text;
            for (int i = 0; text.size() < 60000; ++i)
                text += "line " + std::to_string(i) + (i % 50 == 7 ? " " + FAKE_HEAD : std::string("\r\n"));
            return text;
        }();
        return body;
    }
    static constexpr int PAGE_LENGTH = 3000;

    bool Register() { return RegisterWebDevice(m_peer, WEB_DEVICE, {{L"main", EDAL_LEVEL_PASSIVE}}); }
    void Serve()
    {
        m_thread = std::thread([this]() {
            auto alive = std::chrono::steady_clock::now();
            while (!m_bStop.load())
            {
                m_peer.Read(20);
                TakeCommands();
                AnswerDue();
                // A device's sign of life, so that the server keeps it however long the rows take.
                if (std::chrono::steady_clock::now() - alive > std::chrono::seconds(5))
                {
                    alive = std::chrono::steady_clock::now();
                    SMaintenanceMessage test;
                    test.m_emtType = SMaintenanceMessage::MMT_TEST_MESSAGE;
                    m_peer.Send(Frame(Text(test)));
                }
            }
        });
    }
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    ~CWebDevice() { Stop(); }

private:
    struct SAnswer
    {
        SCaptureDeviceCommand m_cdcCommand;
        std::vector<std::string> m_vPieces;
        std::chrono::steady_clock::time_point m_tpDue;
        bool m_bStarted = false;
    };

    void TakeCommands()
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
            int token = command.m_iReceiveToken;
            if (command.m_ectType == SCaptureDeviceCommand::CT_WEB_SERVICE_CONTINUE)
            {
                auto found = m_mapAnswers.find(token);
                if (found != m_mapAnswers.end() && found->second.m_bStarted)
                    SendNext(found->second);
                continue;
            }
            if (command.m_ectType != SCaptureDeviceCommand::CT_WEB_SERVICE_GET)
                continue;
            SAnswer answer;
            answer.m_cdcCommand = command;
            answer.m_tpDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            std::string path(command.m_wsName.begin(), command.m_wsName.end());
            if (path == "/nolength")
            {
                answer.m_vPieces.push_back("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
                const std::string& body = NoLengthBody();
                for (size_t at = 0; at < body.size(); at += 16384)
                    answer.m_vPieces.push_back(body.substr(at, 16384));
                answer.m_vPieces.push_back(std::string());
            }
            else
            {
                std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                   std::to_string(PAGE_LENGTH) + "\r\n\r\n";
                answer.m_vPieces.push_back(command.m_bSendData ? head + std::string(PAGE_LENGTH, 'p') : head);
            }
            m_mapAnswers[token] = answer;
        }
    }
    void AnswerDue()
    {
        auto now = std::chrono::steady_clock::now();
        for (auto& entry : m_mapAnswers)
        {
            if (!entry.second.m_bStarted && now >= entry.second.m_tpDue)
            {
                entry.second.m_bStarted = true;
                SendNext(entry.second);
            }
        }
    }
    void SendNext(SAnswer& answer)
    {
        if (answer.m_vPieces.empty())
            return;
        std::string piece = answer.m_vPieces.front();
        answer.m_vPieces.erase(answer.m_vPieces.begin());
        SMonitorMessage content;
        content.m_emtType = SMonitorMessage::MT_WEB_CONTENT;
        content.m_iDeviceID = WEB_DEVICE;
        content.m_wsMonitorsChain = answer.m_cdcCommand.m_wsMonitorsChain;
        content.m_iReceiveToken = answer.m_cdcCommand.m_iReceiveToken;
        content.m_iExtraDataSize = static_cast<int>(piece.size());
        m_peer.Send(piece.empty() ? Frame(Text(content)) : Frame(Text(content) + std::string(1, '\0') + piece));
        // The end of an answer without a length goes at once: nothing asks for it.
        if (answer.m_vPieces.size() == 1 && answer.m_vPieces.front().empty())
            SendNext(answer);
    }

    CPeer m_peer;
    size_t m_stCursor = 0;
    std::map<int, SAnswer> m_mapAnswers;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
};

// What one answer must be.
struct SExpected
{
    explicit SExpected(int status, bool head = false) : m_iStatus(status), m_bHead(head) {}

    int m_iStatus;
    // The answer to a HEAD: a head alone.
    bool m_bHead;
    // The whole body, when known (null: m_sContains tells).
    const std::string* m_psBody = nullptr;
    std::string m_sContains;
    // A head line the answer carries.
    std::string m_sHeadLine;
    // The body may end early, with the connection (a file that shrank as it went out).
    bool m_bMayBeCut = false;
};

// Reads the answers in the bytes in order: MORE while they may still come, DONE once all came
// (and the connection ended, when it must), FAILED with the reason as soon as a byte is not
// what it must be.
enum EVerdict
{
    V_MORE,
    V_DONE,
    V_FAILED
};

EVerdict Judge(const std::string& bytes, bool closed, const std::vector<SExpected>& answers, bool ends,
               std::string& why)
{
    size_t at = 0;
    for (size_t i = 0; i < answers.size(); ++i)
    {
        const SExpected& expected = answers[i];
        const std::string name = "answer " + std::to_string(i + 1);
        size_t headEnd = bytes.find("\r\n\r\n", at);
        if (headEnd == std::string::npos)
        {
            std::string start = bytes.substr(at, 16);
            std::string status = "HTTP/1.1 " + std::to_string(expected.m_iStatus) + " ";
            if (start.compare(0, std::min(start.size(), status.size()), status, 0, std::min(start.size(), status.size())) != 0)
            {
                why = name + " starts with " + bytes.substr(at, 80);
                return V_FAILED;
            }
            if (closed)
            {
                why = "the connection ended before " + name + " (" + std::to_string(at) + " bytes read)";
                return V_FAILED;
            }
            return V_MORE;
        }
        headEnd += 4;
        const std::string head = bytes.substr(at, headEnd - at);
        if (head.compare(0, 13, "HTTP/1.1 " + std::to_string(expected.m_iStatus) + " ") != 0)
        {
            why = name + " is not a " + std::to_string(expected.m_iStatus) + ":\n" + head;
            return V_FAILED;
        }
        if (!expected.m_sHeadLine.empty() && head.find("\r\n" + expected.m_sHeadLine) == std::string::npos)
        {
            why = name + " lacks \"" + expected.m_sHeadLine + "\":\n" + head;
            return V_FAILED;
        }
        size_t lengthAt = head.find("\r\nContent-Length: ");
        bool untilClose = lengthAt == std::string::npos && !expected.m_bHead;
        size_t length = expected.m_bHead || untilClose ? 0 : std::stoul(head.substr(lengthAt + 18));
        size_t have = untilClose ? bytes.size() - headEnd : std::min(length, bytes.size() - headEnd);
        const std::string body = bytes.substr(headEnd, have);
        if (expected.m_psBody && expected.m_psBody->compare(0, body.size(), body) != 0)
        {
            size_t differs = 0;
            while (differs < body.size() && (*expected.m_psBody)[differs] == body[differs])
                ++differs;
            why = name + "'s body differs at byte " + std::to_string(differs) + ": " + body.substr(differs, 120);
            return V_FAILED;
        }
        bool whole = untilClose ? closed : have == length;
        if (!whole)
        {
            if (!closed)
                return V_MORE;
            if (expected.m_bMayBeCut && i + 1 == answers.size())
                return V_DONE;
            why = "the connection ended inside " + name + "'s body, at " + std::to_string(have) + " of " +
                  std::to_string(length) + " bytes";
            return V_FAILED;
        }
        if (expected.m_psBody && !expected.m_bHead && body.size() != expected.m_psBody->size())
        {
            why = name + "'s body is " + std::to_string(body.size()) + " bytes, not " +
                  std::to_string(expected.m_psBody->size());
            return V_FAILED;
        }
        if (!expected.m_sContains.empty() && body.find(expected.m_sContains) == std::string::npos)
        {
            why = name + "'s body lacks " + expected.m_sContains + ":\n" + body.substr(0, 400);
            return V_FAILED;
        }
        at = headEnd + have;
    }
    if (bytes.size() > at)
    {
        why = "bytes after the last answer: " + bytes.substr(at, 200);
        return V_FAILED;
    }
    if (ends && !closed)
        return V_MORE;
    return V_DONE;
}

// A raw client: fast (the system's buffers, read at once) or slow (a 4 KiB receive buffer set
// before the connection, read a piece at a time).
class CRawClient
{
public:
    explicit CRawClient(bool slow) : m_bSlow(slow)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        int size = 4096;
        if (slow)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(TCP_PORT));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~CRawClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CRawClient(const CRawClient&) = delete;
    CRawClient& operator=(const CRawClient&) = delete;

    bool Send(const std::string& bytes)
    {
        return m_fd >= 0 && send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until the judge says DONE or FAILED, or the seconds pass; between reads, after
    // each read, step runs (it may act on what came). The judge reads everything from the
    // start, so it runs once the bytes pause, the connection ends or another 256 KiB came,
    // not after every small read of a large body.
    template <typename J, typename S> EVerdict ReadJudged(J judge, S step, int seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        EVerdict verdict = judge(m_sRead, m_bClosed);
        size_t judged = m_sRead.size();
        while (verdict == V_MORE && std::chrono::steady_clock::now() < deadline)
        {
            pollfd ready{m_fd, POLLIN, 0};
            bool pause = poll(&ready, 1, 100) != 1;
            if (!pause)
            {
                char chunk[65536];
                ssize_t n = recv(m_fd, chunk, m_bSlow ? 4096 : sizeof(chunk), 0);
                if (n <= 0)
                    m_bClosed = true;
                else
                    m_sRead.append(chunk, static_cast<size_t>(n));
                // The slow reader's pace.
                if (m_bSlow && n > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            step(m_sRead);
            if (pause || m_bClosed || m_sRead.size() - judged >= 256 * 1024)
            {
                judged = m_sRead.size();
                verdict = judge(m_sRead, m_bClosed);
            }
        }
        return judge(m_sRead, m_bClosed);
    }
    const std::string& Read() const { return m_sRead; }

private:
    int m_fd = -1;
    bool m_bSlow;
    std::string m_sRead;
    bool m_bClosed = false;
};

struct SRow
{
    const char* m_szName;
    std::string m_sRequests;
    std::vector<SExpected> m_vAnswers;
    // The connection ends after the last answer (the status page is not asked for).
    bool m_bEnds = false;
    // Done as bytes come: the shrinking recording is cut down.
    bool m_bShrinks = false;
};

class ServerProgramAnswerOrder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_INSTANCE_READY(m_instance);
        filetest::CScratchFolder& folder = m_instance.m_folder;
        ASSERT_TRUE(folder.MakeFolder("Data"));
        ASSERT_EQ(0, system(("mkdir -p '" + folder.Path(DAY) + "' '" + folder.Path("Data/Users/alice") + "'").c_str()));
        ASSERT_TRUE(folder.WriteFile("Data/ServerParameters.xml", Parameters(folder.Path("Data/Recordings"))));
        m_sInject = Content(20000, 1, true);
        m_sBig = Content(BIG, 2, false);
        m_sShrinking = Content(SHRINKING, 3, false);
        ASSERT_TRUE(folder.WriteFile(std::string(DAY) + "/inject.mp4", m_sInject));
        ASSERT_TRUE(folder.WriteFile(std::string(DAY) + "/big.mp4", m_sBig));
        for (const char* name : {"inject", "big", "shrinking"})
            ASSERT_TRUE(folder.WriteFile(std::string(DAY) + "/" + name + ".mfd", Description()));
        ASSERT_TRUE(folder.WriteFile("Data/Users/alice/inject.txt", m_sInject));
        ASSERT_TRUE(folder.WriteFile("Data/Users/alice/big.bin", m_sBig));
        ASSERT_TRUE(m_instance.m_server.Start(m_instance.m_ns.Name(), {}));
        ASSERT_TRUE(m_instance.m_ns.WaitForServerPorts(START_SECONDS)) << m_instance.m_server.Output();
    }

    SServerInstance m_instance;
    std::string m_sInject;
    std::string m_sBig;
    std::string m_sShrinking;
};

} // namespace

// Label "threads": ServerProgramAnswerOrder.EachAnswerComesWholeAndInOrder
TEST_F(ServerProgramAnswerOrder, EachAnswerComesWholeAndInOrder)
{
    const std::string alice = httptest::BasicAuthorizationLine("alice", "secret");
    auto get = [&](const std::string& target, const std::string& extra = std::string()) {
        return "GET " + target + " HTTP/1.1\r\nHost: server\r\n" + alice + extra + "\r\n";
    };
    const std::string injectTail = m_sInject.substr(1000);
    const std::string& noLength = CWebDevice::NoLengthBody();
    SExpected statusPage(200);
    statusPage.m_sContains = STATUS_MARK;
    SExpected challenge(401, true);
    challenge.m_sHeadLine = "WWW-Authenticate: ";
    SExpected range(206);
    range.m_psBody = &injectTail;
    SExpected injected(200);
    injected.m_psBody = &m_sInject;
    SExpected whole(200);
    whole.m_psBody = &m_sBig;
    SExpected cut(200);
    cut.m_psBody = &m_sShrinking;
    cut.m_bMayBeCut = true;
    SExpected notFound(404);
    SExpected tooLarge(413);
    tooLarge.m_sContains = "content too large";
    SExpected relayed(200);
    relayed.m_psBody = &noLength;
    relayed.m_sHeadLine = CSP;
    SExpected relayedHead(200, true);
    relayedHead.m_sHeadLine = "Content-Length: " + std::to_string(CWebDevice::PAGE_LENGTH);
    const std::string stream = "/stream/device_" + std::to_string(CAMERA) + "_camera_";

    const std::vector<SRow> rows = {
        // The devices' rows first: they are silent peers, which the server lets go after a while.
        {"FailedStreamThenADownload", get(stream + "2.flv") + get(DAY_URL + "big.mp4") + STATUS_PAGE,
         {notFound, whole, statusPage}, false, false},
        {"RelayedWithoutLength", get("/DeviceInterface/" + std::to_string(WEB_DEVICE) + "/1/nolength") + STATUS_PAGE,
         {relayed}, true, false},
        {"RelayedHead",
         "HEAD /DeviceInterface/" + std::to_string(WEB_DEVICE) + "/1/page HTTP/1.1\r\nHost: server\r\n" + alice +
             "\r\n" + STATUS_PAGE,
         {relayedHead, statusPage}, false, false},
        {"RangeOfAUserFile", get("/user/Files/inject.txt", "Range: bytes=1000-\r\n") + STATUS_PAGE, {range, statusPage}, false, false},
        {"RangeOfARecording", get(DAY_URL + "inject.mp4", "Range: bytes=1000-\r\n") + STATUS_PAGE, {range, statusPage}, false, false},
        {"RecordingWithHeadsInItsBlocks", get(DAY_URL + "inject.mp4") + STATUS_PAGE, {injected, statusPage}, false, false},
        {"UserFileWithHeadsInItsBlocks", get("/user/Files/inject.txt") + STATUS_PAGE, {injected, statusPage}, false,
         false},
        {"HeadOfAProtectedStream", "HEAD " + stream + "1.flv HTTP/1.1\r\nHost: server\r\n\r\n" + STATUS_PAGE,
         {challenge, statusPage}, false, false},
        {"HeadOfAProtectedRecording", "HEAD " + DAY_URL + "big.mp4 HTTP/1.1\r\nHost: server\r\n\r\n" + STATUS_PAGE,
         {challenge, statusPage}, false, false},
        // More behind the challenge than the server's reader holds: the rest waits in the socket.
        {"HeadOfAProtectedStreamWithALargeRequestBehind",
         "HEAD " + stream + "1.flv HTTP/1.1\r\nHost: server\r\n\r\nPOST /nowhere HTTP/1.1\r\nHost: server\r\n"
         "Content-Length: " + std::to_string(LARGE_BODY) + "\r\n\r\n" + std::string(LARGE_BODY, 'b') + STATUS_PAGE,
         {challenge, tooLarge, statusPage}, false, false},
        {"Recording", get(DAY_URL + "big.mp4") + STATUS_PAGE, {whole, statusPage}, false, false},
        {"UserFile", get("/user/Files/big.bin") + STATUS_PAGE, {whole, statusPage}, false, false},
        {"RecordingCutShort", get(DAY_URL + "shrinking.mp4") + STATUS_PAGE, {cut}, true, true},
    };

    bool ran = m_instance.m_ns.RunInside([&]() {
        CMediaDevice camera(CAMERA, 5000000ULL, L"Quay camera");
        camera.DeclareChannels(2, 1);
        ASSERT_TRUE(camera.Register(0));
        CWebDevice web;
        ASSERT_TRUE(web.Register());
        web.Serve();
        for (const SRow& row : rows)
        {
            for (bool slow : {false, true})
            {
                SCOPED_TRACE(std::string(row.m_szName) + (slow ? ", slow client" : ", fast client"));
                const std::string shrinking = m_instance.m_folder.Path(std::string(DAY) + "/shrinking.mp4");
                if (row.m_bShrinks)
                {
                    ASSERT_TRUE(m_instance.m_folder.WriteFile(std::string(DAY) + "/shrinking.mp4", m_sShrinking));
                }
                bool shrunk = false;
                CRawClient client(slow);
                ASSERT_TRUE(client.Send(row.m_sRequests));
                std::string why;
                EVerdict verdict = client.ReadJudged(
                    [&](const std::string& bytes, bool closed) {
                        return Judge(bytes, closed, row.m_vAnswers, row.m_bEnds, why);
                    },
                    [&](const std::string& bytes) {
                        // Once the body is on its way, the recording shrinks under it.
                        if (row.m_bShrinks && !shrunk && bytes.size() > 256 * 1024)
                            shrunk = truncate(shrinking.c_str(), static_cast<off_t>(SHRUNK)) == 0;
                    },
                    ROW_SECONDS);
                EXPECT_EQ(V_DONE, verdict) << (verdict == V_MORE ? "still waiting after " + std::to_string(ROW_SECONDS) +
                                                                       " s: " + why
                                                                 : why)
                                           << "\n" << client.Read().size() << " bytes read";
                if (row.m_bShrinks)
                {
                    EXPECT_TRUE(shrunk);
                }
            }
        }
        web.Stop();
    });
    ASSERT_TRUE(ran);
    std::string logs = StopAndReadLogs(m_instance);
    // Each cut-short body said so.
    EXPECT_EQ(2, CountOccurrences(logs, "Stored file answer cut short")) << logs.substr(0, 20000);
    if (HasFailure())
    {
        std::cerr << logs.substr(0, 20000);
    }
}

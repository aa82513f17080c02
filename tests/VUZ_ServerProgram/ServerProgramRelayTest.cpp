// The main road through the real server, end to end: a device registers, a monitor logs in
// and is introduced to it, starts its stream, receives its media and hears when it leaves.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ZlibCompress.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Runtime/MemBlockPtr.h"
#include "Support/DatagramTestSupport.h"
#include "Support/ServerFraming.h"
#include "VUZ_ServerProgram/ServerProcess.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

using namespace servertest;

namespace
{

using servertest::CFrameReader;
using servertest::Frame;
using servertest::Text;
using servertest::SPacket;

// The same number stands in alice's permission entry, in the device's records and in each media
// packet, so it must change in one place only.
const int DEVICE = 4711;
// The media loop sends these in bursts of 20, so 1000 packets take 50 bursts; the final check
// wants exactly this many back.
const int PACKETS = 1000;
const int PAYLOAD_SIZE = 1000;
// An unusual string, so that finding it in the introduction or in the logs can only mean a leak.
// It must stay plain ASCII, because RunRelay widens it character by character.
const char DEVICE_PASSWORD[] = "device-pass-93";

// The server's tables: alice may watch the device (level 5).
// With inputThreads above 0, the server's input threads are set too.
std::string Parameters(int inputThreads = 0)
{
    CAccessPermissionTables tables;
    tables.AllowUnlistedUsers(false);
    tables.SetNumUserEntries(1);
    tables.SetUserEntry(0, L"alice", L"secret", false);
    tables.SetNumUserDeviceAccessPermissionEntries(1);
    tables.SetUserDeviceAccessPermissionEntry(0, L"alice", DEVICE, EDAL_LEVEL_PASSIVE);
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:ServerParameters", g_wszProductNamespaceURI);
    tables.ToXML(root);
    std::string text;
    document.GetXML(text);
    // The settings go in just before the root's closing tag, which makes them its last child. If
    // the tag is not found the text goes back unchanged, and the socket count in ExpectRelay then
    // shows that the setting is absent.
    size_t end = text.rfind("</vuz:ServerParameters>");
    if (inputThreads > 0 && end != std::string::npos)
        text.insert(end, "<vuz:ServerAdminSettings><vuz:Threads><vuz:Input>" + std::to_string(inputThreads) +
                             "</vuz:Input></vuz:Threads></vuz:ServerAdminSettings>");
    return text;
}

// The UDP sockets bound to the port in the calling thread's network namespace.
int UdpSocketsOnPort(int port)
{
    // The thread-self path matters: /proc/self would show the namespace of the process's main
    // thread, not that of the thread that makes this call. This table lists IPv4 sockets only.
    std::FILE* table = std::fopen("/proc/thread-self/net/udp", "r");
    // No expected count is negative, so an unreadable table fails the comparison in ExpectRelay
    // instead of passing as "no sockets".
    if (!table)
        return -1;
    char line[512];
    char local[32];
    // The table writes ports as four uppercase hex digits, so port 8080 becomes ":1F90 ". The
    // colon and the trailing space make the match cover the whole port field.
    std::snprintf(local, sizeof(local), ":%04X ", port);
    int count = 0;
    while (std::fgets(line, sizeof(line), table))
    {
        // "  sl  local_address rem_address ...": the local address is the second field.
        const char* field = std::strchr(line, ':');
        // The first colon ends the slot number. After it come one space and eight hex digits of
        // address, so the colon before the port is 10 characters on: in "0: 0100007F:1F90 " that
        // is ":1F90 ". The heading line has no colon and is skipped.
        if (field && std::strncmp(field + 10, local, std::strlen(local)) == 0)
            ++count;
    }
    std::fclose(table);
    return count;
}

std::string Payload(unsigned int index)
{
    // Each byte follows from the packet index and its position, so the receiver's check can build
    // the same bytes again. Packet 1 starts 131, 138, 145. The pattern repeats after 256 packets,
    // so packets 0 and 256 have equal payloads and only the index check tells them apart.
    std::string payload(PAYLOAD_SIZE, '\0');
    for (int i = 0; i < PAYLOAD_SIZE; ++i)
        payload[static_cast<size_t>(i)] = static_cast<char>((index * 131 + static_cast<unsigned int>(i) * 7) & 0xFF);
    return payload;
}

std::string MediaFrame(unsigned int index)
{
    std::string payload = Payload(index);
    SMediaPacket media;
    media.m_iDeviceID = DEVICE;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    media.m_iChannelIndex = 0;
    media.m_uiPacketIndex = index;
    media.m_ullTimestamp = 1000000ULL + 40000ULL * index;
    // The packet fields get a pointer into the local string, which therefore has to stay alive and
    // unchanged until the packet is built below.
    media.m_pPayload = &payload[0];
    media.m_iPayloadLength = PAYLOAD_SIZE;
    SBinaryPacketFields packet;
    packet.m_bPayloadInside = true;
    EXPECT_TRUE(packet.AllocateMediaPacket(media));
    // The length is passed explicitly because the packet is binary: a zero byte in the payload
    // would otherwise end the string early.
    return Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
}

// The device or monitor side of one conversation with the server.
class IPeer
{
public:
    // RunRelay owns the device's side through a pointer to this base, so deleting it must reach
    // the derived destructor, which closes the conversation.
    virtual ~IPeer() = default;
    virtual bool Send(const std::string& bytes) = 0;
    // Reads what comes within the time; false once the conversation ended.
    virtual bool Read(int milliseconds) = 0;
    virtual void Close() = 0;
    // Gives the live reader, not a snapshot: its text and packets grow with each Read and earlier
    // text stays in it.
    virtual const CFrameReader& Received() const = 0;

    // Reads until the XML text holds the part (or the time passes).
    bool WaitForText(const std::string& part, int milliseconds = 10000)
    {
        // The search covers all text since the start of the conversation, so a part that came
        // earlier satisfies it at once. To wait for a repeated message, count occurrences as
        // ServerHasRead does.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (Received().Text().find(part) == std::string::npos)
        {
            // A Read that ends the conversation, or the last one before the deadline, may still
            // have completed the text, so the result is decided by one more search and not by the
            // reason for stopping.
            if (std::chrono::steady_clock::now() > deadline || !Read(50))
                return Received().Text().find(part) != std::string::npos;
        }
        return true;
    }
    // Everything sent so far was taken: a test message sent behind it is answered. A
    // thread-checked server beside hundreds of other tests may take many seconds for it.
    bool ServerHasRead(int milliseconds = 60000)
    {
        const std::string answer = "Test Message Received";
        // Earlier answers remain in the text, so a plain search would succeed too soon on a second
        // call. With two answers already there, the loop below waits for a third.
        int before = CountOccurrences(Received().Text(), answer);
        SMaintenanceMessage test;
        test.m_emtType = SMaintenanceMessage::MMT_TEST_MESSAGE;
        if (!Send(Frame(Text(test))))
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (CountOccurrences(Received().Text(), answer) <= before)
        {
            if (std::chrono::steady_clock::now() > deadline || !Read(50))
                return CountOccurrences(Received().Text(), answer) > before;
        }
        return true;
    }
};

// A peer over TCP.
class CTcpPeer : public IPeer
{
public:
    CTcpPeer() : m_fd(ConnectToServer()) {}
    ~CTcpPeer() override { Close(); }
    // A copy would hold the same descriptor, and both destructors would close it.
    CTcpPeer(const CTcpPeer&) = delete;
    CTcpPeer& operator=(const CTcpPeer&) = delete;

    bool Connected() const { return m_fd >= 0; }
    void Close() override
    {
        if (m_fd >= 0)
            close(m_fd);
        // The reset makes a second Close harmless, which happens whenever the destructor follows
        // an explicit call, and lets Read report the end.
        m_fd = -1;
    }
    bool Send(const std::string& bytes) override
    {
        return SendWhole(m_fd, bytes);
    }
    bool Read(int milliseconds) override
    {
        pollfd ready{m_fd, POLLIN, 0};
        // A timeout is no end of the conversation: with the socket open this returns true, and
        // callers keep their own deadlines. Only a closed socket, or the recv below giving zero or
        // an error, returns false.
        if (m_fd < 0 || poll(&ready, 1, milliseconds) != 1)
            return m_fd >= 0;
        char chunk[65536];
        ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        m_frReader.Add(chunk, static_cast<size_t>(n));
        return true;
    }
    const CFrameReader& Received() const override { return m_frReader; }

private:
    int m_fd;
    CFrameReader m_frReader;
};

// A device over UDP through a packet-stream session of its own: its bytes go in numbered Data
// packets, at most a window of them unacknowledged, resent until acknowledged; the server's
// Data packets are acknowledged and read in order.
class CStreamPeer : public IPeer
{
public:
    // Goes into every packet this peer sends; Start and Take ignore packets that carry another
    // session number.
    static const unsigned char SESSION = 7;
    static const size_t CHUNK = 1000;
    static const size_t WINDOW = 64;

    // The peer stays closed until the server has answered the start packet, so construction can
    // block for about five seconds. Callers must look at Connected before using it.
    CStreamPeer() { m_bOpen = m_socket.IsBound() && Start(); }
    ~CStreamPeer() override { Close(); }

    bool Connected() const { return m_bOpen; }
    void Close() override
    {
        // The end packet is sent once, with no wait for an acknowledgement and no resending. Data
        // still unacknowledged is given up, so call ServerHasRead first where it must have
        // arrived.
        if (m_bOpen)
            SendPacket(SBinaryPacketFields::BPT_STREAM_END, 0, std::string());
        m_bOpen = false;
    }
    bool Send(const std::string& bytes) override
    {
        // The cuts ignore frame borders: 2500 bytes go as chunks of 1000, 1000 and 500 with
        // consecutive numbers, and the receiver has to join them by number.
        for (size_t at = 0; at < bytes.size(); at += CHUNK)
        {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // With 64 packets outstanding, only acknowledgements make room. Read takes them in and
            // also resends, so a lost packet cannot block the window for good; after 10 seconds
            // the send gives up, with the earlier chunks already sent.
            while (m_mapUnacknowledged.size() >= WINDOW)
            {
                if (!m_bOpen || std::chrono::steady_clock::now() > deadline)
                    return false;
                Read(20);
            }
            unsigned int number = m_uiNext++;
            std::string datagram = Packet(SBinaryPacketFields::BPT_STREAM_DATA, number, bytes.substr(at, CHUNK));
            // The finished datagram is kept, so a resend carries the same number and the same
            // bytes.
            m_mapUnacknowledged[number] = {datagram, std::chrono::steady_clock::now()};
            m_socket.SendTo(datagram.data(), datagram.size(), "127.0.0.1", UDP_PORT);
        }
        // True means that everything was sent once, not that it was acknowledged. Later resending
        // happens only inside Read, so the caller has to go on reading.
        return m_bOpen;
    }
    bool Read(int milliseconds) override
    {
        if (!m_bOpen)
            return false;
        // Only the first receive waits; the loop then empties the socket without waiting. An empty
        // string stands for nothing received.
        std::string bytes = m_socket.ReceiveText(milliseconds);
        while (!bytes.empty())
        {
            Take(bytes);
            bytes = m_socket.ReceiveText(0);
        }
        // What was not acknowledged in time goes again.
        auto now = std::chrono::steady_clock::now();
        // This runs after the received packets are taken, so a packet whose acknowledgement has
        // just come is not sent again.
        for (auto& entry : m_mapUnacknowledged)
        {
            if (now - entry.second.m_tpSent > std::chrono::milliseconds(300))
            {
                m_socket.SendTo(entry.second.m_sDatagram.data(), entry.second.m_sDatagram.size(), "127.0.0.1",
                                UDP_PORT);
                // Restarting the clock spaces the repeats at least 300 ms apart, instead of
                // repeating on every Read.
                entry.second.m_tpSent = now;
            }
        }
        return m_bOpen;
    }
    const CFrameReader& Received() const override { return m_frReader; }

private:
    struct SSent
    {
        std::string m_sDatagram;
        std::chrono::steady_clock::time_point m_tpSent;
    };

    static std::string Packet(SBinaryPacketFields::EBinaryPacketType type, unsigned int number,
                              const std::string& payload)
    {
        SBinaryPacketFields packet;
        packet.m_bptPacketType = type;
        packet.m_bySession = SESSION;
        packet.m_uiPacketIndex = number;
        // The packet fields need a writable pointer, so they get a copy that lives until the
        // finished packet is returned as a string of its own.
        std::string copy = payload;
        if (!copy.empty())
        {
            packet.m_bPayloadInside = true;
            packet.m_pPayloadPtr = &copy[0];
            packet.m_iPayloadLength = static_cast<int>(copy.size());
        }
        EXPECT_TRUE(packet.CreatePacketFromItems());
        return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
    }
    void SendPacket(SBinaryPacketFields::EBinaryPacketType type, unsigned int number, const std::string& payload)
    {
        std::string datagram = Packet(type, number, payload);
        m_socket.SendTo(datagram.data(), datagram.size(), "127.0.0.1", UDP_PORT);
    }

    bool Start()
    {
        // A start packet or its answer can be lost like any datagram, so up to five are sent, each
        // with about a second for the answer. Packets of another type or session are passed over.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            SendPacket(SBinaryPacketFields::BPT_STREAM_CLIENT_START, 0, std::string());
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < deadline)
            {
                std::string bytes = m_socket.ReceiveText(100);
                SBinaryPacketFields packet;
                if (!bytes.empty() &&
                    packet.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size())) ==
                        SBinaryPacketFields::BPR_OK &&
                    packet.m_bptPacketType == SBinaryPacketFields::BPT_STREAM_SERVER_START &&
                    packet.m_bySession == SESSION)
                    return true;
            }
        }
        return false;
    }

    void Take(const std::string& bytes)
    {
        SBinaryPacketFields packet;
        if (packet.ReadItemsFromPacket(bytes.data(), static_cast<int>(bytes.size())) != SBinaryPacketFields::BPR_OK ||
            packet.m_bySession != SESSION)
            return;
        switch (packet.m_bptPacketType)
        {
        case SBinaryPacketFields::BPT_STREAM_ACK:
            // Erasing a number that is no longer in the map does nothing, so repeated or late
            // acknowledgements do no harm.
            m_mapUnacknowledged.erase(packet.m_uiPacketIndex);
            break;
        case SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK:
            for (int i = 0; i < packet.m_iArrayCount; ++i)
                m_mapUnacknowledged.erase(packet.ReadSequenceNumber(i));
            break;
        case SBinaryPacketFields::BPT_STREAM_DATA:
        {
            // Duplicates are acknowledged too: the earlier acknowledgement may have been lost, and
            // the sender would otherwise keep resending.
            SendPacket(SBinaryPacketFields::BPT_STREAM_ACK, packet.m_uiPacketIndex, std::string());
            std::string payload;
            if (packet.m_pPayloadPtr && packet.m_iPayloadLength > 0)
                payload.assign(static_cast<const char*>(packet.m_pPayloadPtr),
                               static_cast<size_t>(packet.m_iPayloadLength));
            // Packets ahead of their turn wait here. If 0, 2, 1 arrive, 0 is read at once, 2 is
            // held, and 1 releases both 1 and 2, leaving 3 as the next number. A number already
            // passed is never looked up again, so it is not read twice.
            m_mapInbound.emplace(packet.m_uiPacketIndex, payload);
            // In order only.
            for (auto next = m_mapInbound.find(m_uiInboundNext); next != m_mapInbound.end();
                 next = m_mapInbound.find(m_uiInboundNext))
            {
                m_frReader.Add(next->second.data(), next->second.size());
                m_mapInbound.erase(next);
                ++m_uiInboundNext;
            }
            break;
        }
        case SBinaryPacketFields::BPT_STREAM_END:
        case SBinaryPacketFields::BPT_STREAM_RESET:
            // From here on Read returns false and Send fails, which ends the callers' wait loops.
            m_bOpen = false;
            break;
        default:
            break;
        }
    }

    datagram_test::CUdpSocket m_socket;
    bool m_bOpen = false;
    unsigned int m_uiNext = 0;
    unsigned int m_uiInboundNext = 0;
    std::map<unsigned int, SSent> m_mapUnacknowledged;
    std::map<unsigned int, std::string> m_mapInbound;
    CFrameReader m_frReader;
};

// What one run of RunRelay saw. Each field starts as false or empty and is set when its step is
// reached, so after an early return the first failed expectation points to the step that stopped
// the run.
struct SRelayResult
{
    bool m_bDeviceRegistered = false;
    bool m_bLoggedIn = false;
    bool m_bIntroduced = false;
    std::string m_sIntroduction;
    bool m_bStartReachedDevice = false;
    std::vector<SPacket> m_vMedia;
    bool m_bMalformed = false;
    bool m_bToldOfDisconnection = false;
    std::string m_sMonitorText;
};

// Plays both sides on one thread, so neither side reads unless it is called here. It records what
// happened and leaves the judging to ExpectRelay. The device must be registered before the monitor
// logs in, and the login must be answered before Ready is sent.
SRelayResult RunRelay(bool streamDevice)
{
    SRelayResult result;
    std::unique_ptr<IPeer> devicePeer;
    if (streamDevice)
    {
        // The concrete type is kept until the connection is checked, because IPeer has no
        // Connected; then ownership moves to the base pointer.
        std::unique_ptr<CStreamPeer> peer(new CStreamPeer());
        if (!peer->Connected())
            return result;
        devicePeer = std::move(peer);
    }
    else
    {
        std::unique_ptr<CTcpPeer> peer(new CTcpPeer());
        if (!peer->Connected())
            return result;
        devicePeer = std::move(peer);
    }
    IPeer& device = *devicePeer;
    CTcpPeer monitor;
    if (!monitor.Connected())
        return result;

    // The device tells of itself and registers with a password in its configuration.
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_wsPassword = std::wstring(DEVICE_PASSWORD, DEVICE_PASSWORD + std::strlen(DEVICE_PASSWORD));
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = L"Gate camera";
    // One enabled channel, index 0: the one that the monitor starts and that the media packets
    // name.
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_bEnabled = true;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 25;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 1000000;
    SMaintenanceMessage deviceAttributes;
    deviceAttributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    deviceAttributes.m_wsApplicationName = L"Device Program";
    deviceAttributes.m_wsVersion = L"6.5";
    deviceAttributes.m_etlpTransportProtocol = streamDevice ? ETLP_UDP : ETLP_TCP;
    if (!device.Send(Frame(Text(deviceAttributes)) + Frame(Text(configuration)) + Frame(Text(status))))
        return result;
    // The device's records are in before the monitor asks.
    if (!device.ServerHasRead())
        return result;
    result.m_bDeviceRegistered = true;

    // The monitor: node attributes (over TCP alone), its login, then Ready.
    SMaintenanceMessage attributes;
    attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
    attributes.m_wsApplicationName = L"Monitor Application";
    attributes.m_wsVersion = L"6.5";
    attributes.m_etlpTransportProtocol = ETLP_TCP;
    CMonitorIdentification identification;
    identification.m_wsUserName = L"alice";
    identification.m_wsPassword = L"secret";
    if (!monitor.Send(Frame(Text(attributes)) + Frame(Text(identification))))
        return result;
    result.m_bLoggedIn = monitor.WaitForText("Set Monitor ID");
    SMaintenanceMessage ready;
    ready.m_emtType = SMaintenanceMessage::MMT_READY;
    monitor.Send(Frame(Text(ready)));
    result.m_bIntroduced = monitor.WaitForText("vuz:CaptureDeviceConfig", 5000) &&
                           monitor.WaitForText("</vuz:Message>", 1000);
    // Taken before the monitor starts the stream, so the checks for the device id and for
    // passwords look at the login and introduction alone.
    result.m_sIntroduction = monitor.Received().Text();

    // The monitor starts the device's video channel 0; the device hears of it.
    SCaptureDeviceCommand start;
    start.m_ectType = SCaptureDeviceCommand::CT_START_STREAMING;
    start.m_iDeviceID = DEVICE;
    start.m_sctMediaType = SCT_VIDEO_STREAM;
    start.m_iIndex = 0;
    monitor.Send(Frame(Text(start)));
    result.m_bStartReachedDevice = device.WaitForText("Start Streaming");

    // The media: sent in bursts while the monitor reads.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    unsigned int next = 0;
    // Counts video packets only, since other packets may reach the monitor as well, and counts
    // afresh from everything received so far.
    auto mediaCount = [&]() {
        int count = 0;
        for (const SPacket& packet : monitor.Received().Packets())
            count += packet.m_iType == SBinaryPacketFields::BPT_VIDEO ? 1 : 0;
        return count;
    };
    while (mediaCount() < PACKETS && std::chrono::steady_clock::now() < deadline)
    {
        std::string burst;
        // Once all 1000 packets are handed over the burst stays empty, and the loop only reads
        // until the monitor has them all or 30 seconds have passed.
        for (int i = 0; i < 20 && next < static_cast<unsigned int>(PACKETS); ++i)
            burst += MediaFrame(next++);
        if (!burst.empty() && !device.Send(burst))
            break;
        // On a packet stream this takes acknowledgements and resends lost data. Without it, a
        // packet lost from the last bursts would never be sent again, because no later Send would
        // do it.
        device.Read(0);
        // The monitor has to read between bursts, or unread media would pile up on its connection
        // while this same thread goes on sending.
        if (!monitor.Read(5))
            break;
    }
    // Anything more (a packet twice) would come now.
    monitor.Read(100);
    for (const SPacket& packet : monitor.Received().Packets())
    {
        if (packet.m_iType == SBinaryPacketFields::BPT_VIDEO)
            result.m_vMedia.push_back(packet);
    }
    result.m_bMalformed = monitor.Received().Malformed();

    // The device leaves; the monitor is told.
    device.Close();
    result.m_bToldOfDisconnection = monitor.WaitForText("Device Disconnection", 10000);
    result.m_sMonitorText = monitor.Received().Text();
    return result;
}

// An inputThreads of 0 leaves the setting out of the parameters file and expects one UDP socket; a
// value of 4 writes it and expects four. The parameters must be in place before the server starts.
void ExpectRelay(SServerInstance& instance, bool streamDevice, int inputThreads = 0)
{
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters(inputThreads)));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
    // One socket on the UDP port for each input thread (one by default).
    int sockets = 0;
    instance.m_ns.RunInside([&]() { sockets = UdpSocketsOnPort(UDP_PORT); });
    EXPECT_EQ(inputThreads > 0 ? inputThreads : 1, sockets);

    SRelayResult result;
    instance.m_ns.RunInside([&]() { result = RunRelay(streamDevice); });

    EXPECT_TRUE(result.m_bDeviceRegistered);
    EXPECT_TRUE(result.m_bLoggedIn) << result.m_sMonitorText;
    EXPECT_TRUE(result.m_bIntroduced) << result.m_sIntroduction;
    // The quotes match the id as a whole attribute value, so a longer number that contains 4711
    // does not count.
    EXPECT_NE(std::string::npos, result.m_sIntroduction.find("\"" + std::to_string(DEVICE) + "\""))
        << result.m_sIntroduction;
    // The introduction carries no password of the device, clear or hashed.
    EXPECT_EQ(std::string::npos, result.m_sIntroduction.find(DEVICE_PASSWORD)) << result.m_sIntroduction;
    // Looks for the word itself, which would also reveal a hashed value that the search for the
    // clear password cannot find.
    EXPECT_EQ(std::string::npos, result.m_sIntroduction.find("Password")) << result.m_sIntroduction;
    EXPECT_TRUE(result.m_bStartReachedDevice);

    // Every packet, once, in order and byte for byte.
    EXPECT_FALSE(result.m_bMalformed);
    // Must stop the function on a mismatch: the loop below indexes up to PACKETS and would run
    // past a shorter list. A packet delivered twice also shows here as a count above 1000.
    ASSERT_EQ(static_cast<size_t>(PACKETS), result.m_vMedia.size());
    for (unsigned int i = 0; i < static_cast<unsigned int>(PACKETS); ++i)
    {
        ASSERT_EQ(i, result.m_vMedia[i].m_uiIndex);
        ASSERT_EQ(Payload(i), result.m_vMedia[i].m_sPayload) << i;
    }
    EXPECT_TRUE(result.m_bToldOfDisconnection) << result.m_sMonitorText;

    // The server is stopped before its logs are searched, so what it logs while shutting down is
    // covered as well.
    std::string log = StopAndReadLogs(instance);
    if (getenv("DUMP_LOG"))
        printf("%s\n", log.c_str());
    EXPECT_EQ(std::string::npos, log.find(DEVICE_PASSWORD));
    // This is alice's password from the parameters file, which the monitor also sent when it
    // logged in.
    EXPECT_EQ(std::string::npos, log.find("secret"));
}

} // namespace

// Label "threads": ServerProgramRelay.*
TEST(ServerProgramRelay, AMonitorWatchesADeviceFromLoginToItsDeparture)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    // The device connects over TCP here, with the thread setting left out.
    ExpectRelay(instance, false);
}

TEST(ServerProgramRelay, TheSameWithTheDeviceOnAPacketStreamSession)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ExpectRelay(instance, true);
}

// Four input threads open four sockets on the UDP port; the device's session is served on one
// of them as before, its bytes in order.
TEST(ServerProgramRelay, TheSameWithFourInputThreadsSharingTheUdpPort)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    // The device uses a packet stream, and the run expects four sockets on the port before any
    // peer connects.
    ExpectRelay(instance, true, 4);
}

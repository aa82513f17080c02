// The main road through the real server, end to end: a device registers, a monitor logs in,
// starts the device's stream and receives its media.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/ZlibCompress.h"
#include "Data/SyncXML.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/AccessPermissionTables.h"
#include "Runtime/MemBlockPtr.h"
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

const int DEVICE = 4711;
const int PACKETS = 1000;
const int PAYLOAD_SIZE = 1000;
const char DEVICE_PASSWORD[] = "device-pass-93";
const unsigned int MAX_MESSAGE_SIZE = 1048576;

// The server's tables: alice may watch the device (level 5).
std::string Parameters()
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
    return text;
}

std::string Frame(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int size = static_cast<unsigned int>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return frame + payload;
}

template <typename T> std::string Text(T& record)
{
    std::string text;
    mu::CreateXMLMessageString(record, text);
    return text;
}

std::string Payload(unsigned int index)
{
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
    media.m_pPayload = &payload[0];
    media.m_iPayloadLength = PAYLOAD_SIZE;
    SBinaryPacketFields packet;
    packet.m_bPayloadInside = true;
    EXPECT_TRUE(packet.AllocateMediaPacket(media));
    return Frame(std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength)));
}

// A peer over TCP that speaks in frames: XML messages and binary packets.
class CFramedPeer
{
public:
    struct SPacket
    {
        int m_iType;
        unsigned int m_uiIndex;
        std::string m_sPayload;
    };

    CFramedPeer() : m_fd(ConnectToServer()) {}
    ~CFramedPeer() { Close(); }
    CFramedPeer(const CFramedPeer&) = delete;
    CFramedPeer& operator=(const CFramedPeer&) = delete;

    bool Connected() const { return m_fd >= 0; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (m_fd >= 0 && sent < bytes.size())
        {
            ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return sent == bytes.size();
    }
    // Reads what is there for at most the time; false once the connection ended.
    bool Read(int milliseconds)
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (m_fd < 0 || poll(&ready, 1, milliseconds) != 1)
            return m_fd >= 0;
        char chunk[65536];
        ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        m_sBuffer.append(chunk, static_cast<size_t>(n));
        Split();
        return true;
    }
    // Reads until the XML text holds the part (or the time passes).
    bool WaitForText(const std::string& part, int milliseconds = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (m_sText.find(part) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline || !Read(50))
                return m_sText.find(part) != std::string::npos;
        }
        return true;
    }
    const std::string& TextReceived() const { return m_sText; }
    const std::vector<SPacket>& Packets() const { return m_vPackets; }
    bool Malformed() const { return m_bMalformed; }

private:
    void Split()
    {
        while (m_sBuffer.size() >= 8)
        {
            if (std::memcmp(m_sBuffer.data(), "\x01\x2A\x53\xE8", 4) != 0)
            {
                // Plain XML text outside frames.
                m_sText += m_sBuffer;
                m_sBuffer.clear();
                return;
            }
            unsigned int size = 0;
            for (int i = 0; i < 4; ++i)
                size |= static_cast<unsigned int>(static_cast<unsigned char>(m_sBuffer[4 + static_cast<size_t>(i)]))
                        << (8 * i);
            if (m_sBuffer.size() < 8 + static_cast<size_t>(size))
                return;
            std::string payload = m_sBuffer.substr(8, size);
            m_sBuffer.erase(0, 8 + static_cast<size_t>(size));
            if (payload.compare(0, 3, "VUZ") != 0)
            {
                // A compressed message, or a plain one.
                CMemBlockPtr block;
                unsigned int length = 0;
                int result = ZlibUncompressBuffer(payload.data(), static_cast<unsigned int>(payload.size()), block,
                                                  &length, MAX_MESSAGE_SIZE);
                if (result == 0 && length > 0)
                    m_sText.append(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(length));
                else
                    m_sText += payload;
                continue;
            }
            SBinaryPacketFields packet;
            if (packet.ReadItemsFromPacket(payload.data(), static_cast<int>(payload.size())) !=
                SBinaryPacketFields::BPR_OK)
            {
                m_bMalformed = true;
                continue;
            }
            SPacket received;
            received.m_iType = packet.m_bptPacketType;
            received.m_uiIndex = packet.m_uiPacketIndex;
            if (packet.m_pPayloadPtr && packet.m_iPayloadLength > 0)
                received.m_sPayload.assign(static_cast<const char*>(packet.m_pPayloadPtr),
                                           static_cast<size_t>(packet.m_iPayloadLength));
            m_vPackets.push_back(received);
        }
    }

    int m_fd;
    std::string m_sBuffer;
    std::string m_sText;
    std::vector<SPacket> m_vPackets;
    bool m_bMalformed = false;
};

struct SRelayResult
{
    bool m_bDeviceRegistered = false;
    bool m_bLoggedIn = false;
    std::string m_sIntroduction;
    bool m_bStartReachedDevice = false;
    std::vector<CFramedPeer::SPacket> m_vMedia;
    bool m_bMalformed = false;
    std::string m_sMonitorText;
};

SRelayResult RunRelay()
{
    SRelayResult result;
    CFramedPeer device;
    CFramedPeer monitor;
    if (!device.Connected() || !monitor.Connected())
        return result;

    // The device registers with a password in its configuration.
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    configuration.m_wsPassword = std::wstring(DEVICE_PASSWORD, DEVICE_PASSWORD + std::strlen(DEVICE_PASSWORD));
    CCaptureDeviceStatus status;
    status.m_iDeviceID = DEVICE;
    status.m_wsDeviceName = L"Gate camera";
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_bEnabled = true;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 25;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 1000000;
    if (!device.Send(Frame(Text(configuration)) + Frame(Text(status))))
        return result;
    // The device's records are in before the monitor asks.
    device.Read(300);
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
    monitor.Read(200);
    result.m_sIntroduction = monitor.TextReceived();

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
    auto mediaCount = [&]() {
        int count = 0;
        for (const CFramedPeer::SPacket& packet : monitor.Packets())
            count += packet.m_iType == SBinaryPacketFields::BPT_VIDEO ? 1 : 0;
        return count;
    };
    while (mediaCount() < PACKETS && std::chrono::steady_clock::now() < deadline)
    {
        std::string burst;
        for (int i = 0; i < 20 && next < static_cast<unsigned int>(PACKETS); ++i)
            burst += MediaFrame(next++);
        if (!burst.empty() && !device.Send(burst))
            break;
        device.Read(0);
        if (!monitor.Read(5))
            break;
    }
    for (const CFramedPeer::SPacket& packet : monitor.Packets())
    {
        if (packet.m_iType == SBinaryPacketFields::BPT_VIDEO)
            result.m_vMedia.push_back(packet);
    }
    result.m_bMalformed = monitor.Malformed();

    device.Close();
    result.m_sMonitorText = monitor.TextReceived();
    return result;
}

} // namespace

TEST(ServerProgramRelay, AMonitorLogsInStartsTheDevicesStreamAndGetsEveryPacket)
{
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", Parameters()));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();

    SRelayResult result;
    instance.m_ns.RunInside([&]() { result = RunRelay(); });

    EXPECT_TRUE(result.m_bDeviceRegistered);
    EXPECT_TRUE(result.m_bLoggedIn) << result.m_sMonitorText;
    // What the monitor hears before its command carries no password of the device, clear or hashed.
    EXPECT_EQ(std::string::npos, result.m_sIntroduction.find(DEVICE_PASSWORD)) << result.m_sIntroduction;
    EXPECT_EQ(std::string::npos, result.m_sIntroduction.find("Password")) << result.m_sIntroduction;
    EXPECT_TRUE(result.m_bStartReachedDevice);

    // Every packet, once, in order and byte for byte.
    EXPECT_FALSE(result.m_bMalformed);
    ASSERT_EQ(static_cast<size_t>(PACKETS), result.m_vMedia.size());
    for (unsigned int i = 0; i < static_cast<unsigned int>(PACKETS); ++i)
    {
        ASSERT_EQ(i, result.m_vMedia[i].m_uiIndex);
        ASSERT_EQ(Payload(i), result.m_vMedia[i].m_sPayload) << i;
    }

    std::string log = StopAndReadLogs(instance);
    EXPECT_EQ(std::string::npos, log.find(DEVICE_PASSWORD));
    EXPECT_EQ(std::string::npos, log.find("secret"));
}

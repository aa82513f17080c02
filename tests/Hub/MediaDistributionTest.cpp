// Live media through the hub on real TCP connections to 127.0.0.1: one registered device, its
// media stream and monitors whose channels are bound to the accepted connections; resends
// of kept packets and their bound; packets along monitors chains; the stream measures.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"
#include "Support/HubTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/ManualClock.h"
#include "Support/ReservedPort.h"
#include "Support/WaitUntil.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/MediaPacket.h"
#include "Wire/MissingPacketsReport.h"
#include "Wire/PlaybackMediaPacket.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using testsupport::WaitUntil;

const int DEVICE = 41;
const int PAYLOAD_SIZE = 1000;

std::string Frame(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int size = static_cast<unsigned int>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return frame + payload;
}

std::string Payload(unsigned int index)
{
    std::string payload(PAYLOAD_SIZE, '\0');
    for (int i = 0; i < PAYLOAD_SIZE; ++i)
        payload[static_cast<size_t>(i)] = static_cast<char>((index * 31 + static_cast<unsigned int>(i)) & 0xFF);
    return payload;
}

std::string MediaPacketBytes(int device, unsigned int index, ESourceChannelType type = SCT_VIDEO_STREAM)
{
    std::string payload = Payload(index);
    SMediaPacket media;
    media.m_iDeviceID = device;
    media.m_sctChannelType = type;
    media.m_iChannelIndex = 0;
    media.m_uiPacketIndex = index;
    media.m_ullTimestamp = 5000000ULL + 40000ULL * index;
    media.m_pPayload = &payload[0];
    media.m_iPayloadLength = PAYLOAD_SIZE;
    SBinaryPacketFields packet;
    packet.m_bPayloadInside = true;
    EXPECT_TRUE(packet.AllocateMediaPacket(media));
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

std::string KeepAliveBytes()
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = SBinaryPacketFields::BPT_KEEP_ALIVE;
    EXPECT_TRUE(packet.CreatePacketFromItems());
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

CCaptureDeviceStatus DeviceStatus(int device)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = L"Camera";
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iFrameRate = 25;
    status.m_vVideoChannels[0].m_Encoders[EMSD_BROADCAST].m_iBitrate = 1000000;
    status.m_vVideoChannels[0].m_emcCodec = EMC_H264_VIDEO;
    status.m_vAudioChannels.resize(1);
    status.m_vAudioChannels[0].m_iSampleRate = 44100;
    status.m_vSerialPorts.resize(3);
    status.m_vSerialPorts[0].m_iBaudRate = 4800;   // below 80 times the packet size
    status.m_vSerialPorts[1].m_iBaudRate = 115200; // 115200 / 800
    status.m_vSerialPorts[2].m_iBaudRate = 0;
    status.m_iMaxPacketSize = 100;
    return status;
}

// A TCP peer of the test: sends bytes, and (unless it is told not to read) collects the
// binary packets of the frames it receives on a thread of its own.
class CPeer
{
public:
    struct SReceived
    {
        int m_iType;
        unsigned int m_uiIndex;
        std::string m_sPayload;
        std::vector<unsigned int> m_vMonitors;
    };

    CPeer(int port, bool read, int receiveBuffer = 0) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (m_bConnected && read)
            m_thread = std::thread([this]() { ReadLoop(); });
    }
    ~CPeer()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }

    bool Connected() const { return m_bConnected; }
    int LocalPort() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    std::vector<SReceived> Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vReceived;
    }
    size_t Count(int type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t count = 0;
        for (const SReceived& received : m_vReceived)
            count += received.m_iType == type ? 1 : 0;
        return count;
    }
    bool Malformed() const { return m_bMalformed.load(); }
    int Messages() const { return m_iMessages.load(); }

private:
    void ReadLoop()
    {
        std::string buffer;
        char chunk[65536];
        while (!m_bStop.load())
        {
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 20) != 1)
                continue;
            ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return;
            buffer.append(chunk, static_cast<size_t>(n));
            while (buffer.size() >= 8)
            {
                if (std::memcmp(buffer.data(), "\x01\x2A\x53\xE8", 4) != 0)
                {
                    m_bMalformed = true;
                    return;
                }
                unsigned int size = 0;
                for (int i = 0; i < 4; ++i)
                    size |= static_cast<unsigned int>(static_cast<unsigned char>(buffer[4 + static_cast<size_t>(i)]))
                            << (8 * i);
                if (buffer.size() < 8 + size)
                    break;
                std::string payload = buffer.substr(8, size);
                buffer.erase(0, 8 + size);
                if (payload.compare(0, 3, "VUZ") != 0)
                {
                    ++m_iMessages; // XML messages
                    continue;
                }
                SBinaryPacketFields packet;
                if (packet.ReadItemsFromPacket(payload.data(), static_cast<int>(payload.size())) !=
                    SBinaryPacketFields::BPR_OK)
                {
                    m_bMalformed = true;
                    continue;
                }
                SReceived received;
                received.m_iType = packet.m_bptPacketType;
                received.m_uiIndex = packet.m_uiPacketIndex;
                if (packet.m_pPayloadPtr && packet.m_iPayloadLength > 0)
                    received.m_sPayload.assign(static_cast<const char*>(packet.m_pPayloadPtr),
                                               static_cast<size_t>(packet.m_iPayloadLength));
                received.m_vMonitors.assign(packet.m_vMonitorIDs.begin(), packet.m_vMonitorIDs.end());
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vReceived.push_back(received);
            }
        }
    }

    int m_fd;
    bool m_bConnected = false;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bMalformed{false};
    std::atomic<int> m_iMessages{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<SReceived> m_vReceived;
};

class MediaDistributionTcp : public hubtest::CServingHubTest
{
protected:
    void TearDown() override
    {
        if (getenv("DUMP_LOG"))
            for (const std::string& line : m_logger.Lines())
                printf("%s\n", line.c_str());
        m_vMonitors.clear();
        m_pDevice.reset();
        if (m_pStream)
            m_pStream->Release();
        for (CMonitorChannel* channel : m_vChannels)
            channel->Release();
        hubtest::CServingHubTest::TearDown();
    }

    // The device registers over its own connection with its configuration and status.
    void ConnectDevice()
    {
        m_pDevice.reset(new CPeer(m_tcpPort.Port(), false));
        ASSERT_TRUE(m_pDevice->Connected());
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        std::string config;
        std::string status;
        CCaptureDeviceStatus record = DeviceStatus(DEVICE);
        mu::CreateXMLMessageString(configuration, config);
        mu::CreateXMLMessageString(record, status);
        ASSERT_TRUE(m_pDevice->Send(Frame(config) + Frame(status)));
        ASSERT_TRUE(WaitUntil([&]() { return m_pHub->HasDevice(DEVICE); }));
        ASSERT_TRUE(WaitUntil([&]() {
            CCaptureDeviceStatus known;
            return m_pHub->GetDeviceStatus(DEVICE, known);
        }));
    }

    // The accepted context of the peer, held by the scope.
    // Everything the server sent the peer so far has arrived: a message sent behind it on the
    // same connection was read.
    bool AllSentArrived(CPeer& peer)
    {
        CStickyScope scope;
        CMessagingConnnectionContext* context = AcceptedContext(peer, scope);
        int before = peer.Messages();
        SMaintenanceMessage marker;
        marker.m_emtType = SMaintenanceMessage::MMT_ALIVE;
        return context && context->SendMessage(marker, 0) && WaitUntil([&]() { return peer.Messages() > before; });
    }

    CMessagingConnnectionContext* AcceptedContext(const CPeer& peer, CStickyScope& scope)
    {
        CMessagingConnnectionContext* found = nullptr;
        WaitUntil([&]() {
            for (int index = 0; index < 1000 && !found; ++index)
            {
                CStickyScope candidateScope;
                CMessagingConnnectionContext* context = dynamic_cast<CMessagingConnnectionContext*>(
                    m_pHub->GetConnectionsSet()->FindContextByIndex(index, candidateScope));
                if (context && context->GetReliableRemotePort() == peer.LocalPort())
                {
                    scope.Assign(context);
                    found = context;
                }
            }
            return found != nullptr;
        });
        return found;
    }

    // A monitor connection whose monitor channel is bound to its accepted context; returns
    // the monitor channel identifier.
    unsigned int ConnectMonitor(bool read = true, int receiveBuffer = 0, bool introduce = true)
    {
        m_vMonitors.emplace_back(new CPeer(m_tcpPort.Port(), read, receiveBuffer));
        CPeer& peer = *m_vMonitors.back();
        EXPECT_TRUE(peer.Connected());
        // A first frame makes it a binary connection.
        EXPECT_TRUE(peer.Send(Frame(KeepAliveBytes())));
        CStickyScope scope;
        CMessagingConnnectionContext* context = AcceptedContext(peer, scope);
        EXPECT_NE(nullptr, context);
        if (!context)
            return 0;
        // The format is set under the conversation lock.
        EXPECT_TRUE(WaitUntil([&]() {
            CMessagingConnnectionContext::CConversationLock lock(*context);
            return context->GetConnectionFormatValue() == ECF_VUZ_BINARY_ZLIB;
        }));
        CMonitorChannel* channel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
        channel->AddRef();
        m_vChannels.push_back(channel);
        unsigned int id = m_pHub->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);
        channel->SetConnectionContext(context);
        context->SetMonitorChannel(channel);
        context->SetDeviceDatagramsEnabled(true);
        // A monitor reached over TCP alone: its packets travel on the stream.
        context->SetTransportProtocol(ETLP_TCP);
        m_vContextIndices.push_back(context->GetIndex());
        // Introduced to the registered device, as a monitor is when it joins: the device's
        // messages to monitors (the routing statistics each second) then do not queue an
        // introduction midway, while which the connection takes no device packets.
        if (m_pDevice && introduce)
        {
            context->QueueDeviceToSend(DEVICE);
            EXPECT_TRUE(WaitUntil([&]() { return context->IsDeviceAnnounced(DEVICE); }));
        }
        return id;
    }

    CMediaStream* MakeStream(ESourceChannelType type = SCT_VIDEO_STREAM)
    {
        SStreamSource source;
        source.m_iDeviceID = DEVICE;
        source.m_esctChannelType = type;
        source.m_iChannelIndex = 0;
        m_pStream = new AutoDeleteThreadObjectImpl<CMediaStream>(source, m_pHub);
        m_pStream->AddRef();
        EXPECT_TRUE(m_pHub->GetStreamingMap()->AddMediaStream(m_pStream));
        return m_pStream;
    }

    void AddMonitorTarget(unsigned int id)
    {
        SStreamTarget target;
        target.m_iKind = SStreamTarget::KIND_MONITOR;
        target.m_uiIdentifier = id;
        ASSERT_TRUE(m_pStream->AddTarget(target));
    }

    // Sends packets first .. first + count - 1 in bursts.
    // Sends the packets in bursts. The monitors named in pace must have received every packet
    // of a burst before the next one goes, so that a slow build (sanitizers) never fills the
    // queues of monitors that do read.
    void SendMedia(unsigned int first, unsigned int count, const std::vector<size_t>& pace = {})
    {
        std::string burst;
        auto flush = [&](unsigned int last) {
            ASSERT_TRUE(m_pDevice->Send(burst));
            burst.clear();
            for (size_t monitor : pace)
                ASSERT_TRUE(WaitUntil([&]() {
                    return m_vMonitors[monitor]->Count(SBinaryPacketFields::BPT_VIDEO) >= last - first + 1;
                })) << "monitor " << monitor << " behind packet " << last;
            if (::testing::Test::HasFatalFailure())
                return;
            if (pace.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        for (unsigned int index = first; index < first + count && !::testing::Test::HasFatalFailure(); ++index)
        {
            burst += Frame(MediaPacketBytes(DEVICE, index));
            if (burst.size() > (pace.empty() ? 50000u : 16000u))
                flush(index);
        }
        if (::testing::Test::HasFatalFailure())
            return;
        flush(first + count - 1);
    }

    // Every pool packet in use is one the stream keeps: every send has finished.
    bool OnlyKeptPacketsInUse()
    {
        return m_pHub->GetBinaryPacketsUsedPoolSize() == m_pStream->GetNumPacketsInMap();
    }

    static void ExpectInOrder(const std::vector<CPeer::SReceived>& received, unsigned int first, unsigned int count)
    {
        std::vector<unsigned int> indices;
        for (const CPeer::SReceived& packet : received)
        {
            if (packet.m_iType != SBinaryPacketFields::BPT_VIDEO)
                continue;
            indices.push_back(packet.m_uiIndex);
            EXPECT_EQ(Payload(packet.m_uiIndex), packet.m_sPayload) << packet.m_uiIndex;
        }
        ASSERT_EQ(count, indices.size());
        for (unsigned int i = 0; i < count; ++i)
            ASSERT_EQ(first + i, indices[i]);
    }

    std::unique_ptr<CPeer> m_pDevice;
    std::vector<std::unique_ptr<CPeer>> m_vMonitors;
    std::vector<CMonitorChannel*> m_vChannels;
    std::vector<int> m_vContextIndices;
    CMediaStream* m_pStream = nullptr;
};

} // namespace

// Label "threads": MediaDistributionTcp.*
TEST_F(MediaDistributionTcp, ThreeMonitorsGetEveryPacketCompleteAndInOrder)
{
    ConnectDevice();
    MakeStream();
    for (int i = 0; i < 3; ++i)
        AddMonitorTarget(ConnectMonitor());
    const unsigned int count = 600;
    SendMedia(1, count, {0, 1, 2});
    for (auto& monitor : m_vMonitors)
        ASSERT_TRUE(WaitUntil([&]() { return monitor->Count(SBinaryPacketFields::BPT_VIDEO) >= count; }));
    for (auto& monitor : m_vMonitors)
    {
        EXPECT_FALSE(monitor->Malformed());
        ExpectInOrder(monitor->Received(), 1, count);
    }
    // The stream keeps the packets of its last 3 s (the maximum delay; 40 ms apart); every
    // other packet went back to the pool.
    EXPECT_EQ(76, m_pStream->GetNumPacketsInMap());
    EXPECT_TRUE(m_pStream->IsPacketInMap(count));
    EXPECT_FALSE(m_pStream->IsPacketInMap(1));
    EXPECT_TRUE(WaitUntil([&]() { return OnlyKeptPacketsInUse(); }));
}

TEST_F(MediaDistributionTcp, ASlowMonitorLosesItsOwnPacketsWhileTheOthersGetEverything)
{
    ConnectDevice();
    MakeStream();
    AddMonitorTarget(ConnectMonitor());
    AddMonitorTarget(ConnectMonitor(false, 4096)); // never reads
    AddMonitorTarget(ConnectMonitor());
    const unsigned int count = 3000;
    SendMedia(1, count, {0, 2});
    ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO) >= count; }));
    ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[2]->Count(SBinaryPacketFields::BPT_VIDEO) >= count; }));
    ExpectInOrder(m_vMonitors[0]->Received(), 1, count);
    ExpectInOrder(m_vMonitors[2]->Received(), 1, count);
    // The slow monitor's connection could not take them all: they were dropped for it alone.
    CStickyScope scope;
    CMessagingConnnectionContext* slow = AcceptedContext(*m_vMonitors[1], scope);
    ASSERT_NE(nullptr, slow);
    EXPECT_FALSE(slow->IsAvailableForDeviceDatagrams());
}

// A monitor not yet introduced to the device gets the introduction queued behind its output
// (a packet was written to it since the output last drained): until it went the connection
// takes no device packets, and once the drained output let it go the packets flow again.
TEST_F(MediaDistributionTcp, AMonitorIntroducedBehindItsOutputGetsPacketsAgainOnceTheIntroductionWent)
{
    ConnectDevice();
    MakeStream();
    AddMonitorTarget(ConnectMonitor(true, 0, false));
    SendMedia(1, 1, {0});
    CStickyScope scope;
    CMessagingConnnectionContext* context = AcceptedContext(*m_vMonitors[0], scope);
    ASSERT_NE(nullptr, context);
    // 2: queued; 1: the output had drained already and it went; 0: the hub's own messages to
    // monitors introduced it meanwhile.
    int queued = context->QueueDeviceToSend(DEVICE);
    EXPECT_TRUE(queued >= 0 && queued <= 2) << queued;
    ASSERT_TRUE(WaitUntil([&]() { return context->IsDeviceAnnounced(DEVICE); }));
    EXPECT_FALSE(context->IsDevicePending(DEVICE));
    EXPECT_TRUE(context->IsAvailableForDeviceDatagrams());
    SendMedia(2, 100);
    ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO) >= 101; }));
    ExpectInOrder(m_vMonitors[0]->Received(), 1, 101);
}

TEST_F(MediaDistributionTcp, AStreamWithoutRemoteTargetsFinishesEachPacketAtOnce)
{
    ConnectDevice();
    MakeStream();
    SendMedia(1, 300);
    ASSERT_TRUE(WaitUntil([&]() { return m_pStream->IsPacketInMap(300); }));
    EXPECT_TRUE(WaitUntil([&]() { return OnlyKeptPacketsInUse(); }));
    EXPECT_EQ(76, m_pStream->GetNumPacketsInMap());
}

TEST_F(MediaDistributionTcp, AGoneMonitorAmongThreeTargetsStillLetsThePacketFinish)
{
    ConnectDevice();
    MakeStream();
    AddMonitorTarget(ConnectMonitor());
    AddMonitorTarget(9999); // no such monitor channel
    AddMonitorTarget(ConnectMonitor());
    SendMedia(1, 20);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[static_cast<size_t>(i)]->Count(SBinaryPacketFields::BPT_VIDEO) >= 20; }));
    EXPECT_TRUE(WaitUntil([&]() { return OnlyKeptPacketsInUse(); }));
    // The gone target comes last in target order: its record may follow the deliveries.
    EXPECT_TRUE(WaitUntil([&]() { return m_logger.Count(std::wstring(L"Missing monitor channel")) == 20; }));
}

TEST_F(MediaDistributionTcp, AMediaPacketWithoutAStreamOrFromAnotherConnectionIsReleased)
{
    ConnectDevice();
    SendMedia(1, 3);
    ASSERT_TRUE(WaitUntil([&]() { return m_logger.Count(std::wstring(L"No media stream for packet")) == 3; }));
    MakeStream();
    CPeer stranger(m_tcpPort.Port(), false);
    ASSERT_TRUE(stranger.Send(Frame(MediaPacketBytes(DEVICE, 4))));
    ASSERT_TRUE(WaitUntil([&]() { return m_logger.Has(std::wstring(L"Invalid channel for media packet")); }));
    EXPECT_EQ(0, m_pStream->GetNumPacketsInMap());
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 0; }));
}

TEST_F(MediaDistributionTcp, AMissingPacketsReportResendsOnlyThePacketsStillKept)
{
    ConnectDevice();
    MakeStream();
    unsigned int id = ConnectMonitor();
    AddMonitorTarget(id);
    const unsigned int count = 600;
    SendMedia(1, count, {0});
    ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO) >= count; }));
    ASSERT_TRUE(WaitUntil([&]() { return OnlyKeptPacketsInUse(); }));

    // 5 asked for: 598 .. 602, of which 598, 599 and 600 are kept.
    SMissingPacketsReport report;
    report.m_uiDeviceID = DEVICE;
    report.m_uiChannelType = SCT_VIDEO_STREAM;
    report.m_uiChannelIndex = 0;
    report.m_uiFirstMissingIndex = 598;
    report.m_uiMissingCount = 5;
    SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_MISSING_PACKETS);
    ASSERT_NE(nullptr, packet);
    ASSERT_TRUE(packet->AllocateMissingPacketsMessage(report));
    bool again = true;
    m_pHub->TimeToResendMissingPackets(nullptr, packet, m_vContextIndices[0], again);
    EXPECT_FALSE(again);
    ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO) >= count + 3; }));
    std::vector<CPeer::SReceived> received = m_vMonitors[0]->Received();
    std::vector<unsigned int> resent;
    for (size_t i = 0; i < received.size(); ++i)
        if (received[i].m_iType == SBinaryPacketFields::BPT_VIDEO && i >= count)
        {
            resent.push_back(received[i].m_uiIndex);
            EXPECT_EQ(Payload(received[i].m_uiIndex), received[i].m_sPayload);
        }
    EXPECT_EQ((std::vector<unsigned int>{598, 599, 600}), resent);
    int record = m_logger.Find(L"Resending missing packets");
    ASSERT_GE(record, 0);
    EXPECT_EQ(L"3", m_logger.Parameter(static_cast<size_t>(record), L"Sent"));
    EXPECT_EQ(L"5", m_logger.Parameter(static_cast<size_t>(record), L"Items"));

    // A packet the stream no longer keeps is not sent at all, and nothing is logged.
    m_logger.Clear();
    report.m_uiFirstMissingIndex = 1;
    report.m_uiMissingCount = 2;
    packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_MISSING_PACKETS);
    ASSERT_NE(nullptr, packet);
    ASSERT_TRUE(packet->AllocateMissingPacketsMessage(report));
    m_pHub->TimeToResendMissingPackets(nullptr, packet, m_vContextIndices[0], again);
    EXPECT_FALSE(m_logger.Has(std::wstring(L"Resending missing packets")));
    // Every kept packet is back to "Reserved" and the reports went back to the pool.
    EXPECT_TRUE(WaitUntil([&]() { return OnlyKeptPacketsInUse(); }));
    ASSERT_TRUE(AllSentArrived(*m_vMonitors[0]));
    EXPECT_EQ(count + 3, m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO));

    // A report whose connection is gone is dropped with a record.
    packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_MISSING_PACKETS);
    ASSERT_NE(nullptr, packet);
    ASSERT_TRUE(packet->AllocateMissingPacketsMessage(report));
    m_pHub->TimeToResendMissingPackets(nullptr, packet, 987654, again);
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Context not found for packets resending")));
    EXPECT_TRUE(OnlyKeptPacketsInUse());
}

TEST_F(MediaDistributionTcp, ResendsToOneMonitorAreBoundedPerSecond)
{
    // The bound counts in seconds of a clock the test moves: 0.1 s into a second.
    CManualClock::Set(7000100000000ULL);
    m_pHub->SetResendClockSource(&CManualClock::Read);
    ConnectDevice();
    MakeStream();
    unsigned int id = ConnectMonitor();
    AddMonitorTarget(id);
    const unsigned int count = 256;
    SendMedia(1, count);
    ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO) >= count; }));
    CStickyScope scope;
    CMessagingConnnectionContext* context = AcceptedContext(*m_vMonitors[0], scope);
    ASSERT_NE(nullptr, context);

    SMissingPacketsReport report;
    report.m_uiDeviceID = DEVICE;
    report.m_uiChannelType = SCT_VIDEO_STREAM;
    report.m_uiFirstMissingIndex = 1;
    report.m_uiMissingCount = count;
    // Each report is answered with its newest 50 packets until the second's allowance is
    // used up; each waits for the previous resends, which are in use while they go.
    const size_t limit = CMessagingProtocolManagement::MAX_RESENT_PACKETS_PER_SECOND;
    struct SStep
    {
        long long m_llAdvanceMs; // clock step before the reports
        int m_iReports;          // reports of the whole store
        size_t m_uResent;        // packets resent by them
        int m_iWarnings;         // limit warnings logged so far
    };
    const SStep steps[] = {
        {0, 12, limit, 1},   // ten of 50 and one of 12 served, the twelfth finds nothing left
        {800, 1, 0, 1},      // 0.9 s: the same second, no second warning
        {200, 12, limit, 2}, // 1.1 s: the next second has its own allowance and warning
        {0, 1, 0, 2},
    };
    size_t expected = m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO);
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i)
    {
        SCOPED_TRACE(i);
        const SStep& step = steps[i];
        ASSERT_TRUE(WaitUntil([&]() { return OnlyKeptPacketsInUse(); }));
        CManualClock::Advance(step.m_llAdvanceMs * 1000);
        const size_t secondEnd = expected + step.m_uResent;
        for (int n = 0; n < step.m_iReports; ++n)
        {
            size_t next = std::min(m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO) + 50, secondEnd);
            m_pHub->ResendMissingStreamPackets(context, report);
            ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO) >= next; }));
            ASSERT_TRUE(WaitUntil([&]() { return OnlyKeptPacketsInUse(); }));
        }
        expected = secondEnd;
        ASSERT_TRUE(AllSentArrived(*m_vMonitors[0]));
        EXPECT_EQ(expected, m_vMonitors[0]->Count(SBinaryPacketFields::BPT_VIDEO));
        EXPECT_EQ(step.m_iWarnings, m_logger.Count(std::wstring(L"Missing packets resend limit reached")));
        EXPECT_EQ(step.m_iWarnings, m_logger.CountAt(L"Missing packets resend limit reached", IBaseLogger::SEV_WARNING));
    }
}

TEST_F(MediaDistributionTcp, PlaybackAndDevicePacketsFollowTheirMonitorsChain)
{
    unsigned int first = ConnectMonitor();
    ASSERT_NE(0u, first);

    // A playback packet with the chain {first, 77} reaches the first monitor with {77}.
    std::string payload = Payload(5);
    unsigned int chain[2] = {first, 77};
    SPlaybackMediaPacket playback;
    playback.m_iDeviceID = DEVICE;
    playback.m_sctChannelType = SCT_PLAYBACK_VIDEO_STREAM;
    playback.m_uiPacketIndex = 5;
    playback.m_pPayload = &payload[0];
    playback.m_iPayloadLength = PAYLOAD_SIZE;
    playback.m_iNumMonitors = 2;
    playback.m_puiMonitorIDs = chain;
    SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_PLAYBACK_VIDEO);
    ASSERT_NE(nullptr, packet);
    bool release = true;
    m_pHub->SendPlaybackPacket(playback, *packet, release);
    EXPECT_FALSE(release);
    ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[0]->Count(SBinaryPacketFields::BPT_PLAYBACK_VIDEO) == 1; }));

    // A device-to-monitor packet (66) with the chain {first, 78} reaches it with {78}.
    packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DEVICE_TO_MONITOR);
    ASSERT_NE(nullptr, packet);
    packet->m_bptPacketType = SBinaryPacketFields::BPT_DEVICE_TO_MONITOR;
    packet->m_uiDeviceID = DEVICE;
    packet->m_vMonitorIDs = {first, 78};
    release = true;
    m_pHub->SendDevicePacketToMonitor(*packet, release);
    EXPECT_FALSE(release);
    ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[0]->Count(SBinaryPacketFields::BPT_DEVICE_TO_MONITOR) == 1; }));

    for (const CPeer::SReceived& received : m_vMonitors[0]->Received())
    {
        if (received.m_iType == SBinaryPacketFields::BPT_PLAYBACK_VIDEO)
        {
            EXPECT_EQ(std::vector<unsigned int>{77}, received.m_vMonitors);
            EXPECT_EQ(payload, received.m_sPayload);
        }
        if (received.m_iType == SBinaryPacketFields::BPT_DEVICE_TO_MONITOR)
        {
            EXPECT_EQ(std::vector<unsigned int>{78}, received.m_vMonitors);
        }
    }
    // Both finished and went back to the pool.
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 0; }));

    // A type-66 packet with one identifier left is for an in-process handler: with none
    // registered under it the dispatch keeps and releases the packet; an unknown monitor
    // channel and an empty chain are logged and leave it too.
    packet = m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_DEVICE_TO_MONITOR);
    ASSERT_NE(nullptr, packet);
    const std::vector<std::vector<unsigned int>> chains = {{5}, {4242, 1}, {}};
    for (const std::vector<unsigned int>& ids : chains)
    {
        packet->m_vMonitorIDs.assign(ids.begin(), ids.end());
        release = true;
        m_pHub->SendDevicePacketToMonitor(*packet, release);
        EXPECT_TRUE(release);
    }
    packet->ReturnPacket();
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Failed to find monitor channel for device binary packet to monitor.")));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Empty monitors list for device binary packet.")));

    // Availability along a chain.
    unsigned int one[1] = {12345};
    unsigned int toKnown[2] = {first, 9};
    unsigned int toUnknown[2] = {4242, 9};
    EXPECT_FALSE(m_pHub->IsMonitorAvailableForPackets(nullptr, 1));
    EXPECT_FALSE(m_pHub->IsMonitorAvailableForPackets(one, 0));
    EXPECT_TRUE(m_pHub->IsMonitorAvailableForPackets(one, 1));
    EXPECT_TRUE(m_pHub->IsMonitorAvailableForPackets(toKnown, 2));
    EXPECT_FALSE(m_pHub->IsMonitorAvailableForPackets(toUnknown, 2));
}

// A device's file block, blocks-sent and transfer error for a download along a chain reach
// the chain's first monitor with that identifier taken off; an unknown monitor is logged
// only for a file block.
TEST_F(MediaDistributionTcp, DeviceFilePacketsFollowTheirMonitorsChain)
{
    unsigned int first = ConnectMonitor();
    ASSERT_NE(0u, first);
    const SBinaryPacketFields::EBinaryPacketType types[] = {SBinaryPacketFields::BPT_DEVICE_FILE_BLOCK,
                                                             SBinaryPacketFields::BPT_DEVICE_BLOCKS_SENT,
                                                             SBinaryPacketFields::BPT_FILE_TRANSFER_ERROR};
    for (SBinaryPacketFields::EBinaryPacketType type : types)
    {
        SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(type);
        ASSERT_NE(nullptr, packet);
        packet->m_bptPacketType = type;
        packet->m_uiDeviceID = DEVICE;
        packet->m_vMonitorIDs = {first, 79};
        bool release = true;
        m_pHub->RelayDeviceFilePacketToMonitor(*packet, release);
        EXPECT_FALSE(release) << type;
        ASSERT_TRUE(WaitUntil([&]() { return m_vMonitors[0]->Count(type) == 1; })) << type;
    }
    for (const CPeer::SReceived& received : m_vMonitors[0]->Received())
        EXPECT_EQ(std::vector<unsigned int>{79}, received.m_vMonitors) << received.m_iType;
    EXPECT_TRUE(WaitUntil([&]() { return m_pHub->GetBinaryPacketsUsedPoolSize() == 0; }));

    for (SBinaryPacketFields::EBinaryPacketType type : types)
    {
        SBinaryPacketFields* packet = m_pHub->AllocateBinaryPacket(type);
        ASSERT_NE(nullptr, packet);
        packet->m_bptPacketType = type;
        packet->m_uiDeviceID = DEVICE;
        packet->m_vMonitorIDs = {4242};
        bool release = true;
        m_pHub->RelayDeviceFilePacketToMonitor(*packet, release);
        EXPECT_TRUE(release);
        packet->ReturnPacket();
    }
    EXPECT_EQ(1, m_logger.Count(std::wstring(L"Failed to find monitor channel for device file block")));
}

TEST_F(MediaDistributionTcp, PacketRateEstimatesAndCodecsComeFromTheDeviceStatus)
{
    ConnectDevice();
    struct SRow
    {
        int m_iDevice;
        ESourceChannelType m_esctType;
        int m_iIndex;
        int m_iRate;
    };
    const SRow rows[] = {
        {DEVICE, SCT_VIDEO_STREAM, 0, 147},         // 25 + 1,000,000 / 8192
        {DEVICE, SCT_AUDIO_STREAM, 0, 43},          // 44100 / 1024
        {DEVICE, SCT_SERIAL_PORT_STREAM, 0, 10},    // 4800 / 800 is below the minimum
        {DEVICE, SCT_SERIAL_PORT_STREAM, 1, 144},   // 115200 / 800
        {DEVICE, SCT_SERIAL_PORT_STREAM, 2, 10},    // no baud rate
        {DEVICE, SCT_TEMPERATURE_STREAM, 0, 0},
        {DEVICE, SCT_ECG_STREAM, 0, 0},
        {DEVICE + 1, SCT_VIDEO_STREAM, 0, 0},       // unknown device
    };
    for (const SRow& row : rows)
    {
        SStreamSource source;
        source.m_iDeviceID = row.m_iDevice;
        source.m_esctChannelType = row.m_esctType;
        source.m_iChannelIndex = row.m_iIndex;
        EXPECT_EQ(row.m_iRate, m_pHub->EstimatePacketRate(source)) << row.m_esctType << "/" << row.m_iIndex;
    }

    SStreamSource source;
    source.m_iDeviceID = DEVICE;
    source.m_esctChannelType = SCT_VIDEO_STREAM;
    EXPECT_EQ(static_cast<int>(EMC_H264_VIDEO), m_pHub->GetCodec(source));
    source.m_esctChannelType = SCT_TEMPERATURE_STREAM;
    EXPECT_EQ(0, m_pHub->GetCodec(source));
    source.m_iDeviceID = DEVICE + 1;
    source.m_esctChannelType = SCT_VIDEO_STREAM;
    EXPECT_EQ(0, m_pHub->GetCodec(source));
}

TEST_F(MediaDistributionTcp, ASerialPortWithoutAMaximumPacketSizeIsEstimatedAtTheMinimum)
{
    m_pDevice.reset(new CPeer(m_tcpPort.Port(), false));
    ASSERT_TRUE(m_pDevice->Connected());
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = DEVICE;
    CCaptureDeviceStatus status = DeviceStatus(DEVICE);
    status.m_iMaxPacketSize = 0;
    std::string config;
    std::string text;
    mu::CreateXMLMessageString(configuration, config);
    mu::CreateXMLMessageString(status, text);
    ASSERT_TRUE(m_pDevice->Send(Frame(config) + Frame(text)));
    ASSERT_TRUE(WaitUntil([&]() {
        CCaptureDeviceStatus known;
        return m_pHub->GetDeviceStatus(DEVICE, known);
    }));
    SStreamSource source;
    source.m_iDeviceID = DEVICE;
    source.m_esctChannelType = SCT_SERIAL_PORT_STREAM;
    source.m_iChannelIndex = 1;
    EXPECT_EQ(10, m_pHub->EstimatePacketRate(source));
}

// ---- The stand-in stream and the streaming map ----

TEST(MediaStreamStandIn, TargetsLeaveTheStreamAndTheMapErasesStreamsLeftWithout)
{
    CStreamingMap map(nullptr);
    SStreamSource video;
    video.m_iDeviceID = 3;
    video.m_esctChannelType = SCT_VIDEO_STREAM;
    SStreamSource audio = video;
    audio.m_esctChannelType = SCT_AUDIO_STREAM;
    CMediaStream* first = new AutoDeleteThreadObjectImpl<CMediaStream>(video, nullptr);
    CMediaStream* second = new AutoDeleteThreadObjectImpl<CMediaStream>(audio, nullptr);
    ASSERT_TRUE(map.AddMediaStream(first));
    ASSERT_TRUE(map.AddMediaStream(second));
    SStreamTarget monitor{SStreamTarget::KIND_MONITOR, 7};
    SStreamTarget local{SStreamTarget::KIND_LOCAL, 7};
    EXPECT_TRUE(first->AddTarget(monitor));
    EXPECT_FALSE(first->AddTarget(monitor));
    EXPECT_TRUE(first->AddTarget(local));
    EXPECT_TRUE(second->AddTarget(monitor));
    EXPECT_EQ(2, first->GetTargetsCount());

    std::vector<SStreamSource> gone;
    map.Disconnect(monitor, gone);
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(SCT_AUDIO_STREAM, gone[0].m_esctChannelType);
    CStickyScope scope;
    EXPECT_EQ(first, map.GetMediaStream(video, scope));
    EXPECT_EQ(nullptr, map.GetMediaStream(audio, scope));
    EXPECT_EQ(1, first->GetTargetsCount());

    // Without a hub nothing is kept, nothing is resent and there is no header.
    SMediaPacket media;
    media.m_iDeviceID = 3;
    EXPECT_FALSE(first->Update(media, nullptr, nullptr));
    EXPECT_EQ(0, first->SendStoredPackets(0, 10, nullptr));
    void* header = &media;
    EXPECT_EQ(0, first->GetMP4StreamHeader(EMSD_BROADCAST, &header));
    EXPECT_EQ(nullptr, header);
    EXPECT_EQ(-1, first->GetRecordingIndex());
}

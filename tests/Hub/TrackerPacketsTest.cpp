// Text packets of plain GPS trackers through the hub's datagram entry: a configured tracker
// gets one context per source address and port and one device channel built from its stored
// records, and each fix is distributed like a device's location packet; trackers that are
// not configured are dropped with a warning that names only their IMEI.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "DeviceModel/GeoFences.h"
#include "DeviceModel/HasCaptureDeviceInformation.h"
#include "DeviceModel/HasGuestDeviceInformation.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/ConnectionInterfaces.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/DeviceLocationMap.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/LocationPacket.h"

#include "Support/TrackerTestSupport.h"

namespace
{

using monitortest::CMonitorContext;
using trackertest::CGuestDevices;
using trackertest::CNotingLocations;
using trackertest::TrackerPacket;

const char kIMEI[] = "359710049057798";
const int kDevice = 12;

// The listener a datagram came through.
class CFixedReceiver : public IPacketsReceiver
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void Disconnect() override {}
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    int GetPortNumber() override { return 12655; }
    const char* GetListenAddress() override { return "127.0.0.1"; }
    const wchar_t* GetInterfaceName() override { return L"lo"; }
};

class TrackerPackets : public ::testing::Test
{
protected:
    TrackerPackets() : m_Hub(m_Logger), m_pHandler(new AutoDeleteThreadObjectImpl<CNotingLocations>())
    {
        m_pHandler->AddRef();
        Hub()->RegisterMonitorHandler(m_pHandler);
        m_Guests.Add(kIMEI, kDevice, L"Bike");
    }
    ~TrackerPackets() override
    {
        for (CMonitorChannel* channel : m_vMonitors)
        {
            monitortest::Unbind(channel);
            channel->Release();
        }
        if (Hub()->GetMonitorChannelsMap())
            Hub()->GetMonitorChannelsMap()->LoseAllMonitors();
        Hub()->DisconnectEverything();
        m_pHandler->Release();
    }

    CMessagingProtocolManagement* Hub() { return m_Hub.Get(); }

    void Receive(const std::string& datagram, int port = 40001)
    {
        Hub()->ProcessPacket(&m_Receiver, nullptr, "127.0.0.1", port, datagram.data(),
                             static_cast<int>(datagram.size()), nullptr);
    }
    int Contexts() { return Hub()->GetConnectionsSet()->GetNumConnections(); }
    int Warnings(const std::wstring& text) { return m_Logger.CountAt(text, IBaseLogger::SEV_WARNING); }
    CMonitorContext* Monitor(const std::wstring& user, EConnectionFormat format)
    {
        m_vContexts.emplace_back(new CMonitorContext(Hub(), &m_Logger, true, true, format));
        CMonitorContext* connection = m_vContexts.back().get();
        CMonitorChannel* channel = monitortest::NewMonitor(connection->Get(), {user});
        m_vMonitors.push_back(channel);
        Hub()->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);
        connection->TakeSent();
        return connection;
    }

    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    monitortest::CHub m_Hub;
    CNotingLocations* m_pHandler;
    CGuestDevices m_Guests;
    CFixedReceiver m_Receiver;
    std::vector<std::unique_ptr<CMonitorContext>> m_vContexts;
    std::vector<CMonitorChannel*> m_vMonitors;
};

// A monitor's transport that does not copy what it sends: it reports each send done when the
// test says so.
class CDeferringConnection : public monitortest::CRoomConnection
{
public:
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        int sent = monitortest::CRoomConnection::Send(data, length, nullptr);
        if (sent == length && handler)
        {
            if (m_bDefer)
                m_vDeferred.push_back(handler);
            else
                handler->HandleTransportDone(data, length, 0);
        }
        return sent;
    }
    void CompleteDeferred()
    {
        std::vector<IDataTransportHandler*> deferred;
        deferred.swap(m_vDeferred);
        for (IDataTransportHandler* handler : deferred)
            handler->HandleTransportDone(nullptr, 0, 0);
    }
    bool m_bDefer = false;
    std::vector<IDataTransportHandler*> m_vDeferred;
};

class CNotCopyingProvider : public CSocketConnectionsProvider
{
public:
    int GetExternalBufferingRequirements() override { return CMessagingConnnectionContext::EBR_STREAM_NOT_COPIED; }
};

const unsigned int POSITION = SLocationPacket::LF_POSITION_VALID;
const unsigned int TIMED = SLocationPacket::LF_POSITION_VALID | SLocationPacket::LF_GLOBAL_TIME_VALID;
const unsigned int FIRST = SLocationPacket::LF_FIRST_FIX;

} // namespace

// First datagram: one "Tracker UDP" context, one session log, one channel from the stored
// records, the device introduced to the monitors, then the fix (12:34:56 is the time of day
// 45,296, first fix). Second datagram from the same port: only the fix. A new source port: a
// second context on the same channel.
TEST_F(TrackerPackets, TheFirstDatagramRegistersTheTrackerAndLaterOnesCarryOnlyTheirFix)
{
    Hub()->SetGuestDeviceInformation(&m_Guests);
    CMonitorContext* xmlMonitor = Monitor(L"anna", ECF_VUZ_XML);
    CMonitorContext* monitor = Monitor(L"bert", ECF_VUZ_BINARY_ZLIB);
    int used = Hub()->GetBinaryPacketsUsedPoolSize();

    Receive(TrackerPacket(kIMEI, "123456", "3206.0000", "N", "03448.0000", "E"));
    EXPECT_EQ(1, Contexts());
    EXPECT_EQ(1, m_Logger.Count(std::wstring(L"Tracker Packet Session Beginning")));
    ASSERT_TRUE(Hub()->HasDevice(kDevice));
    EXPECT_EQ(1, Hub()->GetNumDeviceConnections(kDevice));
    std::wstring name;
    EXPECT_TRUE(Hub()->GetDeviceName(kDevice, name));
    EXPECT_EQ(L"Bike", name);
    CCaptureDeviceConfiguration configuration;
    ASSERT_TRUE(Hub()->GetDeviceConfig(kDevice, configuration));
    // The stored password goes neither into the record kept nor into the device's password.
    EXPECT_TRUE(configuration.m_wsPassword.empty());
    {
        CStickyScope scope;
        CCaptureDeviceChannel* channel = Hub()->FindDevice(kDevice, scope);
        ASSERT_NE(nullptr, channel);
        CStickyScope contextScope;
        CMessagingConnnectionContext* context = channel->GetDefaultConnectionContext(contextScope);
        ASSERT_NE(nullptr, context);
        EXPECT_EQ(ECF_TRACKER_UDP, context->GetConnectionFormatValue());
        EXPECT_TRUE(channel->GetDevicePassword().empty());
    }
    // The monitors have the device queued for its introduction.
    for (CMonitorContext* connection : {xmlMonitor, monitor})
        EXPECT_TRUE(connection->Get()->IsDevicePending(kDevice) || connection->Get()->IsDeviceAnnounced(kDevice));
    xmlMonitor->Get()->ContinueWriteReliableBuffer();
    EXPECT_TRUE(xmlMonitor->Get()->IsDeviceAnnounced(kDevice));
    // The test hub writes each introduction as one line.
    std::string introduction = xmlMonitor->TakeSent();
    EXPECT_NE(std::string::npos, introduction.find("<introduction device=\"12\"/>")) << introduction;
    // No "Device Connected" event: the handler hears of the fix only.
    std::vector<SLocationPacket> fixes = m_pHandler->Fixes();
    ASSERT_EQ(1u, fixes.size());
    EXPECT_EQ(unsigned(kDevice), fixes[0].m_uiDeviceID);
    EXPECT_EQ(TIMED | FIRST, fixes[0].m_uiFlags);
    EXPECT_EQ(45296u, fixes[0].m_uiGlobalTime);
    EXPECT_DOUBLE_EQ(32.1, fixes[0].m_dLatitude);
    EXPECT_DOUBLE_EQ(34.8, fixes[0].m_dLongitude);
    EXPECT_EQ(0, m_pHandler->Events());
    SLocationPacket stored;
    ASSERT_TRUE(Hub()->GetDeviceLocation(kDevice, stored));
    EXPECT_EQ(45296u, stored.m_uiGlobalTime);
    EXPECT_EQ(used, Hub()->GetBinaryPacketsUsedPoolSize());

    monitor->Get()->ContinueWriteReliableBuffer();
    ASSERT_TRUE(monitor->Get()->IsDeviceAnnounced(kDevice));
    monitor->TakeSent();
    Receive(TrackerPacket(kIMEI, "", "3206.0000", "S", "03448.0000", "W"));
    EXPECT_EQ(1, Contexts());
    EXPECT_EQ(1, m_Logger.Count(std::wstring(L"Tracker Packet Session Beginning")));
    EXPECT_EQ(1, Hub()->GetNumDeviceConnections(kDevice));
    fixes = m_pHandler->Fixes();
    ASSERT_EQ(2u, fixes.size());
    EXPECT_EQ(POSITION, fixes[1].m_uiFlags);
    EXPECT_DOUBLE_EQ(-32.1, fixes[1].m_dLatitude);
    EXPECT_DOUBLE_EQ(-34.8, fixes[1].m_dLongitude);
    // The binary location packet reached the introduced monitor and went back to the pool.
    EXPECT_FALSE(monitor->TakeSent().empty());
    EXPECT_EQ(used, Hub()->GetBinaryPacketsUsedPoolSize());

    Receive(TrackerPacket(kIMEI, "000001", "3206.0000", "N", "03448.0000", "E"), 40002);
    EXPECT_EQ(2, Contexts());
    EXPECT_EQ(2, m_Logger.Count(std::wstring(L"Tracker Packet Session Beginning")));
    EXPECT_EQ(2, Hub()->GetNumDeviceConnections(kDevice));
    EXPECT_EQ(3u, m_pHandler->Fixes().size());
    EXPECT_EQ(used, Hub()->GetBinaryPacketsUsedPoolSize());
}

// Dropped before any context: no source of guest devices, an IMEI that is not configured,
// a configured device identifier of 0. The warnings carry the IMEI and nothing more.
TEST_F(TrackerPackets, TrackersThatCannotBeServedAreDroppedWithAWarning)
{
    const std::string unknown = "860000000000001";
    struct SCase
    {
        const char* m_szName;
        bool m_bSource;
        std::string m_sIMEI;
        const wchar_t* m_wszWarning;
        std::string m_sLastUnconfigured; // kept until the next unconfigured IMEI
    };
    m_Guests.Add("860000000000000", 0, L"Nobody");
    const SCase cases[] = {
        {"no source", false, kIMEI, L"Tracker packet but missing information retriever", ""},
        {"unknown IMEI", true, unknown, L"Tracker packet for unknown device", unknown},
        {"device identifier 0", true, "860000000000000", L"Invalid device identifier", unknown},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        Hub()->SetGuestDeviceInformation(test.m_bSource ? &m_Guests : nullptr);
        int before = m_Logger.Size();
        Receive(TrackerPacket(test.m_sIMEI, "123456", "3206.0000", "N", "03448.0000", "E"));
        EXPECT_EQ(0, Contexts());
        EXPECT_FALSE(Hub()->HasDevice(kDevice));
        EXPECT_FALSE(Hub()->HasDevice(0));
        EXPECT_TRUE(m_pHandler->Fixes().empty());
        int found = m_Logger.Find(test.m_wszWarning, before);
        ASSERT_GE(found, 0);
        EXPECT_EQ(1, Warnings(test.m_wszWarning));
        std::wstring record = m_Logger.XML()[size_t(found)];
        // Neither the position, the time nor the sender goes into the record.
        for (const wchar_t* part : {L"3206", L"123456", L"127.0.0.1", L"40001"})
            EXPECT_EQ(std::wstring::npos, record.find(part)) << record;
        if (test.m_wszWarning != std::wstring(L"Invalid device identifier"))
        {
            EXPECT_EQ(std::wstring(test.m_sIMEI.begin(), test.m_sIMEI.end()),
                      m_Logger.Parameter(size_t(found), L"IMEI"));
        }
        EXPECT_EQ(test.m_sLastUnconfigured, Hub()->GetLastUnconfiguredTrackerID());
    }
    EXPECT_EQ(0, m_Logger.Count(std::wstring(L"Tracker Packet Session Beginning")));
}

// A registration that gives a second tracker the device ID of a device present under another
// hardware ID does not let that tracker speak for the device: no context, no fix, a warning.
TEST_F(TrackerPackets, ATrackerMayNotSpeakForAnotherDeviceOfItsID)
{
    Hub()->SetGuestDeviceInformation(&m_Guests);
    m_Guests.Add("860000000000099", kDevice, L"Impostor");
    Receive(TrackerPacket(kIMEI, "123456", "3206.0000", "N", "03448.0000", "E"));
    ASSERT_TRUE(Hub()->HasDevice(kDevice));
    ASSERT_EQ(1u, m_pHandler->Fixes().size());
    EXPECT_EQ(1, Contexts());

    Receive(TrackerPacket("860000000000099", "123457", "3300.0000", "N", "03500.0000", "E"), 40002);
    EXPECT_EQ(1u, m_pHandler->Fixes().size());
    EXPECT_EQ(1, Contexts());
    EXPECT_EQ(1, Hub()->GetNumDeviceConnections(kDevice));
    int found = m_Logger.Find(L"Tracker device identifier in use");
    ASSERT_GE(found, 0);
    EXPECT_EQ(L"860000000000099", m_Logger.Parameter(size_t(found), L"IMEI"));
    EXPECT_EQ(L"12", m_Logger.Parameter(size_t(found), L"Device ID"));
    std::wstring name;
    EXPECT_TRUE(Hub()->GetDeviceName(kDevice, name));
    EXPECT_EQ(L"Bike", name);
}

// Anyone can send tracker text: a sender's flood of unknown trackers is logged at a bounded
// rate, and what was held back is counted by the next one-second job.
TEST_F(TrackerPackets, AFloodOfUnknownTrackersIsLoggedAtABoundedRate)
{
    Hub()->SetGuestDeviceInformation(&m_Guests);
    for (int i = 0; i < 50; ++i)
        Receive(TrackerPacket("86000000000" + std::to_string(1000 + i), "123456", "3206.0000", "N", "03448.0000", "E"));
    EXPECT_EQ(static_cast<int>(CLogRateLimiter::DEFAULT_RECORDS_PER_SOURCE),
              Warnings(L"Tracker packet for unknown device"));
    EXPECT_EQ(L"860000000001000", m_Logger.Parameter(size_t(m_Logger.Find(L"Tracker packet for unknown device")), L"IMEI"));

    bool again = false;
    CMessagingProtocolManagement::OneSecondPassed(Hub()->GetScheduler(), Hub(), 0, again);
    int summary = m_Logger.Find(L"Peer log records suppressed");
    ASSERT_GE(summary, 0);
    EXPECT_EQ(L"40", m_Logger.Parameter(size_t(summary), L"Count"));
    EXPECT_EQ(0, Contexts());
}

// A packet without a valid position registers the tracker all the same; only the fix is
// skipped, and a malformed position is named in a warning.
TEST_F(TrackerPackets, APacketWithoutAValidPositionStillRegistersTheTracker)
{
    Hub()->SetGuestDeviceInformation(&m_Guests);
    struct SCase
    {
        const char* m_szName;
        std::string m_sText;
        int m_iWarnings;
    };
    const SCase cases[] = {
        {"no fix", TrackerPacket(kIMEI, "123456", "3206.0000", "N", "03448.0000", "E", "L"), 0},
        {"empty position", TrackerPacket(kIMEI, "123456", "", "", "", ""), 0},
        {"latitude beyond 90", TrackerPacket(kIMEI, "123456", "9100.0000", "N", "03448.0000", "E"), 1},
        {"letter in longitude", TrackerPacket(kIMEI, "123456", "3206.0000", "N", "03x48.0000", "E"), 2},
    };
    int port = 41000;
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.m_szName);
        Receive(test.m_sText, ++port);
        EXPECT_TRUE(Hub()->HasDevice(kDevice));
        EXPECT_EQ(port - 41000, Hub()->GetNumDeviceConnections(kDevice));
        EXPECT_TRUE(m_pHandler->Fixes().empty());
        EXPECT_EQ(test.m_iWarnings, Warnings(L"Invalid tracker position"));
        SLocationPacket stored;
        EXPECT_FALSE(Hub()->GetDeviceLocation(kDevice, stored));
    }
    EXPECT_EQ(0, m_Logger.Count(std::wstring(L"Invalid packet received")));
}

// The stored fences come with the tracker's channel; the zone names are the fences' names.
TEST_F(TrackerPackets, TheTrackersStoredFencesComeWithItsChannel)
{
    SGeoFences fences;
    fences.m_vFences.resize(2);
    fences.m_vFences[0].m_wsName = L"Depot";
    fences.m_vFences[0].m_dacExit.m_bAlarm = true;
    fences.m_vFences[1].m_wsName = L"Yard";
    m_Guests.Add("350000000000099", 99, L"Van", fences);
    Hub()->SetGuestDeviceInformation(&m_Guests);
    Receive(TrackerPacket("350000000000099", "123456", "", "", "", ""));
    SGeoFences held;
    ASSERT_TRUE(Hub()->GetDeviceGeoFences(99, held));
    ASSERT_EQ(2u, held.m_vFences.size());
    EXPECT_TRUE(held.IsAlarmState());
    std::wstring zone;
    EXPECT_TRUE(Hub()->GetDeviceZoneName(99, 1, zone));
    EXPECT_EQ(L"Yard", zone);
}

// A monitor's transport may hold the fix's packet after the tracker's datagram is handled: the
// packet stays taken from the pool until the transport reports the send done.
TEST_F(TrackerPackets, TheFixPacketLivesUntilTheMonitorsTransportIsDone)
{
    Hub()->SetGuestDeviceInformation(&m_Guests);
    CNotCopyingProvider provider;
    auto* connection = new AutoDeleteThreadObjectImpl<CDeferringConnection>();
    CStickyScope connectionScope(connection);
    auto* context = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    CStickyScope contextScope(context);
    context->SetTCPContextParameters(Hub(), connection, true, "127.0.0.1", "127.0.0.1", 40000, false, &m_Logger,
                                     &provider, ECF_VUZ_BINARY_ZLIB, false);
    context->SetTransportProtocol(ETLP_TCP);
    connection->Deliver(std::string(1, '\x01'));
    context->Conversation();
    context->SetDeviceDatagramsEnabled(true);
    ASSERT_EQ(CMessagingConnnectionContext::EBR_STREAM_NOT_COPIED, context->GetExternalBufferingRequirements());
    CMonitorChannel* channel = monitortest::NewMonitor(context, {L"bert"});
    m_vMonitors.push_back(channel);
    Hub()->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);

    Receive(TrackerPacket(kIMEI, "123456", "3206.0000", "N", "03448.0000", "E"));
    context->ContinueWriteReliableBuffer();
    ASSERT_TRUE(context->IsDeviceAnnounced(kDevice));
    int used = Hub()->GetBinaryPacketsUsedPoolSize();

    connection->m_bDefer = true;
    Receive(TrackerPacket(kIMEI, "123457", "3206.0000", "N", "03448.0000", "E"));
    ASSERT_EQ(2u, m_pHandler->Fixes().size());
    ASSERT_FALSE(connection->m_vDeferred.empty());
    EXPECT_EQ(used + 1, Hub()->GetBinaryPacketsUsedPoolSize());
    connection->CompleteDeferred();
    EXPECT_EQ(used, Hub()->GetBinaryPacketsUsedPoolSize());
    context->SetMonitorChannel(nullptr);
}

// Device events and device packets in the hub: events of a device's own connection change its
// records and reach the in-process and the entitled remote monitors; events from elsewhere or
// for offline devices are refused; device packets reach the remote monitors by their feature's
// level and are completed once per monitor counted, which gives them back to the pool.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceRules.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/DeviceLocationMap.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorTestSupport.h"
#include "Streaming/MediaStream.h"
#include "Streaming/StreamingMap.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/BatteryStatusReport.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/LocationPacket.h"
#include "Wire/VisualMotionSensing.h"
#include "Wire/WifiStatusPacket.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using devicetest::ConfigMessage;

using contexttest::CContextHarness;
using monitortest::CMonitorContext;
typedef SCaptureDeviceEvent SCDE;

// Notes what the in-process monitors hear.
class CNotingHandler : public CMonitorBehaviorBase
{
public:
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override
    {
        // The note texts are the contract of the tests, which compare whole strings: device 7 with
        // a type of number 3 gives "event 7 3".
        Note("event " + std::to_string(event.m_iDeviceID) + " " + std::to_string(int(event.m_eetType)));
    }
    void HandleLocationPacket(const SLocationPacket& location) override
    {
        // The flags are written in decimal, so 0x8 | 0x100 reads "flags 264". Tests that expect
        // combined flags build their text with to_string as well.
        Note("location " + std::to_string(location.m_uiDeviceID) + " flags " + std::to_string(location.m_uiFlags));
    }
    void HandleSignalQualityData(const SSignalQualityPacket& quality) override
    {
        Note("signal " + std::to_string(quality.m_iDeviceID) + " " + std::to_string(quality.m_iSignalQuality));
    }
    void HandleBatteryStatusReport(const SBatteryStatusReport& report) override
    {
        Note("battery " + std::to_string(report.m_uiDeviceID));
    }
    std::vector<std::string> Noted()
    {
        // The copy is made under the lock, so the caller can compare it while further notes are
        // being added.
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vNoted;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vNoted.clear();
    }

private:
    void Note(const std::string& text)
    {
        // The handler methods above end here, so this one lock guards the list, whichever thread
        // the hub calls them on.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vNoted.push_back(text);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_vNoted;
};

// A status with video channels 0 and 1 and audio channel 0, all enabled.
std::string StatusMessage(int device)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    // Tests rely on this name: a rename is proved by its disappearance, and a refused rename by
    // its still being there.
    status.m_wsDeviceName = L"Van";
    // Two video channels let a test switch off index 1 and see that index 0 is left as it was.
    status.m_vVideoChannels.resize(2);
    status.m_vAudioChannels.resize(1);
    for (auto& channel : status.m_vVideoChannels)
        channel.m_bEnabled = true;
    status.m_vAudioChannels[0].m_bEnabled = true;
    std::string text;
    mu::CreateXMLMessageString(status, text);
    return text;
}

// Builds an event in one expression for the case tables. Index, value and name stay at zero or
// empty for the event types whose test does not look at them.
SCaptureDeviceEvent Event(SCDE::EEventType type, int device, int index = 0, int value = 0,
                          const std::wstring& name = L"")
{
    SCaptureDeviceEvent event;
    event.m_eetType = type;
    event.m_iDeviceID = device;
    event.m_iIndex = index;
    event.m_iValue = value;
    event.m_wsName = name;
    return event;
}

std::string EventMessage(SCaptureDeviceEvent event)
{
    std::string text;
    mu::CreateXMLMessageString(event, text);
    return text;
}

std::string TypeName(SCDE::EEventType type)
{
    // A type without a text gives an empty string instead of a null pointer. The wide text is
    // narrowed one character at a time, which keeps ASCII letters intact but would not carry
    // others over.
    const wchar_t* name = Event(type, 1).GetEventTypeText();
    return name ? std::string(name, name + wcslen(name)) : std::string();
}

class DeviceEvents : public ::testing::Test
{
protected:
    // The hub is built on the logger, so m_Logger has to stay declared before m_Hub: members are
    // initialised in the order of their declaration, not in that of this list.
    DeviceEvents() : m_Hub(m_Logger), m_pHandler(new AutoDeleteThreadObjectImpl<CNotingHandler>())
    {
        // The fixture takes a reference of its own, because the tests read m_pHandler directly
        // until the end. The destructor gives it back.
        m_pHandler->AddRef();
        Hub()->RegisterMonitorHandler(m_pHandler);
    }
    // The body runs before the members are destroyed, so the connections in m_vContexts still
    // exist while their channels are unbound and released. Afterwards the members go in reverse
    // order: connections and devices first, then the hub, and the logger last.
    ~DeviceEvents() override
    {
        for (CMonitorChannel* channel : m_vMonitors)
        {
            monitortest::Unbind(channel);
            channel->Release();
        }
        if (Hub()->GetMonitorChannelsMap())
            Hub()->GetMonitorChannelsMap()->LoseAllMonitors();
        m_pHandler->Release();
    }

    CMessagingProtocolManagement* Hub() { return m_Hub.Get(); }

    // A device registered over its own connection.
    CContextHarness* Device(int device)
    {
        // The vector owns the connection and the tests get a plain pointer to it. Because the
        // elements are unique_ptr, that pointer stays good when later calls make the vector grow.
        m_vDevices.emplace_back(new CContextHarness(Hub(), &m_Logger));
        // The configuration goes in before the status, and both must be accepted over this same
        // connection, which makes it the device's own for later events and packets.
        EXPECT_TRUE(m_vDevices.back()->Feed(ConfigMessage(device)));
        EXPECT_TRUE(m_vDevices.back()->Feed(StatusMessage(device)));
        EXPECT_TRUE(Hub()->HasDevice(device));
        // Drops whatever the registration itself made the handler note, so that a test's expected
        // list starts empty. Notes of earlier devices are dropped too, so register the devices
        // before the action under test.
        m_pHandler->Clear();
        return m_vDevices.back().get();
    }
    // A monitor of the hub's map on a connection of its own, introduced to the devices given.
    CMonitorContext* Monitor(const std::wstring& user, EConnectionFormat format = ECF_VUZ_BINARY_ZLIB,
                             bool ready = true, std::vector<int> introduced = {})
    {
        m_vContexts.emplace_back(new CMonitorContext(Hub(), &m_Logger, ready, true, format));
        CMonitorContext* connection = m_vContexts.back().get();
        CMonitorChannel* channel = monitortest::NewMonitor(connection->Get(), {user});
        // Keeps the reference that came with the new channel; the destructor unbinds the channel
        // and releases it. A test that released it as well would give it back twice.
        m_vMonitors.push_back(channel);
        Hub()->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);
        // An introduction takes two steps, queueing the device and then letting the output drain.
        // The check below makes a failed introduction show here, and not later as a missing event.
        for (int device : introduced)
        {
            connection->Get()->QueueDeviceToSend(device);
            // The output drains: the device is introduced.
            connection->Get()->ContinueWriteReliableBuffer();
            EXPECT_TRUE(connection->Get()->IsDeviceAnnounced(device)) << device;
        }
        // Throws away what the introductions sent, so the next TakeSent holds just what the test
        // itself caused.
        connection->TakeSent();
        return connection;
    }
    void SetLevels(const std::vector<monitortest::SUserLevel>& rows)
    {
        monitortest::SetUserLevels(*Hub()->GetAccessPermissionTables(), rows);
    }
    // Tests take this number before an action and compare it afterwards: a packet that was not
    // given back leaves it one higher.
    int UsedPackets() { return Hub()->GetBinaryPacketsUsedPoolSize(); }
    // A built packet of the hub's pool; make fills it in.
    SBinaryPacketFields* Packet(const std::function<bool(SBinaryPacketFields&)>& make)
    {
        // The packet is handed over to the caller, who has to pass it on to the hub or return it.
        // If make refuses, the failure is recorded and the packet is still handed back.
        SBinaryPacketFields* packet = Hub()->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
        EXPECT_NE(nullptr, packet);
        if (packet && !make(*packet))
            ADD_FAILURE() << "packet not built";
        return packet;
    }
    // The dispatch takes the packet from the connection as it takes a received one.
    void Dispatch(CMessagingConnnectionContext* context, SBinaryPacketFields* packet)
    {
        // The hub reports through this flag who gives the packet back. If it is still true after
        // the call, the packet is returned here; if it was cleared, the packet may already be in
        // the pool again and must not be touched.
        bool release = true;
        EXPECT_TRUE(Hub()->ProcessContextPacket(context, *packet, release));
        if (release)
            packet->ReturnPacket();
    }
    // A part of the message is enough to match: after "Event rejected because device is offline"
    // was logged, asking for "Event rejected" counts it too. Tests use the short form to cover
    // every reason for a refusal.
    int Warnings(const std::wstring& text) { return m_Logger.CountAt(text, IBaseLogger::SEV_WARNING); }

    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    monitortest::CHub m_Hub;
    // Held by a counted reference and not by a smart pointer, so the constructor's AddRef and the
    // destructor's Release have to stay paired.
    CNotingHandler* m_pHandler;
    std::vector<std::unique_ptr<CContextHarness>> m_vDevices;
    std::vector<std::unique_ptr<CMonitorContext>> m_vContexts;
    std::vector<CMonitorChannel*> m_vMonitors;
};

// ---- Events ----

TEST_F(DeviceEvents, EventsOfTheDevicesOwnConnectionChangeItsRecords)
{
    CContextHarness* device = Device(7);
    // Pairs an event with a question to the hub's records that must be answered no before the
    // event and yes after it.
    struct SCase
    {
        SCaptureDeviceEvent event;
        std::function<bool()> changed;
    };
    // The lambdas below copy this pointer, which spares them from capturing the fixture.
    CMessagingProtocolManagement* hub = Hub();
    // The cases share one device and run in order, so a record changed by one case stays changed
    // for the next. Two cases asking for the same change would fail on the check made before the
    // feed.
    const SCase cases[] = {
        {Event(SCDE::ET_DEVICE_RENAME, 7, 0, 0, L"Truck"),
         [hub] {
             CCaptureDeviceStatus status;
             return hub->GetDeviceStatus(7, status) && status.m_wsDeviceName == L"Truck";
         }},
        {Event(SCDE::ET_TEXT_PHONE_MINIMAL_TIME, 7, 0, 45),
         [hub] {
             CCaptureDeviceRules rules;
             return hub->GetDeviceRules(7, rules) && rules.m_smsrSMSRules.m_iMinimalTime == 45;
         }},
        {Event(SCDE::ET_GLOBAL_TIME_SUPPORT, 7, 0, 1),
         [hub] {
             CCaptureDeviceStatusExtension extension;
             return hub->GetDeviceStatusExtension(7, extension) && extension.IsGPSGlobalTimeSupported();
         }},
        {Event(SCDE::ET_VIDEO_CHANNEL_ENABLED, 7, 1, 0),
         [hub] {
             CCaptureDeviceStatus status;
             return hub->GetDeviceStatus(7, status) && status.m_vVideoChannels.size() == 2 &&
                    status.m_vVideoChannels[0].m_bEnabled && !status.m_vVideoChannels[1].m_bEnabled;
         }},
    };
    for (const SCase& c : cases)
    {
        // Clearing for each case lets the comparison below demand exactly one note, so an event
        // passed on twice fails as well as one not passed on.
        m_pHandler->Clear();
        std::string type = std::to_string(int(c.event.m_eetType));
        // Without this check a record that held the expected value from the start would look like
        // a change made by the event.
        EXPECT_FALSE(c.changed()) << type;
        ASSERT_TRUE(device->Feed(EventMessage(c.event))) << type;
        EXPECT_TRUE(c.changed()) << type;
        EXPECT_EQ(std::vector<std::string>{"event 7 " + type}, m_pHandler->Noted()) << type;
    }
    // Asked once after the loop, since the logger keeps its messages: a refusal in an earlier case
    // would still be counted here.
    EXPECT_EQ(0, Warnings(L"Event rejected"));
}

// The monitors entitled to the device ("Aware" or more) get the message as the device sent it.
TEST_F(DeviceEvents, EventsReachTheMonitorsEntitledToTheDevice)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    // The two levels lie on either side of the limit. Both monitors are introduced to the device,
    // so the level is the one thing that sets them apart.
    SetLevels({{L"aware", 7, EDAL_LEVEL_AWARE}, {L"searchable", 7, EDAL_LEVEL_SEARCHABLE}});
    CContextHarness* device = Device(7);
    // XML is chosen so the sent text can be searched for the element and the type name; the
    // default format of Monitor is a binary, compressed one.
    CMonitorContext* aware = Monitor(L"aware", ECF_VUZ_XML, true, {7});
    CMonitorContext* searchable = Monitor(L"searchable", ECF_VUZ_XML, true, {7});

    ASSERT_TRUE(device->Feed(EventMessage(Event(SCDE::ET_ZONE_EXIT, 7, 0))));
    std::string got = aware->TakeSent();
    EXPECT_NE(std::string::npos, got.find("vuz:CaptureDeviceEvent")) << got;
    EXPECT_NE(std::string::npos, got.find(TypeName(SCDE::ET_ZONE_EXIT))) << got;
    EXPECT_TRUE(searchable->TakeSent().empty());
}

// Device 5's event over device 6's connection changes nothing and reaches nobody; the same
// holds for a monitor's connection.
TEST_F(DeviceEvents, AnEventOverAnotherDevicesConnectionIsRejected)
{
    Device(5);
    CContextHarness* six = Device(6);
    // The monitor is introduced to both devices, so its silence at the end comes from the refusal
    // and not from a device it does not know.
    CMonitorContext* monitor = Monitor(L"anna", ECF_VUZ_XML, true, {5, 6});
    m_pHandler->Clear();

    // Feed still succeeds: the message was well formed and was consumed. The refusal shows in the
    // log and in the unchanged records, so the tests check those.
    ASSERT_TRUE(six->Feed(EventMessage(Event(SCDE::ET_DEVICE_RENAME, 5, 0, 0, L"Stolen"))));
    EXPECT_EQ(1, Warnings(L"Event rejected because of no device context"));
    int found = m_Logger.Find(L"Event rejected because of no device context");
    ASSERT_GE(found, 0);
    // The logged device is the one named in the event, 5, and not 6, whose connection carried it.
    EXPECT_EQ(L"5", m_Logger.Parameter(size_t(found), L"Device ID"));
    EXPECT_EQ(L"Device Rename", m_Logger.Parameter(size_t(found), L"Event Type"));
    EXPECT_FALSE(m_Logger.Parameter(size_t(found), L"Remote Address").empty());

    // This connection never registered a device. The same event is refused for the same reason,
    // which takes the count of warnings from 1 to 2.
    CContextHarness stranger(Hub(), &m_Logger);
    ASSERT_TRUE(stranger.Feed(EventMessage(Event(SCDE::ET_DEVICE_RENAME, 5, 0, 0, L"Stolen"))));
    EXPECT_EQ(2, Warnings(L"Event rejected because of no device context"));

    CCaptureDeviceStatus status;
    ASSERT_TRUE(Hub()->GetDeviceStatus(5, status));
    // "Van" is the name StatusMessage gave at registration, so neither of the two renames got
    // through.
    EXPECT_EQ(L"Van", status.m_wsDeviceName);
    EXPECT_TRUE(m_pHandler->Noted().empty());
    EXPECT_TRUE(monitor->TakeSent().empty());
}

// A connection the server opened speaks for the device.
TEST_F(DeviceEvents, AServerOpenedConnectionIsTaken)
{
    Device(5);
    m_pHandler->Clear();
    CContextHarness link(Hub(), &m_Logger);
    // This flag makes the difference: the link has registered no device, and without the flag its
    // event would be refused like the stranger's in the test above.
    link->SetOutgoingConnectionFlags(true);
    ASSERT_TRUE(link.Feed(EventMessage(Event(SCDE::ET_DEVICE_RENAME, 5, 0, 0, L"Relayed"))));
    CCaptureDeviceStatus status;
    ASSERT_TRUE(Hub()->GetDeviceStatus(5, status));
    EXPECT_EQ(L"Relayed", status.m_wsDeviceName);
    EXPECT_EQ(std::vector<std::string>{"event 5 " + std::to_string(int(SCDE::ET_DEVICE_RENAME))},
              m_pHandler->Noted());
}

TEST_F(DeviceEvents, AnEventOfAnOfflineDeviceIsRejected)
{
    CContextHarness* device = Device(7);
    m_pHandler->Clear();
    // Device 9 was never registered. The event also comes over a connection that is not its own,
    // yet the reason logged is that the device is offline.
    ASSERT_TRUE(device->Feed(EventMessage(Event(SCDE::ET_ZONE_ENTRY, 9, 0))));
    EXPECT_EQ(1, Warnings(L"Event rejected because device is offline"));
    int found = m_Logger.Find(L"Event rejected because device is offline");
    ASSERT_GE(found, 0);
    EXPECT_EQ(L"9", m_Logger.Parameter(size_t(found), L"Device ID"));
    EXPECT_TRUE(m_pHandler->Noted().empty());

    // Without a device identifier the element is dropped silently.
    ASSERT_TRUE(device->Feed(contexttest::Message("<vuz:CaptureDeviceEvent vuz:Type=\"Zone Entry\"/>")));
    // The count is still the 1 from the event above, so the element without an identifier added no
    // warning of any kind.
    EXPECT_EQ(1, Warnings(L"Event rejected"));
    EXPECT_TRUE(m_pHandler->Noted().empty());
}

// "Device Oversleep" of an offline device: from the server's own link only applied, never
// forwarded; from a peer's connection refused; raised by the server, sent to the monitors that
// take device information and may see the device, never to one below "Aware".
TEST_F(DeviceEvents, OversleepOfAnOfflineDevice)
{
    const std::string oversleep = std::to_string(int(SCDE::ET_DEVICE_OVERSLEEP));
    // Device 9 is not registered in this test, so it stays offline throughout. For the same reason
    // the monitors below are introduced to no device.
    SetLevels({{L"anna", 9, EDAL_LEVEL_AWARE}, {L"low", 9, EDAL_LEVEL_SEARCHABLE}});
    CMonitorContext* first = Monitor(L"anna", ECF_VUZ_XML);
    CMonitorContext* second = Monitor(L"", ECF_VUZ_XML, false);
    CMonitorContext* low = Monitor(L"low", ECF_VUZ_XML);

    CContextHarness peer(Hub(), &m_Logger);
    // Being offline is not the reason for this refusal, as it is for other event types: what
    // counts against the peer is that its connection does not speak for the device.
    ASSERT_TRUE(peer.Feed(EventMessage(Event(SCDE::ET_DEVICE_OVERSLEEP, 9))));
    EXPECT_EQ(1, Warnings(L"Event rejected because of no device context"));
    EXPECT_TRUE(m_pHandler->Noted().empty());

    CContextHarness link(Hub(), &m_Logger);
    // From here the same message is accepted, because the link is marked as one the server opened.
    link->SetOutgoingConnectionFlags(true);
    ASSERT_TRUE(link.Feed(EventMessage(Event(SCDE::ET_DEVICE_OVERSLEEP, 9))));
    EXPECT_EQ(std::vector<std::string>{"event 9 " + oversleep}, m_pHandler->Noted());
    // The in-process handler has heard the event, but the remote monitors must have nothing. These
    // calls also empty both connections before the next step.
    EXPECT_TRUE(first->TakeSent().empty());
    EXPECT_TRUE(second->TakeSent().empty());

    m_pHandler->Clear();
    SCaptureDeviceEvent raised = Event(SCDE::ET_DEVICE_OVERSLEEP, 9);
    // Raised directly on the hub with no connection involved, which is the path that does reach
    // remote monitors.
    Hub()->DistributeDeviceEvent(raised);
    EXPECT_EQ(std::vector<std::string>{"event 9 " + oversleep}, m_pHandler->Noted());
    for (CMonitorContext* monitor : {first, second})
    {
        std::string got = monitor->TakeSent();
        EXPECT_NE(std::string::npos, got.find(TypeName(SCDE::ET_DEVICE_OVERSLEEP))) << got;
    }
    // The check comes last and covers the whole test: nothing was sent to this monitor by the
    // link's event or by the raised one.
    EXPECT_EQ("", low->TakeSent());
}

// A channel switched off (value 0) loses its live stream; the others keep theirs.
TEST_F(DeviceEvents, AChannelSwitchedOffLosesItsLiveStream)
{
    CContextHarness* device = Device(7);
    CStreamingMap* streams = Hub()->GetStreamingMap();
    ASSERT_NE(nullptr, streams);
    // The cases name these streams by position, so keep the order. The first is the target of the
    // video case; the others differ from it in channel, in kind or in device, to show that nothing
    // beside the target is removed.
    const SStreamSource sources[] = {{7, SCT_VIDEO_STREAM, 1},
                                     {7, SCT_VIDEO_STREAM, 0},
                                     {7, SCT_AUDIO_STREAM, 1},
                                     {7, SCT_SERIAL_PORT_STREAM, 1},
                                     {8, SCT_VIDEO_STREAM, 1}};
    // Looks the stream up in the map at every call. The scope ends with the lambda, so the test
    // keeps no hold on a stream between two checks.
    auto present = [&](const SStreamSource& source) {
        CStickyScope scope;
        return streams->GetMediaStream(source, scope) != nullptr;
    };
    for (const SStreamSource& source : sources)
    {
        CMediaStream* stream = new AutoDeleteThreadObjectImpl<CMediaStream>(source);
        CStickyScope scope(stream);
        ASSERT_TRUE(streams->AddMediaStream(stream));
    }

    struct SCase
    {
        SCaptureDeviceEvent event;
        int gone; // index into sources, -1: none
    };
    // The first two cases must remove nothing: one switches the channel on, and the other has
    // value 0 but belongs to the "open" event, which is not a switch-off.
    const SCase cases[] = {
        {Event(SCDE::ET_VIDEO_CHANNEL_ENABLED, 7, 1, 1), -1},
        {Event(SCDE::ET_VIDEO_CHANNEL_OPEN, 7, 1, 0), -1},
        {Event(SCDE::ET_VIDEO_CHANNEL_ENABLED, 7, 1, 0), 0},
        {Event(SCDE::ET_AUDIO_CHANNEL_ENABLED, 7, 1, 0), 2},
        {Event(SCDE::ET_SERIAL_PORT_ENABLE, 7, 1, 0), 3},
    };
    // The expectations add up over the cases and are never reset. After the last one, positions 0,
    // 2 and 3 are false, while 1 (video channel 0) and 4 (device 8) are still true.
    std::vector<bool> expected(5, true);
    for (const SCase& c : cases)
    {
        ASSERT_TRUE(device->Feed(EventMessage(c.event)));
        if (c.gone >= 0)
            expected[size_t(c.gone)] = false;
        // The whole list is checked after each event, so a stream removed too early or by the
        // wrong event is caught at that event.
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(expected[i], present(sources[i])) << c.event.m_eetType << " " << c.event.m_iValue << " " << i;
    }
}

// ---- Device packets ----

// The charging state follows bits 0x10 and 0x08; the partial power changes only with 0x04.
TEST_F(DeviceEvents, ABatteryReportSetsTheChargingStateAndPartialPower)
{
    CContextHarness* device = Device(7);
    int used = UsedPackets();
    struct SCase
    {
        unsigned int flags;
        double level;
        EBatteryChargingState state;
        double power;
    };
    // A power of -1 stands for "as it was at the start". With 0x18 both charging bits are set and
    // the state is full, so 0x10 wins over 0x08. The last case reports 0.2 without 0x04, so the
    // 0.5 of the case before it remains.
    const SCase cases[] = {
        {0x18, 0.9, EBCS_FULL, -1},         {0x08, 0.9, EBCS_CHARGING, -1}, {0x00, 0.9, EBCS_NOT_CHARGING, -1},
        {0x04 | 0x08, 0.5, EBCS_CHARGING, 0.5}, {0x10, 0.2, EBCS_FULL, 0.5},
    };
    // Read before the first report, because the first three cases compare against it: none of them
    // has 0x04 set, so their 0.9 must not be stored.
    CCaptureDeviceStatusExtension initial;
    ASSERT_TRUE(Hub()->GetDeviceStatusExtension(7, initial));
    for (const SCase& c : cases)
    {
        SBatteryStatusReport report;
        report.m_uiDeviceID = 7;
        report.m_uiFlags = c.flags;
        report.m_dChargeLevel = c.level;
        Dispatch(device->Context(), Packet([&](SBinaryPacketFields& p) { return p.AllocateBatteryStatusPacket(report); }));
        CCaptureDeviceStatusExtension extension;
        ASSERT_TRUE(Hub()->GetDeviceStatusExtension(7, extension));
        EXPECT_EQ(c.state, extension.GetBatteryChargingState()) << c.flags;
        EXPECT_DOUBLE_EQ(c.power < 0 ? initial.GetPartialBatteryPower() : c.power, extension.GetPartialBatteryPower())
            << c.flags;
    }
    // One note for each of the five reports, so a report is passed on even when it changes no
    // partial power.
    EXPECT_EQ(5u, m_pHandler->Noted().size());
    EXPECT_EQ(used, UsedPackets());
}

// A device packet from a connection that is not the device's own reaches nobody and goes back.
TEST_F(DeviceEvents, ADevicePacketFromAnotherConnectionIsNotDistributed)
{
    Device(7);
    CContextHarness* other = Device(8);
    // Taken before the two foreign packets. The same number at the end shows that a refused packet
    // is given back too.
    int used = UsedPackets();
    m_pHandler->Clear();
    SBatteryStatusReport report;
    report.m_uiDeviceID = 7;
    // From the device's own connection this flag would set the state to full, so a state other
    // than full at the end shows that the report was not applied.
    report.m_uiFlags = 0x10;
    Dispatch(other->Context(), Packet([&](SBinaryPacketFields& p) { return p.AllocateBatteryStatusPacket(report); }));
    SLocationPacket location;
    location.m_uiDeviceID = 7;
    location.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
    Dispatch(other->Context(), Packet([&](SBinaryPacketFields& p) { return p.AllocateLocationPacket(location); }));
    EXPECT_TRUE(m_pHandler->Noted().empty());
    CCaptureDeviceStatusExtension extension;
    ASSERT_TRUE(Hub()->GetDeviceStatusExtension(7, extension));
    EXPECT_NE(EBCS_FULL, extension.GetBatteryChargingState());
    SLocationPacket found;
    EXPECT_FALSE(Hub()->GetDeviceLocationMap()->FindDeviceLocation(7, found));
    EXPECT_EQ(used, UsedPackets());
}

// With no monitor a fix still updates the location map and the handlers (first fix marked),
// and the packet is completed once and back in the pool.
TEST_F(DeviceEvents, AFixWithoutMonitorsIsStoredAndItsPacketGoesBack)
{
    CContextHarness* device = Device(7);
    int used = UsedPackets();
    m_pHandler->Clear();
    // The first fix carries the extra mark 0x100, and the second, for the same device, does not.
    // The two latitudes differ so that the map can be seen to keep the later one.
    for (double latitude : {10.5, 11.5})
    {
        SLocationPacket location;
        location.m_uiDeviceID = 7;
        location.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
        location.m_dLatitude = latitude;
        Dispatch(device->Context(), Packet([&](SBinaryPacketFields& p) { return p.AllocateLocationPacket(location); }));
        EXPECT_EQ(used, UsedPackets()) << latitude;
    }
    EXPECT_EQ(std::vector<std::string>({"location 7 flags " + std::to_string(0x8 | 0x100), "location 7 flags 8"}),
              m_pHandler->Noted());
    SLocationPacket found;
    ASSERT_TRUE(Hub()->GetDeviceLocationMap()->FindDeviceLocation(7, found));
    EXPECT_DOUBLE_EQ(11.5, found.m_dLatitude);

    monitortest::CCompletions completions;
    SBinaryPacketFields* packet = Packet([](SBinaryPacketFields& p) { return p.AllocateSignalQualityPacket(7, 30); });
    // This packet goes to the distribution directly and not through Dispatch, so no release flag
    // is involved: its completion is what gives it back. That is why it gets its status and its
    // handler first.
    packet->m_bpsStatus = BPS_SEND_ONCE;
    packet->m_pCompletionHandler = &completions;
    EXPECT_TRUE(Hub()->DistributeDevicePacketToRemoteMonitors(7, packet, EDF_VIEW_SIGNAL, true));
    // One entry means one completion, and its value is 0. With no monitor to send to, the
    // completion has already come when the call returns.
    EXPECT_EQ(std::vector<int>{0}, completions.Results());
    EXPECT_EQ(used, UsedPackets());
}

// A fix goes to the locations history with a calendar global time (above one day of
// seconds), or from a connected device that cannot give global time.
TEST_F(DeviceEvents, WhichFixesTheLocationsHistoryTakes)
{
    CContextHarness* supporting = Device(7);
    Device(8);
    // Makes device 7 one that can give global time; device 8 is connected without this event, and
    // device 9 is not connected at all.
    ASSERT_TRUE(supporting->Feed(EventMessage(Event(SCDE::ET_GLOBAL_TIME_SUPPORT, 7, 0, 1))));
    struct SCase
    {
        unsigned int device, flags, globalTime;
        bool taken;
    };
    const unsigned G = SLocationPacket::LF_GLOBAL_TIME_VALID | SLocationPacket::LF_POSITION_VALID;
    const unsigned P = SLocationPacket::LF_POSITION_VALID;
    // One day is 86400 seconds, so 86400 is refused for device 7 and 86401 is taken. Time 90000
    // without the valid flag does not count as global time. Device 8 is taken at 86400 by the
    // second rule, since it cannot give global time; device 9 is offline, so just the calendar
    // time helps it.
    const SCase cases[] = {
        {7, G, 86400, false}, {7, G, 86401, true}, {7, P, 90000, false}, {7, G, 3600, false},
        {8, P, 0, true},      {8, G, 86400, true}, {9, P, 0, false},     {9, G, 86401, true},
    };
    for (const SCase& c : cases)
    {
        SLocationPacket location;
        location.m_uiDeviceID = c.device;
        location.m_uiFlags = c.flags;
        location.m_uiGlobalTime = c.globalTime;
        // Asks the rule alone: no packet is dispatched and no device sends anything, which is how
        // device 9 can be asked about as well.
        EXPECT_EQ(c.taken, Hub()->IsRecordableLocation(location)) << c.device << " " << c.flags << " " << c.globalTime;
    }
}

// Each packet kind reaches the monitors whose level for the device is at least its feature's.
TEST_F(DeviceEvents, DevicePacketsReachTheMonitorsByTheirFeaturesLevel)
{
    SKIP_UNLESS_ACCESS_LEVELS_ANSWER();
    // The rows go from the lowest level to the highest. The monitors array below follows the same
    // order, and the numbers in the cases count on it.
    SetLevels({{L"aware", 7, EDAL_LEVEL_AWARE},
               {L"located", 7, EDAL_LEVEL_LOCATION_AWARE},
               {L"passive", 7, EDAL_LEVEL_PASSIVE},
               {L"active", 7, EDAL_LEVEL_ACTIVE}});
    CContextHarness* device = Device(7);
    CMonitorContext* aware = Monitor(L"aware");
    CMonitorContext* located = Monitor(L"located");
    CMonitorContext* passive = Monitor(L"passive");
    CMonitorContext* active = Monitor(L"active");
    int used = UsedPackets();

    struct SCase
    {
        const char* kind;
        std::function<bool(SBinaryPacketFields&)> make;
        // For "location" the value is 1: monitor 0 must get nothing, and monitors 1, 2 and 3 must
        // each get something. For "motion" it is 3, so just the last one does.
        int lowest; // 0 aware, 1 located, 2 passive, 3 active
    };
    SLocationPacket location;
    location.m_uiDeviceID = 7;
    location.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
    SBatteryStatusReport battery;
    battery.m_uiDeviceID = 7;
    SWifiStatusPacket wifi;
    wifi.m_uiDeviceID = 7;
    SVisualMotionSensing motion;
    motion.m_uiDeviceID = 7;
    motion.m_uiValid = 1;
    const SCase cases[] = {
        {"location", [&](SBinaryPacketFields& p) { return p.AllocateLocationPacket(location); }, 1},
        {"signal", [](SBinaryPacketFields& p) { return p.AllocateSignalQualityPacket(7, 20); }, 0},
        {"satellites", [](SBinaryPacketFields& p) { return p.AllocateGPSSatellitesCountPacket(7, 5); }, 1},
        {"battery", [&](SBinaryPacketFields& p) { return p.AllocateBatteryStatusPacket(battery); }, 0},
        {"wifi", [&](SBinaryPacketFields& p) { return p.AllocateWIFIStatusPacket(wifi); }, 0},
        {"missing location", [](SBinaryPacketFields& p) { return p.AllocateMissingLocationPacket(7); }, 1},
        {"motion", [&](SBinaryPacketFields& p) { return p.AllocateVisualMotionSensingPacket(motion); }, 3},
        {"minutes alive", [](SBinaryPacketFields& p) { return p.AllocateMinutesAlivePacket(7, 12); }, 0},
    };
    CMonitorContext* monitors[] = {aware, located, passive, active};
    for (const SCase& c : cases)
    {
        Dispatch(device->Context(), Packet(c.make));
        // TakeSent also empties the connection, so what one kind sent is not mistaken for the
        // next.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(i >= c.lowest, !monitors[i]->TakeSent().empty()) << c.kind << " monitor " << i;
        EXPECT_EQ(used, UsedPackets()) << c.kind;
    }
}

// A monitor connection that notes how many completions its packet still waits for when the
// packet reaches it.
class CWatchingConnection : public monitortest::CRoomConnection
{
public:
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        // The count is read before the call goes on to the base class, because the send may
        // complete there at once and lower it. A null pointer means nothing is being watched, as
        // while the connection is set up.
        SBinaryPacketFields* packet = m_pWatched.load();
        // The field holds more than the count, so the mask has to be applied before the number is
        // compared.
        if (packet)
            m_vPendingAtSend.push_back(packet->m_iPendingTransports.load() & SBinaryPacketFields::PENDING_COUNT_MASK);
        return CRoomConnection::Send(data, length, handler);
    }
    std::atomic<SBinaryPacketFields*> m_pWatched{nullptr};
    std::vector<int> m_vPendingAtSend;
};

// Five monitors of which two are blocked (not taking datagrams, or a level too low): the count
// starts at 5, the two left out complete at once, the three sends complete the rest.
TEST_F(DeviceEvents, MonitorsLeftOutCompleteAtOnceAndTheSendsTheRest)
{
    SetLevels({{L"anna", 7, EDAL_LEVEL_ACTIVE}, {L"low", 7, EDAL_LEVEL_SEARCHABLE}});
    CContextHarness* device = Device(7);
    std::vector<CWatchingConnection*> connections;
    std::vector<CMessagingConnnectionContext*> contexts;
    for (int i = 0; i < 5; ++i)
    {
        CWatchingConnection* connection = new AutoDeleteThreadObjectImpl<CWatchingConnection>();
        // The test holds its own reference on the connection and another on the context, since it
        // reads the connections after the distribution. Both are given back at the end of the
        // test.
        connection->AddRef();
        CMessagingConnnectionContext* context = new monitortest::CCountedContext();
        context->AddRef();
        context->SetTCPContextParameters(Hub(), connection, true, "127.0.0.1", "127.0.0.1", 40000 + i, false,
                                         &m_Logger, nullptr, ECF_VUZ_BINARY_ZLIB, false);
        context->SetTransportProtocol(ETLP_TCP);
        connection->Deliver(std::string(1, '\x01'));
        context->Conversation();
        // The fourth does not take device datagrams, the fifth may not see the signal.
        context->SetDeviceDatagramsEnabled(i != 3);
        // The last monitor is the one with the level too low; the other four share a user whose
        // level is high enough.
        CMonitorChannel* channel = monitortest::NewMonitor(context, {i == 4 ? L"low" : L"anna"});
        m_vMonitors.push_back(channel);
        Hub()->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);
        connections.push_back(connection);
        contexts.push_back(context);
    }
    int used = UsedPackets();
    monitortest::CCompletions completions;
    SBinaryPacketFields* packet = Packet([](SBinaryPacketFields& p) { return p.AllocateSignalQualityPacket(7, 30); });
    packet->m_bpsStatus = BPS_SEND_ONCE;
    packet->m_pCompletionHandler = &completions;
    // Set after the setup is finished, so just the sends of the distribution below are noted.
    for (CWatchingConnection* connection : connections)
        connection->m_pWatched = packet;
    EXPECT_TRUE(Hub()->DistributeDevicePacketToRemoteMonitors(7, packet, EDF_VIEW_SIGNAL, true));

    std::vector<int> pending;
    for (CWatchingConnection* connection : connections)
        for (int count : connection->m_vPendingAtSend)
            pending.push_back(count);
    // Five monitors are counted, and the fourth and fifth complete before the first send although
    // they come last in the list. The sends therefore see 5 - 2 = 3, then 2, then 1, and the third
    // brings the count to 0.
    EXPECT_EQ(std::vector<int>({3, 2, 1}), pending);
    // The handler hears one completion in spite of five monitors, so the individual completions
    // are not reported to it.
    EXPECT_EQ(std::vector<int>{0}, completions.Results());
    EXPECT_EQ(used, UsedPackets());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(i < 3, !connections[i]->TakeSent().empty()) << i;

    // The channels are unbound before the contexts are released below, because the fixture's
    // destructor runs later, when the test's references are gone. The channels themselves are
    // still released there.
    for (CMonitorChannel* channel : m_vMonitors)
        monitortest::Unbind(channel);
    Hub()->GetMonitorChannelsMap()->LoseAllMonitors();
    for (size_t i = 0; i < contexts.size(); ++i)
    {
        contexts[i]->Release();
        connections[i]->Release();
    }
    (void)device;
}

// Label "threads": DeviceEventsThreads.*
// Monitors come and go while a device's packets are fanned out on other threads: every packet
// is completed once (its handler hears exactly one last completion) and goes back to the pool.
TEST(DeviceEventsThreads, PacketsCompleteOnceWhileMonitorsComeAndGo)
{
    testsupport::CKeepingLogger logger{IBaseLogger::SEV_ERROR};
    monitortest::CHub hub(logger);
    CContextHarness device(hub.Get(), &logger);
    ASSERT_TRUE(device.Feed(ConfigMessage(7)));
    // Taken before any thread starts, so it is the number the pool has to come back to.
    int used = hub.Get()->GetBinaryPacketsUsedPoolSize();
    CMonitorChannelsMap* map = hub.Get()->GetMonitorChannelsMap();

    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<CMonitorContext>> contexts;
    for (int i = 0; i < 8; ++i)
        contexts.emplace_back(new CMonitorContext(hub.Get(), &logger));
    // Two threads each keep one monitor coming and going; the other six connections stay.
    for (size_t i = 2; i < 8; ++i)
    {
        CMonitorChannel* channel = monitortest::NewMonitor(contexts[i]->Get(), {L"anna"});
        map->AcceptNewMonitorChannel(channel);
        // The test gives up its own reference once the map has taken the channel; the map gives
        // these monitors up in LoseAllMonitors at the end.
        channel->Release();
    }
    std::vector<std::thread> churn;
    for (size_t c = 0; c < 2; ++c)
    {
        // The index is captured by value because the loop variable changes while the thread runs;
        // the rest is captured by reference and outlives the threads, which are joined below.
        churn.emplace_back([&, c] {
            CMonitorContext* connection = contexts[c].get();
            while (!done)
            {
                CMonitorChannel* channel = monitortest::NewMonitor(connection->Get(), {L"anna"});
                unsigned int id = map->AcceptNewMonitorChannel(channel);
                // The monitor is removed by the number the map gave it, possibly while a packet is
                // being fanned out to it. That overlap is what the test is after.
                map->LoseMonitorChannel(hub.Get(), id);
                channel->Release();
                // Empties the connection in every round, so what was sent does not pile up while
                // the loop runs.
                connection->TakeSent();
            }
        });
    }
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    std::vector<std::unique_ptr<monitortest::CCompletions>> completions;
    // Both handlers exist before the first sender starts, so the vector no longer grows while the
    // threads index into it. Each sender has a handler to itself.
    for (int t = 0; t < 2; ++t)
        completions.emplace_back(new monitortest::CCompletions());
    for (int t = 0; t < 2; ++t)
    {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
            {
                SBinaryPacketFields* packet = hub.Get()->AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);
                // A round that gets no packet is skipped and not counted in sent, so an exhausted
                // pool lowers both sides of the comparison at the end.
                if (!packet)
                    continue;
                packet->AllocateSignalQualityPacket(7, 30);
                packet->m_bpsStatus = BPS_SEND_ONCE;
                packet->m_pCompletionHandler = completions[size_t(t)].get();
                // After this call the packet is no longer the sender's: its completion may already
                // have given it back to the pool, so it must not be touched again.
                hub.Get()->DistributeDevicePacketToRemoteMonitors(7, packet, EDF_UNDEFINED, true);
                ++sent;
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    // Set after the senders have been joined, so the monitors keep changing during the whole of
    // the sending.
    done = true;
    for (std::thread& thread : churn)
        thread.join();
    // The remaining six monitors are given up before the totals are compared, so that no channel
    // of the map still has a part in a packet.
    map->LoseAllMonitors();
    for (auto& context : contexts)
        context->TakeSent();
    size_t heard = completions[0]->Results().size() + completions[1]->Results().size();
    // With two senders of 2000 rounds the total is 4000 if every allocation succeeds. A packet
    // completed twice would push heard above sent, and one never completed would leave it below.
    EXPECT_EQ(size_t(sent.load()), heard);
    EXPECT_EQ(used, hub.Get()->GetBinaryPacketsUsedPoolSize());
}

} // namespace

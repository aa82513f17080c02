// The automatic recordings: motion, input ports, geofences and device events start them, a
// delayed stop ends them, and they follow the device through disconnection and reconnection.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "CollectionTestSupport.h"
#include "DeviceModel/GeoFences.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/DeviceLocationMap.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/LocationPacket.h"

namespace
{

using namespace collectiontest;

typedef CMediaRecordersCollection CMRC;
typedef SCaptureDeviceEvent SCDE;

// Handlers of the collection are called directly, and the queues behind them run only when a test
// polls them. A delayed stop is a task in the storage queue, so a test can look it up and run it
// without waiting. Recordings are named by video/audio pair, "-1" meaning no such channel, and
// numbered from 1 as they are set up.
class RecordingTriggers : public CollectionTest
{
protected:
    void SetUp() override
    {
        CollectionTest::SetUp();
        // The test device counts as remote: with this off, its motion starts nothing.
        m_pCollection->AllowToRecordRemoteDevices(true);
        // Must stay above zero for an ended trigger to leave a pending stop; zero makes the
        // recording manual instead.
        Configuration()->m_iRecordingEventTime = 60;
        // Port 0 records video 0 with audio 0, port 1 video 1 with audio 1; port 2 records nothing.
        m_configuration.m_vInputPorts.resize(3);
        // Stops before port 2, which keeps no normal value and so is never in alarm, whatever it
        // is set to.
        for (int i = 0; i < 2; ++i)
        {
            m_configuration.m_vInputPorts[static_cast<size_t>(i)].m_iDefaultValue = 0;
            m_configuration.m_vInputPorts[static_cast<size_t>(i)].m_iDefaultVideoChannel = i;
            m_configuration.m_vInputPorts[static_cast<size_t>(i)].m_iDefaultAudioChannel = i;
        }
        m_status.m_vInputPorts.resize(3);
        for (auto& port : m_status.m_vInputPorts)
            port.m_iValue = 0;
        SendDeviceRecords();
        // Taking the commands empties the list, so a test's first comparison holds only what the
        // test itself caused.
        Commands();
    }

    // Polls the sending queue before returning, so the effects of the event can be checked on the
    // next line.
    void Event(SCDE::EEventType type, int index, int value)
    {
        SCaptureDeviceEvent event;
        event.m_eetType = type;
        event.m_iDeviceID = DEVICE;
        event.m_iIndex = index;
        event.m_iValue = value;
        m_pCollection->HandleDeviceEvent(event);
        PollSending();
    }

    // The records go out before the status is accepted, so both describe the same m_status.
    void Status()
    {
        SendDeviceRecords();
        m_pCollection->AcceptCaptureDeviceStatus(m_status);
        PollSending();
    }

    // Looks without removing. The task is matched by the address of params as well as by the
    // recording's number, so the stops of different triggers for one recording are told apart.
    bool PendingStop(CMRC::SRecordingTaskParams& params, int identifier)
    {
        return m_pHub->m_pStorage->FindTask(nullptr, &CMRC::StopRecordingTime, &params, identifier);
    }

    // The delay has passed: the stop runs.
    void RunStop(CMRC::SRecordingTaskParams& params, int identifier)
    {
        // Removing the task first keeps the storage queue from running the same stop again later,
        // and fails the test when no stop was pending.
        ASSERT_TRUE(m_pHub->m_pStorage->RemoveTask(nullptr, &CMRC::StopRecordingTime, &params, identifier));
        bool reschedule = false;
        CMRC::StopRecordingTime(m_pHub->m_pStorage, &params, identifier, reschedule);
    }

    // The value is put into the status and the device records before the event, so whoever looks
    // up the port while handling it finds the same value. port must be 0 to 2, the size set in
    // SetUp.
    void InputPort(int port, int value)
    {
        m_status.m_vInputPorts[static_cast<size_t>(port)].m_iValue = value;
        SendDeviceRecords();
        Event(SCDE::ET_INPUT_PORT_VALUE_SET, port, value);
    }

    // These return references because PendingStop and RunStop use the address to find the task; a
    // copy would match nothing.
    CMRC::SRecordingTaskParams& Motion() { return m_pCollection->GetMotionParams(); }
    CMRC::SRecordingTaskParams& Port() { return m_pCollection->GetInputPortParams(); }
    CMRC::SRecordingTaskParams& Fence() { return m_pCollection->GetGeofenceParams(); }
    CMRC::SRecordingTaskParams& All() { return m_pCollection->GetAllReasonsParams(); }
};

TEST_F(RecordingTriggers, MotionStartsARecordingThatEndsTheEventTimeAfterTheMotion)
{
    Configuration()->m_bRecordIfMotionDetected = true;
    m_status.m_vVideoChannels[0].m_bDetectMotion = true;
    m_status.m_vVideoChannels[0].m_bMotionDetected = true;
    // The first start comes from a status, the later ones from events: both ways must lead to the
    // same recording.
    Status();
    ASSERT_EQ((std::vector<std::string>{"0/0"}), Recordings()) << "video 0 with its attached audio";
    EXPECT_EQ(CMRC::REASON_MOTION, Reasons(1));
    EXPECT_EQ((std::vector<SSentCommand>{Start(SCT_VIDEO_STREAM, 0), Start(SCT_AUDIO_STREAM, 0)}), Commands());

    // The motion ends: a stop is pending, the recording goes on meanwhile.
    m_status.m_vVideoChannels[0].m_bMotionDetected = false;
    Status();
    EXPECT_TRUE(PendingStop(Motion(), 1));
    EXPECT_EQ(1u, Recordings().size());

    // It comes back within the time: the same recording continues.
    Event(SCDE::ET_VISUAL_MOTION_DETECTED, 0, 1);
    // Renewed motion withdraws the stop. No command is sent, as the streams are already running.
    EXPECT_FALSE(PendingStop(Motion(), 1));
    EXPECT_EQ(1u, Recordings().size());
    EXPECT_TRUE(Commands().empty());

    // It ends for good.
    Event(SCDE::ET_VISUAL_MOTION_DETECTED, 0, 0);
    ASSERT_TRUE(PendingStop(Motion(), 1));
    RunStop(Motion(), 1);
    EXPECT_TRUE(Recordings().empty());
    EXPECT_EQ((std::vector<SSentCommand>{Stop(SCT_VIDEO_STREAM, 0), Stop(SCT_AUDIO_STREAM, 0)}), Commands());

    // Detection switched off ends it the same way.
    Event(SCDE::ET_VISUAL_MOTION_DETECTED, 1, 1);
    ASSERT_EQ((std::vector<std::string>{"1/1"}), Recordings());
    Event(SCDE::ET_VISUAL_MOTION_DETECTION_ENABLED, 1, 0);
    // The number is 2 although recording 1 has ended: numbers are not used again.
    EXPECT_TRUE(PendingStop(Motion(), 2));
    RunStop(Motion(), 2);

    // Only devices of this server, unless the others are allowed; only with motion recording on.
    m_pCollection->AllowToRecordRemoteDevices(false);
    // Nothing is being recorded at this point, so an empty list shows that the event started
    // nothing.
    Event(SCDE::ET_VISUAL_MOTION_DETECTED, 0, 1);
    EXPECT_TRUE(Recordings().empty());
    m_pCollection->AllowToRecordRemoteDevices(true);
    Configuration()->m_bRecordIfMotionDetected = false;
    Event(SCDE::ET_VISUAL_MOTION_DETECTED, 0, 1);
    EXPECT_TRUE(Recordings().empty());
}

TEST_F(RecordingTriggers, MotionEndingOnAManualRecordingTakesOnlyTheMotionReason)
{
    Configuration()->m_bRecordIfMotionDetected = true;
    ASSERT_EQ(1, Setup(0, 0, CMRC::REASON_MANUAL));
    Commands();
    Event(SCDE::ET_VISUAL_MOTION_DETECTED, 0, 1);
    // Reasons are bits of one recording: motion on video 0 joins the manual 0/0 instead of
    // starting a second one.
    EXPECT_EQ(CMRC::REASON_MANUAL | CMRC::REASON_MOTION, Reasons(1));
    Event(SCDE::ET_VISUAL_MOTION_DETECTED, 0, 0);
    // The stop takes away its own bit, and the recording ends only when no bit is left. Here
    // manual and motion less motion leaves manual.
    RunStop(Motion(), 1);
    EXPECT_EQ(CMRC::REASON_MANUAL, Reasons(1));
    EXPECT_TRUE(Commands().empty()) << "the streams stay";
}

TEST_F(RecordingTriggers, WithoutAnEventTimeTheRecordingBecomesManual)
{
    Configuration()->m_bRecordIfMotionDetected = true;
    Configuration()->m_iRecordingEventTime = 0;
    Event(SCDE::ET_VISUAL_MOTION_DETECTED, 0, 1);
    ASSERT_EQ(1u, Recordings().size());
    // Drops the announcements of the start, so that the one checked below belongs to the end of
    // the motion.
    m_pCollection->TakeAnnouncements();
    Event(SCDE::ET_VISUAL_MOTION_DETECTED, 0, 0);
    EXPECT_FALSE(PendingStop(Motion(), 1));
    EXPECT_EQ(CMRC::REASON_MANUAL, Reasons(1));
    EXPECT_EQ((std::vector<bool>{true}), m_pCollection->TakeAnnouncements());
    SMediaRecorderStatus status;
    m_pCollection->GetStatus(status);
    ASSERT_EQ(1u, status.m_vRecordings.size());
    EXPECT_TRUE(status.m_vRecordings[0].m_bManual);
}

// Each port records its own pair; the default pair also follows the ports the status
// extension counts in alarm.
TEST_F(RecordingTriggers, InputPortsRecordTheirChannelPairs)
{
    Configuration()->m_bRecordVideoOnAlarm = true;
    Configuration()->m_bRecordAudioOnAlarm = true;
    // Port 1 goes first, so pair 1/1 becomes recording 1 and pair 0/0 recording 2; the stops below
    // rely on these numbers.
    InputPort(1, 1);
    ASSERT_EQ((std::vector<std::string>{"1/1"}), Recordings());
    EXPECT_EQ(CMRC::REASON_INPUT_ALARM, Reasons(1));
    InputPort(0, 1);
    ASSERT_EQ((std::vector<std::string>{"1/1", "0/0"}), Recordings());

    // A dynamic port goes into alarm: the default pair (video 0, audio 0) is held by it.
    bool changed = false;
    // Value 1 against normal value 0 is an alarm. The extension is changed and the records sent
    // before the collection is told, since the alarm is counted from there.
    m_extension.SetDynamicInputPortProperties(0, L"Door", 1, 0, changed);
    SendDeviceRecords();
    m_pCollection->HandleDynamicInputPortProperties(DEVICE, L"Door", 1, 0);

    // Port 0 is normal again, but its pair is also the default pair, which the "Door" port still
    // holds.
    InputPort(0, 0);
    InputPort(1, 0);
    EXPECT_TRUE(PendingStop(Port(), 1)) << "port 1's pair";
    EXPECT_FALSE(PendingStop(Port(), 2)) << "the default pair is still in alarm";

    // The dynamic port returns to normal.
    m_extension.SetDynamicInputPortProperties(0, L"Door", 0, 0, changed);
    SendDeviceRecords();
    m_pCollection->HandleDynamicInputPortProperties(DEVICE, L"Door", 0, 0);
    EXPECT_TRUE(PendingStop(Port(), 2));

    // A port with no normal value records nothing.
    RunStop(Port(), 1);
    RunStop(Port(), 2);
    InputPort(2, 1);
    EXPECT_TRUE(Recordings().empty());

    // Alarm recording off: nothing.
    Configuration()->m_bRecordVideoOnAlarm = false;
    Configuration()->m_bRecordAudioOnAlarm = false;
    InputPort(0, 1);
    EXPECT_TRUE(Recordings().empty());
}

TEST_F(RecordingTriggers, ADeviceWokenByAPortRecordsTheDefaultPair)
{
    Configuration()->m_bRecordVideoOnAlarm = true;
    Configuration()->m_bRecordAudioOnAlarm = true;
    // The ports all stand at their SetUp value 0, so the wakeup flag alone has to start the
    // recording.
    m_status.m_bPortWakeup = true;
    Status();
    EXPECT_EQ((std::vector<std::string>{"0/0"}), Recordings()) << "no port is in alarm";
    EXPECT_EQ(CMRC::REASON_INPUT_ALARM, Reasons(1));
}

TEST_F(RecordingTriggers, GeofenceAlarmsRecordOnceTheDeviceHasALocation)
{
    Configuration()->m_bRecordVideoOnAlarm = true;
    SGeoFences alarm;
    alarm.m_vFences.resize(1);
    alarm.m_vFences[0].m_bInside = true;
    // The alarm needs both: an entry alarm on the fence and the device inside it.
    alarm.m_vFences[0].m_dacEntry.m_bAlarm = true;
    m_pCollection->HandleDeviceGeoFences(DEVICE, alarm);
    EXPECT_TRUE(Recordings().empty()) << "no location yet";

    SLocationPacket location;
    location.m_uiDeviceID = DEVICE;
    location.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
    bool isNew = false;
    m_pHub->GetDeviceLocationMap()->SetDeviceLocation(location, isNew);
    // The same fences as before; only the location is new, so it is what makes the difference.
    m_pCollection->HandleDeviceGeoFences(DEVICE, alarm);
    ASSERT_EQ((std::vector<std::string>{"0/0"}), Recordings());
    EXPECT_EQ(CMRC::REASON_GEOFENCE, Reasons(1));

    SGeoFences calm = alarm;
    // The entry alarm stays configured; leaving the fence is enough to end the trigger.
    calm.m_vFences[0].m_bInside = false;
    m_pCollection->HandleDeviceGeoFences(DEVICE, calm);
    EXPECT_TRUE(PendingStop(Fence(), 1));
    RunStop(Fence(), 1);
    EXPECT_TRUE(Recordings().empty());
}

// The fences the hub holds are looked at on the device's first fix and on zone events; zone
// events wait for a location.
TEST_F(RecordingTriggers, TheFirstFixAndZoneEventsLookAtTheHubsFences)
{
    Configuration()->m_bRecordVideoOnAlarm = true;
    SGeoFences fences;
    fences.m_vFences.resize(1);
    fences.m_vFences[0].m_bInside = true;
    fences.m_vFences[0].m_dacEntry.m_bAlarm = true;
    {
        // The block ends the scope, and with it the use of the channel, before the event is
        // handled.
        CStickyScope scope;
        CCaptureDeviceChannel* channel = m_pHub->FindDevice(DEVICE, scope);
        ASSERT_NE(nullptr, channel);
        channel->SetGeoFences(fences);
    }
    Event(SCDE::ET_ZONE_ENTRY, 0, 0);
    EXPECT_TRUE(Recordings().empty()) << "no location yet";
    SLocationPacket fix;
    fix.m_uiDeviceID = DEVICE;
    fix.m_uiFlags = SLocationPacket::LF_POSITION_VALID;
    m_pCollection->HandleLocationPacket(fix);
    EXPECT_TRUE(Recordings().empty()) << "not the first fix";
    // Added to the valid position flag, not put in its place.
    fix.m_uiFlags |= SLocationPacket::LF_FIRST_FIX;
    m_pCollection->HandleLocationPacket(fix);
    ASSERT_EQ((std::vector<std::string>{"0/0"}), Recordings());

    bool isNew = false;
    // Zone events need a location in the map, so the exit below is given one first.
    m_pHub->GetDeviceLocationMap()->SetDeviceLocation(fix, isNew);
    fences.m_vFences[0].m_bInside = false;
    {
        CStickyScope scope;
        m_pHub->FindDevice(DEVICE, scope)->SetGeoFences(fences);
    }
    Event(SCDE::ET_ZONE_EXIT, 0, 0);
    EXPECT_TRUE(PendingStop(Fence(), 1));
}

// A disabled channel ends its recordings at once, for every reason.
TEST_F(RecordingTriggers, ADisabledChannelStopsItsRecordingsForEveryReason)
{
    ASSERT_EQ(1, Setup(0, 0, CMRC::REASON_MANUAL));
    // Shares audio 0 with recording 1, to show that a stream still in use is not stopped.
    ASSERT_EQ(2, Setup(-1, 0, CMRC::REASON_MANUAL | CMRC::REASON_MOTION));
    ASSERT_EQ(3, Setup(-1, 1, CMRC::REASON_MANUAL));
    Commands();
    Event(SCDE::ET_VIDEO_CHANNEL_ENABLED, 0, 1);
    EXPECT_FALSE(PendingStop(All(), 1)) << "enabled, not disabled";
    Event(SCDE::ET_VIDEO_CHANNEL_ENABLED, 0, 0);
    // One stop under the all-reasons parameters stands for the whole recording, whichever bits it
    // has.
    EXPECT_TRUE(PendingStop(All(), 1));
    // This stop has no delay, so polling the storage queue runs it; RunStop is not needed.
    PollStorage();
    EXPECT_EQ((std::vector<std::string>{"-1/0", "-1/1"}), Recordings());
    EXPECT_EQ((std::vector<SSentCommand>{Stop(SCT_VIDEO_STREAM, 0)}), Commands()) << "audio 0 is still recorded";

    ASSERT_EQ(4, Setup(1, 0, CMRC::REASON_MANUAL));
    Commands();
    Event(SCDE::ET_AUDIO_CHANNEL_ENABLED, 0, 0);
    PollStorage();
    EXPECT_EQ((std::vector<std::string>{"-1/1"}), Recordings());
    std::vector<SSentCommand> sent = Commands();
    // Recordings 2 and 4 both used audio 0, yet it is stopped once. Counting leaves the order of
    // the commands open.
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), Stop(SCT_AUDIO_STREAM, 0)));
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), Stop(SCT_VIDEO_STREAM, 1)));
}

// Across a disconnection only manual recordings stay; the device's next status asks once per
// media type for the streams they need.
TEST_F(RecordingTriggers, AfterADisconnectionManualRecordingsAskForTheirStreamsAgain)
{
    ASSERT_EQ(1, Setup(0, 0, CMRC::REASON_MANUAL));
    ASSERT_EQ(2, Setup(-1, 1, CMRC::REASON_MANUAL));
    ASSERT_EQ(3, Setup(-1, 0, CMRC::REASON_MANUAL));
    // The only recording without the manual reason, and so the one that the disconnection ends.
    ASSERT_EQ(4, Setup(1, 1, CMRC::REASON_MOTION));
    Commands();
    m_pCollection->TakeAnnouncements();
    m_pCollection->HandleDeviceDisconnection(DEVICE);
    PollStorage();
    EXPECT_EQ((std::vector<std::string>{"0/0", "-1/1", "-1/0"}), Recordings());
    EXPECT_EQ((std::vector<bool>{false}), m_pCollection->TakeAnnouncements());
    {
        CStickyScope scope;
        CMediaRecorder* recorder = m_pCollection->FindRecording(DEVICE, 0, 0, scope);
        ASSERT_NE(nullptr, recorder);
        EXPECT_FALSE(recorder->IsOnline());
    }
    // Recording 1/1 has ended, but no stop is sent to a device that is gone.
    EXPECT_TRUE(Commands().empty());

    Status();
    // Recordings 0/0, -1/1 and -1/0 need audio 0, 1 and 0, which merge into {0, 1}. Video 1 is
    // missing because its motion recording ended.
    EXPECT_EQ((std::vector<SSentCommand>{Multiple(SCT_VIDEO_STREAM, {0}), Multiple(SCT_AUDIO_STREAM, {0, 1})}),
              Commands());
    Status();
    EXPECT_TRUE(Commands().empty()) << "the streams were asked for already";
}

TEST_F(RecordingTriggers, AChangedConfigurationEndsTheTriggersItSwitchedOff)
{
    ASSERT_EQ(1, Setup(0, 0, CMRC::REASON_MOTION));
    ASSERT_EQ(2, Setup(1, 1, CMRC::REASON_MOTION | CMRC::REASON_MANUAL | CMRC::REASON_INPUT_ALARM));
    // Has no video, so switching off audio alarms leaves it without a reason, as it does the
    // geofence recording 4.
    ASSERT_EQ(3, Setup(-1, 1, CMRC::REASON_INPUT_ALARM));
    ASSERT_EQ(4, Setup(-1, 0, CMRC::REASON_GEOFENCE));
    Configuration()->m_bRecordIfMotionDetected = false;
    Configuration()->m_bRecordAudioOnAlarm = false;
    Configuration()->m_bRecordVideoOnAlarm = true;
    m_pCollection->TakeAnnouncements();
    // Ends the recordings directly: no stop is run and no queue polled before the check.
    m_pCollection->HandleConfigurationChange();
    EXPECT_EQ((std::vector<std::string>{"1/1"}), Recordings()) << "video alarms stay while video is recorded on alarm";
    // Recording 2 loses only motion; its alarm reason survives through video 1.
    EXPECT_EQ(CMRC::REASON_MANUAL | CMRC::REASON_INPUT_ALARM, Reasons(2));
    EXPECT_EQ((std::vector<bool>{false}), m_pCollection->TakeAnnouncements());
}

// Device events and statuses on the sending thread, disconnections and delayed stops on the
// storage thread, all at once.
class RecordingTriggersThreads : public RecordingTriggers
{
};

// Label "threads": RecordingTriggersThreads.*
TEST_F(RecordingTriggersThreads, EventsStatusesAndDisconnectionsInterleave)
{
    Configuration()->m_bRecordIfMotionDetected = true;
    // With no event time, motion that ends leaves no minute-long stop in the storage queue.
    Configuration()->m_iRecordingEventTime = 0;
    // Set up before the threads start, so it is first in the list checked at the end.
    ASSERT_EQ(1, Setup(-1, 1, CMRC::REASON_MANUAL));
    std::atomic<bool> done(false);
    std::thread sending([&] {
        while (!done.load())
        {
            PollSending();
            std::this_thread::yield();
        }
    });
    std::thread storage([&] {
        while (!done.load())
        {
            PollStorage();
            std::this_thread::yield();
        }
    });
    recordertest::CPacketSource microphone(SCT_AUDIO_STREAM, 1);
    for (int i = 0; i < 100; ++i)
    {
        SCaptureDeviceEvent event;
        event.m_eetType = SCDE::ET_VISUAL_MOTION_DETECTED;
        event.m_iDeviceID = DEVICE;
        // Channel and value run through all four combinations: i = 0 to 3 gives 0 off, 1 off, 0
        // on, 1 on.
        event.m_iIndex = i % 2;
        event.m_iValue = (i / 2) % 2;
        // Not followed by a poll as in Event: the sending thread is already working on the queue.
        m_pCollection->HandleDeviceEvent(event);
        if (i % 10 == 0)
            m_pCollection->HandleDeviceDisconnection(DEVICE);
        // Falls midway between two disconnections, so the device keeps going and coming back.
        if (i % 10 == 5)
            m_pCollection->AcceptCaptureDeviceStatus(m_status);
        m_pCollection->HandleMediaPacket(microphone.Packet(recordertest::Tone(50), 5000000ULL + i * 10000ULL, 3));
    }
    // Lets both queues run dry, but gives up after 2000 sleeps of a millisecond so that the test
    // cannot hang here.
    for (int i = 0; i < 2000 && (m_pHub->m_pSending->GetQueueLength() > 0 || m_pHub->m_pStorage->GetQueueLength() > 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    // Both threads must be joined before the recordings are read, and before done, which they hold
    // by reference, goes away.
    sending.join();
    storage.join();
    std::vector<std::string> recordings = Recordings();
    ASSERT_FALSE(recordings.empty());
    EXPECT_EQ("-1/1", recordings[0]) << "the manual recording stays throughout";
}

} // namespace

// The hub's recording services over its real recorders collection: the recording commands of
// monitors (checked like every command with a sender, answered by what really happened), the
// recording status towards monitors and in-process monitors, the queries whether a channel is
// recorded, the recording configuration task and the forwarding of the collection's
// operations.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Recording/LocalStorageCommandExecutor.h"
#include "Recording/MediaRecordersCollection.h"
#include "Recording/OldFilesRemover.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/LocalDeviceDouble.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorTestSupport.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Scheduler.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MediaRecorderStatus.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;
typedef SCaptureDeviceCommand SCDC;

const int DEVICE = 9;
const char REJECTED[] = "Device Command Rejected";
const char RECORDING_STATUS[] = "Media Recording Status";

int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

template <typename T> std::string Text(T& record)
{
    std::string text;
    mu::CreateXMLMessageString(record, text);
    return text;
}

SCaptureDeviceCommand Recording(SCDC::ECommandType type, int index = 0)
{
    SCaptureDeviceCommand command;
    command.m_ectType = type;
    command.m_iDeviceID = DEVICE;
    command.m_iVideoChannel = 0;
    command.m_iAudioChannel = -1;
    command.m_iIndex = index;
    command.m_emrMachineRole = SCDC::MR_SERVER;
    return command;
}

// Notes the recording status the in-process monitors hear.
class CStatusHandler : public CMonitorBehaviorBase
{
public:
    void HandleLocalRecordingStatusChange(const SMediaRecorderStatus& status) override
    {
        m_vHeard.push_back(status.m_vRecordings.size());
    }
    std::vector<size_t> m_vHeard;
};

class RecordingServices : public ::testing::Test
{
protected:
    RecordingServices() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_device(m_hub.Get(), &m_logger)
    {
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(false);
        const wchar_t* users[] = {L"viewer", L"operator"};
        const EDeviceAccessLevel levels[] = {EDAL_LEVEL_PASSIVE, EDAL_LEVEL_ACTIVE};
        tables->SetNumUserEntries(2);
        tables->SetNumUserDeviceAccessPermissionEntries(2);
        for (int i = 0; i < 2; ++i)
        {
            tables->SetUserEntry(i, users[i], L"pw", true);
            tables->SetUserDeviceAccessPermissionEntry(i, users[i], DEVICE, levels[i]);
        }
        m_hub->GetLocalRecorderConfigPtr()->SetRootDir(m_folder.WPath());
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_vVideoChannels.resize(2);
        status.m_vVideoChannels[0].m_bEnabled = true;
        status.m_vVideoChannels[1].m_bEnabled = true;
        // The device itself records its channel 1.
        SMediaRecorderStatus::SRecordingProperties own;
        own.m_iRecordingID = 44;
        own.m_iDeviceID = DEVICE;
        own.m_iVideoChannel = 1;
        own.m_bManual = true;
        status.m_mrsRecordingStatus.m_vRecordings.push_back(own);
        m_device.Feed(Text(configuration) + Text(status));
        m_device.Connection()->TakeSent();
        m_pHandler = new AutoDeleteThreadObjectImpl<CStatusHandler>();
        m_pHandler->AddRef();
        m_hub->RegisterMonitorHandler(m_pHandler);
    }
    ~RecordingServices() override { m_pHandler->Release(); }

    std::unique_ptr<CContextHarness> Monitor(const wchar_t* user)
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        CMonitorIdentification identification;
        identification.m_wsUserName = user;
        identification.m_wsPassword = L"pw";
        EXPECT_TRUE(m_hub->HandleMonitorIdentification(*harness->Context(), identification, false));
        harness->Connection()->TakeSent();
        return harness;
    }
    int Recordings() { return m_hub->GetNumLocalRecordings(); }

    testsupport::CKeepingLogger m_logger;
    filetest::CScratchFolder m_folder;
    CHubHolder m_hub;
    CContextHarness m_device;
    CStatusHandler* m_pHandler;
};

} // namespace

TEST_F(RecordingServices, TheRecordersCarryOutTheStorageCommands)
{
    ILocalStorageCommandExecutor* executor = m_hub->GetMediaRecordersCollection();
    SCaptureDeviceCommand start = Recording(SCDC::CT_START_RECORDING);
    m_hub->ExecuteLocalStorageCommand(start, nullptr);
    EXPECT_EQ(1, Recordings());
    // The same executor is what the hub dispatches to.
    EXPECT_NE(nullptr, executor);
    SCaptureDeviceCommand stop = Recording(SCDC::CT_STOP_RECORDING, 1);
    m_hub->ExecuteLocalStorageCommand(stop, nullptr);
    EXPECT_EQ(0, Recordings());
}

// Only a monitor with the active level on the device starts or stops its recording, whatever
// machine role the command names; the answer says what really happened.
TEST_F(RecordingServices, MonitorsStartAndStopRecordingsByTheirLevel)
{
    for (SCDC::EMachineRole role : {SCDC::MR_SERVER, SCDC::MR_LOCAL})
    {
        SCOPED_TRACE(static_cast<int>(role));
        auto viewer = Monitor(L"viewer");
        auto operatorMonitor = Monitor(L"operator");
        SCaptureDeviceCommand start = Recording(SCDC::CT_START_RECORDING);
        start.m_emrMachineRole = role;
        ASSERT_TRUE(viewer->Feed(Text(start)));
        EXPECT_EQ(0, Recordings());
        EXPECT_EQ(1, Occurrences(viewer->Connection()->TakeSent(), REJECTED));

        ASSERT_TRUE(operatorMonitor->Feed(Text(start)));
        ASSERT_EQ(1, Recordings());
        std::string answer = operatorMonitor->Connection()->TakeSent();
        EXPECT_EQ(0, Occurrences(answer, REJECTED)) << answer;
        SMediaRecorderStatus status;
        ASSERT_TRUE(m_hub->GetLocalRecordersStatus(status));
        int id = status.m_vRecordings[0].m_iRecordingID;

        // The viewer may not stop it either.
        SCaptureDeviceCommand stop = Recording(SCDC::CT_STOP_RECORDING, id);
        stop.m_emrMachineRole = role;
        ASSERT_TRUE(viewer->Feed(Text(stop)));
        EXPECT_EQ(1, Recordings());
        EXPECT_EQ(1, Occurrences(viewer->Connection()->TakeSent(), REJECTED));

        ASSERT_TRUE(operatorMonitor->Feed(Text(stop)));
        EXPECT_EQ(0, Recordings());
        EXPECT_EQ(0, Occurrences(operatorMonitor->Connection()->TakeSent(), REJECTED));
        // A stop of a recording that is not there did not stop anything: refused.
        ASSERT_TRUE(operatorMonitor->Feed(Text(stop)));
        EXPECT_EQ(1, Occurrences(operatorMonitor->Connection()->TakeSent(), REJECTED));
        EXPECT_TRUE(m_logger.Has(std::wstring(L"Recording command not carried out")));
    }
}

// A start the recorders refuse (no enabled channel left) is answered as refused.
TEST_F(RecordingServices, AStartThatMakesNoRecordingIsRefused)
{
    auto operatorMonitor = Monitor(L"operator");
    SCaptureDeviceCommand start = Recording(SCDC::CT_START_RECORDING);
    start.m_iVideoChannel = 5;
    ASSERT_TRUE(operatorMonitor->Feed(Text(start)));
    EXPECT_EQ(0, Recordings());
    EXPECT_EQ(1, Occurrences(operatorMonitor->Connection()->TakeSent(), REJECTED));
}

// A manual stop of a recording that a trigger also keeps leaves it running: not done.
TEST_F(RecordingServices, AStopThatLeavesTheRecordingRunningIsRefused)
{
    CMediaRecordersCollection* recorders = m_hub->GetMediaRecordersCollection();
    SCaptureDeviceCommand start = Recording(SCDC::CT_START_RECORDING);
    int id = recorders->SetupRecorder(start, CMediaRecordersCollection::REASON_MANUAL |
                                                 CMediaRecordersCollection::REASON_INPUT_ALARM);
    ASSERT_GT(id, 0);
    auto operatorMonitor = Monitor(L"operator");
    SCaptureDeviceCommand stop = Recording(SCDC::CT_STOP_RECORDING, id);
    ASSERT_TRUE(operatorMonitor->Feed(Text(stop)));
    EXPECT_EQ(1, Recordings());
    EXPECT_EQ(1, Occurrences(operatorMonitor->Connection()->TakeSent(), REJECTED));
    // Every reason at once ends it.
    EXPECT_TRUE(m_hub->StopLocalRecording(id));
    EXPECT_FALSE(m_hub->StopLocalRecording(id));
    EXPECT_EQ(0, Recordings());
}

// Each change of the recordings reaches the in-process monitors and, as "Media Recording
// Status", every monitor; a monitor connection is told on request.
TEST_F(RecordingServices, TheRecordingStatusReachesMonitorsAndInProcessMonitors)
{
    monitortest::CMonitorContext monitor(m_hub.Get(), &m_logger, true, true, ECF_VUZ_XML);
    CMonitorChannel* channel = monitortest::NewMonitor(monitor.Get(), {L"viewer"});
    m_hub->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);
    monitor.TakeSent();

    SCaptureDeviceCommand start = Recording(SCDC::CT_START_RECORDING);
    m_hub->ExecuteLocalStorageCommand(start, nullptr);
    // Told in the storage scheduler's next pass.
    m_hub->GetLocalStorageScheduler()->Poll();
    ASSERT_FALSE(m_pHandler->m_vHeard.empty());
    EXPECT_EQ(1u, m_pHandler->m_vHeard.back());
    std::string sent = monitor.TakeSent();
    EXPECT_EQ(1, Occurrences(sent, RECORDING_STATUS)) << sent;
    EXPECT_EQ(1, Occurrences(sent, "<vuz:Recording ")) << sent;

    EXPECT_TRUE(m_hub->SendMediaRecordingStatus(monitor.Get()));
    sent = monitor.TakeSent();
    EXPECT_EQ(1, Occurrences(sent, RECORDING_STATUS)) << sent;
    EXPECT_EQ(1, Occurrences(sent, "<vuz:Recording ")) << sent;

    m_hub->GetMonitorChannelsMap()->LoseAllMonitors();
    monitortest::Unbind(channel);
    channel->Release();
}

// A burst of starts is told once, after the burst, with every recording of it: to the
// in-process monitors (the keeper of the settings file among them) and to every monitor. A
// change after that pass is told in the next one; one left pending when the hub goes lets go
// of the hub (the leak check of the sanitizer build holds the count).
TEST_F(RecordingServices, ABurstOfStartsIsToldOnceWithEveryRecording)
{
    m_hub->EnqueueLocalStorageCommands(true);
    IScheduler* storage = m_hub->GetLocalStorageScheduler();
    monitortest::CMonitorContext monitor(m_hub.Get(), &m_logger, true, true, ECF_VUZ_XML);
    CMonitorChannel* channel = monitortest::NewMonitor(monitor.Get(), {L"viewer"});
    m_hub->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);

    const int devices = 25;
    const int channels = 8;
    std::vector<std::unique_ptr<CContextHarness>> harnesses;
    for (int d = 0; d < devices; ++d)
    {
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = 100 + d;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = 100 + d;
        status.m_vVideoChannels.resize(channels);
        for (auto& video : status.m_vVideoChannels)
            video.m_bEnabled = true;
        harnesses.emplace_back(new CContextHarness(m_hub.Get(), &m_logger));
        ASSERT_TRUE(harnesses.back()->Feed(Text(configuration) + Text(status)));
    }
    storage->Poll();
    monitor.TakeSent();
    m_pHandler->m_vHeard.clear();

    for (int d = 0; d < devices; ++d)
    {
        for (int c = 0; c < channels; ++c)
        {
            SCaptureDeviceCommand start = Recording(SCDC::CT_START_RECORDING);
            start.m_iDeviceID = 100 + d;
            start.m_iVideoChannel = c;
            m_hub->ExecuteLocalStorageCommand(start, nullptr);
        }
    }
    const int all = devices * channels;
    ASSERT_EQ(all, Recordings());
    EXPECT_TRUE(m_pHandler->m_vHeard.empty());
    EXPECT_EQ(0, Occurrences(monitor.TakeSent(), RECORDING_STATUS));

    storage->Poll();
    EXPECT_EQ(std::vector<size_t>{static_cast<size_t>(all)}, m_pHandler->m_vHeard);
    std::string sent = monitor.TakeSent();
    EXPECT_EQ(1, Occurrences(sent, RECORDING_STATUS));
    EXPECT_EQ(all, Occurrences(sent, "<vuz:Recording "));
    EXPECT_EQ(0, storage->GetQueueLength());

    // The next change, after the pass.
    SMediaRecorderStatus status;
    ASSERT_TRUE(m_hub->GetLocalRecordersStatus(status));
    m_hub->ExecuteLocalStorageCommand(Recording(SCDC::CT_STOP_RECORDING, status.m_vRecordings[0].m_iRecordingID),
                                      nullptr);
    storage->Poll();
    EXPECT_EQ((std::vector<size_t>{static_cast<size_t>(all), static_cast<size_t>(all - 1)}), m_pHandler->m_vHeard);
    EXPECT_EQ(all - 1, Occurrences(monitor.TakeSent(), "<vuz:Recording "));

    // One pending as the hub goes.
    m_hub->ExecuteLocalStorageCommand(Recording(SCDC::CT_STOP_RECORDING, status.m_vRecordings[1].m_iRecordingID),
                                      nullptr);
    EXPECT_EQ(1, storage->GetQueueLength());
    m_hub->GetMonitorChannelsMap()->LoseAllMonitors();
    monitortest::Unbind(channel);
    channel->Release();
    m_hub->ReleaseAllResources();
    EXPECT_EQ(0, storage->GetQueueLength());
}

// The local capture devices hear of every change of the local recordings, and whether it
// was a manual one.
TEST_F(RecordingServices, TheLocalDevicesHearWhetherARecordingChangeWasManual)
{
    localdevicetest::CLocalDevice* local = localdevicetest::NewLocalDevice(9, L"Boiler");
    CStickyScope localScope;
    localScope.Assign(local);
    local->Release();
    m_hub->RegisterCaptureDeviceHandler(local);
    CMediaRecordersCollection* recorders = m_hub->GetMediaRecordersCollection();
    SCaptureDeviceCommand start = Recording(SCDC::CT_START_RECORDING);
    int traffic = recorders->SetupRecorder(start, CMediaRecordersCollection::REASON_MEDIA_TRAFFIC);
    ASSERT_GT(traffic, 0);
    start.m_iVideoChannel = 1;
    int manual = recorders->SetupRecorder(start, CMediaRecordersCollection::REASON_MANUAL);
    ASSERT_GT(manual, 0);
    EXPECT_TRUE(recorders->StopRecording(manual, true, CMediaRecordersCollection::REASON_MANUAL));
    EXPECT_EQ((std::vector<bool>{false, true, true}), local->m_vRecording);
}

TEST_F(RecordingServices, WhereAChannelIsRecorded)
{
    SCaptureDeviceCommand start = Recording(SCDC::CT_START_RECORDING);
    m_hub->ExecuteLocalStorageCommand(start, nullptr);
    SMediaRecorderStatus status;
    ASSERT_TRUE(m_hub->GetLocalRecordersStatus(status));
    ASSERT_EQ(1u, status.m_vRecordings.size());
    int id = status.m_vRecordings[0].m_iRecordingID;

    struct SCase
    {
        int m_iDevice;
        int m_iChannel;
        bool m_bResult;
        int m_iLocal, m_iServer, m_iOnDevice;
        bool m_bRecorded;
    };
    const SCase cases[] = {
        {DEVICE, 0, true, id, -1, -1, true},  // here
        {DEVICE, 1, true, -1, -1, 44, true},  // on the device itself
        {DEVICE, 2, true, -1, -1, -1, false}, // nowhere
        {31, 0, false, -1, -1, -1, false},    // an unregistered device
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_iDevice) + "/" + std::to_string(c.m_iChannel));
        int local = 0, server = 0, onDevice = 0;
        EXPECT_EQ(c.m_bResult,
                  m_hub->GetChannelRecordingStatus(c.m_iDevice, SCT_VIDEO_STREAM, c.m_iChannel, false, local, server,
                                                   onDevice));
        EXPECT_EQ(c.m_iLocal, local);
        EXPECT_EQ(c.m_iServer, server);
        EXPECT_EQ(c.m_iOnDevice, onDevice);
        EXPECT_EQ(c.m_bRecorded, m_hub->IsChannelBeingRecorded(c.m_iDevice, SCT_VIDEO_STREAM, c.m_iChannel, false));
    }
    int local = 0, server = 0, onDevice = 0;
    EXPECT_TRUE(m_hub->GetMediaRecordingStatus(DEVICE, 0, -1, false, local, server, onDevice));
    EXPECT_EQ(id, local);
    EXPECT_TRUE(m_hub->GetMediaRecordingStatus(DEVICE, 1, -1, true, local, server, onDevice));
    EXPECT_EQ(44, onDevice);
}

// The recording configuration task runs on the storage thread with a hub reference of its
// own, released when it runs or is dropped (the leak check of the sanitizer build sees one
// that is not).
TEST_F(RecordingServices, TheRecordingConfigurationTask)
{
    m_hub->EnqueueLocalStorageCommands(true);
    IScheduler* storage = m_hub->GetLocalStorageScheduler();
    EXPECT_EQ(ESFS_MISSING, m_hub->GetStorageFunctionalState());
    m_hub->HandleLocalRecordingConfigChange();
    EXPECT_EQ(1, storage->GetQueueLength());
    storage->Poll();
    EXPECT_EQ(0, storage->GetQueueLength());
    // The volume was measured and written to.
    EXPECT_NE(ESFS_MISSING, m_hub->GetStorageFunctionalState());
    EXPECT_NE(ESFS_READ_ONLY, m_hub->GetStorageFunctionalState());

    // One left pending is dropped, with its reference, when the hub releases its resources.
    m_hub->HandleLocalRecordingConfigChange();
    EXPECT_EQ(1, storage->GetQueueLength());
    m_hub->ReleaseAllResources();
    EXPECT_EQ(0, storage->GetQueueLength());
}

// The remover's verdict that the disk is full reaches the hub's storage state.
TEST_F(RecordingServices, AFullDiskReachesTheStorageState)
{
    m_hub->SetStorageFunctionalState(ESFS_OK);
    static_cast<IOldFilesRemoverHost*>(m_hub->GetMediaRecordersCollection())->HandleStorageFull();
    EXPECT_EQ(ESFS_FULL, m_hub->GetStorageFunctionalState());
}

TEST(RecordingServicesStatic, OnlyMP4FilesAreNotPlayedInternally)
{
    struct SCase
    {
        const wchar_t* m_wszExtension;
        bool m_bPlayable;
    };
    const SCase cases[] = {{L".mp4", false}, {L".MP4", true}, {L".flv", true}, {L"", true}, {L".mp4 ", true}};
    for (const SCase& c : cases)
        EXPECT_EQ(c.m_bPlayable, CMessagingProtocolManagement::IsInternallyPlayableMediaFile(c.m_wszExtension))
            << std::string(c.m_wszExtension, c.m_wszExtension + wcslen(c.m_wszExtension));
}

// Without a recorders collection (before the resources exist) the services answer nothing.
TEST(RecordingServicesStatic, WithoutACollectionTheServicesAnswerNothing)
{
    CMessagingProtocolManagement* hub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    hub->AddRef();
    SMediaRecorderStatus status;
    EXPECT_EQ(nullptr, hub->GetLocalRecorderConfigPtr());
    EXPECT_FALSE(hub->GetLocalRecordersStatus(status));
    EXPECT_FALSE(hub->IsRecordingToFile(L"a", L"b"));
    EXPECT_FALSE(hub->StopLocalRecording(1));
    EXPECT_EQ(0, hub->GetNumLocalRecordings());
    char buffer[32];
    EXPECT_EQ(0, hub->ReportRecordingState(buffer, sizeof(buffer)));
    hub->Release();
}

// With streamed traffic recorded, the stream a monitor makes the device start is recorded too,
// and the recording ends when the monitor stops the stream and only the recorder is left.
TEST_F(RecordingServices, AStreamStartedWhileTrafficIsRecordedIsRecordedUntilItsMonitorsLeave)
{
    m_hub->GetLocalRecorderConfigPtr()->m_bRecordMediaTraffic = true;
    auto operatorMonitor = Monitor(L"operator");
    SCaptureDeviceCommand start = Recording(SCDC::CT_START_STREAMING);
    start.m_sctMediaType = SCT_VIDEO_STREAM;
    start.m_iIndex = 0;
    start.m_emrMachineRole = SCDC::MR_NONE;
    ASSERT_TRUE(operatorMonitor->Feed(Text(start)));
    ASSERT_EQ(1, Recordings());
    SMediaRecorderStatus status;
    ASSERT_TRUE(m_hub->GetLocalRecordersStatus(status));
    EXPECT_FALSE(status.m_vRecordings[0].m_bManual);
    EXPECT_EQ(0, status.m_vRecordings[0].m_iVideoChannel);
    std::string sent = m_device.Connection()->TakeSent();
    EXPECT_EQ(1, Occurrences(sent, "Start Streaming")) << sent;

    SCaptureDeviceCommand stop = start;
    stop.m_ectType = SCDC::CT_STOP_STREAMING;
    ASSERT_TRUE(operatorMonitor->Feed(Text(stop)));
    EXPECT_EQ(0, Recordings());
    sent = m_device.Connection()->TakeSent();
    EXPECT_EQ(1, Occurrences(sent, "Stop Streaming")) << sent;
}

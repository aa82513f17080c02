/*
 * Lets tests drive a recorders collection with no real device behind it. SetUp creates the hub and
 * the collection and links them, SendDeviceRecords feeds configuration, status and extension as
 * XML messages through a context harness, and Setup asks the collection for a recorder. Results
 * come back through Commands, Recordings and Reasons. Work queued on the hub's two schedulers runs
 * when a test calls PollSending or PollStorage, so the test decides the order of the steps. Taking
 * commands or announcements empties their list, so each check sees what was added since the
 * previous one.
 */
#pragma once

// Shared by the recorders collection tests: a hub that keeps the commands sent to devices and
// runs storage and sending work on schedulers the test polls, a collection that counts its
// status announcements, and a connected device whose records the test writes.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Recording/MediaRecorder.h"
#include "Recording/MediaRecordersCollection.h"
#include "RecorderTestSupport.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/XMLMessageEnvelope.h"

namespace collectiontest
{

using recordertest::DEVICE;

// A plain copy of the command fields the tests compare, taken when the command is sent, so later
// changes to the command object do not alter the record.
struct SSentCommand
{
    int m_iType;
    int m_iDevice;
    int m_iMedia;
    int m_iIndex;
    std::vector<int> m_viIndices;
    std::wstring m_wsChain;
};

// m_wsChain is left out of the comparison: the builders below fill it with an empty text, so a
// test that cares about the chain has to look at the field itself.
inline bool operator==(const SSentCommand& a, const SSentCommand& b)
{
    return a.m_iType == b.m_iType && a.m_iDevice == b.m_iDevice && a.m_iMedia == b.m_iMedia &&
           a.m_iIndex == b.m_iIndex && a.m_viIndices == b.m_viIndices;
}

// Lets GoogleTest print commands in readable form when a comparison fails. The chain is not
// printed, just as it is not compared.
inline std::ostream& operator<<(std::ostream& out, const SSentCommand& c)
{
    out << "{type " << c.m_iType << " device " << c.m_iDevice << " media " << c.m_iMedia << " index " << c.m_iIndex
        << " indices";
    for (int i : c.m_viIndices)
        out << ' ' << i;
    return out << '}';
}

// "Start Streaming" / "Stop Streaming" of one channel; "Start Streaming Multiple Channels".
inline SSentCommand Start(ESourceChannelType media, int index, int device = DEVICE)
{
    return SSentCommand{SCaptureDeviceCommand::CT_START_STREAMING, device, media, index, {}, L""};
}
inline SSentCommand Stop(ESourceChannelType media, int index, int device = DEVICE)
{
    return SSentCommand{SCaptureDeviceCommand::CT_STOP_STREAMING, device, media, index, {}, L""};
}
inline SSentCommand Multiple(ESourceChannelType media, const std::vector<int>& indices, int device = DEVICE)
{
    // A multiple start carries its channels in the list, so the single index is expected to keep
    // whatever value a fresh command has. Reading it from a default object keeps the expectation
    // right if that default changes.
    SCaptureDeviceCommand blank;
    return SSentCommand{SCaptureDeviceCommand::CT_START_STREAMING_MULTIPLE_CHANNELS, device, media, blank.m_iIndex,
                        indices, L""};
}

// Stands in for the sending side of the protocol hub: a command ends in a list instead of on a
// connection, and both scheduler getters hand out schedulers that the tests can reach through the
// public pointers.
class CCommandsHub : public CMessagingProtocolManagement
{
public:
    CCommandsHub()
        : m_pStorage(new AutoDeleteThreadObjectImpl<CScheduler>()), m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>())
    {
        // The hub holds its own reference on each scheduler from here to the destructor, which
        // gives it back.
        m_pStorage->AddRef();
        m_pSending->AddRef();
    }
    ~CCommandsHub()
    {
        // Queued work is aborted on both schedulers before either reference is released, so work
        // left by a test that did not poll is dropped first.
        m_pStorage->AbortAll();
        m_pSending->AbortAll();
        m_pStorage->Release();
        m_pSending->Release();
    }

    bool SendCommandToDevice(SCaptureDeviceCommand& command, bool) override
    {
        // The same mutex guards TakeCommands, so a command may be recorded on one thread while the
        // test collects on another.
        std::lock_guard<std::mutex> lock(m_mCommands);
        m_vCommands.push_back(SSentCommand{command.m_ectType, command.m_iDeviceID, command.m_sctMediaType,
                                           command.m_iIndex, command.m_viIndices, command.m_wsMonitorsChain});
        // The caller is told that the command went out; this hub has no way to play a failed send.
        return true;
    }
    IScheduler* GetLocalStorageScheduler() override { return m_pStorage; }
    IScheduler* GetSendingScheduler() override { return m_pSending; }

    std::vector<SSentCommand> TakeCommands()
    {
        std::lock_guard<std::mutex> lock(m_mCommands);
        std::vector<SSentCommand> taken;
        // Swapping with an empty vector hands over the list and clears it under one lock, so no
        // command is lost or returned twice between two calls.
        taken.swap(m_vCommands);
        return taken;
    }

    CScheduler* m_pStorage;
    CScheduler* m_pSending;

private:
    std::mutex m_mCommands;
    std::vector<SSentCommand> m_vCommands;
};

// Records the manual flag of every status announcement in order and then lets the real collection
// do its work, so the behaviour under test stays the same.
class CCountingCollection : public CMediaRecordersCollection
{
public:
    void UpdateRecordingStatusChange(bool manual) override
    {
        {
            // The inner block ends the lock before the base class is called. Held across that
            // call, the mutex would deadlock if the base announced again on the same thread.
            std::lock_guard<std::mutex> lock(m_mAnnouncements);
            m_vAnnouncements.push_back(manual);
        }
        CMediaRecordersCollection::UpdateRecordingStatusChange(manual);
    }
    std::vector<bool> TakeAnnouncements()
    {
        std::lock_guard<std::mutex> lock(m_mAnnouncements);
        std::vector<bool> taken;
        taken.swap(m_vAnnouncements);
        return taken;
    }

private:
    std::mutex m_mAnnouncements;
    std::vector<bool> m_vAnnouncements;
};

// Two H.264 video channels (video 0 carries audio 0, video 1 audio 1) and two PCM audio
// channels of 8 kHz mono, all enabled.
inline CCaptureDeviceStatus DeviceStatus(int device = DEVICE)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = L"Gate";
    status.m_vVideoChannels.resize(2);
    for (int i = 0; i < 2; ++i)
    {
        CCaptureDeviceStatus::SVideoChannelStatus& video = status.m_vVideoChannels[static_cast<size_t>(i)];
        video.m_bEnabled = true;
        video.m_wsName = L"Camera" + std::to_wstring(i);
        video.m_emcCodec = EMC_H264_VIDEO;
        // Video channel i names audio channel i as its partner, so tests can predict which audio
        // belongs to a picture.
        video.m_iAttachedAudioChannel = i;
        video.m_Encoders[0].m_iWidth = 320;
        video.m_Encoders[0].m_iHeight = 240;
        video.m_Encoders[0].m_iFrameRate = 25;
        video.m_Encoders[0].m_iBitrate = 500000;
    }
    status.m_vAudioChannels.resize(2);
    for (int i = 0; i < 2; ++i)
    {
        CCaptureDeviceStatus::SAudioChannelStatus& audio = status.m_vAudioChannels[static_cast<size_t>(i)];
        audio.m_bEnabled = true;
        audio.m_wsName = L"Mic" + std::to_wstring(i);
        audio.m_emcCodec = EMC_PCM_AUDIO;
        audio.m_iSampleRate = 8000;
        audio.m_iNumChannels = 1;
        // Sample size is in bytes: 8000 samples of one channel at 2 bytes make 16000 bytes per
        // second.
        audio.m_iChannelSampleSize = 2;
    }
    return status;
}

// A hub, a connected device and a collection of the test's own on it.
class CollectionTest : public ::testing::Test
{
protected:
    CollectionTest() : m_logger(IBaseLogger::SEV_UNDEFINED) {}

    // The order matters: the hub is initialised before the collection is given a pointer to it,
    // and the root directory is set before a test can ask for a recorder. The records filled at
    // the end are only sent once a test calls SendDeviceRecords, so a test may change them first.
    void SetUp() override
    {
        m_pHub = new AutoDeleteThreadObjectImpl<CCommandsHub>();
        // Both objects are reference counted. The fixture takes one reference on each here and
        // returns it in TearDown, which is why the members are raw pointers.
        m_pHub->AddRef();
        ASSERT_TRUE(m_pHub->InitializeResources());
        m_pHub->SetLogger(&m_logger);
        m_pCollection = new AutoDeleteThreadObjectImpl<CCountingCollection>();
        m_pCollection->AddRef();
        m_pCollection->SetMessagingProtocol(m_pHub);
        m_pCollection->SetMonitorIdentifier(77);
        m_pCollection->SetXMLLogger(&m_logger);
        Configuration()->SetRootDir(recordertest::Wide(m_dir.m_sPath));
        m_configuration.m_iDeviceID = DEVICE;
        m_status = DeviceStatus();
        m_extension.m_iDeviceID = DEVICE;
    }

    void TearDown() override
    {
        // Taken down in reverse order of use: the collection goes while its hub still exists, then
        // the device harnesses, which were built with the hub pointer, and the hub itself last.
        m_pCollection->ReleaseAllResources();
        m_pCollection->Release();
        m_vOthers.clear();
        m_device.reset();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }

    CMediaRecorderConfiguration* Configuration() { return m_pCollection->GetRecorderConfiguration(); }

    // The device connects (first call) or sends its records again.
    void SendDeviceRecords()
    {
        std::string text;
        // Only the first call creates the harness and sends the configuration. Later calls reuse
        // the connection and send just status and extension, which is how a test announces a
        // changed m_status or m_extension.
        if (!m_device)
        {
            m_device.reset(new contexttest::CContextHarness(m_pHub, &m_logger));
            mu::CreateXMLMessageString(m_configuration, text);
            ASSERT_TRUE(m_device->Feed(text));
        }
        text.clear();
        mu::CreateXMLMessageString(m_status, text);
        ASSERT_TRUE(m_device->Feed(text));
        text.clear();
        mu::CreateXMLMessageString(m_extension, text);
        ASSERT_TRUE(m_device->Feed(text));
    }

    // Another device connects with the same channels.
    void ConnectDevice(int device)
    {
        // Starts from the fixture's configuration and replaces the identifier, so changes a test
        // made to m_configuration or m_extension carry over. The status is built anew and does not
        // take changes made to m_status.
        CCaptureDeviceConfiguration configuration = m_configuration;
        configuration.m_iDeviceID = device;
        CCaptureDeviceStatus status = DeviceStatus(device);
        CCaptureDeviceStatusExtension extension = m_extension;
        extension.m_iDeviceID = device;
        // The harness stays in m_vOthers until TearDown, which keeps the extra device connected
        // for the rest of the test.
        m_vOthers.emplace_back(new contexttest::CContextHarness(m_pHub, &m_logger));
        std::string text;
        mu::CreateXMLMessageString(configuration, text);
        ASSERT_TRUE(m_vOthers.back()->Feed(text));
        text.clear();
        mu::CreateXMLMessageString(status, text);
        ASSERT_TRUE(m_vOthers.back()->Feed(text));
        text.clear();
        mu::CreateXMLMessageString(extension, text);
        ASSERT_TRUE(m_vOthers.back()->Feed(text));
    }

    // Fills a start recording command and passes it straight to the collection, without going
    // through the hub. The result is whatever SetupRecorder returns; Reasons looks a recording up
    // by its identifier.
    int Setup(int video, int audio, unsigned reasons, int device = DEVICE)
    {
        SCaptureDeviceCommand command;
        command.m_ectType = SCaptureDeviceCommand::CT_START_RECORDING;
        command.m_iDeviceID = device;
        command.m_iVideoChannel = video;
        command.m_iAudioChannel = audio;
        return m_pCollection->SetupRecorder(command, reasons);
    }

    // Works in two steps, because the status lists identifiers but not reasons: it finds the entry
    // with the identifier, then uses that entry's device and channels to find the recorder. An
    // unknown identifier and a recorder that can no longer be found both give 0.
    unsigned Reasons(int identifier)
    {
        SMediaRecorderStatus status;
        m_pCollection->GetStatus(status);
        for (const auto& entry : status.m_vRecordings)
            if (entry.m_iRecordingID == identifier)
            {
                // Must outlive the use of the pointer: the scope is handed to FindRecording and is
                // destroyed only after GetRecordingReasons has been read.
                CStickyScope scope;
                CMediaRecorder* recorder =
                    m_pCollection->FindRecording(entry.m_iDeviceID, entry.m_iVideoChannel, entry.m_iAudioChannel, scope);
                return recorder ? recorder->GetRecordingReasons() : 0;
            }
        return 0;
    }

    // "video/audio" of every recording, in identifier order.
    std::vector<std::string> Recordings()
    {
        SMediaRecorderStatus status;
        m_pCollection->GetStatus(status);
        std::vector<std::string> list;
        for (const auto& entry : status.m_vRecordings)
            list.push_back(std::to_string(entry.m_iVideoChannel) + "/" + std::to_string(entry.m_iAudioChannel));
        return list;
    }

    void PollSending() { m_pHub->m_pSending->Poll(); }
    void PollStorage() { m_pHub->m_pStorage->Poll(); }

    std::vector<SSentCommand> Commands() { return m_pHub->TakeCommands(); }

    // Kept as a member so that successive Sound calls draw their packets from one source, as the
    // packets of one stream.
    recordertest::CPacketSource m_sound{SCT_AUDIO_STREAM};

    SMediaPacket Sound(int samples, unsigned long long time)
    {
        return m_sound.Packet(recordertest::Tone(samples), time, 3);
    }

    // Declared first and so destroyed last, after the harnesses, the logger and the records have
    // gone.
    mediatest::CTempDir m_dir;
    testsupport::CKeepingLogger m_logger;
    CCommandsHub* m_pHub = nullptr;
    CCountingCollection* m_pCollection = nullptr;
    std::unique_ptr<contexttest::CContextHarness> m_device;
    std::vector<std::unique_ptr<contexttest::CContextHarness>> m_vOthers;
    CCaptureDeviceConfiguration m_configuration;
    CCaptureDeviceStatus m_status;
    CCaptureDeviceStatusExtension m_extension;
};

} // namespace collectiontest

// The recorders collection: packets filed at once or through the recording ring, the ring
// running full and going corrupt, starting and stopping with the device's stream commands,
// resuming saved recordings, write failures and the recording storage commands.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "../Registry/MonitorTestSupport.h"
#include "CollectionTestSupport.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Wire/MediaPacket.h"

namespace
{

using namespace collectiontest;
using recordertest::DescribedSets;
using recordertest::FileSize;

typedef CMediaRecordersCollection CMRC;

class RecordersCollection : public CollectionTest
{
protected:
    void SetUp() override
    {
        CollectionTest::SetUp();
        SendDeviceRecords();
        Commands();
    }

    // The WAV file of the only recording set.
    unsigned long long RecordedBytes()
    {
        std::vector<std::string> sets = DescribedSets(m_dir.m_sPath);
        return sets.size() == 1 ? FileSize(sets[0] + ".WAV") : 0;
    }

    bool FilingScheduled()
    {
        return m_pHub->m_pStorage->FindTask(nullptr, &CMRC::TimeToFileMediaPackets, m_pCollection, 0);
    }

    int RingBytes()
    {
        CStickyScope scope;
        CSafeStreamBuffer* ring = m_pCollection->GetRecordingBuffer(scope);
        return ring ? ring->GetReadQueueLength() : -1;
    }

    unsigned long long Dropped(int video, int audio)
    {
        CStickyScope scope;
        CMediaRecorder* recorder = m_pCollection->FindRecording(DEVICE, video, audio, scope);
        return recorder ? recorder->GetDroppedPackets() : 0;
    }

    unsigned long long m_ullTime = 5000000;
    SMediaPacket Next(int samples) { return Sound(samples, m_ullTime += 125000); }
};

TEST_F(RecordersCollection, WithoutARingPacketsAreWrittenAtOnceAndWithOneThroughTheStorageThread)
{
    ASSERT_EQ(1, Setup(-1, 0, CMRC::REASON_MANUAL));
    m_pCollection->HandleMediaPacket(Next(1000));
    unsigned long long first = RecordedBytes();
    EXPECT_GT(first, 2000u);
    m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_EQ(first + 2000, RecordedBytes()) << "written on the calling thread";
    EXPECT_FALSE(FilingScheduled());

    // A ring from now on: the input side only copies.
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(64 * 1024));
    unsigned long long before = RecordedBytes();
    m_pCollection->HandleMediaPacket(Next(1000));
    m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_EQ(before, RecordedBytes());
    EXPECT_EQ(2 * (2000 + CMRC::RING_RECORD_HEADER_SIZE), RingBytes());
    EXPECT_TRUE(FilingScheduled());
    PollStorage();
    EXPECT_EQ(before + 4000, RecordedBytes());
    EXPECT_EQ(0, RingBytes());
    EXPECT_FALSE(FilingScheduled());

    // An empty packet and a packet no recorder wants never enter the ring.
    SMediaPacket empty = Next(1000);
    empty.m_iPayloadLength = 0;
    m_pCollection->HandleMediaPacket(empty);
    SMediaPacket other = Next(1000);
    other.m_iChannelIndex = 1;
    m_pCollection->HandleMediaPacket(other);
    EXPECT_EQ(0, RingBytes());
    EXPECT_FALSE(FilingScheduled());

    // A ring holding data is kept when the size goes to 0; once empty it goes.
    m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_FALSE(m_pCollection->SetRecordingBuffer(0));
    EXPECT_LT(0, RingBytes());
    PollStorage();
    EXPECT_TRUE(m_pCollection->SetRecordingBuffer(0));
    EXPECT_EQ(-1, RingBytes());
    before = RecordedBytes();
    m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_EQ(before + 2000, RecordedBytes());
    EXPECT_FALSE(m_pCollection->SetRecordingBuffer(-1));
}

// The storage side falls behind: what does not fit is dropped, counted for every recorder that
// wanted it, shown in the state lines and warned about once per burst with the count.
TEST_F(RecordersCollection, ARingFullDropsCountedPerRecorderWithOneWarningPerBurst)
{
    ASSERT_EQ(1, Setup(-1, 0, CMRC::REASON_MANUAL));
    ASSERT_EQ(2, Setup(0, 0, CMRC::REASON_MANUAL)) << "video 0 with its audio";
    ASSERT_EQ(3, Setup(-1, 1, CMRC::REASON_MANUAL));
    // Room for one record of 2,000 bytes.
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(3000));
    const wchar_t WARNING[] = L"Cannot buffer media packet for recording";

    m_pCollection->HandleMediaPacket(Next(1000));
    for (int i = 0; i < 3; ++i)
        m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_EQ(1, m_logger.CountAt(WARNING, IBaseLogger::SEV_WARNING));
    EXPECT_EQ(3u, Dropped(-1, 0));
    EXPECT_EQ(3u, Dropped(0, 0));
    EXPECT_EQ(0u, Dropped(-1, 1)) << "not a packet of this recorder";
    EXPECT_EQ(3u, m_pCollection->GetDroppedPacketsCount());
    int at = m_logger.Find(WARNING);
    ASSERT_LE(0, at);
    std::wstring record = m_logger.XML()[static_cast<size_t>(at)];
    EXPECT_NE(std::wstring::npos, record.find(L"Allocation size")) << record;
    EXPECT_NE(std::wstring::npos, record.find(L"Available size")) << record;
    EXPECT_NE(std::wstring::npos, record.find(L"Dropped packets")) << record;

    // The storage thread catches up; the next packet fits, then a second burst.
    PollStorage();
    m_pCollection->HandleMediaPacket(Next(1000));
    m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_EQ(2, m_logger.CountAt(WARNING, IBaseLogger::SEV_WARNING));
    EXPECT_EQ(4u, Dropped(-1, 0));

    char state[2048];
    int length = m_pCollection->ReportState(state, sizeof(state));
    ASSERT_LT(0, length);
    std::string text(state, static_cast<size_t>(length));
    EXPECT_NE(std::string::npos, text.find("aud=0 online=1 create-failed=0 rec1=1 closef=0 dropped=4")) << text;
    EXPECT_NE(std::string::npos, text.find("vid=-1 aud=1 online=1 create-failed=0 rec1=0 closef=0 dropped=0")) << text;

    // A ring smaller than the record never takes it: warned once until a packet fits.
    PollStorage();
    m_pCollection->HandleMediaPacket(Next(100));
    PollStorage();
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(0));
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(1000));
    int warnings = m_logger.CountAt(WARNING, IBaseLogger::SEV_WARNING);
    for (int i = 0; i < 3; ++i)
        m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_EQ(warnings + 1, m_logger.CountAt(WARNING, IBaseLogger::SEV_WARNING));
    m_pCollection->HandleMediaPacket(Next(100));
    m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_EQ(warnings + 2, m_logger.CountAt(WARNING, IBaseLogger::SEV_WARNING));
}

TEST_F(RecordersCollection, ACorruptRingEndsTheFilingRunAndIsResetWhereItCannotBeRead)
{
    ASSERT_EQ(1, Setup(-1, 0, CMRC::REASON_MANUAL));
    struct SCase
    {
        const char* m_szName;
        int m_iBlock;      // bytes committed
        int m_iLength;     // data length in the descriptor
        const wchar_t* m_wszMessage;
        IBaseLogger::Severity m_eSeverity;
        bool m_bReset;
    };
    const SCase cases[] = {
        {"shorter than a descriptor", 20, 0, L"Cannot extract media packet from recording buffer",
         IBaseLogger::SEV_ERROR, false},
        {"no data", 48, 0, L"Negative media packet data length", IBaseLogger::SEV_ERROR, true},
        {"negative length", 60, -5, L"Negative media packet data length", IBaseLogger::SEV_ERROR, true},
        {"longer than the block", 148, 500,
         L"Available read size for recording media packet too small", IBaseLogger::SEV_WARNING, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        ASSERT_TRUE(m_pCollection->SetRecordingBuffer(0) || true);
        ASSERT_TRUE(m_pCollection->SetRecordingBuffer(8192));
        CStickyScope scope;
        CSafeStreamBuffer* ring = m_pCollection->GetRecordingBuffer(scope);
        ASSERT_NE(nullptr, ring);
        ring->Reset();
        char* block = ring->AllocateBlock(c.m_iBlock);
        ASSERT_NE(nullptr, block);
        std::memset(block, 0, static_cast<size_t>(c.m_iBlock));
        if (c.m_iBlock >= 36)
            std::memcpy(block + 32, &c.m_iLength, 4);
        ASSERT_TRUE(ring->CommitWrittenBlock(block, c.m_iBlock));
        int before = m_logger.CountAt(c.m_wszMessage, c.m_eSeverity);
        EXPECT_EQ(0, m_pCollection->FileNextBufferedMediaPackets());
        EXPECT_EQ(before + 1, m_logger.CountAt(c.m_wszMessage, c.m_eSeverity));
        EXPECT_EQ(c.m_bReset ? 0 : c.m_iBlock, ring->GetReadQueueLength());
        ring->Reset();
    }
    EXPECT_TRUE(DescribedSets(m_dir.m_sPath).empty()) << "nothing was filed";
}

// Ten records per run, so that other storage work interleaves; what is left is filed by the
// next run without waiting for another packet.
TEST_F(RecordersCollection, AFilingRunFilesAtMostTenRecordsAndTheRestFollows)
{
    ASSERT_EQ(1, Setup(-1, 0, CMRC::REASON_MANUAL));
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(256 * 1024));
    for (int i = 0; i < 15; ++i)
        m_pCollection->HandleMediaPacket(Next(100));
    EXPECT_EQ(10, m_pCollection->FileNextBufferedMediaPackets());
    EXPECT_EQ(5 * (200 + CMRC::RING_RECORD_HEADER_SIZE), RingBytes());
    EXPECT_EQ(5, m_pCollection->FileNextBufferedMediaPackets());
    EXPECT_EQ(0, m_pCollection->FileNextBufferedMediaPackets());

    // Through the scheduled task: a run leaves five and asks for the next run.
    for (int i = 0; i < 15; ++i)
        m_pCollection->HandleMediaPacket(Next(100));
    m_pHub->m_pStorage->RemoveTask(nullptr, &CMRC::TimeToFileMediaPackets);
    bool reschedule = false;
    CMRC::TimeToFileMediaPackets(m_pHub->m_pStorage, m_pCollection, 0, reschedule);
    EXPECT_EQ(5 * (200 + CMRC::RING_RECORD_HEADER_SIZE), RingBytes());
    EXPECT_TRUE(FilingScheduled());
    PollStorage();
    EXPECT_EQ(0, RingBytes());
    EXPECT_EQ(30u * 200u, RecordedBytes() - 44u) << "every sample after the WAV header";
}

// What the ring holds when a recording stops or its device disconnects belongs to the set being
// closed: it is filed first, however many runs it takes, instead of being lost or reopening a set.
// The same when every set is ended in order at once (a restart of the listeners): the
// recording stays, and its next packet begins a new set.
TEST_F(RecordersCollection, PacketsBufferedBeforeAStopOrADisconnectionEndInTheClosedSet)
{
    ILocalStorageCommandExecutor* executor = m_pCollection;
    enum EEnd
    {
        E_STOP,
        E_DISCONNECTION,
        E_ALL_SETS
    };
    for (EEnd end : {E_STOP, E_DISCONNECTION, E_ALL_SETS})
    {
        SCOPED_TRACE(end == E_DISCONNECTION ? "disconnection" : end == E_STOP ? "stop command" : "all sets ended");
        std::vector<std::string> before = DescribedSets(m_dir.m_sPath);
        int id = Setup(-1, 0, CMRC::REASON_MANUAL);
        ASSERT_LT(0, id);
        ASSERT_TRUE(m_pCollection->SetRecordingBuffer(256 * 1024));
        for (int i = 0; i < 25; ++i)
            m_pCollection->HandleMediaPacket(Next(100));
        m_pHub->m_pStorage->RemoveTask(nullptr, &CMRC::TimeToFileMediaPackets);
        if (end == E_DISCONNECTION)
        {
            m_pCollection->HandleDeviceDisconnection(DEVICE);
            PollStorage();
        }
        else if (end == E_STOP)
            executor->StopRecording(id);
        else
            EXPECT_TRUE(m_pCollection->EndCurrentFilesInOrder(10000));
        EXPECT_EQ(0, RingBytes());
        auto newSets = [&]() {
            std::vector<std::string> sets;
            for (const std::string& set : DescribedSets(m_dir.m_sPath))
                if (std::find(before.begin(), before.end(), set) == before.end())
                    sets.push_back(set);
            return sets;
        };
        std::vector<std::string> sets = newSets();
        ASSERT_EQ(1u, sets.size());
        EXPECT_EQ(25u * 200u + 44u, FileSize(sets[0] + ".WAV"));
        if (end == E_ALL_SETS)
        {
            CStickyScope scope;
            EXPECT_NE(nullptr, m_pCollection->FindRecording(DEVICE, -1, 0, scope));
            ASSERT_TRUE(m_pCollection->SetRecordingBuffer(0));
            m_ullTime += 1000000;
            m_pCollection->HandleMediaPacket(Next(100));
            EXPECT_EQ(2u, newSets().size());
            EXPECT_EQ(25u * 200u + 44u, FileSize(sets[0] + ".WAV"));
        }
        m_pCollection->StopRecording(id, false, 31);
        ASSERT_TRUE(m_pCollection->SetRecordingBuffer(0));
    }
}

// Packets find their recorders through an index by stream. It follows the recordings as they
// start, stop, roll over to a new file and lose their device, and as everything stops: a packet
// goes to the recorders of its stream only, and one no recorder wants never enters the ring.
TEST_F(RecordersCollection, PacketsReachTheRecordersOfTheirStreamAsRecordingsComeAndGo)
{
    auto allBytes = [&]() {
        unsigned long long total = 0;
        for (const std::string& set : DescribedSets(m_dir.m_sPath))
            total += FileSize(set + ".WAV");
        return total;
    };
    // The bytes of the set the recorder of the audio channel writes now; 0 without one.
    auto currentBytes = [&](int audio) {
        CStickyScope scope;
        CMediaRecorder* recorder = m_pCollection->FindRecording(DEVICE, -1, audio, scope);
        if (!recorder || recorder->GetBasePath().empty())
            return 0ull;
        const std::wstring& base = recorder->GetBasePath();
        return FileSize(std::string(base.begin(), base.end()) + ".WAV");
    };
    auto on = [&](int audio) {
        SMediaPacket packet = Next(100);
        packet.m_iChannelIndex = audio;
        return packet;
    };

    int first = Setup(-1, 0, CMRC::REASON_MANUAL);
    int second = Setup(-1, 1, CMRC::REASON_MOTION);
    ASSERT_EQ(1, first);
    ASSERT_EQ(2, second);
    m_pCollection->HandleMediaPacket(on(0));
    m_pCollection->HandleMediaPacket(on(1));
    ASSERT_EQ(244u, currentBytes(0));
    ASSERT_EQ(244u, currentBytes(1));

    // Each packet to its own stream's recorder only.
    struct SStep
    {
        int m_iAudio;
        unsigned long long m_ullGrowth0;
        unsigned long long m_ullGrowth1;
    };
    for (const SStep& step : {SStep{0, 200, 0}, SStep{1, 0, 200}, SStep{0, 200, 0}})
    {
        unsigned long long before0 = currentBytes(0), before1 = currentBytes(1);
        m_pCollection->HandleMediaPacket(on(step.m_iAudio));
        EXPECT_EQ(before0 + step.m_ullGrowth0, currentBytes(0)) << "audio " << step.m_iAudio;
        EXPECT_EQ(before1 + step.m_ullGrowth1, currentBytes(1)) << "audio " << step.m_iAudio;
    }

    // Stopped: its stream's packets are not filed anywhere.
    ASSERT_TRUE(m_pCollection->StopRecording(first, false, CMRC::REASON_ALL));
    unsigned long long total = allBytes();
    m_pCollection->HandleMediaPacket(on(0));
    EXPECT_EQ(total, allBytes());

    // Started again: a new recorder, listed under the stream.
    int again = Setup(-1, 0, CMRC::REASON_MANUAL);
    ASSERT_EQ(3, again);
    m_pCollection->HandleMediaPacket(on(0));
    EXPECT_EQ(244u, currentBytes(0));

    // The file rolls over at its size limit; the recorder keeps its packets in the next set.
    size_t setsBefore = DescribedSets(m_dir.m_sPath).size();
    Configuration()->m_llFileSizeSplitThreshold = 250;
    m_pCollection->HandleMediaPacket(on(0));
    Configuration()->m_llFileSizeSplitThreshold = 0;
    EXPECT_EQ(setsBefore + 1, DescribedSets(m_dir.m_sPath).size());
    EXPECT_EQ(244u, currentBytes(0));
    m_pCollection->HandleMediaPacket(on(0));
    EXPECT_EQ(444u, currentBytes(0));

    // The device leaves: the recording without the manual reason ends and its stream with it;
    // the manual one stays listed.
    m_pCollection->HandleDeviceDisconnection(DEVICE);
    PollStorage();
    EXPECT_EQ((std::vector<std::string>{"-1/0"}), Recordings());
    total = allBytes();
    m_pCollection->HandleMediaPacket(on(1));
    EXPECT_EQ(total, allBytes());
    m_pCollection->HandleMediaPacket(on(0));
    EXPECT_EQ(total + 244u, allBytes()) << "the manual recording goes on in a new set";

    // With a ring: only wanted packets are copied into it.
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(64 * 1024));
    m_pCollection->HandleMediaPacket(on(1));
    EXPECT_EQ(0, RingBytes());
    m_pCollection->HandleMediaPacket(on(0));
    EXPECT_EQ(200 + CMRC::RING_RECORD_HEADER_SIZE, RingBytes());
    PollStorage();
    EXPECT_EQ(0, RingBytes());

    // Everything stopped: nothing is wanted any more.
    m_pCollection->StopAllRecordings();
    m_pCollection->HandleMediaPacket(on(0));
    EXPECT_EQ(0, RingBytes());
    EXPECT_FALSE(FilingScheduled());
}

// An orderly shutdown writes out what the ring still holds before the recordings end.
TEST_F(RecordersCollection, PacketsBufferedAtTheShutdownEndInTheirSet)
{
    ASSERT_LT(0, Setup(-1, 0, CMRC::REASON_MANUAL));
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(256 * 1024));
    for (int i = 0; i < 25; ++i)
        m_pCollection->HandleMediaPacket(Next(100));
    // The storage thread has stopped: its filing run never comes.
    m_pHub->m_pStorage->RemoveTask(nullptr, &CMRC::TimeToFileMediaPackets);
    ASSERT_LT(0, RingBytes());
    m_pCollection->ReleaseAllResources();
    EXPECT_EQ(25u * 200u + 44u, RecordedBytes());
}

TEST_F(RecordersCollection, StartingAndStoppingSendTheStreamCommandsOnlyWhereNeeded)
{
    // Video 0 alone takes its attached audio 0; both streams are asked for, with this
    // monitor first in the chain.
    int first = Setup(0, -1, CMRC::REASON_MANUAL);
    ASSERT_EQ(1, first);
    std::vector<SSentCommand> sent = Commands();
    EXPECT_EQ((std::vector<SSentCommand>{Start(SCT_VIDEO_STREAM, 0), Start(SCT_AUDIO_STREAM, 0)}), sent);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(0u, sent[0].m_wsChain.find(L"77")) << std::string(sent[0].m_wsChain.begin(), sent[0].m_wsChain.end());
    EXPECT_EQ((std::vector<bool>{true}), m_pCollection->TakeAnnouncements());

    // The same pair only gains reasons.
    EXPECT_EQ(first, Setup(0, 0, CMRC::REASON_MOTION));
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(CMRC::REASON_MANUAL | CMRC::REASON_MOTION, Reasons(first));
    EXPECT_EQ((std::vector<bool>{false}), m_pCollection->TakeAnnouncements());
    EXPECT_EQ(first, Setup(0, 0, CMRC::REASON_MOTION));
    EXPECT_TRUE(m_pCollection->TakeAnnouncements().empty()) << "nothing changed";

    // A second recorder shares video 0.
    int second = Setup(0, 1, CMRC::REASON_MANUAL);
    ASSERT_EQ(2, second);
    EXPECT_EQ((std::vector<SSentCommand>{Start(SCT_VIDEO_STREAM, 0), Start(SCT_AUDIO_STREAM, 1)}), Commands());

    // Removing one reason of two leaves the recording and its streams.
    EXPECT_FALSE(m_pCollection->StopRecording(first, true, CMRC::REASON_MANUAL));
    EXPECT_EQ(CMRC::REASON_MOTION, Reasons(first));
    EXPECT_TRUE(Commands().empty());

    // Stopping the second lets go of audio 1 only: video 0 is still recorded.
    EXPECT_TRUE(m_pCollection->StopRecording(second, true, CMRC::REASON_ALL));
    EXPECT_EQ((std::vector<SSentCommand>{Stop(SCT_AUDIO_STREAM, 1)}), Commands());
    EXPECT_TRUE(m_pCollection->StopRecording(first, true, CMRC::REASON_MOTION));
    EXPECT_EQ((std::vector<SSentCommand>{Stop(SCT_VIDEO_STREAM, 0), Stop(SCT_AUDIO_STREAM, 0)}), Commands());
    EXPECT_FALSE(m_pCollection->StopRecording(first, true, CMRC::REASON_ALL)) << "gone already";
    EXPECT_TRUE(Recordings().empty());

    // Disabled channels.
    m_status.m_vVideoChannels[1].m_bEnabled = false;
    m_status.m_vAudioChannels[1].m_bEnabled = false;
    SendDeviceRecords();
    EXPECT_EQ(-1, Setup(1, -1, CMRC::REASON_MANUAL)) << "disabled video, no audio asked for";
    EXPECT_EQ(-1, Setup(-1, 1, CMRC::REASON_MANUAL)) << "disabled audio, no video";
    int audioOnly = Setup(1, 0, CMRC::REASON_MANUAL);
    EXPECT_EQ(3, audioOnly) << "the disabled video is dropped, the audio stays";
    EXPECT_EQ((std::vector<std::string>{"-1/0"}), Recordings());
    int videoOnly = Setup(0, 1, CMRC::REASON_MANUAL);
    EXPECT_EQ(4, videoOnly);
    EXPECT_EQ((std::vector<std::string>{"-1/0", "0/-1"}), Recordings());
    Commands();

    // Identifiers are never given again.
    EXPECT_TRUE(m_pCollection->StopRecording(audioOnly, true, CMRC::REASON_MANUAL));
    EXPECT_EQ(5, Setup(-1, 0, CMRC::REASON_MANUAL));
    CStickyScope scope;
    CMediaRecorder* made = m_pCollection->CreateNewRecorder(DEVICE, scope);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(6, made->GetIdentifier());
}

TEST_F(RecordersCollection, SavedManualRecordingsAreResumedOnceEach)
{
    m_pCollection->AllowToRecordRemoteDevices(true);
    auto entry = [](int id, int device, int video, int audio, bool manual) {
        SMediaRecorderStatus::SRecordingProperties properties;
        properties.m_iRecordingID = id;
        properties.m_iDeviceID = device;
        properties.m_iVideoChannel = video;
        properties.m_iAudioChannel = audio;
        properties.m_bManual = manual;
        return properties;
    };
    SMediaRecorderStatus saved;
    saved.m_vRecordings = {
        entry(7, DEVICE, 0, 0, false),    // not manual
        entry(8, DEVICE, 0, 0, true),     // video 0 with audio 0
        entry(9, DEVICE, -1, 1, true),    // audio 1 alone
        entry(10, DEVICE, -1, -1, true),  // nothing to record
        entry(11, 99, 1, -1, true),       // a device that is not connected
        entry(12, DEVICE, 0, 0, true),    // the same pair again
    };
    EXPECT_EQ(4, m_pCollection->StartRecordersFromSavedStatus(saved));
    EXPECT_EQ((std::vector<std::string>{"0/0", "-1/1", "1/-1", "-1/0"}), Recordings())
        << "the repeated pair adds an audio-only recorder only for its audio";
    EXPECT_EQ(1, m_logger.CountAt(L"Recording is not manual", IBaseLogger::SEV_WARNING));
    EXPECT_EQ(1, m_logger.CountAt(L"Recording has no video and no audio channel", IBaseLogger::SEV_WARNING));
    EXPECT_EQ(1, m_logger.CountAt(L"Recording will not start as the device is not reachable", IBaseLogger::SEV_WARNING));
    EXPECT_EQ(1, m_logger.CountAt(L"Recordings Resumed", IBaseLogger::SEV_WARNING));
    EXPECT_EQ((std::vector<SSentCommand>{Start(SCT_VIDEO_STREAM, 0), Start(SCT_AUDIO_STREAM, 0),
                                         Start(SCT_AUDIO_STREAM, 1), Start(SCT_AUDIO_STREAM, 0)}),
              Commands())
        << "nothing for the device that is not connected";
    CStickyScope scope;
    CMediaRecorder* offline = m_pCollection->FindRecording(99, 1, -1, scope);
    ASSERT_NE(nullptr, offline);
    EXPECT_FALSE(offline->IsOnline());

    // Resuming the same list again creates nothing.
    EXPECT_EQ(0, m_pCollection->StartRecordersFromSavedStatus(saved));
    EXPECT_EQ(4u, Recordings().size());

    // Devices of other servers only when allowed.
    m_pCollection->StopAllRecordings();
    m_pCollection->AllowToRecordRemoteDevices(false);
    EXPECT_EQ(0, m_pCollection->StartRecordersFromSavedStatus(saved));
    EXPECT_EQ(5, m_logger.CountAt(L"Recording is not from a local device and not recording from remote devices",
                                  IBaseLogger::SEV_WARNING));
}

// After a restart the resumed recording starts a set of its own: the set that was being written
// when the process ended keeps its name and its bytes.
TEST_F(RecordersCollection, AResumedRecordingNeverReopensTheSetOfTheEndedProcess)
{
    m_pCollection->AllowToRecordRemoteDevices(true);
    ASSERT_EQ(1, Setup(-1, 0, CMRC::REASON_MANUAL));
    for (int i = 0; i < 3; ++i)
        m_pCollection->HandleMediaPacket(Next(1000));
    SMediaRecorderStatus saved;
    m_pCollection->GetStatus(saved);
    std::vector<std::string> before = DescribedSets(m_dir.m_sPath);
    ASSERT_EQ(1u, before.size());
    unsigned long long size = FileSize(before[0] + ".WAV");
    m_pCollection->FlushAllFiles();

    // The new process: another collection on the same folders, within the same second.
    CCountingCollection* restarted = new AutoDeleteThreadObjectImpl<CCountingCollection>();
    restarted->AddRef();
    restarted->SetMessagingProtocol(m_pHub);
    restarted->GetRecorderConfiguration()->SetRootDir(recordertest::Wide(m_dir.m_sPath));
    restarted->AllowToRecordRemoteDevices(true);
    EXPECT_EQ(1, restarted->StartRecordersFromSavedStatus(saved));
    EXPECT_EQ(0, restarted->StartRecordersFromSavedStatus(saved)) << "never twice";
    for (int i = 0; i < 3; ++i)
        restarted->HandleMediaPacket(Next(1000));
    restarted->ReleaseAllResources();
    restarted->Release();

    std::vector<std::string> after = DescribedSets(m_dir.m_sPath);
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(size, FileSize(before[0] + ".WAV")) << "the old set is untouched";
    std::string added = after[0] == before[0] ? after[1] : after[0];
    EXPECT_EQ(44u + 6000u, FileSize(added + ".WAV"));
}

// A write failure: the remover first; when it frees nothing (also when it finds the space
// free), Full or Faulty by the free space, but only from OK or Limited; the recorder then
// waits for its retry interval instead of trying again with every packet.
TEST_F(RecordersCollection, AWriteFailureRunsTheRemoverThenReportsFullOrFaulty)
{
    // The recordings root is a file: no folder can be made in it.
    std::string blocked = m_dir.m_sPath + "/blocked";
    std::ofstream(blocked) << "x";
    Configuration()->SetRootDir(recordertest::Wide(blocked));
    unsigned long long freeBytes = 0;
    m_pCollection->SetDiskSpaceProbe([&](const wchar_t*, unsigned long long& total, unsigned long long& available) {
        total = 256ULL * 1024 * 1024 * 1024;
        available = freeBytes;
        return true;
    });
    struct SCase
    {
        const char* m_szName;
        bool m_bDeleteOldFiles;
        unsigned long long m_ullFree;
        EStorageFunctionalState m_eBefore;
        EStorageFunctionalState m_eAfter;
    };
    const unsigned long long GB = 1024ULL * 1024 * 1024;
    const SCase cases[] = {
        {"no room", false, GB / 2, ESFS_OK, ESFS_FULL},
        {"room", false, 10 * GB, ESFS_OK, ESFS_FAULTY},
        {"limited, no room", false, GB / 2, ESFS_LIMITED, ESFS_FULL},
        {"already faulty", false, GB / 2, ESFS_FAULTY, ESFS_FAULTY},
        {"unknown", false, 10 * GB, ESFS_UNKNOWN, ESFS_UNKNOWN},
        // The remover finds the space free: the volume itself fails.
        {"remover finds room", true, 200 * GB, ESFS_OK, ESFS_FAULTY},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        Configuration()->m_bDeleteOldFiles = c.m_bDeleteOldFiles;
        freeBytes = c.m_ullFree;
        m_pHub->SetStorageFunctionalState(c.m_eBefore);
        int id = Setup(-1, 0, CMRC::REASON_MANUAL);
        ASSERT_LT(0, id);
        m_pCollection->HandleMediaPacket(Next(1000));
        EXPECT_EQ(c.m_eAfter, m_pHub->GetStorageFunctionalState());
        CStickyScope scope;
        CMediaRecorder* recorder = m_pCollection->FindRecording(DEVICE, -1, 0, scope);
        ASSERT_NE(nullptr, recorder);
        EXPECT_TRUE(recorder->IsCreateFailed());
        EXPECT_TRUE(m_pCollection->StopRecording(id, false, CMRC::REASON_ALL));
    }
    // The remover's own verdict of a full disk reaches the hub.
    m_pHub->SetStorageFunctionalState(ESFS_OK);
    m_pCollection->HandleStorageFull();
    EXPECT_EQ(ESFS_FULL, m_pHub->GetStorageFunctionalState());
}

TEST_F(RecordersCollection, TheRecordingStorageCommandsAnswerWhatReallyHappened)
{
    ILocalStorageCommandExecutor* executor = m_pCollection;
    SCaptureDeviceCommand start;
    start.m_ectType = SCaptureDeviceCommand::CT_START_RECORDING;
    start.m_iDeviceID = DEVICE;
    start.m_iAudioChannel = 0;
    executor->SetupRecorder(start);
    ASSERT_EQ((std::vector<std::string>{"-1/0"}), Recordings());
    EXPECT_EQ(CMRC::REASON_MANUAL, Reasons(1));

    // Kept by motion: the manual stop does not end it and says so.
    EXPECT_EQ(1, Setup(-1, 0, CMRC::REASON_MOTION));
    executor->StopRecording(1);
    EXPECT_EQ(1, m_logger.CountAt(L"Recording not stopped", IBaseLogger::SEV_WARNING));
    EXPECT_EQ(CMRC::REASON_MOTION, Reasons(1));
    m_pCollection->StopRecording(1, true, CMRC::REASON_MOTION);
    executor->StopRecording(1);
    EXPECT_EQ(2, m_logger.CountAt(L"Recording not stopped", IBaseLogger::SEV_WARNING)) << "unknown by now";

    SCaptureDeviceCommand disabled = start;
    m_status.m_vAudioChannels[1].m_bEnabled = false;
    SendDeviceRecords();
    disabled.m_iAudioChannel = 1;
    executor->SetupRecorder(disabled);
    EXPECT_EQ(1, m_logger.CountAt(L"Recording not started", IBaseLogger::SEV_WARNING));

    // Other storage commands are refused to their sender.
    monitortest::CMonitorContext monitor(m_pHub, &m_logger, true, true, ECF_VUZ_XML);
    monitor.TakeSent();
    SCaptureDeviceCommand list;
    list.m_ectType = SCaptureDeviceCommand::CT_GET_RECORDINGS_LIST;
    list.m_iDeviceID = DEVICE;
    executor->SendRecordingsList(list, monitor.Get());
    EXPECT_NE(std::string::npos, monitor.TakeSent().find("Device Command Rejected"));
}

TEST_F(RecordersCollection, FilesBeingWrittenAreKnownToTheRemoverAndTheUploads)
{
    ASSERT_EQ(1, Setup(-1, 0, CMRC::REASON_MANUAL));
    m_pCollection->HandleMediaPacket(Next(1000));
    std::vector<std::string> sets = DescribedSets(m_dir.m_sPath);
    ASSERT_EQ(1u, sets.size());
    std::wstring base = recordertest::Wide(sets[0]);
    EXPECT_TRUE(m_pCollection->IsFileBeingWritten(base + L".WAV"));
    EXPECT_TRUE(m_pCollection->IsFileBeingWritten(base + L".mif"));
    EXPECT_FALSE(m_pCollection->IsFileBeingWritten(base + L"0.WAV"));
    EXPECT_FALSE(m_pCollection->IsFileBeingWritten(base + L".WAV/x"));
    // The remover's own spelling of the folder.
    size_t slash = base.find_last_of(L'/');
    EXPECT_TRUE(m_pCollection->IsFileBeingWritten(base.substr(0, slash) + L"//" + base.substr(slash + 1) + L".mfd"));
    CStickyScope scope;
    CMediaRecorder* recorder = m_pCollection->FindRecording(DEVICE, -1, 0, scope);
    ASSERT_NE(nullptr, recorder);
    EXPECT_TRUE(m_pCollection->IsWritingFile(recorder->GetRelativeFolder(), recorder->GetMediaFileName()));
    EXPECT_EQ(1, m_pCollection->FlushAllFiles());

    // Closing at the next packet (midnight) and at once.
    m_pCollection->CloseAllInternalFiles(false);
    EXPECT_TRUE(recorder->IsClosePending());
    m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_EQ(2u, DescribedSets(m_dir.m_sPath).size());
    m_pCollection->CloseAllInternalFiles(true);
    EXPECT_FALSE(m_pCollection->IsFileBeingWritten(base + L".WAV"));
    EXPECT_TRUE(recorder->GetMediaFileName().empty());

    // Status and the total bit rate: video 0 at 500 kbit/s when recorded.
    ASSERT_EQ(2, Setup(0, 0, CMRC::REASON_MANUAL));
    EXPECT_EQ(500000, m_pCollection->CalculateTotalBitrate());
    m_pCollection->StopAllRecordings();
    char state[64];
    EXPECT_EQ(static_cast<int>(std::strlen("No recordings.\r\n")), m_pCollection->ReportState(state, sizeof(state)));
    EXPECT_STREQ("No recordings.\r\n", state);
}

// Input threads hand packets to the ring while the storage thread files them.
class RecordersCollectionThreads : public RecordersCollection
{
};

// Label "threads": RecordersCollectionThreads.*
TEST_F(RecordersCollectionThreads, EveryPacketIsFiledOnce)
{
    ASSERT_EQ(1, Setup(-1, 0, CMRC::REASON_MANUAL));
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(4 * 1024 * 1024));
    const int THREADS = 3;
    const int PACKETS = 200;
    std::vector<recordertest::CPacketSource> sources(THREADS, recordertest::CPacketSource(SCT_AUDIO_STREAM));
    std::vector<std::vector<SMediaPacket>> packets(THREADS);
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < PACKETS; ++i)
            packets[static_cast<size_t>(t)].push_back(sources[static_cast<size_t>(t)].Packet(
                recordertest::Tone(50), 5000000ULL + static_cast<unsigned long long>(i * THREADS + t) * 1000, 3));
    std::atomic<bool> done(false);
    std::thread storage([&] {
        while (!done.load())
        {
            PollStorage();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> inputs;
    for (int t = 0; t < THREADS; ++t)
        inputs.emplace_back([&, t] {
            for (const SMediaPacket& packet : packets[static_cast<size_t>(t)])
                m_pCollection->HandleMediaPacket(packet);
        });
    for (std::thread& input : inputs)
        input.join();
    for (int i = 0; i < 2000 && RingBytes() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    storage.join();
    PollStorage();
    EXPECT_EQ(0u, m_pCollection->GetDroppedPacketsCount());
    EXPECT_EQ(0, RingBytes());
    EXPECT_EQ(44u + THREADS * PACKETS * 100u, RecordedBytes());
}

// Recordings start and stop while input threads hand packets in: the index the packets are looked
// up in changes under them, and the recording that runs all along still gets every packet.
TEST_F(RecordersCollectionThreads, RecordingsComeAndGoWhilePacketsArrive)
{
    ASSERT_EQ(1, Setup(-1, 0, CMRC::REASON_MANUAL));
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(4 * 1024 * 1024));
    const int PACKETS = 300;
    recordertest::CPacketSource kept(SCT_AUDIO_STREAM, 0);
    recordertest::CPacketSource toggled(SCT_AUDIO_STREAM, 1);
    std::vector<SMediaPacket> keptPackets;
    std::vector<SMediaPacket> toggledPackets;
    for (int i = 0; i < PACKETS; ++i)
    {
        unsigned long long time = 5000000ULL + static_cast<unsigned long long>(i) * 1000;
        keptPackets.push_back(kept.Packet(recordertest::Tone(50), time, 3));
        toggledPackets.push_back(toggled.Packet(recordertest::Tone(50), time, 3));
    }
    std::atomic<bool> done(false);
    std::thread storage([&] {
        while (!done.load())
        {
            PollStorage();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread starter([&] {
        for (int i = 0; i < 40; ++i)
        {
            int id = Setup(-1, 1, CMRC::REASON_MOTION);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (id > 0)
                m_pCollection->StopRecording(id, false, CMRC::REASON_ALL);
        }
    });
    std::thread keptInput([&] {
        for (const SMediaPacket& packet : keptPackets)
            m_pCollection->HandleMediaPacket(packet);
    });
    std::thread toggledInput([&] {
        for (const SMediaPacket& packet : toggledPackets)
            m_pCollection->HandleMediaPacket(packet);
    });
    keptInput.join();
    toggledInput.join();
    starter.join();
    for (int i = 0; i < 2000 && RingBytes() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    storage.join();
    PollStorage();
    EXPECT_EQ(0u, m_pCollection->GetDroppedPacketsCount());
    EXPECT_EQ(0, RingBytes());
    EXPECT_EQ((std::vector<std::string>{"-1/0"}), Recordings());
    // The other recording's sets lie beside it: the kept one is found by its recorder.
    CStickyScope scope;
    CMediaRecorder* recorder = m_pCollection->FindRecording(DEVICE, -1, 0, scope);
    ASSERT_NE(nullptr, recorder);
    std::string base(recorder->GetBasePath().begin(), recorder->GetBasePath().end());
    EXPECT_EQ(44u + PACKETS * 100u, FileSize(base + ".WAV"));
}

// Writer threads file the ring by themselves, with nobody running the storage scheduler: the
// packets of several devices, handed in by two input threads, each device's in the order they
// came and byte for byte.
TEST_F(RecordersCollectionThreads, WriterThreadsFileEachDevicesPacketsInOrder)
{
    ASSERT_TRUE(m_pCollection->SetWriterThreads(3));
    const std::vector<int> devices = {DEVICE, DEVICE + 1, DEVICE + 2, DEVICE + 3, DEVICE + 4};
    for (size_t d = 1; d < devices.size(); ++d)
        ConnectDevice(devices[d]);
    for (int device : devices)
        ASSERT_LT(0, Setup(-1, 0, CMRC::REASON_MANUAL, device));
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(4 * 1024 * 1024));
    EXPECT_FALSE(m_pCollection->SetWriterThreads(1)) << "not while a ring exists";

    const int PACKETS = 150;
    std::vector<recordertest::CPacketSource> sources(devices.size(), recordertest::CPacketSource(SCT_AUDIO_STREAM));
    std::vector<std::vector<SMediaPacket>> packets(devices.size());
    std::vector<std::string> expected(devices.size());
    for (size_t d = 0; d < devices.size(); ++d)
        for (int i = 0; i < PACKETS; ++i)
        {
            // The samples name the device and the packet's place.
            recordertest::TBytes payload(100);
            for (size_t k = 0; k < payload.size(); ++k)
                payload[k] = static_cast<unsigned char>(d * 31 + static_cast<size_t>(i) * 7 + k);
            SMediaPacket packet =
                sources[d].Packet(payload, 5000000ULL + static_cast<unsigned long long>(i) * 1000, 3);
            packet.m_iDeviceID = devices[d];
            packets[d].push_back(packet);
            expected[d].append(payload.begin(), payload.end());
        }
    std::vector<std::thread> inputs;
    for (size_t t = 0; t < 2; ++t)
        inputs.emplace_back([&, t] {
            for (int i = 0; i < PACKETS; ++i)
                for (size_t d = t; d < devices.size(); d += 2)
                    m_pCollection->HandleMediaPacket(packets[d][static_cast<size_t>(i)]);
        });
    for (std::thread& input : inputs)
        input.join();

    // The samples after the WAV header of the device's open set.
    auto samples = [&](size_t d) {
        CStickyScope scope;
        CMediaRecorder* recorder = m_pCollection->FindRecording(devices[d], -1, 0, scope);
        std::wstring base = recorder ? recorder->GetWrittenBasePath() : std::wstring();
        std::ifstream file(std::string(base.begin(), base.end()) + ".WAV", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return bytes.size() > 44 ? bytes.substr(44) : std::string();
    };
    auto allFiled = [&]() {
        for (size_t d = 0; d < devices.size(); ++d)
            if (samples(d).size() < expected[d].size())
                return false;
        return true;
    };
    for (int i = 0; i < 20000 && !allFiled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (size_t d = 0; d < devices.size(); ++d)
        EXPECT_TRUE(samples(d) == expected[d]) << "device " << devices[d];
    EXPECT_EQ(0u, m_pCollection->GetDroppedPacketsCount());
    EXPECT_EQ(0, m_pCollection->GetBufferedBytes());
    EXPECT_FALSE(FilingScheduled()) << "the storage thread is not asked";
}

// What the writer lanes hold when a recording ends belongs to the set being closed, whether the
// lane's thread or the ending files it: a stop, a disconnection and the shutdown.
TEST_F(RecordersCollectionThreads, WithWriterThreadsPacketsBufferedBeforeAnEndAreInTheClosedSet)
{
    ASSERT_TRUE(m_pCollection->SetWriterThreads(2));
    ILocalStorageCommandExecutor* executor = m_pCollection;
    enum EEnd
    {
        E_STOP,
        E_DISCONNECTION,
        E_SHUTDOWN
    };
    for (EEnd end : {E_STOP, E_DISCONNECTION, E_SHUTDOWN})
    {
        SCOPED_TRACE(end == E_STOP ? "stop command" : end == E_DISCONNECTION ? "disconnection" : "shutdown");
        std::vector<std::string> before = DescribedSets(m_dir.m_sPath);
        int id = Setup(-1, 0, CMRC::REASON_MANUAL);
        ASSERT_LT(0, id);
        ASSERT_TRUE(m_pCollection->SetRecordingBuffer(256 * 1024));
        for (int i = 0; i < 25; ++i)
            m_pCollection->HandleMediaPacket(Next(100));
        if (end == E_STOP)
            executor->StopRecording(id);
        else if (end == E_DISCONNECTION)
        {
            m_pCollection->HandleDeviceDisconnection(DEVICE);
            PollStorage();
        }
        else
            m_pCollection->ReleaseAllResources();
        EXPECT_EQ(0, m_pCollection->GetBufferedBytes());
        std::vector<std::string> sets;
        for (const std::string& set : DescribedSets(m_dir.m_sPath))
            if (std::find(before.begin(), before.end(), set) == before.end())
                sets.push_back(set);
        ASSERT_EQ(1u, sets.size());
        EXPECT_EQ(25u * 200u + 44u, FileSize(sets[0] + ".WAV"));
        if (end == E_SHUTDOWN)
            break;
        m_pCollection->StopRecording(id, false, 31);
        m_ullTime += 1000000;
        ASSERT_TRUE(m_pCollection->SetRecordingBuffer(0));
    }
}

} // namespace

// Recordings on a read-only volume with room to spare (EROFS, not a full disk): the storage
// state turns Faulty rather than staying OK, the old-files remover finding the space free
// does not make the recorder try again with every packet (it waits for its retry interval),
// and the failures are counted for the collection and in the recorder's status line.
TEST_F(RecordersCollection, AFailureOnAReadOnlyVolumeWithRoomIsAFaultRetriedAfterTheInterval)
{
    const std::string mountPoint = m_dir.m_sPath + "/ro";
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0755));
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    Configuration()->SetRootDir(recordertest::Wide(mountPoint + "/rec"));
    Configuration()->m_bDeleteOldFiles = true;
    m_pCollection->SetDiskSpaceProbe([](const wchar_t*, unsigned long long& total, unsigned long long& available) {
        total = 256ULL * 1024 * 1024 * 1024;
        available = 200ULL * 1024 * 1024 * 1024;
        return true;
    });
    m_pHub->SetStorageFunctionalState(ESFS_OK);
    unsigned long long before = m_pCollection->GetWriteFailuresCount();
    int id = Setup(-1, 0, CMRC::REASON_MANUAL);
    ASSERT_LT(0, id);
    for (int i = 0; i < 20; ++i)
        m_pCollection->HandleMediaPacket(Next(1000));
    EXPECT_EQ(ESFS_FAULTY, m_pHub->GetStorageFunctionalState());
    EXPECT_EQ(1u, m_pCollection->GetWriteFailuresCount() - before);
    {
        CStickyScope scope;
        CMediaRecorder* recorder = m_pCollection->FindRecording(DEVICE, -1, 0, scope);
        ASSERT_NE(nullptr, recorder);
        EXPECT_TRUE(recorder->IsCreateFailed());
    }
    char report[2048];
    int length = m_pCollection->ReportState(report, sizeof(report));
    ASSERT_GT(length, 0);
    EXPECT_NE(std::string::npos, std::string(report, static_cast<size_t>(length)).find("create-failed=1"))
        << report;
    EXPECT_TRUE(m_pCollection->StopRecording(id, false, CMRC::REASON_ALL));
    umount2(mountPoint.c_str(), MNT_DETACH);
}

// The playback agent on recordings written by hand, its two schedulers on the manual clock:
// frames cut by the index and split into packets, pacing by the recorded timestamps and the
// speed, positioning by index and by time, pause, stop, the next file, decryption, and the
// ends of files, including WAV and AVI files whose index never shows a usable end.

#include <gtest/gtest.h>

#include "Storage/PlaybackTestSupport.h"

using namespace playbacktest;

namespace
{

// The number given to the agent; each packet and the initialization message must carry it back.
const int AGENT = 5;
const unsigned int MONITOR = 41;

// Holds one agent at a time together with the fake services that collect its packets and messages.
// The agent reads the manual clock, so Run moves through seconds of playback without waiting, and
// a test can compare arrival times exactly.
class PlaybackAgent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The objects count their references. The fixture takes one of its own here and gives it
        // back in TearDown.
        m_pServices = new AutoDeleteThreadObjectImpl<CFakeServices>();
        m_pServices->AddRef();
        m_sFolder = m_scratch / "Rec";
    }
    void TearDown() override
    {
        // Null when a test never opened an agent or let it go after a failed Init. The agent is
        // closed and released before the services, because it was handed a pointer to them.
        if (m_pAgent)
        {
            m_pAgent->Close();
            m_pAgent->Release();
        }
        m_pServices->Release();
    }
    // An agent on folder/base; false when Init fails.
    bool Open(const std::string& base, const std::wstring& key = std::wstring(), unsigned maxPacket = 1000)
    {
        // The pointer is overwritten without a release, so a test that opens twice must first
        // release the earlier agent. After a failed Init the new agent still exists and has to be
        // released as well.
        m_pAgent = new AutoDeleteThreadObjectImpl<CPlaybackAgent>(&CManualClock::Read);
        m_pAgent->AddRef();
        m_pAgent->SetAgentNumber(AGENT);
        m_pAgent->SetMaxPacketDataSize(maxPacket);
        m_pAgent->SetPlaybackServices(m_pServices);
        m_pAgent->SetMonitorsChain(std::to_wstring(MONITOR));
        m_pAgent->SetDeviceID(7);
        // An empty key switches decryption off, so tests on plain recordings can leave the
        // argument out.
        m_pAgent->SetFileEncryption(!key.empty(), key);
        // Init comes last because it opens the recording with the settings made above; without a
        // monitors chain, for one, it fails.
        return m_pAgent->Init(L"Rec", storagetest::Wide(m_sFolder + "/"), storagetest::Wide(base));
    }
    // Frame i gets the timestamp i * step in microseconds. A step of 0 gives all frames the same
    // timestamp, which suits an index whose timestamps are not used for pacing.
    static std::vector<SFrame> VideoFrames(int count, unsigned long long step, size_t size)
    {
        std::vector<SFrame> frames;
        for (int i = 0; i < count; ++i)
            frames.push_back(MakeFrame(SCT_VIDEO_STREAM, static_cast<unsigned long long>(i) * step, size, i));
        return frames;
    }
    // The payloads from frame number from onwards, in the form that the services' Frames() gives
    // back. This lets a test compare what was written with what arrived in one step.
    static std::vector<TBytes> Bytes(const std::vector<SFrame>& frames, size_t from = 0)
    {
        std::vector<TBytes> bytes;
        for (size_t i = from; i < frames.size(); ++i)
            bytes.push_back(frames[i].m_vData);
        return bytes;
    }

    storagetest::CScratchFolder m_scratch;
    std::string m_sFolder;
    CFakeServices* m_pServices = nullptr;
    // Null until Open is called; TearDown relies on that.
    CPlaybackAgent* m_pAgent = nullptr;
};

} // namespace

// The 2500-byte frame needs packets of 1000, 1000 and 500 bytes, and the other two frames fit in
// one each. With the end packet that makes 6.
TEST_F(PlaybackAgent, FramesAreCutByTheIndexAndSplitIntoPacketsOfTheLargestSize)
{
    std::vector<SFrame> frames{MakeFrame(SCT_VIDEO_STREAM, 0, 2500, 0), MakeFrame(SCT_AUDIO_STREAM, 10000, 800, 1),
                               MakeFrame(SCT_VIDEO_STREAM, 40000, 1000, 2)};
    ASSERT_TRUE(WriteRecording(m_sFolder, "a", frames, SRecordingLayout()));
    ASSERT_TRUE(Open("a"));
    // The 9 is the command index, which comes back in every packet and tells which command the
    // packet belongs to.
    ASSERT_TRUE(m_pAgent->Play(9, true));
    m_pServices->Run(1000000);

    const std::vector<SReceived>& p = m_pServices->m_vPackets;
    ASSERT_EQ(6u, p.size());
    // In flags, 1 marks the first packet of a frame and 2 the last. A frame in a single packet
    // therefore has 3, and a middle packet has 0. The empty end packet has 3 as well and stands at
    // index 3, right after the last frame.
    struct SExpected
    {
        int channel;
        unsigned flags;
        size_t size;
        unsigned index;
    } expected[] = {{SCT_PLAYBACK_VIDEO_STREAM, 1, 1000, 0}, {SCT_PLAYBACK_VIDEO_STREAM, 0, 1000, 0},
                    {SCT_PLAYBACK_VIDEO_STREAM, 2, 500, 0},  {SCT_PLAYBACK_AUDIO_STREAM, 3, 800, 1},
                    {SCT_PLAYBACK_VIDEO_STREAM, 3, 1000, 2}, {SCT_END_OF_STREAM, 3, 0, 3}};
    for (size_t i = 0; i < 6; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].channel, p[i].m_iChannel);
        EXPECT_EQ(expected[i].flags, p[i].m_uiFlags);
        EXPECT_EQ(expected[i].size, p[i].m_vData.size());
        EXPECT_EQ(expected[i].index, p[i].m_uiIndexPosition);
        EXPECT_EQ(AGENT, p[i].m_iAgent);
        EXPECT_EQ(9u, p[i].m_uiCommandIndex);
        // Three frames and the closing index record make 4.
        EXPECT_EQ(4u, p[i].m_uiFrameCount);
    }
    // Packet numbers count on across frames; timestamps are the frames' own.
    EXPECT_EQ(4u, p[4].m_uiPacketNumber);
    EXPECT_EQ(10000u, p[3].m_ullTimestamp);
    EXPECT_EQ(Bytes(frames), m_pServices->Frames());
    EXPECT_EQ(1, m_pServices->EndPackets());
    // After the end the agent goes back to ready by itself, without a Stop.
    EXPECT_TRUE(m_pAgent->IsEndReached());
    EXPECT_EQ(CPlaybackAgent::PS_READY, m_pAgent->GetPlayingState());
}

TEST_F(PlaybackAgent, TheInitializationMessageDescribesTheRecordingAndCarriesItsHeader)
{
    SRecordingLayout layout;
    layout.m_vHeader = TBytes{'F', 'L', 'V', 1, 5};
    layout.m_wsExtension = L".flv";
    ASSERT_TRUE(WriteRecording(m_sFolder, "b", VideoFrames(11, 500000, 100), layout));
    ASSERT_TRUE(Open("b"));
    m_pAgent->SendAgentInitializationMessage();
    ASSERT_EQ(1u, m_pServices->m_vMessages.size());
    const SMonitorMessage& m = m_pServices->m_vMessages[0];
    EXPECT_EQ(SMonitorMessage::MT_PLAYBACK_INITIALIZATION, m.m_emtType);
    EXPECT_EQ(AGENT, m.m_iIndex);
    EXPECT_EQ(L"41", m.m_wsMonitorsChain);
    EXPECT_EQ(L"Rec", m.m_wsDirectory);
    EXPECT_EQ(L"b", m.m_wsName);
    EXPECT_EQ(L".flv", m.m_wsMediaFileExtension);
    // Eleven frames plus the closing record. The duration below is that of the timestamps: the
    // last frame is at 10 * 0.5 s = 5 s.
    EXPECT_EQ(12, m.m_llSize);
    EXPECT_EQ(5, m.m_iNumberOfSeconds);
    EXPECT_EQ(L"2026/12/15 08:00:00", m.m_wsStartingTime);
    EXPECT_EQ(5, m.m_iExtraDataSize);
    // The media file's header bytes travel as extra data beside the message, and m_iExtraDataSize
    // gives their length.
    EXPECT_EQ(layout.m_vHeader, m_pServices->m_vMessageData[0]);
    EXPECT_EQ(0, m.m_VideoChannelAttributes.m_iIndex);
}

TEST_F(PlaybackAgent, FramesArePacedByTheirTimestampsAndTheSpeed)
{
    // 100 ms of lead allowance: 262,144,000,000 / 2,621,440.
    struct SCase
    {
        double speed;
        unsigned long long spacing;
    } cases[] = {{1.0, 40000}, {2.0, 20000}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.speed);
        std::string base = "p" + std::to_string(static_cast<int>(c.speed));
        ASSERT_TRUE(WriteRecording(m_sFolder, base, VideoFrames(100, 40000, 50), SRecordingLayout()));
        // The second round needs a new agent on another recording, and Open would simply overwrite
        // the pointer to the first one.
        if (m_pAgent)
        {
            m_pAgent->Close();
            m_pAgent->Release();
        }
        m_pServices->m_vPackets.clear();
        ASSERT_TRUE(Open(base));
        EXPECT_TRUE(m_pAgent->SetSpeedFactor(c.speed));
        unsigned long long start = NowMicroseconds();
        m_pAgent->Play(0, true);
        // Time for 50 frames at the expected pace: 2 s at normal speed, 1 s at double speed. Each
        // frame has 50 bytes and so fits in one packet, which lets the packet count stand for the
        // frame count.
        m_pServices->Run(static_cast<long long>(50 * c.spacing));
        const std::vector<SReceived>& p = m_pServices->m_vPackets;
        ASSERT_GT(p.size(), 40u);
        // Ahead of the recording's rhythm, by less than the allowance and a frame or so.
        size_t sent = p.size();
        EXPECT_GE(sent, 50u);
        // The lead is worth 100000 / 40000 = 2 whole frames at speed 1 and 5 at speed 2, so the
        // limits are 55 and 58 packets.
        EXPECT_LE(sent, 50u + 100000 / c.spacing + 3);
        // From then on one frame per recorded step (divided by the speed), on average.
        unsigned long long from = p[20].m_ullArrival, to = p[40].m_ullArrival;
        double spacing = static_cast<double>(to - from) / 20.0;
        EXPECT_NEAR(static_cast<double>(c.spacing), spacing, c.spacing * 0.05);
        EXPECT_GE(p[0].m_ullArrival, start);
        EXPECT_LT(p[0].m_ullArrival - start, 1000u);
    }
}

// The sleep is the timestamp difference divided by the speed and is held to one second: 5 s at
// speed 3 would be 1,666,666 and becomes 1,000,000. When the next timestamp is equal or earlier
// the result is 0; a plain unsigned subtraction would wrap to a huge wait there.
TEST_F(PlaybackAgent, SleepValuesFollowTheTimestampsOrTheOldIndexRates)
{
    ASSERT_TRUE(WriteRecording(m_sFolder, "s", VideoFrames(3, 40000, 10), SRecordingLayout()));
    ASSERT_TRUE(Open("s"));
    struct SCase
    {
        double speed;
        unsigned long long current, next, sleep;
    } cases[] = {{1.0, 0, 40000, 40000},      {2.0, 0, 40000, 20000},      {1.0, 0, 5000000, 1000000},
                 {3.0, 100, 5000100, 1000000}, {1.0, 40000, 40000, 0},      {1.0, 50000, 40000, 0}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.next);
        ASSERT_TRUE(m_pAgent->SetSpeedFactor(c.speed));
        EXPECT_EQ(c.sleep, m_pAgent->GetSleepTimeMicroSeconds(SCT_VIDEO_STREAM, c.current, c.next));
    }
    // Only speeds above 0 are taken.
    EXPECT_FALSE(m_pAgent->SetSpeedFactor(0));
    EXPECT_FALSE(m_pAgent->SetSpeedFactor(-1));
    // The refused values leave the last accepted speed in force, the 1.0 of the final case.
    EXPECT_EQ(1.0, m_pAgent->GetSpeedFactor());
}

// Index version 0 is paced without timestamps, so they are all 0 here. A frame rate of 25 gives
// 1,000,000 / 25 = 40000 microseconds. Without a frame rate the bitrate decides: 6400 bytes are
// 51200 bits, which at 512000 bits per second last 100000 microseconds.
TEST_F(PlaybackAgent, AnOldIndexIsPacedByTheFrameRateOrTheBitrate)
{
    struct SCase
    {
        int frameRate;
        unsigned long long spacing;
    } cases[] = {{25, 40000}, {0, 100000}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.frameRate);
        SRecordingLayout layout;
        layout.m_iIndexVersion = 0;
        layout.m_iFrameRate = c.frameRate;
        layout.m_iVideoBitrate = 512000;
        std::string base = "old" + std::to_string(c.frameRate);
        ASSERT_TRUE(WriteRecording(m_sFolder, base, VideoFrames(40, 0, 6400), layout));
        if (m_pAgent)
        {
            m_pAgent->Close();
            m_pAgent->Release();
        }
        m_pServices->m_vPackets.clear();
        // The packet limit equals the frame size, so each frame is one packet and packets 20 to 30
        // span exactly ten frames.
        ASSERT_TRUE(Open(base, std::wstring(), 6400));
        m_pAgent->Play(0, true);
        m_pServices->Run(40 * static_cast<long long>(c.spacing));
        const std::vector<SReceived>& p = m_pServices->m_vPackets;
        ASSERT_GT(p.size(), 30u);
        double spacing = static_cast<double>(p[30].m_ullArrival - p[20].m_ullArrival) / 10.0;
        EXPECT_NEAR(static_cast<double>(c.spacing), spacing, c.spacing * 0.05);
    }
}

TEST_F(PlaybackAgent, PositionByIndexAndByTime)
{
    // 21 frames one second apart.
    std::vector<SFrame> frames = VideoFrames(21, 1000000, 64);
    ASSERT_TRUE(WriteRecording(m_sFolder, "t", frames, SRecordingLayout()));
    ASSERT_TRUE(Open("t"));

    ASSERT_TRUE(m_pAgent->SetPosition(3, 10, true));
    EXPECT_EQ(10, m_pAgent->GetIndexPosition());
    m_pAgent->Play(3, false);
    m_pServices->Run(10000);
    ASSERT_FALSE(m_pServices->m_vPackets.empty());
    EXPECT_EQ(frames[10].m_vData, m_pServices->m_vPackets[0].m_vData);
    EXPECT_EQ(10u, m_pServices->m_vPackets[0].m_uiIndexPosition);
    // Out of range, nothing changes.
    EXPECT_FALSE(m_pAgent->SetPosition(4, 22, true));
    EXPECT_FALSE(m_pAgent->SetPosition(4, -2, true));

    // The order of the cases matters. The two failing times expect 19, the position left by the
    // case before them, which proves that a failed search does not move the agent. The last case
    // leaves it at 13 for the playback below.
    struct SCase
    {
        int seconds;
        bool found;
        int position;
    } cases[] = {{7, true, 7}, {0, true, 0}, {19, true, 19}, {21, false, 19}, {-1, false, 19}, {13, true, 13}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(c.found, m_pAgent->FindTime(c.seconds));
        EXPECT_EQ(c.position, m_pAgent->GetIndexPosition());
    }
    // Playing goes on from the moment found, once the read already due comes.
    m_pServices->m_vPackets.clear();
    // Frames lie one second apart, so the read already scheduled can be up to a second away; the
    // extra tenth lets it happen.
    m_pServices->Run(1100000);
    ASSERT_FALSE(m_pServices->m_vPackets.empty());
    EXPECT_EQ(frames[13].m_vData, m_pServices->m_vPackets[0].m_vData);
}

TEST_F(PlaybackAgent, PauseHoldsStopRewindsAndPlayGoesOn)
{
    std::vector<SFrame> frames = VideoFrames(30, 100000, 300);
    ASSERT_TRUE(WriteRecording(m_sFolder, "c", frames, SRecordingLayout()));
    // Packets of 100 bytes cut each 300-byte frame into three, which makes it possible for a pause
    // to fall inside a frame.
    ASSERT_TRUE(Open("c", std::wstring(), 100));
    m_pAgent->Play(1, true);
    m_pServices->Run(550000);
    // A pause in the middle of a frame.
    m_pServices->m_bAvailable = true;
    m_pAgent->Pause(2);
    // Three more seconds must add nothing to this count, although most of the recording is still
    // unsent.
    size_t held = m_pServices->m_vPackets.size();
    EXPECT_EQ(CPlaybackAgent::PS_READY, m_pAgent->GetPlayingState());
    m_pServices->Run(3000000);
    EXPECT_EQ(held, m_pServices->m_vPackets.size());

    m_pAgent->Play(3, false);
    m_pServices->Run(5000000);
    // Every frame arrived once and whole, in order, though the pause cut one.
    std::vector<TBytes> got = m_pServices->Frames();
    EXPECT_EQ(Bytes(frames), got);
    EXPECT_EQ(1, m_pServices->EndPackets());

    // Stop differs from Pause in that it returns to position 0 and clears the end mark, so the
    // next Play delivers all the frames again from the first.
    m_pAgent->Stop(4);
    EXPECT_EQ(0, m_pAgent->GetIndexPosition());
    EXPECT_FALSE(m_pAgent->IsEndReached());
    m_pServices->m_vPackets.clear();
    m_pAgent->Play(5, true);
    m_pServices->Run(5000000);
    EXPECT_EQ(Bytes(frames), m_pServices->Frames());
    // Packets after the restart carry the new command's index, which sets them apart from those of
    // command 1 or 3.
    EXPECT_EQ(5u, m_pServices->m_vPackets[0].m_uiCommandIndex);
}

// Takes the three obstacles in turn: a monitor that is not available, a pool that gives no
// packets, and sends whose completion comes late. After each of them playback must go on without a
// new Play and without losing a frame.
TEST_F(PlaybackAgent, AMonitorThatCannotTakePacketsIsTriedAgainLater)
{
    std::vector<SFrame> frames = VideoFrames(5, 40000, 10);
    ASSERT_TRUE(WriteRecording(m_sFolder, "m", frames, SRecordingLayout()));
    ASSERT_TRUE(Open("m"));
    m_pServices->m_bAvailable = false;
    m_pAgent->Play(0, true);
    m_pServices->Run(1000000);
    EXPECT_TRUE(m_pServices->m_vPackets.empty());
    m_pServices->m_bAvailable = true;
    m_pServices->m_bNoPackets = true;
    m_pServices->Run(1000000);
    EXPECT_TRUE(m_pServices->m_vPackets.empty());
    m_pServices->m_bNoPackets = false;
    // Completions that come later drive the sending too.
    m_pServices->m_bDeferCompletion = true;
    // The fake now keeps the completions back until CompletePending is called, so each round gives
    // the agent time and then completes what it sent.
    for (int i = 0; i < 20; ++i)
    {
        m_pServices->Run(200000);
        m_pServices->CompletePending();
    }
    EXPECT_EQ(Bytes(frames), m_pServices->Frames());
    EXPECT_EQ(1, m_pServices->EndPackets());
}

TEST_F(PlaybackAgent, TheEndGoesOutEvenWhenThePoolIsEmptyAtFirst)
{
    std::vector<SFrame> frames = VideoFrames(3, 40000, 10);
    ASSERT_TRUE(WriteRecording(m_sFolder, "end", frames, SRecordingLayout()));
    ASSERT_TRUE(Open("end"));
    // Three frames of one packet each, then the end: its first packet is refused.
    m_pServices->m_iRefusedAllocation = 3;
    m_pAgent->Play(0, true);
    m_pServices->Run(1000000);
    EXPECT_EQ(Bytes(frames), m_pServices->Frames());
    EXPECT_EQ(1, m_pServices->EndPackets());
    EXPECT_EQ(5, m_pServices->m_iAllocations);
}

TEST_F(PlaybackAgent, AnEncryptedRecordingIsDecryptedWithTheConfiguredKey)
{
    SRecordingLayout layout;
    layout.m_strKey = "s3cr\xC3\xA9t";   // UTF-8 of the key text "s3crét"
    layout.m_vHeader = TBytes{9, 8, 7};
    std::vector<SFrame> frames = VideoFrames(6, 40000, 333);
    ASSERT_TRUE(WriteRecording(m_sFolder, "e", frames, layout));
    // Without the key Init must refuse the recording rather than play unreadable data. The agent
    // is released by hand so that the second Open does not lose it.
    EXPECT_FALSE(Open("e"));
    m_pAgent->Release();
    m_pAgent = nullptr;
    ASSERT_TRUE(Open("e", L"s3cr\u00E9t"));
    m_pAgent->SendAgentInitializationMessage();
    ASSERT_EQ(1u, m_pServices->m_vMessageData.size());
    EXPECT_EQ(layout.m_vHeader, m_pServices->m_vMessageData[0]);
    // From the middle, too: the key follows the media offset.
    ASSERT_TRUE(m_pAgent->SetPosition(0, 3, true));
    m_pAgent->Play(0, true);
    m_pServices->Run(2000000);
    EXPECT_EQ(Bytes(frames, 3), m_pServices->Frames());
}

// The last frame has no usable closing record to mark its end, yet it must be delivered whole, so
// the end of the media file has to serve instead. The upper-case .WAV row shows that the
// extension's letter case does not matter.
TEST_F(PlaybackAgent, WavAndAviRecordingsEndAtTheEndOfTheirFile)
{
    struct SCase
    {
        const wchar_t* extension;
        bool endRecord;
        long long endOffset;
    } cases[] = {
        {L".WAV", true, 44},    // the writer's closing record after the header was written back
        {L".wav", false, -1},   // no closing record at all
        {L".avi", false, -1},
    };
    int n = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(n);
        SRecordingLayout layout;
        layout.m_wsExtension = c.extension;
        layout.m_bEndRecord = c.endRecord;
        layout.m_llEndOffset = c.endOffset;
        // The header is 44 bytes long, the same as the end offset in the first row. That closing
        // record therefore points to the start of the media data and cannot mark where the last
        // frame ends.
        layout.m_vHeader = TBytes(44, 0);
        layout.m_iVideoChannel = -1;
        layout.m_iAudioChannel = 0;
        layout.m_iAudioBitrate = 705600;
        std::vector<SFrame> frames;
        for (int i = 0; i < 8; ++i)
            frames.push_back(MakeFrame(SCT_AUDIO_STREAM, static_cast<unsigned long long>(i) * 23000, 2048, i));
        std::string base = "w" + std::to_string(n++);
        ASSERT_TRUE(WriteRecording(m_sFolder, base, frames, layout));
        if (m_pAgent)
        {
            m_pAgent->Close();
            m_pAgent->Release();
        }
        m_pServices->m_vPackets.clear();
        ASSERT_TRUE(Open(base, std::wstring(), 4096));
        m_pAgent->Play(0, true);
        m_pServices->Run(5000000);
        EXPECT_EQ(Bytes(frames), m_pServices->Frames());
        EXPECT_EQ(1, m_pServices->EndPackets());
        EXPECT_EQ(CPlaybackAgent::PS_READY, m_pAgent->GetPlayingState());
        // Nothing is left to run: no read comes back every second.
        long long next = 0;
        // A false result means the reading scheduler holds no more tasks.
        EXPECT_FALSE(m_pServices->m_pReading->GetTimeToNextTask(next));
    }
}

// Without a closing record the recording counts as still being written. A frame's length is known
// only from the record after it, so of 10 frames 9 can be sent, and of 40 frames 39.
TEST_F(PlaybackAgent, AGrowingRecordingKeepsPlayingAndIsAnnouncedAgain)
{
    SRecordingLayout layout;
    layout.m_bEndRecord = false;
    std::vector<SFrame> frames = VideoFrames(40, 500000, 20);
    std::vector<SFrame> first(frames.begin(), frames.begin() + 10);
    ASSERT_TRUE(WriteRecording(m_sFolder, "g", first, layout));
    ASSERT_TRUE(Open("g"));
    m_pAgent->Play(0, true);
    m_pServices->Run(6000000);
    // The last frame waits for its successor.
    EXPECT_EQ(9u, m_pServices->Frames().size());
    // Written again under the same name with 40 frames, the first ten unchanged, as if the
    // recorder had gone on while the agent was waiting.
    ASSERT_TRUE(WriteRecording(m_sFolder, "g", frames, layout));
    m_pServices->Run(20000000);
    EXPECT_EQ(Bytes(frames, 0).size() - 1, m_pServices->Frames().size());
    ASSERT_FALSE(m_pServices->m_vMessages.empty());
    // The size counts index records, and with no closing record these are just the 40 frames. The
    // last one is at 39 * 0.5 = 19.5 s, which is cut to 19.
    EXPECT_EQ(40, m_pServices->m_vMessages.back().m_llSize);
    EXPECT_EQ(19, m_pServices->m_vMessages.back().m_iNumberOfSeconds);
}

TEST_F(PlaybackAgent, TheNextMediaFileOfTheSameChannelsFollows)
{
    std::vector<SFrame> one = VideoFrames(3, 40000, 10);
    std::vector<SFrame> two = VideoFrames(4, 40000, 12);
    SRecordingLayout layout;
    ASSERT_TRUE(WriteRecording(m_sFolder, "n1", one, layout));
    SRecordingLayout other = layout;
    other.m_wsStart = L"2026/12/15 09:00:00";
    other.m_iDevice = 8;
    // This recording starts later than n1 but belongs to device 8, so it must not be taken as the
    // continuation.
    ASSERT_TRUE(WriteRecording(m_sFolder, "n0", VideoFrames(2, 40000, 5), other));
    ASSERT_TRUE(Open("n1"));
    m_pAgent->Play(0, true);
    m_pServices->Run(1000000);
    ASSERT_EQ(1, m_pServices->EndPackets());
    // Only a recording of another device is later: nothing to go on with.
    EXPECT_FALSE(m_pAgent->SetNextMediaFile(1));
    EXPECT_EQ(CPlaybackAgent::PS_READY, m_pAgent->GetPlayingState());

    SRecordingLayout later = layout;
    later.m_wsStart = L"2026/12/15 08:10:00";
    SRecordingLayout latest = layout;
    latest.m_wsStart = L"2026/12/15 08:20:00";
    // The 08:20 recording is written before the 08:10 one, and both come after n1. The agent has
    // to choose by starting time, not by the order in which the files appeared.
    ASSERT_TRUE(WriteRecording(m_sFolder, "n3", VideoFrames(2, 40000, 7), latest));
    ASSERT_TRUE(WriteRecording(m_sFolder, "n2", two, later));
    m_pServices->m_vPackets.clear();
    EXPECT_TRUE(m_pAgent->SetNextMediaFile(2));
    // Going over to n2 announces it to the monitor with one message. Its frames then follow
    // without another Play call.
    ASSERT_EQ(1u, m_pServices->m_vMessages.size());
    EXPECT_EQ(L"n2", m_pServices->m_vMessages[0].m_wsName);
    m_pServices->Run(1000000);
    EXPECT_EQ(Bytes(two), m_pServices->Frames());
}

TEST_F(PlaybackAgent, BrokenRecordingsAreRefused)
{
    SRecordingLayout noBitrate;
    // With timestamps one microsecond apart there would be something to pace by, but a video
    // bitrate of 0 alone is enough for Init to refuse.
    noBitrate.m_iVideoBitrate = 0;
    ASSERT_TRUE(WriteRecording(m_sFolder, "z", VideoFrames(2, 1, 1), noBitrate));
    SRecordingLayout badExtension;
    badExtension.m_wsExtension = L"/../x";
    // Whether the files can be written with such an extension does not matter: Init must refuse
    // the recording either way.
    ASSERT_TRUE(WriteRecording(m_sFolder, "x", VideoFrames(2, 1, 1), badExtension) || true);
    const char* names[] = {"z", "x", "missing"};
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Open(name));
        // Open creates an agent even when Init fails, so each one is released before the next name
        // is tried. The null also keeps TearDown from releasing it twice.
        m_pAgent->Release();
        m_pAgent = nullptr;
    }
    // An empty monitors chain.
    ASSERT_TRUE(WriteRecording(m_sFolder, "ok", VideoFrames(2, 1, 1), SRecordingLayout()));
    // Built by hand because Open would set the chain. The agent stays in m_pAgent and is released
    // by TearDown.
    m_pAgent = new AutoDeleteThreadObjectImpl<CPlaybackAgent>();
    m_pAgent->AddRef();
    m_pAgent->SetPlaybackServices(m_pServices);
    EXPECT_FALSE(m_pAgent->Init(L"Rec", storagetest::Wide(m_sFolder + "/"), L"ok"));
}

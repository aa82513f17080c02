// The playback agents collection: numbering, the commands on agents, the 60-second timeout,
// the agent limits, the checks on commands that came over a connection, and abstract
// playback finding the recording of a device that covers a moment.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "Runtime/Clocks.h"
#include "Storage/PlaybackAgentsCollection.h"
#include "Storage/PlaybackTestSupport.h"
#include "Wire/CaptureDeviceCommand.h"

using namespace playbacktest;

namespace
{

typedef SCaptureDeviceCommand SCDC;
typedef CPlaybackAgentsCollection PAC;

// Relative to the recordings root. It is both where Record writes and what the commands name, and
// it matches the date 2026/12/15 used in the start times.
const char DAY_FOLDER[] = "2026/12 December/15";

// The tests hand commands to the collection and read the outcome from the fake services: messages
// to monitors in m_vMessages, media in m_vPackets. Time is driven by Run, in microseconds, so a
// minute's timeout passes without waiting.
class PlaybackAgentsCollection : public ::testing::Test
{
protected:
    // The scratch folder becomes the recordings root, and the collection reads the manual clock
    // instead of the real one, so the timeouts follow the time the test sets.
    void SetUp() override
    {
        m_pServices = new AutoDeleteThreadObjectImpl<CFakeServices>();
        m_pServices->AddRef();
        m_pServices->m_configuration.SetRootDir(storagetest::Wide(m_scratch.Path()));
        m_collection.SetPlaybackServices(m_pServices);
        m_collection.SetAgentsRawClock(&CManualClock::Read);
    }
    void TearDown() override
    {
        // The collection lets go of its agents first, while the services they were given are still
        // held by the fixture.
        m_collection.ReleaseAllResources();
        m_pServices->Release();
    }
    // A recording of device in the day folder: frames one second apart over the seconds.
    void Record(const std::string& base, int device, const std::wstring& start, int seconds, int video = 0)
    {
        SRecordingLayout layout;
        layout.m_iDevice = device;
        layout.m_wsStart = start;
        layout.m_iVideoChannel = video;
        std::vector<SFrame> frames;
        // The last second is included, so 10 seconds make 11 frames, and a frame's index equals
        // its second after the start. The position checks below rely on that.
        for (int i = 0; i <= seconds; ++i)
            frames.push_back(MakeFrame(SCT_VIDEO_STREAM, static_cast<unsigned long long>(i) * 1000000, 16, i));
        ASSERT_TRUE(WriteRecording(m_scratch / DAY_FOLDER, base, frames, layout));
    }
    // A command for device 7 with monitor 41 leading the chain unless told otherwise. For commands
    // on an open agent, m_iIndex carries the agent's number.
    static SCaptureDeviceCommand Command(SCDC::ECommandType type, int agent = 0, const wchar_t* chain = L"41")
    {
        SCaptureDeviceCommand command;
        command.m_ectType = type;
        command.m_iDeviceID = 7;
        command.m_wsMonitorsChain = chain;
        command.m_emrMachineRole = SCDC::MR_SERVER;
        command.m_eftcStorageSource = EFTC_RECORDING;
        command.m_iIndex = agent;
        return command;
    }
    // Opens a recording by folder and base name. The device stays 7 whatever recording is named,
    // which matters where a recording of device 8 is opened.
    static SCaptureDeviceCommand Initialize(const std::string& base, const wchar_t* chain = L"41")
    {
        SCaptureDeviceCommand command = Command(SCDC::CT_INITIALIZE_PLAYBACK, 0, chain);
        command.m_wsDirectory = storagetest::Wide(DAY_FOLDER);
        command.m_wsName = storagetest::Wide(base);
        return command;
    }
    // The agent number of the last initialization message, 0 when none came.
    int LastOpened()
    {
        // Searched from the newest message back, so earlier openings do not hide the last one.
        for (auto it = m_pServices->m_vMessages.rbegin(); it != m_pServices->m_vMessages.rend(); ++it)
            if (it->m_emtType == SMonitorMessage::MT_PLAYBACK_INITIALIZATION)
                return it->m_iIndex;
        return 0;
    }
    int PositionOf(int number)
    {
        // The scope is declared before the lookup and lasts until the return, so the position is
        // read within it. An unknown number gives -1, which no real position equals.
        CStickyScope scope;
        CPlaybackAgent* agent = m_collection.GetAgent(number, scope);
        return agent ? agent->GetIndexPosition() : -1;
    }
    // A requester as it stands for a connection: its commands are checked against the monitor's
    // number and the one device it may play. A default SRequester stands for the server itself and
    // passes unchecked.
    static PAC::SRequester Checked(unsigned int monitor, int allowedDevice = 7)
    {
        PAC::SRequester requester;
        requester.m_bChecked = true;
        requester.m_uiMonitorID = monitor;
        requester.m_fnMayPlayDevice = [allowedDevice](int device) { return device == allowedDevice; };
        return requester;
    }

    storagetest::CScratchFolder m_scratch;
    CFakeServices* m_pServices = nullptr;
    CPlaybackAgentsCollection m_collection;
};

} // namespace

// Numbers go 1, 2, then 3 to the opening that fails, so the next good one is 4. The return value
// tells whether the command is a playback command, not whether it had an effect.
TEST_F(PlaybackAgentsCollection, AgentNumbersRunOnAndAreNeverReused)
{
    Record("r", 7, L"2026/12/15 08:00:00", 10);
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(Initialize("r")));
    EXPECT_EQ(1, LastOpened());
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(Initialize("r")));
    EXPECT_EQ(2, LastOpened());
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(Command(SCDC::CT_CLOSE_PLAYBACK, 1)));
    EXPECT_EQ(1, m_collection.GetAgentsCount());
    // A failed opening uses a number too.
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(Initialize("missing")));
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(Initialize("r")));
    EXPECT_EQ(4, LastOpened());
    // Commands for a closed or unknown number are ignored.
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(Command(SCDC::CT_START_PLAYBACK, 1)));
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(Command(SCDC::CT_START_PLAYBACK, 3)));
    m_pServices->Run(100000);
    // Number 1 is closed and 3 never opened, and agent 2 was not started, so no media may appear.
    EXPECT_TRUE(m_pServices->m_vPackets.empty());
    // A recording command is not the collection's to handle, and false says so even though agent 2
    // exists.
    EXPECT_FALSE(m_collection.HandlePlaybackCommand(Command(SCDC::CT_START_RECORDING, 2)));
}

TEST_F(PlaybackAgentsCollection, CommandsReachTheirAgent)
{
    Record("r", 7, L"2026/12/15 08:00:00", 20);
    SCaptureDeviceCommand open = Initialize("r");
    open.m_llPosition = 5;   // seconds after the first frame
    ASSERT_TRUE(m_collection.HandlePlaybackCommand(open));
    // With one frame a second, five seconds after the first frame is index 5.
    EXPECT_EQ(5, PositionOf(1));

    SCaptureDeviceCommand time = Command(SCDC::CT_SET_PLAYBACK_TIME, 1);
    time.m_iTime = 12;
    m_collection.HandlePlaybackCommand(time);
    EXPECT_EQ(12, PositionOf(1));
    SCaptureDeviceCommand position = Command(SCDC::CT_SET_PLAYBACK_POSITION, 1);
    // The upper half holds 7 and the lower 3, so the position becomes 3.
    position.m_llPosition = 0x700000003LL;   // the low 32 bits count
    m_collection.HandlePlaybackCommand(position);
    EXPECT_EQ(3, PositionOf(1));
    SCaptureDeviceCommand speed = Command(SCDC::CT_SET_PLAYBACK_SPEED, 1);
    speed.m_dPlaybackSpeed = 4.0;
    m_collection.HandlePlaybackCommand(speed);

    SCaptureDeviceCommand start = Command(SCDC::CT_START_PLAYBACK, 1);
    // The number comes back in the packets, which lets a receiver tell which start command they
    // belong to.
    start.m_iCommandIndex = 77;
    start.m_bResetBuffer = true;
    m_collection.HandlePlaybackCommand(start);
    m_pServices->Run(2000000);
    // Two seconds at fourfold speed cover about eight seconds of recording, from index 3 to around
    // 11 and well short of the end at 20. Six packets is a lower bound with some slack.
    ASSERT_GE(m_pServices->m_vPackets.size(), 6u);
    EXPECT_EQ(3u, m_pServices->m_vPackets[0].m_uiIndexPosition);
    EXPECT_EQ(77u, m_pServices->m_vPackets[0].m_uiCommandIndex);
    EXPECT_EQ(1, m_pServices->m_vPackets[0].m_iAgent);

    m_collection.HandlePlaybackCommand(Command(SCDC::CT_PAUSE_PLAYBACK, 1));
    // Three more seconds at this speed would bring about twelve frames, so an unchanged count
    // shows that the pause holds.
    size_t held = m_pServices->m_vPackets.size();
    m_pServices->Run(3000000);
    EXPECT_EQ(held, m_pServices->m_vPackets.size());
}

TEST_F(PlaybackAgentsCollection, AnAgentThatHearsNothingForAMinuteIsDeleted)
{
    Record("r", 7, L"2026/12/15 08:00:00", 5);
    ASSERT_TRUE(m_collection.HandlePlaybackCommand(Initialize("r")));
    // Five rounds of 30 seconds make 150, well past the limit. The agent survives because each
    // sign of life starts the minute again.
    for (int i = 0; i < 5; ++i)
    {
        m_pServices->Run(30000000);
        m_collection.HandlePlaybackCommand(Command(SCDC::CT_PLAYBACK_SET_ALIVE, 1));
    }
    EXPECT_EQ(1, m_collection.GetAgentsCount());
    // Measured from the last sign of life: 59 seconds leave the agent in place, and 1.000001 more
    // pass the minute by one microsecond.
    m_pServices->Run(59000000);
    EXPECT_EQ(1, m_collection.GetAgentsCount());
    m_pServices->Run(1000001);
    EXPECT_EQ(0, m_collection.GetAgentsCount());
    // "Close Playback" takes the timeout with it.
    ASSERT_TRUE(m_collection.HandlePlaybackCommand(Initialize("r")));
    // Number 1 went to the agent that timed out, so this one is number 2.
    m_collection.HandlePlaybackCommand(Command(SCDC::CT_CLOSE_PLAYBACK, 2));
    long long next = 0;
    // An empty reading scheduler shows that closing also removed the pending timeout task;
    // otherwise it would still be waiting there.
    EXPECT_FALSE(m_pServices->m_pReading->GetTimeToNextTask(next));
}

TEST_F(PlaybackAgentsCollection, AgentsAreLimitedPerMonitorAndInAll)
{
    Record("r", 7, L"2026/12/15 08:00:00", 5);
    int perMonitor = 0, total = 0;
    m_collection.GetAgentLimits(perMonitor, total);
    EXPECT_EQ(PAC::DEFAULT_MAX_AGENTS_PER_MONITOR, perMonitor);
    EXPECT_EQ(PAC::DEFAULT_MAX_AGENTS, total);
    // Two agents for a monitor and three in all, small enough for both limits to be met within
    // five openings.
    m_collection.SetAgentLimits(2, 3);
    struct SCase
    {
        const wchar_t* chain;
        // The chains 41 and 41,9 both count for monitor 41, so the third opening is refused with
        // only two agents open. Monitor 42 takes the third place, and 43 is refused by the total
        // although it has no agent yet.
        PAC::EResult result;
    } cases[] = {{L"41", PAC::PR_DONE},     {L"41,9", PAC::PR_DONE},  {L"41", PAC::PR_REFUSED},
                 {L"42", PAC::PR_DONE},     {L"43", PAC::PR_REFUSED}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.chain);
        EXPECT_EQ(c.result, m_collection.HandlePlaybackCommand(Initialize("r", c.chain), PAC::SRequester()));
    }
    EXPECT_EQ(3, m_collection.GetAgentsCount());
    // Closing agent 1 brings the total down to two, so the opening refused to monitor 43 a moment
    // ago now succeeds.
    m_collection.HandlePlaybackCommand(Command(SCDC::CT_CLOSE_PLAYBACK, 1));
    EXPECT_EQ(PAC::PR_DONE, m_collection.HandlePlaybackCommand(Initialize("r", L"43"), PAC::SRequester()));
}

TEST_F(PlaybackAgentsCollection, CommandsFromAConnectionAreChecked)
{
    Record("r", 7, L"2026/12/15 08:00:00", 5);
    Record("other", 8, L"2026/12/15 08:00:00", 5);
    // Agent 1 belongs to monitor 41 and is the one the first case tries to close from monitor 42.
    ASSERT_EQ(PAC::PR_DONE, m_collection.HandlePlaybackCommand(Initialize("r"), Checked(41)));
    EXPECT_EQ(1, LastOpened());

    struct SCase
    {
        const char* what;
        SCaptureDeviceCommand command;
        unsigned int monitor;
    } cases[] = {
        {"another monitor's agent", Command(SCDC::CT_CLOSE_PLAYBACK, 1, L"42"), 42},
        {"a chain not led by the sender", Initialize("r", L"42"), 41},
        {"a device the monitor may not see", Initialize("other"), 41},
        {"a name with a folder", Initialize("../r"), 41},
        {"a folder leading out", Initialize("r"), 41},
        {"an absolute folder", Initialize("r"), 41},
    };
    // One folder down and three up, which ends two levels above the root.
    cases[4].command.m_wsDirectory = L"2026/../../..";
    cases[5].command.m_wsDirectory = L"/etc";
    for (SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PAC::PR_REFUSED, m_collection.HandlePlaybackCommand(c.command, Checked(c.monitor)));
    }
    // Refused commands leave no trace: agent 1 was not closed, no other was opened, and no
    // initialization message followed.
    EXPECT_EQ(1, m_collection.GetAgentsCount());
    EXPECT_EQ(1, LastOpened());
    // The same commands of the server itself pass.
    EXPECT_EQ(PAC::PR_DONE, m_collection.HandlePlaybackCommand(Initialize("other"), PAC::SRequester()));
    EXPECT_EQ(PAC::PR_DONE, m_collection.HandlePlaybackCommand(Command(SCDC::CT_CLOSE_PLAYBACK, 1, L"42"),
                                                               PAC::SRequester()));
    // One agent, plus the opened "other", less the closed number 1.
    EXPECT_EQ(1, m_collection.GetAgentsCount());
}

TEST_F(PlaybackAgentsCollection, AbstractPlaybackFindsTheRecordingThatCoversTheMoment)
{
    // The recordings overlap on purpose. Device 8 covers 08:05 as well, and b7 and c7 cover the
    // same two minutes of device 7 but differ in their video channel, so device, channel and time
    // each have to be matched.
    Record("a7", 7, L"2026/12/15 08:00:00", 120);
    Record("a8", 8, L"2026/12/15 08:04:00", 120);
    Record("b7", 7, L"2026/12/15 08:05:00", 120);
    Record("c7", 7, L"2026/12/15 08:05:00", 120, 1);

    struct SCase
    {
        const wchar_t* time;
        int seconds;
        EFileTransferCategory source;
        int video;
        const wchar_t* opened; // null: "Abstract Playback Not Found"
        // The expected index is the distance from the recording's start in seconds: 08:06:30 less
        // 08:05:00 gives 90. A video channel of -1 leaves the channel open.
        int position;
    } cases[] = {
        {L"2026/12/15 08:06:00", 0, EFTC_RECORDING, 0, L"b7", 60},
        {L"2026/12/15 08:06:30", 0, EFTC_UNDEFINED, 1, L"c7", 90},
        {L"2026/12/15 08:01:00", 0, EFTC_RECORDING, -1, L"a7", 60},
        {L"2026/12/15 08:05:00", 0, EFTC_RECORDING, 0, nullptr, 0},   // the start itself does not count
        {L"2026/12/15 08:06:59", 0, EFTC_DOWNLOADS, 0, L"b7", 119},   // the downloads root is the recordings root
        {L"2026/12/15 08:07:00", 0, EFTC_RECORDING, 0, nullptr, 0},   // nor the end
        {L"2026/12/15 08:06:00", 0, EFTC_SOFTWARE_UPDATE, 0, nullptr, 0},
        {L"2026/12/15 09:00:00", 0, EFTC_RECORDING, 0, nullptr, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.time);
        m_pServices->m_vMessages.clear();
        // Here 4 is the requester's own index and not an agent's number. It is handed back when
        // nothing is found, while a successful opening answers with the number of the new agent.
        SCaptureDeviceCommand command = Command(SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK, 4);
        command.m_iSourceDeviceID = 7;
        command.m_wsTime = c.time;
        command.m_iTime = c.seconds;
        command.m_eftcStorageSource = c.source;
        command.m_iVideoChannel = c.video;
        command.m_iAudioChannel = -1;
        EXPECT_TRUE(m_collection.HandlePlaybackCommand(command));
        // Each request is answered by exactly one message, either the opening or "not found",
        // never both.
        ASSERT_EQ(1u, m_pServices->m_vMessages.size());
        const SMonitorMessage& m = m_pServices->m_vMessages[0];
        if (!c.opened)
        {
            EXPECT_EQ(SMonitorMessage::MT_ABSTRACT_PLAYBACK_NOT_FOUND, m.m_emtType);
            EXPECT_EQ(4, m.m_iIndex);
            EXPECT_EQ(7, m.m_iSourceDeviceID);
            EXPECT_EQ(std::wstring(c.time), m.m_wsStartingTime);
            continue;
        }
        EXPECT_EQ(SMonitorMessage::MT_PLAYBACK_INITIALIZATION, m.m_emtType);
        EXPECT_EQ(std::wstring(c.opened), m.m_wsName);
        EXPECT_EQ(storagetest::Wide(DAY_FOLDER), m.m_wsDirectory);
        // The message carries the new agent's number, so the position is read from the agent that
        // this request opened.
        EXPECT_EQ(c.position, PositionOf(m.m_iIndex));
    }
    // Without a time and without a number of seconds nothing is answered.
    m_pServices->m_vMessages.clear();
    SCaptureDeviceCommand command = Command(SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK, 4);
    command.m_iSourceDeviceID = 7;
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(command));
    EXPECT_TRUE(m_pServices->m_vMessages.empty());
}

TEST_F(PlaybackAgentsCollection, AbstractPlaybackSomeSecondsAgo)
{
    // A recording that started a minute ago and covers the next minute too.
    mu::STimeComponents start;
    // Based on the real clock in local time, because a request in seconds ago is counted from the
    // present.
    mu::GetLocalTimeComponents(static_cast<unsigned long long>(mu::GetCurrentUTCTime() - 60), start);
    std::wstring relative, full;
    // The day's folder comes from the same configuration the collection was given, since the date
    // is not known in advance.
    ASSERT_TRUE(m_pServices->m_configuration.GetDirectoryForTime(EFTC_RECORDING, start, 7, relative, full));
    std::wstring startText;
    mu::GetTimeComponentsAsString(start, startText);
    SRecordingLayout layout;
    layout.m_wsStart = startText;
    std::vector<SFrame> frames;
    for (int i = 0; i <= 120; ++i)
        frames.push_back(MakeFrame(SCT_VIDEO_STREAM, static_cast<unsigned long long>(i) * 1000000, 16, i));
    std::string folder(full.begin(), full.end());
    ASSERT_TRUE(WriteRecording(folder, "now", frames, layout));

    SCaptureDeviceCommand command = Command(SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK, 0);
    command.m_iSourceDeviceID = 7;
    // Thirty seconds ago lies 30 seconds after the start, so frame 30 is expected. The range from
    // 29 to 31 allows for the seconds that turn over between writing and asking.
    command.m_iTime = 30;
    command.m_iVideoChannel = -1;
    command.m_iAudioChannel = -1;
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(command));
    // A start within 23:59 can put the moment 30 seconds later past midnight, where another day's
    // folder would be searched.
    if (start.m_iHour == 23 && start.m_iMinute == 59)
        GTEST_SKIP() << "the moment may fall on the next day";
    ASSERT_EQ(1u, m_pServices->m_vMessages.size());
    EXPECT_EQ(L"now", m_pServices->m_vMessages[0].m_wsName);
    int position = PositionOf(m_pServices->m_vMessages[0].m_iIndex);
    EXPECT_GE(position, 29);
    EXPECT_LE(position, 31);
}

// A playback opens regular files inside the recordings root only: a linked folder, a
// description, index, media or header file that is a link or a FIFO opens nothing out of the
// root and never holds the storage thread (an optional header is simply left out); "Next
// Media File" and abstract playback pass such files over too.
TEST_F(PlaybackAgentsCollection, PlaybackOpensOnlyRegularFilesInsideTheRoot)
{
    namespace fs = std::filesystem;
    // A second scratch folder outside the recordings root. Its recordings are complete and valid,
    // so a link that was followed would really open something and be noticed.
    storagetest::CScratchFolder outside;
    {
        SRecordingLayout layout;
        std::vector<SFrame> frames;
        for (int i = 0; i <= 5; ++i)
            frames.push_back(MakeFrame(SCT_VIDEO_STREAM, static_cast<unsigned long long>(i) * 1000000, 16, i));
        // The two dates serve different parts: "r" on the 16th is the target of the planted links
        // and of the linked day folder, while "later" on the 15th follows "good" and suits "Next
        // Media File".
        layout.m_wsStart = L"2026/12/16 08:00:00";
        ASSERT_TRUE(WriteRecording(outside.Path(), "r", frames, layout));
        layout.m_wsStart = L"2026/12/15 09:00:00";
        ASSERT_TRUE(WriteRecording(outside.Path(), "later", frames, layout));
    }
    Record("good", 7, L"2026/12/15 08:00:00", 5);
    const std::string day = m_scratch / DAY_FOLDER;
    // A copy of the good recording under another name, with one file replaced by a link to
    // the outside recording's or by a FIFO.
    auto plant = [&](const std::string& base, const std::string& extension, const std::string& kind) {
        for (const char* part : {".mfd", ".mif", ".raw"})
            fs::copy_file(day + "/good" + part, day + "/" + base + part, fs::copy_options::overwrite_existing);
        std::string path = day + "/" + base + extension;
        // The copy has to go first, because neither a link nor a FIFO can be created over an
        // existing name. For the header, which is not among the copied files, removing a missing
        // file does no harm.
        fs::remove(path);
        if (kind == "link")
            fs::create_symlink(outside.Path() + "/r" + extension, path);
        else
            ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    };
    // The whole folder is the link here, with nothing wrong in the files behind it, so the first
    // case needs no planting.
    fs::create_symlink(outside.Path(), m_scratch / "linked");
    struct SCase
    {
        const char* m_pszBase;
        const char* m_pszExtension;
        const char* m_pszKind;
        const char* m_pszDirectory;
        // True for the header alone: it is optional, so the recording opens without it, whereas
        // the description, index and media files are required.
        bool m_bOpened;
    } cases[] = {
        {"r", "", "", "linked", false},
        {"lmfd", ".mfd", "link", DAY_FOLDER, false},
        {"lmif", ".mif", "link", DAY_FOLDER, false},
        {"lraw", ".raw", "link", DAY_FOLDER, false},
        {"fmfd", ".mfd", "fifo", DAY_FOLDER, false},
        {"fmif", ".mif", "fifo", DAY_FOLDER, false},
        {"fraw", ".raw", "fifo", DAY_FOLDER, false},
        {"fheader", ".header", "fifo", DAY_FOLDER, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszBase);
        if (*c.m_pszKind)
            plant(c.m_pszBase, c.m_pszExtension, c.m_pszKind);
        m_pServices->m_vMessages.clear();
        SCaptureDeviceCommand command = Initialize(c.m_pszBase);
        command.m_wsDirectory = storagetest::Wide(c.m_pszDirectory);
        // Opening a FIFO for reading blocks until a writer comes. Running the command on another
        // thread lets the test report that after ten seconds instead of hanging.
        std::future<bool> done = std::async(std::launch::async, [&]() { return m_collection.HandlePlaybackCommand(command); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the playback waits on a FIFO";
            // A writer lets the waiting open go on.
            int writer = open((day + "/" + c.m_pszBase + c.m_pszExtension).c_str(), O_WRONLY | O_NONBLOCK);
            // The writer stays open until the command has finished. Without a reader the
            // nonblocking open fails and gives -1, which is why the descriptor is checked before
            // it is closed.
            done.wait();
            if (writer >= 0)
                close(writer);
        }
        EXPECT_TRUE(done.get());
        // The command is recognized either way and returns true, so the number of messages is what
        // separates an opening from a refusal.
        EXPECT_EQ(c.m_bOpened ? 1u : 0u, m_pServices->m_vMessages.size());
    }

    // "Next Media File" from the good recording: a later one whose description is a link is
    // passed over.
    plant("next", ".mfd", "link");
    // The planted link leads to "r", which is dated the 16th. It is replaced by one to "later" at
    // 09:00 on the 15th, the day of "good"; the index and media stay regular files, so the linked
    // description alone decides.
    fs::remove(day + "/next.mfd");
    fs::create_symlink(outside.Path() + "/later.mfd", day + "/next.mfd");
    m_pServices->m_vMessages.clear();
    ASSERT_EQ(PAC::PR_DONE, m_collection.HandlePlaybackCommand(Initialize("good"), PAC::SRequester()));
    // Read from the message, since the cases above have used up several numbers.
    int agent = LastOpened();
    ASSERT_GT(agent, 0);
    m_pServices->m_vMessages.clear();
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(Command(SCDC::CT_PLAYBACK_NEXT_MEDIA_FILE, agent)));
    // Whether some message comes is left open; what matters is that none names the linked
    // recording.
    for (const SMonitorMessage& message : m_pServices->m_vMessages)
        EXPECT_NE(L"next", message.m_wsName);

    // An abstract playback of a day whose folder is a link out of the root finds nothing.
    fs::create_symlink(outside.Path(), m_scratch / "2026/12 December/16");
    m_pServices->m_vMessages.clear();
    SCaptureDeviceCommand abstract = Command(SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK, 4);
    abstract.m_iSourceDeviceID = 7;
    // Two seconds into "r", which runs from 08:00:00 to 08:00:05. The time itself would match, so
    // "not found" has to come from the folder being a link.
    abstract.m_wsTime = L"2026/12/16 08:00:02";
    abstract.m_eftcStorageSource = EFTC_RECORDING;
    abstract.m_iVideoChannel = -1;
    abstract.m_iAudioChannel = -1;
    EXPECT_TRUE(m_collection.HandlePlaybackCommand(abstract));
    ASSERT_EQ(1u, m_pServices->m_vMessages.size());
    EXPECT_EQ(SMonitorMessage::MT_ABSTRACT_PLAYBACK_NOT_FOUND, m_pServices->m_vMessages[0].m_emtType);
}

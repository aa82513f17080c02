#include "Runtime/ExceptionReport.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"
#include "Runtime/WinEvent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BlockedThreadProbe.h"

namespace fs = std::filesystem;

// Outside the anonymous namespace, not inlined: its name must show in a backtrace.
__attribute__((noinline)) int BacktraceProbeFunction(char* buffer, int size)
{
    int written = Backtrace(buffer, size);
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
    return written;
}

namespace
{

const char* const kFolderVariable = "VUZ_EXCEPTION_REPORT_TEST_FOLDER";
const char* const kHeadingPattern = "VUZ Server 6\\.5\\.0\\.1 [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

std::string ReadWholeFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::wstring Wide(const std::string& text)
{
    std::wstring out;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), out);
    return out;
}

// A real fault: a store to an address that is never mapped (not null, which the undefined
// behaviour checks would catch first).
volatile std::uintptr_t g_uUnmappedAddress = 16;

void WriteToUnmappedAddress()
{
    *reinterpret_cast<volatile int*>(g_uUnmappedAddress) = 1;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies every record to standard error, where the death test's pattern looks for it; an
// optional action runs before the first record is copied.
class CStderrLogger : public ITextLogger
{
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    Severity GetLowestLoggerServerity() override { return SEV_STATUS; }
    void LogMessage(Severity severity, const char* text) override
    {
        if (m_fnOnFirstRecord && !m_bCalled.exchange(true))
            m_fnOnFirstRecord();
        std::fprintf(stderr, "LOGGED %d: %s\n", static_cast<int>(severity), text);
    }
    void LogMessageF(Severity, const char*, ...) override {}
    void LogMessageV(Severity, const char*, va_list) override {}

    std::function<void()> m_fnOnFirstRecord;

private:
    std::atomic<bool> m_bCalled{false};
};

// Each test gets a fresh data folder. A death test's child runs the test from its start
// again, so the folder is handed to it through the environment rather than made anew.
class ExceptionReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* inherited = std::getenv(kFolderVariable))
        {
            m_pathFolder = inherited;
            return;
        }
        std::string pattern = (fs::path(::testing::TempDir()) / "vuz_crash_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_pathFolder = pattern;
        m_bOwner = true;
        setenv(kFolderVariable, pattern.c_str(), 1);
    }

    void TearDown() override
    {
        if (!m_bOwner)
            return;
        unsetenv(kFolderVariable);
        std::error_code ignored;
        fs::remove_all(m_pathFolder, ignored);
    }

    fs::path CrashesFile() const { return m_pathFolder / "Crashes.txt"; }
    fs::path StdoutFile() const { return m_pathFolder / "stdout.txt"; }
    fs::path RootFolder() const { return m_pathFolder / "Recordings"; }
    fs::path EventMarker() const { return m_pathFolder / "event.txt"; }

    // In the child: standard output into a file, the reporter installed as the program entry
    // does, the logger set, and a thread that records when the crash event is signalled.
    void InstallReporter(bool withRootFolder, bool withCrashEvent)
    {
        int fd = open(StdoutFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        SetPosixExceptionHandler("VUZ Server", "6.5.0.1", Wide(CrashesFile().string()).c_str(), 0, nullptr);
        if (withRootFolder)
            SetRootExceptionFilesFolder(Wide(RootFolder().string()).c_str());
        g_ptlTextLogger = &m_slLogger;
        if (withCrashEvent)
        {
            SetCrashEvent(&m_weDone);
            std::string marker = EventMarker().string();
            std::thread([this, marker] {
                if (m_weDone.Wait(0xFFFFFFFF))
                    std::ofstream(marker) << "signalled";
            }).detach();
        }
    }

    // The files in the data folder, relative to it.
    std::set<std::string> FolderContents() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(m_pathFolder))
            names.insert(fs::relative(entry.path(), m_pathFolder).string());
        return names;
    }

    // The one per-crash file under the root folder; empty when there is none or more.
    fs::path OnlyCrashFile() const
    {
        fs::path found;
        int count = 0;
        if (fs::exists(RootFolder()))
        {
            for (const auto& entry : fs::recursive_directory_iterator(RootFolder()))
            {
                if (entry.is_regular_file())
                {
                    found = entry.path();
                    ++count;
                }
            }
        }
        return count == 1 ? found : fs::path();
    }

    fs::path m_pathFolder;
    bool m_bOwner = false;
    CStderrLogger m_slLogger;
    CWinEvent m_weDone;
};

// The per-crash file path a report heading's time gives, relative to the root folder.
std::string CrashFileOf(const mu::STimeComponents& time)
{
    std::string month = mu::WideStringToNarrow(mu::GetMonthName(time.m_iMonth));
    char text[128];
    std::snprintf(text, sizeof(text), "%04d/%02d %s/%02d/Exception_%02d_%02d_%02d.txt", time.m_iYear, time.m_iMonth,
                  month.c_str(), time.m_iDay, time.m_iHour, time.m_iMinute, time.m_iSecond);
    return text;
}

// Whether the per-crash file's path matches the heading's time or a moment up to 2 s later
// (the writer reads the clock again).
bool CrashFileMatchesHeading(const std::string& relativePath, const std::string& heading)
{
    std::wstring wideTime = Wide(heading.substr(heading.size() - 19));
    mu::STimeComponents time;
    if (!mu::GetTimeComponentsFromString(wideTime, time))
        return false;
    long long seconds = time.GetStandardTimeValue();
    for (int later = 0; later <= 2; ++later)
    {
        mu::STimeComponents candidate;
        candidate.FromStandardTimeValue(seconds + later);
        if (CrashFileOf(candidate) == relativePath)
            return true;
    }
    return false;
}

TEST_F(ExceptionReportTest, CrashOnThreadWithTrailReportsToEveryTarget)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            InstallReporter(true, true);
            std::thread([] {
                CFunctionSwitch outer("TST::Outer");
                CFunctionSwitch inner("TST::Inner");
                int depth = 7;
                SFuncStateParam param;
                SetNewFuncParam(&param, "iDepth", &depth, EFSPT_DECINT);
                inner.AddParam(&param);
                WriteToUnmappedAddress();
            }).join();
        },
        ::testing::ExitedWithCode(1), std::string("LOGGED 3: ") + kHeadingPattern + "\r\nSegmentation Violation\r\n");
    // The crash event is signalled and the process ends about one second later.
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_TRUE(fs::exists(EventMarker()));

    std::string report = ReadWholeFile(CrashesFile());
    std::vector<std::string> lines = SplitLines(report);
    ASSERT_GE(lines.size(), 7u) << report;
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(kHeadingPattern));
    EXPECT_EQ(lines[1], "Segmentation Violation");
    EXPECT_THAT(lines[2], ::testing::MatchesRegex("Stack=0x[0-9a-f]+"));
    EXPECT_EQ(lines[3], "TST::Inner iDepth=7");
    EXPECT_EQ(lines[4], "TST::Outer");
    EXPECT_EQ(lines[5], "Backtrace:");
    EXPECT_LE(lines.size() - 6, 16u);
    EXPECT_EQ(report.substr(report.size() - 2), "\r\n");

    EXPECT_EQ(ReadWholeFile(StdoutFile()), report + "\r\n");

    fs::path crashFile = OnlyCrashFile();
    ASSERT_FALSE(crashFile.empty());
    EXPECT_TRUE(CrashFileMatchesHeading(fs::relative(crashFile, RootFolder()).string(), lines[0]))
        << crashFile << " for " << lines[0];
    EXPECT_EQ(ReadWholeFile(crashFile), report);
}

struct SCrashCase
{
    const char* m_pszName;
    std::function<void()> m_fnCrash;
    const char* m_pszSecondLine;
};

void PrintTo(const SCrashCase& crash, std::ostream* out)
{
    *out << crash.m_pszName;
}

class ExceptionReportCrashTest : public ExceptionReportTest, public ::testing::WithParamInterface<SCrashCase>
{
};

// Without a root folder only standard output, the logger and the cumulative file receive
// the report; without a crash event the process ends at once.
TEST_P(ExceptionReportCrashTest, NamesTheCauseOnTheSecondLine)
{
    const SCrashCase& crash = GetParam();
    EXPECT_EXIT(
        {
            InstallReporter(false, false);
            CFunctionSwitch fs("TST::Crash");
            crash.m_fnCrash();
        },
        ::testing::ExitedWithCode(1), std::string("LOGGED 3: ") + kHeadingPattern);

    std::string report = ReadWholeFile(CrashesFile());
    std::vector<std::string> lines = SplitLines(report);
    ASSERT_GE(lines.size(), 5u) << report;
    EXPECT_EQ(lines[1], crash.m_pszSecondLine);
    EXPECT_EQ(lines[3], "TST::Crash");
    EXPECT_EQ(lines[4], "Backtrace:");
    EXPECT_EQ(FolderContents(), (std::set<std::string>{"Crashes.txt", "stdout.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ExceptionReportCrashTest,
    ::testing::Values(SCrashCase{"Abort", [] { raise(SIGABRT); }, "Abort Signal"},
                      SCrashCase{"FloatingPoint", [] { raise(SIGFPE); }, "Floating Point Error"},
                      SCrashCase{"IllegalInstruction", [] { raise(SIGILL); }, "Illegal Instruction"},
                      SCrashCase{"Segmentation", [] { raise(SIGSEGV); }, "Segmentation Violation"},
                      SCrashCase{"Bus", [] { pthread_kill(pthread_self(), SIGBUS); }, "Bus Error"},
                      SCrashCase{"FoundByCode", [] { FatalProgramError("Modular inverse does not exist"); },
                                 "Modular inverse does not exist"}),
    [](const ::testing::TestParamInfo<SCrashCase>& info) { return std::string(info.param.m_pszName); });

TEST_F(ExceptionReportTest, FatalStateReportsEveryThreadWithATrail)
{
    EXPECT_EXIT(
        {
            InstallReporter(true, true);
            CWinEvent ready;
            CWinEvent never;
            std::atomic<int> started{0};
            std::thread([&] {
                CFunctionSwitch fs("TST::Worker");
                const char* szStage = "waiting";
                SFuncStateParam param;
                SetNewFuncParam(&param, "szStage", &szStage, EFSPT_STRING);
                fs.AddParam(&param);
                if (++started == 2)
                    ready.Signal();
                never.Wait(0xFFFFFFFF);
            }).detach();
            std::thread([&] {
                GetAllocExVarsStorage();  // registered, but its trail stays empty
                if (++started == 2)
                    ready.Signal();
                never.Wait(0xFFFFFFFF);
            }).detach();
            ready.Wait(0xFFFFFFFF);
            CFunctionSwitch fs("TST::Main");
            FatalProgramState("Received termination signal");
        },
        ::testing::ExitedWithCode(1), "LOGGED 3: .*Received termination signal");
    EXPECT_TRUE(fs::exists(EventMarker()));

    std::string report = ReadWholeFile(CrashesFile());
    std::vector<std::string> lines = SplitLines(report);
    ASSERT_GE(lines.size(), 4u) << report;
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(kHeadingPattern));
    EXPECT_EQ(lines[1], "Received termination signal");
    EXPECT_EQ(lines[2], "VUZ Server 6.5.0.1: Application Threads (3)");
    EXPECT_EQ(lines[3], "===============");

    // One block per thread with a trail: its heading, its trail and a rule.
    std::vector<std::string> trails;
    for (size_t i = 4; i < lines.size(); ++i)
    {
        ASSERT_THAT(lines[i], ::testing::MatchesRegex("Thread 0x[0-9A-F]{8} policy=-?[0-9]+ priority=-?[0-9]+"));
        std::string trail;
        for (++i; i < lines.size() && lines[i] != "==============="; ++i)
            trail += lines[i] + "|";
        trails.push_back(trail);
    }
    std::sort(trails.begin(), trails.end());
    EXPECT_EQ(trails, (std::vector<std::string>{"TST::Main|", "TST::Worker szStage=\"waiting\"|"}));
    EXPECT_EQ(report.find("Backtrace:"), std::string::npos);

    fs::path crashFile = OnlyCrashFile();
    ASSERT_FALSE(crashFile.empty());
    EXPECT_EQ(ReadWholeFile(crashFile), report);
}

struct SSecondFaultCase
{
    const char* m_pszName;
    std::function<void()> m_fnFault;
};

void PrintTo(const SSecondFaultCase& fault, std::ostream* out)
{
    *out << fault.m_pszName;
}

class ExceptionReportSecondFaultTest : public ExceptionReportTest,
                                       public ::testing::WithParamInterface<SSecondFaultCase>
{
};

// A fault or fatal call on the reporting thread while its report is being written ends the
// process at once: no recursion, no hang, no crash event, exit code 1. (A fatal error found by
// the code logs on its own thread; a crash signal's report leaves the logger to another.)
TEST_P(ExceptionReportSecondFaultTest, EndsTheProcessAtOnce)
{
    EXPECT_EXIT(
        {
            InstallReporter(true, true);
            m_slLogger.m_fnOnFirstRecord = GetParam().m_fnFault;
            FatalProgramError("Found by code");
        },
        ::testing::ExitedWithCode(1), "");
    // Standard output comes before the logger; nothing after it was reached.
    EXPECT_NE(ReadWholeFile(StdoutFile()).find("\r\nFound by code\r\n"), std::string::npos);
    EXPECT_EQ(FolderContents(), (std::set<std::string>{"stdout.txt"}));
}

// The crash handler makes no call that may wait for a lock the crashed thread holds: a logger
// that never returns (as one stuck behind the allocator's lock) delays the end by a bounded
// time, and every file target, the crash event and the exit code are still reached.
TEST_F(ExceptionReportTest, CrashReportDoesNotWaitForAStuckLogger)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            InstallReporter(true, true);
            m_slLogger.m_fnOnFirstRecord = [] {
                for (;;)
                    pause();
            };
            CFunctionSwitch fs("TST::Crash");
            WriteToUnmappedAddress();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_LT(SecondsSince(start), 6.0);
    EXPECT_TRUE(fs::exists(EventMarker()));
    std::string report = ReadWholeFile(CrashesFile());
    std::vector<std::string> lines = SplitLines(report);
    ASSERT_GE(lines.size(), 5u) << report;
    EXPECT_EQ(lines[1], "Segmentation Violation");
    EXPECT_EQ(lines[3], "TST::Crash");
    EXPECT_EQ(ReadWholeFile(StdoutFile()), report + "\r\n");
    EXPECT_EQ(ReadWholeFile(OnlyCrashFile()), report);
}

// The crash handler's local time comes from the zone's offsets prepared beforehand,
// including a change of offset between the preparation's start and the crash: here a zone
// whose summer time (one hour ahead of UTC) began at the start of the current hour.
TEST_F(ExceptionReportTest, CrashHeadingShowsTheZonesCurrentOffset)
{
    time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    if (utc.tm_yday > 360)
        GTEST_SKIP() << "the zone's summer time would cross the year's end";
    char zone[64];
    std::snprintf(zone, sizeof(zone), "UTC0SUM,%d/%d,%d/0", utc.tm_yday, utc.tm_hour, utc.tm_yday + 3);
    std::string rule = zone;
    EXPECT_EXIT(
        {
            setenv("TZ", rule.c_str(), 1);
            tzset();
            InstallReporter(false, false);
            raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(1), "");
    std::vector<std::string> lines = SplitLines(ReadWholeFile(CrashesFile()));
    ASSERT_GE(lines.size(), 2u);
    std::string heading = lines[0];
    mu::STimeComponents shown;
    ASSERT_TRUE(mu::GetTimeComponentsFromString(Wide(heading.substr(heading.size() - 19)), shown)) << heading;
    long long difference = shown.GetStandardTimeValue() - (static_cast<long long>(now) + 3600);
    EXPECT_GE(difference, 0) << heading;
    EXPECT_LE(difference, 5) << heading;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExceptionReportSecondFaultTest,
    ::testing::Values(SSecondFaultCase{"SameSignal", [] { raise(SIGSEGV); }},
                      SSecondFaultCase{"SameSignalByFault", [] { WriteToUnmappedAddress(); }},
                      SSecondFaultCase{"OtherSignal", [] { raise(SIGBUS); }},
                      SSecondFaultCase{"FatalState", [] { FatalProgramState("Received termination signal"); }},
                      SSecondFaultCase{"FatalError", [] { FatalProgramError("again"); }}),
    [](const ::testing::TestParamInfo<SSecondFaultCase>& info) { return std::string(info.param.m_pszName); });

// Another thread reaching a fatal path during a report waits; the first report is written
// whole and alone, and the process ends through the first report's exit sequence.
TEST_F(ExceptionReportTest, OtherThreadsFatalPathWaitsForTheReport)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            InstallReporter(true, true);
            m_slLogger.m_fnOnFirstRecord = [] {
                // The other thread's wait on the fatal path is the sleep it blocks in.
                static std::atomic<long> s_lOther{0};
                std::thread([] {
                    s_lOther.store(CurrentThreadId());
                    FatalProgramState("Received termination signal");
                }).detach();
                WaitUntilBlocked(s_lOther);
            };
            raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_LT(SecondsSince(start), 9.0);  // ended by the first report, not by the waiting thread
    EXPECT_TRUE(fs::exists(EventMarker()));
    std::string report = ReadWholeFile(CrashesFile());
    std::vector<std::string> lines = SplitLines(report);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Segmentation Violation");
    EXPECT_EQ(report.find("Received termination signal"), std::string::npos);
    EXPECT_EQ(report.find("VUZ Server 6.5.0.1 ", 1), std::string::npos);  // one report only
    EXPECT_EQ(ReadWholeFile(OnlyCrashFile()), report);
}

TEST_F(ExceptionReportTest, CrashExitWithoutEventEndsAtOnce)
{
    EXPECT_EXIT(CrashExit(), ::testing::ExitedWithCode(1), "");
}

// The writer appends every report to the cumulative file with no separator of its own; a
// root folder that cannot be created skips only the per-crash file.
TEST_F(ExceptionReportTest, WriterAppendsReportsInOrderAndSkipsAFailingTarget)
{
    EXPECT_EXIT(
        {
            InstallReporter(false, false);
            std::ofstream(RootFolder()) << "a file where the folder should be";
            SetRootExceptionFilesFolder(Wide(RootFolder().string()).c_str());
            char first[] = "first\r\n";
            char second[] = "second";
            ReportException(first, 7);
            ReportException(second, 6);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "LOGGED 3: first\r\n\nLOGGED 3: second\n");
    EXPECT_EQ(ReadWholeFile(CrashesFile()), "first\r\nsecond");
    EXPECT_EQ(ReadWholeFile(StdoutFile()), "first\r\n\r\nsecond\r\n");
    EXPECT_EQ(FolderContents(), (std::set<std::string>{"Crashes.txt", "Recordings", "stdout.txt"}));
}

// The cumulative file path may have up to 255 characters; a longer one sets no file.
TEST_F(ExceptionReportTest, ReportFilePathLimit)
{
    std::string folder = m_pathFolder.string() + "/";
    std::string fits = folder + std::string(255 - folder.size(), 'a');
    std::string tooLong = folder + std::string(256 - folder.size(), 'b');
    EXPECT_EXIT(
        {
            SetPosixExceptionHandler("VUZ Server", "6.5.0.1", Wide(fits).c_str(), 0, nullptr);
            SetRootExceptionFilesFolder(nullptr);
            char text[] = "report";
            ReportException(text, 6);
            SetPosixExceptionHandler(nullptr, nullptr, Wide(tooLong).c_str(), 0, nullptr);
            ReportException(text, 6);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadWholeFile(fits), "report");
    EXPECT_FALSE(fs::exists(tooLong));
}

TEST(BacktraceTest, NamesTheCallersFramesOneLineEach)
{
    std::vector<char> buffer(8192);
    int length = BacktraceProbeFunction(buffer.data(), static_cast<int>(buffer.size()));
    std::string text(buffer.data(), static_cast<size_t>(length));
    std::vector<std::string> lines = SplitLines(text);
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0], "Backtrace:");
    EXPECT_LE(lines.size() - 1, 16u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_NE(text.find("BacktraceProbeFunction"), std::string::npos) << text;
}

TEST(BacktraceTest, KeepsOnlyWholeLinesThatFit)
{
    // Every trace is taken from the one call site below, so all of them show the same frames.
    std::vector<int> sizes{8192};
    std::string fullText;
    for (size_t k = 0; k < sizes.size(); ++k)
    {
        int size = sizes[k];
        std::vector<char> buffer(static_cast<size_t>(size) + 16, '#');
        int length = BacktraceProbeFunction(buffer.data(), size);
        std::string text(buffer.data(), static_cast<size_t>(length));
        if (k == 0)
        {
            ASSERT_GT(length, 12);
            fullText = text;
            sizes.insert(sizes.end(), {0, 11, 12, 13, length / 2, length - 1, length});
            continue;
        }
        if (size < 12)
        {
            EXPECT_EQ(length, 0) << size;
            continue;
        }
        EXPECT_LE(length, size);
        EXPECT_EQ(buffer[static_cast<size_t>(size)], '#') << "wrote past the room at " << size;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << size;
        // A prefix of the full trace, cut at a line end.
        EXPECT_EQ(fullText.compare(0, text.size(), text), 0) << size;
        if (size == static_cast<int>(fullText.size()))
            EXPECT_EQ(text, fullText);
        else if (size == 12)
            EXPECT_EQ(text, "Backtrace:\r\n");
        else
            EXPECT_LT(text.size(), fullText.size()) << size;
    }
}

}  // namespace

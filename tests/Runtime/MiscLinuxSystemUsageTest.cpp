/*
 * Compares the Linux versions of the mu:: system helpers with what the kernel and the C library
 * report directly, so the expected values follow the host. The restart tests swap the global
 * pointer mu::g_pfnRunRestartCommand for a recorder, which shows the path from the command text to
 * the split arguments without starting a process. RunProgram is then tried separately with real,
 * short-lived programs. The command text, the pointer and the recorder's variables are
 * process-wide, so the fixture sets them up and puts them back around its tests.
 */
#include "Runtime/MiscLinuxSystemUsage.h"

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

TEST(MiscLinuxSystemUsageTest, OperatingSystemName)
{
    utsname names;
    ASSERT_EQ(0, uname(&names));
    char full[200];
    mu::GetOSName(full, sizeof(full));
    EXPECT_EQ(std::string(names.sysname) + " " + names.release, full);

    // Six bytes hold five characters and the terminator, so "Linux" fits exactly and the release
    // is cut off. The 'X' fill makes a missing terminator visible in the comparison.
    char shortName[6];
    memset(shortName, 'X', sizeof(shortName));
    mu::GetOSName(shortName, sizeof(shortName));
    EXPECT_EQ(std::string(names.sysname).substr(0, 5), shortName);
    EXPECT_EQ(4, mu::GetOSType());
}

// Label "threads": MiscLinuxSystemUsageTest.ProcessAndThreadIdentity
TEST(MiscLinuxSystemUsageTest, ProcessAndThreadIdentity)
{
    EXPECT_EQ(sizeof(void*) == 8, mu::Is64BitProcess());
    EXPECT_EQ(getpid(), mu::GetCurrentProcessNumber());
    const long mine = mu::GetCurrentThreadID();
    EXPECT_EQ(static_cast<long>(pthread_self()), mine);
    // Starting with the value of mine makes the last check fail if the thread never stores its own
    // ID. The calling thread is still alive, so its ID cannot have been reused for the new thread.
    long other = mine;
    std::thread([&]() { other = mu::GetCurrentThreadID(); }).join();
    EXPECT_NE(mine, other);
}

TEST(MiscLinuxSystemUsageTest, ProcessorsAndMemory)
{
    // Processors online now are counted, not those configured, so the number can change while the
    // system runs.
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), mu::GetNumProcessors());
    EXPECT_GE(mu::GetNumProcessors(), 1);
    const unsigned long long memory = mu::GetPhysicalMemorySize();
    // More than 4 GiB must not wrap: compare with the product taken in 64 bits.
    EXPECT_EQ(static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) *
                  static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)),
              memory);
    EXPECT_GT(memory, 0ULL);
    EXPECT_EQ(0ULL, memory % static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
}

TEST(MiscLinuxSystemUsageTest, ErrorTextAsWideString)
{
    // The numbers are errno values: 2 is ENOENT and 13 is EACCES. 99999 is not one, so it covers
    // the fallback text that carries the number.
    struct SCase
    {
        unsigned long error;
        const wchar_t* text;
    } cases[] = {
        {2, L"No such file or directory"},
        {13, L"Permission denied"},
        {99999, L"Unknown error 99999"},
    };
    for (const SCase& c : cases)
    {
        wchar_t* text = mu::GetWindowsErrorString(c.error);
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(c.text, text);
        // The caller owns the returned text and releases it with free.
        free(text);
    }
}

TEST(MiscLinuxSystemUsageTest, NoOperationsGiveFixedAnswers)
{
    mu::StartSockets();
    EXPECT_EQ(0, mu::ThreadContextSwitch());
    EXPECT_EQ(0u, mu::ClearInterrupts());
    mu::RestoreInterrupts(0x1234);
}

TEST(MiscLinuxSystemUsageTest, SharedLibraries)
{
    void* library = mu::LoadDynamicLibraryFile(L"libm.so.6");
    ASSERT_NE(nullptr, library);
    typedef double (*PFN_Cos)(double);
    PFN_Cos cosine = reinterpret_cast<PFN_Cos>(mu::GetLibraryFunctionAddress(library, "cos"));
    ASSERT_NE(nullptr, cosine);
    // cos(0) is exactly 1, so the call shows that the address leads to the real function.
    EXPECT_DOUBLE_EQ(1.0, cosine(0.0));
    EXPECT_EQ(nullptr, mu::GetLibraryFunctionAddress(library, "no_such_function_in_libm"));
    EXPECT_EQ(0, mu::FreeSharedLibrary(library));

    // A failed load gives null, and null is accepted as input by all three calls; freeing null
    // gives 0, the same result as a successful free.
    EXPECT_EQ(nullptr, mu::LoadDynamicLibraryFile(L"/nonexistent/folder/libnothing.so"));
    EXPECT_EQ(nullptr, mu::LoadDynamicLibraryFile(nullptr));
    EXPECT_EQ(0, mu::FreeSharedLibrary(nullptr));
    EXPECT_EQ(nullptr, mu::GetLibraryFunctionAddress(nullptr, "cos"));
}

// ---- Restart ----

std::vector<std::vector<std::string>> s_vvsRuns;
// Exit status that RecordRun hands back to RestartSystem; 0 counts as success.
int s_iRunResult = 0;

int RecordRun(const std::vector<std::string>& arguments)
{
    s_vvsRuns.push_back(arguments);
    return s_iRunResult;
}

class RestartSystemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Never run the real command from a test.
        m_pfnSaved = mu::g_pfnRunRestartCommand;
        mu::g_pfnRunRestartCommand = RecordRun;
        s_vvsRuns.clear();
        s_iRunResult = 0;
    }

    void TearDown() override
    {
        // The first test of this fixture expects the default text, so it is put back here to keep
        // the tests independent of their order.
        mu::SetRestartSystemCommand("/sbin/shutdown -r now");
        mu::g_pfnRunRestartCommand = m_pfnSaved;
    }

    mu::PFN_RunRestartCommand m_pfnSaved = nullptr;
};

TEST_F(RestartSystemTest, RunsTheDefaultCommandWithoutShellAndAnnouncesIt)
{
    EXPECT_EQ("/sbin/shutdown -r now", mu::GetRestartSystemCommand());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mu::RestartSystem());
    EXPECT_EQ("Calling shutdown (restart) command.\r\n", testing::internal::GetCapturedStdout());
    ASSERT_EQ(1u, s_vvsRuns.size());
    EXPECT_EQ((std::vector<std::string>{"/sbin/shutdown", "-r", "now"}), s_vvsRuns[0]);
}

TEST_F(RestartSystemTest, ResultFollowsTheExitStatus)
{
    // A program's own failure (1), a program that could not be started (127) and an abnormal end
    // (-1) all become false.
    for (int status : {1, 127, -1})
    {
        s_iRunResult = status;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(mu::RestartSystem()) << status;
        // Ends the capture although the text is not compared; Google Test allows one stdout
        // capture at a time.
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(RestartSystemTest, CommandSettingIsSplitIntoArguments)
{
    // Runs of spaces and tabs separate arguments and give no empty ones at either end. Quotes and
    // semicolons are ordinary characters, so 'a b';x becomes the two arguments 'a and b';x.
    mu::SetRestartSystemCommand("  /usr/local/bin/reboot-host   --now\t'a b';x  ");
    EXPECT_EQ("  /usr/local/bin/reboot-host   --now\t'a b';x  ", mu::GetRestartSystemCommand());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mu::RestartSystem());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(1u, s_vvsRuns.size());
    EXPECT_EQ((std::vector<std::string>{"/usr/local/bin/reboot-host", "--now", "'a", "b';x"}), s_vvsRuns[0]);

    s_vvsRuns.clear();
    for (const char* empty : {"", "   ", static_cast<const char*>(nullptr)})
    {
        mu::SetRestartSystemCommand(empty);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(mu::RestartSystem());
        testing::internal::GetCapturedStdout();
    }
    // The recorder would have returned 0 here, so the false results come from the missing
    // arguments and not from an exit status.
    EXPECT_TRUE(s_vvsRuns.empty());
}

TEST(RunProgramTest, ExitStatusOfAProgramRunWithoutShell)
{
    EXPECT_EQ(0, mu::RunProgram({"/bin/true"}));
    EXPECT_EQ(1, mu::RunProgram({"/bin/false"}));
    EXPECT_EQ(3, mu::RunProgram({"/bin/sh", "-c", "exit 3"}));
    // Shell text in the program path is not interpreted: no such program.
    EXPECT_EQ(127, mu::RunProgram({"/bin/false;/bin/true"}));
    // A bare name is not searched for in PATH: this gives 127 although /bin/true exists.
    EXPECT_EQ(127, mu::RunProgram({"true"}));
    EXPECT_EQ(-1, mu::RunProgram({}));
    // An argument reaches the program unchanged.
    EXPECT_EQ(0, mu::RunProgram({"/usr/bin/test", "a;b $(x)", "=", "a;b $(x)"}));
    // A program killed by a signal did not exit normally.
    EXPECT_EQ(-1, mu::RunProgram({"/bin/sh", "-c", "kill -9 $$"}));
}

} // namespace

/*
 * Starts real threads on one object and checks what each start passes on: the argument, the
 * identifier and the name. The threads record what they saw, signal that they have started and
 * stay blocked at a gate, so a test can inspect them while they are alive. The test then opens the
 * gate and waits until no thread of that name is left; only after that does it read the finish
 * count, and only then may the object on its stack go.
 */
#include "Runtime/SimpleThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Runtime/WinEvent.h"
#include "ThreadsReportProbe.h"

namespace
{

// Notes the thread and argument it ran with, then waits at a gate.
class CGatedThread : public CSimpleThread
{
public:
    // Several threads may run this on the same object, so the vectors are filled under the mutex.
    // The lock ends before the gate: held across the wait, it would block the second thread and
    // the test's own reads. One Signal of the gate has to let all waiting threads through, as the
    // test with two threads signals once and expects a count of 2.
    int ThreadMain(void* argument) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mtxSeen);
            m_vThreads.push_back(static_cast<unsigned long>(pthread_self()));
            m_vArguments.push_back(argument);
        }
        m_weStarted.Signal();
        m_weGate.Wait(0xFFFFFFFF);
        ++m_iFinished;
        return 5;
    }

    CWinEvent m_weStarted;
    CWinEvent m_weGate;
    std::mutex m_mtxSeen;
    std::vector<unsigned long> m_vThreads;
    std::vector<void*> m_vArguments;
    std::atomic<int> m_iFinished{0};
};

// Label "threads": SimpleThread.*
TEST(SimpleThread, RunsThreadMainWithItsArgumentAndReportsTheIdentifier)
{
    CGatedThread thread;
    EXPECT_EQ(0u, thread.m_ulThreadID);
    int argument = 0;
    unsigned long id = 0;
    ASSERT_TRUE(thread.StartThread("simple thread one", &argument, &id));
    EXPECT_EQ(0, thread.m_iLastError);
    EXPECT_NE(0u, id);
    EXPECT_EQ(id, thread.m_ulThreadID);
    ASSERT_TRUE(thread.m_weStarted.Wait(60000));
    {
        std::lock_guard<std::mutex> lock(thread.m_mtxSeen);
        ASSERT_EQ(1u, thread.m_vThreads.size());
        EXPECT_EQ(id, thread.m_vThreads[0]);
        EXPECT_EQ(&argument, thread.m_vArguments[0]);
    }
    thread.m_weGate.Signal();
    EXPECT_TRUE(WaitForThreadsNamed("simple thread one", 0));
    EXPECT_EQ(1, thread.m_iFinished.load());
}

TEST(SimpleThread, EachStartIsAnIndependentThread)
{
    CGatedThread thread;
    ASSERT_TRUE(thread.StartThread("simple thread twice", nullptr, nullptr));
    ASSERT_TRUE(thread.StartThread("simple thread twice", nullptr, nullptr));
    EXPECT_TRUE(WaitForThreadsNamed("simple thread twice", 2));
    {
        std::lock_guard<std::mutex> lock(thread.m_mtxSeen);
        ASSERT_EQ(2u, thread.m_vThreads.size());
        EXPECT_NE(thread.m_vThreads[0], thread.m_vThreads[1]);
    }
    thread.m_weGate.Signal();
    EXPECT_TRUE(WaitForThreadsNamed("simple thread twice", 0));
    EXPECT_EQ(2, thread.m_iFinished.load());
}

TEST(SimpleThread, TheReportShowsTheRootEntryWithACopyOfTheName)
{
    CGatedThread thread;
    char name[32];
    std::strcpy(name, "simple thread report");
    ASSERT_TRUE(thread.StartThread(name, nullptr, nullptr));
    std::strcpy(name, "overwritten");  // the thread keeps its own copy
    ASSERT_TRUE(thread.m_weStarted.Wait(60000));

    std::string report = AllThreadsReport();
    size_t at = report.find("szThreadName=\"simple thread report\"");
    ASSERT_NE(std::string::npos, at) << report;
    size_t lineStart = report.rfind("\r\n", at);
    // Cuts out the one line with the entry, without its line breaks. With the break before it at
    // 10 and the one after it at 60, this takes 48 characters from position 12.
    std::string line = report.substr(lineStart + 2, report.find("\r\n", at) - lineStart - 2);
    EXPECT_EQ(0u, line.find("Posix Thread Main szThreadName=\"simple thread report\" tid=0x")) << line;
    EXPECT_NE(std::string::npos, line.find(" szStage=\"thread main function execution\"")) << line;
    char tid[16];
    // Only the low 32 bits are compared, as eight uppercase hex digits: an id of 0x7F12A4B6C700
    // gives "0xA4B6C700", ten characters and the terminator, which fit in the 16.
    std::snprintf(tid, sizeof(tid), "0x%08X", static_cast<unsigned>(thread.m_ulThreadID & 0xFFFFFFFFu));
    EXPECT_NE(std::string::npos, line.find(std::string("tid=") + tid)) << line;
    EXPECT_EQ(std::string::npos, report.find("overwritten"));

    thread.m_weGate.Signal();
    EXPECT_TRUE(WaitForThreadsNamed("simple thread report", 0));
}

}  // namespace

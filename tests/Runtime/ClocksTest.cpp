#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Support/ManualClock.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/Clocks.h"
#include "Runtime/PreciseTimer.h"
#include "Support/KeepingLogger.h"

using mu::STimeComponents;

namespace
{

STimeComponents Make(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    STimeComponents t;
    t.m_iYear = year;
    t.m_iMonth = month;
    t.m_iDay = day;
    t.m_iHour = hour;
    t.m_iMinute = minute;
    t.m_iSecond = second;
    return t;
}

std::string Text(const STimeComponents& t)
{
    std::string s;
    mu::GetTimeComponentsAsString(t, s);
    return s;
}

// A fixed zone with daylight saving that needs no zone database: UTC+1, UTC+2 in summer.
const char* const s_szTestZone = "CET-1CEST,M3.5.0,M10.5.0/3";

class CTimeZoneScope
{
public:
    // Without a zone TZ is unset: the system's zone file holds.
    explicit CTimeZoneScope(const char* zone)
    {
        const char* previous = std::getenv("TZ");
        m_bHadZone = previous != nullptr;
        if (m_bHadZone)
            m_sPrevious = previous;
        if (zone)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ~CTimeZoneScope()
    {
        if (m_bHadZone)
            setenv("TZ", m_sPrevious.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_bHadZone;
    std::string m_sPrevious;
};

// Every test here replaces the clock setter and the hardware clock device: the host clock is
// never touched.
class ClockSetting : public ::testing::Test
{
protected:
    struct SSetCall
    {
        clockid_t m_iClock;
        timespec m_stValue;
        bool m_bSettingFlag;
        bool m_bTimerPassed;
    };

    static std::vector<SSetCall> s_vCalls;
    static int s_iResult;
    static int s_iErrno;
    static bool s_bReenter;
    static CPreciseTimer* s_pTimer;

    static int RecordingSetter(clockid_t clock, const timespec* value)
    {
        s_vCalls.push_back({clock, *value, g_bSettingTime.load(), s_pTimer != nullptr && s_pTimer->HasTimePassed(1)});
        if (s_bReenter)
            mu::SetCurrentLocalTimeComponents(Make(2001, 1, 1));
        errno = s_iErrno;
        return s_iResult;
    }

    void SetUp() override
    {
        m_pfnPreviousSetter = mu::g_pfnClockSetTime;
        m_sPreviousPath = mu::g_sHardwareClockPath;
        m_pPreviousLogger = g_ptlTextLogger;
        mu::g_pfnClockSetTime = &RecordingSetter;
        mu::g_sHardwareClockPath = "/nonexistent-dir/rtc-test";
        g_ptlTextLogger = &m_Logger;
        s_vCalls.clear();
        s_iResult = 0;
        s_iErrno = 0;
        s_bReenter = false;
        s_pTimer = nullptr;
    }

    void TearDown() override
    {
        mu::g_pfnClockSetTime = m_pfnPreviousSetter;
        mu::g_sHardwareClockPath = m_sPreviousPath;
        g_ptlTextLogger = m_pPreviousLogger;
        g_bSettingTime = false;
    }

    testsupport::CKeepingLogger m_Logger;

private:
    mu::PFN_ClockSetTime m_pfnPreviousSetter = nullptr;
    std::string m_sPreviousPath;
    ITextLogger* m_pPreviousLogger = nullptr;
};

std::vector<ClockSetting::SSetCall> ClockSetting::s_vCalls;
int ClockSetting::s_iResult = 0;
int ClockSetting::s_iErrno = 0;
bool ClockSetting::s_bReenter = false;
CPreciseTimer* ClockSetting::s_pTimer = nullptr;

TEST_F(ClockSetting, SettimeSetsTheRealTimeClock)
{
    timespec value{1700000000, 5};
    EXPECT_EQ(mu::settime(&value), 0);
    ASSERT_EQ(s_vCalls.size(), 1u);
    EXPECT_EQ(s_vCalls[0].m_iClock, CLOCK_REALTIME);
    EXPECT_EQ(s_vCalls[0].m_stValue.tv_sec, 1700000000);
    EXPECT_EQ(s_vCalls[0].m_stValue.tv_nsec, 5);
    EXPECT_TRUE(m_Logger.Lines().empty());
}

TEST_F(ClockSetting, SettimeLogsAFailure)
{
    s_iResult = -1;
    s_iErrno = EPERM;
    timespec value{1700000000, 0};
    EXPECT_EQ(mu::settime(&value), -1);
    ASSERT_EQ(m_Logger.Lines().size(), 1u);
    EXPECT_EQ(m_Logger.Lines()[0], "Failed to set time: (1) Operation not permitted");
    EXPECT_EQ(m_Logger.SeverityOf(0), IBaseLogger::SEV_ERROR);
}

TEST_F(ClockSetting, HardwareClockMissingDevice)
{
    tm fields{};
    EXPECT_NE(mu::hwclock(&fields), 0);
    ASSERT_EQ(m_Logger.Lines().size(), 1u);
    EXPECT_EQ(m_Logger.Lines()[0],
              "Failed to open time file /nonexistent-dir/rtc-test: (2) No such file or directory");
}

TEST_F(ClockSetting, HardwareClockDeviceRefusesTheRequest)
{
    // A plain file opens but knows no clock request.
    char path[] = "/tmp/rtc-test-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    close(file);
    mu::g_sHardwareClockPath = path;

    tm fields{};
    EXPECT_NE(mu::hwclock(&fields), 0);
    unlink(path);
    ASSERT_EQ(m_Logger.Lines().size(), 1u);
    EXPECT_EQ(m_Logger.Lines()[0].rfind("Failed to set hardware time: (", 0), 0u) << m_Logger.Lines()[0];
}

TEST_F(ClockSetting, SetsSystemClockEvenWithoutHardwareClock)
{
    CTimeZoneScope zone(s_szTestZone);
    CPreciseTimer timer;
    timer.SetClockSource(&CManualClock::Read);
    timer.StartTimer();
    CManualClock::Advance(2000);
    s_pTimer = &timer;

    // 2040-07-01 12:00:00 summer time is 10:00:00 UTC.
    mu::SetCurrentLocalTimeComponents(Make(2040, 7, 1, 12, 0, 0));
    ASSERT_EQ(s_vCalls.size(), 1u);
    EXPECT_EQ(s_vCalls[0].m_iClock, CLOCK_REALTIME);
    EXPECT_EQ(static_cast<long long>(s_vCalls[0].m_stValue.tv_sec), Make(2040, 7, 1, 10).GetStandardTimeValue());
    EXPECT_EQ(s_vCalls[0].m_stValue.tv_nsec, 0);
    EXPECT_TRUE(s_vCalls[0].m_bSettingFlag);
    EXPECT_FALSE(s_vCalls[0].m_bTimerPassed);

    ASSERT_EQ(m_Logger.Lines().size(), 1u);
    EXPECT_EQ(m_Logger.Lines()[0].rfind("Failed to open time file /nonexistent-dir/rtc-test:", 0), 0u);
    EXPECT_FALSE(g_bSettingTime);
    EXPECT_TRUE(timer.HasTimePassed(1));
}

TEST_F(ClockSetting, FailedSystemClockStillTriesTheHardwareClock)
{
    s_iResult = -1;
    s_iErrno = EINVAL;
    mu::SetCurrentLocalTimeComponents(Make(2030, 1, 1));
    EXPECT_EQ(s_vCalls.size(), 1u);
    ASSERT_EQ(m_Logger.Lines().size(), 2u);
    EXPECT_EQ(m_Logger.Lines()[0].rfind("Failed to set time: (22) ", 0), 0u);
    EXPECT_EQ(m_Logger.Lines()[1].rfind("Failed to open time file ", 0), 0u);
    EXPECT_FALSE(g_bSettingTime);
}

TEST_F(ClockSetting, SecondCallerDoesNothing)
{
    s_bReenter = true;
    mu::SetCurrentLocalTimeComponents(Make(2030, 1, 1));
    EXPECT_EQ(s_vCalls.size(), 1u);
    EXPECT_FALSE(g_bSettingTime);

    s_bReenter = false;
    g_bSettingTime = true;
    mu::SetCurrentLocalTimeComponents(Make(2030, 1, 1));
    EXPECT_EQ(s_vCalls.size(), 1u);
    EXPECT_TRUE(g_bSettingTime);
}

TEST(Clocks, TimestampConversions)
{
    const unsigned long long seconds[] = {0, 1, 2147483647ULL, 2147483648ULL, 4107542400ULL, 13574649600ULL};
    for (unsigned long long s : seconds)
    {
        EXPECT_EQ(static_cast<unsigned long long>(mu::GetTimestamp(s)), s * 1000000ULL);
        EXPECT_EQ(mu::GetTimeVarFromTimestamp(static_cast<unsigned long long>(mu::GetTimestamp(s))), s);
    }
    EXPECT_EQ(mu::GetTimeVarFromTimestamp(1999999), 1u);
}

TEST(Clocks, WallClockReadings)
{
    long long before = static_cast<long long>(time(nullptr));
    long long now = mu::GetCurrentUTCTime();
    long long integer = mu::GetCurrentTimestampInteger();
    double floating = mu::GetCurrentTimestampDouble();
    long long after = static_cast<long long>(time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, integer);
    EXPECT_LE(static_cast<double>(integer), floating);
    EXPECT_LE(floating, static_cast<double>(after));
    EXPECT_EQ(floating, static_cast<double>(static_cast<long long>(floating)));
}

TEST(Clocks, RawTimestampIsMonotonicMicroseconds)
{
    unsigned long long raw = CPreciseTimer::GetCurrentRawTime();
    unsigned long long stamp = mu::GetTimestamp();
    unsigned long long rawAfter = CPreciseTimer::GetCurrentRawTime();
    EXPECT_GE(stamp, raw / 1000);
    EXPECT_LE(stamp, rawAfter / 1000);
    unsigned long long previous = stamp;
    for (int i = 0; i < 1000; ++i)
    {
        unsigned long long next = mu::GetTimestamp();
        ASSERT_GE(next, previous);
        previous = next;
    }
}

TEST(Clocks, SleepsAtLeastAsLongAsAsked)
{
    CPreciseTimer timer;
    timer.StartTimer();
    EXPECT_EQ(mu::SleepMS(10), 0);
    EXPECT_TRUE(timer.HasTimePassed(10000));
    timer.StartTimer();
    EXPECT_EQ(mu::SleepMicroSeconds(3000), 0);
    EXPECT_TRUE(timer.HasTimePassed(3000));
    // A negative time must not turn into a long sleep.
    timer.StartTimer();
    EXPECT_EQ(mu::SleepMS(-1), 0);
    EXPECT_EQ(mu::SleepMicroSeconds(-1), 0);
    EXPECT_FALSE(timer.HasTimePassed(5000000));
    EXPECT_TRUE(mu::ThreadContextSwitch("test"));
}

struct SUtcCase
{
    unsigned long long m_ullSeconds;
    const char* m_szUtc;
    const char* m_szLocal; // in the test zone
};

class ClockConversions : public ::testing::TestWithParam<SUtcCase>
{
};

TEST_P(ClockConversions, UtcAndLocalFieldsBeyond2038)
{
    const SUtcCase& c = GetParam();
    CTimeZoneScope zone(s_szTestZone);

    STimeComponents utc;
    mu::GetTimeComponents(c.m_ullSeconds, utc);
    EXPECT_EQ(Text(utc), c.m_szUtc);

    STimeComponents local;
    mu::GetLocalTimeComponents(c.m_ullSeconds, local);
    EXPECT_EQ(Text(local), c.m_szLocal);

    unsigned long long back = 0;
    mu::SetLocalTimeComponents(back, local);
    EXPECT_EQ(back, c.m_ullSeconds);
    back = 0;
    mu::SetTimeComponents(back, local);
    EXPECT_EQ(back, c.m_ullSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Times, ClockConversions,
    ::testing::Values(SUtcCase{0, "1970/01/01 00:00:00", "1970/01/01 01:00:00"},
                      SUtcCase{951868800, "2000/03/01 00:00:00", "2000/03/01 01:00:00"},
                      SUtcCase{2147483647, "2038/01/19 03:14:07", "2038/01/19 04:14:07"},
                      SUtcCase{2147483648ULL, "2038/01/19 03:14:08", "2038/01/19 04:14:08"},
                      SUtcCase{2224749600ULL, "2040/07/01 10:00:00", "2040/07/01 12:00:00"},
                      SUtcCase{4107542400ULL, "2100/03/01 00:00:00", "2100/03/01 01:00:00"},
                      SUtcCase{13574649600ULL, "2400/03/01 00:00:00", "2400/03/01 01:00:00"}));

TEST(Clocks, CurrentLocalFields)
{
    CTimeZoneScope zone("UTC0");
    long long before = mu::GetCurrentUTCTime();
    STimeComponents now;
    mu::GetCurrentLocalTimeComponents(now);
    long long after = mu::GetCurrentUTCTime();
    long long value = now.GetStandardTimeValue();
    EXPECT_LE(before, value);
    EXPECT_LE(value, after);
}

// Label "threads": ClocksThreads.*
// The storage thread, the debug log and the web pages convert local times at once. Without TZ
// every mktime reloads the C library's zone state, which the others read.
TEST(ClocksThreads, LocalConversionsOnSeveralThreadsAgree)
{
    CTimeZoneScope zone(nullptr);
    const unsigned long long start = 1765800000ULL;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 300; ++i)
            {
                unsigned long long seconds = start + static_cast<unsigned long long>(t * 100000 + i * 37);
                STimeComponents local;
                mu::GetLocalTimeComponents(seconds, local);
                unsigned long long back = 0;
                mu::SetLocalTimeComponents(back, local);
                time_t value = static_cast<time_t>(seconds);
                tm fields{};
                if (back != seconds || !mu::SecondsToLocalFields(value, fields) ||
                    mu::LocalFieldsToSeconds(fields) != value)
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

TEST(Clocks, UuidText)
{
    const unsigned char node[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::string text;
    mu::FormatUUID(0x5F5E1000ULL, 0x123456789ABCDULL, node, text);
    EXPECT_EQ(text, "5f5e1000-0000-0000-abcd-001122334455");

    const unsigned char high[6] = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA};
    mu::FormatUUID(0x0123456789ABCDEFULL, 0xFFFF0000ULL, high, text);
    EXPECT_EQ(text, "89abcdef-4567-0123-0000-ffeeddccbbaa");
}

TEST(Clocks, CreateUuidUsesTheCurrentTime)
{
    unsigned char node[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    long long before = mu::GetCurrentUTCTime();
    std::string text;
    mu::CreateUUID(node, text);
    long long after = mu::GetCurrentUTCTime();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text.substr(23), "-001122334455");
    long long stamped = std::strtoll(text.substr(0, 8).c_str(), nullptr, 16);
    EXPECT_LE(before & 0xFFFFFFFFLL, stamped);
    EXPECT_LE(stamped, after & 0xFFFFFFFFLL);
    EXPECT_EQ(text.substr(8, 11), "-0000-0000-");

    std::wstring wide;
    mu::CreateUUID(node, wide);
    ASSERT_EQ(wide.size(), 36u);
    EXPECT_EQ(wide.substr(8), std::wstring(L"-0000-0000-") + wide.substr(19, 4) + L"-001122334455");
    for (wchar_t c : wide)
        EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || c == L'-') << static_cast<int>(c);
}

} // namespace

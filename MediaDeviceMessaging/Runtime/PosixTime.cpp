// Clocks, sleeps and setting the time on Linux.
#include "Runtime/Clocks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/PreciseTimer.h"

// True while SetCurrentLocalTimeComponents is changing the clocks. It keeps a second setter out,
// and CPreciseTimer::HasTimePassed answers false for positive intervals meanwhile.
std::atomic<bool> g_bSettingTime{false};

namespace mu
{

// settime calls through this pointer, so a replacement takes effect at its next call.
PFN_ClockSetTime g_pfnClockSetTime = &::clock_settime;
std::string g_sHardwareClockPath = "/dev/rtc0";

namespace
{

// The clock behind the raw time; falls back to the real-time clock for good after the
// first failed reading.
std::atomic<clockid_t> s_RawClockId{CLOCK_MONOTONIC};

const char* ErrorText(int error, char* buffer, size_t size)
{
    // This is the GNU strerror_r: it may return a static text and leave the buffer unused, so
    // callers must print the returned pointer, not the buffer.
    return strerror_r(error, buffer, size);
}

void LogClockError(const char* format, int error)
{
    char text[128];
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, format, error, ErrorText(error, text, sizeof(text)));
}

bool ReadClock(clockid_t clock, unsigned long long& value)
{
    timespec now{};
    int result = clock_gettime(clock, &now);
    if (result != 0)
    {
        // Saved first, because the calls that build the message may change errno.
        int error = errno;
        char text[128];
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Get time clk=%d result=%d, errno=(%d) %s",
                        static_cast<int>(clock), result, error, ErrorText(error, text, sizeof(text)));
        return false;
    }
    // Seconds and nanoseconds are joined in 64 bits: 2 s and 5 ns give 2000000005.
    value = static_cast<unsigned long long>(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    return true;
}

int SleepMicroseconds64(long long us)
{
    // nanosleep rejects a negative duration, so one becomes a zero sleep.
    if (us < 0)
        us = 0;
    timespec duration{};
    // 2500000 us splits into 2 s and 500000000 ns, which keeps tv_nsec below the limit of one
    // second.
    duration.tv_sec = static_cast<time_t>(us / 1000000);
    duration.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return nanosleep(&duration, nullptr);
}

// Appends exactly the given number of digits, highest first, with leading zeros; higher bits are
// dropped. With 4 digits the shift runs 12, 8, 4, 0, so 0x1a2 becomes "01a2".
void AppendHex(std::string& out, unsigned long long value, int digits)
{
    static const char s_aHexDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += s_aHexDigits[(value >> shift) & 0xF];
}

} // namespace

int SleepMS(int ms)
{
    // Widened before the multiplication: as an int the product would overflow from 2147484 ms on,
    // about 36 minutes.
    return SleepMicroseconds64(static_cast<long long>(ms) * 1000);
}

int SleepMicroSeconds(int us)
{
    return SleepMicroseconds64(us);
}

bool ThreadContextSwitch(const char* /*reason*/)
{
    usleep(0);
    return true;
}

long long GetCurrentUTCTime()
{
    return static_cast<long long>(time(nullptr));
}

long long GetCurrentTimestampInteger()
{
    return GetCurrentUTCTime();
}

double GetCurrentTimestampDouble()
{
    return static_cast<double>(static_cast<unsigned long long>(GetCurrentUTCTime()));
}

unsigned long long GetTimestamp()
{
    // Based on the raw clock, which counts from an arbitrary start while it is the monotonic one.
    // Such a value measures intervals and is no calendar time.
    return CPreciseTimer::GetRawTimeInMicroseconds(static_cast<long long>(CPreciseTimer::GetCurrentRawTime()));
}

long long GetTimestamp(unsigned long long seconds)
{
    return static_cast<long long>(seconds * 1000000ULL);
}

unsigned long long GetTimeVarFromTimestamp(unsigned long long us)
{
    // Rounds down: 1999999 us gives 1 s.
    return us / 1000000ULL;
}

void GetTimeComponents(unsigned long long seconds, STimeComponents& time)
{
    time_t value = static_cast<time_t>(static_cast<long long>(seconds));
    tm fields{};
    // When the year does not fit into tm, gmtime_r returns null and the caller's components stay
    // as they were.
    if (gmtime_r(&value, &fields) != nullptr)
        StandardTimeStructToTimeComponents(&fields, time);
}

namespace
{
std::mutex& LocalTimeLock()
{
    // Built on the first call, so the lock is ready even for code that runs during static
    // initialisation. Both local-time conversions below share it.
    static std::mutex lock;
    return lock;
}
} // namespace

time_t LocalFieldsToSeconds(tm& fields)
{
    std::lock_guard<std::mutex> guard(LocalTimeLock());
    // Besides returning the seconds, mktime rewrites fields into normal ranges and fills in the
    // weekday, the day of the year and the daylight saving flag. Callers rely on that.
    return mktime(&fields);
}

bool SecondsToLocalFields(time_t seconds, tm& fields)
{
    std::lock_guard<std::mutex> guard(LocalTimeLock());
    return localtime_r(&seconds, &fields) != nullptr;
}

void GetLocalTimeComponents(unsigned long long seconds, STimeComponents& time)
{
    time_t value = static_cast<time_t>(static_cast<long long>(seconds));
    tm fields{};
    if (SecondsToLocalFields(value, fields))
        StandardTimeStructToTimeComponents(&fields, time);
}

void GetCurrentLocalTimeComponents(STimeComponents& time)
{
    GetLocalTimeComponents(static_cast<unsigned long long>(GetCurrentUTCTime()), time);
}

void SetLocalTimeComponents(unsigned long long& seconds, const STimeComponents& time)
{
    tm fields{};
    TimeComponentsToStandardTimeStruct(&fields, time);
    fields.tm_isdst = -1; // the C library decides daylight saving
    seconds = static_cast<unsigned long long>(static_cast<long long>(LocalFieldsToSeconds(fields)));
}

void SetTimeComponents(unsigned long long& seconds, const STimeComponents& time)
{
    SetLocalTimeComponents(seconds, time);
}

int settime(const timespec* value)
{
    int result = g_pfnClockSetTime(CLOCK_REALTIME, value);
    if (result != 0)
        LogClockError("Failed to set time: (%d) %s", errno);
    return result;
}

int hwclock(tm* value)
{
    const char* path = g_sHardwareClockPath.c_str();
    // Opened anew on each call, so a changed path applies at once. O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile.
    int device = open(path, O_RDONLY | O_CLOEXEC);
    if (device < 0)
    {
        int error = errno;
        char text[128];
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR, "Failed to open time file %s: (%d) %s", path, error,
                        ErrorText(error, text, sizeof(text)));
        return -1;
    }
    rtc_time clock{};
    // rtc_time counts like tm, with months from 0 and years from 1900, so the fields are copied
    // without conversion.
    clock.tm_sec = value->tm_sec;
    clock.tm_min = value->tm_min;
    clock.tm_hour = value->tm_hour;
    clock.tm_mday = value->tm_mday;
    clock.tm_mon = value->tm_mon;
    clock.tm_year = value->tm_year;
    clock.tm_wday = value->tm_wday;
    clock.tm_yday = value->tm_yday;
    clock.tm_isdst = value->tm_isdst;
    int result = 0;
    if (ioctl(device, RTC_SET_TIME, &clock) != 0)
    {
        LogClockError("Failed to set hardware time: (%d) %s", errno);
        result = -1;
    }
    close(device);
    return result;
}

void SetCurrentLocalTimeComponents(const STimeComponents& time)
{
    bool idle = false;
    // The exchange succeeds only for the caller that finds the flag false. A second caller
    // arriving during the change returns at once, and its time is dropped.
    if (!g_bSettingTime.compare_exchange_strong(idle, true))
        return;

    tm fields{};
    TimeComponentsToStandardTimeStruct(&fields, time);
    fields.tm_isdst = -1;
    timespec value{};
    // Must come before hwclock, which uses the fields as this call leaves them.
    value.tv_sec = LocalFieldsToSeconds(fields);
    value.tv_nsec = 0;
    settime(&value);
    // mktime has normalised the fields: the hardware clock gets the local calendar time.
    hwclock(&fields);

    // Cleared only after both clocks have been handled, so stopwatch checks stay held back through
    // the whole change.
    g_bSettingTime = false;
}

// Layout: the low 32 bits of the seconds, the next 16, the top 16, then the low 16 bits of the raw
// clock and the six bytes at node. Seconds of 0x65000000 start the text with
// "65000000-0000-0000-".
void FormatUUID(unsigned long long unixSeconds, unsigned long long rawClock, const unsigned char* node,
                std::string& out)
{
    out.clear();
    // 32 digits and 4 dashes.
    out.reserve(36);
    AppendHex(out, unixSeconds & 0xFFFFFFFFULL, 8);
    out += '-';
    AppendHex(out, (unixSeconds >> 32) & 0xFFFF, 4);
    out += '-';
    AppendHex(out, (unixSeconds >> 48) & 0xFFFF, 4);
    out += '-';
    AppendHex(out, rawClock & 0xFFFF, 4);
    out += '-';
    for (int i = 0; i < 6; ++i)
        AppendHex(out, node[i], 2);
}

void CreateUUID(unsigned char* node, std::string& out)
{
    FormatUUID(static_cast<unsigned long long>(GetCurrentUTCTime()), CPreciseTimer::GetCurrentRawTime(), node, out);
}

void CreateUUID(unsigned char* node, std::wstring& out)
{
    std::string text;
    CreateUUID(node, text);
    ConvertString(text.c_str(), static_cast<int>(text.size()), out);
}

} // namespace mu

// Reads the clock that currently serves as raw time and returns 0 when none can be read.
unsigned long long CPreciseTimer::GetCurrentRawTime()
{
    clockid_t clock = mu::s_RawClockId.load();
    unsigned long long value = 0;
    if (mu::ReadClock(clock, value))
        return value;
    if (clock == CLOCK_MONOTONIC)
    {
        // Stored before the retry, so later calls go straight to the real-time clock. Threads that
        // fail together store the same value, so their order does not matter.
        mu::s_RawClockId = CLOCK_REALTIME;
        if (mu::ReadClock(CLOCK_REALTIME, value))
            return value;
    }
    return 0;
}

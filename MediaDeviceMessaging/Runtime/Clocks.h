#pragma once

#include <atomic>
#include <ctime>
#include <string>

#include "Runtime/CalendarTime.h"

// True while mu::SetCurrentLocalTimeComponents runs; CPreciseTimer::HasTimePassed answers
// false meanwhile so that time-outs do not fire during the change.
extern std::atomic<bool> g_bSettingTime;

namespace mu
{

// Suspend the calling thread; a negative time sleeps 0. Return 0 or -1 like usleep.
int SleepMS(int ms);
int SleepMicroSeconds(int us);
// Gives up the processor once; the reason is not used. Returns true.
bool ThreadContextSwitch(const char* reason);

// Wall clock in Unix seconds.
long long GetCurrentUTCTime();
long long GetCurrentTimestampInteger();
double GetCurrentTimestampDouble();
// The raw clock in microseconds: a monotonic stamp, not a calendar time.
unsigned long long GetTimestamp();
// Unix seconds to microseconds.
long long GetTimestamp(unsigned long long seconds);
// Microseconds to Unix seconds.
unsigned long long GetTimeVarFromTimestamp(unsigned long long us);

// The C library's local conversions, one call at a time: mktime reloads the time zone state
// that localtime_r reads, under a lock of the library's own that the thread checker cannot see.
time_t LocalFieldsToSeconds(tm& fields);
bool SecondsToLocalFields(time_t seconds, tm& fields);
// Unix seconds (64-bit) to UTC / local calendar fields.
void GetTimeComponents(unsigned long long seconds, STimeComponents& time);
void GetLocalTimeComponents(unsigned long long seconds, STimeComponents& time);
void GetCurrentLocalTimeComponents(STimeComponents& time);
// Local calendar fields to Unix seconds (mktime; the C library decides daylight saving).
void SetLocalTimeComponents(unsigned long long& seconds, const STimeComponents& time);
// The same conversion as SetLocalTimeComponents (fields read as local time).
void SetTimeComponents(unsigned long long& seconds, const STimeComponents& time);

// Sets the system real-time clock; logs a failure. Returns the clock call's result.
int settime(const timespec* value);
// Sets the hardware clock from the nine fields of the tm; 0 on success.
int hwclock(tm* value);
// Sets the system clock and the hardware clock from local calendar fields. A call made
// while another runs does nothing.
void SetCurrentLocalTimeComponents(const STimeComponents& time);

// The step that sets the system clock (clock_settime unless replaced) and the hardware
// clock device ("/dev/rtc0" unless replaced). Replaced only by tests, before use.
typedef int (*PFN_ClockSetTime)(clockid_t clock, const timespec* value);
extern PFN_ClockSetTime g_pfnClockSetTime;
extern std::string g_sHardwareClockPath;

// 'tttttttt-tttt-tttt-rrrr-nnnnnnnnnnnn' from the Unix time, the raw clock and 6 node bytes.
void CreateUUID(unsigned char* node, std::string& out);
void CreateUUID(unsigned char* node, std::wstring& out);
// The text of CreateUUID for given time and raw clock values.
void FormatUUID(unsigned long long unixSeconds, unsigned long long rawClock, const unsigned char* node,
                std::string& out);

} // namespace mu

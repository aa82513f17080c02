/*
 * Derives each limit as a fraction of the physical memory, capped so that the result fits an int.
 */
#include "ServerAdminWebExtension/SettingLimits.h"

#include <algorithm>

#include "Runtime/MiscLinuxSystemUsage.h"

namespace
{

const unsigned long long BYTES_PER_LOG_RECORD = 2048;
const unsigned long long MAX_LOG_MESSAGES = 1000000;
const unsigned long long MAX_RECORDING_BUFFER = 1ULL << 30;
// A machine whose memory cannot be read is taken to have this much.
const unsigned long long ASSUMED_MEMORY = 1ULL << 30;

unsigned long long PhysicalMemory()
{
    unsigned long long memory = mu::GetPhysicalMemorySize();
    return memory > 0 ? memory : ASSUMED_MEMORY;
}

} // namespace

namespace settinglimits
{

int MaxLogMessages()
{
    // With 1 GiB this gives 65,536 records; the cap takes over from 16,384,000,000 bytes. The
    // lower bound of 1 keeps a tiny memory from yielding zero.
    unsigned long long count = PhysicalMemory() / 8 / BYTES_PER_LOG_RECORD;
    return static_cast<int>(std::max(1ULL, std::min(count, MAX_LOG_MESSAGES)));
}

int MaxRecordingBufferBytes()
{
    // With 1 GiB this gives 268,435,456 bytes; the cap takes over above 4 GiB.
    return static_cast<int>(std::min(PhysicalMemory() / 4, MAX_RECORDING_BUFFER));
}

} // namespace settinglimits

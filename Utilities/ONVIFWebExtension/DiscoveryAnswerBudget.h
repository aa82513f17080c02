#pragma once

// How many bytes of discovery answers may go out: a token bucket per asker's address and one
// for all askers together, so that a forged or repeated probe turns into a bounded trickle.
// Guarded by itself; the time is the caller's, in milliseconds of a monotonic clock.

#include <map>
#include <mutex>
#include <string>

class CDiscoveryAnswerBudget
{
public:
    // Burst and refill per second, per address and in total.
    static constexpr long long ADDRESS_BURST = 64 * 1024;
    static constexpr long long ADDRESS_PER_SECOND = 16 * 1024;
    static constexpr long long TOTAL_BURST = 512 * 1024;
    static constexpr long long TOTAL_PER_SECOND = 128 * 1024;
    // Addresses remembered at most; a bucket that has filled up again is forgotten.
    static constexpr size_t MAX_ADDRESSES = 4096;

    // True while the address (and the total) has anything left.
    bool HasRoom(const std::string& address, long long nowMs);
    // Takes the bytes of one answer; false, taking nothing, when they do not fit.
    bool Take(const std::string& address, long long bytes, long long nowMs);

private:
    struct SBucket
    {
        long long m_llBytes = 0;  // left
        long long m_llAtMs = 0;   // when last filled
    };
    static void Refill(SBucket& bucket, long long burst, long long perSecond, long long nowMs);
    // The address's bucket, refilled; null when no room is left for another address.
    SBucket* Find(const std::string& address, long long nowMs);

    std::mutex m_mLock;
    std::map<std::string, SBucket> m_mAddresses;
    SBucket m_bTotal{TOTAL_BURST, 0};
    bool m_bTotalStarted = false;
};

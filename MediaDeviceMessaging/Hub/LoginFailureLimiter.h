#pragma once

// Repeated failed logins per (source address, user name): after MAX_FAILURES failures within
// FAILURE_WINDOW, further attempts from that pair are refused for BLOCK_TIME without a
// password check. Times are microseconds of the limiter's clock (the monotonic clock unless
// another is set); the caller reads it with Now() and passes it in.
//
// Memory is bounded: pairs whose window and block are over are dropped, and at most
// MAX_ENTRIES pairs are kept (the least recently touched goes first).

#include <map>
#include <string>
#include <utility>

#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"

class CLoginFailureLimiter
{
public:
    static constexpr int MAX_FAILURES = 5;
    static constexpr unsigned long long FAILURE_WINDOW = 60000000ULL;
    static constexpr unsigned long long BLOCK_TIME = 60000000ULL;
    static constexpr int MAX_ENTRIES = 10000;

    CLoginFailureLimiter();

    CLoginFailureLimiter(const CLoginFailureLimiter&) = delete;
    CLoginFailureLimiter& operator=(const CLoginFailureLimiter&) = delete;

    // A raw clock in nanoseconds (CPreciseTimer::GetCurrentRawTime when null).
    void SetClockSource(CPreciseTimer::PFN_RawClock clock);
    // The clock in microseconds.
    unsigned long long Now() const;

    // Attempts from the pair are refused now.
    bool IsBlocked(const std::string& address, const std::wstring& user, unsigned long long now);
    // Counts a failure; true when it starts a block (the caller logs it once).
    bool RecordFailure(const std::string& address, const std::wstring& user, unsigned long long now);
    // A successful login forgets the pair's failures.
    void RecordSuccess(const std::string& address, const std::wstring& user);
    int GetNumEntries();

private:
    struct SEntry
    {
        unsigned long long m_ullWindowStart = 0;
        int m_iFailures = 0;
        unsigned long long m_ullBlockedUntil = 0;
        unsigned long long m_ullLastTouch = 0;
    };
    typedef std::pair<std::string, std::wstring> TKey;
    typedef std::map<TKey, SEntry> TEntries;

    static bool IsOver(const SEntry& entry, unsigned long long now);
    // Drops the pairs that are over, then the least recently touched ones above the cap
    // (room is left for one more).
    void PruneLocked(unsigned long long now);

    TEntries m_mEntries;
    CMutualExclusion m_meExclusion;
    CPreciseTimer::PFN_RawClock m_pfnClock;
    unsigned long long m_ullLastPrune;
};

#pragma once

// Repeated failed logins per (source address, user name): after MAX_FAILURES failures within
// FAILURE_WINDOW, further attempts from that pair are refused for BLOCK_TIME without a
// password check. Times are microseconds of the monotonic clock, passed in by the caller.

#include <map>
#include <string>
#include <utility>

#include "Runtime/MutualExclusion.h"

class CLoginFailureLimiter
{
public:
    static const int MAX_FAILURES = 5;
    static const unsigned long long FAILURE_WINDOW = 60000000ULL;
    static const unsigned long long BLOCK_TIME = 60000000ULL;

    CLoginFailureLimiter();

    CLoginFailureLimiter(const CLoginFailureLimiter&) = delete;
    CLoginFailureLimiter& operator=(const CLoginFailureLimiter&) = delete;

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
    };
    typedef std::pair<std::string, std::wstring> TKey;

    std::map<TKey, SEntry> m_mEntries;
    CMutualExclusion m_meExclusion;
};

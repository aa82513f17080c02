#pragma once

// The HTTP Digest answers taken on the hub's routes, so that each is taken once: per user and
// nonce, the highest nonce count taken so far; an answer is taken only when its count is higher
// (RFC 7616: the client counts up with each request under one nonce). An answer in the short
// form, without qop and count, takes its nonce whole. A nonce's record is kept until the nonce
// could no longer be fresh. Records are made only for answers whose password was right, and
// each user keeps at most a bounded number, so that nobody pushes out the records of others.
// Guarded: the input threads share one memory.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class CDigestNonceCounts
{
public:
    // Live nonces of one user.
    static const size_t DEFAULT_PER_USER = 16384;

    enum EResult
    {
        DN_TAKEN = 0,    // the count rose: remembered
        DN_REPLAYED = 1, // this count or a higher one was taken already
        DN_FULL = 2      // the user's share is taken: not remembered
    };

    explicit CDigestNonceCounts(size_t perUser = DEFAULT_PER_USER) : m_uPerUser(perUser) {}

    CDigestNonceCounts(const CDigestNonceCounts&) = delete;
    CDigestNonceCounts& operator=(const CDigestNonceCounts&) = delete;

    // Takes the user's answer with the nonce and its count (0 for the short form, which takes
    // the nonce once) at the time now, keeping the nonce's record until expiry (both in
    // microseconds of one clock). Records whose expiry is before now are dropped first.
    EResult Take(const std::wstring& user, const std::string& nonce, unsigned long long count,
                 unsigned long long expiry, unsigned long long now);
    size_t GetCount() const;
    size_t GetUserCount(const std::wstring& user) const;

private:
    typedef std::pair<std::wstring, std::string> TKey;
    struct SEntry
    {
        unsigned long long m_ullCount;
        unsigned long long m_ullExpiry;
    };

    void DropExpired(unsigned long long now);

    const size_t m_uPerUser;
    std::map<TKey, SEntry> m_mNonces;
    // The records by expiry, the earliest first.
    std::multimap<unsigned long long, TKey> m_mExpiries;
    std::map<std::wstring, size_t> m_mPerUser;
    mutable std::mutex m_mtxLock;
};

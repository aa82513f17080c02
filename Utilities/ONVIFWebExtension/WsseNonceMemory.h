#pragma once

// The credentials taken lately (WS-Security UsernameToken digests, HTTP Digest answers), so
// that each is taken once only. A token is known by its key (what makes it that token: the
// password digest of a UsernameToken, the nonce, count and client nonce of an HTTP Digest
// answer) together with its user, and is kept until it could no longer pass its time window,
// whatever else comes. The memory is bounded per user and per source address instead: a user
// or an address with as many live tokens as its share gets no more until some expire, so that
// nobody can push out the tokens of others. Guarded: the connection threads share one memory.

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "Runtime/MutualExclusion.h"

class CWsseNonceMemory
{
public:
    // A token's Created time may differ from the server's clock by this much.
    static const long long CREATED_WINDOW = 300; // seconds
    // Live tokens of one user, and from one address.
    static const size_t DEFAULT_PER_USER = 16384;
    static const size_t DEFAULT_PER_ADDRESS = 16384;

    enum EResult
    {
        NM_TAKEN = 0,    // first seen: remembered
        NM_REPLAYED = 1, // remembered already
        NM_FULL = 2      // the user's or the address's share is taken: not remembered
    };

    explicit CWsseNonceMemory(size_t perUser = DEFAULT_PER_USER, size_t perAddress = DEFAULT_PER_ADDRESS);

    CWsseNonceMemory(const CWsseNonceMemory&) = delete;
    CWsseNonceMemory& operator=(const CWsseNonceMemory&) = delete;

    // Remembers the user's token from the address until expiry (Unix seconds), at the time now.
    // Entries whose expiry is before now are dropped first.
    EResult Remember(const std::wstring& user, const std::string& key, const std::string& address, long long expiry,
                     long long now);
    size_t GetCount() const;
    size_t GetUserCount(const std::wstring& user) const;
    size_t GetAddressCount(const std::string& address) const;

private:
    typedef std::pair<std::wstring, std::string> TKey;
    struct SEntry
    {
        long long m_llExpiry;
        std::string m_strAddress;
    };

    void DropExpired(long long now);
    static void Decrease(std::map<std::wstring, size_t>& counts, const std::wstring& name);
    static void Decrease(std::map<std::string, size_t>& counts, const std::string& name);

    const size_t m_uPerUser;
    const size_t m_uPerAddress;
    std::map<TKey, SEntry> m_mTokens;
    // The tokens by expiry, the earliest first.
    std::multimap<long long, TKey> m_mExpiries;
    std::map<std::wstring, size_t> m_mPerUser;
    std::map<std::string, size_t> m_mPerAddress;
    mutable CMutualExclusion m_meLock;
};

#pragma once

// The WS-Security nonces of recently accepted UsernameToken digests, so that a token is taken
// once only. Each nonce is kept until its token can no longer pass the Created window; the
// memory holds at most a fixed number of nonces, the oldest dropped first. Guarded: the
// connection threads share one memory.

#include <deque>
#include <set>
#include <string>

#include "Runtime/MutualExclusion.h"

class CWsseNonceMemory
{
public:
    // A token's Created time may differ from the server's clock by this much.
    static const long long CREATED_WINDOW = 300; // seconds
    static const size_t DEFAULT_CAPACITY = 8192;

    explicit CWsseNonceMemory(size_t capacity = DEFAULT_CAPACITY);

    CWsseNonceMemory(const CWsseNonceMemory&) = delete;
    CWsseNonceMemory& operator=(const CWsseNonceMemory&) = delete;

    // Remembers the nonce (its decoded bytes) at the time now (Unix seconds); false when it is
    // remembered already: the token is a replay.
    bool Remember(const std::string& nonce, long long now);
    size_t GetCount() const;

private:
    void DropExpired(long long now);

    struct SEntry
    {
        long long m_llExpiry;
        std::string m_strNonce;
    };

    const size_t m_uCapacity;
    std::deque<SEntry> m_dOrder;
    std::set<std::string> m_sNonces;
    mutable CMutualExclusion m_meLock;
};

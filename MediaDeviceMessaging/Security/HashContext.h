#pragma once

// An HMAC (RFC 2104) over any nettle hash description, with its three hash states (outer,
// inner, running) kept in one block.

#include <cstdint>

#include <nettle/nettle-meta.h>

#include "Runtime/MemBlockPtr.h"

struct SHashContext
{
    CMemBlockPtr m_mbpStorage;
    void* m_pOuterContext;
    void* m_pInnerContext;
    void* m_pStateContext;
    const nettle_hash* m_pnhHash;  // null: not initialised

    SHashContext();
    // A copy holds its own storage: copying a keyed context starts each message from the key
    // without keying again.
    SHashContext(const SHashContext& other);
    SHashContext& operator=(const SHashContext& other);
    ~SHashContext();

    // Remembers the hash and sizes the storage to three of its contexts.
    void Init(const nettle_hash* hash);
    // Starts an HMAC with the key.
    void SetKey(int length, const void* key);
    // Adds bytes to the message.
    void Update(int length, const std::uint8_t* data);
    // Writes the first length bytes of the HMAC (at most the digest size) and leaves the
    // context ready for a new message with the same key.
    void Digest(int length, std::uint8_t* out);

private:
    void Wipe();
};

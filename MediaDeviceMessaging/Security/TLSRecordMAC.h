#pragma once

// The 20-byte MAC of a protected SSL 3.0 / TLS 1.0 record and its check.

#include <cstdint>

#include "Security/HashContext.h"

namespace mu
{

constexpr int TLS_RECORD_MAC_SIZE = 20;

// TLS 1.0: HMAC-SHA-1 over the sequence number (8 bytes big-endian), type, 3, minor version,
// length (2 bytes big-endian) and the plaintext. `keyed` holds the HMAC already keyed with
// the MAC secret and is not changed: each record starts from a copy of it in `work`.
void CalculateRecordMACTLS(const SHashContext& keyed, SHashContext& work, std::uint64_t sequence,
                           std::uint8_t type, std::uint8_t minorVersion, const void* data, int length,
                           std::uint8_t* mac);

// SSL 3.0: SHA-1(secret, 40 x 0x5C, SHA-1(secret, 40 x 0x36, sequence, type, length, data))
// with the 20-byte secret.
void CalculateRecordMACSSL(const std::uint8_t* secret, std::uint64_t sequence, std::uint8_t type, const void* data,
                           int length, std::uint8_t* mac);

// Compares two MACs in time independent of where they differ.
bool RecordMACsEqual(const std::uint8_t* a, const std::uint8_t* b);

} // namespace mu

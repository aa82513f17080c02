#pragma once

// SNTP datagrams for the time client's tests: the fields of a query and answers built from
// their parts, big-endian as on the wire.

#include <cstdint>
#include <vector>

namespace sntptest
{

inline unsigned long long ReadBE64(const std::vector<unsigned char>& bytes, size_t offset)
{
    unsigned long long value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = (value << 8) | bytes[offset + i];
    return value;
}

inline void WriteBE64(std::vector<unsigned char>& bytes, size_t offset, unsigned long long value)
{
    for (size_t i = 0; i < 8; ++i)
        bytes[offset + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

// The transmit timestamp of a query (its last 8 bytes).
inline unsigned long long QueryTransmit(const std::vector<unsigned char>& query)
{
    return query.size() >= 48 ? ReadBE64(query, 40) : 0;
}

// An answer: first byte, originate (24), receive (32) and transmit (40) timestamps, stratum 2.
inline std::vector<unsigned char> Answer(unsigned char first, unsigned long long originate,
                                         unsigned long long receive, unsigned long long transmit,
                                         size_t length = 48)
{
    std::vector<unsigned char> bytes(48, 0);
    bytes[0] = first;
    bytes[1] = 2;
    WriteBE64(bytes, 24, originate);
    WriteBE64(bytes, 32, receive);
    WriteBE64(bytes, 40, transmit);
    bytes.resize(length);
    return bytes;
}

} // namespace sntptest

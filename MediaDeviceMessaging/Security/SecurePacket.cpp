/*
 * Reads and writes big-endian fields in a borrowed buffer and keeps the length field equal to
 * payload plus overhead.
 */
#include "Security/SecurePacket.h"

#include <cstring>

void SecurePacket::SetValue(unsigned int offset, unsigned int width, std::uint32_t value)
{
    // Fills from the last byte backwards: 0x0181 at width 2 puts 81 at offset + 1, then 01 at
    // offset.
    for (unsigned int i = width; i > 0; --i)
    {
        m_pucBuffer[offset + i - 1] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

std::uint32_t SecurePacket::GetValue(unsigned int offset, unsigned int width) const
{
    std::uint32_t value = 0;
    for (unsigned int i = 0; i < width; ++i)
        value = (value << 8) | m_pucBuffer[offset + i];
    return value;
}

void SecurePacket::ResetPacket()
{
    std::memset(m_pucBuffer, 0, OVERHEAD);
    SetValue(OFFSET_MAGIC, 2, MAGIC);
    SetValue(OFFSET_VERSION, 1, VERSION);
    SetLength(OVERHEAD);
}

void SecurePacket::SetPayload(const void* data, unsigned int n)
{
    // memmove allows a payload that already lies in this buffer.
    if (n > 0)
        std::memmove(m_pucBuffer + OFFSET_PAYLOAD, data, n);
    m_pucBuffer[OFFSET_PAYLOAD + n] = 0;
    SetLength(n + OVERHEAD);
}

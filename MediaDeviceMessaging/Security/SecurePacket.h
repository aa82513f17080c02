#pragma once

// A view on one packet of the own secure session held in a buffer it does not own.
// Layout (big-endian): magic CE ED, version 1, a 4-byte length (payload + 17), a 2-byte sum
// of the plain payload bytes (0: not checked), 2 bytes of flags (bit 0: the key position was
// 0 at the start), 3 reserved bytes, a 2-byte content type, the payload and one filler byte.

#include <cstdint>

class SecurePacket
{
public:
    enum PacketContentType
    {
        CONNECTION_REQUEST = 1,
        CONNECTION_CONFIRMED = 2,
        KEY_REQUEST = 3,
        KEY_CONFIRM = 4,
        CONTENT = 129
    };

    enum
    {
        MAGIC = 0xCEED,
        VERSION = 1,
        HEADER_SIZE = 16,
        OVERHEAD = 17,               // header and filler
        MAX_PACKET_SIZE = 131072,    // what one packet buffer holds
        FLAG_KEY_POSITION_ZERO = 1
    };

    enum
    {
        OFFSET_MAGIC = 0,
        OFFSET_VERSION = 2,
        OFFSET_LENGTH = 3,
        OFFSET_CHECKSUM = 7,
        OFFSET_FLAGS = 9,
        OFFSET_CONTENT_TYPE = 14,
        OFFSET_PAYLOAD = 16
    };

    explicit SecurePacket(unsigned char* buffer = nullptr) : m_pucBuffer(buffer) {}

    void SetBuffer(unsigned char* buffer) { m_pucBuffer = buffer; }
    unsigned char* GetBuffer() const { return m_pucBuffer; }

    // The lowest `width` bytes (at most 4) of the value, big-endian, at the offset.
    void SetValue(unsigned int offset, unsigned int width, std::uint32_t value);
    // 0 for width 0.
    std::uint32_t GetValue(unsigned int offset, unsigned int width) const;

    // Zeroes the first 17 bytes and writes the magic, version 1 and length 17.
    void ResetPacket();
    // Copies the payload to offset 16 (the buffer must hold n + 17 bytes), sets the length to
    // n + 17 and zeroes the filler.
    void SetPayload(const void* data, unsigned int n);

    std::uint32_t GetLength() const { return GetValue(OFFSET_LENGTH, 4); }
    void SetLength(std::uint32_t length) { SetValue(OFFSET_LENGTH, 4, length); }
    int GetContentType() const { return static_cast<int>(GetValue(OFFSET_CONTENT_TYPE, 2)); }
    void SetContentType(PacketContentType type) { SetValue(OFFSET_CONTENT_TYPE, 2, type); }
    unsigned char* GetPayload() const { return m_pucBuffer + OFFSET_PAYLOAD; }

private:
    unsigned char* m_pucBuffer;
};

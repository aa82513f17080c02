#pragma once

// Reads little-endian numbers and byte runs off a fuzz input; past its end it gives zeros
// and empty runs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport
{
class CInput
{
public:
    CInput(const uint8_t* data, size_t size) : m_pData(data), m_stSize(size) {}
    bool Empty() const { return m_stAt >= m_stSize; }
    uint8_t Byte() { return m_stAt < m_stSize ? m_pData[m_stAt++] : 0; }
    unsigned long long Number(int bytes)
    {
        unsigned long long value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<unsigned long long>(Byte()) << (8 * i);
        return value;
    }
    std::string Bytes(size_t length)
    {
        length = std::min(length, m_stSize - std::min(m_stAt, m_stSize));
        std::string text(reinterpret_cast<const char*>(m_pData + m_stAt), length);
        m_stAt += length;
        return text;
    }

private:
    const uint8_t* m_pData;
    size_t m_stSize;
    size_t m_stAt = 0;
};
} // namespace fuzzsupport

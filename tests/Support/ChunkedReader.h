#pragma once

// An in-memory file for readers built for files: yields its bytes in pieces of at most
// `piece` bytes per call, advances as a file does, and fails a position beyond its end.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "Runtime/FileInterfaces.h"

namespace testsupport
{

class CChunkedReader : public IFileReader
{
public:
    CChunkedReader(const void* data, size_t size, int piece = 1 << 30)
        : m_sBytes(static_cast<const char*>(data), size), m_iPiece(piece > 0 ? piece : 1)
    {
    }
    explicit CChunkedReader(const std::string& bytes, int piece = 1 << 30)
        : CChunkedReader(bytes.data(), bytes.size(), piece)
    {
    }
    virtual ~CChunkedReader() = default;

    int Read(void* buffer, int size) override
    {
        if (size <= 0)
            return 0;
        size_t count = std::min<size_t>({static_cast<size_t>(size), static_cast<size_t>(m_iPiece),
                                         m_sBytes.size() - m_uiPosition});
        if (count > 0)
            std::memcpy(buffer, m_sBytes.data() + m_uiPosition, count);
        m_uiPosition += count;
        return static_cast<int>(count);
    }
    bool SetPosition(unsigned long long position) override
    {
        if (position > m_sBytes.size())
            return false;
        m_uiPosition = static_cast<size_t>(position);
        return true;
    }
    unsigned long long GetPosition() override { return m_uiPosition; }

    const std::string& Bytes() const { return m_sBytes; }

private:
    std::string m_sBytes;
    int m_iPiece;
    size_t m_uiPosition = 0;
};

} // namespace testsupport

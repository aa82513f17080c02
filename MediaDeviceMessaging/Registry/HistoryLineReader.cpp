/*
 * Cuts a file into lines ended by CR LF, through a buffer that ReadLine scans and Fill tops up.
 * m_ullPosition stands for the first unread byte, not for the end of the buffer, and moves
 * together with m_stBegin, so Fill can work out where to read next wherever the file's own
 * position was left. Attach must come before reading; EndTornLine stands apart and uses no reader.
 */
#include "Registry/HistoryLineReader.h"

#include <cstring>

#include "Runtime/FileAccess.h"

CHistoryLineReader::CHistoryLineReader(unsigned int bufferSize)
    : m_pfaFile(nullptr), m_vBuffer(bufferSize < 4 ? 4 : bufferSize), m_stBegin(0), m_stEnd(0), m_ullPosition(0),
      m_bSkipping(false)
{
}

void CHistoryLineReader::Attach(CFileAccess* file)
{
    m_pfaFile = file;
    m_stBegin = m_stEnd = 0;
    m_bSkipping = false;
    m_ullPosition = file && file->IsValid() ? file->GetPosition() : 0;
}

void CHistoryLineReader::Seek(unsigned long long position)
{
    m_stBegin = m_stEnd = 0;
    m_bSkipping = false;
    m_ullPosition = position;
}

bool CHistoryLineReader::Fill(size_t maxLength)
{
    if (!m_pfaFile || !m_pfaFile->IsValid())
        return false;
    if (m_stBegin > 0)
    {
        std::memmove(m_vBuffer.data(), m_vBuffer.data() + m_stBegin, m_stEnd - m_stBegin);
        m_stEnd -= m_stBegin;
        m_stBegin = 0;
    }
    // Room for a whole line of the limit and its terminator.
    if (m_vBuffer.size() < maxLength + 2)
        m_vBuffer.resize(maxLength + 2);
    if (m_stEnd == m_vBuffer.size())
        return false;
    // The held bytes start at 0 by now, so the next byte to fetch lies m_stEnd after
    // m_ullPosition.
    if (!m_pfaFile->SetPosition(m_ullPosition + m_stEnd))
        return false;
    int count = m_pfaFile->Read(m_vBuffer.data() + m_stEnd, static_cast<int>(m_vBuffer.size() - m_stEnd));
    if (count <= 0)
        return false;
    m_stEnd += static_cast<size_t>(count);
    return true;
}

CHistoryLineReader::EReadResult CHistoryLineReader::ReadLine(std::string& line, size_t maxLength)
{
    line.clear();
    bool skipping = m_bSkipping;
    m_bSkipping = false;
    size_t searched = 0; // held bytes already known to hold no CR LF
    for (;;)
    {
        const char* held = m_vBuffer.data() + m_stBegin;
        size_t count = m_stEnd - m_stBegin;
        for (size_t i = searched; i + 1 < count; ++i)
        {
            if (held[i] != '\r' || held[i + 1] != '\n')
                continue;
            if (!skipping && i <= maxLength)
                line.assign(held, i);
            m_stBegin += i + 2;
            m_ullPosition += i + 2;
            return skipping || i > maxLength ? HLR_TOO_LONG : HLR_LINE;
        }
        // The last byte is looked at again, as it may be a CR whose LF comes with the next read.
        searched = count > 0 ? count - 1 : 0;
        if (count > maxLength + 1)
        {
            // Over the limit: drop all but a last byte that may begin the terminator.
            skipping = true;
            // With a limit of 1000, a line that fits ends within 1002 bytes, so 1002 held bytes
            // without a terminator prove it too long.
            size_t dropped = count - 1;
            m_stBegin += dropped;
            m_ullPosition += dropped;
            searched = 0;
        }
        if (!Fill(maxLength))
        {
            // A line over the limit that the file's end cuts is still passed over at the next call.
            m_bSkipping = skipping;
            return HLR_END;
        }
    }
}

bool CHistoryLineReader::EndTornLine(CFileAccess& file)
{
    unsigned long long size = file.GetSize();
    if (size == 0)
        return true;
    char last[2] = {0, 0};
    // A file of one byte cannot end in CR LF, so it gets the terminator too. A file ending in
    // "abc" gains CR LF; one already ending in CR LF is not written to.
    unsigned int count = size >= 2 ? 2 : 1;
    if (!file.SetPosition(size - count) || file.Read(last, static_cast<int>(count)) != static_cast<int>(count))
        return false;
    if (count == 2 && last[0] == '\r' && last[1] == '\n')
        return true;
    return file.SetPosition(size) && file.Write("\r\n", 2) == 2;
}

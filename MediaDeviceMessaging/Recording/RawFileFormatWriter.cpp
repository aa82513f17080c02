/*
 * Puts an index record ahead of each payload and passes the payload on unchanged, with no file
 * header at all.
 */
#include "Recording/RawFileFormatWriter.h"

int CRawFileFormatWriter::Write(const void* data, int length)
{
    if (m_bFirstWritePending)
    {
        m_bFirstWritePending = false;
        m_ullFirstTimestamp = m_ullCurrentTimestamp;
    }
    WriteIndexRecord(m_esctCurrentChannel, m_uiCurrentFlags, 0, m_ullCurrentTimestamp,
                     static_cast<unsigned>(length < 0 ? 0 : length));
    int written = WriteMediaFile(data, length);
    ++m_iFrameCount;
    return written;
}

bool CRawFileFormatWriter::WriteFileHeader()
{
    return true;
}

void CRawFileFormatWriter::Close()
{
    CFileFormatStreamWriter::Close();
    // The same object may write another file next, whose first packet has to set the first
    // timestamp again.
    m_bFirstWritePending = true;
}

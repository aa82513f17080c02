/*
 * Builds a WAV file in three stages: WriteFileHeader reserves the header's space, Write appends
 * samples and their index records, and Close returns to the start to put in the real sizes. The
 * data size is derived from the file position each time, so no separate byte count is kept.
 */
#include "Recording/WAVFileFormatWriter.h"

#include "Runtime/BytePacking.h"
#include "Runtime/LoggerInterfaces.h"

int CWAVFileFormatWriter::Write(const void* data, int length)
{
    if (length > 0 && IsValid())
    {
        unsigned long long position = GetLastMediaFilePosition();
        unsigned long long dataSize = position > mu::WAVE_HEADER_SIZE ? position - mu::WAVE_HEADER_SIZE : 0;
        // The data may reach exactly MAX_DATA_SIZE, 4294967259 bytes. The test comes before the
        // index record is written, so a refused packet leaves no record behind.
        if (dataSize + static_cast<unsigned long long>(length) > MAX_DATA_SIZE)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "WAV data size limit reached. Closing file %ls",
                            m_wsBasePath.c_str());
            Close();
            return 0;
        }
    }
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

bool CWAVFileFormatWriter::WriteFileHeader()
{
    unsigned char header[mu::WAVE_HEADER_SIZE] = {};
    return WriteMediaFile(header, mu::WAVE_HEADER_SIZE) == mu::WAVE_HEADER_SIZE;
}

void CWAVFileFormatWriter::Close()
{
    if (IsValid())
    {
        unsigned long long position = GetLastMediaFilePosition();
        unsigned long long dataSize = position > mu::WAVE_HEADER_SIZE ? position - mu::WAVE_HEADER_SIZE : 0;
        if (dataSize > MAX_DATA_SIZE)
            dataSize = MAX_DATA_SIZE;
        unsigned char header[mu::WAVE_HEADER_SIZE];
        mu::SetWaveHeader(header, m_acaAudioAttributes.m_iNumberOfChannels, m_acaAudioAttributes.m_iChannelSampleSize,
                          m_acaAudioAttributes.m_iSampleRate, static_cast<unsigned int>(dataSize));
        // Overwrites the reserved 44 bytes in place, so it has to come before the base class
        // closes the file.
        if (SetMediaFilePosition(0))
            WriteMediaFile(header, mu::WAVE_HEADER_SIZE);
    }
    CFileFormatStreamWriter::Close();
    m_bFirstWritePending = true;
}

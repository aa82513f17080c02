#pragma once

// Stores every packet's payload exactly as received (an H.264 Annex B stream, ADTS frames,
// G.711 or PCM samples), one Write after the other, each behind its index record.

#include "Recording/FileFormatStreamWriter.h"

class CRawFileFormatWriter : public CFileFormatStreamWriter
{
public:
    CRawFileFormatWriter() = default;

    int Write(const void* data, int length) override;
    bool WriteFileHeader() override;
    void Close() override;

protected:
    ~CRawFileFormatWriter() = default;

    // The first Write of a file fixes the file's first timestamp.
    bool m_bFirstWritePending = true;
};

#pragma once

// PCM samples behind a 44-byte RIFF WAVE header, written as zeros first and filled in at
// Close (a file never closed keeps the zeros). The data chunk never passes the 32-bit size
// field: a packet that would take it past 4 GiB - 1 closes the file instead, so the owner
// goes on in the next one.

#include "Recording/FileFormatStreamWriter.h"

class CWAVFileFormatWriter : public CFileFormatStreamWriter
{
public:
    // The largest data chunk the header can declare.
    static constexpr unsigned long long MAX_DATA_SIZE = 0xFFFFFFFFULL - 36;

    CWAVFileFormatWriter() = default;

    // The bytes written; 0 when the packet would overflow the data chunk (the file is then
    // closed and the packet is left to the next file).
    int Write(const void* data, int length) override;
    bool WriteFileHeader() override;
    void Close() override;

protected:
    ~CWAVFileFormatWriter() = default;

    bool m_bFirstWritePending = true;
};

#pragma once

// One record of a recording's index file, with the reader and writer of the file format
// (all integers little-endian):
//   ".mif": a 4-byte version word (1 or 2), then records of 21 (version 1) or 25 (version 2)
//           bytes: time u64, offset u64, size u32, [flags u32,] channel i8;
//   ".index" (version 0, read only by recordings of an earlier generation): no header,
//           records of 5 bytes: channel i8, offset low 32 bits u32.
// A torn last record (fewer bytes than a record) is ignored.

class CFileAccess;

struct SMediaFileIndexRecord
{
    SMediaFileIndexRecord();

    // Every field 0 (version 0).
    void Reset();

    // Header size by version: 0, 4, 4 (4 above 2); record size: 5, 21, 25 (21 above 2).
    static int GetRecordSize(int version);
    static int GetFileHeaderSize(int version);
    // (fileSize - header) / record size; 0 when the file is smaller than its header.
    static unsigned long long GetRecordsCount(int version, unsigned long long fileSize);
    static unsigned long long GetRecordFilePosition(int version, unsigned long long index);

    // The 4-byte version word at the current position; false on a short read.
    bool ReadVersion(CFileAccess& file);
    // Writes the version word; version 0 writes nothing.
    bool WriteVersion(CFileAccess& file);
    // One record of the current version; false on a short read or a version above 2.
    bool ReadFromFile(CFileAccess& file);
    bool WriteToFile(CFileAccess& file);

    int m_iChannel;                   // ESourceChannelType, stored as one signed byte
    unsigned long long m_ullOffset;   // position of the frame's stored bytes in the media file
    unsigned long long m_ullTime;     // microseconds since the first frame of the file
    int m_iVersion;                   // record layout: 0, 1 or 2
    unsigned int m_uiSize;            // stored bytes of the frame
    unsigned int m_uiFlags;           // bit 0 key frame, bit 1 H.264 SPS/PPS
};

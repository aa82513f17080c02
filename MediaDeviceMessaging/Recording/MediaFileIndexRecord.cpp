/*
 * Reads and writes the fixed-size records of an index file, in the byte layout that m_iVersion
 * selects. The version word comes first in the file, and the record calls after it follow the
 * layout it set. The static size functions use the same sizes to turn a record number into a file
 * position. Each record moves in one call through a stack buffer, so a short read is reported
 * before a field has changed.
 */
#include "Recording/MediaFileIndexRecord.h"

#include "Runtime/BytePacking.h"
#include "Runtime/FileAccess.h"

namespace
{

// The largest layout, version 2: 8 + 8 + 4 + 4 + 1 bytes. Both record functions size their stack
// buffer with it, so a longer layout must raise it too.
const int MAX_RECORD_SIZE = 25;

} // namespace

SMediaFileIndexRecord::SMediaFileIndexRecord()
{
    Reset();
}

void SMediaFileIndexRecord::Reset()
{
    m_iChannel = 0;
    m_ullOffset = 0;
    m_ullTime = 0;
    m_iVersion = 0;
    m_uiSize = 0;
    m_uiFlags = 0;
}

int SMediaFileIndexRecord::GetRecordSize(int version)
{
    if (version == 0)
        return 5;
    if (version == 2)
        return 25;
    return 21;
}

int SMediaFileIndexRecord::GetFileHeaderSize(int version)
{
    return version == 0 ? 0 : 4;
}

// The division drops a torn tail: a version 2 file of 60 bytes gives (60 - 4) / 25 = 2 records.
unsigned long long SMediaFileIndexRecord::GetRecordsCount(int version, unsigned long long fileSize)
{
    unsigned long long header = static_cast<unsigned long long>(GetFileHeaderSize(version));
    // Without this test the unsigned subtraction below would wrap round to a huge count.
    if (fileSize < header)
        return 0;
    return (fileSize - header) / static_cast<unsigned long long>(GetRecordSize(version));
}

unsigned long long SMediaFileIndexRecord::GetRecordFilePosition(int version, unsigned long long index)
{
    return static_cast<unsigned long long>(GetFileHeaderSize(version)) +
           index * static_cast<unsigned long long>(GetRecordSize(version));
}

// The value is stored unchecked; the record functions refuse one outside 0 to 2.
bool SMediaFileIndexRecord::ReadVersion(CFileAccess& file)
{
    unsigned char word[4];
    if (file.Read(word, 4) != 4)
        return false;
    m_iVersion = static_cast<int>(mu::FourBytesToIntLE(word));
    return true;
}

bool SMediaFileIndexRecord::WriteVersion(CFileAccess& file)
{
    if (m_iVersion == 0)
        return true;
    unsigned char word[4];
    mu::IntToFourBytesLE(static_cast<unsigned int>(m_iVersion), word);
    return file.Write(word, 4) == 4;
}

bool SMediaFileIndexRecord::ReadFromFile(CFileAccess& file)
{
    if (m_iVersion < 0 || m_iVersion > 2)
        return false;
    int size = GetRecordSize(m_iVersion);
    unsigned char record[MAX_RECORD_SIZE];
    if (file.Read(record, size) != size)
        return false;
    if (m_iVersion == 0)
    {
        // The signed cast brings a stored 0xFF back as channel -1, not 255.
        m_iChannel = static_cast<signed char>(record[0]);
        m_ullOffset = mu::FourBytesToIntLE(record + 1);
        m_ullTime = 0;
        m_uiSize = 0;
        return true;
    }
    m_ullTime = mu::EightBytesToIntLE(record);
    m_ullOffset = mu::EightBytesToIntLE(record + 8);
    m_uiSize = mu::FourBytesToIntLE(record + 16);
    if (m_iVersion == 2)
    {
        m_uiFlags = mu::FourBytesToIntLE(record + 20);
        m_iChannel = static_cast<signed char>(record[24]);
    }
    else
    {
        // Version 1 stores no flags, so m_uiFlags keeps its old value; whoever reuses a record
        // clears it first.
        m_iChannel = static_cast<signed char>(record[20]);
    }
    return true;
}

bool SMediaFileIndexRecord::WriteToFile(CFileAccess& file)
{
    if (m_iVersion < 0 || m_iVersion > 2)
        return false;
    unsigned char record[MAX_RECORD_SIZE];
    int size = GetRecordSize(m_iVersion);
    if (m_iVersion == 0)
    {
        record[0] = static_cast<unsigned char>(m_iChannel);
        mu::IntToFourBytesLE(static_cast<unsigned int>(m_ullOffset), record + 1);
    }
    else
    {
        mu::IntToEightBytesLE(m_ullTime, record);
        mu::IntToEightBytesLE(m_ullOffset, record + 8);
        mu::IntToFourBytesLE(m_uiSize, record + 16);
        if (m_iVersion == 2)
        {
            mu::IntToFourBytesLE(m_uiFlags, record + 20);
            record[24] = static_cast<unsigned char>(m_iChannel);
        }
        else
        {
            record[20] = static_cast<unsigned char>(m_iChannel);
        }
    }
    return file.Write(record, size) == size;
}

/*
 * Checks the index records that tell where a recording's frames lie: by arithmetic on file sizes,
 * by writing and reading back, and by comparing exact bytes. The record's m_iVersion chooses the
 * layout, so it has to be set, or read from the file with ReadVersion, before a record is read or
 * written. Tests that touch the disk each work in their own scratch folder and share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Recording/MediaFileIndexRecord.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileTestSupport.h"

namespace
{

SMediaFileIndexRecord Record(int version, int channel, unsigned long long offset, unsigned long long time,
                             unsigned int size, unsigned int flags)
{
    SMediaFileIndexRecord record;
    record.m_iVersion = version;
    record.m_iChannel = channel;
    record.m_ullOffset = offset;
    record.m_ullTime = time;
    record.m_uiSize = size;
    record.m_uiFlags = flags;
    return record;
}

// Reads every record the way the readers do: the version word of a ".mif", none for an
// ".index", then records until a short read.
std::vector<SMediaFileIndexRecord> ReadAll(const std::wstring& path, bool hasVersion, int& version)
{
    std::vector<SMediaFileIndexRecord> records;
    CFileAccess file;
    if (!file.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return records;
    // One record object serves the whole loop, because ReadFromFile relies on the version that
    // ReadVersion left in it; push_back stores a copy each time. Without a version word the object
    // keeps its default version, 0.
    SMediaFileIndexRecord record;
    if (hasVersion && !record.ReadVersion(file))
        return records;
    version = record.m_iVersion;
    while (record.ReadFromFile(file))
        records.push_back(record);
    return records;
}

} // namespace

TEST(MediaFileIndexRecord, SizeTables)
{
    struct SCase
    {
        int m_iVersion;
        int m_iHeader;
        int m_iRecord;
    };
    // Version 0 stores a channel byte and 4 offset bytes, 5 in all. Version 1 stores 8 bytes of
    // time, 8 of offset, 4 of size and the channel byte, 21 in all; version 2 adds 4 of flags, 25.
    // Version 3 is given the same sizes as version 1.
    const SCase cases[] = {{0, 0, 5}, {1, 4, 21}, {2, 4, 25}, {3, 4, 21}};
    for (const SCase& c : cases)
    {
        EXPECT_EQ(c.m_iHeader, SMediaFileIndexRecord::GetFileHeaderSize(c.m_iVersion));
        EXPECT_EQ(c.m_iRecord, SMediaFileIndexRecord::GetRecordSize(c.m_iVersion));
        EXPECT_EQ(static_cast<unsigned long long>(c.m_iHeader + 3 * c.m_iRecord),
                  SMediaFileIndexRecord::GetRecordFilePosition(c.m_iVersion, 3));
    }
    EXPECT_EQ(0u, SMediaFileIndexRecord::GetRecordsCount(2, 4));
    EXPECT_EQ(1u, SMediaFileIndexRecord::GetRecordsCount(2, 4 + 25 + 10));   // torn tail ignored
    // Shorter than the header: the count must be 0, where an unsigned subtraction of 4 from 3
    // would wrap to a huge number.
    EXPECT_EQ(0u, SMediaFileIndexRecord::GetRecordsCount(2, 3));
    EXPECT_EQ(2u, SMediaFileIndexRecord::GetRecordsCount(0, 12));
    EXPECT_EQ(2u, SMediaFileIndexRecord::GetRecordsCount(3, 4 + 42));
    EXPECT_EQ(0u, SMediaFileIndexRecord::GetRecordsCount(1, 0));

    SMediaFileIndexRecord fresh;
    EXPECT_EQ(0, fresh.m_iVersion);
    EXPECT_EQ(0u, fresh.m_ullOffset);
}

// All three versions written and read back, each with a torn last record that the reader
// ignores.
TEST(MediaFileIndexRecord, VersionsWrittenAndReadBack)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // Offsets above 32 bits show what version 0 loses: 0x1122334455 comes back as 0x22334455, and
    // 0x100000005 as 5. Channel -1 checks that the single stored byte is read back with its sign.
    const SMediaFileIndexRecord written[] = {
        Record(0, 1, 0x1122334455ULL, 1000, 77, 3),
        Record(0, 2, 0x10, 2000, 88, 0),
        Record(0, -1, 0xFFFFFFFFULL, 3000, 99, 1),
        Record(0, 8, 0x100000000ULL + 5, 4000, 0, 0),
    };
    for (int version = 0; version <= 2; ++version)
    {
        std::string name = "index" + std::to_string(version);
        std::wstring path = folder.WPath(name);
        {
            CFileAccess file;
            ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
            SMediaFileIndexRecord header;
            header.m_iVersion = version;
            // For version 0 this has to succeed without writing a byte, as the size check below
            // allows no header.
            ASSERT_TRUE(header.WriteVersion(file));
            for (SMediaFileIndexRecord record : written)
            {
                record.m_iVersion = version;
                ASSERT_TRUE(record.WriteToFile(file));
            }
            // A torn record: a few bytes of the next one.
            ASSERT_EQ(3, file.Write("\x01\x02\x03", 3));
        }
        std::string bytes = folder.ReadFile(name);
        // Version 0 gives 0 + 4 * 5 + 3 = 23 bytes, version 1 gives 91 and version 2 gives 107.
        // The 3 spare bytes are fewer than even the smallest record, so they stay torn in each
        // version.
        ASSERT_EQ(static_cast<size_t>(SMediaFileIndexRecord::GetFileHeaderSize(version) +
                                      4 * SMediaFileIndexRecord::GetRecordSize(version) + 3),
                  bytes.size());
        EXPECT_EQ(4u, SMediaFileIndexRecord::GetRecordsCount(version, bytes.size()));

        int readVersion = -5;
        std::vector<SMediaFileIndexRecord> read = ReadAll(path, version != 0, readVersion);
        EXPECT_EQ(version, readVersion);
        ASSERT_EQ(4u, read.size()) << version;
        for (size_t i = 0; i < read.size(); ++i)
        {
            SCOPED_TRACE(name + " record " + std::to_string(i));
            EXPECT_EQ(written[i].m_iChannel, read[i].m_iChannel);
            if (version == 0)
            {
                // Only the channel and the low half of the offset are stored.
                EXPECT_EQ(written[i].m_ullOffset & 0xFFFFFFFFULL, read[i].m_ullOffset);
                EXPECT_EQ(0u, read[i].m_ullTime);
                EXPECT_EQ(0u, read[i].m_uiSize);
            }
            else
            {
                EXPECT_EQ(written[i].m_ullOffset, read[i].m_ullOffset);
                EXPECT_EQ(written[i].m_ullTime, read[i].m_ullTime);
                EXPECT_EQ(written[i].m_uiSize, read[i].m_uiSize);
            }
        }
        if (version == 2)
        {
            EXPECT_EQ(3u, read[0].m_uiFlags);
            EXPECT_EQ(0u, read[1].m_uiFlags);
            EXPECT_EQ(1u, read[2].m_uiFlags);
        }
    }
}

TEST(MediaFileIndexRecord, ByteLayouts)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    std::wstring path = folder.WPath("layout.mif");
    {
        CFileAccess file;
        ASSERT_TRUE(file.Open(path.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
        // The bytes of the four large numbers all differ, so a swapped field or byte order shows
        // at once. The low byte goes first.
        SMediaFileIndexRecord record = Record(2, 1, 0x0807060504030201ULL, 0x1817161514131211ULL, 0x24232221,
                                              0x34333231);
        ASSERT_TRUE(record.WriteVersion(file));
        ASSERT_TRUE(record.WriteToFile(file));
        // WriteToFile takes the layout from the record's own version, not from the word at the
        // file's start, which lets one file hold all three layouts.
        record.m_iVersion = 1;
        record.m_iChannel = 2;
        ASSERT_TRUE(record.WriteToFile(file));
        record.m_iVersion = 0;
        record.m_iChannel = -1;
        ASSERT_TRUE(record.WriteToFile(file));
    }
    // The explicit length keeps the zero bytes, which would otherwise end the literal after one
    // character. The channel comes last in versions 1 and 2 but first in version 0.
    const std::string expected = std::string("\x02\x00\x00\x00", 4) +
                                 "\x11\x12\x13\x14\x15\x16\x17\x18\x01\x02\x03\x04\x05\x06\x07\x08"
                                 "\x21\x22\x23\x24\x31\x32\x33\x34\x01" +
                                 "\x11\x12\x13\x14\x15\x16\x17\x18\x01\x02\x03\x04\x05\x06\x07\x08"
                                 "\x21\x22\x23\x24\x02" +
                                 "\xFF\x01\x02\x03\x04";
    EXPECT_EQ(expected, folder.ReadFile("layout.mif"));
}

TEST(MediaFileIndexRecord, VersionAboveTwoFailsEveryRecord)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // 42 bytes would make two whole 21-byte records, so the failed read below comes from the
    // version and not from a lack of data.
    ASSERT_TRUE(folder.WriteFile("v3.mif", std::string("\x03\x00\x00\x00", 4) + std::string(42, '\x07')));
    CFileAccess file;
    ASSERT_TRUE(file.Open(folder.WPath("v3.mif").c_str(), CFileAccess::FM_READ_EXISTING, false));
    SMediaFileIndexRecord record;
    ASSERT_TRUE(record.ReadVersion(file));
    EXPECT_EQ(3, record.m_iVersion);
    EXPECT_FALSE(record.ReadFromFile(file));
    EXPECT_FALSE(record.WriteToFile(file));
    // Counting works from sizes alone and does not reject the version: (46 - 4) / 21 = 2.
    EXPECT_EQ(2u, SMediaFileIndexRecord::GetRecordsCount(3, file.GetSize()));

    // A version word cut short.
    ASSERT_TRUE(folder.WriteFile("short.mif", std::string("\x02\x00", 2)));
    CFileAccess cut;
    ASSERT_TRUE(cut.Open(folder.WPath("short.mif").c_str(), CFileAccess::FM_READ_EXISTING, false));
    EXPECT_FALSE(record.ReadVersion(cut));
}

/*
 * Checks the TAR reader and writer against known header bytes, hand-built archives, and GNU tar
 * and bsdtar in both directions. The fixture gives each test a scratch folder, a logger that keeps
 * its records and a CTAR that logs to it. A writing test creates sources, passes a target to
 * OpenForWriting, adds files, closes the CTAR so that the end blocks go out, and only then closes
 * the target. Reading goes through OpenForReading, SeekToFile for a member's size and Read for its
 * data. CTestWriter stands for a full, failing or slow target, to show when sources may be
 * deleted.
 */
#include "Data/TAR.h"

#include "Data/GZFile.h"
#include "Runtime/FileAccess.h"
#include "Runtime/MemBlockPtr.h"

#include "Data/ExternalTools.h"
#include "Runtime/FileTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/ChunkedReader.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using filetest::CScratchFolder;
using tooltest::Quote;

namespace
{
    // Fixed so that the header's time field can be compared byte for byte; in octal it is
    // 13727410000.
    const long long kModificationTime = 1600000000;

    // A final newline adds no empty entry, so two lines that both end in a newline give two
    // entries. Empty lines in between are kept.
    std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // The same seed gives the same bytes, so a test can rebuild expected data instead of storing
    // it. The arithmetic wraps modulo 2^32, and bits 16 to 23 are used because the low bits repeat
    // after short cycles.
    std::string Pattern(size_t length, unsigned int seed)
    {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i)
        {
            seed = seed * 1103515245u + 12345u;
            bytes[i] = static_cast<char>(seed >> 16);
        }
        return bytes;
    }

    std::string Field(const std::string& header, size_t offset, size_t length)
    {
        return header.substr(offset, length);
    }

    // Works on a copy, since the checksum is defined with its own 8 bytes at offset 148 counted as
    // blanks. Summing as unsigned char matters for names with bytes above 0x7F.
    unsigned int UnsignedSum(std::string header)
    {
        memset(&header[148], ' ', 8);
        unsigned int sum = 0;
        for (unsigned char byte : header)
            sum += byte;
        return sum;
    }

    // Takes at most `room` bytes in all; calls a hook before each write.
    class CTestWriter : public IFileWriter
    {
    public:
        // The default is the largest size_t, which means no limit in practice.
        explicit CTestWriter(size_t room = static_cast<size_t>(-1)) : m_uiRoom(room) {}
        int Write(const void* data, int size) override
        {
            // The hook runs before the bytes are stored, so m_sBytes.size() seen from it is the
            // offset at which this write starts.
            if (m_fnBeforeWrite)
                m_fnBeforeWrite(size);
            // The inner min keeps the subtraction from wrapping if more bytes are held than the
            // room allows; a full writer then takes 0 bytes.
            size_t count = std::min(static_cast<size_t>(size), m_uiRoom - std::min(m_uiRoom, m_sBytes.size()));
            m_sBytes.append(static_cast<const char*>(data), count);
            return static_cast<int>(count);
        }
        bool Flush() override
        {
            ++m_iFlushes;
            return m_bFlushResult;
        }

        std::string m_sBytes;
        bool m_bFlushResult = true;
        int m_iFlushes = 0;
        std::function<void(int)> m_fnBeforeWrite;

    private:
        size_t m_uiRoom;
    };

    class TARTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(m_folder.IsValid());
            m_tar.m_ptlLogger = &m_logger;
        }

        void MakeFile(const std::string& name, const std::string& bytes)
        {
            ASSERT_TRUE(m_folder.WriteFile(name, bytes)) << name;
            struct utimbuf times = {kModificationTime, kModificationTime};
            ASSERT_EQ(0, utime(m_folder.Path(name).c_str(), &times));
        }

        void MakeFolders(const std::string& path)
        {
            std::string done;
            // mkdir makes one level at a time, so each prefix is created in turn: "export/sub"
            // makes export, then export/sub. The result is ignored because a prefix may exist from
            // an earlier call.
            for (const std::string& section : Split(path))
            {
                done += (done.empty() ? "" : "/") + section;
                mkdir(m_folder.Path(done).c_str(), 0777);
            }
        }

        static std::vector<std::string> Split(const std::string& path)
        {
            std::vector<std::string> sections;
            size_t start = 0;
            // The condition includes start == size, where find returns npos and the empty rest is
            // skipped; empty sections from double slashes are skipped the same way.
            while (start <= path.size())
            {
                size_t end = path.find('/', start);
                if (end == std::string::npos)
                    end = path.size();
                if (end > start)
                    sections.push_back(path.substr(start, end - start));
                start = end + 1;
            }
            return sections;
        }

        // access follows symbolic links, so a link whose target is gone counts as missing.
        bool Exists(const std::string& name) const { return access(m_folder.Path(name).c_str(), F_OK) == 0; }

        // The listing lines of GNU tar; bsdtar must list the same members (its verbose
        // lines differ in layout, so only their endings are compared).
        std::vector<std::string> Listing(const std::string& archive, const std::string& options = "-tf")
        {
            std::string gnu;
            std::string bsd;
            // The UTF-8 locale and literal quoting keep the names as plain bytes; otherwise
            // non-ASCII names could come out escaped and not match.
            EXPECT_EQ(0, tooltest::Run("LC_ALL=C.UTF-8 tar --quoting-style=literal " + options + " " + Quote(archive), &gnu))
                << gnu;
            EXPECT_EQ(0, tooltest::Run("LC_ALL=C.UTF-8 bsdtar " + options + " " + Quote(archive), &bsd)) << bsd;
            std::vector<std::string> gnuLines = Lines(gnu);
            std::vector<std::string> bsdLines = Lines(bsd);
            EXPECT_EQ(gnuLines.size(), bsdLines.size()) << gnu << bsd;
            for (size_t i = 0; i < gnuLines.size() && i < bsdLines.size(); ++i)
            {
                const std::string& line = gnuLines[i];
                // Takes the last word of the line. In a plain listing of names without blanks,
                // rfind returns npos and npos + 1 wraps to 0, so the whole line is the name. A
                // name with blanks would be cut to its last word.
                std::string name = line.substr(line.rfind(' ') + 1);
                EXPECT_GE(bsdLines[i].size(), name.size());
                // EXPECT does not stop the test, so this guard keeps the subtraction below from
                // wrapping.
                if (bsdLines[i].size() >= name.size())
                {
                    EXPECT_EQ(name, bsdLines[i].substr(bsdLines[i].size() - name.size())) << bsd;
                }
            }
            return gnuLines;
        }

        bool HasLog(const std::string& start) const
        {
            for (const testsupport::SLogRecord& record : m_logger.Records())
                if (record.m_sText.compare(0, start.size(), start) == 0)
                    return true;
            return false;
        }

        CScratchFolder m_folder;
        // CTAR is given a bare pointer to the logger. Declared before m_tar, the logger is
        // destroyed after it and stays valid for the CTAR's whole life.
        testsupport::CKeepingLogger m_logger{IBaseLogger::SEV_UNDEFINED};
        CTAR m_tar;
    };
}

TEST_F(TARTest, FilesGetClassicHeadersAndPaddedData)
{
    REQUIRE_TOOL("tar", "tar");
    REQUIRE_TOOL("bsdtar", "libarchive-tools");
    MakeFile("empty.txt", "");
    std::string data = Pattern(513, 1);
    MakeFile("data.bin", data);

    CFileAccess archive;
    ASSERT_TRUE(archive.Open(m_folder.WPath("out.tar").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    ASSERT_TRUE(m_tar.OpenForWriting(&archive));
    // The last two arguments are false here: no descent into a folder and no deletion of the
    // source after archiving.
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath() + L"/", L"empty.txt", false, false));
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath() + L"/", L"data.bin", false, false));
    // Closing the CTAR writes the two zero blocks but leaves the file open, so it must come before
    // archive.Close().
    ASSERT_TRUE(m_tar.Close());
    archive.Close();
    EXPECT_TRUE(HasLog("Adding file empty.txt size 0 to TAR file."));
    EXPECT_TRUE(HasLog("Closing TAR file."));

    std::string bytes = m_folder.ReadFile("out.tar");
    ASSERT_EQ(512u * 6, bytes.size()); // 2 headers, 2 data blocks, 2 end blocks
    std::string first = bytes.substr(0, 512);
    EXPECT_EQ(std::string("empty.txt\0", 10), first.substr(0, 10));
    EXPECT_EQ(std::string("0000777\0", 8), Field(first, 100, 8));
    EXPECT_EQ(std::string("0000000\0", 8), Field(first, 108, 8));
    EXPECT_EQ(std::string("0000000\0", 8), Field(first, 116, 8));
    EXPECT_EQ(std::string("00000000000\0", 12), Field(first, 124, 12));
    EXPECT_EQ(std::string("13727410000\0", 12), Field(first, 136, 12)); // 1600000000
    EXPECT_EQ("0", Field(first, 156, 1));
    char checksum[8];
    // 512 bytes of at most 255 sum to 130560 or less, which fits six octal digits; a zero and a
    // blank fill up the 8-byte field.
    snprintf(checksum, sizeof(checksum), "%06o", UnsignedSum(first));
    EXPECT_EQ(std::string(checksum) + std::string("\0 ", 2), Field(first, 148, 8));
    // Everything after the type flag is zero, so this is the old header form with no ustar mark.
    EXPECT_EQ(std::string(355, '\0'), first.substr(157));

    std::string second = bytes.substr(512, 512);
    // 513 is 1001 in octal.
    EXPECT_EQ(std::string("00000001001\0", 12), Field(second, 124, 12));
    EXPECT_EQ(data.substr(0, 512), bytes.substr(1024, 512));
    // The 513th byte starts a second block, padded with 511 zeros.
    EXPECT_EQ(data.substr(512) + std::string(511, '\0'), bytes.substr(1536, 512));
    EXPECT_EQ(std::string(1024, '\0'), bytes.substr(2048));

    EXPECT_EQ((std::vector<std::string>{"empty.txt", "data.bin"}), Listing(m_folder.Path("out.tar")));
    std::string output;
    ASSERT_EQ(0, tooltest::Run("mkdir " + Quote(m_folder.Path("x")) + " && tar -xf " + Quote(m_folder.Path("out.tar")) +
                                   " -C " + Quote(m_folder.Path("x")),
                               &output))
        << output;
    EXPECT_EQ(data, m_folder.ReadFile("x/data.bin"));
}

TEST_F(TARTest, FolderContentsGoFilesFirstWithoutTheFolderItself)
{
    REQUIRE_TOOL("tar", "tar");
    REQUIRE_TOOL("bsdtar", "libarchive-tools");
    MakeFolders("export/sub");
    MakeFile("export/a.txt", "alpha");

    CFileAccess archive;
    ASSERT_TRUE(archive.Open(m_folder.WPath("top.tar").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    ASSERT_TRUE(m_tar.OpenForWriting(&archive));
    // An empty name adds what is in the folder under paths relative to it, and no member for the
    // folder itself.
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath("export"), L"", true, false));
    ASSERT_TRUE(m_tar.Close());
    archive.Close();
    EXPECT_EQ((std::vector<std::string>{"a.txt", "sub/"}), Listing(m_folder.Path("top.tar")));
    std::string bytes = m_folder.ReadFile("top.tar");
    // Header and data block of a.txt, the header of sub/ and two end blocks. The third block, at
    // 1024, is therefore the header of sub/, and its type flag 5 marks a directory.
    ASSERT_EQ(512u * 5, bytes.size());
    EXPECT_EQ("5", bytes.substr(1024 + 156, 1));

    // A named folder gets its own member first.
    ASSERT_TRUE(archive.Open(m_folder.WPath("named.tar").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    ASSERT_TRUE(m_tar.OpenForWriting(&archive));
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath(), L"export", true, false));
    ASSERT_TRUE(m_tar.Close());
    archive.Close();
    EXPECT_EQ((std::vector<std::string>{"export/", "export/a.txt", "export/sub/"}), Listing(m_folder.Path("named.tar")));
    EXPECT_TRUE(Exists("export/a.txt"));
}

TEST_F(TARTest, LongNamesAreKeptWholeAndSourcesMoveIntoTheArchive)
{
    REQUIRE_TOOL("tar", "tar");
    REQUIRE_TOOL("bsdtar", "libarchive-tools");
    // Three folder names of 90 bytes stay below the usual limit of 255 bytes per name, while the
    // joined path, 272 bytes, far exceeds the 100-byte name field of the header.
    std::string deep = std::string(90, 'd') + "/" + std::string(90, 'e') + "/" + std::string(90, 'f');
    MakeFolders("export/" + deep);
    // Two names that share their first 100 bytes, one of exactly 100, a deep one, and a
    // non-ASCII one whose bytes would make a signed header checksum negative.
    std::string shared = std::string(100, 's');
    std::string cyrillic;
    for (int i = 0; i < 50; ++i)
        cyrillic += "\xD0\x96";
    std::vector<std::pair<std::string, std::string>> files = {
        {shared + "_first.mp4", Pattern(700, 2)},
        {shared + "_second.mp4", Pattern(900, 3)},
        {std::string(100, 'x'), "exactly one hundred"},
        {deep + "/" + std::string(120, 'g') + ".avi", Pattern(1500, 4)},
        {cyrillic, "non-ASCII"},
    };
    for (const auto& file : files)
        MakeFile("export/" + file.first, file.second);

    CFileAccess archive;
    ASSERT_TRUE(archive.Open(m_folder.WPath("long.tar").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    ASSERT_TRUE(m_tar.OpenForWriting(&archive));
    // The last argument asks for the sources to be deleted once they are archived.
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath("export"), L"", true, true));
    ASSERT_TRUE(m_tar.Close());
    archive.Close();

    // Every source went into the archive and is gone, the folder too.
    EXPECT_FALSE(Exists("export"));
    EXPECT_TRUE(HasLog("Deleting file: "));
    EXPECT_TRUE(HasLog("Removing directory: "));

    std::vector<std::string> listing = Listing(m_folder.Path("long.tar"));
    // Only membership is checked, as the order in which a folder lists its files is not fixed.
    for (const auto& file : files)
        EXPECT_NE(listing.end(), std::find(listing.begin(), listing.end(), file.first)) << file.first;
    std::string output;
    ASSERT_EQ(0, tooltest::Run("mkdir " + Quote(m_folder.Path("x")) + " && LC_ALL=C.UTF-8 tar -xf " +
                                   Quote(m_folder.Path("long.tar")) + " -C " + Quote(m_folder.Path("x")),
                               &output))
        << output;
    for (const auto& file : files)
        EXPECT_EQ(file.second, m_folder.ReadFile("x/" + file.first)) << file.first;

    // Found again by their whole names.
    ASSERT_TRUE(archive.Open(m_folder.WPath("long.tar").c_str(), CFileAccess::FM_READ_EXISTING, false));
    CTAR reader;
    ASSERT_TRUE(reader.OpenForReading(&archive));
    for (const auto& file : files)
    {
        // The files are looked up in the order of this list, not of the archive, and SeekToFile
        // leaves the reader at the start of the member's data for Read.
        unsigned long long size = 0;
        ASSERT_TRUE(reader.SeekToFile(file.first.c_str(), size)) << file.first;
        ASSERT_EQ(file.second.size(), size);
        std::string content(static_cast<size_t>(size), '\0');
        ASSERT_EQ(static_cast<int>(size), reader.Read(&content[0], static_cast<int>(size)));
        EXPECT_EQ(file.second, content) << file.first;
    }
    unsigned long long size = 0;
    // Two of the long names start with these 100 bytes, so a search that compared only the
    // header's name field could find a member here.
    EXPECT_FALSE(reader.SeekToFile(shared.c_str(), size));
}

TEST_F(TARTest, HugeSizesUseOctalUpTo8GiBAndBase256Beyond)
{
    REQUIRE_TOOL("tar", "tar");
    REQUIRE_TOOL("bsdtar", "libarchive-tools");
    // Members whose data are holes of a sparse archive.
    struct SMember
    {
        const char* m_szName;
        unsigned long long m_ullSize;
        // Null where the size does not fit eleven octal digits and the binary form is expected.
        const char* m_szSizeField;
    };
    // 2^30 is 8^10, hence 10000000001 for the first size. 2^33 - 1 is eleven sevens, the largest
    // value that fits in octal, and 2^33 is one too many.
    const SMember members[] = {
        {"gigabyte.bin", (1ull << 30) + 1, "10000000001"},
        {"almost.bin", (1ull << 33) - 1, "77777777777"},
        {"huge.bin", 1ull << 33, nullptr},
    };
    MakeFile("after.txt", "hello");
    CFileAccess archive;
    ASSERT_TRUE(archive.Open(m_folder.WPath("huge.tar").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    ASSERT_TRUE(m_tar.OpenForWriting(&archive));
    unsigned long long position = 0;
    std::vector<unsigned long long> headerPositions;
    for (const SMember& member : members)
    {
        headerPositions.push_back(position);
        ASSERT_TRUE(m_tar.WriteHeaderEntry(member.m_szName, static_cast<long long>(member.m_ullSize), 0,
                                           kModificationTime));
        // One header block plus the data rounded up to whole blocks: 2^30 + 1 bytes take
        // 1073742336, so the second header starts at 1073742848. Moving there without writing is
        // what leaves the hole.
        position += 512 + (member.m_ullSize + 511) / 512 * 512;
        ASSERT_TRUE(archive.SetPosition(position));
    }
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath() + L"/", L"after.txt", false, false));
    ASSERT_TRUE(m_tar.Close());
    archive.Close();

    for (size_t i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(archive.Open(m_folder.WPath("huge.tar").c_str(), CFileAccess::FM_READ_EXISTING, false));
        char header[512];
        ASSERT_TRUE(archive.SetPosition(headerPositions[i]));
        ASSERT_EQ(512, archive.Read(header, 512));
        archive.Close();
        std::string field(header + 124, 12);
        if (members[i].m_szSizeField != nullptr)
        {
            EXPECT_EQ(std::string(members[i].m_szSizeField) + std::string(1, '\0'), field);
        }
        else
        {
            // The high bit of the first byte marks a binary size, most significant byte first:
            // 0x02 followed by four zero bytes is 2 * 2^32 = 2^33.
            EXPECT_EQ(std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), field);
        }
    }

    std::vector<std::string> listing = Listing(m_folder.Path("huge.tar"), "-tvf");
    ASSERT_EQ(4u, listing.size());
    EXPECT_NE(std::string::npos, listing[0].find(" 1073741825 "));
    EXPECT_NE(std::string::npos, listing[1].find(" 8589934591 "));
    EXPECT_NE(std::string::npos, listing[2].find(" 8589934592 "));
    EXPECT_NE(std::string::npos, listing[3].find("after.txt"));

    ASSERT_TRUE(archive.Open(m_folder.WPath("huge.tar").c_str(), CFileAccess::FM_READ_EXISTING, false));
    CTAR reader;
    ASSERT_TRUE(reader.OpenForReading(&archive));
    unsigned long long size = 0;
    for (const SMember& member : members)
    {
        ASSERT_TRUE(reader.SeekToFile(member.m_szName, size)) << member.m_szName;
        EXPECT_EQ(member.m_ullSize, size);
    }
    // Reaching the small last member shows that the reader steps over the large ones by the right
    // distance.
    ASSERT_TRUE(reader.SeekToFile("after.txt", size));
    ASSERT_EQ(5u, size);
    char content[5];
    ASSERT_EQ(5, reader.Read(content, 5));
    EXPECT_EQ("hello", std::string(content, 5));
    EXPECT_FALSE(reader.SeekToFile("missing.txt", size));
}

TEST_F(TARTest, CompressedArchivesFromBothSidesAreSearched)
{
    REQUIRE_TOOL("tar", "tar");
    REQUIRE_TOOL("bsdtar", "libarchive-tools");
    REQUIRE_TOOL("gzip", "gzip");
    std::string longName = std::string(150, 'p') + ".bin";
    MakeFolders("package");
    MakeFile("package/partitions.txt", "boot 1\nroot 2\n");
    MakeFile("package/" + longName, Pattern(3000, 8));

    // Written by the product through a gzip stream.
    CGZFile gz;
    ASSERT_TRUE(gz.Open(m_folder.WPath("ours.tar.gz").c_str(), CGZFile::FM_CREATE_OVERWRITE, false));
    ASSERT_TRUE(m_tar.OpenForWriting(&gz));
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath("package"), L"", true, false));
    // The end blocks have to enter the gzip stream before it is closed.
    ASSERT_TRUE(m_tar.Close());
    ASSERT_TRUE(gz.Close());
    std::vector<std::string> listing = Listing(m_folder.Path("ours.tar.gz"), "-tzf");
    // Sorted because the folder order is not fixed; partitions.txt comes first since its second
    // letter 'a' sorts before 'p'.
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ((std::vector<std::string>{"partitions.txt", longName}), listing);

    // Written by GNU tar, which puts long names in its own long-name entries.
    std::string output;
    // The long name is put first in this archive, so the second search below has to go back to an
    // earlier place in a compressed stream.
    ASSERT_EQ(0, tooltest::Run("cd " + Quote(m_folder.Path("package")) + " && tar --format=gnu -czf ../theirs.tgz " +
                                   Quote(longName) + " partitions.txt",
                               &output))
        << output;

    for (const char* name : {"ours.tar.gz", "theirs.tgz"})
    {
        SCOPED_TRACE(name);
        CGZFile input;
        ASSERT_TRUE(input.Open(m_folder.WPath(name).c_str(), CGZFile::FM_READ_EXISTING, false));
        CTAR reader;
        ASSERT_TRUE(reader.OpenForReading(&input));
        unsigned long long size = 0;
        ASSERT_TRUE(reader.SeekToFile("partitions.txt", size));
        ASSERT_EQ(14u, size);
        char text[14];
        ASSERT_EQ(14, reader.Read(text, 14));
        EXPECT_EQ("boot 1\nroot 2\n", std::string(text, 14));
        ASSERT_TRUE(reader.SeekToFile(longName.c_str(), size));
        EXPECT_EQ(3000u, size);
        // The name without its extension is only a prefix of the real member and must not match.
        EXPECT_FALSE(reader.SeekToFile(std::string(150, 'p').c_str(), size));
    }
}

TEST_F(TARTest, SourcesNotArchivedWholeAreKept)
{
    // Three files of 1000 bytes (a member of 1536 bytes each): the writer's room ends
    // inside the second member.
    MakeFolders("export");
    // The second letters n, w and h serve as seeds and give the three files different contents.
    for (const char* name : {"one.bin", "two.bin", "three.bin"})
        MakeFile(std::string("export/") + name, Pattern(1000, static_cast<unsigned int>(name[1])));
    // Of the second member, the header and 188 data bytes fit.
    CTestWriter writer(1536 + 700);
    ASSERT_TRUE(m_tar.OpenForWriting(&writer));
    // The call still returns true; the failed member is reported through the log.
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath("export"), L"", true, true));
    EXPECT_TRUE(HasLog("Failed to write "));

    int kept = 0;
    // Which file comes first depends on the folder order, so the loop finds out which one is gone
    // and compares it with the start of the archive.
    for (const char* name : {"one.bin", "two.bin", "three.bin"})
    {
        if (Exists(std::string("export/") + name))
        {
            ++kept;
            continue;
        }
        // The one deleted is the one whose member went out whole.
        EXPECT_EQ(name, writer.m_sBytes.substr(0, strlen(name)));
        EXPECT_EQ(Pattern(1000, static_cast<unsigned int>(name[1])), writer.m_sBytes.substr(512, 1000));
    }
    EXPECT_EQ(2, kept);
    EXPECT_TRUE(Exists("export"));
    EXPECT_FALSE(m_tar.Close()); // the end blocks do not fit either
}

TEST_F(TARTest, SourcesAreKeptWhenTheWriterCannotFlush)
{
    MakeFolders("export");
    MakeFile("export/one.bin", Pattern(1000, 1));
    CTestWriter writer;
    writer.m_bFlushResult = false;
    ASSERT_TRUE(m_tar.OpenForWriting(&writer));
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath("export"), L"", true, true));
    // The member was written whole, as the size check below shows, yet the source may go only
    // after a successful flush.
    EXPECT_TRUE(Exists("export/one.bin"));
    EXPECT_TRUE(HasLog("Failed to flush TAR file"));
    EXPECT_EQ(512u + 1024u, writer.m_sBytes.size());
    EXPECT_FALSE(m_tar.Close());
}

TEST_F(TARTest, SourceThatGrowsWhileArchivedIsKept)
{
    MakeFolders("export");
    MakeFile("export/live.mp4", Pattern(2000, 1));
    CTestWriter writer;
    bool appended = false;
    std::string path = m_folder.Path("export/live.mp4");
    writer.m_fnBeforeWrite = [&](int size) {
        // The header write is also 512 bytes long but starts at offset 0; offset 512 marks the
        // first data piece. By then the header with the size 2000 is already out.
        if (size == 512 && !appended && writer.m_sBytes.size() == 512) // the first data piece
        {
            appended = true;
            FILE* file = fopen(path.c_str(), "ab");
            ASSERT_NE(nullptr, file);
            fputs("more recorded data", file);
            fclose(file);
        }
    };
    ASSERT_TRUE(m_tar.OpenForWriting(&writer));
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath("export"), L"", true, true));
    EXPECT_TRUE(appended);
    // Deleting the file would lose the bytes appended after its size was taken.
    EXPECT_TRUE(Exists("export/live.mp4"));
    EXPECT_TRUE(HasLog("File "));
    // 2000 data bytes padded to 2048; the appended text is not included.
    EXPECT_EQ(512u + 2048u, writer.m_sBytes.size()); // the member keeps its declared size
    EXPECT_TRUE(m_tar.Close());
}

TEST_F(TARTest, UnreadableSourceGetsAZeroMemberAndStays)
{
    REQUIRE_TOOL("tar", "tar");
    MakeFolders("export/target");
    MakeFile("export/good.txt", "good");
    // A link to a folder is listed as a file, opens, and fails to read.
    ASSERT_EQ(0, symlink(m_folder.Path("export/target").c_str(), m_folder.Path("export/link").c_str()));
    CFileAccess archive;
    ASSERT_TRUE(archive.Open(m_folder.WPath("bad.tar").c_str(), CFileAccess::FM_CREATE_OVERWRITE, false));
    ASSERT_TRUE(m_tar.OpenForWriting(&archive));
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath("export"), L"", true, true));
    ASSERT_TRUE(m_tar.Close());
    archive.Close();
    EXPECT_TRUE(HasLog("Failed to read "));
    struct stat linkStatus;
    // lstat looks at the link itself, while Exists would follow it to export/target.
    EXPECT_EQ(0, lstat(m_folder.Path("export/link").c_str(), &linkStatus)); // the link itself stays
    EXPECT_FALSE(Exists("export/good.txt"));

    std::string output;
    EXPECT_EQ(0, tooltest::Run("tar -tf " + Quote(m_folder.Path("bad.tar")), &output)) << output;
    ASSERT_TRUE(archive.Open(m_folder.WPath("bad.tar").c_str(), CFileAccess::FM_READ_EXISTING, false));
    CTAR reader;
    ASSERT_TRUE(reader.OpenForReading(&archive));
    unsigned long long size = 0;
    ASSERT_TRUE(reader.SeekToFile("link", size));
    // Filled with x so that bytes the read leaves alone cannot pass for zeros. The size is the one
    // declared for the unreadable source and may be 0, hence the check before reading.
    std::string content(static_cast<size_t>(size), 'x');
    if (size > 0)
    {
        ASSERT_EQ(static_cast<int>(size), reader.Read(&content[0], static_cast<int>(size)));
    }
    EXPECT_EQ(std::string(static_cast<size_t>(size), '\0'), content);
    ASSERT_TRUE(reader.SeekToFile("good.txt", size));
    EXPECT_EQ(4u, size);
}

TEST_F(TARTest, OpeningAndClosing)
{
    MakeFile("single.txt", "single");
    CTestWriter writer;
    EXPECT_FALSE(m_tar.Close()); // no writer
    EXPECT_FALSE(m_tar.AddFile(m_folder.WPath() + L"/", L"single.txt", false, false));
    ASSERT_TRUE(m_tar.OpenForWriting(&writer));
    // A missing source has to be noticed before its header goes out, so the failed call leaves the
    // archive unchanged.
    EXPECT_FALSE(m_tar.AddFile(m_folder.WPath() + L"/", L"missing.txt", false, false));
    EXPECT_EQ(0u, writer.m_sBytes.size());
    // A file given by its path goes in under its last name.
    ASSERT_TRUE(m_tar.AddFile(m_folder.WPath("single.txt"), L"", false, false));
    EXPECT_EQ(std::string("single.txt\0", 11), writer.m_sBytes.substr(0, 11));
    ASSERT_TRUE(m_tar.Close());
    EXPECT_EQ(1, writer.m_iFlushes);
    // Header, one data block and two end blocks.
    EXPECT_EQ(512u * 4, writer.m_sBytes.size());
    // A second Close fails like the one made before a writer was set.
    EXPECT_FALSE(m_tar.Close());

    CMemBlockPtr empty;
    CTAR reader;
    unsigned long long size = 0;
    char buffer[4];
    // Without a source, Read reports -1, which sets this case apart from a read of 0 bytes.
    EXPECT_EQ(-1, reader.Read(buffer, 4));
    EXPECT_FALSE(reader.SeekToFile("x", size));
    ASSERT_TRUE(reader.OpenForReading(&empty));
    EXPECT_FALSE(reader.SeekToFile("x", size));
}

TEST_F(TARTest, LongNamesFromEveryCommonToolAreFound)
{
    REQUIRE_TOOL("tar", "tar");
    REQUIRE_TOOL("bsdtar", "libarchive-tools");
    // A member name of 185 bytes that ustar can split into prefix and name, one of 230 bytes
    // in a single folder that only the pax and GNU forms can hold, and a short one.
    const std::string splittable = std::string(100, 'd') + "/" + std::string(80, 'n') + ".txt";
    // Its last part alone has 226 bytes, more than ustar's 100-byte name field, and a split is
    // possible only at a slash. The other name splits into a prefix of 100 bytes and a name of 84.
    const std::string unsplittable = "dir/" + std::string(222, 'u') + ".bin";
    MakeFolders("src/" + std::string(100, 'd'));
    MakeFolders("src/dir");
    const std::vector<std::pair<std::string, std::string>> files = {
        {splittable, Pattern(1000, 21)},
        {unsplittable, Pattern(700, 22)},
        {"dir/short.txt", "short member\n"},
    };
    for (const auto& file : files)
        MakeFile("src/" + file.first, file.second);

    struct STool
    {
        const char* m_szName;
        const char* m_szCommand; // run in the source folder, writes ../<name>
        // False for the ustar commands, whose member list then leaves that file out, since the
        // format could not store it.
        bool m_bHoldsUnsplittable;
    };
    const STool tools[] = {
        {"pax.tar", "tar --format=pax -cf ../pax.tar", true},
        {"ustar.tar", "tar --format=ustar -cf ../ustar.tar", false},
        {"gnu.tar", "tar --format=gnu -cf ../gnu.tar", true},
        {"bsdtar.tar", "bsdtar -cf ../bsdtar.tar", true},
        {"bsdtar-ustar.tar", "bsdtar --format=ustar -cf ../bsdtar-ustar.tar", false},
    };
    for (const STool& tool : tools)
    {
        SCOPED_TRACE(tool.m_szName);
        std::string members;
        for (const auto& file : files)
            if (tool.m_bHoldsUnsplittable || file.first != unsplittable)
                members += " " + Quote(file.first);
        std::string output;
        ASSERT_EQ(0, tooltest::Run("cd " + Quote(m_folder.Path("src")) + " && " + tool.m_szCommand + members, &output))
            << output;

        CFileAccess archive;
        ASSERT_TRUE(archive.Open(m_folder.WPath(tool.m_szName).c_str(), CFileAccess::FM_READ_EXISTING, false));
        CTAR reader;
        reader.m_ptlLogger = &m_logger;
        ASSERT_TRUE(reader.OpenForReading(&archive));
        // In reverse order, so that each search starts over from the first header.
        for (auto file = files.rbegin(); file != files.rend(); ++file)
        {
            if (!tool.m_bHoldsUnsplittable && file->first == unsplittable)
                continue;
            unsigned long long size = 0;
            ASSERT_TRUE(reader.SeekToFile(file->first.c_str(), size)) << file->first;
            ASSERT_EQ(file->second.size(), size) << file->first;
            std::string content(static_cast<size_t>(size), '\0');
            ASSERT_EQ(static_cast<int>(size), reader.Read(&content[0], static_cast<int>(size)));
            EXPECT_EQ(file->second, content) << file->first;
        }
        unsigned long long size = 0;
        // Neither the last part of a long name nor a metadata entry is a member.
        EXPECT_FALSE(reader.SeekToFile((std::string(80, 'n') + ".txt").c_str(), size));
        // GNU tar stores a long name in an extra entry of this name; the reader must treat it as
        // belonging to the next member.
        EXPECT_FALSE(reader.SeekToFile("././@LongLink", size));
        archive.Close();
    }
}

TEST_F(TARTest, PaxHeadersNameOnlyTheNextMember)
{
    // Built by hand: a global header with a path, which names nothing; an extended header
    // whose path names the member after it; then a member under its own name; then an
    // extended header with a malformed record, which is logged and leaves the name alone.
    auto header = [](const std::string& name, char type, size_t size, bool posix) {
        std::string block(512, '\0');
        block.replace(0, name.size(), name);
        // Eleven octal digits and the terminator; the twelfth byte of the size field stays zero.
        char field[13];
        snprintf(field, sizeof(field), "%011zo", size);
        block.replace(124, 11, field);
        block[156] = type;
        // The literal is split after the zero because a backslash followed by three zeros would be
        // read as a single octal escape. The mark is "ustar", a zero and the version 00.
        if (posix)
            block.replace(257, 8, std::string("ustar\0" "00", 8));
        // The checksum field stays zero, so these archives depend on the reader not insisting on
        // it.
        return block;
    };
    // The outer remainder avoids a whole extra block when the size is already a multiple of 512.
    auto data = [](const std::string& bytes) { return bytes + std::string((512 - bytes.size() % 512) % 512, '\0'); };
    // "<length> <key>=<value>\n", the length counting itself.
    auto record = [](const std::string& key, const std::string& value) {
        std::string rest = " " + key + "=" + value + "\n";
        // The length includes its own digits, so it is raised until it agrees. For
        // path=dir/real-name the rest is 20 bytes: 21 fails because 2 + 20 is 22, and 22 fits.
        size_t length = rest.size() + 1;
        while (std::to_string(length).size() + rest.size() != length)
            ++length;
        return std::to_string(length) + rest;
    };
    const std::string globalRecords = record("path", "global-name");
    // The path comes second, so the reader has to step over the mtime record by its length to
    // reach it.
    const std::string records = record("mtime", "1600000000.123456789") + record("path", "dir/real-name");
    // Claims 99 bytes but has 13, so the record runs past the end of its data.
    const std::string badRecords = "99 path=oops\n";
    std::string archive = header("pax_global_header", 'g', globalRecords.size(), true) + data(globalRecords) +
                          header("PaxHeaders/x", 'x', records.size(), true) + data(records) +
                          header("truncated", '0', 5, true) + data("first") +
                          header("plain.txt", '0', 6, true) + data("second") +
                          header("PaxHeaders/y", 'x', badRecords.size(), true) + data(badRecords) +
                          header("kept.txt", '0', 5, true) + data("third") + std::string(1024, '\0');
    struct SCase
    {
        const char* m_szName;
        const char* m_szContent; // null: not found
    };
    const SCase cases[] = {
        {"dir/real-name", "first"}, {"truncated", nullptr}, {"plain.txt", "second"}, {"kept.txt", "third"},
        {"global-name", nullptr},   {"pax_global_header", nullptr}, {"PaxHeaders/x", nullptr}, {"oops", nullptr},
    };
    for (const SCase& c : cases)
    {
        // A new reader and a new CTAR for each name keep one search from depending on the last.
        // 700 is no multiple of the 512-byte block.
        testsupport::CChunkedReader reader(archive, 700);
        CTAR tar;
        tar.m_ptlLogger = &m_logger;
        ASSERT_TRUE(tar.OpenForReading(&reader));
        unsigned long long size = 0;
        bool found = tar.SeekToFile(c.m_szName, size);
        ASSERT_EQ(c.m_szContent != nullptr, found) << c.m_szName;
        if (!found)
            continue;
        std::string content(static_cast<size_t>(size), '\0');
        ASSERT_EQ(static_cast<int>(size), tar.Read(&content[0], static_cast<int>(size)));
        EXPECT_EQ(c.m_szContent, content) << c.m_szName;
    }
    // The cases share one log, so a message from a single one of them is enough.
    EXPECT_TRUE(HasLog("Malformed pax extended header at offset "));
}

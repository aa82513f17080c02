/*
 * Tests CGZFile as a writer and a reader of gzip streams, on files, in memory and through readers
 * and writers that deliver or accept little at a time. Data written here is checked by gzip, by
 * Python or against exact bytes, and data read comes from gzip, from members assembled by hand or
 * from CGZFile itself. The content is generated by repeatable functions, so each expected byte can
 * be computed again. Damaged, cut and misused streams are covered too: Read gives -1 for a failure
 * or the end of compressed data and -2 for the wrong mode.
 */
#include "Data/GZFile.h"

#include "Runtime/MemBlockPtr.h"

#include "Data/ExternalTools.h"
#include "Runtime/FileTestSupport.h"
#include "Support/ChunkedReader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

using filetest::CScratchFolder;
using tooltest::Quote;

namespace
{

using testsupport::CChunkedReader;
    // Gives the same bytes for the same seed, so failures can be repeated. The data hardly
    // compress, which keeps the compressed size close to the length.
    std::string RandomBytes(size_t length, unsigned int seed)
    {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i)
        {
            // Unsigned arithmetic wraps around by definition, so the overflow here is intended and
            // portable.
            seed = seed * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the lowest bits of such a generator repeat after a
            // short period.
            bytes[i] = static_cast<char>(seed >> 16);
        }
        return bytes;
    }

    std::string SampleText(size_t length)
    {
        std::string text;
        for (int line = 0; text.size() < length; ++line)
            text += "Line " + std::to_string(line) + " of the sample text, " + std::to_string(line * 7919 % 1000) + "\n";
        // The loop adds whole lines, so the last one is cut to get the exact length.
        text.resize(length);
        return text;
    }

    // Takes at most `room` bytes in all, then writes short.
    class CLimitedWriter : public IFileWriter
    {
    public:
        explicit CLimitedWriter(size_t room) : m_uiRoom(room) {}
        int Write(const void* data, int size) override
        {
            // m_sBytes never grows beyond m_uiRoom, so the subtraction cannot wrap. Once the room
            // is used up the count is 0.
            size_t count = std::min(static_cast<size_t>(size), m_uiRoom - m_sBytes.size());
            m_sBytes.append(static_cast<const char*>(data), count);
            return static_cast<int>(count);
        }
        // Succeeds even when the room is full, so a failed flush in the tests stems from the short
        // writes.
        bool Flush() override { return true; }

        std::string m_sBytes;

    private:
        size_t m_uiRoom;
    };

    // Compares long byte strings without printing them whole.
    ::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual)
    {
        if (expected == actual)
            return ::testing::AssertionSuccess();
        size_t at = 0;
        // When one string is the beginning of the other, the loop ends at the shorter length, and
        // that is the position reported.
        while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
            ++at;
        return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                             << ", first difference at " << at;
    }

    // Reads `size` bytes in pieces of `piece`; stops at the first result that is not positive.
    std::string ReadAll(CGZFile& file, size_t size, int piece)
    {
        std::string bytes;
        std::vector<char> buffer(static_cast<size_t>(piece));
        while (bytes.size() < size)
        {
            // The last request is cut to what is missing, so no read goes past `size` and the
            // caller can still test what the next one returns.
            int wanted = static_cast<int>(std::min<size_t>(static_cast<size_t>(piece), size - bytes.size()));
            int count = file.Read(buffer.data(), wanted);
            if (count <= 0)
                break;
            bytes.append(buffer.data(), static_cast<size_t>(count));
        }
        return bytes;
    }

    // A member written by hand: the given header flags and fields, raw deflate data, trailer.
    std::string HandMadeMember(const std::string& content, int flags)
    {
        // The fixed header has ten bytes: two for identification, the method, the flags, and six
        // for time, extra flags and operating system. The lengths are given explicitly because the
        // literals contain zero bytes.
        std::string member = std::string("\x1F\x8B\x08", 3) + static_cast<char>(flags) + std::string(6, '\0');
        member[9] = 3;
        // The optional fields must follow in the order used here, as the format prescribes. This
        // one has a two-byte length, low byte first, and five bytes of data. The literal is split
        // because "ABCDE" would otherwise be read as part of the hex escape.
        if ((flags & 0x04) != 0)
            member += std::string("\x05\x00" "ABCDE", 7);
        // The count of 9 includes the terminating zero that marks the end of the name.
        if ((flags & 0x08) != 0)
            member += std::string("name.txt\0", 9);
        if ((flags & 0x10) != 0)
            member += std::string("a comment\0", 10);
        // The header checksum is the low 16 bits of the CRC-32 over all header bytes before it, so
        // it has to be added after the other fields.
        if ((flags & 0x02) != 0)
        {
            uLong crc = crc32(0, reinterpret_cast<const Bytef*>(member.data()), static_cast<uInt>(member.size()));
            member += static_cast<char>(crc & 0xFF);
            member += static_cast<char>((crc >> 8) & 0xFF);
        }
        z_stream stream;
        memset(&stream, 0, sizeof(stream));
        // Negative window bits make zlib write raw deflate data without its own header and
        // trailer, as a gzip member needs.
        EXPECT_EQ(Z_OK, deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
        // deflateBound gives enough room to finish in a single call, which the Z_STREAM_END check
        // below relies on.
        std::vector<unsigned char> out(deflateBound(&stream, content.size()) + 16);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
        stream.avail_in = static_cast<uInt>(content.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
        member.append(reinterpret_cast<char*>(out.data()), stream.total_out);
        deflateEnd(&stream);
        // The trailer checksum covers the uncompressed content, not the deflate data. It is
        // followed by the content length, both with the low byte first.
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
        for (int i = 0; i < 4; ++i)
            member += static_cast<char>((crc >> (8 * i)) & 0xFF);
        for (int i = 0; i < 4; ++i)
            member += static_cast<char>((content.size() >> (8 * i)) & 0xFF);
        return member;
    }

    std::string WriteToMemory(const std::string& content)
    {
        CMemBlockPtr block;
        CGZFile gz;
        EXPECT_TRUE(gz.SetWriter(&block));
        EXPECT_EQ(static_cast<int>(content.size()), gz.Write(content.data(), static_cast<int>(content.size())));
        // Closing completes the stream with its trailer, so the block must not be read before
        // this.
        EXPECT_TRUE(gz.Close());
        // The position after the last write is the length of the stream.
        return std::string(reinterpret_cast<char*>(block.GetData()), block.GetPos());
    }

    class GZFileTest : public ::testing::Test
    {
    protected:
        // A fatal failure in SetUp keeps the test body from running without its folder.
        void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }

        CScratchFolder m_folder;
    };
}

TEST_F(GZFileTest, WritesStandardHeaderDeflateDataAndTrailer)
{
    REQUIRE_TOOL("gzip", "gzip");
    std::string bytes = WriteToMemory("abc");
    // A member has at least 10 header and 8 trailer bytes. Stopping here also keeps the
    // subtraction in the trailer check from wrapping.
    ASSERT_GE(bytes.size(), 18u);
    EXPECT_EQ(std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10), bytes.substr(0, 10));
    // CRC-32 of "abc" is 352441C2, little-endian first; then the length.
    EXPECT_EQ(std::string("\xC2\x41\x24\x35\x03\x00\x00\x00", 8), bytes.substr(bytes.size() - 8));

    ASSERT_TRUE(m_folder.WriteFile("abc.gz", bytes));
    std::string output;
    EXPECT_EQ(0, tooltest::Run("gzip -t " + Quote(m_folder.Path("abc.gz")), &output)) << output;
    EXPECT_EQ(0, tooltest::Run("gzip -dc " + Quote(m_folder.Path("abc.gz")), &output));
    EXPECT_EQ("abc", output);
}

TEST_F(GZFileTest, LongStreamWithFlushesIsReadByGzipAndPython)
{
    REQUIRE_TOOL("gzip", "gzip");
    REQUIRE_TOOL("python3", "python3");
    // Random data between two stretches of text make the compressor handle both kinds of input and
    // the change from one to the other.
    std::string content = SampleText(1500000) + RandomBytes(300000, 7) + SampleText(200000);
    ASSERT_TRUE(m_folder.WriteFile("expected", content));

    CGZFile gz;
    ASSERT_TRUE(gz.Open(m_folder.WPath("out.gz").c_str(), CGZFile::FM_CREATE_OVERWRITE, false));
    EXPECT_TRUE(gz.IsValid());
    size_t done = 0;
    // The sizes run from single bytes to 250000. The 2000000 bytes take 42 writes, the last one
    // shortened to what is left.
    size_t pieces[] = {1, 1, 3, 70000, 16384, 5, 250000};
    for (int i = 0; done < content.size(); ++i)
    {
        size_t piece = std::min(pieces[i % 7], content.size() - done);
        ASSERT_EQ(static_cast<int>(piece), gz.Write(content.data() + done, static_cast<int>(piece)));
        done += piece;
        // Flushes after each fifth write while the sizes repeat after seven, so the 8 flushes come
        // after each of the seven sizes at least once.
        if (i % 5 == 4)
        {
            ASSERT_TRUE(gz.Flush());
        }
    }
    // The position counts uncompressed bytes. The size is reported as 0 while writing.
    EXPECT_EQ(content.size(), gz.GetPosition());
    EXPECT_EQ(0u, gz.GetSize());
    ASSERT_TRUE(gz.Close());
    EXPECT_FALSE(gz.IsValid());

    std::string gzPath = Quote(m_folder.Path("out.gz"));
    std::string output;
    EXPECT_EQ(0, tooltest::Run("gzip -t " + gzPath, &output)) << output;
    // The status of a pipeline is that of its last command, here cmp, which is why the integrity
    // test runs separately before it.
    EXPECT_EQ(0, tooltest::Run("gzip -dc " + gzPath + " | cmp - " + Quote(m_folder.Path("expected")), &output))
        << output;
    // The value 31 tells zlib to expect a gzip wrapper with the largest window. The script uses
    // single quotes inside because the shell command encloses it in double quotes. Status 3 sets a
    // content mismatch apart from a Python error.
    std::string script = "import zlib,sys; d=zlib.decompress(open(sys.argv[1],'rb').read(),31); "
                         "sys.exit(0 if d==open(sys.argv[2],'rb').read() else 3)";
    EXPECT_EQ(0, tooltest::Run("python3 -c \"" + script + "\" " + gzPath + " " + Quote(m_folder.Path("expected")),
                               &output))
        << output;
}

TEST_F(GZFileTest, ReadsConcatenatedMembersWrittenByGzip)
{
    REQUIRE_TOOL("gzip", "gzip");
    std::string first = SampleText(100000);
    std::string second = RandomBytes(40000, 3);
    ASSERT_TRUE(m_folder.WriteFile("first.txt", first));
    ASSERT_TRUE(m_folder.WriteFile("second.bin", second));
    std::string output;
    // gzip stores the original name (FNAME) when it compresses a named file.
    ASSERT_EQ(0, tooltest::Run("cd " + Quote(m_folder.Path()) +
                                   " && gzip -c first.txt > both.gz && gzip -9 -c second.bin >> both.gz",
                               &output))
        << output;
    // Concatenated members are read as one stream, with no sign of the border between them.
    std::string expected = first + second;

    CGZFile gz;
    ASSERT_TRUE(gz.Open(m_folder.WPath("both.gz").c_str(), CGZFile::FM_READ_EXISTING, false));
    EXPECT_TRUE(SameBytes(expected, ReadAll(gz, expected.size(), 7000)));
    char extra[16];
    EXPECT_EQ(-1, gz.Read(extra, sizeof(extra))); // after the last byte
    gz.Close();

    // The same through a reader that yields a few bytes at a time.
    std::string compressed = m_folder.ReadFile("both.gz");
    // With one byte at a time, each header and trailer field that is longer than a byte arrives
    // split across reads.
    for (int piece : {1, 2, 7, 4096})
    {
        CChunkedReader reader(compressed, piece);
        CGZFile pieces;
        ASSERT_TRUE(pieces.SetReader(&reader));
        EXPECT_TRUE(SameBytes(expected, ReadAll(pieces, expected.size(), 65536))) << "pieces of " << piece;
    }
}

TEST_F(GZFileTest, SkipsEveryOptionalHeaderField)
{
    std::string content = SampleText(5000);
    struct SCase
    {
        int m_iFlags;
        bool m_bReadable;
    };
    // 0x1E sets the header checksum, extra field, name and comment together. 0x20 and 0x80 are
    // reserved bits, and a header that uses them must be refused because its layout is unknown.
    for (const SCase& c : {SCase{0x00, true}, SCase{0x04, true}, SCase{0x08, true}, SCase{0x10, true},
                           SCase{0x1E, true}, SCase{0x20, false}, SCase{0x80, false}})
    {
        CChunkedReader reader(HandMadeMember(content, c.m_iFlags), 3);
        CGZFile gz;
        ASSERT_TRUE(gz.SetReader(&reader));
        char buffer[8192];
        if (c.m_bReadable)
        {
            EXPECT_TRUE(SameBytes(content, ReadAll(gz, content.size(), 1000))) << "flags " << c.m_iFlags;
        }
        else
        {
            EXPECT_EQ(-1, gz.Read(buffer, sizeof(buffer))) << "flags " << c.m_iFlags;
        }
    }
    std::string wrongMethod = HandMadeMember(content, 0);
    // Byte 2 is the compression method. Deflate is 8, so 7 has to be refused although the data
    // behind it are intact.
    wrongMethod[2] = 7;
    CChunkedReader reader(wrongMethod, 4096);
    CGZFile gz;
    ASSERT_TRUE(gz.SetReader(&reader));
    char buffer[100];
    EXPECT_EQ(-1, gz.Read(buffer, sizeof(buffer)));
}

TEST_F(GZFileTest, PlainInputPassesThroughUnchanged)
{
    std::string text = "a plain text file, not compressed at all\n";
    ASSERT_TRUE(m_folder.WriteFile("plain.txt", text));
    CGZFile gz;
    ASSERT_TRUE(gz.Open(m_folder.WPath("plain.txt").c_str(), CGZFile::FM_READ_EXISTING, false));
    // Asks for more than the file holds, so ReadAll ends at the first read that yields nothing.
    EXPECT_EQ(text, ReadAll(gz, 1000, 5));
    char buffer[10];
    // The end of plain input gives 0, whereas the end of compressed input gives -1.
    EXPECT_EQ(0, gz.Read(buffer, sizeof(buffer)));
    // Going back must also work on plain input, and after its end was reached.
    ASSERT_TRUE(gz.SetPosition(8));
    EXPECT_EQ(8u, gz.GetPosition());
    EXPECT_EQ(text.substr(8), ReadAll(gz, 1000, 64));

    // A single byte is too short for the two identification bytes of gzip and must still be passed
    // through.
    ASSERT_TRUE(m_folder.WriteFile("one.txt", "x"));
    ASSERT_TRUE(gz.Open(m_folder.WPath("one.txt").c_str(), CGZFile::FM_READ_EXISTING, false));
    EXPECT_EQ("x", ReadAll(gz, 10, 10));
}

TEST_F(GZFileTest, CorruptTrailerStopsTheStream)
{
    std::string content = SampleText(3000);
    std::string member = WriteToMemory(content);
    // The trailer is the last 8 bytes and starts with the checksum, so this flips one bit in its
    // first byte.
    member[member.size() - 8] ^= 0x01; // the CRC
    // The second member is intact, which lets the test show that reading does not go on past the
    // bad trailer.
    std::string twoMembers = member + WriteToMemory("second member");

    struct SCase
    {
        int m_iFirstRead;
        int m_iFirstResult;
        int m_iSecondResult;
    };
    // Reading the whole member at once gives its bytes; a read that reaches the end with
    // nothing left to give returns -1; every later read -1.
    for (const SCase& c : {SCase{5000, 3000, -1}, SCase{1000, 1000, 2000}, SCase{3000, 3000, -1}})
    {
        CChunkedReader reader(twoMembers, 4096);
        CGZFile gz;
        ASSERT_TRUE(gz.SetReader(&reader));
        std::vector<char> buffer(8192);
        // The content has 3000 bytes. After a first read of 1000 the second still gets the other
        // 2000, and the error appears on the third. After a first read of exactly 3000 it appears
        // on the second.
        EXPECT_EQ(c.m_iFirstResult, gz.Read(buffer.data(), c.m_iFirstRead)) << "first read " << c.m_iFirstRead;
        EXPECT_TRUE(SameBytes(content.substr(0, static_cast<size_t>(c.m_iFirstResult)),
                              std::string(buffer.data(), static_cast<size_t>(c.m_iFirstResult))));
        EXPECT_EQ(c.m_iSecondResult, gz.Read(buffer.data(), 8192)) << "first read " << c.m_iFirstRead;
        EXPECT_EQ(-1, gz.Read(buffer.data(), 8192));
    }
}

TEST_F(GZFileTest, TruncatedInputEndsWithAnError)
{
    std::string content = RandomBytes(100000, 11);
    std::string member = WriteToMemory(content);
    // The cuts fall inside the header, right after it, in the middle of the deflate data, and in
    // the trailer between checksum and length.
    for (size_t cut : {size_t(5), size_t(10), member.size() / 2, member.size() - 4})
    {
        CChunkedReader reader(member.substr(0, cut), 4096);
        CGZFile gz;
        ASSERT_TRUE(gz.SetReader(&reader));
        std::string got = ReadAll(gz, content.size(), 8192);
        EXPECT_LE(got.size(), content.size());
        // How much arrives before the error is left open, but what does arrive must be the true
        // beginning of the content.
        EXPECT_TRUE(SameBytes(content.substr(0, got.size()), got)) << "cut at " << cut;
        char buffer[64];
        EXPECT_EQ(-1, gz.Read(buffer, sizeof(buffer))) << "cut at " << cut;
    }
}

TEST_F(GZFileTest, SetPositionOnReaderRewindsAndSkips)
{
    std::string content = SampleText(200000);
    // Two equal members of 200000 bytes make a stream of 400000, so position p in the second holds
    // the content byte p - 200000.
    std::string member = WriteToMemory(content) + WriteToMemory(content);
    CChunkedReader reader(member, 100000);
    CGZFile gz;
    ASSERT_TRUE(gz.SetReader(&reader));
    EXPECT_TRUE(SameBytes(content.substr(0, 50000), ReadAll(gz, 50000, 4096)));

    ASSERT_TRUE(gz.SetPosition(100)); // backwards
    EXPECT_EQ(100u, gz.GetPosition());
    EXPECT_EQ(content.substr(100, 50), ReadAll(gz, 50, 50));
    ASSERT_TRUE(gz.SetPosition(350000)); // forwards, into the second member
    // 350000 - 200000 is 150000, the offset within the content.
    EXPECT_EQ(content.substr(150000, 1000), ReadAll(gz, 1000, 1000));
    EXPECT_FALSE(gz.SetPosition(400001)); // beyond the end
    // Rewinding works after the failed seek as well. The result 10 equals the length of the header
    // that CGZFile writes.
    EXPECT_EQ(10, gz.Rewind());
    EXPECT_EQ(content.substr(0, 20), ReadAll(gz, 20, 20));
}

TEST_F(GZFileTest, SetPositionOnWriterOnlyMovesForwardWithZeros)
{
    REQUIRE_TOOL("gzip", "gzip");
    CGZFile gz;
    ASSERT_TRUE(gz.Open(m_folder.WPath("seek.gz").c_str(), CGZFile::FM_CREATE_OVERWRITE, false));
    ASSERT_EQ(100, gz.Write(std::string(100, 'x').data(), 100));
    // Compressed output cannot be taken back, so positions before the current one are refused and
    // the stream stays usable.
    EXPECT_FALSE(gz.SetPosition(50));
    EXPECT_EQ(-1, gz.Rewind());
    // The gap is filled with zero bytes that are compressed like other data: 40000 - 100 gives the
    // 39900 zeros expected below.
    ASSERT_TRUE(gz.SetPosition(40000));
    EXPECT_EQ(40000u, gz.GetPosition());
    ASSERT_EQ(1, gz.Write("y", 1));
    ASSERT_TRUE(gz.Close());

    std::string output;
    ASSERT_EQ(0, tooltest::Run("gzip -dc " + Quote(m_folder.Path("seek.gz")), &output));
    EXPECT_TRUE(SameBytes(std::string(100, 'x') + std::string(39900, '\0') + "y", output));
}

TEST_F(GZFileTest, FailedWritesAreReported)
{
    // Incompressible data overflow the writer's room part way through.
    std::string content = RandomBytes(400000, 5);
    // Room for the 10 header bytes and 50000 more, far less than 400000 random bytes need after
    // compression.
    CLimitedWriter writer(10 + 50000);
    CGZFile gz;
    ASSERT_TRUE(gz.SetWriter(&writer));
    // Which write first falls short depends on buffering, so the test asks for at least one and
    // not for an exact number.
    int shortWrites = 0;
    for (size_t done = 0; done < content.size(); done += 65536)
    {
        int piece = static_cast<int>(std::min<size_t>(65536, content.size() - done));
        int written = gz.Write(content.data() + done, piece);
        EXPECT_GE(written, 0);
        EXPECT_LE(written, piece);
        if (written < piece)
            ++shortWrites;
    }
    EXPECT_GT(shortWrites, 0);
    EXPECT_EQ(0, gz.Write("z", 1)); // nothing more is taken
    EXPECT_FALSE(gz.Flush());
    // The trailer cannot be written either, so closing has to report the failure too.
    EXPECT_FALSE(gz.Close());

    // SetWriter writes the header at once, so 4 bytes of room for 10 make it fail and leave the
    // object closed.
    CLimitedWriter noRoom(4);
    EXPECT_FALSE(gz.SetWriter(&noRoom)); // the header does not fit
    EXPECT_FALSE(gz.IsValid());
}

TEST_F(GZFileTest, OperationsOutsideTheirModeFail)
{
    CMemBlockPtr block;
    CGZFile gz;
    char buffer[4];
    // -2 marks a call that does not suit the current mode, including no open stream at all.
    EXPECT_EQ(-2, gz.Read(buffer, 4));
    EXPECT_EQ(-2, gz.Write("a", 1));
    EXPECT_FALSE(gz.Flush());
    ASSERT_TRUE(gz.SetWriter(&block));
    EXPECT_EQ(-2, gz.Read(buffer, 4));
    gz.Close();

    ASSERT_TRUE(m_folder.WriteFile("data.gz", WriteToMemory("data")));
    ASSERT_TRUE(gz.Open(m_folder.WPath("data.gz").c_str(), CGZFile::FM_READ_EXISTING, false));
    EXPECT_EQ(-2, gz.Write("a", 1));
    EXPECT_FALSE(gz.Flush());
    // Combined reading and writing is not supported. The refused call also ends the file that was
    // open before, as the next check shows.
    EXPECT_FALSE(gz.Open(m_folder.WPath("data.gz").c_str(), CGZFile::FM_RW, false));
    EXPECT_FALSE(gz.IsValid());
    EXPECT_FALSE(gz.Open(m_folder.WPath("missing.gz").c_str(), CGZFile::FM_READ_EXISTING, false));

    // An empty input has nothing to give.
    ASSERT_TRUE(m_folder.WriteFile("empty.gz", ""));
    // Opening succeeds because nothing is read that could fail. The first read then gives -1, not
    // the 0 that ends plain input.
    ASSERT_TRUE(gz.Open(m_folder.WPath("empty.gz").c_str(), CGZFile::FM_READ_EXISTING, false));
    EXPECT_EQ(-1, gz.Read(buffer, 4));
}

TEST_F(GZFileTest, InputThatEndsBeforeTheTrailerGivesEveryInflatedByte)
{
    // A member without its trailer whose 56 bytes of deflate data give 37564 times 'a': all
    // the input is taken long before inflate has given all its output. Every byte is still
    // delivered, whatever the piece size; then the missing trailer is an error.
    const std::string member =
        std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03", 10) +
        std::string("\xED\xC1\x31\x01\x00\x00\x00\xC2\xA0\xAC\xEB\x5F\xC2\x1A\x1E\x40\x01", 17) +
        std::string(31, '\0') + std::string("\xC8\x1F\x8B\x08\x08\x94\x00\x16", 8);
    ASSERT_EQ(66u, member.size());
    // The first two sizes need many reads to collect the 37564 bytes, while 40000 asks for all of
    // them at once.
    for (int piece : {1556, 4096, 40000})
    {
        // The reader may hand over all 66 bytes in one go, so output remains to be fetched when no
        // input is left.
        CChunkedReader reader(member, 1 << 20);
        CGZFile gz;
        ASSERT_TRUE(gz.SetReader(&reader));
        EXPECT_EQ(std::string(37564, 'a'), ReadAll(gz, 40000, piece)) << "piece " << piece;
        char buffer[64];
        EXPECT_EQ(-1, gz.Read(buffer, sizeof(buffer))) << "piece " << piece;
    }
}

TEST_F(GZFileTest, RewindKeepsABadHeaderFailed)
{
    // The method byte is not deflate, and right after the flags byte raw deflate data begin:
    // they must never be inflated.
    std::string member = HandMadeMember(std::string(40000, '\0'), 0);
    // Removes the six header bytes after the flags, so the deflate data start at offset 4.
    member.erase(4, 6);
    member[2] = static_cast<char>(0xC8);
    CChunkedReader reader(member, 4096);
    CGZFile gz;
    ASSERT_TRUE(gz.SetReader(&reader));
    char buffer[64];
    EXPECT_EQ(-1, gz.Read(buffer, sizeof(buffer)));
    // Rewinding itself succeeds, but it must lead back to checking the header and not to inflating
    // what follows the point where the check stopped.
    EXPECT_GE(gz.Rewind(), 0);
    EXPECT_EQ(-1, gz.Read(buffer, sizeof(buffer)));
    // Moving forward has to read the skipped bytes, so it fails as well and the position stays at
    // 0.
    EXPECT_FALSE(gz.SetPosition(1));
    EXPECT_EQ(0u, gz.GetPosition());
}

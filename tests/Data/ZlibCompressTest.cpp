/*
 * Checks zlib compression and two ways of inflating: into a block that grows up to a limit, and
 * into a buffer of fixed size. One helper makes repeatable text and another compresses it;
 * Python's zlib takes the other side in two tests, so the stream format is proved and not just a
 * round trip through the same code. Where the length is an int, it is the room going in and the
 * byte count coming out. Further tests cover limits, short buffers, damaged or cut streams and
 * repeated compression on one thread.
 */
#include "Data/ZlibCompress.h"

#include "Runtime/MemBlockPtr.h"

#include "Data/ExternalTools.h"
#include "Runtime/FileTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

using filetest::CScratchFolder;

namespace
{
    // Text that compresses well but not trivially.
    std::string SampleText(size_t length)
    {
        std::string text;
        // A fixed seed gives the same text on every run, so sizes and failures can be repeated.
        unsigned int seed = 12345;
        while (text.size() < length)
        {
            // Unsigned arithmetic wraps modulo 2^32 by definition. The first step gives
            // 3554416254, so the first record carries the value 254.
            seed = seed * 1103515245u + 12345u;
            text += "<vuz:Record vuz:Value=\"" + std::to_string(seed % 1000) + "\"/>\n";
        }
        // Cuts the last record wherever the length falls, so the text has exactly the size asked
        // for.
        text.resize(length);
        return text;
    }

    std::string Compress(const std::string& data)
    {
        // compressBound gives the worst case, so lack of room cannot be the reason for a failure
        // here.
        std::vector<unsigned char> out(compressBound(data.size()));
        // Holds the room before the call and the number of bytes written after it.
        int length = static_cast<int>(out.size());
        EXPECT_EQ(0, ZlibCompressBuffer(out.data(), &length, data.data(), static_cast<int>(data.size())));
        return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(length));
    }
}

TEST(ZlibCompressTest, CompressedBufferIsReadByPythonZlib)
{
    REQUIRE_TOOL("python3", "python3");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    std::string text = SampleText(200000);
    std::string compressed = Compress(text);
    // Guards against a stream that merely stores the text, which Python would read back just as
    // well.
    ASSERT_LT(compressed.size(), text.size());
    ASSERT_TRUE(folder.WriteFile("data.z", compressed));
    ASSERT_TRUE(folder.WriteFile("data.txt", text));
    std::string output;
    // Exit code 3 means the data differ, while an exception in Python ends with 1, so the two
    // failures can be told apart. The script uses only single quotes because the shell command
    // wraps it in double quotes.
    std::string script = "import zlib,sys; d=zlib.decompress(open(sys.argv[1],'rb').read()); "
                         "sys.exit(0 if d==open(sys.argv[2],'rb').read() else 3)";
    EXPECT_EQ(0, tooltest::Run("python3 -c \"" + script + "\" " + tooltest::Quote(folder.Path("data.z")) + " " +
                                   tooltest::Quote(folder.Path("data.txt")),
                               &output))
        << output;
}

// The opposite direction: Python compresses at level 9, so the inflating side must accept streams
// that its own compressor did not make.
TEST(ZlibCompressTest, UncompressesWhatPythonZlibWrites)
{
    REQUIRE_TOOL("python3", "python3");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    std::string text = SampleText(70000);
    ASSERT_TRUE(folder.WriteFile("data.txt", text));
    std::string output;
    ASSERT_EQ(0, tooltest::Run("python3 -c \"import zlib,sys; open(sys.argv[2],'wb').write(zlib.compress(open(sys.argv[1],'rb').read(),9))\" " +
                                   tooltest::Quote(folder.Path("data.txt")) + " " + tooltest::Quote(folder.Path("data.z")),
                               &output))
        << output;
    std::string compressed = folder.ReadFile("data.z");
    ASSERT_FALSE(compressed.empty());

    CMemBlockPtr block;
    unsigned int length = 0;
    ASSERT_EQ(0, ZlibUncompressBuffer(compressed.data(), static_cast<unsigned int>(compressed.size()), block, &length,
                                      1u << 20));
    ASSERT_EQ(text.size(), length);
    EXPECT_EQ(text, std::string(reinterpret_cast<char*>(block.GetData()), length));
}

// Lack of room is reported as 1, not as one of zlib's negative error codes, so callers must not
// test only for values below zero.
TEST(ZlibCompressTest, CompressIntoTooSmallDestinationReturnsOne)
{
    std::string text = SampleText(5000);
    std::string compressed = Compress(text);
    // No room at all, room for just the two header bytes, a little more, and one byte less than
    // needed.
    for (int room : {0, 2, 10, static_cast<int>(compressed.size()) - 1})
    {
        // The extra byte keeps the vector from being empty when room is 0; the call is still told
        // the smaller size.
        std::vector<unsigned char> out(static_cast<size_t>(room) + 1);
        int length = room;
        EXPECT_EQ(1, ZlibCompressBuffer(out.data(), &length, text.data(), static_cast<int>(text.size())))
            << "room " << room;
    }
    // A buffer of exactly the compressed size is enough: no spare byte is needed.
    std::vector<unsigned char> exact(compressed.size());
    int length = static_cast<int>(exact.size());
    EXPECT_EQ(0, ZlibCompressBuffer(exact.data(), &length, text.data(), static_cast<int>(text.size())));
    EXPECT_EQ(compressed.size(), static_cast<size_t>(length));
}

TEST(ZlibCompressTest, EmptyBlockGrowsToInputLengthThenDoubles)
{
    std::string text = SampleText(100000);
    std::string compressed = Compress(text);
    // Follows the growth rule: start at the input length and double until the text fits. If 100000
    // bytes had compressed to 15000, the capacities would be 15000, 30000, 60000 and 120000.
    unsigned int expectedCapacity = static_cast<unsigned int>(compressed.size());
    while (expectedCapacity < text.size())
        expectedCapacity *= 2;

    CMemBlockPtr block;
    unsigned int length = 0;
    // The limit of 16 MiB lies far above the final capacity, so it does not disturb the doubling.
    ASSERT_EQ(0, ZlibUncompressBuffer(compressed.data(), static_cast<unsigned int>(compressed.size()), block, &length,
                                      1u << 24));
    ASSERT_EQ(text.size(), length);
    EXPECT_EQ(0, memcmp(block.GetData(), text.data(), length));
    EXPECT_EQ(expectedCapacity, block.GetSize());
}

TEST(ZlibCompressTest, OutputBeyondTheLimitFails)
{
    // 16 MiB of zeros compress to a few KiB: a frame a peer could send.
    std::string zeros(16u << 20, '\0');
    std::string compressed = Compress(zeros);
    ASSERT_LT(compressed.size(), 128u * 1024);

    CMemBlockPtr block;
    // Starts at a value that is not zero, to show that a failed call resets the length.
    unsigned int length = 12345;
    EXPECT_EQ(Z_BUF_ERROR, ZlibUncompressBuffer(compressed.data(), static_cast<unsigned int>(compressed.size()), block,
                                                &length, 1u << 20));
    // The limit bounds the memory as well as the result: the block must not have grown past 1 MiB
    // before the call gave up.
    EXPECT_LE(block.GetSize(), 1u << 20);
    EXPECT_EQ(0u, length);
}

TEST(ZlibCompressTest, OutputOfExactlyTheLimitIsAccepted)
{
    std::string text = SampleText(40000);
    std::string compressed = Compress(text);
    struct SCase
    {
        unsigned int m_uiLimit;
        int m_iResult;
    };
    const unsigned int size = static_cast<unsigned int>(text.size());
    // The limit is inclusive: 40000 bytes pass with a limit of 40000 and fail with 39999. A limit
    // of 0 means no output is allowed, not that there is no limit.
    for (const SCase& c : {SCase{size, 0}, SCase{size - 1, Z_BUF_ERROR}, SCase{size + 1, 0}, SCase{0, Z_BUF_ERROR}})
    {
        CMemBlockPtr block;
        unsigned int length = 0;
        EXPECT_EQ(c.m_iResult, ZlibUncompressBuffer(compressed.data(), static_cast<unsigned int>(compressed.size()),
                                                    block, &length, c.m_uiLimit))
            << "limit " << c.m_uiLimit;
        if (c.m_iResult == 0)
        {
            ASSERT_EQ(size, length);
            EXPECT_EQ(0, memcmp(block.GetData(), text.data(), length));
        }
    }
}

TEST(ZlibCompressTest, BorrowedBlockKeepsTheBytesWhenGrown)
{
    std::string text = SampleText(30000);
    std::string compressed = Compress(text);
    // Room for the compressed size and ten bytes more, too little for the 30000 bytes of text, so
    // the block has to grow. It is declared before the block that borrows it and so outlives it.
    std::vector<unsigned char> borrowed(compressed.size() + 10, 0xEE);
    CMemBlockPtr block(CMemBlockPtr::StaticBlock(), borrowed.data(), static_cast<unsigned int>(borrowed.size()));
    unsigned int length = 0;
    ASSERT_EQ(0, ZlibUncompressBuffer(compressed.data(), static_cast<unsigned int>(compressed.size()), block, &length,
                                      1u << 20));
    ASSERT_EQ(text.size(), length);
    // Growing has to move to memory the block owns. The comparison below then shows that the bytes
    // inflated before the move came along.
    EXPECT_FALSE(block.IsStatic());
    EXPECT_EQ(text, std::string(reinterpret_cast<char*>(block.GetData()), length));
}

TEST(ZlibCompressTest, BadInputGivesZlibErrors)
{
    std::string text = SampleText(20000);
    std::string compressed = Compress(text);

    std::string corrupt = compressed;
    // The low four bits of the first byte must be 8, the code for deflate, so a zero is refused at
    // the header.
    corrupt[0] = 0x00; // not a zlib header
    std::string badChecksum = compressed;
    // A zlib stream ends with the Adler-32 checksum of the data. Changing its last byte leaves the
    // compressed data intact, so the error comes only after the text has been inflated.
    badChecksum[badChecksum.size() - 1] ^= 0x55;

    CMemBlockPtr block;
    unsigned int length = 0;
    EXPECT_EQ(Z_DATA_ERROR, ZlibUncompressBuffer(corrupt.data(), static_cast<unsigned int>(corrupt.size()), block,
                                                 &length, 1u << 20));
    EXPECT_EQ(Z_DATA_ERROR, ZlibUncompressBuffer(badChecksum.data(), static_cast<unsigned int>(badChecksum.size()),
                                                 block, &length, 1u << 20));
    // No input is an error and not an empty result; a true empty text still has a stream of its
    // own.
    EXPECT_EQ(Z_BUF_ERROR, ZlibUncompressBuffer("", 0u, block, &length, 1u << 20));

    // A stream cut short is taken with what it produced.
    std::string cut = compressed.substr(0, compressed.size() / 2);
    // The result is 0 as for a whole stream, so a caller that must know whether the data are
    // complete has to check the length or the content itself.
    ASSERT_EQ(0, ZlibUncompressBuffer(cut.data(), static_cast<unsigned int>(cut.size()), block, &length, 1u << 20));
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, text.size());
    EXPECT_EQ(0, memcmp(block.GetData(), text.data(), length));
}

TEST(ZlibCompressTest, FixedBufferFormReportsDataThatDoNotFit)
{
    std::string text = SampleText(10000);
    std::string compressed = Compress(text);
    const int size = static_cast<int>(text.size());
    struct SCase
    {
        int m_iRoom;
        int m_iResult;
    };
    // The same edges as for the limit of the growing form: exact room is enough, and one byte less
    // gives Z_BUF_ERROR.
    for (const SCase& c : {SCase{size + 100, 0}, SCase{size, 0}, SCase{size - 1, Z_BUF_ERROR}, SCase{0, Z_BUF_ERROR}})
    {
        std::vector<char> out(static_cast<size_t>(c.m_iRoom) + 1);
        int length = c.m_iRoom;
        EXPECT_EQ(c.m_iResult,
                  ZlibUncompressBuffer(compressed.data(), static_cast<int>(compressed.size()), out.data(), &length))
            << "room " << c.m_iRoom;
        if (c.m_iResult == 0)
        {
            // With 100 bytes to spare the length must still come back as the size of the text, not
            // as the room.
            ASSERT_EQ(size, length);
            EXPECT_EQ(text, std::string(out.data(), static_cast<size_t>(length)));
        }
    }
}

TEST(ZlibCompressTest, EmptyInputRoundTrips)
{
    unsigned char out[64];
    int length = sizeof(out);
    ASSERT_EQ(0, ZlibCompressBuffer(out, &length, "", 0));
    // Even no data gives a header and a checksum, so the compressed form is never empty.
    ASSERT_GT(length, 0);
    CMemBlockPtr block;
    // Starts at 99 so that the 0 expected below has to be set by the call.
    unsigned int produced = 99;
    EXPECT_EQ(0, ZlibUncompressBuffer(out, static_cast<unsigned int>(length), block, &produced, 100u));
    EXPECT_EQ(0u, produced);
}

TEST(ZlibCompressTest, OutputHeldAfterAllInputIsTakenIsNotLost)
{
    // Nine bytes, a stream cut short, that inflate to 518 bytes: zlib takes all the input at
    // once and gives the output as room is made for it.
    const std::string cut("\x78\x9C\xAB\xA9\x18\x05\xA3\x06\x03", 9);
    std::string expected(518, '\0');
    {
        z_stream stream;
        // inflateInit reads the allocator fields and the input fields, so they must be set before
        // it; null allocators select zlib's own.
        memset(&stream, 0, sizeof(stream));
        ASSERT_EQ(Z_OK, inflateInit(&stream));
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(cut.data()));
        stream.avail_in = static_cast<uInt>(cut.size());
        stream.next_out = reinterpret_cast<Bytef*>(&expected[0]);
        stream.avail_out = static_cast<uInt>(expected.size());
        // Z_OK and not Z_STREAM_END, because the end of the stream is missing. With the room used
        // up this proves at least 518 bytes; the calls below show that there are no more.
        EXPECT_EQ(Z_OK, inflate(&stream, Z_NO_FLUSH));
        ASSERT_EQ(0u, stream.avail_out);
        inflateEnd(&stream);
    }

    // The growing block form, from a small borrowed block and from an empty one.
    char borrowed[16] = {};
    // Neither 16 borrowed bytes nor an empty block can hold 518, so the block must grow after the
    // nine input bytes are used up. A loop that ended as soon as the input ran out would lose the
    // rest.
    for (bool fromBorrowed : {true, false})
    {
        CMemBlockPtr block;
        if (fromBorrowed)
            block.AssignStaticBlock(borrowed, sizeof(borrowed));
        unsigned int produced = 0;
        ASSERT_EQ(0, ZlibUncompressBuffer(cut.data(), 9u, block, &produced, 65536)) << fromBorrowed;
        ASSERT_EQ(expected.size(), produced) << fromBorrowed;
        EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(block.GetData()), produced));
    }

    // The fixed buffer form: a buffer too small for the data is reported, not filled and
    // taken as the whole.
    struct SCase
    {
        int m_iRoom;
        int m_iResult;
    };
    // At 517 the input is used up and the buffer full, yet one byte is still waiting, so neither
    // sign alone tells success from failure. At 518 the same two signs hold and nothing is left,
    // which must give 0.
    for (const SCase& c : {SCase{16, Z_BUF_ERROR}, SCase{517, Z_BUF_ERROR}, SCase{518, 0}, SCase{4000, 0}})
    {
        std::vector<char> out(static_cast<size_t>(c.m_iRoom));
        int room = c.m_iRoom;
        EXPECT_EQ(c.m_iResult, ZlibUncompressBuffer(cut.data(), 9, out.data(), &room)) << "room " << c.m_iRoom;
        if (c.m_iResult == 0)
        {
            ASSERT_EQ(518, room);
            EXPECT_EQ(expected, std::string(out.data(), 518));
        }
    }

    // A longer stream cut short whose output exactly fills the room is taken with what it gave.
    std::string text = SampleText(5000);
    std::string longCut = Compress(text);
    longCut.resize(longCut.size() / 2);
    CMemBlockPtr probe;
    unsigned int given = 0;
    // The growing form is used first to learn how many bytes the cut stream yields; the fixed
    // buffer is then made exactly that large.
    ASSERT_EQ(0, ZlibUncompressBuffer(longCut.data(), static_cast<unsigned int>(longCut.size()), probe, &given, 1u << 20));
    ASSERT_GT(given, 0u);
    std::vector<char> exact(given);
    int room = static_cast<int>(given);
    EXPECT_EQ(0, ZlibUncompressBuffer(longCut.data(), static_cast<int>(longCut.size()), exact.data(), &room));
    EXPECT_EQ(static_cast<int>(given), room);
    EXPECT_EQ(text.substr(0, given), std::string(exact.data(), given));
}

// Successive buffers on one thread, with a call that fails for want of room between them, each
// compress to the bytes a fresh compressor at level 1 gives.
TEST(ZlibCompressTest, EachBufferIsCompressedAsByAFreshCompressor)
{
    // A single repeated letter, a short text, a long input and an empty one, so that consecutive
    // calls differ widely in size and content.
    std::vector<std::string> inputs = {std::string(5000, 'a'), "<vuz:Message>short</vuz:Message>",
                                       std::string(70000, 'x'), std::string()};
    for (size_t i = 0; i < 3000; ++i)
        inputs[2][i * 23 % inputs[2].size()] = static_cast<char>('a' + i % 26);
    // The second round begins right after the failed call that ends the first, so state left over
    // from the failure would change its output.
    for (int round = 0; round < 2; ++round)
    {
        for (const std::string& input : inputs)
        {
            uLong bound = compressBound(static_cast<uLong>(input.size()));
            std::vector<unsigned char> expected(bound);
            uLongf expectedLength = bound;
            // The reference comes from compress2, which sets up a new compressor on each call; the
            // last argument is level 1.
            ASSERT_EQ(Z_OK, compress2(expected.data(), &expectedLength,
                                      reinterpret_cast<const Bytef*>(input.data()), input.size(), 1));
            std::vector<unsigned char> actual(bound);
            int actualLength = static_cast<int>(bound);
            ASSERT_EQ(0, ZlibCompressBuffer(actual.data(), &actualLength, input.data(), static_cast<int>(input.size())));
            // Only the bytes in use are compared, since both vectors are as large as the bound.
            EXPECT_EQ(std::vector<unsigned char>(expected.begin(), expected.begin() + expectedLength),
                      std::vector<unsigned char>(actual.begin(), actual.begin() + actualLength))
                << input.size() << " bytes, round " << round;
        }
        // No room: the call fails and leaves its state half done.
        unsigned char tiny[4];
        int tinyLength = sizeof(tiny);
        // Four bytes leave only two after the zlib header, so this input is sure to run out of
        // room in the middle of the stream.
        EXPECT_EQ(1, ZlibCompressBuffer(tiny, &tinyLength, inputs[2].data(), static_cast<int>(inputs[2].size())));
    }
}

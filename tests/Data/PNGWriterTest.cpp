/*
 * Checks the PNG writer by taking its output apart again. Each image is written into memory or
 * into a writer with limited room; Chunks then splits the bytes and checks lengths and CRCs,
 * TypesOf turns the chunk order into one string, and Inflate unpacks the pixel rows for comparison
 * with the input. Files that should be valid are also passed to the external pngcheck tool through
 * the fixture's scratch folder. Pixel and palette bytes come from a seeded generator, so a failure
 * repeats exactly.
 */
#include "Data/PNGWriter.h"

#include "Runtime/MemBlockPtr.h"

#include "Data/ExternalTools.h"
#include "Runtime/FileTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

using filetest::CScratchFolder;

namespace
{
    struct SChunk
    {
        std::string m_sType;
        std::string m_sData;
    };

    // Reads four bytes, highest first; the caller makes sure that at + 3 is inside the string.
    // Going through unsigned char keeps a byte such as 0x8F from being sign-extended: 00 00 B1 8F
    // gives 45455.
    unsigned int BigEndian(const std::string& bytes, size_t at)
    {
        return (static_cast<unsigned int>(static_cast<unsigned char>(bytes[at])) << 24) |
               (static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 3]));
    }

    // Splits a PNG file into its chunks, checking the signature and every CRC with zlib.
    std::vector<SChunk> Chunks(const std::string& file)
    {
        std::vector<SChunk> chunks;
        EXPECT_EQ(std::string("\x89PNG\r\n\x1A\n", 8), file.substr(0, 8));
        size_t at = 8;
        while (at + 12 <= file.size())
        {
            // A length that runs past the end stops the loop before substr and crc32 use it; at
            // then stays on the bad chunk and the size check after the loop fails.
            unsigned int length = BigEndian(file, at);
            if (at + 12 + length > file.size())
                break;
            SChunk chunk{file.substr(at + 4, 4), file.substr(at + 8, length)};
            // The CRC covers the type and the data but not the length field, hence the start at +
            // 4 and the count length + 4.
            uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), length + 4);
            EXPECT_EQ(crc, BigEndian(file, at + 8 + length)) << chunk.m_sType;
            chunks.push_back(chunk);
            at += 12 + length;
        }
        EXPECT_EQ(file.size(), at) << "bytes after the last whole chunk";
        return chunks;
    }

    std::string Inflate(const std::string& data, size_t expectedSize)
    {
        // The 16 spare bytes let a stream that is slightly too long show up as a longer result;
        // one that exceeds them makes uncompress fail. length goes in as the buffer size and comes
        // back as the number of bytes unpacked.
        std::vector<unsigned char> out(expectedSize + 16);
        uLongf length = out.size();
        EXPECT_EQ(Z_OK, uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(data.data()), data.size()));
        return std::string(reinterpret_cast<char*>(out.data()), length);
    }

    // Hands back the bytes up to the block's position; the writer's own count goes out through
    // result so that a test can compare the two.
    std::string WriteToMemory(CPNGWriter& png, int* result = nullptr)
    {
        CMemBlockPtr block;
        int written = png.Write(&block);
        if (result != nullptr)
            *result = written;
        return std::string(reinterpret_cast<char*>(block.GetData()), block.GetPos());
    }

    std::string TypesOf(const std::vector<SChunk>& chunks)
    {
        std::string types;
        for (const SChunk& chunk : chunks)
            types += (types.empty() ? "" : " ") + chunk.m_sType;
        return types;
    }

    std::string Pattern(size_t length, unsigned int seed)
    {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i)
        {
            // Unsigned overflow wraps, which the generator relies on. The byte is taken from bits
            // 16 to 23 because the low bits of such a generator repeat after short cycles.
            seed = seed * 1103515245u + 12345u;
            bytes[i] = static_cast<char>(seed >> 16);
        }
        return bytes;
    }

    class CLimitedWriter : public IFileWriter
    {
    public:
        explicit CLimitedWriter(size_t room) : m_uiRoom(room) {}
        int Write(const void* data, int size) override
        {
            // Takes what still fits and reports that count. With room 5, an 8-byte write returns 5
            // and the next one returns 0. The subtraction cannot wrap while m_sBytes grows only
            // here.
            size_t count = std::min(static_cast<size_t>(size), m_uiRoom - m_sBytes.size());
            m_sBytes.append(static_cast<const char*>(data), count);
            return static_cast<int>(count);
        }
        bool Flush() override { return true; }

        std::string m_sBytes;

    private:
        size_t m_uiRoom;
    };

    class PNGWriterTest : public ::testing::Test
    {
    protected:
        void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }

        // pngcheck's verdict on the file.
        void ExpectAccepted(const std::string& file, const std::string& name)
        {
            ASSERT_TRUE(m_folder.WriteFile(name, file));
            std::string output;
            EXPECT_EQ(0, tooltest::Run("pngcheck -v " + tooltest::Quote(m_folder.Path(name)), &output)) << output;
            EXPECT_NE(std::string::npos, output.find("No errors detected")) << output;
        }

        CScratchFolder m_folder;
    };
}

TEST_F(PNGWriterTest, EmptyImageIsOneTransparentPixel)
{
    REQUIRE_TOOL("pngcheck", "pngcheck");
    CMemBlockPtr block;
    int written = CPNGWriter::WriteEmptyPNG(&block);
    std::string file(reinterpret_cast<char*>(block.GetData()), block.GetPos());
    ASSERT_EQ(static_cast<int>(file.size()), written);

    std::vector<SChunk> chunks = Chunks(file);
    ASSERT_EQ("IHDR PLTE tRNS IDAT IEND", TypesOf(chunks));
    // Width 1, height 1, depth 8, colour type 3 (palette), then compression, filter and interlace
    // 0. The explicit 13 is needed because the literal contains zero bytes.
    EXPECT_EQ(std::string("\0\0\0\x01\0\0\0\x01\x08\x03\0\0\0", 13), chunks[0].m_sData);
    EXPECT_EQ(std::string(3, '\0'), chunks[1].m_sData);
    EXPECT_EQ(std::string(1, '\0'), chunks[2].m_sData);
    EXPECT_EQ(std::string(2, '\0'), Inflate(chunks[3].m_sData, 2));
    EXPECT_EQ("", chunks[4].m_sData);
    EXPECT_EQ(std::string("\xAE\x42\x60\x82", 4), file.substr(file.size() - 4));
    ExpectAccepted(file, "empty.png");
}

TEST_F(PNGWriterTest, EveryColourTypeIsAcceptedAndHoldsItsRows)
{
    REQUIRE_TOOL("pngcheck", "pngcheck");
    struct SCase
    {
        int m_iWidth;
        int m_iHeight;
        CPNGWriter::EColorType m_eType;
        int m_iDepth;
        // Bytes in one row without the filter byte, rounded up: 10 pixels of 1 bit need 2 bytes, 9
        // of 2 bits need 3, 7 of 4 bits need 4.
        int m_iRowLength;
        bool m_bAncillary;
    };
    const SCase cases[] = {
        {10, 1, CPNGWriter::ECT_GRAY, 1, 2, false},      {9, 3, CPNGWriter::ECT_GRAY, 2, 3, false},
        {3, 2, CPNGWriter::ECT_RGB, 8, 9, true},         {5, 3, CPNGWriter::ECT_RGBA, 8, 20, false},
        {4, 4, CPNGWriter::ECT_GRAY_ALPHA, 16, 16, true}, {7, 2, CPNGWriter::ECT_PALETTE, 4, 4, false},
        {33, 17, CPNGWriter::ECT_PALETTE, 8, 33, true},
    };
    std::string palette = Pattern(3 * 16, 99);
    std::string alpha = Pattern(16, 98);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_iWidth) + "x" + std::to_string(c.m_iHeight) + " type " +
                     std::to_string(c.m_eType) + " depth " + std::to_string(c.m_iDepth));
        CPNGWriter png;
        png.SetResolution(c.m_iWidth, c.m_iHeight, c.m_eType, c.m_iDepth);
        EXPECT_EQ(c.m_iRowLength, png.m_iRowLength);
        std::string pixels = Pattern(static_cast<size_t>(c.m_iRowLength * c.m_iHeight), 5);
        // At depth 4 a byte holds two indexes of 0 to 15, so it is valid whatever its value; at
        // depth 8 the byte is one index and must be masked to stay below 16.
        if (c.m_eType == CPNGWriter::ECT_PALETTE)
        {
            // Indexes within the 16 entries.
            for (char& byte : pixels)
                byte = static_cast<char>(c.m_iDepth == 4 ? byte : (byte & 0x0F));
            png.SetPaletteChunk(palette.data(), static_cast<int>(palette.size()));
            png.SetSimpleTransparencyChunk(alpha.data(), static_cast<int>(alpha.size()));
        }
        if (c.m_bAncillary)
        {
            // Setting the intent to 0 brings out the sRGB chunk; the cases that leave the field
            // alone expect none.
            png.m_iRenderingIntent = 0;
            png.m_bWriteGAMA = true;
            png.m_bWriteCHRM = true;
        }
        // Only the address is handed over, so pixels has to outlive the write.
        png.m_pbPixels = reinterpret_cast<const unsigned char*>(pixels.data());
        int written = 0;
        std::string file = WriteToMemory(png, &written);
        ASSERT_EQ(static_cast<int>(file.size()), written);

        std::vector<SChunk> chunks = Chunks(file);
        std::string expectedTypes = std::string("IHDR") + (c.m_bAncillary ? " sRGB gAMA cHRM" : "") +
                                    (c.m_eType == CPNGWriter::ECT_PALETTE ? " PLTE tRNS" : "") + " IDAT IEND";
        ASSERT_EQ(expectedTypes, TypesOf(chunks));
        // Each row in the stream is preceded by a filter byte, 0 here for unfiltered pixels.
        std::string raw;
        for (int y = 0; y < c.m_iHeight; ++y)
            raw += '\0' + pixels.substr(static_cast<size_t>(y * c.m_iRowLength), static_cast<size_t>(c.m_iRowLength));
        EXPECT_EQ(raw, Inflate(chunks[chunks.size() - 2].m_sData, raw.size()));
        if (c.m_bAncillary)
        {
            // 0xB18F is 45455, a gamma of 1/2.2 times 100000. The cHRM values use the same scale:
            // 0x7A26 is 31270, the white point's x of 0.3127.
            EXPECT_EQ(std::string("\0\0\xB1\x8F", 4), chunks[2].m_sData);
            EXPECT_EQ(std::string("\0\0\x7A\x26\0\0\x80\x84\0\0\xFA\0\0\0\x80\xE8\0\0\x75\x30\0\0\xEA\x60\0\0\x3A\x98\0\0\x17\x70", 32),
                      chunks[3].m_sData);
        }
        ExpectAccepted(file, "image.png");
    }
}

TEST_F(PNGWriterTest, IncompressibleImageIsWrittenWhole)
{
    REQUIRE_TOOL("pngcheck", "pngcheck");
    // Noise does not compress: the zlib data exceed the raw size.
    CPNGWriter png;
    png.SetResolution(512, 512, CPNGWriter::ECT_RGBA, 8);
    std::string pixels = Pattern(512u * 512u * 4u, 17);
    png.m_pbPixels = reinterpret_cast<const unsigned char*>(pixels.data());
    int written = 0;
    std::string file = WriteToMemory(png, &written);
    ASSERT_EQ(static_cast<int>(file.size()), written);
    std::vector<SChunk> chunks = Chunks(file);
    ASSERT_EQ("IHDR IDAT IEND", TypesOf(chunks));
    size_t rawSize = (512u * 4u + 1u) * 512u;
    // Deflate stores such data in blocks with headers of their own, so an output buffer of just
    // the raw size, 2049 * 512 = 1049088 bytes, would be too small.
    EXPECT_GT(chunks[1].m_sData.size(), rawSize + 100);
    EXPECT_EQ(rawSize, Inflate(chunks[1].m_sData, rawSize).size());
    ExpectAccepted(file, "noise.png");
}

TEST_F(PNGWriterTest, ChunkCrcIsTheZlibCrc)
{
    std::string data = "IEND";
    // update_crc works on the bare register: the caller passes all ones to start and inverts the
    // result, both of which zlib's crc32 does itself.
    unsigned long crc = CPNGWriter::update_crc(0xFFFFFFFFUL, reinterpret_cast<const unsigned char*>(data.data()), 4);
    EXPECT_EQ(0xAE426082UL, crc ^ 0xFFFFFFFFUL);
    std::string sample = Pattern(1000, 3);
    crc = CPNGWriter::update_crc(0xFFFFFFFFUL, reinterpret_cast<const unsigned char*>(sample.data()), 1000);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(sample.data()), 1000), crc ^ 0xFFFFFFFFUL);
}

TEST_F(PNGWriterTest, WriterFailureEndsTheFile)
{
    struct SCase
    {
        size_t m_uiRoom;
        int m_iResult;
    };
    // Signature 8, IHDR 25, then the PLTE chunk's length goes out but not its type.
    for (const SCase& c : {SCase{0, 0}, SCase{5, 5}, SCase{40, 37}, SCase{33, 33}})
    {
        CLimitedWriter writer(c.m_uiRoom);
        CPNGWriter png;
        png.SetResolution(1, 1, CPNGWriter::ECT_PALETTE, 8);
        unsigned char palette[3] = {1, 2, 3};
        unsigned char pixel = 0;
        png.SetPaletteChunk(palette, 3);
        png.m_pbPixels = &pixel;
        // A cut signature is counted as far as it went, 5 of 8 bytes, but a chunk piece that does
        // not fit whole is left out of the result: room 40 gives 33 + 4 = 37.
        EXPECT_EQ(c.m_iResult, png.Write(&writer)) << "room " << c.m_uiRoom;
    }
    CLimitedWriter writer(100);
    CPNGWriter png;
    EXPECT_EQ(0, png.WriteChunk(4, "IEND", nullptr, &writer)); // data missing
    EXPECT_EQ(12, png.WriteChunk(0, "IEND", nullptr, &writer));
    CLimitedWriter tight(10);
    // Length and type make 8. Only 2 of the 3 data bytes still fit, so the data are not counted.
    EXPECT_EQ(8, png.WriteChunk(3, "tEXt", "abc", &tight));
}

TEST_F(PNGWriterTest, ImageWithoutPixelsWritesNothing)
{
    CMemBlockPtr block;
    CPNGWriter png;
    png.SetResolution(4, 4, CPNGWriter::ECT_GRAY, 8);
    EXPECT_EQ(0, png.Write(&block)); // no pixel data
    unsigned char pixels[16] = {};
    png.m_pbPixels = pixels;
    png.SetResolution(0, 4, CPNGWriter::ECT_GRAY, 8);
    EXPECT_EQ(0, png.Write(&block));
    // Not even the signature may go out when there is no image.
    EXPECT_EQ(0u, block.GetPos());
}

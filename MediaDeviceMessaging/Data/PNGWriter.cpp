/*
 * Encodes a raster held in memory as a complete PNG stream. SetResolution and the chunk setters
 * only record sizes and borrowed pointers; Write does the work, putting a filter byte before each
 * row, compressing the lot in memory, then sending the signature and the chunks through
 * WriteChunk, which adds each length and CRC. The resolution and the pixel pointer must be set
 * before Write, and the buffers must stay alive until it returns.
 */
#include "Data/PNGWriter.h"

#include "Data/ZlibCompress.h"
#include "Runtime/BytePacking.h"
#include "Runtime/FileInterfaces.h"
#include "Runtime/StateReport.h"

#include <limits.h>
#include <string.h>
#include <zlib.h>

#include <memory>
#include <new>

namespace
{
    const unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // Gamma 1/2.2 in units of 1/100000.
    const unsigned char kGamma[4] = {0x00, 0x00, 0xB1, 0x8F};
    // White point, red, green, blue of sRGB (D65) in units of 1/100000.
    const unsigned int kChromaticities[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};

    int SamplesPerPixel(CPNGWriter::EColorType colorType)
    {
        switch (colorType)
        {
        case CPNGWriter::ECT_RGB:
            return 3;
        case CPNGWriter::ECT_GRAY_ALPHA:
            return 2;
        case CPNGWriter::ECT_RGBA:
            return 4;
        // Gray and palette images both land here: a palette pixel is one index, whatever its
        // color.
        default:
            return 1;
        }
    }

    // Entry n is the CRC remainder of the single byte n, which lets update_crc take a whole byte
    // per step instead of eight bits. For n = 128, seven shifts leave 1 and the eighth step turns
    // that into 0xEDB88320.
    struct SCrcTable
    {
        unsigned long m_aulEntries[256];

        SCrcTable()
        {
            for (unsigned long n = 0; n < 256; ++n)
            {
                unsigned long c = n;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) != 0 ? 0xEDB88320UL ^ (c >> 1) : c >> 1;
                m_aulEntries[n] = c;
            }
        }
    };
}

CPNGWriter::CPNGWriter()
    : m_bWriteGAMA(false), m_bWriteCHRM(false), m_iWidth(0), m_iHeight(0), m_eColorType(ECT_GRAY),
      m_iBitDepth(0), m_iRowLength(0), m_iRenderingIntent(-1), m_iPaletteLength(0),
      m_iTransparencyLength(0), m_pbPalette(nullptr), m_pbTransparency(nullptr), m_pbPixels(nullptr)
{
}

CPNGWriter::~CPNGWriter()
{
}

void CPNGWriter::SetResolution(int width, int height, EColorType colorType, int bitDepth)
{
    m_iWidth = width;
    m_iHeight = height;
    m_eColorType = colorType;
    m_iBitDepth = bitDepth;
    // Computed in 64 bits because the product can exceed an int. Rows are padded to whole bytes:
    // 10 pixels of 1-bit gray are 10 bits, (10 + 7) / 8 = 2 bytes; 3 pixels of 8-bit RGB are 72
    // bits, 9 bytes.
    long long bits = static_cast<long long>(width) * bitDepth * SamplesPerPixel(colorType);
    long long bytes = (bits + 7) / 8;
    // A row length of 0 marks an empty or oversized row and makes Write refuse the image.
    m_iRowLength = bits > 0 && bytes <= INT_MAX ? static_cast<int>(bytes) : 0;
}

void CPNGWriter::SetPaletteChunk(const void* data, int length)
{
    m_pbPalette = static_cast<const unsigned char*>(data);
    m_iPaletteLength = length;
}

void CPNGWriter::SetSimpleTransparencyChunk(const void* data, int length)
{
    m_pbTransparency = static_cast<const unsigned char*>(data);
    m_iTransparencyLength = length;
}

unsigned long CPNGWriter::update_crc(unsigned long crc, const unsigned char* data, int length)
{
    static const SCrcTable s_table;
    for (int n = 0; n < length; ++n)
        crc = s_table.m_aulEntries[(crc ^ data[n]) & 0xFF] ^ (crc >> 8);
    return crc;
}

int CPNGWriter::WriteChunk(int length, const char* type, const void* data, IFileWriter* writer)
{
    // The upper limit keeps the return value length + 12 within an int.
    if (writer == nullptr || type == nullptr || length < 0 || length > INT_MAX - 12 ||
        (data == nullptr && length > 0))
        return 0;
    unsigned char field[4];
    mu::IntToFourBytesBE(static_cast<unsigned int>(length), field);
    if (writer->Write(field, 4) != 4)
        return 0;
    if (writer->Write(type, 4) != 4)
        return 4;
    if (length > 0 && writer->Write(data, length) != length)
        return 8;
    // The CRC covers the type and the data but not the length field. For an empty chunk the second
    // call loops zero times and so never touches a null data pointer.
    unsigned long crc = update_crc(0xFFFFFFFFUL, reinterpret_cast<const unsigned char*>(type), 4);
    crc = update_crc(crc, static_cast<const unsigned char*>(data), length) ^ 0xFFFFFFFFUL;
    mu::IntToFourBytesBE(static_cast<unsigned int>(crc), field);
    if (writer->Write(field, 4) != 4)
        return length + 8;
    return length + 12;
}

int CPNGWriter::Write(IFileWriter* writer)
{
    CFunctionSwitch fs("PNGW::Write");
    if (writer == nullptr || m_iWidth <= 0 || m_iHeight <= 0 || m_iRowLength <= 0 || m_pbPixels == nullptr)
        return 0;

    // Compress first, so that a failure writes nothing.
    unsigned long long rawSize = (static_cast<unsigned long long>(m_iRowLength) + 1) * m_iHeight;
    // Both sizes are passed on as int, so the raw data and the worst case of their compression
    // must each fit one.
    if (rawSize > INT_MAX || compressBound(static_cast<uLong>(rawSize)) > INT_MAX)
        return 0;
    std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[rawSize]);
    int compressedLength = static_cast<int>(compressBound(static_cast<uLong>(rawSize)));
    std::unique_ptr<unsigned char[]> compressed(new (std::nothrow) unsigned char[compressedLength]);
    if (raw == nullptr || compressed == nullptr)
        return 0;
    unsigned char* row = raw.get();
    for (int y = 0; y < m_iHeight; ++y)
    {
        *row++ = 0; // filter type none
        // Each row grows by its filter byte: 50 rows of 300 bytes become 50 x 301 = 15050 bytes.
        memcpy(row, m_pbPixels + static_cast<size_t>(y) * m_iRowLength, m_iRowLength);
        row += m_iRowLength;
    }
    if (ZlibCompressBuffer(compressed.get(), &compressedLength, raw.get(), static_cast<int>(rawSize)) != 0)
        return 0;
    raw.reset();

    int written = writer->Write(kSignature, sizeof(kSignature));
    if (written <= 0)
        return 0;
    if (written != static_cast<int>(sizeof(kSignature)))
        return written;

    unsigned char header[13];
    mu::IntToFourBytesBE(static_cast<unsigned int>(m_iWidth), header);
    mu::IntToFourBytesBE(static_cast<unsigned int>(m_iHeight), header + 4);
    header[8] = static_cast<unsigned char>(m_iBitDepth);
    header[9] = static_cast<unsigned char>(m_eColorType);
    header[10] = 0; // compression
    header[11] = 0; // filter method
    header[12] = 0; // no interlace
    // An intent of -1 turns into 255 here, but its chunk is then not wanted and the byte is never
    // sent.
    unsigned char intent = static_cast<unsigned char>(m_iRenderingIntent);
    unsigned char chromaticities[32];
    for (int i = 0; i < 8; ++i)
        mu::IntToFourBytesBE(kChromaticities[i], chromaticities + 4 * i);

    struct SChunk
    {
        bool m_bWanted;
        const char* m_szType;
        const void* m_pData;
        int m_iLength;
    };
    // The table order is the file order, which PNG prescribes: IHDR first, the color space chunks
    // before PLTE, tRNS between PLTE and IDAT, IEND last. A new chunk must be inserted at its
    // permitted place.
    const SChunk chunks[] = {
        {true, "IHDR", header, sizeof(header)},
        {m_iRenderingIntent >= 0, "sRGB", &intent, 1},
        {m_bWriteGAMA, "gAMA", kGamma, sizeof(kGamma)},
        {m_bWriteCHRM, "cHRM", chromaticities, sizeof(chromaticities)},
        {m_pbPalette != nullptr && m_iPaletteLength > 0, "PLTE", m_pbPalette, m_iPaletteLength},
        {m_pbTransparency != nullptr && m_iTransparencyLength > 0, "tRNS", m_pbTransparency, m_iTransparencyLength},
        {true, "IDAT", compressed.get(), compressedLength},
        {true, "IEND", nullptr, 0},
    };
    for (const SChunk& chunk : chunks)
    {
        if (!chunk.m_bWanted)
            continue;
        int result = WriteChunk(chunk.m_iLength, chunk.m_szType, chunk.m_pData, writer);
        if (result > 0)
            written += result;
        if (result != chunk.m_iLength + 12)
            break; // the file ends at the first chunk that did not go out whole
    }
    return written;
}

// The one pixel is index 0, whose palette entry has alpha 0. A row is 1 byte, so 2 bytes get
// compressed.
int CPNGWriter::WriteEmptyPNG(IFileWriter* writer)
{
    static const unsigned char s_palette[3] = {0, 0, 0};
    static const unsigned char s_alpha[1] = {0};
    static const unsigned char s_pixel[1] = {0};
    CPNGWriter png;
    png.SetResolution(1, 1, ECT_PALETTE, 8);
    png.SetPaletteChunk(s_palette, sizeof(s_palette));
    png.SetSimpleTransparencyChunk(s_alpha, sizeof(s_alpha));
    png.m_pbPixels = s_pixel;
    return png.Write(writer);
}

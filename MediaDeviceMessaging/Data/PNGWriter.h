#pragma once

class IFileWriter;

// Writes an uncompressed raster held in memory as a PNG file: no interlacing, filter type
// 0 on every row, the whole image in one IDAT chunk, optional sRGB, gAMA, cHRM, PLTE and
// tRNS chunks. Every buffer is borrowed; the caller sets the pixel data directly.
class CPNGWriter
{
public:
    enum EColorType
    {
        ECT_GRAY = 0,
        ECT_RGB = 2,
        ECT_PALETTE = 3,
        ECT_GRAY_ALPHA = 4,
        ECT_RGBA = 6
    };

    CPNGWriter();
    ~CPNGWriter();

    // Also sets the row length: whole bytes for width x bits per pixel.
    void SetResolution(int width, int height, EColorType colorType, int bitDepth);
    // PLTE contents, 3 bytes per entry.
    void SetPaletteChunk(const void* data, int length);
    // tRNS contents (one alpha byte per palette entry for a palette image).
    void SetSimpleTransparencyChunk(const void* data, int length);

    // Length, type, data and CRC. Returns length + 12 when all went out, otherwise how far
    // it got: 0 (length), 4 (type), 8 (data) or length + 8 (CRC).
    int WriteChunk(int length, const char* type, const void* data, IFileWriter* writer);
    // The whole file; returns the bytes written. 0, with nothing written, when the image
    // is empty or has no pixels, or when its data cannot be compressed.
    int Write(IFileWriter* writer);

    // CRC-32 of the PNG format (reflected polynomial EDB88320): start a chunk from all
    // ones and complement the result.
    static unsigned long update_crc(unsigned long crc, const unsigned char* data, int length);
    // A 1x1 fully transparent palette image.
    static int WriteEmptyPNG(IFileWriter* writer);

    bool m_bWriteGAMA;
    bool m_bWriteCHRM;
    int m_iWidth;
    int m_iHeight;
    EColorType m_eColorType;
    int m_iBitDepth;
    int m_iRowLength;
    int m_iRenderingIntent; // sRGB chunk for 0 to 3; -1 for none
    int m_iPaletteLength;
    int m_iTransparencyLength;
    const unsigned char* m_pbPalette;
    const unsigned char* m_pbTransparency;
    const unsigned char* m_pbPixels; // the rows one after another, m_iRowLength bytes each
};

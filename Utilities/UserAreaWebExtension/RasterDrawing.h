#pragma once

// Whole-pixel drawing into a palette raster of one byte per pixel, without anti-aliasing.
// Every primitive writes a palette index and clips pixel by pixel: a pixel outside the
// raster is skipped, whatever the coordinates.

#include <cstdint>

// The raster: rows of exactly m_iWidth bytes, row 0 first; pixel (x, y) is byte
// x + y * m_iWidth. The owner keeps the bytes; the block only points at them.
struct SImageBlock
{
    int m_iWidth = 0;
    int m_iHeight = 0;
    unsigned char* m_pbPixels = nullptr;
};

// x grows to the right, y downwards (the row).
struct SImagePoint
{
    int32_t x = 0;
    int32_t y = 0;
};

// Sets one pixel when it lies inside the raster.
void SetImagePixel(long long x, long long y, unsigned char index, SImageBlock& block);

// Every pixel between the two ends once, stepped along the longer axis (along y when the
// axes are equal), the minor coordinate rounded half away from zero; the same pixels in
// either direction.
void DrawLine(int x0, int y0, int x1, int y1, unsigned char index, SImageBlock& block);

// The closed polygon through the points. Outlined (or with fewer than 3 points) as lines
// from each point to the next and back to the first; filled by an even-odd scanline fill
// that covers the boundary pixels of each span and draws no outline besides.
void DrawPolygon(int count, const SImagePoint* points, unsigned char index, bool fill, SImageBlock& block);

// A circle of the radius truncated to whole pixels, one octant walked and mirrored; filled
// as runs between the mirrored points.
void DrawCircle(int cx, int cy, double radius, unsigned char index, bool fill, SImageBlock& block);

// An arc from the start to the end angle (degrees, clockwise from straight up), about one
// pixel of rim per step; filled as rays from the centre (a sector, centre included).
void DrawArc(int cx, int cy, double radius, int startDegrees, int endDegrees, unsigned char index, bool fill,
             SImageBlock& block);

class IFileWriter;

// The raster as an 8-bit palette PNG: `entries` palette entries of 3 bytes each, and a tRNS
// chunk of the single byte 0 that makes index 0 fully transparent and every other entry
// opaque. Returns the bytes written (0 when nothing could be written).
int WritePaletteImagePNG(const SImageBlock& block, const unsigned char* palette, int entries, IFileWriter* writer);

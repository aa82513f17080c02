/*
 * Draws lines, polygons, circles and arcs as palette indexes into a caller's byte raster and
 * encodes that raster as a PNG. The shapes end in SetImagePixel or in the two run helpers, which
 * do the clipping. Lines, filled polygons and circles also narrow their loops to the part that can
 * reach the raster, so huge coordinates cost little extra time. Coordinates are widened to 64 bits
 * before they are added or subtracted, as sums of int values could overflow.
 */
#include "UserAreaWebExtension/RasterDrawing.h"

#include "Data/PNGWriter.h"
#include "Runtime/BytePacking.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

const double kPi = 3.141592653589793;
const double kSqrt2 = 1.4142135623730951;

// Half away from zero, in the 64-bit range (a radius may put the rim far outside the int range).
long long RoundToLongLong(double value)
{
    if (std::isnan(value))
        return 0;
    double rounded = std::round(value);
    // The caps stay below the 64-bit limit of about 9.22e18, because converting a double outside
    // the target range is undefined.
    if (rounded >= 9.0e18)
        return 9000000000000000000LL;
    if (rounded <= -9.0e18)
        return -9000000000000000000LL;
    return static_cast<long long>(rounded);
}

void HorizontalRun(long long y, long long xFrom, long long xTo, unsigned char index, SImageBlock& block)
{
    if (y < 0 || y >= block.m_iHeight)
        return;
    // Both ends are inclusive. A run wholly left or right of the raster comes out of the clipping
    // with xFrom above xTo and draws nothing; the 1 added to the end pointer below is there
    // because std::fill excludes its end.
    xFrom = std::max(xFrom, 0LL);
    xTo = std::min(xTo, static_cast<long long>(block.m_iWidth) - 1);
    if (xFrom > xTo)
        return;
    std::fill(block.m_pbPixels + y * block.m_iWidth + xFrom, block.m_pbPixels + y * block.m_iWidth + xTo + 1, index);
}

void VerticalRun(long long x, long long yFrom, long long yTo, unsigned char index, SImageBlock& block)
{
    if (x < 0 || x >= block.m_iWidth)
        return;
    yFrom = std::max(yFrom, 0LL);
    yTo = std::min(yTo, static_cast<long long>(block.m_iHeight) - 1);
    for (long long y = yFrom; y <= yTo; ++y)
        block.m_pbPixels[y * block.m_iWidth + x] = index;
}

// The eight mirrored points (outline) or the four mirrored runs (filled) of one octant step.
void CircleStep(long long cx, long long cy, long long o, long long m, unsigned char index, bool fill,
                SImageBlock& block)
{
    if (fill)
    {
        // Here m is the half length of each run: with o = 3 and m = 4 the columns cx - 3 and cx +
        // 3 are filled from cy - 4 to cy + 4, and the rows cy - 3 and cy + 3 likewise. The centre
        // row and column are left to DrawCircle, since o starts at 1.
        VerticalRun(cx + o, cy - m, cy + m, index, block);
        VerticalRun(cx - o, cy - m, cy + m, index, block);
        HorizontalRun(cy + o, cx - m, cx + m, index, block);
        HorizontalRun(cy - o, cx - m, cx + m, index, block);
        return;
    }
    SetImagePixel(cx + o, cy + m, index, block);
    SetImagePixel(cx + o, cy - m, index, block);
    SetImagePixel(cx - o, cy + m, index, block);
    SetImagePixel(cx - o, cy - m, index, block);
    SetImagePixel(cx + m, cy + o, index, block);
    SetImagePixel(cx + m, cy - o, index, block);
    SetImagePixel(cx - m, cy + o, index, block);
    SetImagePixel(cx - m, cy - o, index, block);
}

// The offsets o (of 1 .. last) at which a step can touch the raster: one of cx ± o is a
// column or one of cy ± o a row of it. Sorted and merged.
std::vector<std::pair<long long, long long>> VisibleOffsets(long long cx, long long cy, long long last,
                                                            const SImageBlock& block)
{
    long long w = block.m_iWidth, h = block.m_iHeight;
    // Each pair solves one condition for o, for example 0 <= cx + o <= w - 1. For a 10 by 10
    // raster, cx = -100, cy = 5 and last = 200 they give 100..109, nothing, 1..4 and 1..5, which
    // merge into 1..5 and 100..109.
    std::vector<std::pair<long long, long long>> ranges = {
        {-cx, w - 1 - cx}, {cx - (w - 1), cx}, {-cy, h - 1 - cy}, {cy - (h - 1), cy}};
    std::vector<std::pair<long long, long long>> kept;
    for (auto& range : ranges)
    {
        range.first = std::max(range.first, 1LL);
        range.second = std::min(range.second, last);
        if (range.first <= range.second)
            kept.push_back(range);
    }
    // Merging compares only with the last kept range, so it relies on this order. Overlapping
    // ranges must become one, or the same offsets would be walked twice.
    std::sort(kept.begin(), kept.end());
    std::vector<std::pair<long long, long long>> merged;
    for (const auto& range : kept)
    {
        if (!merged.empty() && range.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return merged;
}

} // namespace

void SetImagePixel(long long x, long long y, unsigned char index, SImageBlock& block)
{
    if (block.m_pbPixels == nullptr || x < 0 || y < 0 || x >= block.m_iWidth || y >= block.m_iHeight)
        return;
    // The 64-bit y keeps the offset calculation from overflowing an int on large rasters.
    block.m_pbPixels[y * block.m_iWidth + x] = index;
}

void DrawLine(int x0, int y0, int x1, int y1, unsigned char index, SImageBlock& block)
{
    // A line of one point has a major delta of 0, which the interpolation below would divide by.
    if (x0 == x1 && y0 == y1)
    {
        SetImagePixel(x0, y0, index, block);
        return;
    }
    long long dx = static_cast<long long>(x1) - x0;
    long long dy = static_cast<long long>(y1) - y0;
    // Stepping along the longer axis gives one pixel per step without gaps. From (0, 0) to (4, 2)
    // x is the major axis and the minor values 0.5, 1 and 1.5 round to 1, 1 and 2, giving (1, 1),
    // (2, 1) and (3, 2) between the ends.
    bool alongX = std::llabs(dx) > std::llabs(dy);
    long long major0 = alongX ? x0 : y0;
    long long minor0 = alongX ? y0 : x0;
    long long majorDelta = alongX ? dx : dy;
    long long minorDelta = alongX ? dy : dx;
    long long steps = std::llabs(majorDelta);
    long long direction = majorDelta > 0 ? 1 : -1;
    long long limit = alongX ? block.m_iWidth : block.m_iHeight;

    SetImagePixel(x0, y0, index, block);
    // Only the steps whose major coordinate lies inside the raster can set a pixel.
    long long first = 1, last = steps - 1;
    if (direction > 0)
    {
        // These bounds solve 0 <= major0 + direction * t < limit for t. A line starting at x =
        // -1000 and going right therefore begins at t = 1000 instead of testing a thousand
        // invisible pixels.
        first = std::max(first, -major0);
        last = std::min(last, limit - 1 - major0);
    }
    else
    {
        first = std::max(first, major0 - (limit - 1));
        last = std::min(last, major0);
    }
    for (long long t = first; t <= last; ++t)
    {
        long long major = major0 + direction * t;
        long long minor = mu::RoundToInt(static_cast<double>(minor0) +
                                         static_cast<double>(major - major0) * static_cast<double>(minorDelta) /
                                             static_cast<double>(majorDelta));
        if (alongX)
            SetImagePixel(major, minor, index, block);
        else
            SetImagePixel(minor, major, index, block);
    }
    SetImagePixel(x1, y1, index, block);
}

void DrawPolygon(int count, const SImagePoint* points, unsigned char index, bool fill, SImageBlock& block)
{
    if (count <= 0 || points == nullptr)
        return;
    // Two points enclose no area, so they are drawn as a line there and back; a single point
    // becomes one pixel through the closing line.
    if (!fill || count < 3)
    {
        for (int i = 0; i + 1 < count; ++i)
            DrawLine(points[i].x, points[i].y, points[i + 1].x, points[i + 1].y, index, block);
        DrawLine(points[count - 1].x, points[count - 1].y, points[0].x, points[0].y, index, block);
        return;
    }

    int minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
    for (int i = 1; i < count; ++i)
    {
        minX = std::min(minX, points[i].x);
        maxX = std::max(maxX, points[i].x);
        minY = std::min(minY, points[i].y);
        maxY = std::max(maxY, points[i].y);
    }
    // An edge adds at most one crossing per row, so one slot per point is enough.
    std::vector<int> crossings(static_cast<size_t>(count));
    // Rows outside the raster set nothing.
    long long firstRow = std::max(static_cast<long long>(minY), 0LL);
    long long lastRow = std::min(static_cast<long long>(maxY), static_cast<long long>(block.m_iHeight) - 1);
    for (long long y = firstRow; y <= lastRow; ++y)
    {
        int found = 0;
        for (int i = 0, previous = count - 1; i < count; previous = i++)
        {
            long long ya = points[i].y, yb = points[previous].y;
            // The end with the smaller y is excluded and the other included, so a vertex where two
            // edges continue downwards counts once, and horizontal edges never count. An edge from
            // y = 0 to y = 14 crosses rows 1 to 14. This keeps the crossings of a closed polygon
            // even in number, as the pairing below needs.
            if ((ya < y && y <= yb) || (yb < y && y <= ya))
            {
                double xa = points[i].x, xb = points[previous].x;
                // For the triangle (0, 14), (10, 0), (20, 14), row 7 lies halfway down both
                // slanted edges and gives the crossings 5 and 15, so pixels 5 to 15 are filled.
                crossings[found++] = mu::RoundToInt(
                    xa + static_cast<double>(y - ya) / static_cast<double>(yb - ya) * (xb - xa));
            }
        }
        std::sort(crossings.begin(), crossings.begin() + found);
        // Sorted crossings alternate between entering and leaving the polygon, so each pair bounds
        // one inside span and the gaps between pairs stay empty.
        for (int k = 0; k + 1 < found; k += 2)
        {
            int left = crossings[k], right = crossings[k + 1];
            // The crossings ascend, so no later span can start further left and the row is
            // finished.
            if (left >= maxX)
                break;
            if (right <= minX)
                continue;
            HorizontalRun(y, std::max(left, minX), std::min(right, maxX), index, block);
        }
    }
}

void DrawCircle(int cx, int cy, double radius, unsigned char index, bool fill, SImageBlock& block)
{
    if (std::isnan(radius))
        return;
    // Limited before the conversion, because a larger or infinite radius does not fit the integer
    // type.
    long long R = static_cast<long long>(std::max(-9.0e18, std::min(9.0e18, std::trunc(radius))));
    long long x = cx, y = cy;
    if (!fill)
    {
        // The walk below starts at offset 1, so the four points on the axes, or the two centre
        // runs when filled, are set here. With radius 0 they fall together on the centre pixel.
        SetImagePixel(x, y - R, index, block);
        SetImagePixel(x, y + R, index, block);
        SetImagePixel(x - R, y, index, block);
        SetImagePixel(x + R, y, index, block);
    }
    else if (R >= 0)
    {
        VerticalRun(x, y - R, y + R, index, block);
        HorizontalRun(y, x - R, x + R, index, block);
    }
    if (R <= 0)
        return;

    double radiusSquared = radius * radius;
    auto rimAt = [&](long long o) {
        return RoundToLongLong(std::sqrt(radiusSquared - static_cast<double>(o) * static_cast<double>(o)));
    };
    // A step at o touches only columns x ± o and rows y ± o, so the walk goes straight to the
    // offsets that reach the raster; m entering offset o is always the rim at o - 1.
    for (const auto& range : VisibleOffsets(x, y, R, block))
    {
        long long m = range.first == 1 ? R : rimAt(range.first - 1);
        // Stopping once m falls below o ends the octant at the diagonal; the mirroring supplies
        // the rest. Radius 5 steps through (1, 5), (2, 5), (3, 4) and (4, 3), and then ends
        // because m is 3 at offset 5.
        for (long long o = range.first; o <= range.second && m >= o; ++o)
        {
            long long v = rimAt(o);
            if (m == v)
                CircleStep(x, y, o, m, index, fill, block);
            else
            {
                // When the rim has moved inwards, m is lowered first, so the old value is not
                // drawn again at this offset and each value down to the new rim is.
                for (--m; m >= v; --m)
                    CircleStep(x, y, o, m, index, fill, block);
            }
            m = v;
        }
    }
}

void DrawArc(int cx, int cy, double radius, int startDegrees, int endDegrees, unsigned char index, bool fill,
             SImageBlock& block)
{
    double start = startDegrees * kPi / 180;
    double end = endDegrees * kPi / 180;
    // This angle moves about 0.71 pixel along the rim, close enough to leave no gaps. For radius
    // 10 it is about 0.0708 radians, so a full turn takes 89 angles.
    double step = std::asin(1 / radius / kSqrt2);
    if (fill)
        SetImagePixel(cx, cy, index, block);
    if (!(end > start))
        return;
    // The end angle itself is excluded. Sine goes to x and cosine is subtracted from y, so angle 0
    // points straight up and growing angles turn clockwise.
    for (double angle = start; angle < end; angle += step)
    {
        double sine = std::sin(angle), cosine = std::cos(angle);
        if (!fill)
            SetImagePixel(static_cast<long long>(cx) + RoundToLongLong(sine * radius),
                          static_cast<long long>(cy) - RoundToLongLong(cosine * radius), index, block);
        else if (radius >= 0)
        {
            for (long long i = 0; i <= radius; ++i)
                SetImagePixel(static_cast<long long>(cx) + RoundToLongLong(static_cast<double>(i) * sine),
                              static_cast<long long>(cy) - RoundToLongLong(static_cast<double>(i) * cosine), index,
                              block);
        }
        // A radius below about 0.71 has no step (not a number) and a negative one a backward
        // step: one angle only, never an endless walk.
        if (!(step > 0))
            break;
    }
}

int WritePaletteImagePNG(const SImageBlock& block, const unsigned char* palette, int entries, IFileWriter* writer)
{
    static const unsigned char kTransparentFirst = 0;
    CPNGWriter png;
    // At 8 bits per palette index one raster byte is one PNG pixel, so the block's rows need no
    // repacking. The palette must hold at least 3 * entries bytes.
    png.SetResolution(block.m_iWidth, block.m_iHeight, CPNGWriter::ECT_PALETTE, 8);
    png.SetPaletteChunk(palette, 3 * entries);
    png.SetSimpleTransparencyChunk(&kTransparentFirst, 1);
    png.m_pbPixels = block.m_pbPixels;
    return png.Write(writer);
}

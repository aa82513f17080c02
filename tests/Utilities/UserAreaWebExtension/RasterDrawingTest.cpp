/*
 * Calls DrawLine, DrawPolygon, DrawCircle and DrawArc on small rasters of one byte per pixel and
 * checks what they leave there. Worked cases compare with pixels listed by hand; the wider sweeps
 * draw the same shape through the reference functions of markertest and compare every pixel by
 * value. Several tests also look at the guard bytes around the pixels, to catch writes outside
 * them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "UserAreaWebExtension/RasterDrawing.h"
#include "Utilities/UserAreaWebExtension/MarkerImageSupport.h"

namespace
{

using markertest::SRaster;
using Pixels = std::set<std::pair<int, int>>;

// A raster with guard bytes on both sides: a write outside the pixels shows in the guards.
class CGuardedRaster
{
public:
    // The whole buffer starts as guard bytes and only the pixels in the middle are cleared.
    // Block() hands out a pointer into m_vBytes, so the raster must outlive any use of the block.
    CGuardedRaster(int width, int height) : m_vBytes(kGuard + width * height + kGuard, kGuardByte)
    {
        m_block.m_iWidth = width;
        m_block.m_iHeight = height;
        m_block.m_pbPixels = m_vBytes.data() + kGuard;
        std::fill(m_block.m_pbPixels, m_block.m_pbPixels + width * height, 0);
    }

    SImageBlock& Block() { return m_block; }
    const SImageBlock& Block() const { return m_block; }
    // Reads without a bounds check: x and y must lie inside the raster. Rows follow each other
    // without padding, so in a raster 33 wide the pixel (2,1) is byte 35.
    int At(int x, int y) const { return m_block.m_pbPixels[y * m_block.m_iWidth + x]; }
    bool GuardsIntact() const
    {
        // The rear guard begins right after the last pixel. A write past the end of a row but
        // still within the pixels does not show here; it is left to the comparison of pixels.
        size_t area = static_cast<size_t>(m_block.m_iWidth) * m_block.m_iHeight;
        for (size_t i = 0; i < kGuard; ++i)
            if (m_vBytes[i] != kGuardByte || m_vBytes[kGuard + area + i] != kGuardByte)
                return false;
        return true;
    }
    Pixels Set() const
    {
        Pixels pixels;
        for (int y = 0; y < m_block.m_iHeight; ++y)
            for (int x = 0; x < m_block.m_iWidth; ++x)
                if (At(x, y) != 0)
                    pixels.insert({x, y});
        return pixels;
    }
    // The pixels that differ from the reference, as "(x,y) expected/actual" (at most 20).
    std::string Differences(const SRaster& reference) const
    {
        std::string text;
        // Raised only at a differing pixel, as && stops before it otherwise, so an empty text
        // means that the rasters agree everywhere.
        int shown = 0;
        for (int y = 0; y < m_block.m_iHeight; ++y)
            for (int x = 0; x < m_block.m_iWidth; ++x)
                if (reference.At(x, y) != At(x, y) && shown++ < 20)
                    text += "(" + std::to_string(x) + "," + std::to_string(y) + ") " +
                            std::to_string(reference.At(x, y)) + "/" + std::to_string(At(x, y)) + "\n";
        return text;
    }

private:
    static constexpr size_t kGuard = 64;
    // Must differ from every colour drawn here, which lie between 1 and 7, or a stray write could
    // leave a guard looking intact.
    static constexpr unsigned char kGuardByte = 0xA5;
    // Must keep its size after the constructor: a reallocation would leave m_block.m_pbPixels
    // pointing at freed memory.
    std::vector<unsigned char> m_vBytes;
    SImageBlock m_block;
};

std::vector<std::pair<long long, long long>> Wide(const std::vector<SImagePoint>& points)
{
    std::vector<std::pair<long long, long long>> wide;
    for (const auto& p : points)
        wide.push_back({p.x, p.y});
    return wide;
}

// Lists all set columns of the row and not just the two ends, so comparing it with Range also
// finds gaps.
std::vector<int> RowRun(const CGuardedRaster& raster, int y)
{
    std::vector<int> columns;
    for (int x = 0; x < raster.Block().m_iWidth; ++x)
        if (raster.At(x, y) != 0)
            columns.push_back(x);
    return columns;
}

std::vector<int> Range(int from, int to)
{
    std::vector<int> values;
    for (int v = from; v <= to; ++v)
        values.push_back(v);
    return values;
}

} // namespace

// The worked cases: exact pixels of short lines, a filled triangle's rows, a two-point fill, the
// extremes of a filled circle and arcs that have nothing to sweep.
TEST(RasterDrawing, WorkedCasesSetExactlyTheirPixels)
{
    struct SCase
    {
        const char* m_szName;
        int m_iWidth;
        int m_iHeight;
        std::function<void(SImageBlock&)> m_fDraw;
        Pixels m_setExpected;
    };
    const SImagePoint segment[] = {{1, 1}, {4, 3}};
    // On (0,0)-(3,1) the exact heights at x = 1 and 2 are 0.33 and 0.67, so y is rounded to 0 and
    // then 1. Arc angles are degrees with 0 at the top, growing clockwise: with centre (4,4) and
    // radius 3, angle 0 is (4,1) and angle 90 is (7,4). A negative radius puts angle 0 below the
    // centre, at (4,7).
    const SCase cases[] = {
        {"line (0,0)-(3,1)", 5, 3, [](SImageBlock& b) { DrawLine(0, 0, 3, 1, 1, b); }, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"line (3,1)-(0,0)", 5, 3, [](SImageBlock& b) { DrawLine(3, 1, 0, 0, 1, b); }, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"line of one point", 5, 3, [](SImageBlock& b) { DrawLine(2, 2, 2, 2, 1, b); }, {{2, 2}}},
        {"diagonal steps along y", 5, 5, [](SImageBlock& b) { DrawLine(0, 4, 3, 1, 1, b); },
         {{0, 4}, {1, 3}, {2, 2}, {3, 1}}},
        {"steep line", 3, 6, [](SImageBlock& b) { DrawLine(0, 0, 1, 5, 1, b); },
         {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}, {1, 5}}},
        {"filled two points are a segment", 6, 5, [&](SImageBlock& b) { DrawPolygon(2, segment, 1, true, b); },
         {{1, 1}, {2, 2}, {3, 2}, {4, 3}}},
        {"filled arc with end before start: centre only", 9, 9,
         [](SImageBlock& b) { DrawArc(4, 4, 3, 90, 90, 1, true, b); }, {{4, 4}}},
        {"outlined arc with end before start: nothing", 9, 9,
         [](SImageBlock& b) { DrawArc(4, 4, 3, 90, -90, 1, false, b); }, {}},
        {"tiny radius: one angle only", 9, 9, [](SImageBlock& b) { DrawArc(4, 4, 0.5, 0, 360, 1, false, b); },
         {{4, 3}}},
        // A negative radius steps the angle backwards: one angle, never an endless walk.
        {"negative radius: one angle only", 9, 9, [](SImageBlock& b) { DrawArc(4, 4, -3, 0, 90, 1, false, b); },
         {{4, 7}}},
        {"quarter arc outline", 9, 9, [](SImageBlock& b) { DrawArc(4, 4, 3, 0, 90, 1, false, b); },
         {{4, 1}, {5, 1}, {6, 2}, {7, 3}, {7, 4}}},
    };
    for (const auto& c : cases)
    {
        CGuardedRaster raster(c.m_iWidth, c.m_iHeight);
        c.m_fDraw(raster.Block());
        EXPECT_EQ(c.m_setExpected, raster.Set()) << c.m_szName;
        EXPECT_TRUE(raster.GuardsIntact()) << c.m_szName;
    }
}

TEST(RasterDrawing, FilledTriangleLeavesTheApexRowEmptyAndCoversTheBase)
{
    const SImagePoint triangle[] = {{0, 14}, {10, 0}, {20, 14}};
    CGuardedRaster raster(21, 15);
    // At row 1 the sides cross at 10 - 10 / 14 = 9.3 and 10 + 10 / 14 = 10.7, which gives columns
    // 9 to 11; at row 14 they reach 0 and 20.
    DrawPolygon(3, triangle, 7, true, raster.Block());
    EXPECT_TRUE(RowRun(raster, 0).empty());
    EXPECT_EQ(Range(9, 11), RowRun(raster, 1));
    EXPECT_EQ(Range(0, 20), RowRun(raster, 14));
    EXPECT_EQ(7, raster.At(10, 7));
}

TEST(RasterDrawing, FilledCircleTouchesItsFourExtremesAndLeavesTheCorners)
{
    CGuardedRaster raster(22, 22);
    DrawCircle(11, 11, 10, 1, true, raster.Block());
    // Three columns off the centre the rim is sqrt(100 - 9) = 9.5 high, which rounds to 10 and so
    // still belongs to this row; four columns off it is sqrt(100 - 16) = 9.2 and does not. Hence
    // 11 - 3 to 11 + 3.
    EXPECT_EQ(Range(8, 14), RowRun(raster, 1));
    EXPECT_EQ(Range(8, 14), RowRun(raster, 21));
    EXPECT_TRUE(RowRun(raster, 0).empty());
    EXPECT_EQ(1, raster.At(1, 11));
    EXPECT_EQ(1, raster.At(21, 11));
    EXPECT_EQ(0, raster.At(0, 11));
    for (auto corner : {std::make_pair(1, 1), {21, 1}, {1, 21}, {21, 21}, {0, 0}})
        EXPECT_EQ(0, raster.At(corner.first, corner.second));
    EXPECT_EQ(Range(1, 21), RowRun(raster, 11));
}

// Lines of every direction and slope, against the exact reference.
TEST(RasterDrawing, LinesMatchTheReference)
{
    std::mt19937 random(20261216);
    // Reaches beyond the 33 x 31 raster on each side, so lines also start or end outside and have
    // to be clipped.
    std::uniform_int_distribution<int> coordinate(-8, 40);
    for (int i = 0; i < 400; ++i)
    {
        int x0 = coordinate(random), y0 = coordinate(random), x1 = coordinate(random), y1 = coordinate(random);
        CGuardedRaster raster(33, 31);
        DrawLine(x0, y0, x1, y1, 3, raster.Block());
        SRaster reference(33, 31);
        markertest::Line(reference, x0, y0, x1, y1, 3);
        ASSERT_EQ("", raster.Differences(reference)) << x0 << "," << y0 << " - " << x1 << "," << y1;
        ASSERT_TRUE(raster.GuardsIntact());
    }
}

// Convex and concave polygons, outlined and filled, partly outside the raster.
TEST(RasterDrawing, PolygonsMatchTheReference)
{
    const std::vector<std::vector<SImagePoint>> fixed = {
        {{0, 14}, {10, 0}, {20, 14}},
        {{3, 3}, {20, 3}, {20, 12}, {3, 12}},
        {{0, 10}, {30, 10}, {40, -10}, {29, 0}, {29, -15}, {26, -15}, {26, -20}, {23, -20}, {23, 0}, {16, 0},
         {16, -15}, {13, -15}, {13, -20}, {10, -20}, {10, 0}, {5, 3}, {-5, -2}, {-10, 0}},
        {{2, 2}, {25, 20}, {25, 2}, {2, 20}}, // crossing itself: even-odd
        {{-10, 5}, {15, -7}, {40, 15}, {5, 35}},
    };
    std::mt19937 random(7);
    std::uniform_int_distribution<int> coordinate(-6, 36);
    // Counts of one and two are wanted: such polygons have no area but must still match when
    // filled.
    std::uniform_int_distribution<int> count(1, 9);
    std::vector<std::vector<SImagePoint>> polygons = fixed;
    for (int i = 0; i < 300; ++i)
    {
        std::vector<SImagePoint> points(count(random));
        for (auto& p : points)
            p = {coordinate(random), coordinate(random)};
        polygons.push_back(points);
    }
    for (const auto& points : polygons)
        for (bool fill : {false, true})
        {
            CGuardedRaster raster(31, 29);
            const std::vector<SImagePoint>& shifted = points;
            DrawPolygon(static_cast<int>(shifted.size()), shifted.data(), 2, fill, raster.Block());
            SRaster reference(31, 29);
            markertest::Polygon(reference, Wide(shifted), 2, fill);
            ASSERT_EQ("", raster.Differences(reference)) << "fill " << fill << ", " << points.size() << " points";
            ASSERT_TRUE(raster.GuardsIntact());
        }
}

// Circles of whole radii, inside, across the edges and far larger than the raster.
TEST(RasterDrawing, CirclesMatchTheReference)
{
    struct SCase
    {
        int m_iX, m_iY, m_iRadius;
    };
    std::vector<SCase> cases;
    // Radius 16 just fits the width, 0 to 32, but passes the top and the bottom by one row, -1 to
    // 31.
    for (int radius = 0; radius <= 16; ++radius)
        cases.push_back({16, 15, radius});
    // With (16,15,40) the raster lies wholly inside the rim: the outline sets nothing and the fill
    // everything. The huge circles still pass through the raster: (3,100005) with radius 100000
    // has its top at y = 5, and (-100000,-100000) is 141421.4 away from the corner (0,0), so
    // radius 141430 crosses the diagonal just inside.
    const SCase edges[] = {{0, 0, 9},     {-5, 10, 12},   {40, 3, 20},  {16, 15, 40},
                           {16, -30, 35}, {3, 100005, 100000}, {100010, 15, 100000}, {-100000, -100000, 141430}};
    cases.insert(cases.end(), std::begin(edges), std::end(edges));
    for (const auto& c : cases)
        for (bool fill : {false, true})
        {
            CGuardedRaster raster(33, 31);
            DrawCircle(c.m_iX, c.m_iY, c.m_iRadius, 4, fill, raster.Block());
            SRaster reference(33, 31);
            markertest::Circle(reference, c.m_iX, c.m_iY, c.m_iRadius, 4, fill);
            ASSERT_EQ("", raster.Differences(reference))
                << "centre " << c.m_iX << "," << c.m_iY << " radius " << c.m_iRadius << " fill " << fill;
            ASSERT_TRUE(raster.GuardsIntact());
        }
}

// An outlined circle is a closed ring: every rim pixel has a rim neighbour on both sides.
TEST(RasterDrawing, CircleOutlineHasNoHoles)
{
    for (int radius = 2; radius <= 60; ++radius)
    {
        // The rim runs from 1 to 2 * radius + 1, leaving one empty pixel all round; the neighbour
        // reads below rely on it, as At does not check bounds.
        CGuardedRaster raster(2 * radius + 3, 2 * radius + 3);
        DrawCircle(radius + 1, radius + 1, radius, 1, false, raster.Block());
        for (const auto& p : raster.Set())
        {
            int neighbours = 0;
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    if ((dx != 0 || dy != 0) && raster.At(p.first + dx, p.second + dy) != 0)
                        ++neighbours;
            ASSERT_GE(neighbours, 2) << "radius " << radius << " at " << p.first << "," << p.second;
        }
    }
}

TEST(RasterDrawing, ArcsMatchTheReference)
{
    struct SCase
    {
        int m_iX, m_iY;
        double m_dRadius;
        int m_iStart, m_iEnd;
    };
    // (20,20,20) just fits the 41 pixels. (-3,8,14) sweeps the left half from a centre already
    // left of the raster, so nothing is expected inside.
    const SCase cases[] = {{20, 20, 20, -90, 90}, {10, 12, 9, 0, 360}, {15, 15, 30, 45, 200},
                           {-3, 8, 14, -180, 0},  {16, 16, 1, 0, 90},   {16, 16, 6.5, 10, 350}};
    for (const auto& c : cases)
        for (bool fill : {false, true})
        {
            CGuardedRaster raster(41, 41);
            DrawArc(c.m_iX, c.m_iY, c.m_dRadius, c.m_iStart, c.m_iEnd, 5, fill, raster.Block());
            SRaster reference(41, 41);
            markertest::Arc(reference, c.m_iX, c.m_iY, c.m_dRadius, c.m_iStart, c.m_iEnd, 5, fill);
            ASSERT_EQ("", raster.Differences(reference)) << "radius " << c.m_dRadius << " fill " << fill;
        }
}

// The upper half disc: from the left through the top to the right, nothing below the centre row.
TEST(RasterDrawing, HalfDiscArcCoversTheUpperSide)
{
    CGuardedRaster raster(21, 21);
    DrawArc(10, 10, 10, -90, 90, 1, true, raster.Block());
    EXPECT_EQ(1, raster.At(10, 0));
    EXPECT_EQ(1, raster.At(0, 10));
    EXPECT_EQ(1, raster.At(10, 5));
    for (int y = 11; y < 21; ++y)
        EXPECT_TRUE(RowRun(raster, y).empty()) << y;
}

// Coordinates far outside the raster, up to the ends of the int range: only the inside pixels
// are set, nothing outside the pixel bytes is touched, and the drawing ends at once.
TEST(RasterDrawing, FarCoordinatesClipToTheRaster)
{
    CGuardedRaster raster(16, 12);
    // The two ends are 4294967295 apart, more than a 32-bit int holds, and walking that many steps
    // would take far too long for a test.
    DrawLine(INT_MIN, 5, INT_MAX, 5, 1, raster.Block());
    EXPECT_EQ(Range(0, 15), RowRun(raster, 5));
    DrawLine(3, INT_MIN, 3, INT_MAX, 2, raster.Block());
    EXPECT_EQ(2, raster.At(3, 0));
    EXPECT_EQ(2, raster.At(3, 11));
    // Halving keeps each difference of coordinates within an int, 1073741823 + 1073741824 =
    // 2147483647, but the product of two such differences needs 64 bits.
    const SImagePoint huge[] = {{INT_MIN / 2, INT_MIN / 2}, {INT_MAX / 2, INT_MIN / 2}, {0, INT_MAX / 2}};
    CGuardedRaster filled(16, 12);
    DrawPolygon(3, huge, 3, true, filled.Block());
    EXPECT_EQ(16u * 12u, filled.Set().size()); // the raster lies inside the triangle
    DrawCircle(8, 6, 2.0e9, 4, true, filled.Block());
    // The radius is far beyond the int range, and the rim runs nowhere near the raster, so no
    // pixel is due from this call.
    DrawCircle(INT_MAX, INT_MIN, 1.0e18, 4, false, filled.Block());
    EXPECT_EQ(4, filled.At(0, 0)); // inside the huge disc
    EXPECT_TRUE(raster.GuardsIntact());
    EXPECT_TRUE(filled.GuardsIntact());
}

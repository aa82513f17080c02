/*
 * Checks the star and triangle markers in two steps: first the bare points of BuildStarPolygon,
 * then whole pictures. For a picture, DrawMarker takes a marker name and a query string and gives
 * a result and the file's bytes, which ReadPalettePNG decodes into palette indexes and colours.
 * Compose draws the same shape with the reference rasteriser, and Differences gives an empty text
 * when both pictures agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "UserAreaWebExtension/PolygonBuilder.h"
#include "Utilities/UserAreaWebExtension/BuilderTestSupport.h"
#include "Utilities/UserAreaWebExtension/MarkerImageSupport.h"
#include "Utilities/UserAreaWebExtension/MarkerShapes.h"

using markertest::Compose;
using markertest::Poly;

namespace
{

// Serves both as the expected points and as the reference shape. Its y axis points up, so the star
// cases below set m_bFlip, while the triangles, already in raster coordinates, do not.
const std::vector<std::pair<long long, long long>> kStar5 = markertest::Star5Size50();

} // namespace

TEST(PolygonBuilder, StarPointsStartAtTheTopTipAndAlternate)
{
    std::vector<SImagePoint> points;
    BuildStarPolygon(5, 50, points);
    // A wrong count must end the test here, since the loop indexes both lists.
    ASSERT_EQ(kStar5.size(), points.size());
    for (size_t k = 0; k < points.size(); ++k)
    {
        EXPECT_EQ(kStar5[k].first, points[k].x) << k;
        EXPECT_EQ(kStar5[k].second, points[k].y) << k;
    }
    // The vector still holds the ten points of the first star, so this also shows that the builder
    // empties it.
    BuildStarPolygon(0, 50, points);
    EXPECT_TRUE(points.empty());
    // The count follows the spikes and not the size: three spikes still give six points, all at
    // the origin.
    BuildStarPolygon(3, 0, points);
    ASSERT_EQ(6u, points.size());
    for (const auto& p : points)
        EXPECT_TRUE(p.x == 0 && p.y == 0);
}

// Triangles and stars against the reference: moved to the origin, scaled by truncation so
// that the larger side becomes size + 1, drawn with one colour.
TEST(PolygonBuilder, PicturesMatchTheReferenceDrawing)
{
    struct SCase
    {
        const char* m_szName;
        std::string m_sQuery;
        std::vector<std::pair<long long, long long>> m_vPoints;
        bool m_bFlip;
        // 0 where the query names no size; the shape then keeps its own, so 20 x 14 gives 21 x 15
        // pixels.
        int m_iSize;
        bool m_bFill;
        int m_iColor;
        int m_iWidth;
        int m_iHeight;
    };
    const auto up = markertest::TriangleUp(), down = markertest::TriangleDown();
    const auto left = markertest::TriangleLeft(), right = markertest::TriangleRight();
    // The star spans 46 x 45 before scaling: 46 becomes 50, and 45 x 50 / 46 = 48.9 is cut to 48,
    // hence 51 x 49 pixels.
    const SCase cases[] = {
        {"triangle-up", "size=20", up, false, 20, false, 0xFF0000, 21, 15},
        {"triangle-up", "size=40&fill=yes", up, false, 40, true, 0xFF0000, 41, 29},
        {"triangle-up", "size=33&fill=Yes&color=%2300ff00", up, false, 33, true, 0x00FF00, 34, 24},
        {"triangle-down", "fill=true", down, false, 0, true, 0xFF0000, 21, 15},
        {"triangle-left", "", left, false, 0, false, 0xFF0000, 15, 21},
        {"triangle-right", "size=7&fill=y", right, false, 7, true, 0xFF0000, 5, 8}, // 14 x 7 / 20 = 4.9
        {"star", "size=50&spikes=5", kStar5, true, 50, false, 0x0000FF, 51, 49},
        {"star", "size=50&spikes=5&fill=yes", kStar5, true, 50, true, 0x0000FF, 51, 49},
    };
    for (const auto& c : cases)
    {
        markertest::SDrawn drawn = markertest::DrawMarker(c.m_szName, c.m_sQuery);
        ASSERT_EQ(0, drawn.m_iResult) << c.m_szName;
        markertest::SPaletteImage image = markertest::ReadPalettePNG(drawn.m_sFile);
        ASSERT_TRUE(image.m_bValid) << c.m_szName;
        EXPECT_EQ(c.m_iWidth, image.m_iWidth) << c.m_szName << " " << c.m_sQuery;
        EXPECT_EQ(c.m_iHeight, image.m_iHeight) << c.m_szName << " " << c.m_sQuery;
        // Index 0 is the background and index 1 the one drawing colour.
        ASSERT_EQ(2, image.Entries());
        EXPECT_EQ(c.m_iColor, image.ColorOf(1));
        markertest::SPicture expected = Compose({Poly(c.m_vPoints, c.m_iColor, c.m_bFill)}, c.m_bFlip, c.m_iSize, true);
        EXPECT_EQ("", markertest::Differences(expected, markertest::Colors(image))) << c.m_szName << " " << c.m_sQuery;
    }
    // The larger side is exactly size + 1, whatever the ratio: a star of size 62 is 58 x 56
    // before scaling.
    markertest::SPaletteImage scaled = markertest::ReadPalettePNG(markertest::DrawMarker("star", "size=62").m_sFile);
    ASSERT_TRUE(scaled.m_bValid);
    EXPECT_EQ(63, scaled.m_iWidth);
    EXPECT_EQ(60, scaled.m_iHeight); // 56 x 62 / 58 = 59.9, truncated
    // The first spike points up: the top row holds the tip alone.
    markertest::SPaletteImage star = markertest::ReadPalettePNG(markertest::DrawMarker("star", "size=50").m_sFile);
    ASSERT_TRUE(star.m_bValid);
    int top = 0;
    for (int x = 0; x < star.m_iWidth; ++x)
        top += star.At(x, 0) != 0 ? 1 : 0;
    EXPECT_EQ(1, top);
    // The tip lies 23 right of the leftmost point, and 23 x 50 / 46 = 25.
    EXPECT_NE(0, star.At(25, 0));
}

// A colour is hexadecimal after '#', decimal otherwise; "0x" reads as decimal 0, black.
TEST(PolygonBuilder, ColourForms)
{
    struct SCase
    {
        const char* m_szColor;
        int m_iExpected;
    };
    // %23 is '#' in URL form, and 16711680 is 0xFF0000 in decimal. The empty value gives black and
    // not the red that a triangle gets without a color field.
    const SCase cases[] = {{"%23FF0000", 0xFF0000}, {"16711680", 0xFF0000}, {"%2300ff7f", 0x00FF7F},
                           {"0x00FF00", 0x000000},  {"255", 0x0000FF},      {"", 0x000000}};
    for (const auto& c : cases)
    {
        markertest::SPaletteImage image =
            markertest::ReadPalettePNG(markertest::DrawMarker("triangle-down", std::string("color=") + c.m_szColor).m_sFile);
        ASSERT_TRUE(image.m_bValid) << c.m_szColor;
        EXPECT_EQ(c.m_iExpected, image.ColorOf(1)) << c.m_szColor;
    }
}

// Nothing to draw writes nothing: a star without spikes. Without a size it is one pixel.
TEST(PolygonBuilder, DegenerateStars)
{
    for (const char* query : {"size=50&spikes=0", "size=50&spikes=-4"})
    {
        markertest::SDrawn drawn = markertest::DrawMarker("star", query);
        EXPECT_EQ(1, drawn.m_iResult) << query;
        EXPECT_EQ("", drawn.m_sFile) << query;
    }
    // A missing size acts like 0, so all ten points fall on the origin.
    markertest::SDrawn dot = markertest::DrawMarker("star", "spikes=5");
    EXPECT_EQ(0, dot.m_iResult);
    markertest::SPaletteImage image = markertest::ReadPalettePNG(dot.m_sFile);
    ASSERT_TRUE(image.m_bValid);
    EXPECT_EQ(1, image.m_iWidth);
    EXPECT_EQ(1, image.m_iHeight);
    EXPECT_EQ(1, image.At(0, 0));
}

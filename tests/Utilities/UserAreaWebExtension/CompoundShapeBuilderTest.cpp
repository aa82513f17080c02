#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UserAreaWebExtension/CompoundShapeBuilder.h"
#include "Utilities/UserAreaWebExtension/BuilderTestSupport.h"
#include "Utilities/UserAreaWebExtension/MarkerImageSupport.h"
#include "Utilities/UserAreaWebExtension/MarkerShapes.h"

using namespace markertest;

// Each composite picture, natural and resized, against the same picture drawn by the test's
// own rasteriser from the shape lists: same size, same colour or transparency at every pixel,
// one palette entry per shape plus the background.
TEST(CompoundShapeBuilder, PicturesMatchTheReferenceDrawing)
{
    struct SCase
    {
        const char* m_szName;
        std::string m_sQuery;
        std::vector<SShape> m_vShapes;
        bool m_bFlip;
        int m_iSize;
    };
    const SCase cases[] = {
        {"cart", "", Cart(), true, 0},
        {"cart", "size=20", Cart(), true, 20},
        {"car", "", Car(0xFF0000), true, 0},
        {"car", "size=20", Car(0xFF0000), true, 20},
        {"car", "size=100&color=%2300C0FF", Car(0x00C0FF), true, 100},
        {"cap", "", Cap(false), true, 0},
        {"cap", "size=33", Cap(false), true, 33},
        {"police cap", "", Cap(true), true, 0},
        {"police cap", "size=20", Cap(true), true, 20},
        {"alarm flash", "", AlarmFlash(), true, 0},
        {"alarm flash", "size=45", AlarmFlash(), true, 45},
        {"dog", "", Dog(), true, 0},
        {"dog", "size=50", Dog(), true, 50},
        {"man", "", Man(), true, 0},
        {"man", "size=50", Man(), true, 50},
        {"aim", "size=40", Aim(0x000000), false, 40},
        {"aim", "size=17&color=%23FF00FF", Aim(0xFF00FF), false, 17},
        {"coned pin", "", ConedPin(), true, 0},
        {"coned pin", "size=40", ConedPin(), true, 40},
        {"coned pin", "size=64", ConedPin(), true, 64},
    };
    for (const auto& c : cases)
    {
        markertest::SDrawn drawn = markertest::DrawMarker(c.m_szName, c.m_sQuery);
        ASSERT_EQ(0, drawn.m_iResult) << c.m_szName;
        markertest::SPaletteImage image = markertest::ReadPalettePNG(drawn.m_sFile);
        ASSERT_TRUE(image.m_bValid) << c.m_szName << " " << c.m_sQuery;
        markertest::SPicture expected = Compose(c.m_vShapes, c.m_bFlip, c.m_iSize);
        EXPECT_EQ("", markertest::Differences(expected, markertest::Colors(image)))
            << c.m_szName << " " << c.m_sQuery;
        EXPECT_EQ(expected.m_iPaletteEntries, image.Entries()) << c.m_szName;
    }
}

// The worked sizes and palettes, and the aim's inside: transparent between the dot and the
// ring but for the four ticks.
TEST(CompoundShapeBuilder, WorkedSizesAndPalettes)
{
    struct SCase
    {
        const char* m_szName;
        const char* m_szQuery;
        int m_iWidth;
        int m_iHeight;
        int m_iEntries;
    };
    const SCase cases[] = {
        {"car", "", 41, 26, 6},          // x -20..20, y -5..20 with the wheels
        {"car", "size=20", 21, 14, 6},   // 25 x 0.5 = 12.5 rounds to 13
        {"aim", "size=40", 41, 41, 8},   // its own size: the coordinates kept
        {"man", "", 71, 112, 16},        // the background and one entry per shape
        {"cap", "", 27, 34, 3},
        {"car", "size=92", 93, 59, 6},   // 25 x 92 / 40 = 57.5 exactly, rounded up
    };
    for (const auto& c : cases)
    {
        markertest::SPaletteImage image = markertest::ReadPalettePNG(markertest::DrawMarker(c.m_szName, c.m_szQuery).m_sFile);
        ASSERT_TRUE(image.m_bValid) << c.m_szName;
        EXPECT_EQ(c.m_iWidth, image.m_iWidth) << c.m_szName << " " << c.m_szQuery;
        EXPECT_EQ(c.m_iHeight, image.m_iHeight) << c.m_szName << " " << c.m_szQuery;
        EXPECT_EQ(c.m_iEntries, image.Entries()) << c.m_szName << " " << c.m_szQuery;
    }

    markertest::SPaletteImage aim = markertest::ReadPalettePNG(markertest::DrawMarker("aim", "size=40").m_sFile);
    ASSERT_TRUE(aim.m_bValid);
    auto transparent = [&](int dx, int dy) { return aim.AlphaOf(aim.At(20 + dx, 20 + dy)) == 0; };
    EXPECT_FALSE(transparent(0, 0));   // the dot
    EXPECT_TRUE(transparent(5, 5));    // between the dot and the ring
    EXPECT_TRUE(transparent(0, 10));   // short of a tick
    EXPECT_FALSE(transparent(0, 13));  // a tick
    EXPECT_FALSE(transparent(-15, 0)); // a tick
    EXPECT_TRUE(transparent(-14, 6));  // beside a tick, inside the ring
    EXPECT_FALSE(transparent(0, -20)); // the ring
    EXPECT_TRUE(transparent(-20, -20)); // the corner
}

// Two shapes of one colour still take two palette entries; a negative colour takes none and
// punches a transparent hole; the shading keeps each channel within a byte.
TEST(CompoundShapeBuilder, PaletteEntriesFollowTheShapes)
{
    CCompoundShapeBuilder builder;
    const SImagePoint square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    builder.AddPolygon(4, square, 0x336699, true);
    builder.AddCircle(5, 5, 2, -1, true);
    builder.AddCircle(5, 5, 0, 0x336699, true);
    builder.AddPolygon(1, square, 0x111111, true); // fewer than 2 points: not a shape
    EXPECT_EQ(3, builder.GetNumberOfShapes());
    CMemBlockPtr block;
    ASSERT_EQ(0, builder.DrawShapes(&block));
    markertest::SPaletteImage image =
        markertest::ReadPalettePNG(std::string(reinterpret_cast<const char*>(block.GetData()), block.GetPos()));
    ASSERT_TRUE(image.m_bValid);
    ASSERT_EQ(4, image.Entries());
    EXPECT_EQ(0x336699, image.ColorOf(1));
    EXPECT_EQ(0x336699, image.ColorOf(2));
    EXPECT_EQ(0x000000, image.ColorOf(3)); // taken by no shape
    EXPECT_EQ(1, image.At(1, 1));
    EXPECT_EQ(0, image.At(4, 5));          // the hole
    EXPECT_EQ(2, image.At(5, 5));          // drawn over the hole
    EXPECT_EQ(0, image.m_vTransparency[0]);

    CCompoundShapeBuilder empty;
    CMemBlockPtr nothing;
    EXPECT_EQ(1, empty.DrawShapes(&nothing));
    EXPECT_EQ(0u, nothing.GetPos());

    struct SMult
    {
        int m_iColor;
        double m_dFactor;
        int m_iExpected;
    };
    const SMult mults[] = {{0x0000FF, 0.7, 0x0000B2}, {0xFFFFFF, 0.5, 0x7F7F7F}, {0x808080, 3.0, 0xFFFFFF},
                           {0x102030, 0.0, 0x000000}, {0xFF3800, 0.6, 0x992100}, {0x123456, -1.0, 0x000000}};
    for (const auto& m : mults)
        EXPECT_EQ(m.m_iExpected, ColorMult(m.m_iColor, m.m_dFactor)) << std::hex << m.m_iColor << " " << m.m_dFactor;
}

/*
 * Draws circle markers from URL queries through DrawMarker, decodes each PNG into a palette image
 * and compares it pixel by pixel with a circle rasterised in the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "Utilities/UserAreaWebExtension/BuilderTestSupport.h"
#include "Utilities/UserAreaWebExtension/MarkerImageSupport.h"

// The circle sets its own picture: a square of 2 x radius + 2 with the circle centred at
// radius + 1, compared with the reference circle.
TEST(CircleBuilder, PicturesMatchTheReferenceCircle)
{
    struct SCase
    {
        std::string m_sQuery;
        int m_iRadius;
        bool m_bFill;
        int m_iColor;
    };
    // The empty query pins the defaults: radius 10, outline only, red. Colours come in two
    // spellings: %23 is an encoded #, so %23000080 is hex, while 65280 is decimal for 0x00FF00.
    const SCase cases[] = {{"", 10, false, 0xFF0000},
                           {"radius=10&fill=yes", 10, true, 0xFF0000},
                           {"radius=0", 0, false, 0xFF0000},
                           {"radius=1&fill=yes&color=%23000080", 1, true, 0x000080},
                           {"radius=37&color=65280", 37, false, 0x00FF00},
                           {"radius=255&fill=yes", 255, true, 0xFF0000}};
    for (const auto& c : cases)
    {
        markertest::SDrawn drawn = markertest::DrawMarker("circle", c.m_sQuery);
        // A name the bank doesn't know leaves the result at -1, so it stops here too.
        ASSERT_EQ(0, drawn.m_iResult) << c.m_sQuery;
        markertest::SPaletteImage image = markertest::ReadPalettePNG(drawn.m_sFile);
        ASSERT_TRUE(image.m_bValid) << c.m_sQuery;
        // Radius 0 gives a 2 x 2 picture, radius 255 one of 512 x 512.
        int side = 2 * c.m_iRadius + 2;
        ASSERT_EQ(side, image.m_iWidth) << c.m_sQuery;
        ASSERT_EQ(side, image.m_iHeight) << c.m_sQuery;
        // Background plus circle colour; entry 1 is read next, so a shorter palette must stop the
        // test.
        ASSERT_EQ(2, image.Entries());
        EXPECT_EQ(c.m_iColor, image.ColorOf(1)) << c.m_sQuery;
        markertest::SRaster reference(side, side);
        markertest::Circle(reference, c.m_iRadius + 1, c.m_iRadius + 1, c.m_iRadius, 1, c.m_bFill);
        markertest::SPicture expected;
        expected.m_iWidth = expected.m_iHeight = side;
        for (int value : reference.m_vPixels)
            expected.m_vColors.push_back(value == 0 ? -1 : c.m_iColor);
        EXPECT_EQ("", markertest::Differences(expected, markertest::Colors(image))) << c.m_sQuery;
    }
}

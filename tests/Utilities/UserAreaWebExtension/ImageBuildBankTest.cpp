/*
 * Drives the marker image builders through CImageBuildBank and checks both the lookup and the
 * pictures. The bank gives each builder's name and parameter table; a query string built from them
 * goes to DrawMarker, and the resulting file goes to ReadPalettePNG, which checks the chunk CRCs
 * and inflates the pixels. Tests loop over the bank rather than a list of names, so a newly added
 * builder is drawn without further edits, though the expected order and count must be updated. An
 * image's palette and indices are only used once m_bValid has been asserted.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Utilities/UserAreaWebExtension/BuilderTestSupport.h"
#include "Utilities/UserAreaWebExtension/MarkerImageSupport.h"

using markertest::DrawMarker;
using markertest::ReadPalettePNG;

TEST(ImageBuildBank, ListsTheFifteenBuildersInMenuOrderAndFindsThemByExactName)
{
    const std::vector<std::string> order = {"alarm flash", "aim",        "cart",          "car",          "cap",
                                            "circle",      "coned pin",  "dog",           "man",          "police cap",
                                            "star",        "triangle-up", "triangle-down", "triangle-left", "triangle-right"};
    CImageBuildBank bank;
    // Fatal on a mismatch, because the loop below indexes order with the bank's own count and a
    // longer bank would read past the vector.
    ASSERT_EQ(static_cast<int>(order.size()), bank.GetNumberOfBuilders());
    for (int i = 0; i < bank.GetNumberOfBuilders(); ++i)
    {
        EXPECT_EQ(order[i], bank.GetImageBuilder(i)->GetName());
        // Compares pointers, so lookup by name must return the very object held at that index, not
        // an equal one.
        EXPECT_EQ(bank.GetImageBuilder(i), bank.GetImageBuilderByName(order[i].c_str()));
    }
    EXPECT_EQ(nullptr, bank.GetImageBuilder(15));
    EXPECT_EQ(nullptr, bank.GetImageBuilder(-1));
    // Near misses of real names: other case, a trailing space, a bare prefix of "triangle-up", and
    // an underscore for the space in "police cap".
    for (const char* unknown : {"Car", "car ", "triangle", "", "police_cap"})
        EXPECT_EQ(nullptr, bank.GetImageBuilderByName(unknown)) << unknown;
    EXPECT_EQ(nullptr, bank.GetImageBuilderByName(nullptr));
}

// Every builder's output, with its defaults, its form's defaults, the smallest and the largest
// size and filled, is a PNG that pngcheck accepts: 8-bit palette, index 0 alone transparent.
TEST(ImageBuildBank, EveryBuilderWritesAPaletteImageThatPngcheckAccepts)
{
    REQUIRE_TOOL("pngcheck", "pngcheck");
    CImageBuildBank bank;
    for (int i = 0; i < bank.GetNumberOfBuilders(); ++i)
    {
        IImageBuilder* listed = bank.GetImageBuilder(i);
        // The query the parameters form sends with its defaults.
        const SImageBuildParameterDef* table = nullptr;
        int entries = listed->GetParametersDef(&table);
        ASSERT_GT(entries, 0);
        std::string formDefaults;
        for (int k = 0; k < entries; ++k)
        {
            std::string value = table[k].m_szDefaultValue;
            // A leading '#' is percent-encoded as in a URL, where a bare one would start the
            // fragment: "#ff0000" is sent as "%23ff0000".
            if (!value.empty() && value[0] == '#')
                value = "%23" + value.substr(1);
            formDefaults += (k ? "&" : "") + ImageBuildFieldName(table[k].m_szName) + "=" + value;
        }
        // Every builder gets the same four queries, including parameters that its own table may
        // not list; these must not make it fail.
        for (const std::string& query : {std::string(), formDefaults, std::string("size=1&radius=1&fill=yes"),
                                         std::string("size=511&radius=255&spikes=64&fill=yes")})
        {
            markertest::SDrawn drawn = DrawMarker(listed->GetName(), query);
            ASSERT_TRUE(drawn.m_bFound);
            ASSERT_EQ(0, drawn.m_iResult) << listed->GetName() << " " << query;
            EXPECT_EQ("", markertest::PngcheckComplaint(drawn.m_sFile)) << listed->GetName() << " " << query;
            markertest::SPaletteImage image = ReadPalettePNG(drawn.m_sFile);
            ASSERT_TRUE(image.m_bValid) << listed->GetName() << " " << query;
            // The reader appends each chunk type as it walks the file, so this one string pins the
            // order, a single IDAT and the absence of extra chunks.
            EXPECT_EQ("IHDR PLTE tRNS IDAT IEND", image.m_sChunkTypes);
            // One zero byte is enough: entries beyond the end of tRNS are opaque, so only index 0
            // is transparent.
            EXPECT_EQ(std::vector<unsigned char>{0}, image.m_vTransparency);
            EXPECT_LE(image.m_iWidth, 512);
            EXPECT_LE(image.m_iHeight, 512);
            // An index at or past the entry count would have no colour in PLTE.
            for (unsigned char index : image.m_vIndices)
                ASSERT_LT(index, image.Entries()) << listed->GetName();
        }
    }
}

// Each colour parameter is read under the name of its form field ("body color" as
// "body_color"): a colour sent that way shows in the palette.
TEST(ImageBuildBank, EveryColourIsReadUnderItsFormFieldName)
{
    CImageBuildBank bank;
    for (int i = 0; i < bank.GetNumberOfBuilders(); ++i)
    {
        IImageBuilder* listed = bank.GetImageBuilder(i);
        const SImageBuildParameterDef* table = nullptr;
        int entries = listed->GetParametersDef(&table);
        for (int k = 0; k < entries; ++k)
        {
            if (table[k].m_iType != SImageBuildParameterDef::EIBPT_COLOR)
                continue;
            std::string field = ImageBuildFieldName(table[k].m_szName);
            EXPECT_EQ(std::string::npos, field.find(' '));
            markertest::SDrawn drawn = DrawMarker(listed->GetName(), "size=40&" + field + "=%23123456");
            markertest::SPaletteImage image = ReadPalettePNG(drawn.m_sFile);
            ASSERT_TRUE(image.m_bValid) << listed->GetName();
            bool found = false;
            // Starts at 1 because entry 0 is the transparent one, where a colour would never be
            // seen. This looks at the palette only, not at whether a pixel uses the entry.
            for (int entry = 1; entry < image.Entries(); ++entry)
                found = found || image.ColorOf(entry) == 0x123456;
            EXPECT_TRUE(found) << listed->GetName() << " " << field;
        }
    }
}

// Sizes, radii and spike counts beyond the bounds are taken as the bound; below them as the
// lower one. No request makes a picture larger than 512 x 512.
TEST(ImageBuildBank, ParametersBeyondTheBoundsAreClamped)
{
    struct SCase
    {
        const char* m_szName;
        const char* m_szQuery;
        int m_iWidth;
        int m_iHeight;
    };
    // The larger side comes out as size + 1 pixels, so the bound of 511 gives 512. The other side
    // is scaled in proportion, rounded, and also gains one: for the car 319.4 becomes 319, then
    // 320; for the man 322.25 becomes 322, then 323.
    const SCase cases[] = {
        {"circle", "radius=100000", 512, 512},
        {"circle", "radius=255", 512, 512},
        {"circle", "radius=-5", 2, 2},
        {"car", "size=2000000000", 512, 320}, // 25 x 511 / 40 = 319.4
        {"car", "size=-7", 41, 26},           // the natural size
        {"triangle-up", "size=99999", 512, 358},
        {"man", "size=600", 323, 512}, // 70 x 511 / 111 = 322.25
        {"star", "size=50&spikes=1000000", 51, 51},
    };
    for (const auto& c : cases)
    {
        markertest::SDrawn drawn = DrawMarker(c.m_szName, c.m_szQuery);
        markertest::SPaletteImage image = ReadPalettePNG(drawn.m_sFile);
        // Also catches a failed draw, since the reader leaves m_bValid false for data that is
        // empty or not a complete palette PNG.
        ASSERT_TRUE(image.m_bValid) << c.m_szName << " " << c.m_szQuery;
        EXPECT_EQ(c.m_iWidth, image.m_iWidth) << c.m_szName << " " << c.m_szQuery;
        EXPECT_EQ(c.m_iHeight, image.m_iHeight) << c.m_szName << " " << c.m_szQuery;
    }
}

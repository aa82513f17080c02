// The marker images of the real server, fetched with curl as the image pages' preview fetches
// them: every builder's picture is a PNG that pngcheck accepts and, pixel by pixel, the
// picture the tests' own rasteriser draws from the builder's shapes; parameters beyond the
// bounds give pictures of the bounded size.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utilities/UserAreaWebExtension/MarkerImageSupport.h"
#include "Utilities/UserAreaWebExtension/MarkerShapes.h"
#include "VUZ_ServerProgram/ServerProcess.h"

#include "../Data/ExternalTools.h"

using namespace servertest;

namespace
{

// Checks the server's drawing URL end to end by running a table of queries through one started
// server per test. Each query is fetched into a file in the instance's folder, and the file is
// then checked by pngcheck and read back as a palette image. The first test compares colours and
// palette with a reference picture built beside the query, the second only width and height.
// StartServer must have succeeded before the first fetch, and StopAndReadLogs comes after the last
// one.
const std::string DRAW = "http://127.0.0.1:" + std::to_string(TCP_PORT) + "/user/draw_image?";

// Fetches the URL into the file; "<status> <content type>".
std::string Fetch(SServerInstance& instance, const std::string& url, const std::string& file)
{
    return Capture("ip netns exec " + instance.m_ns.Name() + " curl -s --max-time 10 -o " +
                   tooltest::Quote(instance.m_folder.Path(file)) + " -w '%{http_code} %{content_type}' " +
                   tooltest::Quote(url) + " 2>&1");
}

markertest::SPicture CirclePicture(int radius, bool fill, int color)
{
    // The side leaves room for the centre pixel and a free edge: radius 12 gives side 26 and
    // centre 13, so the circle spans pixels 1 to 25.
    int side = 2 * radius + 2;
    markertest::SRaster raster(side, side);
    markertest::Circle(raster, radius + 1, radius + 1, radius, 1, fill);
    markertest::SPicture picture;
    picture.m_iWidth = picture.m_iHeight = side;
    picture.m_iPaletteEntries = 2;
    // Raster value 0 is background and becomes -1, any other value becomes the colour. Those two
    // kinds of pixel are the two palette entries expected above.
    for (int value : raster.m_vPixels)
        picture.m_vColors.push_back(value == 0 ? -1 : color);
    return picture;
}

// The ASSERT macros return only from this function, so each caller must test HasFatalFailure
// before it goes on. The parameter file has to be in place before the server starts.
void StartServer(SServerInstance& instance)
{
    ASSERT_TRUE(instance.m_folder.MakeFolder("Data"));
    ASSERT_TRUE(instance.m_folder.WriteFile("Data/ServerParameters.xml", ALICE_ONLY_PARAMETERS));
    ASSERT_TRUE(instance.m_server.Start(instance.m_ns.Name(), {}));
    ASSERT_TRUE(instance.m_ns.WaitForServerPorts(START_SECONDS)) << instance.m_server.Output();
}

} // namespace

TEST(ServerProgramMarkerImages, EveryBuilderDrawsTheReferencePicture)
{
    REQUIRE_TOOL("pngcheck", "pngcheck");
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    StartServer(instance);
    if (HasFatalFailure())
        return;

    using namespace markertest;
    struct SCase
    {
        std::string m_sQuery;
        SPicture m_picture;
    };
    // The last number given to Compose repeats the query's size, or is 0 where the query names
    // none. In the queries %23 is an encoded #, and a colour may also be decimal: 65280 is
    // 0x00FF00. Cart() takes no colour, so its reference is the same whatever colour the query
    // asks for.
    const SCase cases[] = {
        {"name=alarm%20flash", Compose(AlarmFlash(), true, 0)},
        {"name=aim&size=40", Compose(Aim(0x000000), false, 40)},
        {"name=cart&size=20&color=%230000FF", Compose(Cart(), true, 20)},
        {"name=car", Compose(Car(0xFF0000), true, 0)},
        {"name=car&size=90&color=%2300C0FF", Compose(Car(0x00C0FF), true, 90)},
        {"name=cap&size=33", Compose(Cap(false), true, 33)},
        {"name=circle&radius=12&fill=yes&color=%23336699", CirclePicture(12, true, 0x336699)},
        {"name=circle", CirclePicture(10, false, 0xFF0000)},
        {"name=coned%20pin&size=40", Compose(ConedPin(), true, 40)},
        {"name=dog", Compose(Dog(), true, 0)},
        {"name=man&size=50", Compose(Man(), true, 50)},
        {"name=police%20cap", Compose(Cap(true), true, 0)},
        {"name=star&size=50&spikes=5&fill=yes", Compose({Poly(Star5Size50(), 0x0000FF, true)}, true, 50, true)},
        {"name=triangle-up&size=40&fill=yes", Compose({Poly(TriangleUp(), 0xFF0000, true)}, false, 40, true)},
        {"name=triangle-down", Compose({Poly(TriangleDown(), 0xFF0000, false)}, false, 0, true)},
        {"name=triangle-left&size=30&color=65280", Compose({Poly(TriangleLeft(), 0x00FF00, false)}, false, 30, true)},
        {"name=triangle-right&fill=yes", Compose({Poly(TriangleRight(), 0xFF0000, true)}, false, 0, true)},
    };
    int number = 0;
    for (const auto& c : cases)
    {
        // A file name per case keeps a failed fetch from being judged by the previous case's
        // picture.
        std::string file = "marker" + std::to_string(number++) + ".png";
        EXPECT_EQ("200 image/png", Fetch(instance, DRAW + c.m_sQuery, file)) << c.m_sQuery;
        std::string output;
        EXPECT_EQ(0, tooltest::Run("pngcheck -v " + tooltest::Quote(instance.m_folder.Path(file)), &output))
            << c.m_sQuery << "\n" << output;
        SPaletteImage image = ReadPalettePNG(instance.m_folder.ReadFile(file));
        // Without a readable image the comparisons below mean nothing, so this ends the test,
        // while the EXPECT checks let the remaining cases run.
        ASSERT_TRUE(image.m_bValid) << c.m_sQuery;
        EXPECT_EQ("", Differences(c.m_picture, Colors(image))) << c.m_sQuery;
        // Equal pixels do not prove an equal palette, since an unused or doubled entry would not
        // show in them.
        EXPECT_EQ(c.m_picture.m_iPaletteEntries, image.Entries()) << c.m_sQuery;
    }
    StopAndReadLogs(instance);
}

// Sizes, radii and spike counts far beyond the bounds give pictures of at most 512 x 512; a
// star without spikes has nothing to draw.
TEST(ServerProgramMarkerImages, OversizedParametersGiveBoundedPictures)
{
    REQUIRE_TOOL("pngcheck", "pngcheck");
    SServerInstance instance;
    ASSERT_INSTANCE_READY(instance);
    StartServer(instance);
    if (HasFatalFailure())
        return;

    struct SCase
    {
        const char* m_szQuery;
        int m_iWidth;
        int m_iHeight;
    };
    // The circle sizes follow 2 * radius + 2: 512 matches radius 255 and 2 matches radius 0.
    // Doubling 2147483647 would overflow an int, and 999999999999 does not fit in 32 bits at all.
    // The longer side meets the bound and the other follows the shape, so the car is 512 wide and
    // the man 512 high.
    const SCase cases[] = {
        {"name=circle&radius=2147483647&fill=yes", 512, 512},
        {"name=circle&radius=-2147483648", 2, 2},
        {"name=car&size=999999999999", 512, 320},
        {"name=man&size=100000&body_color=%23FFFFFF", 323, 512},
        {"name=star&size=2000000&spikes=99999999&fill=yes", 512, 512},
        {"name=triangle-left&size=-40", 15, 21},
    };
    int number = 0;
    for (const auto& c : cases)
    {
        std::string file = "bounded" + std::to_string(number++) + ".png";
        EXPECT_EQ("200 image/png", Fetch(instance, DRAW + c.m_szQuery, file)) << c.m_szQuery;
        std::string output;
        EXPECT_EQ(0, tooltest::Run("pngcheck -q " + tooltest::Quote(instance.m_folder.Path(file)), &output))
            << c.m_szQuery << "\n" << output;
        markertest::SPaletteImage image = markertest::ReadPalettePNG(instance.m_folder.ReadFile(file));
        ASSERT_TRUE(image.m_bValid) << c.m_szQuery;
        EXPECT_EQ(c.m_iWidth, image.m_iWidth) << c.m_szQuery;
        EXPECT_EQ(c.m_iHeight, image.m_iHeight) << c.m_szQuery;
    }
    // The reply is still a 200 with the PNG type but has no body, so this file is not given to
    // pngcheck.
    EXPECT_EQ("200 image/png", Fetch(instance, DRAW + "name=star&size=50&spikes=0", "empty.png"));
    EXPECT_EQ("", instance.m_folder.ReadFile("empty.png"));
    StopAndReadLogs(instance);
}

#pragma once

// The marker pictures as the tests expect them: the shape lists of the composite builders in
// their default colours (the shaded colours worked out by hand: the default times 0.7, 0.6 or
// 0.5 per channel, truncated), the triangles and a hand-worked star, for the reference
// rasteriser of MarkerImageSupport.h.

#include <utility>
#include <vector>

#include "Utilities/UserAreaWebExtension/MarkerImageSupport.h"

namespace markertest
{

const int kBackground = -1;

// The composite pictures as authored (y up unless said otherwise).
inline std::vector<SShape> Cart()
{
    return {Poly({{0, 20}, {40, 20}, {30, 27}, {-10, 27}}, 0x0000FF),
            Poly({{0, 0}, {40, 0}, {40, 20}, {0, 20}}, 0x0000B2),
            Poly({{-10, 7}, {-10, 27}, {0, 20}, {0, 0}}, 0x000099),
            Disc(10, 0, 5, 0x050505),
            Disc(30, 0, 5, 0x050505)};
}

inline std::vector<SShape> Car(int color)
{
    return {Poly({{-20, 0}, {20, 0}, {20, 10}, {15, 10}, {10, 20}, {-10, 20}, {-15, 10}, {-20, 10}}, color),
            Disc(10, 0, 5, 0x050505),
            Disc(-10, 0, 5, 0x050505),
            Poly({{1, 10}, {10, 10}, {10, 18}, {1, 18}}, 0x020202, false),
            Poly({{-1, 10}, {-10, 10}, {-10, 18}, {-1, 18}}, 0x020202, false)};
}

inline std::vector<SShape> Cap(bool police)
{
    std::vector<SShape> shapes = {Disc(0, 0, 10, 0x0000FF), Disc(0, 10, 13, 0x00007F)};
    if (police)
        shapes.push_back(Disc(0, 20, 13, 0x0000FF));
    return shapes;
}

inline std::vector<SShape> AlarmFlash()
{
    return {Poly({{-5, 0}, {-5, 10}, {5, 10}, {5, 0}}, 0xFF3800), Disc(0, 10, 5, 0xFF3800), Disc(0, 10, 1, 0xFFFFFF)};
}

inline std::vector<SShape> Dog()
{
    return {Poly({{-10, 10}, {20, 10}, {30, -10}, {19, 0}, {19, -15}, {16, -15}, {16, -20}, {13, -20}, {13, 0}, {6, 0},
                  {6, -15}, {3, -15}, {3, -20}, {0, -20}, {0, 0}, {-5, 3}, {-15, -2}, {-20, 0}},
                 0x964B00),
            Disc(-12, 5, 1, 0x000077), Disc(-18, 0, 1, 0x111111)};
}

inline std::vector<SShape> Man()
{
    return {Poly({{5, 20}, {5, 10}, {15, 10}, {35, -40}, {30, -40}, {15, 0}, {15, -70}, {5, -70}, {5, -30}, {-5, -30},
                  {-5, -70}, {-15, -70}, {-15, 0}, {-30, -40}, {-35, -40}, {-15, 10}, {-5, 10}, {-5, 20}},
                 0xE1AC96),
            Disc(0, 25, 10, 0xE1AC96),
            Disc(4, 28, 1, 0x964B00),
            Disc(-4, 28, 1, 0x964B00),
            Poly({{3, 30}, {5, 30}}, 0x000000, false),
            Poly({{-3, 30}, {-5, 30}}, 0x000000, false),
            Poly({{-16, -20}, {16, -20}, {16, -60}, {4, -60}, {1, -31}, {-1, -31}, {-4, -60}, {-16, -60}}, 0x0000FF),
            Poly({{-6, 13}, {6, 13}, {6, 11}, {16, 11}, {31, -30}, {24, -30}, {16, -1}, {16, -30}, {-16, -30}, {-16, -1},
                  {-24, -30}, {-31, -30}, {-16, 11}, {-6, 11}},
                 0xFF0000),
            Poly({{-1, 24}, {-1, 28}, {1, 28}, {1, 24}}, 0x000000, false),
            Poly({{-3, 22}, {3, 22}, {3, 20}, {-3, 20}}, 0x000000, false),
            Poly({{-5, 38}, {5, 38}, {5, 35}, {10, 35}, {10, 32}, {-10, 32}, {-10, 35}, {-5, 35}}, 0x007700),
            Poly({{5, -63}, {15, -63}, {15, -70}, {5, -70}}, 0x222222),
            Poly({{-15, -63}, {-5, -63}, {-5, -70}, {-15, -70}}, 0x222222),
            Poly({{4, -70}, {16, -70}, {16, -73}, {4, -73}}, 0x111111),
            Poly({{-16, -70}, {-4, -70}, {-4, -73}, {-16, -73}}, 0x111111)};
}

// Raster coordinates (not flipped).
inline std::vector<SShape> Aim(int color)
{
    return {Disc(0, 0, 20, color),
            Disc(0, 0, 16, kBackground),
            Disc(0, 0, 3, color),
            Poly({{-2, 18}, {2, 18}, {2, 12}, {-2, 12}}, color),
            Poly({{-2, -18}, {-2, -12}, {2, -12}, {2, -18}}, color),
            Poly({{-18, 2}, {-12, 2}, {-12, -2}, {-18, -2}}, color),
            Poly({{12, 2}, {18, 2}, {18, -2}, {12, -2}}, color)};
}

inline std::vector<SShape> ConedPin()
{
    return {Sector(0, 0, 20, -90, 90, 0x000000), Poly({{-20, 0}, {20, 0}, {0, -30}}, 0x000000),
            Disc(0, 0, 5, kBackground)};
}


using Points = std::vector<std::pair<long long, long long>>;

// The triangles in raster coordinates.
inline Points TriangleUp() { return {{-10, 0}, {0, -14}, {10, 0}}; }
inline Points TriangleDown() { return {{-10, 0}, {0, 14}, {10, 0}}; }
inline Points TriangleLeft() { return {{0, 10}, {-14, 0}, {0, -10}}; }
inline Points TriangleRight() { return {{0, 10}, {14, 0}, {0, -10}}; }

// A five-spiked star of size 50 worked by hand (y up): tips at 25, inner corners at 10,
// 36 degrees apart, each coordinate truncated.
inline Points Star5Size50()
{
    return {{0, 25}, {5, 8}, {23, 7}, {9, -3}, {14, -20}, {0, -10}, {-14, -20}, {-9, -3}, {-23, 7}, {-5, 8}};
}

} // namespace markertest

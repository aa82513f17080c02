#pragma once

// Independent checks for the marker images: a reader of palette PNGs (chunks walked by hand,
// the pixels inflated by zlib itself) and a reference rasteriser written from the drawing
// rules with exact integer arithmetic, so that tests compare the product's pictures pixel by
// pixel with pictures it had no part in.

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace markertest
{

// ---- Reading a palette PNG ----

struct SPaletteImage
{
    bool m_bValid = false;
    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iBitDepth = 0;
    int m_iColorType = 0;
    std::string m_sChunkTypes; // "IHDR PLTE tRNS IDAT IEND"
    std::vector<unsigned char> m_vPalette;      // 3 bytes an entry
    std::vector<unsigned char> m_vTransparency; // tRNS contents
    std::vector<unsigned char> m_vIndices;      // one byte a pixel, rows without filter bytes

    int At(int x, int y) const { return m_vIndices[static_cast<size_t>(y) * m_iWidth + x]; }
    int Entries() const { return static_cast<int>(m_vPalette.size() / 3); }
    // 0xRRGGBB of a palette entry.
    int ColorOf(int index) const
    {
        return (m_vPalette[3 * index] << 16) | (m_vPalette[3 * index + 1] << 8) | m_vPalette[3 * index + 2];
    }
    // Alpha as a viewer applies tRNS: listed entries take their byte, the rest are opaque.
    int AlphaOf(int index) const
    {
        return index < static_cast<int>(m_vTransparency.size()) ? m_vTransparency[index] : 255;
    }
};

inline uint32_t BigEndian32(const std::string& bytes, size_t at)
{
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// An 8-bit palette image without interlacing, as the builders write; m_bValid false otherwise.
inline SPaletteImage ReadPalettePNG(const std::string& file)
{
    SPaletteImage image;
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (file.size() < 8 || file.compare(0, 8, kSignature, 8) != 0)
        return image;
    std::string compressed;
    size_t at = 8;
    while (at + 12 <= file.size())
    {
        uint32_t length = BigEndian32(file, at);
        std::string type = file.substr(at + 4, 4);
        if (at + 12 + length > file.size())
            return image;
        std::string data = file.substr(at + 8, length);
        uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), length + 4);
        if (crc != BigEndian32(file, at + 8 + length))
            return image;
        image.m_sChunkTypes += (image.m_sChunkTypes.empty() ? "" : " ") + type;
        if (type == "IHDR" && length == 13)
        {
            image.m_iWidth = static_cast<int>(BigEndian32(data, 0));
            image.m_iHeight = static_cast<int>(BigEndian32(data, 4));
            image.m_iBitDepth = static_cast<unsigned char>(data[8]);
            image.m_iColorType = static_cast<unsigned char>(data[9]);
        }
        else if (type == "PLTE")
            image.m_vPalette.assign(data.begin(), data.end());
        else if (type == "tRNS")
            image.m_vTransparency.assign(data.begin(), data.end());
        else if (type == "IDAT")
            compressed += data;
        at += 12 + length;
    }
    if (image.m_iBitDepth != 8 || image.m_iColorType != 3 || image.m_iWidth <= 0 || image.m_iHeight <= 0)
        return image;
    size_t rowBytes = static_cast<size_t>(image.m_iWidth) + 1;
    std::vector<unsigned char> raw(rowBytes * image.m_iHeight + 1);
    uLongf rawLength = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &rawLength, reinterpret_cast<const Bytef*>(compressed.data()),
                   static_cast<uLong>(compressed.size())) != Z_OK ||
        rawLength != rowBytes * image.m_iHeight)
        return image;
    for (int y = 0; y < image.m_iHeight; ++y)
    {
        if (raw[y * rowBytes] != 0) // only filter type none is expected
            return image;
        image.m_vIndices.insert(image.m_vIndices.end(), raw.begin() + y * rowBytes + 1,
                                raw.begin() + (y + 1) * rowBytes);
    }
    image.m_bValid = true;
    return image;
}

// ---- Reference rasteriser ----

struct SRaster
{
    SRaster(int width, int height) : m_iWidth(width), m_iHeight(height), m_vPixels(width * height, 0) {}
    void Set(long long x, long long y, int value)
    {
        if (x >= 0 && y >= 0 && x < m_iWidth && y < m_iHeight)
            m_vPixels[y * m_iWidth + x] = value;
    }
    int At(int x, int y) const { return m_vPixels[y * m_iWidth + x]; }

    int m_iWidth;
    int m_iHeight;
    std::vector<int> m_vPixels;
};

// n / d rounded half away from zero, exactly.
inline long long RoundRatio(long long n, long long d)
{
    if (d < 0)
        n = -n, d = -d;
    return n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d));
}

// sqrt(n) rounded half away from zero, exactly (n >= 0).
inline long long RoundSqrt(long long n)
{
    long long root = static_cast<long long>(std::sqrt(static_cast<double>(n)));
    while (root * root > n)
        --root;
    while ((root + 1) * (root + 1) <= n)
        ++root;
    // sqrt(n) >= root + 1/2 exactly when n >= root^2 + root + 1/4, that is n > root^2 + root.
    return n > root * root + root ? root + 1 : root;
}

inline void Line(SRaster& raster, long long x0, long long y0, long long x1, long long y1, int value)
{
    long long dx = x1 - x0, dy = y1 - y0;
    if (std::llabs(dx) > std::llabs(dy))
    {
        for (long long x = x0; x != x1; x += dx > 0 ? 1 : -1)
            raster.Set(x, RoundRatio(y0 * dx + (x - x0) * dy, dx), value);
    }
    else if (dy != 0)
    {
        for (long long y = y0; y != y1; y += dy > 0 ? 1 : -1)
            raster.Set(RoundRatio(x0 * dy + (y - y0) * dx, dy), y, value);
    }
    raster.Set(x1, y1, value);
}

inline void Polygon(SRaster& raster, const std::vector<std::pair<long long, long long>>& points, int value,
                    bool fill)
{
    size_t n = points.size();
    if (n == 0)
        return;
    if (!fill || n < 3)
    {
        for (size_t i = 0; i < n; ++i)
            Line(raster, points[i].first, points[i].second, points[(i + 1) % n].first, points[(i + 1) % n].second,
                 value);
        return;
    }
    long long minX = points[0].first, maxX = minX, minY = points[0].second, maxY = minY;
    for (const auto& p : points)
    {
        minX = std::min(minX, p.first), maxX = std::max(maxX, p.first);
        minY = std::min(minY, p.second), maxY = std::max(maxY, p.second);
    }
    for (long long y = minY; y <= maxY; ++y)
    {
        std::vector<long long> crossings;
        for (size_t i = 0; i < n; ++i)
        {
            const auto& a = points[i];
            const auto& b = points[(i + n - 1) % n];
            if ((a.second < y && y <= b.second) || (b.second < y && y <= a.second))
                crossings.push_back(RoundRatio(a.first * (b.second - a.second) + (y - a.second) * (b.first - a.first),
                                               b.second - a.second));
        }
        std::sort(crossings.begin(), crossings.end());
        for (size_t k = 0; k + 1 < crossings.size(); k += 2)
        {
            if (crossings[k] >= maxX)
                break;
            if (crossings[k + 1] <= minX)
                continue;
            for (long long x = std::max(crossings[k], minX); x <= std::min(crossings[k + 1], maxX); ++x)
                raster.Set(x, y, value);
        }
    }
}

// A circle of whole radius, the octant walked over every offset.
inline void Circle(SRaster& raster, long long cx, long long cy, long long r, int value, bool fill)
{
    auto runs = [&](long long o, long long m) {
        if (fill)
        {
            // Only the part of each run that can lie inside the raster is walked.
            for (long long t = std::max(-m, -cy); t <= std::min(m, raster.m_iHeight - 1 - cy); ++t)
                raster.Set(cx + o, cy + t, value), raster.Set(cx - o, cy + t, value);
            for (long long t = std::max(-m, -cx); t <= std::min(m, raster.m_iWidth - 1 - cx); ++t)
                raster.Set(cx + t, cy + o, value), raster.Set(cx + t, cy - o, value);
            return;
        }
        for (long long sx : {-1, 1})
            for (long long sy : {-1, 1})
                raster.Set(cx + sx * o, cy + sy * m, value), raster.Set(cx + sx * m, cy + sy * o, value);
    };
    if (fill && r >= 0)
        runs(0, r);
    else if (!fill)
        raster.Set(cx, cy - r, value), raster.Set(cx, cy + r, value), raster.Set(cx - r, cy, value),
            raster.Set(cx + r, cy, value);
    long long m = r;
    for (long long o = 1; r > 0 && m >= o; ++o)
    {
        long long v = RoundSqrt(r * r - o * o);
        // Every value from just below the last rim down to this one, or the rim itself when it
        // did not move.
        for (long long k = (m == v ? m : m - 1); k >= v; --k)
            runs(o, k);
        m = v;
    }
}

// An arc by the rule's own walk (angles in degrees clockwise from straight up).
inline void Arc(SRaster& raster, long long cx, long long cy, double radius, int startDegrees, int endDegrees,
                int value, bool fill)
{
    const double pi = 3.141592653589793;
    double start = startDegrees * pi / 180, end = endDegrees * pi / 180;
    double step = std::asin(1 / radius / 1.4142135623730951);
    if (fill)
        raster.Set(cx, cy, value);
    for (double angle = start; angle < end; angle += step)
    {
        if (fill)
            for (long long i = 0; i <= radius; ++i)
                raster.Set(cx + std::llround(i * std::sin(angle)), cy - std::llround(i * std::cos(angle)), value);
        else
            raster.Set(cx + std::llround(std::sin(angle) * radius), cy - std::llround(std::cos(angle) * radius),
                       value);
    }
}

// ---- Reference composite pictures ----

// One shape of a picture as authored; colour < 0 draws the background.
struct SShape
{
    enum EKind
    {
        POLYGON,
        CIRCLE,
        ARC
    } m_eKind = POLYGON;
    std::vector<std::pair<long long, long long>> m_vPoints; // polygon
    long long m_lX = 0, m_lY = 0, m_lRadius = 0;             // circle, arc
    int m_iStart = 0, m_iEnd = 0;                            // arc
    int m_iColor = 0;
    bool m_bFill = true;
};

inline SShape Poly(std::vector<std::pair<long long, long long>> points, int color, bool fill = true)
{
    SShape shape;
    shape.m_eKind = SShape::POLYGON;
    shape.m_vPoints = std::move(points);
    shape.m_iColor = color;
    shape.m_bFill = fill;
    return shape;
}

inline SShape Disc(long long x, long long y, long long radius, int color)
{
    SShape shape;
    shape.m_eKind = SShape::CIRCLE;
    shape.m_lX = x, shape.m_lY = y, shape.m_lRadius = radius, shape.m_iColor = color;
    return shape;
}

inline SShape Sector(long long x, long long y, long long radius, int start, int end, int color)
{
    SShape shape;
    shape.m_eKind = SShape::ARC;
    shape.m_lX = x, shape.m_lY = y, shape.m_lRadius = radius, shape.m_iStart = start, shape.m_iEnd = end;
    shape.m_iColor = color;
    return shape;
}

// The picture as colours: -1 transparent, else 0xRRGGBB.
struct SPicture
{
    int m_iWidth = 0;
    int m_iHeight = 0;
    std::vector<int> m_vColors;
    int m_iPaletteEntries = 0;
};

// y flipped when asked, moved to the origin, scaled so that the larger side becomes size + 1
// (size >= 1; rounded, or truncated when `truncate`), drawn in order.
inline SPicture Compose(std::vector<SShape> shapes, bool flip, int size, bool truncate = false)
{
    if (flip)
        for (auto& s : shapes)
        {
            s.m_lY = -s.m_lY;
            for (auto& p : s.m_vPoints)
                p.second = -p.second;
        }
    long long minX = LLONG_MAX, maxX = LLONG_MIN, minY = LLONG_MAX, maxY = LLONG_MIN;
    auto take = [&](long long x0, long long x1, long long y0, long long y1) {
        minX = std::min(minX, x0), maxX = std::max(maxX, x1), minY = std::min(minY, y0), maxY = std::max(maxY, y1);
    };
    for (const auto& s : shapes)
    {
        if (s.m_eKind == SShape::POLYGON)
            for (const auto& p : s.m_vPoints)
                take(p.first, p.first, p.second, p.second);
        else
            take(s.m_lX - s.m_lRadius, s.m_lX + s.m_lRadius, s.m_lY - s.m_lRadius, s.m_lY + s.m_lRadius);
    }
    long long width = maxX - minX, height = maxY - minY;
    long long larger = std::max(width, height);
    // size / larger as a ratio, applied exactly.
    auto scale = [&](long long v) {
        if (size < 1 || larger < 1 || larger == size)
            return v;
        return truncate ? v * size / larger : RoundRatio(v * size, larger);
    };
    SRaster indices(static_cast<int>(scale(width) + 1), static_cast<int>(scale(height) + 1));
    std::vector<int> palette = {-1};
    for (const auto& s : shapes)
    {
        int index = 0;
        if (s.m_iColor >= 0)
        {
            index = static_cast<int>(palette.size());
            palette.push_back(s.m_iColor);
        }
        if (s.m_eKind == SShape::POLYGON)
        {
            std::vector<std::pair<long long, long long>> points;
            for (const auto& p : s.m_vPoints)
                points.push_back({scale(p.first - minX), scale(p.second - minY)});
            Polygon(indices, points, index, s.m_bFill);
        }
        else if (s.m_eKind == SShape::CIRCLE)
            Circle(indices, scale(s.m_lX - minX), scale(s.m_lY - minY), scale(s.m_lRadius), index, s.m_bFill);
        else
            Arc(indices, scale(s.m_lX - minX), scale(s.m_lY - minY), static_cast<double>(scale(s.m_lRadius)),
                s.m_iStart, s.m_iEnd, index, s.m_bFill);
    }
    SPicture picture;
    picture.m_iWidth = indices.m_iWidth;
    picture.m_iHeight = indices.m_iHeight;
    picture.m_iPaletteEntries = static_cast<int>(shapes.size()) + 1;
    for (int value : indices.m_vPixels)
        picture.m_vColors.push_back(value == 0 ? -1 : palette[value]);
    return picture;
}

// The decoded image as colours (-1 where tRNS makes a pixel transparent).
inline SPicture Colors(const SPaletteImage& image)
{
    SPicture picture;
    picture.m_iWidth = image.m_iWidth;
    picture.m_iHeight = image.m_iHeight;
    picture.m_iPaletteEntries = image.Entries();
    for (unsigned char index : image.m_vIndices)
        picture.m_vColors.push_back(image.AlphaOf(index) == 0 ? -1 : image.ColorOf(index));
    return picture;
}

// The pixels where two pictures of one size differ, as "(x,y) a/b" lines (at most 20).
inline std::string Differences(const SPicture& expected, const SPicture& actual)
{
    if (expected.m_iWidth != actual.m_iWidth || expected.m_iHeight != actual.m_iHeight)
        return "size " + std::to_string(expected.m_iWidth) + "x" + std::to_string(expected.m_iHeight) + " vs " +
               std::to_string(actual.m_iWidth) + "x" + std::to_string(actual.m_iHeight);
    std::string text;
    int shown = 0;
    for (int i = 0; i < static_cast<int>(expected.m_vColors.size()); ++i)
        if (expected.m_vColors[i] != actual.m_vColors[i] && shown++ < 20)
            text += "(" + std::to_string(i % expected.m_iWidth) + "," + std::to_string(i / expected.m_iWidth) + ") " +
                    std::to_string(expected.m_vColors[i]) + "/" + std::to_string(actual.m_vColors[i]) + "\n";
    return text;
}

} // namespace markertest

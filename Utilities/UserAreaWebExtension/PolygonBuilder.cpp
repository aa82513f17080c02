/*
 * Turns a builder's parameters into a one-colour palette PNG of a triangle or a star.
 * SetParameters stores size, colour and fill in the shared base fields, and Draw then refills the
 * point list and hands over to DrawPolygonImage, which moves, scales, rasterises and writes it.
 * Because that last step changes the points in place, the list has to be rebuilt before every
 * picture.
 */
#include "UserAreaWebExtension/PolygonBuilder.h"

#include "Connections/URLParamsMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

const SImageBuildParameterDef kTriangleParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "20"},
                                                       {"color", SImageBuildParameterDef::EIBPT_COLOR, "#FF0000"},
                                                       {"fill", SImageBuildParameterDef::EIBPT_YES_NO, "no"}};
const SImageBuildParameterDef kStarParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "50"},
                                                   {"color", SImageBuildParameterDef::EIBPT_COLOR, "#0000FF"},
                                                   {"fill", SImageBuildParameterDef::EIBPT_YES_NO, "no"},
                                                   {"spikes", SImageBuildParameterDef::EIBPT_NUMBER, "5"}};

// A missing or negative size becomes 0, which DrawPolygonImage takes as a request to leave the
// points unscaled. The upper clamp bounds the raster that is allocated later.
int ReadSize(const CURLParamsMap& params)
{
    return std::clamp(params.GetParamInt("size", 0), 0, kMaxImageBuildSize);
}

} // namespace

void BuildStarPolygon(int spikes, int size, std::vector<SImagePoint>& points)
{
    points.clear();
    if (spikes < 1)
        return;
    const long double pi = 3.141592653589793L;
    long double outer = size * 0.5L;
    // Even points are tips and odd points are inner corners. With 5 spikes and size 50 the
    // distances are 25 and 10, so point 0 is (0, 25) and point 1, at 36 degrees, is (5.88, 8.09),
    // truncated to (5, 8).
    long double inner = outer / 2.5L;
    points.resize(static_cast<size_t>(2 * spikes));
    for (int k = 0; k < 2 * spikes; ++k)
    {
        long double angle = k * pi / spikes;
        long double distance = k % 2 == 0 ? outer : inner;
        points[k].x = static_cast<int32_t>(std::trunc(distance * std::sin(angle)));
        points[k].y = static_cast<int32_t>(std::trunc(distance * std::cos(angle)));
    }
}

CPolygonBuilder::CPolygonBuilder()
    : m_iMinX(0), m_iMaxX(0), m_iMinY(0), m_iMaxY(0), m_iColor(0xFF0000), m_iSize(0), m_bFill(false)
{
}

int CPolygonBuilder::DrawPolygonImage(IFileWriter* writer)
{
    // Covers a star with fewer than 1 spike, whose point list is empty, and protects the reads of
    // element 0 below.
    if (m_vPoints.size() < 2)
        return 1;
    m_iMinX = m_iMaxX = m_vPoints[0].x;
    m_iMinY = m_iMaxY = m_vPoints[0].y;
    for (const auto& point : m_vPoints)
    {
        m_iMinX = std::min(m_iMinX, point.x);
        m_iMaxX = std::max(m_iMaxX, point.x);
        m_iMinY = std::min(m_iMinY, point.y);
        m_iMaxY = std::max(m_iMaxY, point.y);
    }
    // After the shift the smallest coordinates are 0 and the maxima equal the extents. The upward
    // triangle becomes (0, 14), (10, 0), (20, 14), with maxima 20 and 14.
    for (auto& point : m_vPoints)
        point.x -= m_iMinX, point.y -= m_iMinY;
    m_iMaxX -= m_iMinX;
    m_iMaxY -= m_iMinY;
    m_iMinX = m_iMinY = 0;

    int larger = std::max(m_iMaxX, m_iMaxY);
    // The check on the larger side also prevents a division by zero when all points coincide. At
    // size 40 the upward triangle's extents 20 and 14 become 40 and 28, so the proportions hold
    // apart from truncation.
    if (m_iSize >= 1 && larger >= 1 && larger != m_iSize)
    {
        // Multiplied before dividing, so that the larger side comes out at exactly the size.
        double size = m_iSize;
        auto scale = [size, larger](int& value) { value = static_cast<int>(value * size / larger); };
        for (auto& point : m_vPoints)
            scale(point.x), scale(point.y);
        scale(m_iMaxX);
        scale(m_iMaxY);
    }

    SImageBlock block;
    // Coordinates run from 0 to the maximum inclusive, hence one more pixel than the extent: 40 by
    // 28 needs a raster of 41 by 29.
    block.m_iWidth = m_iMaxX + 1;
    block.m_iHeight = m_iMaxY + 1;
    size_t pixels = static_cast<size_t>(block.m_iWidth) * static_cast<size_t>(block.m_iHeight);
    block.m_pbPixels = m_mbPixels.Resize(static_cast<unsigned int>(pixels));
    if (block.m_pbPixels == nullptr)
        return 1;
    // Index 0 is the transparent palette entry, so clearing the raster makes the background; the
    // polygon is then drawn with index 1.
    memset(block.m_pbPixels, 0, pixels);
    DrawPolygon(static_cast<int>(m_vPoints.size()), m_vPoints.data(), 1, m_bFill, block);

    const unsigned char palette[6] = {0, 0, 0, static_cast<unsigned char>((m_iColor >> 16) & 0xFF),
                                      static_cast<unsigned char>((m_iColor >> 8) & 0xFF),
                                      static_cast<unsigned char>(m_iColor & 0xFF)};
    WritePaletteImagePNG(block, palette, 2, writer);
    return 0;
}

CTriangleBuilder::CTriangleBuilder(SImagePoint first, SImagePoint second, SImagePoint third)
    : m_aCorners{first, second, third}
{
}

int CTriangleBuilder::GetParametersDef(const SImageBuildParameterDef** out)
{
    if (out != nullptr)
        *out = kTriangleParameters;
    return static_cast<int>(sizeof(kTriangleParameters) / sizeof(kTriangleParameters[0]));
}

void CTriangleBuilder::SetParameters(const CURLParamsMap& params)
{
    m_iSize = ReadSize(params);
    m_iColor = params.GetParamInt("color", 0xFF0000);
    m_bFill = params.GetParamBool("fill", false);
}

int CTriangleBuilder::Draw(IFileWriter* writer)
{
    // The corners are copied afresh because the previous picture left m_vPoints moved and scaled.
    m_vPoints.assign(m_aCorners, m_aCorners + 3);
    return DrawPolygonImage(writer);
}

CStarBuilder::CStarBuilder() : m_iSpikes(5)
{
    m_iColor = 0x0000FF;
}

int CStarBuilder::GetParametersDef(const SImageBuildParameterDef** out)
{
    if (out != nullptr)
        *out = kStarParameters;
    return static_cast<int>(sizeof(kStarParameters) / sizeof(kStarParameters[0]));
}

void CStarBuilder::SetParameters(const CURLParamsMap& params)
{
    m_iSize = ReadSize(params);
    m_iColor = params.GetParamInt("color", 0x0000FF);
    m_bFill = params.GetParamBool("fill", false);
    // Only the upper end is limited here; values below 1 pass through and make BuildStarPolygon
    // return no points.
    m_iSpikes = std::min(params.GetParamInt("spikes", 5), kMaxImageBuildSpikes);
}

int CStarBuilder::Draw(IFileWriter* writer)
{
    BuildStarPolygon(m_iSpikes, m_iSize, m_vPoints);
    // The star is built with y up while raster rows grow downwards, so y is negated before the
    // shift to the origin.
    for (auto& point : m_vPoints)
        point.y = -point.y; // the first spike up
    return DrawPolygonImage(writer);
}

#pragma once

// Pictures of one polygon in one colour: the four triangles and the star. The polygon is
// moved to the origin, scaled (truncating) to the requested size and drawn with a two-entry
// palette whose first entry is transparent.

#include "Runtime/MemBlockPtr.h"
#include "UserAreaWebExtension/ImageBuilder.h"
#include "UserAreaWebExtension/RasterDrawing.h"

#include <vector>

// The 2n points of an n-spiked star of the size (the spike tips at distance size / 2, the
// inner corners at a fifth of the size), point 0 the tip at (0, size / 2), the rest clockwise
// with y up. Below 1 spike: no points.
void BuildStarPolygon(int spikes, int size, std::vector<SImagePoint>& points);

class CPolygonBuilder
{
public:
    CPolygonBuilder();

    // Writes the picture of the points; 1 with nothing written for fewer than 2 points.
    int DrawPolygonImage(IFileWriter* writer);

protected:
    int m_iMinX;
    int m_iMaxX;
    int m_iMinY;
    int m_iMaxY;
    int m_iColor;
    int m_iSize;
    bool m_bFill;
    std::vector<SImagePoint> m_vPoints;
    CMemBlockPtr m_mbPixels;
};

// "size", "color" and "fill" of the four triangles; each supplies its name and its three
// points in raster coordinates.
class CTriangleBuilder : public IImageBuilder, public CPolygonBuilder
{
public:
    int GetParametersDef(const SImageBuildParameterDef** out) override;
    void SetParameters(const CURLParamsMap& params) override;
    int Draw(IFileWriter* writer) override;

protected:
    CTriangleBuilder(SImagePoint first, SImagePoint second, SImagePoint third);

    SImagePoint m_aCorners[3];
};

class CTriangleUp : public CTriangleBuilder
{
public:
    CTriangleUp() : CTriangleBuilder({-10, 0}, {0, -14}, {10, 0}) {}
    const char* GetName() override { return "triangle-up"; }
};

class CTriangleDown : public CTriangleBuilder
{
public:
    CTriangleDown() : CTriangleBuilder({-10, 0}, {0, 14}, {10, 0}) {}
    const char* GetName() override { return "triangle-down"; }
};

class CTriangleLeft : public CTriangleBuilder
{
public:
    CTriangleLeft() : CTriangleBuilder({0, 10}, {-14, 0}, {0, -10}) {}
    const char* GetName() override { return "triangle-left"; }
};

class CTriangleRight : public CTriangleBuilder
{
public:
    CTriangleRight() : CTriangleBuilder({0, 10}, {14, 0}, {0, -10}) {}
    const char* GetName() override { return "triangle-right"; }
};

class CStarBuilder : public IImageBuilder, public CPolygonBuilder
{
public:
    CStarBuilder();
    const char* GetName() override { return "star"; }
    int GetParametersDef(const SImageBuildParameterDef** out) override;
    void SetParameters(const CURLParamsMap& params) override;
    int Draw(IFileWriter* writer) override;

private:
    int m_iSpikes;
};

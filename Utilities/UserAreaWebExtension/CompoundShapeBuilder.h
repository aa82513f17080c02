#pragma once

// Pictures composed of polygons, circles and arcs of several colours, authored in their own
// coordinates, moved to the origin, scaled to the requested size and drawn in order into a
// palette PNG (one palette entry per shape, index 0 transparent). The nine composite marker
// builders are declared here with their base.

#include "Runtime/MemBlockPtr.h"
#include "UserAreaWebExtension/ImageBuilder.h"
#include "UserAreaWebExtension/RasterDrawing.h"

#include <vector>

// Clamps to 0..255.
int LimitToByte(int value);
// Each channel of 0xRRGGBB times the factor, truncated and clamped to a byte.
int ColorMult(int color, double factor);

class CCompoundShapeBuilder
{
public:
    enum EShapeKind
    {
        ESK_POLYGON = 1,
        ESK_CIRCLE = 2,
        ESK_ARC = 3
    };

    // A negative colour draws with the background (index 0): a transparent hole.
    struct SPolygon
    {
        std::vector<SImagePoint> m_vPoints;
        int m_iColor = 0;
        bool m_bFill = false;
    };
    struct SCircle
    {
        int m_iX = 0;
        int m_iY = 0;
        int m_iRadius = 0;
        int m_iColor = 0;
        bool m_bFill = false;
    };
    // Angles in degrees clockwise from straight up on the raster.
    struct SArc
    {
        int m_iX = 0;
        int m_iY = 0;
        int m_iRadius = 0;
        int m_iStartDegrees = 0;
        int m_iEndDegrees = 0;
        int m_iColor = 0;
        bool m_bFill = false;
    };
    struct SDrawEntry
    {
        int m_iKind; // EShapeKind
        int m_iIndex;
    };

    CCompoundShapeBuilder();

    // Fewer than 2 points are ignored.
    void AddPolygon(int count, const SImagePoint* points, int color, bool fill);
    void AddCircle(int x, int y, int radius, int color, bool fill);
    void AddArc(int x, int y, int radius, int startDegrees, int endDegrees, int color, bool fill);
    // Negates every y (points and centres); arcs keep their angles.
    void VerticalFlip();
    // Forgets every shape.
    void ClearShapes();

    // Below 1: the natural size. Otherwise the larger side becomes size + 1 pixels.
    void SetTargetSize(int size) { m_iTargetSize = size; }
    int GetTargetSize() const { return m_iTargetSize; }

    // Writes the picture of the shapes added so far; 1 with nothing written when there are none.
    int DrawShapes(IFileWriter* writer);

    int GetNumberOfShapes() const { return static_cast<int>(m_vDrawOrder.size()); }

protected:
    void CalcExtents();
    void FixExtents();
    void Resize();

    int m_iMinX;
    int m_iMaxX;
    int m_iMinY;
    int m_iMaxY;
    int m_iTargetSize;
    std::vector<SPolygon> m_vPolygons;
    std::vector<SCircle> m_vCircles;
    std::vector<SArc> m_vArcs;
    std::vector<SDrawEntry> m_vDrawOrder;
    CMemBlockPtr m_mbPixels;
    CMemBlockPtr m_mbPalette;
};

// "size" and one colour (every composite builder but "man").
class CSingleColorShapeBuilder : public IImageBuilder, public CCompoundShapeBuilder
{
public:
    int GetParametersDef(const SImageBuildParameterDef** out) override;
    void SetParameters(const CURLParamsMap& params) override;

protected:
    // The table's first entry is "size", its second the colour.
    CSingleColorShapeBuilder(const SImageBuildParameterDef* table, int entries, int defaultColor);

    const SImageBuildParameterDef* m_pTable;
    int m_iEntries;
    int m_iDefaultColor;
    int m_iColor;
};

class CCartImageBuilder : public CSingleColorShapeBuilder
{
public:
    CCartImageBuilder();
    const char* GetName() override { return "cart"; }
    int Draw(IFileWriter* writer) override;
};

class CCarImageBuilder : public CSingleColorShapeBuilder
{
public:
    CCarImageBuilder();
    const char* GetName() override { return "car"; }
    int Draw(IFileWriter* writer) override;
};

class CCapImageBuilder : public CSingleColorShapeBuilder
{
public:
    CCapImageBuilder();
    const char* GetName() override { return "cap"; }
    int Draw(IFileWriter* writer) override;
};

class CPoliceCapImageBuilder : public CSingleColorShapeBuilder
{
public:
    CPoliceCapImageBuilder();
    const char* GetName() override { return "police cap"; }
    int Draw(IFileWriter* writer) override;
};

class CAlarmFlashImageBuilder : public CSingleColorShapeBuilder
{
public:
    CAlarmFlashImageBuilder();
    const char* GetName() override { return "alarm flash"; }
    int Draw(IFileWriter* writer) override;
};

class CDogImageBuilder : public CSingleColorShapeBuilder
{
public:
    CDogImageBuilder();
    const char* GetName() override { return "dog"; }
    int Draw(IFileWriter* writer) override;
};

// Not flipped: drawn in raster coordinates.
class CAimImageBuilder : public CSingleColorShapeBuilder
{
public:
    CAimImageBuilder();
    const char* GetName() override { return "aim"; }
    int Draw(IFileWriter* writer) override;
};

class CConedPinImageBuilder : public CSingleColorShapeBuilder
{
public:
    CConedPinImageBuilder();
    const char* GetName() override { return "coned pin"; }
    int Draw(IFileWriter* writer) override;
};

// "size" and the body, shorts, shirt and hat colours.
class CManImageBuilder : public IImageBuilder, public CCompoundShapeBuilder
{
public:
    CManImageBuilder();
    const char* GetName() override { return "man"; }
    int GetParametersDef(const SImageBuildParameterDef** out) override;
    void SetParameters(const CURLParamsMap& params) override;
    int Draw(IFileWriter* writer) override;

private:
    int m_iBodyColor;
    int m_iShortsColor;
    int m_iShirtColor;
    int m_iHatColor;
};

/*
 * Composes small pictures from polygons, circles and arcs and writes each as a palette PNG. A
 * builder's Draw clears the shape lists, adds its shapes in the order they are to be painted,
 * mirrors them with VerticalFlip where needed, and calls DrawShapes. DrawShapes measures the
 * shapes, moves them to the origin, scales them to the target size and paints them one by one. It
 * changes the stored coordinates while doing so, which is why a Draw starts from ClearShapes.
 */
#include "UserAreaWebExtension/CompoundShapeBuilder.h"

#include "Connections/URLParamsMap.h"
#include "Runtime/BytePacking.h"

#include <algorithm>
#include <cstring>

namespace
{

const int kWheelColor = 0x050505;
// A negative colour makes DrawShapes paint with palette index 0, so the shape erases what lies
// beneath it.
const int kBackground = -1;

// The order counts in these tables: CSingleColorShapeBuilder takes entry 1 as the colour. The
// constructors repeat the colour text as a number, and the two have to agree.
const SImageBuildParameterDef kCartParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "20"},
                                                   {"color", SImageBuildParameterDef::EIBPT_COLOR, "#0000FF"}};
const SImageBuildParameterDef kCarParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "20"},
                                                  {"color", SImageBuildParameterDef::EIBPT_COLOR, "#FF0000"}};
// "cap" and "police cap".
const SImageBuildParameterDef kCapParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "20"},
                                                  {"color", SImageBuildParameterDef::EIBPT_COLOR, "#0000FF"}};
const SImageBuildParameterDef kAlarmFlashParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "20"},
                                                         {"color", SImageBuildParameterDef::EIBPT_COLOR, "#FF3800"}};
const SImageBuildParameterDef kDogParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "50"},
                                                  {"color", SImageBuildParameterDef::EIBPT_COLOR, "#964B00"}};
const SImageBuildParameterDef kAimParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "40"},
                                                  {"color", SImageBuildParameterDef::EIBPT_COLOR, "#000000"}};
const SImageBuildParameterDef kConedPinParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "40"},
                                                       {"color", SImageBuildParameterDef::EIBPT_COLOR, "#000000"}};
const SImageBuildParameterDef kManParameters[] = {{"size", SImageBuildParameterDef::EIBPT_NUMBER, "50"},
                                                  {"body color", SImageBuildParameterDef::EIBPT_COLOR, "#E1AC96"},
                                                  {"shorts color", SImageBuildParameterDef::EIBPT_COLOR, "#0000FF"},
                                                  {"shirt color", SImageBuildParameterDef::EIBPT_COLOR, "#FF0000"},
                                                  {"hat color", SImageBuildParameterDef::EIBPT_COLOR, "#007700"}};

template <size_t N> int Count(const SImageBuildParameterDef (&)[N])
{
    return static_cast<int>(N);
}

// "size" from the request, bounded; absent or below 0: the natural size.
int ReadSize(const CURLParamsMap& params)
{
    return std::clamp(params.GetParamInt("size", 0), 0, kMaxImageBuildSize);
}

int ReadColor(const CURLParamsMap& params, const SImageBuildParameterDef& entry, int defaultColor)
{
    return params.GetParamInt(ImageBuildFieldName(entry.m_szName).c_str(), defaultColor);
}

void AddPoints(CCompoundShapeBuilder& builder, std::initializer_list<SImagePoint> points, int color, bool fill)
{
    builder.AddPolygon(static_cast<int>(points.size()), points.begin(), color, fill);
}

} // namespace

int LimitToByte(int value)
{
    return std::clamp(value, 0, 255);
}

// Scales each channel on its own, cuts the fraction off and limits the result to a byte: 0x0000FF
// times 0.7 is 178.5, stored as 178, or 0x0000B2. Not for kBackground, whose sign the masks drop,
// leaving an ordinary colour.
int ColorMult(int color, double factor)
{
    int red = LimitToByte(static_cast<int>(((color >> 16) & 0xFF) * factor));
    int green = LimitToByte(static_cast<int>(((color >> 8) & 0xFF) * factor));
    int blue = LimitToByte(static_cast<int>((color & 0xFF) * factor));
    return (red << 16) | (green << 8) | blue;
}

CCompoundShapeBuilder::CCompoundShapeBuilder() : m_iMinX(0), m_iMaxX(0), m_iMinY(0), m_iMaxY(0), m_iTargetSize(0) {}

void CCompoundShapeBuilder::AddPolygon(int count, const SImagePoint* points, int color, bool fill)
{
    // Two points are enough and give a line, as the eyebrows in CManImageBuilder use.
    if (count < 2 || points == nullptr)
        return;
    SPolygon polygon;
    polygon.m_vPoints.assign(points, points + count);
    polygon.m_iColor = color;
    polygon.m_bFill = fill;
    m_vPolygons.push_back(std::move(polygon));
    // The shapes lie in three lists by kind; this record of kind and index keeps the painting
    // order across them. It is made after the push, so the new shape's index is size - 1.
    m_vDrawOrder.push_back({ESK_POLYGON, static_cast<int>(m_vPolygons.size()) - 1});
}

void CCompoundShapeBuilder::AddCircle(int x, int y, int radius, int color, bool fill)
{
    m_vCircles.push_back({x, y, radius, color, fill});
    m_vDrawOrder.push_back({ESK_CIRCLE, static_cast<int>(m_vCircles.size()) - 1});
}

void CCompoundShapeBuilder::AddArc(int x, int y, int radius, int startDegrees, int endDegrees, int color, bool fill)
{
    m_vArcs.push_back({x, y, radius, startDegrees, endDegrees, color, fill});
    m_vDrawOrder.push_back({ESK_ARC, static_cast<int>(m_vArcs.size()) - 1});
}

// Shapes are written with y growing upwards while image rows run down. Mirroring about y = 0 may
// leave negative values, which FixExtents later moves into range. An arc's angles stay as given.
// Call it once, after the last shape is added: later shapes would stay unmirrored, and a second
// call would undo the first.
void CCompoundShapeBuilder::VerticalFlip()
{
    for (auto& polygon : m_vPolygons)
        for (auto& point : polygon.m_vPoints)
            point.y = -point.y;
    for (auto& circle : m_vCircles)
        circle.m_iY = -circle.m_iY;
    for (auto& arc : m_vArcs)
        arc.m_iY = -arc.m_iY;
}

void CCompoundShapeBuilder::ClearShapes()
{
    m_vPolygons.clear();
    m_vCircles.clear();
    m_vArcs.clear();
    m_vDrawOrder.clear();
}

// An arc counts as its whole circle, and background shapes count like others, so the picture may
// have empty margins. The cart, after its flip, gives x from -10 to 40 and y from -27 to 5.
void CCompoundShapeBuilder::CalcExtents()
{
    bool first = true;
    auto take = [&](int minX, int maxX, int minY, int maxY) {
        // The first shape replaces the members; merging with them would bring in zeros or the
        // extents of an earlier drawing.
        if (first)
        {
            m_iMinX = minX, m_iMaxX = maxX, m_iMinY = minY, m_iMaxY = maxY;
            first = false;
            return;
        }
        m_iMinX = std::min(m_iMinX, minX);
        m_iMaxX = std::max(m_iMaxX, maxX);
        m_iMinY = std::min(m_iMinY, minY);
        m_iMaxY = std::max(m_iMaxY, maxY);
    };
    for (const auto& polygon : m_vPolygons)
        for (const auto& point : polygon.m_vPoints)
            take(point.x, point.x, point.y, point.y);
    for (const auto& circle : m_vCircles)
        take(circle.m_iX - circle.m_iRadius, circle.m_iX + circle.m_iRadius, circle.m_iY - circle.m_iRadius,
             circle.m_iY + circle.m_iRadius);
    for (const auto& arc : m_vArcs)
        take(arc.m_iX - arc.m_iRadius, arc.m_iX + arc.m_iRadius, arc.m_iY - arc.m_iRadius, arc.m_iY + arc.m_iRadius);
}

// Moves the upper left corner to (0, 0). The cart shifts by 10 and 27, which leaves maxima of 50
// and 32. The maxima are reduced before the minima are zeroed, since they need the old values.
void CCompoundShapeBuilder::FixExtents()
{
    for (auto& polygon : m_vPolygons)
        for (auto& point : polygon.m_vPoints)
            point.x -= m_iMinX, point.y -= m_iMinY;
    for (auto& circle : m_vCircles)
        circle.m_iX -= m_iMinX, circle.m_iY -= m_iMinY;
    for (auto& arc : m_vArcs)
        arc.m_iX -= m_iMinX, arc.m_iY -= m_iMinY;
    m_iMaxX -= m_iMinX;
    m_iMaxY -= m_iMinY;
    m_iMinX = 0;
    m_iMinY = 0;
}

void CCompoundShapeBuilder::Resize()
{
    if (m_iTargetSize < 1)
        return;
    int larger = std::max(m_iMaxX, m_iMaxY);
    // A picture of a single point has no extent to scale, and this test keeps the division below
    // from meeting 0.
    if (larger < 1 || larger == m_iTargetSize)
        return;
    // Multiplied before dividing, so that the larger side comes out at exactly the size.
    double size = m_iTargetSize;
    // One factor serves both axes and the radii, which keeps the proportions. The cart at size 20
    // goes from 50 x 32 to 20 x 13 (12.8 rounded), and its wheel radius from 5 to 2.
    auto scale = [size, larger](int& value) { value = mu::RoundToInt(value * size / larger); };
    for (auto& polygon : m_vPolygons)
        for (auto& point : polygon.m_vPoints)
            scale(point.x), scale(point.y);
    for (auto& circle : m_vCircles)
        scale(circle.m_iX), scale(circle.m_iY), scale(circle.m_iRadius);
    for (auto& arc : m_vArcs)
        scale(arc.m_iX), scale(arc.m_iY), scale(arc.m_iRadius);
    scale(m_iMaxX);
    scale(m_iMaxY);
}

int CCompoundShapeBuilder::DrawShapes(IFileWriter* writer)
{
    int shapes = static_cast<int>(m_vDrawOrder.size());
    // A palette has at most 256 entries, the background one included.
    if (shapes == 0 || shapes > 255)
        return 1;
    // The order is fixed: FixExtents needs the minima from CalcExtents, and Resize reads the
    // maxima as width and height, which holds only once the minima are 0.
    CalcExtents();
    FixExtents();
    Resize();

    SImageBlock block;
    // Coordinate 0 and the maximum both lie in the picture, so a target size of 20 gives 21
    // pixels.
    block.m_iWidth = m_iMaxX + 1;
    block.m_iHeight = m_iMaxY + 1;
    size_t pixels = static_cast<size_t>(block.m_iWidth) * static_cast<size_t>(block.m_iHeight);
    block.m_pbPixels = m_mbPixels.Resize(static_cast<unsigned int>(pixels));
    unsigned char* palette = m_mbPalette.Resize(static_cast<unsigned int>(3 * (shapes + 1)));
    if (block.m_pbPixels == nullptr || palette == nullptr)
        return 1;
    memset(block.m_pbPixels, 0, pixels);
    memset(palette, 0, 3 * (shapes + 1));

    int nextIndex = 1;
    for (const auto& entry : m_vDrawOrder)
    {
        int color = 0;
        if (entry.m_iKind == ESK_POLYGON)
            color = m_vPolygons[entry.m_iIndex].m_iColor;
        else if (entry.m_iKind == ESK_CIRCLE)
            color = m_vCircles[entry.m_iIndex].m_iColor;
        else
            color = m_vArcs[entry.m_iIndex].m_iColor;
        unsigned char index = 0;
        // Each coloured shape gets a new index, even when its colour repeats, while a background
        // shape takes none. The aim has 7 shapes, one of them background, so it uses indices 1 to
        // 6 of the 8 entries written, and the last stays black and unused.
        if (color >= 0)
        {
            index = static_cast<unsigned char>(nextIndex++);
            palette[3 * index] = static_cast<unsigned char>((color >> 16) & 0xFF);
            palette[3 * index + 1] = static_cast<unsigned char>((color >> 8) & 0xFF);
            palette[3 * index + 2] = static_cast<unsigned char>(color & 0xFF);
        }
        if (entry.m_iKind == ESK_POLYGON)
        {
            const SPolygon& polygon = m_vPolygons[entry.m_iIndex];
            DrawPolygon(static_cast<int>(polygon.m_vPoints.size()), polygon.m_vPoints.data(), index,
                        polygon.m_bFill, block);
        }
        else if (entry.m_iKind == ESK_CIRCLE)
        {
            const SCircle& circle = m_vCircles[entry.m_iIndex];
            DrawCircle(circle.m_iX, circle.m_iY, circle.m_iRadius, index, circle.m_bFill, block);
        }
        else
        {
            const SArc& arc = m_vArcs[entry.m_iIndex];
            DrawArc(arc.m_iX, arc.m_iY, arc.m_iRadius, arc.m_iStartDegrees, arc.m_iEndDegrees, index, arc.m_bFill,
                    block);
        }
    }
    WritePaletteImagePNG(block, palette, shapes + 1, writer);
    return 0;
}

// The table is kept by pointer, so it has to outlive the builder; the ones passed here are static
// arrays with the colour at entry 1.
CSingleColorShapeBuilder::CSingleColorShapeBuilder(const SImageBuildParameterDef* table, int entries,
                                                   int defaultColor)
    : m_pTable(table), m_iEntries(entries), m_iDefaultColor(defaultColor), m_iColor(defaultColor)
{
}

int CSingleColorShapeBuilder::GetParametersDef(const SImageBuildParameterDef** out)
{
    if (out != nullptr)
        *out = m_pTable;
    return m_iEntries;
}

void CSingleColorShapeBuilder::SetParameters(const CURLParamsMap& params)
{
    SetTargetSize(ReadSize(params));
    m_iColor = ReadColor(params, m_pTable[1], m_iDefaultColor);
}

CCartImageBuilder::CCartImageBuilder() : CSingleColorShapeBuilder(kCartParameters, Count(kCartParameters), 0x0000FF) {}

int CCartImageBuilder::Draw(IFileWriter* writer)
{
    ClearShapes();
    // A slanted top in the plain colour, then front and side in darker shades, give the box depth;
    // the wheels come last and cover its lower edge.
    AddPoints(*this, {{0, 20}, {40, 20}, {30, 27}, {-10, 27}}, m_iColor, true);
    AddPoints(*this, {{0, 0}, {40, 0}, {40, 20}, {0, 20}}, ColorMult(m_iColor, 0.7), true);
    AddPoints(*this, {{-10, 7}, {-10, 27}, {0, 20}, {0, 0}}, ColorMult(m_iColor, 0.6), true);
    AddCircle(10, 0, 5, kWheelColor, true);
    AddCircle(30, 0, 5, kWheelColor, true);
    VerticalFlip();
    return DrawShapes(writer);
}

CCarImageBuilder::CCarImageBuilder() : CSingleColorShapeBuilder(kCarParameters, Count(kCarParameters), 0xFF0000) {}

int CCarImageBuilder::Draw(IFileWriter* writer)
{
    ClearShapes();
    AddPoints(*this, {{-20, 0}, {20, 0}, {20, 10}, {15, 10}, {10, 20}, {-10, 20}, {-15, 10}, {-20, 10}}, m_iColor,
              true);
    AddCircle(10, 0, 5, kWheelColor, true);
    AddCircle(-10, 0, 5, kWheelColor, true);
    // Two unfilled frames, mirrored about x = 0, on the part above y = 10; fill false leaves the
    // body colour inside.
    AddPoints(*this, {{1, 10}, {10, 10}, {10, 18}, {1, 18}}, 0x020202, false);
    AddPoints(*this, {{-1, 10}, {-10, 10}, {-10, 18}, {-1, 18}}, 0x020202, false);
    VerticalFlip();
    return DrawShapes(writer);
}

CCapImageBuilder::CCapImageBuilder() : CSingleColorShapeBuilder(kCapParameters, Count(kCapParameters), 0x0000FF) {}

int CCapImageBuilder::Draw(IFileWriter* writer)
{
    ClearShapes();
    AddCircle(0, 0, 10, m_iColor, true);
    // The wider, darker circle is painted over the first and covers it from y = -3 upwards along
    // the middle, so that a crescent of the first remains.
    AddCircle(0, 10, 13, ColorMult(m_iColor, 0.5), true);
    VerticalFlip();
    return DrawShapes(writer);
}

CPoliceCapImageBuilder::CPoliceCapImageBuilder()
    : CSingleColorShapeBuilder(kCapParameters, Count(kCapParameters), 0x0000FF)
{
}

int CPoliceCapImageBuilder::Draw(IFileWriter* writer)
{
    ClearShapes();
    AddCircle(0, 0, 10, m_iColor, true);
    AddCircle(0, 10, 13, ColorMult(m_iColor, 0.5), true);
    // A third circle in the plain colour covers the upper part of the dark one, which stays
    // visible as a band between the two.
    AddCircle(0, 20, 13, m_iColor, true);
    VerticalFlip();
    return DrawShapes(writer);
}

CAlarmFlashImageBuilder::CAlarmFlashImageBuilder()
    : CSingleColorShapeBuilder(kAlarmFlashParameters, Count(kAlarmFlashParameters), 0xFF3800)
{
}

int CAlarmFlashImageBuilder::Draw(IFileWriter* writer)
{
    ClearShapes();
    AddPoints(*this, {{-5, 0}, {-5, 10}, {5, 10}, {5, 0}}, m_iColor, true);
    // Centred on the rectangle's upper edge with half its width as radius, so it rounds the top
    // off.
    AddCircle(0, 10, 5, m_iColor, true);
    AddCircle(0, 10, 1, 0xFFFFFF, true);
    VerticalFlip();
    return DrawShapes(writer);
}

CDogImageBuilder::CDogImageBuilder() : CSingleColorShapeBuilder(kDogParameters, Count(kDogParameters), 0x964B00) {}

int CDogImageBuilder::Draw(IFileWriter* writer)
{
    ClearShapes();
    // One closed outline, so the order of the points matters: swapping two of them would make
    // edges cross.
    AddPoints(*this,
              {{-10, 10}, {20, 10}, {30, -10}, {19, 0}, {19, -15}, {16, -15}, {16, -20}, {13, -20}, {13, 0},
               {6, 0}, {6, -15}, {3, -15}, {3, -20}, {0, -20}, {0, 0}, {-5, 3}, {-15, -2}, {-20, 0}},
              m_iColor, true);
    AddCircle(-12, 5, 1, 0x000077, true); // eye
    AddCircle(-18, 0, 1, 0x111111, true); // nose
    VerticalFlip();
    return DrawShapes(writer);
}

CAimImageBuilder::CAimImageBuilder() : CSingleColorShapeBuilder(kAimParameters, Count(kAimParameters), 0x000000) {}

int CAimImageBuilder::Draw(IFileWriter* writer)
{
    ClearShapes();
    AddCircle(0, 0, 20, m_iColor, true);
    // Erases the inside of the disc and leaves a ring 4 wide. The dot and the four bars have to
    // follow, or this circle would erase them too. No VerticalFlip is needed, as the figure is the
    // same above and below y = 0.
    AddCircle(0, 0, 16, kBackground, true);
    AddCircle(0, 0, 3, m_iColor, true);
    AddPoints(*this, {{-2, 18}, {2, 18}, {2, 12}, {-2, 12}}, m_iColor, true);
    AddPoints(*this, {{-2, -18}, {-2, -12}, {2, -12}, {2, -18}}, m_iColor, true);
    AddPoints(*this, {{-18, 2}, {-12, 2}, {-12, -2}, {-18, -2}}, m_iColor, true);
    AddPoints(*this, {{12, 2}, {18, 2}, {18, -2}, {12, -2}}, m_iColor, true);
    return DrawShapes(writer);
}

CConedPinImageBuilder::CConedPinImageBuilder()
    : CSingleColorShapeBuilder(kConedPinParameters, Count(kConedPinParameters), 0x000000)
{
}

int CConedPinImageBuilder::Draw(IFileWriter* writer)
{
    ClearShapes();
    AddArc(0, 0, 20, -90, 90, m_iColor, true);
    AddPoints(*this, {{-20, 0}, {20, 0}, {0, -30}}, m_iColor, true);
    // Painted last, so that the hole goes through both the arc and the triangle. At natural size
    // the picture is 41 x 51 pixels.
    AddCircle(0, 0, 5, kBackground, true);
    VerticalFlip();
    return DrawShapes(writer);
}

CManImageBuilder::CManImageBuilder()
    : m_iBodyColor(0xE1AC96), m_iShortsColor(0x0000FF), m_iShirtColor(0xFF0000), m_iHatColor(0x007700)
{
}

int CManImageBuilder::GetParametersDef(const SImageBuildParameterDef** out)
{
    if (out != nullptr)
        *out = kManParameters;
    return Count(kManParameters);
}

void CManImageBuilder::SetParameters(const CURLParamsMap& params)
{
    SetTargetSize(ReadSize(params));
    // The colours are picked by their place in kManParameters, so reordering that table without
    // these indices would swap them; the numbers repeat its default texts.
    m_iBodyColor = ReadColor(params, kManParameters[1], 0xE1AC96);
    m_iShortsColor = ReadColor(params, kManParameters[2], 0x0000FF);
    m_iShirtColor = ReadColor(params, kManParameters[3], 0xFF0000);
    m_iHatColor = ReadColor(params, kManParameters[4], 0x007700);
}

int CManImageBuilder::Draw(IFileWriter* writer)
{
    ClearShapes();
    // The bare body comes first, then the clothes over it. The 15 shapes span 70 by 111 units, so
    // at size 50 a radius of 1 becomes 0.45 and rounds to 0.
    AddPoints(*this,
              {{5, 20}, {5, 10}, {15, 10}, {35, -40}, {30, -40}, {15, 0}, {15, -70}, {5, -70}, {5, -30}, {-5, -30},
               {-5, -70}, {-15, -70}, {-15, 0}, {-30, -40}, {-35, -40}, {-15, 10}, {-5, 10}, {-5, 20}},
              m_iBodyColor, true);
    AddCircle(0, 25, 10, m_iBodyColor, true); // head
    AddCircle(4, 28, 1, 0x964B00, true);      // eyes
    AddCircle(-4, 28, 1, 0x964B00, true);
    AddPoints(*this, {{3, 30}, {5, 30}}, 0x000000, false); // eyebrows
    AddPoints(*this, {{-3, 30}, {-5, 30}}, 0x000000, false);
    AddPoints(*this, {{-16, -20}, {16, -20}, {16, -60}, {4, -60}, {1, -31}, {-1, -31}, {-4, -60}, {-16, -60}},
              m_iShortsColor, true);
    // Reaches down to y = -30 and so covers the shorts' upper edge at -20; painted in the other
    // order, the shorts would lie over the shirt.
    AddPoints(*this,
              {{-6, 13}, {6, 13}, {6, 11}, {16, 11}, {31, -30}, {24, -30}, {16, -1}, {16, -30}, {-16, -30}, {-16, -1},
               {-24, -30}, {-31, -30}, {-16, 11}, {-6, 11}},
              m_iShirtColor, true);
    AddPoints(*this, {{-1, 24}, {-1, 28}, {1, 28}, {1, 24}}, 0x000000, false); // nose
    AddPoints(*this, {{-3, 22}, {3, 22}, {3, 20}, {-3, 20}}, 0x000000, false); // mouth
    AddPoints(*this, {{-5, 38}, {5, 38}, {5, 35}, {10, 35}, {10, 32}, {-10, 32}, {-10, 35}, {-5, 35}}, m_iHatColor,
              true);
    AddPoints(*this, {{5, -63}, {15, -63}, {15, -70}, {5, -70}}, 0x222222, true); // socks
    AddPoints(*this, {{-15, -63}, {-5, -63}, {-5, -70}, {-15, -70}}, 0x222222, true);
    // The lowest shapes of the figure; with the hat's top at 38, their -73 fixes the height of
    // 111.
    AddPoints(*this, {{4, -70}, {16, -70}, {16, -73}, {4, -73}}, 0x111111, true); // shoes
    AddPoints(*this, {{-16, -70}, {-4, -70}, {-4, -73}, {-16, -73}}, 0x111111, true);
    VerticalFlip();
    return DrawShapes(writer);
}

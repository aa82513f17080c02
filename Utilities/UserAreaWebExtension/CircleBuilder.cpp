/*
 * Draws one circle as a two-entry palette PNG: SetParameters takes the request's values, and Draw
 * paints palette index 1 on a block zeroed to index 0. Without SetParameters the constructor's
 * values apply.
 */
#include "UserAreaWebExtension/CircleBuilder.h"

#include "Connections/URLParamsMap.h"
#include "UserAreaWebExtension/RasterDrawing.h"

#include <algorithm>
#include <cstring>

namespace
{

// These texts are not parsed here; the constructor and SetParameters repeat the same defaults as
// numbers, so a change goes into all three places.
const SImageBuildParameterDef kCircleParameters[] = {{"radius", SImageBuildParameterDef::EIBPT_NUMBER, "10"},
                                                     {"color", SImageBuildParameterDef::EIBPT_COLOR, "#FF0000"},
                                                     {"fill", SImageBuildParameterDef::EIBPT_YES_NO, "no"}};

} // namespace

CCircleBuilder::CCircleBuilder() : m_iRadius(10), m_iColor(0xFF0000), m_bFill(false) {}

int CCircleBuilder::GetParametersDef(const SImageBuildParameterDef** out)
{
    if (out != nullptr)
        *out = kCircleParameters;
    return static_cast<int>(sizeof(kCircleParameters) / sizeof(kCircleParameters[0]));
}

void CCircleBuilder::SetParameters(const CURLParamsMap& params)
{
    m_iRadius = std::clamp(params.GetParamInt("radius", 10), 0, kMaxImageBuildRadius);
    m_iColor = params.GetParamInt("color", 0xFF0000);
    m_bFill = params.GetParamBool("fill", false);
}

int CCircleBuilder::Draw(IFileWriter* writer)
{
    SImageBlock block;
    // Radius 10 gives 22 pixels a side with the centre at 11, so the circle covers 1 to 21. Radius
    // 0 still gives 2 x 2, never an empty block.
    block.m_iWidth = block.m_iHeight = 2 * m_iRadius + 2;
    size_t pixels = static_cast<size_t>(block.m_iWidth) * static_cast<size_t>(block.m_iHeight);
    block.m_pbPixels = m_mbPixels.Resize(static_cast<unsigned int>(pixels));
    if (block.m_pbPixels == nullptr)
        return 1;
    memset(block.m_pbPixels, 0, pixels);
    DrawCircle(m_iRadius + 1, m_iRadius + 1, m_iRadius, 1, m_bFill, block);

    const unsigned char palette[6] = {0, 0, 0, static_cast<unsigned char>((m_iColor >> 16) & 0xFF),
                                      static_cast<unsigned char>((m_iColor >> 8) & 0xFF),
                                      static_cast<unsigned char>(m_iColor & 0xFF)};
    WritePaletteImagePNG(block, palette, 2, writer);
    return 0;
}

#pragma once

// "circle": one circle of the requested radius in one colour, outlined or filled, on a square
// of 2 x radius + 2 pixels with a transparent background.

#include "Runtime/MemBlockPtr.h"
#include "UserAreaWebExtension/ImageBuilder.h"

class CCircleBuilder : public IImageBuilder
{
public:
    CCircleBuilder();
    const char* GetName() override { return "circle"; }
    int GetParametersDef(const SImageBuildParameterDef** out) override;
    // "radius" bounded to 0 .. kMaxImageBuildRadius.
    void SetParameters(const CURLParamsMap& params) override;
    int Draw(IFileWriter* writer) override;

private:
    int m_iRadius;
    int m_iColor;
    bool m_bFill;
    CMemBlockPtr m_mbPixels;
};

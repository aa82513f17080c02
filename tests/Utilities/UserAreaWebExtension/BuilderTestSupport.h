#pragma once

// Drawing one marker image through a fresh bank, as the image pages do, and checking the file
// with pngcheck.

#include <gtest/gtest.h>

#include <string>

#include "Connections/URLParamsMap.h"
#include "Data/ExternalTools.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/MemBlockPtr.h"
#include "UserAreaWebExtension/ImageBuildBank.h"
#include "UserAreaWebExtension/ImageBuilder.h"

namespace markertest
{

struct SDrawn
{
    bool m_bFound = false;
    int m_iResult = -1;
    std::string m_sFile;
};

// The builder of the name with the query's parameters (URL-encoded, as a browser sends them).
inline SDrawn DrawMarker(const char* name, const std::string& query)
{
    SDrawn drawn;
    CImageBuildBank bank;
    IImageBuilder* builder = bank.GetImageBuilderByName(name);
    if (builder == nullptr)
        return drawn;
    drawn.m_bFound = true;
    CURLParamsMap params;
    params.FromBuffer(query.data(), static_cast<int>(query.size()));
    builder->SetParameters(params);
    CMemBlockPtr block;
    drawn.m_iResult = builder->Draw(&block);
    drawn.m_sFile.assign(reinterpret_cast<const char*>(block.GetData()), block.GetPos());
    return drawn;
}

// pngcheck's full verdict on the file; empty when it is accepted.
inline std::string PngcheckComplaint(const std::string& file)
{
    filetest::CScratchFolder folder;
    if (!folder.IsValid() || !folder.WriteFile("marker.png", file))
        return "could not write the file";
    std::string output;
    int status = tooltest::Run("pngcheck -v " + tooltest::Quote(folder.Path("marker.png")), &output);
    if (status != 0 || output.find("No errors detected") == std::string::npos)
        return output.empty() ? "pngcheck did not run" : output;
    return std::string();
}

} // namespace markertest

#pragma once

// One of each marker-image builder, in the order the image pages list them. Made for one
// request and dropped after it.

#include <memory>
#include <vector>

class IImageBuilder;

class CImageBuildBank
{
public:
    CImageBuildBank();
    ~CImageBuildBank();

    CImageBuildBank(const CImageBuildBank&) = delete;
    CImageBuildBank& operator=(const CImageBuildBank&) = delete;

    int GetNumberOfBuilders() const { return static_cast<int>(m_vBuilders.size()); }
    // Null for an index out of range.
    IImageBuilder* GetImageBuilder(int index) const;
    // The builder whose name equals the text exactly (case-sensitive); null when none.
    IImageBuilder* GetImageBuilderByName(const char* name) const;

private:
    std::vector<std::unique_ptr<IImageBuilder>> m_vBuilders;
};

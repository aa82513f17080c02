/*
 * Creates and owns one builder of each kind and finds them by position or by name. The pointers it
 * returns stay the bank's own, so they must not be deleted or used after the bank is gone.
 */
#include "UserAreaWebExtension/ImageBuildBank.h"

#include "UserAreaWebExtension/CircleBuilder.h"
#include "UserAreaWebExtension/CompoundShapeBuilder.h"
#include "UserAreaWebExtension/PolygonBuilder.h"

#include <cstring>

CImageBuildBank::CImageBuildBank()
{
    // The order here sets both the index of each builder and its place in the page's list.
    m_vBuilders.emplace_back(new CAlarmFlashImageBuilder);
    m_vBuilders.emplace_back(new CAimImageBuilder);
    m_vBuilders.emplace_back(new CCartImageBuilder);
    m_vBuilders.emplace_back(new CCarImageBuilder);
    m_vBuilders.emplace_back(new CCapImageBuilder);
    m_vBuilders.emplace_back(new CCircleBuilder);
    m_vBuilders.emplace_back(new CConedPinImageBuilder);
    m_vBuilders.emplace_back(new CDogImageBuilder);
    m_vBuilders.emplace_back(new CManImageBuilder);
    m_vBuilders.emplace_back(new CPoliceCapImageBuilder);
    m_vBuilders.emplace_back(new CStarBuilder);
    m_vBuilders.emplace_back(new CTriangleUp);
    m_vBuilders.emplace_back(new CTriangleDown);
    m_vBuilders.emplace_back(new CTriangleLeft);
    m_vBuilders.emplace_back(new CTriangleRight);
}

// Defined here because deleting through unique_ptr needs the full IImageBuilder type, which the
// header only declares.
CImageBuildBank::~CImageBuildBank() = default;

IImageBuilder* CImageBuildBank::GetImageBuilder(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_vBuilders.size()))
        return nullptr;
    return m_vBuilders[index].get();
}

IImageBuilder* CImageBuildBank::GetImageBuilderByName(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    // The first match wins, so a second builder with the same name could be reached by index only.
    for (const auto& builder : m_vBuilders)
        if (strcmp(builder->GetName(), name) == 0)
            return builder.get();
    return nullptr;
}

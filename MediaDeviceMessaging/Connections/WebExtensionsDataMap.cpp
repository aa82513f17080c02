#include "Connections/WebExtensionsDataMap.h"

#include "Connections/WebServerExtension.h"

#include <utility>

void** CWebExtensionsDataMap::GetDataPtr(IWebServerExtension* extension, bool create)
{
    if (!extension)
        return nullptr;
    auto found = m_mapData.find(extension);
    if (found != m_mapData.end())
        return &found->second;
    if (!create)
        return nullptr;
    return &m_mapData.emplace(extension, nullptr).first->second;
}

void CWebExtensionsDataMap::FreeAllData()
{
    // Taken out first: an extension that releases its data cannot reach the slots any more.
    std::map<IWebServerExtension*, void*> slots;
    slots.swap(m_mapData);
    for (auto& slot : slots)
        slot.first->ReleasePrivateData(slot.second);
}

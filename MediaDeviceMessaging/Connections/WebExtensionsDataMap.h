#pragma once

#include <map>

class IWebServerExtension;

// The private-data slots of the web extensions on one connection: one void* per extension,
// ordered by the extension's address. A slot's address stays valid until FreeAllData.
class CWebExtensionsDataMap
{
public:
    CWebExtensionsDataMap() = default;
    ~CWebExtensionsDataMap() = default;

    CWebExtensionsDataMap(const CWebExtensionsDataMap&) = delete;
    CWebExtensionsDataMap& operator=(const CWebExtensionsDataMap&) = delete;

    // The extension's slot; without one null, or a new null slot when create is set.
    void** GetDataPtr(IWebServerExtension* extension, bool create);
    // Hands every slot's value back to its extension (ReleasePrivateData, null values
    // included), in key order, and forgets the slots.
    void FreeAllData();
    bool IsEmpty() const { return m_mapData.empty(); }

private:
    std::map<IWebServerExtension*, void*> m_mapData;
};

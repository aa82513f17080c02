#pragma once

// The settings of the software updates catalogue: whether updates are offered and the
// folder that holds the packages. Element "vuz:SoftwareUpdatesConfig".

#include <string>

#include "Data/XMLAble.h"

class CEasyXMLNode;
class CMutualExclusion;

class CSoftwareUpdatesConfiguration : public IXMLAble
{
public:
    CSoftwareUpdatesConfiguration();
    // The values only; the copy has no guard.
    CSoftwareUpdatesConfiguration(const CSoftwareUpdatesConfiguration& other);
    CSoftwareUpdatesConfiguration& operator=(const CSoftwareUpdatesConfiguration& other);

    // The lock of the catalogue that owns the record (null: none). The accessors below and the
    // XML transfer take it, so that the record may change while connections read it; code
    // that already holds the lock reads the fields directly.
    void SetGuard(CMutualExclusion* guard) { m_pmeGuard = guard; }
    std::wstring GetRootDirectory() const;
    void SetRootDirectory(const std::wstring& folder);
    bool AreUpdatesEnabled() const;
    void EnableUpdates(bool enable);

    // Updates off, no folder.
    void Reset();
    void SyncXML(CEasyXMLNode& node, bool bSave);

    // Appends "vuz:SoftwareUpdatesConfig" to parent and writes into it.
    void ToXML(CEasyXMLNode& parent) override;
    // Reads the children of the element given.
    void FromXML(CEasyXMLNode& element) override;
    int GetExtraBinaryData(void*** data) override;
    int GetXMLMessageType() override;

    bool m_bEnableSoftwareUpdates;
    std::wstring m_wsRootDirectory;

private:
    CMutualExclusion* m_pmeGuard = nullptr;
};

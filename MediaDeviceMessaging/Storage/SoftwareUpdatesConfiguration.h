#pragma once

// The settings of the software updates catalogue: whether updates are offered and the
// folder that holds the packages. Element "vuz:SoftwareUpdatesConfig".

#include <string>

#include "Data/XMLAble.h"

class CEasyXMLNode;

class CSoftwareUpdatesConfiguration : public IXMLAble
{
public:
    CSoftwareUpdatesConfiguration();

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
};

#pragma once

// Branding texts of an installation: the file "Custom.xml" in the program folder, loaded once
// at start-up and only read afterwards. A reader takes the child of m_exnCustomTextsRoot with
// the text's name; a missing file, "vuz:CustomTexts" or text element leaves an invalid node,
// so the reader keeps its own default:
//     std::wstring heading = L"...";
//     custom.m_exnCustomTextsRoot.GetChildByName(L"vuz:ApplicationName").GetTextValue(heading);

#include <string>

#include "Data/EasyXML.h"

class CCustomBehavior
{
public:
    CCustomBehavior();
    ~CCustomBehavior();

    CCustomBehavior(const CCustomBehavior&) = delete;
    CCustomBehavior& operator=(const CCustomBehavior&) = delete;

    // Loads "Custom.xml" of the folder; true when the file was read and has a root element.
    bool LoadFiles(const std::wstring& programFolder);

    bool m_bXMLLoaded;
    CEasyXML m_exmlCustomBehavior;
    CEasyXMLNode m_exnCustomRoot;
    CEasyXMLNode m_exnCustomTextsRoot;
};

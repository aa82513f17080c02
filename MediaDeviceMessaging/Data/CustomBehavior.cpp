/*
 * Loads an installation's Custom.xml and keeps its root and its vuz:CustomTexts node for readers;
 * without the file, LoadFiles returns before it touches any member.
 */
#include "Data/CustomBehavior.h"

#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/StateReport.h"

CCustomBehavior::CCustomBehavior() : m_bXMLLoaded(false)
{
}

CCustomBehavior::~CCustomBehavior() = default;

bool CCustomBehavior::LoadFiles(const std::wstring& programFolder)
{
    CFunctionSwitch fs("CB::LF");
    std::wstring path = programFolder;
    mu::AddFolderSeparator(path);
    path += L"Custom.xml";
    if (!mu::FileExists(path.c_str()))
        return false;

    m_exnCustomRoot = m_exmlCustomBehavior.LoadFromFile(path.c_str());
    m_bXMLLoaded = m_exnCustomRoot.IsValid();
    // Invalidated first, so that a failed load leaves no node from an earlier one.
    m_exnCustomTextsRoot.Invalidate();
    if (m_bXMLLoaded)
        m_exnCustomTextsRoot = m_exnCustomRoot.GetChildByName(L"vuz:CustomTexts");
    return m_bXMLLoaded;
}

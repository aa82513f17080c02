/*
 * Walks directory trees depth first with an explicit stack whose last entry is handled next, which
 * is why lists are sorted descending before they are pushed. Roots are added first, Start reads
 * them in one pass, and Continue repeats Step until the stack is empty or the handler sets the
 * stop flag. A directory that was read stays on the stack under its children, so its close call
 * comes after theirs.
 */
#include "Recording/MultiPathFileIterator.h"

#include <algorithm>

#include "Runtime/FileSystem.h"

std::wstring CMultiPathFileIterator::SPathEntry::GetFullPath() const
{
    if (m_wsName.empty())
        return m_wsParent;
    if (m_wsParent.empty())
        return m_wsName;
    wchar_t last = m_wsParent.back();
    if (last == L'/' || last == L'\\')
        return m_wsParent + m_wsName;
    return m_wsParent + L"/" + m_wsName;
}

void CMultiPathFileIterator::Reset()
{
    m_vpeStack.clear();
    m_iGeneration = 0;
    m_bStop = false;
}

void CMultiPathFileIterator::AddRootDirectory(const std::wstring& path)
{
    SPathEntry root;
    root.m_iType = ET_DIRECTORY;
    root.m_iGeneration = 0;
    root.m_wsParent = path;
    m_vpeStack.push_back(root);
}

void CMultiPathFileIterator::SortDescending(std::vector<SPathEntry>& entries)
{
    // std::wstring compares by character codes, a shorter common prefix first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SPathEntry& a, const SPathEntry& b) { return a.m_wsName > b.m_wsName; });
}

bool CMultiPathFileIterator::Develop(size_t index, int generation, std::vector<SPathEntry>& files,
                                     std::vector<SPathEntry>& dirs)
{
    std::wstring path = m_vpeStack[index].GetFullPath();
    bool develop = true;
    if (m_pmpohHandler)
        m_pmpohHandler->HandleDirectoryOpen(path, m_bStop, m_vpeStack[index].m_iGeneration, develop);
    // A stop leaves the entry unread, so the next Continue asks the handler about it again.
    if (m_bStop)
        return false;
    // A refused directory is marked too and still gets its close call; left unread, it would be
    // asked about again and again.
    m_vpeStack[index].m_iType = ET_DIRECTORY_READ;
    if (!develop)
        return true;
    std::vector<std::wstring> names;
    mu::FindSubDirectories(path.c_str(), names);
    for (const std::wstring& name : names)
    {
        SPathEntry entry;
        entry.m_iType = ET_DIRECTORY;
        entry.m_iGeneration = generation + 2;
        entry.m_wsParent = path;
        entry.m_wsName = name;
        dirs.push_back(entry);
    }
    names.clear();
    mu::FindFiles(path.c_str(), nullptr, names);
    for (const std::wstring& name : names)
    {
        SPathEntry entry;
        entry.m_iType = ET_FILE;
        entry.m_iGeneration = generation + 1;
        entry.m_wsParent = path;
        entry.m_wsName = name;
        files.push_back(entry);
    }
    return true;
}

void CMultiPathFileIterator::Start()
{
    m_bStop = false;
    int generation = m_iGeneration;
    // Each pass takes two numbers: after a Reset the first gives files 1 and directories 2, the
    // next 3 and 4, so an equal generation means the same pass.
    m_iGeneration += 2;
    std::vector<SPathEntry> files;
    std::vector<SPathEntry> dirs;
    size_t roots = m_vpeStack.size();
    for (size_t index = 0; index < roots && !m_bStop; ++index)
        if (m_vpeStack[index].m_iType == ET_DIRECTORY)
            Develop(index, generation, files, dirs);
    SortDescending(files);
    SortDescending(dirs);
    // Subdirectories of the roots end up on top and are walked before the files of the roots.
    m_vpeStack.insert(m_vpeStack.end(), files.begin(), files.end());
    m_vpeStack.insert(m_vpeStack.end(), dirs.begin(), dirs.end());
    // Continue clears the stop flag, so calling it after a stop here would lose that stop.
    if (!m_bStop)
        Continue();
}

void CMultiPathFileIterator::Continue()
{
    m_bStop = false;
    while (!m_vpeStack.empty() && !m_bStop)
        Step();
}

void CMultiPathFileIterator::Step()
{
    size_t top = m_vpeStack.size() - 1;
    SPathEntry& entry = m_vpeStack[top];
    if (entry.m_iType == ET_FILE)
    {
        std::wstring path = entry.GetFullPath();
        // Popped before the call, so a file at which the handler stops is not met again.
        m_vpeStack.pop_back();
        if (m_pmpohHandler)
            m_pmpohHandler->HandleFile(path, m_bStop);
        return;
    }
    if (entry.m_iType == ET_DIRECTORY_READ)
    {
        std::wstring path = entry.GetFullPath();
        m_vpeStack.pop_back();
        if (m_pmpohHandler)
            m_pmpohHandler->HandleDirectoryClose(path, m_bStop);
        return;
    }
    int generation = m_iGeneration;
    m_iGeneration += 2;
    std::vector<SPathEntry> children;
    std::vector<SPathEntry> dirs;
    const int topGeneration = entry.m_iGeneration;
    const std::wstring name = entry.m_wsName;
    if (Develop(top, generation, children, dirs))
    {
        // The same folder under the other roots, lying just below, is read with it.
        for (size_t index = top; index-- > 0;)
        {
            // Equal names are neighbours after the sort: 0102 of A, 0101 of A, 0101 of B puts B's
            // 0101 on top, A's 0101 is read with it, and 0102 ends the loop.
            const SPathEntry& next = m_vpeStack[index];
            if (next.m_iType != ET_DIRECTORY || next.m_iGeneration != topGeneration || next.m_wsName != name)
                break;
            if (!Develop(index, generation, children, dirs))
                break;
        }
    }
    children.insert(children.end(), dirs.begin(), dirs.end());
    SortDescending(children);
    m_vpeStack.insert(m_vpeStack.end(), children.begin(), children.end());
}

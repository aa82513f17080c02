// Feeds peer text (a URL path as the stored-file route decodes it) to the checks that keep a
// received path inside its root: the one-way relative folder and bare file name tests, the
// join of a name under a folder and the lexical containment test. The first input byte cuts
// the rest into a relative folder and a file name. Whatever a check lets through must stay
// inside the root once "." and ".." are applied, and the containment test must agree with a
// plain section-by-section reading of both paths.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Runtime/CharacterEncodings.h"
#include "Runtime/FolderPaths.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "Path containment check failed: %s\n", what);
        std::abort();
    }
}

// The sections of a path with "." and empty ones dropped and ".." applied; a ".." that would
// climb above the start is kept as "..". '\' separates as '/' does.
std::vector<std::wstring> Sections(const std::wstring& path)
{
    std::vector<std::wstring> sections;
    std::wstring section;
    for (size_t i = 0; i <= path.size(); ++i)
    {
        if (i < path.size() && path[i] != L'/' && path[i] != L'\\')
        {
            section += path[i];
            continue;
        }
        if (section == L"..")
        {
            if (!sections.empty() && sections.back() != L"..")
                sections.pop_back();
            else if (path.empty() || (path[0] != L'/' && path[0] != L'\\'))
                sections.push_back(section);
        }
        else if (!section.empty() && section != L".")
            sections.push_back(section);
        section.clear();
    }
    return sections;
}

// The path lies strictly inside the folder (both absolute, or both relative).
bool Inside(const std::wstring& folder, const std::wstring& path)
{
    bool folderAbsolute = !folder.empty() && (folder[0] == L'/' || folder[0] == L'\\');
    bool pathAbsolute = !path.empty() && (path[0] == L'/' || path[0] == L'\\');
    std::vector<std::wstring> outer = Sections(folder);
    std::vector<std::wstring> inner = Sections(path);
    if (folderAbsolute != pathAbsolute || inner.size() <= outer.size())
        return false;
    for (size_t i = 0; i < outer.size(); ++i)
        if (outer[i] != inner[i])
            return false;
    return inner[outer.size()] != L"..";
}

bool HasNul(const std::wstring& text)
{
    return text.find(L'\0') != std::wstring::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t cut = data[0] % (rest.size() + 1);
    std::wstring folder;
    std::wstring name;
    std::wstring whole;
    mu::ConvertString(rest.data(), static_cast<int>(cut), folder);
    mu::ConvertString(rest.data() + cut, static_cast<int>(rest.size() - cut), name);
    mu::ConvertString(rest.data(), static_cast<int>(rest.size()), whole);
    const std::wstring root = L"/srv/vuz/Recordings";

    // A relative folder that passes cannot climb out of the root it is joined to.
    if (mu::IsValidOneWayRelativeFolder(folder))
    {
        Check(!HasNul(folder), "a folder with a NUL passed");
        std::wstring joined = root + L"/" + folder + L"/x";
        Check(Inside(root, joined), "a one-way folder leads out of its root");
    }
    // A bare name joined to a folder is strictly inside it.
    if (mu::IsValidNonPathFileName(name))
    {
        Check(name.find(L'/') == std::wstring::npos && name.find(L'\\') == std::wstring::npos,
              "a bare name with a separator");
        Check(Inside(root, root + L"/" + name), "a bare name leads out of its folder");
    }
    // What the join accepts lies inside the folder and holds no ".." section.
    std::wstring path;
    if (mu::JoinPathUnderFolder(root, whole, path))
    {
        Check(path.compare(0, root.size() + 1, root + L"/") == 0, "a joined path outside its folder's text");
        Check(Inside(root, path), "a joined path leads out of its folder");
        Check(mu::IsPathUnderFolder(root, path), "the containment test refuses a joined path");
        for (const std::wstring& section : Sections(path.substr(root.size())))
            Check(section != L"..", "a joined path with a .. section");
    }
    // The containment test of the whole text under a root, and of two arbitrary paths.
    const std::wstring candidates[] = {root + L"/" + whole, whole};
    for (const std::wstring& candidate : candidates)
    {
        if (!HasNul(candidate))
            Check(mu::IsPathUnderFolder(root, candidate) == Inside(root, candidate),
                  "the containment test reads a path otherwise");
    }
    if (!HasNul(folder) && !HasNul(name))
        Check(mu::IsPathUnderFolder(folder, name) == Inside(folder, name),
              "the containment test reads two paths otherwise");
    return 0;
}

// Feeds arbitrary bytes to the XML parser as a peer would send them, then checks that what the
// writer produces parses again and settles after one more round, and runs the tree operations
// (copy, merge, namespace resolution, UTF-8 output) on whatever was accepted.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Data/EasyXML.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

void VisitAll(CEasyXMLNode node, int depth)
{
    std::wstring local, uri, text;
    for (CEasyXMLNode child = node.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        if (child.GetName(local, uri))
            Check(node.GetChildByName(local, uri).IsValid());
        child.GetAttributesTextWithoutNS(text);
        if (depth < 8)
            VisitAll(child, depth + 1);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    CEasyXML doc;
    CEasyXMLNode root = doc.LoadFromText(reinterpret_cast<const char*>(data), int(size));
    if (!root.IsValid())
        return 0;

    std::wstring first;
    doc.GetXML(first);
    CEasyXML second;
    Check(second.LoadFromText(first.c_str()).IsValid());
    std::wstring secondText;
    second.GetXML(secondText);
    CEasyXML third;
    Check(third.LoadFromText(secondText.c_str()).IsValid());
    std::wstring thirdText;
    third.GetXML(thirdText);
    Check(secondText == thirdText);

    std::string utf8;
    doc.GetXML(utf8);
    char small[64];
    Check(doc.GetXML(small, int(sizeof(small))) <= int(sizeof(small)));

    CNamespacesPrefixesMap prefixes;
    doc.GetNamespacePrefixes(prefixes);
    VisitAll(root, 0);

    // Copy into another document and merge back and forth.
    CEasyXML copy;
    CEasyXMLNode holder = copy.AddRoot(L"holder", L"urn:x");
    CEasyXMLNode clone = holder.AppendChild(root);
    Check(clone.IsValid());
    CEasyXMLNode merged = holder.AppendChild(L"merged", nullptr);
    merged.MergeWith(root);
    merged.MergeWith(clone);
    root.MergeWith(root);
    root.GetFirstChild().MergeWith(root);
    std::wstring copyText;
    copy.GetXML(copyText);
    return 0;
}

#pragma once

// Helpers of the device record tests: documents as text and records carried through text.

#include <string>

#include "Data/EasyXML.h"
#include "Data/SyncXML.h"

namespace devicetest
{
inline std::wstring Xml(const CEasyXML& document)
{
    std::wstring text;
    document.GetXML(text);
    return text;
}

// The element of a record written by write(parent) into a fresh document, as text.
template <class TWrite>
std::wstring WrittenText(TWrite write)
{
    CEasyXML document;
    CEasyXMLNode root = document.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    write(root);
    return Xml(document);
}

// Serialises what write(parent) produces, parses it again in a second document and hands the
// record's element (the first child of the root) to read(element): the record crosses a real
// text as it would on the wire or in a file.
template <class TWrite, class TRead>
void ThroughText(TWrite write, TRead read)
{
    CEasyXML written;
    CEasyXMLNode root = written.AddRoot(L"vuz:Message", g_wszProductNamespaceURI);
    write(root);
    std::string utf8;
    written.GetXML(utf8);
    CEasyXML parsed;
    CEasyXMLNode parsedRoot = parsed.LoadFromText(utf8.c_str(), static_cast<int>(utf8.size()));
    CEasyXMLNode element = parsedRoot.GetFirstChild();
    read(element);
}

// A document parsed from UTF-8 text; its root stays valid while the holder lives.
class CParsed
{
public:
    explicit CParsed(const std::string& text)
    {
        m_nRoot = m_Document.LoadFromText(text.c_str(), static_cast<int>(text.size()));
    }
    CEasyXMLNode& Root() { return m_nRoot; }

private:
    CEasyXML m_Document;
    CEasyXMLNode m_nRoot;
};
} // namespace devicetest

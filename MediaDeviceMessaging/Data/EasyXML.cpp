/*
 * Puts a handle layer over the XML tree: document handles forward parsing, serialising and root
 * creation to a shared, reference-counted tree, and node handles read and change one element of it
 * through a plain pointer. Document calls return node handles, from which callers walk, extend or
 * edit the tree. Values are stored as wide text, so the typed setters and getters convert on the
 * way in and out, with narrow strings taken as UTF-8. Node handles do not take part in the count,
 * so a document handle must outlive their use.
 */
#include "Data/EasyXML.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "Runtime/CharacterEncodings.h"

namespace
{
// Null text or a length of zero or less gives an empty string without calling the converter.
std::wstring Utf8ToWide(const char* text, int length)
{
    std::wstring out;
    if (text && length > 0)
        mu::ConvertString(text, length, out);
    return out;
}

std::wstring Utf8ToWide(const std::string& text)
{
    return Utf8ToWide(text.data(), int(text.size()));
}

// Empty text is handled by clearing out, so that an earlier value of the caller's string cannot
// survive.
void WideToUtf8(const std::wstring& text, std::string& out)
{
    if (text.empty())
        out.clear();
    else
        mu::ConvertString(text.data(), int(text.size()), out);
}
} // namespace

// ---- CEasyXML ----

CEasyXML::CEasyXML() : m_pTree(new CVariablesTreeRefCountWrapper)
{
}

// The copy shares the tree, so a change made through one handle shows in the other. Relaxed order
// is enough for the increment: other already holds a reference, so the count cannot fall to zero
// meanwhile.
CEasyXML::CEasyXML(const CEasyXML& other) : m_pTree(other.m_pTree)
{
    m_pTree->m_iRefCount.fetch_add(1, std::memory_order_relaxed);
}

CEasyXML& CEasyXML::operator=(const CEasyXML& other)
{
    // Comparing trees rather than handle addresses covers both self-assignment and two handles on
    // the same document; the count is right as it stands in both cases.
    if (other.m_pTree == m_pTree)
        return *this;
    // The new tree is counted before the old one is given up, while other surely still holds it.
    other.m_pTree->m_iRefCount.fetch_add(1, std::memory_order_relaxed);
    Release();
    m_pTree = other.m_pTree;
    return *this;
}

CEasyXML::~CEasyXML()
{
    Release();
}

// Gives up this handle's reference but leaves m_pTree pointing at the old tree, so a caller must
// either be the destructor or set m_pTree straight afterwards.
void CEasyXML::Release()
{
    // fetch_sub returns the count before the subtraction. With two handles the first release sees
    // 2 and leaves the tree alone, the second sees 1 and deletes it. The acquire-release order
    // makes changes made through handles released on other threads visible before the delete.
    if (m_pTree->m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete m_pTree;
}

CEasyXMLNode CEasyXML::LoadFromText(const char* utf8, int length)
{
    // Empty input still goes through the parser, as empty text, so that it is judged in the same
    // place as any other text.
    if (!utf8 || length <= 0)
        return LoadFromText(L"");
    // Decoded straight into one buffer: messages can be large and this is on every receive.
    std::unique_ptr<wchar_t[]> text(new (std::nothrow) wchar_t[size_t(length) + 1]);
    // A failed allocation looks to the caller like a failed parse, and the document is untouched.
    if (!text)
        return CEasyXMLNode();
    // UTF-8 never decodes to more wide characters than it has bytes (a sequence of 4 bytes gives
    // at most 2), so length + 1 has room for the text and the terminator that the wide overload
    // relies on.
    mu::ConvertString(utf8, length, text.get(), length + 1);
    return LoadFromText(text.get());
}

// The text is loaded into the shared tree, not into a fresh one, so other CEasyXML handles on this
// document see the new root too.
CEasyXMLNode CEasyXML::LoadFromText(const wchar_t* text)
{
    if (!m_pTree->FromXML(text))
        return CEasyXMLNode();
    return CEasyXMLNode(m_pTree->m_pvstRoot);
}

CEasyXMLNode CEasyXML::LoadFromFile(const wchar_t* path)
{
    if (!m_pTree->FromFile(path))
        return CEasyXMLNode();
    return CEasyXMLNode(m_pTree->m_pvstRoot);
}

bool CEasyXML::SaveToFile(const wchar_t* path) const
{
    return m_pTree->ToFile(path);
}

void CEasyXML::GetXML(std::wstring& text) const
{
    m_pTree->ToXML(text);
}

void CEasyXML::GetXML(std::string& text) const
{
    std::wstring wide;
    if (!m_pTree->ToXML(wide))
    {
        // Cleared explicitly, since the wide overload would leave the caller's earlier text in
        // place here.
        text.clear();
        return;
    }
    // Converted in place into the result, sized once.
    int count = int(wide.size());
    // The first call only measures, so the string gets its final size before the conversion writes
    // into it.
    text.resize(size_t(mu::GetConvertedStringLength(wide.data(), count)));
    // The extra 1 counts the terminator slot that std::string keeps behind its last character, so
    // the whole text fits together with a NUL.
    int written = mu::ConvertString(wide.data(), count, &text[0], int(text.size()) + 1);
    // Cuts the string to the bytes really written, in case they are fewer than measured.
    text.resize(size_t(written));
}

// A return of 0 covers a missing buffer, a size below 1 and an empty document; in the last case
// the buffer holds an empty C string.
int CEasyXML::GetXML(char* buffer, int size) const
{
    if (!buffer || size <= 0)
        return 0;
    std::wstring wide;
    if (!m_pTree->ToXML(wide))
    {
        buffer[0] = '\0';
        return 0;
    }
    return mu::ConvertString(wide.data(), int(wide.size()), buffer, size);
}

bool CEasyXML::IsXMLHeaderTagEnabled() const
{
    return m_pTree->m_bXMLHeaderTag;
}

// The setting lives in the tree, so it applies to every handle that shares the document.
void CEasyXML::EnableXMLHeaderTag(bool enable)
{
    m_pTree->m_bXMLHeaderTag = enable;
}

void CEasyXML::GetNamespacePrefixes(CNamespacesPrefixesMap& map) const
{
    m_pTree->GetNamespacePrefixes(map);
}

// Node handles into the old root dangle after a successful call. A null name adds nothing and
// keeps the root that is there.
CEasyXMLNode CEasyXML::AddRoot(const wchar_t* qualifiedName, const wchar_t* namespaceURI)
{
    if (!qualifiedName)
        return CEasyXMLNode();
    // The null parent is what makes the new node the root.
    return CEasyXMLNode(m_pTree->AppendNode(qualifiedName, namespaceURI, nullptr));
}

CEasyXMLNode CEasyXML::GetRoot() const
{
    return CEasyXMLNode(m_pTree->m_pvstRoot);
}

// ---- CEasyXMLNode: names and navigation ----

bool CEasyXMLNode::GetName(std::wstring& qualifiedName) const
{
    if (!m_pNode)
    {
        qualifiedName.clear();
        return false;
    }
    qualifiedName = m_pNode->m_wsName;
    return true;
}

bool CEasyXMLNode::GetName(std::wstring& localName, std::wstring& namespaceURI) const
{
    if (!m_pNode)
    {
        localName.clear();
        namespaceURI.clear();
        return false;
    }
    return m_pNode->GetNameAndURI(localName, namespaceURI);
}

CEasyXMLNode CEasyXMLNode::GetFirstChild() const
{
    if (!m_pNode || m_pNode->m_vstChildren.empty())
        return CEasyXMLNode();
    return CEasyXMLNode(m_pNode->m_vstChildren.front());
}

CEasyXMLNode CEasyXMLNode::GetNextSibling() const
{
    return CEasyXMLNode(m_pNode ? m_pNode->GetNextSibling() : nullptr);
}

CEasyXMLNode CEasyXMLNode::GetChildByName(const wchar_t* qualifiedName) const
{
    if (!m_pNode || !qualifiedName)
        return CEasyXMLNode();
    // The length is measured once and compared first, which spares the character comparison for
    // names of another length. A search for "item" does not find "p:item", as the prefix is part
    // of the stored name.
    size_t length = std::wcslen(qualifiedName);
    for (CVariablesSubTree* child : m_pNode->m_vstChildren)
        if (child->m_wsName.size() == length && child->m_wsName.compare(0, length, qualifiedName, length) == 0)
            return CEasyXMLNode(child);
    return CEasyXMLNode();
}

CEasyXMLNode CEasyXMLNode::GetChildByName(const std::wstring& localName, const std::wstring& namespaceURI) const
{
    if (!m_pNode)
        return CEasyXMLNode();
    // A child whose prefix does not resolve is passed over and the search goes on. With p and q
    // bound to the same URI, both p:item and q:item match, and the first in document order is
    // returned.
    std::wstring local, uri;
    for (CVariablesSubTree* child : m_pNode->m_vstChildren)
        if (child->GetNameAndURI(local, uri) && local == localName && uri == namespaceURI)
            return CEasyXMLNode(child);
    return CEasyXMLNode();
}

// ---- CEasyXMLNode: structure ----

CEasyXMLNode CEasyXMLNode::AppendChild(const std::wstring& qualifiedName, const wchar_t* namespaceURI)
{
    if (!m_pNode)
        return CEasyXMLNode();
    return CEasyXMLNode(m_pNode->m_pvtTree->AppendNode(qualifiedName, namespaceURI, m_pNode));
}

// An existing child is returned as it is: namespaceURI is then neither compared nor declared, and
// matters only when a child is appended.
CEasyXMLNode CEasyXMLNode::SyncChild(const wchar_t* qualifiedName, const wchar_t* namespaceURI, bool create)
{
    CEasyXMLNode child = GetChildByName(qualifiedName);
    // The lookup also comes back invalid for an invalid node or a null name, so both are ruled out
    // before appending.
    if (child.IsValid() || !create || !m_pNode || !qualifiedName)
        return child;
    return AppendChild(qualifiedName, namespaceURI);
}

// Passing source by value copies only the handle. The clone is made by the destination's tree, and
// source stays where it was.
CEasyXMLNode CEasyXMLNode::AppendChild(CEasyXMLNode source)
{
    if (!m_pNode || !source.m_pNode)
        return CEasyXMLNode();
    return CEasyXMLNode(m_pNode->m_pvtTree->AppendClone(source.m_pNode, m_pNode));
}

// Compacts the child vector in one pass. Removing a from a, b, a, c moves b to index 0 and c to
// index 1, then cuts the vector to 2 entries. Handles on removed children dangle afterwards.
void CEasyXMLNode::RemoveChildrenByName(const wchar_t* qualifiedName)
{
    if (!m_pNode || !qualifiedName)
        return;
    CVariablesSubTreesVector& children = m_pNode->m_vstChildren;
    size_t kept = 0;
    for (size_t i = 0; i < children.size(); ++i)
    {
        CVariablesSubTree* child = children[i];
        if (child->m_wsName == qualifiedName)
        {
            delete child;
            continue;
        }
        // Each child stores its own index, so it has to be renumbered whenever an earlier sibling
        // goes.
        child->m_iPosition = int(kept);
        children[kept++] = child;
    }
    children.resize(kept);
}

// True means only that both handles were valid, not that the merge changed something.
bool CEasyXMLNode::MergeWith(CEasyXMLNode other)
{
    if (!m_pNode || !other.m_pNode)
        return false;
    m_pNode->MergeWith(other.m_pNode);
    return true;
}

// ---- CEasyXMLNode: text ----

void CEasyXMLNode::SetTextValue(const std::wstring& value)
{
    if (m_pNode)
        m_pNode->m_wsText = value;
}

void CEasyXMLNode::SetTextValue(const wchar_t* value)
{
    // Null is stored as empty text, the same as passing an empty string.
    if (m_pNode)
        m_pNode->m_wsText.assign(value ? value : L"");
}

void CEasyXMLNode::SetTextValue(const std::string& value)
{
    if (m_pNode)
        m_pNode->m_wsText = Utf8ToWide(value);
}

// Numbers and flags are formatted straight into the element's text. The tree keeps no type, so a
// value can be written as an int and read back as a string.
void CEasyXMLNode::SetTextValue(int value)
{
    if (m_pNode)
        mu::IntToString(value, m_pNode->m_wsText);
}

void CEasyXMLNode::SetTextValue(bool value)
{
    if (m_pNode)
        mu::BoolToString(value, m_pNode->m_wsText);
}

void CEasyXMLNode::SetTextValue(double value)
{
    if (m_pNode)
        mu::DoubleToString(value, m_pNode->m_wsText);
}

void CEasyXMLNode::SetTextValue(long long value)
{
    if (m_pNode)
        mu::Int64ToString(value, m_pNode->m_wsText);
}

bool CEasyXMLNode::GetTextValue(std::wstring& value) const
{
    if (!m_pNode)
        return false;
    value = m_pNode->m_wsText;
    return true;
}

// True says that the element exists, not that its text was a number; the conversion result is
// passed on unchecked.
bool CEasyXMLNode::GetTextValue(int& value) const
{
    if (!m_pNode)
        return false;
    value = mu::StringToInt(m_pNode->m_wsText);
    return true;
}

bool CEasyXMLNode::GetTextValue(bool& value) const
{
    if (!m_pNode)
        return false;
    value = mu::StringToBool(m_pNode->m_wsText);
    return true;
}

bool CEasyXMLNode::GetTextValue(std::string& value) const
{
    if (!m_pNode)
        return false;
    WideToUtf8(m_pNode->m_wsText, value);
    return true;
}

bool CEasyXMLNode::GetTextValue(double& value) const
{
    if (!m_pNode)
        return false;
    value = mu::StringToDouble(m_pNode->m_wsText);
    return true;
}

bool CEasyXMLNode::GetTextValue(long long& value) const
{
    if (!m_pNode)
        return false;
    value = mu::StringToInt64(m_pNode->m_wsText);
    return true;
}

// ---- CEasyXMLNode: attributes ----

void CEasyXMLNode::SetAttributeText(const wchar_t* qualifiedName, std::wstring&& value)
{
    // Adds the attribute or replaces the value it had. On an invalid node or a null name the value
    // is simply dropped.
    if (m_pNode && qualifiedName)
        m_pNode->m_namAttributes[qualifiedName] = std::move(value);
}

// Returns a pointer into the attribute map, or null when missing, which keeps a missing attribute
// apart from an empty one. Use it at once: changing the attributes can make it stale.
const std::wstring* CEasyXMLNode::FindAttribute(const wchar_t* qualifiedName) const
{
    if (!m_pNode || !qualifiedName)
        return nullptr;
    auto it = m_pNode->m_namAttributes.find(qualifiedName);
    return it == m_pNode->m_namAttributes.end() ? nullptr : &it->second;
}

void CEasyXMLNode::SetAttributeValue(const wchar_t* qualifiedName, const wchar_t*, const std::wstring& value)
{
    SetAttributeText(qualifiedName, std::wstring(value));
}

// A null value still creates the attribute, with empty text.
void CEasyXMLNode::SetAttributeValue(const wchar_t* qualifiedName, const wchar_t*, const wchar_t* value)
{
    SetAttributeText(qualifiedName, std::wstring(value ? value : L""));
}

void CEasyXMLNode::SetAttributeValue(const wchar_t* qualifiedName, const wchar_t*, const char* value)
{
    SetAttributeText(qualifiedName, value ? Utf8ToWide(value, int(std::strlen(value))) : std::wstring());
}

void CEasyXMLNode::SetAttributeValue(const wchar_t* qualifiedName, const wchar_t*, const std::string& value)
{
    SetAttributeText(qualifiedName, Utf8ToWide(value));
}

void CEasyXMLNode::SetAttributeValue(const wchar_t* qualifiedName, const wchar_t*, int value)
{
    std::wstring text;
    mu::IntToString(value, text);
    SetAttributeText(qualifiedName, std::move(text));
}

void CEasyXMLNode::SetAttributeValue(const wchar_t* qualifiedName, const wchar_t*, bool value)
{
    std::wstring text;
    mu::BoolToString(value, text);
    SetAttributeText(qualifiedName, std::move(text));
}

void CEasyXMLNode::SetAttributeValue(const wchar_t* qualifiedName, const wchar_t*, double value)
{
    std::wstring text;
    mu::DoubleToString(value, text);
    SetAttributeText(qualifiedName, std::move(text));
}

void CEasyXMLNode::SetAttributeValue(const wchar_t* qualifiedName, const wchar_t*, long long value)
{
    std::wstring text;
    mu::Int64ToString(value, text);
    SetAttributeText(qualifiedName, std::move(text));
}

bool CEasyXMLNode::GetAttributeValue(const wchar_t* qualifiedName, std::wstring& value) const
{
    const std::wstring* text = FindAttribute(qualifiedName);
    if (!text)
        return false;
    value = *text;
    return true;
}

// As with element text, true means that the attribute was found, not that it held a number.
bool CEasyXMLNode::GetAttributeValue(const wchar_t* qualifiedName, int& value) const
{
    const std::wstring* text = FindAttribute(qualifiedName);
    if (!text)
        return false;
    value = mu::StringToInt(*text);
    return true;
}

bool CEasyXMLNode::GetAttributeValue(const wchar_t* qualifiedName, bool& value) const
{
    const std::wstring* text = FindAttribute(qualifiedName);
    if (!text)
        return false;
    value = mu::StringToBool(*text);
    return true;
}

bool CEasyXMLNode::GetAttributeValue(const wchar_t* qualifiedName, double& value) const
{
    const std::wstring* text = FindAttribute(qualifiedName);
    if (!text)
        return false;
    value = mu::StringToDouble(*text);
    return true;
}

bool CEasyXMLNode::GetAttributeValue(const wchar_t* qualifiedName, long long& value) const
{
    const std::wstring* text = FindAttribute(qualifiedName);
    if (!text)
        return false;
    value = mu::StringToInt64(*text);
    return true;
}

bool CEasyXMLNode::GetAttributeValue(const wchar_t* qualifiedName, std::string& value) const
{
    const std::wstring* text = FindAttribute(qualifiedName);
    if (!text)
        return false;
    WideToUtf8(*text, value);
    return true;
}

// Matches by meaning rather than by written prefix: the prefix of each candidate is resolved from
// this element and its URI compared.
bool CEasyXMLNode::GetAttributeValue(const std::wstring& localName, const std::wstring& namespaceURI,
                                     std::wstring& value) const
{
    if (!m_pNode)
        return false;
    std::wstring prefix, uri;
    for (const auto& a : m_pNode->m_namAttributes)
    {
        int localStart;
        NSPrefixFromName(a.first.c_str(), prefix, localStart);
        // For "p:id" the local name starts at index 2, so "id" is compared. This cheap test comes
        // first, and the prefix is resolved only for attributes that pass it.
        if (a.first.compare(size_t(localStart), std::wstring::npos, localName) != 0)
            continue;
        if (m_pNode->GetNamespaceURI(prefix, uri) && uri == namespaceURI)
        {
            value = a.second;
            return true;
        }
    }
    return false;
}

bool CEasyXMLNode::GetAttributesText(std::wstring& text) const
{
    if (!m_pNode)
        return false;
    m_pNode->m_namAttributes.ToTagAttributes(text);
    return true;
}

bool CEasyXMLNode::GetAttributesTextWithoutNS(std::wstring& text) const
{
    if (!m_pNode)
        return false;
    m_pNode->m_namAttributes.ToTagAttributesNoNS(text);
    return true;
}

bool CEasyXMLNode::SetAttributesFromText(const std::wstring& text)
{
    if (!m_pNode)
        return false;
    // Parse moves this local cursor, so the place where it stopped is not reported to the caller.
    const wchar_t* cursor = text.c_str();
    return m_pNode->m_namAttributes.Parse(&cursor, L'\0');
}

// ---- CEasyXMLNode: namespaces ----

void CEasyXMLNode::GetNamespacePrefixes(CNamespacesPrefixesMap& map, bool withAncestors) const
{
    if (m_pNode)
        m_pNode->GetNamespacePrefixes(map, withAncestors);
}

// Names are stored with their prefix as text, so a changed declaration can alter what later
// lookups by URI find, without any name being rewritten.
void CEasyXMLNode::SetNamespacePrefix(const std::wstring& prefix, const std::wstring& namespaceURI)
{
    if (m_pNode)
        m_pNode->SetNamespaceURI(prefix, namespaceURI);
}

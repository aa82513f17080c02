#pragma once

// The element tree behind the XML documents of the server: elements with attributes, child
// elements and one text each, the parser, the compact writer, namespaces, copy and merge.

#include <map>
#include <string>
#include <vector>

#include "Data/XMLEscapes.h"

class CVariablesTree;
class CVariablesSubTree;

// Deepest element nesting the parser accepts; deeper text is refused.
const int MAX_XML_NESTING_DEPTH = 256;

// Prefix -> namespace URI; the empty prefix stands for the default namespace.
class CNamespacesPrefixesMap : public std::map<std::wstring, std::wstring>
{
};

// Qualified attribute name -> value, in name order. Namespace declarations are ordinary entries.
class CNodeAttributesMap : public std::map<std::wstring, std::wstring>
{
public:
    // Reads attributes at *cursor up to ">", "/" or stopCharacter. On success *cursor is left at
    // that character; on failure it is unchanged (the attributes read so far stay in the map).
    bool Parse(const wchar_t** cursor, wchar_t stopCharacter);
    // Appends ' name="escaped value"' for every attribute in map order.
    void ToTagAttributes(std::wstring& out) const;
    // The same without the namespace declarations.
    void ToTagAttributesNoNS(std::wstring& out) const;
    int ToTagAttributesLength() const;
    // Sets every attribute of other on this map.
    void MergeWith(CNodeAttributesMap* other);
};

// The owned child elements of an element, in document order.
class CVariablesSubTreesVector : public std::vector<CVariablesSubTree*>
{
public:
    CVariablesSubTreesVector() = default;
    CVariablesSubTreesVector(const CVariablesSubTreesVector&) = delete;
    CVariablesSubTreesVector& operator=(const CVariablesSubTreesVector&) = delete;
    ~CVariablesSubTreesVector() { Clear(); }

    // Deletes every child with its whole subtree (without recursion) and empties the list.
    void Clear();
    // The index of the first child named exactly name among [start, end), then [0, start); -1.
    int FindSubTreeEx(const std::wstring& name, int start, int end) const;
};

// One element.
class CVariablesSubTree
{
public:
    CVariablesSubTree(CVariablesTree* tree, CVariablesSubTree* parent, const std::wstring& name);
    CVariablesSubTree(CVariablesTree* tree, CVariablesSubTree* parent, const wchar_t* name, int nameLength);
    // A deep copy of source belonging to tree, under parent (the caller links it).
    CVariablesSubTree(CVariablesTree* tree, CVariablesSubTree* parent, const CVariablesSubTree& source);
    CVariablesSubTree(const CVariablesSubTree&) = delete;
    CVariablesSubTree& operator=(const CVariablesSubTree&) = delete;
    ~CVariablesSubTree();

    // Appends a deep copy of each of source's children, in order.
    void CloneChildrenFrom(const CVariablesSubTree& source);
    // The parent's child at position + 1; null when there is none.
    CVariablesSubTree* GetNextSibling() const;

    // The URI the prefix is bound to here (own declarations first, then the ancestors').
    bool GetNamespaceURI(const std::wstring& prefix, std::wstring& uri) const;
    // The name after its prefix and the URI its prefix resolves to.
    bool GetNameAndURI(std::wstring& localName, std::wstring& uri) const;
    // Declares prefix with uri on this element unless it already resolves to uri here.
    void SetNamespaceURI(const std::wstring& prefix, const std::wstring& uri);
    // Declares the prefix of qualifiedName with uri; nothing for a null or empty uri.
    void AddNamespaceURI(const wchar_t* qualifiedName, const wchar_t* uri);
    // This element's declarations into map (those of its ancestors first when asked).
    void GetNamespacePrefixes(CNamespacesPrefixesMap& map, bool withAncestors) const;

    // Merges other's attributes, text and children into this element.
    void MergeWith(CVariablesSubTree* other);

    std::wstring m_wsName;                // qualified name, prefix included
    CNodeAttributesMap m_namAttributes;
    CVariablesSubTreesVector m_vstChildren;
    std::wstring m_wsText;                // all character data of the element
    CVariablesTree* m_pvtTree;
    CVariablesSubTree* m_pvstParent;      // null for the root
    int m_iPosition;                      // index in the parent's child list

private:
    void CopyOwnContent(const CVariablesSubTree& source);
    void MergeOwnContent(const CVariablesSubTree& other);
    // Declarations of this element alone into map.
    void GetOwnNamespacePrefixes(CNamespacesPrefixesMap& map) const;
};

// Where and why a parse failed.
struct SXMLParseError
{
    int m_iPosition = 0;              // character offset of the failure
    const char* m_pszReason = "";     // short fixed text
};

// One document.
class CVariablesTree
{
public:
    CVariablesTree();
    CVariablesTree(const CVariablesTree&) = delete;
    CVariablesTree& operator=(const CVariablesTree&) = delete;
    ~CVariablesTree();

    // Parses a whole document and, on success, replaces the content. On failure the previous
    // content stays (the declaration flag may have been set by a processing instruction).
    bool FromXML(const wchar_t* text);
    bool FromXML(const wchar_t* text, SXMLParseError* error);
    bool FromFile(const wchar_t* path);
    // Serialises the document (compact form); false, with out untouched, without a root.
    bool ToXML(std::wstring& out) const;
    // The exact number of characters ToXML produces.
    int ToXMLLength() const;
    // Writes the document as UTF-8 with a byte-order mark.
    bool ToFile(const wchar_t* path) const;

    // A new element as the last child of parent, or as the new root when parent is null; then
    // declares its prefix with namespaceURI unless that is already bound to it here.
    CVariablesSubTree* AppendNode(const std::wstring& name, const wchar_t* namespaceURI, CVariablesSubTree* parent);
    // A deep copy of source (of any tree) where AppendNode would put a new element.
    CVariablesSubTree* AppendClone(CVariablesSubTree* source, CVariablesSubTree* parent);
    // Links an element as the last child of parent, or as the root (deleting the old root).
    void AddNodeToTree(CVariablesSubTree* parent, CVariablesSubTree* element);
    // Every namespace declaration in document order; the last one of a prefix wins.
    void GetNamespacePrefixes(CNamespacesPrefixesMap& map);

    static void ReplaceNullsWithSpaces(std::wstring& text);

    CVariablesSubTree* m_pvstRoot;    // null for an empty document
    bool m_bXMLHeaderTag;             // write "<?xml version='1.0' encoding='UTF-8'?>" first
};

// The prefix of a qualified name (text before the first ':') and where its local part starts.
void NSPrefixFromName(const wchar_t* qualifiedName, std::wstring& prefix, int& localStart);
// The declaration attribute of a prefix: "xmlns" or "xmlns:prefix" (a trailing ':' dropped).
void NSPrefixToAttribute(const std::wstring& prefix, std::wstring& attributeName);

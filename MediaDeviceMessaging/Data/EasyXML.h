#pragma once

// Handles on XML documents and elements. A CEasyXML shares its document by reference count;
// a CEasyXMLNode points at one element without owning it, and an empty node is invalid: every
// operation on it is harmless (getters fail, setters do nothing, navigation stays invalid).

#include <atomic>
#include <string>

#include "Data/VariablesTree.h"
#include "Runtime/TextConversions.h"

// A document with its reference count. The count is atomic so that a handle may be copied or
// released on one thread while another thread copies or releases a handle on the same document
// (a log record kept by a logger); the document itself is still used by one thread at a time.
class CVariablesTreeRefCountWrapper : public CVariablesTree
{
public:
    CVariablesTreeRefCountWrapper() : m_iRefCount(1) {}

    std::atomic<int> m_iRefCount;
};

class CEasyXMLNode;

// Handle on one document; never null (a new handle holds a new empty document).
class CEasyXML
{
public:
    CEasyXML();
    CEasyXML(const CEasyXML& other);
    CEasyXML& operator=(const CEasyXML& other);
    ~CEasyXML();

    // Parses the text into this document; the new root, or an invalid node when the parse
    // failed (the document keeps its previous content).
    CEasyXMLNode LoadFromText(const char* utf8, int length);
    CEasyXMLNode LoadFromText(const wchar_t* text);
    CEasyXMLNode LoadFromFile(const wchar_t* path);
    // UTF-8 with a byte-order mark.
    bool SaveToFile(const wchar_t* path) const;

    // The serialised document; the string is left as it was when the document has no root.
    void GetXML(std::wstring& text) const;
    // The serialised document in UTF-8; empty for an empty document.
    void GetXML(std::string& text) const;
    // UTF-8 into a buffer of size bytes (whole characters, a NUL when room is left); returns
    // the bytes of text written.
    int GetXML(char* buffer, int size) const;

    bool IsXMLHeaderTagEnabled() const;
    void EnableXMLHeaderTag(bool enable);
    void GetNamespacePrefixes(CNamespacesPrefixesMap& map) const;

    // A new root (the old one is deleted), declaring its prefix with namespaceURI when given.
    CEasyXMLNode AddRoot(const wchar_t* qualifiedName, const wchar_t* namespaceURI);
    CEasyXMLNode GetRoot() const;

private:
    void Release();

    CVariablesTreeRefCountWrapper* m_pTree;
};

// Handle on one element; does not own it nor keep its document alive.
class CEasyXMLNode
{
public:
    CEasyXMLNode(CVariablesSubTree* element = nullptr) : m_pNode(element) {}

    bool IsValid() const { return m_pNode != nullptr; }
    void Invalidate() { m_pNode = nullptr; }

    // The qualified name; an invalid node clears the string and returns false.
    bool GetName(std::wstring& qualifiedName) const;
    // The local name and the URI of its prefix; false when the prefix does not resolve.
    bool GetName(std::wstring& localName, std::wstring& namespaceURI) const;

    CEasyXMLNode GetFirstChild() const;
    CEasyXMLNode GetNextSibling() const;
    // The first child named exactly so (prefix compared literally).
    CEasyXMLNode GetChildByName(const wchar_t* qualifiedName) const;
    // The first child with that local name whose prefix resolves to exactly namespaceURI.
    CEasyXMLNode GetChildByName(const std::wstring& localName, const std::wstring& namespaceURI) const;

    // A new last child; the URI is declared on it unless its prefix already resolves to it.
    CEasyXMLNode AppendChild(const std::wstring& qualifiedName, const wchar_t* namespaceURI);
    // The first child of that name; when there is none and create is set, a new last child.
    CEasyXMLNode SyncChild(const wchar_t* qualifiedName, const wchar_t* namespaceURI, bool create);
    // A deep copy of source (which may belong to another document) as the last child.
    CEasyXMLNode AppendChild(CEasyXMLNode source);
    // Removes and deletes every child named exactly so; the others keep their order.
    void RemoveChildrenByName(const wchar_t* qualifiedName);
    bool MergeWith(CEasyXMLNode other);

    // Element text.
    void SetTextValue(const std::wstring& value);
    void SetTextValue(const wchar_t* value);
    void SetTextValue(const std::string& value); // UTF-8
    void SetTextValue(int value);
    void SetTextValue(bool value);
    void SetTextValue(double value);
    void SetTextValue(long long value);
    void SetTextValue(const char* value) = delete; // would be taken as a bool
    // False only for an invalid node (the output then stays as it was).
    bool GetTextValue(std::wstring& value) const;
    bool GetTextValue(int& value) const;
    bool GetTextValue(bool& value) const;
    bool GetTextValue(std::string& value) const; // UTF-8
    bool GetTextValue(double& value) const;
    bool GetTextValue(long long& value) const;

    // Attributes. The URI is not used: the attribute's prefix is expected to be declared.
    void SetAttributeValue(const wchar_t* qualifiedName, const wchar_t* namespaceURI, const std::wstring& value);
    void SetAttributeValue(const wchar_t* qualifiedName, const wchar_t* namespaceURI, const wchar_t* value);
    void SetAttributeValue(const wchar_t* qualifiedName, const wchar_t* namespaceURI, const char* value);
    void SetAttributeValue(const wchar_t* qualifiedName, const wchar_t* namespaceURI, const std::string& value);
    void SetAttributeValue(const wchar_t* qualifiedName, const wchar_t* namespaceURI, int value);
    void SetAttributeValue(const wchar_t* qualifiedName, const wchar_t* namespaceURI, bool value);
    void SetAttributeValue(const wchar_t* qualifiedName, const wchar_t* namespaceURI, double value);
    void SetAttributeValue(const wchar_t* qualifiedName, const wchar_t* namespaceURI, long long value);
    // By exact name; false, with the output untouched, when missing.
    bool GetAttributeValue(const wchar_t* qualifiedName, std::wstring& value) const;
    bool GetAttributeValue(const wchar_t* qualifiedName, int& value) const;
    bool GetAttributeValue(const wchar_t* qualifiedName, bool& value) const;
    bool GetAttributeValue(const wchar_t* qualifiedName, double& value) const;
    bool GetAttributeValue(const wchar_t* qualifiedName, long long& value) const;
    bool GetAttributeValue(const wchar_t* qualifiedName, std::string& value) const;
    // By local name and namespace URI, in attribute name order.
    bool GetAttributeValue(const std::wstring& localName, const std::wstring& namespaceURI, std::wstring& value) const;
    template <class T>
    bool GetAttributeValue(const std::wstring& localName, const std::wstring& namespaceURI, T& value) const
    {
        std::wstring text;
        if (!GetAttributeValue(localName, namespaceURI, text))
            return false;
        mu::StringToValue(text, value);
        return true;
    }

    // Appends the attributes in written form (' name="value"'), with or without declarations.
    bool GetAttributesText(std::wstring& text) const;
    bool GetAttributesTextWithoutNS(std::wstring& text) const;
    // Reads such a text into the element (present attributes keep their values); true only
    // when the list ends at '>' or '/'.
    bool SetAttributesFromText(const std::wstring& text);

    void GetNamespacePrefixes(CNamespacesPrefixesMap& map, bool withAncestors) const;
    void SetNamespacePrefix(const std::wstring& prefix, const std::wstring& namespaceURI);

    // The first child of that name (appended with the URI when missing) receives the value.
    template <class T>
    void SetChildValue(const std::wstring& qualifiedName, const wchar_t* namespaceURI, const T& value)
    {
        SyncChild(qualifiedName.c_str(), namespaceURI, true).SetTextValue(value);
    }
    // The text of the first child of that name; false when there is none.
    template <class T>
    bool GetChildValue(const wchar_t* qualifiedName, T& value) const
    {
        return GetChildByName(qualifiedName).GetTextValue(value);
    }

private:
    const std::wstring* FindAttribute(const wchar_t* qualifiedName) const;
    void SetAttributeText(const wchar_t* qualifiedName, std::wstring&& value);

    CVariablesSubTree* m_pNode;
};

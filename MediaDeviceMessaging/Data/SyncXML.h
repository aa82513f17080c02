#pragma once

// Two-way binding of records to XML. Each record binds its fields in one routine,
// SyncXML(CEasyXMLNode& node, bool bSave): saving writes every field, reading takes what is
// there and leaves every field whose element or attribute is missing as it was.
//
// Enumerations are written as the names of constant tables of rows {m_eValue, m_szName}
// (a row may carry further members between the two). Saving writes the name of the first row
// with the value and nothing when there is none; reading takes the value of the first row whose
// name matches exactly and leaves the field unchanged otherwise. Rows without a name are
// never written nor matched.

#include <cwchar>
#include <string>
#include <vector>

#include "Data/EasyXML.h"

// The namespace URI bound to the "vuz" prefix of every element and attribute of our records.
extern const wchar_t g_wszProductNamespaceURI[];

namespace mu
{
namespace syncxml
{
// The name of the first row carrying value, or null.
template <class TTable, class TEnum>
const wchar_t* FindEnumName(TTable& table, TEnum value)
{
    for (const auto& row : table)
        if (static_cast<long long>(row.m_eValue) == static_cast<long long>(value))
            return row.m_szName;
    return nullptr;
}

// Binds records that have their own SyncXML.
struct SSyncRecord
{
    template <class T>
    void operator()(CEasyXMLNode& child, bool bSave, T& item) const
    {
        item.SyncXML(child, bSave);
    }
};
} // namespace syncxml
} // namespace mu

// The value of the first row named exactly name; false, with value unchanged, when none is.
template <class TTable, class TEnum>
bool GetEnumFromString(TTable& table, const wchar_t* name, TEnum& value)
{
    if (!name)
        return false;
    for (const auto& row : table)
    {
        if (row.m_szName && std::wcscmp(row.m_szName, name) == 0)
        {
            value = static_cast<TEnum>(row.m_eValue);
            return true;
        }
    }
    return false;
}

// Binds the element's own text.
template <class TTable, class TEnum>
bool SyncXMLTextEnum(CEasyXMLNode& node, TTable& table, bool bSave, TEnum& value)
{
    if (bSave)
    {
        const wchar_t* name = mu::syncxml::FindEnumName(table, value);
        if (!name)
            return false;
        node.SetTextValue(name);
        return true;
    }
    std::wstring text;
    if (!node.GetTextValue(text))
        return false;
    return GetEnumFromString(table, text.c_str(), value);
}

// Binds the text of the child childName (appended with namespaceURI when saving).
template <class TTable, class TEnum>
bool SyncXMLChildEnum(CEasyXMLNode& node, const wchar_t* childName, const wchar_t* namespaceURI, TTable& table,
                      bool bSave, TEnum& value)
{
    if (bSave)
    {
        const wchar_t* name = mu::syncxml::FindEnumName(table, value);
        if (!name)
            return false;
        node.SyncChild(childName, namespaceURI, true).SetTextValue(name);
        return true;
    }
    CEasyXMLNode child = node.GetChildByName(childName);
    std::wstring text;
    if (!child.GetTextValue(text))
        return false;
    return GetEnumFromString(table, text.c_str(), value);
}

// Binds the attribute attributeName.
template <class TTable, class TEnum>
bool SyncXMLAttributeEnum(CEasyXMLNode& node, const wchar_t* attributeName, const wchar_t* namespaceURI,
                          TTable& table, bool bSave, TEnum& value)
{
    if (bSave)
    {
        const wchar_t* name = mu::syncxml::FindEnumName(table, value);
        if (!name)
            return false;
        node.SetAttributeValue(attributeName, namespaceURI, name);
        return true;
    }
    std::wstring text;
    if (!node.GetAttributeValue(attributeName, text))
        return false;
    return GetEnumFromString(table, text.c_str(), value);
}

// Binds a list as the children itemName of node, one per item, each bound by syncer(child,
// bSave, item). Saving removes the old items and appends the new ones after the other children;
// reading rebuilds the list from the matching children in document order, each item starting
// from its default value.
template <class T, class TSyncer>
void SyncVector(const wchar_t* itemName, const wchar_t* namespaceURI, CEasyXMLNode& node, bool bSave,
                std::vector<T>& items, TSyncer& syncer)
{
    if (bSave)
    {
        node.RemoveChildrenByName(itemName);
        for (T& item : items)
        {
            CEasyXMLNode child = node.AppendChild(itemName, namespaceURI);
            syncer(child, true, item);
        }
        return;
    }
    items.clear();
    if (!itemName)
        return;
    std::wstring name;
    for (CEasyXMLNode child = node.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        child.GetName(name);
        if (name != itemName)
            continue;
        T item = T();
        syncer(child, false, item);
        items.push_back(item);
    }
}

template <class T>
void SyncVector(const wchar_t* itemName, const wchar_t* namespaceURI, CEasyXMLNode& node, bool bSave,
                std::vector<T>& items)
{
    mu::syncxml::SSyncRecord syncer;
    SyncVector(itemName, namespaceURI, node, bSave, items, syncer);
}

// Binds scalar items (numbers, booleans, texts) as the child's text.
struct SSyncValue
{
    template <class T>
    void operator()(CEasyXMLNode& child, bool bSave, T& value) const
    {
        if (bSave)
            child.SetTextValue(value);
        else
            child.GetTextValue(value);
    }
};

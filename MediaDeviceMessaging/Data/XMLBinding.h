#pragma once

// Field binding shared by the device records and the protocol messages. Each record binds
// every field in one routine, SyncXML(CEasyXMLNode& node, bool bSave), naming each element or
// attribute once: with bSave it writes the fields, otherwise it reads them and creates nothing.
// Reading never resets a record: a scalar field whose element or attribute is missing keeps
// its value, while a list is emptied and rebuilt from the item elements present.
//
// Enumerations are bound with GetEnumFromString, SyncXMLTextEnum, SyncXMLChildEnum and
// SyncXMLAttributeEnum, lists with SyncVector (Data/SyncXML.h); the helpers below complete
// them for scalar fields and for lists of numbers and enumerations. Records whose type selects
// their fields describe them as rows instead (Data/XMLFieldBinding.h).

#include "Data/SyncXML.h"

// Binds a scalar field (int, long long, bool, double, wide or UTF-8 text) as the text of the
// first child childName, which is appended with namespaceURI when writing and missing. Returns
// whether the field was written or read.
template <class T>
bool SyncXMLChildValue(CEasyXMLNode& node, const wchar_t* childName, const wchar_t* namespaceURI, bool bSave,
                       T& value)
{
    CEasyXMLNode child = node.SyncChild(childName, namespaceURI, bSave);
    if (!bSave)
        return child.GetTextValue(value);
    if (!child.IsValid())
        return false;
    child.SetTextValue(value);
    return true;
}

// Binds a scalar field as the attribute attributeName of the node itself. Returns whether the
// field was written or read; an absent attribute leaves it unchanged.
template <class T>
bool SyncXMLAttributeValue(CEasyXMLNode& node, const wchar_t* attributeName, const wchar_t* namespaceURI,
                           bool bSave, T& value)
{
    if (!bSave)
        return node.GetAttributeValue(attributeName, value);
    if (!node.IsValid())
        return false;
    node.SetAttributeValue(attributeName, namespaceURI, value);
    return true;
}

// The two above in the product's own namespace, which nearly every record's names use.
template <class T>
bool SyncChildValue(CEasyXMLNode& node, const wchar_t* childName, bool bSave, T& value)
{
    return SyncXMLChildValue(node, childName, g_wszProductNamespaceURI, bSave, value);
}

template <class T>
bool SyncAttribute(CEasyXMLNode& node, const wchar_t* attributeName, bool bSave, T& value)
{
    return SyncXMLAttributeValue(node, attributeName, g_wszProductNamespaceURI, bSave, value);
}

// List item binder for integers: the item element's text ("%d"; an empty text reads 0).
struct IndexItemSync
{
    void operator()(CEasyXMLNode& child, bool bSave, int& value) const
    {
        if (bSave)
            child.SetTextValue(value);
        else
            child.GetTextValue(value);
    }
};

// List item binder for enumerations: the item element's text is the value's name in the table.
// A value without a named row is written as an empty item; an unknown name reads as the item's
// default (0).
template <class TTable>
struct SSyncEnumItem
{
    explicit SSyncEnumItem(TTable& table) : m_table(table) {}

    template <class TEnum>
    void operator()(CEasyXMLNode& child, bool bSave, TEnum& value) const
    {
        SyncXMLTextEnum(child, m_table, bSave, value);
    }

    TTable& m_table;
};

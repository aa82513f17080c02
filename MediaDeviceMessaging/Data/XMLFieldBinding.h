#pragma once

// Field rows: a record's XML fields described once, one row per field, and one engine that
// walks the rows both to write the fields (bSave) and to read them. A row names the element or
// attribute, says where it sits and binds its member with a binding kind:
//
//   {L"vuz:Size", XFF_CHILD, XMLValue<&R::m_iSize>}            text of the first child
//   {L"vuz:Size", XFF_ATTRIBUTE, XMLValue<&R::m_iSize>}        attribute of the element
//   {L"vuz:Kind", XFF_CHILD, XMLEnum<&R::m_eKind, g_Kinds>}    the value's name in a table
//   {L"vuz:Ports", XFF_LIST, XMLList<&R::m_vPorts>, L"vuz:Port"}
//                                                              items in a container child
//   {nullptr, XFF_ELEMENT, XMLNested<&R::m_Status>}            a member's own SyncXML
//   {L"vuz:Size", XFF_CHILD, BindSizeWhenSet}                  a hook for a field that no
//                                                              kind expresses
//
// Values are int, long long, bool ("True"/"False"), double, wide or UTF-8 text. Every name is
// in the product namespace. The kinds are the helpers of Data/XMLBinding.h and Data/SyncXML.h,
// so their rules hold: reading leaves a scalar whose element or attribute is missing, or whose
// name no table row has, unchanged, and rebuilds a list from the items present; writing skips
// an enumeration value that no row names.
//
// A record whose type selects its fields keeps a table of {type, rows}; SyncXMLTypeFields
// binds the rows of the record's type.

#include <cstddef>

#include "Data/XMLBinding.h"

// Where a row's field sits relative to the record's element.
enum EXMLFieldForm : unsigned char
{
    XFF_CHILD,     // the text of the first child m_szName
    XFF_ATTRIBUTE, // the attribute m_szName
    XFF_LIST,      // the items m_szItemName inside the first child m_szName
    XFF_ELEMENT    // the element itself (nested records and hooks)
};

template <class TRecord>
struct SXMLFieldBinding
{
    typedef void (*PBind)(const SXMLFieldBinding& field, TRecord& record, CEasyXMLNode& element, bool bSave);

    const wchar_t* m_szName;
    EXMLFieldForm m_effForm;
    PBind m_pfnBind; // the binding kind applied to the member
    const wchar_t* m_szItemName = nullptr;
};

namespace mu
{
namespace xmlfields
{
template <class TMember>
struct SMemberOf;

template <class TValue, class TRecord>
struct SMemberOf<TValue TRecord::*>
{
    typedef TRecord Record;
};
} // namespace xmlfields
} // namespace mu

// The record that Member belongs to.
template <auto Member>
using XMLRecordOf = typename mu::xmlfields::SMemberOf<decltype(Member)>::Record;

// A scalar member as a child's text or as an attribute.
template <auto Member>
void XMLValue(const SXMLFieldBinding<XMLRecordOf<Member>>& field, XMLRecordOf<Member>& record,
              CEasyXMLNode& element, bool bSave)
{
    if (field.m_effForm == XFF_ATTRIBUTE)
        SyncXMLAttributeValue(element, field.m_szName, g_wszProductNamespaceURI, bSave, record.*Member);
    else
        SyncXMLChildValue(element, field.m_szName, g_wszProductNamespaceURI, bSave, record.*Member);
}

// An enumeration member as its name in Table (rows {m_eValue, m_szName}), a child's text or an
// attribute.
template <auto Member, const auto& Table>
void XMLEnum(const SXMLFieldBinding<XMLRecordOf<Member>>& field, XMLRecordOf<Member>& record, CEasyXMLNode& element,
             bool bSave)
{
    if (field.m_effForm == XFF_ATTRIBUTE)
        SyncXMLAttributeEnum(element, field.m_szName, g_wszProductNamespaceURI, Table, bSave, record.*Member);
    else
        SyncXMLChildEnum(element, field.m_szName, g_wszProductNamespaceURI, Table, bSave, record.*Member);
}

// A vector member, each item bound by TItemSync(child, bSave, item) (by default the item's own
// SyncXML). The container is appended when writing and missing.
template <auto Member, class TItemSync = mu::syncxml::SSyncRecord>
void XMLList(const SXMLFieldBinding<XMLRecordOf<Member>>& field, XMLRecordOf<Member>& record, CEasyXMLNode& element,
             bool bSave)
{
    CEasyXMLNode container = element.SyncChild(field.m_szName, g_wszProductNamespaceURI, bSave);
    TItemSync itemSync;
    SyncVector(field.m_szItemName, g_wszProductNamespaceURI, container, bSave, record.*Member, itemSync);
}

// A member with its own SyncXML, bound on the record's element.
template <auto Member>
void XMLNested(const SXMLFieldBinding<XMLRecordOf<Member>>& /*field*/, XMLRecordOf<Member>& record,
               CEasyXMLNode& element, bool bSave)
{
    (record.*Member).SyncXML(element, bSave);
}

// Rows bound together, in order.
template <class TRecord>
struct SXMLFieldList
{
    template <size_t N>
    constexpr SXMLFieldList(const SXMLFieldBinding<TRecord> (&rows)[N]) : m_pRows(rows), m_nCount(N)
    {
    }

    const SXMLFieldBinding<TRecord>* m_pRows;
    size_t m_nCount;
};

// The rows that records of one type carry.
template <class TRecord, class TType>
struct SXMLTypeFields
{
    TType m_eType;
    SXMLFieldList<TRecord> m_Fields;
};

// Writes (bSave) or reads the fields of the rows, in row order.
template <class TRecord>
void SyncXMLFields(CEasyXMLNode& element, bool bSave, TRecord& record, const SXMLFieldList<TRecord>& fields)
{
    for (size_t i = 0; i < fields.m_nCount; ++i)
        fields.m_pRows[i].m_pfnBind(fields.m_pRows[i], record, element, bSave);
}

template <class TRecord, size_t N>
void SyncXMLFields(CEasyXMLNode& element, bool bSave, TRecord& record, const SXMLFieldBinding<TRecord> (&rows)[N])
{
    SyncXMLFields(element, bSave, record, SXMLFieldList<TRecord>(rows));
}

// Binds the rows of the first table entry for type; nothing when no entry has it.
template <class TRecord, class TType, size_t N>
void SyncXMLTypeFields(CEasyXMLNode& element, bool bSave, TRecord& record,
                       const SXMLTypeFields<TRecord, TType> (&table)[N], TType type)
{
    for (const SXMLTypeFields<TRecord, TType>& entry : table)
    {
        if (entry.m_eType == type)
        {
            SyncXMLFields(element, bSave, record, entry.m_Fields);
            return;
        }
    }
}

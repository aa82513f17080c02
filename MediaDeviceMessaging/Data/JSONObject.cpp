/*
 * Keeps one JSON value as a tagged union: m_iType says which union member is alive, and only that
 * one may be read or destroyed. A change of kind goes through BecomeScalar, which ends the old
 * member's life; text and containers are then built in place and the type is set last. Getters
 * check the type before touching the union, and setters take hold of the incoming value before
 * they free the old one.
 */
#include "Data/JSONObject.h"

#include <new>
#include <string>
#include <utility>

#include "Runtime/CharacterEncodings.h"

// The value model of CJSONObject: the type, and the scalar, text, members or elements it
// keeps. Its text form is in JSONParser.cpp and JSONPrinter.cpp.

CJSONObject::~CJSONObject()
{
    // The language does not destroy union members by itself, so the text, members or elements must
    // be released here.
    BecomeScalar(JT_NULL);
}

namespace
{

template <class T>
void Destroy(T& object)
{
    object.~T();
}

} // namespace

// Callers pass only types that need no constructed member. Passing JT_STRING, JT_STRUCTURE or
// JT_ARRAY would label raw storage as a live object, which the next change of kind would then
// destroy.
void CJSONObject::BecomeScalar(int type)
{
    // Detach first: releasing a child must never see a half-freed parent.
    switch (m_iType)
    {
    case JT_STRING:
        Destroy(m_wsValue);
        break;
    case JT_STRUCTURE:
    {
        // The children move to a local that dies at the return, after the union member is
        // destroyed and the new type is set. Any code run by their release thus finds this value
        // already in its new state.
        CJSONVarsMap members(std::move(m_jvmMembers));
        Destroy(m_jvmMembers);
        m_iType = type;
        return;
    }
    case JT_ARRAY:
    {
        CJSONArray elements(std::move(m_jaElements));
        Destroy(m_jaElements);
        m_iType = type;
        return;
    }
    default:
        break;
    }
    m_iType = type;
}

// Text already held is kept, so callers that want new content swap it in.
std::wstring& CJSONObject::BecomeString()
{
    if (m_iType != JT_STRING)
    {
        BecomeScalar(JT_NULL);
        // Placement new is needed because the room holds no live string yet; plain assignment
        // would work on garbage. The type follows the construction, so it never names a member
        // that is not built.
        new (&m_wsValue) std::wstring();
        m_iType = JT_STRING;
    }
    return m_wsValue;
}

CJSONVarsMap* CJSONObject::SetStructure()
{
    if (m_iType != JT_STRUCTURE)
    {
        BecomeScalar(JT_NULL);
        new (&m_jvmMembers) CJSONVarsMap();
        m_iType = JT_STRUCTURE;
    }
    // Points into this value's own union, so it is good only until the value changes kind or is
    // destroyed.
    return &m_jvmMembers;
}

CJSONArray* CJSONObject::SetArray()
{
    if (m_iType != JT_ARRAY)
    {
        BecomeScalar(JT_NULL);
        new (&m_jaElements) CJSONArray();
        m_iType = JT_ARRAY;
    }
    return &m_jaElements;
}

bool CJSONObject::GetValue(int& value) const
{
    // An integer 1 read as a double fails in the overload below, and on such a mismatch the
    // caller's variable keeps what it had.
    if (m_iType != JT_INTEGER)
        return false;
    value = m_iValue;
    return true;
}

bool CJSONObject::GetValue(double& value) const
{
    if (m_iType != JT_REAL)
        return false;
    value = m_dValue;
    return true;
}

bool CJSONObject::GetValue(bool& value) const
{
    if (m_iType != JT_BOOLEAN)
        return false;
    value = m_bValue;
    return true;
}

bool CJSONObject::GetValue(std::wstring& value) const
{
    if (m_iType != JT_STRING)
        return false;
    value = m_wsValue;
    return true;
}

bool CJSONObject::GetValue(std::string& value) const
{
    if (m_iType != JT_STRING)
        return false;
    mu::ConvertString(m_wsValue.data(), static_cast<int>(m_wsValue.size()), value);
    return true;
}

// The type test must stand first: && then skips the container call when the union holds something
// else.
#define JSON_OBJECT_CONTAINER_GETTERS(T)                                              \
    bool CJSONObject::GetValue(int index, T& value) const                             \
    {                                                                                 \
        return m_iType == JT_ARRAY && m_jaElements.GetValue(index, value);              \
    }                                                                                 \
    bool CJSONObject::GetValue(const std::wstring& name, T& value) const              \
    {                                                                                 \
        return m_iType == JT_STRUCTURE && m_jvmMembers.GetValue(name, value);       \
    }

JSON_OBJECT_CONTAINER_GETTERS(int)
JSON_OBJECT_CONTAINER_GETTERS(double)
JSON_OBJECT_CONTAINER_GETTERS(bool)
JSON_OBJECT_CONTAINER_GETTERS(std::wstring)
JSON_OBJECT_CONTAINER_GETTERS(std::string)

void CJSONObject::SetValue(int value)
{
    // The old contents must go before the write, which would otherwise overwrite a live string or
    // container and leak what it owns.
    BecomeScalar(JT_INTEGER);
    m_iValue = value;
}

void CJSONObject::SetValue(double value)
{
    BecomeScalar(JT_REAL);
    m_dValue = value;
}

void CJSONObject::SetValue(bool value)
{
    BecomeScalar(JT_BOOLEAN);
    m_bValue = value;
}

// The text is copied before the children go: it may be one of theirs.
void CJSONObject::SetValue(const std::wstring& value)
{
    std::wstring text(value);
    BecomeString().swap(text);
}

void CJSONObject::SetValue(const std::string& value)
{
    // Converted in full before BecomeString, since value may be text held by a child about to be
    // freed. After the swap, the old text dies with the local.
    std::wstring text;
    mu::ConvertString(value.data(), static_cast<int>(value.size()), text);
    BecomeString().swap(text);
}

void CJSONObject::SetValue(const wchar_t* value)
{
    // A null pointer gives an empty string value, not JT_NULL.
    std::wstring text;
    if (value != nullptr)
        text = value;
    BecomeString().swap(text);
}

void CJSONObject::SetValue(const char* value)
{
    std::wstring text;
    if (value != nullptr)
        mu::ConvertString(value, static_cast<int>(std::char_traits<char>::length(value)), text);
    BecomeString().swap(text);
}

// Containers: the value may live inside the members or elements that change of kind frees,
// so it is held first.
#define JSON_OBJECT_CONTAINER_SETTERS(T)                                           \
    void CJSONObject::SetValue(int index, T value)                                 \
    {                                                                              \
        CJSONObjectPtr element(value);                                             \
        SetArray()->SetValue(index, element);                                      \
    }                                                                              \
    void CJSONObject::SetValue(const std::wstring& name, T value)                  \
    {                                                                              \
        CJSONObjectPtr member(value);                                              \
        std::wstring key(name);                                                    \
        SetStructure()->SetValue(key, member);                                     \
    }

// The kind changes even when the index is refused: SetValue(-1, 5) on a string leaves an empty
// array.
JSON_OBJECT_CONTAINER_SETTERS(int)
JSON_OBJECT_CONTAINER_SETTERS(double)
JSON_OBJECT_CONTAINER_SETTERS(bool)
JSON_OBJECT_CONTAINER_SETTERS(const std::wstring&)
JSON_OBJECT_CONTAINER_SETTERS(const std::string&)
JSON_OBJECT_CONTAINER_SETTERS(const wchar_t*)
JSON_OBJECT_CONTAINER_SETTERS(const char*)

void CJSONObject::SetValue(int index, const CJSONObjectPtr& value)
{
    CJSONObjectPtr element(value);
    // On a string, index 2 gives an array of three elements, the first two empty handles.
    SetArray()->SetValue(index, element);
}

void CJSONObject::SetValue(const std::wstring& name, const CJSONObjectPtr& value)
{
    CJSONObjectPtr member(value);
    // The name is copied as well, because it may be text inside the contents that SetStructure
    // frees.
    std::wstring key(name);
    SetStructure()->SetValue(key, member);
}

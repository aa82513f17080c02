/*
 * Keeps JSON values alive by counting the handles that point at them, and passes reads, writes and
 * text conversion on to the shared value. Copying a handle shares the value rather than
 * duplicating it, so a setter called through one handle shows through the others. Reads leave an
 * empty handle empty, while setters and parsing go through CreateOrUse, which gives it a value
 * first.
 */
#include "Data/JSONObjectPtr.h"

#include <cstring>
#include <utility>

#include "Data/JSONObjectRefCountWrapper.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/StateReport.h"

namespace
{

CJSONObjectRefCountWrapper* NewValue()
{
    return new CJSONObjectRefCountWrapper();
}

} // namespace

// The scalar constructors delegate here with a fresh value, whose count goes from 0 to 1. As the
// handle counts as constructed once this returns, its destructor still frees the value if a
// following SetValue throws.
CJSONObjectPtr::CJSONObjectPtr(CJSONObjectRefCountWrapper* object) : m_pjorcwObject(object)
{
    if (m_pjorcwObject != nullptr)
        ++m_pjorcwObject->m_iRefCount;
}

CJSONObjectPtr::CJSONObjectPtr(const CJSONObjectPtr& other) : CJSONObjectPtr(other.m_pjorcwObject) {}

CJSONObjectPtr::CJSONObjectPtr(CJSONObjectPtr&& other) noexcept : m_pjorcwObject(other.m_pjorcwObject)
{
    // The reference changes hands without touching the count, so the source must be emptied or its
    // destructor would drop a reference it no longer holds.
    other.m_pjorcwObject = nullptr;
}

CJSONObjectPtr::CJSONObjectPtr(bool value) : CJSONObjectPtr(NewValue()) { m_pjorcwObject->SetValue(value); }
CJSONObjectPtr::CJSONObjectPtr(int value) : CJSONObjectPtr(NewValue()) { m_pjorcwObject->SetValue(value); }
CJSONObjectPtr::CJSONObjectPtr(double value) : CJSONObjectPtr(NewValue()) { m_pjorcwObject->SetValue(value); }
CJSONObjectPtr::CJSONObjectPtr(const std::wstring& value) : CJSONObjectPtr(NewValue()) { m_pjorcwObject->SetValue(value); }
CJSONObjectPtr::CJSONObjectPtr(const std::string& value) : CJSONObjectPtr(NewValue()) { m_pjorcwObject->SetValue(value); }
// A pointer converts to bool more readily than to a string class, so without the two pointer
// overloads a literal would pick the bool constructor.
CJSONObjectPtr::CJSONObjectPtr(const wchar_t* value) : CJSONObjectPtr(NewValue()) { m_pjorcwObject->SetValue(value); }
CJSONObjectPtr::CJSONObjectPtr(const char* value) : CJSONObjectPtr(NewValue()) { m_pjorcwObject->SetValue(value); }

CJSONObjectPtr::~CJSONObjectPtr()
{
    if (m_pjorcwObject != nullptr && --m_pjorcwObject->m_iRefCount == 0)
        delete m_pjorcwObject;
}

CJSONObjectPtr& CJSONObjectPtr::operator=(const CJSONObjectPtr& other)
{
    if (other.m_pjorcwObject != m_pjorcwObject)
    {
        // The new value is counted before the old one is released, since other may be a handle
        // stored inside the old value. After the swap, copy drops the old reference as it leaves
        // scope.
        CJSONObjectPtr copy(other);
        std::swap(m_pjorcwObject, copy.m_pjorcwObject);
    }
    return *this;
}

CJSONObjectPtr& CJSONObjectPtr::operator=(CJSONObjectPtr&& other) noexcept
{
    // Compares handles, not values: with two handles on one value, other still ends up empty and
    // the count falls from 2 to 1.
    if (&other != this)
    {
        CJSONObjectPtr taken(std::move(other));
        std::swap(m_pjorcwObject, taken.m_pjorcwObject);
    }
    return *this;
}

int CJSONObjectPtr::GetType() const
{
    return m_pjorcwObject != nullptr ? m_pjorcwObject->GetType() : JT_NULL;
}

CJSONObject* CJSONObjectPtr::CreateOrUse()
{
    if (m_pjorcwObject == nullptr)
    {
        m_pjorcwObject = NewValue();
        // The raw pointer is stored without a counting constructor, so this handle's own reference
        // is set by hand. Left at 0, the count would reach -1 in the destructor and the value
        // would never be deleted.
        m_pjorcwObject->m_iRefCount = 1;
    }
    return m_pjorcwObject;
}

CJSONObjectPtr CJSONObjectPtr::GetObject(int index) const
{
    // The type is tested first because SetArray is also what the parser calls to turn a value into
    // an array; a read must not do that. Setting through an empty result makes a detached value
    // that the array does not receive.
    if (m_pjorcwObject == nullptr || m_pjorcwObject->GetType() != JT_ARRAY)
        return CJSONObjectPtr();
    return m_pjorcwObject->SetArray()->GetValue(index);
}

CJSONObjectPtr CJSONObjectPtr::GetObject(const std::wstring& name) const
{
    if (m_pjorcwObject == nullptr || m_pjorcwObject->GetType() != JT_STRUCTURE)
        return CJSONObjectPtr();
    return m_pjorcwObject->SetStructure()->GetValue(name);
}

// ---- Typed getters and setters: pass to the value ----

#define JSON_PTR_GETTERS(T)                                                                  \
    bool CJSONObjectPtr::GetValue(T& value) const                                            \
    {                                                                                        \
        return m_pjorcwObject != nullptr && m_pjorcwObject->GetValue(value);                 \
    }                                                                                        \
    bool CJSONObjectPtr::GetValue(int index, T& value) const                                 \
    {                                                                                        \
        return m_pjorcwObject != nullptr && m_pjorcwObject->GetValue(index, value);          \
    }                                                                                        \
    bool CJSONObjectPtr::GetValue(const std::wstring& name, T& value) const                  \
    {                                                                                        \
        return m_pjorcwObject != nullptr && m_pjorcwObject->GetValue(name, value);           \
    }

JSON_PTR_GETTERS(int)
JSON_PTR_GETTERS(double)
JSON_PTR_GETTERS(bool)
JSON_PTR_GETTERS(std::wstring)
JSON_PTR_GETTERS(std::string)

#define JSON_PTR_SETTERS(T)                                                                              \
    void CJSONObjectPtr::SetValue(T value) { CreateOrUse()->SetValue(value); }                           \
    void CJSONObjectPtr::SetValue(int index, T value) { CreateOrUse()->SetValue(index, value); }         \
    void CJSONObjectPtr::SetValue(const std::wstring& name, T value) { CreateOrUse()->SetValue(name, value); }

JSON_PTR_SETTERS(int)
JSON_PTR_SETTERS(double)
JSON_PTR_SETTERS(bool)
JSON_PTR_SETTERS(const std::wstring&)
JSON_PTR_SETTERS(const std::string&)
JSON_PTR_SETTERS(const wchar_t*)
JSON_PTR_SETTERS(const char*)

void CJSONObjectPtr::SetValue(int index, const CJSONObjectPtr& value) { CreateOrUse()->SetValue(index, value); }

void CJSONObjectPtr::SetValue(const std::wstring& name, const CJSONObjectPtr& value)
{
    CreateOrUse()->SetValue(name, value);
}

// ---- Text form ----

void CJSONObjectPtr::ToText(std::wstring& text) const
{
    text.clear();
    AppendText(text);
}

void CJSONObjectPtr::AppendText(std::wstring& text) const
{
    if (m_pjorcwObject == nullptr)
        text.append(L"null");
    else
        m_pjorcwObject->AppendText(text);
}

void CJSONObjectPtr::ToText(std::string& text) const
{
    CFunctionSwitch fs("JOP::TT2");
    text.clear();
    AppendText(text);
}

void CJSONObjectPtr::AppendText(std::string& text) const
{
    if (m_pjorcwObject == nullptr)
        text.append("null");
    else
        m_pjorcwObject->AppendText(text);
}

// An empty handle gets a value even when parsing fails. Failure does not restore the old content
// either: "[1, 2" returns false but leaves an array of 1 and 2.
bool CJSONObjectPtr::FromText(const wchar_t* text) { return CreateOrUse()->FromText(text); }

bool CJSONObjectPtr::FromText(const char* text, int length)
{
    CFunctionSwitch fs("JOP::FT2");
    // Null and negative lengths must be ruled out before the check, which casts length to size_t
    // and scans that many bytes. The parser decodes multi-byte characters without testing them, so
    // it relies on this check. Text refused here leaves the handle untouched; a length of 0
    // passes, then fails in the parser.
    if (text == nullptr || length < 0 || !CJSONObject::CheckUtf8Text(text, length))
        return false;
    return CreateOrUse()->FromUtf8Text(text, static_cast<size_t>(length));
}

// What follows the value is not examined, unlike in the whole-text forms: from "1, 2" this reads 1
// and stops at the comma.
bool CJSONObjectPtr::FromText(const wchar_t** position) { return CreateOrUse()->FromText(position); }

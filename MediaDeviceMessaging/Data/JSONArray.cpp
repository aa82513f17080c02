#include "Data/JSONArray.h"

#include "Data/JSONObject.h"

// The text form is with the rest of the JSON text: ReadArray in JSONParser.cpp, AppendText in
// JSONPrinter.cpp.

CJSONArray::~CJSONArray()
{
    // Elements lie apart in memory: the next few are fetched while one is released.
    const size_t kAhead = 4;
    CJSONObjectPtr* element = data();
    size_t count = size();
    for (size_t i = 0; i < count && i < kAhead; ++i)
        __builtin_prefetch(element[i].m_pjorcwObject);
    for (size_t i = 0; i < count; ++i)
    {
        if (i + kAhead < count)
            __builtin_prefetch(element[i + kAhead].m_pjorcwObject);
        element[i] = CJSONObjectPtr();
    }
}

CJSONObjectPtr CJSONArray::GetValue(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= size())
        return CJSONObjectPtr();
    return (*this)[static_cast<size_t>(index)];
}

#define JSON_ARRAY_GETTER(T)                                     \
    bool CJSONArray::GetValue(int index, T& value) const         \
    {                                                            \
        return GetValue(index).GetValue(value);                  \
    }

JSON_ARRAY_GETTER(int)
JSON_ARRAY_GETTER(double)
JSON_ARRAY_GETTER(bool)
JSON_ARRAY_GETTER(std::wstring)
JSON_ARRAY_GETTER(std::string)

void CJSONArray::SetValue(int index, const CJSONObjectPtr& value)
{
    if (index < 0)
        return;
    // value may be one of our own elements: hold it before the vector moves.
    CJSONObjectPtr kept(value);
    size_t at = static_cast<size_t>(index);
    if (at >= size())
        resize(at + 1);
    (*this)[at] = std::move(kept);
}

#define JSON_ARRAY_SETTER(T)                                     \
    void CJSONArray::SetValue(int index, T value)                \
    {                                                            \
        if (index >= 0)                                          \
            SetValue(index, CJSONObjectPtr(value));              \
    }

JSON_ARRAY_SETTER(int)
JSON_ARRAY_SETTER(double)
JSON_ARRAY_SETTER(bool)
JSON_ARRAY_SETTER(const std::wstring&)
JSON_ARRAY_SETTER(const std::string&)
JSON_ARRAY_SETTER(const wchar_t*)
JSON_ARRAY_SETTER(const char*)

#include "Data/JSONVarsMap.h"

#include "Data/JSONObject.h"

// The text form (AppendText, ReadStruct) is with the rest of the JSON text in JSONObject.cpp.

CJSONObjectPtr CJSONVarsMap::GetValue(const std::wstring& name) const
{
    const_iterator found = find(name);
    return found != end() ? found->second : CJSONObjectPtr();
}

#define JSON_MAP_GETTER(T)                                                    \
    bool CJSONVarsMap::GetValue(const std::wstring& name, T& value) const     \
    {                                                                         \
        const_iterator found = find(name);                                    \
        return found != end() && found->second.GetValue(value);               \
    }

JSON_MAP_GETTER(int)
JSON_MAP_GETTER(double)
JSON_MAP_GETTER(bool)
JSON_MAP_GETTER(std::wstring)
JSON_MAP_GETTER(std::string)

void CJSONVarsMap::SetValue(const std::wstring& name, const CJSONObjectPtr& value)
{
    if (value.GetType() == JT_NULL)
    {
        erase(name);
        return;
    }
    iterator found = lower_bound(name);
    if (found != end() && found->first == name)
        found->second = value;
    else
        emplace_hint(found, name, value);
}

#define JSON_MAP_SETTER(T)                                                    \
    void CJSONVarsMap::SetValue(const std::wstring& name, T value)            \
    {                                                                         \
        SetValue(name, CJSONObjectPtr(value));                                \
    }

JSON_MAP_SETTER(int)
JSON_MAP_SETTER(double)
JSON_MAP_SETTER(bool)
JSON_MAP_SETTER(const std::wstring&)
JSON_MAP_SETTER(const std::string&)
JSON_MAP_SETTER(const wchar_t*)
JSON_MAP_SETTER(const char*)

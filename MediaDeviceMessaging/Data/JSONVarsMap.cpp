#include "Data/JSONVarsMap.h"

#include <algorithm>

#include "Data/JSONObject.h"

// The text form (AppendText, ReadStruct) is with the rest of the JSON text in JSONObject.cpp.

namespace
{

bool NameBefore(const CJSONVarsMap::value_type& member, const std::wstring& name)
{
    return member.first < name;
}

} // namespace

CJSONVarsMap::iterator CJSONVarsMap::lower_bound(const std::wstring& name)
{
    return std::lower_bound(m_vMembers.begin(), m_vMembers.end(), name, NameBefore);
}

CJSONVarsMap::const_iterator CJSONVarsMap::lower_bound(const std::wstring& name) const
{
    return std::lower_bound(m_vMembers.begin(), m_vMembers.end(), name, NameBefore);
}

CJSONVarsMap::iterator CJSONVarsMap::find(const std::wstring& name)
{
    iterator found = lower_bound(name);
    return found != end() && found->first == name ? found : end();
}

CJSONVarsMap::const_iterator CJSONVarsMap::find(const std::wstring& name) const
{
    const_iterator found = lower_bound(name);
    return found != end() && found->first == name ? found : end();
}

CJSONVarsMap::size_type CJSONVarsMap::erase(const std::wstring& name)
{
    iterator found = find(name);
    if (found == end())
        return 0;
    m_vMembers.erase(found);
    return 1;
}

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
        m_vMembers.emplace(found, name, value);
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

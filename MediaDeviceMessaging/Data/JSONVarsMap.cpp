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

bool MemberBefore(const CJSONVarsMap::value_type& left, const CJSONVarsMap::value_type& right)
{
    return left.first < right.first;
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

void CJSONVarsMap::SettleMembersRead()
{
    // Stable, so that the last of a repeated name stays last. Short lists, the usual kind,
    // are sorted in place; long ones in n log n.
    const size_t kShort = 32;
    size_t count = m_vMembers.size();
    if (count <= kShort)
    {
        for (size_t i = 1; i < count; ++i)
        {
            if (!(m_vMembers[i].first < m_vMembers[i - 1].first))
                continue;
            value_type moving = std::move(m_vMembers[i]);
            size_t at = i;
            do
            {
                m_vMembers[at] = std::move(m_vMembers[at - 1]);
                --at;
            } while (at > 0 && moving.first < m_vMembers[at - 1].first);
            m_vMembers[at] = std::move(moving);
        }
    }
    else
        std::stable_sort(m_vMembers.begin(), m_vMembers.end(), MemberBefore);

    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
    {
        if (i + 1 < count && m_vMembers[i + 1].first == m_vMembers[i].first)
            continue;
        if (m_vMembers[i].second.GetType() == JT_NULL)
            continue;
        if (kept != i)
            m_vMembers[kept] = std::move(m_vMembers[i]);
        ++kept;
    }
    m_vMembers.erase(m_vMembers.begin() + static_cast<std::ptrdiff_t>(kept), m_vMembers.end());
}

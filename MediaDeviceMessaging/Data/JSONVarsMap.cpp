/*
 * Keeps named JSON values in a flat sorted vector, so a lookup is a binary search and an insertion
 * or removal shifts the members behind it. Lookups by name, insertions and removals by name go
 * through lower_bound, which relies on the order that SetValue preserves. The typed getters and
 * setters are stamped out by macros: the getters convert through the handle found, the setters
 * wrap the scalar and pass it to the handle overload of SetValue.
 */
#include "Data/JSONVarsMap.h"

#include <algorithm>

#include "Data/JSONObject.h"

// The text form is with the rest of the JSON text: ReadStruct in JSONParser.cpp, AppendText in
// JSONPrinter.cpp.

namespace
{

bool NameBefore(const CJSONVarsMap::value_type& member, const std::wstring& name)
{
    return member.first < name;
}

} // namespace

CJSONVarsMap::~CJSONVarsMap()
{
    // Members lie apart in memory: the names and values of the next few are fetched while
    // one is released.
    const size_t kAhead = 4;
    value_type* member = m_vMembers.data();
    size_t count = m_vMembers.size();
    for (size_t i = 0; i < count && i < kAhead; ++i)
    {
        __builtin_prefetch(member[i].first.data());
        __builtin_prefetch(member[i].second.m_pjorcwObject);
    }
    for (size_t i = 0; i < count; ++i)
    {
        if (i + kAhead < count)
        {
            __builtin_prefetch(member[i + kAhead].first.data());
            __builtin_prefetch(member[i + kAhead].second.m_pjorcwObject);
        }
        member[i].second = CJSONObjectPtr();
        // Swapping with a temporary frees the name's storage now, while it is fetched; the
        // vector's own destruction then meets only empty pairs.
        std::wstring().swap(member[i].first);
    }
}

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
    // The position found may belong to a later name: with "a" and "c" stored, looking for "b"
    // lands on "c", hence the equality test.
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

// False covers both an absent name, which leaves value untouched, and a handle whose own GetValue
// returns false.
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
    // One search serves both cases: with "a" and "c" stored, "b" is emplaced before "c", keeping
    // the order.
    iterator found = lower_bound(name);
    if (found != end() && found->first == name)
        found->second = value;
    else
        m_vMembers.emplace(found, name, value);
}

// The explicit handle selects the CJSONObjectPtr overload; passing value itself would call the
// same setter endlessly.
#define JSON_MAP_SETTER(T)                                                    \
    void CJSONVarsMap::SetValue(const std::wstring& name, T value)            \
    {                                                                         \
        SetValue(name, CJSONObjectPtr(value));                                \
    }

// The pointer overloads are needed: without them a literal would convert to bool in preference to
// a string class.
JSON_MAP_SETTER(int)
JSON_MAP_SETTER(double)
JSON_MAP_SETTER(bool)
JSON_MAP_SETTER(const std::wstring&)
JSON_MAP_SETTER(const std::string&)
JSON_MAP_SETTER(const wchar_t*)
JSON_MAP_SETTER(const char*)

/*
 * Looks up named text values, converts them to numbers or flags, and fills the map from a cookie
 * header. The typed getters build on GetParam, so a null or absent name gives their default,
 * whereas a present but empty value is still converted.
 */
#include "Runtime/BasicStringsMap.h"

#include "Runtime/TextConversions.h"

#include <climits>
#include <cstdlib>
#include <cstring>

CBasicStringsMap::CBasicStringsMap() = default;

CBasicStringsMap::~CBasicStringsMap() = default;

bool CBasicStringsMap::GetParam(const char* name, std::string& value) const
{
    if (name == nullptr)
        return false;
    auto it = m_mapStrings.find(name);
    if (it == m_mapStrings.end())
        return false;
    value = it->second;
    return true;
}

// "#FF8000" gives 16744448 and "12px" gives 12, because parsing stops at the first character that
// does not fit. Empty or non-numeric text gives 0, not the default.
int CBasicStringsMap::GetParamInt(const char* name, int defaultValue) const
{
    std::string value;
    if (!GetParam(name, value))
        return defaultValue;
    // "#RRGGBB" colour values are hexadecimal.
    long number = value.empty() || value[0] != '#' ? std::strtol(value.c_str(), nullptr, 10)
                                                   : std::strtol(value.c_str() + 1, nullptr, 16);
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return static_cast<int>(number);
}

bool CBasicStringsMap::GetParamBool(const char* name, bool defaultValue) const
{
    std::string value;
    if (!GetParam(name, value))
        return defaultValue;
    return mu::StringToBool(value);
}

void CBasicStringsMap::FromCookieHeader(const char* header, int length)
{
    if (header == nullptr)
        return;
    int position = 0;
    while (position < length)
    {
        if (header[position] == ' ')
        {
            ++position;
            continue;
        }
        int end = position;
        // For "a=1; b=2" the first pair ends at index 3, the space at 4 is skipped and the second
        // pair starts at 5. Only the first '=' splits, so "a=b=c" stores "b=c" under "a".
        while (end < length && header[end] != ';')
            ++end;
        const void* equals = std::memchr(header + position, '=', end - position);
        if (equals != nullptr)
        {
            int nameEnd = static_cast<int>(static_cast<const char*>(equals) - header);
            if (nameEnd > position)
            {
                // emplace keeps the value already present for a repeated name.
                m_mapStrings.emplace(std::string(header + position, nameEnd - position),
                                     std::string(header + nameEnd + 1, end - nameEnd - 1));
            }
        }
        position = end + 1;
    }
}

#include "Connections/URLParamsMap.h"

#include "Runtime/URLCoding.h"

#include <cstring>

void CURLParamsMap::FromBuffer(const char* text, int length)
{
    if (!text || length <= 0)
        return;
    const char* end = text + length;
    const char* segment = text;
    while (segment < end)
    {
        const char* amp = (const char*)std::memchr(segment, '&', size_t(end - segment));
        const char* segmentEnd = amp ? amp : end;
        const char* equals = (const char*)std::memchr(segment, '=', size_t(segmentEnd - segment));
        if (equals && equals > segment)
        {
            std::string name(segment, size_t(equals - segment));
            std::string value(equals + 1, size_t(segmentEnd - equals - 1));
            mu::DecodeURL(name);
            mu::DecodeURL(value);
            m_mapStrings.emplace(std::move(name), std::move(value));
        }
        if (!amp)
            break;
        segment = amp + 1;
    }
}

void CURLParamsMap::ToString(std::string& out) const
{
    bool first = true;
    for (const auto& pair : m_mapStrings)
    {
        std::string name(pair.first);
        std::string value(pair.second);
        mu::EncodeURL(name);
        mu::EncodeURL(value);
        if (!first)
            out += '&';
        first = false;
        out += name;
        out += '=';
        out += value;
    }
}

#include "Connections/URLParamsMap.h"

#include "Runtime/SecretText.h"
#include "Runtime/URLCoding.h"

#include <algorithm>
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

std::string mu::HideTargetSecrets(const std::string& target)
{
    size_t query = target.find('?');
    std::string text = target.substr(0, query == std::string::npos ? std::string::npos : query + 1);
    size_t scheme = text.find("://");
    if (scheme != std::string::npos && scheme < text.find('/'))
    {
        size_t authority = scheme + 3;
        size_t authorityEnd = std::min(text.find_first_of("/?#", authority), text.size());
        size_t at = text.rfind('@', authorityEnd - 1);
        if (at != std::string::npos && at >= authority)
        {
            size_t colon = text.find(':', authority);
            if (colon != std::string::npos && colon < at)
                text = text.substr(0, colon + 1) + "***" + text.substr(at);
        }
    }
    if (query == std::string::npos)
        return text;
    size_t position = query + 1;
    for (;;)
    {
        size_t amp = target.find('&', position);
        std::string pair = target.substr(position, amp == std::string::npos ? std::string::npos : amp - position);
        size_t equals = pair.find('=');
        if (equals != std::string::npos)
        {
            // The name as the parameters read it: "pass%77ord" is the password too.
            std::string name = pair.substr(0, equals);
            mu::DecodeURL(name);
            if (name == "password")
                pair = pair.substr(0, equals) + "=***";
            else if (name == "up")
            {
                // The value as the stream reads it: the user up to the first comma after its
                // first character.
                std::string value = pair.substr(equals + 1);
                mu::DecodeURL(value);
                size_t comma = value.find(',', 1);
                if (comma != std::string::npos)
                {
                    std::string user = value.substr(0, comma);
                    mu::EncodeURL(user);
                    pair = pair.substr(0, equals) + "=" + user + ",***";
                }
                mu::WipeText(value);
            }
        }
        text += pair;
        if (amp == std::string::npos)
            return text;
        text += '&';
        position = amp + 1;
    }
}

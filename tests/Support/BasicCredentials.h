#pragma once

// What HTTP clients send to name their user: the Authorization line of Basic credentials, as a
// browser sends it with each request, and the session cookie a reply sets.

#include <string>

#include "Runtime/CharacterEncodings.h"

namespace httptest
{

inline std::string BasicAuthorizationLine(const std::string& user, const std::string& password)
{
    std::string pair = user + ":" + password;
    std::string encoded(pair.size() * 4 / 3 + 8, '\0');
    unsigned length = mu::base64_encode(reinterpret_cast<const unsigned char*>(pair.data()),
                                        static_cast<unsigned>(pair.size()), &encoded[0],
                                        static_cast<unsigned>(encoded.size()));
    encoded.resize(length);
    return "Authorization: Basic " + encoded + "\r\n";
}

// The value of the first "Set-Cookie: <name>=" line of a reply, up to its ";" (empty: none).
inline std::string CookieValue(const std::string& reply, const std::string& name)
{
    std::string line = "Set-Cookie: " + name + "=";
    size_t at = reply.find(line);
    if (at == std::string::npos)
        return std::string();
    at += line.size();
    return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

} // namespace httptest

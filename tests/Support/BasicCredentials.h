#pragma once

// The Authorization header line of HTTP Basic credentials, as a browser sends it with each
// request.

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

} // namespace httptest

#pragma once

// The request token that a web page of the server carries in its forms.

#include <string>

namespace pagetest
{

// The value of the first hidden field "token" of a page; empty when it has none.
inline std::string TokenOf(const std::string& page)
{
    const std::string mark = "name='token' value='";
    size_t at = page.find(mark);
    if (at == std::string::npos)
        return std::string();
    at += mark.size();
    return page.substr(at, page.find('\'', at) - at);
}

} // namespace pagetest

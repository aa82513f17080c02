/*
 * Splits a URL below a site's prefix into path and parameters, and compares the page a request
 * came from with the host it was sent to.
 */
#include "ServerAdminWebExtension/SiteRequest.h"

#include <cstring>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/WebServerExtContext.h"
#include "Runtime/URLCoding.h"

namespace
{

// Folds just the letters A to Z, so the result does not depend on the locale; other bytes must be
// equal.
bool EqualsIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

namespace mu
{

bool ParseSiteRequest(const char* url, const char* prefix, std::string& path, CURLParamsMap& parameters)
{
    size_t prefixLength = std::strlen(prefix);
    if (!url || std::strncmp(url, prefix, prefixLength) != 0)
        return false;
    // The match above proves that the URL has at least prefixLength characters, so this reads at
    // worst its terminator.
    char next = url[prefixLength];
    if (next != '/' && next != '\0')
        return false;
    path.clear();
    ParseRequestObject(url + prefixLength, path, parameters);
    return true;
}

bool IsSameOriginRequest(IWebServerExtContext* context)
{
    const char* origin = context->GetOrigin();
    const char* referer = context->GetReferer();
    // An Origin that is present decides alone, even when the Referer would give another answer.
    const char* source = origin ? origin : referer;
    if (!source)
        return true;
    const char* host = context->GetHost();
    std::string authority = GetURLAuthority(source);
    // The null test must come first, since the comparison builds a std::string from host. A source
    // without an authority is refused.
    return host && !authority.empty() && EqualsIgnoringCase(authority, host);
}

} // namespace mu

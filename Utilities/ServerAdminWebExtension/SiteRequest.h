#pragma once

// What the web sites under a URL prefix ("/admin", "/user") share: the request's path and
// parameters below the prefix, and the row of a route table for a path.

#include <cstddef>
#include <string>

class CURLParamsMap;
class IWebServerExtContext;

namespace mu
{

// The path after the prefix (empty, or beginning with "/") and the URL's parameters; false
// when the URL is neither the prefix itself nor below it ("/adminx" is not under "/admin").
bool ParseSiteRequest(const char* url, const char* prefix, std::string& path, CURLParamsMap& parameters);

// The request comes from a page of this server: its Origin, else its Referer, names the Host
// (compared without regard to case). A request with neither (a program, not a browser) passes;
// the session's token still holds.
bool IsSameOriginRequest(IWebServerExtContext* context);

// The first row whose path is the path, compared exactly; null when there is none.
template <class TEntry, size_t N>
const TEntry* FindRouteEntry(const TEntry (&table)[N], const std::string& path)
{
    for (const TEntry& entry : table)
        if (path == entry.m_pszPath)
            return &entry;
    return nullptr;
}

} // namespace mu

#include "ServerAdminWebExtension/SiteRequest.h"

#include <cstring>

#include "Connections/HTTPReplyWriters.h"

namespace mu
{

bool ParseSiteRequest(const char* url, const char* prefix, std::string& path, CURLParamsMap& parameters)
{
    size_t prefixLength = std::strlen(prefix);
    if (!url || std::strncmp(url, prefix, prefixLength) != 0)
        return false;
    char next = url[prefixLength];
    if (next != '/' && next != '\0')
        return false;
    path.clear();
    ParseRequestObject(url + prefixLength, path, parameters);
    return true;
}

} // namespace mu

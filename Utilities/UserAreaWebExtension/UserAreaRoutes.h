#pragma once

// The user web area's three route tables, each searched from its first row by exact
// comparison of the path after the "/user" prefix: the GET pages, the POST pages (every one
// needs a recognised user) and the embedded files. Each Find returns null when no row has
// the path.

#include <cstdint>
#include <string>

class CUserAreaSessionContext;
class CUserAreaWebExtension;
class CURLParamsMap;
class IWebServerExtContext;

typedef bool (*PFN_UserAreaGetRequestHandler)(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                                              IWebServerExtContext* context, const std::string& path,
                                              const CURLParamsMap& parameters, bool withBody);
typedef bool (*PFN_UserAreaPostRequestHandler)(CUserAreaWebExtension* extension, CUserAreaSessionContext* session,
                                               IWebServerExtContext* context, const std::string& path,
                                               const CURLParamsMap& parameters, const void* body, int length);

struct SUserAreaGetRequestHandlerEntry
{
    const char* m_pszPath;
    PFN_UserAreaGetRequestHandler m_pfnHandler;
    int32_t m_iNeedsLogin; // 0 or 1
};

struct SUserAreaPostRequestHandlerEntry
{
    const char* m_pszPath;
    PFN_UserAreaPostRequestHandler m_pfnHandler;
};

// The bytes are embedded in the program and sent in place.
struct SUserAreaStaticResponseEntry
{
    const char* m_pszPath;
    const unsigned char* m_pData;
    int m_iSize;
    unsigned char m_bNeedsLogin;
    unsigned char m_bCacheable;
};

const SUserAreaGetRequestHandlerEntry* FindUserAreaGetRequestHandler(const std::string& path);
const SUserAreaPostRequestHandlerEntry* FindUserAreaPostRequestHandler(const std::string& path);
const SUserAreaStaticResponseEntry* FindUserAreaStaticResponse(const std::string& path);

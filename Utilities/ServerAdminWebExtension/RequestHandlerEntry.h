#pragma once

// One row of the administration site's route tables: the path after the site prefix (empty
// or beginning with "/"), the page, whether it needs a logged-in administrator, and whether
// it changes something (it then needs the session's request token and a request from the
// site's own pages). A row without a page answers 404.

#include <string>

class CServerAdminWebExtension;
class CServerAdminSessionContext;
class CURLParamsMap;
class IWebServerExtContext;

typedef bool (*PFN_GetRequestHandler)(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                                      IWebServerExtContext* context, const std::string& path,
                                      const CURLParamsMap& parameters, bool withBody);
typedef bool (*PFN_PostRequestHandler)(CServerAdminWebExtension* extension, CServerAdminSessionContext* session,
                                       IWebServerExtContext* context, const std::string& path,
                                       const CURLParamsMap& parameters, const void* body, int length);

template <class THandler>
struct SRequestHandlerEntry
{
    const char* m_pszPath;
    THandler m_pfnHandler;
    bool m_bNeedsLogin;
    bool m_bChangesState;
};

typedef SRequestHandlerEntry<PFN_GetRequestHandler> SGetRequestHandlerEntry;
typedef SRequestHandlerEntry<PFN_PostRequestHandler> SPostRequestHandlerEntry;

#pragma once

// The hub's HTTP routes: what the request reader of a connection hands over for GET, HEAD
// and POST, after the request's identification, goes to the web extensions and then to the
// hub's own pages (the WebSocket page, stored files, transfer progress, streams, client
// stream pages, the login form). Owned by the hub, which forwards its HTTP entry here.

#include <string>

class CMessagingConnnectionContext;
class IHttpPages;
class IUserAuthentication;

class CHttpRoutes
{
public:
    CHttpRoutes(IUserAuthentication& authentication, IHttpPages& pages)
        : m_authentication(authentication), m_pages(pages)
    {
    }

    CHttpRoutes(const CHttpRoutes&) = delete;
    CHttpRoutes& operator=(const CHttpRoutes&) = delete;

    // GET (withBody) and HEAD: the identification of the request, the web extensions, then
    // the hub's pages, then the status page.
    bool HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url, bool withBody);
    // The identification of the request, then the web extensions; 404 when none answers.
    bool HandleHttpPost(CMessagingConnnectionContext& context, const char* url, const void* body, int length);
    // Whether a body above 4,096 bytes may be read into memory: a web extension takes it.
    bool AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url, int length);
    // The GET routes of the WebSocket page ("/websocket", and "/websocket_auth" for a
    // connection with a user): true when the path is one of them and the request was answered.
    bool HandleWebSocketRoute(CMessagingConnnectionContext& context, const std::string& path, bool withBody);

private:
    IUserAuthentication& m_authentication;
    IHttpPages& m_pages;
};

#pragma once

// The hub's web front: every GET, HEAD and POST that a connection reads comes here. The request
// is first identified (Authorization header, "usid" cookie), then offered to the web extensions
// (the one that served the connection's previous request first), then to the hub's own routes
// (status page, user login and logout, device menu, map, queries, command endpoints, small
// built-in files, the WebSocket, client stream pages), the stream pages and the stored files trees, else 404.
// Owned by the hub, which forwards its HTTP entry and its page members here.

#include <string>

class CMessagingConnnectionContext;
class CURLParamsMap;
class IHttpPages;
class INodeConnectionNotification;
class IProtocolLog;
class IUserAuthentication;
class IUserRegistries;

class CHttpRoutes
{
public:
    // Who may use a GET route.
    enum EAccess
    {
        RA_ANYONE,       // public, or the page asks for a login itself
        RA_ADMINISTRATOR // shows the server's inner state: the administration site's session
    };

    // One GET route. A prefix row matches every path that begins with its text.
    struct SGetRoute
    {
        const char* m_szPath;
        bool m_bExactCase; // compared with the path as received, else with the lower-cased path
        bool m_bPrefix;
        EAccess m_eAccess;
        bool (CHttpRoutes::*m_pfnHandler)(CMessagingConnnectionContext& context, const std::string& path,
                                          const std::string& query, bool withBody);
    };

    // A built-in file of the hub.
    struct SBuiltInFile
    {
        const char* m_szPath;
        const char* m_szContentType;
        const unsigned char* m_pData; // null when the build has no such file
        int m_iLength;
    };

    CHttpRoutes(IUserAuthentication& authentication, IHttpPages& pages, IUserRegistries& registries,
                INodeConnectionNotification& nodes, IProtocolLog& log)
        : m_authentication(authentication), m_pages(pages), m_registries(registries), m_nodes(nodes), m_log(log)
    {
    }

    CHttpRoutes(const CHttpRoutes&) = delete;
    CHttpRoutes& operator=(const CHttpRoutes&) = delete;

    bool HandleHttpGetQuery(CMessagingConnnectionContext& context, const char* url, bool withBody);
    bool HandleHttpPost(CMessagingConnnectionContext& context, const char* url, const void* body, int length);
    // Whether a body above 4,096 bytes may be read into memory: only a web extension takes one.
    bool AcceptLargePostContent(CMessagingConnnectionContext& context, const char* url, int length);
    // "/websocket", and "/websocket_auth" for a connection with a user: true when the path is
    // one of them and the request was answered.
    bool HandleWebSocketRoute(CMessagingConnnectionContext& context, const std::string& path, bool withBody);

    // The route the path takes (null: none of the hub's own routes); lowerPath is the path
    // lower-cased.
    static const SGetRoute* FindGetRoute(const std::string& path, const std::string& lowerPath);
    // The built-in file of the lower-cased path, or null.
    static const SBuiltInFile* FindBuiltInFile(const std::string& lowerPath);

    // ---- Pages ----
    bool SendUserLoginPage(CMessagingConnnectionContext& context, const CURLParamsMap& parameters, bool withBody);
    bool HandleUserLoginPostData(CMessagingConnnectionContext& context, const CURLParamsMap& parameters);
    bool SendUserLogoutPage(CMessagingConnnectionContext& context, const CURLParamsMap& parameters, bool withBody);
    bool SendUserDeviceMenuPage(CMessagingConnnectionContext& context, bool loginRequired, bool withBody);
    bool SendHTTPIcon(CMessagingConnnectionContext& context, bool withBody);
    bool SendGoogleMapLocationPage(CMessagingConnnectionContext& context, const std::string& query, bool withBody);
    bool SendDevicesSummary(CMessagingConnnectionContext& context, bool withBody);
    bool SendDeviceLocations(CMessagingConnnectionContext& context, bool withBody);
    bool SendThreadStacks(CMessagingConnnectionContext& context, bool withBody);
    bool SendBinaryPacketsPoolDumpHTML(CMessagingConnnectionContext& context, bool withBody);

    // "HTTP/1.1 <code> <text>" with the text as a plain body; for HEAD the header lines only.
    static bool SendError(CMessagingConnnectionContext& context, int code, const char* text, bool withBody);

private:
    // The route handlers of the table.
    bool RouteUserLogin(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                        bool withBody);
    bool RouteUserLogout(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                         bool withBody);
    bool RouteDevicesSummary(CMessagingConnnectionContext& context, const std::string& path,
                             const std::string& query, bool withBody);
    bool RouteDeviceLocations(CMessagingConnnectionContext& context, const std::string& path,
                              const std::string& query, bool withBody);
    bool RouteThreadStacks(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                           bool withBody);
    bool RouteTransferProgress(CMessagingConnnectionContext& context, const std::string& path,
                               const std::string& query, bool withBody);
    bool RoutePacketsPool(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                          bool withBody);
    bool RouteCommand(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                      bool withBody);
    bool RouteCrossDomain(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                          bool withBody);
    bool RouteServerIdentification(CMessagingConnnectionContext& context, const std::string& path,
                                   const std::string& query, bool withBody);
    bool RouteIcon(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                   bool withBody);
    bool RouteBuiltInFile(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                          bool withBody);
    bool RoutePublicMenu(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                         bool withBody);
    bool RouteUserMenu(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                       bool withBody);
    bool RouteWebSocket(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                        bool withBody);
    bool RouteMap(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                  bool withBody);
    bool RouteClientStreams(CMessagingConnnectionContext& context, const std::string& path,
                            const std::string& query, bool withBody);
    bool RouteStreams(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                      bool withBody);
    bool RouteStoredFiles(CMessagingConnnectionContext& context, const std::string& path, const std::string& query,
                          bool withBody);

    static bool Matches(const SGetRoute& route, const std::string& path, const std::string& lowerPath);
    void LogNotFound(CMessagingConnnectionContext& context, const wchar_t* text, const std::string& query);
    // Who asks: the request's Authorization header, then its session cookie, read once a
    // request (a large body's before the body comes); an earlier request's channel that they
    // do not name goes.
    void ReadRequestCredentials(CMessagingConnnectionContext& context, const char* method);

    static const SGetRoute s_vGetRoutes[];

    IUserAuthentication& m_authentication;
    IHttpPages& m_pages;
    IUserRegistries& m_registries;
    INodeConnectionNotification& m_nodes;
    IProtocolLog& m_log;
};

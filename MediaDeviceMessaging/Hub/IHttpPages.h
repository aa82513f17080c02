#pragma once

#include <string>

class CMessagingConnnectionContext;
class CURLParamsMap;
class CWebServerExtensionsSet;

// The pages an HTTP request may be routed to: the web extensions first, then the server's own
// pages (stored files, transfer progress, live streams, client stream pages).
class IHttpPages
{
public:
    // Made on first use; kept until the hub goes.
    virtual CWebServerExtensionsSet* GetWebServerExtensionsSet() = 0;
    // GET and HEAD of "/Recordings" and "/Downloads" and the paths under them; false for other
    // paths.
    virtual bool HandleStoredFilesRoute(CMessagingConnnectionContext& context, const char* url, bool withBody) = 0;
    // GET "/queries/transfer_progress".
    virtual bool SendTransferProgess(CMessagingConnnectionContext* connection, const std::string& query,
                                     bool withBody) = 0;
    // A GET or HEAD below "/stream/"; false when the path names nothing there or the stream
    // cannot be served.
    virtual bool HandleHTTPStreamRequests(CMessagingConnnectionContext& context, const std::string& path,
                                          const std::string& query, bool withBody) = 0;
    // A lower-cased GET or HEAD path of the client stream pages; false when it names none.
    virtual bool HandleClientStreamGetRoute(CMessagingConnnectionContext& context, const std::string& path,
                                            const std::string& query, bool withBody) = 0;
    virtual bool HandleSetClientStreamPost(CMessagingConnnectionContext& context, const CURLParamsMap& form) = 0;

protected:
    ~IHttpPages() = default;
};

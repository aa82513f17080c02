#pragma once

#include <string>

class CCaptureDeviceStatus;
class CEasyXMLNode;
class CMessagingConnnectionContext;
class CURLParamsMap;
class CWebServerExtensionsSet;
struct SDevicesSummaryMessage;
struct SLocationPacket;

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
    // POST "/fcm": a monitor registers ("connect") or drops ("disconnect") a push token.
    virtual bool HandleFCMRequest(CMessagingConnnectionContext& context, const CURLParamsMap& form) = 0;
    // The command endpoints ("/commands/ptz", "/command/setportvalue", "/command/sms" and,
    // POST only, "/command/record") with the lower-cased path and the query's or the body's
    // parameters; false when the path names none of them.
    virtual bool HandleCommandEndpoint(CMessagingConnnectionContext& context, const std::string& path,
                                       const CURLParamsMap& parameters, bool post, bool withBody) = 0;

    // ---- What the hub's own pages show ----
    // The long title ("Zededer") and the short name made of its initials.
    virtual const std::wstring& GetLongName() const = 0;
    virtual const std::wstring& GetShortTitle() const = 0;
    // The local devices, then the connected ones, that the connection's user (or the public)
    // may see at level "Aware".
    virtual void AddDevicesSummary(CMessagingConnnectionContext& context, SDevicesSummaryMessage& summary) = 0;
    // "vuz:LocationsSummary" under parent: the last fixes the connection may see.
    virtual void AddDeviceLocations(CMessagingConnnectionContext& context, CEasyXMLNode& parent) = 0;
    virtual bool GetDeviceLocation(int device, SLocationPacket& location) = 0;
    virtual bool GetDeviceStatus(int device, CCaptureDeviceStatus& status) = 0;
    virtual int WriteBinaryPacketsPoolDumpHTML(char* text, int size) = 0;
    // The connection's monitor channel is dropped (its streams stop).
    virtual void HandleMonitorsConnectionTermination(CMessagingConnnectionContext& context) = 0;
    // The users an earlier request identified on the connection are forgotten: its monitor
    // channel goes (its streams stop), its guest streams stay.
    virtual void ForgetConnectionUsers(CMessagingConnnectionContext& context) = 0;
    // Whether the request comes from the administration site's logged-in administrator.
    virtual bool IsAdministratorRequest(CMessagingConnnectionContext& context) = 0;
    // The address of the map script of the map page (a setting).
    virtual std::string GetMapScriptAddress() = 0;

protected:
    ~IHttpPages() = default;
};

#pragma once

// The stored files over HTTP: "/Recordings/" and "/Downloads/" paths name either a directory,
// answered with an HTML listing of what the connection may read, or a file, sent whole or by
// byte range through an upload agent in its HTTP protocol. Owned by the hub, which forwards
// its stored-file members here; it reaches the hub's access checks, storage roots, upload
// agents and logger through the hub itself.

#include <string>

#include "Hub/MessagingProtocolManagement.h"

class CMessagingConnnectionContext;

class CStoredFilesHttp
{
public:
    explicit CStoredFilesHttp(CMessagingProtocolManagement& hub) : m_hub(hub) {}

    CStoredFilesHttp(const CStoredFilesHttp&) = delete;
    CStoredFilesHttp& operator=(const CStoredFilesHttp&) = delete;

    // GET and HEAD of "/Recordings" and "/Downloads" and the paths under them; false for other
    // paths.
    // The administrator (administrator true, the caller has checked the site's session) reads
    // every folder and file, and its root without a slash is sent to the relative "name/".
    bool HandleStoredFilesRoute(CMessagingConnnectionContext& context, const char* url, bool withBody,
                                bool administrator = false);
    // One GET or HEAD request under "/Recordings/" or "/Downloads/" (path decoded, after the
    // prefix): a directory is listed, a file is sent whole or by range through an upload
    // agent. False (answered as not found by the caller) for refused paths and missing files.
    bool DoHTTPUpload(CMessagingConnnectionContext* connection, EFileTransferCategory category, const std::string& path,
                      bool withBody, bool administrator = false);
    bool SendHTMLFileList(CMessagingConnnectionContext* connection, EFileTransferCategory category,
                          const std::wstring& directory, bool withBody, bool administrator = false);
    // The listing page of a checked directory; with a connection, only the files it may read.
    void GetHTMLFileList(EFileTransferCategory category, const std::wstring& directory, std::string& page,
                         CMessagingConnnectionContext* connection);
    // A connection's output queue drained: its HTTP file body goes on.
    void ContinueHTTPFileUpload(CMessagingConnnectionContext& connection);

    // A Range header value ("bytes=a-b", "bytes=a-", "bytes=-n") against a file size.
    static CMessagingProtocolManagement::EHTTPByteRange ResolveHTTPByteRange(const std::string& header,
                                                                             unsigned long long size,
                                                                             unsigned long long& start,
                                                                             unsigned long long& count);

private:
    // Whether an HTTP request carries an identified user (or came over a link this server
    // opened); logs the refusal otherwise.
    bool IsHttpRequestIdentified(CMessagingConnnectionContext& connection, const std::wstring& directory,
                                 const std::wstring& name);
    // Whether the connection may list a folder of a category's tree over HTTP.
    bool IsStoredFolderListingAllowed(CMessagingConnnectionContext* connection, const std::wstring& directory);
    bool LoggerTakes(IBaseLogger::Severity severity) const;
    CUploadAgentsCollection* UploadAgents() const { return m_hub.GetUploadAgentsCollection(); }

    CMessagingProtocolManagement& m_hub;
};

// The hub's stored files over HTTP: forwards to its CStoredFilesHttp.

#include "Hub/MessagingProtocolManagement.h"

#include "Hub/StoredFilesHttp.h"

// Passes requests for stored files to the object in m_upStoredFilesHttp, which looks up, lists and
// sends them. A transfer is begun by DoHTTPUpload and carried on by ContinueHTTPFileUpload, which
// the hub's connection handler calls on write events. Resolving a byte range needs no such object:
// it is a static function that works on its arguments alone, with start and count passed by
// reference.
CMessagingProtocolManagement::EHTTPByteRange CMessagingProtocolManagement::ResolveHTTPByteRange(
    const std::string& header, unsigned long long size, unsigned long long& start, unsigned long long& count)
{
    return CStoredFilesHttp::ResolveHTTPByteRange(header, size, start, count);
}

bool CMessagingProtocolManagement::HandleStoredFilesRoute(CMessagingConnnectionContext& context, const char* url,
                                                          bool withBody)
{
    return m_upStoredFilesHttp->HandleStoredFilesRoute(context, url, withBody);
}

// Differs from HandleStoredFilesRoute only in the extra true passed on. No administrator check is
// made here, so the caller must have made it before choosing this entry.
bool CMessagingProtocolManagement::HandleAdministratorStoredFilesRoute(CMessagingConnnectionContext& context,
                                                                       const char* url, bool withBody)
{
    return m_upStoredFilesHttp->HandleStoredFilesRoute(context, url, withBody, true);
}

bool CMessagingProtocolManagement::DoHTTPUpload(CMessagingConnnectionContext* connection,
                                                EFileTransferCategory category, const std::string& path,
                                                bool withBody)
{
    return m_upStoredFilesHttp->DoHTTPUpload(connection, category, path, withBody);
}

// Called on a write event for a connection without a guest channel, right after the context has
// continued its own pending output and while its conversation lock is held.
void CMessagingProtocolManagement::ContinueHTTPFileUpload(CMessagingConnnectionContext& connection)
{
    m_upStoredFilesHttp->ContinueHTTPFileUpload(connection);
}

bool CMessagingProtocolManagement::SendHTMLFileList(CMessagingConnnectionContext* connection,
                                                    EFileTransferCategory category, const std::wstring& directory,
                                                    bool withBody)
{
    return m_upStoredFilesHttp->SendHTMLFileList(connection, category, directory, withBody);
}

void CMessagingProtocolManagement::GetHTMLFileList(EFileTransferCategory category, const std::wstring& directory,
                                                   std::string& page, CMessagingConnnectionContext* connection)
{
    m_upStoredFilesHttp->GetHTMLFileList(category, directory, page, connection);
}

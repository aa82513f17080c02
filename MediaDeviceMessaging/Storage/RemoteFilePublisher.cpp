/*
 * Keeps a connection referenced while a request sent over it waits, and passes the outcome to the
 * requester, if there is one.
 */
#include "Storage/RemoteFilePublisher.h"

#include "Connections/MessagingConnnectionContext.h"

CRemoteFilePublisher::CRemoteFilePublisher(CMessagingConnnectionContext* context, int receiveToken,
                                           IFilePublishingRequester* requester)
    : m_pContext(context), m_iReceiveToken(receiveToken), m_pRequester(requester)
{
    if (m_pContext)
        m_pContext->AddRef();
}

CRemoteFilePublisher::~CRemoteFilePublisher()
{
    if (m_pContext)
        m_pContext->Release();
}

// Holds no record of earlier calls; the map takes a publisher out before completing it, which
// keeps it to one.
void CRemoteFilePublisher::Complete(bool answered, const std::wstring& url, int result)
{
    if (m_pRequester)
        m_pRequester->HandleFilePublished(m_iReceiveToken, answered, url, result);
}

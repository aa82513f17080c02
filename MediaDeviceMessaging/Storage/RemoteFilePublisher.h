#pragma once

// One file this server hands to a peer for publishing ("Publish File"), waiting for the peer's
// "File Published" answer: the connection the request went on (one reference held), the
// request's receive token and the party that asked for it.

#include <string>

class CMessagingConnnectionContext;

// The party that asked for a file to be published; told once, with the peer's answer or, when
// the connection ends first, without one.
class IFilePublishingRequester
{
public:
    // answered false: the connection ended (or the server stopped) before an answer came; url
    // and result are then empty and -1.
    virtual void HandleFilePublished(int receiveToken, bool answered, const std::wstring& url, int result) = 0;

protected:
    virtual ~IFilePublishingRequester() = default;
};

class CRemoteFilePublisher
{
public:
    CRemoteFilePublisher(CMessagingConnnectionContext* context, int receiveToken, IFilePublishingRequester* requester);
    ~CRemoteFilePublisher();
    CRemoteFilePublisher(const CRemoteFilePublisher&) = delete;
    CRemoteFilePublisher& operator=(const CRemoteFilePublisher&) = delete;

    CMessagingConnnectionContext* GetContext() const { return m_pContext; }
    int GetReceiveToken() const { return m_iReceiveToken; }
    IFilePublishingRequester* GetRequester() const { return m_pRequester; }

    // Passes the answer (or its absence) to the requester.
    void Complete(bool answered, const std::wstring& url, int result);

private:
    CMessagingConnnectionContext* m_pContext;
    int m_iReceiveToken;
    IFilePublishingRequester* m_pRequester; // not owned
};

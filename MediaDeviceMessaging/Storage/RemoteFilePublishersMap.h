#pragma once

// The files this server hands to peers for publishing, one publisher per request, keyed by the
// request's receive token. A "File Published" answer reaches the requester of the publisher
// whose token it carries, only when it comes over the connection the request went on; the end
// of a connection tells the requesters of its publishers that no answer will come.

#include <map>
#include <memory>

#include "Runtime/MutualExclusion.h"

class CMessagingConnnectionContext;
class CRemoteFilePublisher;
class IFilePublishingRequester;
struct SMaintenanceMessage;

class CRemoteFilePublishersMap
{
public:
    CRemoteFilePublishersMap();
    ~CRemoteFilePublishersMap();
    CRemoteFilePublishersMap(const CRemoteFilePublishersMap&) = delete;
    CRemoteFilePublishersMap& operator=(const CRemoteFilePublishersMap&) = delete;

    // Sends the request (a "Publish File" with its data attached) on the connection under a
    // new receive token and keeps a publisher for the answer; the token, or 0 when the request
    // could not be sent (nothing is kept then).
    int PublishFile(CMessagingConnnectionContext* context, SMaintenanceMessage& request,
                    IFilePublishingRequester* requester);
    // A "File Published" received on the connection: true when a publisher took it (the
    // publisher is done and leaves the map).
    bool HandleMaintenanceMessage(CMessagingConnnectionContext* context, const SMaintenanceMessage& message);
    // The connection ended: its publishers leave, their requesters told that no answer comes.
    void HandleContextDisconnection(CMessagingConnnectionContext* context);
    // A requester that goes away first: its publishers leave without a word.
    void ForgetRequester(IFilePublishingRequester* requester);
    // Shutdown: every publisher leaves, its requester told that no answer comes.
    void ReleaseAll();
    int GetCount();

private:
    typedef std::map<int, std::unique_ptr<CRemoteFilePublisher>> PublishersMap;
    void CompleteUnanswered(PublishersMap& publishers);

    CMutualExclusion m_meExclusion;
    PublishersMap m_mPublishers;
    int m_iLastToken;
};

/*
 * Matches the answers of peers to the requests sent to them, by a token drawn from a counter. A
 * publisher enters the map before its request is sent and leaves on a failed send, a matching
 * answer, the end of its connection, the departure of its requester or shutdown. The mutex covers
 * the map and the counter only: messages are sent, requesters told and publishers destroyed after
 * it is released, so a handler may call back into the map.
 */
#include "Storage/RemoteFilePublishersMap.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Storage/RemoteFilePublisher.h"
#include "Wire/MaintenanceMessage.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// The send flags of the request: acknowledged on datagram connections.
const unsigned REQUEST_SEND_FLAGS = 4;
} // namespace

CRemoteFilePublishersMap::CRemoteFilePublishersMap() : m_iLastToken(0) {}

CRemoteFilePublishersMap::~CRemoteFilePublishersMap()
{
    ReleaseAll();
}

int CRemoteFilePublishersMap::PublishFile(CMessagingConnnectionContext* context, SMaintenanceMessage& request,
                                          IFilePublishingRequester* requester)
{
    CFunctionSwitch fs("RFPM::PF");
    if (!context)
        return 0;
    int token;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Tokens start at 1, which leaves 0 to mean failure. One still in the map is passed over:
        // with 5 given last and 6 waiting, the request gets 7.
        do
        {
            token = ++m_iLastToken;
            if (token <= 0)
                token = m_iLastToken = 1;
        } while (m_mPublishers.count(token) != 0);
        // Kept before the request goes, so that a quick answer finds it.
        m_mPublishers[token].reset(new CRemoteFilePublisher(context, token, requester));
    }
    request.m_emtType = SMaintenanceMessage::MMT_PUBLISH_FILE;
    request.m_iReceiveToken = token;
    if (context->SendMessage(request, REQUEST_SEND_FLAGS))
        return token;
    std::unique_ptr<CRemoteFilePublisher> unsent;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Searched for again because the entry may be gone: the end of the connection, handled on
        // another thread, can have taken it since the first lock.
        auto found = m_mPublishers.find(token);
        if (found != m_mPublishers.end())
        {
            unsent = std::move(found->second);
            m_mPublishers.erase(found);
        }
    }
    return 0;
}

bool CRemoteFilePublishersMap::HandleMaintenanceMessage(CMessagingConnnectionContext* context,
                                                        const SMaintenanceMessage& message)
{
    CFunctionSwitch fs("RFPM::HMM");
    if (message.m_emtType != SMaintenanceMessage::MMT_FILE_PUBLISHED)
        return false;
    // Declared outside the locked block, so that the publisher outlives the lock and is completed
    // and destroyed without it.
    std::unique_ptr<CRemoteFilePublisher> publisher;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mPublishers.find(message.m_iReceiveToken);
        // Only the peer that was asked answers for its request.
        if (found == m_mPublishers.end() || found->second->GetContext() != context)
            return false;
        publisher = std::move(found->second);
        m_mPublishers.erase(found);
    }
    publisher->Complete(true, message.m_wsAddress, message.m_iResult);
    return true;
}

void CRemoteFilePublishersMap::HandleContextDisconnection(CMessagingConnnectionContext* context)
{
    PublishersMap ended;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto it = m_mPublishers.begin(); it != m_mPublishers.end();)
        {
            if (it->second->GetContext() == context)
            {
                // Copies the token and moves the pointer. The entry left behind holds null, so it
                // is erased before anything looks at it again.
                ended.insert(std::move(*it));
                it = m_mPublishers.erase(it);
            }
            else
                ++it;
        }
    }
    CompleteUnanswered(ended);
}

void CRemoteFilePublishersMap::ForgetRequester(IFilePublishingRequester* requester)
{
    // Let go of after the lock: a publisher releases its connection.
    PublishersMap forgotten;
    // Locals end in reverse order, so this lock must stay declared after the map above to be
    // released first.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (auto it = m_mPublishers.begin(); it != m_mPublishers.end();)
    {
        if (it->second->GetRequester() == requester)
        {
            forgotten.insert(std::move(*it));
            it = m_mPublishers.erase(it);
        }
        else
            ++it;
    }
}

void CRemoteFilePublishersMap::ReleaseAll()
{
    PublishersMap all;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Empties the map in one step; a second call, such as the destructor's after a shutdown,
        // finds nothing and tells nobody.
        all.swap(m_mPublishers);
    }
    CompleteUnanswered(all);
}

int CRemoteFilePublishersMap::GetCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mPublishers.size());
}

// Needs no lock, as the callers pass a map of their own. Requesters are told in token order before
// any connection is released.
void CRemoteFilePublishersMap::CompleteUnanswered(PublishersMap& publishers)
{
    for (auto& entry : publishers)
        entry.second->Complete(false, std::wstring(), -1);
    publishers.clear();
}

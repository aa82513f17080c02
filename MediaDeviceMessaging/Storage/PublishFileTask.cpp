/*
 * Carries a publish request over to the scheduler: the constructor copies what it needs,
 * TimeArrived has the hub store the bytes and sends the result back, and Abort drops the request.
 * Both ways end in the destructor, which gives back the hub's count and the context reference. The
 * task must therefore live on the heap and not be touched after either call.
 */
#include "Storage/PublishFileTask.h"

#include "Connections/MessagingConnnectionContext.h"
#include "Storage/IFilePublishing.h"

CPublishFileTask::CPublishFileTask(IFilePublishing* hub, CMessagingConnnectionContext* context,
                                   const SMaintenanceMessage& message)
    : m_pHub(hub), m_pContext(context), m_mmRequest(message)
{
    if (m_pContext)
        m_pContext->AddRef();
    // A null pointer or a size of zero or less leaves the data empty, and the stored size then
    // becomes 0 whatever the message said.
    if (message.m_pExtraData && message.m_iExtraDataSize > 0)
    {
        const char* data = static_cast<const char*>(message.m_pExtraData);
        m_vData.assign(data, data + message.m_iExtraDataSize);
    }
    // The copy never points at the sender's buffer.
    m_mmRequest.m_pExtraData = nullptr;
    m_mmRequest.m_iExtraDataSize = static_cast<int>(m_vData.size());
}

CPublishFileTask::~CPublishFileTask()
{
    // Runs after an abort too, so a counted request does not stay waiting.
    if (m_bCounted)
        m_pHub->EndQueuedPublishRequest(static_cast<long long>(m_vData.size()));
    if (m_pContext)
        m_pContext->Release();
}

SMaintenanceMessage CPublishFileTask::BuildAnswer(int receiveToken, const std::wstring& url, int result)
{
    SMaintenanceMessage answer;
    answer.m_emtType = SMaintenanceMessage::MMT_FILE_PUBLISHED;
    answer.m_iReceiveToken = receiveToken;
    answer.m_wsAddress = url;
    answer.m_iResult = result;
    return answer;
}

void CPublishFileTask::TimeArrived(IScheduler*, void*, int, bool& reschedule)
{
    // The scheduler must not run the task again: it is gone when this method returns.
    reschedule = false;
    std::wstring url;
    int result = m_pHub->PublishFile(m_mmRequest.m_iDeviceID, m_mmRequest.m_wsAddress, m_mmRequest.m_wsFileName,
                                     m_vData.empty() ? nullptr : m_vData.data(), static_cast<int>(m_vData.size()),
                                     url, m_pContext);
    SMaintenanceMessage answer = BuildAnswer(m_mmRequest.m_iReceiveToken, url, result);
    // A lost connection drops the answer.
    if (m_pContext)
        m_pContext->SendMessage(answer, 0);
    delete this;
}

void CPublishFileTask::Abort(IScheduler*, void*, int)
{
    delete this;
}

#pragma once

// One peer's "Publish File" request on its way through the local storage scheduler: the
// storing runs on the storage thread and the answer "File Published" goes back on the
// requesting connection. The task deletes itself when it has run or is aborted.

#include <vector>

#include "Runtime/Scheduler.h"
#include "Wire/MaintenanceMessage.h"

class CMessagingConnnectionContext;
class IFilePublishing;

class CPublishFileTask final : public IScheduledTask
{
public:
    // Holds one reference to the context and copies of the message and of its attached data
    // (the message's extra data size bytes: what was actually read behind it).
    CPublishFileTask(IFilePublishing* hub, CMessagingConnnectionContext* context,
                     const SMaintenanceMessage& message);
    ~CPublishFileTask();
    CPublishFileTask(const CPublishFileTask&) = delete;
    CPublishFileTask& operator=(const CPublishFileTask&) = delete;

    // The hub counts the request as waiting until the task ends.
    void SetCounted() { m_bCounted = true; }

    // Stores the file, answers the requester and deletes the task.
    void TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule) override;
    // Deletes the task without an answer.
    void Abort(IScheduler* scheduler, void* context, int id) override;

    // The answer to a request with the given token.
    static SMaintenanceMessage BuildAnswer(int receiveToken, const std::wstring& url, int result);

private:
    IFilePublishing* m_pHub;
    CMessagingConnnectionContext* m_pContext;
    SMaintenanceMessage m_mmRequest;
    std::vector<char> m_vData;
    bool m_bCounted = false;
};

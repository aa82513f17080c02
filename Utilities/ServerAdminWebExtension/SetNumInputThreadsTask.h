#pragma once

// The change of the number of input threads, run on the hub's sending thread: the input
// threads are asked to leave, and after a pause and once every one of them has really ended,
// the new number starts; then the requesting connection gets its redirect to the resource
// limits page. It holds a reference on the hub and on the web context until it ends.

#include "Runtime/Scheduler.h"

class CMessagingProtocolManagement;
class IWebServerExtContext;

struct SSetNumInputThreadsTask final : public IScheduledTask
{
    static const int STOP_PAUSE_MS = 200;

    SSetNumInputThreadsTask(CMessagingProtocolManagement* hub, IWebServerExtContext* context, int count);

    SSetNumInputThreadsTask(const SSetNumInputThreadsTask&) = delete;
    SSetNumInputThreadsTask& operator=(const SSetNumInputThreadsTask&) = delete;

    void TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule) override;
    // Lets go of the references and deletes the task; the threads stay as they are.
    void Abort(IScheduler* scheduler, void* context, int id) override;
    // The change and the reply (the body of TimeArrived).
    void Run();

    CMessagingProtocolManagement* m_pmpmHub; // counted
    IWebServerExtContext* m_pContext;        // counted
    int m_iCount;
};

/*
 * Swaps the input threads for a new number of them as a one-shot task that owns itself. Abort is
 * the single way out: TimeArrived calls it after the work, and called alone it drops the task
 * without doing the work.
 */
#include "ServerAdminWebExtension/SetNumInputThreadsTask.h"

#include "Connections/WebServerExtContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/Clocks.h"
#include "ServerAdminWebExtension/ServerAdminPages.h"

SSetNumInputThreadsTask::SSetNumInputThreadsTask(CMessagingProtocolManagement* hub, IWebServerExtContext* context,
                                                 int count)
    : m_pmpmHub(hub), m_pContext(context), m_iCount(count)
{
    m_pmpmHub->AddRef();
    m_pContext->AddRef();
}

void SSetNumInputThreadsTask::TimeArrived(IScheduler* scheduler, void* context, int id, bool& reschedule)
{
    reschedule = false;
    Run();
    // Must stay last: it deletes this object, which therefore has to come from new.
    Abort(scheduler, context, id);
}

void SSetNumInputThreadsTask::Abort(IScheduler*, void*, int)
{
    m_pContext->Release();
    m_pmpmHub->Release();
    delete this;
}

void SSetNumInputThreadsTask::Run()
{
    m_pmpmHub->StopInputThreads();
    mu::SleepMS(STOP_PAUSE_MS);
    // Two generations of input threads never run side by side.
    m_pmpmHub->WaitForInputThreadsToEnd();
    // The listener the threads were made with is kept.
    m_pmpmHub->StartInputThreads(nullptr, m_iCount);
    WriteHTMLRedirectCode(m_pContext, 0, "resource_limits");
}

/*
 * Closes the agents' traffic periods under the collection's mutex, holding one agent's lock at a
 * time.
 */
#include "Storage/AgentsCollection.h"

#include "Storage/FileDownloadAgent.h"
#include "Storage/FileUploadAgent.h"
#include "Storage/IFileDownloadManagement.h"
#include "Storage/IFileUploadManagement.h"

template <class TAgent, class THub>
void TAgentsCollection<TAgent, THub>::HandleSummaryPeriodComplete()
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    for (auto& entry : m_mAgents)
    {
        CLockScope scope;
        scope.Assign(entry.second);
        entry.second->HandleSummaryPeriodComplete();
    }
}

// The body above is visible only here, so each agent and hub pair in use needs its instantiation.
template class TAgentsCollection<CFileUploadAgent, IFileUploadManagement>;
template class TAgentsCollection<CFileDownloadAgent, IFileDownloadManagement>;

#include "Storage/AgentsCollection.h"

#include "Storage/FileDownloadAgent.h"
#include "Storage/FileUploadAgent.h"

template <class TAgent>
void TAgentsCollection<TAgent>::HandleSummaryPeriodComplete()
{
    CMutexProtection lock(m_meExclusion, kWaitForever);
    for (auto& entry : m_mAgents)
    {
        CLockScope scope;
        scope.Assign(entry.second);
        entry.second->HandleSummaryPeriodComplete();
    }
}

template class TAgentsCollection<CFileUploadAgent>;
template class TAgentsCollection<CFileDownloadAgent>;

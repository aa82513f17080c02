#include "Storage/UploadAgentsCollection.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CUploadAgentsCollection::CUploadAgentsCollection(CMessagingProtocolManagement* hub)
    : m_pmpmHub(hub), m_pxlLogger(nullptr)
{
}

CUploadAgentsCollection::~CUploadAgentsCollection()
{
    ReleaseAllResources();
}

void CUploadAgentsCollection::SetXMLLogger(IXMLLogger* logger)
{
    ReplaceCountedReference(m_meExclusion, m_pxlLogger, logger);
}

void CUploadAgentsCollection::HandleSummaryPeriodComplete()
{
}

void CUploadAgentsCollection::ReleaseAllResources()
{
    CFunctionSwitch fs("UAC::RAR");
    IXMLLogger* logger;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_pmpmHub = nullptr;
        logger = m_pxlLogger;
        m_pxlLogger = nullptr;
    }
    if (logger)
        logger->Release();
}

CFileUploadAgent* CUploadAgentsCollection::FindUploadAgent(CMessagingConnnectionContext*, unsigned int*, int,
                                                           unsigned int, CLockScope&)
{
    return nullptr;
}

CFileUploadAgent* CUploadAgentsCollection::CreateUploadAgent(CLockScope&)
{
    return nullptr;
}

int CUploadAgentsCollection::GetFileUploadsSummary(SFileUploadEntry*, int)
{
    return 0;
}

#include "Storage/DownloadAgentsCollection.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CDownloadAgentsCollection::CDownloadAgentsCollection(CMessagingProtocolManagement* hub)
    : m_pmpmHub(hub), m_pxlLogger(nullptr), m_iMaxPacketDataSize(0)
{
}

CDownloadAgentsCollection::~CDownloadAgentsCollection()
{
    ReleaseAllResources();
}

void CDownloadAgentsCollection::SetXMLLogger(IXMLLogger* logger)
{
    ReplaceCountedReference(m_meExclusion, m_pxlLogger, logger);
}

void CDownloadAgentsCollection::SetMaxPacketDataSize(int bytes)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_iMaxPacketDataSize = bytes;
}

int CDownloadAgentsCollection::GetMaxPacketDataSize()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_iMaxPacketDataSize;
}

void CDownloadAgentsCollection::HandleSummaryPeriodComplete()
{
}

void CDownloadAgentsCollection::ReleaseAllResources()
{
    CFunctionSwitch fs("DAC::RAR");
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

CFileDownloadAgent* CDownloadAgentsCollection::GetDownloadAgent(int, CLockScope&)
{
    return nullptr;
}

bool CDownloadAgentsCollection::CloseDownloadAgent(int, EFileTransferEndReason)
{
    return false;
}

int CDownloadAgentsCollection::GetFileDownloadsSummary(SFileDownloadEntry*, int)
{
    return 0;
}

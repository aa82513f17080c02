#include "Storage/PlaybackAgentsCollection.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CPlaybackAgentsCollection::CPlaybackAgentsCollection()
    : m_pmpmHub(nullptr), m_pxlLogger(nullptr), m_iMaxPacketDataSize(0)
{
}

CPlaybackAgentsCollection::~CPlaybackAgentsCollection()
{
    ReleaseAllResources();
}

void CPlaybackAgentsCollection::SetMessagingProtocol(CMessagingProtocolManagement* hub)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pmpmHub = hub;
}

void CPlaybackAgentsCollection::SetXMLLogger(IXMLLogger* logger)
{
    ReplaceCountedReference(m_meExclusion, m_pxlLogger, logger);
}

void CPlaybackAgentsCollection::SetMaxPacketDataSize(int bytes)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_iMaxPacketDataSize = bytes;
}

int CPlaybackAgentsCollection::GetMaxPacketDataSize()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_iMaxPacketDataSize;
}

void CPlaybackAgentsCollection::ReleaseAllResources()
{
    CFunctionSwitch fs("PAC::RAR");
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

#include "Recording/MediaRecordersCollection.h"

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CMediaRecordersCollection::CMediaRecordersCollection()
    : m_pxlLogger(nullptr), m_bRecordRemoteDevices(false)
{
}

CMediaRecordersCollection::~CMediaRecordersCollection()
{
    ReleaseAllResources();
}

void CMediaRecordersCollection::SetXMLLogger(IXMLLogger* logger)
{
    ReplaceCountedReference(m_meExclusion, m_pxlLogger, logger);
}

void CMediaRecordersCollection::CloseAllInternalFiles(bool /*now*/)
{
    CFunctionSwitch fs("MRC::CAIF");
}

void CMediaRecordersCollection::ReleaseAllResources()
{
    CFunctionSwitch fs("MRC::RAR");
    IXMLLogger* logger;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        logger = m_pxlLogger;
        m_pxlLogger = nullptr;
    }
    if (logger)
        logger->Release();
    CMonitorBehaviorBase::ReleaseResources();
}

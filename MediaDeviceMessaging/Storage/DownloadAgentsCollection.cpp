#include "Storage/DownloadAgentsCollection.h"

#include "Runtime/LockScope.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Randomizer.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Storage/FileDownloadAgent.h"
#include "Storage/FileDownloadEntry.h"
#include "Storage/FileDownloadsConfiguration.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CDownloadAgentsCollection::CDownloadAgentsCollection(IFileDownloadManagement* hub)
    : m_pmpmHub(hub), m_pConfiguration(new CFileDownloadsConfiguration()), m_pxlLogger(nullptr),
      m_iMaxPacketDataSize(0), m_iMaxAgents(DEFAULT_MAX_AGENTS),
      m_iMaxAgentsPerConnection(DEFAULT_MAX_AGENTS_PER_CONNECTION), m_ullRefusedBlocks(0), m_ullRefusedAgents(0)
{
}

CDownloadAgentsCollection::~CDownloadAgentsCollection()
{
    ReleaseAllResources();
    delete m_pConfiguration;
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

void CDownloadAgentsCollection::SetMaxAgents(int count)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (count > 0)
        m_iMaxAgents = count;
}

void CDownloadAgentsCollection::SetMaxAgentsPerConnection(int count)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (count > 0)
        m_iMaxAgentsPerConnection = count;
}

int CDownloadAgentsCollection::GetMaxAgents()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_iMaxAgents;
}

int CDownloadAgentsCollection::GetMaxAgentsPerConnection()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_iMaxAgentsPerConnection;
}

int CDownloadAgentsCollection::GetAgentsCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mAgents.size());
}

void CDownloadAgentsCollection::HandleSummaryPeriodComplete()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (auto& entry : m_mAgents)
    {
        CLockScope scope;
        scope.Assign(entry.second);
        entry.second->HandleSummaryPeriodComplete();
    }
}

int CDownloadAgentsCollection::GetFileDownloadsSummary(SFileDownloadEntry* entries, int maxEntries)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!entries || maxEntries <= 0)
        return static_cast<int>(m_mAgents.size());
    int filled = 0;
    for (auto& entry : m_mAgents)
    {
        if (filled >= maxEntries)
            break;
        CFileDownloadAgent* agent = entry.second;
        CLockScope scope;
        scope.Assign(agent);
        SFileDownloadEntry& row = entries[filled++];
        row.m_sRemoteAddress = agent->GetRemoteAddress();
        row.m_wsPath = agent->GetPath();
        row.m_iDeviceID = agent->GetDeviceID();
        const CPeriodicSummary& traffic = agent->GetTrafficSummary();
        row.m_uiLastPeriodBytes = static_cast<unsigned int>(traffic.m_iLastPeriodBytes);
        row.m_uiLastPeriodBlocks = static_cast<unsigned int>(traffic.m_iLastPeriodPackets);
        row.m_ullTotalBytes = traffic.m_ullTotalBytes;
        row.m_ullTotalBlocks = traffic.m_ullTotalPackets;
        row.m_dPortionDone = agent->GetPortionDone();
    }
    return filled;
}

void CDownloadAgentsCollection::CloseAndRelease(CFileDownloadAgent* agent, EFileTransferEndReason reason)
{
    if (reason != EFTER_UNKNOWN)
    {
        agent->Lock(WAIT_FOREVER);
        agent->SetEndReason(reason);
        agent->Unlock();
    }
    // The map's reference keeps the agent through Close, which tells the owner unlocked.
    agent->Close();
    agent->Release();
}

void CDownloadAgentsCollection::ReleaseAllResources()
{
    CFunctionSwitch fs("DAC::RAR");
    std::vector<CFileDownloadAgent*> agents;
    IXMLLogger* logger;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto& entry : m_mAgents)
            agents.push_back(entry.second);
        m_mAgents.clear();
        m_pmpmHub = nullptr;
        logger = m_pxlLogger;
        m_pxlLogger = nullptr;
    }
    for (CFileDownloadAgent* agent : agents)
        CloseAndRelease(agent, EFTER_UNKNOWN);
    if (logger)
        logger->Release();
}

int CDownloadAgentsCollection::NewID()
{
    // A peer must not guess the token of another transfer: positive, unpredictable, unique
    // among the running agents.
    for (;;)
    {
        int id = static_cast<int>(mu::GetSecureRandomNumber() & 0x7FFFFFFFU);
        if (id != 0 && m_mAgents.find(id) == m_mAgents.end())
            return id;
    }
}

CFileDownloadAgent* CDownloadAgentsCollection::CreateDownloadAgent(CLockScope& scope)
{
    return CreateDownloadAgent(nullptr, scope);
}

CFileDownloadAgent* CDownloadAgentsCollection::CreateDownloadAgent(CMessagingConnnectionContext* context,
                                                                   CLockScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!m_pmpmHub || static_cast<int>(m_mAgents.size()) >= m_iMaxAgents)
    {
        ++m_ullRefusedAgents;
        return nullptr;
    }
    if (context)
    {
        int bound = 0;
        for (auto& entry : m_mAgents)
        {
            CLockScope held;
            held.Assign(entry.second);
            if (entry.second->IsBoundTo(context))
                ++bound;
        }
        if (bound >= m_iMaxAgentsPerConnection)
        {
            ++m_ullRefusedAgents;
            return nullptr;
        }
    }
    CFileDownloadAgent* agent = new AutoDeleteThreadObjectImpl<CFileDownloadAgent>();
    // The map's reference.
    agent->AddRef();
    int id = NewID();
    m_mAgents[id] = agent;
    scope.Assign(agent);
    agent->SetToken(id);
    agent->SetProtocol(m_pmpmHub);
    agent->SetMode(m_pConfiguration->GetDownloadMode());
    agent->SetXMLLogger(m_pxlLogger);
    if (context)
        agent->SetConnection(context);
    return agent;
}

CFileDownloadAgent* CDownloadAgentsCollection::GetDownloadAgent(int id, CLockScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mAgents.find(id);
    if (found == m_mAgents.end())
        return nullptr;
    scope.Assign(found->second);
    return found->second;
}

void CDownloadAgentsCollection::CloseDownloadAgent(int id, EFileTransferEndReason reason)
{
    CFileDownloadAgent* agent = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mAgents.find(id);
        if (found == m_mAgents.end())
            return;
        agent = found->second;
        m_mAgents.erase(found);
    }
    CloseAndRelease(agent, reason);
}

void CDownloadAgentsCollection::HandleConnectionTermination(CMessagingConnnectionContext* context)
{
    if (!context)
        return;
    std::vector<CFileDownloadAgent*> ending;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto it = m_mAgents.begin(); it != m_mAgents.end();)
        {
            bool bound;
            {
                CLockScope scope;
                scope.Assign(it->second);
                bound = it->second->IsBoundTo(context);
            }
            if (bound)
            {
                ending.push_back(it->second);
                it = m_mAgents.erase(it);
            }
            else
                ++it;
        }
    }
    for (CFileDownloadAgent* agent : ending)
        CloseAndRelease(agent, EFTER_UNKNOWN);
}

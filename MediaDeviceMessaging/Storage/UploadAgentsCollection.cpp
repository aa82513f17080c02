/*
 * Keeps the running uploads by id and hands each one out locked in the caller's scope. Creating,
 * finding, listing and telling agents of a lost connection happen under the collection's mutex,
 * with the agent's lock taken inside it. Closing goes the other way round: the agent leaves the
 * map first and is locked and closed afterwards, whether the agent asks for it through its close
 * function or the collection is emptied.
 */
#include "Storage/UploadAgentsCollection.h"

#include "Runtime/LockScope.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Storage/FileUploadAgent.h"
#include "Storage/FileUploadEntry.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const unsigned long long FIRST_AGENT_IDLE_LIMIT_US = 30000000ULL;

// Closes an agent that left the map and drops the map's reference.
void CloseAndRelease(CFileUploadAgent* agent)
{
    // Close runs under the agent's lock, so it waits until whoever was handed the agent is done
    // with it.
    agent->Lock(WAIT_FOREVER);
    agent->Close();
    // The lock is part of the agent: it is let go only while other references keep the agent
    // alive.
    if (agent->LockedRelease() > 0)
        agent->Unlock();
}

} // namespace

CUploadAgentsCollection::CUploadAgentsCollection(IFileUploadManagement* hub)
    : TAgentsCollection(hub, DEFAULT_MAX_AGENTS, DEFAULT_MAX_AGENTS_PER_CONNECTION), m_iLastID(0),
      m_iWindowBlocks(DEFAULT_WINDOW_BLOCKS), m_ullRefusedRequests(0)
{
}

CUploadAgentsCollection::~CUploadAgentsCollection()
{
    ReleaseAllResources();
}

void CUploadAgentsCollection::SetWindowBlocks(int blocks)
{
    // An agent gets its window when it is created, so a new value reaches later agents and leaves
    // running ones as they are.
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (blocks > 0)
        m_iWindowBlocks = blocks > CUploadFileBlocks::NUM_BLOCKS ? CUploadFileBlocks::NUM_BLOCKS : blocks;
}

int CUploadAgentsCollection::GetWindowBlocks()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_iWindowBlocks;
}

int CUploadAgentsCollection::GetFileUploadsSummary(SFileUploadEntry* entries, int maxEntries)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (!entries || maxEntries <= 0)
        return static_cast<int>(m_mAgents.size());
    int filled = 0;
    for (auto& entry : m_mAgents)
    {
        if (filled >= maxEntries)
            break;
        CFileUploadAgent* agent = entry.second;
        // Made anew for each row, so one agent at a time is locked and it is let go before the
        // next is taken.
        CLockScope scope;
        scope.Assign(agent);
        SFileUploadEntry& row = entries[filled++];
        row.m_sRemoteAddress = agent->GetRemoteAddress();
        int state = agent->GetState();
        // A state outside 0 to 3 is shown with the text of state 0 rather than read past the
        // table.
        row.m_sState = CFileUploadAgent::s_vszStatusNarrowTexts[state >= 0 && state < 4 ? state : 0];
        row.m_wsPath = agent->GetPath();
        row.m_dPortionDone = agent->GetPortionDone();
        const CPeriodicSummary& traffic = agent->GetTrafficSummary();
        row.m_uiLastPeriodBytes = static_cast<unsigned int>(traffic.m_iLastPeriodBytes);
        row.m_uiLastPeriodPackets = static_cast<unsigned int>(traffic.m_iLastPeriodPackets);
        row.m_ullTotalBytes = traffic.m_ullTotalBytes;
        row.m_ullTotalPackets = traffic.m_ullTotalPackets;
        row.m_ullIdleLimit = agent->GetMaxIdleTime();
    }
    return filled;
}

void CUploadAgentsCollection::ReleaseAllResources()
{
    CFunctionSwitch fs("UAC::RAR");
    // The destructor comes here too, so this has to bear being run a second time on an empty
    // collection.
    ReleaseAllAgents(&CloseAndRelease);
}

CFileUploadAgent* CUploadAgentsCollection::FindUploadAgent(CMessagingConnnectionContext* context,
                                                           const unsigned int* ids, int count,
                                                           unsigned int receiveToken, CLockScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (auto& entry : m_mAgents)
    {
        CFileUploadAgent* agent = entry.second;
        // Connection, list and token are set once, before the agent is handed out again.
        scope.Assign(agent);
        if (agent->IsUploadAgent(context, ids, count, receiveToken))
            return agent;
        // Unlocks the agent that did not match before the next is locked; a match returns above
        // with the scope still holding it.
        scope.Assign(nullptr);
    }
    return nullptr;
}

CFileUploadAgent* CUploadAgentsCollection::FindUploadAgent(CMessagingConnnectionContext* context,
                                                           const CMonitorIDsVector& ids, unsigned int receiveToken,
                                                           CLockScope& scope)
{
    return FindUploadAgent(context, ids.data(), static_cast<int>(ids.size()), receiveToken, scope);
}

CFileUploadAgent* CUploadAgentsCollection::CreateUploadAgent(CLockScope& scope)
{
    return CreateUploadAgent(nullptr, scope);
}

CFileUploadAgent* CUploadAgentsCollection::CreateUploadAgent(CMessagingConnnectionContext* context,
                                                             CLockScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return CreateLocked(context, scope);
}

CFileUploadAgent* CUploadAgentsCollection::CreateLocked(CMessagingConnnectionContext* context, CLockScope& scope)
{
    // Taken before the new agent joins the map, hence the + 1 in the idle limit below.
    unsigned long long running = m_mAgents.size();
    int id = 0;
    // The id is drawn under the mutex, the first being 1, and kept in the local for SetID.
    CFileUploadAgent* agent = AddAgentLocked(context, scope, [this, &id] { return id = ++m_iLastID; });
    if (!agent)
        return nullptr;
    agent->SetID(id);
    agent->SetProtocol(m_pmpmHub);
    agent->SetXMLLogger(m_pxlLogger);
    agent->SetWindowSize(m_iWindowBlocks);
    // The agent keeps a plain pointer to this collection, so agents must be closed before it goes,
    // as the destructor does.
    agent->SetCloseAgentFunc(&CUploadAgentsCollection::CloseUploadAgentFunc, this);
    // The more uploads run, the sooner an idle one ends: the first gets 30 s, one started beside
    // two others 10 s. Limits already given do not change.
    agent->SetMaxIdleTime(FIRST_AGENT_IDLE_LIMIT_US / (running + 1));
    if (context)
        agent->SetConnection(context);
    return agent;
}

void CUploadAgentsCollection::CloseFileUploadAgent(int id)
{
    // Taking the agent out of the map decides between two closers of the same id: the second finds
    // nothing.
    if (CFileUploadAgent* agent = TakeAgent(id))
        CloseAndRelease(agent);
}

void CUploadAgentsCollection::CloseUploadAgentFunc(void* collection, int id)
{
    static_cast<CUploadAgentsCollection*>(collection)->CloseFileUploadAgent(id);
}

void CUploadAgentsCollection::HandleConnectionTermination(CMessagingConnnectionContext* context)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (auto& entry : m_mAgents)
    {
        CLockScope scope;
        scope.Assign(entry.second);
        // The agent is only told here and stays in the map, so the loop's iterator remains valid.
        if (entry.second->IsBoundTo(context))
            entry.second->HandleConnectionTermination();
    }
}

/*
 * Creates, finds, lists and ends the running file downloads, on top of the map and bounds of the
 * shared base. An agent enters the map under a random token and leaves it by id, when its
 * connection or device goes, or when everything is released. The ending paths share one shape:
 * take the agent out under the mutex, let the mutex go, then pass the agent with the map's
 * reference to CloseAndRelease.
 */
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
    : TAgentsCollection(hub, DEFAULT_MAX_AGENTS, DEFAULT_MAX_AGENTS_PER_CONNECTION),
      m_pConfiguration(new CFileDownloadsConfiguration()), m_iMaxPacketDataSize(0), m_ullRefusedBlocks(0)
{
}

CDownloadAgentsCollection::~CDownloadAgentsCollection()
{
    // Agents are closed while the configuration still exists. After an earlier explicit release
    // this finds an empty map and does nothing.
    ReleaseAllResources();
    delete m_pConfiguration;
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

// Without a usable buffer it returns the number of agents, so a caller can size one first. Agents
// may come or go between the two calls, hence the second returns the rows actually filled, in
// order of id and never above maxEntries.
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

// Call it without the collection's mutex, for an agent already out of the map, whose reference is
// used up here. EFTER_UNKNOWN leaves the agent's own end reason as it is.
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
    // The base also drops the hub, so a later CreateDownloadAgent returns null and counts as
    // refused.
    ReleaseAllAgents([](CFileDownloadAgent* agent) { CloseAndRelease(agent, EFTER_UNKNOWN); });
}

// Needs the mutex held, since it searches the map; AddAgentLocked calls it that way.
int CDownloadAgentsCollection::NewID()
{
    // A peer must not guess the token of another transfer: positive, unpredictable, unique
    // among the running agents.
    for (;;)
    {
        // The mask clears the sign bit, leaving 0 to 0x7FFFFFFF; 0 is drawn again below.
        int id = static_cast<int>(mu::GetSecureRandomNumber() & 0x7FFFFFFFU);
        if (id != 0 && m_mAgents.find(id) == m_mAgents.end())
            return id;
    }
}

CFileDownloadAgent* CDownloadAgentsCollection::CreateDownloadAgent(CLockScope& scope)
{
    return CreateDownloadAgent(nullptr, scope);
}

// The agent is set up while the mutex and its own lock are both held, so no other thread can find
// it half configured. It comes back still locked by the caller's scope, which must outlive its
// use.
CFileDownloadAgent* CDownloadAgentsCollection::CreateDownloadAgent(CMessagingConnnectionContext* context,
                                                                   CLockScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int id = 0;
    // The lambda also keeps the id in a local, because AddAgentLocked returns only the agent and
    // the token must equal the map's key.
    CFileDownloadAgent* agent = AddAgentLocked(context, scope, [this, &id] { return id = NewID(); });
    if (!agent)
        return nullptr;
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
    return FindAgent(id, scope);
}

void CDownloadAgentsCollection::CloseDownloadAgent(int id, EFileTransferEndReason reason)
{
    if (CFileDownloadAgent* agent = TakeAgent(id))
        CloseAndRelease(agent, reason);
}

// Works in two passes, because Close notifies the owner and must not run under the mutex.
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
                // The inner block lets go of the agent's lock before the agent is moved to the
                // list and closed.
                CLockScope scope;
                scope.Assign(it->second);
                bound = it->second->IsBoundTo(context);
            }
            if (bound)
            {
                ending.push_back(it->second);
                // erase returns the next entry, so the loop must not advance by itself here.
                it = m_mAgents.erase(it);
            }
            else
                ++it;
        }
    }
    for (CFileDownloadAgent* agent : ending)
        CloseAndRelease(agent, EFTER_UNKNOWN);
}

// Ends the downloads served by the device itself. One that has a connection context is passed over
// even when its device id matches; it ends through HandleConnectionTermination.
void CDownloadAgentsCollection::HandleDeviceDisconnection(int device)
{
    if (device <= 0)
        return;
    std::vector<CFileDownloadAgent*> ending;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        for (auto it = m_mAgents.begin(); it != m_mAgents.end();)
        {
            bool fromDevice;
            {
                CLockScope scope;
                scope.Assign(it->second);
                fromDevice = !it->second->GetConnectionContext() && it->second->GetHostType() == ESHT_DEVICE &&
                             it->second->GetDeviceID() == device;
            }
            if (fromDevice)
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

#pragma once

// What the upload and download agent collections share: the agents by id, the hub and the
// logger they are given, the bounds on agents in all and per connection, and the traffic
// period. Agents are handed out locked: the collection's mutex is taken before an agent's
// lock, and agents are closed and released only after the mutex is released.

#include <atomic>
#include <map>
#include <vector>

#include "Runtime/LockScope.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/MutualExclusion.h"
#include "Runtime/Sticky.h"

class CMessagingConnnectionContext;

template <class TAgent, class THub>
class TAgentsCollection
{
public:
    TAgentsCollection(const TAgentsCollection&) = delete;
    TAgentsCollection& operator=(const TAgentsCollection&) = delete;

    // Counted.
    void SetXMLLogger(IXMLLogger* logger) { ReplaceCountedReference(m_meExclusion, m_pxlLogger, logger); }

    // Closes the traffic period of every agent (once a second).
    void HandleSummaryPeriodComplete();

    // Bounds: agents in all and agents of one connection. Values below 1 are ignored.
    void SetMaxAgents(int count)
    {
        CMutexProtection lock(m_meExclusion, kWaitForever);
        if (count > 0)
            m_iMaxAgents = count;
    }
    void SetMaxAgentsPerConnection(int count)
    {
        CMutexProtection lock(m_meExclusion, kWaitForever);
        if (count > 0)
            m_iMaxAgentsPerConnection = count;
    }
    int GetMaxAgents()
    {
        CMutexProtection lock(m_meExclusion, kWaitForever);
        return m_iMaxAgents;
    }
    int GetMaxAgentsPerConnection()
    {
        CMutexProtection lock(m_meExclusion, kWaitForever);
        return m_iMaxAgentsPerConnection;
    }
    int GetAgentsCount()
    {
        CMutexProtection lock(m_meExclusion, kWaitForever);
        return static_cast<int>(m_mAgents.size());
    }
    // Agents refused by the bounds.
    unsigned long long GetRefusedAgents() const { return m_ullRefusedAgents.load(); }

protected:
    static constexpr unsigned long kWaitForever = 0xFFFFFFFFUL;

    // The hub is not counted: it owns the collection.
    TAgentsCollection(THub* hub, int maxAgents, int maxAgentsPerConnection)
        : m_pmpmHub(hub), m_pxlLogger(nullptr), m_iMaxAgents(maxAgents),
          m_iMaxAgentsPerConnection(maxAgentsPerConnection), m_ullRefusedAgents(0)
    {
    }
    ~TAgentsCollection() = default;

    // With the mutex held: a new agent under the id newID() gives, in the map (which holds a
    // reference) and locked in the scope. Null, counted as refused, without a hub, when the
    // bound of agents in all is reached, or when the connection has its bound of agents.
    template <class NewID>
    TAgent* AddAgentLocked(CMessagingConnnectionContext* context, CLockScope& scope, NewID newID)
    {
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
        TAgent* agent = new AutoDeleteThreadObjectImpl<TAgent>();
        // The map's reference.
        agent->AddRef();
        int id = newID();
        m_mAgents[id] = agent;
        scope.Assign(agent);
        return agent;
    }

    // The agent of the id, locked in the scope; null when there is none.
    TAgent* FindAgent(int id, CLockScope& scope)
    {
        CMutexProtection lock(m_meExclusion, kWaitForever);
        auto found = m_mAgents.find(id);
        if (found == m_mAgents.end())
            return nullptr;
        scope.Assign(found->second);
        return found->second;
    }

    // Takes the agent of the id out of the map with the map's reference; null when unknown.
    TAgent* TakeAgent(int id)
    {
        CMutexProtection lock(m_meExclusion, kWaitForever);
        auto found = m_mAgents.find(id);
        if (found == m_mAgents.end())
            return nullptr;
        TAgent* agent = found->second;
        m_mAgents.erase(found);
        return agent;
    }

    // Empties the map and lets go of the hub and the logger; then, without the mutex, hands
    // every agent with the map's reference to close(agent).
    template <class Close>
    void ReleaseAllAgents(Close close)
    {
        std::vector<TAgent*> agents;
        IXMLLogger* logger;
        {
            CMutexProtection lock(m_meExclusion, kWaitForever);
            for (auto& entry : m_mAgents)
                agents.push_back(entry.second);
            m_mAgents.clear();
            m_pmpmHub = nullptr;
            logger = m_pxlLogger;
            m_pxlLogger = nullptr;
        }
        for (TAgent* agent : agents)
            close(agent);
        if (logger)
            logger->Release();
    }

    CMutualExclusion m_meExclusion;
    std::map<int, TAgent*> m_mAgents;
    THub* m_pmpmHub;
    IXMLLogger* m_pxlLogger;
    int m_iMaxAgents;
    int m_iMaxAgentsPerConnection;
    std::atomic<unsigned long long> m_ullRefusedAgents;
};

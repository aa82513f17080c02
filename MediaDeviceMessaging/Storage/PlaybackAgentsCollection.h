#pragma once

// The playbacks of recordings to monitors, one agent per playback, made by the playback
// commands on the storage thread. The hub owns the collection. Agents are numbered 1, 2, 3
// ... for the life of the collection; a number is never given twice.

#include <functional>
#include <map>
#include <string>

#include "Runtime/MutualExclusion.h"
#include "Runtime/PreciseTimer.h"
#include "Wire/MessagingEnumerations.h"

class IPlaybackManagement;
class CPlaybackAgent;
class CStickyScope;
class IPlaybackServices;
class IScheduler;
class IXMLLogger;
struct SCaptureDeviceCommand;
struct SMonitorMessage;

class CPlaybackAgentsCollection
{
public:
    // Agents at once, by default: per requesting monitor and in all.
    static constexpr int DEFAULT_MAX_AGENTS_PER_MONITOR = 8;
    static constexpr int DEFAULT_MAX_AGENTS = 64;
    // An agent that hears no command for this long is deleted.
    static constexpr long long AGENT_TIMEOUT = 60000000; // microseconds

    // Who asked: commands that came over a connection are checked; the server's own are not.
    struct SRequester
    {
        bool m_bChecked = false;
        // The requesting monitor channel; it must head the chain of the agents it commands.
        unsigned int m_uiMonitorID = 0;
        // Whether the requester may play recordings of the device.
        std::function<bool(int device)> m_fnMayPlayDevice;
    };

    enum EResult
    {
        PR_DONE = 0,           // carried out, or ignored as the command's rules say
        PR_UNKNOWN_TYPE = 1,   // not a playback command
        PR_REFUSED = 2,        // an agent limit, an invalid path or a missing right
        PR_NOT_OPENED = 3      // no agent could be made (nothing is answered)
    };

    CPlaybackAgentsCollection();
    ~CPlaybackAgentsCollection();

    CPlaybackAgentsCollection(const CPlaybackAgentsCollection&) = delete;
    CPlaybackAgentsCollection& operator=(const CPlaybackAgentsCollection&) = delete;

    // Not counted: the hub owns the collection. Makes the hub's playback services; setting
    // the same hub again does nothing.
    void SetMessagingProtocol(IPlaybackManagement* hub);
    // Counted; replaces what SetMessagingProtocol made (tests give their own).
    void SetPlaybackServices(IPlaybackServices* services);
    // Counted.
    void SetXMLLogger(IXMLLogger* logger);
    // The largest payload of one playback packet, in bytes; given to every agent.
    void SetMaxPacketDataSize(int bytes);
    int GetMaxPacketDataSize();
    // Values below 1 keep the setting.
    void SetAgentLimits(int perMonitor, int total);
    void GetAgentLimits(int& perMonitor, int& total);
    // The raw clock of the stopwatches of new agents (null: the system's).
    void SetAgentsRawClock(CPreciseTimer::PFN_RawClock clock);

    // The entry point, on the storage thread: false only for a type it does not know.
    bool HandlePlaybackCommand(const SCaptureDeviceCommand& command);
    EResult HandlePlaybackCommand(const SCaptureDeviceCommand& command, const SRequester& requester);

    CPlaybackAgent* CreateNewAgent(const SCaptureDeviceCommand& command, CStickyScope& scope);
    CPlaybackAgent* CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command, CStickyScope& scope,
                                                   SMonitorMessage& message);
    // When found, the scope receives a reference; otherwise null and the scope is left alone.
    CPlaybackAgent* GetAgent(int number, CStickyScope& scope);
    bool DeleteAgent(int number);
    int GetAgentsCount();
    // Handler of the "playback timeout" task.
    static void AgentTimeout(IScheduler* scheduler, void* collection, int number, bool& reschedule);

    // Closes every playback.
    void StopAllPlaybacks();
    // Closes every playback and lets go of the hub and the logger.
    void ReleaseAllResources();

private:
    CPlaybackAgent* CreateNewAgent(const SCaptureDeviceCommand& command, CStickyScope& scope,
                                   const SRequester& requester, EResult& result);
    CPlaybackAgent* CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command, CStickyScope& scope,
                                                   SMonitorMessage& message, const SRequester& requester,
                                                   EResult& result);
    // Under the mutex: whether one more agent for the monitor fits the limits.
    bool IsWithinLimits(unsigned int monitor) const;
    void LogRefusal(const wchar_t* reason, const SCaptureDeviceCommand& command);
    IPlaybackServices* GetServices();
    IScheduler* GetReadingScheduler();

    CMutualExclusion m_meExclusion;
    IPlaybackManagement* m_pmpmHub;
    IPlaybackServices* m_ppsServices;
    IXMLLogger* m_pxlLogger;
    std::map<int, CPlaybackAgent*> m_mAgents;
    int m_iLastAgentNumber;
    int m_iMaxPacketDataSize;
    int m_iMaxAgentsPerMonitor;
    int m_iMaxAgents;
    CPreciseTimer::PFN_RawClock m_pfnRawClock;
};

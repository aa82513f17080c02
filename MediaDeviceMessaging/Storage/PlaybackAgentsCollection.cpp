/*
 * Turns playback commands into calls on numbered playback agents and keeps each agent in a map
 * until a close command, a timeout or shutdown takes it out. HandlePlaybackCommand finds or
 * creates the agent, runs the command and sets a fresh timeout on the reading scheduler, so a
 * playback that gets no more commands is closed. Creation checks path, monitor, limits and device
 * access before the agent enters the map; a search by moment first finds the recording and then
 * goes the same way. Agents reach the hub through a counted services object that can be detached
 * from it. One lock guards the map and the settings, while closing, logging and file work run
 * outside it.
 */
#include "Storage/PlaybackAgentsCollection.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "Data/XMLLogMessage.h"
#include "Recording/MediaRecorder.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "Runtime/Sticky.h"
#include "Storage/IPlaybackManagement.h"
#include "Storage/PlaybackAgent.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorMessage.h"

namespace
{

// A regular file itself, not a link or a special file.
bool IsRegularFile(const std::wstring& path)
{
    struct stat info;
    // lstat does not follow a link, so a link to a regular file reports itself as a link and fails
    // S_ISREG.
    return lstat(mu::WideStringToNarrow(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// For the two index files, of which a recording need not have both: an absent file passes, but a
// link, a folder or an lstat failure other than ENOENT does not.
bool IsRegularOrMissing(const std::wstring& path)
{
    struct stat info;
    if (lstat(mu::WideStringToNarrow(path).c_str(), &info) != 0)
        return errno == ENOENT;
    return S_ISREG(info.st_mode);
}

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
typedef SCaptureDeviceCommand SCDC;

// The hub's side of playback. The hub owns the collection, so the hub is not counted here;
// the collection detaches it when it lets go of its resources.
class CHubPlaybackServices : public IPlaybackServices
{
public:
    explicit CHubPlaybackServices(IPlaybackManagement* hub) : m_pmpmHub(hub) {}

    // Agents may still hold a reference to this object after the collection has dropped it. From
    // here on their calls get the values for no hub: null schedulers, no packet, no available
    // monitor, and sends that complete at once.
    void Detach()
    {
        CMutexProtection lock(m_meHub, WAIT_FOREVER);
        m_pmpmHub = nullptr;
    }

    IScheduler* GetPlaybackReadingScheduler() override
    {
        IPlaybackManagement* hub = Hub();
        return hub ? hub->GetLocalStorageScheduler() : nullptr;
    }
    IScheduler* GetPlaybackSendingScheduler() override
    {
        IPlaybackManagement* hub = Hub();
        return hub ? hub->GetSendingScheduler() : nullptr;
    }
    // The interface has a single allocation call, so media and location packets alike are taken
    // from the pool under this one type.
    SBinaryPacketFields* AllocatePlaybackPacket() override
    {
        IPlaybackManagement* hub = Hub();
        return hub ? hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_PLAYBACK_VIDEO) : nullptr;
    }
    bool IsMonitorAvailableForPlayback(unsigned int* chain, unsigned int count) override
    {
        IPlaybackManagement* hub = Hub();
        return hub && hub->IsMonitorAvailableForPackets(chain, count);
    }
    void SendPlaybackPacket(SPlaybackMediaPacket& media, SBinaryPacketFields& packet, bool& done) override
    {
        // Preset for the case without a hub: the caller then gets the packet back at once instead
        // of waiting for a completion that nobody would report.
        done = true;
        if (IPlaybackManagement* hub = Hub())
            hub->SendPlaybackPacket(media, packet, done);
    }
    void SendPlaybackLocation(SLocationPlaybackPacket& location, SBinaryPacketFields& packet, bool& done) override
    {
        // As with media packets, a send without a hub counts as completed, so the packet returns
        // to its caller.
        done = true;
        if (IPlaybackManagement* hub = Hub())
            hub->SendPlaybackLocation(location, packet, done);
    }
    void DistributePlaybackMessage(SMonitorMessage& message) override
    {
        if (IPlaybackManagement* hub = Hub())
            hub->DistributeMonitorMessage(message, 4);
    }
    CMediaRecorderConfiguration* GetPlaybackRecorderConfiguration() override
    {
        IPlaybackManagement* hub = Hub();
        return hub ? hub->GetLocalRecorderConfigPtr() : nullptr;
    }

protected:
    ~CHubPlaybackServices() = default;

private:
    // The lock covers the reading of the pointer and is released before the hub is called. Each
    // method reads the pointer once and tests that copy, so a Detach between the test and the call
    // cannot turn it into null.
    IPlaybackManagement* Hub()
    {
        CMutexProtection lock(m_meHub, WAIT_FOREVER);
        return m_pmpmHub;
    }

    CMutualExclusion m_meHub;
    IPlaybackManagement* m_pmpmHub;
};

// The first monitor of a chain text, 0 when there is none.
unsigned int FirstMonitor(const std::wstring& chain)
{
    // Parsing stops at the first character that is no digit, so "12,7" gives 12. Text without a
    // leading number leaves stop at the start and gives 0; so do negative numbers and values above
    // 32 bits, such as 4294967296. A number too long for long long is clamped by wcstoll and fails
    // the same range test.
    wchar_t* stop = nullptr;
    long long value = std::wcstoll(chain.c_str(), &stop, 10);
    return stop != chain.c_str() && value > 0 && value <= 0xFFFFFFFFLL ? static_cast<unsigned int>(value) : 0;
}

// The commands that need an existing agent. HandlePlaybackCommand looks the agent up for these
// types alone, and its switch uses the pointer without a test, so a new command that calls the
// agent must be listed here as well.
bool IsAgentCommand(SCDC::ECommandType type)
{
    switch (type)
    {
    case SCDC::CT_CLOSE_PLAYBACK:
    case SCDC::CT_START_PLAYBACK:
    case SCDC::CT_STOP_PLAYBACK:
    case SCDC::CT_SET_PLAYBACK_POSITION:
    case SCDC::CT_PAUSE_PLAYBACK:
    case SCDC::CT_PLAYBACK_SET_ALIVE:
    case SCDC::CT_SET_PLAYBACK_FRAME_RATE:
    case SCDC::CT_SET_PLAYBACK_SPEED:
    case SCDC::CT_PLAYBACK_NEXT_MEDIA_FILE:
    case SCDC::CT_SET_PLAYBACK_TIME:
    case SCDC::CT_RESEND_PLAYBACK_PACKET:
        return true;
    default:
        return false;
    }
}

} // namespace

// Agent numbers are incremented before use, so the first agent gets 1 and 0 never names one at the
// start; the command handler relies on this when it looks up positive numbers alone.
CPlaybackAgentsCollection::CPlaybackAgentsCollection()
    : m_pmpmHub(nullptr), m_ppsServices(nullptr), m_pxlLogger(nullptr), m_iLastAgentNumber(0),
      m_iMaxPacketDataSize(1000), m_iMaxAgentsPerMonitor(DEFAULT_MAX_AGENTS_PER_MONITOR),
      m_iMaxAgents(DEFAULT_MAX_AGENTS), m_pfnRawClock(nullptr)
{
}

CPlaybackAgentsCollection::~CPlaybackAgentsCollection()
{
    // After an earlier explicit call this finds an empty map and null pointers and has nothing
    // left to release.
    ReleaseAllResources();
}

void CPlaybackAgentsCollection::SetMessagingProtocol(IPlaybackManagement* hub)
{
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Setting the same hub again must not replace the services: the replacement would detach
        // the object that running agents hold and cut them off from the hub.
        if (hub == m_pmpmHub)
            return;
        m_pmpmHub = hub;
    }
    IPlaybackServices* services = hub ? new AutoDeleteThreadObjectImpl<CHubPlaybackServices>(hub) : nullptr;
    // Holds the new object during the handover; SetPlaybackServices takes the collection's own
    // reference, which remains when this scope ends.
    CStickyScope scope(services);
    SetPlaybackServices(services);
}

// Counts the new object before publishing it and lets go of the previous one outside the lock,
// since the last Release may destroy it. Agents created earlier keep the services they were given.
void CPlaybackAgentsCollection::SetPlaybackServices(IPlaybackServices* services)
{
    if (services)
        services->AddRef();
    IPlaybackServices* previous;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        previous = m_ppsServices;
        m_ppsServices = services;
    }
    if (previous)
    {
        // Only the hub's own implementation has a Detach; services supplied from elsewhere, as in
        // tests, are simply released. Detaching comes before Release because agents with their own
        // references would otherwise go on reaching the hub.
        if (CHubPlaybackServices* hubServices = dynamic_cast<CHubPlaybackServices*>(previous))
            hubServices->Detach();
        previous->Release();
    }
}

void CPlaybackAgentsCollection::SetXMLLogger(IXMLLogger* logger)
{
    ReplaceCountedReference(m_meExclusion, m_pxlLogger, logger);
}

void CPlaybackAgentsCollection::SetMaxPacketDataSize(int bytes)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (bytes <= 0)
        return;
    m_iMaxPacketDataSize = bytes;
    // New agents read the setting when they are created, so the running ones have to be told here.
    for (auto& entry : m_mAgents)
        entry.second->SetMaxPacketDataSize(static_cast<unsigned>(bytes));
}

int CPlaybackAgentsCollection::GetMaxPacketDataSize()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_iMaxPacketDataSize;
}

// Each limit is set independently and a value of 0 or less leaves it alone: (0, 50) changes just
// the total. Limits are tested at creation, so lowering one closes no running playback.
void CPlaybackAgentsCollection::SetAgentLimits(int perMonitor, int total)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (perMonitor > 0)
        m_iMaxAgentsPerMonitor = perMonitor;
    if (total > 0)
        m_iMaxAgents = total;
}

void CPlaybackAgentsCollection::GetAgentLimits(int& perMonitor, int& total)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    perMonitor = m_iMaxAgentsPerMonitor;
    total = m_iMaxAgents;
}

// Takes effect for agents created afterwards; an agent receives its clock in the constructor.
void CPlaybackAgentsCollection::SetAgentsRawClock(CPreciseTimer::PFN_RawClock clock)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pfnRawClock = clock;
}

// Returns a counted reference, or null, and the caller must release it. Counting happens under the
// lock, so SetPlaybackServices cannot drop the last reference between the reading of the pointer
// and the AddRef.
IPlaybackServices* CPlaybackAgentsCollection::GetServices()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_ppsServices)
        m_ppsServices->AddRef();
    return m_ppsServices;
}

// The scheduler comes back without a reference, as the interface states, so the caller must not
// release it. Null means that there are no services or no hub behind them.
IScheduler* CPlaybackAgentsCollection::GetReadingScheduler()
{
    IPlaybackServices* services = GetServices();
    if (!services)
        return nullptr;
    IScheduler* scheduler = services->GetPlaybackReadingScheduler();
    services->Release();
    return scheduler;
}

// Takes the collection's lock to get a counted logger and sends after releasing it, so a slow
// logger does not hold up other commands. Without a logger the refusal is dropped silently.
void CPlaybackAgentsCollection::LogRefusal(const wchar_t* reason, const SCaptureDeviceCommand& command)
{
    IXMLLogger* logger;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        logger = m_pxlLogger;
        if (logger)
            logger->AddRef();
    }
    if (!logger)
        return;
    const wchar_t* name = command.GetCommandName();
    CXMLLogMessage record(L"Playback command refused");
    record.AddParameter(L"Reason", reason);
    record.AddParameter(L"Command", name ? name : L"");
    record.AddParameter(L"Index", command.m_iIndex);
    record.AddParameter(L"MonitorsChain", command.m_wsMonitorsChain.c_str());
    record.AddParameter(L"Directory", command.m_wsDirectory.c_str());
    record.AddParameter(L"File name", command.m_wsName.c_str());
    record.Send(logger, IBaseLogger::SEV_WARNING);
    logger->Release();
}

// ---- Commands ----

bool CPlaybackAgentsCollection::HandlePlaybackCommand(const SCaptureDeviceCommand& command)
{
    // Tells whether the command type belongs to playback, not whether it succeeded: a refused
    // command or a recording that could not be opened still gives true.
    return HandlePlaybackCommand(command, SRequester()) != PR_UNKNOWN_TYPE;
}

// Runs one command. Commands for an existing playback first pass the lookup and the owner check;
// the two initializing commands create their agent inside the switch. Apart from the early
// returns, each path ends by setting the agent's timeout again.
CPlaybackAgentsCollection::EResult CPlaybackAgentsCollection::HandlePlaybackCommand(const SCaptureDeviceCommand& command,
                                                                                    const SRequester& requester)
{
    CFunctionSwitch fs("PAC::HPC");
    int number = command.m_iIndex;
    IScheduler* reading = GetReadingScheduler();
    CStickyScope scope;
    CPlaybackAgent* agent = nullptr;
    EResult result = PR_DONE;

    if (IsAgentCommand(command.m_ectType))
    {
        // The scope keeps the agent alive to the end of the command even if a timeout or another
        // close takes it out of the map meanwhile. A command for an unknown number, for example
        // one that arrives after the timeout, is ignored and counts as done.
        agent = number > 0 ? GetAgent(number, scope) : nullptr;
        if (!agent)
            return PR_DONE;
        // Only the monitor that opened a playback commands it.
        if (requester.m_bChecked && agent->GetFirstMonitor() != requester.m_uiMonitorID)
        {
            LogRefusal(L"Not the monitor of the playback", command);
            return PR_REFUSED;
        }
        // The old timeout goes before the command runs, so the pending one cannot close the
        // playback halfway. This stands after the owner check: a refused monitor must not prolong
        // someone else's playback.
        if (reading)
            reading->RemoveTask(nullptr, &CPlaybackAgentsCollection::AgentTimeout, this, number);
    }

    switch (command.m_ectType)
    {
    case SCDC::CT_INITIALIZE_PLAYBACK:
        // The command's own index is not used here; the agent gets a new number, and the
        // initialization message goes out once creation has succeeded.
        agent = CreateNewAgent(command, scope, requester, result);
        if (agent)
            agent->SendAgentInitializationMessage();
        break;
    case SCDC::CT_CLOSE_PLAYBACK:
        // Returns directly, because falling through to the end would schedule a timeout for a
        // playback that is gone.
        DeleteAgent(number);
        return PR_DONE;
    case SCDC::CT_START_PLAYBACK:
        agent->Play(command.m_iCommandIndex, command.m_bResetBuffer);
        break;
    case SCDC::CT_STOP_PLAYBACK:
        agent->Stop(command.m_iCommandIndex);
        break;
    case SCDC::CT_SET_PLAYBACK_POSITION:
        // Only the low 32 bits of the position count and are read as a signed number: 0x100000005
        // becomes 5, and 0xFFFFFFFF becomes -1.
        agent->SetPosition(command.m_iCommandIndex,
                           static_cast<int>(static_cast<unsigned int>(command.m_llPosition & 0xFFFFFFFFLL)),
                           command.m_bResetBuffer);
        break;
    case SCDC::CT_PAUSE_PLAYBACK:
        agent->Pause(command.m_iCommandIndex);
        break;
    case SCDC::CT_PLAYBACK_SET_ALIVE:
        // Nothing to do for the agent: the renewed timeout is the whole effect of this command.
        break;
    case SCDC::CT_SET_PLAYBACK_FRAME_RATE:
        agent->SetFrameRate(command.m_iFrameRate);
        break;
    case SCDC::CT_SET_PLAYBACK_SPEED:
        agent->SetSpeedFactor(command.m_dPlaybackSpeed);
        break;
    case SCDC::CT_PLAYBACK_NEXT_MEDIA_FILE:
        agent->SetNextMediaFile(command.m_iCommandIndex);
        break;
    case SCDC::CT_SET_PLAYBACK_TIME:
        agent->FindTime(command.m_iTime);
        // FindTime takes no command index, so it is passed on separately after the move.
        agent->SetCommandIndex(command.m_iCommandIndex);
        break;
    case SCDC::CT_RESEND_PLAYBACK_PACKET:
        agent->ResendPackets(command.m_iPacketNumber, command.m_iNumPackets);
        break;
    case SCDC::CT_INITIALIZE_ABSTRACT_PLAYBACK:
    {
        // The search fills in the message type only when it ran through without opening a
        // recording. After a refusal or an unusable time the type stays as constructed and no
        // answer is sent here.
        SMonitorMessage message;
        agent = CreateAgentForAbstractPlayback(command, scope, message, requester, result);
        if (agent)
            agent->SendAgentInitializationMessage();
        else if (message.m_emtType == SMonitorMessage::MT_ABSTRACT_PLAYBACK_NOT_FOUND)
        {
            if (IPlaybackServices* services = GetServices())
            {
                services->DistributePlaybackMessage(message);
                services->Release();
            }
        }
        break;
    }
    default:
        return PR_UNKNOWN_TYPE;
    }

    // The agent number is the task's identifier, by which the next command or StopAllPlaybacks
    // removes it. If the agent was deleted meanwhile, the timeout finds no entry and does nothing.
    if (agent && reading)
        reading->Schedule(AGENT_TIMEOUT, "playback timeout", nullptr, &CPlaybackAgentsCollection::AgentTimeout,
                          nullptr, this, agent->GetAgentNumber());
    return result;
}

// Must be called with the collection's lock held, as it walks the map. A limit is the highest
// number allowed: with a total of 4, a fifth agent is refused.
bool CPlaybackAgentsCollection::IsWithinLimits(unsigned int monitor) const
{
    if (static_cast<int>(m_mAgents.size()) >= m_iMaxAgents)
        return false;
    int own = 0;
    for (const auto& entry : m_mAgents)
        if (entry.second->GetFirstMonitor() == monitor)
            ++own;
    return own < m_iMaxAgentsPerMonitor;
}

CPlaybackAgent* CPlaybackAgentsCollection::CreateNewAgent(const SCaptureDeviceCommand& command, CStickyScope& scope)
{
    EResult result = PR_DONE;
    return CreateNewAgent(command, scope, SRequester(), result);
}

// Opens one recording as a new agent and adds it to the map. A null return leaves result at
// PR_NOT_OPENED unless a check refused the command, which gives PR_REFUSED; the search by moment
// depends on that difference. On success the caller's scope holds a reference besides the map's.
CPlaybackAgent* CPlaybackAgentsCollection::CreateNewAgent(const SCaptureDeviceCommand& command, CStickyScope& scope,
                                                          const SRequester& requester, EResult& result)
{
    CFunctionSwitch fs("PAC::CNA");
    result = PR_NOT_OPENED;
    // The names come from outside: they must stay inside the category's root.
    if ((!command.m_wsDirectory.empty() && !mu::IsValidOneWayRelativeFolder(command.m_wsDirectory)) ||
        !mu::IsValidNonPathFileName(command.m_wsName))
    {
        LogRefusal(L"Path", command);
        result = PR_REFUSED;
        return nullptr;
    }
    unsigned int monitor = FirstMonitor(command.m_wsMonitorsChain);
    // Later commands are matched against the first monitor of the agent's chain, so a checked
    // requester may open a playback only for itself.
    if (requester.m_bChecked && monitor != requester.m_uiMonitorID)
    {
        LogRefusal(L"Monitors chain", command);
        result = PR_REFUSED;
        return nullptr;
    }
    int number;
    unsigned maxPacketDataSize;
    CPreciseTimer::PFN_RawClock clock;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (!IsWithinLimits(monitor))
        {
            // LogRefusal takes the same lock, so it is released first.
            lock.Unlock();
            LogRefusal(L"Playback agents limit", command);
            result = PR_REFUSED;
            return nullptr;
        }
        // The number is used up even if opening fails later on, so numbers may have gaps and a
        // failed one is not handed out again.
        number = ++m_iLastAgentNumber;
        maxPacketDataSize = static_cast<unsigned>(m_iMaxPacketDataSize);
        clock = m_pfnRawClock;
    }
    IPlaybackServices* services = GetServices();
    if (!services)
        return nullptr;
    // The scope takes its own reference, after which the one from GetServices can go; the services
    // then stay alive until this method returns.
    CStickyScope servicesScope(services);
    services->Release();
    CMediaRecorderConfiguration* configuration = services->GetPlaybackRecorderConfiguration();
    if (!configuration)
        return nullptr;
    std::wstring root = configuration->GetRootDir(command.m_eftcStorageSource);
    if (root.empty())
        return nullptr;
    std::wstring directoryPath = root;
    // An empty directory means the root itself. Otherwise the joined path must lie under the root,
    // and a failure counts as a refusal, not as a missing recording.
    if (!command.m_wsDirectory.empty() && !mu::JoinPathUnderFolder(root, command.m_wsDirectory, directoryPath))
    {
        LogRefusal(L"Path", command);
        result = PR_REFUSED;
        return nullptr;
    }
    // The agent puts the base name directly behind this path, so it must end in a separator:
    // /rec/day becomes /rec/day/.
    wchar_t separator = mu::GetFolderSeparator();
    if (directoryPath.empty() || directoryPath.back() != separator)
        directoryPath += separator;

    CPlaybackAgent* agent = new AutoDeleteThreadObjectImpl<CPlaybackAgent>(clock);
    CStickyScope agentScope(agent);
    // The setters come before Init, which opens the files and needs the route, the key settings
    // and the root folder in place.
    agent->SetAgentNumber(number);
    agent->SetMaxPacketDataSize(maxPacketDataSize);
    agent->SetPlaybackServices(services);
    agent->SetMonitorsChain(command.m_wsMonitorsChain);
    agent->SetDeviceID(command.m_iDeviceID);
    agent->SetStorageHostType(command.GetStorageHostTypeByMachineRole());
    agent->SetFileEncryption(configuration->m_feFileEncryption.m_bEnable, configuration->m_feFileEncryption.m_wsKey);
    agent->SetSendLocations(command.m_bSendLocations);
    agent->SetRootFolder(root);
    if (!agent->Init(command.m_wsDirectory, directoryPath, command.m_wsName))
    {
        agent->Close();
        return nullptr;
    }
    // The recorded device is known only after Init has read the description, so access is checked
    // on the opened agent. It is not in the map yet and has sent no initialization message, so
    // closing it is enough. Without a check function the device is not tested.
    if (requester.m_bChecked && requester.m_fnMayPlayDevice && !requester.m_fnMayPlayDevice(agent->GetRecordedDevice()))
    {
        agent->Close();
        LogRefusal(L"Access level", command);
        result = PR_REFUSED;
        return nullptr;
    }
    // Here the position is a time in seconds, unlike in the position command, where it is an index
    // position. If that time cannot be found, playback starts at index 0.
    if (!agent->FindTime(static_cast<int>(static_cast<unsigned int>(command.m_llPosition & 0xFFFFFFFFLL))))
        agent->SetPosition(-1, 0, true);
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // The map's own reference, given back by DeleteAgent or StopAllPlaybacks. Until this point
        // no command can find the agent by its number.
        agent->AddRef();
        m_mAgents[number] = agent;
    }
    scope.Assign(agent);
    result = PR_DONE;
    return agent;
}

CPlaybackAgent* CPlaybackAgentsCollection::CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command,
                                                                          CStickyScope& scope, SMonitorMessage& message)
{
    EResult result = PR_DONE;
    return CreateAgentForAbstractPlayback(command, scope, message, SRequester(), result);
}

// Finds the recording of a device that covers a given moment and opens it through CreateNewAgent.
// The day folder of each category is searched for descriptions, which are filtered by device,
// channels and time; the first recording that opens wins. If none does, message is filled in for
// the caller to send.
CPlaybackAgent* CPlaybackAgentsCollection::CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command,
                                                                          CStickyScope& scope, SMonitorMessage& message,
                                                                          const SRequester& requester, EResult& result)
{
    CFunctionSwitch fs("PAC::CAFAP");
    result = PR_NOT_OPENED;
    mu::STimeComponents moment;
    // The moment comes from the time text or, failing that, from a number of seconds back from
    // now: 300 means five minutes ago. With neither, the search ends without a message.
    if (!mu::GetTimeComponentsFromString(command.m_wsTime, moment))
    {
        if (command.m_iTime < 1)
            return nullptr;
        long long now = mu::GetCurrentUTCTime() - command.m_iTime;
        // Clamped at 0, since a negative value would turn into a huge one in the unsigned
        // conversion.
        mu::GetLocalTimeComponents(static_cast<unsigned long long>(now > 0 ? now : 0), moment);
    }
    // The command names the device, so access can be checked before a folder is touched.
    // CreateNewAgent checks again with the device that the opened recording really gives.
    if (requester.m_bChecked && requester.m_fnMayPlayDevice && !requester.m_fnMayPlayDevice(command.m_iSourceDeviceID))
    {
        LogRefusal(L"Access level", command);
        result = PR_REFUSED;
        return nullptr;
    }
    std::vector<EFileTransferCategory> categories;
    switch (command.m_eftcStorageSource)
    {
    case EFTC_UNDEFINED:
        // The order matters: with no category given, a match among the downloads is taken before
        // one among the recordings. A category outside this switch leaves the list empty and ends
        // as not found.
        categories = {EFTC_DOWNLOADS, EFTC_RECORDING};
        break;
    case EFTC_RECORDING:
        categories = {EFTC_RECORDING};
        break;
    case EFTC_DOWNLOADS:
        categories = {EFTC_DOWNLOADS};
        break;
    default:
        break;
    }
    IPlaybackServices* services = GetServices();
    CStickyScope servicesScope(services);
    if (services)
        services->Release();
    CMediaRecorderConfiguration* configuration = services ? services->GetPlaybackRecorderConfiguration() : nullptr;
    wchar_t separator = mu::GetFolderSeparator();
    // Without a configuration the loop runs over an empty list, so the monitor still gets the
    // not-found message.
    for (EFileTransferCategory category : configuration ? categories : std::vector<EFileTransferCategory>())
    {
        std::wstring relative, full;
        if (!configuration->GetDirectoryForTime(category, moment, command.m_iSourceDeviceID, relative, full))
            continue;
        // The day folder as it resolves must lie inside the category's root; its descriptions
        // and indexes are read only as regular files.
        std::string realRoot = mu::ResolveRealPath(configuration->GetRootDir(category));
        std::string realFolder = mu::ResolveRealPath(full);
        // The slash is part of the compared prefix: with root /rec, the folder /rec/day matches in
        // its first five characters, while /rec2/day does not. An empty result from resolving
        // counts as a mismatch.
        if (realRoot.empty() || realFolder.empty() ||
            (realFolder != realRoot &&
             realFolder.compare(0, realRoot.size() + 1, realRoot == "/" ? realRoot : realRoot + "/") != 0))
        {
            LogRefusal(L"Path", command);
            // Only this category is passed over; the next one may still hold the recording.
            continue;
        }
        std::vector<std::wstring> names;
        mu::FindFiles(full.c_str(), L".mfd", names);
        for (const std::wstring& name : names)
        {
            // A file called just ".mfd" would leave an empty base name.
            if (name.size() <= 4)
                continue;
            std::wstring base = name.substr(0, name.size() - 4);
            std::wstring basePath = full + separator + base;
            if (!IsRegularFile(basePath + L".mfd") || !IsRegularOrMissing(basePath + L".mif") ||
                !IsRegularOrMissing(basePath + L".index"))
                continue;
            EMediaFileType type;
            std::wstring startText, endText, extension;
            // The channels start at -1, so one that the status call does not fill in cannot match
            // a channel the command asks for.
            int duration = 0, device = 0, video = -1, audio = -1;
            bool local = false;
            if (!CMediaRecorder::GetMediaFileStatus(full + separator + base, type, startText, endText, duration,
                                                   extension, device, video, audio, local))
                continue;
            if (device != command.m_iSourceDeviceID)
                continue;
            // A negative channel in the command matches every recording; otherwise the numbers
            // must be equal.
            if ((command.m_iVideoChannel >= 0 && video != command.m_iVideoChannel) ||
                (command.m_iAudioChannel >= 0 && audio != command.m_iAudioChannel))
                continue;
            mu::STimeComponents start, end;
            if (!mu::GetTimeComponentsFromString(startText, start) || !mu::GetTimeComponentsFromString(endText, end))
                continue;
            if (!(start < moment && moment < end))
                continue;
            // The copy keeps the monitors chain, the device and the other settings of the command
            // and replaces just what names the file and the position, so CreateNewAgent applies
            // its usual checks to the recording found.
            SCaptureDeviceCommand open(command);
            open.m_ectType = SCDC::CT_INITIALIZE_PLAYBACK;
            open.m_wsDirectory = relative;
            open.m_wsName = base;
            open.m_eftcStorageSource = category;
            // Seconds into the recording, which CreateNewAgent hands to FindTime: a start at
            // 10:00:00 and a moment at 10:05:00 on the same day give 36300 - 36000 = 300.
            open.m_llPosition = moment.GetNumDaySeconds() - start.GetNumDaySeconds();
            CPlaybackAgent* agent = CreateNewAgent(open, scope, requester, result);
            if (agent)
                return agent;
            // A refusal (a limit) ends the search: nothing else would be let through.
            if (result == PR_REFUSED)
                return nullptr;
        }
    }
    // The message repeats the data of the request, so the monitor can tell which search failed.
    message.m_emtType = SMonitorMessage::MT_ABSTRACT_PLAYBACK_NOT_FOUND;
    message.m_wsMonitorsChain = command.m_wsMonitorsChain;
    message.m_iDeviceID = command.m_iDeviceID;
    message.m_eshtStorageHostType = command.GetStorageHostTypeByMachineRole();
    message.m_eftcStorageSource = command.m_eftcStorageSource;
    message.m_iIndex = command.m_iIndex;
    message.m_wsStartingTime = command.m_wsTime;
    message.m_iNumberOfSeconds = command.m_iTime;
    message.m_iSourceDeviceID = command.m_iSourceDeviceID;
    result = PR_NOT_OPENED;
    return nullptr;
}

// The scope takes its reference under the lock, before DeleteAgent could release the map's. The
// returned pointer is valid as long as that scope holds it.
CPlaybackAgent* CPlaybackAgentsCollection::GetAgent(int number, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mAgents.find(number);
    if (found == m_mAgents.end())
        return nullptr;
    scope.Assign(found->second);
    return found->second;
}

// Taking the entry out under the lock decides who closes the agent: when a timeout and a close
// command meet, the second finds nothing and returns false. Close and Release run after the lock
// is let go, and a command still holding a scope keeps the object alive.
bool CPlaybackAgentsCollection::DeleteAgent(int number)
{
    CPlaybackAgent* agent = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mAgents.find(number);
        if (found == m_mAgents.end())
            return false;
        agent = found->second;
        m_mAgents.erase(found);
    }
    agent->Close();
    agent->Release();
    return true;
}

int CPlaybackAgentsCollection::GetAgentsCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mAgents.size());
}

// Runs when a playback got no command for AGENT_TIMEOUT. The context is the plain collection
// pointer, which is why StopAllPlaybacks removes these tasks.
void CPlaybackAgentsCollection::AgentTimeout(IScheduler*, void* collection, int number, bool&)
{
    static_cast<CPlaybackAgentsCollection*>(collection)->DeleteAgent(number);
}

void CPlaybackAgentsCollection::StopAllPlaybacks()
{
    std::map<int, CPlaybackAgent*> agents;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // The swap empties the map in one step, so a command or timeout arriving now no longer
        // finds these agents, and they can be closed without the lock.
        agents.swap(m_mAgents);
    }
    IScheduler* reading = GetReadingScheduler();
    for (auto& entry : agents)
    {
        if (reading)
            reading->RemoveTask(nullptr, &CPlaybackAgentsCollection::AgentTimeout, this, entry.first);
        entry.second->Close();
        entry.second->Release();
    }
}

void CPlaybackAgentsCollection::ReleaseAllResources()
{
    CFunctionSwitch fs("PAC::RAR");
    // The agents must go first: removing their timeouts needs the reading scheduler, which can no
    // longer be reached once the services are set to null.
    StopAllPlaybacks();
    SetPlaybackServices(nullptr);
    IXMLLogger* logger;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_pmpmHub = nullptr;
        // The logger goes last, so refusals can be logged up to here. It is taken out under the
        // lock and released outside it.
        logger = m_pxlLogger;
        m_pxlLogger = nullptr;
    }
    if (logger)
        logger->Release();
}

/*
 * Walks the folders of one device and downloads their recordings, pass after pass. A task on the
 * sending scheduler asks for the list of the current directory, ProcessMediaFilesList takes the
 * answer, and a task on the storage scheduler hands the recordings one by one to a download agent.
 * When they are through, the walk goes into the next subdirectory or back to the parent, and after
 * the root it rests and starts again. One mutex guards the state; calls that leave the entry are
 * collected in SAfterUnlock and made once it is free. Each scheduled task holds a reference to the
 * entry.
 */
#include "ServerAdminWebExtension/BackupDeviceEntry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "Data/SyncXML.h"
#include "Data/XMLBinding.h"
#include "Data/XMLLogMessage.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Hub/IDeviceBackupServices.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "ServerAdminWebExtension/IDeviceBackupCompleteHandler.h"
#include "Storage/DownloadedFileWriter.h"
#include "Storage/MediaDownloadAgent.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MessagingEnumerations.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// Entries of other types are neither downloaded nor written to the transfer list.
bool IsRecording(const SMonitorMessage::SMediaFile& file)
{
    return file.m_emftMediaFileType == MFT_AUDIO_FILE || file.m_emftMediaFileType == MFT_VIDEO_FILE ||
           file.m_emftMediaFileType == MFT_MIXED_FILE;
}

// A subdirectory the walk may enter: a plain name of one section (a list names folders of
// the device, and the name becomes part of a local folder).
bool IsWalkableSubdirectory(const SMonitorMessage::SMediaFile& file)
{
    // DirectoryDone takes the name off the path again at the last slash, so a name must be a
    // single section or the way back would miss the parent.
    return file.m_emftMediaFileType == MFT_FILES_FOLDER && mu::IsValidNonPathFileName(file.m_wsName) &&
           file.m_wsName.find(L'\\') == std::wstring::npos;
}

} // namespace

// Indexed by the state's number in GetStateDescription, so the order must follow EBackupState.
const wchar_t* const CBackupDeviceEntry::m_vszBackupStateNames[NUM_BACKUP_STATES] = {
    L"Inactive", L"Reading file list", L"Downloading", L"Resting"};

// The start times are compared as text, which gives the order in time as long as they are written
// in one format.
bool MediaFileCompareAscending(const SMonitorMessage::SMediaFile& a, const SMonitorMessage::SMediaFile& b)
{
    return a.m_wsStartingTime < b.m_wsStartingTime;
}

// The operands are swapped rather than the result negated: two equal times must compare false both
// ways, as std::stable_sort requires.
bool MediaFileCompareDescending(const SMonitorMessage::SMediaFile& a, const SMonitorMessage::SMediaFile& b)
{
    return b.m_wsStartingTime < a.m_wsStartingTime;
}

// Device 7 gets transfers_list_7.txt, so lists of different devices do not collide in one folder.
std::wstring CBackupDeviceEntry::TransferListFileName(int iDeviceID)
{
    return L"transfers_list_" + std::to_wstring(iDeviceID) + L".txt";
}

// A new entry is enabled with an unknown interface type, which ProcessStatusExtension takes as a
// match for whatever connection the device reports. The two tasks are members used again for each
// run, with AbortTask as their common abort step.
CBackupDeviceEntry::CBackupDeviceEntry(int iDeviceID)
    : m_eInterfaceType(ENIT_UNKNOWN), m_bNewerFilesFirst(false), m_bActive(false), m_bEnable(true),
      m_iDeviceID(iDeviceID), m_iNumListRequests(0), m_dProgress(0.0), m_eState(BS_INACTIVE),
      m_pMediaDownloadAgent(nullptr), m_pMonitor(nullptr),
      m_stmDownloadTask(this, &CBackupDeviceEntry::TimeToDownloadMediaFile, &CBackupDeviceEntry::AbortTask),
      m_stmListTask(this, &CBackupDeviceEntry::TimeToRequestRecordingsList, &CBackupDeviceEntry::AbortTask),
      m_pCompleteHandler(nullptr), m_stCurrentFile(0)
{
}

CBackupDeviceEntry::~CBackupDeviceEntry()
{
    // Pending tasks hold references: none is left when the last one goes.
    delete m_pMediaDownloadAgent;
}

// The same calls serve saving and loading, with bSave telling which, so both directions use the
// same attribute names. The progress of the walk is not part of the XML.
void CBackupDeviceEntry::SyncXML(CEasyXMLNode& node, bool bSave)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    SyncAttribute(node, L"vuz:DeviceID", bSave, m_iDeviceID);
    SyncAttribute(node, L"vuz:Enable", bSave, m_bEnable);
    SyncAttribute(node, L"vuz:Name", bSave, m_wstrDeviceName);
    // A type without a row is left out; a name without one leaves the type.
    SyncXMLAttributeEnum(node, L"vuz:Interface", g_wszProductNamespaceURI, g_NetworkInterfaceTypeEnums, bSave,
                         m_eInterfaceType);
    SyncAttribute(node, L"vuz:NewerFilesFirst", bSave, m_bNewerFilesFirst);
}

// The monitor is the way to the schedulers, the logger and the agents. It has to be set before
// Activate: without it no list request is scheduled, and a second Activate returns early because
// the entry is active already.
void CBackupDeviceEntry::SetMonitor(CMonitorBehaviorBase* monitor)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pMonitor = monitor;
}

void CBackupDeviceEntry::SetCompleteHandler(IDeviceBackupCompleteHandler* handler)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_pCompleteHandler = handler;
}

// ---- Fields ----

std::wstring CBackupDeviceEntry::GetDeviceName() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_wstrDeviceName;
}

void CBackupDeviceEntry::SetDeviceName(const std::wstring& name)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_wstrDeviceName = name;
}

bool CBackupDeviceEntry::IsEnabled() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_bEnable;
}

// Just stores the flag. A running backup is stopped or started when ProcessStatusExtension next
// weighs it.
void CBackupDeviceEntry::SetEnable(bool enable)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bEnable = enable;
}

ENetworkInterfaceType CBackupDeviceEntry::GetInterfaceType() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_eInterfaceType;
}

void CBackupDeviceEntry::SetInterfaceType(ENetworkInterfaceType type)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_eInterfaceType = type;
}

bool CBackupDeviceEntry::IsNewerFilesFirst() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_bNewerFilesFirst;
}

// Takes effect with the next list that arrives; a list already sorted keeps its order.
void CBackupDeviceEntry::SetNewerFilesFirst(bool newerFirst)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    m_bNewerFilesFirst = newerFirst;
}

EBackupState CBackupDeviceEntry::GetState() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_eState;
}

std::wstring CBackupDeviceEntry::GetDirectory() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_wstrDirectory;
}

std::wstring CBackupDeviceEntry::GetFileName() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_wstrFileName;
}

double CBackupDeviceEntry::GetProgress() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_dProgress;
}

// A resting entry does not count as active here, although m_bActive stays set between two passes.
bool CBackupDeviceEntry::IsActive() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_bActive && (m_eState == BS_READING_FILE_LIST || m_eState == BS_DOWNLOADING);
}

const wchar_t* CBackupDeviceEntry::GetStateDescription() const
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int state = static_cast<int>(m_eState);
    // The result points to a constant text, so it stays valid after the mutex is released.
    return state >= 0 && state < NUM_BACKUP_STATES ? m_vszBackupStateNames[state] : L"Unknown";
}

// ---- Hooks ----

void CBackupDeviceEntry::ApplyDeviceStatus(const CCaptureDeviceStatus& status, bool& changed)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // An unchanged name leaves the caller's flag as it is; the flag is never set to false here, so
    // one flag can gather the changes of several calls.
    if (status.m_wsDeviceName == m_wstrDeviceName)
        return;
    m_wstrDeviceName = status.m_wsDeviceName;
    changed = true;
}

void CBackupDeviceEntry::ProcessStatusExtension(const CCaptureDeviceStatusExtension& extension)
{
    // The decision is made under the mutex but carried out after it, since Activate and Deactivate
    // take the mutex themselves.
    bool matches;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        matches = m_bEnable &&
                  (m_eInterfaceType == ENIT_UNKNOWN || m_eInterfaceType == extension.m_enitConnectionType);
    }
    if (matches)
        Activate();
    else
        Deactivate();
}

// ---- Activation ----

void CBackupDeviceEntry::Activate()
{
    CFunctionSwitch fs("BDE::A");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Status reports repeat, and a repeated one must not throw a walk under way back to the root.
    if (m_bActive)
        return;
    m_bActive = true;
    m_eState = BS_READING_FILE_LIST;
    // An empty directory is the root of the device, and an empty last subdirectory means that none
    // has been walked yet.
    m_wstrDirectory.clear();
    m_wstrLastSubdirectory.clear();
    m_wstrFileName.clear();
    m_vFiles.clear();
    m_stCurrentFile = 0;
    m_iNumListRequests = 0;
    m_dProgress = 0.0;
    ScheduleRequestRecordingsList(0);
}

// Stops the walk and forgets the agent. The agent is taken out of the entry under the mutex but
// deleted after it, because the agent's reports take the same mutex.
void CBackupDeviceEntry::Deactivate()
{
    CFunctionSwitch fs("BDE::D");
    CMediaDownloadAgent* agent = nullptr;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (!m_bActive)
            return;
        // Cleared first: a step that already waits for the mutex finds the entry inactive and does
        // nothing more.
        m_bActive = false;
        m_eState = BS_INACTIVE;
        m_dProgress = 0.0;
        CStickyScope scope;
        if (IDeviceBackupServices* services = GetServices(scope))
        {
            if (IScheduler* storage = services->GetLocalStorageScheduler())
                storage->RemoveTask(&m_stmDownloadTask, nullptr);
            if (IScheduler* sending = services->GetSendingScheduler())
                sending->RemoveTask(&m_stmListTask, nullptr);
        }
        // An agent being started is left to the step that starts it.
        if (!m_bStartingDownload)
        {
            agent = m_pMediaDownloadAgent;
            m_pMediaDownloadAgent = nullptr;
            if (agent)
                agent->SetProgressInterface(nullptr);
        }
    }
    // Stops its transfer, whose end no longer reaches this entry.
    delete agent;
}

// ---- Services ----

IDeviceBackupServices* CBackupDeviceEntry::GetServices(CStickyScope& scope) const
{
    // Reads the monitor, so the callers hold the mutex. They also keep the scope alive for as long
    // as they use the services.
    return m_pMonitor ? m_pMonitor->GetMessagingProtocol<IDeviceBackupServices>(scope) : nullptr;
}

// Takes no mutex itself, as its callers in the walk hold it already. Without a monitor, services
// or logger the warning is dropped.
void CBackupDeviceEntry::LogWarning(const wchar_t* text, const wchar_t* parameter, const std::wstring& value)
{
    CStickyScope scope;
    IDeviceBackupServices* services = GetServices(scope);
    IXMLLogger* logger = services ? services->GetLogger() : nullptr;
    if (!logger || IBaseLogger::SEV_WARNING < logger->GetLowestLoggerServerity())
        return;
    CXMLLogMessage record(text);
    record.AddParameter(L"Device ID", m_iDeviceID);
    record.AddParameter(parameter, value.c_str());
    record.Send(logger, IBaseLogger::SEV_WARNING);
}

// Makes the calls that the locked steps asked for. It must run with the mutex free, since the
// command, the complete handler and the agent's destructor run code outside this entry that may
// come back to it.
void CBackupDeviceEntry::RunAfterUnlock(SAfterUnlock& after)
{
    if (after.m_bSendListRequest && after.m_pMonitor)
    {
        SCaptureDeviceCommand command;
        command.m_ectType = SCaptureDeviceCommand::CT_GET_RECORDINGS_LIST;
        command.m_iDeviceID = m_iDeviceID;
        command.m_emrMachineRole = SCaptureDeviceCommand::MR_DEVICE;
        command.m_eftcStorageSource = EFTC_RECORDING;
        command.m_wsDirectory = after.m_wsListDirectory;
        after.m_pMonitor->SendCommandToDevice(command, true);
    }
    if (after.m_bPassComplete && after.m_pCompleteHandler)
        after.m_pCompleteHandler->HandleDeviceBackupComplete(m_iDeviceID);
    delete after.m_pAgentToDelete;
    after.m_pAgentToDelete = nullptr;
}

// ---- Tasks ----

void CBackupDeviceEntry::ScheduleRequestRecordingsList(long long delay)
{
    CStickyScope scope;
    IDeviceBackupServices* services = GetServices(scope);
    IScheduler* sending = services ? services->GetSendingScheduler() : nullptr;
    if (!sending)
        return;
    // At most one request is pending.
    sending->RemoveTask(&m_stmListTask, nullptr);
    // Taken before Schedule, because the task may run on another thread and give the reference
    // back before Schedule returns. When Schedule fails no task will do so, hence the Release
    // below.
    AddRef();
    if (!sending->Schedule(delay, "request device recordings list", &m_stmListTask, nullptr, nullptr, nullptr,
                           m_iDeviceID))
        Release();
}

void CBackupDeviceEntry::AbortScheduleRecordingsListRequest()
{
    CStickyScope scope;
    IDeviceBackupServices* services = GetServices(scope);
    if (IScheduler* sending = services ? services->GetSendingScheduler() : nullptr)
        sending->RemoveTask(&m_stmListTask, nullptr);
}

// Starts the download step with no delay. Like the list request it replaces a pending one, so that
// one finished transfer does not lead to two steps.
void CBackupDeviceEntry::ScheduleDownloadMediaFile()
{
    CStickyScope scope;
    IDeviceBackupServices* services = GetServices(scope);
    IScheduler* storage = services ? services->GetLocalStorageScheduler() : nullptr;
    if (!storage)
        return;
    storage->RemoveTask(&m_stmDownloadTask, nullptr);
    AddRef();
    if (!storage->Schedule(0, "download media file", &m_stmDownloadTask, nullptr, nullptr, nullptr, m_iDeviceID))
        Release();
}

void CBackupDeviceEntry::TimeToRequestRecordingsList(IScheduler*, void*, int, bool& reschedule)
{
    // The step plans its own repeat through ScheduleRequestRecordingsList, with a new reference,
    // so the scheduler is not to repeat it.
    reschedule = false;
    SAfterUnlock after;
    {
        // The block ends before Release, as the mutex is a member and would otherwise be unlocked
        // after the entry is gone.
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        RequestDeviceRecordingsList(after);
    }
    RunAfterUnlock(after);
    // The task's reference; the entry may go with it.
    Release();
}

void CBackupDeviceEntry::TimeToDownloadMediaFile(IScheduler*, void*, int, bool& reschedule)
{
    reschedule = false;
    SAfterUnlock after;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // The agent is started without the entry's mutex: its own lock is taken first on its
        // reports, which take the entry's mutex.
        while (CMediaDownloadAgent* agent = PrepareMediaFileDownload(after))
        {
            // The flag and the thread tell HandleTransferEnd that an end comes from inside this
            // very call, and the flag tells Deactivate to leave the agent alone while it is used
            // without the mutex.
            m_bStartingDownload = true;
            m_tStartingThread = pthread_self();
            lock.Unlock();
            int result = agent->StartDownload();
            lock.Lock(WAIT_FOREVER);
            m_bStartingDownload = false;
            if (!m_bActive)
            {
                // Stopped meanwhile: the agent it left to this step goes here.
                agent->SetProgressInterface(nullptr);
                if (m_pMediaDownloadAgent == agent)
                    m_pMediaDownloadAgent = nullptr;
                after.m_pAgentToDelete = agent;
                break;
            }
            // With a transfer under way, HandleTransferEnd carries on later. A state other than
            // downloading means the walk was restarted during the call, so the file index is no
            // longer this step's to move.
            if (result == CMediaDownloadAgent::MDR_UNDER_WAY || m_eState != BS_DOWNLOADING)
                break;
            // A set complete at once told its end inside the call: the next recording.
            ++m_stCurrentFile;
        }
    }
    RunAfterUnlock(after);
    Release();
}

// A task that is dropped instead of run gives back its reference here. No mutex is taken, since
// tasks are removed while the entry's mutex is held.
void CBackupDeviceEntry::AbortTask(IScheduler*, void*, int)
{
    Release();
}

// ---- The walk ----

void CBackupDeviceEntry::RequestDeviceRecordingsList(SAfterUnlock& after)
{
    CFunctionSwitch fs("BDE::RDRL");
    // A request that comes late, after the list has arrived, must not pull a downloading entry
    // back to reading.
    if (!m_bActive || (m_eState != BS_READING_FILE_LIST && m_eState != BS_RESTING))
        return;
    m_eState = BS_READING_FILE_LIST;
    m_dProgress = 0.0;
    // With a limit of 3, three requests would go out and the fourth run would give the directory
    // up. DirectoryDone then treats it as walked, so a folder that gets no answer cannot hold up
    // the rest; for the root it ends the pass.
    if (++m_iNumListRequests > MAX_LIST_REQUESTS)
    {
        LogWarning(L"Device backup directory skipped without a list", L"Directory", m_wstrDirectory);
        DirectoryDone(after);
        return;
    }
    // The repeat is planned before the request is sent. A list that arrives in time cancels it in
    // ProcessMediaFilesList.
    ScheduleRequestRecordingsList(LIST_REQUEST_PERIOD_US);
    after.m_bSendListRequest = true;
    after.m_wsListDirectory = m_wstrDirectory;
    after.m_pMonitor = m_pMonitor;
}

void CBackupDeviceEntry::ProcessMediaFilesList(const std::wstring& directory,
                                               const std::vector<SMonitorMessage::SMediaFile>& files)
{
    CFunctionSwitch fs("BDE::PMFL");
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Repeated requests can bring several answers. The first one changes the state, so later ones
    // are dropped, as is a list of a directory the walk has left.
    if (!m_bActive || m_eState != BS_READING_FILE_LIST || directory != m_wstrDirectory)
        return;
    AbortScheduleRecordingsListRequest();
    m_vFiles = files;
    m_eState = BS_DOWNLOADING;
    m_dProgress = 1.0;
    // Entries with the same start time keep the order of the device's list. Folders are sorted
    // along with the recordings, and DownloadNextMediaFile follows that order.
    std::stable_sort(m_vFiles.begin(), m_vFiles.end(),
                     m_bNewerFilesFirst ? MediaFileCompareDescending : MediaFileCompareAscending);
    WriteTransferListFile(directory);
    // On the way back from a subdirectory the parent's recordings are offered again from the
    // first; those the agent reports as complete at once are passed over quickly.
    m_stCurrentFile = 0;
    ScheduleDownloadMediaFile();
}

// One agent serves the recordings one after another. It is made when first needed and kept until
// the entry is deactivated or destroyed.
bool CBackupDeviceEntry::CreateMediaDownloadAgent()
{
    if (m_pMediaDownloadAgent)
        return true;
    CStickyScope scope;
    IDeviceBackupServices* services = GetServices(scope);
    m_pMediaDownloadAgent = services ? services->CreateMediaDownloadAgent() : nullptr;
    if (!m_pMediaDownloadAgent)
        return false;
    m_pMediaDownloadAgent->SetProgressInterface(this);
    return true;
}

// Gives the agent set up for the next recording, or null when there is nothing to start. In the
// second case the walk has already been moved on, unless the entry was not downloading. Called
// with the mutex held.
CMediaDownloadAgent* CBackupDeviceEntry::PrepareMediaFileDownload(SAfterUnlock& after)
{
    CFunctionSwitch fs("BDE::PMFD");
    if (!m_bActive || m_eState != BS_DOWNLOADING)
        return nullptr;
    for (; m_stCurrentFile < m_vFiles.size(); ++m_stCurrentFile)
    {
        const SMonitorMessage::SMediaFile& file = m_vFiles[m_stCurrentFile];
        if (!IsRecording(file))
            continue;
        if (!CreateMediaDownloadAgent())
        {
            LogWarning(L"Device backup without a media download agent", L"Filename", file.m_wsName);
            // Without an agent the remaining recordings of this directory are given up, but the
            // walk goes on with its subdirectories.
            break;
        }
        m_wstrFileName = file.m_wsName;
        m_dProgress = 0.0;
        m_pMediaDownloadAgent->SetDownloadRequestParams(m_iDeviceID, ESHT_DEVICE, EFTC_RECORDING, m_wstrDirectory,
                                                        file.m_wsName);
        if (!file.m_wsEndingTime.empty())
            m_pMediaDownloadAgent->SetMediaFileTimes(file.m_wsStartingTime, file.m_wsEndingTime);
        return m_pMediaDownloadAgent;
    }
    DownloadNextMediaFile(after);
    return nullptr;
}

void CBackupDeviceEntry::DownloadNextMediaFile(SAfterUnlock& after)
{
    // No recording left: the next subdirectory, else this directory is done.
    m_eState = BS_READING_FILE_LIST;
    m_wstrFileName.clear();
    size_t next = m_vFiles.size();
    // True means the search starts at the first entry. That is so when no subdirectory was walked
    // yet, and also when the new list no longer names the last one.
    bool afterLast = m_wstrLastSubdirectory.empty();
    if (!afterLast)
    {
        auto last = std::find_if(m_vFiles.begin(), m_vFiles.end(), [&](const SMonitorMessage::SMediaFile& file) {
            return file.m_emftMediaFileType == MFT_FILES_FOLDER && file.m_wsName == m_wstrLastSubdirectory;
        });
        afterLast = true;
        if (last != m_vFiles.end())
        {
            // With folders a, b and c and b walked last, the search starts behind b and finds c.
            // After c nothing is found, next stays at the size of the list, and the directory is
            // done.
            for (size_t i = static_cast<size_t>(last - m_vFiles.begin()) + 1; i < m_vFiles.size(); ++i)
                if (IsWalkableSubdirectory(m_vFiles[i]))
                {
                    next = i;
                    break;
                }
            afterLast = false;
        }
    }
    if (afterLast)
    {
        for (size_t i = 0; i < m_vFiles.size(); ++i)
            if (IsWalkableSubdirectory(m_vFiles[i]))
            {
                next = i;
                break;
            }
    }
    if (next == m_vFiles.size())
    {
        DirectoryDone(after);
        return;
    }
    if (!m_wstrDirectory.empty())
        m_wstrDirectory += L"/";
    // From "a" and the folder "b" comes "a/b"; from the root just "b". The last subdirectory is
    // cleared because the new directory starts with its own first folder.
    m_wstrDirectory += m_vFiles[next].m_wsName;
    m_wstrLastSubdirectory.clear();
    m_iNumListRequests = 0;
    ScheduleRequestRecordingsList(0);
}

// Goes back to the parent, keeping the name just left so that the search goes on behind it: "a/b"
// becomes "a" with "b" as the last one, and "a" becomes the root with "a". The parent's list is
// asked for anew.
void CBackupDeviceEntry::DirectoryDone(SAfterUnlock& after)
{
    CFunctionSwitch fs("BDE::DD");
    m_iNumListRequests = 0;
    if (!m_wstrDirectory.empty())
    {
        size_t slash = m_wstrDirectory.rfind(L'/');
        if (slash == std::wstring::npos)
        {
            m_wstrLastSubdirectory = m_wstrDirectory;
            m_wstrDirectory.clear();
        }
        else
        {
            m_wstrLastSubdirectory = m_wstrDirectory.substr(slash + 1);
            m_wstrDirectory.erase(slash);
        }
        m_eState = BS_READING_FILE_LIST;
        ScheduleRequestRecordingsList(0);
        return;
    }
    // The root is done, so the pass is complete. The entry stays active, and the delayed request
    // starts the next pass from the root.
    m_eState = BS_RESTING;
    m_wstrLastSubdirectory.clear();
    ScheduleRequestRecordingsList(REST_US);
    after.m_bPassComplete = true;
    after.m_pCompleteHandler = m_pCompleteHandler;
}

// The reason is not looked at: a failed transfer moves on to the next recording just as a finished
// one does.
void CBackupDeviceEntry::HandleTransferEnd(EFileTransferEndReason)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // An end told inside StartDownload (the set was complete at once) is the result of that
    // call, which the download step reads itself.
    if (m_bStartingDownload && pthread_equal(m_tStartingThread, pthread_self()))
        return;
    if (!m_bActive || m_eState != BS_DOWNLOADING)
        return;
    ++m_stCurrentFile;
    // The next download is left to a task, since the agent still holds its own lock during this
    // report.
    ScheduleDownloadMediaFile();
}

void CBackupDeviceEntry::HandleTransportProgress(const wchar_t*, unsigned long long received,
                                                 unsigned long long wanted, int)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // A fraction: 50 of 200 bytes give 0.25. An unknown or empty total of 0 counts as done and
    // avoids a division by zero.
    m_dProgress = wanted == 0 ? 1.0 : static_cast<double>(received) / static_cast<double>(wanted);
}

// ---- Transfer list ----

void CBackupDeviceEntry::WriteTransferListFile(const std::wstring& directory)
{
    // One name with its extension per line, ended by CR LF. A directory without recordings writes
    // no file and leaves an earlier list as it is.
    std::string content;
    for (const SMonitorMessage::SMediaFile& file : m_vFiles)
    {
        if (!IsRecording(file))
            continue;
        std::string line;
        std::wstring name = file.m_wsName + file.m_wsMediaFileExtension;
        mu::ConvertString(name.data(), static_cast<int>(name.size()), line);
        content += line + "\r\n";
    }
    if (content.empty())
        return;
    CStickyScope scope;
    IDeviceBackupServices* services = GetServices(scope);
    CMediaRecorderConfiguration* configuration = services ? services->GetLocalRecorderConfigPtr() : nullptr;
    if (!configuration)
        return;
    std::wstring root = configuration->GetRootDir(EFTC_DOWNLOADS);
    std::wstring relative;
    configuration->GetDeviceDownloadsPrefixFolder(m_iDeviceID, relative);
    relative += directory;
    // The directory is built from names the device sent, so it is checked once more as a whole
    // before it becomes part of a local path.
    if (root.empty() || (!directory.empty() && !mu::IsValidOneWayRelativeFolder(directory)))
    {
        LogWarning(L"Device backup transfer list folder refused", L"Directory", directory);
        return;
    }
    // Made below the downloads root without following a link.
    int folder =
        CDownloadedFileWriter::OpenFolderBelow(mu::WideStringToNarrow(root), mu::WideStringToNarrow(relative));
    if (folder < 0)
    {
        LogWarning(L"Device backup transfer list folder not created", L"Directory", relative);
        return;
    }
    std::string name = mu::WideStringToNarrow(TransferListFileName(m_iDeviceID));
    // An earlier list is replaced, not extended. O_NOFOLLOW makes the open fail when the name is a
    // symbolic link.
    int file = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = file >= 0;
    for (size_t done = 0; written && done < content.size();)
    {
        // write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round starts
        // at 4096 with 5904 left.
        ssize_t n = write(file, content.data() + done, content.size() - done);
        if (n <= 0)
            written = false;
        else
            done += static_cast<size_t>(n);
    }
    if (file >= 0)
        close(file);
    close(folder);
    // A failure is just logged, and the caller goes on to download the recordings without the
    // list.
    if (!written)
        LogWarning(L"Device backup transfer list not written", L"Directory", relative);
}

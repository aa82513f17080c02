/*
 * Fetches one recorded media set into the downloads folder, file by file: the description, two
 * index files, the signature and last the media file. RunSequence walks these steps, and
 * DownloadFileWithExt starts a file download agent for each file that is not there yet. That agent
 * calls back with data (WriteBlock), the announced size (HandleTransportProgress) and the end
 * (HandleTransferEnd), which closes the local file and runs the sequence on from the next step.
 * The callbacks and the stop task share m_iState, m_iRunningAgent and m_iWriteFailure.
 * SetDownloadRequestParams has to come before SetMediaFileTimes and StartDownload.
 */
#include "Storage/MediaDownloadAgent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "Data/XMLLogMessage.h"
#include "Recording/MediaRecorder.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LockScope.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/DownloadedFileWriter.h"
#include "Storage/IFileDownloadManagement.h"
#include "Wire/MessagingEnumerations.h"

namespace
{

// The description is required, because it names the media file's extension. A failed transfer of
// one of the other three is skipped and the set goes on.
const wchar_t DESCRIPTION_EXTENSION[] = L".mfd";
const wchar_t OLD_INDEX_EXTENSION[] = L".index";
const wchar_t INDEX_EXTENSION[] = L".mif";
const wchar_t SIGNATURE_EXTENSION[] = L".sig";

// An open folder below the root, closed at the end of the scope.
class CFolder
{
public:
    // An empty root gives -1 without trying to open anything, so callers have one test for every
    // failure: a negative Fd().
    CFolder(const std::wstring& root, const std::wstring& relative)
        : m_iFolder(root.empty() ? -1
                                 : CDownloadedFileWriter::OpenFolderBelow(mu::WideStringToNarrow(root),
                                                                          mu::WideStringToNarrow(relative)))
    {
    }
    ~CFolder()
    {
        if (m_iFolder >= 0)
            close(m_iFolder);
    }
    CFolder(const CFolder&) = delete;
    CFolder& operator=(const CFolder&) = delete;
    // The descriptor stays owned by this object and must not be used after its scope ends.
    int Fd() const { return m_iFolder; }

private:
    int m_iFolder;
};

// 'YYYY/MM/DD hh:mm:ss' with every field in its range, as local time.
bool LocalTimeFromText(const std::wstring& text, time_t& seconds)
{
    mu::STimeComponents time;
    if (text.empty() || !mu::GetTimeComponentsFromString(text, time))
        return false;
    // The month is checked before it is used to look up the month's length. A day beyond that
    // length is refused, such as 2023/02/29, while 2024/02/29 passes.
    if (time.m_iYear < 1970 || time.m_iMonth < 1 || time.m_iMonth > 12 || time.m_iDay < 1 ||
        time.m_iDay > mu::GetNumDaysInMonth(time.m_iMonth, time.m_iYear) || time.m_iHour < 0 || time.m_iHour > 23 ||
        time.m_iMinute < 0 || time.m_iMinute > 59 || time.m_iSecond < 0 || time.m_iSecond > 59)
        return false;
    tm fields{};
    mu::TimeComponentsToStandardTimeStruct(&fields, time);
    // A negative value marks daylight saving time as unknown, so that the conversion to seconds
    // decides whether it applies.
    fields.tm_isdst = -1;
    seconds = mu::LocalFieldsToSeconds(fields);
    return seconds != static_cast<time_t>(-1);
}

} // namespace

CMediaDownloadAgent::CMediaDownloadAgent(IFileDownloadManagement* hub, CMediaRecorderConfiguration* configuration,
                                         CDownloadAgentsCollection* agents)
    : m_pmpmHub(nullptr), m_pmrcConfiguration(configuration), m_pdacAgents(agents), m_pOwner(nullptr),
      m_iState(MDS_NONE), m_eHostType(ESHT_UNDEFINED), m_eCategory(EFTC_UNDEFINED), m_iSourceDevice(0),
      m_iTargetDevice(0), m_ullWanted(0), m_iRunningAgent(0), m_eFailure(EFTER_UNKNOWN), m_iWriteFailure(0),
      m_stmStopTask(this, &CMediaDownloadAgent::TimeToStopAfterWriteFailure)
{
    // The member was set to null above, so this takes the first reference and releases nothing.
    // The configuration and the collection are held as plain pointers and must outlive their use
    // here.
    SetProtocolManagement(hub);
}

CMediaDownloadAgent::~CMediaDownloadAgent()
{
    // The order matters: the stop task goes first because it points at this object, then the
    // running transfer is closed, and the hub is released last because the steps before it still
    // use it.
    if (m_pmpmHub)
    {
        if (IScheduler* sending = m_pmpmHub->GetSendingScheduler())
            sending->RemoveTask(&m_stmStopTask, nullptr);
    }
    StopDownload(EFTER_UNKNOWN);
    CloseOwnFile();
    SetProtocolManagement(nullptr);
}

void CMediaDownloadAgent::SetProtocolManagement(IFileDownloadManagement* hub)
{
    // The new reference is taken before the old one is given up, so setting the same hub again
    // cannot drop its last reference in between.
    if (hub)
        hub->AddRef();
    if (m_pmpmHub)
        m_pmpmHub->Release();
    m_pmpmHub = hub;
}

void CMediaDownloadAgent::LogWarning(const wchar_t* text, const wchar_t* parameter, const std::wstring& value)
{
    IXMLLogger* logger = m_pmpmHub ? m_pmpmHub->GetLogger() : nullptr;
    // The record is built only when the logger's lowest severity lets warnings through.
    if (!logger || IBaseLogger::SEV_WARNING < logger->GetLowestLoggerServerity())
        return;
    CXMLLogMessage record(text);
    record.AddParameter(parameter, value.c_str());
    record.Send(logger, IBaseLogger::SEV_WARNING);
}

void CMediaDownloadAgent::SetDownloadRequestParams(int device, EStorageHostType host, EFileTransferCategory category,
                                                   const std::wstring& directory, const std::wstring& baseName)
{
    m_iSourceDevice = device;
    m_eHostType = host;
    m_eCategory = category;
    m_wsRemoteDirectory = directory;
    m_wsBaseName = baseName;
    // The suffix goes into the local names only, so the same recording fetched from two host types
    // does not collide. A host type outside the table leaves just the underscore.
    m_wsHostSuffix = L"_";
    if (host >= ESHT_UNDEFINED && host < NUM_ESHT_STORAGE_HOST_TYPES)
        m_wsHostSuffix += g_StorageHostTypeEnums[host].m_szName;
    // Zero means that the device is not known yet; ReadDescription may then take it from the
    // description.
    m_iTargetDevice = host == ESHT_DEVICE ? device : 0;
    m_wsMediaExtension.clear();
    // A new recording has no times until they are given for it.
    m_wsStartTime.clear();
    m_wsEndTime.clear();
}

void CMediaDownloadAgent::SetMediaFileTimes(const std::wstring& start, const std::wstring& end)
{
    // Kept as text and parsed in SetFileModificationTime, where an invalid value leaves the files'
    // times as they are.
    m_wsStartTime = start;
    m_wsEndTime = end;
}

// ---- Local files ----

bool CMediaDownloadAgent::CreateLocalPath()
{
    std::wstring prefix;
    if (m_pmrcConfiguration && m_iTargetDevice > 0)
        m_pmrcConfiguration->GetDeviceDownloadsPrefixFolder(m_iTargetDevice, prefix);
    // The parts are joined without adding a separator, so a prefix has to bring its own. With no
    // target device the local folder equals the remote one.
    m_wsLocalRelative = prefix + m_wsRemoteDirectory;
    if (!m_pmrcConfiguration)
        return false;
    // Made below the downloads root without following a link.
    CFolder folder(m_pmrcConfiguration->GetRootDir(EFTC_DOWNLOADS), m_wsLocalRelative);
    return folder.Fd() >= 0;
}

// In doubt the entry counts as present: an error other than "no such entry" returns true, so
// nothing is written over something that could not be examined. A folder that cannot be opened
// counts as not holding the name.
bool CMediaDownloadAgent::LocalEntryExists(const std::wstring& relative, const std::wstring& name)
{
    if (!m_pmrcConfiguration)
        return false;
    CFolder folder(m_pmrcConfiguration->GetRootDir(EFTC_DOWNLOADS), relative);
    if (folder.Fd() < 0)
        return false;
    struct stat entry;
    // Any entry counts, a link included: it is never replaced.
    return fstatat(folder.Fd(), mu::WideStringToNarrow(name).c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 ||
           errno != ENOENT;
}

// True means that the local file is already there and need not be fetched. With base name "a",
// suffix "_H" and extension ".mif", the remote name is "a.mif" and the local one "a_H.mif".
bool CMediaDownloadAgent::SetCurrentFileExtension(const std::wstring& extension)
{
    m_wsCurrentExtension = extension;
    m_wsRemoteName = m_wsBaseName + extension;
    m_wsLocalName = m_wsBaseName + m_wsHostSuffix + extension;
    return LocalEntryExists(m_wsLocalRelative, m_wsLocalName);
}

void CMediaDownloadAgent::CloseOwnFile()
{
    // The writer is ended with a reason other than complete, so an unfinished file is not handed
    // over as a finished one.
    if (m_pFile)
        m_pFile->HandleTransferEnd(EFTER_UNKNOWN);
    m_pFile.reset();
    m_ullWanted = 0;
    // Clears the failure for the next file, so a caller that needs it must read it first. Zero has
    // to match EFTER_UNKNOWN, since HandleTransferEnd compares the stored value with that.
    m_iWriteFailure = 0;
}

EFileTransferEndReason CMediaDownloadAgent::FinishCurrentFile()
{
    // A block that could not be written outweighs the transfer's own success: the peer may have
    // sent everything while the local file has a gap.
    if (m_iWriteFailure != 0)
        return static_cast<EFileTransferEndReason>(m_iWriteFailure.load());
    if (!m_pmrcConfiguration)
        return EFTER_FILE_CREATION_ERROR;
    // An empty file never had a block written.
    if (!m_pFile)
    {
        m_pFile.reset(new CDownloadedFileWriter());
        if (!m_pFile->Create(mu::WideStringToNarrow(m_pmrcConfiguration->GetRootDir(EFTC_DOWNLOADS)),
                             mu::WideStringToNarrow(m_wsLocalRelative), mu::WideStringToNarrow(m_wsLocalName)))
        {
            m_pFile.reset();
            return EFTER_FILE_CREATION_ERROR;
        }
    }
    // The size comes from the last progress report and must be set before the end is signalled, so
    // that the writer can compare it with what was written. Without a report it is 0, which fits
    // an empty file.
    m_pFile->SetExpectedSize(m_ullWanted);
    m_pFile->HandleTransferEnd(EFTER_COMPLETE);
    int result = m_pFile->GetResult();
    // The writer is dropped in every outcome, so the next file starts with a new one; the result
    // was taken from it just before.
    m_pFile.reset();
    m_ullWanted = 0;
    if (result == CDownloadedFileWriter::DFR_FINISHED)
        return EFTER_COMPLETE;
    // A size that differs from the announced one, or a final name that appeared meanwhile.
    return result == CDownloadedFileWriter::DFR_RENAME_FAILED ? EFTER_FILE_CREATION_ERROR : EFTER_FILE_WRITE_ERROR;
}

void CMediaDownloadAgent::SetFileModificationTime(const std::wstring& extension)
{
    time_t start = 0;
    time_t end = 0;
    // Both times must be valid although only the end is applied.
    if (!m_pmrcConfiguration || !LocalTimeFromText(m_wsStartTime, start) || !LocalTimeFromText(m_wsEndTime, end))
        return;
    CFolder folder(m_pmrcConfiguration->GetRootDir(EFTC_DOWNLOADS), m_wsLocalRelative);
    if (folder.Fd() < 0)
        return;
    timespec times[2];
    // Access and modification time both become the recording's end. A failure of the call below is
    // ignored, for example when a skipped companion does not exist.
    times[0].tv_sec = end;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // Never through a link.
    utimensat(folder.Fd(), mu::WideStringToNarrow(m_wsBaseName + m_wsHostSuffix + extension).c_str(), times,
              AT_SYMLINK_NOFOLLOW);
}

bool CMediaDownloadAgent::WriteBlock(unsigned long long position, unsigned int length, const void* data)
{
    // After the first failure the later blocks are refused without touching the file or scheduling
    // the stop again.
    if (m_iWriteFailure != 0)
        return false;
    // EFTER_UNKNOWN stands for "no failure so far" in this method.
    EFileTransferEndReason failure = EFTER_UNKNOWN;
    if (!m_pFile)
    {
        // Opened on the first block: created, or truncated when a ".partial" file was left.
        m_pFile.reset(new CDownloadedFileWriter());
        if (!m_pmrcConfiguration ||
            !m_pFile->Create(mu::WideStringToNarrow(m_pmrcConfiguration->GetRootDir(EFTC_DOWNLOADS)),
                             mu::WideStringToNarrow(m_wsLocalRelative), mu::WideStringToNarrow(m_wsLocalName)))
        {
            m_pFile.reset();
            failure = EFTER_FILE_CREATION_ERROR;
        }
    }
    if (failure == EFTER_UNKNOWN && m_pFile->WriteBlock(position, length, data))
        return true;
    if (failure == EFTER_UNKNOWN)
        failure = EFTER_FILE_WRITE_ERROR;
    // Stored before the task is scheduled, because the task does nothing unless it finds a
    // failure. Without a scheduler the value still counts when the transfer ends.
    m_iWriteFailure = failure;
    // The transfer is closed from the sending thread: the file download agent is locked here.
    IScheduler* sending = m_pmpmHub ? m_pmpmHub->GetSendingScheduler() : nullptr;
    // The running agent's token travels as the task's id, so that a task running late can tell
    // whether its transfer is still the current one.
    if (sending)
        sending->Schedule(0, "stop media download after write failure", &m_stmStopTask, nullptr, nullptr, nullptr,
                          m_iRunningAgent.load());
    return false;
}

void CMediaDownloadAgent::TimeToStopAfterWriteFailure(IScheduler*, void*, int id, bool& reschedule)
{
    // One run is enough. If transfer 7 failed but 8 is running by now, the ids differ and 8 goes
    // on undisturbed.
    reschedule = false;
    // Only the transfer that failed.
    if (id != 0 && id == m_iRunningAgent.load() && m_iWriteFailure != 0)
        StopDownload(static_cast<EFileTransferEndReason>(m_iWriteFailure.load()));
}

// ---- The file sequence ----

int CMediaDownloadAgent::StartDownload()
{
    CFunctionSwitch fs("MDA::SD");
    // A second start replaces a transfer still running, which ends as a user abort.
    if (m_iRunningAgent != 0)
        StopDownload(EFTER_USER_ABORT);
    CloseOwnFile();
    m_eFailure = EFTER_UNKNOWN;
    m_wsMediaExtension.clear();
    // A node is reached only over its own connection, which the agent has not got: refused
    // at once rather than left waiting for an answer that cannot come.
    if (m_eHostType == ESHT_NODE)
    {
        LogWarning(L"Media download from a node not supported", L"Filename", m_wsBaseName);
        m_iState = MDS_ENDED;
        return MDR_FAILED;
    }
    // The folder and the name come from the peer's recordings list.
    if (!mu::IsValidOneWayRelativeFolder(m_wsRemoteDirectory))
    {
        LogWarning(L"Media download invalid relative directory", L"Directory", m_wsRemoteDirectory);
        m_iState = MDS_ENDED;
        return MDR_FAILED;
    }
    // The remote name and the longer local name are different names, so each is checked.
    if (!mu::IsValidNonPathFileName(m_wsBaseName) ||
        !mu::IsValidNonPathFileName(m_wsBaseName + m_wsHostSuffix + DESCRIPTION_EXTENSION))
    {
        LogWarning(L"Media download invalid file name", L"Filename", m_wsBaseName);
        m_iState = MDS_ENDED;
        return MDR_FAILED;
    }
    if (!CreateLocalPath())
    {
        LogWarning(L"Media download folder creation failure", L"Directory", m_wsLocalRelative);
        m_iState = MDS_ENDED;
        return MDR_FAILED;
    }
    m_iState = MDS_STARTING;
    // A failure here is reported by the return value and not to the owner. If every file is
    // already present, however, CompleteSet calls the owner before this method returns.
    int result = RunSequence(STEP_DESCRIPTION);
    if (result == MDR_FAILED)
        m_iState = MDS_ENDED;
    return result;
}

int CMediaDownloadAgent::DownloadFileWithExt(EMediaDownloadState state, const std::wstring& extension)
{
    // Set before the transfer starts, because HandleTransferEnd derives the next step from the
    // state.
    m_iState = state;
    CloseOwnFile();
    if (SetCurrentFileExtension(extension))
        return MDR_NOTHING_TO_FETCH;
    if (!m_pdacAgents)
    {
        m_eFailure = EFTER_UNKNOWN;
        return MDR_FAILED;
    }
    CLockScope scope;
    CFileDownloadAgent* agent = m_pdacAgents->CreateDownloadAgent(scope);
    if (!agent)
    {
        m_eFailure = EFTER_UNKNOWN;
        return MDR_FAILED;
    }
    // The agent asks for the name without the host suffix; the suffixed name is used when
    // WriteBlock creates the local file.
    agent->SetDownloadRequestParams(m_eCategory, m_wsRemoteDirectory, m_wsRemoteName, 0);
    agent->SetDeviceID(m_iSourceDevice);
    agent->SetHostType(m_eHostType);
    agent->SetWriter(this);
    agent->SetProgressHandler(this);
    // The token is stored before the start, so that a callback or a stop request finds the
    // transfer it belongs to.
    m_iRunningAgent = agent->GetToken();
    if (!agent->StartDownload())
    {
        // Undoes the start: the token is taken back and the handler removed, so that closing the
        // agent is not taken for the end of a file and does not run the sequence on. The scope
        // lets go of the agent before the collection is asked to close it.
        int id = m_iRunningAgent.exchange(0);
        agent->SetProgressHandler(nullptr);
        scope.Assign(nullptr);
        m_pdacAgents->CloseDownloadAgent(id, EFTER_USER_ABORT);
        m_eFailure = EFTER_UNKNOWN;
        return MDR_FAILED;
    }
    return MDR_UNDER_WAY;
}

bool CMediaDownloadAgent::ReadDescription()
{
    std::wstring root = m_pmrcConfiguration ? m_pmrcConfiguration->GetRootDir(EFTC_DOWNLOADS) : std::wstring();
    std::wstring description = m_wsBaseName + m_wsHostSuffix + DESCRIPTION_EXTENSION;
    // Only a regular file is read, never one through a link.
    bool regular = false;
    {
        CFolder folder(root, m_wsLocalRelative);
        struct stat entry;
        regular = folder.Fd() >= 0 &&
                  fstatat(folder.Fd(), mu::WideStringToNarrow(description).c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(entry.st_mode);
    }
    // GetMediaFileStatus is given the path without an extension, so the base name and host suffix
    // end it.
    std::wstring basePath = root;
    mu::AddFolderSeparator(basePath);
    if (!m_wsLocalRelative.empty())
    {
        basePath += m_wsLocalRelative;
        mu::AddFolderSeparator(basePath);
    }
    basePath += m_wsBaseName + m_wsHostSuffix;
    EMediaFileType type = MFT_UNDEFINED;
    std::wstring startTime, endTime, extension;
    int duration = 0, device = 0, video = -1, audio = -1;
    bool local = false;
    if (!regular ||
        !CMediaRecorder::GetMediaFileStatus(basePath, type, startTime, endTime, duration, extension, device, video,
                                            audio, local))
    {
        LogWarning(L"Media download invalid description", L"Filename", description);
        m_eFailure = EFTER_FILE_READ_ERROR;
        return false;
    }
    // The extension names the media file: a plain name with a dot first, nothing more.
    if (extension.size() < 2 || extension[0] != L'.' || !mu::IsValidNonPathFileName(m_wsBaseName + extension) ||
        !mu::IsValidNonPathFileName(m_wsBaseName + m_wsHostSuffix + extension))
    {
        LogWarning(L"Media download invalid media file extension", L"Extension", extension);
        m_eFailure = EFTER_FILE_READ_ERROR;
        return false;
    }
    m_wsMediaExtension = extension;
    std::wstring prefix;
    // Only when the host type did not already fix the device. Without a device or a prefix the set
    // stays where it is.
    if (m_iTargetDevice == 0 && device > 0 && m_pmrcConfiguration)
        m_pmrcConfiguration->GetDeviceDownloadsPrefixFolder(device, prefix);
    if (prefix.empty())
        return true;
    m_iTargetDevice = device;
    // With a prefix "D5/", a remote directory "D5/May/" already lies in the device's folder and
    // nothing moves, while "May/" becomes "D5/May/".
    if (m_wsRemoteDirectory.compare(0, prefix.size(), prefix) == 0)
        return true;
    // The set goes into the device's folder: the description moves there.
    std::wstring oldRelative = m_wsLocalRelative;
    // This call changes m_wsLocalRelative, which is why the old folder was copied first. The files
    // that follow go to the new folder.
    if (!CreateLocalPath())
    {
        LogWarning(L"Media download folder creation failure", L"Directory", m_wsLocalRelative);
        m_eFailure = EFTER_FILE_CREATION_ERROR;
        return false;
    }
    CFolder from(root, oldRelative);
    CFolder to(root, m_wsLocalRelative);
    std::string name = mu::WideStringToNarrow(description);
    // The move does not replace an entry of the same name in the target folder.
    if (from.Fd() >= 0 && to.Fd() >= 0 && CDownloadedFileWriter::RenameNoReplace(from.Fd(), name, to.Fd(), name))
        return true;
    // One already there is kept.
    if (LocalEntryExists(m_wsLocalRelative, description))
        return true;
    m_eFailure = EFTER_FILE_CREATION_ERROR;
    return false;
}

int CMediaDownloadAgent::CompleteSet()
{
    m_iState = MDS_COMPLETE;
    SetFileModificationTime(m_wsMediaExtension);
    if (m_pOwner)
        m_pOwner->HandleTransferEnd(EFTER_COMPLETE);
    // The owner has already been told, so the result must not be MDR_FAILED, which would make
    // HandleTransferEnd end the set a second time.
    return MDR_NOTHING_TO_FETCH;
}

int CMediaDownloadAgent::RunSequence(EStep from)
{
    int result = MDR_NOTHING_TO_FETCH;
    // Entry is at the step after the file that ended; cases fall through while files are already
    // present. If both index files exist but the signature does not, STEP_AFTER_DESCRIPTION runs
    // on to the signature's download and returns MDR_UNDER_WAY.
    switch (from)
    {
    case STEP_DESCRIPTION:
        result = DownloadFileWithExt(MDS_DESCRIPTION, DESCRIPTION_EXTENSION);
        if (result != MDR_NOTHING_TO_FETCH)
            return result;
        [[fallthrough]];
    case STEP_AFTER_DESCRIPTION:
        if (!ReadDescription())
            return MDR_FAILED;
        // A present media file makes the set complete.
        if (SetCurrentFileExtension(m_wsMediaExtension))
            return CompleteSet();
        // The media file was just found missing. SetCurrentFileExtension changed the current names
        // for that test, and this call sets them again for the index.
        result = DownloadFileWithExt(MDS_INDEX, OLD_INDEX_EXTENSION);
        // A companion whose download cannot even be started ends the set, unlike one whose
        // transfer fails later.
        if (result != MDR_NOTHING_TO_FETCH)
            return result;
        [[fallthrough]];
    case STEP_AFTER_INDEX:
        // Reached whether the index was fetched, found or skipped.
        SetFileModificationTime(OLD_INDEX_EXTENSION);
        result = DownloadFileWithExt(MDS_MIF, INDEX_EXTENSION);
        if (result != MDR_NOTHING_TO_FETCH)
            return result;
        [[fallthrough]];
    case STEP_AFTER_MIF:
        SetFileModificationTime(INDEX_EXTENSION);
        result = DownloadFileWithExt(MDS_SIGNATURE, SIGNATURE_EXTENSION);
        if (result != MDR_NOTHING_TO_FETCH)
            return result;
        [[fallthrough]];
    case STEP_AFTER_SIGNATURE:
        // The media file comes last, because its presence is taken as the sign of a complete set.
        result = DownloadFileWithExt(MDS_MEDIA, m_wsMediaExtension);
        if (result != MDR_NOTHING_TO_FETCH)
            return result;
        [[fallthrough]];
    case STEP_AFTER_MEDIA:
        return CompleteSet();
    }
    return result;
}

void CMediaDownloadAgent::EndSet(EFileTransferEndReason reason)
{
    // The state changes and the file is closed before the owner is called, so the owner sees a set
    // that has ended.
    m_iState = MDS_ENDED;
    CloseOwnFile();
    if (m_pOwner)
        m_pOwner->HandleTransferEnd(reason);
}

void CMediaDownloadAgent::HandleTransferEnd(EFileTransferEndReason reason)
{
    CFunctionSwitch fs("MDA::HTE");
    // The agent is finished, so its token is cleared first; a late stop task then no longer
    // matches.
    m_iRunningAgent = 0;
    int state = m_iState.load();
    // StopDownload sets MDS_ENDED before it closes the agent, so a stopped transfer is passed to
    // the owner here and no further file is started.
    if (state < MDS_DESCRIPTION || state > MDS_MEDIA)
    {
        EndSet(reason);
        return;
    }
    int result = MDR_NOTHING_TO_FETCH;
    if (reason == EFTER_COMPLETE)
    {
        // A file that cannot take its final name ends the set, as a failed write does.
        EFileTransferEndReason finished = FinishCurrentFile();
        if (finished != EFTER_COMPLETE)
        {
            EndSet(finished);
            return;
        }
        // The table is indexed by state, so the five download states must be consecutive and in
        // this order: MDS_MIF is two after MDS_DESCRIPTION and selects STEP_AFTER_MIF.
        static const EStep after[] = {STEP_AFTER_DESCRIPTION, STEP_AFTER_INDEX, STEP_AFTER_MIF, STEP_AFTER_SIGNATURE,
                                      STEP_AFTER_MEDIA};
        result = RunSequence(after[state - MDS_DESCRIPTION]);
    }
    else
    {
        // A local write failure ends the set whatever the transfer's own end.
        EFileTransferEndReason local = static_cast<EFileTransferEndReason>(m_iWriteFailure.load());
        // Read before CloseOwnFile, which clears it. Without this test a full disk during an index
        // file would look like a missing companion.
        if (local != EFTER_UNKNOWN)
        {
            EndSet(local);
            return;
        }
        // A companion that is missing (or failed) is skipped; its ".partial" file stays.
        CloseOwnFile();
        if (state == MDS_INDEX)
            result = RunSequence(STEP_AFTER_INDEX);
        else if (state == MDS_MIF)
            result = RunSequence(STEP_AFTER_MIF);
        else if (state == MDS_SIGNATURE)
            result = RunSequence(STEP_AFTER_SIGNATURE);
        else
        {
            // The set cannot do without its description or its media file, so their failure ends
            // it.
            EndSet(reason);
            return;
        }
    }
    // The owner waits for the end: a step that cannot go on ends the set.
    if (result == MDR_FAILED)
        EndSet(m_eFailure);
}

void CMediaDownloadAgent::HandleTransportProgress(const wchar_t* name, unsigned long long received,
                                                  unsigned long long wanted, int periodCount)
{
    // Kept for FinishCurrentFile, which checks the finished file against the announced size.
    m_ullWanted = wanted;
    if (m_pOwner)
        m_pOwner->HandleTransportProgress(name, received, wanted, periodCount);
}

void CMediaDownloadAgent::StopDownload(EFileTransferEndReason reason)
{
    CFunctionSwitch fs("MDA::STD");
    // Set before the agent is closed, so that its end callback ends the set and does not go on to
    // the next file.
    m_iState = MDS_ENDED;
    // The exchange gives the token to one caller only, so two stops do not close the same agent
    // twice. With no transfer running, just the local file is closed and the owner is not called.
    int id = m_iRunningAgent.exchange(0);
    // The agent tells this one the end, which reaches the owner.
    if (id != 0 && m_pdacAgents)
        m_pdacAgents->CloseDownloadAgent(id, reason);
    else
        CloseOwnFile();
}

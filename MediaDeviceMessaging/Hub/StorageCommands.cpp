// The storage commands of monitors on the server's recordings.

#include "Hub/StorageCommands.h"


#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Hub/IDeviceAccessChecks.h"
#include "Hub/ILocalStorage.h"
#include "Hub/IMonitorMessageDistribution.h"
#include "Hub/IProtocolLog.h"
#include "Registry/AccessPermissionTables.h"
#include "Recording/MediaRecorder.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Recording/MediaRecordersCollection.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/LoggerSeverity.h"
#include "Runtime/StateReport.h"
#include "Recording/OldFilesRemover.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MonitorMessage.h"

namespace
{

// Both messages sent from here, the folder listing and the answer to a section request, go to the
// distribution with this same value.
const int LIST_SEND_FLAGS = 4;
// The listing gives up the processor before every eighth description it reads.
const int DESCRIPTIONS_PER_YIELD = 8;
// Ties a description to its recording: the listing cuts this ending off to get the base name,
// while access checks, deletion and renaming append it to a base name to find the description
// again.
const wchar_t DESCRIPTION_EXTENSION[] = L".mfd";
// Must stay equal to the number of characters in DESCRIPTION_EXTENSION, because the listing cuts
// that many off the end of each description's name.
const size_t DESCRIPTION_EXTENSION_LENGTH = 4;

// A name that cannot travel in an XML attribute as it is (control characters) is never listed.
bool IsListableName(const std::wstring& name)
{
    // Rejects codes 0 to 31 and 127, so a tab or a line break inside a name is enough to leave the
    // item out of the list.
    for (wchar_t c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    // An empty name passes the loop untouched, so it is refused here.
    return !name.empty();
}

// A regular file itself, not a symbolic link to one.
bool IsRegularFile(const std::wstring& path)
{
    // lstat reports on the link itself, so a link fails the S_ISREG test even when its target is a
    // regular file. A path that cannot be examined counts as not regular.
    struct stat info;
    return lstat(mu::WideStringToNarrow(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// For companion files that a recording may lack: absence is fine, but a link, folder or device in
// that place is not.
bool IsRegularOrMissing(const std::wstring& path)
{
    struct stat info;
    // ENOENT alone counts as missing. A failure for another reason, such as no right to search the
    // folder, gives false, so an unknown state is not taken for absence.
    if (lstat(mu::WideStringToNarrow(path).c_str(), &info) != 0)
        return errno == ENOENT;
    return S_ISREG(info.st_mode);
}

// Says whether the name is occupied by anything at all. With lstat a link whose target is gone
// still counts, which matters to a rename that must not land on it.
bool Exists(const std::wstring& path)
{
    struct stat info;
    return lstat(mu::WideStringToNarrow(path).c_str(), &info) == 0;
}

// The root without trailing separators, then one separator, the relative folder and a
// separator when it is not empty.
std::wstring ComposeDirectory(const std::wstring& root, const std::wstring& relative)
{
    std::wstring path = root;
    // The size test keeps a root of "/" from being emptied and also guards back() when the root is
    // empty.
    while (path.size() > 1 && (path.back() == L'/' || path.back() == L'\\'))
        path.pop_back();
    mu::AddFolderSeparator(path);
    if (!relative.empty())
    {
        // For example, root "/rec//" and relative "Device 5" become "/rec/Device 5/". The closing
        // separator is part of the result, because callers append file names to it directly.
        path += relative;
        if (path.back() != L'/' && path.back() != L'\\')
            mu::AddFolderSeparator(path);
    }
    return path;
}

void AddRow(SMonitorMessage& message, const std::wstring& name, EMediaFileType type)
{
    // Fills in the name and the type alone, which is enough for folders, logs and images.
    // Recordings build their own row, with times, channels and duration.
    SMonitorMessage::SMediaFile row;
    row.m_wsName = name;
    row.m_emftMediaFileType = type;
    message.m_vMediaFiles.push_back(row);
}

// Names of the directory's files ending in the suffix, sorted; the scan's answer in found.
std::vector<std::wstring> FindSortedFiles(const std::wstring& directory, const wchar_t* suffix, int& found)
{
    std::vector<std::wstring> names;
    // The answer of FindFiles is kept apart from the names because the listing later tests it
    // against zero to choose its warning.
    found = mu::FindFiles(directory.c_str(), suffix, names);
    mu::SortFileNames(names);
    return names;
}

} // namespace

// ---- helpers ----

bool CStorageCommands::LoggerTakes(IBaseLogger::Severity severity) const
{
    return LoggerWants(m_log.GetLogger(), severity);
}

// May be null, so callers test the result before they use it.
CMediaRecordersCollection* CStorageCommands::Recorders() const
{
    return m_storage.GetMediaRecordersCollection();
}

void CStorageCommands::LogStorageWarning(const wchar_t* text,
                                         std::initializer_list<std::pair<const wchar_t*, std::wstring>> params)
{
    // Tested first, so that no record is put together when the logger does not take warnings.
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    for (const auto& param : params)
        record.AddParameter(param.first, param.second.c_str());
    record.Send(m_log.GetLogger(), IBaseLogger::SEV_WARNING);
}

// Gate for commands whose right can be judged before any file is looked at. Of the command types
// only CT_CLONE_MEDIA_SECTION is judged here; the others pass and are checked in their own
// methods, and so does a command without a sender or from a link the server opened.
bool CStorageCommands::IsStorageCommandSenderPermitted(const SCaptureDeviceCommand& command,
                                                       CMessagingConnnectionContext* sender)
{
    // The machine role comes from the peer: whatever it says, a command that came over a
    // connection is checked. Lists, renames and deletions decide per row and per file; a
    // section is cut from the source device's recordings into a new one.
    if (!sender || sender->IsServerOpenedLink() || command.m_ectType != SCaptureDeviceCommand::CT_CLONE_MEDIA_SECTION)
        return true;
    // The right is asked on the source device, whose recordings are cut, and not on the
    // m_iDeviceID of the command.
    if (m_access.VerifyFeatureContextPermissions(command.m_iSourceDeviceID, EDF_MODIFY_RECORDINGS, sender))
        return true;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        // The command name can be null, in which case an empty text is logged.
        const wchar_t* name = command.GetCommandName();
        CXMLLogMessage record(L"Storage command permission denied");
        record.AddParameter(L"Command", name ? name : L"");
        record.AddParameter(L"MachineRole", static_cast<int>(command.m_emrMachineRole));
        sender->AppendMinimalConnectionParameters(record);
        record.Send(m_log.GetLogger(), IBaseLogger::SEV_WARNING);
    }
    return false;
}

// Reads the device number from the first section of a relative folder, and gives 0 when that
// section does not name a device. "Device 12" and "Device 12/2024" give 12; "Device 12b", "Device
// 0" and "Archive" give 0.
int CStorageCommands::GetStoredFolderDevice(const std::wstring& relative)
{
    static const wchar_t PREFIX[] = L"Device ";
    // The array size includes the closing null character, so one is taken off: 8 elements make a
    // prefix of 7 characters.
    const size_t prefixLength = sizeof(PREFIX) / sizeof(PREFIX[0]) - 1;
    if (relative.compare(0, prefixLength, PREFIX) != 0)
        return 0;
    long long device = 0;
    size_t i = prefixLength;
    for (; i < relative.size() && relative[i] != L'/' && relative[i] != L'\\'; ++i)
    {
        // The range test comes before the multiplication, so the value never outgrows long long.
        // For 21474836480, the first ten digits give 2147483648, which is above INT_MAX, and the
        // eleventh digit ends the parse with 0.
        if (relative[i] < L'0' || relative[i] > L'9' || device > INT_MAX)
            return 0;
        device = device * 10 + (relative[i] - L'0');
    }
    // The loop can end on a number just above INT_MAX when no further digit follows, so the range
    // is tested once more before the cast.
    return i > prefixLength && device > 0 && device <= INT_MAX ? static_cast<int>(device) : 0;
}

// Decides by the folder's name alone. A folder that names no device is open to the connection at
// this point; the listing still checks the files inside it one by one.
bool CStorageCommands::MayReadStoredFolder(CMessagingConnnectionContext* connection, const std::wstring& relative)
{
    int device = GetStoredFolderDevice(relative);
    return device == 0 || m_access.VerifyFeatureContextPermissions(device, EDF_PLAYBACK, connection);
}

// Turns a command's storage source and relative folder into a full path ending in a separator. An
// empty string means refused, whether for a missing configuration, an invalid folder, an unset
// root or a path that leads outside, and callers must test for it before appending a name.
std::wstring CStorageCommands::GetCheckedStorageDirectory(const SCaptureDeviceCommand& command,
                                                          const std::wstring& relative)
{
    CMediaRecorderConfiguration* configuration = m_storage.GetLocalRecorderConfigPtr();
    // The relative text is checked before it is joined to the root, so an invalid one never
    // reaches the file system.
    if (!configuration || !mu::IsValidOneWayRelativeFolder(relative))
        return std::wstring();
    const std::wstring& root = configuration->GetRootDir(command.m_eftcStorageSource);
    // With an empty root, the composed path would no longer be tied to a configured storage
    // folder.
    if (root.empty())
        return std::wstring();
    std::wstring path = ComposeDirectory(root, relative);
    // Symbolic links inside the tree may not lead out of it.
    if (!mu::IsResolvedPathInsideOrEqual(mu::ResolveRealPath(root), mu::ResolveRealPath(path)))
        return std::wstring();
    return path;
}

// ---- Category roots ----

bool CStorageCommands::GetFileTransferCategoryRootDirectory(EFileTransferCategory category, std::wstring& root)
{
    // Software updates take their root from a configuration of their own; recordings and downloads
    // share the recorder's.
    if (category == EFTC_SOFTWARE_UPDATE)
    {
        CSoftwareUpdatesConfiguration* updates = m_storage.GetSoftwareUpdatesConfigPtr();
        if (!updates)
            return false;
        root = updates->GetRootDirectory();
        return true;
    }
    // Any other category has no root here and is refused before the recorder's configuration is
    // asked.
    if (category != EFTC_RECORDING && category != EFTC_DOWNLOADS)
        return false;
    CMediaRecorderConfiguration* configuration = m_storage.GetLocalRecorderConfigPtr();
    if (!configuration)
        return false;
    // Success means that a configuration was there, not that a root is set: the text may be empty,
    // and the access check below tests for that separately.
    root = configuration->GetRootDir(category);
    return true;
}

// ---- Access to a stored file ----

bool CStorageCommands::IsLocalServerFileAccessAllowed(CMessagingConnnectionContext* connection,
                                                      EFileTransferCategory category, const std::wstring& directory,
                                                      const std::wstring& name, const std::wstring& action,
                                                      EDeviceFeature feature, EDeviceAccessLevel required)
{
    // The hub's own requests and the links it opened itself hold every right.
    if (!connection || connection->IsServerOpenedLink())
        return true;
    // The check runs in two steps: first the file is tied to a device and a feature, then the
    // connection's rights are compared with them. A refusal text left null at the end means that
    // access is granted.
    std::wstring root;
    // Without a usable root the file is never opened for identification, and the request ends as
    // unidentified.
    bool rooted = GetFileTransferCategoryRootDirectory(category, root) && !root.empty();
    std::wstring folder = ComposeDirectory(root, directory);
    std::wstring file = folder + name;
    int device = 0;
    EDeviceFeature fileFeature = EDF_UNDEFINED;
    const wchar_t* refusal = nullptr;
    // A recording's base name is known by its own description.
    std::wstring description = file + DESCRIPTION_EXTENSION;
    bool identified =
        rooted && (IsRegularFile(description)
                       ? CMediaRecorder::GetFileAssociatedDeviceAndFeatures(description, device, fileFeature)
                       : CMediaRecorder::GetFileAssociatedDeviceAndFeatures(file, device, fileFeature));
    // A file that cannot be identified is refused whatever rights the connection holds, since
    // there is no device or feature to check them against.
    if (!identified)
        refusal = L"Server file access denied of unidentified file";
    else if (device < 1)
    {
        // A file that belongs to no device is judged by the connection's default access level.
        // This is the one place where the required level counts; for a device's file the feature
        // decides instead.
        if (!CAccessPermissionTables::IsAccessPermitted(m_access.GetDefaultAccessLevel(connection), required))
            refusal = L"Server file access denied by default permission";
    }
    else if (!m_access.VerifyFeatureContextPermissions(device, feature != EDF_UNDEFINED ? feature : fileFeature,
                                                    connection))
        refusal = L"Server file access denied by device feature";
    if (!refusal)
        return true;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(refusal);
        record.AddParameter(L"Directory", folder.c_str());
        record.AddParameter(L"File", name.c_str());
        // Before identification succeeds the device number means nothing, so it is logged only
        // when a real device was found.
        if (identified && device >= 1)
            record.AddParameter(L"Device", device);
        record.AddParameter(L"Action", action.c_str());
        connection->AppendMinimalConnectionParameters(record);
        record.Send(m_log.GetLogger(), IBaseLogger::SEV_WARNING);
    }
    return false;
}

// ---- Listing ----

bool CStorageCommands::SendRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender)
{
    CFunctionSwitch fs("MPM::SRL");
    const std::wstring& relative = command.m_wsDirectory;
    CMediaRecorderConfiguration* configuration = m_storage.GetLocalRecorderConfigPtr();
    // A missing configuration and an unset root both end as an empty text. The request is then
    // still answered, with a list that has no rows and zero free space.
    std::wstring root = configuration ? configuration->GetRootDir(command.m_eftcStorageSource) : std::wstring();
    std::wstring directory = root.empty() ? std::wstring() : ComposeDirectory(root, relative);
    // The folder text is judged even when there is no root, so an invalid one is refused instead
    // of being answered with an empty list.
    bool accepted = mu::IsValidOneWayRelativeFolder(relative);
    if (accepted && !directory.empty())
    {
        // A folder that does not resolve is listed as empty; one that resolves outside the
        // root is refused.
        std::string resolved = mu::ResolveRealPath(directory);
        if (!resolved.empty() && !mu::IsResolvedPathInsideOrEqual(mu::ResolveRealPath(root), resolved))
            accepted = false;
        else if (resolved.empty())
            directory.clear();
    }
    if (!accepted)
    {
        LogStorageWarning(L"Send recordings list - invalid relative directory", {{L"Directory", relative}});
        return false;
    }

    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_MEDIA_FILES_LIST;
    // The device, monitors chain, folder and receive token are copied from the command, so that
    // the answer can be matched to its request.
    message.m_iDeviceID = command.m_iDeviceID;
    message.m_wsMonitorsChain = command.m_wsMonitorsChain;
    message.m_wsDirectory = relative;
    message.m_iReceiveToken = command.m_iReceiveToken;
    message.m_eshtStorageHostType = command.GetStorageHostTypeByMachineRole();
    message.m_eftcStorageSource = command.m_eftcStorageSource;
    unsigned long long total = 0;
    unsigned long long free = 0;
    bool measured = !root.empty() && m_storage.MeasureStorageDiskSpace(root.c_str(), total, free);
    // The shift divides by 1048576: 5368709120 free bytes become 5120 megabytes. A failed
    // measurement is reported as 0.
    unsigned long long megabytes = measured ? free >> 20 : 0;
    // The comparison is made in the unsigned 64-bit type before the cast, so a huge disk is
    // reported as INT_MAX and not as a negative number.
    message.m_iFreeSpaceMBytes =
        megabytes > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(megabytes);

    // Rows of a device are listed only for a sender that may use the feature on it.
    auto allowed = [&](int device, EDeviceFeature feature) {
        // A listing without a sender is not filtered. A sender whose link the server opened gets
        // no exception in this lambda, unlike in IsLocalServerFileAccessAllowed.
        return !sender || m_access.VerifyFeatureContextPermissions(device, feature, sender);
    };
    // Stays -1 when the folder is never scanned, which the warnings at the end tell apart from a
    // scan that found nothing.
    int descriptionsFound = -1;
    int recordingsListed = 0;
    // A folder that was not resolved skips all five groups, but the message is still sent. The
    // groups are added in a fixed order, each sorted within itself.
    if (!directory.empty())
    {
        // 1. Folders.
        std::vector<std::wstring> folders;
        mu::FindSubDirectories(directory.c_str(), folders);
        mu::SortFileNames(folders);
        // A device's own folder is shown only to whoever may play its recordings back.
        for (const std::wstring& name : folders)
            if (IsListableName(name) &&
                (!sender || MayReadStoredFolder(sender, relative.empty() ? name : relative + L"/" + name)))
                AddRow(message, name, MFT_FILES_FOLDER);

        // 2. Text logs.
        int found = 0;
        for (const std::wstring& name : FindSortedFiles(directory, L".txt", found))
        {
            // The directory already ends in a separator, so the name is appended as it is.
            if (!IsListableName(name) || !IsRegularFile(directory + name))
                continue;
            // Starts again at 0 for each file. The name tests below supply the device whose rights
            // are then checked.
            int device = 0;
            EMediaFileType type;
            EDeviceFeature feature;
            // The first matching test decides both the row's type and the feature asked for, so
            // the two must be kept in step when a kind of log is added. A text file that matches
            // none is left out.
            if (COldFilesRemover::IsLocationsLogFile(name, device))
            {
                type = MFT_LOCATIONS_LOG_FILE;
                feature = EDF_VIEW_LOCATION;
            }
            else if (COldFilesRemover::IsEventsLogFile(name, device))
            {
                type = MFT_EVENTS_LOG_FILE;
                feature = EDF_VIEW_EVENTS;
            }
            else if (COldFilesRemover::IsDebugLogFile(name, device))
            {
                type = MFT_DEBUG_LOG_FILE;
                feature = EDF_VIEW_LOG;
            }
            else if (COldFilesRemover::IsTransfersListFile(name, device))
            {
                type = MFT_TRANSFERS_LIST_FILE;
                feature = EDF_VIEW_FILE_TRANSFERS;
            }
            else
                continue;
            if (allowed(device, feature))
                AddRow(message, name, type);
        }

        // 3. Automatic images.
        for (const std::wstring& name : FindSortedFiles(directory, L".jpg", found))
        {
            int device = 0;
            if (IsListableName(name) && IsRegularFile(directory + name) &&
                COldFilesRemover::IsAutoImageFile(name, device) && allowed(device, EDF_VIEW_EVENTS))
                AddRow(message, name, MFT_JPG_IMAGE_FILE);
        }

        // 4. Modem diagnostic logs, sorted together.
        std::vector<std::wstring> logs;
        // The three scans collect into one vector, and sorting happens once after the loop; this
        // relies on FindFiles adding to the names already there.
        for (const wchar_t* suffix : {L".log", L".bin", L".dml"})
            mu::FindFiles(directory.c_str(), suffix, logs);
        mu::SortFileNames(logs);
        for (const std::wstring& name : logs)
        {
            // The name test yields no device for these logs, so the right is asked for device 0.
            if (IsListableName(name) && IsRegularFile(directory + name) &&
                COldFilesRemover::IsModemDiagnosticsLogFile(name) && allowed(0, EDF_VIEW_LOG))
                AddRow(message, name, MFT_MODEM_DIAGNOSTIC_LOG_FILE);
        }

        // 5. Recordings, by their descriptions.
        std::vector<std::wstring> descriptions = FindSortedFiles(directory, DESCRIPTION_EXTENSION, descriptionsFound);
        for (size_t i = 0; i < descriptions.size(); ++i)
        {
            const std::wstring& file = descriptions[i];
            // Counted from one and over all descriptions, including those skipped below: the
            // yields come at indexes 7, 15, 23 and so on.
            if ((i + 1) % DESCRIPTIONS_PER_YIELD == 0)
                mu::ThreadContextSwitch("media recordings list");
            // A file called just ".mfd" would leave an empty base name, so the name must be longer
            // than the extension.
            if (!IsListableName(file) || file.size() <= DESCRIPTION_EXTENSION_LENGTH)
                continue;
            std::wstring base = file.substr(0, file.size() - DESCRIPTION_EXTENSION_LENGTH);
            SMonitorMessage::SMediaFile row;
            bool localDevice = false;
            // The description and the index are read: neither may be a link or a special file.
            bool read = IsRegularFile(directory + file) && IsRegularOrMissing(directory + base + L".mif") &&
                        IsRegularOrMissing(directory + base + L".index") &&
                        CMediaRecorder::GetMediaFileStatus(directory + base, row.m_emftMediaFileType,
                                                           row.m_wsStartingTime, row.m_wsEndingTime, row.m_iDuration,
                                                           row.m_wsMediaFileExtension, row.m_iDeviceID,
                                                           row.m_iVideoChannel, row.m_iAudioChannel, localDevice);
            // The type is only meaningful when the read succeeded, so the failure is tested first.
            // A readable description of another media type is rejected as well.
            if (!read || (row.m_emftMediaFileType != MFT_AUDIO_FILE && row.m_emftMediaFileType != MFT_VIDEO_FILE &&
                          row.m_emftMediaFileType != MFT_MIXED_FILE))
            {
                LogStorageWarning(L"Media file with bad status rejected from list",
                                  {{L"Directory", directory}, {L"File", file}});
                continue;
            }
            // The device comes from the recording's own description, not from the folder it lies
            // in, so one folder may show some of its recordings and hide others.
            if (!allowed(row.m_iDeviceID, EDF_PLAYBACK))
            {
                LogStorageWarning(L"Media file with no permission rejected from list",
                                  {{L"Directory", directory}, {L"File", file}});
                continue;
            }
            // The row carries the name without extension, which is the form DeleteRecording and
            // RenameRecording expect back: they append the description's extension themselves.
            row.m_wsName = base;
            message.m_vMediaFiles.push_back(row);
            ++recordingsListed;
        }
    }
    // Covers descriptions that were found but all rejected, and also a folder that was never
    // scanned, where the value is still -1. A folder without descriptions that shows other rows
    // gives no warning.
    if (recordingsListed == 0 && descriptionsFound != 0)
        LogStorageWarning(L"No media files confirmed.", {{L"Directory", directory}});
    else if (message.m_vMediaFiles.empty())
        LogStorageWarning(L"Empty directory items list.", {{L"Directory", directory}});
    return m_monitors.DistributeMonitorMessage(message, LIST_SEND_FLAGS);
}

// ---- Deleting and renaming ----

bool CStorageCommands::DeleteDirectory(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender)
{
    CFunctionSwitch fs("MPM::DD");
    const std::wstring& relative = command.m_wsDirectory;
    if (!mu::IsValidOneWayRelativeFolder(relative))
    {
        LogStorageWarning(L"Delete directory invalid relative directory", {{L"Directory", relative}});
        return false;
    }
    // Written before the permission is checked, so this record shows that a deletion was asked for
    // and not that it took place.
    LogStorageWarning(L"Delete Recording Directory Manually", {{L"Directory", relative}});
    // A whole folder goes only for an administrator of this server.
    if (sender &&
        !CAccessPermissionTables::IsAccessPermitted(m_access.GetDefaultAccessLevel(sender), EDAL_LEVEL_ADMINISTRATIVE))
    {
        LogStorageWarning(L"Delete directory permission denied", {{L"Directory", relative}});
        return false;
    }
    // The resolved path serves only as a test here; the removal below works from the relative
    // folder and the storage source.
    if (GetCheckedStorageDirectory(command, relative).empty())
    {
        LogStorageWarning(L"Delete directory invalid relative directory", {{L"Directory", relative}});
        return false;
    }
    // Without a recorders collection nothing is removed, and the command fails just as it does
    // when no file could be deleted.
    int removed = Recorders() ? Recorders()->RemoveAllFiles(relative, command.m_eftcStorageSource) : 0;
    if (removed == 0)
        return false;
    // The deleted folder cannot be listed any more, so a copy of the command is pointed at its
    // parent and used for the refreshed list.
    SCaptureDeviceCommand parent(command);
    // The listing needs no extra data, so pointer and size are cleared together and the copy does
    // not refer to the original's buffer.
    parent.m_pExtraData = nullptr;
    parent.m_iExtraDataSize = 0;
    // The closing separator goes first, so that the section removed next is the folder's own name:
    // "Device 5/2024/" becomes "Device 5/2024" and then "Device 5".
    mu::RemoveLastFolderSeparator(parent.m_wsDirectory);
    std::wstring section;
    mu::RemoveLastFolderNameSection(parent.m_wsDirectory, section);
    // The result of the listing is ignored: the files are gone, so the command succeeds even if
    // the list could not be sent.
    SendRecordingsList(parent, sender);
    return true;
}

bool CStorageCommands::DeleteRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender)
{
    CFunctionSwitch fs("MPM::DR");
    std::wstring directory = GetCheckedStorageDirectory(command, command.m_wsDirectory);
    if (directory.empty())
    {
        LogStorageWarning(L"Delete recording invalid relative directory", {{L"Directory", command.m_wsDirectory}});
        return false;
    }
    const std::wstring& name = command.m_wsName;
    // The name is joined to the checked directory as plain text, so it must be a single file name;
    // a path inside it would undo the folder check.
    if (!mu::IsValidNonPathFileName(name))
    {
        LogStorageWarning(L"Delete recording invalid file name", {{L"Filename", name}});
        return false;
    }
    LogStorageWarning(L"Delete Recording Manually", {{L"Directory", directory}, {L"File", name}});
    // Only a recording's file set goes: a name without its own description is no recording.
    std::wstring description = directory + name + DESCRIPTION_EXTENSION;
    if (!IsRegularFile(description))
    {
        LogStorageWarning(L"Delete recording without description refused",
                          {{L"Directory", directory}, {L"File", name}});
        return false;
    }
    // The collection is asked by the full path of the description, which stands for the whole file
    // set.
    if (Recorders() && Recorders()->IsFileBeingWritten(description))
    {
        LogStorageWarning(L"Delete recording being written refused", {{L"Directory", directory}, {L"File", name}});
        return false;
    }
    // The active level counts only for a recording without a device; otherwise the right to modify
    // recordings on its device decides.
    if (sender && !IsLocalServerFileAccessAllowed(sender, command.m_eftcStorageSource, command.m_wsDirectory, name,
                                                  L"Delete File", EDF_MODIFY_RECORDINGS, EDAL_LEVEL_ACTIVE))
        return false;
    if (!CMediaRecorder::DeleteMediaFiles(directory, name))
        return false;
    // The command still names the folder of the deleted recording, so it can be reused unchanged
    // to send the refreshed list.
    SendRecordingsList(command, sender);
    return true;
}

bool CStorageCommands::RenameRecording(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender)
{
    CFunctionSwitch fs("MPM::RR");
    std::wstring directory = GetCheckedStorageDirectory(command, command.m_wsDirectory);
    if (directory.empty())
    {
        LogStorageWarning(L"Rename recording invalid relative directory", {{L"Directory", command.m_wsDirectory}});
        return false;
    }
    const std::wstring& name = command.m_wsName;
    if (!mu::IsValidNonPathFileName(name))
    {
        LogStorageWarning(L"Rename recording invalid file name", {{L"Filename", name}});
        return false;
    }
    const std::wstring& newName = command.m_wsNewName;
    // The new name gets the same test as the old one, because it too is joined to the directory
    // and must not move the files elsewhere.
    if (!mu::IsValidNonPathFileName(newName))
    {
        LogStorageWarning(L"Rename recording invalid new file name", {{L"Filename", newName}});
        return false;
    }
    std::wstring description = directory + name + DESCRIPTION_EXTENSION;
    if (!IsRegularFile(description))
    {
        LogStorageWarning(L"Rename recording without description refused",
                          {{L"Directory", directory}, {L"File", name}});
        return false;
    }
    // Access is judged by the existing recording under its old name; the new name has no
    // description that could identify a device.
    if (sender && !IsLocalServerFileAccessAllowed(sender, command.m_eftcStorageSource, command.m_wsDirectory, name,
                                                  L"Rename File", EDF_MODIFY_RECORDINGS, EDAL_LEVEL_ACTIVE))
        return false;
    if (Recorders() && Recorders()->IsFileBeingWritten(description))
    {
        LogStorageWarning(L"Rename recording being written refused", {{L"Directory", directory}, {L"File", name}});
        return false;
    }
    // Two sets under one name would mix their files.
    if (Exists(directory + newName + DESCRIPTION_EXTENSION))
    {
        LogStorageWarning(L"Rename recording new name taken", {{L"Directory", directory}, {L"Filename", newName}});
        return false;
    }
    // The name check and the rename are separate steps, so the check must stay ahead of this call
    // and its result must be acted on before anything is renamed.
    if (!CMediaRecorder::RenameMediaFiles(directory, name, newName))
        return false;
    SendRecordingsList(command, sender);
    return true;
}

// ---- Sections ----

bool CStorageCommands::ExtractMediaSection(const SCaptureDeviceCommand& command, CMessagingConnnectionContext* sender)
{
    CFunctionSwitch fs("MPM::EMS");
    // Here the sender's right has to be settled before the extraction, which creates a new
    // recording.
    if (!IsStorageCommandSenderPermitted(command, sender))
        return false;
    SMonitorMessage reply;
    // The extraction fills in the reply itself, so a failure leaves nothing to send, and the
    // sender gets no message from this method.
    if (!CMediaRecorder::ExtractMediaSection(command, m_storage.GetLocalRecorderConfigPtr(), reply))
    {
        LogStorageWarning(L"Media section request without time or valid folder",
                          {{L"Directory", command.m_wsDirectory}, {L"Name", command.m_wsName}});
        return false;
    }
    // Unlike after a deletion or a rename, the result of sending is returned, so false can also
    // mean that the section was made but its answer was not distributed.
    return m_monitors.DistributeMonitorMessage(reply, LIST_SEND_FLAGS);
}

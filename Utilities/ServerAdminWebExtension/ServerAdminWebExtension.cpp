/*
 * Joins the administration settings to the running hub: loads the settings file, brings values
 * within their bounds, hands them to the hub and its recorder, and writes changes back.
 * SetProtocolManagement has to come before InitFromDataFolder, because loading works on
 * configurations lent by the hub and the hub-dependent steps are skipped without one.
 * PerformPostLoadingOperations then builds on the loaded settings. Later changes set dirty flags
 * that one delayed task on the main scheduler turns into a single write. ReleaseResources saves
 * while the hub is still attached, then undoes the links. The hub pointer, scheduler, TLS
 * installation, restart and recorder status each have a mutex of their own.
 */
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "Data/DailyDebugLog.h"
#include "Data/LogRecorder.h"
#include "Data/XMLLogMessage.h"
#include "Hub/LoginFailureLimiter.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Recording/DigitalSignature.h"
#include "Recording/MP4FileFormatWriter.h"
#include "Recording/MediaRecorder.h"
#include "Recording/MediaRecordersCollection.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceInformationExchange.h"
#include "Registry/EventsHistory.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MediaRecorderStatus.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/DeviceIDsSet.h"
#include "Runtime/ExceptionReport.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SecretText.h"
#include "Runtime/StateReport.h"
#include "Runtime/TextSearch.h"
#include "Security/DEREncoding.h"
#include "Security/StdSecureSession.h"
#include "Security/TLSServerCredentials.h"
#include "Storage/FileDownloadsConfiguration.h"
#include "Storage/SoftwareUpdatesConfiguration.h"
#include "ServerAdminWebExtension/SessionCookiesMap.h"
#include "ServerAdminWebExtension/SettingLimits.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "UserAreaWebExtension/UserAreaManagement.h"

// Apart from the cookie map, which the extension owns outright, the collaborators start as null
// and arrive later through setters. Methods therefore test the hub, scheduler, logger and device
// cache before using them, and a partly connected extension can still be torn down.
CServerAdminWebExtension::CServerAdminWebExtension()
    : m_pmpmHub(nullptr),
      m_pxlLogger(nullptr),
      m_pncpNetworkProvider(nullptr),
      m_plrLogRecorder(nullptr),
      m_pddlDailyDebugLog(nullptr),
      m_pcbCustomBehavior(nullptr),
      m_puamUserArea(nullptr),
      m_pisScheduler(nullptr),
      m_psSaveable(nullptr),
      m_pcdieDeviceInformation(nullptr),
      m_pscmCookies(new CSessionCookiesMap())
{
}

CServerAdminWebExtension::~CServerAdminWebExtension()
{
    // Has to run before the cookie map is deleted: it ends in SetProtocolManagement(nullptr) and
    // ScheduleTasks(nullptr), and both still call into m_pscmCookies.
    ReleaseResources();
    delete m_pscmCookies;
}

// Swaps the counted reference on the hub. Passing null detaches, which is how ReleaseResources
// uses it; the base class and the cookie map are told in the same call, so that neither goes on
// working with the hub that was let go.
void CServerAdminWebExtension::SetProtocolManagement(CMessagingProtocolManagement* hub)
{
    // The new reference is taken before the old one is given up. If the same hub is set again, its
    // count goes up and then down and cannot touch zero in between.
    if (hub)
        hub->AddRef();
    CMessagingProtocolManagement* previous;
    {
        std::lock_guard<std::mutex> lock(m_mtxHub);
        previous = m_pmpmHub;
        m_pmpmHub = hub;
    }
    // Released after the lock has ended, because the last Release may run the hub's whole
    // teardown, which should not happen while m_mtxHub is held.
    if (previous)
        previous->Release();
    SetMessagingProtocol(hub);
    // The cookies age on the hub's clock.
    m_pscmCookies->SetClock(hub ? hub->GetClock() : nullptr);
}

void CServerAdminWebExtension::SetLogRecorder(CLogRecorder* recorder)
{
    // Same order as for the hub: AddRef first, so that setting the recorder already held does not
    // drop its last reference.
    if (recorder)
        recorder->AddRef();
    if (m_plrLogRecorder)
        m_plrLogRecorder->Release();
    m_plrLogRecorder = recorder;
    m_spsStorage.SetLoggingParameters(recorder);
}

// Loads the settings and applies them, in an order that matters: attach the hub's objects, load,
// resolve relative roots, fill in defaults, limit the numbers, then pass the results on and start
// recording. Without a hub the file is still loaded and the general settings are still limited,
// but the block that configures connections, ports and recording is left out.
void CServerAdminWebExtension::InitFromDataFolder(const std::wstring& dataFolder)
{
    CFunctionSwitch fs("SAWE::IFDF");
    m_wsDataFolder = dataFolder;
    m_spsStorage.SetFilePaths(dataFolder + L"ServerParameters.xml", dataFolder + L"ServerParameters.bak");
    // From here on SaveSettings has something to write to; before this assignment it returns
    // false.
    m_psSaveable = &m_spsStorage;
    // The storage works on the hub's own tables and configurations, so they are attached before
    // Load. The steps below then read the loaded values straight from the hub's recorder
    // configuration.
    m_spsStorage.SetAccessPermissionTables(m_pmpmHub ? m_pmpmHub->GetAccessPermissionTables() : nullptr);
    m_spsStorage.SetRecorderConfiguration(m_pmpmHub ? m_pmpmHub->GetLocalRecorderConfigPtr() : nullptr);
    m_spsStorage.SetSoftwareUpdatesConfiguration(m_pmpmHub ? m_pmpmHub->GetSoftwareUpdatesConfigPtr() : nullptr);
    m_spsStorage.Load();
    // Runs before SetDefaultParameters: a relative root from the file becomes absolute here, while
    // an empty one is left empty so that the default step can recognise it and put a folder below
    // the data folder in its place.
    ResolveStorageRoots();
    // The daily debug log's size bound is one of the logging settings.
    if (m_pddlDailyDebugLog && m_plrLogRecorder)
        m_pddlDailyDebugLog->SetMaxFileSize(m_plrLogRecorder->GetMaxDebugLogFileBytes());
    SetDefaultParameters();
    if (m_plrLogRecorder)
        m_plrLogRecorder->m_iMaxNumberOfLogMessages =
            LimitSetting(L"Log messages", m_plrLogRecorder->m_iMaxNumberOfLogMessages.load(), 1,
                         settinglimits::MaxLogMessages());
    if (CMediaRecorderConfiguration* recorder = m_pmpmHub ? m_pmpmHub->GetLocalRecorderConfigPtr() : nullptr)
        recorder->m_iBufferSize = LimitSetting(L"Recording buffer size", recorder->m_iBufferSize.load(), 0,
                                               settinglimits::MaxRecordingBufferBytes());
    // The software updates catalogue as the loaded settings name it.
    if (m_pmpmHub)
        m_pmpmHub->RebuildSoftwareUpdatesMap();

    CServerAdminSettings* settings = m_spsStorage.GetServerAdminSettings();
    std::string passPhrase;
    settings->GetSignaturePassPhrase(passPhrase);
    // An empty pass phrase means none has been stored yet. If creating one fails,
    // PublishSignatureKey below returns early on a pass phrase that is still empty, and start-up
    // goes on.
    if (passPhrase.empty())
        CreateSignaturePassPhrase(passPhrase);
    if (settings->GetUsersFolder().empty())
        settings->SetUsersFolder(dataFolder + L"Users");
    settings->SetMaxExportMegabytes(LimitSetting(L"Export megabytes", settings->GetMaxExportMegabytes(), 1,
                                                 CServerAdminSettings::MAX_EXPORT_MEGABYTES));
    settings->SetNumInputThreads(LimitSetting(L"Input threads", settings->GetNumInputThreads(),
                                              CServerAdminSettings::MIN_INPUT_THREADS,
                                              CServerAdminSettings::MAX_INPUT_THREADS));
    settings->SetBinaryPacketsPoolSize(LimitSetting(L"Binary packets pool size", settings->GetBinaryPacketsPoolSize(),
                                                    CServerAdminSettings::MIN_BINARY_PACKETS_POOL_SIZE,
                                                    CServerAdminSettings::MAX_BINARY_PACKETS_POOL_SIZE));
    settings->SetConnectionPacketsPoolSize(LimitSetting(
        L"Connection packets pool size", settings->GetConnectionPacketsPoolSize(),
        CServerAdminSettings::MIN_CONNECTION_PACKETS_POOL_SIZE, CServerAdminSettings::MAX_CONNECTION_PACKETS_POOL_SIZE));

    if (settings->IsAdminPasswordDefault() && LoggerTakes(IBaseLogger::SEV_WARNING))
        CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING,
                                 L"The administrator password is the default: change it on the administration site");

    if (m_pmpmHub)
    {
        m_pmpmHub->SetLogoutPassword(settings->GetLogoutPassword());
        m_pmpmHub->SetMapScriptAddress(mu::WideStringToNarrow(settings->GetMapScriptAddress()));
        m_pmpmHub->SetBinaryPacketsPoolSize(settings->GetBinaryPacketsPoolSize());
        m_pmpmHub->SetConnectionPacketsPoolSize(settings->GetConnectionPacketsPoolSize());
        m_pmpmHub->AllowInsecureConnections(settings->AreInsecureConnectionsAllowed());
        m_pmpmHub->AllowSecureConnections(settings->AreSecureConnectionsAllowed());
        settings->SetMaxPlaybacks(LimitSetting(L"Playback agents", settings->GetMaxPlaybacks(), 1,
                                               CServerAdminSettings::MAX_PLAYBACKS));
        // The ceiling is the total as limited just above, not the stored one, so a single monitor
        // cannot be granted more than the server as a whole. With an accepted total of 4, a stored
        // 10 per monitor becomes 4. Uploads and downloads per connection follow the same pattern,
        // so the total has to be limited first each time.
        settings->SetMaxPlaybacksPerMonitor(LimitSetting(L"Playback agents per monitor",
                                                         settings->GetMaxPlaybacksPerMonitor(), 1,
                                                         settings->GetMaxPlaybacks()));
        m_pmpmHub->SetPlaybackAgentLimits(settings->GetMaxPlaybacksPerMonitor(), settings->GetMaxPlaybacks());
        settings->SetMaxUploads(LimitSetting(L"Upload agents", settings->GetMaxUploads(), 1,
                                             CServerAdminSettings::MAX_TRANSFERS));
        settings->SetMaxUploadsPerConnection(LimitSetting(L"Upload agents per connection",
                                                          settings->GetMaxUploadsPerConnection(), 1,
                                                          settings->GetMaxUploads()));
        settings->SetMaxDownloads(LimitSetting(L"Download agents", settings->GetMaxDownloads(), 1,
                                               CServerAdminSettings::MAX_TRANSFERS));
        settings->SetMaxDownloadsPerConnection(LimitSetting(L"Download agents per connection",
                                                            settings->GetMaxDownloadsPerConnection(), 1,
                                                            settings->GetMaxDownloads()));
        m_pmpmHub->SetFileTransferLimits(settings->GetMaxUploadsPerConnection(), settings->GetMaxUploads(),
                                         settings->GetMaxDownloadsPerConnection(), settings->GetMaxDownloads());
        // Here the lower bound is 0, unlike the agent limits above, so a stored zero is passed to
        // the hub unchanged instead of being raised to 1.
        settings->SetMaxConnectionsPerAddress(LimitSetting(L"Connections per address",
                                                           settings->GetMaxConnectionsPerAddress(), 0,
                                                           CServerAdminSettings::MAX_CONNECTIONS_LIMIT));
        settings->SetMaxUnidentifiedConnections(LimitSetting(L"Unidentified connections",
                                                             settings->GetMaxUnidentifiedConnections(), 0,
                                                             CServerAdminSettings::MAX_CONNECTIONS_LIMIT));
        settings->SetMaxUnidentifiedPerAddress(LimitSetting(L"Unidentified connections per address",
                                                            settings->GetMaxUnidentifiedPerAddress(), 0,
                                                            CServerAdminSettings::MAX_CONNECTIONS_LIMIT));
        settings->SetIdentificationSeconds(LimitSetting(L"Identification seconds", settings->GetIdentificationSeconds(),
                                                        0, CServerAdminSettings::MAX_IDENTIFICATION_SECONDS));
        m_pmpmHub->SetConnectionLimits(settings->GetMaxConnectionsPerAddress(),
                                       settings->GetMaxUnidentifiedConnections(),
                                       settings->GetMaxUnidentifiedPerAddress(), settings->GetIdentificationSeconds());
        // At least one pair: an even RTP port and the RTCP port after it.
        int firstRtp = LimitSetting(L"First RTP port", settings->GetFirstRtpPort(), CServerAdminSettings::MIN_RTP_PORT,
                                    CServerAdminSettings::MAX_RTP_PORT - 2);
        // An odd first port moves up to the next even one: 5001 becomes 5002, and the last port
        // must then be at least 5003. The upper bound of MAX_RTP_PORT - 2 leaves room for both the
        // rounding and the partner port, so the minimum for the last port cannot pass
        // MAX_RTP_PORT.
        firstRtp += firstRtp % 2;
        int lastRtp = LimitSetting(L"Last RTP port", settings->GetLastRtpPort(), firstRtp + 1,
                                   CServerAdminSettings::MAX_RTP_PORT);
        settings->SetRtpPorts(firstRtp, lastRtp);
        // The range given to the guest channels ends one below the last port, which keeps the port
        // after the highest RTP port inside the configured range. For 5002 to 5003 that is the
        // single RTP port 5002, with 5003 left for RTCP.
        if (CGuestMonitorChannelsMap* guests = m_pmpmHub->GetGuestMonitorChannelsMap())
            guests->SetUDPPortRange(firstRtp, lastRtp - 1);
        settings->SetLoginBlockSeconds(LimitSetting(L"Login block seconds", settings->GetLoginBlockSeconds(), 1,
                                                    CServerAdminSettings::MAX_LOGIN_BLOCK_SECONDS));
        unsigned long long blockSeconds = static_cast<unsigned long long>(settings->GetLoginBlockSeconds());
        // Seconds become microseconds, so 300 turns into 300,000,000. The widening to 64 bits on
        // the line above is needed because a 32-bit int would already overflow from 2,148 seconds
        // on.
        m_pmpmHub->GetLoginFailureLimiter()->SetBlockTime(blockSeconds * 1000000ULL);
        if (CMediaRecorderConfiguration* recorder = m_pmpmHub->GetLocalRecorderConfigPtr())
        {
            // From here the order counts. The recorder gets its pass phrase before StartRecording
            // can open new sets, and the device cache is created before the events history is
            // pointed at it.
            SetRootExceptionFilesFolder(recorder->GetRootDir(EFTC_RECORDING).c_str());
            recorder->SetSignaturePassPhrase(passPhrase);
        }
        PublishSignatureKey(passPhrase);
        CreateDeviceInformationExchange();
        StartRecording();
        // The server's events history holds the events of the day, those of earlier runs too;
        // it names the devices from the device information cache, so that a device that has
        // left keeps its name there.
        if (CEventsHistory* events = m_pmpmHub->GetSharedEventsHistory())
        {
            events->InitCurrentLog();
            // CreateDeviceInformationExchange leaves the pointer null when its folder cannot be
            // made; the history then keeps the source it had.
            if (m_pcdieDeviceInformation)
                events->SetLastDeviceStatusSource(m_pcdieDeviceInformation);
        }
        // Trackers of other makers are served from the registrations of the settings.
        m_pmpmHub->SetGuestDeviceInformation(m_spsStorage.GetGuestDevices());
    }
}

// Brings recording back after a start: repair, configuration, buffer, then the recordings that
// were running when the status was last saved. The caller must have a hub set, since it is used
// here without a test. A buffer that cannot be set is logged and does not keep the recordings from
// starting.
void CServerAdminWebExtension::StartRecording()
{
    CFunctionSwitch fs("SAWE::SR");
    CMediaRecorderConfiguration* recorder = m_pmpmHub->GetLocalRecorderConfigPtr();
    if (!recorder)
        return;
    // Sets a previous run left open are mended before any new recording starts.
    RepairInterruptedRecordings(recorder->GetRootDir(EFTC_RECORDING));
    m_pmpmHub->HandleLocalRecordingConfigChange();
    if (!m_pmpmHub->SetRecordingBuffer() && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Recording buffer not set");
        record.AddParameter(L"Buffer size", recorder->m_iBufferSize.load());
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    SMediaRecorderStatus saved = m_spsStorage.GetRecorderStatus();
    if (!saved.m_vRecordings.empty())
        m_pmpmHub->StartRecordersFromSavedStatus(saved);
}

// Walks the recordings tree with an explicit stack instead of recursion and tries to mend each set
// that has an .mfd file. Returns the number of sets repaired; those that look interrupted but
// could not be mended are counted apart and reported in a warning. An empty root gives 0 without
// touching the disk.
int CServerAdminWebExtension::RepairInterruptedRecordings(const std::wstring& root)
{
    if (root.empty())
        return 0;
    // root / ["Device N" /] YYYY / MM Month / DD: the sets lie at most four levels down.
    const int MAX_DEPTH = 4;
    int repaired = 0;
    // MP4 sets cut off before their movie header that cannot be rebuilt are reported.
    int incomplete = 0;
    // The MP4 repair gets the recorder's file encryption key. Without a recorder configuration it
    // is called with an empty text.
    std::wstring key;
    if (CMediaRecorderConfiguration* recorder = m_pmpmHub ? m_pmpmHub->GetLocalRecorderConfigPtr() : nullptr)
        key = recorder->m_feFileEncryption.m_wsKey;
    // Each entry pairs a folder with its depth below the root, the root itself being 0. Entries
    // are taken from the back, so the walk goes deep before it goes wide and the list stays short.
    std::vector<std::pair<std::wstring, int>> folders{{root, 0}};
    while (!folders.empty())
    {
        std::wstring folder = folders.back().first;
        int depth = folders.back().second;
        folders.pop_back();
        mu::AddFolderSeparator(folder);
        std::vector<std::wstring> names;
        mu::FindFiles(folder.c_str(), L".mfd", names);
        for (const std::wstring& name : names)
        {
            // Cuts the four characters of ".mfd" to get the base name the repair functions expect:
            // "a.mfd" in folder "/rec/" gives "/rec/a".
            std::wstring base = folder + name.substr(0, name.size() - 4);
            // The MP4 repair is tried when the first repair reports nothing done, and the question
            // whether the set is interrupted is asked when both have failed. A set is thus counted
            // as repaired or as incomplete, not as both.
            if (CMediaRecorder::RepairInterruptedRecording(base) ||
                CMP4FileFormatWriter::RepairInterruptedRecording(base, key))
                ++repaired;
            else if (CMP4FileFormatWriter::IsInterruptedRecording(base, key))
                ++incomplete;
        }
        // Files at the deepest level have been handled by now, but its subfolders are not entered.
        // In "Device 3/YYYY/MM Month/DD" the day folder has depth 4 and is the last one searched;
        // without the device level the day lies at depth 3.
        if (depth >= MAX_DEPTH)
            continue;
        names.clear();
        mu::FindSubDirectories(folder.c_str(), names);
        for (const std::wstring& name : names)
            folders.emplace_back(folder + name, depth + 1);
    }
    if (repaired > 0 && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Interrupted recordings repaired");
        record.AddParameter(L"Count", repaired);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    if (incomplete > 0 && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Incomplete recordings found");
        record.AddParameter(L"Count", incomplete);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return repaired;
}

// Takes note that the set of running recordings has changed. With a hub the passed status is set
// aside: the flag makes RefreshRecorderStatus ask the recorders themselves at the time of the
// save, so several quick changes end in one up-to-date list.
void CServerAdminWebExtension::HandleLocalRecordingStatusChange(const SMediaRecorderStatus& status)
{
    // The running recordings go into the file, so that a restart resumes them: with the next
    // coalesced save, as the recorders stand then (a mass start writes the file once, not once
    // per recording). Without a hub the status reported is the one kept.
    {
        CStickyScope hubScope;
        if (GetMessagingProtocol<CMessagingProtocolManagement>(hubScope))
            m_bRecorderStatusDirty = true;
        else
        {
            CMutexProtection lock(m_meRecordingStatus, 0xFFFFFFFFUL);
            m_spsStorage.SetRecorderStatus(status);
        }
    }
    if (m_psSaveable)
        SaveSettingsSoon();
}

// Creates the cache that remembers devices which have left, and registers it with the hub. Does
// nothing if a cache exists or there is no hub. If the folder cannot be created, the pointer stays
// null and GetDeviceStatusRetriever falls back on the hub.
void CServerAdminWebExtension::CreateDeviceInformationExchange()
{
    if (m_pcdieDeviceInformation || !m_pmpmHub)
        return;
    std::wstring folder = m_wsDataFolder + L"Devices";
    if (!mu::CreateDir(folder.c_str()))
        return;
    CCaptureDeviceInformationExchange* cache = new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
    // This is the extension's own reference; ReleaseResources gives it back after taking the cache
    // off the hub.
    cache->AddRef();
    cache->SetMessagingProtocol(m_pmpmHub);
    // The cache is given its hub and folder before it is registered, since the hub may call a
    // registered handler from then on.
    cache->SetDevicesRootDir(folder);
    m_pcdieDeviceInformation = cache;
    m_pmpmHub->RegisterMonitorHandler(cache);
}

// The first start of an installation: the recordings' signature pass phrase is made from the
// secure random source and saved at once.
void CServerAdminWebExtension::CreateSignaturePassPhrase(std::string& passPhrase)
{
    CServerAdminSettings* settings = m_spsStorage.GetServerAdminSettings();
    if (!digisign::CreatePassPhrase(passPhrase))
    {
        if (LoggerTakes(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Signature pass phrase not created");
            record.AddParameter(L"Reason", L"No secure random source");
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        return;
    }
    // The pass phrase goes into the settings before the save is tried. If writing fails, this run
    // still signs with it, and a later successful save can store it; if none succeeds, the next
    // start finds no pass phrase and makes another.
    settings->SetSignaturePassPhrase(passPhrase);
    if (!m_spsStorage.Save() && LoggerTakes(IBaseLogger::SEV_ERROR))
    {
        CXMLLogMessage record(L"Settings file not saved");
        record.AddParameter(L"Setting", L"Signature pass phrase");
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
}

void CServerAdminWebExtension::ResolveStorageRoots()
{
    // A relative root of the settings lies under the program's folder, whatever the working
    // folder of this start.
    auto resolve = [&](std::wstring& root) {
        // Empty roots are left for the defaults, and absolute ones are kept as they stand. Without
        // a program folder a relative root stays relative, so m_wsProgramFolder has to be set
        // before InitFromDataFolder. With "/opt/server" as program folder, "Recordings" becomes
        // "/opt/server/Recordings".
        if (root.empty() || root[0] == L'/' || m_wsProgramFolder.empty())
            return;
        std::wstring folder = m_wsProgramFolder;
        mu::AddFolderSeparator(folder);
        root = folder + root;
    };
    if (CMediaRecorderConfiguration* recorder = m_pmpmHub ? m_pmpmHub->GetLocalRecorderConfigPtr() : nullptr)
    {
        const std::wstring storedRecordings = recorder->GetRootDir(EFTC_RECORDING);
        const std::wstring storedDownloads = recorder->GetDownloadsRoot();
        std::wstring recordings = storedRecordings;
        std::wstring downloads = storedDownloads;
        resolve(recordings);
        resolve(downloads);
        // Compared with the stored text so that the setters are called just for a root that was
        // really changed.
        if (recordings != storedRecordings)
            recorder->SetRootDir(recordings);
        if (downloads != storedDownloads)
            recorder->SetDownloadsRoot(downloads);
    }
    CServerAdminSettings* settings = m_spsStorage.GetServerAdminSettings();
    std::wstring users = settings->GetUsersFolder();
    resolve(users);
    settings->SetUsersFolder(users);
}

// Derives the public half from the pass phrase and gives it, with the base point, to the hub and
// to the log. The pass phrase itself goes to neither. If it is empty or no key can be derived,
// nothing is published.
void CServerAdminWebExtension::PublishSignatureKey(const std::string& passPhrase)
{
    // Whoever checks a recording's signature needs the public key and the base point.
    std::string publicKey;
    if (passPhrase.empty() || !digisign::GetPublicKeyText(passPhrase, publicKey))
        return;
    std::string basePoint = digisign::GetBasePointText();
    if (m_pmpmHub)
        m_pmpmHub->SetRecordingSignatureKey(publicKey, basePoint);
    if (LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Recordings signature key");
        record.AddParameter(L"Public key", publicKey.c_str());
        record.AddParameter(L"Base point", basePoint.c_str());
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

// Fills in whatever the loaded settings left empty. A default folder is set just when it could be
// created, so a failure leaves the root empty and the next start tries again. Without a recorder
// configuration the whole method is skipped, the software updates folder included.
void CServerAdminWebExtension::SetDefaultParameters()
{
    CMediaRecorderConfiguration* recorder = m_pmpmHub ? m_pmpmHub->GetLocalRecorderConfigPtr() : nullptr;
    if (!recorder)
        return;
    if (recorder->GetRootDir(EFTC_RECORDING).empty())
    {
        std::wstring folder = m_wsDataFolder + L"Recordings";
        if (mu::CreateDir(folder.c_str()))
            recorder->SetRootDir(folder);
    }
    // Without saved recorder settings the recordings pass through a 64 MiB ring: at 100
    // devices of 2 Mbit/s it rides out the storage thread's stalls on a busy machine.
    if (!m_spsStorage.HasLoadedRecorderConfiguration())
        recorder->m_iBufferSize = DEFAULT_RECORDING_BUFFER_SIZE;
    if (recorder->GetDownloadsRoot().empty())
    {
        std::wstring folder = m_wsDataFolder + L"Downloads";
        if (mu::CreateDir(folder.c_str()))
            recorder->SetDownloadsRoot(folder);
    }
    CSoftwareUpdatesConfiguration* updates = m_pmpmHub->GetSoftwareUpdatesConfigPtr();
    if (updates && updates->GetRootDirectory().empty())
    {
        std::wstring folder = m_wsDataFolder + L"SoftwareUpdates";
        if (mu::CreateDir(folder.c_str()))
            updates->SetRootDirectory(folder);
    }
}

// Brings a value into the range from minimum to maximum, both included, and logs a warning with
// the old and the new value if it had to move. A value of 0 with a minimum of 1 comes back as 1.
// Nothing is stored here: the caller has to write the result back, or the setting keeps its old
// value.
int CServerAdminWebExtension::LimitSetting(const wchar_t* name, int value, int minimum, int maximum)
{
    int limited = value < minimum ? minimum : (value > maximum ? maximum : value);
    if (limited != value && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Setting out of range");
        record.AddParameter(L"Setting", name);
        record.AddParameter(L"Value", value);
        record.AddParameter(L"Used", limited);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return limited;
}

// Tells whether a record of this severity would be taken, and doubles as the null test for the
// logger: where it returns true, m_pxlLogger can be used directly. Callers ask first, which also
// spares them building a message that would be dropped.
bool CServerAdminWebExtension::LoggerTakes(IBaseLogger::Severity severity) const
{
    return m_pxlLogger && severity >= m_pxlLogger->GetLowestLoggerServerity();
}

// Second stage after InitFromDataFolder: it reads the certificate, key, users folder and export
// limit from the storage, so they must have been loaded by then.
void CServerAdminWebExtension::PerformPostLoadingOperations()
{
    CFunctionSwitch fs("SAWE::PPLO");
    ApplyEncryptionParameters();
    ApplyUserAreaParameters();
    // Files fetched by download agents go to the downloads tree.
    if (m_pmpmHub)
        if (CFileDownloadsConfiguration* downloads = m_pmpmHub->GetFileDownloadsConfigurationPtr())
            downloads->SetDownloadMode(EFTC_DOWNLOADS);
    // Backups send their commands and reach the hub as this in-process monitor.
    GetDeviceBackupSettings()->SetMonitor(this);
    GetDeviceBackupSettings()->SetCompleteHandler(this);
}

void CServerAdminWebExtension::ApplyUserAreaParameters()
{
    if (!m_puamUserArea)
        return;
    std::wstring folder;
    int exportMegabytes = CServerAdminSettings::DEFAULT_MAX_EXPORT_MEGABYTES;
    // Both values are copied out in one access and applied afterwards, so the user area is not
    // called from inside the settings access.
    m_spsStorage.AccessSettings([&](CServerAdminSettings& settings) {
        folder = settings.GetUsersFolder();
        exportMegabytes = settings.GetMaxExportMegabytes();
    });
    m_puamUserArea->SetUsersFolder(folder);
    // Megabytes become bytes by a shift of 20 bits, so 500 gives 524,288,000. The cast comes first
    // because 2048 shifted as a plain int would already leave the 32-bit range.
    m_puamUserArea->SetMaxExportSize(static_cast<unsigned long long>(exportMegabytes) << 20);
}

// Reduces a PEM text to its bare Base64 body by joining the lines that are not markers. Empty
// input, or input made of marker lines alone, gives an empty result, which callers read as "not
// given".
void CServerAdminWebExtension::CleanFromPEM(const std::wstring& pem, std::string& result)
{
    result.clear();
    int length = static_cast<int>(pem.size());
    for (int start = 0; start < length;)
    {
        int lineLength = mu::GetNextLineLength(pem, start);
        if (lineLength > 0)
        {
            std::wstring line = pem.substr(static_cast<size_t>(start), static_cast<size_t>(lineLength));
            // The BEGIN and END lines are recognised by their dashes. The standard Base64 alphabet
            // has no dash, so a line of data is not lost by this test.
            if (line.find(L'-') == std::wstring::npos)
            {
                std::string text;
                mu::ConvertString(line.data(), lineLength, text);
                result += text;
            }
        }
        // The extra 1 steps over the line break. It also guarantees progress on an empty line,
        // where the length is 0 and the loop would otherwise stay in place.
        start += lineLength + 1;
    }
}

// Tries the pair without installing it: both texts are stripped, decoded to DER and given to
// FromDER, and the credentials built that way are thrown away at once. Returns false if either
// half is empty, cannot be decoded, or does not fit the other.
bool CServerAdminWebExtension::IsMatchingTLSPair(const std::wstring& certificatePEM, const std::wstring& keyPEM)
{
    std::string certificate, key;
    CleanFromPEM(certificatePEM, certificate);
    CleanFromPEM(keyPEM, key);
    std::vector<std::uint8_t> certificateDER, keyDER;
    std::string problem;
    bool matching = !certificate.empty() && !key.empty() && mu::Base64Decode(certificate, certificateDER) &&
                    mu::Base64Decode(key, keyDER) &&
                    CTLSServerCredentials::FromDER(certificateDER, keyDER, problem) != nullptr;
    mu::WipeText(key);
    // The decoded key is overwritten through a volatile pointer because a compiler may drop
    // ordinary writes to memory that is about to be freed.
    volatile std::uint8_t* wipe = keyDER.data();
    for (size_t i = 0; i < keyDER.size(); ++i)
        wipe[i] = 0;
    return matching;
}

// Installs the configured certificate and key in the TLS engine. True means that new credentials
// are in place or that there was nothing to install; false means the engine's credentials are what
// they were before. A half that is disabled in the settings counts as not given.
bool CServerAdminWebExtension::ApplyEncryptionParameters()
{
    CFunctionSwitch fs("SAWE::AEP");
    // One installation at a time, from the settings as they are when it starts: the pages call
    // this on their request threads.
    CMutexProtection lock(m_meEncryption, 0xFFFFFFFFUL);
    std::wstring certificatePEM, keyPEM;
    bool certificateEnabled = false, keyEnabled = false;
    m_spsStorage.AccessSettings([&](CServerAdminSettings& settings) {
        certificateEnabled = settings.GetCertificate(certificatePEM);
        keyEnabled = settings.GetPrivateKey(keyPEM);
    });
    std::string certificate, key;
    if (certificateEnabled)
        CleanFromPEM(certificatePEM, certificate);
    if (keyEnabled)
        CleanFromPEM(keyPEM, key);
    if (certificate.empty() && key.empty())
        return true;

    // Both halves given: they are checked together before either reaches the engine.
    if (!certificate.empty() && !key.empty() && !IsMatchingTLSPair(certificatePEM, keyPEM))
    {
        if (LoggerTakes(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"TLS certificate and key not installed");
            record.AddParameter(L"Reason", L"The key does not belong to the certificate, or either cannot be read");
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        mu::WipeText(key);
        return false;
    }
    // Holding the old credentials here is what makes the later comparison valid: while this
    // reference lives, a new object cannot be given the same address, so a different pointer means
    // that an installation took place.
    std::shared_ptr<const CTLSServerCredentials> before = CTLSServerCredentials::GetCurrent();
    // The engine copies the texts; the extension keeps them as installed.
    if (!certificate.empty())
    {
        m_strCertificate = certificate;
        SetServerCertificate(m_strCertificate.c_str());
    }
    if (!key.empty())
    {
        m_strPrivateKey = key;
        SetServerPrivateKey(m_strPrivateKey.c_str());
    }
    // The setters' results are not looked at; success is read from the change of the current
    // credentials. One half alone may leave them unchanged, which is then logged as a warning and
    // not as an error.
    bool installed = CTLSServerCredentials::GetCurrent() != before;
    IBaseLogger::Severity severity = installed ? IBaseLogger::SEV_STATUS : IBaseLogger::SEV_WARNING;
    if (LoggerTakes(severity))
    {
        CXMLLogMessage record(installed ? L"TLS certificate and key installed"
                                        : L"TLS settings not installed: no matching certificate and key");
        record.AddParameter(L"Certificate", !certificate.empty());
        record.AddParameter(L"Private key", !key.empty());
        record.Send(m_pxlLogger, severity);
    }
    return installed;
}

// Moves the periodic work from the previous scheduler to the given one, holding a reference on the
// scheduler in use. Passing null detaches, as ReleaseResources does at the end. Calling it again
// with the scheduler already in use changes nothing.
void CServerAdminWebExtension::ScheduleTasks(IScheduler* mainScheduler)
{
    IScheduler* previous;
    {
        CMutexProtection lock(m_meScheduler, 0xFFFFFFFFUL);
        if (mainScheduler == m_pisScheduler)
            return;
        if (mainScheduler)
            mainScheduler->AddRef();
        previous = m_pisScheduler;
        m_pisScheduler = mainScheduler;
        // The tasks carry a bare pointer to this extension and no counted reference, so they must
        // be off the old scheduler before it is let go; otherwise it could call into an extension
        // that no longer exists.
        if (previous)
        {
            previous->RemoveTask(nullptr, &TimeToSetDeviceToSleep);
            previous->RemoveTask(nullptr, &DeviceOversleepTime);
            previous->RemoveTask(nullptr, &TimeToSaveSettings);
        }
        // The removed save task will not run to clear this flag. Left set, it would make
        // SaveSettingsSoon return early on the new scheduler, waiting for a save that is not
        // coming.
        m_bSaveScheduled = false;
    }
    // A save that waited on the scheduler let go is made now.
    if (previous)
        FlushSettings();
    if (previous)
    {
        m_pscmCookies->RemoveTasks(previous);
        previous->Release();
    }
    m_pscmCookies->ScheduleCleanupTask(mainScheduler);
    // Every device still asleep gets its wake-up test, a temporary action whose time has passed
    // while the server was down included; only then does such an action become "Now".
    GetSleepManagement()->ScheduleWakeupTests(mainScheduler, &DeviceOversleepTime, this);
    GetSleepManagement()->ValidateFutureTimes();
}

namespace
{

const int SERVER_TCP_PORT = 12654;
const int SERVER_UDP_PORT = 12655;
const int RESTART_PAUSE_MS = 100;
const unsigned RESTART_SIGNING_WAIT_MS = 10000;

// The one-shot disconnections hold a reference on the hub until they run or are dropped.
void DisconnectRemoteClientsArrived(IScheduler*, void* context, int, bool&)
{
    CMessagingProtocolManagement* hub = static_cast<CMessagingProtocolManagement*>(context);
    hub->DisconnectRemoteClients();
    hub->Release();
}

void DisconnectAndRecoverPacketsArrived(IScheduler*, void* context, int, bool&)
{
    CMessagingProtocolManagement* hub = static_cast<CMessagingProtocolManagement*>(context);
    hub->DisconnectRemoteClients();
    hub->RecoverLostPackets();
    hub->Release();
}

// Runs in place of the task when it is dropped, giving back the reference that ScheduleOnHub took.
// Running and being dropped each release once, so the count comes out even either way.
void ReleaseHubOnAbort(IScheduler*, void* context, int)
{
    static_cast<CMessagingProtocolManagement*>(context)->Release();
}

bool ScheduleOnHub(IScheduler* scheduler, CMessagingProtocolManagement* hub, long long delay, const char* name,
                   PFN_ScheduledTimeArrived arrived)
{
    if (!scheduler || !hub)
        return false;
    // The reference is taken before scheduling because with a short delay the task may run, and
    // release it, before Schedule has returned. If Schedule refuses, neither callback is expected
    // and the reference is given back below.
    hub->AddRef();
    if (scheduler->Schedule(delay, name, nullptr, arrived, &ReleaseHubOnAbort, hub, 0))
        return true;
    hub->Release();
    return false;
}

} // namespace

bool CServerAdminWebExtension::ScheduleDisconnectRemoteClients(long long delay)
{
    // The lock keeps ScheduleTasks from swapping and releasing the scheduler while the task is
    // being added. The result is false if there is no scheduler or no hub, or if the scheduler
    // refuses the task.
    CMutexProtection lock(m_meScheduler, 0xFFFFFFFFUL);
    return ScheduleOnHub(m_pisScheduler, Hub(), delay, "disconnect remote clients", &DisconnectRemoteClientsArrived);
}

bool CServerAdminWebExtension::ScheduleDisconnectAndRecoverPackets(long long delay)
{
    CMutexProtection lock(m_meScheduler, 0xFFFFFFFFUL);
    return ScheduleOnHub(m_pisScheduler, Hub(), delay, "disconnect and recover packets",
                         &DisconnectAndRecoverPacketsArrived);
}

// Ends the connections, closes the recordings and opens the ports again. False means there was no
// hub or the ports could not be opened; in the second case the connections have already been
// ended. True can also mean that another thread's restart is still running, so it is no proof that
// the server is up again.
bool CServerAdminWebExtension::RestartServer()
{
    CFunctionSwitch fs("SAWE::RS");
    CMessagingProtocolManagement* hub = Hub();
    // Keeps the hub in place for the whole restart, which may last more than ten seconds, even if
    // it is detached from the extension meanwhile.
    CStickyScope hubScope(hub);
    if (!hub)
        return false;
    // Two requests at once would open the ports twice, and the failing one would close what
    // the other opened. A request that comes while a restart runs joins it instead of waiting:
    // the running restart ends that request's connection, which cannot end while its thread
    // waits here.
    CMutexProtection restart(m_meRestart, 0);
    if (!restart.IsLocked())
    {
        if (LoggerTakes(IBaseLogger::SEV_STATUS))
            CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_STATUS, L"Server restart already under way");
        return true;
    }
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
        CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Restarting the server");
    hub->DisconnectEverything();
    // The devices are gone: what they recorded so far is filed and their sets end whole and
    // signed before anything new can arrive. The signing is waited for a bounded time: this
    // thread also drives the main scheduler (and the watchdog's re-arming).
    if (CMediaRecordersCollection* recorders = hub->GetMediaRecordersCollection())
        if (!recorders->EndCurrentFilesInOrder(RESTART_SIGNING_WAIT_MS) && LoggerTakes(IBaseLogger::SEV_WARNING))
            CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING,
                                     L"Restart goes on while recordings are still being signed");
    mu::SleepMS(RESTART_PAUSE_MS);
    bool started = hub->StartServer(m_pncpNetworkProvider, "", SERVER_TCP_PORT, SERVER_UDP_PORT);
    IBaseLogger::Severity severity = started ? IBaseLogger::SEV_STATUS : IBaseLogger::SEV_ERROR;
    if (LoggerTakes(severity))
    {
        CXMLLogMessage record(started ? L"Server restarted" : L"Server restart failed");
        record.AddParameter(L"TCP port", SERVER_TCP_PORT);
        record.AddParameter(L"UDP port", SERVER_UDP_PORT);
        record.Send(m_pxlLogger, severity);
    }
    return started;
}

// The hub and the daily debug log are told independently, so the log reacts even when no hub is
// set.
void CServerAdminWebExtension::HandleRecordingConfigChange()
{
    CMessagingProtocolManagement* hub = Hub();
    if (hub)
        hub->HandleLocalRecordingConfigChange();
    if (m_pddlDailyDebugLog)
        m_pddlDailyDebugLog->HandleConfigurationChange();
}

// Names and last states come from the device cache if there is one, since it also remembers
// devices that have left; otherwise from the hub. The result is null when neither is there, so
// callers have to test it.
IHasLastDeviceStatus* CServerAdminWebExtension::GetDeviceStatusRetriever()
{
    CMessagingProtocolManagement* hub = Hub();
    if (m_pcdieDeviceInformation)
        return m_pcdieDeviceInformation;
    return hub;
}

bool CServerAdminWebExtension::GetLastDeviceName(int device, std::wstring& name)
{
    IHasLastDeviceStatus* retriever = GetDeviceStatusRetriever();
    return retriever && retriever->GetLastDeviceName(device, name);
}

// Adds the devices whose ID equals the text or whose last known name matches it. Results are added
// to the set without clearing it first. Devices come from the access permission tables, so one
// without an entry there is not found. An empty text finds nothing.
void CServerAdminWebExtension::SearchDevices(const std::wstring& text, CDeviceIDsSet& devices)
{
    CAccessPermissionTables* tables = GetAccessPermissionTablesPtr();
    if (text.empty() || !tables)
        return;
    // Stays -1 for a text that is not a plain number, on the footing that no device has that ID.
    // Nine digits are the limit because 999,999,999 still fits a 32-bit int, while ten digits may
    // not and std::stoi would throw. "0042" looks for device 42.
    int number = -1;
    if (text.size() <= 9 && text.find_first_not_of(L"0123456789") == std::wstring::npos)
        number = std::stoi(text);
    int rows = tables->GetNumDeviceEntries();
    for (int i = 0; i < rows; ++i)
    {
        int device;
        // The row count was read before the loop, so a row may be gone by now; it is skipped
        // instead of ending the search.
        if (!tables->GetDeviceEntry(i, device))
            continue;
        std::wstring name;
        // The ID is compared first, which saves the name lookup for a direct hit and lets a device
        // without a known name be found by its number. A numeric text is still tried against the
        // names of the other devices.
        if (device == number || (GetLastDeviceName(device, name) && mu::SearchMatchString(name, text)))
            devices.insert(device);
    }
}

void CServerAdminWebExtension::LogRefusedGuestRegistration(const std::string& hardwareID, int device,
                                                           const std::string& holder)
{
    // Tested at the top so that the texts are not converted for a record that nobody takes.
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    std::wstring tracker, held;
    mu::ConvertString(hardwareID.data(), static_cast<int>(hardwareID.size()), tracker);
    mu::ConvertString(holder.data(), static_cast<int>(holder.size()), held);
    CXMLLogMessage record(L"Non-VUZ device registration refused");
    record.AddParameter(L"Hardware ID", tracker);
    record.AddParameter(L"Device ID", device);
    record.AddParameter(L"Holder", held);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

CAccessPermissionTables* CServerAdminWebExtension::GetAccessPermissionTablesPtr()
{
    // Null without a hub, as with the two getters below. The pointer belongs to the hub and
    // carries no reference for the caller.
    CMessagingProtocolManagement* hub = Hub();
    return hub ? hub->GetAccessPermissionTables() : nullptr;
}

CMediaRecorderConfiguration* CServerAdminWebExtension::GetMediaRecorderConfigPtr()
{
    CMessagingProtocolManagement* hub = Hub();
    return hub ? hub->GetLocalRecorderConfigPtr() : nullptr;
}

CEventsHistory* CServerAdminWebExtension::GetEventsHistory()
{
    CMessagingProtocolManagement* hub = Hub();
    return hub ? hub->GetSharedEventsHistory() : nullptr;
}

std::wstring CServerAdminWebExtension::GetUsersFolder()
{
    std::wstring folder;
    // The folder is copied inside the access, so the caller gets a text of its own that a later
    // change of the settings does not touch.
    m_spsStorage.AccessSettings([&](CServerAdminSettings& settings) { folder = settings.GetUsersFolder(); });
    return folder;
}

// Writes the settings at once, bringing the recorder status up to date first if it was marked.
// Returns false if writing fails or if InitFromDataFolder has not yet named a storage.
bool CServerAdminWebExtension::SaveSettings()
{
    // The whole file is written: whatever was marked goes with it.
    m_bSettingsDirty = false;
    RefreshRecorderStatus();
    return m_psSaveable && m_psSaveable->Save();
}

const char CServerAdminWebExtension::SAVE_TASK[] = "save settings";

// Marks the settings as changed and makes sure a save will follow. The first call schedules a
// task; further calls within SAVE_DELAY find it waiting and return, so ten quick changes cost one
// write. Without a scheduler, or if it refuses the task, the file is written on the calling
// thread.
void CServerAdminWebExtension::SaveSettingsSoon()
{
    // Set before the scheduled flag is looked at. If a waiting task is found below, it has yet to
    // clear that flag and will therefore see this mark when it flushes.
    m_bSettingsDirty = true;
    {
        CMutexProtection lock(m_meScheduler, 0xFFFFFFFFUL);
        if (m_bSaveScheduled)
            return;
        if (IScheduler* scheduler = m_pisScheduler)
            m_bSaveScheduled =
                scheduler->Schedule(SAVE_DELAY, SAVE_TASK, nullptr, &TimeToSaveSettings, nullptr, this, 0);
        if (m_bSaveScheduled)
            return;
    }
    FlushSettings();
}

// Writes the file if either flag is set. Returns true when nothing was waiting, so false stands
// for a failed save and not for an idle one.
bool CServerAdminWebExtension::FlushSettings()
{
    if (!m_bSettingsDirty.load() && !m_bRecorderStatusDirty.load())
        return true;
    return SaveSettings();
}

void CServerAdminWebExtension::TimeToSaveSettings(IScheduler*, void* context, int, bool&)
{
    CServerAdminWebExtension* extension = static_cast<CServerAdminWebExtension*>(context);
    {
        CMutexProtection lock(extension->m_meScheduler, 0xFFFFFFFFUL);
        // Cleared before the flush. A change that arrives during the write then schedules a new
        // task; if the flag were still set, SaveSettingsSoon would rely on this run, which may
        // already have passed that change by.
        extension->m_bSaveScheduled = false;
    }
    extension->FlushSettings();
}

void CServerAdminWebExtension::RefreshRecorderStatus()
{
    // The exchange reads and clears in one step, so of two saves at once just one fetches the
    // status, and a change reported from here on marks it anew.
    if (!m_bRecorderStatusDirty.exchange(false))
        return;
    CMutexProtection lock(m_meRecordingStatus, 0xFFFFFFFFUL);
    SMediaRecorderStatus current;
    CStickyScope hubScope;
    if (CMessagingProtocolManagement* hub = GetMessagingProtocol<CMessagingProtocolManagement>(hubScope))
        if (hub->GetLocalRecordersStatus(current))
            m_spsStorage.SetRecorderStatus(current);
}

// Takes the extension off its hub, log recorder and scheduler. It may run again, for instance from
// the destructor after an explicit call: the pointers are null by then, so the steps guarded by
// the hub and the cache are skipped.
void CServerAdminWebExtension::ReleaseResources()
{
    CFunctionSwitch fs("SAWE::RR");
    if (m_pmpmHub)
    {
        // The running recordings go into the file, so that the next start resumes them; what
        // waits for a coalesced save goes with it.
        m_bRecorderStatusDirty = true;
        if (!SaveSettings() && LoggerTakes(IBaseLogger::SEV_ERROR))
            CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_ERROR, L"Settings could not be saved");
    }
    // Backups stop while their tasks can still be taken off the hub's schedulers.
    GetDeviceBackupSettings()->DeactivateAll();
    // Later saves keep the tables and the recorder settings as they were when the hub went.
    m_spsStorage.SetAccessPermissionTables(nullptr);
    m_spsStorage.SetRecorderConfiguration(nullptr);
    m_spsStorage.SetSoftwareUpdatesConfiguration(nullptr);
    if (CCaptureDeviceInformationExchange* cache = m_pcdieDeviceInformation)
    {
        // The history names devices from the hub again before the cache goes.
        if (m_pmpmHub)
            if (CEventsHistory* events = m_pmpmHub->GetSharedEventsHistory())
                if (events->GetLastDeviceStatusSource() == cache)
                    events->SetLastDeviceStatusSource(m_pmpmHub);
        // Cleared before the cache is shut down, so that GetDeviceStatusRetriever hands out the
        // hub and no longer a cache that is being emptied.
        m_pcdieDeviceInformation = nullptr;
        cache->SaveAndRemoveAll();
        // The hub's handlers may hold the cache a while longer: it lets go of the hub now.
        cache->ReleaseResources();
        cache->Release();
    }
    // The map goes with the extension: the hub may outlive it.
    if (m_pmpmHub)
        m_pmpmHub->SetGuestDeviceInformation(nullptr);
    SetProtocolManagement(nullptr);
    SetLogRecorder(nullptr);
    // Comes last because backups, cookies and sleep tests may still have tasks on the scheduler
    // until here. A change marked since the save above is written by the flush inside.
    ScheduleTasks(nullptr);
}

namespace
{

// The path with its links resolved as far as it exists, the rest taken as written.
std::filesystem::path ResolvedPath(const std::wstring& path)
{
    std::error_code error;
    std::filesystem::path normal = std::filesystem::path(mu::WideStringToNarrow(path)).lexically_normal();
    std::filesystem::path resolved = std::filesystem::weakly_canonical(normal, error);
    resolved = error ? normal : resolved;
    // No trailing separator: "/a/b/" and "/a/b" are the same folder.
    return resolved.has_filename() ? resolved : resolved.parent_path();
}

// Whether the folder is the path or one of its ancestors.
bool Holds(const std::filesystem::path& folder, const std::filesystem::path& path)
{
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *f != *p)
            return false;
    return true;
}

// Asks Linux for the path of the running executable. An empty result means it could not be read,
// and the caller then leaves this entry out.
std::wstring ProgramFile()
{
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::wstring() : program.wstring();
}

} // namespace

// Decides whether a folder may serve as the software updates root. It is refused if it is
// relative, is the data folder, or is or contains one of the kept places. The test runs in that
// one direction, so the default "SoftwareUpdates" below the data folder passes. The problem text
// is written when the answer is false and left alone otherwise.
bool CServerAdminWebExtension::IsSoftwareUpdatesFolderAllowed(const std::wstring& folder, std::string& problem)
{
    if (folder.empty() || folder[0] != L'/')
    {
        problem = "The folder must be an absolute path";
        return false;
    }
    std::filesystem::path resolved = ResolvedPath(folder);
    if (!m_wsDataFolder.empty() && resolved == ResolvedPath(m_wsDataFolder))
    {
        problem = "The folder may not be the data folder";
        return false;
    }
    std::vector<std::pair<std::wstring, const char*>> kept;
    // This entry also covers the folders above the data folder, since each of them holds the
    // settings file. The data folder itself was refused earlier with a message of its own.
    if (!m_wsDataFolder.empty())
        kept.emplace_back(m_wsDataFolder + L"ServerParameters.xml", "the settings file");
    std::wstring program = ProgramFile();
    if (!program.empty())
        kept.emplace_back(program, "the program");
    if (!m_wsProgramFolder.empty())
        kept.emplace_back(m_wsProgramFolder, "the program");
    if (CMediaRecorderConfiguration* recorder = GetMediaRecorderConfigPtr())
    {
        kept.emplace_back(recorder->GetRootDir(EFTC_RECORDING), "the recordings");
        kept.emplace_back(recorder->GetDownloadsRoot(), "the downloads");
    }
    for (const auto& entry : kept)
    {
        // Roots that are not configured are empty and are skipped; the others are resolved in the
        // same way as the candidate, so a link leading to the recordings is recognised as the
        // recordings.
        if (entry.first.empty() || !Holds(resolved, ResolvedPath(entry.first)))
            continue;
        problem = std::string("The folder may not hold ") + entry.second;
        return false;
    }
    return true;
}

IAdministrationStatus* CServerAdminWebExtension::GetAdministrationStatus()
{
    CMessagingProtocolManagement* hub = Hub();
    return hub;
}

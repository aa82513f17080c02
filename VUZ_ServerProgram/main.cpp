// The program entry of the VUZ Server: builds the server in one process, wires the web
// extensions to the hub, starts the listeners and threads, arms the watchdog over the main
// scheduler, waits until it is asked to end (SIGINT, SIGTERM or the fatal-state path) and then
// shuts everything down in order.
//
// Exit codes: 0 after an orderly shutdown, 2 when the server could not start listening (after
// the whole shutdown), 1 when the fatal-state path ends the process.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>

#include "Data/CustomBehavior.h"
#include "Data/DailyDebugLog.h"
#include "Data/LogRecorder.h"
#include "Data/MultipleLoggers.h"
#include "Data/XMLLogMessage.h"
#include "Hub/MessagingProtocolManagement.h"
#include "MainThreadWatchdog.h"
#include "Network/AddressInformationMap.h"
#include "Network/BufferedConnectionReader.h"
#include "Network/FileConnection.h"
#include "Network/NetworkInterfaces.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "ProgramSignals.h"
#include "Push/FCMXMPPClient.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/ExceptionReport.h"
#include "Runtime/FileAccess.h"
#include "Runtime/FileSystem.h"
#include "Runtime/FolderPaths.h"
#include "Runtime/MiscLinuxSystemUsage.h"
#include "Runtime/Randomizer.h"
#include "Runtime/StateReport.h"
#include "Runtime/WinEvent.h"
#include "Security/CertificateVerifier.h"
#include "Security/TLSServerCredentials.h"
#include "ServerWebExtensions.h"

namespace
{

const char PROGRAM_NAME[] = "VUZ Server";
const wchar_t PROGRAM_NAME_WIDE[] = L"VUZ Server";
const char LONG_NAME[] = "Zededer";
const wchar_t LONG_NAME_WIDE[] = L"Zededer";
const char VERSION_TEXT[] = "6.5.0.1";
const int DEFAULT_TCP_PORT = 12654;
const int DEFAULT_UDP_PORT = 12655;
const unsigned TLS_KEY_BITS = 2048;
const int LOCAL_IPS_LINE_LENGTH = 100;

// The done event: signalled by the termination signals and by the fatal-state path. Never
// deleted, since a signal may still arrive while the process ends.
CWinEvent* s_pweDone = nullptr;

bool LoggerTakes(IXMLLogger* logger, IBaseLogger::Severity severity)
{
    return logger && severity >= logger->GetLowestLoggerServerity();
}

void LogText(IXMLLogger* logger, IBaseLogger::Severity severity, const wchar_t* text)
{
    CXMLLogMessage::SendSevereText(logger, severity, text);
}

// The server serves thousands of connections: the soft limit of open files goes up to the
// hard limit.
void RaiseOpenFilesLimit(IXMLLogger* logger)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    bool raised = true;
    if (limit.rlim_cur < limit.rlim_max)
    {
        rlim_t previous = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        {
            raised = false;
            limit.rlim_cur = previous;
        }
    }
    IBaseLogger::Severity severity = raised ? IBaseLogger::SEV_STATUS : IBaseLogger::SEV_WARNING;
    if (LoggerTakes(logger, severity))
    {
        CXMLLogMessage record(raised ? L"Open files limit" : L"Failed to raise the open files limit");
        record.AddParameter(L"Limit", static_cast<long long>(limit.rlim_cur));
        record.AddParameter(L"Hard limit", static_cast<long long>(limit.rlim_max));
        record.Send(logger, severity);
    }
}

// Every non-empty line of the file is a manual local address. False when the file cannot be
// opened.
bool ParseLocalIPAddressesFile(CSocketConnectionsProvider* provider, const std::wstring& path)
{
    CFunctionSwitch fs("PLIPAF");
    CFileAccess file;
    if (!file.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    CFileConnection* connection = new AutoDeleteThreadObjectImpl<CFileConnection>();
    CStickyScope connectionScope(connection);
    connection->SetFileAccessPtr(&file);
    {
        CBufferedConnectionReader reader(connection, CBufferedConnectionReader::DEFAULT_BUFFER_SIZE);
        for (;;)
        {
            std::string line;
            CBufferedConnectionReader::EReadLineResult result = reader.ReadLine(line, LOCAL_IPS_LINE_LENGTH);
            if (!line.empty())
            {
                std::printf("Adding local ip address from file: \"%s\"\n", line.c_str());
                provider->AddManualLocalIPAddress(line.c_str());
            }
            if (result == CBufferedConnectionReader::ERLR_END_OF_INPUT)
                break;
        }
    }
    connection->SetFileAccessPtr(nullptr);
    return true;
}

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    mu::ConvertString(text.data(), static_cast<int>(text.size()), narrow);
    return narrow;
}

// The push application of the server and its connection server, when the settings hold a push
// account; without one push messaging stays off, which is logged once.
void RegisterPushApplication(CMessagingProtocolManagement* hub, const CServerAdminSettings& settings,
                             IXMLLogger* logger)
{
    if (!settings.HasPushAccount())
    {
        LogText(logger, IBaseLogger::SEV_WARNING,
                L"Push messaging is off: the settings hold no push sender ID and server key.");
        return;
    }
    SFCMServerSettings server;
    server.m_sHost = Narrow(settings.GetPushServerHost());
    int port = settings.GetPushServerPort();
    server.m_iPort = port > 0 && port <= 65535 ? port : CServerAdminSettings::DEFAULT_PUSH_SERVER_PORT;
    server.m_sVerifyHost = Narrow(settings.GetPushVerifyHost());
    server.m_sServiceDomain = Narrow(settings.GetPushServiceDomain());
    hub->SetFCMServerSettings(server);
    // Authorities the push server's certificate may chain to besides the system's.
    std::string authorities = Narrow(settings.GetPushTrustedCAFile());
    if (!authorities.empty() && !CCertificateVerifier::Get().SetTrustedCAFile(authorities))
    {
        CXMLLogMessage record(L"Push messaging: the trusted authorities file holds no usable certificate");
        record.AddParameter(L"File", settings.GetPushTrustedCAFile().c_str());
        record.Send(logger, IBaseLogger::SEV_ERROR);
    }
    std::string key;
    settings.GetPushServerKey(key);
    hub->RegisterFCMAppServerEntry(Narrow(settings.GetPushApplicationName()), settings.GetPushSenderID(), key);
    std::fill(key.begin(), key.end(), '\0');
}

// The program folder: the program path up to and including its last separator, made
// absolute from the working folder of this start (the settings keep paths built on it, and a
// later start may run from elsewhere).
std::wstring GetProgramFolder(int argc, char** argv)
{
    std::wstring programFolder;
    if (argc > 0 && argv[0])
    {
        mu::ConvertString(argv[0], static_cast<int>(std::strlen(argv[0])), programFolder);
        std::wstring programName;
        mu::RemoveLastFolderNameSection(programFolder, programName);
    }
    if (programFolder.empty() || programFolder[0] != L'/')
    {
        char working[4096];
        if (getcwd(working, sizeof(working)))
        {
            std::wstring absolute;
            mu::ConvertString(working, static_cast<int>(std::strlen(working)), absolute);
            mu::AddFolderSeparator(absolute);
            programFolder = absolute + programFolder;
        }
    }
    return programFolder;
}

void HandleCommandLineOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "-norand") == 0)
        {
            std::printf("Randomization disabled.\r\n");
            CRandomizer::SetSerialNonRandomizer();
        }
    }
}

// The fan-out takes the log recorder and the daily debug log, each as text and as XML logger,
// and becomes the process text logger.
void TieLoggers(CMultipleLoggers* loggers, CLogRecorder* recorder, CDailyDebugLog* dailyLog)
{
    loggers->RegisterTextLogger(recorder);
    loggers->RegisterXMLLogger(recorder);
    loggers->RegisterTextLogger(dailyLog);
    loggers->RegisterXMLLogger(dailyLog);
    g_ptlTextLogger = loggers;
}

// The data folder (created when missing, ending with a separator).
std::wstring PrepareDataFolder(const std::wstring& programFolder)
{
    std::wstring dataFolder = programFolder + L"../Data";
    mu::CreateDir(dataFolder.c_str());
    mu::AddFolderSeparator(dataFolder);
    return dataFolder;
}

// The crash reporter, the done event and the signal handlers.
void InstallCrashHandling(int argc, char** argv, const std::wstring& dataFolder)
{
    std::wstring crashFile = dataFolder + L"Crashes.txt";
    SetPosixExceptionHandler(PROGRAM_NAME, VERSION_TEXT, crashFile.c_str(), argc, argv);
    s_pweDone = new CWinEvent();
    s_pweDone->Reset();
    CProgramSignals::Install(s_pweDone);
    SetCrashEvent(s_pweDone);
}

// The hub, with the caller's reference taken, configured before anything registers on it.
CMessagingProtocolManagement* CreateHub(CMultipleLoggers* loggers, CSocketConnectionsProvider* provider)
{
    CMessagingProtocolManagement* hub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    hub->AddRef();
    hub->InitializeResources();
    hub->SetLogger(loggers);
    hub->SetProgramEnvironment(EZELAPPT_CONSOLE_APPLICATION, PROGRAM_NAME_WIDE, LONG_NAME_WIDE, EHWSWPT_LINUX_x86,
                               CMessagingProtocolManagement::GetVUZVersionNumber());
    provider->SetTextLogger(loggers);
    hub->AllowToRecordRemoteDevices(true);
    hub->GetAddressInformationMap()->SetNetworkProvider(provider);
    return hub;
}

// The storage and sending threads, and the daily debug log tied to the hub's storage side.
void StartHubThreads(CMessagingProtocolManagement* hub, CDailyDebugLog* dailyLog)
{
    hub->StartStorageThread();
    hub->CreateSendingContextThread();
    dailyLog->SetRecConfig(hub->GetLocalRecorderConfigPtr());
    dailyLog->SetStorageScheduler(hub->GetLocalStorageScheduler());
    dailyLog->SetTermLogCallback(&CMessagingProtocolManagement::LogDailyTrafficCallback, hub);
    dailyLog->ScheduleNextLogFlush(false);
    hub->ScheduleMidnightStorageActions(true);
}

// The extensions get their collaborators: the administration site first (it loads the
// settings that the others and the push application depend on), then the device interface,
// the user area and the ONVIF front.
void WireExtensions(CServerWebExtensions& extensions, CMessagingProtocolManagement* hub,
                    CSocketConnectionsProvider* provider, CMultipleLoggers* loggers, CLogRecorder* recorder,
                    CDailyDebugLog* dailyLog, CCustomBehavior* custom, const std::wstring& programFolder,
                    const std::wstring& dataFolder)
{
    CServerAdminWebExtension* admin = extensions.GetAdministration();
    admin->SetXMLLogger(loggers);
    admin->SetProtocolManagement(hub);
    admin->SetNetworkProvider(provider);
    admin->SetLogRecorder(recorder);
    admin->SetDailyDebugLog(dailyLog);
    admin->SetCustomBehavior(custom);
    admin->SetProgramFolder(programFolder);
    admin->InitFromDataFolder(dataFolder);
    admin->SetUserAreaManagementObject(extensions.GetUserArea());
    // The push account is a setting: it is known once the settings are loaded.
    RegisterPushApplication(hub, *admin->GetServerAdminSettingsPtr(), loggers);

    extensions.GetDeviceInterface()->SetMessagingProtocol(hub);
    CUserAreaWebExtension* userArea = extensions.GetUserArea();
    userArea->SetProtocolManagement(hub);
    userArea->SetSaveble(admin->GetSaveable());
    userArea->InitFromDataFolder(dataFolder);
    userArea->SetDeviceStatusRetriever(admin->GetDeviceStatusRetriever());
    // The sleep pages of the administration site, for the area's users.
    userArea->SetSleepManagementWebInterface(admin);
    const CServerAdminSettings* settings = admin->GetServerAdminSettingsPtr();
    userArea->SetMonitorPageMap(settings->GetMonitorMapLibrary(), settings->GetMonitorMapTiles(),
                                settings->GetMonitorMapCycleTiles());
    CONVIFWebExtension* onvif = extensions.GetOnvif();
    onvif->SetMessagingProtocol(hub);
    onvif->SetNetworkProvider(provider);
    onvif->SetXMLLogger(loggers);
}

// From "local_ips.txt" in the program folder when it exists, else from the interfaces.
void FindLocalAddresses(CSocketConnectionsProvider* provider, const std::wstring& programFolder)
{
    std::wstring localAddressesFile = programFolder + L"local_ips.txt";
    if (mu::FileExists(localAddressesFile.c_str()))
        ParseLocalIPAddressesFile(provider, localAddressesFile);
    else
        provider->FindLocalIPAddresses(true);
}

// What an operator needs first, on the console at start: the version, the data folder and
// today's log file.
void PrintStartLines(CMessagingProtocolManagement* hub, const std::wstring& dataFolder)
{
    std::printf("%s %s version %s\n", LONG_NAME, PROGRAM_NAME, VERSION_TEXT);
    std::string folder = mu::ResolveRealPath(dataFolder);
    if (folder.empty())
        folder = Narrow(dataFolder);
    std::printf("Data folder: %s\n", folder.c_str());
    mu::STimeComponents today;
    mu::GetLocalTimeComponents(static_cast<unsigned long long>(mu::GetCurrentUTCTime()), today);
    std::wstring relative;
    std::wstring logFolder;
    CMediaRecorderConfiguration* recorder = hub->GetLocalRecorderConfigPtr();
    if (recorder && recorder->GetDirectoryForTime(EFTC_RECORDING, today, 0, relative, logFolder))
    {
        char name[64];
        std::snprintf(name, sizeof(name), "DebugLog_%04d_%02d_%02d.txt", today.m_iYear, today.m_iMonth, today.m_iDay);
        // The recordings folder as it really is (the settings may name it through "bin/../").
        std::string root = mu::ResolveRealPath(recorder->GetRootDir(EFTC_RECORDING));
        std::string file = root.empty() ? Narrow(logFolder) : root + "/" + Narrow(relative);
        if (!file.empty() && file.back() != '/')
            file += '/';
        std::printf("Log file: %s%s\n", file.c_str(), name);
    }
}

// Where the server listens and where its administration site is, once the ports are open.
void PrintListeningLines(const CServerAdminSettings& settings)
{
    std::printf("Listening on TCP port %d and UDP port %d\n", DEFAULT_TCP_PORT, DEFAULT_UDP_PORT);
    std::printf("Administration site: http://127.0.0.1:%d/admin/main_menu (from elsewhere: this machine's address)\n",
                DEFAULT_TCP_PORT);
    if (settings.IsAdminPasswordDefault())
        std::printf("The administrator password is still the default one (see README.md): the site asks to change it "
                    "at the first login\n");
}

// Starts the listeners and, when they are open, the time client and the input threads, then
// waits until the process is asked to end. The exit code: 0, or 2 when the server could not
// start listening.
int Serve(CMessagingProtocolManagement* hub, CSocketConnectionsProvider* provider,
          CSocketTrafficListener* trafficListener, const CServerAdminSettings& settings, CMultipleLoggers* loggers)
{
    // One UDP socket per input thread on the server's port: the threads receive at once.
    provider->SetDatagramSocketsPerPort(settings.GetNumInputThreads());
    if (!hub->StartServer(provider, "", DEFAULT_TCP_PORT, DEFAULT_UDP_PORT))
    {
        LogText(loggers, IBaseLogger::SEV_ERROR, L"Server start failed.");
        std::fprintf(stderr, "Server start failed: cannot listen on TCP port %d and UDP port %d\n", DEFAULT_TCP_PORT,
                     DEFAULT_UDP_PORT);
        return 2;
    }
    LogText(loggers, IBaseLogger::SEV_STATUS, L"Started VUZ Server.");
    PrintListeningLines(settings);
    std::string timeServer;
    const std::wstring& timeServerSetting = settings.GetTimeServerHost();
    mu::ConvertString(timeServerSetting.data(), static_cast<int>(timeServerSetting.size()), timeServer);
    hub->SetTimeServerHost(timeServer);
    hub->StartEarthTime(provider);
    hub->StartInputThreads(trafficListener, settings.GetNumInputThreads());
    s_pweDone->Wait(0xFFFFFFFF);
    if (int signal = CProgramSignals::GetTerminationSignal())
    {
        if (LoggerTakes(loggers, IBaseLogger::SEV_STATUS))
        {
            CXMLLogMessage record(L"Received termination signal");
            record.AddParameter(L"Signal", signal);
            record.Send(loggers, IBaseLogger::SEV_STATUS);
        }
    }
    LogText(loggers, IBaseLogger::SEV_STATUS, L"Quitting Server Program.");
    return 0;
}

// The orderly shutdown, the same after a run and after a failed start; guarded by the
// watchdog from its start: the input threads that still poll the main scheduler no longer
// re-arm it. The hub's reference is released, the extensions let go of, and the log
// recorder saved.
void ShutDown(CServerWebExtensions& extensions, CMessagingProtocolManagement* hub, CMultipleLoggers* loggers,
              CDailyDebugLog* dailyLog, CLogRecorder* recorder, const std::wstring& dataFolder)
{
    CMainThreadWatchdog::GuardShutdown();
    extensions.GetOnvif()->Stop();
    hub->DisconnectEverything();
    mu::SleepMS(10);
    hub->LogFinalStatus();
    extensions.GetAdministration()->ReleaseResources();
    extensions.GetDeviceInterface()->ReleaseResources();
    extensions.GetOnvif()->ReleaseResources();
    loggers->UnregisterLoggers();
    dailyLog->SaveLog(true);
    dailyLog->ReleaseResources();
    hub->ReleaseAllResources();
    hub->Release();
    extensions.Release();
    recorder->SaveInXMLFile((dataFolder + L"ServerLog.xml").c_str());
}

// Builds the server, runs it until it is asked to end and shuts it down; the locals end in
// reverse order of creation.
int RunServer(int argc, char** argv)
{
    mu::LimitMemoryRetention();
    std::wstring programFolder = GetProgramFolder(argc, argv);
    HandleCommandLineOptions(argc, argv);

    CLogRecorder* recorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
    CStickyScope recorderScope(static_cast<IXMLLogger*>(recorder));
    CDailyDebugLog* dailyLog = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
    CStickyScope dailyLogScope(static_cast<IXMLLogger*>(dailyLog));
    dailyLog->SetBufferSize(CDailyDebugLog::BURST_BUFFER_SIZE);
    CMultipleLoggers* loggers = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
    CStickyScope loggersScope(static_cast<IXMLLogger*>(loggers));
    TieLoggers(loggers, recorder, dailyLog);

    std::wstring dataFolder = PrepareDataFolder(programFolder);
    InstallCrashHandling(argc, argv, dataFolder);

    CCustomBehavior custom;
    custom.LoadFiles(programFolder);
    loggers->LogMessageF(IBaseLogger::SEV_STATUS, "%s version %s\n", LONG_NAME, VERSION_TEXT);
    RaiseOpenFilesLimit(loggers);
    mu::StartSockets();

    CServerWebExtensions extensions;
    CSocketTrafficListener trafficListener;
    CSocketConnectionsProvider* provider = GetSocketNetworkConnectionsProvider();
    provider->SetSocketTrafficListener(&trafficListener);

    CMessagingProtocolManagement* hub = CreateHub(loggers, provider);
    extensions.RegisterWith(*hub);
    StartHubThreads(hub, dailyLog);
    WireExtensions(extensions, hub, provider, loggers, recorder, dailyLog, &custom, programFolder, dataFolder);
    extensions.GetAdministration()->PerformPostLoadingOperations();
    extensions.GetAdministration()->ScheduleTasks(hub->GetScheduler());
    extensions.GetOnvif()->Start();

    if (INetworkInterfaces* interfaces = provider->GetNetworkInterfaces())
        interfaces->Update();
    CMainThreadWatchdog::InitializeMainThreadTimer(hub->GetScheduler());
    FindLocalAddresses(provider, programFolder);

    // TLS on the messaging port works from the first start: the installation's own pair is
    // made current (generated into the data folder once).
    std::string dataFolderText;
    mu::ConvertString(dataFolder.c_str(), static_cast<int>(dataFolder.size()), dataFolderText);
    CTLSServerCredentials::EnsureCurrent(dataFolderText, TLS_KEY_BITS, loggers);

    PrintStartLines(hub, dataFolder);
    int exitCode = Serve(hub, provider, &trafficListener, *extensions.GetAdministration()->GetServerAdminSettingsPtr(),
                         loggers);
    ShutDown(extensions, hub, loggers, dailyLog, recorder, dataFolder);

    // Every thread that logs has stopped; the fan-out goes with this scope.
    g_ptlTextLogger = nullptr;
    provider->SetSocketTrafficListener(nullptr);
    return exitCode;
}

} // namespace

int main(int argc, char** argv)
{
    // The console's lines appear as they are printed, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int exitCode;
    {
        CFunctionSwitch fs("Main");
        exitCode = RunServer(argc, argv);
    }
    FreeThreadExVarsStorage();
    return exitCode;
}

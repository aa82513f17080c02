// The administration extension's start-up and server-wide actions: the TLS pair of the
// settings, the users folder handed on, the delayed disconnections, the device search, and
// the running recordings kept in the settings file.

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Data/LogRecorder.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorHandlersVector.h"
#include "Runtime/DeviceIDsSet.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Scheduler.h"
#include "Security/DEREncoding.h"
#include "Security/StdSecureSession.h"
#include "Security/TLSServerCredentials.h"
#include "ServerAdminWebExtension/ServerAdminWebExtension.h"
#include "ServerAdminWebExtension/ServerParamsStorage.h"
#include "Support/ConnectionContextSupport.h"
#include "Wire/CaptureDeviceCommand.h"
#include "Wire/MediaRecorderStatus.h"
#include "Wire/XMLMessageEnvelope.h"
#include "Storage/FileDownloadsConfiguration.h"
#include "UserAreaWebExtension/UserAreaManagement.h"

namespace
{

// A hub with its logger, and the extension wired to it.
class CLifecycleBench
{
public:
    CLifecycleBench()
    {
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        m_pRecorder->AddRef();
        m_pRecorder->SetLowestLogSeverity(IBaseLogger::SEV_UNDEFINED);
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(m_pRecorder);
        m_pAdmin = new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>();
        m_pAdmin->AddRef();
        m_pAdmin->SetXMLLogger(m_pRecorder);
        m_pAdmin->SetProtocolManagement(m_pHub);
    }
    ~CLifecycleBench()
    {
        m_pAdmin->ReleaseResources();
        m_pAdmin->Release();
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_pRecorder->Release();
    }

    // Every record as XML text.
    std::wstring AllRecords()
    {
        std::wstring all;
        for (int i = 0; i < m_pRecorder->GetNumberOfMessages(); ++i)
        {
            unsigned long long time;
            CEasyXML record;
            std::wstring text;
            if (m_pRecorder->GetLogMessage(i, 0, time, record))
            {
                record.GetXML(text);
                all += text + L"\n";
            }
        }
        return all;
    }
    bool HasRecord(const std::wstring& text) { return AllRecords().find(text) != std::wstring::npos; }

    CLogRecorder* m_pRecorder;
    CMessagingProtocolManagement* m_pHub;
    CServerAdminWebExtension* m_pAdmin;
};

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A generated pair in PEM, its key also as the one base64 line of its DER.
struct SPair
{
    std::string m_sCertificatePEM;
    std::string m_sKeyPEM;
    std::vector<std::uint8_t> CertificateDER() const { return mu::PEMDecodeAll(m_sCertificatePEM, "CERTIFICATE")[0]; }
};

const SPair& PairA()
{
    static SPair pair;
    if (pair.m_sKeyPEM.empty())
        CTLSServerCredentials::Generate(1024, "a.example", 30, pair.m_sCertificatePEM, pair.m_sKeyPEM);
    return pair;
}

const SPair& PairB()
{
    static SPair pair;
    if (pair.m_sKeyPEM.empty())
        CTLSServerCredentials::Generate(1024, "b.example", 30, pair.m_sCertificatePEM, pair.m_sKeyPEM);
    return pair;
}

// The PEM text with CR LF line ends, as a browser's text area sends it.
std::string WithCRLF(const std::string& pem)
{
    std::string out;
    for (char c : pem)
    {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The TLS engine as the process starts: a pair of the installation's own in force, no
// texts from the settings.
std::shared_ptr<const CTLSServerCredentials> ResetEngine()
{
    SetServerCertificate("");
    SetServerPrivateKey("");
    std::string certificate, key, error;
    CTLSServerCredentials::Generate(1024, "own.example", 30, certificate, key);
    std::shared_ptr<const CTLSServerCredentials> own = CTLSServerCredentials::FromPEM(certificate, key, error);
    CTLSServerCredentials::SetCurrent(own);
    return own;
}

class CUserAreaDouble : public IUserAreaManagement
{
public:
    void SetUsersFolder(const std::wstring& folder) override { m_vFolders.push_back(folder); }
    void SetMaxExportSize(unsigned long long bytes) override { m_ullMaxExportSize = bytes; }
    std::vector<std::wstring> m_vFolders;
    unsigned long long m_ullMaxExportSize = 0;
};

// Runs the scheduler until the condition holds (false at the deadline).
template <class F>
bool PollUntil(IScheduler* scheduler, F condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        scheduler->Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string Queue(IScheduler* scheduler)
{
    char buffer[8192];
    int length = scheduler->PrintQueue(buffer, sizeof(buffer));
    return std::string(buffer, static_cast<size_t>(length > 0 ? length : 0));
}

} // namespace

TEST(ServerAdminLifecycle, CleanFromPEMJoinsTheBase64LinesOnly)
{
    struct SCase
    {
        const wchar_t* m_pszPEM;
        const char* m_pszResult;
    };
    const SCase cases[] = {
        {L"-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAbCd\r\n-----END CERTIFICATE-----\r\n", "MIIBAbCd"},
        {L"-----BEGIN RSA PRIVATE KEY-----\nQUJD\nREVG\n-----END RSA PRIVATE KEY-----", "QUJDREVG"},
        {L"QUJD\n\n\nREVG", "QUJDREVG"},   // empty lines skipped
        {L"QUJD\rREVG=", "QUJDREVG="},      // CR alone ends a line; the last line has no end
        {L"abc-def\nQUJD", "QUJD"},         // any line with a dash goes
        {L"", ""},
        {L"\r\n\r\n", ""},
    };
    for (const SCase& c : cases)
    {
        std::string result = "left over";
        CServerAdminWebExtension::CleanFromPEM(c.m_pszPEM, result);
        EXPECT_EQ(c.m_pszResult, result) << std::string(c.m_pszResult);
    }
}

// Settings entries and what the TLS server then presents: a pair of the settings (its PEM
// with CR LF ends), or the pair in force when an entry is disabled, empty or does not match.
TEST(ServerAdminLifecycle, TheStoredPairBecomesTheServersOnlyWhenItBelongsTogether)
{
    enum EExpect
    {
        E_OWN,
        E_PAIR_A
    };
    struct SCase
    {
        const char* m_pszName;
        bool m_bCertificate;
        const SPair* m_pCertificate;
        bool m_bKey;
        const SPair* m_pKey;
        bool m_bResult;
        EExpect m_eExpect;
        const wchar_t* m_pszRecord;
    };
    const SCase cases[] = {
        {"matching pair", true, &PairA(), true, &PairA(), true, E_PAIR_A, L"TLS certificate and key installed"},
        {"key of another pair", true, &PairA(), true, &PairB(), false, E_OWN, L"TLS certificate and key not installed"},
        {"certificate disabled", false, &PairA(), true, &PairA(), false, E_OWN, L"no matching certificate and key"},
        {"key disabled", true, &PairA(), false, &PairA(), false, E_OWN, L"no matching certificate and key"},
        {"both disabled", false, &PairA(), false, &PairA(), true, E_OWN, nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        std::shared_ptr<const CTLSServerCredentials> own = ResetEngine();
        filetest::CScratchFolder folder;
        ASSERT_TRUE(folder.IsValid());
        CLifecycleBench bench;
        bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
        CServerAdminSettings* settings = bench.m_pAdmin->GetServerAdminSettingsPtr();
        settings->SetCertificate(c.m_bCertificate, Wide(WithCRLF(c.m_pCertificate->m_sCertificatePEM)));
        settings->SetPrivateKey(c.m_bKey, Wide(WithCRLF(c.m_pKey->m_sKeyPEM)));

        EXPECT_EQ(c.m_bResult, bench.m_pAdmin->ApplyEncryptionParameters());
        std::shared_ptr<const CTLSServerCredentials> current = CTLSServerCredentials::GetCurrent();
        ASSERT_NE(nullptr, current);
        if (c.m_eExpect == E_OWN)
        {
            EXPECT_EQ(own, current);
        }
        else
        {
            EXPECT_EQ(PairA().CertificateDER(), current->GetCertificate());
        }
        if (c.m_pszRecord)
        {
            EXPECT_TRUE(bench.HasRecord(c.m_pszRecord)) << bench.AllRecords();
        }
        // Not a line of either key reaches a record.
        std::wstring records = bench.AllRecords();
        std::string keyLines;
        CServerAdminWebExtension::CleanFromPEM(Wide(c.m_pKey->m_sKeyPEM), keyLines);
        EXPECT_EQ(std::wstring::npos, records.find(Wide(keyLines.substr(0, 40))));
        EXPECT_EQ(std::wstring::npos, records.find(Wide(keyLines.substr(keyLines.size() - 40))));
    }
    ResetEngine();
}

// A refused pair leaves the engine as it was: the refused certificate is not kept there to
// meet a later key of its own.
TEST(ServerAdminLifecycle, ARefusedPairChangesNothingInTheEngine)
{
    ResetEngine();
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CLifecycleBench bench;
    bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
    CServerAdminSettings* settings = bench.m_pAdmin->GetServerAdminSettingsPtr();
    settings->SetCertificate(true, Wide(PairA().m_sCertificatePEM));
    settings->SetPrivateKey(true, Wide(PairA().m_sKeyPEM));
    ASSERT_TRUE(bench.m_pAdmin->ApplyEncryptionParameters());
    // Then a certificate of B with A's key: refused, A stays.
    settings->SetCertificate(true, Wide(PairB().m_sCertificatePEM));
    EXPECT_FALSE(bench.m_pAdmin->ApplyEncryptionParameters());
    EXPECT_EQ(PairA().CertificateDER(), CTLSServerCredentials::GetCurrent()->GetCertificate());
    // B's key alone later: B's certificate never reached the engine, so no pair B forms.
    settings->SetCertificate(false, Wide(PairB().m_sCertificatePEM));
    settings->SetPrivateKey(true, Wide(PairB().m_sKeyPEM));
    EXPECT_FALSE(bench.m_pAdmin->ApplyEncryptionParameters());
    EXPECT_EQ(PairA().CertificateDER(), CTLSServerCredentials::GetCurrent()->GetCertificate());
    ResetEngine();
}

TEST(ServerAdminLifecycle, PostLoadingHandsTheUsersFolderOnAndSetsTheDownloadsCategory)
{
    ResetEngine();
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CLifecycleBench bench;
    CUserAreaDouble userArea;
    bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
    bench.m_pAdmin->SetUserAreaManagementObject(&userArea);
    bench.m_pAdmin->PerformPostLoadingOperations();
    ASSERT_EQ(1u, userArea.m_vFolders.size());
    EXPECT_EQ(folder.WPath() + L"/Users", userArea.m_vFolders[0]);
    EXPECT_EQ(4096ULL << 20, userArea.m_ullMaxExportSize);
    EXPECT_EQ(3, bench.m_pHub->GetFileDownloadsConfigurationPtr()->GetDownloadMode());
    bench.m_pAdmin->SetUserAreaManagementObject(nullptr);
}

// The delayed disconnections need the main scheduler; each is one named task that holds the
// hub until it runs (the hub then logs the disconnection).
TEST(ServerAdminLifecycle, DelayedDisconnectionsRunOnceOnTheMainScheduler)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CLifecycleBench bench;
    bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
    EXPECT_FALSE(bench.m_pAdmin->ScheduleDisconnectRemoteClients(1000));
    EXPECT_FALSE(bench.m_pAdmin->ScheduleDisconnectAndRecoverPackets(1000));

    IScheduler* scheduler = bench.m_pHub->GetScheduler();
    ASSERT_NE(nullptr, scheduler);
    bench.m_pAdmin->ScheduleTasks(scheduler);
    struct SCase
    {
        bool (CServerAdminWebExtension::*m_pfnSchedule)(long long);
        const char* m_pszName;
    };
    const SCase cases[] = {
        {&CServerAdminWebExtension::ScheduleDisconnectRemoteClients, "disconnect remote clients"},
        {&CServerAdminWebExtension::ScheduleDisconnectAndRecoverPackets, "disconnect and recover packets"},
    };
    int runs = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        ASSERT_TRUE((bench.m_pAdmin->*c.m_pfnSchedule)(1000));
        EXPECT_NE(std::string::npos, Queue(scheduler).find(c.m_pszName)) << Queue(scheduler);
        ++runs;
        auto ran = [&]() {
            std::wstring records = bench.AllRecords();
            int count = 0;
            for (size_t at = records.find(L"Disconnecting all clients"); at != std::wstring::npos;
                 at = records.find(L"Disconnecting all clients", at + 1))
                ++count;
            return count == runs;
        };
        EXPECT_TRUE(PollUntil(scheduler, ran)) << bench.AllRecords();
        EXPECT_EQ(std::string::npos, Queue(scheduler).find(c.m_pszName));
    }
    // One still pending when everything is released lets go of the hub then (the leak check
    // of the sanitizer build holds the count).
    EXPECT_TRUE(bench.m_pAdmin->ScheduleDisconnectRemoteClients(60000000));
}

// Devices found by number or by a whole word of their last known name, among the device rows
// of the access tables only.
TEST(ServerAdminLifecycle, SearchDevicesFindsANumberAndWholeWordsOfNames)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CLifecycleBench bench;
    bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
    CAccessPermissionTables* tables = bench.m_pAdmin->GetAccessPermissionTablesPtr();
    ASSERT_NE(nullptr, tables);
    const int rows[] = {17, 5, 9, 30};
    tables->SetNumDeviceEntries(4);
    for (int i = 0; i < 4; ++i)
        tables->SetDeviceEntry(i, rows[i], L"pw");
    const std::pair<int, const wchar_t*> names[] = {
        {5, L"Gate 17"}, {9, L"Gate 170"}, {30, L"North-gate"}, {44, L"Gate 17 spare"}};
    for (const auto& entry : names)
    {
        CCaptureDeviceStatus status;
        status.m_iDeviceID = entry.first;
        status.m_wsDeviceName = entry.second;
        bench.m_pHub->GetMonitorHandlers()->AcceptCaptureDeviceStatus(status);
    }
    struct SCase
    {
        const wchar_t* m_pszText;
        std::set<int> m_setFound;
    };
    const SCase cases[] = {
        {L"17", {5, 17}},      // 170 is another word; 44 has no row
        {L"GATE", {5, 9, 30}}, // letter case ignored; "-" parts words
        {L"gat", {}},
        {L"30", {30}},
        {L"", {}},
    };
    for (const SCase& c : cases)
    {
        CDeviceIDsSet found;
        bench.m_pAdmin->SearchDevices(c.m_pszText, found);
        EXPECT_EQ(c.m_setFound, static_cast<const std::set<int>&>(found)) << std::string(c.m_pszText, c.m_pszText + wcslen(c.m_pszText));
    }
}

// A burst of recording starts ends with every running recording in the settings file (so that
// a restart resumes them all), written in the storage scheduler's next pass; starts still
// waiting for that pass are written as the extension goes at shutdown.
TEST(ServerAdminLifecycle, ABurstOfRecordingStartsEndsWithEveryRecordingInTheSettingsFile)
{
    filetest::CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CLifecycleBench bench;
    bench.m_pAdmin->InitFromDataFolder(folder.WPath() + L"/");
    bench.m_pHub->RegisterMonitorHandler(bench.m_pAdmin);
    bench.m_pHub->GetLocalRecorderConfigPtr()->SetRootDir(folder.WPath());
    bench.m_pHub->EnqueueLocalStorageCommands(true);
    IScheduler* storage = bench.m_pHub->GetLocalStorageScheduler();
    const int devices = 30;
    const int channels = 10;
    std::vector<std::unique_ptr<contexttest::CContextHarness>> harnesses;
    for (int d = 0; d < devices; ++d)
    {
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = 500 + d;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = 500 + d;
        status.m_vVideoChannels.resize(channels + 1);
        for (auto& video : status.m_vVideoChannels)
            video.m_bEnabled = true;
        std::string text, more;
        mu::CreateXMLMessageString(configuration, text);
        mu::CreateXMLMessageString(status, more);
        harnesses.emplace_back(new contexttest::CContextHarness(bench.m_pHub, bench.m_pRecorder));
        ASSERT_TRUE(harnesses.back()->Feed(text + more));
    }
    auto start = [&](int device, int channel) {
        SCaptureDeviceCommand command;
        command.m_ectType = SCaptureDeviceCommand::CT_START_RECORDING;
        command.m_emrMachineRole = SCaptureDeviceCommand::MR_SERVER;
        command.m_iDeviceID = device;
        command.m_iVideoChannel = channel;
        command.m_iAudioChannel = -1;
        bench.m_pHub->ExecuteLocalStorageCommand(command, nullptr);
    };
    // The recordings the settings file lists, as (device, channel).
    const std::wstring file = folder.WPath() + L"/ServerParameters.xml";
    auto saved = [&]() {
        std::set<std::pair<int, int>> listed;
        CServerParamsStorage reader;
        reader.SetFilePaths(file, L"");
        if (reader.Load())
            for (const auto& entry : reader.GetRecorderStatus().m_vRecordings)
                listed.emplace(entry.m_iDeviceID, entry.m_iVideoChannel);
        return listed;
    };
    std::set<std::pair<int, int>> expected;
    for (int d = 0; d < devices; ++d)
    {
        for (int c = 0; c < channels; ++c)
        {
            start(500 + d, c);
            expected.emplace(500 + d, c);
        }
    }
    ASSERT_EQ(devices * channels, bench.m_pHub->GetNumLocalRecordings());
    EXPECT_NE(expected, saved());
    storage->Poll();
    EXPECT_EQ(expected, saved());

    // Started after the pass, and the server stops before the next one.
    for (int d = 0; d < devices; ++d)
    {
        start(500 + d, channels);
        expected.emplace(500 + d, channels);
    }
    bench.m_pAdmin->ReleaseResources();
    EXPECT_EQ(expected, saved());
}

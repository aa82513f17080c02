// The walk of one device backup, driven by hand: the hub is a double whose sending and
// storage schedulers run on a settable clock, and whose download agents are real (their
// "Request File Content" commands are recorded, their transfers ended by the test). A device
// answers the list requests from a tree written in the test.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceModel/CaptureDeviceStatus.h"
#include "DeviceModel/CaptureDeviceStatusExtension.h"
#include "Hub/IDeviceBackupServices.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/MediaRecorderConfiguration.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"
#include "Runtime/Sticky.h"
#include "ServerAdminWebExtension/BackupDeviceEntry.h"
#include "ServerAdminWebExtension/IDeviceBackupCompleteHandler.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/IFileDownloadManagement.h"
#include "Storage/MediaDownloadAgent.h"
#include "Wire/CaptureDeviceCommand.h"

namespace
{

typedef SMonitorMessage::SMediaFile SFile;
const int DEVICE = 7;
const long long SECOND = 1000000LL;

CSettableClock g_clock;

SFile Folder(const std::wstring& name)
{
    SFile file;
    file.m_emftMediaFileType = MFT_FILES_FOLDER;
    file.m_wsName = name;
    return file;
}

SFile Recording(const std::wstring& name, const std::wstring& start, EMediaFileType type = MFT_VIDEO_FILE)
{
    SFile file;
    file.m_emftMediaFileType = type;
    file.m_wsName = name;
    file.m_wsMediaFileExtension = L".mp4";
    file.m_wsStartingTime = start;
    file.m_wsEndingTime = start;
    return file;
}

// The hub as a backup sees it: two schedulers on the settable clock, real download agents
// whose commands are recorded, and the downloads tree of the test.
class CBackupHubDouble : public IDeviceCommandSender, public IDeviceBackupServices, public IFileDownloadManagement
{
public:
    CBackupHubDouble()
        : m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>(&g_clock)),
          m_pStorage(new AutoDeleteThreadObjectImpl<CScheduler>(&g_clock)), m_agents(this)
    {
        m_pSending->AddRef();
        m_pStorage->AddRef();
    }
    ~CBackupHubDouble()
    {
        m_agents.ReleaseAllResources();
        m_pSending->AbortAll();
        m_pStorage->AbortAll();
        m_pSending->Release();
        m_pStorage->Release();
    }
    int AddRef() override { return 2; }
    int Release() override { return 1; }

    bool SendCommandToDevice(SCaptureDeviceCommand& command, bool) override
    {
        m_vCommands.push_back(command);
        return true;
    }
    IScheduler* GetSendingScheduler() override { return m_pSending; }
    IScheduler* GetLocalStorageScheduler() override { return m_pStorage; }
    CMediaDownloadAgent* CreateMediaDownloadAgent() override
    {
        return new CMediaDownloadAgent(this, &m_configuration, &m_agents);
    }
    CMediaRecorderConfiguration* GetLocalRecorderConfigPtr() override { return &m_configuration; }
    IXMLLogger* GetLogger() const override { return nullptr; }
    int GetAllConnectedDevices(SConnectedDeviceEntry*, int) override { return 0; }
    bool GetDeviceStatusExtension(int, CCaptureDeviceStatusExtension&) override { return false; }
    bool SendFileBlocksReceivedPacket(SBinaryPacketFields*, CMessagingConnnectionContext*, EStorageHostType) override
    {
        return false;
    }

    // Runs what is due on both schedulers.
    void Poll()
    {
        for (int i = 0; i < 4; ++i)
        {
            m_pSending->Poll();
            m_pStorage->Poll();
        }
    }
    // The list requests (command 35) sent since the last call.
    std::vector<SCaptureDeviceCommand> TakeListRequests()
    {
        std::vector<SCaptureDeviceCommand> taken;
        for (const SCaptureDeviceCommand& command : m_vCommands)
            if (command.m_ectType == SCaptureDeviceCommand::CT_GET_RECORDINGS_LIST)
                taken.push_back(command);
        m_vCommands.erase(std::remove_if(m_vCommands.begin(), m_vCommands.end(),
                                         [](const SCaptureDeviceCommand& c) {
                                             return c.m_ectType == SCaptureDeviceCommand::CT_GET_RECORDINGS_LIST;
                                         }),
                          m_vCommands.end());
        return taken;
    }
    // The names whose content was asked for, in order.
    std::vector<std::wstring> RequestedFiles() const
    {
        std::vector<std::wstring> names;
        for (const SCaptureDeviceCommand& command : m_vCommands)
            if (command.m_ectType == SCaptureDeviceCommand::CT_REQUEST_FILE_CONTENT)
                names.push_back(command.m_wsName);
        return names;
    }
    // Ends the running transfer of the last content request.
    void EndLastTransfer(EFileTransferEndReason reason)
    {
        for (auto it = m_vCommands.rbegin(); it != m_vCommands.rend(); ++it)
            if (it->m_ectType == SCaptureDeviceCommand::CT_REQUEST_FILE_CONTENT)
            {
                m_agents.CloseDownloadAgent(it->m_iReceiveToken, reason);
                return;
            }
    }

    IScheduler* m_pSending;
    IScheduler* m_pStorage;
    CMediaRecorderConfiguration m_configuration;
    CDownloadAgentsCollection m_agents;
    std::vector<SCaptureDeviceCommand> m_vCommands;
};

class CMonitorDouble : public CMonitorBehaviorBase
{
};

class CCompletions : public IDeviceBackupCompleteHandler
{
public:
    void HandleDeviceBackupComplete(int iDeviceID) override { m_vDevices.push_back(iDeviceID); }
    std::vector<int> m_vDevices;
};

class BackupDeviceEntry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.IsValid());
        ASSERT_TRUE(m_folder.MakeFolder("downloads"));
        m_hub.m_configuration.SetRootDir(m_folder.WPath() + L"/recordings");
        m_hub.m_configuration.SetDownloadsRoot(m_folder.WPath() + L"/downloads");
        m_monitor.SetMessagingProtocol(&m_hub);
        m_pEntry = new AutoDeleteThreadObjectImpl<CBackupDeviceEntry>(DEVICE);
        m_pEntry->AddRef();
        m_pEntry->SetMonitor(&m_monitor);
        m_pEntry->SetCompleteHandler(&m_completions);
    }
    void TearDown() override
    {
        m_pEntry->Deactivate();
        m_pEntry->Release();
        m_monitor.SetMessagingProtocol(nullptr);
    }

    // Answers every list request from the tree, and ends every transfer as failed, until
    // nothing is left to do; the directories asked for, in order.
    std::vector<std::wstring> Walk(const std::map<std::wstring, std::vector<SFile>>& tree)
    {
        std::vector<std::wstring> asked;
        for (int round = 0; round < 100; ++round)
        {
            m_hub.Poll();
            std::vector<SCaptureDeviceCommand> requests = m_hub.TakeListRequests();
            if (requests.empty())
            {
                // A running transfer ends (the device has no such file) and the walk goes on.
                if (m_hub.m_agents.GetAgentsCount() == 0)
                    break;
                m_hub.EndLastTransfer(EFTER_FILE_NOT_FOUND);
                continue;
            }
            for (const SCaptureDeviceCommand& request : requests)
            {
                EXPECT_EQ(SCaptureDeviceCommand::MR_DEVICE, request.m_emrMachineRole);
                EXPECT_EQ(EFTC_RECORDING, request.m_eftcStorageSource);
                EXPECT_EQ(DEVICE, request.m_iDeviceID);
                asked.push_back(request.m_wsDirectory);
                auto found = tree.find(request.m_wsDirectory);
                m_pEntry->ProcessMediaFilesList(request.m_wsDirectory,
                                                found == tree.end() ? std::vector<SFile>() : found->second);
            }
        }
        return asked;
    }

    filetest::CScratchFolder m_folder;
    CBackupHubDouble m_hub;
    CStaticStickyImpl<CMonitorDouble> m_monitor;
    CCompletions m_completions;
    CBackupDeviceEntry* m_pEntry = nullptr;
};

} // namespace

// The tree is walked depth first, each directory's list asked for again when the walk comes
// back to it; names that are not one plain section are never entered. The pass ends at the
// top (completion told, resting) and the next one starts 60 s later with the top list.
TEST_F(BackupDeviceEntry, TheTreeIsWalkedDepthFirstAndThePassRestartsAfterItsRest)
{
    std::map<std::wstring, std::vector<SFile>> tree = {
        {L"", {Folder(L"a"), Folder(L".."), Folder(L"b"), Folder(L"c/../.."), Folder(L"")}},
        {L"a", {Folder(L"x")}},
        {L"a/x", {}},
        {L"b", {}},
    };
    m_pEntry->Activate();
    EXPECT_TRUE(m_pEntry->IsActive());
    EXPECT_EQ((std::vector<std::wstring>{L"", L"a", L"a/x", L"a", L"", L"b", L""}), Walk(tree));
    EXPECT_EQ(std::vector<int>{DEVICE}, m_completions.m_vDevices);
    EXPECT_EQ(BS_RESTING, m_pEntry->GetState());
    EXPECT_FALSE(m_pEntry->IsActive());
    EXPECT_STREQ(L"Resting", m_pEntry->GetStateDescription());

    g_clock.Advance(59 * SECOND);
    EXPECT_TRUE(Walk(tree).empty());
    g_clock.Advance(1 * SECOND);
    EXPECT_EQ((std::vector<std::wstring>{L"", L"a", L"a/x", L"a", L"", L"b", L""}), Walk(tree));
    EXPECT_EQ((std::vector<int>{DEVICE, DEVICE}), m_completions.m_vDevices);
}

// A device that answers nothing is asked three times, 60 s apart; 60 s after the third the
// directory is given up, which at the top ends the pass; the next pass begins 60 s later.
TEST_F(BackupDeviceEntry, ADeviceThatNeverAnswersIsAskedThreeTimesThenThePassEnds)
{
    m_pEntry->Activate();
    std::vector<long long> asked;
    for (long long second = 0; second <= 240; ++second)
    {
        m_hub.Poll();
        for (size_t i = 0; i < m_hub.TakeListRequests().size(); ++i)
            asked.push_back(second);
        if (second == 179)
        {
            EXPECT_TRUE(m_completions.m_vDevices.empty());
        }
        g_clock.Advance(SECOND);
    }
    EXPECT_EQ((std::vector<long long>{0, 60, 120, 240}), asked);
    EXPECT_EQ(std::vector<int>{DEVICE}, m_completions.m_vDevices);
}

// The recordings of a directory are fetched one at a time, oldest first or newest first;
// other kinds of entries are passed over, and a transfer that fails moves on like one that
// ends well.
TEST_F(BackupDeviceEntry, RecordingsAreFetchedOneAtATimeInTheChosenOrder)
{
    struct SCase
    {
        bool m_bNewerFirst;
        std::vector<std::wstring> m_vOrder;
    };
    const SCase cases[] = {
        {false, {L"r1.mfd", L"r2.mfd", L"r3.mfd"}},
        {true, {L"r3.mfd", L"r2.mfd", L"r1.mfd"}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_bNewerFirst);
        m_hub.m_vCommands.clear();
        m_pEntry->SetNewerFilesFirst(c.m_bNewerFirst);
        m_pEntry->Activate();
        m_hub.Poll();
        ASSERT_EQ(1u, m_hub.TakeListRequests().size());
        m_pEntry->ProcessMediaFilesList(L"", {Recording(L"r2", L"2024/05/07 10:00:00"),
                                              Recording(L"log", L"2024/05/07 09:00:00", MFT_EVENTS_LOG_FILE),
                                              Recording(L"r3", L"2024/05/07 11:00:00", MFT_AUDIO_FILE),
                                              Recording(L"r1", L"2024/05/07 09:30:00", MFT_MIXED_FILE)});
        for (size_t i = 0; i < c.m_vOrder.size(); ++i)
        {
            m_hub.Poll();
            ASSERT_EQ(i + 1, m_hub.RequestedFiles().size());
            EXPECT_EQ(BS_DOWNLOADING, m_pEntry->GetState());
            EXPECT_TRUE(m_pEntry->IsActive());
            // Only one transfer at a time.
            EXPECT_EQ(1, m_hub.m_agents.GetAgentsCount());
            m_hub.EndLastTransfer(i == 0 ? EFTER_FILE_NOT_FOUND : EFTER_USER_ABORT);
        }
        m_hub.Poll();
        EXPECT_EQ(c.m_vOrder, m_hub.RequestedFiles());
        EXPECT_EQ(0, m_hub.m_agents.GetAgentsCount());
        EXPECT_EQ(BS_RESTING, m_pEntry->GetState());
        m_pEntry->Deactivate();
        m_hub.m_vCommands.clear();
    }
}

// A list for another directory, or one that arrives while nothing is awaited, is ignored;
// a deactivated backup drops its pending steps and stops its transfer, and a late end of
// that transfer changes nothing.
TEST_F(BackupDeviceEntry, StrayListsAreIgnoredAndDeactivationStopsEverything)
{
    m_pEntry->Activate();
    m_hub.Poll();
    ASSERT_EQ(1u, m_hub.TakeListRequests().size());
    m_pEntry->ProcessMediaFilesList(L"other", {Recording(L"r1", L"1")});
    EXPECT_EQ(BS_READING_FILE_LIST, m_pEntry->GetState());
    m_pEntry->ProcessMediaFilesList(L"", {Recording(L"r1", L"1"), Recording(L"r2", L"2")});
    m_hub.Poll();
    ASSERT_EQ(std::vector<std::wstring>{L"r1.mfd"}, m_hub.RequestedFiles());
    EXPECT_EQ(L"r1", m_pEntry->GetFileName());
    // Downloading: a second list is not awaited.
    m_pEntry->ProcessMediaFilesList(L"", {Recording(L"z", L"0")});
    EXPECT_EQ(L"r1", m_pEntry->GetFileName());

    m_pEntry->Deactivate();
    EXPECT_EQ(BS_INACTIVE, m_pEntry->GetState());
    EXPECT_STREQ(L"Inactive", m_pEntry->GetStateDescription());
    EXPECT_EQ(0, m_hub.m_agents.GetAgentsCount());
    // The pending steps gave their references back: the test's is the only one left.
    EXPECT_EQ(2, m_pEntry->AddRef());
    m_pEntry->Release();
    m_pEntry->HandleTransferEnd(EFTER_COMPLETE);
    g_clock.Advance(120 * SECOND);
    m_hub.Poll();
    EXPECT_EQ(std::vector<std::wstring>{L"r1.mfd"}, m_hub.RequestedFiles());
    EXPECT_TRUE(m_hub.TakeListRequests().empty());
}

// The status extension starts a backup that is enabled and whose network type matches (any
// type when none is chosen), and stops it otherwise.
TEST_F(BackupDeviceEntry, TheConnectionTypeAndTheEnableSwitchStartAndStopTheBackup)
{
    struct SCase
    {
        bool m_bEnable;
        ENetworkInterfaceType m_eChosen;
        ENetworkInterfaceType m_eConnection;
        bool m_bActive;
    };
    const SCase cases[] = {
        {true, ENIT_WIFI, ENIT_CELLULAR, false}, {true, ENIT_WIFI, ENIT_WIFI, true},
        {true, ENIT_WIFI, ENIT_CELLULAR, false}, {true, ENIT_UNKNOWN, ENIT_CELLULAR, true},
        {false, ENIT_UNKNOWN, ENIT_WIFI, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.m_eConnection));
        m_pEntry->SetEnable(c.m_bEnable);
        m_pEntry->SetInterfaceType(c.m_eChosen);
        CCaptureDeviceStatusExtension extension;
        extension.m_iDeviceID = DEVICE;
        extension.m_enitConnectionType = c.m_eConnection;
        m_pEntry->ProcessStatusExtension(extension);
        EXPECT_EQ(c.m_bActive, m_pEntry->IsActive());
        EXPECT_EQ(c.m_bActive ? BS_READING_FILE_LIST : BS_INACTIVE, m_pEntry->GetState());
    }
}

// The transfer list of a directory holds its recordings, one name and extension per line
// ended by CR LF, in the downloads tree (in the device's folder when the tree is split per
// device); a directory without recordings writes none.
TEST_F(BackupDeviceEntry, TheTransferListGoesIntoTheDownloadsTree)
{
    struct SCase
    {
        bool m_bSplit;
        std::string m_sFolder;
    };
    const SCase cases[] = {{false, "downloads/2020"}, {true, "downloads/Device 7/2020"}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_sFolder);
        m_hub.m_configuration.m_bSeparateDownloadsDeviceFolders = c.m_bSplit;
        m_pEntry->Activate();
        EXPECT_EQ((std::vector<std::wstring>{L"", L"2020", L"2020/empty", L"2020", L""}),
                  Walk({{L"", {Folder(L"2020")}},
                        {L"2020", {Recording(L"b\u00e9", L"2"), Folder(L"empty"), Recording(L"a", L"1")}},
                        {L"2020/empty", {}}}));
        // Back from the subdirectory, the recordings that are still missing are offered again.
        EXPECT_EQ((std::vector<std::wstring>{L"a.mfd", L"b\u00e9.mfd", L"a.mfd", L"b\u00e9.mfd"}),
                  m_hub.RequestedFiles());
        EXPECT_EQ("a.mp4\r\nb\xc3\xa9.mp4\r\n", m_folder.ReadFile(c.m_sFolder + "/transfers_list_7.txt"));
        EXPECT_NE(0, access(m_folder.Path(c.m_sFolder + "/empty/transfers_list_7.txt").c_str(), F_OK));
        EXPECT_NE(0, access(m_folder.Path("downloads/transfers_list_7.txt").c_str(), F_OK));
        m_pEntry->Deactivate();
        m_hub.m_vCommands.clear();
    }
}

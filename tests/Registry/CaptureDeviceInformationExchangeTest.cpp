#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "Data/EasyXML.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/CaptureDeviceInformationExchange.h"
#include "Runtime/FileTestSupport.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/SettableClock.h"

namespace
{
typedef CCaptureDeviceInformationExchange CCache;

// Stands in for the storage thread: polls the scheduler until stopped.
class CPollingThread
{
public:
    explicit CPollingThread(IScheduler* scheduler) : m_pScheduler(scheduler), m_bStop(false), m_iPolls(0)
    {
        m_Thread = std::thread([this] {
            while (!m_bStop)
            {
                m_pScheduler->Poll();
                ++m_iPolls;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~CPollingThread()
    {
        m_bStop = true;
        m_Thread.join();
    }

    // Returns once a whole poll began after the call: what was due then has run.
    void WaitForNextPoll()
    {
        int polls = m_iPolls.load();
        for (int i = 0; i < 60000 && m_iPolls.load() < polls + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    IScheduler* m_pScheduler;
    std::atomic<bool> m_bStop;
    std::atomic<int> m_iPolls;
    std::thread m_Thread;
};

// A hub whose records of connected devices and storage scheduler the test sets.
class CFakeSource : public CMessagingProtocolManagement
{
public:
    explicit CFakeSource(IScheduler* scheduler) : m_pScheduler(scheduler) {}

    void Connect(const CCaptureDeviceStatus& status)
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        m_mStatuses[status.m_iDeviceID] = status;
    }
    void Disconnect(int device)
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        m_mStatuses.erase(device);
    }

    bool GetLastDeviceStatus(int device, CCaptureDeviceStatus& status) override
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        auto found = m_mStatuses.find(device);
        if (found == m_mStatuses.end())
            return false;
        status = found->second;
        return true;
    }
    bool GetLastDeviceName(int device, std::wstring& name) override
    {
        CCaptureDeviceStatus status;
        if (!GetLastDeviceStatus(device, status))
            return false;
        name = status.m_wsDeviceName;
        return true;
    }
    bool GetLastDeviceGeoFences(int, SGeoFences&) override { return false; }
    bool GetLastDeviceZoneName(int, int, std::wstring&) override { return false; }
    bool GetLastDeviceConfig(int device, CCaptureDeviceConfiguration& configuration) override
    {
        CMutexProtection lock(m_meLock, 0xFFFFFFFFUL);
        if (!m_mStatuses.count(device))
            return false;
        configuration.m_iDeviceID = device;
        configuration.m_wsDeviceModel = L"live model";
        return true;
    }
    IScheduler* GetLocalStorageScheduler() override { return m_pScheduler; }

protected:
    ~CFakeSource() = default;

private:
    IScheduler* m_pScheduler;
    CMutualExclusion m_meLock;
    std::map<int, CCaptureDeviceStatus> m_mStatuses;
};

CCaptureDeviceStatus Status(int device, const wchar_t* name)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = name;
    return status;
}

SGeoFences Fences(int count)
{
    SGeoFences fences;
    for (int i = 0; i < count; ++i)
    {
        SGeoFence fence;
        fence.m_wsName = L"zone " + std::to_wstring(i);
        fences.m_vFences.push_back(fence);
    }
    return fences;
}

bool WaitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 5000; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

class CaptureDeviceInformationExchangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Folder.IsValid());
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock);
        m_pScheduler->AddRef();
        m_pSource = new AutoDeleteThreadObjectImpl<CFakeSource>(m_pScheduler);
        m_pSource->AddRef();
        m_pPoller = new CPollingThread(m_pScheduler);
    }

    void TearDown() override
    {
        ReleaseCache();
        delete m_pPoller;
        m_pScheduler->AbortAll();
        m_pSource->Release();
        m_pScheduler->Release();
    }

    // A cache as the administration site makes it: the hub, then the devices root.
    CCache* MakeCache(bool withSource = true, bool withRoot = true)
    {
        ReleaseCache();
        m_pCache = new AutoDeleteThreadObjectImpl<CCache>();
        m_pCache->AddRef();
        if (withSource)
            m_pCache->SetMessagingProtocol(m_pSource);
        m_pCache->SetDevicesRootDir(withRoot ? m_Folder.WPath() : std::wstring());
        return m_pCache;
    }

    void ReleaseCache()
    {
        if (m_pCache)
            m_pCache->Release();
        m_pCache = nullptr;
    }

    void Advance(long long seconds) { m_Clock.AdvanceSeconds(seconds); }
    // Lets the polling thread run what is due.
    void Settle() { m_pPoller->WaitForNextPoll(); }

    bool Exists(const std::string& name)
    {
        struct stat info;
        return stat(m_Folder.Path(name).c_str(), &info) == 0;
    }

    // Writes a status file for the device through a cache of its own.
    void WriteStatusFile(int device, const wchar_t* name)
    {
        CCache* writer = new AutoDeleteThreadObjectImpl<CCache>();
        writer->AddRef();
        writer->SetDevicesRootDir(m_Folder.WPath());
        writer->AcceptCaptureDeviceStatus(Status(device, name));
        writer->SaveAndRemoveAll();
        writer->Release();
    }

    filetest::CScratchFolder m_Folder;
    // The real scheduler on a clock that moves only when the test says so.
    CSettableClock m_Clock;
    CScheduler* m_pScheduler = nullptr;
    CFakeSource* m_pSource = nullptr;
    CPollingThread* m_pPoller = nullptr;
    CCache* m_pCache = nullptr;
};
} // namespace

// Label "threads": CaptureDeviceInformationExchangeTest.*
TEST_F(CaptureDeviceInformationExchangeTest, LiveThenMemoryThenDisk)
{
    CCache* cache = MakeCache();
    m_pSource->Connect(Status(7, L"live"));
    std::wstring name;
    ASSERT_TRUE(cache->GetLastDeviceName(7, name));
    EXPECT_EQ(name, L"live");
    CCaptureDeviceConfiguration configuration;
    ASSERT_TRUE(cache->GetLastDeviceConfig(7, configuration));
    EXPECT_EQ(configuration.m_wsDeviceModel, L"live model");
    EXPECT_EQ(cache->GetNumCachedDevices(), 0); // the hub answered; the cache was not touched

    // The device's status arrives, then it disconnects.
    cache->AcceptCaptureDeviceStatus(Status(7, L"remembered"));
    m_pSource->Disconnect(7);
    ASSERT_TRUE(cache->GetLastDeviceName(7, name));
    EXPECT_EQ(name, L"remembered");
    EXPECT_FALSE(Exists("7/Status.xml"));
    cache->HandleDeviceDisconnection(7);

    Advance(59);
    Settle();
    EXPECT_EQ(cache->GetNumCachedDevices(), 1);
    Advance(1);
    ASSERT_TRUE(WaitFor([&] { return cache->GetNumCachedDevices() == 0 && !cache->IsDeviceRemovePending(7); }));
    // The removal writes after it took the entry out of the map.
    ASSERT_TRUE(WaitFor([&] { return Exists("7/Status.xml"); }));

    // Written on removal: the envelope holding the status, 0600, nothing left under another name.
    ASSERT_TRUE(Exists("7/Status.xml"));
    EXPECT_FALSE(Exists("7/Status.xml.tmp"));
    EXPECT_FALSE(Exists("7/Config.xml"));
    struct stat info;
    ASSERT_EQ(stat(m_Folder.Path("7/Status.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string bytes = m_Folder.ReadFile("7/Status.xml");
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile(m_Folder.WPath("7/Status.xml").c_str());
    std::wstring rootName;
    root.GetName(rootName);
    EXPECT_EQ(rootName, L"vuz:Message");
    EXPECT_TRUE(root.GetChildByName(L"vuz:CaptureDeviceStatus").IsValid());

    // Offline now: the name comes from the file.
    name.clear();
    ASSERT_TRUE(cache->GetLastDeviceName(7, name));
    EXPECT_EQ(name, L"remembered");
    EXPECT_EQ(cache->GetNumCachedDevices(), 1);
}

TEST_F(CaptureDeviceInformationExchangeTest, LookUpsKeepAnOfflineDeviceInMemory)
{
    WriteStatusFile(7, L"first");
    CCache* cache = MakeCache();
    CCaptureDeviceStatus status;
    ASSERT_TRUE(cache->GetLastDeviceStatus(7, status));
    EXPECT_EQ(status.m_wsDeviceName, L"first");

    // The file changes behind the cache: within the minute the memory answers.
    WriteStatusFile(7, L"second");
    Advance(20);
    Settle();
    ASSERT_TRUE(cache->GetLastDeviceStatus(7, status));
    EXPECT_EQ(status.m_wsDeviceName, L"first");

    // Geofences and zone names are read but do not move the removal.
    SGeoFences fences = Fences(3);
    CDeviceInformationEntry* writer = new AutoDeleteThreadObjectImpl<CDeviceInformationEntry>();
    CStickyScope writerScope(writer);
    writer->SetFences(fences, EDCS_UNSAVED);
    ASSERT_TRUE(writer->SaveFences(7, m_Folder.WPath()));
    Advance(30);
    Settle();
    SGeoFences read;
    ASSERT_TRUE(cache->GetLastDeviceGeoFences(7, read));
    EXPECT_EQ(read.m_vFences.size(), 3u);
    std::wstring zone;
    EXPECT_TRUE(cache->GetLastDeviceZoneName(7, 2, zone));
    EXPECT_EQ(zone, L"zone 2");
    EXPECT_FALSE(cache->GetLastDeviceZoneName(7, 3, zone));

    Advance(29); // 59 seconds after the second status look-up
    Settle();
    EXPECT_EQ(cache->GetNumCachedDevices(), 1);
    Advance(1);
    ASSERT_TRUE(WaitFor([&] { return cache->GetNumCachedDevices() == 0; }));
    ASSERT_TRUE(cache->GetLastDeviceStatus(7, status));
    EXPECT_EQ(status.m_wsDeviceName, L"second");
}

TEST_F(CaptureDeviceInformationExchangeTest, FailedLookUpsLeaveNothingBehind)
{
    CCache* cache = MakeCache();
    CCaptureDeviceStatus status;
    std::wstring name;
    SGeoFences fences;
    CCaptureDeviceConfiguration configuration;
    for (int device = 100; device < 150; ++device)
    {
        EXPECT_FALSE(cache->GetLastDeviceStatus(device, status));
        EXPECT_FALSE(cache->GetLastDeviceName(device, name));
        EXPECT_FALSE(cache->GetLastDeviceGeoFences(device, fences));
        EXPECT_FALSE(cache->GetLastDeviceZoneName(device, 0, name));
        EXPECT_FALSE(cache->GetLastDeviceConfig(device, configuration));
    }
    EXPECT_EQ(cache->GetNumCachedDevices(), 0);

    // A status file without a status: the look-up fails and the disk is asked again next time.
    ASSERT_TRUE(m_Folder.MakeFolder("8"));
    ASSERT_TRUE(m_Folder.WriteFile("8/Status.xml", "<vuz:Message xmlns:vuz=\"x\"><vuz:Other/></vuz:Message>"));
    EXPECT_FALSE(cache->GetLastDeviceName(8, name));
    EXPECT_EQ(cache->GetNumCachedDevices(), 0);
    WriteStatusFile(8, L"eight");
    ASSERT_TRUE(cache->GetLastDeviceName(8, name));
    EXPECT_EQ(name, L"eight");

    cache->SaveAndRemoveAll();
    EXPECT_FALSE(Exists("100"));
}

TEST_F(CaptureDeviceInformationExchangeTest, OnlyDeliveredRecordsAreWritten)
{
    WriteStatusFile(7, L"on disk");
    CCache* cache = MakeCache();
    CCaptureDeviceStatus status;
    ASSERT_TRUE(cache->GetLastDeviceStatus(7, status));
    // A record read from its file is not written back.
    ASSERT_TRUE(m_Folder.WriteFile("7/Status.xml", "changed behind the cache"));
    cache->SaveAndRemoveAll();
    EXPECT_EQ(m_Folder.ReadFile("7/Status.xml"), "changed behind the cache");

    // Delivered again: written at the next removal. Fences of a device without status and a
    // configuration go into that device's own folder.
    cache->AcceptCaptureDeviceStatus(Status(7, L"delivered"));
    cache->HandleDeviceGeoFences(9, Fences(2));
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = 9;
    configuration.m_wsDeviceModel = L"model nine";
    cache->AcceptCaptureDeviceConfiguration(configuration);
    cache->SaveAndRemoveAll();
    EXPECT_EQ(cache->GetNumCachedDevices(), 0);
    EXPECT_NE(m_Folder.ReadFile("7/Status.xml").find("delivered"), std::string::npos);
    EXPECT_TRUE(Exists("9/Fences.xml"));
    EXPECT_TRUE(Exists("9/Config.xml"));
    EXPECT_FALSE(Exists("9/Status.xml"));
    std::string fencesText = m_Folder.ReadFile("9/Fences.xml");
    EXPECT_NE(fencesText.find("<vuz:Fences "), std::string::npos) << fencesText;

    CCaptureDeviceConfiguration read;
    ASSERT_TRUE(cache->GetLastDeviceConfig(9, read));
    EXPECT_EQ(read.m_wsDeviceModel, L"model nine");
    SGeoFences fences;
    ASSERT_TRUE(cache->GetLastDeviceGeoFences(9, fences));
    EXPECT_EQ(fences.m_vFences.size(), 2u);
}

TEST_F(CaptureDeviceInformationExchangeTest, WithoutRootOrHubEverythingStaysInMemory)
{
    CCache* cache = MakeCache(false, false);
    cache->AcceptCaptureDeviceStatus(Status(7, L"seven"));
    std::wstring name;
    ASSERT_TRUE(cache->GetLastDeviceName(7, name));
    cache->HandleDeviceDisconnection(7); // no removal scheduler: dropped at once
    EXPECT_EQ(cache->GetNumCachedDevices(), 0);
    EXPECT_FALSE(cache->GetLastDeviceName(7, name));
    EXPECT_FALSE(Exists("7"));
}

TEST_F(CaptureDeviceInformationExchangeTest, ReconnectionDoesNotCancelTheRemoval)
{
    CCache* cache = MakeCache();
    cache->AcceptCaptureDeviceStatus(Status(7, L"before"));
    cache->HandleDeviceDisconnection(7);
    Advance(30);
    Settle();
    m_pSource->Connect(Status(7, L"back"));
    Advance(30);
    // The removal writes the file first and drops the entry after.
    ASSERT_TRUE(WaitFor([&] {
        return m_Folder.ReadFile("7/Status.xml").find("before") != std::string::npos &&
               cache->GetNumCachedDevices() == 0;
    }));

    cache->AcceptCaptureDeviceStatus(Status(7, L"after"));
    EXPECT_EQ(cache->GetNumCachedDevices(), 1);
    cache->SaveAndRemoveAll();
    EXPECT_NE(m_Folder.ReadFile("7/Status.xml").find("after"), std::string::npos);
}

TEST_F(CaptureDeviceInformationExchangeTest, PendingRemovalsEndWithTheCache)
{
    CCache* cache = MakeCache();
    cache->AcceptCaptureDeviceStatus(Status(7, L"seven"));
    cache->HandleDeviceDisconnection(7);
    cache->HandleDeviceDisconnection(8); // nothing cached, a removal all the same
    EXPECT_TRUE(cache->IsDeviceRemovePending(7));
    EXPECT_TRUE(cache->IsDeviceRemovePending(8));
    cache->SaveAndRemoveAll();
    EXPECT_FALSE(cache->IsDeviceRemovePending(7));
    EXPECT_FALSE(cache->IsDeviceRemovePending(8));
    EXPECT_EQ(m_pScheduler->CountPresentPendingTasks(), 0);
    EXPECT_TRUE(Exists("7/Status.xml"));

    // The last release cancels what is pending; the clock passing the due time then runs nothing.
    cache->AcceptCaptureDeviceStatus(Status(5, L"five"));
    cache->HandleDeviceDisconnection(5);
    ReleaseCache();
    EXPECT_TRUE(Exists("5/Status.xml"));
    Advance(120);
    Settle();
    EXPECT_EQ(m_pScheduler->GetQueueLength(), 0);
}

TEST_F(CaptureDeviceInformationExchangeTest, ReleasedWhileRemovalsRun)
{
    // The last release races removals falling due on the polling thread; each removal either
    // ran before or never runs, and nothing is left queued.
    for (int round = 0; round < 10; ++round)
    {
        CCache* cache = MakeCache();
        for (int device = 1; device <= 5; ++device)
        {
            cache->AcceptCaptureDeviceStatus(Status(device, L"racing"));
            cache->HandleDeviceDisconnection(device);
        }
        Advance(60);
        ReleaseCache();
        for (int device = 1; device <= 5; ++device)
            EXPECT_TRUE(Exists(std::to_string(device) + "/Status.xml"));
    }
    Settle();
    EXPECT_EQ(m_pScheduler->GetQueueLength(), 0);
}

TEST_F(CaptureDeviceInformationExchangeTest, FilesAreReplacedWholeAndPrivate)
{
    // A stale file under the temporary name, readable by all, is not reused.
    ASSERT_TRUE(m_Folder.MakeFolder("7"));
    ASSERT_TRUE(m_Folder.WriteFile("7/Status.xml.tmp", "stale"));
    ASSERT_EQ(chmod(m_Folder.Path("7/Status.xml.tmp").c_str(), 0644), 0);
    WriteStatusFile(7, L"new");
    struct stat info;
    ASSERT_EQ(stat(m_Folder.Path("7/Status.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(Exists("7/Status.xml.tmp"));

    // A folder that cannot be made leaves the record unsaved; the next save tries again.
    CDeviceInformationEntry* entry = new AutoDeleteThreadObjectImpl<CDeviceInformationEntry>();
    CStickyScope scope(entry);
    entry->SetStatus(Status(3, L"three"), EDCS_UNSAVED);
    std::wstring missingRoot = m_Folder.WPath("missing");
    EXPECT_FALSE(entry->SaveStatus(3, missingRoot));
    ASSERT_TRUE(m_Folder.MakeFolder("missing"));
    EXPECT_TRUE(entry->SaveStatus(3, missingRoot));
    EXPECT_FALSE(entry->SaveStatus(3, missingRoot)); // saved: nothing more to write
    EXPECT_TRUE(Exists("missing/3/Status.xml"));
}

// The storage thread writes and drops an offline device's records while the hub delivers
// new ones and the site looks them up: a look-up always gets the record delivered last,
// never an older one from the file being replaced, and no delivered record is dropped.
TEST_F(CaptureDeviceInformationExchangeTest, RemovalsWhileRecordsArriveLoseNothing)
{
    CCache* cache = MakeCache();
    std::atomic<bool> done{false};
    std::thread storage([&] {
        while (!done.load())
            cache->RemoveDevice(5);
    });
    for (int i = 0; i < 300; ++i)
    {
        std::wstring name = L"name " + std::to_wstring(i);
        cache->AcceptCaptureDeviceStatus(Status(5, name.c_str()));
        CCaptureDeviceStatus status;
        ASSERT_TRUE(cache->GetLastDeviceStatus(5, status));
        ASSERT_EQ(name, status.m_wsDeviceName) << "after " << i << " deliveries";
    }
    done = true;
    storage.join();
    cache->RemoveDevice(5);
    EXPECT_EQ(0, cache->GetNumCachedDevices());
    CCaptureDeviceStatus status;
    ASSERT_TRUE(cache->GetLastDeviceStatus(5, status));
    EXPECT_EQ(L"name 299", status.m_wsDeviceName);
}

TEST(DeviceInformationEntryTest, DeviceFolders)
{
    EXPECT_EQ(CDeviceInformationEntry::GetDeviceFolder(7, L"/data/Devices"), L"/data/Devices/7");
    EXPECT_EQ(CDeviceInformationEntry::GetDeviceFolder(7, L"/data/Devices/"), L"/data/Devices/7");
    EXPECT_EQ(CDeviceInformationEntry::GetDeviceFolder(7, L"C:\\Devices\\"), L"C:\\Devices\\7");
    EXPECT_EQ(CDeviceInformationEntry::GetDeviceFolder(12, L""), L"12");
}

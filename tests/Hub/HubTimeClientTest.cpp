// The hub's time client: started through the default route, synchronised by an answer, asked
// again after an hour of one-second jobs; the clock setting and the tuning switch.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Hub/MessagingProtocolManagement.h"
#include "Registry/EarthTime.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/LocalDeviceDouble.h"
#include "Registry/SntpTestSupport.h"
#include "Runtime/Clocks.h"
#include "Runtime/Sticky.h"
#include "Support/DatagramTestSupport.h"
#include "Support/KeepingLogger.h"

namespace
{

using datagram_test::CInputThreads;
using datagram_test::CTestProvider;
using datagram_test::CUdpSocket;
using datagram_test::WaitFor;
using localdevicetest::CLocalDevice;
using localdevicetest::NewLocalDevice;

// A hub that keeps the times it is asked to set instead of setting the clock.
class CClockKeepingHub : public CMessagingProtocolManagement
{
public:
    void SetTime(const mu::STimeComponents& time) override
    {
        // Times can be set from an input thread while the test reads the count, so both sides take
        // the mutex.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vSet.push_back(time);
    }
    size_t SetCount()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vSet.size();
    }
    std::mutex m_mutex;
    std::vector<mu::STimeComponents> m_vSet;
};

// Plays the time server for the hub: the hub's queries go to m_server on the loopback address,
// AnswerQuery replies to them, and the input threads bring the reply back to the hub. Tests run
// the one-second jobs by hand, so an hour of them takes no real hour.
class HubTimeClient : public ::testing::Test
{
protected:
    HubTimeClient() : m_provider(&m_traffic), m_threads(&m_traffic), m_logger(IBaseLogger::SEV_STATUS)
    {
        m_pHub = new AutoDeleteThreadObjectImpl<CClockKeepingHub>();
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(&m_logger);
        m_pHub->SetTimeServerHost("127.0.0.1");
        // Has to come before StartEarthTime, so that its queries go to the socket of this fixture.
        m_pHub->GetEarthTime()->SetServerPort(m_server.GetPort());
    }
    ~HubTimeClient() override
    {
        // The hub gives up its resources while the input threads still run; then they stop and the
        // hub is released. The devices come last, because the hub may have them registered until
        // then.
        m_pHub->ReleaseAllResources();
        m_threads.Stop();
        m_pHub->Release();
        for (CLocalDevice* device : m_vDevices)
            device->Release();
    }

    // Answers the next query with the NTP time; false when none came.
    bool AnswerQuery(unsigned long long ntp)
    {
        std::vector<unsigned char> query;
        sockaddr_in from{};
        if (!m_server.Receive(query, from, 3000))
            return false;
        // The transmit time of the query goes back in the answer; an SNTP client uses it to match
        // an answer to its own query.
        return m_server.SendTo(sntptest::Answer(0x24, sntptest::QueryTransmit(query), ntp, ntp), from);
    }

    void RunOneSecondJobs(int times)
    {
        for (int i = 0; i < times; ++i)
        {
            bool again = false;
            CMessagingProtocolManagement::OneSecondPassed(m_pHub->GetScheduler(), m_pHub, 0, again);
        }
    }

    // The test's reference is kept in m_vDevices and released by the destructor, so callers must
    // not release the device themselves.
    CLocalDevice* AddTimeTakingDevice()
    {
        CLocalDevice* device = NewLocalDevice(9, L"Clock");
        device->SetTimeRules(L"UTC", 0, true, false, false);
        m_vDevices.push_back(device);
        m_pHub->RegisterCaptureDeviceHandler(device);
        return device;
    }

    // Declared before the provider and the threads, which take its address when they are
    // constructed; it is therefore also destroyed after them.
    CSocketTrafficListener m_traffic;
    CTestProvider m_provider;
    CInputThreads m_threads;
    CUdpSocket m_server;
    testsupport::CKeepingLogger m_logger;
    CClockKeepingHub* m_pHub;
    std::vector<CLocalDevice*> m_vDevices;
};

// Label "threads": HubTimeClient.*
TEST_F(HubTimeClient, SynchronisesAndAsksAgainAfterAnHourWithoutSynchronisation)
{
    // The provider lists no interfaces: one client through the default route.
    m_pHub->StartEarthTime(&m_provider);
    EXPECT_EQ(1, m_pHub->GetEarthTime()->GetNumInterfaces());
    RunOneSecondJobs(5);
    // Each job without synchronisation adds one to the count. The query sent at the start is still
    // waiting in the server's socket meanwhile.
    EXPECT_EQ(5, m_pHub->GetTimeRequeryCount());
    // An NTP time has whole seconds in its upper 32 bits and the fraction in the lower ones, so
    // the shift makes a time without a fraction.
    ASSERT_TRUE(AnswerQuery(3913056000ULL << 32));
    ASSERT_TRUE(WaitFor([&] { return m_pHub->GetTimeRequeryCount() == 0; }));
    unsigned long long ntp = 0, local = 0;
    ASSERT_TRUE(m_pHub->GetEarthTime()->GetSynchronization(ntp, local));
    EXPECT_EQ(3913056000ULL << 32, ntp);

    // One job short of the interval, so no query may have gone out yet; the next single job has to
    // send it.
    RunOneSecondJobs(CMessagingProtocolManagement::TIME_REQUERY_SECONDS - 1);
    EXPECT_TRUE(m_server.ReceivesNothing(200));
    RunOneSecondJobs(1);
    // Nothing has been answered yet, so it is the job itself that put the count back to 0.
    EXPECT_EQ(0, m_pHub->GetTimeRequeryCount());
    ASSERT_TRUE(AnswerQuery(3913059600ULL << 32));
    ASSERT_TRUE(WaitFor([&] {
        // The first synchronisation still makes the call succeed, so the time has to be compared
        // too. The new one is 3600 seconds after the first.
        return m_pHub->GetEarthTime()->GetSynchronization(ntp, local) && ntp == (3913059600ULL << 32);
    }));
}

TEST_F(HubTimeClient, GlobalTimeSetsTheClockOnlyWhileTuningIsOn)
{
    AddTimeTakingDevice();
    EXPECT_TRUE(m_pHub->IsLocalDevice(9));
    m_pHub->StartEarthTime(&m_provider);
    // A time far from the local clock: the device's rules would set it. The re-query count
    // goes back to 0 once both probes have heard the answer.
    RunOneSecondJobs(1);
    // The seconds are 2147483648 from the top bit plus 3600, which in NTP time lies in 1968.
    ASSERT_TRUE(AnswerQuery(3600ULL << 32 | (1ULL << 63)));
    ASSERT_TRUE(WaitFor([&] { return m_pHub->GetTimeRequeryCount() == 0; }));
    EXPECT_EQ(0u, m_pHub->SetCount());

    m_pHub->EnableGlobalTimeTuning(true);
    m_pHub->GetEarthTime()->ResendTimeQueries();
    ASSERT_TRUE(AnswerQuery(3600ULL << 32 | (1ULL << 63)));
    // Exactly one record in the whole log also shows that the answer heard with tuning off left
    // none.
    ASSERT_TRUE(WaitFor([&] { return m_logger.Count(L"Found time difference") == 1; }));
    EXPECT_EQ(1u, m_pHub->SetCount());
}

TEST_F(HubTimeClient, LocalDevicesHearTheStorageState)
{
    CLocalDevice* device = AddTimeTakingDevice();
    m_pHub->SetStorageFunctionalState(ESFS_OK);
    m_pHub->SetStorageFunctionalState(ESFS_OK);
    // The state was set twice but arrives once: a repeated state is not passed on.
    EXPECT_EQ(std::vector<EStorageFunctionalState>{ESFS_OK}, device->m_vStorage);
    SConnectedDeviceEntry rows[2];
    ASSERT_EQ(1, m_pHub->GetAllConnectedDevices(rows, 2));
    EXPECT_EQ(9u, rows[0].m_uiDeviceID);
    m_pHub->UnregisterCaptureDevices();
    EXPECT_FALSE(m_pHub->IsLocalDevice(9));
}

// The hub's own clock setting, with the clock call of the process replaced.
std::vector<timespec> g_vClockCalls;
// Copies the value, since the pointer need not outlive the call, and returns 0, the success of
// clock_settime, so the hub goes on as if the clock had been set.
int RecordClockCall(clockid_t, const timespec* value)
{
    g_vClockCalls.push_back(*value);
    return 0;
}

TEST(HubClockSetting, SetTimeGoesThroughTheClockCallAndIsLogged)
{
    // The clock call and the hardware clock path are global to the process, so both are saved here
    // and put back at the end for other tests.
    mu::PFN_ClockSetTime previous = mu::g_pfnClockSetTime;
    std::string previousPath = mu::g_sHardwareClockPath;
    mu::g_pfnClockSetTime = &RecordClockCall;
    // A path that does not exist, so no real hardware clock is written.
    mu::g_sHardwareClockPath = "/nonexistent-dir/rtc-test";
    g_vClockCalls.clear();
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_STATUS);
    CMessagingProtocolManagement* hub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    hub->AddRef();
    hub->InitializeResources();
    hub->SetLogger(&logger);

    EXPECT_FALSE(hub->SetTimeFromString(L"not a time"));
    // Well formed, yet refused like the text before it; neither reaches the clock call.
    EXPECT_FALSE(hub->SetTimeFromString(L"1999/01/01 00:00:00"));
    EXPECT_TRUE(g_vClockCalls.empty());
    EXPECT_FALSE(hub->IsClockSet());
    EXPECT_TRUE(hub->SetTimeFromString(L"2030/05/06 07:08:09"));
    ASSERT_EQ(1u, g_vClockCalls.size());
    mu::STimeComponents set;
    // Converted back through local time, so the comparison holds in whatever time zone the test
    // runs.
    mu::GetLocalTimeComponents(static_cast<unsigned long long>(g_vClockCalls[0].tv_sec), set);
    std::wstring text;
    mu::GetTimeComponentsAsString(set, text);
    EXPECT_EQ(L"2030/05/06 07:08:09", text);
    EXPECT_TRUE(hub->IsClockSet());
    EXPECT_EQ(1, logger.CountAt(L"Time Set", IBaseLogger::SEV_WARNING));

    hub->ReleaseAllResources();
    hub->Release();
    // Put back only after the hub is released, so that it cannot reach the real clock call before.
    mu::g_pfnClockSetTime = previous;
    mu::g_sHardwareClockPath = previousPath;
}

} // namespace

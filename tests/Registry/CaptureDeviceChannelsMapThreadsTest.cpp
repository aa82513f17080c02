/*
 * Checks that a channels map stays consistent while threads register, look up and drop capture
 * devices at the same moment. The fixture builds one map on one hub, plus two test contexts, and a
 * helper makes two threads offer separate channels for the same device, adding up what the map
 * told each of them. The tests compare those sums with the channel left in the map and with the
 * reference counts of the contexts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Registry/CaptureDeviceChannel.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Support/ConnectionContextSupport.h"
#include "RegistryTestSupport.h"

using registrytest::CTestContext;

namespace
{

class CaptureDeviceChannelsMapThreads : public ::testing::Test
{
protected:
    CaptureDeviceChannelsMapThreads()
        : m_Hub(m_Logger), m_Map(m_Hub.Get()), m_A(m_Hub.Get(), &m_Logger), m_B(m_Hub.Get(), &m_Logger)
    {
    }

    // Two threads offer a new channel for the device at once; each notes whether it was
    // the one that registered the device.
    void RaceTwoRegistrations(int device, CMessagingConnnectionContext* first, CMessagingConnnectionContext* second,
                              int& newDevices, int& newContexts)
    {
        // A start gate: each thread builds its channel first, then counts itself and spins until
        // both have arrived, so the two map calls overlap instead of the constructions.
        std::atomic<int> ready{0};
        std::atomic<int> devices{0};
        std::atomic<int> contexts{0};
        auto offer = [&](CMessagingConnnectionContext* context) {
            CCaptureDeviceChannel* channel = registrytest::NewChannel(device, context);
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            bool contextIsNew = false, deviceIsNew = false;
            // Both threads expect true, so the thread that comes second must be accepted as well,
            // with its context ending up in the channel registered first.
            EXPECT_TRUE(m_Map.AcceptNewCaptureDeviceChannel(channel, context, contextIsNew, deviceIsNew));
            // The thread drops its own reference whether or not the map kept this channel.
            channel->Release();
            devices += deviceIsNew ? 1 : 0;
            contexts += contextIsNew ? 1 : 0;
        };
        std::thread one(offer, first);
        std::thread two(offer, second);
        one.join();
        two.join();
        newDevices = devices.load();
        newContexts = contexts.load();
    }

    // Declaration order matters: the hub is built from the logger, and the map and contexts from
    // the hub, so destruction runs the other way round.
    testsupport::CKeepingLogger m_Logger{IBaseLogger::SEV_UNDEFINED};
    contexttest::CHubHolder m_Hub;
    CCaptureDeviceChannelsMap m_Map;
    CTestContext m_A;
    CTestContext m_B;
};

// Label "threads": CaptureDeviceChannelsMapThreads.*
TEST_F(CaptureDeviceChannelsMapThreads, TwoConnectionsRegisteringAtOnceLeaveOneChannelWithBoth)
{
    // A device can be new only once, so each pass uses a fresh number to get a fresh race.
    for (int device = 1; device <= 50; ++device)
    {
        int newDevices = 0, newContexts = 0;
        RaceTwoRegistrations(device, m_A.Get(), m_B.Get(), newDevices, newContexts);
        EXPECT_EQ(1, newDevices) << device;
        EXPECT_EQ(2, newContexts) << device;
        // The scope ends with each pass, so nothing taken for the look-up is still held when
        // references are counted below.
        CStickyScope scope;
        CCaptureDeviceChannel* channel = m_Map.FindDevice(device, scope);
        ASSERT_NE(nullptr, channel);
        EXPECT_EQ(2, channel->GetNumContexts()) << device;
        EXPECT_TRUE(channel->IsInUse());
    }
    EXPECT_EQ(50, m_Map.GetNumDevices());
    // Each channel holds each context once: 50 references plus the test's own.
    EXPECT_EQ(51, m_A.References());
    m_Map.LoseAllDevices();
    EXPECT_EQ(1, m_A.References());
    EXPECT_EQ(1, m_B.References());
}

TEST_F(CaptureDeviceChannelsMapThreads, OneConnectionRegisteringTwiceAtOnceIsHeldOnce)
{
    int newDevices = 0, newContexts = 0;
    // With the same context on both threads, whichever comes second finds both device and context
    // already there, so each sum stays at 1.
    RaceTwoRegistrations(8, m_A.Get(), m_A.Get(), newDevices, newContexts);
    EXPECT_EQ(1, newDevices);
    EXPECT_EQ(1, newContexts);
    CStickyScope scope;
    CCaptureDeviceChannel* channel = m_Map.FindDevice(8, scope);
    ASSERT_NE(nullptr, channel);
    EXPECT_EQ(1, channel->GetNumContexts());
}

TEST_F(CaptureDeviceChannelsMapThreads, LookupsAndLossesRaceWithRegistrations)
{
    std::atomic<bool> stop{false};
    std::thread reader([&]() {
        while (!stop.load())
        {
            CStickyScope scope;
            CCaptureDeviceChannel* channel = m_Map.FindDevice(3, scope);
            // The device may be absent at any moment, so the reader accepts either answer; it is
            // there to overlap with the registrations and losses.
            if (channel)
                channel->GetNumContexts();
            m_Map.HasDevice(3);
        }
    });
    for (int round = 0; round < 200; ++round)
    {
        CCaptureDeviceChannel* channel = registrytest::NewChannel(3, m_A.Get());
        bool contextIsNew, deviceIsNew;
        m_Map.AcceptNewCaptureDeviceChannel(channel, m_A.Get(), contextIsNew, deviceIsNew);
        channel->Release();
        std::vector<int> lost;
        m_Map.LoseBrokenConnectionDevices(m_A.Get(), lost);
        // Device 3 is registered anew in each round, so each loss must report it exactly once.
        EXPECT_EQ(std::vector<int>{3}, lost);
    }
    stop = true;
    // The reader is joined before the last checks, because a look-up still in progress could hold
    // on to a channel and with it the context.
    reader.join();
    EXPECT_FALSE(m_Map.HasDevice(3));
    EXPECT_EQ(1, m_A.References());
}

} // namespace

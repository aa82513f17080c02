// Conversations that time out together are ended a slice at a time: the one-second tick ends
// what fits in the current slice and queues the rest for the main scheduler, which ends them
// between rounds of socket service; each end lets go of everything that hangs on its context,
// once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/Scheduler.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/KeepingLogger.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;

TEST(ConversationEnds, AStormOfTimeOutsIsEndedASliceAtATime)
{
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CHubHolder hub(logger);
    // Every slice is used up by its first end.
    hub->SetConversationEndSlice(0);
    const int count = 12;
    std::vector<std::unique_ptr<CContextHarness>> devices;
    for (int i = 0; i < count; ++i)
    {
        devices.emplace_back(new CContextHarness(hub.Get(), &logger));
        ASSERT_TRUE(devices.back()->Feed(devicetest::ConfigMessage(300 + i)));
        ASSERT_TRUE(hub->HasDevice(300 + i));
        (*devices.back())->SetDisconnectionTime(2, true);
    }
    // The devices fall silent together.
    for (int tick = 0; tick < 2; ++tick)
        for (auto& device : devices)
            (*device)->OneSecondPassed();
    EXPECT_EQ(count, hub->GetQueuedConversationEnds());
    EXPECT_EQ(count, logger.Count(std::wstring(L"TCP Connection Receive Timeout")));
    for (int i = 0; i < count; ++i)
    {
        EXPECT_TRUE((*devices[i])->IsAlive());
        EXPECT_TRUE(hub->HasDevice(300 + i));
    }
    // A queued context's tick neither ends it again nor queues it twice.
    for (auto& device : devices)
        EXPECT_EQ(2, (*device)->OneSecondPassed());
    EXPECT_EQ(count, hub->GetQueuedConversationEnds());
    EXPECT_EQ(count, logger.Count(std::wstring(L"TCP Connection Receive Timeout")));

    // The main scheduler ends one per slice, oldest first, with pauses for the sockets between.
    IScheduler* scheduler = hub->GetScheduler();
    std::vector<int> left;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hub->GetQueuedConversationEnds() > 0 && std::chrono::steady_clock::now() < deadline)
    {
        int before = hub->GetQueuedConversationEnds();
        auto start = std::chrono::steady_clock::now();
        scheduler->Poll();
        auto took = std::chrono::steady_clock::now() - start;
        int after = hub->GetQueuedConversationEnds();
        // A pass of the scheduler runs one slice; a second only when the pass itself outlasted
        // the pause after the first (a loaded machine), as the pause was then over.
        if (before - after > 1)
        {
            EXPECT_GE(took, std::chrono::microseconds(+CMessagingProtocolManagement::END_SLICE_PAUSE_MICROSECONDS))
                << before << " -> " << after;
        }
        for (int n = before - 1; n >= after; --n)
            left.push_back(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<int> expected;
    for (int i = count - 1; i >= 0; --i)
        expected.push_back(i);
    EXPECT_EQ(expected, left);
    for (int i = 0; i < count; ++i)
    {
        EXPECT_FALSE((*devices[i])->IsAlive());
        EXPECT_FALSE(hub->HasDevice(300 + i));
    }
    EXPECT_EQ(count, logger.Count(std::wstring(L"TCP Connection Receive Timeout")));
}

// With time left in the slice the tick ends the conversation itself, as a lone time-out does.
TEST(ConversationEnds, ALoneTimeOutEndsInItsTick)
{
    testsupport::CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
    CHubHolder hub(logger);
    CContextHarness device(hub.Get(), &logger);
    ASSERT_TRUE(device.Feed(devicetest::ConfigMessage(77)));
    device->SetDisconnectionTime(2, true);
    device->OneSecondPassed();
    EXPECT_EQ(2, device->OneSecondPassed());
    EXPECT_FALSE(device->IsAlive());
    EXPECT_FALSE(hub->HasDevice(77));
    EXPECT_EQ(0, hub->GetQueuedConversationEnds());
}

} // namespace

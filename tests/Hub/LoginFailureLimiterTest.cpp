// Refused device identifications in the login failure limiter: counted per address and device
// and per address, a blocked pair refused whatever the password until its block ends, a blocked
// address refusing only devices that have not identified from it before.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hub/LoginFailureLimiter.h"

namespace
{

const unsigned long long SECOND = 1000000ULL;
const unsigned long long START = 3 * CLoginFailureLimiter::KNOWN_TIME;

// Counts the failures of the device from the address; the block of the last one.
CLoginFailureLimiter::EBlock Fail(CLoginFailureLimiter& limiter, const std::string& address, int device, int times,
                                  unsigned long long now = START)
{
    CLoginFailureLimiter::EBlock started = CLoginFailureLimiter::LB_NONE;
    for (int i = 0; i < times; ++i)
        started = limiter.RecordDeviceFailure(address, device, now);
    return started;
}

} // namespace

TEST(LoginFailureLimiterDevices, ThePairIsBlockedAfterItsFailuresAndOnlyThePairUntilTheBlockEnds)
{
    CLoginFailureLimiter limiter;
    EXPECT_EQ(CLoginFailureLimiter::LB_NONE, Fail(limiter, "10.0.0.1", 7, CLoginFailureLimiter::MAX_FAILURES - 1));
    EXPECT_FALSE(limiter.IsDeviceBlocked("10.0.0.1", 7, START));
    EXPECT_EQ(CLoginFailureLimiter::LB_USER, Fail(limiter, "10.0.0.1", 7, 1));

    struct SCase
    {
        const char* m_szAddress;
        int m_iDevice;
        unsigned long long m_ullAt;
        bool m_bBlocked;
    } cases[] = {
        {"10.0.0.1", 7, START, true},                                                // the guesser's pair
        {"10.0.0.1", 7, START + CLoginFailureLimiter::BLOCK_TIME - 1, true},          // to the end of the block
        {"10.0.0.1", 7, START + CLoginFailureLimiter::BLOCK_TIME, false},             // and no longer
        {"10.0.0.2", 7, START, false},                                               // the device elsewhere
        {"10.0.0.1", 8, START, false},                                               // another device there
    };
    for (const SCase& c : cases)
        EXPECT_EQ(c.m_bBlocked, limiter.IsDeviceBlocked(c.m_szAddress, c.m_iDevice, c.m_ullAt))
            << c.m_szAddress << " " << c.m_iDevice << " " << c.m_ullAt - START;

    // Failures while blocked are not counted: the pair is free when the block ends.
    EXPECT_EQ(CLoginFailureLimiter::LB_NONE, Fail(limiter, "10.0.0.1", 7, 1000, START + SECOND));
    EXPECT_FALSE(limiter.IsDeviceBlocked("10.0.0.1", 7, START + CLoginFailureLimiter::BLOCK_TIME));
    // Device identifications leave the user logins of the address alone.
    EXPECT_FALSE(limiter.IsBlocked("10.0.0.1", L"7", START));
}

TEST(LoginFailureLimiterDevices, TheBlockLastsAsSetAndASuccessForgetsThePairsFailures)
{
    CLoginFailureLimiter limiter;
    limiter.SetBlockTime(2 * SECOND);
    Fail(limiter, "10.0.0.1", 7, CLoginFailureLimiter::MAX_FAILURES);
    EXPECT_TRUE(limiter.IsDeviceBlocked("10.0.0.1", 7, START + 2 * SECOND - 1));
    EXPECT_FALSE(limiter.IsDeviceBlocked("10.0.0.1", 7, START + 2 * SECOND));

    Fail(limiter, "10.0.0.3", 9, CLoginFailureLimiter::MAX_FAILURES - 1);
    limiter.RecordDeviceSuccess("10.0.0.3", 9, START);
    EXPECT_EQ(CLoginFailureLimiter::LB_NONE, Fail(limiter, "10.0.0.3", 9, CLoginFailureLimiter::MAX_FAILURES - 1));
    EXPECT_FALSE(limiter.IsDeviceBlocked("10.0.0.3", 9, START));
}

TEST(LoginFailureLimiterDevices, AnAddressTryingManyDevicesIsBlockedForDevicesNotKnownThere)
{
    CLoginFailureLimiter limiter;
    limiter.RecordDeviceSuccess("10.0.0.1", 500, START - 3600 * SECOND); // a device behind the address
    limiter.RecordDeviceSuccess("10.0.0.1", 501, START - 2 * CLoginFailureLimiter::KNOWN_TIME); // long ago
    CLoginFailureLimiter::EBlock started = CLoginFailureLimiter::LB_NONE;
    for (int device = 1; device <= CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
        started = limiter.RecordDeviceFailure("10.0.0.1", device, START);
    EXPECT_EQ(CLoginFailureLimiter::LB_ADDRESS, started);

    EXPECT_TRUE(limiter.IsDeviceBlocked("10.0.0.1", 1000, START));  // a new identifier
    EXPECT_TRUE(limiter.IsDeviceBlocked("10.0.0.1", 501, START));   // known too long ago
    EXPECT_FALSE(limiter.IsDeviceBlocked("10.0.0.1", 500, START));  // known there
    EXPECT_FALSE(limiter.IsDeviceBlocked("10.0.0.2", 1000, START)); // other addresses
    EXPECT_FALSE(limiter.IsDeviceBlocked("10.0.0.1", 1000, START + CLoginFailureLimiter::BLOCK_TIME));

    // Further identifiers are not counted; the known device's own failures still are.
    EXPECT_EQ(CLoginFailureLimiter::LB_NONE, Fail(limiter, "10.0.0.1", 2000, 100));
    EXPECT_EQ(CLoginFailureLimiter::LB_USER, Fail(limiter, "10.0.0.1", 500, CLoginFailureLimiter::MAX_FAILURES));
    EXPECT_TRUE(limiter.IsDeviceBlocked("10.0.0.1", 500, START));
}

TEST(LoginFailureLimiterDevices, SprayedPairsNeitherGrowTheMemoryNorPushOutKnownOrBlockedOnes)
{
    CLoginFailureLimiter limiter;
    limiter.RecordDeviceSuccess("10.0.0.1", 500, START);
    Fail(limiter, "10.0.0.2", 7, CLoginFailureLimiter::MAX_FAILURES);
    // One failure from each of many addresses, none of them blocked.
    for (int i = 0; i < CLoginFailureLimiter::MAX_ENTRIES + 500; ++i)
        limiter.RecordDeviceFailure("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 7,
                                    START + SECOND);
    EXPECT_LE(limiter.GetNumDeviceEntries(), CLoginFailureLimiter::MAX_ENTRIES);
    EXPECT_TRUE(limiter.IsDeviceBlocked("10.0.0.2", 7, START + SECOND));
    // The known pair is still kept: with its address blocked, the device still gets in.
    for (int device = 1; device < CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
        limiter.RecordDeviceFailure("10.0.0.1", device, START + SECOND);
    EXPECT_EQ(CLoginFailureLimiter::LB_ADDRESS, limiter.RecordDeviceFailure("10.0.0.1", 99, START + SECOND));
    EXPECT_FALSE(limiter.IsDeviceBlocked("10.0.0.1", 500, START + SECOND));
}

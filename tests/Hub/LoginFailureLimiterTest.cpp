// Refused device identifications in the login failure limiter: counted per address and device
// and per address, a blocked pair refused whatever the password until its block ends, a blocked
// address refusing only devices that have not identified from it before; listed devices keep
// that exemption however many there are, unlisted ones are held to the cap.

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

// The address of device i of a fleet: 10.x.y.z.
std::string FleetAddress(int i)
{
    return "10." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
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
    limiter.RecordDeviceSuccess("10.0.0.3", 9, START, true);
    EXPECT_EQ(CLoginFailureLimiter::LB_NONE, Fail(limiter, "10.0.0.3", 9, CLoginFailureLimiter::MAX_FAILURES - 1));
    EXPECT_FALSE(limiter.IsDeviceBlocked("10.0.0.3", 9, START));
}

TEST(LoginFailureLimiterDevices, AnAddressTryingManyDevicesIsBlockedForDevicesNotKnownThere)
{
    CLoginFailureLimiter limiter;
    limiter.RecordDeviceSuccess("10.0.0.1", 500, START - 3600 * SECOND, true); // a device behind the address
    limiter.RecordDeviceSuccess("10.0.0.1", 501, START - 2 * CLoginFailureLimiter::KNOWN_TIME, true); // long ago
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
    limiter.RecordDeviceSuccess("10.0.0.1", 500, START, false);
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

TEST(LoginFailureLimiterDevices, AKnownDeviceKeepsItsExemptionWithAHundredThousandOthersKnownWhileItsAddressGuesses)
{
    const int FLEET = 100000;
    CLoginFailureLimiter limiter;
    // The first device to identify, behind a carrier address; then the fleet, each from its own.
    limiter.RecordDeviceSuccess("192.0.2.1", 1, START, true);
    for (int i = 0; i < FLEET; ++i)
        limiter.RecordDeviceSuccess(FleetAddress(i), 1000 + i, START + SECOND + i, true);
    EXPECT_EQ(FLEET + 1, limiter.GetNumListedDeviceEntries());

    // A guesser behind the same address tries identifiers until the address is blocked.
    const unsigned long long later = START + 600 * SECOND;
    CLoginFailureLimiter::EBlock started = CLoginFailureLimiter::LB_NONE;
    for (int device = 2; device < 2 + CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
        started = limiter.RecordDeviceFailure("192.0.2.1", device, later);
    EXPECT_EQ(CLoginFailureLimiter::LB_ADDRESS, started);
    EXPECT_TRUE(limiter.IsDeviceBlocked("192.0.2.1", 99, later));
    EXPECT_FALSE(limiter.IsDeviceBlocked("192.0.2.1", 1, later));
    EXPECT_FALSE(limiter.IsDeviceBlocked(FleetAddress(0), 1000, later));
    EXPECT_EQ(FLEET + 1, limiter.GetNumListedDeviceEntries());
    EXPECT_LE(limiter.GetNumDeviceEntries(), FLEET + 1 + CLoginFailureLimiter::MAX_ENTRIES);
}

TEST(LoginFailureLimiterDevices, UnlistedDevicesAreHeldToTheCapAndAListedOneToItsLatestAddress)
{
    CLoginFailureLimiter limiter;
    limiter.RecordDeviceSuccess("192.0.2.1", 1, START, true);
    // Unlisted identifiers let in from many addresses, more than the cap.
    for (int i = 0; i < CLoginFailureLimiter::MAX_ENTRIES + 500; ++i)
        limiter.RecordDeviceSuccess(FleetAddress(i), 1000 + i, START + SECOND, false);
    EXPECT_EQ(1, limiter.GetNumListedDeviceEntries());
    EXPECT_EQ(1 + CLoginFailureLimiter::MAX_ENTRIES, limiter.GetNumDeviceEntries());
    // The oldest of them was let go, the newest kept: blocked addresses tell.
    const unsigned long long later = START + 2 * SECOND;
    for (int device = 2; device < 2 + CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
    {
        limiter.RecordDeviceFailure(FleetAddress(0), device, later);
        limiter.RecordDeviceFailure(FleetAddress(CLoginFailureLimiter::MAX_ENTRIES + 499), device, later);
    }
    EXPECT_TRUE(limiter.IsDeviceBlocked(FleetAddress(0), 1000, later));
    EXPECT_FALSE(limiter.IsDeviceBlocked(FleetAddress(CLoginFailureLimiter::MAX_ENTRIES + 499),
                                         1000 + CLoginFailureLimiter::MAX_ENTRIES + 499, later));

    // The listed device moves: one listed pair still, its earlier one kept among the capped.
    limiter.RecordDeviceSuccess("192.0.2.2", 1, later, true);
    EXPECT_EQ(1, limiter.GetNumListedDeviceEntries());
    EXPECT_EQ(1 + CLoginFailureLimiter::MAX_ENTRIES, limiter.GetNumDeviceEntries());
    for (int device = 2; device < 2 + CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
        limiter.RecordDeviceFailure("192.0.2.1", device, later);
    EXPECT_TRUE(limiter.IsDeviceBlocked("192.0.2.1", 99, later));
    EXPECT_FALSE(limiter.IsDeviceBlocked("192.0.2.1", 1, later));
    // No longer listed: it joins the capped ones.
    limiter.RecordDeviceSuccess("192.0.2.2", 1, later, false);
    EXPECT_EQ(0, limiter.GetNumListedDeviceEntries());
    EXPECT_EQ(CLoginFailureLimiter::MAX_ENTRIES, limiter.GetNumDeviceEntries());
}

TEST(LoginFailureLimiterDevices, ASprayOfUnlistedDevicesLetInNeverPushesOutABlock)
{
    CLoginFailureLimiter limiter;
    Fail(limiter, "192.0.2.2", 7, CLoginFailureLimiter::MAX_FAILURES);
    limiter.RecordDeviceSuccess("192.0.2.1", 500, START, false);
    // Unlisted identifiers let in from many addresses: each one known.
    for (int i = 0; i < CLoginFailureLimiter::MAX_ENTRIES; ++i)
        limiter.RecordDeviceSuccess(FleetAddress(i), 1000 + i, START + SECOND, false);
    EXPECT_EQ(CLoginFailureLimiter::MAX_ENTRIES, limiter.GetNumDeviceEntries());
    EXPECT_TRUE(limiter.IsDeviceBlocked("192.0.2.2", 7, START + SECOND));
    // The earlier known pair went before the block: with its address blocked, device 500 is
    // refused there.
    for (int device = 1; device <= CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
        limiter.RecordDeviceFailure("192.0.2.1", device, START + SECOND);
    EXPECT_TRUE(limiter.IsDeviceBlocked("192.0.2.1", 500, START + SECOND));
}

namespace
{

const unsigned long long HOUR = 3600 * SECOND;

// Blocks the address for devices not known there: refused identifications of other devices.
void BlockAddress(CLoginFailureLimiter& limiter, const std::string& address, unsigned long long now)
{
    for (int device = 9000; device < 9000 + CLoginFailureLimiter::MAX_ADDRESS_FAILURES; ++device)
        limiter.RecordDeviceFailure(address, device, now);
}

unsigned long long s_ullRowsClock = 0;
unsigned long long RowsClock()
{
    return s_ullRowsClock * 1000ULL;
}

} // namespace

TEST(LoginFailureLimiterDevices, ListedPairsLeaveInTheOrderTheyAreOver)
{
    // Successes of listed devices, each from its own address: device 1 again an hour after its
    // first, so that its pair is over after those of devices that first came after it.
    struct SSuccess
    {
        int m_iDevice;
        unsigned long long m_ullAt;
    };
    std::vector<SSuccess> successes = {{1, START}, {1, START + HOUR}};
    for (int device = 2; device <= 20; ++device)
        successes.push_back({device, START + static_cast<unsigned long long>(device) * HOUR});
    CLoginFailureLimiter limiter;
    for (const SSuccess& success : successes)
        limiter.RecordDeviceSuccess(FleetAddress(success.m_iDevice), success.m_iDevice, success.m_ullAt, true);
    ASSERT_EQ(20, limiter.GetNumListedDeviceEntries());

    // Every half hour an unrelated failure prunes; the listed pairs kept are those not over yet.
    for (unsigned long long now = START + 23 * HOUR; now <= START + 46 * HOUR; now += HOUR / 2)
    {
        limiter.RecordDeviceFailure("192.0.2.200", 99, now);
        int running = 0;
        for (int device = 1; device <= 20; ++device)
        {
            unsigned long long over = 0;
            for (const SSuccess& success : successes)
                if (success.m_iDevice == device)
                    over = success.m_ullAt + CLoginFailureLimiter::KNOWN_TIME;
            running += over > now ? 1 : 0;
        }
        EXPECT_EQ(running, limiter.GetNumListedDeviceEntries()) << (now - START) / HOUR << " h";
    }
}

TEST(LoginFailureLimiterDevices, ADeviceWhoseRowChangesLosesItsExemptionsAtEveryAddressButKeepsItsBlocks)
{
    CLoginFailureLimiter limiter;
    // Device 7 listed at its latest address, known at an earlier one; device 8 listed beside it.
    limiter.RecordDeviceSuccess("192.0.2.1", 7, START, true);
    limiter.RecordDeviceSuccess("192.0.2.2", 7, START + SECOND, true);
    limiter.RecordDeviceSuccess("192.0.2.1", 8, START + SECOND, true);
    // An unlisted device known at the same addresses.
    limiter.RecordDeviceSuccess("192.0.2.2", 9, START + SECOND, false);
    const unsigned long long now = START + 2 * SECOND;
    BlockAddress(limiter, "192.0.2.1", now);
    BlockAddress(limiter, "192.0.2.2", now);
    // And a guesser's block of device 7 elsewhere.
    Fail(limiter, "192.0.2.3", 7, CLoginFailureLimiter::MAX_FAILURES, now);

    struct SCase
    {
        const char* m_szAddress;
        int m_iDevice;
        bool m_bBefore;
        bool m_bAfter;
    } cases[] = {
        {"192.0.2.2", 7, false, true}, // its listed pair
        {"192.0.2.1", 7, false, true}, // its earlier address
        {"192.0.2.3", 7, true, true},  // the block stays
        {"192.0.2.1", 8, false, false}, // other devices keep theirs
        {"192.0.2.2", 9, false, false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(c.m_bBefore, limiter.IsDeviceBlocked(c.m_szAddress, c.m_iDevice, now))
            << c.m_szAddress << " " << c.m_iDevice;
    limiter.ForgetDeviceExemptions({7}, now);
    for (const SCase& c : cases)
        EXPECT_EQ(c.m_bAfter, limiter.IsDeviceBlocked(c.m_szAddress, c.m_iDevice, now))
            << c.m_szAddress << " " << c.m_iDevice;
    EXPECT_EQ(1, limiter.GetNumListedDeviceEntries());

    // Its next accepted identification makes it known there again.
    limiter.RecordDeviceSuccess("192.0.2.2", 7, now, true);
    EXPECT_FALSE(limiter.IsDeviceBlocked("192.0.2.2", 7, now));
    EXPECT_EQ(2, limiter.GetNumListedDeviceEntries());
}

TEST(LoginFailureLimiterDevices, ASuccessCheckedBeforeTheDevicesTableChangedCountsNothing)
{
    s_ullRowsClock = START;
    CLoginFailureLimiter limiter;
    limiter.SetClockSource(&RowsClock);
    BlockAddress(limiter, "192.0.2.1", START);
    limiter.DevicePasswordRowsChanged({7}, 41);

    limiter.RecordDeviceSuccess("192.0.2.1", 7, START, true, 40); // checked before that edit
    EXPECT_TRUE(limiter.IsDeviceBlocked("192.0.2.1", 7, START));
    EXPECT_EQ(0, limiter.GetNumListedDeviceEntries());
    limiter.RecordDeviceSuccess("192.0.2.1", 7, START, true, 41); // after it
    EXPECT_FALSE(limiter.IsDeviceBlocked("192.0.2.1", 7, START));

    // The change itself takes the exemption away at once.
    limiter.DevicePasswordRowsChanged({7}, 42);
    EXPECT_TRUE(limiter.IsDeviceBlocked("192.0.2.1", 7, START));
}

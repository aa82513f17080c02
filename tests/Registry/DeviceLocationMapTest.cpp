// The device location map keeps the latest fix of every device, marks the only fix of a device
// as its first and stamps fixes without the device's own timestamp with their arrival.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Registry/DeviceLocationMap.h"
#include "Runtime/Clocks.h"

namespace
{

// Longitude is set to twice the latitude, so one number fills both coordinates and a test can
// still tell them apart: a latitude of 33.5 must come back with a longitude of 67.0.
SLocationPacket Fix(unsigned int device, unsigned int flags, double latitude, unsigned long long timestamp = 0)
{
    SLocationPacket location;
    location.m_uiDeviceID = device;
    location.m_uiFlags = flags;
    location.m_dLatitude = latitude;
    location.m_dLongitude = 2 * latitude;
    location.m_ullTimestamp = timestamp;
    return location;
}

TEST(DeviceLocationMap, TheFirstFixIsNewAndMarkedUntilTheSecondArrives)
{
    CDeviceLocationMap map;
    bool isNew = false;
    map.SetDeviceLocation(Fix(7, SLocationPacket::LF_POSITION_VALID, 32.1), isNew);
    EXPECT_TRUE(isNew);

    SLocationPacket found;
    ASSERT_TRUE(map.FindDeviceLocation(7, found));
    EXPECT_EQ(7u, found.m_uiDeviceID);
    // The fix was stored with the position flag alone, so the first-fix bit seen here was added by
    // the map.
    EXPECT_EQ(unsigned(SLocationPacket::LF_POSITION_VALID | SLocationPacket::LF_FIRST_FIX), found.m_uiFlags);
    EXPECT_DOUBLE_EQ(32.1, found.m_dLatitude);
    // The marking is the map's answer, not part of what it keeps.
    ASSERT_TRUE(map.FindDeviceLocation(7, found));
    EXPECT_TRUE(found.m_uiFlags & SLocationPacket::LF_FIRST_FIX);

    // Two lookups have not ended the first-fix mark; storing a second fix for the same device
    // does. The whole flags word is compared afterwards, so a stray extra bit would fail as well.
    map.SetDeviceLocation(Fix(7, SLocationPacket::LF_POSITION_VALID, 33.5), isNew);
    EXPECT_FALSE(isNew);
    ASSERT_TRUE(map.FindDeviceLocation(7, found));
    EXPECT_EQ(unsigned(SLocationPacket::LF_POSITION_VALID), found.m_uiFlags);
    EXPECT_DOUBLE_EQ(33.5, found.m_dLatitude);
    EXPECT_DOUBLE_EQ(67.0, found.m_dLongitude);
}

TEST(DeviceLocationMap, ADeviceWithoutAFixIsNotFoundAndTheAnswerIsLeftAlone)
{
    CDeviceLocationMap map;
    bool isNew = false;
    map.SetDeviceLocation(Fix(7, SLocationPacket::LF_POSITION_VALID, 1.0), isNew);
    // These values differ from the stored fix of device 7 in every field checked below, so a
    // failed lookup that wrote even part of an answer would show.
    SLocationPacket untouched = Fix(99, 0x1, 5.5, 1234);
    EXPECT_FALSE(map.FindDeviceLocation(8, untouched));
    EXPECT_EQ(99u, untouched.m_uiDeviceID);
    EXPECT_EQ(1u, untouched.m_uiFlags);
    EXPECT_DOUBLE_EQ(5.5, untouched.m_dLatitude);
    EXPECT_EQ(1234u, untouched.m_ullTimestamp);
}

// Without flag 0x4 the stored copy carries the arrival time; with it the device's own.
TEST(DeviceLocationMap, OnlyTheDevicesOwnTimestampIsKept)
{
    CDeviceLocationMap map;
    bool isNew = false;
    const unsigned long long deviceTime = 5000000;
    // The two readings enclose both stores, so an arrival stamp has to lie between them. The
    // bounds are inclusive because the clock may not advance between two calls.
    unsigned long long before = mu::GetTimestamp();
    map.SetDeviceLocation(Fix(1, SLocationPacket::LF_POSITION_VALID, 1.0, deviceTime), isNew);
    // Same device time and position as the fix of device 1; apart from the device number just the
    // timestamp flag differs, so the flag must account for the different result.
    map.SetDeviceLocation(
        Fix(2, SLocationPacket::LF_POSITION_VALID | SLocationPacket::LF_DEVICE_TIMESTAMP, 1.0, deviceTime), isNew);
    unsigned long long after = mu::GetTimestamp();

    SLocationPacket stamped, own;
    ASSERT_TRUE(map.FindDeviceLocation(1, stamped));
    ASSERT_TRUE(map.FindDeviceLocation(2, own));
    EXPECT_GE(stamped.m_ullTimestamp, before);
    EXPECT_LE(stamped.m_ullTimestamp, after);
    EXPECT_EQ(deviceTime, own.m_ullTimestamp);
}

TEST(DeviceLocationMap, RemovingAllEntriesForgetsEveryDevice)
{
    CDeviceLocationMap map;
    bool isNew = false;
    for (unsigned int device : {3u, 1u, 2u})
        map.SetDeviceLocation(Fix(device, SLocationPacket::LF_POSITION_VALID, device), isNew);
    map.RemoveAllEntries();
    SLocationPacket found;
    for (int device : {1, 2, 3})
        EXPECT_FALSE(map.FindDeviceLocation(device, found)) << device;
    // Device 2 had a fix before the map was emptied. It has to count as new again, which fails if
    // anything remembered about it survives the removal.
    map.SetDeviceLocation(Fix(2, SLocationPacket::LF_POSITION_VALID, 9.0), isNew);
    EXPECT_TRUE(isNew);
}

// Label "threads": DeviceLocationMapThreads.*
// Fixes of many devices from several threads: every device ends with its last fix and its
// fix count decides the first-fix mark.
TEST(DeviceLocationMapThreads, FixesFromSeveralThreadsKeepEachDevicesLast)
{
    CDeviceLocationMap map;
    const int threads = 4;
    const int fixes = 200;
    std::vector<std::thread> workers;
    // Sized before the threads start and never resized. Each worker writes its own element, so the
    // counters need no lock.
    std::vector<int> newEntries(threads, 0);
    for (int t = 0; t < threads; ++t)
    {
        // The worker number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and must outlive the joins below.
        workers.emplace_back([&, t] {
            for (int i = 1; i <= fixes; ++i)
            {
                bool isNew = false;
                map.SetDeviceLocation(Fix(static_cast<unsigned int>(t + 1), SLocationPacket::LF_POSITION_VALID, i),
                                      isNew);
                if (isNew)
                    ++newEntries[t];
                SLocationPacket found;
                // Looks up the next worker's device, so reads overlap with another thread's
                // writes: worker 0 asks for device 2, worker 3 wraps round to device 1. The result
                // is ignored because that device may have no fix yet.
                map.FindDeviceLocation(1 + (t + 1) % threads, found);
            }
        });
    }
    // The counters and the final fixes are read after every join, when no worker can still be
    // writing.
    for (std::thread& worker : workers)
        worker.join();
    for (int t = 0; t < threads; ++t)
    {
        EXPECT_EQ(1, newEntries[t]);
        SLocationPacket found;
        ASSERT_TRUE(map.FindDeviceLocation(t + 1, found));
        // Each worker stores the latitudes 1 to 200 in order, so the last fix is the one with 200.
        EXPECT_DOUBLE_EQ(double(fixes), found.m_dLatitude);
        EXPECT_FALSE(found.m_uiFlags & SLocationPacket::LF_FIRST_FIX);
    }
}

} // namespace

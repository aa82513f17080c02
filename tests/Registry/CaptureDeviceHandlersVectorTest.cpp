/*
 * Checks a list of local capture devices: look-up, fan-out of events, setting the clock from a
 * global time, and clearing while another thread fans out. The fixture feeds the list a fixed
 * local time and passes it a hub that records the times it is told to set, so clock decisions can
 * be compared to the second without touching the real clock. The fixture keeps a reference to each
 * device it adds, and the list is cleared before those are released. The thread test works on a
 * list of its own.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Hub/MessagingProtocolManagement.h"
#include "Registry/CaptureDeviceHandlersVector.h"
#include "Registry/ConnectedDeviceEntry.h"
#include "Registry/LocalDeviceDouble.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"

namespace
{

using localdevicetest::CLocalDevice;
using localdevicetest::NewLocalDevice;

// A hub that keeps the times it is asked to set instead of setting the clock.
class CClockKeepingHub : public CMessagingProtocolManagement
{
public:
    void SetTime(const mu::STimeComponents& time) override { m_vSet.push_back(time); }
    std::vector<mu::STimeComponents> m_vSet;
};

mu::STimeComponents Time(int year, int month, int day, int hour, int minute, int second)
{
    mu::STimeComponents time;
    time.m_iYear = year;
    time.m_iMonth = month;
    time.m_iDay = day;
    time.m_iHour = hour;
    time.m_iMinute = minute;
    time.m_iSecond = second;
    return time;
}

// Held outside the fixture because the time source is handed over as a plain function, which has
// no fixture object to read from.
mu::STimeComponents g_stLocalNow;
void ReadLocalNow(mu::STimeComponents& time)
{
    time = g_stLocalNow;
}

class CaptureDeviceHandlersVectorTest : public ::testing::Test
{
protected:
    CaptureDeviceHandlersVectorTest() : m_logger(IBaseLogger::SEV_STATUS)
    {
        m_pHub = new AutoDeleteThreadObjectImpl<CClockKeepingHub>();
        // The fixture's own reference, given back in the destructor; it keeps the hub alive across
        // the calls that borrow the pointer.
        m_pHub->AddRef();
        m_vector.SetLocalCalendarTimeSource(&ReadLocalNow);
        g_stLocalNow = Time(2024, 6, 1, 12, 0, 0);
    }
    ~CaptureDeviceHandlersVectorTest() override
    {
        // The list lets go of its devices first, while the fixture's references still keep them
        // alive.
        m_vector.Clear();
        for (CLocalDevice* device : m_vDevices)
            device->Release();
        m_pHub->Release();
    }

    CLocalDevice* Add(int id, const wchar_t* name)
    {
        CLocalDevice* device = NewLocalDevice(id, name);
        // The reference that comes with a new device stays with the fixture, so tests may use the
        // returned pointer even after the list is cleared.
        m_vDevices.push_back(device);
        m_vector.AddCaptureDeviceHandler(device);
        return device;
    }

    // The fixed local time as a count of seconds, the scale in which the tests work out the global
    // time.
    long long LocalSeconds() const { return g_stLocalNow.GetStandardTimeValue(); }

    CCaptureDeviceHandlersVector m_vector;
    CClockKeepingHub* m_pHub;
    testsupport::CKeepingLogger m_logger;
    std::vector<CLocalDevice*> m_vDevices;
};

TEST_F(CaptureDeviceHandlersVectorTest, FindsDevicesAndFansEventsOutInOrder)
{
    EXPECT_EQ(nullptr, m_vector.GetFirstDevice());
    CLocalDevice* first = Add(5, L"Pump");
    CLocalDevice* second = Add(6, L"Valve");
    second->m_status.m_bCanSleep = true;
    EXPECT_EQ(first, m_vector.GetFirstDevice());
    EXPECT_EQ(second, m_vector.FindDevice(6));
    EXPECT_TRUE(m_vector.HasDevice(5));
    EXPECT_FALSE(m_vector.HasDevice(7));

    SConnectedDeviceEntry rows[3];
    // Without a buffer the call returns the number of devices; with one it returns the number of
    // rows filled, so a buffer for one row gives 1 although two devices are listed.
    EXPECT_EQ(2, m_vector.GetDevices(nullptr, 0));
    ASSERT_EQ(1, m_vector.GetDevices(rows, 1));
    EXPECT_EQ(5u, rows[0].m_uiDeviceID);
    ASSERT_EQ(2, m_vector.GetDevices(rows, 3));
    EXPECT_EQ(L"Valve", rows[1].m_wsDeviceName);
    EXPECT_TRUE(rows[1].m_bCanSleep);
    // A local device has no connection behind it, so the address stays empty and the byte count
    // zero.
    EXPECT_TRUE(rows[1].m_sRemoteAddress.empty());
    EXPECT_EQ(0, rows[1].m_iReceivedBytes);

    m_vector.HandleStorageFunctionalState(ESFS_MISSING);
    m_vector.HandleLocalRecorderStatusChange(true);
    m_vector.HandlePacketSendFailure();
    for (CLocalDevice* device : {first, second})
    {
        EXPECT_EQ(std::vector<EStorageFunctionalState>{ESFS_MISSING}, device->m_vStorage);
        EXPECT_EQ(std::vector<bool>{true}, device->m_vRecording);
        // Exactly one failure per device shows that the event was neither skipped nor delivered
        // twice.
        EXPECT_EQ(1, device->m_iSendFailures);
    }
    m_vector.Clear();
    EXPECT_FALSE(m_vector.HasDevice(5));
}

// The clock follows the rules of the first device with a zone that takes the source; a small
// difference on a sane clock is left alone.
TEST_F(CaptureDeviceHandlersVectorTest, TunesTheClockByTheFirstDeviceThatTakesTheSource)
{
    struct SCase
    {
        const char* name;
        const wchar_t* zone;
        int minutes;
        bool ntp, gps, dst;
        long long offset;               // global time = local - zone - dst + offset
        EGlobalTimeSourceType source;
        bool sane;
        bool set;
    };
    // The first two rows mark the edge of the tolerance: 2 seconds off leaves the clock alone, 3
    // seconds sets it. In the daylight saving row the shift is 60 minutes plus 3600 seconds, 7200
    // in all, and the offset of -10 makes the new time 11:59:50. The last row has no difference at
    // all, yet the clock is set because the local time is not sane.
    const SCase cases[] = {
        {"within two seconds", L"CET", 120, true, false, false, 2, EGTST_NTP, true, false},
        {"three seconds off", L"CET", 120, true, false, false, 3, EGTST_NTP, true, true},
        {"behind", L"CET", 120, true, false, false, -30, EGTST_NTP, true, true},
        {"daylight saving", L"CET", 60, true, false, true, -10, EGTST_NTP, true, true},
        {"no zone name", L"", 120, true, false, false, 100, EGTST_NTP, true, false},
        {"NTP not taken", L"CET", 120, false, true, false, 100, EGTST_NTP, true, false},
        {"GPS taken", L"CET", 120, false, true, false, 100, EGTST_GPS, true, true},
        {"GPS not taken", L"CET", 120, true, false, false, 100, EGTST_GPS, true, false},
        {"unknown source", L"CET", 120, true, true, false, 100, EGTST_UNDEFINED, true, false},
        {"insane clock", L"CET", 120, true, false, false, 0, EGTST_NTP, false, true},
    };
    CLocalDevice* device = Add(5, L"Pump");
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One device serves all rows; its rules are replaced each time, so no row depends on the
        // one before.
        device->SetTimeRules(c.zone, c.minutes, c.ntp, c.gps, c.dst);
        g_stLocalNow = c.sane ? Time(2024, 6, 1, 12, 0, 0) : Time(2000, 1, 1, 0, 0, 5);
        m_pHub->m_vSet.clear();
        m_logger.Clear();
        // Seconds to add to global time to get the device's local time.
        long long shift = 60LL * c.minutes + (c.dst ? 3600 : 0);
        long long global = LocalSeconds() - shift + c.offset;
        m_vector.TuneByGlobalTime(m_pHub, &m_logger, global, c.source);
        if (!c.set)
        {
            // A time that is turned down must leave no trace: neither a call to the hub nor a log
            // record.
            EXPECT_TRUE(m_pHub->m_vSet.empty());
            EXPECT_EQ(0, m_logger.Size());
            continue;
        }
        ASSERT_EQ(1u, m_pHub->m_vSet.size());
        // The expected time comes from the global time and the zone alone; the old local clock
        // only decides whether it is set.
        EXPECT_EQ(global + shift, m_pHub->m_vSet[0].GetStandardTimeValue());
        int record = m_logger.Find(c.sane ? L"Found time difference" : L"Setting insane time");
        // Asserted rather than expected, since the record number is used to read the parameters
        // below.
        ASSERT_GE(record, 0);
        EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(record));
        EXPECT_EQ(c.source == EGTST_NTP ? L"NTP" : L"GPS", m_logger.Parameter(record, L"Source"));
        std::wstring expectedNew;
        mu::GetTimeComponentsAsString(m_pHub->m_vSet[0], expectedNew);
        EXPECT_EQ(expectedNew, m_logger.Parameter(record, L"New-Time"));
        // For an insane clock the old time and the difference are left empty in the record.
        EXPECT_EQ(c.sane ? L"2024/06/01 12:00:00" : L"", m_logger.Parameter(record, L"Old-Time"));
        EXPECT_EQ(c.sane, !m_logger.Parameter(record, L"Difference").empty());
    }
}

TEST_F(CaptureDeviceHandlersVectorTest, LaterDevicesAreNotConsulted)
{
    CLocalDevice* noZone = Add(5, L"Pump");
    noZone->SetTimeRules(L"", 600, true, false, false);
    CLocalDevice* taken = Add(6, L"Valve");
    taken->SetTimeRules(L"CET", 60, true, false, false);
    CLocalDevice* later = Add(7, L"Gate");
    later->SetTimeRules(L"EET", 120, true, false, false);
    // The three devices would give different results: the shift is 36000 seconds for the first,
    // 3600 for the second and 7200 for the third. Only the second gives local time minus 100
    // seconds, 11:58:20, so the value checked below tells which device was used. The first is
    // passed over because its zone name is empty.
    long long global = LocalSeconds() - 3600 - 100;
    // The logger is optional: with null the clock is still set.
    m_vector.TuneByGlobalTime(m_pHub, nullptr, global, EGTST_NTP);
    ASSERT_EQ(1u, m_pHub->m_vSet.size());
    EXPECT_EQ(global + 3600, m_pHub->m_vSet[0].GetStandardTimeValue());

    // Without devices nothing happens.
    m_vector.Clear();
    // The time recorded above must go first, or the check for an empty list would fail on it.
    m_pHub->m_vSet.clear();
    m_vector.TuneByGlobalTime(m_pHub, nullptr, global, EGTST_NTP);
    EXPECT_TRUE(m_pHub->m_vSet.empty());
}

} // namespace

// Label "threads": CaptureDeviceHandlersVectorThreads.*
// An input thread fans out to the local devices (a time answer, a send failure) while the
// shutdown clears the list.
TEST(CaptureDeviceHandlersVectorThreads, FanOutRunsWhileTheListIsCleared)
{
    CCaptureDeviceHandlersVector handlers;
    std::vector<CLocalDevice*> devices;
    for (int device = 1; device <= 3; ++device)
        devices.push_back(NewLocalDevice(device, L"Local"));
    std::atomic<bool> done(false);
    std::atomic<int> rounds(0);
    std::thread reader([&]() {
        while (!done)
        {
            // The list can be cleared between this test and the fan-out, so the fan-out must cope
            // with an empty list too.
            if (!handlers.IsEmpty())
                handlers.HandlePacketSendFailure();
            // The other thread adds three devices and clears before adding again, so a count taken
            // at any moment lies between 0 and 3.
            EXPECT_LE(handlers.GetCount(), 3);
            ++rounds;
        }
    });
    for (int i = 0; i < 2000; ++i)
    {
        // The same three devices are added again in each round; any reference the list failed to
        // drop would show in the release counts at the end.
        for (CLocalDevice* device : devices)
            handlers.AddCaptureDeviceHandler(device);
        handlers.Clear();
    }
    // The 2000 rounds may be over before the reader has had much time to run, so the test waits
    // until it has made at least 100 passes.
    while (rounds < 100)
        std::this_thread::yield();
    done = true;
    // Joining first makes sure no fan-out is still using a device when the last references are
    // released.
    reader.join();
    EXPECT_TRUE(handlers.IsEmpty());
    // Only the test's own references are left.
    for (CLocalDevice* device : devices)
        EXPECT_EQ(0, device->Release());
}

// The zone events of a device move it in and out of its fences in the hub: the fence states,
// the alarm state and the zone names follow what the device reports.

#include <gtest/gtest.h>

#include <string>

#include "DeviceModel/GeoFences.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/CaptureDeviceChannel.h"
#include "Registry/MonitorTestSupport.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/KeepingLogger.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

// The event travels as the XML text that the device's connection would deliver, so each step goes
// through Feed like the configuration and status messages before it. The index counts the fences
// of the device from 0.
std::string ZoneEvent(SCaptureDeviceEvent::EEventType type, int device, int index)
{
    SCaptureDeviceEvent event;
    event.m_eetType = type;
    event.m_iDeviceID = device;
    event.m_iIndex = index;
    std::string text;
    mu::CreateXMLMessageString(event, text);
    return text;
}

} // namespace

TEST(GeofenceStates, ZoneEventsMoveTheDeviceInAndOutOfItsFences)
{
    testsupport::CKeepingLogger logger{IBaseLogger::SEV_UNDEFINED};
    monitortest::CHub hub(logger);
    contexttest::CContextHarness device(hub.Get(), &logger);
    ASSERT_TRUE(device.Feed(devicetest::ConfigMessage(7)));
    ASSERT_TRUE(device.Feed(devicetest::StatusMessage(7, L"Van")));

    // Fence 0 alarms while the device is outside it, fence 1 while it is inside.
    SGeoFences fences;
    // Two fences make 0 and 1 the valid indices. The step with index 5 and the name lookup with
    // index 2 both need the list to stay this short.
    fences.m_vFences.resize(2);
    fences.m_vFences[0].m_wsName = L"Depot";
    fences.m_vFences[0].m_dacExit.m_bAlarm = true;
    fences.m_vFences[1].m_wsName = L"Harbour";
    fences.m_vFences[1].m_dacEntry.m_bAlarm = true;
    {
        CStickyScope scope;
        CCaptureDeviceChannel* channel = hub.Get()->FindDevice(7, scope);
        ASSERT_NE(nullptr, channel);
        channel->SetGeoFences(fences);
    }

    typedef SCaptureDeviceEvent SCDE;
    struct SStep
    {
        // The steps build on each other: each row gives the state after its event, starting from
        // what the row before left, so rows cannot be reordered or dropped alone.
        const char* m_szName;
        SCDE::EEventType m_eType;
        int m_iIndex;
        bool m_bInside0;
        bool m_bInside1;
        bool m_bAlarm;
    };
    const SStep steps[] = {
        {"enters the depot", SCDE::ET_ZONE_ENTRY, 0, true, false, false},
        {"enters the depot again", SCDE::ET_ZONE_ENTRY, 0, true, false, false},
        {"an unknown fence", SCDE::ET_ZONE_EXIT, 5, true, false, false},
        {"enters the harbour", SCDE::ET_ZONE_ENTRY, 1, true, true, true},
        {"leaves the harbour", SCDE::ET_ZONE_EXIT, 1, true, false, false},
        {"leaves the depot", SCDE::ET_ZONE_EXIT, 0, false, false, true},
    };
    SGeoFences held;
    ASSERT_TRUE(hub.Get()->GetDeviceGeoFences(7, held));
    // No zone event has come yet and the alarm is already on: the device counts as outside fence
    // 0, whose exit alarm is set.
    EXPECT_TRUE(held.IsAlarmState());
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.m_szName);
        ASSERT_TRUE(device.Feed(ZoneEvent(step.m_eType, 7, step.m_iIndex)));
        ASSERT_TRUE(hub.Get()->GetDeviceGeoFences(7, held));
        ASSERT_EQ(2u, held.m_vFences.size());
        EXPECT_EQ(step.m_bInside0, held.m_vFences[0].m_bInside);
        EXPECT_EQ(step.m_bInside1, held.m_vFences[1].m_bInside);
        // The alarm is the sum of both fences. Inside the depot and the harbour, fence 1 raises
        // it; outside both, fence 0 does; inside the depot alone, neither.
        EXPECT_EQ(step.m_bAlarm, held.IsAlarmState());
    }
    std::wstring zone;
    EXPECT_TRUE(hub.Get()->GetDeviceZoneName(7, 1, zone));
    EXPECT_EQ(L"Harbour", zone);
    // A known text shows that a failed lookup leaves the caller's string as it was.
    zone = L"unchanged";
    EXPECT_FALSE(hub.Get()->GetDeviceZoneName(7, 2, zone));
    EXPECT_EQ(L"unchanged", zone);
}

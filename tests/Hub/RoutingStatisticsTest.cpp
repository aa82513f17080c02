// The devices' routing statistics of each second: gathered and sent only when someone could
// receive them (a monitor that may see the device, or an in-process handler that takes them),
// to those monitors alone.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/MonitorBehaviorBase.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Registry/MonitorTestSupport.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/MonitorMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

// Runs a table of cases, each against a fresh hub that knows one device. Every case registers an
// in-process handler and may also join a monitor under one of two users with different device
// permissions. One call then plays the part of the passing second, after which the text sent to
// the monitor and the device IDs noted by the handler are compared with the case's expectations.
const int DEVICE = 9;
const int OTHER_DEVICE = 10;
const char ROUTING_STATISTICS[] = "Device Routing Statistics";

template <typename T> std::string Text(T& record)
{
    std::string text;
    mu::CreateXMLMessageString(record, text);
    return text;
}

// Counts without overlap, as each search resumes behind the last match: "aa" is found once in
// "aaa". The part must not be empty, or the search would never advance.
int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// An in-process monitor that notes the routing statistics it hears, and says whether it takes them.
class CRoutingHandler : public CMonitorBehaviorBase
{
public:
    explicit CRoutingHandler(bool takes) : m_bTakes(takes) {}
    bool TakesDeviceRoutingStatistics() override { return m_bTakes; }
    void HandleDeviceRoutingStatistics(const SMonitorMessage& message) override
    {
        // Noted whatever m_bTakes says, so a handler that declined can still be seen to hear
        // statistics gathered for a monitor.
        m_vDevices.push_back(message.m_iDeviceID);
    }
    const bool m_bTakes;
    std::vector<int> m_vDevices;
};

} // namespace

TEST(RoutingStatistics, GoOnlyToThoseWhoCouldReceiveThem)
{
    struct SCase
    {
        const char* m_pszName;
        const wchar_t* m_pszMonitorUser;   // null: no monitor
        // The handler is registered in every case; this is only the answer it gives when asked.
        bool m_bHandlerTakes;
        int m_iMonitorMessages;            // routing statistics the monitor receives
        std::vector<int> m_vHandlerHeard;
    };
    const SCase cases[] = {
        {"nobody", nullptr, false, 0, {}},
        // Once gathered, they go to every in-process handler as well.
        {"a monitor that may see the device", L"viewer", false, 1, {DEVICE}},
        {"a monitor that may not see it", L"stranger", false, 0, {}},
        {"an in-process handler that takes them", nullptr, true, 0, {DEVICE}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        testsupport::CKeepingLogger logger(IBaseLogger::SEV_UNDEFINED);
        // A new hub for each case, so that no monitor, handler or permission carries over to the
        // next.
        contexttest::CHubHolder hub(logger);
        CAccessPermissionTables* tables = hub->GetAccessPermissionTables();
        // With unlisted users refused and the default level forbidden, the entries below alone
        // decide who sees the device.
        tables->AllowUnlistedUsers(false);
        tables->SetDefaultAccessLevel(EDAL_LEVEL_FORBIDDEN);
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"viewer", L"pw", true);
        tables->SetUserEntry(1, L"stranger", L"pw", true);
        tables->SetNumUserDeviceAccessPermissionEntries(2);
        tables->SetUserDeviceAccessPermissionEntry(0, L"viewer", DEVICE, EDAL_LEVEL_PASSIVE);
        // The stranger is a listed user with a permission of the same level, but for device 10, so
        // only the device sets the two users apart.
        tables->SetUserDeviceAccessPermissionEntry(1, L"stranger", OTHER_DEVICE, EDAL_LEVEL_PASSIVE);
        contexttest::CContextHarness device(hub.Get(), &logger);
        CCaptureDeviceConfiguration configuration;
        configuration.m_iDeviceID = DEVICE;
        CCaptureDeviceStatus status;
        status.m_iDeviceID = DEVICE;
        status.m_vVideoChannels.resize(1);
        ASSERT_TRUE(device.Feed(Text(configuration) + Text(status)));

        CRoutingHandler* handler = new AutoDeleteThreadObjectImpl<CRoutingHandler>(c.m_bHandlerTakes);
        // The test's own reference keeps the handler alive for reading m_vDevices after the hub
        // has used it; the Release at the end of the case matches it.
        handler->AddRef();
        hub->RegisterMonitorHandler(handler);
        // Declared after the hub, so it is destroyed before the hub it points to.
        std::unique_ptr<monitortest::CMonitorContext> monitor;
        CMonitorChannel* channel = nullptr;
        if (c.m_pszMonitorUser)
        {
            monitor.reset(new monitortest::CMonitorContext(hub.Get(), &logger, true, true, ECF_VUZ_XML));
            channel = monitortest::NewMonitor(monitor->Get(), {c.m_pszMonitorUser});
            hub->GetMonitorChannelsMap()->AcceptNewMonitorChannel(channel);
            // Introduced to the device first, as a monitor is when it joins.
            monitor->Get()->QueueDeviceToSend(DEVICE);
            monitor->Get()->SendPendingDevicesInformation();
            // A case that expects messages is also one whose user may see the device, so the count
            // doubles as the expected announcement.
            EXPECT_EQ(c.m_iMonitorMessages > 0, monitor->Get()->IsDeviceAnnounced(DEVICE));
            // Drops what the introduction sent, so that the count below covers the one-second
            // period alone.
            monitor->TakeSent();
        }

        hub->GetCaptureDeviceChannelsMap()->HandleOneSecondPeriod();
        if (monitor)
        {
            EXPECT_EQ(c.m_iMonitorMessages, Occurrences(monitor->TakeSent(), ROUTING_STATISTICS));
        }
        // Compares whole lists, so a second report or one from another device fails too.
        EXPECT_EQ(c.m_vHandlerHeard, handler->m_vDevices);

        if (channel)
        {
            // The hub lets go of the channel first, then it is unbound and released, all while its
            // connection context still exists.
            hub->GetMonitorChannelsMap()->LoseAllMonitors();
            monitortest::Unbind(channel);
            channel->Release();
        }
        handler->Release();
    }
}

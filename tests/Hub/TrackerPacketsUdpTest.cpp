// Tracker text packets sent by socat over UDP to the hub's own datagram port on 127.0.0.1:
// the first datagram registers the tracker and gives its fix, the next one from the same
// source port only its fix, another source port a second connection of the same device, and
// an IMEI that is not configured no connection at all.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Support/HubTestSupport.h"
#include "Support/ReservedPort.h"
#include "Support/WaitUntil.h"
#include "Wire/LocationPacket.h"

#include "../Data/ExternalTools.h"
#include "Support/TrackerTestSupport.h"

namespace
{

using testsupport::WaitUntil;
using trackertest::TrackerPacket;

const char kIMEI[] = "359710049057798";
const int kDevice = 12;

class TrackerPacketsUdp : public hubtest::CServingHubTest
{
protected:
    void SetUp() override
    {
        if (!tooltest::HasTool("socat"))
            GTEST_SKIP() << "socat (package socat) is not installed";
        hubtest::CServingHubTest::SetUp();
        if (HasFatalFailure())
            return;
        m_Guests.Add(kIMEI, kDevice, L"Bike");
        m_pHub->SetGuestDeviceInformation(&m_Guests);
    }
    void TearDown() override
    {
        if (m_pHub)
            m_pHub->SetGuestDeviceInformation(nullptr);
        hubtest::CServingHubTest::TearDown();
    }

    // socat sends the text as one datagram from the source port given.
    void Send(const std::string& text, int sourcePort)
    {
        std::string output;
        ASSERT_EQ(0, tooltest::Run("printf '%s' " + tooltest::Quote(text) +
                                       " | timeout 5 socat -u STDIN UDP4-SENDTO:127.0.0.1:" +
                                       std::to_string(m_udpPort.Port()) +
                                       ",bind=127.0.0.1:" + std::to_string(sourcePort),
                                   &output))
            << output;
    }
    bool HasFix(double latitude, unsigned int globalTime)
    {
        SLocationPacket location;
        return m_pHub->GetDeviceLocation(kDevice, location) && std::fabs(location.m_dLatitude - latitude) < 1e-9 &&
               location.m_uiGlobalTime == globalTime;
    }
    int Contexts() { return m_pHub->GetConnectionsSet()->GetNumConnections(); }

    trackertest::CGuestDevices m_Guests;
    testsupport::CReservedPort m_first;
    testsupport::CReservedPort m_second;
    testsupport::CReservedPort m_third;
};

} // namespace

// Label "threads": TrackerPacketsUdp.*
TEST_F(TrackerPacketsUdp, ATrackerSpeaksThroughSocat)
{
    ASSERT_GT(m_first.Port(), 0);
    ASSERT_GT(m_second.Port(), 0);
    Send(TrackerPacket(kIMEI, "123456", "3206.0000", "N", "03448.0000", "E"), m_first.Port());
    ASSERT_TRUE(WaitUntil([&]() { return HasFix(32.1, 45296); }));
    EXPECT_TRUE(m_pHub->HasDevice(kDevice));
    EXPECT_EQ(1, Contexts());
    EXPECT_EQ(1, m_logger.Count(std::wstring(L"Tracker Packet Session Beginning")));

    Send(TrackerPacket(kIMEI, "000010", "3212.0000", "N", "03448.0000", "E"), m_first.Port());
    ASSERT_TRUE(WaitUntil([&]() { return HasFix(32.2, 10); }));
    EXPECT_EQ(1, Contexts());
    EXPECT_EQ(1, m_pHub->GetNumDeviceConnections(kDevice));

    Send(TrackerPacket(kIMEI, "000020", "3218.0000", "N", "03448.0000", "E"), m_second.Port());
    ASSERT_TRUE(WaitUntil([&]() { return HasFix(32.3, 20); }));
    EXPECT_EQ(2, Contexts());
    EXPECT_EQ(2, m_pHub->GetNumDeviceConnections(kDevice));
    EXPECT_EQ(2, m_logger.Count(std::wstring(L"Tracker Packet Session Beginning")));

    Send(TrackerPacket("860000000000001", "000030", "3224.0000", "N", "03448.0000", "E"), m_third.Port());
    ASSERT_TRUE(WaitUntil([&]() { return m_logger.Has(std::wstring(L"Tracker packet for unknown device")); }));
    EXPECT_EQ("860000000000001", m_pHub->GetLastUnconfiguredTrackerID());
    EXPECT_EQ(2, Contexts());
    EXPECT_TRUE(HasFix(32.3, 20));
}

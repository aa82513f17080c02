// Accepted connections on the hub's real TCP server on 127.0.0.1 are ended by the one-second
// work when the peer goes silent for the disconnection time, even while the server keeps
// writing keep-alives to it, and when the peer never identifies itself or registers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Network/MessagingContextsVector.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/HubTestSupport.h"
#include "Support/WaitUntil.h"

namespace
{

using testsupport::WaitUntil;

// Small enough for a test: keep-alive and quiet time of 1 second.
const int DISCONNECTION_TIME = 3;

class ConnectionTimeoutTcp : public hubtest::CServingHubTest
{
protected:
    // Gives the one accepted context the test's disconnection time; false when none appears.
    bool ShortenDisconnectionTime()
    {
        CConnectionsSet* set = m_pHub->GetConnectionsSet();
        bool found = false;
        WaitUntil([&]() {
            CMessagingContextsVector snapshot(set, nullptr);
            for (IMessagingConnectionContext* member : snapshot.Contexts())
            {
                if (CMessagingConnnectionContext* context = dynamic_cast<CMessagingConnnectionContext*>(member))
                {
                    if (context->IsAccepted() && context->IsAlive())
                    {
                        context->SetDisconnectionTime(DISCONNECTION_TIME, true);
                        found = true;
                    }
                }
            }
            return found;
        });
        return found;
    }

    int Contexts()
    {
        CMessagingContextsVector snapshot(m_pHub->GetConnectionsSet(), nullptr);
        return static_cast<int>(snapshot.Contexts().size());
    }
};

} // namespace

// Label "threads": ConnectionTimeoutTcp.*
TEST_F(ConnectionTimeoutTcp, SilentRegisteredDeviceIsEndedDespiteTheServersKeepAlives)
{
    hubtest::CClient device(m_tcpPort.Port());
    ASSERT_TRUE(device.Connected());
    ASSERT_TRUE(device.Send(devicetest::ConfigMessage(17, L"pw17")));
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->HasDevice(17); }));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ShortenDisconnectionTime());
    // The device reads nothing and says nothing; the server's keep-alives reach its socket.
    EXPECT_TRUE(device.SeesEnd(15000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(DISCONNECTION_TIME - 1));
    EXPECT_TRUE(WaitUntil([&]() { return !m_pHub->HasDevice(17); }));
    EXPECT_TRUE(WaitUntil([&]() { return Contexts() == 0; }));
    EXPECT_TRUE(m_logger.Has(std::wstring(L"TCP Connection Receive Timeout")));
}

TEST_F(ConnectionTimeoutTcp, ConnectionThatNeverSendsIsEnded)
{
    hubtest::CClient peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(ShortenDisconnectionTime());
    EXPECT_TRUE(peer.SeesEnd(15000));
    EXPECT_TRUE(WaitUntil([&]() { return Contexts() == 0; }));
}

TEST_F(ConnectionTimeoutTcp, TalkingPeerThatNeverIdentifiesIsEnded)
{
    m_pHub->SetConnectionLimits(CConnectionAdmission::DEFAULT_MAX_PER_ADDRESS,
                                CConnectionAdmission::DEFAULT_MAX_UNIDENTIFIED,
                                CConnectionAdmission::DEFAULT_MAX_UNIDENTIFIED_PER_ADDRESS, DISCONNECTION_TIME);
    hubtest::CClient peer(m_tcpPort.Port());
    ASSERT_TRUE(peer.Connected());
    const std::string alive = contexttest::Message("<vuz:MaintenanceMessage vuz:Type=\"Alive\"/>");
    ASSERT_TRUE(peer.Send(alive));
    ASSERT_TRUE(ShortenDisconnectionTime());
    // Input keeps coming, so only the missing identification ends it.
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!ended && std::chrono::steady_clock::now() < deadline)
    {
        peer.Send(alive);
        ended = peer.SeesEnd(300);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(m_logger.Has(std::wstring(L"Unidentified connection timeout")));
    EXPECT_FALSE(m_logger.Has(std::wstring(L"TCP Connection Receive Timeout")));
}

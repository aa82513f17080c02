// A device registers over a real TCP connection to the hub's server on 127.0.0.1, keeps its
// status there, is joined by a second connection and is lost with its last connection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "DeviceModel/CaptureDeviceConfiguration.h"
#include "DeviceModel/CaptureDeviceStatus.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Support/DeviceRecordMessages.h"
#include "Support/HubTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/ReservedPort.h"
#include "Support/WaitUntil.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using testsupport::WaitUntil;

using CDeviceClient = hubtest::CClient;
using devicetest::ConfigMessage;
using devicetest::StatusMessage;

// Drives registration through real sockets: the clients only write messages and close, and the
// tests read the outcome from the hub. The hub takes the bytes in on its own time, so a change is
// awaited with WaitUntil before anything that depends on it is checked.
class DeviceRegistrationTcp : public hubtest::CServingHubTest
{
protected:
    std::wstring Name(int device)
    {
        std::wstring name;
        return m_pHub->GetDeviceName(device, name) ? name : std::wstring(L"<none>");
    }
};

} // namespace

// Label "threads": DeviceRegistrationTcp.*
TEST_F(DeviceRegistrationTcp, RegisteredOverTcpJoinedByASecondConnectionAndLostWithTheLast)
{
    CDeviceClient first(m_tcpPort.Port());
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(first.Send(ConfigMessage(17, L"pw17") + StatusMessage(17, L"Gate")));
    // The status follows the configuration in the same send, so once its name is visible both
    // records are in and the next checks need no waiting.
    ASSERT_TRUE(WaitUntil([&]() { return Name(17) == L"Gate"; }));
    CCaptureDeviceStatus status;
    EXPECT_TRUE(m_pHub->GetDeviceStatus(17, status));
    EXPECT_EQ(1, m_pHub->GetNumDeviceConnections(17));

    CDeviceClient second(m_tcpPort.Port());
    ASSERT_TRUE(second.Connected());
    ASSERT_TRUE(second.Send(ConfigMessage(17, L"pw17")));
    // The second connection must be counted before the first closes; otherwise the first could
    // still be the last one and take the device with it.
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetNumDeviceConnections(17) == 2; }));

    first.Close();
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetNumDeviceConnections(17) == 1; }));
    EXPECT_TRUE(m_pHub->HasDevice(17));
    second.Close();
    ASSERT_TRUE(WaitUntil([&]() { return !m_pHub->HasDevice(17); }));
    EXPECT_FALSE(m_logger.Has(std::wstring(L"pw17")));
}

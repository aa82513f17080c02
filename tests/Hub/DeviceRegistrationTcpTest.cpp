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
#include "Support/HubTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/ReservedPort.h"
#include "Support/WaitUntil.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using testsupport::WaitUntil;

using CDeviceClient = hubtest::CClient;

std::string ConfigMessage(int device, const std::wstring& password)
{
    CCaptureDeviceConfiguration configuration;
    configuration.m_iDeviceID = device;
    configuration.m_wsPassword = password;
    std::string text;
    mu::CreateXMLMessageString(configuration, text);
    return text;
}

std::string StatusMessage(int device, const std::wstring& name)
{
    CCaptureDeviceStatus status;
    status.m_iDeviceID = device;
    status.m_wsDeviceName = name;
    std::string text;
    mu::CreateXMLMessageString(status, text);
    return text;
}

class DeviceRegistrationTcp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_provider.SetSocketTrafficListener(&m_listener);
        m_provider.GetNetworkInterfaces()->Update();
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        ASSERT_TRUE(m_pHub->InitializeResources());
        m_pHub->SetLogger(&m_logger);
        ASSERT_TRUE(m_pHub->StartServer(&m_provider, "127.0.0.1", m_tcpPort.Port(), m_udpPort.Port()));
        ASSERT_EQ(2, m_pHub->StartInputThreads(&m_listener, 2));
    }
    void TearDown() override
    {
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
        m_provider.SetSocketTrafficListener(nullptr);
    }

    std::wstring Name(int device)
    {
        std::wstring name;
        return m_pHub->GetDeviceName(device, name) ? name : std::wstring(L"<none>");
    }

    testsupport::CReservedPort m_tcpPort;
    testsupport::CReservedPort m_udpPort;
    CSocketTrafficListener m_listener;
    CSocketConnectionsProvider m_provider;
    testsupport::CKeepingLogger m_logger;
    CMessagingProtocolManagement* m_pHub = nullptr;
};

} // namespace

TEST_F(DeviceRegistrationTcp, RegisteredOverTcpJoinedByASecondConnectionAndLostWithTheLast)
{
    CDeviceClient first(m_tcpPort.Port());
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(first.Send(ConfigMessage(17, L"pw17") + StatusMessage(17, L"Gate")));
    ASSERT_TRUE(WaitUntil([&]() { return Name(17) == L"Gate"; }));
    CCaptureDeviceStatus status;
    EXPECT_TRUE(m_pHub->GetDeviceStatus(17, status));
    EXPECT_EQ(1, m_pHub->GetNumDeviceConnections(17));

    CDeviceClient second(m_tcpPort.Port());
    ASSERT_TRUE(second.Connected());
    ASSERT_TRUE(second.Send(ConfigMessage(17, L"pw17")));
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetNumDeviceConnections(17) == 2; }));

    first.Close();
    ASSERT_TRUE(WaitUntil([&]() { return m_pHub->GetNumDeviceConnections(17) == 1; }));
    EXPECT_TRUE(m_pHub->HasDevice(17));
    second.Close();
    ASSERT_TRUE(WaitUntil([&]() { return !m_pHub->HasDevice(17); }));
    EXPECT_FALSE(m_logger.Has(std::wstring(L"pw17")));
}

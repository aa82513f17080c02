#pragma once

// A test fixture with a hub that has its resources, a socket connections provider with its
// traffic listener, and a logger that keeps every record.

#include <gtest/gtest.h>

#include "Hub/MessagingProtocolManagement.h"
#include "Network/SocketConnectionsProvider.h"
#include "Network/SocketTrafficListener.h"
#include "Runtime/Sticky.h"
#include "Support/KeepingLogger.h"

namespace hubtest
{

class CHubTest : public ::testing::Test
{
protected:
    explicit CHubTest(IBaseLogger::Severity lowest = IBaseLogger::SEV_UNDEFINED) : m_logger(lowest) {}

    void SetUp() override
    {
        m_provider.SetSocketTrafficListener(&m_listener);
        m_provider.GetNetworkInterfaces()->Update();
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        ASSERT_TRUE(m_pHub->InitializeResources());
        m_pHub->SetLogger(&m_logger);
    }

    void TearDown() override
    {
        if (m_pHub)
        {
            m_pHub->DisconnectEverything();
            m_pHub->ReleaseAllResources();
            m_pHub->Release();
            m_pHub = nullptr;
        }
        m_provider.SetSocketTrafficListener(nullptr);
    }

    CSocketTrafficListener m_listener;
    CSocketConnectionsProvider m_provider;
    testsupport::CKeepingLogger m_logger;
    CMessagingProtocolManagement* m_pHub = nullptr;
};

} // namespace hubtest

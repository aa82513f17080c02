/*
 * Checks that an object reached through several reference-counted interfaces keeps a single count
 * and is destroyed when that count returns to zero, using a stub connection that reports its own
 * destruction.
 */
#include "Network/ConnectionInterfaces.h"

#include <gtest/gtest.h>

namespace
{

// A connection that is also served by the traffic listener, as the TCP connection is.
class CStubConnection : public IInternetConnection, public ISocketTrafficHandler
{
public:
    // The overrides exist only so that the class can be instantiated; the test calls none of them,
    // so their return values carry no meaning.
    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int, IDataTransportHandler*) override { return 0; }
    int Receive(void*, int) override { return 0; }
    EConnectionStatus GetConnectionStatus() override { return CS_CONNECTION_CLOSED; }
    EReconnectResult Reconnect() override { return RR_NOT_POSSIBLE; }
    EReadQueueStatus GetReadQueueStatus() override { return ERQS_ERROR; }
    int GetAvailableReadQueueLength() override { return 0; }
    int GetAvailableWriteQueueLength() override { return 0; }
    int GetMaxWriteQueueLength() override { return 0; }
    long long GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() const override { return ""; }
    int GetLocalPort() const override { return 0; }
    void SetLocalAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
    bool HasTimePassedSincePeerNotification(long long) override { return false; }
    int GetEventFlags() override { return SEF_NONE; }
    int GetSocket() override { return -1; }
    void* ReadInput() override { return nullptr; }
    void ProcessInputObject(void*) override {}
    void HandleOutput() override {}
    void HandleError() override {}

    // Not owned, and may stay null; a target that is set must outlive the object, because the
    // destructor writes through it.
    bool* m_pbDestroyed = nullptr;

protected:
    // Being protected, it rules out plain local instances and a direct delete through this type;
    // destruction runs through the derived wrapper.
    ~CStubConnection()
    {
        if (m_pbDestroyed)
            *m_pbDestroyed = true;
    }
};

TEST(ConnectionInterfacesTest, ObjectWithSeveralCountedInterfacesHasOneCount)
{
    bool destroyed = false;
    auto* object = new AutoDeleteThreadObjectImpl<CStubConnection>();
    object->m_pbDestroyed = &destroyed;
    IInternetConnection* connection = object;
    ISocketTrafficHandler* handler = object;
    IDisconnectable* disconnectable = object;

    // Creation takes no reference, so the first AddRef gives 1. Separate counts per interface
    // would answer 1, 1, 1 here instead of 1, 2, 3.
    EXPECT_EQ(1, connection->AddRef());
    EXPECT_EQ(2, handler->AddRef());
    EXPECT_EQ(3, disconnectable->AddRef());
    EXPECT_EQ(2, connection->Release());
    EXPECT_EQ(1, handler->Release());
    EXPECT_FALSE(destroyed);
    // This drops the last reference, from 1 to 0, so afterwards only the local flag may be read,
    // not the object's pointers.
    EXPECT_EQ(0, disconnectable->Release());
    EXPECT_TRUE(destroyed);
}

} // namespace

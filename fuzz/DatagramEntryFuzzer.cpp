// Hands arbitrary datagrams to the hub's datagram entry with no context for their sender: the
// first input byte chooses the sender's port and whether insecure sessions are allowed, the
// rest is the datagram. Answers go to a recording sender: none may be longer than the datagram
// it answers, and every packet the entry took goes back to the pool. No session can open (the
// hub has no listener to make datagram senders from), so each input starts without a context.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/NullLogger.h"

#include "FuzzCheck.h"

namespace
{

using fuzzsupport::Check;

// Records the largest datagram sent.
class CRecordingSender : public IPacketsSender
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    int Send(const void* data, int length, IDataTransportHandler* handler, ITrailingBuffersProvider*) override
    {
        Check(data != nullptr || length == 0);
        if (length > m_iLargest)
            m_iLargest = length;
        if (handler)
            handler->HandleTransportDone(data, length, 0);
        return length;
    }
    const char* GetPreciseRemoteAddress() override { return "127.0.0.1"; }
    int GetLocalPortNumber() override { return 12655; }
    bool IsReadyToSend() override { return true; }

    int m_iLargest = 0;
};

class CFixedReceiver : public IPacketsReceiver
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void Disconnect() override {}
    IPacketsSender* CreatePacketsSender() override { return &m_sender; }
    int GetPortNumber() override { return 12655; }
    const char* GetListenAddress() override { return "127.0.0.1"; }
    const wchar_t* GetInterfaceName() override { return L"lo"; }

    CRecordingSender m_sender;
};

struct SFixture
{
    SFixture() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_pHub(m_hub.Get()) {}
    testsupport::CNullLogger m_logger;
    CFixedReceiver m_receiver;
    contexttest::CHubHolder m_hub;
    CMessagingProtocolManagement* m_pHub;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 2)
        return 0;
    const uint8_t control = data[0];
    fixture.m_pHub->AllowInsecureConnections((control & 0x80) == 0);
    const int port = 40000 + (control & 0x7F);
    const int length = static_cast<int>(size - 1);
    fixture.m_receiver.m_sender.m_iLargest = 0;
    // Through a pool buffer, as the listener receives, or the listener's own buffer.
    IReturnablePacket* buffer = nullptr;
    void* memory = nullptr;
    int capacity = 0;
    if ((control & 0x01) && (buffer = fixture.m_pHub->AllocatePacketBuffer(&memory, &capacity)) != nullptr &&
        capacity >= length)
    {
        std::memcpy(memory, data + 1, static_cast<size_t>(length));
        fixture.m_pHub->ProcessPacket(&fixture.m_receiver, nullptr, "127.0.0.1", port, memory, length, buffer);
    }
    else
    {
        if (buffer)
            buffer->ReturnPacket();
        const std::string datagram(reinterpret_cast<const char*>(data + 1), static_cast<size_t>(length));
        fixture.m_pHub->ProcessPacket(&fixture.m_receiver, nullptr, "127.0.0.1", port, datagram.data(), length,
                                      nullptr);
    }
    Check(fixture.m_receiver.m_sender.m_iLargest <= length);
    Check(fixture.m_pHub->GetConnectionsSet()->GetNumConnections() == 0);
    Check(fixture.m_pHub->GetBinaryPacketsUsedPoolSize() == 0);
    return 0;
}

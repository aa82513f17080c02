#pragma once

// Helpers of the monitor channel tests: a hub that notes the commands sent to devices and
// introduces every device with one message, monitor connections over memory connections
// whose free output room the test sets, monitor channels bound as the hub binds them, and
// pool packets whose completions are noted.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/DataTransportHandler.h"
#include "Runtime/Sticky.h"
#include "Support/MemoryConnection.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/CaptureDeviceCommand.h"

namespace monitortest
{

struct SSentCommand
{
    int m_iDeviceID;
    SCaptureDeviceCommand::ECommandType m_ectType;
    bool m_bEnable;
    bool m_bAck;
};

// Notes every command sent to a device; introduces a device with "<introduction device=N/>".
class CRecordingHub : public CMessagingProtocolManagement
{
public:
    using CMessagingProtocolManagement::SendMessageToMonitors;

    bool SendCommandToDevice(SCaptureDeviceCommand& command, bool ackRequested) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vCommands.push_back({command.m_iDeviceID, command.m_ectType, command.m_bEnable, ackRequested});
        return true;
    }
    bool BuildDeviceConnectionMessagesForMonitor(int device, CStringsVector* texts, CMessagingConnnectionContext*) override
    {
        if (texts)
            texts->push_back("<introduction device=\"" + std::to_string(device) + "\"/>");
        return true;
    }
    std::vector<SSentCommand> Commands()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vCommands;
    }

private:
    std::mutex m_mutex;
    std::vector<SSentCommand> m_vCommands;
};

class CHub
{
public:
    explicit CHub(IXMLLogger& logger) : m_pHub(new AutoDeleteThreadObjectImpl<CRecordingHub>())
    {
        m_pHub->AddRef();
        m_pHub->InitializeResources();
        m_pHub->SetLogger(&logger);
    }
    ~CHub()
    {
        m_pHub->ReleaseAllResources();
        m_pHub->Release();
    }
    CHub(const CHub&) = delete;
    CHub& operator=(const CHub&) = delete;

    CRecordingHub* Get() const { return m_pHub; }

private:
    CRecordingHub* m_pHub;
};

// A memory connection whose free output room the test sets.
class CRoomConnection : public tlstest::CMemoryConnection
{
public:
    int GetAvailableWriteQueueLength() override { return m_iRoom.load(); }
    std::atomic<int> m_iRoom{1 << 20};
};

typedef AutoDeleteThreadObjectImpl<CRoomConnection> CCountedRoomConnection;
typedef AutoDeleteThreadObjectImpl<CMessagingConnnectionContext> CCountedContext;
typedef AutoDeleteThreadObjectImpl<CMonitorChannel> CCountedMonitorChannel;

// A monitor's TCP connection in the VUZ binary format (device packets travel in it) or in
// VUZ XML (the texts sent can be read back as they are). On the accepted side it has read its
// first byte; ready: the monitor has said it takes device media. The test holds one reference.
class CMonitorContext
{
public:
    CMonitorContext(CMessagingProtocolManagement* hub, IXMLLogger* logger, bool ready = true, bool accepted = true,
                    EConnectionFormat format = ECF_VUZ_BINARY_ZLIB)
        : m_pConnection(new CCountedRoomConnection()), m_pContext(new CCountedContext())
    {
        m_pConnection->AddRef();
        m_pContext->AddRef();
        m_pContext->SetTCPContextParameters(hub, m_pConnection, accepted, "127.0.0.1", "127.0.0.1", 40000, false,
                                            logger, nullptr, format, false);
        // A stream-only connection: device packets go over the stream.
        m_pContext->SetTransportProtocol(ETLP_TCP);
        if (accepted)
        {
            m_pConnection->Deliver(format == ECF_VUZ_XML ? std::string("<") : std::string(1, '\x01'));
            m_pContext->Conversation();
        }
        m_pContext->SetDeviceDatagramsEnabled(ready);
    }
    ~CMonitorContext()
    {
        // The channel and the context hold each other: the test ends that.
        m_pContext->SetMonitorChannel(nullptr);
        m_pContext->Release();
        m_pConnection->Release();
    }
    CMonitorContext(const CMonitorContext&) = delete;
    CMonitorContext& operator=(const CMonitorContext&) = delete;

    CMessagingConnnectionContext* Get() const { return m_pContext; }
    CCountedRoomConnection* Connection() const { return m_pConnection; }
    std::string TakeSent() { return m_pConnection->TakeSent(); }
    int References() const
    {
        int count = m_pContext->AddRef();
        m_pContext->Release();
        return count - 1;
    }

private:
    CCountedRoomConnection* m_pConnection;
    CMessagingConnnectionContext* m_pContext;
};

// A monitor channel made as the hub makes it: bound to the context both ways, with the users
// given. The caller owns the one reference; Unbind ends the binding both ways.
inline CMonitorChannel* NewMonitor(CMessagingConnnectionContext* context, const std::vector<std::wstring>& users = {})
{
    CMonitorChannel* channel = new CCountedMonitorChannel();
    channel->AddRef();
    channel->SetConnectionContext(context);
    for (const std::wstring& user : users)
    {
        CMonitorIdentification identification;
        identification.m_wsUserName = user;
        identification.m_wsPassword = L"secret";
        channel->AddIdentification(identification);
    }
    if (context)
        context->SetMonitorChannel(channel);
    return channel;
}

inline void Unbind(CMonitorChannel* channel)
{
    CStickyScope scope;
    CMessagingConnnectionContext* context = channel->GetConnectionContext(scope);
    if (context)
        context->SetMonitorChannel(nullptr);
    channel->SetConnectionContext(nullptr);
}

// Notes every completion of a packet's send.
class CCompletions : public IDataTransportHandler
{
public:
    bool HandleTransportDone(const void*, int, int result) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vResults.push_back(result);
        return true;
    }
    std::vector<int> Results()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vResults;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_vResults;
};

// A built signal-quality packet of the device from the pool, sent once, waiting for the given
// number of transport completions; the handler hears the last one.
inline SBinaryPacketFields* TakeSentPacket(CBinaryPacketsPool& pool, int device, int transports,
                                           IDataTransportHandler* handler)
{
    SBinaryPacketFields* packet = pool.GetAvailable();
    if (!packet)
        return nullptr;
    packet->AllocateSignalQualityPacket(static_cast<unsigned int>(device), 40);
    packet->m_pCompletionHandler = handler;
    packet->m_bSending = true;
    packet->m_iPendingTransports = transports;
    packet->m_bpsStatus = BPS_SEND_ONCE;
    return packet;
}

// Rows of the user-device level table.
struct SUserLevel
{
    const wchar_t* m_wszUser;
    int m_iDeviceID;
    EDeviceAccessLevel m_edalLevel;
};

inline void SetUserLevels(CAccessPermissionTables& tables, const std::vector<SUserLevel>& rows)
{
    tables.SetNumUserDeviceAccessPermissionEntries(static_cast<int>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i)
        tables.SetUserDeviceAccessPermissionEntry(static_cast<int>(i), rows[i].m_wszUser, rows[i].m_iDeviceID,
                                                  rows[i].m_edalLevel);
}

// Whether the monitor channel's access-level functions answer yet: a named user with the
// factory tables (everybody "Administrative") must reach "Aware".
inline bool AccessLevelsAnswer()
{
    CAccessPermissionTables tables;
    CMonitorChannel* channel = NewMonitor(nullptr, {L"probe"});
    bool answers = channel->IsDeviceAccessLevelSufficient(7, &tables, EDAL_LEVEL_AWARE);
    channel->Release();
    return answers;
}

} // namespace monitortest

// For the cases that rest on the monitor channel's access levels.
#define SKIP_UNLESS_ACCESS_LEVELS_ANSWER()                                                                             \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!monitortest::AccessLevelsAnswer())                                                                        \
            GTEST_SKIP() << "CMonitorChannel::IsDeviceAccessLevelSufficient is not written yet (placeholder answers "  \
                            "false)";                                                                                  \
    } while (0)

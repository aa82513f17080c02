// Connection context: the keep-alive datagrams (ping, maintenance packet, connection-token
// test) and the client side start of outgoing conversations.

#include "Connections/MessagingConnnectionContext.h"

#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionsHub.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Wire/BinaryPacketFields.h"

namespace
{

// Builds the small datagrams that keep the path to the peer alive, and starts the client's
// conversation from a scheduler task. A packet comes from the hub's pool, is filled and built, and
// then goes to ScheduleSendPacket, or back to the pool if the build fails. Pings and maintenance
// packets draw their numbers from one counter, m_uiKeepAliveNumber. A queued start holds a
// reference to the context, which the task or its abort gives back.
typedef SBinaryPacketFields SBPF;

// Builds the packet and schedules it; a failed build goes back to the pool.
bool BuildAndKeep(SBinaryPacketFields* packet)
{
    // Scheduling is left to the caller: on true the packet is still the caller's, on false it is
    // back in the pool and must not be touched.
    if (packet->CreatePacketFromItems())
        return true;
    packet->ReturnPacket();
    return false;
}

} // namespace

// ---- Keep-alive datagrams ----

bool CMessagingConnnectionContext::Ping()
{
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    SBinaryPacketFields* packet = hub ? hub->AllocateBinaryPacket(SBPF::BPT_PING) : nullptr;
    if (!packet)
        return false;
    packet->m_bptPacketType = SBPF::BPT_PING;
    // A pong is accepted only if it repeats the current number: after pings 5 and 6, a pong with 5
    // is refused.
    packet->m_uiTransferID = ++m_uiKeepAliveNumber;
    packet->m_iPayloadLength = 0;
    if (!BuildAndKeep(packet))
        return false;
    return ScheduleSendPacket(packet, true);
}

bool CMessagingConnnectionContext::SendMaintenancePacket()
{
    // Before datagrams have gone both ways the peer is asked to confirm the token instead.
    if (m_iDatagramsSent.load() == 0 || m_iReceivedDatagrams.load() == 0)
        return m_iPeerConnectionToken.load() != 0 && SendConnectionTokenPacket();
    // State 2 means that a ping or pong token has come from the peer; the first maintenance packet
    // scheduled here moves 0 to 1.
    int state = m_iTokenKeepAliveState.load();
    SBPF::EBinaryPacketType type;
    // State 2 gives a ping even after a long silence. In state 1 a silence of at least the quiet
    // time gives a request, a shorter one a keep-alive; in state 0 the shorter one gives a ping.
    if (state == 2)
        type = SBPF::BPT_PING;
    else if (m_iUDPSilentSeconds.load() >= GetMaintenanceTimes().m_iQuietTime)
        type = SBPF::BPT_MAINTENANCE_REQUEST;
    else if (state == 1)
        type = SBPF::BPT_KEEP_ALIVE;
    else
        type = SBPF::BPT_PING;
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    SBinaryPacketFields* packet = hub ? hub->AllocateBinaryPacket(type) : nullptr;
    if (!packet)
        return false;
    packet->m_bptPacketType = type;
    packet->m_uiTransferID = ++m_uiKeepAliveNumber;
    packet->m_iPayloadLength = 0;
    if (!BuildAndKeep(packet))
        return false;
    if (!ScheduleSendPacket(packet, true))
        return false;
    int none = 0;
    // Exchanged only from 0, so that a 2 stored by a token received meanwhile is not overwritten.
    m_iTokenKeepAliveState.compare_exchange_strong(none, 1);
    return true;
}

bool CMessagingConnnectionContext::SendConnectionTokenPacket()
{
    int token = m_iPeerConnectionToken.load();
    if (token == 0)
    {
        LogWithMinimalConnectionParameters(L"Missing remote connection token", IBaseLogger::SEV_WARNING);
        return false;
    }
    {
        CStickyScope senderScope;
        // Tested before a packet is taken, so there is nothing to return to the pool on this path.
        if (!GetPacketsSender(senderScope))
        {
            LogWithMinimalConnectionParameters(L"Missing datagram sending object", IBaseLogger::SEV_WARNING);
            return false;
        }
    }
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    SBinaryPacketFields* packet = hub ? hub->AllocateBinaryPacket(SBPF::BPT_CONNECTION_TOKEN_TEST) : nullptr;
    if (!packet)
        return false;
    if (!packet->AllocateConnectionTokenTestPacket(static_cast<unsigned int>(token)))
    {
        packet->ReturnPacket();
        return false;
    }
    return ScheduleSendPacket(packet, true);
}

// ---- Client start of a conversation ----

void CMessagingConnnectionContext::ScheduleStartClientConversation()
{
    CFunctionSwitch fs("MCC::SSCC");
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    if (!scheduler)
        return;
    // A start still queued is replaced: two calls start the conversation once.
    scheduler->RemoveTask(&m_stmStartClientTask, nullptr);
    // This reference belongs to the queued task. It is taken before Schedule because the task may
    // run and release on another thread before Schedule returns.
    AddRef();
    if (!scheduler->Schedule(0, "start vuz client conversation", &m_stmStartClientTask, nullptr, nullptr, nullptr, 0))
        Release();
}

void CMessagingConnnectionContext::TimeToStartClientConversation(IScheduler*, void*, int, bool&)
{
    CFunctionSwitch fs("MCC::TTSCC");
    // Tested again under the conversation lock, since the conversation may end while this thread
    // waits for it.
    if (m_bAlive.load())
    {
        CConversationLock conversation(*this);
        if (m_bAlive.load())
            StartClientConversation();
    }
    // Must stay last and outside the lock's block: it may be the final reference, and the lock
    // refers to this context.
    Release();
}

void CMessagingConnnectionContext::SimpleTaskAbort(IScheduler*, void*, int)
{
    Release();
}

bool CMessagingConnnectionContext::StartClientConversation()
{
    CFunctionSwitch fs("MCC::SCC");
    // Reading and the reconnect count start afresh, whatever the last conversation left behind.
    m_ezelReadState = RS_READY;
    m_iReconnectAttempts = 0;
    switch (m_cfConnectionFormat)
    {
    case ECF_VUZ_XML:
    case ECF_VUZ_BINARY_ZLIB:
    case ECF_FCM:
        return SendConnectionMessage();
    case ECF_HTTP:
        return SentHTTPHeadersRequest();
    default:
        // RTMP and RTSP pushing and the social network requests have no hub side here.
        return false;
    }
}

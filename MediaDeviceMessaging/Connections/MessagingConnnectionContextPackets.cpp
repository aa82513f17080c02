// Connection context: the datagram packets the hub's dispatch hands to the context (stream
// packets, ping and pong tokens, maintenance requests, the peer's datagram address) and the
// hooks of the legacy message ring that the compressed-message reader drives.

#include "Connections/MessagingConnnectionContext.h"

#include <algorithm>

#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionsHub.h"
#include "Network/BufferedConnectionReader.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Security/StdSecureSession.h"
#include "Wire/BiPacketStream.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/PacketStreamHub.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// A ping token this far below the last one is a counter that wrapped.
const unsigned int TOKEN_WRAP_DISTANCE = 0x70000000U;
// Stream data held behind a gap may not leave less than this share (1/n) of the packet pool.
const int HELD_DATA_HEADROOM_SHARE = 8;

typedef SBinaryPacketFields SBPF;

// The hub as a packet stream sees it: its pool and its sending scheduler.
class CStreamHubLink : public IPacketStreamHub
{
public:
    explicit CStreamHubLink(IConnectionsHub* hub) : m_pHub(hub) { m_pHub->AddRef(); }

    SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType type) override
    {
        return m_pHub->AllocateBinaryPacket(type);
    }
    bool AllocateMultipleBinaryPackets(int count, SBinaryPacketFields** packets,
                                       SBinaryPacketFields::EBinaryPacketType type) override
    {
        return m_pHub->AllocateMultipleBinaryPackets(count, packets, type);
    }
    int GetBinaryPacketsAvailableCount() override { return m_pHub->GetBinaryPacketsAvailableCount(); }
    IScheduler* GetSendingScheduler() override { return m_pHub->GetSendingScheduler(); }

protected:
    virtual ~CStreamHubLink() { m_pHub->Release(); }

private:
    IConnectionsHub* m_pHub; // counted
};

} // namespace

void CMessagingConnnectionContext::LogPendingPacketHandling(const wchar_t* text)
{
    if (LoggerTakes(IBaseLogger::SEV_UNDEFINED))
        LogWithMinimalConnectionParameters(text, IBaseLogger::SEV_UNDEFINED);
}

void CMessagingConnnectionContext::CountReceivedBytes(int bytes)
{
    SumTCPReadSize(bytes);
}

// ---- Packet streams ----

CBiPacketStream* CMessagingConnnectionContext::SetPacketStream(CStickyScope& scope, bool create)
{
    CFunctionSwitch fs("MCC::SPS1");
    // The stream of every packet after the first: one look under the connection mutex.
    CBiPacketStream* existing = nullptr;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        existing = m_pbpsPacketStream;
        if (existing)
            scope.Assign(existing);
    }
    {
        // A packet-stream context never uses the legacy ring of message packets.
        CMutexProtection ring(m_meMessageRing, WAIT_FOREVER);
        ResetLegacyMessageRingLocked(false, false);
    }
    if (existing)
        return existing;
    CStickyScope senderScope;
    IPacketsSender* sender = GetPacketsSender(senderScope);
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    std::string localAddress;
    std::wstring interfaceName;
    std::string remoteAddress;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        if (m_pbpsPacketStream)
        {
            scope.Assign(m_pbpsPacketStream);
            return m_pbpsPacketStream;
        }
        localAddress = m_sLocalAddress;
        interfaceName = m_wsInterfaceName;
        remoteAddress = m_sPacketRemoteAddress;
    }
    if (!sender || !hub || !create)
        return nullptr;
    // Made with no lock of this context held: the hub takes its own locks.
    CBiPacketStream* made = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
    CStickyScope madeScope(made);
    made->SetProtocolManagement(new AutoDeleteSimpleObjectImpl<CStreamHubLink>(hub));
    made->SetPacketsSender(sender);
    made->SetLocalAddress(localAddress.c_str());
    made->SetInterfaceName(interfaceName.c_str());
    made->SetRemoteAddress(remoteAddress.c_str(), m_iPacketRemotePort.load());
    made->SetXMLLogger(m_pxlLogger);
    made->AllocatePacketsMap(static_cast<unsigned int>(hub->GetConnectionPacketsPoolSize()));
    CBiPacketStream* stream;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // Another thread may have attached one meanwhile: that one stays.
        if (!m_pbpsPacketStream)
        {
            made->AddRef();
            m_pbpsPacketStream = made;
            // The reader's reference keeps the stream alive for the conversation.
            ReplaceReaderLocked(made);
        }
        stream = m_pbpsPacketStream;
        scope.Assign(stream);
    }
    if (stream != made)
        made->Disconnect();
    return stream;
}

void CMessagingConnnectionContext::SetPacketStream()
{
    CStickyScope scope;
    SetPacketStream(scope, true);
    WakeTick();
}

void CMessagingConnnectionContext::SetSecurePacketStream()
{
    CStickyScope scope;
    if (SetPacketStream(scope, true))
        SetStdSecureConnection();
    WakeTick();
}

bool CMessagingConnnectionContext::HasPacketStream()
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_pbpsPacketStream != nullptr;
}

CBiPacketStream* CMessagingConnnectionContext::GetPacketStream(CStickyScope& scope)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    if (m_pbpsPacketStream)
        scope.Assign(m_pbpsPacketStream);
    return m_pbpsPacketStream;
}

void CMessagingConnnectionContext::HandleConnectionPacket(SBinaryPacketFields* packet, bool& release)
{
    CFunctionSwitch fs("MCC::HCP");
    if (!packet)
        return;
    int type = packet->m_bptPacketType;
    CStickyScope streamScope;
    CBiPacketStream* stream = SetPacketStream(streamScope, type == SBPF::BPT_STREAM_CLIENT_START);
    if (!stream)
        return;
    switch (type)
    {
    case SBPF::BPT_STREAM_DATA:
    {
        {
            // Stream data must not take the packets that the input threads need. A packet
            // ahead of a gap is held until the gap is filled: such packets are refused (the
            // peer sends them again) while less than a share of the pool is left, so that
            // the streams of many peers cannot hold the whole pool between them and leave no
            // room to receive the packets they wait for. The packet the stream waits for is
            // taken: it is read at once and frees the ones held behind it. A packet the stream
            // already has takes no packet: it is acknowledged again while the input threads'
            // reserve is left, so that the peer stops sending it.
            CStickyScope hubScope;
            IConnectionsHub* hub = GetHub(hubScope);
            if (!hub)
                return;
            if (packet->m_uiPacketIndex != stream->GetNextInputNumber())
            {
                int minimum = hub->GetMinimalReservedPacketsNumber();
                if (stream->LocateDataPacket(packet) == CBiPacketStream::EDP_HELD_AHEAD)
                    minimum = std::max(minimum, hub->GetCurrentBinaryPacketsPoolSize() / HELD_DATA_HEADROOM_SHARE);
                if (hub->GetPotentiallyAvailableBinaryPacketsCount() < minimum)
                    return;
            }
        }
        bool progress = false;
        bool readable = false;
        stream->HandleDataPacket(packet, release, progress, readable);
        if (progress)
            HandleUDPProgress();
        if (readable && m_bAlive.load())
            Conversation();
        // A conversation that ended the context has had its end handling.
        if (m_bAlive.load() && (!HasPacketStream() || stream->IsTimeToReconnect()))
            EndPacketStream(true);
        break;
    }
    case SBPF::BPT_STREAM_ACK:
    case SBPF::BPT_STREAM_MULTIPLE_ACK:
    {
        bool outputEmpty = false;
        bool progress = false;
        bool writeSpace = false;
        if (type == SBPF::BPT_STREAM_ACK)
            stream->HandleAcknowledgePacket(packet, outputEmpty, progress, writeSpace);
        else
            stream->HandleMultiAckPacket(packet, outputEmpty, progress, writeSpace);
        if (progress)
            HandleUDPProgress();
        if (outputEmpty)
            ContinueWriteReliableBuffer();
        if (stream->IsTimeToReconnect())
            EndPacketStream(true);
        break;
    }
    case SBPF::BPT_STREAM_RESET:
    {
        bool accepted = stream->HandleResetPacket(packet->m_bySession);
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Stream reset packet received");
            record.AddParameter(L"Session", static_cast<int>(packet->m_bySession));
            record.AddParameter(L"Accepted", accepted);
            AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        if (accepted)
            EndPacketStream(true);
        break;
    }
    case SBPF::BPT_STREAM_CLIENT_START:
    {
        // While the answer to the last start waits, the stream keeps its session.
        bool answering = stream->GetPendingTaskCount(CBiPacketStream::ESPT_SERVER_START) > 0;
        if (stream->HandleClientStartPacket(packet) && !answering)
            RestartStreamConversation();
        break;
    }
    case SBPF::BPT_STREAM_SERVER_START:
        if (stream->HandleServerStartPacket(packet))
            RestartStreamConversation();
        break;
    case SBPF::BPT_STREAM_END:
        if (stream->HandleEndPacket(packet->m_bySession))
            EndPacketStream(false);
        break;
    case SBPF::BPT_STREAM_FEATURES:
        stream->HandleFeaturesPacket(packet);
        break;
    case SBPF::BPT_STREAM_ALIVE:
        if (stream->MatchAlivePacket(packet, release))
        {
            HandleUDPProgress();
            HandleTCPProgress();
        }
        break;
    default:
        break;
    }
}

void CMessagingConnnectionContext::RestartStreamConversation()
{
    CFunctionSwitch fs("MCC::RSC");
    if (ReportConnectionState(false))
    {
        CStickyScope hubScope;
        IConnectionsHub* hub = GetHub(hubScope);
        if (!hub || !hub->HandleConnectionTermination(*this))
            return;
    }
    ResetConversation();
    if (m_bAccepted.load())
    {
        // The first byte of the new session is detected again.
        m_cfConnectionFormat = ECF_UNKNOWN;
        RemoveStdSecureConnection();
        return;
    }
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        if (m_psssTLS)
            m_psssTLS->Reset();
    }
    ScheduleStartClientConversation();
}

void CMessagingConnnectionContext::RemoveStdSecureConnection()
{
    CStdSecureSession* session = nullptr;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        if (!m_psssTLS || !m_piicTLSTransport)
            return;
        session = m_psssTLS;
        IInternetConnection* transport = m_piicTLSTransport;
        m_psssTLS = nullptr;
        m_piicTLSTransport = nullptr;
        // Neither the reader over the session nor the session's own reader may end the
        // transport when they go: it carries the next session.
        if (m_pbcrTLSInnerReader)
            m_pbcrTLSInnerReader->SetAutoDisconnect(false);
        m_pbcrTLSInnerReader = nullptr;
        if (m_pbcrReader)
            m_pbcrReader->SetAutoDisconnect(false);
        ReplaceReaderLocked(transport);
    }
    session->Release();
}

void CMessagingConnnectionContext::EndPacketStream(bool reconnect)
{
    CFunctionSwitch fs("MCC::EPS");
    if (ReportConnectionState(false))
    {
        CStickyScope hubScope;
        IConnectionsHub* hub = GetHub(hubScope);
        if (!hub || !hub->HandleConnectionTermination(*this))
            return;
    }
    else if (m_bAccepted.load())
    {
        // Identified or registered before it reported its state: its monitor and devices go
        // with it all the same.
        CStickyScope hubScope;
        if (IConnectionsHub* hub = GetHub(hubScope))
        {
            hub->HandleMonitorsConnectionTermination(*this);
            hub->HandleDevicesConnectionTermination(*this);
        }
    }
    if (m_bAccepted.load())
    {
        ReleaseResources();
        return;
    }
    if (!reconnect)
        return;
    ResetConversation();
    CStickyScope scope;
    IInternetConnection* connection = GetConnection(scope);
    if (connection)
        connection->Reconnect();
}

// ---- Tokens and maintenance requests ----

bool CMessagingConnnectionContext::SetContextPingTokenReceived(unsigned int token)
{
    m_iTokenKeepAliveState = 2;
    unsigned int last = m_uiLastPingToken.load();
    bool newer = last < token || last - token > TOKEN_WRAP_DISTANCE;
    if (!newer)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Invalid ping context token");
            record.AddParameter(L"Input", token);
            record.AddParameter(L"Last", last);
            AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    m_uiLastPingToken = token;
    HandleUDPProgress();
    // A waiting message packet answers the ping in place of the pong.
    if (SendCurrentPacketInQueue())
        return false;
    // The pong goes unless pending device information went (or failed) instead.
    return SendPendingDevicesInformation() == 3;
}

bool CMessagingConnnectionContext::SetContextPongTokenReceived(unsigned int token)
{
    m_iTokenKeepAliveState = 2;
    unsigned int expected = m_uiKeepAliveNumber.load();
    if (token == expected)
    {
        HandleUDPProgress();
        SendCurrentPacketInQueue();
        return true;
    }
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Invalid pong context token");
        record.AddParameter(L"Input", token);
        record.AddParameter(L"Ping", expected);
        AppendMinimalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return false;
}

void CMessagingConnnectionContext::HandleMaintenanceRequestPacket()
{
    // A waiting message packet is the sign of life; else a maintenance packet.
    if (SendCurrentPacketInQueue())
        return;
    SendMaintenancePacket();
}

void CMessagingConnnectionContext::FillMessageWithNetworkAppAddresses(SMaintenanceMessage& message)
{
    std::vector<SMaintenanceMessage::SNetworkAppAddressParams> addresses = GetRemoteAppAddresses();
    message.m_vNetworkAppAddresses.insert(message.m_vNetworkAppAddresses.end(), addresses.begin(), addresses.end());
}

// ---- Datagram addresses ----

bool CMessagingConnnectionContext::SetUDPTarget(const char* address, int port, bool check)
{
    if (!address)
        return false;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        if (check && !m_sReliableRemoteAddress.empty() && m_sReliableRemoteAddress != address)
            return false;
        m_sPacketRemoteName = address;
        m_sPacketRemoteAddress = address;
    }
    m_iPacketRemotePort = port;
    RemoteAddressesChanged();
    return port != 0;
}

bool CMessagingConnnectionContext::SetTokenTestReceived()
{
    if (m_bTokenTestReceived.exchange(true))
        return false;
    ++m_iReceivedDatagrams;
    return true;
}

// ---- Logs and monitor ----

int CMessagingConnnectionContext::GetConnectionIndex() const
{
    return m_iConnectionIndex.load();
}

// ---- Unidentified datagram sessions ----

void CMessagingConnnectionContext::SSessionCount::Take(const std::shared_ptr<std::atomic<int>>& counter)
{
    std::shared_ptr<std::atomic<int>> previous;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        previous.swap(m_spCounter);
        m_spCounter = counter;
    }
    if (previous)
        --*previous;
}

void CMessagingConnnectionContext::SSessionCount::Drop()
{
    std::shared_ptr<std::atomic<int>> counter;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        counter.swap(m_spCounter);
    }
    if (counter)
        --*counter;
}

void CMessagingConnnectionContext::CountUnidentifiedDatagramSession(const std::shared_ptr<std::atomic<int>>& counter)
{
    m_scUnidentifiedSession.Take(counter);
}

void CMessagingConnnectionContext::SetDatagramSessionIdentified()
{
    m_scUnidentifiedSession.Drop();
}

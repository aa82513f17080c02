// Connection context: the datagram packets the hub's dispatch hands to the context (stream
// packets, ping and pong tokens, maintenance requests, the peer's datagram address) and the
// hooks of the legacy message ring that the compressed-message reader drives.

#include "Connections/MessagingConnnectionContext.h"

#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Wire/BinaryPacketFields.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// A ping token this far below the last one is a counter that wrapped.
const unsigned int TOKEN_WRAP_DISTANCE = 0x70000000U;

} // namespace

void CMessagingConnnectionContext::LogPendingPacketHandling(const wchar_t* text)
{
    if (LoggerTakes(IBaseLogger::SEV_UNDEFINED))
        LogWithMinimalConnectionParameters(text, IBaseLogger::SEV_UNDEFINED);
}

void CMessagingConnnectionContext::CountReceivedBytes(int bytes)
{
    if (bytes <= 0)
        return;
    CMutexProtection lock(m_meSummaries, WAIT_FOREVER);
    m_psReceived.Count(bytes);
}

void CMessagingConnnectionContext::HandleTCPProgress()
{
    // Progress times of the connection maintenance are not kept yet.
}

// ---- Packet streams ----

void CMessagingConnnectionContext::HandleConnectionPacket(SBinaryPacketFields* packet, bool&)
{
    // Packet streams are not attached to contexts yet: the packet goes back to the pool.
    if (packet)
        LogPendingPacketHandling(L"Packet stream packets are not served yet");
}

bool CMessagingConnnectionContext::HasPacketStream()
{
    return false;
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
    // The pong goes unless pending device information went (or failed) instead.
    return SendPendingDevicesInformation() == 3;
}

bool CMessagingConnnectionContext::SetContextPongTokenReceived(unsigned int token)
{
    m_iTokenKeepAliveState = 2;
    unsigned int expected = m_uiKeepAliveNumber.load();
    if (token == expected)
        return true;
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
    // Keep-alive packets are not sent by contexts yet.
    LogPendingPacketHandling(L"Maintenance requests are not answered yet");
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

bool CMessagingConnnectionContext::SendConnectionTokenPacket()
{
    // The peer's connection token and the keep-alive sends are not kept yet.
    LogPendingPacketHandling(L"Connection token packets are not sent yet");
    return false;
}

bool CMessagingConnnectionContext::SetTokenTestReceived()
{
    if (m_bTokenTestReceived.exchange(true))
        return false;
    ++m_iReceivedDatagrams;
    return true;
}

// ---- Legacy message ring ----

bool CMessagingConnnectionContext::SendCurrentPacketInQueue_Protected()
{
    // No legacy message ring yet: nothing is queued.
    return false;
}

bool CMessagingConnnectionContext::ScheduleSendAck()
{
    LogPendingPacketHandling(L"Message packet acknowledgements are not sent yet");
    return false;
}

// ---- Logs and monitor ----

void CMessagingConnnectionContext::LogPacketSessionBeginning(const wchar_t* text)
{
    if (!text || !LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    AppendMaximalConnectionParameters(record);
    record.AddParameter(L"Port", m_iPacketRemotePort.load());
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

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

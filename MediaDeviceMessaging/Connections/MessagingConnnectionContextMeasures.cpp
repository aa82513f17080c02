// Connection context: the measures that the hub, the registries and the connections set read
// (queue saturation, delays, round-trip time, whether a device datagram may go now, the
// preferred path), the traffic summaries, the administration row and the state report.

#include "Connections/MessagingConnnectionContext.h"

#include <cstdio>

#include "Connections/HasPreferredConnectionContext.h"
#include "Connections/LegacyMessageRing.h"
#include "Connections/ConnectionMonitorChannel.h"
#include "Connections/ConnectionsHub.h"
#include "Network/ConnectionEntry.h"
#include "Network/ConnectionTickClock.h"
#include "Runtime/CalendarTime.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/MutexProtection.h"
#include "Wire/BiPacketStream.h"

namespace
{

// Timeout given to each CMutexProtection below. The conversation lock in ReportState is the
// exception: it passes 0, so that a report does not wait for a busy reader.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// A stream connection takes a free datagram only with more free output-queue bytes than this.
const unsigned int MIN_FREE_DATAGRAM_QUEUE_BYTES = 3299;
// A datagram-only peer takes one with at most this many legacy message slots in use.
const int MAX_USED_MESSAGE_SLOTS_FOR_DATAGRAMS = 17;
// Protocol overhead counted per stream read.
const int STREAM_READ_OVERHEAD = 40;
const int TIME_SPAN_TEXT_SIZE = 50;

} // namespace

// ---- Queues and delays ----

double CMessagingConnnectionContext::GetQueueSaturation()
{
    // The result is the used share of the write queue, from 0 (empty) to 1 (full), or -1 when
    // there is nothing to measure. Callers must test for the negative value before comparing or
    // averaging.
    CStickyScope scope;
    IInternetConnection* connection;
    bool measured;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        connection = m_piicConnection;
        measured = connection && (m_pbpsPacketStream != nullptr || m_iChannelKind.load() == CK_TCP);
        // The scope takes the connection before the lock ends, because the queue calls below use
        // the pointer without the lock.
        scope.Assign(connection);
    }
    // This also covers a missing connection, since measured is false for null, so the calls below
    // need no test of their own.
    if (!measured)
        return -1;
    int maximum = connection->GetMaxWriteQueueLength();
    int available = connection->GetAvailableWriteQueueLength();
    // A maximum of 0 would divide by zero, and an available length outside 0..maximum would give a
    // share outside 0..1.
    if (maximum <= 0 || available < 0 || available > maximum)
        return -1;
    // The cast comes before the division; in integers any partly filled queue would give 0. With a
    // maximum of 1000 and 250 available the result is 750 / 1000 = 0.75.
    return static_cast<double>(maximum - available) / maximum;
}

double CMessagingConnnectionContext::GetAverageQueueSaturation()
{
    // The member is read once, so the test and the call use the same pointer. Without a provider
    // the context answers for itself, and the result can then be -1.
    IHasPreferredConnectionContext* provider = m_phpccPreferred;
    return provider ? provider->GetAverageQueueSaturation() : GetQueueSaturation();
}

long long CMessagingConnnectionContext::GetLastRoundTripTime()
{
    // There are three sources: the packet stream's own figure, 0 for a connection without such a
    // stream, and the stored m_llLastRoundTripTime when there is no connection. Stream and
    // connection are read under one lock so that the choice rests on one state.
    CStickyScope scope;
    CBiPacketStream* stream;
    bool connected;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        stream = m_pbpsPacketStream;
        connected = m_piicConnection != nullptr;
        scope.Assign(stream);
    }
    if (stream)
        return stream->GetLastRTT();
    return connected ? 0 : m_llLastRoundTripTime.load();
}

long long CMessagingConnnectionContext::GetOutputQueueDelayTime()
{
    CStickyScope scope;
    IInternetConnection* connection = GetConnection(scope);
    // 0 is also the answer when there is no connection, so it does not prove that a queue is
    // empty.
    return connection ? connection->GetOutputQueueDelayTime() : 0;
}

long long CMessagingConnnectionContext::GetShortestOutputQueueDelayTime()
{
    IHasPreferredConnectionContext* provider = m_phpccPreferred;
    return provider ? provider->GetShortestOutputQueueDelayTime() : GetOutputQueueDelayTime();
}

CMessagingConnnectionContext* CMessagingConnnectionContext::GetPreferredConnectionContext(CStickyScope& scope)
{
    IHasPreferredConnectionContext* provider = m_phpccPreferred;
    if (!provider)
        return this;
    // The cast gives null when the provider returns null or an object of another class, so callers
    // must check the result. Without a provider the context returns itself and leaves the scope
    // untouched.
    return dynamic_cast<CMessagingConnnectionContext*>(provider->GetPreferredConnectionContext(this, scope));
}

// ---- Device datagrams ----

bool CMessagingConnnectionContext::IsAvailableForFreeDatagrams()
{
    CStickyScope scope;
    IInternetConnection* connection = nullptr;
    return IsAvailableForFreeDatagrams(scope, connection);
}

bool CMessagingConnnectionContext::IsAvailableForFreeDatagrams(CStickyScope& scope, IInternetConnection*& connection)
{
    // Cleared first because several returns come before the member is read. Callers must look at
    // both results: true can come with a null connection (push or external kind, or the message
    // ring case), and false can come with a connection whose queue is too full.
    connection = nullptr;
    if (m_iChannelKind.load() == CK_PUSH_OR_EXTERNAL)
        return true;
    // A peer near its disconnection time gets no free datagrams.
    if (m_iTCPNearState.load() != NDS_NORMAL || m_iUDPNearState.load() != NDS_NORMAL)
        return false;
    {
        // Pending devices and the connection are read under the same lock, which is released
        // before the queue is asked for its length.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // Devices still waiting for their introduction go first.
        if (!m_setPendingDevices.empty())
            return false;
        connection = m_piicConnection;
        scope.Assign(connection);
    }
    if (connection)
    {
        // An unknown (negative) free length counts as room.
        unsigned int available = static_cast<unsigned int>(connection->GetAvailableWriteQueueLength());
        // The unsigned conversion does the work for unknown lengths: -1 becomes 4294967295 and
        // passes. The comparison is strict, so 3299 free bytes fail and 3300 pass.
        return available > MIN_FREE_DATAGRAM_QUEUE_BYTES;
    }
    // Reached only without a connection, after the connection lock is released, so the two locks
    // are not nested here. A missing ring counts as free; 17 used slots still pass, 18 do not.
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    return !m_splmrRing || m_splmrRing->m_iUsedCount <= MAX_USED_MESSAGE_SLOTS_FOR_DATAGRAMS;
}

bool CMessagingConnnectionContext::IsAvailableForDeviceDatagrams()
{
    // The flag is tested first, so a context without device datagrams takes no locks here.
    return m_bDeviceDatagrams.load() && IsAvailableForFreeDatagrams();
}

bool CMessagingConnnectionContext::IsRemoteDeviceBroadcastAllowed()
{
    // A push context is a monitor that registered with this server, not a link it opened.
    if (m_bAccepted.load() || m_cfConnectionFormat == ECF_FCM)
        return true;
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    // With no hub the answer is false; accepted and ECF_FCM contexts have already been let through
    // without asking it.
    return hub && hub->IsRemoteDeviceBroadcastEnabled();
}

bool CMessagingConnnectionContext::IsIncludePacketPayloadRequired() const
{
    // The flag is a negative one: payload is included unless the bit is set, so a value of 0 means
    // yes.
    return (m_iExternalBufferingRequirements.load() & EBR_NO_PACKET_PAYLOAD) == 0;
}

// ---- Addresses ----

bool CMessagingConnnectionContext::GetAnyRemoteAddress(std::string& address)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    // The first non-empty text wins: names before addresses, and within both the reliable one
    // before the packet one. If all four are empty, the caller's string is left as it was.
    for (const std::string* candidate :
         {&m_sReliableRemoteName, &m_sPacketRemoteName, &m_sReliableRemoteAddress, &m_sPacketRemoteAddress})
    {
        if (!candidate->empty())
        {
            address = *candidate;
            return true;
        }
    }
    return false;
}

// ---- Summaries ----

void CMessagingConnnectionContext::SumTCPReadSize(int bytes)
{
    if (bytes <= 0 || HasPacketStream())
        return;
    CMutexProtection lock(m_meSummaries, WAIT_FOREVER);
    // The overhead is added per call, not per byte: a read of 1000 bytes counts as 1040.
    m_psReceived.Count(bytes + STREAM_READ_OVERHEAD);
    NoteTrafficLocked();
}

void CMessagingConnnectionContext::NoteTrafficLocked()
{
    // The caller must hold m_meSummaries, which guards this flag. It limits the clock to one
    // notice until HandleSummaryPeriodComplete clears it.
    if (m_bTrafficNoted)
        return;
    // Without a clock (no set) there is nobody to tell; the set reads a new member's
    // summaries once when it joins.
    if (CConnectionTickClock* clock = m_pctcTickClock.load(std::memory_order_acquire))
    {
        clock->NoteTraffic(this);
        // Set only after a clock was told. Without one the flag stays false, so a later read tries
        // again once a clock is there.
        m_bTrafficNoted = true;
    }
}

void CMessagingConnnectionContext::HandleSummaryPeriodComplete()
{
    CMutexProtection lock(m_meSummaries, WAIT_FOREVER);
    m_psReceived.HandlePeriodComplete();
    m_psSent.HandlePeriodComplete();
    // Cleared under the same lock as the sums, so the first traffic counted after this notifies
    // the clock again.
    m_bTrafficNoted = false;
}

std::string CMessagingConnnectionContext::GetXMLMessageText(SConnectionChannelContext* channel) const
{
    return channel ? channel->m_sMessageText : std::string();
}

void CMessagingConnnectionContext::FillConnectionEntry(SConnectionEntry& entry)
{
    entry.m_wsRemoteSoftwareName = GetRemoteApplicationName();
    entry.m_wsRemoteSoftwareDetails = GetRemoteVersionText();
    entry.m_wsTitle = GetTitle();
    // GetAnyRemoteAddress does not write when it finds nothing, so an address left in a reused
    // entry would otherwise survive.
    entry.m_sRemoteAddress.clear();
    GetAnyRemoteAddress(entry.m_sRemoteAddress);
    std::wstring text;
    GetConnectionFormat(text);
    entry.m_sFormat = mu::WideStringToNarrow(text);
    // The string is used twice; clearing it keeps the format text out of the security field.
    text.clear();
    GetConnectionSecurity(text);
    entry.m_sSecurity = mu::WideStringToNarrow(text);
    int port = m_iReliableRemotePort.load();
    // Port 0 means that no reliable port is known, and the packet port is shown instead.
    entry.m_iRemotePort = port ? port : m_iPacketRemotePort.load();
    {
        // The four traffic figures come from the last completed period and are read under one
        // lock, so they belong together. The entry as a whole is gathered under several locks and
        // is not one snapshot.
        CMutexProtection lock(m_meSummaries, WAIT_FOREVER);
        CPeriodicSummary* sent = GetSentSummary();
        entry.m_iReceivedBytes = m_psReceived.m_iLastPeriodBytes;
        entry.m_iReceivedPackets = m_psReceived.m_iLastPeriodPackets;
        entry.m_iSentBytes = sent->m_iLastPeriodBytes;
        entry.m_iSentPackets = sent->m_iLastPeriodPackets;
    }
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    // This is the timer's raw value in microseconds; ReportState divides the same value by 1000000
    // to get seconds.
    entry.m_llConnectedTime = static_cast<long long>(m_ptConversationTimer.GetTime());
}

// ---- State report ----

namespace
{

// Appends one formatted part when it fits whole; the characters added.
template <typename... TArgs>
int AppendPart(char* buffer, int size, int position, const char* format, TArgs... args)
{
    // The room includes the terminating zero: with size 100 and position 90, a part of 9
    // characters fits and one of 10 is dropped.
    int room = size - position;
    if (room <= 1)
        return 0;
    int length = std::snprintf(buffer + position, static_cast<size_t>(room), format, args...);
    // snprintf returns the length the whole text would need, so a value of at least the room means
    // it was cut. A negative value is a formatting error, such as a wide character that %ls cannot
    // convert.
    if (length <= 0 || length >= room)
    {
        // Removes the partial text, so the report ends where it did before. The caller's position
        // does not move, and a later, shorter part may still fit.
        buffer[position] = 0;
        return 0;
    }
    return length;
}

} // namespace

int CMessagingConnnectionContext::ReportState(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    // Gives the caller a valid empty string even when no part fits, since AppendPart writes
    // nothing when the room is 1.
    buffer[0] = 0;
    std::wstring interfaceName;
    std::string local;
    std::string packetName;
    std::string packetAddress;
    std::string reliableName;
    std::string reliableAddress;
    CStickyScope connectionScope;
    CStickyScope streamScope;
    IInternetConnection* connection;
    CBiPacketStream* stream;
    unsigned int monitorID = 0;
    {
        // The texts are copied so that the formatting below runs without this lock. The two scopes
        // live until the end of the method because connection and stream are called after the lock
        // is gone.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        interfaceName = m_wsInterfaceName;
        local = m_sLocalAddress;
        packetName = m_sPacketRemoteName;
        packetAddress = m_sPacketRemoteAddress;
        reliableName = m_sReliableRemoteName;
        reliableAddress = m_sReliableRemoteAddress;
        connection = m_piicConnection;
        connectionScope.Assign(connection);
        stream = m_pbpsPacketStream;
        streamScope.Assign(stream);
        if (m_pmcMonitorChannel)
            monitorID = m_pmcMonitorChannel->GetMonitorChannelID();
    }
    IPacketsSender* sender;
    {
        CMutexProtection lock(m_mePacketsSender, WAIT_FOREVER);
        // Only the address of the sender is printed and nothing is called on it, so it needs no
        // scope.
        sender = m_pipsPacketsSender;
    }
    char timeText[TIME_SPAN_TEXT_SIZE] = {};
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // Whole seconds, rounded down: 90500000 microseconds give 90.
        long long seconds = static_cast<long long>(m_ptConversationTimer.GetTime() / 1000000ULL);
        mu::GetShortTimeSpanString(seconds, timeText, TIME_SPAN_TEXT_SIZE);
    }
    int position = 0;
    position += AppendPart(buffer, size, position,
                           "MCC %p LocalIF=%ls Local=%s RemPNa=%s RemPNu=%s RemPPort=%d RemRNa=%s RemRNu=%s "
                           "RemRPort=%d\r\n    cf=%d prot=%d DS=%p Active=%s maint=%s time=%s rmid=%d gmid=%d\r\n",
                           static_cast<void*>(this), interfaceName.c_str(), local.c_str(), packetName.c_str(),
                           packetAddress.c_str(), m_iPacketRemotePort.load(), reliableName.c_str(),
                           reliableAddress.c_str(), m_iReliableRemotePort.load(),
                           static_cast<int>(m_cfConnectionFormat), m_iChannelKind.load(),
                           static_cast<void*>(sender), m_bConnectedState.load() ? "Yes" : "No",
                           m_bAlive.load() ? "Yes" : "No", timeText, static_cast<int>(monitorID),
                           static_cast<int>(m_uiGuestChannel.load()));
    {
        // Held through the head entry's own report as well, since that entry is reached through
        // the ring.
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        if (m_splmrRing)
        {
            SMessagePacketEntry* head = m_splmrRing->m_pmpeHead;
            position += AppendPart(buffer, size, position,
                                   "    CurSentPack=%p CurPackNum=%d ntcms=%d AckNum=%d CurTransSrc=%d rtt=%lld "
                                   "mmrc=%d\r\n",
                                   static_cast<void*>(head), head ? static_cast<int>(head->m_uiNumber) : -1,
                                   m_iMessagePacketsInFlight, static_cast<int>(m_uiLastReceivedMessageNumber.load()),
                                   m_iTransportSource, m_llLastRoundTripTime.load(), m_iMissingResponseTicks);
            if (head && position < size)
                position += head->ReportState(buffer + position, size - position);
        }
    }
    if (connection)
    {
        // The reader's state belongs to the conversation: read it only while holding that.
        bool held = m_meConversation.IsLockedByCurrentThread();
        // Skipped when this thread already holds the conversation, for instance when the report is
        // requested from inside it. The variable records only a lock taken here.
        bool locked = !held && m_meConversation.Lock(0);
        if (held || locked)
            position += AppendPart(buffer, size, position, "    ReadState=%d FillPos=%d DataSize=%u\r\n",
                                   m_ezelReadState, static_cast<int>(m_wssWebSocket.GetFillPosition()),
                                   m_wssWebSocket.GetPayloadLength());
        else
            position += AppendPart(buffer, size, position, "    ReadState=busy\r\n");
        // Releases only the lock taken above; unlocking when held was true would take the
        // conversation away from the caller.
        if (locked)
            m_meConversation.Unlock();
    }
    if (stream)
    {
        if (position < size - 1)
        {
            int written = stream->DebugReport(buffer + position, size - position);
            // The stream's count is accepted only if it lies within the remaining room. Otherwise
            // the report is ended again at the old position, as AppendPart does.
            if (written > 0 && written < size - position)
                position += written;
            else
                buffer[position] = 0;
        }
    }
    else if (connection)
    {
        position += AppendPart(buffer, size, position, "    pCon=%p RQLen=%d WQLen=%d\r\n",
                               static_cast<void*>(connection), connection->GetAvailableReadQueueLength(),
                               connection->GetCurrentWriteQueueLength());
    }
    // The number of characters in the report, without the terminating zero.
    return position;
}

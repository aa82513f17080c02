// Connection context: the once-a-second maintenance. Idle and silent seconds, buffered input,
// time-outs that end accepted conversations and reconnect outgoing ones, the reconnection of
// closed outgoing connections and the keep-alive of each format.

#include "Connections/MessagingConnnectionContext.h"

#include <arpa/inet.h>

#include <algorithm>

#include "Data/XMLLogMessage.h"
#include "Connections/AdmissionTicket.h"
#include "Connections/ConnectionsHub.h"
#include "Network/BufferedConnectionReader.h"
#include "Network/ConnectionTickClock.h"
#include "Network/HostAddressResolution.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Wire/BiPacketStream.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

// Does the periodic work of one conversation. ScheduledTick serves waiting input first, then looks
// at a closed connection, datagram silence, stream silence and an unidentified peer, and sends
// keep-alives last; a step that settles the tick ends it early. SecondsUntilNextTick tells how
// long a quiet conversation may go without a tick, and WakeTick cuts that wait short when its
// state changes. Input reported through HandleTCPProgress and HandleUDPProgress clears the silence
// that the time-outs measure. EndConversationSoon hands an ending to the hub, or runs it on the
// spot when there is none.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const long long MICROSECONDS_PER_SECOND = 1000000LL;
// Keep-alive maintenance messages ask for no acknowledged delivery.
const unsigned KEEP_ALIVE_SEND_FLAGS = 0;

} // namespace

// ---- Times ----

void CMessagingConnnectionContext::SConnectionMaintenanceTimes::Set(int disconnectionTime, bool accepted)
{
    // A time of 0 or less would end every conversation on its first tick.
    int t = std::max(disconnectionTime, 1);
    // Being at least 1, the stored time also marks the set as computed: GetMaintenanceTimes takes
    // 0 to mean that nothing has been set yet.
    m_iDisconnectionTime = t;
    m_iNearDisconnectionTime = 3 * t / 4;
    // T x 0.35, T x 0.3 and T x 0.6 rounded down, one lower when the product is whole.
    if (accepted)
    {
        // With t = 60 this gives 419 / 20 = 20 seconds for the keep-alive and 30 for the quiet
        // time; the near time above is 45. With t = 1 the keep-alive time is 0, so one is due on
        // every tick.
        m_iKeepAliveTime = (7 * t - 1) / 20;
        m_iQuietTime = t / 2;
    }
    else
    {
        // With t = 60 this gives 179 / 10 = 17 and 179 / 5 = 35 seconds. The outgoing side thus
        // speaks a little sooner than the accepted side with its 20.
        m_iKeepAliveTime = (3 * t - 1) / 10;
        m_iQuietTime = (3 * t - 1) / 5;
    }
}

CMessagingConnnectionContext::SConnectionMaintenanceTimes CMessagingConnnectionContext::GetMaintenanceTimes()
{
    std::lock_guard<std::mutex> lock(m_mtxMaintenanceTimes);
    // The first use fills the times from m_iDisconnectionTime with the outgoing proportions,
    // unless SetDisconnectionTime came before. Callers get a copy, so one tick works with one
    // consistent set even if the times change meanwhile.
    if (m_cmtTimes.m_iDisconnectionTime == 0)
        m_cmtTimes.Set(m_iDisconnectionTime.load(), false);
    return m_cmtTimes;
}

void CMessagingConnnectionContext::SetDisconnectionTime(int seconds, bool accepted)
{
    {
        std::lock_guard<std::mutex> lock(m_mtxMaintenanceTimes);
        m_cmtTimes.Set(seconds, accepted);
        // Keeps the value as raised by Set, not the raw argument, so that
        // TakePeerDisconnectionTime can compare with it without taking the mutex.
        m_iDisconnectionTime = m_cmtTimes.m_iDisconnectionTime;
    }
    // Its times may come sooner now.
    WakeTick();
}

// ---- Tick clock ----

long long CMessagingConnnectionContext::TickNow() const
{
    // Own seconds plus what the clock has counted since the context joined it: with 5 own seconds,
    // a base of 100 and a clock at 130 the result is 35. The acquire load pairs with the release
    // in SetTickClock, so a visible clock comes with its base.
    long long now = m_llOwnSeconds.load(std::memory_order_relaxed);
    if (CConnectionTickClock* clock = m_pctcTickClock.load(std::memory_order_acquire))
        now += clock->Now() - m_llTickClockBase.load(std::memory_order_relaxed);
    return now;
}

void CMessagingConnnectionContext::SetTickClock(const std::shared_ptr<CConnectionTickClock>& clock)
{
    {
        std::lock_guard<std::mutex> lock(m_mtxMaintenanceTimes);
        // The first clock stays for good: null or a different clock is ignored. The same clock
        // given again skips the set-up but still goes on to report the known devices.
        if (!clock || (m_spTickClock && m_spTickClock != clock))
            return;
        if (!m_spTickClock)
        {
            m_spTickClock = clock;
            // The context's seconds go on from where they are.
            m_llTickClockBase.store(clock->Now(), std::memory_order_relaxed);
            // Published after the base is stored. The other way round, TickNow could add the
            // clock's whole count for a moment. The shared pointer above keeps the raw one valid.
            m_pctcTickClock.store(clock.get(), std::memory_order_release);
        }
    }
    // Devices taken into the introductions before the context joined (or joined again).
    CMutexProtection devices(m_meConnection, WAIT_FOREVER);
    for (int device : m_setPendingDevices)
        clock->NoteKnownDevice(static_cast<IMessagingConnectionContext*>(this), device);
    for (int device : m_setAnnouncedDevices)
        clock->NoteKnownDevice(static_cast<IMessagingConnectionContext*>(this), device);
}

void CMessagingConnnectionContext::NoteKnownDevice(int device)
{
    // Without a clock nothing is lost: SetTickClock reports the devices in the pending and
    // announced sets when the context joins.
    if (CConnectionTickClock* clock = m_pctcTickClock.load(std::memory_order_acquire))
        clock->NoteKnownDevice(static_cast<IMessagingConnectionContext*>(this), device);
}

void CMessagingConnnectionContext::WakeTick()
{
    CConnectionTickClock* clock = m_pctcTickClock.load(std::memory_order_acquire);
    // Only the first request since the last tick reaches the clock; ScheduledTick clears the flag.
    // With no clock the flag stays untouched, so a wake asked for after joining is not swallowed.
    if (clock && !m_bTickWakeAsked.exchange(true))
        clock->Wake(static_cast<IMessagingConnectionContext*>(this));
}

bool CMessagingConnnectionContext::SetPeerDisconnectionTime(int seconds)
{
    seconds = std::min(seconds, MAX_PEER_DISCONNECTION_TIME);
    // A peer that has not said who it is does not get to stay longer.
    if (m_bAccepted.load() && !IsPeerIdentifiedOrRegistered())
    {
        // Kept until AdmitPeer takes it. Of several announcements the longest stays: 90 after 120
        // leaves 120.
        m_iPendingPeerDisconnectionTime = std::max(m_iPendingPeerDisconnectionTime.load(), seconds);
        // Identified meanwhile (on another thread): taken now.
        if (!IsPeerIdentifiedOrRegistered())
            return false;
        // The identifying thread may have looked for a pending time before it was stored, so it is
        // taken here as well. The exchange gives it to one thread only; the other gets 0 and
        // changes nothing.
        seconds = m_iPendingPeerDisconnectionTime.exchange(0);
    }
    return seconds > 0 && TakePeerDisconnectionTime(seconds);
}

bool CMessagingConnnectionContext::TakePeerDisconnectionTime(int seconds)
{
    // The current time is the hub's own or longer: a shorter announcement never shortens it.
    if (seconds <= m_iDisconnectionTime.load())
        return false;
    SetDisconnectionTime(seconds, m_bAccepted.load());
    if (LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Disconnection time change");
        record.AddParameter(L"Disconnection time", seconds);
        AppendMinimalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
    return true;
}

// ---- Progress ----

void CMessagingConnnectionContext::HandleTCPProgress()
{
    ++m_iTCPProgress;
    m_iTCPSilentSeconds = 0;
    // The exchange lets one caller see the old state, so leaving a near or timed-out state is
    // logged once even when several threads report input.
    if (m_iTCPNearState.exchange(NDS_NORMAL) != NDS_NORMAL && LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Leaving near disconnection state (TCP)");
        AppendMaximalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

void CMessagingConnnectionContext::HandleUDPProgress()
{
    ++m_iUDPProgress;
    m_iUDPSilentSeconds = 0;
    if (m_iUDPNearState.exchange(NDS_NORMAL) != NDS_NORMAL && LoggerTakes(IBaseLogger::SEV_STATUS))
    {
        CXMLLogMessage record(L"Leaving near disconnection state (UDP)");
        AppendMaximalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
    }
}

void CMessagingConnnectionContext::ResetMaintenanceState()
{
    m_iUnidentifiedSeconds = 0;
    m_bPeerRegistered = false;
    m_bPeerIdentified = false;
    m_bPeerAdmitted = false;
    // A time announced by the former peer must not pass to the next one that identifies itself.
    m_iPendingPeerDisconnectionTime = 0;
    // Unidentified again: looked at every second.
    WakeTick();
}

void CMessagingConnnectionContext::SetPeerRegistered()
{
    // Set before the pending time is taken: an announcement arriving meanwhile on another thread
    // then finds the peer registered and applies itself in SetPeerDisconnectionTime.
    m_bPeerRegistered = true;
    SetPeerIdentified();
}

void CMessagingConnnectionContext::SetPeerIdentified()
{
    m_bPeerIdentified = true;
    SetDatagramSessionIdentified();
    GiveUnidentifiedBytes(false);
    AdmitPeer(true);
}

void CMessagingConnnectionContext::AdmitPeer(bool identified)
{
    // The flag is set before the ticket is read, while SetAdmissionTicket stores the ticket before
    // it reads the flag. Whichever runs second sees the other's work, so the ticket gets marked in
    // either order, perhaps twice.
    m_bPeerAdmitted = true;
    std::shared_ptr<CAdmissionTicket> ticket;
    {
        std::lock_guard<std::mutex> lock(m_mtxAdmissionTicket);
        ticket = m_spAdmissionTicket;
    }
    if (ticket)
        ticket->MarkIdentified();
    // A peer admitted without being identified keeps its place, but its announced disconnection
    // time stays pending.
    if (!identified)
        return;
    int pending = m_iPendingPeerDisconnectionTime.exchange(0);
    if (pending > 0)
        TakePeerDisconnectionTime(pending);
}

bool CMessagingConnnectionContext::IsPeerAdmitted()
{
    return m_bPeerAdmitted.load() || IsPeerIdentifiedOrRegistered();
}

void CMessagingConnnectionContext::SetAdmissionTicket(const std::shared_ptr<CAdmissionTicket>& ticket)
{
    std::shared_ptr<CAdmissionTicket> previous;
    {
        std::lock_guard<std::mutex> lock(m_mtxAdmissionTicket);
        // The old ticket moves into a local, so that this reference to it is dropped after the
        // mutex is free and not under it.
        previous.swap(m_spAdmissionTicket);
        m_spAdmissionTicket = ticket;
    }
    if (ticket && m_bPeerAdmitted.load())
        ticket->MarkIdentified();
}

bool CMessagingConnnectionContext::IsAdmissionEnded()
{
    std::lock_guard<std::mutex> lock(m_mtxAdmissionTicket);
    return m_spAdmissionTicket && m_spAdmissionTicket->IsEnded();
}

bool CMessagingConnnectionContext::IsPeerIdentifiedOrRegistered()
{
    // The flag is asked first, which spares a registered peer the lock. A monitor channel counts
    // as identification too.
    if (m_bPeerRegistered.load())
        return true;
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_pmcMonitorChannel != nullptr;
}

// ---- The tick ----

void CMessagingConnnectionContext::LogMaintenance(const wchar_t* text, const wchar_t* name, int value,
                                                  IBaseLogger::Severity severity)
{
    if (!LoggerTakes(severity))
        return;
    CXMLLogMessage record(text);
    if (name)
        record.AddParameter(name, value);
    AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, severity);
}

void CMessagingConnnectionContext::EndTimedOutConversation()
{
    CFunctionSwitch fs("MCC::ETOC");
    CStickyScope hold(this);
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (ReportConnectionState(false))
    {
        if (hub)
            hub->HandleConnectionTermination(*this);
    }
    else if (hub)
    {
        // Identified or registered before it reported its state: its monitor and devices go
        // with it all the same.
        hub->HandleMonitorsConnectionTermination(*this);
        hub->HandleDevicesConnectionTermination(*this);
    }
    // The reader goes once the conversation lock is free, and its connection with it.
    ReleaseResources();
}

void CMessagingConnnectionContext::EndConversationSoon()
{
    // Only the first request goes on. Until the end has run, ScheduledTick sees the flag and does
    // no more work for this conversation.
    if (m_bEndRequested.exchange(true))
        return;
    WakeTick();
    CStickyScope hubScope;
    if (IConnectionsHub* hub = GetHub(hubScope))
        hub->EndConversationSoon(*this);
    else
        EndTimedOutConversation();
}

void CMessagingConnnectionContext::EndQueuedConversation()
{
    CConversationLock conversation(*this);
    // Asked under the conversation lock: the conversation may have ended while this call waited
    // for it, and must not be ended a second time.
    if (m_bAlive.load())
        EndTimedOutConversation();
}

void CMessagingConnnectionContext::ResolveRemoteName(bool reliable)
{
    std::string name;
    int port;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // A numeric address already there makes this a cheap call, so the tick can repeat it every
        // second until the name is resolved.
        if (!(reliable ? m_sReliableRemoteAddress : m_sPacketRemoteAddress).empty())
            return;
        name = reliable ? m_sReliableRemoteName : m_sPacketRemoteName;
    }
    port = reliable ? m_iReliableRemotePort.load() : m_iPacketRemotePort.load();
    if (name.empty())
        return;
    CStickyScope resolutionScope;
    CHostAddressResolution* resolution = GetHostAddressResolution(resolutionScope);
    if (!resolution)
        return;
    in_addr address{};
    // A later answer arrives through HandleAddressResolved, which fills the empty address.
    char text[INET_ADDRSTRLEN] = {0};
    if (!resolution->Resolve(name.c_str(), port, &address, this) || !inet_ntop(AF_INET, &address, text, sizeof(text)))
        return;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        std::string& numeric = reliable ? m_sReliableRemoteAddress : m_sPacketRemoteAddress;
        // The lock was free during the resolution, so HandleAddressResolved may have filled the
        // address by now. The address already there is kept.
        if (!numeric.empty())
            return;
        numeric = text;
    }
    // Only the datagram sender has to be told its target here. The stream side reads the stored
    // address when TickClosedConnection connects again.
    if (!reliable)
    {
        CStickyScope senderScope;
        if (IPacketsSender* sender = GetPacketsSender(senderScope))
            sender->SetTarget(text, false, false, port);
    }
    RemoteAddressesChanged();
}

int CMessagingConnnectionContext::OneSecondPassed()
{
    // A tick of the context's own: its seconds count one more.
    m_llOwnSeconds.fetch_add(1, std::memory_order_relaxed);
    // TickNow adds the own seconds to those of the clock, so for a context that has joined a clock
    // this call counts a second on top of the clock's.
    return ScheduledTick();
}

int CMessagingConnnectionContext::SecondsUntilNextTick()
{
    // Only a quiet accepted conversation of the VUZ formats on an open stream connection
    // sleeps until its next time comes; any other is looked at every second.
    const EConnectionFormat format = m_cfConnectionFormat;
    if (format != ECF_VUZ_XML && format != ECF_VUZ_BINARY_ZLIB)
        return 1;
    CStickyScope hold(this);
    CConversationLock conversation(*this);
    if (!m_bAlive.load() || m_bEndRequested.load() || m_bGracefulDisconnect || !m_bAccepted.load() ||
        m_bAvoidBusyCPU || m_iHTTPEndState.load() != HES_NONE || !m_pbcrReader)
        return 1;
    // A peer not yet admitted has its seconds counted by the ticks themselves
    // (m_iUnidentifiedSeconds), as a graceful end has above. Sleeping through ticks would stretch
    // those limits. The token packet, too, is sent again on each tick until its test arrives.
    if ((m_iPeerConnectionToken.load() != 0 && !m_bTokenTestReceived.load()) || !IsPeerAdmitted() ||
        IsAdmissionEnded())
        return 1;
    {
        CStickyScope senderScope;
        if (GetPacketsSender(senderScope))
            return 1;
    }
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        // Pending devices are sent from the ticks, as soon as the output has room for them.
        if (m_pbpsPacketStream || !m_setPendingDevices.empty())
            return 1;
    }
    CStickyScope connectionScope;
    IInternetConnection* connection = GetConnection(connectionScope);
    // Input that arrives meanwhile is the input threads' (the tick just served what was read).
    if (!connection || connection->GetConnectionStatus() != IConnection::CS_CONNECTION_OPEN)
        return 1;
    // The next of its times: the keep-alive, the near disconnection and the disconnection.
    SConnectionMaintenanceTimes times = GetMaintenanceTimes();
    const int silent = m_iTCPSilentSeconds.load();
    // With an accepted time of 60, 5 idle and 12 silent seconds, the keep-alive is due in 20 - 5 =
    // 15, the disconnection in 48 and the near state in 33, so the result is 15.
    int seconds = std::min(times.m_iKeepAliveTime - m_iStreamIdleSeconds.load(), times.m_iDisconnectionTime - silent);
    // Once the near state is entered its time lies in the past. Counting it still would bring the
    // result down to 1 for the rest of the silence.
    if (m_iTCPNearState.load() == NDS_NORMAL)
        seconds = std::min(seconds, times.m_iNearDisconnectionTime - silent);
    return std::max(seconds, 1);
}

int CMessagingConnnectionContext::ScheduledTick()
{
    CFunctionSwitch fs("MCC::OSP");
    CStickyScope hold(this);
    CConversationLock conversation(*this);
    // Cleared before the work starts, so that a wake asked for during this tick reaches the clock
    // and is not taken for one already served.
    m_bTickWakeAsked = false;

    // A graceful end waits three ticks for the output to go.
    if (m_bAlive.load() && m_bGracefulDisconnect && m_iQueuedMessageBytes.load() == 0 && ++m_iGracefulSeconds > 2)
        EndConversationSoon();
    if (!m_bAlive.load())
        return 1;
    // Its end is on the way.
    if (m_bEndRequested.load())
        return 2;
    // An HTTP conversation ending after its reply: the reply goes, then the linger ends.
    if (TickHTTPEnd())
        return 1;

    // The idle and silent seconds count by themselves (TickNow).
    SConnectionMaintenanceTimes times = GetMaintenanceTimes();

    CStickyScope connectionScope;
    IInternetConnection* connection = GetConnection(connectionScope);
    // Without a connection the status is unknown, which skips both branches below and leaves the
    // datagram and identification checks.
    IConnection::EConnectionStatus status =
        connection ? connection->GetConnectionStatus() : IConnection::CS_CONNECTION_STATUS_UNKNOWN;

    if (status == IConnection::CS_CONNECTION_OPEN)
    {
        // Input thread serving every connection: with avoid-busy-CPU set the rest of this
        // second's work is skipped rather than waited for.
        if (m_bAvoidBusyCPU)
            return 0;
        if (!m_pbcrReader)
        {
            LogMaintenance(L"No buffered reader for connection.", nullptr, 0, IBaseLogger::SEV_WARNING);
            return 1;
        }
        // Input is served before the silence is judged, so that a peer whose bytes are already
        // waiting is not timed out for them. An empty queue falls to the default and the tick goes
        // on.
        switch (m_pbcrReader->GetReadQueueStatus())
        {
        case IConnection::ERQS_NOT_EMPTY:
            if (!Conversation())
            {
                LogMaintenance(L"Conversation failure", nullptr, 0, IBaseLogger::SEV_WARNING);
                return 1;
            }
            // Serving the input may have ended the conversation, and the steps below need a live
            // one.
            if (!m_bAlive.load())
                return 1;
            break;
        case IConnection::ERQS_ERROR:
            LogMaintenance(L"Read queue status: error", nullptr, 0, IBaseLogger::SEV_WARNING);
            return 1;
        case IConnection::ERQS_UNKNOWN:
            LogMaintenance(L"Read queue status: unknown", nullptr, 0, IBaseLogger::SEV_WARNING);
            return 1;
        default:
            break;
        }
    }
    else if (status == IConnection::CS_CONNECTION_CLOSED)
    {
        // The tick steps share one convention: a negative result lets the tick go on, while 0 or
        // more ends it and is returned to the caller.
        int result = TickClosedConnection();
        if (result >= 0)
            return result;
    }

    {
        CStickyScope senderScope;
        if (GetPacketsSender(senderScope) || m_cfConnectionFormat == ECF_TRACKER_UDP)
        {
            int result = TickDatagramTimeout(times, connection != nullptr);
            if (result >= 0)
                return result;
        }
    }

    // The status is asked for again instead of reusing the one from above, since serving the input
    // or the steps since then may have changed it.
    if (connection && connection->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN)
    {
        int result = TickStreamTimeout(times, connection);
        if (result >= 0)
            return result;
    }

    // A stream peer has the identification time to identify itself, register or make a
    // complete request, however slowly it talks; a datagram peer that neither identifies nor
    // registers gets no longer than a silent one.
    // A newcomer took its place while it was unidentified.
    if (m_bAccepted.load() && IsAdmissionEnded())
    {
        EndConversationSoon();
        return 2;
    }
    if (m_bAccepted.load() && m_iChannelKind.load() != CK_PUSH_OR_EXTERNAL && !IsPeerAdmitted())
    {
        const int kind = m_iChannelKind.load();
        const bool stream = kind == CK_TCP_AND_UDP || kind == CK_TCP;
        const int limit = stream ? m_iIdentificationTime.load() : times.m_iDisconnectionTime;
        // Each tick adds one, so with an identification time of 30 the thirtieth tick ends the
        // conversation, whatever the peer has sent. A limit of 0 or less turns the check off, and
        // a datagram peer of another format is not counted at all.
        if ((stream || IsVUZMessagingFormat()) && limit > 0 && ++m_iUnidentifiedSeconds >= limit)
        {
            LogMaintenance(L"Unidentified connection timeout", L"Timeout", m_iUnidentifiedSeconds.load(),
                           IBaseLogger::SEV_ERROR);
            EndConversationSoon();
            return 2;
        }
    }

    TickKeepAlive(times, connection);
    return 0;
}

int CMessagingConnnectionContext::TickClosedConnection()
{
    // An accepted conversation has no address to call back, so its closing is its end. Only an
    // outgoing one goes on to the reconnection below.
    if (m_bAccepted.load())
    {
        EndConversationSoon();
        return 1;
    }
    if (ReportConnectionState(false))
    {
        CStickyScope hubScope;
        if (IConnectionsHub* hub = GetHub(hubScope))
            hub->HandleConnectionTermination(*this);
    }
    ResolveRemoteName(true);
    // The first attempt is made at once; later ones wait until RECONNECT_INTERVAL seconds have
    // passed since the last.
    if (m_iReconnectAttempts.load() != 0 && m_iStreamIdleSeconds.load() < RECONNECT_INTERVAL)
        return -1;
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    CStickyScope connectionScope;
    IInternetConnection* connection = GetConnection(connectionScope);
    if (!hub || !connection)
        return -1;
    std::string name;
    std::string numeric;
    int port;
    {
        // A packet stream (under TLS or not) reaches its peer at the datagram address.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        bool stream = m_pbpsPacketStream != nullptr;
        name = stream ? m_sPacketRemoteName : m_sReliableRemoteName;
        numeric = stream ? m_sPacketRemoteAddress : m_sReliableRemoteAddress;
        port = stream ? m_iPacketRemotePort.load() : m_iReliableRemotePort.load();
    }
    ++m_iReconnectAttempts;
    // Counted and restarted before connecting, so that a failed attempt also waits the full
    // interval before the next one.
    m_iStreamIdleSeconds = 0;
    // A numeric address is used when known, with false as the second argument; otherwise the name
    // goes in with true.
    if (!connection->Connect(numeric.empty() ? name.c_str() : numeric.c_str(), numeric.empty(), port, hub))
        return -1;
    // Only a connection that is open at once is started here. The reset comes first, so that the
    // new conversation's local address and start are not set on the old state.
    if (connection->GetConnectionStatus() == IConnection::CS_CONNECTION_OPEN)
    {
        ResetConversation();
        SetLocalTCPContextParameters(connection->GetLocalAddress(), connection->GetLocalPort());
        LogReliableConnectionBeginning();
        ScheduleStartClientConversation();
        HandleTCPProgress();
    }
    return 0;
}

int CMessagingConnnectionContext::TickDatagramTimeout(const SConnectionMaintenanceTimes& times, bool hasConnection)
{
    bool accepted = m_bAccepted.load();
    if (!accepted)
        ResolveRemoteName(false);
    int silent = m_iUDPSilentSeconds.load();
    if (silent >= times.m_iDisconnectionTime)
    {
        // Logged on entering the timed-out state only. The silence can last many ticks, and the
        // state goes back to normal when a datagram arrives.
        if (m_iUDPNearState.exchange(NDS_TIMED_OUT) != NDS_TIMED_OUT)
            LogMaintenance(L"Connection Receive Timeouts (UDP)", L"UDP Timeout", silent, IBaseLogger::SEV_ERROR);
        std::string name;
        {
            CMutexProtection lock(m_meConnection, WAIT_FOREVER);
            name = m_sPacketRemoteName;
        }
        int port = m_iPacketRemotePort.load();
        // An outgoing conversation without a name or a port has nowhere to reconnect to and ends
        // like an accepted one.
        if (accepted || name.empty() || port == 0)
        {
            EndConversationSoon();
            return 2;
        }
        if (ReportConnectionState(false))
        {
            CStickyScope hubScope;
            if (IConnectionsHub* hub = GetHub(hubScope))
                hub->HandleConnectionTermination(*this);
        }
        if (hasConnection)
        {
            // The stream idle seconds pace the attempts here too. Until the interval has passed,
            // the code falls through and returns -1, so the rest of the tick still runs.
            if (m_iStreamIdleSeconds.load() >= RECONNECT_INTERVAL)
            {
                m_iStreamIdleSeconds = 0;
                CStickyScope connectionScope;
                if (IInternetConnection* connection = GetConnection(connectionScope))
                    connection->Reconnect();
                return 0;
            }
        }
        else if (m_iStreamIdleSeconds.load() >= RECONNECT_INTERVAL)
        {
            // A pure datagram peer: the conversation starts again, at most every ten seconds.
            ResetConversation();
            // Read before the reset and written back after it, because the new client conversation
            // needs the peer's port whatever the reset did to it.
            m_iPacketRemotePort = port;
            ScheduleStartClientConversation();
            return 0;
        }
    }
    // Also reached after a time-out that is waiting for its next attempt; the state is then
    // NDS_TIMED_OUT, so no near record follows the time-out record.
    if (silent >= times.m_iNearDisconnectionTime && m_iUDPNearState.load() == NDS_NORMAL)
    {
        m_iUDPNearState = NDS_NEAR;
        LogMaintenance(L"Near disconnection state (UDP)", L"UDP Silence", silent, IBaseLogger::SEV_WARNING);
    }
    return -1;
}

bool CMessagingConnnectionContext::IsPeerSilenceConfirmed(IInternetConnection* connection, int seconds)
{
    // The VUZ readers record every input and a live peer answers the keep-alive that asks
    // for it, so their silent seconds suffice: the transport also counts this side's own
    // keep-alives leaving as signs of the peer and would keep a half-dead peer forever.
    if (m_cfConnectionFormat == ECF_VUZ_XML || m_cfConnectionFormat == ECF_VUZ_BINARY_ZLIB)
        return true;
    // The constant is 64 bits wide, so the product is too: 3600 seconds make 3,600,000,000
    // microseconds, more than a 32-bit int holds.
    return connection->HasTimePassedSincePeerNotification(seconds * MICROSECONDS_PER_SECOND);
}

int CMessagingConnnectionContext::TickStreamTimeout(const SConnectionMaintenanceTimes& times,
                                                    IInternetConnection* connection)
{
    int silent = m_iTCPSilentSeconds.load();
    // For the other formats both measures must agree, the silent seconds counted here and the time
    // kept by the transport. Either one alone does not end the conversation.
    if (silent >= times.m_iDisconnectionTime && IsPeerSilenceConfirmed(connection, times.m_iDisconnectionTime))
    {
        m_iTCPNearState = NDS_TIMED_OUT;
        LogMaintenance(L"TCP Connection Receive Timeout", L"TCP Timeout", silent, IBaseLogger::SEV_ERROR);
        if (m_bAccepted.load())
            EndConversationSoon();
        else
            connection->Reconnect();
        return 2;
    }
    if (m_iTCPNearState.load() == NDS_NORMAL && silent >= times.m_iNearDisconnectionTime &&
        IsPeerSilenceConfirmed(connection, times.m_iNearDisconnectionTime))
    {
        m_iTCPNearState = NDS_NEAR;
        LogMaintenance(L"Near disconnection state (TCP)", L"TCP Silence", silent, IBaseLogger::SEV_WARNING);
    }
    return -1;
}

void CMessagingConnnectionContext::TickKeepAlive(const SConnectionMaintenanceTimes& times,
                                                 IInternetConnection* connection)
{
    EConnectionFormat format = m_cfConnectionFormat;
    if (format == ECF_VUZ_XML || format == ECF_VUZ_BINARY_ZLIB)
    {
        PollConnectionMaintenanceMessages();
        return;
    }
    bool outgoingOnly = format == ECF_HTTP || format == ECF_RTSP || format == ECF_WEB_REQUEST_1;
    if (!outgoingOnly && format != ECF_WEB_SOCKET)
        return;
    // The first three formats keep alive with a request, which only the outgoing side makes.
    // Either side of a web socket may send its message.
    if ((outgoingOnly && m_bAccepted.load()) || !connection ||
        connection->GetConnectionStatus() != IConnection::CS_CONNECTION_OPEN)
        return;
    // Both must hold: this side has sent nothing for the keep-alive time and the peer has been
    // quiet for the quiet time. For an outgoing time of 60 these are 17 and 35 seconds.
    if (m_iStreamIdleSeconds.load() < times.m_iKeepAliveTime ||
        !connection->HasTimePassedSincePeerNotification(times.m_iQuietTime * MICROSECONDS_PER_SECOND))
        return;
    switch (format)
    {
    case ECF_HTTP:
        SentHTTPHeadersRequest();
        break;
    case ECF_RTSP:
        SendRTSPOptionsRequest();
        break;
    case ECF_WEB_REQUEST_1:
        SendSocialNetworkStateCheckRequest();
        break;
    default:
        SendWebSocketAliveMessage();
        break;
    }
}

bool CMessagingConnnectionContext::PollConnectionMaintenanceMessages()
{
    CFunctionSwitch fs("MCC::PCMM");
    // A graceful end waits for the queued bytes to reach 0, and a keep-alive queued now would hold
    // it back.
    if (m_bGracefulDisconnect)
        return true;
    SConnectionMaintenanceTimes times = GetMaintenanceTimes();
    CStickyScope streamScope;
    CBiPacketStream* stream;
    {
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        stream = m_pbpsPacketStream;
        // Assigned while the lock is held, so that the stream cannot be replaced between reading
        // the pointer and taking hold of it; it is used below without the lock.
        streamScope.Assign(stream);
    }
    if (stream)
    {
        // Both idle counts must reach the keep-alive time. Until then the tick serves the pending
        // devices, and only when the write queue is empty.
        if (m_iDatagramIdleSeconds.load() < times.m_iKeepAliveTime ||
            m_iStreamIdleSeconds.load() < times.m_iKeepAliveTime)
        {
            if (stream->GetCurrentWriteQueueLength() == 0)
                SendPendingDevicesInformation();
            return true;
        }
        // Both counts restart only when the packet was scheduled. If it was not, a ping is tried
        // and its result returned.
        if (stream->ScheduleSendAlivePacket())
        {
            m_iDatagramIdleSeconds = 0;
            m_iStreamIdleSeconds = 0;
            return true;
        }
        return Ping();
    }

    CStickyScope connectionScope;
    IInternetConnection* connection = GetConnection(connectionScope);
    bool result = true;
    {
        CStickyScope senderScope;
        if (GetPacketsSender(senderScope))
        {
            // The token packet goes before any keep-alive and is repeated on each call until the
            // test has been received.
            if (m_iPeerConnectionToken.load() != 0 && !m_bTokenTestReceived.load())
                result = SendConnectionTokenPacket();
            else if (m_iDatagramIdleSeconds.load() < times.m_iKeepAliveTime)
            {
                // With a stream connection the pending devices are left to the stream part below,
                // so they are not sent from both.
                if (m_iQueuedMessageBytes.load() == 0 && !connection)
                    SendPendingDevicesInformation();
            }
            else
                result = SendMaintenancePacket();
        }
    }

    if (!connection || connection->GetConnectionStatus() != IConnection::CS_CONNECTION_OPEN)
        return result;
    if (m_iStreamIdleSeconds.load() < times.m_iKeepAliveTime)
    {
        if (m_bOutputDrained.load())
            SendPendingDevicesInformation();
        return result;
    }
    // A peer quiet for the quiet time is asked to answer.
    SMaintenanceMessage::EMessageType type = m_iTCPSilentSeconds.load() >= times.m_iQuietTime
                                                 ? SMaintenanceMessage::MMT_TEST_MESSAGE
                                                 : SMaintenanceMessage::MMT_ALIVE;
    if (connection->GetAvailableWriteQueueLength() <= 0)
        return false;
    // The send stands before the && so that a failed datagram packet does not keep the stream's
    // keep-alive from going out; the failure still shows in the result.
    return SendKeepAliveMessage(type, connection) && result;
}

namespace
{

// A keep-alive message as it leaves: its text and its "VUZ Bin" frame. The same record always
// makes the same bytes.
struct SKeepAliveBytes
{
    explicit SKeepAliveBytes(SMaintenanceMessage::EMessageType type)
    {
        SMaintenanceMessage message;
        message.m_emtType = type;
        mu::CreateXMLMessageString(message, m_sText);
        // A failed framing is remembered, and SendKeepAliveMessage then sends the binary format
        // the general way instead of using m_sFrame.
        m_bFramed = CMessagingConnnectionContext::MakeBinaryStreamBlock(
            m_sText.data(), static_cast<int>(m_sText.size()), m_sFrame);
    }

    std::string m_sText;
    std::string m_sFrame;
    bool m_bFramed;
};

const SKeepAliveBytes* FindKeepAliveBytes(SMaintenanceMessage::EMessageType type)
{
    // Built on the first call and shared by all conversations afterwards. Initialization of local
    // statics is thread-safe, and the returned pointers stay valid while the program runs. Other
    // message types get null and go through SendMessage.
    static const SKeepAliveBytes s_alive(SMaintenanceMessage::MMT_ALIVE);
    static const SKeepAliveBytes s_test(SMaintenanceMessage::MMT_TEST_MESSAGE);
    switch (type)
    {
    case SMaintenanceMessage::MMT_ALIVE:
        return &s_alive;
    case SMaintenanceMessage::MMT_TEST_MESSAGE:
        return &s_test;
    default:
        return nullptr;
    }
}

} // namespace

bool CMessagingConnnectionContext::SendKeepAliveMessage(SMaintenanceMessage::EMessageType type,
                                                        IInternetConnection* connection)
{
    EConnectionFormat format = m_cfConnectionFormat;
    // Datagram-only "VUZ Bin" peers take message packets, and a transport that needs its
    // blocks kept takes a copy: those go the general way.
    bool stream = format == ECF_VUZ_XML ||
                  (format == ECF_VUZ_BINARY_ZLIB && !(m_iChannelKind.load() == CK_UDP && !HasPacketStream()));
    const SKeepAliveBytes* bytes = FindKeepAliveBytes(type);
    if (!connection || !stream || !bytes || (format == ECF_VUZ_BINARY_ZLIB && !bytes->m_bFramed) ||
        (m_iExternalBufferingRequirements.load() & EBR_STREAM_NOT_COPIED))
    {
        SMaintenanceMessage message;
        message.m_emtType = type;
        return SendMessage(message, KEEP_ALIVE_SEND_FLAGS);
    }
    InternalLogSendMessage(bytes->m_sText);
    // The XML format sends the bare text and the binary one the frame around it. Both live in the
    // shared statics, so the bytes are neither built nor copied here for each keep-alive.
    const std::string& wire = format == ECF_VUZ_XML ? bytes->m_sText : bytes->m_sFrame;
    int length = static_cast<int>(wire.size());
    bool sent = SendWithoutWriteReport(connection, wire.data(), length);
    if (LoggerTakes(sent ? IBaseLogger::SEV_UNDEFINED : IBaseLogger::SEV_WARNING))
    {
        // The message object is needed for the log alone, so it is made only when the logger takes
        // a record of this severity.
        SMaintenanceMessage message;
        message.m_emtType = type;
        LogSendMessage(message, sent);
    }
    return sent;
}

// The hub's listening points on the server's ports and the events of their connections.

#include "Hub/MessagingProtocolManagement.h"

#include <vector>

#include "Push/FCMConnections.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WebServerExtensionsSet.h"
#include "Data/XMLLogMessage.h"
#include "Hub/GuestBatchLease.h"
#include "Connections/AdmissionTicket.h"
#include "Registry/AccessPermissionTables.h"
#include "Network/ConnectionsSet.h"
#include "Network/MessagingContextsVector.h"
#include "Network/NetworkProvidersMap.h"
#include "Runtime/MutexProtection.h"
#include "Network/AddressInformationMap.h"
#include "Registry/CaptureDeviceChannelsMap.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Storage/DownloadAgentsCollection.h"
#include "Storage/RemoteFilePublishersMap.h"
#include "Storage/UploadAgentsCollection.h"
#include "Runtime/StateReport.h"
#include "Streaming/GuestMonitorChannel.h"
#include "Streaming/GuestMonitorChannelsMap.h"
#include "Streaming/StreamingMap.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/CaptureDeviceEvent.h"
#include "Wire/MonitorMessage.h"

namespace
{

// Opens the hub's UDP and TCP listening points and turns the transport's events into the life of a
// connection context. ManageConnectionProtocol is the centre: a start event admits the peer and
// registers a context, read and write events drive it under its conversation lock, and an end
// event takes its monitors, devices, streams and transfers out of the registries. Timed-out
// conversations are ended in bounded time slices, the surplus through a queue run by the
// scheduler. Member pointers are swapped under a mutex, and the calls on what was taken out are
// made after the mutex is left.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

// Starts both listeners or neither. UDP comes first; if TCP then fails, the datagram listener is
// stopped again with the same provider, address and port. The ports are stored only after both
// have started, so a failed start leaves the former numbers in place.
bool CMessagingProtocolManagement::StartServer(INetworkConnectionsProvider* provider, const char* address,
                                               int tcpPort, int udpPort)
{
    CFunctionSwitch fs("MPM::SS");
    if (!StartDatagramsListener(provider, nullptr, address, udpPort))
        return false;
    IDisconnectable* server = StartConnectionsServer(provider, address, tcpPort);
    if (!server)
    {
        // The providers map needs no test here: StartDatagramsListener returns false without one,
        // and then this line is not reached.
        m_pnpmNetworkProviders->StopDatagramListeners(provider, nullptr, address, udpPort);
        return false;
    }
    m_pnpmNetworkProviders->SetConnectionsServer(provider, server);
    m_iTCPPort = tcpPort;
    m_iUDPPort = udpPort;
    LogAccessTablesWarning();
    return true;
}

// Silent unless the access tables exist and admit any user as administrator. It changes nothing;
// the server runs on with those tables.
void CMessagingProtocolManagement::LogAccessTablesWarning()
{
    if (!m_paptAccessTables || !m_paptAccessTables->AdmitsAnyUserAsAdministrator())
        return;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"access tables admit any user with administrative rights");
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
}

// Logs success as a status and failure as an error, so the outcome is known before the logger is
// asked whether it takes that severity. The hub passes itself as the receiver of the listener's
// events.
bool CMessagingProtocolManagement::StartDatagramsListener(INetworkConnectionsProvider* provider,
                                                          const wchar_t* interfaceName, const char* address, int port)
{
    CFunctionSwitch fs("MPM::SDL");
    if (!m_pnpmNetworkProviders)
        return false;
    bool result = m_pnpmNetworkProviders->StartDatagramsListener(provider, interfaceName, address, port, this);
    IBaseLogger::Severity severity = result ? IBaseLogger::SEV_STATUS : IBaseLogger::SEV_ERROR;
    if (LoggerTakes(severity))
    {
        CXMLLogMessage record(L"Start UDP Listener");
        record.AddParameter(L"Port number", port);
        record.AddParameter(L"Result", result);
        record.Send(m_pxlLogger, severity);
    }
    return result;
}

// Replaces the TCP listener. The old one is ended before the new one is asked for, so a restart on
// the same port does not meet its own predecessor; if the new one fails, no listener is left. The
// returned pointer carries no reference of its own for the caller: the one added here belongs to
// m_pclConnectionsServer.
IDisconnectable* CMessagingProtocolManagement::StartConnectionsServer(INetworkConnectionsProvider* provider,
                                                                     const char* address, int port)
{
    CFunctionSwitch fs("MPM::SCS");
    IConnectionsListener* previous;
    {
        // Only the pointer is exchanged under the lock. Disconnect and Release run after it, so
        // whatever they set off cannot wait for m_meExclusion while this thread holds it.
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        previous = m_pclConnectionsServer;
        m_pclConnectionsServer = nullptr;
    }
    if (previous)
    {
        previous->Disconnect();
        previous->Release();
    }
    // The port goes in by address, so the provider may change it, and the log record below shows
    // the value it left.
    IConnectionsListener* server = provider ? provider->AcceptConnections(address, &port, this) : nullptr;
    if (server)
    {
        // The reference is taken before the pointer is published, since from then on another
        // thread may take it out and release it.
        server->AddRef();
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        m_pclConnectionsServer = server;
    }
    IBaseLogger::Severity severity = server ? IBaseLogger::SEV_STATUS : IBaseLogger::SEV_ERROR;
    if (LoggerTakes(severity))
    {
        CXMLLogMessage record(L"Start TCP Server");
        record.AddParameter(L"Port number", port);
        record.AddParameter(L"Result", server != nullptr);
        record.Send(m_pxlLogger, severity);
    }
    return server;
}

// Ends the sources of new connections first, the TCP listener and the network providers, and then
// the connections that exist, so fewer can join while the set is being emptied. The listener
// pointer is cleared under the lock, so a second call finds null and does not release it twice.
void CMessagingProtocolManagement::DisconnectEverything()
{
    CFunctionSwitch fs("MPM::DE");
    IConnectionsListener* server;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        server = m_pclConnectionsServer;
        m_pclConnectionsServer = nullptr;
    }
    if (server)
    {
        server->Disconnect();
        server->Release();
    }
    if (m_pnpmNetworkProviders)
        m_pnpmNetworkProviders->DisconnectEverything();
    if (m_pcsConnections)
    {
        DisconnectMonitorConnections();
        m_pcsConnections->DisconnectAll();
    }
    if (m_pfcmPushConnections)
        m_pfcmPushConnections->DisconnectAll();
}

// The monitors' connections end first: every connection ends in this sweep, and a device that
// ends after its monitors is told to nobody, where one ending before them would be told to
// each monitor that may see it, one message per monitor (a fleet's devices times its monitors).
void CMessagingProtocolManagement::DisconnectMonitorConnections()
{
    CFunctionSwitch fs("MPM::DMC");
    // The loop walks a vector of contexts made beforehand, because it calls Disconnect on the
    // connections set itself. Contexts of another class give null in the cast and are passed over,
    // as are those without a monitor channel.
    CMessagingContextsVector snapshot(m_pcsConnections, nullptr);
    for (IMessagingConnectionContext* member : snapshot.Contexts())
    {
        CMessagingConnnectionContext* context = dynamic_cast<CMessagingConnnectionContext*>(member);
        CStickyScope monitorScope;
        if (context && context->GetMonitorChannel(monitorScope))
            m_pcsConnections->Disconnect(member);
    }
}

// An identification time of zero or less is stored as 0. The time is read when a connection is
// admitted, so a change here reaches later connections and not the contexts already set up.
void CMessagingProtocolManagement::SetConnectionLimits(int perAddress, int unidentified, int unidentifiedPerAddress,
                                                       int identificationSeconds)
{
    m_caAdmission.SetLimits(perAddress, unidentified, unidentifiedPerAddress);
    m_iIdentificationTime = identificationSeconds > 0 ? identificationSeconds : 0;
}

// Asks the admission for a place for the address. On success the ticket is filled in, and ended
// may name the address of an unidentified connection that had to go to make room. A null address
// counts as the empty string, so peers without an address share one entry.
bool CMessagingProtocolManagement::AdmitConnection(const char* address, std::shared_ptr<CAdmissionTicket>& ticket)
{
    std::string from = address ? address : "";
    std::string ended;
    CConnectionAdmission::EVerdict verdict = m_caAdmission.Admit(from, ticket, &ended);
    if (verdict == CConnectionAdmission::AV_ADMITTED)
    {
        if (!ended.empty())
            LogEndedForNewcomer(ended, from);
        return true;
    }
    ++m_llRefusedConnections;
    // The exchange lets only the first refusal of an episode write a record, even when several
    // threads refuse at once; the others are merely counted. CheckRefusalEpisode clears the flag,
    // after which the next refusal is logged again.
    if (!m_bRefusingConnections.exchange(true) && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        const wchar_t* text = L"Connections refused: too many unidentified peers";
        int limit = m_caAdmission.GetMaxUnidentified();
        if (verdict == CConnectionAdmission::AV_ADDRESS_FULL)
        {
            text = L"Connections refused: too many from one address";
            limit = m_caAdmission.GetMaxPerAddress();
        }
        else if (verdict == CConnectionAdmission::AV_ADDRESS_UNIDENTIFIED_FULL)
        {
            text = L"Connections refused: too many unidentified peers from one address";
            limit = m_caAdmission.GetMaxUnidentifiedPerAddress();
        }
        CXMLLogMessage record(text);
        record.AddParameter(L"Remote Address", from.c_str());
        record.AddParameter(L"Limit", limit);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return false;
}

// Counts each ended connection but writes at most one record per interval, so a flood of newcomers
// does not flood the log. A last time of 0 means that no record has been made yet, and the first
// call then goes through at once.
void CMessagingProtocolManagement::LogEndedForNewcomer(const std::string& ended, const std::string& newcomer)
{
    long long total = ++m_llEndedForNewcomers;
    const unsigned long long now = CPreciseTimer::GetCurrentRawTime();
    unsigned long long last = m_ullEndedRecordTime.load();
    if (last != 0 && now - last < ENDED_FOR_NEWCOMERS_RECORD_SECONDS * 1000000000ULL)
        return;
    // One thread of those that find the time has come writes the record.
    if (!m_ullEndedRecordTime.compare_exchange_strong(last, now))
        return;
    // The record tells how many ended since the one before. If that was made at a total of 1 and
    // this call brings the total to 41, the exchange returns 1 and stores 41, and the record says
    // 40.
    long long since = total - m_llEndedAtLastRecord.exchange(total);
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(L"Unidentified connection ended for a newcomer");
    record.AddParameter(L"Remote Address", ended.c_str());
    record.AddParameter(L"Newcomer Address", newcomer.c_str());
    record.AddParameter(L"Ended", static_cast<int>(since));
    record.AddParameter(L"Limit", m_caAdmission.GetMaxUnidentified());
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// Meant to be called at regular intervals: an episode of refusals is over when the count has not
// moved between two calls. With 10 refused at its start and 13 at the next call, the episode goes
// on and 13 is remembered; if the call after that still finds 13, the flag is cleared and the
// record says 3. Outside an episode both marks follow the count, so the next one starts from the
// right number.
void CMessagingProtocolManagement::CheckRefusalEpisode()
{
    long long refused = m_llRefusedConnections.load();
    if (!m_bRefusingConnections.load())
    {
        m_llRefusedAtEpisodeStart = refused;
        m_llRefusedAtLastSecond = refused;
        return;
    }
    if (refused != m_llRefusedAtLastSecond)
    {
        m_llRefusedAtLastSecond = refused;
        return;
    }
    m_bRefusingConnections = false;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Connections admitted again");
        record.AddParameter(L"Refused", static_cast<int>(refused - m_llRefusedAtEpisodeStart));
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    m_llRefusedAtEpisodeStart = refused;
}

// Ends a timed-out conversation on the calling thread while the current slice has time left, and
// queues it otherwise, so that many timeouts at once do not hold up the caller. Once anything is
// queued, later contexts go behind it even if time is left, which keeps them in order.
void CMessagingProtocolManagement::EndConversationSoon(CMessagingConnnectionContext& context)
{
    unsigned long long now = CPreciseTimer::GetCurrentRawTime();
    {
        std::lock_guard<std::mutex> lock(m_mtxEnds);
        // A slice lasts at most ten of its own length; its unused time does not carry over.
        if (now - m_ullEndSliceStart > 10 * END_SLICE_NANOSECONDS)
        {
            m_ullEndSliceStart = now;
            m_ullEndSliceSpent = 0;
        }
        if (!m_dqEnds.empty() || m_ullEndSliceSpent >= m_ullEndSliceNanoseconds.load())
        {
            // The queue holds its own reference, since the caller may let go of the context before
            // the task reaches it. Whoever takes an entry out must release it.
            context.AddRef();
            m_dqEnds.push_back(&context);
            if (!m_bEndTaskScheduled && m_pisMainScheduler)
                m_bEndTaskScheduled = m_pisMainScheduler->Schedule(
                    END_SLICE_PAUSE_MICROSECONDS, "end timed-out conversations", nullptr,
                    &CMessagingProtocolManagement::EndQueuedConversationsArrived,
                    &CMessagingProtocolManagement::EndQueuedConversationsAbort, this, 0);
            if (m_bEndTaskScheduled)
                return;
            // Without a scheduler, or when scheduling fails, nobody would empty the queue. The
            // entry just added is taken back and ended below instead; it is still the last one, as
            // the lock has been held since it was pushed.
            m_dqEnds.pop_back();
            context.Release();
        }
    }
    // Runs without the lock, as ending a conversation may take long and other threads must be able
    // to queue meanwhile. Its duration is added to the slice afterwards, so several threads ending
    // at the same time can together overrun the budget.
    context.EndTimedOutConversation();
    std::lock_guard<std::mutex> lock(m_mtxEnds);
    m_ullEndSliceSpent += CPreciseTimer::GetCurrentRawTime() - now;
}

// The number holds for the moment of the lock; it may have changed when the caller reads it.
int CMessagingProtocolManagement::GetQueuedConversationEnds()
{
    std::lock_guard<std::mutex> lock(m_mtxEnds);
    return static_cast<int>(m_dqEnds.size());
}

// The scheduler gives back the hub pointer passed to Schedule. Setting reschedule to true asks for
// another run, and it matches m_bEndTaskScheduled, which EndQueuedConversations sets in the same
// step.
void CMessagingProtocolManagement::EndQueuedConversationsArrived(IScheduler*, void* hub, int, bool& reschedule)
{
    reschedule = static_cast<CMessagingProtocolManagement*>(hub)->EndQueuedConversations();
}

// Called when the task is given up; the queued references are released so that the contexts are
// not kept for a run that will not come.
void CMessagingProtocolManagement::EndQueuedConversationsAbort(IScheduler*, void* hub, int)
{
    static_cast<CMessagingProtocolManagement*>(hub)->DropQueuedConversationEnds();
}

// Works off the queue for one slice and returns whether another run is needed. With a budget of 5
// ms and ends of 3 ms each, the first starts at 0 ms and the second at 3 ms; at 6 ms the loop
// stops and leaves the rest to the next run.
bool CMessagingProtocolManagement::EndQueuedConversations()
{
    CFunctionSwitch fs("MPM::EQC");
    unsigned long long start = CPreciseTimer::GetCurrentRawTime();
    {
        // The run opens a new slice in the shared fields, so EndConversationSoon on other threads
        // sees the time spent here and does not add a full budget of its own.
        std::lock_guard<std::mutex> lock(m_mtxEnds);
        m_ullEndSliceStart = start;
        m_ullEndSliceSpent = 0;
    }
    const unsigned long long slice = m_ullEndSliceNanoseconds.load();
    for (bool first = true;; first = false)
    {
        CMessagingConnnectionContext* context;
        {
            std::lock_guard<std::mutex> lock(m_mtxEnds);
            unsigned long long spent = CPreciseTimer::GetCurrentRawTime() - start;
            m_ullEndSliceSpent = spent;
            // Each slice ends at least one.
            if (m_dqEnds.empty() || (!first && spent >= slice) || m_bShuttingDown)
            {
                // The flag is set under the same lock that showed the queue empty or not. Were it
                // set later, a context queued in between would find the task still marked as
                // scheduled, and no run would come for it.
                m_bEndTaskScheduled = !m_dqEnds.empty() && !m_bShuttingDown;
                return m_bEndTaskScheduled;
            }
            context = m_dqEnds.front();
            m_dqEnds.pop_front();
        }
        // The entry is already out of the queue and the lock is free. The queue's reference keeps
        // the context alive through the call and is given up right after it.
        context->EndQueuedConversation();
        context->Release();
    }
}

// Releases the queued contexts without ending their conversations. The queue is swapped out under
// the lock and released outside it, because the last Release may destroy a context. Clearing the
// flag lets a later EndConversationSoon schedule a new task.
void CMessagingProtocolManagement::DropQueuedConversationEnds()
{
    std::deque<CMessagingConnnectionContext*> ends;
    {
        std::lock_guard<std::mutex> lock(m_mtxEnds);
        ends.swap(m_dqEnds);
        m_bEndTaskScheduled = false;
    }
    for (CMessagingConnnectionContext* context : ends)
        context->Release();
}

// Does nothing unless both the providers map and the scheduler exist, since the test for changes
// runs on the scheduler.
void CMessagingProtocolManagement::HandleNetworkChanges()
{
    if (m_pnpmNetworkProviders && m_pisMainScheduler)
        m_pnpmNetworkProviders->RescheduleChangesTest(m_pisMainScheduler, 0);
}

// Searches with a scope of its own and fills the caller's only when the context is of the expected
// class. On a null return the caller's scope is therefore unchanged; otherwise it must outlive the
// use of the pointer.
CMessagingConnnectionContext* CMessagingProtocolManagement::FindConnectionContext(IConnection* connection,
                                                                                CStickyScope& scope)
{
    if (!m_pcsConnections)
        return nullptr;
    CStickyScope found;
    IMessagingConnectionContext* member = m_pcsConnections->FindContext(connection, found);
    CMessagingConnnectionContext* context = dynamic_cast<CMessagingConnnectionContext*>(member);
    if (context)
        scope.Assign(found.m_p);
    return context;
}

// The scope takes hold of the new context, and the returned plain pointer is good only while that
// scope or the connections set holds it. An accepted connection is not the initiating side, hence
// the negation.
CMessagingConnnectionContext* CMessagingProtocolManagement::NewConnectionContext(bool accepted, CStickyScope& scope)
{
    CMessagingConnnectionContext* context = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    scope.Assign(context);
    context->SetInitiatingSide(!accepted);
    context->SetDisconnectionTime(DEFAULT_DISCONNECTION_TIME, accepted);
    return context;
}

// Gives a bare context, without a side, a disconnection time or TCP parameters; the caller has to
// set what it needs.
IMessagingConnectionContext* CMessagingProtocolManagement::CreateMessagingContext()
{
    return new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
}

// The one place that adds what is equal for the hub's connections: the hub itself, its logger and
// the message format.
void CMessagingProtocolManagement::SetContextTCPParameters(CMessagingConnnectionContext& context, bool accepted,
                                                           const char* remoteHost, const char* remoteAddress,
                                                           int remotePort, IInternetConnection* connection,
                                                           INetworkConnectionsProvider* provider, bool avoidBusyCPU,
                                                           bool secure)
{
    context.SetTCPContextParameters(this, connection, accepted, remoteHost, remoteAddress, remotePort, avoidBusyCPU,
                                    m_pxlLogger, provider, ECF_VUZ_BINARY_ZLIB, secure);
}

void CMessagingProtocolManagement::LogMissingContext(const wchar_t* text, IInternetConnection* connection)
{
    if (!LoggerTakes(IBaseLogger::SEV_WARNING))
        return;
    CXMLLogMessage record(text);
    record.AddPointerParameter(L"Connection", connection);
    record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
}

// Receives each event of a connection, finds or creates its context and acts on it. Nothing is
// done during shutdown, without a connection or without a connections set. An outgoing connection
// that ends while its context is alive keeps that context and reconnects, and its next CE_START
// finds it again; an accepted one loses its context with CE_END.
void CMessagingProtocolManagement::ManageConnectionProtocol(bool incoming, const char* remoteHost,
                                                            const char* remoteAddress, int remotePort,
                                                            const char* localAddress, int localPort,
                                                            IInternetConnection* connection,
                                                            EConversationExtent event,
                                                            INetworkConnectionsProvider* provider)
{
    if (m_bShuttingDown || !connection || !m_pcsConnections)
        return;
    CFunctionSwitch fs("MPM::MCP");
    // Keeps the connection alive through the whole call, since handling the event may disconnect
    // it or drop the context that refers to it.
    CStickyScope hold(connection);
    CStickyScope contextScope;
    // A connection the server just accepted has no context yet: no member is asked.
    CMessagingConnnectionContext* context =
        incoming && event == CE_START ? nullptr : FindConnectionContext(connection, contextScope);
    int extent = event;
    SFuncStateParam contextParam;
    SFuncStateParam extentParam;
    SetNewFuncParam(&contextParam, "pmccContext", &context, EFSPT_PTR);
    SetNewFuncParam(&extentParam, "ceExtent", &extent, EFSPT_DECINT);
    fs.AddParam(&contextParam);
    fs.AddParam(&extentParam);
    switch (event)
    {
    case CE_NEW:
        if (context)
        {
            // The context is set up anew, so its secure state is read first and passed back in; a
            // constant false would lose it.
            bool secure = context->HasLegacySecureConnection() || context->HasStdSecureConnection();
            SetContextTCPParameters(*context, incoming, remoteHost, remoteAddress, remotePort, connection, provider,
                                    false, secure);
        }
        else
        {
            context = NewConnectionContext(incoming, contextScope);
            SetContextTCPParameters(*context, incoming, remoteHost, remoteAddress, remotePort, connection, provider,
                                    false, false);
            // Set up before the registries (and their period tick) can reach it.
            m_pcsConnections->AddConnectionContext(context, connection);
        }
        break;
    case CE_START:
        // Only an outgoing connection can come here with a context, as the lookup above is skipped
        // for an accepted one. What was left of the former conversation is cleared before the new
        // one starts.
        if (context)
        {
            context->ResetSecureConnection();
            context->ResetConversation();
            context->SetReliableRemoteNumericAddress(remoteAddress);
        }
        else
        {
            // A peer's new connection is admitted within the limits of its address and of the
            // unidentified peers, or closed at once.
            std::shared_ptr<CAdmissionTicket> ticket;
            if (incoming && !AdmitConnection(remoteAddress, ticket))
            {
                // No context has been made for a refused peer, so a CE_END that follows finds none
                // and has nothing to undo.
                connection->Disconnect();
                break;
            }
            context = NewConnectionContext(incoming, contextScope);
            SetContextTCPParameters(*context, incoming, remoteHost, remoteAddress, remotePort, connection, provider,
                                    false, false);
            // Only admitted incoming connections have a ticket. The context keeps it, together
            // with the time the peer has to identify itself; outgoing connections get neither.
            if (ticket)
            {
                context->SetAdmissionTicket(ticket);
                context->SetIdentificationTime(m_iIdentificationTime.load());
            }
            m_pcsConnections->AddConnectionContext(context, connection);
        }
        context->SetLocalTCPContextParameters(localAddress, localPort);
        context->LogReliableConnectionBeginning();
        // On an outgoing connection this side speaks first, so its opening is scheduled; an
        // accepted one waits for the peer's first read event.
        if (!incoming)
            context->ScheduleStartClientConversation();
        break;
    case CE_READ:
    case CE_WRITE:
        if (!context)
        {
            LogMissingContext(event == CE_READ ? L"Failed to find connection context to read"
                                               : L"Failed to find connection context to write",
                              connection);
            // Without a context nothing could read or write the data, so the connection is closed
            // rather than left open with nobody serving it.
            connection->Disconnect();
            break;
        }
        {
            CMessagingConnnectionContext::CConversationLock conversation(*context);
            // A context that has been let go hears of no more events.
            if (context->IsAlive())
            {
                if (event == CE_READ)
                {
                    // The guests' RTP of the device media read here leaves by whole units, or
                    // when the read is done.
                    CGuestBatchLease::CHold hold(m_pxlLogger);
                    context->Conversation();
                }
                else
                {
                    // The web extension streaming an answer goes on before the context's own output.
                    if (CWebServerExtensionsSet* extensions = m_pwsesWebExtensions.load())
                        extensions->ContinueWriteReliableBuffer(context);
                    // A guest viewer's media wait in its channel's sending ring.
                    if (context->GetGuestMonitorChannelID() != 0)
                        FlushGuestMonitorSendingBuffer(*context);
                    else
                    {
                        context->ContinueWriteReliableBuffer();
                        // A stored file's HTTP body goes on.
                        ContinueHTTPFileUpload(*context);
                    }
                }
            }
        }
        // The conversation ended from within (refused, failed or finished).
        if (!context->IsAlive())
        {
            // Done after the conversation lock has been left. The context itself stays valid for
            // the calls here, as contextScope still holds it.
            m_pcsConnections->ReleaseConnectionContext(context);
            if (CWebServerExtensionsSet* extensions = m_pwsesWebExtensions.load())
                extensions->ClientDisconnected(context);
        }
        break;
    case CE_END:
        if (!context)
            break;
        {
            CMessagingConnnectionContext::CConversationLock conversation(*context);
            if (context->IsAlive())
            {
                context->LogReliableConnectionEnding();
                // A true answer leads to the full clean-up, including the notice to the monitor
                // handlers and the ends of transfers. Otherwise only the channels the connection
                // may hold are let go.
                if (context->ReportConnectionState(false))
                    HandleConnectionTermination(*context);
                else
                {
                    // Identified or registered before it reported its state.
                    HandleMonitorsConnectionTermination(*context);
                    HandleDevicesConnectionTermination(*context);
                }
            }
        }
        // An accepted connection cannot be opened again from this side, so its context goes. An
        // outgoing one keeps its registered context and reconnects, unless its conversation was
        // ended from within.
        if (incoming || !context->IsAlive())
        {
            m_pcsConnections->ReleaseConnectionContext(context);
            context->ReleaseResources();
            if (CWebServerExtensionsSet* extensions = m_pwsesWebExtensions.load())
                extensions->ClientDisconnected(context);
        }
        else
        {
            connection->Reconnect();
        }
        break;
    case CE_THREAD_OWNER:
        context = NewConnectionContext(incoming, contextScope);
        // Overrides what NewConnectionContext set: here the context is not the initiating side,
        // even for an outgoing connection.
        context->SetInitiatingSide(false);
        SetContextTCPParameters(*context, incoming, remoteHost, remoteAddress, remotePort, connection, provider, true,
                                false);
        m_pcsConnections->AddConnectionContext(context, connection);
        context->SetLocalTCPContextParameters(localAddress, localPort);
        context->LogReliableConnectionBeginning();
        if (!incoming)
            context->ScheduleStartClientConversation();
        {
            // The transports of this system never hand a thread over; one conversation step.
            CMessagingConnnectionContext::CConversationLock conversation(*context);
            context->Conversation();
        }
        if (!m_bShuttingDown)
            m_pcsConnections->ReleaseConnectionContext(context);
        break;
    default:
        break;
    }
}

// Takes a finished connection out of the hub's registries. Monitors go before devices, so a
// connection that carried both has given up its monitor channel before its devices' loss is
// distributed. Returns false when shutdown is under way, either at the start or by the end.
bool CMessagingProtocolManagement::HandleConnectionTermination(CMessagingConnnectionContext& context)
{
    CFunctionSwitch fs("MPM::HCT");
    if (m_bShuttingDown)
        return false;
    std::string address;
    if (context.GetAnyRemoteAddress(address) && m_paimAddressInformation)
        m_paimAddressInformation->EraseAddress(address);
    HandleMonitorsConnectionTermination(context);
    HandleDevicesConnectionTermination(context);
    // The node was announced to the monitor handlers by its "Ready" or its first RTSP request.
    if (context.IsReadyReceived() || context.GetRTSPRequestCount() > 0)
        SendNodeConnectionNotificationToMonitorHandlers(context, false);
    // The connection's uploads end at their next activity check.
    if (m_puacUploadAgents)
        m_puacUploadAgents->HandleConnectionTermination(&context);
    // The connection's downloads end now.
    if (m_pdacDownloadAgents)
        m_pdacDownloadAgents->HandleConnectionTermination(&context);
    // Files handed to the peer for publishing get no answer any more.
    if (m_prfpmFilePublishers)
        m_prfpmFilePublishers->HandleContextDisconnection(&context);
    return !m_bShuttingDown;
}

// Parts the connection from its monitor channel. The identifier is read first, because the
// registry entry and the streams are both addressed by it; the context's own pointer is cleared
// last.
void CMessagingProtocolManagement::ForgetConnectionUsers(CMessagingConnnectionContext& context)
{
    CFunctionSwitch fs("MPM::FCU");
    CStickyScope monitorScope;
    CMonitorChannel* monitor = context.GetMonitorChannel(monitorScope);
    if (!monitor)
        return;
    unsigned int id = monitor->GetMonitorChannelID();
    if (m_pmcmMonitorChannels)
        m_pmcmMonitorChannels->LoseMonitorChannel(this, id);
    DisconnectStreamTarget(SStreamTarget::KIND_MONITOR, id);
    context.SetMonitorChannel(nullptr);
}

// An identifier of 0 means that the connection has no guest channel. Accepted and outgoing guests
// are counted differently, hence the two ways of release.
void CMessagingProtocolManagement::HandleMonitorsConnectionTermination(CMessagingConnnectionContext& context)
{
    CFunctionSwitch fs("MPM::HMCT");
    ForgetConnectionUsers(context);
    if (context.GetGuestMonitorChannelID() == 0)
        return;
    if (context.IsAccepted())
        ReleaseGuestMonitorOfConnection(context);
    else
        ReleaseOutgoingGuestMonitorOfConnection(context);
}

// Takes one connection off a guest channel and ends the channel's streams when it is no longer in
// use. The counts change under the distribution lock, while the contexts are released and the
// streams ended after it.
void CMessagingProtocolManagement::ReleaseOutgoingGuestMonitorOfConnection(CMessagingConnnectionContext& context)
{
    CFunctionSwitch fs("MPM::ROGMOC");
    unsigned int id = context.GetGuestMonitorChannelID();
    CStickyScope scope;
    CGuestMonitorChannel* channel = m_pgmcmGuestChannels ? m_pgmcmGuestChannels->FindChannel(id, scope) : nullptr;
    if (!channel)
        return;
    bool inUse;
    {
        CMutexProtection turn(channel->DistributionLock(), WAIT_FOREVER);
        if (channel->m_iUseCount > 0)
            --channel->m_iUseCount;
        // Only a connection that streamed counts in the streaming count.
        if (context.IsGuestStreaming() && channel->m_iStreamingCount > 0)
            --channel->m_iStreamingCount;
        // Cleared in the same locked step as the count, so this connection is not subtracted from
        // the streaming count a second time.
        context.SetGuestStreaming(false);
        // Both counts must remain above 0. With 2 users of whom only this one streamed, 1 and 0
        // are left, so the streams end although a user remains; with 2 and 2, 1 and 1 are left and
        // they go on.
        inUse = channel->m_iUseCount > 0 && channel->m_iStreamingCount > 0;
    }
    channel->ReleaseConnectionContext(&context);
    channel->ReleaseRetiredContexts();
    if (!inUse)
        DisconnectStreamTarget(SStreamTarget::KIND_GUEST, id);
}

// Removes the target from the streaming map, which fills sources with the streams that served
// nobody else. A stream that still has another target is not stopped.
void CMessagingProtocolManagement::DisconnectStreamTarget(int kind, unsigned int id)
{
    if (!m_psmStreaming)
        return;
    SStreamTarget target;
    target.m_iKind = kind;
    target.m_uiIdentifier = id;
    std::vector<SStreamSource> sources;
    m_psmStreaming->Disconnect(target, sources);
    // The streams left without a target are stopped at their devices.
    for (const SStreamSource& source : sources)
        StopStreaming(source);
}

// Finds the devices lost with this connection and undoes each in turn: its streams, FLV guests and
// kept media packets go first, and only then are the monitors told. Those who hear of the loss
// thus do so after the device's streams have been taken down.
void CMessagingProtocolManagement::HandleDevicesConnectionTermination(CMessagingConnnectionContext& context)
{
    CFunctionSwitch fs("MPM::HDCT");
    if (!m_pcdcmDeviceChannels)
        return;
    std::vector<int> lost;
    m_pcdcmDeviceChannels->LoseBrokenConnectionDevices(&context, lost);
    if (lost.empty())
        return;
    // One message and one event serve all the lost devices; only the device number is changed on
    // each pass of the loop.
    SMonitorMessage message;
    message.m_emtType = SMonitorMessage::MT_DEVICE_DISCONNECTION;
    SCaptureDeviceEvent disconnected;
    disconnected.m_eetType = SCaptureDeviceEvent::ET_DEVICE_DISCONNECTED;
    for (int device : lost)
    {
        if (m_psmStreaming)
            m_psmStreaming->DisconnectDevice(device);
        EndHTTPFLVGuestsOfDevice(device);
        RemoveAllDeviceMediaPacketsFromReservedMap(device);
        message.m_iDeviceID = device;
        DistributeMonitorMessage(message, 4);
        disconnected.m_iDeviceID = device;
        ApplyCaptureDeviceEvent(disconnected);
        if (m_pcsConnections)
            m_pcsConnections->HandleDeviceDisconnection(device);
        // Downloads from the device end now: their places are free for others.
        if (m_pdacDownloadAgents)
            m_pdacDownloadAgents->HandleDeviceDisconnection(device);
    }
}

// The warning is written before the connections go. Without a connections set the answer is 0 and
// nothing is logged.
int CMessagingProtocolManagement::DisconnectRemoteClients()
{
    CFunctionSwitch fs("MPM::DRC");
    if (!m_pcsConnections)
        return 0;
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
        CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING, L"Disconnecting all clients");
    return m_pcsConnections->DisconnectIfServer(true);
}

// Makes sure that a datagram receiver exists for the interface and address, adding one with this
// hub as its listener if none is found.
bool CMessagingProtocolManagement::VerifyDatagramsListener(INetworkConnectionsProvider* provider,
                                                           const wchar_t* interfaceName, const char* address)
{
    if (!m_pnpmNetworkProviders || !provider)
        return false;
    return m_pnpmNetworkProviders->FindOrAddPacketsReceiver(provider, interfaceName, address, this);
}

// A sender is made only where a receiver exists, so that answers can come in. The check also
// proves that the providers map is set, which is why it is used here without a test.
IPacketsSender* CMessagingProtocolManagement::CreatePacketsSender(INetworkConnectionsProvider* provider,
                                                                  const wchar_t* interfaceName, const char* address)
{
    if (!VerifyDatagramsListener(provider, interfaceName, address))
        return nullptr;
    return m_pnpmNetworkProviders->CreatePacketsSender(provider, interfaceName, address);
}

// Answers an invalid datagram with a small reset packet and returns true only if the whole packet
// was sent. It returns false without a receiver or a sender, or when the packet cannot be built or
// is too large: a reset of 20 bytes is not sent in answer to a datagram of 16.
bool CMessagingProtocolManagement::ResetBackUDPSender(IPacketsReceiver* receiver, const char* senderAddress,
                                                      int senderPort, int packetType, int size)
{
    CFunctionSwitch fs("MPM::RBUDPS");
    if (LoggerTakes(IBaseLogger::SEV_UNDEFINED))
    {
        CXMLLogMessage record(L"Invalid context packet rejection");
        record.AddParameter(L"Sender address", senderAddress ? senderAddress : "");
        record.AddParameter(L"Sender port", senderPort);
        record.AddParameter(L"Type", packetType);
        record.AddParameter(L"Size", size);
        record.Send(m_pxlLogger, IBaseLogger::SEV_UNDEFINED);
    }
    IPacketsSender* sender = receiver ? receiver->CreatePacketsSender() : nullptr;
    if (!sender)
        return false;
    // Holds the sender until the method returns, on each of its ways out.
    CStickyScope hold(sender);
    sender->SetTarget(senderAddress, true, false, senderPort);
    SBinaryPacketFields* packet = new SBinaryPacketFields();
    bool sent = false;
    // Never larger than what came in: a reset cannot amplify forged datagrams.
    if (packet->AllocateCompressedMessagePacket(nullptr, 0, 0x10, 0, 0) && packet->m_iPacketLength <= size)
        sent = sender->Send(packet->m_pPacketPtr, packet->m_iPacketLength, nullptr, nullptr) == packet->m_iPacketLength;
    delete packet;
    return sent;
}

// Works by identifier alone and does nothing without a channels map. ForgetConnectionUsers goes
// further: it also ends the streams to the monitor and clears the pointer in its context.
void CMessagingProtocolManagement::LoseMonitorChannel(unsigned int id)
{
    if (CMonitorChannelsMap* map = GetMonitorChannelsMap())
        map->LoseMonitorChannel(this, id);
}

/*
 * Runs an application's XMPP stream over TLS to the push service. Connection events enter through
 * ManageConnectionProtocol, received bytes pass through the framer to HandleInputXML, and that
 * method moves the connection through authentication and binding to ready, when queued messages
 * start to flow. A sent message is remembered until an ack or nack names it, and goes back to the
 * queue if its connection is lost first. Shared state is guarded by m_meClient. Freeing
 * connections and calling the callback must happen without that mutex, so both are collected in an
 * SDeferred and carried out by RunDeferred.
 */
#include "Push/FCMXMPPClient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "Data/EasyXML.h"
#include "Data/JSONObject.h"
#include "Data/JSONObjectPtr.h"
#include "Data/XMLLogMessage.h"
#include "Network/BufferedConnectionReader.h"
#include "Push/XMPPStreamFramer.h"
#include "Runtime/StateReport.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Security/DEREncoding.h"
#include "Security/StdSecureSession.h"

namespace
{

const unsigned long kWaitForever = 0xFFFFFFFFUL;

// HandleInputXML compares these with an element's namespace, so they must match the protocol's
// text exactly, and the prefix chosen by the server does not matter.
const wchar_t* const STREAMS_NS = L"http://etherx.jabber.org/streams";
const wchar_t* const SASL_NS = L"urn:ietf:params:xml:ns:xmpp-sasl";
const wchar_t* const BIND_NS = L"urn:ietf:params:xml:ns:xmpp-bind";
const wchar_t* const GCM_NS = L"google:mobile:data";

const char* const STREAM_END = "</stream:stream>";
// Ends a stream whose input could not be framed or parsed.
const char* const STREAM_NOT_WELL_FORMED =
    "<stream:error><not-well-formed xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/></stream:error></stream:stream>";

// Bytes taken from the reader per read.
const int READ_CHUNK = 16384;

// Makes text fit for element content and for attribute values in double quotes. Each input
// character is looked at once, so the ampersand of an entity just written is not escaped again.
void AppendEscaped(std::string& out, const std::string& text)
{
    for (char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

std::string JSONString(const CJSONObjectPtr& object, const wchar_t* name)
{
    // Starts empty, so a lookup that writes nothing gives an empty string. HandleMessage relies on
    // this to recognise a message without a sender.
    std::string value;
    object.GetObject(name).GetValue(value);
    return value;
}

bool HasMember(const CJSONObjectPtr& object, const wchar_t* name)
{
    return object.GetObject(name).GetType() != 0;
}

// Nack errors after which the service asks for the message to be sent again (over another
// connection for a draining one); the device is not at fault.
bool IsRetryableNack(const std::string& error)
{
    return error == "CONNECTION_DRAINING" || error == "SERVICE_UNAVAILABLE" || error == "INTERNAL_SERVER_ERROR";
}

} // namespace

// Indexed directly by EProtocolState, so the texts must stay in the order of the enum. A state
// inserted in the enum without its text here would shift the names after it.
const char* const CFCMXMPPClient::s_vszProtocolStateStrings[CFCMXMPPClient::PS_COUNT] = {
    "Invalid", "Connecting", "Connected", "Authenticating", "Authentication Failure", "Authenticated",
    "Bind",    "Ready",      "Draining",  "Closing",        "Disconnected"};

// One TCP connection with its TLS session and its XMPP stream.
struct CFCMXMPPClient::SConnection
{
    // Counted up from 1 by the client. The value 0 is left free because the scheduled task uses it
    // as the id of the reconnection.
    int m_iId = 0;
    IInternetConnection* m_piicRaw = nullptr;  // counted
    // Null, like the raw connection and the reader, for a connection made by StartPlainConnection.
    // SendStanza then sends nothing and returns false.
    CStdSecureSession* m_pssSession = nullptr; // counted
    CBufferedConnectionReader* m_pbcrReader = nullptr;
    CXMPPStreamFramer m_xsfFramer{static_cast<size_t>(MAX_ELEMENT_TEXT)};
    EProtocolState m_eState = PS_CONNECTING;
    // Cleared by DropConnection. The read loops test it after each element to learn that handling
    // the element ended the connection; the object itself lives on until RunDeferred.
    bool m_bReading = false;
    // Set by the first CE_START. A second one on the same connection is taken as a failed TLS
    // session, and no stream end is sent before the first.
    bool m_bStarted = false;
    // Lets a repeated draining notice on the same connection pass without starting another
    // replacement.
    bool m_bDraining = false;
};

// What is done after the client mutex is let go: connections to disconnect and calls to the
// callback.
struct CFCMXMPPClient::SDeferred
{
    struct SCall
    {
        // True reports the token as unreachable, with m_vData unused; false delivers m_vData as a
        // message from the device.
        bool m_bUnreachable;
        std::string m_sToken;
        std::vector<std::uint8_t> m_vData;
    };
    // These connections have already left m_pCurrent and m_vOld. The list owns them until
    // RunDeferred frees them.
    std::vector<SConnection*> m_vDrop;
    std::vector<SCall> m_vCalls;
    // Copied under the client mutex by the methods that can produce calls. Left null elsewhere, in
    // which case RunDeferred only frees connections.
    IFCMAppCallback* m_pCallback = nullptr;
};

struct CFCMXMPPClient::SImpl
{
    // The scheduled reconnection. Counted: the client holds one reference, each scheduled
    // entry another; the client is cut off under the task's own lock before it goes.
    struct STask final : public IScheduledTask
    {
        // Held during the whole call into the client, so the destructor, which clears m_pClient
        // under it, waits for a running call to finish. The order is this lock first, then
        // m_meClient.
        std::mutex m_mLock;
        CFCMXMPPClient* m_pClient;
        std::atomic<int> m_iRefs{1};

        explicit STask(CFCMXMPPClient* client) : m_pClient(client) {}
        void AddRef() { ++m_iRefs; }
        void Release()
        {
            if (--m_iRefs == 0)
                delete this;
        }
        // id 0: the reconnection; any other: the ready deadline of that connection.
        void TimeArrived(IScheduler*, void*, int id, bool& reschedule) override
        {
            // Each entry runs once. A further attempt is a new entry made by ScheduleReconnection
            // with its own delay.
            reschedule = false;
            {
                std::lock_guard<std::mutex> lock(m_mLock);
                if (m_pClient && id == 0)
                    m_pClient->ReconnectTimeArrived();
                else if (m_pClient)
                    m_pClient->ReadyTimeArrived(id);
            }
            // Outside the block above, because this may delete the task, and the mutex must be
            // unlocked before it is destroyed.
            Release();
        }
        // An entry that ends without running gives back the reference that was taken for it before
        // Schedule.
        void Abort(IScheduler*, void*, int) override { Release(); }
    };

    struct SSent
    {
        SOutputMessageQueueEntry m_Entry;
        // The id of the connection that carried the message. DropConnection uses it to pick out
        // the messages left unanswered there.
        int m_iConnection;
    };

    // The private helpers that change connections, the queue or the sent list expect this to be
    // held by their caller. RunDeferred is the exception and must run without it.
    CMutualExclusion m_meClient;
    // Connection events being handled: the destructor waits until none is (a connection
    // that an event dropped itself is no longer one the destructor disconnects and waits for).
    std::mutex m_mActive;
    std::condition_variable m_cvActive;
    int m_iActive = 0;
    // The state reported to the outside. SetState copies the current connection's state here; it
    // is written directly where no connection stands behind it, as while a reconnection is
    // awaited.
    EProtocolState m_eState = PS_INVALID;
    IFCMAppCallback* m_pCallback = nullptr;
    IXMLLogger* m_pxlLogger = nullptr;
    IScheduler* m_pScheduler = nullptr;
    STask* m_pTask = nullptr;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    SFCMServerSettings m_Settings;
    std::string m_sMessageIdPrefix;
    // The first message gets 1, because 0 in an entry means that it has not been numbered yet. The
    // count runs on across reconnections, so an id is not used for two messages of this client.
    std::uint64_t m_ullLastNumber = 0;
    std::deque<SOutputMessageQueueEntry> m_dQueue;
    std::vector<SSent> m_vSent;
    SConnection* m_pCurrent = nullptr;
    // Draining connections that have been replaced. They still receive answers and device
    // messages, but queued messages go out on m_pCurrent only.
    std::vector<SConnection*> m_vOld;
    int m_iLastConnectionId = 0;
    // Indexed by ECounter. The size must match the number of its values and the bound of the loop
    // in HandleConnectionEnd.
    std::uint32_t m_uiCounters[7] = {0, 0, 0, 0, 0, 0, 0};
    // Milliseconds before the next reconnection. Doubled after each one scheduled and set back to
    // the first delay when a connection becomes ready.
    int m_iRetryDelay = 0;
    bool m_bReconnectScheduled = false;
    // The state of the lost connection that the scheduled attempt follows.
    bool m_bFinal = false;
};

enum ECounter
{
    C_SENT = 0,
    C_ACKS = 1,
    C_NACKS = 2,
    C_RECEIPTS = 3,
    C_UPSTREAM = 4,
    C_RECONNECTIONS = 5,
    C_CONTROL = 6
};

CFCMXMPPClient::CFCMXMPPClient() : m_pImpl(new SImpl()), m_llSenderId(0)
{
    long long micros = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // The text takes 19 characters: 0x, sixteen hexadecimal digits and an underscore. A clock
    // reading of 255 gives 0x00000000000000FF_. Clients made at different readings therefore use
    // different ids, and an answer to another client's message matches nothing here.
    char prefix[40];
    std::snprintf(prefix, sizeof(prefix), "0x%016llX_", static_cast<unsigned long long>(micros));
    m_pImpl->m_sMessageIdPrefix = prefix;
    m_pImpl->m_pTask = new SImpl::STask(this);
    m_pImpl->m_iRetryDelay = m_pImpl->m_Settings.m_iRetryFirstMilliseconds;
}

CFCMXMPPClient::~CFCMXMPPClient()
{
    CFunctionSwitch fs("FCMXC::~");
    // The order of the teardown matters. Close takes the connections away, the wait lets events
    // already inside the client finish, and the task is then cut off so that a late timer finds no
    // client. Only after that can the members they use be deleted.
    Close();
    {
        std::unique_lock<std::mutex> lock(m_pImpl->m_mActive);
        m_pImpl->m_cvActive.wait(lock, [this]() { return m_pImpl->m_iActive == 0; });
    }
    SImpl::STask* task = m_pImpl->m_pTask;
    {
        std::lock_guard<std::mutex> lock(task->m_mLock);
        task->m_pClient = nullptr;
    }
    if (m_pImpl->m_pScheduler)
    {
        // Done after the task lock has been released. The client's own reference on the task is
        // still held here, so the pointer stays valid even when the scheduler's entries give
        // theirs back.
        m_pImpl->m_pScheduler->RemoveTask(task, nullptr);
        m_pImpl->m_pScheduler->Release();
    }
    task->Release();
    if (m_pImpl->m_pxlLogger)
        m_pImpl->m_pxlLogger->Release();
    delete m_pImpl;
}

void CFCMXMPPClient::SetApplication(const std::string& appName, long long senderId, const std::string& serverKey)
{
    m_sAppName = appName;
    m_llSenderId = senderId;
    m_sServerKey = serverKey;
}

void CFCMXMPPClient::SetCallback(IFCMAppCallback* callback)
{
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    m_pImpl->m_pCallback = callback;
}

void CFCMXMPPClient::SetLogger(IXMLLogger* logger)
{
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    // The new reference is taken before the old one is released, so setting the same logger again
    // cannot free it in between.
    if (logger)
        logger->AddRef();
    if (m_pImpl->m_pxlLogger)
        m_pImpl->m_pxlLogger->Release();
    m_pImpl->m_pxlLogger = logger;
}

void CFCMXMPPClient::SetServerSettings(const SFCMServerSettings& settings)
{
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    m_pImpl->m_Settings = settings;
    // A delay of 0 would stay 0 when doubled, and failed attempts would follow each other without
    // a pause. The longest delay is raised to the first if it is shorter: a first of 1000 with a
    // longest of 500 becomes 1000 for both.
    if (m_pImpl->m_Settings.m_iRetryFirstMilliseconds < 1)
        m_pImpl->m_Settings.m_iRetryFirstMilliseconds = 1;
    if (m_pImpl->m_Settings.m_iReadyTimeoutMilliseconds < 1)
        m_pImpl->m_Settings.m_iReadyTimeoutMilliseconds = 1;
    if (m_pImpl->m_Settings.m_iRetryLongestMilliseconds < m_pImpl->m_Settings.m_iRetryFirstMilliseconds)
        m_pImpl->m_Settings.m_iRetryLongestMilliseconds = m_pImpl->m_Settings.m_iRetryFirstMilliseconds;
    m_pImpl->m_iRetryDelay = m_pImpl->m_Settings.m_iRetryFirstMilliseconds;
}

void CFCMXMPPClient::SetScheduler(IScheduler* scheduler)
{
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    // Setting the same scheduler again must leave its entries alone, since the code below would
    // cancel a pending reconnection.
    if (scheduler == m_pImpl->m_pScheduler)
        return;
    if (scheduler)
        scheduler->AddRef();
    if (m_pImpl->m_pScheduler)
    {
        m_pImpl->m_pScheduler->RemoveTask(m_pImpl->m_pTask, nullptr);
        m_pImpl->m_pScheduler->Release();
        // A reconnection pending on the old scheduler is cancelled, not moved to the new one. The
        // flag has to be cleared with it, or ScheduleReconnection would go on believing that an
        // attempt is under way.
        m_pImpl->m_bReconnectScheduled = false;
    }
    m_pImpl->m_pScheduler = scheduler;
}

bool CFCMXMPPClient::WillLog()
{
    // Also guards against a null logger, so a block behind this test may use m_pxlLogger directly.
    // The client's records all go out with warning severity, which is why one threshold is enough.
    return m_pImpl->m_pxlLogger && m_pImpl->m_pxlLogger->GetLowestLoggerServerity() <= IBaseLogger::SEV_WARNING;
}

void CFCMXMPPClient::SetState(SConnection& connection, EProtocolState state)
{
    connection.m_eState = state;
    // An old connection that is draining or ending must not overwrite the state of the connection
    // that replaced it.
    if (&connection == m_pImpl->m_pCurrent)
        m_pImpl->m_eState = state;
}

CFCMXMPPClient::EProtocolState CFCMXMPPClient::GetState()
{
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    return m_pImpl->m_eState;
}

int CFCMXMPPClient::GetQueuedCount()
{
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    // Messages waiting to be sent. Those already sent and still unanswered are counted by
    // GetUnacknowledgedCount.
    return static_cast<int>(m_pImpl->m_dQueue.size());
}

int CFCMXMPPClient::GetUnacknowledgedCount()
{
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    return static_cast<int>(m_pImpl->m_vSent.size());
}

void CFCMXMPPClient::GetStatistics(SFCMClientStatisticEntry* entry)
{
    if (!entry)
        return;
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    entry->m_sAppName = m_sAppName;
    entry->m_sState = s_vszProtocolStateStrings[m_pImpl->m_eState];
    const std::uint32_t* c = m_pImpl->m_uiCounters;
    // The counters except the reconnections restart at zero when a ready connection is lost, so
    // they are not totals over the client's life.
    entry->m_uiDataMessagesSent = c[C_SENT];
    entry->m_uiAcks = c[C_ACKS];
    entry->m_uiNacks = c[C_NACKS];
    entry->m_uiReceipts = c[C_RECEIPTS];
    entry->m_uiUpstreamMessages = c[C_UPSTREAM];
    entry->m_uiReconnections = c[C_RECONNECTIONS];
    entry->m_uiControlMessages = c[C_CONTROL];
}

// ---- Connections ----

bool CFCMXMPPClient::Connect(INetworkConnectionsProvider* provider)
{
    CFunctionSwitch fs("FCMXC::Connect");
    SDeferred deferred;
    bool started;
    {
        CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
        // A connection still in place is replaced. Its unanswered messages return to the queue and
        // go out once the new connection is ready.
        if (m_pImpl->m_pCurrent)
            DropConnection(*m_pImpl->m_pCurrent, true, deferred);
        m_pImpl->m_pProvider = provider;
        // Allows reconnections again after a Close or a rejected login.
        m_pImpl->m_bFinal = false;
        started = StartConnection();
        // A first attempt that cannot even start is reported to the caller and not retried by the
        // client.
        if (!started)
            m_pImpl->m_eState = PS_INVALID;
    }
    RunDeferred(deferred);
    return started;
}

bool CFCMXMPPClient::StartConnection()
{
    SImpl& d = *m_pImpl;
    if (!d.m_pProvider)
        return false;
    IInternetConnection* raw = d.m_pProvider->CreateConnectionObject();
    if (!raw)
        return false;
    // This reference belongs to the SConnection once it is made. Each failure path below has to
    // release it itself.
    raw->AddRef();
    CStdSecureSession* session = new (std::nothrow) AutoDeleteThreadObjectImpl<CStdSecureSession>();
    if (!session)
    {
        raw->Release();
        return false;
    }
    session->AddRef();
    session->m_bServerRole = false;
    // The session gets its encrypted bytes through this inner reader. The reader made further down
    // sits on the session and delivers the decrypted stream.
    session->SetInternalConnection(raw, new CBufferedConnectionReader(raw, READER_BUFFER_SIZE));
    session->SetLogger(d.m_pxlLogger);
    SConnection* connection = new SConnection();
    connection->m_iId = ++d.m_iLastConnectionId;
    connection->m_piicRaw = raw;
    connection->m_pssSession = session;
    connection->m_pbcrReader = new CBufferedConnectionReader(session, READER_BUFFER_SIZE);
    // Makes deleting the reader disconnect the session, which RunDeferred relies on.
    connection->m_pbcrReader->SetAutoDisconnect(true);
    // Must be set before SetState, which passes on only the state of the current connection.
    d.m_pCurrent = connection;
    SetState(*connection, PS_CONNECTING);
    // Connection events wait for the client mutex, held here: the name to verify is set
    // before the handshake can start.
    bool connected = session->Connect(d.m_Settings.m_sHost.c_str(), true, d.m_Settings.m_iPort, this);
    session->SetPeerHostName(d.m_Settings.m_sVerifyHost.empty() ? d.m_Settings.m_sHost.c_str()
                                                                 : d.m_Settings.m_sVerifyHost.c_str());
    if (!connected)
    {
        if (WillLog())
        {
            CXMLLogMessage record(L"FCM XMPP connection failed to start");
            record.AddParameter(L"Host", d.m_Settings.m_sHost.c_str());
            record.AddParameter(L"Port", d.m_Settings.m_iPort);
            record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        // Nothing has been sent on this connection, so it is taken apart directly and not through
        // DropConnection. The reader goes before the session it reads from.
        d.m_pCurrent = nullptr;
        delete connection->m_pbcrReader;
        session->Release();
        raw->Disconnect();
        raw->Release();
        delete connection;
        return false;
    }
    if (d.m_pScheduler)
    {
        // The entry's reference is taken before Schedule because the task may run and release it
        // at once. If the entry is refused, it is given back here. The delay is widened to long
        // long before the multiplication: 3,000,000 milliseconds times 1000 would not fit a 32-bit
        // int.
        d.m_pTask->AddRef();
        if (!d.m_pScheduler->Schedule(static_cast<long long>(d.m_Settings.m_iReadyTimeoutMilliseconds) * 1000,
                                      "FCM XMPP Ready Deadline", d.m_pTask, nullptr, nullptr, nullptr,
                                      connection->m_iId))
            d.m_pTask->Release();
    }
    return true;
}

void CFCMXMPPClient::ReadyTimeArrived(int connectionId)
{
    CFunctionSwitch fs("FCMXC::RdTA");
    SDeferred deferred;
    {
        CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
        SImpl& d = *m_pImpl;
        SConnection* connection = d.m_pCurrent;
        // A deadline is not cancelled when its connection becomes ready or is replaced, so it must
        // recognise that it is stale. The deadline of connection 3 does nothing once connection 4
        // is current.
        if (!connection || connection->m_iId != connectionId || connection->m_eState == PS_READY || d.m_bFinal)
            return;
        deferred.m_pCallback = d.m_pCallback;
        if (WillLog())
        {
            CXMLLogMessage record(L"FCM XMPP connection not ready in time");
            record.AddParameter(L"Connection", connectionId);
            record.AddParameter(L"State", s_vszProtocolStateStrings[connection->m_eState]);
            record.AddParameter(L"Milliseconds", d.m_Settings.m_iReadyTimeoutMilliseconds);
            record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        if (connection->m_bStarted && connection->m_eState != PS_CONNECTED)
            SendStreamEnd(*connection);
        // The state is not ready here, so this leads to a reconnection after the current delay and
        // leaves the counters as they are.
        HandleConnectionEnd(*connection, deferred);
    }
    RunDeferred(deferred);
}

// Takes a connection out of the client and puts its unanswered messages back in the queue. It
// neither reports the end nor plans a reconnection, which is left to HandleConnectionEnd or the
// caller.
void CFCMXMPPClient::DropConnection(SConnection& connection, bool sendStreamEnd, SDeferred& deferred)
{
    SImpl& d = *m_pImpl;
    if (sendStreamEnd && connection.m_pssSession && connection.m_bStarted)
        SendStreamEnd(connection);
    connection.m_bReading = false;
    if (d.m_pCurrent == &connection)
        d.m_pCurrent = nullptr;
    d.m_vOld.erase(std::remove(d.m_vOld.begin(), d.m_vOld.end(), &connection), d.m_vOld.end());
    // Its unanswered messages go first on the next connection, in their order.
    std::vector<SOutputMessageQueueEntry> back;
    for (auto i = d.m_vSent.begin(); i != d.m_vSent.end();)
    {
        if (i->m_iConnection == connection.m_iId)
        {
            // The entry keeps its number, so it is sent again under the same message id.
            back.push_back(std::move(i->m_Entry));
            i = d.m_vSent.erase(i);
        }
        else
            ++i;
    }
    // Going backwards keeps the order: with 5, 6 and 7 taken back, 7 is pushed first and 5 ends up
    // at the front.
    for (auto i = back.rbegin(); i != back.rend(); ++i)
        d.m_dQueue.push_front(std::move(*i));
    if (!back.empty())
        std::sort(d.m_dQueue.begin(), d.m_dQueue.end(),
                  [](const SOutputMessageQueueEntry& a, const SOutputMessageQueueEntry& b) {
                      // Sent ones (numbered) first in number order; the others keep theirs.
                      if ((a.m_ullNumber == 0) != (b.m_ullNumber == 0))
                          return a.m_ullNumber != 0;
                      return a.m_ullNumber != 0 && a.m_ullNumber < b.m_ullNumber;
                  });
    // Freeing has to wait until the mutex is released. Disconnecting waits for events in other
    // threads, and those may be waiting for this mutex.
    deferred.m_vDrop.push_back(&connection);
}

// Must be called without m_meClient. Connections are freed first, then the collected calls are
// made in the order in which their messages were handled, and the callback is free to call back
// into the client.
void CFCMXMPPClient::RunDeferred(SDeferred& deferred)
{
    for (SConnection* connection : deferred.m_vDrop)
    {
        // The reader disconnects the session, which disconnects the TCP connection and waits
        // until no other thread is inside an event of it.
        delete connection->m_pbcrReader;
        if (connection->m_pssSession)
            connection->m_pssSession->Release();
        if (connection->m_piicRaw)
        {
            connection->m_piicRaw->Disconnect();
            connection->m_piicRaw->Release();
        }
        delete connection;
    }
    deferred.m_vDrop.clear();
    if (!deferred.m_pCallback)
        return;
    for (SDeferred::SCall& call : deferred.m_vCalls)
    {
        if (call.m_bUnreachable)
            deferred.m_pCallback->FCM_DeviceUnreachable(m_sAppName, call.m_sToken);
        else
            deferred.m_pCallback->FCM_MessageFromDevice(m_sAppName, call.m_sToken, call.m_vData.data(),
                                                        static_cast<int>(call.m_vData.size()));
    }
    deferred.m_vCalls.clear();
}

void CFCMXMPPClient::ScheduleReconnection()
{
    SImpl& d = *m_pImpl;
    // One pending attempt at a time. After Close or a rejected login there is none until Connect
    // is called.
    if (d.m_bReconnectScheduled || d.m_bFinal)
        return;
    if (!d.m_pScheduler)
    {
        d.m_eState = PS_DISCONNECTED;
        return;
    }
    // The client reports itself as connecting during the whole delay, although no connection
    // exists yet.
    d.m_eState = PS_CONNECTING;
    const int delay = d.m_iRetryDelay;
    d.m_pTask->AddRef();
    if (!d.m_pScheduler->Schedule(static_cast<long long>(delay) * 1000, "FCM XMPP Reconnect", d.m_pTask, nullptr,
                                  nullptr, nullptr, 0))
    {
        d.m_pTask->Release();
        d.m_eState = PS_DISCONNECTED;
        return;
    }
    d.m_bReconnectScheduled = true;
    // With a first delay of 1000 and a longest of 60000, the waits are 1000, 2000, 4000, 8000,
    // 16000, 32000 and then 60000 each time.
    d.m_iRetryDelay = std::min(delay * 2, d.m_Settings.m_iRetryLongestMilliseconds);
    if (WillLog())
    {
        CXMLLogMessage record(L"FCM XMPP reconnection scheduled");
        record.AddParameter(L"Milliseconds", delay);
        record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
}

void CFCMXMPPClient::ReconnectTimeArrived()
{
    CFunctionSwitch fs("FCMXC::RTA");
    SDeferred deferred;
    {
        CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
        // The entry has been used up. Cleared before the attempt, so that a failed start can
        // schedule the next one.
        m_pImpl->m_bReconnectScheduled = false;
        // A Connect may have installed a connection while the timer was running. That one is kept.
        if (m_pImpl->m_bFinal || m_pImpl->m_pCurrent)
            return;
        if (!StartConnection())
            ScheduleReconnection();
    }
    RunDeferred(deferred);
}

void CFCMXMPPClient::Close()
{
    CFunctionSwitch fs("FCMXC::Close");
    SDeferred deferred;
    {
        CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
        // Set before anything is dropped. It stops later events and timers from starting a
        // connection and stays set until Connect.
        m_pImpl->m_bFinal = true;
        m_pImpl->m_eState = PS_CLOSING;
        if (m_pImpl->m_pCurrent)
            DropConnection(*m_pImpl->m_pCurrent, true, deferred);
        // DropConnection removes the connection from m_vOld, so back() names another one each time
        // and the loop ends.
        while (!m_pImpl->m_vOld.empty())
            DropConnection(*m_pImpl->m_vOld.back(), true, deferred);
        // Removes the pending reconnection and the ready deadlines together, since they share one
        // task object.
        if (m_pImpl->m_pScheduler)
            m_pImpl->m_pScheduler->RemoveTask(m_pImpl->m_pTask, nullptr);
        m_pImpl->m_bReconnectScheduled = false;
    }
    RunDeferred(deferred);
}

// Drops the connections like Close, but leaves m_bFinal alone and does not remove scheduled
// entries. A reconnection that is already pending will therefore still run, while the drop itself
// does not schedule one.
void CFCMXMPPClient::Disconnect()
{
    CFunctionSwitch fs("FCMXC::Disconnect");
    SDeferred deferred;
    {
        CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
        if (m_pImpl->m_pCurrent)
            DropConnection(*m_pImpl->m_pCurrent, true, deferred);
        while (!m_pImpl->m_vOld.empty())
            DropConnection(*m_pImpl->m_vOld.back(), true, deferred);
    }
    RunDeferred(deferred);
}

void CFCMXMPPClient::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                              IInternetConnection* raw, EConversationExtent event,
                                              INetworkConnectionsProvider*)
{
    CFunctionSwitch fs("FCMXC::MCP");
    if (event != CE_START && event != CE_READ && event != CE_END)
        return;
    SImpl* impl = m_pImpl;
    {
        // Counted before waiting for the client mutex, so the destructor also waits for an event
        // that has not got that far yet.
        std::lock_guard<std::mutex> lock(impl->m_mActive);
        ++impl->m_iActive;
    }
    struct SActive
    {
        SImpl* m_pImpl;
        // Runs on each way out, the early returns included, and after RunDeferred because it is
        // declared before the deferred work. Notifying under the lock keeps the destructor from
        // deleting the condition variable while it is in use.
        ~SActive()
        {
            std::lock_guard<std::mutex> lock(m_pImpl->m_mActive);
            if (--m_pImpl->m_iActive == 0)
                m_pImpl->m_cvActive.notify_all();
        }
    } active{impl};
    SDeferred deferred;
    {
        CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
        SImpl& d = *m_pImpl;
        deferred.m_pCallback = d.m_pCallback;
        SConnection* connection = nullptr;
        if (d.m_pCurrent && d.m_pCurrent->m_piicRaw == raw)
            connection = d.m_pCurrent;
        for (SConnection* old : d.m_vOld)
            if (old->m_piicRaw == raw)
                connection = old;
        // An event of a connection that was dropped but is not freed yet. It has nothing left to
        // act on.
        if (!connection)
            return;
        switch (event)
        {
        case CE_START:
            if (connection->m_bStarted)
            {
                // The TLS session gave up and started over underneath: this connection is lost.
                if (WillLog())
                {
                    CXMLLogMessage record(L"FCM XMPP TLS session failed");
                    record.AddParameter(L"Connection", connection->m_iId);
                    record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
                }
                HandleConnectionEnd(*connection, deferred);
                break;
            }
            connection->m_bStarted = true;
            SetState(*connection, PS_CONNECTED);
            // Set before any input is handled, because Read does nothing while it is false.
            connection->m_bReading = true;
            connection->m_xsfFramer.Reset();
            if (WillLog())
                CXMLLogMessage::SendText(d.m_pxlLogger, IBaseLogger::SEV_WARNING, L"Connected to FCM XMPP server.");
            SendStreamIntention(*connection);
            break;
        case CE_READ:
            Read(*connection, deferred);
            break;
        default:
            HandleConnectionEnd(*connection, deferred);
            break;
        }
    }
    RunDeferred(deferred);
}

void CFCMXMPPClient::HandleConnectionEnd(SConnection& connection, SDeferred& deferred)
{
    SImpl& d = *m_pImpl;
    if (WillLog())
    {
        CXMLLogMessage record(L"Disconnected from FCM XMPP server.");
        record.AddParameter(L"Connection", connection.m_iId);
        record.AddParameter(L"State", s_vszProtocolStateStrings[connection.m_eState]);
        record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    // Taken before the drop, which clears m_pCurrent and would make this comparison false.
    const bool current = &connection == d.m_pCurrent;
    const EProtocolState state = connection.m_eState;
    DropConnection(connection, false, deferred);
    if (!current)
    {
        // A drained connection ended: what it left unanswered goes on the current one.
        if (d.m_pCurrent && d.m_pCurrent->m_eState == PS_READY)
            EmptyOutputMessageQueue();
        return;
    }
    // A rejected login is not repeated with the same key. Connect has to be called to try again.
    if (d.m_bFinal || state == PS_AUTHENTICATION_FAILURE)
        return;
    if (state == PS_READY)
    {
        ++d.m_uiCounters[C_RECONNECTIONS];
        // Losing a ready connection counts as a reconnection and restarts the other counters. A
        // connection that failed earlier, for example during authentication, changes none of them.
        for (int i = 0; i < 7; ++i)
            if (i != C_RECONNECTIONS)
                d.m_uiCounters[i] = 0;
        if (!d.m_pScheduler)
        {
            // Without a scheduler: one attempt at once.
            if (!StartConnection())
                d.m_eState = PS_DISCONNECTED;
            return;
        }
    }
    // After a ready connection the delay is the first one again. After failures before ready it is
    // the one that has been growing.
    ScheduleReconnection();
}

// ---- Sending ----

bool CFCMXMPPClient::SendStanza(SConnection& connection, const std::string& text)
{
    if (!connection.m_pssSession || text.empty())
        return false;
    // A partly accepted stanza counts as a failure, since the rest is not sent later.
    return connection.m_pssSession->Send(text.data(), static_cast<int>(text.size()), nullptr) ==
           static_cast<int>(text.size());
}

bool CFCMXMPPClient::SendStreamIntention(SConnection& connection)
{
    // Opens the stream and leaves the element unclosed, because the stanzas that follow are its
    // children and SendStreamEnd closes it. Sent once at the start and once more after
    // authentication.
    std::string text = "<stream:stream to=\"";
    AppendEscaped(text, m_pImpl->m_Settings.m_sServiceDomain);
    text += "\" version=\"1.0\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\">";
    return SendStanza(connection, text);
}

bool CFCMXMPPClient::SendStreamEnd(SConnection& connection)
{
    return SendStanza(connection, STREAM_END);
}

bool CFCMXMPPClient::SendAuthenticationReply(SConnection& connection)
{
    SImpl& d = *m_pImpl;
    const std::string identity = std::to_string(m_llSenderId) + "@" + d.m_Settings.m_sServiceDomain;
    std::string plain;
    // SASL PLAIN wants an authorization identity, a zero byte, the user name, a zero byte and the
    // password. The first is left empty, so the text begins with the zero byte. It must be encoded
    // by its size, as a C string would end right there.
    plain += '\0';
    plain += identity;
    plain += '\0';
    plain += m_sServerKey;
    const std::string encoded =
        mu::Base64Encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    const std::string head = "<auth mechanism=\"PLAIN\" xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">";
    const bool sent = SendStanza(connection, head + encoded + "</auth>");
    // The text carries the key: only its shape is logged.
    std::fill(plain.begin(), plain.end(), '\0');
    if (WillLog())
    {
        CXMLLogMessage record(L"Sending authentication reply");
        record.AddParameter(L"Message", (head + "********</auth>").c_str());
        record.AddParameter(L"Identity", identity.c_str());
        record.AddParameter(L"Result", sent);
        record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return sent;
}

bool CFCMXMPPClient::SendBind(SConnection& connection)
{
    return SendStanza(connection, "<iq type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind></iq>");
}

// Sends one message and gives it its number. The caller decides what becomes of the entry: moved
// to m_vSent on success, kept or discarded on failure.
bool CFCMXMPPClient::SendDataMessageOn(SConnection& connection, SOutputMessageQueueEntry& entry)
{
    SImpl& d = *m_pImpl;
    // Numbered on the first attempt only. An entry that comes back after a failure or a lost
    // connection keeps its id, so an answer can still be matched to it.
    if (entry.m_ullNumber == 0)
        entry.m_ullNumber = ++d.m_ullLastNumber;
    ++d.m_uiCounters[C_SENT];
    CJSONObjectPtr data;
    data.CreateOrUse()->SetStructure();
    // The payload is binary, so it travels as Base64 in a member named data inside the message's
    // data object. HandleMessage reads device messages in the same nested form.
    data.SetValue(L"data", mu::Base64Encode(entry.m_vPayload.data(), entry.m_vPayload.size()));
    CJSONObjectPtr message;
    message.CreateOrUse()->SetStructure();
    message.SetValue(L"to", entry.m_sDeviceToken);
    message.SetValue(L"message_id", d.m_sMessageIdPrefix + std::to_string(entry.m_ullNumber));
    message.SetValue(L"priority", "high");
    // Counted in seconds: the service may hold the message for five minutes for a device it cannot
    // reach.
    message.SetValue(L"time_to_live", 300);
    message.SetValue(L"delivery_receipt_requested", true);
    message.SetValue(L"data", data);
    std::string json;
    message.AppendText(json);
    std::string text = "<message id=\"\"><gcm xmlns=\"google:mobile:data\">";
    // The JSON is full of quotes and may hold markup characters, so it is escaped to become the
    // text of the gcm element.
    AppendEscaped(text, json);
    text += "</gcm></message> ";
    return SendStanza(connection, text);
}

bool CFCMXMPPClient::SendDataMessage(const std::string& token, const void* data, int length)
{
    if (length < 0 || (length > 0 && !data))
        return false;
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    SConnection* connection = m_pImpl->m_pCurrent;
    // This direct way bypasses the queue and its limits. Without a ready connection the message is
    // refused and not kept for later.
    if (!connection || connection->m_eState != PS_READY)
        return false;
    SOutputMessageQueueEntry entry;
    entry.m_sDeviceToken = token;
    entry.m_vPayload.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
    if (!SendDataMessageOn(*connection, entry))
        return false;
    // Once sent it is tracked like a queued message, so a lost connection or a retryable nack puts
    // it in the queue.
    m_pImpl->m_vSent.push_back({std::move(entry), connection->m_iId});
    return true;
}

bool CFCMXMPPClient::AckDataMessage(const std::string& token, const std::string& messageId)
{
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    // Answers on the current connection. The acknowledgements HandleMessage sends itself use the
    // connection the message came on, which may be a draining one.
    SConnection* connection = m_pImpl->m_pCurrent;
    if (!connection || connection->m_eState != PS_READY)
        return false;
    CJSONObjectPtr message;
    message.CreateOrUse()->SetStructure();
    message.SetValue(L"to", token);
    message.SetValue(L"message_id", messageId);
    message.SetValue(L"message_type", "ack");
    std::string json;
    message.AppendText(json);
    std::string text = "<message id=\"\"><gcm xmlns=\"google:mobile:data\">";
    AppendEscaped(text, json);
    text += "</gcm></message> ";
    return SendStanza(*connection, text);
}

bool CFCMXMPPClient::EnqueueDataMessage(const std::string& token, const void* data, int length)
{
    CFunctionSwitch fs("FCMXC::EDM");
    if (length < 0 || (length > 0 && !data))
        return false;
    CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
    SImpl& d = *m_pImpl;
    // Counts waiting messages only, not the unanswered ones. Messages returned by a lost
    // connection are added without this test and can lift the queue above the limit, so new ones
    // are refused until it has fallen below it again.
    if (static_cast<int>(d.m_dQueue.size()) >= MAX_QUEUED_MESSAGES)
    {
        if (WillLog())
        {
            CXMLLogMessage record(L"FCM XMPP output queue full: message dropped");
            record.AddParameter(L"Device_Token", token.c_str());
            record.AddParameter(L"Length", length);
            record.AddParameter(L"Queued", static_cast<int>(d.m_dQueue.size()));
            record.AddParameter(L"Unacknowledged", static_cast<int>(d.m_vSent.size()));
            record.AddParameter(L"State", s_vszProtocolStateStrings[d.m_eState]);
            record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    SOutputMessageQueueEntry entry;
    entry.m_sDeviceToken = token;
    entry.m_vPayload.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
    d.m_dQueue.push_back(std::move(entry));
    // True means accepted, not sent. Without a ready connection the message waits until binding
    // completes.
    if (d.m_pCurrent && d.m_pCurrent->m_eState == PS_READY)
        EmptyOutputMessageQueue();
    return true;
}

int CFCMXMPPClient::EmptyOutputMessageQueue()
{
    SImpl& d = *m_pImpl;
    SConnection* connection = d.m_pCurrent;
    int sent = 0;
    // Sends as long as fewer than the permitted number of messages are unanswered. If that limit
    // were 100 and 98 were outstanding, two would go out, and the next would wait until
    // HandleMessage sees an answer and calls this again.
    while (connection && connection->m_eState == PS_READY && !d.m_dQueue.empty() &&
           static_cast<int>(d.m_vSent.size()) < MAX_UNACKNOWLEDGED_MESSAGES)
    {
        SOutputMessageQueueEntry entry = std::move(d.m_dQueue.front());
        d.m_dQueue.pop_front();
        if (!SendDataMessageOn(*connection, entry))
        {
            // The connection is failing; the message waits for the next one.
            d.m_dQueue.push_front(std::move(entry));
            break;
        }
        d.m_vSent.push_back({std::move(entry), connection->m_iId});
        ++sent;
    }
    return sent;
}

// ---- Reading ----

void CFCMXMPPClient::Read(SConnection& connection, SDeferred& deferred)
{
    SImpl& d = *m_pImpl;
    char buffer[READ_CHUNK];
    // Reads on until the reader has no more to give, so one event can deliver several chunks. The
    // flag is tested each time because handling a chunk may drop the connection.
    while (connection.m_bReading && connection.m_pbcrReader)
    {
        int n = connection.m_pbcrReader->Read(buffer, sizeof(buffer), false);
        if (n <= 0)
            break;
        // False means that the connection has ended. The status check below must then be skipped,
        // or the end would be handled twice.
        if (!HandleServerBytes(connection, buffer, static_cast<size_t>(n), deferred))
            return;
    }
    // A session that failed (a bad record, a server that is not trusted) has stopped reading.
    if (connection.m_bReading && connection.m_pssSession &&
        connection.m_pssSession->GetConnectionStatus() != IConnection::CS_CONNECTION_OPEN)
    {
        if (WillLog())
        {
            CXMLLogMessage record(L"FCM XMPP TLS session failed");
            record.AddParameter(L"Connection", connection.m_iId);
            record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        HandleConnectionEnd(connection, deferred);
    }
}

bool CFCMXMPPClient::HandleServerBytes(SConnection& connection, const char* data, size_t length,
                                       SDeferred& deferred)
{
    SImpl& d = *m_pImpl;
    // A chunk may end in the middle of an element. The framer keeps the beginning, Next gives
    // XI_NONE, and the element comes out once a later chunk completes it. One chunk can equally
    // hold several elements, hence the loop.
    connection.m_xsfFramer.Append(data, length);
    std::string text;
    for (;;)
    {
        CXMPPStreamFramer::EItem item = connection.m_xsfFramer.Next(text);
        if (item == CXMPPStreamFramer::XI_NONE)
            return true;
        if (item == CXMPPStreamFramer::XI_STREAM_HEADER)
        {
            HandleXMLHeader(connection, text);
            continue;
        }
        if (item == CXMPPStreamFramer::XI_ELEMENT)
        {
            HandleInputXML(connection, text, deferred);
            // The element may have ended the connection.
            if (!connection.m_bReading)
                return false;
            continue;
        }
        if (item == CXMPPStreamFramer::XI_STREAM_END)
        {
            HandleXMLTail(connection, deferred);
            return false;
        }
        // Whatever is left here is a framing error. The stream cannot be picked up again after it,
        // so the connection is ended.
        if (WillLog())
        {
            CXMLLogMessage record(L"FCM XMPP framing error");
            record.AddParameter(L"Error", connection.m_xsfFramer.GetError().c_str());
            record.AddParameter(L"Connection", connection.m_iId);
            record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        SendStanza(connection, STREAM_NOT_WELL_FORMED);
        HandleConnectionEnd(connection, deferred);
        return false;
    }
}

// Starts a connection that has no session, socket or reader: its input comes from ReadPlain and
// what it sends goes nowhere. The protocol steps are the same as on a real connection, but no
// ready deadline is scheduled.
void CFCMXMPPClient::StartPlainConnection()
{
    SDeferred deferred;
    {
        CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
        SImpl& d = *m_pImpl;
        if (d.m_pCurrent)
            DropConnection(*d.m_pCurrent, true, deferred);
        d.m_bFinal = false;
        SConnection* connection = new SConnection();
        connection->m_iId = ++d.m_iLastConnectionId;
        d.m_pCurrent = connection;
        connection->m_bStarted = true;
        connection->m_bReading = true;
        SetState(*connection, PS_CONNECTED);
        SendStreamIntention(*connection);
    }
    RunDeferred(deferred);
}

void CFCMXMPPClient::ReadPlain(const char* data, size_t length)
{
    SDeferred deferred;
    {
        CMutexProtection lock(m_pImpl->m_meClient, kWaitForever);
        SImpl& d = *m_pImpl;
        deferred.m_pCallback = d.m_pCallback;
        SConnection* connection = d.m_pCurrent;
        // After a draining notice the plain connection has moved to m_vOld, and the current one,
        // if any, has a session. The bytes still belong to the plain one, so it is looked up
        // there.
        if (!connection || connection->m_pssSession)
        {
            connection = nullptr;
            for (SConnection* old : d.m_vOld)
                if (!old->m_pssSession)
                    connection = old;
        }
        if (connection && connection->m_bReading)
            HandleServerBytes(*connection, data, length, deferred);
    }
    RunDeferred(deferred);
}

void CFCMXMPPClient::HandleXMLHeader(SConnection&, const std::string& text)
{
    if (WillLog())
    {
        CXMLLogMessage record(L"FCM XMPP XML Header");
        record.AddParameter(L"Message", text.c_str());
        record.Send(m_pImpl->m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
}

void CFCMXMPPClient::HandleXMLTail(SConnection& connection, SDeferred& deferred)
{
    if (WillLog())
    {
        CXMLLogMessage record(L"FCM XMPP XML Tail");
        record.AddParameter(L"Message", STREAM_END);
        record.AddParameter(L"Connection", connection.m_iId);
        record.Send(m_pImpl->m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    // The server ended its stream: ours ends too, and the connection with it.
    SendStreamEnd(connection);
    HandleConnectionEnd(connection, deferred);
}

void CFCMXMPPClient::HandleInputXML(SConnection& connection, const std::string& text, SDeferred& deferred)
{
    SImpl& d = *m_pImpl;
    if (WillLog())
    {
        CXMLLogMessage record(L"FCM XMPP XML Message");
        record.AddParameter(L"Message", text.c_str());
        record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    // Parsed inside the stream's own start tag, whose namespace declarations it inherits.
    const std::string document = connection.m_xsfFramer.GetStreamHeader() + text + STREAM_END;
    CEasyXML xml;
    CEasyXMLNode root = xml.LoadFromText(document.data(), static_cast<int>(document.size()));
    CEasyXMLNode element = root.GetFirstChild();
    std::wstring name;
    std::wstring space;
    // The text was framed as an element but did not parse. This is treated like a framing error:
    // stream error, then the end of the connection.
    if (!element.IsValid() || !element.GetName(name, space))
    {
        if (WillLog())
        {
            CXMLLogMessage record(L"FCM XMPP framing error");
            record.AddParameter(L"Error", "element is not well-formed XML");
            record.AddParameter(L"Connection", connection.m_iId);
            record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        SendStanza(connection, STREAM_NOT_WELL_FORMED);
        HandleConnectionEnd(connection, deferred);
        return;
    }
    const bool features = name == L"features" && space == STREAMS_NS;
    // Each step accepts only the element that leads on and ignores others, so a server that never
    // sends it is caught by the ready deadline. Authentication differs: anything but success
    // counts as a rejection.
    switch (connection.m_eState)
    {
    case PS_CONNECTED:
        if (features && element.GetChildByName(L"mechanisms", SASL_NS).IsValid())
        {
            SetState(connection, PS_AUTHENTICATING);
            SendAuthenticationReply(connection);
        }
        break;
    case PS_AUTHENTICATING:
        if (name == L"success" && space == SASL_NS)
        {
            if (WillLog())
                CXMLLogMessage::SendText(d.m_pxlLogger, IBaseLogger::SEV_WARNING, L"FCM XMPP Authentication Success!");
            SetState(connection, PS_AUTHENTICATED);
            // After a successful login XMPP starts a new stream on the same connection. The framer
            // must expect a new header before ours goes out and the server answers.
            connection.m_xsfFramer.RestartStream();
            SendStreamIntention(connection);
        }
        else
        {
            if (WillLog())
                CXMLLogMessage::SendText(d.m_pxlLogger, IBaseLogger::SEV_WARNING, L"FCM XMPP Authentication Failure!");
            SetState(connection, PS_AUTHENTICATION_FAILURE);
            // Set before HandleConnectionEnd, so that no reconnection follows the rejected login.
            if (&connection == d.m_pCurrent)
                d.m_bFinal = true;
            SendStreamEnd(connection);
            HandleConnectionEnd(connection, deferred);
        }
        break;
    case PS_AUTHENTICATED:
        if (features && element.GetChildByName(L"bind", BIND_NS).IsValid())
        {
            if (WillLog())
                CXMLLogMessage::SendText(d.m_pxlLogger, IBaseLogger::SEV_WARNING, L"FCM XMPP Binding.");
            SetState(connection, PS_BIND);
            SendBind(connection);
        }
        break;
    case PS_BIND:
        if (name == L"iq" && element.GetChildByName(L"bind", BIND_NS).IsValid())
        {
            SetState(connection, PS_READY);
            // Reset here and not when the connection opens, so that a server which accepts
            // connections but never completes the login is tried at growing intervals.
            d.m_iRetryDelay = d.m_Settings.m_iRetryFirstMilliseconds;
            if (WillLog())
                CXMLLogMessage::SendText(d.m_pxlLogger, IBaseLogger::SEV_WARNING, L"FCM XMPP Bound.");
            // Sends what piled up while no connection was ready, including messages returned by
            // the one before.
            EmptyOutputMessageQueue();
        }
        break;
    case PS_READY:
    // A draining connection is still read, because answers to messages sent on it arrive there.
    case PS_DRAINING:
        if (name == L"message")
        {
            std::string gcm;
            element.GetChildByName(L"gcm", GCM_NS).GetTextValue(gcm);
            HandleMessage(connection, gcm, deferred);
        }
        break;
    default:
        break;
    }
}

void CFCMXMPPClient::HandleMessage(SConnection& connection, const std::string& gcmText, SDeferred& deferred)
{
    SImpl& d = *m_pImpl;
    CJSONObjectPtr json;
    if (!json.FromText(gcmText.data(), static_cast<int>(gcmText.size())) || json.GetType() != JT_STRUCTURE)
    {
        if (WillLog())
        {
            CXMLLogMessage record(L"FCM XMPP JSON message text parse failure");
            record.AddParameter(L"Message", gcmText.c_str());
            record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return;
    }
    const std::string type = JSONString(json, L"message_type");
    // Control messages come from the service itself and name no sender.
    if (type == "control")
    {
        ++d.m_uiCounters[C_CONTROL];
        if (JSONString(json, L"control_type") == "CONNECTION_DRAINING" && !connection.m_bDraining)
        {
            if (WillLog())
            {
                CXMLLogMessage record(L"FCM XMPP connection draining");
                record.AddParameter(L"Connection", connection.m_iId);
                record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            connection.m_bDraining = true;
            // Done while this is still the current connection, so the client's state shows
            // draining before StartConnection sets it to connecting.
            SetState(connection, PS_DRAINING);
            if (&connection == d.m_pCurrent && !d.m_bFinal)
            {
                // The old connection stays for the answers still due on it; the messages go
                // on a new one.
                d.m_vOld.push_back(&connection);
                // Cleared before the attempt, so that if StartConnection fails early there is no
                // current connection and the scheduled attempt will not be skipped.
                d.m_pCurrent = nullptr;
                ++d.m_uiCounters[C_RECONNECTIONS];
                if (!StartConnection())
                    ScheduleReconnection();
            }
        }
        return;
    }
    const std::string from = JSONString(json, L"from");
    if (from.empty())
        return;
    const std::string messageId = JSONString(json, L"message_id");
    if (type == "ack" || type == "nack")
    {
        SOutputMessageQueueEntry entry;
        bool found = false;
        for (auto i = d.m_vSent.begin(); i != d.m_vSent.end(); ++i)
        {
            // Compared as the full id, prefix included. An answer that matches nothing is still
            // counted below but removes no message.
            if (d.m_sMessageIdPrefix + std::to_string(i->m_Entry.m_ullNumber) == messageId)
            {
                entry = std::move(i->m_Entry);
                d.m_vSent.erase(i);
                found = true;
                break;
            }
        }
        if (type == "ack")
            ++d.m_uiCounters[C_ACKS];
        else
        {
            ++d.m_uiCounters[C_NACKS];
            const std::string error = JSONString(json, L"error");
            // A retry needs the message itself, so a retryable nack for an unknown id falls to the
            // branch below and is reported as a failure.
            if (found && IsRetryableNack(error))
            {
                if (WillLog())
                {
                    CXMLLogMessage record(L"FCM XMPP message to be sent again");
                    record.AddParameter(L"Device_Token", from.c_str());
                    record.AddParameter(L"Error", error.c_str());
                    record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
                }
                // Goes to the front with its number kept, ahead of messages not yet sent.
                d.m_dQueue.push_front(std::move(entry));
            }
            else
            {
                if (WillLog())
                {
                    CXMLLogMessage record(L"FCM XMPP message send failure");
                    record.AddParameter(L"Device_Token", from.c_str());
                    record.AddParameter(L"Error", error.c_str());
                    record.AddParameter(L"Error_Description", JSONString(json, L"error_description").c_str());
                    record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
                }
                // Only noted here. The callback hears of the unreachable device after the mutex
                // has been released.
                deferred.m_vCalls.push_back({true, from, {}});
            }
        }
        // The answer may have made room below the limit of unanswered messages, or put one back in
        // the queue.
        if (d.m_pCurrent && d.m_pCurrent->m_eState == PS_READY)
            EmptyOutputMessageQueue();
        return;
    }
    if (type == "receipt")
    {
        // Only counted. The message left m_vSent when its ack came, so there is nothing to remove.
        ++d.m_uiCounters[C_RECEIPTS];
        return;
    }
    // A device's own message.
    if (!HasMember(json, L"category"))
        return;
    const std::string category = JSONString(json, L"category");
    CJSONObjectPtr payload = json.GetObject(L"data").GetObject(L"data");
    std::string encoded;
    if (payload.GetValue(encoded))
    {
        ++d.m_uiCounters[C_UPSTREAM];
        std::vector<std::uint8_t> bytes;
        // A payload that cannot be decoded is logged and not delivered, but the message is still
        // acknowledged below.
        if (mu::Base64Decode(encoded, bytes))
            deferred.m_vCalls.push_back({false, from, std::move(bytes)});
        else if (WillLog())
        {
            CXMLLogMessage record(L"FCM XMPP data decode error");
            record.AddParameter(L"Category", category.c_str());
            record.AddParameter(L"Device_Token", from.c_str());
            record.AddParameter(L"Data", encoded.c_str());
            record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
    }
    else if (WillLog())
    {
        CXMLLogMessage record(L"FCM XMPP no data in message");
        record.AddParameter(L"Category", category.c_str());
        record.AddParameter(L"Device_Token", from.c_str());
        record.AddParameter(L"Message_Type", type.c_str());
        record.Send(d.m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    // Acknowledged on the connection it came on.
    CJSONObjectPtr ack;
    ack.CreateOrUse()->SetStructure();
    ack.SetValue(L"to", from);
    ack.SetValue(L"message_id", messageId);
    ack.SetValue(L"message_type", "ack");
    std::string ackJSON;
    ack.AppendText(ackJSON);
    std::string stanza = "<message id=\"\"><gcm xmlns=\"google:mobile:data\">";
    AppendEscaped(stanza, ackJSON);
    stanza += "</gcm></message> ";
    // Sent for a missing or undecodable payload too, because the service repeats messages that are
    // not acknowledged. It goes out before the callback gets the data, which waits in the deferred
    // calls.
    SendStanza(connection, stanza);
}

// The hub: packet entry and binary packet dispatch. Every datagram of the server's listeners
// comes through ProcessPacket; every binary packet of a known context, whatever road it came
// by, through ProcessContextPacket.

#include "Hub/MessagingProtocolManagement.h"

#include <cstdio>
#include <string>

#include "Connections/MessagingConnnectionContext.h"
#include "Data/XMLLogMessage.h"
#include "Network/ConnectionsSet.h"
#include "Runtime/Scheduler.h"
#include "Runtime/StateReport.h"
#include "Wire/BatteryStatusReport.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/LocationPacket.h"
#include "Wire/LocationPlaybackPacket.h"
#include "Wire/MediaPacket.h"
#include "Wire/PlaybackMediaPacket.h"
#include "Wire/TrackerPacketFields.h"
#include "Wire/VisualMotionSensing.h"
#include "Wire/WifiStatusPacket.h"

namespace
{

// Lets the long case lists below name the packet types of SBinaryPacketFields briefly.
typedef SBinaryPacketFields SBPF;

// Session flags of type 18.
const unsigned int SESSION_BEGIN = 0x01;
// Tested together with SESSION_RESET in EndOrContinueTraditionalSession: either bit ends the
// session, and a packet with neither is ordinary session data.
const unsigned int SESSION_END = 0x02;
// Besides ending a session, this bit stops ProcessLegacyPacket from answering a packet of an
// unknown sender with another reset.
const unsigned int SESSION_RESET = 0x10;
// A legacy type that is taken and dropped.
const int LEGACY_TYPE_12 = 12;
// Media flag of packets that travel from a monitor to a device.
const unsigned int MEDIA_MONITOR_TO_DEVICE = 0x20;
// Unparsable datagrams up to this size are logged with their bytes.
const int MAX_LOGGED_DATAGRAM = 40;

// The comparison relies on the enum values from BPT_STREAM_DATA to BPT_STREAM_END being one
// unbroken block of stream types. The other three are tested by name, so a new stream type outside
// the block must be added here or ProcessStreamPacket will pass it on as a non-stream packet.
bool IsStreamType(int type)
{
    return (type >= SBPF::BPT_STREAM_DATA && type <= SBPF::BPT_STREAM_END) || type == SBPF::BPT_STREAM_MULTIPLE_ACK ||
           type == SBPF::BPT_STREAM_FEATURES || type == SBPF::BPT_STREAM_ALIVE;
}

// Writes two upper-case digits per byte with no separators, so a datagram of 40 bytes becomes 80
// characters. A length of zero gives an empty text, while a negative one must not be passed,
// because the reservation casts it to size_t.
std::string HexText(const void* data, int length)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    // The bytes are read as unsigned because a negative char, shifted right, would index before
    // the start of DIGITS.
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(static_cast<size_t>(length) * 2);
    for (int i = 0; i < length; ++i)
    {
        // The high half comes first: byte 0xA7 gives index 10, 'A', and then index 7, '7'.
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

// The handler keeps the packet: the pool takes it back when its send completes.
void Keep(SBinaryPacketFields& packet, bool& release)
{
    // Marks the packet for a single send. Clearing the flag afterwards tells the caller not to
    // return it to the pool, which would otherwise happen while the send still uses it.
    packet.m_bpsStatus = BPS_SEND_ONCE;
    release = false;
}

// Sends one packet built from its items to the datagram's sender, from the receiver's socket.
bool SendBack(IPacketsReceiver* receiver, const char* address, int port, SBinaryPacketFields& packet)
{
    // A missing receiver or a receiver that gives no sender ends in false, so callers may pass a
    // null receiver.
    IPacketsSender* sender = receiver ? receiver->CreatePacketsSender() : nullptr;
    if (!sender)
        return false;
    CStickyScope hold(sender);
    sender->SetTarget(address, false, false, port);
    // Only a send of the whole packet counts as success. The packet bytes must already have been
    // built with CreatePacketFromItems, since the items themselves are not looked at here.
    return sender->Send(packet.m_pPacketPtr, packet.m_iPacketLength, nullptr, nullptr) == packet.m_iPacketLength;
}

} // namespace

// ---- Datagram entry ----

void CMessagingProtocolManagement::ProcessPacket(IPacketsReceiver* receiver, INetworkConnectionsProvider* provider,
                                                 const char* senderAddress, int senderPort, const void* data,
                                                 int length, IReturnablePacket* returnable)
{
    CFunctionSwitch fs("MPM::PP");
    // A returnable that is one of the hub's own packets is reused for parsing. With any other
    // kind, or with none, the cast gives null and a packet is taken from the pool further down.
    SBinaryPacketFields* packet = returnable ? dynamic_cast<SBinaryPacketFields*>(returnable) : nullptr;
    // A buffer that is no packet of this hub holds the datagram until the call ends.
    struct SForeignBuffer
    {
        // Null when the buffer is the hub's own packet, because that one is returned through the
        // release flag and must not go back twice.
        IReturnablePacket* m_p;
        ~SForeignBuffer()
        {
            if (m_p)
                m_p->ReturnPacket();
        }
    } foreign{packet ? nullptr : returnable};
    if (m_bShuttingDown || !data || length <= 0 || !senderAddress || !receiver)
    {
        // A packet handed over without a listener (a monitor message's binary data) has no
        // sender to find a context by, nor to answer.
        if (packet)
            packet->ReturnPacket();
        // Only the missing listener is reported; a shutdown or an empty datagram is dropped
        // without a record.
        if (!receiver)
            LogPendingPacketHandler(L"Packets without a datagram listener are not served");
        return;
    }
    // May give null when the pool is exhausted. That is dealt with only after the look-up below,
    // so the arrival is still passed to the connections set.
    if (!packet)
        packet = AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM);

    // The look-up's own reference holds the context for the call.
    CStickyScope contextScope;
    // Stays null for an unknown sender, or when the found context is of another class. The code
    // below treats both as a datagram without a session.
    CMessagingConnnectionContext* context = nullptr;
    if (m_pcsConnections)
        context = dynamic_cast<CMessagingConnnectionContext*>(m_pcsConnections->HandlePacketArrival(
            provider, receiver->GetInterfaceName(), receiver->GetListenAddress(), senderAddress, senderPort, length,
            contextScope));

    // The costly recovery runs only when the ordinary allocation failed; if it fails too, the
    // datagram is dropped.
    if (!packet)
        packet = RecoverDatagramPacket(data, length);
    if (!packet)
        return;

    // The raw datagram is parsed into the packet's items. The error code is kept because the
    // record for an unreadable datagram reports it.
    int error = packet->ReadItemsFromPacket(data, length);
    if (error == SBinaryPacketFields::BPR_OK && packet->m_bPacketValid)
    {
        // The conversation stays locked until the packet has been handled and, if need be,
        // returned, so two input threads cannot work on the same conversation at once. Sessions
        // opened further down take their own lock.
        if (context)
            context->LockConversation();
        // Starts as true, meaning this method returns the packet. A handler that keeps the packet
        // for a send or a task sets it to false, and from then on the packet must not be touched
        // here.
        bool release = true;
        // The order of the attempts matters: stream packets first, then the packets of a known
        // context, then the older session types. Each step is tried only if the one before did not
        // take the packet.
        if (!ProcessStreamPacket(receiver, provider, senderAddress, senderPort, context, packet, release))
        {
            // A context that runs a packet stream expects its packets inside the stream, so a bare
            // packet counts as handled and is dropped. If nobody takes a packet, a reset goes back
            // only to a sender without a context.
            bool handled = false;
            if (context)
                handled = context->HasPacketStream() || ProcessContextPacket(context, *packet, release);
            if (!handled && !ProcessLegacyPacket(receiver, provider, senderAddress, senderPort, context, packet, release) &&
                !context)
                ResetBackUDPSender(receiver, senderAddress, senderPort, packet->m_bptPacketType, length);
        }
        if (release)
            packet->ReturnPacket();
        if (context)
            context->UnlockConversation();
        return;
    }

    // A datagram that is no valid packet of the hub is tried as a tracker packet, read again from
    // the raw bytes. Only when that fails too is it recorded as invalid.
    STrackerPacketFields tracker;
    if (tracker.ReadItemsFromPacket(data, length))
    {
        HandleTrackerPacket(receiver, provider, senderAddress, senderPort, context, tracker);
    }
    else if (unsigned int suppressed = 0; TakesPeerRecord(IBaseLogger::SEV_WARNING, senderAddress, suppressed))
    {
        CXMLLogMessage record(L"Invalid packet received");
        // Adds the number of records held back for this sender since TakesPeerRecord last let one
        // through, so the log still shows how much was left out.
        AddSuppressedParameter(record, suppressed);
        record.AddParameter(L"Sender address", senderAddress);
        record.AddParameter(L"Sender port", senderPort);
        record.AddParameter(L"Type", static_cast<int>(packet->m_bptPacketType));
        record.AddParameter(L"Size", length);
        record.AddParameter(L"Error", error);
        // A datagram of 40 bytes is logged in full; one of 41 is logged by size only.
        if (length <= MAX_LOGGED_DATAGRAM)
            record.AddParameter(L"Buffer", HexText(data, length).c_str());
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    // Reached by tracker packets and invalid ones alike. The return comes last because the record
    // above still reads the packet's type.
    packet->ReturnPacket();
}

// Last resort when the pool has no packet left: it disconnects remote clients, reclaims lost
// packets and tries the allocation once more. Null means that nothing was freed or the second try
// failed, and the caller then drops the datagram.
SBinaryPacketFields* CMessagingProtocolManagement::RecoverDatagramPacket(const void* data, int length)
{
    // Asked once for both records, so the failure and its recovery report are either both written
    // or both left out.
    bool logged = LoggerTakes(IBaseLogger::SEV_ERROR);
    if (logged)
    {
        CXMLLogMessage record(L"Process Packet: binary pool allocation failure");
        record.AddParameter(L"Length", length);
        // The type is taken from the fourth byte of the raw datagram, hence the length test. It is
        // read as signed, so a byte of 0xFF is logged as -1.
        if (length > 3)
            record.AddParameter(L"Type", static_cast<int>(static_cast<const signed char*>(data)[3]));
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
    // The exchange takes the request and clears it in one step, so when several threads run out of
    // packets together only one of them writes the long dump.
    if (m_bPoolDumpWanted.exchange(false) && m_pbppPacketsPool && m_pxlLogger)
        m_pbppPacketsPool->DumpAll(m_pxlLogger);
    int disconnected = DisconnectRemoteClients();
    int recovered = RecoverLostPackets();
    // With nothing disconnected and nothing recovered, a second try would meet the same empty
    // pool, so it is skipped.
    SBinaryPacketFields* packet =
        disconnected + recovered > 0 ? AllocateBinaryPacket(SBinaryPacketFields::BPT_DATAGRAM) : nullptr;
    if (logged)
    {
        CXMLLogMessage record(L"Packet allocation error recovery report");
        record.AddParameter(L"Disconnected", disconnected);
        record.AddParameter(L"Recovered", recovered);
        record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
    }
    return packet;
}

void CMessagingProtocolManagement::LogReceivedStreamPacket(IBaseLogger::Severity severity, const wchar_t* text,
                                                           const char* address, int port, bool acceptance)
{
    // Every caller logs for a datagram a peer sent: bounded per sender.
    std::string sender = address ? address : "";
    unsigned int suppressed = 0;
    // The text is tested first, so a call without one does not use up the sender's share of
    // records.
    if (!text || !TakesPeerRecord(severity, sender, suppressed))
        return;
    CXMLLogMessage record(text);
    // Widens the address character by character, which is right for the plain ASCII of a numeric
    // address.
    record.AddParameter(L"Sender address", std::wstring(sender.begin(), sender.end()).c_str());
    record.AddParameter(L"Sender port", port);
    record.AddParameter(L"Acceptance", acceptance);
    AddSuppressedParameter(record, suppressed);
    record.Send(m_pxlLogger, severity);
}

// Reserves a place in the count, builds a context, starts its sender and only then makes it known
// to the connections set. Null means no connections set or receiver, the limit reached, or a
// sender that could not be started. On success the caller's scope holds the context.
CMessagingConnnectionContext* CMessagingProtocolManagement::OpenDatagramSession(
    IPacketsReceiver* receiver, INetworkConnectionsProvider* provider, const char* address, int port,
    EConnectionFormat format, const wchar_t* text, CStickyScope& scope)
{
    CFunctionSwitch fs("MPM::ODS");
    if (!m_pcsConnections || !receiver)
        return nullptr;
    // A count is reserved first, so that starts on several input threads cannot pass the bound.
    int limit = m_iMaxUnidentifiedSessions.load();
    // With a limit of 3 and three sessions open, the next start raises the count to 4, which is
    // above 3, and must take it back. Testing first and counting afterwards would let two threads
    // pass with the same last place.
    if (++*m_spUnidentifiedSessions > limit)
    {
        --*m_spUnidentifiedSessions;
        unsigned int suppressed = 0;
        if (TakesPeerRecord(IBaseLogger::SEV_WARNING, address ? address : "", suppressed))
        {
            CXMLLogMessage record(L"Unidentified datagram sessions limit reached");
            record.AddParameter(L"Sender address", address);
            record.AddParameter(L"Sender port", port);
            record.AddParameter(L"Limit", limit);
            AddSuppressedParameter(record, suppressed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return nullptr;
    }
    // Holds the new context while it is set up; on an early return nothing else keeps it.
    CStickyScope contextScope;
    CMessagingConnnectionContext* context = NewConnectionContext(true, contextScope);
    context->SetUDPContextParameters(this, true, address, address, port, m_pxlLogger, provider, format);
    // The context keeps the listener's own address and port, so that its answers can leave from
    // the endpoint the peer wrote to.
    context->SetLocalUDPContextParameters(receiver->GetListenAddress(), receiver->GetPortNumber());
    context->SetInterfaceName(receiver->GetInterfaceName());
    bool startConversation = false;
    if (!context->InitPacketsSender(startConversation))
    {
        // The count has not been handed to the context yet, so this path must lower it itself.
        --*m_spUnidentifiedSessions;
        context->ReleaseResources();
        return nullptr;
    }
    // From here the context is tied to the shared counter. An exit added below this line must not
    // lower the count by hand, or the session would be subtracted twice.
    context->CountUnidentifiedDatagramSession(m_spUnidentifiedSessions);
    context->SetDisconnectionTime(DEFAULT_DISCONNECTION_TIME, true);
    // Comes after the sender and the time limit are set, because once the context is in the set
    // other threads can find it and use it.
    m_pcsConnections->AddConnectionContext(context);
    context->LogPacketSessionBeginning(text);
    // The local scope ends with this method; this assignment is what keeps the context alive for
    // the caller.
    scope.Assign(context);
    return context;
}

// ---- Packet-stream packets ----

bool CMessagingProtocolManagement::ProcessStreamPacket(IPacketsReceiver* receiver,
                                                       INetworkConnectionsProvider* provider, const char* address,
                                                       int port, CMessagingConnnectionContext* context,
                                                       SBinaryPacketFields* packet, bool& release)
{
    // The type is saved because the packet may be rewritten as a reset below, while the records
    // must name the original one. False is returned only for a type outside the packet stream; a
    // stream packet ends here even when it is dropped.
    int type = packet->m_bptPacketType;
    if (!IsStreamType(type))
        return false;
    if (context)
    {
        // The context decides through release whether it keeps the packet. ProcessPacket has
        // already locked its conversation.
        context->HandleConnectionPacket(packet, release);
        return true;
    }
    // A reset is never answered, or two ends that both lack a context would send resets to each
    // other without end.
    if (type == SBPF::BPT_STREAM_RESET)
        return true;
    // The only stream packet that may open a session; the others from an unknown sender get a
    // reset.
    if (type == SBPF::BPT_STREAM_CLIENT_START)
    {
        CStickyScope scope;
        CMessagingConnnectionContext* session = OpenDatagramSession(
            receiver, provider, address, port, ECF_UNKNOWN, L"Binary Packet Stream Session Beginning", scope);
        if (session)
        {
            // The session is already in the connections set, so another thread may reach it with
            // the peer's next datagram. The lock keeps the first packet's handling whole.
            CMessagingConnnectionContext::CConversationLock lock(*session);
            session->HandleConnectionPacket(packet, release);
        }
        // True is returned also when no session could be opened, so a refused start gets no reset.
        return true;
    }
    // Rewritten in place as a reset of the same session, no longer than the packet was.
    packet->m_bptPacketType = SBPF::BPT_STREAM_RESET;
    // The payload and the monitor IDs are emptied before the bytes are built again; the remaining
    // items, which identify the session to the peer, stay as received.
    packet->m_pPayloadPtr = nullptr;
    packet->m_iPayloadLength = 0;
    packet->m_vMonitorIDs.clear();
    if (packet->CreatePacketFromItems())
    {
        // The reset goes out whether or not the record below is taken. Since release stays true,
        // ProcessPacket returns the packet afterwards.
        SendBack(receiver, address, port, *packet);
        unsigned int suppressed = 0;
        if (TakesPeerRecord(IBaseLogger::SEV_WARNING, address ? address : "", suppressed))
        {
            CXMLLogMessage record(L"Sending packet stream reset due to missing context");
            record.AddParameter(L"Original-Type", type);
            record.AddParameter(L"Sender address", address);
            record.AddParameter(L"Sender port", port);
            AddSuppressedParameter(record, suppressed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
    }
    else if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Stream reset packet creation failure");
        record.AddParameter(L"Original-Type", type);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return true;
}

// ---- Older session packets ----

bool CMessagingProtocolManagement::ProcessLegacyPacket(IPacketsReceiver* receiver,
                                                       INetworkConnectionsProvider* provider, const char* address,
                                                       int port, CMessagingConnnectionContext* context,
                                                       SBinaryPacketFields* packet, bool&)
{
    CFunctionSwitch fs("MPM::PLP");
    // The received length is the measure for the answers below: an echo reply may not exceed it,
    // and ResetBackUDPSender gets it as well.
    int length = packet->m_iPacketLength;
    // The cast lets LEGACY_TYPE_12, a plain int, stand among the enum's cases.
    switch (static_cast<int>(packet->m_bptPacketType))
    {
    case SBPF::BPT_CONNECTION_TOKEN_TEST:
    {
        // Holds the token's owner for the whole case, since the scope of the look-up ends with the
        // inner block.
        CStickyScope tokenScope;
        CMessagingConnnectionContext* owner = nullptr;
        if (m_pcsConnections)
        {
            CStickyScope found;
            owner = dynamic_cast<CMessagingConnnectionContext*>(
                m_pcsConnections->GetContextByToken(static_cast<int>(packet->m_uiConnectionToken), found));
            if (owner)
                tokenScope.Assign(found.m_p);
        }
        if (!owner)
        {
            LogReceivedStreamPacket(IBaseLogger::SEV_WARNING, L"Connection token rejected", address, port, false);
            LogReceivedStreamPacket(IBaseLogger::SEV_WARNING, L"No context match for token", address, port, true);
            // A wrong token still counts as handled, so ProcessPacket sends no reset for it.
            return true;
        }
        // A token opens the datagram path of a connection whose peer opens one so, once: a
        // web, RTSP, RTMP or datagram session's token, or one whose path is taken already
        // (but from that path itself), takes nothing.
        bool own = context == owner;
        // A repeated test from the path already bound finds own true and goes on to be answered
        // again. The same token from another address, once a test was received, is rejected.
        if (!owner->ExpectsDatagramPath() || (!own && owner->IsTokenTestReceived()))
        {
            LogReceivedStreamPacket(IBaseLogger::SEV_WARNING, L"Connection token rejected", address, port, false);
            return true;
        }
        LogReceivedStreamPacket(IBaseLogger::SEV_UNDEFINED, L"Connection token test packet received", address, port,
                                true);
        // The sender's address may still belong to another datagram session. That session is
        // disconnected, because the address now becomes the path of the token's owner.
        if (context && !own && context->GetChannelKind() == CMessagingConnnectionContext::CK_UDP)
            context->Disconnect();
        // The path is set up only when this call reports true; otherwise the code goes straight to
        // the answer below.
        if (owner->SetTokenTestReceived())
        {
            if (owner->IsAccepted())
            {
                // The target and interface must be set before InitPacketsSender, which starts the
                // sender towards them.
                owner->SetUDPTarget(address, port, false);
                owner->SetInterfaceName(receiver ? receiver->GetInterfaceName() : L"");
                bool startConversation = false;
                owner->InitPacketsSender(startConversation);
            }
            ProceedWithConnectionParametersReady(owner);
        }
        // Outside the block above, so a peer that repeats its test because the answer was lost
        // gets another one.
        if (owner->IsAccepted())
            owner->SendConnectionTokenPacket();
        return true;
    }
    case LEGACY_TYPE_12:
    case SBPF::BPT_ECHO_REPLY:
        return true;
    case SBPF::BPT_COMPRESSED_MESSAGE:
        // One complete message.
        packet->m_uiFlags = 0;
        // The session code at the end of this method passes its packets to the same handler.
        // Clearing index, flags and acknowledged value keeps this packet from being taken for a
        // part of such a session.
        packet->m_uiPacketIndex = 0;
        packet->m_uiAcknowledgedValue = 0;
        if (context)
        {
            context->HandleCompressedMessagePacket(*packet);
        }
        else
        {
            LogReceivedStreamPacket(IBaseLogger::SEV_WARNING, L"Packet Message Ignored", address, port, false);
            ResetBackUDPSender(receiver, address, port, packet->m_bptPacketType, length);
        }
        return true;
    case SBPF::BPT_ECHO_REQUEST:
    {
        // The answer is built in a local packet, so the pool is not needed and the request stays
        // unchanged until ProcessPacket returns it.
        SBinaryPacketFields answer;
        answer.m_bptPacketType = SBPF::BPT_ECHO_REPLY;
        // No reply longer than the request is sent: if the reply needed 16 bytes and the request
        // had 12, nothing would go out.
        if (answer.CreatePacketFromItems() && answer.m_iPacketLength <= length)
            SendBack(receiver, address, port, answer);
        return true;
    }
    case SBPF::BPT_COMPRESSED_MESSAGE_PART:
        // Leaves the switch for the session code below; the other cases return from inside it.
        break;
    default:
        return false;
    }

    // Type 18: a traditional packet session.
    unsigned int flags = packet->m_uiFlags;
    // Without the begin flag a packet can only continue or end a known session. For an unknown
    // sender, flags of 0x02 bring a reset back, while 0x10 is dropped in silence.
    if (!(flags & SESSION_BEGIN))
    {
        if (context)
            EndOrContinueTraditionalSession(context, packet, address, port);
        else if (!(flags & SESSION_RESET))
            ResetBackUDPSender(receiver, address, port, packet->m_bptPacketType, length);
        return true;
    }
    // Only the start of a session is tested against this setting; packets without the begin flag
    // have already left above.
    if (!m_bAllowInsecureConnections.load())
    {
        LogReceivedStreamPacket(IBaseLogger::SEV_WARNING, L"Insecure packet connection ignored", address, port, false);
        return true;
    }
    if (!context)
    {
        CStickyScope scope;
        CMessagingConnnectionContext* session = OpenDatagramSession(
            receiver, provider, address, port, ECF_VUZ_BINARY_ZLIB, L"Traditional Packet Session Beginning", scope);
        if (session)
        {
            // As with a new stream session, the context is already known to other threads and
            // needs its own lock before the first packet is handled.
            CMessagingConnnectionContext::CConversationLock lock(*session);
            EndOrContinueTraditionalSession(session, packet, address, port);
        }
        return true;
    }
    // A begin packet for such a context is taken and dropped, so a session in this state is not
    // restarted.
    if (context->GetConnectionIndex() > 1)
        return true;
    // The old conversation must be ended before the same context is given new parameters. If the
    // termination is refused, the session stays as it is.
    if (!HandleConnectionTermination(*context))
        return true;
    context->SetUDPContextParameters(this, true, address, address, port, m_pxlLogger, provider, ECF_VUZ_BINARY_ZLIB);
    context->SetLocalUDPContextParameters(receiver ? receiver->GetListenAddress() : nullptr,
                                          receiver ? receiver->GetPortNumber() : 0);
    context->SetInterfaceName(receiver ? receiver->GetInterfaceName() : L"");
    context->LogPacketSessionBeginning(L"Traditional Packet Session Restarting");
    bool startConversation = false;
    // The begin packet then takes the same road as any later one, so data, an end flag or a reset
    // flag in it still has its effect.
    if (context->InitPacketsSender(startConversation))
        EndOrContinueTraditionalSession(context, packet, address, port);
    return true;
}

void CMessagingProtocolManagement::EndOrContinueTraditionalSession(CMessagingConnnectionContext* context,
                                                                   SBinaryPacketFields* packet, const char* address,
                                                                   int port)
{
    unsigned int flags = packet->m_uiFlags;
    // Reset outranks end in the log: flags of 0x12 carry both bits but are recorded as a reset
    // only.
    if (flags & SESSION_RESET)
        LogReceivedStreamPacket(IBaseLogger::SEV_WARNING, L"Reset packet received", address, port, false);
    else if (flags & SESSION_END)
        LogReceivedStreamPacket(IBaseLogger::SEV_WARNING, L"End Session packet received", address, port, false);
    // With neither bit set, for example flags of 0 or 0x01, the packet is data and goes to the
    // message handler.
    if (!(flags & (SESSION_RESET | SESSION_END)))
    {
        context->HandleCompressedMessagePacket(*packet);
        return;
    }
    if (!HandleConnectionTermination(*context))
        return;
    // An accepted session is simply released, since the peer is the one to open it again. The
    // steps after this block are for connections that this side started.
    if (context->IsAccepted())
    {
        if (m_pcsConnections)
            m_pcsConnections->ReleaseConnectionContext(context);
        return;
    }
    // A connection that was turned away after at most one sent packet is not started again, which
    // keeps a peer that refuses at once from causing an endless round of restarts.
    if (context->GetSentSummary()->m_ullTotalPackets <= 1)
        return;
    CStickyScope connectionScope;
    // Where a connection object exists it is disconnected and nothing is scheduled here; only a
    // context without one is restarted directly.
    IInternetConnection* connection = context->GetConnection(connectionScope);
    if (connection)
    {
        connection->Disconnect();
        return;
    }
    // The old conversation state has to go before the new start is scheduled, or the start could
    // run on top of it.
    context->ResetConversation();
    context->ScheduleStartClientConversation();
}

// ---- Dispatch by type ----

bool CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnnectionContext* context,
                                                        SBinaryPacketFields& packet, bool& release)
{
    CFunctionSwitch fs("MPM::PCP");
    // On return, true in release means the caller returns the packet and false that someone else
    // now does. The result is a separate matter: false stands only for a missing context or an
    // unlisted type, while a packet refused for lack of access still gives true and is dropped.
    release = true;
    if (!context)
        return false;
    int device = static_cast<int>(packet.m_uiDeviceID);
    // True when the packet carries the connection's own index in the device field, so the node
    // speaks for itself and needs no device check.
    bool node = packet.m_uiDeviceID == static_cast<unsigned int>(context->GetIndex());
    switch (packet.m_bptPacketType)
    {
    case SBPF::BPT_VIDEO:
    case SBPF::BPT_AUDIO:
    case SBPF::BPT_ECG:
    case SBPF::BPT_DIAGNOSTIC:
    case SBPF::BPT_TEMPERATURE:
    case SBPF::BPT_SERIAL_PORT:
        HandleBinaryMediaPacket(context, packet, release);
        return true;
    case SBPF::BPT_MONITOR_TO_SERVER_TEST:
    case SBPF::BPT_TEST_TO_MONITOR:
    case SBPF::BPT_RT_MEDIA_FEEDBACK:
    case SBPF::BPT_KEEP_ALIVE:
        // Taken without further work; returning true keeps them from being tried as older session
        // packets.
        return true;
    case SBPF::BPT_PLAYBACK_VIDEO:
    case SBPF::BPT_PLAYBACK_AUDIO:
    case SBPF::BPT_PLAYBACK_END:
    {
        // Playback may come from the node itself or from a connection entitled to speak for the
        // device.
        if (!node && !VerifyContextForDevice(device, context))
            return true;
        SPlaybackMediaPacket media;
        if (packet.GetPlaybackMediaPacket(media))
            SendPlaybackPacket(media, packet, release);
        return true;
    }
    case SBPF::BPT_MAINTENANCE_REQUEST:
        context->HandleMaintenanceRequestPacket();
        return true;
    case SBPF::BPT_NODE_FILE_BLOCK:
    case SBPF::BPT_NODE_BLOCKS_SENT:
        HandleDownloadPacket(context, packet, release);
        return true;
    case SBPF::BPT_DEVICE_FILE_BLOCK:
    case SBPF::BPT_FILE_TRANSFER_ERROR:
    case SBPF::BPT_DEVICE_BLOCKS_SENT:
        // A node's file error names no device: its download agent must be bound to this
        // connection instead.
        if (!(packet.m_bptPacketType == SBPF::BPT_FILE_TRANSFER_ERROR && device == 0 && packet.m_vMonitorIDs.empty()) && !node &&
            !VerifyContextForDevice(device, context))
            return true;
        // Without monitor IDs the file is meant for the server's own downloads; with them the
        // packet is passed on to the monitors named.
        if (packet.m_vMonitorIDs.empty())
            HandleDownloadPacket(context, packet, release);
        else
            RelayDeviceFilePacketToMonitor(packet, release);
        return true;
    case SBPF::BPT_LOCATION:
    case SBPF::BPT_TIMED_LOCATION:
    case SBPF::BPT_GLOBAL_TIME_LOCATION:
    {
        // The check comes before the position is read and stored, so a connection cannot move a
        // device that is not its own.
        if (!VerifyContextForDevice(device, context))
            return true;
        SLocationPacket location;
        packet.GetLocationPacket(location);
        // Must come before the distribution. With no monitors connected the packet is completed
        // inside that call, and a release still true would return it a second time. The same order
        // holds for the other device packets below.
        Keep(packet, release);
        DistributeDeviceLocation(location, &packet, true);
        return true;
    }
    case SBPF::BPT_SIGNAL_QUALITY:
        if (!VerifyContextForDevice(device, context))
            return true;
        Keep(packet, release);
        DistributeDeviceSignalQuality(&packet, true);
        return true;
    case SBPF::BPT_AUDIO_OUT:
    case SBPF::BPT_VIDEO_OUT:
    case SBPF::BPT_SERIAL_PORT_OUT:
    {
        // These types need the direction flag as well as active access to the device; without
        // either the packet is dropped.
        if (!(packet.m_uiFlags & MEDIA_MONITOR_TO_DEVICE) ||
            !IsDeviceAccessSufficient(device, context, EDAL_LEVEL_ACTIVE))
            return true;
        SMediaPacket media;
        if (!packet.GetMediaPacket(media))
            return true;
        Keep(packet, release);
        // False means the packet was not taken, so the duty to return it comes back to the caller.
        if (!DistributeMediaToDevice(media, &packet))
            release = true;
        return true;
    }
    case SBPF::BPT_PING:
        // A token the context does not accept gets no pong.
        if (!context->SetContextPingTokenReceived(packet.m_uiTransferID))
            return true;
        // The ping is turned into its own answer: only the type changes, so the transfer ID goes
        // back as the token the peer can match.
        packet.m_bptPacketType = SBPF::BPT_PONG;
        if (packet.CreatePacketFromItems())
        {
            // One transport is counted because there is one send, whose completion then finishes
            // the packet. The count must be set before the send, which may complete at once.
            packet.m_iPendingTransports = 1;
            Keep(packet, release);
            // The packet is its own completion handler: it goes back to the pool then.
            context->SendPacketWithHandler(&packet, &packet, true);
        }
        return true;
    case SBPF::BPT_PONG:
        context->SetContextPongTokenReceived(packet.m_uiTransferID);
        return true;
    case SBPF::BPT_GPS_SATELLITES_COUNT:
        if (!VerifyContextForDevice(device, context))
            return true;
        Keep(packet, release);
        // The count is read from the packet before the call, since the packet may already be back
        // in the pool when the call returns.
        DistributeDeviceGPSSatellitesCount(device, static_cast<int>(packet.m_uiSatellitesCount), &packet, true);
        return true;
    case SBPF::BPT_BATTERY_STATUS:
    {
        SBatteryStatusReport report;
        // The device check runs first, so a report from the wrong connection is not even decoded.
        if (!VerifyContextForDevice(device, context) || !packet.GetBatteryStatusReport(report))
            return true;
        Keep(packet, release);
        DistributeDeviceBatteryStatusReport(report, &packet, true);
        return true;
    }
    case SBPF::BPT_MINUTES_ALIVE:
        if (!VerifyContextForDevice(device, context))
            return true;
        // The monitor handlers would hear of the alive time first; none are kept yet.
        Keep(packet, release);
        DistributeDevicePacketToRemoteMonitors(device, &packet, EDF_VIEW_TIME_ALIVE, true);
        return true;
    case SBPF::BPT_PLAYBACK_LOCATION:
    {
        // Kind 1 is checked as device playback and kind 2 must carry the connection's own index.
        // Any other value, such as 0 or 3, is refused.
        bool allowed = packet.m_uiPlaybackKind == 1   ? VerifyContextForDevice(device, context)
                       : packet.m_uiPlaybackKind == 2 ? node
                                                      : false;
        SLocationPlaybackPacket location;
        if (allowed && packet.GetPlaybackLocationPacket(location))
            SendPlaybackLocation(location, packet, release);
        return true;
    }
    case SBPF::BPT_REQUEST_SEQUENCE:
    case SBPF::BPT_BLOCK_RECEIVED:
    case SBPF::BPT_BLOCKS_RECEIVED:
        HandleFileBlocksReceivedPacket(packet, context);
        return true;
    case SBPF::BPT_VIDEO_ENCODER_STATUS:
        // The device status records of registered devices are not kept yet: no device passes
        // the check.
        if (!VerifyContextForDevice(device, context))
            return true;
        Keep(packet, release);
        DistributeDevicePacketToRemoteMonitors(device, &packet, EDF_WATCH_VIDEO, true);
        return true;
    case SBPF::BPT_WIFI_STATUS:
    {
        SWifiStatusPacket status;
        if (!VerifyContextForDevice(device, context) || !packet.GetWIFIStatus(status))
            return true;
        Keep(packet, release);
        DistributeDeviceWifiStatus(status, &packet, true);
        return true;
    }
    case SBPF::BPT_MISSING_PACKETS:
    {
        // Passive access is enough to ask for missing packets, while sending media to a device
        // needs the active level.
        if (!IsDeviceAccessSufficient(device, context, EDAL_LEVEL_PASSIVE))
            return true;
        IScheduler* scheduler = GetSendingScheduler();
        // The task reads the report after the datagram's buffer is reused.
        if (!packet.MakeInternalBufferPacket())
            return true;
        release = false;
        // The task is given the context's index and not its pointer, so it does not rely on the
        // context still being there when it runs. Without a scheduler, or if it refuses the task,
        // the packet falls back to the caller.
        if (!scheduler || !scheduler->Schedule(0, "resend missing packets", &m_stmResendTask, nullptr, nullptr,
                                               &packet, context->GetIndex()))
            release = true;
        return true;
    }
    case SBPF::BPT_MISSING_LOCATION:
        if (!VerifyContextForDevice(device, context))
            return true;
        Keep(packet, release);
        DistributeMissingDeviceLocation(device, &packet, true);
        return true;
    case SBPF::BPT_VISUAL_MOTION_SENSING:
    {
        SVisualMotionSensing sensing;
        if (!VerifyContextForDevice(device, context) || !packet.GetVisualMotionSensing(sensing))
            return true;
        Keep(packet, release);
        DistributeVisualMotionSensing(sensing, &packet, true);
        return true;
    }
    case SBPF::BPT_MONITOR_TO_DEVICE:
    {
        if (!IsDeviceAccessSufficient(device, context, EDAL_LEVEL_ACTIVE))
            return true;
        CStickyScope channelScope;
        if (!context->GetMonitorChannel(channelScope))
            return true;
        // Monitor channels do not exist yet, so no packet reaches this point.
        LogPendingPacketHandler(L"Packets from monitors to devices are not forwarded yet");
        return true;
    }
    case SBPF::BPT_DEVICE_TO_MONITOR:
        if (!VerifyContextForDevice(device, context))
            return true;
        SendDevicePacketToMonitor(packet, release);
        return true;
    default:
        // False sends the packet on to ProcessLegacyPacket when it came as a datagram, and leads
        // to a warning when it came as an external message.
        return false;
    }
}

// ---- External messages ----

bool CMessagingProtocolManagement::ProcessExternalBinaryMessage(CMessagingConnnectionContext* context,
                                                                const void* data, int length)
{
    // The first byte alone picks the reader: 'V' for a binary packet, 'x' (0x78, the usual first
    // byte of a zlib stream) for compressed data and '<' for XML. No stream or older session
    // handling is tried on this road.
    CFunctionSwitch fs("MPM::PEBM");
    if (!data || length <= 0)
        return false;
    const char* bytes = static_cast<const char*>(data);
    bool handled = false;
    if (context)
    {
        switch (bytes[0])
        {
        case 'V':
        {
            SBinaryPacketFields* packet = AllocateBinaryPacket(SBinaryPacketFields::BPT_EXTERNAL_MESSAGE);
            // An empty pool ends in the failure record below; the recovery used for datagrams is
            // not started here.
            if (!packet)
                break;
            bool release = true;
            // The three conditions run in this order, and the last one moves the bytes into the
            // packet's own buffer. A handler may keep the packet after this call, when the
            // caller's data is no longer there.
            if (packet->ReadItemsFromPacket(data, length) == SBinaryPacketFields::BPR_OK && packet->m_bPacketValid &&
                packet->MakeInternalBufferPacket())
                handled = ProcessContextPacket(context, *packet, release);
            // Still true if parsing or copying failed, so those paths return the packet too.
            if (release)
                packet->ReturnPacket();
            break;
        }
        case 'x':
            handled = context->HandleExternalCompressedMessage(bytes, length);
            break;
        case '<':
            handled = context->HandleExternalXML(bytes, length);
            break;
        default:
            break;
        }
    }
    // Also reached without a context, when the message was not examined at all.
    if (!handled && LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(L"Failed to handle external binary message");
        // Read as signed, so a first byte of 0xFF appears in the log as -1.
        record.AddParameter(L"First-Char", static_cast<int>(static_cast<signed char>(bytes[0])));
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    return handled;
}

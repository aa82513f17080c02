// Connection context: the send path. Raw stream writes and their copy-and-wait mode, XML
// messages and protocol records by format, binary packets as datagrams or framed stream
// messages, packets scheduled on the sending thread, completions, device introductions, the
// graceful end and the ring of sent texts.

#include "Connections/MessagingConnnectionContext.h"

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "Data/EasyXML.h"
#include "Data/XMLAble.h"
#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionsHub.h"
#include "Connections/MessageCarrying.h"
#include "Network/BinaryMessageWriter.h"
#include "Network/TrailingBuffersProvider.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Runtime/StateReport.h"
#include "Wire/BinaryPacketFields.h"

namespace
{

// Takes outgoing bytes, XML texts and binary packets down to a stream connection, a packets
// sender, a web socket, the hub's FCM queue or an external writer. XML text is routed by
// connection format; packets are routed by channel kind first, and framed ones then by format.
// When the transport does not copy its blocks and the caller gave no handler, the block is copied
// and the context itself waits for the completion, holding a reference to itself meanwhile. Stream
// writes also keep the drained flag, which decides when the next pending device is introduced.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
// Protocol overhead counted per complete write.
const int STREAM_WRITE_OVERHEAD = 40;
// A 100-byte datagram is therefore counted as 128 bytes sent, and a 100-byte stream write as 140.
const int DATAGRAM_OVERHEAD = 28;
// Magic and payload length in front of a framed packet.
const int FRAME_HEADER_SIZE = 8;
// Flags of device introductions.
const unsigned DEVICE_INTRODUCTION_FLAGS = 4;

// Tells the handler (when there is one) that the send failed.
void Fail(IDataTransportHandler* handler, const void* data, int result)
{
    if (handler)
        handler->HandleTransportDone(data, 0, result);
}

// Fails the send with the code, kept in failure; no bytes went.
int Refuse(IDataTransportHandler* handler, const void* data, int code, int& failure)
{
    // The code is stored even without a handler, so a caller that has none can still learn the
    // reason. The 0 returned is the byte count of the packet methods, which lets them refuse in a
    // single return statement.
    failure = code;
    Fail(handler, data, code);
    return 0;
}

} // namespace

// ---- Copy-and-wait ----

CMessagingConnnectionContext::ECopyStart CMessagingConnnectionContext::BeginCopyAndWait(int source, const void* data,
                                                                                       int length, const void*& copy,
                                                                                       unsigned int& serial)
{
    // Stream and datagram copies share one source field, so a copy of either kind makes the next
    // request return CS_BUSY until the field is cleared. The check, the copy and the claim happen
    // under one lock; otherwise two threads could both find the field free and both claim it.
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    if (m_iTransportSource != TS_NONE)
        return CS_BUSY;
    // Datagram copies use block 1 and stream copies block 0.
    CMemBlockPtr& block = m_mbpOutputBlocks[source == TS_DATAGRAM_COPY ? 1 : 0];
    unsigned char* bytes = block.ResizeIfNeeded(static_cast<unsigned int>(length));
    // The source is only taken once the copy exists, so a failed copy blocks nothing.
    if (!bytes)
        return CS_NO_BLOCK;
    std::memcpy(bytes, data, static_cast<size_t>(length));
    m_iTransportSource = source;
    // The serial names this one send, so that EndRefusedCopyAndWait can tell it from a later copy
    // that claimed the field in between.
    serial = ++m_uiTransportSerial;
    ++m_iCopyReferences;
    // The transport is about to be given this object as its handler, so the context must stay
    // alive until the completion. HandleTransportDone or EndRefusedCopyAndWait gives the reference
    // back.
    AddRef();
    copy = bytes;
    return CS_STARTED;
}

// Undoes BeginCopyAndWait for a send the transport did not take. Suppose copy 7 was already
// reported and another thread has started copy 8: the serials differ, so nothing is touched, and
// copy 8 keeps its claim and its reference.
void CMessagingConnnectionContext::EndRefusedCopyAndWait(unsigned int serial)
{
    bool drop = false;
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        // Unless the transport reported this very send already.
        if (m_iTransportSource != TS_NONE && m_uiTransportSerial == serial && m_iCopyReferences > 0)
        {
            m_iTransportSource = TS_NONE;
            --m_iCopyReferences;
            drop = true;
        }
    }
    // Released only after the lock scope has ended, because the last reference may take the
    // context, and the mutex with it, along.
    if (drop)
        Release();
}

// Completion of a block the context copied for itself. The arguments are ignored: sent or failed,
// the copy is no longer needed, so the source is freed and the reference from BeginCopyAndWait is
// dropped.
bool CMessagingConnnectionContext::HandleTransportDone(const void*, int, int)
{
    bool drop = false;
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        // Fragments of the legacy message queue complete through their own handler.
        if (m_iTransportSource != TS_LEGACY_QUEUE && m_iQueuedMessageBytes.load() > 0 &&
            LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Invalid message transport source while packet is sending");
            record.AddParameter(L"Transport-Source", m_iTransportSource);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        m_iTransportSource = TS_NONE;
        // The count guards the Release: a completion that arrives when no copy is outstanding must
        // not drop a reference that belongs to someone else.
        if (m_iCopyReferences > 0)
        {
            --m_iCopyReferences;
            drop = true;
        }
    }
    if (drop)
        Release();
    return true;
}

int CMessagingConnnectionContext::GetTransportSource()
{
    CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
    return m_iTransportSource;
}

void CMessagingConnnectionContext::CountSent(int bytes)
{
    // NoteTrafficLocked runs inside this lock, so the sent summary and the traffic note change
    // together.
    CMutexProtection lock(m_meSummaries, WAIT_FOREVER);
    m_psSent.Count(bytes);
    NoteTrafficLocked();
}

// ---- Raw stream writes ----

bool CMessagingConnnectionContext::SendMessage(IInternetConnection* connection, const void* data, int length,
                                               IDataTransportHandler* handler)
{
    // An empty block may come with a null pointer; a null pointer with a positive length is
    // refused before any state changes.
    if (!connection || length < 0 || (length > 0 && !data))
        return false;
    bool copied = false;
    unsigned int serial = 0;
    // A caller with a handler learns when its block is free and can keep it until then. Without a
    // handler nobody would know, so the block is copied first. An empty block has nothing to keep.
    if (!handler && length > 0 && (m_iExternalBufferingRequirements.load() & EBR_STREAM_NOT_COPIED))
    {
        const void* copy = nullptr;
        if (BeginCopyAndWait(TS_STREAM_COPY, data, length, copy, serial) != CS_STARTED)
            return false;
        data = copy;
        handler = this;
        copied = true;
    }
    // Cleared before the write, not after it: the connection may report the drained queue from
    // another thread while Send is still returning, and a later clear would wipe out that report.
    m_bOutputDrained = false;
    if (connection->Send(data, length, handler) == length)
    {
        // Reached only when the connection took the whole block, so refused writes add neither
        // traffic nor overhead and do not restart the idle count.
        CountSent(length + STREAM_WRITE_OVERHEAD);
        m_iStreamIdleSeconds = 0;
        SSendPiece piece{data, length};
        // The post-increment hands over the number of stream writes before this one, and a refused
        // write uses up no number.
        NoteHTTPAnswer(&piece, 1, m_uiStreamWrites++);
        return true;
    }
    // A refused block is never reported by the transport.
    if (copied)
        EndRefusedCopyAndWait(serial);
    // The caller's own handler has not been told here; the false result is how a caller learns of
    // the refusal and can report it itself.
    return false;
}

bool CMessagingConnnectionContext::SendWithoutWriteReport(IInternetConnection* connection, const void* data,
                                                          int length)
{
    if (length <= 0 || !data)
        return false;
    SSendPiece piece{data, length};
    return SendWithoutWriteReport(connection, &piece, 1);
}

bool CMessagingConnnectionContext::SendWithoutWriteReport(IInternetConnection* connection, const SSendPiece* pieces,
                                                          int count)
{
    // Without a handler there is no completion to wait for, so a transport that needs its blocks
    // kept cannot be served here. Callers check the flag first and take a copying path instead.
    if (!connection || !pieces || count <= 0 || (m_iExternalBufferingRequirements.load() & EBR_STREAM_NOT_COPIED))
        return false;
    // Summed in 64 bits so that large pieces cannot wrap: two pieces of 1,500,000,000 bytes give
    // 3,000,000,000, which exceeds INT_MAX and is refused.
    long long length = 0;
    for (int i = 0; i < count; ++i)
        length += pieces[i].m_iLength;
    if (length <= 0 || length > INT_MAX)
        return false;
    // Output that had drained before stays drained when the connection took the block whole;
    // a block it queued brings its CE_WRITE when the queue drains.
    bool drained = m_bOutputDrained.exchange(false);
    if (connection->SendGathered(pieces, count) != length)
        return false;
    CountSent(static_cast<int>(length) + STREAM_WRITE_OVERHEAD);
    m_iStreamIdleSeconds = 0;
    NoteHTTPAnswer(pieces, count, m_uiStreamWrites++);
    // No CE_WRITE follows a block that went out whole, so the flag has to be put back here or
    // pending devices would wait for an event that does not come. It is restored only if it was
    // set before; an earlier write still waiting for its report keeps it cleared.
    if (drained && connection->GetCurrentWriteQueueLength() == 0)
        m_bOutputDrained = true;
    return true;
}

bool CMessagingConnnectionContext::SendHTTPReply(const char* header, int headerLength, const void* body,
                                                 int bodyLength)
{
    // The header is required, the body optional. A positive body length needs a body pointer.
    if (!header || headerLength <= 0 || bodyLength < 0 || (bodyLength > 0 && !body))
        return false;
    CStickyScope scope;
    IInternetConnection* connection = GetConnection(scope);
    if (!connection)
        return false;
    // More than one block of the connection's queue: the header and the body go as two blocks.
    if (bodyLength > 0 && static_cast<long long>(headerLength) + bodyLength > connection->GetMaxWriteQueueLength())
        return SendMessage(connection, header, headerLength, nullptr) &&
               SendMessage(connection, body, bodyLength, nullptr);
    // With no body only the first piece counts, so the null body pointer of the second is never
    // passed on as data.
    SSendPiece pieces[2] = {{header, headerLength}, {body, bodyLength}};
    int count = bodyLength > 0 ? 2 : 1;
    // A transport that keeps its blocks takes one joined copy.
    if (m_iExternalBufferingRequirements.load() & EBR_STREAM_NOT_COPIED)
        return SendGathered(pieces, count, connection);
    // The write report is wanted only where something goes on once the reply has left: the
    // conversation ends, the reply continues, a guest monitor is attached or a file upload is
    // running. Other replies save the extra event.
    bool report = IsHTTPEnding() || m_bHTTPReplyContinues.load() || GetGuestMonitorChannelID() != 0 ||
                  GetFileUploadAgent();
    if (report)
        m_bOutputDrained = false; // stays so until the CE_WRITE asked for below
    // With the flag cleared above, SendWithoutWriteReport finds the output not drained and so does
    // not set it again, even if the queue is empty. Otherwise the context would look drained
    // before the requested report arrives.
    if (!SendWithoutWriteReport(connection, pieces, count))
        return false;
    // Asked for only after the connection accepted the reply, so a refused reply brings no report.
    if (report)
        connection->RequestWriteReport();
    return true;
}

bool CMessagingConnnectionContext::SendMessage(const void* data, int length, IDataTransportHandler* handler)
{
    CStickyScope scope;
    IInternetConnection* connection = GetConnection(scope);
    return connection && SendMessage(connection, data, length, handler);
}

bool CMessagingConnnectionContext::SendGathered(const SSendPiece* pieces, int count, IInternetConnection* known)
{
    if (!pieces || count <= 0)
        return false;
    // A transport that needs its blocks kept until it reports them takes one joined copy.
    if (count == 1 || (m_iExternalBufferingRequirements.load() & EBR_STREAM_NOT_COPIED))
    {
        if (count == 1)
            return SendMessage(pieces[0].m_pData, pieces[0].m_iLength, nullptr);
        // The joined block may be a local string: this branch sends without a handler on a
        // transport that does not copy, so SendMessage copies it into an output block of the
        // context before this string goes away.
        std::string block;
        for (int i = 0; i < count; ++i)
            if (pieces[i].m_iLength > 0 && pieces[i].m_pData)
                block.append(static_cast<const char*>(pieces[i].m_pData), static_cast<size_t>(pieces[i].m_iLength));
        return !block.empty() && SendMessage(block.data(), static_cast<int>(block.size()), nullptr);
    }
    CStickyScope scope;
    // A caller that has already looked up its connection passes it in, which saves a second
    // lookup.
    IInternetConnection* connection = known ? known : GetConnection(scope);
    if (!connection)
        return false;
    // Cleared before the write for the same reason as in SendMessage: a drain report arriving
    // during the call must not be overwritten.
    m_bOutputDrained = false;
    int sent = connection->SendGathered(pieces, count);
    if (sent <= 0)
        return false;
    CountSent(sent + STREAM_WRITE_OVERHEAD);
    m_iStreamIdleSeconds = 0;
    NoteHTTPAnswer(pieces, count, m_uiStreamWrites++);
    return true;
}

bool CMessagingConnnectionContext::SendWithSendingBuffer(const void* data, int length, IDataTransportHandler* handler)
{
    CStickyScope scope;
    CSafeStreamBuffer* buffer;
    {
        // Reading the pointer and assigning it to the scope happen in one locked step, so the
        // member cannot be exchanged by another holder of this lock between the two.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        buffer = m_pssbSendingBuffer;
        scope.Assign(buffer);
    }
    // Without a buffer in streaming mode the data takes the ordinary path, and the handler goes
    // along with it.
    if (!buffer || !buffer->IsStreaming())
        return SendMessage(data, length, handler);
    if (length < 0 || (length > 0 && !data))
        return false;
    if (length > 0)
    {
        char* block = buffer->AllocateBlock(length);
        if (!block)
            return false;
        std::memcpy(block, data, static_cast<size_t>(length));
        buffer->CommitWrittenBlock(block, length);
    }
    // The buffer now has its own copy, so the caller's block is free at once. SR_SENT here means
    // taken over by the buffer, not that the bytes have left the connection.
    if (handler)
        handler->HandleTransportDone(data, length, SR_SENT);
    return true;
}

int CMessagingConnnectionContext::GetCurrentWriteQueueLength()
{
    CStickyScope scope;
    IInternetConnection* connection = GetConnection(scope);
    // Without a stream connection the bytes waiting in the context's own message queue are the
    // figure that tells how far sending lags behind.
    return connection ? connection->GetCurrentWriteQueueLength() : m_iQueuedMessageBytes.load();
}

// ---- XML messages ----

bool CMessagingConnnectionContext::SendXMLTextMessage(const void* text, int length, IDataTransportHandler* handler,
                                                      unsigned flags)
{
    // The format alone picks the carrier. The raw, binary and external cases pass the handler down
    // with the text; the web socket case completes it on the spot.
    switch (m_cfConnectionFormat)
    {
    case ECF_VUZ_XML:
        return SendMessage(text, length, handler);
    case ECF_VUZ_BINARY_ZLIB:
        return SendBinaryFormatXMLMessage(text, length, handler, flags);
    case ECF_WEB_SOCKET:
    {
        // The web socket call takes no handler, so the completion is made here for both outcomes,
        // with 0 bytes when the write failed.
        bool sent = SendMessageToWebSocket(WSMT_TEXT, static_cast<const char*>(text), length);
        if (handler)
            handler->HandleTransportDone(text, sent ? length : 0, sent ? SR_SENT : SR_OUTSIDE_WRITE_FAILED);
        return sent;
    }
    case ECF_FCM:
    case ECF_EXT_MSG:
        return SendBinaryStreamFormatXMLMessage(text, length, handler);
    default:
        return false;
    }
}

bool CMessagingConnnectionContext::SendBinaryFormatXMLMessage(const void* text, int length,
                                                              IDataTransportHandler* handler, unsigned flags)
{
    // A datagram-only peer without a packet stream takes message packets.
    if (m_iChannelKind.load() == CK_UDP && !HasPacketStream())
        return SendBinaryPacketsFormatXMLMessage(text, length, handler, flags);
    return SendBinaryStreamFormatXMLMessage(text, length, handler);
}

bool CMessagingConnnectionContext::SendXMLTextMessages(CStringsVector& texts, unsigned flags)
{
    // Stops at the first text that fails: those before it have gone, and those after it are
    // neither logged nor sent. The failing text is already in the ring, because logging comes
    // first.
    for (const std::string& text : texts)
    {
        InternalLogSendMessage(text);
        if (!SendXMLTextMessage(text.data(), static_cast<int>(text.size()), nullptr, flags))
            return false;
    }
    return true;
}

bool CMessagingConnnectionContext::SendMessage(IXMLAble& record, unsigned flags)
{
    CFunctionSwitch fs("MCC::SM3");
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    // The text and the block are declared here so that they outlive the send; the data pointer
    // filled in by PrepareMessage may refer to either of them.
    std::string text;
    CMemBlockPtr block;
    const char* data = nullptr;
    int length = 0;
    if (!hub || !hub->PrepareMessage(&record, text, block, &data, &length))
        return false;
    InternalLogSendMessage(text);
    bool sent = SendXMLTextMessage(data, length, nullptr, flags);
    // The record is logged after the attempt because the log takes its outcome; the ring entry
    // above was made before it.
    LogSendMessage(record, sent);
    return sent;
}

// ---- Binary packets ----

bool CMessagingConnnectionContext::SendPacketWithHandler(SBinaryPacketFields* packet, IDataTransportHandler* handler,
                                                         bool resetIdle)
{
    return SendPacketWithHandlerOn(packet, handler, resetIdle, nullptr);
}

// The last parameter has three states. Null means the connection is looked up here, a pointer to a
// connection uses that one, and a pointer to null says the caller looked and found none, which
// ends as SR_NO_TRANSPORT on a stream that is not external.
bool CMessagingConnnectionContext::SendPacketWithHandlerOn(SBinaryPacketFields* packet, IDataTransportHandler* handler,
                                                           bool resetIdle, IInternetConnection* const* known)
{
    CFunctionSwitch fs("MCC::SPWH");
    if (!packet)
        return false;
    const void* data = packet->m_pPacketPtr;
    int length = packet->m_iPacketLength;
    int kind = m_iChannelKind.load();
    // A datagram peer with a packet stream gets its packets framed on the stream, as its messages.
    bool stream = kind == CK_TCP || kind == CK_PUSH_OR_EXTERNAL || HasPacketStream();
    int uncopied = stream ? EBR_STREAM_NOT_COPIED : EBR_DATAGRAM_NOT_COPIED;
    // The handler goes to the transport only if the packet asks for the transport's own completion
    // or the transport keeps using the block after the call. In other cases the block is free when
    // the send returns, and the handler is told below.
    bool down = handler && (packet->m_bTransportCompletion || (m_iExternalBufferingRequirements.load() & uncopied));
    int failure = SR_SENT;
    IDataTransportHandler* passed = down ? handler : nullptr;
    int sent = !stream ? SendPacketDirectly(data, length, passed, packet, resetIdle, failure)
               : known ? SendBinaryPacketOnConnection(*known, kind == CK_PUSH_OR_EXTERNAL, data, length, passed, packet,
                                                      failure)
                       : SendBinaryPacketAsMessage(data, length, passed, packet, failure);
    // Refusals return 0, which would equal the length of an empty packet, so a length of 0 is
    // never taken as complete.
    bool complete = length > 0 && sent == length;
    // Skipped when the handler went down, because the lower methods or the transport report to it
    // then; doing both would complete the packet twice.
    if (handler && !down)
        handler->HandleTransportDone(data, complete ? sent : 0, complete ? SR_SENT : failure);
    return complete;
}

bool CMessagingConnnectionContext::SendPacketForget(SBinaryPacketFields* packet, bool resetIdle)
{
    return SendPacketWithHandler(packet, nullptr, resetIdle);
}

int CMessagingConnnectionContext::SendPacketDirectly(const void* data, int length, IDataTransportHandler* handler,
                                                     ITrailingBuffersProvider* trailing, bool resetIdle)
{
    // For callers that need only the byte count; the reason for a failure is dropped.
    int failure = SR_SENT;
    return SendPacketDirectly(data, length, handler, trailing, resetIdle, failure);
}

int CMessagingConnnectionContext::SendPacketDirectly(const void* data, int length, IDataTransportHandler* handler,
                                                     ITrailingBuffersProvider* trailing, bool resetIdle, int& failure)
{
    CStickyScope scope;
    IPacketsSender* sender = GetPacketsSender(scope);
    if (!sender)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
            CXMLLogMessage::SendText(m_pxlLogger, IBaseLogger::SEV_WARNING,
                                     L"Packet sending failed - missing packet sender object!");
        return Refuse(handler, data, SR_NO_TRANSPORT, failure);
    }
    if (length < 0 || (length > 0 && !data))
    {
        return Refuse(handler, data, SR_WRITE_FAILED, failure);
    }
    bool copied = false;
    unsigned int serial = 0;
    // Same rule as for stream blocks: only a datagram without a handler needs a copy. The handler
    // is null throughout this branch, so its failures are stored directly and not sent through
    // Refuse.
    if (!handler && length >= 1 && (m_iExternalBufferingRequirements.load() & EBR_DATAGRAM_NOT_COPIED))
    {
        const void* copy = nullptr;
        ECopyStart start = BeginCopyAndWait(TS_DATAGRAM_COPY, data, length, copy, serial);
        if (start == CS_BUSY)
        {
            LogSendFailure(L"Packet sending rejected - busy", L"Current-Source", GetTransportSource(),
                           IBaseLogger::SEV_WARNING);
            failure = SR_NO_QUEUE_ROOM;
            return 0;
        }
        if (start == CS_NO_BLOCK)
        {
            failure = SR_NO_OUTPUT_BLOCK;
            return 0;
        }
        data = copy;
        handler = this;
        copied = true;
    }
    // The trailing provider goes to the sender as it is, whereas the stream path collects its
    // buffers into one frame.
    int sent = sender->Send(data, length, handler, trailing);
    if (sent == length)
    {
        ++m_iDatagramsSent;
        CountSent(length + DATAGRAM_OVERHEAD);
    }
    else
    {
        failure = TR_DATAGRAM_NOT_SENT;
        if (copied)
            EndRefusedCopyAndWait(serial);
    }
    // The idle count restarts once the sender has been tried, even if it did not take the
    // datagram. The earlier returns leave the count alone.
    if (resetIdle)
        m_iDatagramIdleSeconds = 0;
    return sent;
}

int CMessagingConnnectionContext::SendBinaryPacketAsMessage(const void* data, int length,
                                                            IDataTransportHandler* handler,
                                                            ITrailingBuffersProvider* trailing)
{
    int failure = SR_SENT;
    return SendBinaryPacketAsMessage(data, length, handler, trailing, failure);
}

int CMessagingConnnectionContext::SendBinaryPacketAsMessage(const void* data, int length,
                                                            IDataTransportHandler* handler,
                                                            ITrailingBuffersProvider* trailing, int& failure)
{
    CStickyScope scope;
    IInternetConnection* connection = nullptr;
    // A push or external channel has no stream connection to look up, so null goes on together
    // with the external flag, which keeps it from being read as a missing transport.
    bool external = m_iChannelKind.load() == CK_PUSH_OR_EXTERNAL;
    if (!external)
        connection = GetConnection(scope);
    return SendBinaryPacketOnConnection(connection, external, data, length, handler, trailing, failure);
}

int CMessagingConnnectionContext::SendBinaryPacketOnConnection(IInternetConnection* connection, bool external,
                                                               const void* data, int length,
                                                               IDataTransportHandler* handler,
                                                               ITrailingBuffersProvider* trailing, int& failure)
{
    CFunctionSwitch fs("MCC::SBPAM");
    // With a null connection FrameAndSendPacket skips the write queue check, which has no meaning
    // for an external carrier.
    if (external)
        connection = nullptr;
    else
    {
        if (!connection)
        {
            return Refuse(handler, data, SR_NO_TRANSPORT, failure);
        }
        if (connection->GetConnectionStatus() != IConnection::CS_CONNECTION_OPEN)
        {
            return Refuse(handler, data, SR_CONNECTION_NOT_OPEN, failure);
        }
    }
    if (length < 0 || (length > 0 && !data))
    {
        return Refuse(handler, data, SR_WRITE_FAILED, failure);
    }
    // The shared framing block; a send made from within a completion of this thread's own
    // send frames in a block of its own.
    if (m_meMessageBlock.IsLockedByCurrentThread())
    {
        // The outer send's frame still lies in the shared block and may be in use further up this
        // thread's stack; framing there would overwrite it.
        CMemBlockPtr own;
        return FrameAndSendPacket(own, connection, data, length, handler, trailing, failure);
    }
    // Held through the whole send, not just the framing, because the carrier reads the frame from
    // the shared block.
    CMutexProtection lock(m_meMessageBlock, WAIT_FOREVER);
    return FrameAndSendPacket(m_mbpMessageBlock, connection, data, length, handler, trailing, failure);
}

// Builds one block from magic, payload length, packet and trailing buffers, then hands it to the
// carrier of the format. A 1000-byte packet with one trailing buffer of 200 bytes has a payload of
// 1200 and a frame of 1208 bytes. On success the result is 1000, the packet's own length, which
// SendPacketWithHandlerOn compares with what it asked for.
int CMessagingConnnectionContext::FrameAndSendPacket(CMemBlockPtr& block, IInternetConnection* connection,
                                                     const void* data, int length, IDataTransportHandler* handler,
                                                     ITrailingBuffersProvider* trailing, int& failure)
{
    std::vector<std::pair<const void*, int>> tail;
    long long payload = length;
    if (trailing)
    {
        void* extra = nullptr;
        int extraLength = 0;
        for (int index = 1; trailing->GetTrailingBuffer(index, &extra, &extraLength); ++index)
        {
            if (extraLength < 0 || (extraLength > 0 && !extra))
                break;
            tail.emplace_back(extra, extraLength);
            payload += extraLength;
            // Nothing more needs collecting once the payload is too large for an int; the frame
            // size check below then refuses the packet.
            if (payload > INT_MAX)
                break;
        }
    }
    long long framed = FRAME_HEADER_SIZE + payload;
    if (connection)
    {
        int room = connection->GetAvailableWriteQueueLength();
        // Checked before framing so that a packet that cannot fit costs no copy. A negative room
        // is not treated as a limit.
        if (room >= 0 && room < framed)
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Write queue not long enough");
                record.AddParameter(L"Rem-Queue-Length", room);
                record.AddParameter(L"Write-Length", framed);
                AppendMinimalConnectionParameters(record);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            return Refuse(handler, data, SR_NO_QUEUE_ROOM, failure);
        }
    }
    // A frame over INT_MAX never reaches the block and ends in the same refusal as a failed
    // allocation.
    unsigned char* bytes = framed <= INT_MAX ? block.ResizeIfNeeded(static_cast<unsigned int>(framed)) : nullptr;
    if (!bytes)
    {
        if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Write output allocation failure");
            record.AddParameter(L"Write-Length", framed);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return Refuse(handler, data, SR_NO_OUTPUT_BLOCK, failure);
    }
    std::memcpy(bytes, s_vuchCompressedBinHeader, sizeof(s_vuchCompressedBinHeader));
    unsigned int size = static_cast<unsigned int>(payload);
    // The length is stored low byte first: 1200 is 0x4B0, so bytes 4 to 7 become B0 04 00 00. It
    // counts the trailing buffers but not the eight header bytes.
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = static_cast<unsigned char>(size >> (8 * i));
    unsigned char* position = bytes + FRAME_HEADER_SIZE;
    if (length > 0)
        std::memcpy(position, data, static_cast<size_t>(length));
    position += length;
    for (const std::pair<const void*, int>& extra : tail)
    {
        if (extra.second > 0)
            std::memcpy(position, extra.first, static_cast<size_t>(extra.second));
        position += extra.second;
    }

    bool sent;
    // Only the binary stream sends the frame header. The other carriers get the bytes after it,
    // since each hands over a separate message with its own length.
    switch (m_cfConnectionFormat)
    {
    case ECF_VUZ_BINARY_ZLIB:
        // A packet nothing waits for (media on its way to a monitor) is written without asking
        // for CE_WRITE after it: the connection reports only what it had to queue. A file upload
        // goes on at CE_WRITE, so its packets keep the report.
        if (!handler && connection && !(m_iExternalBufferingRequirements.load() & EBR_STREAM_NOT_COPIED) &&
            !GetFileUploadAgent())
        {
            if (!SendWithoutWriteReport(connection, bytes, static_cast<int>(framed)))
                return Refuse(handler, data, SR_WRITE_FAILED, failure);
            return length;
        }
        if (!SendMessage(connection, bytes, static_cast<int>(framed), handler))
        {
            // SendMessage does not tell the handler of a refused write, so it is told here.
            return Refuse(handler, data, SR_WRITE_FAILED, failure);
        }
        return length;
    case ECF_WEB_SOCKET:
        // The web socket, FCM and external cases only set the flag; the shared code after the
        // switch turns it into one completion.
        sent = SendMessageToWebSocket(WSMT_BINARY, reinterpret_cast<const char*>(bytes + FRAME_HEADER_SIZE),
                                      static_cast<int>(payload));
        break;
    case ECF_FCM:
    {
        CStickyScope hubScope;
        IConnectionsHub* hub = GetHub(hubScope);
        sent = hub && hub->EnqueueFCMDataMessage(m_sFCMApplication, m_sFCMToken, bytes + FRAME_HEADER_SIZE,
                                                 static_cast<int>(payload));
        break;
    }
    case ECF_EXT_MSG:
        sent = m_pbmwExternalWriter &&
               m_pbmwExternalWriter->WriteBinaryMessage(bytes + FRAME_HEADER_SIZE, static_cast<int>(payload));
        break;
    default:
        return Refuse(handler, data, SR_NO_BINARY_FORM, failure);
    }
    if (!sent)
    {
        return Refuse(handler, data, SR_OUTSIDE_WRITE_FAILED, failure);
    }
    // These carriers were given no handler, so success is reported here, with the caller's packet
    // pointer and length rather than those of the frame.
    if (handler)
        handler->HandleTransportDone(data, length, SR_SENT);
    return length;
}

// ---- Scheduled packets ----

bool CMessagingConnnectionContext::ScheduleSendPacket(SBinaryPacketFields* packet, bool resetIdle)
{
    CFunctionSwitch fs("MCC::SSP");
    if (!packet)
        return false;
    if (resetIdle)
        m_iDatagramIdleSeconds = 0;
    // One completion is expected for this packet. The count and the reference are both set before
    // scheduling, because the sending thread may run the task before Schedule returns.
    packet->m_iPendingTransports = 1;
    AddRef();
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    if (scheduler && scheduler->Schedule(0, "send binary packet", &m_stmSendPacketTask, nullptr, nullptr, packet,
                                         resetIdle ? 1 : 0))
        return true;
    // Completed at once; the packet goes back to its pool rather than being lost.
    packet->m_bpsStatus = BPS_SEND_ONCE;
    packet->HandleTransportDone(packet->m_pPacketPtr, 0, SR_NOT_SCHEDULED);
    // No task will run, so the reference taken for it is given back here.
    Release();
    return false;
}

// Runs a packet scheduled by ScheduleSendPacket, with the packet as its own handler. The status is
// set before the send because the completion may come during it and return the packet to its pool;
// for that reason the packet is not touched afterwards.
void CMessagingConnnectionContext::TimeToSendBinaryPacket(IScheduler*, void* context, int resetIdle, bool&)
{
    CFunctionSwitch fs("MCC::TTSBP");
    SBinaryPacketFields* packet = static_cast<SBinaryPacketFields*>(context);
    packet->m_bpsStatus = BPS_SEND_ONCE;
    SendPacketWithHandler(packet, packet, resetIdle != 0);
    Release();
}

// Ends a scheduled packet without sending it. Like the other endings it completes the packet once
// and gives back the reference taken by ScheduleSendPacket.
void CMessagingConnnectionContext::AbortSendingBinaryPacket(IScheduler*, void* context, int)
{
    SBinaryPacketFields* packet = static_cast<SBinaryPacketFields*>(context);
    // Completed as not sent, which also returns it to its pool.
    packet->m_bpsStatus = BPS_SEND_ONCE;
    packet->HandleTransportDone(packet->m_pPacketPtr, 0, TR_CONNECTION_CLOSED);
    Release();
}

void CMessagingConnnectionContext::RemoveSendPathTasks()
{
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    IScheduler* scheduler = hub ? hub->GetSendingScheduler() : nullptr;
    if (!scheduler)
        return;
    scheduler->RemoveTask(&m_stmSendPacketTask, nullptr);
    scheduler->RemoveTask(&m_stmSendQueuePacketTask, nullptr);
    scheduler->RemoveTask(&m_stmResendCounterTask, nullptr);
    scheduler->RemoveTask(&m_stmSendAckTask, nullptr);
}

// ---- Device introductions ----

int CMessagingConnnectionContext::QueueDeviceToSend(int device)
{
    // A web page's request is no monitor to introduce devices to.
    if (!CarriesMessages(m_cfConnectionFormat))
        return -1;
    {
        // Results: -1 if the format carries no messages, 0 if already announced, 3 if already
        // pending, 1 if introduced during this call and 2 if it still waits. Both checks and the
        // insertion share one lock, so of two callers with the same device only one queues it.
        CMutexProtection lock(m_meConnection, WAIT_FOREVER);
        if (m_setAnnouncedDevices.count(device))
            return 0;
        if (!m_setPendingDevices.insert(device).second)
            return 3;
        NoteKnownDevice(device);
    }
    // Sent by the tick once the output drains.
    WakeTick();
    // A push context has no output queue to wait for: every pending device goes at once.
    bool push = m_cfConnectionFormat == ECF_FCM;
    if (!push && !m_bOutputDrained.load())
        return 2;
    int sent = SendPendingDevicesInformation();
    // The call introduces the first device of the pending set, which need not be this one: with 5
    // and 9 pending, queueing 9 may send 5. So the announced set decides the answer. A push
    // context ends with 3 once the set is empty, which also counts as having sent.
    if (sent == 1 || (push && sent == 3))
        return IsDeviceAnnounced(device) ? 1 : 2;
    return 2;
}

// Returns 1 after introducing one device, 2 when sending its texts failed, and 3 when nothing is
// pending or there is no way to send. On a push or external channel the loop runs until the set is
// empty, so success there also ends with 3.
int CMessagingConnnectionContext::SendPendingDevicesInformation()
{
    CFunctionSwitch fs("MCC::SPDI");
    int kind = m_iChannelKind.load();
    bool ready = kind == CK_PUSH_OR_EXTERNAL;
    if (!ready)
    {
        CStickyScope connectionScope;
        ready = GetConnection(connectionScope) != nullptr;
    }
    if (!ready)
    {
        CStickyScope senderScope;
        // Over datagrams alone the next introduction waits until the message queue is empty, which
        // takes the place of a drained stream.
        ready = GetPacketsSender(senderScope) != nullptr && m_iQueuedMessageBytes.load() == 0;
    }
    if (!ready)
        return 3;
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (!hub)
        return 3;
    for (;;)
    {
        int device;
        {
            CMutexProtection lock(m_meConnection, WAIT_FOREVER);
            if (m_setPendingDevices.empty())
                return 3;
            device = *m_setPendingDevices.begin();
            // Taken out under the same lock that chose it, so two threads cannot introduce one
            // device twice. The lock is released before the hub is called and the texts are sent.
            m_setPendingDevices.erase(m_setPendingDevices.begin());
        }
        CStringsVector texts;
        if (!hub->BuildDeviceConnectionMessagesForMonitor(device, &texts, this))
        {
            LogSendFailure(L"Build Device Connection Messages Failure", L"Device ID", device, IBaseLogger::SEV_ERROR);
            continue;
        }
        ++m_iDevicesAnnounced;
        {
            CMutexProtection lock(m_meConnection, WAIT_FOREVER);
            // Marked before the texts go out, so a QueueDeviceToSend during the send gets 0 and
            // does not queue the device again. The insertion result keeps a device already in the
            // set from being noted a second time.
            if (m_setAnnouncedDevices.insert(device).second)
                NoteKnownDevice(device);
        }
        if (!SendXMLTextMessages(texts, DEVICE_INTRODUCTION_FLAGS))
        {
            LogSendFailure(L"Send Device Connection Messages Failure", L"Device ID", device, IBaseLogger::SEV_ERROR);
            return 2;
        }
        // One device per drained output, except where there is no output queue.
        if (kind != CK_PUSH_OR_EXTERNAL)
            return 1;
    }
}

bool CMessagingConnnectionContext::IsDeviceAnnounced(int device)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_setAnnouncedDevices.count(device) != 0;
}

bool CMessagingConnnectionContext::IsDevicePending(int device)
{
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    return m_setPendingDevices.count(device) != 0;
}

void CMessagingConnnectionContext::ContinueWriteReliableBuffer()
{
    // Once a graceful end has begun, a drained output starts no new introductions.
    if (m_bGracefulDisconnect)
        return;
    // An HTTP conversation ending after its reply: the reply may have left now.
    ContinueHTTPEnd();
    // Set before the introduction below, whose own write clears it again. Setting it afterwards
    // would mark the output as drained while the introduction is still queued.
    m_bOutputDrained = true;
    switch (m_cfConnectionFormat)
    {
    case ECF_VUZ_XML:
    case ECF_VUZ_BINARY_ZLIB:
    case ECF_WEB_SOCKET:
        // One device goes per drained output; its write leads to the next drain and so to the next
        // device, until the set is empty.
        SendPendingDevicesInformation();
        break;
    default:
        // An HTTP connection's upload agents are not attached to contexts yet.
        break;
    }
}

// ---- Ending and state ----

CMessagingConnnectionContext* CMessagingConnnectionContext::DisconnectGracefully()
{
    // Only marks the end and wakes the tick; nothing is closed here. A repeated call changes
    // nothing, so it cannot restart the seconds already counted.
    if (!m_bGracefulDisconnect)
    {
        m_bGracefulDisconnect = true;
        m_iGracefulSeconds = 0;
        WakeTick();
    }
    return this;
}

// Puts the send path back to its starting state. The three locks are taken one after another and
// never nested, so no lock order arises here.
void CMessagingConnnectionContext::ResetSendState()
{
    {
        // A copy in flight keeps its self reference until its transport reports it.
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        m_iTransportSource = TS_NONE;
    }
    m_bDeviceDatagrams = false;
    m_bGracefulDisconnect = false;
    m_iGracefulSeconds = 0;
    m_iDevicesAnnounced = 0;
    m_iDatagramsSent = 0;
    m_iStreamIdleSeconds = 0;
    m_iDatagramIdleSeconds = 0;
    {
        CMutexProtection lock(m_meSentTexts, WAIT_FOREVER);
        // The entries are emptied in place because the ring is indexed up to its fixed size and
        // must keep all its slots.
        for (SSentText& entry : m_vstSentTexts)
        {
            entry.m_uiNumber = 0;
            entry.m_sText.clear();
        }
        m_iSentTextIndex = 0;
        m_iSentTextCount = 0;
    }
    CMutexProtection lock(m_meConnection, WAIT_FOREVER);
    m_setPendingDevices.clear();
    m_setAnnouncedDevices.clear();
}

// ---- Logs of sends ----

void CMessagingConnnectionContext::InternalLogSendMessage(const std::string& text)
{
    // The number is read under its own lock, which is released before the ring's lock is taken. It
    // is the counter plus one and the counter is not moved here, so two texts logged without a
    // change in between carry the same number.
    unsigned int number;
    {
        CMutexProtection lock(m_meMessageRing, WAIT_FOREVER);
        number = m_uiMessageNumberCounter + 1;
    }
    CMutexProtection lock(m_meSentTexts, WAIT_FOREVER);
    SSentText& entry = m_vstSentTexts[m_iSentTextIndex];
    entry.m_uiNumber = number;
    entry.m_sText = text;
    // The index names the slot to be written next, so after a full round the oldest text is
    // overwritten.
    m_iSentTextIndex = (m_iSentTextIndex + 1) % SENT_TEXT_RING_SIZE;
    // Counts on past the ring size, as the total of texts logged since the last reset.
    ++m_iSentTextCount;
}

bool CMessagingConnnectionContext::GetSentText(int back, unsigned int& number, std::string& text)
{
    CMutexProtection lock(m_meSentTexts, WAIT_FOREVER);
    // Going back 0 gives the newest text. Slots not yet written since the reset are refused, as is
    // anything older than the ring holds.
    if (back < 0 || back >= SENT_TEXT_RING_SIZE || back >= m_iSentTextCount)
        return false;
    // The added double ring size keeps the left side of the remainder positive. With a ring of 8
    // and the next index at 2, back 0 gives (2 - 1 - 0 + 16) % 8 = 1, and back 3 gives 14 % 8 = 6,
    // the slot written before the index wrapped.
    const SSentText& entry =
        m_vstSentTexts[(m_iSentTextIndex - 1 - back + 2 * SENT_TEXT_RING_SIZE) % SENT_TEXT_RING_SIZE];
    number = entry.m_uiNumber;
    text = entry.m_sText;
    return true;
}

int CMessagingConnnectionContext::GetSentTextCount()
{
    CMutexProtection lock(m_meSentTexts, WAIT_FOREVER);
    // May exceed the number of texts GetSentText can still return, since overwritten ones stay
    // counted.
    return m_iSentTextCount;
}

void CMessagingConnnectionContext::LogSendFailure(const wchar_t* text, const wchar_t* name, int value,
                                                  IBaseLogger::Severity severity)
{
    // Asked first so that no record is built for a severity the logger does not take.
    if (!LoggerTakes(severity))
        return;
    CXMLLogMessage record(text);
    record.AddParameter(name, value);
    record.Send(m_pxlLogger, severity);
}

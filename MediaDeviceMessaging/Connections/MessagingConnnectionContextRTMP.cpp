// The RTMP server side of a connection: the plain handshake, the chunked message reader, and
// the writers of protocol control, user control, command and data messages.

#include "Connections/MessagingConnnectionContext.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Data/XMLLogMessage.h"
#include "Connections/ConnectionsHub.h"
#include "Network/BufferedConnectionReader.h"
#include "Runtime/BytePacking.h"
#include "Runtime/Clocks.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Wire/RTMPPacket.h"
#include "Wire/RTMPPacketsReference.h"
#include "Wire/RTMPPropertiesVector.h"
#include "Wire/RTMPValuesVector.h"

namespace
{

// Speaks the server half of RTMP. InitRTMPServer exchanges the version byte and prepares the
// state; ReadRTMP then steps through C1 and C2 to the messages, which go to the hub one at a time.
// m_iRTMPState and m_iRTMPFillPosition carry the handshake between calls, so one that stops
// halfway goes on at the next read. Replies are built as AMF0 value lists and written to a buffer;
// commands are then cut to m_uiRTMPOutChunkSize, while control and data messages go out in a
// single write.
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

// Buffer sizes of the AMF0 messages.
const int CONNECT_REPLY_BUFFER = 1000;
const int STATUS_BUFFER = 500;
const int BW_DONE_BUFFER = 300;
const int REPLY_BUFFER = 200;
// SendRTMPData does not split its payload, so this must not exceed the outgoing chunk size; the
// protocol's default is 128 bytes.
const int DATA_BUFFER = 100;

// User control events.
const unsigned int UC_STREAM_BEGIN = 0;
const unsigned int UC_READY = 32;
// Peer bandwidth limit type "dynamic".
const unsigned char LIMIT_DYNAMIC = 2;
// The protocol keeps the top bit of the chunk size field zero, which leaves 31 bits.
const unsigned int MAX_CHUNK_SIZE = 0x7FFFFFFF;

// One byte of basic header and eleven of message header, the longest form for chunk streams 2 to
// 63 without an extended timestamp.
const int HEADER_SIZE = 12;

// The current time in milliseconds, truncated to 32 bits.
unsigned int MillisecondsNow()
{
    // The truncated value wraps about every 49.7 days; it is used only for the times in the
    // handshake blocks.
    return static_cast<unsigned int>(mu::GetTimestamp() / 1000ULL);
}

// A full (12-byte) header for chunk stream, timestamp 0, the length, type and stream.
int WriteFullHeader(unsigned char* out, unsigned char chunkStream, unsigned int length, unsigned int type,
                    unsigned int stream)
{
    SRTMPPacket header(chunkStream, 0, length, type, stream);
    return header.WriteHeader(out);
}

// A property list that becomes owned by the value it is put into.
CRTMPPropertiesVector* NewProperties() { return new CRTMPPropertiesVector(); }

} // namespace

// ---- Handshake and reader ----

bool CMessagingConnnectionContext::InitRTMPServer()
{
    CFunctionSwitch fs("MCC::IRS");
    m_pbRTMPPeerBlock.reset(new unsigned char[RTMP_HANDSHAKE_BLOCK_SIZE]());
    m_pbRTMPOwnBlock.reset(new unsigned char[RTMP_HANDSHAKE_BLOCK_SIZE]());
    unsigned char* own = m_pbRTMPOwnBlock.get();
    // The layout of S1: the time in bytes 0 to 3, zeros in 4 to 7, and random filler from byte 8
    // to the end.
    mu::IntToFourBytesBE(MillisecondsNow(), own);
    std::memset(own + 4, 0, 4);
    for (int i = 8; i < RTMP_HANDSHAKE_BLOCK_SIZE; ++i)
        own[i] = static_cast<unsigned char>(std::rand() & 0xFF);
    m_iRTMPState = 0;
    m_iRTMPFillPosition = 0;
    // Both sides start from the default size; it changes only after SendSetRTMPMaxChunkSize has
    // told the peer.
    m_uiRTMPOutChunkSize = RTMP_DEFAULT_CHUNK_SIZE;

    unsigned char version = 0;
    if (!m_pbcrReader || m_pbcrReader->Read(&version, 1, true) != 1)
        return false;
    // S0 repeats the version byte just read from the client.
    if (!SendMessage(&version, 1, nullptr))
        return false;
    // Made before the state moves on, because ReadRTMP uses both objects without testing them once
    // it reads messages.
    m_prpRTMPMessage.reset(new SRTMPPacket());
    m_prprRTMPReferences.reset(new SRTMPPacketsReference());
    m_iRTMPState = RTMP_WAITING_C1;
    m_iRTMPFillPosition = 0;
    return true;
}

void CMessagingConnnectionContext::CountRTMPReadSize(int bytes)
{
    // A read that brought nothing must not be noted as traffic.
    if (bytes <= 0)
        return;
    CMutexProtection lock(m_meSummaries, WAIT_FOREVER);
    m_psReceived.Count(bytes);
    NoteTrafficLocked();
}

unsigned int CMessagingConnnectionContext::GetRTMPInChunkSize() const
{
    // Until InitRTMPServer has made the references, no other size can have been agreed.
    return m_prprRTMPReferences ? m_prprRTMPReferences->GetInChunkSize() : RTMP_DEFAULT_CHUNK_SIZE;
}

bool CMessagingConnnectionContext::ReadRTMP()
{
    CFunctionSwitch fs("MCC::RRTMP");
    // A pass completes one handshake step or one message. The loop goes on while the reader has
    // enough bytes, and returns true when it has to wait for more.
    for (;;)
    {
        // A handler may have ended the conversation.
        if (!m_bAlive.load() || !m_pbcrReader)
            return m_bAlive.load();
        switch (m_iRTMPState)
        {
        case RTMP_WAITING_C1:
        {
            // Goes on behind the bytes already stored and asks only for the rest of the block:
            // with 1000 of 1536 bytes in, at most 536 are read, so the start of C2 stays in the
            // reader.
            int got = m_pbcrReader->Read(m_pbRTMPPeerBlock.get() + m_iRTMPFillPosition,
                                         RTMP_HANDSHAKE_BLOCK_SIZE - m_iRTMPFillPosition, false);
            // Only a negative count is a failure; zero falls through to the length test and waits
            // for the next call.
            if (got < 0)
            {
                EndConversation(L"RTMP Failure", IBaseLogger::SEV_ERROR);
                return false;
            }
            // Every piece counts as received traffic, not only the one that completes C1.
            CountRTMPReadSize(got);
            m_iRTMPFillPosition += got;
            if (m_iRTMPFillPosition < RTMP_HANDSHAKE_BLOCK_SIZE)
                return true;
            // S1, then the client's C1 with this server's read time as S2.
            unsigned char* peer = m_pbRTMPPeerBlock.get();
            bool sent = SendMessage(m_pbRTMPOwnBlock.get(), RTMP_HANDSHAKE_BLOCK_SIZE, nullptr);
            if (sent)
            {
                // Only bytes 4 to 7 change. The client's own time and its random bytes go back as
                // they came, so that it can match S2 to its C1.
                mu::IntToFourBytesBE(MillisecondsNow(), peer + 4);
                sent = SendMessage(peer, RTMP_HANDSHAKE_BLOCK_SIZE, nullptr);
            }
            if (!sent)
            {
                EndConversation(L"RTMP Failure", IBaseLogger::SEV_ERROR);
                return false;
            }
            LogWithMinimalConnectionParameters(L"RTMP HS 1 Complete", IBaseLogger::SEV_UNDEFINED);
            m_iRTMPState = RTMP_WAITING_C2;
            // C2 is counted with the same field, so it has to start from zero.
            m_iRTMPFillPosition = 0;
            break;
        }
        case RTMP_WAITING_C2:
        {
            // Only the length of C2 counts.
            std::vector<unsigned char> scratch(RTMP_HANDSHAKE_BLOCK_SIZE);
            // Each piece lands at the start of the scratch block, since its content is dropped.
            // The limit still matters: a byte read beyond C2 would be the first of a message.
            int got = m_pbcrReader->Read(scratch.data(), RTMP_HANDSHAKE_BLOCK_SIZE - m_iRTMPFillPosition, false);
            if (got < 0)
            {
                EndConversation(L"RTMP Failure", IBaseLogger::SEV_ERROR);
                return false;
            }
            CountRTMPReadSize(got);
            m_iRTMPFillPosition += got;
            if (m_iRTMPFillPosition < RTMP_HANDSHAKE_BLOCK_SIZE)
                return true;
            LogWithMinimalConnectionParameters(L"RTMP HS 2 Complete", IBaseLogger::SEV_UNDEFINED);
            m_iRTMPState = RTMP_READING_MESSAGES;
            m_iRTMPFillPosition = 0;
            // Reported only here, when the whole handshake is in.
            ReportConnectionState(true);
            break;
        }
        case RTMP_READING_MESSAGES:
        {
            // The same message object serves every read, so what an unfinished read left in it is
            // there at the next call.
            int result = m_prpRTMPMessage->Read(*m_pbcrReader, m_prprRTMPReferences.get());
            if (result == SRTMPPacket::RPR_MESSAGE)
            {
                HandleTCPProgress();
                // The peer is admitted by its first complete message, not by the handshake.
                if (!m_bPeerAdmitted.load())
                    AdmitPeer(false);
                LogWithMinimalConnectionParameters(L"RTMP Packet", IBaseLogger::SEV_UNDEFINED);
                CStickyScope hubScope;
                // The hub gets a reference to the object that the next pass reads into, so the
                // message must not be used after the handler returns.
                if (IConnectionsHub* hub = GetHub(hubScope))
                    hub->HandleRTMPPacket(*this, *m_prpRTMPMessage);
                break;
            }
            if (result == SRTMPPacket::RPR_NEED_MORE)
            {
                LogWithMinimalConnectionParameters(L"RTMP Pending", IBaseLogger::SEV_WARNING);
                return true;
            }
            // Any other result ends the connection: the chunk stream has no mark from which
            // reading could pick up again.
            if (LoggerTakes(IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage record(L"RTMP Failure");
                AppendMinimalConnectionParameters(record);
                record.AddParameter(L"Result", result);
                record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
            }
            Disconnect();
            return false;
        }
        default:
            EndConversation(L"Invalid RTMP state", IBaseLogger::SEV_ERROR);
            return false;
        }
    }
}

// ---- Chunked writes ----

bool CMessagingConnnectionContext::SendRTMPInvoke(const unsigned char* payload, int length, unsigned stream)
{
    // An empty payload may be null. A negative length is refused here because the casts below
    // would turn it into a huge one.
    if (length < 0 || (length > 0 && !payload))
        return false;
    unsigned char header[HEADER_SIZE];
    // The header states the length of the whole message, not of the first chunk; from it the peer
    // knows how many continuation chunks follow.
    int size = WriteFullHeader(header, RTMP_COMMAND_CHUNK_STREAM, static_cast<unsigned int>(length),
                               RTMP_MT_AMF0_COMMAND, stream);
    if (!SendMessage(header, size, nullptr))
        return false;
    // Nothing is in the chunk yet: header bytes do not count towards the chunk size.
    return SendRTMPPayloadChunks(payload, static_cast<unsigned int>(length), RTMP_COMMAND_CHUNK_STREAM, 0);
}

bool CMessagingConnnectionContext::SendRTMPPayloadChunks(const unsigned char* data, unsigned length,
                                                         unsigned char chunkStream, unsigned alreadyInChunk)
{
    if (length > 0 && !data)
        return false;
    // Read once, so that a change by another thread cannot cut one message by two sizes.
    unsigned int chunkSize = m_uiRTMPOutChunkSize.load();
    // The first piece fills what the caller left of the chunk. With chunk size 128 and 300 bytes,
    // the pieces are 128, 128 and 44; with 28 bytes already in the chunk they are 100, 128 and 72.
    unsigned int piece = chunkSize > alreadyInChunk ? chunkSize - alreadyInChunk : 0;
    // The two top bits set mean a header without fields, which continues the message; the low six
    // bits name the chunk stream. Chunk stream 3 gives 0xC3.
    const unsigned char continuation = static_cast<unsigned char>(0xC0 | (chunkStream & 0x3F));
    unsigned int done = 0;
    bool first = true;
    while (done < length)
    {
        // The first piece follows a header that is already written; only later ones need the
        // continuation byte.
        if (!first && !SendMessage(&continuation, 1, nullptr))
            return false;
        first = false;
        // Zero on the first pass if the chunk is already full; the next pass then opens a new
        // chunk.
        unsigned int step = length - done < piece ? length - done : piece;
        if (step > 0 && !SendMessage(data + done, static_cast<int>(step), nullptr))
            return false;
        done += step;
        piece = chunkSize;
    }
    return true;
}

// ---- Protocol and user control ----

bool CMessagingConnnectionContext::SendRTMPControl(unsigned int type, const unsigned char* payload, int length)
{
    // A payload may have at most 8 bytes; the callers here send 4 to 6. It goes out as one chunk
    // on message stream 0, where the protocol expects control messages.
    unsigned char message[HEADER_SIZE + 8];
    int size = WriteFullHeader(message, RTMP_CONTROL_CHUNK_STREAM, static_cast<unsigned int>(length), type, 0);
    std::memcpy(message + size, payload, static_cast<size_t>(length));
    return SendMessage(message, size + length, nullptr);
}

bool CMessagingConnnectionContext::SendWindowAcknowledgementSize()
{
    unsigned char payload[4];
    mu::IntToFourBytesBE(RTMP_WINDOW_SIZE, payload);
    return SendRTMPControl(RTMP_MT_WINDOW_ACK_SIZE, payload, 4);
}

bool CMessagingConnnectionContext::SendPeerBandwidth()
{
    unsigned char payload[5];
    mu::IntToFourBytesBE(RTMP_WINDOW_SIZE, payload);
    // The fifth byte tells the peer how to apply the window size in the first four.
    payload[4] = LIMIT_DYNAMIC;
    return SendRTMPControl(RTMP_MT_PEER_BANDWIDTH, payload, 5);
}

bool CMessagingConnnectionContext::SendSetRTMPMaxChunkSize(unsigned int size)
{
    // Zero must be kept out: with it SendRTMPPayloadChunks would never advance.
    if (size == 0 || size > MAX_CHUNK_SIZE)
        return false;
    unsigned char payload[4];
    mu::IntToFourBytesBE(size, payload);
    if (!SendRTMPControl(RTMP_MT_SET_CHUNK_SIZE, payload, 4))
        return false;
    // Set only after the announcement went out, since the peer cuts by the old size until it has
    // read the new one. A failed send keeps the old size.
    m_uiRTMPOutChunkSize = size;
    return true;
}

bool CMessagingConnnectionContext::SendRTMPClearStream(unsigned int stream)
{
    unsigned char payload[6];
    // The event written is stream begin, whatever the method's name suggests: two bytes of event,
    // then four of stream number.
    mu::IntToTwoBytesBE(UC_STREAM_BEGIN, payload);
    mu::IntToFourBytesBE(stream, payload + 2);
    return SendRTMPControl(RTMP_MT_USER_CONTROL, payload, 6);
}

bool CMessagingConnnectionContext::SendRTMPControlReady(unsigned int stream)
{
    unsigned char payload[6];
    mu::IntToTwoBytesBE(UC_READY, payload);
    mu::IntToFourBytesBE(stream, payload + 2);
    return SendRTMPControl(RTMP_MT_USER_CONTROL, payload, 6);
}

// ---- AMF0 commands ----

bool CMessagingConnnectionContext::SendRTMPValues(CRTMPValuesVector& values, int bufferSize, unsigned int stream)
{
    std::vector<unsigned char> buffer(static_cast<size_t>(bufferSize));
    int length = values.Write(buffer.data(), 0, static_cast<unsigned int>(bufferSize));
    // Done before the length is tested, so the property lists in the values are freed on failure
    // too.
    values.Free();
    if (length < 0)
        return false;
    return SendRTMPInvoke(buffer.data(), length, stream);
}

bool CMessagingConnnectionContext::SendRTMPData(CRTMPValuesVector& values, int bufferSize, unsigned int stream)
{
    std::vector<unsigned char> message(static_cast<size_t>(HEADER_SIZE + bufferSize));
    // Written behind the room for the header, so that header and payload go out in one write.
    int length = values.Write(message.data() + HEADER_SIZE, 0, static_cast<unsigned int>(bufferSize));
    values.Free();
    if (length < 0)
        return false;
    // The header has to fill exactly the HEADER_SIZE bytes in front of the payload; a shorter one
    // would leave a gap in the message.
    WriteFullHeader(message.data(), RTMP_DATA_CHUNK_STREAM, static_cast<unsigned int>(length), RTMP_MT_AMF0_DATA,
                    stream);
    // The outcome of the write is the connection's to report.
    SendMessage(message.data(), HEADER_SIZE + length, nullptr);
    // True says only that the values could be encoded.
    return true;
}

bool CMessagingConnnectionContext::SendRTMPConnectionSuccess(unsigned int stream)
{
    CRTMPValuesVector values;
    values.emplace_back("_result");
    // The protocol gives the connect command transaction 1, so the number is fixed here and not
    // passed in.
    values.emplace_back(1);
    CRTMPPropertiesVector* server = NewProperties();
    server->SetValue("fmsVer", SRTMPValue("FMS/3,5,7,7009"));
    server->SetValue("capabilities", SRTMPValue(31));
    server->SetValue("mode", SRTMPValue(1));
    values.emplace_back(server);
    CRTMPPropertiesVector* version = NewProperties();
    version->SetValue("version", SRTMPValue("3,5,7,7009"));
    CRTMPPropertiesVector* status = NewProperties();
    status->SetValue("level", SRTMPValue("status"));
    status->SetValue("code", SRTMPValue("NetConnection.Connect.Success"));
    status->SetValue("description", SRTMPValue("Connection succeeded"));
    // Zero names AMF0, the encoding used for all the commands written here.
    status->SetValue("objectEncoding", SRTMPValue(0));
    // The typed null selects the constructor that takes a value list and a property list; the
    // version list thereby becomes a nested object under "data".
    status->SetValue("data", SRTMPValue(static_cast<CRTMPValuesVector*>(nullptr), version));
    values.emplace_back(status);
    return SendRTMPValues(values, CONNECT_REPLY_BUFFER, stream);
}

bool CMessagingConnnectionContext::SendRTMPCreateStreamReply(unsigned int stream, double transaction,
                                                             unsigned int newStream)
{
    CRTMPValuesVector values;
    values.emplace_back("_result");
    // The number from the client's request goes back unchanged, as the client finds its waiting
    // call by it.
    values.emplace_back(transaction);
    // Holds the place of the command object, so that the stream number is read as the result.
    values.emplace_back(SRTMPValue::RVT_NULL);
    // AMF0 knows only double numbers; a 32-bit stream number fits in one exactly.
    values.emplace_back(static_cast<double>(newStream));
    return SendRTMPValues(values, REPLY_BUFFER, stream);
}

bool CMessagingConnnectionContext::SendRTMPEmptyReply(unsigned int stream, double transaction)
{
    CRTMPValuesVector values;
    values.emplace_back("_result");
    values.emplace_back(transaction);
    values.emplace_back(SRTMPValue::RVT_NULL);
    // The result itself is null: the client learns only that its call succeeded.
    values.emplace_back(SRTMPValue::RVT_NULL);
    return SendRTMPValues(values, REPLY_BUFFER, stream);
}

bool CMessagingConnnectionContext::InvokeBWDone(unsigned int stream)
{
    CRTMPValuesVector values;
    values.emplace_back("onBWDone");
    // Transaction 0 marks a call to which no reply is expected.
    values.emplace_back(0);
    values.emplace_back(SRTMPValue::RVT_NULL);
    return SendRTMPValues(values, BW_DONE_BUFFER, stream);
}

bool CMessagingConnnectionContext::InvokeFCSubscribe(const std::string& description, unsigned int stream)
{
    CRTMPValuesVector values;
    values.emplace_back("onFCSubscribe");
    values.emplace_back(0);
    values.emplace_back(SRTMPValue::RVT_NULL);
    CRTMPPropertiesVector* status = NewProperties();
    status->SetValue("code", SRTMPValue("NetStream.Play.Start"));
    status->SetValue("context", SRTMPValue(SRTMPValue::RVT_UNDEFINED));
    status->SetValue("description", SRTMPValue(description));
    values.emplace_back(status);
    return SendRTMPValues(values, STATUS_BUFFER, stream);
}

bool CMessagingConnnectionContext::InvokePlayStartStatus(const std::string& /*name*/, long long timecodeOffset,
                                                         unsigned int stream)
{
    CRTMPValuesVector values;
    values.emplace_back("onStatus");
    values.emplace_back(0);
    values.emplace_back(SRTMPValue::RVT_NULL);
    CRTMPPropertiesVector* status = NewProperties();
    status->SetValue("level", SRTMPValue("status"));
    status->SetValue("code", SRTMPValue("NetStream.Play.Start"));
    status->SetValue("description", SRTMPValue("Starting to stream"));
    status->SetValue("clientid", SRTMPValue(GetRTMPClientID()));
    status->SetValue("isFastPlay", SRTMPValue(false));
    // Sent as a double, which is exact for offsets up to 2 to the power of 53.
    status->SetValue("timecodeOffset", SRTMPValue(static_cast<double>(timecodeOffset)));
    values.emplace_back(status);
    return SendRTMPValues(values, STATUS_BUFFER, stream);
}

bool CMessagingConnnectionContext::InvokeRTMPStatus(const std::string& details, unsigned int stream, const char* code,
                                                    const char* description)
{
    CRTMPValuesVector values;
    values.emplace_back("onStatus");
    values.emplace_back(0);
    values.emplace_back(SRTMPValue::RVT_NULL);
    CRTMPPropertiesVector* status = NewProperties();
    status->SetValue("level", SRTMPValue("status"));
    // A null code or description goes out as an empty string, so the property is still present.
    status->SetValue("code", SRTMPValue(code ? code : ""));
    status->SetValue("description", SRTMPValue(description ? description : ""));
    status->SetValue("details", SRTMPValue(details));
    status->SetValue("clientid", SRTMPValue(GetRTMPClientID()));
    values.emplace_back(status);
    return SendRTMPValues(values, STATUS_BUFFER, stream);
}

bool CMessagingConnnectionContext::InvokePlayResetStatus(const std::string& details, unsigned int stream)
{
    return InvokeRTMPStatus(details, stream, "NetStream.Play.Reset", "Playing and resetting.");
}

bool CMessagingConnnectionContext::InvokeRTMPPublish(const std::string& name, const std::string& publishType,
                                                     unsigned int stream)
{
    CRTMPValuesVector values;
    values.emplace_back("publish");
    values.emplace_back(0);
    values.emplace_back(SRTMPValue::RVT_NULL);
    // The order counts, as these arguments have no names: first the stream's name, then the
    // publish type.
    values.emplace_back(name);
    values.emplace_back(publishType);
    return SendRTMPValues(values, STATUS_BUFFER, stream);
}

// ---- AMF0 data ----

bool CMessagingConnnectionContext::NotifySampleAccess(unsigned int stream)
{
    CRTMPValuesVector values;
    values.emplace_back("|RtmpSampleAccess");
    // The two flags deny the client access to the raw audio and video samples.
    values.emplace_back(false);
    values.emplace_back(false);
    return SendRTMPData(values, DATA_BUFFER, stream);
}

bool CMessagingConnnectionContext::InvokeRTMPDataStart(unsigned int stream)
{
    CRTMPValuesVector values;
    // As a data message this carries no transaction number and no command object; the status list
    // follows the name directly.
    values.emplace_back("onStatus");
    CRTMPPropertiesVector* status = NewProperties();
    status->SetValue("code", SRTMPValue("NetStream.Data.Start"));
    values.emplace_back(status);
    return SendRTMPData(values, DATA_BUFFER, stream);
}

// Connection context: binary chunk framing on "VUZ Bin" streams and compressed XML messages.

#include "Connections/MessagingConnnectionContext.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "Data/XMLLogMessage.h"
#include "Data/ZlibCompress.h"
#include "Connections/ConnectionsHub.h"
#include "Network/BinaryMessageWriter.h"
#include "Network/BufferedConnectionReader.h"
#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/XMLMessageEnvelope.h"

// Packs XML messages into frames of a four-byte magic, a little-endian length and a payload, and
// takes such frames apart again from a byte stream. On the reading side ReadBinaryChunks drives a
// state machine: find the magic, read the header, grow and fill the payload, then dispatch it as a
// packet, plain XML or zlib data. Inflated or plain text lands in a channel, from which
// ProcessDecompressedBuffer cuts single messages for HandleXML. The read state and counters are
// members, so a frame may arrive over several calls. Memory held for accepted peers that have not
// identified themselves is charged to a budget shared through the hub. Messages from packets and
// external sources take the same inflate and cut path, but on channel 1.
const unsigned char CMessagingConnnectionContext::s_vuchCompressedBinHeader[4] = {0x01, 0x2A, 0x53, 0xE8};

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
const int FRAME_HEADER_SIZE = 8;
// Bytes kept free in front of the payload in a send block, so the frame header can be written in
// place without moving the compressed data.
const int SEND_BLOCK_RESERVE = 8;
const int HANDLER_FAILURE = -800;
const unsigned int FLAG_NUMBERED = 0x04;
const unsigned int FLAG_MORE_FRAGMENTS = 0x20;
const char XML_PAYLOAD_START[] = "<vuz:";
const unsigned int INFLATE_STEP = 65536;
const int BUSY_CPU_WAIT_MS = 100;

// The payload kinds of a frame.
enum EPayloadKind
{
    PK_PACKET,
    PK_PLAIN_XML,
    PK_COMPRESSED
};

// The kind is told from the first bytes alone, so a sender needs no flag when it falls back to
// plain text. The tests cannot catch a valid zlib stream by mistake: its first byte has 8 as its
// low half, as in 0x78, while 'V' is 0x56 and '<' is 0x3C.
EPayloadKind ClassifyPayload(const std::string& payload)
{
    if (payload.size() <= 4)
        return PK_COMPRESSED;
    if (payload.compare(0, 3, "VUZ") == 0)
        return PK_PACKET;
    if (payload.compare(0, sizeof(XML_PAYLOAD_START) - 1, XML_PAYLOAD_START) == 0)
        return PK_PLAIN_XML;
    return PK_COMPRESSED;
}

// Inflates a zlib stream into text, at most limit bytes. Z_OK, a negative zlib code, or 1
// when the output would pass the limit. A stream cut before its end gives what it produced.
int InflateBounded(const void* data, int length, std::string& text, unsigned int limit)
{
    text.clear();
    if (!data || length <= 0)
        return Z_BUF_ERROR;
    z_stream stream;
    std::memset(&stream, 0, sizeof(stream));
    if (inflateInit(&stream) != Z_OK)
        return Z_MEM_ERROR;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream.avail_in = static_cast<uInt>(length);
    size_t total = 0;
    int result = Z_OK;
    for (;;)
    {
        // With a limit of 100000 the rounds offer 65536 and then 34464 bytes. If both fill up, the
        // total equals the limit and this branch decides whether the stream ends exactly there or
        // holds more.
        if (total == limit)
        {
            // Room used up: one more byte of output means the text is too long.
            unsigned char probe = 0;
            stream.next_out = &probe;
            stream.avail_out = 1;
            result = inflate(&stream, Z_NO_FLUSH);
            // The probe byte was written, so there is at least one byte past the limit. Otherwise
            // a stream end, or no further progress, means the text just fits and counts as
            // success.
            if (stream.avail_out == 0)
                result = 1;
            else if (result == Z_BUF_ERROR || result == Z_STREAM_END)
                result = Z_OK;
            break;
        }
        // The total is below the limit here, so the room is at least 1 and the address of
        // text[total] taken below is inside the string.
        size_t room = std::min<size_t>(INFLATE_STEP, limit - total);
        text.resize(total + room);
        stream.next_out = reinterpret_cast<Bytef*>(&text[total]);
        stream.avail_out = static_cast<uInt>(room);
        result = inflate(&stream, Z_NO_FLUSH);
        // What inflate left unused is subtracted, so the total counts real output while the string
        // itself may be longer until the final resize.
        total += room - stream.avail_out;
        if (result == Z_STREAM_END)
        {
            result = Z_OK;
            break;
        }
        if (result == Z_BUF_ERROR && stream.avail_in == 0)
        {
            result = total > 0 ? Z_OK : Z_BUF_ERROR; // cut short: what it produced
            break;
        }
        if (result != Z_OK)
            break;
        // Input used up with output room to spare means nothing more can come. If the output room
        // is also used up, zlib may still hold decoded bytes, so the loop goes round again instead
        // of stopping.
        if (stream.avail_in == 0 && stream.avail_out != 0)
        {
            result = total > 0 ? Z_OK : Z_BUF_ERROR; // cut short: what it produced
            break;
        }
    }
    inflateEnd(&stream);
    // Cuts the string back to the bytes really produced, or empties it on failure, so a caller
    // never sees half a text together with an error code.
    text.resize(result == Z_OK ? total : 0);
    return result;
}

} // namespace

// ---- Writer ----

bool CMessagingConnnectionContext::MakeBinaryStreamBlock(const void* text, int length, std::string& block)
{
    if (!text || length < 0)
        return false;
    unsigned long bound = compressBound(static_cast<uLong>(length));
    // Room for the larger of the compression bound and the plain length, so the plain-text
    // fallback fits as well.
    size_t room = std::max<size_t>(bound, static_cast<size_t>(length));
    if (room > static_cast<size_t>(INT_MAX))
        return false;
    block.assign(SEND_BLOCK_RESERVE + room, '\0');
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&block[0]);
    // Goes in as the room available and comes back as the compressed size. On failure it is set to
    // the plain length instead, so the header always matches what follows it.
    int payload = static_cast<int>(room);
    // As the sender does: plain text when compression fails.
    if (ZlibCompressBuffer(bytes + SEND_BLOCK_RESERVE, &payload, text, length) != 0)
    {
        std::memcpy(bytes + SEND_BLOCK_RESERVE, text, static_cast<size_t>(length));
        payload = length;
    }
    std::memcpy(bytes, s_vuchCompressedBinHeader, sizeof(s_vuchCompressedBinHeader));
    // The length goes out lowest byte first and excludes the header. A payload of 300 bytes,
    // 0x12C, is written as 2C 01 00 00.
    bytes[4] = static_cast<unsigned char>(payload & 0xFF);
    bytes[5] = static_cast<unsigned char>((payload >> 8) & 0xFF);
    bytes[6] = static_cast<unsigned char>((payload >> 16) & 0xFF);
    bytes[7] = static_cast<unsigned char>((payload >> 24) & 0xFF);
    block.resize(SEND_BLOCK_RESERVE + static_cast<size_t>(payload));
    return true;
}

// Compresses the text once into the shared send block and hands it to the transport chosen by the
// connection format. For the binary stream the handler is passed on to SendMessage; for the other
// two transports it is called here with the outcome. The early failure returns do not call the
// handler.
bool CMessagingConnnectionContext::SendBinaryStreamFormatXMLMessage(const void* text, int length,
                                                                    IDataTransportHandler* handler)
{
    CFunctionSwitch fs("MCC::SBSFXMLM");
    if (!text || length < 0)
        return false;
    EConnectionFormat format = m_cfConnectionFormat;
    bool sent = false;
    {
        // The send block is a member reused by later sends, and the transports are given pointers
        // into it, so the lock has to last until they have returned.
        CMutexProtection lock(m_meBinarySend, WAIT_FOREVER);
        unsigned long bound = compressBound(static_cast<uLong>(length));
        size_t size = SEND_BLOCK_RESERVE + std::max<size_t>(bound, static_cast<size_t>(length));
        try
        {
            // Sizes that do not fit an int are turned into an allocation failure, so they share
            // the log record and the return below. The length passed to the compressor is an int
            // and would otherwise overflow.
            if (size - SEND_BLOCK_RESERVE > static_cast<size_t>(INT_MAX))
                throw std::bad_alloc();
            // The block grows but is not shrunk here, so later messages of the same size or
            // smaller need no allocation. Its size is therefore not the size of the current
            // message; the payload variable is.
            if (m_vSendBlock.size() < size)
                m_vSendBlock.resize(size);
        }
        catch (const std::bad_alloc&)
        {
            if (LoggerTakes(IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage record(L"Compressed message allocation failure");
                record.AddParameter(L"Length", static_cast<long long>(size));
                record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
            }
            return false;
        }
        unsigned char* block = m_vSendBlock.data();
        int payload = static_cast<int>(size - SEND_BLOCK_RESERVE);
        int result = ZlibCompressBuffer(block + SEND_BLOCK_RESERVE, &payload, text, length);
        if (result != 0)
        {
            if (LoggerTakes(IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage record(L"Message compression failure");
                record.AddParameter(L"Length", length);
                record.AddParameter(L"Result", result);
                record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
            }
            // Sent as plain text instead.
            std::memcpy(block + SEND_BLOCK_RESERVE, text, static_cast<size_t>(length));
            payload = length;
        }
        switch (format)
        {
        case ECF_VUZ_BINARY_ZLIB:
            std::memcpy(block, s_vuchCompressedBinHeader, sizeof(s_vuchCompressedBinHeader));
            block[4] = static_cast<unsigned char>(payload & 0xFF);
            block[5] = static_cast<unsigned char>((payload >> 8) & 0xFF);
            block[6] = static_cast<unsigned char>((payload >> 16) & 0xFF);
            block[7] = static_cast<unsigned char>((payload >> 24) & 0xFF);
            return SendMessage(block, payload + SEND_BLOCK_RESERVE, handler);
        case ECF_FCM:
        {
            CStickyScope hubScope;
            IConnectionsHub* hub = GetHub(hubScope);
            // This transport and the external writer frame messages themselves as far as this
            // method goes: they get the payload from behind the reserve, without magic or length.
            sent = hub && hub->EnqueueFCMDataMessage(m_sFCMApplication, m_sFCMToken, block + SEND_BLOCK_RESERVE,
                                                     payload);
            break;
        }
        case ECF_EXT_MSG:
            sent = m_pbmwExternalWriter && m_pbmwExternalWriter->WriteBinaryMessage(block + SEND_BLOCK_RESERVE, payload);
            break;
        default:
            return false;
        }
    }
    // Runs after the lock scope has closed, so a handler that sends another message from this
    // callback does not meet the send lock still held by this call.
    if (handler)
        handler->HandleTransportDone(text, length, sent ? 0 : HANDLER_FAILURE);
    return sent;
}

// ---- Frame reader ----

bool CMessagingConnnectionContext::ReadBinaryChunks()
{
    CFunctionSwitch fs("MCC::RBC");
    for (;;)
    {
        if (!m_bAlive.load() || !m_pbcrReader)
            return m_bAlive.load();
        bool result = true;
        if (!ReadBinaryChunkStep(result))
            return result;
        if (!TestReliableParsingConinuity(result))
            return result;
    }
}

// Returning false ends the reading loop, with the result as the answer for its caller; returning
// true means go on. The result stays true on each path here, so running out of input is not
// reported as a failure.
bool CMessagingConnnectionContext::ReadBinaryChunkStep(bool& result)
{
    result = true;
    switch (m_ezelReadState)
    {
    case RS_READY:
    {
        int skipped = 0;
        CBufferedConnectionReader::EFindTokenResult found = m_pbcrReader->ReadUntilToken(
            s_vuchCompressedBinHeader, static_cast<int>(sizeof(s_vuchCompressedBinHeader)), skipped);
        if (found == CBufferedConnectionReader::FTR_FOUND)
        {
            m_ezelReadState = RS_READING_HEADER;
            // The counters are reset before the header is read, since the header state may be
            // entered several times for one frame and adds to them.
            m_iFrameHeaderCount = 0;
            m_uiFramePayloadLength = 0;
            return true;
        }
        if (found != CBufferedConnectionReader::FTR_END_OF_INPUT && LoggerTakes(IBaseLogger::SEV_STATUS))
        {
            CXMLLogMessage record(L"Binary header search");
            record.AddParameter(L"Result", static_cast<int>(found));
            AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_STATUS);
        }
        return false;
    }
    case RS_READING_HEADER:
    {
        // Asks for just the bytes still missing, as a read may return fewer. After a first read of
        // 5 bytes, the next one stores at offset 5 and asks for 3.
        int read = m_pbcrReader->Read(m_vuchFrameHeader + m_iFrameHeaderCount, FRAME_HEADER_SIZE - m_iFrameHeaderCount,
                                      false);
        if (read <= 0)
        {
            LogWithMinimalConnectionParameters(L"Binary header read failure", IBaseLogger::SEV_STATUS);
            return false;
        }
        CountReceivedBytes(read);
        m_iFrameHeaderCount += read;
        if (m_iFrameHeaderCount < FRAME_HEADER_SIZE)
            return true;
        // The eight bytes include the magic, so the length starts at offset 4, lowest byte first:
        // 2C 01 00 00 gives 300. The casts to unsigned keep a high top byte from shifting into a
        // sign bit.
        unsigned int length = static_cast<unsigned int>(m_vuchFrameHeader[4]) |
                              static_cast<unsigned int>(m_vuchFrameHeader[5]) << 8 |
                              static_cast<unsigned int>(m_vuchFrameHeader[6]) << 16 |
                              static_cast<unsigned int>(m_vuchFrameHeader[7]) << 24;
        // Nothing is allocated yet: the block grows with the bytes that arrive.
        size_t peerLimit = UnidentifiedFrameLimit();
        // A peer limit of 0 means that just the general maximum applies. Zero lengths are refused
        // too, because the payload state counts on room for at least one byte.
        if (length == 0 || length > MAX_BINARY_PAYLOAD_SIZE || (peerLimit > 0 && length > peerLimit))
        {
            // Refused: the payload is skipped by the search for the next magic.
            if (LoggerTakes(IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage record(L"Binary message too big!");
                record.AddParameter(L"Length", static_cast<long long>(length));
                record.AddParameter(L"Limit", static_cast<long long>(peerLimit > 0 ? peerLimit
                                                                                    : MAX_BINARY_PAYLOAD_SIZE));
                AppendMinimalConnectionParameters(record);
                record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
            }
            m_ezelReadState = RS_READY;
            return true;
        }
        m_sFramePayload.clear();
        m_uiFramePayloadLength = length;
        m_uiFramePayloadCount = 0;
        m_ezelReadState = RS_READING_PAYLOAD;
        return true;
    }
    case RS_READING_PAYLOAD:
    {
        // Grows the block when the bytes received so far have filled it. On failure the state goes
        // back to the search for a magic and the loop continues, so one refused frame does not end
        // the connection here.
        if (m_sFramePayload.size() <= m_uiFramePayloadCount && !GrowFramePayload())
        {
            m_ezelReadState = RS_READY;
            return true;
        }
        // The block is never sized beyond the announced length, so this read cannot swallow the
        // start of the next frame.
        int room = static_cast<int>(m_sFramePayload.size() - m_uiFramePayloadCount);
        int read = m_pbcrReader->Read(&m_sFramePayload[m_uiFramePayloadCount], room, false);
        if (read <= 0)
        {
            LogWithMinimalConnectionParameters(L"Binary data read failure", IBaseLogger::SEV_STATUS);
            return false;
        }
        CountReceivedBytes(read);
        m_uiFramePayloadCount += static_cast<unsigned int>(read);
        if (m_uiFramePayloadCount < m_uiFramePayloadLength)
            return true;
        DispatchBinaryPayload();
        // Must come after the dispatch, which still reads the payload block; giving the bytes back
        // may free that block.
        GiveUnidentifiedBytes(true);
        return true;
    }
    case RS_DISPATCHING:
        ProcessDecompressedBuffer(&m_vccChannels[0]);
        return true;
    default:
        if (LoggerTakes(IBaseLogger::SEV_ERROR))
        {
            CXMLLogMessage record(L"Undefined binary message read state!");
            record.AddParameter(L"Server", m_bAccepted.load());
            record.AddParameter(L"Packets-Stream", HasPacketStream());
            record.AddParameter(L"Secure", HasStdSecureConnection());
            AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
        }
        return false;
    }
}

// Returns the largest frame an accepted, still unidentified peer may announce, or 0 when no such
// limit applies, which includes having no hub or no budget.
size_t CMessagingConnnectionContext::UnidentifiedFrameLimit()
{
    // Links this server opened and peers that identified themselves are not bounded here.
    if (m_bPeerIdentified.load() || !m_bAccepted.load() || m_bInitiating)
        return 0;
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    const std::shared_ptr<CUnidentifiedPeersBudget>* budget = hub ? &hub->GetUnidentifiedPeersBudget() : nullptr;
    return budget && *budget ? (*budget)->GetPeerLimit() : 0;
}

// Charges bytes to this connection and to the shared budget, and returns false if either refuses.
// Nothing is charged for identified peers or when no budget exists; those calls succeed.
bool CMessagingConnnectionContext::TakeUnidentifiedBytes(size_t bytes)
{
    if (m_bPeerIdentified.load() || !m_bAccepted.load() || m_bInitiating)
        return true;
    std::lock_guard<std::mutex> lock(m_mtxUnidentifiedBytes);
    if (!m_spPeersBudget)
    {
        CStickyScope hubScope;
        IConnectionsHub* hub = GetHub(hubScope);
        if (!hub || !hub->GetUnidentifiedPeersBudget())
            return true;
        // The budget is kept as a shared pointer, so the bytes can be given back later without
        // asking the hub again.
        m_spPeersBudget = hub->GetUnidentifiedPeersBudget();
    }
    // Twice the peer limit is allowed because a growing block may double: a frame within the limit
    // can end up in a block of almost twice its length. With a limit of 1000 and 1500 bytes held,
    // 600 more would make 2100 and are refused. The connection's own cap is tested first, so the
    // shared budget is not charged for a request that fails it.
    if (m_stUnidentifiedBytes + bytes > 2 * m_spPeersBudget->GetPeerLimit() || !m_spPeersBudget->Take(bytes))
        return false;
    m_stUnidentifiedBytes += bytes;
    return true;
}

// Gives back the whole charge of this connection at once, and does nothing if there is none. It
// also works after the peer has identified itself, so bytes charged before that do not stay
// booked.
void CMessagingConnnectionContext::GiveUnidentifiedBytes(bool freeBlocks)
{
    std::lock_guard<std::mutex> lock(m_mtxUnidentifiedBytes);
    if (m_stUnidentifiedBytes == 0)
        return;
    if (freeBlocks && !m_bPeerIdentified.load())
    {
        std::string().swap(m_sFramePayload);
        // Outside RS_READY the channel text may still be in use by ProcessDecompressedBuffer,
        // which holds pointers into it, so it is freed only in that state.
        if (m_ezelReadState == RS_READY)
            std::string().swap(m_vccChannels[0].m_sAdditionalData);
    }
    if (m_spPeersBudget)
        m_spPeersBudget->Give(m_stUnidentifiedBytes);
    m_stUnidentifiedBytes = 0;
}

size_t CMessagingConnnectionContext::GetUnidentifiedBufferBytes()
{
    std::lock_guard<std::mutex> lock(m_mtxUnidentifiedBytes);
    return m_stUnidentifiedBytes;
}

// Enlarges the payload string by one step, never past the announced length. Memory thus follows
// the data received, and a peer that announces a long frame but sends little does not make this
// side reserve the full length.
bool CMessagingConnnectionContext::GrowFramePayload()
{
    size_t length = m_uiFramePayloadLength;
    size_t target = std::min(length, static_cast<size_t>(m_uiFramePayloadCount) + FRAME_PAYLOAD_GROWTH);
    size_t capacity = m_sFramePayload.capacity();
    // The string doubles its block when it grows by less, so that much is taken.
    size_t block = target > capacity ? std::max(target, 2 * capacity) : capacity;
    const wchar_t* failure = nullptr;
    if (block > capacity && !TakeUnidentifiedBytes(block - capacity))
        failure = L"Unidentified peers buffer limit reached";
    else
    {
        try
        {
            // Reserving the computed block first keeps the string to the size that was charged;
            // the resize then stays within it.
            m_sFramePayload.reserve(block);
            m_sFramePayload.resize(target);
        }
        catch (const std::bad_alloc&)
        {
            failure = L"Binary message too big!";
        }
    }
    if (!failure)
        return true;
    // The frame is dropped; the rest of its payload is skipped by the search for the next magic.
    if (LoggerTakes(IBaseLogger::SEV_WARNING))
    {
        CXMLLogMessage record(failure);
        record.AddParameter(L"Length", static_cast<long long>(length));
        record.AddParameter(L"Received", static_cast<long long>(m_uiFramePayloadCount));
        AppendMinimalConnectionParameters(record);
        record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
    }
    GiveUnidentifiedBytes(true);
    // Still needed after the call above, which returns without freeing anything when no bytes were
    // charged, as for an identified peer.
    std::string().swap(m_sFramePayload);
    return false;
}

// Routes one complete payload by its kind. Paths that leave the switch by break set the state to
// RS_READY at the end; the two XML paths return early because ProcessDecompressedBuffer does that
// itself.
void CMessagingConnnectionContext::DispatchBinaryPayload()
{
    SConnectionChannelContext& channel = m_vccChannels[0];
    channel.m_iAdditionalDataEnd = 0;
    const std::string& payload = m_sFramePayload;
    int length = static_cast<int>(payload.size());
    switch (ClassifyPayload(payload))
    {
    case PK_PACKET:
    {
        CStickyScope hubScope;
        IConnectionsHub* hub = GetHub(hubScope);
        SBinaryPacketFields* packet = hub ? hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_STREAM_CHUNK) : nullptr;
        if (!packet)
        {
            LogWithMinimalConnectionParameters(L"Failed to allocate embedded packet", IBaseLogger::SEV_ERROR);
            break;
        }
        int error = packet->ReadItemsFromPacket(payload.data(), length);
        if (error == SBinaryPacketFields::BPR_OK && packet->m_bPacketValid)
        {
            // A handler that keeps the packet needs its bytes beyond this payload block.
            bool release = true;
            if (packet->MakeInternalBufferPacket())
            {
                hub->ProcessContextPacket(this, *packet, release);
                HandleTCPProgress();
            }
            if (release)
                packet->ReturnPacket();
        }
        else
        {
            if (LoggerTakes(IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage record(L"Invalid embedded packet");
                record.AddParameter(L"Size", length);
                record.AddParameter(L"Type", length > 3 ? static_cast<int>(static_cast<signed char>(payload[3])) : 0);
                record.AddParameter(L"Error", error);
                AppendMinimalConnectionParameters(record);
                record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
            }
            packet->ReturnPacket();
        }
        break;
    }
    case PK_PLAIN_XML:
        try
        {
            channel.m_sAdditionalData.assign(payload.data(), static_cast<size_t>(length));
        }
        catch (const std::bad_alloc&)
        {
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Decompression buffer copy allocation failure");
                record.AddParameter(L"Size", length);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
            break;
        }
        channel.m_iAdditionalDataPosition = 0;
        channel.m_iAdditionalDataEnd = length;
        // Marks the channel text as in use while its messages are handled. A read step entered in
        // this state goes on with the rest of the text instead of looking for a new frame.
        m_ezelReadState = RS_DISPATCHING;
        ProcessDecompressedBuffer(&channel);
        return;
    case PK_COMPRESSED:
    {
        int result = InflateIntoChannel(&channel, payload.data(), length);
        if (result == 0)
        {
            m_ezelReadState = RS_DISPATCHING;
            ProcessDecompressedBuffer(&channel);
            return;
        }
        if (result == INFLATE_TOO_BIG)
            LogInflateTooBig(length);
        else if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"Message decompression failure");
            record.AddParameter(L"Result", result);
            AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        break;
    }
    }
    m_ezelReadState = RS_READY;
}

// Decides after each step whether the loop may go on. False means stop, with the result telling
// the caller whether that is a normal pause (true) or the end of reading (false).
bool CMessagingConnnectionContext::TestReliableParsingConinuity(bool& result)
{
    if (!m_pbcrReader)
    {
        result = false;
        return false;
    }
    if (m_pbcrReader->GetReadQueueStatus() == IConnection::ERQS_NOT_EMPTY)
        return true;
    CStickyScope hubScope;
    IConnectionsHub* hub = GetHub(hubScope);
    if (!hub || hub->IsShuttingDown())
    {
        result = false;
        return false;
    }
    // Without the avoid-busy-CPU flag the next readable event brings the rest.
    if (!m_bAvoidBusyCPU)
    {
        result = true;
        return false;
    }
    // A connection served by its own thread waits here for more input.
    IConnection::EReadQueueStatus status;
    // Sleeps in steps of 100 ms and looks again at the hub and the connection between them, so a
    // shutdown or a close is noticed within about one step, even when the peer sends nothing.
    while ((status = m_pbcrReader->GetReadQueueStatus()) == IConnection::ERQS_EMPTY)
    {
        if (hub->IsShuttingDown() || !m_bAlive.load())
        {
            result = false;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(BUSY_CPU_WAIT_MS));
    }
    if (status == IConnection::ERQS_ERROR)
    {
        result = false;
        return false;
    }
    return true;
}

// ---- Decompressed messages ----

int CMessagingConnnectionContext::InflateIntoChannel(SConnectionChannelContext* channel, const void* data, int length)
{
    channel->m_iAdditionalDataPosition = 0;
    channel->m_iAdditionalDataEnd = 0;
    int result = InflateBounded(data, length, channel->m_sAdditionalData, static_cast<unsigned int>(MAX_XML_MESSAGE_SIZE));
    if (result == 1)
        return INFLATE_TOO_BIG;
    if (result != Z_OK)
        return result;
    channel->m_iAdditionalDataEnd = static_cast<int>(channel->m_sAdditionalData.size());
    return 0;
}

void CMessagingConnnectionContext::LogInflateTooBig(int length)
{
    if (!LoggerTakes(IBaseLogger::SEV_ERROR))
        return;
    CXMLLogMessage record(L"Decompressed message too big");
    record.AddParameter(L"Size", length);
    record.AddParameter(L"Limit", MAX_XML_MESSAGE_SIZE);
    AppendMinimalConnectionParameters(record);
    record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
}

// Cuts the channel text into messages, each from a '<' to the closing tag, and gives them to
// HandleXML one by one. Text without a start or an end is logged and the remainder dropped, so a
// message must lie wholly within one payload. The state is RS_READY afterwards, whichever way the
// loop ended.
void CMessagingConnnectionContext::ProcessDecompressedBuffer(SConnectionChannelContext* channel)
{
    CFunctionSwitch fs("MCC::PDB");
    if (!channel)
        return;
    static const char TERMINATOR[] = "</vuz:Message>";
    const size_t terminatorLength = sizeof(TERMINATOR) - 1;
    while (m_bAlive.load())
    {
        // The end, position and data pointer are read afresh on each pass, so nothing stale is
        // used if handling the previous message changed the channel. The end is also held to the
        // real text size.
        int end = std::min(channel->m_iAdditionalDataEnd, static_cast<int>(channel->m_sAdditionalData.size()));
        int position = channel->m_iAdditionalDataPosition;
        if (position < 0 || position >= end)
            break;
        const char* data = channel->m_sAdditionalData.data();
        const void* start = std::memchr(data + position, '<', static_cast<size_t>(end - position));
        if (!start)
        {
            LogWithMinimalConnectionParameters(L"Missing start of message", IBaseLogger::SEV_WARNING);
            break;
        }
        position = static_cast<int>(static_cast<const char*>(start) - data);
        channel->m_iAdditionalDataPosition = position;
        const char* found = std::search(data + position, data + end, TERMINATOR, TERMINATOR + terminatorLength);
        if (found == data + end)
        {
            LogWithMinimalConnectionParameters(L"Missing end of message", IBaseLogger::SEV_WARNING);
            break;
        }
        // Two blanks followed by <vuz:Message>a</vuz:Message> give position 2; the 14-byte
        // terminator is found at 16, so next is 30 and the message has 28 characters.
        int next = static_cast<int>(found - data + terminatorLength);
        channel->m_sMessageText.assign(data + position, static_cast<size_t>(next - position));
        // Moved past the message before it is handled, so a pass started from within HandleXML
        // would go on with the next message and not repeat this one.
        channel->m_iAdditionalDataPosition = next;
        if (!HandleXML(channel) && LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            // The text may hold a password or SIM codes: logged without them.
            std::string message = channel->m_sMessageText;
            mu::BlankXMLSecrets(message);
            CXMLLogMessage record(L"Message not handled.");
            record.AddParameter(L"Message", message.c_str());
            AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        if (channel == &m_vccChannels[0])
            HandleTCPProgress();
        channel->m_sMessageText.clear();
    }
    m_ezelReadState = RS_READY;
}

bool CMessagingConnnectionContext::HandleExternalCompressedMessage(const char* data, int length)
{
    CFunctionSwitch fs("MCC::HECM");
    // Channel 1 keeps this text apart from the stream text in channel 0, which may be only partly
    // handled.
    SConnectionChannelContext* channel = &m_vccChannels[1];
    int result = InflateIntoChannel(channel, data, length);
    if (result != 0)
    {
        if (result == INFLATE_TOO_BIG)
            LogInflateTooBig(length);
        else if (LoggerTakes(IBaseLogger::SEV_WARNING))
        {
            CXMLLogMessage record(L"External message decompression failure");
            record.AddParameter(L"Result", result);
            AppendMinimalConnectionParameters(record);
            record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
        }
        return false;
    }
    ProcessDecompressedBuffer(channel);
    return true;
}

// ---- Legacy compressed-message packets ----

bool CMessagingConnnectionContext::HandleCompressedMessagePacket(SBinaryPacketFields& packet)
{
    CFunctionSwitch fs("MCC::HCMP");
    unsigned int flags = packet.m_uiFlags;
    bool numbered = (flags & FLAG_NUMBERED) != 0;
    bool repeat = false;
    bool acknowledgementOwed = false;
    if (numbered)
    {
        // Just the last number is remembered, so this catches an immediate repeat. The repeat is
        // not processed again but is still acknowledged, because the sender may have missed the
        // first acknowledgement.
        if (packet.m_uiPacketIndex == m_uiLastReceivedMessageNumber)
        {
            repeat = true;
            if (LoggerTakes(IBaseLogger::SEV_WARNING))
            {
                CXMLLogMessage record(L"Not processing packet with last acknowledge number");
                record.AddParameter(L"Serial number", packet.m_uiPacketIndex);
                record.AddParameter(L"Size", packet.m_iPayloadLength);
                AppendMinimalConnectionParameters(record);
                record.Send(m_pxlLogger, IBaseLogger::SEV_WARNING);
            }
        }
        else
        {
            m_uiLastReceivedMessageNumber = packet.m_uiPacketIndex;
        }
        acknowledgementOwed = true;
        SetMessageAcknowledgementOwed();
    }
    // An acknowledgement (flag 0x08) delivers the fragment of the queued outgoing message in
    // flight; during a graceful disconnect the handling may end there.
    if ((flags & MPF_ACKNOWLEDGEMENT) && !HandleMessagePacketAcknowledgement(packet.m_uiAcknowledgedValue))
        return true;
    bool hasPayload = packet.m_pPayloadPtr && packet.m_iPayloadLength > 0;
    if (!hasPayload)
        return true;
    if (!repeat && !RefuseOutOfRangeFragment(flags, numbered, packet.m_iPayloadLength))
    {
        SConnectionChannelContext* channel = &m_vccChannels[1];
        const char* payload = static_cast<const char*>(packet.m_pPayloadPtr);
        const char* content = nullptr;
        int length = 0;
        bool process = false;
        try
        {
            // Fragments are collected until a numbered packet arrives without this flag. Pieces of
            // 1000, 1000 and 500 bytes are stored twice and then inflated together as 2500, since
            // a single piece is not a complete zlib stream. An unnumbered packet without the flag
            // is inflated by itself and leaves collected fragments alone.
            if (flags & FLAG_MORE_FRAGMENTS)
            {
                // Going over the limit is thrown as an allocation failure, so both cases are
                // logged and the collected fragments dropped in one place.
                if (m_sFragments.size() + static_cast<size_t>(packet.m_iPayloadLength) > MAX_BINARY_PAYLOAD_SIZE)
                    throw std::bad_alloc();
                m_sFragments.append(payload, static_cast<size_t>(packet.m_iPayloadLength));
            }
            else if (!m_sFragments.empty() && numbered)
            {
                if (m_sFragments.size() + static_cast<size_t>(packet.m_iPayloadLength) > MAX_BINARY_PAYLOAD_SIZE)
                    throw std::bad_alloc();
                m_sFragments.append(payload, static_cast<size_t>(packet.m_iPayloadLength));
                content = m_sFragments.data();
                length = static_cast<int>(m_sFragments.size());
                process = true;
            }
            else
            {
                content = payload;
                length = packet.m_iPayloadLength;
                process = true;
            }
        }
        catch (const std::bad_alloc&)
        {
            if (LoggerTakes(IBaseLogger::SEV_ERROR))
            {
                CXMLLogMessage record(L"Message Buffer Allocation Error");
                record.AddParameter(L"Size", static_cast<long long>(m_sFragments.size()) + packet.m_iPayloadLength);
                AppendMinimalConnectionParameters(record);
                record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
            }
            m_sFragments.clear();
            return false;
        }
        if (process)
        {
            int result = InflateIntoChannel(channel, content, length);
            // Equal pointers mean the joined fragments were the input and not the packet's own
            // payload. They are cleared after inflating, because content points into them until
            // then.
            if (content == m_sFragments.data())
                m_sFragments.clear();
            if (result == 0)
            {
                m_ezelReadState = RS_DISPATCHING;
                ProcessDecompressedBuffer(channel);
            }
            else
            {
                m_ezelReadState = RS_READY;
                if (result == INFLATE_TOO_BIG)
                    LogInflateTooBig(length);
                else if (LoggerTakes(IBaseLogger::SEV_ERROR))
                {
                    CXMLLogMessage record(L"Message Decompression Failure");
                    record.AddParameter(L"Packet number", packet.m_uiPacketIndex);
                    record.AddParameter(L"Size", length);
                    record.AddParameter(L"Result", result);
                    AppendMinimalConnectionParameters(record);
                    record.Send(m_pxlLogger, IBaseLogger::SEV_ERROR);
                }
            }
        }
    }
    // Sent after the payload has been handled, including when it was a repeat, was refused as out
    // of range or did not inflate.
    if (acknowledgementOwed)
        SendOwedMessageAcknowledgement();
    return true;
}

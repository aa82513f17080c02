/*
 * Reads RTMP messages from a connection in resumable steps and builds the chunk headers of
 * outgoing ones. Read runs the basic header, message header and payload steps in turn until one
 * returns a non-zero result; m_iReadState and m_iBytesRead keep the progress, so the next call
 * must use the same packet and the same references. The header step merges what arrived into the
 * record of its chunk stream, and the payload step takes the chunk size from references. The
 * payload block is reused, so a message must be consumed before the next Read.
 */
#include "Wire/RTMPPacket.h"

#include "Network/BufferedConnectionReader.h"
#include "Runtime/BytePacking.h"
#include "Runtime/StateReport.h"

// Indexed by the two format bits; the sizes include the basic header byte, so the bytes that
// follow it number one less.
const unsigned char SRTMPPacket::s_vciPacketSize[4] = {12, 8, 4, 1};

namespace
{
// Bits 23 to 0, big-endian.
void Put24BE(unsigned int value, unsigned char* out)
{
    // Bits above 23 are dropped: 0x01020304 is written as 02 03 04.
    out[0] = static_cast<unsigned char>((value >> 16) & 0xFF);
    out[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>(value & 0xFF);
}

unsigned int Get24BE(const unsigned char* in)
{
    return static_cast<unsigned int>(mu::ThreeBytesToIntBE(in, false)) & 0xFFFFFF;
}
} // namespace

SRTMPPacket::SRTMPPacket() { Reset(); }

SRTMPPacket::SRTMPPacket(unsigned char chunkStream, unsigned int timestamp, unsigned int length, unsigned int type,
                         unsigned int streamID)
{
    Reset();
    m_ucFormat = 0;
    m_ucHeaderSize = s_vciPacketSize[0];
    m_ucChunkStream = chunkStream;
    m_rppParams.m_uiTimestamp = timestamp;
    m_rppParams.m_uiMessageLength = length;
    m_rppParams.m_uiMessageType = type;
    m_rppParams.m_uiStreamID = streamID;
}

SRTMPPacket::SRTMPPacket(unsigned char chunkStream, unsigned int timestamp, unsigned int length, unsigned int type)
{
    Reset();
    m_ucFormat = 1;
    m_ucHeaderSize = s_vciPacketSize[1];
    m_ucChunkStream = chunkStream;
    m_rppParams.m_uiTimestamp = timestamp;
    m_rppParams.m_uiMessageLength = length;
    m_rppParams.m_uiMessageType = type;
}

SRTMPPacket::SRTMPPacket(unsigned char chunkStream, unsigned int timestamp)
{
    Reset();
    m_ucFormat = 2;
    m_ucHeaderSize = s_vciPacketSize[2];
    m_ucChunkStream = chunkStream;
    m_rppParams.m_uiTimestamp = timestamp;
}

SRTMPPacket::SRTMPPacket(unsigned char chunkStream)
{
    // The parameters stay zero here, since WriteHeader sends none of them for this format.
    Reset();
    m_ucFormat = 3;
    m_ucHeaderSize = s_vciPacketSize[3];
    m_ucChunkStream = chunkStream;
}

void SRTMPPacket::Reset()
{
    m_rppParams.Reset();
    m_ucFormat = 0;
    m_ucHeaderSize = 0;
    m_ucChunkStream = 0;
    m_iBytesRead = 0;
    m_pbPayload = nullptr;
    m_mbpPayload.Destroy();
    m_iReadState = RS_BASIC_HEADER;
    for (unsigned char& byte : m_vbHeader)
        byte = 0;
}

int SRTMPPacket::WriteHeader(unsigned char* out) const
{
    // The fields are cumulative: each larger size adds to the smaller one's bytes. Format 1 on
    // chunk stream 4 gives 0x44 as first byte and 8 bytes in all, so the buffer needs 12 bytes
    // only for format 0.
    unsigned char format = m_ucFormat & 3;
    int size = s_vciPacketSize[format];
    out[0] = static_cast<unsigned char>(format << 6 | (m_ucChunkStream & 0x3F));
    if (size >= 4)
        Put24BE(m_rppParams.m_uiTimestamp, out + 1);
    if (size >= 8)
    {
        Put24BE(m_rppParams.m_uiMessageLength, out + 4);
        out[7] = static_cast<unsigned char>(m_rppParams.m_uiMessageType & 0xFF);
    }
    if (size >= 12)
        mu::IntToFourBytesLE(m_rppParams.m_uiStreamID, out + 8);
    return size;
}

int SRTMPPacket::Read(CBufferedConnectionReader& reader, SRTMPPacketsReference* references)
{
    CFunctionSwitch fs("RP::Read");
    if (references == nullptr)
        return RPR_READER_FAILED;
    while (true)
    {
        int result;
        switch (m_iReadState)
        {
        case RS_BASIC_HEADER:
            result = ReadBasicHeader(reader);
            break;
        case RS_MESSAGE_HEADER:
            result = ReadMessageHeader(reader, *references);
            break;
        default:
            result = ReadPayload(reader, *references);
            break;
        }
        // Zero means the step finished and m_iReadState names the next one; anything else goes to
        // the caller with the state kept for the next call.
        if (result != 0)
            return result;
    }
}

// Each step returns 0 to go on at once, or the result of Read.
int SRTMPPacket::ReadBasicHeader(CBufferedConnectionReader& reader)
{
    unsigned char byte = 0;
    if (reader.Read(&byte, 1, false) != 1)
        return RPR_NEED_MORE;
    m_ucFormat = static_cast<unsigned char>(byte >> 6);
    m_ucChunkStream = static_cast<unsigned char>(byte & 0x3F);
    m_ucHeaderSize = s_vciPacketSize[m_ucFormat];
    // m_iBytesRead changes its meaning here. A longer header restarts it at 0 to count header
    // bytes, which drops a payload in progress; a one-byte header leaves it alone, so a 300-byte
    // message goes on at byte 128 after its first default chunk.
    if (m_ucHeaderSize > 1)
    {
        m_iReadState = RS_MESSAGE_HEADER;
        m_iBytesRead = 0;
    }
    else
    {
        // Continues the message in progress, or repeats the last one's header.
        m_iReadState = RS_PAYLOAD;
    }
    return 0;
}

int SRTMPPacket::ReadMessageHeader(CBufferedConnectionReader& reader, SRTMPPacketsReference& references)
{
    // Resumes a header that arrived in pieces: if 4 of 11 bytes came last time, 7 are wanted now
    // and go in behind them.
    int wanted = m_ucHeaderSize - 1 - m_iBytesRead;
    int got = reader.Read(m_vbHeader + m_iBytesRead, wanted, false);
    if (got < 0)
        return RPR_READER_FAILED;
    m_iBytesRead += got;
    if (got < wanted)
        return RPR_NEED_MORE;

    // The six-bit chunk stream number cannot exceed 63, so it always fits the table.
    SRTMPPacketParams& last = references.m_vrppStreams[m_ucChunkStream];
    if (m_ucHeaderSize >= 8)
    {
        // m_vbHeader starts after the basic header byte, so each offset is one less than in
        // WriteHeader. The length is checked before the stream's record is touched, so a refused
        // header leaves the earlier values in place.
        unsigned int length = Get24BE(m_vbHeader + 3);
        if (length > MAX_MESSAGE_LENGTH)
        {
            m_iReadState = RS_BASIC_HEADER;
            m_iBytesRead = 0;
            return RPR_TOO_LONG;
        }
        last.m_uiMessageLength = length;
        last.m_uiMessageType = m_vbHeader[6];
    }
    if (m_ucHeaderSize >= 12)
        last.m_uiStreamID = mu::FourBytesToIntLE(m_vbHeader + 7);
    last.m_uiTimestamp = Get24BE(m_vbHeader);
    // Fields that a short header left out come from the stream's record; the timestamp is taken as
    // sent, with no delta added up.
    m_rppParams = last;

    m_iBytesRead = 0;
    if (m_rppParams.m_uiMessageLength == 0)
    {
        m_iReadState = RS_BASIC_HEADER;
        return RPR_MESSAGE;
    }
    m_iReadState = RS_PAYLOAD;
    return 0;
}

int SRTMPPacket::ReadPayload(CBufferedConnectionReader& reader, SRTMPPacketsReference& references)
{
    unsigned int length = m_rppParams.m_uiMessageLength;
    unsigned int done = static_cast<unsigned int>(m_iBytesRead);
    unsigned int chunkSize = references.GetInChunkSize();
    unsigned int wanted = length - done;
    // Payload bytes left before the next chunk header: with 300 done and chunks of 128, 300 % 128
    // is 44, so 84 remain. On a boundary a whole chunk is due, because its header has just been
    // read.
    unsigned int chunkLeft = chunkSize - done % chunkSize;
    if (wanted > chunkLeft)
        wanted = chunkLeft;

    // The payload memory grows with the bytes that arrive, not with the length the peer
    // announces: only when it is full, twofold (or by this chunk, at most PAYLOAD_GROWTH),
    // never beyond the length.
    unsigned int size = m_mbpPayload.GetSize();
    if (size <= done && wanted > 0)
    {
        // For a 300000-byte message in 100000-byte chunks, the first target is 65536. Once that is
        // full, the chunk's remaining 34464 bytes would need 100000, but doubling gives 131072 and
        // wins. Comparing with length / 2 keeps the doubled size within the length.
        unsigned int target = done + (wanted < PAYLOAD_GROWTH ? wanted : PAYLOAD_GROWTH);
        unsigned int doubled = size < length / 2 ? 2 * size : length;
        if (target < doubled)
            target = doubled;
        if (m_mbpPayload.ResizeIfNeeded(target) == nullptr)
        {
            m_iReadState = RS_BASIC_HEADER;
            m_iBytesRead = 0;
            return RPR_NO_MEMORY;
        }
        size = target;
    }
    unsigned int step = size - done < wanted ? size - done : wanted;
    // Fetched again on each pass, since growing may move the block.
    m_pbPayload = m_mbpPayload.GetData();

    if (step > 0)
    {
        int got = reader.Read(m_pbPayload + done, static_cast<int>(step), false);
        if (got < 0)
            return RPR_READER_FAILED;
        m_iBytesRead += got;
        if (static_cast<unsigned int>(got) < step)
            return RPR_NEED_MORE;
        if (step < wanted)
            return 0; // the rest of the chunk after the memory grows again
    }
    // The chunk is complete. If the message is not, m_iBytesRead is kept so that the next chunk
    // appends to it.
    m_iReadState = RS_BASIC_HEADER;
    if (static_cast<unsigned int>(m_iBytesRead) < length)
        return 0;
    m_iBytesRead = 0;

    if (m_rppParams.m_uiMessageType == MT_SET_CHUNK_SIZE && length >= 4)
    {
        // The top bit is masked off, so 80 00 10 00 sets 4096. Zero is refused because the record
        // uses it for the default size. The change comes only after a whole message, so the chunk
        // arithmetic above never sees the size shift midway.
        unsigned int newChunkSize = mu::FourBytesToIntBE(m_pbPayload) & 0x7FFFFFFF;
        if (newChunkSize == 0)
            return RPR_BAD_CHUNK_SIZE;
        references.m_uiInChunkSize = newChunkSize;
    }
    return RPR_MESSAGE;
}

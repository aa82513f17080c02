#pragma once

// One RTMP message read chunk by chunk from a connection, or the chunk header of an outgoing
// message. A chunk header is one basic-header byte (format << 6 | chunk stream, streams 0 to
// 63), then by format 11, 7, 3 or 0 bytes: a 3-byte timestamp, a 3-byte message length and
// the message type, a 4-byte little-endian message stream identifier (all else big-endian).
// Payloads travel in chunks of the chunk size (128 unless the peer sets another), each after
// a 1-byte format-3 header. Chunk streams are not interleaved by the peers served.

#include "Runtime/MemBlockPtr.h"
#include "Wire/RTMPPacketParams.h"
#include "Wire/RTMPPacketsReference.h"

class CBufferedConnectionReader;

struct SRTMPPacket
{
    // Results of Read. From RPR_NO_MEMORY on the connection cannot go on.
    enum EReadResult
    {
        RPR_MESSAGE = 1,        // a whole message is in the packet
        RPR_NEED_MORE = 2,      // call again when the connection has data
        RPR_NO_MEMORY = 3,      // the payload memory cannot be had
        RPR_READER_FAILED = 4,  // the connection reader failed
        RPR_TOO_LONG = 5,       // the peer announced a message longer than MAX_MESSAGE_LENGTH
        RPR_BAD_CHUNK_SIZE = 6  // the peer set a chunk size of 0
    };

    // Read states.
    enum EReadState
    {
        RS_BASIC_HEADER = 0,
        RS_MESSAGE_HEADER = 1,
        RS_PAYLOAD = 2
    };

    // Message types the reader itself acts on.
    static constexpr unsigned int MT_SET_CHUNK_SIZE = 1;

    // The longest message a peer may announce.
    static constexpr unsigned int MAX_MESSAGE_LENGTH = 0x400000;

    // The most the payload memory grows by ahead of the bytes that arrive.
    static constexpr unsigned int PAYLOAD_GROWTH = 0x10000;

    // Header sizes by format.
    static const unsigned char s_vciPacketSize[4];

    // Empty, for reading.
    SRTMPPacket();
    // Format 0: the whole header.
    SRTMPPacket(unsigned char chunkStream, unsigned int timestamp, unsigned int length, unsigned int type,
                unsigned int streamID);
    // Format 1: the stream identifier is the previous message's.
    SRTMPPacket(unsigned char chunkStream, unsigned int timestamp, unsigned int length, unsigned int type);
    // Format 2: only the timestamp.
    SRTMPPacket(unsigned char chunkStream, unsigned int timestamp);
    // Format 3: the basic header alone.
    explicit SRTMPPacket(unsigned char chunkStream);

    SRTMPPacket(const SRTMPPacket&) = delete;
    SRTMPPacket& operator=(const SRTMPPacket&) = delete;

    void Reset();

    // Reads on from where the last call stopped; returns an EReadResult. references holds the
    // connection's chunk streams and chunk size; a Set Chunk Size message changes the latter.
    int Read(CBufferedConnectionReader& reader, SRTMPPacketsReference* references);

    // Writes the header (1, 4, 8 or 12 bytes, by the format) and returns its size.
    int WriteHeader(unsigned char* out) const;

    const unsigned char* GetPayload() const { return m_pbPayload; }
    unsigned int GetPayloadLength() const { return m_rppParams.m_uiMessageLength; }

    SRTMPPacketParams m_rppParams;
    unsigned char m_ucFormat;
    unsigned char m_ucHeaderSize;
    unsigned char m_ucChunkStream;
    // Bytes read so far of the message header (state 1) or of the payload (state 2).
    int m_iBytesRead;
    unsigned char* m_pbPayload;
    CMemBlockPtr m_mbpPayload;
    int m_iReadState;
    unsigned char m_vbHeader[11];

private:
    int ReadBasicHeader(CBufferedConnectionReader& reader);
    int ReadMessageHeader(CBufferedConnectionReader& reader, SRTMPPacketsReference& references);
    int ReadPayload(CBufferedConnectionReader& reader, SRTMPPacketsReference& references);
};

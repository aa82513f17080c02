#pragma once

// What the RTMP chunk reader keeps per connection: the last header values seen on each chunk
// stream (0 to 63), which shorter chunk headers leave out, and the chunk size the peer set.
// A record filled with zeros is a fresh one.

#include "Wire/RTMPPacketParams.h"

struct SRTMPPacketsReference
{
    static constexpr int NUM_CHUNK_STREAMS = 64;
    static constexpr unsigned int DEFAULT_CHUNK_SIZE = 128;

    SRTMPPacketsReference() { Reset(); }

    void Reset()
    {
        for (SRTMPPacketParams& params : m_vrppStreams)
            params.Reset();
        m_uiInChunkSize = 0;
    }

    // The chunk size of incoming messages.
    unsigned int GetInChunkSize() const { return m_uiInChunkSize != 0 ? m_uiInChunkSize : DEFAULT_CHUNK_SIZE; }

    SRTMPPacketParams m_vrppStreams[NUM_CHUNK_STREAMS];
    // Set by the peer's Set Chunk Size message; 0 stands for the default of 128.
    unsigned int m_uiInChunkSize;
};

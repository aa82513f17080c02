#pragma once

// The message header values of one RTMP message or chunk stream.
struct SRTMPPacketParams
{
    SRTMPPacketParams() { Reset(); }

    void Reset()
    {
        m_uiTimestamp = 0;
        m_uiMessageType = 0;
        m_uiStreamID = 0;
        m_uiMessageLength = 0;
    }

    unsigned int m_uiTimestamp;     // 24 bits travel; absolute after a 12-byte header, a delta otherwise
    unsigned int m_uiMessageType;   // 8 bits travel
    unsigned int m_uiStreamID;      // message stream identifier, little-endian on the wire
    unsigned int m_uiMessageLength; // 24 bits travel
};

#pragma once

// A received packet handed to the packet stream's handler for its type, as a connection
// context does with the datagrams of its stream.

#include "Wire/BiPacketStream.h"
#include "Wire/BinaryPacketFields.h"

namespace stream_test
{

// What the handling of one packet reported.
struct SStreamPacketOutcome
{
    bool m_bReadable = false; // data arrived that a reader can take
    bool m_bWritable = false; // an acknowledgement made room for writing
    bool m_bReset = false;
    bool m_bEnded = false;
    bool m_bAlive = false;    // an alive packet answered the stream's own
};

// returnPacket is cleared when the stream keeps the packet.
inline SStreamPacketOutcome DispatchStreamPacket(CBiPacketStream& stream, SBinaryPacketFields* packet,
                                                 bool& returnPacket)
{
    SStreamPacketOutcome outcome;
    bool empty = false, progress = false, flag = false;
    switch (packet->m_bptPacketType)
    {
    case SBinaryPacketFields::BPT_STREAM_DATA:
        outcome.m_bReadable = stream.HandleDataPacket(packet, returnPacket, progress, flag) && flag;
        break;
    case SBinaryPacketFields::BPT_STREAM_ACK:
        outcome.m_bWritable = stream.HandleAcknowledgePacket(packet, empty, progress, flag) && flag;
        break;
    case SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK:
        outcome.m_bWritable = stream.HandleMultiAckPacket(packet, empty, progress, flag) && flag;
        break;
    case SBinaryPacketFields::BPT_STREAM_RESET:
        outcome.m_bReset = stream.HandleResetPacket(packet->m_bySession);
        break;
    case SBinaryPacketFields::BPT_STREAM_CLIENT_START:
        stream.HandleClientStartPacket(packet);
        break;
    case SBinaryPacketFields::BPT_STREAM_SERVER_START:
        stream.HandleServerStartPacket(packet);
        break;
    case SBinaryPacketFields::BPT_STREAM_END:
        outcome.m_bEnded = stream.HandleEndPacket(packet->m_bySession);
        break;
    case SBinaryPacketFields::BPT_STREAM_FEATURES:
        stream.HandleFeaturesPacket(packet);
        break;
    case SBinaryPacketFields::BPT_STREAM_ALIVE:
        outcome.m_bAlive = stream.MatchAlivePacket(packet, returnPacket);
        break;
    default:
        break;
    }
    return outcome;
}

} // namespace stream_test

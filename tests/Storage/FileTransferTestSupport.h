/*
 * Builds packets as byte strings and drives a single-threaded sender that both reads from and
 * writes to one IPeer. Serve is the loop: it turns request messages into a byte range, SendRange
 * cuts that range into blocks, and HandlePacket feeds the server's answers back, where a chunk
 * request sets a new range. The token of the latest request marks outgoing packets and filters
 * incoming ones. At most one range is pending, because a newer one replaces it, and the counters
 * can be read once Serve returns.
 */
#pragma once

// The sending side of a block transfer, written in the test: a node that answers the
// server's "Request File Content" messages and chunk requests with data blocks (type 14) and
// blocks-sent packets (type 24), counts the acknowledgements it gets, and can lose a seeded
// share of its blocks on the way, as a lossy path would.

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <string>

#include "Storage/FileUploadTestSupport.h"

namespace downloadtest
{

using uploadtest::IPeer;
using uploadtest::PacketBytes;
using uploadtest::SReceivedPacket;
typedef SBinaryPacketFields SBPF;

// The checksum is a parameter and not computed here, so a caller can also send a block whose
// checksum does not match its payload.
inline std::string NodeBlockPacket(unsigned int token, unsigned long long offset, const std::string& payload,
                                   unsigned int crc)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = SBPF::BPT_NODE_FILE_BLOCK;
    packet.m_uiTransferID = token;
    packet.m_ullBlockOffset = offset;
    packet.m_uiBlockCRC = crc;
    // The packet only borrows the payload's bytes through this pointer, so the string has to stay
    // alive until PacketBytes returns.
    packet.m_pPayloadPtr = const_cast<char*>(payload.data());
    packet.m_iPayloadLength = static_cast<int>(payload.size());
    return PacketBytes(packet);
}

inline unsigned int Crc(const std::string& payload)
{
    // The running value starts at 0, so an empty payload yields 0.
    return static_cast<unsigned int>(
        crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
}

// A nonzero crcDelta shifts the true checksum to make a damaged block. The sum is unsigned and
// wraps, so -1 gives the value one below the real one.
inline std::string DeviceBlockPacket(unsigned int device, unsigned int token, unsigned long long fileSize,
                                     unsigned long long offset, const std::string& payload, int crcDelta = 0)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = SBPF::BPT_DEVICE_FILE_BLOCK;
    packet.m_uiDeviceID = device;
    packet.m_uiTransferID = token;
    // For this packet type the total file size travels in the field named m_ullPlaybackValueC.
    packet.m_ullPlaybackValueC = fileSize;
    packet.m_ullBlockOffset = offset;
    packet.m_uiBlockCRC = Crc(payload) + static_cast<unsigned int>(crcDelta);
    packet.m_pPayloadPtr = const_cast<char*>(payload.data());
    packet.m_iPayloadLength = static_cast<int>(payload.size());
    return PacketBytes(packet);
}

inline std::string SimplePacket(int type, unsigned int token, unsigned int device = 0)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = static_cast<SBPF::EBinaryPacketType>(type);
    packet.m_uiTransferID = token;
    packet.m_uiDeviceID = device;
    return PacketBytes(packet);
}

// The value of the first <tag>value</tag> in text[from, to).
inline std::string TagValue(const std::string& text, const std::string& tag, size_t from, size_t to)
{
    // The match is exact, so an opening tag that carries attributes is not found.
    std::string open = "<" + tag + ">";
    size_t at = text.find(open, from);
    if (at == std::string::npos || at >= to)
        return std::string();
    at += open.size();
    size_t end = text.find('<', at);
    // The value ends at the next '<' and may stop exactly at the bound. A missing or cut-off value
    // comes back empty, which the numeric conversions in TakeRequests turn into 0.
    if (end == std::string::npos || end > to)
        return std::string();
    return text.substr(at, end - at);
}

struct SFileRequestSeen
{
    unsigned int m_uiToken = 0;
    long long m_llOffset = 0;
    long long m_llSize = 0;
    std::string m_sDirectory;
    std::string m_sName;
};

// The node side of one transfer over a peer.
class CNodeSender
{
public:
    static const int DEFAULT_STALL_MS = 30000;

    // The peer is held by reference and must outlive the sender. The same seed drops the same
    // blocks for the same sequence of sends.
    CNodeSender(IPeer& peer, std::string bytes, double loss = 0.0, unsigned int seed = 1)
        : m_peer(peer), m_sBytes(std::move(bytes)), m_dLoss(loss), m_rng(seed)
    {
    }

    // Serves requests until the test's condition holds or nothing happens for the limit (the
    // default one long enough for a loaded machine: the server syncs a finished file to disk
    // before its agent is gone, and an idle transfer asks again only every second).
    bool Serve(const std::function<bool()>& finished, int stallMilliseconds = DEFAULT_STALL_MS)
    {
        auto lastEvent = std::chrono::steady_clock::now();
        for (;;)
        {
            // Tested between ranges only: a condition that becomes true while SendRange runs is
            // noticed after it returns.
            if (finished())
                return true;
            if (TakeRequests())
                lastEvent = std::chrono::steady_clock::now();
            if (!m_qRanges.empty())
            {
                SendRange();
                lastEvent = std::chrono::steady_clock::now();
                continue;
            }
            SReceivedPacket packet;
            // The short wait of 20 ms keeps the loop coming back to look for new request messages
            // and for the condition.
            if (m_peer.Next(packet, 20))
            {
                lastEvent = std::chrono::steady_clock::now();
                HandlePacket(packet);
            }
            else if (std::chrono::steady_clock::now() - lastEvent > std::chrono::milliseconds(stallMilliseconds))
                return false;
            // Reached only with no range pending; SendRange stops itself at the same bound, so the
            // loop gets here soon after.
            if (m_fnBreak && m_ullSentBytes >= m_ullBreakAfter)
                return false;
        }
    }

    // Requests that arrived before are not this sender's.
    void SkipSeenRequests() { m_stCursor = m_peer.Messages().size(); }
    // Serve returns false once this many bytes were sent.
    void BreakAfter(unsigned long long bytes) { m_ullBreakAfter = bytes, m_fnBreak = true; }

    unsigned int Token() const { return m_uiToken; }
    int Requests() const { return m_iRequests; }
    int ChunkRequests() const { return m_iChunkRequests; }
    int Acks() const { return m_iAcks; }
    int AckLists() const { return m_iAckLists; }
    int Dropped() const { return m_iDropped; }
    const SFileRequestSeen& FirstRequest() const { return m_first; }

private:
    // New "Request File Content" messages since the last look: each asks for a range.
    bool TakeRequests()
    {
        const std::string& text = m_peer.Messages();
        bool any = false;
        for (;;)
        {
            size_t at = text.find("<vuz:ReceiveToken>", m_stCursor);
            if (at == std::string::npos)
                return any;
            size_t start = text.rfind("<vuz:Message", at);
            size_t end = text.find("</vuz:Message>", at);
            // A message still arriving has no closing tag yet. The cursor stays put, so the next
            // look finds the same token again once the rest is there.
            if (start == std::string::npos || end == std::string::npos)
                return any;
            // The cursor is an index into the peer's collected text, so this relies on Messages()
            // only growing.
            m_stCursor = end;
            SFileRequestSeen seen;
            seen.m_uiToken = static_cast<unsigned int>(std::strtoul(TagValue(text, "vuz:ReceiveToken", start, end).c_str(), nullptr, 10));
            seen.m_llOffset = std::strtoll(TagValue(text, "vuz:Offset", start, end).c_str(), nullptr, 10);
            seen.m_llSize = std::strtoll(TagValue(text, "vuz:Size", start, end).c_str(), nullptr, 10);
            seen.m_sDirectory = TagValue(text, "vuz:Directory", start, end);
            seen.m_sName = TagValue(text, "vuz:FileName", start, end);
            if (m_iRequests++ == 0)
                m_first = seen;
            m_uiToken = seen.m_uiToken;
            // The mask keeps the low 32 bits, which undoes a sign: an offset written as
            // -2147483648 becomes 2147483648.
            AddRange(static_cast<unsigned long long>(seen.m_llOffset) & 0xFFFFFFFFULL,
                     static_cast<unsigned long long>(seen.m_llSize) & 0xFFFFFFFFULL);
            any = true;
        }
    }

    void AddRange(unsigned long long offset, unsigned long long size)
    {
        unsigned long long total = m_sBytes.size();
        if (offset > total)
            return;
        // Size 0 means up to the end, and a longer range is cut there: with 2500 bytes, offset
        // 2000 and size 1000 give 500. An offset equal to the total leaves an empty range, for
        // which SendRange sends just the blocks-sent packet.
        if (size == 0 || offset + size > total)
            size = total - offset;
        // The latest request wins; whatever was left of an earlier range is dropped.
        m_qRanges.clear();
        m_qRanges.emplace_back(offset, size);
    }

    void SendRange()
    {
        auto range = m_qRanges.front();
        m_qRanges.pop_front();
        unsigned long long offset = range.first;
        unsigned long long end = range.first + range.second;
        while (offset < end)
        {
            size_t length = static_cast<size_t>(std::min<unsigned long long>(1000, end - offset));
            std::string payload = m_sBytes.substr(static_cast<size_t>(offset), length);
            // The draw lies in [0, 1), so a loss of 1.0 drops every block. Without loss no random
            // number is drawn.
            if (m_dLoss > 0 && m_uniform(m_rng) < m_dLoss)
                ++m_iDropped;
            else
                m_peer.SendPacket(NodeBlockPacket(m_uiToken, offset, payload, Crc(payload)));
            offset += length;
            // Dropped blocks count as sent too, so the BreakAfter bound measures progress through
            // the ranges and not bytes delivered.
            m_ullSentBytes += length;
            // Answers are read as they come, so that a chunk request restarts the range.
            SReceivedPacket packet;
            if (++m_iSinceRead >= 32)
            {
                m_iSinceRead = 0;
                while (m_peer.Next(packet, 1))
                    HandlePacket(packet);
            }
            // A range added by HandlePacket abandons this one without its blocks-sent packet; that
            // packet follows when the new range is done.
            if (!m_qRanges.empty() || (m_fnBreak && m_ullSentBytes >= m_ullBreakAfter))
                return;
        }
        m_peer.SendPacket(SimplePacket(SBPF::BPT_NODE_BLOCKS_SENT, m_uiToken));
    }

    void HandlePacket(const SReceivedPacket& packet)
    {
        // Answers to an earlier token are ignored, so they neither count nor restart a range.
        if (packet.m_uiToken != m_uiToken)
            return;
        if (packet.m_iType == SBPF::BPT_BLOCK_RECEIVED)
            ++m_iAcks;
        else if (packet.m_iType == SBPF::BPT_BLOCKS_RECEIVED)
            ++m_iAckLists;
        else if (packet.m_iType == SBPF::BPT_REQUEST_SEQUENCE)
        {
            ++m_iChunkRequests;
            AddRange(packet.m_ullOffset, packet.m_ullSize);
        }
    }

    IPeer& m_peer;
    std::string m_sBytes;
    double m_dLoss;
    std::mt19937 m_rng;
    std::uniform_real_distribution<double> m_uniform{0.0, 1.0};
    size_t m_stCursor = 0;
    unsigned int m_uiToken = 0;
    std::deque<std::pair<unsigned long long, unsigned long long>> m_qRanges;
    SFileRequestSeen m_first;
    unsigned long long m_ullSentBytes = 0;
    unsigned long long m_ullBreakAfter = 0;
    bool m_fnBreak = false;
    int m_iRequests = 0;
    int m_iChunkRequests = 0;
    int m_iAcks = 0;
    int m_iAckLists = 0;
    int m_iDropped = 0;
    // Counts blocks across ranges, so many short ranges still lead to a read after every 32
    // blocks.
    int m_iSinceRead = 0;
};

} // namespace downloadtest

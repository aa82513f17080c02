/*
 * Lets a test fetch a stored file from the server on the loopback address and see how the transfer
 * ended. CNodeReceiver::Run drives it through an IPeer: the request goes out as an XML message,
 * data blocks come back through Next, and acknowledgements and chunk requests go out through
 * SendPacket. CStreamPeer carries all of this in frames on one TCP connection, while CDatagramPeer
 * keeps the messages there and moves packets as datagrams. CRanges records which bytes arrived,
 * and so decides both what to ask for again and when the file is complete. Create a peer, check
 * Connected or Ready, set any loss, StopAfter or After, then call Run once and read Data and the
 * counters.
 */
#pragma once

// The receiving side of a block transfer, written in the test: it asks the server for a
// stored file, checks every data block's CRC, writes it at its offset, acknowledges it, asks
// for the missing ranges after a blocks-sent packet and repeats its request when nothing
// arrives for a while. A seeded share of the data blocks can be dropped on arrival, as a
// lossy path would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Data/ZlibCompress.h"
#include "Runtime/MemBlockPtr.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MaintenanceMessage.h"
#include "Wire/XMLMessageEnvelope.h"

namespace uploadtest
{

typedef SBinaryPacketFields SBPF;

// Puts the stream framing in front of a payload: four marker bytes, then the payload's length in
// four bytes. PacketsOf and CStreamPeer::TakeBuffered take the same layout apart, so the three
// have to change together. Datagrams are sent without it.
inline std::string Frame(const std::string& payload)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    unsigned int size = static_cast<unsigned int>(payload.size());
    // The length goes out lowest byte first whatever the machine's byte order: a payload of 300
    // bytes, 0x12C, gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return frame + payload;
}

// Builds the packet from the fields set so far and copies the bytes out, so they outlive the
// packet object. An empty string means the packet could not be built.
inline std::string PacketBytes(SBinaryPacketFields& packet)
{
    if (!packet.CreatePacketFromItems())
        return std::string();
    // The length is given explicitly because binary packets may contain zero bytes, which would
    // end a C string early.
    return std::string(packet.m_pPacketPtr, static_cast<size_t>(packet.m_iPacketLength));
}

// A receiver's packet of type 33, 37 or 55.
inline std::string AckPacket(unsigned int token, unsigned long long offset, unsigned int device = 0)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = SBPF::BPT_BLOCK_RECEIVED;
    packet.m_uiDeviceID = device;
    packet.m_uiTransferID = token;
    packet.m_ullBlockOffset = offset;
    return PacketBytes(packet);
}

inline std::string AckListPacket(unsigned int token, std::vector<unsigned long long> offsets)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = SBPF::BPT_BLOCKS_RECEIVED;
    packet.m_uiTransferID = token;
    packet.m_iArrayCount = static_cast<int>(offsets.size());
    // The packet gets a pointer into this function's own copy of the list, which stays alive while
    // PacketBytes serialises it.
    packet.m_pullBlockOffsets = offsets.data();
    return PacketBytes(packet);
}

inline std::string ChunkRequestPacket(unsigned int token, unsigned long long offset, unsigned long long size)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = SBPF::BPT_REQUEST_SEQUENCE;
    packet.m_uiTransferID = token;
    packet.m_ullBlockOffset = offset;
    // For this packet type the field carries the length of the wanted range, not an end offset:
    // 2000 bytes from offset 1000 are asked for as 1000 and 2000. ReadPacket hands the same field
    // back as m_ullSize.
    packet.m_ullLastBlockOffset = size;
    return PacketBytes(packet);
}

// Builds the XML text that starts or repeats a transfer. Run's first request leaves offset and
// size at 0; a repeated one names the first missing range. Both travel as int here, while the
// packets carry 64-bit offsets. The token is what the answering packets are matched by.
inline std::string FileRequest(const std::wstring& directory, const std::wstring& name, unsigned int token,
                               int offset = 0, int size = 0, EFileTransferCategory category = EFTC_RECORDING)
{
    SMaintenanceMessage message;
    message.m_emtType = SMaintenanceMessage::MMT_REQUEST_FILE_CONTENT;
    message.m_wsDirectory = directory;
    message.m_wsFileName = name;
    message.m_iReceiveToken = static_cast<int>(token);
    message.m_iOffset = offset;
    message.m_iSize = size;
    message.m_eftcFileTransferCategory = category;
    std::string text;
    mu::CreateXMLMessageString(message, text);
    return text;
}

// One packet the server sent.
struct SReceivedPacket
{
    // One of the SBPF::BPT_ values, kept as an int.
    int m_iType = 0;
    unsigned int m_uiToken = 0;
    unsigned int m_uiDevice = 0;
    unsigned long long m_ullOffset = 0;
    unsigned long long m_ullFileSize = 0;
    // A chunk request's size.
    unsigned long long m_ullSize = 0;
    unsigned int m_uiCRC = 0;
    std::string m_sPayload;
    std::vector<unsigned int> m_vMonitors;
};

// Copies the parsed fields out of the wire packet, payload included, so the result does not depend
// on the input bytes. When parsing fails it returns false and leaves the output as it was.
inline bool ReadPacket(const std::string& payload, SReceivedPacket& out)
{
    SBinaryPacketFields packet;
    if (packet.ReadItemsFromPacket(payload.data(), static_cast<int>(payload.size())) != SBPF::BPR_OK)
        return false;
    // Callers reuse one object for many packets; without this reset an empty packet would keep the
    // payload of the one before it.
    out = SReceivedPacket();
    out.m_iType = packet.m_bptPacketType;
    out.m_uiToken = packet.m_uiTransferID;
    out.m_uiDevice = packet.m_uiDeviceID;
    out.m_ullOffset = packet.m_ullBlockOffset;
    out.m_ullFileSize = packet.m_ullPlaybackValueC;
    out.m_ullSize = packet.m_ullLastBlockOffset;
    out.m_uiCRC = packet.m_uiBlockCRC;
    if (packet.m_pPayloadPtr && packet.m_iPayloadLength > 0)
        out.m_sPayload.assign(static_cast<const char*>(packet.m_pPayloadPtr),
                              static_cast<size_t>(packet.m_iPayloadLength));
    out.m_vMonitors.assign(packet.m_vMonitorIDs.begin(), packet.m_vMonitorIDs.end());
    return true;
}

// The binary packets among framed bytes.
inline std::vector<SReceivedPacket> PacketsOf(const std::string& bytes)
{
    std::vector<SReceivedPacket> packets;
    size_t at = 0;
    // Eight bytes are the marker and the length. The position never passes the end of the input,
    // so the subtraction cannot wrap. The scan stops at the first bytes that do not start with the
    // marker and does not search for a later one.
    while (bytes.size() - at >= 8 && std::memcmp(bytes.data() + at, "\x01\x2A\x53\xE8", 4) == 0)
    {
        unsigned int size = 0;
        // Each byte is made unsigned before it is widened: a signed char holding 0xE8 would
        // otherwise turn into 0xFFFFFFE8 and spoil the higher bytes.
        for (int i = 0; i < 4; ++i)
            size |= static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 4 + static_cast<size_t>(i)]))
                    << (8 * i);
        // A frame cut off in its payload ends the scan; the packets found before it are still
        // returned.
        if (bytes.size() - at - 8 < size)
            break;
        std::string payload = bytes.substr(at + 8, size);
        at += 8 + size;
        SReceivedPacket packet;
        // Frames with another prefix, such as XML messages, are passed over, and so are packets
        // that ReadPacket refuses.
        if (payload.compare(0, 3, "VUZ") == 0 && ReadPacket(payload, packet))
            packets.push_back(packet);
    }
    return packets;
}

// Received ranges of a file, merged.
class CRanges
{
public:
    // Joins the new range with every stored range it overlaps or touches. With [0, 10) and [20,
    // 30) stored, adding 10 bytes at 10 first takes in [0, 10), giving [0, 20), then [20, 30), and
    // a single [0, 30) remains. Adding a range twice changes nothing.
    void Add(unsigned long long offset, unsigned long long length)
    {
        // An empty entry would cover nothing, yet FirstMissing would end a gap at it and report
        // the gap too short.
        if (length == 0)
            return;
        unsigned long long end = offset + length;
        // Only the last range starting at or before the offset can reach into the new one from the
        // left, because stored ranges are disjoint.
        auto it = m_mRanges.upper_bound(offset);
        if (it != m_mRanges.begin())
        {
            auto previous = std::prev(it);
            if (previous->second >= offset)
            {
                offset = previous->first;
                end = std::max(end, previous->second);
                it = m_mRanges.erase(previous);
            }
        }
        // The new range may span several stored ones, so this goes on until one starts beyond its
        // end.
        while (it != m_mRanges.end() && it->first <= end)
        {
            end = std::max(end, it->second);
            it = m_mRanges.erase(it);
        }
        m_mRanges[offset] = end;
    }
    // The first missing range in [0, size): false when none is missing.
    bool FirstMissing(unsigned long long size, unsigned long long& offset, unsigned long long& length) const
    {
        // Moves over the ranges that join up from byte 0 and stops at the first gap. With [0,
        // 1000) and [3000, 4000) stored and a size of 5000, it stops at 1000 and the result is
        // offset 1000, length 2000.
        unsigned long long at = 0;
        for (const auto& range : m_mRanges)
        {
            if (range.first > at)
                break;
            at = std::max(at, range.second);
        }
        if (at >= size)
            return false;
        offset = at;
        auto next = m_mRanges.upper_bound(at);
        // The gap ends at the next stored range or at the size, whichever comes first: for the
        // same ranges and a size of 2000 the length is 1000, not 2000.
        length = (next == m_mRanges.end() ? size : std::min(size, next->first)) - at;
        return true;
    }

private:
    // Maps the start of a range to its end, the end not included. Ranges neither overlap nor
    // touch; Add keeps this up and FirstMissing depends on it.
    std::map<unsigned long long, unsigned long long> m_mRanges;
};

// How CNodeReceiver::Run ended. An error packet gives END_READ_ERROR if bytes had already been
// stored and END_FILE_NOT_FOUND if none had. END_TIMEOUT also covers a first request that could
// not be sent.
enum EEnd
{
    END_NONE = 0,
    END_COMPLETE = 1,
    END_FILE_NOT_FOUND = 3,
    END_READ_ERROR = 5,
    END_TIMEOUT = 100,
    // The sender's empty data packet said nothing is left to send from an offset below the size
    // the receiver expected, and every byte before that offset had arrived.
    END_SHORTER = 101,
    // The server ended the connection before the file was complete.
    END_CONNECTION_ENDED = 102
};

// Where a receiver's messages and packets go and its packets come from.
class IPeer
{
public:
    virtual ~IPeer() = default;
    virtual bool SendMessage(const std::string& text) = 0;
    virtual bool SendPacket(const std::string& bytes) = 0;
    // False means that no packet came in time or that the connection is over; Run asks Ended to
    // tell the two apart.
    virtual bool Next(SReceivedPacket& out, int milliseconds) = 0;
    // The XML messages the server sent so far, as text.
    virtual const std::string& Messages() = 0;
    // The server ended the connection the packets come on: nothing more will come.
    virtual bool Ended() const { return false; }
};

// A stream connection to the server that frames what it sends and parses the frames it gets.
class CStreamPeer : public IPeer
{
public:
    // Connects over loopback and introduces itself with a node attributes message. A failure at
    // any step leaves Connected false and throws nothing, so a test has to ask before it uses the
    // peer.
    explicit CStreamPeer(int port, ETransportLayerProtocol transport = ETLP_TCP)
        : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        // A node that speaks over this connection alone gets its packets on the stream.
        SMaintenanceMessage attributes;
        attributes.m_emtType = SMaintenanceMessage::MMT_NODE_ATTRIBUTES;
        attributes.m_wsApplicationName = L"Fetcher";
        attributes.m_wsVersion = L"1.0";
        attributes.m_etlpTransportProtocol = transport;
        attributes.m_iDisconnectionTime = 60;
        std::string text;
        mu::CreateXMLMessageString(attributes, text);
        m_bConnected = m_bConnected && Send(text);
    }
    ~CStreamPeer() override { Close(); }
    bool SendMessage(const std::string& text) override { return Send(text); }
    bool SendPacket(const std::string& bytes) override { return Send(bytes); }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number has been given to another socket.
    CStreamPeer(const CStreamPeer&) = delete;
    CStreamPeer& operator=(const CStreamPeer&) = delete;

    bool Connected() const { return m_bConnected; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        // Makes a later Close do nothing, such as the destructor's after an explicit call, and
        // lets Next give up instead of polling.
        m_fd = -1;
    }
    bool Send(const std::string& payload)
    {
        std::string bytes = Frame(payload);
        size_t sent = 0;
        // A stream socket may take only part of the bytes, so the rest is sent until the whole
        // frame is out; half a frame would make the server misread what follows.
        while (sent < bytes.size())
        {
            // Without this flag, writing to a connection the server has closed would raise SIGPIPE
            // and end the test process instead of returning an error.
            ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // The next binary packet, waiting up to the limit; false on timeout or end.
    bool Next(SReceivedPacket& out, int milliseconds) override
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;)
        {
            // One read can bring several frames, so the buffer is emptied first. Packets already
            // here are returned even when the limit is 0 or the connection has ended.
            if (TakeBuffered(out))
                return true;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || m_fd < 0)
                return false;
            int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
            pollfd ready{m_fd, POLLIN, 0};
            // The remaining time is rounded down to whole milliseconds, so less than one would
            // become 0 and make the loop spin; at least 1 is used. A timeout or an interrupted
            // poll goes back to the deadline check.
            if (poll(&ready, 1, wait < 1 ? 1 : wait) != 1)
                continue;
            char chunk[65536];
            ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero bytes mean the server closed the connection. This point is reached only after
            // TakeBuffered found no complete packet, so Ended never turns true while one is still
            // waiting.
            if (n <= 0)
            {
                m_bEnded = true;
                return false;
            }
            m_sBuffer.append(chunk, static_cast<size_t>(n));
        }
    }
    const std::string& Text() const { return m_sText; }
    const std::string& Messages() override { return m_sText; }
    bool Ended() const override { return m_bEnded; }
    bool Malformed() const { return m_bMalformed; }

private:
    // Takes frames off the front of the buffer until one holds a readable binary packet. XML
    // messages met on the way are added to m_sText, so calling Next is also what makes Text and
    // Messages grow.
    bool TakeBuffered(SReceivedPacket& out)
    {
        while (m_sBuffer.size() >= 8)
        {
            // Bytes without the marker cannot be split into frames, so the whole buffer is kept as
            // text for the test to look at.
            if (std::memcmp(m_sBuffer.data(), "\x01\x2A\x53\xE8", 4) != 0)
            {
                m_sText += m_sBuffer;
                m_sBuffer.clear();
                return false;
            }
            unsigned int size = 0;
            for (int i = 0; i < 4; ++i)
                size |= static_cast<unsigned int>(static_cast<unsigned char>(m_sBuffer[4 + static_cast<size_t>(i)]))
                        << (8 * i);
            // The payload is not all here yet; the frame stays in the buffer until Next has read
            // more.
            if (m_sBuffer.size() < 8 + static_cast<size_t>(size))
                return false;
            std::string payload = m_sBuffer.substr(8, size);
            m_sBuffer.erase(0, 8 + static_cast<size_t>(size));
            if (payload.compare(0, 3, "VUZ") != 0)
            {
                // An XML message, compressed or not.
                CMemBlockPtr block;
                unsigned int length = 0;
                // Uncompressing is tried on every payload that is not a binary packet. If it fails
                // or yields nothing, the bytes are kept as they came, which is how a plain message
                // gets into the text.
                if (ZlibUncompressBuffer(payload.data(), static_cast<unsigned int>(payload.size()), block, &length,
                                         1048576) == 0 &&
                    length > 0)
                    m_sText.append(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(length));
                else
                    m_sText += payload;
                continue;
            }
            if (!ReadPacket(payload, out))
            {
                // The packet is skipped, but the flag stays set for the rest of the connection so
                // that a test can check it at the end.
                m_bMalformed = true;
                continue;
            }
            return true;
        }
        return false;
    }

    int m_fd;
    bool m_bConnected = false;
    bool m_bEnded = false;
    std::string m_sBuffer;
    std::string m_sText;
    bool m_bMalformed = false;
};

// A node whose messages go over its stream connection and whose packets go both ways as
// datagrams: it tells the server its datagram port.
class CDatagramPeer : public IPeer
{
public:
    CDatagramPeer(int streamPort, int datagramPort)
        : m_stream(streamPort, ETLP_ANY), m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), m_iServerPort(datagramPort)
    {
        sockaddr_in address{};
        // The port stays 0, so the system picks a free one and tests do not compete for a fixed
        // number.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Asks for 4 MiB so that a burst of blocks is less likely to be lost in the kernel before
        // Next reads it; such losses would not show in the receiver's drop counter. The system may
        // grant less.
        int size = 4 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        m_bReady = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                   m_stream.Connected();
        // The peer's own token first: datagrams of a connection are taken only with it.
        SMaintenanceMessage own;
        own.m_emtType = SMaintenanceMessage::MMT_SET_CONNECTION_TOKEN;
        own.m_iConnectionToken = 4242;
        std::string ownText;
        mu::CreateXMLMessageString(own, ownText);
        m_bReady = m_bReady && m_stream.Send(ownText);
        // The server names the connection's token on the stream; a datagram with it from the
        // peer's own socket makes that socket the connection's datagram target.
        SReceivedPacket ignored;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t at = std::string::npos;
        // The text is searched before the clock is read, so a token that has arrived counts even
        // at the deadline. Next is called here to pull messages into the text; binary packets that
        // come meanwhile are discarded.
        while (m_bReady && (at = m_stream.Text().find("<vuz:ConnectionToken>")) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            m_stream.Next(ignored, 50);
        m_bReady = m_bReady && at != std::string::npos;
        if (m_bReady)
        {
            // The tag is 21 characters long, so the digits start there, and strtoul stops at the
            // closing tag. A framed message joins the text as a whole, so the number is never cut.
            unsigned int token =
                static_cast<unsigned int>(std::strtoul(m_stream.Text().c_str() + at + 21, nullptr, 10));
            SBinaryPacketFields test;
            test.m_bptPacketType = SBPF::BPT_CONNECTION_TOKEN_TEST;
            test.m_uiConnectionToken = token;
            // Ready then means that the test datagram was sent, not that the server has answered
            // it.
            m_bReady = SendPacket(PacketBytes(test));
        }
    }
    ~CDatagramPeer() override
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Ready() const { return m_bReady; }
    bool SendMessage(const std::string& text) override { return m_stream.Send(text); }
    // Each packet is one datagram without the stream's frame, since a datagram keeps its own
    // boundaries. It goes out whole or the call fails.
    bool SendPacket(const std::string& bytes) override
    {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(m_iServerPort));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool Next(SReceivedPacket& out, int milliseconds) override
    {
        // Packets that Messages found on the stream are handed out first, in the order they came.
        if (!m_vStreamPackets.empty())
        {
            out = m_vStreamPackets.front();
            m_vStreamPackets.erase(m_vStreamPackets.begin());
            return true;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;)
        {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, wait < 1 ? 1 : wait) != 1)
                continue;
            // Larger than any UDP payload over IPv4, so a datagram is never cut off.
            char datagram[65536];
            ssize_t n = recv(m_fd, datagram, sizeof(datagram), 0);
            // An empty datagram is no end of connection, unlike a read of 0 on the stream, so
            // waiting goes on.
            if (n <= 0)
                continue;
            // Counted before parsing, so a datagram that ReadPacket refuses is included.
            ++m_iDatagrams;
            if (ReadPacket(std::string(datagram, static_cast<size_t>(n)), out))
                return true;
        }
    }
    int Datagrams() const { return m_iDatagrams; }
    // Next reads only the datagram socket, so the end of the stream shows here once the
    // constructor or Messages has read that far.
    bool Ended() const override { return m_stream.Ended(); }
    const std::string& Messages() override
    {
        // The messages come on the stream; packets framed there wait for Next.
        SReceivedPacket packet;
        // Reads until the stream has been quiet for about a millisecond. The text grows as a side
        // effect of Next; the packets are set aside because Next would otherwise have consumed
        // them.
        while (m_stream.Next(packet, 1))
            m_vStreamPackets.push_back(packet);
        return m_stream.Text();
    }

private:
    CStreamPeer m_stream;
    int m_fd;
    int m_iServerPort;
    bool m_bReady = false;
    int m_iDatagrams = 0;
    std::vector<SReceivedPacket> m_vStreamPackets;
};

// The receiving side of one node transfer over a peer.
class CNodeReceiver
{
public:
    // The peer is held by reference and must outlive the receiver. The size is what the test
    // expects, and the buffer is filled to it at once so that blocks can be written in any order.
    // A fixed seed repeats the same sequence of loss draws.
    CNodeReceiver(IPeer& peer, unsigned int token, unsigned long long size, double loss = 0.0,
                  unsigned int seed = 1)
        : m_peer(peer), m_uiToken(token), m_ullSize(size), m_sData(size, '\0'), m_dLoss(loss), m_rng(seed)
    {
    }

    // Runs until complete, an error packet, or no progress for the limit.
    EEnd Run(const std::wstring& directory, const std::wstring& name, int stallMilliseconds = 8000)
    {
        m_wsDirectory = directory;
        m_wsName = name;
        if (!m_peer.SendMessage(FileRequest(directory, name, m_uiToken)))
            return END_TIMEOUT;
        if (m_ullSize == 0)
        {
            // Nothing to fetch: the server still answers with one empty data packet.
            SReceivedPacket packet;
            // The limit starts anew with each packet, so packets for other tokens prolong the
            // wait.
            while (m_peer.Next(packet, stallMilliseconds))
            {
                if (packet.m_uiToken != m_uiToken)
                    continue;
                ++m_iDataPackets;
                if (packet.m_iType == SBPF::BPT_NODE_FILE_BLOCK && packet.m_sPayload.empty())
                    return END_COMPLETE;
            }
            return m_peer.Ended() ? END_CONNECTION_ENDED : END_TIMEOUT;
        }
        // Moves only when a block is stored. Dropped, damaged or foreign packets do not count as
        // progress.
        auto lastProgress = std::chrono::steady_clock::now();
        int quiet = 0;
        for (;;)
        {
            SReceivedPacket packet;
            if (!m_peer.Next(packet, 400))
            {
                // Nothing comes on a connection the server ended: asking again is pointless.
                if (m_peer.Ended())
                    return END_CONNECTION_ENDED;
                // Looked at only after 400 ms without a packet, so the run can last somewhat
                // longer than the limit.
                if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(stallMilliseconds))
                    return END_TIMEOUT;
                // Nothing for a while: the request goes again for the first missing range.
                unsigned long long offset = 0;
                unsigned long long length = 0;
                if (m_ranges.FirstMissing(m_ullSize, offset, length))
                {
                    ++m_iRepeatedRequests;
                    m_peer.SendMessage(FileRequest(m_wsDirectory, m_wsName, m_uiToken, static_cast<int>(offset),
                                                   static_cast<int>(length)));
                }
                ++quiet;
                continue;
            }
            // One connection can carry several transfers; packets for another token are none of
            // this receiver's business.
            if (packet.m_uiToken != m_uiToken)
                continue;
            if (packet.m_iType == SBPF::BPT_FILE_TRANSFER_ERROR)
                return m_ullReceived > 0 ? END_READ_ERROR : END_FILE_NOT_FOUND;
            if (packet.m_iType == SBPF::BPT_NODE_FILE_BLOCK)
            {
                ++m_iDataPackets;
                // FirstMissing fills these, though the next check needs only its result. With 1000
                // bytes expected and [0, 600) stored, an empty packet at offset 600 ends the run
                // as END_SHORTER. With only [0, 500) stored it does not, and the gap is asked for
                // again later.
                unsigned long long offset = 0;
                unsigned long long length = 0;
                // The empty data packet tells where the file ends when nothing is to be sent.
                if (packet.m_sPayload.empty() && packet.m_ullOffset < m_ullSize &&
                    !m_ranges.FirstMissing(packet.m_ullOffset, offset, length))
                    return END_SHORTER;
                // A dropped block is neither stored nor acknowledged, so it has to be sent again.
                // Empty packets are exempt because they carry the end of the file. Without loss no
                // random number is drawn.
                if (!packet.m_sPayload.empty() && m_dLoss > 0 && m_uniform(m_rng) < m_dLoss)
                {
                    ++m_iDropped;
                    continue;
                }
                unsigned int crc = static_cast<unsigned int>(
                    crc32(0L, reinterpret_cast<const Bytef*>(packet.m_sPayload.data()),
                          static_cast<uInt>(packet.m_sPayload.size())));
                // The range check has to come before the copy, which would otherwise write past
                // the buffer: with a size of 1000, a block of 200 bytes at 900 ends at 1100 and is
                // counted as bad. Bad blocks get no acknowledgement either.
                if (crc != packet.m_uiCRC || packet.m_ullOffset + packet.m_sPayload.size() > m_ullSize)
                {
                    ++m_iBadBlocks;
                    continue;
                }
                if (!packet.m_sPayload.empty())
                {
                    // A repeated block is written and acknowledged again, because the sender
                    // repeats it when the first acknowledgement was lost.
                    std::memcpy(&m_sData[packet.m_ullOffset], packet.m_sPayload.data(), packet.m_sPayload.size());
                    m_ranges.Add(packet.m_ullOffset, packet.m_sPayload.size());
                    m_ullReceived += packet.m_sPayload.size();
                    lastProgress = std::chrono::steady_clock::now();
                    // The acknowledgements are lost in the same share.
                    if (m_dLoss > 0 && m_uniform(m_rng) < m_dLoss)
                        ++m_iDroppedAcks;
                    else
                        m_peer.SendPacket(AckPacket(m_uiToken, packet.m_ullOffset));
                }
                // Checked after the acknowledgement, so the last block's goes out too, and before
                // the two limits below, so a block that completes the file gives END_COMPLETE even
                // if it also reaches StopAfter.
                if (!m_ranges.FirstMissing(m_ullSize, offset, length))
                    return END_COMPLETE;
                // Zero means no limit. This comes before the After function, which therefore does
                // not run when both thresholds are reached by the same block.
                if (m_iStopAfterBytes > 0 && m_ullReceived >= m_iStopAfterBytes)
                    return END_NONE;
                if (m_fnAfter && m_ullReceived >= m_ullAfterBytes)
                {
                    m_fnAfter();
                    // Cleared so that later blocks, which also satisfy the threshold, do not run
                    // it again.
                    m_fnAfter = nullptr;
                }
                continue;
            }
            if (packet.m_iType == SBPF::BPT_NODE_BLOCKS_SENT)
            {
                ++m_iBlocksSent;
                unsigned long long offset = 0;
                unsigned long long length = 0;
                // Reached when the file is already whole, in which case nothing needs asking for.
                if (!m_ranges.FirstMissing(m_ullSize, offset, length))
                    return END_COMPLETE;
                // Only the first gap is requested, as one range that may span several blocks.
                // Later gaps wait for the next blocks-sent packet or for the repeated request
                // after a quiet spell.
                ++m_iChunkRequests;
                m_peer.SendPacket(ChunkRequestPacket(m_uiToken, offset, length));
            }
        }
    }

    const std::string& Data() const { return m_sData; }
    // What the receiver saw, for a failure message.
    std::string Describe() const
    {
        std::string text = "received " + std::to_string(m_ullReceived) + " of " + std::to_string(m_ullSize) +
                           " bytes in " + std::to_string(m_iDataPackets) + " data packets";
        unsigned long long offset = 0;
        unsigned long long length = 0;
        if (m_ranges.FirstMissing(m_ullSize, offset, length))
            text += ", first missing " + std::to_string(offset) + " (+" + std::to_string(length) + ")";
        text += ", " + std::to_string(m_iBlocksSent) + " blocks-sent packets, " + std::to_string(m_iChunkRequests) +
                " chunk requests, " + std::to_string(m_iRepeatedRequests) + " repeated requests, " +
                std::to_string(m_iBadBlocks) + " bad blocks";
        if (m_peer.Ended())
            text += ", the server ended the connection";
        return text;
    }
    // Includes blocks that were then dropped or found bad.
    int DataPackets() const { return m_iDataPackets; }
    int Dropped() const { return m_iDropped; }
    int DroppedAcks() const { return m_iDroppedAcks; }
    int BadBlocks() const { return m_iBadBlocks; }
    int ChunkRequests() const { return m_iChunkRequests; }
    int RepeatedRequests() const { return m_iRepeatedRequests; }
    int BlocksSent() const { return m_iBlocksSent; }
    unsigned long long Received() const { return m_ullReceived; }
    // Run returns END_NONE once this many bytes arrived.
    void StopAfter(unsigned long long bytes) { m_iStopAfterBytes = bytes; }
    // Runs the function once, when this many bytes arrived.
    void After(unsigned long long bytes, std::function<void()> function)
    {
        // Has to be set before the threshold is passed to run at that point; set later, the
        // function runs with the next good block that does not end the run.
        m_ullAfterBytes = bytes;
        m_fnAfter = std::move(function);
    }

private:
    IPeer& m_peer;
    unsigned int m_uiToken;
    unsigned long long m_ullSize;
    // Bytes that never arrived stay zero, so the content is meaningful as a whole only after
    // END_COMPLETE.
    std::string m_sData;
    CRanges m_ranges;
    double m_dLoss;
    std::mt19937 m_rng;
    // Draws lie in [0, 1), so a loss of 0.25 drops about one block in four and 1.0 drops every one
    // that has a payload.
    std::uniform_real_distribution<double> m_uniform{0.0, 1.0};
    std::wstring m_wsDirectory;
    std::wstring m_wsName;
    // Counts every stored payload, repeats included: one block of 1000 bytes arriving twice adds
    // 2000. It can exceed the file size while a gap remains, which is why completeness is taken
    // from m_ranges.
    unsigned long long m_ullReceived = 0;
    unsigned long long m_iStopAfterBytes = 0;
    int m_iDataPackets = 0;
    int m_iDropped = 0;
    int m_iDroppedAcks = 0;
    unsigned long long m_ullAfterBytes = 0;
    std::function<void()> m_fnAfter;
    int m_iBadBlocks = 0;
    int m_iChunkRequests = 0;
    int m_iRepeatedRequests = 0;
    int m_iBlocksSent = 0;
};

} // namespace uploadtest

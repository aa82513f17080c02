#include "Wire/RTMPPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RTMPTestSupport.h"
#include "Runtime/BytePacking.h"

using namespace rtmptest;

namespace
{

std::string Bytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int value : values)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

std::string Pattern(size_t length, int seed = 0)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xFF);
    return bytes;
}

std::string SetChunkSize(unsigned int size)
{
    std::string payload(4, '\0');
    mu::IntToFourBytesBE(size, &payload[0]);
    return Chunked(2, 0, SRTMPPacket::MT_SET_CHUNK_SIZE, 0, payload);
}

// A chunk reader over the bytes, which arrive in pieces of at most `piece` bytes.
class CChunkReading
{
public:
    CChunkReading(const std::string& bytes, size_t piece)
        : m_pConnection(new AutoDeleteSimpleObjectImpl<CPiecesConnection>(bytes, piece)), m_reader(nullptr, 4096)
    {
        m_pConnection->AddRef();
        m_reader.SetConnection(m_pConnection);
    }
    ~CChunkReading() { m_pConnection->Release(); }

    int Read() { return m_packet.Read(m_reader, &m_references); }

    // Reads messages until the bytes run out; every other result ends the reading.
    std::vector<SReceivedMessage> ReadAll(int* lastResult = nullptr)
    {
        std::vector<SReceivedMessage> messages;
        int result;
        int idle = 0;
        while (idle < 3)
        {
            result = Read();
            if (result == SRTMPPacket::RPR_MESSAGE)
            {
                SReceivedMessage message;
                message.m_rppParams = m_packet.m_rppParams;
                if (m_packet.GetPayloadLength() > 0)
                    message.m_sPayload.assign(reinterpret_cast<const char*>(m_packet.GetPayload()),
                                              m_packet.GetPayloadLength());
                messages.push_back(message);
                idle = 0;
            }
            else if (result == SRTMPPacket::RPR_NEED_MORE)
            {
                // Nothing more came from the connection: the bytes have run out.
                size_t delivered = m_pConnection->Delivered();
                idle = delivered == m_uiDelivered ? idle + 1 : 0;
                m_uiDelivered = delivered;
            }
            else
                break;
        }
        if (lastResult != nullptr)
            *lastResult = result;
        return messages;
    }

    CPiecesConnection& Connection() { return *m_pConnection; }
    SRTMPPacket& Packet() { return m_packet; }
    SRTMPPacketsReference& References() { return m_references; }

private:
    CPiecesConnection* m_pConnection;
    CBufferedConnectionReader m_reader;
    SRTMPPacket m_packet;
    SRTMPPacketsReference m_references;
    size_t m_uiDelivered = 0;
};

const size_t kPieces[] = {0, 1, 2, 5, 11, 127, 128, 129, 300};

} // namespace

TEST(RTMPPacket, HeadersAreWrittenByFormat)
{
    unsigned char out[12];
    ASSERT_EQ(12, SRTMPPacket(3, 0x123456, 0x00ABCD, 20, 0x01020304).WriteHeader(out));
    EXPECT_EQ(Bytes({0x03, 0x12, 0x34, 0x56, 0x00, 0xAB, 0xCD, 0x14, 0x04, 0x03, 0x02, 0x01}),
              std::string(reinterpret_cast<char*>(out), 12));
    // Bit 23 of the timestamp and the length travels as it is; higher bits do not.
    ASSERT_EQ(8, SRTMPPacket(4, 0x01800001, 0xFFFFFF, 9).WriteHeader(out));
    EXPECT_EQ(Bytes({0x44, 0x80, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x09}), std::string(reinterpret_cast<char*>(out), 8));
    ASSERT_EQ(4, SRTMPPacket(5, 40).WriteHeader(out));
    EXPECT_EQ(Bytes({0x85, 0, 0, 40}), std::string(reinterpret_cast<char*>(out), 4));
    ASSERT_EQ(1, SRTMPPacket(63).WriteHeader(out));
    EXPECT_EQ(0xFF, out[0]);
}

TEST(RTMPPacket, MessageOverChunksCompletesOnce)
{
    // 300 bytes: 128 + 128 + 44, two 1-byte headers between them.
    std::string payload = Pattern(300);
    std::string bytes = Chunked(3, 1000, 20, 0, payload);
    ASSERT_EQ(12u + 300u + 2u, bytes.size());
    ASSERT_EQ(0xC3, static_cast<unsigned char>(bytes[12 + 128]));
    for (size_t piece : kPieces)
    {
        SCOPED_TRACE("piece " + std::to_string(piece));
        CChunkReading reading(bytes, piece);
        std::vector<SReceivedMessage> messages = reading.ReadAll();
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(payload, messages[0].m_sPayload);
        EXPECT_EQ(1000u, messages[0].m_rppParams.m_uiTimestamp);
        EXPECT_EQ(20u, messages[0].m_rppParams.m_uiMessageType);
        EXPECT_EQ(reading.Connection().Delivered(), bytes.size());
    }

    // Arriving one byte at a time: more is needed until the last byte.
    CChunkReading reading(bytes, 0);
    for (size_t arrived = 1; arrived <= bytes.size(); ++arrived)
    {
        reading.Connection().SetArrived(arrived);
        int expected = arrived < bytes.size() ? SRTMPPacket::RPR_NEED_MORE : SRTMPPacket::RPR_MESSAGE;
        ASSERT_EQ(expected, reading.Read()) << "after " << arrived << " bytes";
    }
    EXPECT_EQ(payload, std::string(reinterpret_cast<const char*>(reading.Packet().GetPayload()), 300));
    EXPECT_EQ(SRTMPPacket::RS_BASIC_HEADER, reading.Packet().m_iReadState);
}

TEST(RTMPPacket, ShortHeadersTakeWhatTheirChunkStreamHadLast)
{
    std::string bytes = Chunked(4, 100, 8, 7, Pattern(10));
    // Format 1 on chunk stream 4: new timestamp delta, length and type; stream 7 kept.
    unsigned char header[12];
    int size = SRTMPPacket(4, 20, 5, 9).WriteHeader(header);
    bytes += std::string(reinterpret_cast<char*>(header), static_cast<size_t>(size)) + Pattern(5, 1);
    // A message on another chunk stream in between changes nothing for stream 4.
    bytes += Chunked(6, 1, 18, 2, Pattern(3, 2));
    // Format 2 on chunk stream 4: only the timestamp delta.
    size = SRTMPPacket(4, 33).WriteHeader(header);
    bytes += std::string(reinterpret_cast<char*>(header), static_cast<size_t>(size)) + Pattern(5, 3);
    // Format 3 after a complete message: a new message with the same header values.
    size = SRTMPPacket(4).WriteHeader(header);
    bytes += std::string(reinterpret_cast<char*>(header), static_cast<size_t>(size)) + Pattern(5, 4);

    for (size_t piece : kPieces)
    {
        SCOPED_TRACE("piece " + std::to_string(piece));
        CChunkReading reading(bytes, piece);
        std::vector<SReceivedMessage> messages = reading.ReadAll();
        ASSERT_EQ(5u, messages.size());
        struct SExpected
        {
            unsigned int m_uiTimestamp, m_uiType, m_uiStreamID;
            std::string m_sPayload;
        };
        const SExpected expected[] = {{100, 8, 7, Pattern(10)},
                                      {20, 9, 7, Pattern(5, 1)},
                                      {1, 18, 2, Pattern(3, 2)},
                                      {33, 9, 7, Pattern(5, 3)},
                                      {33, 9, 7, Pattern(5, 4)}};
        for (size_t i = 0; i < 5; ++i)
        {
            SCOPED_TRACE("message " + std::to_string(i));
            EXPECT_EQ(expected[i].m_uiTimestamp, messages[i].m_rppParams.m_uiTimestamp);
            EXPECT_EQ(expected[i].m_uiType, messages[i].m_rppParams.m_uiMessageType);
            EXPECT_EQ(expected[i].m_uiStreamID, messages[i].m_rppParams.m_uiStreamID);
            EXPECT_EQ(expected[i].m_sPayload, messages[i].m_sPayload);
        }
        EXPECT_EQ(7u, reading.References().m_vrppStreams[4].m_uiStreamID);
        EXPECT_EQ(5u, reading.References().m_vrppStreams[4].m_uiMessageLength);
    }
}

TEST(RTMPPacket, EmptyMessageCompletesAtOnce)
{
    std::string bytes = Chunked(2, 5, 4, 0, std::string()) + Chunked(3, 6, 20, 0, "ab");
    ASSERT_EQ(12u + 12u + 2u, bytes.size());
    CChunkReading reading(bytes, 0);
    reading.Connection().SetArrived(12);
    ASSERT_EQ(SRTMPPacket::RPR_MESSAGE, reading.Read());
    EXPECT_EQ(0u, reading.Packet().GetPayloadLength());
    EXPECT_EQ(4u, reading.Packet().m_rppParams.m_uiMessageType);
    EXPECT_EQ(12u, reading.Connection().Delivered());
    reading.Connection().SetArrived(bytes.size());
    ASSERT_EQ(SRTMPPacket::RPR_MESSAGE, reading.Read());
    EXPECT_EQ("ab", std::string(reinterpret_cast<const char*>(reading.Packet().GetPayload()), 2));
}

TEST(RTMPPacket, PeersChunkSizeIsHonoured)
{
    struct SCase
    {
        unsigned int m_uiChunkSize;
        size_t m_uiLength;
    };
    const SCase cases[] = {{4096, 1000}, {4096, 9000}, {200, 1000}, {1, 40}, {0x7FFFFFFF, 3000}};
    for (const SCase& test : cases)
    {
        SCOPED_TRACE("chunk size " + std::to_string(test.m_uiChunkSize) + ", " + std::to_string(test.m_uiLength) +
                     " bytes");
        std::string payload = Pattern(test.m_uiLength);
        // The size is followed by two messages cut by it, and the reader stays in step.
        std::string bytes = SetChunkSize(test.m_uiChunkSize) +
                            Chunked(4, 0, 9, 1, payload, test.m_uiChunkSize) +
                            Chunked(3, 0, 20, 0, "tail", test.m_uiChunkSize);
        for (size_t piece : {0, 1, 7, 129})
        {
            CChunkReading reading(bytes, piece);
            int last = 0;
            std::vector<SReceivedMessage> messages = reading.ReadAll(&last);
            ASSERT_EQ(3u, messages.size()) << "piece " << piece << ", last result " << last;
            EXPECT_EQ(SRTMPPacket::MT_SET_CHUNK_SIZE, messages[0].m_rppParams.m_uiMessageType);
            EXPECT_EQ(test.m_uiChunkSize, reading.References().GetInChunkSize());
            EXPECT_EQ(payload, messages[1].m_sPayload);
            EXPECT_EQ("tail", messages[2].m_sPayload);
        }
    }

    // The top bit is not part of the size; a size of 0 cannot be read by.
    {
        CChunkReading reading(SetChunkSize(0x80000100u), 0);
        ASSERT_EQ(SRTMPPacket::RPR_MESSAGE, reading.Read());
        EXPECT_EQ(256u, reading.References().GetInChunkSize());
    }
    {
        CChunkReading reading(SetChunkSize(0) + Chunked(3, 0, 20, 0, "x"), 0);
        EXPECT_EQ(SRTMPPacket::RPR_BAD_CHUNK_SIZE, reading.Read());
        EXPECT_EQ(128u, reading.References().GetInChunkSize());
    }
    // A record of zeros, as a connection starts with, reads 128-byte chunks.
    SRTMPPacketsReference zeroed;
    memset(static_cast<void*>(&zeroed), 0, sizeof(zeroed));
    EXPECT_EQ(128u, zeroed.GetInChunkSize());
}

TEST(RTMPPacket, PayloadMemoryFollowsTheArrivingBytes)
{
    // The longest message announced in one chunk, of which only 100 bytes come: the memory
    // taken is for what came, not for the length announced.
    const unsigned int length = SRTMPPacket::MAX_MESSAGE_LENGTH;
    std::string header = Bytes({0x03, 0, 0, 0, static_cast<int>(length >> 16), static_cast<int>((length >> 8) & 0xFF),
                                static_cast<int>(length & 0xFF), 9, 0, 0, 0, 0});
    CChunkReading cut(SetChunkSize(length) + header + Pattern(100), 0);
    int last = 0;
    EXPECT_EQ(1u, cut.ReadAll(&last).size());
    EXPECT_EQ(SRTMPPacket::RPR_NEED_MORE, last);
    EXPECT_LE(cut.Packet().m_mbpPayload.GetSize(), 100u + SRTMPPacket::PAYLOAD_GROWTH);

    // Growing as the bytes come keeps every byte, in pieces of any size and over chunks.
    for (unsigned int chunk : {128u, 0x10000u, length})
        for (size_t piece : {size_t(0), size_t(1000), size_t(70000)})
        {
            std::string payload = Pattern(300000, static_cast<int>(piece));
            CChunkReading reading(SetChunkSize(chunk) + Chunked(3, 0, 9, 1, payload, chunk), piece);
            std::vector<SReceivedMessage> messages = reading.ReadAll();
            ASSERT_EQ(2u, messages.size()) << chunk << " " << piece;
            EXPECT_EQ(payload, messages[1].m_sPayload) << chunk << " " << piece;
        }
}

TEST(RTMPPacket, OverlongMessageIsRefused)
{
    // A 3-byte length beyond the limit is refused before any memory is taken for it.
    std::string header = Bytes({0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0, 0});
    CChunkReading reading(header + Pattern(200), 0);
    EXPECT_EQ(SRTMPPacket::RPR_TOO_LONG, reading.Read());
    EXPECT_EQ(0u, reading.Packet().m_mbpPayload.GetSize());
    EXPECT_EQ(0u, reading.References().m_vrppStreams[3].m_uiMessageLength);

    // The longest allowed length is read.
    std::string payload = Pattern(SRTMPPacket::MAX_MESSAGE_LENGTH);
    std::string bytes = SetChunkSize(0x10000) + Chunked(3, 0, 9, 1, payload, 0x10000);
    CChunkReading big(bytes, 0);
    std::vector<SReceivedMessage> messages = big.ReadAll();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(payload, messages[1].m_sPayload);
}

// Feeds arbitrary bytes to the RTMP chunk reader as a peer's stream after the handshake (the
// first byte sets how many bytes arrive at a time, 0 for all), and every command and data
// message found to the AMF0 reader; the whole input is also read as AMF0 values. Values read
// whole must write again, and what they write must read back and write to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Network/BufferedConnectionReader.h"
#include "Network/ConnectionInterfaces.h"
#include "Runtime/Sticky.h"
#include "Wire/RTMPPacket.h"
#include "Wire/RTMPValuesVector.h"

#include "FuzzCheck.h"

namespace
{
using fuzzsupport::Check;

// Stands in for a peer that has already sent everything. The bytes are borrowed from the input
// rather than copied, so the input must outlive the connection. Writes are dropped, and the status
// stays open even once the bytes run out, so the end of input looks like a silent peer, not a
// closed one.
class CBytesConnection : public IConnection
{
public:
    CBytesConnection(const uint8_t* data, size_t size, size_t piece) : m_pData(data), m_uiSize(size), m_uiPiece(piece) {}

    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int, IDataTransportHandler*) override { return 0; }
    int Receive(void* buffer, int size) override
    {
        // A negative size counts as 0, so the conversion to size_t cannot turn it into a huge
        // count.
        size_t count = std::min(static_cast<size_t>(std::max(size, 0)), Available());
        memcpy(buffer, m_pData + m_uiRead, count);
        m_uiRead += count;
        return static_cast<int>(count);
    }
    EConnectionStatus GetConnectionStatus() override { return CS_CONNECTION_OPEN; }
    EReconnectResult Reconnect() override { return RR_NOT_POSSIBLE; }
    EReadQueueStatus GetReadQueueStatus() override { return Available() > 0 ? ERQS_NOT_EMPTY : ERQS_EMPTY; }
    int GetAvailableReadQueueLength() override { return static_cast<int>(Available()); }
    int GetAvailableWriteQueueLength() override { return 0; }
    int GetMaxWriteQueueLength() override { return 0; }
    long long GetOutputQueueDelayTime() override { return 0; }
    size_t Read() const { return m_uiRead; }

protected:
    ~CBytesConnection() = default;

private:
    size_t Available() const
    {
        size_t left = m_uiSize - m_uiRead;
        // The piece limits one call, not the total: 10 bytes with a piece of 4 arrive as 4, 4, 2
        // and then 0.
        return m_uiPiece == 0 ? left : std::min(left, m_uiPiece);
    }

    const uint8_t* m_pData;
    size_t m_uiSize;
    size_t m_uiPiece;
    size_t m_uiRead = 0;
};

std::string Written(const CRTMPValuesVector& values, size_t room)
{
    std::vector<unsigned char> buffer(room);
    int end = values.Write(buffer.data(), 0, static_cast<unsigned int>(room));
    // The end must be tested before it becomes a string length, where a negative value would turn
    // huge.
    Check(end >= 0 && static_cast<size_t>(end) <= room);
    return std::string(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(end));
}

void ExerciseValues(const unsigned char* data, size_t size)
{
    CRTMPValuesVector values;
    int end = values.Read(data, 0, static_cast<unsigned int>(size));
    // A negative end means the bytes were refused, which is a normal outcome for arbitrary input.
    if (end < 0)
        return;
    Check(static_cast<size_t>(end) == size);
    // Missing end markers are added on writing, at most one per nesting level and value.
    std::string once = Written(values, 2 * size + 3 * SRTMPValue::MAX_NESTING + 16);
    CRTMPValuesVector again;
    Check(again.Read(reinterpret_cast<const unsigned char*>(once.data()), 0,
                     static_cast<unsigned int>(once.size())) == static_cast<int>(once.size()));
    Check(Written(again, once.size() + 16) == once);
    // The copy is written only after its source is freed, which shows that it does not lean on the
    // source's memory.
    CRTMPValuesVector copy = again;
    again.Free();
    Check(Written(copy, once.size() + 16) == once);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte is the piece size, so an empty input must stop here before size - 1 wraps
    // around.
    if (size < 1 || size > (1 << 20))
        return 0;
    ExerciseValues(data + 1, size - 1);

    auto* connection = new AutoDeleteSimpleObjectImpl<CBytesConnection>(data + 1, size - 1, data[0]);
    connection->AddRef();
    {
        CBufferedConnectionReader reader(connection, 4096);
        SRTMPPacketsReference references;
        SRTMPPacket packet;
        size_t lastRead = 0;
        int idle = 0;
        while (idle < 2)
        {
            int result = packet.Read(reader, &references);
            // This range test relies on RPR_MESSAGE being the lowest result and RPR_BAD_CHUNK_SIZE
            // the highest.
            Check(result >= SRTMPPacket::RPR_MESSAGE && result <= SRTMPPacket::RPR_BAD_CHUNK_SIZE);
            if (result == SRTMPPacket::RPR_MESSAGE)
            {
                unsigned int length = packet.GetPayloadLength();
                Check(length <= SRTMPPacket::MAX_MESSAGE_LENGTH);
                unsigned int type = packet.m_rppParams.m_uiMessageType;
                // In RTMP, type 20 is an AMF0 command and 18 is AMF0 data.
                if (length > 0 && (type == 20 || type == 18))
                    ExerciseValues(packet.GetPayload(), length);
                idle = 0;
                continue;
            }
            if (result != SRTMPPacket::RPR_NEED_MORE)
                break;
            // The loop ends after two results in a row that want more while no new byte was taken.
            // Bytes taken while messages came out count as progress, because lastRead moves only
            // here.
            idle = connection->Read() == lastRead ? idle + 1 : 0;
            lastRead = connection->Read();
        }
        Check(references.GetInChunkSize() > 0);
    }
    // The reader's block has closed by now, so the reader is gone before this reference to its
    // connection is given up.
    connection->Release();
    return 0;
}

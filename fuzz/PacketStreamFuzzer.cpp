// Drives one reliable packet stream with a sequence of peer datagrams and local actions, the
// way the connection engine does: each datagram is read into a pool packet and handed to the
// stream's handler of its type. The clock is manual and the scheduler runs only when the
// input says so; what the stream sends is kept. When the stream is gone every pool packet
// must be back in the pool.
//
// Byte 0: bit 0 set for the side that connects (else the side that accepts), bits 1-6 the
// stream's window less one. Then operations, each a byte whose low 3 bits choose:
//   0  a datagram: 2-byte little-endian length and that many bytes
//   1  the clock moves by the next byte times 8 ms and the due tasks run
//   2  the application writes: 2-byte length and that many bytes
//   3  the application reads, the next byte (plus one) bytes at a time
//   4  the stream connects again (with a new session)
//   5  the reports and status queries
//   6  the peer acknowledges every data packet sent so far (bit 3: in one multiple
//      acknowledge, else one by one)
//   7  the hub refuses packets from now on (bit 3 set) or gives them again
// The connecting side's sessions start at 1, so that the input can name them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Support/NullLogger.h"
#include "Support/ManualClock.h"
#include "Support/PacketStreamDispatch.h"
#include "Support/PacketStreamHubDouble.h"
#include "Wire/BiPacketStream.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/PacketStreamHub.h"

#include "FuzzCheck.h"

namespace
{

typedef std::vector<unsigned char> TBytes;

using fuzzsupport::Check;

typedef stream_test::CHubDouble CHub;

// Keeps the sequence numbers of the data packets sent; the rest is dropped.
class CSender : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    int Send(const void* data, int length, IDataTransportHandler* handler, ITrailingBuffersProvider*) override
    {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        // "VUZ", type, version, session, 4-byte index.
        if (length >= 10 && bytes[3] == SBinaryPacketFields::BPT_STREAM_DATA && m_vSent.size() < 4096)
            m_vSent.push_back(bytes[6] | bytes[7] << 8 | bytes[8] << 16 | static_cast<unsigned int>(bytes[9]) << 24);
        if (handler)
            handler->HandleTransportDone(data, length, TR_COMPLETE);
        return length;
    }
    const char* GetPreciseRemoteAddress() override { return "127.0.0.1"; }
    int GetLocalPortNumber() override { return 0; }
    bool IsReadyToSend() override { return true; }

    std::vector<unsigned int> m_vSent;
};

class CCountingHandler : public IDataTransportHandler
{
public:
    bool HandleTransportDone(const void*, int, int) override { return true; }
};

// A stream whose session the input can know.
class CStream : public CBiPacketStream
{
public:
    void SetSession(unsigned char session) { m_bySession = session; }
};

// Builds the wire bytes of a stream control packet.
TBytes Build(SBinaryPacketFields::EBinaryPacketType type, unsigned char session, std::vector<unsigned int>* numbers,
             unsigned int index)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = type;
    packet.m_byVersion = SBinaryPacketFields::FORMAT_VERSION;
    packet.m_bySession = session;
    packet.m_bPayloadInside = true;
    packet.m_uiPacketIndex = index;
    if (numbers)
    {
        packet.m_iArrayCount = static_cast<int>(numbers->size());
        packet.m_puiSequenceNumbers = numbers->data();
    }
    TBytes bytes;
    if (packet.CreatePacketFromItems())
        bytes.assign(packet.m_pPacketPtr, packet.m_pPacketPtr + packet.m_iPacketLength);
    packet.m_puiSequenceNumbers = nullptr;
    return bytes;
}

// The hub, with its pool of packets and its scheduler, serves every input, as it serves every
// stream of the server: making the pool costs far more than an input.
CHub& ProcessHub()
{
    static CStaticStickyImpl<CHub>* s_pHub = new CStaticStickyImpl<CHub>(400, stream_test::MANUAL_CLOCK);
    return *s_pHub;
}

class CDriver
{
public:
    CDriver(bool connecting, unsigned int window) : m_hHub(ProcessHub())
    {
        m_hHub.m_bRefuse = false;
        m_pStream = new AutoDeleteThreadObjectImpl<CStream>();
        m_pStream->AddRef();
        m_pStream->SetClockSource(&CManualClock::Read);
        m_pStream->SetXMLLogger(&m_nlLogger);
        m_pStream->SetProtocolManagement(&m_hHub);
        m_pStream->SetPacketsSender(&m_sSender);
        m_pStream->SetRemoteAddress("127.0.0.1", 40000);
        m_pStream->AllocatePacketsMap(window);
        if (connecting)
        {
            m_pStream->SetSession(0);
            m_pStream->Connect("127.0.0.1", false, 40000, nullptr);
        }
    }
    ~CDriver()
    {
        m_pStream->Disconnect();
        m_pStream->ReleaseExternalObjects();
        m_pStream->Release();
        m_hHub.m_pScheduler->AbortAll();
        // Nothing the stream took from the pool may stay out.
        Check(m_hHub.m_bppPool.GetNumUsedPackets() == 0);
    }

    // The engine's handling of one datagram: read into a pool packet, dispatched by type.
    void Deliver(const unsigned char* bytes, size_t size)
    {
        if (size > static_cast<size_t>(CBinaryPacketsPool::PACKET_STORAGE_SIZE))
            return;
        SBinaryPacketFields* packet = m_hHub.AllocateBinaryPacket(SBinaryPacketFields::BPT_RECEIVE_BUFFER);
        if (!packet)
            return;
        unsigned char* buffer = packet->m_mbpBuffer.GetData();
        Check(size <= static_cast<size_t>(packet->m_mbpBuffer.GetSize()));
        if (size > 0)
            std::memcpy(buffer, bytes, size);
        bool returnPacket = true;
        if (packet->ReadItemsFromPacket(buffer, static_cast<int>(size)) == SBinaryPacketFields::BPR_OK)
            Dispatch(packet, returnPacket);
        if (returnPacket)
            packet->ReturnPacket();
    }

    void Deliver(const TBytes& bytes) { Deliver(bytes.data(), bytes.size()); }

    void Dispatch(SBinaryPacketFields* packet, bool& returnPacket)
    {
        if (stream_test::DispatchStreamPacket(*m_pStream, packet, returnPacket).m_bReadable)
            ReadAll(777);
    }

    void ReadAll(size_t chunk)
    {
        std::vector<char> buffer(chunk);
        int available = m_pStream->GetAvailableReadQueueLength();
        Check(available >= 0);
        long long total = 0;
        int count;
        while ((count = m_pStream->Receive(buffer.data(), static_cast<int>(chunk))) > 0)
        {
            Check(static_cast<size_t>(count) <= chunk);
            total += count;
        }
        // Everything counted as readable was read.
        Check(total >= available);
        m_pStream->GetReadQueueStatus();
    }

    void RunDue(long long microseconds)
    {
        CManualClock::Advance(microseconds);
        for (int i = 0; i < 64 && m_hHub.m_pScheduler->Poll() == 2; ++i)
        {
        }
    }

    void Write(const unsigned char* bytes, size_t size)
    {
        if (size > 0)
            m_pStream->Send(bytes, static_cast<int>(size), &m_chHandler);
    }

    void Reports()
    {
        char report[4096];
        m_pStream->DebugReport(report, sizeof(report));
        m_pStream->GetAvailableWriteQueueLength();
        m_pStream->GetMaxWriteQueueLength();
        m_pStream->GetOutputQueueDelayTime();
        m_pStream->GetCurrentWriteQueueLength();
        m_pStream->HasTimePassedSincePeerNotification(1000000);
        m_pStream->IsTimeToReconnect();
        m_pStream->GetLastRTT();
        m_pStream->IsEmptyOutputQueue();
        m_pStream->GetConnectionStatus();
        m_pStream->ScheduleSendAlivePacket();
    }

    void AcknowledgeSent(bool multiple)
    {
        std::vector<unsigned int> sent;
        sent.swap(m_sSender.m_vSent);
        unsigned char session = m_pStream->GetSession();
        if (!multiple)
        {
            for (unsigned int number : sent)
                Deliver(Build(SBinaryPacketFields::BPT_STREAM_ACK, session, nullptr, number));
            return;
        }
        for (size_t from = 0; from < sent.size(); from += CBiPacketStream::MAX_ACK_NUMBERS)
        {
            std::vector<unsigned int> part(sent.begin() + static_cast<long>(from),
                                           sent.begin() + static_cast<long>(std::min(
                                                              sent.size(), from + CBiPacketStream::MAX_ACK_NUMBERS)));
            Deliver(Build(SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK, session, &part, 0));
        }
    }

    void Reconnect()
    {
        m_pStream->Reconnect();
    }

    CHub& m_hHub;

private:
    CStaticStickyImpl<CSender> m_sSender;
    // Takes records of every severity, so that they are all made, and keeps none.
    testsupport::CNullLogger m_nlLogger{IBaseLogger::SEV_UNDEFINED};
    CCountingHandler m_chHandler;
    CStream* m_pStream;
};

size_t TakeLength(const uint8_t* data, size_t size, size_t& p)
{
    if (size - p < 2)
    {
        p = size;
        return 0;
    }
    size_t n = data[p] | static_cast<size_t>(data[p + 1]) << 8;
    p += 2;
    return n < size - p ? n : size - p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const bool connecting = (data[0] & 1) != 0;
    const unsigned int window = 1 + ((data[0] >> 1) & 0x3F);
    CDriver driver(connecting, window);
    size_t p = 1;
    int steps = 0;
    while (p < size && ++steps <= 2000)
    {
        const uint8_t op = data[p++];
        switch (op & 7)
        {
        case 0:
        {
            size_t n = TakeLength(data, size, p);
            driver.Deliver(data + p, n);
            p += n;
            break;
        }
        case 1:
            if (p < size)
                driver.RunDue(static_cast<long long>(data[p++]) * 8000);
            break;
        case 2:
        {
            size_t n = TakeLength(data, size, p);
            driver.Write(data + p, n);
            p += n;
            break;
        }
        case 3:
            if (p < size)
                driver.ReadAll(1 + static_cast<size_t>(data[p++]));
            break;
        case 4:
            driver.Reconnect();
            break;
        case 5:
            driver.Reports();
            break;
        case 6:
            driver.AcknowledgeSent((op & 8) != 0);
            break;
        default:
            driver.m_hHub.m_bRefuse = (op & 8) != 0;
            break;
        }
    }
    driver.m_hHub.m_bRefuse = false;
    driver.RunDue(0);
    return 0;
}

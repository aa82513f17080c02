#pragma once

// Pieces of the packet stream tests: a hub double with a real packet pool and scheduler, a
// datagram sender that keeps or forwards what it is given, the dispatch that the connection
// engine does for each arriving stream packet, and a lossy in-process relay between two peers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Data/EasyXML.h"
#include "Support/ManualClock.h"
#include "Support/PacketStreamDispatch.h"
#include "Support/PacketStreamHubDouble.h"
#include "Wire/PacketStreamHub.h"
#include "Wire/BiPacketStream.h"
#include "Runtime/Scheduler.h"
#include "Wire/BinaryPacketsPool.h"
#include "Support/KeepingLogger.h"

namespace stream_test
{

typedef std::vector<unsigned char> TBytes;

typedef CStaticStickyImpl<CHubDouble> CTestHub;

// Keeps every datagram (or hands it to a forwarder) and reports the send to the handler.
class CSenderDouble : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    int Send(const void* data, int length, IDataTransportHandler* handler, ITrailingBuffersProvider*) override
    {
        int result = TR_COMPLETE;
        int count = length;
        if (m_bFail)
        {
            result = TR_DATAGRAM_NOT_SENT;
            count = 0;
        }
        else
        {
            TBytes bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + length);
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_fnForward)
                m_fnForward(bytes);
            else
                m_vDatagrams.push_back(bytes);
        }
        if (handler)
            handler->HandleTransportDone(data, count, result);
        return count;
    }
    const char* GetPreciseRemoteAddress() override { return "127.0.0.1"; }
    int GetLocalPortNumber() override { return 0; }
    bool IsReadyToSend() override { return m_bReady; }

    std::vector<TBytes> Take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<TBytes> result;
        result.swap(m_vDatagrams);
        return result;
    }

    bool m_bFail = false;
    bool m_bReady = true;
    std::function<void(const TBytes&)> m_fnForward;

private:
    std::mutex m_mutex;
    std::vector<TBytes> m_vDatagrams;
};
typedef CStaticStickyImpl<CSenderDouble> CTestSender;

// Counts the completions a caller of Send is given.
class CCountingHandler : public IDataTransportHandler
{
public:
    bool HandleTransportDone(const void*, int, int) override
    {
        ++m_iCalls;
        return true;
    }
    std::atomic<int> m_iCalls{0};
};

// A stream whose numbering a test may move (to reach the end of the sequence range).
class CNumberedStream : public CBiPacketStream
{
public:
    void MoveNumbers(unsigned int output, unsigned int input)
    {
        m_uiNextOutputNumber = output;
        m_uiNextInputNumber = input;
    }
};

// One peer: a stream with its hub, sender and logger, and the engine's dispatch of arriving
// datagrams. The bytes read from the stream collect in m_sReceived.
class CPeer
{
public:
    explicit CPeer(unsigned int window = 64, int poolPackets = 400, EClock clock = REAL_CLOCK)
        : m_thHub(poolPackets, clock)
    {
        m_pStream = new AutoDeleteThreadObjectImpl<CNumberedStream>();
        m_pStream->AddRef();
        if (clock == MANUAL_CLOCK)
            m_pStream->SetClockSource(&CManualClock::Read);
        m_pStream->SetXMLLogger(&m_xlLogger);
        m_pStream->SetProtocolManagement(&m_thHub);
        m_pStream->SetPacketsSender(&m_tsSender);
        m_pStream->SetRemoteAddress("127.0.0.1", 40000);
        m_pStream->AllocatePacketsMap(window);
    }
    ~CPeer()
    {
        m_pStream->Disconnect();
        m_pStream->Release();
    }

    // The engine's handling of one datagram of the peer: parsed into a pool packet.
    void Deliver(const TBytes& bytes)
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        SBinaryPacketFields* packet = m_thHub.AllocateBinaryPacket(SBinaryPacketFields::BPT_RECEIVE_BUFFER);
        if (!packet)
            return; // the hub is short of packets: dropped before the stream
        unsigned char* buffer = packet->m_mbpBuffer.GetData();
        ASSERT_LE(bytes.size(), static_cast<size_t>(packet->m_mbpBuffer.GetSize()));
        std::memcpy(buffer, bytes.data(), bytes.size());
        bool returnPacket = true;
        if (packet->ReadItemsFromPacket(buffer, static_cast<int>(bytes.size())) == 0)
            Dispatch(packet, returnPacket);
        else
            ++m_iUnreadable;
        if (returnPacket)
            packet->ReturnPacket();
    }

    void Dispatch(SBinaryPacketFields* packet, bool& returnPacket)
    {
        SStreamPacketOutcome outcome = DispatchStreamPacket(*m_pStream, packet, returnPacket);
        if (outcome.m_bReadable)
            ReadAll();
        m_iResets += outcome.m_bReset ? 1 : 0;
        m_iEnds += outcome.m_bEnded ? 1 : 0;
        m_iAlives += outcome.m_bAlive ? 1 : 0;
    }

    void ReadAll()
    {
        char buffer[777];
        int count;
        while ((count = m_pStream->Receive(buffer, sizeof(buffer))) > 0)
            m_sReceived.append(buffer, static_cast<size_t>(count));
    }

    // Offers the rest of the outgoing text to the stream; returns the bytes accepted.
    int Write(const std::string& text, size_t& offset, int chunk)
    {
        int accepted = 0;
        while (offset < text.size())
        {
            int length = static_cast<int>(std::min<size_t>(chunk, text.size() - offset));
            int sent = m_pStream->Send(text.data() + offset, length, &m_chHandler);
            if (sent == 0)
                break;
            EXPECT_EQ(length, sent);
            offset += static_cast<size_t>(sent);
            accepted += sent;
            ++m_iAcceptedSends;
        }
        return accepted;
    }

    CTestHub m_thHub;
    CTestSender m_tsSender;
    testsupport::CKeepingLogger m_xlLogger;
    CCountingHandler m_chHandler;
    CNumberedStream* m_pStream;
    std::recursive_mutex m_mutex;
    std::string m_sReceived;
    int m_iAcceptedSends = 0;
    int m_iResets = 0;
    int m_iEnds = 0;
    int m_iAlives = 0;
    int m_iUnreadable = 0;
};

// Carries datagrams between two peers. Each datagram's fate comes from a seeded table:
// delivered, dropped, duplicated or held back for a number of later deliveries (which
// reorders and delays it).
class CLossyRelay
{
public:
    enum EFate
    {
        F_DELIVER,
        F_DROP,
        F_DUPLICATE,
        F_HOLD
    };

    CLossyRelay(CPeer& a, CPeer& b, std::uint32_t seed) : m_pA(a), m_pB(b), m_uiState(seed ? seed : 1)
    {
        a.m_tsSender.m_fnForward = [this](const TBytes& bytes) { Queue(bytes, true); };
        b.m_tsSender.m_fnForward = [this](const TBytes& bytes) { Queue(bytes, false); };
    }
    ~CLossyRelay()
    {
        m_pA.m_tsSender.m_fnForward = nullptr;
        m_pB.m_tsSender.m_fnForward = nullptr;
    }

    // Delivers what is queued now (held datagrams age by one step); the count delivered.
    int Step()
    {
        std::deque<SInFlight> now;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            now.swap(m_dQueue);
        }
        int delivered = 0;
        std::deque<SInFlight> later;
        for (SInFlight& item : now)
        {
            if (item.m_iHold > 0)
            {
                --item.m_iHold;
                later.push_back(item);
                continue;
            }
            (item.m_bToB ? m_pB : m_pA).Deliver(item.m_vBytes);
            ++delivered;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        for (SInFlight& item : later)
            m_dQueue.push_front(item);
        return delivered;
    }

    bool m_bFaults = true;
    int m_aiFates[4] = {0, 0, 0, 0};

private:
    struct SInFlight
    {
        TBytes m_vBytes;
        bool m_bToB;
        int m_iHold;
    };

    std::uint32_t Next()
    {
        // xorshift32: the same seed gives the same table of fates.
        m_uiState ^= m_uiState << 13;
        m_uiState ^= m_uiState >> 17;
        m_uiState ^= m_uiState << 5;
        return m_uiState;
    }

    void Queue(const TBytes& bytes, bool toB)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::uint32_t roll = Next() % 100;
        EFate fate = !m_bFaults ? F_DELIVER : roll < 10 ? F_DROP : roll < 16 ? F_DUPLICATE : roll < 26 ? F_HOLD
                                                                                                        : F_DELIVER;
        ++m_aiFates[fate];
        if (fate == F_DROP)
            return;
        int hold = fate == F_HOLD ? static_cast<int>(1 + Next() % 4) : 0;
        m_dQueue.push_back(SInFlight{bytes, toB, hold});
        if (fate == F_DUPLICATE)
            m_dQueue.push_back(SInFlight{bytes, toB, static_cast<int>(Next() % 3)});
    }

    CPeer& m_pA;
    CPeer& m_pB;
    std::uint32_t m_uiState;
    std::mutex m_mutex;
    std::deque<SInFlight> m_dQueue;
};

// The text of n bytes that differ from place to place.
inline std::string PatternText(size_t size, unsigned int seed)
{
    std::string text(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i)
    {
        state = state * 1103515245u + 12345u;
        text[i] = static_cast<char>(state >> 24);
    }
    return text;
}

} // namespace stream_test

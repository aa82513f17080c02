/*
 * Lets a test drive a real CMediaStream without a hub or a device. NewTestStream wires a stream to
 * a CStreamHubDouble, CStreamFeeder builds packets and pushes them through Update, and the
 * stream's calls back into the double end up in vectors the test can inspect. TestSource and the
 * feeder share the same default device and channel type, so a default stream and default packets
 * belong together. Streams and contexts come back holding one reference, which the caller must
 * release; the hub must outlive the stream that points to it.
 */
#pragma once

// A hub double for live streams: it keeps every packet it is handed, records what the stream
// distributes, frees, resends and reports lost, and sizes the store from a set packet rate.

#include <memory>
#include <mutex>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Streaming/MediaStream.h"
#include "Streaming/MediaStreamManagement.h"
#include "Connections/StreamSource.h"
#include "Streaming/StreamTargetsVector.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/MediaPacket.h"

// The public fields are the double's settings and its records. Records are appended under m_mutex,
// so a stream may call in from several threads; the settings are read without it and should be
// fixed before feeding starts.
class CStreamHubDouble : public IMediaStreamManagement
{
public:
    // Nothing is given up here, whatever m_bKeep says: a null evicted packet means there is no
    // eviction to complete. A subclass that does evict has to override
    // CompleteReservedPacketEviction as well.
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields*, SBinaryPacketFields** evicted) override
    {
        *evicted = nullptr;
        return m_bKeep;
    }
    void CompleteReservedPacketEviction(SBinaryPacketFields*) override {}
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& media) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vFreed.push_back(media.m_uiPacketIndex);
    }
    void DistributeSequentiallyRequestedDeviceMedia(CMediaStream*, const SMediaPacket& media,
                                                    CStreamTargetsVector&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vDistributed.push_back(media.m_uiPacketIndex);
    }
    bool ResendKeptMediaPacket(const SMediaPacket& media, CMessagingConnnectionContext*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vResent.push_back(media);
        return true;
    }
    void HandleMediaPackesLoss(int lostPackets, bool, bool, bool) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vLosses.push_back(lostPackets);
    }
    // Counts the request and hands out no packet, so a test sees that an allocation was asked for
    // without having to own one.
    SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType) override
    {
        ++m_iAllocations;
        return nullptr;
    }
    int GetCodec(const SStreamSource&) override { return m_iCodec; }
    int EstimatePacketRate(const SStreamSource&) override { return m_iRate; }
    int GetNumDeviceConnections(int) override { return m_iConnections; }
    IScheduler* GetSendingScheduler() override { return m_pisScheduler; }

    // Returns a copy made under the lock, so the caller can walk it while the stream goes on
    // distributing.
    std::vector<unsigned int> Distributed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vDistributed;
    }

    bool m_bKeep = true;
    int m_iCodec = 0;
    // 3 x 10 is below the smallest store: 32 packets.
    int m_iRate = 10;
    int m_iConnections = 1;
    int m_iAllocations = 0;
    // NewTestStream reads this once through GetSendingScheduler, so a test that wants a scheduler
    // sets it before making the stream.
    IScheduler* m_pisScheduler = nullptr;
    std::mutex m_mutex;
    std::vector<unsigned int> m_vDistributed;
    std::vector<unsigned int> m_vFreed;
    std::vector<SMediaPacket> m_vResent;
    std::vector<int> m_vLosses;
};

// Packets of one device channel fed into a stream; the binary packets live as long as it.
class CStreamFeeder
{
public:
    static constexpr int DEVICE = 7;

    explicit CStreamFeeder(CMediaStream* stream) : m_pStream(stream) {}

    // Payload and packet are stored before Update, since the stream is handed raw pointers to
    // both. Each sits behind its own unique_ptr so that its address survives growth of the
    // vectors; a short string such as "abc" held directly in the vector could move together with
    // its characters.
    bool Feed(unsigned int serial, unsigned long long timeMs, CMessagingConnnectionContext* context,
              unsigned int flags = 1, const std::string& payload = "abc")
    {
        m_vPayloads.push_back(std::make_unique<std::string>(payload));
        m_vPackets.push_back(std::make_unique<SBinaryPacketFields>());
        SMediaPacket media = Media(serial, timeMs, flags, *m_vPayloads.back());
        return m_pStream->Update(media, m_vPackets.back().get(), context);
    }

    // The packet points into the caller's string, which must therefore outlive it and stay
    // unmodified. Milliseconds become microseconds: timeMs 3 gives a timestamp of 3000. The
    // channel index is not set here; callers feeding another channel set it afterwards.
    static SMediaPacket Media(unsigned int serial, unsigned long long timeMs, unsigned int flags, std::string& payload)
    {
        SMediaPacket media;
        media.m_iDeviceID = DEVICE;
        media.m_sctChannelType = SCT_VIDEO_STREAM;
        media.m_uiPacketIndex = serial;
        media.m_uiFlags = flags;
        media.m_ullTimestamp = timeMs * 1000ULL;
        media.m_pPayload = &payload[0];
        media.m_iPayloadLength = static_cast<int>(payload.size());
        return media;
    }

    // Needs at least one earlier Feed, because back() on an empty vector is undefined.
    SBinaryPacketFields* Last() { return m_vPackets.back().get(); }

private:
    // Held without a reference: whoever made the stream keeps it alive while it is being fed.
    CMediaStream* m_pStream;
    std::vector<std::unique_ptr<std::string>> m_vPayloads;
    std::vector<std::unique_ptr<SBinaryPacketFields>> m_vPackets;
};

inline SStreamSource TestSource(int device = CStreamFeeder::DEVICE, ESourceChannelType type = SCT_VIDEO_STREAM,
                                int index = 0)
{
    SStreamSource source;
    source.m_iDeviceID = device;
    source.m_esctChannelType = type;
    source.m_iChannelIndex = index;
    return source;
}

// A stream set up as the streaming map sets one up, with the hub double.
inline CMediaStream* NewTestStream(CStreamHubDouble& hub, IXMLLogger* logger, const SStreamSource& source = TestSource())
{
    CMediaStream* stream = new AutoDeleteThreadObjectImpl<CMediaStream>();
    // This reference passes to the caller. The hub and the source are set before UpdateCodec and
    // UpdatePacketsMap, which take no arguments and have only the stream's own state to work from.
    stream->AddRef();
    stream->SetManagement(&hub);
    stream->SetLogger(logger);
    stream->SetSource(source);
    stream->UpdateCodec();
    stream->UpdatePacketsMap();
    stream->SetSendingScheduler(hub.GetSendingScheduler());
    return stream;
}

// A connection context of the kind a device's packets come through.
inline CMessagingConnnectionContext* NewTestContext(ETransportLayerProtocol protocol)
{
    CMessagingConnnectionContext* context = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    // The caller owns this reference and ends it with Release.
    context->AddRef();
    context->SetTransportProtocol(protocol);
    context->SetDeviceDatagramsEnabled(true);
    return context;
}

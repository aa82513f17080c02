// Cost of one device packet through a live stream to 1, 10 and 100 targets: the ordered path
// (in serial order from the stream's store to local handlers) against the unordered one
// (stored, then handed at once to every monitor target, as the hub does). Reported as
// nanoseconds per packet per target ("ns_per_packet_target").
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Streaming/MediaStream.h"
#include "Streaming/MediaStreamManagement.h"
#include "Streaming/StreamTargetsVector.h"
#include "Wire/BinaryPacketFields.h"

namespace
{

// Every target's hand-over reads the packet, as a receiver would.
volatile unsigned long long g_ullSink = 0;

// The sum goes into a volatile, so the compiler can't drop the payload read; the first payload
// byte is read for each target, so the payload must not be empty.
inline void Deliver(const SMediaPacket& media, const SStreamTarget& target)
{
    g_ullSink += static_cast<const unsigned char*>(media.m_pPayload)[0] + target.m_uiIdentifier;
}

// Stands in for the hub with almost no work of its own, so that the measured time is mainly the
// stream's and the hand-over's.
class CBenchHub : public IMediaStreamManagement
{
public:
    // Nothing is stored here: a null evicted packet with a true result reports success without a
    // packet to give up, and the packets stay owned by RunStream.
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields*, SBinaryPacketFields** evicted) override
    {
        *evicted = nullptr;
        return true;
    }
    void CompleteReservedPacketEviction(SBinaryPacketFields*) override {}
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket&) override {}
    // The ordered run reaches Deliver only through this callback. In the unordered run all targets
    // are KIND_MONITOR, so the filter passes none and no packet is delivered twice.
    void DistributeSequentiallyRequestedDeviceMedia(CMediaStream*, const SMediaPacket& media,
                                                    CStreamTargetsVector& targets) override
    {
        for (const SStreamTarget& target : targets)
            if (target.m_iKind == SStreamTarget::KIND_LOCAL)
                Deliver(media, target);
    }
    bool ResendKeptMediaPacket(const SMediaPacket&, CMessagingConnnectionContext*) override { return false; }
    void HandleMediaPackesLoss(int, bool, bool, bool) override {}
    SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType) override { return nullptr; }
    int GetCodec(const SStreamSource&) override { return 0; }
    int EstimatePacketRate(const SStreamSource&) override { return 147; }
    int GetNumDeviceConnections(int) override { return 1; }
    IScheduler* GetSendingScheduler() override { return nullptr; }
};

// Both paths share this setup and differ in the target kind and in who delivers: the hub callback
// when ordered, the loop below when not. The hub and the packets are locals that outlive the
// stream's release at the end.
void RunStream(benchmark::State& state, bool ordered)
{
    const int targets = static_cast<int>(state.range(0));
    CBenchHub hub;
    CMediaStream* stream = new AutoDeleteThreadObjectImpl<CMediaStream>();
    stream->AddRef();
    SStreamSource source;
    source.m_iDeviceID = 1;
    source.m_esctChannelType = SCT_VIDEO_STREAM;
    stream->SetManagement(&hub);
    stream->SetSource(source);
    stream->UpdatePacketsMap();
    for (int i = 0; i < targets; ++i)
        stream->AddTarget({ordered ? SStreamTarget::KIND_LOCAL : SStreamTarget::KIND_MONITOR,
                           static_cast<unsigned int>(i + 1)});
    CMessagingConnnectionContext* context = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    context->AddRef();
    context->SetTransportProtocol(ETLP_TCP);
    // More packets than the store keeps (441), reused in turn.
    const size_t RING = 1024;
    std::vector<std::unique_ptr<SBinaryPacketFields>> packets;
    for (size_t i = 0; i < RING; ++i)
        packets.push_back(std::make_unique<SBinaryPacketFields>());
    std::string payload(1000, 'x');
    SMediaPacket media;
    media.m_iDeviceID = 1;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    // Each packet points at this one buffer, so the string must not be resized or destroyed while
    // the stream is in use.
    media.m_pPayload = &payload[0];
    media.m_iPayloadLength = static_cast<int>(payload.size());
    unsigned int serial = 0;
    for (auto _ : state)
    {
        media.m_uiPacketIndex = serial;
        media.m_uiFlags = 1;
        // The ULL factor makes the product 64 bits wide; in 32 bits it would wrap from serial
        // 4,294,968 on.
        media.m_ullTimestamp = 1000ULL * serial;
        // Serial 1025 takes slot 1 again, as 1025 % 1024 = 1.
        benchmark::DoNotOptimize(stream->Update(media, packets[serial % RING].get(), context));
        if (!ordered)
        {
            // A new snapshot is taken for each packet, so its cost counts in the unordered figure.
            CStreamTargetsVector snapshot;
            stream->GetStreamTargets(snapshot);
            for (const SStreamTarget& target : snapshot)
                if (target.m_iKind == SStreamTarget::KIND_MONITOR)
                    Deliver(media, target);
        }
        ++serial;
    }
    // The rate is inverted into seconds per packet and target: 1,000,000 packets to 10 targets in
    // 0.5 s are 20,000,000 a second, so 0.00000005 s, or 50 ns.
    state.counters["ns_per_packet_target"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * targets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Items are packets, whatever the number of targets.
    state.SetItemsProcessed(state.iterations());
    stream->ReleaseResources();
    stream->Release();
    context->Release();
}

void BM_OrderedPath(benchmark::State& state)
{
    RunStream(state, true);
}
BENCHMARK(BM_OrderedPath)->Arg(1)->Arg(10)->Arg(100);

void BM_UnorderedPath(benchmark::State& state)
{
    RunStream(state, false);
}
BENCHMARK(BM_UnorderedPath)->Arg(1)->Arg(10)->Arg(100);

} // namespace

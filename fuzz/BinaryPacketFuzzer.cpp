// Feeds arbitrary bytes to the binary packet reader: as they come, and with the header
// rewritten to every packet type, so that each type's field layout meets the same bytes.
// A packet that parses must convert to its payload record and build again to the same
// length.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Wire/LocationPacket.h"
#include "Wire/BatteryStatusReport.h"
#include "Wire/BinaryPacketFields.h"
#include "Wire/BinaryPacketsPool.h"
#include "Wire/LocationPlaybackPacket.h"
#include "Wire/MediaPacket.h"
#include "Wire/MissingPacketsReport.h"
#include "Wire/PlaybackMediaPacket.h"
#include "Wire/RTMediaFeedbackReport.h"
#include "Wire/VisualMotionSensing.h"
#include "Wire/WifiStatusPacket.h"

namespace
{
void Exercise(SBinaryPacketFields& packet, const uint8_t* data, size_t size)
{
    int length = static_cast<int>(size);
    int result = packet.ReadItemsFromPacket(data, length);
    if (result < 0 || result > 8)
        __builtin_trap();
    if (result != 0)
        return;

    SMediaPacket media;
    SPlaybackMediaPacket playback;
    SLocationPacket location;
    SLocationPlaybackPacket playbackLocation;
    SRTMediaFeedbackReport feedback;
    SBatteryStatusReport battery;
    SWifiStatusPacket wifi;
    SMissingPacketsReport missing;
    SVisualMotionSensing motion;
    packet.GetMediaPacket(media);
    packet.GetPlaybackMediaPacket(playback);
    packet.GetLocationPacket(location);
    packet.GetPlaybackLocationPacket(playbackLocation);
    packet.GetBatteryStatusReport(battery);
    packet.GetWIFIStatus(wifi);
    packet.GetMissingPacketsReport(missing);
    packet.GetVisualMotionSensing(motion);
    if (packet.GetRTMediaFeedbackReport(feedback))
    {
        SRTMediaFeedbackReport merged = feedback;
        merged.MergeWith(feedback);
        char line[128];
        feedback.DiagnosticInformation(line, sizeof(line));
    }
    // The payload is the tail of the packet, in place.
    if (packet.m_pPayloadPtr != data + size - packet.m_iPayloadLength)
        __builtin_trap();

    // The arrays of types 53 and 55 point at the wire bytes; a sender's arrays are native.
    std::vector<unsigned int> sequence;
    std::vector<unsigned long long> offsets;
    if (packet.m_bptPacketType == SBinaryPacketFields::BPT_STREAM_MULTIPLE_ACK)
    {
        for (int i = 0; i < packet.m_iArrayCount; ++i)
            sequence.push_back(packet.ReadSequenceNumber(i));
        packet.m_puiSequenceNumbers = sequence.data();
    }
    if (packet.m_bptPacketType == SBinaryPacketFields::BPT_BLOCKS_RECEIVED)
    {
        for (int i = 0; i < packet.m_iArrayCount; ++i)
            offsets.push_back(packet.ReadBlockOffset(i));
        packet.m_pullBlockOffsets = offsets.data();
    }

    if (!packet.MakeInternalBufferPacket())
        __builtin_trap();
    if (!packet.CreatePacketFromItems() || packet.m_iPacketLength != length)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CBinaryPacketsPool s_Pool(2);
    if (size > 65536)
        return 0;

    SBinaryPacketFields* packet = s_Pool.GetAvailable();
    if (!packet)
        __builtin_trap();
    Exercise(*packet, data, size);
    s_Pool.ReturnPacket(packet);

    if (size < 5)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    copy[0] = 'V';
    copy[1] = 'U';
    copy[2] = 'Z';
    copy[4] = 2;
    for (int type = 0; type <= 68; ++type)
    {
        copy[3] = static_cast<uint8_t>(type);
        SBinaryPacketFields standalone;
        Exercise(standalone, copy.data(), copy.size());
    }
    return 0;
}

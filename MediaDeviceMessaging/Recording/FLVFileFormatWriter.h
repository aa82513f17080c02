#pragma once

// One H.264 video channel and/or one AAC, linear PCM or G.711 audio channel as an FLV file
// (version 1). Every tag is final when written, so the file plays while it grows and a file
// cut anywhere is readable up to the cut. With both channels the complete tags are
// interleaved by timestamp through the base's pending buffer. A changed H.264 SPS closes the
// file; the owner goes on in the next one, which the rest of the SPS's packet (PPS, IDR
// slice) opens. A packet may hold several NAL units; the SPS stays out of the tags.
//
// A video tag holds one access unit: NAL units that carry no slice (SEI, PPS, delimiters)
// wait, length-prefixed, and go into the tag of the next slice; a tag of them alone is no
// picture to a player.
//
// The sequence headers (AudioSpecificConfig for AAC, the AVC decoder configuration record)
// come from the hub. The first packets are held until they arrive (the key frame that opens
// the file often comes before the other channel's first packet) and then written in order;
// once the packets span HEADER_WAIT_LIMIT without them, the file goes on with the headers it
// has and a Warning; a missing video header is then built from the SPS and PPS seen in the
// stream, when both were seen.

#include "Recording/FileFormatStreamWriter.h"

#include <deque>
#include <vector>

class CFLVFileFormatWriter : public CFileFormatStreamWriter
{
public:
    // Bytes in front of a pending tag: timestamp u64, tag length, prefix length + 11, payload
    // length, flags (u32 each).
    static constexpr int FLV_PENDING_RECORD_HEADER = 24;
    // Microseconds of packets to wait for missing sequence headers.
    static constexpr unsigned long long HEADER_WAIT_LIMIT = 5000000ULL;
    // Bytes of NAL units without a slice held for the next slice at most; more are dropped.
    static constexpr int MAX_WAITING_NAL_BYTES = 65536;
    // Bytes of packets held while the sequence headers are missing at most; more are dropped.
    static constexpr size_t MAX_HELD_BYTES = 4u << 20;

    CFLVFileFormatWriter() = default;

    // The length when the packet was handled, else 0.
    int Write(const void* data, int length) override;
    bool WriteFileHeader() override;
    void Close() override;
    void FlushDelayedPackets() override;

    // The sequence header tags; false while a needed header is missing.
    bool WriteFLVChannelHeaders();

    // The audio tag's first byte for the channel's codec and attributes; 0 for a codec FLV
    // cannot carry.
    static unsigned char GetAudioTagPrefix(EMediaCodec codec, int sampleRate, int channels, int bytesPerSample);

protected:
    ~CFLVFileFormatWriter() = default;

    int WriteToFLV(const void* data, int length);
    // One tag of prefix + data[skip..], written now or held for the interleaving.
    bool WriteToFLV(unsigned char tagType, const unsigned char* prefix, int prefixLength, const unsigned char* data,
                    int dataLength, int skip);

    CMemBlockPtr m_mbpLastSPS;
    CMemBlockPtr m_mbpTag;
    // The video tag prefix and the NAL units waiting for the next slice.
    CMemBlockPtr m_mbpVideoPrefix;
    int m_iWaitingNALBytes = 0;
    unsigned int m_uiWaitingNALFlags = 0;

private:
    bool WriteTag(ESourceChannelType channel, unsigned flags, unsigned long long timestamp, const unsigned char* tag,
                  int length);
    // Writes the pending tags due by the current timestamp; true when the current tag is to
    // be written at once, false when it is to be stored.
    bool DrainPendingBefore(const char* caller);
    bool StoreTag(const unsigned char* tag, int length, int prefixLength, int payload);
    // A header wait that ran out: the headers there are, without the missing ones.
    bool WriteAvailableChannelHeaders();
    void WriteSequenceHeaderTag(unsigned char tagType, const unsigned char* prefix, int prefixLength,
                                const unsigned char* header, int headerLength);

    // The parameter sets seen in the stream, without start codes.
    CMemBlockPtr m_mbpSeenSPS;
    CMemBlockPtr m_mbpSeenPPS;
    // The AVC decoder configuration record of the seen SPS and PPS into the video header;
    // false when one of them was not seen.
    bool BuildVideoHeaderFromSeenParameterSets();

    // Packets that came while the sequence headers were missing, in arrival order.
    struct SHeldPacket
    {
        ESourceChannelType m_esctChannel;
        unsigned int m_uiFlags;
        unsigned long long m_ullTimestamp;
        std::vector<unsigned char> m_vData;
    };
    bool HoldPacket(const void* data, int length);
    // The held packets through the writing path, each with its own channel, flags and time.
    void WriteHeldPackets();
    void DropHeldPackets();
    // The rest of a packet whose changed SPS ended the previous file, written first into
    // the next one.
    void WriteCarriedPacket();
    std::vector<SHeldPacket> m_vCarried;

    bool m_bWaitingForHeaders = false;
    unsigned long long m_ullHeaderWaitStart = 0;
    bool m_bRateWarned = false;
    std::deque<SHeldPacket> m_dqHeld;
    size_t m_uiHeldBytes = 0;
    bool m_bHeldOverflowWarned = false;
};

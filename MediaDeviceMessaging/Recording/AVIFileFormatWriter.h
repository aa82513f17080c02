#pragma once

// One H.264 video channel and/or one audio channel as a RIFF AVI file (AVI 1.0 with an "idx1"
// index). The header lists are written with zero counts; the stream headers follow when the
// first frame arrives, and Close patches the counts and sizes and builds "idx1" from the
// recording's index file. Every byte, patches included, goes through the base's media path.
//
// A chunk is one picture: H.264 NAL units that carry no slice (SPS, PPS, SEI, delimiters)
// wait and go, with their start codes, into the chunk of the next slice; a packet that holds
// a slice with them (SPS, PPS and IDR in one) is a chunk of its own. Linear PCM and G.711
// audio carry their WAVE format (1, 6 A-law, 7 mu-law) and are counted in samples. The audio stream is
// declared first (stream 0, "00wb"), the video stream next ("01dc", or "00dc" alone).
//
// The file never outgrows the 32-bit fields: a packet that could take the RIFF chunk past
// MAX_RIFF_SIZE, or the "movi" data past what an "idx1" offset can address, ends the file
// first and is kept for the owner's next file, together with the NAL units waiting for a
// slice.

#include "Recording/FileFormatStreamWriter.h"

#include <string>
#include <vector>

class CAVIFileFormatWriter : public CFileFormatStreamWriter
{
public:
    // The RIFF chunk's size at most, for readers that stop at 1 GiB.
    static constexpr unsigned long long MAX_RIFF_SIZE = 1ULL << 30;
    // "idx1" offsets count from the "movi" type code in 32 bits.
    static constexpr unsigned long long MAX_MOVI_SPAN = 0xFFFFFFFFULL;
    // Bytes of NAL units without a slice held for the next slice at most; more are dropped.
    static constexpr int MAX_WAITING_NAL_BYTES = 65536;
    // A packet kept from a full file goes into the next file only when that file's first
    // packet follows it within this many microseconds.
    static constexpr unsigned long long CARRY_LIMIT = 5000000ULL;

    CAVIFileFormatWriter();

    // The length when the packet was taken, 0 when it was dropped. A packet that does not
    // fit ends the file and is kept for the next file, whose first packet writes it first.
    int Write(const void* data, int length) override;
    void WriteDelayedPacket(const void* data, int length, ESourceChannelType channel, unsigned long long timestamp,
                            unsigned flags) override;
    bool WriteFileHeader() override;
    void Close() override;

    bool WriteFourCC(const char* code);
    // Remembers the position and writes a size of 0.
    bool PushLengthPrefixedSection();
    // Writes the size of the innermost open section; false when none is open or a write failed.
    bool PopLengthPrefixedSection();
    int PopAllLengthPrefixedSections();

    bool WriteAVIHeader();
    bool WriteAVIChannelHeaders();
    bool WriteAVIStreamChunk(ESourceChannelType channel, unsigned flags, const char* id, const void* data, int length,
                             unsigned long long timestamp);
    bool WriteAVIOldIndex();
    bool UpdateAVIHeader();
    void Reset();

protected:
    ~CAVIFileFormatWriter() = default;

    // Lower size limits for tests.
    void SetSizeLimits(unsigned long long riffSize, unsigned long long moviSpan)
    {
        m_ullMaxRIFFSize = riffSize;
        m_ullMaxMoviSpan = moviSpan;
    }

    std::vector<unsigned long long> m_vSections;
    unsigned long long m_ullVideoStrhPosition;
    unsigned long long m_ullAudioStrhPosition;
    unsigned long long m_ullMoviPosition;
    int m_iStreamCount;
    int m_iAudioStreamNumber;
    int m_iVideoStreamNumber;

private:
    bool WriteStreamList(bool audio);
    // Headers the hub does not have yet, made from the attributes and the stream itself.
    void FillMissingHeaders();
    // Bytes the stream headers and the "movi" list header will take, at most.
    unsigned long long HeaderBytesToCome() const;
    // Whether cost more bytes of chunks and index entries keep the file within its limits.
    bool Fits(unsigned long long cost);
    void EndFileAtLimit();
    // Writes a video unit or an audio packet, or ends the file when it does not fit; false
    // when it was dropped.
    bool WriteUnit(const unsigned char* data, int length);
    void WriteCarriedPackets();

    struct SCarriedPacket
    {
        ESourceChannelType m_esctChannel;
        unsigned int m_uiFlags;
        unsigned long long m_ullTimestamp;
        std::vector<unsigned char> m_vData;
    };
    std::vector<SCarriedPacket> m_vCarried;

    unsigned long long m_ullMaxRIFFSize = MAX_RIFF_SIZE;
    unsigned long long m_ullMaxMoviSpan = MAX_MOVI_SPAN;
    // Stored chunks whose data length is odd, in index order (idx1 gives the unpadded length).
    std::vector<bool> m_vOddChunks;
    // Timestamps of the first and last stored chunk of the stream that sets the frame period.
    unsigned long long m_ullPeriodFirst = 0;
    unsigned long long m_ullPeriodLast = 0;
    int m_iPeriodFrames = 0;
    int m_iIndexedVideo = 0;
    int m_iIndexedAudio = 0;
    unsigned long long m_ullIndexedAudioBytes = 0;

    // NAL units waiting for the next slice, with their start codes.
    std::vector<unsigned char> m_vWaitingNAL;
    unsigned int m_uiWaitingFlags = 0;
    std::vector<unsigned char> m_vUnit;
    CMemBlockPtr m_mbpSeenSPS;
    CMemBlockPtr m_mbpSeenPPS;
    // The first ADTS header seen, for an AudioSpecificConfig the hub does not have.
    unsigned char m_aucADTS[7] = {};
    bool m_bSeenADTS = false;
    bool m_bHeaderWarned = false;
};

// The stream's encoder headers: the H.264 decoder configuration record from the parameter
// sets of the stream's own packets and the AAC audio configuration from its ADTS headers; on
// hand-made packets and on real elementary streams made by ffmpeg, whose own records
// (ffprobe's extradata) the headers must equal.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../Data/ExternalTools.h"
#include "Runtime/MemBlockPtr.h"
#include "Streaming/StreamTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/MediaToolSupport.h"

using testsupport::CKeepingLogger;

namespace
{
// Gives a stream parameter sets or ADTS headers and compares the header it builds for each
// destination with an expected byte string. The fixture tests write their units by hand: Join puts
// start codes before them, Packet wraps the bytes and AvcC computes the expected record. The last
// test encodes short clips with ffmpeg, cuts them into packets for the feeder and expects the
// configuration that ffprobe reports. Header reads every result, and an empty vector stands for a
// header that is not ready. Rows of a table share one stream, so each row depends on the sets left
// by those before it.
typedef std::vector<unsigned char> TBytes;

const TBytes START = {0, 0, 0, 1};
// The low five bits of the first byte give the unit type: 0x67 & 0x1F = 7 for an SPS, 8 for a PPS,
// 5 for an IDR slice and 1 for another slice. The next three bytes of an SPS are copied into the
// record.
const TBytes SPS = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x40};
// Differs from SPS in profile, level and length, so a record that still holds any of the old set
// is noticed.
const TBytes SPS2 = {0x67, 0x4D, 0x40, 0x1F, 0x95, 0xA0};
const TBytes PPS = {0x68, 0xCE, 0x3C, 0x80};
const TBytes IDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const TBytes SLICE = {0x41, 0x9A, 0x02};

TBytes Join(std::initializer_list<TBytes> units)
{
    TBytes bytes;
    for (const TBytes& unit : units)
    {
        bytes.insert(bytes.end(), START.begin(), START.end());
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    return bytes;
}

// Writes version 1, three bytes of the SPS, 0xFF for 4-byte unit lengths and 0xE1 for one SPS,
// then each set behind a 16-bit length, high byte first. SPS with 7 bytes and PPS with 4 give 8 +
// 7 + 3 + 4 = 22 bytes. The SPS must have at least four bytes.
TBytes AvcC(const TBytes& sps, const TBytes& pps)
{
    TBytes record = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<unsigned char>(sps.size() >> 8),
                     static_cast<unsigned char>(sps.size())};
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);
    record.push_back(static_cast<unsigned char>(pps.size() >> 8));
    record.push_back(static_cast<unsigned char>(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}

// The packet points into the vector and copies nothing, so the payload must outlive it and must
// not be resized meanwhile. The reference is not const, which is why callers with a const row copy
// it first.
SMediaPacket Packet(TBytes& payload, unsigned int flags, unsigned int serial = 1)
{
    SMediaPacket media;
    media.m_iDeviceID = CStreamFeeder::DEVICE;
    media.m_sctChannelType = SCT_VIDEO_STREAM;
    media.m_uiPacketIndex = serial;
    media.m_uiFlags = flags;
    media.m_pPayload = payload.data();
    media.m_iPayloadLength = static_cast<int>(payload.size());
    return media;
}

TBytes Header(CMediaStream* stream, EMediaStreamDestination destination)
{
    CMemBlockPtr block;
    int length = stream->GetMP4StreamHeader(destination, block);
    // A length of 0 becomes an empty vector, so "not ready" can be compared like any other header.
    // The bytes are copied out while the block still holds them.
    return length > 0 ? TBytes(block.GetData(), block.GetData() + length) : TBytes();
}

class StreamEncoderHeaders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pStream = NewTestStream(m_hub, &m_logger);
        m_pStream->SetCodec(EMC_H264_VIDEO);
        // Gives the remote set one member, which
        // HeadersClearWithTheirTargetSetAndComeBackWithTheNextFrame later takes away.
        m_pStream->AddTarget({SStreamTarget::KIND_MONITOR, 1});
    }
    void TearDown() override
    {
        m_pStream->ReleaseResources();
        m_pStream->Release();
    }
    CStreamHubDouble m_hub;
    CKeepingLogger m_logger;
    CMediaStream* m_pStream = nullptr;
};
} // namespace

TEST_F(StreamEncoderHeaders, H264ParameterSetsMakeTheDecoderConfigurationRecord)
{
    struct SRow
    {
        const char* m_szName;
        TBytes m_vPayload;
        unsigned int m_uiFlags;
        // The return value: true only when this packet made a new header, not when a ready one was
        // kept.
        bool m_bRebuilt;
        // Follows the parameter sets in the packet and not the rebuild: repeating the same sets
        // marks the packet although the header stays as it is.
        bool m_bMarked; // flag 0x10 on the binary packet
        TBytes m_vHeader;
    };
    // Flag 1 is the start of a frame and 8 a key frame. A new SPS makes the old record invalid at
    // once, so the header is empty until a PPS arrives with the next row; SPS2 and PPS then make
    // the new record.
    const SRow rows[] = {
        {"no frame start: parameter sets ignored", Join({SPS, PPS, IDR}), 0, false, false, {}},
        {"key frame with SPS, PPS and IDR", Join({SPS, PPS, IDR}), 1 | 8, true, true, AvcC(SPS, PPS)},
        {"the same sets again: no rebuild", Join({SPS, PPS, IDR}), 1 | 8, false, true, AvcC(SPS, PPS)},
        {"a frame without sets keeps the header", Join({SLICE}), 1, false, false, AvcC(SPS, PPS)},
        {"a new SPS alone: not ready", Join({SPS2, SLICE}), 1, false, true, {}},
        {"its PPS: rebuilt", Join({PPS, SLICE}), 1, true, true, AvcC(SPS2, PPS)},
        {"without a leading start code", TBytes(SLICE), 1, false, false, AvcC(SPS2, PPS)},
        // Two bytes carry no profile and level: no record is made from them.
        {"an SPS too short for the record", Join({TBytes{0x67, 0x42}, PPS, IDR}), 1, false, true, {}},
    };
    for (const SRow& row : rows)
    {
        SCOPED_TRACE(row.m_szName);
        TBytes payload = row.m_vPayload;
        SMediaPacket media = Packet(payload, row.m_uiFlags);
        SBinaryPacketFields binary;
        // Cleared for each row, so a mark can only come from this call.
        binary.m_uiFlags = 0;
        EXPECT_EQ(row.m_bRebuilt, m_pStream->ExtractStreamHeader(media, EMSD_BROADCAST, &binary));
        EXPECT_EQ(row.m_bMarked, (binary.m_uiFlags & 0x10) != 0);
        EXPECT_EQ(row.m_vHeader, Header(m_pStream, EMSD_BROADCAST));
    }
    // The rows extracted for Broadcast only, and the two destinations keep separate headers.
    EXPECT_EQ(TBytes(), Header(m_pStream, EMSD_RECORDING));
    EXPECT_EQ(TBytes(), Header(m_pStream, static_cast<EMediaStreamDestination>(2)));
    // Starts as a non-null value, so the null check shows that the call cleared the pointer for an
    // unknown destination.
    void* pointer = &pointer;
    EXPECT_EQ(0, m_pStream->GetMP4StreamHeader(static_cast<EMediaStreamDestination>(2), &pointer));
    EXPECT_EQ(nullptr, pointer);
}

TEST_F(StreamEncoderHeaders, AACConfigurationFromTheADTSHeader)
{
    m_pStream->SetCodec(EMC_AAC_AUDIO);
    struct SRow
    {
        TBytes m_vPayload;
        unsigned int m_uiSerial;
        bool m_bBuilt;
        TBytes m_vHeader;
    };
    // 0x50 holds profile bits 01, meaning object type 2, and rate index 4; the channel count is
    // the low bit of that byte with the top two of 0x80, 010 = 2. As 00010 0100 0010 000 this
    // gives 0x12 0x10. With 0x51 the channels become 110 = 6 and the second byte 0x30.
    const SRow rows[] = {
        {{0xFF, 0xF1, 0x50}, 0, false, {}},                  // too short
        {{0xFF, 0xE1, 0x50, 0x80}, 0, false, {}},            // no sync word
        {{0xFF, 0xF1, 0x50, 0x80}, 3, true, {0x12, 0x10}},   // AAC LC, 44.1 kHz, 2 channels
        {{0xFF, 0xF1, 0x51, 0x80}, 4, false, {0x12, 0x10}},  // ready: only serial 0 takes it again
        {{0xFF, 0xF1, 0x51, 0x80}, 0, true, {0x12, 0x30}},   // 6 channels
    };
    for (const SRow& row : rows)
    {
        TBytes payload = row.m_vPayload;
        SMediaPacket media = Packet(payload, 1, row.m_uiSerial);
        // No binary packet is passed: null is accepted, and there is nothing to mark.
        EXPECT_EQ(row.m_bBuilt, m_pStream->ExtractStreamHeader(media, EMSD_BROADCAST, nullptr)) << row.m_uiSerial;
        EXPECT_EQ(row.m_vHeader, Header(m_pStream, EMSD_BROADCAST));
    }
}

TEST_F(StreamEncoderHeaders, HeadersClearWithTheirTargetSetAndComeBackWithTheNextFrame)
{
    CMessagingConnnectionContext* context = NewTestContext(ETLP_TCP);
    CStreamFeeder feeder(m_pStream);
    TBytes key = Join({SPS, PPS, IDR});
    feeder.Feed(1, 0, context, 1 | 8, std::string(key.begin(), key.end()));
    // On this path the mark lands on the packet the feeder handed in, with no direct call to
    // ExtractStreamHeader.
    EXPECT_NE(0u, feeder.Last()->m_uiFlags & 0x10);
    ASSERT_EQ(AvcC(SPS, PPS), Header(m_pStream, EMSD_BROADCAST));

    // Local packets feed the recording encoder only while a local target is there.
    TBytes local = key;
    SMediaPacket media = Packet(local, 1);
    // No local target has joined, so the same key frame leaves the recording header empty.
    m_pStream->UpdateLocal(media);
    EXPECT_EQ(TBytes(), Header(m_pStream, EMSD_RECORDING));
    m_pStream->AddTarget({SStreamTarget::KIND_LOCAL, 2});
    m_pStream->UpdateLocal(media);
    EXPECT_EQ(AvcC(SPS, PPS), Header(m_pStream, EMSD_RECORDING));

    // The last remote target leaves: Broadcast clears, Recording stays.
    m_pStream->AddTarget({SStreamTarget::KIND_GUEST, 3});
    m_pStream->RemoveTarget({SStreamTarget::KIND_MONITOR, 1});
    EXPECT_EQ(AvcC(SPS, PPS), Header(m_pStream, EMSD_BROADCAST));
    m_pStream->RemoveTarget({SStreamTarget::KIND_GUEST, 3});
    EXPECT_EQ(TBytes(), Header(m_pStream, EMSD_BROADCAST));
    EXPECT_EQ(AvcC(SPS, PPS), Header(m_pStream, EMSD_RECORDING));
    // Out of sequence: nothing; the next frame in sequence, without sets, makes it ready.
    TBytes slice = Join({SLICE});
    // Serial 5 comes after 1, so it is out of sequence and does not bring the header back.
    feeder.Feed(5, 10, context, 1, std::string(slice.begin(), slice.end()));
    EXPECT_EQ(TBytes(), Header(m_pStream, EMSD_BROADCAST));
    // Serial 2 continues from 1, and its earlier time keeps it from counting as a restart. The
    // slice carries no sets, so the record comes from the SPS and PPS the stream still remembers;
    // clearing a header does not forget them.
    feeder.Feed(2, 5, context, 1, std::string(slice.begin(), slice.end()));
    EXPECT_EQ(AvcC(SPS, PPS), Header(m_pStream, EMSD_BROADCAST));
    m_pStream->RemoveTarget({SStreamTarget::KIND_LOCAL, 2});
    EXPECT_EQ(TBytes(), Header(m_pStream, EMSD_RECORDING));
    context->Release();
}

// ---- Real elementary streams ----

namespace
{
using mediatest::CTempDir;

using mediatest::ReadFile;

using mediatest::ProbeExtradata;
using mediatest::SplitNalUnits;
} // namespace

TEST(StreamEncoderHeadersFromFfmpeg, H264AndAACHeadersEqualWhatFfprobeReports)
{
    if (!tooltest::HasTool("ffmpeg") || !tooltest::HasTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg (package ffmpeg) is not installed";
    CTempDir dir;
    ASSERT_FALSE(dir.m_sPath.empty());
    const std::string ffmpeg = "ffmpeg -v error -nostdin -y ";
    std::string output;
    // Two seconds at 10 frames a second give 20 frames, with a key frame at least every tenth. A
    // failure here skips the test, because this ffmpeg may lack the encoder; later failures are
    // real ones.
    if (tooltest::Run(ffmpeg + "-f lavfi -i testsrc2=size=160x120:rate=10 -t 2 -c:v libx264 -profile:v baseline "
                               "-g 10 -bitexact -flags +bitexact -fflags +bitexact " +
                          tooltest::Quote(dir.File("v.mp4")),
                      &output) != 0)
        GTEST_SKIP() << "ffmpeg cannot encode H.264 (libx264): " << output;
    // Copies the encoded video without encoding it again and only swaps length prefixes for start
    // codes, so the parameter sets stay those of the MP4 record.
    ASSERT_EQ(0, tooltest::Run(ffmpeg + "-i " + tooltest::Quote(dir.File("v.mp4")) +
                                   " -c copy -bsf:v h264_mp4toannexb -f h264 " + tooltest::Quote(dir.File("v.h264")),
                               &output))
        << output;
    ASSERT_EQ(0, tooltest::Run(ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -ac 2 -c:a aac "
                                        "-bitexact -flags +bitexact " +
                                   tooltest::Quote(dir.File("a.m4a")) + " && " + ffmpeg + "-i " +
                                   tooltest::Quote(dir.File("a.m4a")) + " -c copy -f adts " +
                                   tooltest::Quote(dir.File("a.aac")),
                               &output))
        << output;
    TBytes avcC = ProbeExtradata(dir.File("v.mp4"));
    TBytes asc = ProbeExtradata(dir.File("a.m4a"));
    // The record has 8 + 3 = 11 bytes besides the sets themselves, so anything longer holds set
    // data.
    ASSERT_GT(avcC.size(), 11u);
    ASSERT_GE(asc.size(), 2u);

    CStreamHubDouble hub;
    CKeepingLogger logger;
    CMessagingConnnectionContext* context = NewTestContext(ETLP_TCP);

    // Video: each access unit with 4-byte start codes, cut into fragments of at most 500 bytes.
    hub.m_iCodec = EMC_H264_VIDEO;
    CMediaStream* video = NewTestStream(hub, &logger);
    video->AddTarget({SStreamTarget::KIND_MONITOR, 1});
    CStreamFeeder videoFeeder(video);
    std::vector<TBytes> units = SplitNalUnits(ReadFile(dir.File("v.h264")));
    ASSERT_FALSE(units.empty());
    unsigned int serial = 1;
    int frames = 0;
    TBytes accessUnit;
    bool key = false;
    // Units other than slices collect in accessUnit until a slice of type 1 or 5 closes the frame,
    // so the sets travel in the same frame as the slice behind them. This relies on one slice for
    // each frame, which the count of 20 confirms.
    for (const TBytes& unit : units)
    {
        accessUnit.insert(accessUnit.end(), START.begin(), START.end());
        accessUnit.insert(accessUnit.end(), unit.begin(), unit.end());
        int type = unit[0] & 0x1F;
        key = key || type == 5;
        if (type != 1 && type != 5)
            continue;
        for (size_t offset = 0; offset < accessUnit.size(); offset += 500)
        {
            size_t end = std::min(accessUnit.size(), offset + 500);
            // A frame of 1200 bytes goes out as 0-500, 500-1000 and 1000-1200. As a key frame
            // these have the flags 1|8, 8 and 2|8; a frame of up to 500 bytes gets both 1 and 2.
            unsigned int flags = (offset == 0 ? 1u : 0u) | (end == accessUnit.size() ? 2u : 0u) | (key ? 8u : 0u);
            // All fragments of a frame share one time, and frames are 100 ms apart to match the
            // rate of 10.
            videoFeeder.Feed(serial++, static_cast<unsigned long long>(frames) * 100, context, flags,
                             std::string(accessUnit.begin() + static_cast<long>(offset),
                                         accessUnit.begin() + static_cast<long>(end)));
        }
        ++frames;
        accessUnit.clear();
        key = false;
    }
    EXPECT_EQ(20, frames);
    EXPECT_EQ(avcC, Header(video, EMSD_BROADCAST));

    // Audio: one ADTS frame a packet, serials from 0.
    hub.m_iCodec = EMC_AAC_AUDIO;
    CMediaStream* audio = NewTestStream(hub, &logger, TestSource(CStreamFeeder::DEVICE, SCT_AUDIO_STREAM, 0));
    audio->AddTarget({SStreamTarget::KIND_MONITOR, 1});
    CStreamFeeder audioFeeder(audio);
    TBytes adts = ReadFile(dir.File("a.aac"));
    size_t offset = 0;
    unsigned int audioSerial = 0;
    // An ADTS header takes at least 7 bytes, so the length fields read below lie inside the
    // buffer.
    while (offset + 7 <= adts.size())
    {
        // The frame length has 13 bits: the low two of byte 3, all of byte 4 and the top three of
        // byte 5. Values 1, 0x20 and 0x60 give 2048 + 256 + 3 = 2307. It includes the header, so
        // adding it leads to the next frame.
        size_t length = (static_cast<size_t>(adts[offset + 3] & 3) << 11) | (static_cast<size_t>(adts[offset + 4]) << 3) |
                        (adts[offset + 5] >> 5);
        // A length of 0 would keep the loop at the same offset for ever, and one past the end
        // would read outside the buffer.
        ASSERT_GE(length, 7u);
        ASSERT_LE(offset + length, adts.size());
        const unsigned int serial = audioSerial++;
        // An AAC frame has 1024 samples, about 23 ms at 44100 Hz. Each packet is a whole frame, so
        // it is first and last fragment at once.
        audioFeeder.Feed(serial, serial * 23, context, 1 | 2,
                         std::string(adts.begin() + static_cast<long>(offset),
                                     adts.begin() + static_cast<long>(offset + length)));
        offset += length;
    }
    // One second holds 44100 / 1024, about 43 frames, so more than 40 shows that the file was
    // walked to its end.
    EXPECT_GT(audioSerial, 40u);
    // ffmpeg's encoder writes the 2-byte configuration and may add the backward-compatible
    // "no SBR" sync extension (0x2B7, object type 5, flag 0), which a stream header leaves out.
    TBytes header = Header(audio, EMSD_BROADCAST);
    ASSERT_EQ(2u, header.size());
    EXPECT_EQ(TBytes(asc.begin(), asc.begin() + 2), header);
    if (asc.size() > 2)
    {
        // The 11 bits of 0x2B7, then 00101 and a 0, padded to whole bytes, are 0x56 0xE5 0x00. Any
        // other trailing bytes would mean a configuration the two-byte header does not cover.
        EXPECT_EQ((TBytes{0x56, 0xE5, 0x00}), TBytes(asc.begin() + 2, asc.end()));
    }

    video->ReleaseResources();
    video->Release();
    audio->ReleaseResources();
    audio->Release();
    context->Release();
}

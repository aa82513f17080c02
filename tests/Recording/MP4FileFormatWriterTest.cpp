// The MP4 writer: access units from the first key frame, sample tables that cover every
// sample, track headers, the timing and bit rates of AAC tracks, a later track's empty edit,
// the large-size mdat and co64 past 4 GiB (on sparse files), scrambled files whose patched
// sizes decrypt, files left without a moov told apart, and files written from media that
// ffmpeg made, cut into device packets and checked with ffprobe, framemd5, mediainfo and the
// GStreamer discoverer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MP4BoxWalker.h"
#include "Recording/DigitalSignature.h"
#include "Recording/MP4FileFormatWriter.h"
#include "Runtime/Sticky.h"
#include "Streaming/MediaPacketsStitcher.h"
#include "Support/KeepingLogger.h"
#include "Support/TextLoggerScope.h"
#include "Wire/MediaPacket.h"
#include "WriterMediaSupport.h"

using namespace writertest;
using mp4test::SBox;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body, not
// in a helper. The empty branch with an else keeps the macro one statement: the semicolon at the
// place of use ends it, and a following else cannot attach to the wrong if.
#define SKIP_WITHOUT_TOOL(name)                                                                                       \
    if (tooltest::HasTool(name)) {} else                                                                               \
    GTEST_SKIP() << "the tool " << name << " is not installed"

namespace
{
typedef AutoDeleteThreadObjectImpl<THeadersWriter<CMP4FileFormatWriter>> TMP4;

typedef TWriterScope<TMP4> CMP4Scope;

// Handed to the writer as the video header and expected back byte for byte, both in the avcC box
// and in the copy kept at the start of the mdat.
const TBytes AVCC = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 2, 0x68, 0xCE};
// The audio test passes these two bytes at 16 kHz and at 44.1 kHz and expects them back unchanged,
// so the header is copied into the esds and not rebuilt from the sample rate.
const TBytes ASC = {0x14, 0x08};

// What a test varies about a recording. The defaults give a video track alone; a channel of -1
// leaves that track out, and an audio channel of 0 adds one.
struct SSetup
{
    int m_iAudio = -1;
    int m_iVideo = 0;
    int m_iRate = 16000;
    int m_iFrameRate = 25;
    int m_iWidth = 640;
    int m_iHeight = 480;
    int m_iBitrate = 64000;
    // Empty means the file is written without scrambling.
    std::wstring m_wsKey;
};

// Opens the files and writes the header, so that a test can go on with Put. Callers that supply
// codec headers set them on the writer before this call. The function returns void because the
// ASSERT macros need it; a failed one leaves only this function, and the calling test goes on.
void Start(TMP4* writer, const std::wstring& base, const SSetup& setup)
{
    ASSERT_TRUE(writer->Create(base, L".mp4", L".mif"));
    writer->SetChannels(3, setup.m_iAudio, setup.m_iVideo);
    writer->EncryptFile(!setup.m_wsKey.empty(), setup.m_wsKey);
    writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
    writer->m_acaAudioAttributes.m_iSampleRate = setup.m_iRate;
    writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
    writer->m_acaAudioAttributes.m_iBitrate = setup.m_iBitrate;
    writer->m_vcaVideoAttributes.m_iFrameRate = setup.m_iFrameRate;
    writer->m_vcaVideoAttributes.m_visImageSize.m_iWidth = setup.m_iWidth;
    writer->m_vcaVideoAttributes.m_visImageSize.m_iHeight = setup.m_iHeight;
    // Prepare comes after the channels, the key and the attributes, and before the header is
    // written; the signing test keeps the same order.
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
}

// Builds one NAL unit behind a four-byte start code. The size counts the header byte but not the
// start code and must be at least 1: Nal(0x65, 300, 0x88) gives 304 bytes, the header followed by
// 299 fill bytes.
TBytes Nal(unsigned char header, size_t size, unsigned char fill)
{
    TBytes unit = {0, 0, 0, 1, header};
    unit.resize(4 + size, fill);
    return unit;
}

// A length-prefixed NAL unit as stored in a sample.
TBytes Stored(const TBytes& annexB)
{
    // The length replaces the four-byte start code, so a unit keeps its total size: 300 bytes of
    // NAL unit get the prefix 0, 0, 1, 44. The input must be a single unit, as a second start code
    // would be taken for payload.
    size_t n = annexB.size() - 4;
    TBytes out = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    out.insert(out.end(), annexB.begin() + 4, annexB.end());
    return out;
}

// Builds an ADTS frame with a 7-byte header whose length field counts the header too. A payload of
// 100 gives length 107, split over three bytes: 107 >> 11 is 0, 107 >> 3 is 13, and the low three
// bits, 3, go to the top of the sixth byte, which becomes 0x7F. Rate index 8 stands for 16 kHz and
// 4 for 44.1 kHz.
TBytes Adts(int payload, unsigned char fill, int rateIndex = 8)
{
    int length = payload + 7;
    TBytes frame = {0xFF, 0xF1, static_cast<unsigned char>(0x40 | (rateIndex << 2)),
                    static_cast<unsigned char>(0x40 | ((length >> 11) & 3)), static_cast<unsigned char>((length >> 3) & 0xFF),
                    static_cast<unsigned char>(((length & 7) << 5) | 0x1F), 0xFC};
    // The resize keeps the seven header bytes and fills only the payload.
    frame.resize(static_cast<size_t>(length), fill);
    return frame;
}

// A file that cannot be examined counts as 0 bytes, which ParseFile accepts as a file without
// boxes. A test therefore has to assert that the box it wants is there, and not rely on the parse
// result alone.
unsigned long long FileSize(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<unsigned long long>(info.st_size) : 0;
}

// Reads at an offset, undoing the scrambling with the key (byte o ^ key[o % length]).
TBytes ReadAt(const std::string& path, unsigned long long offset, size_t length, const std::string& key)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    TBytes bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    // A read that runs past the end gives a shorter vector, not zero bytes at its end.
    bytes.resize(static_cast<size_t>(in.gcount()));
    // The key position follows the offset in the file, not in this buffer, so any piece can be
    // read alone. With a key of 5 characters, a read at offset 28 starts with key[3], as 28 % 5 is
    // 3.
    if (!key.empty())
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] ^= static_cast<unsigned char>(key[(offset + i) % key.size()]);
    return bytes;
}

// Parses a file on disk piece by piece. The body of the mdat is not read, only its header, which
// keeps this usable on the sparse files of more than 4 GiB.
bool ParsePath(const std::string& path, SBox& root, const std::string& key = "")
{
    return mp4test::ParseFile(FileSize(path),
                              [&](unsigned long long at, size_t length) { return ReadAt(path, at, length, key); }, root);
}

// Looks for the text anywhere in any record kept so far. Where a logger outlives a loop round,
// records of earlier rounds still count, so the text should hold something particular to the
// round, such as the file path.
bool Logged(const testsupport::CKeepingLogger& logger, const std::string& text)
{
    for (const auto& record : logger.Records())
        if (record.m_sText.find(text) != std::string::npos)
            return true;
    return false;
}

// Reads a 32-bit field, with the offset counted from the box body. In the full boxes read here,
// version and flags take bytes 0 to 3 and the first field is at 4. A missing box gives a value
// that makes an equality check fail instead of crashing the test.
unsigned BoxU32(const SBox* box, size_t at)
{
    return box ? static_cast<unsigned>(box->U(at, 4)) : 0xDEADBEEF;
}
} // namespace

TEST(MP4FileFormatWriter, VideoSamplesAreAccessUnitsFromTheFirstKeyFrameAndSttsCoversEverySample)
{
    CTempDir dir;
    CMP4Scope writer;
    writer->m_vVideoHeader = AVCC;
    SSetup setup;
    Start(writer.m_pWriter, dir.WFile("v"), setup);
    // A start far from 0 shows that times in the file count from the first key frame: the index
    // below holds 0 for t0 and 200000 for t0 + 200000.
    const unsigned long long t0 = 7000000;
    const TBytes sps = Nal(0x67, 4, 0x42), pps = Nal(0x68, 2, 0xCE), sei = Nal(0x06, 5, 0x11);
    const TBytes idr = Nal(0x65, 300, 0x88), p1 = Nal(0x41, 90, 0x9A), p2 = Nal(0x41, 80, 0x9B),
                 p3 = Nal(0x41, 70, 0x9C);
    // A P-frame before any key frame is not recorded.
    EXPECT_EQ(95, Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 - 40000, Nal(0x41, 91, 1)));
    // The four packets at t0 become one sample, since equal times mean one access unit. The
    // parameter sets are left out of it, so the sample holds the SEI and the IDR unit: 9 + 304 =
    // 313 bytes.
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0, sps, 0x18);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0, pps, 0x18);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0, sei);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0, idr, 8);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 + 40000, p1);
    // Parameter sets again, then a frame sent as one packet of two NAL units.
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 + 80000, sps, 0x18);
    // Both units keep their start codes inside the one packet. The writer has to split them and
    // give each its own length prefix: 9 bytes for the SEI and 84 for the picture, a sample of 93
    // bytes.
    TBytes joined = sei;
    joined.insert(joined.end(), p2.begin(), p2.end());
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 + 80000, joined);
    // A gap, then a frame older than the last one (dropped), then the last frame.
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 + 200000, p3);
    // Time 160000 follows 200000, so accepting this frame would need a negative sample duration.
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 + 160000, p1);
    // Leaving frames out, as with the first and the late one, does not count as a write error.
    EXPECT_EQ(0, writer->GetWriteErrors());
    writer->Close();

    TBytes file = ReadFile(dir.File("v.mp4"));
    // The ftyp of 28 bytes and the free box of 8 make up the 36 bytes compared next, so the file
    // has to be longer than that before they are copied.
    ASSERT_GT(file.size(), 36u);
    EXPECT_EQ(TBytes({0, 0, 0, 28, 'f', 't', 'y', 'p', 'm', '4', 'v', ' ', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'i', 's',
                      'o', '2', 'a', 'v', 'c', '1', 0, 0, 0, 8, 'f', 'r', 'e', 'e'}),
              TBytes(file.begin(), file.begin() + 36));
    SBox root;
    ASSERT_TRUE(mp4test::ParseBytes(file, root));
    // In order: ftyp, free, mdat and moov. The free box is still there because the media data
    // stayed small.
    ASSERT_EQ(4u, root.m_vChildren.size());
    EXPECT_EQ("mdat", root.m_vChildren[2].m_sType);
    EXPECT_EQ("moov", root.m_vChildren[3].m_sType);
    const SBox* trak = mp4test::Track(root, "vide");
    ASSERT_NE(nullptr, trak);
    const SBox* stbl = trak->Find("mdia/minf/stbl");
    ASSERT_NE(nullptr, stbl);

    // Samples: SEI + IDR, P1, SEI + P2, P3 (parameter sets are in the avcC).
    std::vector<TBytes> samples;
    TBytes first = Stored(sei), third = Stored(sei);
    TBytes s = Stored(idr);
    first.insert(first.end(), s.begin(), s.end());
    s = Stored(p2);
    third.insert(third.end(), s.begin(), s.end());
    samples = {first, Stored(p1), third, Stored(p3)};
    std::vector<unsigned> sizes = mp4test::StszSizes(*stbl->Find("stsz"));
    std::vector<unsigned long long> offsets = mp4test::ChunkOffsets(*stbl);
    ASSERT_EQ(4u, sizes.size());
    // As many chunk offsets as samples: the writer puts each sample into a chunk of its own, so
    // offsets and sizes can be paired by position.
    ASSERT_EQ(4u, offsets.size());
    for (size_t i = 0; i < 4; ++i)
    {
        ASSERT_EQ(samples[i].size(), sizes[i]) << i;
        EXPECT_EQ(samples[i], TBytes(file.begin() + static_cast<long>(offsets[i]),
                                     file.begin() + static_cast<long>(offsets[i] + sizes[i])))
            << i;
    }
    // Every sample has its duration; the last one lasts one frame (25 frames/s).
    std::vector<std::pair<unsigned, unsigned>> stts = {{2, 40000}, {1, 120000}, {1, 40000}};
    // The sample times are 0, 40000, 80000 and 200000. Their differences are 40000 twice and then
    // 120000, and the last sample gets 1000000 / 25 = 40000. Only neighbours with equal durations
    // share an entry, so the last one stands apart from the first two.
    EXPECT_EQ(stts, mp4test::SttsEntries(*stbl->Find("stts")));
    const SBox* stss = stbl->Find("stss");
    ASSERT_NE(nullptr, stss);
    // One sync sample, and its number is 1, since the table counts samples from 1.
    EXPECT_EQ(1u, BoxU32(stss, 4));
    EXPECT_EQ(1u, BoxU32(stss, 8));
    const SBox* mdhd = trak->Find("mdia/mdhd");
    // Bytes 12 and 16 of the mdhd are the timescale and the duration. The duration is the sum of
    // the stts: 2 * 40000 + 120000 + 40000 = 240000 ticks. The movie header gives the same time in
    // milliseconds, 240.
    EXPECT_EQ(1000000u, BoxU32(mdhd, 12));
    EXPECT_EQ(240000u, BoxU32(mdhd, 16));
    EXPECT_EQ(240u, BoxU32(root.Find("moov/mvhd"), 16));
    // The SPS in the stream, 67 42 42 42, does not occur in AVCC. The match therefore shows that
    // the header set before the start wins over the parameter sets received later.
    EXPECT_EQ(AVCC, stbl->Find("stsd/avc1/avcC")->m_vBody);
    EXPECT_EQ(nullptr, trak->Find("edts"));

    // The index records are the samples, from time 0.
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("v.mif"));
    // Four samples and one closing record, which has channel 8.
    ASSERT_EQ(5u, index.size());
    for (size_t i = 0; i < 4; ++i)
    {
        // An index record points at the same bytes as the sample tables, length prefixes included.
        EXPECT_EQ(offsets[i], index[i].m_ullOffset);
        EXPECT_EQ(sizes[i], index[i].m_uiSize);
    }
    EXPECT_EQ(0u, index[0].m_ullTime);
    EXPECT_EQ(1u, index[0].m_uiFlags);
    EXPECT_EQ(200000u, index[3].m_ullTime);
    EXPECT_EQ(8, index[4].m_iChannel);
}

TEST(MP4FileFormatWriter, TrackHeaderSizeKeepsTheAspectRatioWithinOneToTwoAndTwoToOne)
{
    // The expected sizes follow from doubling the short side when the ratio is out of range.
    // 1280x360 has a ratio of 3.56 and becomes 1280x720; 200x800 has 0.25 and becomes 400x800. A
    // width of 0 has no usable ratio and is kept as it is.
    struct SCase
    {
        int m_iWidth, m_iHeight;
        unsigned m_uWidth, m_uHeight;
    } const cases[] = {{640, 480, 640, 480}, {1280, 360, 1280, 720}, {200, 800, 400, 800}, {0, 480, 0, 480}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_iWidth) + "x" + std::to_string(c.m_iHeight));
        CTempDir dir;
        CMP4Scope writer;
        writer->m_vVideoHeader = AVCC;
        SSetup setup;
        setup.m_iWidth = c.m_iWidth;
        setup.m_iHeight = c.m_iHeight;
        Start(writer.m_pWriter, dir.WFile("t"), setup);
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, Nal(0x65, 20, 1), 8);
        writer->Close();
        SBox root;
        ASSERT_TRUE(ParsePath(dir.File("t.mp4"), root));
        const SBox* tkhd = root.Find("moov/trak/tkhd");
        ASSERT_NE(nullptr, tkhd);
        // Width and height in the tkhd are 16.16 fixed point, so 640 is stored as 640 << 16.
        EXPECT_EQ(c.m_uWidth << 16, BoxU32(tkhd, 76));
        EXPECT_EQ(c.m_uHeight << 16, BoxU32(tkhd, 80));
        // The first four bytes are the version and the flags. A value of 15 also means version 0,
        // on whose layout the offsets 76 and 80 depend.
        EXPECT_EQ(15u, BoxU32(tkhd, 0));
        const SBox* avc1 = root.Find("moov/trak/mdia/minf/stbl/stsd/avc1");
        ASSERT_NE(nullptr, avc1);
        // The sample entry keeps the coded size; only the track header carries the adjusted one.
        // For 1280x360 these fields hold 1280 and 360 while the tkhd says 1280x720.
        EXPECT_EQ(static_cast<unsigned>(c.m_iWidth), avc1->U(24, 2));
        EXPECT_EQ(static_cast<unsigned>(c.m_iHeight), avc1->U(26, 2));
    }
}

// AAC at 16 kHz (frames every 64,000 us) and at 44.1 kHz (frames every 23,219.95 us, the
// device times cut to whole microseconds): every delta is one 1,024-sample frame, the last
// sample included; the esds carries the bit rates of what was recorded.
TEST(MP4FileFormatWriter, AudioOnlyTimingAndTheBitRatesOfTheEsds)
{
    struct SCase
    {
        int m_iRate, m_iRateIndex;
    } const cases[] = {{16000, 8}, {44100, 4}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iRate);
        CTempDir dir;
        CMP4Scope writer;
        writer->m_vAudioHeader = ASC;
        SSetup setup;
        setup.m_iAudio = 0;
        setup.m_iVideo = -1;
        setup.m_iRate = c.m_iRate;
        setup.m_iBitrate = 64000;
        Start(writer.m_pWriter, dir.WFile("a"), setup);
        // Must be even, as the loop below sends two frames per packet.
        const int frames = 80;
        const unsigned long long t0 = 3000000;
        // The fill byte of a frame is its number, so a sample can be recognised by its content
        // later on.
        for (int i = 0; i < frames; i += 2)
        {
            // Two ADTS frames in one packet: the second one's time follows from the rate.
            TBytes packet = Adts(100, static_cast<unsigned char>(i), c.m_iRateIndex);
            // Packet 20 carries frames 20 and 21, so the one large frame ends up as sample 21,
            // counted from 0.
            TBytes second = Adts(i == 20 ? 300 : 100, static_cast<unsigned char>(i + 1), c.m_iRateIndex);
            packet.insert(packet.end(), second.begin(), second.end());
            // Multiplying before dividing loses less than a microsecond per time and adds up no
            // error. At 44.1 kHz, frame 2 is due at 46439.9 us and is sent with 46439; the writer
            // still has to give even deltas of 1,024.
            unsigned long long t = t0 + static_cast<unsigned long long>(i) * 1024ULL * 1000000ULL / c.m_iRate;
            // The return value covers the whole packet, ADTS headers included: 107 + 107 = 214
            // bytes, or 414 for the packet with the large frame.
            EXPECT_EQ(static_cast<int>(packet.size()), Put(writer.m_pWriter, SCT_AUDIO_STREAM, t, packet));
        }
        writer->Close();

        TBytes file = ReadFile(dir.File("a.mp4"));
        EXPECT_EQ(TBytes({0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', '4', 'a', ' ', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'i', 's',
                          'o', '2'}),
                  TBytes(file.begin(), file.begin() + 24));
        SBox root;
        ASSERT_TRUE(mp4test::ParseBytes(file, root));
        const SBox* moov = root.Find("moov");
        ASSERT_NE(nullptr, moov);
        ASSERT_EQ(1u, moov->All("trak").size());
        // Byte 96 of the mvhd is the next free track id. The single track has id 1, so this is 2.
        EXPECT_EQ(2u, BoxU32(moov->Find("mvhd"), 96));
        EXPECT_EQ(1u, BoxU32(moov->Find("trak/tkhd"), 12));
        const SBox* stbl = moov->Find("trak/mdia/minf/stbl");
        // One run covers all the frames, which requires that the last frame, with no successor to
        // measure against, also gets 1,024 ticks. The track then lasts 80 * 1024 = 81920 ticks, or
        // 5.12 s at 16 kHz.
        std::vector<std::pair<unsigned, unsigned>> stts = {{frames, 1024}};
        EXPECT_EQ(stts, mp4test::SttsEntries(*stbl->Find("stts")));
        // Without an stss, every sample counts as a sync sample, which suits audio.
        EXPECT_EQ(nullptr, stbl->Find("stss"));
        const SBox* mdhd = moov->Find("trak/mdia/mdhd");
        // The timescale of an audio track is its sample rate, so one tick is one audio sample.
        EXPECT_EQ(static_cast<unsigned>(c.m_iRate), BoxU32(mdhd, 12));
        EXPECT_EQ(static_cast<unsigned>(frames * 1024), BoxU32(mdhd, 16));
        std::vector<unsigned> sizes = mp4test::StszSizes(*stbl->Find("stsz"));
        ASSERT_EQ(static_cast<size_t>(frames), sizes.size());
        EXPECT_EQ(100u, sizes[0]);
        EXPECT_EQ(300u, sizes[21]);
        // The raw frame without its ADTS header.
        std::vector<unsigned long long> offsets = mp4test::ChunkOffsets(*stbl);
        EXPECT_EQ(TBytes(100, 1), TBytes(file.begin() + static_cast<long>(offsets[1]),
                                         file.begin() + static_cast<long>(offsets[1] + 100)));

        const SBox* mp4a = stbl->Find("stsd/mp4a");
        ASSERT_NE(nullptr, mp4a);
        // The rate is 16.16 fixed point. The cast comes before the shift because 44100 << 16 is
        // 2890137600, which fits an unsigned 32-bit value but not a signed one.
        EXPECT_EQ(static_cast<unsigned>(c.m_iRate) << 16, mp4a->U(24, 4));
        const SBox* esds = mp4a->Find("esds");
        ASSERT_NE(nullptr, esds);
        // The descriptors start after the four bytes of version and flags.
        TBytes body(esds->m_vBody.begin() + 4, esds->m_vBody.end());
        int tag = 0;
        size_t at = 0, length = 0;
        ASSERT_TRUE(mp4test::Descriptor(body, 0, tag, at, length));
        EXPECT_EQ(3, tag);
        // The outer descriptor has to fill the box exactly, with no bytes left behind it.
        EXPECT_EQ(body.size(), at + length);
        EXPECT_EQ(1u, mp4test::BE(&body[at], 2)); // ES id = track id
        size_t decoder = 0;
        // Two bytes of ES id and one byte of flags come before the nested decoder descriptor.
        ASSERT_TRUE(mp4test::Descriptor(body, at + 3, tag, decoder, length));
        EXPECT_EQ(4, tag);
        EXPECT_EQ(0x40, body[decoder]);
        EXPECT_EQ(0x15, body[decoder + 1]);
        // The decoder descriptor has 13 bytes of fields before its nested one: two single bytes, a
        // buffer size of 3 bytes at 2, the maximum bit rate at 5 and the average at 9.
        unsigned long long maximum = mp4test::BE(&body[decoder + 5], 4);
        unsigned long long average = mp4test::BE(&body[decoder + 9], 4);
        // 8,200 bytes over 80 frames of 1,024 samples.
        double seconds = frames * 1024.0 / c.m_iRate;
        // The 8200 bytes are 79 frames of 100 and one of 300. At 16 kHz they last 5.12 s, which
        // gives 12812.5 bits/s; the tolerance allows for rounding in the writer.
        EXPECT_NEAR(8200 * 8 / seconds, static_cast<double>(average), 2.0);
        // The busiest second holds the 300-byte frame.
        unsigned long long perSecond = static_cast<unsigned long long>(c.m_iRate / 1024.0) + 1;
        // At 16 kHz there are 15.6 frames in a second, counted as 16. With the large frame among
        // them that is 16 * 100 + 200 = 1800 bytes, or 14400 bits. At 44.1 kHz it is 44 frames,
        // 4600 bytes and 36800 bits.
        EXPECT_EQ((perSecond * 100 + 200) * 8, maximum);
        // The buffer size is the busiest second in bytes, 1800 at 16 kHz.
        EXPECT_EQ(maximum >> 3, mp4test::BE(&body[decoder + 2], 3));
        size_t config = 0;
        ASSERT_TRUE(mp4test::Descriptor(body, decoder + 13, tag, config, length));
        EXPECT_EQ(5, tag);
        EXPECT_EQ(ASC, TBytes(body.begin() + static_cast<long>(config), body.begin() + static_cast<long>(config + length)));
        size_t sl = 0;
        // This descriptor follows the codec configuration directly, so its start is the end of
        // that one.
        ASSERT_TRUE(mp4test::Descriptor(body, config + length, tag, sl, length));
        EXPECT_EQ(6, tag);
        EXPECT_EQ(2, body[sl]);
    }
}

TEST(MP4FileFormatWriter, AudioBeforeTheFirstKeyFrameIsDroppedAndALaterAudioTrackStartsWithAnEmptyEdit)
{
    CTempDir dir;
    CMP4Scope writer;
    writer->m_vVideoHeader = AVCC;
    writer->m_vAudioHeader = ASC;
    SSetup setup;
    setup.m_iAudio = 0;
    Start(writer.m_pWriter, dir.WFile("m"), setup);
    const unsigned long long t0 = 1000000;
    // Neither this frame nor the audio after it may set the time origin. The key frame at t0 +
    // 40000 does, and the audio from t0 + 60000 on therefore starts at 20000.
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0, Nal(0x41, 50, 1));
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, t0 + 10000, Adts(20, 1));
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 + 40000, Nal(0x65, 50, 2), 8);
    // All the audio, up to t0 + 316000, goes in before the video from t0 + 80000. The ten pictures
    // counted below show that a frame is dropped as too old by the times of its own track, not by
    // those of the other one.
    for (int i = 0; i < 5; ++i)
        Put(writer.m_pWriter, SCT_AUDIO_STREAM, t0 + 60000 + 64000ULL * i, Adts(20, 3));
    for (int i = 1; i < 10; ++i)
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 + 40000 + 40000ULL * i, Nal(0x41, 50, 4));
    writer->Close();

    SBox root;
    ASSERT_TRUE(ParsePath(dir.File("m.mp4"), root));
    const SBox* video = mp4test::Track(root, "vide");
    const SBox* audio = mp4test::Track(root, "soun");
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(1u, BoxU32(video->Find("tkhd"), 12));
    EXPECT_EQ(2u, BoxU32(audio->Find("tkhd"), 12));
    EXPECT_EQ(3u, BoxU32(root.Find("moov/mvhd"), 96));
    // The key frame and the nine frames after it.
    EXPECT_EQ(10u, mp4test::StszSizes(*video->Find("mdia/minf/stbl/stsz")).size());
    EXPECT_EQ(5u, mp4test::StszSizes(*audio->Find("mdia/minf/stbl/stsz")).size());
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("m.mif"));
    // Nothing before the key frame, which has time 0.
    ASSERT_EQ(16u, index.size());
    // Starts at the largest value so that any audio record lowers it. Without an audio record it
    // stays there and fails the comparison.
    unsigned long long firstAudio = ~0ULL;
    for (const SMediaFileIndexRecord& record : index)
    {
        if (record.m_iChannel == 1 && record.m_ullTime == 0)
        {
            EXPECT_EQ(1u, record.m_uiFlags);
        }
        if (record.m_iChannel == 2)
            firstAudio = std::min(firstAudio, record.m_ullTime);
    }
    EXPECT_EQ(20000u, firstAudio);
    // The audio begins 20 ms into the movie: an empty edit of 20 ms, then the media.
    EXPECT_EQ(nullptr, video->Find("edts"));
    const SBox* elst = audio->Find("edts/elst");
    ASSERT_NE(nullptr, elst);
    // An entry has 12 bytes: duration, media time and rate. The first is at 8 and the second at
    // 20. A media time of -1, read here as 0xFFFFFFFF, marks the empty edit.
    EXPECT_EQ(2u, BoxU32(elst, 4));
    EXPECT_EQ(20u, BoxU32(elst, 8));
    EXPECT_EQ(0xFFFFFFFFu, BoxU32(elst, 12));
    // Five frames of 64 ms make 320 ms of audio. The track header counts the empty edit as well,
    // 20 + 320 = 340, while the movie lasts as long as its longest track, ten pictures of 40 ms.
    EXPECT_EQ(320u, BoxU32(elst, 20));
    EXPECT_EQ(0u, BoxU32(elst, 24));
    EXPECT_EQ(340u, BoxU32(audio->Find("tkhd"), 20));
    EXPECT_EQ(400u, BoxU32(root.Find("moov/mvhd"), 16));

    // Placed after the checks on the boxes, so that they run even where ffprobe is missing.
    SKIP_WITHOUT_TOOL("ffprobe");
    std::string probe = Output("ffprobe -v quiet -select_streams a -show_entries stream=start_time -of csv=p=0 " +
                               tooltest::Quote(dir.File("m.mp4")));
    EXPECT_NEAR(0.02, std::atof(probe.c_str()), 0.001) << probe;
}

// A file closed before its first key frame: the boxes are all there, the tables empty.
TEST(MP4FileFormatWriter, AFileWithoutSamplesStillGetsItsMoov)
{
    CTempDir dir;
    CMP4Scope writer;
    SSetup setup;
    // Neither codec header is set here, so the moov has to be written without them too.
    setup.m_iAudio = 0;
    Start(writer.m_pWriter, dir.WFile("e"), setup);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, Nal(0x41, 30, 1));
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 10000, Adts(20, 1));
    writer->Close();
    EXPECT_FALSE(CMP4FileFormatWriter::IsIncompleteFile(dir.WFile("e.mp4"), ""));
    SBox root;
    ASSERT_TRUE(ParsePath(dir.File("e.mp4"), root));
    const SBox* mvhd = root.Find("moov/mvhd");
    // The assertion has to come first: the value BoxU32 gives for a missing box, 3735928559, is
    // above the limit tested below and would pass.
    ASSERT_NE(nullptr, mvhd);
    // Dated after 2020 (seconds since 1904).
    EXPECT_GT(BoxU32(mvhd, 4), 3660000000u);
    // Both configured tracks have to be present even though neither received a sample.
    for (const char* handler : {"vide", "soun"})
    {
        const SBox* trak = mp4test::Track(root, handler);
        ASSERT_NE(nullptr, trak) << handler;
        EXPECT_TRUE(mp4test::StszSizes(*trak->Find("mdia/minf/stbl/stsz")).empty()) << handler;
        EXPECT_TRUE(mp4test::SttsEntries(*trak->Find("mdia/minf/stbl/stts")).empty()) << handler;
    }
}

// Sparse files: a seek past 4 GiB in the middle of the media data. The free box and the mdat
// header become one large-size header, the chunk offsets go into co64, and with scrambling
// every patched byte still decrypts.
TEST(MP4FileFormatWriter, MediaDataPastFourGiBGetALargeSizeMdatAndCo64)
{
    for (const std::string key : {"", "k3y!x"})
    {
        SCOPED_TRACE("key " + key);
        CTempDir dir;
        CMP4Scope writer;
        writer->m_vVideoHeader = AVCC;
        SSetup setup;
        // Widening character by character is enough, since the keys in these tests are plain
        // ASCII.
        setup.m_wsKey = std::wstring(key.begin(), key.end());
        Start(writer.m_pWriter, dir.WFile("big"), setup);
        const TBytes idr = Nal(0x65, 200, 7), p1 = Nal(0x41, 60, 8), p2 = Nal(0x41, 61, 9);
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, idr, 8);
        // This frame is still held back when the position is moved, because the writer knows that
        // an access unit is complete only when a later time arrives. It is therefore written past
        // 4 GiB, as offsets[1] shows.
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, 40000, p1);
        // The key frame is in the file; the media data go on past 4 GiB.
        const unsigned long long far = 0x100000000ULL + 12345;
        ASSERT_TRUE(writer->SetMediaFilePosition(far));
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, 80000, p2);
        writer->Close();
        const std::string path = dir.File("big.mp4");
        ASSERT_GT(FileSize(path), far);

        // ftyp, then the 16-byte mdat header where the free box was.
        TBytes head = ReadAt(path, 28, 16, key);
        // A 32-bit size of 1 announces a 64-bit size behind the type. The new header takes bytes
        // 28 to 43, just the place of the 8-byte free box and the 8-byte mdat header, so the media
        // data need not move.
        EXPECT_EQ(TBytes({0, 0, 0, 1, 'm', 'd', 'a', 't'}), TBytes(head.begin(), head.begin() + 8));
        SBox root;
        ASSERT_TRUE(ParsePath(path, root, key));
        // One box fewer than in a small file: ftyp, mdat and moov, as the free box has been used
        // up.
        ASSERT_EQ(3u, root.m_vChildren.size());
        const SBox& mdat = root.m_vChildren[1];
        EXPECT_EQ("mdat", mdat.m_sType);
        EXPECT_EQ(16, mdat.m_iHeader);
        EXPECT_EQ(28u, mdat.m_ullOffset);
        // The patched 64-bit size has to reach exactly to the moov.
        EXPECT_EQ(root.m_vChildren[2].m_ullOffset, mdat.m_ullOffset + mdat.m_ullSize);
        const SBox* stbl = root.Find("moov/trak/mdia/minf/stbl");
        ASSERT_NE(nullptr, stbl);
        bool wide = false;
        std::vector<unsigned long long> offsets = mp4test::ChunkOffsets(*stbl, &wide);
        EXPECT_TRUE(wide);
        EXPECT_EQ(nullptr, stbl->Find("stco"));
        ASSERT_EQ(3u, offsets.size());
        // The mdat begins with the codec headers kept for a repair: the mark, the avcC and
        // an empty AudioSpecificConfig, each behind its length.
        TBytes kept = {'V', 'U', 'Z', 'H', 0, 0, 0, static_cast<unsigned char>(AVCC.size())};
        kept.insert(kept.end(), AVCC.begin(), AVCC.end());
        kept.insert(kept.end(), {0, 0, 0, 0});
        EXPECT_EQ(kept, ReadAt(path, 44, kept.size(), key));
        // The kept headers take 4 + 4 + 17 + 4 = 29 bytes, so the first sample begins at 44 + 29 =
        // 73.
        const unsigned long long first = 44 + kept.size();
        EXPECT_EQ(first, offsets[0]);
        EXPECT_EQ(far, offsets[1]);
        // The first frame past the gap is 60 bytes long and takes 64 with its length prefix.
        EXPECT_EQ(far + Stored(p1).size(), offsets[2]);
        EXPECT_EQ(Stored(idr), ReadAt(path, first, Stored(idr).size(), key));
        EXPECT_EQ(Stored(p1), ReadAt(path, far, Stored(p1).size(), key));
        EXPECT_EQ(Stored(p2), ReadAt(path, offsets[2], Stored(p2).size(), key));

        // ffprobe cannot read the scrambled file. A plain condition is used instead of a skip,
        // which would end the test before the round with the key.
        if (key.empty() && tooltest::HasTool("ffprobe"))
        {
            std::string packets = Output("ffprobe -v quiet -show_entries packet=pos -of csv=p=0 " + tooltest::Quote(path));
            EXPECT_EQ(std::to_string(first) + "\n" + std::to_string(far) + "\n" + std::to_string(offsets[2]) + "\n",
                      packets);
        }
    }
}

// Files a process left open: the state after every stage of writing, cut copies of a closed
// file, and the set-level check that names the file.
TEST(MP4FileFormatWriter, AFileWithoutItsMoovIsToldApartFromAClosedOne)
{
    testsupport::CKeepingLogger logger;
    // Declared after the logger, so it is destroyed first and does not outlive the logger it
    // points to.
    testsupport::CTextLoggerScope scope(&logger);
    for (const std::string key : {"", "secret"})
    {
        SCOPED_TRACE("key " + key);
        CTempDir dir;
        CMP4Scope writer;
        writer->m_vVideoHeader = AVCC;
        SSetup setup;
        setup.m_wsKey = std::wstring(key.begin(), key.end());
        Start(writer.m_pWriter, dir.WFile("c"), setup);
        const std::wstring media = dir.WFile("c.mp4");
        // With only the file header written, the file already counts as incomplete.
        EXPECT_TRUE(CMP4FileFormatWriter::IsIncompleteFile(media, key));
        for (int i = 0; i < 5; ++i)
            Put(writer.m_pWriter, SCT_VIDEO_STREAM, 40000ULL * i, Nal(i == 0 ? 0x65 : 0x41, 100, 1), i == 0 ? 8 : 0);
        // Open: the mdat still has size 0 and there is no moov.
        EXPECT_TRUE(CMP4FileFormatWriter::IsIncompleteFile(media, key));
        writer->Close();
        EXPECT_FALSE(CMP4FileFormatWriter::IsIncompleteFile(media, key));
        if (!key.empty())
        {
            // With a wrong key the boxes do not unscramble to a valid structure, and a closed file
            // then looks incomplete. The check on the set below, in contrast, says no when there
            // is no key at all for a scrambled file.
            EXPECT_TRUE(CMP4FileFormatWriter::IsIncompleteFile(media, "other"));
        }
        TBytes file = ReadFile(dir.File("c.mp4"));
        // One byte short, 200 bytes short, and 40 bytes in all. The last one ends inside the mdat
        // header, which starts at 36 after the ftyp and the free box.
        for (size_t cut : {file.size() - 1, file.size() - 200, static_cast<size_t>(40)})
        {
            // Each round overwrites the same file, so the check of the set below sees the shortest
            // cut, 40 bytes.
            WriteFile(dir.File("cut.mp4"), TBytes(file.begin(), file.begin() + static_cast<long>(cut)));
            EXPECT_TRUE(CMP4FileFormatWriter::IsIncompleteFile(dir.WFile("cut.mp4"), key)) << cut;
        }

        // The set of an open file: a Warning that names it.
        std::string description = "<vuz:MediaFileDescription xmlns:vuz=\"http://www.zededer.com/vuz\">"
                                  "<vuz:MediaFileExtension>.mp4</vuz:MediaFileExtension>" +
                                  std::string(key.empty() ? "" : "<vuz:Encryption vuz:Enable=\"True\"/>") +
                                  "<vuz:MediaFileType>Video File</vuz:MediaFileType></vuz:MediaFileDescription>";
        WriteFile(dir.File("cut.mfd"), TBytes(description.begin(), description.end()));
        // Both sets get the same description, so only the state of the media file can make their
        // results differ.
        WriteFile(dir.File("c.mfd"), TBytes(description.begin(), description.end()));
        std::wstring wideKey(key.begin(), key.end());
        // Takes the path of the set without an extension; the description names the extension of
        // the media file.
        EXPECT_TRUE(CMP4FileFormatWriter::IsInterruptedRecording(dir.WFile("cut"), wideKey));
        EXPECT_TRUE(Logged(logger, "Incomplete recording " + dir.File("cut.mp4")));
        EXPECT_FALSE(CMP4FileFormatWriter::IsInterruptedRecording(dir.WFile("c"), wideKey));
        EXPECT_FALSE(Logged(logger, "Incomplete recording " + dir.File("c.mp4")));
        if (!key.empty())
        {
            // Scrambled with a key no longer configured: nothing can be told.
            EXPECT_FALSE(CMP4FileFormatWriter::IsInterruptedRecording(dir.WFile("cut"), L""));
        }
    }
}

// ---- Media made by ffmpeg ----

// Recorded with the hub's headers, plain and signed; and with no headers from the hub (built
// from the stream's SPS, PPS and ADTS header), scrambled: the unscrambled file is the same
// media.
TEST(MP4FileFormatWriterMedia, H264AndAACFromDevicePacketsAreReadBackFrameForFrame)
{
    SKIP_WITHOUT_TOOL("ffmpeg");
    SKIP_WITHOUT_TOOL("ffprobe");
    CTempDir dir;
    // Parameter sets flagged 0x18, one ADTS frame per audio packet.
    CMadeMedia media(0x18, 1);
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    const char PASS_PHRASE[] = "q8w2e6r1t5y9u3i7o0p4a8s2d6f1g5h";
    // The hashes of the decoded source frames are the reference; equal lists mean the same
    // pictures and sound in the same order.
    std::vector<std::string> sourceVideo = FrameHashes(dir.File("v.h264"), "v");
    std::vector<std::string> sourceAudio = FrameHashes(dir.File("a.aac"), "a");
    ASSERT_EQ(30u, sourceVideo.size());
    ASSERT_FALSE(sourceAudio.empty());

    for (bool hubHeaders : {true, false})
    {
        SCOPED_TRACE(hubHeaders ? "headers from the hub, signed" : "headers from the stream, scrambled");
        // A new logger for each round, because the check for the message about building the header
        // expects opposite results in the two rounds.
        testsupport::CKeepingLogger logger;
        testsupport::CTextLoggerScope scope(&logger);
        const std::string name = hubHeaders ? "rec" : "scr";
        const std::string key = hubHeaders ? "" : "Zx9!";
        CMP4Scope writer;
        if (hubHeaders)
        {
            writer->m_vVideoHeader = media.m_vAvcC;
            writer->m_vAudioHeader = media.m_vASC;
        }
        SSetup setup;
        setup.m_iAudio = 0;
        setup.m_iRate = 44100;
        setup.m_iFrameRate = 10;
        setup.m_iWidth = 160;
        setup.m_iHeight = 120;
        setup.m_wsKey = std::wstring(key.begin(), key.end());
        // The steps of Start are written out here because signing has to be set up before Prepare,
        // which Start calls itself.
        ASSERT_TRUE(writer->Create(dir.WFile(name), L".mp4", L".mif"));
        writer->SetChannels(4, 0, 0);
        writer->EncryptFile(!key.empty(), setup.m_wsKey);
        writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
        writer->m_acaAudioAttributes.m_iSampleRate = 44100;
        writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
        writer->m_acaAudioAttributes.m_iBitrate = 64000;
        writer->m_vcaVideoAttributes.m_iFrameRate = 10;
        writer->m_vcaVideoAttributes.m_visImageSize = {160, 120};
        writer->SetSignFile(hubHeaders);
        writer->SetSignaturePassPhrase(PASS_PHRASE);
        writer->Prepare();
        ASSERT_TRUE(writer->WriteFileHeader());
        media.Feed(writer.m_pWriter);
        EXPECT_EQ(0, writer->GetWriteErrors());
        writer->Close();
        // The writer builds the header from the stream only when none was supplied, and says so in
        // the log.
        EXPECT_EQ(!hubHeaders, Logged(logger, "builds the H.264 header"));

        std::string path = dir.File(name + ".mp4");
        TBytes file = ReadFile(path);
        // Undoes the scrambling of the whole file in memory, with the key counted from offset 0,
        // and leaves a plain copy for the tools. In the signed round the bytes stay as written,
        // which the signature check further down needs.
        if (!key.empty())
        {
            for (size_t i = 0; i < file.size(); ++i)
                file[i] ^= static_cast<unsigned char>(key[i % key.size()]);
            path = dir.File("unscrambled.mp4");
            WriteFile(path, file);
        }
        SBox root;
        ASSERT_TRUE(mp4test::ParseBytes(file, root));
        for (const char* handler : {"vide", "soun"})
        {
            SCOPED_TRACE(handler);
            const SBox* trak = mp4test::Track(root, handler);
            ASSERT_NE(nullptr, trak);
            const SBox* stbl = trak->Find("mdia/minf/stbl");
            // Adds up the stts: its counts have to match the number of sizes in the stsz, and its
            // ticks the duration in the mdhd. A last sample without a duration would show in both
            // sums.
            unsigned samples = 0;
            unsigned long long ticks = 0;
            for (const auto& entry : mp4test::SttsEntries(*stbl->Find("stts")))
            {
                samples += entry.first;
                ticks += static_cast<unsigned long long>(entry.first) * entry.second;
            }
            EXPECT_EQ(mp4test::StszSizes(*stbl->Find("stsz")).size(), samples);
            EXPECT_EQ(ticks, trak->Find("mdia/mdhd")->U(16, 4));
        }
        const SBox* esds = mp4test::Track(root, "soun")->Find("mdia/minf/stbl/stsd/mp4a/esds");
        ASSERT_NE(nullptr, esds);
        // The esds ends with a 3-byte descriptor (tag, length and one byte of body), and the audio
        // configuration lies directly before it. The two bytes compared are therefore the fifth
        // and fourth from the end.
        if (!hubHeaders)
        {
            // Object type, rate and channels from the ADTS header.
            EXPECT_EQ(TBytes(media.m_vASC.begin(), media.m_vASC.begin() + 2),
                      TBytes(esds->m_vBody.end() - 3 - 2, esds->m_vBody.end() - 3));
        }

        int status = 0;
        std::string probe =
            Output("ffprobe -v error -show_streams -show_format -count_frames " + tooltest::Quote(path), &status);
        ASSERT_EQ(0, status) << probe;
        // ffmpeg tools put the component and an address in front of their messages, as in [h264 @
        // 0x...]. Finding that pattern means that a decoder or demuxer complained, even with exit
        // status 0.
        EXPECT_EQ(std::string::npos, probe.find(" @ 0x")) << probe;
        EXPECT_EQ("h264", ProbeField(probe, "video", "codec_name"));
        EXPECT_EQ("aac", ProbeField(probe, "audio", "codec_name"));
        // These counts come from decoding, as -count_frames was given, and not from the sample
        // tables.
        EXPECT_EQ(std::to_string(media.m_iVideoFrames), ProbeField(probe, "video", "nb_read_frames"));
        EXPECT_EQ(std::to_string(media.m_iAudioFrames), ProbeField(probe, "audio", "nb_read_frames"));
        // 30 pictures at 10 per second; the duration is exact only if the last picture has its
        // full 100 ms.
        EXPECT_EQ("3.000000", ProbeField(probe, "video", "duration")) << probe;
        double audioSeconds = media.m_iAudioFrames * 1024.0 / 44100;
        EXPECT_NEAR(audioSeconds, std::atof(ProbeField(probe, "audio", "duration").c_str()), 0.0001) << probe;
        // The bit rate ffprobe reads from the esds is that of the recorded frames.
        EXPECT_NEAR(media.m_iAudioBytes * 8 / audioSeconds, std::atof(ProbeField(probe, "audio", "bit_rate").c_str()),
                    2.0)
            << probe;
        EXPECT_EQ(sourceVideo, FrameHashes(path, "v"));
        EXPECT_EQ(sourceAudio, FrameHashes(path, "a"));

        if (hubHeaders)
        {
            EXPECT_TRUE(SignatureMatches(file, dir.File("rec.sig"), PASS_PHRASE));
        }
        // The tools from here on are optional, so a missing one leaves out its own check and the
        // second round still runs.
        if (tooltest::HasTool("mediainfo"))
        {
            EXPECT_EQ("AVC\n|AAC\n", MediaInfoFormats(path));
        }
        if (tooltest::HasTool("gst-discoverer-1.0"))
        {
            ExpectDiscovered(path, "MPEG-4 AAC");
        }
    }
}

// The index of an MP4 recording lists the samples in time order from time 0 on, the video
// from its key picture at time 0, and no record is older than one before it, for every
// packetisation of the pictures and with one or two ADTS frames per audio packet.
TEST(MP4FileFormatWriterMedia, TheIndexListsTheSamplesInTimeOrderFromTheKeyPictureOn)
{
    SKIP_WITHOUT_TOOL("ffmpeg");
    CTempDir dir;
    for (int adtsFrames : {1, 2})
        for (const SPacketisation& packetisation : Packetisations())
        {
            SCOPED_TRACE(std::string(packetisation.m_szName) + ", ADTS frames per packet " +
                         std::to_string(adtsFrames));
            CMadeMedia media;
            std::string why;
            if (!MakeMedia(dir, packetisation, media, why))
                GTEST_SKIP() << why;
            // The variant with two frames per packet needs the same flags and the same joining of
            // units as the first, or the two would differ in more than the audio packets.
            if (adtsFrames != 1)
            {
                // Re-made with two frames per audio packet.
                CMadeMedia paired(packetisation.m_uiParameterSetFlags, adtsFrames);
                if (!paired.Make(dir, why))
                    GTEST_SKIP() << why;
                if (packetisation.m_bJoined)
                    JoinUnitsOfEachPicture(paired);
                media = paired;
            }
            CMP4Scope writer;
            writer->m_vVideoHeader = media.m_vAvcC;
            writer->m_vAudioHeader = media.m_vASC;
            SSetup setup;
            setup.m_iAudio = 0;
            setup.m_iRate = 44100;
            setup.m_iFrameRate = 10;
            setup.m_iWidth = 160;
            setup.m_iHeight = 120;
            Start(writer.m_pWriter, dir.WFile("o"), setup);
            media.Feed(writer.m_pWriter);
            writer->Close();

            std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("o.mif"));
            // The source has 30 pictures, so an index with more records than that holds audio as
            // well.
            ASSERT_GT(index.size(), 30u);
            EXPECT_EQ(0u, index[0].m_ullTime);
            // The first record of the file may belong to the audio, so the first video record is
            // searched for separately.
            auto video = std::find_if(index.begin(), index.end(), [](const SMediaFileIndexRecord& r) {
                return r.m_iChannel == SCT_VIDEO_STREAM;
            });
            ASSERT_NE(index.end(), video);
            EXPECT_EQ(0u, video->m_ullTime);
            EXPECT_EQ(1u, video->m_uiFlags & 1);
            // Counts steps back in time over all channels, the closing record included, and
            // reports them once as a number instead of failing at each record.
            int inversions = 0;
            unsigned long long last[3] = {0, 0, 0};
            for (size_t i = 1; i < index.size(); ++i)
            {
                if (index[i].m_ullTime < index[i - 1].m_ullTime)
                    ++inversions;
                int channel = index[i].m_iChannel;
                // Only the video and audio channels may index the array of three; the closing
                // record has a larger channel number.
                if (channel == SCT_VIDEO_STREAM || channel == SCT_AUDIO_STREAM)
                {
                    EXPECT_LE(last[channel], index[i].m_ullTime) << i;
                    last[channel] = index[i].m_ullTime;
                }
            }
            EXPECT_EQ(0, inversions);
            const std::string mp4 = dir.File("o.mp4");
            EXPECT_TRUE(DecodesWithoutError(mp4));
            EXPECT_EQ(FrameHashes(dir.File("v.h264"), "v"), FrameHashes(mp4, "v"));
        }
}

// A recording whose writing stopped before its moov (the process was killed) is rebuilt from
// its index: plain and scrambled, cut between samples and inside one, the file plays the
// pictures and the audio whose samples it holds whole, as the source has them.
TEST(MP4FileFormatWriterMedia, ARecordingLeftWithoutItsMoovIsRebuiltFromItsIndex)
{
    SKIP_WITHOUT_TOOL("ffmpeg");
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CTempDir dir;
    CMadeMedia media(0x10, 1);
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    // Each picture becomes a single packet, so halving the packet list below cannot split a
    // picture.
    JoinUnitsOfEachPicture(media);
    const std::vector<std::string> sourceVideo = FrameHashes(dir.File("v.h264"), "v");
    const std::vector<std::string> sourceAudio = FrameHashes(dir.File("a.aac"), "a");
    // The placeholder is replaced in each case, with the encryption element or with nothing. The
    // repair works without a live writer, so codec, rate and picture size have to be stated here.
    const std::string description =
        "<vuz:MediaFileDescription xmlns:vuz=\"http://www.zededer.com/vuz\">"
        "<vuz:MediaFileExtension>.mp4</vuz:MediaFileExtension><vuz:DeviceID>3</vuz:DeviceID>"
        "%ENCRYPTION%"
        "<vuz:AudioChannel vuz:Index=\"0\"><vuz:CompressionAlgorithm>AAC</vuz:CompressionAlgorithm>"
        "<vuz:SampleRate>44100</vuz:SampleRate><vuz:NumberOfChannels>1</vuz:NumberOfChannels></vuz:AudioChannel>"
        "<vuz:VideoChannel vuz:Index=\"0\"><vuz:CompressionAlgorithm>H264</vuz:CompressionAlgorithm>"
        "<vuz:ImageSize vuz:Width=\"160\" vuz:Height=\"120\"/><vuz:FrameRate>10</vuz:FrameRate></vuz:VideoChannel>"
        "<vuz:MediaFileType>Mixed File</vuz:MediaFileType></vuz:MediaFileDescription>";
    struct SCase
    {
        const char* m_szName;
        std::string m_sKey;
        bool m_bHubHeaders;
        long m_lTear; // bytes cut off the last whole sample's end (0: cut between samples)
    };
    const SCase cases[] = {
        {"plain, headers from the hub", "", true, 0},
        {"scrambled, headers from the stream", "k3y!", false, 0},
        {"plain, cut inside a sample", "", true, 10},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CMP4Scope writer;
        if (c.m_bHubHeaders)
        {
            writer->m_vVideoHeader = media.m_vAvcC;
            writer->m_vAudioHeader = media.m_vASC;
        }
        SSetup setup;
        setup.m_iAudio = 0;
        setup.m_iRate = 44100;
        setup.m_iFrameRate = 10;
        setup.m_iWidth = 160;
        setup.m_iHeight = 120;
        setup.m_wsKey = std::wstring(c.m_sKey.begin(), c.m_sKey.end());
        Start(writer.m_pWriter, dir.WFile("live"), setup);
        // Half the media, then the files as a killed process leaves them.
        CMadeMedia half = media;
        // Keeps the first half of the packets. Recording starts from the beginning of the source,
        // so the result can be compared with the start of the source hashes.
        half.m_vPackets.resize(media.m_vPackets.size() / 2);
        half.Feed(writer.m_pWriter);
        // The copies are read after the flush and before Close, since Close adds the moov and the
        // closing index record that a killed process would not have written.
        ASSERT_TRUE(writer->Flush());
        TBytes file = ReadFile(dir.File("live.mp4"));
        TBytes index = ReadFile(dir.File("live.mif"));
        writer->Close();
        WriteFile(dir.File("cut.mif"), index);
        std::vector<SMediaFileIndexRecord> records = ReadIndex(dir.File("cut.mif"));
        ASSERT_GT(records.size(), 10u);
        // The index was copied before the close, so its last record is a sample and not the
        // closing record.
        const SMediaFileIndexRecord& last = records.back();
        // Every byte the last record speaks of has to be in the copy, or the case without a tear
        // would in fact be a torn one.
        ASSERT_LE(last.m_ullOffset + last.m_uiSize, file.size());
        // A tear of 10 ends the file 10 bytes before the end of the last sample, while the index
        // still lists that sample whole. The repair has to leave it out.
        size_t keep = c.m_lTear > 0 ? static_cast<size_t>(last.m_ullOffset + last.m_uiSize - c.m_lTear) : file.size();
        WriteFile(dir.File("cut.mp4"), TBytes(file.begin(), file.begin() + static_cast<long>(keep)));
        std::string text = description;
        // The placeholder is 12 characters long, percent signs included.
        text.replace(text.find("%ENCRYPTION%"), 12, c.m_sKey.empty() ? "" : "<vuz:Encryption vuz:Enable=\"True\"/>");
        WriteFile(dir.File("cut.mfd"), TBytes(text.begin(), text.end()));

        const std::wstring key(c.m_sKey.begin(), c.m_sKey.end());
        // The result is true when the file was rebuilt, and false when there was nothing to do, as
        // the second call shows.
        ASSERT_TRUE(CMP4FileFormatWriter::RepairInterruptedRecording(dir.WFile("cut"), key));
        EXPECT_TRUE(Logged(logger, "Interrupted recording " + dir.File("cut.mp4") + " rebuilt"));
        EXPECT_FALSE(CMP4FileFormatWriter::IsIncompleteFile(dir.WFile("cut.mp4"), c.m_sKey));
        // A second start finds nothing to do.
        EXPECT_FALSE(CMP4FileFormatWriter::RepairInterruptedRecording(dir.WFile("cut"), key));

        std::string path = dir.File("cut.mp4");
        if (!c.m_sKey.empty())
        {
            // The repair leaves the file scrambled with its key, the new moov included, so it is
            // unscrambled into a copy for ffmpeg.
            TBytes plain = ReadFile(path);
            for (size_t i = 0; i < plain.size(); ++i)
                plain[i] ^= static_cast<unsigned char>(c.m_sKey[i % c.m_sKey.size()]);
            path = dir.File("plain.mp4");
            WriteFile(path, plain);
        }
        EXPECT_TRUE(DecodesWithoutError(path));
        std::vector<std::string> video = FrameHashes(path, "v");
        std::vector<std::string> audio = FrameHashes(path, "a");
        EXPECT_GE(video.size(), 10u);
        // Fewer pictures than the source has, which confirms that the file really came from half
        // the media.
        EXPECT_LT(video.size(), 30u);
        // Has to hold before the next line, which takes that many elements from the start of the
        // source list.
        ASSERT_LE(video.size(), sourceVideo.size());
        EXPECT_EQ(std::vector<std::string>(sourceVideo.begin(), sourceVideo.begin() + static_cast<long>(video.size())),
                  video);
        EXPECT_GE(audio.size(), 10u);
        ASSERT_LE(audio.size(), sourceAudio.size());
        EXPECT_EQ(std::vector<std::string>(sourceAudio.begin(), sourceAudio.begin() + static_cast<long>(audio.size())),
                  audio);
        // The index closes as a closed file's does.
        std::vector<SMediaFileIndexRecord> rebuilt = ReadIndex(dir.File("cut.mif"));
        ASSERT_FALSE(rebuilt.empty());
        // The copy of the index had no closing record, so this one was added by the repair.
        EXPECT_EQ(SCT_END_OF_STREAM, rebuilt.back().m_iChannel);
    }
}

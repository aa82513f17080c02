// The FLV writer: tag layout, sequence headers, SPS changes, the interleaving of complete
// tags, PCM and G.711 audio tags, the bounded wait for codec headers, and files written from
// media that ffmpeg made (x264 baseline and AAC, bit-exact), cut into device packets and
// checked with ffprobe, ffmpeg's framemd5, mediainfo and the GStreamer discoverer, whole,
// signed and cut at a random point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Recording/DigitalSignature.h"
#include "Recording/FLVFileFormatWriter.h"
#include "Runtime/Sticky.h"
#include "Streaming/MediaPacketsStitcher.h"
#include "Support/KeepingLogger.h"
#include "Support/MediaToolSupport.h"
#include "Support/TextLoggerScope.h"
#include "Wire/MediaPacket.h"
#include "WriterMediaSupport.h"

using namespace writertest;

namespace
{
const char PASS_PHRASE[] = "m4n8b2v6c1x5z9l3k7j0h4g8f2d6s1a";

typedef AutoDeleteThreadObjectImpl<THeadersWriter<CFLVFileFormatWriter>> TFLV;

typedef TWriterScope<TFLV> CFLVScope;

// Holds the SPS bytes 67 42 C0 1E that the SPS change tests send in their first packets. The two
// have to be edited together, or the first packet would already count as a change.
const TBytes AVCC = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 2, 0x68, 0xCE};
const TBytes ASC = {0x12, 0x10};

// Opens a file in the order the writer needs: name, channels and attributes first, then Prepare,
// then the file header. A channel of -1 means that the file has no such stream. Headers the test
// wants in the file have to be set on the writer before the call. It can be called again on the
// same writer to start another file.
template <class W>
void Start(W* writer, const std::wstring& base, int audio, int video, EMediaCodec codec = EMC_AAC_AUDIO,
           int rate = 44100)
{
    ASSERT_TRUE(writer->Create(base, L".flv", L".mif"));
    writer->SetChannels(2, audio, video);
    writer->m_acaAudioAttributes.m_emcCodec = codec;
    writer->m_acaAudioAttributes.m_iSampleRate = rate;
    writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
    writer->m_acaAudioAttributes.m_iChannelSampleSize = 2;
    writer->m_vcaVideoAttributes.m_iFrameRate = 25;
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
}

// Builds one ADTS frame: a 7-byte header and a payload of equal bytes, by which a test recognises
// the frame later. The length in the header counts the header too and is spread over three bytes.
// A payload of 193 gives 200: the top bits are 0, 200 >> 3 is 0x19, and the low three bits are 0,
// which leaves 0x1F.
TBytes Adts(int payload, unsigned char fill)
{
    int length = payload + 7;
    TBytes frame = {0xFF, 0xF1, 0x50, static_cast<unsigned char>(0x80 | ((length >> 11) & 3)),
                    static_cast<unsigned char>((length >> 3) & 0xFF),
                    static_cast<unsigned char>(((length & 7) << 5) | 0x1F), 0xFC};
    frame.resize(static_cast<size_t>(length), fill);
    return frame;
}

// One parsed tag: m_uiSize counts the data without the 11-byte tag header, and m_uOffset points at
// that header, the position the index records are compared with.
struct STag
{
    unsigned char m_ucType;
    unsigned int m_uiSize;
    unsigned int m_uiTime;
    size_t m_uOffset;
    TBytes m_vData;
};

// The tags of a whole FLV file; empty when its structure is broken.
std::vector<STag> ParseTags(const TBytes& file)
{
    std::vector<STag> tags;
    // A 9-byte file header and the 4-byte size field of a tag that does not exist come before the
    // first tag, hence 13. A file that ends there has no tags and gives an empty list too.
    if (file.size() < 13 || std::memcmp(file.data(), "FLV\x01", 4) != 0)
        return tags;
    size_t o = 13;
    while (o + 11 <= file.size())
    {
        STag tag;
        tag.m_uOffset = o;
        tag.m_ucType = file[o];
        tag.m_uiSize = (file[o + 1] << 16) | (file[o + 2] << 8) | file[o + 3];
        // The low 24 bits come first and the highest byte follows them, so times beyond 24 bits
        // still come out right.
        tag.m_uiTime = (file[o + 4] << 16) | (file[o + 5] << 8) | file[o + 6] | (file[o + 7] << 24);
        // A tag needs its 11 header bytes, its data and 4 bytes of trailing size. One that runs
        // past the end makes the whole result empty, so a torn file cannot pass for a shorter
        // whole one.
        if (o + 11 + tag.m_uiSize + 4 > file.size())
            return {};
        tag.m_vData.assign(file.begin() + static_cast<long>(o + 11), file.begin() + static_cast<long>(o + 11 + tag.m_uiSize));
        size_t p = o + 11 + tag.m_uiSize;
        unsigned int previous = (file[p] << 24) | (file[p + 1] << 16) | (file[p + 2] << 8) | file[p + 3];
        // The field after a tag repeats the tag's size with its 11 header bytes. A mismatch would
        // mislead a player that steps backwards.
        if (previous != tag.m_uiSize + 11)
            return {};
        tags.push_back(tag);
        o = p + 4;
    }
    // Fewer than 11 stray bytes at the end also count as broken.
    return o == file.size() ? tags : std::vector<STag>();
}

bool Logged(const testsupport::CKeepingLogger& logger, const std::string& text)
{
    for (const auto& record : logger.Records())
        if (record.m_sText.find(text) != std::string::npos)
            return true;
    return false;
}
} // namespace

TEST(FLVFileFormatWriter, VideoTagLayoutTimestampAndIndexRecords)
{
    CTempDir dir;
    CFLVScope writer;
    writer->m_vVideoHeader = AVCC;
    Start(writer.m_pWriter, dir.WFile("v"), -1, 0);
    // A start code of 4 bytes and a unit of 1000 bytes, which makes the sizes below easy to
    // follow.
    TBytes key(1004, 0x65);
    key[0] = key[1] = key[2] = 0;
    key[3] = 1;
    EXPECT_EQ(1004, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 10000000, key, 8));
    TBytes slice = {0, 0, 0, 1, 0x41, 9, 9};
    // 90061500 microseconds after the first picture is 90061 ms, or 0x015FCD. That needs more than
    // 16 bits, so each byte of the time field is exercised.
    EXPECT_EQ(7, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 10000000 + 90061500ull, slice));
    // A start code with nothing behind it holds no unit: the writer takes 0 bytes, and neither a
    // tag nor an index record may follow.
    EXPECT_EQ(0, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 10000000 + 90100000ull, {0, 0, 1}));
    writer->Close();

    TBytes file = ReadFile(dir.File("v.flv"));
    EXPECT_EQ(TBytes({'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0}), TBytes(file.begin(), file.begin() + 13));
    std::vector<STag> tags = ParseTags(file);
    ASSERT_EQ(3u, tags.size());
    EXPECT_EQ(9, tags[0].m_ucType);
    EXPECT_EQ(TBytes({0x17, 0, 0, 0, 0}), TBytes(tags[0].m_vData.begin(), tags[0].m_vData.begin() + 5));
    EXPECT_EQ(AVCC, TBytes(tags[0].m_vData.begin() + 5, tags[0].m_vData.end()));
    // 1000 bytes of the unit, 4 bytes of length in place of the start code and 5 bytes in front of
    // them make 1009. The length is the 3, 0xE8 in the next check, 3 * 256 + 232 = 1000.
    EXPECT_EQ(1009u, tags[1].m_uiSize);
    EXPECT_EQ(TBytes({0x17, 1, 0, 0, 0, 0, 0, 3, 0xE8}), TBytes(tags[1].m_vData.begin(), tags[1].m_vData.begin() + 9));
    EXPECT_EQ(0u, tags[1].m_uiTime);
    EXPECT_EQ(TBytes({0x01, 0x5F, 0xCD, 0x00}), TBytes(file.begin() + tags[2].m_uOffset + 4, file.begin() + tags[2].m_uOffset + 8));
    EXPECT_EQ(0x27, tags[2].m_vData[0]);

    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("v.mif"));
    ASSERT_EQ(3u, index.size());
    EXPECT_EQ(tags[1].m_uOffset, index[0].m_ullOffset);
    // An index record covers the whole stored tag: the data, the 11-byte header and the 4-byte
    // size after it, hence 15 more.
    EXPECT_EQ(1009u + 15, index[0].m_uiSize);
    EXPECT_EQ(1u, index[0].m_uiFlags);
    EXPECT_EQ(90061500u, index[1].m_ullTime);
    EXPECT_EQ(tags[2].m_uOffset, index[1].m_ullOffset);
    // The closing record names no tag: its channel is 8 and its offset is the end of the media
    // file. It is the third record because the sequence header gets none.
    EXPECT_EQ(8, index[2].m_iChannel);
    EXPECT_EQ(file.size(), index[2].m_ullOffset);
}

TEST(FLVFileFormatWriter, SplitsADTSPacketsIntoAudioTags)
{
    CTempDir dir;
    CFLVScope writer;
    writer->m_vAudioHeader = ASC;
    Start(writer.m_pWriter, dir.WFile("a"), 0, -1, EMC_AAC_AUDIO, 48000);
    // Frames of 200 and 180 bytes followed by the first 3 bytes of another. The whole packet
    // counts as taken although the torn frame gives no tag.
    TBytes packet = Adts(193, 1);
    TBytes second = Adts(173, 2);
    packet.insert(packet.end(), second.begin(), second.end());
    packet.insert(packet.end(), {0xFF, 0xF1, 0x50});
    EXPECT_EQ(static_cast<int>(packet.size()), Put(writer.m_pWriter, SCT_AUDIO_STREAM, 0, packet));
    // Five bytes cannot hold the 7-byte header, so there is no frame and the result is 0.
    EXPECT_EQ(0, Put(writer.m_pWriter, SCT_AUDIO_STREAM, 100000, {0xFF, 0xF1, 0x50, 0x80, 0xFF}));
    writer->Close();
    std::vector<STag> tags = ParseTags(ReadFile(dir.File("a.flv")));
    ASSERT_EQ(3u, tags.size());
    EXPECT_EQ(TBytes({0xAF, 0, 0x12, 0x10}), tags[0].m_vData);
    // The ADTS header is removed and 2 prefix bytes are added: 193 + 2 = 195, and 173 + 2 = 175
    // for the second frame.
    EXPECT_EQ(195u, tags[1].m_uiSize);
    EXPECT_EQ(175u, tags[2].m_uiSize);
    EXPECT_EQ(TBytes({0xAF, 1, 1}), TBytes(tags[1].m_vData.begin(), tags[1].m_vData.begin() + 3));
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("a.mif"));
    ASSERT_EQ(3u, index.size());
    EXPECT_EQ(0u, index[0].m_ullTime);
    // Both frames came with one packet time. The second is moved on by the length of an AAC frame,
    // 1024 samples at 48000 Hz, which is 21333 microseconds.
    EXPECT_EQ(21333u, index[1].m_ullTime);
}

TEST(FLVFileFormatWriter, AChangedSPSClosesTheFile)
{
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CTempDir dir;
    CFLVScope writer;
    writer->m_vVideoHeader = AVCC;
    Start(writer.m_pWriter, dir.WFile("s"), -1, 0);
    TBytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E};
    EXPECT_EQ(8, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, sps, 0x18));
    // Devices repeat the SPS, so an equal one must leave the file open; only the last byte of the
    // third SPS differs.
    EXPECT_EQ(8, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 40000, sps, 0x18));
    EXPECT_TRUE(writer->IsValid());
    EXPECT_FALSE(Logged(logger, "SPS changed"));
    TBytes other = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x28};
    // The packet still counts as taken; the caller learns of the closed file through IsValid.
    EXPECT_EQ(8, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 80000, other, 0x18));
    EXPECT_FALSE(writer->IsValid());
    // The message names the file by its base path, without the extension.
    EXPECT_TRUE(Logged(logger, "H.264 video SPS changed. Closing file " + dir.File("s")));
    // Only the sequence header made it into the file.
    EXPECT_EQ(1u, ParseTags(ReadFile(dir.File("s.flv"))).size());
}

TEST(FLVFileFormatWriter, NALUnitsWithoutASliceGoIntoTheNextSlicesTag)
{
    CTempDir dir;
    CFLVScope writer;
    writer->m_vVideoHeader = AVCC;
    Start(writer.m_pWriter, dir.WFile("au"), -1, 0);
    // The first two packets hold no picture, so the writer reports them as taken but has to keep
    // them until the slice arrives.
    EXPECT_EQ(6, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, {0, 0, 0, 1, 0x06, 5}));
    EXPECT_EQ(7, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, {0, 0, 0, 1, 0x68, 0xCE, 0x38}, 0x10));
    EXPECT_EQ(7, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, {0, 0, 0, 1, 0x65, 0x88, 0x84}, 8));
    writer->Close();
    std::vector<STag> tags = ParseTags(ReadFile(dir.File("au.flv")));
    ASSERT_EQ(2u, tags.size());
    // Each start code becomes a 4-byte length: 2, 3 and 3 bytes follow in the order they were
    // sent, in one tag at one time.
    EXPECT_EQ(TBytes({0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x06, 5, 0, 0, 0, 3, 0x68, 0xCE, 0x38, 0, 0, 0, 3, 0x65, 0x88, 0x84}),
              tags[1].m_vData);
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("au.mif"));
    ASSERT_EQ(2u, index.size());
    // The tag collects the flags of its packets as well: the key frame sent with 8 alone had index
    // flags 1 in the layout test, and together with the 0x10 packet it has 3.
    EXPECT_EQ(3u, index[0].m_uiFlags);
}

TEST(FLVFileFormatWriter, AMissingVideoHeaderIsBuiltFromTheStreamsParameterSetsOnceTheWaitEnds)
{
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CTempDir dir;
    CFLVScope writer;
    // No video header is set, so the file starts without one and the writer has to wait.
    Start(writer.m_pWriter, dir.WFile("p"), -1, 0);
    const TBytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9};
    const TBytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    const TBytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    // Six rounds at 0 to 5 seconds, enough for the wait to run out. The picture is reported as
    // taken in every round, whether it is held or written.
    for (unsigned long long second = 0; second <= 5; ++second)
    {
        unsigned long long t = 1000000 * second;
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, t, sps, 0x18);
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, t, pps, 0x18);
        EXPECT_EQ(7, Put(writer.m_pWriter, SCT_VIDEO_STREAM, t, idr, 8)) << second;
    }
    writer->Close();
    EXPECT_TRUE(Logged(logger, "without missing codec headers"));
    EXPECT_TRUE(Logged(logger, "builds the H.264 header"));
    // The header, then every frame that was held while it was missing.
    std::vector<STag> tags = ParseTags(ReadFile(dir.File("p.flv")));
    // One sequence header and six pictures. The pictures held back keep their own times, 0 to 5000
    // ms, instead of the time at which they were written.
    ASSERT_EQ(7u, tags.size());
    for (size_t i = 1; i < tags.size(); ++i)
        EXPECT_EQ(1000u * static_cast<unsigned>(i - 1), tags[i].m_uiTime) << i;
    // The built header holds the SPS and PPS from the stream without their start codes, each
    // behind its length, 5 and 4 bytes.
    EXPECT_EQ(TBytes({0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 5, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 1, 0, 4,
                      0x68, 0xCE, 0x38, 0x80}),
              tags[0].m_vData);
}

TEST(FLVFileFormatWriter, AudioTagPrefixNamesWhatTheDataIs)
{
    struct SCase
    {
        EMediaCodec m_emcCodec;
        int m_iRate, m_iChannels, m_iBytes;
        // The high half of the prefix is the format, then come two bits of rate, one of sample
        // size and one for stereo. For 0x3A that is format 3, rate step 2 for 22050 Hz, the bit
        // for 16-bit samples set and the stereo bit clear. AAC has the one fixed value, and a
        // codec that is not audio gives 0.
        unsigned char m_ucPrefix;
    } const cases[] = {{EMC_AAC_AUDIO, 44100, 2, 2, 0xAF},  {EMC_PCM_AUDIO, 44100, 2, 2, 0x3F},
                       {EMC_PCM_AUDIO, 22050, 1, 2, 0x3A},  {EMC_PCM_AUDIO, 11025, 1, 1, 0x34},
                       {EMC_PCM_AUDIO, 5512, 1, 2, 0x32},   {EMC_PCMA_AUDIO, 8000, 1, 1, 0x72},
                       {EMC_PCMU_AUDIO, 8000, 1, 1, 0x82},  {EMC_PCMU_AUDIO, 8000, 2, 1, 0x83},
                       {EMC_H264_VIDEO, 8000, 1, 1, 0}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.m_emcCodec) * 100000 + c.m_iRate);
        EXPECT_EQ(c.m_ucPrefix,
                  CFLVFileFormatWriter::GetAudioTagPrefix(c.m_emcCodec, c.m_iRate, c.m_iChannels, c.m_iBytes));
    }
}

TEST(FLVFileFormatWriter, VideoWithG711AudioWritesBothAndFfprobeReadsThem)
{
    CTempDir dir;
    CFLVScope writer;
    writer->m_vVideoHeader = AVCC;
    Start(writer.m_pWriter, dir.WFile("g"), 0, 0, EMC_PCMU_AUDIO, 8000);
    // Start sets 2 bytes per sample, which suits PCM; G.711 has one byte per sample, so the value
    // is corrected before any audio is written.
    writer->m_acaAudioAttributes.m_iChannelSampleSize = 1;
    // 160 samples at 8000 Hz last 20 ms, which matches the 20000 microsecond step between the
    // packets.
    TBytes samples(160, 0xFF);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(160, Put(writer.m_pWriter, SCT_AUDIO_STREAM, 20000ull * i, samples));
    TBytes slice = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    EXPECT_EQ(7, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 40000, slice, 8));
    writer->Close();
    std::vector<STag> tags = ParseTags(ReadFile(dir.File("g.flv")));
    // The video header, ten audio tags and one picture. G.711 needs no codec header, so there is
    // no tag for one.
    ASSERT_EQ(12u, tags.size());
    int audio = 0;
    for (const STag& tag : tags)
        if (tag.m_ucType == 8)
        {
            ++audio;
            EXPECT_EQ(0x82, tag.m_vData[0]);
        }
    EXPECT_EQ(10, audio);
    // Stands after the byte checks, so these run before the test needs ffprobe.
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    std::string probe = Output("ffprobe -v quiet -show_entries stream=codec_name,sample_rate -of csv=p=0 " +
                               tooltest::Quote(dir.File("g.flv")));
    EXPECT_NE(std::string::npos, probe.find("pcm_mulaw,8000")) << probe;
    EXPECT_NE(std::string::npos, probe.find("h264")) << probe;
}

TEST(FLVFileFormatWriter, AVideoTagWaitsForAudioAtOrAfterItsTimestamp)
{
    CTempDir dir;
    CFLVScope writer;
    writer->m_vVideoHeader = AVCC;
    writer->m_vAudioHeader = ASC;
    Start(writer.m_pWriter, dir.WFile("i"), 0, 0, EMC_AAC_AUDIO, 48000);
    TBytes slice = {0, 0, 0, 1, 0x41, 1};
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 0, Adts(10, 0));
    // The video at 40 ms arrives before the audio at 21 ms. Written at once, it would put the
    // times in the file out of order.
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 40000, slice);
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 21333, Adts(10, 1));
    // Both audio tags are in the file, the video tag still waits.
    std::vector<STag> early = ParseTags(ReadFile(dir.File("i.flv")));
    // Two headers and two audio tags. The file is read while the writer still has it open, which
    // is what shows the waiting.
    ASSERT_EQ(4u, early.size());
    EXPECT_EQ(8, early[3].m_ucType);
    // Audio at 42.666 ms is past the video's 40 ms, so nothing older can still come and the video
    // tag may go out before it.
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 42666, Adts(10, 2));
    writer->Close();
    std::vector<STag> tags = ParseTags(ReadFile(dir.File("i.flv")));
    std::vector<std::pair<int, unsigned>> order;
    for (const STag& tag : tags)
        order.push_back({tag.m_ucType, tag.m_uiTime});
    std::vector<std::pair<int, unsigned>> expected = {{8, 0}, {9, 0}, {8, 0}, {9, 40}, {8, 21}, {8, 42}};
    // The audio at 21 ms was older than the waiting video and went first.
    std::swap(expected[3], expected[4]);
    EXPECT_EQ(expected, order);
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("i.mif"));
    // Four media tags and the closing record. The two sequence headers have no records, so record
    // i belongs to tag i + 2.
    ASSERT_EQ(5u, index.size());
    for (size_t i = 0; i + 1 < index.size(); ++i)
    {
        EXPECT_EQ(tags[i + 2].m_uOffset, index[i].m_ullOffset);
        EXPECT_EQ(tags[i + 2].m_uiSize + 15, index[i].m_uiSize);
    }
}

TEST(FLVFileFormatWriter, PacketsAreHeldWhileHeadersAreMissingThenWrittenInOrderPastTheBoundWithAWarning)
{
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CTempDir dir;
    CFLVScope writer;
    writer->m_vAudioHeader = ASC;
    Start(writer.m_pWriter, dir.WFile("h"), 0, -1, EMC_AAC_AUDIO, 48000);
    // Start ran with a header in place; it is cleared now so that the writer finds none when the
    // first packet arrives.
    writer->m_vAudioHeader.clear();
    writer->m_vVideoHeader.clear();
    // Waiting: the packets are held, nothing is written.
    EXPECT_EQ(17, Put(writer.m_pWriter, SCT_AUDIO_STREAM, 1000000, Adts(10, 0)));
    // One microsecond short of the limit, measured from the first held packet, still counts as
    // waiting; the packet at exactly the limit ends it.
    EXPECT_EQ(17, Put(writer.m_pWriter, SCT_AUDIO_STREAM, 1000000 + CFLVFileFormatWriter::HEADER_WAIT_LIMIT - 1,
                      Adts(10, 1)));
    EXPECT_TRUE(ParseTags(ReadFile(dir.File("h.flv"))).empty());
    EXPECT_GT(Put(writer.m_pWriter, SCT_AUDIO_STREAM, 1000000 + CFLVFileFormatWriter::HEADER_WAIT_LIMIT, Adts(10, 2)),
              0);
    EXPECT_TRUE(Logged(logger, "without missing codec headers"));
    writer->Close();
    std::vector<STag> tags = ParseTags(ReadFile(dir.File("h.flv")));
    // Three audio tags and no header tag, since no header ever came. This is why the checks count
    // from tag 0.
    ASSERT_EQ(3u, tags.size());
    // The payload of packet i is filled with i, so the last byte of each tag shows that the held
    // packets kept their order.
    for (unsigned char i = 0; i < 3; ++i)
        EXPECT_EQ(i, tags[i].m_vData.back()) << int(i);
    // Times count from the first held packet, not from the moment the wait ended.
    EXPECT_EQ(0u, tags[0].m_uiTime);

    // Headers that arrive in time end the wait at once.
    writer->m_vAudioHeader = ASC;
    Start(writer.m_pWriter, dir.WFile("h2"), 0, -1, EMC_AAC_AUDIO, 48000);
    writer->m_vAudioHeader.clear();
    EXPECT_EQ(17, Put(writer.m_pWriter, SCT_AUDIO_STREAM, 0, Adts(10, 0)));
    writer->m_vAudioHeader = ASC;
    EXPECT_GT(Put(writer.m_pWriter, SCT_AUDIO_STREAM, 21333, Adts(10, 0)), 0);
    writer->Close();
    tags = ParseTags(ReadFile(dir.File("h2.flv")));
    // This time a header tag comes first, so the two packets are tags 1 and 2 and keep their times
    // of 0 and 21 ms.
    ASSERT_EQ(3u, tags.size());
    EXPECT_EQ(0u, tags[1].m_uiTime);
    EXPECT_EQ(21u, tags[2].m_uiTime);
}

// The key frame that opens a file often comes before the audio channel's first packet, which
// brings the audio header: it must not be lost.
TEST(FLVFileFormatWriter, AKeyFrameBeforeTheAudioHeaderIsWrittenOnceTheHeaderArrives)
{
    CTempDir dir;
    CFLVScope writer;
    writer->m_vVideoHeader = AVCC;
    Start(writer.m_pWriter, dir.WFile("k"), 0, 0);
    writer->m_vAudioHeader.clear();
    // SPS, PPS and slice arrive as three packets at one time. Each returns more than 0, which
    // tells the caller that the packet was accepted although nothing is written yet.
    EXPECT_GT(Put(writer.m_pWriter, SCT_VIDEO_STREAM, 500000, {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9}, 0x18), 0);
    EXPECT_GT(Put(writer.m_pWriter, SCT_VIDEO_STREAM, 500000, {0, 0, 0, 1, 0x68, 0xCE, 0x38}, 0x18), 0);
    EXPECT_GT(Put(writer.m_pWriter, SCT_VIDEO_STREAM, 500000, {0, 0, 0, 1, 0x65, 0x88, 0x84}, 8), 0);
    EXPECT_TRUE(ParseTags(ReadFile(dir.File("k.flv"))).empty());
    writer->m_vAudioHeader = ASC;
    EXPECT_GT(Put(writer.m_pWriter, SCT_AUDIO_STREAM, 500000, Adts(10, 0)), 0);
    EXPECT_GT(Put(writer.m_pWriter, SCT_VIDEO_STREAM, 540000, {0, 0, 0, 1, 0x41, 0x9A, 0x02}, 0), 0);
    writer->Close();
    std::vector<STag> tags = ParseTags(ReadFile(dir.File("k.flv")));
    std::vector<STag> video;
    // The second data byte is 1 for a picture and 0 for the sequence header, so the filter leaves
    // only pictures.
    for (const STag& tag : tags)
        if (tag.m_ucType == 9 && tag.m_vData.size() > 1 && tag.m_vData[1] == 1)
            video.push_back(tag);
    ASSERT_EQ(2u, video.size()) << tags.size() << " tags";
    EXPECT_EQ(0x17, video[0].m_vData[0]);
    // The key frame at 500000 microseconds sets the zero of the file, and the picture at 540000
    // then lies at 40 ms.
    EXPECT_EQ(0u, video[0].m_uiTime);
    EXPECT_EQ(40u, video[1].m_uiTime);
}

// ---- Media made by ffmpeg ----

TEST(FLVFileFormatWriterMedia, H264AndAACFromDevicePacketsAreReadBackFrameForFrame)
{
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    CTempDir dir;
    CMadeMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;

    CFLVScope writer;
    writer->m_vVideoHeader = media.m_vAvcC;
    writer->m_vAudioHeader = media.m_vASC;
    ASSERT_TRUE(writer->Create(dir.WFile("rec"), L".flv", L".mif"));
    writer->SetChannels(4, 0, 0);
    writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
    writer->m_acaAudioAttributes.m_iSampleRate = 44100;
    writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
    writer->m_vcaVideoAttributes.m_iFrameRate = 10;
    // Signing is switched on before Prepare and the file header, so the signature can cover the
    // file from its first byte.
    writer->SetSignFile(true);
    writer->SetSignaturePassPhrase(PASS_PHRASE);
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    media.Feed(writer.m_pWriter);
    EXPECT_EQ(0, writer->GetWriteErrors());
    // The file has to be closed before it is examined: closing ends the index and the signature is
    // checked against the finished file.
    writer->Close();

    const std::string flv = dir.File("rec.flv");
    TBytes file = ReadFile(flv);
    ASSERT_FALSE(ParseTags(file).empty());

    int status = 0;
    std::string probe = Output("ffprobe -v error -show_streams -show_format -count_frames " + tooltest::Quote(flv),
                               &status);
    ASSERT_EQ(0, status) << probe;
    // Messages from inside the ffmpeg libraries carry this address mark, so none may appear among
    // the probe's output.
    EXPECT_EQ(std::string::npos, probe.find(" @ 0x")) << probe;
    EXPECT_EQ("h264", ProbeField(probe, "video", "codec_name"));
    EXPECT_EQ("aac", ProbeField(probe, "audio", "codec_name"));
    EXPECT_EQ(std::to_string(media.m_iVideoFrames), ProbeField(probe, "video", "nb_read_frames"));
    EXPECT_EQ(std::to_string(media.m_iAudioFrames), ProbeField(probe, "audio", "nb_read_frames"));
    // 30 pictures at 10 per second last 3 seconds; the tolerance leaves room for audio frames that
    // do not end exactly there.
    EXPECT_NEAR(3.0, FormatDuration(probe), 0.1) << probe;

    ASSERT_NO_FATAL_FAILURE(ExpectFramesOfTheSource(dir, flv));

    // The index lists every stored tag where it lies.
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("rec.mif"));
    std::vector<STag> tags = ParseTags(file);
    // The two sequence headers have no records and the closing record has no tag, hence minus 2
    // and plus 1.
    ASSERT_EQ(tags.size() - 2 + 1, index.size());
    for (size_t i = 0; i + 1 < index.size(); ++i)
    {
        ASSERT_EQ(tags[i + 2].m_uOffset, index[i].m_ullOffset) << i;
        ASSERT_EQ(tags[i + 2].m_uiSize + 15, index[i].m_uiSize) << i;
        // Tag type 9 is video, listed as channel 1; audio is channel 2.
        ASSERT_EQ(tags[i + 2].m_ucType == 9 ? 1 : 2, index[i].m_iChannel) << i;
        if (i > 0)
        {
            // Times in the index may repeat but not go back, which a search by time relies on.
            ASSERT_LE(index[i - 1].m_ullTime, index[i].m_ullTime) << i;
        }
    }

    // The signature of the finished file.
    EXPECT_TRUE(SignatureMatches(file, dir.File("rec.sig"), PASS_PHRASE));

    REQUIRE_TOOL("mediainfo", "mediainfo");
    EXPECT_EQ("AVC\n|AAC\n", MediaInfoFormats(flv));
    REQUIRE_TOOL("gst-discoverer-1.0", "gstreamer1.0-plugins-base-apps");
    ExpectDiscovered(flv, "MPEG-4 AAC");
}

TEST(FLVFileFormatWriterMedia, AFileCutAtARandomPointIsReadUpToTheCut)
{
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    CTempDir dir;
    CMadeMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    CFLVScope writer;
    writer->m_vVideoHeader = media.m_vAvcC;
    writer->m_vAudioHeader = media.m_vASC;
    ASSERT_TRUE(writer->Create(dir.WFile("rec"), L".flv", L".mif"));
    writer->SetChannels(4, 0, 0);
    writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
    writer->m_acaAudioAttributes.m_iSampleRate = 44100;
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    media.Feed(writer.m_pWriter);
    writer->Close();
    TBytes file = ReadFile(dir.File("rec.flv"));
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("rec.mif"));
    ASSERT_GT(index.size(), 10u);

    std::random_device device;
    // The cut differs from run to run. The seed and the cut go into the trace below, so a failing
    // case can be repeated.
    unsigned int seed = device();
    std::mt19937 random(seed);
    for (int round = 0; round < 3; ++round)
    {
        // The cut falls at or after the first media tag, so both codec headers are left in the
        // file, and before its end, so at least one byte is missing.
        size_t cut = index[0].m_ullOffset + random() % (file.size() - index[0].m_ullOffset);
        SCOPED_TRACE("seed " + std::to_string(seed) + " cut at " + std::to_string(cut));
        WriteFile(dir.File("cut.flv"), TBytes(file.begin(), file.begin() + static_cast<long>(cut)));
        int complete[3] = {};
        // A tag counts as complete when its data lies before the cut; the 4-byte size behind it
        // may be missing, hence the minus 4. The channel test skips the closing record, whose
        // channel 8 would also lie outside the array.
        for (const SMediaFileIndexRecord& r : index)
            if (r.m_iChannel <= 2 && r.m_ullOffset + r.m_uiSize - 4 <= cut)
                ++complete[r.m_iChannel];
        int status = 0;
        std::string probe =
            Output("ffprobe -v quiet -show_streams -count_frames " + tooltest::Quote(dir.File("cut.flv")), &status);
        ASSERT_EQ(0, status) << probe;
        // Every tag before the cut is read; the torn one at most in part.
        int video = std::atoi(ProbeField(probe, "video", "nb_read_frames").c_str());
        int audio = std::atoi(ProbeField(probe, "audio", "nb_read_frames").c_str());
        // One frame of tolerance either way: the reader may drop the last whole frame or count the
        // torn one.
        EXPECT_GE(video, complete[1] - 1) << probe;
        EXPECT_LE(video, complete[1] + 1) << probe;
        EXPECT_GE(audio, complete[2] - 1) << probe;
        EXPECT_LE(audio, complete[2] + 1) << probe;
    }
}

// Every packetisation a device may use gives one file that holds all 30 pictures and the
// audio: a picture sent with its parameter sets in one packet is neither dropped as a
// parameter set packet nor taken for a changed SPS.
TEST(FLVFileFormatWriterMedia, EachPacketisationOfThePicturesIsRecordedWhole)
{
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    CTempDir dir;
    // Each round writes the same file names, so the checks at the end of a round have to run
    // before the next one replaces the files.
    for (const SPacketisation& packetisation : Packetisations())
    {
        SCOPED_TRACE(packetisation.m_szName);
        CMadeMedia media;
        std::string why;
        if (!MakeMedia(dir, packetisation, media, why))
            GTEST_SKIP() << why;
        // A new logger for each round, so a message from one packetisation cannot be blamed on
        // another.
        testsupport::CKeepingLogger logger;
        testsupport::CTextLoggerScope scope(&logger);
        CFLVScope writer;
        writer->m_vVideoHeader = media.m_vAvcC;
        writer->m_vAudioHeader = media.m_vASC;
        ASSERT_TRUE(writer->Create(dir.WFile("p"), L".flv", L".mif"));
        writer->SetChannels(4, 0, 0);
        writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
        writer->m_acaAudioAttributes.m_iSampleRate = 44100;
        writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
        writer->m_vcaVideoAttributes.m_iFrameRate = 10;
        writer->Prepare();
        ASSERT_TRUE(writer->WriteFileHeader());
        media.Feed(writer.m_pWriter);
        // Asked before Close, while a wrongly detected SPS change would still be the only reason
        // for a closed file.
        EXPECT_TRUE(writer->IsValid());
        writer->Close();
        EXPECT_FALSE(Logged(logger, "SPS changed"));

        const std::string flv = dir.File("p.flv");
        EXPECT_TRUE(DecodesWithoutError(flv));
        // Stops at the first packetisation whose pictures differ, with the trace naming it.
        ASSERT_NO_FATAL_FAILURE(ExpectFramesOfTheSource(dir, flv));
    }
}

// A changed SPS that comes in one packet with its PPS and IDR slice ends the file, and the
// picture opens the next file instead of being lost.
TEST(FLVFileFormatWriter, APictureWhoseSPSChangedOpensTheNextFile)
{
    testsupport::CKeepingLogger logger;
    testsupport::CTextLoggerScope scope(&logger);
    CTempDir dir;
    CFLVScope writer;
    writer->m_vVideoHeader = AVCC;
    Start(writer.m_pWriter, dir.WFile("a"), -1, 0);
    // 8 bytes of SPS, 6 of PPS and 6 of slice with its shorter start code make the 20 bytes that
    // Put reports.
    const TBytes first = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84};
    EXPECT_EQ(20, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, first, 0x18));
    const TBytes next = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x28, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x99, 0x95};
    // Still reported as taken in full, although the file ends here: the writer keeps the picture,
    // so the caller does not have to send it again.
    EXPECT_EQ(20, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 40000, next, 0x18));
    EXPECT_FALSE(writer->IsValid());
    EXPECT_TRUE(Logged(logger, "H.264 video SPS changed"));

    // The first file: the sequence header and one key frame tag of PPS and slice, no SPS.
    std::vector<STag> tags = ParseTags(ReadFile(dir.File("a.flv")));
    ASSERT_EQ(2u, tags.size());
    // The PPS stays in the tag behind its length of 2 and the slice behind its length of 3.
    const TBytes picture = {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 3, 0x65, 0x88, 0x84};
    EXPECT_EQ(picture, tags[1].m_vData);

    // Start runs on the same writer without a Close, because the SPS change has closed the first
    // file already. Another writer would not hold the kept picture.
    Start(writer.m_pWriter, dir.WFile("b"), -1, 0);
    const TBytes later = {0, 0, 1, 0x41, 0x9A};
    EXPECT_EQ(5, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 80000, later, 0));
    writer->Close();
    tags = ParseTags(ReadFile(dir.File("b.flv")));
    // The sequence header, the picture carried over and the slice sent now.
    ASSERT_EQ(3u, tags.size());
    const TBytes carried = {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 3, 0x65, 0x99, 0x95};
    EXPECT_EQ(carried, tags[1].m_vData);
    // The carried picture came at 40000 microseconds and becomes the start of the second file, so
    // the slice at 80000 lies at 40 ms.
    EXPECT_EQ(0u, tags[1].m_uiTime);
    EXPECT_EQ(40u, tags[2].m_uiTime);
}

namespace
{
// An FLV writer on a disk that fails (EIO) at a limit in the media file, with free space left:
// the write that reaches it stores its part before the limit.
class TFailingDiskFLV : public THeadersWriter<CFLVFileFormatWriter>
{
public:
    // The highest value means no limit, so the disk works until a test sets one.
    unsigned long long m_ullLimit = ~0ULL;

protected:
    // Plays three cases by position: a write that ends within the limit passes through, one that
    // crosses it is shortened, and one that starts at or past it fails. With a limit of 1000, 300
    // bytes at position 900 store 100 and return that short count; the next write then gets EIO.
    int WriteMediaBytes(const void* data, int length) override
    {
        unsigned long long position = GetLastMediaFilePosition();
        if (position + static_cast<unsigned long long>(length) <= m_ullLimit)
            return THeadersWriter<CFLVFileFormatWriter>::WriteMediaBytes(data, length);
        // The part before the bad block reaches the disk, then the error.
        if (position < m_ullLimit)
            return THeadersWriter<CFLVFileFormatWriter>::WriteMediaBytes(data, static_cast<int>(m_ullLimit - position));
        // errno is set by hand, as a failing system call would do, since no real call is made
        // here.
        errno = EIO;
        return -1;
    }
};
} // namespace

// A write fails in the middle of the file: the writer counts it, and rolled back to what the
// owner saw written whole it closes a file whose tags and index end where the last whole
// picture ended; the error stays in the writer's total.
TEST(FLVFileFormatWriter, AWriteErrorMidFileLeavesAFileOfWholeTags)
{
    CTempDir dir;
    TWriterScope<AutoDeleteThreadObjectImpl<TFailingDiskFLV>> writer;
    writer->m_vVideoHeader = AVCC;
    Start(writer.m_pWriter, dir.WFile("v"), -1, 0);
    TBytes key(1004, 0x65);
    key[0] = key[1] = key[2] = 0;
    key[3] = 1;
    TBytes slice(604, 0x41);
    slice[0] = slice[1] = slice[2] = 0;
    slice[3] = 1;
    ASSERT_EQ(1004, Put(writer.m_pWriter, SCT_VIDEO_STREAM, 0, key, 8));
    // The positions after the last picture known to be whole, for both the media and the index
    // file. They are the point the rollback returns to.
    unsigned long long goodMedia = writer->GetLastMediaFilePosition();
    unsigned long long goodIndex = writer->GetIndexFilePosition();
    int whole = 1;
    // A slice takes 624 bytes in the file: 600 of the unit, 4 of length, 5 of prefix and 15 around
    // the data. Four fit into 3000 bytes and the fifth crosses the limit in the middle of its tag.
    writer->m_ullLimit = goodMedia + 3000;
    // Ends at the first error. The bound of 20 keeps the loop finite if none comes, and the
    // assertion after it then fails.
    for (int i = 1; i < 20 && writer->GetWriteErrors() == 0; ++i)
    {
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, i * 100000ULL, slice);
        // Positions move forward only after a picture without an error; taken after the failed
        // one, they would include part of a torn tag.
        if (writer->GetWriteErrors() == 0)
        {
            goodMedia = writer->GetLastMediaFilePosition();
            goodIndex = writer->GetIndexFilePosition();
            ++whole;
        }
    }
    ASSERT_LT(0, writer->GetWriteErrors()) << "the disk never failed";
    EXPECT_LT(1, whole);
    EXPECT_TRUE(writer->RollBackAfterWriteError(goodMedia, goodIndex));
    // Rolling back clears the current count, so the writer can go on, while the total checked
    // after Close keeps the error.
    EXPECT_EQ(0, writer->GetWriteErrors());
    // The disk works again before Close, so that the closing index record and whatever else
    // closing writes are not stopped by the limit.
    writer->m_ullLimit = ~0ULL;
    writer->Close();
    EXPECT_EQ(1u, writer->GetTotalWriteErrors());

    TBytes file = ReadFile(dir.File("v.flv"));
    // The media file ends exactly at the remembered position, so the stored part of the failed tag
    // has been cut off.
    EXPECT_EQ(goodMedia, file.size());
    std::vector<STag> tags = ParseTags(file);
    // The sequence header and the whole pictures, nothing of the failed one.
    ASSERT_EQ(static_cast<size_t>(1 + whole), tags.size());
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("v.mif"));
    // One record for each whole picture and the closing one; the sequence header again has none,
    // which is why tag i + 1 belongs to record i.
    ASSERT_EQ(static_cast<size_t>(whole + 1), index.size());
    for (int i = 0; i < whole; ++i)
        EXPECT_EQ(tags[static_cast<size_t>(i + 1)].m_uOffset, index[static_cast<size_t>(i)].m_ullOffset) << i;
    EXPECT_EQ(8, index.back().m_iChannel);
    EXPECT_EQ(file.size(), index.back().m_ullOffset);
}

// The AVI writer: the RIFF tree and its header fields (parsed here), idx1 against the chunks
// and the ".mif", one chunk per picture, the frame period, scrambled files patched in place,
// headers made from the stream, files ended at small size limits and carried on in the next
// file without a lost frame, and a file made from ffmpeg's media, cut into device packets,
// checked with ffprobe, ffmpeg's framemd5, mediainfo and the GStreamer discoverer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Recording/AVIFileFormatWriter.h"
#include "Recording/DigitalSignature.h"
#include "Runtime/Sticky.h"
#include "Streaming/MediaPacketsStitcher.h"
#include "Support/MediaToolSupport.h"
#include "Wire/MediaPacket.h"
#include "WriterMediaSupport.h"

using namespace writertest;

namespace
{
class CTestAVI : public THeadersWriter<CAVIFileFormatWriter>
{
public:
    using CAVIFileFormatWriter::SetSizeLimits;
};
typedef AutoDeleteThreadObjectImpl<CTestAVI> TAVI;

typedef TWriterScope<TAVI> CAVIScope;

const TBytes SPS = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA};
const TBytes PPS = {0, 0, 0, 1, 0x68, 0xCE, 0x3C};
const TBytes AVCC = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 5, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 1, 0, 3, 0x68, 0xCE, 0x3C};
const TBytes ASC = {0x12, 0x08};

unsigned int U32(const TBytes& b, size_t o)
{
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<unsigned int>(b[o + 3]) << 24);
}
unsigned int U16(const TBytes& b, size_t o)
{
    return b[o] | (b[o + 1] << 8);
}

// One chunk or list of a RIFF tree: its id ("LIST" lists carry their type as id here), where
// its header lies, its size field and its children.
struct SChunk
{
    std::string m_sId;
    size_t m_uOffset = 0;
    unsigned int m_uiSize = 0;
    std::vector<SChunk> m_vChildren;
    const SChunk* Find(const std::string& id) const
    {
        for (const SChunk& child : m_vChildren)
            if (child.m_sId == id)
                return &child;
        return nullptr;
    }
    std::vector<const SChunk*> All(const std::string& id) const
    {
        std::vector<const SChunk*> found;
        for (const SChunk& child : m_vChildren)
            if (child.m_sId == id)
                found.push_back(&child);
        return found;
    }
};

// Parses the children of [from, to); false when a size runs past its parent.
bool ParseChildren(const TBytes& file, size_t from, size_t to, SChunk& parent)
{
    size_t o = from;
    while (o < to)
    {
        if (o + 8 > to)
            return false;
        SChunk chunk;
        chunk.m_uOffset = o;
        chunk.m_sId.assign(reinterpret_cast<const char*>(&file[o]), 4);
        chunk.m_uiSize = U32(file, o + 4);
        size_t end = o + 8 + chunk.m_uiSize;
        if (end > to)
            return false;
        if (chunk.m_sId == "LIST")
        {
            if (chunk.m_uiSize < 4)
                return false;
            chunk.m_sId.assign(reinterpret_cast<const char*>(&file[o + 8]), 4);
            if (!ParseChildren(file, o + 12, end, chunk))
                return false;
        }
        parent.m_vChildren.push_back(chunk);
        o = end + (chunk.m_uiSize & 1);
    }
    return o == to;
}

// The whole file as one RIFF AVI tree; an empty id when the structure is broken.
SChunk ParseRiff(const TBytes& file)
{
    SChunk riff;
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(&file[8], "AVI ", 4) != 0 ||
        U32(file, 4) != file.size() - 8)
        return riff;
    riff.m_uiSize = U32(file, 4);
    if (ParseChildren(file, 12, file.size(), riff))
        riff.m_sId = "AVI ";
    return riff;
}

struct SIndexEntry
{
    std::string m_sId;
    unsigned int m_uiFlags, m_uiOffset, m_uiLength;
};

std::vector<SIndexEntry> IndexEntries(const TBytes& file, const SChunk& idx1)
{
    std::vector<SIndexEntry> entries;
    for (size_t o = idx1.m_uOffset + 8; o + 16 <= idx1.m_uOffset + 8 + idx1.m_uiSize; o += 16)
        entries.push_back({std::string(reinterpret_cast<const char*>(&file[o]), 4), U32(file, o + 4), U32(file, o + 8),
                           U32(file, o + 12)});
    return entries;
}

void Start(TAVI* writer, const std::wstring& base, int audio, int video, const std::wstring& extension = L".avi")
{
    ASSERT_TRUE(writer->Create(base, extension, L".mif"));
    writer->SetChannels(3, audio, video);
    writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
    writer->m_acaAudioAttributes.m_iSampleRate = 44100;
    writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
    writer->m_acaAudioAttributes.m_iBitrate = 64000;
    writer->m_acaAudioAttributes.m_wsName = L"Mic";
    writer->m_vcaVideoAttributes.m_emcCodec = EMC_H264_VIDEO;
    writer->m_vcaVideoAttributes.m_iFrameRate = 25;
    writer->m_vcaVideoAttributes.m_iBitrate = 800000;
    writer->m_vcaVideoAttributes.m_visImageSize = {320, 240};
    writer->m_vcaVideoAttributes.m_wsName = L"Gate camera";
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
}

TBytes Slice(int length, unsigned char type, unsigned char fill)
{
    TBytes slice(static_cast<size_t>(length), fill);
    slice[0] = slice[1] = slice[2] = 0;
    slice[3] = 1;
    slice[4] = type;
    return slice;
}

TBytes Adts(int payload, unsigned char fill)
{
    int length = payload + 7;
    TBytes frame = {0xFF, 0xF1, 0x50, static_cast<unsigned char>(0x40 | ((length >> 11) & 3)),
                    static_cast<unsigned char>((length >> 3) & 0xFF),
                    static_cast<unsigned char>(((length & 7) << 5) | 0x1F), 0xFC};
    frame.resize(static_cast<size_t>(length), fill);
    return frame;
}

TBytes Bytes(const TBytes& file, size_t offset, size_t length)
{
    return TBytes(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(offset + length));
}
} // namespace

TEST(AVIFileFormatWriter, AFileClosedBeforeAnyFrameHoldsOnlyTheMainHeaderAndAnEmptyIndex)
{
    CTempDir dir;
    CAVIScope writer;
    Start(writer.m_pWriter, dir.WFile("e"), -1, 0);
    writer->Close();
    TBytes file = ReadFile(dir.File("e.avi"));
    SChunk riff = ParseRiff(file);
    ASSERT_EQ("AVI ", riff.m_sId);
    ASSERT_EQ(2u, riff.m_vChildren.size());
    const SChunk* hdrl = riff.Find("hdrl");
    ASSERT_NE(nullptr, hdrl);
    ASSERT_EQ(1u, hdrl->m_vChildren.size());
    EXPECT_EQ("avih", hdrl->m_vChildren[0].m_sId);
    EXPECT_EQ(nullptr, riff.Find("movi"));
    ASSERT_NE(nullptr, riff.Find("idx1"));
    EXPECT_EQ(0u, riff.Find("idx1")->m_uiSize);
    EXPECT_EQ(0u, U32(file, 32));
    EXPECT_EQ(0u, U32(file, 48));
    EXPECT_EQ(1u, U32(file, 56)); // streams
    EXPECT_EQ(320u, U32(file, 64));
    EXPECT_EQ(240u, U32(file, 68));
    EXPECT_EQ(100000u, U32(file, 36)); // 800,000 bits per second
    // The closing record alone.
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("e.mif"));
    ASSERT_EQ(1u, index.size());
    EXPECT_EQ(SCT_END_OF_STREAM, index[0].m_iChannel);
}

TEST(AVIFileFormatWriter, AudioAndVideoStreamsChunksAndBothIndexesAgree)
{
    CTempDir dir;
    CAVIScope writer;
    writer->m_vVideoHeader = AVCC;
    writer->m_vAudioHeader = ASC;
    Start(writer.m_pWriter, dir.WFile("av"), 0, 0);
    const unsigned long long t0 = 7000000;
    // The parameter sets wait for the key frame and share its chunk.
    EXPECT_EQ(9, Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0, SPS, 0x18));
    EXPECT_EQ(7, Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0, PPS, 0x18));
    TBytes key = Slice(101, 0x65, 0x31);
    EXPECT_EQ(101, Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0, key, 8));
    // Two ADTS frames in one packet become two chunks.
    TBytes audio = Adts(20, 0x51);
    TBytes second = Adts(21, 0x52);
    audio.insert(audio.end(), second.begin(), second.end());
    EXPECT_EQ(static_cast<int>(audio.size()), Put(writer.m_pWriter, SCT_AUDIO_STREAM, t0 + 1000, audio));
    EXPECT_EQ(50, Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 + 40000, Slice(50, 0x41, 0x32)));
    EXPECT_EQ(60, Put(writer.m_pWriter, SCT_VIDEO_STREAM, t0 + 80000, Slice(60, 0x41, 0x33)));
    EXPECT_EQ(27, Put(writer.m_pWriter, SCT_AUDIO_STREAM, t0 + 60000, Adts(20, 0x53)));
    writer->Close();

    TBytes file = ReadFile(dir.File("av.avi"));
    SChunk riff = ParseRiff(file);
    ASSERT_EQ("AVI ", riff.m_sId);
    ASSERT_EQ(3u, riff.m_vChildren.size());
    EXPECT_EQ("hdrl", riff.m_vChildren[0].m_sId);
    EXPECT_EQ("movi", riff.m_vChildren[1].m_sId);
    EXPECT_EQ("idx1", riff.m_vChildren[2].m_sId);
    const SChunk& hdrl = riff.m_vChildren[0];
    std::vector<const SChunk*> strl = hdrl.All("strl");
    ASSERT_EQ(2u, strl.size());

    // Audio first: stream 0.
    const SChunk* strh = strl[0]->Find("strh");
    ASSERT_NE(nullptr, strh);
    size_t h = strh->m_uOffset + 8;
    EXPECT_EQ(56u, strh->m_uiSize);
    EXPECT_EQ(TBytes({'a', 'u', 'd', 's', 'A', 'A', 'C', 0}), Bytes(file, h, 8));
    EXPECT_EQ(1024u, U32(file, h + 20));
    EXPECT_EQ(44100u, U32(file, h + 24));
    EXPECT_EQ(3u, U32(file, h + 32)); // 00wb chunks
    EXPECT_EQ(0xFFFFFFFFu, U32(file, h + 40));
    const SChunk* strf = strl[0]->Find("strf");
    ASSERT_NE(nullptr, strf);
    size_t f = strf->m_uOffset + 8;
    EXPECT_EQ(20u, strf->m_uiSize);
    EXPECT_EQ(255u, U16(file, f));
    EXPECT_EQ(1u, U16(file, f + 2));
    EXPECT_EQ(44100u, U32(file, f + 4));
    EXPECT_EQ(8000u, U32(file, f + 8));
    EXPECT_EQ(16u, U16(file, f + 14));
    EXPECT_EQ(2u, U16(file, f + 16));
    EXPECT_EQ(ASC, Bytes(file, f + 18, 2));
    const SChunk* strn = strl[0]->Find("strn");
    ASSERT_NE(nullptr, strn);
    EXPECT_EQ(4u, strn->m_uiSize);
    EXPECT_EQ(TBytes({'M', 'i', 'c', 0}), Bytes(file, strn->m_uOffset + 8, 4));

    // Video next: stream 1, its decoder record in strd.
    strh = strl[1]->Find("strh");
    ASSERT_NE(nullptr, strh);
    h = strh->m_uOffset + 8;
    EXPECT_EQ(TBytes({'v', 'i', 'd', 's', 'H', '2', '6', '4'}), Bytes(file, h, 8));
    EXPECT_EQ(1u, U32(file, h + 20));
    EXPECT_EQ(25u, U32(file, h + 24));
    EXPECT_EQ(3u, U32(file, h + 32)); // 01dc chunks
    strf = strl[1]->Find("strf");
    ASSERT_NE(nullptr, strf);
    f = strf->m_uOffset + 8;
    EXPECT_EQ(40u, strf->m_uiSize);
    EXPECT_EQ(40u, U32(file, f));
    EXPECT_EQ(320u, U32(file, f + 4));
    EXPECT_EQ(240u, U32(file, f + 8));
    EXPECT_EQ(24u, U16(file, f + 14));
    EXPECT_EQ(TBytes({'H', '2', '6', '4'}), Bytes(file, f + 16, 4));
    const SChunk* strd = strl[1]->Find("strd");
    ASSERT_NE(nullptr, strd);
    EXPECT_EQ(AVCC, Bytes(file, strd->m_uOffset + 8, AVCC.size()));
    EXPECT_EQ(AVCC.size() + 1, strd->m_uiSize); // an odd record's fill byte counted
    strn = strl[1]->Find("strn");
    ASSERT_NE(nullptr, strn);
    EXPECT_EQ(12u, strn->m_uiSize);
    EXPECT_EQ(2u, U32(file, 56));
    EXPECT_EQ(3u, U32(file, 48)); // pictures

    // The chunks in timestamp order; the key picture carries its parameter sets.
    const SChunk& movi = riff.m_vChildren[1];
    std::vector<std::string> ids;
    for (const SChunk& chunk : movi.m_vChildren)
        ids.push_back(chunk.m_sId);
    EXPECT_EQ(std::vector<std::string>({"01dc", "00wb", "00wb", "01dc", "00wb", "01dc"}), ids);
    TBytes unit = SPS;
    unit.insert(unit.end(), PPS.begin(), PPS.end());
    unit.insert(unit.end(), key.begin(), key.end());
    ASSERT_EQ(unit.size(), movi.m_vChildren[0].m_uiSize);
    EXPECT_EQ(unit, Bytes(file, movi.m_vChildren[0].m_uOffset + 8, unit.size()));
    EXPECT_EQ(0, file[movi.m_vChildren[0].m_uOffset + 8 + unit.size()]); // the pad byte of an odd size

    // idx1 and the .mif list the same chunks where they lie.
    std::vector<SIndexEntry> entries = IndexEntries(file, riff.m_vChildren[2]);
    std::vector<SMediaFileIndexRecord> index = ReadIndex(dir.File("av.mif"));
    ASSERT_EQ(movi.m_vChildren.size(), entries.size());
    ASSERT_EQ(entries.size() + 1, index.size());
    size_t moviType = movi.m_uOffset + 8;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const SChunk& chunk = movi.m_vChildren[i];
        EXPECT_EQ(chunk.m_sId, entries[i].m_sId) << i;
        EXPECT_EQ(chunk.m_uOffset - moviType, entries[i].m_uiOffset) << i;
        EXPECT_EQ(chunk.m_uiSize, entries[i].m_uiLength) << i;
        EXPECT_EQ(i == 0 ? 0x10u : 0u, entries[i].m_uiFlags) << i;
        EXPECT_EQ(chunk.m_uOffset, index[i].m_ullOffset) << i;
        EXPECT_EQ(8 + chunk.m_uiSize + (chunk.m_uiSize & 1), index[i].m_uiSize) << i;
        EXPECT_EQ(chunk.m_sId[3] == 'c' ? SCT_VIDEO_STREAM : SCT_AUDIO_STREAM, index[i].m_iChannel) << i;
    }
    EXPECT_EQ(3u, index[0].m_uiFlags); // key frame with SPS/PPS
    EXPECT_EQ(0u, index[0].m_ullTime);
    // Read as the playback agent reads: every frame but the last is exactly its chunk; the
    // closing record lies after the last header field patched at the close (the video
    // stream's length), so the last frame runs to the end of the file.
    EXPECT_EQ(SCT_END_OF_STREAM, index.back().m_iChannel);
    EXPECT_EQ(strl[1]->Find("strh")->m_uOffset + 8 + 36, index.back().m_ullOffset);
    for (size_t i = 0; i + 2 < index.size(); ++i)
        EXPECT_EQ(index[i].m_uiSize, index[i + 1].m_ullOffset - index[i].m_ullOffset) << i;
}

// The avih period comes from the pictures' own timestamps; counts are per picture.
TEST(AVIFileFormatWriter, MicrosecondsPerFrameFollowTheRealFramePeriod)
{
    struct SCase
    {
        int m_iFrames;
        unsigned long long m_ullStep;
        int m_iDeclaredRate;
        unsigned int m_uiPeriod, m_uiScale, m_uiRate;
    } cases[] = {
        {250, 40000, 25, 40000, 1, 25},         // 250 pictures over 10 s
        {30, 100000, 25, 100000, 100000, 1000000}, // declared 25, sent 10 per second
        {20, 33367, 0, 33367, 33367, 1000000},  // no declared rate
        {1, 0, 25, 40000, 1, 25},               // one picture: the declared period
    };
    for (const SCase& c : cases)
    {
        CTempDir dir;
        CAVIScope writer;
        writer->m_vVideoHeader = AVCC;
        ASSERT_TRUE(writer->Create(dir.WFile("p"), L".avi", L".mif"));
        writer->SetChannels(3, -1, 0);
        writer->m_vcaVideoAttributes.m_iFrameRate = c.m_iDeclaredRate;
        writer->Prepare();
        ASSERT_TRUE(writer->WriteFileHeader());
        for (int i = 0; i < c.m_iFrames; ++i)
            Put(writer.m_pWriter, SCT_VIDEO_STREAM, 500000 + i * c.m_ullStep, Slice(30, i ? 0x41 : 0x65, 1));
        // Older than the first stored picture: not written.
        Put(writer.m_pWriter, SCT_VIDEO_STREAM, 400000, Slice(30, 0x41, 2));
        writer->Close();
        TBytes file = ReadFile(dir.File("p.avi"));
        SChunk riff = ParseRiff(file);
        ASSERT_EQ("AVI ", riff.m_sId);
        EXPECT_EQ(c.m_uiPeriod, U32(file, 32)) << c.m_iFrames;
        EXPECT_EQ(static_cast<unsigned int>(c.m_iFrames), U32(file, 48));
        const SChunk* strh = riff.Find("hdrl")->Find("strl")->Find("strh");
        EXPECT_EQ(c.m_uiScale, U32(file, strh->m_uOffset + 8 + 20)) << c.m_iFrames;
        EXPECT_EQ(c.m_uiRate, U32(file, strh->m_uOffset + 8 + 24)) << c.m_iFrames;
        EXPECT_EQ(static_cast<unsigned int>(c.m_iFrames), U32(file, strh->m_uOffset + 8 + 32));
        EXPECT_EQ(static_cast<size_t>(c.m_iFrames), riff.Find("movi")->m_vChildren.size());
    }
}

// Every size patched at close goes through the scrambling: the scrambled file is the plain
// one XORed with the key at each offset.
TEST(AVIFileFormatWriter, AScrambledFileIsThePlainFileXORedWithTheKey)
{
    CTempDir dir;
    const std::string key = "k3y!";
    for (int scrambled = 0; scrambled < 2; ++scrambled)
    {
        CAVIScope writer;
        writer->m_vVideoHeader = AVCC;
        writer->m_vAudioHeader = ASC;
        ASSERT_TRUE(writer->Create(dir.WFile(scrambled ? "s" : "p"), L".avi", L".mif"));
        writer->SetChannels(3, 0, 0);
        writer->EncryptFile(scrambled != 0, std::wstring(key.begin(), key.end()));
        writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
        writer->m_acaAudioAttributes.m_iSampleRate = 44100;
        writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
        writer->m_vcaVideoAttributes.m_iFrameRate = 10;
        writer->Prepare();
        ASSERT_TRUE(writer->WriteFileHeader());
        for (int i = 0; i < 12; ++i)
        {
            Put(writer.m_pWriter, SCT_VIDEO_STREAM, 100000ull * i, Slice(40 + i, i ? 0x41 : 0x65, 7), i ? 0 : 8);
            Put(writer.m_pWriter, SCT_AUDIO_STREAM, 100000ull * i + 5, Adts(10 + i, 9));
        }
        writer->Close();
    }
    TBytes plain = ReadFile(dir.File("p.avi"));
    TBytes stored = ReadFile(dir.File("s.avi"));
    ASSERT_EQ("AVI ", ParseRiff(plain).m_sId);
    ASSERT_EQ(plain.size(), stored.size());
    for (size_t o = 0; o < stored.size(); ++o)
        stored[o] ^= static_cast<unsigned char>(key[o % key.size()]);
    EXPECT_TRUE(plain == stored);
}

// Headers the hub does not have are made from the attributes and the stream.
TEST(AVIFileFormatWriter, MissingCodecHeadersAreMadeFromTheStream)
{
    CTempDir dir;
    CAVIScope writer;
    Start(writer.m_pWriter, dir.WFile("m"), 0, 0);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 2000, SPS, 0x18);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 2000, PPS, 0x18);
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 2000, Slice(30, 0x65, 2), 8);
    Put(writer.m_pWriter, SCT_AUDIO_STREAM, 3000, Adts(10, 3));
    Put(writer.m_pWriter, SCT_VIDEO_STREAM, 42000, Slice(30, 0x41, 4));
    writer->Close();
    TBytes file = ReadFile(dir.File("m.avi"));
    SChunk riff = ParseRiff(file);
    ASSERT_EQ("AVI ", riff.m_sId);
    std::vector<const SChunk*> strl = riff.Find("hdrl")->All("strl");
    ASSERT_EQ(2u, strl.size());
    const SChunk* strf = strl[0]->Find("strf");
    ASSERT_NE(nullptr, strf);
    // AAC LC, 44,100 Hz, one channel.
    EXPECT_EQ(TBytes({0x12, 0x08}), Bytes(file, strf->m_uOffset + 8 + 18, 2));
    const SChunk* strd = strl[1]->Find("strd");
    ASSERT_NE(nullptr, strd);
    EXPECT_EQ(AVCC, Bytes(file, strd->m_uOffset + 8, AVCC.size()));
    EXPECT_EQ(3u, riff.Find("movi")->m_vChildren.size());
}

// Small limits set by the test stand for 1 GiB and 4 GiB: a packet that would pass one ends
// the file and opens the owner's next file; video comes through the stitcher, which cannot
// hand a frame over twice. No frame is lost and every file is whole.
TEST(AVIFileFormatWriter, APacketPastASizeLimitEndsTheFileAndOpensTheNext)
{
    struct SCase
    {
        const char* m_szName;
        unsigned long long m_ullRiff, m_ullMovi;
    } cases[] = {{"riff", 6000, CAVIFileFormatWriter::MAX_MOVI_SPAN}, {"movi", CAVIFileFormatWriter::MAX_RIFF_SIZE, 4000}};
    for (const SCase& c : cases)
    {
        CTempDir dir;
        CAVIScope writer;
        writer->m_vVideoHeader = AVCC;
        writer->m_vAudioHeader = ASC;
        writer->SetSizeLimits(c.m_ullRiff, c.m_ullMovi);
        CMediaPacketsStitcher stitcher;
        stitcher.SetStreamWriter(writer.m_pWriter);
        int files = 0;
        auto open = [&]() {
            ++files;
            Start(writer.m_pWriter, dir.WFile("f" + std::to_string(files)), 0, 0);
        };
        // The owner's way: after each packet, a file the writer ended is followed by the next.
        auto next = [&]() {
            if (!writer->IsValid())
                open();
        };
        open();
        unsigned int sequence = 0;
        int video = 0, audio = 0;
        for (int i = 0; i < 60; ++i)
        {
            unsigned long long t = 40000ull * i;
            std::vector<TBytes> units;
            if (i % 10 == 0)
                units = {SPS, PPS};
            units.push_back(Slice(i % 10 ? 200 + i : 1500, i % 10 ? 0x41 : 0x65, static_cast<unsigned char>(i)));
            for (const TBytes& unit : units)
            {
                unsigned flags = (unit[4] & 0x1F) >= 5 ? 8 : 0;
                writer->m_esctCurrentChannel = SCT_VIDEO_STREAM;
                writer->m_ullCurrentTimestamp = t;
                writer->m_uiCurrentFlags = flags;
                for (size_t o = 0; o < unit.size(); o += 400)
                {
                    SMediaPacket fragment;
                    fragment.m_uiPacketIndex = sequence++;
                    fragment.m_uiFlags = flags | (o == 0 ? 1u : 0u) | (o + 400 >= unit.size() ? 2u : 0u);
                    fragment.m_ullTimestamp = t;
                    fragment.m_pPayload = const_cast<unsigned char*>(unit.data() + o);
                    fragment.m_iPayloadLength = static_cast<int>(std::min<size_t>(400, unit.size() - o));
                    ASSERT_TRUE(stitcher.HandleMediaPacket(fragment)) << c.m_szName << " " << i;
                }
                next();
            }
            TBytes sound = Adts(90, static_cast<unsigned char>(i));
            ASSERT_EQ(static_cast<int>(sound.size()), Put(writer.m_pWriter, SCT_AUDIO_STREAM, t + 20000, sound));
            next();
            ++video;
            ++audio;
        }
        // A packet left over from the last full file opens the last file.
        Put(writer.m_pWriter, SCT_AUDIO_STREAM, 40000ull * 60, Adts(10, 1));
        ++audio;
        writer->Close();
        stitcher.SetStreamWriter(nullptr);
        ASSERT_GE(files, 3) << c.m_szName;
        int storedVideo = 0, storedAudio = 0, openedAtKey = 0;
        for (int n = 1; n <= files; ++n)
        {
            TBytes file = ReadFile(dir.File("f" + std::to_string(n) + ".avi"));
            SChunk riff = ParseRiff(file);
            ASSERT_EQ("AVI ", riff.m_sId) << c.m_szName << " file " << n;
            EXPECT_LE(riff.m_uiSize, c.m_ullRiff) << n;
            const SChunk* movi = riff.Find("movi");
            ASSERT_NE(nullptr, movi) << n;
            EXPECT_LE(movi->m_uiSize, c.m_ullMovi) << n;
            std::vector<SIndexEntry> entries = IndexEntries(file, *riff.Find("idx1"));
            ASSERT_EQ(movi->m_vChildren.size(), entries.size()) << n;
            for (const SChunk& chunk : movi->m_vChildren)
                ++(chunk.m_sId == "01dc" ? storedVideo : storedAudio);
            // A key picture carries its parameter sets, in whichever file it landed.
            for (const SChunk& chunk : movi->m_vChildren)
                if (chunk.m_sId == "01dc" && chunk.m_uiSize > 1000)
                {
                    EXPECT_EQ(SPS, Bytes(file, chunk.m_uOffset + 8, SPS.size())) << c.m_szName << " file " << n;
                    if (&chunk == &movi->m_vChildren.front())
                        ++openedAtKey;
                }
        }
        // Key pictures are the largest packets: some file was ended by one.
        EXPECT_GE(openedAtKey, 1) << c.m_szName;
        EXPECT_EQ(video, storedVideo) << c.m_szName;
        EXPECT_EQ(audio, storedAudio) << c.m_szName;
    }
}

TEST(AVIFileFormatWriterMedia, H264AndAACFromDevicePacketsAreReadBackFrameForFrame)
{
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    CTempDir dir;
    CMadeMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;

    CAVIScope writer;
    writer->m_vVideoHeader = media.m_vAvcC;
    writer->m_vAudioHeader = media.m_vASC;
    ASSERT_TRUE(writer->Create(dir.WFile("rec"), L".avi", L".mif"));
    writer->SetChannels(4, 0, 0);
    writer->m_acaAudioAttributes.m_emcCodec = EMC_AAC_AUDIO;
    writer->m_acaAudioAttributes.m_iSampleRate = 44100;
    writer->m_acaAudioAttributes.m_iNumberOfChannels = 1;
    writer->m_acaAudioAttributes.m_iBitrate = 64000;
    writer->m_vcaVideoAttributes.m_emcCodec = EMC_H264_VIDEO;
    writer->m_vcaVideoAttributes.m_iFrameRate = 10;
    writer->m_vcaVideoAttributes.m_visImageSize = {160, 120};
    writer->SetSignFile(true);
    writer->SetSignaturePassPhrase("avi-test-pass-phrase-0123456789");
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    media.Feed(writer.m_pWriter);
    EXPECT_EQ(0, writer->GetWriteErrors());
    writer->Close();

    const std::string avi = dir.File("rec.avi");
    TBytes file = ReadFile(avi);
    SChunk riff = ParseRiff(file);
    ASSERT_EQ("AVI ", riff.m_sId);
    EXPECT_EQ(100000u, U32(file, 32));
    EXPECT_EQ(30u, U32(file, 48));

    int status = 0;
    std::string probe = Output("ffprobe -v error -show_streams -show_format -count_frames " + tooltest::Quote(avi),
                               &status);
    ASSERT_EQ(0, status) << probe;
    EXPECT_EQ(std::string::npos, probe.find(" @ 0x")) << probe;
    EXPECT_EQ("h264", ProbeField(probe, "video", "codec_name"));
    EXPECT_EQ("aac", ProbeField(probe, "audio", "codec_name"));
    EXPECT_EQ("160", ProbeField(probe, "video", "width"));
    EXPECT_EQ("10/1", ProbeField(probe, "video", "r_frame_rate"));
    EXPECT_EQ(std::to_string(media.m_iVideoFrames), ProbeField(probe, "video", "nb_frames"));
    EXPECT_EQ(std::to_string(media.m_iVideoFrames), ProbeField(probe, "video", "nb_read_frames"));
    EXPECT_EQ(std::to_string(media.m_iAudioFrames), ProbeField(probe, "audio", "nb_read_frames"));
    EXPECT_NEAR(3.0, std::stod(ProbeField(probe, "video", "duration")), 0.01) << probe;
    EXPECT_NEAR(3.0, FormatDuration(probe), 0.1) << probe;

    ASSERT_NO_FATAL_FAILURE(ExpectFramesOfTheSource(dir, avi));

    // The signature of the finished file.
    EXPECT_TRUE(SignatureMatches(file, dir.File("rec.sig"), "avi-test-pass-phrase-0123456789"));

    REQUIRE_TOOL("mediainfo", "mediainfo");
    EXPECT_EQ("AVC 30\n|AAC\n", MediaInfoFormats(avi, "%Format% %FrameCount%"));
    REQUIRE_TOOL("gst-discoverer-1.0", "gstreamer1.0-plugins-base-apps");
    ExpectDiscovered(avi, "AAC");
}

// Every packetisation a device may use gives one chunk per picture: a picture sent with its
// parameter sets in one packet is its own chunk, not merged into the next one.
TEST(AVIFileFormatWriterMedia, EachPacketisationOfThePicturesIsRecordedWhole)
{
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    CTempDir dir;
    for (const SPacketisation& packetisation : Packetisations())
    {
        SCOPED_TRACE(packetisation.m_szName);
        CMadeMedia media;
        std::string why;
        if (!MakeMedia(dir, packetisation, media, why))
            GTEST_SKIP() << why;
        CAVIScope writer;
        writer->m_vVideoHeader = media.m_vAvcC;
        writer->m_vAudioHeader = media.m_vASC;
        Start(writer.m_pWriter, dir.WFile("p"), 0, 0);
        writer->m_vcaVideoAttributes.m_iFrameRate = 10;
        writer->m_vcaVideoAttributes.m_visImageSize = {160, 120};
        writer->Prepare();
        media.Feed(writer.m_pWriter);
        writer->Close();

        const std::string avi = dir.File("p.avi");
        EXPECT_TRUE(DecodesWithoutError(avi));
        std::string probe = Output("ffprobe -v error -show_streams " + tooltest::Quote(avi));
        EXPECT_EQ("30", ProbeField(probe, "video", "nb_frames")) << probe;
        ASSERT_NO_FATAL_FAILURE(ExpectFramesOfTheSource(dir, avi));
    }
}

// Linear PCM and G.711 audio carry the WAVE format of their codec and are timed by their
// samples: ffprobe names the codec, and the decoded audio is the source's, for the source's
// duration.
TEST(AVIFileFormatWriterMedia, PCMAndG711AudioCarryTheirWaveFormat)
{
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    struct SCase
    {
        EMediaCodec m_emcCodec;
        const char* m_szEncoder;
        const char* m_szRaw;
        int m_iBytes;
        unsigned m_uiTag;
        const char* m_szName;
    };
    const SCase cases[] = {
        {EMC_PCMA_AUDIO, "pcm_alaw", "alaw", 1, 6, "pcm_alaw"},
        {EMC_PCMU_AUDIO, "pcm_mulaw", "mulaw", 1, 7, "pcm_mulaw"},
        {EMC_PCM_AUDIO, "pcm_s16le", "s16le", 2, 1, "pcm_s16le"},
    };
    CTempDir dir;
    CMadeMedia media;
    std::string why;
    if (!media.Make(dir, why))
        GTEST_SKIP() << why;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        const std::string raw = dir.File(std::string("a.") + c.m_szRaw);
        ASSERT_EQ(0, tooltest::Run("ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 "
                                   "-ac 1 -c:a " + std::string(c.m_szEncoder) + " -f " + c.m_szRaw + " " +
                                   tooltest::Quote(raw)));
        TBytes samples = ReadFile(raw);
        ASSERT_EQ(24000u * c.m_iBytes, samples.size());
        // The video of the made media, and 20 ms audio packets.
        std::vector<SDevicePacket> packets;
        for (const SDevicePacket& p : media.m_vPackets)
            if (p.m_esctChannel == SCT_VIDEO_STREAM)
                packets.push_back(p);
        const size_t packet = 160u * static_cast<size_t>(c.m_iBytes);
        for (size_t o = 0; o < samples.size(); o += packet)
            packets.push_back({SCT_AUDIO_STREAM, o / packet * 20000ULL, 0,
                               TBytes(samples.begin() + static_cast<long>(o),
                                      samples.begin() + static_cast<long>(o + packet))});
        std::stable_sort(packets.begin(), packets.end(), [](const SDevicePacket& a, const SDevicePacket& b) {
            return a.m_ullTimestamp < b.m_ullTimestamp;
        });
        CMadeMedia g711 = media;
        g711.m_vPackets = packets;

        CAVIScope writer;
        writer->m_vVideoHeader = media.m_vAvcC;
        Start(writer.m_pWriter, dir.WFile(c.m_szRaw), 0, 0);
        writer->m_acaAudioAttributes.m_emcCodec = c.m_emcCodec;
        writer->m_acaAudioAttributes.m_iSampleRate = 8000;
        writer->m_acaAudioAttributes.m_iChannelSampleSize = c.m_iBytes;
        writer->m_acaAudioAttributes.m_iBitrate = 64000 * c.m_iBytes;
        writer->m_vcaVideoAttributes.m_iFrameRate = 10;
        writer->m_vcaVideoAttributes.m_visImageSize = {160, 120};
        writer->Prepare();
        g711.Feed(writer.m_pWriter);
        writer->Close();

        const std::string avi = dir.File(std::string(c.m_szRaw) + ".avi");
        TBytes file = ReadFile(avi);
        SChunk riff = ParseRiff(file);
        ASSERT_EQ("AVI ", riff.m_sId);
        const SChunk* strf = riff.Find("hdrl")->All("strl")[0]->Find("strf");
        ASSERT_NE(nullptr, strf);
        size_t f = strf->m_uOffset + 8;
        EXPECT_EQ(c.m_uiTag, U16(file, f));
        EXPECT_EQ(8000u * c.m_iBytes, U32(file, f + 8));       // bytes per second
        EXPECT_EQ(static_cast<unsigned>(c.m_iBytes), U16(file, f + 12)); // block align
        EXPECT_EQ(8u * c.m_iBytes, U16(file, f + 14));           // bits per sample

        EXPECT_TRUE(DecodesWithoutError(avi));
        std::string probe = Output("ffprobe -v error -show_streams -count_packets " + tooltest::Quote(avi));
        EXPECT_EQ(c.m_szName, ProbeField(probe, "audio", "codec_name")) << probe;
        EXPECT_EQ("8000", ProbeField(probe, "audio", "sample_rate")) << probe;
        // Timed by samples: the last 20 ms packet begins at 2.98 s.
        std::string times = Output("ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 " +
                                   tooltest::Quote(avi));
        ASSERT_GT(times.size(), 9u);
        EXPECT_EQ("2.980000\n", times.substr(times.size() - 9)) << times.substr(0, 200);
        const std::string md5 = " -map 0:a -f md5 - 2>/dev/null";
        EXPECT_EQ(Output("ffmpeg -v error -nostdin -f " + std::string(c.m_szRaw) + " -ar 8000 -ac 1 -i " +
                         tooltest::Quote(raw) + md5),
                  Output("ffmpeg -v error -nostdin -i " + tooltest::Quote(avi) + md5));
        EXPECT_EQ(FrameHashes(dir.File("v.h264"), "v"), FrameHashes(avi, "v"));
    }
}

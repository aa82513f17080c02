/*
 * Writes H.264 video and audio packets as an AVI file: headers, a "movi" list of chunks, and an
 * "idx1" index made at the end from a separate index file. Write remembers codec parameters and
 * holds back NAL units without a slice; WriteUnit asks Fits whether the packet has room and passes
 * it to SplitMultiFramePacket. WriteDelayedPacket writes the stream headers before its first
 * chunk. Sizes, counts and the frame period are known only at the end, so Close fills them in, in
 * a fixed order. A packet without room closes the file and waits in m_vCarried for the next one.
 */
#include "Recording/AVIFileFormatWriter.h"

#include "Recording/MediaFileIndexRecord.h"
#include "Runtime/BytePacking.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Wire/AVCDecoderConfigurationRecord.h"
#include "Wire/H264NalUnits.h"

#include <cstring>

namespace
{
const int AVIH_SIZE = 56;
const int STRH_SIZE = 56;
const int BITMAPINFO_SIZE = 40;
const int WAVEFORMAT_SIZE = 18;
// Chunk header and index entry of one stored frame.
const unsigned long long CHUNK_OVERHEAD = 8 + 16;
// Absolute file offsets: 12 bytes of RIFF header, 12 of the "hdrl" list header and 8 of the avih
// chunk header put the first field at 32, and the frame count follows four fields later at 48.
// Anything added in front of them in WriteFileHeader or WriteAVIHeader moves both.
const unsigned long long AVIH_MICROSECONDS_POSITION = 32;
const unsigned long long AVIH_FRAMES_POSITION = 48;
// These three count from the "strh" code, whose position WriteStreamList saves: 8 bytes of chunk
// header and 20 bytes of fields lie before the scale.
const unsigned long long STRH_SCALE = 28;
const unsigned long long STRH_RATE = 32;
const unsigned long long STRH_LENGTH = 40;
const int INDEX_BATCH = 4096;

// Collects RIFF fields in memory, lowest byte first whatever the host's byte order:
// U32(0x12345678) appends 78 56 34 12. Code reads exactly four characters.
class CLittleEndian
{
public:
    void U8(unsigned int v) { m_v.push_back(static_cast<unsigned char>(v)); }
    void U16(unsigned int v)
    {
        U8(v);
        U8(v >> 8);
    }
    void U32(unsigned int v)
    {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void Code(const char* code) { m_v.insert(m_v.end(), code, code + 4); }
    void Bytes(const unsigned char* p, size_t n) { m_v.insert(m_v.end(), p, p + n); }
    void Zeros(size_t n) { m_v.insert(m_v.end(), n, 0); }
    std::vector<unsigned char> m_v;
};

// The codec's name from the codec table over four spaces, a zero byte after a shorter name.
void CodecCode(EMediaCodec codec, char code[4])
{
    // A three-letter name is followed by a zero byte, a two-letter name by a zero byte and one
    // space. A codec without a name in the table gives a zero byte and three spaces.
    std::memset(code, ' ', 4);
    const wchar_t* name = L"";
    for (const auto& row : g_MediaCodecEnums)
        if (row.m_eValue == codec && row.m_szName)
            name = row.m_szName;
    size_t n = 0;
    for (; n < 4 && name[n]; ++n)
        code[n] = static_cast<char>(name[n]);
    if (n < 4)
        code[n] = 0;
}

// Start code length in front of an H.264 NAL unit: 4, 3 or 0 (none).
int StartCodeLength(const unsigned char* p, int length)
{
    if (length >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return 4;
    if (length >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    return 0;
}

unsigned long long ChunkCost(unsigned long long length)
{
    // Odd data is followed by a fill byte: 5 bytes cost 5 + 1 + 24 = 30, the same as 6 bytes.
    return length + (length & 1) + CHUNK_OVERHEAD;
}

// What the base's split makes of an audio packet, in chunks and index entries.
unsigned long long AudioPacketCost(const unsigned char* p, int remaining)
{
    unsigned long long cost = 0;
    // Steps from one ADTS frame to the next. Data without the sync bits counts as one chunk up to
    // the end of the packet; a cut header or an impossible frame length ends the count with what
    // came before it.
    while (remaining > 0)
    {
        bool sync = remaining >= 4 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0;
        if (!sync)
            return cost + ChunkCost(static_cast<unsigned long long>(remaining));
        if (remaining < 6)
            return cost;
        // The 13-bit ADTS frame length, header included, is spread over three bytes: with 0 in the
        // low two bits of p[3], 0x2E in p[4] and 0x7F in p[5] it is 368 + 3 = 371.
        int frame = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
        if (frame == 0 || frame > remaining)
            return cost;
        cost += ChunkCost(static_cast<unsigned long long>(frame));
        p += frame;
        remaining -= frame;
    }
    return cost;
}

std::string Utf8(const std::wstring& text)
{
    std::string out;
    if (!text.empty())
        mu::ConvertString(text.c_str(), static_cast<int>(text.size()), out);
    return out;
}

// The WAVE format of an audio channel: tag, block align (0 for frame-based AAC), bits per
// sample and bytes per second.
struct SWaveFormat
{
    unsigned int m_uiTag;
    unsigned int m_uiBlockAlign;
    unsigned int m_uiBitsPerSample;
    unsigned int m_uiBytesPerSecond;
};

// A block align of 0 marks frame-based audio for WriteStreamList and UpdateAVIHeader. 16-bit
// stereo PCM at 48000 gives tag 1, align 4, 16 bits and 192000 bytes per second. An unset channel
// count is taken as one, an unset PCM sample size as two bytes.
SWaveFormat WaveFormatOf(const SAudioChannelAttributes& attributes)
{
    const unsigned int channels =
        attributes.m_iNumberOfChannels > 0 ? static_cast<unsigned int>(attributes.m_iNumberOfChannels) : 1;
    const unsigned int rate = attributes.m_iSampleRate > 0 ? static_cast<unsigned int>(attributes.m_iSampleRate) : 0;
    unsigned int bytes = 0, tag = 0;
    switch (attributes.m_emcCodec)
    {
    case EMC_AAC_AUDIO:
        return {255, 0, 16, 0};
    case EMC_PCM_AUDIO:
        // WAVE_FORMAT_PCM, little-endian samples of the channel's size.
        tag = 1;
        bytes = attributes.m_iChannelSampleSize > 0 ? static_cast<unsigned int>(attributes.m_iChannelSampleSize) : 2;
        break;
    case EMC_PCMA_AUDIO:
        tag = 6; // WAVE_FORMAT_ALAW
        bytes = 1;
        break;
    case EMC_PCMU_AUDIO:
        tag = 7; // WAVE_FORMAT_MULAW
        bytes = 1;
        break;
    default:
        return {0, 0, 16, 0};
    }
    return {tag, channels * bytes, bytes * 8, rate * channels * bytes};
}

// The place in the table is the sampling frequency index used by AudioSpecificConfig and ADTS, so
// the order must stay: 44100 gives 4. FillMissingHeaders cannot build a header from -1.
int SampleRateIndex(int rate)
{
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == rate)
            return i;
    return -1;
}
} // namespace

CAVIFileFormatWriter::CAVIFileFormatWriter()
{
    Reset();
}

// Clears what belongs to one file. m_vCarried and the SPS and PPS seen are left alone, because
// Close also runs between two files of one recording and the next file still needs them.
void CAVIFileFormatWriter::Reset()
{
    m_vSections.clear();
    m_ullVideoStrhPosition = 0;
    m_ullAudioStrhPosition = 0;
    m_ullMoviPosition = 0;
    m_iStreamCount = 0;
    m_iAudioStreamNumber = -1;
    m_iVideoStreamNumber = -1;
    m_vOddChunks.clear();
    m_ullPeriodFirst = m_ullPeriodLast = 0;
    m_iPeriodFrames = 0;
    m_iIndexedVideo = m_iIndexedAudio = 0;
    m_ullIndexedAudioBytes = 0;
    m_bSeenADTS = false;
    m_bHeaderWarned = false;
}

bool CAVIFileFormatWriter::WriteFourCC(const char* code)
{
    return WriteMediaFile(code, 4) == 4;
}

// Remembers where the size field stands and fills it with zeros until PopLengthPrefixedSection
// knows the size. Sections nest, so the one opened last is closed first.
bool CAVIFileFormatWriter::PushLengthPrefixedSection()
{
    m_vSections.push_back(GetLastMediaFilePosition());
    const unsigned char zero[4] = {0, 0, 0, 0};
    return WriteMediaFile(zero, 4) == 4;
}

// The size counts what lies behind the size field: a field at 16 and a file end at 3000 give 3000
// - 16 - 4 = 2980. Without an open section nothing is written and the result is false.
bool CAVIFileFormatWriter::PopLengthPrefixedSection()
{
    if (m_vSections.empty())
        return false;
    unsigned long long p = m_vSections.back();
    m_vSections.pop_back();
    unsigned long long c = GetLastMediaFilePosition();
    if (c < p + 4)
        return false;
    unsigned char size[4];
    mu::IntToFourBytesLE(static_cast<unsigned int>(c - p - 4), size);
    bool written = SetMediaFilePosition(p) && WriteMediaFile(size, 4) == 4;
    // The position returns to the end even when the patch failed, so that later writes do not land
    // inside the file.
    return SetMediaFilePosition(c) && written;
}

int CAVIFileFormatWriter::PopAllLengthPrefixedSections()
{
    int popped = 0;
    while (PopLengthPrefixedSection())
        ++popped;
    return popped;
}

// Leaves two sections open: the RIFF section, which lasts until Close, and the "hdrl" list, which
// WriteAVIChannelHeaders ends when the codec headers are known.
bool CAVIFileFormatWriter::WriteFileHeader()
{
    bool ok = WriteFourCC("RIFF") && PushLengthPrefixedSection() && WriteFourCC("AVI ");
    return ok && WriteAVIHeader();
}

bool CAVIFileFormatWriter::WriteAVIHeader()
{
    if (!WriteFourCC("LIST") || !PushLengthPrefixedSection() || !WriteFourCC("hdrl"))
        return false;
    unsigned int bytesPerSecond = 0;
    // Bit rates are turned into bytes per second: 800000 >> 3 is 100000.
    if (m_bHasVideo)
        bytesPerSecond += static_cast<unsigned int>(m_vcaVideoAttributes.m_iBitrate) >> 3;
    if (m_bHasAudio)
        bytesPerSecond += static_cast<unsigned int>(m_acaAudioAttributes.m_iBitrate) >> 3;
    CLittleEndian avih;
    avih.Code("avih");
    avih.U32(AVIH_SIZE);
    avih.U32(0); // microseconds per frame, patched at close
    avih.U32(bytesPerSecond);
    avih.U32(2); // granularity
    avih.U32(0); // flags
    avih.U32(0); // total frames, patched at close
    avih.U32(0); // initial frames
    avih.U32((m_bHasVideo ? 1u : 0u) + (m_bHasAudio ? 1u : 0u));
    avih.U32(0); // suggested buffer size
    avih.U32(m_bHasVideo ? static_cast<unsigned int>(m_vcaVideoAttributes.m_visImageSize.m_iWidth) : 0);
    avih.U32(m_bHasVideo ? static_cast<unsigned int>(m_vcaVideoAttributes.m_visImageSize.m_iHeight) : 0);
    avih.Zeros(16);
    int size = static_cast<int>(avih.m_v.size());
    return WriteMediaFile(avih.m_v.data(), size) == size;
}

// Makes missing codec headers from what Write has seen: the first ADTS header, or else the
// channel's attributes, for audio, and the latest SPS and PPS for video. Headers already there are
// not touched. It reports nothing; the caller looks at the header sizes afterwards.
void CAVIFileFormatWriter::FillMissingHeaders()
{
    bool warn = false;
    if (m_bHasAudio && m_acaAudioAttributes.m_emcCodec == EMC_AAC_AUDIO && m_iAudioHeaderSize <= 0)
    {
        // AudioSpecificConfig: object type, sampling frequency index, channel configuration.
        int type = 2, index = SampleRateIndex(m_acaAudioAttributes.m_iSampleRate);
        int channels = m_acaAudioAttributes.m_iNumberOfChannels;
        if (m_bSeenADTS)
        {
            // ADTS stores the object type minus one, and the channel number lies across two bytes.
            // 0x50 followed by 0x80 gives type 2, index 4 and 2 channels.
            type = (m_aucADTS[2] >> 6) + 1;
            index = (m_aucADTS[2] >> 2) & 0x0F;
            channels = ((m_aucADTS[2] & 1) << 2) | (m_aucADTS[3] >> 6);
        }
        // Outside these ranges no header is made, and WriteAVIChannelHeaders then fails.
        if (index >= 0 && index < 13 && channels > 0 && channels < 8)
        {
            // Five bits of type, four of index and four of channels stand above three zero bits:
            // type 2, index 4 and 2 channels give 4096 + 512 + 16 = 0x1210.
            unsigned int config = static_cast<unsigned int>((type << 11) | (index << 7) | (channels << 3));
            unsigned char* asc = m_mbpAudioHeader.Resize(2);
            if (asc)
            {
                asc[0] = static_cast<unsigned char>(config >> 8);
                asc[1] = static_cast<unsigned char>(config);
                m_iAudioHeaderSize = 2;
                warn = true;
            }
        }
    }
    if (m_bHasVideo && m_iVideoHeaderSize <= 0)
    {
        std::vector<unsigned char> built = mu::MakeAVCDecoderConfigurationRecord(
            m_mbpSeenSPS.GetData(), m_mbpSeenSPS.GetSize(), m_mbpSeenPPS.GetData(), m_mbpSeenPPS.GetSize());
        // An empty record leaves m_iVideoHeaderSize as it was, so the caller sees that the header
        // is still missing.
        unsigned char* record = built.empty() ? nullptr : m_mbpVideoHeader.Resize(static_cast<unsigned>(built.size()));
        if (record)
        {
            std::memcpy(record, built.data(), built.size());
            m_iVideoHeaderSize = static_cast<int>(built.size());
            warn = true;
        }
    }
    // One warning per file, since Reset clears the flag when the file is closed.
    if (warn && !m_bHeaderWarned)
    {
        m_bHeaderWarned = true;
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "AVI recorder made the codec headers of %ls from the stream", m_wsBasePath.c_str());
    }
}

bool CAVIFileFormatWriter::WriteAVIChannelHeaders()
{
    // Only AAC audio has a codec header.
    bool audioHeader = m_bHasAudio && m_acaAudioAttributes.m_emcCodec == EMC_AAC_AUDIO;
    if (!VerifyStreamHeadersAvailable(audioHeader, m_bHasVideo))
    {
        FillMissingHeaders();
        // No stream list has been written at this point, so WriteDelayedPacket can try again with
        // a later packet, when the parameters may have arrived.
        if ((audioHeader && m_iAudioHeaderSize <= 0) || (m_bHasVideo && m_iVideoHeaderSize <= 0))
            return false;
    }
    // Audio goes first, so with both channels it is stream 0 and video is stream 1. The chunk
    // names are made from these numbers.
    if (m_bHasAudio && !WriteStreamList(true))
        return false;
    if (m_bHasVideo && !WriteStreamList(false))
        return false;
    // Ends the "hdrl" list that WriteAVIHeader left open.
    return PopLengthPrefixedSection();
}

// Builds the stream's list in memory and writes it in one go. The stream number and the position
// for later patches are set only when that write succeeded.
bool CAVIFileFormatWriter::WriteStreamList(bool audio)
{
    if (!WriteFourCC("LIST") || !PushLengthPrefixedSection() || !WriteFourCC("strl"))
        return false;
    unsigned long long strh = GetLastMediaFilePosition();
    const SMediaChannelAttributes& attributes =
        audio ? static_cast<const SMediaChannelAttributes&>(m_acaAudioAttributes) : m_vcaVideoAttributes;
    char code[4];
    CodecCode(attributes.m_emcCodec, code);
    // Sample-based audio (linear PCM, G.711) counts blocks of one sample of every channel.
    SWaveFormat wave = WaveFormatOf(m_acaAudioAttributes);
    bool blocks = audio && wave.m_uiBlockAlign > 0;
    CLittleEndian list;
    list.Code("strh");
    list.U32(STRH_SIZE);
    list.Code(audio ? "auds" : "vids");
    list.Code(code);
    list.U32(0);                    // flags
    list.U16(0);                    // priority
    list.U16(0);                    // language
    list.U32(0);                    // initial frames
    // Rate divided by scale is the number of units per second: 192000 / 4 = 48000 blocks for
    // 16-bit stereo PCM, and 48000 / 1024 = 46.875 frames for AAC at 48000.
    if (blocks)
    {
        list.U32(wave.m_uiBlockAlign); // scale
        list.U32(wave.m_uiBytesPerSecond);
    }
    else
    {
        list.U32(audio ? 1024 : 1); // scale
        list.U32(static_cast<unsigned int>(audio ? m_acaAudioAttributes.m_iSampleRate
                                                 : m_vcaVideoAttributes.m_iFrameRate));
    }
    list.U32(0);                    // start
    list.U32(0);                    // length, patched at close
    list.U32(0);                    // suggested buffer size
    list.U32(0xFFFFFFFFu);          // quality
    list.U32(blocks ? wave.m_uiBlockAlign : 0); // sample size
    list.Zeros(8);                  // frame rectangle
    if (audio)
    {
        int n = m_iAudioHeaderSize > 0 ? m_iAudioHeaderSize : 0;
        list.Code("strf");
        // The fill byte after an odd codec header is not counted here. A two-byte
        // AudioSpecificConfig gives 18 + 2 = 20.
        list.U32(static_cast<unsigned int>(WAVEFORMAT_SIZE + n));
        list.U16(wave.m_uiTag);
        list.U16(static_cast<unsigned int>(m_acaAudioAttributes.m_iNumberOfChannels));
        list.U32(static_cast<unsigned int>(m_acaAudioAttributes.m_iSampleRate));
        list.U32(blocks ? wave.m_uiBytesPerSecond : static_cast<unsigned int>(m_acaAudioAttributes.m_iBitrate) >> 3);
        list.U16(wave.m_uiBlockAlign);
        list.U16(wave.m_uiBitsPerSample);
        list.U16(static_cast<unsigned int>(n));
        list.Bytes(m_mbpAudioHeader.GetData(), static_cast<size_t>(n));
        if (n & 1)
            list.U8(0);
    }
    else
    {
        list.Code("strf");
        list.U32(BITMAPINFO_SIZE);
        // The first 40 is the chunk's size, this one the size field inside the bitmap header
        // itself.
        list.U32(BITMAPINFO_SIZE);
        list.U32(static_cast<unsigned int>(m_vcaVideoAttributes.m_visImageSize.m_iWidth));
        list.U32(static_cast<unsigned int>(m_vcaVideoAttributes.m_visImageSize.m_iHeight));
        list.U16(1);  // planes
        list.U16(24); // bit count
        list.Bytes(reinterpret_cast<const unsigned char*>(code), 4);
        list.Zeros(20);
        int n = m_iVideoHeaderSize > 0 ? m_iVideoHeaderSize : 0;
        if (n > 0)
        {
            // The size counts the fill byte of an odd record: readers that take "H264" skip
            // the chunk by its size alone.
            list.Code("strd");
            list.U32(static_cast<unsigned int>(n + (n & 1)));
            list.Bytes(m_mbpVideoHeader.GetData(), static_cast<size_t>(n));
            if (n & 1)
                list.U8(0);
        }
    }
    std::string name = Utf8(attributes.m_wsName);
    if (!name.empty())
    {
        list.Code("strn");
        // Counts the closing zero but not the fill byte: "Gate" has size 5 and one fill byte,
        // "Cam" has size 4 and none.
        list.U32(static_cast<unsigned int>(name.size() + 1));
        list.Bytes(reinterpret_cast<const unsigned char*>(name.data()), name.size());
        list.U8(0);
        if ((name.size() + 1) & 1)
            list.U8(0);
    }
    int size = static_cast<int>(list.m_v.size());
    if (WriteMediaFile(list.m_v.data(), size) != size)
        return false;
    if (audio)
    {
        m_ullAudioStrhPosition = strh;
        m_iAudioStreamNumber = m_iStreamCount++;
    }
    else
    {
        m_ullVideoStrhPosition = strh;
        m_iVideoStreamNumber = m_iStreamCount++;
    }
    return PopLengthPrefixedSection();
}

// Estimates for Fits how much the headers will still take. It counts both channels even if the
// file has one, and four bytes for each character of a name, so as not to come out too small.
unsigned long long CAVIFileFormatWriter::HeaderBytesToCome() const
{
    if (m_bHeadersWritten)
        return 0;
    // Two lists of fixed fields, the codec headers (or what the stream gives for them), the
    // names and the "movi" list header.
    unsigned long long bytes = 12 + 2 * (12 + 8 + STRH_SIZE + 8 + BITMAPINFO_SIZE + 8 + 2);
    bytes += static_cast<unsigned long long>(m_iAudioHeaderSize > 0 ? m_iAudioHeaderSize : 2) + 1;
    // Where the record is still to be built, 11 bytes are allowed for the fields around its SPS
    // and PPS.
    bytes += static_cast<unsigned long long>(m_iVideoHeaderSize > 0 ? m_iVideoHeaderSize
                                                                    : 11 + m_mbpSeenSPS.GetSize() + m_mbpSeenPPS.GetSize()) + 1;
    bytes += 4 * (m_acaAudioAttributes.m_wsName.size() + m_vcaVideoAttributes.m_wsName.size()) + 16;
    return bytes;
}

// True when the file, if it were closed right after a packet of this cost, would keep both limits:
// the RIFF size and the span from the "movi" code on. What is not in the file yet has to be
// counted too: headers, pending packets and the index.
bool CAVIFileFormatWriter::Fits(unsigned long long cost)
{
    unsigned long long position = GetLastMediaFilePosition();
    unsigned long long pending = 0;
    if (m_pPendingBuffer && m_esctPendingChannel != SCT_UNDEFINED)
    {
        // Each pending record has a 16-byte header and becomes at most its data, a pad byte,
        // a chunk header and an index entry.
        unsigned long long readable = static_cast<unsigned long long>(m_pPendingBuffer->GetReadQueueLength());
        // A record of 16 + n bytes becomes at most n + 25, which is 9 more. The growth is largest
        // in proportion for an empty record, and the formula covers that case exactly: 16 + (144 +
        // 15) / 16 = 25.
        pending = readable + (readable * 9 + 15) / 16;
    }
    unsigned long long end = position + HeaderBytesToCome() + pending + cost;
    // Adds the 8-byte "idx1" header and 16 bytes for each chunk indexed so far, and takes off the
    // 8 bytes at the file's start that a RIFF size leaves out.
    unsigned long long riff = end + 8 + 16ULL * m_vOddChunks.size() - 8;
    unsigned long long movi = m_bHeadersWritten ? m_ullMoviPosition : position;
    return riff <= m_ullMaxRIFFSize && end - movi <= m_ullMaxMoviSpan;
}

void CAVIFileFormatWriter::EndFileAtLimit()
{
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_STATUS,
                    "AVI file %ls is full at %llu bytes; the recording goes on in a new file", m_wsBasePath.c_str(),
                    GetLastMediaFilePosition());
    // The NAL units waiting for a slice open the next file.
    std::vector<unsigned char> waiting;
    // Close empties the waiting units and their flags, so both are set aside before it and put
    // back after.
    waiting.swap(m_vWaitingNAL);
    unsigned int flags = m_uiWaitingFlags;
    Close();
    m_vWaitingNAL.swap(waiting);
    m_uiWaitingFlags = flags;
}

// Gives length when the packet was taken, which includes waiting for a slice and being carried to
// the next file, and 0 when it was refused or dropped.
int CAVIFileFormatWriter::Write(const void* data, int length)
{
    if (!data || length <= 0 || !IsValid())
        return 0;
    // Packets left over from a full file go in before the new one, which keeps the order of the
    // recording.
    if (!m_vCarried.empty())
        WriteCarriedPackets();
    const auto* p = static_cast<const unsigned char*>(data);
    if (m_esctCurrentChannel == SCT_VIDEO_STREAM)
    {
        int start = StartCodeLength(p, length);
        // A packet may hold several units (SPS, PPS and the IDR slice of one picture).
        std::vector<mu::SNalUnit> units;
        // Only data that begins with a start code is split. Otherwise the list stays empty, and
        // the packet is not searched for parameter sets and does not wait for a slice.
        if (start > 0)
            units = mu::SplitH264NalUnits(p, length);
        // Types 7 and 8 are SPS and PPS. The latest of each is kept for FillMissingHeaders.
        for (const mu::SNalUnit& unit : units)
            if (unit.m_iType == 7 || unit.m_iType == 8)
                (unit.m_iType == 7 ? m_mbpSeenSPS : m_mbpSeenPPS)
                    .AssignData(p + unit.m_iOffset, static_cast<unsigned int>(unit.m_iLength));
        if (!units.empty() && !mu::HasH264Slice(units))
        {
            // No picture: it waits for the next slice.
            if (m_vWaitingNAL.size() + static_cast<size_t>(length) > static_cast<size_t>(MAX_WAITING_NAL_BYTES))
            {
                // The units held so far are given up together with this packet, so the number
                // logged is the sum of both.
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                                "AVI recorder dropped %d bytes of H.264 NAL units without a slice in %ls",
                                static_cast<int>(m_vWaitingNAL.size()) + length, m_wsBasePath.c_str());
                m_vWaitingNAL.clear();
                m_uiWaitingFlags = 0;
                return 0;
            }
            m_vWaitingNAL.insert(m_vWaitingNAL.end(), p, p + length);
            m_uiWaitingFlags |= m_uiCurrentFlags;
            return length;
        }
        if (!m_vWaitingNAL.empty())
        {
            m_vUnit.assign(m_vWaitingNAL.begin(), m_vWaitingNAL.end());
            m_vUnit.insert(m_vUnit.end(), p, p + length);
            unsigned int flags = m_uiCurrentFlags;
            // Of the waiting units' flags only the bits in 0x18 pass to the joined packet. The
            // caller's own flags are put back after WriteUnit.
            m_uiCurrentFlags |= m_uiWaitingFlags & 0x18;
            m_vWaitingNAL.clear();
            m_uiWaitingFlags = 0;
            bool taken = WriteUnit(m_vUnit.data(), static_cast<int>(m_vUnit.size()));
            m_uiCurrentFlags = flags;
            // The caller is told the length of its own packet, not that of the joined one.
            return taken ? length : 0;
        }
    }
    else if (m_esctCurrentChannel == SCT_AUDIO_STREAM)
    {
        // Seven bytes are a whole ADTS header without checksum; FillMissingHeaders takes type,
        // rate index and channels from it.
        if (!m_bSeenADTS && length >= 7 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0)
        {
            std::memcpy(m_aucADTS, p, 7);
            m_bSeenADTS = true;
        }
    }
    else
        return 0;
    return WriteUnit(p, length) ? length : 0;
}

// True means the packet was dealt with, either passed on for this file or kept for the next one.
bool CAVIFileFormatWriter::WriteUnit(const unsigned char* data, int length)
{
    // An ADTS packet may hold several frames, each with its own chunk header and index entry, so
    // its cost is summed frame by frame.
    unsigned long long cost = m_esctCurrentChannel == SCT_VIDEO_STREAM
                                  ? ChunkCost(static_cast<unsigned long long>(length))
                                  : IsADTSCodec(m_acaAudioAttributes.m_emcCodec)
                                        ? AudioPacketCost(data, length)
                                        : ChunkCost(static_cast<unsigned long long>(length));
    if (!Fits(cost))
    {
        // With no chunk indexed and nothing pending, a new file would offer no more room than this
        // one, and carrying the packet over would repeat without end.
        if (m_vOddChunks.empty() && m_esctPendingChannel == SCT_UNDEFINED)
        {
            // Not even an empty file can take it.
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR,
                            "AVI recorder dropped a packet of %d bytes that no AVI file can hold (%ls)", length,
                            m_wsBasePath.c_str());
            return false;
        }
        // The packet opens the next file (a stitched frame cannot be handed over again).
        m_vCarried.push_back({m_esctCurrentChannel, m_uiCurrentFlags, m_ullCurrentTimestamp,
                              std::vector<unsigned char>(data, data + length)});
        EndFileAtLimit();
        return true;
    }
    SplitMultiFramePacket(data, length);
    return true;
}

void CAVIFileFormatWriter::WriteCarriedPackets()
{
    std::vector<SCarriedPacket> carried;
    // Swapped out first, because WriteUnit may add to m_vCarried again while the loop runs.
    carried.swap(m_vCarried);
    // WriteUnit takes channel, flags and time from the members. The new packet's values are saved
    // here, replaced by those of each carried packet and restored at the end.
    ESourceChannelType channel = m_esctCurrentChannel;
    unsigned int flags = m_uiCurrentFlags;
    unsigned long long timestamp = m_ullCurrentTimestamp;
    for (const SCarriedPacket& packet : carried)
    {
        // Only into the file that continues the one it did not fit in.
        if (timestamp < packet.m_ullTimestamp || timestamp - packet.m_ullTimestamp > CARRY_LIMIT || !IsValid())
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "AVI recorder dropped a %d byte packet left over from a full file", 
                            static_cast<int>(packet.m_vData.size()));
            continue;
        }
        m_esctCurrentChannel = packet.m_esctChannel;
        m_uiCurrentFlags = packet.m_uiFlags;
        m_ullCurrentTimestamp = packet.m_ullTimestamp;
        WriteUnit(packet.m_vData.data(), static_cast<int>(packet.m_vData.size()));
    }
    m_esctCurrentChannel = channel;
    m_uiCurrentFlags = flags;
    m_ullCurrentTimestamp = timestamp;
}

// Stores one frame as a chunk. The stream headers wait for the first call, since the codec
// parameters may have to come from packets seen by then; when they cannot be written, the packet
// is not stored.
void CAVIFileFormatWriter::WriteDelayedPacket(const void* data, int length, ESourceChannelType channel,
                                              unsigned long long timestamp, unsigned flags)
{
    if (!IsValid())
        return;
    if (!m_bHeadersWritten)
    {
        if (!WriteAVIChannelHeaders())
            return;
        if (!WriteFourCC("LIST") || !PushLengthPrefixedSection())
            return;
        // Index offsets count from the "movi" code, so the position is taken behind the size field
        // and before the code. A chunk right behind the code has offset 4.
        m_ullMoviPosition = GetLastMediaFilePosition();
        if (!WriteFourCC("movi"))
            return;
        m_ullFirstTimestamp = timestamp;
        m_bHeadersWritten = true;
    }
    else if (timestamp < m_ullFirstTimestamp)
    {
        // Once a frame has been stored the start time is fixed and an earlier packet is dropped.
        // Before that, the start moves back to the earlier packet.
        if (m_iVideoOut + m_iAudioOut > 0)
            return;
        m_ullFirstTimestamp = timestamp;
    }
    // The second character is the stream number, for which one digit is enough with at most two
    // streams. With both channels audio chunks are named "00wb" and video chunks "01dc".
    char id[5] = {'0', '0', 'd', 'c', 0};
    bool written;
    if (channel == SCT_VIDEO_STREAM && m_iVideoStreamNumber >= 0)
    {
        ++m_iVideoIn;
        id[1] = static_cast<char>('0' + m_iVideoStreamNumber);
        written = WriteAVIStreamChunk(channel, flags, id, data, length, timestamp);
        if (written)
            ++m_iVideoOut;
    }
    else if (channel == SCT_AUDIO_STREAM && m_iAudioStreamNumber >= 0)
    {
        ++m_iAudioIn;
        id[1] = static_cast<char>('0' + m_iAudioStreamNumber);
        id[2] = 'w';
        id[3] = 'b';
        written = WriteAVIStreamChunk(channel, flags, id, data, length, timestamp);
        if (written)
            ++m_iAudioOut;
    }
    else
        return;
    // The frame period comes from the video stream, or from the audio stream alone.
    if (written && (channel == SCT_VIDEO_STREAM || !m_bHasVideo))
    {
        // The count and the first and last times are enough for UpdateAVIHeader to work out the
        // mean period.
        if (m_iPeriodFrames++ == 0)
            m_ullPeriodFirst = timestamp;
        m_ullPeriodLast = timestamp;
    }
}

// The index record's size covers the chunk header and the fill byte, the chunk's own size field
// does not: 101 bytes of data are indexed as 110 and written with size 101.
bool CAVIFileFormatWriter::WriteAVIStreamChunk(ESourceChannelType channel, unsigned flags, const char* id,
                                               const void* data, int length, unsigned long long timestamp)
{
    if (length < 0)
        length = 0;
    unsigned int pad = static_cast<unsigned int>(length & 1);
    bool indexed = WriteIndexRecord(channel, flags, 0, timestamp, static_cast<unsigned int>(length) + 8 + pad);
    // One flag per index record, in the same order. WriteAVIOldIndex pairs them by position,
    // because the size in a record does not tell whether a fill byte is part of it.
    if (indexed)
        m_vOddChunks.push_back(pad != 0);
    unsigned char header[8];
    std::memcpy(header, id, 4);
    mu::IntToFourBytesLE(static_cast<unsigned int>(length), header + 4);
    bool written = WriteMediaFile(header, 8) == 8 && (length == 0 || WriteMediaFile(data, length) == length);
    if (pad)
    {
        const unsigned char zero = 0;
        written = WriteMediaFile(&zero, 1) == 1 && written;
    }
    ++m_iFrameCount;
    return indexed && written;
}

// Turns the records of the index file into the "idx1" chunk. On the way it counts the frames and
// audio bytes that UpdateAVIHeader needs, so it has to run before that.
bool CAVIFileFormatWriter::WriteAVIOldIndex()
{
    if (!WriteFourCC("idx1") || !PushLengthPrefixedSection())
        return false;
    m_iIndexedVideo = m_iIndexedAudio = 0;
    m_ullIndexedAudioBytes = 0;
    // The index file is read from its start, so its position is saved here and restored after the
    // loop.
    unsigned long long saved = m_faIndexFile.IsValid() ? m_faIndexFile.GetPosition() : 0;
    SMediaFileIndexRecord record;
    // The pop is called for its effect: the section is closed with no entries in it, and the
    // result is false either way.
    if (!m_faIndexFile.IsValid() || !m_faIndexFile.SetPosition(0) || !record.ReadVersion(m_faIndexFile))
        return PopLengthPrefixedSection() && false;
    bool ok = true;
    size_t count = 0;
    CLittleEndian batch;
    for (;;)
    {
        bool more = record.ReadFromFile(m_faIndexFile);
        // The loop ends at the first record that cannot be read, or when every chunk's flag has
        // been used.
        if (more && count < m_vOddChunks.size())
        {
            int number = record.m_iChannel == SCT_VIDEO_STREAM   ? m_iVideoStreamNumber
                         : record.m_iChannel == SCT_AUDIO_STREAM ? m_iAudioStreamNumber
                                                                 : -1;
            // The flag is used up even if the record is skipped below; otherwise the following
            // records would be paired with the wrong chunks.
            bool odd = m_vOddChunks[count++];
            // A size below 8 would wrap around in the unsigned subtractions.
            if (number >= 0 && record.m_uiSize >= 8)
            {
                char id[4] = {'0', static_cast<char>('0' + number), 'd', 'c'};
                if (record.m_iChannel == SCT_AUDIO_STREAM)
                {
                    id[2] = 'w';
                    id[3] = 'b';
                    ++m_iIndexedAudio;
                    m_ullIndexedAudioBytes += record.m_uiSize - 8 - (odd ? 1 : 0);
                }
                else
                    ++m_iIndexedVideo;
                batch.Code(id);
                // 0x10 is AVIIF_KEYFRAME, the index's mark for a frame that decoding can start
                // from.
                batch.U32((record.m_uiFlags & 1) ? 0x10 : 0);
                batch.U32(static_cast<unsigned int>(record.m_ullOffset - m_ullMoviPosition));
                // Back to the length of the data alone: 110 - 8 - 1 = 101.
                batch.U32(record.m_uiSize - 8 - (odd ? 1 : 0));
            }
        }
        else
            more = false;
        // Entries of 16 bytes are gathered up to 4096, or 65536 bytes, for one write; the rest
        // goes out when the records end.
        if (!batch.m_v.empty() && (!more || batch.m_v.size() >= 16u * INDEX_BATCH))
        {
            int size = static_cast<int>(batch.m_v.size());
            ok = WriteMediaFile(batch.m_v.data(), size) == size && ok;
            batch.m_v.clear();
        }
        if (!more)
            break;
    }
    ok = m_faIndexFile.SetPosition(saved) && ok;
    return PopLengthPrefixedSection() && ok;
}

// Replaces the zeros left in the headers by what was measured. Each patch is tried even if one
// before it failed.
bool CAVIFileFormatWriter::UpdateAVIHeader()
{
    unsigned long long period = 0;
    // Frames have one gap fewer than their number: times of 0, 40000 and 80000 give 80000 / 2 =
    // 40000 microseconds. A single frame has no gap, so the declared duration is used.
    if (m_iPeriodFrames >= 2)
        period = (m_ullPeriodLast - m_ullPeriodFirst) / static_cast<unsigned long long>(m_iPeriodFrames - 1);
    else if (m_iPeriodFrames == 1)
        period = m_bHasVideo ? m_uiVideoFrameDuration : m_uiAudioFrameDuration;
    int frames = m_bHasVideo ? m_iIndexedVideo : m_iIndexedAudio;
    unsigned char field[4];
    auto patch = [&](unsigned long long position, unsigned int value) {
        mu::IntToFourBytesLE(value, field);
        return SetMediaFilePosition(position) && WriteMediaFile(field, 4) == 4;
    };
    bool ok = patch(AVIH_MICROSECONDS_POSITION, static_cast<unsigned int>(period));
    ok = patch(AVIH_FRAMES_POSITION, static_cast<unsigned int>(frames)) && ok;
    // A position of 0 means that this stream's list was not written, since no list can start at
    // the file's beginning.
    if (m_ullAudioStrhPosition && m_iIndexedAudio > 0)
    {
        // Frame-based audio counts chunks, sample-based audio its blocks.
        unsigned int align = WaveFormatOf(m_acaAudioAttributes).m_uiBlockAlign;
        // 192000 bytes of 16-bit stereo PCM give 192000 / 4 = 48000 blocks.
        unsigned long long length = align > 0 ? m_ullIndexedAudioBytes / align : m_iIndexedAudio;
        ok = patch(m_ullAudioStrhPosition + STRH_LENGTH, static_cast<unsigned int>(length)) && ok;
    }
    if (m_ullVideoStrhPosition && m_iIndexedVideo > 0)
    {
        ok = patch(m_ullVideoStrhPosition + STRH_LENGTH, static_cast<unsigned int>(m_iIndexedVideo)) && ok;
        // A declared frame rate that the stream does not keep (or none) gives way to the
        // measured period, so that players time the pictures as they were taken.
        int rate = m_vcaVideoAttributes.m_iFrameRate;
        unsigned long long nominal = rate > 0 ? 1000000ULL / static_cast<unsigned long long>(rate) : 0;
        unsigned long long measured = m_iPeriodFrames >= 2 ? period : nominal;
        // Up to one percent of difference is accepted. A declared rate of 25 means 40000
        // microseconds: a measured 40200 changes nothing, while 41000 is above 40400 and is stored
        // as rate 1000000 over scale 41000, about 24.4 pictures per second. With fewer than two
        // frames measured equals nominal and the declared rate stays.
        if (measured > 0 && (nominal == 0 || measured * 100 < nominal * 99 || measured * 100 > nominal * 101))
        {
            ok = patch(m_ullVideoStrhPosition + STRH_SCALE, static_cast<unsigned int>(measured)) && ok;
            ok = patch(m_ullVideoStrhPosition + STRH_RATE, 1000000u) && ok;
        }
    }
    return ok;
}

// The order matters. Pending packets may still add chunks, so they are flushed first. The "movi"
// list must end before the index begins beside it, the RIFF size must include the index, and the
// header patches need the counts that WriteAVIOldIndex makes.
void CAVIFileFormatWriter::Close()
{
    // A file whose RIFF header was never begun is not made into one here.
    if (IsValid() && !m_vSections.empty())
    {
        FlushDelayedPackets();
        PopLengthPrefixedSection();
        WriteAVIOldIndex();
        PopAllLengthPrefixedSections();
        // The closing index record takes the position after the last header patch.
        UpdateAVIHeader();
        m_vWaitingNAL.clear();
        m_uiWaitingFlags = 0;
    }
    CFileFormatStreamWriter::Close();
    Reset();
}

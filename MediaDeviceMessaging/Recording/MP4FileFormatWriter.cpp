/*
 * Writes H.264 and AAC frames into an MP4 file whose sample tables come last, and rebuilds such a
 * file when its recording was cut off. Video NAL units are gathered into one access unit per
 * timestamp and audio frames lose their ADTS header; each sample then goes into the open mdat box
 * with a record in the index file. Close finishes mdat and reads the index back to write the moov
 * box, so sample times, sizes and offsets are not held in memory while recording. Repair keeps the
 * leading whole samples of the index, cuts the media file behind them and ends it through the same
 * PopAtom and WriteMoov.
 */
#include "Recording/MP4FileFormatWriter.h"

#include "Data/EasyXML.h"
#include "Recording/MediaFileIndexRecord.h"
#include "Runtime/BytePacking.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/Clocks.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/Sticky.h"
#include "Wire/AVCDecoderConfigurationRecord.h"

#include <algorithm>
#include <cstring>

namespace
{
// The identity transform: 65536 is 1.0 in 16.16 fixed point, and the last element, 1073741824, is
// 1.0 in 2.30.
const unsigned int UNITY_MATRIX[9] = {65536, 0, 0, 0, 65536, 0, 0, 0, 1073741824};
// Samples per channel in one AAC frame. With the sample rate as timescale this is also a frame's
// duration in ticks.
const int AAC_FRAME_SAMPLES = 1024;
const unsigned long long MICROSECONDS = 1000000ULL;

// Put32 and Put64 append big-endian values to a buffer, so that a box body is built whole and
// written in one call. The Write methods below go straight to the file.
void Put32(std::vector<unsigned char>& out, unsigned int value)
{
    unsigned char bytes[4];
    mu::IntToFourBytesBE(value, bytes);
    out.insert(out.end(), bytes, bytes + 4);
}

void Put64(std::vector<unsigned char>& out, unsigned long long value)
{
    unsigned char bytes[8];
    mu::IntToEightBytesBE(value, bytes);
    out.insert(out.end(), bytes, bytes + 8);
}

// Version byte and 24-bit flags.
void PutFullBox(std::vector<unsigned char>& out, unsigned int flags)
{
    Put32(out, flags & 0xFFFFFF);
}

// Seconds since 1904-01-01 UTC.
unsigned long long CurrentCreationTime()
{
    // A negative clock value would wrap to a huge number in the cast, so it counts as 0.
    long long now = mu::GetCurrentUTCTime();
    return static_cast<unsigned long long>(now > 0 ? now : 0) + CMP4FileFormatWriter::MP4_EPOCH_OFFSET;
}

// NAL types 1 to 5 carry coded picture data, 5 being an IDR slice. Parameter sets, SEI and
// delimiters do not make a picture by themselves.
bool IsSlice(int type)
{
    return type >= 1 && type <= 5;
}

// Changes A to Z alone, whatever the locale, so that an extension of ".MP4" compares equal to
// ".mp4".
std::wstring LowerAscii(const std::wstring& text)
{
    std::wstring lower = text;
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return lower;
}
} // namespace

CMP4FileFormatWriter::CMP4FileFormatWriter()
{
    Reset();
}

// Clears what belongs to one file. m_ullFirstTimestamp is left alone because StartFile sets it
// before either handler compares against it.
void CMP4FileFormatWriter::Reset()
{
    m_vBoxStack.clear();
    m_bStarted = false;
    m_bHeadersPending = true;
    m_bWaitingForKeyFrame = true;
    m_ullCreationTime = 0;
    m_ullLastEnd = 0;
    m_iVideoTrackID = 0;
    m_iAudioTrackID = 0;
    m_iTrackCount = 0;
    m_vAccessUnit.clear();
    m_bUnitHasSlice = false;
    m_bUnitKey = false;
    m_ullUnitTimestamp = 0;
    m_ullLastVideoTime = 0;
    m_ullLastAudioTime = 0;
    m_bVideoStored = false;
    m_bAudioStored = false;
    m_vSeenSPS.clear();
    m_vSeenPPS.clear();
    std::memset(m_ucAdts, 0, sizeof(m_ucAdts));
    m_bAdtsSeen = false;
    m_bRepairHeadersWritten = false;
}

// ---- Box primitives ----

bool CMP4FileFormatWriter::WriteBytes(const void* data, size_t length)
{
    // An empty table or codec header is a success that leaves the file untouched.
    if (length == 0)
        return true;
    // A short write counts as a failure.
    return WriteMediaFile(data, static_cast<int>(length)) == static_cast<int>(length);
}

bool CMP4FileFormatWriter::Write8(unsigned int value)
{
    unsigned char byte = static_cast<unsigned char>(value);
    return WriteBytes(&byte, 1);
}

bool CMP4FileFormatWriter::Write16(unsigned int value)
{
    unsigned char bytes[2];
    mu::IntToTwoBytesBE(value, bytes);
    return WriteBytes(bytes, 2);
}

bool CMP4FileFormatWriter::Write24(unsigned int value)
{
    unsigned char bytes[3] = {static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value)};
    return WriteBytes(bytes, 3);
}

bool CMP4FileFormatWriter::Write32(unsigned int value)
{
    unsigned char bytes[4];
    mu::IntToFourBytesBE(value, bytes);
    return WriteBytes(bytes, 4);
}

bool CMP4FileFormatWriter::Write64(unsigned long long value)
{
    unsigned char bytes[8];
    mu::IntToEightBytesBE(value, bytes);
    return WriteBytes(bytes, 8);
}

bool CMP4FileFormatWriter::WriteZeros(int count)
{
    static const unsigned char zeros[64] = {};
    while (count > 0)
    {
        int n = std::min(count, 64);
        if (!WriteBytes(zeros, static_cast<size_t>(n)))
            return false;
        count -= n;
    }
    return true;
}

// Opens a box with size 0 and remembers where it starts; PopAtom fills in the size. Each
// successful push needs one pop, innermost first. withFree puts an empty 8-byte free box in front,
// the room PopAtom needs if the box outgrows a 32-bit size.
bool CMP4FileFormatWriter::PushAtom(const char* type, bool withFree)
{
    if (withFree && !(Write32(8) && WriteBytes("free", 4)))
        return false;
    unsigned long long start = GetLastMediaFilePosition();
    if (!(Write32(0) && WriteBytes(type, 4)))
        return false;
    m_vBoxStack.push_back(start);
    return true;
}

// Closes the innermost box. The size counts the 8-byte header: a box begun at 36 with the file now
// at 1036 gets 1000.
bool CMP4FileFormatWriter::PopAtom()
{
    if (m_vBoxStack.empty())
        return false;
    unsigned long long start = m_vBoxStack.back();
    m_vBoxStack.pop_back();
    unsigned long long end = GetLastMediaFilePosition();
    unsigned long long size = end - start;
    bool written = false;
    if (size <= 0xFFFFFFFFULL)
        written = SetMediaFilePosition(start) && Write32(static_cast<unsigned int>(size));
    else if (start >= 8)
    {
        // The free box in front and this header become one large-size header.
        char type[4];
        // The type is read before the 64-bit size overwrites it. An mdat at 36 that ends at
        // 5000000036 gets its new header at 28: size field 1, "mdat", then 5000000008, which
        // includes the former free box. The data does not move, so the offsets in the index stay
        // right. Only a box pushed with withFree has these 8 bytes to give.
        written = SetMediaFilePosition(start + 4) && ReadMediaFile(type, 4) == 4 && SetMediaFilePosition(start - 8) &&
                  Write32(1) && WriteBytes(type, 4) && Write64(size + 8);
    }
    // Goes back to the end even when the size could not be written, so that the next box is
    // appended and does not overwrite data.
    return SetMediaFilePosition(end) && written;
}

// Whole length of an MPEG-4 descriptor with n payload bytes: tag, one length byte per 7 bits of n,
// payload. 13 gives 15, 200 gives 203. Nested descriptors need it because the outer length is
// written first.
int CMP4FileFormatWriter::descrLength(int n)
{
    int k = n < 0x80 ? 1 : n < 0x4000 ? 2 : n < 0x200000 ? 3 : 4;
    return 1 + k + n;
}

bool CMP4FileFormatWriter::WriteDescr(int tag, int n)
{
    // Writes tag and length only; the caller must write exactly n bytes after it.
    int k = descrLength(n) - 1 - n;
    unsigned char bytes[5];
    int o = 0;
    bytes[o++] = static_cast<unsigned char>(tag);
    // The highest 7 bits go first, with the top bit set on every byte but the last: 200 becomes
    // 0x81 0x48.
    for (int j = k - 1; j > 0; --j)
        bytes[o++] = static_cast<unsigned char>((n >> (7 * j)) | 0x80);
    bytes[o++] = static_cast<unsigned char>(n & 0x7F);
    return WriteBytes(bytes, static_cast<size_t>(o));
}

// The IDs are given out in WriteMoov; until then, and for other channels, the result is 0, which
// is no valid track ID.
int CMP4FileFormatWriter::GetTrackID(ESourceChannelType channel) const
{
    return channel == SCT_VIDEO_STREAM ? m_iVideoTrackID : channel == SCT_AUDIO_STREAM ? m_iAudioTrackID : 0;
}

// ---- Writing ----

int CMP4FileFormatWriter::Write(const void* data, int length)
{
    // The result is the given length in every case, so it tells nothing about write errors.
    SplitMultiFramePacket(data, length);
    return length;
}

bool CMP4FileFormatWriter::WriteFileHeader()
{
    m_vBoxStack.clear();
    // 24 bytes without video. With video the size byte becomes 28, which adds the avc1 brand; that
    // byte also serves as the length to write.
    unsigned char ftyp[28] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', '4', 'a', ' ', 0, 0, 2, 0,
                              'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1'};
    if (m_bHasVideo)
    {
        ftyp[3] = 28;
        ftyp[10] = 'v';
    }
    if (!WriteBytes(ftyp, ftyp[3]))
        return false;
    // mdat stays open until the file is ended. With video, free lies at 28, mdat at 36 and its
    // data begins at 44; RebuildFrom relies on this sequence of boxes.
    return PushAtom("mdat", true);
}

// The first accepted frame sets the lowest timestamp that both handlers will take from then on.
// m_bStarted also tells WriteMoov that the creation time is set.
void CMP4FileFormatWriter::StartFile(unsigned long long timestamp)
{
    m_ullFirstTimestamp = timestamp;
    m_ullCreationTime = CurrentCreationTime();
    m_bStarted = true;
}

// Audio and video interleave, so a frame stored later may end earlier; hence the maximum.
void CMP4FileFormatWriter::NoteEnd(unsigned long long timestamp, unsigned int frameDuration)
{
    m_ullLastEnd = std::max(m_ullLastEnd, timestamp + frameDuration);
}

// Puts the codec headers at the start of the mdat data, where RebuildFrom finds them if no moov
// box was written. The block is the mark, a 4-byte length and the avcC, a 4-byte length and the
// audio config: 54 bytes for 40 and 2. No index record is written for it, so no track refers to
// it.
void CMP4FileFormatWriter::WriteHeadersForRepair()
{
    m_bRepairHeadersWritten = true;
    std::vector<unsigned char> block(HEADERS_MARK, HEADERS_MARK + 4);
    std::vector<unsigned char> avcC;
    // The source's own header comes first, then one built from the stream. The record takes
    // profile and level from SPS bytes 1 to 3, hence at least 4 bytes. With neither, a length of 0
    // is written and the block keeps its form.
    if (m_bHasVideo && m_iVideoHeaderSize > 0)
        avcC.assign(m_mbpVideoHeader.GetData(), m_mbpVideoHeader.GetData() + m_iVideoHeaderSize);
    else if (m_bHasVideo && m_vSeenSPS.size() >= 4 && !m_vSeenPPS.empty())
        avcC = mu::MakeAVCDecoderConfigurationRecord(m_vSeenSPS.data(), m_vSeenSPS.size(), m_vSeenPPS.data(),
                                                     m_vSeenPPS.size());
    Put32(block, static_cast<unsigned int>(avcC.size()));
    block.insert(block.end(), avcC.begin(), avcC.end());
    std::vector<unsigned char> config;
    if (m_bHasAudio && m_iAudioHeaderSize > 0)
        config.assign(m_mbpAudioHeader.GetData(), m_mbpAudioHeader.GetData() + m_iAudioHeaderSize);
    Put32(block, static_cast<unsigned int>(config.size()));
    block.insert(block.end(), config.begin(), config.end());
    WriteBytes(block.data(), block.size());
}

void CMP4FileFormatWriter::StoreSample(ESourceChannelType channel, unsigned flags, unsigned long long timestamp,
                                       const unsigned char* data, unsigned int size)
{
    // Waiting for the first sample gives the stream time to deliver its SPS and PPS. The block
    // must precede the index record, since it shifts the place where the sample's bytes will lie.
    if (!m_bRepairHeadersWritten)
        WriteHeadersForRepair();
    // The record goes out before the data, so an interrupted file may have records for bytes it
    // lacks. RepairInterruptedRecording checks for that.
    WriteIndexRecord(channel, flags, 0, timestamp, size);
    WriteBytes(data, size);
}

void CMP4FileFormatWriter::WriteDelayedPacket(const void* data, int length, ESourceChannelType channel,
                                              unsigned long long timestamp, unsigned flags)
{
    if (!IsValid() || !data || length <= 0)
        return;
    // Asked again with each packet until the headers are there. Packets are handled meanwhile.
    if (m_bHeadersPending)
        m_bHeadersPending = !VerifyMP4HeadersAvailable();
    const auto* p = static_cast<const unsigned char*>(data);
    if (channel == SCT_VIDEO_STREAM && m_bHasVideo)
        HandleVideoFrame(p, length, timestamp, flags);
    else if (channel == SCT_AUDIO_STREAM && m_bHasAudio)
        HandleAudioFrame(p, length, timestamp, flags);
}

// Adds the frame's NAL units to the pending access unit. Nothing is stored yet, because further
// packets with the same timestamp may hold more slices of the picture; a new timestamp, later
// audio or Close stores it.
void CMP4FileFormatWriter::HandleVideoFrame(const unsigned char* p, int length, unsigned long long timestamp,
                                            unsigned flags)
{
    if (length < 4)
        return;
    // The NAL units of the frame, without start codes.
    std::vector<std::pair<int, int>> units;
    // Without a 3- or 4-byte start code, the frame is taken as a single NAL unit behind a 4-byte
    // prefix, whose value is not read.
    bool annexB = (p[0] == 0 && p[1] == 0 && p[2] == 1) || (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
    if (annexB)
    {
        int start = -1;
        for (int i = 0; i + 3 <= length; ++i)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            {
                if (start >= 0)
                {
                    int end = i;
                    // Zeros before a start code belong to a 4-byte code or to padding, as a NAL
                    // unit does not end in a zero byte. In 00 00 00 01 67 42 00 00 00 01 68 the
                    // second code is found at 7, and the first unit is trimmed to 67 42.
                    while (end > start && p[end - 1] == 0)
                        --end;
                    units.emplace_back(start, end - start);
                }
                start = i + 3;
                // With the loop's own step this passes the whole start code.
                i += 2;
            }
        if (start >= 0 && start < length)
            units.emplace_back(start, length - start);
    }
    else if (length > 4)
        units.emplace_back(4, length - 4);

    bool slice = false, idr = false;
    for (const auto& unit : units)
    {
        int type = unit.second > 0 ? (p[unit.first] & 0x1F) : 0;
        slice = slice || IsSlice(type);
        idr = idr || type == 5;
    }
    // Must run before the new units are looked at, or they would join the previous picture.
    if (m_bUnitHasSlice && timestamp != m_ullUnitTimestamp)
        EmitAccessUnit();
    // The checks are made once per picture, at its first slice. Units without a slice that came
    // earlier, such as SEI, are already in m_vAccessUnit and are dropped with a refused picture.
    if (slice && !m_bUnitHasSlice)
    {
        bool key = (flags & 8) != 0 || idr;
        // Decoding cannot begin before a key frame. Parameter sets that come in packets without a
        // slice still reach the loop below while waiting.
        if (m_bWaitingForKeyFrame && !key)
        {
            m_vAccessUnit.clear();
            return;
        }
        if (m_bWaitingForKeyFrame)
        {
            m_bWaitingForKeyFrame = false;
            if (!m_bStarted)
                StartFile(timestamp);
        }
        // Stored picture times must rise strictly, because sample durations are the differences
        // between them. A second picture at an already stored time is refused too.
        if (timestamp < m_ullFirstTimestamp || (m_bVideoStored && timestamp <= m_ullLastVideoTime))
        {
            m_vAccessUnit.clear();
            return;
        }
        m_bUnitHasSlice = true;
        m_bUnitKey = key;
        m_ullUnitTimestamp = timestamp;
    }
    for (const auto& unit : units)
    {
        if (unit.second <= 0)
            continue;
        const unsigned char* nal = p + unit.first;
        int type = nal[0] & 0x1F;
        // The latest SPS and PPS replace earlier ones. The avcC holds their lengths in 16 bits,
        // hence the limit of 65535 bytes.
        if (type == 7 || type == 8)
        {
            // In the avcC, not in the samples.
            if (unit.second < 65536)
                (type == 7 ? m_vSeenSPS : m_vSeenPPS).assign(nal, nal + unit.second);
            continue;
        }
        // The 4 bytes are the length prefix added below. Clearing m_bUnitHasSlice along with the
        // data keeps the part gathered so far from being stored as a picture.
        if (m_vAccessUnit.size() + 4 + static_cast<size_t>(unit.second) > static_cast<size_t>(MAX_ACCESS_UNIT))
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "MP4 recorder dropped an H.264 access unit of more than %d bytes in %ls", MAX_ACCESS_UNIT,
                            m_wsBasePath.c_str());
            m_vAccessUnit.clear();
            m_bUnitHasSlice = false;
            return;
        }
        // Samples in an avc1 track carry a length before each NAL unit in place of a start code.
        Put32(m_vAccessUnit, static_cast<unsigned int>(unit.second));
        m_vAccessUnit.insert(m_vAccessUnit.end(), nal, nal + unit.second);
    }
}

// Stores the gathered picture as one sample and starts afresh. Close calls it unconditionally;
// units gathered without a slice are then discarded.
void CMP4FileFormatWriter::EmitAccessUnit()
{
    if (m_bUnitHasSlice && !m_vAccessUnit.empty())
    {
        StoreSample(SCT_VIDEO_STREAM, m_bUnitKey ? 8u : 0u, m_ullUnitTimestamp, m_vAccessUnit.data(),
                    static_cast<unsigned int>(m_vAccessUnit.size()));
        m_ullLastVideoTime = m_ullUnitTimestamp;
        m_bVideoStored = true;
        NoteEnd(m_ullUnitTimestamp, m_uiVideoFrameDuration);
        ++m_iFrameCount;
    }
    m_vAccessUnit.clear();
    m_bUnitHasSlice = false;
    m_bUnitKey = false;
}

void CMP4FileFormatWriter::HandleAudioFrame(const unsigned char* p, int length, unsigned long long timestamp,
                                            unsigned flags)
{
    // With a video track, sound before the first key frame is dropped, so that it does not run
    // ahead of the first picture.
    if (m_bHasVideo && m_bWaitingForKeyFrame)
        return;
    // The picture gathered before this frame's time is complete: it goes first, so that the
    // index stays in time order.
    if (m_bUnitHasSlice && m_ullUnitTimestamp < timestamp)
        EmitAccessUnit();
    // Seven bytes come off whether or not the sync word is found; the word decides whether the
    // header is looked into. A 300-byte frame with a CRC leaves 291 bytes.
    int skip = 7;
    if (length >= 7 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0)
    {
        // protection_absent 0: a 2-byte CRC follows the header.
        if ((p[1] & 1) == 0)
            skip = 9;
        // The first four header bytes are kept, as WriteEsds can derive the decoder configuration
        // from them.
        if (!m_bAdtsSeen)
        {
            std::memcpy(m_ucAdts, p, 4);
            m_bAdtsSeen = true;
        }
    }
    if (length <= skip)
        return;
    // Reached in files without video only; otherwise the first key frame has started the file.
    if (!m_bStarted)
        StartFile(timestamp);
    // Unlike video, an equal timestamp is accepted; the earlier sample then gets a duration of 0.
    if (timestamp < m_ullFirstTimestamp || (m_bAudioStored && timestamp < m_ullLastAudioTime))
        return;
    StoreSample(SCT_AUDIO_STREAM, flags, timestamp, p + skip, static_cast<unsigned int>(length - skip));
    m_ullLastAudioTime = timestamp;
    m_bAudioStored = true;
    NoteEnd(timestamp, m_uiAudioFrameDuration);
    ++m_iFrameCount;
}

void CMP4FileFormatWriter::Close()
{
    if (IsValid())
    {
        // Delayed packets may still add slices, so the last access unit is stored after them.
        FlushDelayedPackets();
        EmitAccessUnit();
        // The index must be complete before WriteMoov reads it back.
        CloseIndexFile();
        // Ends mdat, so that the moov box lies beside it and not within it.
        PopAtom();
        WriteMoov();
    }
    CFileFormatStreamWriter::Close();
    Reset();
}

// ---- The moov box ----

bool CMP4FileFormatWriter::ReadIndexSamples(STrack& video, STrack& audio)
{
    // Sorts the index records into the two tracks in file order. On false the lists are empty and
    // WriteMoov goes on with tables for no samples.
    CFileAccess index;
    if (m_wsIndexPath.empty() || !index.Open(m_wsIndexPath.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    SMediaFileIndexRecord record;
    if (!record.ReadVersion(index) || record.m_iVersion != 2)
        return false;
    const int size = SMediaFileIndexRecord::GetRecordSize(2);
    std::vector<unsigned char> block(static_cast<size_t>(size) * 4096);
    int held = 0;
    for (;;)
    {
        int read = index.Read(block.data() + held, static_cast<int>(block.size()) - held);
        if (read <= 0)
            break;
        held += read;
        int o = 0;
        for (; o + size <= held; o += size)
        {
            // A version 2 record, little-endian: time in microseconds, offset, size, flags with
            // bit 0 for a key frame, then the channel as a signed byte. Records of other channels,
            // such as the closing one, are passed over.
            const unsigned char* r = block.data() + o;
            SSample sample;
            sample.m_ullTime = mu::EightBytesToIntLE(r);
            sample.m_ullOffset = mu::EightBytesToIntLE(r + 8);
            sample.m_uiSize = mu::FourBytesToIntLE(r + 16);
            sample.m_bKey = (mu::FourBytesToIntLE(r + 20) & 1) != 0;
            int channel = static_cast<signed char>(r[24]);
            if (channel == SCT_VIDEO_STREAM)
                video.m_vSamples.push_back(sample);
            else if (channel == SCT_AUDIO_STREAM)
                audio.m_vSamples.push_back(sample);
        }
        // A read may end inside a record; its beginning moves to the front and is completed by the
        // next read. An incomplete record at the end of the file is dropped.
        std::memmove(block.data(), block.data() + o, static_cast<size_t>(held - o));
        held -= o;
    }
    return true;
}

// Turns sample times into durations. Audio uses the sample rate as timescale, in which a frame is
// a whole number of ticks; video, or audio of unknown rate, uses microseconds.
void CMP4FileFormatWriter::ComputeTiming(STrack& track, bool audio)
{
    const std::vector<SSample>& samples = track.m_vSamples;
    const int rate = audio ? m_acaAudioAttributes.m_iSampleRate : 0;
    const unsigned int frame = audio ? m_uiAudioFrameDuration : m_uiVideoFrameDuration;
    track.m_uiTimescale = rate > 0 ? static_cast<unsigned int>(rate) : 1000000u;
    track.m_vDurations.clear();
    track.m_ullDuration = 0;
    track.m_ullStart = 0;
    track.m_ullEndMicroseconds = 0;
    if (samples.empty())
        return;
    // Sample times in the timescale, rounded, so that no error piles up over the file.
    auto ticks = [&](unsigned long long microseconds) -> unsigned long long {
        if (rate <= 0)
            return microseconds;
        // At 48000 Hz, 21333 microseconds become 1024 ticks and 42667 become 2048, so both frames
        // last 1024 despite the rounded times.
        return (microseconds * static_cast<unsigned long long>(rate) + MICROSECONDS / 2) / MICROSECONDS;
    };
    track.m_vDurations.reserve(samples.size());
    unsigned long long previous = ticks(samples[0].m_ullTime);
    track.m_ullStart = previous;
    for (size_t i = 1; i < samples.size(); ++i)
    {
        unsigned long long t = ticks(samples[i].m_ullTime);
        // A time that falls back gives 0, and previous keeps the highest time so that no stretch
        // counts twice: 100, 90, 130 give 0 and 30.
        track.m_vDurations.push_back(t > previous ? t - previous : 0);
        previous = std::max(previous, t);
    }
    // The last sample lasts one frame.
    unsigned long long last;
    // Without a known frame duration, the last picture repeats the duration before it, or lasts at
    // least 1 tick.
    if (rate > 0)
        last = AAC_FRAME_SAMPLES;
    else if (frame > 0)
        last = frame;
    else
        last = track.m_vDurations.empty() ? 1 : std::max<unsigned long long>(track.m_vDurations.back(), 1);
    track.m_vDurations.push_back(last);
    for (unsigned long long d : track.m_vDurations)
        track.m_ullDuration += d;
    // The end includes the start offset and goes back to microseconds, so that tracks of different
    // timescales can be compared.
    unsigned long long end = track.m_ullStart + track.m_ullDuration;
    track.m_ullEndMicroseconds =
        rate > 0 ? (end * MICROSECONDS + static_cast<unsigned long long>(rate) / 2) / static_cast<unsigned long long>(rate)
                 : end;
}

bool CMP4FileFormatWriter::WriteTable(const std::vector<unsigned char>& table)
{
    return WriteBytes(table.data(), table.size());
}

bool CMP4FileFormatWriter::WriteMoov()
{
    STrack video, audio;
    // A failed read is logged, and the moov box is written all the same.
    if (!ReadIndexSamples(video, audio))
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "MP4 recorder cannot read the index of %ls",
                        m_wsBasePath.c_str());
    if (!m_bStarted)
        // No sample stored: the file is dated all the same.
        m_ullCreationTime = CurrentCreationTime();
    m_iTrackCount = 0;
    if (m_bHasVideo)
        m_iVideoTrackID = ++m_iTrackCount;
    if (m_bHasAudio)
        m_iAudioTrackID = ++m_iTrackCount;
    ComputeTiming(video, false);
    ComputeTiming(audio, true);
    unsigned long long movie = 0;
    if (m_bHasVideo)
        movie = std::max(movie, video.m_ullEndMicroseconds);
    if (m_bHasAudio)
        movie = std::max(movie, audio.m_ullEndMicroseconds);
    // The movie timescale is 1000, so the later track end is taken in milliseconds.
    movie /= 1000;

    bool ok = PushAtom("moov");
    std::vector<unsigned char> mvhd;
    // Version 1 of the box has 64-bit times and duration. In milliseconds this limit is reached
    // after about 24.8 days.
    bool wide = movie > 2147483647ULL;
    Put32(mvhd, wide ? 0x01000000u : 0u);
    if (wide)
    {
        Put64(mvhd, m_ullCreationTime);
        Put64(mvhd, m_ullCreationTime);
        Put32(mvhd, 1000);
        Put64(mvhd, movie);
    }
    else
    {
        Put32(mvhd, static_cast<unsigned int>(m_ullCreationTime));
        Put32(mvhd, static_cast<unsigned int>(m_ullCreationTime));
        Put32(mvhd, 1000);
        Put32(mvhd, static_cast<unsigned int>(movie));
    }
    // Rate 1.0 in 16.16, then volume 1.0 in 8.8; the runs of zeros are reserved or predefined
    // fields.
    Put32(mvhd, 65536);
    mvhd.push_back(1);
    mvhd.push_back(0);
    mvhd.insert(mvhd.end(), 10, 0);
    for (unsigned int m : UNITY_MATRIX)
        Put32(mvhd, m);
    mvhd.insert(mvhd.end(), 24, 0);
    // The next free track ID; IDs run from 1 without gaps.
    Put32(mvhd, static_cast<unsigned int>(m_iTrackCount + 1));
    // With ok last, the box is still written after an earlier failure, and that failure is still
    // returned.
    ok = PushAtom("mvhd") && WriteTable(mvhd) && PopAtom() && ok;
    if (m_bHasVideo)
        ok = WriteTrack(video, false) && ok;
    if (m_bHasAudio)
        ok = WriteTrack(audio, true) && ok;
    return PopAtom() && ok;
}

bool CMP4FileFormatWriter::WriteTrack(const STrack& track, bool audio)
{
    const unsigned long long milliseconds = track.m_ullEndMicroseconds / 1000;
    bool ok = PushAtom("trak");

    std::vector<unsigned char> tkhd;
    bool wide = milliseconds > 2147483647ULL;
    // The top byte is the version, the rest are flags, among them track enabled (1) and used in
    // the movie (2).
    Put32(tkhd, (wide ? 0x01000000u : 0u) | 15u);
    int id = GetTrackID(audio ? SCT_AUDIO_STREAM : SCT_VIDEO_STREAM);
    if (wide)
    {
        Put64(tkhd, m_ullCreationTime);
        Put64(tkhd, m_ullCreationTime);
        Put32(tkhd, static_cast<unsigned int>(id));
        Put32(tkhd, 0);
        Put64(tkhd, milliseconds);
    }
    else
    {
        Put32(tkhd, static_cast<unsigned int>(m_ullCreationTime));
        Put32(tkhd, static_cast<unsigned int>(m_ullCreationTime));
        Put32(tkhd, static_cast<unsigned int>(id));
        Put32(tkhd, 0);
        Put32(tkhd, static_cast<unsigned int>(milliseconds));
    }
    tkhd.insert(tkhd.end(), 8, 0);
    Put32(tkhd, 0); // layer, alternate group
    tkhd.push_back(audio ? 1 : 0);
    tkhd.push_back(0);
    tkhd.insert(tkhd.end(), 2, 0);
    for (unsigned int m : UNITY_MATRIX)
        Put32(tkhd, m);
    unsigned int width = 0, height = 0;
    if (!audio)
    {
        int w = m_vcaVideoAttributes.m_visImageSize.m_iWidth, h = m_vcaVideoAttributes.m_visImageSize.m_iHeight;
        // A height of 0 would make the ratio infinite, and halving it would not end the loop.
        if (w > 0 && h > 0)
        {
            // The displayed aspect ratio kept between 1:2 and 2:1.
            double r = static_cast<double>(w) / h;
            // The smaller side is doubled: 704 by 288 has a ratio of 2.44 and is shown as 704 by
            // 576. This changes the display size only; avc1 keeps the coded size.
            while (r > 2)
            {
                r /= 2;
                h *= 2;
            }
            while (r < 0.5)
            {
                r *= 2;
                w *= 2;
            }
        }
        width = static_cast<unsigned int>(w > 0 ? w : 0);
        height = static_cast<unsigned int>(h > 0 ? h : 0);
    }
    // Width and height are 16.16 fixed point.
    Put32(tkhd, width << 16);
    Put32(tkhd, height << 16);
    ok = PushAtom("tkhd") && WriteTable(tkhd) && PopAtom() && ok;

    // A track that begins after the movie starts gets an empty edit in front.
    unsigned long long startMicroseconds =
        track.m_vSamples.empty() ? 0 : track.m_ullStart * MICROSECONDS / track.m_uiTimescale;
    // Sample durations say nothing of when a track starts, so without the edit it would play from
    // the movie's beginning. Offsets under one millisecond vanish in the movie timescale and are
    // ignored.
    if (startMicroseconds >= 1000)
    {
        std::vector<unsigned char> elst;
        PutFullBox(elst, 0);
        // Two edits, each with duration, media time and rate 1.0. A media time of -1 marks the
        // empty one: a start at 250000 microseconds gives 250 ms of nothing, then the whole track
        // from its time 0.
        Put32(elst, 2);
        Put32(elst, static_cast<unsigned int>(startMicroseconds / 1000));
        Put32(elst, 0xFFFFFFFFu);
        Put32(elst, 65536);
        Put32(elst, static_cast<unsigned int>(track.m_ullDuration * 1000 / track.m_uiTimescale));
        Put32(elst, 0);
        Put32(elst, 65536);
        ok = PushAtom("edts") && PushAtom("elst") && WriteTable(elst) && PopAtom() && PopAtom() && ok;
    }

    ok = PushAtom("mdia") && ok;
    std::vector<unsigned char> mdhd;
    unsigned long long duration = track.m_ullDuration;
    // Here the duration counts in the track's own timescale, so a video in microseconds takes the
    // 64-bit form after about 36 minutes.
    wide = duration > 2147483647ULL;
    Put32(mdhd, wide ? 0x01000000u : 0u);
    if (wide)
    {
        Put64(mdhd, m_ullCreationTime);
        Put64(mdhd, m_ullCreationTime);
        Put32(mdhd, track.m_uiTimescale);
        Put64(mdhd, duration);
    }
    else
    {
        Put32(mdhd, static_cast<unsigned int>(m_ullCreationTime));
        Put32(mdhd, static_cast<unsigned int>(m_ullCreationTime));
        Put32(mdhd, track.m_uiTimescale);
        Put32(mdhd, static_cast<unsigned int>(duration));
    }
    // The language "und", undetermined, packed as three 5-bit letters.
    mdhd.push_back(0x55);
    mdhd.push_back(0xC4);
    mdhd.insert(mdhd.end(), 2, 0);
    ok = PushAtom("mdhd") && WriteTable(mdhd) && PopAtom() && ok;

    std::vector<unsigned char> hdlr;
    PutFullBox(hdlr, 0);
    const char* handler = audio ? "mhlrsoun" : "mhlrvide";
    hdlr.insert(hdlr.end(), handler, handler + 8);
    hdlr.insert(hdlr.end(), 12, 0);
    const char* name = audio ? "SoundHandler" : "VideoHandler";
    // Both names have 12 letters; the 13th byte is the terminating zero that the box requires.
    hdlr.insert(hdlr.end(), name, name + 13);
    ok = PushAtom("hdlr") && WriteTable(hdlr) && PopAtom() && ok;

    ok = PushAtom("minf") && ok;
    std::vector<unsigned char> mhd;
    if (audio)
    {
        PutFullBox(mhd, 0);
        Put32(mhd, 0);
        ok = PushAtom("smhd") && WriteTable(mhd) && PopAtom() && ok;
    }
    else
    {
        PutFullBox(mhd, 1);
        mhd.insert(mhd.end(), 8, 0);
        ok = PushAtom("vmhd") && WriteTable(mhd) && PopAtom() && ok;
    }
    std::vector<unsigned char> dref;
    PutFullBox(dref, 0);
    Put32(dref, 1);
    // One entry of 12 bytes. Flag 1 says that the media data is in this same file, so no location
    // follows.
    Put32(dref, 12);
    dref.insert(dref.end(), {'u', 'r', 'l', ' '});
    PutFullBox(dref, 1);
    ok = PushAtom("dinf") && PushAtom("dref") && WriteTable(dref) && PopAtom() && PopAtom() && ok;
    ok = WriteSampleTables(track, audio) && ok;
    ok = PopAtom() && ok; // minf
    ok = PopAtom() && ok; // mdia
    return PopAtom() && ok;
}

bool CMP4FileFormatWriter::WriteSampleTables(const STrack& track, bool audio)
{
    // Writes the stbl box. Every sample is a chunk of its own, so the offsets in the index serve
    // directly as chunk offsets and the two tracks may interleave freely.
    const std::vector<SSample>& samples = track.m_vSamples;
    bool ok = PushAtom("stbl") && PushAtom("stsd");
    std::vector<unsigned char> entry;
    PutFullBox(entry, 0);
    Put32(entry, 1);
    ok = WriteTable(entry) && ok;
    entry.clear();
    entry.insert(entry.end(), 6, 0);
    entry.push_back(0);
    entry.push_back(1); // data reference index
    if (audio)
    {
        entry.insert(entry.end(), 8, 0); // version, revision, vendor
        int channels = m_acaAudioAttributes.m_iNumberOfChannels;
        entry.push_back(0);
        // A channel count that is unknown or does not fit the byte is given as 2.
        entry.push_back(static_cast<unsigned char>(channels > 0 && channels <= 255 ? channels : 2));
        entry.push_back(0);
        entry.push_back(16);
        entry.insert(entry.end(), 4, 0); // compression id, packet size
        int rate = m_acaAudioAttributes.m_iSampleRate;
        // The 16.16 field holds whole rates up to 65535, so 96000 is written as 0; the track's
        // timescale still carries the rate.
        Put32(entry, static_cast<unsigned int>(rate > 0 && rate <= 65535 ? rate : 0) << 16);
        ok = PushAtom("mp4a") && WriteTable(entry) && WriteEsds(track) && PopAtom() && ok;
    }
    else
    {
        entry.insert(entry.end(), 16, 0);
        int w = m_vcaVideoAttributes.m_visImageSize.m_iWidth, h = m_vcaVideoAttributes.m_visImageSize.m_iHeight;
        entry.push_back(static_cast<unsigned char>(w >> 8));
        entry.push_back(static_cast<unsigned char>(w));
        entry.push_back(static_cast<unsigned char>(h >> 8));
        entry.push_back(static_cast<unsigned char>(h));
        // 72 dots per inch in 16.16, horizontal and then vertical.
        Put32(entry, 4718592);
        Put32(entry, 4718592);
        Put32(entry, 0);
        entry.push_back(0);
        entry.push_back(1); // frame count
        entry.insert(entry.end(), 32, 0);
        entry.push_back(0);
        entry.push_back(0x18);
        entry.push_back(0xFF);
        entry.push_back(0xFF);
        std::vector<unsigned char> avcC;
        // The same choice as in WriteHeadersForRepair. With neither source, the avcC box is
        // written empty.
        if (m_iVideoHeaderSize > 0)
            avcC.assign(m_mbpVideoHeader.GetData(), m_mbpVideoHeader.GetData() + m_iVideoHeaderSize);
        else if (m_vSeenSPS.size() >= 4 && !m_vSeenPPS.empty())
        {
            // Built from the parameter sets of the stream.
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "MP4 recorder builds the H.264 header of %ls from the stream's SPS and PPS",
                            m_wsBasePath.c_str());
            avcC = mu::MakeAVCDecoderConfigurationRecord(m_vSeenSPS.data(), m_vSeenSPS.size(), m_vSeenPPS.data(),
                                                         m_vSeenPPS.size());
        }
        else if (!samples.empty())
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "MP4 recorder has no H.264 header for %ls",
                            m_wsBasePath.c_str());
        ok = PushAtom("avc1") && WriteTable(entry) && PushAtom("avcC") && WriteTable(avcC) && PopAtom() &&
             PopAtom() && ok;
    }
    ok = PopAtom() && ok; // stsd

    const unsigned int count = static_cast<unsigned int>(samples.size());
    std::vector<unsigned char> table;
    // stts: every sample, runs of equal durations merged.
    std::vector<std::pair<unsigned int, unsigned int>> runs;
    // Durations of 40000, 40000 and 39999 become the runs (2, 40000) and (1, 39999).
    for (unsigned long long d : track.m_vDurations)
    {
        unsigned int delta = d > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<unsigned int>(d);
        if (!runs.empty() && runs.back().second == delta)
            ++runs.back().first;
        else
            runs.emplace_back(1, delta);
    }
    PutFullBox(table, 0);
    Put32(table, static_cast<unsigned int>(runs.size()));
    for (const auto& run : runs)
    {
        Put32(table, run.first);
        Put32(table, run.second);
    }
    ok = PushAtom("stts") && WriteTable(table) && PopAtom() && ok;

    if (!audio)
    {
        table.clear();
        // Sync samples are numbered from 1. Audio gets no such box, which by the format means that
        // every sample is one.
        std::vector<unsigned int> keys;
        for (unsigned int i = 0; i < count; ++i)
            if (samples[i].m_bKey)
                keys.push_back(i + 1);
        PutFullBox(table, 0);
        Put32(table, static_cast<unsigned int>(keys.size()));
        for (unsigned int k : keys)
            Put32(table, k);
        ok = PushAtom("stss") && WriteTable(table) && PopAtom() && ok;
        table.clear();
        PutFullBox(table, 0);
        // A single run with offset 0: pictures are shown at their decoding times.
        Put32(table, 1);
        Put32(table, count);
        Put32(table, 0);
        ok = PushAtom("ctts") && WriteTable(table) && PopAtom() && ok;
    }

    table.clear();
    PutFullBox(table, 0);
    // One entry that holds for all chunks: from chunk 1 on, one sample each, sample description 1.
    Put32(table, 1);
    Put32(table, 1);
    Put32(table, 1);
    Put32(table, 1);
    ok = PushAtom("stsc") && WriteTable(table) && PopAtom() && ok;

    table.clear();
    PutFullBox(table, 0);
    // A common size of 0 means that each sample's size is listed.
    Put32(table, 0);
    Put32(table, count);
    for (const SSample& s : samples)
        Put32(table, s.m_uiSize);
    ok = PushAtom("stsz") && WriteTable(table) && PopAtom() && ok;

    // 64-bit chunk offsets only when one does not fit 32 bits.
    bool large = false;
    // The entries of one table share a width, so a single offset beyond 4 GiB moves the whole
    // table to co64.
    for (const SSample& s : samples)
        large = large || s.m_ullOffset > 0xFFFFFFFFULL;
    table.clear();
    PutFullBox(table, 0);
    Put32(table, count);
    for (const SSample& s : samples)
        if (large)
            Put64(table, s.m_ullOffset);
        else
            Put32(table, static_cast<unsigned int>(s.m_ullOffset));
    ok = PushAtom(large ? "co64" : "stco") && WriteTable(table) && PopAtom() && ok;
    return PopAtom() && ok; // stbl
}

bool CMP4FileFormatWriter::WriteEsds(const STrack& track)
{
    std::vector<unsigned char> config;
    if (m_iAudioHeaderSize > 0)
        config.assign(m_mbpAudioHeader.GetData(), m_mbpAudioHeader.GetData() + m_iAudioHeaderSize);
    else if (m_bAdtsSeen)
    {
        // AudioSpecificConfig from the ADTS header: object type, rate index, channels.
        unsigned int object = ((m_ucAdts[2] >> 6) & 3) + 1;
        unsigned int rateIndex = (m_ucAdts[2] >> 2) & 0xF;
        unsigned int channels = ((m_ucAdts[2] & 1) << 2) | (m_ucAdts[3] >> 6);
        // ADTS bytes 0x50 0x80 hold object type 2, rate index 4 (44100 Hz) and 2 channels; the
        // result is 0x12 0x10.
        config = {static_cast<unsigned char>((object << 3) | (rateIndex >> 1)),
                  static_cast<unsigned char>(((rateIndex & 1) << 7) | (channels << 3))};
    }

    // The bit rates of what was recorded: the mean over the track, and the most bits
    // that began within any one second.
    const std::vector<SSample>& samples = track.m_vSamples;
    // The configured bit rate stands when there are too few samples to measure.
    unsigned long long average = static_cast<unsigned long long>(std::max(m_acaAudioAttributes.m_iBitrate, 0));
    unsigned long long maximum = average;
    unsigned long long span = samples.empty() ? 0 : track.m_ullEndMicroseconds - samples.front().m_ullTime;
    if (samples.size() > 1 && span > 0)
    {
        unsigned long long bytes = 0;
        for (const SSample& s : samples)
            bytes += s.m_uiSize;
        // 100000 bytes over 5 seconds give 160000 bits per second; adding half the span rounds the
        // result.
        average = (bytes * 8 * MICROSECONDS + span / 2) / span;
        maximum = average;
        // Below one second a window would hold less than a second's worth of bits, so the mean
        // serves as the maximum too.
        if (span >= MICROSECONDS)
        {
            unsigned long long window = 0, peak = 0;
            size_t first = 0;
            for (size_t i = 0; i < samples.size(); ++i)
            {
                window += samples[i].m_uiSize;
                // Drops samples that began a full second or more before sample i. It stops at i at
                // the latest, where the difference is 0.
                while (samples[i].m_ullTime - samples[first].m_ullTime >= MICROSECONDS)
                    window -= samples[first++].m_uiSize;
                peak = std::max(peak, window);
            }
            maximum = std::max(average, peak * 8);
        }
    }
    average = std::min(average, 0xFFFFFFFFULL);
    maximum = std::min(maximum, 0xFFFFFFFFULL);
    // The buffer size is in bytes and its field has 24 bits: one second at the maximum rate,
    // capped.
    unsigned int buffer = static_cast<unsigned int>(std::min(maximum >> 3, 0xFFFFFFULL));

    const int L = static_cast<int>(config.size());
    const int d = L > 0 ? descrLength(L) : 0;
    bool ok = PushAtom("esds") && Write32(0);
    // Lengths are worked out from the inside. With a 2-byte config d is 4, the decoder descriptor
    // takes 19 bytes, the last descriptor 3, and ES ID and flags 3, which makes 25.
    ok = ok && WriteDescr(3, descrLength(13 + d) + descrLength(1) + 3) &&
         Write16(static_cast<unsigned int>(m_iAudioTrackID)) && Write8(0);
    // 13 counts object type, stream type, 3 bytes of buffer size and two 4-byte rates. 0x40 is
    // MPEG-4 audio and 0x15 an audio stream.
    ok = ok && WriteDescr(4, 13 + d) && Write8(0x40) && Write8(0x15) && Write24(buffer) &&
         Write32(static_cast<unsigned int>(maximum)) && Write32(static_cast<unsigned int>(average));
    // Without a config this descriptor is left out, and d was counted as 0.
    if (L > 0)
        ok = ok && WriteDescr(5, L) && WriteTable(config);
    ok = ok && WriteDescr(6, 1) && Write8(2);
    return PopAtom() && ok;
}

// ---- Interrupted files ----

bool CMP4FileFormatWriter::IsIncompleteFile(const std::wstring& path, const std::string& key)
{
    // Walks the top-level boxes from the start. True when they do not fill the file exactly or no
    // moov is among them, as in an empty file; a file that cannot be opened gives false.
    CFileAccess file;
    if (!file.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    const unsigned long long size = file.GetSize();
    auto read = [&](unsigned long long position, unsigned char* out, int length) {
        // The key byte depends on the absolute position, so any part can be read alone: with a
        // 5-byte key, position 12 uses key byte 2.
        if (!file.SetPosition(position) || file.Read(out, length) != length)
            return false;
        if (!key.empty())
            for (int i = 0; i < length; ++i)
                out[i] ^= static_cast<unsigned char>(key[(position + static_cast<unsigned long long>(i)) % key.size()]);
        return true;
    };
    bool moov = false;
    unsigned long long position = 0;
    while (position < size)
    {
        unsigned char header[16];
        if (size - position < 8 || !read(position, header, 8))
            return true;
        unsigned long long box = mu::FourBytesToIntBE(header);
        if (box == 1)
        {
            if (size - position < 16 || !read(position + 8, header + 8, 8))
                return true;
            box = mu::EightBytesToIntBE(header + 8);
            if (box < 16)
                return true;
        }
        else if (box < 8)
            // 0 ("to the end of the file") is a size the writer never left in a closed file.
            return true;
        // Compared with what remains, since position plus a damaged 64-bit size could overflow.
        if (box > size - position)
            return true;
        // The walk goes on after moov, as a box cut off behind it also makes the file incomplete.
        if (std::memcmp(header + 4, "moov", 4) == 0)
            moov = true;
        position += box;
    }
    return !moov;
}

bool CMP4FileFormatWriter::IsInterruptedRecording(const std::wstring& basePath, const std::wstring& key)
{
    // Only tells and logs. The .mfd description gives the extension, which must be MP4 in any case
    // of letters, and says whether the file is encrypted.
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile((basePath + L".mfd").c_str());
    std::wstring extension;
    if (!root.IsValid() || !root.GetChildValue(L"vuz:MediaFileExtension", extension) ||
        LowerAscii(extension) != L".mp4")
        return false;
    std::string keyText;
    if (root.GetChildByName(L"vuz:Encryption").IsValid())
    {
        // Scrambled with a key this server no longer holds: nothing can be told.
        if (key.empty())
            return false;
        mu::ConvertString(key.c_str(), static_cast<int>(key.size()), keyText);
    }
    std::wstring path = basePath + extension;
    if (!IsIncompleteFile(path, keyText))
        return false;
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                    "Incomplete recording %ls: the MP4 file was not closed and has no movie header", path.c_str());
    return true;
}

bool CMP4FileFormatWriter::RepairInterruptedRecording(const std::wstring& basePath, const std::wstring& key)
{
    // Rebuilds the recording in place. The checks of IsInterruptedRecording are made again, so it
    // can be called on its own.
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile((basePath + L".mfd").c_str());
    std::wstring extension;
    if (!root.IsValid() || !root.GetChildValue(L"vuz:MediaFileExtension", extension) ||
        LowerAscii(extension) != L".mp4")
        return false;
    std::string keyText;
    if (root.GetChildByName(L"vuz:Encryption").IsValid())
    {
        if (key.empty())
            return false;
        mu::ConvertString(key.c_str(), static_cast<int>(key.size()), keyText);
    }
    const std::wstring path = basePath + extension;
    const std::wstring indexPath = basePath + L".mif";
    // A complete file is left as it is.
    if (!IsIncompleteFile(path, keyText))
        return false;

    // The samples the index lists whole, in its order, up to the first that the file lacks.
    CFileAccess index;
    if (!index.Open(indexPath.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    SMediaFileIndexRecord record;
    if (!record.ReadVersion(index) || record.m_iVersion != 2)
        return false;
    CFileAccess probe;
    if (!probe.Open(path.c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    const unsigned long long size = probe.GetSize();
    // Opened just for its size, and closed before RebuildFrom opens the same file for writing.
    probe.Close();
    std::vector<SMediaFileIndexRecord> kept;
    unsigned long long end = 0;
    bool video = false, audio = false;
    while (record.ReadFromFile(index))
    {
        if (record.m_iChannel != SCT_VIDEO_STREAM && record.m_iChannel != SCT_AUDIO_STREAM)
            break;
        // A sample must lie wholly in the file and not begin before the previous one ends. In a
        // file of 10000 bytes, offset 9000 with size 800 is kept, while offset 9800 with size 500
        // ends the list, and end stays 9800.
        if (record.m_ullOffset + record.m_uiSize > size || record.m_ullOffset < end)
            break;
        end = record.m_ullOffset + record.m_uiSize;
        (record.m_iChannel == SCT_VIDEO_STREAM ? video : audio) = true;
        kept.push_back(record);
    }
    index.Close();
    // Nothing has been changed up to here, so without a whole sample both files stay as they were.
    if (kept.empty())
        return false;

    // The writer is reference-counted, so it is made on the heap and held for the length of the
    // call.
    AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>* writer = new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>();
    writer->AddRef();
    bool repaired = writer->RebuildFrom(path, indexPath, root, keyText, kept, end, video, audio);
    writer->Release();
    if (repaired)
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "Interrupted recording %ls rebuilt from its index (%d samples)", path.c_str(),
                        static_cast<int>(kept.size()));
    return repaired;
}

bool CMP4FileFormatWriter::RebuildFrom(const std::wstring& path, const std::wstring& indexPath, CEasyXMLNode& description,
                                       const std::string& key, const std::vector<SMediaFileIndexRecord>& samples,
                                       unsigned long long end, bool video, bool audio)
{
    if (!m_faMediaFile.Open(path.c_str(), CFileAccess::FM_RW, false))
        return false;
    // The key must be set before the first read, since the file is scrambled from its first byte.
    if (!key.empty())
    {
        m_strKey = key;
        m_iKeyLength = static_cast<int>(key.size());
        m_bEncrypt = true;
    }
    // ftyp, the 8-byte free box, then the open mdat header.
    unsigned char head[8];
    if (!SetMediaFilePosition(0) || ReadMediaFile(head, 8) != 8 || std::memcmp(head + 4, "ftyp", 4) != 0)
        return false;
    const unsigned long long ftyp = mu::FourBytesToIntBE(head);
    const unsigned long long mdat = ftyp + 8;
    unsigned char box[16];
    // With a 28-byte ftyp, free is expected at 28 and mdat at 36, and the samples must end at 44
    // or later.
    if (!SetMediaFilePosition(ftyp) || ReadMediaFile(box, 16) != 16 || std::memcmp(box + 4, "free", 4) != 0 ||
        std::memcmp(box + 12, "mdat", 4) != 0 || end < mdat + 8)
        return false;
    // The codec headers kept for this, when the file begins with them.
    unsigned char mark[8];
    if (SetMediaFilePosition(mdat + 8) && ReadMediaFile(mark, 8) == 8 && std::memcmp(mark, HEADERS_MARK, 4) == 0)
    {
        // One read takes the avcC and the 4-byte config length behind it. Headers with lengths
        // beyond the limits are passed over, and the fallbacks apply.
        unsigned int avcC = mu::FourBytesToIntBE(mark + 4);
        std::vector<unsigned char> bytes(avcC + 4);
        if (avcC < 65536 && ReadMediaFile(bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()))
        {
            if (avcC > 0)
                m_iVideoHeaderSize = m_mbpVideoHeader.AssignData(bytes.data(), avcC) ? static_cast<int>(avcC) : 0;
            unsigned int asc = mu::FourBytesToIntBE(bytes.data() + avcC);
            std::vector<unsigned char> config(asc);
            if (asc > 0 && asc < 256 && ReadMediaFile(config.data(), static_cast<int>(asc)) == static_cast<int>(asc))
                m_iAudioHeaderSize = m_mbpAudioHeader.AssignData(config.data(), asc) ? static_cast<int>(asc) : 0;
        }
    }
    m_acaAudioAttributes.TryFromXML(description);
    m_vcaVideoAttributes.TryFromXML(description);
    // A channel gets its track if it has samples or if the description names it.
    m_bHasVideo = video || description.GetChildByName(L"vuz:VideoChannel").IsValid();
    m_bHasAudio = audio || description.GetChildByName(L"vuz:AudioChannel").IsValid();
    if (m_bHasAudio && m_iAudioHeaderSize == 0)
    {
        // AAC-LC of the described rate and channels.
        static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
        // The place in the table is the MPEG-4 rate index, so the order of the rates must not
        // change.
        int rateIndex = -1;
        for (int i = 0; i < 13; ++i)
            if (rates[i] == m_acaAudioAttributes.m_iSampleRate)
                rateIndex = i;
        int channels = m_acaAudioAttributes.m_iNumberOfChannels;
        if (rateIndex >= 0 && channels > 0 && channels < 8)
        {
            // Lays out the values as ADTS header bytes 2 and 3, from which WriteEsds builds the
            // config. 44100 Hz stereo gives 0x50 0x80.
            m_ucAdts[2] = static_cast<unsigned char>((1 << 6) | (rateIndex << 2) | (channels >> 2));
            m_ucAdts[3] = static_cast<unsigned char>((channels & 3) << 6);
            m_bAdtsSeen = true;
        }
    }
    Prepare();

    // The index as a closed file's: the whole samples and the closing record.
    CFileAccess rewritten;
    // Replaces the old index; the samples to keep are already in memory.
    if (!rewritten.Open(indexPath.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false))
        return false;
    SMediaFileIndexRecord closing;
    closing.m_iVersion = 2;
    bool ok = closing.WriteVersion(rewritten);
    for (SMediaFileIndexRecord sample : samples)
    {
        sample.m_iVersion = 2;
        ok = sample.WriteToFile(rewritten) && ok;
    }
    closing.m_iChannel = SCT_END_OF_STREAM;
    closing.m_ullOffset = end;
    closing.m_ullTime = samples.back().m_ullTime;
    ok = closing.WriteToFile(rewritten) && ok;
    // Closed here because WriteMoov reads the index again through m_wsIndexPath.
    rewritten.Close();
    if (!ok)
        return false;

    // Takes off the four characters of ".mp4", which the caller has checked.
    m_wsBasePath = path.substr(0, path.size() - 4);
    m_wsMediaPath = path;
    m_wsIndexPath = indexPath;
    // Keeps WriteMoov from setting the creation time itself. The rebuilt file is dated at the time
    // of repair.
    m_bStarted = true;
    m_ullCreationTime = CurrentCreationTime();
    // The state WriteFileHeader leaves behind: one open box, the mdat, with its free box in front.
    m_vBoxStack.assign(1, mdat);
    // Cuts off an incomplete last sample, so that moov follows directly on the last whole one.
    if (!m_faMediaFile.Truncate(end) || !SetMediaFilePosition(end))
        return false;
    ok = PopAtom() && WriteMoov();
    // Write errors counted along the way also make the repair fail.
    ok = m_iWriteErrors == 0 && ok;
    m_faMediaFile.Close();
    return ok;
}

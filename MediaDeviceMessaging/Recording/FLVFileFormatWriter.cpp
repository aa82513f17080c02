/*
 * Turns H.264 and audio packets into FLV tags and writes them in time order. Write takes the
 * packet whose channel, flags and timestamp stand in the m_...Current... members; the replay of
 * held and carried packets sets these members itself and restores them. A packet passes the header
 * wait, is framed for its codec, and its finished tag goes either straight to the file or into the
 * pending buffer. That buffer holds tags of one channel at a time, named by m_esctPendingChannel.
 * Writing can close the file midway, so IsValid is tested again after a replay.
 */
#include "Recording/FLVFileFormatWriter.h"

#include "Runtime/BytePacking.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Wire/AVCDecoderConfigurationRecord.h"
#include "Wire/H264NalUnits.h"

#include <algorithm>
#include <cstring>

namespace
{
// Type (1 byte), data size (3), timestamp (3 + 1) and stream ID (3) make 11 bytes; the 4 bytes
// behind the data repeat the tag's length.
const int TAG_HEADER = 11;
const int PREVIOUS_SIZE = 4;

void Put24BE(unsigned int value, unsigned char* p)
{
    p[0] = static_cast<unsigned char>(value >> 16);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value);
}

void Put32BE(unsigned int value, unsigned char* p)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    Put24BE(value, p + 1);
}

unsigned long long ReadU64LE(const unsigned char* p)
{
    unsigned long long value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

unsigned int ReadU32LE(const unsigned char* p)
{
    // The top byte is cast before the shift because shifting a value of 128 or more by 24 would
    // overflow a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned int>(p[3]) << 24);
}

void FillTagHeader(unsigned char* p, unsigned char type, unsigned int size, unsigned int milliseconds)
{
    p[0] = type;
    Put24BE(size, p + 1);
    // FLV stores the low 24 bits of the time first and the high 8 bits after them: 0x01020304 ms
    // becomes 02 03 04 01. Without the extra byte the time would wrap after about 4.6 hours.
    Put24BE(milliseconds & 0xFFFFFF, p + 4);
    p[7] = static_cast<unsigned char>(milliseconds >> 24);
    p[8] = p[9] = p[10] = 0;
}

const wchar_t* ChannelName(ESourceChannelType channel)
{
    return channel == SCT_VIDEO_STREAM ? L"Video" : channel == SCT_AUDIO_STREAM ? L"Audio" : L"";
}
} // namespace

// The byte is format (high four bits), rate (two bits), sample size (one bit) and stereo (one
// bit). None of the supported codecs gives 0, so the caller can take 0 as "not supported".
unsigned char CFLVFileFormatWriter::GetAudioTagPrefix(EMediaCodec codec, int sampleRate, int channels,
                                                      int bytesPerSample)
{
    unsigned char type = channels == 2 ? 1 : 0;
    switch (codec)
    {
    case EMC_AAC_AUDIO:
        // FLV fixes this byte for AAC; players take the real rate and channel count from the
        // AudioSpecificConfig.
        return 0xAF;
    case EMC_PCM_AUDIO:
    {
        // Linear PCM, little-endian: the rate field knows 5,512, 11,025, 22,050 and 44,100 Hz.
        unsigned char rate = sampleRate < 8269 ? 0 : sampleRate < 16538 ? 1 : sampleRate < 33075 ? 2 : 3;
        unsigned char size = bytesPerSample == 2 ? 2 : 0;
        return static_cast<unsigned char>(0x30 | (rate << 2) | size | type);
    }
    case EMC_PCMA_AUDIO:
        return static_cast<unsigned char>(0x70 | 0x02 | type);
    case EMC_PCMU_AUDIO:
        return static_cast<unsigned char>(0x80 | 0x02 | type);
    default:
        return 0;
    }
}

bool CFLVFileFormatWriter::WriteFileHeader()
{
    // Nine header bytes, with their count in the ninth, then the four-byte size of the tag before
    // the first one, which is 0. Byte 4 becomes 5 for a file with both channels.
    unsigned char header[13] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
    header[4] = static_cast<unsigned char>((m_bHasVideo ? 1 : 0) + (m_bHasAudio ? 4 : 0));
    return WriteMediaFile(header, 13) == 13;
}

// Builds the tag in m_mbpTag, which WriteToFLV also uses, so it must not run between the building
// and the writing of a media tag. The tag has time 0 and skips both the index and the pending
// buffer, which puts it ahead of the media tags.
void CFLVFileFormatWriter::WriteSequenceHeaderTag(unsigned char tagType, const unsigned char* prefix, int prefixLength,
                                                  const unsigned char* header, int headerLength)
{
    unsigned int size = static_cast<unsigned int>(prefixLength + headerLength);
    unsigned char* tag = m_mbpTag.ResizeIfNeeded(size + TAG_HEADER + PREVIOUS_SIZE);
    if (!tag)
        return;
    FillTagHeader(tag, tagType, size, 0);
    std::memcpy(tag + TAG_HEADER, prefix, static_cast<size_t>(prefixLength));
    std::memcpy(tag + TAG_HEADER + prefixLength, header, static_cast<size_t>(headerLength));
    // The trailing size counts the tag header but not itself: a 2-byte prefix and a 2-byte header
    // give 4 + 11 = 15, and 19 bytes are written.
    Put32BE(size + TAG_HEADER, tag + TAG_HEADER + size);
    WriteMediaFile(tag, static_cast<int>(size) + TAG_HEADER + PREVIOUS_SIZE);
}

// A header whose size is still 0 is left out. The result is true even then, which ends the header
// wait in WriteToFLV for good instead of starting it again with the next packet.
bool CFLVFileFormatWriter::WriteAvailableChannelHeaders()
{
    if (m_bHasAudio && m_acaAudioAttributes.m_emcCodec == EMC_AAC_AUDIO && m_iAudioHeaderSize > 0)
    {
        const unsigned char prefix[2] = {0xAF, 0x00};
        WriteSequenceHeaderTag(8, prefix, 2, m_mbpAudioHeader.GetData(), m_iAudioHeaderSize);
    }
    if (m_bHasVideo && m_iVideoHeaderSize > 0)
    {
        // 0x17 is a key frame in H.264 and the following 0 marks the decoder configuration;
        // picture tags carry 1 there.
        const unsigned char prefix[5] = {0x17, 0x00, 0, 0, 0};
        WriteSequenceHeaderTag(9, prefix, 5, m_mbpVideoHeader.GetData(), m_iVideoHeaderSize);
    }
    return true;
}

bool CFLVFileFormatWriter::BuildVideoHeaderFromSeenParameterSets()
{
    std::vector<unsigned char> record = mu::MakeAVCDecoderConfigurationRecord(
        m_mbpSeenSPS.GetData(), m_mbpSeenSPS.GetSize(), m_mbpSeenPPS.GetData(), m_mbpSeenPPS.GetSize());
    unsigned char* header = record.empty() ? nullptr : m_mbpVideoHeader.Resize(static_cast<unsigned>(record.size()));
    if (!header)
        return false;
    std::memcpy(header, record.data(), record.size());
    // The size is set only after the copy succeeded, and WriteAvailableChannelHeaders goes by it,
    // so this has to run before that call.
    m_iVideoHeaderSize = static_cast<int>(record.size());
    return true;
}

bool CFLVFileFormatWriter::WriteFLVChannelHeaders()
{
    // Only AAC audio has a sequence header; PCM and G.711 need none.
    bool audioNeedsHeader = m_bHasAudio && m_acaAudioAttributes.m_emcCodec == EMC_AAC_AUDIO;
    if (!VerifyStreamHeadersAvailable(audioNeedsHeader, m_bHasVideo))
        return false;
    return WriteAvailableChannelHeaders();
}

int CFLVFileFormatWriter::Write(const void* data, int length)
{
    return WriteToFLV(data, length);
}

// Takes one packet from replay and header wait to its tags. The replay functions call it again for
// their stored packets, so the members they empty and the flags set before them keep it from
// recursing without end.
int CFLVFileFormatWriter::WriteToFLV(const void* data, int length)
{
    if (!data || length <= 0 || !IsValid())
        return 0;
    // A carried packet is older than the present one and opens the file, so it goes first.
    if (!m_vCarried.empty())
        WriteCarriedPacket();
    if (!IsValid())
        return 0;
    std::vector<mu::SNalUnit> units;
    if (m_esctCurrentChannel == SCT_VIDEO_STREAM && length > 4)
    {
        units = mu::SplitH264NalUnits(static_cast<const unsigned char*>(data), length);
        const auto* bytes = static_cast<const unsigned char*>(data);
        // Runs for packets that will be held too, so parameter sets are known by the time the wait
        // ends; the latest of each type wins. The decoder configuration record has 16-bit length
        // fields, hence the limit of 65536.
        for (const mu::SNalUnit& unit : units)
            if (unit.m_iLength < 65536 && (unit.m_iType == 7 || unit.m_iType == 8))
                (unit.m_iType == 7 ? m_mbpSeenSPS : m_mbpSeenPPS)
                    .AssignData(bytes + unit.m_iOffset, static_cast<unsigned int>(unit.m_iLength));
    }
    if (!m_bHeadersWritten)
    {
        m_bHeadersWritten = WriteFLVChannelHeaders();
        if (!m_bHeadersWritten)
        {
            // The wait is measured in packet time, not clock time. An earlier timestamp restarts
            // it, since the unsigned subtraction below would otherwise wrap to a huge value and
            // end the wait at once.
            if (!m_bWaitingForHeaders || m_ullCurrentTimestamp < m_ullHeaderWaitStart)
            {
                m_bWaitingForHeaders = true;
                m_ullHeaderWaitStart = m_ullCurrentTimestamp;
            }
            // With a start of 1,000,000, packets are held up to 5,999,999; one at 6,000,000 goes
            // on with whatever headers there are. A packet that cannot be held is reported as 0.
            if (m_ullCurrentTimestamp - m_ullHeaderWaitStart < HEADER_WAIT_LIMIT)
                return HoldPacket(data, length) ? length : 0;
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "FLV recorder writes %ls without missing codec headers (audio %d, video %d)",
                            m_wsBasePath.c_str(), m_bHasAudio && m_iAudioHeaderSize <= 0 ? 1 : 0,
                            m_bHasVideo && m_iVideoHeaderSize <= 0 ? 1 : 0);
            if (m_bHasVideo && m_iVideoHeaderSize <= 0 && BuildVideoHeaderFromSeenParameterSets())
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                                "FLV recorder builds the H.264 header of %ls from the stream's SPS and PPS",
                                m_wsBasePath.c_str());
            m_bHeadersWritten = WriteAvailableChannelHeaders();
        }
        m_bWaitingForHeaders = false;
        m_ullFirstTimestamp = m_ullCurrentTimestamp;
        if (!m_dqHeld.empty())
        {
            // The oldest held packet usually sets time zero. m_bHeadersWritten is already true
            // here, so the replayed packets are written and not held again.
            m_ullFirstTimestamp = std::min(m_ullFirstTimestamp, m_dqHeld.front().m_ullTimestamp);
            WriteHeldPackets();
            if (!IsValid())
                return 0;
        }
    }
    else if (m_ullCurrentTimestamp < m_ullFirstTimestamp)
    {
        // Once a tag counts as written or stored, time zero can no longer move, so an older packet
        // is dropped but reported as handled. Before that, time zero moves back to it.
        if (m_iVideoOut + m_iAudioOut > 0)
            return length;
        m_ullFirstTimestamp = m_ullCurrentTimestamp;
    }

    const auto* p = static_cast<const unsigned char*>(data);
    if (m_esctCurrentChannel == SCT_VIDEO_STREAM)
    {
        ++m_iVideoIn;
        if (length < 4)
            return 0;
        if (length == 4)
            units.clear();
        // The SPS is in the sequence header, not in the tags; a changed one ends the file and
        // the rest of its packet opens the next.
        for (const mu::SNalUnit& unit : units)
        {
            if (unit.m_iType != 7)
                continue;
            const unsigned char* sps = p + unit.m_iOffset;
            unsigned int size = static_cast<unsigned int>(unit.m_iLength);
            // The first SPS is never a change, because there is nothing to compare it with. The
            // new one is stored before Close, so when the carried packet comes back its SPS
            // matches and does not end the next file as well.
            bool changed = m_mbpLastSPS.GetSize() != 0 &&
                           (m_mbpLastSPS.GetSize() != size || std::memcmp(m_mbpLastSPS.GetData(), sps, size) != 0);
            m_mbpLastSPS.AssignData(sps, size);
            if (changed)
            {
                LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING, "H.264 video SPS changed. Closing file %ls",
                                m_wsBasePath.c_str());
                unsigned int flags = m_uiCurrentFlags;
                unsigned long long timestamp = m_ullCurrentTimestamp;
                Close();
                // The whole packet is carried, SPS included. A packet of nothing but the SPS has
                // no data for a tag and is not kept.
                if (units.size() > 1)
                    m_vCarried.push_back({SCT_VIDEO_STREAM, flags, timestamp, std::vector<unsigned char>(p, p + length)});
                return length;
            }
        }
        // The units of the packet that go into tags, length-prefixed, after those waiting.
        int bytes = 0;
        for (const mu::SNalUnit& unit : units)
            if (unit.m_iType != 7)
                bytes += 4 + unit.m_iLength;
        // A packet with only an SPS is handled without a tag; one in which no unit was found is
        // reported as 0.
        if (bytes == 0)
            return units.empty() ? 0 : length;
        // Only packets without a slice meet the limit; a slice empties the buffer whatever its
        // size. With 60,000 bytes waiting, 6,000 more exceed 65,536 and both the old and the new
        // ones are dropped.
        if (!mu::HasH264Slice(units) && m_iWaitingNALBytes + bytes > MAX_WAITING_NAL_BYTES)
        {
            // No slice: it waits for the next slice's tag, up to a limit.
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "FLV recorder dropped %d bytes of H.264 NAL units without a slice in %ls",
                            m_iWaitingNALBytes + bytes, m_wsBasePath.c_str());
            m_iWaitingNALBytes = 0;
            m_uiWaitingNALFlags = 0;
            return 0;
        }
        if (!m_mbpVideoPrefix.ResizeIfNeeded(static_cast<unsigned>(5 + m_iWaitingNALBytes + bytes)))
        {
            m_iWaitingNALBytes = 0;
            m_uiWaitingNALFlags = 0;
            return 0;
        }
        // The first five bytes stay free for the tag prefix, so waiting units and slice already
        // lie in one piece when the tag is written. Growing the buffer has to keep the units
        // already in it.
        unsigned char* at = m_mbpVideoPrefix.GetData() + 5 + m_iWaitingNALBytes;
        for (const mu::SNalUnit& unit : units)
        {
            if (unit.m_iType == 7)
                continue;
            Put32BE(static_cast<unsigned int>(unit.m_iLength), at);
            std::memcpy(at + 4, p + unit.m_iOffset, static_cast<size_t>(unit.m_iLength));
            at += 4 + unit.m_iLength;
        }
        m_iWaitingNALBytes += bytes;
        m_uiWaitingNALFlags |= m_uiCurrentFlags;
        if (!mu::HasH264Slice(units))
            return length;
        unsigned char* prefix = m_mbpVideoPrefix.GetData();
        int prefixLength = 5 + m_iWaitingNALBytes;
        unsigned int savedFlags = m_uiCurrentFlags;
        // Flags of the waiting packets count for the slice's tag: if flag 8 came with an earlier
        // packet and the slice has none, the tag still starts with 0x17, a key frame, and not
        // 0x27. The member is put back after the write.
        m_uiCurrentFlags |= m_uiWaitingNALFlags & 0x18;
        prefix[0] = static_cast<unsigned char>((m_uiCurrentFlags & 8) ? 0x17 : 0x27);
        prefix[1] = 1;
        prefix[2] = prefix[3] = prefix[4] = 0;
        // The units are already part of the prefix, so the data length is 0 and p is not read.
        bool written = WriteToFLV(9, prefix, prefixLength, p, 0, 0);
        m_uiCurrentFlags = savedFlags;
        m_iWaitingNALBytes = 0;
        m_uiWaitingNALFlags = 0;
        if (!written)
            return 0;
        ++m_iVideoOut;
        return length;
    }
    if (m_esctCurrentChannel == SCT_AUDIO_STREAM)
    {
        ++m_iAudioIn;
        EMediaCodec codec = m_acaAudioAttributes.m_emcCodec;
        if (codec == EMC_AAC_AUDIO)
        {
            if (length < 7)
                return 0;
            // The frame length of an ADTS header is 13 bits spread over three bytes: low bits 0 in
            // p[3], 0x20 in p[4] and 0x7F in p[5] give 256 + 3 = 259. It includes the 7 header
            // bytes, so less than 7 is invalid.
            int frame = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
            if (frame < 7 || frame > length)
                return 0;
            const unsigned char prefix[2] = {0xAF, 0x01};
            bool result = false;
            int remaining = length;
            while (remaining >= 7)
            {
                frame = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
                if (frame < 7 || frame > remaining)
                    break;
                // A packet may hold several ADTS frames; each becomes a tag of its own without its
                // first 7 bytes, as the sequence header already describes the stream.
                result = WriteToFLV(8, prefix, 2, p, frame, 7);
                if (result)
                    ++m_iAudioOut;
                p += frame;
                remaining -= frame;
                // Moves the time on so that the next frame in the same packet does not share this
                // frame's timestamp.
                m_ullCurrentTimestamp += m_uiAudioFrameDuration;
            }
            return result ? length : 0;
        }
        unsigned char prefix = GetAudioTagPrefix(codec, m_acaAudioAttributes.m_iSampleRate,
                                                 m_acaAudioAttributes.m_iNumberOfChannels,
                                                 m_acaAudioAttributes.m_iChannelSampleSize);
        if (prefix == 0)
            return 0;
        int rate = m_acaAudioAttributes.m_iSampleRate;
        // GetAudioTagPrefix still picks the nearest rate, so the audio is written; the warning
        // comes once per file because Close resets the flag.
        if (codec == EMC_PCM_AUDIO && rate != 5512 && rate != 11025 && rate != 22050 && rate != 44100 &&
            !m_bRateWarned)
        {
            m_bRateWarned = true;
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "FLV cannot declare the PCM sample rate %d Hz of %ls", rate, m_wsBasePath.c_str());
        }
        if (!WriteToFLV(8, &prefix, 1, p, length, 0))
            return 0;
        ++m_iAudioOut;
        return length;
    }
    return 0;
}

// The media bytes are written even when the index record failed, and true needs both. Direct and
// pending tags both come through here, so index and file follow the same order.
bool CFLVFileFormatWriter::WriteTag(ESourceChannelType channel, unsigned flags, unsigned long long timestamp,
                                    const unsigned char* tag, int length)
{
    bool indexed = WriteIndexRecord(channel, flags, 0, timestamp, static_cast<unsigned>(length));
    bool written = WriteMediaFile(tag, length) == length;
    ++m_iFrameCount;
    return indexed && written;
}

// Copies the finished tag with its record header into the pending buffer. A tag that finds no room
// is lost and the caller gets false; the channel is marked as pending only once there is a block
// for it.
bool CFLVFileFormatWriter::StoreTag(const unsigned char* tag, int length, int prefixLength, int payload)
{
    int total = length + FLV_PENDING_RECORD_HEADER;
    char* block = total <= PENDING_BUFFER_SIZE
                      ? m_pPendingBuffer->AllocateBlockResizeIfNeeded(total, PENDING_BUFFER_SIZE)
                      : nullptr;
    if (!block)
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "Recorder failed to allocate %d bytes for pending packet of channel %ls", total,
                        ChannelName(m_esctCurrentChannel));
        return false;
    }
    m_esctPendingChannel = m_esctCurrentChannel;
    auto* p = reinterpret_cast<unsigned char*>(block);
    mu::IntToEightBytesLE(m_ullCurrentTimestamp, p);
    mu::IntToFourBytesLE(static_cast<unsigned int>(length), p + 8);
    mu::IntToFourBytesLE(static_cast<unsigned int>(prefixLength + TAG_HEADER), p + 12);
    // DrainPendingBefore and FlushDelayedPackets read the time at 0, the tag length at 8 and the
    // flags at 20; these offsets must change together.
    mu::IntToFourBytesLE(static_cast<unsigned int>(payload), p + 16);
    mu::IntToFourBytesLE(m_uiCurrentFlags, p + 20);
    std::memcpy(p + FLV_PENDING_RECORD_HEADER, tag, static_cast<size_t>(length));
    m_pPendingBuffer->CommitWrittenBlock(block, total);
    return true;
}

// With video pending at 0 and 40,000, audio at 20,000 writes the first, meets the later one and
// goes out at once. Audio at 50,000 then writes the second, finds the buffer empty and is stored
// itself, which makes audio the pending channel. A tag of the channel already pending is simply
// stored behind its own kind.
bool CFLVFileFormatWriter::DrainPendingBefore(const char* caller)
{
    for (;;)
    {
        int readable = 0;
        char* block = m_pPendingBuffer->PollBlockToRead(readable);
        if (!block || readable < FLV_PENDING_RECORD_HEADER || m_esctPendingChannel == m_esctCurrentChannel)
            return false;
        auto* p = reinterpret_cast<unsigned char*>(block);
        unsigned long long timestamp = ReadU64LE(p);
        unsigned int n = ReadU32LE(p + 8);
        // The same as n > readable - 24, so the tag must fit behind its record header: of 124
        // readable bytes, n may be at most 100. A bad length makes the next record impossible to
        // find, so the whole buffer is reset.
        if (static_cast<long long>(n) >= static_cast<long long>(readable) - 23)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR,
                            "Invalid data size in FLV Recorder pending buffer (%s): %d > %d", caller,
                            static_cast<int>(n), readable - FLV_PENDING_RECORD_HEADER);
            m_pPendingBuffer->Reset();
            m_esctPendingChannel = SCT_UNDEFINED;
            return false;
        }
        // Equal times do not stop here, so the pending tag goes before the current one.
        if (timestamp > m_ullCurrentTimestamp)
            return true;
        WriteTag(m_esctPendingChannel, ReadU32LE(p + 20), timestamp, p + FLV_PENDING_RECORD_HEADER,
                 static_cast<int>(n));
        m_pPendingBuffer->CommitReadBlock(block, static_cast<int>(n) + FLV_PENDING_RECORD_HEADER);
        if (m_pPendingBuffer->GetReadQueueLength() == 0)
        {
            m_esctPendingChannel = SCT_UNDEFINED;
            return false;
        }
    }
}

bool CFLVFileFormatWriter::WriteToFLV(unsigned char tagType, const unsigned char* prefix, int prefixLength,
                                      const unsigned char* data, int dataLength, int skip)
{
    int payload = dataLength - skip;
    int size = prefixLength + payload;
    // The tag's size field has 24 bits, so a larger tag cannot be described and is refused.
    if (payload < 0 || size > 0xFFFFFF)
        return false;
    int length = TAG_HEADER + size + PREVIOUS_SIZE;
    unsigned char* tag = m_mbpTag.ResizeIfNeeded(static_cast<unsigned int>(length));
    if (!tag)
        return false;
    // Times before the first timestamp are set to 0 instead of wrapping. Microseconds become
    // milliseconds: 2,040,000 after a start of 2,000,000 is written as 40.
    unsigned long long elapsed =
        m_ullCurrentTimestamp > m_ullFirstTimestamp ? m_ullCurrentTimestamp - m_ullFirstTimestamp : 0;
    FillTagHeader(tag, tagType, static_cast<unsigned int>(size), static_cast<unsigned int>(elapsed / 1000));
    std::memcpy(tag + TAG_HEADER, prefix, static_cast<size_t>(prefixLength));
    std::memcpy(tag + TAG_HEADER + prefixLength, data + skip, static_cast<size_t>(payload));
    Put32BE(static_cast<unsigned int>(size + TAG_HEADER), tag + TAG_HEADER + size);

    if (!m_bReorder || !m_pPendingBuffer || DrainPendingBefore("write"))
        return WriteTag(m_esctCurrentChannel, m_uiCurrentFlags, m_ullCurrentTimestamp, tag, length);
    return StoreTag(tag, length, prefixLength, payload);
}

// Writes the pending tags without comparing times, since no tag of the other channel will follow
// them. It needs the file still open.
void CFLVFileFormatWriter::FlushDelayedPackets()
{
    if (!m_bReorder || !m_pPendingBuffer || m_esctPendingChannel == SCT_UNDEFINED)
        return;
    for (;;)
    {
        int readable = 0;
        char* block = m_pPendingBuffer->PollBlockToRead(readable);
        if (!block || readable < FLV_PENDING_RECORD_HEADER)
            break;
        auto* p = reinterpret_cast<unsigned char*>(block);
        unsigned int n = ReadU32LE(p + 8);
        if (static_cast<long long>(n) >= static_cast<long long>(readable) - 23)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR,
                            "Invalid data size in FLV Recorder pending buffer (flush): %d > %d", static_cast<int>(n),
                            readable - FLV_PENDING_RECORD_HEADER);
            m_pPendingBuffer->Reset();
            break;
        }
        WriteTag(m_esctPendingChannel, ReadU32LE(p + 20), ReadU64LE(p), p + FLV_PENDING_RECORD_HEADER,
                 static_cast<int>(n));
        m_pPendingBuffer->CommitReadBlock(block, static_cast<int>(n) + FLV_PENDING_RECORD_HEADER);
    }
    m_esctPendingChannel = SCT_UNDEFINED;
}

void CFLVFileFormatWriter::WriteCarriedPacket()
{
    std::vector<SHeldPacket> carried;
    // Emptied before the replay, because WriteToFLV would otherwise find the packet again and call
    // this function without end.
    carried.swap(m_vCarried);
    ESourceChannelType channel = m_esctCurrentChannel;
    unsigned int flags = m_uiCurrentFlags;
    unsigned long long timestamp = m_ullCurrentTimestamp;
    for (const SHeldPacket& packet : carried)
    {
        // Only into the file that follows the one its SPS ended.
        if (timestamp < packet.m_ullTimestamp || timestamp - packet.m_ullTimestamp > HEADER_WAIT_LIMIT)
            continue;
        m_esctCurrentChannel = packet.m_esctChannel;
        m_uiCurrentFlags = packet.m_uiFlags;
        m_ullCurrentTimestamp = packet.m_ullTimestamp;
        WriteToFLV(packet.m_vData.data(), static_cast<int>(packet.m_vData.size()));
    }
    m_esctCurrentChannel = channel;
    m_uiCurrentFlags = flags;
    m_ullCurrentTimestamp = timestamp;
}

bool CFLVFileFormatWriter::HoldPacket(const void* data, int length)
{
    size_t size = static_cast<size_t>(length);
    // A refused packet does not end the holding: a later, smaller one may still fit under the 4
    // MiB. m_uiHeldBytes is the sum of the sizes in m_dqHeld and must change along with it.
    if (m_uiHeldBytes + size > MAX_HELD_BYTES)
    {
        if (!m_bHeldOverflowWarned)
        {
            m_bHeldOverflowWarned = true;
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                            "FLV recorder drops packets of %ls while waiting for codec headers", m_wsBasePath.c_str());
        }
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_dqHeld.push_back({m_esctCurrentChannel, m_uiCurrentFlags, m_ullCurrentTimestamp,
                        std::vector<unsigned char>(bytes, bytes + size)});
    m_uiHeldBytes += size;
    return true;
}

void CFLVFileFormatWriter::WriteHeldPackets()
{
    std::deque<SHeldPacket> held;
    // The queue is moved to a local one first, since a packet in the loop may call Close, which
    // clears m_dqHeld.
    held.swap(m_dqHeld);
    m_uiHeldBytes = 0;
    ESourceChannelType channel = m_esctCurrentChannel;
    unsigned int flags = m_uiCurrentFlags;
    unsigned long long timestamp = m_ullCurrentTimestamp;
    for (const SHeldPacket& packet : held)
    {
        // A changed SPS among them ends the file; the rest belong to no file.
        if (!IsValid())
            break;
        m_esctCurrentChannel = packet.m_esctChannel;
        m_uiCurrentFlags = packet.m_uiFlags;
        m_ullCurrentTimestamp = packet.m_ullTimestamp;
        WriteToFLV(packet.m_vData.data(), static_cast<int>(packet.m_vData.size()));
    }
    m_esctCurrentChannel = channel;
    m_uiCurrentFlags = flags;
    m_ullCurrentTimestamp = timestamp;
}

void CFLVFileFormatWriter::DropHeldPackets()
{
    m_dqHeld.clear();
    m_uiHeldBytes = 0;
    // Lets the next file give its own overflow warning.
    m_bHeldOverflowWarned = false;
}

void CFLVFileFormatWriter::Close()
{
    if (!m_dqHeld.empty())
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "FLV recorder closes %ls without codec headers: %d packets not written", m_wsBasePath.c_str(),
                        static_cast<int>(m_dqHeld.size()));
    DropHeldPackets();
    // Must come before the base's Close, as the pending tags still go into the file. m_mbpLastSPS
    // and m_vCarried are left alone, because the next file needs them.
    FlushDelayedPackets();
    CFileFormatStreamWriter::Close();
    m_bWaitingForHeaders = false;
    m_bRateWarned = false;
    // Units still waiting for a slice belong to the closed file and must not get into the first
    // tag of the next.
    m_iWaitingNALBytes = 0;
    m_uiWaitingNALFlags = 0;
}

/*
 * Takes the frames of a stored recording and writes them into a new file of the same format,
 * without re-encoding them. CMediaFileSource opens the set by its description, index and media
 * file, undoes the scrambling and collects the codec headers. CMediaFileRemuxOutput builds a
 * writer that is handed those headers and turns each stored frame back into packets with start
 * codes or ADTS headers. The headers must be loaded before the output is opened, because it copies
 * them at that point. Later sources can follow into the same output as long as Accepts finds their
 * format, attributes and headers equal.
 */
#include "Recording/MediaFileRemuxer.h"

#include <algorithm>
#include <cstring>

#include "Data/EasyXML.h"
#include "Recording/FileFormatStreamWriter.h"
#include "Recording/FileFormatWriterFactory.h"
#include "Recording/MediaRecorder.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/MemBlockPtr.h"
#include "Runtime/Sticky.h"
#include "Connections/StreamSource.h"

namespace
{
// Writer times start here so that no frame time is 0 ("not yet started" to some writers).
const unsigned long long TIME_BASE = 1000000ULL;
// Bytes read before the first frame to find codec headers, at most.
const unsigned long long MAX_HEADER_BYTES = 4u << 20;
// Bytes of an MP4 moov read to find codec headers, at most.
const unsigned long long MAX_MOOV_BYTES = 64u << 20;
// Bytes of one stored frame, at most.
const unsigned int MAX_FRAME_BYTES = 32u << 20;

// The top byte is widened to unsigned first, since a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit.
unsigned int BE32(const unsigned char* p)
{
    return (static_cast<unsigned int>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

unsigned int LE32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned int>(p[3]) << 24);
}

// Folds just A to Z, so the result does not depend on the locale.
std::wstring LowerAscii(const std::wstring& text)
{
    std::wstring lower = text;
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return lower;
}

// The writer of a format whose codec headers are those of the source file.
template <class W>
class TRemuxWriter : public W
{
public:
    // Both headers are copied, so the writer does not need the source to stay open.
    TRemuxWriter(const std::vector<unsigned char>& video, const std::vector<unsigned char>& audio)
        : m_vAudio(audio), m_vVideo(video)
    {
    }

    std::vector<unsigned char> m_vAudio;
    std::vector<unsigned char> m_vVideo;

protected:
    ~TRemuxWriter() = default;

    // Answers the writer's request for codec headers with the stored bytes and returns their
    // count. The result is 0 both when there is no header and when the copy fails, but missing is
    // set only in the first case.
    int RequestStreamHeader(const SStreamSource& source, CMemBlockPtr& header, bool& missing) override
    {
        const std::vector<unsigned char>& bytes = source.m_esctChannelType == SCT_AUDIO_STREAM ? m_vAudio : m_vVideo;
        missing = bytes.empty();
        if (bytes.empty() || !header.AssignData(bytes.data(), static_cast<unsigned int>(bytes.size())))
            return 0;
        return static_cast<int>(bytes.size());
    }
};

// The length of an AVC decoder configuration record at p (a fill byte after it left out).
size_t AvcCLength(const unsigned char* p, size_t n)
{
    // Too short for the counts read below, so the length is returned as given.
    if (n < 7)
        return n;
    // The parameter sets begin at byte 6, each behind a 16-bit length. With one SPS of 10 bytes
    // and one PPS of 4, o goes 6, 18, 19 (past the PPS count) and 25; a 26-byte chunk of profile
    // 66 is then cut to 25.
    size_t o = 6;
    int sps = p[5] & 0x1F;
    for (int i = 0; i < sps; ++i)
    {
        if (o + 2 > n)
            return n;
        o += 2 + ((p[o] << 8) | p[o + 1]);
    }
    // A damaged SPS length can carry o past n, and the result must not exceed the input.
    if (o >= n)
        return std::min(o, n);
    int pps = p[o++];
    for (int i = 0; i < pps; ++i)
    {
        if (o + 2 > n)
            return n;
        o += 2 + ((p[o] << 8) | p[o + 1]);
    }
    // For high profiles the standard puts chroma and bit depth fields behind the parameter sets.
    // When four or more bytes follow, all of them are kept, and a fill byte stays with them.
    int profile = p[1];
    if ((profile == 100 || profile == 110 || profile == 122 || profile == 144) && o + 4 <= n)
        return n;
    return std::min(o, n);
}

// ---- MP4: the avcC and the esds's decoder specific info inside the moov ----

// The content of the first child box of that type in [p, p + n).
bool FindBox(const unsigned char* p, size_t n, const char* type, const unsigned char*& content, size_t& length)
{
    // Walks sibling boxes by their size fields without going into them. The outputs are written
    // only when the type is found.
    size_t o = 0;
    while (o + 8 <= n)
    {
        unsigned long long size = BE32(p + o);
        size_t header = 8;
        // A size of 1 means that the real size follows as 64 bits; a size of 0 means that the box
        // reaches to the end of its parent.
        if (size == 1)
        {
            if (o + 16 > n)
                return false;
            size = (static_cast<unsigned long long>(BE32(p + o + 8)) << 32) | BE32(p + o + 12);
            header = 16;
        }
        else if (size == 0)
            size = n - o;
        // Keeps the walk inside the buffer and makes each step at least one header long, so that
        // it must end.
        if (size < header || size > n - o)
            return false;
        if (std::memcmp(p + o + 4, type, 4) == 0)
        {
            content = p + o + header;
            length = static_cast<size_t>(size) - header;
            return true;
        }
        o += static_cast<size_t>(size);
    }
    return false;
}

// Reads an MPEG-4 descriptor length: seven bits per byte, where the high bit says that another
// byte follows, four bytes at most. The bytes 81 05 give (1 << 7) | 5 = 133. On success o stands
// at the first byte after the length.
bool DescriptorLength(const unsigned char* p, size_t n, size_t& o, size_t& length)
{
    length = 0;
    for (int i = 0; i < 4; ++i)
    {
        if (o >= n)
            return false;
        unsigned char b = p[o++];
        length = (length << 7) | (b & 0x7F);
        if (!(b & 0x80))
            return true;
    }
    return true;
}

// Steps through the nested descriptors with tags 3, 4 and 5 and copies the content of the last,
// the AudioSpecificConfig. If a tag or length does not fit, config stays as it was. The lengths of
// the outer two are only stepped over.
void ParseEsds(const unsigned char* p, size_t n, std::vector<unsigned char>& config)
{
    size_t o = 4; // version and flags
    size_t length = 0;
    if (o >= n || p[o++] != 3 || !DescriptorLength(p, n, o, length) || o + 3 > n)
        return;
    // The flags follow a 2-byte stream id and announce optional fields: 0x80 a 2-byte id, 0x40 a
    // URL behind its length byte, 0x20 another 2-byte id. They must be skipped for the next tag to
    // be found.
    unsigned char flags = p[o + 2];
    o += 3;
    if (flags & 0x80)
        o += 2;
    if ((flags & 0x40) && o < n)
        o += 1 + p[o];
    if (flags & 0x20)
        o += 2;
    if (o >= n || p[o++] != 4 || !DescriptorLength(p, n, o, length) || o + 13 > n)
        return;
    // The fixed part of the decoder configuration: object type, stream type, buffer size and two
    // bit rates, 1 + 1 + 3 + 4 + 4 bytes.
    o += 13;
    if (o >= n || p[o++] != 5 || !DescriptorLength(p, n, o, length) || o + length > n)
        return;
    config.assign(p + o, p + o + length);
}

// Takes the content of the moov, without its own box header. When several tracks of one kind carry
// a header, the last one wins.
void ParseMoov(const std::vector<unsigned char>& moov, std::vector<unsigned char>& video,
               std::vector<unsigned char>& audio)
{
    const unsigned char* p = moov.data();
    size_t n = moov.size();
    size_t o = 0;
    // Every trak of the moov.
    while (o + 8 <= n)
    {
        size_t size = BE32(p + o);
        if (size < 8 || size > n - o)
            break;
        if (std::memcmp(p + o + 4, "trak", 4) == 0)
        {
            const unsigned char* c = p + o + 8;
            size_t length = size - 8;
            const char* path[] = {"mdia", "minf", "stbl", "stsd"};
            bool found = true;
            // Goes one level deeper per name. FindBox takes its input pointer and length by value,
            // so c and length can receive the result of the same call; once a level is missing,
            // the rest are not searched.
            for (const char* type : path)
                found = found && FindBox(c, length, type, c, length);
            if (found && length > 8)
            {
                // Version, flags and the entry count take 8 bytes in front of the sample entries.
                const unsigned char* entries = c + 8;
                size_t entriesLength = length - 8;
                const unsigned char* entry = nullptr;
                size_t entryLength = 0;
                if (FindBox(entries, entriesLength, "avc1", entry, entryLength) && entryLength > 78)
                {
                    // The child boxes of a video sample entry start behind 78 bytes of fixed
                    // fields; in an audio entry it is 28.
                    const unsigned char* avcC = nullptr;
                    size_t avcCLength = 0;
                    if (FindBox(entry + 78, entryLength - 78, "avcC", avcC, avcCLength))
                        video.assign(avcC, avcC + avcCLength);
                }
                else if (FindBox(entries, entriesLength, "mp4a", entry, entryLength) && entryLength > 28)
                {
                    const unsigned char* esds = nullptr;
                    size_t esdsLength = 0;
                    if (FindBox(entry + 28, entryLength - 28, "esds", esds, esdsLength))
                        ParseEsds(esds, esdsLength, audio);
                }
            }
        }
        o += size;
    }
}

// ---- AVI: the strd of the video stream and the strf extra bytes of the audio stream ----

void ParseAVIList(const unsigned char* p, size_t n, std::vector<unsigned char>& video,
                  std::vector<unsigned char>& audio, int& streamKind, int depth = 0)
{
    // hdrl and strl: lists deeper than a few levels are no stream headers of ours.
    if (depth > 4)
        return;
    // streamKind is shared by reference across all levels: a strh sets it, and the strf and strd
    // that follow are read according to it.
    size_t o = 0;
    while (o + 8 <= n)
    {
        size_t size = LE32(p + o + 4);
        // A chunk that runs past the bytes at hand ends the walk; what was found before it stays.
        if (size > n - o - 8)
            break;
        const unsigned char* data = p + o + 8;
        if (std::memcmp(p + o, "LIST", 4) == 0 && size >= 4)
        {
            if (std::memcmp(data, "movi", 4) == 0)
                return;
            ParseAVIList(data + 4, size - 4, video, audio, streamKind, depth + 1);
        }
        else if (std::memcmp(p + o, "strh", 4) == 0 && size >= 4)
            streamKind = std::memcmp(data, "vids", 4) == 0 ? 1 : std::memcmp(data, "auds", 4) == 0 ? 2 : 0;
        else if (std::memcmp(p + o, "strf", 4) == 0 && streamKind == 2 && size >= 18)
        {
            // The 16-bit count at byte 16 of the wave format says how many extra bytes follow its
            // 18 fixed ones. For AAC they are the codec configuration.
            size_t extra = static_cast<size_t>(data[16] | (data[17] << 8));
            if (extra > 0 && 18 + extra <= size)
                audio.assign(data + 18, data + 18 + extra);
        }
        else if (std::memcmp(p + o, "strd", 4) == 0 && streamKind == 1 && size > 0)
            video.assign(data, data + AvcCLength(data, size));
        // RIFF chunks are padded to an even length: one with 5 data bytes takes 8 + 5 + 1 = 14.
        o += 8 + size + (size & 1);
    }
}

// ---- FLV: the sequence header tags before the first frame ----

void ParseFLVHeaderTags(const std::vector<unsigned char>& bytes, std::vector<unsigned char>& video,
                        std::vector<unsigned char>& audio)
{
    if (bytes.size() < 13 || bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V')
        return;
    // Byte 5 holds the length of the file header, and a 4-byte previous tag size follows it. With
    // the usual 9-byte header the first tag is at 13.
    size_t o = BE32(&bytes[5]) + 4;
    while (o + 11 <= bytes.size())
    {
        const unsigned char* tag = &bytes[o];
        size_t size = (tag[1] << 16) | (tag[2] << 8) | tag[3];
        if (o + 11 + size > bytes.size())
            break;
        const unsigned char* data = tag + 11;
        // Tag type 9 with codec 7 is H.264, and packet type 0 is its sequence header. The five
        // bytes left out are frame type and codec, packet type and a 3-byte composition time. AAC,
        // sound format 10 in tag type 8, has two such bytes.
        if (tag[0] == 9 && size > 5 && (data[0] & 0x0F) == 7 && data[1] == 0)
            video.assign(data + 5, data + size);
        else if (tag[0] == 8 && size > 2 && (data[0] >> 4) == 10 && data[1] == 0)
            audio.assign(data + 2, data + size);
        // Each tag is followed by 4 bytes that repeat its size.
        o += 11 + size + 4;
    }
}

// The position in this list is the sampling frequency index of MPEG-4 audio: 16000 gives 8. A rate
// not listed gives 4, as 44100 does.
int SampleRateIndex(int rate)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == rate)
            return i;
    return 4;
}
} // namespace

// ---- CMediaFileSource ----

EMediaFileFormat CMediaFileSource::FormatOfExtension(const std::wstring& extension)
{
    std::wstring lower = LowerAscii(extension);
    if (lower == L".flv")
        return EMFF_FLV;
    if (lower == L".avi")
        return EMFF_AVI;
    if (lower == L".mp4")
        return EMFF_MP4;
    if (lower == L".wav")
        return EMFF_WAV;
    // Frames of such files are passed on as they were stored, with no container parts to strip.
    return EMFF_RAW;
}

// The description and the media file are required, the index is not. After a false return the
// object may be partly filled; the next Open starts with Close and so clears channels, headers and
// key.
bool CMediaFileSource::Open(const std::wstring& basePath, const std::wstring& key)
{
    Close();
    m_wsBasePath = basePath;
    CEasyXML document;
    CEasyXMLNode root = document.LoadFromFile((basePath + L".mfd").c_str());
    if (!root.IsValid() || !root.GetChildValue(L"vuz:MediaFileExtension", m_wsExtension) ||
        !CMediaRecorder::IsValidMediaFileExtension(m_wsExtension))
        return false;
    m_emffFormat = FormatOfExtension(m_wsExtension);
    root.GetChildValue(L"vuz:DeviceID", m_iDevice);
    CEasyXMLNode encryption = root.GetChildByName(L"vuz:Encryption");
    bool enabled = false;
    // A missing element or attribute counts as not scrambled.
    m_bScrambled = encryption.IsValid() && encryption.GetAttributeValue(L"vuz:Enable", enabled) && enabled;
    if (m_bScrambled)
    {
        // Without the key the frames could not be read back, so a scrambled set is refused here.
        if (key.empty())
            return false;
        mu::ConvertString(key.c_str(), static_cast<int>(key.size()), m_strKey);
    }
    // Close has set both channels to -1, which stands for "no such channel". A described channel
    // with a negative index becomes 0, so that it still counts as present.
    if (m_acaAudio.TryFromXML(root))
        m_iAudioChannel = m_acaAudio.m_iIndex >= 0 ? m_acaAudio.m_iIndex : 0;
    if (m_vcaVideo.TryFromXML(root))
        m_iVideoChannel = m_vcaVideo.m_iIndex >= 0 ? m_vcaVideo.m_iIndex : 0;
    if (!m_faMedia.Open((basePath + m_wsExtension).c_str(), CFileAccess::FM_READ_EXISTING, false))
        return false;
    // Reading the version word also leaves the index positioned at its first record. Without a
    // usable index the source is still open, but it has no records.
    SMediaFileIndexRecord version;
    m_bHasIndex = m_faIndex.Open((basePath + L".mif").c_str(), CFileAccess::FM_READ_EXISTING, false) &&
                  version.ReadVersion(m_faIndex) && version.m_iVersion >= 1 && version.m_iVersion <= 2;
    m_iIndexVersion = m_bHasIndex ? version.m_iVersion : 0;
    if (!m_bHasIndex)
        m_faIndex.Close();
    return true;
}

void CMediaFileSource::Close()
{
    m_faIndex.Close();
    m_faMedia.Close();
    m_bHasIndex = false;
    m_iAudioChannel = m_iVideoChannel = -1;
    m_vcaVideo = SVideoChannelAttributes();
    m_acaAudio = SAudioChannelAttributes();
    m_vVideoHeader.clear();
    m_vAudioHeader.clear();
    m_strKey.clear();
    m_bScrambled = false;
}

bool CMediaFileSource::ReadRecord(SMediaFileIndexRecord& record)
{
    if (!m_bHasIndex)
        return false;
    record.m_iVersion = m_iIndexVersion;
    // A version 1 record does not set the flags, so those of the previous record would otherwise
    // remain.
    record.m_uiFlags = 0;
    return record.ReadFromFile(m_faIndex);
}

// The next ReadRecord continues from this record. The number is not compared with GetRecordsCount.
bool CMediaFileSource::SetRecordPosition(unsigned long long index)
{
    return m_bHasIndex && m_faIndex.SetPosition(SMediaFileIndexRecord::GetRecordFilePosition(m_iIndexVersion, index));
}

unsigned long long CMediaFileSource::GetRecordsCount()
{
    return m_bHasIndex ? SMediaFileIndexRecord::GetRecordsCount(m_iIndexVersion, m_faIndex.GetSize()) : 0;
}

// Reads size bytes at offset and removes the scrambling. After a false return out may have been
// resized and hold unfinished data.
bool CMediaFileSource::ReadMedia(unsigned long long offset, unsigned int size, std::vector<unsigned char>& out)
{
    // The limit comes before the resize, so a damaged size field cannot ask for a huge buffer.
    if (size > MAX_FRAME_BYTES || !m_faMedia.SetPosition(offset))
        return false;
    out.resize(size);
    if (size > 0 && m_faMedia.Read(out.data(), static_cast<int>(size)) != static_cast<int>(size))
        return false;
    if (m_bScrambled && !m_strKey.empty())
    {
        // The key byte depends on the position in the file, not on the start of the read, so any
        // range can be read by itself. With a 5-byte key, a read at offset 12 starts with key byte
        // 12 % 5 = 2.
        size_t length = m_strKey.size();
        for (unsigned int i = 0; i < size; ++i)
            out[i] ^= static_cast<unsigned char>(m_strKey[(offset + i) % length]);
    }
    return true;
}

// Fills the two header members, which stay empty when nothing is found; HasNeededCodecHeaders then
// tells whether that matters. firstFrameOffset counts for FLV and AVI alone, whose headers stand
// in front of the frames.
void CMediaFileSource::LoadCodecHeaders(unsigned long long firstFrameOffset)
{
    m_vVideoHeader.clear();
    m_vAudioHeader.clear();
    std::vector<unsigned char> bytes;
    if (m_emffFormat == EMFF_FLV || m_emffFormat == EMFF_AVI)
    {
        unsigned long long n = std::min(firstFrameOffset, MAX_HEADER_BYTES);
        if (!ReadMedia(0, static_cast<unsigned int>(n), bytes))
            return;
        if (m_emffFormat == EMFF_FLV)
            ParseFLVHeaderTags(bytes, m_vVideoHeader, m_vAudioHeader);
        else if (bytes.size() > 12)
        {
            // The list walk starts behind the 12 bytes of "RIFF", the size and the form type. No
            // stream header has been seen yet, so the kind starts as 0.
            int kind = 0;
            ParseAVIList(bytes.data() + 12, bytes.size() - 12, m_vVideoHeader, m_vAudioHeader, kind);
        }
        return;
    }
    if (m_emffFormat != EMFF_MP4)
        return;
    // The top-level boxes up to the moov.
    unsigned long long size = m_faMedia.GetSize();
    unsigned long long o = 0;
    while (o + 8 <= size)
    {
        std::vector<unsigned char> header;
        // A large-size header needs 16 bytes, but a last box may have fewer left. With only 8
        // read, a size of 1 is not expanded and fails the check below.
        if (!ReadMedia(o, 16 <= size - o ? 16 : 8, header))
            return;
        unsigned long long box = BE32(header.data());
        unsigned long long headerSize = 8;
        if (box == 1 && header.size() == 16)
        {
            box = (static_cast<unsigned long long>(BE32(&header[8])) << 32) | BE32(&header[12]);
            headerSize = 16;
        }
        else if (box == 0)
            box = size - o;
        // A box smaller than its own header would stop the walk from advancing.
        if (box < headerSize || box > size - o)
            return;
        if (std::memcmp(&header[4], "moov", 4) == 0)
        {
            if (box - headerSize > MAX_MOOV_BYTES || !ReadMedia(o + headerSize, static_cast<unsigned int>(box - headerSize), bytes))
                return;
            ParseMoov(bytes, m_vVideoHeader, m_vAudioHeader);
            return;
        }
        // Only box headers are read on the way, so a moov behind a large mdat is reached without
        // loading the media data.
        o += box;
    }
}

bool CMediaFileSource::HasNeededCodecHeaders() const
{
    if (m_emffFormat != EMFF_MP4 && m_emffFormat != EMFF_FLV && m_emffFormat != EMFF_AVI)
        return true;
    // Only a missing video header counts. For audio, AppendAAC can fall back on the sample rate
    // and channel count of the description.
    return m_iVideoChannel < 0 || !m_vVideoHeader.empty();
}

// ---- CMediaFileRemuxOutput ----

CMediaFileRemuxOutput::~CMediaFileRemuxOutput()
{
    // Finishes a file still open, but its result is lost here; a caller who needs to know whether
    // the file is whole calls Close itself.
    Close();
}

bool CMediaFileRemuxOutput::IsRemuxedFormat(EMediaFileFormat format)
{
    return format == EMFF_FLV || format == EMFF_AVI || format == EMFF_MP4 || format == EMFF_WAV;
}

// On false no writer is left behind: m_pWriter is null again, and WritePacket refuses whatever
// comes.
bool CMediaFileRemuxOutput::Open(const std::wstring& base, const CMediaFileSource& source, const std::wstring& key)
{
    Close();
    // A format without a writer of its own is copied as raw.
    EMediaFileFormat format = source.m_emffFormat == EMFF_FLV || source.m_emffFormat == EMFF_AVI ||
                                      source.m_emffFormat == EMFF_MP4 || source.m_emffFormat == EMFF_WAV
                                  ? source.m_emffFormat
                                  : EMFF_RAW;
    m_pWriter = CFileFormatWriterFactory::CreateWrappedWriter<TRemuxWriter>(format, source.m_vVideoHeader,
                                                                           source.m_vAudioHeader);
    // This reference is held as long as m_pWriter is set, and both Close and the failure path
    // below give it back.
    m_pWriter->AddRef();
    // Accepts compares later sources with these copies, so the first source may be closed in the
    // meantime.
    m_emffFormat = source.m_emffFormat;
    m_wsExtension = source.m_wsExtension;
    m_iVideoChannel = source.m_iVideoChannel;
    m_iAudioChannel = source.m_iAudioChannel;
    m_vcaVideo = source.m_vcaVideo;
    m_acaAudio = source.m_acaAudio;
    m_vVideoHeader = source.m_vVideoHeader;
    m_vAudioHeader = source.m_vAudioHeader;
    if (!m_pWriter->Create(base, source.m_wsExtension, L".mif"))
    {
        m_pWriter->Close();
        m_pWriter->Release();
        m_pWriter = nullptr;
        return false;
    }
    m_pWriter->m_iFileFormat = source.m_emffFormat;
    m_pWriter->SetChannels(source.m_iDevice, source.m_iAudioChannel, source.m_iVideoChannel);
    m_pWriter->SetSignFile(false);
    // The key of the new file is independent of the source's, whose frames arrive unscrambled. An
    // empty key writes the file plain.
    m_pWriter->EncryptFile(!key.empty(), key);
    m_pWriter->m_vcaVideoAttributes = source.m_vcaVideo;
    m_pWriter->m_acaAudioAttributes = source.m_acaAudio;
    m_pWriter->Prepare();
    // The channels, key and attributes are set before this call, so that the header is written
    // with them. A counted write error fails the opening even when the call returns true.
    if (!m_pWriter->WriteFileHeader() || m_pWriter->GetWriteErrors() > 0)
    {
        Close();
        return false;
    }
    return true;
}

bool CMediaFileRemuxOutput::Accepts(const CMediaFileSource& source) const
{
    auto sameVideo = [](const SVideoChannelAttributes& a, const SVideoChannelAttributes& b) {
        return a.m_emcCodec == b.m_emcCodec && a.m_visImageSize.m_iWidth == b.m_visImageSize.m_iWidth &&
               a.m_visImageSize.m_iHeight == b.m_visImageSize.m_iHeight;
    };
    auto sameAudio = [](const SAudioChannelAttributes& a, const SAudioChannelAttributes& b) {
        return a.m_emcCodec == b.m_emcCodec && a.m_iSampleRate == b.m_iSampleRate &&
               a.m_iNumberOfChannels == b.m_iNumberOfChannels && a.m_iChannelSampleSize == b.m_iChannelSampleSize;
    };
    // A channel must be present in both or in neither, but its index may differ. Attributes count
    // only for channels that exist. The codec headers must match byte for byte, because the output
    // was opened with one set that has to suit all its frames.
    return m_pWriter && source.m_emffFormat == m_emffFormat && source.m_wsExtension == m_wsExtension &&
           (source.m_iVideoChannel >= 0) == (m_iVideoChannel >= 0) &&
           (source.m_iAudioChannel >= 0) == (m_iAudioChannel >= 0) &&
           (m_iVideoChannel < 0 || sameVideo(source.m_vcaVideo, m_vcaVideo)) &&
           (m_iAudioChannel < 0 || sameAudio(source.m_acaAudio, m_acaAudio)) &&
           source.m_vVideoHeader == m_vVideoHeader && source.m_vAudioHeader == m_vAudioHeader;
}

// Passes one packet to the writer or, before the first picture of a file with video, holds it back
// when it is audio. A held packet reports true, even if it is dropped later.
bool CMediaFileRemuxOutput::WritePacket(ESourceChannelType channel, unsigned flags, unsigned long long time,
                                        const unsigned char* data, int length)
{
    if (!m_pWriter || !m_pWriter->IsValid() || length <= 0)
        return false;
    // Until the first picture, audio waits: a writer that starts at the first key frame drops
    // what comes before it, and stored files may list a picture after the audio of its time.
    if (m_iVideoChannel >= 0 && !m_bPictureSeen && channel == SCT_AUDIO_STREAM)
    {
        // With the store full the oldest packet goes first, as it is the least likely to reach the
        // time of the first picture.
        if (m_vHeld.size() >= MAX_HELD_AUDIO)
            m_vHeld.erase(m_vHeld.begin());
        m_vHeld.push_back({time, std::vector<unsigned char>(data, data + length)});
        return true;
    }
    bool ok = WriteToWriter(channel, flags, time, data, length);
    // The NAL type stands in the byte behind the 4-byte start code. Types 1 to 5 are slices of a
    // picture: 0x65 gives 5 and ends the wait, while an SPS, 0x67, gives 7 and does not.
    int type = channel == SCT_VIDEO_STREAM && length > 4 ? (data[4] & 0x1F) : 0;
    if (!m_bPictureSeen && type >= 1 && type <= 5)
    {
        m_bPictureSeen = true;
        // The picture has already been written, so the held audio follows it, without what is
        // older. For a picture at 40000, audio held from 20000 is dropped and audio from 41000 is
        // written.
        for (const SHeldAudio& held : m_vHeld)
            if (held.m_ullTime >= time)
                ok = WriteToWriter(SCT_AUDIO_STREAM, 0, held.m_ullTime, held.m_vData.data(),
                                   static_cast<int>(held.m_vData.size())) &&
                     ok;
        m_vHeld.clear();
    }
    return ok;
}

bool CMediaFileRemuxOutput::WriteToWriter(ESourceChannelType channel, unsigned flags, unsigned long long time,
                                          const unsigned char* data, int length)
{
    // The writer takes channel, time and flags from these fields, not from the call, so they must
    // be set before each Write.
    m_pWriter->m_esctCurrentChannel = channel;
    m_pWriter->m_ullCurrentTimestamp = TIME_BASE + time;
    m_pWriter->m_uiCurrentFlags = flags;
    m_pWriter->Write(data, length);
    // Success is judged by the writer's error count, not by what Write returns.
    return m_pWriter->GetWriteErrors() == 0;
}

bool CMediaFileRemuxOutput::AppendVideoNALs(const unsigned char* data, int length, bool lengthPrefixed,
                                            unsigned recordFlags, unsigned long long time)
{
    // Each NAL unit behind a 4-byte start code, as a device sends it.
    std::vector<std::pair<int, int>> units;
    // Only the positions and lengths of the units are collected first; both storage forms then
    // share the output loop below.
    if (lengthPrefixed)
    {
        int o = 0;
        while (o + 4 <= length)
        {
            int n = static_cast<int>(BE32(data + o));
            // A length of zero, one with the top bit set (negative as an int) or one beyond the
            // data ends the walk. The units found so far are still written.
            if (n <= 0 || n > length - o - 4)
                break;
            units.emplace_back(o + 4, n);
            o += 4 + n;
        }
    }
    else
    {
        int start = -1;
        for (int i = 0; i + 3 <= length; ++i)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            {
                if (start >= 0)
                {
                    // Zeros in front of the next start code belong to that code or are padding,
                    // since a NAL unit does not end in a zero byte. For 00 00 00 01 67 42 00 00 00
                    // 01 68 the units are (4, 2) and (10, 1).
                    int end = i;
                    while (end > start && data[end - 1] == 0)
                        --end;
                    units.emplace_back(start, end - start);
                }
                start = i + 3;
                // Together with the loop's own step this moves on to the first byte behind the
                // start code.
                i += 2;
            }
        if (start >= 0 && start < length)
            units.emplace_back(start, length - start);
    }
    // A frame in which no unit was found counts as failed.
    bool ok = !units.empty();
    // Bit 0 of the record's flags marks a key frame and becomes 8 for the writer, on each unit of
    // the frame. Parameter sets add 0x10, so an SPS in a key frame goes out with 0x18.
    unsigned key = (recordFlags & 1) ? 8u : 0u;
    for (const auto& unit : units)
    {
        // Two start codes in a row leave an empty unit, which has no type byte to read.
        if (unit.second <= 0)
            continue;
        int type = data[unit.first] & 0x1F;
        unsigned flags = key | ((type == 7 || type == 8) ? 0x10u : 0u);
        m_vPacket.assign({0, 0, 0, 1});
        m_vPacket.insert(m_vPacket.end(), data + unit.first, data + unit.first + unit.second);
        // The units of a frame share one time, by which the MP4 writer gathers them into one
        // access unit. The call stands before "&& ok", so that a failed unit does not keep the
        // later ones from being written.
        ok = WritePacket(SCT_VIDEO_STREAM, flags, time, m_vPacket.data(), static_cast<int>(m_vPacket.size())) && ok;
    }
    return ok;
}

bool CMediaFileRemuxOutput::AppendAAC(const CMediaFileSource& source, const unsigned char* raw, int length,
                                      unsigned long long time)
{
    // An ADTS header in front of the raw frame, from the AudioSpecificConfig.
    int object = 2, rateIndex = SampleRateIndex(source.m_acaAudio.m_iSampleRate);
    int channels = source.m_acaAudio.m_iNumberOfChannels > 0 ? source.m_acaAudio.m_iNumberOfChannels : 1;
    // The configuration, when there is one, overrides the description. It starts with 5 bits of
    // object type, 4 of rate index and 4 of channels: 12 10 gives object 2, index 4 (44100) and 2
    // channels.
    if (source.m_vAudioHeader.size() >= 2)
    {
        object = source.m_vAudioHeader[0] >> 3;
        rateIndex = ((source.m_vAudioHeader[0] & 7) << 1) | (source.m_vAudioHeader[1] >> 7);
        channels = (source.m_vAudioHeader[1] >> 3) & 0x0F;
    }
    int total = length + 7;
    // The ADTS length field has 13 bits and includes the 7 header bytes, so a raw frame may have
    // 8184 at most. The profile field has 2 bits and stores the object type minus 1, hence 1 to 4.
    if (length <= 0 || total > 0x1FFF || object < 1 || object > 4)
        return false;
    m_vPacket.assign(7, 0);
    m_vPacket[0] = 0xFF;
    // The end of the sync word, MPEG-4, and no checksum; with one the header would need 9 bytes.
    m_vPacket[1] = 0xF1;
    m_vPacket[2] = static_cast<unsigned char>(((object - 1) << 6) | (rateIndex << 2) | ((channels >> 2) & 1));
    // The length is spread over three bytes as 2, 8 and 3 bits. For 200 raw bytes the total is
    // 207, which gives 0, 25 and 7.
    m_vPacket[3] = static_cast<unsigned char>(((channels & 3) << 6) | (total >> 11));
    m_vPacket[4] = static_cast<unsigned char>(total >> 3);
    m_vPacket[5] = static_cast<unsigned char>(((total & 7) << 5) | 0x1F);
    // With the five low bits of the byte before, this sets the buffer fullness to all ones, the
    // mark for a variable bit rate. The last two bits, 0, mean one raw frame in the packet.
    m_vPacket[6] = 0xFC;
    m_vPacket.insert(m_vPacket.end(), raw, raw + length);
    return WritePacket(SCT_AUDIO_STREAM, 0, time, m_vPacket.data(), static_cast<int>(m_vPacket.size()));
}

bool CMediaFileRemuxOutput::AppendFrame(const CMediaFileSource& source, const SMediaFileIndexRecord& record,
                                        const std::vector<unsigned char>& stored, unsigned long long time)
{
    // Strips what the container added around the stored frame and passes on the rest as packets.
    // The record decides which channel the frame belongs to, and the source format decides how it
    // is unpacked.
    const unsigned char* p = stored.data();
    int n = static_cast<int>(stored.size());
    bool video = record.m_iChannel == SCT_VIDEO_STREAM;
    bool audio = record.m_iChannel == SCT_AUDIO_STREAM;
    // Records of other channels are skipped and do not count as failures.
    if (!video && !audio)
        return true;
    switch (source.m_emffFormat)
    {
    case EMFF_MP4:
        if (video)
            return AppendVideoNALs(p, n, true, record.m_uiFlags, time);
        return AppendAAC(source, p, n, time);
    case EMFF_FLV:
    {
        // Tag header, tag data, previous tag size.
        if (n < 15)
            return false;
        // The data size is a 24-bit field. The stored bytes must also cover the 11-byte tag header
        // and the 4-byte size behind the data, 15 in all.
        int size = (p[1] << 16) | (p[2] << 8) | p[3];
        if (size + 15 > n)
            return false;
        const unsigned char* data = p + 11;
        if (p[0] == 9 && video)
        {
            if (size <= 5 || data[1] != 1)
                return true; // sequence header or end of sequence: nothing to show
            return AppendVideoNALs(data + 5, size - 5, true, record.m_uiFlags, time);
        }
        if (p[0] == 8 && audio && size >= 1)
        {
            // AAC has a second prefix byte that is 1 for a raw frame; its sequence header is
            // skipped here, because the writer is given the codec headers at opening. Other sound
            // formats have one prefix byte and need no ADTS header.
            if ((data[0] >> 4) == 10)
                return size <= 2 || data[1] != 1 ? true : AppendAAC(source, data + 2, size - 2, time);
            return WritePacket(SCT_AUDIO_STREAM, 0, time, data + 1, size - 1);
        }
        // The tag type contradicts the channel in the index record.
        return false;
    }
    case EMFF_AVI:
    {
        if (n < 8)
            return false;
        // The chunk states its own data size, so a padding byte stored behind the data is left
        // out.
        int size = static_cast<int>(LE32(p + 4));
        if (size < 0 || size > n - 8)
            return false;
        // Video in AVI is split at its start codes, where MP4 and FLV have length prefixes.
        if (video)
            return AppendVideoNALs(p + 8, size, false, record.m_uiFlags, time);
        return WritePacket(SCT_AUDIO_STREAM, 0, time, p + 8, size);
    }
    default:
        // Only the flags need translating here: bit 0 of the record becomes 8 and bit 1 becomes
        // 0x10, the same values AppendVideoNALs uses.
        return WritePacket(static_cast<ESourceChannelType>(record.m_iChannel),
                           ((record.m_uiFlags & 1) ? 8u : 0u) | ((record.m_uiFlags & 2) ? 0x10u : 0u), time, p, n);
    }
}

bool CMediaFileRemuxOutput::Close()
{
    // Audio still waiting for a picture that never came is dropped, not written.
    m_vHeld.clear();
    m_bPictureSeen = false;
    // Calling it again, or without a file open, does nothing more and returns true.
    if (!m_pWriter)
        return true;
    m_pWriter->Close();
    // The count is read after the writer's Close, so that errors in what it writes last, such as
    // an MP4's moov, are included, and before Release, after which the writer may be gone.
    bool whole = m_pWriter->GetTotalWriteErrors() == 0;
    m_pWriter->Release();
    m_pWriter = nullptr;
    return whole;
}

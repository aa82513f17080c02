/*
 * Carries packets from a format's Write down to the media file and its index. A packet enters
 * through SplitMultiFramePacket, passes DelayCurrentPacketByTimestamp, which may hold it in the
 * pending buffer, and leaves through the virtual WriteDelayedPacket, from where a format can call
 * WriteMediaFile and WriteIndexRecord. The current channel, timestamp and flags are shared member
 * state, not arguments, so they must be set before a packet enters. Per-file state ends in
 * ResetFileCounters, which also zeroes the key length and frame durations, so EncryptFile and
 * Prepare belong to each file anew.
 */
#include "Recording/FileFormatStreamWriter.h"

#include "Recording/DigitalSignature.h"
#include "Recording/IRecordingStreamHeaders.h"
#include "Recording/MediaFileIndexRecord.h"
#include "Recording/RecordingSigner.h"
#include "Runtime/BytePacking.h"
#include "Runtime/CharacterEncodings.h"
#include "Runtime/LoggerInterfaces.h"
#include "Runtime/SafeStreamBuffer.h"
#include "Runtime/Sticky.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
// Searches the enumeration table row by row. An unknown channel or a row without a name gives an
// empty string, not null, so the result can go straight to a %ls in a log call.
const wchar_t* ChannelName(ESourceChannelType channel)
{
    for (const auto& row : g_SourceChannelTypesEnumeration)
        if (row.m_eValue == channel && row.m_szName)
            return row.m_szName;
    return L"";
}

unsigned long long ReadU64LE(const unsigned char* p)
{
    unsigned long long value = 0;
    // Starts at the most significant byte, p[7], and shifts it up as lower ones follow: bytes 01
    // 02 and six zeros give 0x0201 = 513.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

unsigned int ReadU32LE(const unsigned char* p)
{
    // The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would
    // not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned int>(p[3]) << 24);
}
} // namespace

CFileFormatStreamWriter::CFileFormatStreamWriter()
    : m_esctCurrentChannel(SCT_UNDEFINED), m_ullCurrentTimestamp(0), m_uiCurrentFlags(0), m_iFileFormat(0),
      m_pHub(nullptr), m_iDevice(0), m_iAudioIndex(-1), m_iVideoIndex(-1), m_iWriteErrors(0),
      m_ullTotalWriteErrors(0), m_iKeyLength(0), m_iKeyPosition(0), m_bSign(false), m_bEncrypt(false),
      m_bAudioHeaderMissing(true), m_bVideoHeaderMissing(true), m_esctPendingChannel(SCT_UNDEFINED),
      m_ullFirstTimestamp(0), m_pPendingBuffer(nullptr), m_iFrameCount(0), m_iVideoIn(0), m_iVideoOut(0),
      m_iAudioIn(0), m_iAudioOut(0), m_uiAudioFrameDuration(0), m_uiVideoFrameDuration(0), m_iAudioHeaderSize(0),
      m_iVideoHeaderSize(0), m_bHasAudio(false), m_bHasVideo(false), m_bReorder(false), m_bHeadersWritten(false)
{
    // Adds m_iWriteErrors to the total, so both must already be zero from the initializer list.
    ResetFileCounters();
}

// Drops references and handles only. The closing index record and the signature come from Close,
// which has to run before the last reference goes.
CFileFormatStreamWriter::~CFileFormatStreamWriter()
{
    if (m_pPendingBuffer)
        m_pPendingBuffer->Release();
    if (m_pHub)
        m_pHub->Release();
    if (m_pSigner)
        m_pSigner->Release();
    m_faIndexFile.Close();
    m_faMediaFile.Close();
}

void CFileFormatStreamWriter::SetEndOfStream()
{
    // Close is virtual, so a format that overrides it finishes its own file here.
    Close();
}

void CFileFormatStreamWriter::WriteDelayedPacket(const void*, int, ESourceChannelType, unsigned long long, unsigned)
{
}

bool CFileFormatStreamWriter::Create(const std::wstring& base, const std::wstring& mediaExtension,
                                     const std::wstring& indexExtension)
{
    // The paths are kept because SignClosedFile needs them after both files are closed.
    m_wsBasePath = base;
    m_wsMediaPath = base + mediaExtension;
    if (!m_faMediaFile.Open(m_wsMediaPath.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false))
        return false;
    m_wsIndexPath = base + indexExtension;
    if (!m_faIndexFile.Open(m_wsIndexPath.c_str(), CFileAccess::FM_CREATE_OVERWRITE, false))
        return false;
    SMediaFileIndexRecord record;
    record.m_iVersion = 2;
    record.WriteVersion(m_faIndexFile);
    return true;
}

void CFileFormatStreamWriter::SetProtocolManagement(IRecordingStreamHeaders* hub)
{
    if (hub == m_pHub)
        return;
    // The new reference is taken before the old one is released, in case the old object holds the
    // last other reference to the new one.
    if (hub)
        hub->AddRef();
    if (m_pHub)
        m_pHub->Release();
    m_pHub = hub;
}

void CFileFormatStreamWriter::SetSigner(CRecordingSigner* signer)
{
    if (signer == m_pSigner)
        return;
    if (signer)
        signer->AddRef();
    if (m_pSigner)
        m_pSigner->Release();
    m_pSigner = signer;
}

void CFileFormatStreamWriter::SetChannels(int device, int audioIndex, int videoIndex)
{
    m_iDevice = device;
    m_iAudioIndex = audioIndex;
    m_iVideoIndex = videoIndex;
    // A negative index means the channel is absent. With audio 0 and video -1 there is nothing to
    // interleave, m_bReorder stays false and packets go straight to WriteDelayedPacket.
    m_bHasAudio = audioIndex >= 0;
    m_bHasVideo = videoIndex >= 0;
    m_bReorder = m_bHasAudio && m_bHasVideo;
    if (m_bReorder && !m_pPendingBuffer)
    {
        auto* buffer = new AutoDeleteSimpleObjectImpl<CSafeStreamBuffer>();
        // This reference is the writer's own and is released in the destructor; the buffer is
        // reused for later files.
        buffer->AddRef();
        buffer->SetBufferSize(PENDING_BUFFER_SIZE);
        m_pPendingBuffer = buffer;
    }
}

void CFileFormatStreamWriter::EncryptFile(bool enable, const std::wstring& key)
{
    if (enable && !key.empty())
    {
        mu::ConvertString(key.c_str(), static_cast<int>(key.size()), m_strKey);
        // The length is that of the converted bytes, not of the wide string, because the XOR runs
        // over m_strKey byte by byte. The key position is left alone, so the key has to be set
        // before the first byte of a file is written.
        m_iKeyLength = static_cast<int>(m_strKey.size());
        m_bEncrypt = m_iKeyLength > 0;
    }
    else
    {
        m_strKey.clear();
        m_iKeyLength = 0;
        m_bEncrypt = false;
    }
}

// Needs the channels and attributes to be set first. A rate of zero leaves the duration as it was,
// which also avoids a division by zero.
void CFileFormatStreamWriter::Prepare()
{
    if (m_bHasAudio && m_acaAudioAttributes.m_iSampleRate > 0)
        m_uiAudioFrameDuration = 1024000000u / static_cast<unsigned int>(m_acaAudioAttributes.m_iSampleRate);
    if (m_bHasVideo && m_vcaVideoAttributes.m_iFrameRate > 0)
        m_uiVideoFrameDuration = 1000000u / static_cast<unsigned int>(m_vcaVideoAttributes.m_iFrameRate);
}

// Asks for the recording variant of the header when the source device is local and for the
// broadcast variant otherwise. Without a hub the result is 0, which the caller takes as a missing
// header.
int CFileFormatStreamWriter::RequestStreamHeader(const SStreamSource& source, CMemBlockPtr& header, bool& missing)
{
    if (!m_pHub)
        return 0;
    EMediaStreamDestination destination = m_pHub->IsLocalDevice(source.m_iDeviceID) ? EMSD_RECORDING : EMSD_BROADCAST;
    return m_pHub->RequestMP4StreamHeader(source, destination, header, missing);
}

bool CFileFormatStreamWriter::VerifyMP4HeadersAvailable()
{
    return VerifyStreamHeadersAvailable(m_bHasAudio, m_bHasVideo);
}

bool CFileFormatStreamWriter::VerifyStreamHeadersAvailable(bool audio, bool video)
{
    // A nonzero size marks a header already fetched, so repeated calls ask only for what is
    // lacking. An audio header obtained here is kept even if the video header then fails.
    // ResetFileCounters zeroes the sizes, so each file fetches again.
    if (audio && m_iAudioHeaderSize == 0)
    {
        SStreamSource source;
        source.m_iDeviceID = m_iDevice;
        source.m_esctChannelType = SCT_AUDIO_STREAM;
        source.m_iChannelIndex = m_iAudioIndex;
        int size = RequestStreamHeader(source, m_mbpAudioHeader, m_bAudioHeaderMissing);
        if (size <= 0)
            return false;
        m_iAudioHeaderSize = size;
    }
    if (video && m_iVideoHeaderSize == 0)
    {
        SStreamSource source;
        source.m_iDeviceID = m_iDevice;
        source.m_esctChannelType = SCT_VIDEO_STREAM;
        source.m_iChannelIndex = m_iVideoIndex;
        int size = RequestStreamHeader(source, m_mbpVideoHeader, m_bVideoHeaderMissing);
        if (size <= 0)
            return false;
        m_iVideoHeaderSize = size;
    }
    return true;
}

bool CFileFormatStreamWriter::StorePending(const void* data, int length)
{
    int total = length + PENDING_RECORD_HEADER;
    // With its 16-byte header a record must fit the buffer limit, so the largest payload is
    // 1048576 - 16 = 1048560 bytes.
    char* block = length >= 0 && length <= PENDING_BUFFER_SIZE - PENDING_RECORD_HEADER
                      ? m_pPendingBuffer->AllocateBlockResizeIfNeeded(total, PENDING_BUFFER_SIZE)
                      : nullptr;
    if (!block)
    {
        LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                        "Recorder failed to allocate %d bytes for pending packet of channel %ls", total,
                        ChannelName(m_esctCurrentChannel));
        return false;
    }
    // One field names the channel of the whole buffer and the records carry none, so packets of
    // two channels must not be pending together.
    m_esctPendingChannel = m_esctCurrentChannel;
    auto* p = reinterpret_cast<unsigned char*>(block);
    mu::IntToEightBytesLE(m_ullCurrentTimestamp, p);
    mu::IntToFourBytesLE(static_cast<unsigned int>(length), p + 8);
    mu::IntToFourBytesLE(m_uiCurrentFlags, p + 12);
    if (length > 0)
        std::memcpy(p + PENDING_RECORD_HEADER, data, length);
    m_pPendingBuffer->CommitWrittenBlock(block, total);
    return true;
}

void CFileFormatStreamWriter::ResetPending()
{
    if (m_pPendingBuffer)
        m_pPendingBuffer->Reset();
    m_esctPendingChannel = SCT_UNDEFINED;
}

// Holds packets of one channel until the other catches up. With video pending at 100 and 140,
// audio at 120 first releases video 100, then is written itself because 140 is later. Audio at 150
// next releases video 140, finds the buffer empty and becomes the pending packet. Both channels
// must deliver rising timestamps for the output to be ordered.
void CFileFormatStreamWriter::DelayCurrentPacketByTimestamp(const void* data, int length)
{
    if (!m_bReorder || !m_pPendingBuffer)
    {
        WriteDelayedPacket(data, length, m_esctCurrentChannel, m_ullCurrentTimestamp, m_uiCurrentFlags);
        return;
    }
    for (;;)
    {
        int readable = 0;
        char* block = m_pPendingBuffer->PollBlockToRead(readable);
        // A packet of the channel already pending cannot settle the order, so it is just appended.
        if (!block || readable < PENDING_RECORD_HEADER || m_esctPendingChannel == m_esctCurrentChannel)
            break;
        auto* p = reinterpret_cast<unsigned char*>(block);
        unsigned long long timestamp = ReadU64LE(p);
        unsigned int n = ReadU32LE(p + 8);
        // Equivalent to n > readable - 16, a payload running past the readable bytes. With 116
        // readable, 100 passes and 101 is rejected. The 64-bit comparison keeps a huge n from
        // turning negative.
        if (static_cast<long long>(n) >= static_cast<long long>(readable) - 15)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR,
                            "Invalid data size in format recorder pending buffer (delay): %d > %d",
                            static_cast<int>(n), readable - PENDING_RECORD_HEADER);
            ResetPending();
            break;
        }
        // On equal timestamps the pending packet goes first.
        if (timestamp > m_ullCurrentTimestamp)
        {
            // Older than everything pending.
            WriteDelayedPacket(data, length, m_esctCurrentChannel, m_ullCurrentTimestamp, m_uiCurrentFlags);
            return;
        }
        WriteDelayedPacket(p + PENDING_RECORD_HEADER, static_cast<int>(n), m_esctPendingChannel, timestamp,
                           ReadU32LE(p + 12));
        // Committed only after the write, because the payload pointer handed to WriteDelayedPacket
        // lies inside this block.
        m_pPendingBuffer->CommitReadBlock(block, static_cast<int>(n) + PENDING_RECORD_HEADER);
        if (m_pPendingBuffer->GetReadQueueLength() == 0)
        {
            m_esctPendingChannel = SCT_UNDEFINED;
            break;
        }
    }
    // Reached when the buffer is empty, was reset, or holds the same channel, so the current
    // packet starts or extends the pending run.
    StorePending(data, length);
}

// Writes out what is pending in stored order, without comparing timestamps, since no packet of the
// other channel is awaited any more. Has to run before Close if the held packets are to reach the
// file, as ResetFileCounters discards them.
void CFileFormatStreamWriter::FlushDelayedPackets()
{
    if (!m_bReorder || !m_pPendingBuffer || m_esctPendingChannel == SCT_UNDEFINED)
        return;
    for (;;)
    {
        int readable = 0;
        char* block = m_pPendingBuffer->PollBlockToRead(readable);
        if (!block || readable < PENDING_RECORD_HEADER)
            break;
        auto* p = reinterpret_cast<unsigned char*>(block);
        unsigned int n = ReadU32LE(p + 8);
        if (static_cast<long long>(n) >= static_cast<long long>(readable) - 15)
        {
            LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_ERROR,
                            "Invalid data size in format recorder pending buffer (flush): %d > %d",
                            static_cast<int>(n), readable - PENDING_RECORD_HEADER);
            m_pPendingBuffer->Reset();
            break;
        }
        WriteDelayedPacket(p + PENDING_RECORD_HEADER, static_cast<int>(n), m_esctPendingChannel, ReadU64LE(p),
                           ReadU32LE(p + 12));
        m_pPendingBuffer->CommitReadBlock(block, static_cast<int>(n) + PENDING_RECORD_HEADER);
    }
    m_esctPendingChannel = SCT_UNDEFINED;
}

void CFileFormatStreamWriter::SplitMultiFramePacket(const void* data, int length)
{
    if (m_esctCurrentChannel == SCT_VIDEO_STREAM)
    {
        DelayCurrentPacketByTimestamp(data, length);
        return;
    }
    if (m_esctCurrentChannel != SCT_AUDIO_STREAM)
        return;
    if (!IsADTSCodec(m_acaAudioAttributes.m_emcCodec))
    {
        // Samples (linear PCM, G.711): bytes that look like an ADTS header are data.
        DelayCurrentPacketByTimestamp(data, length);
        return;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    int remaining = length;
    while (remaining > 0)
    {
        // The twelve leading one bits are the ADTS syncword. Data without it, such as bare AAC, is
        // passed on whole.
        bool sync = remaining >= 4 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0;
        if (!sync)
        {
            DelayCurrentPacketByTimestamp(p, remaining);
            return;
        }
        if (remaining < 6)
            return;
        // The frame length is 13 bits spread over three bytes and includes the header. With p[3] =
        // 0x80, p[4] = 0x2E and p[5] = 0x7F it is 0 + 368 + 3 = 371.
        int frame = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
        // A zero length would loop forever and a longer one would read past the packet, so the
        // rest is dropped.
        if (frame == 0 || frame > remaining)
            return;
        DelayCurrentPacketByTimestamp(p, frame);
        p += frame;
        remaining -= frame;
        // Later frames of the packet get their own times: at 48 kHz the second lies 21333 after
        // the first. This changes the owner's field, so it must be set again for the next packet.
        m_ullCurrentTimestamp += m_uiAudioFrameDuration;
    }
}

bool CFileFormatStreamWriter::WriteIndexRecord(ESourceChannelType channel, unsigned flags, int offsetAdjust,
                                               unsigned long long timestamp, unsigned size)
{
    SMediaFileIndexRecord record;
    record.m_iVersion = 2;
    record.m_iChannel = static_cast<int>(channel);
    // Unsigned subtraction: a timestamp before the first one would wrap to a huge value.
    record.m_ullTime = timestamp - m_ullFirstTimestamp;
    // The adjustment may be negative to point back at data already written: position 5000 with -12
    // gives 4988.
    record.m_ullOffset = GetLastMediaFilePosition() + static_cast<long long>(offsetAdjust);
    record.m_uiSize = size;
    // Packet flag 8 becomes index bit 1 and 0x10 becomes bit 2, so 0x18 is stored as 3; other
    // flags are not kept.
    record.m_uiFlags = ((flags & 8) ? 1u : 0u) | ((flags & 0x10) ? 2u : 0u);
    if (record.WriteToFile(m_faIndexFile))
        return true;
    // A torn record would shift every later one: the owner has to roll back.
    if (m_faIndexFile.IsValid())
        ++m_iWriteErrors;
    return false;
}

void CFileFormatStreamWriter::CloseIndexFile()
{
    if (!m_faIndexFile.IsValid())
        return;
    // Remembered so that a partly written closing record can be cut off again.
    unsigned long long length = m_faIndexFile.GetPosition();
    // A closing record that does not fit is left out whole.
    if (!WriteIndexRecord(SCT_END_OF_STREAM, 0, 0, m_ullCurrentTimestamp, 0))
        m_faIndexFile.Truncate(length);
    m_faIndexFile.Close();
}

int CFileFormatStreamWriter::WriteMediaFile(const void* data, int length)
{
    if (length <= 0)
        return 0;
    int written;
    if (m_bEncrypt && m_iKeyLength > 0)
    {
        // Scrambles into a scratch block, since the caller's data is const and may be needed
        // unchanged.
        unsigned char* out = m_mbpScratch.ResizeIfNeeded(static_cast<unsigned int>(length));
        if (!out)
            return 0;
        const auto* in = static_cast<const unsigned char*>(data);
        int position = m_iKeyPosition;
        for (int i = 0; i < length; ++i)
        {
            out[i] = in[i] ^ static_cast<unsigned char>(m_strKey[position]);
            if (++position == m_iKeyLength)
                position = 0;
        }
        written = WriteMediaBytes(out, length);
        // The key follows the file position: advance by what actually reached the file.
        if (written > 0)
            m_iKeyPosition = static_cast<int>((m_iKeyPosition + static_cast<long long>(written)) % m_iKeyLength);
    }
    else
        written = WriteMediaBytes(data, length);
    // A short write is counted as well as a failed one; the owner can see it in GetWriteErrors and
    // roll back.
    if (written != length)
        ++m_iWriteErrors;
    return written < 0 ? 0 : written;
}

int CFileFormatStreamWriter::WriteMediaBytes(const void* data, int length)
{
    return m_faMediaFile.Write(data, length);
}

int CFileFormatStreamWriter::ReadMediaFile(void* buffer, int length)
{
    int read = m_faMediaFile.Read(buffer, length);
    if (read > 0 && m_bEncrypt && m_iKeyLength > 0)
    {
        auto* p = static_cast<unsigned char*>(buffer);
        for (int i = 0; i < read; ++i)
        {
            p[i] ^= static_cast<unsigned char>(m_strKey[m_iKeyPosition]);
            if (++m_iKeyPosition == m_iKeyLength)
                m_iKeyPosition = 0;
        }
    }
    return read;
}

bool CFileFormatStreamWriter::SetMediaFilePosition(unsigned long long position)
{
    if (!m_faMediaFile.SetPosition(position))
        return false;
    if (m_iKeyLength > 0)
        m_iKeyPosition = static_cast<int>(position % static_cast<unsigned long long>(m_iKeyLength));
    return true;
}

unsigned long long CFileFormatStreamWriter::GetLastMediaFilePosition()
{
    return m_faMediaFile.IsValid() ? m_faMediaFile.GetPosition() : 0;
}

bool CFileFormatStreamWriter::RollBackAfterWriteError(unsigned long long mediaLength, unsigned long long indexLength)
{
    ResetPending();
    bool result = true;
    // The position is set through SetMediaFilePosition so that the key phase moves back along with
    // the file.
    if (m_faMediaFile.IsValid())
        result = m_faMediaFile.Truncate(mediaLength) && SetMediaFilePosition(mediaLength);
    if (m_faIndexFile.IsValid())
        result = m_faIndexFile.Truncate(indexLength) && m_faIndexFile.SetPosition(indexLength) && result;
    m_ullTotalWriteErrors += static_cast<unsigned long long>(m_iWriteErrors);
    m_iWriteErrors = 0;
    return result;
}

bool CFileFormatStreamWriter::Flush()
{
    // Media goes first; if it fails, the index is not flushed.
    if (!m_faMediaFile.Flush())
        return false;
    return m_faIndexFile.Flush();
}

void CFileFormatStreamWriter::ResetFileCounters()
{
    m_esctCurrentChannel = SCT_UNDEFINED;
    m_esctPendingChannel = SCT_UNDEFINED;
    m_bHeadersWritten = false;
    m_ullCurrentTimestamp = 0;
    m_ullFirstTimestamp = 0;
    m_uiCurrentFlags = 0;
    m_iFrameCount = 0;
    m_uiAudioFrameDuration = 0;
    m_uiVideoFrameDuration = 0;
    m_iVideoIn = m_iVideoOut = m_iAudioIn = m_iAudioOut = 0;
    // Only the length is cleared, not m_strKey, which is enough to stop scrambling until
    // EncryptFile is called again.
    m_iKeyLength = 0;
    m_iKeyPosition = 0;
    m_iAudioHeaderSize = 0;
    m_iVideoHeaderSize = 0;
    // Moves the file's errors into the running total before clearing them, so GetTotalWriteErrors
    // does not drop when a file ends.
    m_ullTotalWriteErrors += static_cast<unsigned long long>(m_iWriteErrors);
    m_iWriteErrors = 0;
    m_wsBasePath.clear();
    m_wsIndexPath.clear();
    m_wsMediaPath.clear();
    if (m_pPendingBuffer)
        m_pPendingBuffer->Reset();
}

void CFileFormatStreamWriter::SignClosedFile()
{
    // m_strKey can outlive the file it was set for, so the length decides whether a key is passed
    // on.
    std::string key = m_iKeyLength > 0 ? m_strKey : std::string();
    std::wstring sigPath = m_wsBasePath + L".sig";
    if (m_pSigner)
        m_pSigner->SignFile(m_wsMediaPath, sigPath, key, m_strPassPhrase);
    else
        CRecordingSigner::SignNow(m_wsMediaPath, sigPath, key, m_strPassPhrase);
}

void CFileFormatStreamWriter::Close()
{
    m_esctCurrentChannel = SCT_END_OF_STREAM;
    // Must precede closing the media file: the closing record takes its offset from the media
    // position, which reads as 0 once that file is closed.
    CloseIndexFile();
    // Keeps a second Close, or one after a failed Create of the media file, from signing.
    bool wasOpen = m_faMediaFile.IsValid();
    m_faMediaFile.Close();
    if (m_bSign && wasOpen)
        SignClosedFile();
    // Comes last because signing still needs the base path, media path and key length cleared
    // here.
    ResetFileCounters();
}

int CFileFormatStreamWriter::ReportState(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    int length = std::snprintf(buffer, static_cast<size_t>(size),
                               "FFSW dev=%d vid=%d aud=%d wrterrs=%d wroteHds=%d mp4VHsize=%d mp4AHsize=%d\r\n"
                               "     invid=%d inaud=%d outvid=%d outaud=%d pendingch=%d\r\n",
                               m_iDevice, m_iVideoIndex, m_iAudioIndex, m_iWriteErrors, m_bHeadersWritten ? 1 : 0,
                               m_iVideoHeaderSize, m_iAudioHeaderSize, m_iVideoIn, m_iAudioIn, m_iVideoOut,
                               m_iAudioOut, static_cast<int>(m_esctPendingChannel));
    // snprintf returns the length the full text would need. If 150 characters were needed in a
    // buffer of 100, the line counts as 0 and the pending buffer's state is printed from the
    // start.
    if (length < 0 || length >= size)
        length = 0;
    if (m_pPendingBuffer && length < size)
        length += m_pPendingBuffer->PrintState(buffer + length, size - length, "Pending");
    return length;
}

/*
 * Collects frame fragments in order and passes each finished frame to the writer, or holds it for
 * HasCompletePacket when there is none. A first fragment starts afresh whatever came before; later
 * ones must carry the next serial number. Refusals go through Reject, which counts each one but
 * logs once per run of drops.
 */
#include "Streaming/MediaPacketsStitcher.h"

#include "Runtime/LoggerInterfaces.h"
#include "Wire/MediaPacket.h"

#include <cstring>

CMediaPacketsStitcher::CMediaPacketsStitcher()
    : m_pBuffer(new CMemBlockPtr()), m_iBufferedLength(0), m_uiLastSequenceNumber(0), m_pStreamWriter(nullptr),
      m_bComplete(false), m_bCollecting(false), m_uiFrameFragments(0), m_uiRejectedFragments(0),
      m_uiDroppedFrames(0), m_bDropping(false)
{
}

CMediaPacketsStitcher::~CMediaPacketsStitcher()
{
    delete m_pBuffer;
    if (m_pStreamWriter)
        m_pStreamWriter->Release();
}

void CMediaPacketsStitcher::SetStreamWriter(IStreamWriter* writer)
{
    if (writer == m_pStreamWriter)
        return;
    if (writer)
        writer->AddRef();
    // The member already points to the new writer when the old one is released, so it never refers
    // to a writer given up here.
    IStreamWriter* previous = m_pStreamWriter;
    m_pStreamWriter = writer;
    if (previous)
        previous->Release();
}

bool CMediaPacketsStitcher::HandleMediaPacket(const SMediaPacket& packet)
{
    const int length = packet.m_iPayloadLength;
    const bool last = (packet.m_uiFlags & LAST_FRAGMENT) != 0;
    if (length < 0 || (length > 0 && packet.m_pPayload == nullptr))
        return Reject(packet, "invalid length");

    if ((packet.m_uiFlags & FIRST_FRAGMENT) != 0)
    {
        // A frame still being collected never gets its last fragment.
        if (m_bCollecting)
        {
            ++m_uiDroppedFrames;
            LogDrop(packet, "frame left unfinished");
        }
        m_iBufferedLength = 0;
        m_bCollecting = false;
        m_bComplete = false;
        m_uiFrameFragments = 0;
        if (length > MAX_FRAME_LENGTH)
        {
            ++m_uiDroppedFrames;
            return Reject(packet, "frame too large");
        }

        bool result = true;
        // A frame in a single fragment goes to the writer straight from the packet, without a copy
        // into the buffer.
        if (last && m_pStreamWriter)
            result = m_pStreamWriter->Write(packet.m_pPayload, length) == length;
        else
        {
            if (!Append(packet.m_pPayload, length))
            {
                ++m_uiDroppedFrames;
                return Reject(packet, "out of memory");
            }
            if (last)
                m_bComplete = true;
            else
            {
                m_bCollecting = true;
                m_uiFrameFragments = 1;
            }
        }
        m_uiLastSequenceNumber = packet.m_uiPacketIndex;
        m_bDropping = false;
        return result;
    }

    if (!m_bCollecting)
        return Reject(packet, "no frame in progress");
    // The frame is kept on a mismatch: after serial 10, a 12 or a repeated 10 is refused, but 11
    // is still accepted.
    if (packet.m_uiPacketIndex != m_uiLastSequenceNumber + 1)
        return Reject(packet, "out of sequence");
    // Subtracting from the limit avoids overflow in a sum: with 8388600 bytes held, 8 more fit and
    // 9 do not. The fragment limit also stops a frame of endless empty fragments, which would
    // never reach the byte limit.
    if (m_uiFrameFragments >= MAX_FRAGMENTS_PER_FRAME || length > MAX_FRAME_LENGTH - m_iBufferedLength)
    {
        // Collecting ends here, so the rest of this frame is refused until a new first fragment
        // arrives.
        AbandonFrame();
        return Reject(packet, "frame too large");
    }
    if (!Append(packet.m_pPayload, length))
    {
        AbandonFrame();
        return Reject(packet, "out of memory");
    }
    ++m_uiFrameFragments;
    m_uiLastSequenceNumber = packet.m_uiPacketIndex;
    m_bDropping = false;
    if (!last)
        return true;

    m_bCollecting = false;
    if (!m_pStreamWriter)
    {
        m_bComplete = true;
        return true;
    }
    const int frameLength = m_iBufferedLength;
    // Clears just the length; the bytes stay in the buffer for the Write below.
    m_iBufferedLength = 0;
    return m_pStreamWriter->Write(m_pBuffer->GetData(), frameLength) == frameLength;
}

bool CMediaPacketsStitcher::Append(const void* data, int length)
{
    // An empty fragment may come with a null payload, so it must not reach memcpy.
    if (length == 0)
        return true;
    const unsigned int needed = static_cast<unsigned int>(m_iBufferedLength) + static_cast<unsigned int>(length);
    unsigned char* buffer = m_pBuffer->ResizeIfNeeded(needed);
    if (buffer == nullptr)
        return false;
    // Relies on ResizeIfNeeded keeping the bytes already buffered. If it gives null, the length is
    // unchanged.
    memcpy(buffer + m_iBufferedLength, data, static_cast<size_t>(length));
    m_iBufferedLength += length;
    return true;
}

void CMediaPacketsStitcher::AbandonFrame()
{
    m_iBufferedLength = 0;
    m_bCollecting = false;
    m_uiFrameFragments = 0;
    ++m_uiDroppedFrames;
}

bool CMediaPacketsStitcher::Reject(const SMediaPacket& packet, const char* reason)
{
    ++m_uiRejectedFragments;
    LogDrop(packet, reason);
    return false;
}

void CMediaPacketsStitcher::LogDrop(const SMediaPacket& packet, const char* reason)
{
    // A run keeps its first reason: when an unfinished frame is followed by a first fragment that
    // is too large, just the former is logged, though both are counted.
    if (m_bDropping)
        return;
    m_bDropping = true;
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::SEV_WARNING,
                    "Media packet stitcher dropping data of device %d channel %d:%d at serial %u: %s (%d bytes, "
                    "flags 0x%X, last accepted serial %u)",
                    packet.m_iDeviceID, static_cast<int>(packet.m_sctChannelType), packet.m_iChannelIndex,
                    packet.m_uiPacketIndex, reason, packet.m_iPayloadLength, packet.m_uiFlags, m_uiLastSequenceNumber);
}

void CMediaPacketsStitcher::SetEndOfStream()
{
    if (m_pStreamWriter)
        m_pStreamWriter->SetEndOfStream();
    // The unfinished frame is forgotten without counting as dropped, and the counters carry on
    // into the next stream.
    m_iBufferedLength = 0;
    m_bCollecting = false;
    m_bComplete = false;
    m_uiFrameFragments = 0;
}

bool CMediaPacketsStitcher::HasCompletePacket(void** data, unsigned& length)
{
    // The flag is not cleared by reading, so repeated calls give the same frame. The pointer leads
    // into the internal buffer, which the next first fragment may overwrite.
    if (!m_bComplete)
        return false;
    *data = m_pBuffer->GetData();
    length = static_cast<unsigned>(m_iBufferedLength);
    return true;
}

unsigned char* CMediaPacketsStitcher::GetInternalDataPtr()
{
    return m_pBuffer->GetData();
}

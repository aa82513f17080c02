/*
 * Holds the frame buffer, the completion flag and a counted reference to the stream writer for
 * assembling packets into frames. The packet handler here accepts nothing, so the buffer fills
 * only where another handler does the assembling. A finished frame is then read through
 * HasCompletePacket, and SetEndOfStream tells the writer and drops buffered bytes.
 */
#include "Recording/MediaPacketsStitcher.h"

#include "Wire/MediaPacket.h"

#include <new>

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
    // The new writer is retained before the old one is released.
    if (writer)
        writer->AddRef();
    IStreamWriter* previous = m_pStreamWriter;
    m_pStreamWriter = writer;
    if (previous)
        previous->Release();
}

bool CMediaPacketsStitcher::HandleMediaPacket(const SMediaPacket& /*packet*/)
{
    return false;
}

void CMediaPacketsStitcher::SetEndOfStream()
{
    if (m_pStreamWriter)
        m_pStreamWriter->SetEndOfStream();
    m_iBufferedLength = 0;
}

bool CMediaPacketsStitcher::HasCompletePacket(void** data, unsigned& length)
{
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

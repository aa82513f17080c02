/*
 * Sends a memory block in pieces sized by the free write queue. SetContext and SetBlock come
 * first; Start then writes the head and a first piece, and later WriteBlock calls advance the
 * position until the remaining count is 0. An agent whose head was already written is driven
 * through WriteBlock alone.
 */
#include "Connections/WSMemBlockUploadAgent.h"

#include "Connections/HTTPReplyWriters.h"
#include "Connections/WebServerExtContext.h"
#include "Runtime/ContentTypes.h"

#include <algorithm>

CWSMemBlockUploadAgent::~CWSMemBlockUploadAgent()
{
    if (m_pContext)
        m_pContext->Release();
}

void CWSMemBlockUploadAgent::SetContext(IWebServerExtContext* context)
{
    // Counted before the old one is released, so that setting the same context again cannot
    // destroy it in between.
    if (context)
        context->AddRef();
    if (m_pContext)
        m_pContext->Release();
    m_pContext = context;
}

void CWSMemBlockUploadAgent::SetBlock(const unsigned char* data, int size, bool copy)
{
    if (!data || size < 0)
        size = 0;
    m_iRemaining = size;
    if (copy)
    {
        m_vCopy.assign(data, data + size);
        m_pPosition = m_vCopy.data();
    }
    else
        m_pPosition = data;
}

bool CWSMemBlockUploadAgent::Start()
{
    if (!m_pContext)
        return false;
    if (m_sContentType.empty() && !m_sFileName.empty())
    {
        size_t dot = m_sFileName.rfind('.');
        std::string extension = dot == std::string::npos ? std::string() : m_sFileName.substr(dot + 1);
        mu::FindContentTypeForFileExt(extension.c_str(), int(extension.size()), m_sContentType);
    }
    // Must come before WriteBlock, which lowers the count given here as the whole length.
    if (!mu::WriteHttpContentHeader(200, "OK", m_sContentType.c_str(), m_bCacheable, m_iRemaining, m_pContext))
        return false;
    WriteBlock();
    return true;
}

bool CWSMemBlockUploadAgent::WriteBlock()
{
    if (m_iRemaining <= 0 || !m_pContext)
        return false;
    int space = m_pContext->GetAvailableWriteQueueLength();
    if (space <= 0)
        return false;
    // With 10,000 bytes left and 4,096 free, 4,096 go out and 5,904 remain; a refused write moves
    // nothing, so the same bytes are offered next time.
    int length = std::min(m_iRemaining, space);
    if (!m_pContext->Write(m_pPosition, length))
        return false;
    m_pPosition += length;
    m_iRemaining -= length;
    return true;
}

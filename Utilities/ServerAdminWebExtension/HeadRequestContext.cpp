#include "ServerAdminWebExtension/HeadRequestContext.h"

bool CHeadRequestContext::Write(const void* data, int length)
{
    if (m_bHeaderDone || length <= 0 || !data)
        return true;
    // The header may come in pieces; what follows its empty line is body.
    size_t before = m_sHeader.size();
    m_sHeader.append(static_cast<const char*>(data), static_cast<size_t>(length));
    size_t end = m_sHeader.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos)
        return true;
    m_bHeaderDone = true;
    m_sHeader.resize(end + 4);
    return m_pContext->Write(m_sHeader.data(), static_cast<int>(m_sHeader.size()));
}

#include "Streaming/MediaStream.h"

#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
} // namespace

CMediaStream::CMediaStream(const SStreamSource& source) : m_ssSource(source)
{
}

void CMediaStream::AddPacketToMap(unsigned int packetIndex)
{
    CMutexProtection lock(m_meIndexExclusion, WAIT_FOREVER);
    m_sPacketIndices.insert(packetIndex);
}

bool CMediaStream::RemovePacketFromMap(unsigned int packetIndex)
{
    CMutexProtection lock(m_meIndexExclusion, WAIT_FOREVER);
    return m_sPacketIndices.erase(packetIndex) > 0;
}

bool CMediaStream::IsPacketInMap(unsigned int packetIndex)
{
    CMutexProtection lock(m_meIndexExclusion, WAIT_FOREVER);
    return m_sPacketIndices.count(packetIndex) > 0;
}

int CMediaStream::GetNumPacketsInMap()
{
    CMutexProtection lock(m_meIndexExclusion, WAIT_FOREVER);
    return static_cast<int>(m_sPacketIndices.size());
}

/*
 * Holds packets by sequence number and decides, when an entry goes, whether its packet can return
 * to the pool at once. Insert takes a packet in; Remove, Clear and the destructor all end in
 * ReleasePacket, which acts on the packet's status under the packet's own mutex. The map itself
 * takes no lock, so callers must not use it from two threads at once.
 */
#include "Wire/LossLessPacketsMap.h"

#include "Data/XMLLogMessage.h"
#include "Runtime/MutexProtection.h"
#include "Wire/BinaryPacketFields.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;
}

CLossLessPacketsMap::CLossLessPacketsMap(unsigned int capacity, IXMLLogger* logger)
    : m_uiCapacity(capacity), m_pxlLogger(logger), m_mMap(std::less<unsigned int>(), TAllocator(capacity + 1u))
{
}

CLossLessPacketsMap::~CLossLessPacketsMap()
{
    Clear();
}

bool CLossLessPacketsMap::Insert(SBinaryPacketFields* packet)
{
    if (!packet)
        return false;
    // On a duplicate number the new packet is not taken in and stays with the caller.
    return m_mMap.insert(TEntry(packet->m_uiPacketIndex, packet)).second;
}

void CLossLessPacketsMap::ReleasePacket(SBinaryPacketFields* packet)
{
    if (!packet)
        return;
    bool giveBack = false;
    {
        CMutexProtection protection(packet->m_meExclusion, WAIT_FOREVER);
        if (packet->m_bpsStatus == BPS_SEND_RESERVE)
            packet->m_bpsStatus = BPS_SEND_ONCE;
        else if (packet->m_bpsStatus == BPS_RESERVED)
            giveBack = true;
    }
    // Returned only after the mutex, which lives in the packet, has been let go.
    if (giveBack)
        packet->ReturnPacket();
}

void CLossLessPacketsMap::Remove(iterator position)
{
    if (position == m_mMap.end())
        return;
    // Copied first, since erase makes the position invalid.
    SBinaryPacketFields* packet = position->second;
    m_mMap.erase(position);
    ReleasePacket(packet);
}

void CLossLessPacketsMap::Clear()
{
    while (!m_mMap.empty())
        Remove(m_mMap.begin());
}

void CLossLessPacketsMap::Log(IBaseLogger::Severity severity, const wchar_t* text)
{
    if (!m_pxlLogger || severity < m_pxlLogger->GetLowestLoggerServerity())
        return;
    // The records come in rising order of sequence number.
    for (const TEntry& entry : m_mMap)
    {
        CXMLLogMessage record(text);
        record.AddParameter(L"Index", entry.first);
        record.AddParameter(L"Status", static_cast<int>(entry.second->m_bpsStatus));
        record.AddParameter(L"Timestamp", entry.second->m_llLastTime);
        record.AddParameter(L"SentCount", entry.second->m_iStreamUseCount);
        record.Send(m_pxlLogger, severity);
    }
}

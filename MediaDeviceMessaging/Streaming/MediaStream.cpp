#include "Streaming/MediaStream.h"

#include <algorithm>

#include "Hub/MessagingProtocolManagement.h"
#include "Runtime/MutexProtection.h"

namespace
{
const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

bool SameTarget(const SStreamTarget& a, const SStreamTarget& b)
{
    return a.m_iKind == b.m_iKind && a.m_uiIdentifier == b.m_uiIdentifier;
}
} // namespace

CMediaStream::CMediaStream(const SStreamSource& source, CMessagingProtocolManagement* hub)
    : m_ssSource(source), m_pmpmHub(hub)
{
}

// ---- Targets ----

bool CMediaStream::AddTarget(const SStreamTarget& target)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const SStreamTarget& present : m_stvTargets.Targets())
        if (SameTarget(present, target))
            return false;
    m_stvTargets.Add(target);
    return true;
}

bool CMediaStream::RemoveTarget(const SStreamTarget& target)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    CStreamTargetsVector left;
    bool found = false;
    for (const SStreamTarget& present : m_stvTargets.Targets())
    {
        if (!found && SameTarget(present, target))
            found = true;
        else
            left.Add(present);
    }
    if (found)
        m_stvTargets = left;
    return found;
}

void CMediaStream::GetStreamTargets(CStreamTargetsVector& targets)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    targets = m_stvTargets;
}

int CMediaStream::GetTargetsCount()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_stvTargets.Size());
}

// ---- Packets ----

bool CMediaStream::Update(const SMediaPacket& media, SBinaryPacketFields* packet, CMessagingConnnectionContext*)
{
    if (!m_pmpmHub)
        return false;
    // The reserved map is entered first and without the stream's lock: it gives up its own
    // oldest entries through RemovePacketFromMap.
    bool kept = packet && m_pmpmHub->StoreDeviceMediaPacketInReservedMap(packet);
    std::vector<SMediaPacket> givenUp;
    CStreamTargetsVector targets;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        if (kept)
        {
            SStored key;
            key.m_mpMedia = media;
            key.m_mpMedia.m_pPayload = nullptr;
            key.m_mpMedia.m_iPayloadLength = 0;
            key.m_bInReservedMap = true;
            std::map<unsigned int, SStored>::iterator present = m_mapStored.find(media.m_uiPacketIndex);
            if (present != m_mapStored.end())
            {
                // The index came round again: the older packet goes.
                if (present->second.m_bInReservedMap)
                    givenUp.push_back(present->second.m_mpMedia);
                present->second = key;
                m_dqStoreOrder.erase(std::find(m_dqStoreOrder.begin(), m_dqStoreOrder.end(), media.m_uiPacketIndex));
            }
            else
                m_mapStored.emplace(media.m_uiPacketIndex, key);
            m_dqStoreOrder.push_back(media.m_uiPacketIndex);
            while (m_mapStored.size() > static_cast<size_t>(MAX_STORED_PACKETS) && !m_dqStoreOrder.empty())
            {
                std::map<unsigned int, SStored>::iterator oldest = m_mapStored.find(m_dqStoreOrder.front());
                m_dqStoreOrder.pop_front();
                if (oldest == m_mapStored.end())
                    continue;
                if (oldest->second.m_bInReservedMap)
                    givenUp.push_back(oldest->second.m_mpMedia);
                m_mapStored.erase(oldest);
            }
        }
        int local = 0;
        int remote = 0;
        int guest = 0;
        m_stvTargets.CountTargets(local, remote, guest);
        if (local + guest > 0)
            targets = m_stvTargets;
    }
    for (const SMediaPacket& gone : givenUp)
        m_pmpmHub->FreeDeviceMediaPacketFromReservedMap(gone);
    if (targets.Size() > 0)
        m_pmpmHub->DistributeSequentiallyRequestedDeviceMedia(this, media, targets);
    return kept;
}

int CMediaStream::SendStoredPackets(unsigned int first, unsigned int count, CMessagingConnnectionContext* context)
{
    if (!m_pmpmHub || !context || count == 0)
        return 0;
    std::vector<SMediaPacket> wanted;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Walked by the store, not by the count a peer sent; indices may wrap past 0.
        for (const std::pair<const unsigned int, SStored>& stored : m_mapStored)
            if (stored.first - first < count && stored.second.m_bInReservedMap)
                wanted.push_back(stored.second.m_mpMedia);
    }
    std::sort(wanted.begin(), wanted.end(), [first](const SMediaPacket& a, const SMediaPacket& b) {
        return a.m_uiPacketIndex - first < b.m_uiPacketIndex - first;
    });
    int sent = 0;
    for (const SMediaPacket& media : wanted)
        if (m_pmpmHub->ResendKeptMediaPacket(media, context))
            ++sent;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    unsigned int asked = std::min(count, static_cast<unsigned int>(MAX_STORED_PACKETS));
    m_uiRequested += asked;
    m_uiResent += static_cast<unsigned int>(sent);
    m_uiMissing += asked > static_cast<unsigned int>(sent) ? asked - static_cast<unsigned int>(sent) : 0;
    return sent;
}

void CMediaStream::GetResendingStats(unsigned int& requested, unsigned int& resent, unsigned int& missing, bool adapt)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    requested = m_uiRequested;
    resent = m_uiResent;
    missing = m_uiMissing;
    if (adapt)
        m_uiRequested = m_uiResent = m_uiMissing = 0;
}

int CMediaStream::GetMP4StreamHeader(EMediaStreamDestination, void** header)
{
    if (header)
        *header = nullptr;
    return 0;
}

// ---- Index of kept packets ----

void CMediaStream::AddPacketToMap(unsigned int packetIndex)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // No record: the reserved map is not asked about it when it goes.
    if (m_mapStored.emplace(packetIndex, SStored()).second)
        m_dqStoreOrder.push_back(packetIndex);
}

bool CMediaStream::RemovePacketFromMap(unsigned int packetIndex)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    if (m_mapStored.erase(packetIndex) == 0)
        return false;
    std::deque<unsigned int>::iterator position = std::find(m_dqStoreOrder.begin(), m_dqStoreOrder.end(), packetIndex);
    if (position != m_dqStoreOrder.end())
        m_dqStoreOrder.erase(position);
    return true;
}

bool CMediaStream::IsPacketInMap(unsigned int packetIndex)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return m_mapStored.count(packetIndex) > 0;
}

int CMediaStream::GetNumPacketsInMap()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mapStored.size());
}

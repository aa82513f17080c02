/*
 * Pairs a heap of due seconds with a map that holds each member's current arming. Re-arming or
 * removing a member leaves its old heap entry behind, and the sequence number shows TakeDue which
 * entries still count. Rebuilding the heap from the map keeps such leftovers bounded.
 */
#include "Network/ConnectionTickSchedule.h"

#include <algorithm>

void CConnectionTickSchedule::Arm(IMessagingConnectionContext* member, long long second)
{
    if (!member)
        return;
    SArming arming{second, ++m_ullSequence};
    m_vHeap.push_back(SEntry{second, arming.m_ullSequence, member});
    // SLater puts the earliest second at the front, where TakeDue looks.
    std::push_heap(m_vHeap.begin(), m_vHeap.end(), SLater());
    m_mapArmed[member] = arming;
    CompactIfStale();
}

void CConnectionTickSchedule::ArmNoLaterThan(IMessagingConnectionContext* member, long long second)
{
    auto found = m_mapArmed.find(member);
    if (found != m_mapArmed.end() && found->second.m_llDue <= second)
        return;
    Arm(member, second);
}

void CConnectionTickSchedule::Remove(IMessagingConnectionContext* member)
{
    // Its entries in the heap are stale from now on.
    m_mapArmed.erase(member);
    CompactIfStale();
}

void CConnectionTickSchedule::Clear()
{
    m_vHeap.clear();
    m_mapArmed.clear();
}

void CConnectionTickSchedule::TakeDue(long long second, std::vector<IMessagingConnectionContext*>& due)
{
    while (!m_vHeap.empty() && m_vHeap.front().m_llDue <= second)
    {
        SEntry top = m_vHeap.front();
        std::pop_heap(m_vHeap.begin(), m_vHeap.end(), SLater());
        m_vHeap.pop_back();
        auto found = m_mapArmed.find(top.m_pMember);
        // Armed for 10 and then for 5, a member is taken at 5; its entry for 10 later finds no
        // matching arming and is skipped.
        if (found == m_mapArmed.end() || found->second.m_ullSequence != top.m_ullSequence)
            continue;
        m_mapArmed.erase(found);
        due.push_back(top.m_pMember);
    }
}

long long CConnectionTickSchedule::GetDue(IMessagingConnectionContext* member) const
{
    auto found = m_mapArmed.find(member);
    return found == m_mapArmed.end() ? -1 : found->second.m_llDue;
}

void CConnectionTickSchedule::CompactIfStale()
{
    // With 10 armed members the heap is rebuilt at 85 entries; the 64 spares small schedules
    // constant rebuilding.
    if (m_vHeap.size() <= 2 * m_mapArmed.size() + 64)
        return;
    m_vHeap.clear();
    m_vHeap.reserve(m_mapArmed.size());
    // The sequence numbers are carried over, so entries still match the map and ties keep their
    // order.
    for (const auto& entry : m_mapArmed)
        m_vHeap.push_back(SEntry{entry.second.m_llDue, entry.second.m_ullSequence, entry.first});
    std::make_heap(m_vHeap.begin(), m_vHeap.end(), SLater());
}

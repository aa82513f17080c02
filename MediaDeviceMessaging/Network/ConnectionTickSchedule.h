#pragma once

// When each member of a connections set is next ticked, in seconds of the set's tick clock: a
// heap of due seconds, so that a sweep takes only the members due by then instead of passing
// over every member. Arming a member again replaces its earlier second; a removed member is
// never taken. Not guarded: the set uses it under its mutex.

#include <cstddef>
#include <unordered_map>
#include <vector>

class IMessagingConnectionContext;

class CConnectionTickSchedule
{
public:
    // Arms (or re-arms) the member for that second.
    void Arm(IMessagingConnectionContext* member, long long second);
    // Arms it for that second unless it is armed for an earlier one.
    void ArmNoLaterThan(IMessagingConnectionContext* member, long long second);
    void Remove(IMessagingConnectionContext* member);
    void Clear();
    // The members due at or before that second, earliest first (a tie in arming order),
    // appended to due; each is taken off the schedule until it is armed again.
    void TakeDue(long long second, std::vector<IMessagingConnectionContext*>& due);
    // The member's second; -1 when it is not armed.
    long long GetDue(IMessagingConnectionContext* member) const;
    size_t GetArmedCount() const { return m_mapArmed.size(); }

private:
    struct SEntry
    {
        long long m_llDue;
        unsigned long long m_ullSequence;   // its arming; an entry whose arming was replaced is stale
        IMessagingConnectionContext* m_pMember;
    };
    struct SLater
    {
        bool operator()(const SEntry& a, const SEntry& b) const
        {
            return a.m_llDue != b.m_llDue ? a.m_llDue > b.m_llDue : a.m_ullSequence > b.m_ullSequence;
        }
    };
    struct SArming
    {
        long long m_llDue;
        unsigned long long m_ullSequence;
    };
    // Stale entries are dropped when they reach the top, or all at once when they outnumber
    // the live ones.
    void CompactIfStale();

    std::vector<SEntry> m_vHeap;
    std::unordered_map<IMessagingConnectionContext*, SArming> m_mapArmed;
    unsigned long long m_ullSequence = 0;
};

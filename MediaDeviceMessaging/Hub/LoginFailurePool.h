#pragma once

// The capped entries of one table of the login failure limiter, keyed by a pair or an address.
//
// An entry is over once its window, its block and its exemption have all ended; entries that
// are over are dropped. Above the cap the least recently touched entry goes first among those
// neither blocked nor known, then among the known, the blocked ones last. Three ordered
// indexes kept beside the entries make every operation O(log n) in the entries kept: by
// (rank, touch), by the time the rank falls, by the time the entry is over. Nothing looks at
// every entry. Times are microseconds; the caller holds the limiter's lock.

#include <cstddef>
#include <map>
#include <utility>

// What one key failed, its block and its exemption.
struct SLoginFailureEntry
{
    unsigned long long m_ullWindowStart = 0;
    int m_iFailures = 0;
    unsigned long long m_ullBlockedUntil = 0;
    unsigned long long m_ullKnownUntil = 0;

    // When the window, the block and the exemption have all ended.
    unsigned long long OverAt(unsigned long long window) const
    {
        unsigned long long over = m_ullWindowStart + window;
        if (m_ullBlockedUntil > over)
            over = m_ullBlockedUntil;
        if (m_ullKnownUntil > over)
            over = m_ullKnownUntil;
        return over;
    }
};

template <typename Key> class CLoginFailurePool
{
public:
    CLoginFailurePool(size_t cap, unsigned long long window) : m_uCap(cap), m_ullWindow(window) {}

    CLoginFailurePool(const CLoginFailurePool&) = delete;
    CLoginFailurePool& operator=(const CLoginFailurePool&) = delete;

    size_t size() const { return m_mEntries.size(); }

    SLoginFailureEntry* Find(const Key& key)
    {
        typename TEntries::iterator found = m_mEntries.find(key);
        return found == m_mEntries.end() ? nullptr : &found->second;
    }

    // The key's entry; a new one (window starting now) when missing, room made for it first.
    SLoginFailureEntry& FindOrAdd(const Key& key, unsigned long long now)
    {
        typename TEntries::iterator found = m_mEntries.find(key);
        if (found != m_mEntries.end())
            return found->second;
        while (m_mEntries.size() >= m_uCap && !m_mEntries.empty())
            Erase(m_mOrder.begin()->second);
        return Insert(key, now);
    }

    // Takes the entry in as the most recently touched one; above the cap the order decides
    // what goes, this entry too.
    void Give(const Key& key, const SLoginFailureEntry& entry, unsigned long long now)
    {
        SLoginFailureEntry* kept = Find(key);
        if (!kept)
            kept = &Insert(key, now);
        *kept = entry;
        Touch(*kept, now);
        while (m_mEntries.size() > m_uCap)
            Erase(m_mOrder.begin()->second);
    }

    // Removes the key's entry; false when there is none.
    bool Take(const Key& key, SLoginFailureEntry& entry)
    {
        typename TEntries::iterator found = m_mEntries.find(key);
        if (found == m_mEntries.end())
            return false;
        entry = found->second;
        Erase(found);
        return true;
    }

    void Erase(const Key& key)
    {
        typename TEntries::iterator found = m_mEntries.find(key);
        if (found != m_mEntries.end())
            Erase(found);
    }

    // The entry (of this pool) was changed now: it becomes the most recently touched.
    void Touch(SLoginFailureEntry& entry, unsigned long long now)
    {
        SNode& node = static_cast<SNode&>(entry);
        Unindex(node);
        Index(node, now, true);
    }

    // The entry's times were changed, not by its key's peer: its place among the touched
    // ones stays.
    void Update(SLoginFailureEntry& entry, unsigned long long now)
    {
        SNode& node = static_cast<SNode&>(entry);
        Unindex(node);
        Index(node, now, false);
    }

    // visit(key, entry) for the entries from the first key not below from, in key order, while
    // it answers true. visit may Update the entry, nothing else.
    template <typename TVisit> void VisitFrom(const Key& from, TVisit visit)
    {
        for (typename TEntries::iterator it = m_mEntries.lower_bound(from); it != m_mEntries.end(); ++it)
            if (!visit(it->first, static_cast<SLoginFailureEntry&>(it->second)))
                return;
    }

    // Drops the entries that are over and ranks down those whose block or exemption ended;
    // each entry costs this once for each of its changes (amortised O(log n)).
    void Prune(unsigned long long now)
    {
        while (!m_mOver.empty() && m_mOver.begin()->first <= now)
            Erase(m_mOver.begin()->second);
        while (!m_mRankEnds.empty() && m_mRankEnds.begin()->first <= now)
        {
            SNode& node = m_mRankEnds.begin()->second->second;
            Unindex(node);
            Index(node, now, false);
        }
    }

private:
    enum ERank
    {
        R_PLAIN = 0,
        R_KNOWN = 1,
        R_BLOCKED = 2
    };

    struct SNode;
    typedef std::map<Key, SNode> TEntries;
    typedef std::map<std::pair<int, unsigned long long>, typename TEntries::iterator> TOrder;
    typedef std::multimap<unsigned long long, typename TEntries::iterator> TTimes;

    struct SNode : SLoginFailureEntry
    {
        typename TEntries::iterator m_itSelf;
        unsigned long long m_ullTouch = 0;
        typename TOrder::iterator m_itOrder;
        typename TTimes::iterator m_itRankEnd;
        bool m_bRankEnds = false;
        typename TTimes::iterator m_itOver;
    };

    SNode& Insert(const Key& key, unsigned long long now)
    {
        typename TEntries::iterator added = m_mEntries.emplace(key, SNode()).first;
        added->second.m_ullWindowStart = now;
        added->second.m_itSelf = added;
        Index(added->second, now, true);
        return added->second;
    }

    void Index(SNode& node, unsigned long long now, bool touched)
    {
        if (touched)
            node.m_ullTouch = ++m_ullTouches;
        int rank = R_PLAIN;
        unsigned long long rankEnd = 0;
        if (now < node.m_ullBlockedUntil)
        {
            rank = R_BLOCKED;
            rankEnd = node.m_ullBlockedUntil;
        }
        else if (now < node.m_ullKnownUntil)
        {
            rank = R_KNOWN;
            rankEnd = node.m_ullKnownUntil;
        }
        node.m_itOrder = m_mOrder.emplace(std::make_pair(rank, node.m_ullTouch), node.m_itSelf).first;
        node.m_bRankEnds = rank != R_PLAIN;
        if (node.m_bRankEnds)
            node.m_itRankEnd = m_mRankEnds.emplace(rankEnd, node.m_itSelf);
        node.m_itOver = m_mOver.emplace(node.OverAt(m_ullWindow), node.m_itSelf);
    }

    void Unindex(SNode& node)
    {
        m_mOrder.erase(node.m_itOrder);
        if (node.m_bRankEnds)
            m_mRankEnds.erase(node.m_itRankEnd);
        m_mOver.erase(node.m_itOver);
    }

    void Erase(typename TEntries::iterator found)
    {
        Unindex(found->second);
        m_mEntries.erase(found);
    }

    size_t m_uCap;
    unsigned long long m_ullWindow;
    unsigned long long m_ullTouches = 0;
    TEntries m_mEntries;
    TOrder m_mOrder;     // least recently touched first, by rank
    TTimes m_mRankEnds;  // when a blocked or known entry's rank falls
    TTimes m_mOver;      // when each entry is over
};

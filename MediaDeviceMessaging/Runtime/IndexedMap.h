#pragma once

// An ordered map with a hash index beside it: walks and range look-ups go in key order, a
// look-up by key costs one hash probe instead of a walk down the tree. Entries change only
// through the map's own calls, which keep both in step; its iterators are read-only. Its keys
// are often chosen by peers (device numbers, stream keys), so the index hashes them under the
// process's secret key.

#include <map>
#include <unordered_map>
#include <utility>

#include "Runtime/SeededHash.h"

template <typename K, typename V, typename Hash = CSeededHash>
class CIndexedMap
{
    typedef std::map<K, V> TOrdered;

public:
    typedef typename TOrdered::value_type value_type;
    typedef typename TOrdered::const_iterator iterator;
    typedef typename TOrdered::const_iterator const_iterator;

    iterator begin() const { return m_mapOrdered.begin(); }
    iterator end() const { return m_mapOrdered.end(); }
    iterator find(const K& key) const { return m_mapOrdered.find(key); }
    iterator lower_bound(const K& key) const { return m_mapOrdered.lower_bound(key); }
    size_t count(const K& key) const { return m_mapIndex.count(key); }
    size_t size() const { return m_mapOrdered.size(); }
    bool empty() const { return m_mapOrdered.empty(); }
    // The index's buckets, and the number of entries in the key's bucket (what a look-up of
    // the key walks at most).
    size_t BucketCount() const { return m_mapIndex.bucket_count(); }
    size_t BucketLoad(const K& key) const { return m_mapIndex.bucket_size(m_mapIndex.bucket(key)); }

    // The value of the key by the hash index; value-initialised (null) when there is none.
    V Lookup(const K& key) const
    {
        typename std::unordered_map<K, V, Hash>::const_iterator found = m_mapIndex.find(key);
        return found == m_mapIndex.end() ? V() : found->second;
    }

    std::pair<iterator, bool> emplace(const K& key, const V& value)
    {
        std::pair<typename TOrdered::iterator, bool> placed = m_mapOrdered.emplace(key, value);
        if (placed.second)
            m_mapIndex.emplace(key, value);
        return std::pair<iterator, bool>(placed.first, placed.second);
    }
    // Enters the key with the value, replacing the value it had.
    void Set(const K& key, const V& value)
    {
        m_mapOrdered[key] = value;
        m_mapIndex[key] = value;
    }
    iterator erase(iterator entry)
    {
        m_mapIndex.erase(entry->first);
        return m_mapOrdered.erase(entry);
    }
    size_t erase(const K& key)
    {
        m_mapIndex.erase(key);
        return m_mapOrdered.erase(key);
    }
    void swap(CIndexedMap& other)
    {
        m_mapOrdered.swap(other.m_mapOrdered);
        m_mapIndex.swap(other.m_mapIndex);
    }
    void clear()
    {
        m_mapOrdered.clear();
        m_mapIndex.clear();
    }

private:
    TOrdered m_mapOrdered;
    std::unordered_map<K, V, Hash> m_mapIndex;
};

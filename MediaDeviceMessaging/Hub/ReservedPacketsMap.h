#pragma once

// The hub's kept device media packets, oldest first. Its nodes come from one block made
// with room for a fixed number of entries, so that entering a packet allocates nothing.
// Guarded by the hub's pool mutex.

#include <cstddef>
#include <functional>
#include <map>

#include "Hub/MediaPacketTimeID.h"
#include "Runtime/StaticItemsStdAllocator.h"

struct SBinaryPacketFields;

class CReservedPacketsMap
    : public std::map<SMediaPacketTimeID, SBinaryPacketFields*, std::less<SMediaPacketTimeID>,
                      CStaticItemsStdAllocator<std::pair<const SMediaPacketTimeID, SBinaryPacketFields*>>>
{
public:
    typedef std::pair<const SMediaPacketTimeID, SBinaryPacketFields*> TEntry;
    typedef CStaticItemsStdAllocator<TEntry> TAllocator;
    typedef std::map<SMediaPacketTimeID, SBinaryPacketFields*, std::less<SMediaPacketTimeID>, TAllocator> TBase;

    explicit CReservedPacketsMap(size_t capacity)
        : TBase(std::less<SMediaPacketTimeID>(), TAllocator(capacity)), m_stCapacity(capacity)
    {
    }

    CReservedPacketsMap(const CReservedPacketsMap&) = delete;
    CReservedPacketsMap& operator=(const CReservedPacketsMap&) = delete;

    // Entries that fit the node block.
    size_t GetCapacity() const { return m_stCapacity; }

private:
    size_t m_stCapacity;
};

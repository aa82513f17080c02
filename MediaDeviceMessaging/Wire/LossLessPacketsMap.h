#pragma once

#include <functional>
#include <map>
#include <utility>

#include "Runtime/LoggerInterfaces.h"
#include "Runtime/StaticItemsStdAllocator.h"

struct SBinaryPacketFields;

// The packets of one direction of a packet stream by sequence number. The map's nodes come
// from a fixed block of capacity + 1 nodes, so that inserting allocates nothing.
class CLossLessPacketsMap
{
public:
    typedef std::pair<const unsigned int, SBinaryPacketFields*> TEntry;
    typedef CStaticItemsStdAllocator<TEntry> TAllocator;
    typedef std::map<unsigned int, SBinaryPacketFields*, std::less<unsigned int>, TAllocator> TMap;
    typedef TMap::iterator iterator;

    // The logger is not counted.
    CLossLessPacketsMap(unsigned int capacity, IXMLLogger* logger);
    ~CLossLessPacketsMap();

    CLossLessPacketsMap(const CLossLessPacketsMap&) = delete;
    CLossLessPacketsMap& operator=(const CLossLessPacketsMap&) = delete;

    // Keyed by the packet's sequence number; an existing key keeps its entry (false then).
    bool Insert(SBinaryPacketFields* packet);
    // Erases the entry and lets its packet go by its pool status: a packet being sent is
    // returned when its send completes, a kept one is returned now.
    void Remove(iterator position);
    void Clear();
    // One record per entry with the text, "Index", "Status", "Timestamp" and "SentCount".
    void Log(IBaseLogger::Severity severity, const wchar_t* text);

    iterator begin() { return m_mMap.begin(); }
    iterator end() { return m_mMap.end(); }
    iterator find(unsigned int number) { return m_mMap.find(number); }
    bool empty() const { return m_mMap.empty(); }
    unsigned int size() const { return static_cast<unsigned int>(m_mMap.size()); }
    unsigned int GetCapacity() const { return m_uiCapacity; }

    // Gives a packet taken out of a map back to the pool by its status.
    static void ReleasePacket(SBinaryPacketFields* packet);

private:
    unsigned int m_uiCapacity;
    IXMLLogger* m_pxlLogger;
    TMap m_mMap;
};

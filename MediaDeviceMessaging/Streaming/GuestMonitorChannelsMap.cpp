/*
 * Keeps guest channels by identifier and shares out UDP port pairs, with one mutex guarding both.
 * A pair lives in m_mapReservedPorts with its owners' identifiers; a pair opened under a key is
 * also indexed in m_mapSharedPorts, and the two entries are made and erased together under the
 * lock. Removing a channel also takes its identifier off the pairs it holds, so channel and port
 * lifetimes end in one step. References to be dropped are gathered under the lock and released
 * after it.
 */
#include "Streaming/GuestMonitorChannelsMap.h"

#include <algorithm>
#include <iterator>

#include "Runtime/MutexProtection.h"
#include "Runtime/StateReport.h"
#include "Network/SocketRef.h"
#include "Streaming/GuestMonitorChannel.h"

namespace
{

const unsigned long WAIT_FOREVER = 0xFFFFFFFFUL;

} // namespace

CGuestMonitorChannelsMap::CGuestMonitorChannelsMap()
    : m_uiLastID(0),
      m_iNextUDPPort(FIRST_UDP_PORT),
      m_iFirstUDPPort(FIRST_UDP_PORT),
      m_iLastUDPPort(LAST_UDP_PORT),
      m_iNextPairPort(FIRST_UDP_PORT)
{
}

CGuestMonitorChannelsMap::~CGuestMonitorChannelsMap()
{
    ReleaseAllChannels();
}

unsigned int CGuestMonitorChannelsMap::AddChannel(CGuestMonitorChannel* channel)
{
    // Identifier 0 means no channel; the counter is raised before use, so the first channel gets
    // 1.
    if (!channel)
        return 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    unsigned int id = ++m_uiLastID;
    channel->AddRef();
    m_mapChannels[id] = channel;
    channel->m_uiGuestChannelID = id;
    return id;
}

int CGuestMonitorChannelsMap::GetUDPPort()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // This cursor moves independently of m_iNextPairPort. With the default range, 5998 is handed
    // out, the cursor would become 6000, and so it goes back to 5432.
    int port = m_iNextUDPPort;
    m_iNextUDPPort += 2;
    if (m_iNextUDPPort > m_iLastUDPPort)
        m_iNextUDPPort = m_iFirstUDPPort;
    return port;
}

void CGuestMonitorChannelsMap::SetUDPPortRange(int first, int last)
{
    // The last port bounds the RTP port, and RTCP takes the one after it, so 65534 is the highest
    // that still leaves 65535 for RTCP. A bad range leaves the old one in force.
    if (first <= 0 || last < first || last > 65534)
        return;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Pairs already reserved stay reserved even if they lie outside the new range; just the
    // cursors restart.
    m_iFirstUDPPort = first;
    m_iLastUDPPort = last;
    m_iNextUDPPort = first;
    m_iNextPairPort = first;
}

int CGuestMonitorChannelsMap::NextFreePairLocked(const std::function<bool(int)>& bind)
{
    // Number of RTP ports in steps of two: 5432 to 5998 gives 566 / 2 + 1 = 284. Trying that many
    // candidates goes round the range once, so a full range ends the loop with 0.
    int pairs = (m_iLastUDPPort - m_iFirstUDPPort) / 2 + 1;
    for (int n = 0; n < pairs; ++n)
    {
        int port = m_iNextPairPort;
        // The cursor moves on before the candidate is tested, so the next search starts behind
        // this port whether or not it was taken, and a pair just given back is not the first to be
        // tried again.
        m_iNextPairPort += 2;
        if (m_iNextPairPort > m_iLastUDPPort)
            m_iNextPairPort = m_iFirstUDPPort;
        // A port another program holds is passed over like one of ours.
        if (m_mapReservedPorts.count(port) || !bind(port))
            continue;
        return port;
    }
    return 0;
}

int CGuestMonitorChannelsMap::ReserveUDPPortPair(unsigned int owner, const std::function<bool(int)>& bind)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    // Search and entry happen under one lock, so no other thread can be given the port in between.
    // The entry gets neither key nor sockets: what bind opened remains the caller's concern.
    int port = NextFreePairLocked(bind);
    if (port != 0)
        m_mapReservedPorts[port].m_vOwners.push_back(owner);
    return port;
}

int CGuestMonitorChannelsMap::ShareUDPPortPair(unsigned int owner, const std::string& key,
                                               const std::function<bool(int, CSocketRef*&, CSocketRef*&)>& open,
                                               CStickyScope& rtp, CStickyScope& rtcp)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto shared = m_mapSharedPorts.find(key);
    if (shared != m_mapSharedPorts.end())
    {
        SPortPair& pair = m_mapReservedPorts[shared->second];
        // An owner is listed once however often it joins, so GetUDPPortPairHolders counts guests
        // and not calls.
        if (std::find(pair.m_vOwners.begin(), pair.m_vOwners.end(), owner) == pair.m_vOwners.end())
            pair.m_vOwners.push_back(owner);
        rtp.Assign(pair.m_apSockets[0]);
        rtcp.Assign(pair.m_apSockets[1]);
        return shared->second;
    }
    CSocketRef* sockets[2] = {nullptr, nullptr};
    int port = NextFreePairLocked([&](int candidate) {
        CSocketRef* first = nullptr;
        CSocketRef* second = nullptr;
        // Either socket may have been opened before the attempt failed, so whichever exists is
        // released before the next candidate is tried.
        if (!open(candidate, first, second) || !first || !second)
        {
            if (first)
                first->Release();
            if (second)
                second->Release();
            return false;
        }
        sockets[0] = first;
        sockets[1] = second;
        return true;
    });
    if (port == 0)
        return 0;
    SPortPair& pair = m_mapReservedPorts[port];
    // From here the map owns the references that open gave; LeavePairLocked or ReleaseAllChannels
    // gives them up. The scopes are assigned separately, so a caller's sockets outlast the pair's
    // entry.
    pair.m_vOwners.push_back(owner);
    pair.m_sKey = key;
    pair.m_apSockets[0] = sockets[0];
    pair.m_apSockets[1] = sockets[1];
    m_mapSharedPorts[key] = port;
    rtp.Assign(sockets[0]);
    rtcp.Assign(sockets[1]);
    return port;
}

void CGuestMonitorChannelsMap::LeavePairLocked(std::map<int, SPortPair>::iterator pair, unsigned int owner,
                                               std::vector<CSocketRef*>& gone)
{
    std::vector<unsigned int>& owners = pair->second.m_vOwners;
    // An owner that does not hold the pair changes nothing, which lets RemoveChannel call this for
    // every pair.
    owners.erase(std::remove(owners.begin(), owners.end(), owner), owners.end());
    if (!owners.empty())
        return;
    // Sockets are handed back through gone because the caller still holds the lock here; it
    // releases them after unlocking.
    for (CSocketRef* socket : pair->second.m_apSockets)
        if (socket)
            gone.push_back(socket);
    if (!pair->second.m_sKey.empty())
        m_mapSharedPorts.erase(pair->second.m_sKey);
    // Invalidates the caller's iterator, so a caller that goes on must have stepped past it or
    // must look the port up again.
    m_mapReservedPorts.erase(pair);
}

void CGuestMonitorChannelsMap::ReleaseUDPPortPair(int port)
{
    std::vector<CSocketRef*> gone;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto pair = m_mapReservedPorts.find(port);
        if (pair == m_mapReservedPorts.end())
            return;
        // Works on a copy, since each leave shrinks the stored list and the last one destroys it.
        // With owners 3 and 7, leaving 3 keeps the entry, and leaving 7 erases it and fills gone.
        std::vector<unsigned int> owners = pair->second.m_vOwners;
        for (unsigned int owner : owners)
        {
            pair = m_mapReservedPorts.find(port);
            if (pair != m_mapReservedPorts.end())
                LeavePairLocked(pair, owner, gone);
        }
    }
    for (CSocketRef* socket : gone)
        socket->Release();
}

void CGuestMonitorChannelsMap::LeaveUDPPortPair(int port, unsigned int owner)
{
    std::vector<CSocketRef*> gone;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto pair = m_mapReservedPorts.find(port);
        if (pair != m_mapReservedPorts.end())
            LeavePairLocked(pair, owner, gone);
    }
    for (CSocketRef* socket : gone)
        socket->Release();
}

int CGuestMonitorChannelsMap::GetReservedUDPPortPairs()
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    return static_cast<int>(m_mapReservedPorts.size());
}

int CGuestMonitorChannelsMap::GetUDPPortPairHolders(int port)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto pair = m_mapReservedPorts.find(port);
    // Uses the iterator from find, because indexing the map would create an entry for an unknown
    // port and make it look reserved.
    return pair == m_mapReservedPorts.end() ? 0 : static_cast<int>(pair->second.m_vOwners.size());
}

int CGuestMonitorChannelsMap::ReportState(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    buffer[0] = 0;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    int used = 0;
    for (auto& item : m_mapChannels)
    {
        // Each channel writes behind the previous one into what is left of the buffer.
        int written = item.second->ReportState(buffer + used, size - used);
        if (written <= 0)
            break;
        used += written;
    }
    // Terminates the text at its end, or in the last byte if the count has reached the size: with
    // size 100 and used 100, index 99.
    buffer[used < size ? used : size - 1] = 0;
    return used;
}

std::vector<unsigned int> CGuestMonitorChannelsMap::GetDeviceChannels(int device)
{
    // Gives identifiers without references, in ascending order; a channel may be gone by the time
    // the caller looks it up.
    std::vector<unsigned int> ids;
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    for (const auto& item : m_mapChannels)
        if (item.second->m_iDeviceID == device)
            ids.push_back(item.first);
    return ids;
}

CGuestMonitorChannel* CGuestMonitorChannelsMap::FindChannel(unsigned int id, CStickyScope& scope)
{
    CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
    auto found = m_mapChannels.find(id);
    if (found == m_mapChannels.end())
        return nullptr;
    // The reference is taken while the lock is held, otherwise RemoveChannel on another thread
    // could drop the map's reference first.
    scope.Assign(found->second);
    return found->second;
}

bool CGuestMonitorChannelsMap::RemoveChannel(unsigned int id)
{
    CFunctionSwitch fs("GMCM::RC");
    CGuestMonitorChannel* channel = nullptr;
    std::vector<CSocketRef*> gone;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        auto found = m_mapChannels.find(id);
        if (found == m_mapChannels.end())
            return false;
        // The map's own reference passes to this local. Of two threads removing the same
        // identifier, one finds the entry and the other returns false, so it is released once.
        channel = found->second;
        m_mapChannels.erase(found);
        channel->MarkRemoved();
        // The guest's RTP ports go back to the range once no other guest shares them.
        for (auto port = m_mapReservedPorts.begin(); port != m_mapReservedPorts.end();)
        {
            // Taken beforehand because the call may erase the current entry; erasing from a
            // std::map leaves other iterators valid.
            auto next = std::next(port);
            LeavePairLocked(port, id, gone);
            port = next;
        }
    }
    for (CSocketRef* socket : gone)
        socket->Release();
    channel->Release();
    return true;
}

void CGuestMonitorChannelsMap::ReleaseAllChannels()
{
    CFunctionSwitch fs("GMCM::RAC");
    std::map<unsigned int, CGuestMonitorChannel*> channels;
    std::map<int, SPortPair> pairs;
    {
        CMutexProtection lock(m_meExclusion, WAIT_FOREVER);
        // Swapping empties the members under the lock and leaves the releases to run without it.
        // m_uiLastID is kept, so channels added later continue the numbering.
        channels.swap(m_mapChannels);
        pairs.swap(m_mapReservedPorts);
        m_mapSharedPorts.clear();
    }
    for (auto& pair : pairs)
        for (CSocketRef* socket : pair.second.m_apSockets)
            if (socket)
                socket->Release();
    for (auto& item : channels)
    {
        item.second->MarkRemoved();
        item.second->Release();
    }
}

#pragma once

#include <functional>
#include <map>
#include <string>

class IMessagingConnectionContext;

// The connected paths of one automatic connection by local address text (ascending), each
// holding a reference. The queries run on a copy taken under the owner's lock, so that the
// paths are asked without that lock held.
class CLocalAddressConnectionMap
{
public:
    CLocalAddressConnectionMap() = default;
    ~CLocalAddressConnectionMap();

    CLocalAddressConnectionMap(const CLocalAddressConnectionMap&) = delete;
    CLocalAddressConnectionMap& operator=(const CLocalAddressConnectionMap&) = delete;

    // Takes a reference; a path it replaces is released.
    void Set(const std::string& address, IMessagingConnectionContext* context);
    // Removes the entry of the address when it is that context (any context when null);
    // returns whether one was removed.
    bool Remove(const std::string& address, IMessagingConnectionContext* context);
    // The path of the address with a reference for the caller, or null.
    IMessagingConnectionContext* Take(const std::string& address);
    void RemoveAll();
    void CopyTo(CLocalAddressConnectionMap& other) const;
    void Swap(CLocalAddressConnectionMap& other) { m_mapPaths.swap(other.m_mapPaths); }
    int GetCount() const { return static_cast<int>(m_mapPaths.size()); }
    void ForEach(const std::function<void(IMessagingConnectionContext*)>& function) const
    {
        for (const auto& item : m_mapPaths)
            function(item.second);
    }

    // With at least two paths: by output queue delay when any path has one, else by write
    // queue size and round-trip time, else at random. Null when the map is empty.
    IMessagingConnectionContext* GetMostAvailableContext();
    double GetAverageQueueSaturation();
    long long GetShortestOutputQueueDelayTime();

private:
    std::map<std::string, IMessagingConnectionContext*> m_mapPaths;
};

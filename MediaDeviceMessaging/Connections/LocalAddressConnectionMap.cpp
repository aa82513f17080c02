/*
 * Holds one counted reference for each local address and picks the path that looks quickest to
 * send on. Set and Remove keep the references balanced, and CopyTo gives a second map its own
 * references, so that it stays usable while the first one changes. The queries ask the paths
 * themselves for their figures. GetMostAvailableContext returns a path without a further
 * reference, so it is only sure to live as long as the map holds it.
 */
#include "Connections/LocalAddressConnectionMap.h"

#include <cstdint>
#include <vector>

#include "Network/MessagingConnectionContext.h"
#include "Runtime/Randomizer.h"
#include "Runtime/StateReport.h"

CLocalAddressConnectionMap::~CLocalAddressConnectionMap()
{
    RemoveAll();
}

void CLocalAddressConnectionMap::Set(const std::string& address, IMessagingConnectionContext* context)
{
    if (!context)
        return;
    // Added before the old path is released: setting the same context again must not drop its last
    // reference in between.
    context->AddRef();
    IMessagingConnectionContext*& slot = m_mapPaths[address];
    IMessagingConnectionContext* previous = slot;
    slot = context;
    if (previous)
        previous->Release();
}

bool CLocalAddressConnectionMap::Remove(const std::string& address, IMessagingConnectionContext* context)
{
    auto found = m_mapPaths.find(address);
    // A context that was already replaced under this address cannot remove its successor.
    if (found == m_mapPaths.end() || (context && found->second != context))
        return false;
    IMessagingConnectionContext* path = found->second;
    m_mapPaths.erase(found);
    path->Release();
    return true;
}

IMessagingConnectionContext* CLocalAddressConnectionMap::Take(const std::string& address)
{
    auto found = m_mapPaths.find(address);
    if (found == m_mapPaths.end())
        return nullptr;
    // The map's reference passes to the caller, so the count does not change here.
    IMessagingConnectionContext* path = found->second;
    m_mapPaths.erase(found);
    return path;
}

void CLocalAddressConnectionMap::RemoveAll()
{
    // The map is emptied before the first release, so code that a release sets off finds no path
    // that is about to go.
    std::map<std::string, IMessagingConnectionContext*> paths;
    paths.swap(m_mapPaths);
    for (const auto& item : paths)
        item.second->Release();
}

void CLocalAddressConnectionMap::CopyTo(CLocalAddressConnectionMap& other) const
{
    for (const auto& item : m_mapPaths)
        other.Set(item.first, item.second);
}

IMessagingConnectionContext* CLocalAddressConnectionMap::GetMostAvailableContext()
{
    CFunctionSwitch fs("LACM::GMAC");
    if (m_mapPaths.empty())
        return nullptr;
    struct SMeasure
    {
        IMessagingConnectionContext* m_pContext;
        int m_iQueueLength;
        long long m_llRoundTrip;
        long long m_llQueueDelay;
    };
    std::vector<SMeasure> paths;
    paths.reserve(m_mapPaths.size());
    // Each path is asked once, so the choice compares fixed figures even while the queues move.
    for (const auto& item : m_mapPaths)
        paths.push_back(SMeasure{item.second, item.second->GetCurrentWriteQueueLength(),
                                 item.second->GetLastRoundTripTime(), item.second->GetOutputQueueDelayTime()});

    bool anyRoundTrip = false;
    bool anyQueue = false;
    bool anyDelay = false;
    long long leastRoundTrip = 0;
    for (const SMeasure& path : paths)
    {
        if (path.m_llRoundTrip > 0)
        {
            if (!anyRoundTrip || path.m_llRoundTrip < leastRoundTrip)
                leastRoundTrip = path.m_llRoundTrip;
            anyRoundTrip = true;
        }
        if (path.m_iQueueLength > 0)
            anyQueue = true;
        if (path.m_llQueueDelay > 0)
        {
            anyDelay = true;
            // One delay settles the method. The least round trip, incomplete after this break, is
            // used only when no path has a delay.
            break;
        }
    }

    if (anyDelay)
    {
        // "queue-delay-time": the smallest round-trip time plus output queue delay.
        const SMeasure* best = &paths[0];
        for (const SMeasure& path : paths)
            if (path.m_llRoundTrip + path.m_llQueueDelay < best->m_llRoundTrip + best->m_llQueueDelay)
                best = &path;
        return best->m_pContext;
    }
    if (anyQueue)
    {
        // "queue-delay-size": queue length times the round-trip time scaled down, in 32 bits.
        int shift = leastRoundTrip > 2097152 ? 20 : 10;
        const SMeasure* best = nullptr;
        std::int32_t bestScore = 0;
        for (const SMeasure& path : paths)
        {
            std::int32_t score;
            if (anyRoundTrip)
            {
                // With a least round trip of 50000 the shift is 10: 50000 becomes 48, and a queue
                // of 10 scores 480.
                std::uint32_t scaled = static_cast<std::uint32_t>(path.m_llRoundTrip >> shift);
                score = static_cast<std::int32_t>(static_cast<std::uint32_t>(path.m_iQueueLength) * scaled);
            }
            else
            {
                score = path.m_iQueueLength;
            }
            if (!best || score < bestScore)
            {
                best = &path;
                bestScore = score;
            }
        }
        return best->m_pContext;
    }
    // "random-connection".
    unsigned int draw = static_cast<unsigned int>(CRandomizer::Get()->GetRandomNumber());
    // The unsigned draw keeps the index in range even when the random number is negative.
    return paths[draw % static_cast<unsigned int>(paths.size())].m_pContext;
}

double CLocalAddressConnectionMap::GetAverageQueueSaturation()
{
    if (m_mapPaths.empty())
        return -1;
    double sum = 0;
    int count = 0;
    for (const auto& item : m_mapPaths)
    {
        double saturation = item.second->GetQueueSaturation();
        // Values outside 0 to 1 count neither in the sum nor in the divisor: 0.2, 0.6 and -1
        // average to 0.4.
        if (saturation >= 0 && saturation <= 1)
        {
            sum += saturation;
            ++count;
        }
    }
    return count > 0 ? sum / count : -1;
}

long long CLocalAddressConnectionMap::GetShortestOutputQueueDelayTime()
{
    if (m_mapPaths.empty())
        return 0;
    bool first = true;
    long long shortest = 0;
    for (const auto& item : m_mapPaths)
    {
        long long delay = item.second->GetOutputQueueDelayTime();
        // The first delay always replaces the starting 0, which would otherwise beat every
        // positive one.
        if (first || delay < shortest)
            shortest = delay;
        first = false;
    }
    return shortest;
}

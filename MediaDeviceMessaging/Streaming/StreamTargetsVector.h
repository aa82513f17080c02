#pragma once

// The targets of one live stream, in the order they joined.

#include <vector>

#include "Streaming/StreamTarget.h"

class CStreamTargetsVector
{
public:
    void Add(const SStreamTarget& target) { m_vTargets.push_back(target); }
    void Clear() { m_vTargets.clear(); }
    // The number of local, monitor and guest targets.
    void CountTargets(int& local, int& remote, int& guest) const
    {
        local = remote = guest = 0;
        for (const SStreamTarget& target : m_vTargets)
        {
            if (target.m_iKind == SStreamTarget::KIND_LOCAL)
                ++local;
            else if (target.m_iKind == SStreamTarget::KIND_MONITOR)
                ++remote;
            else if (target.m_iKind == SStreamTarget::KIND_GUEST)
                ++guest;
        }
    }
    const std::vector<SStreamTarget>& Targets() const { return m_vTargets; }
    size_t Size() const { return m_vTargets.size(); }

private:
    std::vector<SStreamTarget> m_vTargets;
};

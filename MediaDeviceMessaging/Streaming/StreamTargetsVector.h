#pragma once

// A snapshot of a live stream's targets for one distribution pass: up to three targets live
// inside the object, a fourth and more on the heap. A stream's snapshot also carries the
// stream's guest channels list of the same moment (shared, not copied).

#include <vector>

#include "Runtime/PredictedAllocator.h"
#include "Connections/StreamTarget.h"
#include "Streaming/GuestTargetChannels.h"

class CStreamTargetsVector : public std::vector<SStreamTarget, PredictedAllocator<SStreamTarget, 3>>
{
public:
    CStreamTargetsVector() = default;
    CStreamTargetsVector(const CStreamTargetsVector& other) : std::vector<SStreamTarget, PredictedAllocator<SStreamTarget, 3>>()
    {
        assign(other.begin(), other.end());
        m_pGuestChannels = other.m_pGuestChannels;
    }
    CStreamTargetsVector& operator=(const CStreamTargetsVector& other)
    {
        if (this != &other)
        {
            assign(other.begin(), other.end());
            m_pGuestChannels = other.m_pGuestChannels;
        }
        return *this;
    }

    void Add(const SStreamTarget& target) { push_back(target); }
    void Clear()
    {
        clear();
        m_pGuestChannels.reset();
    }
    // The guest targets with their channels, when the snapshot came from a stream; null
    // otherwise (the guests are then found by identifier).
    const CGuestTargetChannels* GuestChannels() const { return m_pGuestChannels.get(); }
    void SetGuestChannels(const CGuestTargetChannels::TShared& list) { m_pGuestChannels = list; }
    // The number of targets of kind 0, 1 and 2; other kinds are not counted.
    void CountTargets(int& kind0, int& kind1, int& kind2) const
    {
        kind0 = kind1 = kind2 = 0;
        for (const SStreamTarget& target : *this)
        {
            if (target.m_iKind == SStreamTarget::KIND_LOCAL)
                ++kind0;
            else if (target.m_iKind == SStreamTarget::KIND_MONITOR)
                ++kind1;
            else if (target.m_iKind == SStreamTarget::KIND_GUEST)
                ++kind2;
        }
    }
    const CStreamTargetsVector& Targets() const { return *this; }
    size_t Size() const { return size(); }

private:
    CGuestTargetChannels::TShared m_pGuestChannels;
};

#pragma once

// One consumer of a live stream: kind 0 a local handler, 1 a monitor channel, 2 a guest
// channel, with the consumer's identifier.
struct SStreamTarget
{
    enum EKind
    {
        KIND_LOCAL = 0,
        KIND_MONITOR = 1,
        KIND_GUEST = 2
    };

    int m_iKind = KIND_LOCAL;
    unsigned int m_uiIdentifier = 0;

    // By kind, then identifier, both compared as signed numbers.
    bool operator<(const SStreamTarget& other) const
    {
        if (m_iKind != other.m_iKind)
            return m_iKind < other.m_iKind;
        return static_cast<int>(m_uiIdentifier) < static_cast<int>(other.m_uiIdentifier);
    }
    bool operator==(const SStreamTarget& other) const
    {
        return m_iKind == other.m_iKind && m_uiIdentifier == other.m_uiIdentifier;
    }
};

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
};

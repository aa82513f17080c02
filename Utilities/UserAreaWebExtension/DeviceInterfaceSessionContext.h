#pragma once

// The pass-through's private data of one HTTP connection: the connection's index and the
// device and interface of its last relayed request, which the next piece of a long answer is
// asked from.

class CDeviceInterfaceSessionContext
{
public:
    explicit CDeviceInterfaceSessionContext(int contextIndex) : m_iContextIndex(contextIndex) {}

    int m_iContextIndex;
    // 0: no request relayed yet.
    int m_iDeviceID = 0;
    int m_iInterfaceIndex = 0;
};

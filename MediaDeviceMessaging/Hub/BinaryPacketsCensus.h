#pragma once

// Where the packets of the hub's binary packet pool are: free, kept in the reserved map for
// missing-packet resends, held by the packet streams (sent and waiting for their
// acknowledgement, not yet sent, received behind a gap) and the rest in flight (receive
// buffers, packets being handled or handed to a sender). The figures are read one after the
// other while packets move on: in flight is what the others leave of the size, never below 0.
struct SBinaryPacketsCensus
{
    int m_iSize = 0;
    int m_iFree = 0;
    int m_iKept = 0;
    int m_iHeldForResending = 0;
    int m_iWaitingToBeSent = 0;
    int m_iBehindGaps = 0;
    int m_iInFlight = 0;
};

#pragma once

// Bytes and packets of one traffic direction, in total and per period. No lock of its own.
class CPeriodicSummary
{
public:
    CPeriodicSummary() { Reset(); }

    void Reset();
    // One packet of the given bytes.
    void Count(int bytes);
    // The current period becomes the last complete one and a new one starts at 0.
    void HandlePeriodComplete();
    // Adds every counter of the other summary (for sums over several connections).
    CPeriodicSummary& operator+=(const CPeriodicSummary& other);

    unsigned long long m_ullTotalBytes;
    unsigned long long m_ullTotalPackets;
    int m_iCurrentPeriodBytes;
    int m_iCurrentPeriodPackets;
    int m_iLastPeriodBytes;
    int m_iLastPeriodPackets;
};

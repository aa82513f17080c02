/*
 * Adds each packet to the totals and to the current period; closing a period moves its counts to
 * the last-period fields and leaves the totals alone.
 */
#include "Runtime/PeriodicSummary.h"

void CPeriodicSummary::Reset()
{
    m_ullTotalBytes = 0;
    m_ullTotalPackets = 0;
    m_iCurrentPeriodBytes = 0;
    m_iCurrentPeriodPackets = 0;
    m_iLastPeriodBytes = 0;
    m_iLastPeriodPackets = 0;
}

void CPeriodicSummary::Count(int bytes)
{
    m_ullTotalBytes += static_cast<unsigned long long>(bytes);
    m_ullTotalPackets += 1;
    m_iCurrentPeriodBytes += bytes;
    m_iCurrentPeriodPackets += 1;
}

// The copy has to come before the zeroing. After packets of 100 and 50 bytes the last period reads
// 150 bytes in 2 packets.
void CPeriodicSummary::HandlePeriodComplete()
{
    m_iLastPeriodBytes = m_iCurrentPeriodBytes;
    m_iLastPeriodPackets = m_iCurrentPeriodPackets;
    m_iCurrentPeriodBytes = 0;
    m_iCurrentPeriodPackets = 0;
}

CPeriodicSummary& CPeriodicSummary::operator+=(const CPeriodicSummary& other)
{
    m_ullTotalBytes += other.m_ullTotalBytes;
    m_ullTotalPackets += other.m_ullTotalPackets;
    m_iCurrentPeriodBytes += other.m_iCurrentPeriodBytes;
    m_iCurrentPeriodPackets += other.m_iCurrentPeriodPackets;
    m_iLastPeriodBytes += other.m_iLastPeriodBytes;
    m_iLastPeriodPackets += other.m_iLastPeriodPackets;
    return *this;
}

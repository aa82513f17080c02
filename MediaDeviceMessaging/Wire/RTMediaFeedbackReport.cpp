/*
 * Accumulates reception reports into one running total and prints it as a line of text.
 */
#include "Wire/RTMediaFeedbackReport.h"

#include <cstdio>

namespace
{
const unsigned long long REPLACE_AFTER_MICROSECONDS = 120000000ULL;
}

void SRTMediaFeedbackReport::Reset()
{
    *this = SRTMediaFeedbackReport();
}

void SRTMediaFeedbackReport::MergeWith(const SRTMediaFeedbackReport& other)
{
    // With no packets counted yet, the time span and highest value held here mean nothing and are
    // taken from the other report; the counters below are still added.
    if (m_uiPacketsArrived == 0)
    {
        m_llFirstTime = other.m_llFirstTime;
        m_llLastTime = other.m_llLastTime;
        m_uiHighestValue = other.m_uiHighestValue;
    }
    else
    {
        // The times come from a peer: the span is measured without signed overflow.
        bool endsTooLate = other.m_llLastTime > m_llFirstTime &&
                           static_cast<unsigned long long>(other.m_llLastTime) -
                                   static_cast<unsigned long long>(m_llFirstTime) >
                               REPLACE_AFTER_MICROSECONDS;
        // Starting at 0, a report ending at 120000000 is still merged, while one ending at
        // 120000001 replaces everything, counters and flags included.
        if (other.m_llFirstTime < m_llFirstTime || endsTooLate)
        {
            *this = other;
            return;
        }
        if (other.m_uiHighestValue > m_uiHighestValue)
            m_uiHighestValue = other.m_uiHighestValue;
        if (other.m_llLastTime > m_llLastTime)
            m_llLastTime = other.m_llLastTime;
    }
    m_uiPacketsMissing += other.m_uiPacketsMissing;
    m_ullDataBytes += other.m_ullDataBytes;
    m_uiPacketsArrived += other.m_uiPacketsArrived;
}

int SRTMediaFeedbackReport::DiagnosticInformation(char* buffer, int size) const
{
    // Subtracting as unsigned keeps extreme times from overflowing a signed type. The later
    // division drops the fraction, so 2500000 microseconds print as 2 seconds.
    long long span = static_cast<long long>(static_cast<unsigned long long>(m_llLastTime) -
                                            static_cast<unsigned long long>(m_llFirstTime));
    return std::snprintf(buffer, size > 0 ? static_cast<size_t>(size) : 0,
                         "#arrived: %d ; #missing: %d ; data: %lld bytes ; tspan: %d seconds\r\n",
                         static_cast<int>(m_uiPacketsArrived), static_cast<int>(m_uiPacketsMissing),
                         static_cast<long long>(m_ullDataBytes), static_cast<int>(span / 1000000));
}

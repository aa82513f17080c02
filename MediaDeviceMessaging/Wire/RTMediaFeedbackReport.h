#pragma once

// A monitor's report on the real-time media it received (packet type 8).
struct SRTMediaFeedbackReport
{
    unsigned int m_uiFlags = 0;
    unsigned int m_uiPacketsArrived = 0;
    unsigned int m_uiPacketsMissing = 0;
    unsigned int m_uiHighestValue = 0;
    long long m_llFirstTime = 0; // microseconds
    long long m_llLastTime = 0;
    unsigned long long m_ullDataBytes = 0;

    void Reset();
    // Folds a later report into this one; a report that starts earlier, or ends more than
    // 120 seconds after this one started, replaces it.
    void MergeWith(const SRTMediaFeedbackReport& other);
    // One line with the counts, the data bytes and the time span in whole seconds; the
    // length as snprintf gives.
    int DiagnosticInformation(char* buffer, int size) const;
};

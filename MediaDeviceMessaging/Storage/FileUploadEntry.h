#pragma once

// One row of the administration site's uploads summary, filled by the upload agents collection.

#include <string>

struct SFileUploadEntry
{
    std::string m_sRemoteAddress;      // empty when the agent has no connection
    std::string m_sState;
    std::wstring m_wsPath;
    double m_dPortionDone = 0;         // 0 to 1
    unsigned int m_uiLastPeriodBytes = 0;
    unsigned int m_uiLastPeriodPackets = 0;
    unsigned long long m_ullTotalBytes = 0;
    unsigned long long m_ullTotalPackets = 0;
    unsigned long long m_ullIdleLimit = 0; // microseconds
};

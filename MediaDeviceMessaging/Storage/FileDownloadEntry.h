#pragma once

// One row of the administration site's downloads summary, filled by the download agents
// collection.

#include <string>

struct SFileDownloadEntry
{
    std::string m_sRemoteAddress;      // empty when the agent has no connection
    std::wstring m_wsPath;             // directory and name joined by "/"
    int m_iDeviceID = 0;
    unsigned int m_uiLastPeriodBytes = 0;
    unsigned int m_uiLastPeriodBlocks = 0;
    unsigned long long m_ullTotalBytes = 0;
    unsigned long long m_ullTotalBlocks = 0;
    double m_dPortionDone = 0;         // 0 to 1
};

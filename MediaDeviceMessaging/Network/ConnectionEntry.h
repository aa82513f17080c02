#pragma once

// One row of the administration page that lists all connections, filled by the connection
// context (FillConnectionEntry); the page only reads it.

#include <string>

struct SConnectionEntry
{
    std::wstring m_wsRemoteSoftwareName;
    std::wstring m_wsRemoteSoftwareDetails;
    std::wstring m_wsTitle;
    std::string m_sRemoteAddress;
    std::string m_sFormat;
    std::string m_sSecurity;
    int m_iRemotePort = 0;
    // Figures of the last traffic period.
    int m_iReceivedBytes = 0;
    int m_iSentBytes = 0;
    int m_iReceivedPackets = 0;
    int m_iSentPackets = 0;
    // Microseconds since the conversation began.
    long long m_llConnectedTime = 0;
};

#pragma once

#include <string>

// One row of the connected users query: a logged-in monitor and its last traffic period.
struct SConnectedUserEntry
{
    std::wstring m_wsUserName;
    std::string m_sRemoteAddress;
    int m_iReceivedBytes = 0;
    int m_iSentBytes = 0;
};

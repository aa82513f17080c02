#pragma once

// One push application the server may send through: its name and its credentials at the push
// service. The key is a secret: it is never logged or shown.

#include <string>

struct SFCMAppServerParamsEntry
{
    long long m_llSenderId = 0;
    std::string m_sAppName;
    std::string m_sServerKey;
};

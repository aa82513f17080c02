#pragma once

#include "Connections/WebServerExtContext.h"

#include <set>
#include <string>
#include <vector>

// A web connection that records every write it is offered; the writes whose 0-based numbers
// are in m_setRefused are refused (still recorded).
class CWebContextRecorder : public IWebServerExtContext
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }

    bool Write(const void* data, int length) override
    {
        int index = int(m_vWrites.size());
        if (length < 0 || (!data && length > 0))
        {
            m_bBadWrite = true;
            return false;
        }
        m_vWrites.emplace_back(static_cast<const char*>(data), size_t(length));
        return m_setRefused.count(index) == 0;
    }

    std::vector<std::string> m_vWrites;
    std::set<int> m_setRefused;
    bool m_bBadWrite = false;
};

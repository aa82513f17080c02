/*
 * Takes the place of a web connection in tests that check output write by write, with no transport
 * behind it. Each acceptable buffer lands in m_vWrites before its result is decided, so a refusal
 * changes only what the caller is told. The request getters report an HTTP request without headers
 * or a range.
 */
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
    // Fixed counts: nothing here ever deletes the recorder, so its owner alone decides how long it
    // lives.
    int AddRef() override { return 2; }
    int Release() override { return 1; }

    bool Write(const void* data, int length) override
    {
        int index = int(m_vWrites.size());
        // A null pointer is fine with length 0. A bad write sets the flag but is not recorded, so
        // it uses up no number.
        if (length < 0 || (!data && length > 0))
        {
            m_bBadWrite = true;
            return false;
        }
        m_vWrites.emplace_back(static_cast<const char*>(data), size_t(length));
        return m_setRefused.count(index) == 0;
    }

    void** GetPrivateDataPtr() override { return &m_pPrivateData; }
    const char* GetContentBoundary() override { return nullptr; }
    int GetContextID() override { return 1; }
    const char* GetHost() override { return nullptr; }
    const char* GetAuthorization() override { return nullptr; }
    bool GetHTTPRange(unsigned long long& first, unsigned long long& count) override
    {
        first = 0;
        count = 0;
        return false;
    }
    const char* GetCookies() override { return nullptr; }
    void SetFileUploadAgent(CFileUploadAgent*) override {}
    int GetAvailableWriteQueueLength() override { return 1 << 20; }

    std::vector<std::string> m_vWrites;
    void* m_pPrivateData = nullptr;
    std::set<int> m_setRefused;
    bool m_bBadWrite = false;
};

#pragma once

// A web connection of the ONVIF front's tests: the request's Host and Authorization headers
// are fields, and every write is kept. Reference counting is a no-op.

#include <string>

#include "Connections/WebServerExtContext.h"

class COnvifContextDouble : public IWebServerExtContext
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }

    bool Write(const void* data, int length) override
    {
        m_sWritten.append(static_cast<const char*>(data), size_t(length));
        return true;
    }
    void** GetPrivateDataPtr() override { return &m_pPrivateData; }
    const char* GetContentBoundary() override { return nullptr; }
    int GetContextID() override { return 1; }
    const char* GetHost() override { return m_sHost.empty() ? nullptr : m_sHost.c_str(); }
    const char* GetAuthorization() override { return m_sAuthorization.empty() ? nullptr : m_sAuthorization.c_str(); }
    bool GetHTTPRange(unsigned long long&, unsigned long long&) override { return false; }
    const char* GetCookies() override { return nullptr; }
    void SetFileUploadAgent(CFileUploadAgent*) override {}
    int GetAvailableWriteQueueLength() override { return 1 << 20; }

    // Everything written since the last call.
    std::string Take()
    {
        std::string all;
        all.swap(m_sWritten);
        return all;
    }

    std::string m_sHost = "127.0.0.1:12654";
    std::string m_sAuthorization;
    std::string m_sWritten;
    void* m_pPrivateData = nullptr;
};

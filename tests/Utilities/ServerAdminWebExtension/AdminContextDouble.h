/*
 * Plays the server's end of one HTTP request in memory: a test fills the public fields, passes the
 * object to the code that answers, then reads the reply with Take(). Getters read those fields at
 * call time, so changes between calls show at once. Writes are accepted whatever the queue length
 * says.
 */
#pragma once

// A web connection of the administration site's tests: the request's headers are fields, and
// every write is kept. Reference counting is a no-op.

#include <string>
#include <vector>

#include "Connections/WebServerExtContext.h"

class CAdminContextDouble : public IWebServerExtContext
{
public:
    // Fixed results, not counts: releasing never deletes the object, so its creator must keep it
    // alive while it is in use.
    int AddRef() override { return 2; }
    int Release() override { return 1; }

    bool Write(const void* data, int length) override
    {
        // The explicit length keeps zero bytes inside binary replies.
        m_vWrites.emplace_back(static_cast<const char*>(data), size_t(length));
        return true;
    }
    void** GetPrivateDataPtr() override { return m_bHasSlot ? &m_pPrivateData : nullptr; }
    const char* GetContentBoundary() override { return nullptr; }
    int GetContextID() override { return 1; }
    const char* GetHost() override { return Text(m_sHost); }
    const char* GetAuthorization() override { return nullptr; }
    bool GetHTTPRange(unsigned long long&, unsigned long long&) override { return false; }
    const char* GetCookies() override { return Text(m_sCookies); }
    void SetFileUploadAgent(CFileUploadAgent*) override {}
    int GetAvailableWriteQueueLength() override { return m_iAvailableWriteQueue; }
    const char* GetOrigin() override { return Text(m_sOrigin); }
    const char* GetReferer() override { return Text(m_sReferer); }
    bool IsSecureConnection() override { return m_bSecure; }

    // Everything written since the last call, joined.
    std::string Take()
    {
        std::string all;
        for (const std::string& write : m_vWrites)
            all += write;
        m_vWrites.clear();
        return all;
    }

    std::string m_sHost = "127.0.0.1:12654";
    std::string m_sCookies;
    std::string m_sOrigin;
    std::string m_sReferer;
    bool m_bSecure = false;
    bool m_bHasSlot = true;
    // 1048576 until a test changes it; Write() doesn't reduce it.
    int m_iAvailableWriteQueue = 1 << 20;
    void* m_pPrivateData = nullptr;
    std::vector<std::string> m_vWrites;

private:
    // An empty field reads as an absent header; the pointer lasts until the string changes.
    static const char* Text(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }
};

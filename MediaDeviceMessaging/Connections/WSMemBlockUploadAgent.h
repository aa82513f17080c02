#pragma once

#include <string>
#include <vector>

#include "Connections/WSUploadAgent.h"

class IWebServerExtContext;

// Sends a block of memory as a "200 OK" answer, each piece as large as the connection's free
// write space. Runs on the connection's input thread only. Created only as
// AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>.
class CWSMemBlockUploadAgent : public IWSUploadAgent
{
public:
    CWSMemBlockUploadAgent() = default;

    CWSMemBlockUploadAgent(const CWSMemBlockUploadAgent&) = delete;
    CWSMemBlockUploadAgent& operator=(const CWSMemBlockUploadAgent&) = delete;

    void SetFileName(const std::string& name) { m_sFileName = name; }
    void SetContentType(const std::string& type) { m_sContentType = type; }
    void SetCacheable(bool cacheable) { m_bCacheable = cacheable; }
    // Takes a reference on the new context and drops the old one.
    void SetContext(IWebServerExtContext* context);
    // With copy the bytes are copied and may be freed at once; else they are sent in place
    // and must stay valid while the agent lives.
    void SetBlock(const unsigned char* data, int size, bool copy);

    // The header (the content type from the file name's extension unless one is set), then the
    // first piece. False when the header is refused.
    bool Start();
    // The next piece: min(remaining, free write space) bytes. False when nothing went.
    bool WriteBlock();

    void ContinueWriteReliableBuffer() override { WriteBlock(); }
    void Close() override {}
    bool IsDone() const override { return m_iRemaining <= 0; }

    int GetRemaining() const { return m_iRemaining; }

protected:
    ~CWSMemBlockUploadAgent();

private:
    IWebServerExtContext* m_pContext = nullptr;
    const unsigned char* m_pPosition = nullptr;
    int m_iRemaining = 0;
    std::vector<unsigned char> m_vCopy;
    bool m_bCacheable = false;
    std::string m_sFileName;
    std::string m_sContentType;
};

// Sends a file and a memory block through the WebSocket server's upload agents over a
// connection whose write room the input paces (for the file agent, never below a block: it
// reads a block only when the connection has room for one). Input: one control byte (bit 0: cacheable,
// bit 1: the memory block is copied, bits 2-7: the room steps), a byte of name length and
// the name (its extension picks the content type), a byte of content type length and the
// content type (empty: from the name), then the content. What each agent writes is one
// "200 OK" header ending in an empty line, with the Content-Length of the content and
// exactly one Content-Type line, followed by the content itself, byte for byte; or nothing
// when the header is refused.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WSFileUploadAgent.h"
#include "Connections/WSMemBlockUploadAgent.h"
#include "Connections/WebServerExtContextImpl.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Runtime/Scheduler.h"
#include "Support/TLSTestSupport.h"

#include "FuzzHubFixture.h"

namespace
{
using fuzzsupport::Check;

// A memory connection with the write room the input gives it.
class CPacedConnection : public tlstest::CMemoryConnection
{
public:
    int Send(const void* data, int length, IDataTransportHandler* handler) override
    {
        if (length > m_iRoom)
            return 0;
        int sent = tlstest::CMemoryConnection::Send(data, length, handler);
        if (sent > 0)
            m_iRoom -= sent;
        return sent;
    }
    int GetAvailableWriteQueueLength() override { return m_iRoom; }

    int m_iRoom = 1 << 20;
};

struct SFixture : fuzzsupport::SHubFixture
{
    SFixture()
        : m_pConnection(new AutoDeleteThreadObjectImpl<CPacedConnection>()),
          m_pContext(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>()),
          m_pRead(new AutoDeleteThreadObjectImpl<CScheduler>()), m_pSend(new AutoDeleteThreadObjectImpl<CScheduler>())
    {
        m_pConnection->AddRef();
        m_pContext->AddRef();
        m_pContext->SetTCPContextParameters(m_pHub, m_pConnection, true, "127.0.0.1", "127.0.0.1", 40000, false,
                                            &m_logger, nullptr, ECF_HTTP, false);
        m_pHub->GetConnectionsSet()->AddConnectionContext(m_pContext);
        m_pWeb = new AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>(m_pContext);
        m_pWeb->AddRef();
        m_pRead->AddRef();
        m_pSend->AddRef();
        char folder[] = "/tmp/vuz_fuzz_wsupload_XXXXXX";
        if (mkdtemp(folder))
            m_sFolder = folder;
    }
    ~SFixture()
    {
        m_pRead->AbortAll();
        m_pSend->AbortAll();
        m_pRead->Release();
        m_pSend->Release();
        m_pHub->GetConnectionsSet()->ReleaseConnectionContext(m_pContext);
        m_pContext->ReleaseResources();
        m_pWeb->Release();
        m_pContext->Release();
        m_pConnection->Release();
        std::remove((m_sFolder + "/upload").c_str());
        rmdir(m_sFolder.c_str());
    }
    CPacedConnection* m_pConnection;
    CMessagingConnnectionContext* m_pContext;
    CWebServerExtContextImpl* m_pWeb;
    IScheduler* m_pRead;
    IScheduler* m_pSend;
    std::string m_sFolder;
};

// The room for the next step: from nothing to more than a block.
int Room(uint8_t control, int step)
{
    return ((control >> 2) * 131 + step * 977) % 6000;
}

void CheckAnswer(const std::string& sent, const std::string& content)
{
    if (sent.empty())
        return;
    size_t end = sent.find("\r\n\r\n");
    Check(end != std::string::npos);
    std::string header = sent.substr(0, end + 2);
    Check(header.compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0);
    Check(header.find("\r\nContent-Length: " + std::to_string(content.size()) + "\r\n") != std::string::npos);
    size_t type = header.find("\r\nContent-Type: ");
    Check(type != std::string::npos && header.find("\r\nContent-Type: ", type + 1) == std::string::npos);
    // Every line break of the header is a CR LF pair.
    for (size_t at = header.find('\n'); at != std::string::npos; at = header.find('\n', at + 1))
        Check(at > 0 && header[at - 1] == '\r');
    Check(sent.substr(end + 4) == content);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SFixture fixture;
    if (size < 3 || size > (1 << 16))
        return 0;
    const uint8_t control = data[0];
    size_t at = 1;
    const size_t nameWanted = data[at++];
    size_t nameLength = std::min(nameWanted, size - at);
    std::string name(reinterpret_cast<const char*>(data + at), nameLength);
    at += nameLength;
    if (at >= size)
        return 0;
    const size_t typeWanted = data[at++];
    size_t typeLength = std::min(typeWanted, size - at);
    std::string type(reinterpret_cast<const char*>(data + at), typeLength);
    at += typeLength;
    const std::string content(reinterpret_cast<const char*>(data + at), size - at);
    CPacedConnection* connection = fixture.m_pConnection;

    // The memory block.
    {
        connection->TakeSent();
        connection->m_iRoom = Room(control, 0);
        std::vector<unsigned char> block(content.begin(), content.end());
        CWSMemBlockUploadAgent* agent = new AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>();
        agent->AddRef();
        agent->SetFileName(name);
        agent->SetContentType(type);
        agent->SetCacheable((control & 1) != 0);
        agent->SetContext(fixture.m_pWeb);
        agent->SetBlock(block.data(), static_cast<int>(block.size()), (control & 2) != 0);
        std::string sent;
        if (agent->Start())
        {
            sent = connection->TakeSent();
            for (int step = 1; step < 64 && !agent->IsDone(); ++step)
            {
                connection->m_iRoom = Room(control, step) + (step > 32 ? 1 << 20 : 0);
                agent->ContinueWriteReliableBuffer();
                sent += connection->TakeSent();
            }
            Check(agent->IsDone() || content.empty());
        }
        else
            sent = connection->TakeSent();
        CheckAnswer(sent, content);
        agent->Close();
        agent->Release();
    }

    // The same content as a file whose name ends like the input's name.
    {
        std::string extension;
        size_t dot = name.rfind('.');
        if (dot != std::string::npos)
            for (char c : name.substr(dot))
                extension += (c == '/' || c == '\0') ? '_' : c;
        std::string path = fixture.m_sFolder + "/upload" + extension;
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            return 0;
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        connection->TakeSent();
        // The file agent reads a block only when the connection has room for it.
        connection->m_iRoom = Room(control, 0) + 512 + CWSFileUploadAgent::BLOCK_SIZE;
        CWSFileUploadAgent* agent = new AutoDeleteThreadObjectImpl<CWSFileUploadAgent>();
        agent->AddRef();
        agent->SetHub(fixture.m_pHub);
        agent->SetContextIndex(fixture.m_pWeb->GetContextID());
        agent->SetPath(std::wstring(path.begin(), path.end()));
        agent->SetReadScheduler(fixture.m_pRead);
        agent->SetSendScheduler(fixture.m_pSend);
        agent->SetCacheable((control & 1) != 0);
        std::string sent;
        if (agent->Start())
        {
            for (int step = 1; step < 256 && !agent->IsDone(); ++step)
            {
                connection->m_iRoom = Room(control, step) + CWSFileUploadAgent::BLOCK_SIZE;
                fixture.m_pSend->Poll();
                fixture.m_pRead->Poll();
                fixture.m_pSend->Poll();
                agent->ContinueWriteReliableBuffer();
                sent += connection->TakeSent();
            }
            Check(agent->IsDone());
        }
        sent += connection->TakeSent();
        CheckAnswer(sent, content);
        agent->Close();
        fixture.m_pRead->Poll();
        fixture.m_pSend->Poll();
        agent->Release();
        std::remove(path.c_str());
    }
    return 0;
}

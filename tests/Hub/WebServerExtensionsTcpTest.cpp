// A web extension registered on a hub serving TCP on 127.0.0.1 answers curl with a memory
// block and a file through the paced upload agents, which go on at the connection's
// write-space events until the last byte.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "Connections/WSFileUploadAgent.h"
#include "Connections/WSMemBlockUploadAgent.h"
#include "Connections/WebServerExtContext.h"
#include "Connections/WebServerExtension.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Support/HubTestSupport.h"
#include "Support/ReservedPort.h"
#include "Support/WaitUntil.h"

namespace
{

// "/mem" is a memory block, "/file" the file; the agent of the connection's answer lives in
// the extension's private-data slot and hears the connection's write-space events.
class CDownloadsExtension : public IWebServerExtension
{
public:
    bool Get(IWebServerExtContext* context, const char* url, bool) override
    {
        std::string path = url;
        IWSUploadAgent* agent = nullptr;
        if (path == "/mem")
        {
            CWSMemBlockUploadAgent* memory = new AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>();
            memory->AddRef();
            memory->SetFileName("block.bin");
            memory->SetContext(context);
            memory->SetBlock(reinterpret_cast<const unsigned char*>(m_sBlock.data()), int(m_sBlock.size()), false);
            if (!memory->Start())
                ++m_iFailedStarts;
            agent = memory;
        }
        else if (path == "/file")
        {
            CWSFileUploadAgent* file = new AutoDeleteThreadObjectImpl<CWSFileUploadAgent>();
            file->AddRef();
            file->SetHub(m_pHub);
            file->SetContextIndex(context->GetContextID());
            file->SetPath(std::wstring(m_sFilePath.begin(), m_sFilePath.end()));
            file->SetSendScheduler(m_pHub->GetSendingScheduler());
            file->SetReadScheduler(m_pHub->GetLocalStorageScheduler());
            if (!file->Start())
                ++m_iFailedStarts;
            agent = file;
        }
        else
            return false;
        void** slot = context->GetPrivateDataPtr();
        // A memory agent holds the context object: kept past its end it would keep the
        // connection too.
        if (!slot || agent->IsDone())
        {
            Drop(agent);
            return true;
        }
        Drop(static_cast<IWSUploadAgent*>(*slot));
        *slot = agent;
        return true;
    }
    bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
    bool AcceptLargePostContent(IWebServerExtContext*, const char*, int) override { return false; }
    void ReleasePrivateData(void* data) override
    {
        ++m_iReleased;
        Drop(static_cast<IWSUploadAgent*>(data));
    }
    void ContinueWriteReliableBuffer(IWebServerExtContext* context) override
    {
        void** slot = context->GetPrivateDataPtr();
        IWSUploadAgent* agent = slot ? static_cast<IWSUploadAgent*>(*slot) : nullptr;
        if (!agent)
            return;
        ++m_iContinued;
        agent->ContinueWriteReliableBuffer();
        if (agent->IsDone())
        {
            *slot = nullptr;
            Drop(agent);
        }
    }

    CMessagingProtocolManagement* m_pHub = nullptr;
    std::string m_sBlock;
    std::string m_sFilePath;
    std::atomic<int> m_iFailedStarts{0};
    std::atomic<int> m_iReleased{0};
    std::atomic<int> m_iContinued{0};

private:
    static void Drop(IWSUploadAgent* agent)
    {
        if (!agent)
            return;
        agent->Close();
        agent->Release();
    }
};

std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * seed + i / 4099) & 0xFF);
    return bytes;
}

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WebServerExtensionsTcp : public hubtest::CHubTest
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/webexttcpXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        m_sFolder = folder;
        CHubTest::SetUp();
        if (HasFatalFailure())
            return;
        m_extension.m_pHub = m_pHub;
        m_extension.m_sBlock = Pattern(1 << 20, 7);
        m_extension.m_sFilePath = m_sFolder + "/served.bin";
        m_sFileContent = Pattern(3 << 20, 13);
        std::ofstream(m_extension.m_sFilePath, std::ios::binary) << m_sFileContent;
        m_pHub->RegisterWebServerExtension(&m_extension);
        ASSERT_TRUE(m_pHub->CreateSendingContextThread());
        ASSERT_TRUE(m_pHub->StartStorageThread());
        ASSERT_TRUE(m_pHub->StartServer(&m_provider, "127.0.0.1", m_tcpPort.Port(), m_udpPort.Port()));
        ASSERT_EQ(2, m_pHub->StartInputThreads(&m_listener, 2));
    }
    void TearDown() override
    {
        CHubTest::TearDown();
        for (const char* name : {"/served.bin", "/out.bin", "/head.txt"})
            std::remove((m_sFolder + name).c_str());
        rmdir(m_sFolder.c_str());
    }

    // curl saves the body; the result is the status code it saw.
    std::string Curl(const std::string& target, const std::string& output, const std::string& extra = "")
    {
        std::string command = "curl -s --max-time 30 " + extra + " -o " + output + " -D " + m_sFolder +
                              "/head.txt -w '%{http_code}' http://127.0.0.1:" + std::to_string(m_tcpPort.Port()) +
                              target;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return "";
        std::string code;
        char buffer[64];
        while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
            code.append(buffer, n);
        pclose(pipe);
        return code;
    }

    testsupport::CReservedPort m_tcpPort;
    testsupport::CReservedPort m_udpPort;
    // Outlives the hub, as the program entry's extensions do.
    CDownloadsExtension m_extension;
    std::string m_sFolder;
    std::string m_sFileContent;
};

} // namespace

// Label "threads": WebServerExtensionsTcp.*
TEST_F(WebServerExtensionsTcp, CurlDownloadsAMemoryBlockAndAFileByteExact)
{
    const std::string out = m_sFolder + "/out.bin";
    ASSERT_EQ("200", Curl("/mem", out));
    std::string head = ReadWhole(m_sFolder + "/head.txt");
    EXPECT_NE(std::string::npos, head.find("Content-Length: 1048576\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("Content-Type: application/bin\r\n")) << head;
    EXPECT_TRUE(ReadWhole(out) == m_extension.m_sBlock) << "memory block differs";
    // More than the write queue takes at once: it went on at write-space events.
    EXPECT_GT(m_extension.m_iContinued.load(), 0);

    ASSERT_EQ("200", Curl("/file", out));
    head = ReadWhole(m_sFolder + "/head.txt");
    EXPECT_NE(std::string::npos, head.find("Content-Length: 3145728\r\n")) << head;
    EXPECT_TRUE(ReadWhole(out) == m_sFileContent) << "file differs";

    // Other paths are the hub's own.
    ASSERT_EQ("200", Curl("/", out));
    EXPECT_NE(std::string::npos, ReadWhole(out).find("<html>"));
    EXPECT_EQ(0, m_extension.m_iFailedStarts.load());
    // Both connections ended: their slots went back to the extension.
    EXPECT_TRUE(testsupport::WaitUntil([&]() { return m_extension.m_iReleased.load() >= 2; }));
}

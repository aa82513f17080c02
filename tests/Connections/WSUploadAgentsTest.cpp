#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WSFileUploadAgent.h"
#include "Connections/WSMemBlockUploadAgent.h"
#include "Connections/WebServerExtContextImpl.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Runtime/Scheduler.h"
#include "Runtime/Sticky.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/TLSTestSupport.h"

using contexttest::CHubHolder;

namespace
{

// A memory connection whose write queue has the room the test gives it: a send takes room,
// a send larger than the room is refused.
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
        ++m_iSends;
        m_vSendLengths.push_back(sent);
        return sent;
    }
    int GetAvailableWriteQueueLength() override { return m_iRoom; }

    int m_iRoom = 1 << 20;
    int m_iSends = 0;
    std::vector<int> m_vSendLengths;
};

// A connection context over a paced connection, a member of the hub's connections set.
class CPacedContext
{
public:
    CPacedContext(CMessagingProtocolManagement* hub, IXMLLogger* logger)
        : m_pHub(hub), m_pConnection(new AutoDeleteThreadObjectImpl<CPacedConnection>()),
          m_pContext(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>())
    {
        m_pConnection->AddRef();
        m_pContext->AddRef();
        m_pContext->SetTCPContextParameters(hub, m_pConnection, true, "127.0.0.1", "127.0.0.1", 40000, false, logger,
                                            nullptr, ECF_HTTP, false);
        hub->GetConnectionsSet()->AddConnectionContext(m_pContext);
        m_pWeb = new AutoDeleteThreadObjectImpl<CWebServerExtContextImpl>(m_pContext);
        m_pWeb->AddRef();
    }
    ~CPacedContext()
    {
        End();
        m_pWeb->Release();
        m_pContext->Release();
        m_pConnection->Release();
    }
    // The connection ends: it leaves the connections set and lets go of its transport.
    void End()
    {
        if (m_bEnded)
            return;
        m_bEnded = true;
        m_pHub->GetConnectionsSet()->ReleaseConnectionContext(m_pContext);
        m_pContext->ReleaseResources();
    }

    CMessagingProtocolManagement* m_pHub;
    CPacedConnection* m_pConnection;
    CMessagingConnnectionContext* m_pContext;
    CWebServerExtContextImpl* m_pWeb;
    bool m_bEnded = false;
};

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

class WSUploadAgents : public ::testing::Test
{
protected:
    WSUploadAgents()
        : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger), m_context(m_hub.Get(), &m_logger),
          m_pRead(new AutoDeleteThreadObjectImpl<CScheduler>()), m_pSend(new AutoDeleteThreadObjectImpl<CScheduler>())
    {
        m_pRead->AddRef();
        m_pSend->AddRef();
        char folder[] = "/tmp/wsuploadXXXXXX";
        if (mkdtemp(folder))
            m_sFolder = folder;
    }
    ~WSUploadAgents() override
    {
        m_pRead->AbortAll();
        m_pSend->AbortAll();
        m_pRead->Release();
        m_pSend->Release();
        for (const std::string& file : m_vFiles)
            std::remove(file.c_str());
        if (!m_sFolder.empty())
            rmdir(m_sFolder.c_str());
    }

    std::string WriteFile(const std::string& name, const std::string& bytes)
    {
        std::string path = m_sFolder + "/" + name;
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file)
        {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        m_vFiles.push_back(path);
        return path;
    }

    // A started file agent over the test's connection and schedulers; the test holds one
    // reference.
    CWSFileUploadAgent* NewFileAgent(const std::string& path)
    {
        CWSFileUploadAgent* agent = new AutoDeleteThreadObjectImpl<CWSFileUploadAgent>();
        agent->AddRef();
        agent->SetHub(m_hub.Get());
        agent->SetContextIndex(m_context.m_pWeb->GetContextID());
        agent->SetPath(std::wstring(path.begin(), path.end()));
        agent->SetReadScheduler(m_pRead);
        agent->SetSendScheduler(m_pSend);
        return agent;
    }

    std::string Sent() { return m_context.m_pConnection->TakeSent(); }
    // The references the agent has now, the test's own included.
    static int References(IWSUploadAgent* agent)
    {
        agent->AddRef();
        return agent->Release();
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CPacedContext m_context;
    IScheduler* m_pRead;
    IScheduler* m_pSend;
    std::string m_sFolder;
    std::vector<std::string> m_vFiles;
};

} // namespace

TEST_F(WSUploadAgents, AFileGoesOutInBlocksOfTheBlockSizeAndTheAgentIsDoneAfterTheLast)
{
    const std::string content = Pattern(10000);
    CWSFileUploadAgent* agent = NewFileAgent(WriteFile("movie.MP4", content));
    ASSERT_TRUE(agent->Start());
    EXPECT_EQ(L"MP4", agent->GetExtension());
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 10000\r\n";
    EXPECT_EQ(header, Sent().substr(0, header.size()));
    std::string body;
    std::vector<int> blocks;
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        EXPECT_EQ(CWSFileUploadAgent::ST_READ_SCHEDULED, agent->GetState());
        // Reads happen only on the read scheduler, sends only on the send scheduler.
        EXPECT_EQ(1, m_pSend->Poll());
        EXPECT_EQ(2, m_pRead->Poll());
        EXPECT_EQ(CWSFileUploadAgent::ST_SEND_SCHEDULED, agent->GetState());
        EXPECT_EQ("", Sent());
        EXPECT_EQ(2, m_pSend->Poll());
        std::string block = Sent();
        blocks.push_back(int(block.size()));
        body += block;
    }
    EXPECT_EQ((std::vector<int>{4096, 4096, 1808}), blocks);
    EXPECT_EQ(content, body);
    EXPECT_TRUE(agent->IsDone());
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());
    EXPECT_EQ(0, m_pSend->CountPresentPendingTasks());
    EXPECT_EQ(1, References(agent));
    agent->Release();
}

TEST_F(WSUploadAgents, AnEmptyFileIsAHeaderWithLengthZeroAndNoRead)
{
    CWSFileUploadAgent* agent = NewFileAgent(WriteFile("empty", ""));
    ASSERT_TRUE(agent->Start());
    EXPECT_EQ(L"", agent->GetExtension());
    std::string sent = Sent();
    EXPECT_NE(std::string::npos, sent.find("Content-Length: 0\r\n")) << sent;
    EXPECT_TRUE(agent->IsDone());
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());
    agent->Release();
}

TEST_F(WSUploadAgents, AFileThatCannotBeOpenedSendsNothing)
{
    CWSFileUploadAgent* agent = NewFileAgent(m_sFolder + "/missing.txt");
    EXPECT_FALSE(agent->Start());
    EXPECT_EQ("", Sent());
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());
    agent->Release();
}

TEST_F(WSUploadAgents, TheExtensionIsTheTextAfterTheLastDotOfTheName)
{
    const struct
    {
        const char* m_pszName;
        const wchar_t* m_pwszExtension;
        const char* m_pszType;
    } cases[] = {
        {"a.b/file", L"", "Content-Type: application/\r\n"},
        {"page.html", L"html", "Content-Type: text/html\r\n"},
        {"archive.tar.gz", L"gz", "Content-Type: application/gzip\r\n"},
        {"data.bin", L"bin", "Content-Type: application/bin\r\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        std::string name = c.m_pszName;
        if (name.find('/') != std::string::npos)
        {
            ASSERT_EQ(0, mkdir((m_sFolder + "/" + name.substr(0, name.find('/'))).c_str(), 0700));
        }
        CWSFileUploadAgent* agent = NewFileAgent(WriteFile(name, "x"));
        ASSERT_TRUE(agent->Start());
        EXPECT_EQ(c.m_pwszExtension, agent->GetExtension());
        EXPECT_NE(std::string::npos, Sent().find(c.m_pszType));
        agent->Close();
        agent->Release();
        if (name.find('/') != std::string::npos)
        {
            std::remove((m_sFolder + "/" + name).c_str());
            m_vFiles.pop_back();
            rmdir((m_sFolder + "/" + name.substr(0, name.find('/'))).c_str());
        }
    }
}

// A range sends that part of the file as a partial answer; one beginning at the end is not
// satisfiable and sends no body; one running past the end stops there.
TEST_F(WSUploadAgents, ARangeSendsThatPartOfTheFile)
{
    const std::string content = Pattern(10000);
    const std::string path = WriteFile("clip.mp4", content);
    const struct
    {
        unsigned long long m_ullFirst;
        unsigned long long m_ullCount;
        const char* m_pszStatus;
        const char* m_pszRange;
        size_t m_uFrom;
        size_t m_uLength;
    } cases[] = {
        {0, 100, "HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 0-99/10000\r\n", 0, 100},
        {4095, 4098, "HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 4095-8192/10000\r\n", 4095, 4098},
        {5000, 0, "HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 5000-9999/10000\r\n", 5000, 5000},
        {9990, 100, "HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 9990-9999/10000\r\n", 9990, 10},
        {10000, 0, "HTTP/1.1 416 Range Not Satisfiable\r\n", "Content-Range: bytes */10000\r\n", 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_pszRange);
        CWSFileUploadAgent* agent = NewFileAgent(path);
        agent->SetRange(c.m_ullFirst, c.m_ullCount);
        ASSERT_TRUE(agent->Start());
        std::string sent = Sent();
        size_t end = sent.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end) << sent;
        std::string header = sent.substr(0, end + 2);
        std::string body = sent.substr(end + 4);
        EXPECT_EQ(0u, header.find(c.m_pszStatus)) << header;
        EXPECT_NE(std::string::npos, header.find(c.m_pszRange)) << header;
        EXPECT_NE(std::string::npos, header.find("Content-Length: " + std::to_string(c.m_uLength) + "\r\n"))
            << header;
        for (int round = 0; round < 10 && !agent->IsDone(); ++round)
        {
            m_pRead->Poll();
            m_pSend->Poll();
            body += Sent();
        }
        EXPECT_TRUE(agent->IsDone());
        EXPECT_EQ(content.substr(c.m_uFrom, c.m_uLength), body);
        agent->Close();
        agent->Release();
    }
}

// The path's last section is not followed when it is a symbolic link, and only a regular file
// is sent.
TEST_F(WSUploadAgents, ALinkOrAFolderIsNotSent)
{
    const std::string target = WriteFile("target.txt", "behind the link");
    const std::string link = m_sFolder + "/link.txt";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    m_vFiles.push_back(link);
    const std::string folder = m_sFolder + "/folder";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    for (const std::string& path : {link, folder})
    {
        CWSFileUploadAgent* agent = NewFileAgent(path);
        EXPECT_FALSE(agent->Start()) << path;
        EXPECT_EQ("", Sent());
        agent->Release();
    }
    rmdir(folder.c_str());
}

// With a nearly full queue after a send the next read waits for write space; a write-space
// event while a send is pending or under way is remembered and starts the next read right
// after that send.
TEST_F(WSUploadAgents, TheNextReadWaitsForWriteSpaceUnlessADrainCameDuringTheBlock)
{
    const std::string content = Pattern(4 * 4096 + 5);
    CWSFileUploadAgent* agent = NewFileAgent(WriteFile("f.bin", content));
    ASSERT_TRUE(agent->Start());
    Sent();
    std::string body;

    // Block 1: the queue has less than a block free after the send.
    m_context.m_pConnection->m_iRoom = 4096 + 4095;
    m_pRead->Poll();
    m_pSend->Poll();
    body += Sent();
    EXPECT_EQ(CWSFileUploadAgent::ST_WAITING_FOR_SPACE, agent->GetState());
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());
    // Space comes: the read is scheduled at once.
    m_context.m_pConnection->m_iRoom = 4096;
    agent->ContinueWriteReliableBuffer();
    EXPECT_EQ(CWSFileUploadAgent::ST_READ_SCHEDULED, agent->GetState());
    EXPECT_EQ(1, m_pRead->CountPresentPendingTasks());

    // Block 2: a drain while the read is pending.
    agent->ContinueWriteReliableBuffer();
    EXPECT_EQ(1, m_pRead->CountPresentPendingTasks());
    m_pRead->Poll();
    // A drain before the send is spent by that send (the queue was empty before it): with the
    // queue full after it, the next read waits for the drain that the send's bytes will bring.
    m_pSend->Poll();
    body += Sent();
    EXPECT_EQ(CWSFileUploadAgent::ST_WAITING_FOR_SPACE, agent->GetState());
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());

    // Block 3: a drain while the send is pending.
    m_context.m_pConnection->m_iRoom = 4096;
    agent->ContinueWriteReliableBuffer();
    m_pRead->Poll();
    EXPECT_EQ(CWSFileUploadAgent::ST_SEND_SCHEDULED, agent->GetState());
    agent->ContinueWriteReliableBuffer();
    m_pSend->Poll();
    body += Sent();
    EXPECT_EQ(0, m_context.m_pConnection->m_iRoom);
    EXPECT_EQ(CWSFileUploadAgent::ST_WAITING_FOR_SPACE, agent->GetState());
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());

    // The rest with room enough.
    m_context.m_pConnection->m_iRoom = 1 << 20;
    agent->ContinueWriteReliableBuffer();
    for (int i = 0; i < 4 && !agent->IsDone(); ++i)
    {
        m_pRead->Poll();
        m_pSend->Poll();
    }
    body += Sent();
    EXPECT_TRUE(agent->IsDone());
    EXPECT_EQ(content, body);
    // Done: events change nothing.
    agent->ContinueWriteReliableBuffer();
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());
    agent->Release();
}

TEST_F(WSUploadAgents, ClosingWithAReadPendingCancelsItAndReleasesItsReference)
{
    CWSFileUploadAgent* agent = NewFileAgent(WriteFile("f.txt", Pattern(9000)));
    ASSERT_TRUE(agent->Start());
    EXPECT_EQ(2, References(agent));
    agent->Close();
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());
    EXPECT_EQ(1, References(agent));
    EXPECT_TRUE(agent->IsDone());
    agent->Release();
    // A send pending: the same.
    agent = NewFileAgent(WriteFile("g.txt", Pattern(9000)));
    ASSERT_TRUE(agent->Start());
    m_pRead->Poll();
    EXPECT_EQ(CWSFileUploadAgent::ST_SEND_SCHEDULED, agent->GetState());
    agent->Close();
    EXPECT_EQ(0, m_pSend->CountPresentPendingTasks());
    EXPECT_EQ(1, References(agent));
    agent->Release();
}

// A read already under way when the holder closes the agent schedules no send: the holder
// may start another answer on the connection at once.
TEST_F(WSUploadAgents, AReadUnderWayWhenTheAgentIsClosedSendsNothing)
{
    CWSFileUploadAgent* agent = NewFileAgent(WriteFile("j.txt", Pattern(9000)));
    ASSERT_TRUE(agent->Start());
    Sent();
    // The read task runs: it holds its reference while the holder closes the agent.
    agent->AddRef();
    agent->Close();
    bool reschedule = false;
    agent->TimeToReadNextBlock(m_pRead, nullptr, 0, reschedule);
    EXPECT_EQ(0, m_pSend->CountPresentPendingTasks());
    m_pSend->Poll();
    EXPECT_EQ("", Sent());
    EXPECT_EQ(1, References(agent));
    agent->Release();
}

// The holder lets go while a task is pending: the task's reference keeps the agent until it
// has run.
TEST_F(WSUploadAgents, APendingTaskKeepsTheAgentAfterItsHolderLetGo)
{
    const std::string content = Pattern(100);
    CWSFileUploadAgent* agent = NewFileAgent(WriteFile("h.txt", content));
    ASSERT_TRUE(agent->Start());
    Sent();
    agent->Release();
    m_pRead->Poll();
    m_pSend->Poll();
    EXPECT_EQ(content, Sent());
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());
    EXPECT_EQ(0, m_pSend->CountPresentPendingTasks());
}

TEST_F(WSUploadAgents, AConnectionThatEndsMidUploadEndsTheUpload)
{
    CWSFileUploadAgent* agent = NewFileAgent(WriteFile("i.txt", Pattern(3 * 4096)));
    ASSERT_TRUE(agent->Start());
    Sent();
    m_pRead->Poll();
    m_pSend->Poll();
    EXPECT_EQ(4096u, Sent().size());
    m_context.End();
    m_pRead->Poll();
    m_pSend->Poll();
    EXPECT_TRUE(agent->IsDone());
    EXPECT_EQ("", Sent());
    EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());
    EXPECT_EQ(0, m_pSend->CountPresentPendingTasks());
    EXPECT_EQ(1, References(agent));
    agent->Release();
}

// A body that cannot be completed after its header went out (the connection refuses a block,
// or the file gives less than it had) is logged and ends the connection, so that the peer
// sees the shorter body end instead of waiting for the rest or reading the next answer as
// part of it.
TEST_F(WSUploadAgents, ABodyCutShortIsLoggedAndEndsTheConnection)
{
    const struct
    {
        const char* m_pszName;
        bool m_bRefuse;
        const wchar_t* m_pwszReason;
        IBaseLogger::Severity m_eSeverity;
    } cases[] = {
        {"a block refused", true, L"block refused", IBaseLogger::SEV_WARNING},
        {"the file shrank", false, L"read failure", IBaseLogger::SEV_ERROR},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        CPacedContext context(m_hub.Get(), &m_logger);
        m_logger.Clear();
        std::string path = WriteFile("cut.bin", Pattern(3 * 4096));
        CWSFileUploadAgent* agent = NewFileAgent(path);
        agent->SetContextIndex(context.m_pWeb->GetContextID());
        ASSERT_TRUE(agent->Start());
        context.m_pConnection->TakeSent();
        m_pRead->Poll();
        m_pSend->Poll();
        EXPECT_EQ(4096u, context.m_pConnection->TakeSent().size());
        EXPECT_FALSE(context.m_pContext->IsHTTPEnding());
        if (c.m_bRefuse)
            context.m_pConnection->m_iRoom = 4096 - 1;
        else
            ASSERT_EQ(0, truncate(path.c_str(), 4096));
        agent->ContinueWriteReliableBuffer();
        m_pRead->Poll();
        m_pSend->Poll();
        EXPECT_TRUE(agent->IsDone());
        EXPECT_EQ("", context.m_pConnection->TakeSent());
        EXPECT_TRUE(context.m_pContext->IsHTTPEnding());
        int at = m_logger.Find(L"Web file answer cut short");
        ASSERT_GE(at, 0);
        EXPECT_EQ(c.m_eSeverity, m_logger.SeverityOf(static_cast<size_t>(at)));
        EXPECT_EQ(c.m_pwszReason, m_logger.Parameter(static_cast<size_t>(at), L"Reason"));
        EXPECT_EQ(L"12288", m_logger.Parameter(static_cast<size_t>(at), L"Size"));
        EXPECT_EQ(L"4096", m_logger.Parameter(static_cast<size_t>(at), L"Sent"));
        EXPECT_EQ(0, m_pRead->CountPresentPendingTasks());
        EXPECT_EQ(0, m_pSend->CountPresentPendingTasks());
        agent->Release();
        std::remove(path.c_str());
        m_vFiles.pop_back();
    }
}

// A block larger than the free space goes out in pieces, one per write-space event, each as
// large as the space then free; a copied block may be freed right after it was handed over.
TEST_F(WSUploadAgents, AMemoryBlockGoesOutInPiecesAsLargeAsTheFreeSpace)
{
    const std::string content = Pattern(10000);
    for (bool copy : {true, false})
    {
        SCOPED_TRACE(copy ? "copied" : "in place");
        m_context.m_pConnection->m_vSendLengths.clear();
        std::vector<unsigned char> caller(content.begin(), content.end());
        CWSMemBlockUploadAgent* agent = new AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>();
        agent->AddRef();
        agent->SetFileName("logo.png");
        agent->SetCacheable(true);
        agent->SetContext(m_context.m_pWeb);
        agent->SetBlock(caller.data(), int(caller.size()), copy);
        if (copy)
        {
            caller.assign(caller.size(), 0);
            caller.shrink_to_fit();
        }
        m_context.m_pConnection->m_iRoom = 4000;
        ASSERT_TRUE(agent->Start());
        std::string sent = Sent();
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10000\r\n\r\n";
        ASSERT_EQ(header, sent.substr(0, header.size()));
        std::string body = sent.substr(header.size());
        const int rooms[] = {0, 2500, 100000};
        for (int room : rooms)
        {
            EXPECT_FALSE(agent->IsDone());
            m_context.m_pConnection->m_iRoom = room;
            agent->ContinueWriteReliableBuffer();
            body += Sent();
        }
        EXPECT_TRUE(agent->IsDone());
        EXPECT_EQ(content, body);
        const std::vector<int> sends = {int(header.size()), 4000 - int(header.size()), 2500,
                                        10000 - (4000 - int(header.size())) - 2500};
        EXPECT_EQ(sends, m_context.m_pConnection->m_vSendLengths);
        // Nothing remains: more events write nothing.
        agent->ContinueWriteReliableBuffer();
        EXPECT_EQ("", Sent());
        agent->Close();
        agent->Release();
    }
}

TEST_F(WSUploadAgents, AMemoryAgentWhoseHeaderIsRefusedDoesNotStart)
{
    CWSMemBlockUploadAgent* agent = new AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>();
    agent->AddRef();
    agent->SetContentType("text/plain");
    agent->SetContext(m_context.m_pWeb);
    const unsigned char data[] = "abc";
    agent->SetBlock(data, 3, false);
    m_context.m_pConnection->RefuseNextSends(1);
    EXPECT_FALSE(agent->Start());
    EXPECT_EQ("", Sent());
    agent->Release();
}

// An answer that ends its connection ("Connection: close", or a body that lasts until the
// close) stops the reading of the connection: a request pipelined after it is neither
// dispatched nor answered, and the sending side is shut once the answer has gone. Answers that
// keep the connection leave the next request to be answered as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WebServerExtContext.h"
#include "Connections/WebServerExtension.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"

using contexttest::CContextHarness;
using contexttest::CHubHolder;

namespace
{

const char PIPELINED[] = "GET /answer HTTP/1.1\r\nHost: h\r\n\r\nGET /second HTTP/1.1\r\nHost: h\r\n\r\n";

// Answers "/answer" with its text, written raw or as a head and a body; "/later" with nothing
// yet (its answer comes afterwards, as a device's relayed one does). Logs the URLs it is asked.
class CAnsweringExtension : public IWebServerExtension
{
public:
    bool Get(IWebServerExtContext* context, const char* url, bool) override
    {
        m_vAsked.push_back(url);
        if (std::strcmp(url, "/later") == 0)
        {
            context->SetReplyContinues(true);
            return true;
        }
        if (std::strcmp(url, "/answer") != 0)
            return false;
        size_t head = m_sAnswer.find("\r\n\r\n");
        if (!m_bAsReply || head == std::string::npos)
            return context->Write(m_sAnswer.data(), int(m_sAnswer.size()));
        head += 4;
        return context->WriteReply(m_sAnswer.data(), int(head), m_sAnswer.data() + head, int(m_sAnswer.size() - head));
    }
    bool Post(IWebServerExtContext*, const char*, const void*, int) override { return false; }
    bool AcceptLargePostContent(IWebServerExtContext*, const char*, int) override { return false; }
    void ReleasePrivateData(void*) override {}
    void ContinueWriteReliableBuffer(IWebServerExtContext*) override {}
    bool WasAsked(const std::string& url) const
    {
        return std::find(m_vAsked.begin(), m_vAsked.end(), url) != m_vAsked.end();
    }

    std::string m_sAnswer;
    bool m_bAsReply = false;
    std::vector<std::string> m_vAsked;
};

class HttpAnswerEnd : public ::testing::Test
{
protected:
    HttpAnswerEnd() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger)
    {
        m_hub->RegisterWebServerExtension(&m_extension);
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
    CAnsweringExtension m_extension;
};

} // namespace

TEST_F(HttpAnswerEnd, AnAnswerThatEndsTheConnectionLeavesThePipelinedRequestUnread)
{
    struct SCase
    {
        const char* m_pszAnswer;
        bool m_bEnds;
    };
    const SCase cases[] = {
        // A stream: no length, the body runs until the close.
        {"HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nPragma: no-cache\r\nConnection: close\r\n\r\nFLV\x01", true},
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 13\r\nConnection: close\r\n\r\nBad Gateway\r\n", true},
        {"HTTP/1.1 200 OK\r\nconnection: Keep-Alive, CLOSE\r\nContent-Length: 2\r\n\r\nok", true},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the close", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
        {"HTTP/1.1 204 No Content\r\n\r\n", false},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n", false},
        // "close" in a body or in another field says nothing of the connection.
        {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nConnection: close", false},
        {"HTTP/1.1 200 OK\r\nX-Note: Connection: close\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (bool asReply : {false, true})
    {
        for (const SCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_pszAnswer) + (asReply ? " (head and body)" : " (raw)"));
            m_extension.m_sAnswer = c.m_pszAnswer;
            m_extension.m_bAsReply = asReply;
            m_extension.m_vAsked.clear();
            CContextHarness harness(m_hub.Get(), &m_logger);
            EXPECT_TRUE(harness.Feed(PIPELINED));
            EXPECT_EQ(c.m_pszAnswer, harness.Connection()->TakeSent());
            EXPECT_EQ(c.m_bEnds, harness->IsHTTPEnding());
            EXPECT_EQ(c.m_bEnds, harness.Connection()->IsOutputShut());
            // The next readable event.
            EXPECT_TRUE(harness->Conversation());
            std::string second = harness.Connection()->TakeSent();
            if (c.m_bEnds)
            {
                EXPECT_EQ("", second);
                EXPECT_FALSE(m_extension.WasAsked("/second"));
            }
            else
            {
                EXPECT_EQ(0u, second.find("HTTP/1.1 404 Not Found\r\n")) << second;
                EXPECT_TRUE(m_extension.WasAsked("/second"));
            }
        }
    }
}

// An answer written after its request's dispatch (a device's relayed answer) that ends the
// connection stops the reading as well; the connection ends once the answer is done.
TEST_F(HttpAnswerEnd, AnAnswerWrittenLaterEndsTheConnectionOnceItIsDone)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed("GET /later HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ("", harness.Connection()->TakeSent());
    EXPECT_FALSE(harness->IsHTTPEnding());
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(harness->SendMessage(head.data(), int(head.size()), nullptr));
    EXPECT_TRUE(harness->IsHTTPEnding());
    EXPECT_TRUE(harness.Feed("GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(harness->SendMessage("<html>", 6, nullptr));
    // The answer goes on: the sending side stays open until it is done.
    EXPECT_EQ(0, harness->OneSecondPassed());
    EXPECT_FALSE(harness.Connection()->IsOutputShut());
    harness->SetHTTPReplyContinues(false);
    EXPECT_EQ(0, harness->OneSecondPassed());
    EXPECT_TRUE(harness.Connection()->IsOutputShut());
    EXPECT_EQ(head + "<html>", harness.Connection()->TakeSent());
    EXPECT_FALSE(m_extension.WasAsked("/second"));
}

// One answer at a time: a request pipelined behind an answer that is written later is not
// read while that answer goes on, however often the input is looked at, even when the body
// holds bytes that read as an answer head; it is read once the answer's last byte is written.
// An answer to HEAD is whole with its head.
TEST_F(HttpAnswerEnd, ARequestBehindAnUnfinishedAnswerWaitsForItsLastByte)
{
    for (bool head : {false, true})
    {
        SCOPED_TRACE(head ? "HEAD" : "GET");
        m_extension.m_vAsked.clear();
        CContextHarness harness(m_hub.Get(), &m_logger);
        EXPECT_TRUE(harness.Feed(std::string(head ? "HEAD" : "GET") + " /later HTTP/1.1\r\nHost: h\r\n\r\n" +
                                 "GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_TRUE(harness->IsHTTPAnswerOwed());
        EXPECT_TRUE(harness->Conversation());
        EXPECT_EQ(0, harness->OneSecondPassed());
        EXPECT_FALSE(m_extension.WasAsked("/second"));
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
        EXPECT_TRUE(harness->SendMessage(answer.data(), int(answer.size()), nullptr));
        if (!head)
        {
            EXPECT_TRUE(harness->SendMessage("HTTP/1.1 ", 9, nullptr));
            EXPECT_TRUE(harness->Conversation());
            EXPECT_EQ(0, harness->OneSecondPassed());
            EXPECT_FALSE(m_extension.WasAsked("/second"));
            EXPECT_TRUE(harness->IsHTTPAnswerOwed());
            EXPECT_TRUE(harness->SendMessage("x", 1, nullptr));
        }
        EXPECT_FALSE(harness->IsHTTPAnswerOwed());
        EXPECT_FALSE(harness->IsHTTPEnding());
        harness.Connection()->TakeSent();
        EXPECT_EQ(0, harness->OneSecondPassed());
        EXPECT_TRUE(m_extension.WasAsked("/second"));
        EXPECT_EQ(0u, harness.Connection()->TakeSent().find("HTTP/1.1 404 Not Found\r\n"));
    }
}

// Every answer to HEAD has its head alone, an error answer too; the connection goes on.
TEST_F(HttpAnswerEnd, AnErrorAnswerToHeadHasNoBody)
{
    CContextHarness harness(m_hub.Get(), &m_logger);
    EXPECT_TRUE(harness.Feed("HEAD /nothing HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string sent = harness.Connection()->TakeSent();
    EXPECT_EQ(0u, sent.find("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n")) << sent;
    EXPECT_EQ(sent.size(), sent.find("\r\n\r\n") + 4) << sent;
    EXPECT_FALSE(harness->IsHTTPEnding());
    EXPECT_FALSE(harness->IsHTTPAnswerOwed());
}

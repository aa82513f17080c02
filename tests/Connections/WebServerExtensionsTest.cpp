/*
 * Tests how web requests reach registered extensions and how their answers travel back to the
 * connection. Some tests drive a CWebServerExtensionsSet directly with a harness connection,
 * others feed raw HTTP text through the hub, which has a set of its own. In both cases a request
 * leads to a context object for the connection, and the fake extensions log the call and note what
 * that object told them. The first extension to answer is remembered for the connection, which
 * decides who is asked first next time and who hears of write space. Context objects stay in the
 * set's map until ClientDisconnected or the sweep removes them, so tests end by letting go of
 * theirs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Connections/HTTPReplyWriters.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/WSMemBlockUploadAgent.h"
#include "Connections/WebServerExtContextImpl.h"
#include "Connections/WebServerExtension.h"
#include "Connections/WebServerExtensionsSet.h"
#include "Network/ConnectionsSet.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"

using contexttest::CContextHarness;
using contexttest::CHubHolder;

namespace
{

// An extension that logs every call as "<name>:<call>", answers when told to and keeps a
// heap value of its own in its private-data slot when told to.
class CFakeExtension : public IWebServerExtension
{
public:
    CFakeExtension() = default;
    // The fixture keeps its extensions in an array, which default-constructs them, so the name and
    // log come afterwards. Without a log the calls go unrecorded.
    void Setup(const std::string& name, std::vector<std::string>* log)
    {
        m_sName = name;
        m_pLog = log;
    }

    // Logs and visits before deciding, so a declined request still leaves its log entry, slot and
    // header values behind. With an empty m_sReply it can claim the request while writing nothing.
    bool Get(IWebServerExtContext* context, const char* url, bool withBody) override
    {
        Log(std::string(withBody ? "GET " : "HEAD ") + url);
        Visit(context);
        // For HEAD only the header goes out, yet it announces the length the body would have had.
        if (m_bAnswer && !m_sReply.empty() && !withBody)
            mu::WriteHttpContentHeader(200, "OK", "text/plain", false, int(m_sReply.size()), context);
        else if (m_bAnswer && !m_sReply.empty())
            mu::WriteHttpContent("text/plain", false, m_sReply.data(), int(m_sReply.size()), context);
        return m_bAnswer;
    }
    bool Post(IWebServerExtContext* context, const char* url, const void* body, int length) override
    {
        Log(std::string("POST ") + url);
        Visit(context);
        // A null body is kept as an empty string, while m_iBodyLength keeps the length exactly as
        // it was passed.
        m_sBody.assign(static_cast<const char*>(body ? body : ""), body ? size_t(length) : 0);
        m_iBodyLength = length;
        if (m_bAnswer && !m_sReply.empty())
            mu::WriteHttpContent("text/plain", false, m_sReply.data(), int(m_sReply.size()), context);
        return m_bAnswer;
    }
    // Asked with the length alone, before any body is handed over. It writes nothing itself: when
    // it accepts, the body and the reply belong to a later Post.
    bool AcceptLargePostContent(IWebServerExtContext* context, const char* url, int length) override
    {
        Log("LARGE " + std::string(url) + " " + std::to_string(length));
        Visit(context);
        return m_bAnswer;
    }
    // Frees the string that Visit stored. Null is recorded too and deleting it does nothing. The
    // pointers kept in m_vReleased dangle afterwards, so tests may compare them with null but not
    // follow them.
    void ReleasePrivateData(void* data) override
    {
        m_vReleased.push_back(data);
        delete static_cast<std::string*>(data);
    }
    void ContinueWriteReliableBuffer(IWebServerExtContext*) override { Log("CONTINUE"); }

    bool m_bAnswer = false;
    bool m_bStore = false;
    std::string m_sReply;
    // Slot addresses, one for each visit, so that tests can see whether two requests were given
    // the same slot.
    std::vector<void**> m_vSlots;
    std::vector<void*> m_vReleased;
    std::string m_sBody;
    // -1 means that Post has not been called since the last reset.
    int m_iBodyLength = -1;
    // What the context told during the last call.
    std::string m_sHost, m_sAuthorization, m_sCookies, m_sBoundary;
    bool m_bHasHost = false, m_bHasRange = false;
    unsigned long long m_ullFirst = 0, m_ullCount = 0;
    int m_iContextID = -1;

private:
    void Log(const std::string& call)
    {
        if (m_pLog)
            m_pLog->push_back(m_sName + ":" + call);
    }
    // Runs for each GET, HEAD, POST and large-content question, and overwrites what the previous
    // visit noted, so the fields describe the latest call only.
    void Visit(IWebServerExtContext* context)
    {
        void** slot = context->GetPrivateDataPtr();
        m_vSlots.push_back(slot);
        // Fills the slot only while it is empty. Overwriting it on a second request would leak the
        // first string, since only the pointer left in the slot is handed back.
        if (m_bStore && slot && !*slot)
            *slot = new std::string(m_sName);
        const char* host = context->GetHost();
        // Kept apart from m_sHost, where a missing header and an empty one would both read as "".
        m_bHasHost = host != nullptr;
        m_sHost = host ? host : "";
        m_sAuthorization = context->GetAuthorization() ? context->GetAuthorization() : "";
        m_sCookies = context->GetCookies() ? context->GetCookies() : "";
        m_sBoundary = context->GetContentBoundary() ? context->GetContentBoundary() : "";
        m_bHasRange = context->GetHTTPRange(m_ullFirst, m_ullCount);
        m_iContextID = context->GetContextID();
    }

    std::string m_sName;
    std::vector<std::string>* m_pLog = nullptr;
};

class WebServerExtensions : public ::testing::Test
{
protected:
    WebServerExtensions() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger)
    {
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i)
            m_extensions[i].Setup(names[i], &m_log);
    }

    // Empties the log as it returns it, so each check sees only the calls made since the one
    // before.
    std::vector<std::string> TakeLog()
    {
        std::vector<std::string> log;
        log.swap(m_log);
        return log;
    }

    // The extensions outlive the hub, as the program entry's do.
    std::vector<std::string> m_log;
    // In an array: A, B and C sort in this order by address.
    CFakeExtension m_extensions[3];
    // Declared before the hub, which is built with it, and therefore destroyed after the hub.
    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

bool StartsWith(const std::string& text, const std::string& prefix)
{
    // compare cuts the range to the text's length, so a text shorter than the prefix gives false
    // instead of reading past its end.
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

TEST_F(WebServerExtensions, TheRememberedExtensionIsAskedFirstAndTheOthersInAddressOrder)
{
    CFakeExtension& a = m_extensions[0];
    CFakeExtension& b = m_extensions[1];
    CFakeExtension& c = m_extensions[2];
    CWebServerExtensionsSet set;
    // Registered as C, A, B, so an order that followed registration would fail the first step. The
    // second registration of A must not count: three extensions remain, and A is asked once.
    set.RegisterExtension(&c);
    set.RegisterExtension(&a);
    set.RegisterExtension(&b);
    set.RegisterExtension(&a);
    EXPECT_EQ(3, set.GetExtensionsCount());
    CContextHarness harness(m_hub.Get(), &m_logger);
    CMessagingConnnectionContext* connection = harness.Context();

    // CONTINUE stands for a write-space event, the others for the three kinds of request.
    enum ECall { GET, POST, LARGE, CONTINUE };
    struct SStep
    {
        const char* m_pszWhat;
        bool m_bA, m_bB, m_bC; // who answers
        ECall m_eCall;
        bool m_bResult;
        std::vector<std::string> m_vLog;
    };
    // The steps build on each other, because each starts with the extension the previous ones left
    // remembered. In the fourth, B is remembered and asked first; it declines, so the full order
    // A, B, C follows, B included, and C's answer makes C the remembered one. In the sixth even C
    // declines, which leaves nothing remembered.
    const SStep steps[] = {
        {"a first request: every extension in order until B answers, A asked once", false, true, false, GET, true,
         {"A:GET /1", "B:GET /1"}},
        {"the next request goes to B first although A sorts before it", false, true, false, GET, true,
         {"B:GET /2"}},
        {"write space reaches B", false, true, false, CONTINUE, true, {"B:CONTINUE"}},
        {"B declines: all in order, B a second time", false, false, true, POST, true,
         {"B:POST /4", "A:POST /4", "B:POST /4", "C:POST /4"}},
        {"C is remembered now", false, false, true, CONTINUE, true, {"C:CONTINUE"}},
        {"nobody answers", false, false, false, LARGE, false,
         {"C:LARGE /6 5000", "A:LARGE /6 5000", "B:LARGE /6 5000", "C:LARGE /6 5000"}},
        {"so write space reaches nobody", false, false, false, CONTINUE, true, {}},
        {"with nothing remembered the order starts at A", true, false, false, GET, true, {"A:GET /8"}},
    };
    // Counts every step, write-space events too, which is why the requests in the table are /1,
    // /2, /4, /6 and /8.
    int number = 1;
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.m_pszWhat);
        a.m_bAnswer = step.m_bA;
        b.m_bAnswer = step.m_bB;
        c.m_bAnswer = step.m_bC;
        std::string url = "/" + std::to_string(number++);
        // A write-space event returns no result, so this value stands and matches the true in
        // those rows.
        bool result = true;
        switch (step.m_eCall)
        {
        case GET:
            result = set.Get(connection, url.c_str(), true);
            break;
        case POST:
            result = set.Post(connection, url.c_str(), "x", 1);
            break;
        case LARGE:
            result = set.AcceptLargePostContent(connection, url.c_str(), 5000);
            break;
        case CONTINUE:
            set.ContinueWriteReliableBuffer(connection);
            break;
        }
        EXPECT_EQ(step.m_bResult, result);
        EXPECT_EQ(step.m_vLog, TakeLog());
    }
    // One context object for the connection all along.
    EXPECT_EQ(1, set.GetContextsMap().GetCount());
    set.ClientDisconnected(connection);
    EXPECT_EQ(0, set.GetContextsMap().GetCount());
}

TEST_F(WebServerExtensions, AConnectionWithoutRequestsHasNoContextObjectAndHearsNoWriteSpace)
{
    CWebServerExtensionsSet set;
    set.RegisterExtension(&m_extensions[0]);
    CContextHarness harness(m_hub.Get(), &m_logger);
    // Only a request creates a context object. A write-space event for a connection that has made
    // none finds nobody to tell and must not create one either.
    set.ContinueWriteReliableBuffer(harness.Context());
    EXPECT_EQ(0, set.GetContextsMap().GetCount());
    EXPECT_TRUE(TakeLog().empty());
    // Without extensions a request makes no context object either.
    CWebServerExtensionsSet empty;
    EXPECT_FALSE(empty.Get(harness.Context(), "/", true));
    EXPECT_EQ(0, empty.GetContextsMap().GetCount());
}

// Each extension reaches its own slot, also while it is only being tried; every slot is handed
// back once when the connection is destroyed, null ones included; an agent that keeps the
// context object keeps the connection (and the slots) until it lets go.
TEST_F(WebServerExtensions, PrivateDataSlotsAreTheExtensionsOwnAndReleasedOnceWithTheConnection)
{
    CFakeExtension& a = m_extensions[0];
    CFakeExtension& b = m_extensions[1];
    CFakeExtension& c = m_extensions[2];
    a.m_bStore = true;  // stores, declines
    b.m_bStore = false; // takes a slot, stores nothing, answers
    b.m_bAnswer = true;
    CWebServerExtensionsSet set;
    for (CFakeExtension& extension : m_extensions)
        set.RegisterExtension(&extension);
    // Created outside the inner block because it has to outlive the harness and be the last holder
    // of the context object.
    CWSMemBlockUploadAgent* agent = new AutoDeleteThreadObjectImpl<CWSMemBlockUploadAgent>();
    agent->AddRef();
    CMessagingConnnectionContext* connection = nullptr;
    {
        CContextHarness harness(m_hub.Get(), &m_logger);
        connection = harness.Context();
        // A is tried, stores its string and declines, then B answers and is remembered. The second
        // request therefore goes to B alone, which gives one visit for A, two for B and none for
        // C.
        EXPECT_TRUE(set.Get(connection, "/1", true));
        EXPECT_TRUE(set.Get(connection, "/2", true));
        ASSERT_EQ(1u, a.m_vSlots.size());
        ASSERT_EQ(2u, b.m_vSlots.size());
        EXPECT_TRUE(c.m_vSlots.empty());
        ASSERT_NE(nullptr, a.m_vSlots[0]);
        ASSERT_NE(nullptr, b.m_vSlots[0]);
        EXPECT_NE(a.m_vSlots[0], b.m_vSlots[0]);
        EXPECT_EQ(b.m_vSlots[0], b.m_vSlots[1]);
        // Passing false only looks the slot up: B gets the one it used before, and C, never tried,
        // gets null.
        EXPECT_EQ(b.m_vSlots[0], connection->GetWebExtensionDataPtr(&b, false));
        EXPECT_EQ(nullptr, connection->GetWebExtensionDataPtr(&c, false));
        ASSERT_NE(nullptr, *a.m_vSlots[0]);
        EXPECT_EQ("A", *static_cast<std::string*>(*a.m_vSlots[0]));

        // Ends with the block, so that past it the set's map and the agent are the holders that
        // the checks below are about.
        CStickyScope held;
        IWebServerExtContext* context = set.GetContextsMap().Find(connection, held);
        ASSERT_NE(nullptr, context);
        agent->SetContext(context);
    }
    // The connection has ended and the set let go; the agent still holds the context object.
    EXPECT_EQ(1, set.GetContextsMap().GetCount());
    // The harness is gone, but the pointer is still good: the context object keeps the connection
    // alive, and the agent keeps the context object.
    set.ClientDisconnected(connection);
    EXPECT_EQ(0, set.GetContextsMap().GetCount());
    EXPECT_TRUE(a.m_vReleased.empty());
    EXPECT_TRUE(b.m_vReleased.empty());
    // The agent's reference was the last one. Letting go of it destroys the context object, then
    // the connection, and only then are the slots handed back.
    agent->Release();
    ASSERT_EQ(1u, a.m_vReleased.size());
    EXPECT_NE(nullptr, a.m_vReleased[0]);
    // B took a slot without storing anything, so it gets one call with null. C never had a slot
    // and gets no call.
    ASSERT_EQ(1u, b.m_vReleased.size());
    EXPECT_EQ(nullptr, b.m_vReleased[0]);
    EXPECT_TRUE(c.m_vReleased.empty());
}

TEST_F(WebServerExtensions, TheContextObjectShowsTheRequestAndWritesToTheConnection)
{
    CFakeExtension& a = m_extensions[0];
    a.m_bAnswer = true;
    a.m_sReply = "from A";
    m_hub->RegisterWebServerExtension(&a);
    CContextHarness harness(m_hub.Get(), &m_logger);
    // Joining the connections set gives the connection its index, a positive number, which the
    // extension must later see as the context ID.
    m_hub->GetConnectionsSet()->AddConnectionContext(harness.Context());
    int index = harness->GetIndex();
    ASSERT_GT(index, 0);

    EXPECT_TRUE(harness.Feed("GET /page?x=1 HTTP/1.1\r\nHost: h1:80\r\nAuthorization: Basic YTpi\r\n"
                             "Cookie: usid=42\r\nRange: bytes=10-19\r\n"
                             "Content-Type: multipart/form-data; boundary=zz\r\n\r\n"));
    EXPECT_EQ(std::vector<std::string>{"A:GET /page?x=1"}, TakeLog());
    std::string sent = harness.Connection()->TakeSent();
    EXPECT_TRUE(StartsWith(sent, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n")) << sent;
    // The reply is the last thing sent, and no page of the hub's own comes with it.
    EXPECT_EQ("from A", sent.substr(sent.size() - 6));
    EXPECT_EQ(std::string::npos, sent.find("<html>"));
    EXPECT_EQ("h1:80", a.m_sHost);
    EXPECT_EQ("Basic YTpi", a.m_sAuthorization);
    EXPECT_EQ("usid=42", a.m_sCookies);
    EXPECT_EQ("zz", a.m_sBoundary);
    // Both ends of a byte range are included, so bytes=10-19 is first 10 and count 19 - 10 + 1 =
    // 10.
    EXPECT_TRUE(a.m_bHasRange);
    EXPECT_EQ(10u, a.m_ullFirst);
    EXPECT_EQ(10u, a.m_ullCount);
    EXPECT_EQ(index, a.m_iContextID);

    // Headers the request lacks are null.
    EXPECT_TRUE(harness.Feed("HEAD /other HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(std::vector<std::string>{"A:HEAD /other"}, TakeLog());
    EXPECT_FALSE(a.m_bHasHost);
    EXPECT_FALSE(a.m_bHasRange);
    harness.Connection()->TakeSent();

    CStickyScope held;
    CWebServerExtContextImpl* context =
        m_hub->GetWebServerExtensionsSet()->GetContextsMap().Find(harness.Context(), held);
    ASSERT_NE(nullptr, context);
    EXPECT_TRUE(context->Write("raw", 3));
    EXPECT_EQ("raw", harness.Connection()->TakeSent());
    EXPECT_EQ(1 << 20, context->GetAvailableWriteQueueLength());
    // Without a transport nothing is written.
    harness->ReleaseResources();
    // The context object outlives the transport. It then refuses writes and reports no room,
    // instead of failing in some other way.
    EXPECT_FALSE(context->Write("raw", 3));
    EXPECT_EQ(0, context->GetAvailableWriteQueueLength());
    EXPECT_EQ("", harness.Connection()->TakeSent());
    // Undoes AddConnectionContext above, as the set belongs to the fixture's hub and not to this
    // test's harness.
    m_hub->GetConnectionsSet()->ReleaseConnectionContext(harness.Context());
}

// An answer longer than the connection's free write space: the head and what fits go at once,
// the rest as write space comes (the extension hears of write space only after the body is
// out); the bytes arrive whole and in order. A new request's answer replaces a body still
// going out.
TEST_F(WebServerExtensions, AnAnswerLongerThanTheWriteQueueGoesOutAsTheQueueDrains)
{
    CFakeExtension& a = m_extensions[0];
    a.m_bAnswer = true;
    std::string body;
    // Grows the body to at least 3 MiB of numbered rows. Because the rows differ, a piece that is
    // lost, repeated or out of place shows up in the comparison.
    for (int i = 0; body.size() < 3u * (1u << 20); ++i)
        body += "<tr><td>" + std::to_string(i) + "</td></tr>";
    a.m_sReply = body;
    CWebServerExtensionsSet set;
    set.RegisterExtension(&a);
    CContextHarness harness(m_hub.Get(), &m_logger);
    CMessagingConnnectionContext* connection = harness.Context();
    // Read before the request, while the queue is still free, as the limit for the body bytes of
    // the first round. If the body fitted into it, nothing would be left to drain and the test
    // would prove nothing, hence the assertion.
    int room = connection->GetReliableOutputQueueAvailableLength();
    ASSERT_LT(room, static_cast<int>(body.size()));

    ASSERT_TRUE(set.Get(connection, "/long", true));
    std::string sent = harness.Connection()->TakeSent();
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size());
    ASSERT_TRUE(StartsWith(sent, head)) << sent.substr(0, 200);
    // The body begins after the blank line, and the 4 skips the two line ends that were searched
    // for.
    size_t bodyStart = sent.find("\r\n\r\n") + 4;
    EXPECT_LE(sent.size() - bodyStart, static_cast<size_t>(room));
    std::string received = sent.substr(bodyStart);
    // The limit on events makes a stalled body fail the comparison below instead of looping
    // forever.
    for (int events = 0; received.size() < body.size() && events < 100; ++events)
    {
        set.ContinueWriteReliableBuffer(connection);
        received += harness.Connection()->TakeSent();
    }
    // Compared as a plain condition, so that a failure prints two sizes and not megabytes of text.
    EXPECT_TRUE(received == body) << received.size() << " of " << body.size();
    // Several write-space events have passed by now, but all were spent on the body, so the
    // extension has seen only its request. The next event, with nothing left to send, reaches it.
    EXPECT_EQ(std::vector<std::string>{"A:GET /long"}, TakeLog());
    set.ContinueWriteReliableBuffer(connection);
    EXPECT_EQ(std::vector<std::string>{"A:CONTINUE"}, TakeLog());
    EXPECT_EQ("", harness.Connection()->TakeSent());

    // Cut short by the next request: its answer alone follows.
    ASSERT_TRUE(set.Get(connection, "/long", true));
    harness.Connection()->TakeSent();
    a.m_sReply = "short";
    ASSERT_TRUE(set.Get(connection, "/short", true));
    sent = harness.Connection()->TakeSent();
    EXPECT_TRUE(StartsWith(sent, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n")) << sent;
    // A remainder of the long body, had it been kept, would come out on this event.
    set.ContinueWriteReliableBuffer(connection);
    EXPECT_EQ("", harness.Connection()->TakeSent());
    set.ClientDisconnected(connection);
}

// The hub's HTTP entry: the extensions answer after the identification checks and before the
// status page; what none answers gets the hub's own answer.
TEST_F(WebServerExtensions, TheHubHandsRequestsToTheExtensionsBeforeItsOwnAnswers)
{
    CFakeExtension& a = m_extensions[0];
    a.m_sReply = "ok";
    m_hub->RegisterWebServerExtension(&a);
    struct SCase
    {
        // In the rows, m_iBodyLength is what Post should have received, and -1 says that Post must
        // not be called. The 5000-byte upload appears twice: accepted, its body reaches Post
        // afterwards; declined, it is answered with 413 and Post hears nothing.
        const char* m_pszRequest;
        bool m_bAnswer;
        const char* m_pszLog;
        const char* m_pszReplyStart;
        int m_iBodyLength;
    };
    // A named string, since the table keeps only its c_str() pointer and the text must live as
    // long as the table.
    const std::string large = "POST /up HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'u');
    const SCase cases[] = {
        {"GET /x HTTP/1.1\r\n\r\n", true, "A:GET /x", "HTTP/1.1 200 OK\r\nContent-Type: text/plain", -1},
        {"GET /x HTTP/1.1\r\n\r\n", false, "A:GET /x", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain", -1},
        {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true, "A:POST /p",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain", 3},
        {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, "A:POST /p", "HTTP/1.1 404 Not Found", 3},
        {large.c_str(), true, "A:LARGE /up 5000", "HTTP/1.1 200 OK\r\nContent-Type: text/plain", 5000},
        {large.c_str(), false, "A:LARGE /up 5000", "HTTP/1.1 413 content too large", -1},
    };
    for (const SCase& c : cases)
    {
        // Cut to 40 characters to keep the 5000-byte body out of failure messages.
        SCOPED_TRACE(std::string(c.m_pszRequest).substr(0, 40) + (c.m_bAnswer ? " answered" : " declined"));
        a.m_bAnswer = c.m_bAnswer;
        // Reset for each case, or the length from an earlier POST would hide that this one never
        // reached Post.
        a.m_iBodyLength = -1;
        CContextHarness harness(m_hub.Get(), &m_logger);
        EXPECT_TRUE(harness.Feed(c.m_pszRequest));
        std::vector<std::string> log = TakeLog();
        ASSERT_FALSE(log.empty());
        // Only the first entry is compared, because an accepted large upload logs its POST as
        // well.
        EXPECT_EQ(c.m_pszLog, log[0]);
        std::string sent = harness.Connection()->TakeSent();
        EXPECT_TRUE(StartsWith(sent, c.m_pszReplyStart)) << sent;
        EXPECT_EQ(c.m_iBodyLength, a.m_iBodyLength);
        if (c.m_iBodyLength == 5000)
        {
            EXPECT_EQ(std::string(5000, 'u'), a.m_sBody);
        }
        // The hub's set is shared by all cases, so each drops its context object here, before its
        // harness goes away.
        m_hub->GetWebServerExtensionsSet()->ClientDisconnected(harness.Context());
    }
}

// A connection that this server ended is dropped by the connections set without a word to
// the extensions: the once-a-second sweep lets go of its context object, so the connection
// and its slots go too.
TEST_F(WebServerExtensions, TheContextObjectsOfEndedConnectionsAreSweptAway)
{
    CFakeExtension& a = m_extensions[0];
    a.m_bAnswer = true;
    a.m_bStore = true;
    CWebServerExtensionsSet set;
    set.RegisterExtension(&a);
    CContextHarness ended(m_hub.Get(), &m_logger);
    CContextHarness alive(m_hub.Get(), &m_logger);
    EXPECT_TRUE(set.Get(ended.Context(), "/", true));
    EXPECT_TRUE(set.Get(alive.Context(), "/", true));
    // While both connections have their transport the sweep finds nothing to release. Once one
    // gives up its resources, exactly that one goes.
    EXPECT_EQ(0, set.ReleaseEndedContexts());
    ended->ReleaseResources();
    EXPECT_EQ(1, set.ReleaseEndedContexts());
    EXPECT_EQ(1, set.GetContextsMap().GetCount());
    // The sweep drops the context object, not the connection itself: the harness still holds that,
    // and the slot comes back only when the connection is destroyed.
    EXPECT_TRUE(a.m_vReleased.empty());
    set.ClientDisconnected(alive.Context());
}

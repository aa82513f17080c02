// Push registration over the hub's web front (POST "/fcm") and the upstream traffic of the push
// clients: who may register a token, the answers of each action, the token bound to the user
// who registered it, and the token's context as the road of a device's upstream messages.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Connections/MessagingConnnectionContext.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Runtime/Scheduler.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/KeepingLogger.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace pushregistrationtest
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;

const char APP[] = "field_app";
const char TOKEN[] = "dT0k3n:APA91b_x";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class PushRegistration : public ::testing::Test
{
protected:
    PushRegistration() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger) {}

    void SetUp() override
    {
        CAccessPermissionTables* tables = m_hub->GetAccessPermissionTables();
        tables->AllowUnlistedUsers(false);
        tables->SetNumUserEntries(2);
        tables->SetUserEntry(0, L"alice", L"secret", true);
        tables->SetUserEntry(1, L"bob", L"other", true);
        m_hub->RegisterFCMAppServerEntry(APP, 123456789012LL, "server-key-never-shown");
    }

    std::unique_ptr<CContextHarness> Browser()
    {
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        (*harness)->SetTCPContextParameters(m_hub.Get(), harness->Connection(), true, "127.0.0.1", "127.0.0.1",
                                            40000, false, &m_logger, nullptr, ECF_UNKNOWN, false);
        (*harness)->SetOutgoingConnectionFlags(false);
        return harness;
    }

    std::string Post(CContextHarness& browser, const std::string& body, const std::string& headers = "")
    {
        browser.Connection()->TakeSent();
        EXPECT_TRUE(browser.Feed("POST /fcm HTTP/1.1\r\nHost: vuz.test\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\n" +
                                 headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        return browser.Connection()->TakeSent();
    }

    // A form posted by the user (identified by the form's own fields).
    std::string PostAs(const std::string& user, const std::string& password, const std::string& action,
                       const std::string& token = TOKEN, const std::string& app = APP)
    {
        auto browser = Browser();
        return Post(*browser, "username=" + user + "&password=" + password + "&action=" + action + "&appname=" +
                                  app + "&token=" + token);
    }

    // The push context of the token as a registration by the user leaves it.
    IMessagingConnectionContext* Register(const std::string& token, const std::wstring& user, CStickyScope& scope)
    {
        return m_hub->GetConnectionsSet()->FindOrAddFCMConnectionContext(m_hub.Get(), &m_logger, APP, token, user,
                                                                          scope);
    }

    IMessagingConnectionContext* Find(const std::string& token, CStickyScope& scope)
    {
        return m_hub->GetConnectionsSet()->GetFCMConnectionContext(APP, token, scope);
    }

    // The delayed answer from the sending scheduler, polled by hand (5 s at most).
    std::string AwaitAnswer(CContextHarness& browser)
    {
        IScheduler* scheduler = m_hub->GetSendingScheduler();
        std::string answer;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (answer.empty() && std::chrono::steady_clock::now() < deadline)
        {
            scheduler->Poll();
            m_hub->Poll();
            answer = browser.Connection()->TakeSent();
            if (answer.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return answer;
    }

    // A parameter of the newest record that holds the part, empty when none.
    std::wstring Parameter(const std::wstring& part, const wchar_t* name)
    {
        int at = -1;
        for (int from = 0;;)
        {
            int found = m_logger.Find(part, from);
            if (found < 0)
                break;
            at = found;
            from = found + 1;
        }
        return at < 0 ? std::wstring() : m_logger.Parameter(static_cast<size_t>(at), name);
    }

    static std::string IdentificationMessage(const std::wstring& user, const std::wstring& password)
    {
        CMonitorIdentification identification;
        identification.m_wsUserName = user;
        identification.m_wsPassword = password;
        std::string text;
        mu::CreateXMLMessageString(identification, text);
        return text;
    }

    static bool IsIdentified(IMessagingConnectionContext* push)
    {
        CStickyScope scope;
        CMonitorChannel* channel =
            static_cast<CMessagingConnnectionContext*>(push)->GetMonitorChannel(scope);
        return channel && channel->HasIdentifications();
    }

    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

// Missing or empty fields are refused before anything else; a complete request from a caller
// that no monitor identifies gets the authentication challenge a second later, and no context.
TEST_F(PushRegistration, RequestsNeedTheirFieldsAndAnIdentifiedMonitor)
{
    for (const char* body : {"", "action=connect&appname=field_app", "action=connect&token=t",
                             "appname=field_app&token=t", "action=&appname=field_app&token=t",
                             "action=connect&appname=&token=t", "action=connect&appname=field_app&token="})
    {
        auto browser = Browser();
        EXPECT_EQ("HTTP/1.1 400 Bad Request", StatusLine(Post(*browser, body))) << body;
    }
    EXPECT_EQ(7, m_logger.Count(L"Invalid FCM request"));

    // The delayed challenge finds its connection in the hub's set.
    auto anonymous = Browser();
    m_hub->GetConnectionsSet()->AddConnectionContext(anonymous->Context());
    EXPECT_EQ("", Post(*anonymous, std::string("action=connect&appname=") + APP + "&token=" + TOKEN));
    std::string challenge = AwaitAnswer(*anonymous);
    m_hub->GetConnectionsSet()->ReleaseConnectionContext(anonymous->Context());
    EXPECT_EQ(0u, challenge.find("HTTP/1.1 401 ")) << challenge;
    EXPECT_TRUE(Has(challenge, "WWW-Authenticate: ")) << challenge;
    EXPECT_TRUE(m_logger.Has(L"FCM request without an identified monitor"));
    CStickyScope scope;
    EXPECT_EQ(nullptr, Find(TOKEN, scope));

    // A wrong password identifies nobody either.
    auto guesser = Browser();
    m_hub->GetConnectionsSet()->AddConnectionContext(guesser->Context());
    EXPECT_EQ("", Post(*guesser, std::string("username=alice&password=guess&action=connect&appname=") + APP +
                                     "&token=" + TOKEN));
    EXPECT_EQ(0u, AwaitAnswer(*guesser).find("HTTP/1.1 401 "));
    m_hub->GetConnectionsSet()->ReleaseConnectionContext(guesser->Context());
    EXPECT_EQ(0, m_hub->GetFCMClientStatistics(nullptr, 0));
}

// The answers of an identified monitor's requests, by action and application.
TEST_F(PushRegistration, ActionsOfAnIdentifiedMonitor)
{
    struct SCase
    {
        const char* m_szAction;
        const char* m_szApp;
        const char* m_szStatus;
        const wchar_t* m_wszRecord;
    };
    const SCase cases[] = {
        // The action is compared exactly.
        {"Connect", APP, "HTTP/1.1 400 Bad Request", L"Invalid FCM action request"},
        {"register", APP, "HTTP/1.1 400 Bad Request", L"Invalid FCM action request"},
        // An application the server has no account for.
        {"connect", "other_app", "HTTP/1.1 400 Bad Request", L"Missing server parameters for FCM application"},
        // The request's connection has no network provider: the client cannot start and is not kept.
        {"connect", APP, "HTTP/1.1 400 Bad Request", nullptr},
        // Dropping a token that has no context is no error.
        {"disconnect", APP, "HTTP/1.1 200 OK", L"Disconnecting from a device as an FCM client"},
    };
    for (const SCase& c : cases)
    {
        m_logger.Clear();
        std::string answer = PostAs("alice", "secret", c.m_szAction, TOKEN, c.m_szApp);
        EXPECT_EQ(c.m_szStatus, StatusLine(answer)) << c.m_szAction << " " << c.m_szApp;
        if (c.m_wszRecord)
        {
            EXPECT_TRUE(m_logger.Has(c.m_wszRecord)) << c.m_szAction << " " << c.m_szApp;
        }
        EXPECT_EQ(0, m_hub->GetFCMClientStatistics(nullptr, 0));
        CStickyScope scope;
        EXPECT_EQ(nullptr, Find(TOKEN, scope));
        EXPECT_FALSE(m_logger.Has(std::string("server-key-never-shown")));
    }
    EXPECT_EQ(L"No", Parameter(L"Disconnecting from a device as an FCM client", L"Has-Context"));
    EXPECT_EQ(L"alice", Parameter(L"Disconnecting from a device as an FCM client", L"User Name"));
    std::string ok = PostAs("alice", "secret", "disconnect");
    EXPECT_EQ(0u, ok.substr(ok.find("\r\n\r\n") + 4).find("OK")) << ok;
    PostAs("alice", "secret", "connect", TOKEN, "other_app");
    EXPECT_EQ(L"other_app", Parameter(L"Missing server parameters for FCM application", L"AppName"));
}

// A token is its registering user's: another user can neither take it over nor end it; its
// user ends it.
TEST_F(PushRegistration, TokenStaysWithTheUserWhoRegisteredIt)
{
    CStickyScope held;
    IMessagingConnectionContext* push = Register(TOKEN, L"alice", held);
    ASSERT_NE(nullptr, push);

    EXPECT_EQ("HTTP/1.1 403 Forbidden", StatusLine(PostAs("bob", "other", "connect")));
    EXPECT_EQ("HTTP/1.1 403 Forbidden", StatusLine(PostAs("bob", "other", "disconnect")));
    EXPECT_EQ(2, m_logger.Count(L"FCM token registered by another user"));
    CStickyScope scope;
    EXPECT_EQ(push, Find(TOKEN, scope));
    EXPECT_TRUE(push->IsActive());

    // Basic credentials identify the monitor as well as the form's fields.
    auto browser = Browser();
    std::string answer = Post(*browser, std::string("action=disconnect&appname=") + APP + "&token=" + TOKEN,
                              "Authorization: Basic YWxpY2U6c2VjcmV0\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(answer)) << answer;
    EXPECT_EQ(L"Yes", Parameter(L"Disconnecting from a device as an FCM client", L"Has-Context"));
    CStickyScope after;
    EXPECT_EQ(nullptr, Find(TOKEN, after));
    EXPECT_FALSE(push->IsActive());
}

// A device's upstream message is read on its token's context as if it came on a connection:
// its identification binds the monitor, for the token's user only. A nack ends that token's
// context and no other.
TEST_F(PushRegistration, UpstreamMessagesTakeTheTokensContext)
{
    CStickyScope heldA, heldB;
    IMessagingConnectionContext* push = Register(TOKEN, L"alice", heldA);
    IMessagingConnectionContext* other = Register("second", L"bob", heldB);
    ASSERT_NE(nullptr, push);
    ASSERT_NE(nullptr, other);
    ASSERT_NE(push, other);

    std::string asBob = IdentificationMessage(L"bob", L"other");
    m_hub->FCM_MessageFromDevice(APP, TOKEN, asBob.data(), static_cast<int>(asBob.size()));
    EXPECT_FALSE(IsIdentified(push));
    EXPECT_TRUE(m_logger.Has(L"User Rejection (push token of another user)"));
    std::string asAlice = IdentificationMessage(L"alice", L"secret");
    m_hub->FCM_MessageFromDevice(APP, TOKEN, asAlice.data(), static_cast<int>(asAlice.size()));
    EXPECT_TRUE(IsIdentified(push));
    EXPECT_FALSE(IsIdentified(other));

    m_hub->FCM_MessageFromDevice(APP, "unknown", asAlice.data(), static_cast<int>(asAlice.size()));
    EXPECT_EQ(L"unknown", Parameter(L"FCM message from device but no context", L"Token"));

    m_hub->FCM_DeviceUnreachable(APP, TOKEN);
    CStickyScope scope;
    EXPECT_EQ(nullptr, Find(TOKEN, scope));
    EXPECT_FALSE(push->IsActive());
    EXPECT_EQ(other, Find("second", scope));
    EXPECT_TRUE(other->IsActive());
    m_hub->FCM_DeviceUnreachable(APP, TOKEN);
    EXPECT_TRUE(m_logger.Has(L"FCM Device unreachable but no context"));
    // The same token of another application is another context.
    m_hub->FCM_DeviceUnreachable("other_app", "second");
    EXPECT_TRUE(other->IsActive());
}

// A user holds a few tokens of one application: one more is refused and makes no context; a
// token already held, another application's and another user's are not touched by the bound,
// and a token that ends makes room.
TEST_F(PushRegistration, AUserHoldsAFewTokensOfAnApplication)
{
    CConnectionsSet* set = m_hub->GetConnectionsSet();
    std::vector<std::unique_ptr<CStickyScope>> held;
    for (int i = 0; i < CConnectionsSet::MAX_FCM_CONTEXTS_PER_USER; ++i)
    {
        held.emplace_back(new CStickyScope());
        ASSERT_NE(nullptr, Register("alice-" + std::to_string(i), L"alice", *held.back())) << i;
    }
    CStickyScope scope;
    bool full = false;
    EXPECT_EQ(nullptr, set->FindOrAddFCMConnectionContext(m_hub.Get(), &m_logger, APP, "alice-more", L"alice", scope,
                                                         &full));
    EXPECT_TRUE(full);
    CStickyScope none;
    EXPECT_EQ(nullptr, Find("alice-more", none));
    CStickyScope again;
    EXPECT_NE(nullptr, set->FindOrAddFCMConnectionContext(m_hub.Get(), &m_logger, APP, "alice-0", L"alice", again,
                                                         &full));
    EXPECT_FALSE(full);
    CStickyScope otherApp;
    EXPECT_NE(nullptr, set->FindOrAddFCMConnectionContext(m_hub.Get(), &m_logger, "other_app", "alice-more", L"alice",
                                                         otherApp, &full));
    CStickyScope bobs;
    EXPECT_NE(nullptr, Register("bob-0", L"bob", bobs));

    m_hub->FCM_DeviceUnreachable(APP, "alice-0");
    held.erase(held.begin());
    CStickyScope after;
    EXPECT_NE(nullptr, Register("alice-more", L"alice", after));
}

} // namespace pushregistrationtest

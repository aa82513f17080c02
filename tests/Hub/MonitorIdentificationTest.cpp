// Monitors and users identify themselves: by an identification message (also over a real TCP
// connection), Authorization headers, query parameters, the session cookie and the login
// form; logout; connections this server opened; and the failed-login limiter.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "Connections/HttpAuthorization.h"
#include "Connections/HttpReadContext.h"
#include "Connections/MessagingConnnectionContext.h"
#include "Connections/URLParamsMap.h"
#include "Connections/UserSessionCookiesMap.h"
#include "Hub/LoginFailureLimiter.h"
#include "Hub/MessagingProtocolManagement.h"
#include "Network/ConnectionsSet.h"
#include "Registry/AccessPermissionTables.h"
#include "Registry/MonitorChannel.h"
#include "Registry/MonitorChannelsMap.h"
#include "Runtime/CharacterEncodings.h"
#include "Support/ConnectionContextSupport.h"
#include "Support/HubTestSupport.h"
#include "Support/KeepingLogger.h"
#include "Support/ManualClock.h"
#include "Support/ReservedPort.h"
#include "Support/WaitUntil.h"
#include "Wire/MonitorIdentification.h"
#include "Wire/XMLMessageEnvelope.h"

namespace
{

using contexttest::CContextHarness;
using contexttest::CHubHolder;
using testsupport::WaitUntil;

// The tests tell a login whose password was checked from one the limiter turned away by this
// record: five checked failures leave five of them, and a blocked attempt adds none.
const wchar_t REJECTION[] = L"User Rejection (internal permissions)";
// Logged when a block starts and not again for attempts refused while it runs, so a count of 1
// stands for one block.
const wchar_t TOO_MANY[] = L"Too many failed logins";

// alice has a clear password, bob a hashed one; unlisted users are refused.
void SetUsers(CAccessPermissionTables* tables)
{
    // The refusals expected for carol and mallory rest on this setting, since neither has an
    // entry.
    tables->AllowUnlistedUsers(false);
    // The entries below are filled by index, so the table gets its size first.
    tables->SetNumUserEntries(2);
    tables->SetUserEntry(0, L"alice", L"secret-a", true);
    // The last argument decides whether the password stays readable. As bob's is kept as a hash,
    // Basic and plain messages can check it but Digest cannot, and his presence turns the server's
    // challenge to Basic. His index 1 is used again where a test removes him.
    tables->SetUserEntry(1, L"bob", L"secret-b", false);
}

// Builds the identification in memory, so that the fixture can hand it straight to the hub and the
// TCP tests can turn the same content into message text.
CMonitorIdentification Identity(const std::wstring& user, const std::wstring& password)
{
    CMonitorIdentification identification;
    identification.m_wsUserName = user;
    identification.m_wsPassword = password;
    return identification;
}

std::string Base64(const std::string& text)
{
    // Base64 turns three bytes into four characters, so the 14 bytes of alice's credentials become
    // 20, far below the 256 available. A much longer text would need a larger buffer.
    char out[256] = {};
    unsigned length = mu::base64_encode(reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<unsigned>(text.size()), out, sizeof(out));
    // The returned length bounds the string, so nothing depends on a terminator in the buffer.
    return std::string(out, length);
}

// Gives each test a hub of its own with the two users and a clock that moves by hand. Connections
// are harness objects without a socket: the tests call the hub's identification methods directly,
// then look at the return value, the bytes sent, the log and the monitor channel.
class HubIdentification : public ::testing::Test
{
protected:
    HubIdentification() : m_logger(IBaseLogger::SEV_UNDEFINED), m_hub(m_logger)
    {
        SetUsers(m_hub->GetAccessPermissionTables());
        // Block times are passed by advancing this clock instead of sleeping. It has to be set
        // before the first failed login, or the limiter would mix times of two clocks. The tests
        // move it by differences, so its starting value does not matter.
        m_hub->GetLoginFailureLimiter()->SetClockSource(&CManualClock::Read);
    }

    // An accepted connection from the address in the format (Unknown counts as VUZ).
    std::unique_ptr<CContextHarness> Accepted(EConnectionFormat format = ECF_UNKNOWN,
                                              const char* address = "127.0.0.1")
    {
        // Whoever calls owns the harness, and the connection lasts as long as it. The address
        // given here is what the limiter counts failures under, which is why the limiter tests
        // choose one of their own.
        std::unique_ptr<CContextHarness> harness(new CContextHarness(m_hub.Get(), &m_logger));
        (*harness)->SetTCPContextParameters(m_hub.Get(), harness->Connection(), false, address, address, 40000, false,
                                            &m_logger, nullptr, format, false);
        (*harness)->SetOutgoingConnectionFlags(false);
        return harness;
    }

    // The result means that the identification was dealt with, which is not quite the same as a
    // login: an HTTP connection with a request kind set gets true for a refusal as well, because
    // the page was sent, and a logout without a channel gets false. Tests therefore check Users()
    // beside it.
    bool Identify(CMessagingConnnectionContext* context, const std::wstring& user, const std::wstring& password,
                  bool fromMessage = true)
    {
        CMonitorIdentification identification = Identity(user, password);
        return m_hub->HandleMonitorIdentification(*context, identification, fromMessage);
    }

    // The connection's users as the monitor channel reports them; "-" without a channel.
    std::string Users(CMessagingConnnectionContext* context)
    {
        // Declared before the channel is fetched, so the scope is still alive at the last use of
        // the pointer.
        CStickyScope scope;
        CMonitorChannel* channel = context->GetMonitorChannel(scope);
        if (!channel)
            return "-";
        return channel->HasIdentifications() ? "users" : "none";
    }

    // Counts the monitors of the whole hub, not those of one connection.
    int Monitors() { return m_hub->GetMonitorChannelsMap()->GetNumMonitors(); }

    // Members are built in the order of declaration and destroyed in reverse. The hub is
    // constructed with the logger, so the logger has to stand first and outlives it.
    testsupport::CKeepingLogger m_logger;
    CHubHolder m_hub;
};

} // namespace

// Every row uses a new connection and an emptied log, but the limiter is shared by all of them.
// That is harmless here because alice, bob and carol fail once each, well below the five failures
// that start a block.
TEST_F(HubIdentification, EachCredentialDecidesOnAnAcceptedConnection)
{
    struct SCase
    {
        const wchar_t* m_wszUser;
        const wchar_t* m_wszPassword;
        bool m_bAccepted;
    };
    const SCase cases[] = {
        {L"alice", L"secret-a", true},
        {L"alice", L"wrong", false},
        {L"bob", L"secret-b", true},
        {L"bob", L"wrong", false},
        {L"carol", L"anything", false}, // unlisted
    };
    for (const SCase& c : cases)
    {
        // Copies each wide character into a narrow one, which is good enough for the ASCII names
        // of the table.
        SCOPED_TRACE(std::string(c.m_wszUser, c.m_wszUser + wcslen(c.m_wszUser)));
        m_logger.Clear();
        auto harness = Accepted();
        EXPECT_EQ(c.m_bAccepted, Identify(harness->Context(), c.m_wszUser, c.m_wszPassword));
        EXPECT_EQ(c.m_bAccepted ? "users" : "-", Users(harness->Context()));
        int at = m_logger.Find(REJECTION);
        // Find gives a negative index when there is no such record, so this line demands the
        // record for a refusal and its absence for an acceptance.
        EXPECT_EQ(!c.m_bAccepted, at >= 0);
        if (at >= 0)
        {
            EXPECT_EQ(c.m_wszUser, m_logger.Parameter(static_cast<size_t>(at), L"User Name"));
            EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
        }
        EXPECT_EQ(c.m_bAccepted ? 1 : 0, m_logger.Count(std::wstring(L"Remote monitor accepted locally")));
        // Holds for right and wrong passwords alike: a mistyped one is often close to the real one
        // and must not reach the log either.
        EXPECT_FALSE(m_logger.Has(std::wstring(c.m_wszPassword)));
    }
}

// Follows one channel through its life: made by the first login, shared by the second, gone with
// the connection.
TEST_F(HubIdentification, FirstLoginMakesTheChannelAndTellsTheMonitorItsIdentifier)
{
    // The XML format makes the reply readable text, so that the identifier can be searched for in
    // the bytes sent.
    auto harness = Accepted(ECF_VUZ_XML);
    ASSERT_TRUE(Identify(harness->Context(), L"alice", L"secret-a"));
    // Takes the bytes out of the connection, so the later check after bob's login sees just what
    // that login added.
    std::string sent = harness->Connection()->TakeSent();
    EXPECT_NE(std::string::npos, sent.find("Set Monitor ID")) << sent;
    EXPECT_NE(std::string::npos, sent.find("<vuz:MonitorID>1</vuz:MonitorID>")) << sent;
    EXPECT_EQ(L"alice", harness->Context()->GetTitle());
    int at = m_logger.Find(L"Remote monitor accepted locally");
    ASSERT_GE(at, 0);
    EXPECT_EQ(L"1", m_logger.Parameter(static_cast<size_t>(at), L"Remote ID"));

    // A second user joins the same channel: no new identifier.
    ASSERT_TRUE(Identify(harness->Context(), L"bob", L"secret-b"));
    EXPECT_EQ(std::string::npos, harness->Connection()->TakeSent().find("Set Monitor ID"));
    EXPECT_EQ(1, Monitors());

    // The connection's end takes its monitor along; an ended connection gets no new one.
    harness->Context()->Disconnect();
    // Disconnect alone removes the monitor; the harness still holds the context, so the test can
    // go on using it.
    EXPECT_EQ(0, Monitors());
    EXPECT_EQ("-", Users(harness->Context()));
    // The return value is left unchecked on purpose of the test's question, which is whether a
    // channel or monitor appears on a connection that has ended.
    Identify(harness->Context(), L"alice", L"secret-a");
    EXPECT_EQ(0, Monitors());
    EXPECT_EQ("-", Users(harness->Context()));
}

TEST_F(HubIdentification, ServerOpenedLinkIsAcceptedWithoutCheckButPushContextsAreChecked)
{
    auto link = Accepted();
    (*link)->SetOutgoingConnectionFlags(true);
    // On a link this server opened, even the logout identity is taken as an ordinary user: it
    // makes a channel with an identification. On an accepted connection without a channel the same
    // identity gives false and makes none, as LogoutSequences shows.
    EXPECT_TRUE(Identify(link->Context(), L"logout", L"quilvent"));
    EXPECT_EQ("users", Users(link->Context()));
    // An unlisted user passes here, and without a rejection record, because the flag set above
    // skips the credential check.
    EXPECT_TRUE(Identify(link->Context(), L"mallory", L"wrong"));
    EXPECT_FALSE(m_logger.Has(std::wstring(REJECTION)));

    contexttest::CCountedContext* push = new contexttest::CCountedContext();
    // The context is counted by references. This one belongs to the test and keeps the object
    // alive through Disconnect, until Release at the end gives it up.
    push->AddRef();
    push->SetFCMContextParameters(m_hub.Get(), &m_logger, "application", "token");
    // A push context was not accepted from a socket, yet it does not get the exemption of a
    // server-opened link: the unlisted user is refused and logged.
    EXPECT_FALSE(Identify(push, L"mallory", L"wrong"));
    EXPECT_EQ("-", Users(push));
    EXPECT_TRUE(m_logger.Has(std::wstring(REJECTION)));
    EXPECT_TRUE(Identify(push, L"alice", L"secret-a", false));
    EXPECT_EQ("users", Users(push));
    push->Disconnect();
    push->Release();
}

// A push context registered by alice's monitor takes no other user, even with good
// credentials, and no failed login is counted for the refusal.
TEST_F(HubIdentification, PushContextTakesOnlyTheUserWhoRegisteredIt)
{
    contexttest::CCountedContext* push = new contexttest::CCountedContext();
    push->AddRef();
    push->SetFCMContextParameters(m_hub.Get(), &m_logger, "application", "token");
    // Binds the context to alice. From here on two conditions must hold for a login: the name has
    // to be hers and the password has to be right.
    push->SetFCMUser(L"alice");
    // Bob's password is correct, so the refusal can come from the name alone, and it has a record
    // of its own instead of the usual rejection.
    EXPECT_FALSE(Identify(push, L"bob", L"secret-b"));
    EXPECT_EQ("-", Users(push));
    EXPECT_TRUE(m_logger.Has(L"User Rejection (push token of another user)"));
    // The binding does not replace the password check: the right name with a wrong password is
    // refused too.
    EXPECT_FALSE(Identify(push, L"alice", L"wrong"));
    EXPECT_EQ("-", Users(push));
    EXPECT_TRUE(Identify(push, L"alice", L"secret-a", false));
    EXPECT_EQ("users", Users(push));
    // With alice already identified the rule still holds, and it holds for identifications that
    // did not come from a message.
    EXPECT_FALSE(Identify(push, L"bob", L"secret-b", false));
    // The logout pseudo-identity is no login and stays open to the device.
    EXPECT_TRUE(Identify(push, L"logout", L"quilvent", false));
    push->Disconnect();
    push->Release();
}

// Walks one connection through logout without a channel, login, logout, a repeated logout and a
// new login. The return value of a logout tells whether there were users to log out: true for the
// first after a login, false for the other two.
TEST_F(HubIdentification, LogoutSequences)
{
    auto harness = Accepted();
    CMessagingConnnectionContext* context = harness->Context();
    // Without a monitor channel: nothing happens.
    EXPECT_FALSE(Identify(context, L"logout", L"quilvent"));
    EXPECT_EQ("-", Users(context));
    EXPECT_EQ(0, Monitors());

    ASSERT_TRUE(Identify(context, L"alice", L"secret-a"));
    EXPECT_TRUE(Identify(context, L"logout", L"quilvent"));
    // Lives to the end of the test, because the channel pointer fetched with it is used across the
    // later logout and login.
    CStickyScope scope;
    CMonitorChannel* channel = context->GetMonitorChannel(scope);
    ASSERT_NE(nullptr, channel);
    // Logging out empties the channel but does not remove it; the same channel takes alice again
    // further down.
    EXPECT_FALSE(channel->HasIdentifications());
    EXPECT_TRUE(channel->IsLoggedOut());
    // The second logout in a row only clears the flag.
    EXPECT_FALSE(Identify(context, L"logout", L"quilvent"));
    EXPECT_FALSE(channel->IsLoggedOut());
    EXPECT_FALSE(channel->HasIdentifications());
    // The login goes through after the flag was cleared, and the check below reads the old
    // pointer, so the user came back to the same channel.
    ASSERT_TRUE(Identify(context, L"alice", L"secret-a"));
    EXPECT_TRUE(channel->HasIdentifications());
    // Logout is no login: it never counts towards the limiter.
    EXPECT_EQ(0, m_hub->GetLoginFailureLimiter()->GetNumEntries());
    EXPECT_FALSE(m_logger.Has(std::wstring(REJECTION)));
}

// A name without a password, or the reverse, counts as no identification at all: refused without a
// rejection record. Only a complete pair is checked, and further parameters such as x do not
// disturb it.
TEST_F(HubIdentification, QueryParametersNeedBothNamesAndNeverShowThePassword)
{
    struct SCase
    {
        const char* m_szQuery;
        bool m_bAccepted;
        bool m_bRejectionLogged;
    };
    const SCase cases[] = {
        {"username=alice&password=secret-a", true, false},
        {"username=alice&password=wrong-pw", false, true},
        {"username=alice", false, false},
        {"password=secret-a", false, false},
        {"username=bob&password=secret-b&x=1", true, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szQuery);
        m_logger.Clear();
        auto harness = Accepted(ECF_HTTP);
        CURLParamsMap parameters;
        parameters.FromBuffer(c.m_szQuery, static_cast<int>(strlen(c.m_szQuery)));
        EXPECT_EQ(c.m_bAccepted, m_hub->CheckForUserIdentificationQueryParameters(*harness->Context(), parameters));
        EXPECT_EQ(c.m_bRejectionLogged, m_logger.Has(std::wstring(REJECTION)));
        // The common beginning of both real passwords is searched for, so one check covers alice's
        // and bob's, in the log here and in the bytes sent below.
        EXPECT_FALSE(m_logger.Has(std::string("secret-")));
        EXPECT_FALSE(m_logger.Has(std::string("wrong-pw")));
        EXPECT_EQ(std::string::npos, harness->Connection()->Sent().find("secret-"));
    }
}

// The clock stands still during the guesses, so all five fall into one window. Each of the five is
// checked and logged; the fifth also starts the block and leaves the single limiter record.
TEST_F(HubIdentification, FiveFailuresBlockThePairWithoutAPasswordCheck)
{
    CLoginFailureLimiter* limiter = m_hub->GetLoginFailureLimiter();
    auto harness = Accepted(ECF_UNKNOWN, "10.1.1.1");
    for (int i = 0; i < CLoginFailureLimiter::MAX_FAILURES; ++i)
        EXPECT_FALSE(Identify(harness->Context(), L"alice", L"guess"));
    EXPECT_EQ(5, m_logger.Count(std::wstring(REJECTION)));
    ASSERT_EQ(1, m_logger.Count(std::wstring(TOO_MANY)));
    int at = m_logger.Find(TOO_MANY);
    EXPECT_EQ(IBaseLogger::SEV_WARNING, m_logger.SeverityOf(static_cast<size_t>(at)));
    EXPECT_EQ(L"alice", m_logger.Parameter(static_cast<size_t>(at), L"User Name"));

    // Refused even with the right password, on every path, without a new record.
    EXPECT_FALSE(Identify(harness->Context(), L"alice", L"secret-a"));
    CURLParamsMap parameters;
    const char query[] = "username=alice&password=secret-a";
    parameters.FromBuffer(query, static_cast<int>(strlen(query)));
    EXPECT_FALSE(m_hub->CheckForUserIdentificationQueryParameters(*harness->Context(), parameters));
    EXPECT_EQ(5, m_logger.Count(std::wstring(REJECTION)));
    EXPECT_EQ(1, m_logger.Count(std::wstring(TOO_MANY)));
    EXPECT_EQ("-", Users(harness->Context()));

    // Another address, or another user from the same address, is not blocked.
    auto other = Accepted(ECF_UNKNOWN, "10.1.1.2");
    // The block is kept for the pair of address and name, so changing either half is enough to get
    // in.
    EXPECT_TRUE(Identify(other->Context(), L"alice", L"secret-a"));
    EXPECT_TRUE(Identify(harness->Context(), L"bob", L"secret-b"));

    // The block ends after its time.
    CManualClock::Advance(static_cast<long long>(CLoginFailureLimiter::BLOCK_TIME) - 1000);
    EXPECT_FALSE(Identify(harness->Context(), L"alice", L"secret-a"));
    CManualClock::Advance(1000);
    EXPECT_TRUE(Identify(harness->Context(), L"alice", L"secret-a"));
    // Alice's success removed her entry, and bob never had one, so nothing is left.
    EXPECT_EQ(0, limiter->GetNumEntries());
}

// Three rounds of four failures make twelve in all, more than twice the limit, with no time
// passing. No block may come, because the success after each four sets the pair back to zero.
TEST_F(HubIdentification, SuccessClearsThePairsFailures)
{
    auto harness = Accepted(ECF_UNKNOWN, "10.2.2.2");
    for (int round = 0; round < 3; ++round)
    {
        for (int i = 0; i < CLoginFailureLimiter::MAX_FAILURES - 1; ++i)
            EXPECT_FALSE(Identify(harness->Context(), L"alice", L"guess"));
        EXPECT_TRUE(Identify(harness->Context(), L"alice", L"secret-a"));
    }
    EXPECT_FALSE(m_logger.Has(std::wstring(TOO_MANY)));
}

TEST_F(HubIdentification, NamesSprayedFromOneAddressLockTheAddress)
{
    auto harness = Accepted(ECF_UNKNOWN, "10.4.4.4");
    // Every name is tried once, so no pair comes near five failures and the count of the address
    // has to be what triggers. The ten attempts beyond the limit show that the block is logged
    // once.
    for (int i = 0; i < CLoginFailureLimiter::MAX_ADDRESS_FAILURES + 10; ++i)
        EXPECT_FALSE(Identify(harness->Context(), L"name" + std::to_wstring(i), L"guess"));
    ASSERT_EQ(1, m_logger.Count(std::wstring(L"Too many failed logins from the address")));
    // Checked no more: every name is refused from there, even with its password (the
    // rejection records themselves are bounded per peer).
    EXPECT_LE(m_logger.Count(std::wstring(REJECTION)), CLoginFailureLimiter::MAX_ADDRESS_FAILURES);
    // Alice has not failed from here before; she is refused because the block covers the whole
    // address.
    EXPECT_FALSE(Identify(harness->Context(), L"alice", L"secret-a"));
    EXPECT_EQ("-", Users(harness->Context()));
    // The neighbouring address is unaffected, so the lock does not spread to a range.
    auto other = Accepted(ECF_UNKNOWN, "10.4.4.5");
    EXPECT_TRUE(Identify(other->Context(), L"alice", L"secret-a"));
    CManualClock::Advance(static_cast<long long>(CLoginFailureLimiter::BLOCK_TIME));
    EXPECT_TRUE(Identify(harness->Context(), L"alice", L"secret-a"));
}

// Drives the limiter without a hub. The caller passes the time in microseconds to each call, so
// windows and blocks can be tested to the microsecond without a clock.
TEST(LoginFailureLimiter, WindowBlockAndMemoryBounds)
{
    using L = CLoginFailureLimiter;
    CLoginFailureLimiter limiter;
    const unsigned long long start = 1000000000ULL;
    const unsigned long long window = L::FAILURE_WINDOW;
    // Four failures, the window passes, four more: never blocked.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(L::LB_NONE, limiter.RecordFailure("a", L"u", start + i));
    // The first of these comes exactly one window after the first failure, which no longer counts
    // then. Were it still counted, this would be the fifth and start a block.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(L::LB_NONE, limiter.RecordFailure("a", L"u", start + window + i));
    EXPECT_FALSE(limiter.IsBlocked("a", L"u", start + window + 10));
    // The fifth within the window starts one block, reported once.
    EXPECT_EQ(L::LB_USER, limiter.RecordFailure("a", L"u", start + window + 10));
    EXPECT_TRUE(limiter.IsBlocked("a", L"u", start + window + 11));
    // A failure during the block reports nothing new and does not move the end: the time computed
    // below starts from the fifth failure at offset 10, not from this one at 12.
    EXPECT_EQ(L::LB_NONE, limiter.RecordFailure("a", L"u", start + window + 12));
    EXPECT_FALSE(limiter.IsBlocked("a", L"v", start + window + 11));
    EXPECT_FALSE(limiter.IsBlocked("b", L"u", start + window + 11));
    const unsigned long long unblocked = start + window + 10 + L::BLOCK_TIME;
    // The block covers the last microsecond before its end but not the end itself.
    EXPECT_TRUE(limiter.IsBlocked("a", L"u", unblocked - 1));
    EXPECT_FALSE(limiter.IsBlocked("a", L"u", unblocked));
    // After the block the count starts again.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(L::LB_NONE, limiter.RecordFailure("a", L"u", unblocked + i));

    // Never more than the cap are kept, the least recently touched going first.
    CLoginFailureLimiter bounded;
    const int extra = 50;
    // The numbers run past what an IP address allows, which does not matter here: the limiter gets
    // the address as text and the test needs distinct keys.
    auto address = [](int i) { return "10.0.0." + std::to_string(i); };
    // Gives each pair one failure, a microsecond after the one before, so the order of age is the
    // order of i and 50 entries more than the cap have to make room.
    for (int i = 0; i < L::MAX_ENTRIES + extra; ++i)
        bounded.RecordFailure(address(i), L"u", start + static_cast<unsigned long long>(i));
    // Pairs and addresses are kept in separate sets, and the cap holds for both.
    EXPECT_LE(bounded.GetNumEntries(), L::MAX_ENTRIES);
    EXPECT_LE(bounded.GetNumAddressEntries(), L::MAX_ENTRIES);
    // The oldest pair was forgotten (four more failures do not block it), the newest was not.
    const unsigned long long later = start + 100000;
    // The newest pair still has its one failure, so four more make five and block it. The oldest
    // lost its one when it was dropped, so it stands at four and stays free.
    for (int i = 0; i < 4; ++i)
    {
        bounded.RecordFailure(address(0), L"u", later + i);
        bounded.RecordFailure(address(L::MAX_ENTRIES + extra - 1), L"u", later + i);
    }
    EXPECT_FALSE(bounded.IsBlocked(address(0), L"u", later + 10));
    EXPECT_TRUE(bounded.IsBlocked(address(L::MAX_ENTRIES + extra - 1), L"u", later + 10));
    // Entries whose window and block are over go.
    bounded.RecordFailure("late", L"u", start + 10 * window);
    EXPECT_EQ(1, bounded.GetNumEntries());
    EXPECT_EQ(1, bounded.GetNumAddressEntries());
}

// A block tells its seconds left, rounded up, for the pair and for every name of a blocked
// address; the page and the record say it in one sentence.
TEST(LoginFailureLimiter, ABlockTellsItsSecondsLeft)
{
    using L = CLoginFailureLimiter;
    CLoginFailureLimiter limiter;
    const unsigned long long start = 1000000000ULL;
    EXPECT_EQ(0, limiter.GetBlockSecondsLeft("a", L"u", start));
    // All failures carry the same time, so the block runs from start to exactly 60 seconds later.
    for (int i = 0; i < L::MAX_FAILURES; ++i)
        limiter.RecordFailure("a", L"u", start);
    EXPECT_EQ(60, limiter.GetBlockSecondsLeft("a", L"u", start));
    // There are 1,000,001 microseconds left, just over one second, which rounds up to 2. With a
    // single microsecond left, the next line still gets 1, so 0 is kept for no block.
    EXPECT_EQ(2, limiter.GetBlockSecondsLeft("a", L"u", start + L::BLOCK_TIME - 1000001));
    EXPECT_EQ(1, limiter.GetBlockSecondsLeft("a", L"u", start + L::BLOCK_TIME - 1));
    EXPECT_EQ(0, limiter.GetBlockSecondsLeft("a", L"u", start + L::BLOCK_TIME));
    EXPECT_EQ(0, limiter.GetBlockSecondsLeft("a", L"v", start));
    EXPECT_EQ(0, limiter.GetBlockSecondsLeft("b", L"u", start));
    // The address's block holds for names that never failed; the later of the two counts.
    const unsigned long long later = start + 30000000ULL;
    for (int i = 0; i < L::MAX_ADDRESS_FAILURES; ++i)
        limiter.RecordFailure("a", L"n" + std::to_wstring(i), later);
    EXPECT_EQ(60, limiter.GetBlockSecondsLeft("a", L"never", later));
    // The pair alone would have 30 seconds left, but the address holds it for 60, and the longer
    // wait is the one told.
    EXPECT_EQ(60, limiter.GetBlockSecondsLeft("a", L"u", later));

    // Without a block kind the sentence is the one for the address. The number 1 takes the
    // singular.
    EXPECT_EQ("Logins from this address are paused for 60 seconds.", L::PauseText(60));
    EXPECT_EQ("Logins from this address are paused for 1 second.", L::PauseText(1));
}

// A pause tells which block holds it, the one that ends later (the address's when both end
// together), and says so: the name's from the address, or the whole address's.
TEST(LoginFailureLimiter, APauseSaysWhetherTheNameOrTheAddressIsBlocked)
{
    using L = CLoginFailureLimiter;
    const unsigned long long start = 1000000000ULL;
    const unsigned long long second = 1000000ULL;
    // One question to the limiter, asked for an address and a name at a given time, with the block
    // that should be named and its seconds.
    struct SCase
    {
        const char* m_szAddress;
        const wchar_t* m_wszUser;
        unsigned long long m_ullAt;
        L::EBlock m_eBlock;
        int m_iSeconds;
    };
    CLoginFailureLimiter limiter;
    // Works on the limiter by reference, so the second call sees the failures recorded after the
    // first. Asking changes nothing that later rows depend on.
    auto check = [&](const std::vector<SCase>& cases) {
        for (const SCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_szAddress) + " at " + std::to_string((c.m_ullAt - start) / second));
            // Starts at a value no answer can have, so a row expecting 0 fails unless GetBlock
            // really writes it.
            int seconds = -1;
            EXPECT_EQ(c.m_eBlock, limiter.GetBlock(c.m_szAddress, c.m_wszUser, c.m_ullAt, seconds));
            EXPECT_EQ(c.m_iSeconds, seconds);
            // The seconds are those of the pair's pause.
            EXPECT_EQ(c.m_iSeconds, limiter.GetBlockSecondsLeft(c.m_szAddress, c.m_wszUser, c.m_ullAt));
        }
    };
    for (int i = 0; i < L::MAX_FAILURES; ++i)
        limiter.RecordFailure("a", L"u", start);
    // "b": the name's failures are the ones that block the address as well.
    for (int i = 0; i < L::MAX_ADDRESS_FAILURES - L::MAX_FAILURES; ++i)
        limiter.RecordFailure("b", L"n" + std::to_wstring(i), start);
    // The address has all but five of its failures from the other names. The fifth failure of this
    // name completes both counts at the same time, so both blocks end together and the tie goes to
    // the address.
    for (int i = 0; i < L::MAX_FAILURES; ++i)
        limiter.RecordFailure("b", L"u", start);
    // "c": the name's block is longer than the address's that follows it.
    limiter.SetBlockTime(120 * second);
    for (int i = 0; i < L::MAX_FAILURES; ++i)
        limiter.RecordFailure("c", L"u", start);
    limiter.SetBlockTime(L::BLOCK_TIME);
    // Together with the five failures above these reach the address's limit exactly.
    for (int i = 0; i < L::MAX_ADDRESS_FAILURES - L::MAX_FAILURES; ++i)
        limiter.RecordFailure("c", L"n" + std::to_wstring(i), start);
    // The last row asks at the moment the address's block is over: of the name's 120 seconds 60
    // are left, and the answer changes to the name.
    check({
        {"a", L"u", start, L::LB_USER, 60},                // the name's alone
        {"a", L"v", start, L::LB_NONE, 0},                 // no other name's
        {"d", L"u", start, L::LB_NONE, 0},                 // nor another address's
        {"b", L"u", start, L::LB_ADDRESS, 60},             // both end together
        {"b", L"v", start + L::BLOCK_TIME - 1, L::LB_ADDRESS, 1},
        {"c", L"u", start, L::LB_USER, 120},               // the name's ends later
        {"c", L"v", start, L::LB_ADDRESS, 60},
        {"c", L"u", start + L::BLOCK_TIME, L::LB_USER, 60},
    });
    // "a": the address is blocked half way through the name's block, and ends later.
    const unsigned long long later = start + 30 * second;
    // New names fail 30 seconds after start, so the address is held until 90 seconds while the
    // first name's own block ends at 60.
    for (int i = 0; i < L::MAX_ADDRESS_FAILURES; ++i)
        limiter.RecordFailure("a", L"m" + std::to_wstring(i), later);
    // Now the address is named for the user blocked earlier and for the one that was free before.
    // At the end of its block both are over, and the answer is none with 0 seconds.
    check({
        {"a", L"u", later, L::LB_ADDRESS, 60},
        {"a", L"v", later, L::LB_ADDRESS, 60},
        {"a", L"u", later + L::BLOCK_TIME - 1, L::LB_ADDRESS, 1},
        {"a", L"u", later + L::BLOCK_TIME, L::LB_NONE, 0},
    });

    EXPECT_EQ("Logins of this name from this address are paused for 60 seconds.", L::PauseText(60, L::LB_USER));
    EXPECT_EQ("Logins of this name from this address are paused for 1 second.", L::PauseText(1, L::LB_USER));
    EXPECT_EQ("Logins from this address are paused for 42 seconds.", L::PauseText(42, L::LB_ADDRESS));
}

// A user locked from one address stays locked however many failures follow under other names,
// from that address or from as many others as the cap holds.
TEST(LoginFailureLimiter, SprayedNamesNeverUnlockALockedUser)
{
    using L = CLoginFailureLimiter;
    const unsigned long long start = 1000000000ULL;
    // Fifty more than the cap, so with distinct addresses some entries have to be dropped.
    const int sprayed = L::MAX_ENTRIES + 50;
    for (bool oneAddress : {true, false})
    {
        SCOPED_TRACE(oneAddress ? "names sprayed from the locked address" : "names sprayed from other addresses");
        CLoginFailureLimiter limiter;
        // Moves on by a microsecond per attempt. That makes alice's entry the least recently
        // touched, the first to go by age alone, while her block is still far from its end.
        unsigned long long now = start;
        for (int i = 1; i < L::MAX_FAILURES; ++i)
            EXPECT_EQ(L::LB_NONE, limiter.RecordFailure("10.9.9.9", L"alice", now++));
        EXPECT_EQ(L::LB_USER, limiter.RecordFailure("10.9.9.9", L"alice", now++));
        int addressBlocks = 0;
        for (int i = 0; i < sprayed; ++i)
        {
            // Splits the counter over the last two parts to get a different address per attempt:
            // 503 gives 2 and 3.
            std::string from = oneAddress ? "10.9.9.9" : "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            // The comparison adds 1 when this very failure blocked an address and 0 otherwise.
            addressBlocks += limiter.RecordFailure(from, L"name" + std::to_wstring(i), now++) == L::LB_ADDRESS;
        }
        EXPECT_TRUE(limiter.IsBlocked("10.9.9.9", L"alice", now));
        EXPECT_LE(limiter.GetNumEntries(), L::MAX_ENTRIES);
        EXPECT_LE(limiter.GetNumAddressEntries(), L::MAX_ENTRIES);
        if (oneAddress)
        {
            // The address locked itself once, after its own count of failures; the names it
            // tried after that were not even kept.
            EXPECT_EQ(1, addressBlocks);
            EXPECT_TRUE(limiter.IsBlocked("10.9.9.9", L"bob", now));
            // Alice used up five of the address's failures, so the lock came after the limit less
            // five further names. Those names and alice herself are the entries kept.
            EXPECT_EQ(L::MAX_ADDRESS_FAILURES - L::MAX_FAILURES + 1, limiter.GetNumEntries());
            // Even now her name is free elsewhere, so spraying cannot lock a user out everywhere.
            EXPECT_FALSE(limiter.IsBlocked("10.7.7.7", L"alice", now));
        }
        else
        {
            // Each of these addresses failed once, so none came near its limit.
            EXPECT_EQ(0, addressBlocks);
            EXPECT_FALSE(limiter.IsBlocked("10.9.9.9", L"bob", now));
        }
        // Both blocks end after their time.
        EXPECT_FALSE(limiter.IsBlocked("10.9.9.9", L"alice", now + L::BLOCK_TIME));
    }
}

// ---- HTTP paths ----

TEST_F(HubIdentification, BasicAuthorizationHeader)
{
    struct SCase
    {
        const char* m_szCredentials;
        bool m_bAccepted;
    };
    const SCase cases[] = {
        {"alice:secret-a", true},
        {"alice:wrong-pw", false},
        {"bob:secret-b", true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szCredentials);
        m_logger.Clear();
        auto harness = Accepted(ECF_HTTP);
        harness->Context()->GetHttpReadContext()->m_sAuthorization = "Basic " + Base64(c.m_szCredentials);
        EXPECT_EQ(c.m_bAccepted, m_hub->CheckForUserAuthenticationHeader(*harness->Context(), "GET"));
        EXPECT_EQ(c.m_bAccepted ? "users" : "-", Users(harness->Context()));
        EXPECT_EQ(!c.m_bAccepted, m_logger.Has(std::wstring(REJECTION)));
        EXPECT_FALSE(m_logger.Has(std::string("secret-")));
        EXPECT_FALSE(m_logger.Has(std::string("wrong-pw")));
    }
    // No header, or an unknown scheme: nothing.
    auto harness = Accepted(ECF_HTTP);
    // A missing header and an unknown scheme both count as no attempt: the answer is false and no
    // user is added.
    EXPECT_FALSE(m_hub->CheckForUserAuthenticationHeader(*harness->Context(), "GET"));
    harness->Context()->GetHttpReadContext()->m_sAuthorization = "Bearer abc";
    EXPECT_FALSE(m_hub->CheckForUserAuthenticationHeader(*harness->Context(), "GET"));
    EXPECT_EQ("-", Users(harness->Context()));
}

namespace
{

// A Digest Authorization value answering a nonce the server issued, for the password.
std::string DigestHeader(const std::string& user, const std::string& password, const std::string& nonce)
{
    SHttpAuthorization fields;
    fields.m_ehatType = EHAT_DIGEST;
    fields.m_sUserName = user;
    // The realm the server uses when the request names no host, as in most of the Digest tests
    // here.
    fields.m_sRealm = "user";
    fields.m_sNonce = nonce;
    fields.m_sUri = "/";
    fields.m_sQop = "auth";
    fields.m_sNc = "00000001";
    fields.m_sCNonce = "0a4f113b";
    std::string response;
    // The method is part of the hash and has to be the one the tests pass to the hub.
    fields.GetPasswordDigest("GET", password, response);
    return "Digest username=\"" + user + "\", realm=\"user\", nonce=\"" + nonce +
           "\", uri=\"/\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"";
}

// The nonce of a fresh Digest challenge.
std::string FreshNonce()
{
    char line[512] = {};
    int length = mu::PrintAuthReqLine(line, sizeof(line), EHAT_DIGEST, "user");
    std::string text(line, length > 0 ? static_cast<size_t>(length) : 0);
    size_t at = text.find("nonce=\"");
    if (at == std::string::npos)
        return std::string();
    // Skips the seven characters up to and including the opening quote.
    at += 7;
    return text.substr(at, text.find('"', at) - at);
}

// The same kind of nonce, issued just over its lifetime before (the nonce starts with the issue
// time, eight bytes, least significant first, in hex).
std::string StaleNonce(const std::string& fresh)
{
    unsigned long long issued = 0;
    // Runs from the last byte to the first because the least significant comes first: a nonce
    // beginning with 02 01 and then zeros gives 0x0102, or 258.
    for (int i = 7; i >= 0; --i)
        issued = (issued << 8) | std::stoull(fresh.substr(static_cast<size_t>(2 * i), 2), nullptr, 16);
    // One second beyond the lifetime, so the time the test itself takes cannot matter.
    issued -= SHttpAuthorization::NONCE_LIFETIME + 1000000ULL;
    std::string stale;
    mu::MakeDigestNonce(issued, stale);
    return stale;
}

// The request line of a GET of the target has been read; its headers are still to come.
bool StartRequest(CContextHarness& harness, const std::string& target)
{
    harness.Feed("GET " + target + " HTTP/1.1\r\n");
    return harness.Context()->GetHTTPRequestURL() == target;
}

} // namespace

TEST_F(HubIdentification, DigestAuthorizationHeader)
{
    std::string nonce = FreshNonce();
    // 48 hex digits are 24 bytes, the first eight of them the issue time that StaleNonce reads.
    ASSERT_EQ(48u, nonce.size());
    struct SCase
    {
        const char* m_szUser;
        const char* m_szPassword;
        bool m_bFreshNonce;
        bool m_bAccepted;
        // The limiter's entries after the request: 1 when the attempt counted as a failed login, 0
        // when it was accepted or not judged.
        int m_iCountedFailures;
    };
    const SCase cases[] = {
        {"alice", "secret-a", true, true, 0},
        {"alice", "wrong-pw", true, false, 1},
        {"alice", "secret-a", false, false, 0}, // stale nonce: no verdict on the password
        {"bob", "secret-b", true, false, 1},    // only a hash is kept: never by Digest
        {"carol", "x", true, false, 1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_szUser) + "/" + c.m_szPassword + (c.m_bFreshNonce ? "" : "/stale"));
        CLoginFailureLimiter* limiter = m_hub->GetLoginFailureLimiter();
        auto harness = Accepted(ECF_HTTP, "10.3.3.3");
        ASSERT_TRUE(StartRequest(*harness, "/"));
        harness->Context()->GetHttpReadContext()->m_sAuthorization =
            DigestHeader(c.m_szUser, c.m_szPassword, c.m_bFreshNonce ? nonce : StaleNonce(nonce));
        EXPECT_EQ(c.m_bAccepted, m_hub->CheckForUserAuthenticationHeader(*harness->Context(), "GET"));
        EXPECT_EQ(c.m_bAccepted ? "users" : "-", Users(harness->Context()));
        EXPECT_EQ(c.m_iCountedFailures, limiter->GetNumEntries());
        // Clears the pair's entry, since the limiter outlives the row. Otherwise the wrong
        // password would still be counted when the stale nonce expects 0.
        limiter->RecordSuccess("10.3.3.3", std::wstring(c.m_szUser, c.m_szUser + strlen(c.m_szUser)));
    }
    // The right answer for another request target, or another realm, is refused.
    {
        auto other = Accepted(ECF_HTTP, "10.3.3.5");
        ASSERT_TRUE(StartRequest(*other, "/other"));
        // The header was computed for the root target while the request asks for another, so an
        // answer overheard for one page does not open a different one.
        other->Context()->GetHttpReadContext()->m_sAuthorization = DigestHeader("alice", "secret-a", nonce);
        EXPECT_FALSE(m_hub->CheckForUserAuthenticationHeader(*other->Context(), "GET"));
        auto elsewhere = Accepted(ECF_HTTP, "10.3.3.5");
        ASSERT_TRUE(StartRequest(*elsewhere, "/"));
        // A host in the request changes the realm the server expects, and the header still names
        // the one without a host.
        elsewhere->Context()->GetHttpReadContext()->m_sHost = "elsewhere:12654";
        elsewhere->Context()->GetHttpReadContext()->m_sAuthorization = DigestHeader("alice", "secret-a", nonce);
        EXPECT_FALSE(m_hub->CheckForUserAuthenticationHeader(*elsewhere->Context(), "GET"));
        EXPECT_EQ("-", Users(other->Context()));
        EXPECT_EQ("-", Users(elsewhere->Context()));
        m_hub->GetLoginFailureLimiter()->RecordSuccess("10.3.3.5", L"alice");
    }
    // Digest failures are limited too: a blocked pair is refused with the right answer.
    auto harness = Accepted(ECF_HTTP, "10.3.3.4");
    ASSERT_TRUE(StartRequest(*harness, "/"));
    // The fifth wrong answer starts the block. None of the rows above reached five, so the log
    // holds a single limiter record.
    for (int i = 0; i < CLoginFailureLimiter::MAX_FAILURES; ++i)
    {
        harness->Context()->GetHttpReadContext()->m_sAuthorization = DigestHeader("alice", "wrong-pw", nonce);
        EXPECT_FALSE(m_hub->CheckForUserAuthenticationHeader(*harness->Context(), "GET"));
    }
    EXPECT_EQ(1, m_logger.Count(std::wstring(TOO_MANY)));
    harness->Context()->GetHttpReadContext()->m_sAuthorization = DigestHeader("alice", "secret-a", nonce);
    EXPECT_FALSE(m_hub->CheckForUserAuthenticationHeader(*harness->Context(), "GET"));
}

TEST_F(HubIdentification, SessionCookieAddsItsUser)
{
    // The cookie is made through the hub's own store, as the value has to be one the server
    // issued.
    std::string cookie;
    m_hub->GetUserSessionCookies()->CreateCookie(cookie, L"alice");
    ASSERT_FALSE(cookie.empty());
    auto harness = Accepted(ECF_HTTP);
    // Another cookie stands in front, so the session cookie must be found by its name and not by
    // its place.
    harness->Context()->GetHttpReadContext()->m_sCookie = "theme=dark; usid=" + cookie;
    m_hub->CheckUserSessionCookie(*harness->Context());
    EXPECT_EQ("users", Users(harness->Context()));
    EXPECT_EQ(L"alice", harness->Context()->GetTitle());

    auto stranger = Accepted(ECF_HTTP);
    // A value of plausible form that was not issued is ignored and leaves the connection without a
    // channel.
    stranger->Context()->GetHttpReadContext()->m_sCookie = "usid=AAAAAAAAAAAAAAAA";
    m_hub->CheckUserSessionCookie(*stranger->Context());
    EXPECT_EQ("-", Users(stranger->Context()));
    EXPECT_FALSE(m_hub->HandleCookieMonitorIdentification(*stranger->Context(), "AAAAAAAAAAAAAAAA"));
    // The same connection, refused a moment ago, takes the issued cookie; here the value is passed
    // directly instead of being read from the header.
    EXPECT_TRUE(m_hub->HandleCookieMonitorIdentification(*stranger->Context(), cookie));
    EXPECT_EQ("users", Users(stranger->Context()));
}

TEST_F(HubIdentification, RefusedIdentificationMessageOverHttpAnswersWithThePage)
{
    auto harness = Accepted(ECF_HTTP);
    // Marks the connection as one with a request to answer. That is why the refusal below returns
    // true: the error page has been sent and the caller has nothing left to do.
    harness->Context()->GetHttpReadContext()->m_iHTTPKind = SHttpReadContext::HK_GET;
    EXPECT_TRUE(Identify(harness->Context(), L"alice", L"wrong"));
    EXPECT_NE(std::string::npos, harness->Connection()->TakeSent().find("Invalid user name or password"));
    EXPECT_TRUE(Identify(harness->Context(), L"alice", L"secret-a"));
    EXPECT_NE(std::string::npos, harness->Connection()->TakeSent().find("user_menu"));
}

TEST_F(HubIdentification, LoginFormAnswersAfterADelay)
{
    auto harness = Accepted(ECF_HTTP);
    // The blanks around the name and the password are dropped before the check, or this login
    // would fail. The empty last argument leaves the target to the server, which then picks the
    // user menu.
    ASSERT_TRUE(m_hub->ScheduleUserLogin(*harness->Context(), " alice ", "secret-a ", ""));
    // The answer is due later and is sent from Poll, so the wait has to call it itself. It looks
    // without taking and stops at the closing tag, so the page is complete when it is taken below.
    ASSERT_TRUE(WaitUntil([&]() {
        m_hub->Poll();
        return harness->Connection()->Sent().find("</html>") != std::string::npos;
    }, 5000));
    std::string sent = harness->Connection()->TakeSent();
    EXPECT_EQ(0u, sent.find("HTTP/1.1 200 OK\r\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("Set-Cookie: usid=")) << sent;
    EXPECT_NE(std::string::npos, sent.find("; Path=/; HttpOnly; SameSite=Lax\r\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("content='1;url=/user_menu'")) << sent;
    EXPECT_NE(std::string::npos, sent.find("User Login Successful")) << sent;
    // The user goes with the cookie, not with the connection that the next request may come
    // over for someone else.
    EXPECT_EQ("-", Users(harness->Context()));
    size_t at = sent.find("Set-Cookie: usid=");
    ASSERT_NE(std::string::npos, at);
    at += std::strlen("Set-Cookie: usid=");
    std::wstring named;
    // Cuts the value out between the equals sign and the next semicolon and asks the cookie store
    // who it belongs to, so the cookie sent is proven to work and not just to be there.
    EXPECT_TRUE(m_hub->GetUserSessionCookies()->RevalidateCookie(sent.substr(at, sent.find(';', at) - at), named));
    EXPECT_EQ(L"alice", named);

    // A failure refreshes to the target as posted, which cannot leave its attribute.
    auto other = Accepted(ECF_HTTP);
    // The quote would end the attribute and the rest would open a tag. Escaped, it becomes
    // /x&#39;&gt;&lt;script&gt; and the quote after it is the attribute's own.
    ASSERT_TRUE(m_hub->ScheduleUserLogin(*other->Context(), "alice", "wrong-pw", "/x'><script>"));
    ASSERT_TRUE(WaitUntil([&]() {
        m_hub->Poll();
        return other->Connection()->Sent().find("</html>") != std::string::npos;
    }, 5000));
    sent = other->Connection()->TakeSent();
    EXPECT_NE(std::string::npos, sent.find("User Login Failure!")) << sent;
    EXPECT_NE(std::string::npos, sent.find("url=/x&#39;&gt;&lt;script&gt;'")) << sent;
    EXPECT_EQ(std::string::npos, sent.find("<script>")) << sent;
    EXPECT_EQ(std::string::npos, sent.find("wrong-pw"));
    EXPECT_FALSE(m_logger.Has(std::string("wrong-pw")));
    EXPECT_FALSE(m_logger.Has(std::string("secret-a")));
}

// The challenge is sent later from Poll, and its realm is built from the host the client named.
TEST_F(HubIdentification, DelayedChallengeNamesTheHostWithoutItsPort)
{
    struct SCase
    {
        const char* m_szHost;
        const char* m_szRealm;
    };
    // The port is cut off the first host. An empty host, and one with a quote that would end the
    // realm early, both fall back to the bare realm.
    const SCase cases[] = {
        {"192.168.1.20:8080", "realm=\"user@192.168.1.20\""},
        {"", "realm=\"user\""},
        {"evil\"host", "realm=\"user\""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szHost);
        auto harness = Accepted(ECF_HTTP);
        // The delayed answer reaches a connection through this set, as the last part shows, so the
        // context has to be in it before the wait and is taken out at the end of the round.
        m_hub->GetConnectionsSet()->AddConnectionContext(harness->Context());
        harness->Context()->GetHttpReadContext()->m_sHost = c.m_szHost;
        ASSERT_TRUE(m_hub->ScheduleRequestUserAuthenticationFromHttpClient(*harness->Context()));
        ASSERT_TRUE(WaitUntil([&]() {
            m_hub->Poll();
            return !harness->Connection()->Sent().empty();
        }, 5000));
        std::string sent = harness->Connection()->TakeSent();
        EXPECT_NE(std::string::npos, sent.find(" 401 ")) << sent;
        EXPECT_NE(std::string::npos, sent.find(c.m_szRealm)) << sent;
        // bob's hashed password makes the challenge Basic.
        EXPECT_NE(std::string::npos, sent.find("Basic realm")) << sent;
        m_hub->GetConnectionsSet()->ReleaseConnectionContext(harness->Context());
    }
    // Clear passwords only: Digest is offered. A connection that is gone is not answered.
    m_hub->GetAccessPermissionTables()->RemoveUserEntry(1);
    auto harness = Accepted(ECF_HTTP);
    m_hub->GetConnectionsSet()->AddConnectionContext(harness->Context());
    auto gone = Accepted(ECF_HTTP);
    m_hub->GetConnectionsSet()->AddConnectionContext(gone->Context());
    ASSERT_TRUE(m_hub->ScheduleRequestUserAuthenticationFromHttpClient(*gone->Context()));
    // Taken out of the set while its challenge is still pending. The harness keeps the object, so
    // the test can look afterwards whether anything was sent to it.
    m_hub->GetConnectionsSet()->ReleaseConnectionContext(gone->Context());
    ASSERT_TRUE(m_hub->ScheduleRequestUserAuthenticationFromHttpClient(*harness->Context()));
    ASSERT_TRUE(WaitUntil([&]() {
        m_hub->Poll();
        return !harness->Connection()->Sent().empty();
    }, 5000));
    std::string sent = harness->Connection()->Sent();
    EXPECT_NE(std::string::npos, sent.find("Digest realm=\"user\"")) << sent;
    EXPECT_TRUE(gone->Connection()->Sent().empty());
    m_hub->GetConnectionsSet()->ReleaseConnectionContext(harness->Context());
}

// ---- A real TCP connection ----

namespace
{

// Runs the hub with a listening server and an input thread. Messages are handled on that thread
// while the test runs on its own, so results have to be waited for.
class HubIdentificationTcp : public hubtest::CHubTest
{
protected:
    void SetUp() override
    {
        // The base class comes first, because the lines below already use the hub.
        hubtest::CHubTest::SetUp();
        SetUsers(m_pHub->GetAccessPermissionTables());
        ASSERT_TRUE(m_pHub->StartServer(&m_provider, "127.0.0.1", m_tcpPort.Port(), m_udpPort.Port()));
        ASSERT_EQ(1, m_pHub->StartInputThreads(&m_listener, 1));
    }

    testsupport::CReservedPort m_tcpPort;
    testsupport::CReservedPort m_udpPort;
};

std::string IdentificationMessage(const std::wstring& user, const std::wstring& password)
{
    CMonitorIdentification identification = Identity(user, password);
    std::string text;
    // The hub's own serializer writes the message, so the test sends what a real monitor would.
    mu::CreateXMLMessageString(identification, text);
    return text;
}

// Reads what arrives on the socket until the text appears or the time is up.
std::string ReadUntil(int fd, const std::string& wanted, int milliseconds)
{
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline && received.find(wanted) == std::string::npos)
    {
        pollfd ready{fd, POLLIN, 0};
        // Waits 50 milliseconds at most, so that the deadline is looked at again even when nothing
        // arrives.
        if (poll(&ready, 1, 50) == 1)
        {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            // Zero means that the other side closed and a negative value is an error; either way
            // no more will come.
            if (n <= 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    return received;
}

// A connected TCP socket of the test's own that it can read from.
int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Makes one call and reports false if it took fewer bytes, which is enough for the short messages
// here. MSG_NOSIGNAL turns a closed peer into a failed call instead of a signal that would end the
// test program.
bool SendAll(int fd, const std::string& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

} // namespace

// Label "threads": HubIdentificationTcp.*
TEST_F(HubIdentificationTcp, IdentificationMessageGetsTheMonitorIdentifier)
{
    CMonitorChannelsMap* monitors = m_pHub->GetMonitorChannelsMap();
    int wrong = Connect(m_tcpPort.Port());
    ASSERT_GE(wrong, 0);
    ASSERT_TRUE(SendAll(wrong, IdentificationMessage(L"alice", L"wrong-pw")));
    // The message is handled on the input thread. Waiting for the record makes sure the refusal
    // has happened before the monitors are counted.
    ASSERT_TRUE(WaitUntil([&]() { return m_logger.Has(std::wstring(REJECTION)); }));
    EXPECT_EQ(0, monitors->GetNumMonitors());

    int right = Connect(m_tcpPort.Port());
    ASSERT_GE(right, 0);
    ASSERT_TRUE(SendAll(right, IdentificationMessage(L"alice", L"secret-a")));
    // Waits for the closing tag, so the checks below see the whole message. The identifier is 1
    // because the refused connection did not use one up.
    std::string received = ReadUntil(right, "</vuz:Message>", 10000);
    EXPECT_NE(std::string::npos, received.find("Set Monitor ID")) << received;
    EXPECT_NE(std::string::npos, received.find("<vuz:MonitorID>1</vuz:MonitorID>")) << received;
    EXPECT_EQ(1, monitors->GetNumMonitors());
    // The refused connection got nothing.
    EXPECT_EQ(std::string::npos, ReadUntil(wrong, "Set Monitor ID", 200).find("Set Monitor ID"));
    EXPECT_FALSE(m_logger.Has(std::string("wrong-pw")));
    EXPECT_FALSE(m_logger.Has(std::string("secret-a")));

    // The monitor goes with its connection.
    close(right);
    // The server notices the closed socket on its own thread, so the count falls to zero a little
    // later.
    EXPECT_TRUE(WaitUntil([&]() { return monitors->GetNumMonitors() == 0; }));
    close(wrong);
}

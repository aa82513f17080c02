/*
 * Checks WHOIS lookups of network addresses, from the parsing of single answer lines to whole
 * lookups over loopback TCP. The parsing, referral and country tests call static functions and
 * need no server. The fixture tests start stub servers with threads of their own, name one as the
 * root server and ask the map for an address, so that connecting, following referrals and storing
 * results really happen; the stubs record their queries, which lets a test count them. The stubs
 * bind port 43, so the process needs the right to use low ports, or the IsListening assertions
 * fail.
 */
#include "Network/AddressInformationMap.h"

#include <gtest/gtest.h>

#include "Network/NetworkInterfaces.h"
#include "Support/TcpTestSupport.h"

using namespace tcptest;

namespace
{

// A WHOIS server of the test's own on one loopback address, port 43: reads the query line
// and writes the answer the test chose for it, then closes (unless told to keep it open).
class CWhoisStub
{
public:
    // Gets the query without its line end and returns the whole answer. It is called on the stub's
    // thread, so a function that captures data should hold its own copy.
    typedef std::function<std::string(const std::string& query)> CAnswers;

    // Binds and listens before the thread starts, so once the constructor has returned,
    // connections to a listening stub are queued even if the thread is not running yet. A failure
    // is not reported here but through IsListening.
    CWhoisStub(const char* address, CAnswers answers, bool keepOpen = false)
        : m_sAddress(address), m_answers(std::move(answers)), m_bKeepOpen(keepOpen), m_bStop(false), m_bHold(false)
    {
        m_iSocket = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        // The stub usually closes connections first, which can leave them in TIME_WAIT; without
        // this option a repeated run could fail to bind the same address and port.
        setsockopt(m_iSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(43);
        inet_pton(AF_INET, address, &local.sin_addr);
        m_bListening = bind(m_iSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                       listen(m_iSocket, 16) == 0;
        m_thread = std::thread([this]() { Serve(); });
    }
    ~CWhoisStub()
    {
        m_bHold = false;
        m_bStop = true;
        // The thread uses the listening socket and m_vOpen without a lock, so both are touched
        // here only after it has ended.
        m_thread.join();
        close(m_iSocket);
        for (int peer : m_vOpen)
            close(peer);
    }

    bool IsListening() const { return m_bListening; }
    // While held, accepted queries wait for their answer.
    void Hold(bool hold) { m_bHold = hold; }
    // Returns a copy made under the lock, because the server thread may be appending at the same
    // moment.
    std::vector<std::string> Queries()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vQueries;
    }

private:
    // Serves one connection at a time: read the query line, record it, wait while held, answer,
    // then close or keep the connection.
    void Serve()
    {
        while (!m_bStop)
        {
            pollfd item = {m_iSocket, POLLIN, 0};
            // The wait of 20 milliseconds bounds how long the destructor waits for an idle thread.
            // A timeout (0) and an error (-1) both lead back to the stop check.
            if (poll(&item, 1, 20) <= 0)
                continue;
            int peer = accept(m_iSocket, nullptr, nullptr);
            if (peer < 0)
                continue;
            std::string line;
            char c;
            // Reads byte by byte up to the line feed. A peer that closes early or sends 1000
            // characters without a line end also ends the loop, and what came so far counts as the
            // query.
            while (line.size() < 1000 && recv(peer, &c, 1, 0) == 1 && c != '\n')
                line += c;
            // WHOIS queries end with CR LF; dropping the CR lets tests compare the bare address.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            {
                // Recorded before the hold and the answer, so a query can be seen while its answer
                // is still held back. The lock is released before that wait, so Queries() never
                // blocks on it.
                std::lock_guard<std::mutex> guard(m_mutex);
                m_vQueries.push_back(line);
            }
            // Stopping ends the wait as well, or the join in the destructor could hang.
            while (m_bHold && !m_bStop)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::string answer = m_answers(line);
            size_t sent = 0;
            while (sent < answer.size())
            {
                // A long answer may be taken in parts, hence the loop. MSG_NOSIGNAL turns a
                // connection closed by the client into an error result; without it SIGPIPE would
                // end the whole test process.
                ssize_t done = send(peer, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (done <= 0)
                    break;
                sent += static_cast<size_t>(done);
            }
            // Kept connections give the client no end of stream, so it has to end the query by
            // another rule. They are closed in the destructor.
            if (m_bKeepOpen)
                m_vOpen.push_back(peer);
            else
                close(peer);
        }
    }

    std::string m_sAddress;
    CAnswers m_answers;
    bool m_bKeepOpen;
    // Written by the test's thread and read by the server thread, hence atomic, like m_bHold.
    std::atomic<bool> m_bStop;
    std::atomic<bool> m_bHold;
    bool m_bListening;
    int m_iSocket;
    std::vector<int> m_vOpen;
    std::mutex m_mutex;
    // Guarded by m_mutex.
    std::vector<std::string> m_vQueries;
    std::thread m_thread;
};

// The loopback interface alone.
class CLoopbackInterfaces : public INetworkInterfaces
{
public:
    // Index 0 is the one valid index; for others the methods below give null, -1 or ENIT_UNKNOWN.
    int GetNumInterfaces() override { return 1; }
    const wchar_t* GetName(int index) override { return index == 0 ? L"lo" : nullptr; }
    const char* GetAddress(int index) override { return index == 0 ? "127.0.0.1" : nullptr; }
    const char* GetMask(int index) override { return index == 0 ? "255.0.0.0" : nullptr; }
    const char* GetBroadAddr(int index) override { return index == 0 ? "127.255.255.255" : nullptr; }
    int GetPriority(int index) override { return index == 0 ? 0 : -1; }
    ENetworkInterfaceType GetType(int index) override { return index == 0 ? ENIT_LOCALHOST : ENIT_UNKNOWN; }
    void SetChangesListener(INetworkAddressChangesListener*) override {}
    bool Update() override { return false; }
    bool EnableUpdate(bool) override { return false; }
};

// The real provider's connections with an interface list of the test's choice (none, or
// the loopback interface), so that queries reach the stubs on 127.0.0.0/8.
class CTestProvider : public INetworkConnectionsProvider
{
public:
    // Neither the real provider nor the interface list is owned, so both must outlive this object.
    // A null list is allowed and is what the fixture passes.
    CTestProvider(CSocketConnectionsProvider& real, INetworkInterfaces* interfaces)
        : m_scpReal(real), m_pniInterfaces(interfaces)
    {
    }
    // Only connection objects and the interface list have substance here. The remaining methods
    // return fixed, inert values.
    IInternetConnection* CreateConnectionObject() override { return m_scpReal.CreateConnectionObject(); }
    IConnectionsListener* AcceptConnections(const char*, int*, IConnectionProtocolManagement*) override
    {
        return nullptr;
    }
    IPacketsReceiver* AcceptPackets(const wchar_t*, const char*, int*, bool, IPacketParser*) override
    {
        return nullptr;
    }
    IPacketsSender* CreatePacketsSender() override { return nullptr; }
    void SetTextLogger(ITextLogger*) override {}
    int ReconnectNetwork() override { return 0; }
    bool IsNetworkActive() override { return true; }
    int GetExternalBufferingRequirements() override { return 0; }
    int UpdateLocalIPAddresses() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int, char*) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return m_pniInterfaces; }
    void GetDNSAddresses(const wchar_t*, const char*, CStringsVector&) override {}
    int GetInterfaceType() override { return 0; }

private:
    CSocketConnectionsProvider& m_scpReal;
    INetworkInterfaces* m_pniInterfaces;
};

class AddressInformationMapTest : public ::testing::Test, public CTcpFixtureBase
{
protected:
    // The real provider comes from the base class, which is constructed before the members, so the
    // reference is valid here.
    AddressInformationMapTest() : m_tpProvider(m_scpProvider, nullptr)
    {
        StartInput();
        m_aimMap.SetNetworkProvider(&m_tpProvider);
    }
    // Members are destroyed after this body, so StopInput runs while the map and its provider
    // still exist.
    ~AddressInformationMapTest() { StopInput(); }

    // Asks until the lookup has ended (generous bound).
    EAddressInfoEntryState LookupToEnd(const std::string& address, std::string& organisation, std::string& country)
    {
        // The wait of 30000 is only an upper bound. With a wait of 0 the same call returns at
        // once, even if the lookup is still pending.
        return m_aimMap.LookupAddress(address, 30000, organisation, country);
    }

    CTestProvider m_tpProvider;
    // Declared after the provider it points to, so it is destroyed first.
    CAddressInformationMap m_aimMap;
};

} // namespace

TEST(AddressInformationEntryTest, FieldValuesComeFromLinesThatBeginWithTheNameAndAColon)
{
    struct SCase
    {
        const char* m_szText;
        const char* m_szField;
        bool m_bFound;
        const char* m_szValue;
    };
    // The name must start a line, match in case and be followed directly by the colon. Blanks
    // around the value and a CR at its end are dropped, and the last line needs no line end. A
    // field with nothing after the colon counts as found, with an empty value.
    const SCase cases[] = {
        {"refer:        whois.example.net\n\nnext: x\n", "refer", true, "whois.example.net"},
        {"% comment\r\nOrgName:   Example Org  \r\nOrgId: EX\r\n", "OrgName", true, "Example Org"},
        {"country: DE", "country", true, "DE"},
        {"xcountry: FR\n", "country", false, ""},
        {"Country: FR\n", "country", false, ""},
        {"country : FR\n", "country", false, ""},
        {"remarks: see country: FR\n", "country", false, ""},
        {"netname:\n", "netname", true, ""},
        {"a\nwhois: whois.example.net\r", "whois", true, "whois.example.net"},
    };
    for (const SCase& test : cases)
    {
        // The preset text shows that a failed search leaves the output untouched.
        std::string value = "unchanged";
        EXPECT_EQ(test.m_bFound, CAddressInformationEntry::FindTextFieldValue(
                                     test.m_szText, static_cast<int>(strlen(test.m_szText)), test.m_szField, value))
            << test.m_szText;
        EXPECT_EQ(test.m_bFound ? std::string(test.m_szValue) : std::string("unchanged"), value) << test.m_szText;
    }
    // The length bounds the search.
    std::string value;
    // Seven characters cover "country" but not its colon, so there is no match. With 11 the text
    // ends right after "DE", and the line feed beyond it is not needed.
    EXPECT_FALSE(CAddressInformationEntry::FindTextFieldValue("country: DE", 7, "country", value));
    EXPECT_TRUE(CAddressInformationEntry::FindTextFieldValue("country: DE\nmore", 11, "country", value));
    EXPECT_EQ("DE", value);
}

TEST(AddressInformationEntryTest, CompanyNameIsTheFirstDomainLabelOfAnEmailAddress)
{
    struct SCase
    {
        const char* m_szText;
        bool m_bFound;
        const char* m_szValue;
    };
    // The name is the label right after the @, so mail.example.com gives "mail" and not "example".
    // It must be non-empty and followed by a dot: "user@host" and "x@.com" are passed over and the
    // search goes on to the next @.
    const SCase cases[] = {
        {"abuse-mailbox: abuse@examplenet.org\n", true, "examplenet"},
        {"e-mail: noc@mail.example.com", true, "mail"},
        {"@ alone, then x@.com and then ops@corp.example\n", true, "corp"},
        {"user@host\nother@isp.net", true, "isp"},
        {"no address here", false, ""},
        {"trailing@name", false, ""},
        {"quoted@'x.y'", false, ""},
    };
    for (const SCase& test : cases)
    {
        std::string value = "unchanged";
        EXPECT_EQ(test.m_bFound, CAddressInformationEntry::FindCompanyNameFromEmailPattern(
                                     test.m_szText, static_cast<int>(strlen(test.m_szText)), value))
            << test.m_szText;
        EXPECT_EQ(test.m_bFound ? std::string(test.m_szValue) : std::string("unchanged"), value) << test.m_szText;
    }
}

TEST(AddressInformationEntryTest, ReferralsGoOnlyToWhoisOnPort43AndInternalAddressesOnlyFromInternalRoots)
{
    struct SCase
    {
        const char* m_szReferral;
        const char* m_szRoot;
        const char* m_szServer;  // null: not followed
    };
    const SCase cases[] = {
        {"whois.ripe.net", "whois.iana.org", "whois.ripe.net"},
        {"whois://whois.arin.net", "whois.iana.org", "whois.arin.net"},
        {"whois://whois.arin.net:43", "whois.iana.org", "whois.arin.net"},
        {"rwhois://rwhois.example.net:4321", "whois.iana.org", nullptr},
        {"whois.example.net:4321", "whois.iana.org", nullptr},
        {"127.0.0.1", "whois.iana.org", nullptr},
        {"localhost", "whois.iana.org", nullptr},
        {"10.0.0.5", "whois.iana.org", nullptr},
        {"172.20.1.1", "whois.iana.org", nullptr},
        {"192.168.1.1", "whois.iana.org", nullptr},
        {"169.254.3.3", "whois.iana.org", nullptr},
        {"172.32.1.1", "whois.iana.org", "172.32.1.1"},
        {"127.0.43.2", "127.0.43.1", "127.0.43.2"},
        {"whois://", "whois.iana.org", nullptr},
        {"", "whois.iana.org", nullptr},
    };
    for (const SCase& test : cases)
    {
        std::string server = "unchanged";
        EXPECT_EQ(test.m_szServer != nullptr,
                  CAddressInformationEntry::AcceptReferral(test.m_szReferral, test.m_szRoot, server))
            << test.m_szReferral;
        EXPECT_EQ(test.m_szServer != nullptr ? test.m_szServer : "unchanged", server) << test.m_szReferral;
    }
}

TEST(AddressInformationMapCountryTest, CodesGiveEnglishNames)
{
    EXPECT_STREQ("Germany", CAddressInformationMap::FindCountryName("DE"));
    // The name is UTF-8: the bytes C3 85 are the letter Å. The second escape ends before "l",
    // which is not a hex digit.
    EXPECT_STREQ("\xC3\x85land Islands", CAddressInformationMap::FindCountryName("AX"));
    EXPECT_STREQ("Congo", CAddressInformationMap::FindCountryName("CD"));
    EXPECT_STREQ("Zimbabwe", CAddressInformationMap::FindCountryName("ZW"));
    // EU is no country and has no name here; a lookup then gives the code itself, as the test of
    // final answers shows.
    EXPECT_EQ(nullptr, CAddressInformationMap::FindCountryName("EU"));
    // The table knows upper-case codes only. A lookup still turns "country: de" into Germany, as
    // the referral test shows.
    EXPECT_EQ(nullptr, CAddressInformationMap::FindCountryName("de"));
}

// Label "threads": AddressInformationMapLocalTest.*
TEST(AddressInformationMapLocalTest, LocalAddressesAreAnsweredAtOnceAndOthersAreLookedUp)
{
    CAddressInformationMap map;  // no provider: every query fails
    struct SCase
    {
        const char* m_szAddress;
        EAddressInfoEntryState m_eState;
        const char* m_szOrganisation;
        const char* m_szCountry;
    };
    // With no provider, a failed state shows that the address was not taken as local and a query
    // was attempted. "10." fails although it has the prefix of a local address.
    const SCase cases[] = {
        {"", EAIES_FOUND, "None", "None"},
        {"127.0.0.1", EAIES_FOUND, "Local Host", "Local"},
        {"10.1.2.3", EAIES_FOUND, "Local", "Local"},
        {"192.168.0.1", EAIES_FOUND, "Local", "Local"},
        {"10.", EAIES_FAILED, "", ""},
        {"172.16.0.1", EAIES_FAILED, "", ""},
        {"192.169.0.1", EAIES_FAILED, "", ""},
    };
    for (const SCase& test : cases)
    {
        std::string organisation, country;
        EXPECT_EQ(test.m_eState, map.LookupAddress(test.m_szAddress, 30000, organisation, country))
            << test.m_szAddress;
        EXPECT_EQ(test.m_szOrganisation, organisation) << test.m_szAddress;
        EXPECT_EQ(test.m_szCountry, country) << test.m_szAddress;
    }
    EXPECT_EQ(3u, map.size());
    EXPECT_TRUE(map.EraseAddress("10."));
    EXPECT_FALSE(map.EraseAddress("10."));
    EXPECT_FALSE(map.EraseAddress("10.1.2.3"));
}

// Label "threads": AddressInformationMapTest.*
TEST_F(AddressInformationMapTest, ReferralLeadsToASecondQueryAndTheResultIsKept)
{
    CWhoisStub root("127.0.43.1", [](const std::string&) { return std::string("% root\nrefer:   127.0.43.2\n"); });
    // Offers two clues to the organisation, the OrgName line and the mail domain; the expected
    // result shows that OrgName wins.
    CWhoisStub regional("127.0.43.2", [](const std::string& query) {
        return "inetnum: " + query + "\nOrgName: Example Org\nabuse: a@other.net\ncountry: de\n";
    });
    ASSERT_TRUE(root.IsListening() && regional.IsListening());
    m_aimMap.SetRootServer("127.0.43.1");

    // Holding the second answer keeps the lookup unfinished, so the call with no wait must see
    // EAIES_UNDEFINED however fast the threads run.
    regional.Hold(true);
    std::string organisation, country;
    EXPECT_EQ(EAIES_UNDEFINED, m_aimMap.LookupAddress("198.51.100.7", 0, organisation, country));
    EXPECT_TRUE(organisation.empty() && country.empty());
    regional.Hold(false);

    // Joins the lookup already under way and does not start another one: each server has seen
    // exactly one query afterwards.
    EXPECT_EQ(EAIES_FOUND, LookupToEnd("198.51.100.7", organisation, country));
    EXPECT_EQ("Example Org", organisation);
    EXPECT_EQ("Germany", country);
    EXPECT_EQ(std::vector<std::string>{"198.51.100.7"}, root.Queries());
    EXPECT_EQ(std::vector<std::string>{"198.51.100.7"}, regional.Queries());

    // Answered from the stored result, without a query; erased, the address is asked again.
    std::string again, againCountry;
    // A wait of 0 is enough now, because the result is already stored.
    EXPECT_EQ(EAIES_FOUND, m_aimMap.LookupAddress("198.51.100.7", 0, again, againCountry));
    EXPECT_EQ("Example Org", again);
    EXPECT_EQ(1u, root.Queries().size());
    EXPECT_TRUE(m_aimMap.EraseAddress("198.51.100.7"));
    EXPECT_EQ(EAIES_FOUND, LookupToEnd("198.51.100.7", again, againCountry));
    // The count goes from 1 to 2, so the erased address was asked again from the root.
    EXPECT_EQ(2u, root.Queries().size());
}

TEST_F(AddressInformationMapTest, OrganisationCluesAndCountriesOfFinalAnswers)
{
    // The root refers each query to the server of the case through a ReferralServer line.
    CWhoisStub root("127.0.43.11",
                    [](const std::string&) { return std::string("ReferralServer: whois://127.0.43.12\n"); });
    // Each address gets a different set of clues. A mail domain is preferred to the netname, which
    // serves only when nothing better is there.
    CWhoisStub final("127.0.43.12", [](const std::string& query) -> std::string {
        if (query == "198.51.100.1")
            return "NetName: NET-1\r\nOrgName: First Org\r\nCountry: us\r\n";
        if (query == "198.51.100.2")
            return "remarks: write to noc@examplenet.org\nnetname: EXNET\ncountry: EU\n";
        if (query == "198.51.100.3")
            return "netname: ONLY-NETNAME\n";
        return "nothing known\ncountry: FR\n";
    });
    ASSERT_TRUE(root.IsListening() && final.IsListening());
    m_aimMap.SetRootServer("127.0.43.11");

    struct SCase
    {
        const char* m_szAddress;
        EAddressInfoEntryState m_eState;
        const char* m_szOrganisation;
        const char* m_szCountry;
    };
    // EU stays a code because it has no country name. The third answer has no country line, so
    // that output keeps its preset. The fourth has a country but no organisation, which makes the
    // lookup fail and leaves both outputs alone.
    const SCase cases[] = {
        {"198.51.100.1", EAIES_FOUND, "First Org", "United States"},
        {"198.51.100.2", EAIES_FOUND, "examplenet", "EU"},
        {"198.51.100.3", EAIES_FOUND, "ONLY-NETNAME", "kept"},
        {"198.51.100.4", EAIES_FAILED, "kept", "kept"},
    };
    for (const SCase& test : cases)
    {
        std::string organisation = "kept", country = "kept";
        EXPECT_EQ(test.m_eState, LookupToEnd(test.m_szAddress, organisation, country)) << test.m_szAddress;
        EXPECT_EQ(test.m_szOrganisation, organisation) << test.m_szAddress;
        EXPECT_EQ(test.m_szCountry, country) << test.m_szAddress;
    }
    // One query per address, so every case went through the referral to this server.
    EXPECT_EQ(4u, final.Queries().size());
}

TEST_F(AddressInformationMapTest, EndlessReferralsFailAfterTenQueries)
{
    // The root names itself as the next server, so only the limit on queries can end the lookup.
    CWhoisStub root("127.0.43.21", [](const std::string&) { return std::string("whois: 127.0.43.21\n"); });
    ASSERT_TRUE(root.IsListening());
    m_aimMap.SetRootServer("127.0.43.21");
    std::string organisation, country;
    EXPECT_EQ(EAIES_FAILED, LookupToEnd("203.0.113.9", organisation, country));
    // The first query counts towards the ten.
    EXPECT_EQ(10u, root.Queries().size());
    EXPECT_TRUE(organisation.empty());
}

TEST_F(AddressInformationMapTest, AnswerFillingTheBufferEndsTheQueryAndIsParsedAsFarAsItGoes)
{
    // Well over 64 KiB and the server never closes: the full buffer ends the answer, long
    // before the answer wait set here.
    std::string answer = "OrgName: Big Answer\n";
    while (answer.size() < 70000)
        answer += "remarks: filler line of a long answer\n";
    // Cuts the text to 65535 characters, so the line feed added next is number 65536 and the
    // country line starts just past 64 KiB.
    answer.resize(65536 - 1);
    answer += "\ncountry: NL\n";  // beyond the buffer
    while (answer.size() < 80000)
        answer += "remarks: more\n";
    // The lambda holds its own copy of the answer, as it runs on the stub's thread. The last
    // argument keeps the connection open.
    CWhoisStub root("127.0.43.41", [answer](const std::string&) { return answer; }, true);
    ASSERT_TRUE(root.IsListening());
    m_aimMap.SetRootServer("127.0.43.41");
    // Far longer than the 30000 that LookupToEnd waits, so if the full buffer did not end the
    // query, the lookup would still be pending and the test would fail.
    m_aimMap.SetAnswerWaitTime(600000);
    std::string organisation, country = "kept";
    EXPECT_EQ(EAIES_FOUND, LookupToEnd("198.51.100.41", organisation, country));
    EXPECT_EQ("Big Answer", organisation);
    // The country line lay beyond the buffer, so the output keeps its preset.
    EXPECT_EQ("kept", country);
}

TEST_F(AddressInformationMapTest, ServerThatNeverClosesIsLeftAfterTheAnswerWait)
{
    CWhoisStub root("127.0.43.51", [](const std::string&) { return std::string("OrgName: Slow Org\ncountry: SE\n"); },
                    true);
    ASSERT_TRUE(root.IsListening());
    m_aimMap.SetRootServer("127.0.43.51");
    // Much shorter than the lookup's own wait of 30000, so the query ends by this limit and the
    // text received until then is parsed as a complete answer.
    m_aimMap.SetAnswerWaitTime(300);
    std::string organisation, country;
    EXPECT_EQ(EAIES_FOUND, LookupToEnd("198.51.100.51", organisation, country));
    EXPECT_EQ("Slow Org", organisation);
    EXPECT_EQ("Sweden", country);
}

TEST_F(AddressInformationMapTest, QueriesGoOutThroughTheListedInterfaces)
{
    CLoopbackInterfaces interfaces;
    CTestProvider provider(m_scpProvider, &interfaces);
    // Replaces the fixture's provider, which has no interface list, so the query now runs with a
    // list that holds the loopback interface.
    m_aimMap.SetNetworkProvider(&provider);
    CWhoisStub root("127.0.43.61", [](const std::string&) { return std::string("OrgName: Via Interface\n"); });
    ASSERT_TRUE(root.IsListening());
    m_aimMap.SetRootServer("127.0.43.61");
    std::string organisation, country;
    EXPECT_EQ(EAIES_FOUND, LookupToEnd("198.51.100.61", organisation, country));
    EXPECT_EQ("Via Interface", organisation);
}

TEST_F(AddressInformationMapTest, UnreachableServerFails)
{
    // Loopback refuses a connection without a listener at once, so this failure does not depend on
    // a timeout.
    m_aimMap.SetRootServer("127.0.43.71");  // nothing listens there
    std::string organisation, country;
    EXPECT_EQ(EAIES_FAILED, LookupToEnd("198.51.100.71", organisation, country));
}
